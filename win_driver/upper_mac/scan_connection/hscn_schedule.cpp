// When the scan service may scan and when it scans next: the traffic load, the freshness
// table, the scan-allowed decision and the periodic delays.
#include "platform/ndis/ndis.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mpm.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

namespace {

// Decides whether a scan may run now and how long to wait before the next periodic one.
// prvHscnReschedule gathers the power, policy and traffic inputs, hands them to hscnPeriodicDelay,
// which touches no shared state, and re-arms the scan trigger with the result.
// prvHscnIsScanAllowed combines the same traffic load with the freshness setting into a yes or no,
// and leaves the channel times for the scan in the MIB. Load classes are 0, 1 and 2 by size, and 5
// for QoS, admitted-stream or APSD activity.
constexpr ULONG kRegTraffic = 66;
constexpr ULONG kRegApsdTriggerMode = 104;

ULONG prvHscnGetTrafficLoad(HmacScanService* s) {
  auto classify = [](ULONG v) -> ULONG { return v < 10 ? 0 : v < 50 ? 1 : 2; };
  // A nonzero register replaces the measurement, so 30 gives class 1 at once; class 5 comes only
  // from the measured path below.
  const ULONG configured = hscnReg(s, kRegTraffic);
  if (configured) return classify(configured);
  ULONG v = 0;
  hscnLowerOrdinal(s, MIB_TRAFFIC_LOAD, &v);
  ULONG qos = 0;
  Mib* mib = hscnMib(s);
  if (mib) isQosActivity(mib, 10000, &qos);
  ULONG apsd = 0;
  hscnLowerOrdinal(s, static_cast<USHORT>(MIB_APSD_ENABLED), &apsd);
  const ULONG trigger = hscnReg(s, kRegApsdTriggerMode);
  if (qos || (mib && mibOrdTblGet(mib->ordTable, MIB_ADMITTED_TS_COUNT) != 0) || (apsd && (trigger == 1 || trigger == 3)))
    return 5;
  return classify(v);
}

}  // namespace

// The delay is in milliseconds, while sinceNoCandidate counts 100 ns units: in the last branches,
// under 60 s gives 5000, under 120 s gives 22000 and anything longer 64000. Associated in mode 1
// with load 2, freshness 1, lpEnabled and power state 5, the result is 120000 doubled to 240000.
ULONG hscnPeriodicDelay(const HscnDelayInputs& in) {
  ULONG d;
  if (!in.desiredNetwork) {
    d = 64000;
    if (!in.associated && in.powerSource == 0) {
      if (in.powerState == 4) d = 120000;
      else if (in.powerState == 5) d = 180000;
    }
  } else if (in.associated) {
    d = 64000;
    if (in.infrastructureMode == 1) {
      if ((in.load == 1 && in.freshness == 0) || (in.load == 2 && in.freshness == 1) ||
          (in.load == 5 && (in.freshness == 1 || in.freshness == 2)))
        d = 120000;
    }
    if (in.lpEnabled && in.powerState == 5) d *= 2;
  } else if (in.powerSource != 0) {
    d = 5000;
  } else if (in.sinceNoCandidate <= 599999999LL) {
    d = 5000;
  } else if (in.sinceNoCandidate < 1200000000LL) {
    d = 22000;
  } else {
    d = 64000;
  }
  // The order matters: a nonzero fixed frequency, applied last, replaces even the 0 of an OS
  // request.
  if (in.osRequested) d = 0;
  if (in.associated && in.fixAssociated) d = static_cast<ULONG>(in.fixAssociated);
  if (!in.associated && in.fixDisassociated) d = static_cast<ULONG>(in.fixDisassociated);
  return d;
}

NDIS_STATUS prvHscnReschedule(HmacScanService* s, FlowContext* flow) {
  HscnPolicyView policy{};
  const bool havePolicy = hscnReadPolicy(s, &policy);
  HscnDelayInputs in{};
  in.desiredNetwork = havePolicy && policy.flags == 0;
  in.associated = s->associated;
  UCHAR source[kPowerSourceQueryLength] = {};
  in.powerSource = hscnLowerQuery(s, OID_VOKRA_POWER_SOURCE, source, sizeof(source)) == NDIS_STATUS_SUCCESS
                       ? static_cast<ULONG>(source[0] | source[1] << 8)
                       : 1;
  // A failed power-state query counts as state 0: periodic scanning never stops for it.
  UCHAR pm = 0;
  if (hscnPowerState(s, &pm) != NDIS_STATUS_SUCCESS) pm = 0;
  in.powerState = pm;
  if (in.desiredNetwork && in.associated) in.load = prvHscnGetTrafficLoad(s);
  in.infrastructureMode = policy.infrastructureMode;
  in.freshness = s->scanWhenAssociatedFreshness;
  in.lpEnabled = (s->scanMode & kScanModeLpEnabled) != 0;
  in.sinceNoCandidate = hscnNow() - s->noCandidateTime;
  in.osRequested = s->osRequestedScan == 1;
  in.fixAssociated = s->fixAssociatedScanFreq;
  in.fixDisassociated = s->fixDisassociatedScanFreq;
  // The request is used up here, so just one reschedule gets the zero delay.
  if (in.osRequested) s->osRequestedScan = 0;
  const ULONG d = hscnPeriodicDelay(in);
  if (s->head.fp && ReadLongAcquire(&s->head.fp->timersAllowed) != 0) {
    // Cancelling first keeps a single trigger pending. Its null data makes triggerRule treat it as
    // a periodic one.
    cfCancelDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER);
    cfCreateAndPostDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER, nullptr, 0, d, 0);
  }
  return NDIS_STATUS_SUCCESS;
}

// A refusal returns 0 and leaves both outputs untouched. Freshness 1 with load 1 yields 120 out of
// channel and 1000 suspended, yet refuses an OS request outright. Outside infrastructure mode 1
// the freshness 0 row applies whatever the setting.
ULONG prvHscnLookupFreshnessControlTbl(ULONG freshness, ULONG load, bool osRequest, ULONG infrastructureMode,
                                       ULONG* outOfChannel, ULONG* suspend) {
  enum Cell { Allowed, RefusedOs40, RefusedOs120, Refused };
  Cell cell = Refused;
  if (infrastructureMode != 1 || freshness == 0) {
    cell = load == 0 ? Allowed : load == 1 ? RefusedOs40 : Refused;
  } else if (freshness == 1) {
    cell = load == 0 ? Allowed : load == 1 ? RefusedOs120 : (load == 2 || load == 5) ? RefusedOs40 : Refused;
  } else if (freshness == 2) {
    cell = (load == 0 || load == 1 || load == 2) ? Allowed : load == 5 ? RefusedOs40 : Refused;
  } else {
    BREADCRUMB();
  }
  switch (cell) {
    case Allowed:
      *outOfChannel = 600;
      *suspend = 100;
      return 1;
    case RefusedOs40:
    case RefusedOs120:
      if (osRequest) return 0;
      *outOfChannel = cell == RefusedOs40 ? 40 : 120;
      *suspend = cell == RefusedOs40 ? 3000 : 1000;
      return 1;
    default:
      return 0;
  }
}

ULONG prvHscnIsScanAllowed(HmacScanService* s, bool osRequest) {
  if (s->scanMode & kScanModeForceAtAnyCase) return 1;
  if (s->lowPriorityOverrideMask && !osRequest) return 0;
  if (!s->associated) return 1;
  Mib* mib = hscnMib(s);
  if (!mib) {
    BREADCRUMB();
    return 1;
  }
  // The defaults go in first so that narrower limits from an earlier decision do not outlast it,
  // even when the policy cannot be read or the table refuses.
  mibOrdTblSet(mib->ordTable, MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME, 600);
  mibOrdTblSet(mib->ordTable, MIB_SCAN_SUSPEND_TIME, 100);
  HscnPolicyView policy;
  if (!hscnReadPolicy(s, &policy)) return 1;
  ULONG outOfChannel = 600, suspend = 100;
  if (!prvHscnLookupFreshnessControlTbl(s->scanWhenAssociatedFreshness, prvHscnGetTrafficLoad(s), osRequest,
                                        policy.infrastructureMode, &outOfChannel, &suspend))
    return 0;
  if (outOfChannel != 600) mibOrdTblSet(mib->ordTable, MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME, outOfChannel);
  if (suspend != 100) mibOrdTblSet(mib->ordTable, MIB_SCAN_SUSPEND_TIME, suspend);
  return 1;
}
