// The service's life-cycle handlers (suspend, resume, reset, halt) and its own OIDs:
// capability, statistics, is-security-defined and safe mode.
#include <cstring>

#include "platform/ndis/ndis5_80211.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// 112 is a head of four ULONGs, 16 bytes, and 12 pairs of 8 bytes. The static_assert in the
// capability handler holds this sum to the structure's layout.
constexpr ULONG kCapabilityLength = 112;
constexpr ULONG kCapabilityPairs = 12;
constexpr ULONG kStatisticsHead = 256;  // the record up to its PHY counters
constexpr ULONG kStatisticsPerPhy = sizeof(DOT11_PHY_FRAME_STATISTICS);
constexpr ULONG kLowerStatisticsOid = 0x0D030001;  // the lower MAC's DOT11_STATISTICS
// The lower MAC's security counters in each MAC counter record: TKIP local MIC failures
// through decrypt failures.
constexpr ULONG kLowerSecurityFirst = offsetof(DOT11_MAC_FRAME_STATISTICS, ullTKIPLocalMICFailures);
// Running to the end of the last 64-bit counter makes one contiguous span, so a single copy per
// MAC record moves it.
constexpr ULONG kLowerSecurityBytes =
    offsetof(DOT11_MAC_FRAME_STATISTICS, ullDecryptFailureCount) + sizeof(ULONG64) - kLowerSecurityFirst;
constexpr ULONG kFipsSafeMode = 0x1;
constexpr ULONG kFipsGso = 0x2;
constexpr ULONG kApPort = 1;

// The TKIP blocking timer's event is pending exactly while blocking is active.
void cancelBlockingTimer(HmacSecurityContext* s, FlowContext* flow) {
  bool active;
  {
    // The lock covers the read of the flag alone. The cancel runs after it is let go, so the event
    // framework is not called with the service's lock held.
    ServiceLock lock(s);
    active = s->bBlockingActive != 0;
  }
  // A cancel that fails is traced and nothing more: suspend and halt go on regardless.
  if (active && cfCancelDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

}  // namespace

// Reset completion is answered by posting the setup-complete event, without a payload, on the same
// flow. A post that fails leaves a trace, and the handler still returns success.
NDIS_STATUS hSecHandleEvtResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// The blocking timer is cancelled whatever the policy, hence before the checks that can return
// early. Keys are dropped just for infrastructureMode 0 with WPA2-PSK. With another policy, or one
// that cannot be read, suspend succeeds and leaves the keys in place.
NDIS_STATUS hSecHandleEvtSuspend(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  cancelBlockingTimer(s, flow);
  DesiredNetworkPolicy policy;
  if (prvhSecGetDesiredPolicy(s, &policy) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  if (policy.infrastructureMode != 0 || policy.authMode != kVokraAuthWpa2Psk) return NDIS_STATUS_SUCCESS;
  // An RSNA IBSS keeps no temporal key over a sleep: pairwise keys first, then group keys.
  const NDIS_STATUS pairwise = prvhSecInvalidateAllTemporalKeys(s, TRUE);
  const NDIS_STATUS group = prvhSecInvalidateAllTemporalKeys(s, FALSE);
  // Both passes have run by now, so a failed pairwise pass does not spare the group keys. The OR
  // is zero just when both statuses are zero. Two different failures blend into one value, so it
  // tells success from failure but not which error came.
  return pairwise | group;
}

NDIS_STATUS hSecHandleEvtResume(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  // The suspend cancelled the block's end: it is armed again for what is left of the 60 s
  // (none when blocking is not active, nor while the disassociation timer, which arms it,
  // is still to come).
  LARGE_INTEGER now;
  // System time runs on through a sleep, so time spent suspended counts toward the block: one
  // begun 20 s before this point has about 40 s, or 40000 ms, left to arm.
  KeQuerySystemTime(&now);
  const ULONG remainingMs = prvhSecTkipBlockingRemainingMs(s, static_cast<ULONG64>(now.QuadPart));
  if (remainingMs == 0) return NDIS_STATUS_SUCCESS;
  // A failed post is traced but does not fail the resume.
  if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER, nullptr, 0, remainingMs, 0) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Unlike suspend, halt reads no policy and drops no keys here: the pending timer event is its one
// concern.
NDIS_STATUS hSecHandleEvtHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  cancelBlockingTimer(secContextOf(service), flow);
  return NDIS_STATUS_SUCCESS;
}

// The answer is built from constants. It takes no lock and reads nothing from the service context,
// so it is the same in every state.
NDIS_STATUS hSecHandleEvtCapability(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!hSecIsQueryKind(r->kind)) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
  // A null buffer is answered like a short one, with the 112 bytes the caller has to bring. The
  // copies below rely on this check.
  if (!r->buffer || r->bufferLength < kCapabilityLength)
    return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, kCapabilityLength);
  // Six authentication modes with two encryption settings each make the 12 pairs. The array is
  // sized by kCapabilityPairs, so a pair removed here without lowering the constant would still
  // compile and go out as zeros.
  static constexpr NDIS_802_11_AUTHENTICATION_ENCRYPTION kPairs[kCapabilityPairs] = {
      {Ndis802_11AuthModeOpen, Ndis802_11EncryptionDisabled},    {Ndis802_11AuthModeOpen, Ndis802_11Encryption1Enabled},
      {Ndis802_11AuthModeShared, Ndis802_11EncryptionDisabled},  {Ndis802_11AuthModeShared, Ndis802_11Encryption1Enabled},
      {Ndis802_11AuthModeWPA, Ndis802_11Encryption2Enabled},     {Ndis802_11AuthModeWPA, Ndis802_11Encryption3Enabled},
      {Ndis802_11AuthModeWPAPSK, Ndis802_11Encryption2Enabled},  {Ndis802_11AuthModeWPAPSK, Ndis802_11Encryption3Enabled},
      {Ndis802_11AuthModeWPA2, Ndis802_11Encryption2Enabled},    {Ndis802_11AuthModeWPA2, Ndis802_11Encryption3Enabled},
      {Ndis802_11AuthModeWPA2PSK, Ndis802_11Encryption2Enabled}, {Ndis802_11AuthModeWPA2PSK, Ndis802_11Encryption3Enabled},
  };
  static_assert(offsetof(NDIS_802_11_CAPABILITY, AuthenticationEncryptionSupported) + sizeof(kPairs) ==
                kCapabilityLength);
  auto* b = static_cast<UCHAR*>(r->buffer);
  // Length, version, PMKID count and pair count, in the order of the structure's first four
  // fields. The PMKID count is the cache's capacity, not how many entries it holds now.
  const ULONG head[4] = {kCapabilityLength, 2, kSecPmkidCacheSize, kCapabilityPairs};
  std::memcpy(b, head, sizeof(head));
  std::memcpy(b + offsetof(NDIS_802_11_CAPABILITY, AuthenticationEncryptionSupported), kPairs, sizeof(kPairs));
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, kCapabilityLength);
}

NDIS_STATUS hSecHandleDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!hSecIsQueryKind(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HmacSecurityContext* s = secContextOf(service);
  ULONG types[8];
  ULONG phys = 0;
  // When the PHY list cannot be had, the count falls to 0 and the answer shrinks to the 256-byte
  // head instead of failing. With 2 PHYs it is 256 bytes plus two PHY records.
  if (utilGetPhyTypes(s->head.fp, types, 8, &phys) != NDIS_STATUS_SUCCESS) phys = 0;
  const ULONG needed = kStatisticsHead + kStatisticsPerPhy * phys;
  if (!r->buffer || r->bufferLength < needed) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_BUFFER_OVERFLOW, needed);
  // The lower MAC's record, read into the OID's buffer before anything is locked; only its
  // security counters are kept.
  auto* b = static_cast<UCHAR*>(r->buffer);
  // Position of the span in the whole record: where the unicast MAC record starts plus where the
  // span starts inside it. kMcast is the same for multicast.
  constexpr ULONG kUcast = offsetof(DOT11_STATISTICS, MacUcastCounters) + kLowerSecurityFirst;
  constexpr ULONG kMcast = offsetof(DOT11_STATISTICS, MacMcastCounters) + kLowerSecurityFirst;
  // Zeroed at the start, so a failed lower query reports these counters as 0 rather than failing
  // the OID.
  UCHAR lowerUcast[kLowerSecurityBytes] = {};
  UCHAR lowerMcast[kLowerSecurityBytes] = {};
  // Cleared before the query, so whatever the lower MAC leaves unwritten reads as zero when the
  // spans are copied out.
  std::memset(b, 0, needed);
  if (hmacAlPtQueryInformation(s->head.fp, kLowerStatisticsOid, b, needed) == NDIS_STATUS_SUCCESS) {
    std::memcpy(lowerUcast, b + kUcast, kLowerSecurityBytes);
    std::memcpy(lowerMcast, b + kMcast, kLowerSecurityBytes);
  } else {
    BREADCRUMB();
  }
  ULONG64 tkip, ucast, mcast;
  {
    // One hold for the three counters, under the lock the reset handler also takes: the answer
    // shows them all from before a reset or all from after it.
    ServiceLock lock(s);
    tkip = s->ullTKIPCounterMeasuresInvoked;
    ucast = s->ullWEPExcludedUcastCount;
    mcast = s->ullWEPExcludedMcastCount;
  }
  // The record is cleared and headed here; the security counters are this service's and the
  // lower MAC's, the services that run after it fill the others.
  std::memset(b, 0, needed);
  // The spans were set aside on the stack because the clearing just above wipes the buffer they
  // arrived in.
  std::memcpy(b + kUcast, lowerUcast, kLowerSecurityBytes);
  std::memcpy(b + kMcast, lowerMcast, kLowerSecurityBytes);
  const NDIS_OBJECT_HEADER header{0x80, 1, sizeof(DOT11_STATISTICS)};
  std::memcpy(b, &header, sizeof(header));
  const ULONG64 handshakeFailures = 0xFFFFFFFFFFFFFFFFull;
  std::memcpy(b + offsetof(DOT11_STATISTICS, ullFourWayHandshakeFailures), &handshakeFailures, 8);
  std::memcpy(b + offsetof(DOT11_STATISTICS, ullTKIPCounterMeasuresInvoked), &tkip, 8);
  std::memcpy(b + offsetof(DOT11_STATISTICS, MacUcastCounters) + offsetof(DOT11_MAC_FRAME_STATISTICS, ullWEPExcludedCount),
              &ucast, 8);
  std::memcpy(b + offsetof(DOT11_STATISTICS, MacMcastCounters) + offsetof(DOT11_MAC_FRAME_STATISTICS, ullWEPExcludedCount),
              &mcast, 8);
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, needed);
}

// Clears what this service counts itself. The lower MAC's counters are not touched from here.
NDIS_STATUS hSecHandleDot11StatisticsReset(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  ServiceLock lock(s);
  s->ullTKIPCounterMeasuresInvoked = 0;
  s->ullWEPExcludedUcastCount = 0;
  s->ullWEPExcludedMcastCount = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtIsSecurityDefined(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (hSecIsSetKind(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!hSecIsQueryKind(r->kind)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!r->buffer || r->bufferLength < 1) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_BUFFER_OVERFLOW, 1);
  ULONG mode = SA_MODE_NOT_DEFINED;
  // A failed lookup counts as no security defined, so the query still succeeds and answers 0.
  if (hSecGetBssSaMode(secContextOf(service), &mode) != NDIS_STATUS_SUCCESS) mode = SA_MODE_NOT_DEFINED;
  *static_cast<UCHAR*>(r->buffer) = mode != SA_MODE_NOT_DEFINED ? 1 : 0;
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
}

NDIS_STATUS hSecurityDot11HandleSafeModeEnabledEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  // Read once for both paths: the query tests a bit of it, and the set builds the new word from
  // it.
  ULONG fips = mibOrdTblGet(s->pFixedOrdTbl, MIB_FIPS_MODE);
  if (hSecIsQueryKind(r->kind)) {
    if (!r->buffer || r->bufferLength < 1) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, 1);
    *static_cast<UCHAR*>(r->buffer) = (fips & kFipsSafeMode) ? 1 : 0;
    return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
  }
  if (!hSecIsSetKind(r->kind)) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
  if (!r->buffer || r->bufferLength < 1) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, 1);
  // With the registry switch at 0, or on the AP port, a set is acknowledged without effect. This
  // comes before the policy-state test, so such a request succeeds even while that state is 1.
  if (mibRegTblGet(s->pRegTbl, kSecRegVistaSafeModePacketProc) == 0 || r->port == kApPort)
    return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
  if (mibOrdTblGet(s->pFixedOrdTbl, MIB_POLICY_STATE) == 1)
    return BREADCRUMB(), hSecOidFinish(r, STATUS_INVALID_DEVICE_STATE, 0);
  // While kFipsGso is set, the safe-mode bit cannot be changed here in either direction, yet the
  // request reports success.
  if (fips & kFipsGso) return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
  // Just bit 0 of the byte counts: 1 and 3 turn safe mode on, 0 and 2 turn it off.
  const bool on = (*static_cast<const UCHAR*>(r->buffer) & 1) != 0;
  // The word's other bits are kept: 0x4 becomes 0x5 when safe mode goes on, and 0x5 returns to 0x4
  // when it goes off.
  fips = on ? (fips | kFipsSafeMode) : (fips & ~kFipsSafeMode);
  mibOrdTblSet(s->pFixedOrdTbl, MIB_FIPS_MODE, fips);
  // The new mode is stored before the BSS entries are filtered. A failed filtering is traced and
  // does not undo it.
  if (prvhFilterBssEntriesByRsnMatch(s->pMib, on ? TRUE : FALSE) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
}
