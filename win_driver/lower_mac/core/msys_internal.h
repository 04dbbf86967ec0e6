// Pieces shared by the system service's own files.
#pragma once

#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/aux/msv_ordinal_map.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/msys_led.h"

// Handlers of the start-up chain and of microcode errors (handler form of the flow
// processor; each answers a missing argument with 0xE0020001).
NDIS_STATUS msysHandleEvInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvInitNic(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvEEPROMReadyCompleted(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvNicAlive(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvNicCalibrationPre(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvNicCalibrationComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvSetupComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvNicError(MacService* service, FlowContext* flow, MacEvent* event);

// Reset and hang check.
NDIS_STATUS msysHandleEvResetRequest(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvCheckForHang(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvCheckStatus(MacService* service, FlowContext* flow, MacEvent* event);
// A new attempt of the reset in MIB_VL_RESET_REQUEST; its end is reported later. 0.
NDIS_STATUS prvMsysResetRequest(MsysService* service, FlowContext* flow);
// The alive time-out of a reset: a new attempt, or the reset gives up. 0.
NDIS_STATUS prvMsysAliveTimeout(MsysService* service, FlowContext* flow);
// The last set-up answer of a reset. 0.
NDIS_STATUS prvMsysResetDone(MsysService* service);

// Halt and radio.
NDIS_STATUS msysHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvHaltNic(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvRadioOff(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event);
// The card-state exchange that quiets the microcode, then the auxiliary power source;
// waits up to 450 ms for the reply. 0, or 0xC0000001 when the command cannot be sent.
NDIS_STATUS prvMsysNicDisable(MsysService* service, FlowContext* flow);

// OIDs answered by the service (the event's data is the OidEventRequest).
NDIS_STATUS msysHandleEvOidGen(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvOid8023(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvCurrentOperationalModeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvOidVokra(MacService* service, FlowContext* flow, MacEvent* event);

// Statistics clearing: zeroes the plain lower-MAC ordinals that the rows of diagnostic ids
// first..end-1 of `map` name (upper-MAC and variable-length rows are left alone; an id
// without a row is skipped with a breadcrumb). Up to DISPATCH_LEVEL. 0, or 0xC0000001
// without a MIB or when an ordinal cannot be written.
NDIS_STATUS prvMsysClearTable(MsysService* service, const MsvOrdinalMap* map, ULONG first, ULONG end);
// The six statistics ranges of the driver's map. 0 or 0xC0000001.
NDIS_STATUS prvMsysClearExtOrdinals(MsysService* service);
// The monitor channel: band 1 is 2.4 GHz, any other 5 GHz; extension 0-2 (none, above,
// below). Stores band, channel and extension when the channel is in its band's list and
// takes the extension; then, while monitoring, asks for a new RXON. PASSIVE_LEVEL (takes
// the channel table's locker). 0, or 0xC0000001 when refused (nothing stored).
NDIS_STATUS prvMsysSetSnifferOrdinals(MsysService* service, FlowContext* flow, ULONG band, UCHAR channel,
                                      ULONG extension);

// Identity: the MAC addresses (0, 0xC0010022 without a usable address, 0xE0020001) and
// the registry texts of the NIC (PASSIVE_LEVEL; nothing at raised IRQL).
NDIS_STATUS prvMsysInitMacAddr(MsysService* service);
NDIS_STATUS prvMsysGetNicInfo(MsysService* service);

// Suspend, resume and the device power states.
NDIS_STATUS msysHandleEvOidSuspendRequest(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvSuspendNic(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvResumeNic(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvOidPnP(MacService* service, FlowContext* flow, MacEvent* event);
// A device power state from OID_PNP_SET_POWER: D0 settles ownership and resumes, D3
// switches the hardware layer to polled mode when `switchMode` is 1. 0; 0xC0000001 when
// the ownership check fails; NDIS_STATUS_NOT_SUPPORTED for D1, D2 and other states.
NDIS_STATUS prvMsysSetPowerReq(MsysService* service, FlowContext* flow, ULONG state, LONG switchMode);
// Resume with the NIC: state RESUMING (unless STARTING), attach to a microcode that still
// runs, then MMAC_EV_RESUME_NIC in this flow. 0.
NDIS_STATUS prvMsysResumeWithNic(MsysService* service, FlowContext* flow);
// The last answer of a resume: state RUNNING and MMAC_STATUS_RESUME_DONE upward. 0, or
// NDIS_STATUS_RESOURCES when the flow cannot hold the status word.
NDIS_STATUS prvMsysResumeDone(MsysService* service, FlowContext* flow);

// Ownership with the management engine (MAC types 1 to 3; MAC type 0 always owns).
NDIS_STATUS prvMsysAcquireOwnership(MsysService* service, UCHAR* owned);
NDIS_STATUS prvMsysReleaseOwnership(MsysService* service);
NDIS_STATUS prvMsysWakeME(MsysService* service, Alon* alon, UCHAR* owned);
// The engine interrupt: the interrupt table reset, cause 30 enabled, 7 in register 0x080.
void prvMsysRestoreEngineInterrupt(Alon* alon);
// The wake-up's ownership: checks, asks the engine link to wake the engine when the host
// does not own the adapter, and checks again. 0 with `owned` set; 0xC0000001 on failure.
NDIS_STATUS prvMsysWakeUpOwnership(MsysService* service, FlowContext* flow, UCHAR* owned);
NDIS_STATUS msysHandleEvChangeOwnership(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvMeAlive(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvRegainOwnership(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS msysHandleEvRestoreHapInta(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS prvMsysInitHandshakeAfterResumeNic(MacService* service, FlowContext* flow, MacEvent* event);

// The status words reset at start-up and after a reset.
void prvMsysClearStatus(MsysService* service);

inline MsysService* msysOf(MacService* service) { return reinterpret_cast<MsysService*>(service); }
inline Mib* msysMib(MsysService* s) { return s->head.fp ? s->head.fp->mib : nullptr; }
inline Alon* msysAlon(MsysService* s) { return s->head.fp ? s->head.fp->alon : nullptr; }

// The firmware version record of OID_VOKRA_FIRMWARE_VERSION into a zeroed buffer of at
// least kMsysVersionRecordLength bytes. 0, or 0xE0020001.
// Register 0x000: the host sets this bit to claim the adapter from the management
// engine; it reads 1 while the host owns it.
constexpr ULONG ENGINE_OWNERSHIP_BIT = 1u << 22;
// Register 0x000: set by the engine once it has taken a released adapter over.
constexpr ULONG ENGINE_STATUS_BIT = 1u << 25;

constexpr ULONG kMsysVersionRecordLength = 96;
NDIS_STATUS prvMsysGetVersionInfo(MsysService* service, UCHAR* record, ULONG length);

// Internals behind msys_led.h.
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
