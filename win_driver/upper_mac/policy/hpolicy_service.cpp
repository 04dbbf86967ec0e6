// The policy service's context, locks, event table and life cycle.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/hpolicy_ccx.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"
#include "win_driver/upper_mac/policy/hpolicy_views.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"

// ---- Locks and MIB access ------------------------------------------------------------------
NDIS_STATUS prvhPolicyAquireMibAndPolicyLock(HmacPolicyService* p, MibLockRequest* request, bool policyLock,
                                             bool bssTable, bool varLenTable) {
  // p->mib is null until hPolicyInitializeEvent binds it, so a lock request made earlier fails
  // here instead of reaching unbound tables.
  if (!p || !request || !p->mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *request = {};
  // Locks that were not asked for stay null in the request. The same request has to go back to the
  // release, because it is the record of what this caller chose.
  request->ownLock = policyLock ? &p->policyLock : nullptr;
  request->bssTable = bssTable ? p->bssTable : nullptr;
  request->varLenTable = varLenTable ? p->varLen : nullptr;
  const NDIS_STATUS status = imibAquireTblLock(p->mib, request, 1, "prvhPolicyAquireMibAndPolicyLock");
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Nothing here can tell whether the acquire succeeded, so the caller must know that. PolicyLocks
// tracks it in held and skips the call otherwise.
void prvhPolicyReleaseMibAndPolicyLock(HmacPolicyService* p, MibLockRequest* request) {
  if (p && request && p->mib) imibReleaseTblLock(p->mib, request, 1, "prvhPolicyReleaseMibAndPolicyLock");
}

// A failed acquire is only recorded in held, so code that depends on the locks has to test it. For
// example, (p, true, false, true) asks for the policy lock and the variable-length table but not
// the BSS table.
PolicyLocks::PolicyLocks(HmacPolicyService* policy, bool policyLock, bool bssTable, bool varLenTable) : p(policy) {
  held = prvhPolicyAquireMibAndPolicyLock(p, &request, policyLock, bssTable, varLenTable) == NDIS_STATUS_SUCCESS;
}

// Clearing held before the release makes a second call return at once, so the locks are given back
// one time even if a scope releases them early.
void PolicyLocks::release() {
  if (!held) return;
  held = false;
  prvhPolicyReleaseMibAndPolicyLock(p, &request);
}

// Takes no lock itself; the caller holds the variable-length table while calling and while using
// the result, which is the pointer the table handed out and not a copy made here.
ActivePolicy* prvhPolicyActivePolicyLocked(HmacPolicyService* p) {
  if (!p->varLen) return nullptr;
  void* value = nullptr;
  // The null test comes before the length is read. A record shorter than ActivePolicy is refused,
  // since the cast below would let callers read past its end.
  if (mibOrdVarLenTblGet(p->varLen, MIB_VL_CONNECTION_POLICY, &value) != NDIS_STATUS_SUCCESS || !value ||
      mibRecordGetLength(value) < sizeof(ActivePolicy)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<ActivePolicy*>(value);
}

// Gives 0 while the ordinal table is unbound, which a caller can't tell from a stored 0. The
// setter below drops the write in that case.
ULONG policyOrd(HmacPolicyService* p, ULONG ordinal) { return p->ord ? mibOrdTblGet(p->ord, ordinal) : 0; }
void policySetOrd(HmacPolicyService* p, ULONG ordinal, ULONG value) {
  if (p->ord) mibOrdTblSet(p->ord, ordinal, value);
}

namespace {
// Reaches the lower MAC through the adapter. A null result, when either link is absent, makes the
// three policyLower functions fail with WDRV_STATUS_BAD_ARGUMENT.
FlowProcessor* lowerOf(HmacPolicyService* p) {
  FlowProcessor* fp = p->head.fp;
  return fp && fp->adapter ? fp->adapter->lowerFp : nullptr;
}
}  // namespace

// Writes *value only on success, so a default the caller put there survives a failure.
// hPolicyProbeReqFillEvent leans on this: it presets its rates to 0 and does not look at the
// status.
NDIS_STATUS policyLowerGet(HmacPolicyService* p, USHORT ordinal, ULONG* value) {
  FlowProcessor* lower = lowerOf(p);
  if (!lower) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG v = 0;
  USHORT length = sizeof(v);
  const NDIS_STATUS status = mmacAlMpQueryOrdinal(lower, ordinal, 0, &v, &length);
  if (status == NDIS_STATUS_SUCCESS) *value = v;
  return status;
}

NDIS_STATUS policyLowerSet(HmacPolicyService* p, USHORT ordinal, ULONG value) {
  FlowProcessor* lower = lowerOf(p);
  if (!lower) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return mmacAlMpSetOrdinal(lower, ordinal, 0, &value, sizeof(value));
}

// One buffer serves both directions: it receives data when query is true and supplies it when
// false. The done and needed counts are dropped, so the caller learns about a wrong length from
// the status alone.
NDIS_STATUS policyLowerCommand(HmacPolicyService* p, ULONG oid, void* buffer, ULONG length, bool query) {
  FlowProcessor* lower = lowerOf(p);
  if (!lower) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG done = 0, needed = 0;
  return query ? mmacAlMpQueryInformation(lower, oid, buffer, length, &done, &needed)
               : mmacAlMpSetInformation(lower, oid, buffer, length, &done, &needed);
}

NDIS_STATUS policyIndicate(HmacPolicyService* p, ULONG code, const void* data, ULONG length) {
  return hmacAlMpIndicateStatusExWithPort(p->head.fp, code, data, length, "HmacPolicyService", __LINE__, 0);
}

// The status tells two failures apart: STATUS_UNSUCCESSFUL when there is no event manager or
// timers are not allowed, STATUS_INSUFFICIENT_RESOURCES when the timer itself could not be set,
// whatever code emSetTimerForEvent gave.
NDIS_STATUS policyArmTimer(HmacPolicyService* p, ULONG eventId, ULONG delayMs) {
  FlowProcessor* fp = p->head.fp;
  EventManager* em = fp ? fp->eventManager : nullptr;
  if (!em) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MacEvent event{eventId, 0, nullptr, 0, nullptr};
  KIRQL old;
  KeAcquireSpinLock(&em->lock, &old);
  // The old IRQL goes into the shared field only once the lock is held. Passing &em->irql to the
  // acquire instead could let a processor that is still waiting overwrite the holder's value, and
  // the release would then restore the wrong level.
  em->irql = old;
  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  // The flag is tested under the same lock that covers setting the timer, and the acquire read
  // keeps later memory accesses from moving ahead of the test.
  if (ReadLongAcquire(&fp->timersAllowed) != 0) {
    status = emSetTimerForEvent(em, &event, delayMs, 0);
    if (status != NDIS_STATUS_SUCCESS) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  KeReleaseSpinLock(&em->lock, em->irql);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Uses the same lock and IRQL protocol as policyArmTimer. Without an event manager there is no
// timer to cancel, so it returns silently.
void policyCancelTimer(HmacPolicyService* p, ULONG eventId) {
  EventManager* em = p->head.fp ? p->head.fp->eventManager : nullptr;
  if (!em) return;
  KIRQL old;
  KeAcquireSpinLock(&em->lock, &old);
  em->irql = old;
  emCancelTimerForEvent(em, eventId);
  KeReleaseSpinLock(&em->lock, em->irql);
}

namespace {

// hPolicyInitializeEvent prepares these timers in this order, before it registers the service's
// event rows. A failure on HMAC_EV_LAST_AP_REPORT_TIMEOUT ends the initialisation, while a failure
// on another entry leaves only a breadcrumb.
constexpr ULONG kLocalTimers[] = {HMAC_EV_CONNECTION_START_WATCHDOG, HMAC_EV_POLICY_SCAN_TIMER,
                                  HMAC_EV_RADAR_DETECTION_COMPLETE,  HMAC_EV_EXCLUDE_LIST_CLEAN,
                                  HMAC_EV_ROAM_TRIGGER_TIMER,        HMAC_EV_NEIGHBOR_LIST_RESET_TIMER,
                                  HMAC_EV_ROAM_SCAN_TIMER,           HMAC_EV_ASSOC_INFO_COLLECT,
                                  HMAC_EV_LAST_AP_REPORT_TIMEOUT};

bool argumentsMissing(MacService* service, FlowContext* flow, MacEvent* event) {
  return cfHandlerArgumentsMissing(service, flow, event);
}

// The reset type of the pending driver-reset record; 0 when none is set.
ULONG pendingResetType(HmacPolicyService* p) {
  // A failed lock, an absent record and a record shorter than a ULONG all come back as 0, so the
  // reset handlers, which compare with 3, treat them as no such reset.
  PolicyLocks locks(p, true, false, true);
  if (!locks.held) return 0;
  void* value = nullptr;
  if (mibOrdVarLenTblGet(p->varLen, MIB_SV_RESET_REQUEST, &value) != NDIS_STATUS_SUCCESS || !value ||
      mibRecordGetLength(value) < sizeof(ULONG))
    return 0;
  ULONG type;
  // The value is copied out while the table is still locked, and memcpy makes no assumption about
  // the record's alignment.
  std::memcpy(&type, value, sizeof(type));
  return type;
}

// Stores a zero-length record in place of the SSID. The caller holds the variable-length table's
// lock, as the suffix says.
void clearAccumulatedSsidLocked(HmacPolicyService* p) { mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr); }

NDIS_STATUS hPolicyRemoveService(MacService* service);

// Moves the service out of POLICY_MANAGER_IDLE_WAIT_INIT once the NIC setup is complete. The
// values that come from outside the policy are gathered into locals first, so the locked section
// only stores them and checks the result.
NDIS_STATUS hPolicyHmacInitCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  ULONG macType = 0;
  // A failed read returns before the state is touched, so the service stays in the state it had
  // and no cleaning of the exclude list is scheduled.
  NDIS_STATUS status = policyLowerGet(p, kLowerMacType, &macType);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  p->macTypeFlag = macType == 0 ? 1 : 0;
  ULONG band = 0, channel = 0;
  prvhPolicyGetRecommendedIbssChannel(p, &band, &channel);
  // Stays false when the lock is not obtained, so the SSID step below is skipped for a policy that
  // could not be checked.
  bool sane = false;
  {
    PolicyLocks locks(p, true, false, false);
    if (locks.held) {
      p->desired.ibssBand = band;
      p->desired.ibssChannel = static_cast<UCHAR>(channel);
      p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
      UCHAR refused = 0, invalid = 0;
      sane = prvhPolicyPolicySanityCheck(p, &p->desired, &refused, &invalid);
    }
  }
  p->firstConnection = 1;
  status = NDIS_STATUS_SUCCESS;
  // Runs after the scope above has dropped the policy lock; sane carries the verdict out of it.
  if (sane) status = prvhPolicySetAccumlatedSsid(p, flow);
  // excludeMaxAge is scaled by 1000 for the delay, so 30 gives 30000. A failed post leaves a
  // breadcrumb and does not change the returned status.
  if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_EXCLUDE_LIST_CLEAN, nullptr, 0, p->excludeMaxAge * 1000, 0) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return status;
}

// The state is left as it is on purpose of the resume path: hPolicyResumeEvent has to find
// POLICY_MANAGER_POLICY_APPLIED to know that a connection must be torn down and rebuilt.
NDIS_STATUS hPolicySuspendEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  if (p->state == POLICY_MANAGER_IDLE_WAIT_INIT) return NDIS_STATUS_SUCCESS;
  prvhPolicyCancelConnReqWD(p, flow);
  {
    PolicyLocks locks(p, true, false, false);
    // The last argument is 1 here, where the policy lock is held, and 0 in the other handlers of
    // this file, which make the call outside their lock scopes. Moving a call across a scope means
    // revisiting that argument.
    if (locks.held) hPolicySetCradIndicationEventEx(p, flow, CradEvent::SUSPEND, nullptr, 1);
    if (locks.held) hPolicyS32SuspendEvent(&p->lastAp);
  }
  // hPolicyResetCompleteEvent sets this ordinal back to 0.
  policySetOrd(p, MIB_CONNECT_SCAN_MODE, 1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicySuspendLinkEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  // In these three states there is no defined policy to take down, so neither the indication nor
  // the roam reset is sent.
  if (p->state == POLICY_MANAGER_IDLE_WAIT_INIT || p->state == POLICY_MANAGER_POLICY_NOT_DEFINED ||
      p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
    return NDIS_STATUS_SUCCESS;
  ULONG wakeOnWlan = 0;
  // An absent or short payload leaves the flag at 0, which takes the same path as an explicit 0:
  // the connection is ended.
  if (event->data && event->length >= sizeof(ULONG)) std::memcpy(&wakeOnWlan, event->data, sizeof(ULONG));
  // A value of exactly 1 keeps the state and the connection; any other value ends them. The roam
  // reset after this block runs in both cases.
  if (wakeOnWlan != 1) {
    {
      PolicyLocks locks(p, true, false, true);
      if (locks.held) {
        p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
        policySetOrd(p, MIB_CONNECTION_STATE, 7);
      }
    }
    hPolicySetCradIndicationEventEx(p, flow, CradEvent::CONNECTION_TERMINATED, nullptr, 0);
  }
  hPolicySetRoamEvent(p, flow, RoamEvent::RESET, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// Two outcomes share this handler. If a policy was applied at suspend, its BSS key is saved, the
// state is reset, and the old connection is terminated at the end; otherwise the active policy is
// examined again. Both run only after the PHY step and only if the radio is not off.
NDIS_STATUS hPolicyResumeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  bool reconnect = false;
  MibBssKey saved{};
  {
    PolicyLocks locks(p, true, true, true);
    p->firstConnection = 1;
    if (p->state == POLICY_MANAGER_POLICY_APPLIED) {
      // The key is taken now because prvhPolicyTerminateConnection needs it after the locks are
      // gone. It stays zero-initialised if the locks were not obtained.
      if (locks.held) mibBssTblGetActiveKey(p->bssTable, &saved);
      p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
      reconnect = true;
    }
  }
  NDIS_STATUS phy = NDIS_STATUS_SUCCESS;
  // A policy that was applied also comes through here, since the block above has just rewritten
  // its state to POLICY_MANAGER_POLICY_NOT_DEFINED.
  if (p->state == POLICY_MANAGER_IDLE_WAIT_INIT || p->state == POLICY_MANAGER_POLICY_NOT_DEFINED) {
    phy = prvhPolicyPhySetResetEvent(p, flow);
  } else if (p->state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
             p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED) {
    prvhPolicyRadioOn(p, flow);
    phy = prvhPolicyPhySetResetEvent(p, flow);
  }
  // The state is read afresh because the radio steps above come in between. While it still says
  // radio off, no connection work is started and the PHY status is the answer.
  if (p->state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED || p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
    return phy;
  // The statuses are ORed, so the result is 0 only if both steps succeeded: 0 | 0xC0000001 gives
  // 0xC0000001. Two different failures blend into one value, so test it for success and not for a
  // particular code.
  if (!reconnect) return phy | prvhPolicyExamineActivePolicy(p, flow, 1);
  policySetOrd(p, MIB_CONNECTION_STATE, 7);
  return prvhPolicyTerminateConnection(p, flow, 9, &saved);
}

// Acts only on reset type 3; for other types the policy state, the indication and the roam machine
// are left alone. hPolicyResetCompleteEvent tests the same type and does the rebuilding.
NDIS_STATUS hPolicySwResetInitEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  if (pendingResetType(p) != 3) return NDIS_STATUS_SUCCESS;
  {
    PolicyLocks locks(p, true, false, false);
    p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
  }
  policySetOrd(p, MIB_CONNECTION_STATE, 0x80000006);
  hPolicySetCradIndicationEventEx(p, flow, CradEvent::CONNECTION_TERMINATED, nullptr, 0);
  hPolicySetRoamEvent(p, flow, RoamEvent::RESET, nullptr);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyResetCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  p->firstConnection = 1;
  policySetOrd(p, MIB_CONNECT_SCAN_MODE, 0);
  const ULONG resetType = pendingResetType(p);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // An interrupted match takes precedence over the reset type: the active policy is examined again
  // and the type 3 rebuilding below is skipped, even when that reset is pending.
  if (p->state == POLICY_MANAGER_MATCHING_POLICY || p->state == POLICY_MANAGER_RE_MATCHING_POLICY) {
    status = prvhPolicyExamineActivePolicy(p, flow, 1);
  } else if (resetType == 3) {
    prvhPolicyGetRegistryParameters(flow, p);
    const NDIS_STATUS bands = prvhPolicySetProtocolAccordingToEEPROM(
        p, flow, policyOrd(p, MIB_BAND_TYPE), policyOrd(p, MIB_MODULATION_TYPE), nullptr, nullptr);
    // A failure here is kept in status but does not stop the ad hoc channel and SSID steps that
    // follow.
    if (bands != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      status = bands;
    }
    ULONG band = 0, channel = 0;
    prvhPolicyGetRecommendedIbssChannel(p, &band, &channel);
    bool sane = false;
    {
      PolicyLocks locks(p, true, false, false);
      if (locks.held) {
        p->desired.ibssBand = band;
        p->desired.ibssChannel = static_cast<UCHAR>(channel);
        UCHAR refused = 0, invalid = 0;
        sane = prvhPolicyPolicySanityCheck(p, &p->desired, &refused, &invalid);
      }
    }
    // ORed so that a band failure recorded above is not overwritten by a success here.
    if (sane) status |= prvhPolicySetAccumlatedSsid(p, flow);
  }
  // Posted on each path past the argument check, even when status holds a failure, so a listener
  // can't take the event as proof that the rebuilding worked.
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Ends the connection in order: the indication goes out before the state is dropped, then the roam
// machine is reset, and the registry step comes last. No memory is given back here; that is left
// to hPolicyRemoveService.
NDIS_STATUS hPolicyHaltEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  policySetOrd(p, MIB_CONNECTION_STATE, 7);
  hPolicySetCradIndicationEventEx(p, flow, CradEvent::CONNECTION_TERMINATED, nullptr, 0);
  {
    PolicyLocks locks(p, true, false, false);
    p->firstConnection = 1;
    p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
  }
  hPolicySetRoamEvent(p, flow, RoamEvent::RESET, nullptr);
  prvhPolicySetRegistryParameters(p);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyRestartEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return prvhPolicyPhySetResetEvent(policyOf(service), flow);
}

NDIS_STATUS hPolicyDot11ReloadDefaults(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  PolicyLocks locks(p, true, false, true);
  if (!locks.held) return NDIS_STATUS_SUCCESS;
  // The rogue mode and the profile data must outlive the reload, so they are set aside and put
  // back around the initialiser, whatever it writes to them.
  const ULONG rogue = p->desired.leapRogueMode;
  UCHAR profile[sizeof(p->desired.profileData)];
  std::memcpy(profile, p->desired.profileData, sizeof(profile));
  prvhPolicyInitUndefPolicySavingProprietarySettings(&p->desired);
  // This write is why the locks above include the variable-length table.
  clearAccumulatedSsidLocked(p);
  p->desired.leapRogueMode = rogue;
  std::memcpy(p->desired.profileData, profile, sizeof(profile));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyAccumulateAuthModeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // A longer payload is accepted and only its first ULONG is used.
  if (!event->data || event->length < sizeof(ULONG)) return WDRV_STATUS_BAD_ARGUMENT;
  std::memcpy(&policyOf(service)->desired.authMode, event->data, sizeof(ULONG));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyAccumulateEncrStatusEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ULONG)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  PolicyLocks locks(p, true, false, false);
  // Without the lock the request is dropped, yet the handler reports success.
  if (!locks.held) return NDIS_STATUS_SUCCESS;
  std::memcpy(&p->desired.unicastCipher, event->data, sizeof(ULONG));
  p->desired.unicastCipherCount = 1;
  // The event names one unicast cipher, but the multicast side is opened to this whole list. The
  // count set below has to match it: seven entries, 28 bytes, which multicastCiphers must be able
  // to hold.
  static constexpr ULONG kAll[] = {4, 0x80010000, 2, 5, 1, 0x101, 0};
  // Clearing the array first keeps entries of an earlier, longer list from surviving behind the
  // seven written next.
  std::memset(p->desired.multicastCiphers, 0, sizeof(p->desired.multicastCiphers));
  std::memcpy(p->desired.multicastCiphers, kAll, sizeof(kAll));
  p->desired.multicastCipherCount = 7;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyProbeReqFillEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  // The descriptor is worked on in place in the event's data, so the SSID element and then the
  // rates element are added to that very record, in this order.
  auto* frame = static_cast<MgmtFrameDescriptor*>(event->data);
  auto* ssid = static_cast<UCHAR*>(cfAllocate(flow, 2));
  if (!ssid) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  utilAddIe(flow, &frame->writePosition, ssid, &frame->ie.lists[kIeListSsid]);
  ULONG rates = 0;
  // The status is not looked at: on failure rates stays 0, and the rates step below still runs
  // with that mask.
  policyLowerGet(p, kLowerSupportedRates, &rates);
  // The request's probe-request kind (its upper half): 0x08 marks a 5 GHz scan job.
  if ((frame->requestKind >> 16) & 0x08) rates &= 0x00FF00FF;
  // For a 5 GHz scan job, bits 8 to 15 and 24 to 31 are gone from the mask by now; 0x12345678, for
  // instance, has become 0x00340078.
  const NDIS_STATUS status = utilAddRatesIe(flow, frame, rates, 1);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS hPolicyVornEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The event's data holds a pointer to the context, not the context itself, hence the
  // pointer-sized length check and the extra dereference.
  VornViewContext* context =
      event->data && event->length >= sizeof(VornViewContext*) ? *static_cast<VornViewContext**>(event->data) : nullptr;
  if (!context) return NDIS_STATUS_SUCCESS;
  // Views 1 and 10 are drawn here. Another number returns success with the text untouched.
  if (context->view == 1) return prvhPolicyVornBssTableView(policyOf(service), &context->text);
  if (context->view == 10) return prvhPolicyVornRoamViewEvent(policyOf(service), &context->text);
  return NDIS_STATUS_SUCCESS;
}

// A handler may stand in more than one row: hPolicyPhyStateChange and hPolicyHandleAssocInfoEvent
// each serve two ids, so a change to either affects both events.
struct EventRow {
  ULONG id;
  EventHandler handler;
};

// In the order of the service's event table; rows whose handlers belong to services not
// built yet come with them.
constexpr EventRow kPolicyEvents[] = {
    {HMAC_EV_PHY_READY, hPolicyPhyReady},
    {HMAC_EV_RESUME, hPolicyResumeEvent},
    {HMAC_EV_SUSPEND, hPolicySuspendEvent},
    {HMAC_EV_SUSPEND_LINK, hPolicySuspendLinkEvent},
    {HMAC_EV_RESET_INIT, hPolicySwResetInitEvent},
    {HMAC_EV_RESET_COMPLETE, hPolicyResetCompleteEvent},
    {HMAC_EV_HALT, hPolicyHaltEvent},
    {HMAC_EV_RESTART, hPolicyRestartEvent},
    {HMAC_EV_OID_DOT11_CONNECT_REQUEST, hPolicyDot11ConnectRequestEvent},
    {HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, hPolicyDot11DisconnectRequestEvent},
    {HMAC_EV_RELOAD_DEFAULTS, hPolicyDot11ReloadDefaults},
    {HMAC_EV_CONNECTION_START_WATCHDOG, prvhPolicySendConnStartComplHandleWatchdog},
    {HMAC_EV_EXCLUDE_LIST_CLEAN, hPolicyExcludeCleanEvent},
    {HMAC_EV_ASSOC_INFO_COLLECT, hPolicyHandleAssocInfoEvent},
    {HMAC_EV_PROBE_REQ_FILL, hPolicyProbeReqFillEvent},
    {HMAC_EV_VORN_TEST_VIEW, hPolicyVornEvent},
    {HMAC_EV_RADIO_OFF_NO_SETUP, hPolicyRadioOffNoSetup},
    {HMAC_EV_PHY_STATE_CHANGED, hPolicyPhyStateChange},
    {HMAC_EV_OID_DOT11_CURRENT_PHY_ID, hPolicyDot11CurrentPhyIdEvent},
    {HMAC_EV_OID_DOT11_NIC_POWER_STATE, hPolicyDot11NicPowerStateEvent},
    {HMAC_EV_RADIO_SWITCH, hPolicyRadioSwitch},
    {HMAC_EV_ACCUMULATE_AUTH_MODE, hPolicyAccumulateAuthModeEvent},
    {HMAC_EV_ACCUMULATE_ENCRYPTION_STATUS, hPolicyAccumulateEncrStatusEvent},
    {HMAC_EV_OID_APP_SET_ASSOC_INFO, hPolicyHandleAssocInfoEvent},
    {HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, hPolicyPhyStateChange},
    {HMAC_EV_COEX_RF_ACTIVE, hPolicyCoexRFActiveEvent},
    {HMAC_EV_COEX_RF_BUSY, hPolicyCoexRFBusyEvent},
    {HMAC_EV_CURRENT_PHY_ID_CHANGED, hPolicyCurrentPhyIdEvent},
    {HMAC_EV_NIC_POWER_STATE_CHANGED, hPolicyNicPowerStateEvent},
    {HMAC_EV_OID_REGISTER_PROFILE_SERVICE, hPolicyRegisterProfileEvent},
    {HMAC_EV_OID_CURRENT_PROFILE, hPolicyCurrentProfileEvent},
    {HMAC_EV_OID_802_11_CONFIGURATION, hPolicy80211ConfigurationEvent},
    {HMAC_EV_CLEAR_APPS_DATA, hPolicyClearAppsDataEvent},
    {HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, hPolicyDot11DesiredSsIdEvent},
    {HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE, hPolicyDot11DesiredBssTypeEvent},
    {HMAC_EV_ACCUMULATE_CIPHER_LIST, hPolicyAccumulateAuthCipherAlgoList},
    {HMAC_EV_OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, hPolicyDot11SupportedAlgoPairEvent},
    {HMAC_EV_OID_DOT11_DESIRED_BSSID_LIST, hPolicyDot11DesiredBssidListEvent},
    {HMAC_EV_OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, hPolicyDot11ExcludedMacAddressList},
    {HMAC_EV_OID_GET_EXCLUDE_LIST, hPolicyGetExcludeListEvent},
    {HMAC_EV_OID_ADD_EXCLUDED_AP, hPolicyAddExcludeEvent},
    {HMAC_EV_OID_REMOVE_AP_FROM_EXCLUDE_LIST, hPolicyRemoveExcludeEvent},
    {HMAC_EV_OID_CLEAR_EXCLUDE_LIST, hPolicyClearExcludeListEvent},
    {HMAC_EV_OID_EXCLUDE_ENABLE, hPolicyExcludeEnableEvent},
    {HMAC_EV_OID_AD_HOC_CONNECTION, hPolicyAdHocStatusEvent},
    {HMAC_EV_OID_ATIM_WINDOW_SIZE, hPolicyAtimWindowSize},
    {HMAC_EV_OID_ASSOCIATION_STATUS, hPolicyAssociationStatusEvent},
    {HMAC_EV_OID_ROAM_AGGRESSIVENESS, hPolicyRoamAggressivenessEvent},
    {HMAC_EV_OID_CHANNEL_ID, hPolicyChannelIDEvent},
    {HMAC_EV_OID_ADHOC_CHANNELS, hPolicyAdhocChannelsEvent},
    {HMAC_EV_OID_BSS_MODE, hPolicyBssModeEvent},
    {HMAC_EV_OID_802_11_NETWORK_TYPES_SUPPORTED, hPolicyNetworkTypesSupported},
    {HMAC_EV_OID_802_11_NETWORK_TYPE_IN_USE, hPolicyModulationAndBandEvent},
    {HMAC_EV_OID_PROTOCOL_TYPE, hPolicyProtocolTypeEvent},
    {HMAC_EV_OID_PROTOCOL_PREFERENCE, hPolicyAllowedProtocolsEvent},
    {HMAC_EV_OID_802_11_SUPPORTED_RATES, hPolicySupportedRatesEvent},
    {HMAC_EV_OID_BAND_PREFERENCE, hPolicyPreferredProtocolEvent},
    {HMAC_EV_11N_MODE_UPDATED, hPolicyHandleEv11nModeUpdated},
    {HMAC_EV_OID_DOT11_OPERATION_MODE_CAPABILITY, hPolicyDot11OperationalModeCapabilityEvent},
    {HMAC_EV_OID_DOT11_SUPPORTED_DATA_RATES_VALUE, hPolicyDot11SupportedDataRatesValueEvent},
    {HMAC_EV_OID_DOT11_OPERATIONAL_RATE_SET, hPolicyDot11OperationalRatesSetEvent},
    {HMAC_EV_OID_DOT11_EXTSTA_CAPABILITY, hPolicyDot11ExtStaCapability},
    {HMAC_EV_OID_DOT11_DATA_RATE_MAPPING_TABLE, hPolicyDot11DataRateMappingTableEvent},
    {HMAC_EV_OID_DOT11_HIDDEN_NETWORK_ENABLED, hPolicyDot11HiddenNetworkEnabled},
    {HMAC_EV_OID_ADAPTER_DATA_RATES, hPolicyAdapterDataRatesEvent},
    {HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, hPolicyLeapRougeEvent},
    {HMAC_EV_OID_CCX_RAP_STATUS, hPolicyRogueStatusEvent},
    {HMAC_EV_OID_DOT11_ACTIVE_PHY_LIST, hPolicyDot11ActivePhyListEvent},
    {HMAC_EV_OID_DOT11_SUPPORTED_PHY_TYPES, hPolicyDot11SupportedPhyTypesEvent},
    {HMAC_EV_OID_CURRENT_BAND, hPolicyCurrentBandEvent},
    {HMAC_EV_OID_DOT11_DESIRED_PHY_LIST, hPolicyDot11DesiredPhyListEvent},
    {HMAC_EV_OID_DOT11_IBSS_PARAMS, hPolicyDot11IBSSParamsEvent},
    {HMAC_EV_OID_DOT11_ENUM_ASSOCIATION_INFO, hPolicyDot11EnumAssociationInfo},
    {HMAC_EV_SSID_GET, hPolicySsidGet},
    {HMAC_EV_OID_DOT11_CURRENT_REG_DOMAIN, hPolicyDot11CurrentRegDomainEvent},
    {HMAC_EV_OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, hPolicyDot11RegDomainsSupportValueEvent},
    {HMAC_EV_OID_DOT11_CURRENT_CHANNEL, hPolicyDot11CurrentChannelEvent},
    {HMAC_EV_OID_DOT11_CURRENT_FREQUENCY, hPolicyDot11CurrentFrequencyEvent},
};

// HMAC_EV_INIT and HMAC_EV_NIC_SETUP_COMPLETE are absent from the table because they are
// registered separately, in hPolicyAddService and hPolicyInitializeEvent. The three calls after
// the loop add the rows kept by the reaction, trigger and CCX code.
void prvhPolicyRegisterToEvents(HmacPolicyService* p) {
  EventManager* em = p->head.fp->eventManager;
  for (const EventRow& row : kPolicyEvents) emRegisterHandlerForEvent(em, row.id, kPolicyServiceId, row.handler);
  prvhPolicyRegisterReactionEvents(p);
  prvhPolicyRegisterTriggerEvents(p);
  prvhPolicyRegisterCcxEvents(p);
}

// The order matters: bind the tables, set the default policies under lock, read the registry,
// prepare the timers, and only then register handlers, so that an event finds its tables and
// timers in place.
NDIS_STATUS hPolicyInitializeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (argumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  Mib* mib = p->head.fp->mib;
  // All five tables are required. On failure p->mib stays null, which makes later lock requests
  // fail too.
  if (!mib || !mib->varLenTable || !mib->regIntTable || !mib->regStrTable || !mib->bssTable || !mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // These pointers have to be set before the PolicyLocks below, because the acquire refuses a null
  // mib and takes the table from p->varLen. The service borrows the tables and does not free them.
  p->mib = mib;
  p->ord = mib->ordTable;
  p->varLen = mib->varLenTable;
  p->regInt = mib->regIntTable;
  p->regStr = mib->regStrTable;
  p->bssTable = mib->bssTable;
  {
    PolicyLocks locks(p, true, false, true);
    if (locks.held) {
      prvhPolicyInitUndefActivePolicy(&p->desired);
      ActivePolicy undefined;
      prvhPolicyInitUndefActivePolicy(&undefined);
      // The table gets a full-sized record of its own, separate from p->desired.
      // prvhPolicyActivePolicyLocked rejects one shorter than ActivePolicy.
      if (mibOrdVarLenTblSet(p->varLen, MIB_VL_CONNECTION_POLICY, sizeof(undefined), &undefined) !=
          NDIS_STATUS_SUCCESS)
        BREADCRUMB();
      policySetOrd(p, MIB_HIDDEN_NETWORK_ENABLED, 1);
      // Replaces the state set in hPolicyAddService. Suspend events are ignored until
      // hPolicyHmacInitCompleteEvent moves the service on.
      p->state = POLICY_MANAGER_IDLE_WAIT_INIT;
    }
  }
  prvhPolicyGetRegistryParameters(flow, p);
  excludeTblReset(p);
  for (ULONG id : kLocalTimers) {
    const NDIS_STATUS status = emInitializeTimerForEvent(p->head.fp->eventManager, id);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      // Returning here comes before the registrations below, so the service then has none of the
      // handlers they would add.
      if (id == HMAC_EV_LAST_AP_REPORT_TIMEOUT) return status;
    }
  }
  policySetOrd(p, MIB_QOS_REPORT_STATE, 0);
  prvhPolicyConfigureRoamAggressiveness(p, mibRegTblGet(p->regInt, 92));
  emRegisterHandlerForEvent(p->head.fp->eventManager, HMAC_EV_NIC_SETUP_COMPLETE, kPolicyServiceId,
                            hPolicyHmacInitCompleteEvent);
  prvhPolicyRegisterToEvents(p);
  p->unreachableThresholdMs = 2000;
  p->watchdogArmed = p->watchdogDone = 0;
  return NDIS_STATUS_SUCCESS;
}

// Installed as head.freeFn. The block is freed first, since its pointer lives in p, and it can be
// null when its allocation failed in hPolicyAddService. The service pointer is invalid afterwards.
NDIS_STATUS hPolicyRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  HmacPolicyService* p = policyOf(service);
  if (p->associationBlock) OsFreeMemory(p->associationBlock);
  OsFreeMemory(p);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hPolicyAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = nullptr;
  auto* p = static_cast<HmacPolicyService*>(OsAllocateMemoryWithTag(sizeof(HmacPolicyService), kPolicyPoolTag));
  if (!p) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The zeroes matter: the null mib, ord and varLen pointers are what the guards in the lock and
  // table helpers test before initialisation.
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  p->associationBlock = static_cast<UCHAR*>(OsAllocateZeroedMemory(kPolicyAssociationBlockSize));
  // Running out of memory here does not stop the construction. The caller then gets an error
  // status together with a non-null *out, and that service still has to be released through its
  // freeFn.
  if (!p->associationBlock) {
    BREADCRUMB();
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  static constexpr char kName[] = "HmacPolicyService";
  // sizeof counts the terminator, so 18 bytes are copied and head.name must have room for them.
  std::memcpy(p->head.name, kName, sizeof(kName));
  p->head.serviceId = serviceId;
  p->head.freeFn = hPolicyRemoveService;
  p->head.fp = fp;
  p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
  p->phy.allPhys = 0;
  p->phy.softwarePhys = 0;
  // The locks must be ready before HMAC_EV_INIT is registered, because its handler takes the
  // policy lock.
  KeInitializeSpinLock(&p->policyLock.lock);
  KeInitializeSpinLock(&p->phy.lock);
  p->exclude.tail = -1;
  p->phy.phyMask = 0x70;
  // This is the one handler registered at creation; the others follow when hPolicyInitializeEvent
  // runs. A failure leaves a breadcrumb and is not reflected in the returned status.
  if (emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_INIT, serviceId, hPolicyInitializeEvent) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  *out = &p->head;
  return status;
}
