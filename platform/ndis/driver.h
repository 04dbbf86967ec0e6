// NDIS stand-in, the miniport's face towards the system: driver registration with its
// handlers, adapter attributes, OID requests and their completion, status indications,
// ports and network PnP events, reset/pause/restart completion and I/O work items.
//
// The operating system's side of these calls is an OsSide that the host installs for
// each adapter handle (platform/ndis/host); without one the calls are only checked.
#pragma once

#include "platform/kernel/io.h"
#include "platform/ndis/dot11.h"
#include "platform/ndis/miniport.h"
#include "platform/ndis/nbl.h"

// ---- Driver object and registration -------------------------------------------------
// DRIVER_OBJECT and DRIVER_ENTRY are the I/O manager's (platform/kernel/io.h).

struct NDIS_MINIPORT_INIT_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  PNDIS_RESOURCE_LIST AllocatedResources;
  NDIS_HANDLE IMDeviceInstanceContext;
  NDIS_HANDLE MiniportAddDeviceContext;
  ULONG IfIndex;
  uint64_t NetLuid;
  PVOID DefaultPortAuthStates;
  PVOID PciDeviceCustomProperties;
};
struct NDIS_MINIPORT_PAUSE_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  ULONG PauseReason;
};
struct NDIS_MINIPORT_RESTART_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  PVOID FilterModuleNameList;
  PVOID RestartAttributes;
  ULONG BoundIfIndex;
  uint64_t BoundIfNetluid;
  ULONG Flags;
};

struct NDIS_OID_REQUEST;
struct NET_DEVICE_PNP_EVENT;

using MINIPORT_INITIALIZE = NDIS_STATUS (*)(NDIS_HANDLE adapter, NDIS_HANDLE driver_context,
                                            NDIS_MINIPORT_INIT_PARAMETERS* parameters);
using MINIPORT_HALT = void (*)(NDIS_HANDLE context, NDIS_HALT_ACTION action);
using MINIPORT_UNLOAD = void (*)(PDRIVER_OBJECT driver);
using MINIPORT_PAUSE = NDIS_STATUS (*)(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS* parameters);
using MINIPORT_RESTART = NDIS_STATUS (*)(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS* parameters);
using MINIPORT_OID_REQUEST = NDIS_STATUS (*)(NDIS_HANDLE context, NDIS_OID_REQUEST* request);
using MINIPORT_SEND_NET_BUFFER_LISTS = void (*)(NDIS_HANDLE context, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port,
                                                ULONG flags);
using MINIPORT_RETURN_NET_BUFFER_LISTS = void (*)(NDIS_HANDLE context, NET_BUFFER_LIST* chain, ULONG flags);
using MINIPORT_CANCEL_SEND = void (*)(NDIS_HANDLE context, PVOID cancel_id);
using MINIPORT_CHECK_FOR_HANG = BOOLEAN (*)(NDIS_HANDLE context);
using MINIPORT_RESET = NDIS_STATUS (*)(NDIS_HANDLE context, BOOLEAN* addressing_reset);
using MINIPORT_DEVICE_PNP_EVENT_NOTIFY = void (*)(NDIS_HANDLE context, NET_DEVICE_PNP_EVENT* event);
using MINIPORT_SHUTDOWN = void (*)(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action);
using MINIPORT_CANCEL_OID_REQUEST = void (*)(NDIS_HANDLE context, PVOID request_id);
using MINIPORT_SET_OPTIONS = NDIS_STATUS (*)(NDIS_HANDLE driver_handle, NDIS_HANDLE driver_context);

struct NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UCHAR MajorDriverVersion;
  UCHAR MinorDriverVersion;
  ULONG Flags;
  MINIPORT_SET_OPTIONS SetOptionsHandler;
  MINIPORT_INITIALIZE InitializeHandlerEx;
  MINIPORT_HALT HaltHandlerEx;
  MINIPORT_UNLOAD UnloadHandler;
  MINIPORT_PAUSE PauseHandler;
  MINIPORT_RESTART RestartHandler;
  MINIPORT_OID_REQUEST OidRequestHandler;
  MINIPORT_SEND_NET_BUFFER_LISTS SendNetBufferListsHandler;
  MINIPORT_RETURN_NET_BUFFER_LISTS ReturnNetBufferListsHandler;
  MINIPORT_CANCEL_SEND CancelSendHandler;
  MINIPORT_CHECK_FOR_HANG CheckForHangHandlerEx;
  MINIPORT_RESET ResetHandlerEx;
  MINIPORT_DEVICE_PNP_EVENT_NOTIFY DevicePnPEventNotifyHandler;
  MINIPORT_SHUTDOWN ShutdownHandlerEx;
  MINIPORT_CANCEL_OID_REQUEST CancelOidRequestHandler;
};
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS)

// Registers the miniport for NDIS 6.0 (PASSIVE_LEVEL, from DriverEntry). Every handler
// but set-options, cancel-send and cancel-OID is required; characteristics of another
// type, revision, size or NDIS version are refused with NDIS_STATUS_FAILURE.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path,
                                        NDIS_HANDLE driver_context,
                                        NDIS_MINIPORT_DRIVER_CHARACTERISTICS* characteristics,
                                        PNDIS_HANDLE driver_handle);
// PASSIVE_LEVEL, from the unload handler.
void NdisMDeregisterMiniportDriver(NDIS_HANDLE driver_handle);

// ---- Adapter attributes ---------------------------------------------------------------
struct NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE MiniportAdapterContext;
  ULONG AttributeFlags;
  UINT CheckForHangTimeInSeconds;
  NDIS_INTERFACE_TYPE InterfaceType;
};
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 32);

struct NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  NDIS_MEDIUM MediaType;
  NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
  ULONG MtuSize;
  ULONG64 MaxXmitLinkSpeed;
  ULONG64 XmitLinkSpeed;
  ULONG64 MaxRcvLinkSpeed;
  ULONG64 RcvLinkSpeed;
  ULONG MediaConnectState;
  ULONG MediaDuplexState;
  ULONG LookaheadSize;
  PVOID PowerManagementCapabilities;
  ULONG MacOptions;
  ULONG SupportedPacketFilters;
  ULONG MaxMulticastListSize;
  USHORT MacAddressLength;
  UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  PVOID RecvScaleCapabilities;
  ULONG AccessType;
  ULONG DirectionType;
  ULONG ConnectionType;
  ULONG IfType;
  BOOLEAN IfConnectorPresent;
  ULONG SupportedStatistics;
  ULONG SupportedPauseFunctions;
  ULONG DataBackFillSize;
  ULONG ContextBackFillSize;
  NDIS_OID* SupportedOidList;
  ULONG SupportedOidListLength;  // bytes
  ULONG AutoNegotiationFlags;
};

struct NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  ULONG OpModeCapability;
  ULONG NumOfTXBuffers;
  ULONG NumOfRXBuffers;
  BOOLEAN MultiDomainCapabilityImplemented;
  ULONG NumSupportedPhys;
  DOT11_PHY_ATTRIBUTES* SupportedPhyAttributes;
  DOT11_EXTSTA_ATTRIBUTES* ExtSTAAttributes;
};

union NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Native_802_11_Attributes;
};
using PNDIS_MINIPORT_ADAPTER_ATTRIBUTES = NDIS_MINIPORT_ADAPTER_ATTRIBUTES*;

// Sets one attribute record (PASSIVE_LEVEL, during initialise). The registration record
// comes first; a record of the wrong type, revision or size is refused with
// NDIS_STATUS_INVALID_PARAMETER. The records are kept (see AdapterAttributes).
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapter, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes);

// ---- OID requests ------------------------------------------------------------------------
struct NDIS_OID_REQUEST {
  NDIS_OBJECT_HEADER Header;
  NDIS_REQUEST_TYPE RequestType;
  NDIS_PORT_NUMBER PortNumber;
  UINT Timeout;
  PVOID RequestId;
  NDIS_HANDLE RequestHandle;
  union {
    struct {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesWritten;
      UINT BytesNeeded;
    } QUERY_INFORMATION;
    struct {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesRead;
      UINT BytesNeeded;
    } SET_INFORMATION;
    struct {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      ULONG InputBufferLength;
      ULONG OutputBufferLength;
      ULONG MethodId;
      UINT BytesWritten;
      UINT BytesRead;
      UINT BytesNeeded;
    } METHOD_INFORMATION;
  } DATA;
  UCHAR NdisReserved[16 * sizeof(PVOID)];
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
  UCHAR SourceReserved[2 * sizeof(PVOID)];
  UCHAR SupportedRevision;
  UCHAR Reserved1;
  USHORT Reserved2;
};
using PNDIS_OID_REQUEST = NDIS_OID_REQUEST*;

// Completes a request the miniport's OID handler pended; up to DISPATCH_LEVEL.
void NdisMOidRequestComplete(NDIS_HANDLE adapter, NDIS_OID_REQUEST* request, NDIS_STATUS status);

// ---- Status indications -----------------------------------------------------------------
struct NDIS_STATUS_INDICATION {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE SourceHandle;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_STATUS StatusCode;
  ULONG Flags;
  NDIS_HANDLE DestinationHandle;
  PVOID RequestId;
  PVOID StatusBuffer;
  ULONG StatusBufferSize;
  uint8_t Guid[16];
  PVOID NdisReserved[4];
};
static_assert(sizeof(NDIS_STATUS_INDICATION) == NDIS_SIZEOF_STATUS_INDICATION_REVISION_1);

// Up to DISPATCH_LEVEL; the buffer is the caller's again when the call returns.
void NdisMIndicateStatusEx(NDIS_HANDLE adapter, NDIS_STATUS_INDICATION* indication);

// ---- Ports and network PnP events ------------------------------------------------------
// PASSIVE_LEVEL. The first port handed out is 1; the number is written into the
// characteristics.
NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE adapter, NDIS_PORT_CHARACTERISTICS* characteristics);
// PASSIVE_LEVEL; an active port is freed all the same (a contract violation).
NDIS_STATUS NdisMFreePort(NDIS_HANDLE adapter, NDIS_PORT_NUMBER port);

struct NET_PNP_EVENT {
  NET_PNP_EVENT_CODE NetEvent;
  PVOID Buffer;
  ULONG BufferLength;
  ULONG_PTR NdisReserved[4];
  ULONG_PTR TransportReserved[4];
  ULONG_PTR TdiReserved[4];
  ULONG_PTR TdiClientReserved[4];
};
struct NET_PNP_EVENT_NOTIFICATION {
  NDIS_OBJECT_HEADER Header;
  NDIS_PORT_NUMBER PortNumber;
  NET_PNP_EVENT NetPnPEvent;
};
// Port activation: the buffer is one NDIS_PORT of an allocated port; deactivation: an
// array of port numbers. PASSIVE_LEVEL.
NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE adapter, NET_PNP_EVENT_NOTIFICATION* notification);

struct NET_DEVICE_PNP_EVENT {
  NDIS_OBJECT_HEADER Header;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
  PVOID InformationBuffer;
  ULONG InformationBufferLength;
  UCHAR NdisReserved[2 * sizeof(PVOID)];
};

// ---- Completion of pended reset, pause and restart --------------------------------------
// Up to DISPATCH_LEVEL; each completes the one operation its handler returned pending for.
void NdisMResetComplete(NDIS_HANDLE adapter, NDIS_STATUS status, BOOLEAN addressing_reset);
void NdisMPauseComplete(NDIS_HANDLE adapter);
void NdisMRestartComplete(NDIS_HANDLE adapter, NDIS_STATUS status);

// ---- I/O work items ---------------------------------------------------------------------
using NDIS_IO_WORKITEM_FUNCTION = void (*)(PVOID context, NDIS_HANDLE work_item);
// Up to DISPATCH_LEVEL; the routine runs at PASSIVE_LEVEL. Null on failure.
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE handle);
// Queues the item (a queued item is not queued twice).
void NdisQueueIoWorkItem(NDIS_HANDLE work_item, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context);
// Frees the item; freeing a queued item is a contract violation (its routine still runs).
void NdisFreeIoWorkItem(NDIS_HANDLE work_item);

namespace platform::ndis {

// The operating system's side of an adapter, implemented by the host. Calls arrive at
// the caller's IRQL, from any thread.
class OsSide {
 public:
  virtual ~OsSide() = default;
  virtual void SendComplete(NET_BUFFER_LIST* chain, ULONG flags) = 0;
  virtual void IndicateReceive(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) = 0;
  virtual void OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) = 0;
  virtual void Status(const NDIS_STATUS_INDICATION& indication) = 0;
  virtual void ResetComplete(NDIS_STATUS status, BOOLEAN addressing_reset) = 0;
  virtual void PauseComplete() = 0;
  virtual void RestartComplete(NDIS_STATUS status) = 0;
};
void SetOsSide(NDIS_HANDLE adapter, OsSide* side);  // nullptr removes it

// A registered miniport driver, as NdisMRegisterMiniportDriver kept it.
struct RegisteredDriver {
  PDRIVER_OBJECT driver = nullptr;
  NDIS_HANDLE driver_context = nullptr;
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics{};
  std::u16string registry_path;
  bool registered = false;  // false once deregistered
};
// The registration made for this driver object (null when none was made).
const RegisteredDriver* FindRegisteredDriver(PDRIVER_OBJECT driver);
void ForgetRegisteredDriver(PDRIVER_OBJECT driver);

// The attribute records an adapter set, as the miniport gave them (pointers inside them
// are the miniport's).
struct AdapterAttributes {
  bool has_registration = false, has_general = false, has_native = false;
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES native{};
  std::vector<NDIS_OID> supported_oids;
  std::vector<uint8_t> station_attributes;  // copy of the DOT11_EXTSTA_ATTRIBUTES record
};
AdapterAttributes GetAdapterAttributes(NDIS_HANDLE adapter);
void ForgetAdapter(NDIS_HANDLE adapter);  // attributes and ports of an adapter that is gone

// Ports of an adapter: allocated numbers and whether each is active.
struct PortState {
  NDIS_PORT_NUMBER number;
  bool active;
};
std::vector<PortState> Ports(NDIS_HANDLE adapter);

}  // namespace platform::ndis
