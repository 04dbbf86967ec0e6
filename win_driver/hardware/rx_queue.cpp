#include "win_driver/hardware/rx_queue.h"

#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/txq_queue.h"

namespace {

bool NewLayout(const RxQueue* rx) { return (alonMibFlags(rx->mib) & kHwFlagLayout2) != 0; }

ULONG RbdValue(const RxQueue* rx, const RxBuffer* b) {
  return NewLayout(rx) ? static_cast<ULONG>(b->physicalAddress >> 8) : static_cast<ULONG>(b->physicalAddress);
}

ULONG Read32(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }

volatile ULONG* StatusWord(RxQueue* rx) { return static_cast<volatile ULONG*>(rx->statusArea.aligned.virtualAddress); }

// The caller holds the ring lock.
void prvRfdPlace(RxQueue* rx, RxBuffer* b) {
  RingIndex* r = rx->ring;
  rx->entries[r->writeIndex] = b;
  static_cast<volatile ULONG*>(rx->rbdTable.aligned.virtualAddress)[r->writeIndex] = RbdValue(rx, b);
  r->writeIndex = (r->writeIndex + 1) % r->size;
  r->count++;
}

ULONG ConfigValue(const RxQueue* rx) {
  const AlonMib* m = rx->mib;
  if (NewLayout(rx)) return (((m->RfdQueueSize << 16) | m->RbTimeout) << 4) | 0x80011004u;
  return (m->RfdQueueSize << 20) | 0xA9001010u;
}

// Minimum packet length (from the length word) of the kinds whose fields the dispatch
// path reads at fixed offsets: alive status byte 32 and the sequence report's byte 26,
// counted from the 4-byte header.
constexpr ULONG kAliveMinLength = 4 + 33;
constexpr ULONG kSsnMinLength = 4 + 27;

// A processing call polls this long for packets right behind the interrupt, and with
// flag 0 up to the idle window while nothing has come.
constexpr LONGLONG kPollWindowUs = 10;
constexpr LONGLONG kIdlePollWindowUs = 50;

}  // namespace

NTSTATUS rfdQueueAlloc(RxQueue** out, NDIS_HANDLE adapter, ULONG size) {
  auto* rx = static_cast<RxQueue*>(OsAllocateZeroedMemory(sizeof(RxQueue)));
  if (!rx) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeSpinLock(&rx->lock);
  rx->size = size;
  *out = rx;  // a partly built ring is freed by rfdQueueFree
  if (size < 4 || OsAllocateSharedMemoryList(adapter, kRxBufferSize, size - 2, 4096, TRUE, &rx->buffers) !=
                      STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (utilRingIndexConstruct(&rx->ring) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  OsAllocateSharedMemory(adapter, size * 4, 4096, TRUE, &rx->rbdTable);
  OsAllocateSharedMemory(adapter, 4096, 4096, TRUE, &rx->statusArea);
  rx->entries = static_cast<RxBuffer**>(OsAllocateZeroedMemory(sizeof(RxBuffer*) * size));
  rx->savedEntries = static_cast<RxBuffer**>(OsAllocateZeroedMemory(sizeof(RxBuffer*) * size));
  if (!rx->rbdTable.virtualAddress || !rx->statusArea.virtualAddress || !rx->entries || !rx->savedEntries) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS rfdQueueFree(RxQueue* rx, NDIS_HANDLE adapter) {
  if (!rx) return STATUS_SUCCESS;
  if (rx->savedEntries) OsFreeMemory(rx->savedEntries);
  if (rx->entries) OsFreeMemory(rx->entries);
  OsFreeSharedMemory(adapter, &rx->statusArea);
  OsFreeSharedMemory(adapter, &rx->rbdTable);
  if (rx->ring) OsFreeMemory(rx->ring);
  OsFreeSharedMemoryList(adapter, &rx->buffers);
  OsFreeMemory(rx);
  return STATUS_SUCCESS;
}

NTSTATUS rfdQueueInit(RxQueue* rx, NalObject* nal, AlonMib* mib) {
  if (!rx || !rx->ring || !nal || !mib) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  rx->nal = nal;
  rx->mib = mib;
  RingIndex* r = rx->ring;
  r->size = rx->size;
  r->lowWaterMark = rx->size / 4;
  r->highMark = rx->size - 2;
  r->writeIndex = r->readIndex = r->count = 0;
  for (ULONG i = 0; i + 2 < rx->size; i++) prvRfdPlace(rx, &rx->buffers.blocks[i].aligned);
  return STATUS_SUCCESS;
}

NTSTATUS rfdQueueReset(RxQueue* rx) {
  if (!rx || !rx->nal) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NalObject* nal = rx->nal;
  KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
  RingIndex* r = rx->ring;
  RtlCopyMemory(rx->savedEntries, rx->entries, sizeof(RxBuffer*) * r->size);
  ULONG oldRead = r->readIndex, oldWrite = r->writeIndex;
  r->writeIndex = r->readIndex = r->count = 0;
  *StatusWord(rx) = 0;
  // What the device still owned is packed from entry 0; lent buffers come back by return.
  for (ULONG i = oldRead; i != oldWrite; i = (i + 1) % r->size) prvRfdPlace(rx, rx->savedEntries[i]);
  rx->writePending = 0;
  const bool nl = NewLayout(rx);
  nalDirectWriteReg(nal, nl ? hwreg::kRxWriteIndex : hwreg::kRxWriteIndexBrisel, r->writeIndex & ~7u);
  if (nl) {
    nalDirectWriteReg(nal, hwreg::kRxRbdBase, static_cast<ULONG>(rx->rbdTable.aligned.physicalAddress >> 8));
    nalDirectWriteReg(nal, hwreg::kRxStatusBase, static_cast<ULONG>(rx->statusArea.aligned.physicalAddress >> 4));
    nalDirectWriteReg(nal, hwreg::kRxConfig, ConfigValue(rx));
    nalWriteRegDirect(nal, hwreg::kHostIntTimeout, rx->mib->HostIntTimeout);
  } else {
    nalDirectWriteReg(nal, hwreg::kRxRbdBaseBrisel, static_cast<ULONG>(rx->rbdTable.aligned.physicalAddress));
    nalDirectWriteReg(nal, hwreg::kRxStatusBaseBrisel, static_cast<ULONG>(rx->statusArea.aligned.physicalAddress));
    nalDirectWriteReg(nal, hwreg::kRxConfigBrisel, ConfigValue(rx));
  }
  KeReleaseSpinLock(&rx->lock, rx->lockIrql);
  return STATUS_SUCCESS;
}

NTSTATUS rfdQueueStop(RxQueue* rx) {
  if (!rx || !rx->nal) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const bool nl = NewLayout(rx);
  KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
  nalDirectWriteReg(rx->nal, nl ? hwreg::kRxConfig : hwreg::kRxConfigBrisel, 0);
  const ULONG idle = nl ? hwreg::kRxIdleStatus : hwreg::kRxIdleStatusBrisel;
  NTSTATUS s = nalWaitRegBitsMacAccess(rx->nal, idle, 1u << 24, 1u << 24, 1000);
  KeReleaseSpinLock(&rx->lock, rx->lockIrql);
  if (s != STATUS_SUCCESS) BREADCRUMB();
  return STATUS_SUCCESS;
}

NTSTATUS rfdQueueUpdateNicPtrs(RxQueue* rx) {
  if (!rx || !rx->nal) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NalObject* nal = rx->nal;
  const ULONG flags = alonMibFlags(rx->mib);
  const ULONG reg = NewLayout(rx) ? hwreg::kRxWriteIndex : hwreg::kRxWriteIndexBrisel;
  KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
  if (rx->writePending) {
    if ((flags & kHwFlagNicPm) && (nalReadRegDirect(nal, hwreg::kSleepStatus) & 1)) {
      nalSetRegBits(nal, hwreg::kGpCtl, 0x8);  // wake it; the wake-up interrupt retries
    } else {
      ULONG value = rx->ring->writeIndex & ~7u;
      if (flags & kHwFlagNicPm)
        nalDirectWriteReg(nal, reg, value);
      else
        nalWriteRegDirect(nal, reg, value);
      rx->writePending = 0;
    }
  }
  KeReleaseSpinLock(&rx->lock, rx->lockIrql);
  return STATUS_SUCCESS;
}

NTSTATUS rfdQueueReturnBuffer(RxQueue* rx, RxBuffer* b) {
  if (!rx || !b) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
  ULONG word = static_cast<ULONG>(b->referenceWord);
  if ((word & kRxRefCountMask) == 0) {
    // No reference is outstanding: a second return of the same packet. Restocking it
    // again would hand the device a buffer twice.
    KeReleaseSpinLock(&rx->lock, rx->lockIrql);
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  word -= 1;
  b->referenceWord = static_cast<LONG>(word);
  if ((word & kRxRefLastDispatched) && (word & kRxRefCountMask) == 0) {
    b->referenceWord = 0;
    prvRfdPlace(rx, b);
    if ((rx->ring->writeIndex & 7) == 0) rx->writePending = 1;
  }
  // Only a pending write index needs the update (and its second pass through the lock).
  const bool pending = rx->writePending != 0;
  KeReleaseSpinLock(&rx->lock, rx->lockIrql);
  return pending ? rfdQueueUpdateNicPtrs(rx) : STATUS_SUCCESS;
}

NTSTATUS prvRfdQueueDispatch(RxQueue* rx, Alon* alon, ULONG entry, UCHAR replyId, UCHAR* found) {
  RxBuffer* b = rx->entries[entry];
  if (!b) {
    KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
    rx->ring->count--;
    KeReleaseSpinLock(&rx->lock, rx->lockIrql);
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool multi = NewLayout(rx);
  const UCHAR* base = static_cast<const UCHAR*>(b->virtualAddress);
  NTSTATUS status = STATUS_SUCCESS;
  b->referenceWord = 0;
  ULONG pos = 0;
  // A packet before the buffer's last that went back at once gives its reference back in
  // the next packet's pass under the lock: until the last packet is dispatched no return
  // can restock the buffer, so the count alone would change.
  bool owed = false;
  for (;;) {
    const ULONG length = Read32(base + pos) & 0x3FFF;
    const bool bad = length < kRxPacketHeader || pos + length > kRxBufferSize;
    ULONG next = kRxBufferSize;
    KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
    // The ring's count changes under the lock (returns on other processors).
    const bool low = rx->ring->count < rx->ring->lowWaterMark;
    ULONG word = static_cast<ULONG>(b->referenceWord) + (owed ? 0 : 1);
    owed = false;
    if (multi && !bad) next = (pos + length + 64) & ~63u;
    // A packet is the buffer's last when the marker follows it, when no room is left, or
    // when its length cannot be trusted to find the next one.
    if (bad || next >= kRxBufferSize || Read32(base + next) == kRxEndMarker) word |= kRxRefLastDispatched;
    b->referenceWord = static_cast<LONG>(word);
    // Decided here: once its references are given back the buffer is the device's again.
    const bool last = (word & kRxRefLastDispatched) != 0;
    // The entry leaves the ring's count in its last packet's pass, after that packet's
    // low answer: it lies behind the read index already, and every reader and writer of
    // the count holds the lock.
    if (last) rx->ring->count--;
    KeReleaseSpinLock(&rx->lock, rx->lockIrql);

    UCHAR* packet = const_cast<UCHAR*>(base) + pos + 4;
    const ULONG bytes = bad ? 0 : length - 4;  // from the id byte on: what every receiver may read
    bool keep = false;
    if (bad) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
    } else {
      const USHORT sequence = static_cast<USHORT>(packet[2] | (packet[3] << 8));
      const UCHAR id = packet[0];
      if (!(sequence & 0x8000)) {
        ULONG q = (sequence >> 8) & 0x1F;
        TxQueue* tq = q < tfdQueueMgrQueueCount(alon->txQueueManager) ? tfdQueueMgrGetQueue(alon->txQueueManager, q)
                                                                       : nullptr;
        if (!tq)
          BREADCRUMB();
        else if (tfdQueueSendComplete(tq, packet, bytes, alon->upcalls.completionContext) != STATUS_SUCCESS)
          BREADCRUMB();
        if (found && id == replyId) *found = 1;
      } else if ((alonMibFlags(&alon->mib) & kHwFlagPolled) && id != 0x01) {
        // polled mode: only the alive notification passes
      } else if (id == 0x01) {
        if (length < kAliveMinLength) {
          BREADCRUMB();
          status = STATUS_UNSUCCESSFUL;
        } else {
          if (nicHandleAliveResponse(alon, packet, bytes) != STATUS_SUCCESS) {
            BREADCRUMB();
            status = STATUS_UNSUCCESSFUL;
          }
          if (alon->upcalls.notification) alon->upcalls.notification(alon->upcalls.context, packet, bytes);
        }
      } else if (id == 0x1B || id == 0xC0 || id == 0xC1 || id == 0xC3) {
        AlonRxIndication ind;
        ind.returnNow = low ? 1 : 0;
        ind.buffer = b;
        ind.packet = packet;
        ind.packetLength = bytes;
        ind.timestamp = 0;
        if (alonMibFlags(&alon->mib) & kHwFlagRxTimestamp) ind.timestamp = KeQueryPerformanceCounter(nullptr).QuadPart;
        if (alon->upcalls.receiveComplete) {
          alon->upcalls.receiveComplete(alon->upcalls.context, &ind);
          keep = ind.returnNow == 0;
        }
      } else if (id == 0xC5) {
        if (length < kSsnMinLength) {
          BREADCRUMB();
          status = STATUS_UNSUCCESSFUL;
        } else {
          if (tfdQueueMgrHandleSsnChange(alon->txQueueManager, packet, bytes) != STATUS_SUCCESS) BREADCRUMB();
          if (alon->upcalls.startSequenceReport)
            alon->upcalls.startSequenceReport(alon->upcalls.context, packet, bytes);
        }
      } else if (alon->upcalls.notification) {
        alon->upcalls.notification(alon->upcalls.context, packet, bytes);
      }
    }
    if (!keep) {
      if (last)
        rfdQueueReturnBuffer(rx, b);  // may restock b: b is not read after this
      else
        owed = true;
    }
    if (last) break;
    pos = next;
  }
  return status;
}

NTSTATUS rfdQueueProcessFragments(RxQueue* rx, Alon* alon, UCHAR replyId, BOOLEAN flag, UCHAR* found) {
  if (!rx || !alon || !rx->ring) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LARGE_INTEGER frequency;
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  NTSTATUS status = STATUS_SUCCESS;
  bool anyDispatched = false;
  for (;;) {
    bool dispatched = false;
    KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
    RingIndex* r = rx->ring;
    const ULONG d = r->readIndex;
    const ULONG c = ReadULongAcquire(StatusWord(rx)) & 0xFFF;
    // The device's index must name an entry of the ring, and at most the entries that
    // hold buffers for it may lie between the read index and it.
    const bool sane = c < r->size && (c + r->size - d) % r->size <= r->count;
    if (sane) r->readIndex = c;
    KeReleaseSpinLock(&rx->lock, rx->lockIrql);
    if (!sane) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    for (ULONG g = d; g != c; g = (g + 1) % r->size) {
      // A failed dispatch does not stop the batch: every entry's buffer must go back.
      // The dispatch takes the entry out of the ring's count.
      if (prvRfdQueueDispatch(rx, alon, g, replyId, found) != STATUS_SUCCESS) {
        BREADCRUMB();
        status = STATUS_UNSUCCESSFUL;
      }
      dispatched = true;
    }
    anyDispatched = anyDispatched || dispatched;
    if (status != STATUS_SUCCESS) return status;
    const LONGLONG elapsedUs = (KeQueryPerformanceCounter(nullptr).QuadPart - start) * 1000000 / frequency.QuadPart;
    if (elapsedUs < kPollWindowUs) {
      // What arrives within the window is taken by one pass at its end, not by a pass
      // every microsecond.
      KeStallExecutionProcessor(static_cast<ULONG>(kPollWindowUs - elapsedUs));
      continue;
    }
    if (dispatched || (!flag && elapsedUs < kIdlePollWindowUs && !anyDispatched)) {
      KeStallExecutionProcessor(1);  // a pass takes time; lets the device write on
      continue;
    }
    return STATUS_SUCCESS;
  }
}
