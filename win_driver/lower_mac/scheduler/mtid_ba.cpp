// The TID context's block-ack state machine and the support operations its handlers use:
// indications up, block-ack status, the two session timers, the resource context and the
// block-ack scheduler glue.
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

constexpr UCHAR kModifyEnableTx = 2;
constexpr USHORT kReasonUnwanted = 37;
constexpr USHORT kReasonTimeout = 39;

// One state of a TID context: its number and display name. Its handlers are the cases of
// the entry points below.
struct TidStateTable {
  ULONG number;
  const char* name;
};

// The six states in number order, then the name of the invalid number.
constexpr TidStateTable kTidStateTables[] = {
    {TID_STATE_LEGACY, "LEGACY"},
    {TID_STATE_ADDBA_WFP, "ADDBA_WFP"},
    {TID_STATE_ADDBA_REQUESTED, "ADDBA_REQUESTED"},
    {TID_STATE_HT_BACK, "HT_BACK"},
    {TID_STATE_INITIATOR_DELBA_WFP, "INITIATOR_DELBA_WFP"},
    {TID_STATE_RECIPIENT_DELBA_WFP, "RECIPIENT_DELBA_WFP"},
    {TID_INVALID_STATE, "TID_INVALID_STATE"},
};

// The peer's 10-bit buffer size as the session's window and frame limit: at most the 64
// MPDUs a compressed block ack covers (a larger size would also wrap the 8-bit window,
// 256 to 0); a size of 0 names none and takes 64.
constexpr ULONG kMaxSessionWindow = 64;
// The size sits in bits 6 to 15 of the parameter set. For example 0x0802 >> 6 gives 32 and is
// kept, while 0x4002 >> 6 gives 256 and becomes 64.
UCHAR sessionWindow(USHORT parameterSet) {
  const ULONG size = parameterSet >> 6;
  return static_cast<UCHAR>(size == 0 || size > kMaxSessionWindow ? kMaxSessionWindow : size);
}

HTBackResourceContext* resourceOf(const TidContext* c) { return static_cast<HTBackResourceContext*>(c->baResource); }

NDIS_STATUS fail() {
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

// Copies the caller's record into a buffer from cfAllocate before posting, because the callers
// build their records on the stack and those are gone once they return. A length of 0 posts the
// event with no data.
NDIS_STATUS post(FlowContext* flow, ULONG eventId, const void* data, ULONG length) {
  void* copy = nullptr;
  if (length) {
    copy = cfAllocate(flow, length);
    if (!copy) return fail();
    RtlCopyMemory(copy, data, length);
  }
  if (cfCreateAndPostEvent(flow, eventId, 0, copy, length) != NDIS_STATUS_SUCCESS) return fail();
  return NDIS_STATUS_SUCCESS;
}

// Asks for a new scheduling pass over this TID. Both the end of a session and a failed negotiation
// use it, so that queued frames move again without block ack.
NDIS_STATUS mmacTidContextTriggerAcScheduler(TidContext* c, FlowContext* flow) {
  const MschedTriggerRecord r{c->tid, c->interfaceNumber == 1 ? 1u : 0u};
  return post(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, &r, sizeof(r));
}

NDIS_STATUS mmacTidContextSendHTAddbaSendIndicationStatus(TidContext* c, FlowContext* flow) {
  // The token advances before the request goes out, so the context holds the token of its latest
  // request. mmacTidContextAddbaResponse drops a response that carries another one. The cast wraps
  // 255 to 0.
  c->dialogToken = static_cast<UCHAR>(c->dialogToken + 1);
  HtAddbaSendIndication d{};
  // The TID goes into bits 2 to 5, so TID 5 gives 0x2 | 0x14 = 0x16. The bits from 6 up, where
  // sessionWindow reads a size, stay 0.
  d.parameterSet = static_cast<USHORT>(0x2 | (c->tid & 0xF) << 2);
  d.sequenceControl = c->sequenceControl;
  RtlCopyMemory(d.peer, c->peer, 6);
  d.dialogToken = c->dialogToken;
  return post(flow, MMAC_EV_INDICATE_HT_ADDBA_SEND, &d, sizeof(d));
}

// The two flags are independent: established tells whether a session was running, sendFrame
// whether the peer has to be told. A session ended by the peer passes 1 and 0, an unanswered
// request 0 and 1.
NDIS_STATUS mmacTidContextSendDelbaIndicationStatus(TidContext* c, FlowContext* flow, USHORT reason, ULONG established,
                                                    ULONG sendFrame) {
  TxDelbaIndication d{};
  // Here the TID goes into the top four bits, unlike in the ADDBA parameter set: TID 5 gives
  // 0x0800 | 0x5000 = 0x5800.
  d.parameterSet = static_cast<USHORT>(0x0800 | (c->tid & 0xF) << 12);
  d.reason = reason;
  RtlCopyMemory(d.peer, c->peer, 6);
  d.sessionEstablished = established;
  d.sendDelba = sendFrame;
  return post(flow, MMAC_EV_INDICATE_DELBA, &d, sizeof(d));
}

NDIS_STATUS mmacTidContextPostBlockAckStatusEvent(TidContext* c, FlowContext* flow, ULONG code) {
  BaStatusRecord r{};
  RtlCopyMemory(r.peer, c->peer, 6);
  r.tid = c->tid;
  r.code = code;
  return post(flow, MMAC_EV_BA_STATUS, &r, sizeof(r));
}

// Arms one of the timers embedded in the resource context. The flag is set before the event is
// posted and taken back if posting fails, so a later cancelTimer does not try to cancel an event
// that was never queued.
NDIS_STATUS startTimer(HTBackTimer* t, TidContext* c, FlowContext* flow, ULONG timeoutMs) {
  if (t->armed) BREADCRUMB();
  t->armed = 1;
  t->tid = c->tid;
  RtlCopyMemory(t->peer, c->peer, 6);
  t->timeoutMs = static_cast<USHORT>(timeoutMs);
  // The event's data is the timer's address, not its contents. The resource context that contains
  // the timer must therefore stay valid while the event is pending, which is why timers are
  // cancelled before the context is given up.
  HTBackTimer* pointer = t;
  if (cfCreateAndPostDelayedEvent(flow, t->eventId, &pointer, sizeof(pointer), timeoutMs, 0) != NDIS_STATUS_SUCCESS) {
    t->armed = 0;
    return fail();
  }
  return NDIS_STATUS_SUCCESS;
}

void cancelTimer(HTBackTimer* t, FlowContext* flow) {
  // Cancelling a timer that is not armed does nothing, so cleanup paths may call this without
  // knowing whether the timer was started.
  if (!t->armed) return;
  cfCancelDelayedEvent(flow, t->eventId);
  t->armed = 0;
}

NDIS_STATUS mmacTidContextStartAddbaReqTimer(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  const ULONG timeout = mibRegTblGet(s->regTable, kRegAddbaFailureTimeout);
  if (timeout == 0) return NDIS_STATUS_SUCCESS;  // no timer: the negotiation waits
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  return startTimer(mmacHTBackResourceContextGetAddbaReqTimer(r), c, flow, timeout);
}

void mmacTidContextCancelAddbaReqTimer(TidContext* c, FlowContext* flow) {
  if (HTBackResourceContext* r = resourceOf(c)) cancelTimer(mmacHTBackResourceContextGetAddbaReqTimer(r), flow);
}
void mmacTidContextCancelInactivityTimer(TidContext* c, FlowContext* flow) {
  if (HTBackResourceContext* r = resourceOf(c)) cancelTimer(mmacHTBackResourceContextGetInactivityTimer(r), flow);
}

// A timeout of 0 runs no timer.
NDIS_STATUS mmacTidContextStartInactivityTimer(TidContext* c, ULONG timeoutMs, FlowContext* flow) {
  if (timeoutMs == 0) return NDIS_STATUS_SUCCESS;
  HTBackResourceContext* r = resourceOf(c);
  return r ? startTimer(mmacHTBackResourceContextGetInactivityTimer(r), c, flow, timeoutMs) : STATUS_UNSUCCESSFUL;
}

// Re-arms an armed inactivity timer with its stored timeout (replacing the pending copy).
NDIS_STATUS mmacTidContextSetInactivityTimer(TidContext* c, FlowContext* flow) {
  // No resource context, or a timer that was never armed, counts as success. A session agreed with
  // a timeout of 0 passes here on each block ack without starting a timer.
  HTBackResourceContext* r = resourceOf(c);
  if (!r || !r->inactivity.armed) return NDIS_STATUS_SUCCESS;
  HTBackTimer* pointer = mmacHTBackResourceContextGetInactivityTimer(r);
  return cfCreateAndPostDelayedEvent(flow, pointer->eventId, &pointer, sizeof(pointer), pointer->timeoutMs, 0);
}

// A context that already holds one is logged first.
HTBackResourceContext* mmacTidContextAllocateHTBackResourceContext(TidContext* c, MmacSchedulerContext* s) {
  if (c->baResource) BREADCRUMB();
  // The new context is only returned, not attached. The caller has to store it in baResource
  // before using the helpers that look it up there.
  return mmacSchedGetFreeHTBackResourceContext(s);
}

// Clearing baResource makes later lookups through resourceOf return null, so anything that needs
// the scheduler or the timers must run before this. A second call finds no context and fails.
NDIS_STATUS mmacTidContextFreeHTBackResourceContext(TidContext* c, MmacSchedulerContext* s) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  mmacSchedReturnHTBackResourceContext(s, r);
  c->baResource = nullptr;
  return NDIS_STATUS_SUCCESS;
}

// Posts the event without data, since the callers have dealt with the resource context themselves
// by this point. mmacTidBaFree posts the same event with the context's address instead.
NDIS_STATUS postSessionEnd(FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_TID_CONTEXT_215, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacTidContextDeactivateSchedAckScheduler(TidContext* c) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return NDIS_STATUS_SUCCESS;
  // The sequence control is passed by address, so the block-ack scheduler can update the value
  // that the TID continues from.
  return mmacSchedAckSchedulerDeactivate(mmacHTBackResourceContextGetScheduler(r), &c->sequenceControl);
}

// Common end of a negotiation or session. Each step runs even if an earlier one failed, so that
// the resource context is still given back. The statuses are ORed together, so the result can only
// be compared with success and is not a particular error code. With both flags 0 no indication is
// sent, which suits a request that never left.
NDIS_STATUS mmacTidContextPerformDelbaOperation(TidContext* c, FlowContext* flow, MmacSchedulerContext* s,
                                                USHORT reason, ULONG established, ULONG sendFrame,
                                                bool deactivateScheduler) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // This has to precede the release below, because the scheduler is part of the resource context
  // and is found through baResource.
  if (deactivateScheduler) status |= mmacTidContextDeactivateSchedAckScheduler(c);
  if (established || sendFrame)
    status |= mmacTidContextSendDelbaIndicationStatus(c, flow, reason, established, sendFrame);
  status |= mmacTidContextTriggerAcScheduler(c, flow);
  status |= mmacTidContextFreeHTBackResourceContext(c, s);
  status |= postSessionEnd(flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// The firmware's station entry lets the TID's frames go again (AddSta, modify mask 2).
NDIS_STATUS mmacTidContextEnableTxForTid(TidContext* c, MmacSchedulerContext* s, MmacStationInfo* info,
                                         FlowContext* flow) {
  if (!info) return fail();
  // The reference makes the cleared bit stay in the station's own record, so a later change for
  // another TID starts from the current mask. The command itself points to a local copy. For TID 3
  // the bit cleared is 0x0008, turning 0x000B into 0x0003.
  AddStaParams& body = info->body;
  // word80 holds the station's transmit-disable mask, one bit per TID.
  body.word80 = static_cast<USHORT>(body.word80 & ~(1u << (c->tid & 0xF)));
  body.mode = 1;
  body.stationData13[0] = kModifyEnableTx;
  AddStaParams copy = body;
  HostCommand command{AddStaCommand, 0, &copy, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

NDIS_STATUS mmacTidContextActivateSchedAckScheduler(TidContext* c, FlowContext* flow, ULONG secondPort) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  SchedAckScheduler* scheduler = mmacHTBackResourceContextGetScheduler(r);
  // The port choice is kept in the scheduler so that mmacTidContextResetComplete can activate it
  // again with the same value.
  scheduler->secondPort = secondPort;
  NDIS_STATUS status = mmacSchedAckSchedulerActivate(scheduler, c->stationIndex, c->peer, c->sequenceControl,
                                                     static_cast<UCHAR>(c->tid), c->bufferSize);
  SchedAckScheduler* pointer = scheduler;
  status |= post(flow, MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &pointer, sizeof(pointer));
  return status;
}

NDIS_STATUS mmacTidContextTriggerSchedAckScheduler(TidContext* c, FlowContext* flow) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  SchedAckScheduler* pointer = mmacHTBackResourceContextGetScheduler(r);
  return post(flow, MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &pointer, sizeof(pointer));
}

// Runs one handler: the state it returns becomes current, whatever its status.
template <typename Handler>
NDIS_STATUS dispatch(TidContext* c, Handler handler) {
  // Starting from the invalid number catches a handler that names no state: the context then keeps
  // its current one and the event is logged. Handlers set the current state first, so their early
  // returns change nothing. The new state is stored only after the handler returns, so helpers
  // called inside it still see the old one.
  ULONG next = TID_INVALID_STATE;
  const NDIS_STATUS status = handler(&next);
  if (next < TID_INVALID_STATE)
    c->state = next;
  else
    BREADCRUMB();
  return status;
}

// The received block ack goes to the session's block-ack scheduler.
NDIS_STATUS mmacTidContextPostHandleBAEvent(TidContext* c, FlowContext* flow, const SchedAckBaRecord* data) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  // The caller's record is const, so the scheduler's address is filled into a copy.
  SchedAckBaRecord copy = *data;
  copy.scheduler = mmacHTBackResourceContextGetScheduler(r);
  return post(flow, MMAC_EV_SCHED_ACK_HANDLE_BA, &copy, sizeof(copy));
}

// The sequence-number report goes to the session's block-ack scheduler.
NDIS_STATUS mmacTidContextPostHandleSsnEvent(TidContext* c, FlowContext* flow, const SchedAckSsnRecord* report) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  SchedAckSsnRecord copy = *report;
  copy.scheduler = mmacHTBackResourceContextGetScheduler(r);
  return post(flow, MMAC_EV_SCHED_ACK_SSN, &copy, sizeof(copy));
}

// The sequence control the block-ack scheduler would give next. The context holds its
// resource context.
void mmacTidContextRestoreSeqCtrl(TidContext* c) {
  c->sequenceControl = mmacHTBackResourceContextGetScheduler(resourceOf(c))->nextSequenceControl;
}

// The reason is stored when a session has to wait for its scheduled packets, and read back in
// mmacTidBaPacketReleased when the last of them has come back.
USHORT mmacTidContextGetDelbaReason(const TidContext* c) { return c->delbaReason; }
void mmacTidContextSetDelbaReason(TidContext* c, USHORT reason) { c->delbaReason = reason; }

bool mmacTidContextIsQueueEmpty(const TidContext* c) { return c->queue.first == nullptr; }

}  // namespace

// Returns the address of a member inside the resource context, as the two timer getters below do.
// The pointer is valid only as long as that context is, and a null context gives null.
SchedAckScheduler* mmacHTBackResourceContextGetScheduler(HTBackResourceContext* r) {
  if (!r) {
    BREADCRUMB();
    return nullptr;
  }
  return &r->scheduler;
}

HTBackTimer* mmacHTBackResourceContextGetAddbaReqTimer(HTBackResourceContext* r) {
  if (!r) {
    BREADCRUMB();
    return nullptr;
  }
  return &r->addbaRequest;
}

HTBackTimer* mmacHTBackResourceContextGetInactivityTimer(HTBackResourceContext* r) {
  if (!r) {
    BREADCRUMB();
    return nullptr;
  }
  return &r->inactivity;
}

const char* mmacTidStateName(ULONG state) {
  // The state number is used directly as the index, so the table must stay in number order with
  // the invalid entry last. Larger numbers all map to that last entry.
  return kTidStateTables[state < TID_INVALID_STATE ? state : TID_INVALID_STATE].name;
}

// Packets that count in the total but no longer wait in the queue are with the scheduler or the
// hardware. With a total of 7 and 4 queued, 3 are still out. Negotiations and teardowns wait until
// the two counts match.
bool mmacTidContextArePacketsScheduled(const TidContext* c) {
  return mmacTidContextGetTotalPacketCount(c) != mmacTidContextGetQueuedPacketCount(c);
}

// Starts a negotiation. Only LEGACY accepts the request, and the resource context is taken first
// because the later states depend on it.
NDIS_STATUS mmacTidContextHTAddba(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    switch (c->state) {
      case TID_STATE_LEGACY: {
        HTBackResourceContext* r = mmacTidContextAllocateHTBackResourceContext(c, s);
        // Without a resource context there is no negotiation: stay in LEGACY.
        if (!r) return fail();
        c->baResource = r;
        // Packets already scheduled were sent without a session, so the request waits.
        // mmacTidBaPacketReleased sends it once the last of them is back.
        if (mmacTidContextArePacketsScheduled(c)) {
          *next = TID_STATE_ADDBA_WFP;
          return NDIS_STATUS_SUCCESS;
        }
        NDIS_STATUS status = mmacTidContextSendHTAddbaSendIndicationStatus(c, flow);
        status |= mmacTidContextStartAddbaReqTimer(c, flow, s);
        *next = TID_STATE_ADDBA_REQUESTED;
        if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
        return status;
      }
      case TID_STATE_ADDBA_WFP:
      case TID_STATE_ADDBA_REQUESTED:
      case TID_STATE_HT_BACK:
        return fail();
      default:
        // An earlier session is still draining its packets. The distinct status lets the caller
        // tell this from a negotiation that is already running.
        BREADCRUMB();
        return NDIS_STATUS_CLOSING;
    }
  });
}

// Ends the negotiation or session at this side's request. How much has to be undone depends on how
// far it got: nothing sent, a request sent, or a session running.
NDIS_STATUS mmacTidContextPerformDelba(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (c->state) {
      case TID_STATE_ADDBA_WFP:
        // The request was never sent, so the peer needs no frame, no session is reported as ended,
        // and no timer is running.
        status = mmacTidContextPerformDelbaOperation(c, flow, s, 0, 0, 0, false);
        break;
      case TID_STATE_ADDBA_REQUESTED:
        mmacTidContextCancelAddbaReqTimer(c, flow);
        status = mmacTidContextPerformDelbaOperation(c, flow, s, kReasonUnwanted, 0, 1, false);
        break;
      case TID_STATE_HT_BACK:
        mmacTidContextCancelInactivityTimer(c, flow);
        // The block-ack scheduler is still needed for the packets that are out, so only the reason
        // is recorded here. The teardown and its status event follow from mmacTidBaPacketReleased.
        if (mmacTidContextArePacketsScheduled(c)) {
          mmacTidContextSetDelbaReason(c, kReasonUnwanted);
          *next = TID_STATE_INITIATOR_DELBA_WFP;
          return NDIS_STATUS_SUCCESS;
        }
        status = mmacTidContextPerformDelbaOperation(c, flow, s, kReasonUnwanted, 1, 1, true);
        break;
      default:
        // LEGACY has nothing to end, and the two waiting states are already ending. Returning here
        // also skips the status event below.
        return NDIS_STATUS_SUCCESS;
    }
    status |= mmacTidContextPostBlockAckStatusEvent(c, flow, kBaStatusEndedHere);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextDelbaReceived(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    // The peer ended the session while this side was waiting to do the same. Changing to the
    // recipient state means that the final teardown sends no frame of its own, so the stored
    // reason is dropped.
    if (c->state == TID_STATE_INITIATOR_DELBA_WFP) {
      mmacTidContextSetDelbaReason(c, 0);
      *next = TID_STATE_RECIPIENT_DELBA_WFP;
      return NDIS_STATUS_SUCCESS;
    }
    if (c->state != TID_STATE_HT_BACK) return NDIS_STATUS_SUCCESS;
    mmacTidContextCancelInactivityTimer(c, flow);
    if (mmacTidContextArePacketsScheduled(c)) {
      *next = TID_STATE_RECIPIENT_DELBA_WFP;
      return NDIS_STATUS_SUCCESS;
    }
    // The session is reported as established but no frame is sent, because the peer already knows
    // that it is over.
    NDIS_STATUS status = mmacTidContextPerformDelbaOperation(c, flow, s, 0, 1, 0, true);
    status |= mmacTidContextPostBlockAckStatusEvent(c, flow, kBaStatusEndedByPeer);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextInactivityTimeout(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    if (c->state != TID_STATE_HT_BACK) return fail();
    // As in mmacTidContextPerformDelba, packets still out postpone the teardown, here with the
    // timeout as the stored reason.
    if (mmacTidContextArePacketsScheduled(c)) {
      mmacTidContextSetDelbaReason(c, kReasonTimeout);
      *next = TID_STATE_INITIATOR_DELBA_WFP;
      return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = mmacTidContextPerformDelbaOperation(c, flow, s, kReasonTimeout, 1, 1, true);
    status |= mmacTidContextPostBlockAckStatusEvent(c, flow, kBaStatusFailed);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextAddbaRequestTimeout(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    if (c->state != TID_STATE_ADDBA_REQUESTED) return fail();
    // No block-ack scheduler was activated yet, so there is none to stop. The peer still gets a
    // frame, in case it accepted the request and its answer was lost.
    NDIS_STATUS status = mmacTidContextPerformDelbaOperation(c, flow, s, kReasonTimeout, 0, 1, false);
    status |= mmacTidContextPostBlockAckStatusEvent(c, flow, kBaStatusFailed);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextAddbaResponse(TidContext* c, MmacSchedulerContext* s, MmacStationInfo* info, FlowContext* flow,
                                        const AddbaResponseRecord* response) {
  if (!c || !s || !flow || !response) return fail();
  // A late answer to an earlier request is dropped before the state machine sees it. If request 7
  // timed out and request 8 is open, a response with token 7 changes nothing.
  if (response->dialogToken != c->dialogToken) return WDRV_STATUS_IGNORED;
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    switch (c->state) {
      case TID_STATE_LEGACY:
        return STATUS_UNSUCCESSFUL;
      case TID_STATE_ADDBA_REQUESTED:
        break;
      case TID_STATE_ADDBA_WFP:
        BREADCRUMB();
        return WDRV_STATUS_IGNORED;
      default:
        return WDRV_STATUS_IGNORED;
    }
    if (mibRegTblGet(s->regTable, kRegAddbaFailureTimeout) != 0) mmacTidContextCancelAddbaReqTimer(c, flow);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    *next = TID_STATE_LEGACY;
    // The next state is already LEGACY at this point, so a refusal and a failed set-up both end
    // there. Only a complete set-up replaces it with HT_BACK.
    if (response->statusCode == 0) {
      // The window must be stored before the activation below, which passes bufferSize to the
      // block-ack scheduler.
      c->bufferSize = sessionWindow(response->parameterSet);
      NDIS_STATUS setUp = mmacTidContextEnableTxForTid(c, s, info, flow);
      const ULONG secondPort = info && info->context == 1 ? 1 : 0;
      setUp |= mmacTidContextActivateSchedAckScheduler(c, flow, secondPort);
      setUp |= mmacTidContextStartInactivityTimer(c, response->timeout, flow);
      if (setUp == NDIS_STATUS_SUCCESS) {
        *next = TID_STATE_HT_BACK;
        return mmacTidContextPostBlockAckStatusEvent(c, flow, kBaStatusEstablished);
      }
      BREADCRUMB();
      status = setUp;
      // Undoes whatever part of the set-up succeeded. Both calls reach their objects through
      // baResource and so must come before the context is released below.
      mmacTidContextDeactivateSchedAckScheduler(c);
      mmacTidContextCancelInactivityTimer(c, flow);
    }
    status |= mmacTidContextPostBlockAckStatusEvent(c, flow, kBaStatusFailed);
    status |= mmacTidContextTriggerAcScheduler(c, flow);
    status |= mmacTidContextFreeHTBackResourceContext(c, s);
    status |= postSessionEnd(flow);
    return status;
  });
}

NDIS_STATUS mmacTidBaPacketInserted(TidContext* c, FlowContext* flow, MacPacket* packet) {
  if (c->state != TID_STATE_HT_BACK) return NDIS_STATUS_SUCCESS;
  const TxPacketInfo* info = macPacketTxInfo(packet);
  // Only the last packet of an array triggers the scheduler, so a batch causes one pass instead of
  // one per packet.
  if (info && info->lastOfArray) return mmacTidContextTriggerSchedAckScheduler(c, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacTidBaPacketReleased(TidContext* c, FlowContext* flow, MacPacket* packet) {
  // Every state but LEGACY holds a resource context, whose scheduler knows the service.
  HTBackResourceContext* resource = resourceOf(c);
  if (c->state == TID_STATE_LEGACY) return NDIS_STATUS_SUCCESS;
  if (!resource) return fail();
  // The service is not a parameter here, so it is taken from the scheduler's owner. It is read
  // before the handler runs, because the handler may release the resource context.
  MmacSchedulerContext* s = resource->scheduler.owner;
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    switch (c->state) {
      case TID_STATE_ADDBA_WFP: {
        if (mmacTidContextArePacketsScheduled(c)) return NDIS_STATUS_SUCCESS;
        const NDIS_STATUS status = mmacTidContextSendHTAddbaSendIndicationStatus(c, flow);
        // Without a request on its way neither an answer nor a timeout would move the context on,
        // so it gives up its resources and returns to LEGACY.
        if (status != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          mmacTidContextFreeHTBackResourceContext(c, s);
          postSessionEnd(flow);
          *next = TID_STATE_LEGACY;
          return status;
        }
        *next = TID_STATE_ADDBA_REQUESTED;
        return mmacTidContextStartAddbaReqTimer(c, flow, s);
      }
      case TID_STATE_ADDBA_REQUESTED:
        // The request goes out only when no packet is scheduled, so no release is expected while
        // it is open.
        return fail();
      case TID_STATE_HT_BACK: {
        const TxPacketInfo* info = macPacketTxInfo(packet);
        return info && info->completionSeen ? mmacTidContextTriggerSchedAckScheduler(c, flow) : NDIS_STATUS_SUCCESS;
      }
      case TID_STATE_INITIATOR_DELBA_WFP:
      case TID_STATE_RECIPIENT_DELBA_WFP: {
        // Runs for each released packet and does nothing until the last one is back. Only then is
        // the postponed teardown carried out.
        if (mmacTidContextArePacketsScheduled(c)) return NDIS_STATUS_SUCCESS;
        const bool initiator = c->state == TID_STATE_INITIATOR_DELBA_WFP;
        NDIS_STATUS status =
            initiator ? mmacTidContextPerformDelbaOperation(c, flow, s, mmacTidContextGetDelbaReason(c), 1, 1, true)
                      : mmacTidContextPerformDelbaOperation(c, flow, s, 0, 1, 0, true);
        status |= mmacTidContextPostBlockAckStatusEvent(c, flow, initiator ? kBaStatusEndedHere : kBaStatusFailed);
        *next = TID_STATE_LEGACY;
        return status;
      }
      default:
        return NDIS_STATUS_SUCCESS;
    }
  });
}

NDIS_STATUS mmacTidContextBAReceived(TidContext* c, FlowContext* flow, const SchedAckBaRecord* data) {
  if (!c || !flow || !data) return fail();
  // A session that this side is ending still accepts block acks, since its scheduled packets have
  // yet to be settled. The inactivity timer is restarted only in HT_BACK, because a session that
  // is ending must not be timed again.
  if (c->state != TID_STATE_HT_BACK && c->state != TID_STATE_INITIATOR_DELBA_WFP) return fail();
  NDIS_STATUS status = c->state == TID_STATE_HT_BACK ? mmacTidContextSetInactivityTimer(c, flow) : NDIS_STATUS_SUCCESS;
  status |= mmacTidContextPostHandleBAEvent(c, flow, data);
  return status;
}

NDIS_STATUS mmacTidContextSsnNotification(TidContext* c, FlowContext* flow, const SchedAckSsnRecord* report) {
  if (!c || !flow || !report) return fail();
  // The range check relies on the state numbers being consecutive: it admits HT_BACK and the two
  // states that wait for a DELBA, and rejects LEGACY and both negotiation states.
  if (c->state < TID_STATE_HT_BACK || c->state > TID_STATE_RECIPIENT_DELBA_WFP) return fail();
  NDIS_STATUS status = c->state == TID_STATE_HT_BACK ? mmacTidContextSetInactivityTimer(c, flow) : NDIS_STATUS_SUCCESS;
  status |= mmacTidContextPostHandleSsnEvent(c, flow, report);
  return status;
}

// Brings the TID back after a reset. An open negotiation is dropped, while a running session is
// kept and set up again.
NDIS_STATUS mmacTidContextResetComplete(TidContext* c, FlowContext* flow, MmacSchedulerContext* s,
                                        MmacStationInfo* info) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    switch (c->state) {
      case TID_STATE_LEGACY:
        return NDIS_STATUS_SUCCESS;
      case TID_STATE_ADDBA_WFP:
      case TID_STATE_ADDBA_REQUESTED: {
        if (c->state == TID_STATE_ADDBA_REQUESTED) mmacTidContextCancelAddbaReqTimer(c, flow);
        mmacTidContextFreeHTBackResourceContext(c, s);
        *next = TID_STATE_LEGACY;
        return postSessionEnd(flow);
      }
      case TID_STATE_HT_BACK: {
        HTBackResourceContext* r = resourceOf(c);
        // Activating again requires that no frame is still outstanding in the block-ack scheduler.
        // Otherwise the call fails and the state stays as it is.
        if (!r || r->scheduler.outstanding.count) return fail();
        // Must come first, as both the activation and the block-ack request below take their
        // starting point from sequenceControl.
        mmacTidContextRestoreSeqCtrl(c);
        NDIS_STATUS status = mmacTidContextEnableTxForTid(c, s, info, flow);
        status |= mmacTidContextActivateSchedAckScheduler(c, flow, r->scheduler.secondPort);
        MmacSendBarRecord bar{};
        // The six address bytes are split into four and two. On little-endian Windows the bytes 1
        // 2 3 4 5 6 give 0x04030201 in the low part and 0x0605 in the high part.
        RtlCopyMemory(&bar.peerLow, c->peer, 4);
        RtlCopyMemory(&bar.peerHigh, c->peer + 4, 2);
        bar.tid = c->tid;
        bar.stationIndex = c->stationIndex;
        bar.startSequence = c->sequenceControl;
        // A failed post is only logged and does not enter the returned status, which covers the
        // station command and the scheduler activation.
        if (post(flow, MMAC_EV_SEND_BAR, &bar, sizeof(bar)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        return status;
      }
      default:
        return fail();
    }
  });
}

// Drops the session at once from any state, without waiting for scheduled packets and without
// sending the peer a frame.
NDIS_STATUS mmacTidBaFree(TidContext* c, FlowContext* flow) {
  // A context without a session or negotiation has nothing to tell the QoS service.
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return NDIS_STATUS_SUCCESS;
  // Both timers are cancelled before the context is handed over, because their pending events hold
  // addresses inside it.
  cancelTimer(mmacHTBackResourceContextGetInactivityTimer(r), flow);
  cancelTimer(mmacHTBackResourceContextGetAddbaReqTimer(r), flow);
  NDIS_STATUS status = mmacTidContextSendDelbaIndicationStatus(c, flow, kReasonUnwanted, r->scheduler.active, 0);
  // The event carries the address of the resource context, which has not been returned to the
  // service by a direct call here. The context lets go of it right after.
  HTBackResourceContext* pointer = r;
  status |= post(flow, MMAC_EV_TID_CONTEXT_215, &pointer, sizeof(pointer));
  c->baResource = nullptr;
  c->state = TID_STATE_LEGACY;
  return status;
}

MacPacket* mmacTidContextPacketExtractToSchQ(TidContext* c, ULONG* queueEmpty) {
  // The flag starts at 1, so a call that yields no packet reports an empty queue, even when the
  // state is not HT_BACK and packets are waiting.
  if (queueEmpty) *queueEmpty = 1;
  if (!c || c->state != TID_STATE_HT_BACK || !c->queue.first) return nullptr;
  // The cast requires the queue link to be at the very start of the packet, so that both have the
  // same address.
  auto* packet = reinterpret_cast<MacPacket*>(c->queue.first);
  packetQueueRemove(&c->queue, packet);
  packet->owningQueue = nullptr;
  if (queueEmpty) *queueEmpty = mmacTidContextIsQueueEmpty(c) ? 1 : 0;
  return packet;
}
