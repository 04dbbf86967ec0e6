// The security service's entry changes on one running adapter (built once per process): a
// BSS entry of any capability and marks whose stored body holds any elements (RSN, WPA,
// Aironet, WPS and others, listed by kind as the management-frame service lists them) is
// reported changed several times under a desired policy the input writes, then every
// entry is matched again and the safe-mode filter runs. After each input the entry's lists
// point into its stored body and its used count stays within the body (the own IBSS's RSN
// element is written once however often the entry changes). Seeds: the simulated APs'
// encoders (fuzz/tools/hsec_seeds.cpp).
#include <cstdint>
#include <cstring>

#include "fuzz/hosted_fuzz.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kSecurityServiceId = 13;
constexpr ULONG kCiphers[] = {0, 1, 2, 4, 5, 0x101, 0x80010000, 0x80020000, 0xFFFFFFFF};

struct Stack : fuzz::HostedStack {
  Stack() {
    security = secContextOf(scGetService(context->upperFp->services, kSecurityServiceId));
    if (!security) __builtin_trap();
  }
  HmacSecurityContext* security = nullptr;
};

using fuzz::Input;

void Policy(Stack& s, Input& in) {
  DesiredNetworkPolicy policy{};
  policy.flags = in.u8() & 1;
  policy.infrastructureMode = in.u8() % 4;
  policy.authMode = in.u8() % 10;
  policy.unicastCipher = kCiphers[in.u8() % (sizeof(kCiphers) / sizeof(kCiphers[0]))];
  policy.multicastCipherCount = in.u8() % 12;  // may claim more than the list holds
  for (ULONG& c : policy.multicastCiphers) c = kCiphers[in.u8() % (sizeof(kCiphers) / sizeof(kCiphers[0]))];
  mibOrdVarLenTblSetLocked(s.context->upperFp->mib, MIB_VL_CONNECTION_POLICY, sizeof(policy), &policy);
  s.security->bCckmEnabled = in.u8() & 1;
  s.security->bMixedCellsEnabled = in.u8() & 1;
  s.security->bBlockingActive = in.u8() & 1;
}

void Entry(Stack& s, Input& in) {
  Mib* mib = s.context->upperFp->mib;
  MibBssKey key{};
  key.bssid[0] = 0x02;
  key.bssid[5] = in.u8();
  key.ssidLength = 3;
  std::memcpy(key.ssid, "sec", 3);
  {
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    UCHAR isNew = 0;
    void* record = nullptr;
    if (mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &isNew, &record) == NDIS_STATUS_SUCCESS && record) {
      auto* e = static_cast<BssDescription*>(record);
      e->key = key;
      e->infrastructureType = in.u8() % 3;
      e->capability = in.u16();
      e->createdLocally = in.u8() & 1;
      e->htPresent = in.u8() & 1;
      e->pairwiseCipher = in.u8();
      utilClearIeDesc(&e->ie);
      // The elements as a stored body: what is left of the input, cut at the body's end.
      const auto bytes = in.bytes(kBssBodyMaxLength - kBssFixedFieldsLength);
      std::memset(e->beacon.body, 0, kBssFixedFieldsLength);
      if (!bytes.empty()) std::memcpy(e->beacon.body + kBssFixedFieldsLength, bytes.data(), bytes.size());
      const ULONG used = kBssFixedFieldsLength + static_cast<ULONG>(bytes.size());
      e->beacon.length = e->totalBeaconBodyLength = used;
      for (ULONG at = kBssFixedFieldsLength; at + 2 <= used && at + 2 + e->beacon.body[at + 1] <= used;
           at += 2 + e->beacon.body[at + 1]) {
        UCHAR* element = e->beacon.body + at;
        ULONG kind = 0;
        if (hmfmGetEnumIe(element, 2 + element[1], &kind) == NDIS_STATUS_SUCCESS &&
            e->ie.lists[kind].count < kBssIeListLimit)
          bssIeAppend(&e->ie.lists[kind], element);
      }
    }
    imibReleaseTblLock(mib, &lock);
  }
  for (int i = 0; i < 4; i++) fpStartFlowWithEvent(s.context->upperFp, HMAC_EV_BSS_ENTRY_CHANGED, 0, &key, sizeof(key));
  hSecUpdatePolicyMatchingForAll(nullptr, s.security, SA_EVENT_INVALID);
  prvhFilterBssEntriesByRsnMatch(mib, TRUE);
  prvhFilterBssEntriesByRsnMatch(mib, FALSE);
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  void* record = nullptr;
  if (mibBssTblFindRecord(mib->bssTable, &key, &record) == NDIS_STATUS_SUCCESS && record) {
    auto* e = static_cast<BssDescription*>(record);
    if (e->totalBeaconBodyLength > kBssBodyMaxLength) __builtin_trap();
    for (ULONG l = 0; l < kIeListCount; l++)
      for (const IeListNode* n = e->ie.lists[l].first; n; n = n->next) {
        const UCHAR* p = n->element;
        if (p < e->beacon.body || p + 2 > e->beacon.body + e->totalBeaconBodyLength ||
            p + 2 + p[1] > e->beacon.body + e->totalBeaconBodyLength)
          __builtin_trap();
      }
    utilClearIeDesc(&e->ie);
    mibBssTblDelete(mib->bssTable, record);
  }
  imibReleaseTblLock(mib, &lock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  stack->adapter->ForgetStatusLog();
  Input in{data, size};
  Policy(*stack, in);
  Entry(*stack, in);
  sched::RunPending();
  if (!platform::ndis::Violations().empty()) __builtin_trap();
  return 0;
}
