// Rate scaling of MAC type 0: the driver picks the rate, control rates, retry limits and
// protection of every frame itself, from per-peer sliding windows of transmit results
// (the throughput calculators of station field 5), and gives the microcode one retry
// table, the rate-scaling table (host command 71), that says how often each rate is
// tried and which rate follows. The throughput manager (mTptMgr*) owns the settings, the
// table and the calculators; the mRateScale* operations are the link-quality service's
// MAC-type-0 handlers.
//
// Locks, in this order: the station-table locker (with the variable-length table's where
// needed), then the manager's spin lock. Calculators and windows are touched only under
// both. No host command is sent while any of them is held: a change of the neighbour
// tables marks the command pending, and the handler sends it after its release.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/core/mtpt.h"
#include "win_driver/lower_mac/link_quality/tlc.h"

struct LinkQualityService;
struct MmacStationInfo;
struct MmacTxCompleteRecord;

// Variable-length ordinals of the scheme: the table as built and rewritten, and the 48
// entry bytes last sent.
constexpr ULONG MIB_VL_RATE_SCALE_TABLE = 10;
constexpr ULONG MIB_VL_RATE_SCALE_SENT = 16;

// ---- The rate-scaling table (host command 71, 52 bytes) ------------------------------
#pragma pack(push, 1)
struct MacType0RateScalingEntry {
  USHORT rate;      // PLCP rate code of the entry's rate index
  UCHAR tryCount;   // "tlcRetryPerRate"
  UCHAR nextIndex;  // rate index tried after this one
};
struct MacType0RateScalingTable {
  UCHAR tableId;  // 1 when built; sent as 0 and as 1
  UCHAR reserved[3];
  MacType0RateScalingEntry entries[kLegacyRateCount];  // by rate index
};
#pragma pack(pop)
static_assert(sizeof(MacType0RateScalingEntry) == 4);
static_assert(sizeof(MacType0RateScalingTable) == 52 && offsetof(MacType0RateScalingTable, entries) == 4);
constexpr ULONG kRateScaleEntryBytes = sizeof(MacType0RateScalingEntry) * kLegacyRateCount;  // 48

// Neighbour tables in use (rate index -> lower or higher rate index, kTptNoRate none).
constexpr UCHAR kTptNoRate = 0xFF;
constexpr ULONG kTptNeighboursNone = 0;
constexpr ULONG kTptNeighboursMixed = 1;
constexpr ULONG kTptNeighboursOfdm = 2;
constexpr ULONG kTptNeighboursCck = 3;
extern const UCHAR kTptLowerNeighbours[4][kLegacyRateCount];
extern const UCHAR kTptHigherNeighbours[4][kLegacyRateCount];

// Antenna mode of a calculator: bit 0 antenna B, bit 1 the 5 GHz band; 0xFF unset.
constexpr UCHAR kTptModeAntennaB = 0x01;
constexpr UCHAR kTptMode5GHz = 0x02;
constexpr UCHAR kTptUnset = 0xFF;

// Decisions of mTptCalcDecideRate.
constexpr UCHAR kTptDecideUp = 0;
constexpr UCHAR kTptDecideDown = 1;
constexpr UCHAR kTptDecideStay = 2;

// The peer's rate masks: [0] basic OFDM, [1] basic CCK, [2] other OFDM, [3] other CCK.
struct TptRateMasks {
  UCHAR mask[4];
};
// The peer's own bytes {OFDM rates, CCK rates, OFDM extension, CCK extension}.
struct TptPeerRates {
  UCHAR bytes[4];
};

// ---- The throughput manager (one per lower MAC, inside the link-quality service) -----
struct TptManager {
  ULONG band;        // 1 = 5 GHz, 0 = 2.4 GHz (of the last RXON)
  ULONG modulation;  // 1, or 2 with the RXON's CCK or auto-detect flag
  LinkQualityService* owner;
  MibRegIntTable* regTable;
  MibStationTable* staTable;
  MibOrdinalTable* ordTable;
  MibVarLenOrdinalTable* varLenTable;
  UCHAR bssid[6];  // of the last RXON
  ULONG deviceType;  // of the last RXON (3 infrastructure)
  FlowProcessor* fp;
  ULONG neighbourKind;  // kTptNeighbours*; the lower and higher tables in use
  const UCHAR* lowerNeighbours;
  const UCHAR* higherNeighbours;
  ULONG minFail;           // "tlcSRMinFail"
  ULONG minPass;           // "tlcSRMinPass"
  LONG noDecrease;         // "tlcLegacySRNoDecrease" x 128 (1/12,800)
  LONG forceDecrease;      // "tlcSRForceDecrease" x 128
  LONG allowIncrease;      // "tlcSRAllowIncrease" x 128
  UCHAR supportedAntennas; // 7
  UCHAR validAntennas;     // "tlcValidAntenna", 3 when 0
  UCHAR retryPerRate;      // "tlcRetryPerRate"
  ULONG flushAgeUs;        // "tlcLegacyFlushStatsMs" x 1000
  ULONG supportedTxRates;  // "tlcSupportedTxRates": bytes 0-1 OFDM and CCK, 2-3 their second masks
  ULONG windowSize;        // "tptWindowSize"
  ULONG noAckEnabled;      // "TGeNoAckEnabled": 0 unless the registry switches it on
  ULONG connectionPriority;
  KSPIN_LOCK lock;
  KIRQL savedIrql;
  ULONG lowRateMode;        // 1 from a D3 request until D0; read with acquire, written with release
  ULONG defaultLinkSpeed;   // 100 bit/s
  ULONG noStationLinkSpeed; // 100 bit/s
  volatile LONG commandPending;  // the neighbour tables changed: command 71 is to be sent
  volatile LONG commandSending;  // 1 while a caller of mTptMgrSendPendingCommand sends it
};

// ---- Sliding windows (mrs_calc.cpp); under the station-table and manager locks -------
// Ring header and ring from the pool (7 tries each). 0; STATUS_INSUFFICIENT_RESOURCES.
NDIS_STATUS slidingWindowInit(SlidingWindow* window, ULONG capacity);
// One sample; the ratio, and the throughput when the window has enough data.
void prvSlidingWindowPushFront(const TptManager* manager, SlidingWindow* window, ULONG idealThroughput, LONG result);
// `count` failed attempts: uses + 1, failed attempts + count, `count` failed samples.
void slidingWindowCollectMultipleData(const TptManager* manager, SlidingWindow* window, ULONG idealThroughput,
                                      ULONG count);
// Empties a window: no samples, no successes, ratio and throughput unknown (-1).
void slidingWindowClear(SlidingWindow* window);
// Whether a window has enough data for a decision ("tlcSRMinFail" / "tlcSRMinPass").
BOOLEAN slidingWindowHasData(const TptManager* manager, const SlidingWindow* window);

// ---- Per-peer calculators (mrs_calc.cpp); station-table locker held ------------------
// The 512-byte calculator (7 tries) with its 12 windows of "tptWindowSize" samples, the
// pending flag stored and the band and start rate set. 0; STATUS_INSUFFICIENT_RESOURCES
// (nothing kept); 0xE0020001.
NDIS_STATUS mTptCalcInit(TptManager* manager, PeerTptCalculator** outCalculator, const MmacStationInfo* peer,
                         const UCHAR* peerAddress, FlowContext* flow, ULONG recomputePending);
// Clears every window whose newest sample is older than `ageUs`.
void mTptCalcFlushStaleWindows(PeerTptCalculator* calculator, ULONG ageUs);
// Clears all 12 windows unless the antenna mode is unset.
void mTptCalcClearWindows(PeerTptCalculator* calculator);
// One transmit result walked through the rate-scaling table (`table`, none: nothing is
// done): failed samples for the rates that used their tries, the final result at the
// rate of the last attempt; `outAirTime` the frame's time at that rate (µs). A rate index
// above 11 changes nothing. 0; STATUS_UNSUCCESSFUL.
NDIS_STATUS mTptCalcTxComplete(const TptManager* manager, PeerTptCalculator* calculator,
                               const MacType0RateScalingTable* table, UCHAR rateIndex, ULONG attempts, LONG status,
                               ULONG frameLength, ULONG* outAirTime);
// The lower and higher usable neighbours of `rateIndex` (kTptNoRate for none).
void mTptCalcGetAdjacentRates(UCHAR antennaMode, UCHAR rateIndex, const TptManager* manager,
                              const TptRateMasks* masks, UCHAR* outLower, UCHAR* outHigher);
// Antenna by the chains' signals, the start rate by the link RSSI (or the lowest usable
// rate with `forceLowest`), the masks and the ideal-throughput array.
NDIS_STATUS mTptCalcUpdateBandModulation(PeerTptCalculator* calculator, TptManager* manager,
                                         const MmacStationInfo* peer, const UCHAR* peerAddress, FlowContext* flow,
                                         BOOLEAN forceLowest);
// Rate word of a rate index on the mode's antenna (bit 9 for CCK, bit 14 A or 15 B).
NDIS_STATUS mTptCalcBuildRateFlags(const TptManager* manager, RateNFlags* outRate, UCHAR antennaMode,
                                   UCHAR rateIndex);
// Moves the calculator onto a usable antenna and rate; `outRecompute` TRUE when no
// antenna of the mode's band is usable. STATUS_UNSUCCESSFUL when no rate is left.
NDIS_STATUS checkAvailableRate(PeerTptCalculator* calculator, const TptManager* manager, const TptRateMasks* masks,
                               BOOLEAN* outRecompute);
// Up, down or stay by the current window and its neighbours; the new rate applied.
// Returns the decision (kTptDecide*).
UCHAR mTptCalcDecideRate(PeerTptCalculator* calculator, const TptManager* manager, const TptRateMasks* masks);
// The calculator of a peer (none: the peer address of the last RXON; a group address:
// the broadcast station), created with `create` and recomputed when pending. 0;
// STATUS_UNSUCCESSFUL when the peer or its calculator is missing.
NDIS_STATUS getPeerTptCalculator(TptManager* manager, PeerTptCalculator** outCalculator, MmacStationInfo** outPeer,
                                 BOOLEAN create, FlowContext* flow, const UCHAR* peerAddress);
// The calculator of a station record (created with `create`). Station-table locker held.
PeerTptCalculator* prvmTptCalcOfRecord(TptManager* manager, void* record, BOOLEAN create, FlowContext* flow,
                                       MmacStationInfo** outPeer);

// ---- The manager (mrs_mgr.cpp) ---------------------------------------------------------
// Fills the manager from the registry and writes the table into its variable-length
// ordinal (PASSIVE_LEVEL, at MMAC_EV_INIT). 0; STATUS_UNSUCCESSFUL for a registry row
// that cannot be read; 0xE0020001.
NDIS_STATUS mTptMgrInit(TptManager* manager, LinkQualityService* service, FlowContext* flow);
// Writes the rate-scaling table as first built (table id 1, each rate's code, the retry
// count per rate, the built next indices) into its variable-length ordinal, taking that
// table's lock. The write's status; 0xE0020001 for a missing manager.
NDIS_STATUS initRateScalingTbl(TptManager* manager);
// Sends command 71 as table 0 and table 1 with the next indices of the neighbour tables
// in use; once both went out, the table (variable-length ordinal 10) takes the new chain
// and its 48 entry bytes are kept as sent (ordinal 16). No lock may be held: it takes the
// variable-length table's locker and the manager's lock to read, and sends after their
// release. 0 (also while the service is suspended); the send's failure.
NDIS_STATUS prvmTptMgrSendRateScalingCommand(TptManager* manager, FlowContext* flow);
// The pending command, if any (no lock held). One caller sends at a time and sends again
// while the command is marked pending anew; another caller leaves it to that one. A command
// not sent (suspended, a failed send) stays pending for the next frame. 0; the send's failure.
NDIS_STATUS mTptMgrSendPendingCommand(TptManager* manager, FlowContext* flow);
// The peer's masks and bytes; with `chooseTables` also chooses the neighbour tables (a
// change marks the command pending), which a link-speed query leaves alone. Manager's lock
// held. 0; STATUS_UNSUCCESSFUL for a missing argument.
NDIS_STATUS mTtptMgtGetTxSupportedRates(TptManager* manager, const MmacStationInfo* peer, const UCHAR* peerAddress,
                                        TptRateMasks* outMasks, TptPeerRates* outPeer, BOOLEAN usePeerRates,
                                        BOOLEAN chooseTables);
// The peer of the link: the registry's persistent-IBSS peer under connection priority 4,
// else the BSSID of the last RXON. 0; STATUS_UNSUCCESSFUL for a malformed registry text.
NDIS_STATUS getPeerAddress(TptManager* manager, UCHAR* outAddress);
// The rate word of a frame into its command (manager's lock held). 0; STATUS_UNSUCCESSFUL
// for a calculator without mode or rate, or no usable antenna.
NDIS_STATUS mTptMgrGetTxRate(TptManager* manager, FlowContext* flow, const TptRateMasks* masks, MmacFragDesc* command,
                             const UCHAR* header, PeerTptCalculator* calculator);
// The calculator's next rate after a result (manager's lock held).
NDIS_STATUS mTptCalcGetTxRate(TptManager* manager, PeerTptCalculator* calculator, const MmacStationInfo* peer,
                              const UCHAR* peerAddress, FlowContext* flow);
// One transmit result of a peer: takes the station-table and variable-length lockers,
// then the manager's lock; sends a pending command after their release.
NDIS_STATUS mTptMgrTxComplete(TptManager* manager, FlowContext* flow, const UCHAR* peerAddress, UCHAR rateIndex,
                              ULONG attempts, ULONG frameLength, ULONG* outAirTime, LONG status);
// A new RXON (its image): new BSSID, band or modulation clear the windows and recompute;
// every station of the RXON's kind gets a calculator.
NDIS_STATUS mTptMgrRxOnUpdated(TptManager* manager, const RxOnParams* rxOn, FlowContext* flow);
// Stale windows of every main station cleared (the daemon). Takes the station-table locker.
NDIS_STATUS mTptMgrFlushOldSamples(TptManager* manager);
// The station's calculator, created pending when it has none. Takes the station-table locker.
NDIS_STATUS mTptMgrNewStationAdded(TptManager* manager, FlowContext* flow, const UCHAR* address, ULONG lookup);
// The link's peer on its lowest usable rate. Takes the station-table locker.
NDIS_STATUS tptMgrSetLowestRate(TptManager* manager, FlowContext* flow);

// ---- Link speeds of MAC type 0 (mrs_mgr.cpp), 100 bit/s ------------------------------
// The station-table locker is the caller's (the link-speed handlers hold it); each takes
// the manager's lock around the calculators it reads.
// The highest usable rate of a peer, from 54 Mbit/s down its lower neighbours.
NDIS_STATUS mTptCalcGetPeerMaxRate(TptManager* manager, FlowContext* flow, const MmacStationInfo* peer,
                                   const UCHAR* peerAddress, ULONG* outSpeed);
// The speed of the calculator's last rate word (with `maximum` the peer's highest rate);
// the default speed without a calculator. STATUS_UNSUCCESSFUL for a word of 0.
NDIS_STATUS mTptCalcFromMcsToTable(TptManager* manager, FlowContext* flow, const MmacStationInfo* peer,
                                   const PeerTptCalculator* calculator, const UCHAR* peerAddress, BOOLEAN maximum,
                                   ULONG* outSpeed);
// The highest speed over every individual station (at most 54 Mbit/s); the speed without
// stations when none has one.
NDIS_STATUS mTptMgrGetMaxLinkSpeed(TptManager* manager, FlowContext* flow, BOOLEAN maximum, ULONG* outSpeed);
// The link peer's highest rate; 0 (breadcrumb) without a calculator.
NDIS_STATUS mRateScaleGetMaxRate(TptManager* manager, FlowContext* flow, ULONG* outSpeed);
// RXON device type 4 (IBSS): mTptMgrGetMaxLinkSpeed; else the link peer's speed.
NDIS_STATUS mRateScaleGetLinkSpeed(TptManager* manager, FlowContext* flow, ULONG deviceType, BOOLEAN maximum,
                                   ULONG* outSpeed);

// ---- Per frame and per result (mrs_select.cpp) ---------------------------------------
// Rate, control rates, retry limits and protection of the descriptor's frame. Takes the
// station-table and variable-length lockers and the manager's lock. 0 (also when the
// frame has no calculator: the command keeps what it holds); 0xC0010015 for a diagnostic
// override out of range.
NDIS_STATUS mRateScaleTxRateSelection(TptManager* manager, FlowContext* flow, MmacFragDesc* descriptor);
// Control and protection rate words of a data rate from the basic masks (low byte OFDM,
// high byte CCK) and the RXON flags.
NDIS_STATUS prvmRateScaleGetCtrlRate(const TptManager* manager, ULONG rxOnFlags, USHORT basicMasks, RateNFlags rate,
                                     RateNFlags* outControl, RateNFlags* outProtection);
// A transmit completion into the peer's calculator: `outValid` TRUE when the frame was
// counted and `outAirTime` holds its air time. 0; STATUS_UNSUCCESSFUL for a rate index
// above 11 or a peer that cannot be had.
NDIS_STATUS mRateScaleTxComplete(TptManager* manager, FlowContext* flow, const MmacTxCompleteRecord* record,
                                 const TxResult* result, ULONG* outAirTime, BOOLEAN* outValid);
// An RXON sent: the event's RXON record, or the stored one when the event carries none,
// into mTptMgrRxOnUpdated (its locks; the command goes out after their release). Its
// status; STATUS_UNSUCCESSFUL when no RXON can be had; 0xE0020001.
NDIS_STATUS mRateScaleRxOnCommandSent(TptManager* manager, FlowContext* flow, MacEvent* event);
// Set requests of OID_PNP_SET_POWER: D0 ends the low-rate mode, D3 starts it.
NDIS_STATUS mRateScaleOidPnpSetPower(TptManager* manager, FlowContext* flow, MacEvent* event);
