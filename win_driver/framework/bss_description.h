// The upper MAC's BSS record: its description (field 0), kept by the management-frame
// service from beacons and probe responses and read by the policy, the connection
// managers, the security, QoS and CCX services; and the record's other fields.
//
// The element lists of a description point into its two stored bodies; their nodes come
// from the driver-wide lookaside list of IeListNode blocks (bssIeNodeAllocate), so that a
// steady beacon takes nothing from pool memory. Records are read and written only under
// the BSS table's locker.
#pragma once

#include <cstddef>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/util.h"

constexpr ULONG kBssBodyMaxLength = 2312;    // a stored beacon or probe-response body
constexpr ULONG kBssFixedFieldsLength = 12;  // time stamp, beacon interval, capability
constexpr ULONG kBssCriterionCount = 19;     // MATCHING_ bits 0-18
constexpr ULONG kBssSignalWindowLength = 5;
constexpr UCHAR kBssSignalEmpty = 0xFF;
constexpr ULONG kBssIeListLimit = 25;        // pointers a list of a description may hold

// Infrastructure types.
constexpr ULONG kBssInfraIndependent = 0;
constexpr ULONG kBssInfraInfrastructure = 1;
constexpr ULONG kBssInfraPseudoIbss = 2;

// OFDM classes.
constexpr ULONG kBssOfdmNone = 0;       // no OFDM rates
constexpr ULONG kBssOfdmBasic = 1;      // OFDM basic rates, or a 5 GHz BSS without basic rates
constexpr ULONG kBssOfdmSupported = 2;  // OFDM rates supported, none basic

// MATCHING_ bits the table's updates touch.
constexpr ULONG kBssMatchingMissedBeacons = 1u << 9;
constexpr ULONG kBssMatchingScanFailure = 1u << 17;
constexpr ULONG kBssMatchingWrongChannel = 1u << 18;

// A stored frame body: its length, then the body (time stamp, beacon interval,
// capability, elements).
struct BssStoredBody {
  ULONG length;
  UCHAR body[kBssBodyMaxLength];
};
static_assert(sizeof(BssStoredBody) == 2316);

// The last five signal samples (dBm + 95; 0xFF = empty), the index of the next one, the
// strongest sample (unsigned compare, 0 when all are empty), and the averaged level
// (dBm + 95) that the link-quality side keeps.
struct BssSignalWindow {
  UCHAR samples[kBssSignalWindowLength];
  UCHAR next;
  UCHAR strongest;
  UCHAR averaged;
};
static_assert(sizeof(BssSignalWindow) == 8);

// The AP's HT data from its HT Capabilities and HT Information elements.
struct BssApHtData {
  UCHAR fortyMhzCapable;   // capability bit 1
  UCHAR smPowerSave;       // bits 2-3
  UCHAR greenfield;        // bit 4
  UCHAR shortGuardInterval;  // bit 5 or bit 6
  UCHAR maxAmsdu;          // bit 11
  UCHAR dsssCck40;         // bit 12
  UCHAR ampduExponent;     // A-MPDU parameters bits 0-1
  UCHAR mpduSpacing;       // bits 2-4
  UCHAR mcs[3];            // first three bytes of the supported MCS set
  UCHAR twoStreams;        // MCS byte 1 not 0
  UCHAR primaryChannel;
  UCHAR secondaryOffset;   // 0 none, 1 above, 3 below
  UCHAR channelWidth;      // kept only when the BSS is 40 MHz capable
  UCHAR protection;        // HT protection mode
};
static_assert(sizeof(BssApHtData) == 16);

// The HT parameters negotiated for the association (written by the connection manager).
struct BssNegotiatedHt {
  UCHAR negotiated;
  UCHAR fortyMhz;
  UCHAR smPowerSave;
  UCHAR greenfield;
  UCHAR shortGuardInterval;
  UCHAR maxAmsdu;
  UCHAR ampduExponent;
  UCHAR mpduSpacing;
  UCHAR mcs[3];
  UCHAR twoStreams;
  UCHAR primaryChannel;
  UCHAR secondaryOffset;
  UCHAR apSmPowerSave;
  UCHAR protection;
  UCHAR dsssCck40;
  UCHAR channelWidth;
  UCHAR reserved[2];
};
static_assert(sizeof(BssNegotiatedHt) == 20);

// Field 0 of a BSS record. The first 48 bytes are the record's MibBssKey.
struct BssDescription {
  MibBssKey key;
  UCHAR secondAddress[6];  // AP address; sender of an IBSS; peer of a pseudo-IBSS
  UCHAR reserved0[2];
  LONG criterion[kBssCriterionCount];  // indexed by MATCHING_ bit
  ULONG noMatch;                       // MATCHING_ bits
  LONG priority;                       // -1 = not a candidate
  ULONG qosRating;                     // the QoS service's rating of the BSS
  ULONG64 hostTimestamp;  // system time of the last update, 100 ns
  UCHAR changed;          // bit 0: the last update changed the entry
  UCHAR signalQuality;    // of the last beacon or probe response
  UCHAR reserved2[2];
  LONG noise;             // dBm
  ULONG64 timestamp;      // of the last beacon or probe response; 0 = never heard
  USHORT beaconInterval;
  USHORT capability;
  ULONG flags;  // bit 2 cleared by the QoS service's rating
  IeDescriptor ie;  // 62 lists by element kind, pointing into the bodies below
  BssStoredBody beacon;
  BssStoredBody probeResponse;
  ULONG64 probeResponseTime;  // host time of the last probe-response update
  ULONG infrastructureType;   // kBssInfra*
  UCHAR channel;
  UCHAR reserved4;
  USHORT channel16;
  ULONG ofdmClass;  // kBssOfdm*
  BssSignalWindow signal;
  LONG rssi;  // dBm
  UCHAR linkQuality;
  UCHAR reserved5[3];
  ULONG missCount;  // scans of its channel without a beacon or probe response
  UCHAR createdLocally;  // 1: a network the policy creates to start
  UCHAR reserved6[3];
  ULONG totalBeaconBodyLength;  // 12 + the elements
  UCHAR htPresent;  // HT supported: the AP sent HT Capabilities, HT Information and WMM
  UCHAR htInUse;    // set by the policy (a network it starts)
  BssApHtData apHt;
  UCHAR reserved7[2];
  USHORT phyModeWord;
  UCHAR reserved8[2];
  UCHAR authAlgorithm;      // 0 open system, 1 shared key, 128 network EAP
  UCHAR fastReassociation;
  UCHAR pairwiseCipher;
  UCHAR reserved9;
  BssNegotiatedHt negotiatedHt;
  // Copies of the receive record of the last frame.
  UCHAR rxByteAfterSignal;
  UCHAR rxCcxByte;  // beacons only
  USHORT rxPhyFlags;  // bit 0: 2.4 GHz band
  ULONG rxBeaconTimeWord;
  ULONG64 rxTimestamp;
  ULONG64 rxBeaconTimestamp;  // beacons only
};

static_assert(offsetof(BssDescription, key) == 0 && offsetof(BssDescription, secondAddress) == 48);
static_assert(offsetof(BssDescription, criterion) == 56 && offsetof(BssDescription, noMatch) == 132 &&
              offsetof(BssDescription, priority) == 136 && offsetof(BssDescription, hostTimestamp) == 144 &&
              offsetof(BssDescription, changed) == 152 && offsetof(BssDescription, signalQuality) == 153 &&
              offsetof(BssDescription, noise) == 156 && offsetof(BssDescription, timestamp) == 160 &&
              offsetof(BssDescription, beaconInterval) == 168 && offsetof(BssDescription, capability) == 170);
static_assert(sizeof(IeList) == 40 && sizeof(IeDescriptor) == 2480);
static_assert(offsetof(BssDescription, ie) == 176 && offsetof(BssDescription, beacon) == 2656 &&
              offsetof(BssDescription, probeResponse) == 4972 && offsetof(BssDescription, probeResponseTime) == 7288);
static_assert(offsetof(BssDescription, infrastructureType) == 7296 && offsetof(BssDescription, channel) == 7300 &&
              offsetof(BssDescription, channel16) == 7302 && offsetof(BssDescription, ofdmClass) == 7304 &&
              offsetof(BssDescription, signal) == 7308 && offsetof(BssDescription, rssi) == 7316 &&
              offsetof(BssDescription, linkQuality) == 7320 && offsetof(BssDescription, missCount) == 7324 &&
              offsetof(BssDescription, createdLocally) == 7328 &&
              offsetof(BssDescription, totalBeaconBodyLength) == 7332);
static_assert(offsetof(BssDescription, htPresent) == 7336 && offsetof(BssDescription, htInUse) == 7337 &&
              offsetof(BssDescription, apHt) == 7338 && offsetof(BssDescription, phyModeWord) == 7356 &&
              offsetof(BssDescription, authAlgorithm) == 7360 && offsetof(BssDescription, fastReassociation) == 7361 &&
              offsetof(BssDescription, pairwiseCipher) == 7362 && offsetof(BssDescription, negotiatedHt) == 7364);
static_assert(offsetof(BssDescription, rxByteAfterSignal) == 7384 && offsetof(BssDescription, rxPhyFlags) == 7386 &&
              offsetof(BssDescription, rxBeaconTimeWord) == 7388 && offsetof(BssDescription, rxTimestamp) == 7392 &&
              offsetof(BssDescription, rxBeaconTimestamp) == 7400);
static_assert(sizeof(BssDescription) == 7408);

// The whole BSS record: field 0 the description, field 2 the upper security service's
// per-BSS record, field 4 the CCX bytes; fields 1 and 3 are kept for services not built
// yet.
constexpr ULONG kBssSecurityRecordLength = 48;
struct BssEntry {
  BssDescription description;
  UCHAR field1[8];
  UCHAR security[kBssSecurityRecordLength];
  UCHAR field3[8];
  UCHAR ccx[8];  // byte 0 the AP's CCX version, byte 1 its CCX capability; 255 = not known
};
static_assert(offsetof(BssEntry, field1) == 7408 && offsetof(BssEntry, security) == 7416 &&
              offsetof(BssEntry, field3) == 7464 && offsetof(BssEntry, ccx) == 7472);
static_assert(sizeof(BssEntry) == 7480);
constexpr ULONG kBssEntrySize = 7496;  // the upper MIB's BSS record size
static_assert(sizeof(BssEntry) <= kBssEntrySize);

constexpr ULONG kBssFieldDescription = 0;
constexpr ULONG kBssFieldSecurity = 2;
constexpr ULONG kBssFieldCcx = 4;
constexpr UCHAR kBssCcxUnknown = 255;

// The upper BSS table's field table (for MibDescriptor::bssFields): the constructors
// give a new record priority -1, an empty signal window and unknown CCX bytes; the
// description's destructor gives its list nodes back.
extern const MibFieldEntry kBssEntryFieldTable[];

// ---- List nodes ------------------------------------------------------------------------
// Nodes of a description's lists: arenaFlag kIeNodeLookaside, blocks of the driver-wide
// lookaside list of sizeof(IeListNode). utilRemoveAnIePtr* and utilClearIeDesc give
// such nodes back to it.
constexpr UCHAR kIeNodeLookaside = 2;
// Adapter initialisation (PASSIVE_LEVEL): creates the node list with a reserve.
void bssIeNodeListInitialize();
// Appends a node for `element` to `list`, from the node list. Up to DISPATCH_LEVEL, under
// the lock that guards the list. 0, or STATUS_UNSUCCESSFUL when no block is left.
NDIS_STATUS bssIeAppend(IeList* list, UCHAR* element);
