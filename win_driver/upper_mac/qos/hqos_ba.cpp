// Block-ack sessions of the upper MAC: the ADDBA and DELBA frames of peers and their
// answers, the lower MAC's requests for HT sessions and its session ends, the session count
// (upper ordinal 46), the block-ack OIDs, and the service's own originator path.
#include <cstring>

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

constexpr ULONG kHeaderBytes = 24;  // the received frame's 802.11 header
// Offsets into a three-address 802.11 header: frame control (2), duration (2) and the receiver
// address (6) put the transmitter at 10, and its 6 bytes put the BSSID at 16.
constexpr ULONG kTransmitterAt = 10;
constexpr ULONG kBssidAt = 16;
constexpr USHORT kCapabilityQos = 1u << 9;
constexpr USHORT kCapabilityDelayedBlockAck = 1u << 14;
constexpr USHORT kCapabilityImmediateBlockAck = 1u << 15;

bool missing(MacService* service, FlowContext* flow, MacEvent* event) {
  return cfHandlerArgumentsMissing(service, flow, event);
}

// Frame fields are little-endian and may sit at odd offsets, so the value is built byte by byte:
// the bytes 0x34 0x12 give 0x1234. put16 is the inverse.
USHORT get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

ULONG registry(QosService* s, ULONG index) { return mibRegTblGet(s->regIntTable, index); }

// The data of a lower-MAC status event, at least `needed` bytes; none (with a breadcrumb)
// when it is missing or short.
const UCHAR* statusData(MacEvent* event, ULONG needed) {
  // Two lengths are checked because the event carries a record that in turn points to the data:
  // event->length covers the record, r->length the bytes behind it. A longer block passes, so
  // callers may read only the `needed` bytes they asked for.
  const auto* r = static_cast<const StatusEventRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->data || r->length < needed) return BREADCRUMB(), nullptr;
  return static_cast<const UCHAR*>(r->data);
}

// The payload of an OID event, at least `needed` bytes. These OIDs are sets (the private
// road delivers them as methods too): a query is refused with STATUS_UNSUCCESSFUL, a short
// buffer with NDIS_STATUS_INVALID_LENGTH and the bytes needed. The bytes read are reported
// where the request's kind keeps them; a method writes no output.
const UCHAR* oidPayload(MacEvent* event, ULONG needed, NDIS_STATUS* status) {
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!r || event->length < sizeof(*r)) {
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return BREADCRUMB(), nullptr;
  }
  // May be null, hence the tests before each write through it.
  ULONG* read = mmacOidFirstCount(r);
  if (mmacIsMethodKind(r->kind) && r->bytesWritten) *r->bytesWritten = 0;
  // Queries are turned away before the buffer is looked at, so a query with a short buffer gets
  // STATUS_UNSUCCESSFUL and no length hint.
  if (r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery) {
    if (r->bytesWritten) *r->bytesWritten = 0;
    *status = STATUS_UNSUCCESSFUL;
    return BREADCRUMB(), nullptr;
  }
  if (!r->buffer || r->bufferLength < needed) {
    if (read) *read = 0;
    if (r->bytesNeeded) *r->bytesNeeded = needed;
    *status = NDIS_STATUS_INVALID_LENGTH;
    return BREADCRUMB(), nullptr;
  }
  if (read) *read = needed;
  *status = NDIS_STATUS_SUCCESS;
  return static_cast<const UCHAR*>(r->buffer);
}

// Posts a category-3 action frame to the peer into the flow; the body is copied into the
// flow's arena.
NDIS_STATUS postFrame(FlowContext* flow, const UCHAR* peer, const UCHAR* bytes, ULONG length) {
  // The request holds a pointer to the body, not the bytes, so both must outlive this call. That
  // is why neither may be a local of the caller: prvDelbaSend and the ADDBA builders pass stack
  // arrays, which are copied here.
  auto* body = static_cast<UCHAR*>(cfAllocate(flow, length));
  auto* request = body ? static_cast<ActionFrameRequest*>(cfAllocate(flow, sizeof(ActionFrameRequest))) : nullptr;
  if (!request) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  std::memcpy(body, bytes, length);
  // The low byte is the action frame's subtype value, the next byte the category: for category 3
  // this is 3 * 256 + 0xD0 = 0x3D0. hqosHandleMgmtCompleteEvent looks for the same 0xD0 when a
  // frame completes.
  request->kind = static_cast<ULONG>(kBaCategory) * 256 + 0xD0;
  std::memcpy(request->peer, peer, 6);
  request->body = body;
  request->bodyLength = length;
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Runs `change` on the peer's TID record under the service lock and the table's locker
// (exclusive); false when the peer has no record. `change` makes no call.
template <typename Change>
bool onTidRecord(QosService* s, const UCHAR* peer, ULONG tid, Change change) {
  // A TID beyond the record array or a missing table counts as "no record" too, as does a lock
  // that was not obtained. Several callers ignore the result and rely on the locals they capture
  // keeping their initial values, such as kBaStateIdle, when `change` did not run.
  if (tid >= kQosTidRecords || !s->staTable) return BREADCRUMB(), false;
  QosLock lock(s, true, true);
  if (!lock.held()) return false;
  void* record = nullptr;
  if (mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS || !record) return false;
  // The record pointer is good only while the lock is held. Callers therefore copy what they need
  // into locals here and send commands or frames after the return, and anything they learned may
  // have changed by then.
  change(static_cast<QosStationRecord*>(record)->tids[tid]);
  return true;
}

// The ordinal table holds the count itself; blockAckSessionCount keeps the value the increment
// returned, and hqosHandleEvtOidRecipientDelbaReq tests that field before it sends a frame.
void countUp(QosService* s) {
  s->blockAckSessionCount = mibOrdTblInterlockedIncrement(s->ordTable, kQosOrdBlockAckSessions, 1);
}

// Counts a session the lower MAC took and records it; the peer's record is found or added
// first (once more when a purge took it in between). A record that held the half already
// named a session the lower MAC no longer had (it took this one): it is replaced, not
// counted again.
bool recordSession(QosService* s, const UCHAR* peer, ULONG tid, bool originator, ULONG state, USHORT parameterSet,
                   UCHAR dialogToken) {
  for (ULONG attempt = 0; attempt < 2; attempt++) {
    QosStationRecord* sta = nullptr;
    UCHAR isNew = 0;
    // The pointer returned in `sta` is not used afterwards: the lock is not held between this call
    // and onTidRecord, which looks the peer up again. A failure here ends the attempts, while a
    // record lost in between leads to the second one.
    if (prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew) != NDIS_STATUS_SUCCESS) break;
    ULONG previous = kBaStateIdle;
    if (onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
          BlockAckSessionRecord& b = originator ? t.originatorBa : t.recipientBa;
          previous = b.state;
          b.state = state;
          b.timeoutTicks = 0;
          b.baParamSet = parameterSet;
          b.baDialogToken = dialogToken;
        })) {
      // The count follows the change of state, not the call. A peer that repeats its ADDBA for an
      // established TID finds previous == state and leaves the count at, say, 1, while a step from
      // idle or waiting adds one.
      if (previous != state) countUp(s);
      return true;
    }
  }
  // Not kept in the table: counted all the same, as the lower MAC holds it.
  BREADCRUMB();
  countUp(s);
  return false;
}

// A session record back to idle when it is in `state`.
void endSession(QosService* s, const UCHAR* peer, ULONG tid, bool originator, ULONG state) {
  onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
    BlockAckSessionRecord& b = originator ? t.originatorBa : t.recipientBa;
    // The state test keeps a late end from wiping a half that has since moved on, for example one
    // that is waiting for an answer to a new request. A match clears the whole record, its token
    // and parameters included.
    if (b.state == state) b = BlockAckSessionRecord{};
  });
}

// One session off a count that holds it (a session recorded established).
void countDown(QosService* s) {
  s->blockAckSessionCount = mibOrdTblInterlockedIncrement(s->ordTable, kQosOrdBlockAckSessions, -1);
}

// One session off the count unless it is 0: the paths the peer or the lower MAC drive
// never count below 0, also when two of them end the last session at once.
bool countDownUnlessZero(QosService* s) {
  MibOrdinalTable* t = s->ordTable;
  if (!t || !t->values || kQosOrdBlockAckSessions > t->highestOrdinal) return BREADCRUMB(), false;
  // A compare-exchange loop instead of a plain decrement. With the count at 1 and two callers, one
  // swaps 1 for 0 and returns true; the other is handed 0, leaves the loop and returns false, so
  // the count cannot reach -1.
  volatile LONG* count = &t->values[kQosOrdBlockAckSessions];
  // Exchanging 0 for 0 changes nothing and serves as an atomic read.
  for (LONG now = InterlockedCompareExchange(count, 0, 0); now != 0;) {
    const LONG seen = InterlockedCompareExchange(count, now - 1, now);
    if (seen == now) {
      s->blockAckSessionCount = static_cast<ULONG>(now - 1);
      return true;
    }
    // Another thread changed the count in between: try again from the value it left, which may be
    // 0 and then ends the loop.
    now = seen;
  }
  s->blockAckSessionCount = 0;
  return false;
}

NDIS_STATUS sendDelbaCommand(QosService* s, ULONG command, USHORT delbaParamSet, USHORT reason, const UCHAR* peer) {
  QosDelbaCommand c{};
  c.delbaParamSet = delbaParamSet;
  c.reason = reason;
  std::memcpy(c.peer, peer, 6);
  return hqosSendCommand(s, command, &c, sizeof(c));
}

NDIS_STATUS reportRemote(QosService* s, ULONG tid, ULONG what) {
  QosRemoteBaReport r{tid, what};
  return hqosSendCommand(s, OID_ZWLAN_MMAC_REMOTE_BA, &r, sizeof(r));
}

}  // namespace

// ---- Frames ----------------------------------------------------------------------------------

NDIS_STATUS prvDelbaSend(QosService* s, FlowContext* flow, USHORT reason, ULONG tid, ULONG initiator,
                         const UCHAR* peer) {
  if (!s || !flow || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR body[kDelbaBodyBytes] = {kBaCategory, kBaActionDelba};
  // The TID sits in the top four bits and the initiator flag below them. TID 5 with initiator 0
  // gives 0x5000, on the air 0x00 0x50. The flag says which side set the session up: 1 when this
  // station was the originator.
  put16(body + 2, static_cast<USHORT>((tid & 0xF) << 12 | (initiator ? kDelbaInitiator : 0)));
  put16(body + 4, reason);
  return postFrame(flow, peer, body, sizeof(body));
}

NDIS_STATUS prvCreateAddbaReqFrame(QosService* s, FlowContext* flow, ULONG policy, ULONG tid, const UCHAR* peer,
                                   USHORT startingSequence, UCHAR dialogToken) {
  if (!s || !flow || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR body[kAddbaBodyBytes] = {kBaCategory, kBaActionAddbaRequest, dialogToken};
  // Policy goes to bit 1 and the TID to bits 2 to 5: policy 1 with TID 5 gives 2 + 20 = 0x16. The
  // A-MSDU bit and the buffer size in bits 6 to 15 stay 0 in the request.
  put16(body + 3, static_cast<USHORT>((policy & 1) << 1 | (tid & 0xF) << 2));
  put16(body + 5, static_cast<USHORT>(registry(s, kRegBlockAckTimeout)));
  put16(body + 7, startingSequence);
  return postFrame(flow, peer, body, sizeof(body));
}

bool prvhqosBaSenderAllowed(QosService* s, const UCHAR* header) {
  UCHAR bssid[6] = {};
  // Keeps this value when there is no active BSS, so that neither test below admits the sender and
  // the function returns false.
  ULONG type = 0xFFFFFFFF;
  {
    MibLockRequest request{};
    request.bssTable = s->bssTable;
    if (!s->mib || imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), false;
    // Address and type are copied out while the table is locked, since the description may not be
    // used after the release. The comparisons then run on the copies.
    if (const auto* d = static_cast<const BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription))) {
      std::memcpy(bssid, d->key.bssid, sizeof(bssid));
      type = d->infrastructureType;
    }
    imibReleaseTblLock(s->mib, &request);
  }
  const UCHAR* transmitter = header + kTransmitterAt;
  // In an infrastructure network the AP's address is the BSSID, so the transmitter itself must
  // match it. In an IBSS each member has its own address: there the frame's BSSID field must
  // match, and a transmitter with the group bit set is refused.
  if (type == kBssInfraInfrastructure) return std::memcmp(transmitter, bssid, 6) == 0;
  // Peers of direct links would be admitted too: no direct link is ever set up.
  if (type == kBssInfraIndependent || type == kBssInfraPseudoIbss)
    return !(transmitter[0] & 1) && std::memcmp(header + kBssidAt, bssid, 6) == 0;
  return false;
}

NDIS_STATUS hqosHandleActionBackReceived(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const auto* record = static_cast<const RxActionFrameRecord*>(event->data);
  if (!record || event->length < sizeof(*record)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* body = record->body;
  const ULONG length = record->bodyLength;
  if (!body || !length) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (body[0] != kBaCategory) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A body of one byte has no action field; 0xFF stands in for it and falls into the default case,
  // so body[1] is not read.
  const UCHAR action = length >= 2 ? body[1] : 0xFF;
  ULONG needed = 0;
  switch (action) {
    case kBaActionAddbaRequest:
    case kBaActionAddbaResponse:
      needed = kAddbaBodyBytes;
      break;
    case kBaActionDelba:
      needed = kDelbaBodyBytes;
      break;
    default:
      BREADCRUMB();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
  }
  // A short body is refused whole: nothing is read past it, nothing goes down.
  if (length < needed) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Only the associated AP or a member of the IBSS sets sessions up or ends them.
  if (!record->frame || !prvhqosBaSenderAllowed(s, record->frame)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The peer is taken from the frame's header, not from the body. It is the key of the station
  // record, and the answers are addressed to it.
  UCHAR peer[6];
  std::memcpy(peer, record->frame + kTransmitterAt, sizeof(peer));
  switch (action) {
    case kBaActionAddbaRequest:
      prvAddbaReqReceived(s, flow, body, peer);
      // The report goes down whether the request was accepted or declined, and its status is the
      // one returned; the outcome of prvAddbaReqReceived is dropped. body + 3 can be read because
      // the length was checked against kAddbaBodyBytes above.
      return reportRemote(s, baTidOf(get16(body + 3)), kBaRemoteAddba);
    case kBaActionAddbaResponse:
      return prvAddbaRespReceived(s, flow, body, peer);
    default:
      prvDelbaReceived(s, flow, body, peer);
      // Same pattern as for the ADDBA request: the report is sent and returned whatever
      // prvDelbaReceived did. An ADDBA response has no such report.
      return reportRemote(s, delbaTidOf(get16(body + 2)), kBaRemoteDelba);
  }
}

// ---- The recipient side -------------------------------------------------------------------------

NDIS_STATUS prvAddbaReqReceived(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer) {
  // The answer is prepared as a refusal that echoes the peer's parameters, and is turned into an
  // acceptance only after the lower MAC has taken the session. A failing step therefore needs no
  // clean-up of the answer, and the peer gets a reply on each path.
  const UCHAR dialogToken = body[2];
  const USHORT parameterSet = get16(body + 3);
  const USHORT timeout = get16(body + 5);
  const ULONG tid = baTidOf(parameterSet);
  UCHAR response[kAddbaBodyBytes] = {kBaCategory, kBaActionAddbaResponse, dialogToken};
  USHORT responseStatus = kBaStatusDeclined;
  USHORT responseParameters = parameterSet;
  USHORT responseTimeout = timeout;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A TID switched off here is declined without asking the lower MAC, and the function still
  // returns success: declining is then the intended outcome.
  if (!s->rxAddbaDisabled[tid]) {
    QosAddbaCommand c{};
    // Bits 0 to 5 (A-MSDU, policy, TID) come from the peer, the buffer size in bits 6 to 15 from
    // the registry. A request of 0x1016 (TID 5, size 64) with a registry size of 32 becomes
    // 0x0816.
    c.parameterSet =
        static_cast<USHORT>((parameterSet & 0x3F) | (registry(s, kRegBlockAckBufferSize) & 0x3FF) << 6);
    c.timeout = timeout;
    // A peer that names no timeout gets the registry's, and the answer carries the same value, so
    // that both ends work with one number.
    if (timeout == 0) {
      c.timeout = static_cast<USHORT>(registry(s, kRegRxBlockAckTimeout));
      responseTimeout = c.timeout;
    }
    c.startingSequence = get16(body + 7);
    std::memcpy(c.peer, peer, 6);
    // The session is kept in the peer's record, so that the cleans can end it: without a
    // record (a full table of busy ones) the request is declined.
    QosStationRecord* sta = nullptr;
    UCHAR isNew = 0;
    status = prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew);
    if (status == NDIS_STATUS_SUCCESS) status = hqosSendCommand(s, MMAC_CMD_ADDBA_REQUEST, &c, sizeof(c));
    if (status == NDIS_STATUS_SUCCESS) {
      // Recorded after the command succeeded and before the answer is posted, so that a DELBA
      // following the answer finds the session counted and in the peer's record.
      recordSession(s, peer, tid, false, kBaStateEstablished, c.parameterSet, dialogToken);
      responseStatus = 0;
      responseParameters = c.parameterSet;
    }
  }
  put16(response + 3, responseStatus);
  // The A-MSDU bit is cleared in the answer only; the command and the record keep the parameters
  // as built above.
  put16(response + 5, static_cast<USHORT>(responseParameters & ~kBaParamAmsdu));
  put16(response + 7, responseTimeout);
  postFrame(flow, peer, response, sizeof(response));
  return status;
}

NDIS_STATUS prvInformMmacWithDelBAOid(QosService* s, ULONG command, USHORT reason, USHORT delbaParamSet,
                                      const UCHAR* peer) {
  if (command != MMAC_CMD_RECIPIENT_DELBA && command != OID_ZWLAN_RECIPIENT_DELBA_REQ) BREADCRUMB();
  const NDIS_STATUS status = sendDelbaCommand(s, command, delbaParamSet, reason, peer);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The lower MAC is told first, then the count falls, then the record is cleared. With a count
  // already at 0 the call fails and leaves the record as it is, although the command went down.
  if (!countDownUnlessZero(s)) return STATUS_UNSUCCESSFUL;
  endSession(s, peer, delbaTidOf(delbaParamSet), false, kBaStateEstablished);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhqosEndLowerSession(QosService* s, USHORT reason, ULONG tid, ULONG initiator, const UCHAR* peer) {
  // The initiator flag picks the half. The originator half is ended as if the recipient's DELBA
  // had arrived, with the same command prvDelbaReceived uses for HT sessions; the recipient half
  // is ended as this station's own DELBA. The parameter set carries just the TID, for example
  // 0x5000 for TID 5.
  return sendDelbaCommand(s, initiator ? MMAC_CMD_RECIPIENT_DELBA_RECEIVED : MMAC_CMD_RECIPIENT_DELBA,
                          static_cast<USHORT>((tid & 0xF) << 12), reason, peer);
}

bool prvhqosEndLowerSessionCounted(QosService* s, USHORT reason, ULONG tid, ULONG initiator, const UCHAR* peer) {
  // hqosHandleEvtDelba raises this counter each time it takes an originator session off the count.
  // A value that differs after the command means the session was already counted off, and true
  // tells the caller not to do it again. For a recipient half the answer is false.
  const LONG before = InterlockedCompareExchange(&s->lowerOriginatorEnds, 0, 0);
  if (prvhqosEndLowerSession(s, reason, tid, initiator, peer) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), false;
  return initiator && InterlockedCompareExchange(&s->lowerOriginatorEnds, 0, 0) != before;
}

NDIS_STATUS prvDelbaInformMmacWith(QosService* s, FlowContext*, USHORT reason, USHORT delbaParamSet,
                                   const UCHAR* peer, ULONG initiator) {
  const USHORT parameterSet =
      static_cast<USHORT>((delbaParamSet & ~kDelbaInitiator) | (initiator ? kDelbaInitiator : 0));
  const NDIS_STATUS status = sendDelbaCommand(s, MMAC_CMD_QOS_705, parameterSet, reason, peer);
  // The lower MAC takes no MMAC_CMD_QOS_705: its half of the session ends by the command it
  // takes, so that it holds no session the count no longer has. A scheduler that held the
  // originator half reports its end with the count flag, and hqosHandleEvtDelba counts it
  // off within the command: the count falls here only when that did not happen.
  if (status != NDIS_STATUS_SUCCESS &&
      !prvhqosEndLowerSessionCounted(s, reason, delbaTidOf(delbaParamSet), initiator, peer))
    countDown(s);
  // This is the status of the first command, also when the fallback ended the session. The count
  // has been settled by then, so a failure here is no reason to count down again.
  return status;
}

NDIS_STATUS prvDelbaReceived(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer) {
  const USHORT parameterSet = get16(body + 2);
  const USHORT reason = get16(body + 4);
  const ULONG tid = delbaTidOf(parameterSet);
  // The flag is seen from the sender: a peer that calls itself initiator was the originator, so
  // this station's recipient half ends. Otherwise the peer was the recipient and the originator
  // half below is meant.
  if (parameterSet & kDelbaInitiator)
    return prvInformMmacWithDelBAOid(s, MMAC_CMD_RECIPIENT_DELBA, reason, parameterSet, peer);
  // The peer was the recipient of this station's session.
  ULONG state = kBaStateIdle;
  // Reading the state and setting it to idle happen under one lock, so of two DELBAs for the same
  // session only the first sees it established and has it counted off.
  onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
    state = t.originatorBa.state;
    t.originatorBa.state = kBaStateIdle;
  });
  if (state == kBaStateEstablished) return prvDelbaInformMmacWith(s, flow, reason, parameterSet, peer, 1);
  // A request still waiting was never counted and the lower MAC holds nothing for it, so clearing
  // the record was enough.
  if (state == kBaStateWaiting) return NDIS_STATUS_SUCCESS;
  // The lower MAC's HT originator session is the one ended; it reports the end (and the
  // count goes down) itself.
  return sendDelbaCommand(s, MMAC_CMD_RECIPIENT_DELBA_RECEIVED, parameterSet, reason, peer);
}

// ---- The lower MAC's originator sessions ------------------------------------------------------

NDIS_STATUS prvInformMmacOfAddbaResp(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer) {
  QosAddbaResponseCommand c{};
  c.statusCode = get16(body + 3);
  c.parameterSet = get16(body + 5);
  c.timeout = get16(body + 7);
  c.dialogToken = body[2];
  std::memcpy(c.peer, peer, 6);
  const NDIS_STATUS status = hqosSendCommand(s, MMAC_CMD_ADDBA_RESPONSE, &c, sizeof(c));
  // A refusal is still passed down, because the lower MAC has to learn the outcome of its request,
  // but there is no session to record or to end.
  if (c.statusCode != 0) return status;
  if (status == kBaRestrictedMode) return status;
  // The peer accepted and believes the session exists, while the lower MAC did not take it. A
  // DELBA with the initiator flag makes the peer drop its half; in restricted mode, handled above,
  // none is sent.
  if (status != NDIS_STATUS_SUCCESS)
    return prvDelbaSend(s, flow, kBaReasonUnwanted, baTidOf(c.parameterSet), 1, peer);
  // kBaStateLowerMac keeps these sessions apart from the service's own, which become
  // kBaStateEstablished. hqosHandleEvtDelba clears an originator half only when it finds this
  // state.
  recordSession(s, peer, baTidOf(c.parameterSet), true, kBaStateLowerMac, c.parameterSet, c.dialogToken);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvAddbaRespReceived(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer) {
  const UCHAR dialogToken = body[2];
  const USHORT code = get16(body + 3);
  const USHORT parameterSet = get16(body + 5);
  const USHORT timeout = get16(body + 7);
  const ULONG tid = baTidOf(parameterSet);
  ULONG state = kBaStateIdle;
  UCHAR token = 0;
  USHORT startingSequence = 0;
  onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
    state = t.originatorBa.state;
    token = t.originatorBa.baDialogToken;
    startingSequence = t.originatorBa.baStartSeq;
  });
  // The record tells whose request is being answered. The lower MAC's requests, sent by
  // hqosHandleEvtHTAddbaSend, do not set the waiting state, so a state other than waiting sends
  // the answer down to it.
  if (state != kBaStateWaiting) return prvInformMmacOfAddbaResp(s, flow, body, peer);
  // The service's own request is waiting for this answer.
  if (dialogToken != token) return NDIS_STATUS_SUCCESS;
  // State and token are tested again because the lock was released while the command ran. If a
  // DELBA ended the wait or a newer request replaced the token in the meantime, the record is left
  // alone.
  const auto settle = [&](ULONG next, USHORT sessionParameters) {
    onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
      if (t.originatorBa.state != kBaStateWaiting || t.originatorBa.baDialogToken != dialogToken) return;
      t.originatorBa.state = next;
      if (next == kBaStateEstablished) t.originatorBa.baParamSet = sessionParameters;
    });
  };
  // The mask keeps the buffer size in bits 6 to 15, and 512 is 8 << 6. An accepted answer with
  // size 7 gives 448 and is treated like a refusal, while size 8 gives 512 and passes.
  if (code != 0 || (parameterSet & 0xFFC0) < 512) {
    settle(kBaStateIdle, 0);
    return NDIS_STATUS_SUCCESS;
  }
  QosAddbaCommand c{parameterSet, timeout, startingSequence, {}};
  std::memcpy(c.peer, peer, 6);
  const NDIS_STATUS status = hqosSendCommand(s, MMAC_CMD_QOS_704, &c, sizeof(c));
  if (status == NDIS_STATUS_SUCCESS) {
    countUp(s);
    settle(kBaStateEstablished, parameterSet);
    return NDIS_STATUS_SUCCESS;
  }
  // The lower MAC takes no MMAC_CMD_QOS_704: every accepted answer ends here.
  settle(kBaStateIdle, 0);
  // The peer has accepted a session that will not exist here, so it is told to drop its half.
  if (prvDelbaSend(s, flow, kBaReasonUnwanted, tid, 1, peer) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS hqosHandleEvtHTAddbaSend(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* d = statusData(event, sizeof(QosHtAddbaSendRecord));
  if (!d) return STATUS_UNSUCCESSFUL;
  QosHtAddbaSendRecord r;
  std::memcpy(&r, d, sizeof(r));
  // Only the policy, TID, peer, sequence and token come from the lower MAC; the timeout in the
  // frame is the registry's. No record is changed here, which is how prvAddbaRespReceived knows
  // the answer belongs to the lower MAC.
  return prvCreateAddbaReqFrame(qosOf(service), flow, (r.parameterSet & kBaParamPolicy) ? 1 : 0,
                                baTidOf(r.parameterSet), r.peer, r.startingSequence, r.dialogToken);
}

NDIS_STATUS hqosHandleEvtDelba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const UCHAR* d = statusData(event, sizeof(QosDelbaEventRecord));
  if (!d) return STATUS_UNSUCCESSFUL;
  QosDelbaEventRecord r;
  std::memcpy(&r, d, sizeof(r));
  const bool initiator = (r.delbaParamSet & kDelbaInitiator) != 0;
  const ULONG tid = delbaTidOf(r.delbaParamSet);
  // A recipient session whose DELBA this station sends leaves the count when the frame
  // went out (hqosHandleMgmtCompleteEvent).
  if (r.countFlag == 1 && !(!initiator && r.sendFlag == 1)) {
    // With nothing left to count off the handler stops here, and the DELBA that the send flag may
    // ask for is not sent.
    if (!countDownUnlessZero(s)) return STATUS_UNSUCCESSFUL;
    if (initiator) {
      // The mark prvhqosEndLowerSessionCounted looks for. It must be raised after the count went
      // down and before the command returns to that function, or the same session would be counted
      // off twice.
      InterlockedIncrement(&s->lowerOriginatorEnds);
      endSession(s, r.peer, tid, true, kBaStateLowerMac);
    } else {
      endSession(s, r.peer, tid, false, kBaStateEstablished);
    }
  }
  // Independent of the count flag. For a recipient session with both flags set this is the whole
  // work of the handler: the frame's completion later ends the session and lowers the count.
  if (r.sendFlag == 1) return prvDelbaSend(s, flow, r.reason, tid, initiator ? 1 : 0, r.peer);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleMgmtCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* record = static_cast<const TxMgmtCompleteRecord*>(event->data);
  if (!record || event->length < sizeof(*record)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // The frame's body follows the record in the same event buffer. The size test above also keeps
  // this subtraction from wrapping around.
  const UCHAR* body = static_cast<const UCHAR*>(event->data) + sizeof(*record);
  const ULONG length = event->length - sizeof(*record);
  if (record->subtype != 0xD0 || length < kDelbaBodyBytes || body[0] != kBaCategory || body[1] != kBaActionDelba)
    return NDIS_STATUS_SUCCESS;
  const USHORT parameterSet = get16(body + 2);
  // An originator session's end is counted on other paths, by hqosHandleEvtDelba or
  // prvDelbaInformMmacWith, so its completed DELBA must not lower the count a second time.
  if (parameterSet & kDelbaInitiator) return NDIS_STATUS_SUCCESS;
  // The recipient session's DELBA went out: the lower MAC removes the session now.
  prvInformMmacWithDelBAOid(qosOf(service), OID_ZWLAN_RECIPIENT_DELBA_REQ, get16(body + 4), parameterSet,
                            record->receiver);
  return NDIS_STATUS_SUCCESS;
}

// ---- OIDs ------------------------------------------------------------------------------------------

NDIS_STATUS hqosHandleEvtOidRecipientDelbaReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  NDIS_STATUS status;
  const UCHAR* p = oidPayload(event, sizeof(QosDelbaRequest), &status);
  if (!p) return status;
  QosDelbaRequest r;
  std::memcpy(&r, p, sizeof(r));
  if (r.delbaParamSet & kDelbaInitiator) BREADCRUMB();
  // Without a session there is nothing to end: the set succeeds and no frame goes out.
  if (s->blockAckSessionCount == 0) return NDIS_STATUS_SUCCESS;
  // Only the frame is posted here. Count and record change when hqosHandleMgmtCompleteEvent sees
  // it completed, provided the request is for a recipient session.
  return prvDelbaSend(s, flow, r.reason, delbaTidOf(r.delbaParamSet), (r.delbaParamSet & kDelbaInitiator) ? 1 : 0,
                      r.peer);
}

NDIS_STATUS hqosHandleEvtInitiatorDelbaReqOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  NDIS_STATUS status;
  const UCHAR* p = oidPayload(event, sizeof(QosInitiatorDelbaRequest), &status);
  if (!p) return status;
  QosInitiatorDelbaRequest r;
  std::memcpy(&r, p, sizeof(r));
  const ULONG initiator = (r.delbaParamSet & kDelbaInitiator) ? 1 : 0;
  // The request chooses one of two ways: a DELBA frame to the peer, or a command to the lower MAC
  // with the parameter set unchanged. Neither touches the count or the records here.
  if (r.sendFrame) return prvDelbaSend(s, flow, r.reason, delbaTidOf(r.delbaParamSet), initiator, r.peer);
  if (!initiator) BREADCRUMB();
  return sendDelbaCommand(s, OID_ZWLAN_MMAC_INITIATOR_DELBA, r.delbaParamSet, r.reason, r.peer);
}

NDIS_STATUS hqosHandleEvtOidHTAddba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  NDIS_STATUS status;
  const UCHAR* p = oidPayload(event, sizeof(QosAddbaCommand), &status);
  if (!p) return status;
  // The lower MAC is handed a copy, so the buffer of the OID request is not exposed to the
  // command.
  UCHAR payload[sizeof(QosAddbaCommand)];
  std::memcpy(payload, p, sizeof(payload));
  return hqosSendCommand(qosOf(service), OID_ZWLAN_MMAC_ADDBA, payload, sizeof(payload));
}

// ---- The service's own originator path ----------------------------------------------------------

ULONG prvCheckBackSupport(QosService* s, FlowContext*, const UCHAR*) {
  // Two conditions must hold: block ack of either kind enabled in the registry, and an active BSS
  // that announces QoS together with immediate or delayed block ack. The peer is not consulted;
  // the answer is about the BSS.
  if (!(registry(s, kRegTGeEnableBits) & (kTGeImmediateBlockAck | kTGeDelayedBlockAck))) return 0;
  USHORT capability = 0;
  bool active = false;
  {
    MibLockRequest request{};
    request.bssTable = s->bssTable;
    if (!s->mib || imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), 0;
    if (const auto* d = static_cast<const BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription))) {
      capability = d->capability;
      active = true;
    }
    imibReleaseTblLock(s->mib, &request);
  }
  return active && (capability & kCapabilityQos) &&
                 (capability & (kCapabilityImmediateBlockAck | kCapabilityDelayedBlockAck))
             ? 1
             : 0;
}

NDIS_STATUS prvGetBaSessionState(QosService* s, FlowContext*, ULONG tid, const UCHAR* peer, ULONG* outState,
                                 ULONG* outAllowed) {
  // A peer without a record gets one here, so asking for the state can add to the station table. A
  // full table makes the query fail.
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  const NDIS_STATUS status = prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const bool found = onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
    *outState = t.originatorBa.state;
    // TIDs 0 to 7 are allowed outright; 8 to 15 need an active uplink traffic stream, so TID 10
    // gives 0 until its stream is active. For a higher TID *outAllowed is not written, which is
    // why prvInitAddba starts it at 0.
    if (tid < 8)
      *outAllowed = 1;
    else if (tid < 16)
      *outAllowed = t.uplinkTs.state == TS_STATE_ACTIVE ? 1 : 0;
  });
  return found ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS prvAddbaReqSend(QosService* s, FlowContext* flow, const QosAddbaCommand* record, const UCHAR* peer) {
  const ULONG tid = baTidOf(record->parameterSet);
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  if (prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR token = 0;
  USHORT startingSequence = 0;
  if (!onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
        // Each request gets the next token, so that a late answer to an earlier one fails the
        // comparison in prvAddbaRespReceived.
        token = ++t.originatorBa.baDialogToken;
        startingSequence = t.originatorBa.baStartSeq;
      }))
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (prvCreateAddbaReqFrame(s, flow, (record->parameterSet & kBaParamPolicy) ? 1 : 0, tid, peer, startingSequence,
                             token) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  const ULONG quantum = registry(s, kRegQosTimerQuantum);
  const ULONG failure = registry(s, kRegAddbaFailureTimeout);
  bool start = false;
  onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
    t.originatorBa.state = kBaStateWaiting;
    // The failure timeout is kept as a number of timer quanta. When the timer is already running,
    // part of the current quantum has passed, so one more tick is added and the wait is not cut
    // short.
    t.originatorBa.timeoutTicks = hqosTicksOf(failure, quantum);
    if (s->qosTimerInUse) {
      t.originatorBa.timeoutTicks++;
    } else {
      // The flag is claimed under the lock, so of two requests at once only one starts the timer.
      // The start itself follows after the lock is released.
      s->qosTimerInUse = 1;
      start = true;
    }
  });
  if (start && hqosSetQosTimer(s, flow, quantum, 1) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    QosLock lock(s, true, false);
    // The claim is given back when the timer did not start; otherwise later requests would take it
    // for running and none would start it.
    s->qosTimerInUse = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvInitAddba(QosService* s, FlowContext* flow, QosAddbaCommand* record, const UCHAR* peer) {
  if (!prvCheckBackSupport(s, flow, peer)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG state = kBaStateIdle;
  ULONG allowed = 0;
  if (prvGetBaSessionState(s, flow, baTidOf(record->parameterSet), peer, &state, &allowed) != NDIS_STATUS_SUCCESS ||
      !allowed)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  QosAddbaCommand query = *record;
  // The same command number serves as a query: this marker in the sequence field asks for the
  // starting sequence, and the answer comes back in that field. A copy is used, so a failed query
  // leaves the caller's record unchanged.
  query.startingSequence = kQos704StartQuery;
  const NDIS_STATUS status =
      s->head.fp ? hmacAlPtQueryInformation(s->head.fp, MMAC_CMD_QOS_704, &query, sizeof(query)) : WDRV_STATUS_BAD_ARGUMENT;
  if (status == NDIS_STATUS_SUCCESS) record->startingSequence = query.startingSequence;
  // A request is already out or the session exists, so no second ADDBA is sent and the result is
  // that of the query.
  if (state == kBaStateWaiting || state == kBaStateEstablished) return status;
  return prvAddbaReqSend(s, flow, record, peer);
}

NDIS_STATUS prvInitDelba(QosService* s, FlowContext* flow, const QosDelbaRequest* record, const UCHAR* peer,
                         USHORT reason) {
  const ULONG tid = delbaTidOf(record->delbaParamSet);
  const ULONG initiator = (record->delbaParamSet & kDelbaInitiator) ? 1 : 0;
  ULONG state = kBaStateIdle;
  // State and reset are done under one lock, as in prvDelbaReceived. A half in kBaStateLowerMac is
  // not touched: it is neither waiting nor established, and the function then returns without a
  // frame.
  if (!onTidRecord(s, peer, tid, [&](QosTidRecord& t) {
        BlockAckSessionRecord& b = initiator ? t.originatorBa : t.recipientBa;
        state = b.state;
        if (state == kBaStateWaiting || state == kBaStateEstablished) b.state = kBaStateIdle;
      }))
    return STATUS_UNSUCCESSFUL;
  // Only an established session was counted and has to be ended below. A waiting request goes
  // straight to the frame, which tells the peer to forget it.
  if (state == kBaStateEstablished) prvDelbaInformMmacWith(s, flow, reason, record->delbaParamSet, peer, initiator);
  else if (state != kBaStateWaiting) return NDIS_STATUS_SUCCESS;
  return prvDelbaSend(s, flow, reason, tid, initiator, peer);
}

namespace {

// The ADDBA request record of the own path's entry points.
NDIS_STATUS initAddba(QosService* s, FlowContext* flow, const UCHAR* data) {
  // A local copy is needed because prvInitAddba writes the starting sequence into its record,
  // while the source data is const.
  QosAddbaCommand r;
  std::memcpy(&r, data, sizeof(r));
  UCHAR peer[6];
  std::memcpy(peer, r.peer, sizeof(peer));
  return prvInitAddba(s, flow, &r, peer);
}

NDIS_STATUS initDelba(QosService* s, FlowContext* flow, const UCHAR* data) {
  QosDelbaRequest r;
  std::memcpy(&r, data, sizeof(r));
  // Peer and reason come from the record itself; prvInitDelba takes them as separate arguments.
  return prvInitDelba(s, flow, &r, r.peer, r.reason);
}

}  // namespace

NDIS_STATUS hqosHandleEvtAddba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* d = statusData(event, sizeof(QosAddbaCommand));
  // Differs from hqosHandleEvtOidAddba only in where the record comes from: a status event has no
  // OID counts to fill in, so missing data gives a plain STATUS_UNSUCCESSFUL.
  return d ? initAddba(qosOf(service), flow, d) : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS hqosHandleEvtOidAddba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  NDIS_STATUS status;
  const UCHAR* p = oidPayload(event, sizeof(QosAddbaCommand), &status);
  // oidPayload sets the status on each of its paths, so it is valid here when no payload came
  // back. After a good payload the result of the ADDBA itself is returned instead.
  return p ? initAddba(qosOf(service), flow, p) : status;
}

NDIS_STATUS hqosHandleEvtLegacyDelba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* d = statusData(event, sizeof(QosDelbaRequest));
  return d ? initDelba(qosOf(service), flow, d) : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS hqosHandleEvtOidDelba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  NDIS_STATUS status;
  const UCHAR* p = oidPayload(event, sizeof(QosDelbaRequest), &status);
  // The byte count was already reported as read by oidPayload, so a failure of the DELBA shows in
  // the returned status alone.
  return p ? initDelba(qosOf(service), flow, p) : status;
}
