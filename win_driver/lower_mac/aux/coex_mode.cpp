// The coexistence service's control side: the system-mode switch with its hand-over of
// the radio, the coexistence OIDs and the diagnostic view record.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/lower_mac/aux/coex_internal.h"

namespace {

// Answers the OID events that read or change coexistence state and decides when a new system mode
// may take effect. Handlers take an OidEventRequest from the event data, check it, then work on
// the CoexServiceContext under CoexLock. A mode set either waits in pendingMode while other radio
// activities are counted, first posts a release when only RF_ON is counted, or is applied
// directly: the table is rebuilt and sent, then RF_ON is requested. Status indications and posted
// events of the switch go out after the lock is dropped, from values copied under it.
OidEventRequest* oidRequestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }
bool isMethod(USHORT kind) { return kind == kOidKindPrivateMethod || kind == kOidKindPublicMethod; }

// The length checks of the two u32 OIDs; success leaves 4 written and needed to the caller.
NDIS_STATUS checkU32Oid(OidEventRequest* r) {
  // Both counts are cleared first, so a refusal that sets no needed length leaves 0 in each of
  // them.
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  // A missing bytesNeeded ends here too, which is why the later branches and reportU32Done write
  // through it without a test.
  if (!r->buffer || !r->bytesNeeded) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (isQuery(r->kind)) {
    // A query also needs bytesWritten. With both pointers present and a bufferLength of 2, the
    // caller gets overflow, 0 written and 4 needed.
    if (!r->bytesWritten || r->bufferLength < sizeof(ULONG)) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
  } else if (isSet(r->kind)) {
    if (r->bufferLength < sizeof(ULONG)) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else if (isMethod(r->kind)) {
    // Output is checked before input: with both lengths 0 the answer is BUFFER_OVERFLOW, not
    // INVALID_LENGTH. Method kinds can pass here, but both u32 handlers then refuse them.
    if (r->outputLength < sizeof(ULONG)) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (r->bufferLength < sizeof(ULONG)) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else {
    return NDIS_STATUS_INVALID_DATA;
  }
  return NDIS_STATUS_SUCCESS;
}

// Call only after checkU32Oid succeeded, because bytesNeeded is written without a null test.
void reportU32Done(OidEventRequest* r) {
  if (r->bytesWritten) *r->bytesWritten = sizeof(ULONG);
  *r->bytesNeeded = sizeof(ULONG);
  if (isMethod(r->kind) && r->methodBytesRead) *r->methodBytesRead = sizeof(ULONG);
}

// Stores the low byte first, one byte at a time, so p needs no alignment: 0x01020304 becomes 04 03
// 02 01.
void writeU32(void* p, ULONG v) {
  auto* b = static_cast<UCHAR*>(p);
  for (int i = 0; i < 4; i++) b[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Success means only that the event was posted, not that the radio was obtained or released.
// Allocation and posting failures both come back as STATUS_UNSUCCESSFUL.
NDIS_STATUS postRequest(FlowContext* flow, ULONG eventId, UCHAR code, UCHAR rfOnFlow) {
  // Posted events keep a pointer to their data: it lives in the flow's arena.
  auto* request = static_cast<CoexRfRequest*>(cfAllocate(flow, sizeof(CoexRfRequest)));
  if (!request) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  request->code = code;
  request->rfOnFlow = rfOnFlow;
  if (cfCreateAndPostEvent(flow, eventId, 0, request, sizeof(CoexRfRequest)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// A set of the system mode (steps 1-4 of the switch).
NDIS_STATUS setSystemMode(CoexServiceContext* c, FlowContext* flow, ULONG mode) {
  // One slot per kind is enough, since each pass of the loop adds at most one report.
  ULONG reports[kCoexKinds];
  ULONG reportCount = 0;
  bool held = false;
  bool rfOnOpen = false;
  {
    CoexLock hold(c);
    // A disabled service, the mode already in use and a mode above 1 all end as success with no
    // state changed, so the OID handler still reports 4 bytes.
    if (!c->enabled || mode == c->currentMode || mode > 1) return NDIS_STATUS_SUCCESS;
    for (ULONG k = 0; k < kCoexKinds; k++) {
      if (!prvCoexCounter(c, k)) continue;
      ULONG report = 0;
      switch (k) {
        case CoexEventKind::UNASSOC_MANUAL_SCAN:
        case CoexEventKind::UNASSOC_AUTO_SCAN:
        case CoexEventKind::ASSOC_MANUAL_SCAN:
        case CoexEventKind::ASSOC_AUTO_SCAN: report = MMAC_STATUS_COEX_SCAN_A7; break;
        // Calibration holds the switch back like the scans do, but has no status to indicate.
        case CoexEventKind::CALIBRATION: break;
        case CoexEventKind::CONNECTION_ESTAB: report = MMAC_STATUS_COEX_RF_BUSY; break;
        case CoexEventKind::ZPAN_ASSOC_LEVEL: report = MMAC_STATUS_COEX_PAN_RF_BUSY; break;
        // This continues the for loop, skipping the hold below. RF_ON takes this path, so it is
        // not mistaken for an activity that must end first.
        default: continue;
      }
      held = true;
      c->switchPending = 1;
      c->pendingMode = mode;
      // Reports are only collected here and are indicated once the lock is released. Two active
      // scan kinds give the same status twice.
      if (report) reports[reportCount++] = report;
    }
    // RF_ON matters only when nothing else holds the switch. The pending mode is recorded under
    // the lock before the release is posted, so it is already in place when that event is handled.
    if (!held && prvCoexCounter(c, CoexEventKind::RF_ON)) {
      rfOnOpen = true;
      c->switchPending = 1;
      c->pendingMode = mode;
    }
  }
  for (ULONG i = 0; i < reportCount; i++) mmacAlMpIndicateStatus(c->head.fp, reports[i], nullptr, 0);
  // The mode stays in pendingMode and nothing is posted. The caller sees success although
  // currentMode is still the old one.
  if (held) return NDIS_STATUS_SUCCESS;
  if (rfOnOpen) return prvCoexCloseXOREnvelope(flow);
  return prvCoexSwitchSystemMode(c, flow, mode);
}

}  // namespace

NDIS_STATUS prvCoexCloseXOREnvelope(FlowContext* flow) {
  return postRequest(flow, MMAC_EV_COEX_RELEASE_RF_LOCAL, COEX_REL_RF_ON, 0);
}

// Applies the mode without looking at the activity counters or the range of mode; setSystemMode
// checks both before its direct call.
NDIS_STATUS prvCoexSwitchSystemMode(CoexServiceContext* c, FlowContext* flow, ULONG mode) {
  CoexPriorityTable table;
  {
    CoexLock hold(c);
    c->pendingMode = kCoexNoPendingMode;
    c->switchPending = 0;
    // Must be set before the table is built, because prvCoexBuildDefaultTable picks its defaults
    // by currentMode.
    c->currentMode = mode;
    c->tableDisabled = 0;
    prvCoexBuildDefaultTable(c);
    table = c->table;
  }
  // Without a MIB the table command is skipped, but the mode change stands and RF_ON is still
  // requested.
  if (c->head.fp->mib)
    prvCoexSendTable(c, flow, table);
  else
    BREADCRUMB();
  // Posted after the table has been handed over for sending. If posting fails, the error is
  // returned with the new mode already in currentMode.
  return postRequest(flow, MMAC_EV_COEX_REQUEST_RF_LOCAL, COEX_REQ_RF_ON, RF_ON_SWITCH_SYSTEM_MODE);
}

void prvCoexIndicateSwitchSystemMode(CoexServiceContext* c, FlowContext*) {
  ULONG mode;
  {
    CoexLock hold(c);
    mode = c->currentMode;
  }
  mmacAlMpIndicateStatus(c->head.fp, VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE, &mode, sizeof(mode));
}

NDIS_STATUS mmacCoexHandleEvVokraOIDSystemMode(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = oidRequestOf(service, flow, event);
  if (!r) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = checkU32Oid(r);
  if (status != NDIS_STATUS_SUCCESS) return status;
  CoexServiceContext* c = prvCoexContextOf(service);
  if (isQuery(r->kind)) {
    ULONG mode;
    {
      CoexLock hold(c);
      mode = c->currentMode;
    }
    writeU32(r->buffer, mode);
  } else if (isSet(r->kind)) {
    // Success covers a switch that is merely pending, so a query right after the set can still
    // return the old mode.
    status = setSystemMode(c, flow, prvCoexReadU32(r->buffer));
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  // On failure both counts keep the 0 that checkU32Oid left.
  if (status == NDIS_STATUS_SUCCESS) reportU32Done(r);
  return status;
}

NDIS_STATUS mmacCoexHandleEvVokraOIDScanErrorCode(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = oidRequestOf(service, flow, event);
  if (!r) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = checkU32Oid(r);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The kind is tested after the lengths: a set with a short buffer gets INVALID_LENGTH, one with
  // a full buffer STATUS_UNSUCCESSFUL.
  if (!isQuery(r->kind)) return STATUS_UNSUCCESSFUL;
  CoexServiceContext* c = prvCoexContextOf(service);
  ULONG code;
  {
    CoexLock hold(c);
    code = c->scanErrorCode;
  }
  writeU32(r->buffer, code);
  reportU32Done(r);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacCoexHandleEvSvOidPriorities(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = oidRequestOf(service, flow, event);
  if (!r) return STATUS_UNSUCCESSFUL;
  if (!r->bytesWritten || !r->bytesNeeded || !r->buffer) return NDIS_STATUS_INVALID_DATA;
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  CoexServiceContext* c = prvCoexContextOf(service);
  if (isQuery(r->kind)) {
    if (r->bufferLength < kCoexPrioritiesQueryLength) {
      *r->bytesNeeded = kCoexPrioritiesQueryLength;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    auto* out = static_cast<UCHAR*>(r->buffer);
    CoexLock hold(c);
    // Packs three bytes per kind and omits the entry's reserved byte, so kind 2 occupies bytes 6
    // to 8. The values come from the table as it stands, forced or diagnostic entries included.
    for (ULONG k = 0; k < kCoexKinds; k++) {
      out[3 * k] = c->table.entries[k].rp;
      out[3 * k + 1] = c->table.entries[k].wp;
      out[3 * k + 2] = c->table.entries[k].flags;
    }
    *r->bytesWritten = kCoexPrioritiesQueryLength;
    return NDIS_STATUS_SUCCESS;
  }
  if (isSet(r->kind)) {
    // A set must match the length exactly, while a query accepts a larger buffer.
    if (r->bufferLength != kCoexPrioritiesSetLength) {
      *r->bytesNeeded = kCoexPrioritiesSetLength;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    return prvSendPrioritiesTableCommand(c, flow, 0, static_cast<const UCHAR*>(r->buffer), r->bufferLength);
  }
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

namespace {

// Shared by the two debug OIDs, which differ only in event and code. The set's buffer is not read,
// and bytesNeeded is 4 even on success.
NDIS_STATUS debugHold(MacService* service, FlowContext* flow, MacEvent* event, ULONG eventId, UCHAR code) {
  OidEventRequest* r = oidRequestOf(service, flow, event);
  if (!r) return STATUS_UNSUCCESSFUL;
  if (!r->bytesWritten || !r->bytesNeeded) return NDIS_STATUS_INVALID_DATA;
  *r->bytesWritten = 0;
  *r->bytesNeeded = sizeof(ULONG);
  if (!isSet(r->kind)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return postRequest(flow, eventId, code, 0);
}

}  // namespace

NDIS_STATUS mmacCoexHandleEvSvOidRequestDebugState(MacService* service, FlowContext* flow, MacEvent* event) {
  return debugHold(service, flow, event, MMAC_EV_COEX_REQUEST_RF_LOCAL, COEX_REQ_DEBUG);
}

NDIS_STATUS mmacCoexHandleEvSvOidReleaseDebugState(MacService* service, FlowContext* flow, MacEvent* event) {
  return debugHold(service, flow, event, MMAC_EV_COEX_RELEASE_RF_LOCAL, COEX_REL_DEBUG);
}

// The event data is a pointer to the view's VornAllocBuffer; the record's address goes
// back through its result slot.
NDIS_STATUS mmacCoexHandleEvVornCoex(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(VornAllocBuffer*)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The event data holds the address of the view, not the view itself, hence the extra
  // dereference.
  VornAllocBuffer* view = *static_cast<VornAllocBuffer* const*>(event->data);
  if (!view || !view->result || !view->base) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  PVOID area = nullptr;
  if (prvVORNallocFromBuffer(view, kCoexVornRecordLength, &area) != NDIS_STATUS_SUCCESS || !area) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *view->result = area;
  auto* out = static_cast<UCHAR*>(area);
  CoexServiceContext* c = prvCoexContextOf(service);
  // Held until the return, so the modes, states, counters and entries in the record belong to one
  // moment.
  CoexLock hold(c);
  writeU32(out + offsetof(CoexVornRecord, enabled), c->enabled);
  writeU32(out + offsetof(CoexVornRecord, ownership), c->ownership);
  writeU32(out + offsetof(CoexVornRecord, forcedVectorPresent), c->forcedVectorPresent);
  writeU32(out + offsetof(CoexVornRecord, registryMode), c->registryMode);
  writeU32(out + offsetof(CoexVornRecord, currentMode), c->currentMode);
  out[kCoexVornStates] = c->rfOnState;
  out[kCoexVornStates + 1] = c->rfOnFlow;
  out[kCoexVornStates + 2] = c->scanState;
  out[kCoexVornStates + 3] = c->connectState;
  out[kCoexVornStates + 4] = c->panState;
  out[kCoexVornStates + 5] = c->debugState;
  // Each counter takes four bytes: kind 3 starts 12 bytes into the counter area.
  for (ULONG k = 0; k < kCoexKinds; k++) writeU32(out + kCoexVornCounters + 4 * k, prvCoexCounter(c, k));
  if (c->forcedVectorPresent) RtlCopyMemory(out + kCoexVornForcedVector, c->forcedVector, kCoexForcedVectorLength);
  // Entries are copied whole, reserved byte included, unlike in the priorities query.
  RtlCopyMemory(out + kCoexVornEntries, c->table.entries, sizeof(c->table.entries));
  return NDIS_STATUS_SUCCESS;
}
