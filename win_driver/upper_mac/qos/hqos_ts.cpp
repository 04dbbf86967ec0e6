// Traffic-stream records and admission: the ADDTS and DELTS OIDs, sending the request and
// arming its wait, the response (admission, TS-delay retry, refusal), the time-out and
// the U-APSD decision.
#include <cstring>

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

constexpr ULONG kTsTclasProcessingNone = 2;
// Compared with retryCount before the count is raised, so counts 0, 1, 2 and 3 each start one more
// wait and a count of 4 is refused.
constexpr ULONG kTsMaxRetries = 3;

ULONG registry(QosService* s, ULONG row) { return mibRegTblGet(s->regIntTable, row); }
// Countdowns in the traffic-stream records are kept in ticks of the QoS timer, not in time units.
// The tick length comes from the registry, so a duration has to pass through here before it is
// stored.
ULONG ticksOf(QosService* s, ULONG tu) { return hqosTicksOf(tu, registry(s, kRegQosTimerQuantum)); }

// The peer's station record under a held QosLock(s, true, true); none when missing.
QosStationRecord* lookup(QosService* s, const QosLock& lock, const UCHAR* peer) {
  // The returned pointer is good only while the caller's lock lasts. Code that drops the lock to
  // send something has to look the station up again afterwards and cope with a null result,
  // because the record may have gone meanwhile.
  void* record = nullptr;
  // A lock that could not be taken gives null as well, so callers that test only the pointer also
  // cover that failure.
  if (!lock.held() || mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<QosStationRecord*>(record);
}

// Under `lock`: marks the QoS timer in use for a countdown just armed; adds the early-tick
// margin to *ticks when it was marked already. Whether the mark is new. Every countdown
// then calls startTimer: another flow's start may still fail.
bool armCountdown(QosService* s, ULONG* ticks) {
  // With the timer already running, the next tick may come almost at once and would eat a whole
  // tick of the new countdown. A countdown of 5 is therefore stored as 6. With an idle timer it
  // stays 5 and the mark is set here.
  if (s->qosTimerInUse) {
    (*ticks)++;
    return false;
  }
  s->qosTimerInUse = 1;
  return true;
}
// The in-use mark taken back unless a timer is armed after all.
void disarmTimer(QosService* s) {
  QosLock lock(s, true, true);
  // The compare-exchange of 0 with 0 changes nothing and serves as an atomic read. If a timer is
  // armed by now, perhaps by another flow, the mark has to stay, or later countdowns would miss
  // their extra tick.
  if (lock.held() && InterlockedCompareExchange(&s->qosTimerArmed, 0, 0) == 0) s->qosTimerInUse = 0;
}
// Starts the QoS timer for a countdown (nothing when it is armed already); a failed start
// clears the mark.
void startTimer(QosService* s, FlowContext* flow) {
  // Call this after the lock scope has closed, as the callers here do: the failure path goes
  // through disarmTimer, which takes the QoS lock itself.
  if (hqosSetQosTimer(s, flow, registry(s, kRegQosTimerQuantum), 1) == NDIS_STATUS_SUCCESS) return;
  BREADCRUMB();
  disarmTimer(s);
}

void changeAdmittedCount(QosService* s, LONG delta) {
  // The running total lives in the ordinal table. The service field is refreshed from the
  // increment's result, so go through this function instead of changing the field directly.
  s->admittedTsCount = mibOrdTblInterlockedIncrement(s->ordTable, kQosOrdAdmittedTsCount, delta);
}

NDIS_STATUS sendDeltsCommand(QosService* s, const UCHAR* tsInfo, USHORT reason) {
  QosDeltsCommand c{};
  std::memcpy(c.tsInfo, tsInfo, 3);
  c.reason = reason;
  return hqosSendCommand(s, MMAC_CMD_DELTS, &c, sizeof(c));
}

NDIS_STATUS stopApsd(QosService* s) {
  // The command stays zeroed, so its enable field is 0. The admission path sends the same command
  // with enable set to 1 and a TSPEC.
  QosApsdCommand c{};
  return hqosSendCommand(s, MMAC_CMD_APSD, &c, sizeof(c));
}

// Under `lock`: the negotiation records of a slot cleared (both for a bidirectional stream).
void clearNegotiation(QosTidRecord* slot, ULONG direction) {
  if (direction == kTsDirectionBidirectional) {
    prvClearTs(&slot->uplinkTs);
    prvClearTs(&slot->downlinkTs);
  } else {
    prvClearTs(tsHalf(slot, direction));
  }
}

// The ACM bit of the user priority's access category.
bool acmSet(QosService* s, ULONG up) {
  const ULONG ac = upToAc[up & 7];
  return ac <= kAcVoice && (s->acParams[ac].aciAifsn & kAcParamAcm);
}

// Fills the negotiation records of the request (prvQueryAndUpdateTSState).
NDIS_STATUS prvQueryAndUpdateTSState(QosService* s, const UCHAR* ap, const AddtsRequestOid* r,
                                     const TclasEntry* uplink, const TclasEntry* downlink) {
  // A TSID from 8 to 15 uses two slots: tsid & 7 holds the negotiation and tsid itself the
  // admitted stream, so TSID 13 negotiates in slot 5 and is admitted in slot 13. A running stream
  // can thus be renegotiated without disturbing its record. This function writes only the
  // negotiation slot and leaves the state for prvInitAddts to set.
  const ULONG tsid = tsInfoTsid(r->tspec);
  const ULONG direction = tsInfoDirection(r->tspec);
  ULONG state = 5;
  if (prvQueryTsState(s, hqosTsDirectionIsUplink(direction), tsid & 7, ap, &state) == NDIS_STATUS_SUCCESS &&
      state == TS_STATE_ADDTS_SENT)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A bidirectional request takes both halves: neither may be waiting.
  if (direction == kTsDirectionBidirectional &&
      prvQueryTsState(s, 0, tsid & 7, ap, &state) == NDIS_STATUS_SUCCESS && state == TS_STATE_ADDTS_SENT)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The request needs an active BSS (the current PHY rate itself is not used here).
  {
    MibLockRequest request{};
    request.bssTable = s->bssTable;
    if (!s->mib || imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // Reduced to a flag so that the table lock is released at one place, before either outcome is
    // acted on.
    const bool active = mibBssTblGetActive(s->bssTable) != nullptr;
    imibReleaseTblLock(s->mib, &request);
    if (!active) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  // These two outlive the lock scope below and carry the request into the medium time calculation.
  UCHAR tspec[kQosTspecBytes];
  ULONG up = 0;
  {
    QosLock lock(s, true, true);
    QosStationRecord* sta = lookup(s, lock, ap);
    if (!sta) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    QosTidRecord* slot = &sta->tids[tsid & 7];
    // Only the halves of this request: the other direction may be waiting for its answer.
    clearNegotiation(slot, direction);
    // Each half gets its own copy of the classifier entries, because prvClearTs frees them per
    // record. It relies on clearNegotiation just before: with a count of 0 the pointer is already
    // null. When the allocation fails the count goes back to 0, so the record never claims entries
    // it does not have.
    const auto fill = [&](TrafficStreamRecord* ts, ULONG count, ULONG processing, const TclasEntry* entries) {
      ts->dialogToken = r->dialogToken;
      std::memcpy(ts->tspec, r->tspec, kQosTspecBytes);
      ts->tclasCount = count;
      ts->tclasProcessing = processing;
      if (count == 0) return true;
      ts->tclas = static_cast<TclasEntry*>(OsAllocateMemory(count * sizeof(TclasEntry)));
      if (!ts->tclas) {
        ts->tclasCount = 0;
        return false;
      }
      std::memcpy(ts->tclas, entries, count * sizeof(TclasEntry));
      return true;
    };
    bool ok = true;
    if (direction == kTsDirectionUplink || direction == kTsDirectionBidirectional)
      ok = fill(&slot->uplinkTs, r->uplinkCount, r->uplinkProcessing, uplink);
    if (ok && direction != kTsDirectionUplink)
      ok = fill(&slot->downlinkTs, r->downlinkCount, r->downlinkProcessing, downlink);
    // For a bidirectional request the uplink half may already own its entries when the downlink
    // allocation fails. Clearing by direction frees them too.
    if (!ok) {
      clearNegotiation(slot, direction);
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    }
    TrafficStreamRecord* ts = tsHalf(slot, direction);
    // Surplus allowance and minimum PHY rate are set to the driver's own values, whatever the
    // request carried.
    prvHqosPut16(ts->tspec + kTspecSurplus, kTsSurplusAllowance);
    prvHqosPut32(ts->tspec + kTspecMinPhy, kTsMinPhyRate);
    // The acknowledgement policy sits in the top two bits of this byte, so the mask turns policy 3
    // into 0 and keeps the lower six bits.
    if (tsInfoAckPolicy(ts->tspec) == 3) ts->tspec[1] &= 0x3F;
    USHORT streamUp = 0;
    prvhqosGetUpFromTs(ts->tspec, ts->tclas, ts->tclasCount, &streamUp);
    ts->userPriority = streamUp;
    // Policies 0 and 1 go out with the schedule bit cleared and the APSD bit (0x04 of the second
    // byte) following uapsdRequested. Policies 2 and 3 leave both bits alone but need HCCA enabled
    // in the registry.
    const ULONG policy = tsInfoAccessPolicy(ts->tspec);
    if (policy <= 1) {
      ts->tspec[2] &= ~0x01;  // schedule
      if (s->uapsdRequested)
        ts->tspec[1] |= 0x04;
      else
        ts->tspec[1] &= ~0x04;
    } else if (!(registry(s, kRegTGeEnableBits) & kTGeHcca)) {
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    }
    std::memcpy(tspec, ts->tspec, sizeof(tspec));
    up = streamUp;
  }
  // The medium time asks the lower MAC: computed on a copy with the lock released.
  const NDIS_STATUS status = prvHqosCalculateMediumTime(s, up, tspec);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  QosLock lock(s, true, true);
  // The record is looked up afresh since the lock was released for the calculation. Only the two
  // medium time bytes, at offsets 53 and 54, are copied back, so other changes made to the TSPEC
  // meanwhile survive. If the station has gone, the result is dropped.
  if (QosStationRecord* sta = lookup(s, lock, ap))
    std::memcpy(tsHalf(&sta->tids[tsid & 7], direction)->tspec + 53, tspec + 53, 2);
  return NDIS_STATUS_SUCCESS;
}

// prvInitAddts: the records filled, state 1, the request sent.
NDIS_STATUS prvInitAddts(QosService* s, FlowContext* flow, const UCHAR* ap, const AddtsRequestOid* r,
                         const TclasEntry* uplink, const TclasEntry* downlink) {
  // The station record has to exist first, because the steps below only look it up. The pointer
  // obtained here is just tested for null; each later step finds the record again under the lock.
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  if (prvFindOrAddSta(s, s->staTable, ap, &sta, &isNew) != NDIS_STATUS_SUCCESS || !sta)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = prvQueryAndUpdateTSState(s, ap, r, uplink, downlink);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const ULONG tsid = tsInfoTsid(r->tspec);
  const ULONG direction = tsInfoDirection(r->tspec);
  // Copied out of the record so that the send can identify the stream after the lock is released.
  UCHAR tsInfo[3];
  {
    QosLock lock(s, true, true);
    QosStationRecord* record = lookup(s, lock, ap);
    if (!record) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    TrafficStreamRecord* ts = tsHalf(&record->tids[tsid & 7], direction);
    ts->state = TS_STATE_ADDTS_SENT;
    // Waiting from now: a tick of a running timer before the send must not end it. The
    // send arms it again and starts the timer when it is idle.
    ts->responseTicks = ticksOf(s, registry(s, kRegAddtsFailureTimeout));
    // The same early-tick margin that armCountdown adds, but without setting the in-use mark:
    // marking and starting the timer are left to the send.
    if (s->qosTimerInUse) ts->responseTicks++;
    std::memcpy(tsInfo, ts->tspec, 3);
  }
  status = prvAddtsReqSend(s, flow, tsInfo, ap, 0, 1, nullptr);
  // Without this clean-up the slot would stay in the sent state, and prvQueryAndUpdateTSState
  // would turn down the next request for the same TSID and direction.
  if (status != NDIS_STATUS_SUCCESS) {
    QosLock lock(s, true, true);
    // Only this request's halves: the other direction may be waiting for its answer.
    if (QosStationRecord* record = lookup(s, lock, ap)) clearNegotiation(&record->tids[tsid & 7], direction);
  }
  return status;
}

const OidEventRequest* requestOf(MacEvent* event) {
  // Null covers both missing data and data too short to hold the request structure; the two OID
  // handlers answer it with a bad-argument status.
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

void prvClearTs(TrafficStreamRecord* ts) {
  // A record owns its classifier array, so clearing frees it and then zeroes everything, including
  // state, countdowns, retry count and claim mark. A bytewise copy of a record must have its tclas
  // pointer set to null before it may be passed here, or the array would be freed twice.
  if (!ts) return BREADCRUMB();
  if (ts->tclas) OsFreeMemory(ts->tclas);
  std::memset(static_cast<void*>(ts), 0, sizeof(*ts));
}

// Makes a deep copy: after it, source and target can be cleared independently. The target must be
// a valid or zeroed record, because its old classifier array is freed first.
NDIS_STATUS prvCopyTs(QosService* s, const TrafficStreamRecord* from, TrafficStreamRecord* to) {
  if (!s || !from || !to) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Copying a record onto itself has to stop here, since clearing the target would wipe the
  // source.
  if (from == to) return NDIS_STATUS_SUCCESS;
  prvClearTs(to);
  std::memcpy(static_cast<void*>(to), from, sizeof(*to));
  // The bytewise copy has just duplicated the source's pointer. It is dropped before anything can
  // fail, so the two records never share one array.
  to->tclas = nullptr;
  if (from->tclasCount == 0 || !from->tclas) return NDIS_STATUS_SUCCESS;
  to->tclas = static_cast<TclasEntry*>(OsAllocateMemory(from->tclasCount * sizeof(TclasEntry)));
  // The other fields are already in place at this point. The admission path logs this failure and
  // goes on with them.
  if (!to->tclas) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(to->tclas, from->tclas, from->tclasCount * sizeof(TclasEntry));
  return NDIS_STATUS_SUCCESS;
}

// The length depends on the classifier type, and for type 1 also on the IP version in the first
// parameter byte. Type 0, for example, is user priority 1, type 1, mask 1, two addresses of 6 and
// EtherType 2, together 17. An unknown type gives 0, which callers have to treat as no valid
// length.
ULONG prvGetTclasLength(const TclasEntry* e) {
  switch (e->classifierType) {
    case 0:
      return 17;
    case 1:
      return e->parameters[0] == 4 ? 19 : 43;
    case 2:
      return 5;
    default:
      dbgLogBreadcrumb("prvGetTclasLength", __LINE__);
      return 0;
  }
}

// Gives the BSSID only when the active BSS is an infrastructure one. Otherwise it returns false
// and leaves the output untouched, which ends both the ADDTS and the DELTS OID.
bool hqosActiveApAddress(QosService* s, UCHAR* out) {
  MibLockRequest request{};
  request.bssTable = s->bssTable;
  if (!s->mib || imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), false;
  bool found = false;
  if (const auto* d = static_cast<const BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription))) {
    if (d->infrastructureType == kBssInfraInfrastructure) {
      // The description belongs to the BSS table, so the address is copied while the table lock is
      // still held.
      std::memcpy(out, d->key.bssid, 6);
      found = true;
    }
  }
  imibReleaseTblLock(s->mib, &request);
  return found;
}

// Looking up a state can add a station record for a peer not seen before. The pointer from that
// step was obtained outside the QoS lock, so it is discarded and the record is looked up again
// under it.
NDIS_STATUS prvQueryTsState(QosService* s, ULONG uplink, ULONG slot, const UCHAR* peer, ULONG* outState) {
  if (!s || !peer || !outState || slot >= kQosTidRecords) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  if (prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  QosLock lock(s, true, true);
  sta = lookup(s, lock, peer);
  if (!sta) return STATUS_UNSUCCESSFUL;
  *outState = uplink ? sta->tids[slot].uplinkTs.state : sta->tids[slot].downlinkTs.state;
  return NDIS_STATUS_SUCCESS;
}

// ---- The OIDs --------------------------------------------------------------------------------

NDIS_STATUS hqosHandleOidAddtsRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  // Checks and normalises the request, writes the normalised form back to the caller's buffer and
  // hands it to prvInitAddts. Success means only that the request was passed on; the outcome is
  // reported later through prvAddtsIndicationSend, from the response or from the time-out.
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = requestOf(event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  if (s->qosState != kQosStateActive) return STATUS_UNSUCCESSFUL;
  if (!r->buffer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  // The minimum is tested before the counts are read from the fixed part. The length must then
  // match exactly: 1 uplink and 2 downlink entries need the fixed bytes plus 3 entries, no more
  // and no less.
  if (r->bufferLength < kAddtsOidFixedBytes) return BREADCRUMB(), kTsStatusBadLength;
  AddtsRequestOid req;
  std::memcpy(&req, buffer, sizeof(req));
  const ULONG entries = ULONG{req.uplinkCount} + req.downlinkCount;
  if (r->bufferLength != kAddtsOidFixedBytes + entries * sizeof(TclasEntry)) return BREADCRUMB(), kTsStatusBadLength;
  // Uplink entries come first, with the downlink entries directly behind them. Both pointers lead
  // into the caller's buffer; the stream records take their own copies later.
  auto* uplink = reinterpret_cast<TclasEntry*>(buffer + kAddtsOidFixedBytes);
  TclasEntry* downlink = uplink + req.uplinkCount;
  const ULONG direction = tsInfoDirection(req.tspec);
  // Without uplink classifiers the processing field has to say none, except for a downlink stream,
  // which does not use the uplink set.
  if (req.uplinkCount == 0 && req.uplinkProcessing != kTsTclasProcessingNone && direction != kTsDirectionDownlink)
    return BREADCRUMB(), kTsStatusBadRequest;
  const ULONG tsid = tsInfoTsid(req.tspec);
  if (tsid < kTsFirstTsid || direction == kTsDirectionDirectLink || prvHqosGet32(req.tspec + kTspecStartTime) != 0)
    return BREADCRUMB(), kTsStatusBadRequest;
  // A nominal size of 0 would reach the medium time's division.
  if ((prvHqosGet16(req.tspec + kTspecNominal) & 0x7FFF) == 0) return BREADCRUMB(), kTsStatusBadRequest;
  // Downlink streams are forced to policy 1 before the checks below. They are therefore accepted
  // only when the access category of their priority has its ACM bit set, whatever the QoS style.
  if (direction == kTsDirectionDownlink) tsInfoSetAccessPolicy(req.tspec, 1);
  TclasEntry* own = direction == kTsDirectionDownlink ? downlink : uplink;
  const ULONG ownCount = direction == kTsDirectionDownlink ? req.downlinkCount : req.uplinkCount;
  USHORT up = 0;
  // The priority is derived from the TSPEC and the classifiers of the stream's own direction, then
  // written back through the same two, so that the ACM check and the request work with one value.
  prvhqosGetUpFromTs(req.tspec, own, ownCount, &up);
  prvhqosSetUpToTs(req.tspec, own, ownCount, up);
  const bool acm = acmSet(s, up);
  const bool hcca = (registry(s, kRegTGeEnableBits) & kTGeHcca) != 0;
  ULONG policy = tsInfoAccessPolicy(req.tspec);
  // WMM refuses policy 2 and also refuses a category without mandatory admission; whatever remains
  // becomes policy 1.
  if (s->qosStyle == kQosStyleWmm) {
    if (policy == 2 || !acm) return BREADCRUMB(), kTsStatusBadRequest;
    policy = 1;
  } else {
    if (policy == 2 && !hcca) return BREADCRUMB(), kTsStatusBadRequest;
    if (policy == 1 && !acm) return BREADCRUMB(), kTsStatusBadRequest;
    // Here the driver chooses. A request with policy 0 becomes 1 when the category's ACM bit is
    // clear, becomes 2 when the bit is set and HCCA is enabled, and is refused when the bit is set
    // without HCCA. Policy 3 is treated the same way.
    if (policy == 0 || policy == 3) {
      if (!acm)
        policy = 1;
      else if (hcca)
        policy = 2;
      else
        return BREADCRUMB(), kTsStatusBadRequest;
    }
  }
  if (policy == 3) BREADCRUMB();
  tsInfoSetAccessPolicy(req.tspec, policy);
  // This happens before the access point is looked up, so the caller sees the policy and priority
  // chosen even when the request then fails.
  std::memcpy(buffer, &req, sizeof(req));  // the request is changed in place
  UCHAR ap[6];
  if (!hqosActiveApAddress(s, ap)) return STATUS_UNSUCCESSFUL;
  return prvInitAddts(s, flow, ap, &req, uplink, downlink);
}

NDIS_STATUS hqosHandleOidDeltsRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  // Works in three steps: copy the stream under the lock, tell the peer and the lower MAC with the
  // lock released, then take the lock again and clear the record if it is still there.
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < kDeltsOidBytes) return BREADCRUMB(), kTsStatusBadLength;
  QosService* s = qosOf(service);
  DeltsRequestOid req;
  std::memcpy(&req, r->buffer, sizeof(req));
  const ULONG tsid = tsInfoTsid(req.tsInfo);
  const ULONG direction = tsInfoDirection(req.tsInfo);
  if (tsid < kTsFirstTsid) return STATUS_UNSUCCESSFUL;
  UCHAR ap[6];
  if (!hqosActiveApAddress(s, ap)) return STATUS_UNSUCCESSFUL;
  TrafficStreamRecord copy{};
  {
    QosLock lock(s, true, true);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    QosStationRecord* sta = lookup(s, lock, ap);
    // Deleting a stream that does not exist counts as success, here for an unknown station and
    // below for an idle record.
    if (!sta) return NDIS_STATUS_SUCCESS;
    // Indexed by the full TSID, so this is the admitted stream. A negotiation still waiting in
    // slot tsid & 7 is not touched.
    const TrafficStreamRecord* ts = tsHalf(&sta->tids[tsid], direction);
    if (ts->state == TS_STATE_IDLE) return NDIS_STATUS_SUCCESS;
    std::memcpy(static_cast<void*>(&copy), ts, sizeof(copy));
    // The copy only supplies the TSPEC for the DELTS frame. Dropping the pointer keeps it from
    // referring to an array that another flow may free once the lock is released.
    copy.tclas = nullptr;
    copy.tclasCount = 0;
  }
  ULONG takenOver = 0;
  hqosDetectAggreOnDel(s, flow, ap, tsid, hqosTsDirectionIsUplink(direction), &takenOver);
  // When the take-over check claims the stream, no DELTS frame goes to the peer. The lower MAC
  // gets its command in both cases.
  if (!takenOver && prvDeltsSend(s, flow, 0, req.reason, &copy, ap) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  NDIS_STATUS status = sendDeltsCommand(s, req.tsInfo, req.reason);
  bool apsd = false;
  bool removed = false;
  {
    QosLock lock(s, true, true);
    // Read and reset in one locked step, so that of two flows deleting streams at once only one
    // sends the APSD stop.
    apsd = s->apsdStreamActive != 0;
    s->apsdStreamActive = 0;
    // Another flow may have ended the stream while the lock was released.
    if (QosStationRecord* sta = lookup(s, lock, ap)) {
      TrafficStreamRecord* ts = tsHalf(&sta->tids[tsid], direction);
      // The take-over check leaves the record idle but not cleared.
      if (ts->state == TS_STATE_ACTIVE || (ts->state == TS_STATE_IDLE && ts->tspec[0] != 0)) {
        prvClearTs(ts);
        if (direction == kTsDirectionBidirectional) prvClearTs(&sta->tids[tsid].downlinkTs);
        // The count drops only if this flow did the clearing. If another flow has already ended
        // the stream, a second decrement would make the total too low.
        removed = true;
      }
    }
  }
  if (apsd) status = stopApsd(s);
  if (removed) changeAdmittedCount(s, -1);
  const NDIS_STATUS vote = prvhqosSendPowerMgmtOid(s);
  // The result comes from the last step that overrides it: an APSD stop replaces the status of the
  // DELTS command, and a failed power management vote replaces both.
  if (vote != NDIS_STATUS_SUCCESS) status = vote;
  return status;
}

// ---- Sending the request --------------------------------------------------------------------

NDIS_STATUS prvAddtsReqSend(QosService* s, FlowContext* flow, const UCHAR* tsInfo, const UCHAR* peer,
                            ULONG lockHeld, ULONG setPending, UCHAR* sentFlags) {
  // lockHeld says that the caller already owns the QoS lock. setPending moves the record to the
  // sent state; without it the state stays as it is. sentFlags may be null and is written only in
  // the WMM style.
  if (!s || !flow || !tsInfo || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const ULONG tsid = tsInfoTsid(tsInfo);
  const ULONG direction = tsInfoDirection(tsInfo);
  if (tsid < kTsFirstTsid) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR* body = nullptr;
  ULONG length = 0;
  bool start = false;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    // Taken only when the caller does not hold it. The lookup helper cannot be used here, because
    // it insists on this object holding the lock and would fail under a caller's lock.
    QosLock lock(s, !lockHeld, !lockHeld);
    void* record = nullptr;
    if ((!lockHeld && !lock.held()) ||
        mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS || !record)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    auto* sta = static_cast<QosStationRecord*>(record);
    ULONG slot = tsid & 7;
    TrafficStreamRecord* ts = tsHalf(&sta->tids[slot], direction);
    // The negotiation slot is tried first and then the admitted one, so for TSID 13 slot 5 and
    // then slot 13. If both are idle there is nothing to send.
    if (ts->state == TS_STATE_IDLE) {
      slot = tsid;
      ts = tsHalf(&sta->tids[slot], direction);
    }
    if (ts->state == TS_STATE_IDLE) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const ULONG uplink = hqosTsDirectionIsUplink(direction);
    switch (s->qosStyle) {
      case kQosStyle80211e:
        status = prvHqosCreateADDTSTgeFrame(s, flow, sta, slot, uplink, &length, &body);
        break;
      case kQosStyleWmmSa:
        status = prvHqosCreateADDTSWmmSaFrame(s, flow, sta, slot, uplink, &length, &body);
        break;
      case kQosStyleWmm: {
        if (sentFlags) sentFlags[slot & 7] = 1;
        // A bytewise copy that borrows the record's classifier array. It must not go through
        // prvClearTs, which would free the array under the record.
        TrafficStreamRecord copy;
        std::memcpy(static_cast<void*>(&copy), ts, sizeof(copy));
        // Bits 1 to 4 of the first TS info byte hold the TSID. In the WMM frame they carry the
        // user priority instead, so priority 6 gives 0x0C there. The record keeps its real TSID
        // because only the copy is changed.
        copy.tspec[0] = static_cast<UCHAR>((copy.tspec[0] & ~0x1E) | (tsInfoUp(copy.tspec) << 1));
        // Every other stream of the half must map to an access category too.
        bool ok = ts->userPriority < 8 && upToAc[ts->userPriority] <= kAcVoice;
        for (ULONG j = 0; ok && j < kQosTidRecords; j++) {
          // The stream's own two slots are skipped: a request in slot 5 ignores 5 and also 13, the
          // stream it would replace.
          if (j == slot || (slot < 8 && j == (slot | 8))) continue;
          const TrafficStreamRecord* other = uplink ? &sta->tids[j].uplinkTs : &sta->tids[j].downlinkTs;
          if (other->state < TS_STATE_ADDTS_SENT || other->state > TS_STATE_ACTIVE) continue;
          if (other->state == TS_STATE_ACTIVE && other->internalRequest == 1) continue;
          ok = other->userPriority < 8 && upToAc[other->userPriority] <= kAcVoice;
        }
        if (!ok) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
        status = prvHqosCreateADDTSWmmFrame(s, flow, &copy, &length, &body);
        break;
      }
      default:
        return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (setPending) ts->state = TS_STATE_ADDTS_SENT;
    // The wait is set afresh at each send, replacing the provisional value from prvInitAddts.
    ts->responseTicks = ticksOf(s, registry(s, kRegAddtsFailureTimeout));
    const bool marked = armCountdown(s, &ts->responseTicks);
    // The caller's lock forbids starting the timer here: not newly marked running either.
    if (lockHeld) {
      if (marked) s->qosTimerInUse = 0;
    } else {
      start = true;
    }
  }
  auto* request = static_cast<ActionFrameRequest*>(cfAllocate(flow, sizeof(ActionFrameRequest)));
  if (!request) {
    // The countdown was marked but no timer has been started for it. The mark goes back unless
    // another flow has armed the timer.
    if (start) disarmTimer(s);
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  std::memset(request, 0, sizeof(*request));
  request->kind = kTsMgmtFrameKind;
  std::memcpy(request->peer, peer, 6);
  request->body = body;
  request->bodyLength = length;
  status = cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Started after the lock scope has closed, and even when posting failed. The returned status is
  // that of the post; a timer that fails to start is only logged.
  if (start) startTimer(s, flow);
  return status;
}

// ---- The response ----------------------------------------------------------------------------

NDIS_STATUS prvAddtsRespReceived(QosService* s, FlowContext* flow, const UCHAR* body, ULONG length,
                                 const UCHAR* sender) {
  // The parser runs under the lock and flags the slots the response answers. Each flagged slot is
  // then claimed and reported, and ends in admission, in a timed retry or in refusal. The lock is
  // dropped between those steps, so the record is checked again whenever it is needed.
  if (!s || !flow || !body || !sender) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  if (prvFindOrAddSta(s, s->staTable, sender, &sta, &isNew) != NDIS_STATUS_SUCCESS || !sta) return NDIS_STATUS_SUCCESS;
  AddtsParseResult parsed{};
  NDIS_STATUS status;
  ULONG elements = 0;
  {
    QosLock lock(s, true, true);
    sta = lookup(s, lock, sender);
    if (!sta) return NDIS_STATUS_SUCCESS;
    switch (s->qosStyle) {
      case kQosStyle80211e:
        status = prvHqosParseAddtsResponseTGe(s, body, length, sta, &parsed);
        // Offset at which the information elements begin: category, action, dialog token and a
        // two-byte status make 5. The WMM response has a one-byte status, hence 4 there.
        elements = 5;
        break;
      case kQosStyleWmmSa:
        status = prvHqosParseAddtsResponseWmmSa(s, body, length, sta, &parsed);
        elements = 5;
        break;
      case kQosStyleWmm:
        status = prvHqosParseAddtsResponseWmm(s, body, length, sta, &parsed);
        elements = 4;
        break;
      default:
        return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    }
  }
  if (status != NDIS_STATUS_SUCCESS || parsed.direction == kTsNoDirection) return STATUS_UNSUCCESSFUL;
  // With nothing behind the fixed part the pointer is null, not an empty area:
  // prvtsOnAddtsStatusSuccess skips null but reports a zero length as a bad argument.
  const UCHAR* area = length > elements ? body + elements : nullptr;
  const ULONG areaLength = length > elements ? length - elements : 0;
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < kQosTidRecords; i++) {
    if (!parsed.flags[i]) continue;
    // Turns the slot back into the TSID, so slot 5 becomes 13.
    const ULONG tsid = (i & 7) | kTsFirstTsid;
    UCHAR tsInfo[3];
    ULONG internal = 0;
    {
      QosLock lock(s, true, true);
      QosStationRecord* record = lookup(s, lock, sender);
      if (!record) return NDIS_STATUS_SUCCESS;
      TrafficStreamRecord* ts = tsHalf(&record->tids[i & 7], parsed.direction);
      // A repeated or late response ends here with success, because its request is no longer
      // waiting or is already being handled.
      if (ts->state != TS_STATE_ADDTS_SENT || ts->claimed) return NDIS_STATUS_SUCCESS;
      // Claimed before the lock goes: a time-out on another processor now skips it.
      ts->claimed = 1;
      internal = ts->internalRequest;
      std::memcpy(tsInfo, ts->tspec, 3);
    }
    // Requests marked internal are not reported through this indication.
    if (internal != 1) prvAddtsIndicationSend(s, flow, parsed.status, tsInfo, sender, parsed.tsDelayTu);
    if (parsed.status == 0) {
      // Admission also asks for the QoS roaming trigger to be cleared. If the event cannot be
      // allocated or posted, that is only logged and admission goes on.
      if (s->qosRoamTriggerClear == 0) {
        auto* trigger = static_cast<ULONG*>(cfAllocate(flow, 8));
        if (trigger) {
          trigger[0] = kQosRoamingTrigger;
          trigger[1] = 0;
          if (cfCreateAndPostEvent(flow, HMAC_EV_CLEAR_ROAMING_TRIGGER, 0, trigger, 8) != NDIS_STATUS_SUCCESS)
            BREADCRUMB();
        } else {
          dbgLogBreadcrumb("hqosRemoveRoamingTrigger", __LINE__);
        }
      }
      last = prvtsOnAddtsStatusSuccess(s, flow, tsid, parsed.direction, 1, parsed.schedule, sender, area, areaLength);
    } else if (parsed.status == kTsStatusTsDelay && internal != 1) {
      bool retry = false;
      bool start = false;
      // A delay of 0 leaves nothing to wait for, so retry stays false and the stream is refused
      // below.
      if (parsed.tsDelayTu != 0) {
        QosLock lock(s, true, true);
        QosStationRecord* record = lookup(s, lock, sender);
        TrafficStreamRecord* ts = record ? tsHalf(&record->tids[i & 7], parsed.direction) : nullptr;
        if (!ts || ts->state != TS_STATE_ADDTS_SENT) return NDIS_STATUS_SUCCESS;  // torn down meanwhile
        // The test precedes the increment, so a stream gets four delayed retries: counts 0 to 3
        // pass, and the fifth TS-delay answer is turned into a refusal.
        if (ts->retryCount <= kTsMaxRetries) {
          retry = true;
          ts->state = TS_STATE_WAIT_RETRY;
          // The claim has to be given back, because the time-out handler skips claimed records and
          // the next request of this stream would otherwise never expire.
          ts->claimed = 0;
          ts->retryCount++;
          ts->retryTicks = ticksOf(s, parsed.tsDelayTu);
          armCountdown(s, &ts->retryTicks);
          start = true;
        }
      }
      if (retry) {
        if (start) startTimer(s, flow);
        last = NDIS_STATUS_SUCCESS;
      } else {
        if (parsed.tsDelayTu == 0) hqosTriggerRoaming(s, flow);
        // The TS-delay status was already reported above; this second indication tells that no
        // further retry follows.
        prvAddtsIndicationSend(s, flow, kTsStatusRefused, tsInfo, sender, parsed.tsDelayTu);
        last = prvtsOnAddtsStatusFailure(s, flow, tsid, parsed.direction, sender, kTsStatusRefused);
      }
    } else {
      last = prvtsOnAddtsStatusFailure(s, flow, tsid, parsed.direction, sender, parsed.status);
    }
  }
  return last;
}

// Decides from the active streams whether the new one can run with U-APSD. The caller must already
// have set it active, since it is counted too. A one-way stream needs exactly one partner in the
// other direction with equal interval and nominal size, and no third stream: uplink and downlink
// both at 20000 and 208 fit, but one more active stream makes the total 3 and fails. A
// bidirectional stream must be alone.
bool prvTsSuitableForAPSD(const QosStationRecord* sta, ULONG tsid, ULONG direction) {
  if (!sta || tsid >= kQosTidRecords) return false;
  const TrafficStreamRecord* ts = tsHalf(const_cast<QosTidRecord*>(&sta->tids[tsid]), direction);
  const ULONG interval = prvHqosGet32(ts->tspec + kTspecMinServiceInterval);
  // The top bit marks a fixed size and is left out of the comparison, so 0x80D0 and 0x00D0 both
  // count as 208.
  const USHORT nominal = prvHqosGet16(ts->tspec + kTspecNominal) & 0x7FFF;
  const bool uplinkNew = hqosTsDirectionIsUplink(direction) != 0;
  ULONG all = 0;
  ULONG matching = 0;
  for (ULONG j = kTsFirstTsid; j < kQosTidRecords; j++) {
    const QosTidRecord& t = sta->tids[j];
    all += (t.uplinkTs.state == TS_STATE_ACTIVE) + (t.downlinkTs.state == TS_STATE_ACTIVE);
    const TrafficStreamRecord& o = uplinkNew ? t.downlinkTs : t.uplinkTs;
    if (o.state == TS_STATE_ACTIVE && prvHqosGet32(o.tspec + kTspecMinServiceInterval) == interval &&
        (prvHqosGet16(o.tspec + kTspecNominal) & 0x7FFF) == nominal && tsInfoDirection(o.tspec) != kTsDirectionBidirectional)
      matching++;
  }
  if (direction == kTsDirectionBidirectional) return all <= 1;
  return matching == 1 && all == 2;
}

// Moves the negotiated stream to its admitted slot, prepares the lower MAC commands under the lock
// and sends them after releasing it. With sendToLower set, a request must still be waiting.
// Without it, an already admitted record may be processed again and no ADDTS command is sent.
NDIS_STATUS prvtsOnAddtsStatusSuccess(QosService* s, FlowContext* flow, ULONG tsid, ULONG direction,
                                      ULONG sendToLower, const UCHAR* schedule, const UCHAR* peer,
                                      const UCHAR* elements, ULONG elementsLength) {
  if (!s || !flow || !peer || tsid < kTsFirstTsid || tsid > 15) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosAddtsCommand addts{};
  QosApsdCommand apsd{};
  bool sendApsd = false;
  bool stopApsdNow = false;
  ULONG policy = 0;
  ULONG ackPolicy = 0;
  USHORT up = 0;
  {
    QosLock lock(s, true, true);
    QosStationRecord* sta = lookup(s, lock, peer);
    if (!sta) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    QosTidRecord* negotiation = &sta->tids[tsid & 7];
    QosTidRecord* admitted = &sta->tids[tsid];
    // A response whose request timed out meanwhile admits nothing.
    if (sendToLower && tsHalf(negotiation, direction)->state != TS_STATE_ADDTS_SENT) return NDIS_STATUS_SUCCESS;
    if (tsHalf(negotiation, direction)->state == TS_STATE_ADDTS_SENT) {
      bool decremented = false;
      // Pass 0 handles the downlink half and pass 1 the uplink half. A bidirectional stream goes
      // through both, and a direct link stream only through the first.
      for (ULONG h = 0; h < 2; h++) {
        const bool uplinkHalf = h == 1;
        if (uplinkHalf ? direction == kTsDirectionDownlink || direction == kTsDirectionDirectLink
                       : direction == kTsDirectionUplink)
          continue;
        TrafficStreamRecord* to = uplinkHalf ? &admitted->uplinkTs : &admitted->downlinkTs;
        TrafficStreamRecord* from = uplinkHalf ? &negotiation->uplinkTs : &negotiation->downlinkTs;
        // Replacing an active stream must not count it twice. The old one is taken off once, even
        // if both halves were active, and the increment further down adds the new one: a
        // renegotiation leaves the total unchanged.
        if (to->state == TS_STATE_ACTIVE && !decremented) {
          changeAdmittedCount(s, -1);
          decremented = true;
        }
        if (prvCopyTs(s, from, to) != NDIS_STATUS_SUCCESS) dbgLogBreadcrumb("prvtsOnAddtsStatusSuccess", __LINE__);
        // Both marks belong to the negotiation and came along with the copy. An admitted stream
        // starts without them.
        to->internalRequest = 0;
        to->claimed = 0;
      }
      clearNegotiation(negotiation, direction);
    }
    TrafficStreamRecord* ts = tsHalf(admitted, direction);
    // The delay bound is in microseconds; times ten gives units of 100 nanoseconds, so 20000
    // becomes 200000.
    ts->packetLifetime = prvHqosGet32(ts->tspec + kTspecDelayBound) * 10;
    policy = tsInfoAccessPolicy(ts->tspec);
    ackPolicy = tsInfoAckPolicy(ts->tspec);
    up = ts->userPriority;
    // Stored whenever one came.
    if (schedule && schedule[1] != 0) std::memcpy(s->currentSchedule, schedule, kTsScheduleBytes);
    std::memcpy(addts.tspec, ts->tspec, kQosTspecBytes);
    // The stored user priority goes into bits 3 to 5 of the second TS info byte, so priority 6
    // becomes 0x30. Only the command is changed, not the record.
    addts.tspec[1] = static_cast<UCHAR>((addts.tspec[1] & ~0x38) | (ts->userPriority & 7) << 3);
    if (schedule) std::memcpy(addts.schedule, schedule, kTsScheduleBytes);
    std::memcpy(addts.peer, peer, 6);
    // Has to come before the APSD check, which counts the new stream among the active ones.
    ts->state = TS_STATE_ACTIVE;
    if (s->uapsdRequested && policy != 2 && prvTsSuitableForAPSD(sta, tsid, direction) &&
        prvHqosGet32(ts->tspec + kTspecMinServiceInterval) >= kTsApsdMinServiceIntervalUs) {
      apsd.enable = 1;
      std::memcpy(apsd.tspec, ts->tspec, kQosTspecBytes);
      sendApsd = true;
      s->apsdStreamActive = 1;
    } else if (s->apsdStreamActive) {
      // One flag covers the whole service: admitting a stream that does not qualify ends U-APSD
      // even if an earlier stream had started it.
      s->apsdStreamActive = 0;
      stopApsdNow = true;
    }
  }
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  if (sendToLower && hqosTsDirectionIsUplink(direction)) last = hqosSendCommand(s, MMAC_CMD_ADDTS, &addts, sizeof(addts));
  if (sendApsd) last = hqosSendCommand(s, MMAC_CMD_APSD, &apsd, sizeof(apsd));
  if (stopApsdNow) last = stopApsd(s);
  changeAdmittedCount(s, 1);
  prvhqosSendPowerMgmtOid(s);
  if (s->qosStyle == kQosStyle80211e && ackPolicy == 3 && direction != kTsDirectionDownlink) {
    QosAddbaCommand ba{};
    // The traffic identifier sits from bit 2 upwards. Under policy 1 it is the user priority, so 5
    // gives 0x14; under other policies it is the TSID, so 13 gives 0x34.
    ba.parameterSet = static_cast<USHORT>(kBaParamPolicy | ((policy == 1 ? up : tsid) & 0xF) << 2);
    ba.timeout = static_cast<USHORT>(registry(s, kRegBlockAckTimeout));
    std::memcpy(ba.peer, peer, 6);
    if (prvInitAddba(s, flow, &ba, peer) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  ULONG found = 0;
  bool metrics = true;
  if (elements) {
    if (elementsLength == 0) {
      last = WDRV_STATUS_BAD_ARGUMENT;
      metrics = false;
    } else {
      prvHqosParseCcxV4S54IeInAddTsResponce(s, flow, elements, elementsLength, peer, tsid, direction, &found);
    }
  }
  const ULONG report = registry(s, kRegTsStatisticsReport);
  // The registry value is a fallback: it sets the metrics interval only if parsing the response's
  // elements reported none found.
  if (metrics && !found && report != 0) prvSetTsMetricsInterval(s, flow, peer, tsid, direction, report, 1);
  if (hqosTsDirectionIsUplink(direction) && s->minPhyRateCheckPeriod != 0) {
    bool start = false;
    {
      QosLock lock(s, true, true);
      if (QosStationRecord* sta = lookup(s, lock, peer)) {
        // Kept in a local variable so that armCountdown can add its margin before the value is
        // stored in the record.
        ULONG ticks = ticksOf(s, s->minPhyRateCheckPeriod);
        armCountdown(s, &ticks);
        start = true;
        sta->tids[tsid].uplinkTs.minPhyRateTicks = static_cast<LONG>(ticks);
      }
    }
    if (start) startTimer(s, flow);
    return NDIS_STATUS_SUCCESS;
  }
  return last;
}

// Ends a refused negotiation. For an internal request, the stream admitted earlier under the same
// TSID is withdrawn as well. Both paths finish by asking for roaming.
NDIS_STATUS prvtsOnAddtsStatusFailure(QosService* s, FlowContext* flow, ULONG tsid, ULONG direction,
                                      const UCHAR* peer, USHORT status) {
  if (!s || !flow || !peer || tsid < kTsFirstTsid || tsid > 15) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  (void)status;
  ULONG internal = 0;
  bool admittedActive = false;
  UCHAR tsInfo[3] = {};
  TrafficStreamRecord admittedCopy{};
  {
    QosLock lock(s, true, true);
    QosStationRecord* sta = lookup(s, lock, peer);
    if (!sta) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const TrafficStreamRecord* ts = tsHalf(&sta->tids[tsid & 7], direction);
    internal = ts->internalRequest;
    std::memcpy(tsInfo, ts->tspec, 3);
    const TrafficStreamRecord* admitted = tsHalf(&sta->tids[tsid], direction);
    admittedActive = admitted->state == TS_STATE_ACTIVE;
    std::memcpy(static_cast<void*>(&admittedCopy), admitted, sizeof(admittedCopy));
    admittedCopy.tclas = nullptr;
    admittedCopy.tclasCount = 0;
  }
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  bool withdrawn = false;
  // An internal request was not reported when its response came, so the deletion is indicated
  // here. If the earlier stream is still active, the peer gets a DELTS frame unless the stream was
  // taken over, and the lower MAC is told in either case.
  if (internal == 1) {
    last = prvDeltsIndicationSend(s, kTsReasonDeleted, tsInfo);
    if (admittedActive) {
      ULONG takenOver = 0;
      hqosDetectAggreOnDel(s, flow, peer, tsid, hqosTsDirectionIsUplink(direction), &takenOver);
      if (!takenOver) last = prvDeltsSend(s, flow, 0, kTsReasonUnspecifiedQos, &admittedCopy, peer);
      last = sendDeltsCommand(s, admittedCopy.tspec, kTsReasonUnspecifiedQos);
      withdrawn = true;
    }
  }
  {
    QosLock lock(s, true, true);
    if (QosStationRecord* sta = lookup(s, lock, peer)) {
      clearNegotiation(&sta->tids[tsid & 7], direction);
      // The stream reported deleted everywhere is no longer admitted here either.
      if (withdrawn) {
        TrafficStreamRecord* admitted = tsHalf(&sta->tids[tsid], direction);
        if (admitted->state == TS_STATE_ACTIVE || (admitted->state == TS_STATE_IDLE && admitted->tspec[0] != 0)) {
          prvClearTs(admitted);
          if (direction == kTsDirectionBidirectional) prvClearTs(&sta->tids[tsid].downlinkTs);
        } else {
          // Another flow has removed or replaced the stream while the lock was released, so its
          // count must not be lowered again here.
          withdrawn = false;
        }
      }
    }
  }
  if (withdrawn) {
    changeAdmittedCount(s, -1);
    prvhqosSendPowerMgmtOid(s);
  }
  // Asked for after each refusal. A failure to trigger it is logged and does not change the
  // result.
  if (hqosTriggerRoaming(s, flow) != NDIS_STATUS_SUCCESS) dbgLogBreadcrumb("hqosTriggerRoaming", __LINE__);
  return last;
}

// Handles one timer tick for one waiting request. While the countdown lasts it adds one to
// *pending, which tells the caller that the timer is still needed. On expiry the request is
// withdrawn and a rejection is indicated.
NDIS_STATUS prvTsTimerActionAddtsTimeout(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG uplink,
                                         ULONG tsid, ULONG* pending) {
  if (!s || !flow || !peer || !pending || tsid < kTsFirstTsid || tsid > 15) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR tsInfo[3];
  bool admittedActive = false;
  TrafficStreamRecord copy{};
  {
    QosLock lock(s, true, true);
    QosStationRecord* sta = lookup(s, lock, peer);
    if (!sta) return NDIS_STATUS_SUCCESS;
    TrafficStreamRecord* ts = uplink ? &sta->tids[tsid & 7].uplinkTs : &sta->tids[tsid & 7].downlinkTs;
    if (ts->state != TS_STATE_ADDTS_SENT || ts->claimed) return NDIS_STATUS_SUCCESS;
    // A value of 2 becomes 1 on the first tick and stays pending; the second tick brings it to 0
    // and it expires. A value already at 0 expires at once without going below zero.
    if (ts->responseTicks > 0) ts->responseTicks--;
    if (ts->responseTicks > 0) {
      (*pending)++;
      return NDIS_STATUS_SUCCESS;
    }
    std::memcpy(tsInfo, ts->tspec, 3);
    // A DELTS frame names a stream by TSID and direction, so withdrawing the request would also
    // end an active stream with the same pair. In that case the frame is left out below.
    const TrafficStreamRecord* admitted = tsHalf(&sta->tids[tsid], tsInfoDirection(tsInfo));
    admittedActive = admitted->state == TS_STATE_ACTIVE;
    std::memcpy(static_cast<void*>(&copy), ts, sizeof(copy));
    copy.tclas = nullptr;
    copy.tclasCount = 0;
    // Idle before the lock goes: a response racing the withdrawal finds nothing waiting.
    // Claimed: a new request filling the record meanwhile clears the mark.
    ts->state = TS_STATE_IDLE;
    ts->claimed = 1;
    if (tsInfoDirection(tsInfo) == kTsDirectionBidirectional) {
      // A bidirectional request occupies both halves, so both become idle together.
      sta->tids[tsid & 7].uplinkTs.state = TS_STATE_IDLE;
      sta->tids[tsid & 7].downlinkTs.state = TS_STATE_IDLE;
    }
  }
  ULONG takenOver = 0;
  if (!admittedActive) hqosDetectAggreOnDel(s, flow, peer, tsid & 7, uplink, &takenOver);
  if (!admittedActive && !takenOver && prvDeltsSend(s, flow, 0, kTsReasonTimeout, &copy, peer) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  const NDIS_STATUS status = prvAddtsIndicationSend(s, flow, kTsStatusRejectedWithSuggestion, tsInfo, peer, 0);
  QosLock lock(s, true, true);
  // A new request may have taken the record meanwhile.
  if (QosStationRecord* sta = lookup(s, lock, peer)) {
    // Idle and claimed together identify the record this time-out left behind. A new request that
    // has filled the slot but not yet set its state is idle too, but unclaimed, and must not be
    // wiped. Clearing here also frees the classifiers of the expired request.
    const TrafficStreamRecord* ts = tsHalf(&sta->tids[tsid & 7], tsInfoDirection(tsInfo));
    if (ts->state == TS_STATE_IDLE && ts->claimed) clearNegotiation(&sta->tids[tsid & 7], tsInfoDirection(tsInfo));
  }
  return status;
}
