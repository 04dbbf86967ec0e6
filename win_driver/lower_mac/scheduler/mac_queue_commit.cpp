// The access-category queue's way to the hardware: per-fragment next-frame information
// and burst durations, the batch commit, the completion callback and the fragmentation
// threshold that fits a fragment into its TXOP.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/mac_queue_internal.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

// Turns queued fragments into hardware sends and handles their completions. In a re-evaluation
// prvAcAddInfoToFragments writes each fragment's follower and burst duration, then
// prvAcCommitFragments takes what the hardware has room for, finishes the commands and lists them
// for sending. mmacAcSendCommitted sends that list once the locks are released, and
// mmacSchedSendCompleteCb passes each result on. prvAcCalcFragDuration supplies the air times that
// the queue sums, the burst durations and the fragmentation threshold are built from, so it has to
// run before a fragment is queued.
constexpr ULONG kFlagBurstContinues = 0x4000;  // bit 14: the next queued fragment is of the same burst
constexpr ULONG kFlagNextInfoValid = 0x8000;   // bit 15
constexpr ULONG kAssociated = 0x20;

// Counts 100 ns units; lifetimes are compared with differences of this clock.
ULONG64 systemTime() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

bool burstContinues(const MmacFragDesc* d) { return (d->params.txFlags & kFlagBurstContinues) != 0; }

// The command buffer holds the transmit command first and the MAC header directly behind it.
const UCHAR* headerOf(const MmacFragDesc* d) { return d->command + d->txCommandLength; }

// The field has 16 bits, so a sum of 70000 is stored as 65535 rather than wrapping to 4464.
void setBurstDuration(MmacFragDesc* d, ULONG sum) {
  if (sum >= 0xFFFF) {
    BREADCRUMB();
    sum = 0xFFFF;
  }
  d->params.furtherWord = static_cast<USHORT>(sum);
}

// The five next-frame fields carry the newer fragment's length, station, security byte,
// flags and rate (the flags and rate in the record's byte-wide slots).
void prvAcSetNextFrameInfo(MmacFragDesc* d, const MmacFragDesc* newer, ULONG useNextInfo) {
  if (newer->params.frameLength == 0) BREADCRUMB();
  d->params.nextFragmentLength = newer->params.frameLength;
  d->params.nextFragmentWord = newer->params.stationIndex;
  d->params.nextFragmentControl = newer->params.securityControl;
  d->params.nextFragmentFlags = static_cast<UCHAR>(newer->params.txFlags);
  d->params.briselExtraByte = static_cast<UCHAR>(newer->params.rateWord);
  if (useNextInfo) d->params.txFlags |= kFlagNextInfoValid;
}

// A 26-byte QoS data header asking for block ack may end a burst.
bool blockAckQosHeader(const MmacFragDesc* d) {
  // With 26 header bytes the QoS control field starts at byte 24, which makes the read of h[24]
  // below valid.
  if (d->macHeaderLength != 26) return false;
  const UCHAR* h = headerOf(d);
  // In order: data type with the QoS subtype bit, not the four-address form, and both ack-policy
  // bits set, which is the block-ack policy.
  return (h[0] & 0x8C) == 0x88 && (h[1] & 0x03) != 0x03 && (h[24] & 0x60) == 0x60;
}

// Runs under the queue lock. The time limit has to be in params before the translation, which
// builds the wire command from them. On failure the fragment is not on the send list and still
// belongs to the caller.
NDIS_STATUS prvAcFinalFragmentProccess(MmacSchedulerContext* s, FlowContext*, MmacFragDesc* d, ULONG queue) {
  const TxPacketInfo* info = d->packet ? macPacketTxInfo(d->packet) : nullptr;
  ULONG lifetime = info ? info->lifetime : 0xFFFFFFFF;
  // A cap of 0 means none. A packet without a lifetime carries the largest value and is therefore
  // capped as well.
  if (s->lifetimeCap && lifetime > s->lifetimeCap) lifetime = s->lifetimeCap;
  // Until a statistics notification gives the firmware's clock, no instant can be named.
  if (lifetime == 0xFFFFFFFF || s->firmwareTimeBase == kMschedNoTimeBase) {
    d->params.timeLimit = 0xFFFFFFFF;
  } else {
    const ULONG64 end = d->timestamp + lifetime;
    // Division by 10 turns 100 ns units into microseconds: an end 50000 units after the time base
    // gives 5000. An end before the base gives 0 instead of wrapping.
    d->params.timeLimit = end > s->firmwareTimeBase ? static_cast<ULONG>((end - s->firmwareTimeBase) / 10) : 0;
  }
  UCHAR header[kFragCommandBytes] = {};
  const ULONG behind = d->commandLength > d->txCommandLength ? d->commandLength - d->txCommandLength : 0;
  RtlCopyMemory(header, d->command + d->txCommandLength, behind < sizeof(header) ? behind : sizeof(header));
  UCHAR wire[kFragCommandBytes] = {};
  if (mhiffTranslateCmd(s->mib, TxCommand, 0, &d->params, wire, sizeof(d->params)) != NDIS_STATUS_SUCCESS) {
    // A command the chip would misread is not sent.
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Only the command part is replaced; the MAC header behind it stays as it was.
  RtlCopyMemory(d->command, wire, d->txCommandLength);
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  if (info && frequency.QuadPart > 0)
    const_cast<TxPacketInfo*>(info)->commitTime =
        static_cast<ULONG64>(counter.QuadPart) * 1000000ULL / static_cast<ULONG64>(frequency.QuadPart);
  d->endOfBatch = 0;
  // The send goes once the locks are released (mmacAcSendCommitted).
  AcQueue* q = &s->acQueues[queue];
  mschedDescListPushBack(&q->sendFirst, &q->sendLast, d);
  return NDIS_STATUS_SUCCESS;
}

// A committed fragment leaves the queue's in-flight sums. Under the queue lock.
void acLeaveInFlight(AcQueue* q, const MmacFragDesc* d) {
  q->inFlightAirTime = q->inFlightAirTime > d->frameAirTime ? q->inFlightAirTime - d->frameAirTime : 0;
  q->inFlightBytes = q->inFlightBytes > d->nominalLength ? q->inFlightBytes - d->nominalLength : 0;
  if (q->inFlightCount)
    q->inFlightCount--;
  else
    BREADCRUMB();
}

// The first test keeps the unsigned difference from wrapping when the timestamp lies ahead of now.
// Without packet information the lifetime is the largest ULONG, about 429 seconds in 100 ns units.
bool expired(const MmacFragDesc* d, const TxPacketInfo* info, ULONG64 now) {
  const ULONG lifetime = info ? info->lifetime : 0xFFFFFFFF;
  return now > d->timestamp && now - d->timestamp > lifetime;
}

// Whether the packet that starts after `position` will be sent in `room` entries (not
// when it does not fit, nor when it will be dropped as expired): else the fragment
// before it ends the batch and rings the doorbell.
bool nextPacketGoes(AcQueue* q, ULONG position, ULONG room, ULONG64 now) {
  // With the ring empty, the caller's batch has come down to 1 and ends for that reason.
  if (q->ring->count == 0) return true;
  const MmacFragDesc* next = q->slots[acRingNext(position)];
  const TxPacketInfo* info = next && next->packet ? macPacketTxInfo(next->packet) : nullptr;
  if (next && expired(next, info, now)) return false;
  return !info || info->outstandingFragments <= room;
}

}  // namespace

// Stores the fragment's lengths and air times for all later sums; the three outputs are optional
// copies. A memo may be passed to keep durations; mmacAcCalcFragThreshold passes one that belongs
// to an EDCA object and holds that object's lock meanwhile.
NDIS_STATUS prvAcCalcFragDuration(MmacSchedulerContext* s, MmacFragDesc* d, ULONG* dataTime, ULONG* protectionTime,
                                  ULONG* overhead, MtxDurationMemo* memo) {
  if (!s || !d || d->txCommandLength >= kFragCommandBytes) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG headerBytes = d->commandLength > d->txCommandLength ? d->commandLength - d->txCommandLength : 0;
  // Padding behind the MAC header is taken off. A 26-byte header with 2 pad bytes and 1000 payload
  // bytes gives 28 + 1000 - 2 = 1026 when there is no software trailer.
  d->params.frameLength = static_cast<USHORT>(headerBytes + d->payloadLength + d->swTrailerLength - d->padBytes);
  const bool moreFragments = (headerOf(d)[1] & 0x04) != 0;
  // The length on the air adds the security header, 4 bytes of FCS and, on the last fragment, the
  // security trailer. The same frame with 8 bytes each of security header and trailer counts 28 -
  // 2 + 1000 + 8 + 4 + 8 = 1046.
  const ULONG length = headerBytes - d->padBytes + d->payloadLength + d->secHeaderLength + 4 +
                       (moreFragments ? 0 : d->secTrailerLength);
  if (length < d->macHeaderLength + 4) BREADCRUMB();
  d->nominalLength = length;
  ULONG data = 0;
  ULONG protection = 0;
  ULONG response = 0;
  const NDIS_STATUS status = mTxUtilCalcFragDurationKept(memo, length, d->rateWordCopy, d->responseRateCode,
                                                         d->protectionRateWord, d->params.txFlags, schedShortPreamble(s),
                                                         &data, &protection, &response);
  // Protection time is kept apart, because the burst sums count it only for the fragment whose
  // duration is being set.
  d->frameAirTime = data + response;
  d->protectionAirTime = protection;
  if (dataTime) *dataTime = data;
  if (protectionTime) *protectionTime = protection;
  if (overhead) *overhead = response;
  return status;
}

// Walks from the newest fragment to the oldest, since each one needs data from its follower and
// the air time of what comes after it. The walk ends at the position an earlier walk left in
// nextInfoIndex, that slot included. The caller holds the queue lock.
void prvAcAddInfoToFragments(MmacSchedulerContext* s, AcQueue* q) {
  if (!q->ring || q->ring->count == 0) return;
  const ULONG useNextInfo = mibRegTblGet(s->regTable, kMmacRegUseNextFrameInfo);
  const ULONG txop = q->txopLimit;
  const ULONG newest = q->ring->writeIndex;
  const ULONG read = q->ring->readIndex;
  const ULONG stop = q->nextInfoIndex;
  MmacFragDesc* newer = nullptr;
  ULONG sum = 0;
  ULONG windowEnd = newest;
  bool exceeded = false;
  ULONG visited = 0;
  for (ULONG p = newest; p != read && visited < q->ring->count; p = acRingPrevious(p), visited++) {
    MmacFragDesc* d = q->slots[p];
    if (!d) break;
    if (newer) prvAcSetNextFrameInfo(d, newer, useNextInfo);
    if (txop == 0) {
      // Three fragments of one burst with 300, 300 and 100 µs are visited from the back and get
      // 100, 400 and 700, each plus its own protection. A fragment that ends its burst starts a
      // new sum.
      sum = (burstContinues(d) && newer) ? d->frameAirTime + sum : d->frameAirTime;
      setBurstDuration(d, sum + d->protectionAirTime);
    } else {
      if (!newer) {
        // The newest fragment has no follower yet; a later walk fills in the fields once one has
        // been queued.
        d->params.txFlags &= ~kFlagNextInfoValid;
        if (burstContinues(d)) {
          if (blockAckQosHeader(d))
            d->params.txFlags &= ~kFlagBurstContinues;
          else
            BREADCRUMB();
        }
      }
      sum += d->frameAirTime + d->protectionAirTime;
      // Newer fragments leave the window until the rest fits the TXOP, but the current one stays.
      // With a TXOP of 1000 and air times of 400, 500 and 300 from oldest to newest, the oldest
      // first reaches 1200, loses the 300 and gets 900.
      while (sum > txop && windowEnd != p) {
        const MmacFragDesc* leaving = q->slots[windowEnd];
        const ULONG air = leaving ? leaving->frameAirTime : 0;
        sum = sum > air ? sum - air : 0;
        windowEnd = acRingPrevious(windowEnd);
      }
      if (!exceeded && sum > txop) {
        exceeded = true;
        // This fragment alone exceeds the TXOP, so no window can reach across it. Later arrivals
        // cannot change anything older, and the next walk may end here.
        q->nextInfoIndex = p;
      } else if (!exceeded) {
        // Newer fragments can still change this one's window, so the stop moves in front of it and
        // the next walk visits it again.
        q->nextInfoIndex = acRingPrevious(p);
      }
      setBurstDuration(d, sum);
      // Takes the protection out again before the walk goes on to the older fragment.
      sum = sum > d->protectionAirTime ? sum - d->protectionAirTime : 0;
    }
    newer = d;
    if (p == stop) break;
  }
  // The next walk goes back as far as today's newest fragment, which has a follower to describe by
  // then.
  if (txop == 0) q->nextInfoIndex = newest;
}

// Moves fragments from the ring to the send list, whole packets at a time, within the free
// hardware entries. Returning success with fragments still queued is normal; they wait for a later
// re-evaluation.
NDIS_STATUS prvAcCommitFragments(MmacSchedulerContext* s, FlowContext* flow, ULONG index) {
  if (!s || index >= kAcQueues) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  AcQueue* q = &s->acQueues[index];
  AcQueueLock lock(q);
  if (!q->ring || q->ring->count == 0) return NDIS_STATUS_SUCCESS;
  const ULONG txop = q->txopLimit;
  const ULONG budget = txop * mibRegTblGet(s->regTable, kMmacRegSchedAcFactor);
  // Three fragments in flight with more air time than the budget are enough. For a factor of 2 and
  // a TXOP of 3000 µs, committing pauses above 6000 µs.
  if (txop && q->inFlightCount >= 3 && q->inFlightAirTime > budget) return NDIS_STATUS_SUCCESS;
  UCHAR freeAndUsed[2] = {};
  if (!flow || alonQueueStatus(flow->fp->alon, s->acHwQueue[index], freeAndUsed) != STATUS_SUCCESS ||
      freeAndUsed[0] == 0)
    return NDIS_STATUS_SUCCESS;
  // With 10 free entries and 25 queued fragments the batch is 10.
  ULONG batch = freeAndUsed[0] < q->ring->count ? freeAndUsed[0] : q->ring->count;
  ULONG batchAir = 0;
  bool boundary = true;
  // One reading serves the whole batch, so nextPacketGoes and the expiry test for the same packet
  // agree. Two readings could leave a fragment without its doorbell mark although the packet
  // behind it is then dropped.
  const ULONG64 now = systemTime();
  while (batch > 0) {
    MmacFragDesc* d = acRingTake(q);
    if (!d) break;
    const TxPacketInfo* info = d->packet ? macPacketTxInfo(d->packet) : nullptr;
    if (boundary && info && info->outstandingFragments > batch) {
      // A packet's fragments reach the hardware together or not at all.
      BREADCRUMB();
      // Undoes acRingTake: the slot is refilled before readIndex steps back, because the index
      // still names it. The queued sums are untouched since acLeaveQueued comes later.
      q->slots[q->ring->readIndex] = d;
      q->ring->readIndex = acRingPrevious(q->ring->readIndex);
      q->ring->count++;
      break;
    }
    acLeaveQueued(q, d);
    batchAir += d->frameAirTime;
    // Expiry is judged at the start of a packet only. Once its first fragment is committed, the
    // others follow even if the lifetime ends in between.
    if (boundary && expired(d, info, now)) {
      while (burstContinues(d) && batch > 1) {
        BREADCRUMB();
        acDrop(s, flow, d);
        batch--;
        d = acRingTake(q);
        if (!d) break;
        acLeaveQueued(q, d);
      }
      if (d) {
        BREADCRUMB();
        acDrop(s, flow, d);
      }
      batch--;
      continue;
    }
    // The last of the batch rings the doorbell: also when the next packet will not go.
    bool last = batch == 1 || (txop && q->inFlightCount >= 3 && batchAir > budget && !burstContinues(d)) ||
                (!burstContinues(d) && !nextPacketGoes(q, q->ring->readIndex, batch - 1, now));
    d->sessionMark = last ? 1 : 0;
    boundary = !burstContinues(d);
    // Kept in a local because d is not to be read after acDrop on the failure path below.
    const bool more = burstContinues(d);
    if (!flow) {
      BREADCRUMB();
      break;
    }
    if (prvAcFinalFragmentProccess(s, flow, d, index) != NDIS_STATUS_SUCCESS) {
      acDrop(s, flow, d);
      // The rest of its packet goes too: a packet's fragments travel together.
      for (bool rest = more; rest && q->ring->count > 0;) {
        MmacFragDesc* f = acRingTake(q);
        acLeaveQueued(q, f);
        rest = burstContinues(f);
        acDrop(s, flow, f);
      }
      break;
    }
    // Counted only once the fragment is on the send list, so the failure path above has no
    // in-flight sums to take back.
    q->inFlightAirTime += d->frameAirTime;
    q->inFlightBytes += d->nominalLength;
    q->inFlightCount++;
    batch--;
    if (last) break;
  }
  return NDIS_STATUS_SUCCESS;
}

void mmacAcSendCommitted(MmacSchedulerContext* s, FlowContext* flow) {
  if (!s || !flow || schedIsCalvex(s)) return;
  for (ULONG index = 0; index < kAcQueues; index++) {
    AcQueue* q = &s->acQueues[index];
    mschedSendCommitted<AcQueueLock>(
        q, &q->sendFirst, &q->sendLast, &q->sending, &q->sendStale,
        [&](MmacFragDesc* d) {
          // The fragment may complete inside the call (polled mode); its sums were taken first.
          d->flow = flow;
          // The scheduler goes along as the context that mmacSchedSendCompleteCb gets back.
          return alonSendFragment(flow->fp->alon, s->acHwQueue[index], d, s, mmacSchedSendCompleteCb);
        },
        [&](MmacFragDesc* d) {
          // As a commit that failed: the fragment and the rest of its packet (next on the
          // list: a packet's fragments are committed together) leave the sums and are dropped.
          d->flow = nullptr;
          for (bool rest = true; rest && d;) {
            rest = burstContinues(d);
            {
              // The lock covers the sums alone and is released before the drop.
              AcQueueLock lock(q);
              acLeaveInFlight(q, d);
            }
            acDrop(s, flow, d);
            if (!rest) break;
            AcQueueLock lock(q);
            d = mschedDescListPopFront(&q->sendFirst, &q->sendLast);
            // sendStale counts from the head of the list, so each fragment removed from the head
            // lowers it too. Otherwise a fragment committed after the reset would be dropped as
            // stale.
            if (d && q->sendStale) q->sendStale--;
          }
        });
  }
}

// The first pointer of the pair is the fragment. A reply shorter than its 4 leading bytes is
// rejected before anything in it is read.
NDIS_STATUS mmacSchedSendCompleteCb(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* s = static_cast<MmacSchedulerContext*>(context);
  auto* d = pair ? static_cast<MmacFragDesc*>(pair[0]) : nullptr;
  if (!s || !reply || !d || reply->length < 4) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacTxCompleteRecord record{};
  record.descriptor = d;
  if (reply->refused || (reply->packet[1] & 0x40) != 0) {
    // An aborted fragment is reported without a result, so record.result stays null.
    record.status = NDIS_STATUS_REQUEST_ABORTED;
  } else {
    TxResSpecifics* result = &d->txResult;
    // The result starts behind the 4 leading bytes and is translated into the fragment itself,
    // where it outlives the reply buffer.
    if (mhiffTranslateCmd(s->mib, TxCommand, 1, reply->packet + 4, result, reply->length - 4) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      // Replaces a partly translated result by zeros; the status below is then judged from a first
      // status of 0.
      RtlZeroMemory(result, sizeof(*result));
    }
    record.result = result;
    record.status = mschedIsSuccessStatus(static_cast<UCHAR>(result->firstStatus & 0xFF)) ? NDIS_STATUS_SUCCESS
                                                                                           : STATUS_UNSUCCESSFUL;
  }
  return mschedTxCompletionTail(s, d, &record);
}

namespace {

// Rounds up: 1000 over 300 gives 4. A divisor of 0 gives 0 rather than a fault.
ULONG ceilDiv(ULONG a, ULONG b) { return b ? (a + b - 1) / b : 0; }

ULONG headerTime(const MmacFragDesc* d, ULONG headerLength) {
  const ULONG code = d->rateWordCopy & 0xFF;
  const bool ht = (d->rateWordCopy & 0x100) != 0;
  LONG row = ht ? -1 : mTxUtilOfdmRow(code);
  // The columns are named in bits: 208 is a 26-byte header and 192 a 24-byte one.
  if (row >= 0) return headerLength == 26 ? kMtxOfdmRows[row].header208 : kMtxOfdmRows[row].header192;
  row = mTxUtilCckRow(code);
  if (row >= 0) return headerLength == 26 ? kMtxCckRows[row].header208 : kMtxCckRows[row].header192;
  return 0;
}

// Reads type, subtype and flags of the 802.11 frame control, low byte first. A four-address QoS
// data frame such as 0x0388 gives 26 + 6 = 32.
ULONG headerLengthOf(USHORT fc) {
  switch ((fc >> 2) & 3) {
    case 0:
      return (fc & 0x8000) ? 28 : 24;
    case 1: {
      const ULONG subtype = (fc >> 4) & 0xF;
      // PS-Poll, RTS and the two CF-End kinds carry two addresses, the other control frames one.
      return subtype == 10 || subtype == 11 || subtype == 14 || subtype == 15 ? 16 : 10;
    }
    case 2: {
      ULONG n = (fc & 0x80) ? ((fc & 0x8000) ? 30 : 26) : 24;
      if ((fc & 0x0300) == 0x0300) n += 6;
      return n;
    }
    default:
      return 10;
  }
}

}  // namespace

// Finds how many fragments the payload needs so that each, with its fixed costs, stays inside the
// time limit, and turns that count into a size. The count is tried without and with RTS, and RTS
// is chosen when it saves enough fragments. No limit, or one too small for the fixed costs, leaves
// the threshold alone.
NDIS_STATUS mmacAcCalcFragThreshold(MmacSchedulerContext* s, MmacFragDesc* d, ULONG* threshold) {
  if (!s || !d || !threshold) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG data = 0;
  ULONG protection = 0;
  ULONG overhead = 0;
  // An EDCA object's air times come through its memo, under its lock.
  EdcaObject* o = nullptr;
  if (s->macType >= 2) {
    o = static_cast<EdcaObject*>(d->edcaObject);
    // Without an object of its own the fragment uses the scheduler's: entries 0 to 3 by category,
    // or 4 to 7 for port 1.
    if (!o && d->accessCategory >= 0 && d->accessCategory < 4)
      o = &s->edca[d->port == 1 ? d->accessCategory + 4 : d->accessCategory];
    // Held across the duration call, which uses the object's memo, and the RXON refresh; released
    // below.
    if (o) KeAcquireSpinLock(&o->lock, &o->lockIrql);
  }
  const NDIS_STATUS status = prvAcCalcFragDuration(s, d, &data, &protection, &overhead, o ? &o->durations[0] : nullptr);
  ULONG limit = 0;
  bool rxonRead = false;
  bool haveRxon = false;
  ULONG filterFlags = 0;
  if (s->macType < 2) {
    if (d->hardwareQueue < kAcQueues) {
      AcQueue* q = &s->acQueues[d->hardwareQueue];
      AcQueueLock lock(q);
      limit = q->txopLimit;
    }
  } else {
    if (o) {
      limit = o->params.txopLimit;
      // The object keeps the sent RXON under its lock.
      if (status == NDIS_STATUS_SUCCESS) {
        // Tells the general path below not to read the RXON again.
        rxonRead = true;
        haveRxon = mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_RXON_SENT, sizeof(o->sentRxon), &o->sentRxon,
                                                &o->sentRxonCopy) == NDIS_STATUS_SUCCESS;
        filterFlags = o->sentRxon.filterFlags;
      }
      KeReleaseSpinLock(&o->lock, o->lockIrql);
    }
  }
  if (status == NDIS_STATUS_SUCCESS && !rxonRead) {
    RxOnParams rxon{};
    haveRxon = mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON_SENT, sizeof(rxon), &rxon) == NDIS_STATUS_SUCCESS;
    filterFlags = rxon.filterFlags;
  }
  if (status == NDIS_STATUS_SUCCESS && haveRxon) {
    const ULONG sum = mibOrdTblGet(s->ordTable, MIB_SV_STATISTICS_A);
    const ULONG quiet = mibOrdTblGet(s->ordTable, MIB_SV_STATISTICS_B);
    if ((filterFlags & kAssociated) &&
        (sum > mibRegTblGet(s->regTable, kMmacRegBtOnThreshold) || (sum == 0 && quiet < 2))) {
      const ULONG bt = mibRegTblGet(s->regTable, kMmacRegBtDuration);
      // The tighter of the two windows counts; without a TXOP the coexistence window alone is the
      // limit.
      limit = limit == 0 ? bt : (limit < bt ? limit : bt);
    }
  } else {
    BREADCRUMB();
  }
  if (limit == 0) return status;
  ULONG h = headerLengthOf(static_cast<USHORT>(headerOf(d)[0] | headerOf(d)[1] << 8));
  if (h != 24 && h != 26) {
    BREADCRUMB();
    // Header times exist for 24 and 26 bytes only, so other lengths are timed as 24.
    h = 24;
  }
  const ULONG t = headerTime(d, h);
  // Payload air time, at least 1 so that the divisions below give one fragment or more.
  const ULONG a = data > t ? data - t : 1;
  // The cost that each fragment pays again however small it is: header, response and protection.
  ULONG w = t + overhead + protection;
  if (limit <= w) return NDIS_STATUS_SUCCESS;
  // 17 stands for more than the 16 fragments allowed. A frame that is already protected skips the
  // unprotected trial and keeps this value, so n1 decides.
  ULONG n0 = 17;
  const bool protectedAlready = (d->params.txFlags & (kTxFlagRts | kTxFlagCtsToSelf)) != 0;
  if (!protectedAlready) {
    ULONG rtsData = 0;
    ULONG rtsResponse = 0;
    // An unprotected fragment may last no longer than a frame of RTS-threshold length, so that
    // time is measured here and then capped by the limit.
    mTxUtilCalcFragDuration(mibOrdTblGet(s->ordTable, MIB_RTS_THRESHOLD), d->rateWordCopy, d->responseRateCode,
                            d->protectionRateWord, d->params.txFlags, schedShortPreamble(s), &rtsData, nullptr,
                            &rtsResponse);
    ULONG rtsTime = rtsData + rtsResponse;
    if (rtsTime > limit) rtsTime = limit;
    if (rtsTime > w) n0 = ceilDiv(a, rtsTime - w);
    ULONG protectedTime = 0;
    mTxUtilCalcFragDuration(mibOrdTblGet(s->ordTable, MIB_RTS_THRESHOLD), d->rateWordCopy, d->responseRateCode,
                            d->protectionRateWord, d->params.txFlags | kTxFlagRts, schedShortPreamble(s), nullptr,
                            &protectedTime, nullptr);
    // Exchanges the frame's own protection cost for that of an RTS before the second trial.
    w = w - protection + protectedTime;
  }
  // With 3000 µs of payload, a limit of 1500 and fixed costs of 200, the count is 3000 / 1300
  // rounded up, 3.
  const ULONG n1 = limit > w ? ceilDiv(a, limit - w) : 17;
  ULONG n = 0;
  bool rts = false;
  if (n0 > 16) {
    if (n1 > 16) {
      n = 16;
    } else {
      n = n1;
      rts = true;
    }
  } else if (n1 > 16) {
    // RTS has to cut the count to less than two thirds: 3 against 6 is taken (9 < 12), 3 against 4
    // is not (9 against 8).
    n = n0;
  } else if (3 * n1 < 2 * n0) {
    n = n1;
    rts = true;
  } else {
    n = n0;
  }
  if (rts) d->params.txFlags |= kTxFlagRts;
  if (n == 0) n = 1;
  const ULONG m = d->macHeaderLength;
  const ULONG behind = d->commandLength > d->txCommandLength ? d->commandLength - d->txCommandLength : 0;
  const ULONG msdu = behind - d->padBytes + d->payloadLength;  // header, LLC and payload
  // Every fragment repeats the header, security bytes and FCS around its share. A 26-byte header,
  // 1500 payload bytes in 4 fragments and 8 bytes each of security header and trailer give 26 +
  // 375 + 16 + 4 = 421.
  ULONG size = m + ceilDiv(msdu > m ? msdu - m : 0, n) + d->secHeaderLength + d->secTrailerLength + 4;
  // Rounds up to an even size, so 421 becomes 422.
  size = (size + 1) & ~1u;
  // A smaller threshold set by the caller stays in force.
  if (size < *threshold) *threshold = size;
  return NDIS_STATUS_SUCCESS;
}
