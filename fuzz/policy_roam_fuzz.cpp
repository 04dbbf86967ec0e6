// The policy's roaming inputs on one running adapter (built once per process), one entry
// point per target: IAPP messages through the CCX frame event (FUZZ_ENTRY_iapp), the CCX
// SDK's list and packet OID buffers (FUZZ_ENTRY_sdk), missed-beacon notifications of any
// length and count (FUZZ_ENTRY_missed), and the BSS-table view OID over entries of any
// values (FUZZ_ENTRY_svdump).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/hpolicy_ccx.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"

namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;

// Address of the one BSS entry the constructor makes active. The IAPP target writes it into frame
// headers as the sender, and the table-view target spares entries that carry it when it cleans up.
constexpr UCHAR kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};

// Built once and kept for every later input, so whatever a Run changes in the table, settings or
// subscriptions is still there for the next one unless that Run puts it back.
struct Stack : fuzz::HostedStack {
  Stack() : fuzz::HostedStack(fuzz::DiagnosticsOptions()) {
    p = policyOf(scGetService(context->upperFp->services, kPolicyServiceId));
    if (!p) __builtin_trap();
    // Associated to kAp, with the subscriptions an association makes.
    MibBssKey key{};
    std::memcpy(key.bssid, kAp, 6);
    key.ssidLength = 3;
    std::memcpy(key.ssid, "net", 3);
    Mib* mib = context->upperFp->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    UCHAR isNew = 0;
    void* record = nullptr;
    mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &isNew, &record);
    // The add hands back a record whose key is filled in here, under the same lock, before the
    // entry is made active by that key.
    if (record) static_cast<BssDescription*>(record)->key = key;
    mibBssTblSetActive(mib->bssTable, &key);
    imibReleaseTblLock(mib, &lock);
    EventManager* em = context->upperFp->eventManager;
    // The entry is placed in the table directly, with no connection exchange, so the event
    // subscriptions are made by hand.
    emRegisterHandlerForEvent(em, HMAC_EV_MISSED_BEACONS, kPolicyServiceId, hPolicyConsecMissedBcons);
    emRegisterHandlerForEvent(em, HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM, kPolicyServiceId, hccxHandleOidCcxSdkDirectedRoam);
  }
  // The length is that of the event record itself; buffers the record points to carry their own
  // lengths inside it.
  NDIS_STATUS Post(ULONG id, const void* data, ULONG length) {
    return fpStartFlowWithEvent(context->upperFp, id, 0, data, length);
  }
  HmacPolicyService* p = nullptr;
};

using Reader = fuzz::Input;

#if defined(FUZZ_ENTRY_iapp)
// One flag byte steers the frame: bit 7 sets the CCX mode, bit 0 the group bit of the receiver
// address, bit 1 a foreign sender. For example, 0x83 turns the mode on, sets frame[4] to 1 and
// turns frame[15] from 0x01 into 0xFE, while the BSSID at offset 16 stays kAp.
void Run(Stack& s, Reader& in) {
  const uint8_t flags = in.u8();
  mibOrdTblSet(s.context->upperFp->mib->ordTable, MIB_CCX_MODE, flags & 0x80 ? 1 : 0);
  std::vector<UCHAR> frame(24, 0);
  frame[4] = flags & 1;
  for (int a : {10, 16}) std::memcpy(frame.data() + a, kAp, 6);
  if (flags & 2) frame[15] ^= 0xFF;  // another sender
  std::vector<UCHAR> body = in.rest();
  CcxFrameDataRecord r{nullptr, frame.data(), body.empty() ? nullptr : body.data(), static_cast<ULONG>(body.size()),
                       static_cast<ULONG>(frame.size())};
  s.Post(HMAC_EV_CCX_FRAME_DATA, &r, sizeof(r));
}
#elif defined(FUZZ_ENTRY_sdk)
void Run(Stack& s, Reader& in) {
  static constexpr ULONG kEvents[] = {HMAC_EV_OID_CCX_SDK_NEIGHBOR_LIST, HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM,
                                      HMAC_EV_OID_CCX_SDK_SEND_PACKET};
  // One byte picks both event and kind: 22 gives event 22 % 3 = 1, the directed roam, and kind (22
  // >> 2) % 8 = 5. Every pairing of the three events and eight kinds is reachable.
  const uint8_t pick = in.u8();
  std::vector<UCHAR> buffer = in.rest();
  ULONG written = 0, needed = 0, read = 0;
  OidEventRequest r{};
  r.buffer = buffer.empty() ? nullptr : buffer.data();
  r.bufferLength = static_cast<ULONG>(buffer.size());
  r.bytesWritten = &written;
  r.methodBytesRead = &read;
  r.bytesNeeded = &needed;
  r.kind = static_cast<USHORT>((pick >> 2) % 8);
  // Subscribed again for each input, so the post does not depend on an earlier input having left
  // the constructor's subscription in place.
  emRegisterHandlerForEvent(s.context->upperFp->eventManager, HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM, kPolicyServiceId,
                            hccxHandleOidCcxSdkDirectedRoam);
  s.Post(kEvents[pick % 3], &r, sizeof(r));
}
#elif defined(FUZZ_ENTRY_missed)
void Run(Stack& s, Reader& in) {
  // An odd byte takes an arbitrary threshold, an even one 2000, so a value from an earlier input
  // never carries over.
  s.p->unreachableThresholdMs = in.u8() & 1 ? in.u32() : 2000;
  s.p->triggers.beaconInterval = in.u16();
  s.p->m.beaconUnits = in.u16();
  s.p->settings.consecutiveMissedBeacons = in.u32();
  std::vector<UCHAR> note = in.rest();
  StatusEventRecord r{0x600400A2, note.empty() ? nullptr : note.data(), static_cast<ULONG>(note.size())};
  s.Post(HMAC_EV_MISSED_BEACONS, &r, sizeof(r));
  // Keep the active entry a candidate for the next input.
  Mib* mib = s.context->upperFp->mib;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  if (void* record = mibBssTblGetActive(mib->bssTable)) {
    // Ranking accepts only priorities above 0, and a noMatch bit within the selection mask rules
    // an entry out, so 1 and 0 are enough.
    static_cast<BssDescription*>(record)->priority = 1;
    static_cast<BssDescription*>(record)->noMatch = 0;
  }
  imibReleaseTblLock(mib, &lock);
}
#elif defined(FUZZ_ENTRY_svdump)
void Run(Stack& s, Reader& in) {
  Mib* mib = s.context->upperFp->mib;
  std::vector<MibBssKey> added;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  for (int i = in.u8() % 24; i > 0; i--) {
    MibBssKey key{};
    for (UCHAR& b : key.bssid) b = in.u8();
    key.band = in.u8() % 3;
    // Any 32-bit length is stored although the SSID array is filled with just 32 bytes.
    key.ssidLength = in.u32();
    for (ULONG k = 0; k < 32; k++) key.ssid[k] = in.u8();
    UCHAR isNew = 0;
    void* record = nullptr;
    if (mibBssTblAdd(mib->bssTable, &key, in.u8(), kMibTypeStationPort, &isNew, &record) != NDIS_STATUS_SUCCESS ||
        !record)
      continue;
    auto* e = static_cast<BssDescription*>(record);
    e->key = key;
    e->ofdmClass = in.u32();
    e->rssi = static_cast<LONG>(in.u32());
    for (LONG& c : e->criterion) c = static_cast<LONG>(in.u32());
    // Only keys that created an entry are remembered, so a key repeated within the input is
    // deleted once.
    if (isNew) added.push_back(key);
  }
  imibReleaseTblLock(mib, &lock);
  const uint8_t pick = in.u8();
  // The claimed length, 0 to 8191, is independent of the bytes that follow: 8200 becomes 8. It is
  // read before the call because rest() is itself an argument and argument evaluation order is not
  // fixed.
  const ULONG length = in.u16() % 8192;
  s.adapter->PrivateMethod(0xFF400106, static_cast<USHORT>(pick % 8), in.rest(), length, pick & 0x80);
  imibAquireTblLock(mib, &lock);
  // Skipping kAp keeps the constructor's active entry for the next input.
  for (const MibBssKey& k : added)
    if (std::memcmp(k.bssid, kAp, 6) != 0) mibBssTblDelete(mib->bssTable, &k);
  imibReleaseTblLock(mib, &lock);
}
#else
#error "FUZZ_ENTRY_iapp, FUZZ_ENTRY_sdk, FUZZ_ENTRY_missed or FUZZ_ENTRY_svdump"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack stack;
  stack.adapter->ForgetStatusLog();  // the log would grow input by input
  Reader in{data, size};
  Run(stack, in);
  // Work queued by the posted event runs here, so that violations it causes are charged to this
  // input.
  sched::RunPending();
  if (!Violations().empty()) {
    for (const auto& v : Violations()) std::fprintf(stderr, "violation: %s: %s\n", v.call.c_str(), v.what.c_str());
    __builtin_trap();
  }
  return 0;
}
