// The upper MAC's adaptation layer: its MIB "HMAC MIB", its flow processor "hmacFP" with
// the 23 upper services, and the entry points by which the NDIS binding ("Mp") and the
// lower MAC ("Pt", hmac_al_calls.h) reach it. Every entry point runs one flow to its end
// on the caller's stack and returns the flow's status.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/registry.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"

struct OidEventRequest;

// ---- The upper MIB -----------------------------------------------------------------------
constexpr ULONG kHmacOrdinals = 76;       // upper ordinals 0-75
constexpr ULONG kHmacVarLenOrdinals = 15;  // variable-length slots 0-14
constexpr ULONG kHmacBssRecordSize = 7496;  // holds a BssEntry (bss_description.h)
constexpr ULONG kHmacStationRecordSize = 2768;
constexpr ULONG kHmacKeyRecordSize = 136;
constexpr ULONG kHmacRegIntRowCount = 169;
constexpr ULONG kHmacRegStrRowCount = 22;
extern const RegIntRow kHmacRegIntRows[kHmacRegIntRowCount];
extern const RegStrRow kHmacRegStrRows[kHmacRegStrRowCount];

// Registry integer indices the adaptation layer itself uses.
constexpr ULONG kHmacRegBandType = 0;
constexpr ULONG kHmacRegModulationType = 25;
constexpr ULONG kHmacRegWirelessMode = 26;

// The binding's counts of the generic statistics OIDs (ordinals chosen here): lists
// indicated up, sent lists completed with success and with a failure.
constexpr ULONG MIB_RX_FRAMES_INDICATED = 63;
constexpr ULONG MIB_TX_NBLS_SENT = 71;
constexpr ULONG MIB_TX_NBLS_FAILED = 72;

// ---- Services ----------------------------------------------------------------------------
constexpr ULONG kHmacServiceCount = 23;
struct HmacServiceRow {
  AddServiceFn addService;
  const char* name;
};
// In service-id order (id = position + 1).
extern const HmacServiceRow kHmacServiceTable[kHmacServiceCount];
// The service list for fpInitialize (PASSIVE_LEVEL): 0, or STATUS_UNSUCCESSFUL when the
// array cannot be allocated.
NDIS_STATUS hmacFillRegisteredServicesArray(FlowProcessor* fp, const AddServiceFn** outArray, ULONG* outCount);

// ---- Maps --------------------------------------------------------------------------------
extern const OidEventMapEntry kHmacOidEventMap[];
extern const StatusEventMapEntry kHmacStatusEventMap[];

// ---- Mp entry points (the NDIS binding) --------------------------------------------------
// Builds the upper MIB and flow processor, stores the processor in the adapter context and
// runs HMAC_EV_INIT. PASSIVE_LEVEL. 0, or STATUS_UNSUCCESSFUL with everything undone.
NDIS_STATUS hmacAlMpInitialize(MiniportAdapterContext* adapter, NDIS_HANDLE configurationHandle);
// Halt flows, timers stopped, running flows waited for (PASSIVE_LEVEL); cleanup flow;
// destroy frees the processor and its MIB (PASSIVE_LEVEL, after halt and cleanup).
void hmacAlMpHalt(FlowProcessor* fp);
void hmacAlMpCleanup(FlowProcessor* fp);
void hmacAlMpDestroy(FlowProcessor* fp);
// Reset and restart flows (flag 1), up to DISPATCH_LEVEL; the flow's status.
NDIS_STATUS hmacAlMpReset(FlowProcessor* fp);
NDIS_STATUS hmacAlMpRestart(FlowProcessor* fp);
// TRUE when the upper MAC is hung: a failing hang-check flow, a status flow that fails
// or leaves its result byte at 1, or a flow that cannot start.
BOOLEAN hmacAlMpCheckForHang(FlowProcessor* fp);
// The OID road of the upper MAC (PASSIVE_LEVEL): the upper event of the OID, else the
// lower MAC by kind. The flow's status.
NDIS_STATUS hmacAlMpOidRequestWithPort(FlowProcessor* fp, const OidEventRequest* request);

// Indicates a status to NDIS on `port` for an upper service (any IRQL up to
// DISPATCH_LEVEL): the binding's indication with the caller's name and line. Nothing (0)
// without a flow processor or NDIS handle; else the indication's result.
NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FlowProcessor* fp, ULONG code, const void* data, ULONG length,
                                             const char* name, ULONG line, ULONG port);

// Data of HMAC_EV_TX_PACKET_ARRAY: the binding's copy of its SendNblList.
struct HmacSendRecord {
  SendNblList* lists;
};
// Runs HMAC_EV_TX_PACKET_ARRAY (up to DISPATCH_LEVEL). When the flow cannot start, every
// list of the array is completed at once with NDIS_STATUS_FAILURE; otherwise the transmit
// service owns every list and completes each exactly once.
void hmacAlMpSendPackets(FlowProcessor* fp, SendNblList* lists);
// Runs HMAC_EV_RX_RETURN_PACKET for a list NDIS returned, with its packet (up to
// DISPATCH_LEVEL): the receive service frees the list and gives the packet back to the
// lower MAC with its last list.
void hmacAlMpReturnPacket(FlowProcessor* fp, MacPacket* packet, OsPacket* nbl);

// The receive service's upcall for one list made over `packet` (up to DISPATCH_LEVEL):
// indicates it and, when NDIS will not give it back (returned during the indication,
// indicated with the resources flag, or refused), frees the list and its MDL and takes one
// lent list off the packet (the last sets its free-at-once word). 1 when the list was freed
// here, 0 when it comes back through MiniportReturnNetBufferLists.
ULONG hmacAlMpIndicateReceivePacket(FlowProcessor* fp, OsPacket* nbl, MacPacket* packet);

// Data of HMAC_EV_CHECK_STATUS.
struct HmacCheckStatusRecord {
  UCHAR* hung;  // preset to 1; the system service writes 0 when all is well
};
// Data of HMAC_EV_TX_COMPLETE.
struct TxCompleteRecord {
  MacPacket* packet;
  ULONG status;
  ULONG refused;  // 1: completed by the upper MAC before transmission; 0: the lower MAC's report
};
