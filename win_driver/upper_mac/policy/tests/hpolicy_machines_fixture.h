// The policy's machines on a running adapter. Doubles stand for the services not built
// yet: the scan service (scan triggers and no-candidate are recorded), the connection
// manager (its results are posted as it lays them out) and the lower MAC's RF-kill
// disassociation.
#pragma once

#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"
#include "win_driver/upper_mac/scan_connection/hscn.h"

namespace hpolicy_test {

// An indication as the host saw it: the NDIS code, or 0x7F000000 | the private code.
constexpr ULONG Private(ULONG code) { return 0x7F000000 | code; }
constexpr ULONG kConnStart = NDIS_STATUS_DOT11_CONNECTION_START, kConnDone = NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
                kAssocStart = NDIS_STATUS_DOT11_ASSOCIATION_START, kAssocDone = NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                kRoamStart = NDIS_STATUS_DOT11_ROAMING_START, kRoamDone = NDIS_STATUS_DOT11_ROAMING_COMPLETION,
                kDisassoc = NDIS_STATUS_DOT11_DISASSOCIATION, kLinkState = NDIS_STATUS_LINK_STATE;

class MachinesTest : public PolicyTest {
 public:
  void SetUp() override {
    PolicyTest::SetUp();
    // An open network, as tests and wlansim set it.
    Start([](ConfigStore& r) {
      r.SetInt("DesiredAuthenticationMode", 0);
      r.SetInt("DesiredCipher", 1);
    });
    for (ULONG id : {HMAC_EV_SCAN_TRIGGER, HMAC_EV_NO_CANDIDATE, HMAC_EV_ENCRYPTION_READY, HMAC_EV_ATTEMPT_MERGE,
                     HMAC_EV_POLICY_SCAN_COMPLETE, HMAC_EV_IBSS_RADAR_DETECTION, HMAC_EV_BORDERLINE_AP,
                     HMAC_EV_LAST_AP_REPORT_TIMEOUT, HMAC_EV_BSS_PRIORITY_UPDATED, HMAC_EV_CLEAR_MEDIUM})
      emRegisterHandlerForEvent(c_->upperFp->eventManager, id, kDoubleService, RecordUpper);
    emRegisterHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_DISASSOCIATE_RF_KILL, kLowerRecorder, RecordLower);
    p = P();
    SetOrd(MIB_POLICY_STATE, 1);
    UsePolicy();
    // An open network: "DesiredAuthenticationMode" 0 with no cipher.
    ActiveRecord()->authMode = 0;
    ActiveRecord()->unicastCipher = 0;
  }
  // Matches every entry against the policy, as a policy change does.
  void Rematch() { Post(HMAC_EV_POLICY_UPDATED); }

  NDIS_STATUS Crad(ULONG event, const void* data = nullptr, UCHAR lockHeld = 0) {
    return InFlow([&](FlowContext* flow) {
      if (!lockHeld) return hPolicySetCradIndicationEventEx(p, flow, event, data, 0);
      PolicyLocks locks(p, true, true, true);
      return hPolicySetCradIndicationEventEx(p, flow, event, data, 1);
    });
  }
  NDIS_STATUS Roam(ULONG event, const void* data = nullptr) {
    return InFlow([&](FlowContext* flow) { return hPolicySetRoamEvent(p, flow, event, data); });
  }

  // The indications since `from`, as codes.
  std::vector<ULONG> Codes(size_t from = 0) {
    std::vector<ULONG> out;
    const auto log = adapter_->status_log();
    for (size_t i = from; i < log.size(); i++) {
      const ULONG code = static_cast<ULONG>(log[i].code);
      if (log[i].private_code)
        out.push_back(Private(*log[i].private_code));
      else if ((code & 0xFFFF0000) == 0x40030000 || code == kLinkState)
        out.push_back(code);
    }
    return out;
  }
  size_t Mark() { return adapter_->status_log().size(); }
  // The lower MAC's own answer of MMAC_CMD_LINK_SPEED, in bit/s (0 when it has none).
  ULONG64 LowerLinkSpeed() {
    ULONG speed = 0, written = 0, needed = 0;
    if (mmacAlMpQueryInformation(c_->lowerFp, MMAC_CMD_LINK_SPEED, &speed, sizeof(speed), &written, &needed) !=
        NDIS_STATUS_SUCCESS)
      return 0;
    return static_cast<ULONG64>(speed) * 100;
  }
  // The last indication of `code` since `from`.
  std::vector<uint8_t> Last(ULONG code, size_t from = 0) {
    const auto log = adapter_->status_log();
    for (size_t i = log.size(); i > from; i--)
      if (static_cast<ULONG>(log[i - 1].code) == code && !log[i - 1].private_code) return log[i - 1].buffer;
    return {};
  }
  static ULONG W(const std::vector<uint8_t>& b, size_t at) {
    ULONG v = 0;
    if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
    return v;
  }

  MibBssTable* Table() { return c_->upperFp->mib->bssTable; }
  void WithTable(const std::function<void(MibBssTable*)>& body) {
    MibLockRequest request{};
    request.bssTable = Table();
    imibAquireTblLock(c_->upperFp->mib, &request);
    body(request.bssTable);
    imibReleaseTblLock(c_->upperFp->mib, &request);
  }
  // An entry that matches the policy, with an AP address and a beacon body of `beacon` bytes.
  BssDescription* Ap(UCHAR last, LONG rssi = -50, UCHAR channel = 6, ULONG band = 0, const char* ssid = "net",
                     ULONG beacon = 20) {
    BssDescription* e = Entry(last, ssid, band);
    e->rssi = rssi;
    e->channel = channel;
    e->channel16 = channel;
    std::memcpy(e->secondAddress, e->key.bssid, 6);
    e->beacon.length = beacon;
    std::memset(e->beacon.body, 0xBE, beacon);
    return e;
  }
  void MakeCandidate(BssDescription* e) {
    WithTable([&](MibBssTable* t) { mibBssTblSetCandidate(t, &e->key); });
  }
  void MakeActive(BssDescription* e) {
    WithTable([&](MibBssTable* t) { mibBssTblSetActive(t, &e->key); });
  }
  UCHAR* Security(BssDescription* e) {
    void* record = nullptr;
    void* field = nullptr;
    mibBssTblFindRecord(Table(), &e->key, &record);
    mibBssTblGetFld(Table(), kBssFieldSecurity, record, &field);
    return static_cast<UCHAR*>(field);
  }
  // Stores a request or response frame record {u32 length; body}.
  void StoreFrame(ULONG ordinal, ULONG length, uint8_t fill) {
    std::vector<uint8_t> b(4 + length, fill);
    std::memcpy(b.data(), &length, 4);
    mibOrdVarLenTblSetLocked(c_->upperFp->mib, ordinal, static_cast<ULONG>(b.size()), b.data());
  }

  // The connection manager's results as it posts them.
  NDIS_STATUS Success(UCHAR reassociated = 0) {
    AssociationSuccessRecord r{};
    r.reassociated = reassociated;
    return Post(HMAC_EV_ASSOCIATION_SUCCESS, &r, sizeof(r));
  }
  NDIS_STATUS Failure(ULONG reason, UCHAR wasAssociated = 0) {
    AssociationFailureRecord r{};
    r.wasAssociated = wasAssociated;
    r.reason = reason;
    return Post(HMAC_EV_ASSOCIATION_FAILURE, &r, sizeof(r));
  }
  NDIS_STATUS Terminated(ULONG reason, const MibBssKey* key = nullptr) {
    TerminationRequest r{};
    r.reason = reason;
    if (key) r.key = *key;
    return Post(HMAC_EV_CONNECTION_TERMINATED, &r, sizeof(r));
  }

  // A scan request's channel entries {band, channel}.
  static std::vector<std::pair<ULONG, ULONG>> Channels(const Posted* scan) {
    std::vector<std::pair<ULONG, ULONG>> out;
    if (!scan || scan->data.size() < sizeof(ScanTriggerRecord)) return out;
    const auto* head = reinterpret_cast<const ScanTriggerRecord*>(scan->data.data());
    for (ULONG i = 0; i < head->channelCount && sizeof(ScanTriggerRecord) + (i + 1) * 16 <= scan->data.size(); i++) {
      ScanTriggerChannel c;
      std::memcpy(&c, scan->data.data() + sizeof(ScanTriggerRecord) + i * 16, sizeof(c));
      out.push_back({c.band, c.channel});
    }
    return out;
  }

  HmacPolicyService* p = nullptr;
};

}  // namespace hpolicy_test
