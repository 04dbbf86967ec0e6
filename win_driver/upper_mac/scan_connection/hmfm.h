// The management-frame service of the upper MAC (service 11): the BSS table from beacons
// and probe responses, management-frame building and receive dispatch, the BSS list
// queries, ageing and the active-BSS hand-over to the lower MAC.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/util.h"

constexpr ULONG kHmfmServiceId = 11;

// Element kinds (lists of an IeDescriptor) beyond the ids the framework maps.
constexpr ULONG kIeKindSsid = 1;
constexpr ULONG kIeKindRates = 2;
constexpr ULONG kIeKindDs = 4;
constexpr ULONG kIeKindTim = 6;
constexpr ULONG kIeKindIbssParams = 7;
constexpr ULONG kIeKindChannelSwitch = 18;
constexpr ULONG kIeKindQuiet = 21;
constexpr ULONG kIeKindExtendedRates = 28;
constexpr ULONG kIeKindProbeOnly150 = 30;
constexpr ULONG kIeKindWpa = 36;
constexpr ULONG kIeKindCcx6 = 37;
constexpr ULONG kIeKindWmm = 38;
constexpr ULONG kIeKindCcxVersion = 39;
constexpr ULONG kIeKind0347 = 40;
constexpr ULONG kIeKindS53 = 41;
constexpr ULONG kIeKindCcxType6 = 43;
constexpr ULONG kIeKindCcxType6Two = 44;
constexpr ULONG kIeKindWps = 45;
constexpr ULONG kIeKindCcx20 = 46;
constexpr ULONG kIeKindCcx16 = 47;
constexpr ULONG kIeKindVendorOther = 48;
constexpr ULONG kIeKindHtCapabilities = 56;
constexpr ULONG kIeKindHtInformation = 57;
constexpr ULONG kIeKind1735 = 61;
constexpr ULONG kIeKindCount = 62;

// Receive record fields the service reads, filled by the receive service from the
// frame's PHY part and port (packed, 32 bytes).
#pragma pack(push, 1)
struct HmfmRxInfo {
  UCHAR signal;         // dBm + 95
  UCHAR afterSignal;
  USHORT channel;
  USHORT phyFlags;      // bit 0: 2.4 GHz band
  UCHAR ccxByte;
  UCHAR reserved0;
  ULONG64 timestamp;
  ULONG beaconTime;
  ULONG port;           // 1: the access-point port
  USHORT qualityNumerator = 0;
  USHORT qualityDenominator = 0;  // 0: no quality fraction
  LONG noiseIndex = 0x7FFFFFFF;   // dBm + 95; 0x7FFFFFFF when not known
};
#pragma pack(pop)
static_assert(sizeof(HmfmRxInfo) == 32);

// Data of HMAC_EV_RX_MGMT_FRAME.
struct RxMgmtFrameRecord {
  const HmfmRxInfo* info;
  UCHAR* frame;  // 24-byte header first
  ULONG frameLength;
};

// Data of the element-carrying receive events.
struct RxMgmtFrameElements {
  const HmfmRxInfo* info;
  UCHAR* frame;
  IeDescriptor ie;
  UCHAR* body;
  ULONG bodyLength;
};

// Data of the action receive events.
struct RxActionFrameRecord {
  const HmfmRxInfo* info;
  UCHAR* frame;
  UCHAR* body;  // first byte: the category
  ULONG bodyLength;
};

// Data of HMAC_EV_MGMT_FRAME_CREATE (the same layout as ActionFrameRequest).
struct MgmtFrameRequest {
  UCHAR frameControl;  // subtype in bits 4-7
  UCHAR category;
  USHORT probeKind;    // 0x10: send the probe request as built; else a scan template
  UCHAR peer[6];
  UCHAR reserved[2];
  PVOID context;
  ULONG dataLength;
  ULONG variant;  // 1: a frame of the access-point port
};
static_assert(sizeof(MgmtFrameRequest) == sizeof(ActionFrameRequest));
constexpr USHORT kProbeKindSend = 0x10;

// Data of HMAC_EV_TX_MGMT_FRAME and HMAC_EV_PROBE_REQ_FILL_COMPLETE.
struct TxMgmtFrameRecord {
  UCHAR* frame;
  ULONG frameLength;  // header included
  ULONG requestWord;
  PVOID context;
  ULONG dataLength;
  ULONG variant;
};

// Data of HMAC_EV_ASSOC_REQ_FILL_COMPLETE and HMAC_EV_REASSOC_REQ_FILL_COMPLETE.
struct AssocRequestCopy {
  ULONG bodyLength;
  UCHAR body[kBssBodyMaxLength];
};

// Data of MMAC_CMD_BEACON_ORDINAL_UPDATED as this service builds it (the lower MAC's
// ParsedBeacon: the BSSID, the second address, fixed fields, lists into its own area).
constexpr ULONG kParsedBeaconKindActive = 8;
constexpr ULONG kParsedBeaconKindCandidate = 9;

// OID_VOKRA_UPDATE_IE.
constexpr ULONG OID_VOKRA_UPDATE_IE = 0xFF100133;
constexpr ULONG kUpdateIeHeader = 12;
constexpr ULONG kUpdateIeMinimum = 16;
constexpr ULONG kIeStoreFrameLimit = 2288;  // body bytes a frame may hold with added elements

// Creates the service (PASSIVE_LEVEL, upper MAC construction): the zero-filled context and
// its lock block, the 16-record legacy list table, the registry values it keeps; subscribes
// HMAC_EV_INIT. 0; STATUS_UNSUCCESSFUL for a missing flow processor or memory;
// STATUS_INSUFFICIENT_RESOURCES or the table's own status when the legacy table fails.
NDIS_STATUS hmfmAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// ---- Named functions, for the other services and the tests -------------------------------
// Element kind of `element` (`length` readable bytes from it). 0, or STATUS_UNSUCCESSFUL
// for a vendor element with a length byte below 4 or an element cut short (kind untouched).
NDIS_STATUS hmfmGetEnumIe(const UCHAR* element, ULONG length, ULONG* outKind);
// Fills `ie` with pointers into `bytes` (flow arena nodes); the last classification's status.
NDIS_STATUS hmfmFillIeMapFromFrame(FlowContext* flow, IeDescriptor* ie, UCHAR* bytes, ULONG length);

// The BSS updates: body = the frame after its header. Under the BSS table's locker,
// which they take. 0 with the key, the changed and active bytes; STATUS_UNSUCCESSFUL
// when the frame is dropped.
NDIS_STATUS hmfmBcnUpdateBssEntry(MacService* service, FlowContext* flow, UCHAR* body, ULONG bodyLength,
                                  const HmfmRxInfo* info, const UCHAR* frame, MibBssKey* outKey, UCHAR* outChanged,
                                  UCHAR* outActive);
NDIS_STATUS hmfmProbResUpdateBssEntry(MacService* service, FlowContext* flow, UCHAR* body, ULONG bodyLength,
                                      const HmfmRxInfo* info, const UCHAR* frame, MibBssKey* outKey,
                                      UCHAR* outChanged, UCHAR* outActive);

// Deletes every record of the type (2 = all), refreshes the count. Takes the service lock
// and the BSS locker.
NDIS_STATUS hmfmBssTableDeleteAll(MacService* service, ULONG type, FlowContext* flow);
// Sends the active entry's beacon (kind 8) and second address down.
NDIS_STATUS hmfmNotifyMmacBssTableActiveChanged(MacService* service, FlowContext* flow, const MibBssKey* key);
