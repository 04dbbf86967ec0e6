// NDIS stand-in, the protocol side (NDIS 6.0): protocol registration with its handlers,
// bind parameters, opening and closing an adapter, OID requests, the adapter's instance
// name and the partial cancel id. The host (platform/ndis/host/protocol_host.h) binds
// protocols to its adapters and routes requests and indications between them.
#pragma once

#include <cstddef>

#include "platform/ndis/driver.h"

using NET_FRAME_TYPE = USHORT;
using PNET_FRAME_TYPE = NET_FRAME_TYPE*;
using PNDIS_MEDIUM = NDIS_MEDIUM*;

#define NDIS_PROTOCOL_MAJOR_VERSION 6
#define NDIS_PROTOCOL_MINOR_VERSION 0

// ---- Bind and open parameters ------------------------------------------------------------
struct NDIS_BIND_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  PNDIS_STRING ProtocolSection;
  PNDIS_STRING AdapterName;  // "\DEVICE\{...}"; valid during the bind handler
  PDEVICE_OBJECT PhysicalDeviceObject;
  NDIS_MEDIUM MediaType;
  ULONG MtuSize;
  ULONG64 MaxXmitLinkSpeed;
  ULONG64 XmitLinkSpeed;
  ULONG64 MaxRcvLinkSpeed;
  ULONG64 RcvLinkSpeed;
  ULONG MediaConnectState;
  ULONG MediaDuplexState;
  ULONG LookaheadSize;
  PVOID PowerManagementCapabilities;
  ULONG SupportedPacketFilters;
  ULONG MaxMulticastListSize;
  USHORT MacAddressLength;
  UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
  PVOID RcvScaleCapabilities;
  ULONG64 BoundIfNetluid;
  ULONG BoundIfIndex;
  ULONG64 LowestIfNetluid;
  ULONG LowestIfIndex;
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
using PNDIS_BIND_PARAMETERS = NDIS_BIND_PARAMETERS*;

struct NDIS_OPEN_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  PNDIS_STRING AdapterName;
  PNDIS_MEDIUM MediumArray;
  UINT MediumArraySize;  // entries
  UINT* SelectedMediumIndex;
  PNET_FRAME_TYPE FrameTypeArray;
  UINT FrameTypeArraySize;  // entries
};
using PNDIS_OPEN_PARAMETERS = NDIS_OPEN_PARAMETERS*;
#define NDIS_SIZEOF_OPEN_PARAMETERS_REVISION_1 \
  (offsetof(NDIS_OPEN_PARAMETERS, FrameTypeArraySize) + sizeof(UINT))

// The buffers of the pause and restart network PnP events.
struct NDIS_PROTOCOL_PAUSE_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  ULONG PauseReason;
};
struct NDIS_PROTOCOL_RESTART_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  PVOID FilterModuleNameBuffer;
  ULONG FilterModuleNameBufferLength;
  PVOID RestartAttributes;
  ULONG BoundIfIndex;
  ULONG64 BoundIfNetluid;
  ULONG Flags;
};

// ---- Handlers ------------------------------------------------------------------------------
using SET_OPTIONS = NDIS_STATUS (*)(NDIS_HANDLE driver_handle, NDIS_HANDLE driver_context);
using PROTOCOL_BIND_ADAPTER_EX = NDIS_STATUS (*)(NDIS_HANDLE protocol_driver_context, NDIS_HANDLE bind_context,
                                                 PNDIS_BIND_PARAMETERS bind_parameters);
using PROTOCOL_UNBIND_ADAPTER_EX = NDIS_STATUS (*)(NDIS_HANDLE unbind_context, NDIS_HANDLE protocol_binding_context);
using PROTOCOL_OPEN_ADAPTER_COMPLETE_EX = void (*)(NDIS_HANDLE protocol_binding_context, NDIS_STATUS status);
using PROTOCOL_CLOSE_ADAPTER_COMPLETE_EX = void (*)(NDIS_HANDLE protocol_binding_context);
// The binding context is null for events not about one binding (binds complete).
using PROTOCOL_NET_PNP_EVENT = NDIS_STATUS (*)(NDIS_HANDLE protocol_binding_context,
                                               NET_PNP_EVENT_NOTIFICATION* notification);
using PROTOCOL_UNINSTALL = void (*)();
using PROTOCOL_OID_REQUEST_COMPLETE = void (*)(NDIS_HANDLE protocol_binding_context, PNDIS_OID_REQUEST request,
                                               NDIS_STATUS status);
using PROTOCOL_STATUS_EX = void (*)(NDIS_HANDLE protocol_binding_context, NDIS_STATUS_INDICATION* indication);
using PROTOCOL_RECEIVE_NET_BUFFER_LISTS = void (*)(NDIS_HANDLE protocol_binding_context, NET_BUFFER_LIST* chain,
                                                   NDIS_PORT_NUMBER port, ULONG count, ULONG flags);
using PROTOCOL_SEND_NET_BUFFER_LISTS_COMPLETE = void (*)(NDIS_HANDLE protocol_binding_context,
                                                         NET_BUFFER_LIST* chain, ULONG flags);

struct NDIS_PROTOCOL_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UCHAR MajorDriverVersion;
  UCHAR MinorDriverVersion;
  ULONG Flags;
  NDIS_STRING Name;
  SET_OPTIONS SetOptionsHandler;
  PROTOCOL_BIND_ADAPTER_EX BindAdapterHandlerEx;
  PROTOCOL_UNBIND_ADAPTER_EX UnbindAdapterHandlerEx;
  PROTOCOL_OPEN_ADAPTER_COMPLETE_EX OpenAdapterCompleteHandlerEx;
  PROTOCOL_CLOSE_ADAPTER_COMPLETE_EX CloseAdapterCompleteHandlerEx;
  PROTOCOL_NET_PNP_EVENT NetPnPEventHandler;
  PROTOCOL_UNINSTALL UninstallHandler;
  PROTOCOL_OID_REQUEST_COMPLETE OidRequestCompleteHandler;
  PROTOCOL_STATUS_EX StatusHandlerEx;
  PROTOCOL_RECEIVE_NET_BUFFER_LISTS ReceiveNetBufferListsHandler;
  PROTOCOL_SEND_NET_BUFFER_LISTS_COMPLETE SendNetBufferListsCompleteHandler;
};
using PNDIS_PROTOCOL_DRIVER_CHARACTERISTICS = NDIS_PROTOCOL_DRIVER_CHARACTERISTICS*;
#define NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1 sizeof(NDIS_PROTOCOL_DRIVER_CHARACTERISTICS)

// ---- Registration ---------------------------------------------------------------------------
// Registers a protocol for NDIS 6.0 (PASSIVE_LEVEL, from DriverEntry). The name is copied.
// The nine handlers (bind, unbind, open and close complete, PnP, OID complete, status,
// receive, send complete) are required; set-options and uninstall are optional.
// Characteristics of another type, revision, size or version, a missing handler or an
// empty name: NDIS_STATUS_FAILURE (NDIS_STATUS_BAD_VERSION for the version). A second
// registration of one name: NDIS_STATUS_FAILURE.
NDIS_STATUS NdisRegisterProtocolDriver(NDIS_HANDLE protocol_driver_context,
                                       PNDIS_PROTOCOL_DRIVER_CHARACTERISTICS characteristics,
                                       PNDIS_HANDLE protocol_handle);
// PASSIVE_LEVEL; every binding of the protocol must be closed (a contract violation otherwise).
void NdisDeregisterProtocolDriver(NDIS_HANDLE protocol_handle);

// ---- Binding ------------------------------------------------------------------------------
// Opens the adapter of the bind context (PASSIVE_LEVEL, from the bind handler). The first
// medium of the array that the adapter has is chosen (none: NDIS_STATUS_UNSUPPORTED_MEDIA).
// NDIS_STATUS_PENDING: the open completes through the open-complete handler, and
// `*binding_handle` is valid from then on.
NDIS_STATUS NdisOpenAdapterEx(NDIS_HANDLE protocol_handle, NDIS_HANDLE protocol_binding_context,
                              PNDIS_OPEN_PARAMETERS open_parameters, NDIS_HANDLE bind_context,
                              PNDIS_HANDLE binding_handle);
// Completes a bind that the bind handler pended. PASSIVE_LEVEL.
void NdisCompleteBindAdapterEx(NDIS_HANDLE bind_context, NDIS_STATUS status);
// Closes a binding (PASSIVE_LEVEL). NDIS_STATUS_PENDING: the close completes through the
// close-complete handler. Requests still outstanding on the binding are a contract violation.
NDIS_STATUS NdisCloseAdapterEx(NDIS_HANDLE binding_handle);
// Completes an unbind that the unbind handler pended. PASSIVE_LEVEL.
void NdisCompleteUnbindAdapterEx(NDIS_HANDLE unbind_context);

// ---- Requests --------------------------------------------------------------------------------
// Sends an OID request to the adapter of the binding (up to DISPATCH_LEVEL). The request
// is the caller's again when this returns anything but NDIS_STATUS_PENDING, or when the
// OID-complete handler runs. A request on a closed binding: NDIS_STATUS_CLOSING and a
// contract violation.
NDIS_STATUS NdisOidRequest(NDIS_HANDLE binding_handle, PNDIS_OID_REQUEST request);
// A one-byte prefix for request ids, a new one per call (1-255, then again from 1). Any IRQL.
UCHAR NdisGeneratePartialCancelId();
// The adapter's friendly instance name, in a buffer NDIS allocates and the caller frees
// with NdisFreeMemory (PASSIVE_LEVEL). NDIS_STATUS_RESOURCES when the buffer cannot be had.
NDIS_STATUS NdisQueryAdapterInstanceName(PNDIS_STRING instance_name, NDIS_HANDLE binding_handle);

namespace platform::ndis {

// The operating system's side of a bind in progress and of an open binding, implemented
// by the host: NdisOpenAdapterEx reaches the bind context's Open, and the binding-handle
// calls reach the binding's. Calls arrive at the caller's IRQL, from any thread.
class BindSide {
 public:
  virtual ~BindSide() = default;
  virtual NDIS_STATUS Open(NDIS_HANDLE protocol_binding_context, NDIS_OPEN_PARAMETERS* parameters,
                           NDIS_HANDLE* binding_handle) = 0;
  virtual void CompleteBind(NDIS_STATUS status) = 0;
  virtual void CompleteUnbind() = 0;
};
class BindingSide {
 public:
  virtual ~BindingSide() = default;
  virtual NDIS_STATUS Close() = 0;
  virtual NDIS_STATUS OidRequest(NDIS_OID_REQUEST* request) = 0;
  // The instance name's characters (without terminator).
  virtual std::u16string InstanceName() const = 0;
};

// A registered protocol, as NdisRegisterProtocolDriver kept it.
struct RegisteredProtocol {
  NDIS_HANDLE context = nullptr;
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS characteristics{};  // Name points into `name`
  std::u16string name;
  uint64_t sequence = 0;   // order of registration
  bool registered = false; // false once deregistered
};
// Protocols registered and not deregistered, oldest first (the handle is the pointer).
std::vector<RegisteredProtocol*> RegisteredProtocols();
// The registration of a protocol handle, or null.
RegisteredProtocol* FindProtocol(NDIS_HANDLE protocol_handle);
// Registrations made so far (a host compares the count around a DriverEntry).
uint64_t ProtocolRegistrationCount();
// Forgets a deregistered protocol's record.
void ForgetProtocol(NDIS_HANDLE protocol_handle);

// Binding handles and bind contexts the host hands to a protocol are these objects.
NDIS_HANDLE BindContextHandle(BindSide* side);
NDIS_HANDLE BindingHandle(BindingSide* side);
// While set, NdisQueryAdapterInstanceName fails with NDIS_STATUS_RESOURCES.
void FailInstanceNames(bool on);

}  // namespace platform::ndis
