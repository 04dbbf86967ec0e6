// The QoS service "HmacQosService" (upper service 12): the QoS dialect and EDCA parameters
// of the current connection, the private station table with the block-ack sessions and
// traffic streams of each peer and TID, the transmit classification and the QoS
// power-save vote.
//
// The station records are also an output format (the per-station diagnostic OID copies
// them out byte for byte): their layouts, sizes and padding are pinned below.
#pragma once

#include <stddef.h>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

constexpr ULONG kQosServiceId = 12;
constexpr ULONG kQosTidRecords = 17;  // TIDs 0-16; 16 holds no session and no stream
constexpr ULONG kQosTclasEntryBytes = 43;
constexpr ULONG kQosTspecBytes = 55;

// One access category's EDCA parameters as the service keeps them and sends them down.
struct AcParamRecord {
  USHORT cwMin;    // 2^ECWmin - 1
  USHORT cwMax;    // 2^ECWmax - 1, raised to cwMin when smaller
  UCHAR aciAifsn;  // AIFSN bits 0-3, ACM bit 4, ACI bits 5-6
  UCHAR ecw;       // ECWmin bits 0-3, ECWmax bits 4-7
  USHORT txopUs;   // TXOP limit in microseconds (the element's value × 32)
};
static_assert(sizeof(AcParamRecord) == 8 && offsetof(AcParamRecord, aciAifsn) == 4 &&
              offsetof(AcParamRecord, txopUs) == 6);
constexpr UCHAR kAcParamAcm = 0x10;

// Block-ack session states.
constexpr ULONG kBaStateIdle = 0;
constexpr ULONG kBaStateWaiting = 1;  // ADDBA request sent
constexpr ULONG kBaStateEstablished = 2;
// originatorBa only: the lower MAC's scheduler runs the session it asked for (its ADDBA
// response was taken); the lower MAC reports the session's end itself.
constexpr ULONG kBaStateLowerMac = 3;

struct BlockAckSessionRecord {
  ULONG state;
  ULONG timeoutTicks;  // QoS-timer ticks left while waiting
  USHORT baParamSet;
  USHORT baStartSeq;   // of the ADDBA requests this service sends; stays 0
  UCHAR baDialogToken;
  UCHAR reserved[3];
};
static_assert(sizeof(BlockAckSessionRecord) == 16 && offsetof(BlockAckSessionRecord, baParamSet) == 8 &&
              offsetof(BlockAckSessionRecord, baDialogToken) == 12);

// Traffic-stream states.
constexpr ULONG TS_STATE_IDLE = 0;
constexpr ULONG TS_STATE_ADDTS_SENT = 1;
constexpr ULONG TS_STATE_WAIT_RETRY = 2;
constexpr ULONG TS_STATE_ACTIVE = 3;

// The metrics block of a stream (18 bytes, packed: the media delay is unaligned).
#pragma pack(push, 1)
struct TsMetrics {
  USHORT avgQueueDelay;  // µs
  USHORT queueDelayHistogram[4];
  ULONG avgMediaDelay;   // µs
  USHORT lostPackets;
  USHORT packetCount;
};
#pragma pack(pop)
static_assert(sizeof(TsMetrics) == 18 && offsetof(TsMetrics, avgMediaDelay) == 10);

// One TCLAS element body: user priority, classifier type and mask, then its parameters.
struct TclasEntry {
  UCHAR userPriority;
  UCHAR classifierType;  // 0 Ethernet, 1 TCP/UDP over IP, 2 802.1Q
  UCHAR classifierMask;
  UCHAR parameters[40];
};
static_assert(sizeof(TclasEntry) == kQosTclasEntryBytes);

// One traffic stream of a peer. The first word is the state; the TCLAS array (tclasCount
// × 43 bytes of pool memory) belongs to the record.
struct TrafficStreamRecord {
  ULONG state;
  ULONG internalRequest;
  ULONG responseTicks;
  ULONG retryTicks;
  UCHAR tspec[kQosTspecBytes];  // the TSPEC element body; TS Info in bytes 0-2
  TclasEntry* tclas;
  ULONG tclasCount;
  ULONG tclasProcessing;
  USHORT userPriority;
  UCHAR dialogToken;
  UCHAR retryCount;
  ULONG metricsIntervalTu;
  TsMetrics metrics;
  LONG metricsTicks;
  ULONG packetLifetime;  // 100 ns; given to each packet of the stream
  LONG minPhyRateTicks;
  ULONG64 lastClassifiedUs;
  ULONG roamDelayMs;
  UCHAR roamed;
  UCHAR claimed;  // a response or the time-out owns the record: the other leaves it alone
};
static_assert(sizeof(TrafficStreamRecord) == 144 && offsetof(TrafficStreamRecord, tspec) == 16 &&
              offsetof(TrafficStreamRecord, tclas) == 72 && offsetof(TrafficStreamRecord, userPriority) == 88 &&
              offsetof(TrafficStreamRecord, metrics) == 96 && offsetof(TrafficStreamRecord, packetLifetime) == 120 &&
              offsetof(TrafficStreamRecord, lastClassifiedUs) == 128 && offsetof(TrafficStreamRecord, roamed) == 140);

// The sessions and streams of one TID of a peer.
struct QosTidRecord {
  BlockAckSessionRecord recipientBa;   // the peer is the originator
  BlockAckSessionRecord originatorBa;  // this station is the originator
  TrafficStreamRecord downlinkTs;      // direction 1 (downlink) or 2 (direct link)
  TrafficStreamRecord uplinkTs;        // direction 0 (uplink) or 3 (bidirectional)
};
static_assert(sizeof(QosTidRecord) == 320 && offsetof(QosTidRecord, downlinkTs) == 32 &&
              offsetof(QosTidRecord, uplinkTs) == 176);

// Peer QoS dialects of IBSS stations.
constexpr ULONG kPeerQosNone = 0;
constexpr ULONG kPeerQos80211e = 1;
constexpr ULONG kPeerQosWmm = 2;
constexpr ULONG kPeerQosWmmSa = 3;

// A record of the private station table "PrvQosStaTbl ".
struct QosStationRecord {
  QosTidRecord tids[kQosTidRecords];
  UCHAR peerAddress[6];
  UCHAR reserved1[2];
  ULONG peerQosStyle;
  UCHAR reserved2[4];
};
static_assert(sizeof(QosStationRecord) == 5456 && offsetof(QosStationRecord, peerAddress) == 5440 &&
              offsetof(QosStationRecord, peerQosStyle) == 5448);

// hqosAddService - creates the service (PASSIVE_LEVEL, upper MAC construction): the zeroed
// record, its station table and medium-time ring, the timers of HMAC_EV_QOS_TIMER and
// HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT; subscribes HMAC_EV_INIT. The status of the
// inactivity timer's creation; STATUS_INSUFFICIENT_RESOURCES without memory for the
// record, STATUS_UNSUCCESSFUL without the table, or the table's or ring's status. On a
// failure nothing is handed out and nothing stays allocated.
NDIS_STATUS hqosAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// 1 for the TS-info directions 0 (uplink) and 3 (bidirectional), else 0: the half of a
// TID record (uplinkTs or downlinkTs) that holds the stream.
inline ULONG hqosTsDirectionIsUplink(ULONG direction) { return direction == 0 || direction == 3 ? 1 : 0; }
