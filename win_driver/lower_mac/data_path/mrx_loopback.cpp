// Promiscuous mode 1: the station's own transmitted frames come back as received frames.
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"
#include "win_driver/lower_mac/data_path/mrx_service_internal.h"
#include "win_driver/lower_mac/data_path/mrx_special.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

// Copies `length` payload bytes of the packet's NET_BUFFER, from `skip` bytes into its
// data, buffer by buffer; false when the buffers end first or one cannot be mapped.
bool copyPayload(PNET_BUFFER_LIST nbl, ULONG skip, ULONG length, UCHAR* out) {
  PNET_BUFFER nb = nbl ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
  MDL* mdl = nb ? NET_BUFFER_CURRENT_MDL(nb) : nullptr;
  if (!mdl) {
    dbgLogBreadcrumb("mpdlGetFirstBufferFromPacket", __LINE__);
    return false;
  }
  if (skip > NET_BUFFER_DATA_LENGTH(nb) || length > NET_BUFFER_DATA_LENGTH(nb) - skip) return false;
  ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
  ULONG copied = 0;
  for (; mdl && copied < length; mdl = NDIS_MDL_LINKAGE(mdl)) {
    PVOID va = nullptr;
    ULONG n = 0;
    if (!mpdlQueryBuffer(mdl, &va, &n) || offset > n) return false;
    const ULONG avail = n - offset;
    if (skip >= avail) {
      skip -= avail;
    } else {
      const ULONG left = avail - skip;
      const ULONG take = left < length - copied ? left : length - copied;
      RtlCopyMemory(out + copied, static_cast<const UCHAR*>(va) + offset + skip, take);
      skip = 0;
      copied += take;
    }
    offset = 0;
  }
  return copied == length;
}

}  // namespace

NDIS_STATUS prvmRXHandleTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_SUCCESS;
  if (!event->data || event->length < sizeof(MmacTxCompleteRecord)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const auto* r = static_cast<const MmacTxCompleteRecord*>(event->data);
  if (r->status == NDIS_STATUS_REQUEST_ABORTED || !r->descriptor || !r->descriptor->packet) return NDIS_STATUS_SUCCESS;
  MacPacket* packet = r->descriptor->packet;
  if (packet->kind == kMacPacketKindControlFrame) return NDIS_STATUS_SUCCESS;
  const TxPacketInfo* info = macPacketTxInfo(packet);
  // The transmit service (a lower service id) has counted this fragment already: an MSDU
  // comes back once, with its last fragment.
  if (!info || info->outstandingFragments != 0) return NDIS_STATUS_SUCCESS;
  MrxService* s = mrxOf(service);
  if (!s->loopBackMsdu || !s->loopBackBlock) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  RxOnParams rxon{};
  if (mibOrdVarLenTblGetLocked(s->head.mib, MIB_VL_RXON_SENT, sizeof(rxon), &rxon) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The header copy holds the 802.11 header and the LLC/SNAP moved behind it, unpadded;
  // the payload follows them in the packet's data.
  const ULONG header = info->headerCopyLength;
  if (header > kTxHeaderCopyBytes || mrxDiagHeaderLength(info->headerCopy, header) == 0) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  constexpr ULONG kRoom = kMrxBlockBytes - kMrxBlockHeader - kMrxSnifferDataOffset;
  const ULONG total = header + info->payloadLength;
  if (info->payloadLength > kRoom || total > kRoom) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  auto* record = static_cast<MrxMsduEventRecord*>(cfAllocate(flow, sizeof(MrxMsduEventRecord)));
  if (!record) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The kept descriptor serves one completion at a time: one that finds it held (another
  // processor's copy still being indicated) goes up in an MSDU and block of its own.
  bool kept = false;
  {
    ServiceLock lock(s);
    kept = !s->loopBackTaken;
    if (kept) s->loopBackTaken = 1;
  }
  MsduDesc* msdu = nullptr;
  UCHAR* block = nullptr;
  ULONG pages = 0;
  if (kept) {
    msdu = s->loopBackMsdu;
    block = s->loopBackBlock;
    RtlZeroMemory(msdu, sizeof(MsduDesc));
  } else {
    msdu = static_cast<MsduDesc*>(OsAllocateFixedBlock(kMsduDescBytes));
    block = msdu ? prvmRxAllocateMemoryDescriptor(kMrxSnifferDataOffset + total, &pages) : nullptr;
    if (!block) {
      BREADCRUMB();
      if (msdu) OsFreeFixedBlock(msdu);
      return NDIS_STATUS_SUCCESS;
    }
    RtlZeroMemory(msdu, kMsduDescBytes);
    msdu->memory.block = block;
    msdu->memory.pages = pages;
    msdu->copied = 1;
  }
  UCHAR* data = block + kMrxBlockHeader + kMrxSnifferDataOffset;
  RtlCopyMemory(data, info->headerCopy, header);
  if (!copyPayload(static_cast<PNET_BUFFER_LIST>(packet->frameCarrier), info->payloadOffset, info->payloadLength,
                   data + header)) {
    BREADCRUMB();
    if (kept)
      mrxReleaseKept(s, msdu);
    else
      mrxFreeMsdu(s, msdu);
    return NDIS_STATUS_SUCCESS;
  }
  msdu->data = data;
  msdu->length = static_cast<USHORT>(total);
  msdu->count = 1;
  RxPacketInfo& rx = msdu->info;
  rx.flags = (kept ? kRxPktFlagKeep : 0) | kRxPktFlagImmediate | kRxPktFlagPromiscuous;
  rx.notAccepted = 0;
  rx.mpduStatus = 3;
  RxPhyPart phy{};
  phy.channel = rxon.channel;
  phy.rateCode = r->result ? static_cast<UCHAR>(r->result->rateWord & 0xFF) : 0;
  RtlCopyMemory(rx.phyInfo, &phy, sizeof(phy));
  msdu->packet.info = &msdu->info;
  msdu->packet.context = msdu;
  *record = MrxMsduEventRecord{msdu, 0};
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_INDICATE, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    if (kept)
      mrxReleaseKept(s, msdu);
    else
      mrxFreeMsdu(s, msdu);
  }
  return NDIS_STATUS_SUCCESS;
}
