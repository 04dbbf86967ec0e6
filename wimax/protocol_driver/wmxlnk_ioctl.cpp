// The control device's device-control dispatch: decoding, the bound-handle rule, the
// adapter enumeration, the binds-complete wait and the status mapping.
#include "wimax/protocol_driver/wmxlnk_internal.h"

namespace {

// Decodes a device-control request, checks it against a table of served codes and passes it to the
// routine that does the work. The table also says whether a code needs a handle bound to an
// adapter, refuses one or does not care, and that rule is applied before the switch. Handlers give
// back a status and a byte count, with which the request is completed at the end; the indication
// wait is the exception, as its routine completes or pends the request itself. NDIS statuses pass
// through one mapping that the OID code shares.
enum class Binding { None, Required, MustNotBe };

struct WmxlnkCode {
  ULONG Code;
  // With Required a handle without a context gets STATUS_DEVICE_NOT_CONNECTED, with MustNotBe a
  // handle that has one gets STATUS_DEVICE_BUSY, and None skips the check.
  Binding Bound;
};
// The served codes; the reserved ones and any other answer STATUS_NOT_SUPPORTED.
constexpr WmxlnkCode kCodes[] = {
    {IOCTL_WMXLNK_BIND_ADAPTER, Binding::MustNotBe},
    {IOCTL_WMXLNK_QUERY_OID, Binding::Required},
    {IOCTL_WMXLNK_ENUM_ADAPTERS, Binding::None},
    {IOCTL_WMXLNK_WAIT_BINDS_COMPLETE, Binding::None},
    {IOCTL_WMXLNK_SET_OID, Binding::Required},
    {IOCTL_WMXLNK_GET_INTERFACE_VERSION, Binding::None},
    {IOCTL_WMXLNK_REGISTER_STATUS_CODES, Binding::Required},
    {IOCTL_WMXLNK_WAIT_INDICATION, Binding::Required},
    {IOCTL_WMXLNK_CANCEL_WAIT, Binding::Required},
    {IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, Binding::Required},
    {IOCTL_WMXLNK_IS_BOUND, Binding::Required},
    {IOCTL_WMXLNK_CLEAR_STATUS_CODES, Binding::Required},
    {IOCTL_WMXLNK_GET_SAVED_COUNT, Binding::Required},
    {IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE, Binding::Required},
    {IOCTL_WMXLNK_READ_RING_BUFFER, Binding::Required},
    {IOCTL_WMXLNK_RELEASE_READER, Binding::Required},
    {IOCTL_WMXLNK_METHOD_OID, Binding::Required},
};

// The buffer is input and output at once: its first ULONG is the wanted index, counted over
// adapters in the open state, and the reply overwrites it with an entry and two names. A caller
// counts up from 0 until STATUS_NO_MORE_ENTRIES. An adapter that leaves the open state between two
// calls shifts the later indices down by one.
NTSTATUS EnumAdapters(UCHAR* buffer, ULONG input_length, ULONG output_length, ULONG_PTR* bytes) {
  *bytes = 0;
  if (input_length < sizeof(WmxlnkAdapterEntry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (output_length < sizeof(WmxlnkAdapterEntry)) return STATUS_BUFFER_OVERFLOW;
  ULONG index;
  RtlCopyMemory(&index, buffer, sizeof(index));

  NDIS_STATUS status = NDIS_STATUS_ADAPTER_NOT_FOUND;
  ULONG seen = 0;
  // Held for the whole walk so the links stay steady. Each context's lock nests inside it, and the
  // Dpr calls suffice there because this lock has already raised the IRQL.
  NdisAcquireSpinLock(&g_wmxlnk.GlobalLock);
  for (LIST_ENTRY* e = g_wmxlnk.OpenList.Flink; e != &g_wmxlnk.OpenList; e = e->Flink) {
    auto* context = CONTAINING_RECORD(e, WmxlnkOpenContext, Links);
    NdisDprAcquireSpinLock(&context->Lock);
    // The state test comes first, so seen rises for open adapters only. With a closing adapter
    // followed by two open ones, index 1 skips the first on its state, the second because 0 != 1,
    // and takes the third.
    if ((context->State & kWmxlnkStateMask) != kWmxlnkStateOpen || seen++ != index) {
      NdisDprReleaseSpinLock(&context->Lock);
      continue;
    }
    const ULONG name_length = context->AdapterName.Length;
    const ULONG instance_length = context->InstanceName.Length;
    // Each name is followed by a two-byte terminator, hence the 4. Names of 20 and 30 bytes need
    // the entry size plus 54.
    const uint64_t need = uint64_t{sizeof(WmxlnkAdapterEntry)} + name_length + instance_length + 4;
    if (need > output_length) {
      // The walk still ends at this adapter and *bytes stays 0, so the caller learns that the
      // buffer is too small but not the size it needs.
      status = NDIS_STATUS_BUFFER_OVERFLOW;
    } else {
      WmxlnkAdapterEntry entry;
      entry.Index = index;
      entry.AdapterNameOffset = sizeof(WmxlnkAdapterEntry);
      entry.AdapterNameLength = name_length;
      // The 2 skips the first name's terminator: with a name of 20 bytes the second name starts 22
      // bytes after the entry.
      entry.InstanceNameOffset = sizeof(WmxlnkAdapterEntry) + name_length + 2;
      entry.InstanceNameLength = instance_length;
      // Zeroing the tail supplies both terminators, since the copies below write only the bytes of
      // the names.
      RtlZeroMemory(buffer + sizeof(entry), static_cast<SIZE_T>(need) - sizeof(entry));
      RtlCopyMemory(buffer, &entry, sizeof(entry));
      RtlCopyMemory(buffer + entry.AdapterNameOffset, context->AdapterName.Buffer, name_length);
      RtlCopyMemory(buffer + entry.InstanceNameOffset, context->InstanceName.Buffer, instance_length);
      *bytes = entry.InstanceNameOffset + instance_length + 2;
      status = NDIS_STATUS_SUCCESS;
    }
    NdisDprReleaseSpinLock(&context->Lock);
    break;
  }
  NdisReleaseSpinLock(&g_wmxlnk.GlobalLock);
  return prvWmxlnkMapStatus(status);
}

// The output of an out-direct request, mapped; null when there is none or it cannot be mapped.
UCHAR* MapOutput(PIRP irp) {
  if (!irp->MdlAddress) return nullptr;
  return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
}

}  // namespace

// Statuses in the first group go back unchanged. A value without a case becomes
// STATUS_UNSUCCESSFUL, so an adapter's private status does not reach the caller as it is.
NTSTATUS prvWmxlnkMapStatus(NDIS_STATUS status) {
  switch (status) {
    case NDIS_STATUS_SUCCESS:
    case NDIS_STATUS_PENDING:
    case NDIS_STATUS_BUFFER_OVERFLOW:
    case NDIS_STATUS_FAILURE:
    case NDIS_STATUS_RESOURCES:
    case NDIS_STATUS_NOT_SUPPORTED:
      return status;
    case NDIS_STATUS_BUFFER_TOO_SHORT:
      return STATUS_BUFFER_TOO_SMALL;
    case NDIS_STATUS_INVALID_LENGTH:
      return STATUS_INVALID_BUFFER_SIZE;
    case NDIS_STATUS_INVALID_DATA:
      return STATUS_INVALID_PARAMETER;
    // EnumAdapters starts from this status and keeps it when the index is past the last open
    // adapter, which the caller then sees as the ordinary end of the list.
    case NDIS_STATUS_ADAPTER_NOT_FOUND:
      return STATUS_NO_MORE_ENTRIES;
    case NDIS_STATUS_ADAPTER_NOT_READY:
      return STATUS_DEVICE_NOT_READY;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* system_buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);

  const WmxlnkCode* entry = nullptr;
  for (const WmxlnkCode& c : kCodes)
    if (c.Code == code) {
      entry = &c;
      break;
    }
  if (!entry) return prvWmxlnkComplete(irp, STATUS_NOT_SUPPORTED, 0);

  WmxlnkOpenContext* context = prvWmxlnkHandleContext(file);
  if (entry->Bound == Binding::Required && !context) return prvWmxlnkComplete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  // This refuses the plain case early. Two binds that pass it together on one handle are settled
  // by the compare-exchange in prvWmxlnkBindHandle.
  if (entry->Bound == Binding::MustNotBe && context) return prvWmxlnkComplete(irp, STATUS_DEVICE_BUSY, 0);

  // Buffered codes with a length need their system buffer; the I/O manager gives one.
  const bool buffered = (code & 3) == WMXLNK_METHOD_BUFFERED;
  // A buffered request has one system buffer as long as the larger of its two lengths; otherwise
  // the system buffer carries the input alone. With 8 bytes in and 64 out, a buffered code counts
  // 64 and an out-direct one 8.
  const ULONG buffered_length = buffered ? (input_length > output_length ? input_length : output_length) : input_length;
  // A request with no length passes without a buffer, so each handler has to check its lengths
  // before it touches system_buffer.
  if (buffered_length && !system_buffer) return prvWmxlnkComplete(irp, STATUS_INVALID_PARAMETER, 0);

  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR bytes = 0;
  switch (code) {
    case IOCTL_WMXLNK_BIND_ADAPTER:
      status = prvWmxlnkBindHandle(file, system_buffer, input_length);
      break;
    case IOCTL_WMXLNK_QUERY_OID:
      status = prvWmxlnkQueryOid(context, system_buffer, output_length, &bytes);
      break;
    case IOCTL_WMXLNK_SET_OID:
      status = prvWmxlnkSetOid(context, system_buffer, input_length, &bytes);
      break;
    case IOCTL_WMXLNK_METHOD_OID:
      status = prvWmxlnkMethodOid(context, system_buffer, input_length, output_length, &bytes);
      break;
    case IOCTL_WMXLNK_ENUM_ADAPTERS:
      status = EnumAdapters(system_buffer, input_length, output_length, &bytes);
      break;
    case IOCTL_WMXLNK_WAIT_BINDS_COMPLETE:
      // Blocks the calling thread for up to 5000 milliseconds, and returns at once if the event is
      // already set.
      status = NdisWaitEvent(&g_wmxlnk.BindsComplete, 5000) ? STATUS_SUCCESS : STATUS_TIMEOUT;
      break;
    case IOCTL_WMXLNK_GET_INTERFACE_VERSION:
      // This test also keeps out a null system_buffer, which a request with both lengths 0 may
      // have here.
      if (output_length < sizeof(WmxlnkInterfaceVersion)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        const WmxlnkInterfaceVersion version = {{3, 1, 6, 1}};
        RtlCopyMemory(system_buffer, &version, sizeof(version));
        bytes = sizeof(version);
      }
      break;
    case IOCTL_WMXLNK_IS_BOUND:
      break;  // bound, or refused above
    case IOCTL_WMXLNK_REGISTER_STATUS_CODES:
      status = prvWmxlnkRegisterCodes(context, system_buffer, input_length);
      break;
    case IOCTL_WMXLNK_CLEAR_STATUS_CODES:
      prvWmxlnkClearCodes(context);
      break;
    case IOCTL_WMXLNK_WAIT_INDICATION:
      // Completes the request itself, or leaves it pending.
      return prvWmxlnkWaitIndication(context, file, irp, system_buffer, input_length, MapOutput(irp), output_length);
    case IOCTL_WMXLNK_CANCEL_WAIT:
      prvWmxlnkCancelWaitOf(context, file);
      break;
    case IOCTL_WMXLNK_GET_SAVED_COUNT:
      if (output_length < sizeof(ULONG)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        const ULONG count = prvWmxlnkSavedCount(context);
        RtlCopyMemory(system_buffer, &count, sizeof(count));
        bytes = sizeof(count);
      }
      break;
    case IOCTL_WMXLNK_TAKE_ALL_INDICATIONS:
      status = prvWmxlnkTakeAll(context, MapOutput(irp), output_length);
      break;
    case IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE:
      status = prvWmxlnkTakeRange(context, MapOutput(irp), output_length);
      break;
    case IOCTL_WMXLNK_READ_RING_BUFFER: {
      UCHAR* output = MapOutput(irp);
      // A null mapping counts as a failure only when output was asked for. With output_length 0
      // the ring read copies nothing, so a null output is accepted.
      if (output_length && !output)
        status = STATUS_UNSUCCESSFUL;
      else
        status = prvWmxlnkRingReadOf(&context->Ring, file, output, output_length, &bytes);
      break;
    }
    case IOCTL_WMXLNK_RELEASE_READER:
      // Wakes the blocked reader whichever handle it belongs to, while DispatchCleanup wakes only
      // the reader of its own handle.
      WmxlnkRingReleaseReader(&context->Ring);
      break;
    default:
      // Reached only when a code stands in kCodes but has no case in this switch.
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  return prvWmxlnkComplete(irp, status, bytes);
}
