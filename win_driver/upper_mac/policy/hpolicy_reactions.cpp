// The policy's reactions to scan and connection results: scan completion, the ad hoc radar
// wait, association results, borderline APs, terminations, the encrypted link, changed
// BSS entries and priorities, settings, ad hoc peers and link down.
#include <cstring>

#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"
#include "win_driver/upper_mac/policy/hpolicy_ccx.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"

// Moves the policy's state machine on when scans, radar waits, associations, terminations and BSS
// table changes report their results. prvhPolicyRegisterReactionEvents installs the handlers of a
// fixed table, while association success adds those that belong to a live connection and
// termination disables its roaming ones. The handlers share the state and subState fields, the
// active and candidate records of the BSS table and the exclude list, and work on them under
// PolicyLocks. Roam events and CRAD indications are raised with those locks released, so code that
// continues afterwards takes the locks again and looks its entries up afresh.
NDIS_STATUS hPolicyStationTableChangedEvent(MacService* service, FlowContext* flow, MacEvent* event);

namespace {

// This is bit 17, the same bit that a termination with reason 17 sets through 1u << r.
constexpr ULONG kExcludeAssociationFailure = 0x20000;
constexpr ULONG kExcludeBorderline = 0x20000000;
// Bits 17 to 25 and bit 31. An encrypted link thus lifts the association failure exclusion and
// those of termination reasons 17 to 25, but leaves the borderline bit 29 and the bits of reasons
// 1 and 7.
constexpr ULONG kExcludeClearedWhenEncrypted = 0x83FE0000;
constexpr ULONG kLastApReportDelayMs = 100;

bool isMatching(LONG state) {
  return state == POLICY_MANAGER_MATCHING_POLICY || state == POLICY_MANAGER_RE_MATCHING_POLICY;
}
bool isRadioOff(LONG state) {
  return state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED || state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED;
}
bool allZero(const MibBssKey& key) {
  static constexpr MibBssKey kZero{};
  return std::memcmp(&key, &kZero, sizeof(key)) == 0;
}
// Accepts a null record, so the result of a table lookup can be passed in unchecked. The pointer
// leads to the table's own entry, so callers copy what they need before giving up the locks.
BssDescription* descriptionOf(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<BssDescription*>(field);
}
void* recordOfKey(HmacPolicyService* p, const MibBssKey* key) {
  void* record = nullptr;
  if (mibBssTblFindRecord(p->bssTable, key, &record) != NDIS_STATUS_SUCCESS) return nullptr;
  return record;
}
// Sets the states and starts no work; a caller that wants a new selection follows it with an
// examination of the active policy or a candidate scan.
void restartMatching(HmacPolicyService* p) {
  p->state = POLICY_MANAGER_MATCHING_POLICY;
  p->subState = POLICY_MANAGER_MATCHING_AP_SELECTION;
}
NDIS_STATUS postByte(FlowContext* flow, ULONG eventId, UCHAR value) {
  auto* data = static_cast<UCHAR*>(cfAllocate(flow, 1));
  if (!data) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *data = value;
  return cfCreateAndPostEvent(flow, eventId, 0, data, 1);
}
// The answer comes back to hPolicyScanCompleteEvent as a scan completion whose cause is
// HMAC_EV_CLEAR_MEDIUM.
NDIS_STATUS postClearMedium(FlowContext* flow, ULONG band, ULONG channel) {
  auto* request = static_cast<ClearMediumRequest*>(cfAllocate(flow, sizeof(ClearMediumRequest)));
  if (!request) return STATUS_INSUFFICIENT_RESOURCES;
  *request = {4, band, channel, 0};
  return cfCreateAndPostEvent(flow, HMAC_EV_CLEAR_MEDIUM, 0, request, sizeof(*request));
}
// Excludes the entry with `bits` and re-ranks it; the caller holds the locks.
void excludeAndRematch(HmacPolicyService* p, FlowContext* flow, const ActivePolicy* policy, BssDescription* e,
                       ULONG bits) {
  // The exclusion is entered before the two priority calculations so that they can take it into
  // account. If entering it fails, the entry is still ranked again.
  ExcludeEntry request{};
  excludeKeyFromBssKey(&e->key, &request);
  request.flags = bits;
  if (excludeTblAddToExcludeList(p, flow, &request) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  prvhPolicyUpdateBssEntryMatchingPriority(p, policy, e, flow);
  prvhPolicyCalcBssEntryPriority(p, e, nullptr);
}
NDIS_STATUS sendRfKillDisassociate(HmacPolicyService* p) {
  return policyLowerCommand(p, MMAC_CMD_DISASSOCIATE_RF_KILL, nullptr, 0, false);
}

// ---- 1-3: scans and the ad hoc radar wait ----------------------------------------------------
NDIS_STATUS hPolicyScanCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  p->m.roamScanPending = 0;
  // A full scan asked for by the roaming machine has ended too: the next request may post.
  p->m.fullScanPending = 0;
  const bool scanEnded = event->id == HMAC_EV_SCAN_COMPLETE;
  if (scanEnded) {
    // Stays 0 when the payload is missing or too short, and the event then counts as an ordinary
    // scan result.
    ULONG cause = 0;
    if (event->data && event->length >= sizeof(ULONG)) std::memcpy(&cause, event->data, sizeof(cause));
    if (cause == HMAC_EV_CLEAR_MEDIUM || cause == HMAC_EV_CLEAR_MEDIUM_HALT) {
      // Not a scan result. While an ad hoc start waits for the medium it is the answer to
      // the policy's own request: the medium is clear and the radar wait starts.
      if (cause != HMAC_EV_CLEAR_MEDIUM) return NDIS_STATUS_SUCCESS;
      PolicyLocks locks(p, true, true, true);
      if (locks.held && p->state == POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM) prvhPolicyTriggerRadarDetection(p, flow);
      return NDIS_STATUS_SUCCESS;
    }
    // The scan ended by itself, so its timer is stopped; otherwise the timer would run this
    // handler a second time for the same scan.
    policyCancelTimer(p, HMAC_EV_POLICY_SCAN_TIMER);
  }
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return NDIS_STATUS_SUCCESS;
  const ULONG fips = policyOrd(p, MIB_FIPS_MODE);
  const LONG s = p->state;
  // A candidate scan belongs to a selection already under way, so matching continues directly,
  // under the locks, and no roam event is raised.
  if (isMatching(s) && p->subState == POLICY_MANAGER_MATCHING_CANDIDATE_SCAN)
    return prvhPolicyMatchingCollectInfo(p, flow, (fips & 2) != 0);
  if (isMatching(s) || s == POLICY_MANAGER_IDLE_WAIT_SCAN || s == POLICY_MANAGER_POLICY_APPLIED ||
      s == POLICY_MANAGER_NO_MATCH) {
    // The wait is over before the roam event is raised, so the roam code sees NO_MATCH and not a
    // pending scan.
    if (s == POLICY_MANAGER_IDLE_WAIT_SCAN) p->state = POLICY_MANAGER_NO_MATCH;
    locks.release();
    // Tells the roam code whether a scan really finished (1) or the timer ran out (0).
    const UCHAR byScan = scanEnded ? 1 : 0;
    hPolicySetRoamEvent(p, flow, RoamEvent::SCAN_COMPLETE, &byScan);
    if (cfCreateAndPostEvent(flow, HMAC_EV_POLICY_SCAN_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  if (s == POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM) prvhPolicyTriggerRadarDetection(p, flow);
  return NDIS_STATUS_SUCCESS;
}

// The active policy's mode (5 without one) and the state; the radar wait ends.
void endRadarWait(HmacPolicyService* p, ULONG* mode, LONG* state) {
  *mode = 5;
  *state = -1;
  PolicyLocks locks(p, true, false, true);
  // Without the lock the caller gets mode 5 and state -1, which match none of the tests made on
  // them, and radarWait is left alone. State -1 is also the result when there is no active policy.
  if (!locks.held) return;
  if (const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p)) {
    *mode = policy->infrastructureMode;
    *state = p->state;
  }
  p->radarWait = 0;
}

// The radar wait ran its course. With a chosen ad hoc channel the network is created now; with
// channel 0 the active entry is ranked again instead.
NDIS_STATUS hPolicyRDCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  ULONG mode;
  LONG s;
  endRadarWait(p, &mode, &s);
  if (s == POLICY_MANAGER_IDLE_WAIT_INIT || isRadioOff(s)) return NDIS_STATUS_SUCCESS;
  if (p->adhocChannel != 0) {
    // Mode 0 is the ad hoc mode. Another mode, or a policy already applied, leaves nothing to
    // create.
    if (s == POLICY_MANAGER_POLICY_APPLIED || mode != 0) return NDIS_STATUS_SUCCESS;
    if (p->adhocJoinOnly) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    static constexpr UCHAR kZero = 0;
    hPolicySetRoamEvent(p, flow, RoamEvent::CREATE_IBSS, &kZero);
    return NDIS_STATUS_SUCCESS;
  }
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  BssDescription* active = descriptionOf(p, mibBssTblGetActive(p->bssTable));
  if (!active) return STATUS_UNSUCCESSFUL;
  prvhPolicyCalcBssEntryPriority(p, active, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// Radar was seen during the wait, so the channel is given up: pick another, then either wait again
// or create the network at once.
NDIS_STATUS hPolicyRadarDetectedEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  ULONG mode;
  LONG s;
  endRadarWait(p, &mode, &s);
  if (p->state != POLICY_MANAGER_IDLE_WAIT_RADAR) return NDIS_STATUS_SUCCESS;
  // Stops the pending completion event; left running, it would let hPolicyRDCompleteEvent create
  // the network on the channel where radar was just seen.
  policyCancelTimer(p, HMAC_EV_RADAR_DETECTION_COMPLETE);
  // Creating a network is open to this station only in ad hoc mode and when it is not limited to
  // joining.
  const bool notOurs = mode != 0 || p->adhocJoinOnly;
  if (p->adhocChannel != 0) {
    if (notOurs) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
  } else {
    // Channel 0 means the wait concerned the active entry, so that entry loses its active mark. A
    // station that may not create a network goes back to matching here.
    PolicyLocks locks(p, false, true, false);
    if (notOurs) {
      BREADCRUMB();
      restartMatching(p);
      return locks.held ? mibBssTblUnSetActive(p->bssTable) : STATUS_UNSUCCESSFUL;
    }
    if (locks.held) mibBssTblUnSetActive(p->bssTable);
  }
  const NDIS_STATUS status = prvhPolicyGetIbssChannelBand(p);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PolicyLocks locks(p, true, false, false);
  // endRadarWait cleared this field, so a nonzero value comes from the channel selection just made
  // and asks for another wait.
  if (p->radarWait != 0) {
    prvhPolicyTriggerRadarDetection(p, flow);
    return status;
  }
  locks.release();
  static constexpr UCHAR kZero = 0;
  hPolicySetRoamEvent(p, flow, RoamEvent::CREATE_IBSS, &kZero);
  return status;
}

// ---- 4-6: association results -----------------------------------------------------------------
void markActiveNeighbor(HmacPolicyService* p, const MibBssKey& key) {
  NeighborList* directed = policyDirectedRoamList(p);
  NeighborList* neighbors = policyNeighborList(p);
  // Both marks are cleared first, so at most one list has an active neighbor afterwards. The
  // directed list is searched first and wins when both hold the key.
  directed->active = nullptr;
  neighbors->active = nullptr;
  for (NeighborList* list : {directed, neighbors}) {
    // Caps the stored count at the array size, so a larger count cannot take the loop past the
    // entries.
    const ULONG n = list->count < kNeighborListEntries ? list->count : kNeighborListEntries;
    for (ULONG i = 0; i < n; i++) {
      if (std::memcmp(&list->entries[i].key, &key, sizeof(key)) == 0) {
        list->active = &list->entries[i];
        return;
      }
    }
  }
}

// Records the new connection, then arms what watches it: missed beacons and the roam trigger tick
// for infrastructure mode, station table changes otherwise.
NDIS_STATUS hPolicyAssociationSuccessEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  p->firstConnection = 0;
  policySetOrd(p, MIB_CONNECT_SCAN_MODE, 0);
  p->associationResultReceived = 1;
  p->m.terminatedOnFailure = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG mode = 0;
  MibBssKey key{};
  {
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    const BssDescription* e = descriptionOf(p, mibBssTblGetActive(p->bssTable));
    const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
    if (!e || !policy) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    key = e->key;
    mode = policy->infrastructureMode;
    // Only a matching policy becomes applied and raises the association indication; in another
    // state just the bookkeeping below is done.
    if (isMatching(p->state)) {
      p->state = POLICY_MANAGER_POLICY_APPLIED;
      policySetOrd(p, MIB_CONNECTION_STATE, 0);
      locks.release();
      status = hPolicySetCradIndicationEventEx(p, flow, CradEvent::ASSOCIATION_SUCCESS, event->data, 0);
      // Taken again because the fields below are shared. The result goes into locks.held, so the
      // guard knows at the end of the block whether there is anything to release.
      locks.held = prvhPolicyAquireMibAndPolicyLock(p, &locks.request, true, true, true) == NDIS_STATUS_SUCCESS;
    }
    // A successful association ends the count of borderline failures, so later ones start again
    // from zero.
    std::memset(&p->borderlineKey, 0, sizeof(p->borderlineKey));
    p->borderlineFailures = 0;
    p->m.lastAssociatedKey = key;
  }
  EventManager* em = p->head.fp->eventManager;
  if (mode == 1) {
    p->m.perFirstTick = 1;
    ULONG interval = 0, unit = 0;
    const NDIS_STATUS a = policyLowerGet(p, static_cast<USHORT>(MIB_BEACON_INTERVAL), &interval);
    const NDIS_STATUS b = policyLowerGet(p, static_cast<USHORT>(MIB_BEACON_TIMER_UNIT), &unit);
    status |= a | b;
    p->triggers.beaconInterval = a == NDIS_STATUS_SUCCESS ? static_cast<USHORT>(interval) : 0;
    // Infrastructure mode does not follow station table changes; this removes the handler an
    // earlier ad hoc connection may have registered.
    emDisableHandlerForEvent(em, HMAC_EV_STATION_TABLE_CHANGED, kPolicyServiceId);
    emRegisterHandlerForEvent(em, HMAC_EV_MISSED_BEACONS, kPolicyServiceId, hPolicyConsecMissedBcons);
    // An unread or zero unit counts one beacon per interval rather than dividing by zero.
    const USHORT u = static_cast<USHORT>(unit);
    // Adds one whole unit to the interval and then divides. An interval of 100 with a unit of 30
    // gives 130 / 30 = 4, and with a unit of 50 gives 150 / 50 = 3.
    p->m.beaconUnits = (b != NDIS_STATUS_SUCCESS || u == 0)
                           ? 1
                           : static_cast<USHORT>(static_cast<USHORT>(static_cast<USHORT>(interval) + u) / u);
    emRegisterHandlerForEvent(em, HMAC_EV_ROAM_TRIGGER_TIMER, kPolicyServiceId, hPolicyRoamTriggerTimerEvent);
    const NDIS_STATUS tick = cfCreateAndPostDelayedEvent(flow, HMAC_EV_ROAM_TRIGGER_TIMER, nullptr, 0, kRoamTriggerTickMs, 1);
    if (tick != NDIS_STATUS_SUCCESS) BREADCRUMB();
    status |= tick;
  } else {
    p->m.beaconUnits = 1;
    emRegisterHandlerForEvent(em, HMAC_EV_STATION_TABLE_CHANGED, kPolicyServiceId, hPolicyStationTableChangedEvent);
  }
  emRegisterHandlerForEvent(em, HMAC_EV_SET_ROAMING_TRIGGER, kPolicyServiceId, hPolicySetRoamingTriggerEv);
  emRegisterHandlerForEvent(em, HMAC_EV_SET_ROAMING_TRIGGER_ADDTS, kPolicyServiceId, hPolicySetRoamingTriggerEv);
  {
    PolicyLocks locks(p, true, false, false);
    markActiveNeighbor(p, key);
  }
  return status;
}

NDIS_STATUS hPolicyAssociationFailureEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(AssociationFailureRecord)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  AssociationFailureRecord record;
  std::memcpy(&record, event->data, sizeof(record));
  // A refusal is still an answer from the access point, so it counts as a received result; other
  // failures leave the flag as it was.
  if (record.reason == HCNCT_FAIL_ASSOC_REFUSED) p->associationResultReceived = 1;
  LONG state;
  {
    PolicyLocks locks(p, true, true, true);
    state = p->state;
    const bool present = locks.held && prvhPolicyActivePolicyLocked(p) &&
                         descriptionOf(p, mibBssTblGetCandidate(p->bssTable));
    if (present) {
      locks.release();
      hPolicySetCradIndicationEventEx(p, flow, CradEvent::ASSOCIATION_FAIL, event->data, 0);
      locks.held = prvhPolicyAquireMibAndPolicyLock(p, &locks.request, true, true, true) == NDIS_STATUS_SUCCESS;
      // The policy and the candidate may have changed while the locks were free, so both are
      // fetched again and the pointers are checked anew.
      const ActivePolicy* policy = locks.held ? prvhPolicyActivePolicyLocked(p) : nullptr;
      BssDescription* e = locks.held ? descriptionOf(p, mibBssTblGetCandidate(p->bssTable)) : nullptr;
      if (policy && e) {
        UCHAR listed = 0, excluded = 0;
        ULONG failures = 0;
        if (excludeTblIsDetectedAsExcludeAp(p, policy->leapRogueMode, &e->key, &listed, &excluded, &failures) !=
            NDIS_STATUS_SUCCESS)
          BREADCRUMB();
        // The borderline case: the authentication frame could not be sent, the access point is not
        // excluded and its failure count is exactly 2. Anything else gets the ordinary association
        // failure exclusion.
        if (record.reason == HCNCT_FAIL_AUTH_TX_FAILED_83 && !excluded && failures == 2) {
          bool post = true;
          // Counts borderline failures in a row for one access point; a different key starts again
          // at 1. Failures 1, 2 and 3 post HMAC_EV_BORDERLINE_AP, which gives the access point
          // another chance. The fourth makes the count 4, clears it and excludes the access point
          // with the borderline bit.
          if (std::memcmp(&p->borderlineKey, &e->key, sizeof(MibBssKey)) != 0) {
            p->borderlineKey = e->key;
            p->borderlineFailures = 1;
          } else if (++p->borderlineFailures > 3) {
            std::memset(&p->borderlineKey, 0, sizeof(p->borderlineKey));
            p->borderlineFailures = 0;
            policySetOrd(p, MIB_CONNECTION_STATE, 0x80000004);
            excludeAndRematch(p, flow, policy, e, kExcludeBorderline);
            post = false;
          }
          if (post && cfCreateAndPostEvent(flow, HMAC_EV_BORDERLINE_AP, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
            BREADCRUMB();
        } else {
          excludeAndRematch(p, flow, policy, e, kExcludeAssociationFailure);
        }
      }
    }
  }
  // The roam did not complete, so hPolicyEncryptionReadyEvent must not count it later.
  p->m.roamCountPending = 0;
  // Uses the state read before the indication was raised. The examination is posted as an event
  // and so runs after this handler has let go of its locks.
  if (!isMatching(state)) return NDIS_STATUS_SUCCESS;
  return postByte(flow, HMAC_EV_EXAMINE_ACTIVE_POLICY, 0);
}

// Gives a borderline access point a fresh start: its association failure flag is lifted, the
// candidate mark removed and its table entry deleted.
NDIS_STATUS hPolicyHandleBorderlineAP(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  PolicyLocks locks(p, true, true, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  ExcludeEntry request{};
  excludeKeyFromBssKey(&p->borderlineKey, &request);
  excludeTblRemoveFromExcludeList(p, flow, &request, kExcludeAssociationFailure);
  const NDIS_STATUS status = mibBssTblUnSetCandidate(p->bssTable);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
  }
  // The entry goes even if the candidate mark could not be removed, and the count ordinal is
  // refreshed after the deletion to agree with the table.
  mibBssTblDelete(p->bssTable, &p->borderlineKey);
  utilUpdateBssCountOrdinal(p->bssTable, p->ord);
  return status;
}

// ---- 7-8: terminations ---------------------------------------------------------------------------
struct Terminated {
  bool have = false;
  MibBssKey key{};
  ULONG band = 0;
  UCHAR channel = 0;
  ULONG infrastructureType = 1;
};

// Re-creates our ad hoc network on a channel chosen anew (after its radar wait when the
// channel asks for one).
NDIS_STATUS recreateIbss(HmacPolicyService* p, FlowContext* flow, const Terminated& e) {
  const NDIS_STATUS status = prvhPolicyGetIbssChannelBand(p);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PolicyLocks locks(p, true, false, false);
  if (p->radarWait != 0) {
    // The state is set before the request goes out, because hPolicyScanCompleteEvent starts the
    // radar detection only if it finds this state when the medium is clear. The request names the
    // band and channel of the network that ended.
    p->state = POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM;
    if (postClearMedium(flow, e.band, e.channel) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return status;
  }
  locks.release();
  static constexpr UCHAR kZero = 0;
  hPolicySetRoamEvent(p, flow, RoamEvent::CREATE_IBSS, &kZero);
  return status;
}

// Serves as both question and answer: band and channel go in, and status, channel and radarWait
// are read back. The layout must stay four ULONGs, as the command passes it as raw bytes.
struct DfsAnswer {
  ULONG band;
  ULONG status;
  ULONG channel;
  ULONG radarWait;
};
static_assert(sizeof(DfsAnswer) == 16);

// Runs in three stages: stop everything that watched the link, leave early in states with nothing
// to rematch, then let the reason choose the next state. The switch mostly sets flags; deletion,
// examination and re-creation follow it in that order.
NDIS_STATUS hPolicyConnectionTerminatedEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(TerminationRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const auto* record = static_cast<const TerminationRequest*>(event->data);
  const ULONG r = record->reason;
  EventManager* em = p->head.fp->eventManager;
  // The roaming handlers go first and their timers next, so no tick or missed beacon is handled
  // for a link that has ended.
  for (ULONG id : {HMAC_EV_MISSED_BEACONS, HMAC_EV_ROAM_TRIGGER_TIMER, HMAC_EV_ROAM_SCAN_TIMER})
    emDisableHandlerForEvent(em, id, kPolicyServiceId);
  policyCancelTimer(p, HMAC_EV_ROAM_TRIGGER_TIMER);
  policyCancelTimer(p, HMAC_EV_ROAM_SCAN_TIMER);
  emDisableHandlerForEvent(em, HMAC_EV_SET_ROAMING_TRIGGER, kPolicyServiceId);
  emDisableHandlerForEvent(em, HMAC_EV_SET_ROAMING_TRIGGER_ADDTS, kPolicyServiceId);
  prvhPolicyNotifyResetRequest(p, flow, 0);
  hPolicyS51ConnectionTerminated(p, flow);
  // The compare-exchange consumes the release request, so it is honoured once even if two
  // terminations meet. The radio is given back only if it had been requested.
  if (InterlockedCompareExchange(&p->releaseRadioAtTermination, 0, 1) == 1 && p->radioRequested == 1) {
    prvhPolicyCoexReleaseRF(p, flow);
    InterlockedExchange(&p->radioRequested, 0);
  }
  LONG s;
  {
    PolicyLocks locks(p, true, false, false);
    s = p->state;
    hPolicyS32DisassociationEvent(&p->lastAp);
  }
  auto feedCrad = [&](ULONG crad) { return hPolicySetCradIndicationEventEx(p, flow, crad, record, 0); };
  // Without a running policy there is nothing to match again. Reason 11 is the policy's own
  // implicit termination and raises no indication here.
  if (s == POLICY_MANAGER_IDLE_WAIT_INIT || isRadioOff(s))
    return r == 11 ? NDIS_STATUS_SUCCESS : feedCrad(CradEvent::CONNECTION_TERMINATED);
  if (s == POLICY_MANAGER_POLICY_NOT_DEFINED) {
    if (r == 14) {
      sendRfKillDisassociate(p);
      return feedCrad(CradEvent::CONNECTION_TERMINATED);
    }
    return r == 11 ? NDIS_STATUS_SUCCESS : feedCrad(CradEvent::CONNECTION_TERMINATED);
  }
  // While the connect scan mode is set, this reason is only reported; the state and the BSS table
  // stay untouched.
  if (r == 13 && policyOrd(p, MIB_CONNECT_SCAN_MODE) != 0) {
    policySetOrd(p, MIB_CONNECTION_STATE, 0x10001);
    return feedCrad(CradEvent::CONNECTION_TERMINATED);
  }
  // A record that names no BSS gives the radio back before it forgets that it was asked for.
  if (allZero(record->key) && InterlockedExchange(&p->radioRequested, 0) == 1) prvhPolicyCoexReleaseRF(p, flow);

  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
  void* entryRecord = nullptr;
  // With no BSS named, the active entry is meant, or the candidate if the link ended before one
  // became active.
  if (allZero(record->key)) {
    entryRecord = mibBssTblGetActive(p->bssTable);
    if (!entryRecord) entryRecord = mibBssTblGetCandidate(p->bssTable);
  } else {
    entryRecord = recordOfKey(p, &record->key);
  }
  BssDescription* e = descriptionOf(p, entryRecord);
  Terminated t;
  if (e) t = {true, e->key, e->key.band, e->channel, e->infrastructureType};
  const ULONG mode = policy ? policy->infrastructureMode : 5;
  ULONG crad = CradEvent::CONNECTION_TERMINATED;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool deleteEntry = true, recreate = false, examine = false;
  UCHAR examineFlag = 0;
  switch (r) {
    case 7:
    case 1:
    case 17:
    case 22:
    case 18:
    case 19:
    case 20:
    case 21:
    case 23:
    case 24:
    case 25:
      // Reasons in this group blame the access point, so it is excluded with a bit of its own:
      // reason 18 sets 1 << 18 = 0x40000. That bit is in kExcludeClearedWhenEncrypted, whereas
      // reason 7 sets 0x80, which is not.
      if (r == 7) {
        policySetOrd(p, MIB_CONNECTION_STATE, 2);
        crad = CradEvent::CONNECTION_TERMINATED_OMX;
      } else if (r == 1 || r == 17 || r == 22) {
        crad = CradEvent::CONNECTION_TERMINATED_ASSC_FAIL;
      }
      if (e && policy) excludeAndRematch(p, flow, policy, e, 1u << r);
      [[fallthrough]];
    case 28:
      // Marks the end as a failure; the next successful association clears the mark.
      p->m.terminatedOnFailure = 1;
      [[fallthrough]];
    case 9:
    case 29:
    case 32:
    case 33:
      // Reasons that join here lead to a new selection with flag 1, while the default case asks
      // for one with flag 0.
      restartMatching(p);
      examine = true;
      examineFlag = 1;
      break;
    case 10:
      p->state = POLICY_MANAGER_NO_MATCH;
      break;
    // A roam: the indication for the old link is raised before the scan for the new one, which is
    // why the end of the function returns early for this reason.
    case 11: {
      locks.release();
      hPolicySetCradIndicationEventEx(p, flow, CradEvent::CONNECTION_TERMINATED_IMPLICIT, record, 0);
      locks.held = prvhPolicyAquireMibAndPolicyLock(p, &locks.request, true, true, true) == NDIS_STATUS_SUCCESS;
      if (!locks.held) return STATUS_UNSUCCESSFUL;
      // Counted as a roam only when the new link is encrypted; a failed association clears the
      // flag first.
      p->m.roamCountPending = 1;
      restartMatching(p);
      const MibBssKey candidate = p->m.roamCandidateKey;
      status = prvhPolicyMatchingCandidateScan(p, flow, &candidate);
      if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
      // A failed scan start is not passed on, so the termination itself still reports success.
      status = NDIS_STATUS_SUCCESS;
      break;
    }
    case 14:
      // The disassociate command goes to the lower layer with no lock held.
      locks.release();
      sendRfKillDisassociate(p);
      break;
    case 30:
      crad = CradEvent::CONNECTION_TERMINATED_IMPLICIT;
      if (!e) {
        if (!policy)
          p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
        else
          restartMatching(p);
        deleteEntry = false;
      } else if (!policy) {
        p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
      } else if (mode == 0) {
        // A priority of -1 means that the entry no longer matches the policy.
        bool stillMatches = prvhPolicyCalcBssEntryPriority(p, e, nullptr) != -1;
        if (stillMatches) {
          locks.release();
          // Asks whether the old channel may still be used. Only a zero status and the same
          // channel in the low byte count as agreement, so an answer naming another channel is
          // treated as a refusal.
          DfsAnswer q{t.band, 0, t.channel, 0};
          const bool answered = policyLowerCommand(p, kCmdDfsChannel, &q, sizeof(q), true) == NDIS_STATUS_SUCCESS &&
                                q.status == 0 && (q.channel & 0xFF) == t.channel;
          locks.held = prvhPolicyAquireMibAndPolicyLock(p, &locks.request, true, true, true) == NDIS_STATUS_SUCCESS;
          if (!locks.held) return STATUS_UNSUCCESSFUL;
          // The channel can be used at once, so the radio is requested for the same BSS. Returning
          // here skips the deletion below and keeps the entry for the new attempt.
          if (answered && q.radarWait == 0) {
            restartMatching(p);
            locks.release();
            if (prvhPolicyCoexRequestRF(p, flow, &t.key) != NDIS_STATUS_SUCCESS) BREADCRUMB();
            return feedCrad(CradEvent::CONNECTION_TERMINATED_IMPLICIT);
          }
          if (answered) {
            p->adhocBand = 3;
            p->adhocChannel = 0;
            p->radarWait = q.radarWait;
            p->state = POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM;
            if (postClearMedium(flow, t.band, t.channel) != NDIS_STATUS_SUCCESS) BREADCRUMB();
            break;
          }
          // The channel was refused, so the network is handled like one that no longer matches: a
          // station limited to joining matches again, others create a new network.
          mibBssTblUnSetActive(p->bssTable);
          stillMatches = false;
        }
        if (!stillMatches) {
          if (p->adhocJoinOnly) {
            restartMatching(p);
            examine = true;
            examineFlag = 0;
          } else {
            recreate = true;
          }
        }
      } else if (mode == 1) {
        restartMatching(p);
      } else {
        BREADCRUMB();
        status = STATUS_UNSUCCESSFUL;
      }
      break;
    default:
      restartMatching(p);
      examine = true;
      examineFlag = 0;
      break;
  }
  // Only entries of type 0, the ad hoc kind, are deleted; infrastructure entries stay in the table
  // as candidates. The locks are taken again if the switch gave them up.
  if (deleteEntry && t.have && t.infrastructureType == 0) {
    if (!locks.held)
      locks.held = prvhPolicyAquireMibAndPolicyLock(p, &locks.request, true, true, true) == NDIS_STATUS_SUCCESS;
    if (locks.held) {
      mibBssTblDelete(p->bssTable, &t.key);
      utilUpdateBssCountOrdinal(p->bssTable, p->ord);
    }
  }
  // The examination and recreateIbss run without these locks; recreateIbss takes the one it needs
  // itself.
  locks.release();
  if (examine) status = prvhPolicyExamineActivePolicy(p, flow, examineFlag);
  if (recreate) status = recreateIbss(p, flow, t);
  if (r == 11) return status;
  const NDIS_STATUS fed = feedCrad(crad);
  // The indication's status is the usual result. For reason 30 a failure found earlier takes
  // precedence over it.
  return status != NDIS_STATUS_SUCCESS && r == 30 ? status : fed;
}

// Marks that a termination is on its way. The listed states have no connection attempt to wind
// down, or are already waiting, and keep their value.
NDIS_STATUS hPolicyTerminateConnectionEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  PolicyLocks locks(p, true, false, false);
  const LONG s = p->state;
  if (s != POLICY_MANAGER_IDLE_WAIT_INIT && s != POLICY_MANAGER_POLICY_NOT_DEFINED && s != POLICY_MANAGER_IDLE_WAIT_SCAN &&
      s != POLICY_MANAGER_WAITING_FOR_TERMINATION && !isRadioOff(s))
    p->state = POLICY_MANAGER_WAITING_FOR_TERMINATION;
  return NDIS_STATUS_SUCCESS;
}

// ---- 9-16 ---------------------------------------------------------------------------------------------
NDIS_STATUS hPolicyEncryptionReadyEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  {
    PolicyLocks locks(p, true, true, false);
    const BssDescription* e = locks.held ? descriptionOf(p, mibBssTblGetActive(p->bssTable)) : nullptr;
    if (e) {
      // A length over 32 becomes 0, so the copy cannot exceed the SSID's 32 bytes.
      UtilSsid ssid{e->key.ssidLength <= 32 ? e->key.ssidLength : 0, {}};
      std::memcpy(ssid.bytes, e->key.ssid, ssid.length);
      excludeTblClearFlagsBySsid(p, flow, kExcludeClearedWhenEncrypted, &ssid);
      p->exclusionAdded = 0;
    }
  }
  // Runs after the flags are cleared, so the entries are judged by the shortened exclude list.
  NDIS_STATUS status = prvhPolicyUpdateBssTableMatchingExclude(p, flow);
  if (policyOrd(p, MIB_CCX_MODE) != 0) {
    status = cfCreateAndPostDelayedEvent(flow, HMAC_EV_LAST_AP_REPORT_TIMEOUT, nullptr, 0, kLastApReportDelayMs, 0);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  } else {
    status |= hPolicyS32EncryptionReadyActions(p, flow);
  }
  // The flag was set when reason 11 began the roam, so a first connection or a failed attempt does
  // not raise the counter.
  if (p->m.roamCountPending == 1 && p->ord) mibOrdTblInterlockedIncrement(p->ord, MIB_QOS_REPORT_STATE, 1);
  p->m.roamCountPending = 0;
  p->m.roamScanPending = 0;
  p->m.fullScanPending = 0;
  emRegisterHandlerForEvent(p->head.fp->eventManager, HMAC_EV_ROAM_SCAN_TIMER, kPolicyServiceId,
                            hPolicyRoamScanTimerEvent);
  // The setting is in seconds and the delay in milliseconds: 30 becomes 30000.
  if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_ROAM_SCAN_TIMER, nullptr, 0, p->settings.roamScanTooOld * 1000, 1) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  p->m.linkReadyTime = static_cast<ULONG64>(now.QuadPart);
  return status;
}

NDIS_STATUS hPolicyExamineActivePolicy(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  // An event without a payload counts as flag 0, the value that postByte sends after a failed
  // association.
  const UCHAR first = event->data && event->length >= 1 ? *static_cast<const UCHAR*>(event->data) : 0;
  const LONG s = p->state;
  // In the remaining states, such as a radar wait or a pending termination, the request is
  // dropped.
  if (s == POLICY_MANAGER_IDLE_WAIT_INIT || isMatching(s) || s == POLICY_MANAGER_POLICY_APPLIED ||
      s == POLICY_MANAGER_NO_MATCH || s == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED)
    return prvhPolicyExamineActivePolicy(p, flow, first);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyBssEntryChangedEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MibBssKey)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const auto* key = static_cast<const MibBssKey*>(event->data);
  bool merge = false;
  {
    PolicyLocks locks(p, true, true, true);
    const ActivePolicy* policy = locks.held ? prvhPolicyActivePolicyLocked(p) : nullptr;
    void* record = policy ? recordOfKey(p, key) : nullptr;
    if (BssDescription* e = descriptionOf(p, record)) {
      prvhPolicyUpdateBssEntryMatchingPriority(p, policy, e, flow);
      // A merge is tried for a matching ad hoc entry other than the active one, and only while a
      // policy is applied. The test needs the record, so it is made under the locks, and the
      // events are posted afterwards.
      merge = e->infrastructureType == 0 && e->noMatch == 0 && record != mibBssTblGetActive(p->bssTable) &&
              p->state == POLICY_MANAGER_POLICY_APPLIED;
    }
  }
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_BSS_PRIORITY_UPDATED, 0, event->data, sizeof(MibBssKey));
  if (!merge) return status;
  const NDIS_STATUS merged = cfCreateAndPostEvent(flow, HMAC_EV_ATTEMPT_MERGE, 0, event->data, sizeof(MibBssKey));
  if (merged != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return merged;
}

NDIS_STATUS hPolicyBssEntryPriorityUpdatedEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MibBssKey)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const auto* key = static_cast<const MibBssKey*>(event->data);
  LONG s;
  {
    // The state changes under the policy lock (halt, policy changes on another processor).
    PolicyLocks locks(p, true, false, false);
    s = p->state;
  }
  // With a policy applied, the change matters if it hits the active entry or if a roam trigger is
  // pending. While the station is waiting or has no match, each change is passed on, since the
  // entry might be one to join.
  if (s == POLICY_MANAGER_POLICY_APPLIED) {
    bool isActive = false;
    LONG priority = 0;
    {
      PolicyLocks locks(p, false, true, false);
      BssDescription* active = locks.held ? descriptionOf(p, mibBssTblGetActive(p->bssTable)) : nullptr;
      if (!active) {
        BREADCRUMB();
        return NDIS_STATUS_SUCCESS;
      }
      priority = prvhPolicyCalcBssEntryPriority(p, active, nullptr);
      isActive = prvhPolicyIsBssEntryOfKey(active, key);
    }
    // The network in use no longer matches the policy, which calls for more than a new comparison.
    // Any other change is passed on only if a trigger flag is set.
    if (isActive && priority == -1)
      hPolicySetRoamEvent(p, flow, RoamEvent::INVALIDATE_ACTIVE_ENTRY, key);
    else if (p->roamTriggerFlags)
      hPolicySetRoamEvent(p, flow, RoamEvent::ENTRY_CHANGED, key);
  } else if (s == POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM || s == POLICY_MANAGER_IDLE_WAIT_RADAR ||
             s == POLICY_MANAGER_NO_MATCH) {
    hPolicySetRoamEvent(p, flow, RoamEvent::ENTRY_CHANGED, key);
  }
  return NDIS_STATUS_SUCCESS;
}

// Ranks the whole table again after a change of policy or adapter settings, both of which can
// alter what each entry is worth.
NDIS_STATUS hPolicyUpdateBssMatchingPriority(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
  if (!policy) return NDIS_STATUS_SUCCESS;
  // The iterator is part of the service and shared, so the locks must be held for the whole walk.
  MibRecordIterator* it = &p->iterator;
  if (mibBssTblGetAllRecordsInto(p->bssTable, kMibTypeStationPort, it) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  void* record = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
       s = mibRecordIteratorMoveNext(it, &record)) {
    BssDescription* e = descriptionOf(p, record);
    if (!e) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    // The walk stops at the first failure, so later entries keep their old priority and the caller
    // gets that status.
    status |= prvhPolicyUpdateBssEntryMatchingPriority(p, policy, e, flow);
    if (status != NDIS_STATUS_SUCCESS) break;
  }
  return status;
}

NDIS_STATUS hPolicyLinkDownEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  // Undone by the next successful association, which clears firstConnection and stores its own
  // key.
  p->firstConnection = 1;
  p->m.lastAssociatedKey = {};
  return NDIS_STATUS_SUCCESS;
}

struct ReactionRow {
  ULONG id;
  EventHandler handler;
};
// Two handlers appear twice: a finished scan and its timer share one, and so do policy and
// settings changes. Handlers tied to a live connection are absent here because
// hPolicyAssociationSuccessEvent registers them.
constexpr ReactionRow kReactions[] = {
    {HMAC_EV_SCAN_COMPLETE, hPolicyScanCompleteEvent},
    {HMAC_EV_POLICY_SCAN_TIMER, hPolicyScanCompleteEvent},
    {HMAC_EV_RADAR_DETECTION_COMPLETE, hPolicyRDCompleteEvent},
    {HMAC_EV_RADAR_DETECTED, hPolicyRadarDetectedEvent},
    {HMAC_EV_ASSOCIATION_SUCCESS, hPolicyAssociationSuccessEvent},
    {HMAC_EV_ASSOCIATION_FAILURE, hPolicyAssociationFailureEvent},
    {HMAC_EV_BORDERLINE_AP, hPolicyHandleBorderlineAP},
    {HMAC_EV_CONNECTION_TERMINATED, hPolicyConnectionTerminatedEvent},
    {HMAC_EV_PREPARE_TERMINATE_CONNECTION, hPolicyTerminateConnectionEvent},
    {HMAC_EV_ENCRYPTION_READY, hPolicyEncryptionReadyEvent},
    {HMAC_EV_EXAMINE_ACTIVE_POLICY, hPolicyExamineActivePolicy},
    {HMAC_EV_BSS_ENTRY_CHANGED, hPolicyBssEntryChangedEvent},
    {HMAC_EV_BSS_PRIORITY_UPDATED, hPolicyBssEntryPriorityUpdatedEvent},
    {HMAC_EV_POLICY_UPDATED, hPolicyUpdateBssMatchingPriority},
    {HMAC_EV_ADAPTER_SETTINGS_UPDATED, hPolicyUpdateBssMatchingPriority},
    {HMAC_EV_LINK_DOWN, hPolicyLinkDownEvent},
};

}  // namespace

// Registered only for connections outside infrastructure mode. The payload is nested: the event
// carries a StatusEventRecord, whose data is the StationChangeRecord, and each level's pointer and
// length are checked before use.
NDIS_STATUS hPolicyStationTableChangedEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const auto* status = static_cast<const StatusEventRecord*>(event->data);
  if (!status->data || status->length < sizeof(StationChangeRecord)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* station = static_cast<const StationChangeRecord*>(status->data);
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const bool removed = station->removed == 1;
  policySetOrd(p, MIB_CONNECTION_STATE, removed ? 2 : 0);
  // The peer's indications and the lower MAC's calls they make are made with no lock held.
  locks.release();
  // A removal passes on just the station's address, while an addition passes the whole record; a
  // receiver must tell them apart by the event before reading the data.
  if (removed)
    return hPolicySetCradIndicationEventEx(p, flow, CradEvent::STATION_TABLE_CHANGED_REMOVE, station->mac, 0);
  return hPolicySetCradIndicationEventEx(p, flow, CradEvent::STATION_TABLE_CHANGED_ADD, station, 0);
}

// Needs the event manager to be in place, as each row is registered with it under the policy's
// service id.
void prvhPolicyRegisterReactionEvents(HmacPolicyService* p) {
  EventManager* em = p->head.fp->eventManager;
  for (const ReactionRow& row : kReactions) emRegisterHandlerForEvent(em, row.id, kPolicyServiceId, row.handler);
}
