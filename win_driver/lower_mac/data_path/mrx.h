// The lower MAC's receive service ("MmacRxService", service id 10): turns the microcode's
// receive notifications into MPDU descriptors, classifies them against the packet filter,
// drops duplicates and stale frames, collects fragments and indicates each complete MSDU
// to the upper MAC, lending the receive buffer until the packet comes back.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

constexpr ULONG kMrxServiceId = 10;
constexpr ULONG kMmacStaFieldRx = 3;

// Classification results.
constexpr ULONG RX_CLASS_ACCEPT = 0;
constexpr ULONG RX_CLASS_ACCEPT_RAW = 1;
constexpr ULONG RX_CLASS_INDICATE_ONLY = 2;
constexpr ULONG RX_CLASS_DROP = 4;

constexpr ULONG kMrxBlockBytes = 4096;
constexpr ULONG kMrxBlockHeader = 24;  // {data pointer, reserved word, u32 capacity}, then data
constexpr ULONG kMpduDescBytes = 216;
constexpr ULONG kMsduDescBytes = 464;
constexpr ULONG kMrxTidSlots = 18;  // TIDs 0-15, 16 management, 17 spare
constexpr ULONG kMrxMaxFragments = 16;
constexpr ULONG kMrxMulticastEntries = 32;

// The PHY part of a received frame, copied whole into the MSDU's RxPacketInfo.
struct RxPhyPart {
  UCHAR rssi;  // dBm + 95
  UCHAR agc;
  SHORT signalAverage;     // MAC type 0 only
  SHORT noiseDifference;   // MAC type 0 only
  UCHAR reserved6[2];
  ULONG noise;
  USHORT channel;
  USHORT phyFlags;  // bit 0 2.4 GHz, bit 1 CCK, bit 7 aggregated
  UCHAR rateCode;
  UCHAR rateFlags;  // 0x01 HT
  UCHAR reserved18[6];
  ULONG64 timestamp;
  ULONG beaconTimestamp;
  ULONG chain[3];
  ULONG agcWord;
  ULONG chainRaw[3];
  ULONG antenna;
  ULONG chainSignal[3];
};
static_assert(sizeof(RxPhyPart) == kRxPhyInfoBytes);

// Where the bytes of a frame live: a buffer of the receive ring, or a block of our own.
struct MemoryDescriptor {
  RxBuffer* ringBuffer;  // one reference of the ring; returned exactly once
  UCHAR* block;          // own block (OsAllocateFixedBlock)
  ULONG pages;
};

struct MpduDesc {
  UCHAR phyDataLength;
  const UCHAR* phyData;
  UCHAR statisticsId;
  UCHAR reserved;
  USHORT frameLength;
  RxPhyPart phy;
  ULONG status;  // bit 0 CRC good, bit 1 no overflow; 0x700 security type; 0x800/0x1000/0x1800 decryption
  UCHAR* frame;
  // Written by the security service: security header and trailer lengths (stripped when
  // the MSDU is built) and the key index of the key that verified the frame.
  USHORT ivGap;
  USHORT trailer;
  USHORT securityWord;
  USHORT sequence;
  USHORT fragment;
  ULONG rawSequence;
  ULONG tid;
  UCHAR blockAckPolicy;
  UCHAR aggregated;
  USHORT frameType;  // 0 management, 4 control, 8 data
  ULONG notificationCounter;
  ULONG stationGeneration;  // 0: no station looked up
  MemoryDescriptor memory;
  LONGLONG rxTime;  // arrival, system time (100 ns)
  ULONG64 performanceStamp;
  UCHAR copied;
  UCHAR indicate;
  UCHAR forward;
  UCHAR multicastMatch;
  UCHAR panFrame;
  UCHAR stationless;  // transmitter outside the station table: a one-MPDU MSDU after security
  UCHAR postReady;    // the station-less MSDU passes MMAC_EV_RX_MSDU_READY too
  UCHAR rxonValid;    // rxonFlags holds the flags of the RXON the frame was classified by
  UCHAR knownCountDue;  // the notification's frames-from-known count waits for the CRC road's station look-up
  UCHAR headerLength;   // of the frame's header (its length bits never change on the road); 0: not yet known
  ULONG rxonFlags;
  // The station record the CRC road looked up, for MPDU-ready: still the frame's while its
  // receive part has stationGeneration (the record may go, or its slot be reused, between
  // the two events).
  void* station;
};
static_assert(sizeof(MpduDesc) <= kMpduDescBytes);
static_assert(sizeof(MpduDesc::frameLength) == 2 && sizeof(MpduDesc::status) == 4 && sizeof(MpduDesc::ivGap) == 2 &&
              sizeof(MpduDesc::trailer) == 2 && sizeof(MpduDesc::securityWord) == 2 &&
              sizeof(MpduDesc::rxTime) == 8 && sizeof(MpduDesc::multicastMatch) == 1 &&
              sizeof(MpduDesc::panFrame) == 1, "the fields the security service reads and writes");

// The native receive context an MSDU carries (in RxPacketInfo.nativeContext).
// Laid out as the native 802.11 receive context the binding indicates over it (its
// object header, written by the binding, and the receive flags come first).
struct MrxNativeContext {
  ULONG header;
  ULONG receiveFlags;
  ULONG phyId;            // 4 OFDM, 5 HR-DSSS, 6 ERP
  ULONG centerFrequency;  // MHz
  USHORT mpduCount;
  LONG rssi;              // dBm + 95
  UCHAR dataRate;         // 500 kb/s units
};
static_assert(sizeof(MrxNativeContext) <= kRxNativeContextBytes);
static_assert(offsetof(MrxNativeContext, phyId) == 8 && offsetof(MrxNativeContext, centerFrequency) == 12 &&
              offsetof(MrxNativeContext, mpduCount) == 16 && offsetof(MrxNativeContext, rssi) == 20 &&
              offsetof(MrxNativeContext, dataRate) == 24);

struct MsduDesc {
  MacPacket packet;  // packet.context points back here
  RxPacketInfo info;
  // Once built, an MSDU's fragments live in its data: while it is lent to the upper MAC
  // the table carries its links in the service's list of lent MSDUs (freed at halt).
  union {
    MpduDesc* fragments[kMrxMaxFragments];
    struct {
      MsduDesc* next;
      MsduDesc* prev;
    } lentLinks;
  };
  USHORT bitmap;
  USHORT count;
  USHORT length;
  USHORT securityWord;  // key index of its MPDUs' key
  UCHAR copied;
  UCHAR port;
  UCHAR lent;
  USHORT flags;  // bit 0: security left to the operating system
  MemoryDescriptor memory;  // the MSDU's data when it has its own block
  UCHAR* data;
  LONGLONG time;
  ULONG64 performanceStamp;
};
static_assert(sizeof(MsduDesc) <= kMsduDescBytes);
static_assert(sizeof(MsduDesc::length) == 2 && sizeof(MsduDesc::securityWord) == 2 && sizeof(MsduDesc::flags) == 2 &&
              sizeof(MsduDesc::time) == 8 && sizeof(MsduDesc::port) == 1,
              "the fields the security service reads and writes");
constexpr USHORT kMsduFlagSecurityByOs = 0x0001;

// One MSDU being collected per TID.
struct MrxMsduSlot {
  UCHAR inProgress;
  UCHAR copied;
  UCHAR port;
  USHORT sequence;
  USHORT bitmap;
  USHORT count;
  MpduDesc* fragments[kMrxMaxFragments];
  LONGLONG time;
  ULONG64 performanceStamp;
};

struct RxSwpb;

struct RxTidRecord {
  UCHAR sequenceKnown;
  ULONG lastRawSequence;
  // Recipient block-ack agreement (mrx_reorder.cpp); swpb null: none.
  RxSwpb* swpb;
  USHORT baParameterSet;
  LONG countdown;  // ticks of MMAC_EV_RX_QOS_TIMER left
  ULONG timeoutTicks;
  UCHAR timeoutEnabled;
  UCHAR expiryIndicated;  // reason 39 went up since the countdown was last reloaded
};

struct MrxService;

// Field 3 of a lower-MAC station record (and one default instance in the service).
struct StationRxPart {
  MrxMsduSlot slots[kMrxTidSlots];
  RxTidRecord tids[kMrxTidSlots];
  MrxService* owner;
  // Taken from a count when the record is made (never 0); 0 once it is destroyed.
  ULONG generation;
};
static_assert(sizeof(StationRxPart) <= 8936, "station field 3 holds 8,936 bytes");

// Field 6 of a station record: four counters, the third frames at notification time,
// the fourth MPDUs that reached MPDU-ready.
constexpr ULONG kMmacStaFieldCounters = 6;

struct NoiseAverageEntry {
  UCHAR index;
  signed char samples[32];
  LONG sum;
  LONG full;
  LONG average;
};

constexpr ULONG kRxPhyTypes = 7;
constexpr ULONG kRxPhyCounters = 8;
enum RxPhyCounter : ULONG {
  kRxCntFrames,
  kRxCntMulticastFrames,
  kRxCntPromiscuousFrames,
  kRxCntAbandoned,
  kRxCntDuplicates,
  kRxCntFragments,
  kRxCntPromiscuousFragments,
  kRxCntFcsErrors,
};

struct MrxStatistics {
  ULONG64 unicastMsdus;
  ULONG64 multicastMsdus;
  ULONG64 unicastFrames;
  ULONG64 multicastFrames;
  ULONG64 phy[kRxPhyTypes][kRxPhyCounters];
  ULONG64 mpdusReadyFromKnown;
  ULONG64 framesFromKnown;
  ULONG64 dataBytes;
};

// The last PHY notification (0xC0), used for the 0xC1 MPDUs that follow it.
struct MrxPhyRecord {
  UCHAR result[60];  // as received, for the receive-header record
  UCHAR valid;
  UCHAR statisticsId;
  UCHAR trailingCount;
  UCHAR trailing[20];
  RxPhyPart phy;
};

struct MrxService {
  MacService head;
  KSPIN_LOCK lock;
  ULONG setUp;
  StationRxPart defaultPart;
  ULONG rxFlags;
  ULONG sniffer;
  // Filter state.
  ULONG packetFilter;
  ULONG appliedFilterBits;
  ULONG filterSources[3];
  UCHAR multicast[kMrxMulticastEntries][6];
  ULONG multicastCount;
  MrxStatistics stats;
  NoiseAverageEntry noise24[15];
  NoiseAverageEntry noise52[256];
  MrxPhyRecord lastPhy;
  ULONG notificationCounter;
  ULONG panEnabled;
  ULONG panForwardRxToTx;
  UCHAR panAddress[6];
  UCHAR ownAddress[6];
  MsduDesc* lent;  // MSDUs the upper MAC holds, under the service lock
  // Freed descriptors kept for reuse (lookaside blocks; given back when the service goes).
  SLIST_HEADER freeMpdus;
  SLIST_HEADER freeMsdus;
  // One freed descriptor of each kind held ahead of the lists: taken and given by atomic
  // exchange (any processor, no lock), so a frame at a time never reaches the lists.
  PVOID volatile spareMpdu;
  PVOID volatile spareMsdu;
  // Recipient block ack (mrx_reorder.cpp). The counts and the armed flag change
  // interlocked: a station record's destructor changes them without the service lock.
  LONG baActive;
  LONG baInstalled;
  LONG qosTimerArmed;
  ULONG lastMissingAgreementCounter;
  ULONG qosTimerMs;  // "tuRxQosTimer"; 0: no timer
  // Special receive (mrx_special.cpp): the immediate descriptor and its buffer block.
  MsduDesc* immediateMsdu;
  UCHAR* immediateBlock;
  // 1 while a flow holds the immediate descriptor, from its copy until its indication
  // returned (under the service lock): receive flows run on several processors at once.
  UCHAR immediateTaken;
  // The loop-back's own descriptor and block (mode 1): transmit completions run on other
  // processors than the receive road's copies; 1 in loopBackTaken while one completion
  // holds them, from its copy until its indication returned (under the service lock).
  MsduDesc* loopBackMsdu;
  UCHAR* loopBackBlock;
  UCHAR loopBackTaken;
  // Receive-header diagnostic mode: stamp flag and running sequence number.
  ULONG rxHdrStamp;
  USHORT rxHdrSequence;
  // The RXONs sent of both contexts as the classifiers read them, copied again only when
  // they changed (under the service lock).
  RxOnParams classifyRxon;
  MibVarLenCopy classifyRxonCopy;
  RxOnParams classifyPanRxon;
  MibVarLenCopy classifyPanRxonCopy;
  // The transmitter the CRC road found last, with its receive part and the part's
  // generation then (under the service lock and the station-table lock). The station
  // table's storage lives as long as the MIB; a record deleted or built again has another
  // generation (0 once destroyed), so the memo holds only while the record is the same.
  struct {
    UCHAR address[6];
    UCHAR port;
    void* station;
    StationRxPart* part;
    ULONG generation;
  } lastStation;
  // The rate-statistics ordinals last looked up, with the rate word, RXON flags and
  // preamble they were looked up for (under the service lock; a refused rate is not kept).
  struct {
    ULONG rateWord;
    ULONG rxonFlags;
    UCHAR preamble;
    UCHAR valid;
    RateStatOrdinals ordinals;
  } rateOrdinals;
};

inline MrxService* mrxOf(MacService* s) { return reinterpret_cast<MrxService*>(s); }

NDIS_STATUS mrxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
void mRxFldConstructor(void* field, void* stationInit);
void mRxFldDestructor(void* field, void* argument);

// Record of the CRC events.
struct MrxCrcRecord {
  AlonRxIndication* buffer;
  MpduDesc* mpdu;
  UCHAR indicate;
  UCHAR forward;
};
// Record of the MPDU and MSDU security and ready events: the security service sets drop.
struct MrxMpduEventRecord {
  MpduDesc* mpdu;
  UCHAR drop;
};
struct MrxMsduEventRecord {
  MsduDesc* msdu;
  UCHAR drop;
};

// Data of MMAC_EV_RX_STAT_ORDINALS.
struct MrxStatOrdinalsRecord {
  ULONG kind;      // 1 statistics, 0 duplicate
  ULONG rateWord;  // rate code | rate flags << 8
  USHORT frameControl;
  USHORT reserved;
  ULONG unicast;
};
static_assert(sizeof(MrxStatOrdinalsRecord) == 16);

// Data of MMAC_EV_RX_CTRL_POLL: a QoS data frame with the CF-Poll bit.
struct MrxCtrlPollRecord {
  UCHAR header[24];
  USHORT qosControl;  // frame bytes 24-25
  USHORT reserved;
  ULONG reserved2;
  ULONG64 timestamp;
};
static_assert(sizeof(MrxCtrlPollRecord) == 40);

// Data of MMAC_EV_RX_MPDU_DROP.
struct MrxMpduDropRecord {
  MpduDesc* mpdu;
};

// Data of MMAC_EV_RX_MPDU_FAILED.
struct MrxMpduFailedRecord {
  AlonRxIndication* buffer;
  MpduDesc* mpdu;
};

// RxFilterRequest, the data of MMAC_EV_SET_RX_FILTER.
struct RxFilterRequest {
  ULONG source;
  ULONG bits;
  ULONG apply;
};

// ---- Bounded readers of outside bytes ----------------------------------------------------
inline bool mrxHas(ULONG length, ULONG offset, ULONG bytes) { return offset <= length && bytes <= length - offset; }
inline USHORT mrxU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
// Two 6-byte addresses are equal.
inline bool mrxSameAddress(const UCHAR* a, const UCHAR* b) {
  ULONG a4, b4;
  USHORT a2, b2;
  RtlCopyMemory(&a4, a, 4);
  RtlCopyMemory(&b4, b, 4);
  RtlCopyMemory(&a2, a + 4, 2);
  RtlCopyMemory(&b2, b + 4, 2);
  return ((a4 ^ b4) | static_cast<ULONG>(a2 ^ b2)) == 0;
}
inline ULONG mrxU32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}
inline ULONG64 mrxU64(const UCHAR* p) { return mrxU32(p) | (static_cast<ULONG64>(mrxU32(p + 4)) << 32); }

// 802.11 header length: 24, 30 with both DS bits; QoS data adds 2 (6 with Order).
inline ULONG mrxHeaderLength(const UCHAR* frame, ULONG length) {
  if (!frame || length < 2) return 24;
  const USHORT fc = mrxU16(frame);
  ULONG h = (fc & 0x0300) == 0x0300 ? 30 : 24;
  if ((fc & 0xC) == 0x8 && (fc & 0x80)) h += (fc & 0x8000) ? 6 : 2;
  return h;
}

// The MPDU's header length: the one kept, else from its frame.
inline ULONG mrxMpduHeaderLength(const MpduDesc* m) {
  return m->headerLength ? m->headerLength : mrxHeaderLength(m->frame, m->frameLength);
}

// ---- Pieces of the road (one file each) --------------------------------------------------
// Notifications into descriptors.
NDIS_STATUS mrxHandleSXLNotifyRcvFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mrxHandleNotifyRcvFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mrxHandleNotifyRcvPhyFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mrxHandleNotifyRcvMpduFrame(MacService* service, FlowContext* flow, MacEvent* event);
ULONG mrxTranslateMpduStatus(ULONG status, UCHAR* panFrame);
// Fills the PHY part from a 60-byte PHY result of MAC type 1 (or 2 and 3).
void mrxTranslatePhy(ULONG macType, const UCHAR* result, RxPhyPart* phy);

// Descriptors and memory. Zeroed descriptors come from the service's cache of freed ones
// when it has one (any processor), else from the lookaside lists; without a service
// straight from the lists. Freed descriptors go back to the cache up to its depth.
MpduDesc* mrxAllocateMpdu(MrxService* s = nullptr);
MsduDesc* mrxAllocateMsdu(MrxService* s);
void mrxDropMpdu(MrxService* s, MpduDesc* mpdu);
void mrxFreeMsdu(MrxService* s, MsduDesc* msdu);
// Takes the ring's reference of a packet unless the packet is copy-required.
void mrxTakeBuffer(AlonRxIndication* buffer, MpduDesc* mpdu);
bool mrxCopyRequired(const AlonRxIndication* buffer);

// Filters and classification.
NDIS_STATUS mfilterInit(MrxService* s);
ULONG mfilterPacketFilterToRxOnFilter(ULONG packetFilter);
NDIS_STATUS mfilterUpdateRxOnCmd(MrxService* s, ULONG bits, FlowContext* flow, ULONG apply);
bool mfilterIsInMulticastList(MrxService* s, const UCHAR* address);

// MSDU assembly.
NDIS_STATUS mrxHandleMpduReady(MacService* service, FlowContext* flow, MacEvent* event);

// Statistics.
ULONG mrxPhyType(USHORT phyFlags);
LONG mrxNoiseAverage(MrxService* s, USHORT channel, USHORT phyFlags);
// Counts a frame whose transmitter is the station record `station`; service and station
// table locks held.
void mrxCountFromKnown(MrxService* s, void* station);
// Looks the transmitter up and counts the frame when it is known; service lock held.
void mrxCountIfFromKnown(MrxService* s, const MpduDesc* mpdu);
NDIS_STATUS mrxRegisterStatistics(MrxService* s);
struct VornTextBuffer;
// Diagnostic view 9: the noise averages of both bands; other views print nothing.
void mrxPrintNoiseView(MrxService* s, ULONG view, VornTextBuffer* out);
