// The lower MAC's power-management service ("MMAC POWER SERVICE", service id 2): settles
// the effective power-save level 0-5 from the operating system's request, temperature,
// the PAN link and the other services' grants, and sends the power vector
// (HOST_CMD_POWER_VECTOR) built from the power table. Reached only through events.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

constexpr ULONG kMpmServiceId = 2;

// VOKRA_EVENT_THERMAL_THROTTLING, sent upward when thermal throttling starts or stops,
// carries 8 bytes {byte active; 3 reserved; u32 0}.
constexpr ULONG kThermalThrottlingLength = 8;

// Generic payload of HOST_CMD_POWER_VECTOR. MAC type 0 takes the first 32 bytes (no
// keep-alive word). Naturally aligned: no padding.
struct PowerVector {
  USHORT flags;
  UCHAR reserved2;
  UCHAR mode;
  ULONG rxDataTimeout;
  ULONG txDataTimeout;
  ULONG sleepIntervals[5];
  ULONG keepAlive;  // beacon intervals; 0 = none
};
static_assert(sizeof(PowerVector) == 36);

constexpr USHORT kPowerFlagSaving = 0x0001;
constexpr USHORT kPowerFlagDtimSkip = 0x0004;
constexpr USHORT kPowerFlagPciLink = 0x0008;
constexpr USHORT kPowerFlagFastPowerDown = 0x0010;
constexpr UCHAR kPowerModeWow = 0x40;

// MMAC_CMD_POWER_MGMT_STATE set buffer: {byte grant A; byte grant B; 2 reserved; u32
// requester bit}. Query answer: {byte effective level; 3 zero; u32 grant mask A}.
constexpr ULONG kPowerMgmtStateLength = 8;
#pragma pack(push, 1)
struct PowerMgmtStateCommand {
  UCHAR allow;   // grant A: station power save
  UCHAR allow2;  // grant B
  USHORT reserved;
  ULONG voter;   // the requester's bit, 1-5 take part in the vote
};
#pragma pack(pop)
static_assert(sizeof(PowerMgmtStateCommand) == kPowerMgmtStateLength);
// The direct links' requester bit: cleared while a link is up.
constexpr ULONG kPowerVoterDirectLink = 5;
// OID_VOKRA_POWER_SOURCE query answer: {u16 source; u16 user source; u32 -1; u32 -1}.
constexpr ULONG kPowerSourceQueryLength = 12;

// Creates the service through the lower MAC's service list (PASSIVE_LEVEL): allocates it
// (tag Vok2, 7 attempts), names it and subscribes its events. 0; STATUS_UNSUCCESSFUL
// without a flow processor or when the record or a subscription cannot be had.
NDIS_STATUS mpmAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
