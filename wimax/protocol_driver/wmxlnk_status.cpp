// Status indications: the registered codes, the store of saved records, the one pending
// wait with its cancel routine, and the control codes that read them.
#include "wimax/protocol_driver/wmxlnk_internal.h"

namespace {

// Carries status indications from the adapter to the requests that ask for them. ProtocolStatusEx
// is the source: under the context lock it saves a record for a registered code, fills the parked
// wait if that wait lists the code, and passes stream data to the ring. A wait is answered from
// the saved records when one matches and is otherwise parked with a cancel routine, one per
// adapter at a time. Saved records stay until a take call removes them, and requests are completed
// after the lock is dropped.
bool ListHas(const WmxlnkStatusCodeList& list, ULONG code) {
  const ULONG count = list.Count < kWmxlnkMaxStatusCodes ? list.Count : kWmxlnkMaxStatusCodes;
  for (ULONG i = 0; i < count; i++)
    if (list.Codes[i] == code) return true;
  return false;
}

// The caller must have cut length to the size of Data; nothing is checked here.
void CopyRecord(WmxlnkIndicationRecord* record, ULONG code, const UCHAR* data, ULONG length) {
  record->StatusCode = code;
  if (length) RtlCopyMemory(record->Data, data, length);
  record->Length = length;
}

// Runs with the cancel spin lock held, as the I/O manager calls it.
void WmxlnkCancelWait(PDEVICE_OBJECT, PIRP irp) {
  // Released first, so that the context lock is not taken inside the system-wide cancel lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* context = static_cast<WmxlnkOpenContext*>(irp->Tail.Overlay.DriverContext[0]);
  NdisAcquireSpinLock(&context->Lock);
  // The slot may have been emptied already, or hold a newer wait, so it is cleared only if it
  // still names this request.
  if (context->PendingWait.Irp == irp) context->PendingWait.Irp = nullptr;
  NdisReleaseSpinLock(&context->Lock);
  prvWmxlnkComplete(irp, STATUS_CANCELLED, 0);
}

}  // namespace

// Call with context->Lock held. It empties the slot, which lets the next wait in, but does not
// complete the request: that is the caller's job once the lock is released.
PIRP prvWmxlnkTakeWait(WmxlnkOpenContext* context, ULONG cookie, bool any_owner) {
  PIRP irp = context->PendingWait.Irp;
  if (!irp || (!any_owner && context->PendingWait.Cookie != cookie)) return nullptr;
  context->PendingWait.Irp = nullptr;
  context->PendingWait.Output = nullptr;
  return irp;
}

void prvWmxlnkFinishWait(PIRP irp, NTSTATUS status, ULONG_PTR bytes) {
  // A null routine means the cancel routine has been called: it completes the request.
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;
  prvWmxlnkComplete(irp, status, bytes);
}

void ProtocolStatusEx(NDIS_HANDLE binding_context, NDIS_STATUS_INDICATION* indication) {
  auto* context = static_cast<WmxlnkOpenContext*>(binding_context);
  if (!context || !indication || indication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION ||
      indication->Header.Size != NDIS_SIZEOF_STATUS_INDICATION_REVISION_1)
    return;
  const auto* data = static_cast<const UCHAR*>(indication->StatusBuffer);
  const ULONG length = indication->StatusBufferSize;
  if (!data && length) return;  // a size without a buffer: nothing to copy from
  const ULONG code = static_cast<ULONG>(indication->StatusCode);
  // Only the record is cut to this length; the ring below gets the whole payload.
  const ULONG kept = length < kWmxlnkIndicationDataBytes ? length : kWmxlnkIndicationDataBytes;

  NdisAcquireSpinLock(&context->Lock);
  // When the store is full the new indication is not saved and the older ones stay.
  if (context->SavedCount < kWmxlnkMaxSavedIndications && ListHas(context->RegisteredCodes, code))
    CopyRecord(&context->SavedIndications[context->SavedCount++], code, data, kept);
  PIRP wait = nullptr;
  // Independent of the store: one indication can be saved and finish the wait as well. The wait's
  // own list decides here, not the registered codes.
  if (context->PendingWait.Irp && ListHas(context->PendingWait.Codes, code)) {
    // The record is written before the request is taken and completed, because the mapping behind
    // Output ends with the request.
    CopyRecord(context->PendingWait.Output, code, data, kept);
    wait = prvWmxlnkTakeWait(context, 0, true);
  }
  if (code == WMXLNK_STATUS_STREAM_DATA) {
    // Context lock first, then ring lock, as in DispatchCleanup. Taking them the other way round
    // anywhere could deadlock.
    NdisDprAcquireSpinLock(&context->Ring.Lock);
    WmxlnkRingAppend(&context->Ring, data, length);
    NdisDprReleaseSpinLock(&context->Ring.Lock);
  }
  NdisReleaseSpinLock(&context->Lock);
  if (wait) prvWmxlnkFinishWait(wait, STATUS_SUCCESS, sizeof(WmxlnkIndicationRecord));
}

// Adds to the codes already registered, all or none of them. The list belongs to the context, so
// handles bound to the same adapter share it, and a code registered twice uses two slots.
NTSTATUS prvWmxlnkRegisterCodes(WmxlnkOpenContext* context, const UCHAR* input, ULONG input_length) {
  if (input_length < sizeof(WmxlnkStatusCodeList)) return STATUS_BUFFER_TOO_SMALL;
  ULONG count;
  RtlCopyMemory(&count, input + offsetof(WmxlnkStatusCodeList, Count), sizeof(count));
  NTSTATUS status = STATUS_SUCCESS;
  NdisAcquireSpinLock(&context->Lock);
  WmxlnkStatusCodeList& list = context->RegisteredCodes;
  // Compared with the room left instead of adding, so a count of 0xFFFFFFFF cannot wrap. With 3
  // slots left, a request for 4 is refused and stores nothing. This relies on list.Count staying
  // within the maximum.
  if (count > kWmxlnkMaxStatusCodes - list.Count) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    RtlCopyMemory(&list.Codes[list.Count], input, count * sizeof(ULONG));
    list.Count += count;
  }
  NdisReleaseSpinLock(&context->Lock);
  return status;
}

void prvWmxlnkClearCodes(WmxlnkOpenContext* context) {
  NdisAcquireSpinLock(&context->Lock);
  // Saved records and a parked wait are left as they are.
  context->RegisteredCodes.Count = 0;
  NdisReleaseSpinLock(&context->Lock);
}

NTSTATUS prvWmxlnkWaitIndication(WmxlnkOpenContext* context, PFILE_OBJECT file, PIRP irp, const UCHAR* input,
                                 ULONG input_length, UCHAR* output, ULONG output_length) {
  if (input_length < sizeof(WmxlnkStatusCodeList) || output_length < sizeof(WmxlnkIndicationRecord))
    return prvWmxlnkComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  NTSTATUS status = STATUS_PENDING;
  NdisAcquireSpinLock(&context->Lock);
  const ULONG state = context->State & kWmxlnkStateMask;
  if (context->PendingWait.Irp) {
    status = STATUS_ALREADY_COMMITTED;
  } else if (prvWmxlnkHandleCleanedUp(file)) {
    status = STATUS_CANCELLED;  // its cleanup has run: nothing would cancel the wait
  } else if (state != kWmxlnkStateOpen && state != kWmxlnkStateClosing) {
    status = STATUS_UNSUCCESSFUL;  // the close completes only the wait pending when it runs
  } else if (!input || !output) {
    status = STATUS_NO_MEMORY;
  } else {
    // The list is copied into the slot because ProtocolStatusEx compares against it after this
    // call has returned. Writing it before the wait is accepted disturbs nobody, as the slot was
    // found empty above.
    WmxlnkStatusCodeList& codes = context->PendingWait.Codes;
    RtlCopyMemory(&codes, input, sizeof(codes));
    if (codes.Count > kWmxlnkMaxStatusCodes) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      // The order of the caller's codes comes before the age of the records: with codes A, B and
      // saved records B, A, the record of A is returned.
      for (ULONG i = 0; i < codes.Count && status == STATUS_PENDING; i++)
        for (ULONG j = 0; j < context->SavedCount; j++)
          if (context->SavedIndications[j].StatusCode == codes.Codes[i]) {
            // Copied but not removed, so the same wait issued again is answered from this record
            // until a take call clears it.
            RtlCopyMemory(output, &context->SavedIndications[j], sizeof(WmxlnkIndicationRecord));
            status = STATUS_SUCCESS;
            break;
          }
      if (status == STATUS_PENDING) {
        bool registered = false;
        // One registered code is enough to let the wait park. An empty list has none and ends in
        // STATUS_NO_MATCH.
        for (ULONG i = 0; i < codes.Count && !registered; i++) registered = ListHas(context->RegisteredCodes, codes.Codes[i]);
        if (!registered) status = STATUS_NO_MATCH;
      }
    }
  }
  if (status != STATUS_PENDING) {
    NdisReleaseSpinLock(&context->Lock);
    return prvWmxlnkComplete(irp, status, status == STATUS_SUCCESS ? sizeof(WmxlnkIndicationRecord) : 0);
  }

  // The slot and DriverContext are filled before the cancel routine is set, because that routine
  // reads both.
  context->PendingWait.Cookie = prvWmxlnkHandleCookie(file);
  context->PendingWait.Irp = irp;
  context->PendingWait.Output = reinterpret_cast<WmxlnkIndicationRecord*>(output);
  irp->Tail.Overlay.DriverContext[0] = context;
  // Once marked, the request must be answered with STATUS_PENDING, even when it is completed a few
  // lines below.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, WmxlnkCancelWait);
  // A cancel that came before the routine was set did not call it. Getting the routine back means
  // it will not run, so the request is finished here; getting null means it is already on its way
  // and completes the request itself.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    prvWmxlnkTakeWait(context, 0, true);
    NdisReleaseSpinLock(&context->Lock);
    prvWmxlnkComplete(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  NdisReleaseSpinLock(&context->Lock);
  return STATUS_PENDING;
}

void prvWmxlnkCancelWaitOf(WmxlnkOpenContext* context, PFILE_OBJECT file) {
  NdisAcquireSpinLock(&context->Lock);
  // Takes the wait only if this handle issued it. Otherwise nothing happens, and the control code
  // still succeeds.
  PIRP wait = prvWmxlnkTakeWait(context, prvWmxlnkHandleCookie(file), false);
  NdisReleaseSpinLock(&context->Lock);
  if (wait) prvWmxlnkFinishWait(wait, STATUS_CANCELLED, 0);
}

NTSTATUS prvWmxlnkTakeAll(WmxlnkOpenContext* context, UCHAR* output, ULONG output_length) {
  if (output_length < sizeof(WmxlnkTakeAllBuffer)) return STATUS_BUFFER_TOO_SMALL;
  if (!output) return STATUS_NO_MEMORY;
  auto* out = reinterpret_cast<WmxlnkTakeAllBuffer*>(output);
  NdisAcquireSpinLock(&context->Lock);
  // Copying and resetting share one hold of the lock, so an indication arriving meanwhile is saved
  // afterwards instead of being wiped uncopied.
  RtlCopyMemory(out->Records, context->SavedIndications, sizeof(out->Records));
  out->Count = kWmxlnkMaxSavedIndications;
  context->SavedCount = 0;
  NdisReleaseSpinLock(&context->Lock);
  return STATUS_SUCCESS;
}

NTSTATUS prvWmxlnkTakeRange(WmxlnkOpenContext* context, UCHAR* output, ULONG output_length) {
  if (output_length < sizeof(WmxlnkTakeRangeBuffer)) return STATUS_BUFFER_TOO_SMALL;
  if (!output) return STATUS_NO_MEMORY;
  auto* out = reinterpret_cast<WmxlnkTakeRangeBuffer*>(output);
  // The range comes in through the mapped output buffer, which the caller can still change.
  // Reading each bound once makes the check and the copies use the same values.
  const uint64_t first = out->First;
  const uint64_t end = uint64_t{out->Last} + 1;  // in 64 bits: last 0xFFFFFFFF must not wrap to 0
  NTSTATUS status = STATUS_SUCCESS;
  NdisAcquireSpinLock(&context->Lock);
  const ULONG count = context->SavedCount;
  // Last is inclusive and end is one past it. With three records saved, First 3 and Last 2 give an
  // empty take that succeeds, while First 4 and Last 2 are refused.
  if (first > end || end > count) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    const ULONG n = static_cast<ULONG>(end - first);
    RtlCopyMemory(out->Records, &context->SavedIndications[first], n * sizeof(WmxlnkIndicationRecord));
    out->Count = n;
    // Closes the gap, with a move because the two areas may overlap. With 5 saved and the range 1
    // to 2, end is 3 and n is 2: records 3 and 4 move to 1 and 2, and SavedCount becomes 3.
    RtlMoveMemory(&context->SavedIndications[first], &context->SavedIndications[end],
                  (count - end) * sizeof(WmxlnkIndicationRecord));
    context->SavedCount = count - n;
  }
  NdisReleaseSpinLock(&context->Lock);
  return status;
}

// The count may be out of date as soon as the lock is dropped, which is why prvWmxlnkTakeRange
// checks its range against the current one.
ULONG prvWmxlnkSavedCount(WmxlnkOpenContext* context) {
  NdisAcquireSpinLock(&context->Lock);
  const ULONG count = context->SavedCount;
  NdisReleaseSpinLock(&context->Lock);
  return count;
}
