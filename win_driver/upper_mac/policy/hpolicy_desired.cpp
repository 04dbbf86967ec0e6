// The desired and active policy records, connect and disconnect requests.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace {
constexpr ULONG kLegacyDisassociate = 0x0D010115;

// The cipher selection is carried across the wipe in locals, because the memset clears the record
// it lives in. What comes out is a wildcard policy: an empty SSID, one BSSID of six 0xFF bytes and
// infrastructureMode 1, which the connect path below takes as BSS and not IBSS. With keepAtim
// false the ATIM window ends at 0.
void resetUndefined(DesiredNetworkPolicy* policy, bool keepAtim) {
  const ULONG cipher = policy->unicastCipher, cipherCount = policy->unicastCipherCount;
  ULONG multicast[kPolicyMaxMulticastCiphers];
  std::memcpy(multicast, policy->multicastCiphers, sizeof(multicast));
  const ULONG multicastCount = policy->multicastCipherCount, atim = policy->atimWindow;
  std::memset(policy, 0, sizeof(*policy));
  policy->unicastCipher = cipher;
  policy->unicastCipherCount = cipherCount;
  std::memcpy(policy->multicastCiphers, multicast, sizeof(multicast));
  policy->multicastCipherCount = multicastCount;
  if (keepAtim) policy->atimWindow = atim;
  policy->flags = POLICY_FLAG_UNDEFINED;
  policy->infrastructureMode = 1;
  std::memset(policy->bssids[0], 0xFF, 6);
  policy->bssidCount = 1;
  policy->desiredBand = 2;
}

// The request checks shared by both handlers; 0 when the request may go on.
NDIS_STATUS checkRequest(MacService* service, FlowContext* flow, MacEvent* event, ULONG id,
                         const OidEventRequest** out) {
  if (!service || !flow) BREADCRUMB();
  if (!event || !event->data || event->length < sizeof(OidEventRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  // Set requests are the accepted kind; a query or an event with another id ends here. *out is
  // written on success alone, so a caller must not use it after a failure.
  if (!service || event->id != id || (r->kind != kOidKindPublicSet && r->kind != kOidKindPrivateSet)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = r;
  return NDIS_STATUS_SUCCESS;
}

// The counters are cleared as a pair: if either pointer is null, neither is touched. The status
// passes through unchanged, so a handler can return through this call.
NDIS_STATUS finish(const OidEventRequest* r, NDIS_STATUS status) {
  if (r->bytesWritten && r->bytesNeeded) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 0;
    if (r->methodBytesRead && (r->kind == kOidKindPublicMethod || r->kind == kOidKindPrivateMethod))
      *r->methodBytesRead = 0;
  }
  return status;
}

NDIS_STATUS prvhPolicyBeforeInitiateConnectRequest(HmacPolicyService* p, FlowContext* flow) {
  if (!p || !flow) return STATUS_UNSUCCESSFUL;
  prvhPolicyClearAppsData(p, flow);
  ULONG infrastructure = 1;
  {
    PolicyLocks locks(p, true, false, true);
    if (locks.held) {
      DesiredNetworkPolicy& d = p->desired;
      // Zero drops the POLICY_FLAG_UNDEFINED mark that resetUndefined leaves.
      d.flags = 0;
      UtilSsid ssid{d.ssidLength, {}};
      std::memcpy(ssid.bytes, d.ssid, sizeof(ssid.bytes));
      if (mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, sizeof(ssid), &ssid) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
      // Bit 0 of leapRogueMode is enough alone; otherwise a unicast cipher and an authMode are
      // both needed. With leapRogueMode 2, unicastCipher 4 and authMode 0 the result is 0; with
      // authMode 3 it is 1.
      d.dot1xProfile = ((d.leapRogueMode & 1) || (d.unicastCipher != 0 && d.authMode != 0)) ? 1 : 0;
      // Copied out so that the event can be chosen after the locks are released. If they were not
      // obtained, the initial 1 selects SET_BSS_STATE.
      infrastructure = d.infrastructureMode;
    }
  }
  policySetOrd(p, MIB_CONNECT_SCAN_MODE, 0);
  policySetOrd(p, MIB_CONNECTION_STATE, 7);
  hPolicySetCradIndicationEventEx(p, flow, CradEvent::CLEAR_INDICATIONS, nullptr, 0);
  hPolicySetCradIndicationEventEx(p, flow, infrastructure != 0 ? CradEvent::SET_BSS_STATE : CradEvent::SET_IBSS_STATE,
                                  nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyInitiateConnectRequest(HmacPolicyService* p, FlowContext* flow) {
  // The dump takes the policy lock itself, so it runs before this function takes its own.
  prvhPolicyDebugPolicyDumpLocked(p, "prvhPolicyInitiateConnectRequest", __LINE__);
  const NDIS_STATUS status = prvhPolicySetAccumlatedSsid(p, flow);
  PolicyLocks locks(p, true, false, false);
  // This step does not depend on what the SSID step returned, and a policy manager in another
  // state is left where it is.
  if (locks.held && p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
    p->state = POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED;
  return status;
}

}  // namespace

void prvhPolicyInitUndefPolicySavingProprietarySettings(DesiredNetworkPolicy* policy) {
  if (policy) resetUndefined(policy, true);
}

void prvhPolicyInitUndefActivePolicy(DesiredNetworkPolicy* policy) {
  if (policy) resetUndefined(policy, false);
}

void DebugPolicyDump(const DesiredNetworkPolicy* policy, const char*, ULONG) {
  if (policy && policy->multicastCipherCount > kPolicyMaxMulticastCiphers) BREADCRUMB();
}

void prvhPolicyDebugPolicyDumpLocked(HmacPolicyService* p, const char* caller, ULONG line) {
  PolicyLocks locks(p, true, false, false);
  DebugPolicyDump(&p->desired, caller, line);
}

NDIS_STATUS hPolicyDot11ConnectRequestEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = nullptr;
  const NDIS_STATUS check = checkRequest(service, flow, event, HMAC_EV_OID_DOT11_CONNECT_REQUEST, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  HmacPolicyService* p = policyOf(service);
  // A connect needs policy state 0, the disconnect handler needs 1, so a repeated request is
  // refused before anything changes.
  if (policyOrd(p, MIB_POLICY_STATE) != 0) {
    BREADCRUMB();
    return finish(r, STATUS_INVALID_DEVICE_STATE);
  }
  prvhPolicyMarkScanNoMatch(p);
  p->watchdogArmed = 1;
  p->watchdogDone = 0;
  prvhPolicyArmConnectionStartWatchdog(p, flow);
  NDIS_STATUS status = prvhPolicyBeforeInitiateConnectRequest(p, flow);
  // The preparation must come first: it publishes the SSID and connection state that the start
  // builds on. A failure in either step leaves the operation state as it was.
  if (status == NDIS_STATUS_SUCCESS) status = prvhPolicyInitiateConnectRequest(p, flow);
  if (status == NDIS_STATUS_SUCCESS) prvhPolicySetExtStaOpState(p, 1);
  return finish(r, status);
}

NDIS_STATUS hPolicyDot11DisconnectRequestEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = nullptr;
  const NDIS_STATUS check = checkRequest(service, flow, event, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  HmacPolicyService* p = policyOf(service);
  if (policyOrd(p, MIB_POLICY_STATE) != 1) {
    BREADCRUMB();
    return finish(r, STATUS_INVALID_DEVICE_STATE);
  }
  ULONG first = 0;
  // A missing or short buffer is not an error: first stays 0, which gives reason 9. The value
  // 0x0D010115 gives 14.
  if (r->buffer && r->bufferLength >= sizeof(first)) std::memcpy(&first, r->buffer, sizeof(first));
  const ULONG reason = first == kLegacyDisassociate ? 14 : 9;
  const NDIS_STATUS status = prvhPolicyInvalidatePolicy(p, flow, 1, 7, reason);
  // Unlike the connect path, the operation state is cleared even when the invalidation failed.
  prvhPolicySetExtStaOpState(p, 0);
  return finish(r, status);
}
