// Internals of the link-quality service shared by the directory's files.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/flow.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/link_quality/mlq.h"
#include "win_driver/lower_mac/link_quality/tlc.h"
#include "win_driver/lower_mac/scheduler/msched.h"

// The MAC-type-0 scheme's context (built with that scheme).
struct MRateScaleContext {
  ULONG d3State;
};
// The smart sniffer's context (built with the sniffer).
struct SmartSnifferContext {
  ULONG links;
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
  ULONG suspended;              // 1 while suspended or radio off, under suspendLock
  KSPIN_LOCK suspendLock;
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

// Speeds in 100 bit/s.
struct LqLinkSpeedState {
  ULONG unassocHtMax;
  ULONG unassocLegacyMax;
  ULONG reported;
  ULONG64 lastChange;    // -1 none
  ULONG64 notAssocSince; // -1 associated
  ULONG highestSeen;
};

struct LinkQualityService {
  MacService head;
  Alon* alon;
  RateScalingManager rsMgr;
  MRateScaleContext rateScale;
  SmartSnifferContext sniffer;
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
// The daemon's next period in ms for an average of `packetsPerSecond`.
ULONG prvmLinkQualDaemonPeriod(ULONG packetsPerSecond);
// The RSSI class (10-99) of the last-frame RSSI in dBm.
ULONG prvmLinkQualRssiClass(LONG rssi);
// TRUE while suspended or radio off (under the statistics context's spin lock).
BOOLEAN prvmLinkQualSuspended(LinkQualityService* service);

// ---- Transmit and receive statistics (mlq_txrx_stats.cpp) -----------------------------
NDIS_STATUS mTxRxStatUpdateTxDuration(TxRxStatistics* statistics, FlowContext* flow, const TxResSpecifics* response,
                                      LqAirTimeCounters* counters, const MmacTxCompleteRecord* record,
                                      ULONG* outChannelTime, ULONG* outBackoff);
NDIS_STATUS mTxRxStatTxComplete(TxRxStatistics* statistics, FlowContext* flow, const TxResSpecifics* response,
                                ULONG airTime, LqAirTimeCounters* counters, const MmacTxCompleteRecord* record,
                                ULONG* outChannelTime);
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
ULONG prvmLinkQualCalcTxAirTime(const LqTable* table, ULONG startIndex, ULONG attempts, ULONG packetLength);
// The smart sniffer's per-link accounting (built with the sniffer: nothing yet).
void mSmartSnifferUpdate(LinkQualityService* service, FlowContext* flow, const MmacTxCompleteRecord* record,
                         ULONG channelTime);

// ---- Station rate-scaling control (mlq_station.cpp, mlq_station_rates.cpp) -------------
NDIS_STATUS prvmLinkQualInitRSMgr(LinkQualityService* service, UCHAR* outValidAntennas);
NDIS_STATUS prvmLinkQualResetStations(LinkQualityService* service, ULONG peerKind, FlowContext* flow);
NDIS_STATUS mLinkQualEvTxComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvAggregatedTxResponse(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvBaResponse(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualNewStationAdded(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualStationUpdated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualInitQjdSta(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualQjdFixedRate(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvOidSetTxAntennas(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualAntenaStatus(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvRxOnCommandSent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvOidPnpSetPower(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mLinkQualEvStartJoinReq(MacService* service, FlowContext* flow, MacEvent* event);
