// The policy service on one running adapter (built once per process): arbitrary registry
// strings read by the registry copy and the aggressiveness parser; BSS entries of
// arbitrary values and elements matched, ranked and taken through the candidate step; and
// the policy's OID buffers (connect, disconnect, PHY id, NIC power state, application
// association information) through the binding's OID entry.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;

struct Stack : fuzz::HostedStack {
  Stack() : fuzz::HostedStack(fuzz::DiagnosticsOptions()) {
    p = policyOf(scGetService(context->upperFp->services, kPolicyServiceId));
    if (!p) __builtin_trap();
  }
  HmacPolicyService* p = nullptr;
};

using Reader = fuzz::Input;

void RegistryStrings(Stack& s, Reader& in) {
  for (ULONG index = 0; index < 4 && in.left; index++) {
    RegStrValue* v = mibRegStrTblGet(s.p->regStr, index);
    if (!v) continue;
    std::memset(v->text, 0, sizeof(v->text));
    const size_t n = in.u8();
    for (size_t i = 0; i < n && i < sizeof(v->text); i++) v->text[i] = static_cast<char>(in.u8());
    v->length = (in.u8() & 1) ? in.u32() : static_cast<ULONG>(n);  // a stored length that may lie
  }
  prvhPolicyGetRegistryParameters(nullptr, s.p);
  prvhPolicyConfigureRoamAggressiveness(s.p, in.u8() % 6);
  for (ULONG index = 0; index < 4; index++)
    if (RegStrValue* v = mibRegStrTblGet(s.p->regStr, index)) *v = RegStrValue{};
}

void Entry(Stack& s, Reader& in) {
  static UCHAR elements[8][257];
  Mib* mib = s.context->upperFp->mib;
  MibBssKey key{};
  for (UCHAR& b : key.bssid) b = in.u8();
  key.band = in.u8() & 1;
  key.ssidLength = in.u8() % 34;
  for (ULONG i = 0; i < 32; i++) key.ssid[i] = in.u8();
  MibLockRequest lock{};
  lock.ownLock = &s.p->policyLock;
  lock.bssTable = mib->bssTable;
  lock.varLenTable = mib->varLenTable;
  imibAquireTblLock(mib, &lock);
  UCHAR isNew = 0;
  void* record = nullptr;
  if (mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &isNew, &record) == NDIS_STATUS_SUCCESS && record) {
    auto* e = static_cast<BssDescription*>(record);
    e->key = key;
    e->key.ssidLength = in.u32();  // any length: matching must not trust it
    e->infrastructureType = in.u8() % 4;
    e->ofdmClass = in.u8() % 4;
    e->rssi = static_cast<LONG>(in.u32());
    e->noMatch = in.u32();
    e->htPresent = in.u8() & 1;
    e->htInUse = in.u8() & 1;
    for (LONG& c : e->criterion) c = static_cast<LONG>(in.u32());
    utilClearIeDesc(&e->ie);
    for (int i = 0; i < 8 && in.left; i++) {
      UCHAR* el = elements[i];
      el[0] = in.u8();
      el[1] = in.u8();
      for (ULONG k = 0; k < el[1]; k++) el[2 + k] = in.u8();
      bssIeAppend(&e->ie.lists[IeKindTable[el[0]]], el);
    }
    s.p->settings.ieee11nMode = in.u8() & 1;
    for (LONG& w : s.p->settings.weights) w = (in.u8() & 1) ? static_cast<LONG>(in.u32()) : w;
    s.p->settings.apSelectionMask = in.u32();
    ActivePolicy* active = prvhPolicyActivePolicyLocked(s.p);
    if (active) {
      active->flags = 0;
      active->ssidLength = in.u8() % 40;
      active->bssidCount = in.u32();
      active->infrastructureMode = in.u8() % 3;
      prvhPolicyUpdateBssEntryMatchingPriority(s.p, active, e, nullptr);
      prvhPolicyCalcBssEntryPriority(s.p, e, nullptr);
    }
    utilClearIeDesc(&e->ie);
    mibBssTblDelete(mib->bssTable, record);
  }
  imibReleaseTblLock(mib, &lock);
}

void Oids(Stack& s, Reader& in) {
  static constexpr NDIS_OID kOids[] = {0x0E010181, 0x0E01018E, 0x0E010192, 0x0D010311};
  const uint8_t pick = in.u8();
  std::vector<uint8_t> body(in.p, in.p + in.left);
  if (pick & 0x40) {
    // OID_VOKRA_APP_SET_ASSOC_INFO, inside the method OID.
    s.adapter->PrivateMethod(0xFF100A06, 2, body, static_cast<ULONG>(body.size()), true);
  } else {
    const NDIS_REQUEST_TYPE type = (pick & 0x80) ? NdisRequestQueryInformation : NdisRequestSetInformation;
    s.adapter->Issue(type, kOids[pick % 4], body, static_cast<ULONG>(body.size()) % 64, 0);
  }
  // Leave the port where the next input finds it.
  mibOrdTblSet(s.context->upperFp->mib->ordTable, MIB_POLICY_STATE, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack stack;
  stack.adapter->ForgetStatusLog();  // the log would grow input by input
  Reader in{data, size};
  switch (in.u8() % 3) {
    case 0: RegistryStrings(stack, in); break;
    case 1: Entry(stack, in); break;
    default: Oids(stack, in); break;
  }
  sched::RunPending();
  if (!Violations().empty()) __builtin_trap();
  return 0;
}
