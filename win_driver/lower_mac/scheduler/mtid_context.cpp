// The TID context's life cycle and flush.
#include "win_driver/lower_mac/scheduler/mtid_context.h"

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

void mmacTidContextInit(TidContext* context, ULONG tid, const MibStationInit* init) {
  if (!context || tid >= kTidQueueCount) {
    BREADCRUMB();
    return;
  }
  RtlZeroMemory(context, sizeof(*context));
  context->state = kTidStateLegacy;
  context->tid = tid;
  if (init) {
    RtlCopyMemory(context->peer, init->macAddress, sizeof(context->peer));
    context->stationIndex = init->index;
    context->interfaceNumber = init->type;
  }
}

NDIS_STATUS mmacTidContextFlushPackets(TidContext* context, FlowContext* flow) {
  if (!context || !flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // A drop that cannot be posted is kept by the scheduler, not left in a context that may be
  // going with its station.
  MacService* scheduler = flow->fp && flow->fp->services && flow->fp->services->count >= kMschedServiceId
                              ? flow->fp->services->slots[kMschedServiceId - 1]
                              : nullptr;
  if (scheduler && scheduler->serviceId != kMschedServiceId) scheduler = nullptr;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  while (context->queue.first) {
    auto* packet = reinterpret_cast<MacPacket*>(context->queue.first);
    packetQueueRemove(&context->queue, packet);
    packet->owningQueue = nullptr;
    const NDIS_STATUS status = mschedPostDrop(reinterpret_cast<MmacSchedulerContext*>(scheduler), flow, nullptr, packet);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      if (result == NDIS_STATUS_SUCCESS) result = status;
    }
  }
  return result;
}

NDIS_STATUS mmacTidContextFree(TidContext* context, FlowContext* flow) {
  NDIS_STATUS status = mmacTidContextFlushPackets(context, flow);
  if (context && flow) status |= mmacTidBaFree(context, flow);
  return status;
}

namespace {

ULONG packetBytes(MacPacket* packet) {
  const TxPacketInfo* info = macPacketTxInfo(packet);
  return info ? info->headerCopyLength + info->payloadLength : 0;
}

}  // namespace

NDIS_STATUS mmacTidContextPacketInsert(TidContext* context, FlowContext* flow, MacPacket* packet) {
  if (!context || !flow || !packet) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (packetQueuePushBack(&context->queue, packet) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  packet->owningQueue = &context->queue;
  context->totalPackets++;
  context->totalBytes += packetBytes(packet);
  // The packet is queued whatever the state's handler says: the caller must not drop it.
  if (mmacTidBaPacketInserted(context, flow, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacTidContextPacketReleased(TidContext* context, FlowContext* flow, MacPacket* packet) {
  if (!context || !flow || !packet) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (context->totalPackets == 0) {
    BREADCRUMB();
  } else {
    context->totalPackets--;
  }
  const ULONG bytes = packetBytes(packet);
  context->totalBytes = context->totalBytes > bytes ? context->totalBytes - bytes : 0;
  return mmacTidBaPacketReleased(context, flow, packet);
}

MacPacket* mmacTidContextPacketExtract(TidContext* context) {
  // Only LEGACY hands packets to the access-category path; a session's go to its
  // block-ack scheduler, a negotiating or draining TID keeps them.
  if (!context || !context->queue.first || context->state != kTidStateLegacy) return nullptr;
  auto* packet = reinterpret_cast<MacPacket*>(context->queue.first);
  packetQueueRemove(&context->queue, packet);
  packet->owningQueue = nullptr;
  return packet;
}
