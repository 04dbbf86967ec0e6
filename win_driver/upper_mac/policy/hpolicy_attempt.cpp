// Connection attempts: the radio grant, the candidate step, the association-information
// window, the publication of the attempt, the connect watchdog, the teardown request and
// the parameters of an ad hoc network of our own.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace {

// Takes a chosen BSS to a published connection attempt and prepares the table entry for a network
// the station starts itself. prvhPolicyMatchingCandidateScan marks the candidate, then publishes
// at once, asks for a candidate scan, or opens a window for association information that
// hPolicyHandleAssocInfoEvent closes. The steps are tied together by state, subState and
// candidateKey, which change under the policy lock, and the armed and done flags of the watchdog
// decide whether an attempt may go on. For an ad hoc network prvhPolicyGetIbssChannelBand has to
// store a band and channel before prvhPolicyCreateBssEntry uses them, except in mode 2.
constexpr ULONG kAssocInfoHeader = 20;  // total length at 0, element length at 16, elements from 20
// The elements go into a 2,312-byte frame body after its fixed fields and other elements.
constexpr ULONG64 kAssocInfoMaxElements = 2288;

// Sub-states have a meaning only in these two states, so handlers test this before they look at
// subState.
bool isMatching(LONG state) {
  return state == POLICY_MANAGER_MATCHING_POLICY || state == POLICY_MANAGER_RE_MATCHING_POLICY;
}

// A vendor-specific element with the CCX OUI and type 3 or 11, read within the element.
bool hasCcxVersionElement(const BssDescription* entry) {
  const IeList& list = entry->ie.lists[IeKindTable[kIeIdVendor]];
  for (const IeListNode* n = list.first; n; n = n->next) {
    const UCHAR* e = n->element;
    // The length must cover the three OUI bytes and the type: with e[1] = 4 the last byte of the
    // element is e[5]. A shorter one is skipped, or the test below would read past its end.
    if (!e || e[0] != kIeIdVendor || e[1] < 4) continue;
    if (e[2] == 0x00 && e[3] == 0x40 && e[4] == 0x96 && (e[5] == 3 || e[5] == 11)) return true;
  }
  return false;
}

NDIS_STATUS indicateMediaConnect(HmacPolicyService* p) {
  FlowProcessor* fp = p->head.fp;
  if (!fp || !fp->adapter || !fp->adapter->adapterHandle) return NDIS_STATUS_SUCCESS;
  // No status map carries the media connect: it goes to the system as it is.
  adlIndicateStatusUnmapped(fp->adapter->adapterHandle, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0, 0);
  return NDIS_STATUS_SUCCESS;
}

// Marks the BSS as candidate and posts its key in flow memory, so the event does not depend on the
// caller's copy. Without memory the attempt is dropped: the manager goes back to
// POLICY_NOT_DEFINED and the caller sees success.
NDIS_STATUS prvhPolicyPublishAttemptToConnectEvent(HmacPolicyService* p, FlowContext* flow, const MibBssKey* key) {
  if (!key) return WDRV_STATUS_BAD_ARGUMENT;
  auto* data = static_cast<AttemptToConnectRecord*>(cfAllocate(flow, sizeof(AttemptToConnectRecord)));
  if (!data) {
    BREADCRUMB();
    p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
    return NDIS_STATUS_SUCCESS;
  }
  void* record = nullptr;
  // The key is looked up again because only the key is kept between the steps. If the BSS is no
  // longer in the table, nothing is posted.
  if (mibBssTblFindRecord(p->bssTable, key, &record) != NDIS_STATUS_SUCCESS || !record ||
      mibBssTblSetCandidate(p->bssTable, record) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *data = *key;
  ULONG kept = 0;
  // When this ordinal reads 1 it is cleared and only a media connect is indicated; no attempt
  // event is posted and associationResultReceived keeps its value.
  if (policyLowerGet(p, MIB_TX_POWER_HOLD, &kept) == NDIS_STATUS_SUCCESS && kept == 1) {
    policyLowerSet(p, MIB_TX_POWER_HOLD, 0);
    return indicateMediaConnect(p);
  }
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_ATTEMPT_TO_CONNECT, 0, data, sizeof(*data));
  p->associationResultReceived = 0;
  return status;
}

}  // namespace

// The caller holds the policy lock and the tables.
NDIS_STATUS prvhPolicyMatchingCollectInfo(HmacPolicyService* p, FlowContext* flow, bool force) {
  // An attempt ends here if the watchdog is both armed and done, or if the desired policy has any
  // flag set, such as POLICY_FLAG_UNDEFINED. A watchdog that is still running (armed 1, done 0)
  // lets it continue.
  if ((p->watchdogArmed && p->watchdogDone) || p->desired.flags != 0) {
    p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Clearing the armed flag matters as well as cancelling the timer: an expiry that still arrives
  // finds it 0 and changes nothing.
  p->watchdogArmed = p->watchdogDone = 0;
  policyCancelTimer(p, HMAC_EV_CONNECTION_START_WATCHDOG);
  // Empties the stored elements so that those of an earlier attempt are not used for this one.
  mibOrdVarLenTblSet(p->varLen, MIB_APP_ASSOC_INFO, 0, nullptr);
  hPolicySetCradIndicationEventEx(p, flow, CradEvent::ATTEMPT_TO_CONNECT, &p->candidateKey, 1);
  // With CCX mode 0 and no force there is no window and the attempt is published at once.
  // Otherwise the sub-state opens the window, and the timer makes sure it ends even if no
  // information arrives.
  if (policyOrd(p, MIB_CCX_MODE) == 0 && !force) return prvhPolicyPublishAttemptToConnectEvent(p, flow, &p->candidateKey);
  p->subState = POLICY_MANAGER_MATCHING_COLLECT_INFO;
  return policyArmTimer(p, HMAC_EV_ASSOC_INFO_COLLECT, kPolicyAssocInfoWindowMs);
}

namespace {

// Resets what belongs to the previous connection, then marks the record as candidate. The resets
// stay in place even when the key is not found and the call fails.
NDIS_STATUS prvhPolicyPrepareConnCandidate(HmacPolicyService* p, FlowContext* flow, const MibBssKey* key) {
  const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
  // Without an active policy the mode counts as infrastructure, so the beacon threshold is sent;
  // only mode 2 leaves it out.
  const ULONG mode = active ? active->infrastructureMode : 1;
  p->roamingPreventCount = 0;
  p->roamTriggerFlags = 0;
  if (mode != 2) {
    ULONG threshold = p->settings.consecutiveMissedBeacons;
    // The lower MAC's link quality does not take this command yet; a failure only leaves a breadcrumb.
    if (policyLowerCommand(p, kCmdBeaconNotificationThreshold, &threshold, sizeof(threshold), false) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  if (flow) {
    // The two lists are cleared just below, so a pending timed reset has no more work; its handler
    // and its timer are both withdrawn.
    if (p->neighborResetPending) {
      p->neighborResetPending = 0;
      emDisableHandlerForEvent(p->head.fp->eventManager, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER, kPolicyServiceId);
      policyCancelTimer(p, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER);
    }
    std::memset(p->ccxNeighborList, 0, sizeof(p->ccxNeighborList));
    std::memset(p->ccxDirectedRoamList, 0, sizeof(p->ccxDirectedRoamList));
  } else {
    BREADCRUMB();
  }
  void* record = nullptr;
  if (mibBssTblFindRecord(p->bssTable, key, &record) != NDIS_STATUS_SUCCESS || !record ||
      mibBssTblSetCandidate(p->bssTable, record) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The caller holds the policy lock and the tables.
NDIS_STATUS prvhPolicyMatchingCandidateScan(HmacPolicyService* p, FlowContext* flow, const MibBssKey* key) {
  // Chooses the next step for the key. Bit 1 of the FIPS mode forces the information window, a CCX
  // version element leads to a candidate scan request, and any other BSS is published directly.
  if (prvhPolicyPrepareConnCandidate(p, flow, key) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void* field = nullptr;
  if (mibBssTblGetFieldByBssKey(p->bssTable, ULONG{0}, key, &field) != NDIS_STATUS_SUCCESS || !field) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* entry = static_cast<const BssDescription*>(field);
  // Tests a single bit: modes 2 and 3 take this branch, mode 1 does not.
  if (policyOrd(p, MIB_FIPS_MODE) & 2) {
    p->candidateKey = *key;
    return prvhPolicyMatchingCollectInfo(p, flow, true);
  }
  if (hasCcxVersionElement(entry)) {
    // The key is saved because the attempt goes on from a later event, when the caller's key is no
    // longer at hand.
    p->candidateKey = *key;
    p->subState = POLICY_MANAGER_MATCHING_CANDIDATE_SCAN;
    auto* data = static_cast<AttemptToConnectRecord*>(cfAllocate(flow, sizeof(AttemptToConnectRecord)));
    if (!data) return NDIS_STATUS_SUCCESS;
    *data = *key;
    return cfCreateAndPostEvent(flow, HMAC_EV_CANDIDATE_SCAN_REQUEST, 0, data, sizeof(*data));
  }
  if (p->subState != POLICY_MANAGER_MATCHING_AP_SELECTION && p->subState != POLICY_MANAGER_MATCHING_WAIT_COEX_RF)
    BREADCRUMB();
  // The same stop test as in prvhPolicyMatchingCollectInfo, but here the caller gets a failure
  // status.
  if ((p->watchdogArmed && p->watchdogDone) || p->desired.flags != 0) {
    p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
    return STATUS_UNSUCCESSFUL;
  }
  p->watchdogArmed = p->watchdogDone = 0;
  policyCancelTimer(p, HMAC_EV_CONNECTION_START_WATCHDOG);
  hPolicySetCradIndicationEventEx(p, flow, CradEvent::ATTEMPT_TO_CONNECT, key, 1);
  return prvhPolicyPublishAttemptToConnectEvent(p, flow, key);
}

// Resumes the candidate that was waiting for the radio. The locks end with the inner block, so the
// roam event is raised without them. In mode 0 the result of the candidate step is returned; in
// the other modes the result of the roam event is.
NDIS_STATUS hPolicyCoexRFActiveEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG mode = 0;
  bool havePolicy = false;
  {
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    if (const ActivePolicy* active = prvhPolicyActivePolicyLocked(p)) {
      havePolicy = true;
      mode = active->infrastructureMode;
    }
    if (isMatching(p->state) && p->subState == POLICY_MANAGER_MATCHING_WAIT_COEX_RF) {
      // Works on a copy, so the key stays the same while the callee changes the policy context.
      const MibBssKey key = p->coexCandidateKey;
      status = prvhPolicyMatchingCandidateScan(p, flow, &key);
      if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
    }
  }
  if (!havePolicy) {
    BREADCRUMB();
    return status;
  }
  if (mode != 0) return hPolicySetRoamEvent(p, flow, RoamEvent::CANDIDATE_FOUND, nullptr);
  static constexpr UCHAR kZero = 0;
  hPolicySetRoamEvent(p, flow, RoamEvent::CREATE_IBSS, &kZero);
  return status;
}

NDIS_STATUS hPolicyCoexRFBusyEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const NDIS_STATUS status = prvhPolicyInvalidatePolicy(policyOf(service), flow, 1, 4, 29);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Serves both ends of the information window: the OID that delivers the elements and the timer
// that gives up waiting. Either one publishes the attempt, once.
NDIS_STATUS hPolicyHandleAssocInfoEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const OidEventRequest* r = nullptr;
  if (event->id == HMAC_EV_OID_APP_SET_ASSOC_INFO) {
    if (event->length < sizeof(OidEventRequest)) return NDIS_STATUS_INVALID_DATA;
    r = static_cast<const OidEventRequest*>(event->data);
  }
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  // A late time-out or information sent outside the window is ignored with success, so it cannot
  // publish a second attempt.
  if (!isMatching(p->state) || p->subState != POLICY_MANAGER_MATCHING_COLLECT_INFO) return NDIS_STATUS_SUCCESS;
  if (r) {
    // Checked before the window's time-out is cancelled: a malformed buffer is refused and
    // the window goes on, so the attempt is still published at its end.
    ULONG total = 0, elements = 0;
    const bool shaped = r->buffer && r->bufferLength >= kAssocInfoHeader;
    if (shaped) {
      std::memcpy(&total, r->buffer, sizeof(total));
      std::memcpy(&elements, static_cast<const UCHAR*>(r->buffer) + 16, sizeof(elements));
    }
    // The total must fit the buffer and equal the header plus the elements: 30 bytes of elements
    // need a total of 50. The sum is 64-bit because 0xFFFFFFF0 + 20 would wrap to 4 in 32 bits and
    // match a small total.
    if (!shaped || total > r->bufferLength || static_cast<ULONG64>(elements) + kAssocInfoHeader != total)
      return NDIS_STATUS_INVALID_DATA;
    if (static_cast<ULONG64>(elements) > kAssocInfoMaxElements) return NDIS_STATUS_INVALID_DATA;
    // If the store fails, only breadcrumbs are left and the attempt goes on to be published.
    if (mibOrdVarLenTblSet(p->varLen, MIB_APP_ASSOC_INFO, total, r->buffer) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      BREADCRUMB();
    }
  }
  policyCancelTimer(p, HMAC_EV_ASSOC_INFO_COLLECT);
  // Leaving COLLECT_INFO closes the window under the lock, before the attempt is published.
  p->subState = POLICY_MANAGER_MATCHING_SEND_ATC;
  const MibBssKey key = p->candidateKey;
  prvhPolicyPublishAttemptToConnectEvent(p, flow, &key);
  return NDIS_STATUS_SUCCESS;
}

// Ends the watchdog early and reports connection start as complete with a last argument of 0,
// where the expiry passes 1. It takes no lock itself. The done flag stays 1, but with armed back
// at 0 the stop tests no longer trigger.
NDIS_STATUS prvhPolicyCancelConnReqWD(HmacPolicyService* p, FlowContext* flow) {
  if (!p->watchdogArmed) return NDIS_STATUS_SUCCESS;
  p->watchdogDone = 1;
  policyCancelTimer(p, HMAC_EV_CONNECTION_START_WATCHDOG);
  hPolicySetCradIndicationEventEx(p, flow, CradEvent::IND_CONN_START_COMPLETE, nullptr, 0);
  p->watchdogArmed = 0;
  return NDIS_STATUS_SUCCESS;
}

// On expiry gives up the connection request: it reports completion, marks the desired policy
// undefined and drops the accumulated SSID list and the borderline record. The reset of the
// internals and the release of the radio follow once the locks are gone.
NDIS_STATUS prvhPolicySendConnStartComplHandleWatchdog(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_CONNECTION_START_WATCHDOG) BREADCRUMB();
  HmacPolicyService* p = policyOf(service);
  {
    PolicyLocks locks(p, true, true, true);
    // The armed flag is read under the lock, since an attempt or a cancel may have cleared it
    // after the timer fired.
    if (!locks.held || !p->watchdogArmed) return NDIS_STATUS_SUCCESS;
    policySetOrd(p, MIB_CONNECTION_STATE, 2);
    p->exhaustionReported = 0;
    p->watchdogDone = 1;
    hPolicySetCradIndicationEventEx(p, flow, CradEvent::IND_CONN_START_COMPLETE, nullptr, 1);
    // With this flag set desired.flags is nonzero, so later matching steps stop even though the
    // watchdog flags are cleared.
    p->desired.flags |= POLICY_FLAG_UNDEFINED;
    p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
    mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr);
    p->desired.ibssChannel = 0;
    std::memset(&p->borderlineKey, 0, sizeof(p->borderlineKey));
    p->borderlineFailures = 0;
    p->watchdogArmed = 0;
  }
  const NDIS_STATUS status = prvhPolicyResetPolicyInternals(p, flow);
  if (prvhPolicyCoexReleaseRF(p, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  InterlockedExchange(&p->radioRequested, 0);
  InterlockedExchange(&p->releaseRadioAtTermination, 0);
  return status;
}

// Asks for a teardown by event, or in a quiet state posts nothing and only sends the reset
// notification. After a successful post the state is WAITING_FOR_TERMINATION, itself a quiet
// state, so a second call does not post again.
NDIS_STATUS prvhPolicyTerminateConnection(HmacPolicyService* p, FlowContext* flow, ULONG reason,
                                          const MibBssKey* key) {
  auto* data = static_cast<TerminationRequest*>(cfAllocate(flow, sizeof(TerminationRequest)));
  if (!data) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  data->reason = reason;
  if (key) data->key = *key;
  bool notify = false, release = false;
  {
    PolicyLocks locks(p, true, false, false);
    const LONG s = p->state;
    // IDLE_WAIT_SCAN is quiet except for reasons 10, 14 and 33: reason 5 there gives just the
    // notification, reason 10 posts the teardown.
    const bool quiet = s == POLICY_MANAGER_IDLE_WAIT_INIT || s == POLICY_MANAGER_WAITING_FOR_TERMINATION ||
                       s == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED || s == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED ||
                       (s == POLICY_MANAGER_IDLE_WAIT_SCAN && reason != 10 && reason != 14 && reason != 33);
    if (quiet) {
      notify = true;
      // The exchange takes the flag from 1 to 0 in one step, so only one caller can act on it. The
      // release itself waits until the policy lock is dropped.
      release = InterlockedCompareExchange(&p->releaseRadioAtTermination, 0, 1) == 1 && p->radioRequested == 1;
    } else {
      const NDIS_STATUS status =
          cfCreateAndPostEvent(flow, HMAC_EV_PREPARE_TERMINATE_CONNECTION, 0, data, sizeof(*data));
      if (status != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return status;
      }
      // Set only after the post succeeded; a failed post leaves the state as it was, so the
      // teardown can be asked for again.
      p->state = POLICY_MANAGER_WAITING_FOR_TERMINATION;
      return NDIS_STATUS_SUCCESS;
    }
  }
  if (release) {
    prvhPolicyCoexReleaseRF(p, flow);
    InterlockedExchange(&p->radioRequested, 0);
  }
  if (notify) prvhPolicyNotifyResetRequest(p, flow, 1);
  return NDIS_STATUS_SUCCESS;
}

// ---- An ad hoc network of our own -----------------------------------------------------------
namespace {

// Goes to the lower MAC and comes back in the same memory: band and channel are the question, and
// after the call the fields are read as the answer.
struct DfsChannelQuery {
  ULONG band;
  ULONG status;
  ULONG channel;  // in the first byte
  ULONG radarWait;
};
static_assert(sizeof(DfsChannelQuery) == 16);

// The channel counts as usable only if the command succeeds and the status in the record is still
// 0. The caller reads the band, channel and radar wait from the record.
bool channelUsable(HmacPolicyService* p, ULONG band, ULONG channel, DfsChannelQuery* out) {
  *out = {band, 0, channel & 0xFF, 0};
  return policyLowerCommand(p, kCmdDfsChannel, out, sizeof(*out), true) == NDIS_STATUS_SUCCESS && out->status == 0;
}

}  // namespace

// Reads the wanted channel under the locks, asks the lower MAC without them, then takes the policy
// lock again to store the answer.
NDIS_STATUS prvhPolicyGetIbssChannelBand(HmacPolicyService* p) {
  ULONG band = 0, channel = 0;
  {
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
    if (active) {
      channel = active->ibssChannel;
      band = active->ibssBand;
    }
    // Channel 0 means that the policy names none, so a recommended pair replaces both band and
    // channel.
    if (channel == 0) prvhPolicyGetRecommendedIbssChannel(p, &band, &channel);
    p->radarWait = 0;
    // Band 3 with channel 0 marks "no channel". It stays if the query fails, and
    // prvhPolicyCreateBssEntry refuses it.
    p->adhocBand = 3;
    p->adhocChannel = 0;
  }
  DfsChannelQuery q;
  if (!channelUsable(p, band, channel, &q)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  PolicyLocks locks(p, true, false, false);
  p->adhocBand = q.band;
  p->adhocChannel = static_cast<UCHAR>(q.channel & 0xFF);
  p->radarWait = q.radarWait;
  return NDIS_STATUS_SUCCESS;
}

// Band 2 needs both channels to be usable, 1 only channel5 and 0 only channel24. The ordinal
// changes only after the checks pass, so a refusal keeps the old recommendation.
NDIS_STATUS prvhPolicySetIbssBandAccordingToEEPROM(HmacPolicyService* p, ULONG band, ULONG channel5,
                                                   ULONG channel24) {
  if (band > 2) return NDIS_STATUS_INVALID_DATA;
  DfsChannelQuery q;
  bool ok = true;
  if (band == 2 || band == 1) ok = channelUsable(p, 1, channel5, &q);
  if (ok && (band == 2 || band == 0)) ok = channelUsable(p, 0, channel24, &q);
  if (!ok) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  policySetOrd(p, MIB_RECOMMENDED_BAND_ACTIVE, band);
  return NDIS_STATUS_SUCCESS;
}

// Builds a BSSID from the station address and the uptime. If the address cannot be read, zeros
// take its place and the call still succeeds.
NDIS_STATUS prvhPolicyCreateBssid(HmacPolicyService* p, MibBssKey* key) {
  UCHAR address[6] = {};
  if (policyLowerCommand(p, OID_DOT11_CURRENT_ADDRESS, address, sizeof(address), true) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    std::memset(address, 0, sizeof(address));
  }
  const ULONG ms = adlGetSystemUpTimeMs();
  // Clears the group bit and sets the locally administered bit: 0x3D becomes 0x3C, then 0x3E.
  key->bssid[0] = static_cast<UCHAR>((address[0] & ~0x01) | 0x02);
  key->bssid[1] = address[1];
  key->bssid[2] = address[2];
  // Uses uptime bits 31 to 8: 0x00012345 gives 00 01 23. The value changes every 256 ms, so two
  // calls within one such step give the same BSSID.
  key->bssid[3] = static_cast<UCHAR>(ms >> 24);
  key->bssid[4] = static_cast<UCHAR>(ms >> 16);
  key->bssid[5] = static_cast<UCHAR>(ms >> 8);
  return NDIS_STATUS_SUCCESS;
}

// Builds the key from the active policy, replaces any entry with that key and fills the new one as
// if a beacon had been received. Mode 2 takes band and BSSID from the policy; the other modes need
// the stored ad hoc channel and write it back into the policy.
NDIS_STATUS prvhPolicyCreateBssEntry(FlowContext*, HmacPolicyService* p, MibBssKey* key) {
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
  if (!active) return STATUS_UNSUCCESSFUL;
  static constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memset(key, 0, sizeof(*key));
  if (active->infrastructureMode == 2) {
    key->band = active->ibssBand;
    std::memcpy(key->bssid, active->bssids[0], 6);
  } else {
    if (std::memcmp(active->bssids[0], kBroadcast, 6) == 0) {
      // The address query goes to the lower MAC without the locks. The policy can change
      // meanwhile, so its pointer is fetched again afterwards and may be null.
      locks.release();
      prvhPolicyCreateBssid(p, key);
      locks.held = prvhPolicyAquireMibAndPolicyLock(p, &locks.request, true, true, true) == NDIS_STATUS_SUCCESS;
      active = locks.held ? prvhPolicyActivePolicyLocked(p) : nullptr;
      if (!active) return STATUS_UNSUCCESSFUL;
    } else {
      std::memcpy(key->bssid, active->bssids[0], 6);
    }
    if (p->adhocBand == 3 || p->adhocChannel == 0) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    active->ibssChannel = p->adhocChannel;
    active->ibssBand = p->adhocBand;
    key->band = p->adhocBand;
    if (active->infrastructureMode == 1) std::memcpy(key->bssid, active->bssids[0], 6);
  }
  // A length above 32 is treated as an empty SSID, which keeps the copy within the field.
  key->ssidLength = active->ssidLength <= 32 ? active->ssidLength : 0;
  std::memcpy(key->ssid, active->ssid, key->ssidLength);
  // Removes an old entry with the same key so that no fields of it survive; the BSS count ordinal
  // is refreshed after the removal and again after the add.
  mibBssTblDelete(p->bssTable, key);
  utilUpdateBssCountOrdinal(p->bssTable, p->ord);
  UCHAR isNew = 0;
  void* record = nullptr;
  NDIS_STATUS status = mibBssTblAdd(p->bssTable, key, active->ibssChannel, kMibTypeStationPort, &isNew, &record);
  if (status != NDIS_STATUS_SUCCESS || !record) {
    BREADCRUMB();
    return status != NDIS_STATUS_SUCCESS ? status : STATUS_UNSUCCESSFUL;
  }
  auto* e = static_cast<BssDescription*>(record);
  utilUpdateBssCountOrdinal(p->bssTable, p->ord);
  // The 12 bytes are the fixed beacon fields: time stamp 8, interval 2, capability 2. The SSID
  // element follows them, so a 5-byte SSID brings the body to 12 + 7 = 19.
  e->totalBeaconBodyLength = 12;
  e->createdLocally = 1;
  // Nothing has been received from this network, so the signal fields get fixed values.
  e->signal.averaged = 55;
  e->rssi = -40;
  UCHAR* body = e->beacon.body + 12;
  body[0] = kIeIdSsid;
  body[1] = static_cast<UCHAR>(key->ssidLength);
  // Copies all 32 bytes whatever the length; the key was zeroed first, so the rest is zeros, and
  // the body length counts only the real SSID.
  std::memcpy(body + 2, key->ssid, 32);
  if (bssIeAppend(&e->ie.lists[kIeListSsid], body) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  e->totalBeaconBodyLength += key->ssidLength + 2;
  e->key = *key;
  e->channel = active->ibssChannel;
  e->channel16 = active->ibssChannel;
  e->infrastructureType = active->infrastructureMode;
  e->ofdmClass = policyOrd(p, MIB_MODULATION_TYPE) != 0 ? 1 : 0;
  e->beaconInterval = p->settings.recommendedBeaconInterval;
  // The update stamp is the system time; the beacon time stamp stays 0 (never heard), so
  // the network starts its own clock and is not taken for a heard one.
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  e->hostTimestamp = static_cast<ULONG64>(now.QuadPart);
  if (active->infrastructureMode == 2) {
    std::memcpy(e->secondAddress, key->bssid, 6);
    e->htPresent = e->htInUse = p->settings.ieee11nMode;
  }
  return NDIS_STATUS_SUCCESS;
}

// Enters the radar wait, posts the channel to be watched and arms the end of the wait. Failures
// leave breadcrumbs only, and the timer is armed even if the event could not be posted, so the
// wait still has an end.
NDIS_STATUS prvhPolicyTriggerRadarDetection(HmacPolicyService* p, FlowContext* flow) {
  p->state = POLICY_MANAGER_IDLE_WAIT_RADAR;
  auto* channel = static_cast<UCHAR*>(cfAllocate(flow, 1));
  if (channel) {
    *channel = p->adhocChannel;
    if (cfCreateAndPostEvent(flow, HMAC_EV_IBSS_RADAR_DETECTION, 0, channel, 1) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  } else {
    BREADCRUMB();
  }
  // The wait is held in seconds and the timer takes milliseconds: 60 becomes 60000.
  if (policyArmTimer(p, HMAC_EV_RADAR_DETECTION_COMPLETE, p->radarWait * 1000) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
