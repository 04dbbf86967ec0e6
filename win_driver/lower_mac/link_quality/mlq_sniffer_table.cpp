// The smart sniffer's link table: 32 records hashed into 64 buckets by their ordered
// address pair, shared by two requesters. Every function here runs under the context's
// lock (or before any flow can reach the context).
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

ULONG64 systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

// Sorts the pair so that a is never greater than b. Both directions of a link thus give one key,
// and swapped addresses still find the same record.
void order(const UCHAR* first, const UCHAR* second, const UCHAR** a, const UCHAR** b) {
  const bool swap = prvmSnifferStatsCompareAddresses(first, second) > 0;
  *a = swap ? second : first;
  *b = swap ? first : second;
}

// Keeps the addresses, and leaves lastSequence alone so that loss counting carries over the period
// boundary. With samples at zero the averages start afresh, and old ring bytes are not read.
void clearPeriod(SnifferLinkRecord* r, ULONG64 now) {
  UCHAR f[6], s[6];
  RtlCopyMemory(f, r->stats.addressF, 6);
  RtlCopyMemory(s, r->stats.addressS, 6);
  RtlZeroMemory(&r->stats, sizeof(r->stats));
  RtlCopyMemory(r->stats.addressF, f, 6);
  RtlCopyMemory(r->stats.addressS, s, 6);
  r->samples[0] = r->samples[1] = 0;
  r->startTime = now;
}

void freeRecord(SnifferStatsContext* c, SnifferLinkRecord* r) {
  // Unlinking finds the bucket from r->a and r->b, so the key must still be intact here. It also
  // clears r->next, so a caller cannot walk on from a freed record.
  prvmSnifferStatsUnlinkLink(c, r);
  r->inUse = 0;
  r->requesters = 0;
  c->freeRecords++;
}

}  // namespace

int prvmSnifferStatsCompareAddresses(const UCHAR* x, const UCHAR* y) {
  for (ULONG i = 0; i < 6; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

ULONG prvmSnifferStatsHash(const UCHAR* a, const UCHAR* b) {
  ULONG h = 6;
  // Rotates by four bits before mixing in each byte, which makes the order of the addresses count:
  // callers must pass the sorted pair. From 6, a first byte of 0xAB gives 0x60 ^ 0xAB = 0xCB.
  for (ULONG i = 0; i < 12; i++) h = ((h << 4) | (h >> 28)) ^ (i < 6 ? a[i] : b[i - 6]);
  return (h ^ (h >> 10) ^ (h >> 20)) & (kSnifferBuckets - 1);
}

SnifferLinkRecord* prvmSnifferStatsFindLink(SnifferStatsContext* c, const UCHAR* a, const UCHAR* b) {
  for (SnifferLinkRecord* r = c->buckets[prvmSnifferStatsHash(a, b)]; r; r = r->next)
    if (prvmSnifferStatsCompareAddresses(r->a, a) == 0 && prvmSnifferStatsCompareAddresses(r->b, b) == 0) return r;
  return nullptr;
}

// A record of the same key already in the list is replaced in its place.
void prvmSnifferStatsInsertLink(SnifferStatsContext* c, SnifferLinkRecord* record) {
  SnifferLinkRecord** link = &c->buckets[prvmSnifferStatsHash(record->a, record->b)];
  for (; *link; link = &(*link)->next) {
    SnifferLinkRecord* r = *link;
    if (prvmSnifferStatsCompareAddresses(r->a, record->a) == 0 &&
        prvmSnifferStatsCompareAddresses(r->b, record->b) == 0) {
      // The new record takes over the old one's successor, and links stays as it is because the
      // list does not grow.
      record->next = r->next;
      *link = record;
      r->next = nullptr;
      return;
    }
  }
  record->next = c->buckets[prvmSnifferStatsHash(record->a, record->b)];
  c->buckets[prvmSnifferStatsHash(record->a, record->b)] = record;
  c->links++;
}

void prvmSnifferStatsUnlinkLink(SnifferStatsContext* c, SnifferLinkRecord* record) {
  // Matches the record itself, not its key. When it is not in the bucket, links is left untouched.
  for (SnifferLinkRecord** link = &c->buckets[prvmSnifferStatsHash(record->a, record->b)]; *link;
       link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      record->next = nullptr;
      c->links--;
      return;
    }
  }
}

void mSmartSnifferInitContext(SnifferStatsContext* c) {
  RtlZeroMemory(c, sizeof(*c));
  KeInitializeSpinLock(&c->lock);
  c->freeRecords = kSnifferLinkRecords;
  c->clearTime = systemTime();
}

NDIS_STATUS mSnifferStatsAddPair(SnifferStatsContext* c, const UCHAR* first, const UCHAR* second, ULONG mask) {
  if (!c || !first || !second) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const UCHAR *a, *b;
  order(first, second, &a, &b);
  if (SnifferLinkRecord* r = prvmSnifferStatsFindLink(c, a, b)) {
    // A repeated add by the same requester is refused, so manageLinks does not count the link
    // twice.
    if (r->requesters & mask) return NDIS_STATUS_NOT_ACCEPTED;
    r->requesters |= mask;
    // Requester 0's eviction takes its oldest add: joining a link renumbers it.
    if (mask & 1) r->order = c->orderCounter++;
    return NDIS_STATUS_SUCCESS;
  }
  SnifferLinkRecord* r = nullptr;
  for (SnifferLinkRecord& candidate : c->records) {
    if (!candidate.inUse) {
      r = &candidate;
      break;
    }
  }
  if (!r) return STATUS_UNSUCCESSFUL;
  RtlZeroMemory(r, sizeof(*r));
  r->inUse = 1;
  r->requesters = mask;
  RtlCopyMemory(r->a, a, 6);
  RtlCopyMemory(r->b, b, 6);
  // The statistics keep the order in which the pair was first given, unlike the sorted key. linkOf
  // compares the receiver with addressF to choose the direction, and a second requester joining
  // with the addresses swapped does not change it.
  RtlCopyMemory(r->stats.addressF, first, 6);
  RtlCopyMemory(r->stats.addressS, second, 6);
  r->order = c->orderCounter++;
  r->startTime = systemTime();
  // Zero is a valid sequence control, so the zeroed record needs this marker: otherwise a first
  // frame numbered 100 would count 99 lost.
  for (auto& direction : r->lastSequence)
    for (USHORT& sequence : direction) sequence = kSnifferNoSequence;
  c->freeRecords--;
  prvmSnifferStatsInsertLink(c, r);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSnifferStatsRemovePair(SnifferStatsContext* c, const UCHAR* first, const UCHAR* second, ULONG mask) {
  if (!c || !first || !second) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const UCHAR *a, *b;
  order(first, second, &a, &b);
  SnifferLinkRecord* r = prvmSnifferStatsFindLink(c, a, b);
  if (!r || !(r->requesters & mask)) return STATUS_UNSUCCESSFUL;
  r->requesters &= ~mask;
  // The record, with its statistics, stays while the other requester still holds it.
  if (!r->requesters) freeRecord(c, r);
  return NDIS_STATUS_SUCCESS;
}

void mSnifferStatsRemoveAllPairs(SnifferStatsContext* c, ULONG mask) {
  // Walks the record array, not the buckets, because freeRecord changes the chains.
  for (SnifferLinkRecord& r : c->records) {
    if (!r.inUse || !(r.requesters & mask)) continue;
    r.requesters &= ~mask;
    if (!r.requesters) freeRecord(c, &r);
  }
}

BOOLEAN mSnifferStatsIsEmpty(const SnifferStatsContext* c) { return c->links == 0; }

// The candidates are always requester 0's links, whatever the mask. In manageLinks the pair just
// added has the newest order, so an older one goes, and the caller lowers the count itself.
void mSnifferStatsRemoveEarliest(SnifferStatsContext* c, ULONG mask) {
  SnifferLinkRecord* earliest = nullptr;
  for (SnifferLinkRecord* head : c->buckets)
    for (SnifferLinkRecord* r = head; r; r = r->next)
      if ((r->requesters & 1) && (!earliest || r->order < earliest->order)) earliest = r;
  if (!earliest) return;
  earliest->requesters &= ~mask;
  if (!earliest->requesters) freeRecord(c, earliest);
}

void mSnifferClearStats(SnifferStatsContext* c, ULONG64 now) {
  for (SnifferLinkRecord* head : c->buckets)
    for (SnifferLinkRecord* r = head; r; r = r->next) clearPeriod(r, now);
  c->channelTime = 0;
  c->clearTime = now;
}

ULONG prvmSnifferStatsCollectEntries(SnifferStatsContext* c, ULONG mask, ULONG64 now, SnifferLinkStatistics* entries,
                                     ULONG capacity) {
  ULONG n = 0;
  for (SnifferLinkRecord* head : c->buckets) {
    // The capacity check matters because indicate sizes its buffer under an earlier hold of the
    // lock, and links may have been added since.
    for (SnifferLinkRecord* r = head; r && n < capacity; r = r->next) {
      if (!(r->requesters & mask)) continue;
      // Counted in 100 ns units: a 200 ms period gives about 2,000,000, and 32 bits last for about
      // 429 seconds.
      r->stats.elapsed = static_cast<ULONG>(now - r->startTime);
      RtlCopyMemory(&entries[n++], &r->stats, sizeof(SnifferLinkStatistics));
    }
  }
  return n;
}
