// Helpers shared by the binding's files.
#pragma once

#include "platform/ndis/driver.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac_adl.h"

struct OidEventRequest;

// The NDIS 6 binding's adapter record: the shared context, then what only this build has.
// NDIS and the MAC halves hold it as its MiniportAdapterContext.
struct MiniportAdapterContextNdis6 : MiniportAdapterContext {
  ULONG panPortNumber;  // 0: none allocated
  UCHAR panPortActive;
  // Pause left pending until counters 59 and 60 reach 0 (the completion side calls
  // NdisMPauseComplete).
  volatile LONG pausePending;
  // Registry "DiagnosticsEnabled" (default 0): restricted diagnostic OIDs answer only when 1.
  UCHAR diagnosticsEnabled;
  // The native 802.11 PHY attribute list handed to NDIS; the statistics walk it.
  UtilPhyAttributeTable phyTable;
};
// The binding's record of a context this binding allocated (null stays null).
inline MiniportAdapterContextNdis6* mpNdis6Context(MiniportAdapterContext* adapter) {
  return static_cast<MiniportAdapterContextNdis6*>(adapter);
}

// Error-log values: the tag "WDRV" in memory order and the failing step's line.
constexpr ULONG kMpErrorLogTag = 0x56524457;
constexpr NDIS_ERROR_CODE kMpLogInitBegins = 0x40001B7C;
constexpr NDIS_ERROR_CODE kMpLogNoParameters = 0xC000138D;
constexpr NDIS_ERROR_CODE kMpLogResources = 0xC0001389;
constexpr NDIS_ERROR_CODE kMpLogAdapterSetup = 0xC000138E;
constexpr NDIS_ERROR_CODE kMpLogConfiguration = 0xC0001391;

constexpr ULONG kMpRegistryPathBytes = 256;
constexpr ULONG kMpPausePasses = 10;
constexpr ULONG kMpPausePassUs = 10;
constexpr ULONG kMpDbgFlagsNoHangCheck = 0x8000;

// Driver-wide switches read at initialise.
struct MpDriverSwitches {
  BOOLEAN assertEnabled;
  BOOLEAN breakEnabled;
  ULONG dbgFlags;
  BOOLEAN qjdModeEnabled;
};
extern MpDriverSwitches g_mpSwitches;

// The pending-OID slot of an adapter (the OID road keeps the NDIS request in progress).
struct MiniportPendingOidRequest {
  NDIS_OID_REQUEST* request;
  KSPIN_LOCK lock;
  ULONG legacyCipher;        // the cipher last set through a legacy encryption-status set
  LONGLONG lastLegacyScan;   // system time (100 ns) of the last legacy scan request; 0: none
};
NDIS_STATUS adlAllocatePendingOidRequest(MiniportAdapterContext* adapter);
// Fills the slot (null empties it), under its lock (adl_pending.cpp).
void adlSetPendingOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request);

// The private OID road's framing and its statuses.
constexpr NDIS_OID kAdlPrivateMethodOid = 0x0D01035C;
// The header at the start of the method OID's buffer (little-endian); the inner request's
// data follows it.
struct ProprietaryMethodHeader {
  ULONG oid;  // the inner OID
  USHORT kind;
  USHORT reserved;
};
static_assert(sizeof(ProprietaryMethodHeader) == 8);
// The envelope at the start of the data of OIDs 0x100000xx, 0xFF10xxxx and 0xFFA0xxxx
// (little-endian); the request's data follows it.
struct ProprietaryOidEnvelope {
  ULONG totalLength;  // envelope included
  USHORT kind;        // 1 query, 2 set, 7 method
  USHORT reserved;
  ULONG resultCode;   // written by the driver
};
static_assert(sizeof(ProprietaryOidEnvelope) == 12);
constexpr ULONG kAdlMethodHeaderBytes = sizeof(ProprietaryMethodHeader);
constexpr ULONG kAdlEnvelopeBytes = sizeof(ProprietaryOidEnvelope);

// The private road (PASSIVE_LEVEL): envelope, SV, private and legacy maps, legacy handlers,
// then the upper MAC's OID road. Restricted diagnostic OIDs fail unless diagnostics are on.
NDIS_STATUS adlProprietaryOidRequest(MiniportAdapterContext* adapter, OidEventRequest* request);

// The method OID 0x0D01035C: unwraps its 8-byte header and runs the private road; adds the
// header to the first count and to bytes needed, and to an inner method's bytes written.
NDIS_STATUS prvAdlProprietaryOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request);
// Standard OIDs: the public map's internal OID through the upper MAC's OID road;
// NDIS_STATUS_NOT_SUPPORTED for an OID without a row.
NDIS_STATUS adlIsOidTransformRequired(OidEventRequest* request, MiniportAdapterContext* adapter);
void adlFreePendingOidRequest(MiniportAdapterContext* adapter);
// The OID entry NDIS calls (PASSIVE_LEVEL): the method OID, the diagnostic range and the
// standard OIDs by their roads. The pending slot names the request while it is pending.
NDIS_STATUS adl60OidRequest(NDIS_HANDLE context, NDIS_OID_REQUEST* request);
// A query the binding makes itself (PASSIVE_LEVEL), routed as NDIS's requests are but
// without the pending slot, which keeps naming the request NDIS may have pending. Only
// for OIDs that answer at once: the request lives on the caller's stack.
NDIS_STATUS mpOwnOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request);

// The handlers of the state machine (mp_state.cpp).
NDIS_STATUS MiniportPause(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS* parameters);
NDIS_STATUS MiniportRestart(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS* parameters);
void MiniportSendNetBufferList(NDIS_HANDLE context, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG flags);
void MiniportReturnNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* chain, ULONG flags);
BOOLEAN MiniportCheckForHangEx(NDIS_HANDLE context);
NDIS_STATUS MiniportResetEx(NDIS_HANDLE context, BOOLEAN* addressingReset);
void MiniportDevicePnPEventNotify(NDIS_HANDLE context, NET_DEVICE_PNP_EVENT* event);
void MiniportShutdownEx(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action);
// Completes a pended pause once counters 59 and 60 are both 0 (any IRQL up to
// DISPATCH_LEVEL, adapter lock not held).
void mpCompletePauseIfDrained(MiniportAdapterContext* adapter);

// The interrupt entry points handed to the hardware layer (mp_isr.cpp).
void mpInstallInterruptEntries();
// The framework's, the lower MAC's and the utilities' views of the context.
void mpInstallAdapterAccess();
