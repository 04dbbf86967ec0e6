// The security service's PMKID list OID with any buffer, length and kind, and the lower
// MAC's TKIP MIC-failure report of any length, on a wlanmp6 associated once with the
// scenario helper's AP, the RSNA handlers subscribed; the policy's infrastructure mode, the
// active record's SA state, the records' priorities and a scan's end come from the input,
// so that the candidate list is built and sent too.
// Each buffer is its own exact allocation, so that a read or write past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

using fuzz::Input;

constexpr ULONG kSecurityService = 13;
constexpr ULONG kOidPmkidList = 0x0E010280;
const USHORT kKinds[] = {1, 2, 4, 5, 6, 7, 3};

std::unique_ptr<uint8_t[]> copyOf(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> buffer(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return buffer;
}

void setPolicy(FlowProcessor* upper, ULONG infrastructureMode, ULONG authMode) {
  Mib* mib = upper->mib;
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  if (imibAquireTblLock(mib, &lock) != NDIS_STATUS_SUCCESS) return;
  auto* policy = static_cast<DesiredNetworkPolicy*>(mibOrdVarLenTblGet(mib->varLenTable, MIB_VL_CONNECTION_POLICY));
  if (policy) {
    policy->infrastructureMode = infrastructureMode;
    policy->authMode = authMode;
  }
  imibReleaseTblLock(mib, &lock);
}

// The active record's SA state (SA_STATE_ENCR_READY or 0, as association leaves it) and,
// when ready, every station-port record with a matching priority and an RSN element seen,
// so that a scan's end builds the candidate list.
void setCandidates(FlowProcessor* upper, bool ready, UCHAR priority) {
  Mib* mib = upper->mib;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  if (imibAquireTblLock(mib, &lock) != NDIS_STATUS_SUCCESS) return;
  MibBssKey active{};
  const bool hasActive = mibBssTblGetActiveKey(mib->bssTable, &active) == NDIS_STATUS_SUCCESS;
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(mib->bssTable, ULONG{0}, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    ULONG i = 0;
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
         st = mibRecordIteratorMoveNext(it, &record), i++) {
      void* d = nullptr;
      void* r = nullptr;
      if (mibBssTblGetFld(mib->bssTable, kBssFieldDescription, record, &d) != NDIS_STATUS_SUCCESS || !d ||
          mibBssTblGetFld(mib->bssTable, kBssFieldSecurity, record, &r) != NDIS_STATUS_SUCCESS || !r)
        continue;
      auto* description = static_cast<BssDescription*>(d);
      auto* security = static_cast<BssSecurityRecord*>(r);
      if (hasActive && std::memcmp(&description->key, &active, sizeof(active)) == 0)
        security->saState = ready ? SA_STATE_ENCR_READY : 0;
      if (!ready) continue;
      description->priority = static_cast<ULONG>(1 + ((priority + 37 * i) & 0xFF));
      security->rsnIeSeen = 1;
      security->preAuthCapable = static_cast<UCHAR>(i & 1);
    }
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(mib, &lock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  e2e::AssociatedStack& st = fuzz::AssociatedStackOnce();
  st.host().ForgetStatusLog();  // the log would grow input by input
  if (size < 4) return 0;
  Input in{data, size};
  auto* s = secContextOf(st.upper()->services->slots[kSecurityService - 1]);
  // As prvhSecRsnaInit subscribes them.
  fpRegisterHandler(&s->head, HMAC_EV_OID_DOT11_PMKID_LIST, hSecHandleEvtPmkid);
  fpRegisterHandler(&s->head, HMAC_EV_TKIP_MIC_FAILURE, hSecHandleEvtTkipMicFailure);
  const ULONG modes[] = {0, 1, 2};
  const ULONG auths[] = {kVokraAuthWpa2, kVokraAuthWpa2Psk, kVokraAuthWpaPsk, kVokraAuthOpen};
  // The mode byte's high bit: the active record encrypted, the records candidates.
  const UCHAR mode = in.u8();
  setPolicy(st.upper(), modes[(mode & 0x7F) % 3], auths[in.u8() % 4]);
  const bool ready = (mode & 0x80) != 0;
  setCandidates(st.upper(), ready, ready ? in.u8() : 0);

  const UCHAR road = in.u8() % 3;
  if (road == 0) {
    const USHORT kind = kKinds[in.u8() % (sizeof(kKinds) / sizeof(kKinds[0]))];
    const std::vector<uint8_t> bytes = in.rest();
    std::unique_ptr<uint8_t[]> buffer = copyOf(bytes);
    ULONG written = 0, read = 0, needed = 0;
    OidEventRequest r{};
    r.oid = kOidPmkidList;
    r.buffer = buffer.get();
    r.bufferLength = static_cast<ULONG>(bytes.size());
    r.outputLength = r.bufferLength;
    r.bytesWritten = &written;
    r.methodBytesRead = &read;
    r.bytesNeeded = &needed;
    r.kind = kind;
    hmacAlMpOidRequestWithPort(st.upper(), &r);
    e2e::AssociatedStack::Run(2);
    if (*mmacOidFirstCount(&r) > r.bufferLength) __builtin_trap();
  } else if (road == 1) {
    // The lower MAC's record, of the length the input gives; then up to 255 ms (the
    // countermeasures' teardown comes at 150).
    const uint64_t ms = in.u8();
    const std::vector<uint8_t> bytes = in.rest();
    std::unique_ptr<uint8_t[]> buffer = copyOf(bytes);
    hmacAlPtIndicateStatus(st.upper(), MMAC_STATUS_TKIP_MIC_FAILURE, buffer.get(), static_cast<ULONG>(bytes.size()));
    e2e::AssociatedStack::Run(ms);
  } else {
    fpStartFlowWithEvent(st.upper(), HMAC_EV_POLICY_SCAN_COMPLETE, 0, nullptr, 0);
  }
  if (s->pmkidCacheCount > kSecPmkidCacheSize) __builtin_trap();
  if (s->bBlockingActive > 1) __builtin_trap();
  return 0;
}
