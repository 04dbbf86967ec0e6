// Scan results: the channel history, the BSS-count maps, the SSID statistics of past
// connections, the start channel, and the scan service's diagnostic views.
#include "platform/ndis/ndis.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

namespace {

constexpr char kSeparator[] = "=====================================================================================\n";

// Zero is a valid record index, so the links need -1 to mean the end of a list. The list heads
// stay 0 until prvHscnSortAllChannels sets them.
void clearMap(ChannelMap* map) {
  NdisZeroMemory(map, sizeof(*map));
  for (ChannelMapRecord& r : map->records) r.next = -1;
}

// Two empty SSIDs count as equal, and their pointers are not read.
bool sameSsid(const UCHAR* a, ULONG aLength, const UCHAR* b, ULONG bLength) {
  return aLength == bLength && (aLength == 0 || NdisEqualMemory(a, b, aLength));
}

// Band, channel and SSID of a BSS record, from its table header.
struct BssPlace {
  ULONG band;
  ULONG channel;
  ULONG ssidLength;
  // Points into the table record itself, so it may be used only while the BSS table lock is held.
  const UCHAR* ssid;
};
bool bssPlace(MibBssTable* table, void* record, BssPlace* out) {
  MibBssEntryHeader* h = mibBssTblGetHeader(table, record);
  if (!h || !h->valid) return false;
  out->band = h->key[0] ? 1 : 0;
  out->channel = h->channel;
  // The length is stored low byte first at an odd offset, so it is put together byte by byte: 05
  // 00 00 00 gives 5.
  out->ssidLength = ULONG(h->key[7]) | ULONG(h->key[8]) << 8 | ULONG(h->key[9]) << 16 | ULONG(h->key[10]) << 24;
  // The limit of 32 bounds the later copy into SsidStatsEntry and the comparisons, whatever the
  // record holds.
  if (out->ssidLength > 32) out->ssidLength = 32;
  out->ssid = h->key + 11;
  return true;
}

// Runs `fn` on every live ordinary BSS record under the BSS table's lock.
template <typename Fn>
NDIS_STATUS forEachBss(HmacScanService* s, Fn fn) {
  // `fn` runs with the BSS table lock held, so it must not take that lock again or keep the SSID
  // pointer it is given. Records without a valid header are skipped. Any failure to list the
  // records is reported as STATUS_UNSUCCESSFUL.
  Mib* mib = hscnMib(s);
  if (!mib || !mib->bssTable) return STATUS_UNSUCCESSFUL;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  MibRecordIterator* it = nullptr;
  NDIS_STATUS status = mibBssTblGetAllRecords(mib->bssTable, 0UL, &it);
  if (status == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    for (NDIS_STATUS more = mibRecordIteratorMoveFirst(it, &record); more == NDIS_STATUS_SUCCESS && record;
         more = mibRecordIteratorMoveNext(it, &record)) {
      BssPlace place;
      if (bssPlace(mib->bssTable, record, &place)) fn(place);
    }
    // The iterator is freed before the lock is released.
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(mib, &lock);
  return status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

const char* yesNo(bool v) { return v ? "YES" : "NO"; }

void prvhScanVornPrintScanJobInfo(HmacScanService* s, VornTextBuffer* t, const LastScanJobRecord& r, bool directed,
                                  ULONG band) {
  vornBufferPrintf(t, "Last %s scan on band ", directed ? "directed" : "full");
  vornBufferPrintf(t, "%s\n", band == 0 ? "2.4GHz" : "5.2GHz");
  // hscnRecordIssue sets issueTime at each issue, so 0 means this kind of scan has not been
  // issued.
  if (r.issueTime == 0) {
    vornBufferPrintf(t, "No scan performed until now\n");
    return;
  }
  (void)s;
  vornBufferPrintf(t, "Scan timeout: %d (ms). ", static_cast<int>(r.timeout));
  // Times are in units of 100 ns: a difference of 50000000 prints as 5 seconds. The intervals
  // below are divided by 10000 to give milliseconds.
  vornBufferPrintf(t, "Time from last scan: %d (sec)\n", static_cast<int>((hscnNow() - r.issueTime) / 10000000));
  vornBufferPrintf(t, "bFromOid: %s\n", yesNo(r.params[ScanRequestParams::fromOid]));
  vornBufferPrintf(t, "bForced: %s\n", yesNo(r.params[ScanRequestParams::forced]));
  if (!directed) {
    vornBufferPrintf(t, "suspendTime: %d, ", static_cast<int>(jobRd32(r.params, ScanRequestParams::suspendTime)));
    vornBufferPrintf(t, "maxOutOfChTime: %d, ", static_cast<int>(jobRd32(r.params, ScanRequestParams::maxOutOfChTime)));
    vornBufferPrintf(t, "FragRatio: %d, ", static_cast<int>(jobRd32(r.params, ScanRequestParams::fragRatio)));
    vornBufferPrintf(t, "IsFragmented: %d, ", r.params[ScanRequestParams::isFragmented]);
    vornBufferPrintf(t, "LastFragDwellTime: %d, ", jobRd16(r.params, ScanRequestParams::lastFragDwellTime));
    vornBufferPrintf(t, "rxChainMode: %d\n", static_cast<int>(jobRd32(r.params, ScanRequestParams::rxChainMode)));
    vornBufferPrintf(t, "Scan intervals (ms): ");
    ULONG printed = 0;
    for (ULONG i = 0; i < 20; i++) {
      // intervals is a ring whose next index points at the oldest entry, so starting there prints
      // oldest to newest. With next at 3 the order is 3 to 19, then 0 to 2. Slots still at 0 have
      // not been filled and are skipped.
      const ULONG at = (r.next + i) % 20;
      if (r.intervals[at] == 0) continue;
      vornBufferPrintf(t, "%d", static_cast<int>(r.intervals[at] / 10000));
      if (i != 19) vornBufferPrintf(t, ", ");
      if (++printed == 10) vornBufferPrintf(t, "\n                     ");
    }
    vornBufferPrintf(t, " (most new)\n");
    vornBufferPrintf(t, "channelCount: %d\n", r.params[ScanRequestParams::channelCount]);
  }
  const ULONG count = r.params[ScanRequestParams::channelCount];
  if (count) {
    vornBufferPrintf(t, "%s", kSeparator);
    vornBufferPrintf(t, "| ID  | TYPE    | DWELL TIME | Probe OPT |#| ID  | TYPE    | DWELL TIME | Probe OPT |\n|");
    ULONG shown = 0;
    // All entries are looked at, not just the first channelCount, and the pending ones are
    // printed. The record is a copy made at issue, so channel results that clear pending in the
    // running job do not change this table.
    for (ULONG i = 0; i < ScanRequestParams::kMaxChannels; i++) {
      const UCHAR* e = r.params + ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry;
      if (e[ScanChannelEntry::pending] != 1) continue;
      vornBufferPrintf(t, " %-3d | ", e[ScanChannelEntry::channel]);
      // Bit 0 selects active or passive and with it the dwell time shown; bits 1 to 20 are the
      // probe options. A mask of 0x0B prints as ACTIVE with options 1 and 3.
      const ULONG mask = jobRd32(e, ScanChannelEntry::probeMask);
      if (mask & 1)
        vornBufferPrintf(t, "ACTIVE  | %-3d        | ", jobRd16(e, ScanChannelEntry::activeDwell));
      else
        vornBufferPrintf(t, "PASSIVE | %-3d        | ", jobRd16(e, ScanChannelEntry::passiveDwell));
      ULONG bits = 0;
      for (ULONG k = 1; k <= 20; k++) {
        if (mask & (1UL << k)) {
          vornBufferPrintf(t, "%d ", static_cast<int>(k));
          bits++;
        }
      }
      // Each option not set is replaced by blanks, which keeps the columns roughly in line.
      for (ULONG k = bits; k < 20; k++) vornBufferPrintf(t, "  ");
      shown++;
      // Two channels share a row, so an odd count ends in the middle of one and the blank half is
      // filled in below.
      vornBufferPrintf(t, (shown & 1) ? "  |#|" : "  |\n|");
    }
    if (directed || (shown & 1)) vornBufferPrintf(t, "                                        |\n|");
  }
  // The number of entries read is limited to the array size, while the count printed below is the
  // stored one, so a bad value stays visible.
  const ULONG ssids = r.params[ScanRequestParams::ssidCount] > ScanRequestParams::kMaxSsids
                          ? ScanRequestParams::kMaxSsids
                          : r.params[ScanRequestParams::ssidCount];
  vornBufferPrintf(t, " ssidCount: %-1d                                                                      |\n",
                   r.params[ScanRequestParams::ssidCount]);
  if (ssids) {
    vornBufferPrintf(t, "| Length | SSID                                                                     |\n");
    for (ULONG k = 0; k < ssids; k++) {
      const UCHAR* e = r.params + ScanRequestParams::ssids + k * ScanRequestParams::kSsidEntry;
      ULONG length = jobRd32(e, 0);
      // The limited length is used for reading the SSID bytes; the length column shows the stored
      // value.
      if (length > 32) length = 32;
      vornBufferPrintf(t, "| %-3d    |", static_cast<int>(jobRd32(e, 0)));
      // Printed by its length, padded to 32: an SSID holds no terminator.
      vornBufferPrintf(t, "%-32.*s                                          |\n", static_cast<int>(length),
                       reinterpret_cast<const char*>(e + 4));
    }
  }
}

// The lower MAC's scan chains of the last scan; NDIS_STATUS_INVALID_LENGTH (all four read
// as 0) when the record cannot be read whole.
NDIS_STATUS prvhScanVornPrintMmacOrdinals(HmacScanService* s, VornTextBuffer* t) {
  static const char* const kTx[] = {"None", "A", "B", "C"};
  // The index is a bit mask with A as 1, B as 2 and C as 4, so 5 selects "AC".
  static const char* const kRx[] = {"None", "A", "B", "AB", "C", "AC", "BC", "ABC"};
  ULONG chains[4] = {};
  USHORT length = sizeof(chains);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The length goes in as the buffer size and must come back unchanged; a shorter record counts as
  // a failure.
  if (hmacAlPtQueryOrdinal(s->head.fp, static_cast<USHORT>(MIB_VL_SCAN_CHAINS), chains, &length) !=
          NDIS_STATUS_SUCCESS ||
      length != sizeof(chains)) {
    BREADCRUMB();
    // A failed query may have filled part of the array, so it is cleared again and all four chains
    // print as "None".
    NdisZeroMemory(chains, sizeof(chains));
    status = NDIS_STATUS_INVALID_LENGTH;
  }
  // The array holds Rx for both bands first, then Tx for both bands. The masks 3 and 7 keep each
  // index inside its name table whatever the lower MAC returned.
  vornBufferPrintf(t, "Last Tx chains: 2.4GHz: %s, ", kTx[chains[2] & 3]);
  vornBufferPrintf(t, "5.2GHz: %s\n", kTx[chains[3] & 3]);
  vornBufferPrintf(t, "Last Rx chain 2.4GHz: %s, ", kRx[chains[0] & 7]);
  vornBufferPrintf(t, "5.2GHz: %s\n", kRx[chains[1] & 7]);
  return status;
}

}  // namespace

// Maps band and channel to one of 180 records: 0 to 13 for 2.4 GHz and 14 to 179 for 5.2 GHz. Band
// 0 channel 6 gives 6, band 1 channel 36 gives 50 and channel 165 gives 179. Channel 14 in band 0
// is refused, since 14 is where the second band starts. Callers must check for -1 before indexing.
LONG hscnFlatIndex(ULONG band, ULONG channel) {
  if (band == 0) return channel <= 13 ? static_cast<LONG>(channel) : -1;
  if (band == 1) return channel <= 165 ? static_cast<LONG>(14 + channel) : -1;
  return -1;
}

// An SSID counts as hidden when it is empty, starts with a zero byte or is a single space. The
// length is tested first so that ssid[0] is not read for an empty one.
bool hscnSsidHidden(const UCHAR* ssid, ULONG length) {
  return length == 0 || ssid[0] == 0 || (length == 1 && ssid[0] == ' ');
}

NDIS_STATUS prvHscnInitScanTimesOrds(HmacScanService* s) {
  Mib* mib = hscnMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibOrdTblSet(mib->ordTable, MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME, 600);
  mibOrdTblSet(mib->ordTable, MIB_SCAN_SUSPEND_TIME, 100);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHscnResetStats(HmacScanService* s) {
  // The service's own statistics are cleared before anything that can fail, so they are reset even
  // when the MIB is missing or the allocation fails.
  NdisZeroMemory(s->ssidStats, sizeof(s->ssidStats));
  clearMap(&s->knownMap);
  clearMap(&s->otherMap);
  // Slot 0 is a real slot, so unused recency positions need their own marker rather than 0.
  for (UCHAR& r : s->recency) r = kRecencyEmpty;
  Mib* mib = hscnMib(s);
  if (!mib) return STATUS_UNSUCCESSFUL;
  auto* zeros = static_cast<UCHAR*>(OsAllocateZeroedMemory(kChannelHistorySlot));
  if (!zeros) return STATUS_INSUFFICIENT_RESOURCES;
  const NDIS_STATUS status = mibOrdVarLenTblSetLocked(mib, MIB_VAR_CHANNEL_SCAN_HISTORY, kChannelHistorySlot, zeros);
  OsFreeMemory(zeros);
  return status;
}

NDIS_STATUS prvHscnNicChannelResult(HmacScanService* s, MacEvent* event) {
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  if (!record || event->length < sizeof(StatusEventRecord) || !record->data) return WDRV_STATUS_BAD_ARGUMENT;
  // Bytes 4 and 5 are read below, so at least six are needed.
  if (record->length < 6) return NDIS_STATUS_INVALID_DATA;
  const auto* data = static_cast<const UCHAR*>(record->data);
  const UCHAR channel = data[4];
  // The NIC's band byte runs opposite to the band numbers used here: 1 means 2.4 GHz (band 0) and
  // 0 means 5.2 GHz (band 1). Any other value gives no history record.
  const UCHAR bandByte = data[5];
  Mib* mib = hscnMib(s);
  if (!mib || !mib->varLenTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A channel outside the 180 records changes no history.
  const LONG flat = bandByte == 1 ? hscnFlatIndex(0, channel) : bandByte == 0 ? hscnFlatIndex(1, channel) : -1;
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  imibAquireTblLock(mib, &lock);
  auto* history = static_cast<ChannelMap*>(mibOrdVarLenTblGet(mib->varLenTable, MIB_VAR_CHANNEL_SCAN_HISTORY));
  if (history && flat >= 0) {
    history->records[flat].resultCount++;
    history->records[flat].lastResultTime = hscnNow();
  }
  imibReleaseTblLock(mib, &lock);
  // Checked after the release so that this exit does not leave the table locked.
  if (!history) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The channel is marked done in the running job even when it has no history record. The first
  // matching entry is cleared and the search stops there.
  if (ScanJob* job = s->currentJob) {
    for (ULONG i = 0; i < jobCount(job) && i < ScanRequestParams::kMaxChannels; i++) {
      UCHAR* e = jobChannel(job, i);
      if (e[ScanChannelEntry::channel] == channel) {
        e[ScanChannelEntry::pending] = 0;
        break;
      }
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Counts the BSSs on each channel anew: knownMap takes those whose SSID is in the connection
// statistics, otherMap the rest. Hidden SSIDs and channels without a flat index are left out of
// both.
NDIS_STATUS prvHscnUpdateChannelMaps(HmacScanService* s) {
  clearMap(&s->knownMap);
  clearMap(&s->otherMap);
  forEachBss(s, [s](const BssPlace& b) {
    if (hscnSsidHidden(b.ssid, b.ssidLength)) return;
    const LONG flat = hscnFlatIndex(b.band, b.channel);
    if (flat < 0) return;
    bool known = false;
    for (ULONG p = 0; p < s->ssidStatsLength && p < kSsidStatsSlots; p++) {
      const UCHAR slot = s->recency[p];
      // A recency position may hold the empty marker, so the slot number is checked before it is
      // used as an index.
      if (slot >= kSsidStatsSlots || !s->ssidStats[slot].valid) continue;
      if (sameSsid(s->ssidStats[slot].ssid, s->ssidStats[slot].ssidLength, b.ssid, b.ssidLength)) {
        known = true;
        break;
      }
    }
    (known ? s->knownMap : s->otherMap).records[flat].bssCount++;
  });
  return NDIS_STATUS_SUCCESS;
}

// The records stay where they are, because their position is the channel; just an index array is
// sorted and then written out as links. Counts of 2, 5, 0 give head 1, then 1 to 0, 0 to 2, and -1
// at the end. `count` must not exceed 166, the size of that array.
void prvHscnSortChannelMap(ChannelMapRecord* records, ULONG count, SHORT* head, bool byTime) {
  SHORT order[166];
  for (ULONG i = 0; i < count; i++) order[i] = static_cast<SHORT>(i);
  for (ULONG p = 1; p < count; p++) {
    for (ULONG j = 0; j + p < count; j++) {
      const ChannelMapRecord& l = records[order[j]];
      const ChannelMapRecord& r = records[order[j + 1]];
      // By time the longest unheard channel comes first; by count the most crowded. Equal times
      // are swapped too, so three channels all at 0 end up as 2, 1, 0. The number of passes is
      // fixed for this reason: a loop that ran until nothing was swapped would never end on equal
      // times.
      const bool swap = byTime ? l.lastResultTime >= r.lastResultTime : l.bssCount < r.bssCount;
      if (swap) {
        const SHORT t = order[j];
        order[j] = order[j + 1];
        order[j + 1] = t;
      }
    }
  }
  *head = count ? order[0] : -1;
  for (ULONG i = 0; i < count; i++) records[order[i]].next = i + 1 < count ? order[i + 1] : -1;
}

void prvHscnSortAllChannels(HmacScanService* s) {
  for (ChannelMap* map : {&s->knownMap, &s->otherMap}) {
    prvHscnSortChannelMap(map->records, 14, &map->head[0], false);
    // Each band is sorted as its own array, so heads and links count from the start of the band:
    // 36 in the second list means records[14 + 36].
    prvHscnSortChannelMap(map->records + 14, 166, &map->head[1], false);
  }
  // The history belongs to the MIB and is sorted under its table lock. If the table is missing,
  // the two maps above are still sorted.
  Mib* mib = hscnMib(s);
  if (!mib || !mib->varLenTable) return;
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  imibAquireTblLock(mib, &lock);
  if (auto* history = static_cast<ChannelMap*>(mibOrdVarLenTblGet(mib->varLenTable, MIB_VAR_CHANNEL_SCAN_HISTORY))) {
    prvHscnSortChannelMap(history->records, 14, &history->head[0], true);
    prvHscnSortChannelMap(history->records + 14, 166, &history->head[1], true);
  }
  imibReleaseTblLock(mib, &lock);
}

// Keeps the statistics as a small cache: a known SSID is updated in place, a new one takes a free
// slot, and when none is free it replaces the entry with the oldest connection. recency lists the
// slot numbers, latest connection first.
void prvHscnUpdateSsidStats(HmacScanService* s, const SsidStatsEntry* entry) {
  const ULONG slots = s->ssidStatsLength > kSsidStatsSlots ? kSsidStatsSlots : s->ssidStatsLength;
  LONG freeSlot = -1, oldest = -1;
  auto toFront = [s](UCHAR slot) {
    // If the slot is not listed, the last position is used and its old value drops out. Moving
    // slot 1 to the front of 2, 0, 1 gives 1, 2, 0.
    ULONG at = kSsidStatsSlots - 1;
    for (ULONG p = 0; p < kSsidStatsSlots; p++) {
      if (s->recency[p] == slot) {
        at = p;
        break;
      }
    }
    for (ULONG p = at; p > 0; p--) s->recency[p] = s->recency[p - 1];
    s->recency[0] = slot;
  };
  for (ULONG i = 0; i < slots; i++) {
    SsidStatsEntry& e = s->ssidStats[i];
    if (!e.valid) {
      freeSlot = static_cast<LONG>(i);
      continue;
    }
    // A hidden SSID matches no entry, so each such connection takes a free slot or the oldest one.
    if (!hscnSsidHidden(entry->ssid, entry->ssidLength) &&
        sameSsid(e.ssid, e.ssidLength, entry->ssid, entry->ssidLength)) {
      e.lastConnectionTime = entry->lastConnectionTime;
      e.lastConn = entry->lastConn;
      e.connectionCount++;
      toFront(static_cast<UCHAR>(i));
      return;
    }
    if (oldest < 0 || e.lastConnectionTime < s->ssidStats[oldest].lastConnectionTime) oldest = static_cast<LONG>(i);
  }
  if (freeSlot >= 0) {
    s->ssidStats[freeSlot] = *entry;
    // A free slot has no place in the list to move from, so all positions shift back by one
    // without a search.
    for (ULONG p = kSsidStatsSlots - 1; p > 0; p--) s->recency[p] = s->recency[p - 1];
    s->recency[0] = static_cast<UCHAR>(freeSlot);
    return;
  }
  // With ssidStatsLength at 0 there is neither a free nor an oldest slot, and nothing is stored.
  if (oldest >= 0) {
    s->ssidStats[oldest] = *entry;
    toFront(static_cast<UCHAR>(oldest));
  }
}

NDIS_STATUS prvHscnUpdateLastConnInfo(HmacScanService* s) {
  Mib* mib = hscnMib(s);
  if (!mib || !mib->bssTable) return STATUS_UNSUCCESSFUL;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  // The SSID is copied while the table is locked, since `place` points into it. The statistics are
  // updated from this local copy after the release.
  SsidStatsEntry entry{};
  bool have = false;
  if (void* active = mibBssTblGetActive(mib->bssTable)) {
    BssPlace place;
    if (bssPlace(mib->bssTable, active, &place)) {
      entry.valid = 1;
      entry.ssidLength = place.ssidLength;
      NdisMoveMemory(entry.ssid, place.ssid, place.ssidLength);
      entry.lastConnectionTime = hscnNow();
      entry.lastConn = {static_cast<LONG>(place.band), static_cast<UCHAR>(place.channel), 0};
      entry.connectionCount = 1;
      have = true;
    }
  }
  imibReleaseTblLock(mib, &lock);
  if (have) prvHscnUpdateSsidStats(s, &entry);
  return NDIS_STATUS_SUCCESS;
}

// Picks the channel to start from, with later steps overriding earlier ones: the latest
// connection, then the last connection to the policy's SSID, then the IBSS channel if there is
// still none. Channel 0 means no preference. The maps are rebuilt and sorted on the way, so they
// are current when this returns.
NDIS_STATUS prvHscnGetLastConnInfo(HmacScanService* s, LastConnInfo* out, ULONG* singleBand) {
  prvHscnUpdateChannelMaps(s);
  prvHscnSortAllChannels(s);
  *out = {0, 0, 0};
  const UCHAR first = s->recency[0];
  // The front position may still hold the empty marker, hence the range check before the lookup.
  if (first < kSsidStatsSlots && s->ssidStats[first].valid) *out = s->ssidStats[first].lastConn;
  HscnPolicyView policy;
  if (hscnReadPolicy(s, &policy) && policy.flags == 0) {
    if (!hscnSsidHidden(policy.ssid, policy.ssidLength)) {
      for (ULONG i = 0; i < kSsidStatsSlots; i++) {
        const SsidStatsEntry& e = s->ssidStats[i];
        if (e.valid && sameSsid(e.ssid, e.ssidLength, policy.ssid, policy.ssidLength)) {
          *out = e.lastConn;
          break;
        }
      }
    }
    if (out->channel == 0 && policy.infrastructureMode == 0)
      *out = {static_cast<LONG>(policy.ibssBand), policy.ibssChannel, 0};
  }
  const ULONG bandType = hscnReg(s, kHmacRegBandType);
  if (bandType == 0 || bandType == 1) {
    *singleBand = 1;
    // A start channel in the wrong band is dropped, not converted: band 0 channel 6 with bandType
    // 1 becomes band 1 channel 0. Values other than 0 and 1 leave both bands open.
    if (static_cast<ULONG>(out->band) != bandType) *out = {static_cast<LONG>(bandType), 0, 0};
  } else {
    *singleBand = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHscnGetSsidMatchedChannels(HmacScanService* s, const UCHAR* ssid, ULONG ssidLength, UCHAR* map180) {
  // The caller's buffer must hold kChannelMapRecords bytes. It is cleared first, so it reads as no
  // match when the BSS table cannot be read.
  NdisZeroMemory(map180, kChannelMapRecords);
  return forEachBss(s, [&](const BssPlace& b) {
    if (hscnSsidHidden(b.ssid, b.ssidLength) || !sameSsid(b.ssid, b.ssidLength, ssid, ssidLength)) return;
    const LONG flat = hscnFlatIndex(b.band, b.channel);
    if (flat >= 0) map180[flat] = 1;
  });
}

void hscnRecordIssue(HmacScanService* s, const ScanJob* job, ULONG timeout) {
  const ULONG band = jobBand(job) ? 1 : 0;
  const ULONG directed = jobCount(job) == 1 ? 1 : 0;
  // There is one record per band and kind: 0 and 1 for full and directed at 2.4 GHz, 2 and 3 at
  // 5.2 GHz. A job with exactly one channel counts as directed.
  LastScanJobRecord& r = s->lastJobs[band * 2 + directed];
  NdisMoveMemory(r.params, job->params, ScanRequestParams::kParamsLength);
  r.timeout = timeout;
  const LONGLONG now = hscnNow();
  // The first issue has no earlier one to measure from, so it stores no interval. After slot 19
  // the ring goes on at 0 and overwrites the oldest value.
  if (r.issueTime) {
    r.intervals[r.next] = now - r.issueTime;
    r.next = (r.next + 1) % 20;
  }
  r.issueTime = now;
}

NDIS_STATUS prvhScanVornScanView(HmacScanService* s, MacEvent* event) {
  static const char* const kStates[] = {"STAND BY", "IDLE", "BUILD", "WAIT MEDIUM", "PEND", "ABORT"};
  static const char* const kModes[] = {"FORCE_PASSIVE",       "FORCE_ACTIVE",        "LP_ENABLED",
                                       "FORCE_RX_ANT_SELECT", "FORCE_TX_ANT_SELECT", "FORCE_RX_ANT_SWITCH",
                                       "FORCE_AT_ANY_CASE"};
  // The payload is a pointer to the view, not the view itself, so the length is checked against a
  // pointer's size.
  if (!event->data || event->length < sizeof(VornViewContext*)) return WDRV_STATUS_BAD_ARGUMENT;
  VornViewContext* view = *static_cast<VornViewContext* const*>(event->data);
  if (!view) return WDRV_STATUS_BAD_ARGUMENT;
  VornTextBuffer* t = &view->text;
  vornBufferPrintf(t, " SCAN VIEW\n");
  vornBufferPrintf(t, "================================= MMAC SCAN INFORMATION =============================\n");
  // A failed chain query does not stop the view; its status is returned after everything has been
  // printed.
  const NDIS_STATUS status = prvhScanVornPrintMmacOrdinals(s, t);
  vornBufferPrintf(t, "==================================HMAC SCAN INFORMATION =============================\n");
  // The name table is indexed by the state's value, so kStates must keep the order of HscnState.
  vornBufferPrintf(t, "Hmac scan state: %s\n", kStates[static_cast<int>(s->state)]);
  vornBufferPrintf(t, "Scan Enabled: %s, ", yesNo(s->scanEnabled == 1));
  vornBufferPrintf(t, "ScanWhenAssociated : %s, ", yesNo(s->scanWhenAssociated != 0));
  vornBufferPrintf(t, "fragScan: %s\n", yesNo(s->fragScan != 0));
  vornBufferPrintf(t, "scanMode: ");
  // Each of the seven low bits has a name in kModes: a scanMode of 0x05 prints FORCE_PASSIVE and
  // LP_ENABLED.
  for (ULONG b = 0; b < 7; b++)
    if (s->scanMode & (1UL << b)) vornBufferPrintf(t, "%s,", kModes[b]);
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "OsRequestedScan: %s, ", yesNo(s->osRequestedScan));
  vornBufferPrintf(t, "RoamingRequestedScan: %s\n", yesNo(s->roamingRequestedScan));
  vornBufferPrintf(t, "%s", kSeparator);
  static const struct {
    ULONG band;
    bool directed;
  } kOrder[] = {{0, true}, {0, false}, {1, true}, {1, false}};
  for (const auto& o : kOrder) {
    // The index must match the one hscnRecordIssue uses. The records are printed in the order 1,
    // 0, 3, 2, directed before full in each band.
    prvhScanVornPrintScanJobInfo(s, t, s->lastJobs[o.band * 2 + (o.directed ? 1 : 0)], o.directed, o.band);
    vornBufferPrintf(t, "%s", kSeparator);
  }
  return status;
}

namespace {

// Both BSS-table views: lastScanTime into an 8-byte slot of the view's data buffer.
NDIS_STATUS storeLastScanTime(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(VornViewContext*)) return WDRV_STATUS_BAD_ARGUMENT;
  VornViewContext* view = *static_cast<VornViewContext* const*>(event->data);
  if (!view || !view->scratch) return WDRV_STATUS_BAD_ARGUMENT;
  PVOID slot = nullptr;
  // The slot comes out of the view's own buffer, so there is nothing to free here.
  if (prvVORNallocFromBuffer(static_cast<VornAllocBuffer*>(view->scratch), sizeof(LONGLONG), &slot) !=
          NDIS_STATUS_SUCCESS ||
      !slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const LONGLONG last = hscnOf(service)->lastScanTime;
  // The value is copied as bytes, so the slot does not have to be aligned for a LONGLONG.
  NdisMoveMemory(slot, &last, sizeof(last));
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hScanHandleVornBssTblBasic1(MacService* service, FlowContext* flow, MacEvent* event) {
  return storeLastScanTime(service, flow, event);
}

NDIS_STATUS hScanHandleVornBssTblBasic2(MacService* service, FlowContext* flow, MacEvent* event) {
  return storeLastScanTime(service, flow, event);
}
