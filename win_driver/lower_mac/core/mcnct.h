// The lower MAC's connection service ("Connection manager", service id 3): the RXON of
// both contexts and its one sender, the microcode's station table, the join, post-join
// and termination flows, HT and receive chains, SM power save and the U-APSD record.
//
// Other services change the radio configuration only in the prepared RXON
// (MIB_VL_RXON, or MIB_VL_PAN_RXON for the second context) under the variable-length
// table's locker, then post MMAC_EV_RXON_CMD_UPDATED (or MMAC_EV_RXON_CMD_FILL, which
// this service follows with the update); only this service sends RXON commands.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

constexpr ULONG kMcnctServiceId = 3;

// ---- RXON record ----------------------------------------------------------------------
constexpr ULONG kRxOnFlagBand24 = 0x1;
constexpr ULONG kRxOnFlagCckOnly = 0x2;
constexpr ULONG kRxOnFlagBand24Companion = 0x4;
constexpr ULONG kRxOnFlagProtection = 0x8;
constexpr ULONG kRxOnFlagShortSlot = 0x10;
constexpr ULONG kRxOnFlagShortPreamble = 0x20;
constexpr ULONG kRxOnFlagFixedAntenna = 0x80;
constexpr ULONG kRxOnFlagAntennaMask = 0x300;
constexpr ULONG kRxOnFlagDiagnosticChains = 0x800;
// Bit 15 alone asks the microcode for statistics polling (every spectrum fill sets it);
// with bit 18 it is the monitoring modes' pair.
constexpr ULONG kRxOnFlagPollStatistics = 0x8000;
constexpr ULONG kRxOnFlagMonitor = 0x48000;
constexpr ULONG kRxOnFlagExtensionBelow = 0x400000;
constexpr ULONG kRxOnFlagHtProtectionShift = 23;
constexpr ULONG kRxOnFlagHtProtectionMask = 0x1800000;
constexpr ULONG kRxOnFlagFat = 0x4000000;        // 20/40 MHz mixed
constexpr ULONG kRxOnFlagWidthMask = 0x6000000;  // channel-width mode
constexpr ULONG kRxOnFlagCtsToSelf = 0x40000000;
constexpr ULONG kRxOnFilterGroup = 0x04;
constexpr ULONG kRxOnFilterAssociated = 0x20;
constexpr ULONG kRxOnFilterBeaconAware = 0x40;
constexpr UCHAR kRxOnDeviceInfrastructure = 3;
constexpr UCHAR kRxOnDeviceIbss = 4;
constexpr UCHAR kRxOnDeviceKind4 = 5;

// Body of HOST_CMD_RXON_TIMING, sent as built.
#pragma pack(push, 1)
struct RxOnTimingParams {
  ULONG64 timestamp;
  USHORT beaconInterval;
  USHORT reserved10;
  ULONG nextBeaconUs;
  USHORT listenInterval;
  USHORT reserved18;
};
#pragma pack(pop)
static_assert(sizeof(RxOnTimingParams) == 20);

// Body of HOST_CMD_NOISY_PLATFORM, sent as built: nine registry values and 0.
struct NoisyPlatformParams {
  USHORT values[10];
};
static_assert(sizeof(NoisyPlatformParams) == 20);

constexpr UCHAR HOST_CMD_RXON_TIMING = 20;
constexpr UCHAR HOST_CMD_NOISY_PLATFORM = 170;
constexpr USHORT kRxOnTimingListenInterval = 10;

// ---- Join request and beacon records ---------------------------------------------------
constexpr ULONG kJoinRequestLength = 192;
// The data of MMAC_CMD_JOIN, read at the offsets below.
using JoinRequest = UCHAR[kJoinRequestLength];
constexpr ULONG kJoinChannelOffset = 136;     // u16
constexpr ULONG kJoinHtFlagOffset = 140;      // byte, 1 = HT connection
constexpr ULONG kJoinAggTimeOffset = 141;     // byte
constexpr ULONG kJoinBssidOffset = 148;       // 8 bytes, to RXON offset 8
constexpr ULONG kJoinKindOffset = 156;        // u32: 1 infrastructure, 2 IBSS, 4 peer-to-peer
constexpr ULONG kJoinBeaconIntervalOffset = 160;
constexpr ULONG kJoinBandOffset = 184;        // u16: 0 2.4 GHz, 1 5 GHz
constexpr ULONG kJoinPhyModeOffset = 186;
constexpr ULONG kConnectionKindInfrastructure = 1;
constexpr ULONG kConnectionKindIbss = 2;
constexpr ULONG kConnectionKindPeer = 4;

constexpr ULONG kParsedBeaconBufferLength = 2312;
// Lists of the elements read here. The management-frame service files the WMM element
// (vendor 00:50:F2 type 2) in the first vendor list.
constexpr ULONG kIeListErp = 23;
constexpr ULONG kIeListHtInformation = 57;
constexpr ULONG kIeListWmm = 38;  // the element kind of WMM (vendor 00-50-F2 type 2)
constexpr ULONG kIeListMaxElements = 25;

// The beacon of a BSS as the upper MAC's management-frame service parsed it. Its lists
// point into `buffer` only (a copy checks that and drops what lies outside).
#pragma pack(push, 1)
struct ParsedBeacon {
  UCHAR reserved0[6];
  UCHAR bssid[6];
  ULONG64 timestamp;
  USHORT beaconInterval;  // TU
  USHORT capability;
  IeDescriptor ie;
  UCHAR* elements;  // the record's own buffer
  UCHAR buffer[kParsedBeaconBufferLength];
};
#pragma pack(pop)
static_assert(sizeof(ParsedBeacon) == 4824);
static_assert(offsetof(ParsedBeacon, ie) == 24 && offsetof(ParsedBeacon, buffer) == 2512);

// Bounded views of the first element of a list of a stored ParsedBeacon: the body (what follows id and length, or OUI
// and type of a vendor form) and its length; none when the element is absent or too short.
struct McnctIe {
  const UCHAR* body;
  ULONG length;
};
bool mcnctFirstIe(const ParsedBeacon* beacon, ULONG list, ULONG minimumBody, McnctIe* out);

// Data of MMAC_CMD_BEACON_ORDINAL_UPDATED.
constexpr ULONG kBeaconUpdateLength = 4832;
constexpr ULONG kBeaconUpdateRecordOffset = 8;

// The stored beacon records hold the ParsedBeacon and the list nodes of its elements,
// so that a copy takes no memory.
constexpr ULONG kBeaconRecordNodes = 128;
struct BeaconRecord {
  ParsedBeacon beacon;
  IeListNode nodes[kBeaconRecordNodes];
};
constexpr ULONG kBeaconRecordLength = sizeof(BeaconRecord);

// ---- Station records -------------------------------------------------------------------
// Field 0 of a lower-MAC station record (2,456 bytes): the add-station body the
// microcode gets, then what the connection service keeps of the station.
constexpr ULONG kStationInfoLength = 2456;
struct MmacStationInfo {
  AddStaParams body;
  ULONG legacyRates;  // layout of MIB_OPERATIONAL_RATES
  ULONG htMcs;        // bytes 0-2: MCS 0-7, 8-15, 16-23
  UCHAR htFlag;
  UCHAR greenfield;
  UCHAR nonGreenfieldPresent;
  UCHAR shortGi;  // bit 0: 20 MHz, bit 1: 40 MHz
  UCHAR txWidth;  // 0 = 20 MHz, 1 = 40 MHz
  UCHAR fortyAllowed;
  USHORT ownSmPowerSave;
  UCHAR peerSmPowerSave;  // 0 static, 1 dynamic, 3 disabled
  UCHAR reserved109[3];
  ULONG context;  // 0 main, 1 second
  // An IBSS peer's last beacon (from its timestamp on), when it was added (system
  // interrupt time) and that beacon's address 3 and sequence control.
  UCHAR peerBeacon[kParsedBeaconBufferLength];
  ULONG peerBeaconLength;
  ULONG64 addedTime;
  UCHAR peerHeader[8];
  UCHAR further[8];
};
static_assert(sizeof(MmacStationInfo) == kStationInfoLength);
static_assert(offsetof(MmacStationInfo, legacyRates) == 92 && offsetof(MmacStationInfo, htMcs) == 96);

// Station flags of the add-station body.
constexpr ULONG kStaFlagUseRateWord = 0x4;
constexpr ULONG kStaFlagSecondContext = 0x2000;
constexpr ULONG kStaFlagDynamicSmps = 0x20000;
constexpr ULONG kStaFlagAmpduShift = 19;
constexpr ULONG kStaFlagFat = 0x200000;
constexpr ULONG kStaFlagStaticSmps = 0x400000;
constexpr ULONG kStaFlagDensityShift = 23;
// Rate word of the add-station body.
constexpr USHORT kStaRateCck1 = 10;
constexpr USHORT kStaRateOfdm6 = 13;
constexpr USHORT kStaRateCckBit = 0x200;
constexpr USHORT kStaRateGreenfield = 0x400;
constexpr USHORT kStaRateFat = 0x800;
constexpr USHORT kStaRateShortGi = 0x2000;
constexpr USHORT kStaRateAntennaA = 0x4000;
constexpr USHORT kStaRateAntennaB = 0x8000;

constexpr ULONG kLinkRequestLength = 7;  // address, kind byte (1 = the AP)
// Buffer of MMAC_CMD_ADD_LINK and MMAC_CMD_REMOVE_LINK.
#pragma pack(push, 1)
struct MmacLinkCommand {
  UCHAR address[6];
  UCHAR existing;  // 1: the AP; 0: a link station (a direct-link or pseudo-IBSS peer)
};
#pragma pack(pop)
static_assert(sizeof(MmacLinkCommand) == kLinkRequestLength);
constexpr UCHAR kLinkCommandAp = 1;
constexpr UCHAR kLinkCommandStation = 0;
constexpr UCHAR kAddStaReplyAdded = 1;

// ---- Event data (the statuses reported up are in framework/status.h) ---------------------

// Data of MMAC_EV_RXON_CMD_UPDATED_SV.
struct McnctSvRxOnRequest {
  ULONG associate;
  ULONG value;
  ULONG mask;
};
constexpr ULONG kNewStationEventLength = 12;  // address in a u64, then u32 0
constexpr ULONG kHtActionLength = 16;
constexpr ULONG kRlcParametersLength = 8;
constexpr ULONG kApsdRequestLength = 56;
constexpr ULONG kCrcOkEventLength = 24;
// NDIS error-log entry of a station other than 0 in an infrastructure connection.
constexpr ULONG kMcnctStationLogCode = 0x60001391;
constexpr ULONG kMcnctStationLogLine = 1281;

// ---- The service -----------------------------------------------------------------------
enum McnctState : ULONG {
  MCNCT_STATE_NOT_CONFIGURED = 0,
  MCNCT_STATE_UNASSOCIATED = 1,
  MCNCT_STATE_ASSOCIATED = 2,
  MCNCT_STATE_RESTORING = 3,
};

struct ConnectionService {
  MacService head;
  volatile LONG state;  // McnctState
  JoinRequest joinRequest;  // the last join; connection kind 4 until then
  RxOnTimingParams timing;
  ULONG htMode;
  ULONG channelWidth52;
  ULONG channelWidth24;
  ULONG mimoPowerSaveMode;
  ULONG extensionChannelOffset;
  ULONG rxChainMode;  // 0 automatic, 1 explicit selection, 2 counts only
  UCHAR chainNoiseDone;
  UCHAR forcedSmPowerSave;
  UCHAR removeStaBody[12];  // the remove-station command's body
};

// Creates the service (PASSIVE_LEVEL, through the lower MAC's service list): both beacon
// records zeroed, the record allocated and named, MMAC_EV_INIT subscribed. 0; 0xE0020001
// for a missing argument; 0xC0000001 when a part cannot be made.
NDIS_STATUS mcnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// The one sender of RXON commands (in a lower-MAC flow; takes and releases the
// variable-length and station lockers, holding none while sending). `rxOnReply` and
// `broadcastReply` may be absent. 0, or the status of the step that failed.
NDIS_STATUS mCnctUtilSendRxOnCmd(Mib* mib, FlowContext* flow, MacService* service, TxCompletionCallback rxOnReply,
                                 TxCompletionCallback broadcastReply, UCHAR associatedUpdate, UCHAR resetStations,
                                 ULONG context);
// Antenna diversity into the RXON (variable-length locker held).
NDIS_STATUS mCnctUtilUpdateCurrentAntenna(Mib* mib, RxOnParams* rxOn);
// The add-station command of an existing record (station locker held); context flag 0
// main, 1 second. The body is a flow-arena copy.
NDIS_STATUS mcnctUtilBuildAddStaCmd(Mib* mib, MmacStationInfo* info, FlowContext* flow, ULONG contextFlag,
                                    HostCommand* out);
// Deletes a station record the microcode never held (station locker taken here).
NDIS_STATUS mCnctUtilDeleteStation(FlowContext* flow, Mib* mib, const UCHAR* address, ULONG kind4,
                                   MibStationTable* sta);
