// The upper system service's context and the helpers its files share.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/upper_mac/core/hsys.h"

struct HsysService {
  MacService head;
  volatile LONG setupCompleteCount;
  // Taken and released with interlocked operations: NDIS's reset and the diagnostic one
  // may start, and a reset may end, on different processors at once.
  volatile LONG resetInProgress;
  ULONG resetOrderedBy;  // kHsysResetBy*, recorded by the start that took the flag
  // Dot11 reset state, under `lock`.
  ULONG dot11ResetPhase;
  KSPIN_LOCK lock;
  KIRQL irql;
  UCHAR dot11ResetRequest[12];
  UCHAR dot11ResetInProgress;
  PVOID dot11ResetOid;  // the binding's pended request the running Dot11 reset answers (compared only)
  ULONG dot11ResetGeneration;        // counts accepted resets
  ULONG cleanUpGeneration;           // the reset the queued clean-up belongs to
  UCHAR cleanUpQueued;               // queued and not yet started: not queued twice
  UCHAR radioOn;
  ULONG hangCount;
  NDIS_HANDLE resetWorkItem;  // the Dot11 reset's I/O work items (NDIS 6 only)
  NDIS_HANDLE cleanUpWorkItem;
  volatile LONG ownershipPending;
};

inline HsysService* hsysOf(MacService* service) { return reinterpret_cast<HsysService*>(service); }

NDIS_STATUS prvHsysClearStatus(HsysService* s);
NDIS_STATUS prvHsysSetPowerDown(HsysService* s);

// The build's own part of the service's life (hsys_dot11_reset_ndis6.cpp in the NDIS 6
// build). prvHsysAllocateWorkItems gives the service what its Dot11 reset runs on: 0, or
// NDIS_STATUS_FAILURE with whatever it got left for hsysFree. hsysFree, the service's
// freeFn, frees that with the service record. Both at PASSIVE_LEVEL (service construction
// and tear-down), no lock held.
NDIS_STATUS prvHsysAllocateWorkItems(HsysService* s);
NDIS_STATUS hsysFree(MacService* service);
// The OIDs the build answers OID_GEN_SUPPORTED_LIST with, constant; `bytes` gets the
// list's length (hsys_supported_oids_ndis6.cpp in the NDIS 6 build).
const NDIS_OID* prvHsysSupportedOids(ULONG* bytes);

// Completes the adapter's pended OID request, whichever it is, with `status`; false when
// none is pending.
bool prvHsysCompletePendedOid(HsysService* s, NDIS_STATUS status);

NDIS_STATUS hsysHandleEvOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsysHandleEvCurrentOperationalModeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsysHandleEvOidDot11ResetRequest(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsysHandleEvOidDot11ResetRequestStart(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsysHandleEvDot11ResetCompleted(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsysHandleEvDot11ResetTimeOut(MacService* service, FlowContext* flow, MacEvent* event);

// The OrdinalDescriptor table: 18 groups of {MIB kind, variable-length flag, ordinal}.
struct OrdinalDescriptor {
  ULONG mibKind;  // 1 upper MIB, else lower
  ULONG varLen;   // 1 variable-length ordinal
  ULONG ordinal;  // 0xFFFFFFFF or 0xFAFAFAFA: none
};
constexpr ULONG kOrdinalDescriptorGroups = 18;
constexpr ULONG kOrdinalNone = 0xFFFFFFFF;
constexpr ULONG kOrdinalNoneAlt = 0xFAFAFAFA;
ULONG hsysOrdinalGroupSize(ULONG group);
// A 16-bit reference to an ordinal of either MAC half: the high byte names the group (one
// of 0xF0 or more is reduced to its low four bits), the low byte the row.
using ExtendedOrdinalRef = USHORT;
// The row an ExtendedOrdinalRef names, or none when the reference is invalid.
const OrdinalDescriptor* hsysLookupOrdinal(ExtendedOrdinalRef reference);

// The fields of a BSS record's description (BssDescription) that this service reads.
struct HsysBssDescriptionView {
  UCHAR bssid[6];
  UCHAR pad0[2];
  ULONG band;  // 1: the 5 GHz band
  ULONG ssidLength;
  UCHAR ssid[32];
  UCHAR channel;
  UCHAR secondaryChannel;  // 0 none, 1 above, 3 below
  UCHAR pad1[2];
  LONG rssi;  // dBm
};
static_assert(sizeof(HsysBssDescriptionView) == 56);
