// Operating-system scan requests (OID_DOT11_SCAN_REQUEST): validation, the rule of each
// state, the one deferred request and the confirmation; and the scan service's other
// OIDs (media streaming, the diagnostic scan switch, scan when associated).
#include "platform/ndis/dot11.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

namespace {

// Ordinal read from the lower MAC while a request is validated. A value of 1 there refuses the
// request as media in use.
constexpr USHORT kLowerRadioOwnership = 1526;
constexpr ULONG kOidDot11ScanRequest = 0x0D01030B;
constexpr ULONG kRegScanEnabled = 63;
// The deferred length in the MIB doubles as the "slot taken" mark: 60 or more means a request is
// waiting, anything smaller means the slot is empty.
constexpr ULONG kDeferredMinimum = 60;

// The three kind tests do not overlap, and a kind that matches none of them is rejected as invalid
// data by the handlers that check it.
bool isSet(USHORT kind) { return kind == 2 || kind == 5; }
bool isQuery(USHORT kind) { return kind == 1 || kind == 4; }
bool isMethod(USHORT kind) { return kind == 6 || kind == 7; }

// The offset is narrowed to 32 bits and not checked here, so callers must first have shown that
// the four bytes lie inside the buffer.
ULONG rd32(const UCHAR* p, size_t at) { return jobRd32(p, static_cast<ULONG>(at)); }

// 56 + 36 x SSIDs + 32 x PHY entries + request ids + IEs, in 64 bits.
ULONGLONG fullLength(const UCHAR* r) {
  // One SSID and one PHY entry with nothing else need 56 + 36 + 32 = 124 bytes. Channel list sizes
  // are not added here; forEachPhy checks them entry by entry.
  return ULONGLONG(kDot11ScanRequestV2FixedLength) +
         ULONGLONG(sizeof(DOT11_SSID)) * rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs)) +
         ULONGLONG(sizeof(DOT11_PHY_TYPE_INFO)) * rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uNumOfPhyTypeInfos)) +
         rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uNumOfRequestIDs)) + rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uIEsLength));
}

// Offsets in the request count from the end of the 56-byte fixed part. An area may end exactly at
// the buffer's end: one 36-byte SSID at offset 0 needs a length of at least 92.
bool areaInside(ULONGLONG offset, ULONGLONG size, ULONG length) {
  return ULONGLONG(kDot11ScanRequestV2FixedLength) + offset + size <= length;
}

// Walks the PHY entries at 28 + channel-list size; false when one lies outside.
template <typename Fn>
bool forEachPhy(const UCHAR* r, ULONG length, Fn fn) {
  // Kept in 64 bits so that a huge offset from the request cannot wrap round and pass the checks
  // below.
  ULONGLONG at = ULONGLONG(kDot11ScanRequestV2FixedLength) + rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uPhyTypeInfosOffset));
  const ULONG count = rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uNumOfPhyTypeInfos));
  for (ULONG i = 0; i < count; i++) {
    // The entry's fixed part must be inside before its channel-list size can be read; only then
    // can the whole entry be checked.
    if (at + kDot11PhyTypeInfoFixedLength > length) return false;
    const ULONG listSize = rd32(r, static_cast<size_t>(at) + offsetof(DOT11_PHY_TYPE_INFO, uChannelListSize));
    if (at + kDot11PhyTypeInfoFixedLength + listSize > length) return false;
    // A callback that stops the walk still gives true, because false is kept for an entry outside
    // the buffer. Callers therefore record their own reason for stopping.
    if (!fn(rd32(r, static_cast<size_t>(at)))) return true;
    // Entries are packed without padding: a list of 3 bytes puts the next entry 28 + 3 = 31 bytes
    // further on.
    at += kDot11PhyTypeInfoFixedLength + listSize;
  }
  return true;
}

// Used when a request is accepted but starts no scan of its own. The result is that of the
// posting, which some callers pass on and others ignore.
NDIS_STATUS postStep(FlowContext* flow) { return cfCreateAndPostEvent(flow, HMAC_EV_SCAN_REQUEST_STEP, 0, nullptr, 0); }

// Gives the whole bit mask, so any scan in progress counts and not just one the system asked for.
// Without a MIB it reads as no scan.
ULONG scanInProgress(HmacScanService* s) {
  Mib* mib = hscnMib(s);
  return mib ? mibOrdTblGet(mib->ordTable, MIB_SCAN_IN_PROGRESS) : 0;
}

// Saves a preempting request as the deferred one. *saved tells whether it was.
NDIS_STATUS prvCheckAndSaveDeferredScanRequest(HmacScanService* s, const UCHAR* request, ULONG length, bool* saved) {
  *saved = false;
  Mib* mib = hscnMib(s);
  if (!mib) return STATUS_UNSUCCESSFUL;
  if (length < kDeferredMinimum) BREADCRUMB();
  // There is one slot. A second request is refused rather than replacing the one that waits.
  if (mibOrdTblGet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH) >= kDeferredMinimum) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  // Success with *saved still false: the caller has to answer the request itself.
  if (!hscnRequestPreempts(s, request, length)) return NDIS_STATUS_SUCCESS;
  // The bytes go in before the length, since the length is what marks the slot as taken.
  const NDIS_STATUS status = mibOrdVarLenTblSetLocked(mib, MIB_VAR_DEFERRED_SCAN_REQUEST, length, request);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mibOrdTblSet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH, 0);
    return status;
  }
  // A request shorter than 60 bytes is kept all the same: it is counted at 60.
  mibOrdTblSet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH, length < kDeferredMinimum ? kDeferredMinimum : length);
  // STAND BY sets this flag again after a successful save; PEND and ABORT leave it cleared.
  s->osRequestedScan = 0;
  *saved = true;
  return NDIS_STATUS_SUCCESS;
}

// Once the request is stored in the MIB this reports success even if no scan starts. In that case
// the step event is posted instead.
NDIS_STATUS prvHscnDot11ScanRequestIdle(HmacScanService* s, FlowContext* flow, const UCHAR* request, ULONG length) {
  Mib* mib = hscnMib(s);
  if (!mib || mibOrdVarLenTblSetLocked(mib, MIB_VAR_OS_SCAN_REQUEST, length, request) != NDIS_STATUS_SUCCESS)
    return STATUS_INSUFFICIENT_RESOURCES;
  // A preempting request skips the check whether scanning is allowed, because the second test is
  // then not evaluated.
  if (hscnRequestPreempts(s, request, length) || prvHscnIsScanAllowed(s, true)) {
    // Set before the jobs are built. While the bit stands, the rules of the other states turn new
    // requests away.
    mibOrdTblInterlockedBitSet(mib->ordTable, MIB_SCAN_IN_PROGRESS, kScanInProgressOs);
    if (prvHscnBuildScanReqNormal(s, flow, request, length) == NDIS_STATUS_SUCCESS) {
      prvHscnSetStateMachineFunc(s, flow, HscnState::Build, false);
    } else {
      // The bit must be taken back when building fails, or later requests would go on being
      // refused for a scan that never started.
      mibOrdTblInterlockedBitClear(mib->ordTable, MIB_SCAN_IN_PROGRESS, kScanInProgressOs);
      postStep(flow);
    }
  } else {
    postStep(flow);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHscnDot11ScanRequestStdby(HmacScanService* s, FlowContext* flow, const UCHAR* request, ULONG length) {
  if (scanInProgress(s)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  // With scanning switched off the service never leaves STAND BY for IDLE, where a deferred
  // request would run: the request is confirmed at once, with the list as it stands.
  if (s->scanEnabled != 1) return postStep(flow);
  bool saved = false;
  const NDIS_STATUS status = prvCheckAndSaveDeferredScanRequest(s, request, length, &saved);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // This has to follow the save, which clears the flag. A request that does not preempt is not
  // kept and is answered through the step event.
  if (saved)
    s->osRequestedScan = 1;
  else
    postStep(flow);
  return NDIS_STATUS_SUCCESS;
}

// BUILD and WAIT MEDIUM: a preempting request drops the queued jobs (WAIT MEDIUM gives the
// radio back first) and is served as in IDLE.
NDIS_STATUS preemptQueuedJobs(HmacScanService* s, FlowContext* flow, const UCHAR* request, ULONG length,
                              bool releaseRf) {
  if (scanInProgress(s)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  // A request that does not preempt leaves the queued jobs and the state as they are.
  if (!hscnRequestPreempts(s, request, length)) return postStep(flow);
  if (releaseRf) prvHscnCoexReleaseRF(s, flow);
  // The queue is emptied before the IDLE rule runs, since that rule builds the new jobs; a reset
  // afterwards would drop them too.
  prvHscnResetJobQueue(s, flow);
  prvHscnSetStateMachineFunc(s, flow, HscnState::Idle, false);
  return prvHscnDot11ScanRequestIdle(s, flow, request, length);
}

NDIS_STATUS prvHscnDot11ScanRequestBuild(HmacScanService* s, FlowContext* flow, const UCHAR* request, ULONG length) {
  return preemptQueuedJobs(s, flow, request, length, false);
}

NDIS_STATUS prvHscnDot11ScanRequestWaitMedium(HmacScanService* s, FlowContext* flow, const UCHAR* request,
                                              ULONG length) {
  return preemptQueuedJobs(s, flow, request, length, true);
}

// The running scan cannot be replaced on the spot, so the request is saved, the queue emptied and
// the scan aborted. The saved request is served later by prvHscnProcessDeferredScanRequest.
NDIS_STATUS prvHscnDot11ScanRequestPend(HmacScanService* s, FlowContext* flow, const UCHAR* request, ULONG length) {
  if (scanInProgress(s)) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  if (!hscnRequestPreempts(s, request, length)) return postStep(flow);
  bool saved = false;
  const NDIS_STATUS status = prvCheckAndSaveDeferredScanRequest(s, request, length, &saved);
  // Leaving before the abort keeps the running scan untouched when the request could not be saved.
  if (status != NDIS_STATUS_SUCCESS) return status;
  prvHscnResetJobQueue(s, flow);
  prvHscnIssueScanAbort(s, flow);
  prvHscnSetStateMachineFunc(s, flow, HscnState::Abort);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHscnDot11ScanRequestAbort(HmacScanService* s, FlowContext* flow, const UCHAR* request, ULONG length) {
  // Unlike the other states, ABORT answers with a general failure here and not with media in use.
  if (scanInProgress(s)) return STATUS_UNSUCCESSFUL;
  bool saved = false;
  const NDIS_STATUS status = prvCheckAndSaveDeferredScanRequest(s, request, length, &saved);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (!saved) postStep(flow);
  return NDIS_STATUS_SUCCESS;
}

// The rule of the current state.
NDIS_STATUS stateRule(HmacScanService* s, FlowContext* flow, const UCHAR* request, ULONG length) {
  // A state without a case of its own follows the ABORT rule.
  switch (s->state) {
    case HscnState::StandBy:
      return prvHscnDot11ScanRequestStdby(s, flow, request, length);
    case HscnState::Idle:
      return prvHscnDot11ScanRequestIdle(s, flow, request, length);
    case HscnState::Build:
      return prvHscnDot11ScanRequestBuild(s, flow, request, length);
    case HscnState::WaitMedium:
      return prvHscnDot11ScanRequestWaitMedium(s, flow, request, length);
    case HscnState::Pend:
      return prvHscnDot11ScanRequestPend(s, flow, request, length);
    default:
      return prvHscnDot11ScanRequestAbort(s, flow, request, length);
  }
}

OidEventRequest* requestOf(MacEvent* event) {
  // A payload too short for the structure is treated like a missing one. Each caller picks its own
  // status for that.
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

}  // namespace

bool hscnRequestPreempts(HmacScanService* s, const UCHAR* request, ULONG length) {
  // The scan type cannot be read from a request shorter than the fixed part, so the stale list
  // alone decides.
  if (length < kDot11ScanRequestV2FixedLength) return s->bssListStale != 0;
  return (rd32(request, offsetof(DOT11_SCAN_REQUEST_V2, dot11ScanType)) & kScanTypeForced) || s->bssListStale;
}

// Collects a two-bit band mask: entries of type 4 and 6 give 2 | 1 = 3, as does a single entry of
// type 0. No entries give 0 and true. On false the mask may hold the bits of earlier entries, so
// check the result first.
bool prvHscnGetScanRequestSettings(const UCHAR* request, ULONG length, ULONG* bands) {
  *bands = 0;
  bool known = true;
  const bool inside = forEachPhy(request, length, [&](ULONG type) {
    switch (type) {
      case 0:
        *bands |= 3;
        return true;
      case 4:
        *bands |= 2;
        return true;
      case 5:
      case 6:
        *bands |= 1;
        return true;
      default:
        // Needed because the walk itself returns true when the callback stops it.
        known = false;
        return false;
    }
  });
  return inside && known;
}

// The fixed fields are read without a length check, so the caller must have made sure of at least
// 56 bytes. The request's shape is tested first, then the state of the radio, then its PHY types.
NDIS_STATUS prvHscnValidateScanRequest(HmacScanService* s, const UCHAR* r, ULONG length) {
  const ULONG ssids = rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs));
  if (ssids == 0) return NDIS_STATUS_INVALID_DATA;
  const ULONG bssType = rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, dot11BSSType));
  if (bssType < 1 || bssType > 3) return NDIS_STATUS_INVALID_DATA;
  const ULONG scanType = rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, dot11ScanType));
  // The forced flag is masked off so that a forced scan passes the same 1 to 3 range check as a
  // plain one.
  const ULONG plain = scanType & ~kScanTypeForced;
  if (plain < 1 || plain > 3) return STATUS_NOT_SUPPORTED;
  // Each area must lie inside the buffer, and every SSID fit its 32 bytes.
  const ULONG ssidOffset = rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, udot11SSIDsOffset));
  if (!areaInside(ssidOffset, ULONGLONG(ssids) * sizeof(DOT11_SSID), length)) return NDIS_STATUS_INVALID_DATA;
  for (ULONG i = 0; i < ssids; i++) {
    const ULONGLONG at = ULONGLONG(kDot11ScanRequestV2FixedLength) + ssidOffset + ULONGLONG(i) * sizeof(DOT11_SSID);
    if (rd32(r, static_cast<size_t>(at)) > 32) return NDIS_STATUS_INVALID_DATA;
  }
  if (!areaInside(rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uIEsOffset)), rd32(r, offsetof(DOT11_SCAN_REQUEST_V2, uIEsLength)),
                  length))
    return NDIS_STATUS_INVALID_DATA;
  ULONG owner = 0;
  FlowProcessor* lower = hscnLower(s);
  if (!lower) return WDRV_STATUS_BAD_ARGUMENT;
  const NDIS_STATUS read = hscnLowerOrdinal(s, kLowerRadioOwnership, &owner);
  if (read != NDIS_STATUS_SUCCESS) return read;
  if (owner == 1) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  Mib* mib = hscnMib(s);
  // Tested here as well as when saving, so while a request waits, even one that would not preempt
  // is refused.
  if (mib && mibOrdTblGet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH) >= kDeferredMinimum) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  if (s->nicUp && s->radioOff) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
  // BandType and ModulationType as the registry gives them.
  const ULONG m = hscnReg(s, kHmacRegModulationType);
  const ULONG b = hscnReg(s, kHmacRegBandType);
  bool fits = true;
  // With m = 0, an entry of type 4 clears fits and stops the walk, which still returns true, so
  // the result is unsupported media. An entry reaching outside the buffer gives invalid data
  // instead. Type 0 fits any setting.
  if (!forEachPhy(r, length, [&](ULONG type) {
        switch (type) {
          case 0:
            break;
          case 4:
            fits = m != 0 && b != 0;
            break;
          case 5:
            fits = m != 1 && b != 1;
            break;
          case 6:
            fits = m != 0 && b != 1;
            break;
          default:
            fits = false;
        }
        return fits;
      }))
    return NDIS_STATUS_INVALID_DATA;
  return fits ? NDIS_STATUS_SUCCESS : NDIS_STATUS_UNSUPPORTED_MEDIA;
}

// Takes both requests from the system and deferred ones posted again, so a deferred request is
// validated afresh and meets the rule of whatever state holds by then.
NDIS_STATUS prvHscnDot11ScanRequestEvent(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  if (event->id != HMAC_EV_OID_DOT11_SCAN_REQUEST) return STATUS_UNSUCCESSFUL;
  if (!event->data) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* q = requestOf(event);
  if (!q) return WDRV_STATUS_BAD_ARGUMENT;
  if (!q->buffer || !mmacOidFirstCount(q) || !q->bytesNeeded) {
    if (q->bytesNeeded) *q->bytesNeeded = kDot11ScanRequestV2FixedLength;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  *mmacOidFirstCount(q) = *q->bytesNeeded = 0;
  if (isQuery(q->kind)) return STATUS_UNSUCCESSFUL;
  // Method requests have their length checked before they are refused, so a short one learns the
  // size needed.
  if (isMethod(q->kind)) {
    if (q->bufferLength < kDot11ScanRequestV2FixedLength) {
      *q->bytesNeeded = kDot11ScanRequestV2FixedLength;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    return STATUS_UNSUCCESSFUL;
  }
  if (!isSet(q->kind)) return NDIS_STATUS_INVALID_DATA;
  if (q->bufferLength < kDot11ScanRequestV2FixedLength) {
    *q->bytesNeeded = kDot11ScanRequestV2FixedLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* r = static_cast<const UCHAR*>(q->buffer);
  const ULONGLONG c = fullLength(r);
  // The size is reported in 32 bits, so a larger sum is capped. The test below uses the uncapped
  // sum, so huge counts cannot slip through.
  const ULONG needed = c > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<ULONG>(c);
  if (q->bufferLength < c) {
    *q->bytesNeeded = needed;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  NDIS_STATUS status = prvHscnValidateScanRequest(s, r, q->bufferLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Stamped once validation has passed and before the state rule, so it also counts requests which
  // that rule then refuses.
  s->lastOsRequestTime = hscnNow();
  status = stateRule(s, flow, r, q->bufferLength);
  if (status == NDIS_STATUS_SUCCESS) {
    *q->bytesWritten = *q->bytesNeeded = needed;
  } else if (status == NDIS_STATUS_INVALID_LENGTH) {
    *q->bytesWritten = 0;
    *q->bytesNeeded = needed;
  }
  return status;
}

// Turns the saved request back into an ordinary scan request event. An empty slot is a success
// with nothing to do.
NDIS_STATUS prvHscnProcessDeferredScanRequest(HmacScanService* s, FlowContext* flow) {
  Mib* mib = hscnMib(s);
  if (!mib) return STATUS_UNSUCCESSFUL;
  const ULONG length = mibOrdTblGet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH);
  if (length < kDeferredMinimum) return NDIS_STATUS_SUCCESS;
  // The posted request points at the copy and the counter, so they must outlive this call and
  // cannot be locals.
  auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
  auto* request = static_cast<OidEventRequest*>(cfAllocate(flow, kOidEventRequestLength));
  auto* counter = static_cast<ULONG*>(cfAllocate(flow, 8));
  if (!copy || !request || !counter) return STATUS_INSUFFICIENT_RESOURCES;
  // The saved copy may be shorter than the length counted for it.
  void* saved = mibOrdVarLenTblGet(mib->varLenTable, MIB_VAR_DEFERRED_SCAN_REQUEST);
  if (!saved) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG copied = length;
  // Steps down until the locked read accepts a length: from a count of 60 it tries 60, 59, 58, 57
  // and finally 56. The accepted length becomes the buffer length, so the padding up to 60 is not
  // passed on as request data.
  for (ULONG take = length; take >= kDot11ScanRequestV2FixedLength; take--) {
    if (mibOrdVarLenTblGetLocked(mib, MIB_VAR_DEFERRED_SCAN_REQUEST, take, copy) == NDIS_STATUS_SUCCESS) {
      copied = take;
      break;
    }
    if (take == kDot11ScanRequestV2FixedLength) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  request->oid = kOidDot11ScanRequest;
  request->buffer = copy;
  request->bufferLength = copied;
  request->kind = kOidKindPrivateSet;
  request->bytesWritten = counter;
  // Nobody reads the counts of a posted request, but the handler refuses one without these
  // pointers, so both share one counter.
  request->bytesNeeded = counter;
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_OID_DOT11_SCAN_REQUEST, 0, request, sizeof(*request));
  // The slot must be empty by the time the posted event is validated, or the request would be
  // refused because of its own saved copy.
  mibOrdTblSet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH, 0);
  return status;
}

// Answers a waiting request without running its scan. The slot is freed before the confirmation
// goes out, so a request that follows it finds the slot empty.
void prvHscnConfirmDeferredScanRequest(HmacScanService* s) {
  Mib* mib = hscnMib(s);
  if (!mib || mibOrdTblGet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH) < kDeferredMinimum) return;
  mibOrdTblSet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH, 0);
  s->osRequestedScan = 0;
  prvHscnIndicateScanConfirm(s);
}

NDIS_STATUS prvHscanHndleScanWhenAssocEvent(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  OidEventRequest* q = requestOf(event);
  if (!q || !q->buffer) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The switch is a u32.
  if (q->bufferLength < sizeof(ULONG)) {
    if (q->bytesNeeded) *q->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Any nonzero value switches on, reschedules and moves to IDLE. Zero drops the queued jobs and
  // parks the service in STAND BY.
  if (rd32(static_cast<const UCHAR*>(q->buffer), 0) != 0) {
    s->scanWhenAssociated = 1;
    prvHscnReschedule(s, flow);
    prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
  } else {
    prvHscnResetJobQueue(s, flow);
    s->scanWhenAssociated = 0;
    prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
  }
  return NDIS_STATUS_SUCCESS;
}

// Queries or sets the one-byte streaming flag. Setting it also stops or restarts the scan trigger
// timer and indicates the change upwards.
NDIS_STATUS hscnHandleOidMediaStream(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_OID_DOT11_MEDIA_STREAMING_ENABLED) return STATUS_UNSUCCESSFUL;
  OidEventRequest* q = requestOf(event);
  if (!q) return NDIS_STATUS_BUFFER_OVERFLOW;
  if (!q->buffer || !q->bytesNeeded || !mmacOidFirstCount(q)) {
    if (q->bytesNeeded) *q->bytesNeeded = 1;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  *mmacOidFirstCount(q) = 0;
  if (isQuery(q->kind) || isSet(q->kind)) {
    if (q->bufferLength == 0) {
      *q->bytesNeeded = 1;
      // An empty buffer gives a different status for a query than for a set, with one byte
      // reported as needed in both cases.
      return isQuery(q->kind) ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
    }
  } else if (isMethod(q->kind)) {
    return STATUS_UNSUCCESSFUL;
  } else {
    return NDIS_STATUS_INVALID_DATA;
  }
  HmacScanService* s = hscnOf(service);
  bool changed = false;
  UCHAR v = 0;
  KIRQL irql;
  // The lock covers compare, timer change and store, so two sets cannot leave the timer at odds
  // with the flag. The code runs at DISPATCH_LEVEL until the release, so nothing added here may
  // wait or touch pageable memory.
  KeAcquireSpinLock(&s->lock, &irql);
  auto* byte = static_cast<UCHAR*>(q->buffer);
  if (isQuery(q->kind)) {
    *byte = s->mediaStreaming;
  } else {
    v = *byte;
    // Raw bytes are compared, so going from 1 to 2 counts as a change, while setting the same
    // value again neither touches the timer nor sends an indication.
    changed = v != s->mediaStreaming;
    if (changed) {
      // Streaming cancels the pending scan trigger. Ending it starts the trigger again, if timers
      // are allowed.
      if (v) cfCancelDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER);
      else if (ReadLongAcquire(&s->head.fp->timersAllowed) != 0) {
        // Cancelled first so that a trigger still pending is replaced and not doubled.
        cfCancelDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER);
        cfCreateAndPostDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER, nullptr, 0, 500, 0);
      }
    }
    s->mediaStreaming = v;
  }
  KeReleaseSpinLock(&s->lock, irql);
  // The change is indicated with the lock released.
  if (changed) {
    const ULONG words[2] = {1, v};
    hmacAlMpIndicateStatusExWithPort(s->head.fp, NDIS_STATUS_MEDIA_CONNECT, words, sizeof(words), __func__, __LINE__, 0);
  }
  *q->bytesWritten = *q->bytesNeeded = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hscnHandleOidSvScanEnabledEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_OID_SV_SCAN_ENABLED) return STATUS_UNSUCCESSFUL;
  OidEventRequest* q = requestOf(event);
  if (!q) return NDIS_STATUS_INVALID_DATA;
  // Either count pointer may be missing here; it is then skipped and the request still goes on.
  if (ULONG* first = mmacOidFirstCount(q)) *first = 0;
  if (q->bytesNeeded) *q->bytesNeeded = 0;
  if (!q->buffer || q->bufferLength < sizeof(ULONG)) {
    if (q->bytesNeeded) *q->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  Mib* mib = hscnMib(hscnOf(service));
  // Without the registry table the request is traced and still reported as done.
  if (!mib || !mib->regIntTable) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Only the registry table is written here; this handler does not itself change s->scanEnabled,
  // which the STAND BY rule tests.
  return mibRegTblSetInt(mib->regIntTable, kRegScanEnabled, rd32(static_cast<const UCHAR*>(q->buffer), 0));
}
