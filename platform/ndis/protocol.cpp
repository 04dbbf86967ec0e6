#include "platform/ndis/protocol.h"

NDIS_STATUS NdisRegisterProtocolDriver(NDIS_HANDLE, PNDIS_PROTOCOL_DRIVER_CHARACTERISTICS, PNDIS_HANDLE) {
  return NDIS_STATUS_FAILURE;
}
void NdisDeregisterProtocolDriver(NDIS_HANDLE) {}
NDIS_STATUS NdisOpenAdapterEx(NDIS_HANDLE, NDIS_HANDLE, PNDIS_OPEN_PARAMETERS, NDIS_HANDLE, PNDIS_HANDLE) {
  return NDIS_STATUS_FAILURE;
}
void NdisCompleteBindAdapterEx(NDIS_HANDLE, NDIS_STATUS) {}
NDIS_STATUS NdisCloseAdapterEx(NDIS_HANDLE) { return NDIS_STATUS_FAILURE; }
void NdisCompleteUnbindAdapterEx(NDIS_HANDLE) {}
NDIS_STATUS NdisOidRequest(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_FAILURE; }
UCHAR NdisGeneratePartialCancelId() { return 1; }
NDIS_STATUS NdisQueryAdapterInstanceName(PNDIS_STRING, NDIS_HANDLE) { return NDIS_STATUS_FAILURE; }

void NdisInitializeEvent(NDIS_EVENT* event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(NDIS_EVENT* event) { KeSetEvent(&event->Event, 0, FALSE); }
void NdisResetEvent(NDIS_EVENT* event) { KeResetEvent(&event->Event); }
BOOLEAN NdisWaitEvent(NDIS_EVENT* event, UINT ms_to_wait) {
  LARGE_INTEGER t;
  t.QuadPart = -static_cast<LONGLONG>(ms_to_wait) * 10000;
  return KeWaitForSingleObject(&event->Event, Executive, KernelMode, FALSE, ms_to_wait ? &t : nullptr) ==
         STATUS_SUCCESS;
}

namespace platform::ndis {
std::vector<RegisteredProtocol*> RegisteredProtocols() { return {}; }
RegisteredProtocol* FindProtocol(NDIS_HANDLE) { return nullptr; }
uint64_t ProtocolRegistrationCount() { return 0; }
void ForgetProtocol(NDIS_HANDLE) {}
NDIS_HANDLE BindContextHandle(BindSide* side) { return side; }
NDIS_HANDLE BindingHandle(BindingSide* side) { return side; }
void FailInstanceNames(bool) {}
}  // namespace platform::ndis
