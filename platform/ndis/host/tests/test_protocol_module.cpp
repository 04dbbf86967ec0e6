// A protocol driver as a shared object, for loading by file name: it creates a control
// device with its link and registers protocol "TMODULE" with handlers that accept
// everything. It links no platform library: its kernel and NDIS calls resolve to the host
// program's.
#include "platform/kernel/io.h"
#include "platform/ndis/protocol.h"

namespace {

// DriverEntry fills these two globals and Unload releases what they refer to, so the module holds
// one device and one protocol registration at a time. The handlers between them keep no state and
// answer with fixed results.
NDIS_HANDLE g_protocol = nullptr;
PDEVICE_OBJECT g_device = nullptr;
const WCHAR kDevice[] = u"\\Device\\TMODULE";
const WCHAR kLink[] = u"\\Global??\\TMODULE";

// Refuses every adapter offered and opens none, so the open, send, receive and OID handlers below
// have no binding of this driver to serve.
NDIS_STATUS Bind(NDIS_HANDLE, NDIS_HANDLE, PNDIS_BIND_PARAMETERS) { return NDIS_STATUS_FAILURE; }
NDIS_STATUS Unbind(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
void OpenComplete(NDIS_HANDLE, NDIS_STATUS) {}
void CloseComplete(NDIS_HANDLE) {}
NDIS_STATUS PnP(NDIS_HANDLE, NET_PNP_EVENT_NOTIFICATION*) { return NDIS_STATUS_SUCCESS; }
void OidComplete(NDIS_HANDLE, PNDIS_OID_REQUEST, NDIS_STATUS) {}
void StatusEx(NDIS_HANDLE, NDIS_STATUS_INDICATION*) {}
void Receive(NDIS_HANDLE, NET_BUFFER_LIST*, NDIS_PORT_NUMBER, ULONG, ULONG) {}
void SendComplete(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}

// Undoes DriverEntry in creation order except that the link goes before the device, so the link
// never names a deleted device.
void Unload(PDRIVER_OBJECT) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kLink);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(g_device);
  NdisDeregisterProtocolDriver(g_protocol);
}

}  // namespace

// C linkage and default visibility keep the entry point findable by its plain name in the shared
// object.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, kDevice);
  RtlInitUnicodeString(&link, kLink);
  // No device extension is requested, and the SDDL string admits only the system and
  // administrators.
  NTSTATUS st = IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_NETWORK, FILE_DEVICE_SECURE_OPEN, FALSE,
                                     &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, nullptr, &g_device);
  if (!NT_SUCCESS(st)) return st;
  IoCreateSymbolicLink(&link, &name);
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS c;
  // Handlers and flags not assigned below stay null or zero instead of holding stack garbage.
  NdisZeroMemory(&c, sizeof c);
  c.Header = {NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS, NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1,
              NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1};
  c.MajorNdisVersion = NDIS_PROTOCOL_MAJOR_VERSION;
  c.MinorNdisVersion = NDIS_PROTOCOL_MINOR_VERSION;
  RtlInitUnicodeString(&c.Name, u"TMODULE");
  c.BindAdapterHandlerEx = Bind;
  c.UnbindAdapterHandlerEx = Unbind;
  c.OpenAdapterCompleteHandlerEx = OpenComplete;
  c.CloseAdapterCompleteHandlerEx = CloseComplete;
  c.NetPnPEventHandler = PnP;
  c.OidRequestCompleteHandler = OidComplete;
  c.StatusHandlerEx = StatusEx;
  c.ReceiveNetBufferListsHandler = Receive;
  c.SendNetBufferListsCompleteHandler = SendComplete;
  driver->DriverUnload = Unload;
  // Every NDIS failure collapses into STATUS_UNSUCCESSFUL, so the caller can't tell the causes
  // apart.
  return NdisRegisterProtocolDriver(nullptr, &c, &g_protocol) == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                    : STATUS_UNSUCCESSFUL;
}
