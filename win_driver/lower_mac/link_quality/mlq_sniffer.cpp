// The smart sniffer: per-link statistics of chosen address pairs from overheard frames and
// own transmissions, the link commands of its two requesters, the band and channel OID and
// the 200 ms indication.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

constexpr ULONG kToS = 0, kToF = 1;
constexpr ULONG kNonQosTid = 16;
constexpr ULONG kRxOnBand24 = 0x01;      // RXON flags
constexpr ULONG kRxOnBandMask = 0x03;
constexpr ULONG kRxOnBand52 = 0x10;
constexpr ULONG kRxOnAssociated = 0x20;  // RXON filter flags
constexpr ULONG kRxOnProtection = 0x08;
constexpr ULONG kRateWordAntennaA = 1u << kRnfAntennaShift;
constexpr USHORT kFcTypeMask = 0x000C, kFcControl = 0x0004, kFcData = 0x0008;
constexpr USHORT kFcQosSubtype = 0x0080, kFcFromDs = 0x0200, kFcRetry = 0x0800;
constexpr USHORT kQosAckPolicyBlock = 0x0060;

ULONG64 systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

class SnifferLock {
 public:
  explicit SnifferLock(SnifferStatsContext* c) : c_(c) { acquire(); }
  ~SnifferLock() { release(); }
  // Release before the end of the scope, and take again.
  void acquire() {
    KeAcquireSpinLock(&c_->lock, &irql_);
    held_ = true;
  }
  void release() {
    if (!held_) return;
    held_ = false;
    KeReleaseSpinLock(&c_->lock, irql_);
  }
  SnifferLock(const SnifferLock&) = delete;
  SnifferLock& operator=(const SnifferLock&) = delete;

 private:
  SnifferStatsContext* c_;
  KIRQL irql_;
  bool held_ = false;
};

struct Direction {
  ULONG* frames;
  ULONG* retries;
  ULONG* lost;
  ULONG* bytes;
  ULONG* channelTime;
  ULONG* avgRate;
  ULONG* avgRssi;
};

Direction directionOf(SnifferLinkStatistics& s, ULONG d) {
  if (d == kToF)
    return {&s.framesToF, &s.retriesToF, &s.lostToF, &s.bytesToF, &s.channelTimeToF, &s.avgRateToF, &s.avgRssiToF};
  return {&s.framesToS, &s.retriesToS, &s.lostToS, &s.bytesToS, &s.channelTimeToS, &s.avgRateToS, &s.avgRssiToS};
}

// What a frame's header tells the statistics; false when it is a control frame or too
// short for the fields read.
struct FrameFacts {
  const UCHAR* receiver;
  const UCHAR* transmitter;
  USHORT sequence;
  UCHAR tid;
  bool retry;
  bool blockAck;
  bool qos;
};

bool readHeader(const UCHAR* frame, ULONG length, FrameFacts* out) {
  if (!frame || length < 24) return false;
  const USHORT fc = mrxU16(frame);
  if ((fc & kFcTypeMask) == kFcControl) return false;
  out->receiver = frame + 4;
  out->transmitter = frame + 10;
  out->sequence = mrxU16(frame + 22);
  out->retry = (fc & kFcRetry) != 0;
  out->qos = (fc & kFcTypeMask) == kFcData && (fc & kFcQosSubtype);
  if (out->qos) {
    const ULONG at = (fc & 0x0300) == 0x0300 ? 30 : 24;
    if (!mrxHas(length, at, 2)) return false;
    const USHORT qos = mrxU16(frame + at);
    out->tid = static_cast<UCHAR>(qos & 0x0F);
    out->blockAck = (qos & kQosAckPolicyBlock) == kQosAckPolicyBlock;
  } else {
    out->tid = kNonQosTid;
    out->blockAck = (fc & kFcFromDs) != 0;
  }
  return true;
}

// Frames lost between the direction's last sequence control of the TID and this one.
ULONG lostFrames(USHORT* last, USHORT current, bool retry) {
  const USHORT previous = *last;
  *last = current;
  if (previous == kSnifferNoSequence) return 0;
  const LONG seqC = current >> 4, seqL = previous >> 4;
  const LONG fragC = current & 0xF, fragL = previous & 0xF;
  if (seqC == seqL && fragC != fragL) return fragC > fragL ? static_cast<ULONG>(fragC - fragL) : 0;
  const LONG lost = ((seqC - seqL) & 0xFFF) + fragC - (retry ? 0 : 1);
  return lost > 0 ? static_cast<ULONG>(lost) : 0;
}

// The mean of the ring's samples with `value` as the newest: a plain mean until the ring
// is full, then over the last 20. Taken from the ring itself, so that the truncation of
// one step never carries into the next.
ULONG average(const UCHAR* ring, UCHAR samples, UCHAR value) {
  const ULONG next = samples & ~kSnifferRingFull;
  const bool full = (samples & kSnifferRingFull) != 0;
  const ULONG count = full ? kSnifferRingLength : next;
  ULONG sum = value;
  for (ULONG i = 0; i < count; i++)
    if (!full || i != next) sum += ring[i];  // when full, the oldest sits at `next`
  return sum / (full ? kSnifferRingLength : count + 1);
}

void addSample(SnifferLinkRecord* r, ULONG d, ULONG rate, UCHAR rssi) {
  SnifferLinkStatistics& s = r->stats;
  Direction dir = directionOf(s, d);
  const UCHAR samples = r->samples[d];
  const UCHAR rate8 = static_cast<UCHAR>(rate < 0xFF ? rate : 0xFF);
  *dir.avgRate = average(r->rateRing[d], samples, rate8);
  *dir.avgRssi = average(r->rssiRing[d], samples, rssi);
  ULONG k = samples & ~kSnifferRingFull;
  r->rateRing[d][k] = rate8;
  r->rssiRing[d][k] = rssi;
  UCHAR full = samples & kSnifferRingFull;
  if (++k == kSnifferRingLength) {
    k = 0;
    full = kSnifferRingFull;
  }
  r->samples[d] = static_cast<UCHAR>(full | k);
}

// The link of the frame and its direction; none when the pair is not in the table.
SnifferLinkRecord* linkOf(SnifferStatsContext* c, const FrameFacts& f, ULONG* outDirection) {
  const bool swap = prvmSnifferStatsCompareAddresses(f.receiver, f.transmitter) > 0;
  SnifferLinkRecord* r =
      prvmSnifferStatsFindLink(c, swap ? f.transmitter : f.receiver, swap ? f.receiver : f.transmitter);
  if (r) *outDirection = prvmSnifferStatsCompareAddresses(f.receiver, r->stats.addressF) == 0 ? kToF : kToS;
  return r;
}

void countLost(SnifferLinkRecord* r, ULONG d, const FrameFacts& f) {
  const ULONG lost = lostFrames(&r->lastSequence[d][f.tid], f.sequence, f.retry);
  if (!f.blockAck) *directionOf(r->stats, d).lost += lost;
}

const OidEventRequest* requestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

bool isSet(USHORT kind) { return kind == 2 || kind == 5; }

// The receive-filter request of the sniffer's slot.
NDIS_STATUS postRxFilter(FlowContext* flow, ULONG bits) {
  auto* request = static_cast<RxFilterRequest*>(cfAllocate(flow, sizeof(RxFilterRequest)));
  if (!request) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *request = RxFilterRequest{kSnifferRxFilterRequester, bits, 1};
  return cfCreateAndPostEvent(flow, MMAC_EV_SET_RX_FILTER, 0, request, sizeof(*request));
}

// Band and channel of the RXON last sent (variable-length table's locker); false when
// there is none.
bool currentBandChannel(Mib* mib, ULONG* band, UCHAR* channel) {
  RxOnParams rxOn{};
  if (!mib || mibOrdVarLenTblGetLocked(mib, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) != NDIS_STATUS_SUCCESS)
    return false;
  *band = (rxOn.flags & kRxOnBand24) ? 0 : 1;
  *channel = static_cast<UCHAR>(rxOn.channel);
  return true;
}

}  // namespace

void mSmartSnifferEvUpdateSnifferStats(SnifferStatsContext* c, const UCHAR* frame, ULONG length, ULONG rateWord,
                                       UCHAR rssi, ULONG channelTime) {
  FrameFacts f;
  if (!c || !readHeader(frame, length, &f)) return;
  const ULONG rate = utilUCodeRateToMbps(rateWord);
  SnifferLock lock(c);
  c->channelTime += channelTime;
  ULONG d = kToS;
  SnifferLinkRecord* r = linkOf(c, f, &d);
  if (!r) return;
  countLost(r, d, f);
  addSample(r, d, rate, rssi);
  Direction dir = directionOf(r->stats, d);
  if (f.retry) {
    (*dir.retries)++;
  } else {
    (*dir.frames)++;
    *dir.bytes += length;
  }
  *dir.channelTime += channelTime;
  if (f.qos) r->stats.qosSeen = 1;
}

void mSmartSnifferUpdate(SnifferStatsContext* c, const MmacFragDesc* d, const MmacTxCompleteRecord* record,
                         const TxResult* response, ULONG channelTime) {
  if (!c || !d || !record || !response) return;
  ULONG headerLength = 0;
  const UCHAR* header = prvmLinkQualDescriptorHeader(d, 24, &headerLength);
  FrameFacts f;
  if (!header || !readHeader(header, headerLength, &f)) return;
  const ULONG rate = utilUCodeRateToMbps(txResultRateWord(response) & (kRnfHt | kRnfRateMask));
  const bool delivered = txResultStatusByte(response) == 1;
  // The MSDU's bytes as a receiver counts them: without the FCS.
  const ULONG bytes = d->nominalLength > 4 ? d->nominalLength - 4 : 0;
  SnifferLock lock(c);
  if (mSnifferStatsIsEmpty(c)) return;
  c->channelTime += channelTime;
  ULONG direction = kToS;
  SnifferLinkRecord* r = linkOf(c, f, &direction);
  if (!r) return;
  countLost(r, direction, f);
  addSample(r, direction, rate, 0);
  Direction dir = directionOf(r->stats, direction);
  // The ring keeps the 0, but the direction's RSSI average is no longer an average of
  // overheard frames.
  *dir.avgRssi = 0;
  *dir.retries += txResultFailureCount(response);
  if (delivered) {
    (*dir.frames)++;
    *dir.bytes += bytes;
  }
  *dir.channelTime += channelTime;
  if (f.qos) r->stats.qosSeen = 1;
}

ULONG prvmSnifferStatsCalcChannelTime(LinkQualityService* s, const MpduDesc* mpdu) {
  Mib* mib = s ? s->head.mib : nullptr;
  if (!mib || !mpdu || !mpdu->frame || mpdu->frameLength < 10) return 0;
  const bool group = (mpdu->frame[4] & 1) != 0;
  const ULONG rateWord = mpdu->phy.rateCode | (static_cast<ULONG>(mpdu->phy.rateFlags) << 8);
  const bool ofdm = (rateWord & kRnfHt) || mTxUtilCckRow(rateWord & kRnfRateMask) < 0;
  RxOnParams rxOn{};
  if (mibOrdVarLenTblGetLocked(mib, MIB_VL_RXON, sizeof(rxOn), &rxOn) != NDIS_STATUS_SUCCESS) return 0;
  const USHORT basic = static_cast<USHORT>(rxOn.ofdmBasicRates | (rxOn.cckBasicRates << 8));
  RateNFlags control = 0, cckControl = 0;
  if (tlcUtilGetResponseRates(rateWord | kRateWordAntennaA, basic, (rxOn.flags & kRxOnProtection) ? 1 : 0, &control,
                              &cckControl) != NDIS_STATUS_SUCCESS)
    return 0;
  const UCHAR responseCode = static_cast<UCHAR>((ofdm ? control : cckControl) & kRnfRateMask);
  ULONG frame = 0, protection = 0, ack = 0;
  if (mTxUtilCalcFragDuration(mpdu->frameLength + 4u, rateWord, responseCode, cckControl, group ? 0 : kTxFlagAck, 0,
                              &frame, &protection, &ack) != NDIS_STATUS_SUCCESS)
    return 0;
  // The RXON update rewrites the allowances on other processors.
  const ULONG allowance =
      __atomic_load_n(ofdm ? &s->airTime.ofdmAllowance : &s->airTime.cckAllowance, __ATOMIC_RELAXED);
  return frame + (group ? 0 : ack) + allowance;
}

NDIS_STATUS prvmSmartSnifferRegisterSSniffer(SnifferStatsContext*, FlowContext* flow, LinkQualityService* s) {
  if (!flow || !s) return WDRV_STATUS_BAD_ARGUMENT;
  return emRegisterHandlerForEvent(s->head.fp->eventManager, MMAC_EV_RX_FRAME_STAT, s->head.serviceId,
                                   mLinkQualEvUpdateSnifferStats);
}

void prvmSmartSnifferUnRegisterSSniffer(SnifferStatsContext*, FlowContext* flow, LinkQualityService* s) {
  if (!flow || !s) return;
  emDisableHandlerForEvent(s->head.fp->eventManager, MMAC_EV_RX_FRAME_STAT, s->head.serviceId);
}

namespace {

// Has the sniffer's receive filter set from the registration when the event runs, so that
// of two link commands the later-run filter request never restores a stale state.
NDIS_STATUS postFilterSync(FlowContext* flow) {
  return cfCreateAndPostEvent(flow, MMAC_EV_SNIFFER_RX_FILTER, 0, nullptr, 0);
}

// Registers or unregisters the sniffer when the table's emptiness no longer matches the
// registration. The flag is set only once every step of a registration succeeded (the
// steps taken are undone otherwise), so that the next command tries again; a receive
// filter left stale by a failed post is set by the next command. Called and returns with
// the lock held; releases it around the calls out.
void switchRegistration(SnifferStatsContext* c, LinkQualityService* s, FlowContext* flow, SnifferLock* lock) {
  const bool registered = (c->flags & kSnifferFlagRegistered) != 0;
  const bool empty = mSnifferStatsIsEmpty(c);
  if (registered && empty) {
    InterlockedAnd(&c->flags, ~static_cast<LONG>(kSnifferFlagRegistered));
    InterlockedOr(&c->flags, static_cast<LONG>(kSnifferFlagFilterStale));
    c->filterGeneration++;
    lock->release();
    cfCancelDelayedEvent(flow, MMAC_EV_SNIFFER_INDICATE);
    prvmSmartSnifferUnRegisterSSniffer(c, flow, s);
  } else if (!registered && !empty) {
    // The first period's listen time counts from here, not from the last link's removal.
    mSnifferClearStats(c, systemTime());
    lock->release();
    NDIS_STATUS status = prvmSmartSnifferRegisterSSniffer(c, flow, s);
    const bool subscribed = status == NDIS_STATUS_SUCCESS;
    if (subscribed)
      status = cfCreateAndPostDelayedEvent(flow, MMAC_EV_SNIFFER_INDICATE, nullptr, 0, kSnifferIndicatePeriodMs, 1);
    const bool timed = subscribed && status == NDIS_STATUS_SUCCESS;
    // Runs after this handler, when the flag below is set.
    if (timed) status = postFilterSync(flow);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      if (timed) cfCancelDelayedEvent(flow, MMAC_EV_SNIFFER_INDICATE);
      if (subscribed) prvmSmartSnifferUnRegisterSSniffer(c, flow, s);
    }
    lock->acquire();
    if (status == NDIS_STATUS_SUCCESS) {
      InterlockedOr(&c->flags, static_cast<LONG>(kSnifferFlagRegistered));
      InterlockedAnd(&c->flags, ~static_cast<LONG>(kSnifferFlagFilterStale));
      c->filterGeneration++;
    }
    return;
  } else if (c->flags & kSnifferFlagFilterStale) {
    lock->release();
  } else {
    return;
  }
  const NDIS_STATUS posted = postFilterSync(flow);
  lock->acquire();
  if (posted == NDIS_STATUS_SUCCESS)
    InterlockedAnd(&c->flags, ~static_cast<LONG>(kSnifferFlagFilterStale));
  else
    BREADCRUMB();
}

NDIS_STATUS manageLinks(SnifferStatsContext* c, LinkQualityService* s, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = requestOf(event);
  if (!r || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  if (!r->buffer || r->bufferLength < sizeof(SnifferLinkRequest)) {
    *r->bytesNeeded = sizeof(SnifferLinkRequest);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  SnifferLinkRequest request;
  RtlCopyMemory(&request, r->buffer, sizeof(request));
  // The requester indexes the per-requester counts.
  if (request.requester >= kSnifferRequesters) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  const ULONG mask = 1u << request.requester;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  SnifferLock lock(c);
  UCHAR& count = c->requesterLinks[request.requester];
  switch (event->id) {
    case MMAC_EV_SNIFFER_LINKS_ADD:
      status = mSnifferStatsAddPair(c, request.first, request.second, mask);
      if (status != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        break;
      }
      count++;
      if (request.requester == 0 && count > kSnifferRequester0MaxLinks) {
        mSnifferStatsRemoveEarliest(c, 1);
        count--;
      }
      break;
    case MMAC_EV_SNIFFER_LINKS_REMOVE:
      status = mSnifferStatsRemovePair(c, request.first, request.second, mask);
      if (status == NDIS_STATUS_SUCCESS) count--;
      break;
    case MMAC_EV_SNIFFER_LINKS_CLEAR:
      mSnifferStatsRemoveAllPairs(c, mask);
      count = 0;
      break;
    default:
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
  }
  // Only the transition is decided under the lock; the timer, the filter and the
  // subscriptions are called after it is released. Transitions run one at a time, by the
  // flow that finds none in progress; a command meanwhile asks that flow to look again.
  // The command's result is the table's: a failed step is retried by the next command.
  if (c->flags & kSnifferFlagBusy) {
    InterlockedOr(&c->flags, static_cast<LONG>(kSnifferFlagRecheck));
  } else {
    InterlockedOr(&c->flags, static_cast<LONG>(kSnifferFlagBusy));
    for (;;) {
      InterlockedAnd(&c->flags, ~static_cast<LONG>(kSnifferFlagRecheck));
      switchRegistration(c, s, flow, &lock);
      if (!(c->flags & kSnifferFlagRecheck)) break;
    }
    InterlockedAnd(&c->flags, ~static_cast<LONG>(kSnifferFlagBusy));
  }
  lock.release();
  if (status == NDIS_STATUS_SUCCESS) *r->bytesWritten = sizeof(SnifferLinkRequest);
  return status;
}

NDIS_STATUS bandChannel(LinkQualityService* s, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = requestOf(event);
  if (!r || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  if (!r->buffer || r->bufferLength < kSnifferBandChannelLength) {
    *r->bytesNeeded = kSnifferBandChannelLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG band = 0, channel = 0;
  RtlCopyMemory(&band, r->buffer, 4);
  RtlCopyMemory(&channel, static_cast<const UCHAR*>(r->buffer) + 4, 4);
  // The RXON holds the channel in a byte: a larger number is refused, not cut.
  if (channel == 0 || channel > 0xFF) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  Mib* mib = s->head.mib;
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  if (imibAquireTblLock(mib, &lock, 0, __func__) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RxOnParams current{}, pending{};
  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  if (mibOrdVarLenTblRead(mib->varLenTable, MIB_VL_RXON_SENT, sizeof(current), &current) == NDIS_STATUS_SUCCESS &&
      mibOrdVarLenTblRead(mib->varLenTable, MIB_VL_RXON, sizeof(pending), &pending) == NDIS_STATUS_SUCCESS) {
    if (current.filterFlags & kRxOnAssociated) {
      status = STATUS_INVALID_DEVICE_STATE;
    } else {
      if (band == 1)
        pending.flags = (pending.flags & ~kRxOnBandMask) | kRxOnBand52;
      else
        pending.flags |= kRxOnBand24;
      pending.channel = static_cast<UCHAR>(channel);
      status = mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_RXON, sizeof(pending), &pending);
    }
  }
  imibReleaseTblLock(mib, &lock, 0, __func__);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status == STATUS_INVALID_DEVICE_STATE ? status : STATUS_UNSUCCESSFUL;
  }
  *r->bytesWritten = kSnifferBandChannelLength;
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
}

// One requester's indication: its entries as they are now. STATUS_UNSUCCESSFUL when the
// buffer or the RXON cannot be had.
NDIS_STATUS indicate(SnifferStatsContext* c, LinkQualityService* s, ULONG requester) {
  ULONG n;
  {
    SnifferLock lock(c);
    n = c->requesterLinks[requester];
  }
  if (n == 0) return NDIS_STATUS_SUCCESS;
  const ULONG capacity = sizeof(SnifferIndicationHeader) + n * sizeof(SnifferLinkStatistics);
  auto* body = static_cast<UCHAR*>(OsAllocateMemory(capacity));
  if (!body) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SnifferIndicationHeader head{};
  head.requester = requester;
  if (!currentBandChannel(s->head.mib, &head.band, &head.channel)) {
    BREADCRUMB();
    OsFreeMemory(body);
    return STATUS_UNSUCCESSFUL;
  }
  ULONG entries;
  {
    SnifferLock lock(c);
    const ULONG64 now = systemTime();
    // µs of the period less the sniffed channel time (it can only exceed the period by
    // the rounding of frame durations).
    const ULONG64 listened = (now - c->clearTime) / 10;
    head.listenTime = static_cast<ULONG>(listened > c->channelTime ? listened - c->channelTime : 0);
    entries = prvmSnifferStatsCollectEntries(c, 1u << requester, now,
                                             reinterpret_cast<SnifferLinkStatistics*>(body + sizeof(head)), n);
  }
  head.entries = static_cast<UCHAR>(entries);
  RtlCopyMemory(body, &head, sizeof(head));
  mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_SNIFFER_STATS, body,
                         sizeof(head) + entries * sizeof(SnifferLinkStatistics));
  OsFreeMemory(body);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mLinkQualEvOidSSnifferManageLinks(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  return manageLinks(&s->sniffer, s, flow, event);
}

NDIS_STATUS mLinkQualEvOidSSnifferBandChannel(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return bandChannel(lqOf(service), flow, event);
}

NDIS_STATUS mLinkQualEvSSnifferIndicate(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  SnifferStatsContext* c = &s->sniffer;
  if (!prvmSmartSnifferRegistered(c)) return NDIS_STATUS_SUCCESS;
  for (ULONG requester = 0; requester < kSnifferRequesters; requester++) {
    // A failure keeps the statistics for the next period.
    if (indicate(c, s, requester) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  }
  SnifferLock lock(c);
  mSnifferClearStats(c, systemTime());
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvUpdateSnifferStats(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  if (!prvmSmartSnifferRegistered(&s->sniffer)) return NDIS_STATUS_SUCCESS;
  const auto* r = static_cast<const MrxCrcRecord*>(event->data);
  const MpduDesc* mpdu = r && event->length == sizeof(MrxCrcRecord) ? r->mpdu : nullptr;
  if (!mpdu || !mpdu->frame) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG rateWord = mpdu->phy.rateCode | (static_cast<ULONG>(mpdu->phy.rateFlags) << 8);
  mSmartSnifferEvUpdateSnifferStats(&s->sniffer, mpdu->frame, mpdu->frameLength, rateWord, mpdu->phy.rssi,
                                    prvmSnifferStatsCalcChannelTime(s, mpdu));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvSnifferRxFilter(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  SnifferStatsContext* c = &lqOf(service)->sniffer;
  ULONG applied = 0;
  const bool followUp = event->data && event->length == sizeof(applied);
  if (followUp) RtlCopyMemory(&applied, event->data, sizeof(applied));
  SnifferLock lock(c);
  const ULONG generation = c->filterGeneration;
  // The filter request of the last run is applied by now; done unless the registration
  // changed after that run read it.
  if (followUp && applied == generation) return NDIS_STATUS_SUCCESS;
  const ULONG bits = (c->flags & kSnifferFlagRegistered) ? kSnifferRxFilterBits : 0;
  lock.release();
  auto* next = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  NDIS_STATUS status = next ? postRxFilter(flow, bits) : STATUS_INSUFFICIENT_RESOURCES;
  if (status == NDIS_STATUS_SUCCESS) {
    *next = generation;
    status = cfCreateAndPostEvent(flow, MMAC_EV_SNIFFER_RX_FILTER, 0, next, sizeof(*next));
  }
  if (status != NDIS_STATUS_SUCCESS) {
    // The next link command sets the filter again.
    BREADCRUMB();
    lock.acquire();
    InterlockedOr(&c->flags, static_cast<LONG>(kSnifferFlagFilterStale));
  }
  return status;
}
