// Transmit queues: allocation and initialisation, descriptors, command and fragment
// sends (copy and map of the payload) and the device's write pointer.
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/txq_internal.h"

namespace {

// Builds the driver's transmit queues and puts host commands and frame fragments on them. The
// manager is allocated with its queues and shared memory, then bound to the chip by the init call;
// sends are refused until that has run. A send holds the queue lock while it fills a slot buffer,
// a descriptor and a completion record and moves the ring's write index on. Telling the device is
// a separate step, driven by a pending flag, so it can be put off while the chip sleeps.
// Descriptors are indexed by the write index, slots and records by that index modulo the window.
ULONG TfdSize(const AlonMib* chip) { return TfdIsBrisel(chip) ? kTfdSizeBrisel : kTfdSizeOthers; }

UCHAR* TfdAt(TxQueue* q, ULONG position) {
  return static_cast<UCHAR*>(q->tfdRing.aligned.virtualAddress) + position * TfdSize(q->chip);
}

// The count lives in the descriptor's first word from bit 24 up, three bits wide on Brisel and
// five otherwise, so 0x03000000 means three entries on both.
ULONG TfdEntryCount(TxQueue* q, const UCHAR* tfd) {
  return TfdIsBrisel(q->chip) ? (TfdGet32(tfd) >> 24) & 0x7 : (TfdGet32(tfd) >> 24) & 0x1F;
}

// Length of entry k (bits 4-15 of its u16 on the 128-byte form, the u32 on Brisel).
ULONG TfdEntryLength(TxQueue* q, const UCHAR* tfd, ULONG k) {
  return TfdIsBrisel(q->chip) ? TfdGet32(tfd + 8 + 8 * k) : TfdGet16(tfd + 4 + 6 * k + 4) >> 4;
}

// Writes entry number (count) and increments the count; nothing when the length is 0 or
// the descriptor is full. False when it is full.
bool TfdAddEntry(TxQueue* q, UCHAR* tfd, ULONGLONG address, ULONG length) {
  const bool brisel = TfdIsBrisel(q->chip);
  const ULONG count = TfdEntryCount(q, tfd);
  if (count >= (brisel ? kTfdMaxEntriesBrisel : kTfdMaxEntriesOthers)) return false;
  if (length == 0) return true;
  ULONG control = TfdGet32(tfd);
  if (brisel) {
    // A Brisel entry is two u32, address then length, so entry 1 starts at byte 12.
    TfdPut32(tfd + 4 + 8 * count, static_cast<ULONG>(address));
    TfdPut32(tfd + 8 + 8 * count, length);
    // Only the count bits are replaced. The bits above them must survive, because the send
    // functions put the padding there before later entries are added.
    control = (control & ~(0x7u << 24)) | ((count + 1) << 24);
  } else {
    UCHAR* e = tfd + 4 + 6 * count;
    // Odd entries are not 4-byte aligned: written as u16 halves.
    TfdPut16(e, static_cast<USHORT>(address));
    TfdPut16(e + 2, static_cast<USHORT>(address >> 16));
    // The last half-word shares address bits 32-35 with the 12-bit length: address 0x234567000
    // with length 100 (0x64) gives 0x0642.
    TfdPut16(e + 4, static_cast<USHORT>(((address >> 32) & 0xF) | ((length & 0xFFF) << 4)));
    control = (control & ~(0x1Fu << 24)) | ((count + 1) << 24);
  }
  TfdPut32(tfd, control);
  return true;
}

// Same limit as in TfdAddEntry. Callers test it first when they have to tell a full descriptor
// from an added entry.
bool TfdFull(TxQueue* q, const UCHAR* tfd) {
  return TfdEntryCount(q, tfd) >= (TfdIsBrisel(q->chip) ? kTfdMaxEntriesBrisel : kTfdMaxEntriesOthers);
}

// Both slot layouts fill the aligned part of slots[], so the send path need not know whether the
// buffers share one block.
UCHAR* SlotVa(TxQueue* q, ULONG slot) { return static_cast<UCHAR*>(q->slots[slot].aligned.virtualAddress); }
ULONGLONG SlotPa(TxQueue* q, ULONG slot) { return q->slots[slot].aligned.physicalAddress; }

// Stores the byte count for a ring position. The first kByteCountCopies positions are written a
// second time behind the ring's end, and both copies must stay equal, which is why one lambda
// writes them.
void SetByteCount(TxQueue* q, ULONG position, USHORT byteCount, UCHAR tag) {
  auto put = [&](ULONG n) {
    USHORT e = q->byteCountTable[n];
    e = static_cast<USHORT>((e & 0xF000) | (byteCount & 0x0FFF));
    // On the newest chips the tag replaces the top four bits: count 0x123 with tag 5 is stored as
    // 0x5123. On the others those bits keep their old value.
    if (TfdIsNewest(q->chip)) e = static_cast<USHORT>((e & 0x0FFF) | ((tag & 0xF) << 12));
    q->byteCountTable[n] = e;
  };
  put(position);
  if (position < kByteCountCopies) put(position + kTfdRingEntries);
}

}  // namespace

// Also takes a queue whose allocation stopped half way: the structure was zeroed, so blocks never
// reached are still zero when they are passed on here.
void prvTfdQueueFree(TxQueue* q, NDIS_HANDLE adapter) {
  if (!q) return;
  if (q->slots) {
    // With one contiguous block the slots hold only addresses inside it, so the block is freed
    // once and the slots are not freed singly.
    if (q->flags & kTxqFlagContiguous)
      OsFreeSharedMemory(adapter, &q->contiguousSlots);
    else
      for (ULONG i = 0; i < q->window; i++) OsFreeSharedMemory(adapter, &q->slots[i]);
    OsFreeMemory(q->slots);
  }
  OsFreeSharedMemory(adapter, &q->tfdRing);
  if (q->records) OsFreeMemory(q->records);
  if (q->scratch) OsFreeMemory(q->scratch);
  if (q->ring) OsFreeMemory(q->ring);
  // The queue goes last, since the blocks above are described by its own fields.
  OsFreeMemory(q);
}

// On failure after the first allocation, *out still holds the partly built queue and nothing is
// freed here. The caller must pass it to prvTfdQueueFree.
NTSTATUS prvTfdQueueAlloc(TxQueue** out, NDIS_HANDLE adapter, ULONG window, ULONG tfdSize) {
  *out = nullptr;
  auto* q = static_cast<TxQueue*>(OsAllocateZeroedMemory(sizeof(TxQueue)));
  if (!q) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeSpinLock(&q->lock);
  q->window = window;
  *out = q;
  if (utilRingIndexConstruct(&q->ring) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  OsAllocateSharedMemory(adapter, kTfdRingEntries * tfdSize, kTfdRingAlignment, FALSE, &q->tfdRing);
  if (!q->tfdRing.virtualAddress) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  q->slots = static_cast<SharedMemoryBlock*>(OsAllocateZeroedMemory(sizeof(SharedMemoryBlock) * window));
  if (!q->slots) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // One block for all slots is tried first. Its failure is not an error: the else branch then
  // allocates each slot on its own.
  OsAllocateSharedMemory(adapter, window * kTfdSlotBytes, kTfdSlotBytes, FALSE, &q->contiguousSlots);
  if (q->contiguousSlots.virtualAddress) {
    q->flags |= kTxqFlagContiguous;
    for (ULONG i = 0; i < window; i++) {
      q->slots[i].aligned = q->contiguousSlots.aligned;
      // Slot i starts i * kTfdSlotBytes into the block, in virtual and physical address alike; the
      // two must move together because the driver writes through one and the device reads through
      // the other.
      q->slots[i].aligned.virtualAddress = static_cast<UCHAR*>(q->contiguousSlots.aligned.virtualAddress) + i * kTfdSlotBytes;
      q->slots[i].aligned.physicalAddress = q->contiguousSlots.aligned.physicalAddress + i * kTfdSlotBytes;
      q->slots[i].aligned.length = kTfdSlotBytes;
    }
  } else {
    for (ULONG i = 0; i < window; i++) {
      OsAllocateSharedMemory(adapter, kTfdSlotBytes, kTfdSlotBytes, FALSE, &q->slots[i]);
      if (!q->slots[i].virtualAddress) {
        BREADCRUMB();
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  q->records = static_cast<TxCompletionRecord*>(OsAllocateZeroedMemory(sizeof(TxCompletionRecord) * window));
  // The window is fixed from here on: the completion path never allocates.
  q->scratch = static_cast<TxCompletionRecord*>(OsAllocateZeroedMemory(sizeof(TxCompletionRecord) * window));
  if (!q->records || !q->scratch) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

ULONG tfdCommandQueueIndex(ULONG hardwareFlags) { return (hardwareFlags & kHwFlagNewest) ? 9 : 4; }

NTSTATUS tfdQueueMgrAlloc(TxQueueManager** out, NDIS_HANDLE adapter, AlonMib* mib) {
  if (!out || !mib) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = nullptr;
  auto* m = static_cast<TxQueueManager*>(OsAllocateZeroedMemory(sizeof(TxQueueManager)));
  if (!m) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m->chip = mib;
  *out = m;  // a partly built manager is freed by tfdQueueMgrFree on the Alon's free path
  // The count is cut to 8 bits here and in tfdQueueMgrQueueCount, so both loops over the queues
  // see the same number.
  const ULONG count = mib->queueCount & 0xFF;
  const bool brisel = TfdIsBrisel(mib);
  // Brisel gets a base table in place of the byte-count tables and the scratch page. The field of
  // the other kind stays zeroed.
  if (!brisel) {
    const ULONG per = TfdIsNewest(mib) ? kByteCountBytesNewest : kByteCountBytesTolvar;
    // A count of 0 still asks for one table, so the request never has length 0.
    OsAllocateSharedMemory(adapter, per * (count ? count : 1), 4096, FALSE, &m->byteCountBlock);
    if (!m->byteCountBlock.virtualAddress) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    OsAllocateSharedMemory(adapter, 4096, 4096, TRUE, &m->scratchPage);
    if (!m->scratchPage.virtualAddress) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  } else {
    OsAllocateSharedMemory(adapter, 4096, 4096, TRUE, &m->briselBaseTable);
    if (!m->briselBaseTable.virtualAddress) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  bool failed = false;
  for (ULONG i = 0; i < count && i < kMaxTxQueues; i++) {
    // The command queue has a fixed window; the others take a power of two from the chip's
    // settings, for example 256 slots when TfdQueueSize is 8.
    const ULONG window = i == tfdCommandQueueIndex(alonMibFlags(mib)) ? kTfdCommandWindow : (1u << mib->TfdQueueSize);
    if (prvTfdQueueAlloc(&m->queues[i], adapter, window, brisel ? kTfdSizeBrisel : kTfdSizeOthers) !=
        STATUS_SUCCESS)
      failed = true;
  }
  // One failed queue undoes them all. The shared blocks stay with the manager and are released by
  // tfdQueueMgrFree.
  if (failed) {
    for (ULONG i = 0; i < kMaxTxQueues; i++) {
      prvTfdQueueFree(m->queues[i], adapter);
      // Cleared because tfdQueueMgrFree walks the same array later and would otherwise free the
      // queue a second time.
      m->queues[i] = nullptr;
    }
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueMgrFree(TxQueueManager* m, NDIS_HANDLE adapter) {
  if (!m) return STATUS_SUCCESS;
  for (ULONG i = 0; i < kMaxTxQueues; i++) prvTfdQueueFree(m->queues[i], adapter);
  OsFreeSharedMemory(adapter, &m->byteCountBlock);
  OsFreeSharedMemory(adapter, &m->scratchPage);
  OsFreeSharedMemory(adapter, &m->briselBaseTable);
  OsFreeMemory(m);
  return STATUS_SUCCESS;
}

namespace {

// Queue i of the manager: index, register access, chip information, byte-count table,
// hang-check state and ring marks. A missing queue or chip information, or a flag-0x04
// chip without the byte-count block, leaves the queue as it is (breadcrumb).
void prvTfdQueueInit(TxQueueManager* m, ULONG i) {
  TxQueue* q = m->queues[i];
  if (!q || !m->chip) {
    BREADCRUMB();
    return;
  }
  q->queueIndex = static_cast<USHORT>(i);
  q->nal = m->nal;
  q->chip = m->chip;
  if (!TfdIsBrisel(m->chip)) {
    if (!m->byteCountBlock.virtualAddress) {
      BREADCRUMB();
      return;
    }
    // The stride must be the one tfdQueueMgrAlloc sized the block with, or the tables of
    // neighbouring queues would overlap.
    const ULONG per = TfdIsNewest(m->chip) ? kByteCountBytesNewest : kByteCountBytesTolvar;
    q->byteCountTable = reinterpret_cast<USHORT*>(static_cast<UCHAR*>(m->byteCountBlock.aligned.virtualAddress) + i * per);
  }
  q->ticks = 0;
  q->strikes = 0;
  q->ring->size = kTfdRingEntries;
  q->ring->lowWaterMark = 0;
  // Sends are refused once this many are outstanding. A data queue stops two short of its window,
  // so 256 slots allow 254, and a slot still in use is not overwritten.
  q->ring->highMark = TfdIsCommandQueue(q) ? kTfdCommandHighMark : q->window - 2;
}

}  // namespace

// Must follow tfdQueueMgrAlloc and come before any send: it gives each queue its chip pointer, and
// the send functions reject a queue without one.
NTSTATUS tfdQueueMgrInit(TxQueueManager* m, NalObject* nal) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  m->nal = nal;
  const ULONG count = tfdQueueMgrQueueCount(m);
  for (ULONG i = 0; i < count && i < kMaxTxQueues; i++) prvTfdQueueInit(m, i);
  return STATUS_SUCCESS;
}

ULONG tfdQueueMgrQueueCount(TxQueueManager* m) { return m && m->chip ? (m->chip->queueCount & 0xFF) : 0; }

TxQueue* tfdQueueMgrGetQueue(TxQueueManager* m, ULONG index) {
  // The count can reach 255, so it alone does not keep the index inside the queues array; the
  // second bound does.
  if (!m || index >= tfdQueueMgrQueueCount(m) || index >= kMaxTxQueues) {
    dbgLogBreadcrumb("tfdQueueMgrGetQueue", __LINE__);
    return nullptr;
  }
  return m->queues[index];
}

NTSTATUS tfdQueueSendCommand(TxQueue* q, HostCommand* cmd, PVOID context, TxCompletionCallback callback) {
  if (!q || !cmd || !q->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // A payload that does not fit its slot buffer behind the header is refused, and so is one
  // whose entry length (header included) the descriptor's 12-bit field cannot carry
  // outside Brisel's layout: 4,096 would go out as 0.
  const ULONG entryLimit = TfdIsBrisel(q->chip) ? kTfdSlotBytes : kTfdEntryLengthMask;
  if (cmd->payload && cmd->length > entryLimit - 4) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  TxQueueLock lock(q);
  RingIndex* r = q->ring;
  if (!r || r->count >= r->highMark) {
    lock.Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG w = r->writeIndex;
  // Slots are reused every window positions: with a window of 32, write index 70 uses slot 6. For
  // the sequence to run on when the index wraps, the window has to divide kTfdRingEntries.
  const ULONG slot = w % q->window;
  UCHAR* buffer = SlotVa(q, slot);
  const ULONG length = cmd->payload ? cmd->length : 0;
  buffer[0] = cmd->commandId;
  buffer[1] = 0;
  // Bytes 2 and 3 of the header name the slot and the queue; the slot number is also the index of
  // the completion record.
  buffer[2] = static_cast<UCHAR>(slot);
  buffer[3] = static_cast<UCHAR>(q->queueIndex & 0x1F);
  if (length) RtlCopyMemory(buffer + 4, cmd->payload, length);
  UCHAR* tfd = TfdAt(q, w);
  // The descriptor still holds its previous use. TfdAddEntry appends after the count it finds, so
  // the count has to start at 0.
  RtlZeroMemory(tfd, TfdSize(q->chip));
  TfdAddEntry(q, tfd, SlotPa(q, slot), length + 4);
  // Bits 28-29 take the bytes needed to round the length up to a multiple of four: payload 5 plus
  // header 4 is 9, which gives 3.
  if (TfdIsBrisel(q->chip)) TfdPut32(tfd, TfdGet32(tfd) | ((static_cast<ULONG>(-(static_cast<LONG>(length) + 4)) & 3) << 28));
  // The record is complete before the write index moves and the device is told, so a completion
  // finds its callback and context in place.
  TxCompletionRecord& rec = q->records[slot];
  rec.context = context;
  rec.first = cmd->responseRecord;
  rec.second = cmd->flowContext;
  rec.header = TfdGet32(buffer);
  rec.callback = callback;
  r->writeIndex = (w + 1) % kTfdRingEntries;
  r->count++;
  q->flags |= kTxqFlagUpdatePending;
  // Released before the call below, which takes the same lock; a spin lock cannot be taken twice
  // by its holder.
  lock.Release();
  tfdQueueUpdateNicPtrs(q);
  return STATUS_SUCCESS;
}

// Gives a uniform view of a packet without copying data. A control frame is one contiguous buffer,
// anything else a NET_BUFFER_LIST. The view points into the packet and must not outlive it.
bool tfdPacketFromMacPacket(const MacPacket* packet, TfdPacket* out) {
  if (!packet || !out) {
    BREADCRUMB();
    return false;
  }
  RtlZeroMemory(out, sizeof(*out));
  if (packet->kind == kMacPacketKindControlFrame) {
    out->internalContiguous = TRUE;
    out->buffer = static_cast<const UCHAR*>(packet->frameCarrier);
    out->bufferLength = packet->carrierLength;
    return true;
  }
  out->netBufferList = static_cast<PNET_BUFFER_LIST>(packet->frameCarrier);
  // A missing list is passed on as null: copying does not need one, while prvTfdQueueMap refuses
  // it.
  out->scatterGatherList = packet->sgRecord ? packet->sgRecord->list : nullptr;
  return true;
}

namespace {

// Payload copied into the slot buffer behind the command; one entry for what was copied.
// A payload that lies beyond the packet's buffer or the NET_BUFFER's data, or a NET_BUFFER
// offset beyond its MDL, is refused before any pointer into it is formed.
NTSTATUS prvTfdQueueCopy(TxQueue* q, MmacFragDesc* f, UCHAR* tfd, UCHAR* buffer, ULONGLONG slotPa) {
  // Entry 0 covers the header and command, so its length is where the payload begins: a 52-byte
  // command puts it at byte 56. The caller must have added that entry already.
  const ULONG destination = TfdEntryLength(q, tfd, 0);
  if (destination + f->payloadLength + f->swTrailerLength > kTfdSlotBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG copied = 0;
  TfdPacket view;
  if (!tfdPacketFromMacPacket(f->packet, &view)) return STATUS_UNSUCCESSFUL;
  const TfdPacket* p = &view;
  if (p->internalContiguous) {
    if (p->buffer) {
      if (static_cast<ULONG>(f->payloadOffset) + f->payloadLength > p->bufferLength) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      RtlCopyMemory(buffer + destination, p->buffer + f->payloadOffset, f->payloadLength);
      copied = f->payloadLength;
    }
  } else {
    PNET_BUFFER nb = p->netBufferList ? NET_BUFFER_LIST_FIRST_NB(p->netBufferList) : nullptr;
    MDL* mdl = nb ? NET_BUFFER_CURRENT_MDL(nb) : nullptr;
    ULONG offset = nb ? NET_BUFFER_CURRENT_MDL_OFFSET(nb) : 0;
    ULONG skip = f->payloadOffset;
    if (!mdl) dbgLogBreadcrumb("mpdlQueryBuffer", __LINE__);
    const bool walked = mdl != nullptr;
    if (walked && static_cast<ULONG>(f->payloadOffset) + f->payloadLength > NET_BUFFER_DATA_LENGTH(nb)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    while (mdl && copied < f->payloadLength) {
      PVOID va = nullptr;
      ULONG n = 0;
      if (!mpdlQueryBuffer(mdl, &va, &n)) {
        dbgLogBreadcrumb("mpdlQueryBuffer", __LINE__);
        break;
      }
      if (offset > n) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      // The MDL offset counts only in the first MDL, the skip across all of them. With 100 bytes,
      // offset 20 and skip 30, 80 are available, 50 are copied from byte 50 on, and the rest comes
      // from the next MDL.
      const ULONG avail = n - offset;
      if (skip >= avail) {
        skip -= avail;
      } else {
        const ULONG left = avail - skip;
        const ULONG take = left < f->payloadLength - copied ? left : f->payloadLength - copied;
        RtlCopyMemory(buffer + destination + copied, static_cast<const UCHAR*>(va) + offset + skip, take);
        skip = 0;
        copied += take;
      }
      offset = 0;
      mdl = NDIS_MDL_LINKAGE(mdl);
    }
    // MDLs that end before the payload does would send the frame short of the length its
    // command gives.
    if (walked && !mdl && copied < f->payloadLength) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (copied && !TfdFull(q, tfd)) TfdAddEntry(q, tfd, slotPa + destination, copied);
  return STATUS_SUCCESS;
}

// Payload described by the packet's scatter-gather list; falls back to copy when the
// list has more elements than the descriptor takes.
NTSTATUS prvTfdQueueMap(TxQueue* q, MmacFragDesc* f, UCHAR* tfd, UCHAR* buffer, ULONGLONG slotPa) {
  TfdPacket view;
  if (!tfdPacketFromMacPacket(f->packet, &view)) return STATUS_UNSUCCESSFUL;
  PSCATTER_GATHER_LIST sg = view.scatterGatherList;
  if (!sg) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // The last bucket collects lists of 15 elements or more.
  q->sgHistogram[sg->NumberOfElements < 15 ? sg->NumberOfElements : 15]++;
  ULONG index = 0, offset = f->payloadOffset;
  // Passes over whole elements before the payload: lengths 60 and 500 with offset 100 leave index
  // 1 and offset 40.
  while (index < sg->NumberOfElements && offset >= sg->Elements[index].Length) {
    offset -= sg->Elements[index].Length;
    index++;
  }
  // Running off the list is accepted only for an empty payload that starts exactly at its end.
  if (index >= sg->NumberOfElements) {
    if (index > sg->NumberOfElements || offset != 0 || f->payloadLength != 0) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
  }
  const ULONG remaining = sg->NumberOfElements - index;
  // With the header entry this makes at most 4 entries on Brisel and 20 otherwise: 1 + 18 + 1 for
  // a trailer, or 1 + 19 without one.
  const ULONG limit = TfdIsBrisel(q->chip) ? 3 : 18 + (f->swTrailerLength == 0 ? 1 : 0);
  // The fallback is decided before any payload entry is added, so the copy still finds only entry
  // 0 in the descriptor.
  if (remaining > limit) {
    if (prvTfdQueueCopy(q, f, tfd, buffer, slotPa) != STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
  }
  ULONG left = f->payloadLength;
  for (; index < sg->NumberOfElements; index++, offset = 0) {
    const SCATTER_GATHER_ELEMENT& e = sg->Elements[index];
    const ULONG piece = e.Length - offset < left ? e.Length - offset : left;
    if (TfdFull(q, tfd)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The device reads the packet's own memory here, so that memory has to stay in place until the
    // send completes.
    TfdAddEntry(q, tfd, static_cast<ULONGLONG>(e.Address.QuadPart) + offset, piece);
    if (piece >= left) return STATUS_SUCCESS;
    left -= piece;
  }
  // The list ends before the payload does.
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS tfdQueueSendFragment(TxQueue* q, MmacFragDesc* f, PVOID context, TxCompletionCallback callback) {
  if (!q || !f || !q->chip || !f->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The payload counts in full even when it will be mapped, because prvTfdQueueMap may fall back
  // to copying it into the slot.
  const ULONG total = 4u + f->commandLength + f->swTrailerLength + f->payloadLength;
  // What the slot buffer must hold (header, command, payload place, trailer) has to fit it,
  // and the command is read from the descriptor's own command area.
  if (f->commandLength > kFragCommandBytes || f->swTrailerLength > sizeof(f->swTrailer) ||
      total > kTfdSlotBytes) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  TxQueueLock lock(q);
  RingIndex* r = q->ring;
  if (!r || r->count >= r->highMark) {
    lock.Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG w = r->writeIndex;
  const ULONG slot = w % q->window;
  UCHAR* buffer = SlotVa(q, slot);
  const ULONGLONG slotPa = SlotPa(q, slot);
  buffer[0] = kTxCommandIdFragment;
  buffer[1] = 0;
  buffer[2] = static_cast<UCHAR>(slot);
  buffer[3] = static_cast<UCHAR>(q->queueIndex & 0x1F);
  RtlCopyMemory(buffer + 4, f->command, f->commandLength);
  // The patch writes command bytes 44 to 48, so the command must be at least 49 bytes long. The
  // address stored is that of command byte 8, as the command starts 4 bytes into the slot.
  if ((q->flags & kTxqFlagScheduled) && f->commandLength >= 49) {
    const ULONGLONG scratch = slotPa + 12;
    TfdPut32(buffer + 4 + 44, static_cast<ULONG>(scratch));
    buffer[4 + 48] = static_cast<UCHAR>((scratch >> 32) & 0xF);
  }
  if ((q->flags & kTxqFlagScheduled) && q->byteCountTable) SetByteCount(q, w, f->byteCount, f->byteCountTag);
  UCHAR* tfd = TfdAt(q, w);
  RtlZeroMemory(tfd, TfdSize(q->chip));
  TfdAddEntry(q, tfd, slotPa, f->commandLength + 4u);
  if (TfdIsBrisel(q->chip))
    TfdPut32(tfd, TfdGet32(tfd) | ((static_cast<ULONG>(-static_cast<LONG>(total)) & 3) << 28) |
                   ((static_cast<ULONG>(f->descriptorValue) & 3) << 30));
  NTSTATUS s = f->mode == 1 ? prvTfdQueueCopy(q, f, tfd, buffer, slotPa) : prvTfdQueueMap(q, f, tfd, buffer, slotPa);
  // The write index has not moved yet, so a failed fragment leaves no trace on the ring: the next
  // send takes the same position and clears the descriptor again.
  if (s != STATUS_SUCCESS) {
    if (f->mode == 1)
      BREADCRUMB();
    else
      dbgLogBreadcrumb(__func__, 896);
    lock.Release();
    return STATUS_UNSUCCESSFUL;
  }
  if (!TfdIsBrisel(q->chip) && f->swTrailerLength) {
    // The trailer sits behind the payload's place even if the payload was mapped: 4 + 52 + 100 + 8
    // is 164, so it starts at byte 156.
    RtlCopyMemory(buffer + (total - f->swTrailerLength), f->swTrailer, f->swTrailerLength);
    TfdAddEntry(q, tfd, slotPa + total - f->swTrailerLength, f->swTrailerLength);
  }
  TxCompletionRecord& rec = q->records[slot];
  rec.context = context;
  rec.first = f;
  rec.header = TfdGet32(buffer);
  rec.callback = callback;
  r->writeIndex = (w + 1) % kTfdRingEntries;
  r->count++;
  // Without this mark the fragment is queued but requests no register write. A later write carries
  // the newest index and so covers the fragments queued before it.
  if (f->sessionMark == 1) q->flags |= kTxqFlagUpdatePending;
  lock.Release();
  tfdQueueUpdateNicPtrs(q);
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueUpdateNicPtrs(TxQueue* q) {
  if (!q || !q->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TxQueueLock lock(q);
  if (!(q->flags & kTxqFlagUpdatePending) || !q->ring) return STATUS_SUCCESS;
  // Queue number above, write index in the low byte: queue 4 at index 10 gives 0x40A.
  const ULONG value = (static_cast<ULONG>(q->queueIndex) << 8) | (q->ring->writeIndex & 0xFF);
  if (alonMibFlags(q->chip) & kHwFlagNicPm) {
    if (nalReadRegDirect(q->nal, hwreg::kSleepStatus) & 1) {
      // Asleep: ask for MAC access; the wake-up interrupt replays the update.
      nalSetRegBits(q->nal, hwreg::kGpCtl, 0x8);
      // The pending flag is left set on this path, otherwise the repeated call would return early
      // and the device would not learn of the new descriptors.
      return STATUS_SUCCESS;
    }
    nalDirectWriteReg(q->nal, hwreg::kTxWritePointer, value);
  } else {
    nalWriteRegDirect(q->nal, hwreg::kTxWritePointer, value);
  }
  // Cleared under the lock and only after the register write, so a send that sets it again
  // afterwards is not lost.
  q->flags &= static_cast<UCHAR>(~kTxqFlagUpdatePending);
  return STATUS_SUCCESS;
}
