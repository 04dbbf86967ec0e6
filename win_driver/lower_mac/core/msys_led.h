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

// prvMsysOemSpecificInitialization - the LED customisation of one lower-MAC
// initialisation: reads the adapter's 64-byte PCI header through the hardware layer and
// runs prvMsysOemCustomization on it. Called by the system service's MMAC_EV_INIT
// handler, inside the first flow, before any other service's initialisation.
// Context: PASSIVE_LEVEL (at a higher IRQL it does nothing and returns 0); no lock.
// Returns 0; NDIS_STATUS_FAILURE (breadcrumb) without a hardware layer, when fewer than
// 64 bytes are read, or for a MAC type outside 0-3. A failing SMBIOS search or registry
// write is not a failure.
NDIS_STATUS prvMsysOemSpecificInitialization(FlowProcessor* fp);

// prvMsysOemCustomization - the adapter-model check on `header` (`length` bytes of PCI
// configuration space from offset 0; at least 0x30), then each customer's SMBIOS check,
// and LedMode 2 on a match. Context: PASSIVE_LEVEL; no lock. Returns 0, or
// NDIS_STATUS_FAILURE (breadcrumb) for a MAC type outside 0-3 (4 without a MIB) or a
// header too short to hold the IDs.
NDIS_STATUS prvMsysOemCustomization(FlowProcessor* fp, const UCHAR* header, ULONG length);

// prvmSysIsTevrinSystem - 1 when a system-information structure names the second
// customer (either of its two names), else 0. Context: up to DISPATCH_LEVEL.
ULONG prvmSysIsTevrinSystem();

// prvmSysFindSmbiosStrings - maps the firmware area, finds the entry point, maps the
// structure table and looks for `first` (else `second`, when given) in the structures of
// `type`; *found is 1 on a match, else 0. Context: up to DISPATCH_LEVEL; no lock; both
// mappings are released before it returns. Returns 0, or NDIS_STATUS_FAILURE
// (breadcrumb) when a mapping fails or no valid entry point is found.
NDIS_STATUS prvmSysFindSmbiosStrings(UCHAR type, const UCHAR* first, UCHAR firstLength, const UCHAR* second,
                                     UCHAR secondLength, ULONG* found);

// prvmSysModifyLedMode - writes LedMode 2 into the adapter's registry key and into the
// lower MAC's registry integers. Context: PASSIVE_LEVEL; no lock. Returns 0 (a failing
// write only leaves a breadcrumb), or the status of a failing open of the key.
NDIS_STATUS prvmSysModifyLedMode(FlowProcessor* fp);

// The parsers of firmware memory, which they read only within the lengths given.
// prvmSysSmbiosFindEntryPoint - the first _DMI_ anchor on a 16-byte boundary of `area`
// whose 15 bytes lie inside it and sum to zero. Any IRQL. 0 with *table set, or
// NDIS_STATUS_FAILURE when there is none.
NDIS_STATUS prvmSysSmbiosFindEntryPoint(const UCHAR* area, ULONG length, MsysSmbiosTable* table);
// prvmSysSmbiosWalk - walks the structures of `length` bytes and sets *found to 1 when
// one of `type` holds `first` (or, not holding it, `second`; none when secondLength is
// 0) anywhere in its bytes. The walk ends at the end, at a structure whose formatted
// length is below 4 or runs past the end, or whose string set has no end inside the
// table. An empty pattern never matches. Any IRQL. Returns 0 (0xE0020001 for a missing
// argument).
NDIS_STATUS prvmSysSmbiosWalk(const UCHAR* table, ULONG length, UCHAR type, const UCHAR* first, ULONG firstLength,
                              const UCHAR* second, ULONG secondLength, ULONG* found);
