// wmxlnk internals: the open context of a bound adapter, the globals, and the helpers the
// driver's files share.
#pragma once

#include "platform/kernel/io.h"
#include "platform/ndis/protocol.h"
#include "wimax/protocol_driver/wmxlnk.h"

constexpr ULONG kWmxlnkPoolTag = PoolTag("Wmxt");

// Low nibble of WmxlnkOpenContext::State.
enum : ULONG {
  kWmxlnkStateClosed = 0,
  kWmxlnkStateOpening = 1,
  kWmxlnkStateOpenFailed = 2,
  kWmxlnkStateOpen = 4,
  kWmxlnkStateClosing = 8,
};
constexpr ULONG kWmxlnkStateMask = 0xF;

// The one request that waits for the next indication of chosen codes.
struct WmxlnkPendingWait {
  ULONG Cookie;                     // handle that waits (valid while Irp is set)
  PIRP Irp;                         // null when no wait is pending
  WmxlnkIndicationRecord* Output;   // the request's mapped output record
  WmxlnkStatusCodeList Codes;       // awaited codes
};

// The stream of WMXLNK_STATUS_STREAM_DATA payloads. Holds at most Size - 1 bytes;
// ReadIndex == WriteIndex means empty.
struct WmxlnkRingBuffer {
  NDIS_SPIN_LOCK Lock;
  UCHAR* Storage;  // Size bytes, null once destroyed
  ULONG ReadIndex;
  ULONG WriteIndex;
  ULONG Size;
  NDIS_EVENT DataEvent;
  BOOLEAN ReaderWaiting;  // a reader asked to be woken by the next append
  BOOLEAN ReaderBusy;     // a reader is between deciding to wait and taking its bytes
  ULONG ReaderCookie;     // handle of that reader
};

struct WmxlnkOpenContext {
  LIST_ENTRY Links;
  ULONG State;
  volatile LONG References;
  NDIS_SPIN_LOCK Lock;
  NDIS_HANDLE BindingHandle;
  volatile LONG PendingOidRequests;
  NDIS_STRING AdapterName;   // NUL-terminated copy, Wmxt pool
  NDIS_STRING InstanceName;  // as NdisQueryAdapterInstanceName allocated it
  NDIS_STATUS OpenCloseStatus;
  NDIS_EVENT OpenCloseEvent;
  NDIS_EVENT* DrainEvent;  // set while closing with OID requests in flight
  WmxlnkPendingWait PendingWait;
  WmxlnkStatusCodeList RegisteredCodes;
  WmxlnkIndicationRecord SavedIndications[kWmxlnkMaxSavedIndications];
  ULONG SavedCount;
  WmxlnkRingBuffer Ring;
};

struct WmxlnkGlobals {
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT ControlDevice;
  BOOLEAN LinkCreated;
  NDIS_HANDLE ProtocolHandle;
  LIST_ENTRY OpenList;
  NDIS_SPIN_LOCK GlobalLock;
  NDIS_EVENT BindsComplete;
  volatile LONG HandleCounter;
  UCHAR PartialCancelId;
  uint64_t RequestCounter;  // interlocked; the low 56 bits of each request id
};
extern WmxlnkGlobals g_wmxlnk;

// ---- Per-handle state, kept in the file object -------------------------------------------
// FsContext: the bound open context (null until bound); FsContext2: the handle cookie, with
// kWmxlnkHandleCleanedUp set by the handle's cleanup before it looks at the binding, bound
// or not. Read and written only interlocked: a bind or a wait may run beside the cleanup.
constexpr ULONG_PTR kWmxlnkHandleCleanedUp = ULONG_PTR{1} << (sizeof(ULONG_PTR) * 8 - 1);
inline WmxlnkOpenContext* prvWmxlnkHandleContext(PFILE_OBJECT file) {
  return static_cast<WmxlnkOpenContext*>(file ? InterlockedCompareExchangePointer(&file->FsContext, nullptr, nullptr)
                                              : nullptr);
}
inline ULONG_PTR prvWmxlnkHandleWord(PFILE_OBJECT file) {
  return reinterpret_cast<ULONG_PTR>(InterlockedCompareExchangePointer(&file->FsContext2, nullptr, nullptr));
}
inline ULONG prvWmxlnkHandleCookie(PFILE_OBJECT file) {
  return file ? static_cast<ULONG>(prvWmxlnkHandleWord(file) & ~kWmxlnkHandleCleanedUp) : 0;
}
inline bool prvWmxlnkHandleCleanedUp(PFILE_OBJECT file) {
  return file && (prvWmxlnkHandleWord(file) & kWmxlnkHandleCleanedUp) != 0;
}
inline void prvWmxlnkMarkCleanedUp(PFILE_OBJECT file) {
  ULONG_PTR word = prvWmxlnkHandleWord(file);
  for (;;) {
    const PVOID seen = InterlockedCompareExchangePointer(
        &file->FsContext2, reinterpret_cast<PVOID>(word | kWmxlnkHandleCleanedUp), reinterpret_cast<PVOID>(word));
    if (reinterpret_cast<ULONG_PTR>(seen) == word) return;
    word = reinterpret_cast<ULONG_PTR>(seen);
  }
}

// ---- Open contexts (wmxlnk_main.cpp) --------------------------------------------------------
// Takes and drops a reference on an open context; the last drop frees it (with its names
// and ring). Any IRQL up to DISPATCH; no lock needed.
void WmxlnkRefOpen(WmxlnkOpenContext* context);
void WmxlnkDerefOpen(WmxlnkOpenContext* context);
// The open context whose adapter name equals the `length` bytes at `name` (exact, case
// kept), with a reference the caller drops; null when none. Takes the global lock.
WmxlnkOpenContext* WmxlnkFindAdapterByName(const UCHAR* name, ULONG length);
NTSTATUS prvWmxlnkBindHandle(PFILE_OBJECT file, const UCHAR* name, ULONG length);
// Completes the request with `status` and `bytes` (the dispatch routines' common end);
// returns `status`.
NTSTATUS prvWmxlnkComplete(PIRP irp, NTSTATUS status, ULONG_PTR bytes);

// ---- Binding (wmxlnk_bind.cpp) ------------------------------------------------------------
NDIS_STATUS ProtocolBindAdapterEx(NDIS_HANDLE driver_context, NDIS_HANDLE bind_context,
                                  PNDIS_BIND_PARAMETERS parameters);
NDIS_STATUS ProtocolUnbindAdapterEx(NDIS_HANDLE unbind_context, NDIS_HANDLE binding_context);
void ProtocolOpenAdapterCompleteEx(NDIS_HANDLE binding_context, NDIS_STATUS status);
void ProtocolCloseAdapterCompleteEx(NDIS_HANDLE binding_context);
NDIS_STATUS ProtocolNetPnPEvent(NDIS_HANDLE binding_context, NET_PNP_EVENT_NOTIFICATION* notification);
void ProtocolReceiveNetBufferLists(NDIS_HANDLE binding_context, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                   ULONG count, ULONG flags);
void ProtocolSendNetBufferListsComplete(NDIS_HANDLE binding_context, NET_BUFFER_LIST* lists, ULONG flags);
NDIS_STATUS WmxlnkOpenAdapter(WmxlnkOpenContext* context, PNDIS_BIND_PARAMETERS parameters,
                              NDIS_HANDLE bind_context);
void WmxlnkCloseAdapter(WmxlnkOpenContext* context);

// ---- Control device (wmxlnk_ioctl.cpp) -------------------------------------------------------
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
// NDIS status of an OID, enumeration or ring operation -> the request's NT status.
NTSTATUS prvWmxlnkMapStatus(NDIS_STATUS status);

// ---- OID pass-through (wmxlnk_oid.cpp) ---------------------------------------------------------
void ProtocolOidRequestComplete(NDIS_HANDLE binding_context, PNDIS_OID_REQUEST request, NDIS_STATUS status);
// Sends one query or set to the bound adapter and waits for its completion, inside the
// pending-OID bracket (refused unless the adapter is open); *bytes is the count written or
// read, at most `length`. PASSIVE_LEVEL; no lock held.
NDIS_STATUS WmxlnkQuerySetRequest(WmxlnkOpenContext* context, NDIS_PORT_NUMBER port, ULONG request_type, NDIS_OID oid,
                                  PVOID buffer, ULONG length, ULONG* bytes);
// As WmxlnkQuerySetRequest for a method request of `method_id` over one buffer of
// `input_length` bytes in and `output_length` out. PASSIVE_LEVEL; no lock held.
NDIS_STATUS WmxlnkMethodRequest(WmxlnkOpenContext* context, NDIS_PORT_NUMBER port, NDIS_OID oid, ULONG method_id,
                                PVOID buffer, ULONG input_length, ULONG output_length, ULONG* bytes_read,
                                ULONG* bytes_written);
// The three OID control codes on a bound handle; each returns the status and sets *bytes.
NTSTATUS prvWmxlnkQueryOid(WmxlnkOpenContext* context, UCHAR* buffer, ULONG output_length, ULONG_PTR* bytes);
NTSTATUS prvWmxlnkSetOid(WmxlnkOpenContext* context, UCHAR* buffer, ULONG input_length, ULONG_PTR* bytes);
NTSTATUS prvWmxlnkMethodOid(WmxlnkOpenContext* context, UCHAR* buffer, ULONG input_length, ULONG output_length,
                            ULONG_PTR* bytes);
// Checksum of a private wrapper whose two pointers are given.
ULONG prvWmxlnkWrapperCheckSum(ULONG data_length, uint64_t bytes_written_address, uint64_t data_address);

// ---- Indications and the ring (wmxlnk_status.cpp) ----------------------------------------------
void ProtocolStatusEx(NDIS_HANDLE binding_context, NDIS_STATUS_INDICATION* indication);
// Allocates and zeroes the ring's 1 MB storage (the lock initialised); NDIS_STATUS_RESOURCES
// without memory. PASSIVE_LEVEL.
NDIS_STATUS WmxlnkRingCreate(WmxlnkRingBuffer* ring);
// Appends under the ring lock (taken inside the adapter lock by the status handler).
void WmxlnkRingAppend(WmxlnkRingBuffer* ring, const UCHAR* data, ULONG length);
// Copies up to `length` bytes out of the ring into `output`, waiting while it is empty
// until data comes or the reader is released (then 0 bytes); one reader at a time
// (STATUS_DEVICE_BUSY for a second). PASSIVE_LEVEL; takes the ring lock.
NTSTATUS WmxlnkRingRead(WmxlnkRingBuffer* ring, ULONG cookie, UCHAR* output, ULONG length, ULONG_PTR* bytes);
// The read of a handle: as WmxlnkRingRead, but it does not wait once the handle is cleaned up.
NTSTATUS prvWmxlnkRingReadOf(WmxlnkRingBuffer* ring, PFILE_OBJECT file, UCHAR* output, ULONG length,
                             ULONG_PTR* bytes);
// Wakes a blocked reader, which returns with what it has. Any IRQL up to DISPATCH; takes
// the ring lock.
void WmxlnkRingReleaseReader(WmxlnkRingBuffer* ring);
// Marks the handle cleaned up and releases the ring's reader when it is the handle's.
// Called with the context lock held; takes the ring lock.
void prvWmxlnkRingCleanupOf(WmxlnkRingBuffer* ring, PFILE_OBJECT file);
// Frees the ring's storage; no reader may be left. PASSIVE_LEVEL.
void WmxlnkRingDestroy(WmxlnkRingBuffer* ring);
// Takes the pending wait off the context when `cookie` owns it (any owner when
// `any_owner`); the caller completes it with prvWmxlnkFinishWait once the lock is released.
// Called with the context lock held.
PIRP prvWmxlnkTakeWait(WmxlnkOpenContext* context, ULONG cookie, bool any_owner);
// Completes a wait taken by prvWmxlnkTakeWait unless its cancel routine owns it now.
void prvWmxlnkFinishWait(PIRP irp, NTSTATUS status, ULONG_PTR bytes);
// Adds the codes of the `input_length`-byte list to those whose indications are saved
// (STATUS_INVALID_PARAMETER for a list that does not fit), and clears them all. Take the
// context lock.
NTSTATUS prvWmxlnkRegisterCodes(WmxlnkOpenContext* context, const UCHAR* input, ULONG input_length);
void prvWmxlnkClearCodes(WmxlnkOpenContext* context);
// Completes the request, or leaves it pending with a cancel routine (STATUS_PENDING).
// `output` is the mapped output (null when missing or not mappable).
NTSTATUS prvWmxlnkWaitIndication(WmxlnkOpenContext* context, PFILE_OBJECT file, PIRP irp, const UCHAR* input,
                                 ULONG input_length, UCHAR* output, ULONG output_length);
// Cancels the pending wait when the handle owns it.
void prvWmxlnkCancelWaitOf(WmxlnkOpenContext* context, PFILE_OBJECT file);
// Copy out and remove the saved indications, all of them or the range the request's first
// bytes name, within `output_length` bytes (the status of the copy); and the number saved.
// Take the context lock.
NTSTATUS prvWmxlnkTakeAll(WmxlnkOpenContext* context, UCHAR* output, ULONG output_length);
NTSTATUS prvWmxlnkTakeRange(WmxlnkOpenContext* context, UCHAR* output, ULONG output_length);
ULONG prvWmxlnkSavedCount(WmxlnkOpenContext* context);
