// Transmit and receive statistics: air time, traffic load, packet rate, receive deltas, the last RSSI and the link-statistics collector.
#include "win_driver/framework/driver_build.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Accounts for the air time of sent and received frames and derives traffic load, packet rate and
// signal strength from it and from the frames. Completions and received frames add to shared
// interlocked counters from several processors; the periodic calculations swap those counters to
// zero and store the result in the ordinal table. A separate collector, guarded by its own spin
// lock and switched on and off by a set request, sums unicast data traffic until a query reads and
// clears it. A last handler copies ordinals into a statistics view for a requester. Failures in
// the transmit duration leave zero times and do not fail a single-frame completion.
constexpr UCHAR kManagementQueue = 16;
constexpr ULONG kRxOnProtection = 0x08;  // RXON flags
constexpr ULONG kRssiOffset = 95;        // the receive record's RSSI byte is dBm + 95
constexpr ULONG kRateWordAntennaA = 1u << kRnfAntennaShift;

MibOrdinalTable* ordTableOf(FlowContext* flow) {
  Mib* mib = flow && flow->fp ? flow->fp->mib : nullptr;
  return mib ? mib->ordTable : nullptr;
}

USHORT frameControl(const UCHAR* header) { return static_cast<USHORT>(header[0] | (header[1] << 8)); }
bool isManagement(USHORT fc) { return (fc & 0x0C) == 0x00; }
bool isData(USHORT fc) { return (fc & 0x0C) == 0x08; }
// HT is ruled out first because the low bits of an HT word hold an index into the HT rates, which
// could equal a CCK code.
bool isCckRate(ULONG rateWord) { return !(rateWord & kRnfHt) && mTxUtilCckRow(rateWord & kRnfRateMask) >= 0; }

// The id is also read and written outside the collector's lock, so it is accessed atomically;
// relaxed order is enough because no other data depends on it.
USHORT lastAggregate(const LinkStatisticsCollector* c) { return __atomic_load_n(&c->lastAggregateId, __ATOMIC_RELAXED); }
void setLastAggregate(LinkStatisticsCollector* c, USHORT id) { __atomic_store_n(&c->lastAggregateId, id, __ATOMIC_RELAXED); }

// A cheap test without the lock that spares the spin lock while collection is off. Callers must
// test the state again under the lock, as a set request may change it in between.
bool collecting(const LinkStatisticsCollector* c) {
  return ReadLongAcquire(reinterpret_cast<const volatile LONG*>(&c->state)) == 1;
}

// Every count of the collector but its state and the last aggregate's id (a later
// completion of that aggregate adds no channel time again); its lock held.
void clearCollector(LinkStatisticsCollector* c) {
  c->txBytes = c->txAirTime = c->txFrames = c->backoffTime = 0;
  c->rxBytes = c->rxAirTime = c->rxFrames = c->crcErrors = 0;
}

struct CollectorLock {
  // Holding the lock raises the IRQL, so scopes stay short; the destructor restores the saved
  // level on early returns too.
  explicit CollectorLock(LinkStatisticsCollector* c) : c_(c) { KeAcquireSpinLock(&c_->lock, &irql_); }
  ~CollectorLock() { KeReleaseSpinLock(&c_->lock, irql_); }
  CollectorLock(const CollectorLock&) = delete;
  CollectorLock& operator=(const CollectorLock&) = delete;

 private:
  LinkStatisticsCollector* c_;
  KIRQL irql_;
};

// The basic rates and flags of the pending RXON: the bytes up to its filter flags.
struct RxOnHead {
  // Holds just the head of the structure, so a table read of this size is enough and the fields
  // are picked out by their offsets.
  UCHAR bytes[offsetof(RxOnParams, filterFlags)];
  USHORT basicRates() const {
    // OFDM rates go in the low byte and CCK rates in the high byte: 0x15 and 0x0F give 0x0F15.
    return static_cast<USHORT>(bytes[offsetof(RxOnParams, ofdmBasicRates)] |
                               (bytes[offsetof(RxOnParams, cckBasicRates)] << 8));
  }
  ULONG flags() const {
    ULONG f;
    // Copied rather than read through a cast, because the byte array guarantees no alignment for a
    // ULONG.
    RtlCopyMemory(&f, bytes + offsetof(RxOnParams, flags), sizeof(f));
    return f;
  }
};

// The receive deltas, every 11 frames (the first frame after start at once). The count
// runs on several processors: the frame that finds it past the period and resets it
// updates.
void updateRxDeltas(MibOrdinalTable* t, LqAirTimeCounters* counters) {
  const LONG n = InterlockedIncrement(&counters->rxFramesSinceDelta);
  if (n <= static_cast<LONG>(kMlqRxDeltaFrames)) return;
  // Succeeds only if no other frame has raised the count since. If one has, this frame gives up
  // and the later one, with the higher count, tries the reset, so two processors do not both
  // update for the same count.
  if (InterlockedCompareExchange(&counters->rxFramesSinceDelta, 0, n) != n) return;
  const ULONG bad = mibOrdTblGet(t, MIB_RX_FRAME_TOTAL);  // frames with a bad CRC
  const ULONG good = mibOrdTblGet(t, MIB_RX_FRAME_COUNT);
  // Unsigned subtraction stays right when a counter wraps: from 0xFFFFFFF0 to 0x10 the delta is
  // 0x20. The deltas must be formed before the last values are overwritten below.
  mibOrdTblSet(t, MIB_RX_CRC_BAD_DELTA, bad - mibOrdTblGet(t, MIB_RX_CRC_BAD_LAST));
  mibOrdTblSet(t, MIB_RX_CRC_OK_DELTA, good - mibOrdTblGet(t, MIB_RX_CRC_OK_LAST));
  mibOrdTblSet(t, MIB_RX_CRC_BAD_LAST, bad);
  mibOrdTblSet(t, MIB_RX_CRC_OK_LAST, good);
}

// The view's per-rate pairs: {first offset, count, first ordinal, second ordinal}.
struct ViewRateRun {
  ULONG offset;
  ULONG count;
  ULONG first;
  ULONG second;
};
// Each view word is the sum of two ordinals. In the first run, i = 2 writes ordinal 17 plus
// ordinal 25 at offset 32 + 8 = 40. The runs must not overlap: the first ends at 64, where the
// second starts.
constexpr ViewRateRun kViewRateRuns[] = {{32, 8, 15, 23}, {64, 4, 11, 31}, {1052, 8, 103, 111}, {1084, 4, 99, 119}};
constexpr ULONG kViewOrdinal150 = 150;
constexpr ULONG kViewSlot = 1;

}  // namespace

const UCHAR* prvmLinkQualDescriptorHeader(const MmacFragDesc* d, ULONG minLength, ULONG* outLength) {
  // The MAC header lies directly behind the transmit command in the descriptor's command bytes.
  // The end is limited to the size of that array, so a larger stated length cannot lead past it.
  // With the command at 60 and an end of 86, the header has 26 bytes.
  const ULONG at = d->txCommandLength;
  const ULONG end = d->commandLength <= kFragCommandBytes ? d->commandLength : kFragCommandBytes;
  // With fewer than minLength bytes the caller gets null and outLength stays unwritten, so the
  // pointer must be tested before the length is used.
  if (at + minLength > end) return nullptr;
  *outLength = end - at;
  return d->command + at;
}

ULONG prvmLinkQualCalcTxAirTime(const LqTable* table, ULONG startIndex, ULONG attempts, ULONG packetLength) {
  if (!table) return 0;
  ULONG total = 0;
  for (ULONG i = startIndex; i < attempts; i++) {
    // Tries beyond the table's 16 entries use the last one: i = 20 reads entry 15.
    const UCHAR index = tlcUtilRnfToRateIndex(table->rates[i < 15 ? i : 15]);
    // An entry that maps to no known rate adds no time, and neither does one whose duration cannot
    // be computed; the sum goes on with the next entry.
    if (index >= kRateIndexCount) continue;
    // Rebuilds a plain rate word from the index: HT rates get the HT flag and their distance from
    // the first HT index, the others their rate code.
    const ULONG word =
        index >= kRateIndexFirstHt ? (kRnfHt | (index - kRateIndexFirstHt)) : tlcUtilIndexToRateCode(index);
    ULONG time = 0;
    if (mTxUtilCalcPpduDuration(packetLength, word, index < kRateIndexFirstCck ? 1 : 0, &time) == NDIS_STATUS_SUCCESS)
      total += time;
  }
  return total;
}

// Returns the count as it was before this packet, so the first packet after a reset gets 0.
LONG mTxRxStatCountPacket(TxRxStatistics* statistics) { return InterlockedIncrement(&statistics->txPacketCount) - 1; }

NDIS_STATUS mTxRxStatUpdateTxDuration(TxRxStatistics* statistics, FlowContext* flow, const TxResult* response,
                                      LqAirTimeCounters* counters, const MmacTxCompleteRecord* record,
                                      ULONG* outChannelTime, ULONG* outBackoff) {
  // Cleared before any check, so every early return, including the one for a repeated aggregate,
  // leaves the caller zero times.
  if (outChannelTime) *outChannelTime = 0;
  if (outBackoff) *outBackoff = 0;
  const MmacFragDesc* d = record ? record->descriptor : nullptr;
  Mib* mib = flow && flow->fp ? flow->fp->mib : nullptr;
  if (!statistics || !response || !counters || !d || !mib) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LinkStatisticsCollector* c = &statistics->collector;
  const USHORT aggregate = d->aggregateTag;
  // The frames of an aggregate complete one by one but occupied the channel together, so only the
  // first adds time. Tag 0 means no aggregate and never matches: tags 7, 7, 0, 0 add time for the
  // first, third and fourth completion.
  if (aggregate != 0 && aggregate == lastAggregate(c)) return NDIS_STATUS_SUCCESS;
  setLastAggregate(c, aggregate);
  ULONG backoff = 0, queue = 0;
  {
    MibLockRequest lock{};
    lock.varLenTable = mib->varLenTable;
    if (imibAquireTblLock(mib, &lock, 0, __func__) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The backoff grows with the number of failed tries and the access category's settings, which
    // are read from the variable-length table; hence the table lock around the call.
    const NDIS_STATUS status = mUtilGetBackoffTime(mib->varLenTable, txResultFailureCount(response),
                                                   static_cast<ULONG>(d->accessCategory), &backoff, &queue);
    // Released before the status is tested, so the success and the failure path both go on without
    // the lock.
    imibReleaseTblLock(mib, &lock, 0, __func__);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  // The allowances change with the RXON on another processor: one whole word each.
  const ULONG allowance = __atomic_load_n(isCckRate(txResultRateWord(response)) ? &counters->cckAllowance
                                                                        : &counters->ofdmAllowance,
                                          __ATOMIC_RELAXED);
  // For example an allowance of 40, a media time of 300 and a backoff of 60 give a channel time of
  // 400.
  const ULONG channelTime = allowance + txResultMediaTime(response) + backoff;
  // Frames of the management queue are left out of the traffic load but still count in the total
  // transmit air time below.
  if (d->queueId != kManagementQueue) InterlockedExchangeAdd(&counters->trafficTxAirTime, static_cast<LONG>(channelTime));
  InterlockedExchangeAdd(&counters->txAirTime, static_cast<LONG>(channelTime));
  if (outChannelTime) *outChannelTime = channelTime;
  if (outBackoff) *outBackoff = backoff;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTxRxStatTxComplete(TxRxStatistics* statistics, FlowContext* flow, const TxResult* response,
                                ULONG airTime, LqAirTimeCounters* counters, const MmacTxCompleteRecord* record,
                                ULONG* outChannelTime) {
  if (outChannelTime) *outChannelTime = 0;
  const MmacFragDesc* d = record ? record->descriptor : nullptr;
  if (!statistics || !response || !counters || !d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  mTxRxStatCountPacket(statistics);
  ULONG backoff = 0;
  // The status is not passed on: if the duration cannot be computed, the channel time and backoff
  // stay zero and the completion still succeeds.
  mTxRxStatUpdateTxDuration(statistics, flow, response, counters, record, outChannelTime, &backoff);
#if WLAN_NDIS6
  ULONG headerLength = 0;
  // Ten bytes reach from the frame control to the end of address 1, which is all that the test
  // below needs.
  if (const UCHAR* header = prvmLinkQualDescriptorHeader(d, 10, &headerLength)) {
    // Only data frames to a single receiver enter the collector; the low bit of address 1's first
    // byte marks a group address. Backoff is charged only when at least one try failed.
    if (isData(frameControl(header)) && !(header[4] & 1))
      mTxRxStatUpdateDot11TxStatistics(statistics, d->nominalLength, airTime, txResultFailureCount(response) ? backoff : 0);
  }
#else
  (void)airTime;
#endif
  return NDIS_STATUS_SUCCESS;
}

void mTxRxStatUpdateDot11TxStatistics(TxRxStatistics* statistics, ULONG bytes, ULONG airTime, ULONG backoff) {
  LinkStatisticsCollector* c = &statistics->collector;
  if (!collecting(c)) return;
  CollectorLock lock(c);
  // Repeats the test under the lock: collection may have been switched off and its counts cleared
  // since the first look.
  if (c->state != 1) return;
  c->txBytes += bytes;
  // Backoff is contained in this sum and also kept on its own, so a reader must not add the two
  // together.
  c->txAirTime += airTime + backoff;
  c->txFrames++;
  c->backoffTime += backoff;
}

void mTxRxStatUpdateDot11RxStatistics(TxRxStatistics* statistics, ULONG eventId, UCHAR ofdm, ULONG rateWord,
                                      ULONG length) {
  LinkStatisticsCollector* c = &statistics->collector;
  if (!collecting(c)) return;
  ULONG ppdu = 0;
  // Computed before the spin lock is taken, to keep the hold short. If it fails, the frame and its
  // bytes are still counted, with no air time.
  if (eventId == MMAC_EV_RX_CRC_OK && mTxUtilCalcPpduDuration(length, rateWord, ofdm, &ppdu) != NDIS_STATUS_SUCCESS)
    ppdu = 0;
  CollectorLock lock(c);
  if (c->state != 1) return;
  // Any event id other than a good CRC counts as a CRC error alone, without bytes, frames or air
  // time.
  if (eventId == MMAC_EV_RX_CRC_OK) {
    c->rxBytes += length;
    c->rxAirTime += ppdu;
    c->rxFrames++;
  } else {
    c->crcErrors++;
  }
}

NDIS_STATUS mTxRxStatRxFrame(TxRxStatistics* statistics, FlowContext* flow, MacEvent* event,
                             LqAirTimeCounters* counters, LONG* outRssi) {
  Mib* mib = flow && flow->fp ? flow->fp->mib : nullptr;
  if (!statistics || !event || !counters || !outRssi || !mib) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* r = static_cast<const MrxCrcRecord*>(event->data);
  // The event must have exactly the record's length; otherwise its data is not treated as a
  // receive record and the frame is refused below.
  const MpduDesc* mpdu = r && event->length == sizeof(MrxCrcRecord) ? r->mpdu : nullptr;
  // The header's first ten bytes (frame control to address 1) are read.
  if (!mpdu || !mpdu->frame || mpdu->frameLength < 10) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* header = mpdu->frame;
  const USHORT fc = frameControl(header);
  const bool group = (header[4] & 1) != 0;
  // The rate code forms the low byte and the flags start at bit 8: code 0x07 with flags 0x41 gives
  // 0x4107.
  const ULONG rateWord = mpdu->phy.rateCode | (static_cast<ULONG>(mpdu->phy.rateFlags) << 8);
  // Everything that is not CCK counts as OFDM here, HT rates included.
  const bool ofdm = !isCckRate(rateWord);
  RxOnHead rxOn;
  ULONG airTime = 0;
  {
    MibLockRequest lock{};
    lock.varLenTable = mib->varLenTable;
    // From here on each exit must release the table lock itself, as no guard object does it; a new
    // early return needs the same release call.
    if (imibAquireTblLock(mib, &lock, 0, __func__) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const NDIS_STATUS read = mibOrdVarLenTblRead(mib->varLenTable, MIB_VL_RXON, sizeof(rxOn.bytes), rxOn.bytes);
    if (read != NDIS_STATUS_SUCCESS) {
      imibReleaseTblLock(mib, &lock, 0, __func__);
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const ULONG rxOnFlags = rxOn.flags();
    const bool protect = (rxOnFlags & kRxOnProtection) != 0;
    RateNFlags control = 0, cckControl = 0;
    // The rates at which the acknowledgement would be sent follow from the received rate and the
    // basic rates of the RXON, so the RXON must be read first.
    if (tlcUtilGetResponseRates(rateWord | kRateWordAntennaA, rxOn.basicRates(), protect ? 1 : 0, &control,
                                &cckControl) != NDIS_STATUS_SUCCESS) {
      imibReleaseTblLock(mib, &lock, 0, __func__);
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    ULONG policy = 0;
    // Group frames are not acknowledged, so their policy stays 0 and no response time is added. A
    // protected frame gets the RTS time only if it is OFDM.
    if (!group) policy = kTxFlagAck | (protect && ofdm ? kTxFlagRts : 0);
    const UCHAR responseCode = static_cast<UCHAR>((ofdm ? control : cckControl) & kRnfRateMask);
    ULONG frame = 0, protection = 0, response = 0;
    // If the duration cannot be computed, the air time stays 0 and the frame still goes through
    // the counters below.
    if (mTxUtilCalcFragDuration(mpdu->frameLength + 4u, rateWord, responseCode, cckControl, policy, 0, &frame,
                                &protection, &response) == NDIS_STATUS_SUCCESS)
      airTime = frame + (group ? 0 : response) + protection;
    imibReleaseTblLock(mib, &lock, 0, __func__);
  }
  MibOrdinalTable* t = mib->ordTable;
  mibOrdTblCounterAdd(t, MIB_RX_AIRTIME_TOTAL, static_cast<LONG>(airTime));
#if WLAN_NDIS6
  if (isData(fc) && !group)
    mTxRxStatUpdateDot11RxStatistics(statistics, event->id, ofdm ? 1 : 0, rateWord, mpdu->frameLength);
#endif
  // Control frames count toward the traffic load as well as data; only management frames are left
  // out.
  if (!isManagement(fc)) InterlockedExchangeAdd(&counters->trafficRxAirTime, static_cast<LONG>(airTime));
  InterlockedExchangeAdd(&counters->rxAirTime, static_cast<LONG>(airTime));
  // Only data frames update the signal strength, so for others the caller's value stays. A raw
  // byte of 35 gives 35 - 95 = -60 dBm.
  if (isData(fc)) *outRssi = static_cast<LONG>(mpdu->phy.rssi) - static_cast<LONG>(kRssiOffset);
  updateRxDeltas(t, counters);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTxRxStatCalcTraffic(FlowContext* flow, LqAirTimeCounters* counters) {
  MibOrdinalTable* t = ordTableOf(flow);
  if (!t || !counters) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Each counter is read and zeroed in one step, so air time added at that moment falls into this
  // window or the next and is not lost.
  const ULONG busy = static_cast<ULONG>(InterlockedExchange(&counters->trafficTxAirTime, 0)) +
                     static_cast<ULONG>(InterlockedExchange(&counters->trafficRxAirTime, 0));
  // A window of zero falls back to the default, which also keeps the division below from dividing
  // by zero.
  const ULONG window = counters->trafficWindowSeconds ? counters->trafficWindowSeconds : kMlqTrafficWindowSeconds;
  // With air time in microseconds, 10000 is one percent of a second, so the load is a percentage:
  // 500000 busy in a window of 2 seconds gives 500000 / 20000 = 25.
  return mibOrdTblSet(t, MIB_TRAFFIC_LOAD, busy / (window * 10000));
}

NDIS_STATUS mTxRxStatAvgTxPacketPerSec(TxRxStatistics* statistics, FlowContext* flow, ULONG periodMs,
                                       ULONG* outAverage) {
  MibOrdinalTable* t = ordTableOf(flow);
  if (!statistics || !t || !outAverage) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Held in 64 bits because the multiplication by 1000 passes 32 bits from about 4.3 million
  // packets on. 150 packets in 2000 ms give 75 per second; a period of 0 gives 0, yet the count is
  // still cleared.
  const ULONG64 count = static_cast<ULONG>(InterlockedExchange(&statistics->txPacketCount, 0));
  *outAverage = periodMs ? static_cast<ULONG>(count * 1000 / periodMs) : 0;
  return mibOrdTblSet(t, MIB_AVG_TX_PACKETS_PER_SEC, *outAverage);
}

NDIS_STATUS mTxRxStatDot11Statistics(TxRxStatistics* statistics, FlowContext* flow, OidEventRequest* request) {
  if (!statistics || !flow || !request) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LinkStatisticsCollector* c = &statistics->collector;
  // A query reads and clears in one hold of the lock, so each answer covers the time since the
  // previous query or set, and no frame falls between two answers.
  if (request->kind == kOidKindPrivateQuery && request->buffer && request->bufferLength >= kLinkStatisticsAnswerLength) {
    ULONG answer[kLinkStatisticsAnswerLength / sizeof(ULONG)];
    {
      CollectorLock lock(c);
      // While collection is off there is nothing to report: the query fails and the requester's
      // buffer is left alone.
      if (c->state != 1) return STATUS_UNSUCCESSFUL;
      // The order of these nine words is the layout of the answer, so moving one changes what the
      // requester reads. The assertion below ties their number to the answer length.
      const ULONG words[] = {c->txBytes, c->txAirTime, c->txFrames, c->backoffTime, lastAggregate(c),
                             c->rxBytes, c->rxAirTime, c->rxFrames, c->crcErrors};
      static_assert(sizeof(words) == sizeof(answer));
      RtlCopyMemory(answer, words, sizeof(answer));
      clearCollector(c);
    }
    // Copied from the local array once the spin lock is released, so the requester's buffer is not
    // touched while the lock is held.
    RtlCopyMemory(request->buffer, answer, sizeof(answer));
    if (request->bytesWritten) *request->bytesWritten = kLinkStatisticsAnswerLength;
    return NDIS_STATUS_SUCCESS;
  }
  if ((request->kind == kOidKindPublicSet || request->kind == kOidKindPrivateSet) && request->buffer &&
      request->bufferLength >= sizeof(ULONG)) {
    ULONG value;
    RtlCopyMemory(&value, request->buffer, sizeof(value));
    // Only 0 (off) and 1 (on) are accepted; any other value leaves the state and the counts as
    // they are.
    if (value > 1) return NDIS_STATUS_INVALID_DATA;
    {
      CollectorLock lock(c);
      clearCollector(c);
      // Set after the counts are cleared, and with release order to pair with the acquire read in
      // collecting(). Setting 1 while already on therefore restarts the counts from zero.
      __atomic_store_n(&c->state, value, __ATOMIC_RELEASE);
    }
    if (request->bytesWritten) *request->bytesWritten = sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
  }
  // Reached when the kind is unknown or the buffer is absent or too small; the requester learns
  // the length to come back with.
  if (request->bytesNeeded)
    *request->bytesNeeded = request->kind == kOidKindPrivateQuery ? kLinkStatisticsAnswerLength : sizeof(ULONG);
  return NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS mTxRxStatHandleVornStatisticsView(TxRxStatistics* statistics, FlowContext* flow, MacEvent* event) {
  MibOrdinalTable* t = ordTableOf(flow);
  if (!statistics || !t || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!event->data || event->length < sizeof(VornAllocBuffer*)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The event carries a pointer to the view, not the view itself, hence the length check against a
  // pointer's size above.
  VornAllocBuffer* view = *static_cast<VornAllocBuffer* const*>(event->data);
  PVOID area = nullptr;
  if (!view || !view->result || !view->base ||
      prvVORNallocFromBuffer(view, kLinkStatisticsViewRecordLength, &area) != NDIS_STATUS_SUCCESS || !area) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Slot 1 of the statistics view (slot 0 is the upper MAC's record).
  view->result[kViewSlot] = area;
  auto* out = static_cast<UCHAR*>(area);
  // The bytes no field names are zeroed: the requester sees nothing the buffer held.
  RtlZeroMemory(out, kLinkStatisticsViewRecordLength);
  // Values are copied bytewise, so the writes need no aligned area. The offsets are fixed by the
  // record; 20 is not written and stays zero.
  auto put = [out](ULONG offset, ULONG value) { RtlCopyMemory(out + offset, &value, sizeof(value)); };
  put(0, mibOrdTblGet(t, MIB_TX_PACKET_COUNT));
  put(4, mibOrdTblGet(t, MIB_TX_BYTES));
  put(8, mibOrdTblGet(t, MIB_RX_MSDU_COUNT));
  put(12, mibOrdTblGet(t, kViewOrdinal150));
  put(16, mibOrdTblGet(t, MIB_ROAM_TRIGGER_STATISTIC));
  put(24, mibOrdTblGet(t, MIB_TX_FAILED_COUNT));
  put(28, mibOrdTblGet(t, MIB_TX_ABORTED_COUNT));
  for (const ViewRateRun& run : kViewRateRuns)
    for (ULONG i = 0; i < run.count; i++)
      put(run.offset + 4 * i, mibOrdTblGet(t, run.first + i) + mibOrdTblGet(t, run.second + i));
  // The highest offset written, so the record length must be at least 2080 bytes.
  put(2076, mibOrdTblGet(t, MIB_TX_FRAGMENT_COUNT));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvRxFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // Passed in as the starting value, so a failed call or a non-data frame hands back the old
  // strength and nothing is stored.
  LONG rssi = ReadLongAcquire(&s->lastRssi);
  const LONG before = rssi;
  const NDIS_STATUS status = mTxRxStatRxFrame(&s->txRxStats, flow, event, &s->airTime, &rssi);
  if (rssi != before) WriteLongRelease(&s->lastRssi, rssi);
  // The statistics keep running beside the sniffer: one handler feeds both.
  if (prvmSmartSnifferRegistered(&s->sniffer) && mLinkQualEvUpdateSnifferStats(service, flow, event) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return status;
}

NDIS_STATUS mLinkQualEvCalcTraffic(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return mTxRxStatCalcTraffic(flow, &lqOf(service)->airTime);
}

NDIS_STATUS mLinkQualityEvDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != MMAC_EV_LINK_STATISTICS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A record shorter than the request structure is treated as missing, so none of its fields are
  // read.
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                     : nullptr;
  if (!r || !r->buffer) {
    BREADCRUMB();
    // Even without a buffer the requester is told the needed length, which lets it ask for the
    // size first and then repeat the request.
    if (r && r->bytesNeeded)
      *r->bytesNeeded = r->kind == kOidKindPrivateQuery ? kLinkStatisticsAnswerLength : sizeof(ULONG);
    return NDIS_STATUS_INVALID_DATA;
  }
  return mTxRxStatDot11Statistics(&lqOf(service)->txRxStats, flow, r);
}

NDIS_STATUS mLinkQualEvHandleVornStatisticsView(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return mTxRxStatHandleVornStatisticsView(&lqOf(service)->txRxStats, flow, event);
}
