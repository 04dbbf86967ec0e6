// Transmit queues: completion of replies and transmit responses, the reclaim to a start
// sequence, flush, queue status and the hang check.
#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/txq_internal.h"

namespace {

void Deliver(const TxCompletionRecord& r, const TxReply& reply) {
  if (!r.callback) return;
  PVOID pair[2] = {r.first, r.second};
  r.callback(r.context, &reply, pair);
}

// A flushed entry's reply: its own header, flags bit 6 set, no body. The header lives in
// an array of exactly its size, so a callback that reads past `length` is caught.
void DeliverRefused(const TxCompletionRecord& r) {
  UCHAR header[4];
  TfdPut32(header, r.header | (static_cast<ULONG>(kReplyFlagRefused) << 8));
  Deliver(r, TxReply{header, sizeof(header), TRUE});
}

// The record's copy for delivery; the record keeps only its header, so that a later
// response, flush or batch naming the slot finds no callback and delivers nothing.
// Queue lock held.
TxCompletionRecord TakeRecord(TxCompletionRecord* rec) {
  TxCompletionRecord out = *rec;
  out.header &= ~kTxRecordTaken;
  *rec = TxCompletionRecord{};
  rec->header = out.header;
  return out;
}

// Claims the queue's scratch array; false while another flush or aggregated completion
// of this queue delivers from it. Queue lock held: claims are serialised by it.
bool ClaimScratch(TxQueue* q) {
  if (!q->scratch || ReadLongAcquire(&q->scratchBusy)) return false;
  WriteLongRelease(&q->scratchBusy, 1);
  return true;
}

// Lock held or not: the holder alone gives the claim back.
void ReleaseScratch(TxQueue* q) { WriteLongRelease(&q->scratchBusy, 0); }

// Completes as refused every entry from the read position up to ring position `end`
// (exclusive) and moves the read position there, in one pass through the scratch array or
// in batches from the stack while another walker holds it. Stops where a completion,
// flush or reclaim that ran meanwhile went past `end`. Entered and left with `lock` held;
// the callbacks run without it.
void RetireUpTo(TxQueue* q, TxQueueLock& lock, ULONG end) {
  for (;;) {
    RingIndex* r = q->ring;
    if (!r) return;
    ULONG left = (end - r->readIndex) & (kTfdRingEntries - 1);
    if (left == 0 || left > ((r->writeIndex - r->readIndex) & (kTfdRingEntries - 1))) return;
    TxCompletionRecord batch[kTfdFlushBatch];
    const bool own = ClaimScratch(q);
    TxCompletionRecord* out = own ? q->scratch : batch;
    const ULONG capacity = own ? q->window : kTfdFlushBatch;
    ULONG n = 0;
    for (; left && n < capacity; left--) {
      TxCompletionRecord& rec = q->records[r->readIndex % q->window];
      if (rec.callback) out[n++] = TakeRecord(&rec);
      r->readIndex = (r->readIndex + 1) % kTfdRingEntries;
      if (r->count) r->count--;
    }
    lock.Release();
    for (ULONG i = 0; i < n; i++) DeliverRefused(out[i]);
    if (own) ReleaseScratch(q);
    lock.Acquire();
  }
}

// The ring position of the outstanding command whose slot a reply names (reply byte 2),
// or kTfdRingEntries when none is outstanding there. Queue lock held.
ULONG OutstandingPositionOfSlot(const TxQueue* q, UCHAR slot) {
  const RingIndex* r = q->ring;
  for (ULONG k = 0; k < r->count && k < q->window; k++) {
    const ULONG position = (r->readIndex + k) % kTfdRingEntries;
    if (position % q->window == slot) return position;
  }
  return kTfdRingEntries;
}

// Completes the outstanding command at ring position `position` with `reply`, and as
// refused the entries before it, which the device passed unanswered. The named record is
// taken and the read position moved past it in the hold that takes the refused ones: a
// completion that runs meanwhile (a refused callback that polls the receive ring, another
// processor) never finds the named entry oldest and refuses it. With the scratch array
// free everything goes in that one hold; while another walker holds it, the skipped
// records are marked taken and delivered in batches from the stack, and the positions go
// back with the last batch (a send must not reuse a slot still to be delivered). The
// refusals are delivered first, the named reply last. Entered with `lock` held; returns
// with it released.
void CompleteNamed(TxQueue* q, TxQueueLock& lock, ULONG position, const UCHAR* reply, ULONG length,
                   PVOID polledFlow) {
  RingIndex* r = q->ring;
  const ULONG start = r->readIndex;
  const ULONG skipped = (position - start) & (kTfdRingEntries - 1);
  const ULONG slot = position % q->window;
  TxCompletionRecord named = q->records[slot];
  RtlZeroMemory(&q->records[slot], sizeof(TxCompletionRecord));
  q->ticks = 0;
  q->strikes = 0;
  // Moves the read position past the named entry, unless a flush or another completion
  // went past it meanwhile.
  auto passNamed = [&]() {
    RingIndex* ring = q->ring;
    if (!ring) return;
    const ULONG ahead = (position - ring->readIndex) & (kTfdRingEntries - 1);
    if (ahead > skipped || ahead >= ring->count) return;
    prvTfdResetByteCount(q, position);
    ring->readIndex = (position + 1) % kTfdRingEntries;
    ring->count -= ahead + 1;
  };
  if (ClaimScratch(q)) {
    // The skipped entries and the named one are outstanding: they fit the window.
    ULONG n = 0;
    for (ULONG k = 0; k < skipped; k++) {
      TxCompletionRecord& rec = q->records[(start + k) % q->window];
      if (rec.callback) q->scratch[n++] = TakeRecord(&rec);
    }
    passNamed();
    lock.Release();
    for (ULONG i = 0; i < n; i++) DeliverRefused(q->scratch[i]);
    ReleaseScratch(q);
  } else {
    for (ULONG k = 0; k < skipped; k++) {
      TxCompletionRecord& rec = q->records[(start + k) % q->window];
      if (rec.callback) rec.header |= kTxRecordTaken;
    }
    ULONG next = 0;
    for (;;) {
      TxCompletionRecord batch[kTfdFlushBatch];
      ULONG n = 0;
      // A record a flush or retire took meanwhile has no callback; a slot sent again
      // carries no mark.
      for (; next < skipped && n < kTfdFlushBatch; next++) {
        TxCompletionRecord& rec = q->records[(start + next) % q->window];
        if (rec.callback && (rec.header & kTxRecordTaken)) batch[n++] = TakeRecord(&rec);
      }
      const bool done = next == skipped;
      if (done) passNamed();
      lock.Release();
      for (ULONG i = 0; i < n; i++) DeliverRefused(batch[i]);
      if (done) break;
      lock.Acquire();
    }
  }
  if (polledFlow && !named.second) named.second = polledFlow;
  Deliver(named, TxReply{reply, length, FALSE});
}

}  // namespace

void prvTfdResetByteCount(TxQueue* q, ULONG position) {
  if (!TfdIsNewest(q->chip) || !q->byteCountTable) return;
  auto put = [&](ULONG n) { q->byteCountTable[n] = static_cast<USHORT>((q->byteCountTable[n] & 0xF001) | 1); };
  put(position);
  if (position < kByteCountCopies) put(position + kTfdRingEntries);
}

bool prvTfdReclaimTo(TxQueue* q, ULONG ssn) {
  RingIndex* r = q->ring;
  const ULONG distance = (ssn - r->readIndex) & (kTfdRingEntries - 1);
  if (distance > r->count) {
    BREADCRUMB();
    return false;
  }
  while (r->readIndex != ssn && r->count > 0) {
    // A position given back is answered no more (its MPDU completes by the starting
    // sequence number): a later response naming its slot must find no callback, whose
    // descriptor may be freed by then. One being delivered by another walker is left.
    TxCompletionRecord& rec = q->records[r->readIndex % q->window];
    if (rec.callback && !(rec.header & kTxRecordTaken)) {
      const ULONG header = rec.header;
      rec = TxCompletionRecord{};
      rec.header = header;
    }
    prvTfdResetByteCount(q, r->readIndex);
    r->readIndex = (r->readIndex + 1) % kTfdRingEntries;
    r->count--;
    q->ticks = 0;
    q->strikes = 0;
  }
  return true;
}

NTSTATUS tfdQueueSendComplete(TxQueue* q, const UCHAR* reply, ULONG length, PVOID polledFlow) {
  if (!q || !reply || !q->chip || length < 4) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The flags change under the queue lock (configuration, pointer updates): the choice and
  // the completion it chooses are made in one hold.
  TxQueueLock lock(q);
  const bool aggregation = (q->flags & kTxqFlagAggregation) && !TfdIsCommandQueue(q);
  return aggregation ? prvTfdQueueSendCompleteEx(q, lock, reply, length, polledFlow)
                     : prvTfdQueueSendComplete(q, lock, reply, length, polledFlow);
}

NTSTATUS prvTfdQueueSendComplete(TxQueue* q, const UCHAR* reply, ULONG length, PVOID polledFlow) {
  TxQueueLock lock(q);
  return prvTfdQueueSendComplete(q, lock, reply, length, polledFlow);
}

NTSTATUS prvTfdQueueSendCompleteEx(TxQueue* q, const UCHAR* reply, ULONG length, PVOID polledFlow) {
  TxQueueLock lock(q);
  return prvTfdQueueSendCompleteEx(q, lock, reply, length, polledFlow);
}

NTSTATUS prvTfdQueueSendComplete(TxQueue* q, TxQueueLock& lock, const UCHAR* reply, ULONG length, PVOID polledFlow) {
  RingIndex* r = q->ring;
  if (!r || r->count == 0) {
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (TfdIsCommandQueue(q) && reply[2] != r->readIndex % q->window) {
    // The device answers commands in order, and each reply names its command's slot: the
    // entries before that one were passed without a reply (lost), and are completed as
    // refused, so that one lost reply does not hold every later command back.
    const ULONG position = OutstandingPositionOfSlot(q, reply[2]);
    const TxCompletionRecord& named = q->records[reply[2] % q->window];
    if (position == kTfdRingEntries || reply[0] != static_cast<UCHAR>(named.header) ||
        reply[2] != static_cast<UCHAR>(named.header >> 16)) {
      lock.Release();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    CompleteNamed(q, lock, position, reply, length, polledFlow);
    return STATUS_SUCCESS;
  }
  const ULONG rp = r->readIndex;
  const ULONG slot = rp % q->window;
  TxCompletionRecord rec = q->records[slot];
  if (reply[0] != static_cast<UCHAR>(rec.header)) {
    // Not the oldest entry's reply: dropped; the queue stays where it is (the hang check
    // catches a queue that stops moving).
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  prvTfdResetByteCount(q, rp);
  r->readIndex = (rp + 1) % kTfdRingEntries;
  r->count--;
  q->ticks = 0;
  q->strikes = 0;
  RtlZeroMemory(&q->records[slot], sizeof(TxCompletionRecord));
  lock.Release();
  if (polledFlow && !rec.second) rec.second = polledFlow;
  Deliver(rec, TxReply{reply, length, FALSE});
  return STATUS_SUCCESS;
}

NTSTATUS prvTfdQueueSendCompleteEx(TxQueue* q, TxQueueLock& lock, const UCHAR* reply, ULONG length,
                                   PVOID polledFlow) {
  RingIndex* r = q->ring;
  if (!r || r->count == 0) {
    lock.Release();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG window = q->window;
  const ULONG array = (alonMibFlags(q->chip) & kHwFlagNewest) ? 0x24 : 0x18;
  const ULONG count = length > 4 ? reply[4] : 0;
  // The frame count is the device's: it must fit the window and the response.
  if (length < 5 || count > window || array + 4 * count + 4 > length) {
    lock.Release();
    dbgLogBreadcrumb("prvTfdQueueSendCompleteEx", __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  // The slot frame j names, or kNoSlot for a frame the response skips (a failed status, or
  // a slot beyond the window, which only a single-frame response has to answer for).
  constexpr ULONG kNoSlot = 0xFFFFFFFFu;
  auto slotOf = [&](ULONG j) -> ULONG {
    if (count == 1) return reply[2];
    const UCHAR* status = reply + array + 4 * j;
    return (status[0] & 0x8C) || status[2] >= window ? kNoSlot : status[2];
  };
  // Every named record must be the reply's before anything changes: a mismatch drops the
  // whole response.
  for (ULONG j = 0; j < count; j++) {
    const ULONG slot = slotOf(j);
    if (slot == kNoSlot) {
      // A slot beyond the window comes from the device: skipped.
      if (!(reply[array + 4 * j] & 0x8C)) dbgLogBreadcrumb("prvTfdQueueSendCompleteEx", __LINE__);
      continue;
    }
    if (slot >= window || static_cast<UCHAR>(q->records[slot].header) != reply[0]) {
      lock.Release();
      dbgLogBreadcrumb("prvTfdQueueSendCompleteEx", __LINE__);
      return STATUS_UNSUCCESSFUL;
    }
  }
  USHORT tag = 0;
  if (count != 1) {
    q->aggregatedResponses++;
    tag = static_cast<USHORT>((q->queueIndex << 8) | q->aggregatedResponses);
  }
  // A record with no callback was completed already (an earlier or duplicate response, a
  // flush); one marked taken is being delivered by another walker. Neither is this
  // response's to deliver.
  auto prepare = [&](ULONG j, ULONG slot) -> TxCompletionRecord* {
    TxCompletionRecord& rec = q->records[slot];
    if (!rec.callback || (rec.header & kTxRecordTaken)) {
      dbgLogBreadcrumb("prvTfdQueueSendCompleteEx", __LINE__);
      return nullptr;
    }
    if (!rec.second && polledFlow) rec.second = polledFlow;
    if (rec.first) {
      auto* f = static_cast<MmacFragDesc*>(rec.first);
      f->indexInAggregate = static_cast<USHORT>(count == 1 ? 0 : j);
      f->aggregateTag = tag;
    }
    return &rec;
  };
  auto reclaim = [&]() {
    if (TfdIsBrisel(q->chip)) {
      dbgLogBreadcrumb("GetTxResponseSSN", __LINE__);
    } else if (r->count != 0 && (q->flags & kTxqFlagScheduled)) {
      prvTfdReclaimTo(q, reply[array + 4 * count]);
    }
  };
  const TxReply view{reply, length, FALSE};
  if (ClaimScratch(q)) {
    ULONG collected = 0;
    for (ULONG j = 0; j < count; j++) {
      const ULONG slot = slotOf(j);
      if (slot == kNoSlot) continue;
      if (TxCompletionRecord* rec = prepare(j, slot)) q->scratch[collected++] = TakeRecord(rec);
    }
    reclaim();
    lock.Release();
    for (ULONG i = 0; i < collected; i++) Deliver(q->scratch[i], view);
    ReleaseScratch(q);
    return STATUS_SUCCESS;
  }
  // Another walker delivers from the scratch array: the named records are marked taken
  // now and delivered in batches from the stack, the lock taken again for each. A flush
  // in between delivers (and clears) what it finds, marked or not; a send that reuses a
  // slot writes a fresh header without the mark. The reclaim waits for the last batch, so
  // that no position of a record still to be delivered is given back to the senders.
  for (ULONG j = 0; j < count; j++) {
    const ULONG slot = slotOf(j);
    if (slot == kNoSlot) continue;
    if (TxCompletionRecord* rec = prepare(j, slot)) rec->header |= kTxRecordTaken;
  }
  ULONG next = 0;
  for (;;) {
    TxCompletionRecord batch[kTfdFlushBatch];
    ULONG n = 0;
    for (; next < count && n < kTfdFlushBatch; next++) {
      const ULONG slot = slotOf(next);
      if (slot == kNoSlot) continue;
      TxCompletionRecord& rec = q->records[slot];
      if (rec.callback && (rec.header & kTxRecordTaken)) batch[n++] = TakeRecord(&rec);
    }
    const bool done = next == count;
    if (done) reclaim();
    lock.Release();
    for (ULONG i = 0; i < n; i++) Deliver(batch[i], view);
    if (done) return STATUS_SUCCESS;
    lock.Acquire();
  }
}

NTSTATUS tfdQueueMgrHandleSsnChange(TxQueueManager* m, const UCHAR* report, ULONG length) {
  if (!m || !report) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (length < 27) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  const USHORT index = TfdGet16(report + 24);
  TxQueue* q = tfdQueueMgrGetQueue(m, index);
  if (!q) return STATUS_UNSUCCESSFUL;
  TxQueueLock lock(q);
  if (q->ring && q->ring->count != 0 && (q->flags & kTxqFlagScheduled)) prvTfdReclaimTo(q, report[26]);
  return STATUS_SUCCESS;
}

NTSTATUS tfdQueueFlush(TxQueue* q) { return prvTfdQueueFlush(q, TRUE); }

NTSTATUS prvTfdQueueFlush(TxQueue* q, BOOLEAN device) {
  if (!q) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The device may not have read the entries yet: it would read them after their buffers
  // went back. It is moved past them before any is completed (Brisel has no read position
  // to move; a removed device reads nothing).
  device = device && q->nal && q->chip && !TfdIsBrisel(q->chip) && !nalDeviceRemoved(q->nal);
  // Normally one pass into the queue's scratch array. While another flush or aggregated
  // completion delivers from that array, the entries go in batches through a small array
  // on the stack, the lock taken again for each batch: nothing is allocated either way.
  // The flush ends at the write position it found: entries that callbacks send again are
  // left for their replies. Each record is cleared as it is copied, so that no response
  // or batch that runs meanwhile delivers it a second time.
  TxQueueLock lock(q);
  if (RingIndex* r = q->ring) {
    const ULONG end = r->writeIndex;
    if (device && end != r->readIndex) prvTfdQueuePassDevice(q, end);
    RetireUpTo(q, lock, end);
  }
  q->ticks = 0;
  q->strikes = 0;
  return STATUS_SUCCESS;
}

namespace {

template <typename Names>
void ForgetRecords(TxQueue* q, Names names) {
  TxQueueLock lock(q);
  if (!q->records) return;
  for (ULONG slot = 0; slot < q->window; slot++) {
    TxCompletionRecord& rec = q->records[slot];
    if (names(rec) && rec.callback && !(rec.header & kTxRecordTaken)) {
      const ULONG header = rec.header;
      rec = TxCompletionRecord{};
      rec.header = header;
    }
  }
}

}  // namespace

void tfdQueueForgetRecords(TxQueue* q, const void* first) {
  ForgetRecords(q, [first](const TxCompletionRecord& rec) { return rec.first == first; });
}

void tfdQueueForgetContext(TxQueue* q, const void* context) {
  ForgetRecords(q, [context](const TxCompletionRecord& rec) { return rec.context == context; });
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
    if (q->ticks >= 3 && rp == q->lastReadSeen) {
      BREADCRUMB();
      q->stallCount++;
      q->strikes++;
      if (q->strikes > 1 || !(nalReadRegDirect(q->nal, hwreg::kSleepStatus) & 1)) {
        BREADCRUMB();
        return TRUE;
      }
      // First strike while the device sleeps: wake it by MAC access taken and dropped.
      nalSetConstMacAccess(q->nal);
      nalReleaseConstMacAccess(q->nal);
    }
    if (q->ring && q->ring->count != 0 && !(q->flags & kTxqFlagAggregation)) q->ticks++;
    q->lastReadSeen = rp;
  }
  return FALSE;
}
