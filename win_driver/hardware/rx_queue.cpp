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

// The ring's count: restocks add to it under the ring lock, and the dispatch takes its
// entries out without it, so every access is atomic. The dispatch's "low" answer reads it.
ULONG RingCount(const RingIndex* r) { return __atomic_load_n(&r->count, __ATOMIC_RELAXED); }
void RingCountSet(RingIndex* r, ULONG v) { __atomic_store_n(&r->count, v, __ATOMIC_RELAXED); }
void RingCountTake(RingIndex* r) { __atomic_fetch_sub(&r->count, 1u, __ATOMIC_RELAXED); }

// Written under the ring lock; a return that restocks nothing reads it without the lock.
void SetWritePending(RxQueue* rx, UCHAR v) { __atomic_store_n(&rx->writePending, v, __ATOMIC_RELAXED); }
bool WritePending(const RxQueue* rx) { return __atomic_load_n(&rx->writePending, __ATOMIC_RELAXED) != 0; }

// The caller holds the ring lock.
void prvRfdPlace(RxQueue* rx, RxBuffer* b) {
  RingIndex* r = rx->ring;
  rx->entries[r->writeIndex] = b;
  static_cast<volatile ULONG*>(rx->rbdTable.aligned.virtualAddress)[r->writeIndex] = RbdValue(rx, b);
  r->writeIndex = r->writeIndex + 1 == r->size ? 0 : r->writeIndex + 1;
  __atomic_fetch_add(&r->count, 1u, __ATOMIC_RELAXED);
}

enum class GiveBack { Refused, Held, Restocked };

// Gives `n` of the buffer's references back. The reference word is changed atomically:
// the dispatch and returns on other processors give references back at once. Once every
// packet is dispatched and the last reference is back, the buffer is the device's again.
GiveBack prvRfdGiveBack(RxQueue* rx, RxBuffer* b, ULONG n) {
  LONG word = __atomic_load_n(&b->referenceWord, __ATOMIC_RELAXED);
  ULONG left;
  do {
    // Fewer references outstanding than given back: a second return of the same packet.
    // Restocking it again would hand the device a buffer twice.
    if ((static_cast<ULONG>(word) & kRxRefCountMask) < n) return GiveBack::Refused;
    left = static_cast<ULONG>(word) - n;
  } while (!__atomic_compare_exchange_n(&b->referenceWord, &word, static_cast<LONG>(left), true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  if (!(left & kRxRefLastDispatched) || (left & kRxRefCountMask) != 0) return GiveBack::Held;
  // The giver of the last reference restocks: no other return can pass the check above.
  KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
  __atomic_store_n(&b->referenceWord, 0, __ATOMIC_RELAXED);
  prvRfdPlace(rx, b);
  if ((rx->ring->writeIndex & 7) == 0) SetWritePending(rx, 1);
  KeReleaseSpinLock(&rx->lock, rx->lockIrql);
  return GiveBack::Restocked;
}

// One packet of a receive buffer: its offset and the length word's count.
struct RxPacketSpan {
  USHORT pos;
  USHORT length;
};
constexpr ULONG kRxMaxPackets = kRxBufferSize / 64;  // packets start on 64-byte steps

// Walks the buffer's packets; returns how many there are (at least one).
ULONG prvRfdFindPackets(const UCHAR* base, bool multi, RxPacketSpan* spans) {
  ULONG n = 0;
  ULONG pos = 0;
  for (;;) {
    const ULONG length = Read32(base + pos) & 0x3FFF;
    const bool bad = length < kRxPacketHeader || pos + length > kRxBufferSize;
    spans[n++] = RxPacketSpan{static_cast<USHORT>(pos), static_cast<USHORT>(length)};
    const ULONG next = multi && !bad ? (pos + length + 64) & ~63u : kRxBufferSize;
    // A packet is the buffer's last when the marker follows it, when no room is left, or
    // when its length cannot be trusted to find the next one.
    if (bad || next >= kRxBufferSize || Read32(base + next) == kRxEndMarker) return n;
    pos = next;
  }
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
// A processing call's own found flag before any command reply was dispatched.
constexpr UCHAR kNoReplySeen = 2;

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
  r->writeIndex = r->readIndex = 0;
  RingCountSet(r, 0);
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
  r->writeIndex = r->readIndex = 0;
  RingCountSet(r, 0);
  *StatusWord(rx) = 0;
  // What the device still owned is packed from entry 0; lent buffers come back by return.
  for (ULONG i = oldRead; i != oldWrite; i = (i + 1) % r->size) prvRfdPlace(rx, rx->savedEntries[i]);
  SetWritePending(rx, 0);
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
  rx->programmed = 1;
  KeReleaseSpinLock(&rx->lock, rx->lockIrql);
  return STATUS_SUCCESS;
}

NTSTATUS rfdQueueDetach(RxQueue* rx) {
  if (!rx) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  KeAcquireSpinLock(&rx->lock, &rx->lockIrql);
  rx->programmed = 0;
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
  if (WritePending(rx) && rx->programmed) {
    if ((flags & kHwFlagNicPm) && (nalReadRegDirect(nal, hwreg::kSleepStatus) & 1)) {
      nalSetRegBits(nal, hwreg::kGpCtl, 0x8);  // wake it; the wake-up interrupt retries
    } else {
      ULONG value = rx->ring->writeIndex & ~7u;
      if (flags & kHwFlagNicPm)
        nalDirectWriteReg(nal, reg, value);
      else
        nalWriteRegDirect(nal, reg, value);
      SetWritePending(rx, 0);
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
  if (prvRfdGiveBack(rx, b, 1) == GiveBack::Refused) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Only a pending write index needs the update (and its pass through the lock).
  return WritePending(rx) ? rfdQueueUpdateNicPtrs(rx) : STATUS_SUCCESS;
}

NTSTATUS prvRfdQueueDispatch(RxQueue* rx, Alon* alon, ULONG entry, UCHAR replyId, UCHAR* found) {
  RxBuffer* b = rx->entries[entry];
  if (!b) {
    RingCountTake(rx->ring);
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool multi = NewLayout(rx);
  UCHAR* base = static_cast<UCHAR*>(b->virtualAddress);
  NTSTATUS status = STATUS_SUCCESS;
  // The entry lies behind the read index: the buffer is this dispatch's alone until its
  // first packet goes up, so every packet's reference is taken at once, with the mark that
  // the last is dispatched. A kept packet's return (on any processor) cannot empty the
  // count while the dispatch still holds the references of packets not yet handled.
  RxPacketSpan spans[kRxMaxPackets];
  const ULONG packets = prvRfdFindPackets(base, multi, spans);
  __atomic_store_n(&b->referenceWord, static_cast<LONG>(packets | kRxRefLastDispatched), __ATOMIC_RELAXED);
  ULONG owed = 0;  // references of packets that went back at once
  bool lastKept = false;
  for (ULONG i = 0; i < packets; i++) {
    const ULONG length = spans[i].length;
    const ULONG pos = spans[i].pos;
    const bool bad = length < kRxPacketHeader || pos + length > kRxBufferSize;
    // Restocks on other processors change the count while the packets go up.
    const bool low = RingCount(rx->ring) < rx->ring->lowWaterMark;
    // The entry leaves the ring's count with its last packet, after that packet's low
    // answer: it lies behind the read index already.
    const bool last = i + 1 == packets;
    if (last) RingCountTake(rx->ring);

    UCHAR* packet = base + pos + 4;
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
        // Within one processing call a reply of the awaited id stays seen.
        if (found) *found = *found == 1 || id == replyId ? 1 : 0;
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
    if (keep)
      lastKept = last;
    else
      owed++;
  }
  // The references of the packets that went back at once go back together; b is not read
  // after this (it may be restocked). A last packet given back at once is a return, with
  // its look at a pending write index.
  if (owed) {
    const GiveBack given = prvRfdGiveBack(rx, b, owed);
    if (given == GiveBack::Refused) BREADCRUMB();  // a kept packet was returned twice meanwhile
    if ((!lastKept || given == GiveBack::Restocked) && WritePending(rx)) rfdQueueUpdateNicPtrs(rx);
  }
  return status;
}

NTSTATUS rfdQueueProcessFragments(RxQueue* rx, Alon* alon, UCHAR replyId, BOOLEAN flag, UCHAR* found) {
  if (!rx || !alon || !rx->ring) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The caller's flag changes only when a command reply was dispatched.
  UCHAR seen = kNoReplySeen;
  UCHAR* const track = found ? &seen : nullptr;
  auto finish = [&](NTSTATUS result) {
    if (found && seen != kNoReplySeen) *found = seen;
    return result;
  };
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
    const bool sane = c < r->size && (c + r->size - d) % r->size <= RingCount(r);
    if (sane) r->readIndex = c;
    KeReleaseSpinLock(&rx->lock, rx->lockIrql);
    if (!sane) {
      BREADCRUMB();
      return finish(STATUS_UNSUCCESSFUL);
    }
    for (ULONG g = d; g != c; g = g + 1 == r->size ? 0 : g + 1) {
      // A failed dispatch does not stop the batch: every entry's buffer must go back.
      // The dispatch takes the entry out of the ring's count.
      if (prvRfdQueueDispatch(rx, alon, g, replyId, track) != STATUS_SUCCESS) {
        BREADCRUMB();
        status = STATUS_UNSUCCESSFUL;
      }
      dispatched = true;
    }
    anyDispatched = anyDispatched || dispatched;
    if (status != STATUS_SUCCESS) return finish(status);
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
    return finish(STATUS_SUCCESS);
  }
}
