// Internals of the link-quality service shared by the directory's files.
#pragma once

#include <cstddef>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/flow.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/link_quality/mlq.h"
#include "win_driver/lower_mac/link_quality/mrs.h"
#include "win_driver/lower_mac/link_quality/tlc.h"
#include "win_driver/lower_mac/scheduler/msched.h"

// ---- The smart sniffer's records -------------------------------------------------------
constexpr ULONG kSnifferLinkRecords = 32;
constexpr ULONG kSnifferBuckets = 64;
constexpr ULONG kSnifferRingLength = 20;
constexpr ULONG kSnifferTids = 17;  // TIDs 0-15, 16 for non-QoS frames
constexpr ULONG kSnifferRequesters = 2;
constexpr ULONG kSnifferRequester0MaxLinks = 9;
constexpr ULONG kSnifferIndicatePeriodMs = 200;
constexpr ULONG kSnifferFlagRegistered = 0x4;
constexpr ULONG kSnifferFlagFilterStale = 0x8;  // the filter may not follow the registration
constexpr ULONG kSnifferFlagBusy = 0x10;     // a flow is switching the registration
constexpr ULONG kSnifferFlagRecheck = 0x20;  // the table changed meanwhile
constexpr USHORT kSnifferNoSequence = 0xFFFF;
constexpr UCHAR kSnifferRingFull = 0x80;
constexpr ULONG kSnifferRxFilterRequester = 1;  // the sniffer's slot of the receive filter
constexpr ULONG kSnifferRxFilterBits = 1;       // RXON filter bit 0: frames of other stations

// One link's statistics, the unit of the indication (little-endian; F and S in the order
// of the add request; "to F": address 1 is F).
struct SnifferLinkStatistics {
  ULONG elapsed;  // 100 ns since the statistics started, low 32 bits; written when indicated
  ULONG framesToS;
  ULONG retriesToS;
  ULONG framesToF;
  ULONG retriesToF;
  ULONG lostToS;
  ULONG lostToF;
  ULONG bytesToS;
  ULONG bytesToF;
  ULONG channelTimeToS;  // µs
  ULONG channelTimeToF;
  ULONG avgRateToS;  // Mbit/s over the last 20 frames
  ULONG avgRateToF;
  ULONG avgRssiToS;  // RSSI byte over the last 20 frames
  ULONG avgRssiToF;
  ULONG qosSeen;
  UCHAR addressF[6];
  UCHAR addressS[6];
};
static_assert(sizeof(SnifferLinkStatistics) == 76 && offsetof(SnifferLinkStatistics, addressF) == 64 &&
              offsetof(SnifferLinkStatistics, addressS) == 70);

// Head of the MMAC_STATUS_SNIFFER_STATS data; the requester's entries follow.
struct SnifferIndicationHeader {
  ULONG requester;
  ULONG listenTime;  // µs since the last clear less the sniffed channel time, low 32 bits
  ULONG band;        // 1: the current RXON is not a 2.4 GHz one
  UCHAR channel;
  UCHAR entries;
  UCHAR reserved[2];
};
static_assert(sizeof(SnifferIndicationHeader) == 16);

// MMAC_CMD_SNIFFER_LINKS_ADD / _REMOVE / _CLEAR (at least 16 bytes).
#pragma pack(push, 1)
struct SnifferLinkRequest {
  ULONG requester;  // 0 or 1
  UCHAR first[6];   // F
  UCHAR second[6];  // S
};
#pragma pack(pop)
static_assert(sizeof(SnifferLinkRequest) == 16);
// OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL: u32 band (1 = 5 GHz), u32 channel (low byte).
constexpr ULONG kSnifferBandChannelLength = 12;

// Per direction, index 0 "to S" and 1 "to F".
struct SnifferLinkRecord {
  SnifferLinkRecord* next;  // in its bucket
  UCHAR a[6];               // the ordered pair: A <= B byte by byte
  UCHAR b[6];
  ULONG order;       // insertion-order number
  ULONG requesters;  // bit 0 requester 0, bit 1 requester 1
  SnifferLinkStatistics stats;
  UCHAR rateRing[2][kSnifferRingLength];
  UCHAR rssiRing[2][kSnifferRingLength];
  USHORT lastSequence[2][kSnifferTids];  // kSnifferNoSequence: none yet
  UCHAR samples[2];                      // next ring position; kSnifferRingFull once 20 were seen
  ULONG64 startTime;                     // system time, 100 ns
  UCHAR inUse;
};

// The sniffer's table and period. Every field but `flags` changes only under `lock`,
// which is taken by DPC flows (frames, completions), the timer flow and OID flows; no
// other lock is taken and nothing is called out while it is held.
struct SnifferStatsContext {
  SnifferLinkRecord records[kSnifferLinkRecords];
  ULONG freeRecords;
  SnifferLinkRecord* buckets[kSnifferBuckets];
  ULONG links;
  ULONG orderCounter;
  volatile LONG flags;  // kSnifferFlag*; written under the lock, Registered read without it
  ULONG64 channelTime;  // µs of all sniffed frames since the last clear
  ULONG64 clearTime;    // system time, 100 ns
  UCHAR requesterLinks[kSnifferRequesters];
  ULONG filterGeneration;  // advanced with every change of the registration
  KSPIN_LOCK lock;
};

struct LinkStatisticsCollector {
  ULONG state;  // 1 collecting, 0 stopped
  ULONG txBytes;
  ULONG txAirTime;  // µs, backoff included
  ULONG txFrames;
  ULONG backoffTime;
  USHORT lastAggregateId;
  USHORT reserved;
  ULONG rxBytes;
  ULONG rxAirTime;
  ULONG rxFrames;
  ULONG crcErrors;
  KSPIN_LOCK lock;
};

constexpr ULONG kLinkStatisticsAnswerLength = 36;  // nine u32
constexpr ULONG kLinkStatisticsViewRecordLength = 2088;

struct TxRxStatistics {
  LinkStatisticsCollector collector;
  volatile LONG txPacketCount;  // since the last daemon run
  volatile LONG suspended;      // 1 while suspended or radio off; interlocked writes, acquire reads
};

// µs unless said otherwise; [0]-[12] change only with interlocked operations.
struct LqAirTimeCounters {
  volatile LONG txAirTime;         // [0] since the last statistics notification
  volatile LONG rxAirTime;         // [4]
  volatile LONG trafficTxAirTime;  // [8] non-management, in the traffic window
  volatile LONG trafficRxAirTime;  // [12]
  ULONG ofdmAllowance;             // [16] 2 x slot + 16
  ULONG cckAllowance;              // [20] 2 x slot + 10
  ULONG trafficWindowSeconds;      // [24]
  volatile LONG rxFramesSinceDelta;  // [28]
};

struct LqLoadState {
  ULONG lastTxBytes;
  ULONG lastRxBytes;
  ULONG64 lastSampleTime;  // system time, 100 ns
  ULONG samplingPeriod;    // ms
  ULONG upperThreshold;    // kbit/s
  ULONG lowerThreshold;
  UCHAR highLoad;
  KSPIN_LOCK lock;
};

// Speeds in 100 bit/s. Queries run on several processors at once: after initialisation
// every field changes and is read only under `lock`.
struct LqLinkSpeedState {
  ULONG unassocHtMax;
  ULONG unassocLegacyMax;
  ULONG reported;
  ULONG64 lastChange;    // -1 none
  ULONG64 notAssocSince; // -1 associated
  ULONG highestSeen;
  KSPIN_LOCK lock;
};

// Answer of MMAC_CMD_PAN_LINK_SPEED: the access-point port's clients, zeroed first.
constexpr ULONG kPanLinkSpeedEntries = 8;
#pragma pack(push, 1)
struct PanLinkSpeedEntry {
  UCHAR address[6];
  USHORT reserved;
  ULONG linkSpeed;     // rsMgrGetLinkSpeed
  ULONG maxLinkSpeed;  // rsMgrGetMaxLinkSpeed
};
struct PanLinkSpeedList {
  ULONG count;  // 0-8
  PanLinkSpeedEntry entries[kPanLinkSpeedEntries];
};
#pragma pack(pop)
static_assert(sizeof(PanLinkSpeedList) == 132);

struct LinkQualityService {
  MacService head;
  Alon* alon;
  RateScalingManager rsMgr;
  TptManager rateScale;  // MAC type 0
  SnifferStatsContext sniffer;
  TxRxStatistics txRxStats;
  LqAirTimeCounters airTime;
  ULONG daemonPeriod;  // ms
  ULONG beaconThreshold;  // 0 none
  LqLoadState load;
  ULONG longRetryFailures;  // transmissions that ended with status 0x83
  volatile LONG lastRssi;   // dBm of the last received data frame, 0 none
  ULONG macType;
  LqLinkSpeedState linkSpeed;
  ULONG txCompletions;  // since the last RXON sent without association
  ULONG txAntennas;
  LqCommandSlot slots[kLqCommandSlots];
};

inline LinkQualityService* lqOf(MacService* service) { return reinterpret_cast<LinkQualityService*>(service); }

// Registry integer rows the service reads (lower_mac/core/mmac_registry.cpp).
constexpr ULONG kMlqRegConnectionPriority = 0;
constexpr ULONG kMlqRegModulationType = 2;
constexpr ULONG kMlqRegTptDaemonTimeout = 38;
constexpr ULONG kMlqRegIEEE11nMode = 78;
constexpr ULONG kMlqRegChannelWidth52 = 80;
constexpr ULONG kMlqRegChannelWidth24 = 81;
constexpr ULONG kMlqRegTlcValidAntenna = 95;
constexpr ULONG kMlqRegCpuTptUpperTH = 131;
constexpr ULONG kMlqRegCpuTptLowerTH = 132;
constexpr ULONG kMlqRegCpuTptEstimationWindow = 133;
// Registry string row.
constexpr ULONG kMlqRegStrPibssPeerMacAddress = 4;

constexpr ULONG kMlqPowerSaveVoter = 3;
constexpr ULONG kMlqTrafficWindowSeconds = 5;
constexpr ULONG kMlqRxDeltaFrames = 10;  // frames between two receive-delta updates, less one
constexpr ULONG kMlqDaemonIdlePeriod = 5000;  // ms; also the longest period
constexpr ULONG kMlqDaemonShortestPeriod = 50;
constexpr ULONG kMlqDaemonPacketBudget = 1500000;  // period = budget / packets per second

// ---- The service (mlq_service.cpp) ----------------------------------------------------
// Handlers of the service as a whole: (service, flow, event) -> status; on an OID-raised
// event the request's status. Lower-MAC flows, up to DISPATCH_LEVEL.
NDIS_STATUS mLinkQualEvInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvSetupResume(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvTptMgrDaemon(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvHalt(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvConsiderPMDisabled(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvuCodeIndicationStatistics(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvSuspendRfKill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvRfOn(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvSetBeaconNotificationThreshold(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvRxOnUpdated(MacService* service, FlowContext* flow, MacEvent* event);
// The link-quality percentage into MIB_LINK_QUALITY_PERCENTAGE; takes the station-table
// locker around the peer's maximum speed. 0, or 0xE0020001 for a missing argument.
NDIS_STATUS prvmLinkQualOrdinalUpdate(LinkQualityService* service, FlowContext* flow);
// The associated peer's address: the registry's persistent-IBSS peer under connection
// priority 4, else the BSSID of the RXON last sent (written even when it is not
// associated). 0; STATUS_UNSUCCESSFUL when not associated or the registry text is bad.
// Takes the variable-length table's locker.
NDIS_STATUS prvmLinkQualGetPeerAddress(LinkQualityService* service, UCHAR* outAddress);
// The same for a caller that holds the variable-length table's locker.
NDIS_STATUS prvmLinkQualGetPeerAddressLocked(LinkQualityService* service, UCHAR* outAddress);
// The daemon's next period in ms for an average of `packetsPerSecond`.
ULONG prvmLinkQualDaemonPeriod(ULONG packetsPerSecond);
// The RSSI class (10-99) of the last-frame RSSI in dBm.
ULONG prvmLinkQualRssiClass(LONG rssi);
// TRUE while suspended or radio off. Takes no lock: callers may hold the station-table
// locker. In line:
// the rate-scaling files that ask it stand without the service's own.
inline BOOLEAN prvmLinkQualSuspended(LinkQualityService* service) {
  return ReadLongAcquire(&service->txRxStats.suspended) != 0;
}

// ---- MAC type 0 (mrs_*.cpp) ---------------------------------------------------------
// The manager's spin lock for one scope (after the station-table locker).
class TptManagerLock {
 public:
  explicit TptManagerLock(TptManager* m) : m_(m) { KeAcquireSpinLock(&m->lock, &irql_); }
  ~TptManagerLock() { KeReleaseSpinLock(&m_->lock, irql_); }
  TptManagerLock(const TptManagerLock&) = delete;
  TptManagerLock& operator=(const TptManagerLock&) = delete;

 private:
  TptManager* m_;
  KIRQL irql_;
};
// The station table's locker, with the variable-length table's when asked, for one scope.
class TptTableLock {
 public:
  TptTableLock(TptManager* m, bool varLen) : mib_(m->owner->head.mib) {
    request_.staTable = m->staTable;
    if (varLen) request_.varLenTable = m->varLenTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~TptTableLock() {
    if (held_) imibReleaseTblLock(mib_, &request_);
  }
  TptTableLock(const TptTableLock&) = delete;
  TptTableLock& operator=(const TptTableLock&) = delete;
  bool held() const { return held_; }

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};
// The service's MAC-type-0 rows: each hands its event to the manager.
NDIS_STATUS mLinkQualBriselEvTxComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualBriselEvTxRateSelection(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualBriselEvRxOnCommandSent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualBriselEvOidPnpSetPower(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualBriselEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualBriselEvNewStationAdded(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Link speed (mlq_link_speed.cpp) ----------------------------------------------------
// OID_GEN_LINK_SPEED (MMAC_EV_OID_GEN_LINK_SPEED): the u32 reported speed. Associated, the
// scheme's speed of the peer (its maximum for the first 30 completions); not associated,
// the last speed for 10 s, then the configuration's maximum. A drop is held back up to 5 s
// (or until a daemon run) and then answered as the best speed of that time. Takes the
// station and variable-length tables' lockers, then the hold's lock. 0; 0xE0020001 for a
// missing request pointer; 0xC0010017 for a public set; 0xC0010014 (4 needed) for a short
// buffer.
NDIS_STATUS mLinkQualEvLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event);
// MMAC_CMD_LINK_SPEED (MMAC_EV_LINK_SPEED): the link speed, then the link-quality
// percentage; STATUS_UNSUCCESSFUL when either fails.
NDIS_STATUS mLinkQualEvZwlanLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event);
// MMAC_CMD_MAX_LINK_SPEED (MMAC_EV_MAX_LINK_SPEED): the u32 maximum speed in bit/s, of the
// peer while associated, else the configuration's. STATUS_UNSUCCESSFUL for a missing
// request pointer, a missing RXON or a speed that cannot be had.
NDIS_STATUS mLinkQualEvGetMaxLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event);
// MMAC_CMD_PAN_LINK_SPEED (MMAC_EV_PAN_LINK_SPEED): the PanLinkSpeedList of the first 8
// clients in table order (more are left out with a breadcrumb); 0xC0010014 (132 needed) for
// a short buffer. Takes the station table's locker.
NDIS_STATUS mLinkQualGetZpanLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event);
// The current (or maximum) speed of the station at the peer address; 0 with the failure
// when there is no peer or station. Station and variable-length tables' lockers held.
NDIS_STATUS prvmLinkQualGetBssLinkSpeed(LinkQualityService* service, BOOLEAN useMaximum, ULONG* outSpeed);
// The largest current (or maximum) speed of the main port's individual stations, at most
// the unassociated legacy maximum, which also stands for none. Station-table locker held.
NDIS_STATUS prvmLinkQualGetIbssLinkSpeed(LinkQualityService* service, BOOLEAN useMaximum, ULONG* outSpeed);
// The daemon's release of the hold: the next query answers its speed at once.
void prvmLinkQualReleaseSpeedHold(LinkQualityService* service);
// The speed last reported (the hold's lock).
ULONG prvmLinkQualReportedSpeed(LinkQualityService* service);

// ---- Transmit and receive statistics (mlq_txrx_stats.cpp) -----------------------------
// The 802.11 header of a descriptor (after its transmit command) and the bytes of it the
// command area holds, its used length capped at the 128-byte array; none when fewer than
// `minLength` bytes are there.
const UCHAR* prvmLinkQualDescriptorHeader(const MmacFragDesc* d, ULONG minLength, ULONG* outLength);
// A completion's channel time (allowance + media time + backoff, µs) into the air-time
// counters, once per aggregate; the channel time and backoff out (optional). Takes the
// variable-length table's locker. 0; STATUS_UNSUCCESSFUL when the backoff cannot be had;
// 0xE0020001 for a missing argument.
NDIS_STATUS mTxRxStatUpdateTxDuration(TxRxStatistics* statistics, FlowContext* flow, const TxResult* response,
                                      LqAirTimeCounters* counters, const MmacTxCompleteRecord* record,
                                      ULONG* outChannelTime, ULONG* outBackoff);
// One completion: counted, its channel time as above, and (NDIS 6) a unicast data frame's
// bytes and `airTime` into the link-statistics collector. Same context and results.
NDIS_STATUS mTxRxStatTxComplete(TxRxStatistics* statistics, FlowContext* flow, const TxResult* response,
                                ULONG airTime, LqAirTimeCounters* counters, const MmacTxCompleteRecord* record,
                                ULONG* outChannelTime);
// Counts one transmitted packet for the daemon (interlocked, no lock); the count before.
LONG mTxRxStatCountPacket(TxRxStatistics* statistics);
// The received frame's air time and counters (data: the receive service's MrxCrcRecord);
// `outRssi` gets the last data frame's RSSI in dBm. Takes the variable-length table's
// locker. 0; STATUS_UNSUCCESSFUL for a wrong record or an RXON or rate that cannot be
// had; 0xE0020001 for a missing argument.
NDIS_STATUS mTxRxStatRxFrame(TxRxStatistics* statistics, FlowContext* flow, MacEvent* event,
                             LqAirTimeCounters* counters, LONG* outRssi);
// MIB_TRAFFIC_LOAD from the window's non-management air time; empties the window.
NDIS_STATUS mTxRxStatCalcTraffic(FlowContext* flow, LqAirTimeCounters* counters);
// Takes the transmit packet count: its average per second over `periodMs` into `outAverage`
// and MIB_AVG_TX_PACKETS_PER_SEC.
NDIS_STATUS mTxRxStatAvgTxPacketPerSec(TxRxStatistics* statistics, FlowContext* flow, ULONG periodMs,
                                       ULONG* outAverage);
// MMAC_CMD_LINK_STATISTICS: a set of 0 or 1 clears the collector and stops or starts it;
// a query of at least 36 bytes takes the LinkStatisticsAnswer. Takes the collector's lock.
NDIS_STATUS mTxRxStatDot11Statistics(TxRxStatistics* statistics, FlowContext* flow, OidEventRequest* request);
// The collector's counts, only while it collects (its lock).
void mTxRxStatUpdateDot11TxStatistics(TxRxStatistics* statistics, ULONG bytes, ULONG airTime, ULONG backoff);
void mTxRxStatUpdateDot11RxStatistics(TxRxStatistics* statistics, ULONG eventId, UCHAR ofdm, ULONG rateWord,
                                      ULONG length);
// The 2,088-byte LinkStatisticsViewRecord into the view's buffer (its spin lock).
NDIS_STATUS mTxRxStatHandleVornStatisticsView(TxRxStatistics* statistics, FlowContext* flow, MacEvent* event);
// Forwarders of the event table.
NDIS_STATUS mLinkQualEvRxFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvCalcTraffic(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualityEvDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvHandleVornStatisticsView(MacService* service, FlowContext* flow, MacEvent* event);
// The air time in µs of `packetLength` bytes sent at the table's entries `startIndex` up to
// `attempts` - 1 (entries past 15 repeat entry 15); 0 without a table. No lock.
ULONG prvmLinkQualCalcTxAirTime(const LqTable* table, ULONG startIndex, ULONG attempts, ULONG packetLength);

// ---- Station rate-scaling control (mlq_station*.cpp) ------------------------------------
struct MmacStationInfo;

// Registry value indices of the lower MAC's table that the station control reads.
constexpr ULONG kLqRegValidAntenna = 95;     // "tlcValidAntenna"
constexpr ULONG kLqRegFixedRate = 100;       // "tlcFixedRate"
constexpr ULONG kLqRegFixedRateFlags = 101;  // "tlcFixedRateFlags"

// Peer kinds of the station records (the table's record types) and the reset of all.
constexpr ULONG kLqPeerKindMain = 0;
constexpr ULONG kLqPeerKindPan = 1;
constexpr ULONG kLqPeerKindAll = 2;

// Data of MMAC_EV_HT_ADDBA (12 bytes): parameter set (bits 2-5 TID, bits 6-15 the buffer
// size 64), the block-ack timeout, 0, the peer's address.
#pragma pack(push, 1)
struct LqAddbaRequest {
  USHORT parameterSet;
  USHORT timeout;
  USHORT reserved;
  UCHAR peer[6];
};
#pragma pack(pop)
static_assert(sizeof(LqAddbaRequest) == 12);
constexpr USHORT kLqAddbaBufferSize64 = 64 << 6;

// The diagnostic and registry rate words keep bits 0-19 and 24-30.
constexpr ULONG kLqFixedRateMask = kRnfReportMask;

// Reads the manager's registry values into the service's RateScalingManager (PASSIVE_LEVEL,
// at MMAC_EV_INIT) and gives the valid antennas. 0; STATUS_UNSUCCESSFUL when no valid
// antenna remains.
NDIS_STATUS prvmLinkQualInitRSMgr(LinkQualityService* service, UCHAR* outValidAntennas);
// Restarts the rate scaling of every station record of the peer kind (kLqPeerKindAll:
// every record) under the station-table lock, then sends the slots left pending. 0.
NDIS_STATUS prvmLinkQualResetStations(LinkQualityService* service, ULONG peerKind, FlowContext* flow);
// A station's PeerControlParams from its station information and the forced control
// parameters; `params` holds the station's stored parameters (zeroed for a new station).
// Station-table lock held. 0, or STATUS_UNSUCCESSFUL for a missing argument.
NDIS_STATUS prvmLinkQualBuildPeerControlParams(LinkQualityService* service, const MmacStationInfo* info,
                                               PeerControlParams* params);
// The legacy and HT rate sets of a station: forced & station & adapter, CCK emptied with
// `noCck`; both legacy sets empty fall back to the station's own (breadcrumb).
struct LqRateSets {
  UCHAR ofdm;
  UCHAR cck;
  ULONG ht;  // bytes 0-2: MCS 0-7, 8-15, 16-23
};
NDIS_STATUS prvmLinkQualGetSupportedTxRates(LinkQualityService* service, BOOLEAN noCck, const LqRateSets* forced,
                                            const MmacStationInfo* station, LqRateSets* out);
// The per-chain RSSI of the last received frame and the link's, in dBm (-100 for none).
void prvmLinkQualGetRxChainRssi(LinkQualityService* service, TlcChainRssi* out);
// Host command 78 with a slot's payload (no completion); a failure leaves breadcrumbs and
// is not retried. Lower-MAC flow, no lock held.
NDIS_STATUS mLinkQualSendLQCmd(LinkQualityService* service, FlowContext* flow, const LqCommandPayload* payload);
// Starts the rate scaling of the peer kind's broadcast station (band kind 1 OFDM, 2 CCK).
NDIS_STATUS prvmLinkQualInitBroadcastStation(LinkQualityService* service, FlowContext* flow, ULONG peerKind,
                                             ULONG bandKind);
// Station start (or, with `update`, a rebuild of its parameters from the stored ones):
// the per-chain RSSI, the station found by address and lookup flags under the
// station-table lock, the manager, then its pending slot sent after the release. Gives the
// station id. 0; STATUS_UNSUCCESSFUL when the station is not in the table.
NDIS_STATUS prvmLinkQualStartStation(LinkQualityService* service, FlowContext* flow, const UCHAR* address,
                                     ULONG lookup, ULONG peerKind, BOOLEAN update, UCHAR* outId);
// The station table's locker, held for one scope (Release ends it early). The manager's
// calls for a station, and its peer settings, run under it; commands and posts after it.
class LqStationTableLock {
 public:
  explicit LqStationTableLock(LinkQualityService* s) : mib_(s->head.mib) {
    request_.staTable = s->head.staTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~LqStationTableLock() { Release(); }
  LqStationTableLock(const LqStationTableLock&) = delete;
  LqStationTableLock& operator=(const LqStationTableLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};
// A station record's information (field 0) and rate-scaling context (field 7); false when
// the record lacks either. Station-table lock held.
bool prvmLinkQualStationFields(LinkQualityService* service, void* record, MmacStationInfo** info,
                               TlcStationContext** station);
// The station's slot when it is pending: copied out and cleared, under the station-table
// lock. TRUE when there was one to send.
BOOLEAN prvmLinkQualTakePendingSlot(LinkQualityService* service, UCHAR stationId, LqCommandPayload* out);
// Fixed rates and antennas (mlq_station_rates.cpp); each resets the stations whose
// setting changed. 0, or the reset's status.
NDIS_STATUS prvmLinkQualRestoreRate(LinkQualityService* service, FlowContext* flow);
NDIS_STATUS prvmLinkQualSetLowestRate(LinkQualityService* service, ULONG peerKind, FlowContext* flow);
NDIS_STATUS prvmLinkQualUpdateAntennas(LinkQualityService* service, ULONG peerKind, UCHAR mask, BOOLEAN replace,
                                       FlowContext* flow);
// Station-control handlers of the event table: (service, flow, event) -> status, on an
// OID-raised event the request's status. Lower-MAC flows, up to DISPATCH_LEVEL; each takes
// the station-table locker for the manager's calls and sends, posts and indicates after
// its release. Transmit completion, aggregate member, block-ack report:
NDIS_STATUS mLinkQualEvTxComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvAggregatedTxResponse(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvBaResponse(MacService* service, FlowContext* flow, MacEvent* event);
// Station added and updated; the diagnostic test station and its fixed rate:
NDIS_STATUS mLinkQualNewStationAdded(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualStationUpdated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualInitQjdSta(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualQjdFixedRate(MacService* service, FlowContext* flow, MacEvent* event);
// OID_VOKRA_ALLOWED_TX_ANTENNAS and the antenna status (antennas), power state and
// wake-on-WLAN (fixed or lowest rates): each resets the stations whose setting changed.
// RXON sent starts the broadcast station while unassociated and resets the main stations
// when the aggregation time limit changed; join chooses the start rate.
NDIS_STATUS mLinkQualEvOidSetTxAntennas(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualAntenaStatus(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvRxOnCommandSent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvOidPnpSetPower(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvStartJoinReq(MacService* service, FlowContext* flow, MacEvent* event);

// ---- The manager's internals (tlc_rsmgr.cpp, tlc_aggmgr.cpp) --------------------------
// Results of aggMgrBaStatus for the calculator's aggregation state.
constexpr UCHAR kAggResultNone = 0;
constexpr UCHAR kAggResultOn = 1;
constexpr UCHAR kAggResultOff = 2;

// Milliseconds of the system time (the manager's clock for triggers and TID windows).
ULONG tlcUtilNowMs();
// TRUE when aggregation may be asked for: the time trigger is on or a fixed rate is set,
// and table entry 0 is an HT rate. The station's peer settings must be set.
BOOLEAN prvRsMgrHtSettled(const TlcStationContext* station);
// TRUE when the station's peer kind has a fixed rate that rate scaling must follow
// (fixed-rate flag set and flags2 bits 0-1 not 1).
BOOLEAN prvRsMgrFixedRateGoverns(const TlcStationContext* station);
// Commits the station's table when its changed flag is set: table identity, the command
// built into the station's slot, the commit record the transmit path reads.
void prvRsMgrCommitLqTable(RateScalingManager* manager, TlcStationContext* station);
// The fixed-rate table of the station's peer kind into the station's table.
void prvRsMgrBuildFixedRateTable(RateScalingManager* manager, TlcStationContext* station);
// Start index of management and control frames: the first legacy entry at the
// calculator's lowest legacy rate; 15 with a breadcrumb when none.
UCHAR prvRsMgrGetMgmtRateIndex(const TlcStationContext* station);
// Feeds one transmitted frame of QoS TID `tid` into its load window (`now`: tlcUtilNowMs of
// the result) and asks for a session when the load is reached (out->request = 1; requested
// sessions + 1).
NDIS_STATUS aggMgrAddPacketToTidLoad(AggTidState* tids, AggMgrParams* params, UCHAR tid, ULONG now,
                                     TlcAddBaDecision* out);
// A request that will not be sent: the TID returns to no session and gives its session
// back (nothing for a TID that is not requested).
void aggMgrWithdrawRequest(AggTidState* tids, AggMgrParams* params, UCHAR tid);
// A session's status (the scheduler's block-ack codes) into the TID's state and the active-TID bitmap;
// `outResult` gets kAggResult*. 0; 1 for an invalid status or TID.
NDIS_STATUS aggMgrBaStatus(AggTidState* tids, AggMgrParams* params, UCHAR* activeTids, UCHAR tid, ULONG status,
                           UCHAR* outResult);
// Gives back the sessions a station's TIDs hold (requested, active or being torn down).
void aggMgrReleaseSessions(AggTidState* tids, AggMgrParams* params);

// Posts MMAC_EV_HT_ADDBA with the ADDBA request record {TID, buffer size 64; `timeout`;
// `peer`} for the scheduler. No lock held. 0; NDIS_STATUS_RESOURCES when the flow's arena
// cannot give the record; the post's failure.
NDIS_STATUS prvmLinkQualPostAddba(FlowContext* flow, UCHAR tid, USHORT timeout, const UCHAR* peer);
// Sends every pending LqCommandSlot, each taken under the station-table lock. No lock held.
void prvmLinkQualSendPendingSlots(LinkQualityService* service, FlowContext* flow);

// ---- Diagnostic and block-ack OIDs (mlq_diag.cpp, mlq_block_ack.cpp) -------------------
// Records of the four SV OIDs (private query 1, set 2), packed little-endian.
#pragma pack(push, 1)
struct SvTlcThresholdsRecord {  // OID_SV_TLC_THRESHOLDS: the low byte of each is used
  ULONG srMinFail;
  ULONG srMinPass;
  ULONG htSrNoDecrease;
  ULONG legacySrNoDecrease;
  ULONG srForceDecrease;
  ULONG srAllowIncrease;
};
struct SvTlcParametersRecord {  // OID_SV_TLC_PARAMETERS
  ULONG shortGi;             // 0: bits 0-1, 20 and 40 MHz
  ULONG validAntennas;       // 4: 0 keeps them
  ULONG streamMask;          // 8: bit 0 SISO, 1 MIMO2, 2 MIMO3
  ULONG greenField;          // 12
  ULONG wide40MHz;           // 16
  ULONG retryPerRate;        // 20
  ULONG retryPerHtRate;      // 24
  ULONG htFlushStatsMs;      // 28
  ULONG fixedRateCode;       // 32: bits 0-7 of the fixed rate word
  USHORT fixedRateMiddle;    // 36: bits 8-23
  UCHAR fixedRateHigh;       // 38: bits 24-31
  UCHAR reserved39;
  ULONG legacyRates;         // 40: 16 bits used
  ULONG htRates;             // 44
  ULONG htStayPass;          // 48
  ULONG htStayFail;          // 52
  ULONG htFlushStatsPackets; // 56
  ULONG longRetryFailures;   // 60: query only
  ULONG aggShortLim;         // 64: at least 100
  ULONG aggLongLim;          // 68: at least 100
  ULONG longAggregation;     // 72
  ULONG reserved76;
  ULONG autoAggregation;     // 80
  UCHAR loadThreshold[8];    // 84: TIDs 0-7
  ULONG reserved92;
  ULONG measuredThroughput;  // 96: query only
  ULONG firstRateCode;       // 100: query only
  USHORT baNotCountedAsOne;  // 104
  UCHAR reserved106[34];
};
struct SvBaHistoryEntry {
  UCHAR established;
  UCHAR lost;
  UCHAR remoteAddBa;
  UCHAR remoteDelBa;
};
constexpr ULONG kSvBaHistoryStations = 32;
struct SvBaHistoryRecord {  // OID_SV_OID_BA_HISTORY
  ULONG count;
  SvBaHistoryEntry stations[kSvBaHistoryStations][8];
};
constexpr ULONG kSvRateTextLength = 32;
struct SvLinkQualCmdRecord {  // OID_SV_LINK_QUAL_CMD
  UCHAR stationId;
  UCHAR reserved1;
  USHORT zero;
  UCHAR command4[8];   // bytes 4-11 of the LinkQualityCommand
  UCHAR command12[8];  // bytes 12-19
  char rateText[16][kSvRateTextLength];
};

// OID_ZWLAN_MMAC_ADDBA, _INITIATOR_DELBA and _REMOTE_BA request buffers.
struct LqOidAddbaBuffer {
  USHORT parameterSet;  // TID bits 2-5
  UCHAR reserved[4];
  UCHAR peer[6];
};
struct LqOidDelbaBuffer {
  USHORT parameterSet;  // TID bits 12-15
  UCHAR reserved[2];
  UCHAR peer[6];
};
struct LqOidRemoteBaBuffer {
  ULONG tid;
  ULONG kind;  // 1 the peer sent an ADDBA, 2 a DELBA
};
// Data of MMAC_EV_INITIATOR_DELBA: parameter set (bit 11 initiator, bits 12-15 TID),
// reason, peer, 0.
struct LqDelbaRequest {
  USHORT parameterSet;
  USHORT reason;
  UCHAR peer[6];
  USHORT reserved;
};
#pragma pack(pop)
static_assert(sizeof(SvTlcThresholdsRecord) == 24);
static_assert(sizeof(SvTlcParametersRecord) == 140);
static_assert(offsetof(SvTlcParametersRecord, fixedRateMiddle) == 36 &&
              offsetof(SvTlcParametersRecord, autoAggregation) == 80 &&
              offsetof(SvTlcParametersRecord, loadThreshold) == 84 &&
              offsetof(SvTlcParametersRecord, measuredThroughput) == 96 &&
              offsetof(SvTlcParametersRecord, baNotCountedAsOne) == 104);
static_assert(sizeof(SvBaHistoryRecord) == 1028);
static_assert(sizeof(SvLinkQualCmdRecord) == 532);
static_assert(sizeof(LqOidAddbaBuffer) == 12 && sizeof(LqOidDelbaBuffer) == 10 && sizeof(LqOidRemoteBaBuffer) == 8);
static_assert(sizeof(LqDelbaRequest) == 12);
constexpr USHORT kLqDelbaInitiator = 0x0800;
constexpr USHORT kLqDelbaReason = 37;  // the originator ends the session

// The SV dispatcher of MMAC_EV_OID_SV_TLC_THRESHOLDS, _TLC_PARAMETERS, _OID_BA_HISTORY and
// _LINK_QUAL_CMD (lower-MAC flow of an OID, PASSIVE_LEVEL): a buffer shorter than the
// OID's record gives 0xC0010014 with its size as bytes needed; kind 1 queries, kind 2
// sets (STATUS_UNSUCCESSFUL for the two read-only records); success writes the record's
// size as bytes written. STATUS_UNSUCCESSFUL for a missing pointer or another OID.
NDIS_STATUS mLinkQualSvSettings(MacService* service, FlowContext* flow, MacEvent* event);
// The per-OID operations on the request's buffer, already long enough. Each takes the
// station-table locker (the command readout also the variable-length table's); a set
// that changes the manager resets the stations and sends their commands after the
// release. 0, or the failure.
NDIS_STATUS prvmLinkQualGetSvRSThresholds(LinkQualityService* service, SvTlcThresholdsRecord* record);
NDIS_STATUS prvmLinkQualSetSvRSThresholds(LinkQualityService* service, FlowContext* flow,
                                          const SvTlcThresholdsRecord* record);
NDIS_STATUS prvmLinkQualGetSvTlcParams(LinkQualityService* service, SvTlcParametersRecord* record);
NDIS_STATUS prvmLinkQualSetSvTlcParams(LinkQualityService* service, FlowContext* flow,
                                       const SvTlcParametersRecord* record);
NDIS_STATUS prvmLinkQualGetSvBAHistory(LinkQualityService* service, SvBaHistoryRecord* record);
NDIS_STATUS prvmLinkQualGetSvLinkQualCmd(LinkQualityService* service, SvLinkQualCmdRecord* record);
// The rate-scaling context of the station stored under `address` (exact lookup: an
// address the table does not hold resolves to no station). Station-table locker held. 0;
// STATUS_UNSUCCESSFUL when there is none (breadcrumb).
NDIS_STATUS prvmLinkQualGetTlcContextByAddr(LinkQualityService* service, const UCHAR* address,
                                            TlcStationContext** out);
// The block-ack OIDs' station: under the caller's station-table locker `lock`, the
// rate-scaling context of `peer` once its scaling has started (a station that never
// started would never give a session back). True with `*out` set; false when the locker
// is not held or there is no such station.
bool prvmLinkQualBlockAckStation(LinkQualityService* service, LqStationTableLock& lock, const UCHAR* peer,
                                 TlcStationContext** out);
// OID_ZWLAN_MMAC_ADDBA and OID_ZWLAN_MMAC_INITIATOR_DELBA (private set): a session asked
// of, or ended by, the manager by hand; the scheduler's event is posted after the
// station-table locker is released. 0; 0xC0010015 without the request; 0xE0020001
// without a buffer or count pointer; 0xC0010014 (the length needed) for a short buffer;
// NDIS_STATUS_RESOURCES (nothing changed) when the arena cannot give the record;
// STATUS_UNSUCCESSFUL for another kind, an unknown station or a refusal (for example
// while aggregation is automatic).
NDIS_STATUS mLinkQualOidAddBa(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualOidDelba(MacService* service, FlowContext* flow, MacEvent* event);
// OID_ZWLAN_MMAC_REMOTE_BA: the peer's own ADDBA (kind 1) or DELBA (kind 2) counted for
// the associated peer; 8 bytes read. Same preamble; STATUS_UNSUCCESSFUL for a TID above 7
// or no station.
NDIS_STATUS mLinkQualOidRemoteBA(MacService* service, FlowContext* flow, MacEvent* event);
// MMAC_EV_BA_STATUS (the scheduler's 16-byte status record): the session's result to the
// manager, codes 0-8 mapped {0,1,2,3,4,5,6,0,1} and larger ones counted as 0 (invalid);
// the station's rebuilt command sent after the release. STATUS_UNSUCCESSFUL for a short
// record, an unknown station or a refusal.
NDIS_STATUS mLinkQualEvBAStatus(MacService* service, FlowContext* flow, MacEvent* event);
// The manager's status of a scheduler block-ack code.
ULONG prvmLinkQualMapBaStatus(ULONG code);
// ---- Smart sniffer (mlq_sniffer.cpp, mlq_sniffer_table.cpp) -----------------------------
struct MpduDesc;
// The context zeroed, 32 free records, the period started now. Service creation, before
// any flow reaches it; initialises the lock.
void mSmartSnifferInitContext(SnifferStatsContext* context);
// The link table; each runs with the context's lock held and takes no other.
// Adds the pair (F, S) for the requesters of `mask`: 0; 0x10003 when one of them already
// has the link; STATUS_UNSUCCESSFUL when no record is free. A new link, or requester 0
// joining an existing one, takes the next insertion-order number.
NDIS_STATUS mSnifferStatsAddPair(SnifferStatsContext* context, const UCHAR* first, const UCHAR* second, ULONG mask);
// Drops the requesters of `mask` from the pair, freeing a link left without requester:
// 0; STATUS_UNSUCCESSFUL when there is no such link or the requester does not have it.
NDIS_STATUS mSnifferStatsRemovePair(SnifferStatsContext* context, const UCHAR* first, const UCHAR* second, ULONG mask);
void mSnifferStatsRemoveAllPairs(SnifferStatsContext* context, ULONG mask);
BOOLEAN mSnifferStatsIsEmpty(const SnifferStatsContext* context);
// Requester 0's link with the smallest insertion-order number loses the requesters of
// `mask` (first in bucket order on ties).
void mSnifferStatsRemoveEarliest(SnifferStatsContext* context, ULONG mask);
// Every link's statistics and samples cleared and restarted at `now`; the period too.
void mSnifferClearStats(SnifferStatsContext* context, ULONG64 now);
// The requester's entries (bucket order, each with its elapsed time refreshed to `now`)
// into `entries`, at most `capacity`; their number.
ULONG prvmSnifferStatsCollectEntries(SnifferStatsContext* context, ULONG mask, ULONG64 now,
                                     SnifferLinkStatistics* entries, ULONG capacity);
SnifferLinkRecord* prvmSnifferStatsFindLink(SnifferStatsContext* context, const UCHAR* a, const UCHAR* b);
void prvmSnifferStatsInsertLink(SnifferStatsContext* context, SnifferLinkRecord* record);
void prvmSnifferStatsUnlinkLink(SnifferStatsContext* context, SnifferLinkRecord* record);
// <0, 0, >0 as memcmp of the two 6-byte addresses.
int prvmSnifferStatsCompareAddresses(const UCHAR* x, const UCHAR* y);
ULONG prvmSnifferStatsHash(const UCHAR* a, const UCHAR* b);

// One received frame (any header bytes: `length` of them at `frame`) with its channel time
// (µs), rate word and RSSI byte. Takes the context's lock. No lock held on entry.
void mSmartSnifferEvUpdateSnifferStats(SnifferStatsContext* context, const UCHAR* frame, ULONG length,
                                       ULONG rateWord, UCHAR rssi, ULONG channelTime);
// One own transmission after its completion: the descriptor's 802.11 header, the
// response's status, failure count and rate, the channel time of the completion (µs).
// Nothing while the table is empty. Takes the context's lock.
void mSmartSnifferUpdate(SnifferStatsContext* context, const MmacFragDesc* descriptor,
                         const MmacTxCompleteRecord* record, const TxResult* response, ULONG channelTime);
// A received frame's channel time (µs): frame and acknowledgement (none for a group
// receiver) at the rates the pending RXON gives, plus the CCK or OFDM allowance. Takes the
// variable-length table's locker. 0 when it cannot be had.
ULONG prvmSnifferStatsCalcChannelTime(LinkQualityService* service, const MpduDesc* mpdu);
// Subscribes or disables MMAC_EV_RX_FRAME_STAT for the sniffer (117 and 118 stay the
// statistics' handler, which feeds the sniffer while it is registered). Event manager's
// lock.
NDIS_STATUS prvmSmartSnifferRegisterSSniffer(SnifferStatsContext* context, FlowContext* flow, LinkQualityService* service);
void prvmSmartSnifferUnRegisterSSniffer(SnifferStatsContext* context, FlowContext* flow, LinkQualityService* service);
inline bool prvmSmartSnifferRegistered(SnifferStatsContext* context) {
  return (ReadLongAcquire(&context->flags) & kSnifferFlagRegistered) != 0;
}
// Handlers of events 441-443 (MMAC_CMD_SNIFFER_LINKS_*), 444 (band and channel), 445 (the
// 200 ms indication) and 119 (frames the receive service does not pass on). Lower-MAC
// flows up to DISPATCH_LEVEL; the request's status on an OID-raised event.
NDIS_STATUS mLinkQualEvOidSSnifferManageLinks(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvOidSSnifferBandChannel(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvSSnifferIndicate(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvUpdateSnifferStats(MacService* service, FlowContext* flow, MacEvent* event);
// Handler of MMAC_EV_SNIFFER_RX_FILTER: posts MMAC_EV_SET_RX_FILTER for the sniffer's slot
// from the registration as it is now, then itself again to see that no change of the
// registration ran meanwhile. Flow's IRQL; takes the sniffer's lock, posts after it.
NDIS_STATUS mLinkQualEvSnifferRxFilter(MacService* service, FlowContext* flow, MacEvent* event);
