// The security service's data path on one running adapter (built once per process): a data
// frame of any bytes and length, sent and received, decided under an active BSS of any SA
// mode and state (countermeasure block, FIPS mode, exclude-unencrypted, mixed cells, the
// per-packet exemption and a stored exemption list of the input's bytes). The frame is
// handed over in two buffers split where the input says, so that the EAPOL test meets
// frames cut in every place. The decisions read no byte outside the frame (ASan) and
// leave the drop bytes 0 or 1.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "platform/ndis/nbl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kSecurityServiceId = 13;

struct Stack : fuzz::HostedStack {
  Stack() {
    security = secContextOf(scGetService(context->upperFp->services, kSecurityServiceId));
    if (!security) __builtin_trap();
  }
  // The one BSS entry (added when missing) made active or not, its SA set as given.
  void Bss(bool active, ULONG mode, ULONG state, UCHAR blocked) {
    MibBssKey key{};
    key.bssid[0] = 0x02;
    key.ssidLength = 3;
    std::memcpy(key.ssid, "sec", 3);
    Mib* mib = context->upperFp->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    UCHAR isNew = 0;
    void* entry = nullptr;
    void* field = nullptr;
    if (mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &isNew, &entry) != NDIS_STATUS_SUCCESS || !entry ||
        mibBssTblGetFld(mib->bssTable, kBssFieldSecurity, entry, &field) != NDIS_STATUS_SUCCESS || !field)
      __builtin_trap();
    static_cast<BssDescription*>(entry)->key = key;
    auto* record = static_cast<BssSecurityRecord*>(field);
    record->saMode = mode;
    record->saState = state;
    record->blockedByCountermeasures = blocked;
    if (active)
      mibBssTblSetActive(mib->bssTable, &key);
    else
      mibBssTblUnSetActive(mib->bssTable);
    imibReleaseTblLock(mib, &lock);
  }
  HmacSecurityContext* security = nullptr;
};

using fuzz::Input;

NDIS_STATUS Run(Stack& s, ULONG id, void* data, ULONG length) {
  FlowContext flow{};
  MacEvent event{id, 0, data, length, nullptr};
  return id == HMAC_EV_TX_MSDU ? hSecHandleEvtTxMsdu(&s.security->head, &flow, &event)
                               : hSecHandleEvtRxData(&s.security->head, &flow, &event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  Stack& s = *stack;
  Input in{data, size};
  const UCHAR settings = in.u8();
  const ULONG mode = in.u8() % (kSaModeCount + 1);
  const ULONG state = in.u8() % (kSaStateCount + 1);
  s.Bss((settings & 1) == 0, mode, state, (settings >> 1) & 1);
  s.security->bDot11ExcludeUnencrypted = (settings >> 2) & 1;
  s.security->bMixedCellsEnabled = (settings >> 3) & 1;
  mibOrdTblSet(s.context->upperFp->mib->ordTable, MIB_FIPS_MODE, (settings >> 4) & 1);
  // The stored exemption list: a head whose count may lie, then up to four entries.
  const UCHAR listBytes = in.u8() % 40;
  std::vector<uint8_t> list = in.bytes(listBytes);
  if (settings & 0x20)
    mibOrdVarLenTblSetLocked(s.context->upperFp->mib, MIB_VL_PRIVACY_EXEMPTION_LIST,
                             static_cast<ULONG>(list.size()), list.data());
  else
    prvhSecRemovePrivacyExemptionList(s.security);
  const USHORT exemption = in.u16();
  const UCHAR split = in.u8();
  const UCHAR multicast = in.u8() & 1;
  const std::vector<uint8_t> frame = in.rest();

  // Receive: the frame as the receive service hands it over, exactly its bytes.
  std::vector<uint8_t> received(frame);
  RxPacketInfo info{};
  info.frame = received.empty() ? nullptr : received.data();
  info.frameLength = static_cast<ULONG>(received.size());
  info.multicastMatch = multicast;
  RxIndicateRecord r{&info, info.frame, info.frameLength};
  Run(s, HMAC_EV_RX_DATA, &r, sizeof(r));
  if (info.notAccepted > 1) __builtin_trap();

  // Transmit: the header copy from the frame's first bytes, the packet in two buffers.
  const size_t cut = frame.empty() ? 0 : split % (frame.size() + 1);
  platform::ndis::TestNbl packet({std::vector<uint8_t>(frame.begin(), frame.begin() + cut),
                                  std::vector<uint8_t>(frame.begin() + cut, frame.end())});
  UCHAR copy[64] = {};
  ULONG copyLength = frame.size() < sizeof(copy) ? static_cast<ULONG>(frame.size()) : sizeof(copy);
  if (copyLength) std::memcpy(copy, frame.data(), copyLength);
  UCHAR refused = 0;
  ULONG flags = 0;
  DOT11_EXTSTA_SEND_CONTEXT context{};
  context.usExemptionActionType = exemption & 3;
  TxMsduRecord m{copy, sizeof(copy), &copyLength, packet.nbl(), &refused, &flags, (exemption & 4) ? &context : nullptr};
  Run(s, HMAC_EV_TX_MSDU, &m, sizeof(m));
  if (refused > 1 || (flags & ~kTxPktFlagEapol)) __builtin_trap();
  sched::RunPending();
  if (!platform::ndis::Violations().empty()) __builtin_trap();
  return 0;
}
