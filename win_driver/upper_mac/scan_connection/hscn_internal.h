// The scan service's context and the helpers its files share.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/scan_connection/hscn.h"

struct OidEventRequest;

constexpr ULONG kHscnTag = 0x326B6F56;  // "Vok2"
constexpr ULONG kScanJobSize = 4096;
constexpr ULONG kChannelMapRecords = 180;
constexpr ULONG kChannelHistorySlot = 4328;
constexpr ULONG kSsidStatsSlots = 20;
constexpr UCHAR kRecencyEmpty = 20;
constexpr ULONG kScanTypeForced = 0x80000000;
constexpr ULONG kScanInProgressOs = 2;
constexpr ULONG kHsysStatusScanAbortHung = 2;

// scanMode bits.
constexpr ULONG kScanModeForcePassive = 0x01;
constexpr ULONG kScanModeForceActive = 0x02;
constexpr ULONG kScanModeLpEnabled = 0x04;
constexpr ULONG kScanModeForceAtAnyCase = 0x40;

// Build flags.
constexpr ULONG kBuildActiveOnly = 0x01;
constexpr ULONG kBuildPeriodic = 0x02;
constexpr ULONG kBuildDirected = 0x04;
constexpr ULONG kBuildSingleChannel = 0x08;
constexpr ULONG kBuildStartChannel = 0x20;
constexpr ULONG kBuildConnected = 0x40;

struct ChannelMapRecord {
  ULONG bssCount;
  ULONG resultCount;
  LONGLONG lastResultTime;
  SHORT next;
  UCHAR spare[6];
};
static_assert(sizeof(ChannelMapRecord) == 24);
struct ChannelMap {
  SHORT head[2];
  UCHAR spare[4];
  ChannelMapRecord records[kChannelMapRecords];
};
static_assert(sizeof(ChannelMap) <= kChannelHistorySlot);

struct LastConnInfo {
  LONG band;  // 0 2.4 GHz, 1 5 GHz, 2 both
  UCHAR channel;
  UCHAR spare;
};

struct SsidStatsEntry {
  UCHAR valid;
  ULONG ssidLength;
  UCHAR ssid[32];
  LONGLONG lastConnectionTime;
  LastConnInfo lastConn;
  UCHAR connectionCount;
};

struct LastScanJobRecord {
  UCHAR params[ScanRequestParams::kParamsLength];
  ULONG timeout;
  LONGLONG issueTime;
  LONGLONG intervals[20];
  ULONG next;
};

// A fixed pool block: link, times, then the command's buffer to the block's end.
struct ScanJob {
  ScanJob* next;
  ULONG totalTime;             // ms
  ULONG measurementExtension;  // ms
  UCHAR params[kScanJobSize - 16];
};
static_assert(sizeof(ScanJob) == kScanJobSize);
// The command reads kParamsLength bytes plus the template from `params`.
constexpr ULONG kScanTemplateMax = sizeof(ScanJob::params) - ScanRequestParams::kParamsLength;
static_assert(kScanTemplateMax == 2788);

enum class HscnState : UCHAR { StandBy, Idle, Build, WaitMedium, Pend, Abort };

// A call down (a lower-MAC set) or out (a status indication) asked for under the scan
// lock; `length` bytes of its buffer follow the record in the flow arena.
struct HscnDeferredCall {
  HscnDeferredCall* next;
  const char* name;  // the asking function and line, for the indication's trace
  ULONG line;
  ULONG code;          // the OID or the status code
  ULONG length;
  ULONG abortTimerMs;  // a set: the job timer armed when it succeeds (0: none)
  UCHAR indication;
  UCHAR report;  // a set: its failure is the dispatch's STATUS_UNSUCCESSFUL
};
// The calls one dispatch asked for, made in order once it released the scan lock.
struct HscnDeferredCalls {
  FlowContext* flow;
  HscnDeferredCall* first;
  HscnDeferredCall* last;
};

struct HmacScanService {
  MacService head;
  // Configuration.
  LONG scanEnabled;
  ULONG scanMode;
  LONG scanWhenAssociated;
  ULONG scanWhenAssociatedFreshness;
  SHORT fixPassiveDwellTimeBase;
  LONG fixAssociatedScanFreq;
  LONG fixDisassociatedScanFreq;
  LONG fragScan;
  UCHAR ssidStatsLength;
  UCHAR lastChannelGroupLength;
  ULONG coexScanTimeout;
  // State flags.
  UCHAR bssListStale;
  UCHAR policyScanPending;
  UCHAR clearMediumPending;
  UCHAR radioOff;
  UCHAR nicUp;
  UCHAR associated;
  UCHAR suspended;
  UCHAR osRequestedScan;
  UCHAR roamingRequestedScan;
  UCHAR mediaStreaming;
  UCHAR standbyTimerFired;
  LONG coexState;  // 0 none held, 1 granted, 2 busy
  ULONG inhibitMask;
  LONGLONG noCandidateTime;
  LONGLONG lastScanTime;
  LONGLONG lastOsRequestTime;
  ULONG lowPriorityOverrideMask;
  ULONG mediumGranted;   // bit 0 coexistence, bit 1 the PAN policy
  ULONG mediumAnswered;
  SsidStatsEntry ssidStats[kSsidStatsSlots];
  UCHAR recency[kSsidStatsSlots];
  ChannelMap knownMap;
  ChannelMap otherMap;
  ULONG pendingProbeFills;
  ScanJob* currentJob;
  ScanJob* queueHead;
  ScanJob* queueTail;
  USHORT queueCount;
  KSPIN_LOCK queueLock;
  HscnState state;
  KSPIN_LOCK lock;
  ULONG probeFillFirst;
  ULONG probeFillNext;
  LastScanJobRecord lastJobs[4];  // [band * 2 + directed]
  // The running dispatch's deferred calls, while it holds the scan lock; none otherwise.
  HscnDeferredCalls* deferred;
  // The hardware layer's slow-platform flag (time-outs times 4, abort 2,000 ms); the
  // hardware layer does not detect it yet, so only tests set it.
  UCHAR slowPlatform;
};

inline HmacScanService* hscnOf(MacService* service) { return reinterpret_cast<HmacScanService*>(service); }

// Little-endian field access of a job's parameter block.
inline ULONG jobRd32(const UCHAR* p, ULONG at) {
  return ULONG(p[at]) | ULONG(p[at + 1]) << 8 | ULONG(p[at + 2]) << 16 | ULONG(p[at + 3]) << 24;
}
inline void jobWr32(UCHAR* p, ULONG at, ULONG v) {
  for (int i = 0; i < 4; i++) p[at + i] = UCHAR(v >> (8 * i));
}
inline USHORT jobRd16(const UCHAR* p, ULONG at) { return USHORT(p[at] | p[at + 1] << 8); }
inline void jobWr16(UCHAR* p, ULONG at, USHORT v) {
  p[at] = UCHAR(v);
  p[at + 1] = UCHAR(v >> 8);
}
inline UCHAR* jobChannel(ScanJob* job, ULONG i) {
  return job->params + ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry;
}
inline ULONG jobCount(const ScanJob* job) { return job->params[ScanRequestParams::channelCount]; }
inline ULONG jobBand(const ScanJob* job) { return jobRd32(job->params, ScanRequestParams::band); }

// ---- hscn_service.cpp ----------------------------------------------------------------
Mib* hscnMib(HmacScanService* s);
FlowProcessor* hscnLower(HmacScanService* s);
LONGLONG hscnNow();
ULONG hscnReg(HmacScanService* s, ULONG index);
// Calls down to the lower MAC's OID road (nested flow). Their statuses.
NDIS_STATUS hscnLowerSet(HmacScanService* s, ULONG oid, void* buffer, ULONG length);
// Under the scan lock (in the dispatcher): the set of `oid` with a copy of `length` bytes,
// sent once the dispatcher released the lock; `report`: its failure is the dispatch's
// status; `abortTimerMs`: the job timer armed when it succeeds. Outside the dispatcher
// the set is sent at once (no timer). 0 when queued (or sent), else the failure.
NDIS_STATUS hscnDeferLowerSet(HmacScanService* s, ULONG oid, const void* buffer, ULONG length, bool report = false,
                              ULONG abortTimerMs = 0);
// As hscnDeferLowerSet, for the status indication `code` to the binding (port 0).
NDIS_STATUS hscnDeferIndication(HmacScanService* s, ULONG code, const void* data, ULONG length, const char* name,
                                ULONG line);
// Makes the calls in order, no spin lock held; later calls may re-enter the service. The
// first failure of a reported set (STATUS_UNSUCCESSFUL), else 0.
NDIS_STATUS hscnRunDeferredCalls(HmacScanService* s, HscnDeferredCalls* calls);
NDIS_STATUS hscnLowerQuery(HmacScanService* s, ULONG oid, void* buffer, ULONG length);
NDIS_STATUS hscnLowerOrdinal(HmacScanService* s, USHORT ordinal, ULONG* value);
// The lower MAC's power-save state byte; the query's status.
NDIS_STATUS hscnPowerState(HmacScanService* s, UCHAR* state);
bool hscnDesiredNetwork(HmacScanService* s);
// The ActivePolicy fields the service reads; false when there is none.
struct HscnPolicyView {
  ULONG flags;
  ULONG ssidLength;
  UCHAR ssid[32];
  ULONG infrastructureMode;
  ULONG ibssBand;
  UCHAR ibssChannel;
};
bool hscnReadPolicy(HmacScanService* s, HscnPolicyView* out);
void prvHscnSetStateMachineFunc(HmacScanService* s, FlowContext* flow, HscnState state, bool runDeferred = true);
NDIS_STATUS prvHscnRequestMedium(HmacScanService* s, FlowContext* flow, ULONG priority);
NDIS_STATUS prvHscnResetJobQueue(HmacScanService* s, FlowContext* flow);
NDIS_STATUS prvHscnReschedule(HmacScanService* s, FlowContext* flow);
ULONG prvHscnIsScanAllowed(HmacScanService* s, bool osRequest);
NDIS_STATUS hscnComplete(FlowContext* flow, ULONG cause);
NDIS_STATUS prvHscnIndicateScanConfirm(HmacScanService* s, NDIS_STATUS status = NDIS_STATUS_SUCCESS);
NDIS_STATUS prvHscnCoexReleaseRF(HmacScanService* s, FlowContext* flow);
NDIS_STATUS prvHscnIssueScanAbort(HmacScanService* s, FlowContext* flow);
void hscnFreeJob(ScanJob* job);

// ---- hscn_schedule.cpp ---------------------------------------------------------------
// Freshness table: 1 allowed (out-of-channel and suspend written), 0 refused.
ULONG prvHscnLookupFreshnessControlTbl(ULONG freshness, ULONG load, bool osRequest, ULONG infrastructureMode,
                                       ULONG* outOfChannel, ULONG* suspend);
// Periodic delay rule (ms) from the inputs named in the scheduling rule.
struct HscnDelayInputs {
  bool desiredNetwork;
  bool associated;
  ULONG powerSource;
  UCHAR powerState;
  ULONG load;
  ULONG infrastructureMode;
  ULONG freshness;
  bool lpEnabled;
  LONGLONG sinceNoCandidate;  // 100 ns
  bool osRequested;
  LONG fixAssociated;
  LONG fixDisassociated;
};
ULONG hscnPeriodicDelay(const HscnDelayInputs& in);

// ---- hscn_jobs.cpp -------------------------------------------------------------------
ScanJob* hscnAllocJob();
NDIS_STATUS prvHscnBuildScanReqNormal(HmacScanService* s, FlowContext* flow, const UCHAR* osRequest, ULONG osLength);
NDIS_STATUS prvHscnBuildScanReqRoaming(HmacScanService* s, FlowContext* flow, const ScanTriggerRecord* record,
                                       const ScanTriggerChannel* channels, ULONG channelCount);
NDIS_STATUS prvHscnBuildScanReqRefresh(HmacScanService* s, FlowContext* flow);
// HMAC_EV_PROBE_REQ_FILL_COMPLETE in BUILD (Process) and in the other states (NoProcess).
NDIS_STATUS prvHscnProbeRequestFillCompleteEventProcess(HmacScanService* s, FlowContext* flow, MacEvent* event);
NDIS_STATUS prvHscnProbeRequestFillCompleteEventNoProcess(HmacScanService* s, FlowContext* flow, MacEvent* event);
ULONG hscnActiveDwell(ULONG band, ULONG ssidCount);

// ---- hscn_stats.cpp ------------------------------------------------------------------
NDIS_STATUS prvHscnResetStats(HmacScanService* s);
NDIS_STATUS prvHscnNicChannelResult(HmacScanService* s, MacEvent* event);
NDIS_STATUS prvHscnUpdateLastConnInfo(HmacScanService* s);
void prvHscnUpdateSsidStats(HmacScanService* s, const SsidStatsEntry* entry);
NDIS_STATUS prvHscnGetLastConnInfo(HmacScanService* s, LastConnInfo* out, ULONG* singleBand);
NDIS_STATUS prvHscnUpdateChannelMaps(HmacScanService* s);
void prvHscnSortChannelMap(ChannelMapRecord* records, ULONG count, SHORT* head, bool byTime);
void prvHscnSortAllChannels(HmacScanService* s);
NDIS_STATUS prvHscnGetSsidMatchedChannels(HmacScanService* s, const UCHAR* ssid, ULONG ssidLength, UCHAR* map180);
NDIS_STATUS prvHscnInitScanTimesOrds(HmacScanService* s);
bool hscnSsidHidden(const UCHAR* ssid, ULONG length);
void hscnRecordIssue(HmacScanService* s, const ScanJob* job, ULONG timeout);
NDIS_STATUS prvhScanVornScanView(HmacScanService* s, MacEvent* event);
NDIS_STATUS hScanHandleVornBssTblBasic1(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hScanHandleVornBssTblBasic2(MacService* service, FlowContext* flow, MacEvent* event);
// The channel's flat index (band 0: c; band 1: 14 + c), or -1 outside the 180 records.
LONG hscnFlatIndex(ULONG band, ULONG channel);

// ---- hscn_os_request.cpp -------------------------------------------------------------
NDIS_STATUS prvHscnDot11ScanRequestEvent(HmacScanService* s, FlowContext* flow, MacEvent* event);
NDIS_STATUS prvHscnProcessDeferredScanRequest(HmacScanService* s, FlowContext* flow);
// With scanning switched off the deferred request, which only IDLE runs, is confirmed
// (status 0) and forgotten. Under the scan lock.
void prvHscnConfirmDeferredScanRequest(HmacScanService* s);
NDIS_STATUS prvHscanHndleScanWhenAssocEvent(HmacScanService* s, FlowContext* flow, MacEvent* event);
NDIS_STATUS hscnHandleOidMediaStream(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hscnHandleOidSvScanEnabledEvent(MacService* service, FlowContext* flow, MacEvent* event);
// Validation of a DOT11_SCAN_REQUEST_V2 of `length` bytes; its status.
NDIS_STATUS prvHscnValidateScanRequest(HmacScanService* s, const UCHAR* request, ULONG length);
bool hscnRequestPreempts(HmacScanService* s, const UCHAR* request, ULONG length);
// The bands an OS request's PHY entries ask for: bit 0 2.4 GHz, bit 1 5 GHz; false for
// an unknown PHY type or an entry outside the request.
bool prvHscnGetScanRequestSettings(const UCHAR* request, ULONG length, ULONG* bands);
