// Block-ack session MPDUs in the transmit service: preparation of the packets the
// block-ack scheduler extracts, and their completion in sequence order.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace {

USHORT frameControl(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }

// A drop that cannot be posted is ended by the scheduler at once (no lock held here).
void drop(FlowContext* flow, MmacFragDesc* d, MacPacket* packet) {
  if (mmacSchedPostDropPacket(flow, d, packet, false) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

}  // namespace

NDIS_STATUS mtxHandleSchedAckTxPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const SchedAckTxPacketRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->descriptor || !r->descriptor->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MtxService* s = mtxOf(service);
  MmacFragDesc* d = r->descriptor;
  MacPacket* packet = d->packet;
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info || info->headerCopyLength < 2 || prvmTxFilterPackets(s, frameControl(info->headerCopy), info->port == 1)) {
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  d->timestamp = info->arrivalTime;
  d->noAckClass = (info->flags & 0x902) ? 1 : 0;
  d->sessionMark = r->queueEmpty;
  d->packetFlags = info->flags;
  // As on the legacy road: a copy and a driver-built frame have no scatter-gather list,
  // their bytes are copied into the slot buffer.
  if ((info->flags & kTxPktFlagAmsdu) || !packet->sgRecord || !packet->sgRecord->list) d->mode = 1;
  d->payloadOffset = static_cast<USHORT>(info->payloadOffset);
  d->payloadLength = static_cast<USHORT>(info->payloadLength);
  d->commandLength = d->txCommandLength;
  d->port = info->port;
  d->queueId = r->tid;
  if (!mtxCopyHeader(d, info) || d->macHeaderLength < 24) {
    BREADCRUMB();
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  UCHAR* header = d->command + d->txCommandLength;
  header[1] = static_cast<UCHAR>(header[1] & ~0x04);
  d->lastFragment = 1;
  info->outstandingFragments = 1;
  info->outstandingMask = 0;
  info->fragmentsSent = info->fragmentsFailed = info->retries = info->failureMarks = 0;
  info->bytesSent = 0;
  info->completionStatus = 0;
  d->params.txFlags |= kTxFlagSessionMpdu;
  // The records and their events first: a drop for want of them is ended before any
  // event names the descriptor, and once all exist the posts cannot fail.
  auto** single = static_cast<MmacFragDesc**>(cfAllocate(flow, sizeof(MmacFragDesc*)));
  auto* list = static_cast<FragmentList*>(cfAllocate(flow, sizeof(FragmentList)));
  MmacFragDesc** slot = s->macType == 0 ? static_cast<MmacFragDesc**>(cfAllocate(flow, sizeof(MmacFragDesc*))) : nullptr;
  MacEvent* msduParams = single ? cfCreateEvent(flow, MMAC_EV_TX_MSDU_PARAMS, 0, single, sizeof(*single)) : nullptr;
  MacEvent* mpduParams = list ? cfCreateEvent(flow, MMAC_EV_TX_MPDU_PARAMS, 0, list, sizeof(*list)) : nullptr;
  MacEvent* ready = list ? cfCreateEvent(flow, MMAC_EV_SCHED_ACK_MPDU_READY, 0, list, sizeof(*list)) : nullptr;
  if (!msduParams || !mpduParams || !ready || (s->macType == 0 && !slot)) {
    BREADCRUMB();
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  if (s->macType == 0) {
    *slot = d;
    if (cfCreateAndPostEvent(flow, MMAC_EV_SCHED_ACK_TX_197, 0, slot, sizeof(*slot)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  } else {
    if (prvmTxFlagsSelection(s, flow, d) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    prvmTxDefaultResponseRate(d);
  }
  *single = d;
  RtlZeroMemory(list, sizeof(*list));
  list->fragments[0] = d;
  list->count = 1;
  cfPostEvent(flow, msduParams);
  cfPostEvent(flow, mpduParams);
  cfPostEvent(flow, ready);
  return NDIS_STATUS_SUCCESS;
}

// One MPDU leaves the session's outstanding list. Its outcome is its block-ack state: only
// an acknowledged MPDU (state 4) went through; every other state is a failure. The MSDU is
// counted once, by the statistics of its completion.
NDIS_STATUS mtxHandleSchedAckTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const SchedAckTxCompleteRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->descriptor || !r->descriptor->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MtxService* s = mtxOf(service);
  MmacFragDesc* d = r->descriptor;
  MacPacket* packet = d->packet;
  const TxResSpecifics* result = &d->txResult;
  const UCHAR* header = d->command + d->txCommandLength;
  if (r->blockAckState == kBaStateFailedAlone) {
    // The receiver's window is moved past the MPDU that failed alone.
    const auto sequence = static_cast<USHORT>(header[22] | header[23] << 8);
    if (prvmTxGenerateBackReq(s, flow, r->peer, static_cast<USHORT>(sequence + 16), r->tid, r->stationIndex) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  if (result->frameCount == 1) {
    const UCHAR code = static_cast<UCHAR>(result->firstStatus & 0xFF);
    const bool failed = code == kTxFwRetriesShort || code == kTxFwRetriesLong || code == kTxFwLifetime;
    volatile LONG* block = mibOrdTblCounterBlock(s->ordTable);
    if (failed && (result->firstStatus & 0xFF00) != 0)
      mibOrdTblCounterUnlockedAdd(s->ordTable, block, MIB_TX_FAILED_STATUS_BYTES,
                                  static_cast<LONG>(d->nominalLength));
    mibOrdTblCounterUnlockedAdd(s->ordTable, block, MIB_TX_AIR_TIME, static_cast<LONG>(result->mediaWord));
    mibOrdTblCounterUnlockedAdd(s->ordTable, block, MIB_TX_FRAGMENT_COUNT, 1);
  }
  if (packet->kind == kMacPacketKindControlFrame) {
    mibOrdTblCounterUnlockedAdd(s->ordTable, MIB_TX_CTRL_FRAME_COUNT, 1);
    d->selfAllocated = 1;
    mtxPostFreeFragDesc(flow, d);
    return NDIS_STATUS_SUCCESS;
  }
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  info->transmitResult = result->firstStatus & 0xFF;
  if (info->outstandingFragments == 0)
    BREADCRUMB();
  else
    info->outstandingFragments--;
  if (info->outstandingFragments != 0) BREADCRUMB();
  info->outstandingMask = 0;
  info->bytesSent += d->nominalLength;
  info->retries = static_cast<UCHAR>(info->attempts > 1 ? info->attempts - 1 : 0);
  info->completionStatus = r->blockAckState == kBaStateAcknowledged ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  {
    const ULONG rateWord = result->rateWord ? result->rateWord : d->params.rateWord;
    MtxLock lock(s);
    // The completion's kept copy of the RXON sent, refreshed under the service lock.
    const bool haveRxon = mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_RXON_SENT, sizeof(s->completionRxon),
                                                       &s->completionRxon,
                                                       &s->completionRxonCopy) == NDIS_STATUS_SUCCESS;
    prvmTxUpdateStatOrdinals(s, info, true, header, prvmTxGetPhyParams(s), d->params.frameLength, d->queueId, rateWord,
                             haveRxon ? s->completionRxon.flags : 0);
  }
  mtxPostMsduDone(flow, packet, info, info->completionStatus, d);
  return NDIS_STATUS_SUCCESS;
}
