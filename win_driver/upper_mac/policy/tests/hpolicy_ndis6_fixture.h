// The policy service on a running adapter (the binding loaded through the host, the
// simulated NIC below). Recording doubles stand for the services not built yet: the
// scan and connection managers (teardown and candidate-scan requests, attempts), the
// upper system service's view of the Dot11 reset, and the lower MAC's RF-kill service.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/eeprom_image.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace hpolicy_test {

using namespace wlanmp6_test;

struct Posted {
  ULONG id;
  std::vector<uint8_t> data;
  ULONG Word(size_t i) const {
    ULONG v = 0;
    if (data.size() >= (i + 1) * 4) std::memcpy(&v, data.data() + i * 4, 4);
    return v;
  }
};

// What the doubles saw, in order.
struct Seen {
  static inline std::vector<Posted> upper;
  static inline std::vector<Posted> lower;
  static inline bool answerPowerState = true;
  static inline FlowProcessor* lowerFp = nullptr;
  static size_t Count(const std::vector<Posted>& v, ULONG id) {
    size_t n = 0;
    for (const Posted& p : v) n += p.id == id;
    return n;
  }
  static const Posted* Last(const std::vector<Posted>& v, ULONG id) {
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      if (it->id == id) return &*it;
    return nullptr;
  }
};

inline NDIS_STATUS RecordUpper(MacService*, FlowContext*, MacEvent* e) {
  Posted p{e->id, {}};
  if (e->data && e->length) p.data.assign(static_cast<uint8_t*>(e->data), static_cast<uint8_t*>(e->data) + e->length);
  Seen::upper.push_back(p);
  return NDIS_STATUS_SUCCESS;
}

// The lower MAC's internal commands arrive as OID events: the buffer is recorded.
inline NDIS_STATUS RecordLower(MacService*, FlowContext*, MacEvent* e) {
  Posted p{e->id, {}};
  if (e->data && e->length >= sizeof(OidEventRequest)) {
    const auto* r = static_cast<const OidEventRequest*>(e->data);
    if (r->buffer) p.data.assign(static_cast<uint8_t*>(r->buffer), static_cast<uint8_t*>(r->buffer) + r->bufferLength);
  }
  Seen::lower.push_back(p);
  return NDIS_STATUS_SUCCESS;
}

// The RF-kill double: switches nothing and reports the PHY state the command asked for.
inline NDIS_STATUS AnswerSwPowerState(MacService* s, FlowContext* f, MacEvent* e) {
  RecordLower(s, f, e);
  const auto* r = static_cast<const OidEventRequest*>(e->data);
  if (!Seen::answerPowerState || !r || !r->buffer || r->bufferLength < 2) return NDIS_STATUS_SUCCESS;
  UCHAR record[12] = {0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  record[9] = *static_cast<const UCHAR*>(r->buffer) ? 1 : 0;
  mmacAlMpIndicateStatus(Seen::lowerFp, MMAC_STATUS_PHY_STATE_CHANGED, record, sizeof(record));
  return NDIS_STATUS_SUCCESS;
}

class PolicyTest : public Wlanmp6Test {
 public:
  static constexpr ULONG kDoubleService = 20;     // an upper placeholder
  static constexpr ULONG kLowerRecorder = 19;     // a lower placeholder
  static constexpr ULONG kLowerRfKill = 14;       // the RF-kill placeholder

  void SetUp() override {
    Wlanmp6Test::SetUp();
    Seen::upper.clear();
    Seen::lower.clear();
    Seen::answerPowerState = true;
    std::string error;
    driver_ = Driver::FromEntry(DriverEntry, &error);
    ASSERT_TRUE(driver_) << error;
  }
  void TearDown() override {
    if (adapter_ && adapter_->state() != AdapterState::Halted) adapter_->Halt();
    adapter_.reset();
    if (driver_) driver_->Unload();
    driver_.reset();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    ClearViolations();
    Wlanmp6Test::TearDown();
  }
  // Starts the adapter (optionally with an EEPROM whose bands byte is given) and puts the
  // doubles in place; restart runs the PHY re-synchronisation.
  void Start(std::function<void(ConfigStore&)> registry = nullptr, int eepromBands = -1) {
    SimAdapterOptions o = Options();
    o.check_for_hang = false;
    o.registry = registry;
    o.device_models = [this, eepromBands](sim::device::SimAdapter& d) {
      if (eepromBands >= 0) {
        sim::device::EepromFields fields;
        fields.channel_table_bands = static_cast<uint8_t>(eepromBands);
        d.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::CalvexA, fields));
      }
      auto m = std::make_shared<Models>(d);
      models_ = m.get();
      return std::static_pointer_cast<void>(m);
    };
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    c_ = static_cast<MiniportAdapterContext*>(adapter_->context());
    Seen::lowerFp = c_->lowerFp;
    for (ULONG id : {HMAC_EV_PREPARE_TERMINATE_CONNECTION, HMAC_EV_POLICY_UPDATED, HMAC_EV_DOT11_RESET_COMPLETED,
                     HMAC_EV_ATTEMPT_TO_CONNECT, HMAC_EV_CANDIDATE_SCAN_REQUEST, HMAC_EV_SETUP_COMPLETE,
                     HMAC_EV_BSS_ENTRY_CHANGED, HMAC_EV_ADAPTER_SETTINGS_UPDATED, HMAC_EV_EXAMINE_ACTIVE_POLICY,
                     HMAC_EV_COEX_RF_ACTIVE})
      emRegisterHandlerForEvent(c_->upperFp->eventManager, id, kDoubleService, RecordUpper);
    for (ULONG id : {MMAC_EV_COEX_REQUEST_RF, MMAC_EV_COEX_RELEASE_RF, MMAC_EV_DFS_CHANNEL})
      emRegisterHandlerForEvent(c_->lowerFp->eventManager, id, kLowerRecorder, RecordLower);
    emRegisterHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_SW_POWER_STATE, kLowerRfKill, AnswerSwPowerState);
  }
  // The handler a service subscribed for an event.
  EventHandler Handler(ULONG event, ULONG service) {
    for (EventSubscription* s = c_->upperFp->eventManager->subscriptions[event]; s; s = s->next)
      if (s->serviceId == service) return s->handler;
    return nullptr;
  }
  HmacPolicyService* P() { return policyOf(scGetService(c_->upperFp->services, kPolicyServiceId)); }
  ULONG Ord(ULONG ordinal) { return mibOrdTblGet(c_->upperFp->mib->ordTable, ordinal); }
  void SetOrd(ULONG ordinal, ULONG value) { mibOrdTblSet(c_->upperFp->mib->ordTable, ordinal, value); }
  ULONG Lower(USHORT ordinal) {
    ULONG v = 0;
    USHORT length = 4;
    mmacAlMpQueryOrdinal(c_->lowerFp, ordinal, 0, &v, &length);
    return v;
  }
  void SetLower(USHORT ordinal, ULONG value) { mmacAlMpSetOrdinal(c_->lowerFp, ordinal, 0, &value, 4); }
  // Runs one upper event as its own flow.
  NDIS_STATUS Post(ULONG id, const void* data = nullptr, ULONG length = 0) {
    return fpStartFlowWithEvent(c_->upperFp, id, 0, data, length);
  }
  // Runs `body` inside a flow of the upper MAC, then the events it posted.
  template <typename Body>
  NDIS_STATUS InFlow(Body body) {
    FlowProcessor* fp = c_->upperFp;
    if (fpEnterFlow(fp) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    FlowContext* flow = cfConstruct(fp);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (flow) {
      status = body(flow);
      cfPumpTheEventQueue(flow);
      cfDestruct(flow);
    }
    fpLeaveFlow(fp);
    return status;
  }
  // A BSS entry of the station port, found or added, with the fields matching reads.
  BssDescription* Entry(UCHAR last, const char* ssid = "net", ULONG band = 0) {
    MibBssKey key{};
    const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(key.bssid, bssid, 6);
    key.band = band;
    key.ssidLength = static_cast<ULONG>(std::strlen(ssid));
    std::memcpy(key.ssid, ssid, key.ssidLength);
    UCHAR isNew = 0;
    void* record = nullptr;
    MibLockRequest request{};
    request.bssTable = c_->upperFp->mib->bssTable;
    imibAquireTblLock(c_->upperFp->mib, &request);
    mibBssTblAdd(request.bssTable, &key, band ? 36 : 6, kMibTypeStationPort, &isNew, &record);
    imibReleaseTblLock(c_->upperFp->mib, &request);
    auto* e = static_cast<BssDescription*>(record);
    if (e) {
      e->key = key;
      e->infrastructureType = 1;
      e->ofdmClass = 1;
      e->rssi = -50;
      // Heard now: the scans a test runs age it from here, as they age a heard entry.
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      e->hostTimestamp = static_cast<ULONG64>(now.QuadPart);
    }
    return e;
  }
  // A usable active policy (any BSSID, infrastructure, the SSID given).
  void UsePolicy(const char* ssid = "net") {
    HmacPolicyService* p = P();
    ActivePolicy a;
    prvhPolicyInitUndefActivePolicy(&a);
    a.flags = 0;
    a.ssidLength = static_cast<ULONG>(std::strlen(ssid));
    std::memcpy(a.ssid, ssid, a.ssidLength);
    mibOrdVarLenTblSetLocked(c_->upperFp->mib, MIB_VL_CONNECTION_POLICY, sizeof(a), &a);
    p->desired = a;
  }
  ActivePolicy* ActiveRecord() {
    return static_cast<ActivePolicy*>(mibOrdVarLenTblGet(c_->upperFp->mib->varLenTable, MIB_VL_CONNECTION_POLICY));
  }
  OidResult ConnectRequest() { return adapter_->Set(0x0E010181, {}); }
  // Moves the clock in 1 ms steps.
  static void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) {
      sched::AdvanceMs(1);
      sched::RunPending();
    }
  }
  ActivePolicy Active() {
    ActivePolicy a{};
    mibOrdVarLenTblGetLocked(c_->upperFp->mib, MIB_VL_CONNECTION_POLICY, sizeof(a), &a);
    return a;
  }
  ULONG AccumulatedSsidLength() {
    UtilSsid s{};
    if (mibOrdVarLenTblGetLocked(c_->upperFp->mib, MIB_ACCUMULATED_SSID, sizeof(s), &s) != NDIS_STATUS_SUCCESS)
      return 0;
    return s.length;
  }
  // The PHY-state indications since `from`: {PHY id, hardware, software} each.
  std::vector<std::array<ULONG, 3>> PhyIndications(size_t from = 0) {
    std::vector<std::array<ULONG, 3>> out;
    const auto log = adapter_->status_log();
    for (size_t i = from; i < log.size(); i++) {
      if (log[i].code != NDIS_STATUS_DOT11_PHY_STATE_CHANGED || log[i].buffer.size() < 12)
        continue;
      ULONG id;
      std::memcpy(&id, log[i].buffer.data() + 4, 4);
      out.push_back({id, log[i].buffer[8], log[i].buffer[9]});
    }
    return out;
  }

  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
  MiniportAdapterContext* c_ = nullptr;
  Models* models_ = nullptr;
};

}  // namespace hpolicy_test
