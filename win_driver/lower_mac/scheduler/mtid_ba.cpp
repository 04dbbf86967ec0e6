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

const char* const kStateNames[] = {"LEGACY",          "ADDBA_WFP",           "ADDBA_REQUESTED",     "HT_BACK",
                                   "INITIATOR_DELBA_WFP", "RECIPIENT_DELBA_WFP", "TID_INVALID_STATE"};

HTBackResourceContext* resourceOf(const TidContext* c) { return static_cast<HTBackResourceContext*>(c->baResource); }

NDIS_STATUS fail() {
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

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

NDIS_STATUS triggerAcScheduler(TidContext* c, FlowContext* flow) {
  const MschedTriggerRecord r{c->tid, c->interfaceNumber == 1 ? 1u : 0u};
  return post(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, &r, sizeof(r));
}

NDIS_STATUS sendHtAddbaSend(TidContext* c, FlowContext* flow) {
  c->dialogToken = static_cast<UCHAR>(c->dialogToken + 1);
  HtAddbaSendIndication d{};
  d.parameterSet = static_cast<USHORT>(0x2 | (c->tid & 0xF) << 2);
  d.sequenceControl = c->sequenceControl;
  RtlCopyMemory(d.peer, c->peer, 6);
  d.dialogToken = c->dialogToken;
  return post(flow, MMAC_EV_INDICATE_HT_ADDBA_SEND, &d, sizeof(d));
}

NDIS_STATUS sendDelba(TidContext* c, FlowContext* flow, USHORT reason, ULONG established, ULONG sendFrame) {
  TxDelbaIndication d{};
  d.parameterSet = static_cast<USHORT>(0x0800 | (c->tid & 0xF) << 12);
  d.reason = reason;
  RtlCopyMemory(d.peer, c->peer, 6);
  d.sessionEstablished = established;
  d.sendDelba = sendFrame;
  return post(flow, MMAC_EV_INDICATE_DELBA, &d, sizeof(d));
}

NDIS_STATUS baStatus(TidContext* c, FlowContext* flow, ULONG code) {
  BaStatusRecord r{};
  RtlCopyMemory(r.peer, c->peer, 6);
  r.tid = c->tid;
  r.code = code;
  return post(flow, MMAC_EV_BA_STATUS, &r, sizeof(r));
}

NDIS_STATUS startTimer(HTBackTimer* t, TidContext* c, FlowContext* flow, ULONG timeoutMs) {
  if (t->armed) BREADCRUMB();
  t->armed = 1;
  t->tid = c->tid;
  RtlCopyMemory(t->peer, c->peer, 6);
  t->timeoutMs = static_cast<USHORT>(timeoutMs);
  HTBackTimer* pointer = t;
  if (cfCreateAndPostDelayedEvent(flow, t->eventId, &pointer, sizeof(pointer), timeoutMs, 0) != NDIS_STATUS_SUCCESS) {
    t->armed = 0;
    return fail();
  }
  return NDIS_STATUS_SUCCESS;
}

void cancelTimer(HTBackTimer* t, FlowContext* flow) {
  if (!t->armed) return;
  cfCancelDelayedEvent(flow, t->eventId);
  t->armed = 0;
}

NDIS_STATUS startAddbaReqTimer(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  const ULONG timeout = mibRegTblGet(s->regTable, kRegAddbaFailureTimeout);
  if (timeout == 0) return NDIS_STATUS_SUCCESS;  // no timer: the negotiation waits
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  return startTimer(&r->addbaRequest, c, flow, timeout);
}

void cancelAddbaReqTimer(TidContext* c, FlowContext* flow) {
  if (HTBackResourceContext* r = resourceOf(c)) cancelTimer(&r->addbaRequest, flow);
}
void cancelInactivityTimer(TidContext* c, FlowContext* flow) {
  if (HTBackResourceContext* r = resourceOf(c)) cancelTimer(&r->inactivity, flow);
}

// Re-arms an armed inactivity timer with its stored timeout (replacing the pending copy).
NDIS_STATUS restartInactivityTimer(TidContext* c, FlowContext* flow) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r || !r->inactivity.armed) return NDIS_STATUS_SUCCESS;
  HTBackTimer* pointer = &r->inactivity;
  return cfCreateAndPostDelayedEvent(flow, r->inactivity.eventId, &pointer, sizeof(pointer), r->inactivity.timeoutMs, 0);
}

NDIS_STATUS freeResource(TidContext* c, MmacSchedulerContext* s) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  mmacSchedReturnHTBackResourceContext(s, r);
  c->baResource = nullptr;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS postSessionEnd(FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_TID_CONTEXT_215, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS deactivate(TidContext* c) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return NDIS_STATUS_SUCCESS;
  return mmacSchedAckSchedulerDeactivate(&r->scheduler, &c->sequenceControl);
}

NDIS_STATUS teardown(TidContext* c, FlowContext* flow, MmacSchedulerContext* s, USHORT reason, ULONG established,
                     ULONG sendFrame, bool deactivateScheduler) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (deactivateScheduler) status |= deactivate(c);
  if (established || sendFrame) status |= sendDelba(c, flow, reason, established, sendFrame);
  status |= triggerAcScheduler(c, flow);
  status |= freeResource(c, s);
  status |= postSessionEnd(flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// The firmware's station entry lets the TID's frames go again (AddSta, modify mask 2).
NDIS_STATUS enableTxForTid(TidContext* c, MmacSchedulerContext* s, MmacStationInfo* info, FlowContext* flow) {
  if (!info) return fail();
  AddStaParams& body = info->body;
  // word80 holds the station's transmit-disable mask, one bit per TID.
  body.word80 = static_cast<USHORT>(body.word80 & ~(1u << (c->tid & 0xF)));
  body.mode = 1;
  body.stationData13[0] = kModifyEnableTx;
  AddStaParams copy = body;
  HostCommand command{AddStaCommand, 0, &copy, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

NDIS_STATUS activateScheduler(TidContext* c, FlowContext* flow, ULONG secondPort) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  r->scheduler.secondPort = secondPort;
  NDIS_STATUS status = mmacSchedAckSchedulerActivate(&r->scheduler, c->stationIndex, c->peer, c->sequenceControl,
                                                     static_cast<UCHAR>(c->tid), c->bufferSize);
  SchedAckScheduler* pointer = &r->scheduler;
  status |= post(flow, MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &pointer, sizeof(pointer));
  return status;
}

NDIS_STATUS triggerSchedAck(TidContext* c, FlowContext* flow) {
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  SchedAckScheduler* pointer = &r->scheduler;
  return post(flow, MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &pointer, sizeof(pointer));
}

// Runs one handler: the state it returns becomes current, whatever its status.
template <typename Handler>
NDIS_STATUS dispatch(TidContext* c, Handler handler) {
  ULONG next = TID_INVALID_STATE;
  const NDIS_STATUS status = handler(&next);
  if (next < TID_INVALID_STATE)
    c->state = next;
  else
    BREADCRUMB();
  return status;
}

}  // namespace

const char* mmacTidStateName(ULONG state) { return kStateNames[state < TID_INVALID_STATE ? state : TID_INVALID_STATE]; }

bool mmacTidContextArePacketsScheduled(const TidContext* c) {
  return c->totalPackets != mmacTidContextQueuedCount(c);
}

NDIS_STATUS mmacTidContextHTAddba(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    switch (c->state) {
      case TID_STATE_LEGACY: {
        if (c->baResource) BREADCRUMB();
        HTBackResourceContext* r = mmacSchedGetFreeHTBackResourceContext(s);
        // Without a resource context there is no negotiation: stay in LEGACY.
        if (!r) return fail();
        c->baResource = r;
        if (mmacTidContextArePacketsScheduled(c)) {
          *next = TID_STATE_ADDBA_WFP;
          return NDIS_STATUS_SUCCESS;
        }
        NDIS_STATUS status = sendHtAddbaSend(c, flow);
        status |= startAddbaReqTimer(c, flow, s);
        *next = TID_STATE_ADDBA_REQUESTED;
        if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
        return status;
      }
      case TID_STATE_ADDBA_WFP:
      case TID_STATE_ADDBA_REQUESTED:
      case TID_STATE_HT_BACK:
        return fail();
      default:
        BREADCRUMB();
        return kTidStatusBusy;
    }
  });
}

NDIS_STATUS mmacTidContextPerformDelba(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (c->state) {
      case TID_STATE_ADDBA_WFP:
        status = teardown(c, flow, s, 0, 0, 0, false);
        break;
      case TID_STATE_ADDBA_REQUESTED:
        cancelAddbaReqTimer(c, flow);
        status = teardown(c, flow, s, kReasonUnwanted, 0, 1, false);
        break;
      case TID_STATE_HT_BACK:
        cancelInactivityTimer(c, flow);
        if (mmacTidContextArePacketsScheduled(c)) {
          c->delbaReason = kReasonUnwanted;
          *next = TID_STATE_INITIATOR_DELBA_WFP;
          return NDIS_STATUS_SUCCESS;
        }
        status = teardown(c, flow, s, kReasonUnwanted, 1, 1, true);
        break;
      default:
        return NDIS_STATUS_SUCCESS;
    }
    status |= baStatus(c, flow, kBaStatusEndedHere);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextDelbaReceived(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    if (c->state == TID_STATE_INITIATOR_DELBA_WFP) {
      c->delbaReason = 0;
      *next = TID_STATE_RECIPIENT_DELBA_WFP;
      return NDIS_STATUS_SUCCESS;
    }
    if (c->state != TID_STATE_HT_BACK) return NDIS_STATUS_SUCCESS;
    cancelInactivityTimer(c, flow);
    if (mmacTidContextArePacketsScheduled(c)) {
      *next = TID_STATE_RECIPIENT_DELBA_WFP;
      return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = teardown(c, flow, s, 0, 1, 0, true);
    status |= baStatus(c, flow, kBaStatusEndedByPeer);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextInactivityTimeout(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    if (c->state != TID_STATE_HT_BACK) return fail();
    if (mmacTidContextArePacketsScheduled(c)) {
      c->delbaReason = kReasonTimeout;
      *next = TID_STATE_INITIATOR_DELBA_WFP;
      return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = teardown(c, flow, s, kReasonTimeout, 1, 1, true);
    status |= baStatus(c, flow, kBaStatusFailed);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextAddbaRequestTimeout(TidContext* c, FlowContext* flow, MmacSchedulerContext* s) {
  if (!c || !flow || !s) return fail();
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    if (c->state != TID_STATE_ADDBA_REQUESTED) return fail();
    NDIS_STATUS status = teardown(c, flow, s, kReasonTimeout, 0, 1, false);
    status |= baStatus(c, flow, kBaStatusFailed);
    *next = TID_STATE_LEGACY;
    return status;
  });
}

NDIS_STATUS mmacTidContextAddbaResponse(TidContext* c, MmacSchedulerContext* s, MmacStationInfo* info, FlowContext* flow,
                                        const AddbaResponseRecord* response) {
  if (!c || !s || !flow || !response) return fail();
  if (response->dialogToken != c->dialogToken) return kTidStatusTokenMismatch;
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    switch (c->state) {
      case TID_STATE_LEGACY:
        return STATUS_UNSUCCESSFUL;
      case TID_STATE_ADDBA_REQUESTED:
        break;
      case TID_STATE_ADDBA_WFP:
        BREADCRUMB();
        return kTidStatusTokenMismatch;
      default:
        return kTidStatusTokenMismatch;
    }
    if (mibRegTblGet(s->regTable, kRegAddbaFailureTimeout) != 0) cancelAddbaReqTimer(c, flow);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    *next = TID_STATE_LEGACY;
    if (response->statusCode == 0) {
      c->bufferSize = static_cast<UCHAR>(response->parameterSet >> 6);
      NDIS_STATUS setUp = enableTxForTid(c, s, info, flow);
      const ULONG secondPort = info && info->context == 1 ? 1 : 0;
      setUp |= activateScheduler(c, flow, secondPort);
      if (response->timeout) {
        HTBackResourceContext* r = resourceOf(c);
        setUp |= r ? startTimer(&r->inactivity, c, flow, response->timeout) : STATUS_UNSUCCESSFUL;
      }
      if (setUp == NDIS_STATUS_SUCCESS) {
        *next = TID_STATE_HT_BACK;
        return baStatus(c, flow, kBaStatusEstablished);
      }
      BREADCRUMB();
      status = setUp;
      deactivate(c);
      cancelInactivityTimer(c, flow);
    }
    status |= baStatus(c, flow, kBaStatusFailed);
    status |= triggerAcScheduler(c, flow);
    status |= freeResource(c, s);
    status |= postSessionEnd(flow);
    return status;
  });
}

NDIS_STATUS mmacTidBaPacketInserted(TidContext* c, FlowContext* flow, MacPacket* packet) {
  if (c->state != TID_STATE_HT_BACK) return NDIS_STATUS_SUCCESS;
  const TxPacketInfo* info = macPacketTxInfo(packet);
  if (info && info->lastOfArray) return triggerSchedAck(c, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacTidBaPacketReleased(TidContext* c, FlowContext* flow, MacPacket* packet) {
  // Every state but LEGACY holds a resource context, whose scheduler knows the service.
  HTBackResourceContext* resource = resourceOf(c);
  if (c->state == TID_STATE_LEGACY) return NDIS_STATUS_SUCCESS;
  if (!resource) return fail();
  MmacSchedulerContext* s = resource->scheduler.owner;
  return dispatch(c, [&](ULONG* next) -> NDIS_STATUS {
    *next = c->state;
    switch (c->state) {
      case TID_STATE_ADDBA_WFP: {
        if (mmacTidContextArePacketsScheduled(c)) return NDIS_STATUS_SUCCESS;
        const NDIS_STATUS status = sendHtAddbaSend(c, flow);
        if (status != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          freeResource(c, s);
          postSessionEnd(flow);
          *next = TID_STATE_LEGACY;
          return status;
        }
        *next = TID_STATE_ADDBA_REQUESTED;
        return startAddbaReqTimer(c, flow, s);
      }
      case TID_STATE_ADDBA_REQUESTED:
        return fail();
      case TID_STATE_HT_BACK: {
        const TxPacketInfo* info = macPacketTxInfo(packet);
        return info && info->completionSeen ? triggerSchedAck(c, flow) : NDIS_STATUS_SUCCESS;
      }
      case TID_STATE_INITIATOR_DELBA_WFP:
      case TID_STATE_RECIPIENT_DELBA_WFP: {
        if (mmacTidContextArePacketsScheduled(c)) return NDIS_STATUS_SUCCESS;
        const bool initiator = c->state == TID_STATE_INITIATOR_DELBA_WFP;
        NDIS_STATUS status = initiator ? teardown(c, flow, s, c->delbaReason, 1, 1, true)
                                       : teardown(c, flow, s, 0, 1, 0, true);
        status |= baStatus(c, flow, initiator ? kBaStatusEndedHere : kBaStatusFailed);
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
  if (c->state != TID_STATE_HT_BACK && c->state != TID_STATE_INITIATOR_DELBA_WFP) return fail();
  NDIS_STATUS status = c->state == TID_STATE_HT_BACK ? restartInactivityTimer(c, flow) : NDIS_STATUS_SUCCESS;
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  SchedAckBaRecord copy = *data;
  copy.scheduler = &r->scheduler;
  status |= post(flow, MMAC_EV_SCHED_ACK_HANDLE_BA, &copy, sizeof(copy));
  return status;
}

NDIS_STATUS mmacTidContextSsnNotification(TidContext* c, FlowContext* flow, const SchedAckSsnRecord* report) {
  if (!c || !flow || !report) return fail();
  if (c->state < TID_STATE_HT_BACK || c->state > TID_STATE_RECIPIENT_DELBA_WFP) return fail();
  NDIS_STATUS status = c->state == TID_STATE_HT_BACK ? restartInactivityTimer(c, flow) : NDIS_STATUS_SUCCESS;
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return fail();
  SchedAckSsnRecord copy = *report;
  copy.scheduler = &r->scheduler;
  status |= post(flow, MMAC_EV_SCHED_ACK_SSN, &copy, sizeof(copy));
  return status;
}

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
        if (c->state == TID_STATE_ADDBA_REQUESTED) cancelAddbaReqTimer(c, flow);
        freeResource(c, s);
        *next = TID_STATE_LEGACY;
        return postSessionEnd(flow);
      }
      case TID_STATE_HT_BACK: {
        HTBackResourceContext* r = resourceOf(c);
        if (!r || r->scheduler.outstanding.count) return fail();
        c->sequenceControl = r->scheduler.nextSequenceControl;
        NDIS_STATUS status = enableTxForTid(c, s, info, flow);
        status |= activateScheduler(c, flow, r->scheduler.secondPort);
        MmacSendBarRecord bar{};
        RtlCopyMemory(&bar.peerLow, c->peer, 4);
        RtlCopyMemory(&bar.peerHigh, c->peer + 4, 2);
        bar.tid = c->tid;
        bar.stationIndex = c->stationIndex;
        bar.startSequence = c->sequenceControl;
        if (post(flow, MMAC_EV_SEND_BAR, &bar, sizeof(bar)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        return status;
      }
      default:
        return fail();
    }
  });
}

NDIS_STATUS mmacTidBaFree(TidContext* c, FlowContext* flow) {
  // A context without a session or negotiation has nothing to tell the QoS service.
  HTBackResourceContext* r = resourceOf(c);
  if (!r) return NDIS_STATUS_SUCCESS;
  cancelTimer(&r->inactivity, flow);
  cancelTimer(&r->addbaRequest, flow);
  NDIS_STATUS status = sendDelba(c, flow, kReasonUnwanted, r->scheduler.active, 0);
  HTBackResourceContext* pointer = r;
  status |= post(flow, MMAC_EV_TID_CONTEXT_215, &pointer, sizeof(pointer));
  c->baResource = nullptr;
  c->state = TID_STATE_LEGACY;
  return status;
}

MacPacket* mmacTidContextPacketExtractToSchQ(TidContext* c, ULONG* queueEmpty) {
  if (queueEmpty) *queueEmpty = 1;
  if (!c || c->state != TID_STATE_HT_BACK || !c->queue.first) return nullptr;
  auto* packet = reinterpret_cast<MacPacket*>(c->queue.first);
  packetQueueRemove(&c->queue, packet);
  packet->owningQueue = nullptr;
  if (queueEmpty) *queueEmpty = c->queue.first ? 0 : 1;
  return packet;
}
