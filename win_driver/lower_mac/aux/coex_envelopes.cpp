// The coexistence service's envelopes: requests and releases of the radio, the
// microcode's grants and refusals through the per-requester state machines and their
// timers; the service's record, subscriptions and life.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/coex_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

// Byte 36 is the last byte associated() needs, so it reads exactly 37 bytes of the stored
// MIB_VL_RXON_SENT record and tests bit 0x20 in that last one.
constexpr ULONG kRxOnFilterByte = 36;
constexpr UCHAR kRxOnFilterAssociated = 0x20;

// Init walks this list to create each timer and attach the expiry handler, and a reset walks it to
// cancel them. A timer armed elsewhere in the service but left out here would have neither, and
// its expiry would reach no handler.
constexpr ULONG kTimerEvents[] = {
    MMAC_EV_COEX_TIMER_REQUEST, MMAC_EV_COEX_TIMER_RF_ON, MMAC_EV_COEX_TIMER_RF_ON_2,
    MMAC_EV_COEX_TIMER_CONNECT, MMAC_EV_COEX_TIMER_CONNECT_2, MMAC_EV_COEX_TIMER_PAN,
    MMAC_EV_COEX_TIMER_PAN_2, MMAC_EV_COEX_TIMER_SCAN, MMAC_EV_COEX_TIMER_DEBUG,
    MMAC_EV_COEX_TIMER_DEBUG_2,
};

// What a machine decided under the lock, carried out in order after it is released.
struct CoexActions {
  // PostRadioOn differs from Post by the 1 it passes as the event's parameter, where Post passes
  // 0. SwitchIndication ignores its value, so its caller passes 0.
  enum Kind : UCHAR { Cancel, Arm, Post, PostRadioOn, Report, ReportByte, SwitchIndication };
  struct Action {
    Kind kind;
    ULONG value;  // event id or status code
  };
  // The longest sequence a machine queues is two actions, for example Cancel then Arm after a
  // first refusal. Four slots leave room, but add() drops a fifth without a trace, so a machine
  // that needs more must enlarge the array.
  Action list[4];
  ULONG count = 0;
  // Becomes the return value once the actions have run. The calibration refusal is the one case
  // that changes it from success.
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;

  void add(Kind kind, ULONG value) {
    if (count < sizeof(list) / sizeof(list[0])) list[count++] = {kind, value};
  }
};

// Runs the queue front to back and stops at the first timer or post that fails, leaving later
// actions undone. The machine's state has already moved by then and is not rolled back. The caller
// must have released the record's lock.
NDIS_STATUS runActions(CoexServiceContext* c, FlowContext* flow, const CoexActions& actions) {
  FlowProcessor* fp = c->head.fp;
  for (ULONG i = 0; i < actions.count; i++) {
    const CoexActions::Action& a = actions.list[i];
    switch (a.kind) {
      case CoexActions::Cancel:
        cfCancelDelayedEvent(flow, a.value);
        break;
      case CoexActions::Arm:
        // The second wait lasts kCoexSecondChanceMs, while the first timer of a request is armed
        // with kCoexRequestTimerMs.
        if (cfCreateAndPostDelayedEvent(flow, a.value, nullptr, 0, kCoexSecondChanceMs, 0) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        break;
      case CoexActions::Post:
      case CoexActions::PostRadioOn:
        if (cfCreateAndPostEvent(flow, a.value, a.kind == CoexActions::PostRadioOn ? 1 : 0, nullptr, 0) !=
            NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        break;
      case CoexActions::Report:
        mmacAlMpIndicateStatus(fp, a.value, nullptr, 0);
        break;
      case CoexActions::ReportByte: {
        // The status goes out with a one-byte payload of value zero, where Report sends no
        // payload.
        UCHAR zero = 0;
        mmacAlMpIndicateStatus(fp, a.value, &zero, 1);
        break;
      }
      case CoexActions::SwitchIndication:
        prvCoexIndicateSwitchSystemMode(c, flow);
        break;
    }
  }
  return actions.result;
}

bool isScanKind(ULONG kind) {
  return kind == CoexEventKind::UNASSOC_MANUAL_SCAN || kind == CoexEventKind::UNASSOC_AUTO_SCAN ||
         kind == CoexEventKind::ASSOC_MANUAL_SCAN || kind == CoexEventKind::ASSOC_AUTO_SCAN;
}

// The connection, PAN and debug machines differ only in their timers and reports.
struct ConnectMachine {
  // The pointer to member lets one function drive three different state bytes of the record.
  // timer1 covers the wait for the first answer and timer2 the wait after a first refusal.
  UCHAR CoexServiceContext::*state;
  ULONG timer1;
  ULONG timer2;
  ULONG granted;
  bool debug;
};
constexpr ConnectMachine kConnection = {&CoexServiceContext::connectState, MMAC_EV_COEX_TIMER_CONNECT,
                                        MMAC_EV_COEX_TIMER_CONNECT_2, MMAC_STATUS_COEX_RF_ACTIVE, false};
constexpr ConnectMachine kPan = {&CoexServiceContext::panState, MMAC_EV_COEX_TIMER_PAN, MMAC_EV_COEX_TIMER_PAN_2,
                                 MMAC_STATUS_COEX_PAN_RF_ACTIVE, false};
constexpr ConnectMachine kDebug = {&CoexServiceContext::debugState, MMAC_EV_COEX_TIMER_DEBUG,
                                   MMAC_EV_COEX_TIMER_DEBUG_2, ADL_SV_STATUS_COEX_DEBUG_GRANTED, true};

// The debug machine's grant goes out as a bare status; the other two send theirs with the one-byte
// payload.
void reportGranted(const ConnectMachine& m, CoexActions* a) {
  a->add(m.debug ? CoexActions::Report : CoexActions::ReportByte, m.granted);
}

// Moves one machine by one notification, under the lock its caller holds, and queues the side
// effects in a. A first refusal is tolerated: timer1 is cancelled, timer2 armed and a second
// notification awaited. So refuse then grant ends in CONNECT_MEDIUM_GRANTED with one report, while
// refuse then refuse ends in CONNECT_WIMAX_FAIL_DISCONNECT. Answers in states without a case, such
// as after a time-out, are ignored.
void connectNotification(CoexServiceContext* c, const ConnectMachine& m, bool granted, CoexActions* a) {
  UCHAR& state = c->*m.state;
  switch (state) {
    case CONNECT_WAIT_FIRST_NOTIFICATION:
      if (granted) {
        a->add(CoexActions::Cancel, m.timer1);
        state = CONNECT_MEDIUM_GRANTED;
        reportGranted(m, a);
      } else {
        a->add(CoexActions::Cancel, m.timer1);
        a->add(CoexActions::Arm, m.timer2);
        state = CONNECT_WAIT_SECOND_NOTIFICATION;
      }
      break;
    case CONNECT_WAIT_SECOND_NOTIFICATION:
      // Either answer ends the second wait, so the timer is cancelled before the outcome is looked
      // at. Left running, it would later overwrite the new state with CONNECT_TIMER_EXPIRED.
      a->add(CoexActions::Cancel, m.timer2);
      if (granted) {
        state = CONNECT_MEDIUM_GRANTED;
        reportGranted(m, a);
      } else if (m.debug) {
        state = CONNECT_WIMAX_FAIL_DISCONNECT;
        a->add(CoexActions::Report, ADL_SV_STATUS_COEX_DEBUG_REFUSED);
      } else {
        BREADCRUMB();
        state = CONNECT_WIMAX_FAIL_DISCONNECT;
        a->add(CoexActions::Post, MMAC_EV_COEX_STATUS_ERROR);
      }
      break;
    case CONNECT_MEDIUM_GRANTED:
      // Losing the medium after a grant sends the connection and PAN machines back to
      // CONNECT_NO_REQUEST with a busy report. The debug machine stays granted, and a repeated
      // grant changes nothing for any of them.
      if (!granted && !m.debug) {
        state = CONNECT_NO_REQUEST;
        // The machine is recognised by its address, so callers must pass the named constants
        // themselves. A copy of kConnection would be reported as PAN.
        a->add(CoexActions::ReportByte, &m == &kConnection ? MMAC_STATUS_COEX_RF_BUSY : MMAC_STATUS_COEX_PAN_RF_BUSY);
      }
      break;
    default:
      break;
  }
}

void prvCoexConnectHandleNotification(CoexServiceContext* c, bool granted, CoexActions* a) {
  connectNotification(c, kConnection, granted, a);
}

void prvCoexPanHandleNotification(CoexServiceContext* c, bool granted, CoexActions* a) {
  connectNotification(c, kPan, granted, a);
}

void prvCoexDebugStateHandleNotification(CoexServiceContext* c, bool granted, CoexActions* a) {
  connectNotification(c, kDebug, granted, a);
}

// Picks what a grant of RF_ON sets going, from the flow stored when the request came in. A value
// without a case queues nothing, yet the caller still moves to RF_ON_MEDIUM_GRANTED.
void rfOnFlowAction(CoexServiceContext* c, CoexActions* a) {
  switch (c->rfOnFlow) {
    case RF_ON_INIT_FLOW: a->add(CoexActions::Post, MMAC_EV_NIC_CALIBRATION); break;
    case RF_ON_RF_KILL_FLOW: a->add(CoexActions::PostRadioOn, MMAC_EV_RADIO_ON_REQUEST); break;
    case RF_ON_SWITCH_SYSTEM_MODE: a->add(CoexActions::SwitchIndication, 0); break;
    default: break;
  }
}

// Follows the same two-chance pattern as the connection machines, but a grant starts the
// requesting flow's next step instead of reporting a status. Must run under the lock, as it reads
// rfOnFlow and changes rfOnState.
void prvCoexRF_ONhandleNotification(CoexServiceContext* c, bool granted, CoexActions* a) {
  switch (c->rfOnState) {
    case RF_ON_WAIT_FIRST_NOTIFICATION:
      a->add(CoexActions::Cancel, MMAC_EV_COEX_TIMER_RF_ON);
      if (granted) {
        rfOnFlowAction(c, a);
        c->rfOnState = RF_ON_MEDIUM_GRANTED;
      } else {
        a->add(CoexActions::Arm, MMAC_EV_COEX_TIMER_RF_ON_2);
        c->rfOnState = RF_ON_WAIT_SECOND_NOTIFICATION;
      }
      break;
    case RF_ON_WAIT_SECOND_NOTIFICATION:
      a->add(CoexActions::Cancel, MMAC_EV_COEX_TIMER_RF_ON_2);
      if (granted) {
        rfOnFlowAction(c, a);
        c->rfOnState = RF_ON_MEDIUM_GRANTED;
      } else {
        BREADCRUMB();
        a->add(CoexActions::Post, MMAC_EV_COEX_STATUS_ERROR);
        c->rfOnState = RF_ON_WIMAX_FAIL_DISCONECT;
      }
      break;
    case RF_ON_MEDIUM_GRANTED:
      if (granted) break;
      // With a connection envelope still counted the radio is not switched off at once. The state
      // waits for the disconnect, and the release handler posts MMAC_EV_COEX_SW_RF_OFF when no
      // kind other than RF_ON remains open. Without a connection the event is posted from here.
      if (prvCoexCounter(c, CoexEventKind::CONNECTION_ESTAB)) {
        c->rfOnState = RF_ON_WAITING_FOR_CLEAN_DISCONNECT;
      } else {
        c->rfOnState = RF_ON_NO_REQUEST;
        a->add(CoexActions::Post, MMAC_EV_COEX_SW_RF_OFF);
      }
      break;
    default:
      break;
  }
}

// Scans get no second chance: a first refusal goes straight to SCAN_RF_BUSY and sets scanErrorCode
// to 1. After that the state follows each grant and refusal between active and busy until the scan
// is released.
void prvCoexScanHandleNotification(CoexServiceContext* c, bool granted, CoexActions* a) {
  switch (c->scanState) {
    case SCAN_WAIT_FIRST_NOTIFICATION:
      a->add(CoexActions::Cancel, MMAC_EV_COEX_TIMER_SCAN);
      if (granted) {
        c->scanState = SCAN_RF_ACTIVE;
        a->add(CoexActions::Report, MMAC_STATUS_COEX_SCAN_RF_ACTIVE);
      } else {
        c->scanState = SCAN_RF_BUSY;
        c->scanErrorCode = 1;
        a->add(CoexActions::Report, MMAC_STATUS_COEX_SCAN_RF_BUSY);
      }
      break;
    // This state is entered by a reopen, which arms no timer, so there is none to cancel. A grant
    // is reported with MMAC_STATUS_COEX_SCAN_A6, not the status of a first grant, and a refusal is
    // not reported.
    case SCAN_WAIT_NEXT_NOTIFICATION:
      c->scanState = granted ? SCAN_RF_ACTIVE : SCAN_RF_BUSY;
      if (granted) a->add(CoexActions::Report, MMAC_STATUS_COEX_SCAN_A6);
      break;
    case SCAN_RF_ACTIVE:
      if (granted) {
        BREADCRUMB();
      } else {
        // Losing the radio in the middle of a scan is recorded in the state and the error code
        // without a status report. The next grant reports from SCAN_RF_BUSY.
        c->scanState = SCAN_RF_BUSY;
        c->scanErrorCode = 1;
      }
      break;
    case SCAN_RF_BUSY:
      if (granted) {
        c->scanState = SCAN_RF_ACTIVE;
        a->add(CoexActions::Report, MMAC_STATUS_COEX_SCAN_A6);
      } else {
        BREADCRUMB();
      }
      break;
    case SCAN_NO_REQUEST:
      BREADCRUMB();
      break;
    default:
      break;
  }
}

// The grant or refusal of a kind: decides under the lock, acts after it.
NDIS_STATUS postEvToState(CoexServiceContext* c, FlowContext* flow, ULONG kind, bool granted) {
  CoexActions actions;
  {
    // The inner block ends the lock's scope before runActions, whose posts, timer calls and
    // indications must not run under a spin lock. The action list is a local, so it needs no
    // guarding afterwards.
    CoexLock hold(c);
    if (isScanKind(kind)) {
      prvCoexScanHandleNotification(c, granted, &actions);
    } else if (kind == CoexEventKind::CALIBRATION) {
      // Calibration has no state byte in the record: its timer and the returned status carry the
      // whole outcome. A grant posts MMAC_EV_CALIB_RF_ACTIVE, and a refusal makes the handler
      // return WDRV_STATUS_NO_MEMORY after the timer is cancelled.
      actions.add(CoexActions::Cancel, MMAC_EV_COEX_TIMER_REQUEST);
      if (granted) {
        actions.add(CoexActions::Post, MMAC_EV_CALIB_RF_ACTIVE);
      } else {
        BREADCRUMB();
        actions.result = WDRV_STATUS_NO_MEMORY;
      }
    } else if (kind == CoexEventKind::RF_ON) {
      prvCoexRF_ONhandleNotification(c, granted, &actions);
    } else if (kind == CoexEventKind::CONNECTION_ESTAB) {
      prvCoexConnectHandleNotification(c, granted, &actions);
    } else if (kind == CoexEventKind::ZPAN_ASSOC_LEVEL) {
      prvCoexPanHandleNotification(c, granted, &actions);
    } else if (kind == CoexEventKind::STAND_ALONE_DEBUG) {
      prvCoexDebugStateHandleNotification(c, granted, &actions);
    }
  }
  return runActions(c, flow, actions);
}

NDIS_STATUS prvCoexPostEvRFactiveToState(CoexServiceContext* c, FlowContext* flow, ULONG kind) {
  return postEvToState(c, flow, kind, true);
}

NDIS_STATUS prvCoexPostEvRFbusyToState(CoexServiceContext* c, FlowContext* flow, ULONG kind) {
  return postEvToState(c, flow, kind, false);
}

// Asks the microcode to open (1) or close (0) the envelope of one kind. The payload comes from the
// flow's allocator, and a failed allocation returns NDIS_STATUS_RESOURCES with nothing sent. Must
// be called without the lock, since it issues a host command.
NDIS_STATUS prvMmacCoexSendEnvelopeCommand(CoexServiceContext* c, FlowContext* flow, UCHAR open, ULONG kind) {
  auto* payload = static_cast<CoexEnvelopeCommand*>(cfAllocate(flow, sizeof(CoexEnvelopeCommand)));
  if (!payload) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  payload->open = open;
  payload->kind = static_cast<UCHAR>(kind);
  HostCommand command{HOST_CMD_COEX_ENVELOPE, kCoexEnvelopeLength, payload, nullptr, flow};
  // The result is not checked: the outcome comes with the notification.
  mmacAlSendCommandEx(c->head.fp, &command, nullptr, nullptr, nullptr);
  return NDIS_STATUS_SUCCESS;
}

void clearCounters(CoexServiceContext* c) {
  // Interlocked writes are needed because the counters are read and taken elsewhere without the
  // lock.
  for (ULONG k = 0; k < kCoexKinds; k++) InterlockedExchange(&c->counters[k], 0);
}

// The RF_ON flow and the counters are kept.
void prvCoexResetEnvelopeStates(CoexServiceContext* c, FlowContext* flow) {
  // The timers are cancelled before the lock is taken, as timer calls are not made under it.
  // Callers that also want the envelopes forgotten clear the counters themselves.
  for (ULONG id : kTimerEvents) cfCancelDelayedEvent(flow, id);
  CoexLock hold(c);
  c->rfOnState = RF_ON_NO_REQUEST;
  c->scanState = SCAN_NO_REQUEST;
  c->connectState = CONNECT_NO_REQUEST;
  c->panState = CONNECT_NO_REQUEST;
  c->debugState = CONNECT_NO_REQUEST;
}

// The CoexRfRequest of a request or release event, or none.
const CoexRfRequest* requestOf(MacEvent* event, ULONG upperId, ULONG localId, NDIS_STATUS* failure) {
  *failure = STATUS_UNSUCCESSFUL;
  // The upper event wraps the request in an OidEventRequest, while the local one carries it
  // directly as its data. Both lengths are checked before a cast. The returned pointer refers to
  // the event's own memory, so it is good only while the event is. A missing or short wrapper
  // gives NDIS_STATUS_INVALID_DATA, and other mismatches give STATUS_UNSUCCESSFUL.
  if (event->id == upperId) {
    auto* request = static_cast<OidEventRequest*>(event->data);
    if (!request || event->length < sizeof(OidEventRequest)) {
      *failure = NDIS_STATUS_INVALID_DATA;
      return nullptr;
    }
    if (!request->buffer || request->bufferLength < sizeof(CoexRfRequest)) return nullptr;
    return static_cast<const CoexRfRequest*>(request->buffer);
  }
  if (event->id == localId && event->data && event->length >= sizeof(CoexRfRequest))
    return static_cast<const CoexRfRequest*>(event->data);
  return nullptr;
}

// A failed read of the record counts as not associated, which makes a scan request use the UNASSOC
// kinds.
bool associated(CoexServiceContext* c) {
  UCHAR rxOn[kRxOnFilterByte + 1];
  if (mibOrdVarLenTblGetLocked(c->head.fp->mib, MIB_VL_RXON_SENT, sizeof(rxOn), rxOn) != NDIS_STATUS_SUCCESS)
    return false;
  return (rxOn[kRxOnFilterByte] & kRxOnFilterAssociated) != 0;
}

// Means that no envelope is to be opened or closed. It lies outside the counters array, so it must
// be tested for before a kind is used as an index.
constexpr ULONG kNoKind = 0xFF;

// Sets the scan machine waiting and returns the kind of envelope to open. For new scans the
// association bit and the request code choose it: a manual scan while associated gives
// ASSOC_MANUAL_SCAN. The association is read before the lock is taken.
ULONG prvCoexScanRequestRF(CoexServiceContext* c, FlowContext* flow, UCHAR code) {
  const bool assoc = associated(c);
  // A reopen continues a scan already counted, so the open counters choose between the ASSOC and
  // UNASSOC families, not the present association. It arms no timer and keeps scanErrorCode.
  if (code == COEX_REQ_SCAN_REOPEN) {
    CoexLock hold(c);
    c->scanState = SCAN_WAIT_NEXT_NOTIFICATION;
    if (prvCoexCounter(c, CoexEventKind::ASSOC_AUTO_SCAN) || prvCoexCounter(c, CoexEventKind::ASSOC_MANUAL_SCAN))
      return CoexEventKind::ASSOC_AUTO_SCAN;
    if (prvCoexCounter(c, CoexEventKind::UNASSOC_AUTO_SCAN) || prvCoexCounter(c, CoexEventKind::UNASSOC_MANUAL_SCAN))
      return CoexEventKind::UNASSOC_AUTO_SCAN;
    BREADCRUMB();
    return kNoKind;
  }
  // The timer is armed before the state changes, so a failure here leaves the scan machine as it
  // was.
  if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_COEX_TIMER_SCAN, nullptr, 0, kCoexRequestTimerMs, 0) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return kNoKind;
  }
  CoexLock hold(c);
  c->scanErrorCode = 0;
  c->scanState = SCAN_WAIT_FIRST_NOTIFICATION;
  if (code == COEX_REQ_MANUAL_SCAN)
    return assoc ? CoexEventKind::ASSOC_MANUAL_SCAN : CoexEventKind::UNASSOC_MANUAL_SCAN;
  return assoc ? CoexEventKind::ASSOC_AUTO_SCAN : CoexEventKind::UNASSOC_AUTO_SCAN;
}

// Arms a request's first timer; the state is changed only once it is armed.
bool armRequestTimer(FlowContext* flow, ULONG eventId) {
  if (cfCreateAndPostDelayedEvent(flow, eventId, nullptr, 0, kCoexRequestTimerMs, 0) == NDIS_STATUS_SUCCESS)
    return true;
  BREADCRUMB();
  return false;
}

// Handles a request in steps: arm its timer, set its machine waiting, then either grant it locally
// or count it and send the open command. The waiting state must be set before a local grant,
// because the machines ignore notifications in an idle state. An unknown code is accepted and does
// nothing.
NDIS_STATUS mmacCoexHandleEvRequestRF(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  CoexServiceContext* c = prvCoexContextOf(service);
  NDIS_STATUS failure;
  const CoexRfRequest* request = requestOf(event, MMAC_EV_COEX_REQUEST_RF, MMAC_EV_COEX_REQUEST_RF_LOCAL, &failure);
  if (!request) {
    BREADCRUMB();
    return failure;
  }
  const UCHAR code = request->code;
  ULONG kind = kNoKind;
  switch (code) {
    case COEX_REQ_MANUAL_SCAN:
    case COEX_REQ_AUTO_SCAN:
    case COEX_REQ_SCAN_REOPEN:
      kind = prvCoexScanRequestRF(c, flow, code);
      break;
    case COEX_REQ_CALIBRATION:
      if (!armRequestTimer(flow, MMAC_EV_COEX_TIMER_REQUEST)) return STATUS_UNSUCCESSFUL;
      kind = CoexEventKind::CALIBRATION;
      break;
    case COEX_REQ_CONNECTION:
    case COEX_REQ_PAN:
    case COEX_REQ_DEBUG: {
      const ConnectMachine& m = code == COEX_REQ_CONNECTION ? kConnection : code == COEX_REQ_PAN ? kPan : kDebug;
      if (!armRequestTimer(flow, m.timer1)) return STATUS_UNSUCCESSFUL;
      CoexLock hold(c);
      c->*m.state = CONNECT_WAIT_FIRST_NOTIFICATION;
      kind = code == COEX_REQ_CONNECTION ? CoexEventKind::CONNECTION_ESTAB
             : code == COEX_REQ_PAN      ? CoexEventKind::ZPAN_ASSOC_LEVEL
                                         : CoexEventKind::STAND_ALONE_DEBUG;
      break;
    }
    case COEX_REQ_RF_ON: {
      if (!armRequestTimer(flow, MMAC_EV_COEX_TIMER_RF_ON)) return STATUS_UNSUCCESSFUL;
      bool grantNow;
      {
        CoexLock hold(c);
        c->rfOnState = RF_ON_WAIT_FIRST_NOTIFICATION;
        c->rfOnFlow = request->rfOnFlow;
        // In mode 1 an RF_ON request is granted here without a command to the microcode and
        // without being counted. The grant takes the normal notification path, which cancels the
        // timer just armed and starts the flow's action.
        grantNow = c->currentMode == 1;
      }
      if (grantNow) return prvCoexPostEvRFactiveToState(c, flow, CoexEventKind::RF_ON);
      kind = CoexEventKind::RF_ON;
      break;
    }
    default:
      return NDIS_STATUS_SUCCESS;
  }
  // Reached when a scan request could not arm its timer or a reopen found no open scan. It also
  // keeps kNoKind from indexing the counters below.
  if (kind == kNoKind) return NDIS_STATUS_SUCCESS;
  bool grantNow;
  {
    CoexLock hold(c);
    // With coexistence or its table disabled there is no arbitration to wait for, so the request
    // is granted as if the microcode had answered. Nothing is counted, so a later release has no
    // envelope to close for it.
    grantNow = !c->enabled || c->tableDisabled;
  }
  if (grantNow) return prvCoexPostEvRFactiveToState(c, flow, kind);
  // The count must rise before the command goes out. The notification handler skips kinds whose
  // counter is zero, so a quick answer to an uncounted request would be lost.
  InterlockedIncrement(&c->counters[kind]);
  return prvMmacCoexSendEnvelopeCommand(c, flow, 1, kind);
}

// Returns the first scan kind with a non-zero counter, in this order, so the releaser need not say
// which scan it started. One release closes one kind.
ULONG firstOpenScanKind(CoexServiceContext* c) {
  const ULONG order[] = {CoexEventKind::ASSOC_AUTO_SCAN, CoexEventKind::ASSOC_MANUAL_SCAN,
                         CoexEventKind::UNASSOC_AUTO_SCAN, CoexEventKind::UNASSOC_MANUAL_SCAN};
  for (ULONG kind : order)
    if (prvCoexCounter(c, kind)) return kind;
  return kNoKind;
}

// Stops the requester's timers, returns its machine to idle and closes the envelope if one was
// counted. It then looks at what is still open to settle radio ownership, a postponed system mode
// switch and a postponed radio off.
NDIS_STATUS mmacCoexHandleEvReleaseRF(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  CoexServiceContext* c = prvCoexContextOf(service);
  {
    CoexLock hold(c);
    if (!c->enabled) return NDIS_STATUS_SUCCESS;
  }
  NDIS_STATUS failure;
  const CoexRfRequest* request = requestOf(event, MMAC_EV_COEX_RELEASE_RF, MMAC_EV_COEX_RELEASE_RF_LOCAL, &failure);
  if (!request) {
    BREADCRUMB();
    return failure;
  }
  ULONG kind = kNoKind;
  switch (request->code) {
    case COEX_REL_SCAN: {
      cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_SCAN);
      kind = firstOpenScanKind(c);
      if (kind == kNoKind) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      CoexLock hold(c);
      c->scanState = SCAN_NO_REQUEST;
      break;
    }
    case COEX_REL_CALIBRATION:
      cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_REQUEST);
      kind = CoexEventKind::CALIBRATION;
      break;
    case COEX_REL_CONNECTION:
    case COEX_REL_PAN:
    case COEX_REL_DEBUG: {
      const UCHAR code = request->code;
      const ConnectMachine& m = code == COEX_REL_CONNECTION ? kConnection : code == COEX_REL_PAN ? kPan : kDebug;
      // Either timer may be running, depending on whether a first refusal has come, so both are
      // cancelled.
      cfCancelDelayedEvent(flow, m.timer1);
      cfCancelDelayedEvent(flow, m.timer2);
      CoexLock hold(c);
      c->*m.state = CONNECT_NO_REQUEST;
      kind = code == COEX_REL_CONNECTION ? CoexEventKind::CONNECTION_ESTAB
             : code == COEX_REL_PAN      ? CoexEventKind::ZPAN_ASSOC_LEVEL
                                         : CoexEventKind::STAND_ALONE_DEBUG;
      break;
    }
    case COEX_REL_RF_ON: {
      {
        CoexLock hold(c);
        c->rfOnState = RF_ON_NO_REQUEST;
      }
      cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_RF_ON);
      cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_RF_ON_2);
      kind = CoexEventKind::RF_ON;
      break;
    }
    default:
      return NDIS_STATUS_SUCCESS;
  }
  // One release closes however many requests were counted; only the releaser that took
  // the count sends the close.
  if (InterlockedExchange(&c->counters[kind], 0) == 0) return NDIS_STATUS_SUCCESS;
  prvMmacCoexSendEnvelopeCommand(c, flow, 0, kind);

  // onlyRfOn stays true when nothing is open at all, so the code below tests anyOpen first where
  // the difference matters. If a connection closes while RF_ON is still counted, both flags are
  // true and ownership is first set to 1.
  bool anyOpen = false, onlyRfOn = true;
  for (ULONG k = 0; k < kCoexKinds; k++) {
    if (!prvCoexCounter(c, k)) continue;
    anyOpen = true;
    if (k != CoexEventKind::RF_ON) onlyRfOn = false;
  }
  prvUpdateRadioOwnership(c, anyOpen ? 1 : 0);
  ULONG pending, pendingMode;
  UCHAR rfOnState;
  {
    // Copies are taken because the calls that follow post events, send commands or take this same
    // lock. A spin lock cannot be taken twice by one holder, so keeping it would hang the
    // processor.
    CoexLock hold(c);
    pending = c->switchPending;
    pendingMode = c->pendingMode;
    rfOnState = c->rfOnState;
  }
  if (pending) {
    // A pending switch needs all envelopes closed. If RF_ON alone is left, its release is posted
    // to the flow; when that event comes back to this handler the counter drops to zero, anyOpen
    // is false and the switch is made then.
    if (!anyOpen) {
      prvCoexSwitchSystemMode(c, flow, pendingMode);
    } else if (onlyRfOn) {
      prvCoexCloseXOREnvelope(flow);
      prvUpdateRadioOwnership(c, 0);
    }
  }
  // Completes the radio off postponed when RF_ON was lost during a connection: no kind other than
  // RF_ON is open any more.
  if (rfOnState == RF_ON_WAITING_FOR_CLEAN_DISCONNECT && onlyRfOn &&
      cfCreateAndPostEvent(flow, MMAC_EV_COEX_SW_RF_OFF, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Spreads one notification over every requester it concerns. Bit k of the mask stands for kind k:
// mask 0x5 addresses kinds 0 and 2, and each is handled only if its counter is non-zero. A status
// other than busy or active is ignored with success.
NDIS_STATUS mmacCoexHandleEvUcodeIndication(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  auto* record = static_cast<const MmacNotificationRecord*>(event->data);
  // Only the bytes the upcall delivered are read: header, status, mask.
  if (!record || event->length < sizeof(MmacNotificationRecord) || !record->packet ||
      record->length < kCoexNotificationLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CoexServiceContext* c = prvCoexContextOf(service);
  // Skips the 4-byte header. The fields are then assembled byte by byte, so the packet needs no
  // particular alignment.
  const UCHAR* payload = record->packet + 4;
  const ULONG status = prvCoexReadU32(payload + offsetof(CoexNotification, status));
  const ULONG mask = prvCoexReadU32(payload + offsetof(CoexNotification, kindMask));
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  if (status != kCoexNtfBusy && status != kCoexNtfActive) return result;
  for (ULONG k = 0; k < kCoexKinds; k++) {
    if (!(mask & (1u << k)) || !prvCoexCounter(c, k)) continue;
    // The status is handed on as the ownership value without any mapping.
    prvUpdateRadioOwnership(c, status);
    result = status == kCoexNtfActive ? prvCoexPostEvRFactiveToState(c, flow, k)
                                      : prvCoexPostEvRFbusyToState(c, flow, k);
  }
  return result;
}

// An expiry just marks the machine as expired. The machines have no case for that state, so a late
// notification is ignored until a new request starts the wait again. The counter is left alone, so
// a later release still sends the close command.
NDIS_STATUS mmacCoexHandleEvTimerExpired(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  CoexServiceContext* c = prvCoexContextOf(service);
  CoexLock hold(c);
  switch (event->id) {
    case MMAC_EV_COEX_TIMER_RF_ON:
    case MMAC_EV_COEX_TIMER_RF_ON_2: c->rfOnState = RF_ON_TIMER_EXPIRED; break;
    case MMAC_EV_COEX_TIMER_CONNECT:
    case MMAC_EV_COEX_TIMER_CONNECT_2: c->connectState = CONNECT_TIMER_EXPIRED; break;
    case MMAC_EV_COEX_TIMER_PAN:
    case MMAC_EV_COEX_TIMER_PAN_2: c->panState = CONNECT_TIMER_EXPIRED; break;
    case MMAC_EV_COEX_TIMER_SCAN: c->scanState = SCAN_TIMER_EXPIRED; break;
    case MMAC_EV_COEX_TIMER_DEBUG:
    case MMAC_EV_COEX_TIMER_DEBUG_2: c->debugState = CONNECT_TIMER_EXPIRED; break;
    default: BREADCRUMB(); break;  // the calibration request's time-out: breadcrumb only
  }
  return NDIS_STATUS_SUCCESS;
}

// Shared by setup, resume and reset complete, for which this service has no work of its own. A
// completion event that cannot be posted leaves a breadcrumb, and the handler still returns
// success.
NDIS_STATUS answerSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacCoexHandleEvSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  return answerSetup(service, flow, event);
}

NDIS_STATUS mmacCoexHandleEvResume(MacService* service, FlowContext* flow, MacEvent* event) {
  return answerSetup(service, flow, event);
}

NDIS_STATUS mmacCoexHandleEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  return answerSetup(service, flow, event);
}

// Forgets the envelopes without sending close commands. Unlike mmacCoexCleanEnvelopesStatus it
// leaves the ownership value as it is.
NDIS_STATUS mmacCoexHandleEvSuspend(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CoexServiceContext* c = prvCoexContextOf(service);
  clearCounters(c);
  prvCoexResetEnvelopeStates(c, flow);
  return NDIS_STATUS_SUCCESS;
}

// Serves the reset request, radio off and clean events. The record is brought to idle without
// telling the microcode, in contrast to mmacCoexHandleEvCloseAllEnvelopes, which sends a close for
// each counted kind.
NDIS_STATUS mmacCoexCleanEnvelopesStatus(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CoexServiceContext* c = prvCoexContextOf(service);
  clearCounters(c);
  prvCoexResetEnvelopeStates(c, flow);
  prvUpdateRadioOwnership(c, 0);
  return NDIS_STATUS_SUCCESS;
}

// The counters survive this step, so envelopes counted before it remain known to later releases.
NDIS_STATUS mmacCoexHandleEvResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  prvCoexResetEnvelopeStates(prvCoexContextOf(service), flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacCoexHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CoexServiceContext* c = prvCoexContextOf(service);
  ULONG enabled;
  {
    CoexLock hold(c);
    enabled = c->enabled;
  }
  // The closing itself is left to the handler of the posted event. The enabled flag was copied out
  // first because an event is not posted under the lock.
  if (enabled && cfCreateAndPostEvent(flow, MMAC_EV_COEX_CLOSE_ALL_ENVELOPES, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacCoexHandleEvCloseAllEnvelopes(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  CoexServiceContext* c = prvCoexContextOf(service);
  prvCoexResetEnvelopeStates(c, flow);
  ULONG enabled;
  {
    CoexLock hold(c);
    enabled = c->enabled;
  }
  if (enabled) {
    // The exchange takes and clears a counter in one step, so a kind counted three times still
    // gets a single close, and a release running at the same moment cannot send a second one.
    for (ULONG k = 0; k < kCoexKinds; k++)
      if (InterlockedExchange(&c->counters[k], 0)) prvMmacCoexSendEnvelopeCommand(c, flow, 0, k);
  }
  prvUpdateRadioOwnership(c, 0);
  return NDIS_STATUS_SUCCESS;
}

// A second refusal of RF_ON, connection or PAN posts the event that leads here. The error is
// recorded as a bit in the MIB, and the machine itself stays in its failed state until a release
// or reset.
NDIS_STATUS mmacCoexHandleEvStatusError(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  mibOrdTblInterlockedBitSet(service->fp->mib->ordTable, MIB_NIC_ERROR_STATUS, kMibNicErrorCoex);
  BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Brings the record to its starting state from the registry tables, which must exist along with
// the ordinal table. Failing that, init stops before any timer or handler is set up.
NDIS_STATUS prvMmacCoexInitSrvData(CoexServiceContext* c) {
  Mib* mib = c->head.fp->mib;
  if (!mib || !mib->regIntTable || !mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    CoexLock hold(c);
    c->registryMode = mibRegTblGet(mib->regIntTable, kMmacRegCoexSystemMode);
    c->currentMode = c->registryMode;
    c->switchPending = 0;
    c->pendingMode = kCoexNoPendingMode;
    c->scanErrorCode = 0;
    c->rfOnState = RF_ON_NO_REQUEST;
    c->scanState = SCAN_NO_REQUEST;
    c->connectState = c->panState = c->debugState = CONNECT_NO_REQUEST;
    c->rfOnFlow = 0;
    // Exactly 1 enables coexistence; another registry value, such as 2, is stored as 0.
    c->enabled = mibRegTblGet(mib->regIntTable, kMmacRegCoexEnabled) == 1 ? 1 : 0;
  }
  clearCounters(c);
  mibOrdTblSet(mib->ordTable, MIB_COEX_ENABLED, c->enabled);
  mibOrdTblSet(mib->ordTable, MIB_COEX_MODE, c->registryMode);
  // Must follow the setting of enabled, which decides the published value: 0 when coexistence is
  // on, 1 when it is off. It takes the lock itself, so it stands outside the block above.
  prvUpdateRadioOwnership(c, 0);
  return NDIS_STATUS_SUCCESS;
}

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};
// The upper and local forms of a request or release share a handler, which tells them apart by
// event id. The timer events are registered from kTimerEvents, and MMAC_EV_INIT when the service
// is added.
constexpr Subscription kSubscriptions[] = {
    {MMAC_EV_SETUP, mmacCoexHandleEvSetup},
    {MMAC_EV_SUSPEND, mmacCoexHandleEvSuspend},
    {MMAC_EV_RESUME, mmacCoexHandleEvResume},
    {MMAC_EV_RESET_REQUEST, mmacCoexCleanEnvelopesStatus},
    {MMAC_EV_RESET_INIT, mmacCoexHandleEvResetInit},
    {MMAC_EV_RESET_COMPLETE, mmacCoexHandleEvResetComplete},
    {MMAC_EV_HALT, mmacCoexHandleEvHalt},
    {MMAC_EV_VORN_COEX, mmacCoexHandleEvVornCoex},
    {MMAC_EV_RADIO_OFF, mmacCoexCleanEnvelopesStatus},
    {MMAC_EV_COEX_REQUEST_RF, mmacCoexHandleEvRequestRF},
    {MMAC_EV_COEX_RELEASE_RF, mmacCoexHandleEvReleaseRF},
    {MMAC_EV_COEX_REQUEST_RF_LOCAL, mmacCoexHandleEvRequestRF},
    {MMAC_EV_COEX_RELEASE_RF_LOCAL, mmacCoexHandleEvReleaseRF},
    {MMAC_EV_COEX_TABLE_SETUP, mmacCoexHandleTableSetupEv},
    {MMAC_EV_COEX_DISABLE, mmacCoexHandleDisableEv},
    {MMAC_EV_COEX_CLEAN_ENVELOPES, mmacCoexCleanEnvelopesStatus},
    {MMAC_EV_COEX_CLOSE_ALL_ENVELOPES, mmacCoexHandleEvCloseAllEnvelopes},
    {MMAC_EV_COEX_STATUS_ERROR, mmacCoexHandleEvStatusError},
    {MMAC_EV_NTF_COEX, mmacCoexHandleEvUcodeIndication},
    {MMAC_EV_OID_COEX_SYSTEM_MODE, mmacCoexHandleEvVokraOIDSystemMode},
    {MMAC_EV_OID_COEX_SCAN_ERROR_CODE, mmacCoexHandleEvVokraOIDScanErrorCode},
    {MMAC_EV_OID_SV_COEX_PRIORITIES, mmacCoexHandleEvSvOidPriorities},
    {MMAC_EV_OID_SV_COEX_REQ_DEBUG_STATE, mmacCoexHandleEvSvOidRequestDebugState},
    {MMAC_EV_OID_SV_COEX_RELEASE_DEBUG_STATE, mmacCoexHandleEvSvOidReleaseDebugState},
};

// The record is filled before any handler is registered, so no handler runs on unset data. Each
// timer is initialised before its handler is attached. The first failure ends the init with its
// status.
NDIS_STATUS mmacCoexHandleInitEv(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  CoexServiceContext* c = prvCoexContextOf(service);
  NDIS_STATUS status = prvMmacCoexInitSrvData(c);
  if (status != NDIS_STATUS_SUCCESS) return status;
  EventManager* em = service->fp->eventManager;
  for (ULONG id : kTimerEvents) {
    status = emInitializeTimerForEvent(em, id);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
    status = emRegisterHandlerForEvent(em, id, service->serviceId, mmacCoexHandleEvTimerExpired);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  for (const Subscription& s : kSubscriptions) {
    status = emRegisterHandlerForEvent(em, s.eventId, service->serviceId, s.handler);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// The pointer is to the head, which is the first member of CoexServiceContext, so freeing it frees
// the whole record.
NDIS_STATUS freeService(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// ---- Operations shared with the control side ---------------------------------------------

void prvUpdateRadioOwnership(CoexServiceContext* c, ULONG value) {
  // Callers must not hold the lock. The MIB is written inside it so that the published value and
  // the stored one cannot end up in a different order when two callers race.
  CoexLock hold(c);
  c->ownership = c->enabled ? value : 1;
  mibOrdTblSet(c->head.fp->mib->ordTable, MIB_COEX_WIFI_OWNERSHIP, c->ownership);
}

// Creates the record and subscribes it to MMAC_EV_INIT alone; the other subscriptions follow when
// that event arrives. The out pointer is written only on success, and a failed registration frees
// the record again.
NDIS_STATUS mCoexAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  CoexServiceContext* c = nullptr;
  // Tries the allocation up to seven times before giving up. Zeroed memory gives fields that init
  // does not set, such as tableDisabled, a defined start.
  for (int attempt = 0; attempt < 7 && !c; attempt++)
    c = static_cast<CoexServiceContext*>(OsAllocateZeroedMemory(sizeof(CoexServiceContext)));
  if (!c) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  static const char kName[] = "MmacCoex Service";
  // The size includes the terminating null, 17 bytes here, so a longer name that would overrun the
  // field fails to compile.
  static_assert(sizeof(kName) <= sizeof(c->head.name));
  RtlCopyMemory(c->head.name, kName, sizeof(kName));
  c->head.serviceId = serviceId;
  c->head.fp = fp;
  c->head.freeFn = freeService;
  c->pendingMode = kCoexNoPendingMode;
  // Must come before the registration below, since the init handler takes this lock.
  KeInitializeSpinLock(&c->lock);
  NDIS_STATUS status = emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mmacCoexHandleInitEv);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    freeService(&c->head);
    return status;
  }
  *out = &c->head;
  return NDIS_STATUS_SUCCESS;
}
