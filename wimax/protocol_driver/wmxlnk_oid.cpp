// OID pass-through: query, set and method requests to the bound adapter, the private
// wrapper of OID 0xFF000000, request ids, and the bracket that lets close and pause wait
// for requests in flight.
#include "wimax/protocol_driver/wmxlnk_internal.h"

namespace {

// One request in flight: NDIS completes it through ProtocolOidRequestComplete.
struct WmxlnkOidRequest {
  // Embedded, so that ProtocolOidRequestComplete can work back from the NDIS_OID_REQUEST pointer
  // to the whole structure.
  NDIS_OID_REQUEST Request;
  NDIS_EVENT Event;
  // Final once Event is set, and read only for a request that pended.
  NDIS_STATUS Status;
};

// Counts the request in when the adapter is open; false (nothing sent) otherwise.
bool EnterOid(WmxlnkOpenContext* context) {
  // The state test and the count are one step under the lock. Code that changes State under the
  // same lock afterwards finds this request counted, and a request that comes later is turned
  // away.
  NdisAcquireSpinLock(&context->Lock);
  const bool open = (context->State & kWmxlnkStateMask) == kWmxlnkStateOpen;
  if (open) InterlockedIncrement(&context->PendingOidRequests);
  NdisReleaseSpinLock(&context->Lock);
  return open;
}

// Must follow each EnterOid that returned true, and only after the request is finished with the
// binding.
void LeaveOid(WmxlnkOpenContext* context) {
  NdisAcquireSpinLock(&context->Lock);
  const LONG left = InterlockedDecrement(&context->PendingOidRequests);
  // With two requests in flight during a close, the first to leave brings the count to 1 and
  // signals nothing; the second brings it to 0 and wakes the closer.
  if ((context->State & kWmxlnkStateMask) == kWmxlnkStateClosing && left == 0 && context->DrainEvent) {
    NdisSetEvent(context->DrainEvent);
    // Forgotten as soon as it is set, so the same event is not signaled a second time.
    context->DrainEvent = nullptr;
  }
  NdisReleaseSpinLock(&context->Lock);
}

void InitRequest(WmxlnkOidRequest* r, NDIS_REQUEST_TYPE type, NDIS_PORT_NUMBER port) {
  // Zeroing first also makes the byte counts read as 0 when a request ends before the adapter has
  // filled them in.
  NdisZeroMemory(&r->Request, sizeof(r->Request));
  r->Request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
  r->Request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
  r->Request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
  r->Request.RequestType = type;
  r->Request.PortNumber = port;
  const uint64_t n = __atomic_add_fetch(&g_wmxlnk.RequestCounter, 1, __ATOMIC_SEQ_CST);
  // The partial cancel id takes the top byte and the counter the 56 bits below it. Id 0x12 with
  // counter 5 gives 0x1200000000000005, and the mask keeps a large counter from running into the
  // id.
  const uint64_t id = (static_cast<uint64_t>(g_wmxlnk.PartialCancelId) << 56) | (n & 0x00FFFFFFFFFFFFFFull);
  r->Request.RequestId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(id));
  NdisInitializeEvent(&r->Event);
  r->Status = NDIS_STATUS_PENDING;
}

// Turns the asynchronous NDIS call into a blocking one, which is what lets callers keep the
// request on their stack. It may wait, so it must run at PASSIVE_LEVEL.
NDIS_STATUS Issue(WmxlnkOpenContext* context, WmxlnkOidRequest* r) {
  NDIS_STATUS status = NdisOidRequest(context->BindingHandle, &r->Request);
  // A status other than pending is final and NDIS does not call the completion handler for it, so
  // waiting then would never end.
  if (status == NDIS_STATUS_PENDING) {
    // Zero means no time limit. Giving up early would leave NDIS with pointers into a stack frame
    // that is gone.
    NdisWaitEvent(&r->Event, 0);
    status = r->Status;
  }
  return status;
}

// Copies the bytes, so p needs no alignment.
inline ULONG ReadU32(const UCHAR* p) {
  ULONG v;
  RtlCopyMemory(&v, p, sizeof(v));
  return v;
}

}  // namespace

// The sum is taken modulo 2^32 and folds each address into its two halves: 0x0000000100000002 adds
// 2 + 1 = 3.
ULONG prvWmxlnkWrapperCheckSum(ULONG data_length, uint64_t bytes_written_address, uint64_t data_address) {
  return static_cast<ULONG>(sizeof(WmxlnkPrivateSetWrapper)) + data_length +
         static_cast<ULONG>(bytes_written_address) + static_cast<ULONG>(bytes_written_address >> 32) +
         static_cast<ULONG>(data_address) + static_cast<ULONG>(data_address >> 32);
}

void ProtocolOidRequestComplete(NDIS_HANDLE, PNDIS_OID_REQUEST request, NDIS_STATUS status) {
  auto* r = CONTAINING_RECORD(request, WmxlnkOidRequest, Request);
  // The status must be stored before the event is set. The waiter may return at once after that,
  // and r lies on its stack, so nothing may touch r after NdisSetEvent.
  r->Status = status;
  NdisSetEvent(&r->Event);
}

// A request_type other than query is sent as a set. When the adapter is not open the result is
// NDIS_STATUS_FAILURE with *bytes at 0 and nothing is sent; otherwise the call blocks until the
// request is done.
NDIS_STATUS WmxlnkQuerySetRequest(WmxlnkOpenContext* context, NDIS_PORT_NUMBER port, ULONG request_type, NDIS_OID oid,
                                  PVOID buffer, ULONG length, ULONG* bytes) {
  *bytes = 0;
  if (!EnterOid(context)) return NDIS_STATUS_FAILURE;
  WmxlnkOidRequest r;
  const bool query = request_type == NdisRequestQueryInformation;
  InitRequest(&r, query ? NdisRequestQueryInformation : NdisRequestSetInformation, port);
  if (query) {
    r.Request.DATA.QUERY_INFORMATION.Oid = oid;
    r.Request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    r.Request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  } else {
    r.Request.DATA.SET_INFORMATION.Oid = oid;
    r.Request.DATA.SET_INFORMATION.InformationBuffer = buffer;
    r.Request.DATA.SET_INFORMATION.InformationBufferLength = length;
  }
  const NDIS_STATUS status = Issue(context, &r);
  // The count is cut to length below: an adapter that reports 20 for a buffer of 16 yields 16, so
  // callers can add their header size without passing the end of their buffer.
  const ULONG done = query ? r.Request.DATA.QUERY_INFORMATION.BytesWritten : r.Request.DATA.SET_INFORMATION.BytesRead;
  *bytes = done < length ? done : length;
  LeaveOid(context);
  return status;
}

// One buffer holds the input and then the output, so it must have room for the longer of the two
// and its input does not survive the call.
NDIS_STATUS WmxlnkMethodRequest(WmxlnkOpenContext* context, NDIS_PORT_NUMBER port, NDIS_OID oid, ULONG method_id,
                                PVOID buffer, ULONG input_length, ULONG output_length, ULONG* bytes_read,
                                ULONG* bytes_written) {
  *bytes_read = *bytes_written = 0;
  if (!EnterOid(context)) return NDIS_STATUS_FAILURE;
  WmxlnkOidRequest r;
  InitRequest(&r, NdisRequestMethod, port);
  r.Request.DATA.METHOD_INFORMATION.Oid = oid;
  r.Request.DATA.METHOD_INFORMATION.MethodId = method_id;
  r.Request.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
  r.Request.DATA.METHOD_INFORMATION.InputBufferLength = input_length;
  r.Request.DATA.METHOD_INFORMATION.OutputBufferLength = output_length;
  const NDIS_STATUS status = Issue(context, &r);
  // Each count is limited by its own length, as the output may be longer or shorter than the
  // input.
  const ULONG read = r.Request.DATA.METHOD_INFORMATION.BytesRead;
  const ULONG written = r.Request.DATA.METHOD_INFORMATION.BytesWritten;
  *bytes_read = read < input_length ? read : input_length;
  *bytes_written = written < output_length ? written : output_length;
  LeaveOid(context);
  return status;
}

// Works in place on the caller's buffer, with the OID in bytes 0 to 3. An ordinary query has the
// port at offset 4 and receives its data at 8; the private OID has no port and its data area
// starts at 4.
NTSTATUS prvWmxlnkQueryOid(WmxlnkOpenContext* context, UCHAR* buffer, ULONG output_length, ULONG_PTR* bytes) {
  *bytes = 0;
  // Twelve bytes are OID, port and at least four bytes of data, which also keeps both ReadU32
  // calls inside the buffer.
  if (output_length < 12) return prvWmxlnkMapStatus(NDIS_STATUS_BUFFER_TOO_SHORT);
  const NDIS_OID oid = ReadU32(buffer);
  NDIS_STATUS status;
  ULONG done = 0;
  if (oid == WMXLNK_OID_PRIVATE) {
    const ULONG data_length = output_length - 4;
    // Written through the address stored in the wrapper, so it is volatile to make the compiler
    // read it again after the request.
    volatile ULONG written = 0;
    WmxlnkPrivateSetWrapper wrapper;
    NdisZeroMemory(&wrapper, sizeof(wrapper));
    wrapper.Size = sizeof(wrapper);
    wrapper.Oid = WMXLNK_OID_PRIVATE;
    wrapper.Magic = WMXLNK_PRIVATE_WRAPPER_MAGIC;
    wrapper.DataLength = data_length;
    wrapper.BytesWritten = reinterpret_cast<ULONG_PTR>(&written);
    wrapper.Data = reinterpret_cast<ULONG_PTR>(buffer + 4);
    // Computed last, because it covers the length and the two addresses set above.
    wrapper.CheckSum = prvWmxlnkWrapperCheckSum(data_length, wrapper.BytesWritten, wrapper.Data);
    ULONG read = 0;
    // The query travels as a set whose data is the wrapper, and the answer comes back through the
    // two addresses in it. The wrapper and written may live on the stack because this call blocks
    // until the request is done.
    status = WmxlnkQuerySetRequest(context, 0, NdisRequestSetInformation, WMXLNK_OID_PRIVATE, &wrapper,
                                   sizeof(wrapper), &read);
    if (status == NDIS_STATUS_SUCCESS) {
      // With output_length 64 the data area is 60 bytes: a stored count of 100 is cut to 60 and
      // *bytes becomes 64, while a count of 10 gives 14.
      const ULONG stored = written;
      *bytes = (stored < data_length ? stored : data_length) + 4;
    }
  } else {
    const NDIS_PORT_NUMBER port = ReadU32(buffer + 4);
    status = WmxlnkQuerySetRequest(context, port, NdisRequestQueryInformation, oid, buffer + 8, output_length - 8,
                                   &done);
    // The 8 bytes of OID and port are counted too, so an answer of 4 bytes gives 12. On failure
    // *bytes stays 0 and no data goes back.
    if (status == NDIS_STATUS_SUCCESS) *bytes = done + 8;
  }
  return prvWmxlnkMapStatus(status);
}

// Uses the layout of an ordinary query: OID, port, then data from offset 8. A set returns no data,
// so *bytes stays 0 and the count in read goes no further.
NTSTATUS prvWmxlnkSetOid(WmxlnkOpenContext* context, UCHAR* buffer, ULONG input_length, ULONG_PTR* bytes) {
  *bytes = 0;
  if (input_length < 12) return prvWmxlnkMapStatus(NDIS_STATUS_BUFFER_TOO_SHORT);
  ULONG read = 0;
  const NDIS_STATUS status = WmxlnkQuerySetRequest(context, ReadU32(buffer + 4), NdisRequestSetInformation,
                                                   ReadU32(buffer), buffer + 8, input_length - 8, &read);
  return prvWmxlnkMapStatus(status);
}

// The header names the lengths of the data behind it, and that one area is input first and output
// afterwards.
NTSTATUS prvWmxlnkMethodOid(WmxlnkOpenContext* context, UCHAR* buffer, ULONG input_length, ULONG output_length,
                            ULONG_PTR* bytes) {
  *bytes = 0;
  if (input_length < kWmxlnkMethodHeaderBytes) return prvWmxlnkMapStatus(NDIS_STATUS_BUFFER_TOO_SHORT);
  WmxlnkMethodOidHeader header;
  RtlCopyMemory(&header, buffer, sizeof(header));
  // In 64 bits: a length near 2^32 must not wrap past the check.
  if (uint64_t{kWmxlnkMethodHeaderBytes} + header.InputLength > input_length ||
      uint64_t{kWmxlnkMethodHeaderBytes} + header.OutputLength > output_length)
    return prvWmxlnkMapStatus(NDIS_STATUS_BUFFER_TOO_SHORT);
  // Both lengths now fit behind the header. InputLength 8 with OutputLength 16 needs at least the
  // header plus 8 bytes in and the header plus 16 out.
  ULONG read = 0, written = 0;
  const NDIS_STATUS status =
      WmxlnkMethodRequest(context, header.PortNumber, header.Oid, header.MethodId, buffer + kWmxlnkMethodHeaderBytes,
                          header.InputLength, header.OutputLength, &read, &written);
  // The header stays in front of the output, so it is part of the count returned.
  if (status == NDIS_STATUS_SUCCESS) *bytes = written + kWmxlnkMethodHeaderBytes;
  return prvWmxlnkMapStatus(status);
}
