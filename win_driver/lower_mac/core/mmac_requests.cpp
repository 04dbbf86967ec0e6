// The lower MAC's entry points for the layers above: OID requests and internal commands,
// packets, ordinals, hang check, halt, cleanup, shutdown and reset, and the two calls up.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_internal.h"

namespace {

// Calls from the layer above mostly become flows on the lower MAC's flow processor. OID calls pack
// their arguments into one structure, have the OID mapped to an event and seed the flow with a
// request built from it. Packet, hang, halt and reset calls test the running flag and start their
// events directly, while ordinal calls start no flow and go to the MIB tables. When a packet's
// flow cannot start, a send is completed upward as failed and a return is put on the kept list.
// Halt depends on its order: receive closes first, and the NIC halt event comes last.
bool isRunning(FlowProcessor* fp) { return ReadLongAcquire(&fp->running) == 1; }

// The five OID entry points fill this by position, so a field that is added or moved must be
// matched in each of their initialisers.
struct OidCall {
  ULONG oid;
  PVOID buffer;
  ULONG length;
  ULONG outputLength;
  // For a set this slot carries the caller's bytesRead pointer; only a method call uses both count
  // pointers.
  ULONG* bytesWritten;
  ULONG* methodBytesRead;
  ULONG* bytesNeeded;
  USHORT privateKind;
  USHORT publicKind;
  ULONG port;        // chooses the column
  ULONG storedPort;  // kept in the request
  ULONG eventId;     // from the OID map
};

// Passed to fpRunFlow as the callback that builds the flow's first event; `context` is the OidCall
// that runOidFlow holds.
NDIS_STATUS seedOidRequest(FlowContext* flow, void* context, MacEvent** event) {
  const auto& call = *static_cast<const OidCall*>(context);
  auto* request = static_cast<OidEventRequest*>(cfAllocate(flow, kOidEventRequestLength));
  if (!request) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  request->oid = call.oid;
  request->buffer = call.buffer;
  request->bufferLength = call.length;
  request->outputLength = call.outputLength;
  request->bytesWritten = call.bytesWritten;
  request->methodBytesRead = call.methodBytesRead;
  request->bytesNeeded = call.bytesNeeded;
  // The entry point supplies both kinds and the OID picks one: a query of a private OID gets
  // kOidKindPrivateQuery, any other query kOidKindPublicQuery.
  request->kind = mmacIsPrivateOid(call.oid) ? call.privateKind : call.publicKind;
  // Only the query with a port stores the caller's port here; the set and method calls use theirs
  // for the event lookup and store 0.
  request->port = call.storedPort;
  request->wrappedInMethod = 0;
  *event = cfCreateEvent(flow, call.eventId, 1, request, kOidEventRequestLength);
  if (!*event) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// `call` is taken by value because the lookup below writes the event id into it before the seed
// callback reads it.
NDIS_STATUS runOidFlow(FlowProcessor* fp, OidCall call) {
  if (!fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The handler test runs only after the lookup has filled eventId. An OID with no event, or whose
  // event no enabled handler takes, is refused without starting a flow.
  if (fpGetEventIdForOid(fp, call.oid, call.port, &call.eventId) != NDIS_STATUS_SUCCESS ||
      !emHasEnabledHandler(fp->eventManager, call.eventId))
    return NDIS_STATUS_NOT_SUPPORTED;
  return fpRunFlow(fp, seedOidRequest, &call);
}

// The not-running check of the void entry points; true when a flow may start.
bool runningOrBreadcrumb(FlowProcessor* fp) {
  if (isRunning(fp)) return true;
  BREADCRUMB();
  return false;
}

}  // namespace

NDIS_STATUS mmacAlMpQueryInformation(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesWritten,
                                     ULONG* bytesNeeded) {
  return runOidFlow(fp, {oid, buffer, length, 0, bytesWritten, nullptr, bytesNeeded, kOidKindPrivateQuery,
                         kOidKindPublicQuery, 0, 0, 0});
}

NDIS_STATUS mmacAlMpSetInformation(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                   ULONG* bytesNeeded) {
  return runOidFlow(fp, {oid, buffer, length, 0, bytesRead, nullptr, bytesNeeded, kOidKindPrivateSet,
                         kOidKindPublicSet, 0, 0, 0});
}

NDIS_STATUS mmacAlMpQueryInformationWithPort(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length,
                                             ULONG* bytesWritten, ULONG* bytesNeeded, ULONG port) {
  return runOidFlow(fp, {oid, buffer, length, 0, bytesWritten, nullptr, bytesNeeded, kOidKindPrivateQuery,
                         kOidKindPublicQuery, port, port, 0});
}

NDIS_STATUS mmacAlMpSetInformationWithPort(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                           ULONG* bytesNeeded, ULONG port) {
  return runOidFlow(fp, {oid, buffer, length, 0, bytesRead, nullptr, bytesNeeded, kOidKindPrivateSet,
                         kOidKindPublicSet, port, 0, 0});
}

NDIS_STATUS mmacAlMpMethodInformationWithPort(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG inputLength,
                                              ULONG* bytesWritten, ULONG* bytesNeeded, ULONG outputLength,
                                              ULONG* bytesRead, ULONG port) {
  return runOidFlow(fp, {oid, buffer, inputLength, outputLength, bytesWritten, bytesRead, bytesNeeded,
                         kOidKindPrivateMethod, kOidKindPublicMethod, port, 0, 0});
}

// ---- Packets ---------------------------------------------------------------------------

void mmacAlMpSendPackets(FlowProcessor* fp, PacketQueue* queue, ULONG count) {
  if (!fp || !queue) {
    BREADCRUMB();
    return;
  }
  if (isRunning(fp)) {
    MmacSendRecord record{queue, count};
    // On success the queue is left to the transmit service; the drain below runs only when the
    // flow did not start or did not succeed.
    if (fpStartFlowWithEvent(fp, MMAC_EV_TX_PACKET_ARRAY, 1, &record, sizeof(record)) == NDIS_STATUS_SUCCESS) return;
  } else {
    BREADCRUMB();
  }
  // Whatever the transmit service left in the queue goes back up as failed: no packet is
  // lost, and none is reported as sent.
  FlowProcessor* upper = mmacAlUpperFlowProcessor(fp);
  while (queue->first) {
    // The cast relies on the links being the first member of MacPacket.
    auto* head = reinterpret_cast<MacPacket*>(queue->first);
    // The packet is fully unlinked before it is completed, since the upper layer may reuse it at
    // once. With A and B queued, the first pass makes B the head and count 1; the second clears
    // `last` and brings count to 0.
    queue->first = head->links.next;
    if (queue->first)
      queue->first->prev = nullptr;
    else
      queue->last = nullptr;
    // The count is unsigned, so a decrement at 0 would wrap; the list itself decides when the loop
    // ends.
    if (queue->count > 0) queue->count--;
    head->links.next = nullptr;
    head->links.prev = nullptr;
    head->owningQueue = nullptr;
    hmacAlPtSendComplete(upper, head, NDIS_STATUS_FAILURE);
  }
}

void mmacAlMpReturnPacket(FlowProcessor* fp, MacPacket* packet) {
  if (!fp || !packet) {
    BREADCRUMB();
    return;
  }
  if (!runningOrBreadcrumb(fp) || !mmacAlDeliverReturn(fp, packet)) {
    // The receive service must get every packet back, or its buffers never return to
    // the receive ring: keep it for the next flow that can start.
    mmacAlKeepReturn(fp, packet);
    return;
  }
  // Reached only after a delivery succeeded, so flows can start again and older kept packets get
  // their turn, after the one just returned.
  mmacAlDeliverKeptReturns(fp);
}

// ---- Ordinals --------------------------------------------------------------------------

NDIS_STATUS mmacAlMpQueryOrdinal(FlowProcessor* fp, USHORT ordinal, LONG variableLength, PVOID buffer,
                                 USHORT* length) {
  if (!buffer || !length) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  Mib* mib = fp ? fp->mib : nullptr;
  if (!mib) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // Zero selects the table of ULONG values, anything else the table of variable-length records;
  // each has its own highest ordinal.
  if (!variableLength) {
    if (ordinal > kMmacMaxOrdinal) {
      BREADCRUMB();
      return NDIS_STATUS_INVALID_DATA;
    }
    // A length below 4 cannot take the value.
    if (*length < sizeof(ULONG)) {
      BREADCRUMB();
      *length = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    // Read into a local and copied bytewise, so the caller's buffer needs no alignment.
    ULONG value = 0;
    NDIS_STATUS status = mibOrdTblGet(mib->ordTable, ordinal, &value);
    if (status != NDIS_STATUS_SUCCESS) return status;
    RtlCopyMemory(buffer, &value, sizeof(value));
    *length = sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
  }
  if (ordinal > kMmacMaxVarLenOrdinal) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  // Held until the copy is done: mmacAlMpSetOrdinal takes the same lock, so a record cannot change
  // between the length check and the copy.
  imibAquireTblLock(mib, &lock);
  void* value = nullptr;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  if (mibOrdVarLenTblGet(mib->varLenTable, ordinal, &value) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    result = NDIS_STATUS_FAILURE;
  } else {
    const ULONG stored = value ? mibRecordGetLength(value) : 0;
    // The length must match exactly; a larger buffer is refused too. For a 12-byte record, a
    // caller passing 16 gets 12 back with NDIS_STATUS_INVALID_LENGTH and can ask again. An absent
    // record counts as length 0 and succeeds only for length 0, with nothing copied.
    if (*length != stored) {
      *length = static_cast<USHORT>(stored);
      result = NDIS_STATUS_INVALID_LENGTH;
    } else if (stored) {
      RtlCopyMemory(buffer, value, stored);
    }
  }
  // Every path after the acquire comes through here, so a new early return above would leave the
  // table locked.
  imibReleaseTblLock(mib, &lock);
  return result;
}

NDIS_STATUS mmacAlMpSetOrdinal(FlowProcessor* fp, USHORT ordinal, LONG variableLength, const void* value,
                               ULONG length) {
  Mib* mib = fp ? fp->mib : nullptr;
  if (!mib || !value) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (!variableLength && ordinal <= kMmacMaxOrdinal) {
    // The value is a u32; a shorter buffer cannot hold one.
    if (length < sizeof(ULONG)) {
      BREADCRUMB();
      return NDIS_STATUS_INVALID_DATA;
    }
    // Only the first four bytes count; a longer buffer is accepted and its remainder ignored.
    ULONG word = 0;
    RtlCopyMemory(&word, value, sizeof(word));
    return mibOrdTblSet(mib->ordTable, ordinal, word);
  }
  if (variableLength && ordinal <= kMmacMaxVarLenOrdinal) {
    MibLockRequest lock{};
    lock.varLenTable = mib->varLenTable;
    imibAquireTblLock(mib, &lock);
    NDIS_STATUS status = mibOrdVarLenTblSet(mib->varLenTable, ordinal, static_cast<USHORT>(length), value);
    imibReleaseTblLock(mib, &lock);
    return status;
  }
  // Reached when the ordinal is above the maximum of the table that variableLength selected.
  BREADCRUMB();
  return NDIS_STATUS_INVALID_DATA;
}

// ---- Life cycle ------------------------------------------------------------------------

BOOLEAN mmacAlMpCheckForHang(FlowProcessor* fp) {
  // A missing or stopped flow processor is reported as hung, as is any failure to run the two
  // flows below.
  if (!fp || !isRunning(fp)) {
    BREADCRUMB();
    return TRUE;
  }
  NDIS_STATUS status = fpStartFlowWithEvent(fp, MMAC_EV_CHECK_FOR_HANG, 0, nullptr, 0);
  if (status == NDIS_STATUS_RESOURCES || status == FLOW_PROCESSOR_NOT_RUNNING) BREADCRUMB();
  if (status != NDIS_STATUS_SUCCESS) return TRUE;
  // Starts as hung, so a status flow in which no handler writes an answer still reports a hang.
  UCHAR hung = 1;
  // The record carries a pointer to this local, through which the answer comes back; it is read as
  // soon as the start call returns.
  MmacCheckStatusRecord record{&hung};
  status = fpStartFlowWithEvent(fp, MMAC_EV_CHECK_STATUS, 1, &record, sizeof(record));
  if (status == NDIS_STATUS_RESOURCES || status == FLOW_PROCESSOR_NOT_RUNNING) BREADCRUMB();
  return (status == NDIS_STATUS_SUCCESS && hung != 1) ? FALSE : TRUE;
}

void mmacAlMpHalt(FlowProcessor* fp) {
  if (!fp) return;
  // The receive service frees at halt what it lent upward: no receive flow may still
  // read it on another processor.
  mmacAlCloseReceive(fp);
  if (runningOrBreadcrumb(fp)) fpStartFlowWithEvent(fp, MMAC_EV_HALT, 0, nullptr, 0);
  // Cleared before the cancel; in the other order the flag would still allow timers after the
  // cancel had run.
  WriteLongRelease(&fp->timersAllowed, 0);
  if (fp->eventManager) emCancelAllTimersSync(fp->eventManager);
  // Flows already under way must end before the NIC halt event starts, or they could still be
  // working while the hardware is halted.
  fpWaitForActiveFlows(fp);
  // The flag is read again, as the steps above take time, and without a breadcrumb, since a
  // stopped processor has already left one.
  if (isRunning(fp)) fpStartFlowWithEvent(fp, MMAC_EV_HALT_NIC, 0, nullptr, 0);
}

void mmacAlMpCleanup(FlowProcessor* fp) {
  if (!fp) return;
  if (runningOrBreadcrumb(fp)) fpStartFlowWithEvent(fp, MMAC_EV_CLEANUP, 0, nullptr, 0);
}

void mmacAlMpShutdown(FlowProcessor* fp) {
  if (!fp) return;
  if (runningOrBreadcrumb(fp)) fpStartFlowWithEvent(fp, MMAC_EV_SHUTDOWN, 0, nullptr, 0);
}

NDIS_STATUS mmacAlMpReset(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!isRunning(fp)) {
    BREADCRUMB();
    return FLOW_PROCESSOR_NOT_RUNNING;
  }
  NDIS_STATUS status = fpStartFlowWithEvent(fp, MMAC_EV_RESET_INIT, 0, nullptr, 0);
  // The reset request is started only once the init flow has succeeded; otherwise the caller gets
  // the init status.
  if (status != NDIS_STATUS_SUCCESS) return status;
  return fpStartFlowWithEvent(fp, MMAC_EV_RESET_REQUEST, 1, nullptr, 0);
}

void mmacAlMpIndicateStatus(FlowProcessor* fp, ULONG statusCode, PVOID data, ULONG length) {
  if (!fp || !fp->adapter) return;
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(fp), statusCode, data, length);
}

void mmacAlMpIndicateResetComplete(FlowProcessor* fp, ULONG status) {
  if (!fp || !fp->adapter) return;
  hmacAlPtResetComplete(mmacAlUpperFlowProcessor(fp), status);
}
