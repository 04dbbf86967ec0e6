// The device-facing half of the transmit queues: ring bases, the transmit scheduler and
// the DMA channels (reset after every alive, stop, per-queue configuration).
#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/txq_internal.h"

namespace {

constexpr ULONG kRegScratchPage = 0x197C;
constexpr ULONG kRegRingBase = 0x19D0;
constexpr ULONG kRegChannelConfig = 0x1D00;
constexpr ULONG kRegChannelConfigBrisel = 0xD00;
constexpr ULONG kRegChannelStatus = 0x1EB0;
constexpr ULONG kRegChannelStatusBrisel = 0xE90;
constexpr ULONG kPrphSchedulerBase = 0x2C00;

bool Newest(const AlonMib* chip) { return (chip->hardwareFlags & kHwFlagNewest) != 0; }

ULONG ReadDeviceWord(NalObject* nal, ULONG address) {
  ULONG v = 0;
  nalIndirectReadBuffer(nal, address, 4, &v);
  return v;
}

}  // namespace

NTSTATUS tfdQueueMgrReset(TxQueueManager* m) {
  if (!m || !m->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NalObject* nal = m->nal;
  const bool brisel = TfdIsBrisel(m->chip);
  const ULONG count = tfdQueueMgrQueueCount(m);
  for (ULONG i = 0; i < count && i < kMaxTxQueues; i++) {
    TxQueue* q = m->queues[i];
    if (!q) {
      dbgLogBreadcrumb("prvTfdQueueReset", __LINE__);
      continue;
    }
    const ULONGLONG ring = q->tfdRing.aligned.physicalAddress;
    if (brisel)
      static_cast<ULONG*>(m->briselBaseTable.aligned.virtualAddress)[i] = static_cast<ULONG>(ring);
    else
      nalDirectWriteReg(nal, kRegRingBase + 4 * i, static_cast<ULONG>(ring >> 8));
    tfdQueueFlush(q);
    TxQueueLock lock(q);
    q->aggregatedResponses = 0;
    if (q->ring) q->ring->writeIndex = q->ring->readIndex = q->ring->count = 0;
  }
  if (!brisel) {
    const bool newest = Newest(m->chip);
    nalDirectWriteReg(nal, kRegScratchPage, static_cast<ULONG>(m->scratchPage.aligned.physicalAddress >> 4));
    m->schedulerBase = nalPrphReadReg(nal, kPrphSchedulerBase);
    TxQueueConfig command{};
    command.startPosition = 0;
    command.window = 0;
    command.frameLimit = 64;
    command.stationTid = 0;
    command.fifo = newest ? 7 : 4;
    command.schedulerMode = newest ? 1 : 0;
    command.active = 1;
    command.aggregation = 0;
    tfdQueueMgrConfig(m, static_cast<USHORT>(tfdCommandQueueIndex(m->chip->hardwareFlags)), &command);
    nalPrphWriteReg(nal, newest ? 0x2C08 : 0x2C10, kPrphWidth4,
                    static_cast<ULONG>(m->byteCountBlock.aligned.physicalAddress >> 10));
    if (newest)
      nalPrphWriteReg(nal, 0x2C10, kPrphWidth4, 0xFF);
    else
      nalPrphWriteReg(nal, 0x2C1C, kPrphWidth4, 0x7F);
    const ULONG channels = newest ? 8 : 7;
    for (ULONG k = 0; k < channels; k++) nalDirectWriteReg(nal, kRegChannelConfig + 32 * k, 0x80000008);
    nalDirectWriteReg(nal, 0x1E98, nalDirectReadReg(nal, 0x1E98) | 0x2);
  } else {
    nalPrphWriteReg(nal, 0x2E00, kPrphWidth4, 2);
    nalPrphWriteReg(nal, 0x2E04, kPrphWidth4, 1);
    nalPrphWriteReg(nal, 0x2E2C, kPrphWidth4, 0x10000);
    nalPrphWriteReg(nal, 0x2E30, kPrphWidth4, 0x30002);
    nalPrphWriteReg(nal, 0x2E14, kPrphWidth4, 4);
    nalPrphWriteReg(nal, 0x2E20, kPrphWidth4, 5);
    nalPrphWriteReg(nal, 0x2E10, kPrphWidth4, 0x3F);
    nalDirectWriteReg(nal, 0xE80, static_cast<ULONG>(m->briselBaseTable.aligned.physicalAddress));
    nalDirectWriteReg(nal, 0xE88, 0xFFFF05A5);
    for (ULONG k = 0; k < 6; k++) {
      nalDirectWriteReg(nal, 0x940 + 8 * k, 0);
      nalDirectWriteReg(nal, 0x944 + 8 * k, 0);
      nalDirectWriteReg(nal, kRegChannelConfigBrisel + 32 * k, 0x80000008);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueMgrStop(TxQueueManager* m) {
  if (!m || !m->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NalObject* nal = m->nal;
  const bool brisel = TfdIsBrisel(m->chip);
  if (!brisel) {
    nalPrphWriteReg(nal, Newest(m->chip) ? 0x2C10 : 0x2C1C, kPrphWidth4, 0);
  } else {
    nalPrphWriteReg(nal, 0x2E00, kPrphWidth4, 0);
    nalPrphWriteReg(nal, 0x2E10, kPrphWidth4, 0);
  }
  const ULONG count = tfdQueueMgrQueueCount(m);
  for (ULONG q = 0; q < count && q < kMaxTxQueues; q++) {
    TxQueue* queue = m->queues[q];
    if (!queue) {
      dbgLogBreadcrumb("prvTfdQueueStop", __LINE__);
      continue;
    }
    TxQueueLock lock(queue);
    nalDirectWriteReg(nal, (brisel ? kRegChannelConfigBrisel : kRegChannelConfig) + 32 * q, 0);
    // Bits above 31 are dropped: queues from 16 on have nothing to wait for.
    const ULONG mask = static_cast<ULONG>(((1ull << q) | (1ull << (q + 8))) << 16);
    if (mask) nalWaitRegBitsMacAccess(nal, brisel ? kRegChannelStatusBrisel : kRegChannelStatus, mask, mask, 1000);
  }
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueMgrConfig(TxQueueManager* m, USHORT q, const TxQueueConfig* c) {
  if (!m || !c || !m->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (q >= tfdQueueMgrQueueCount(m) || q >= kMaxTxQueues) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  }
  NalObject* nal = m->nal;
  const bool newest = Newest(m->chip);
  const ULONG commandQueue = tfdCommandQueueIndex(m->chip->hardwareFlags);
  const ULONG statusWord = (newest ? 0x2D0C : 0x2D04) + 4u * q;
  nalPrphWriteReg(nal, statusWord, kPrphWidth4, newest ? (1u << 19) : (1u << 10));
  if (newest && q != 9) nalPrphSetBits(nal, 0x2CE8, 1u << q);
  if (c->schedulerMode == 1 && q != commandQueue) {
    const ULONG entry = m->schedulerBase + (((2u * q) + (newest ? 0x7E0 : 0x500)) & 0xFFFC);
    ULONG v = ReadDeviceWord(nal, entry);
    const ULONG shift = (q & 1) ? 16 : 0;
    v = (v & ~(0x1FFu << shift)) | ((static_cast<ULONG>(c->stationTid) & 0x1FF) << shift);
    nalIndirectWriteBuffer(nal, entry, 4, &v);
    if (newest && c->aggregation)
      nalPrphSetBits(nal, 0x2E48, 1u << q);
    else
      nalPrphSetBits(nal, newest ? 0x2CE8 : 0x2CD0, 1u << q);
  } else {
    nalPrphClearBits(nal, newest ? 0x2E48 : 0x2CD0, 1u << q);
  }
  if (tfdQueueConfig(m->queues[q], c, m->schedulerBase) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG status;
  if (newest)
    status = (c->fifo & 7u) | ((c->active & 1u) << 3) | ((c->schedulerMode & 1u) << 4) | 0x017F0000u;
  else
    status = (c->active & 1u) | ((c->fifo & 7u) << 1) | ((c->schedulerMode & 1u) << 5) |
             (c->schedulerMode ? 0x100u : 0u) | 0x0007FC00u;
  nalPrphWriteReg(nal, statusWord, kPrphWidth4, status);
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueConfig(TxQueue* queue, const TxQueueConfig* c, ULONG schedulerBase) {
  if (!queue || !c || !queue->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NalObject* nal = queue->nal;
  const bool newest = Newest(queue->chip);
  const ULONG q = queue->queueIndex;
  TxQueueLock lock(queue);
  if (c->startPosition != 0xFFFF && queue->ring) {
    queue->ring->count = 0;
    queue->ring->readIndex = queue->ring->writeIndex = c->startPosition & 0xFF;
    nalDirectWriteReg(nal, kRegTxWritePointer, (q << 8) | queue->ring->writeIndex);
    nalPrphWriteReg(nal, (newest ? 0x2C68 : 0x2C64) + 4 * q, kPrphWidth4, c->startPosition);
  }
  if (!newest && c->schedulerMode != 1) {
    queue->flags &= static_cast<UCHAR>(~(kTxqFlagScheduled | kTxqFlagAggregation));
    nalPrphClearBits(nal, 0x2CE4, 1u << q);
    return STATUS_SUCCESS;
  }
  queue->flags |= static_cast<UCHAR>(kTxqFlagScheduled | (c->aggregation == 1 ? kTxqFlagAggregation : 0));
  ULONG words[2];
  if (newest) {
    words[0] = 0;
    words[1] = (c->window ? (c->window & 0x7Fu) : 64u) | (64u << 16);
  } else {
    words[0] = c->window & 0x7Fu;
    words[1] = (static_cast<ULONG>(c->frameLimit) << 16) & 0x7F0000u;
  }
  nalIndirectWriteBuffer(nal, schedulerBase + (newest ? 0x600 : 0x380) + 8 * q, 8, words);
  nalPrphSetBits(nal, newest ? 0x2D08 : 0x2CE4, 1u << q);
  return STATUS_SUCCESS;
}
