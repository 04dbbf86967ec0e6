/*
 * Builds transmit descriptors in a 256-position ring per queue, hands them to the device and
 * matches its replies to stored completion records. A send takes ring position w and slot w %
 * window, fills the slot buffer, descriptor and record under the queue lock, then advances the
 * write index; tfdQueueUpdateNicPtrs afterwards tells the device. Completion, sequence reports and
 * flush move the read index forward, and callbacks run once the lock is released. The manager must
 * be allocated and then initialised before sending, because initialisation gives the queues their
 * index, chip, byte-count table and high mark.
 */
#include "win_driver/hardware/txq_queue.h"

#include "win_driver/framework/util_mpdl.h"
#include "win_driver/hardware/nal.h"

namespace {

constexpr ULONG kRegTxWritePointer = 0x460;
constexpr ULONG kTfdSizeBrisel = 64;
constexpr ULONG kTfdSizeOthers = 128;
// Both forms start with a 4-byte control word: 4 + 4 * 8 = 36 bytes of the 64-byte form are used,
// and 4 + 20 * 6 = 124 bytes of the 128-byte form.
constexpr ULONG kTfdMaxEntriesBrisel = 4;
constexpr ULONG kTfdMaxEntriesOthers = 20;
// Room for 256 entries plus the 64 repeated ones at two bytes each: 320 * 2 = 640.
constexpr ULONG kByteCountBytesNewest = 640;
constexpr ULONG kByteCountBytesTolvar = 1024;
constexpr ULONG kByteCountCopies = 64;  // entries 0-63 repeat at 256-319

bool IsNewest(const AlonMib* chip) { return (chip->hardwareFlags & kHwFlagNewest) != 0; }
ULONG TfdSize(const AlonMib* chip) { return TfdIsBrisel(chip) ? kTfdSizeBrisel : kTfdSizeOthers; }

// The top byte is widened to ULONG before the shift, because shifting a promoted int into bit 31
// would overflow a signed value.
ULONG Get32(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }
void Put32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}
USHORT Get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
void Put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// Takes a ring position (0-255), not a slot number. The two differ once the position passes the
// window.
UCHAR* TfdAt(TxQueue* q, ULONG position) {
  return static_cast<UCHAR*>(q->tfdRing.aligned.virtualAddress) + position * TfdSize(q->chip);
}

ULONG TfdEntryCount(TxQueue* q, const UCHAR* tfd) {
  // The count sits in the control word from bit 24 up, three bits wide on Brisel and five
  // otherwise. It is the only record of how many entries are filled, so a descriptor must be
  // zeroed before its first entry is added.
  return TfdIsBrisel(q->chip) ? (Get32(tfd) >> 24) & 0x7 : (Get32(tfd) >> 24) & 0x1F;
}

// Length of entry k (bits 4-15 of its u16 on the 128-byte form, the u32 on Brisel).
ULONG TfdEntryLength(TxQueue* q, const UCHAR* tfd, ULONG k) {
  return TfdIsBrisel(q->chip) ? Get32(tfd + 8 + 8 * k) : Get16(tfd + 4 + 6 * k + 4) >> 4;
}

// Writes entry number (count) and increments the count; nothing when the length is 0 or
// the descriptor is full. False when it is full.
bool TfdAddEntry(TxQueue* q, UCHAR* tfd, ULONGLONG address, ULONG length) {
  const bool brisel = TfdIsBrisel(q->chip);
  const ULONG count = TfdEntryCount(q, tfd);
  if (count >= (brisel ? kTfdMaxEntriesBrisel : kTfdMaxEntriesOthers)) return false;
  if (length == 0) return true;
  ULONG control = Get32(tfd);
  if (brisel) {
    Put32(tfd + 4 + 8 * count, static_cast<ULONG>(address));
    Put32(tfd + 8 + 8 * count, length);
    // Only the count bits are replaced. Bits 28-31, which the senders set on Brisel, survive
    // entries added later.
    control = (control & ~(0x7u << 24)) | ((count + 1) << 24);
  } else {
    UCHAR* e = tfd + 4 + 6 * count;
    // Odd entries are not 4-byte aligned: written as u16 halves.
    Put16(e, static_cast<USHORT>(address));
    Put16(e + 2, static_cast<USHORT>(address >> 16));
    // The last halfword is shared: its low four bits take address bits 32-35 and the upper twelve
    // take the length. A length of 0x40 with address bits of 1 gives 0x0401.
    Put16(e + 4, static_cast<USHORT>(((address >> 32) & 0xF) | ((length & 0xFFF) << 4)));
    control = (control & ~(0x1Fu << 24)) | ((count + 1) << 24);
  }
  Put32(tfd, control);
  return true;
}

bool TfdFull(TxQueue* q, const UCHAR* tfd) {
  return TfdEntryCount(q, tfd) >= (TfdIsBrisel(q->chip) ? kTfdMaxEntriesBrisel : kTfdMaxEntriesOthers);
}

UCHAR* SlotVa(TxQueue* q, ULONG slot) { return static_cast<UCHAR*>(q->slots[slot].aligned.virtualAddress); }
ULONGLONG SlotPa(TxQueue* q, ULONG slot) { return q->slots[slot].aligned.physicalAddress; }

// Writes the low 12 bits of an entry. On flag-0x80 chips the tag goes into the top four bits, so
// byte count 0x123 with tag 5 is stored as 0x5123; on others the top bits keep their value. The
// caller checks that the table exists.
void SetByteCount(TxQueue* q, ULONG position, USHORT byteCount, UCHAR tag) {
  auto put = [&](ULONG n) {
    USHORT e = q->byteCountTable[n];
    e = static_cast<USHORT>((e & 0xF000) | (byteCount & 0x0FFF));
    if (IsNewest(q->chip)) e = static_cast<USHORT>((e & 0x0FFF) | ((tag & 0xF) << 12));
    q->byteCountTable[n] = e;
  };
  put(position);
  // The first 64 positions have a second copy past the ring's end, and both must agree: position
  // 10 is written at 10 and again at 266.
  if (position < kByteCountCopies) put(position + kTfdRingEntries);
}

// Byte count 1 for a reclaimed ring position (flag-0x80 chips).
void ResetByteCount(TxQueue* q, ULONG position) {
  if (!IsNewest(q->chip) || !q->byteCountTable) return;
  // Masking with 0xF001 keeps the tag bits and clears the old byte count before bit 0 is set, so
  // 0x5123 becomes 0x5001.
  auto put = [&](ULONG n) { q->byteCountTable[n] = static_cast<USHORT>((q->byteCountTable[n] & 0xF001) | 1); };
  put(position);
  if (position < kByteCountCopies) put(position + kTfdRingEntries);
}

bool IsCommandQueue(TxQueue* q) { return q->queueIndex == tfdCommandQueueIndex(q->chip->hardwareFlags); }

// Also takes down a partly built queue: the structure starts zeroed, so pointers not yet reached
// are null and are skipped here.
void FreeQueue(TxQueue* q, NDIS_HANDLE adapter) {
  if (!q) return;
  if (q->slots) {
    // With one contiguous block the slots are just views into it, so the block is freed once.
    // Otherwise the slots own their memory and are freed one by one.
    if (q->flags & kTxqFlagContiguous)
      OsFreeSharedMemory(adapter, &q->contiguousSlots);
    else
      for (ULONG i = 0; i < q->window; i++) OsFreeSharedMemory(adapter, &q->slots[i]);
    OsFreeMemory(q->slots);
  }
  OsFreeSharedMemory(adapter, &q->tfdRing);
  if (q->records) OsFreeMemory(q->records);
  if (q->ring) OsFreeMemory(q->ring);
  OsFreeMemory(q);
}

// The queue is stored in *out before the remaining allocations, so a failure return can leave a
// partly built queue there. The caller has to pass it to FreeQueue.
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
  // One block for the whole window is tried first. If that fails, the slots are allocated
  // separately, and only a failure there fails the queue.
  OsAllocateSharedMemory(adapter, window * kTfdSlotBytes, kTfdSlotBytes, FALSE, &q->contiguousSlots);
  if (q->contiguousSlots.virtualAddress) {
    q->flags |= kTxqFlagContiguous;
    for (ULONG i = 0; i < window; i++) {
      // Only the aligned view is filled in; the slot's own allocation fields stay zero because
      // contiguousSlots owns the memory. Slot 3 begins 12288 bytes into the block.
      q->slots[i].aligned = q->contiguousSlots.aligned;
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
  if (!q->records) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void Callback(const TxCompletionRecord& r, UCHAR* reply) {
  if (!r.callback) return;
  PVOID pair[2] = {r.first, r.second};
  r.callback(r.context, reply, pair);
}

// Bytes of a received reply from its header on, from the packet's length word (which
// counts from the length word itself).
ULONG ReplyBytes(const UCHAR* reply) {
  // Reads the word four bytes in front of the reply, so callers must pass a pointer into a
  // received packet that still has its length word. Its low 14 bits are the length: 40 there means
  // 36 bytes from the header on.
  const ULONG length = Get32(reply - 4) & 0x3FFF;
  return length >= 4 ? length - 4 : 0;
}

// Reclaims ring positions up to the start sequence `ssn`; an ssn that does not lie
// within the outstanding entries (read, read + used] is refused, so the used count never
// goes below zero.
bool ReclaimTo(TxQueue* q, ULONG ssn) {
  RingIndex* r = q->ring;
  // Unsigned subtraction masked to 8 bits gives the forward distance across the wrap: with the
  // read index at 250 and ssn 4 it is 10, accepted only if at least 10 entries are outstanding.
  const ULONG distance = (ssn - r->readIndex) & (kTfdRingEntries - 1);
  if (distance > r->count) {
    BREADCRUMB();
    return false;
  }
  while (r->readIndex != ssn && r->count > 0) {
    ResetByteCount(q, r->readIndex);
    r->readIndex = (r->readIndex + 1) % kTfdRingEntries;
    r->count--;
    // Progress on the ring clears the hang counters, so tfdQueueMgrCheckForHang starts counting
    // again.
    q->ticks = 0;
    q->strikes = 0;
  }
  return true;
}

}  // namespace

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
  // Only the low byte of queueCount is the number of queues; the loops also cap it at
  // kMaxTxQueues, the size of the pointer array.
  const ULONG count = mib->queueCount & 0xFF;
  const bool brisel = TfdIsBrisel(mib);
  if (!brisel) {
    const ULONG per = IsNewest(mib) ? kByteCountBytesNewest : kByteCountBytesTolvar;
    // One block holds the tables of all the queues, split up in tfdQueueMgrInit. A count of zero
    // still asks for one table, so the size is never zero.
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
    // Data windows are powers of two and the command window is 64. A window that divides 256 keeps
    // the slot sequence unbroken when the ring position wraps from 255 to 0.
    const ULONG window = i == tfdCommandQueueIndex(mib->hardwareFlags) ? kTfdCommandWindow : (1u << mib->TfdQueueSize);
    if (prvTfdQueueAlloc(&m->queues[i], adapter, window, brisel ? kTfdSizeBrisel : kTfdSizeOthers) !=
        STATUS_SUCCESS)
      failed = true;
  }
  // The loop does not stop at the first failure, so the queues are released together here.
  // Clearing the pointers keeps tfdQueueMgrFree from freeing them a second time.
  if (failed) {
    for (ULONG i = 0; i < kMaxTxQueues; i++) {
      FreeQueue(m->queues[i], adapter);
      m->queues[i] = nullptr;
    }
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueMgrFree(TxQueueManager* m, NDIS_HANDLE adapter) {
  if (!m) return STATUS_SUCCESS;
  for (ULONG i = 0; i < kMaxTxQueues; i++) FreeQueue(m->queues[i], adapter);
  OsFreeSharedMemory(adapter, &m->byteCountBlock);
  OsFreeSharedMemory(adapter, &m->scratchPage);
  OsFreeSharedMemory(adapter, &m->briselBaseTable);
  OsFreeMemory(m);
  return STATUS_SUCCESS;
}

// Ties the allocated queues to the NAL object and chip. Sends refuse a queue whose chip is still
// null, so this has to run first.
NTSTATUS tfdQueueMgrInit(TxQueueManager* m, NalObject* nal) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  m->nal = nal;
  const ULONG count = tfdQueueMgrQueueCount(m);
  for (ULONG i = 0; i < count && i < kMaxTxQueues; i++) {
    TxQueue* q = m->queues[i];
    if (!q || !m->chip) {
      BREADCRUMB();
      continue;
    }
    q->queueIndex = static_cast<USHORT>(i);
    q->nal = nal;
    q->chip = m->chip;
    if (!TfdIsBrisel(m->chip)) {
      if (!m->byteCountBlock.virtualAddress) {
        BREADCRUMB();
        continue;
      }
      const ULONG per = IsNewest(m->chip) ? kByteCountBytesNewest : kByteCountBytesTolvar;
      // Tables lie one after another in the shared block: with 640-byte tables, queue 3 starts at
      // byte 1920. Brisel queues get no table and their pointer stays null, which ResetByteCount
      // and the fragment path check.
      q->byteCountTable = reinterpret_cast<USHORT*>(static_cast<UCHAR*>(m->byteCountBlock.aligned.virtualAddress) + i * per);
    }
    q->ticks = 0;
    q->strikes = 0;
    q->ring->size = kTfdRingEntries;
    q->ring->lowWaterMark = 0;
    // A send is refused once the used count reaches this mark. Staying two below the window (62 of
    // 64) keeps a new entry from landing on the slot of one still outstanding.
    q->ring->highMark = IsCommandQueue(q) ? kTfdCommandHighMark : q->window - 2;
  }
  return STATUS_SUCCESS;
}

ULONG tfdQueueMgrQueueCount(TxQueueManager* m) { return m && m->chip ? (m->chip->queueCount & 0xFF) : 0; }

TxQueue* tfdQueueMgrGetQueue(TxQueueManager* m, ULONG index) {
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
  // A payload that does not fit its slot buffer behind the header is refused.
  if (cmd->payload && cmd->length > kTfdSlotBytes - 4) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  }
  TxQueueLock lock(q);
  RingIndex* r = q->ring;
  // Full is judged by the used count, since equal read and write indexes look the same for an
  // empty ring and a full one.
  if (!r || r->count >= r->highMark) {
    lock.Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG w = r->writeIndex;
  // The descriptor is indexed by ring position and the buffer and record by slot: with a window of
  // 64, position 70 uses descriptor 70 and slot 6.
  const ULONG slot = w % q->window;
  UCHAR* buffer = SlotVa(q, slot);
  const ULONG length = cmd->payload ? cmd->length : 0;
  buffer[0] = cmd->commandId;
  buffer[1] = 0;
  // The slot number travels in the header, and transmit responses on aggregation queues name
  // entries by it.
  buffer[2] = static_cast<UCHAR>(slot);
  buffer[3] = static_cast<UCHAR>(q->queueIndex & 0x1F);
  if (length) RtlCopyMemory(buffer + 4, cmd->payload, length);
  UCHAR* tfd = TfdAt(q, w);
  RtlZeroMemory(tfd, TfdSize(q->chip));
  TfdAddEntry(q, tfd, SlotPa(q, slot), length + 4);
  // Bits 28-29 hold the bytes missing to the next multiple of four. A 5-byte payload plus header
  // is 9 bytes, so the value is 3.
  if (TfdIsBrisel(q->chip)) Put32(tfd, Get32(tfd) | ((static_cast<ULONG>(-(static_cast<LONG>(length) + 4)) & 3) << 28));
  TxCompletionRecord& rec = q->records[slot];
  rec.context = context;
  rec.first = cmd->responseRecord;
  rec.second = cmd->flowContext;
  // The low byte of the saved header is the command id, which completion compares with the first
  // byte of the reply.
  rec.header = Get32(buffer);
  rec.callback = callback;
  r->writeIndex = (w + 1) % kTfdRingEntries;
  r->count++;
  q->flags |= kTxqFlagUpdatePending;
  lock.Release();
  // Called after the release because it takes the same spin lock, which cannot be acquired twice
  // by one holder.
  tfdQueueUpdateNicPtrs(q);
  return STATUS_SUCCESS;
}

namespace {

// Payload copied into the slot buffer behind the command; one entry for what was copied.
NTSTATUS prvTfdQueueCopy(TxQueue* q, TxFragment* f, UCHAR* tfd, UCHAR* buffer, ULONGLONG slotPa) {
  // Entry 0 covers the header and command, so its length is the offset where the payload starts.
  // The caller must therefore have added that entry already.
  const ULONG destination = TfdEntryLength(q, tfd, 0);
  if (destination + f->payloadLength + f->trailerLength > kTfdSlotBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG copied = 0;
  TfdPacket* p = f->packet;
  if (p->internalContiguous) {
    if (p->buffer) {
      RtlCopyMemory(buffer + destination, p->buffer + f->payloadOffset, f->payloadLength);
      copied = f->payloadLength;
    }
  } else {
    PNET_BUFFER nb = p->netBufferList ? NET_BUFFER_LIST_FIRST_NB(p->netBufferList) : nullptr;
    MDL* mdl = nb ? NET_BUFFER_CURRENT_MDL(nb) : nullptr;
    ULONG offset = nb ? NET_BUFFER_CURRENT_MDL_OFFSET(nb) : 0;
    ULONG skip = f->payloadOffset;
    if (!mdl) dbgLogBreadcrumb("mpdlQueryBuffer", __LINE__);
    while (mdl && copied < f->payloadLength) {
      PVOID va = nullptr;
      ULONG n = 0;
      if (!mpdlQueryBuffer(mdl, &va, &n)) {
        dbgLogBreadcrumb("mpdlQueryBuffer", __LINE__);
        break;
      }
      // The current-MDL offset may consume the whole first MDL; avail is then 0 and the loop moves
      // on instead of wrapping below zero.
      ULONG avail = n > offset ? n - offset : 0;
      const UCHAR* src = static_cast<const UCHAR*>(va) + offset;
      if (skip >= avail) {
        // The payload offset is used up across MDLs: skipping 30 bytes with 20 available leaves 10
        // to skip in the next one.
        skip -= avail;
      } else {
        src += skip;
        avail -= skip;
        skip = 0;
        const ULONG take = avail < f->payloadLength - copied ? avail : f->payloadLength - copied;
        RtlCopyMemory(buffer + destination + copied, src, take);
        copied += take;
      }
      // The NET_BUFFER's offset applies to the first MDL only; later ones are read from their
      // start.
      offset = 0;
      mdl = NDIS_MDL_LINKAGE(mdl);
    }
  }
  if (copied && !TfdFull(q, tfd)) TfdAddEntry(q, tfd, slotPa + destination, copied);
  return STATUS_SUCCESS;
}

// Payload described by the packet's scatter-gather list; falls back to copy when the
// list has more elements than the descriptor takes.
NTSTATUS prvTfdQueueMap(TxQueue* q, TxFragment* f, UCHAR* tfd, UCHAR* buffer, ULONGLONG slotPa) {
  PSCATTER_GATHER_LIST sg = f->packet->scatterGatherList;
  if (!sg) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  }
  // The last bucket collects lists of 15 or more elements.
  q->sgHistogram[sg->NumberOfElements < 15 ? sg->NumberOfElements : 15]++;
  ULONG index = 0, offset = f->payloadOffset;
  // Finds the element where the payload begins: offset 1500 over elements of 1000 and 1000 bytes
  // ends at element 1, offset 500.
  while (index < sg->NumberOfElements && offset >= sg->Elements[index].Length) {
    offset -= sg->Elements[index].Length;
    index++;
  }
  if (index >= sg->NumberOfElements) {
    // Running off the list is accepted only when the offset ends exactly at its end and there is
    // no payload to describe.
    if (index > sg->NumberOfElements || offset != 0 || f->payloadLength != 0) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
  }
  const ULONG remaining = sg->NumberOfElements - index;
  // Entry 0 is taken by the command, leaving 3 of 4 on Brisel and 19 of 20 otherwise. A trailer
  // needs an entry of its own, which lowers 19 to 18.
  const ULONG limit = TfdIsBrisel(q->chip) ? 3 : 18 + (f->trailerLength == 0 ? 1 : 0);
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
    // A piece is capped by what is left of the payload, so a list that runs on past the fragment
    // is not described beyond it. The offset counts for the first element only.
    const ULONG piece = e.Length - offset < left ? e.Length - offset : left;
    if (TfdFull(q, tfd)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    TfdAddEntry(q, tfd, static_cast<ULONGLONG>(e.Address.QuadPart) + offset, piece);
    if (piece >= left) return STATUS_SUCCESS;
    left -= piece;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS tfdQueueSendFragment(TxQueue* q, TxFragment* f, PVOID context, TxCompletionCallback callback) {
  if (!q || !f || !q->chip || !f->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The payload is counted even when it is mapped and not copied, so the size limit and the
  // trailer's position are the same in both modes.
  const ULONG total = 4u + f->commandLength + f->trailerLength + f->payloadLength;
  // What the slot buffer must hold (header, command, payload place, trailer) has to fit it,
  // and the command is read from the descriptor's own command area.
  if (f->commandLength > kTxFragmentCommandBytes || f->trailerLength > sizeof(f->trailer) ||
      total > kTfdSlotBytes) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_LENGTH_OR_DATA;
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
  // The address takes command bytes 44-48: four low bytes, then address bits 32-35. A command
  // shorter than 49 bytes has no room for it and is left alone.
  if ((q->flags & kTxqFlagScheduled) && f->commandLength >= 49) {
    // Points back into this slot buffer: byte 12 is command byte 8, behind the 4-byte header.
    const ULONGLONG scratch = slotPa + 12;
    Put32(buffer + 4 + 44, static_cast<ULONG>(scratch));
    buffer[4 + 48] = static_cast<UCHAR>((scratch >> 32) & 0xF);
  }
  if ((q->flags & kTxqFlagScheduled) && q->byteCountTable) SetByteCount(q, w, f->byteCount, f->byteCountTag);
  UCHAR* tfd = TfdAt(q, w);
  RtlZeroMemory(tfd, TfdSize(q->chip));
  TfdAddEntry(q, tfd, slotPa, f->commandLength + 4u);
  // Must follow the zeroing of the descriptor. Bits 28-29 get the padding to a multiple of four (a
  // total of 90 gives 2) and bits 30-31 the low bits of descriptorValue.
  if (TfdIsBrisel(q->chip))
    Put32(tfd, Get32(tfd) | ((static_cast<ULONG>(-static_cast<LONG>(total)) & 3) << 28) |
                   ((static_cast<ULONG>(f->descriptorValue) & 3) << 30));
  NTSTATUS s = f->mode == 1 ? prvTfdQueueCopy(q, f, tfd, buffer, slotPa) : prvTfdQueueMap(q, f, tfd, buffer, slotPa);
  // The write index and used count have not moved yet, so a refused fragment uses up no ring
  // position and the next send starts over on the same one.
  if (s != STATUS_SUCCESS) {
    if (f->mode == 1)
      BREADCRUMB();
    else
      dbgLogBreadcrumb(__func__, 896);
    lock.Release();
    return STATUS_UNSUCCESSFUL;
  }
  if (!TfdIsBrisel(q->chip) && f->trailerLength) {
    // The trailer sits at the end of the total even when the payload was mapped and its place is
    // empty. With a 56-byte command, 100 of payload and 8 of trailer the total is 168 and the
    // trailer starts at 160.
    RtlCopyMemory(buffer + (total - f->trailerLength), f->trailer, f->trailerLength);
    TfdAddEntry(q, tfd, slotPa + total - f->trailerLength, f->trailerLength);
  }
  TxCompletionRecord& rec = q->records[slot];
  rec.context = context;
  rec.first = f;
  rec.header = Get32(buffer);
  rec.callback = callback;
  r->writeIndex = (w + 1) % kTfdRingEntries;
  r->count++;
  // Without updateNow the entry waits in the ring, and the call below writes nothing unless an
  // update was already pending. A later update covers it, because the whole write index is
  // written.
  if (f->updateNow == 1) q->flags |= kTxqFlagUpdatePending;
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
  // Doing nothing when no update is pending lets the senders call this after every queued entry.
  if (!(q->flags & kTxqFlagUpdatePending) || !q->ring) return STATUS_SUCCESS;
  // The queue number goes above the 8-bit ring position: queue 4 at write index 10 gives 0x40A.
  const ULONG value = (static_cast<ULONG>(q->queueIndex) << 8) | (q->ring->writeIndex & 0xFF);
  if (q->chip->hardwareFlags & kHwFlagNicPm) {
    if (nalReadRegDirect(q->nal, hwreg::kSleepStatus) & 1) {
      // Asleep: ask for MAC access; the wake-up interrupt replays the update.
      nalSetRegBits(q->nal, hwreg::kGpCtl, 0x8);
      // The pending flag stays set on this path; without it the repeated call would find nothing
      // to write.
      return STATUS_SUCCESS;
    }
    nalDirectWriteReg(q->nal, kRegTxWritePointer, value);
  } else {
    nalWriteRegDirect(q->nal, kRegTxWritePointer, value);
  }
  q->flags &= static_cast<UCHAR>(~kTxqFlagUpdatePending);
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueSendComplete(TxQueue* q, UCHAR* reply, PVOID polledFlow) {
  if (!q || !reply || !q->chip) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  bool aggregation;
  {
    TxQueueLock lock(q);  // the flags change under the queue lock (configuration, pointer updates)
    // The lock is dropped before either completion routine is called, since both acquire it
    // themselves. The command queue takes the plain path even if its aggregation flag is set.
    aggregation = (q->flags & kTxqFlagAggregation) && !IsCommandQueue(q);
  }
  return aggregation ? prvTfdQueueSendCompleteEx(q, reply, polledFlow) : prvTfdQueueSendComplete(q, reply, polledFlow);
}

NTSTATUS prvTfdQueueSendComplete(TxQueue* q, UCHAR* reply, PVOID polledFlow) {
  TxQueueLock lock(q);
  RingIndex* r = q->ring;
  if (!r || r->count == 0) {
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG rp = r->readIndex;
  const ULONG slot = rp % q->window;
  // Copied by value, because the record is zeroed and its slot may be reused by another send
  // before the callback runs.
  TxCompletionRecord rec = q->records[slot];
  if (reply[0] != static_cast<UCHAR>(rec.header)) {
    // Not the oldest entry's reply: dropped; the queue stays where it is (the hang check
    // catches a queue that stops moving).
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ResetByteCount(q, rp);
  r->readIndex = (rp + 1) % kTfdRingEntries;
  r->count--;
  q->ticks = 0;
  q->strikes = 0;
  RtlZeroMemory(&q->records[slot], sizeof(TxCompletionRecord));
  // Released before the callback so that it can queue new work on this queue without deadlocking.
  lock.Release();
  // A polling caller's flow is used only when the sender supplied none.
  if (polledFlow && !rec.second) rec.second = polledFlow;
  Callback(rec, reply);
  return STATUS_SUCCESS;
}

// Completes the entries a transmit response names by slot. Matching records are first collected
// into a scratch array under the lock and called back after it; ring positions are given back
// separately, by the sequence number at the end of the response.
NTSTATUS prvTfdQueueSendCompleteEx(TxQueue* q, UCHAR* reply, PVOID polledFlow) {
  TxQueueLock lock(q);
  RingIndex* r = q->ring;
  if (!r || r->count == 0) {
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG window = q->window;
  auto* scratch = static_cast<TxCompletionRecord*>(OsAllocateMemory(sizeof(TxCompletionRecord) * window));
  if (!scratch) {
    lock.Release();
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG bytes = ReplyBytes(reply);
  const ULONG array = (q->chip->hardwareFlags & kHwFlagNewest) ? 0x24 : 0x18;
  // Byte 4 is read only when the reply is long enough to have it; a shorter reply is refused by
  // the length check further down.
  const ULONG count = bytes > 4 ? reply[4] : 0;
  ULONG collected = 0;
  // False when the named record is not the reply's: the whole reply is then dropped.
  auto take = [&](ULONG slot, USHORT index, USHORT tag) -> bool {
    if (slot >= window) {  // the slot comes from the device: skipped
      BREADCRUMB();
      return true;
    }
    TxCompletionRecord& rec = q->records[slot];
    if (static_cast<UCHAR>(rec.header) != reply[0]) {
      BREADCRUMB();
      return false;
    }
    if (!rec.second && polledFlow) rec.second = polledFlow;
    if (rec.first) {
      auto* f = static_cast<TxFragment*>(rec.first);
      f->indexInAggregate = index;
      f->aggregateTag = tag;
    }
    scratch[collected++] = rec;
    return true;
  };
  // The frame count is the device's: it must fit the window and the response.
  if (bytes < 5 || count > window || array + 4 * count + 4 > bytes) {
    OsFreeMemory(scratch);
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  bool matched = true;
  if (count == 1) {
    // A single frame is identified by the slot in the reply's own header; the status array is used
    // only for several frames.
    matched = reply[2] < window && take(reply[2], 0, 0);
  } else {
    q->aggregatedResponses++;
    // Queue number in the high byte, a per-queue counter in the low one: queue 5 and counter 3
    // give 0x0503. The counter is 8 bits wide and wraps after 255.
    const USHORT tag = static_cast<USHORT>((q->queueIndex << 8) | q->aggregatedResponses);
    for (ULONG j = 0; j < count && matched; j++) {
      const UCHAR* status = reply + array + 4 * j;
      // Frames with one of these status bits set are passed over: their records are not collected
      // and get no callback from this response.
      if (status[0] & 0x8C) continue;
      matched = take(status[2], static_cast<USHORT>(j), tag);
    }
  }
  if (!matched) {
    OsFreeMemory(scratch);
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (TfdIsBrisel(q->chip)) {
    dbgLogBreadcrumb("GetTxResponseSSN", __LINE__);
  } else if (r->count != 0 && (q->flags & kTxqFlagScheduled)) {
    // The sequence is the byte right after the last status word, so its place depends on the frame
    // count. ReclaimTo refuses a value outside the outstanding entries.
    ReclaimTo(q, reply[array + 4 * count]);
  }
  lock.Release();
  for (ULONG i = 0; i < collected; i++) {
    PVOID pair[2] = {scratch[i].first, scratch[i].second};
    if (scratch[i].callback) scratch[i].callback(scratch[i].context, reply, pair);
  }
  OsFreeMemory(scratch);
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueMgrHandleSsnChange(TxQueueManager* m, UCHAR* report) {
  if (!m || !report) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The fields used end at byte 26: the queue index in bytes 24-25 and the sequence in byte 26,
  // which makes 27 bytes the minimum.
  if (ReplyBytes(report) < 27) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  }
  const USHORT index = Get16(report + 24);
  TxQueue* q = tfdQueueMgrGetQueue(m, index);
  if (!q) return STATUS_UNSUCCESSFUL;
  TxQueueLock lock(q);
  if (q->ring && q->ring->count != 0 && (q->flags & kTxqFlagScheduled)) ReclaimTo(q, report[26]);
  return STATUS_SUCCESS;
}

// Empties the ring in two passes: under the lock the records with a callback are copied and the
// read index is brought up to the write index, then the callbacks run without the lock.
NTSTATUS tfdQueueFlush(TxQueue* q) {
  if (!q) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* scratch = static_cast<TxCompletionRecord*>(OsAllocateMemory(sizeof(TxCompletionRecord) * q->window));
  if (!scratch) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG n = 0;
  TxQueueLock lock(q);
  RingIndex* r = q->ring;
  while (r && r->readIndex != r->writeIndex) {
    TxCompletionRecord& rec = q->records[r->readIndex % q->window];
    if (rec.callback && n < q->window) {
      scratch[n] = rec;
      // Sets the refused bit in the header's second byte, the flags: 0x0205001C becomes
      // 0x0205401C. The callback gets this copy in place of a device reply.
      scratch[n].header |= static_cast<ULONG>(kReplyFlagRefused) << 8;
      n++;
    }
    r->readIndex = (r->readIndex + 1) % kTfdRingEntries;
    if (r->count) r->count--;
  }
  lock.Release();
  for (ULONG i = 0; i < n; i++) {
    PVOID pair[2] = {scratch[i].first, scratch[i].second};
    scratch[i].callback(scratch[i].context, reinterpret_cast<UCHAR*>(&scratch[i].header), pair);
  }
  OsFreeMemory(scratch);
  // The lock is taken again because the hang check and completions also change these counters.
  TxQueueLock again(q);
  q->ticks = 0;
  q->strikes = 0;
  return STATUS_SUCCESS;
}

BOOLEAN tfdQueueMgrCheckForHang(TxQueueManager* m) {
  if (!m) {
    BREADCRUMB();
    return FALSE;
  }
  const ULONG count = tfdQueueMgrQueueCount(m);
  for (ULONG i = 0; i < count && i < kMaxTxQueues; i++) {
    TxQueue* q = m->queues[i];
    if (!q) continue;
    TxQueueLock lock(q);
    const ULONG rp = q->ring ? q->ring->readIndex : 0xFFFFFFFFu;
    // The counter grows by one per check while entries are outstanding, and completions reset it.
    // A stuck queue thus reaches 3 after three checks and gets its first strike on the fourth.
    if (q->ticks >= 3 && rp == q->lastReadSeen) {
      BREADCRUMB();
      q->stallCount++;
      q->strikes++;
      // An awake device is reported as hung on the first strike. A sleeping one gets another
      // chance, and if the read index still has not moved at the next check, the second strike
      // reports it.
      if (q->strikes > 1 || !(nalReadRegDirect(q->nal, hwreg::kSleepStatus) & 1)) {
        BREADCRUMB();
        return TRUE;
      }
      // First strike while the device sleeps: wake it by MAC access taken and dropped.
      nalSetConstMacAccess(q->nal);
      nalReleaseConstMacAccess(q->nal);
    }
    // Empty queues and aggregation queues do not age here, so an idle queue is not mistaken for a
    // stuck one.
    if (q->ring && q->ring->count != 0 && !(q->flags & kTxqFlagAggregation)) q->ticks++;
    q->lastReadSeen = rp;
  }
  return FALSE;
}

NTSTATUS tfdQueueStatus(TxQueue* q, UCHAR* freeEntries, UCHAR* usedEntries) {
  if (!q || !freeEntries || !usedEntries) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TxQueueLock lock(q);
  if (!q->ring) {
    *freeEntries = *usedEntries = 0;
    return STATUS_SUCCESS;
  }
  const ULONG used = q->ring->count;
  *usedEntries = static_cast<UCHAR>(used);
  *freeEntries = static_cast<UCHAR>(used >= q->ring->highMark ? 0 : q->ring->highMark - used);
  return STATUS_SUCCESS;
}
