// TKIP MIC failures and the countermeasures: every failure is indicated; a second one
// within 60 s holds roaming, disassociates 150 ms later (reason 14) and keeps TKIP
// networks away for 60 s.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// The lower MAC's failure record: peer, pairwise byte (0: a group key failed), one byte,
// key index.
constexpr ULONG kFailureRecordLength = 12;
// The peer's address takes bytes 0 to 5, so the pairwise byte is at 6; the four-byte key index at
// 8 ends exactly at the record's length of 12.
constexpr ULONG kFailurePairwise = 6;
constexpr ULONG kFailureKeyIndex = 8;

// NDIS_STATUS_DOT11_TKIPMIC_FAILURE.
struct DOT11_TKIPMIC_FAILURE_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  BOOLEAN bDefaultKeyFailure;
  ULONG uKeyIndex;
  UCHAR PeerMac[6];
};
// The compiler pads three bytes after the flag at offset 4 and two after PeerMac, which ends at
// 18. The assertion pins the layout that NDIS receives.
static_assert(sizeof(DOT11_TKIPMIC_FAILURE_PARAMETERS) == 20 &&
              offsetof(DOT11_TKIPMIC_FAILURE_PARAMETERS, uKeyIndex) == 8 &&
              offsetof(DOT11_TKIPMIC_FAILURE_PARAMETERS, PeerMac) == 12);

constexpr ULONG64 kFailureWindow = 600000000ull;  // 60 s in 100 ns units
constexpr ULONG64 kTicksPerMs = 10000;
constexpr ULONG kDisassociationDelayMs = 150;
constexpr ULONG kTerminateCountermeasures = 19;
constexpr UCHAR kReasonMicFailure = 14;
constexpr ULONG kRoamingPreventLength = 8;

ULONG64 systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

}  // namespace

// Posts an eight-byte event whose first byte is 1 to hold roaming and 0 to give it back. A failed
// allocation or post leaves a breadcrumb and still returns success, so the result doesn't tell a
// caller whether the event went out.
NDIS_STATUS prvhSecBlockRoaming(FlowContext* flow, UCHAR value) {
  auto* block = static_cast<UCHAR*>(cfAllocate(flow, kRoamingPreventLength));
  if (!block) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  block[0] = value;
  if (cfCreateAndPostEvent(flow, HMAC_EV_ROAMING_PREVENT, 0, block, kRoamingPreventLength) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Gives 0 when no block is being timed, which includes the wait for the disassociation while
// blockingStartTime is still 0. Ten seconds into a block, elapsedMs is 10000 and the result is
// kSecTkipBlockingMs - 10000. When the time is up but the block timer hasn't cleared the flag yet,
// the result is 1, so a nonzero value still means blocked.
ULONG prvhSecTkipBlockingRemainingMs(HmacSecurityContext* s, ULONG64 now) {
  ULONG64 start;
  {
    ServiceLock lock(s);
    start = s->bBlockingActive == 1 ? s->blockingStartTime : 0;
  }
  if (start == 0) return 0;
  // The caller took `now` before this lock, so the start may be later than it. Counting that as 0
  // ms keeps the unsigned subtraction from wrapping.
  const ULONG64 elapsedMs = now > start ? (now - start) / kTicksPerMs : 0;
  return elapsedMs >= kSecTkipBlockingMs ? 1 : static_cast<ULONG>(kSecTkipBlockingMs - elapsedMs);
}

NDIS_STATUS hSecHandleEvtTkipMicFailure(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* status = static_cast<const StatusEventRecord*>(event->data);
  if (!status || event->length < sizeof(*status) || !status->data || status->length < kFailureRecordLength)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR failure[kFailureRecordLength];
  std::memcpy(failure, status->data, sizeof(failure));
  HmacSecurityContext* s = secContextOf(service);

  DesiredNetworkPolicy policy;
  // Without a policy the failure time isn't recorded and no countermeasures start, but the
  // indication further down still goes out.
  if (prvhSecGetDesiredPolicy(s, &policy) == NDIS_STATUS_SUCCESS) {
    const UCHAR duringRsna = policy.authMode == kVokraAuthWpa2 || policy.authMode == kVokraAuthWpa2Psk;
    bool start = false;
    {
      ServiceLock lock(s);
      // A failure at 0 s is recorded; one at 61 s lies outside the window and takes its place; one
      // at 100 s comes 39 s after that and starts the countermeasures. While bBlockingActive is 1,
      // further failures don't start them again. The test and the change share one lock, so two
      // handlers can't both set `start`.
      const ULONG64 now = systemTime();
      // Exactly 60 s after the recorded failure still counts as the second.
      if (s->lastFailureTime == 0 || now - s->lastFailureTime > kFailureWindow) {
        s->lastFailureTime = now;
      } else if (s->bBlockingActive != 1) {
        s->bOccuredDuringRSNA = duringRsna;
        std::memcpy(s->counterMeasureBssid, failure, 6);
        s->ullTKIPCounterMeasuresInvoked++;
        s->bBlockingActive = 1;
        start = true;
      }
    }
    if (start) {
      // The spin lock is released before these calls. Matching is redone with bBlockingActive
      // already set, and the block timer redoes it after clearing the flag.
      if (hSecUpdatePolicyMatchingForAll(flow, s, SA_EVENT_INVALID) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      prvhSecBlockRoaming(flow, 1);
      // The handler is registered before its event is posted, so the timer finds a receiver when
      // it expires.
      if (fpRegisterHandler(service, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOC_TIMER,
                            hSecHandleEvtTkipCountermeasureDisassociationTimer) != NDIS_STATUS_SUCCESS ||
          cfCreateAndPostDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOC_TIMER, nullptr, 0,
                                      kDisassociationDelayMs, 0) != NDIS_STATUS_SUCCESS) {
        // Blocking stays active; only roaming is given back.
        BREADCRUMB();
        // The disassociation timer's handler is what normally ends the hold; without that timer
        // roaming would stay held.
        prvhSecBlockRoaming(flow, 0);
      }
    }
  }

  DOT11_TKIPMIC_FAILURE_PARAMETERS indication;
  std::memset(&indication, 0, sizeof(indication));  // the padding goes out too
  indication.Header = {0x80, 1, sizeof(indication)};
  indication.bDefaultKeyFailure = failure[kFailurePairwise] == 0 ? 1 : 0;
  // The index is copied bytewise because a UCHAR array has no guaranteed ULONG alignment.
  std::memcpy(&indication.uKeyIndex, failure + kFailureKeyIndex, 4);
  std::memcpy(indication.PeerMac, failure, 6);
  adlIndicateStatusWithPort(fpGetMiniportAdapterHandle(s->head.fp), NDIS_STATUS_DOT11_TKIPMIC_FAILURE, &indication,
                            sizeof(indication), "hSecHandleEvtTkipMicFailure", __LINE__, 0);
  return NDIS_STATUS_SUCCESS;
}

// Posts the teardown, starts timing the block and gives roaming back last. A step that fails only
// leaves a breadcrumb, so the later steps still run. The handler switches itself off first; the
// next countermeasures register it again.
NDIS_STATUS hSecHandleEvtTkipCountermeasureDisassociationTimer(MacService* service, FlowContext* flow,
                                                               MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  emDisableHandlerForEvent(service->fp->eventManager, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOC_TIMER, service->serviceId);
  // The filler stands in only for a teardown that was posted.
  if (prvhSecPostTerminateConnection(s, flow, kSecBssActive, kTerminateCountermeasures) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  else if (fpRegisterHandler(service, HMAC_EV_DISASSOC_FILL, hSecHandleEvtDisassocReqFill) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  {
    ServiceLock lock(s);
    // The block is timed from here and not from the second failure. prvhSecTkipBlockingRemainingMs
    // counts from this value until the block timer zeroes it.
    s->blockingStartTime = systemTime();
  }
  if (fpRegisterHandler(service, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER,
                        hSecHandleEvtTkipCountermeasureBlockingTimer) != NDIS_STATUS_SUCCESS ||
      cfCreateAndPostDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER, nullptr, 0, kSecTkipBlockingMs, 0) !=
          NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  prvhSecBlockRoaming(flow, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtDisassocReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  auto* f = event->data && event->length >= sizeof(MgmtFrameDescriptor) ? static_cast<MgmtFrameDescriptor*>(event->data)
                                                                        : nullptr;
  if (f && f->fixedFields && f->fixedFieldsLength >= 2) {
    bool blocking;
    {
      ServiceLock lock(s);
      blocking = s->bBlockingActive != 0;
    }
    // Only a zero reason is replaced, so one that was already filled in stays. The field is
    // little-endian: bytes 00 00 become 0E 00, which reads as 14.
    if (blocking && f->fixedFields[0] == 0 && f->fixedFields[1] == 0) f->fixedFields[0] = kReasonMicFailure;
  } else {
    BREADCRUMB();
  }
  // The filler stood in for the deauthentication handler for this one frame.
  if (fpRegisterHandler(service, HMAC_EV_DISASSOC_FILL, hSecHandleEvtDeauth) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtTkipCountermeasureBlockingTimer(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  {
    // With lastFailureTime back at 0, the next failure counts as a first one. The flag and the
    // start time change under one lock, so a reader can't pair the new value of one with the old
    // value of the other.
    ServiceLock lock(s);
    s->bBlockingActive = 0;
    s->lastFailureTime = 0;
    s->blockingStartTime = 0;
  }
  emDisableHandlerForEvent(service->fp->eventManager, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER, service->serviceId);
  // The teardown's frame may never have been a disassociation: the filler gives way here too.
  if (fpRegisterHandler(service, HMAC_EV_DISASSOC_FILL, hSecHandleEvtDeauth) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (hSecUpdatePolicyMatchingForAll(flow, s, SA_EVENT_INVALID) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
