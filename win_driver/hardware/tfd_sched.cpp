// The device-facing half of the transmit queues: ring bases, the transmit scheduler and
// the DMA channels (reset after every alive, stop, per-queue configuration).
#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/txq_internal.h"

namespace {

// Offsets in the scheduler's context area (device memory).
constexpr ULONG kSchedQueueContextTolvar = 0x380;  // + 8q: two words
constexpr ULONG kSchedQueueContextNewest = 0x600;
// Two queues share each 32-bit word here, so tfdQueueMgrConfig has to merge its entry into the
// word.
constexpr ULONG kSchedStationTidTolvar = 0x500;  // u16 per queue
constexpr ULONG kSchedStationTidNewest = 0x7E0;

bool Newest(const AlonMib* chip) { return (alonMibFlags(chip) & kHwFlagNewest) != 0; }

ULONG ReadDeviceWord(NalObject* nal, ULONG address) {
  ULONG v = 0;
  nalIndirectReadBuffer(nal, address, 4, &v);
  return v;
}

}  // namespace

// Publishes each ring's address and empties the ring, then sets up scheduling and the DMA
// channels. Null queue slots are logged and skipped. Outside Brisel, the command queue is also
// configured here, through tfdQueueMgrConfig.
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
    // Brisel finds the rings through a table in host memory that holds the low 32 address bits.
    // The other chips take the address shifted right by 8, so a ring must start on a 256-byte
    // boundary: 0x12345600 is written as 0x123456.
    if (brisel)
      static_cast<ULONG*>(m->briselBaseTable.aligned.virtualAddress)[i] = static_cast<ULONG>(ring);
    else
      nalDirectWriteReg(nal, hwreg::kTxRingBase + 4 * i, static_cast<ULONG>(ring >> 8));
    prvTfdQueueFlush(q, FALSE);
    TxQueueLock lock(q);
    q->aggregatedResponses = 0;
    // Equal indices and a zero count make the ring empty; they are set together under the queue
    // lock.
    if (q->ring) q->ring->writeIndex = q->ring->readIndex = q->ring->count = 0;
  }
  if (!brisel) {
    const bool newest = Newest(m->chip);
    nalDirectWriteReg(nal, hwreg::kTxScratchPage, static_cast<ULONG>(m->scratchPage.aligned.physicalAddress >> 4));
    // Must be read before tfdQueueMgrConfig below, which adds this base to the context offsets it
    // writes to device memory.
    m->schedulerBase = nalPrphReadReg(nal, hwprph::kSchedulerBase);
    TxQueueConfig command{};
    command.startPosition = 0;
    command.window = 0;
    command.frameLimit = 64;
    command.stationTid = 0;
    command.fifo = newest ? 7 : 4;
    command.schedulerMode = newest ? 1 : 0;
    command.active = 1;
    command.aggregation = 0;
    tfdQueueMgrConfig(m, static_cast<USHORT>(tfdCommandQueueIndex(alonMibFlags(m->chip))), &command);
    nalPrphWriteReg(nal, newest ? hwprph::kByteCountBaseNewest : hwprph::kByteCountBaseTolvar, kPrphWidth4,
                    static_cast<ULONG>(m->byteCountBlock.aligned.physicalAddress >> 10));
    // tfdQueueMgrStop writes 0 to this same register to turn the scheduler off again.
    if (newest)
      nalPrphWriteReg(nal, hwprph::kQueueChainNewest, kPrphWidth4, 0xFF);
    else
      nalPrphWriteReg(nal, hwprph::kQueueChainTolvar, kPrphWidth4, 0x7F);
    const ULONG channels = newest ? 8 : 7;
    for (ULONG k = 0; k < channels; k++) nalDirectWriteReg(nal, hwreg::kTxChannelConfig + 32 * k, 0x80000008);
    // Read first and written back, so the register's other bits keep their values.
    nalDirectWriteReg(nal, hwreg::kTxChannelControl, nalDirectReadReg(nal, hwreg::kTxChannelControl) | 0x2);
  } else {
    nalPrphWriteReg(nal, hwprph::kBriselSched00, kPrphWidth4, 2);
    nalPrphWriteReg(nal, hwprph::kBriselSched04, kPrphWidth4, 1);
    nalPrphWriteReg(nal, hwprph::kBriselSched2C, kPrphWidth4, 0x10000);
    nalPrphWriteReg(nal, hwprph::kBriselSched30, kPrphWidth4, 0x30002);
    nalPrphWriteReg(nal, hwprph::kBriselSched14, kPrphWidth4, 4);
    nalPrphWriteReg(nal, hwprph::kBriselSched20, kPrphWidth4, 5);
    nalPrphWriteReg(nal, hwprph::kBriselSched10, kPrphWidth4, 0x3F);
    // The table was filled by the queue loop above, so its entries are in place before the device
    // learns its address.
    nalDirectWriteReg(nal, hwreg::kTxBaseTableBrisel, static_cast<ULONG>(m->briselBaseTable.aligned.physicalAddress));
    nalDirectWriteReg(nal, hwreg::kTxSchedConfigBrisel, 0xFFFF05A5);
    // The state registers are pairs 8 bytes apart, the configuration registers 32 apart: channel 5
    // uses state offsets 40 and 44 and configuration offset 160.
    for (ULONG k = 0; k < 6; k++) {
      nalDirectWriteReg(nal, hwreg::kTxChannelStateBrisel + 8 * k, 0);
      nalDirectWriteReg(nal, hwreg::kTxChannelStateBrisel + 4 + 8 * k, 0);
      nalDirectWriteReg(nal, hwreg::kTxChannelConfigBrisel + 32 * k, 0x80000008);
    }
  }
  return STATUS_SUCCESS;
}

// Turns scheduling off first, then clears the channel configurations one by one and waits for each
// to report its status bits.
NTSTATUS tfdQueueMgrStop(TxQueueManager* m) {
  if (!m || !m->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NalObject* nal = m->nal;
  const bool brisel = TfdIsBrisel(m->chip);
  if (!brisel) {
    nalPrphWriteReg(nal, Newest(m->chip) ? hwprph::kQueueChainNewest : hwprph::kQueueChainTolvar, kPrphWidth4, 0);
  } else {
    nalPrphWriteReg(nal, hwprph::kBriselSched00, kPrphWidth4, 0);
    nalPrphWriteReg(nal, hwprph::kBriselSched10, kPrphWidth4, 0);
  }
  const ULONG count = tfdQueueMgrQueueCount(m);
  for (ULONG q = 0; q < count && q < kMaxTxQueues; q++) {
    TxQueue* queue = m->queues[q];
    if (!queue) {
      dbgLogBreadcrumb("prvTfdQueueStop", __LINE__);
      continue;
    }
    TxQueueLock lock(queue);
    nalDirectWriteReg(nal, (brisel ? hwreg::kTxChannelConfigBrisel : hwreg::kTxChannelConfig) + 32 * q, 0);
    // Bits above 31 are dropped: queues from 16 on have nothing to wait for.
    const ULONG mask = static_cast<ULONG>(((1ull << q) | (1ull << (q + 8))) << 16);
    const ULONG status = brisel ? hwreg::kTxChannelStatusBrisel : hwreg::kTxChannelStatus;
    // For queue 3 the mask is bits 19 and 27, 0x08080000. For queue 8 only bit 24 is left, since
    // bit 32 is cut off.
    if (mask) nalWaitRegBitsMacAccess(nal, status, mask, mask, 1000);
  }
  return STATUS_SUCCESS;
}

// Works as a bracket: the status word is first written with the active bit clear, the queue is set
// up through tfdQueueConfig, and the final status word is written last.
NTSTATUS tfdQueueMgrConfig(TxQueueManager* m, USHORT q, const TxQueueConfig* c) {
  if (!m || !c || !m->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (q >= tfdQueueMgrQueueCount(m) || q >= kMaxTxQueues) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  NalObject* nal = m->nal;
  const bool newest = Newest(m->chip);
  const ULONG commandQueue = tfdCommandQueueIndex(alonMibFlags(m->chip));
  const ULONG statusWord = (newest ? hwprph::kQueueStatusNewest : hwprph::kQueueStatusTolvar) + 4u * q;
  nalPrphWriteReg(nal, statusWord, kPrphWidth4, newest ? (1u << 19) : (1u << 10));
  if (newest && q != 9) nalPrphSetBits(nal, hwprph::kQueueModeNewest, 1u << q);
  if (c->schedulerMode == 1 && q != commandQueue) {
    const ULONG table = newest ? kSchedStationTidNewest : kSchedStationTidTolvar;
    // Entries are 16 bits wide, so the offset is rounded down to a whole word. Queue 5 on a chip
    // without the newest flag: 0x500 + 10 = 0x50A, rounded to 0x508, and the odd index selects the
    // upper half.
    const ULONG entry = m->schedulerBase + ((2u * q + table) & 0xFFFC);
    ULONG v = ReadDeviceWord(nal, entry);
    const ULONG shift = (q & 1) ? 16 : 0;
    // Replaces only this queue's 9 bits; the neighbouring queue's entry in the other half is
    // written back unchanged.
    v = (v & ~(0x1FFu << shift)) | ((static_cast<ULONG>(c->stationTid) & 0x1FF) << shift);
    nalIndirectWriteBuffer(nal, entry, 4, &v);
    if (newest && c->aggregation)
      nalPrphSetBits(nal, hwprph::kQueueAggregationNewest, 1u << q);
    else
      nalPrphSetBits(nal, newest ? hwprph::kQueueModeNewest : hwprph::kQueueModeTolvar, 1u << q);
  } else {
    nalPrphClearBits(nal, newest ? hwprph::kQueueAggregationNewest : hwprph::kQueueModeTolvar, 1u << q);
  }
  // A null queue slot is caught inside this call. On failure the status word keeps the inactive
  // value written above.
  if (tfdQueueConfig(m->queues[q], c, m->schedulerBase) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG status;
  // The command queue set up by tfdQueueMgrReset gives 0x017F001F on the newest chips (fifo 7,
  // active, mode 1) and 0x0007FC09 on the others (fifo 4, active, mode 0).
  if (newest)
    status = (c->fifo & 7u) | ((c->active & 1u) << 3) | ((c->schedulerMode & 1u) << 4) | 0x017F0000u;
  else
    status = (c->active & 1u) | ((c->fifo & 7u) << 1) | ((c->schedulerMode & 1u) << 5) |
             (c->schedulerMode ? 0x100u : 0u) | 0x0007FC00u;
  nalPrphWriteReg(nal, statusWord, kPrphWidth4, status);
  return STATUS_SUCCESS;
}

// Sets one queue's positions, flags and scheduler context under its lock. tfdQueueMgrConfig calls
// it while the queue's status word is inactive.
NTSTATUS tfdQueueConfig(TxQueue* queue, const TxQueueConfig* c, ULONG schedulerBase) {
  if (!queue || !c || !queue->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NalObject* nal = queue->nal;
  const bool newest = Newest(queue->chip);
  const ULONG q = queue->queueIndex;
  TxQueueLock lock(queue);
  // A start position of 0xFFFF leaves the positions as they are. Otherwise the ring takes the low
  // 8 bits and the scheduler the full value: 0x1234 gives ring index 0x34 and read position
  // 0x1234.
  if (c->startPosition != 0xFFFF && queue->ring) {
    queue->ring->count = 0;
    queue->ring->readIndex = queue->ring->writeIndex = c->startPosition & 0xFF;
    nalDirectWriteReg(nal, hwreg::kTxWritePointer, (q << 8) | queue->ring->writeIndex);
    nalPrphWriteReg(nal, (newest ? hwprph::kQueueReadPosNewest : hwprph::kQueueReadPosTolvar) + 4 * q, kPrphWidth4,
                    c->startPosition);
  }
  // An unscheduled queue needs no context here, so its ready bit is cleared and the context words
  // stay untouched. The newest chips go on in either mode.
  if (!newest && c->schedulerMode != 1) {
    queue->flags &= static_cast<UCHAR>(~(kTxqFlagScheduled | kTxqFlagAggregation));
    nalPrphClearBits(nal, hwprph::kQueueReadyTolvar, 1u << q);
    return STATUS_SUCCESS;
  }
  queue->flags |= static_cast<UCHAR>(kTxqFlagScheduled | (c->aggregation == 1 ? kTxqFlagAggregation : 0));
  ULONG words[2];
  if (newest) {
    words[0] = 0;
    // A window of 0 means 64, and the upper half is fixed at 64: frameLimit is used only in the
    // other branch.
    words[1] = (c->window ? (c->window & 0x7Fu) : 64u) | (64u << 16);
  } else {
    words[0] = c->window & 0x7Fu;
    words[1] = (static_cast<ULONG>(c->frameLimit) << 16) & 0x7F0000u;
  }
  nalIndirectWriteBuffer(nal, schedulerBase + (newest ? kSchedQueueContextNewest : kSchedQueueContextTolvar) + 8 * q, 8,
                         words);
  // Set last, after the context words the scheduler uses for this queue have been written.
  nalPrphSetBits(nal, newest ? hwprph::kQueueReadyNewest : hwprph::kQueueReadyTolvar, 1u << q);
  return STATUS_SUCCESS;
}

// Moves the device's write pointer and read position together to the given ring position, so
// nothing between them is left to send. The queue and its chip must not be null.
void prvTfdQueuePassDevice(TxQueue* queue, ULONG position) {
  NalObject* nal = queue->nal;
  const bool newest = Newest(queue->chip);
  const ULONG q = queue->queueIndex;
  const ULONG statusWord = (newest ? hwprph::kQueueStatusNewest : hwprph::kQueueStatusTolvar) + 4u * q;
  const ULONG readPosition = (newest ? hwprph::kQueueReadPosNewest : hwprph::kQueueReadPosTolvar) + 4u * q;
  const ULONG status = nalPrphReadReg(nal, statusWord);
  const bool active = (status & (newest ? (1u << 3) : 1u)) != 0;
  // An active queue is made inactive while its two positions differ; an inactive one needs no
  // status write.
  if (active) nalPrphWriteReg(nal, statusWord, kPrphWidth4, newest ? (1u << 19) : (1u << 10));
  // The read position counts on past the ring (the start sequence of a block-ack queue):
  // it advances by the distance on the ring.
  const ULONG read = nalPrphReadReg(nal, readPosition);
  nalDirectWriteReg(nal, hwreg::kTxWritePointer, (q << 8) | (position & 0xFF));
  // With read at 0x1FE and position 0x05 the distance is 7, giving 0x205, whose low byte matches
  // the write pointer. The final mask wraps the count at 16 bits.
  nalPrphWriteReg(nal, readPosition, kPrphWidth4, (read + ((position - read) & 0xFF)) & 0xFFFF);
  // Writes back the whole saved word, so the fifo and scheduler mode return along with the active
  // bit.
  if (active) nalPrphWriteReg(nal, statusWord, kPrphWidth4, status);
}
