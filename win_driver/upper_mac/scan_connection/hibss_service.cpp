// The IBSS connection manager's context, life cycle, handler sets, attempts, medium
// clearing, PHY answers, terminations, media state, radio and suspend.
#include "win_driver/framework/memory.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hibss_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// The name serves twice: hICnctAddService copies it into the service head, and icnctIndicate
// passes it along with each status it hands up.
constexpr char kName[] = "HMAC IBSS CONNECTION MANAGER";
// Six bytes written as twelve hex digits, high digit first. hICnctEvNicSetupComplete parses them
// when the lower MAC does not deliver an address.
constexpr char kFallbackAddress[] = "00CCAACCAA00";
constexpr ULONG kAllocateTries = 7;

// One row of a handler table. Registering uses both fields, while disabling needs just the event
// id.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

NDIS_STATUS hICnctEvScanComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hICnctEvTxFlushComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hICnctEvPanMediumClearForConnection(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hICnctEvPanMediumBusyForConnection(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hICnctEvPhyConfigResp(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hICnctEvTerminateConnection(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hICnctEvPrepareToTerminateConnection(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hICnctEvStationTableChanged(MacService*, FlowContext*, MacEvent*);

// These handlers are registered as a set, at initialization for some connection priorities and
// again on each attempt at an independent network. They are disabled when an attempt names another
// network type. Both fill events share one handler, as do both terminate events.
const Subscription kIbssHandlers[] = {
    {HMAC_EV_SCAN_COMPLETE, hICnctEvScanComplete},
    {HMAC_EV_TX_FLUSH_COMPLETE, hICnctEvTxFlushComplete},
    {HMAC_EV_PAN_MEDIUM_CLEAR, hICnctEvPanMediumClearForConnection},
    {HMAC_EV_PAN_MEDIUM_BUSY, hICnctEvPanMediumBusyForConnection},
    {HMAC_EV_PHY_CONFIG_RESP, hICnctEvPhyConfigResp},
    {HMAC_EV_BEACON_FILL, hICnctEvBeaconProbeFill},
    {HMAC_EV_PROBE_RESP_FILL, hICnctEvBeaconProbeFill},
    {HMAC_EV_MGMT_ADDRESS_FILL, hICnctEvAddressFill},
    {HMAC_EV_BEACON_FILL_COMPLETE, hICnctEvBeaconFillComplete},
    {HMAC_EV_BEACON_TX_STATUS, hICnctEvBeaconStatusNotification},
    {HMAC_EV_TX_PACKET_HEADER, hICnctEvTxPacketHeader},
    {HMAC_EV_TERMINATE_CONNECTION, hICnctEvTerminateConnection},
    {HMAC_EV_IBSS_TERMINATE_CONNECTION, hICnctEvTerminateConnection},
    {HMAC_EV_PREPARE_TERMINATE_CONNECTION, hICnctEvPrepareToTerminateConnection},
    {HMAC_EV_STATION_TABLE_CHANGED, hICnctEvStationTableChanged},
    {HMAC_EV_RX_PROBE_REQ, hICnctEvProbeRequestReceived},
    {HMAC_EV_OID_PREAMBLE_MODE, hICnctEvOidPreambleMode},
    {HMAC_EV_ATTEMPT_MERGE, hICnctEvAttemptMerge},
};
// Adding or removing a row above must change this count too, or the build stops.
static_assert(sizeof(kIbssHandlers) / sizeof(kIbssHandlers[0]) == 18);

bool checked(MacService* service, FlowContext* flow, MacEvent* event) {
  return !cfHandlerArgumentsMissing(service, flow, event);
}

// Stops at the first registration that fails, so the flag is set only after the whole table has
// gone through. The attempt path treats a failure as a failed candidate.
NDIS_STATUS prvhICnctEnableIbssHandlers(HicnctService* s) {
  for (const Subscription& sub : kIbssHandlers)
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, sub.eventId, s->head.serviceId, sub.handler) !=
        NDIS_STATUS_SUCCESS)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  s->ibssHandlersEnabled = 1;
  return NDIS_STATUS_SUCCESS;
}

void prvhICnctDisableIbssHandlers(HicnctService* s) {
  for (const Subscription& sub : kIbssHandlers)
    emDisableHandlerForEvent(s->head.fp->eventManager, sub.eventId, s->head.serviceId);
  // hICnctEvSuspend reads this flag to decide whether there is an active mark and a media state to
  // undo.
  s->ibssHandlersEnabled = 0;
}

// Sets one bit in the shared status ordinal with an interlocked operation, so the other bits in
// that word survive concurrent writers.
void hsysMarkHung(HicnctService* s) {
  BREADCRUMB();
  mibOrdTblInterlockedBitSet(s->head.ordTable, MIB_HSYS_STATUS, kIcnctHsysClearMediumLost);
}

// Posts the medium clearing; false (hang bit set) when the record cannot be made.
bool postClearMedium(HicnctService* s, FlowContext* flow, ULONG reason, ULONG band, ULONG channel) {
  // Band and channel describe the network to be joined; leaving a network passes zero for both.
  ClearMediumRequest request{reason, band, channel, 0};
  // Without this event nobody is asked to clear the medium, so no answers would come. The bit
  // marks that condition, and the result lets a caller keep its present state instead of starting
  // to wait.
  if (icnctTryPost(flow, HMAC_EV_CLEAR_MEDIUM, &request, sizeof(request)) != NDIS_STATUS_SUCCESS) {
    hsysMarkHung(s);
    return false;
  }
  return true;
}

// Takes the BSS table's locker itself. Its callers already hold the service lock, and that is the
// order used throughout: service lock first, table locker second. Taking them the other way round
// could deadlock.
NDIS_STATUS clearActiveMark(HicnctService* s) {
  IcnctTableLock table(s->head.mib, false);
  if (!table.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return mibBssTblUnSetActive(s->head.bssTable) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                        : (BREADCRUMB(), STATUS_UNSUCCESSFUL);
}

// Votes power save allowed after a termination.
void prvhICnctVotePowerSave(HicnctService* s, UCHAR vote) {
  // Byte 0 carries the vote; the remaining bytes match the buffer built in
  // prvhICnctSetAtimWindowSize. A refusal leaves a breadcrumb and the termination carries on.
  UCHAR buffer[8] = {vote, 1, 0, 0, 1, 0, 0, 0};
  if (icnctLowerCommand(s, MMAC_CMD_POWER_MGMT_STATE, buffer, sizeof(buffer)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Finishes a termination: drops the active mark, deletes the record named by the stored request,
// refreshes the BSS count and reports the end with that same request. The caller holds the service
// lock, which guards the stored request.
void prvhICnctPostConnectionTerminated(HicnctService* s, FlowContext* flow) {
  {
    IcnctTableLock table(s->head.mib, false);
    mibBssTblUnSetActive(s->head.bssTable);
    if (mibBssTblDelete(s->head.bssTable, &s->termination.key) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // The count is refreshed after the deletion and under the same table lock, so it reflects the
    // table without the deleted record.
    utilUpdateBssCountOrdinal(s->head.bssTable, s->head.ordTable);
  }
  icnctPost(flow, HMAC_EV_CONNECTION_TERMINATED, &s->termination, sizeof(s->termination));
  // Clearing here cannot disturb the event just posted, because icnctPost sent a copy. It keeps
  // this request's key and reason from leaking into a later termination that arrives without data.
  s->termination = TerminationRequest{};
  s->termination.reason = kIcnctTerminateNoReason;
}

// Declared early because the termination path can start an association or report a disconnect, and
// those functions are defined further down.
NDIS_STATUS prvhICnctStartAssociationSeq(HicnctService* s, FlowContext* flow);
void mediaDisconnect(HicnctService* s, bool straight);
NDIS_STATUS prvhICnctUpdateMatchingPriorityForAllLocked(HicnctService* s, FlowContext* flow);

// The network has ended (the lower MAC's unassociated answer in state 3, or its refusal
// of the termination). The caller holds the service lock.
NDIS_STATUS terminationAnswered(HicnctService* s, FlowContext* flow) {
  s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
  if (clearActiveMark(s) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  // A connect attempt arrived while the old network was still up or ending. Its key is already in
  // s->key, so the association starts at once, without a CONNECTION_TERMINATED event or a media
  // disconnect in between.
  if (s->reattemptPending) {
    s->reattemptPending = 0;
    // Must be set before the call, since prvhICnctStartAssociationSeq does nothing in any other
    // state.
    s->state = HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP;
    return prvhICnctStartAssociationSeq(s, flow);
  }
  prvhICnctUpdateMatchingPriorityForAllLocked(s, flow);
  // hICnctEvTerminateConnection sets this ordinal to 1 when a request arrives; it moves to 2 here,
  // before the end is reported.
  mibOrdTblSet(s->head.ordTable, MIB_CONNECTION_STATE, 2);
  prvhICnctPostConnectionTerminated(s, flow);
  prvhICnctVotePowerSave(s, 1);
  mediaDisconnect(s, false);
  return NDIS_STATUS_SUCCESS;
}

// Sends the termination command and normally returns with the work unfinished. The PHY answer with
// ended equal to 1 later reaches terminationAnswered through hICnctEvPhyConfigResp. The caller
// holds the service lock.
void prvhICnctStartTerminationSeq(HicnctService* s, FlowContext* flow) {
  s->state = HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION;
  // A refused termination gets no answer: the network is over all the same.
  if (icnctLowerCommand(s, MMAC_CMD_TERMINATION, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    terminationAnswered(s, flow);
  }
}

// Starts an association by asking for a beacon frame; the rest happens when the PHY answer arrives
// in hICnctEvPhyConfigResp. In any other state the call succeeds without doing anything. If the
// request cannot be posted, the state falls back to unassociated so that a later attempt can start
// afresh.
NDIS_STATUS prvhICnctStartAssociationSeq(HicnctService* s, FlowContext* flow) {
  if (s->state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) return NDIS_STATUS_SUCCESS;
  MgmtFrameRequest request{};
  // An 802.11 management frame has type 0 and a beacon has subtype 8, which sits in the upper four
  // bits of this byte: 8 << 4 = 0x80.
  request.frameControl = 0x80;
  if (icnctTryPost(flow, HMAC_EV_MGMT_FRAME_CREATE, &request, sizeof(request)) != NDIS_STATUS_SUCCESS) {
    s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Media connected -> disconnected, handed up once.
void mediaDisconnect(HicnctService* s, bool straight) {
  // The media ordinal holds 0 for connected and 1 for disconnected. If it is already 1 the swap
  // fails and nothing is indicated, so overlapping causes such as radio off and suspend do not
  // report twice.
  if (!icnctSwapMedia(s, 0, 1)) return;
  // The straight path calls the adapter layer directly and needs its handle. Without an adapter or
  // handle, the indication goes through the flow processor like the others.
  if (straight && s->head.fp->adapter && s->head.fp->adapter->adapterHandle)
    adlIndicateStatusWithPort(s->head.fp->adapter->adapterHandle, NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0,
                              "prvhICnctRadioOff", __LINE__, 0);
  else
    icnctIndicate(s, NDIS_STATUS_MEDIA_DISCONNECT);
}

// The caller holds the service lock.
NDIS_STATUS prvhICnctMediumCleared(HicnctService* s, FlowContext* flow) {
  if (s->state != HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Waits until flush (1), scan (2) and PAN (4) have each answered, whether clear or busy. Flush
  // and scan together give 3, so the function returns and waits; the PAN answer makes it 7.
  if (s->mediumAnswered != kIcnctMediumAll) return NDIS_STATUS_SUCCESS;
  // The stored target becomes the current state before either sequence starts, because the
  // association sequence checks the state first.
  s->state = s->stateAfterMediumCleared;
  // Leaving a network does not look at mediumClear, so a busy answer from PAN cannot hold up a
  // termination.
  if (s->state == HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION) {
    prvhICnctStartTerminationSeq(s, flow);
    return NDIS_STATUS_SUCCESS;
  }
  if (s->state == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) {
    // An association needs agreement as well as answers. If PAN reports busy, mediumAnswered is 7
    // but mediumClear is 3, and the attempt ends as a failure.
    if (s->mediumClear == kIcnctMediumAll) return prvhICnctStartAssociationSeq(s, flow);
    s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    {
      IcnctTableLock table(s->head.mib, false);
      // The candidate will not be joined, so no record may stay marked active. The braces release
      // the table locker before the failure is posted.
      mibBssTblUnSetActive(s->head.bssTable);
    }
    icnctPostFailure(flow, kIcnctFailPanKeptMedium);
    return NDIS_STATUS_SUCCESS;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Common path of the four medium events. Each answer sets its bit under the service lock, and the
// one that completes the set also runs the next step within the same lock. Repeating an answer
// sets the same bit again and has no further effect.
NDIS_STATUS mediumAnswer(MacService* service, FlowContext* flow, MacEvent* event, ULONG bit, bool clear) {
  if (!checked(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HicnctService* s = hicnctOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool refused = false;
  {
    IcnctLock lock(s);
    // Answers that arrive after the wait has ended, for example after the attempt was abandoned,
    // are dropped as success and leave the state alone.
    if (s->state != HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED) return NDIS_STATUS_SUCCESS;
    s->mediumAnswered |= bit;
    if (clear) s->mediumClear |= bit;
    refused = !clear;
    status = prvhICnctMediumCleared(s, flow);
  }
  // Indicated after the lock scope has closed, so the service spin lock is not held during this
  // call up the stack.
  if (refused) icnctIndicate(s, VOKRA_EVENT_PAN_IBSS_REJECTION_BY_PAN);
  return status;
}

NDIS_STATUS hICnctEvScanComplete(MacService* sv, FlowContext* f, MacEvent* e) {
  return mediumAnswer(sv, f, e, kIcnctMediumScan, true);
}
NDIS_STATUS hICnctEvTxFlushComplete(MacService* sv, FlowContext* f, MacEvent* e) {
  return mediumAnswer(sv, f, e, kIcnctMediumTxFlush, true);
}
NDIS_STATUS hICnctEvPanMediumClearForConnection(MacService* sv, FlowContext* f, MacEvent* e) {
  return mediumAnswer(sv, f, e, kIcnctMediumPan, true);
}
// PAN is the one party that can refuse. Its bit goes into mediumAnswered but not into mediumClear,
// which fails an association yet lets a termination proceed.
NDIS_STATUS hICnctEvPanMediumBusyForConnection(MacService* sv, FlowContext* f, MacEvent* e) {
  return mediumAnswer(sv, f, e, kIcnctMediumPan, false);
}

// The ATIM window of the attempt, voted and stored. The caller holds the tables.
NDIS_STATUS prvhICnctSetAtimWindowSize(HicnctService* s, const BssDescription* d) {
  ULONG window = 0;
  // A record with a timestamp describes a network whose window is already fixed, so its own
  // parameter set decides. With a zero timestamp the window comes from the active policy.
  if (d->timestamp != 0) {
    window = icnctHeardAtim(d);
  } else {
    // The policy pointer leads into the variable-length table, which is why the caller must hold
    // that table's locker as well. A missing or short record fails the attempt.
    const auto* policy =
        static_cast<const ActivePolicy*>(mibOrdVarLenTblGet(s->head.varLenTable, kIcnctVarActivePolicy));
    if (!policy || mibRecordGetLength(policy) < sizeof(ActivePolicy)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    window = policy->atimWindow;
    // The window may fill at most half the beacon interval. With an interval of 100, a policy
    // value of 80 becomes 50. With an interval of 600, a value of 400 becomes 300 here and 255 at
    // the next limit.
    if (window > d->beaconInterval / 2u) window = d->beaconInterval / 2u;
    // The beacon carries one byte: a wider window would end the network at the first
    // peer that echoes it.
    if (window > kIcnctAtimMax) window = kIcnctAtimMax;
  }
  // Byte 0 votes 1 for a nonzero window and 0 otherwise, so power save is allowed just for a
  // network that has an ATIM window.
  UCHAR vote[8] = {static_cast<UCHAR>(window ? 1 : 0), 1, 0, 0, 1, 0, 0, 0};
  if (icnctLowerCommand(s, MMAC_CMD_POWER_MGMT_STATE, vote, sizeof(vote)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (icnctLowerSetOrd(s, MIB_ATIM_WINDOW, window) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Band 1 is set to OFDM whatever the compatibility setting says. On other bands that setting
// forces CCK only, and without it the modulation ordinal decides.
void prvhICnctSetModulationType(HicnctService* s, const BssDescription* d) {
  if (d->key.band == 1)
    s->modulation = 1;
  else
    s->modulation = s->forceWiFiCompatibility ? 0 : mibOrdTblGet(s->head.ordTable, MIB_MODULATION_TYPE);
}

// 1: an independent candidate prepared; 0: another network type; failure otherwise.
NDIS_STATUS prvhICnctUpdateAttemptToConnectData(HicnctService* s, FlowContext* flow, const MibBssKey* key,
                                                bool* independent, ULONG* band, ULONG* channel) {
  // Both tables are locked for the whole preparation: d points into the BSS table, and the ATIM
  // window may be read from the policy in the variable-length table.
  IcnctTableLock tables(s->head.mib, true);
  BssDescription* d = tables.held() ? icnctFind(s, key) : nullptr;
  if (!d) {
    // The table locker is given up before the failure is posted. The destructor then finds nothing
    // held and does not release it a second time.
    tables.release();
    icnctPostFailure(flow, kIcnctFailCandidate);
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  if (d->infrastructureType != kBssInfraIndependent) {
    // Another network type is not this service's business, so its beacon, probe and termination
    // handlers are switched off. Success with independent set to false tells the caller to stop
    // without touching the state machine.
    prvhICnctDisableIbssHandlers(s);
    *independent = false;
    return NDIS_STATUS_SUCCESS;
  }
  *independent = true;
  *channel = d->channel;
  *band = d->key.band;
  NDIS_STATUS status = prvhICnctEnableIbssHandlers(s);
  if (status == NDIS_STATUS_SUCCESS) {
    // The key is copied because the record pointer is not valid once the tables are released. The
    // PHY answer later uses this copy to mark the active record.
    s->key = d->key;
    prvhICnctSetModulationType(s, d);
    status = prvhICnctSetAtimWindowSize(s, d);
  }
  if (status != NDIS_STATUS_SUCCESS) {
    tables.release();
    icnctPostFailure(flow, kIcnctFailCandidate);
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Prepares the candidate and then acts on the current state: an idle service begins clearing the
// medium, while a busy one records the attempt and ends its present network first. The service
// lock is held from preparation to the final state change, so no medium or PHY answer can slip in
// between.
NDIS_STATUS hICnctEvAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_ATTEMPT_TO_CONNECT) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(MibBssKey)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  MibBssKey key;
  RtlCopyMemory(&key, event->data, sizeof(key));
  IcnctLock lock(s);
  bool independent = false;
  ULONG band = 0, channel = 0;
  const NDIS_STATUS status = prvhICnctUpdateAttemptToConnectData(s, flow, &key, &independent, &band, &channel);
  if (status != NDIS_STATUS_SUCCESS || !independent) return status;
  switch (s->state) {
    case HMAC_ICNCT_STATE_UNASSOCIATED:
      s->stateAfterMediumCleared = HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP;
      s->state = HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED;
      s->reattemptPending = 0;
      // Answers from an earlier round must not count towards this one, so both masks start empty.
      s->mediumClear = s->mediumAnswered = 0;
      postClearMedium(s, flow, kClearMediumIbss, band, channel);
      break;
    case HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED:
    case HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION:
      // Clearing or termination is already under way, so no second request is sent. When a
      // termination completes, terminationAnswered sees this flag and associates with the new key.
      s->reattemptPending = 1;
      break;
    case HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP:
    case HMAC_ICNCT_STATE_ASSOCIATED:
      // The present network has to go first. The medium is cleared, the termination runs, and
      // terminationAnswered then finds this flag and starts the new association.
      s->reattemptPending = 1;
      s->stateAfterMediumCleared = HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION;
      s->mediumClear = s->mediumAnswered = 0;
      // The state moves only if the request was posted; otherwise the service would leave a
      // working state to wait for answers that never come.
      if (postClearMedium(s, flow, kClearMediumIbss, band, channel)) s->state = HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED;
      break;
    default:
      break;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hICnctEvPhyConfigResp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_PHY_CONFIG_RESP) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // The event carries a record that itself points to the real answer, so the outer and inner
  // lengths are checked separately.
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  // A short answer changes nothing.
  if (!record->data || record->length < sizeof(PhyConfigResponse)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  PhyConfigResponse answer;
  RtlCopyMemory(&answer, record->data, sizeof(answer));
  // An answer with a nonzero status changes no state and posts nothing.
  if (answer.status != 0) return NDIS_STATUS_SUCCESS;
  HicnctService* s = hicnctOf(service);
  // The same event reports both beginnings and ends. What it means depends on the state: an
  // expected end, a failed association, a successful one, or a network lost while associated.
  const bool unassociated = answer.ended == 1;
  IcnctLock lock(s);
  switch (s->state) {
    case HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION:
      return unassociated ? terminationAnswered(s, flow) : NDIS_STATUS_SUCCESS;
    case HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP: {
      if (unassociated) {
        s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
        if (clearActiveMark(s) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        icnctPostFailure(flow, kIcnctFailUnassociatedAnswer);
        return NDIS_STATUS_SUCCESS;
      }
      s->state = HMAC_ICNCT_STATE_ASSOCIATED;
      bool created = false;
      {
        IcnctTableLock table(s->head.mib, false);
        if (!table.held() || mibBssTblSetActive(s->head.bssTable, &s->key) != NDIS_STATUS_SUCCESS)
          return BREADCRUMB(), STATUS_UNSUCCESSFUL;
        // The creation flag is read while the table locker is held, since d points into the table.
        // Just the boolean is carried out of the scope.
        const BssDescription* d = icnctActive(s);
        created = d && d->createdLocally == 1;
      }
      if (created) {
        icnctIndicate(s, VOKRA_EVENT_IBSS_NETWORK_CREATED);
        // A station that created the network starts out recorded as the last beacon sender.
        s->lastBeaconSender = 1;
      }
      // Success does not report the media as connected. That waits until
      // hICnctEvStationTableChanged sees at least one peer.
      const AssociationSuccessRecord success{};
      icnctPost(flow, HMAC_EV_ASSOCIATION_SUCCESS, &success, sizeof(success));
      mibOrdTblInterlockedIncrement(s->head.ordTable, MIB_ASSOCIATION_SUCCESS_COUNT, 1);
      return NDIS_STATUS_SUCCESS;
    }
    case HMAC_ICNCT_STATE_ASSOCIATED:
      // The network ended without a termination in progress. An answer without the end mark needs
      // no action here, because the association is already established.
      if (!unassociated) return NDIS_STATUS_SUCCESS;
      s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
      icnctPost(flow, HMAC_EV_IBSS_PHY_CONFIG_DONE, nullptr, 0);
      mediaDisconnect(s, false);
      return NDIS_STATUS_SUCCESS;
    default:
      return NDIS_STATUS_SUCCESS;
  }
}

// Turns the prepare event into a TERMINATE_CONNECTION event, so the termination runs as an event
// of its own through hICnctEvTerminateConnection. Data too short for a request is treated as
// absent.
NDIS_STATUS hICnctEvPrepareToTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->data && event->length >= sizeof(TerminationRequest))
    icnctPost(flow, HMAC_EV_TERMINATE_CONNECTION, event->data, sizeof(TerminationRequest));
  else
    icnctPost(flow, HMAC_EV_TERMINATE_CONNECTION, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hICnctEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_TERMINATE_CONNECTION && event->id != HMAC_EV_IBSS_TERMINATE_CONNECTION)
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  HicnctService* s = hicnctOf(service);
  IcnctLock lock(s);
  // The request data is optional. When present it is stored, because the final report may be
  // posted much later, after the medium answers and the PHY answer.
  if (event->data && event->length >= sizeof(TerminationRequest))
    RtlCopyMemory(&s->termination, event->data, sizeof(TerminationRequest));
  mibOrdTblSet(s->head.ordTable, MIB_CONNECTION_STATE, 1);
  // An explicit termination cancels a waiting attempt. Otherwise terminationAnswered would start a
  // new association instead of reporting the end.
  s->reattemptPending = 0;
  switch (s->state) {
    case HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE:
    case HMAC_ICNCT_STATE_UNASSOCIATED:
      // No network exists, so the end is reported at once, without clearing the medium or asking
      // the lower MAC.
      prvhICnctPostConnectionTerminated(s, flow);
      prvhICnctVotePowerSave(s, 1);
      break;
    case HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED:
      // If the medium is being cleared for a termination, that sequence continues and posts the
      // report when it finishes. If it is being cleared for an association, the attempt is dropped
      // here, and later medium answers are ignored because the state has changed.
      if (s->stateAfterMediumCleared == HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION) {
        if (clearActiveMark(s) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
      } else {
        prvhICnctPostConnectionTerminated(s, flow);
        prvhICnctVotePowerSave(s, 1);
        s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
      }
      break;
    case HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP:
      // No medium clearing takes place here; the termination command goes out directly.
      prvhICnctStartTerminationSeq(s, flow);
      break;
    case HMAC_ICNCT_STATE_ASSOCIATED:
      s->stateAfterMediumCleared = HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION;
      s->mediumClear = s->mediumAnswered = 0;
      // As with a new attempt, the state stays associated if the clearing request cannot be
      // posted.
      if (postClearMedium(s, flow, kClearMediumLeaveIbss, 0, 0)) s->state = HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED;
      break;
    // A termination already in progress lands here. Nothing is sent again, but the stored request
    // and the cancelled attempt above still shape how it ends.
    default:
      break;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hICnctEvStationTableChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_STATION_TABLE_CHANGED) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  if (!record->data || record->length < sizeof(LONG)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  LONG peers;
  RtlCopyMemory(&peers, record->data, sizeof(peers));
  HicnctService* s = hicnctOf(service);
  bool connect = false, disconnect = false;
  {
    IcnctLock lock(s);
    if (s->state != HMAC_ICNCT_STATE_ASSOCIATED) BREADCRUMB();
    // A positive peer count means connected, zero or less means disconnected. The swap reports
    // changes alone: counts of 1, 2 and 0 produce one connect, nothing, and one disconnect.
    if (peers > 0)
      connect = icnctSwapMedia(s, 1, 0);
    else
      disconnect = icnctSwapMedia(s, 0, 1);
    if (connect) icnctIndicate(s, NDIS_STATUS_MEDIA_CONNECT);
    if (disconnect) icnctIndicate(s, NDIS_STATUS_MEDIA_DISCONNECT);
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- Common handlers ----------------------------------------------------------------------
NDIS_STATUS hICnctEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // A reset is followed by the setup-complete event. If it cannot be posted, a breadcrumb is left
  // and the handler still returns success.
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

void prvhICnctRadioOff(HicnctService* s) { mediaDisconnect(s, true); }

NDIS_STATUS hICnctEvPhyStateChange(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  // This event needs no data. It reports the disconnect and leaves the connection state as it is.
  if (event->id == HMAC_EV_RADIO_OFF_NO_SETUP) {
    prvhICnctRadioOff(s);
    return NDIS_STATUS_SUCCESS;
  }
  if (event->id != HMAC_EV_PHY_STATE_CHANGED && event->id != HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED)
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  UCHAR hardware = 1, software = 1;
  // Missing inner data is passed with length 0, so a stale length is never paired with a null
  // pointer. An answer that cannot be decoded changes nothing.
  if (!hmacDecodePhyState(static_cast<const UCHAR*>(record->data), record->data ? record->length : 0, &hardware,
                          &software))
    return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  // The radio works only with both switches on. Hardware 1 with software 0 therefore continues
  // below as radio off.
  if (hardware && software) return NDIS_STATUS_SUCCESS;
  s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
  prvhICnctRadioOff(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hICnctEvSuspend(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  // Before the NIC setup is complete there is no association to undo, and the state is left alone.
  if (!hmacAlPtIsNicSetupComplete(s->head.fp)) return NDIS_STATUS_SUCCESS;
  IcnctLock lock(s);
  if (s->ibssHandlersEnabled) {
    clearActiveMark(s);
    mediaDisconnect(s, false);
  }
  // The service stays in this state until a setup-complete or resume event runs
  // hICnctEvNicSetupComplete.
  s->state = HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hIcnctEvPanClearMedium(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  IcnctLock lock(s);
  // PAN may have the medium only while this service is unassociated. Every other state, including
  // the wait for setup, answers busy. The state itself does not change.
  const ULONG answer =
      s->state == HMAC_ICNCT_STATE_UNASSOCIATED ? HMAC_EV_PAN_ICNCT_MEDIUM_CLEAR : HMAC_EV_PAN_ICNCT_MEDIUM_BUSY;
  icnctPost(flow, answer, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hICnctEvNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  // The handler also serves the resume event, which skips this check and goes on to refresh the
  // address and state.
  if (event->id == HMAC_EV_NIC_SETUP_COMPLETE && !hmacAlPtIsNicSetupComplete(s->head.fp)) return NDIS_STATUS_SUCCESS;
  UCHAR address[6] = {};
  ULONG written = 0, needed = 0;
  FlowProcessor* lower = icnctLower(s);
  const NDIS_STATUS status =
      lower ? mmacAlMpQueryInformation(lower, OID_DOT11_CURRENT_ADDRESS, address, sizeof(address), &written, &needed)
            : STATUS_UNSUCCESSFUL;
  // Success alone is not enough: exactly six bytes must have been written, or the fallback address
  // is used.
  if (status == NDIS_STATUS_SUCCESS && written == sizeof(address)) {
    RtlCopyMemory(s->ownAddress, address, sizeof(address));
  } else {
    BREADCRUMB();
    const auto hex = [](char c) -> UCHAR {
      // Clearing bit 0x20 makes a letter upper case, so 'c' and 'C' both give 'C' - 'A' + 10 = 12.
      // Digits take the first branch.
      return static_cast<UCHAR>(c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10);
    };
    for (ULONG i = 0; i < 6; i++)
      s->ownAddress[i] = static_cast<UCHAR>(hex(kFallbackAddress[2 * i]) << 4 | hex(kFallbackAddress[2 * i + 1]));
  }
  // Reached with either address, so a failed query does not keep the service from accepting
  // attempts.
  s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
  return NDIS_STATUS_SUCCESS;
}

// These stay registered whatever the network type. They must include the connect attempt, since
// that handler is what enables the IBSS set when it is needed.
const Subscription kCommonHandlers[] = {
    {HMAC_EV_ATTEMPT_TO_CONNECT, hICnctEvAttemptToConnect},
    {HMAC_EV_RESET_COMPLETE, hICnctEvResetComplete},
    {HMAC_EV_RADIO_OFF_NO_SETUP, hICnctEvPhyStateChange},
    {HMAC_EV_PHY_STATE_CHANGED, hICnctEvPhyStateChange},
    {HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, hICnctEvPhyStateChange},
    {HMAC_EV_POLICY_UPDATED, hICnctEvPolicyUpdated},
    {HMAC_EV_ADAPTER_SETTINGS_UPDATED, hICnctEvPolicyUpdated},
    {HMAC_EV_BSS_ENTRY_CHANGED, hICnctEvBssEntryChanged},
    {HMAC_EV_SUSPEND, hICnctEvSuspend},
    {HMAC_EV_PAN_CLEAR_MEDIUM, hIcnctEvPanClearMedium},
};

// Unlike the IBSS set, one failed registration does not stop the rest; each failure leaves a
// breadcrumb.
void prvhICnctRegisterCommonHandlers(HicnctService* s) {
  for (const Subscription& sub : kCommonHandlers)
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, sub.eventId, s->head.serviceId, sub.handler) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
}

// Runs on the init event, when the MIB tables are expected to exist, and stores their pointers in
// the service head for the other handlers. If a table is missing, nothing is stored and no further
// handlers are registered.
NDIS_STATUS hICnctEvInitialize(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!checked(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  Mib* mib = service->fp ? service->fp->mib : nullptr;
  if (!mib || !mib->bssTable || !mib->ordTable || !mib->varLenTable || !mib->regIntTable)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  service->mib = mib;
  service->bssTable = mib->bssTable;
  service->ordTable = mib->ordTable;
  service->varLenTable = mib->varLenTable;
  service->regIntTable = mib->regIntTable;
  const ULONG priority = mibRegTblGet(mib->regIntTable, kIcnctRegConnectionPriority);
  s->forceWiFiCompatibility = mibRegTblGet(mib->regIntTable, kIcnctRegForceWiFiCompatibility) ? 1 : 0;
  // With other priorities the IBSS set stays off until an attempt names an independent network.
  if (priority == 0 || priority == 3) prvhICnctEnableIbssHandlers(s);
  prvhICnctRegisterCommonHandlers(s);
  return NDIS_STATUS_SUCCESS;
}

// Supplies the table locks that prvhICnctUpdateMatchingPriorityForAll requires. The caller here
// already holds the service lock, so this function must not take it.
NDIS_STATUS prvhICnctUpdateMatchingPriorityForAllLocked(HicnctService* s, FlowContext* flow) {
  IcnctTableLock tables(s->head.mib, true);
  if (!tables.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return prvhICnctUpdateMatchingPriorityForAll(s, flow);
}

}  // namespace

// ---- Shared helpers -----------------------------------------------------------------------
FlowProcessor* icnctLower(HicnctService* s) {
  FlowProcessor* fp = s->head.fp;
  return fp && fp->adapter ? fp->adapter->lowerFp : nullptr;
}

ULONG icnctLowerOrd(HicnctService* s, USHORT ordinal) { return hmacAlPtQueryOrdinal(s->head.fp, ordinal); }

NDIS_STATUS icnctLowerSetOrd(HicnctService* s, USHORT ordinal, ULONG value) {
  FlowProcessor* lower = icnctLower(s);
  if (!lower) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return mmacAlMpSetOrdinal(lower, ordinal, 0, &value, sizeof(value));
}

NDIS_STATUS icnctLowerCommand(HicnctService* s, ULONG oid, void* buffer, ULONG length) {
  FlowProcessor* lower = icnctLower(s);
  if (!lower) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG read = 0, needed = 0;
  return mmacAlMpSetInformation(lower, oid, buffer, length, &read, &needed);
}

NDIS_STATUS icnctTryPost(FlowContext* flow, ULONG eventId, const void* data, ULONG length) {
  void* copy = nullptr;
  // The copy lets callers pass records from their own stack. Null data or zero length posts the
  // event without data, and the length is then reported as 0.
  if (data && length) {
    copy = cfAllocate(flow, length);
    if (!copy) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    RtlCopyMemory(copy, data, length);
  }
  if (cfCreateAndPostEvent(flow, eventId, 0, copy, copy ? length : 0) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// For callers that carry on even if the event is lost; icnctTryPost has already left the
// breadcrumb.
void icnctPost(FlowContext* flow, ULONG eventId, const void* data, ULONG length) {
  icnctTryPost(flow, eventId, data, length);
}

void icnctPostFailure(FlowContext* flow, ULONG reason) {
  AssociationFailureRecord record{};
  record.reason = reason;
  icnctPost(flow, HMAC_EV_ASSOCIATION_FAILURE, &record, sizeof(record));
}

void icnctPostPriority(FlowContext* flow, const MibBssKey* key) {
  icnctPost(flow, HMAC_EV_BSS_PRIORITY_UPDATED, key, sizeof(*key));
}

void icnctIndicate(HicnctService* s, ULONG code) {
  // The line number passed is this one for every caller, so it does not tell which handler raised
  // the status.
  hmacAlMpIndicateStatusExWithPort(s->head.fp, code, nullptr, 0, kName, __LINE__, 0);
}

bool icnctRxon(HicnctService* s, ULONG* flags, USHORT* channel) {
  RxOnParams rxon{};
  USHORT length = sizeof(rxon);
  // The length goes in as the buffer size and comes back as the size delivered. A short record is
  // refused, and the outputs are not written.
  if (hmacAlPtQueryOrdinal(s->head.fp, MIB_VL_RXON_SENT, &rxon, &length) != NDIS_STATUS_SUCCESS ||
      length < sizeof(rxon))
    return false;
  *flags = rxon.flags;
  *channel = rxon.channel;
  return true;
}

bool icnctSwapMedia(HicnctService* s, ULONG from, ULONG to) {
  MibOrdinalTable* t = s->head.ordTable;
  // The ordinal is checked against the table's highest index before the direct access to the
  // values array.
  if (!t || MIB_MEDIA_CONNECT_STATUS > t->highestOrdinal) return false;
  // The exchange returns the former value, so equality with from means this call made the change.
  // With the word at 1, a swap from 0 to 1 returns 1 and the result is false.
  return static_cast<ULONG>(InterlockedCompareExchange(&t->values[MIB_MEDIA_CONNECT_STATUS], static_cast<LONG>(to),
                                                       static_cast<LONG>(from))) == from;
}

ULONG icnctHeardAtim(const BssDescription* d) {
  const IeList* list = icnctList(&d->ie, kIeIdIbssParams);
  // A parameter set shorter than its 2-byte window counts absent.
  if (!list->first || !list->first->element || list->first->element[1] < 2) return 0;
  // Bytes 0 and 1 hold the element's id and length, so the body starts at index 2. The window is
  // little-endian and just its low byte is read: a value of 300 (0x012C) yields 44.
  return list->first->element[2];
}

bool icnctErp(const BssDescription* d, UCHAR* out) {
  const IeList* list = icnctList(&d->ie, kIeIdErp);
  // An empty ERP element counts absent.
  if (!list->first || !list->first->element || list->first->element[1] < 1) return false;
  *out = list->first->element[2];
  return true;
}

// Installed as the service's free function. The head is the first member of the context, so this
// pointer is also the start of the allocation.
NDIS_STATUS hICnctRemoveService(MacService* service) {
  if (!service) return STATUS_UNSUCCESSFUL;
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// Creates the context and registers just the init, setup-complete and resume events; the remaining
// handlers follow during initialization. Ownership passes to the caller through out, with freeFn
// as the way to release it.
NDIS_STATUS hICnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HicnctService* s = nullptr;
  for (ULONG i = 0; i < kAllocateTries && !s; i++)
    s = static_cast<HicnctService*>(OsAllocateZeroedMemory(sizeof(HicnctService)));
  if (!s) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hICnctRemoveService;
  // Ensures at build time that the name fits, including its terminating zero, so the copy cannot
  // overrun the field.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  KeInitializeSpinLock(&s->lock);
  s->termination.reason = kIcnctTerminateNoReason;
  // Starts as disconnected. A value of 0 would mean connected, and the first peer would then cause
  // no connect indication.
  if (fp->mib && fp->mib->ordTable) mibOrdTblSet(fp->mib->ordTable, MIB_MEDIA_CONNECT_STATUS, 1);
  if (emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_INIT, serviceId, hICnctEvInitialize) != NDIS_STATUS_SUCCESS ||
      emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_NIC_SETUP_COMPLETE, serviceId, hICnctEvNicSetupComplete) !=
          NDIS_STATUS_SUCCESS ||
      emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_RESUME, serviceId, hICnctEvNicSetupComplete) !=
          NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
