// Binding to WiMAX adapters: bind, open, close with the drain of OID requests in flight,
// unbind, and the answers to network PnP events.
#include "wimax/protocol_driver/wmxlnk_internal.h"

namespace {

// Ties one open context to one adapter from bind to unbind. A bind puts the context on the global
// open list, opens the adapter, creates the ring and only then marks the state open. Unbind and a
// failed open share WmxlnkCloseAdapter, which drains OID requests, closes the binding, fails the
// pending wait, unlinks the context and drops the list's reference. Opens and closes that NDIS
// leaves pending are waited out on one shared event, so both paths finish synchronously. State
// changes are made under the context lock; list and adapter name changes under the global lock.
NDIS_MEDIUM g_medium_array[] = {NdisMedium802_3, NdisMediumNative802_11};
NET_FRAME_TYPE g_frame_type_array[] = {0x888E, 0x8100};

// The caller holds the context lock, since this is a read-modify-write. Bits above the low nibble
// survive: 0x14 with nibble 8 becomes 0x18.
void SetStateNibble(WmxlnkOpenContext* context, ULONG nibble) {
  context->State = (context->State & ~kWmxlnkStateMask) | nibble;
}

}  // namespace

NDIS_STATUS ProtocolBindAdapterEx(NDIS_HANDLE, NDIS_HANDLE bind_context, PNDIS_BIND_PARAMETERS parameters) {
  // Refused before anything is allocated, so there is nothing to undo.
  if (!parameters || parameters->PhysicalMediumType != NdisPhysicalMediumWiMax) return STATUS_UNSUCCESSFUL;

  auto* context = static_cast<WmxlnkOpenContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WmxlnkOpenContext), kWmxlnkPoolTag));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  // Later code relies on the zeroes: reference count 0, state closed, no drain event and no
  // pending wait.
  RtlZeroMemory(context, sizeof(*context));
  NdisAllocateSpinLock(&context->Lock);
  NdisAllocateSpinLock(&context->Ring.Lock);
  NdisInitializeEvent(&context->OpenCloseEvent);
  NdisInitializeEvent(&context->Ring.DataEvent);

  // Locks and events are ready before the insertion, because a name lookup can reach the context
  // as soon as it is listed.
  WmxlnkRefOpen(context);  // the open list's
  NdisAcquireSpinLock(&g_wmxlnk.GlobalLock);
  InsertTailList(&g_wmxlnk.OpenList, &context->Links);
  NdisReleaseSpinLock(&g_wmxlnk.GlobalLock);
  // A failed open drops the list's reference inside WmxlnkCloseAdapter. With no other holder the
  // count then goes 2, 1, and 0 at the drop below; after a successful open the list's reference
  // remains for the unbind.
  WmxlnkRefOpen(context);  // for the duration of the open

  const NDIS_STATUS status = WmxlnkOpenAdapter(context, parameters, bind_context);
  WmxlnkDerefOpen(context);
  return status;
}

NDIS_STATUS WmxlnkOpenAdapter(WmxlnkOpenContext* context, PNDIS_BIND_PARAMETERS parameters,
                              NDIS_HANDLE bind_context) {
  NdisAcquireSpinLock(&context->Lock);
  SetStateNibble(context, kWmxlnkStateOpening);
  NdisReleaseSpinLock(&context->Lock);

  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool opened = false;
  const NDIS_STRING* name = parameters->AdapterName;
  const USHORT name_length = name ? name->Length : 0;
  // Length counts bytes, so the 2 extra hold the terminator. A 6-byte name takes 8 bytes and its
  // zero goes to copy[3]; a missing name becomes an empty string.
  auto* copy = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, name_length + 2u, kWmxlnkPoolTag));
  if (!copy) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    if (name_length) RtlCopyMemory(copy, name->Buffer, name_length);
    copy[name_length / 2] = 0;
    // The context is on the open list already: name lookups read the name under the global lock.
    NdisAcquireSpinLock(&g_wmxlnk.GlobalLock);
    context->AdapterName.Buffer = copy;
    context->AdapterName.Length = name_length;
    context->AdapterName.MaximumLength = static_cast<USHORT>(name_length + 2u);
    NdisReleaseSpinLock(&g_wmxlnk.GlobalLock);

    NDIS_OPEN_PARAMETERS open;
    NdisZeroMemory(&open, sizeof(open));
    UINT selected = 0;
    open.Header.Type = NDIS_OBJECT_TYPE_OPEN_PARAMETERS;
    open.Header.Revision = NDIS_OPEN_PARAMETERS_REVISION_1;
    open.Header.Size = sizeof(NDIS_OPEN_PARAMETERS);
    open.AdapterName = &context->AdapterName;
    open.MediumArray = g_medium_array;
    open.MediumArraySize = sizeof(g_medium_array) / sizeof(g_medium_array[0]);
    open.SelectedMediumIndex = &selected;
    open.FrameTypeArray = g_frame_type_array;
    open.FrameTypeArraySize = sizeof(g_frame_type_array) / sizeof(g_frame_type_array[0]);

    // Reset before the call, not after it: the completion may run before the wait starts, and a
    // later reset would erase its signal.
    NdisResetEvent(&context->OpenCloseEvent);
    status = NdisOpenAdapterEx(g_wmxlnk.ProtocolHandle, context, &open, bind_context, &context->BindingHandle);
    if (status == NDIS_STATUS_PENDING) {
      NdisWaitEvent(&context->OpenCloseEvent, 0);
      status = context->OpenCloseStatus;
    }
    // Remembered apart from status, because a ring failure after this point still leaves a binding
    // to close.
    if (status == NDIS_STATUS_SUCCESS) {
      opened = true;
      status = WmxlnkRingCreate(&context->Ring);
    }
    if (status == NDIS_STATUS_SUCCESS) {
      NdisQueryAdapterInstanceName(&context->InstanceName, context->BindingHandle);
      NdisAcquireSpinLock(&context->Lock);
      SetStateNibble(context, kWmxlnkStateOpen);
      NdisReleaseSpinLock(&context->Lock);
      return NDIS_STATUS_SUCCESS;
    }
  }

  // Without an opened binding the state becomes open-failed, so WmxlnkCloseAdapter skips the drain
  // and the NDIS close and only unlinks and releases the context.
  NdisAcquireSpinLock(&context->Lock);
  if (opened)
    SetStateNibble(context, kWmxlnkStateOpen);  // so that the close below closes it
  else if ((context->State & kWmxlnkStateMask) == kWmxlnkStateOpening)
    SetStateNibble(context, kWmxlnkStateOpenFailed);
  NdisReleaseSpinLock(&context->Lock);
  WmxlnkCloseAdapter(context);
  return status;
}

void WmxlnkCloseAdapter(WmxlnkOpenContext* context) {
  // Lives on this stack frame, so the function must not go on until DrainEvent is null again; the
  // loop below checks that under the lock, even after a wake-up.
  NDIS_EVENT drain;
  bool close = false;
  NdisAcquireSpinLock(&context->Lock);
  if ((context->State & kWmxlnkStateMask) == kWmxlnkStateOpen) {
    // Leaving the open state and reading the count under one lock hold means later requests are
    // refused and the count can only fall. At zero no event is set and the loop ends on its first
    // pass.
    SetStateNibble(context, kWmxlnkStateClosing);
    close = true;
    if (context->PendingOidRequests > 0) {
      NdisInitializeEvent(&drain);
      context->DrainEvent = &drain;
    }
  }
  NdisReleaseSpinLock(&context->Lock);

  if (close) {
    // The last request to finish signals the event and forgets it, under the lock.
    for (;;) {
      NdisAcquireSpinLock(&context->Lock);
      const bool waiting = context->DrainEvent != nullptr;
      NdisReleaseSpinLock(&context->Lock);
      if (!waiting) break;
      NdisWaitEvent(&drain, 0);
    }
    // The open's completion may have left this event signalled, which would end the wait below at
    // once.
    NdisResetEvent(&context->OpenCloseEvent);
    if (NdisCloseAdapterEx(context->BindingHandle) == NDIS_STATUS_PENDING) NdisWaitEvent(&context->OpenCloseEvent, 0);
    context->BindingHandle = nullptr;

    NdisAcquireSpinLock(&context->Lock);
    SetStateNibble(context, kWmxlnkStateClosed);
    // Cookie 0 is ignored here, as any owner's wait is taken. The request is completed only after
    // the lock is released.
    PIRP wait = prvWmxlnkTakeWait(context, 0, true);
    NdisReleaseSpinLock(&context->Lock);
    if (wait) prvWmxlnkFinishWait(wait, STATUS_UNSUCCESSFUL, 0);
  }

  NdisAcquireSpinLock(&g_wmxlnk.GlobalLock);
  RemoveEntryList(&context->Links);
  // Leaves the entry pointing at itself, so a repeated removal would touch no neighbour.
  InitializeListHead(&context->Links);
  // Freed under the global lock: name lookups read the name while walking the list.
  WCHAR* name = context->AdapterName.Buffer;
  // Once the pointer is cleared under the lock, no lookup can pick the buffer up, so the free can
  // follow the release.
  context->AdapterName.Buffer = nullptr;
  context->AdapterName.Length = context->AdapterName.MaximumLength = 0;
  NdisReleaseSpinLock(&g_wmxlnk.GlobalLock);
  if (name) ExFreePoolWithTag(name, kWmxlnkPoolTag);

  NdisAcquireSpinLock(&context->Lock);
  PVOID instance = context->InstanceName.Buffer;
  context->InstanceName.Buffer = nullptr;
  context->InstanceName.Length = context->InstanceName.MaximumLength = 0;
  NdisReleaseSpinLock(&context->Lock);
  if (instance) NdisFreeMemory(instance, 0, 0);

  WmxlnkDerefOpen(context);  // the open list's
}

void ProtocolOpenAdapterCompleteEx(NDIS_HANDLE binding_context, NDIS_STATUS status) {
  auto* context = static_cast<WmxlnkOpenContext*>(binding_context);
  // Stored before the event is set, because the woken opener reads it straight away.
  context->OpenCloseStatus = status;
  NdisSetEvent(&context->OpenCloseEvent);
}

void ProtocolCloseAdapterCompleteEx(NDIS_HANDLE binding_context) {
  auto* context = static_cast<WmxlnkOpenContext*>(binding_context);
  NdisSetEvent(&context->OpenCloseEvent);
}

NDIS_STATUS ProtocolUnbindAdapterEx(NDIS_HANDLE, NDIS_HANDLE binding_context) {
  WmxlnkCloseAdapter(static_cast<WmxlnkOpenContext*>(binding_context));
  // Never pending: the close has already waited for its own completion.
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ProtocolNetPnPEvent(NDIS_HANDLE binding_context, NET_PNP_EVENT_NOTIFICATION* notification) {
  // The unsigned cast makes a negative event value large, so the range check refuses it too.
  // Accepted events without a branch below just succeed.
  const ULONG event = static_cast<ULONG>(notification->NetPnPEvent.NetEvent);
  if (event > NetEventRestart) return STATUS_NOT_SUPPORTED;
  if (event == NetEventBindsComplete) {
    NdisSetEvent(&g_wmxlnk.BindsComplete);
  } else if (event == NetEventPause && binding_context) {
    // Polls once a second (the sleep is in microseconds), so the pause can be answered up to about
    // a second after the last request ends.
    auto* context = static_cast<WmxlnkOpenContext*>(binding_context);
    while (ReadLongAcquire(&context->PendingOidRequests) > 0) NdisMSleep(1000000);
  }
  return NDIS_STATUS_SUCCESS;
}

void ProtocolReceiveNetBufferLists(NDIS_HANDLE, NET_BUFFER_LIST*, NDIS_PORT_NUMBER, ULONG, ULONG) {}

void ProtocolSendNetBufferListsComplete(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}
