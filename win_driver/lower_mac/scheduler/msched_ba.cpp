// The scheduler service's side of transmit block-ack sessions: the pool of resource
// contexts, the session timers, and the handlers that find a session's TID context and run
// its state machine, forward its indications up and end it.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba_internal.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

// Field number findSession passes to mibStaTblGetFld to reach a station's MmacStationInfo; the
// transmit field has its own constant.
constexpr ULONG kStaFieldInfo = 0;

// Leaves a breadcrumb and gives the general failure status, so a handler can log and refuse in one
// return statement.
NDIS_STATUS fail() {
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

// The scheduler lock, then the station (and variable-length) table locks.
class SessionLocks {
 public:
  // The destructor undoes this in reverse order on every way out of a scope, so handlers may
  // return early while holding the locks. Spin locks are not recursive: code inside such a scope
  // must not call enabled() or take s->lock again.
  SessionLocks(MmacSchedulerContext* s, bool varLen) : s_(s) {
    KeAcquireSpinLock(&s_->lock, &s_->lockIrql);
    // Without varLen the request names the station table alone and its other members stay zero
    // from the initialiser.
    request_.staTable = s_->staTable;
    if (varLen) request_.varLenTable = s_->varLenTable;
    imibAquireTblLock(s_->mib, &request_, 1, "mschedBa");
  }
  ~SessionLocks() {
    imibReleaseTblLock(s_->mib, &request_, 1, "mschedBa");
    KeReleaseSpinLock(&s_->lock, s_->lockIrql);
  }

 private:
  MmacSchedulerContext* s_;
  MibLockRequest request_{};
};

// What findSession hands back. Both pointers reach into the station's record, so they are good
// only while the station table lock is held; info may be null even after a successful lookup.
struct Session {
  TidContext* context = nullptr;
  MmacStationInfo* info = nullptr;
};

// The TID context of a peer and TID; false (with a breadcrumb) when the station is unknown.
bool findSession(MmacSchedulerContext* s, const UCHAR* peer, ULONG tid, Session* out) {
  void* record = nullptr;
  void* field = nullptr;
  void* info = nullptr;
  // The TID is checked first because it indexes the tid array below and comes straight from frame
  // or command bits, which can name a value beyond kTidQueueCount.
  if (tid >= kTidQueueCount || mibStaTblGet(s->staTable, peer, 1, &record) != NDIS_STATUS_SUCCESS ||
      mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field) {
    BREADCRUMB();
    return false;
  }
  out->context = &static_cast<StationTxField*>(field)->tid[tid];
  // The station info is optional: if the field can't be read, info stays null and the lookup still
  // succeeds, since most callers need only the TID context.
  if (mibStaTblGetFld(s->staTable, kStaFieldInfo, record, &info) == NDIS_STATUS_SUCCESS)
    out->info = static_cast<MmacStationInfo*>(info);
  return true;
}

// For events whose data is the record itself. Checks that at least the needed bytes are there, so
// callers may read fixed offsets up to that size; null means refuse the event.
const UCHAR* eventBytes(MacEvent* event, ULONG needed) {
  if (!event->data || event->length < needed) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<const UCHAR*>(event->data);
}

// The buffer of an internal command (an OID request).
const UCHAR* commandBytes(MacEvent* event, ULONG needed) {
  // Here the event holds an OidEventRequest that points to the real buffer, so two lengths are
  // checked: the wrapper's, then the buffer's.
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!r->buffer || r->bufferLength < needed) {
    // Tells the requester how large the buffer has to be; the pointer is optional, as is
    // bytesWritten below.
    if (r->bytesNeeded) *r->bytesNeeded = needed;
    BREADCRUMB();
    return nullptr;
  }
  if (r->bytesWritten) *r->bytesWritten = needed;
  return static_cast<const UCHAR*>(r->buffer);
}

// Reads a little-endian 16-bit value byte by byte, so p needs no alignment: bytes 34 12 give
// 0x1234.
USHORT u16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// A snapshot of the flag: it may change as soon as the lock is dropped. Must be called without
// s->lock held, because it takes that lock itself.
bool enabled(MmacSchedulerContext* s) {
  KeAcquireSpinLock(&s->lock, &s->lockIrql);
  const bool on = s->enabled != 0;
  KeReleaseSpinLock(&s->lock, s->lockIrql);
  return on;
}

// Starts a session for one peer and TID. The state machine runs under the locks; a refusal is
// turned into a status event after they are released.
NDIS_STATUS mmacSchedHandleHTAddba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  // Twelve bytes cover the parameter set at offset 0 and the peer address at offsets 6 to 11.
  const UCHAR* d = eventBytes(event, 12);
  if (!d || !s->ba) return STATUS_UNSUCCESSFUL;
  // The TID sits in bits 2 to 5 of the parameter set: 0x1014 shifted right by 2 is 0x405, and the
  // low four bits give TID 5.
  const ULONG tid = (u16(d) >> 2) & 0xF;
  // The refused session's peer and TID, copied while the station record is held.
  bool refused = false;
  UCHAR refusedPeer[6] = {};
  ULONG refusedTid = 0;
  NDIS_STATUS status;
  {
    SessionLocks locks(s, true);
    if (!s->enabled) return STATUS_UNSUCCESSFUL;
    // Sessions beyond the pool are refused before any lookup, without a status.
    if (s->ba->inUse >= s->ba->size) return fail();
    Session session;
    if (!findSession(s, d + 6, tid, &session)) return STATUS_UNSUCCESSFUL;
    status = mmacTidContextHTAddba(session.context, flow, s);
    if (status == NDIS_STATUS_SUCCESS) {
      // Sessions are counted here, not when a resource context leaves the free list; the matching
      // decrement is in mmacSchedHandleReleaseHTBackResourceContext. Both run under s->lock.
      s->ba->inUse++;
    } else {
      refused = true;
      RtlCopyMemory(refusedPeer, session.context->peer, 6);
      refusedTid = session.context->tid;
    }
  }
  if (refused) {
    // The record lives in the flow's arena: the event runs after this handler returned.
    auto* r = static_cast<BaStatusRecord*>(cfAllocate(flow, sizeof(BaStatusRecord)));
    if (r) {
      RtlCopyMemory(r->peer, refusedPeer, 6);
      r->tid = refusedTid;
      r->code = kBaStatusNotStarted;
    }
    // The refusal is reported by the status; a failing handler would stop a flow that
    // stops at failures before the status runs.
    if (r && cfCreateAndPostEvent(flow, MMAC_EV_BA_STATUS, 0, r, sizeof(*r)) == NDIS_STATUS_SUCCESS)
      return NDIS_STATUS_SUCCESS;
    // Reached when the record could not be allocated or the event could not be posted. With no
    // status on its way, the state machine's own failure is returned instead.
    BREADCRUMB();
  }
  return status;
}

NDIS_STATUS mmacSchedHandleAddbaResp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  const UCHAR* b = commandBytes(event, kAddbaResponseBytes);
  if (!b) return STATUS_UNSUCCESSFUL;
  // The packed command is unpacked before any lock is taken: status code at 0, parameter set at 2,
  // timeout at 4, dialog token at 6, peer at 7 to 12.
  AddbaResponseRecord r{};
  r.statusCode = u16(b);
  r.parameterSet = u16(b + 2);
  r.timeout = u16(b + 4);
  r.dialogToken = b[6];
  RtlCopyMemory(r.peer, b + 7, 6);
  SessionLocks locks(s, true);
  if (!s->enabled) return STATUS_UNSUCCESSFUL;
  Session session;
  if (!findSession(s, r.peer, (r.parameterSet >> 2) & 0xF, &session)) return STATUS_UNSUCCESSFUL;
  // A response counts only while the TID holds a resource context; one that arrives when the TID
  // has none is refused before it reaches the state machine.
  if (!session.context->baResource) return fail();
  return mmacTidContextAddbaResponse(session.context, s, session.info, flow, &r);
}

// DELBA from the recipient (initiator bit clear) or this side's request (bit set).
NDIS_STATUS handleDelba(MmacSchedulerContext* s, FlowContext* flow, const UCHAR* d, bool initiator) {
  // Bit 11 of the parameter set is the initiator flag and the top four bits are the TID: 0x5800 is
  // an initiator DELBA for TID 5, 0x5000 a recipient one. The peer follows at offset 4.
  const USHORT parameterSet = u16(d);
  if (((parameterSet & 0x0800) != 0) != initiator) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  SessionLocks locks(s, true);
  // A disabled scheduler or an unknown station leaves nothing to tear down, so both count as
  // success, unlike in the ADDBA handlers, which report failure.
  if (!s->enabled) return NDIS_STATUS_SUCCESS;
  Session session;
  if (!findSession(s, d + 4, parameterSet >> 12, &session)) return NDIS_STATUS_SUCCESS;
  if (initiator)
    mmacTidContextPerformDelba(session.context, flow, s);
  else
    mmacTidContextDelbaReceived(session.context, flow, s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleRecipientDelbaReceived(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* d = commandBytes(event, kDelbaRecordBytes);
  return d ? handleDelba(schedOf(service), flow, d, false) : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mmacSchedHandleInitiatorDelbaReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* d = eventBytes(event, kDelbaRecordBytes);
  return d ? handleDelba(schedOf(service), flow, d, true) : STATUS_UNSUCCESSFUL;
}

// Shared body of both session timeouts; Entry is the state machine function to run. The session is
// found through the peer and TID stored in the timer, so one handler serves every pool index.
template <NDIS_STATUS (*Entry)(TidContext*, FlowContext*, MmacSchedulerContext*)>
NDIS_STATUS handleHTBackTimer(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  const UCHAR* d = eventBytes(event, sizeof(HTBackTimer*));
  if (!d) return STATUS_UNSUCCESSFUL;
  HTBackTimer* timer = nullptr;
  // The event data holds a pointer to the timer, not the timer itself, hence the size check
  // against a pointer and the copy, which needs no alignment.
  RtlCopyMemory(&timer, d, sizeof(timer));
  SessionLocks locks(s, true);
  // Tested under the lock: a timeout that was already on its way when the timer was disarmed finds
  // armed at zero and must not touch the session.
  if (!timer || !timer->armed) return fail();
  Session session;
  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  if (findSession(s, timer->peer, timer->tid, &session)) status = Entry(session.context, flow, s);
  // Cleared whether or not the station was found, so a repeat of the same event is refused until
  // the timer is armed again.
  timer->armed = 0;
  return status;
}

NDIS_STATUS mmacSchedHandleHTBackInactivityTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  return handleHTBackTimer<mmacTidContextInactivityTimeout>(service, flow, event);
}

NDIS_STATUS mmacSchedHandleHTBackAddbaReqTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  return handleHTBackTimer<mmacTidContextAddbaRequestTimeout>(service, flow, event);
}

// Both indications go up unchanged, each as its status code.
NDIS_STATUS indicateUp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const bool addba = event->id == MMAC_EV_INDICATE_HT_ADDBA_SEND;
  const ULONG length = addba ? sizeof(HtAddbaSendIndication) : sizeof(TxDelbaIndication);
  // The length must match exactly, not just be large enough, because the data goes up as the
  // structure that belongs to the chosen status code.
  if (!event->data || event->length != length) return fail();
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(service->fp), addba ? MMAC_STATUS_HT_ADDBA_SEND : MMAC_STATUS_DELBA,
                         event->data, length);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleIndicateHTAddbaSend(MacService* service, FlowContext* flow, MacEvent* event) {
  return indicateUp(service, flow, event);
}

NDIS_STATUS mmacSchedHandleIndicateDelba(MacService* service, FlowContext* flow, MacEvent* event) {
  return indicateUp(service, flow, event);
}

// A session ended: one less in use; a resource context that comes with the event (the
// station record went) is emptied and returned, or, while the NIC is busy, later.
NDIS_STATUS mmacSchedHandleReleaseHTBackResourceContext(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  HTBackResourceContext* r = nullptr;
  // Without a pointer in the event r stays null, and then only the session count changes.
  if (event->data && event->length >= sizeof(r)) RtlCopyMemory(&r, event->data, sizeof(r));
  KeAcquireSpinLock(&s->lock, &s->lockIrql);
  // The test for a nonzero count keeps a surplus release from taking the count below zero.
  if (s->ba && s->ba->inUse) s->ba->inUse--;
  if (r) {
    if (mibOrdTblGet(s->ordTable, MIB_NIC_BUSY)) {
      // Only marked here. mmacSchedGetFreeHTBackResourceContext sweeps marked contexts back to the
      // free list, once their outstanding count is zero, before it picks one.
      r->releasePending = 1;
    } else {
      // MPDUs still out (the station went mid-session): the hardware layer forgets their
      // descriptors first (refused replies, which the callback ignores), so that no late
      // response names a descriptor the flush below frees.
      if (r->scheduler.outstanding.count && r->scheduler.alon &&
          alonQueueFlush(r->scheduler.alon, r->scheduler.hardwareQueue) != STATUS_SUCCESS)
        BREADCRUMB();
      // The context is linked into the free list last, after the scheduler is deactivated and its
      // packets are flushed, so the next session to take it does not inherit packets of the old
      // one.
      mmacSchedAckSchedulerDeactivate(&r->scheduler, nullptr);
      mmacSchedAckSchedulerFlushAllPackets(&r->scheduler, flow);
      mmacSchedReturnHTBackResourceContext(s, r);
    }
  }
  KeReleaseSpinLock(&s->lock, s->lockIrql);
  // Called only after s->lock is released, as in the other handlers here that use it.
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// The event carries a SchedAckScheduler pointer by value; null is returned for a short event as
// well as for a null pointer.
SchedAckScheduler* schedulerIn(MacEvent* event) {
  SchedAckScheduler* a = nullptr;
  if (event->data && event->length >= sizeof(a)) RtlCopyMemory(&a, event->data, sizeof(a));
  if (!a) BREADCRUMB();
  return a;
}

NDIS_STATUS mmacSchedHandleTriggerSchedAckScheduler(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  SchedAckScheduler* a = schedulerIn(event);
  if (!a) return STATUS_UNSUCCESSFUL;
  MmacSchedulerContext* s = schedOf(service);
  // While the scheduler is disabled the trigger is swallowed with success, but the undropped
  // packets are still completed below.
  const NDIS_STATUS status = enabled(s) ? mmacSchedAckSchedulerSchedule(a, flow) : NDIS_STATUS_SUCCESS;
  mmacSchedCompleteUndropped(s, flow);
  return status;
}

// A prepared block-ack MPDU: its byte count, duration and nominal length, then the commit
// under the service's lock; the scheduler is asked for the next packet.
NDIS_STATUS mmacSchedHandleSchedAckMpduReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  if (!event->data || event->length < sizeof(FragmentList)) return fail();
  const auto* list = static_cast<const FragmentList*>(event->data);
  // A count other than one is logged; the code below works on the first fragment alone.
  if (list->count != 1) BREADCRUMB();
  MmacFragDesc* d = list->count ? list->fragments[0] : nullptr;
  // In a fragment descriptor baResource points to the block-ack scheduler itself. It says which
  // session the MPDU belongs to, so without it nothing can be committed.
  auto* a = d ? static_cast<SchedAckScheduler*>(d->baResource) : nullptr;
  if (!d || !a) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  {
    KeAcquireSpinLock(&s->lock, &s->lockIrql);
    // The scheduler may have been disabled while the MPDU was being prepared. The packet is then
    // posted as a drop, after the lock is released, and is not committed.
    if (!s->enabled) {
      KeReleaseSpinLock(&s->lock, s->lockIrql);
      BREADCRUMB();
      if (mschedPostDrop(s, flow, d, d->packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      mmacSchedCompleteUndropped(s, flow);
      return NDIS_STATUS_SUCCESS;
    }
    // The command buffer holds the transmit command followed by the header bytes; the comparison
    // keeps the subtraction from wrapping. With 90 command bytes, 60 of them transmit command,
    // 1000 payload, 8 trailer and 2 pad bytes, the frame length is 30 + 1000 + 8 - 2 = 1036.
    const ULONG headerBytes = d->commandLength > d->txCommandLength ? d->commandLength - d->txCommandLength : 0;
    d->params.frameLength = static_cast<USHORT>(headerBytes + d->payloadLength + d->swTrailerLength - d->padBytes);
    if (mmacTxUtilCalcFragDurationAndNominalLength(d, schedShortPreamble(s)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // A failed duration calculation or commit is logged only: sending and scheduling below still
    // run, so one bad MPDU does not stall the session's queue.
    if (mmacSchedAckSchedulerCommitFragment(a, flow, d) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    KeReleaseSpinLock(&s->lock, s->lockIrql);
  }
  // Commit and send are split so that s->lock covers only the commit; the send and the request for
  // the next packet run without it.
  mmacSchedAckSchedulerSendCommitted(a, flow);
  const NDIS_STATUS status = mmacSchedAckSchedulerSchedule(a, flow);
  mmacSchedCompleteUndropped(s, flow);
  return status;
}

// The record names its scheduler, so no station lookup is needed and the block ack goes straight
// to that scheduler; the SSN handler below works the same way.
NDIS_STATUS mmacSchedHandleSchedAckHandleBAEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(SchedAckBaRecord)) return fail();
  const auto* r = static_cast<const SchedAckBaRecord*>(event->data);
  return mmacSchedAckSchedulerHandleBA(r->scheduler, flow, r);
}

NDIS_STATUS mmacSchedHandleSchedAckSsnEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(SchedAckSsnRecord)) return fail();
  const auto* r = static_cast<const SchedAckSsnRecord*>(event->data);
  return mmacSchedAckSchedulerHandleSsn(r->scheduler, flow, r);
}

// A received block-ack frame: transmitter at byte 10, BA control at 16, then the
// starting sequence control and the 8-byte compressed bitmap.
NDIS_STATUS mmacSchedBackResponse(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  // 28 bytes reach to the end of the bitmap: 20 bytes before it and 8 of its own.
  const UCHAR* f = eventBytes(event, 28);
  if (!f) return STATUS_UNSUCCESSFUL;
  SchedAckBaRecord r{};
  r.control = u16(f + 16);
  r.startingSequenceControl = u16(f + 18);
  RtlCopyMemory(r.bitmap, f + 20, 8);
  SessionLocks locks(s, false);
  Session session;
  // The TID is the top four bits of the BA control: 0x5005 gives TID 5. The record's scheduler
  // stays null, since at this point only the peer and TID are known.
  if (!findSession(s, f + 10, r.control >> 12, &session)) return STATUS_UNSUCCESSFUL;
  return mmacTidContextBAReceived(session.context, flow, &r);
}

// MMAC_EV_BA_RESPONSE: a report of the firmware's compressed block ack (kind 2, the
// hardware layer's record) or the scheduler's own number (kind 1, an SsnReport).
NDIS_STATUS mmacSchedHandleHwSsn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  if (event->id != MMAC_EV_BA_RESPONSE) return fail();
  const UCHAR* d = eventBytes(event, 24);
  if (!d) return STATUS_UNSUCCESSFUL;
  {
    KeAcquireSpinLock(&s->lock, &s->lockIrql);
    // Reports are also let through while the scheduler is disabled but a flush is pending;
    // otherwise they are dropped with success.
    const bool go = s->enabled || s->flushPending;
    KeReleaseSpinLock(&s->lock, s->lockIrql);
    if (!go) return NDIS_STATUS_SUCCESS;
  }
  ULONG kind = 0;
  RtlCopyMemory(&kind, d, sizeof(kind));
  SchedAckSsnRecord r{};
  r.kind = kind;
  UCHAR peer[6];
  ULONG tid = 0;
  if (kind == 2) {
    const auto* record = reinterpret_cast<const MmacBaResponseRecord*>(d);
    // The report's payload: peer at 0, TID at 9, SSC at 10, bitmap at 12, new SSN at 22.
    if (!record->body || record->bodyLength < 24) return fail();
    const auto* p = static_cast<const UCHAR*>(record->body);
    RtlCopyMemory(r.report, p, sizeof(r.report));
    RtlCopyMemory(peer, p, 6);
    tid = p[9];
    r.ssn = u16(p + 22);
  } else if (kind == 1) {
    // This kind carries no block-ack bytes, so the report in the record stays zero and r.kind
    // tells the receiver which form it has.
    SsnReport report;
    RtlCopyMemory(&report, d, sizeof(report));
    r.ssn = report.ssn;
    tid = report.tid;
    RtlCopyMemory(peer, report.peer, 6);
  } else {
    return fail();
  }
  // Only the station table lock is held for the lookup and the notification. The scheduler lock
  // was released after the check above, so SessionLocks, which would take it again, is not used
  // here.
  MibLockRequest request{};
  request.staTable = s->staTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  Session session;
  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  if (findSession(s, peer, tid, &session)) status = mmacTidContextSsnNotification(session.context, flow, &r);
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  return status;
}

// One row of the table below: an event id and the handler that mmacSchedBaInit registers for it.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// Events with one fixed id. The two session timeouts are missing because their ids depend on the
// pool index; prvMmacInitHTBackTimers registers those.
const Subscription kBaSubscriptions[] = {
    {MMAC_EV_HT_ADDBA, mmacSchedHandleHTAddba},
    {MMAC_EV_ADDBA_RESPONSE, mmacSchedHandleAddbaResp},
    {MMAC_EV_RECIPIENT_DELBA_RECEIVED, mmacSchedHandleRecipientDelbaReceived},
    {MMAC_EV_INITIATOR_DELBA, mmacSchedHandleInitiatorDelbaReq},
    {MMAC_EV_INDICATE_HT_ADDBA_SEND, mmacSchedHandleIndicateHTAddbaSend},
    {MMAC_EV_INDICATE_DELBA, mmacSchedHandleIndicateDelba},
    {MMAC_EV_TID_CONTEXT_215, mmacSchedHandleReleaseHTBackResourceContext},
    {MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, mmacSchedHandleTriggerSchedAckScheduler},
    {MMAC_EV_SCHED_ACK_HANDLE_BA, mmacSchedHandleSchedAckHandleBAEvent},
    {MMAC_EV_SCHED_ACK_SSN, mmacSchedHandleSchedAckSsnEvent},
    {MMAC_EV_BACK_RESPONSE, mmacSchedBackResponse},
    {MMAC_EV_BA_RESPONSE, mmacSchedHandleHwSsn},
    {MMAC_EV_SCHED_ACK_MPDU_READY, mmacSchedHandleSchedAckMpduReady},
};

// One session's resources as the pool starts them: both timers with their event ids, and
// a block-ack scheduler bound to hardware queue index + 10 (MAC types 2/3) or index + 7.
void mmacHTBackResourceContextAllocate(HTBackResourceContext* r, MmacSchedulerContext* s, ULONG index, Alon* alon) {
  const UCHAR firstQueue = s->macType >= 2 ? 10 : 7;
  r->index = index;
  // Each context has its own event id, the base plus its index, so the ids after both bases must
  // stay reserved for the whole pool; otherwise a timer's id would collide with another event.
  r->inactivity.eventId = MMAC_EV_HT_BACK_INACTIVITY_TIMEOUT + index;
  r->addbaRequest.eventId = MMAC_EV_HT_BACK_ADDBA_REQ_TIMEOUT + index;
  r->scheduler.owner = s;
  r->scheduler.alon = alon;
  // For index 3 this is queue 13 when macType is 2 or more, and queue 10 otherwise.
  r->scheduler.hardwareQueue = static_cast<UCHAR>(firstQueue + index);
  KeInitializeSpinLock(&r->scheduler.lock);
}

NDIS_STATUS prvMmacAllocateHTBackResourceContexts(MmacSchedulerContext* s) {
  // A second initialisation (after a failed power transition) starts the pool afresh.
  MschedBaPool* pool = s->ba;
  if (pool)
    RtlZeroMemory(pool, sizeof(*pool));
  else
    pool = static_cast<MschedBaPool*>(OsAllocateZeroedMemory(sizeof(MschedBaPool)));
  // On failure s->ba stays null, which the functions that test it treat as having no sessions.
  if (!pool) return STATUS_INSUFFICIENT_RESOURCES;
  s->ba = pool;
  pool->size = s->macType >= 2 ? kBaPoolEdca : kBaPoolAc;
  // Counts down with an unsigned index: the test comes before the decrement, so a size of 4 visits
  // 3, 2, 1, 0 and stops without wrapping.
  for (ULONG i = pool->size; i-- > 0;) {
    HTBackResourceContext& r = pool->contexts[i];
    mmacHTBackResourceContextAllocate(&r, s, i, s->head.fp->alon);
    // Links each context to the one after it and ends the list at the last one in use, so a fresh
    // pool hands out index 0 first.
    r.next = i + 1 < pool->size ? &pool->contexts[i + 1] : nullptr;
  }
  pool->freeList = &pool->contexts[0];
  return NDIS_STATUS_SUCCESS;
}

// The two timer events of every resource context of the pool, each with its handler.
NDIS_STATUS prvMmacInitHTBackTimers(MmacSchedulerContext* s) {
  // Needs the pool already allocated, because the loop is bounded by its size. Each id gets its
  // timer before its handler, and the first failure ends the initialisation.
  EventManager* em = s->head.fp->eventManager;
  for (ULONG i = 0; i < s->ba->size; i++) {
    if (emInitializeTimerForEvent(em, MMAC_EV_HT_BACK_INACTIVITY_TIMEOUT + i) != NDIS_STATUS_SUCCESS ||
        emRegisterHandlerForEvent(em, MMAC_EV_HT_BACK_INACTIVITY_TIMEOUT + i, s->head.serviceId,
                                  mmacSchedHandleHTBackInactivityTimeout) != NDIS_STATUS_SUCCESS ||
        emInitializeTimerForEvent(em, MMAC_EV_HT_BACK_ADDBA_REQ_TIMEOUT + i) != NDIS_STATUS_SUCCESS ||
        emRegisterHandlerForEvent(em, MMAC_EV_HT_BACK_ADDBA_REQ_TIMEOUT + i, s->head.serviceId,
                                  mmacSchedHandleHTBackAddbaReqTimeout) != NDIS_STATUS_SUCCESS)
      return fail();
  }
  return NDIS_STATUS_SUCCESS;
}

// At removal: a block-ack scheduler that still holds frames is logged.
void mmacHTBackResourceContextFree(const HTBackResourceContext* r) {
  // Frees nothing itself: the contexts are part of the pool, whose memory
  // mmacSchedAckSchedulerFree releases in one piece.
  if (r->scheduler.outstanding.count) BREADCRUMB();
}

// Contexts released while the NIC was busy come back once their scheduler is empty.
void mmacSchedFreeUnusedHTBackResourceContexts(MmacSchedulerContext* s) {
  // The pool must exist; the one caller here checks that first.
  MschedBaPool* pool = s->ba;
  for (ULONG i = 0; i < pool->size; i++) {
    HTBackResourceContext& r = pool->contexts[i];
    if (r.releasePending && !r.scheduler.outstanding.count) {
      // The mark is cleared as the context goes back, so a later sweep cannot put it on the free
      // list a second time.
      r.releasePending = 0;
      mmacSchedReturnHTBackResourceContext(s, &r);
    }
  }
}

}  // namespace

// The pool comes first, since the timer setup reads its size and the handlers reach sessions
// through it. The fixed events are registered last, once contexts and timers are in place.
NDIS_STATUS mmacSchedBaInit(MmacSchedulerContext* s) {
  const NDIS_STATUS status = prvMmacAllocateHTBackResourceContexts(s);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (prvMmacInitHTBackTimers(s) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  EventManager* em = s->head.fp->eventManager;
  for (const Subscription& row : kBaSubscriptions)
    if (emRegisterHandlerForEvent(em, row.eventId, s->head.serviceId, row.handler) != NDIS_STATUS_SUCCESS)
      return fail();
  return NDIS_STATUS_SUCCESS;
}

// Frees the pool with all its contexts, so pointers to a context, its timers or its scheduler end
// here. Clearing s->ba makes the functions that test it return early, and a second call does
// nothing.
void mmacSchedAckSchedulerFree(MmacSchedulerContext* s) {
  if (!s || !s->ba) return;
  for (ULONG i = 0; i < s->ba->size; i++) mmacHTBackResourceContextFree(&s->ba->contexts[i]);
  OsFreeMemory(s->ba);
  s->ba = nullptr;
}

// Takes the first free context, after sweeping in those whose release was put off. It takes no
// lock and leaves inUse alone; null means that every context is taken or still waiting to empty.
HTBackResourceContext* mmacSchedGetFreeHTBackResourceContext(MmacSchedulerContext* s) {
  if (!s || !s->ba) return nullptr;
  MschedBaPool* pool = s->ba;
  mmacSchedFreeUnusedHTBackResourceContexts(s);
  HTBackResourceContext* r = pool->freeList;
  if (!r) {
    BREADCRUMB();
    return nullptr;
  }
  pool->freeList = r->next;
  // Unlinked so that a context in use does not keep pointing into the free list.
  r->next = nullptr;
  return r;
}

// Pushes the context at the head, so the one returned last is reused first. It must be emptied and
// not already on the list: a second push would link the list to itself. The release handler calls
// it with s->lock held.
void mmacSchedReturnHTBackResourceContext(MmacSchedulerContext* s, HTBackResourceContext* r) {
  if (!s || !s->ba || !r) {
    BREADCRUMB();
    return;
  }
  r->next = s->ba->freeList;
  s->ba->freeList = r;
}

// First half of a reset: gives every active session's outstanding packets to completion. The
// schedulers stay active here, which is how prvMmacSchedAckResetComplete later recognises the
// sessions to resume.
void prvMmacSchedAckResetInit(MmacSchedulerContext* s, FlowContext* flow) {
  if (!s || !s->ba) return;
  for (ULONG i = 0; i < s->ba->size; i++) {
    SchedAckScheduler& a = s->ba->contexts[i].scheduler;
    KeAcquireSpinLock(&a.lock, &a.lockIrql);
    if (a.active) {
      // The whole list moves to a local queue and the scheduler's own queue is emptied, so the
      // packets belong to one queue at a time.
      PacketQueue all = a.outstanding;
      a.outstanding = PacketQueue{};
      // Each packet still names the scheduler's queue as its owner and must be pointed at the
      // local one. The cast relies on the links being at the start of MacPacket.
      for (MacPacketLinks* l = all.first; l; l = l->next) reinterpret_cast<MacPacket*>(l)->owningQueue = &all;
      // With nothing outstanding, the in-flight totals must be zero too, or later packets would be
      // counted on top of those just removed.
      a.airtimeInFlight = a.lengthInFlight = 0;
      // The local queue lives on this stack frame, so it must not be used once the loop pass ends.
      prvMmacSchedAckSchedulerPostTxCompleteEvents(&a, flow, &all);
    }
    KeReleaseSpinLock(&a.lock, a.lockIrql);
  }
}

// Second half of a reset: runs the state machine's reset step for each active scheduler, with the
// locks held across the whole loop. With no pool or no active scheduler it succeeds without doing
// anything.
NDIS_STATUS prvMmacSchedAckResetComplete(MmacSchedulerContext* s, FlowContext* flow) {
  if (!s || !s->ba) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  SessionLocks locks(s, true);
  for (ULONG i = 0; i < s->ba->size; i++) {
    SchedAckScheduler& a = s->ba->contexts[i].scheduler;
    if (!a.active) continue;
    Session session;
    // The station may have gone during the reset; that session then yields a failure status and
    // the loop goes on to the next one.
    result = findSession(s, a.peer, a.tid, &session)
                 ? mmacTidContextResetComplete(session.context, flow, s, session.info)
                 : STATUS_UNSUCCESSFUL;
  }
  return result;
}
