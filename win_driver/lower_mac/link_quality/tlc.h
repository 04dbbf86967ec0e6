// Rate scaling of MAC types 1-3: the microcode walks a 16-entry rate table per station
// (the link-quality table); the rate-scaling manager counts transmit results into the
// station's context, runs the throughput calculator's search when enough have arrived,
// turns its new table into the LinkQualityCommand (host command 78) and decides when a
// block-ack session is wanted for a TID.
//
// Every call for a station runs under the station-table locker (the caller takes it); the
// calculator's own spin lock guards only its event machine. Nothing here allocates,
// blocks, sends a command or posts an event: commands are built into the service's slots
// and sent by the caller after the locker is released.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_constants.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/data_path/mtx.h"

struct LinkQualityService;

// ---- Rate words and indices ----------------------------------------------------------

// The microcode's 32-bit rate word: bits 0-7 the PLCP rate code (legacy) or the MCS (HT).
using RateNFlags = ULONG;
constexpr ULONG kRnfRateMask = 0xFF;
constexpr ULONG kRnfHt = 1u << 8;
constexpr ULONG kRnfCck = 1u << 9;
constexpr ULONG kRnfGreenField = 1u << 10;
constexpr ULONG kRnf40MHz = 1u << 11;
constexpr ULONG kRnfDuplicate = 1u << 12;
constexpr ULONG kRnfShortGi = 1u << 13;
constexpr ULONG kRnfAntennaShift = 14;
constexpr ULONG kRnfAntennaMask = 7u << kRnfAntennaShift;
// The bits a transmit response's rate is compared and reported with.
constexpr ULONG kRnfCompareMask = 0x1FFFF;         // bits 0-16
constexpr ULONG kRnfReportMask = 0x000FFFFF | 0x7F000000;  // bits 0-19 and 24-30

// Rate index, the one index of every rate table: 0-7 OFDM 6-54 Mbit/s, 8-11 CCK 1, 2,
// 5.5, 11 Mbit/s, 12-35 HT MCS 0-23.
constexpr UCHAR kRateIndexFirstCck = 8;
constexpr UCHAR kRateIndexFirstHt = 12;
constexpr UCHAR kLegacyRateCount = 12;
constexpr UCHAR kHtRatesPerStream = 8;

// RateMode byte: bits 0-2 antennas (1 A, 2 B, 4 C), bits 4-6 stream kind, bit 7 short GI;
// 0 means no rate.
constexpr UCHAR kRateModeAntennaMask = 0x07;
constexpr UCHAR kRateModeSiso = 0x10;
constexpr UCHAR kRateModeMimo2 = 0x20;
constexpr UCHAR kRateModeMimo3 = 0x40;
constexpr UCHAR kRateModeStreamMask = 0x70;
constexpr UCHAR kRateModeShortGi = 0x80;
constexpr UCHAR kAntennaA = 1, kAntennaB = 2, kAntennaC = 4;

// {mode, index}: the legacy rate index 0-11, or the MCS within its stream kind (0-7).
struct TlcRate {
  UCHAR mode;
  UCHAR index;  // kTlcRateIndexNone: no rate
};
static_assert(sizeof(TlcRate) == 2);
constexpr UCHAR kTlcRateIndexNone = 0xFF;
constexpr TlcRate kTlcRateNone = {0, kTlcRateIndexNone};

// ---- Per-peer and manager-wide parameters --------------------------------------------

// PeerControlParams flags.
constexpr UCHAR kPeerShortGi20 = 0x01;
constexpr UCHAR kPeerShortGi40 = 0x02;
constexpr UCHAR kPeerGreenField = 0x04;
constexpr UCHAR kPeer40MHz = 0x08;
constexpr UCHAR kPeerControlBit4 = 0x10;
constexpr UCHAR kPeerDuplicateShift = 5;  // bits 5-6
// PeerControlParams flags2.
constexpr UCHAR kPeer2RunMask = 0x03;  // 1: rate scaling runs although a fixed rate is set
constexpr UCHAR kPeer2AggMask = 0x0C;  // 4 aggregation kind 1, 8 kind 2
constexpr UCHAR kPeer2AggKind1 = 0x04;
constexpr UCHAR kPeer2AggKind2 = 0x08;
constexpr UCHAR kPeer2Siso = 0x10;
constexpr UCHAR kPeer2Mimo2 = 0x20;
constexpr UCHAR kPeer2Mimo3 = 0x40;
constexpr UCHAR kPeer2StreamMask = 0x70;

struct PeerControlParams {
  USHORT legacyRates;  // bit i = rate index i (0-7 OFDM, 8-11 CCK)
  UCHAR sisoMcs;       // MCS 0-7
  UCHAR mimo2Mcs;      // MCS 8-15
  UCHAR mimo3Mcs;      // MCS 16-23
  UCHAR flags;
  UCHAR flags2;
};

// Thresholds of the search, from the registry; percentages are whole per cent.
struct TlcThresholds {
  UCHAR srMinFail;
  UCHAR srMinPass;
  UCHAR srForceDecrease;
  UCHAR srAllowIncrease;
  UCHAR htSrNoDecrease;
  UCHAR legacySrNoDecrease;
  USHORT stayInColTimeOut;  // ms
  USHORT legacyFlushStatsMs;
  USHORT htFlushStatsMs;
  USHORT legacyFlushStatsPackets;
  USHORT htFlushStatsPackets;
  USHORT legacyStayInColPassThresh;
  USHORT legacyStayInColFailThresh;
  USHORT htStayInColPassThresh;
  USHORT htStayInColFailThresh;
  UCHAR retryPerRate;
  UCHAR retryPerHtRate;
  UCHAR noBaCountedAsOne;
  USHORT aggShortLim;  // µs
  USHORT aggLongLim;
  UCHAR aggregationKind;  // 2 with "tlcAggSetLong", else 1
};

// One per peer kind (0 main, 1 access-point client).
struct TlcPeerSettings {
  UCHAR validAntennas;
  RateNFlags fixedRate;
  UCHAR fixedRateFlag;
};

// Per TID block-ack states.
constexpr UCHAR kAggTidNone = 0;
constexpr UCHAR kAggTidRequested = 1;
constexpr UCHAR kAggTidActive = 2;
constexpr UCHAR kAggTidTeardown = 3;
constexpr UCHAR kAggTidHoldOff = 4;

struct AggMgrParams {
  UCHAR autoAggregation;
  UCHAR loadThreshold[8];  // frames per load window, per TID
  UCHAR sessionLimit;      // 7 for MAC type 1, 10 for types 2 and 3
  UCHAR sessionsRequested; // requested or active
  USHORT holdOff;          // ms, "tlcAddbaHisteresis"
  USHORT loadWindow;       // ms
  UCHAR htSettled;
  USHORT blockAckTimeout;
};

// What "tlcSupportedTxRates", "tlcSupportedTxHtRates", "tlcControlFlags" and
// "tlcSpatialStreamSupported" force on every peer.
struct TlcForcedControl {
  USHORT legacyRates;
  ULONG htRates;
  UCHAR controlFlags;
  UCHAR streamMask;  // bits 4-6 (kPeer2Siso..kPeer2Mimo3)
};

// ---- Statistics, success ratios and the calculator -----------------------------------

struct TlcCounts {
  USHORT successes;
  USHORT failures;
};

// Cleared after every search run.
struct TxRateStatistics {
  TlcCounts perIndex[16];  // by link-quality table index
  TlcCounts totals;
  USHORT finallyFailed;
  USHORT flushedWithoutResponse;
  USHORT notCounted;
};

// The aggregate whose block-ack response is awaited (one per station).
struct PendingAggregate {
  UCHAR rateTag;
  USHORT aggregateId;
  USHORT firstSeqCtl;
  ULONG64 sentBitmap;  // bit n = sequence number first + n
  UCHAR frameCount;
  UCHAR lqIndex;
};

// How the manager counts results (one set per manager).
struct TptStatsConfig {
  UCHAR trackBitmap;      // MAC type 1
  UCHAR tableGeneration;  // MAC types 2 and 3: responses carry a 3-bit table generation
  UCHAR lostBaPolicy;     // "tlcNoBaCountedAsOne"
};

struct SuccessRatioRecord {
  ULONG64 history;  // bit 0 newest; 1 = success
  UCHAR samples;    // at most 64
  UCHAR successes;
};

struct CandidateColumn {
  UCHAR tableNumber;  // 0 legacy; 1 SISO, 2 SISO SGI, 3 MIMO2, 4 MIMO2 SGI, 5 MIMO3, 6 MIMO3 SGI
  UCHAR mode;         // RateMode
  UCHAR enabled;
};
constexpr UCHAR kTptMaxColumns = 17;

// {index-0 successes, index-0 failures, total successes, total failures}: a search runs
// when any is reached.
struct TlcFlushLimits {
  USHORT index0Successes;
  USHORT index0Failures;
  USHORT totalSuccesses;
  USHORT totalFailures;
};

struct LqTable {
  RateNFlags rates[16];
  UCHAR mimoDelimiter;  // number of leading multi-stream entries
  UCHAR singleStreamAntenna;
  UCHAR dualStreamAntennaMask;
  UCHAR changed;
};

// Event machine: states and events.
constexpr ULONG kTptCalcIdle = 0;
constexpr ULONG kTptCalcBusy = 1;
constexpr ULONG kTptEvStatisticsReady = 0;
constexpr ULONG kTptEvDone = 1;
constexpr ULONG kTptEvReset = 2;
constexpr ULONG kTptEvAggregationChanged = 3;
constexpr ULONG kTptEvNone = 4;
// Search stages.
constexpr ULONG kTptStageImprove = 0;
constexpr ULONG kTptStageCompare = 1;
constexpr ULONG kTptStageStay = 2;
// Calculator flags.
constexpr UCHAR kTptFlagTesting = 0x01;
constexpr UCHAR kTptFlagContinueCurrent = 0x02;
// Results of the rate-scaling operations.
constexpr NDIS_STATUS kTlcChanged = 4;  // the caller resets the station's rate scaling
constexpr NDIS_STATUS kTlcBusy = 3;     // the calculator was busy: nothing committed

struct TptCalculator {
  ULONG state;  // kTptCalcIdle / kTptCalcBusy, under `lock`
  KSPIN_LOCK lock;
  KIRQL savedIrql;
  ULONG stage;
  CandidateColumn columns[kTptMaxColumns];
  UCHAR columnCount;
  UCHAR currentColumn;
  UCHAR testedColumn;
  TlcRate currentRate;
  TlcRate testedRate;  // kTlcRateNone when none
  SuccessRatioRecord records[kLegacyRateCount];  // by index of the current column
  SuccessRatioRecord testedRecord;
  UCHAR flags;
  ULONG stayStart;  // ms
  ULONG lastFlush;  // ms
  USHORT staySuccesses;
  USHORT stayFailures;
  USHORT samplesSinceFlush;
  LqTable table;  // under construction
  volatile LONG pendingEvent;  // kTptEvNone when none; exchanged atomically
  USHORT pendingArgument;      // a TlcRate
  PeerControlParams params;
  const TlcThresholds* thresholds;
  const TlcPeerSettings* peerSettings;
  TlcFlushLimits* flushLimits;
  UCHAR* timeTrigger;
};

// ---- Per-station context (station-table field 7) -------------------------------------

struct AggTidState {
  UCHAR loadCount;     // frames in the current load window
  ULONG windowStart;   // ms
  ULONG refusedTime;   // ms of the last refused or failed session
  UCHAR state;         // kAggTid*
  UCHAR sessionsEstablished;
  UCHAR sessionsLost;
  UCHAR remoteAddBaCount;  // TID 0's record only, for the whole station
  UCHAR remoteDelBaCount;
};

constexpr UCHAR kTlcStationFree = 0xFF;

struct TlcStationContext {
  UCHAR stationId;  // kTlcStationFree while free
  TptCalculator calculator;
  AggTidState tids[8];
  UCHAR activeTids;  // bit = 1 << TID
  TxRateStatistics statistics;
  PendingAggregate pendingAggregate;
  TlcFlushLimits flushLimits;
  LqTable table;
  ULONG tableIdentity;  // MAC type 1: entry 0 as last sent; 2 and 3: low byte the generation
  ULONG lastTriggerTime;  // ms
  UCHAR timeTrigger;      // on while the search stays in its column
  StationRateRecord commit;  // read by the transmit path
};
// Station-table field 7 is 1,040 bytes (lower_mac/core/mmac_al.cpp).
static_assert(sizeof(TlcStationContext) <= 1040);

// The transmit path's view of field 7: the start indices and rates of data and of
// management and control frames.
inline StationRateRecord* mLinkQualCommitRecord(void* field) {
  return &static_cast<TlcStationContext*>(field)->commit;
}

// ---- The manager -----------------------------------------------------------------------

constexpr ULONG kTlcPeerKinds = 2;

struct RateScalingManager {
  LinkQualityService* owner;
  TptStatsConfig stats;
  TlcPeerSettings peers[kTlcPeerKinds];
  TlcThresholds thresholds;
  AggMgrParams agg;
  TlcForcedControl forced;
  UCHAR aggFrameLimit;  // byte 15 of every LinkQualityCommand: "AggThresholdFrameLimit", at most 64
};

constexpr UCHAR kTlcDefaultAggFrameLimit = 31;
constexpr UCHAR kTlcMaxAggFrameLimit = 64;

// ---- Records exchanged with the station control ---------------------------------------

constexpr UCHAR kTlcLqIndexNone = 16;

struct TlcTxComplete {
  UCHAR tid;       // above 7 for non-QoS frames
  UCHAR attempts;  // transmission attempts
  UCHAR frameCount;
  ULONG status;    // 0 delivered
  RateNFlags rate;
  UCHAR lqIndex;   // of the first attempt; kTlcLqIndexNone when not given
  UCHAR generation;
};

struct TlcAggTxResponse {
  UCHAR tid;
  USHORT aggregateId;
  USHORT firstSeqCtl;
  USHORT seqCtl;
  UCHAR rateTag;  // the table generation (MAC types 2 and 3)
  RateNFlags rate;
  UCHAR lqIndex;
  USHORT status;
};

struct TlcBaResponse {
  USHORT startSeqCtl;
  ULONG64 bitmap;
  UCHAR framesSent;   // both 0: use the bitmap
  UCHAR framesAcked;
};

struct TlcAddBaDecision {
  ULONG request;  // 1: a session (or a teardown) is wanted
  UCHAR tid;
  USHORT holdOff;
  USHORT timeout;
};

struct TlcDelbaDecision {
  ULONG kind;
  ULONG tid;
};

// Per-chain RSSI of the last received frame (dBm, -100 for none) and the link's RSSI.
struct TlcChainRssi {
  LONG a;
  LONG b;
  LONG c;
  LONG link;
};

// ---- The link-quality command (host command 78, LinkQualityCommand) -------------------

// The generic payload the adaptation layer translates for the chip generation.
#pragma pack(push, 1)
struct LqCommandPayload {
  UCHAR stationId;
  UCHAR reserved1;
  USHORT control;
  UCHAR flags;  // bits 1-3 the table generation (MAC types 2 and 3)
  UCHAR mimoDelimiter;
  UCHAR singleStreamAntenna;
  UCHAR dualStreamAntennaMask;
  UCHAR reserved2[4];
  USHORT aggTimeLimit;  // µs
  UCHAR aggDisableStart;  // 3
  UCHAR aggFrameLimit;    // "AggThresholdFrameLimit"
  ULONG reserved3;
  ULONG rates[16];
  ULONG reserved4;
};
#pragma pack(pop)
static_assert(sizeof(LqCommandPayload) == sizeof(LinkQualityParams));

constexpr ULONG kLqCommandSlots = 32;

struct LqCommandSlot {
  LqCommandPayload payload;
  UCHAR pending;
};

// ---- Rate conversions and utilities (tlc_util.cpp) -------------------------------------

// Rate index of a legacy PLCP rate code; 0xFF for none.
UCHAR tlcUtilRateCodeToIndex(UCHAR code);
// PLCP rate code of legacy rate index 0-11; 0 for none.
UCHAR tlcUtilIndexToRateCode(UCHAR index);
// The rate word of a TlcRate for a peer (40 MHz, green field, duplicate mode).
RateNFlags tlcUtilTlcRateToRnf(TlcRate rate, const PeerControlParams* params);
// The TlcRate of a rate word (antennas from bits 14-16); kTlcRateNone when the code is unknown.
TlcRate tlcUtilRnfToTlcRate(RateNFlags rate);
// Rate index 0-35 of a rate word (HT: 12 + MCS); 0xFF when none.
UCHAR tlcUtilRnfToRateIndex(RateNFlags rate);
// The lowest set bit of bits 0-2; antenna A with a breadcrumb when none is set.
UCHAR tlcUtilGetFirstAntennaOn(UCHAR mask);
// The first table index whose entry equals `rate` in bits 0-16; 16 when none.
UCHAR tlcUtilGetIndexForTxRate(const LqTable* table, RateNFlags rate);
// Control and CCK control rates for a data rate and a basic-rate bitmap.
NDIS_STATUS tlcUtilGetResponseRates(RateNFlags dataRate, USHORT basicRates, UCHAR forceCck, RateNFlags* control,
                                    RateNFlags* cckControl);
// Text form of a rate word ("54M LEGACY A"); `buffer` of `length` bytes, always terminated.
void tlcUtilRateToText(RateNFlags rate, char* buffer, ULONG length);

// Link speeds by rate index, in 100 bit/s; columns 20 MHz, 20 MHz SGI, 40 MHz, 40 MHz SGI.
extern const ULONG kTlcLinkSpeedTable[kRateIndexCount][4];

// ---- Throughput statistics (tlc_stats.cpp) ---------------------------------------------
// The counters saturate at 0xFFFF; each returns 0 (a missing argument: a breadcrumb).
// Under the station-table locker, like the manager that calls them.

// One transmit result into the per-index and total counts: an aggregate still pending is
// flushed first as failed; a result of another table (generation or rate) is not counted.
NDIS_STATUS tptStatsCollectSingleTXComplete(const TptStatsConfig* config, PendingAggregate* pending,
                                            const TlcTxComplete* report, ULONG tableIdentity,
                                            TxRateStatistics* statistics);
// One frame of an aggregate into the pending aggregate (another aggregate's pending one is
// flushed first); its sequence number marks the sent bitmap where the bitmap is tracked.
NDIS_STATUS tptStatsCollectAggTXResponse(const TptStatsConfig* config, PendingAggregate* pending,
                                         const TlcAggTxResponse* report, TxRateStatistics* statistics);
// The block-ack response of the pending aggregate: acknowledged frames (the counts, or
// the bitmap against the frames sent) as successes, the rest as failures; pending cleared.
NDIS_STATUS tptStatsCollectBackResponse(const TptStatsConfig* config, PendingAggregate* pending,
                                        const TlcBaResponse* report, TxRateStatistics* statistics);
// Zeroes the statistics.
NDIS_STATUS tptStatsClearStatstics(TxRateStatistics* statistics);

// ---- Success ratios and the calculator (tlc_calc.cpp, tlc_rates.cpp) -------------------

// Pushes the successes and failures into the record's 64-sample window, alternating while
// both remain. Called by the calculator's own run (the records are that run's).
void srMgrAddMultipleSamples(SuccessRatioRecord* record, ULONG successes, ULONG failures);
// Clears the 12 column records, keeping the current rate's when `keepCurrent`.
void srMgrReset(TptCalculator* calculator, BOOLEAN keepCurrent);
// Binds the references, copies the parameters; idle, no pending event.
void tptCalcInit(TptCalculator* calculator, const TlcThresholds* thresholds, const TlcPeerSettings* peerSettings,
                 TlcFlushLimits* flushLimits, UCHAR* timeTrigger, const PeerControlParams* params);
// Runs the event machine. 0: ended idle, the new table copied to `out` and the
// calculator's changed flag cleared; kTlcBusy: still busy, `out` untouched. A caller that
// finds a run in progress gets kTlcBusy at once: its statistics are dropped, its reset or
// aggregation change is handled by that run before it goes idle (a pending reset is not
// replaced by an aggregation change). Context: up to DISPATCH_LEVEL; takes the
// calculator's spin lock around the state only.
NDIS_STATUS tptCalcHandleEvent(TptCalculator* calculator, ULONG event, TlcRate argument,
                               const TxRateStatistics* statistics, LqTable* out);
// Event 2 with the start rate on `antenna`.
NDIS_STATUS tptCalcResetRateScaling(TptCalculator* calculator, UCHAR antenna, LqTable* out);
// Aggregation bits of flags2 set by `on` and the aggregation kind; event 3.
NDIS_STATUS tptCalcChangeAggregationState(TptCalculator* calculator, BOOLEAN on, LqTable* out);
// The highest supported rate of `mode` (HT falls to legacy).
TlcRate prvTptCalcGetMaxRateOfMode(const TptCalculator* calculator, UCHAR mode);
// The lowest supported legacy rate on the first antenna of the current mode: OFDM's lowest
// where the peer has OFDM, else CCK's; with `preferCck`, CCK's lowest where the peer has
// CCK, else OFDM's (6 Mbit/s when it has no legacy rate).
TlcRate prvTptCalcGetLowestLegacyRate(const TptCalculator* calculator, BOOLEAN preferCck);

// ---- The manager (tlc_rsmgr.cpp, tlc_aggmgr.cpp, tlc_client.cpp) -----------------------

// Station-table field 7's constructor: station free, calculator lock and trigger time cleared.
void mLinkQualFldConstructor(void* field, void* stationInit);
// Its destructor, under the station-table locker: the block-ack sessions the station held
// are given back to the manager's count. `flow` is none when the MIB is destroyed, and
// then nothing is touched.
void mLinkQualFldDestructor(void* field, void* flow);

// The manager's operations run under the station-table locker (the caller's), up to
// DISPATCH_LEVEL; they allocate nothing, send nothing and post nothing: a committed table
// is built into the station's LqCommandSlot and a wanted session comes back in the
// TlcAddBaDecision, for the caller to act on after the locker is released. kTlcChanged
// (4) asks the caller to reset the station; STATUS_UNSUCCESSFUL for a missing argument.

// Binds the manager to its service and stores the thresholds and aggregation parameters.
NDIS_STATUS rsMgrInit(RateScalingManager* manager, LinkQualityService* owner, const TlcThresholds* thresholds,
                      const AggMgrParams* agg);
// Starts a free station: id, calculator bound, TIDs cleared. 0 when the id was already set.
NDIS_STATUS rsMgrInitStation(RateScalingManager* manager, const PeerControlParams* params, UCHAR peerKind,
                             UCHAR stationId, TlcStationContext* station);
// The fixed-rate table, or the calculator's start table on the strongest valid chain,
// committed; statistics cleared. The calculator's result (kTlcBusy: nothing committed).
NDIS_STATUS rsMgrResetStation(RateScalingManager* manager, TlcStationContext* station, const TlcChainRssi* rssi);
// One transmit result: counted (a rate not in the table is ignored whole), a search when a
// flush limit or the time trigger is reached, the TID's load fed.
NDIS_STATUS rsMgrSingleTxComplete(RateScalingManager* manager, const TlcTxComplete* report,
                                  TlcStationContext* station, TlcAddBaDecision* decision);
// One frame of an aggregate; its decision never carries hold-off or timeout.
NDIS_STATUS rsMgrAggregatedTxComplete(RateScalingManager* manager, const TlcAggTxResponse* report,
                                      TlcStationContext* station, TlcAddBaDecision* decision);
// A block-ack response for the pending aggregate: the calculator's result when it ran a search.
NDIS_STATUS rsMgrBackResponse(RateScalingManager* manager, const TlcBaResponse* report, TlcStationContext* station);
// Stores the thresholds; kTlcChanged when any field differs.
NDIS_STATUS rsMgrSetAlgorithmThresholds(RateScalingManager* manager, const TlcThresholds* thresholds);
// Stores the station's peer parameters; kTlcChanged when any differs.
NDIS_STATUS rsMgrSetPeerControlParams(RateScalingManager* manager, const PeerControlParams* params,
                                      TlcStationContext* station);
// Sets (or clears) the peer kind's fixed rate; kTlcChanged when the setting changed,
// STATUS_UNSUCCESSFUL for a peer kind out of range.
NDIS_STATUS rsMgrSetFixedRate(RateScalingManager* manager, RateNFlags rate, UCHAR peerKind);
NDIS_STATUS rsMgrUnsetFixedRate(RateScalingManager* manager, UCHAR peerKind);
// kTlcChanged when the long aggregation time limit changed.
NDIS_STATUS rsMgrSetAggTimeLong(RateScalingManager* manager, USHORT limit);
// Link speed of table entry 0, in 100 bit/s; 0 for a free station.
ULONG rsMgrGetLinkSpeed(const RateScalingManager* manager, const TlcStationContext* station);
// Link speed of the highest rate the peer allows, in 100 bit/s; 0 for a free station.
ULONG rsMgrGetMaxLinkSpeed(const RateScalingManager* manager, const TlcStationContext* station);
// Manual block-ack requests: 1 (refused) while aggregation is automatic. A DELBA puts the
// TID into teardown (holding a session until its end) and asks for it in `decision`;
// STATUS_UNSUCCESSFUL for a TID above 7.
NDIS_STATUS rsMgrOidAddBa(RateScalingManager* manager, UCHAR tid, TlcStationContext* station,
                          TlcAddBaDecision* decision);
NDIS_STATUS rsMgrOidDelba(RateScalingManager* manager, UCHAR tid, TlcStationContext* station,
                          TlcDelbaDecision* decision);
// A session's status: the TID's state, the manager's session count and, when the first
// session starts or the last one ends, the calculator's aggregated tables. 1 for an
// invalid status; else the calculator's result.
NDIS_STATUS rsMgrBAStatus(RateScalingManager* manager, UCHAR tid, TlcStationContext* station, ULONG status,
                          TlcAddBaDecision* decision);
// Takes back the session request of `tid` whose ADDBA could not be posted. Station-table
// locker held.
NDIS_STATUS rsMgrWithdrawAddBa(RateScalingManager* manager, UCHAR tid, TlcStationContext* station);
// Counts a remote ADDBA / DELBA for the station (in TID 0's record).
NDIS_STATUS rsMgrOidRemotAddBAStatus(RateScalingManager* manager, UCHAR tid, TlcStationContext* station);
NDIS_STATUS rsMgrOidRemotDelBAStatus(RateScalingManager* manager, UCHAR tid, TlcStationContext* station);

// Builds the station's command into its slot and marks it pending (nothing while the
// service is suspended); entry 15 becomes the station's slowest legacy rate unless its
// peer kind has a fixed rate; MIB_LINK_TX_RATE = entry 0. Under the station-table locker.
NDIS_STATUS tlcClientSendLQCmd(LinkQualityService* service, TlcStationContext* station, BOOLEAN useGeneration);
// Fills the 88-byte command (zeroed first).
NDIS_STATUS tlcClientBuildLQCmd(LinkQualityService* service, const LqTable* table, UCHAR stationId,
                                USHORT aggTimeLimit, UCHAR generation, BOOLEAN useGeneration,
                                LqCommandPayload* out);
