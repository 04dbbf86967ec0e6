// Driver entry and unload, the control device's create, cleanup and close, and the open
// contexts' references.
#include "wimax/protocol_driver/wmxlnk_driver.h"
#include "wimax/protocol_driver/wmxlnk_internal.h"

// Brings the driver up and down and ties file handles to adapter contexts. DriverEntry builds the
// control device, registers the protocol and installs the dispatch routines, undoing the earlier
// steps if one fails. A handle starts unbound with a cookie of its own, gains a counted reference
// through prvWmxlnkBindHandle and gives it back in DispatchClose; cleanup comes before that and
// ends the wait or ring read the handle still has outstanding. The global lock guards walks of the
// open list, and whoever drops a context's last reference frees it.
WmxlnkGlobals g_wmxlnk;

namespace {

// Class of the control device, kept with its security settings.
const GUID kWmxlnkDeviceClass = {0x5d5a3b21, 0x6f3c, 0x4d7e, {0x9a, 0x41, 0x2b, 0x67, 0x1c, 0x0e, 0x83, 0x5f}};

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  // Interlocked, so two opens at the same moment get different numbers. DriverEntry zeroes the
  // counter, so the first handle gets 1.
  const ULONG cookie = static_cast<ULONG>(InterlockedIncrement(&g_wmxlnk.HandleCounter));
  if (file) {
    file->FsContext = nullptr;
    // A parked wait and a blocked ring read are matched to their handle by this cookie, which lets
    // several handles share one adapter context.
    file->FsContext2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(cookie));
  }
  return prvWmxlnkComplete(irp, STATUS_SUCCESS, 0);
}

// The I/O manager sends cleanup when the last handle to the file object is closed, while requests
// may still be outstanding. They must be ended here, because the close request follows only after
// they have finished.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!file) return prvWmxlnkComplete(irp, STATUS_SUCCESS, 0);
  // Marked before the binding is looked at: a bind still on its way either is seen here or
  // sees the mark and undoes itself, so no wait or ring read is left blocked.
  prvWmxlnkMarkCleanedUp(file);
  // Referenced under the global lock, which a bind undoing itself holds to unbind.
  NdisAcquireSpinLock(&g_wmxlnk.GlobalLock);
  WmxlnkOpenContext* context = prvWmxlnkHandleContext(file);
  if (context) WmxlnkRefOpen(context);
  NdisReleaseSpinLock(&g_wmxlnk.GlobalLock);
  if (context) {
    NdisAcquireSpinLock(&context->Lock);
    // With false as the last argument the wait is taken only if its cookie is this handle's, so
    // the wait of another handle on the same adapter stays.
    PIRP wait = prvWmxlnkTakeWait(context, prvWmxlnkHandleCookie(file), false);
    // Must be called inside context->Lock: it takes the ring lock with a Dpr call, which needs the
    // IRQL already raised.
    prvWmxlnkRingCleanupOf(&context->Ring, file);
    NdisReleaseSpinLock(&context->Lock);
    // Completed only now because a request must not be completed while a spin lock is held.
    if (wait) prvWmxlnkFinishWait(wait, STATUS_CANCELLED, 0);
    // Drops the reference taken a few lines above. The handle's own reference stays until
    // DispatchClose.
    WmxlnkDerefOpen(context);
  }
  return prvWmxlnkComplete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file) {
    // The exchange empties the field as it reads it, so the handle's reference is dropped once.
    auto* context = static_cast<WmxlnkOpenContext*>(InterlockedExchangePointer(&file->FsContext, nullptr));
    if (context) WmxlnkDerefOpen(context);
  }
  return prvWmxlnkComplete(irp, STATUS_SUCCESS, 0);
}

void DriverUnload(PDRIVER_OBJECT) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, WMXLNK_LINK_NAME);
  if (g_wmxlnk.LinkCreated) {
    IoDeleteSymbolicLink(&link);
    g_wmxlnk.LinkCreated = FALSE;
  }
  if (g_wmxlnk.ControlDevice) {
    IoDeleteDevice(g_wmxlnk.ControlDevice);
    g_wmxlnk.ControlDevice = nullptr;
  }
  NDIS_HANDLE protocol = g_wmxlnk.ProtocolHandle;
  g_wmxlnk.ProtocolHandle = nullptr;
  // NDIS unbinds the adapters that are still bound during this call, so the list, the lock and the
  // handlers in use by the bindings must stay usable until it returns.
  if (protocol) NdisDeregisterProtocolDriver(protocol);
}

}  // namespace

// The status is returned from the parameter and not from the request, which may already be freed
// once IoCompleteRequest returns.
NTSTATUS prvWmxlnkComplete(PIRP irp, NTSTATUS status, ULONG_PTR bytes) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = bytes;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Comes before all else, because unload decides by null handles and LinkCreated what there is to
  // take down.
  RtlZeroMemory(&g_wmxlnk, sizeof(g_wmxlnk));
  g_wmxlnk.DriverObject = driver;
  NdisInitializeEvent(&g_wmxlnk.BindsComplete);

  UNICODE_STRING device_name, link_name;
  RtlInitUnicodeString(&device_name, WMXLNK_DEVICE_NAME);
  RtlInitUnicodeString(&link_name, WMXLNK_LINK_NAME);
  // SYSTEM and administrators only: through the private pass-through a handle can set any
  // OID of the adapter.
  NTSTATUS status = IoCreateDeviceSecure(driver, 0, &device_name, FILE_DEVICE_NETWORK, FILE_DEVICE_SECURE_OPEN, FALSE,
                                         &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, &kWmxlnkDeviceClass, &g_wmxlnk.ControlDevice);
  if (!NT_SUCCESS(status)) {
    g_wmxlnk.ControlDevice = nullptr;
    return status;
  }
  status = IoCreateSymbolicLink(&link_name, &device_name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(g_wmxlnk.ControlDevice);
    g_wmxlnk.ControlDevice = nullptr;
    return status;
  }
  g_wmxlnk.LinkCreated = TRUE;
  // The flag concerns read and write requests. Device-control requests take their buffering from
  // the method bits of the code.
  g_wmxlnk.ControlDevice->Flags |= DO_DIRECT_IO;

  // The list and its lock must be ready before registration, since NDIS may call the bind handler
  // before NdisRegisterProtocolDriver returns.
  InitializeListHead(&g_wmxlnk.OpenList);
  NdisAllocateSpinLock(&g_wmxlnk.GlobalLock);

  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS pc;
  NdisZeroMemory(&pc, sizeof(pc));
  pc.Header.Type = NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS;
  pc.Header.Revision = NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1;
  pc.Header.Size = NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1;
  pc.MajorNdisVersion = 6;
  pc.MinorNdisVersion = 0;
  RtlInitUnicodeString(&pc.Name, WMXLNK_PROTOCOL_NAME);
  pc.BindAdapterHandlerEx = ProtocolBindAdapterEx;
  pc.UnbindAdapterHandlerEx = ProtocolUnbindAdapterEx;
  pc.OpenAdapterCompleteHandlerEx = ProtocolOpenAdapterCompleteEx;
  pc.CloseAdapterCompleteHandlerEx = ProtocolCloseAdapterCompleteEx;
  pc.NetPnPEventHandler = ProtocolNetPnPEvent;
  pc.OidRequestCompleteHandler = ProtocolOidRequestComplete;
  pc.StatusHandlerEx = ProtocolStatusEx;
  pc.ReceiveNetBufferListsHandler = ProtocolReceiveNetBufferLists;
  pc.SendNetBufferListsCompleteHandler = ProtocolSendNetBufferListsComplete;
  if (NdisRegisterProtocolDriver(nullptr, &pc, &g_wmxlnk.ProtocolHandle) != NDIS_STATUS_SUCCESS) {
    // From here the steps above are undone in reverse order, because DriverUnload is not called
    // after a failed DriverEntry.
    g_wmxlnk.ProtocolHandle = nullptr;
    IoDeleteSymbolicLink(&link_name);
    g_wmxlnk.LinkCreated = FALSE;
    IoDeleteDevice(g_wmxlnk.ControlDevice);
    g_wmxlnk.ControlDevice = nullptr;
    return STATUS_UNSUCCESSFUL;
  }

  g_wmxlnk.PartialCancelId = NdisGeneratePartialCancelId();

  // The table can be filled this late because the I/O manager lets nobody open a device created in
  // DriverEntry until DriverEntry has returned.
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

// The caller must already hold a reference, or the global lock under which it found the context in
// the list. Raising a count that has reached 0 would not stop the free.
void WmxlnkRefOpen(WmxlnkOpenContext* context) { InterlockedIncrement(&context->References); }

// The caller must not hold the context's lock and must not touch the context afterwards, as this
// may have been the last reference.
void WmxlnkDerefOpen(WmxlnkOpenContext* context) {
  if (InterlockedDecrement(&context->References) != 0) return;
  // The ring is embedded in the context, so its storage has to go before the context's memory
  // does.
  WmxlnkRingDestroy(&context->Ring);
  NdisFreeSpinLock(&context->Lock);
  ExFreePoolWithTag(context, kWmxlnkPoolTag);
}

// Compares the names byte for byte, without folding case, and length counts bytes. The reference
// is taken before the global lock is dropped, so a context that is found arrives already counted
// and the caller must drop that reference or hand it on.
WmxlnkOpenContext* WmxlnkFindAdapterByName(const UCHAR* name, ULONG length) {
  WmxlnkOpenContext* found = nullptr;
  NdisAcquireSpinLock(&g_wmxlnk.GlobalLock);
  for (LIST_ENTRY* e = g_wmxlnk.OpenList.Flink; e != &g_wmxlnk.OpenList; e = e->Flink) {
    auto* context = CONTAINING_RECORD(e, WmxlnkOpenContext, Links);
    if (context->AdapterName.Buffer && context->AdapterName.Length == length &&
        (length == 0 || NdisEqualMemory(context->AdapterName.Buffer, name, length))) {
      WmxlnkRefOpen(context);
      found = context;
      break;
    }
  }
  NdisReleaseSpinLock(&g_wmxlnk.GlobalLock);
  return found;
}

NTSTATUS prvWmxlnkBindHandle(PFILE_OBJECT file, const UCHAR* name, ULONG length) {
  WmxlnkOpenContext* context = WmxlnkFindAdapterByName(name, length);
  if (!context) return STATUS_OBJECT_NAME_NOT_FOUND;
  NdisAcquireSpinLock(&context->Lock);
  // Claims the handle only while it is unbound. Of two binds racing on one handle one wins, and
  // the other sees a non-null previous value and drops its reference.
  const PVOID previous = InterlockedCompareExchangePointer(&file->FsContext, context, nullptr);
  NdisReleaseSpinLock(&context->Lock);
  if (previous != nullptr) {
    WmxlnkDerefOpen(context);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Has to stay after the exchange: tested earlier, a cleanup running in between would find no
  // context, and the binding would be left in place.
  if (prvWmxlnkHandleCleanedUp(file)) {
    // The handle's cleanup has run: nothing would end what this binding starts.
    NdisAcquireSpinLock(&g_wmxlnk.GlobalLock);
    InterlockedCompareExchangePointer(&file->FsContext, nullptr, context);
    NdisReleaseSpinLock(&g_wmxlnk.GlobalLock);
    WmxlnkDerefOpen(context);
    return STATUS_CANCELLED;
  }
  return STATUS_SUCCESS;  // the find's reference is the handle's
}
