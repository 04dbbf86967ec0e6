// Traffic-stream teardown and carry-over across roams: the suspend's deletion with DELTS,
// the AP's DELTS, the notice of a slot's deletion, the move back to negotiation at a
// connection end, the renegotiation after a reassociation, the reassociation TSPEC
// elements with their WMM merge, the ACM check of carried streams, the take-over of a
// deleted stream in WMM and the purge of other stations.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

constexpr ULONG kFrameVendorList = 38;  // an outgoing frame lists its vendor elements here
constexpr UCHAR kVendorElement = 221;
constexpr UCHAR kCcxOui[3] = {0x00, 0x40, 0x96};
constexpr UCHAR kWmmOui[4] = {0x00, 0x50, 0xF2, 0x02};
constexpr USHORT kTsReasonRoamDropped = 37;
// TSPEC body offsets the merge reads besides the shared ones.
constexpr ULONG kTspecMaxMsdu = 5;
constexpr ULONG kTspecInactivity = 15;
constexpr ULONG kTspecSuspension = 19;
constexpr ULONG kTspecMinDataRate = 27;
constexpr ULONG kTspecMeanDataRate = 31;
constexpr ULONG kTspecPeakDataRate = 35;
constexpr ULONG kTspecMaxBurst = 39;
constexpr ULONG kTspecMediumTime = 53;

ULONG registry(QosService* s, ULONG row) { return mibRegTblGet(s->regIntTable, row); }

QosStationRecord* lookup(QosService* s, const QosLock& lock, const UCHAR* peer) {
  void* record = nullptr;
  if (!lock.held() || mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<QosStationRecord*>(record);
}

bool inUse(const TrafficStreamRecord& ts) { return ts.state >= TS_STATE_ADDTS_SENT && ts.state <= TS_STATE_ACTIVE; }
// The record a slot's stream is kept in: its uplinkTs when in use, else its downlinkTs.
TrafficStreamRecord* recordInUse(QosTidRecord* slot) {
  return slot->uplinkTs.state != TS_STATE_IDLE ? &slot->uplinkTs : &slot->downlinkTs;
}
bool isDownlink(const TrafficStreamRecord* ts) { return !hqosTsDirectionIsUplink(tsInfoDirection(ts->tspec)); }
ULONG acOf(ULONG up) { return up < 8 ? upToAc[up] : kAcNone; }

void changeAdmittedCount(QosService* s, LONG delta) {
  s->admittedTsCount = mibOrdTblInterlockedIncrement(s->ordTable, kQosOrdAdmittedTsCount, delta);
}

NDIS_STATUS sendDeltsCommand(QosService* s, const UCHAR* tsInfo, USHORT reason) {
  QosDeltsCommand c{};
  std::memcpy(c.tsInfo, tsInfo, 3);
  c.reason = reason;
  return hqosSendCommand(s, MMAC_CMD_DELTS, &c, sizeof(c));
}

// A record's byte copy for sending after the lock is released (no TCLAS array).
void snapshot(const TrafficStreamRecord* from, TrafficStreamRecord* to) {
  std::memcpy(static_cast<void*>(to), from, sizeof(*to));
  to->tclas = nullptr;
  to->tclasCount = 0;
}

// The 6-byte record of HMAC_EV_QOS_REASSOC_TSPEC, taken before the stream it names is
// cleared: a stream whose drop cannot be posted stays.
UCHAR* newReassocDrop(FlowContext* flow) {
  auto* record = static_cast<UCHAR*>(cfAllocate(flow, kReassocTspecRecordBytes));
  if (!record) BREADCRUMB();
  return record;
}

// Posts HMAC_EV_QOS_REASSOC_TSPEC {TS Info, 0, reason 37} into the flow in `record`.
NDIS_STATUS postReassocDrop(FlowContext* flow, UCHAR* record, const UCHAR* tsInfo) {
  std::memcpy(record, tsInfo, 3);
  record[3] = 0;
  prvHqosPut16(record + 4, kTsReasonRoamDropped);
  const NDIS_STATUS status =
      cfCreateAndPostEvent(flow, HMAC_EV_QOS_REASSOC_TSPEC, 0, record, kReassocTspecRecordBytes);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Under `lock`: the response wait of a record that goes to state 1 without a request of
// its own (put into a reassociation request). Whether the QoS timer must be started.
bool armResponseWait(QosService* s, TrafficStreamRecord* ts) {
  ts->state = TS_STATE_ADDTS_SENT;
  ts->claimed = 0;
  ts->responseTicks = hqosTicksOf(registry(s, kRegAddtsFailureTimeout), registry(s, kRegQosTimerQuantum));
  if (s->qosTimerInUse) {
    ts->responseTicks++;
    return false;
  }
  s->qosTimerInUse = 1;
  return true;
}

bool acmKeeps(const TrafficStreamRecord* ts, const AcParamRecord* params) {
  const ULONG ac = acOf(ts->userPriority);
  return ac <= kAcVoice && (params[ac].aciAifsn & kAcParamAcm);
}

// Under `lock`: a dropped record cleared (its bidirectional pair too), its TS Info kept.
void clearDropped(QosTidRecord* slot, TrafficStreamRecord* ts, UCHAR* outTsInfo) {
  std::memcpy(outTsInfo, ts->tspec, 3);
  if (tsInfoDirection(ts->tspec) == kTsDirectionBidirectional) {
    prvClearTs(&slot->downlinkTs);
    prvClearTs(&slot->uplinkTs);
  } else {
    prvClearTs(ts);
  }
}

// A slot's streams taken for the notice of their deletion: cleared under `lock`, their
// TS Infos kept for the indications after it. A bidirectional uplinkTs takes its
// downlinkTs without a notice of its own.
struct SlotNotice {
  UCHAR up[3];
  UCHAR down[3];
  bool upSeen = false;
  bool downSeen = false;
};
void takeForNotice(QosTidRecord* t, SlotNotice* n) {
  if (inUse(t->uplinkTs)) {
    n->upSeen = true;
    std::memcpy(n->up, t->uplinkTs.tspec, 3);
    const bool both = tsInfoDirection(t->uplinkTs.tspec) == kTsDirectionBidirectional;
    prvClearTs(&t->uplinkTs);
    if (both) prvClearTs(&t->downlinkTs);
  }
  if (inUse(t->downlinkTs)) {
    n->downSeen = true;
    std::memcpy(n->down, t->downlinkTs.tspec, 3);
    prvClearTs(&t->downlinkTs);
  }
}
void sendNotice(QosService* s, const SlotNotice& n, USHORT reason) {
  if (n.upSeen) prvDeltsIndicationSend(s, reason, n.up);
  if (n.downSeen) prvDeltsIndicationSend(s, reason, n.down);
}

}  // namespace

// ---- Merge ---------------------------------------------------------------------------------

NDIS_STATUS hqosAggregateStream(TrafficStreamRecord* e, TrafficStreamRecord* a) {
  if (!e || !a) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const ULONG ei = prvHqosGet32(e->tspec) & 0xFFFFFF;
  ULONG ai = prvHqosGet32(a->tspec) & 0xFFFFFF;
  constexpr ULONG kFirstRule = 0x1 | 0x60 | 0x180;  // traffic type, direction, access policy
  constexpr ULONG kSecondRule = 0x400 | 0x3800 | 0xC000 | 0x10000;  // APSD, UP, ack policy, schedule
  if ((ei & kFirstRule) != (ai & kFirstRule)) return STATUS_UNSUCCESSFUL;
  ai |= 0x200;
  a->tspec[1] = static_cast<UCHAR>(ai >> 8);
  if ((ei & kSecondRule) != (ai & kSecondRule) || e->userPriority != a->userPriority) return STATUS_UNSUCCESSFUL;
  UCHAR* at = a->tspec;
  UCHAR* et = e->tspec;
  const USHORT an = prvHqosGet16(at + kTspecNominal);
  const USHORT en = prvHqosGet16(et + kTspecNominal);
  if (!((an & 0x8000) && (en & 0x8000) && an == en)) {
    const USHORT as = an & 0x7FFF;
    const USHORT es = en & 0x7FFF;
    prvHqosPut16(at + kTspecNominal, as > es ? as : es);
  }
  const auto larger16 = [&](ULONG off) {
    if (prvHqosGet16(et + off) > prvHqosGet16(at + off)) prvHqosPut16(at + off, prvHqosGet16(et + off));
  };
  const auto larger32 = [&](ULONG off) {
    if (prvHqosGet32(et + off) > prvHqosGet32(at + off)) prvHqosPut32(at + off, prvHqosGet32(et + off));
  };
  const auto smaller32 = [&](ULONG off) {
    if (prvHqosGet32(et + off) < prvHqosGet32(at + off)) prvHqosPut32(at + off, prvHqosGet32(et + off));
  };
  // A sum past the field's width is held at its largest value.
  const auto sum32 = [&](ULONG off) {
    const ULONG64 sum = ULONG64(prvHqosGet32(at + off)) + prvHqosGet32(et + off);
    prvHqosPut32(at + off, sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(sum));
  };
  larger16(kTspecMaxMsdu);
  smaller32(kTspecMinServiceInterval);
  larger32(kTspecMaxServiceInterval);
  smaller32(kTspecInactivity);
  smaller32(kTspecSuspension);
  if (a->state == TS_STATE_ACTIVE)
    prvHqosPut32(at + kTspecStartTime, 0);
  else
    sum32(kTspecStartTime);
  sum32(kTspecMinDataRate);
  sum32(kTspecMeanDataRate);
  sum32(kTspecPeakDataRate);
  sum32(kTspecMaxBurst);
  smaller32(kTspecDelayBound);
  smaller32(kTspecMinPhy);
  const USHORT as = prvHqosGet16(at + kTspecSurplus);
  const USHORT es = prvHqosGet16(et + kTspecSurplus);
  if ((es >> 13) > (as >> 13))
    prvHqosPut16(at + kTspecSurplus, es);
  else if ((es >> 13) < (as >> 13))
    prvHqosPut16(et + kTspecSurplus, as);
  else if ((es & 0x1FFF) > (as & 0x1FFF))
    prvHqosPut16(at + kTspecSurplus, es);
  const ULONG medium = ULONG(prvHqosGet16(at + kTspecMediumTime)) + prvHqosGet16(et + kTspecMediumTime);
  prvHqosPut16(at + kTspecMediumTime, static_cast<USHORT>(medium > 0xFFFF ? 0xFFFF : medium));
  // The entries are not copied into an aggregate (a's array, if any, is its owner's).
  a->tclas = nullptr;
  a->tclasCount = 0;
  a->tclasProcessing = 0;
  if (e->packetLifetime > a->packetLifetime) a->packetLifetime = e->packetLifetime;
  return NDIS_STATUS_SUCCESS;
}

// ---- Notice, deletion and the AP's DELTS ---------------------------------------------------

NDIS_STATUS hqosTsNotifyDelTs(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG slot, USHORT reason) {
  (void)flow;  // the indications need none
  if (!s || !peer || slot >= kQosTidRecords) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  SlotNotice notice;
  {
    QosLock lock(s, true, true);
    QosStationRecord* sta = lookup(s, lock, peer);
    if (!sta) return NDIS_STATUS_SUCCESS;
    takeForNotice(&sta->tids[slot], &notice);
  }
  sendNotice(s, notice, reason);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosDeleteTspecAndSendDelTs(QosService* s, FlowContext* flow, ULONG tsid, USHORT reason,
                                        const UCHAR* peer, UCHAR* doneFlags) {
  if (!s || !flow || !peer || !doneFlags) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  (void)reason;  // the frame carries 37 and the indications 36 whatever the caller passed
  if (tsid < kTsFirstTsid || tsid > 15) return STATUS_UNSUCCESSFUL;
  TrafficStreamRecord r{};
  {
    QosLock lock(s, true, true);
    QosStationRecord* sta = lookup(s, lock, peer);
    if (!sta) return NDIS_STATUS_SUCCESS;
    QosTidRecord* t = &sta->tids[tsid];
    if (t->uplinkTs.state == TS_STATE_IDLE && t->downlinkTs.state == TS_STATE_IDLE) return NDIS_STATUS_SUCCESS;
    doneFlags[tsid] = 1;
    snapshot(recordInUse(t), &r);
  }
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  prvDeltsIndicationSend(s, kTsReasonDeleted, r.tspec);
  if (!isDownlink(&r)) last = sendDeltsCommand(s, r.tspec, kTsReasonDeleted);
  if (s->qosStyle == kQosStyleWmm) {
    const ULONG ac = acOf(r.userPriority);
    if (ac > kAcVoice) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // The AP admits per category: every other stream of it goes with this one.
    for (ULONG j = 0; j < kQosTidRecords; j++) {
      if (j == tsid) continue;
      TrafficStreamRecord other{};
      {
        QosLock lock(s, true, true);
        QosStationRecord* sta = lookup(s, lock, peer);
        if (!sta) break;
        const TrafficStreamRecord* ts = recordInUse(&sta->tids[j]);
        if (!inUse(*ts)) continue;
        if (acOf(ts->userPriority) > kAcVoice) {
          BREADCRUMB();
          continue;
        }
        if (acOf(ts->userPriority) != ac) continue;
        snapshot(ts, &other);
        doneFlags[j] = 1;
      }
      prvDeltsIndicationSend(s, kTsReasonDeleted, other.tspec);
      if (!isDownlink(&other)) last = sendDeltsCommand(s, other.tspec, kTsReasonDeleted);
      bool counted = false;
      {
        QosLock lock(s, true, true);
        if (QosStationRecord* sta = lookup(s, lock, peer)) {
          TrafficStreamRecord* ts = recordInUse(&sta->tids[j]);
          // Only an admitted stream is in the count.
          counted = j >= kTsFirstTsid && ts->state == TS_STATE_ACTIVE;
          prvClearTs(ts);
          prvClearTs(&sta->tids[j].downlinkTs);
        }
      }
      if (counted) changeAdmittedCount(s, -1);
    }
  }
  // The adapter is powering down: the frame runs in a flow of its own, now.
  last = prvDeltsSend(s, flow, 1, kTsReasonRoamDropped, &r, peer);
  bool counted = false;
  bool apsd = false;
  {
    QosLock lock(s, true, true);
    if (QosStationRecord* sta = lookup(s, lock, peer)) {
      TrafficStreamRecord* ts = recordInUse(&sta->tids[tsid]);
      counted = ts->state == TS_STATE_ACTIVE;
      prvClearTs(ts);
      prvClearTs(&sta->tids[tsid].downlinkTs);
    }
    apsd = s->apsdStreamActive != 0;
    s->apsdStreamActive = 0;
  }
  if (counted) changeAdmittedCount(s, -1);
  if (apsd) {
    QosApsdCommand c{};
    last = hqosSendCommand(s, MMAC_CMD_APSD, &c, sizeof(c));
  }
  prvhqosSendPowerMgmtOid(s);
  return last;
}

NDIS_STATUS prvDeltsReceived(QosService* s, FlowContext* flow, const UCHAR* body, ULONG length, const UCHAR* sender) {
  if (!s || !flow || !body || !sender) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR tsInfo[3] = {};
  USHORT reason = 0;
  if (s->qosStyle == kQosStyle80211e || s->qosStyle == kQosStyleWmm || s->qosStyle == kQosStyleWmmSa) {
    // A body (or WMM element) too short for what is read is refused whole.
    if (!prvTsReadDelts(s->qosStyle, body, length, tsInfo, &reason)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  } else {
    BREADCRUMB();
  }
  ULONG tsid = tsInfoTsid(tsInfo);
  const ULONG direction = tsInfoDirection(tsInfo);
  if (tsid < kTsFirstTsid && s->qosStyle == kQosStyleWmm) {
    // A WMM AP names the stream as this station's requests did: by its user priority.
    QosLock lock(s, true, true);
    if (QosStationRecord* sta = lookup(s, lock, sender)) {
      for (ULONG j = kTsFirstTsid; j < 16; j++) {
        const TrafficStreamRecord* ts = tsHalf(&sta->tids[j], direction);
        if (ts->state == TS_STATE_ACTIVE && ts->userPriority == tsid) {
          std::memcpy(tsInfo, ts->tspec, 3);
          tsid = j;
          break;
        }
      }
    }
  }
  if (tsid < kTsFirstTsid) return STATUS_UNSUCCESSFUL;
  bool removed = false;
  {
    QosLock lock(s, true, true);
    if (QosStationRecord* sta = lookup(s, lock, sender)) {
      TrafficStreamRecord* ts = tsHalf(&sta->tids[tsid], direction);
      if (inUse(*ts)) {
        removed = ts->state == TS_STATE_ACTIVE;
        if (tsInfoDirection(ts->tspec) == kTsDirectionBidirectional) {
          prvClearTs(&sta->tids[tsid].downlinkTs);
          prvClearTs(&sta->tids[tsid].uplinkTs);
        } else {
          prvClearTs(ts);
        }
      }
    }
  }
  if (removed) {
    changeAdmittedCount(s, -1);
    prvhqosSendPowerMgmtOid(s);
  }
  if (sendDeltsCommand(s, tsInfo, reason) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return prvDeltsIndicationSend(s, reason, tsInfo);
}

// ---- Take-over -----------------------------------------------------------------------------

NDIS_STATUS hqosDetectAggreOnDel(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG slot, ULONG uplink,
                                 ULONG* outTakenOver) {
  if (!s || !flow || !peer || !outTakenOver || slot > 15) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *outTakenOver = 0;
  if (s->qosStyle != kQosStyleWmm) return NDIS_STATUS_SUCCESS;
  const ULONG negotiation = slot & 7;
  const ULONG admitted = slot | 8;
  for (ULONG j = 0; j < kQosTidRecords; j++) {
    if (j == negotiation || j == admitted) continue;
    SlotNotice notice;
    bool counted = false;
    {
      QosLock lock(s, true, true);
      QosStationRecord* sta = lookup(s, lock, peer);
      if (!sta) return NDIS_STATUS_SUCCESS;
      TrafficStreamRecord* d = uplink ? &sta->tids[slot].uplinkTs : &sta->tids[slot].downlinkTs;
      TrafficStreamRecord* other = uplink ? &sta->tids[j].uplinkTs : &sta->tids[j].downlinkTs;
      if (!inUse(*other) || other->userPriority != d->userPriority) continue;
      d->state = TS_STATE_IDLE;
      UCHAR tsInfo[3];
      std::memcpy(tsInfo, other->tspec, 3);
      // The request's TS Info names the other stream's own TSID.
      if (prvAddtsReqSend(s, flow, tsInfo, peer, 1, 0, nullptr) == NDIS_STATUS_SUCCESS) {
        *outTakenOver = 1;
        return NDIS_STATUS_SUCCESS;
      }
      BREADCRUMB();
      // Still under the same hold: no DELTS of the AP can have taken it meanwhile, so it
      // leaves the count once.
      counted = j >= kTsFirstTsid;
      takeForNotice(&sta->tids[j], &notice);
    }
    sendNotice(s, notice, kTsReasonRoamDropped);
    if (counted) {
      changeAdmittedCount(s, -1);
      prvhqosSendPowerMgmtOid(s);
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- Connection end and reassociation --------------------------------------------------------

NDIS_STATUS hqosTsMoveActive2Negotiate(QosService* s, const UCHAR* peer) {
  if (!s || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  for (ULONG slot = 0; slot < kQosTidRecords; slot++) {
    bool exchangeRunning = false;
    {
      QosLock lock(s, true, true);
      QosStationRecord* sta = lookup(s, lock, peer);
      if (!sta) break;
      exchangeRunning = recordInUse(&sta->tids[slot])->state == TS_STATE_ADDTS_SENT;
    }
    if (exchangeRunning) hqosTsNotifyDelTs(s, nullptr, peer, slot, kTsReasonRoamDropped);
    if (slot >= kTsFirstTsid && slot < 16) {
      QosLock lock(s, true, true);
      if (QosStationRecord* sta = lookup(s, lock, peer)) {
        QosTidRecord* from = &sta->tids[slot];
        QosTidRecord* to = &sta->tids[slot & 7];
        if (from->downlinkTs.state == TS_STATE_ACTIVE) {
          if (prvCopyTs(s, &from->downlinkTs, &to->downlinkTs) != NDIS_STATUS_SUCCESS) BREADCRUMB();
          to->downlinkTs.roamed = 1;
        }
        if (from->uplinkTs.state == TS_STATE_ACTIVE) {
          if (prvCopyTs(s, &from->uplinkTs, &to->uplinkTs) != NDIS_STATUS_SUCCESS) BREADCRUMB();
          to->uplinkTs.roamed = 1;
        }
      }
    }
    // Sessions and streams of the slot torn down (DELTS 36 down for an admitted uplink).
    prvTidDataClean(s, peer, slot);
  }
  s->admittedTsCount = 0;
  mibOrdTblSet(s->ordTable, kQosOrdAdmittedTsCount, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosTsRenegotiateTs(QosService* s, FlowContext* flow, const UCHAR* peer) {
  if (!s || !flow || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR sent[8] = {};
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  const bool wmm = s->qosStyle == kQosStyleWmm;
  // One half of slot i: the request again, or only marked internal. False when the
  // stream ended.
  const auto renegotiate = [&](ULONG i, bool uplink, bool markOnly) {
    UCHAR tsInfo[3];
    {
      QosLock lock(s, true, true);
      QosStationRecord* sta = lookup(s, lock, peer);
      if (!sta) return false;
      TrafficStreamRecord* ts = uplink ? &sta->tids[i].uplinkTs : &sta->tids[i].downlinkTs;
      if (ts->state != TS_STATE_ACTIVE) return true;
      // Set before the request goes: its answer reads it.
      ts->internalRequest = 1;
      if (markOnly) return true;
      std::memcpy(tsInfo, ts->tspec, 3);
    }
    last = prvAddtsReqSend(s, flow, tsInfo, peer, 0, 1, sent);
    if (last == NDIS_STATUS_SUCCESS) return true;
    hqosTsNotifyDelTs(s, flow, peer, i, kTsReasonRoamDropped);
    return false;
  };
  for (ULONG i = 0; i < 8; i++) {
    ULONG upState = TS_STATE_IDLE;
    ULONG downState = TS_STATE_IDLE;
    bool bidirectional = false;
    {
      QosLock lock(s, true, true);
      QosStationRecord* sta = lookup(s, lock, peer);
      if (!sta) return last;
      upState = sta->tids[i].uplinkTs.state;
      downState = sta->tids[i].downlinkTs.state;
      bidirectional = tsInfoDirection(sta->tids[i].uplinkTs.tspec) == kTsDirectionBidirectional;
    }
    if (upState == TS_STATE_ACTIVE) {
      const bool admittedAlready = wmm && (sent[i] || s->reAddtsPending[i]);
      if (!renegotiate(i, true, admittedAlready)) continue;
      if (bidirectional) continue;
    }
    if (downState == TS_STATE_ACTIVE) renegotiate(i, false, wmm && sent[i]);
  }
  return last;
}

NDIS_STATUS prvhqosHandleAcmOnReassoc(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG slot, ULONG uplink,
                                      const AcParamRecord* params) {
  if (!s || !flow || !peer || !params || slot >= kQosTidRecords) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Taken first: a drop that could not be posted would lose the stream unseen.
  UCHAR* record = newReassocDrop(flow);
  UCHAR tsInfo[3];
  {
    QosLock lock(s, true, true);
    QosStationRecord* sta = lookup(s, lock, peer);
    if (!sta) return NDIS_STATUS_SUCCESS;
    QosTidRecord* t = &sta->tids[slot];
    TrafficStreamRecord* ts = uplink ? &t->uplinkTs : &t->downlinkTs;
    if (ts->state == TS_STATE_IDLE || acmKeeps(ts, params)) return NDIS_STATUS_SUCCESS;
    if (!record) return STATUS_UNSUCCESSFUL;
    clearDropped(t, ts, tsInfo);
  }
  return postReassocDrop(flow, record, tsInfo);
}

NDIS_STATUS prvAddTspecInReassociation(QosService* s, FlowContext* flow, const AcParamRecord* params,
                                       MgmtFrameDescriptor* f) {
  if (!s || !flow || !params || !f) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  static constexpr UCHAR kZero[6] = {};
  if (std::memcmp(s->apAddress, kZero, 6) == 0) return NDIS_STATUS_SUCCESS;
  UCHAR peer[6];
  std::memcpy(peer, s->apAddress, 6);
  {
    QosLock lock(s, true, true);
    if (!lookup(s, lock, peer)) return NDIS_STATUS_SUCCESS;
  }
  // Streams whose category the new AP does not control go before the request is built.
  for (ULONG i = 0; i < 8; i++) {
    prvhqosHandleAcmOnReassoc(s, flow, peer, i, 1, params);
    ULONG upState = TS_STATE_IDLE;
    {
      QosLock lock(s, true, true);
      if (QosStationRecord* sta = lookup(s, lock, peer)) upState = sta->tids[i].uplinkTs.state;
    }
    if (upState != TS_STATE_ACTIVE) prvhqosHandleAcmOnReassoc(s, flow, peer, i, 0, params);
  }
  UCHAR handled[8] = {};
  bool startTimer = false;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Every exit from here on passes the timer's start: a wait armed above must run out.
  for (ULONG i = 0; i < 8 && status == NDIS_STATUS_SUCCESS; i++) {
    if (handled[i]) continue;
    auto* copies = static_cast<TrafficStreamRecord*>(cfAllocate(flow, 2 * sizeof(TrafficStreamRecord)));
    if (!copies) {
      BREADCRUMB();
      status = hqosTsNotifyDelTs(s, flow, peer, i, kTsReasonRoamDropped);
      if (status == NDIS_STATUS_SUCCESS) status = STATUS_UNSUCCESSFUL;
      break;
    }
    handled[i] = 1;
    TrafficStreamRecord* up = &copies[0];
    // The drop records of the merge, taken before any stream is cleared for one.
    auto* drops = static_cast<UCHAR*>(cfAllocate(flow, 7 * kReassocTspecRecordBytes));
    UCHAR dropInfo[7][3];
    ULONG dropCount = 0;
    {
      QosLock lock(s, true, true);
      QosStationRecord* sta = lookup(s, lock, peer);
      if (!sta) break;
      snapshot(&sta->tids[i].uplinkTs, up);
      snapshot(&sta->tids[i].downlinkTs, &copies[1]);
      if (up->state != TS_STATE_ACTIVE) continue;
      // Carried in the request: it waits for the response (or its time-out) from now.
      startTimer |= armResponseWait(s, &sta->tids[i].uplinkTs);
      up->tspec[0] = static_cast<UCHAR>((up->tspec[0] & ~0x1E) | (tsInfoUp(up->tspec) << 1));
      // WMM admits per priority: the later uplink streams of this one's go with it.
      for (ULONG j = i + 1; j < 8; j++) {
        TrafficStreamRecord* other = &sta->tids[j].uplinkTs;
        if (!inUse(*other) || other->userPriority != up->userPriority) continue;
        handled[j] = 1;
        if (hqosAggregateStream(other, up) == NDIS_STATUS_SUCCESS) {
          startTimer |= armResponseWait(s, other);
        } else if (!drops) {
          // Its drop cannot be posted: it stays carried, for the renegotiation.
          BREADCRUMB();
          status = STATUS_UNSUCCESSFUL;
        } else {
          std::memcpy(dropInfo[dropCount++], other->tspec, 3);
          prvClearTs(other);
        }
      }
    }
    for (ULONG d = 0; d < dropCount; d++) {
      const NDIS_STATUS posted = postReassocDrop(flow, drops + d * kReassocTspecRecordBytes, dropInfo[d]);
      if (posted != NDIS_STATUS_SUCCESS) status = posted;
    }
    UCHAR tspec[kReassocTspecElementBytes] = {kVendorElement, kReassocTspecElementBytes - 2};
    std::memcpy(tspec + 2, kWmmOui, 4);
    tspec[6] = kWmmSubtypeTspec;
    tspec[7] = 1;
    prvTsWmmTspec(up->tspec, tspec + 8);
    const UCHAR priority[kReassocTsidElementBytes] = {kVendorElement, kReassocTsidElementBytes - 2, kCcxOui[0],
                                                      kCcxOui[1], kCcxOui[2], 0x08, static_cast<UCHAR>(tsInfoTsid(up->tspec)),
                                                      0x18};
    const UCHAR marker[kReassocMarkerElementBytes] = {kVendorElement, kReassocMarkerElementBytes - 2, kCcxOui[0],
                                                      kCcxOui[1], kCcxOui[2], 0x0A};
    IeList* vendor = &f->ie.lists[kFrameVendorList];
    for (const UCHAR* element : {static_cast<const UCHAR*>(tspec), priority, marker})
      if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, element, vendor) != NDIS_STATUS_SUCCESS)
        dbgLogBreadcrumb("utilAddIe", __LINE__);
  }
  if (startTimer && hqosSetQosTimer(s, flow, registry(s, kRegQosTimerQuantum), 1) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    QosLock lock(s, true, true);
    if (lock.held() && InterlockedCompareExchange(&s->qosTimerArmed, 0, 0) == 0) s->qosTimerInUse = 0;
  }
  return status;
}

NDIS_STATUS prvhqosPurgeOtherStations(QosService* s, FlowContext* flow, const UCHAR* keep) {
  (void)flow;
  if (!s || !keep) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosLock lock(s, true, true);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* iterator = nullptr;
  if (mibStaTblGetAllRecords(s->staTable, 2, &iterator) != NDIS_STATUS_SUCCESS || !iterator)
    return NDIS_STATUS_SUCCESS;
  void* record = nullptr;
  NDIS_STATUS status = mibRecordIteratorMoveFirst(iterator, &record);
  while (status == NDIS_STATUS_SUCCESS) {
    auto* sta = static_cast<QosStationRecord*>(record);
    if (sta && std::memcmp(sta->peerAddress, keep, 6) != 0) {
      for (QosTidRecord& t : sta->tids) {
        prvClearTs(&t.downlinkTs);
        prvClearTs(&t.uplinkTs);
      }
      UCHAR peer[6];
      std::memcpy(peer, sta->peerAddress, 6);
      if (mibStaTblDelete(s->staTable, peer) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    }
    status = mibRecordIteratorMoveNext(iterator, &record);
  }
  mibRecordIteratorFree(iterator);
  // Past the last record the walk ends unsuccessful; the caller ignores it.
  return status;
}
