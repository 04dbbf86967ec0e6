// The lower transmit service ("MmacTxService", service 4): its record, the transmit state
// and the two per-port data gates, the hardware-queue configuration per MAC type, the
// station's transmit field, fragment generation, per-MPDU parameters and flags, air
// time, and the transmit utilities the schedulers call.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/scheduler/mtid_context.h"

constexpr ULONG TX_STATE_STOPPED = 0;
constexpr ULONG TX_STATE_ASSOCIATED = 1;
constexpr ULONG TX_STATE_MGMT_ONLY = 2;

constexpr ULONG kMtxPhyBlocks = 7;
constexpr ULONG kMtxPhyCounters = 10;

// Counters of the transmit statistics (filled by the completion side).
struct MtxCounters {
  ULONG64 unicastMulticast[4];
  ULONG64 perPhy[kMtxPhyBlocks][kMtxPhyCounters];
  ULONG64 totals[3];
};

constexpr ULONG kMtxServiceId = 4;

struct MtxService {
  MacService head;
  ULONG macType;  // 0 Brisel, 1 Tolvar, 2 and 3 Calvex
  ULONG txState;
  UCHAR panGate;   // data and control frames of port 1 may pass in state 1
  UCHAR mainGate;  // the same for port 0
  // Guards the state, both gates and the counters. The transmit filter reads state and
  // gates without it, from filterWord.
  KSPIN_LOCK lock;
  // State | pan gate << 8 | main gate << 16, published at each release of the lock.
  volatile ULONG filterWord;
  KIRQL lockIrql;
  Mib* mib;
  MibRegIntTable* regTable;
  MibStationTable* staTable;
  MibOrdinalTable* ordTable;
  MibVarLenOrdinalTable* varLenTable;
  MtxCounters counters;
  ULONG lowPower;  // 1 after OID_PNP_SET_POWER took the device to D3
  ULONG fragmentFailures;
  // The RXON last sent as the flag selection reads it, copied again only when it changed
  // (under the station table's locker).
  RxOnParams flagsRxon;
  MibVarLenCopy flagsRxonCopy;
  // The scheduler's TID-to-access-category map (4 = none) as the packet array reads it,
  // kept the same way under the station table's locker.
  LONG tidToAc[kTidQueueCount];
  MibVarLenCopy tidToAcCopy;
  // The same for the completion's statistics, under the service lock.
  RxOnParams completionRxon;
  MibVarLenCopy completionRxonCopy;
  // Also under the service lock: the access-category-to-queue map (packet and completion)
  // and the backoff table (completion), copied again only when their slots changed; the
  // statistics ordinals of the last rate a completion counted, by rate word, RXON flags
  // and preamble.
  ULONG acQueueMap[4];
  MibVarLenCopy acQueueMapCopy;
  ULONG backoffTable[64];  // kMmacBackoffRows x kMmacBackoffSteps
  MibVarLenCopy backoffTableCopy;
  RateStatOrdinals rateOrdinals;
  ULONG rateOrdinalsRate;
  ULONG rateOrdinalsRxonFlags;
  UCHAR rateOrdinalsPreamble;
  UCHAR rateOrdinalsValid;
};

// Field 2 of every lower station record.
struct StationTxField {
  TidContext tid[kTidQueueCount];  // indexed by queue id
  ULONG generation;                // its own number per record; advanced when its contexts are freed
  // Bit n: EDCA object n (0-3) found its queue ids here empty, and nothing was queued
  // since; its fetch passes the station by. Set and cleared under the station table's
  // locker; every road that puts a packet into a TID queue must clear it, and set the
  // slot's bits of the table's txVisit with it.
  ULONG edcaIdle;
};
constexpr ULONG kMmacStationTxFieldOffset = 2464;
constexpr ULONG kMmacStationTxFieldBytes = 19744;
static_assert(sizeof(StationTxField) <= kMmacStationTxFieldBytes, "the transmit field fits its slot");
constexpr ULONG kMmacStaFieldTx = 2;
constexpr ULONG kMmacStaFieldRate = 7;

// Field 7 of a lower station record, kept current by link quality.
struct StationRateRecord {
  UCHAR dataRateIndex;
  UCHAR mgmtRateIndex;
  ULONG dataRateWord;
  ULONG mgmtRateWord;
};

// Data of MMAC_EV_DROP_PACKET.
struct MmacDropPacketRecord {
  MacPacket* packet;
  MmacFragDesc* descriptor;  // or none
  NDIS_STATUS status;
};

// Data of MMAC_EV_FRAGMENTATION_THRESHOLD and MMAC_EV_FRAGMENTATION_COMPLETE.
struct MtxFragThresholdRecord {
  MmacFragDesc* descriptor;
  ULONG* threshold;  // in the flow's arena; 0xFFFFFFFF = no limit
  ULONG queueId;
};

// Data of MMAC_EV_INDICATE_SEND_COMPLETE and MMAC_EV_TX_STATUS_224.
struct MtxIndicationRecord {
  MacPacket* packet;
  ULONG status;
};

// Data of MMAC_EV_TX_CTRL_FRAME_SEND: a control frame sent as given.
struct MtxCtrlFrameRecord {
  UCHAR header[16];
  const UCHAR* payload;
  ULONG payloadLength;
  ULONG port;
};

// Data of MMAC_EV_SEND_BAR: a block-ack request to the peer, starting at `startSequence`
// (sequence control form, sent as given).
struct MmacSendBarRecord {
  ULONG peerLow;  // address bytes 0-3
  USHORT peerHigh;
  USHORT reserved;
  ULONG tid;
  UCHAR stationIndex;
  USHORT startSequence;
};
static_assert(sizeof(MmacSendBarRecord) == 16 && offsetof(MmacSendBarRecord, tid) == 8 &&
                  offsetof(MmacSendBarRecord, stationIndex) == 12 && offsetof(MmacSendBarRecord, startSequence) == 14,
              "the one record every poster and handler of MMAC_EV_SEND_BAR uses");

// Registry value indices the service reads.
constexpr ULONG kMmacRegCtsToItself = 32;
constexpr ULONG kMmacRegFixedProtection = 33;
constexpr ULONG kMmacRegRtsThreshold = 46;
constexpr ULONG kMmacRegFragmentationThreshold = 47;
constexpr ULONG kMmacRegBtIgnoreAll = 55;
constexpr ULONG kMmacRegApsdTriggerMode = 70;
constexpr ULONG kMmacRegApsdTriggerQueues = 71;

// ---- Service ------------------------------------------------------------------------
// The service row of the lower MAC (PASSIVE_LEVEL, while the lower MAC is built): the
// zeroed record, named, with its MMAC_EV_INIT subscription. 0, STATUS_INSUFFICIENT_RESOURCES
// or 0xE0020001.
NDIS_STATUS mtxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// The station table's field constructor and destructor of field 2 (under the table's
// locker). The destructor frees the contexts only when a flow is given.
void mTxFldConstructor(void* field, void* stationInit);
void mTxFldDestructor(void* field, void* flow);

// ---- Fragments and parameters (inside lower-MAC flows, up to DISPATCH_LEVEL) ---------
struct FragmentList {
  MmacFragDesc* fragments[16];
  ULONG count;
  ULONG port;
};
constexpr ULONG kMaxFragments = 16;

// Descriptor blocks (VokG lookaside list, else pool memory); zeroed. None when both fail.
MmacFragDesc* mtxAllocFragDesc();
void mtxFreeFragDesc(MmacFragDesc* descriptor);

// ---- Air time (pure; any IRQL) -------------------------------------------------------
// Times in µs of a frame of `length` bytes (the FCS included) at `rateWord`: the frame
// (OFDM and CCK without the preamble; HT with it), the protection exchange (flags 0x2 or
// 0x4) and the response. Out pointers may be null. 0; STATUS_UNSUCCESSFUL, every time 0,
// for a length of 4 or less (or above 65,535), an HT MCS outside 0-15 and 32, or a rate code (of the
// frame, response or protection) that no row holds.
NDIS_STATUS mTxUtilCalcFragDuration(ULONG length, ULONG rateWord, UCHAR responseRateCode, ULONG protectionRateWord,
                                    ULONG txFlags, UCHAR shortPreamble, ULONG* frameTime, ULONG* protectionTime,
                                    ULONG* responseTime);
// The last air times one caller computed, kept under that caller's lock: a run of
// fragments of one length, rate and flags computes them once. Zeroed it holds nothing;
// a failed computation is not kept.
struct MtxDurationMemo {
  ULONG64 rateAndLength;       // rate word << 32 | length
  ULONG64 flagsAndProtection;  // transmit flags << 32 | protection rate word
  ULONG responseAndPreamble;   // 0x10000 (kept) | response rate code << 8 | short preamble
  ULONG frame;
  ULONG protection;
  ULONG response;
};
// mTxUtilCalcFragDuration through a memo (none: computed each time).
NDIS_STATUS mTxUtilCalcFragDurationKept(MtxDurationMemo* memo, ULONG length, ULONG rateWord, UCHAR responseRateCode,
                                        ULONG protectionRateWord, ULONG txFlags, UCHAR shortPreamble,
                                        ULONG* frameTime, ULONG* protectionTime, ULONG* responseTime);
// Nominal length and both air times of a descriptor (at commit), through the committer's
// memo when it has one. 0; the air time's failure (times 0); 0xE0020001.
NDIS_STATUS mmacTxUtilCalcFragDurationAndNominalLength(MmacFragDesc* descriptor, UCHAR shortPreamble,
                                                       MtxDurationMemo* memo = nullptr);
// PPDU time of `length` bytes (no FCS deduction). 0, or STATUS_UNSUCCESSFUL (time 0) for
// a rate the tables do not hold.
NDIS_STATUS mTxUtilCalcPpduDuration(ULONG length, ULONG rateWord, UCHAR ofdm, ULONG* time);
// The tables are built at compile time; kept for the schedulers' initialisation.
void mTxUtilInitDurationTables();

struct MtxCckRow {
  ULONG rateMbps;  // 0 for 5.5
  ULONG reserved;
  ULONG ackTime;
  ULONG rtsTime;
  ULONG ctsTime;
  ULONG blockAckTime;
  ULONG header192;  // air time of 192 bits
  ULONG header208;
};
struct MtxOfdmRow {
  ULONG rateMbps;
  ULONG bitsPerSymbol;
  ULONG ackTime;
  ULONG rtsTime;
  ULONG ctsTime;
  ULONG blockAckTime;
  ULONG header192;
  ULONG header208;
};
extern const MtxCckRow kMtxCckRows[4];
extern const MtxOfdmRow kMtxOfdmRows[8];
extern const ULONG kMtxHtReciprocal20[8];
extern const ULONG kMtxHtReciprocal40[8];
extern const ULONG kMtxHtReciprocalMcs32;
// Row of a legacy rate code, or -1.
LONG mTxUtilCckRow(ULONG rateCode);
LONG mTxUtilOfdmRow(ULONG rateCode);

// ---- Utilities ------------------------------------------------------------------------
// Hardware queue of an access category (0-3) from MIB_VL_AC_QUEUE_MAP; the locked form
// expects the variable-length table's locker held. 0xFFFFFFFF (breadcrumb) for a category
// above 3 or an unset map.
ULONG mTxUtilGetAcQueue(Mib* mib, ULONG accessCategory);
ULONG mTxUtilGetAcQueueLocked(MibVarLenOrdinalTable* table, ULONG accessCategory);
// The whole map (four queues by access category) with the same locker held; an unset map
// gives 0xFFFFFFFF for every category and STATUS_UNSUCCESSFUL (breadcrumb).
NDIS_STATUS mTxUtilGetAcQueueMapLocked(MibVarLenOrdinalTable* table, ULONG* map);
void mTxUtilDumpAcQueues(Mib* mib);
// Posts MMAC_EV_DROP_PACKET {packet, descriptor, STATUS_UNSUCCESSFUL} into the flow. 0;
// STATUS_UNSUCCESSFUL without arena memory; 0xE0020001 without a flow.
NDIS_STATUS mmacTxUtilPostDropPacketEvent(FlowContext* flow, MmacFragDesc* descriptor, MacPacket* packet);
// The transmit service's count of a drop whose MMAC_EV_DROP_PACKET could not be posted,
// done in place by the poster: one outstanding part of the packet's MSDU less, under the
// service's lock. True when it was the last part (counted in MIB_TX_DROPPED_COUNT): the
// caller then releases the packet from its TID context and completes it. False for a
// built control frame or an MSDU already finished. No lock of the caller held.
bool mtxDropPacketPart(FlowProcessor* fp, MacPacket* packet, NDIS_STATUS status);
// Queue id of a frame: 16 management; the QoS TID; 17 (and frame-control bit 0x2000 set
// in the header) for a group receiver on port 1. `length` bytes at header.
ULONG mTxUtilGetTidFromHeader(UCHAR* header, ULONG length, ULONG port);
// Packets queued in TID contexts 0-16 of a station.
ULONG mTxUtilGetTotalPacketCount(const StationTxField* field);
// Drops the queued packets of every TID context of a station.
NDIS_STATUS mTxFlushPackets(StationTxField* field, FlowContext* flow);
