// The lower MAC's IBSS connection service ("MMAC IBSS CONN MGR", service id 8): starts,
// updates and ends an independent BSS on the adapter (unassociated RXON, timing,
// associated RXON and the beacon template the microcode sends every interval), keeps the
// beacon, the RXON flags and the ATIM state current, and survives resets, suspend and
// radio changes. RXON commands go through the connection service's sender.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"

constexpr ULONG kMicnctServiceId = 8;

constexpr ULONG kAtimRequestMaxStations = 32;


constexpr ULONG kIbssOperationalRatesDefault = 0x0CFC0303;  // OFDM/CCK basic, then supported
constexpr ULONG kIbssAgeingTickMs = 500;
constexpr ULONG kAntennaDiversityLength = 16;
constexpr ULONG kIbssStationTableView = 7;

#pragma pack(push, 1)
struct PhyConfigResponse {
  ULONG status;  // 0, or 0xC0000001 when the RXON reply carried the error bit
  ULONG ended;   // 1 when the report ends an IBSS
};
struct IbssBeaconTxStatus {
  ULONG beaconState;  // 1 = this station sent the beacon
  ULONG reserved;
  ULONG64 timestamp;
};
struct AtimRequest {
  UCHAR count;
  UCHAR reserved[3];
  UCHAR stations[kAtimRequestMaxStations];
};
#pragma pack(pop)
static_assert(sizeof(PhyConfigResponse) == 8 && sizeof(IbssBeaconTxStatus) == 16);


// Field 1 of a peer's station record: ageing. Field 6: its counters.
struct IbssAgeingField {
  LONG phase;  // 0 or 1
  LONG ticks;
};
struct StationCounters {
  ULONG64 txSuccesses;
  ULONG64 txFailures;
  ULONG64 rxFrames;
  ULONG64 rxSuccesses;
};
constexpr ULONG kStationFieldAgeing = 1;
constexpr ULONG kStationFieldCounters = 6;

#pragma pack(push, 1)
struct IbssStationChange {
  ULONG count;
  UCHAR address[6];
  UCHAR reserved[2];
  ULONG change;  // 0 added, 1 removed
  UCHAR body[kParsedBeaconBufferLength];
  ULONG bodyLength;
};
#pragma pack(pop)
constexpr ULONG kIbssAgeingPhaseTicks = 10;
constexpr ULONG kExcludedListFixedLength = 12;

enum MicnctState : ULONG {
  MICNCT_STATE_IDLE = 0,
  MICNCT_STATE_STARTING = 1,
  MICNCT_STATE_RESTORING = 2,
  MICNCT_STATE_JOINED = 3,
};
enum MicnctRadio : ULONG {
  MICNCT_RADIO_READY = 0,
  MICNCT_RADIO_RESETTING = 1,
  MICNCT_RADIO_OFF = 2,  // also a NIC still busy after a reset
};

constexpr ULONG kIbssFixedFieldsLength = 12;  // timestamp, interval, capability

constexpr ULONG kIbssRemoveStaBodies = 64;

struct IbssConnectionManager {
  MacService head;
  ULONG state;  // MicnctState, under the lock
  ULONG radio;  // MicnctRadio, under the lock
  UCHAR joinRequest[kJoinRequestLength];
  RxOnTimingParams timing;
  // Remove-station bodies, one per removal in flight: the completion reads its peer's
  // address from its own body. More than the command queue holds, so none is reused
  // before its command completed.
  UCHAR removeStaBodies[kIbssRemoveStaBodies][12];
  ULONG nextRemoveStaBody;  // under the lock
  TxBeaconParams beaconCommand;
  // The template laid out (header, fixed fields, elements); its elements are read from
  // here, bounded by the length.
  UCHAR beaconFrame[kMaxBeaconFrameLength];
  USHORT beaconFrameLength;
  MhiffTxCheckArgument beaconCheck;
  ULONG stationCount;
  ULONG64 lastBeaconTsf;
  NDIS_SPIN_LOCK lock;
  // The station walk of the rate recomputations on a peer's beacon: made with the service,
  // used only under the station table's locker.
  MibRecordIterator* rateWalk;
};

// Creates the service (through the lower MAC's service list): the record, the ageing
// tick's timer, MMAC_EV_INIT subscribed. 0; 0xE0020001 for a missing argument;
// 0xC0000001 when a part cannot be made.
NDIS_STATUS mICnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
