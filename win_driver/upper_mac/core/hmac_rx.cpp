// The upper MAC's indication of one received list: who frees the list is decided with the
// return side by compare-and-swap on the packet's return state.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hrx_internal.h"

namespace {

constexpr ULONG kRxFlagsResources = kRxPktFlagCopied | kRxPktFlagKeep;  // 0x28

// Takes one lent list off the packet; true when that was the last.
bool takeLentList(RxPacketInfo* info) {
  auto* count = reinterpret_cast<volatile LONG*>(&info->listsLent);
  for (;;) {
    const LONG old = ReadLongAcquire(count);
    if (old == 0) return true;
    if (InterlockedCompareExchange(count, old - 1, old) == old) return old == 1;
  }
}

// `keep`: the receive service that takes back a list freed here, or null.
ULONG indicate(FlowProcessor* fp, OsPacket* nbl, MacPacket* packet, HrxService* keep) {
  if (!nbl || !packet) {
    BREADCRUMB();
    return 0;
  }
  auto* info = static_cast<RxPacketInfo*>(packet->info);
  UCHAR resources = 0;
  bool later = false;
  if (!info) {
    BREADCRUMB();
    BREADCRUMB();
  } else if (info->flags & kRxPktFlagAmsdu) {
    InterlockedExchange(&packet->returnState, kRxReturnLater);
    later = true;
  } else {
    InterlockedExchange(&packet->returnState, kRxReturnIndicating);
    resources = (info->flags & kRxFlagsResources) ? 1 : 0;
  }
  const NDIS_STATUS indicated = mpdlMpIndicateReceivePacket(fp, nbl, packet, resources);
  if (later && indicated == NDIS_STATUS_SUCCESS) return 0;
  const LONG was = InterlockedCompareExchange(&packet->returnState, kRxReturnHeldByNdis, kRxReturnIndicating);
  const LONG now = was == kRxReturnIndicating ? kRxReturnHeldByNdis : was;
  if (now == kRxReturnEarly || resources || indicated != NDIS_STATUS_SUCCESS) {
    if (info && takeLentList(info) && packet->freeAtOnce) *packet->freeAtOnce = 1;
    // A subframe's list owns the block its frame was copied into.
    if (keep)
      hrxGiveList(keep, nbl, later);
    else if (later)
      mpdlFreeInternalDataPacket(nbl);
    else
      mpdlFreePacket(nbl);
    return 1;
  }
  return 0;
}

}  // namespace

ULONG hmacAlMpIndicateReceivePacket(FlowProcessor* fp, OsPacket* nbl, MacPacket* packet) {
  return indicate(fp, nbl, packet, nullptr);
}

ULONG hrxIndicateList(HrxService* s, OsPacket* nbl, MacPacket* packet) {
  return indicate(s->head.fp, nbl, packet, s);
}
