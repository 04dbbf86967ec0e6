// Radio on and off, PHY ready, bands against the EEPROM, coexistence and the small
// services the other policy files share.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace {

// Drives the policy service through radio on and radio off, fits the configured band, modulation
// and rates to what the lower MAC's channel table allows, and picks the ad hoc channels. A decoded
// PHY state change ends in the radio-on or radio-off routine, which moves the policy state and, on
// the way up, posts the events that restart matching. PHY ready runs a fixed sequence: PHY list,
// protocol, PHY manager, then ad hoc channels, which builds on values the earlier steps stored.
// The routines share HmacPolicyService; state and desired-policy fields change inside a
// PolicyLocks scope, whose three flags choose the locks taken.
struct DfsChannelRecord {
  ULONG band;
  ULONG status;
  ULONG channel;  // the channel in the first byte
  ULONG radarWait;
};
static_assert(sizeof(DfsChannelRecord) == 16);

// The one record serves as both question and answer: band and channel go down in it, and callers
// read status and channel back from it once the command succeeds. The channel is cut to its low
// byte first, so 0x0124 asks about 0x24.
NDIS_STATUS dfsQuery(HmacPolicyService* p, ULONG band, ULONG channel, DfsChannelRecord* out) {
  *out = {band, 0, channel & 0xFF, 0};
  return policyLowerCommand(p, kCmdDfsChannel, out, sizeof(*out), true);
}

// Bytes 1 and 3 of the word are merged for the CCK look-up, bytes 0 and 2 for the OFDM one, and
// the larger result wins. For example 0x0F150000 looks up 0x0F as CCK and 0x15 as OFDM. When both
// look-ups give 0 the answer is 54, so the caller has a non-zero rate to convert.
ULONG highest(ULONG rates) {
  const ULONG cck = utilGetHighestUCodeRate(((rates >> 8) & 0xFF) | ((rates >> 24) & 0xFF), FALSE, FALSE);
  const ULONG ofdm = utilGetHighestUCodeRate((rates & 0xFF) | ((rates >> 16) & 0xFF), TRUE, FALSE);
  const ULONG best = cck > ofdm ? cck : ofdm;
  return best ? best : 54;
}

}  // namespace

// Two radio-off states exist so that prvhPolicyRadioOn knows whether there is a policy to match
// again. A second call keeps whichever of the two was chosen first.
NDIS_STATUS prvhPolicyRadioOff(HmacPolicyService* p, FlowContext* flow) {
  // The handler goes before the timer, so an expiry that falls between the two calls finds it
  // already disabled.
  emDisableHandlerForEvent(p->head.fp->eventManager, HMAC_EV_ROAM_SCAN_TIMER, kPolicyServiceId);
  policyCancelTimer(p, HMAC_EV_ROAM_SCAN_TIMER);
  {
    PolicyLocks locks(p, true, false, false);
    p->state = (p->state == POLICY_MANAGER_POLICY_NOT_DEFINED || p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
                   ? POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED
                   : POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED;
  }
  // Sent after the scope above has closed, so the roam reset does not run under this routine's
  // lock.
  hPolicySetRoamEvent(p, flow, RoamEvent::RESET, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// Where it leads depends on the state found. Waiting for init or having no policy stays as it is;
// radio off without a policy goes back to no policy; any other state restarts at access point
// selection and posts the two events that set matching going.
NDIS_STATUS prvhPolicyRadioOn(HmacPolicyService* p, FlowContext* flow) {
  UCHAR* first = nullptr;
  {
    PolicyLocks locks(p, true, false, false);
    // With the flag back at 0, the next prvhPolicyCoexRequestRF sends a real request instead of
    // treating the radio as already granted.
    InterlockedExchange(&p->radioRequested, 0);
    InterlockedExchange(&p->releaseRadioAtTermination, 0);
    p->firstConnection = 1;
    if (p->state == POLICY_MANAGER_IDLE_WAIT_INIT || p->state == POLICY_MANAGER_POLICY_NOT_DEFINED)
      return NDIS_STATUS_SUCCESS;
    if (p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED) {
      p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
      return NDIS_STATUS_SUCCESS;
    }
    first = static_cast<UCHAR*>(cfAllocate(flow, 1));
    p->state = POLICY_MANAGER_MATCHING_POLICY;
    p->subState = POLICY_MANAGER_MATCHING_AP_SELECTION;
  }
  if (!first) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *first = 1;
  cfCreateAndPostEvent(flow, HMAC_EV_POLICY_UPDATED, 0, nullptr, 0);
  // Posted after the policy update, with the one-byte payload set to 1. The payload comes from the
  // flow's allocator and is not released here.
  cfCreateAndPostEvent(flow, HMAC_EV_EXAMINE_ACTIVE_POLICY, 0, first, 1);
  return NDIS_STATUS_SUCCESS;
}

// The radio counts as on only when the hardware and the software state are both 1; hardware 1 with
// software 0 takes the off path. Going off, the connection watchdog is cancelled first, then the
// PHY machine and the connection indication are told, and the policy state changes last.
NDIS_STATUS hPolicyPhyStateChange(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  UCHAR hardware = 0, software = 0;
  // The order of the tests matters: the event must be long enough to hold the record before the
  // record's own data pointer and length are read, and these are checked before the decoder gets
  // them.
  if (!record || event->length < sizeof(*record) || !record->data ||
      !hmacDecodePhyState(static_cast<const UCHAR*>(record->data), record->length, &hardware, &software)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HmacPolicyService* p = policyOf(service);
  if (hardware == 1 && software == 1) {
    hPolicySetPolicyPhyEventEx(PolicyPhyEvent::RADIO_STATE_ON, p, flow, nullptr, 0);
    return prvhPolicyRadioOn(p, flow);
  }
  prvhPolicyCancelConnReqWD(p, flow);
  hPolicySetPolicyPhyEventEx(PolicyPhyEvent::RADIO_STATE_OFF, p, flow, nullptr, 0);
  policySetOrd(p, MIB_CONNECTION_STATE, 3);
  hPolicySetCradIndicationEventEx(p, flow, CradEvent::CONNECTION_TERMINATED, nullptr, 0);
  return prvhPolicyRadioOff(p, flow);
}

// Nothing is decided here: the PHY event machine gets the switch request, and its status is the
// handler's status.
NDIS_STATUS hPolicyRadioSwitch(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return hPolicySetPolicyPhyEventEx(PolicyPhyEvent::RADIO_SWITCH, policyOf(service), flow, nullptr, 0);
}

NDIS_STATUS hPolicyRadioOffNoSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return prvhPolicyPhySetResetEvent(policyOf(service), flow);
}

// Turns the two band bits into the PHY mask: bit 0x20 contributes 0x10 and bit 0x10 contributes
// 0x60. So 0x30 gives 0x70, 0x10 gives 0x60, 0x20 gives 0x10, and neither bit gives 0. If the
// bands cannot be read, the stored mask is left alone.
NDIS_STATUS prvhPolicySetEEPROMPhyState(HmacPolicyService* p, FlowContext*) {
  ULONG bands = 0;
  const NDIS_STATUS status = policyLowerGet(p, kLowerChannelTableBands, &bands);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  ULONG phys = (bands & 0x20) ? 0x70 : 0x60;
  if (!(bands & 0x10)) {
    BREADCRUMB();
    BREADCRUMB();
    phys &= ~0x60u;
  }
  policySetOrd(p, MIB_SUPPORTED_PHYS, phys);
  return NDIS_STATUS_SUCCESS;
}

// Narrows the wanted band and modulation to what the channel table allows, stores the result, then
// brings the lower MAC's HT mode, legacy rates and HT rates into line with it. Band 3 with
// modulation 3 is the outcome when nothing wanted can be served. Either output pointer may be
// null. A failure part-way returns at once and leaves the earlier writes in place.
NDIS_STATUS prvhPolicySetProtocolAccordingToEEPROM(HmacPolicyService* p, FlowContext* flow, ULONG band,
                                                   ULONG modulation, ULONG* outBand, ULONG* outModulation) {
  ULONG bands = 0;
  NDIS_STATUS status = policyLowerGet(p, kLowerChannelTableBands, &bands);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // Read before the new values are stored, because the tests further down need to know whether
  // anything really changed.
  const ULONG oldBand = policyOrd(p, MIB_BAND_TYPE), oldModulation = policyOrd(p, MIB_MODULATION_TYPE);
  const bool allows24 = bands & 0x10, allows5 = bands & 0x20;
  // With both bands present the request passes through unchanged.
  if (allows24 && allows5) {
    if (band == 3) BREADCRUMB();
  } else if (allows5) {
    // 5 GHz only: the 5 GHz OFDM PHY is all there is.
    if (band == 1 || band == 2) {
      // Worked cases for a 5 GHz only table: band 2 with modulation 2 becomes 1 and 1; band 1 with
      // modulation 0 becomes 3 and 3; band 0 also becomes 3 and 3.
      band = 1;
      if (modulation == 2) modulation = 1;
      if (modulation == 0) band = 3, modulation = 3;
    } else {
      band = 3, modulation = 3;
    }
    if (band == 3) BREADCRUMB();
  } else if (!allows24 || (band != 0 && band != 2)) {
    BREADCRUMB();
    band = 3, modulation = 3;
  } else {
    // On a 2.4 GHz only table a request for band 0 or for both bands (2) ends as band 0, and the
    // modulation is kept as asked.
    band = 0;
  }
  if (outBand) *outBand = band;
  if (outModulation) *outModulation = modulation;
  policySetOrd(p, MIB_BAND_TYPE, band);
  policySetOrd(p, MIB_MODULATION_TYPE, modulation);
  // The HT mode is rewritten only on a change of modulation. Modulation 0 forces it to 0;
  // otherwise bit 0 of the present mode is kept, and a mode that cannot be read counts as 1.
  if (modulation != oldModulation) {
    ULONG ht = 1;
    if (policyLowerGet(p, kLowerHtMode, &ht) != NDIS_STATUS_SUCCESS) ht = 1;
    policyLowerSet(p, kLowerHtMode, (modulation != 0 && (ht & 1)) ? 1 : 0);
  }
  ULONG lowerRates = 0;
  status = policyLowerGet(p, kLowerSupportedRates, &lowerRates);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  ULONG derived = 0;
  prvhPolicyDeriveCapabilityRates(p, &derived);
  const bool ratesChanged = derived != lowerRates;
  if (ratesChanged) {
    status = policyLowerSet(p, kLowerSupportedRates, derived);
    UtilRateBits bits{};
    // The status is threaded through the three steps, so the first failure skips the rest and the
    // single test below reports it. The highest legacy rate is written after the set it was taken
    // from.
    if (status == NDIS_STATUS_SUCCESS) status = utilFromIntToRate(p->macTypeFlag, highest(derived), &bits);
    if (status == NDIS_STATUS_SUCCESS) status = policyLowerSet(p, kLowerMaxLegacyRate, bits.legacy);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  // The set written never claims an MCS the lower MAC does not already give the adapter
  // (its generation's chains): a one-stream adapter told 0xFFFFFF joins with MCS it lacks.
  ULONG adapterHt = 0;
  status = policyLowerGet(p, MIB_HT_SUPPORTED, &adapterHt);
  const ULONG htSet = p->settings.htRateMask & adapterHt;
  if (status == NDIS_STATUS_SUCCESS) status = policyLowerSet(p, MIB_HT_SUPPORTED, htSet);
  ULONG maxHt = 54;
  // The HT set sits in the upper 32 bits of the rate mask, so 0xFF is passed as 0xFF00000000. A
  // result of 0, as well as a result never filled in, falls back to 54 on the next conversion.
  if (status == NDIS_STATUS_SUCCESS) utilGetMaxRate(static_cast<RateMask>(htSet) << 32, &maxHt);
  UtilRateBits htBits{};
  if (status == NDIS_STATUS_SUCCESS) status = utilFromIntToRate(p->macTypeFlag, maxHt ? maxHt : 54, &htBits);
  if (status == NDIS_STATUS_SUCCESS) status = policyLowerSet(p, kLowerMaxHtRate, htBits.ht);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // Listeners are told only when band, modulation or legacy rates differ from before. A repeat
  // call with the same values is therefore quiet, and a difference in the HT set alone does not
  // post the event.
  if (band != oldBand || modulation != oldModulation || ratesChanged)
    return cfCreateAndPostEvent(flow, HMAC_EV_ADAPTER_SETTINGS_UPDATED, 0, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

// Follows the recommended band if the configured band type permits it. If not, and
// recommendedBandValue is 2 (both ad hoc channels were accepted), it follows the configured type:
// recommended 1 with type 0 then gives band 0 and its channel. The remaining cases give channel 0,
// with band 3 unless a configured type of 2 or 3 was carried over.
void prvhPolicyGetRecommendedIbssChannel(HmacPolicyService* p, ULONG* outBand, ULONG* outChannel) {
  const ULONG a = policyOrd(p, MIB_BAND_TYPE), r = policyOrd(p, MIB_RECOMMENDED_BAND_ACTIVE);
  ULONG band = 3;
  USHORT ordinal = 0;
  if (r == 1 && a != 0) band = 1, ordinal = MIB_IBSS_CHANNEL_52;
  else if (r == 0 && a != 1) band = 0, ordinal = MIB_IBSS_CHANNEL;
  else if (p->recommendedBandValue == 2) {
    if (a == 0) band = 0, ordinal = MIB_IBSS_CHANNEL;
    else if (a == 1) band = 1, ordinal = MIB_IBSS_CHANNEL_52;
    else band = a;
  }
  ULONG channel = 0;
  // An ordinal of 0 means that no single band was chosen, so the lower MAC is not asked and the
  // channel stays 0.
  if (ordinal && policyLowerGet(p, ordinal, &channel) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    channel = 0;
  }
  if (outBand) *outBand = band;
  if (outChannel) *outChannel = channel & 0xFF;
}

// Limits only ad hoc policies (infrastructureMode 0). A 3 on either side refuses, a 2 on either
// side matches either band, and otherwise the two must be equal: recommended 0 with type 1 is
// refused, recommended 2 with type 1 is accepted.
bool prvhPolicyIsIbssBandUsable(HmacPolicyService* p, const DesiredNetworkPolicy* policy) {
  if (policy->infrastructureMode != 0) return true;
  const ULONG value = p->recommendedBandValue, type = policyOrd(p, MIB_BAND_TYPE);
  if (value == 3 || type == 3) return false;
  if (value != 2 && type != 2 && value != type) return false;
  return true;
}

NDIS_STATUS hPolicyPhyReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  // The status is not tested here; the next call reads the same channel-table value and returns if
  // that read fails.
  prvhPolicySetEEPROMPhyState(p, flow);
  NDIS_STATUS status = prvhPolicySetProtocolAccordingToEEPROM(p, flow, policyOrd(p, MIB_BAND_TYPE),
                                                              policyOrd(p, MIB_MODULATION_TYPE), nullptr, nullptr);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  status = prvhPolicyInitPhyManager(p);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  DfsChannelRecord r;
  // Registry entry 22 holds the band 0 ad hoc channel. A non-zero status turns the recommendation
  // to band 1; a zero status writes the channel down and marks band 0 as usable.
  if (dfsQuery(p, 0, mibRegTblGet(p->regInt, 22), &r) == NDIS_STATUS_SUCCESS) {
    if (r.status != 0) {
      policySetOrd(p, MIB_RECOMMENDED_BAND_ACTIVE, 1);
    } else {
      policyLowerSet(p, MIB_IBSS_CHANNEL, r.channel & 0xFFFF);
      p->recommendedBandValue = 0;
    }
  }
  status = dfsQuery(p, 1, mibRegTblGet(p->regInt, 23), &r);
  if (status == NDIS_STATUS_SUCCESS) {
    if (r.status != 0) {
      policySetOrd(p, MIB_RECOMMENDED_BAND_ACTIVE, 0);
    } else {
      policyLowerSet(p, MIB_IBSS_CHANNEL_52, r.channel & 0xFFFF);
      // A 0 here is read as band 0 having passed, so both passing gives 2 and band 1 alone gives
      // 1. The band 0 query has to come first for this to work.
      p->recommendedBandValue = p->recommendedBandValue == 0 ? 2 : 1;
    }
  }
  if (p->recommendedBandValue == 3) policySetOrd(p, MIB_RECOMMENDED_BAND_ACTIVE, 3);
  ULONG band = 0, channel = 0;
  prvhPolicyGetRecommendedIbssChannel(p, &band, &channel);
  // Taken only for the two stores below; the lower MAC queries above have finished by then. It is
  // held until the return.
  PolicyLocks locks(p, true, false, false);
  p->desired.ibssBand = band;
  p->desired.ibssChannel = static_cast<UCHAR>(channel);
  return status;
}

// Asks for the radio on behalf of a matching pass. In any state other than the two matching ones
// it reports success without asking. The sub-state and candidate are recorded before the request
// goes out, so they are in place when the grant is handled. A null key keeps the candidate stored
// earlier.
NDIS_STATUS prvhPolicyCoexRequestRF(HmacPolicyService* p, FlowContext* flow, const MibBssKey* key) {
  {
    PolicyLocks locks(p, true, false, false);
    if (p->state != POLICY_MANAGER_MATCHING_POLICY && p->state != POLICY_MANAGER_RE_MATCHING_POLICY)
      return NDIS_STATUS_SUCCESS;
    p->subState = POLICY_MANAGER_MATCHING_WAIT_COEX_RF;
    if (key) p->coexCandidateKey = *key;
  }
  // The exchange sets the flag and tests it in one step, so of two callers racing from 0 just one
  // sends the command. The other finds 1 and posts the grant event itself.
  if (InterlockedExchange(&p->radioRequested, 1) == 1) {
    const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_COEX_RF_ACTIVE, 0, nullptr, 0);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return status;
  }
  UCHAR request[2] = {7, 0};
  return policyLowerCommand(p, kCoexRequestRf, request, sizeof(request), false);
}

// Leaves radioRequested as it is; prvhPolicyRadioOn is where this policy code sets it back to 0.
NDIS_STATUS prvhPolicyCoexReleaseRF(HmacPolicyService* p, FlowContext*) {
  UCHAR request[2] = {8, 0};
  return policyLowerCommand(p, kCoexReleaseRf, request, sizeof(request), false);
}

// The request must hold at least two ULONGs and is changed in place: bit 0 of the first word is
// set and the second word becomes 1, whatever the caller had there.
NDIS_STATUS prvhPolicyPostScanTrigger(HmacPolicyService* p, FlowContext* flow, void* request, ULONG length) {
  if (!request || length < 2 * sizeof(ULONG)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* words = static_cast<ULONG*>(request);
  words[0] |= 1;
  words[1] = 1;
  NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_SCAN_TRIGGER, 0, request, length);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  // The guard timer is armed even if the post failed. OR-ing the two codes gives success only when
  // both are 0; with two failures the result may equal neither, so test it for success rather than
  // for a particular code.
  return status | policyArmTimer(p, HMAC_EV_POLICY_SCAN_TIMER, kPolicyScanGuardMs);
}

NDIS_STATUS prvhPolicyArmConnectionStartWatchdog(HmacPolicyService* p, FlowContext*) {
  return policyArmTimer(p, HMAC_EV_CONNECTION_START_WATCHDOG, kPolicyConnectWatchdogMs);
}

// Sends a two-word record, 4 followed by the caller's value. The post's own status goes back to
// the caller.
NDIS_STATUS prvhPolicyNotifyResetRequest(HmacPolicyService*, FlowContext* flow, ULONG value) {
  auto* record = static_cast<ULONG*>(cfAllocate(flow, 2 * sizeof(ULONG)));
  if (!record) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  record[0] = 4;
  record[1] = value;
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_DOT11_RESET_COMPLETED, 0, record, 2 * sizeof(ULONG));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvhPolicySetExtStaOpState(HmacPolicyService* p, ULONG op) {
  // Operating state 0 also resets the connection state and clears pending indications, before the
  // new state becomes readable in MIB_POLICY_STATE. No flow is passed to the indication call.
  if (op == 0) {
    policySetOrd(p, MIB_CONNECTION_STATE, 7);
    hPolicySetCradIndicationEventEx(p, nullptr, CradEvent::CLEAR_INDICATIONS, nullptr, 0);
  }
  policySetOrd(p, MIB_POLICY_STATE, op);
  return NDIS_STATUS_SUCCESS;
}

// Answers only while a policy is applied and the table has an active entry; otherwise both outputs
// stay untouched and the caller gets an error. The values are copied out under the lock because
// the entry belongs to the table.
NDIS_STATUS prvhPolicyGetActiveBandAndModulation(HmacPolicyService* p, ULONG* band, ULONG* ofdmClass) {
  PolicyLocks locks(p, true, true, false);
  if (locks.held && p->state == POLICY_MANAGER_POLICY_APPLIED) {
    if (auto* entry = static_cast<const BssDescription*>(mibBssTblGetActive(p->bssTable))) {
      *band = entry->key.band;
      *ofdmClass = entry->ofdmClass;
      return NDIS_STATUS_SUCCESS;
    }
  }
  BREADCRUMB();
  return STATUS_INVALID_DEVICE_STATE;
}

// Drops what an application profile put in place: its data, the accumulated SSIDs and the
// exclusions. All three locks are needed, and without them nothing is changed. The BSS table is
// matched against the exclude table again afterwards, once the locks are released.
NDIS_STATUS prvhPolicyClearAppsData(HmacPolicyService* p, FlowContext* flow) {
  {
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    p->desired.flags |= POLICY_FLAG_UNDEFINED;
    p->desired.leapRogueMode = 0;
    std::memset(p->desired.profileData, 0, sizeof(p->desired.profileData));
    mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr);
    ExcludeTable& t = p->exclude;
    // Walks backwards from the tail. The starting count bounds the walk, and the live count is
    // read again on each pass because clearing flags may shrink the table.
    for (SHORT left = t.count, s = t.tail; left > 0 && t.count > 0; left--) {
      const SHORT here = s;
      // The previous index is worked out before the current entry is touched, so the walk does not
      // depend on what clearing does to it.
      s = excludeTblGetPreviousExcludeIdx(s);
      excludeTblClearFlagsAtIdx(p, flow, ~kExcludeFlagHeld, here);
    }
    p->appProfileActive = 0;
    p->exclusionAdded = 0;
    policySetOrd(p, MIB_APP_PROFILE_REGISTERED, 0);
  }
  return prvhPolicyUpdateBssTableMatchingExclude(p, flow);
}

// A null flow asks for the shorter reset: trigger state and candidate are cleared, while the
// neighbour timer and both CCX lists are kept.
void prvhPolicyResetRoamingContext(HmacPolicyService* p, FlowContext* flow) {
  emDisableHandlerForEvent(p->head.fp->eventManager, HMAC_EV_ROAM_TRIGGER_TIMER, kPolicyServiceId);
  policyCancelTimer(p, HMAC_EV_ROAM_TRIGGER_TIMER);
  p->roamTriggerFlags = 0;
  p->roamingPreventCount = 0;
  if (p->bssTable) mibBssTblUnSetCandidate(p->bssTable);
  if (flow) {
    if (p->neighborResetPending) {
      p->neighborResetPending = 0;
      emDisableHandlerForEvent(p->head.fp->eventManager, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER, kPolicyServiceId);
      policyCancelTimer(p, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER);
    }
    std::memset(p->ccxNeighborList, 0, sizeof(p->ccxNeighborList));
    std::memset(p->ccxDirectedRoamList, 0, sizeof(p->ccxDirectedRoamList));
  }
  p->exhaustionReported = 0;
}

// Succeeds only if the locks were taken and an active policy exists. The roam reset beforehand and
// the clearing of the FIPS mode afterwards happen in either case.
NDIS_STATUS prvhPolicyResetPolicyInternals(HmacPolicyService* p, FlowContext* flow) {
  hPolicySetRoamEvent(p, flow, RoamEvent::RESET, nullptr);
  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  {
    PolicyLocks locks(p, false, true, true);
    ActivePolicy* active = locks.held ? prvhPolicyActivePolicyLocked(p) : nullptr;
    if (active) {
      prvhPolicyInitUndefPolicySavingProprietarySettings(active);
      // The active entry and the candidate are dropped under the same locks as the policy reset,
      // so a reader holding them does not see a reset policy with an old active entry.
      mibBssTblUnSetActive(p->bssTable);
      mibBssTblUnSetCandidate(p->bssTable);
      status = NDIS_STATUS_SUCCESS;
    } else {
      BREADCRUMB();
    }
  }
  policySetOrd(p, MIB_FIPS_MODE, 0);
  return status;
}
