// LED customisation of the system service: the adapter models that take it, the search
// of the firmware's SMBIOS tables for the platform maker, and the "LedMode" write.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

// The registry integer row the customisation sets, and the value it sets.
constexpr ULONG kMsysRegLedMode = 39;
constexpr ULONG kMsysLedModeCustomised = 2;

// The physical area scanned for the entry point, and the size of each mapping.
constexpr ULONG kMsysSmbiosAreaStart = 0xF0000;
constexpr ULONG kMsysSmbiosMapBytes = 0x10000;

// The structure table as the legacy entry point places it.
struct MsysSmbiosTable {
  ULONG address;  // physical
  USHORT length;  // bytes
};

