// 802.11 helpers shared by both MAC halves: information-element descriptors and the
// layout of outgoing management frames, rate forms and conversions, expected-throughput
// tables, frame classes, beacon-time arithmetic and small conversions.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"

struct NET_BUFFER_LIST;  // platform/ndis/nbl.h

// ---- Information elements --------------------------------------------------------------
constexpr ULONG kIeListCount = 62;
constexpr ULONG kIeHeaderLength = 2;    // id, length
constexpr ULONG kIeMaxLength = 257;     // header and 255 body bytes

// Element ids the helpers build or read.
constexpr UCHAR kIeIdSsid = 0;
constexpr UCHAR kIeIdSupportedRates = 1;
constexpr UCHAR kIeIdHtCapabilities = 45;
constexpr UCHAR kIeIdExtendedRates = 50;
constexpr UCHAR kIeIdAironet = 133;
constexpr UCHAR kIeIdVendor = 221;

// List indexes of the element kinds the helpers use (the full map is IeKindTable).
constexpr ULONG kIeListOther = 0;
constexpr ULONG kIeListSsid = 1;
constexpr ULONG kIeListSupportedRates = 2;
constexpr ULONG kIeListExtendedRates = 28;
constexpr ULONG kIeListAironet = 49;
constexpr ULONG kIeListHtCapabilities = 56;
// A vendor-form HT Capabilities element in list 56: its body starts this much later.
constexpr ULONG kIeVendorHtBodyOffset = 5;

// List index of each element id (vendor elements, 221, are sorted by their OUI and type
// by the management-frame service; here they map to list 0).
extern const UCHAR IeKindTable[256];

struct IeListNode {
  UCHAR* element;
  IeListNode* next;
  UCHAR arenaFlag;  // 1: lives in a flow arena, never freed on its own
};

struct IeList {
  IeListNode* first;
  ULONG count;
  IeListNode* cursor;
  IeListNode* last;
  ULONG spare;
};

struct IeDescriptor {
  IeList lists[kIeListCount];
};

#pragma pack(push, 1)
struct Dot11MgmtHeader {
  USHORT frameControl;
  USHORT duration;
  UCHAR address1[6];
  UCHAR address2[6];
  UCHAR address3[6];
  USHORT sequenceControl;
};
#pragma pack(pop)
static_assert(sizeof(Dot11MgmtHeader) == 24);

// A management frame under construction: fixed fields and elements are written at the
// write position; the descriptor lists the elements.
struct MgmtFrameDescriptor {
  Dot11MgmtHeader header;
  UCHAR* writePosition;
  UCHAR* fixedFields;
  ULONG fixedFieldsLength;
  ULONG requestKind;  // the upper MAC's copy of its request's first word; not used here
  IeDescriptor ie;
  // The management-frame service's request copy and the end of the body buffer.
  UCHAR peer[6];
  PVOID context;
  ULONG dataLength;
  ULONG variant;
  UCHAR osScanParamsAdded;
  UCHAR* bodyEnd;  // fill handlers write nothing at or past it
};
static_assert(offsetof(MgmtFrameDescriptor, writePosition) == 24 && offsetof(MgmtFrameDescriptor, fixedFields) == 32 &&
              offsetof(MgmtFrameDescriptor, fixedFieldsLength) == 40 && offsetof(MgmtFrameDescriptor, ie) == 48);

// Element descriptors and management-frame layout belong to one flow (or to a table
// record, under that table's locker): no lock, the flow's IRQL (up to DISPATCH_LEVEL).
// List nodes come from the flow's arena and end with it. Each returns 0, or
// STATUS_UNSUCCESSFUL (with a breadcrumb; 0xE0020001 for some missing arguments) for a
// missing argument, an exhausted arena or output that does not fit.
NDIS_STATUS utilAppendAnIePtrIntoIeDesc(FlowContext* flow, IeList* list, UCHAR* element);
NDIS_STATUS utilRemoveAnIePtrAtIeDescOffset(IeList* list, ULONG n);
void utilRemoveAnIePtrFromIeDescList(IeList* list);
void utilCopyIeDescList(FlowContext* flow, const IeList* source, IeList* target);
void utilClearIeDesc(IeDescriptor* descriptor);
void utilResetIeDescLists(IeDescriptor* descriptor);

// Copies the element to *writePosition, lists the copy and advances *writePosition.
NDIS_STATUS utilAddIe(FlowContext* flow, UCHAR** writePosition, const UCHAR* element, IeList* list);
// The same, held to `end`: an element that would pass it is skipped (breadcrumb,
// STATUS_BUFFER_OVERFLOW) and nothing changes.
NDIS_STATUS utilAddIeBounded(FlowContext* flow, UCHAR** writePosition, const UCHAR* end, const UCHAR* element,
                             IeList* list);
// Lays the frame out in `output`: header, fixed fields, then the elements list by list.
// Every listed element is repointed at its copy; the write position ends after the last.
NDIS_STATUS utilOrderMgmtFrame(MgmtFrameDescriptor* frame, UCHAR* output, ULONG capacity, ULONG broadcast);

// The 24-byte IAPP header.
constexpr ULONG kIappHeaderLength = 24;
void utilBuildIAPPHeader(const UCHAR* source, ULONG payloadLength, UCHAR type, UCHAR subtype,
                         const UCHAR* destination, UCHAR* outHeader);

// Element ids of a buffer of elements as text ("0, 1, 32, DD"), in a 161-byte field.
constexpr ULONG kIeIdListTextLength = 161;
NDIS_STATUS utilFormatIeIdList(const UCHAR* elements, ULONG length, char* outText);

// The data of the upper MAC's management-frame creation event for an action frame.
struct ActionFrameRequest {
  ULONG kind;  // category × 256 + 0xD0
  UCHAR peer[6];
  UCHAR spare[2];
  const UCHAR* body;
  ULONG bodyLength;
  ULONG reserved;
};
static_assert(sizeof(ActionFrameRequest) == 32);
constexpr ULONG kUtilMgmtFrameCreateEvent = 240;  // the upper MAC's management-frame creation
constexpr ULONG kActionFrameMaxBody = 2352;
NDIS_STATUS utilPostActionFrame(FlowContext* flow, UCHAR category, const UCHAR* peer, const UCHAR* body,
                                ULONG bodyLength, ULONG newFlow);

// ---- Rates -------------------------------------------------------------------------------
// Byte 0 OFDM basic, 1 CCK basic, 2 OFDM supported not basic, 3 CCK supported not basic,
// 4-6 HT MCS 0-23, 7 zero. OFDM bits 0-7: 6, 9, 12, 18, 24, 36, 48, 54 Mbit/s; CCK bits
// 0-3: 1, 2, 5.5, 11 Mbit/s.
using RateMask = ULONG64;
constexpr RateMask kDummyBssRateMask = 0x0FFF0000;  // every CCK and OFDM rate, none basic

// Mask bits of a rate in element units (500 kbit/s, basic flag clear): CCK 2, 4, 11, 22
// give 0x201, 0x202, 0x204, 0x208 (0x200 marks CCK, the low byte is the bit); OFDM 12 to
// 108 give 0x01 to 0x80; every other rate 0.
extern const ULONG utilRateBitTable[128];

constexpr ULONG kRateIndexCount = 36;  // 12 legacy rates, then HT MCS 0-23

struct UtilRateBits {
  ULONG legacy;
  ULONG ht;
};

struct ExpectedTptEntry {
  LONG rssiThreshold;  // dBm
  LONG rate;           // Mbit/s
  LONG rateIndex;
  LONG throughput[8];  // kbit/s, columns 3 to 10
};

struct UtilLinkSpeedState {
  ULONG enabled;
  ULONG ht;
  ULONG fat40A;
  ULONG fat40B;
  ULONG streams;
};
struct UtilLinkSpeed {
  ULONG transmit;  // units of 100 bit/s
  ULONG receive;
};

// Band, preamble flag (inputs), then the twelve statistics ordinals (outputs).
struct RateStatOrdinals {
  UCHAR band;
  UCHAR preamble;
  ULONG ordinal[12];  // words 1 to 12
};

constexpr ULONG kRateBasicFlag = 0x80;
constexpr UCHAR kRateHtSelector = 127;

// Once at driver load (PASSIVE_LEVEL): the rate tables. The rate helpers below are pure
// functions of their arguments and constant tables: no lock, any IRQL. Each NDIS_STATUS
// form returns 0, or STATUS_UNSUCCESSFUL for a missing argument or a value outside the
// tables.
void utilInitialize();
void utilRateTablesInit();

// Writes the element's rates and length (not its id) from the mask; removes the written
// rates from *remaining.
void utilSupportedRatesToIe(UCHAR* element, RateMask mask, ULONG mixed, RateMask* remaining);
NDIS_STATUS utilAddRatesIe(FlowContext* flow, MgmtFrameDescriptor* frame, RateMask mask, ULONG mixed);
NDIS_STATUS utilGetRatesFromIeDesc(const IeDescriptor* descriptor, ULONG band, RateMask* outMask,
                                   ULONG* outForeignBasic);
ULONG utilUCodeRateToMbps(ULONG code);
ULONG utilGetHighestUCodeRate(ULONG bits, BOOLEAN ofdm, BOOLEAN ht);
NDIS_STATUS utilGetHighestCommonRate(RateMask a, RateMask b, ULONG* outMbps);
NDIS_STATUS utilGetMaxRate(RateMask mask, ULONG* outMbps);
// `ratesElement` is a whole Supported or Extended Rates element (id, length, rates).
NDIS_STATUS utilAreRatesCompatible(RateMask mask, ULONG bandKind, ULONG ofdmAllowed, const UCHAR* ratesElement,
                                   ULONG* outCompatible);
NDIS_STATUS utilIsRateInMask(RateMask mask, ULONG bandKind, ULONG ofdmAllowed, UCHAR rate, ULONG* outFound);
NDIS_STATUS utilFromIntToRate(ULONG legacyOnly, ULONG mbps, UtilRateBits* out);
NDIS_STATUS utilGetIdByRate(ULONG rate, ULONG* outIndex);
void utilGetRateStatOrdinals(ULONG code, ULONG alternate, RateStatOrdinals* record);
ULONG utilGetMaxLinkSpeedWhenUnAssoc(const UtilLinkSpeedState* state, UtilLinkSpeed* out);
NDIS_STATUS utilGetExpectTptEntryByRssi(LONG rssi, ULONG phyMode, ULONG band, ULONG ht, ULONG twoStreams,
                                        ULONG fat40, const ExpectedTptEntry** out);
NDIS_STATUS utilGetExpectTptEntryByRate(LONG rate, ULONG phyMode, ULONG band, ULONG ht, ULONG twoStreams,
                                        ULONG fat40, const ExpectedTptEntry** out);
NDIS_STATUS utilGetTptFromEntry(const ExpectedTptEntry* entry, ULONG selectorA, ULONG protection, ULONG ht,
                                ULONG aggregation, ULONG selectorE, ULONG* outValue);

// Firmware rate code of a rate index (0-11 legacy, 12-35 HT), and the reverse (0xFF when
// the code is none of them).
ULONG utilRateIndexToUCode(ULONG index);
ULONG utilUCodeToRateIndex(ULONG code);

// ---- Small helpers -----------------------------------------------------------------------
struct UtilSsid {
  ULONG length;
  UCHAR bytes[32];
};

// Pure helpers: no lock, any IRQL.
ULONG utilChannelToFrequency(ULONG channel);
BOOLEAN utilHexStringToBytes(const char* text, UCHAR* outBytes, ULONG length);
BOOLEAN utilIsDummySsid(const UtilSsid* ssid);
BOOLEAN utilIsSsidEqual(const UtilSsid* a, const UtilSsid* b);

// Firmware beacon time: a count of beacon intervals in the high part, microseconds in
// the low part; masks and shift per chip generation.
struct BeaconTimeFormat {
  ULONG lowMask;
  ULONG highMask;
  ULONG shift;
};
ULONG utilBeaconTimeFromUs(ULONG microseconds, ULONG beaconIntervalTu, const BeaconTimeFormat* format);
ULONG utilBeaconTimeAdd(ULONG base, ULONG addend, ULONG beaconIntervalTu, const BeaconTimeFormat* format);

// Frame classes 1-3 of a frame (its first two bytes, the frame control); 0 without one.
ULONG UtilGetClassType(const UCHAR* frame);
ULONG UtilGetNoDataClassType(const UCHAR* frame);

// ---- Packet classification ---------------------------------------------------------------
#pragma pack(push, 1)
struct PacketClassification {
  UCHAR reserved0[20];
  const UCHAR* dot11Header;
  ULONG dot11HeaderLength;
  const UCHAR* llcHeader;  // SNAP frames only
  UCHAR reserved1[29];
  ULONG etherType;
  const UCHAR* ipv4Header;
  const UCHAR* ipv6Header;
  const UCHAR* arpHeader;
  UCHAR arpTargetIpv4[4];
  UCHAR arpTargetIpv6[16];
  ULONG ipProtocol;  // IPv6: next header
  const UCHAR* tcpHeader;
  const UCHAR* udpHeader;
  const UCHAR* igmpHeader;  // protocol 2
  const UCHAR* icmpv6Header;
  const UCHAR* otherL4Header;  // also set for protocol 2 and ICMPv6
  UCHAR reserved2[2];
  USHORT etherType16;
  UCHAR marker;  // 0xFF
  UCHAR reserved3[4];
  UCHAR sourcePort[2];       // first word of the layer-4 header, packet byte order
  UCHAR destinationPort[2];  // second word
};
#pragma pack(pop)
static_assert(sizeof(PacketClassification) == 174);
static_assert(offsetof(PacketClassification, etherType) == 69 && offsetof(PacketClassification, ipProtocol) == 117 &&
              offsetof(PacketClassification, etherType16) == 163 && offsetof(PacketClassification, sourcePort) == 170);

constexpr ULONG kEtherTypeIpv4 = 0x0800;
constexpr ULONG kEtherTypeArp = 0x0806;
constexpr ULONG kEtherTypeIpv6 = 0x86DD;
constexpr ULONG kEtherTypeIpx = 0x3781;  // this driver's mark for IPX over 802.2 and raw 802.3

// Parsers of the caller's frame or packet: no lock, any IRQL up to DISPATCH_LEVEL (send
// and receive paths). The NDIS_STATUS forms return 0, or STATUS_UNSUCCESSFUL for a frame
// that is too short or malformed.
// Length of the 802.11 header of a frame (24 without a frame); `length` bytes of the
// frame are readable.
ULONG utilDot11HeaderLength(const UCHAR* frame, ULONG length);
// Skips the 802.11 header and the LLC header of a native 802.11 frame of `length` bytes
// at *offset. Stores the header length (and, for SNAP, the LLC pointer) in the
// classification when one is given.
NDIS_STATUS ParseLLCHeader(const UCHAR* frame, ULONG length, ULONG* outEtherType,
                           PacketClassification* classification, ULONG* offset);
// Classifies an outgoing native 802.11 packet whose first buffer begins with the 802.11
// header. Fields are read across buffer boundaries; a header pointer is set only when
// the whole header lies in one buffer.
NDIS_STATUS CePacketParse(NET_BUFFER_LIST* packet, PacketClassification* classification);

namespace ndis5x {
// The NDIS 5.1 form: the frame is an 802.3 frame (14-byte header, then either an
// EtherType or a length followed by an LLC header).
NDIS_STATUS ParseLLCHeader(const UCHAR* frame, ULONG length, ULONG* outEtherType,
                           PacketClassification* classification, ULONG* offset);
}  // namespace ndis5x

// ---- Helpers over the MIB ----------------------------------------------------------------
// Ordinals these helpers read: lower MAC 1378-1380 (beacon-time format), upper MAC 67.
constexpr ULONG kUtilOrdBeaconTimeLowMask = 1378;   // MIB_BEACON_TIME_LOW_MASK
constexpr ULONG kUtilOrdBeaconTimeHighMask = 1379;  // MIB_BEACON_TIME_HIGH_MASK
constexpr ULONG kUtilOrdBeaconTimeShift = 1380;     // MIB_BEACON_TIME_SHIFT
constexpr ULONG kUtilOrdLastQosActivityTime = 67;   // MIB_LAST_QOS_ACTIVITY_TIME (upper MAC)
constexpr ULONG kUtilVarLenOwnAddress = 4;          // lower MAC: the station's own address

// Read ordinals of a flow processor's MIB: no lock (single 32-bit reads), up to
// DISPATCH_LEVEL. 0, or STATUS_UNSUCCESSFUL when the MIB or ordinal cannot be read;
// utilGetNetAddr takes the variable-length table's locker.
NDIS_STATUS utilOrdTblGet(FlowProcessor* fp, ULONG ordinal, ULONG* outValue);
// `mib` is the lower MAC's.
ULONG utiluSec2BeaconInterval(ULONG microseconds, ULONG beaconIntervalTu, Mib* mib);
ULONG utilBeaconIntervalAdd(ULONG base, ULONG addend, ULONG beaconIntervalTu, Mib* mib);
void utilMoveBssKey(MibBssKey* target, const MibBssKey* source);
// `mib` is the upper MAC's.
NDIS_STATUS isQosActivity(Mib* mib, ULONG windowMs, ULONG* outFlag);
// `mib` is the lower MAC's (its variable-length ordinal 4).
NDIS_STATUS utilGetNetAddr(Mib* mib, UCHAR* outAddress);

// ---- Elements of BSS entries and the access-point port's dummy frames --------------------
// The Aironet element of a BSS entry's elements (`bssElements`, the entry's descriptor)
// copied into the frame with bytes 3, 4 and 10 set; the frame's first Aironet element.
// Frame bodies of BSS entries and the access-point port's dummy BSS: written by one flow
// (no lock of their own; callers that reach a BSS record hold the BSS locker), up to
// DISPATCH_LEVEL.
const UCHAR* utilAddAiroNetIe(FlowContext* flow, const IeDescriptor* bssElements, MgmtFrameDescriptor* frame);
constexpr ULONG kAironetMinLength = 9;  // bytes 0-10 of the element are written

// PHY type (4 OFDM, 5 HRDSSS, 6 ERP) of a BSS entry by its band and 2.4 GHz mode;
// `upperOrdinals` gives ModulationType.
constexpr ULONG kUtilOrdModulationType = 29;  // upper MAC
NDIS_STATUS utilGetBssEntryPhyType(ULONG band, ULONG mode24, MibOrdinalTable* upperOrdinals, LONG* outPhyType);

constexpr ULONG kDummyBssBufferLength = 2316;     // {u32 length; frame body}
constexpr ULONG kDummyBssProbeResponseArea = 2312;
constexpr USHORT kDummyBssCapability = 0x0401;
constexpr USHORT kDummyBssListenInterval = 10;
constexpr USHORT kDummyBssAssociationId = 0xC0E8;
constexpr USHORT kDummyBssBeaconInterval = 100;
constexpr ULONG kUtilVarLenDummyAssocRequest = 3;   // upper MAC
constexpr ULONG kUtilVarLenDummyAssocResponse = 4;  // upper MAC

// Writes, at frame + *length, an SSID element (when the SSID is given and not empty), the
// Supported Rates of the dummy rate mask and its Extended Supported Rates; *length grows.
NDIS_STATUS utilDummyBssAddIEs(const UtilSsid* ssid, UCHAR* frame, ULONG* length);
// A beacon or probe-response body: time stamp, beacon interval 100, capability 0x0401,
// then the elements above.
NDIS_STATUS utilDummyBssCreateBeaconOrProbeRes(const UtilSsid* ssid, UCHAR* body, ULONG* length);

// The description (bss_description.h) of the key's record gets the dummy probe-response body.
NDIS_STATUS utilUpdateDummyBssInfo(FlowContext* flow, Mib* mib, MibBssTable* bssTable,
                                   MibVarLenOrdinalTable* varLenTable, const MibBssKey* key);

// ---- Native 802.11 PHY attributes ------------------------------------------------------
// The records the miniport reports to the operating system (platform layout).
enum DOT11_PHY_TYPE : ULONG {
  dot11_phy_type_unknown = 0,
  dot11_phy_type_ofdm = 4,
  dot11_phy_type_hrdsss = 5,
  dot11_phy_type_erp = 6,
};
enum DOT11_TEMP_TYPE : ULONG { dot11_temp_type_unknown = 0, dot11_temp_type_1 = 1, dot11_temp_type_2 = 2 };
enum DOT11_DIVERSITY_SUPPORT : ULONG {
  dot11_diversity_support_unknown = 0,
  dot11_diversity_support_fixedlist = 1,
  dot11_diversity_support_notsupported = 2,
  dot11_diversity_support_dynamic = 3,
};
struct DOT11_HRDSSS_PHY_ATTRIBUTES {
  BOOLEAN bShortPreambleOptionImplemented;
  BOOLEAN bPBCCOptionImplemented;
  BOOLEAN bChannelAgilityPresent;
  ULONG uHRCCAModeSupported;
};
struct DOT11_OFDM_PHY_ATTRIBUTES {
  ULONG uFrequencyBandsSupported;
};
struct DOT11_ERP_PHY_ATTRIBUTES {
  DOT11_HRDSSS_PHY_ATTRIBUTES HRDSSSAttributes;
  BOOLEAN bERPPBCCOptionImplemented;
  BOOLEAN bDSSSOFDMOptionImplemented;
  BOOLEAN bShortSlotTimeOptionImplemented;
};
struct DOT11_DATA_RATE_MAPPING_ENTRY {
  UCHAR ucDataRateIndex;
  UCHAR ucDataRateFlag;
  USHORT usDataRateValue;
};
struct DOT11_SUPPORTED_DATA_RATES_VALUE_V2 {
  UCHAR ucSupportedTxDataRatesValue[255];
  UCHAR ucSupportedRxDataRatesValue[255];
};
struct DOT11_PHY_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  DOT11_PHY_TYPE PhyType;
  BOOLEAN bHardwarePhyState;
  BOOLEAN bSoftwarePhyState;
  BOOLEAN bCFPollable;
  ULONG uMPDUMaxLength;
  DOT11_TEMP_TYPE TempType;
  DOT11_DIVERSITY_SUPPORT DiversitySupport;
  union {
    DOT11_HRDSSS_PHY_ATTRIBUTES HRDSSSAttributes;
    DOT11_OFDM_PHY_ATTRIBUTES OFDMAttributes;
    DOT11_ERP_PHY_ATTRIBUTES ERPAttributes;
  } PhySpecificAttributes;
  ULONG uNumberOfPriorityTxPowerLevels;
  ULONG TxPowerLevels[8];
  ULONG uNumDataRateMappingEntries;
  DOT11_DATA_RATE_MAPPING_ENTRY DataRateMappingEntries[126];
  DOT11_SUPPORTED_DATA_RATES_VALUE_V2 SupportedDataRatesValue;
};

constexpr ULONG kUtilPhyCount = 3;  // 802.11a, b, g
constexpr ULONG kUtilOrdSupportedPhys = 40;   // upper MAC: MIB_SUPPORTED_PHYS
constexpr ULONG kUtilOrdDesiredPhys = 41;     // upper MAC: MIB_DESIRED_PHYS
constexpr ULONG kUtilOrdPhySwPowerState = 42; // upper MAC: MIB_PHY_SW_POWER_STATE

// One adapter's PHY attribute array and its index map: entries 4, 5 and 6 the array index
// of 802.11a, b and g, entry 7 the number of PHYs. Each adapter owns one, so adapters
// never overwrite each other's list; the lock publishes a rebuilt list whole.
struct UtilPhyAttributeTable {
  KSPIN_LOCK lock;
  DOT11_PHY_ATTRIBUTES phys[kUtilPhyCount];
  ULONG phyIndex[8];
};
// PHY attributes: rebuilt at initialisation and at PAN changes (up to DISPATCH_LEVEL),
// under the table's spin lock so that a reader sees a whole list.
// utilUpdatePhyAttributes: 0, or STATUS_UNSUCCESSFUL.
void utilInitPhyAttributeTable(UtilPhyAttributeTable* table);

// The part of the NDIS native 802.11 attributes that the PHY list fills.
struct UtilNativePhyAttributes {
  ULONG NumSupportedPhys;
  DOT11_PHY_ATTRIBUTES* SupportedPhyAttributes;
};

// What the helpers need of the adapter context, installed by the NDIS binding.
struct UtilAdapterAccess {
  UtilPhyAttributeTable* (*phyTable)(MiniportAdapterContext* adapter);
  Mib* (*upperMib)(MiniportAdapterContext* adapter);
  // OID_DOT11_HARDWARE_PHY_STATE through the adapter's own OID path, into one byte.
  NDIS_STATUS (*queryHardwarePhyState)(MiniportAdapterContext* adapter, UCHAR* state);
  // The lower MAC's OID_VOKRA_ANTENNA_DIVERSITY: a u32 per PHY (a, b, g) and one more.
  NDIS_STATUS (*queryAntennaDiversity)(MiniportAdapterContext* adapter, ULONG diversity[4]);
  FlowProcessor* (*lowerFlowProcessor)(MiniportAdapterContext* adapter);
};
// Once at driver load (or by a test), PASSIVE_LEVEL.
void utilSetAdapterAccess(const UtilAdapterAccess* access);
NDIS_STATUS utilUpdatePhyAttributes(MiniportAdapterContext* adapter, UtilNativePhyAttributes* attributes);
// The DOT11 PHY types of the flow processor's adapter's PHY attribute array, in the
// array's order, read whole under the table's lock (up to DISPATCH_LEVEL): at most `max`
// into `types`, their number into `count`. STATUS_UNSUCCESSFUL when the binding installed
// no access or the list was never built.
NDIS_STATUS utilGetPhyTypes(FlowProcessor* fp, ULONG* types, ULONG max, ULONG* count);

constexpr ULONG kUtilOrdPanEnabled = 1339;  // lower MAC: PanEnabled
// The lower MAC's PanEnabled, read through the adapter of the given (upper) flow
// processor; 0 when it cannot be read.
ULONG utilIsPanEnabled(FlowProcessor* fp);

// ---- BSS count ---------------------------------------------------------------------------
constexpr ULONG MIB_BSS_TABLE_COUNT = 73;  // upper MAC ordinal (chosen here)
// Counts the station port's BSS records into MIB_BSS_TABLE_COUNT (0 when the table gives
// no list). The caller holds the BSS table's locker; up to DISPATCH_LEVEL. 0, or
// STATUS_UNSUCCESSFUL for a missing argument.
NDIS_STATUS utilUpdateBssCountOrdinal(MibBssTable* bssTable, MibOrdinalTable* upperOrdinals);
