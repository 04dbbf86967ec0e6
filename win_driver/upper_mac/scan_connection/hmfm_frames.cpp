// Management frames: the creation and fill chain, the added elements (OS scan
// parameters, IBSS and stored elements), the update-IE store and its OID, and the
// dispatch of received frames.
#include "win_driver/framework/memory.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace {

// Builds outgoing management frames through a chain of posted events and turns received ones into
// events with parsed elements. hmfmEvMgmtFrameCreate allocates a descriptor and a body buffer, and
// that one descriptor travels through the address, fill and completion events until
// hmfmEvMgmtFrameFillComplete lays out the frame from its element lists. Elements set through an
// OID live in a store under a spin lock, which prvHmfmEvUpdateIe edits and
// prvHmfmEvBeaconProbeFillEx copies into beacons and probe frames. The receive path uses neither
// descriptor nor store: hmfmEvRxMgmtFrame checks the length and its helpers rely on that.
constexpr ULONG kHeader = sizeof(Dot11MgmtHeader);
static_assert(kUtilMgmtFrameCreateEvent == HMAC_EV_MGMT_FRAME_CREATE, "utilPostActionFrame posts this service's event");
// Bounds two different things: the body buffer of a frame being built, without its header, and the
// whole length of a received frame, header included.
constexpr ULONG kMaxFrame = 2312;
constexpr ULONG kActionReserve = 512;
// A list index in the descriptor, not an element id; vendor elements share it whatever their OUI.
constexpr ULONG kVendorList = 38;
// Takes an element that has no list of its own, because its id is kIeListCount or more.
constexpr ULONG kHighIdList = 60;
constexpr ULONG kActivePolicyInfraMode = 404;  // ActivePolicy.infrastructureMode
constexpr ULONG kActivePolicyMinimum = kActivePolicyInfraMode + 4;
constexpr UCHAR kOsScanCookie = 1;  // first byte of the scan service's cookie: an OS scan

// Ties a frame subtype to the bytes of fixed fields before its first element and to the one or two
// events that fill it; an event of 0 means none.
struct FillRow {
  UCHAR subtype;
  ULONG fixed;
  ULONG events[2];
};

// The fixed lengths follow the 802.11 layouts: a beacon or probe response has an 8-byte timestamp,
// 2 bytes of interval and 2 of capability, so 12. Subtype 0xD0 has no row, since its event depends
// on the request's category.
const FillRow kFillRows[] = {
    {0x00, 4, {HMAC_EV_ASSOC_REQ_FILL, 0}},
    {0x10, 6, {HMAC_EV_ASSOC_RESP_FILL, 0}},
    {0x20, 10, {HMAC_EV_REASSOC_REQ_FILL, 0}},
    {0x30, 6, {HMAC_EV_REASSOC_RESP_FILL, 0}},
    {0x40, 0, {HMAC_EV_PROBE_REQ_FILL, HMAC_EV_PROBE_REQ_FILL_EX}},
    {0x50, 12, {HMAC_EV_PROBE_RESP_FILL, HMAC_EV_PROBE_RESP_FILL_EX}},
    {0x80, 12, {HMAC_EV_BEACON_FILL, HMAC_EV_BEACON_FILL_EX}},
    {0xA0, 2, {HMAC_EV_DISASSOC_FILL, 0}},
    {0xB0, 6, {HMAC_EV_AUTH_REQ_FILL, 0}},
    {0xC0, 2, {HMAC_EV_DEAUTH_FILL, 0}},
};

void post(FlowContext* flow, ULONG id, PVOID data, ULONG length) {
  if (cfCreateAndPostEvent(flow, id, 0, data, length) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Counts the reserved fixed part too, as the write position starts behind it: 12 fixed bytes and
// 40 of elements give 52.
ULONG bodyUsed(const MgmtFrameDescriptor* f) { return static_cast<ULONG>(f->writePosition - f->fixedFields); }

// Algorithm D: the list of an added element; kHighIdList once, then none.
bool listOfAdded(const MgmtFrameDescriptor* f, const UCHAR* e, bool* highUsed, ULONG* list) {
  if (e[0] == kIeIdVendor) {
    *list = kVendorList;
    return true;
  }
  if (e[0] < kIeListCount) {
    *list = e[0];
    return true;
  }
  if (*highUsed || f->ie.lists[kHighIdList].count) return false;
  *highUsed = true;
  *list = kHighIdList;
  return true;
}

// Algorithm D over `length` bytes of elements, every write held to the body's end.
void prvHmfmAddIEsToMgmtFrameFill(FlowContext* flow, MgmtFrameDescriptor* f, const UCHAR* bytes, ULONG length) {
  bool highUsed = false;
  for (ULONG offset = 0; offset + 2 <= length;) {
    const UCHAR* e = bytes + offset;
    // An element is id, length and body, so one with length 3 takes 5 bytes. If the size would
    // pass the end, the walk stops and the cut-off tail is ignored.
    const ULONG size = kIeHeaderLength + e[1];
    if (offset + size > length) break;
    offset += size;
    ULONG list = 0;
    if (!listOfAdded(f, e, &highUsed, &list)) continue;
    IeList& l = f->ie.lists[list];
    // An element the frame already has wins over an added one in the same list; vendor elements
    // may repeat and are compared below.
    if (e[0] != kIeIdVendor && l.count) continue;
    if (e[0] == kIeIdVendor) {
      bool same = false;
      for (const IeListNode* n = l.first; n && !same; n = n->next) same = hmfmEqual(n->element, e, 4);
      if (same) continue;
    }
    if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, e, &l) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
}

// Algorithm E: the OS scan request's BSSID and elements in a probe request.
void prvHmfmUpdateScanParams(FlowContext* flow, HmfmService* s, MgmtFrameDescriptor* f) {
  if (!f->context || f->dataLength < 1 || *static_cast<const UCHAR*>(f->context) != kOsScanCookie) return;
  Mib* mib = s->head.mib;
  MibLockRequest request{};
  request.varLenTable = mib->varLenTable;
  if (imibAquireTblLock(mib, &request) != NDIS_STATUS_SUCCESS) return;
  // The record is read in place, so the table lock is held until the last element has been
  // written.
  const auto* scan = static_cast<const UCHAR*>(mibOrdVarLenTblGet(mib->varLenTable, kHmfmVarOsScanRequest));
  // DOT11_SCAN_REQUEST_V2: dot11BSSID at 4, uIEsOffset at 52, uIEsLength at 56, then the
  // variable part at 60 (offsets counted from there).
  constexpr ULONG kBssid = 4, kIesOffset = 52, kIesLength = 56, kVariable = 60;
  const ULONG stored = scan ? mibRecordGetLength(scan) : 0;
  if (!scan || stored < kVariable) {
    BREADCRUMB();
    imibReleaseTblLock(mib, &request);
    return;
  }
  // These replace the addresses already in the header: the probe goes out as broadcast, with the
  // BSSID the OS asked for.
  RtlCopyMemory(f->header.address3, scan + kBssid, 6);
  for (UCHAR& b : f->header.address1) b = 0xFF;
  // Read by hmfmEvMgmtFrameFillComplete when it orders a probe template. It is set even if the
  // element range below turns out bad.
  f->osScanParamsAdded = 1;
  // Checked by subtraction below, which cannot wrap. With 100 bytes stored the variable part has
  // 40; an offset of 10 then allows a length up to 30.
  const ULONG offset = rd32(scan + kIesOffset), length = rd32(scan + kIesLength);
  // Only the elements inside the stored request are walked.
  if (offset <= stored - kVariable && length <= stored - kVariable - offset) {
    const UCHAR* bytes = scan + kVariable + offset;
    for (ULONG at = 0; at + 2 <= length;) {
      const UCHAR* e = bytes + at;
      const ULONG size = kIeHeaderLength + e[1];
      if (at + size > length) break;
      at += size;
      const ULONG list = e[0] == kIeIdVendor ? kVendorList : e[0] < kIeListCount ? e[0] : kHighIdList;
      if (e[0] != kIeIdVendor && f->ie.lists[list].count) continue;
      if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, e, &f->ie.lists[list]) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
  } else {
    BREADCRUMB();
  }
  imibReleaseTblLock(mib, &request);
}

// ---- The update-IE store -------------------------------------------------------------
ULONG countElements(const UCHAR* bytes, ULONG length, bool stopAtZero) {
  ULONG count = 0;
  for (ULONG offset = 0; offset + 2 <= length;) {
    const UCHAR* e = bytes + offset;
    // With stopAtZero, an element with id 0 or an empty body ends the count, and whatever follows
    // it is not counted either.
    if (stopAtZero && (e[0] == 0 || e[1] == 0)) break;
    const ULONG size = kIeHeaderLength + e[1];
    if (offset + size > length) break;
    offset += size;
    count++;
  }
  return count;
}

bool sameStored(const UCHAR* a, const UCHAR* b) {
  if (a[0] != b[0]) return false;
  // Where both bodies have 3 bytes or more, those 3 decide and the lengths may differ, so a
  // 24-byte vendor body matches a 10-byte one with the same OUI. Otherwise lengths and bodies must
  // agree in full.
  const ULONG n = a[1] < 3 || b[1] < 3 ? 0 : 3;
  return n == 3 ? hmfmEqual(a + 2, b + 2, 3) : a[1] == b[1] && hmfmEqual(a + 2, b + 2, a[1]);
}

// The buffer starts with the slot array and the element bytes follow it; slots point into the same
// block, so one free releases both.
HmfmIeSlot* slots(IeUpdateStore& st) { return reinterpret_cast<HmfmIeSlot*>(st.buffer); }

// A stored element that one of the `length` request bytes' elements replaces (same id and
// first three body bytes).
bool replaced(const UCHAR* stored, const UCHAR* bytes, ULONG length) {
  for (ULONG offset = 0; offset + 2 <= length;) {
    const UCHAR* e = bytes + offset;
    const ULONG size = kIeHeaderLength + e[1];
    if (offset + size > length) break;
    offset += size;
    if (sameStored(stored, e)) return true;
  }
  return false;
}

// Rebuilds the store from its surviving elements and `length` request bytes. The store
// changes only once the new one is built: a failure leaves it whole.
NDIS_STATUS storeInsert(HmfmService* s, const UCHAR* bytes, ULONG length, UCHAR mask) {
  IeUpdateStore& st = s->store;
  KIRQL irql;
  // Held from measuring to swapping, so the sizes counted in the first pass still fit what the
  // second pass copies.
  KeAcquireSpinLock(&st.lock, &irql);
  ULONG survivors = 0, survivorBytes = 0;
  for (LONG i = 0; i < st.count; i++) {
    const HmfmIeSlot& slot = slots(st)[i];
    if (!slot.element || replaced(slot.element, bytes, length)) continue;
    survivors++;
    survivorBytes += kIeHeaderLength + slot.element[1];
  }
  // Stopping at a zero id or length applies just to an insert into an empty store; a later insert
  // takes every whole element.
  const ULONG added = countElements(bytes, length, st.count == 0);
  if (added == 0 && survivors == static_cast<ULONG>(st.count)) {
    KeReleaseSpinLock(&st.lock, irql);
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG addedBytes = 0;
  for (ULONG offset = 0, n = 0; n < added; n++) {
    // Needs no bounds check: countElements has already found this many whole elements.
    addedBytes += kIeHeaderLength + bytes[offset + 1];
    offset += kIeHeaderLength + bytes[offset + 1];
  }
  const ULONG total = survivors + added;
  const ULONG size = total * sizeof(HmfmIeSlot) + survivorBytes + addedBytes;
  auto* buffer = total ? static_cast<UCHAR*>(OsAllocateZeroedMemory(size)) : nullptr;
  if (total && !buffer) {
    KeReleaseSpinLock(&st.lock, irql);
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* newSlots = reinterpret_cast<HmfmIeSlot*>(buffer);
  UCHAR* out = buffer + total * sizeof(HmfmIeSlot);
  LONG bytesPerKind[kIeStoreKinds] = {};
  ULONG n = 0;
  for (LONG i = 0; i < st.count; i++) {
    const HmfmIeSlot& slot = slots(st)[i];
    // Must stay the same test as in the measuring pass, or the copies would not match the buffer's
    // size.
    if (!slot.element || replaced(slot.element, bytes, length)) continue;
    const ULONG elementSize = kIeHeaderLength + slot.element[1];
    RtlCopyMemory(out, slot.element, elementSize);
    newSlots[n++] = {out, slot.mask};
    // An element counts in full for each kind in its mask: 7 bytes with mask 5 add 7 to kinds 0
    // and 2.
    for (ULONG k = 0; k < kIeStoreKinds; k++)
      if (slot.mask & (1u << k)) bytesPerKind[k] += static_cast<LONG>(elementSize);
    out += elementSize;
  }
  for (ULONG offset = 0, m = 0; m < added; m++) {
    const ULONG elementSize = kIeHeaderLength + bytes[offset + 1];
    RtlCopyMemory(out, bytes + offset, elementSize);
    newSlots[n++] = {out, mask};
    for (ULONG k = 0; k < kIeStoreKinds; k++)
      if (mask & (1u << k)) bytesPerKind[k] += static_cast<LONG>(elementSize);
    out += elementSize;
    offset += elementSize;
  }
  // Nothing can fail from here on, so the buffer, counts and totals replace the old ones together
  // under the lock.
  UCHAR* old = st.buffer;
  st.buffer = buffer;
  st.count = static_cast<LONG>(total);
  st.size = static_cast<LONG>(size);
  for (ULONG k = 0; k < kIeStoreKinds; k++) st.bytes[k] = bytesPerKind[k];
  KeReleaseSpinLock(&st.lock, irql);
  if (old) OsFreeMemory(old);
  return NDIS_STATUS_SUCCESS;
}

// Takes the request's kinds away from matching elements without rebuilding. An element with no
// kinds left has its slot emptied, while its bytes stay in the buffer until storeInsert rebuilds
// or the last slot goes.
void storeRemove(HmfmService* s, const UCHAR* bytes, ULONG length, UCHAR mask) {
  IeUpdateStore& st = s->store;
  KIRQL irql;
  KeAcquireSpinLock(&st.lock, &irql);
  LONG live = 0;
  for (LONG i = 0; i < st.count; i++) {
    HmfmIeSlot& slot = slots(st)[i];
    if (!slot.element) continue;
    for (ULONG offset = 0; offset + 2 <= length && slot.element;) {
      const UCHAR* e = bytes + offset;
      const ULONG size = kIeHeaderLength + e[1];
      if (offset + size > length) break;
      offset += size;
      if (!sameStored(slot.element, e)) continue;
      for (ULONG k = 0; k < kIeStoreKinds; k++) {
        // Charges just the kinds both masks share, so it must run before the slot's mask changes.
        // Slot mask 3 and request mask 6 share bit 1: kind 1 loses the element's size and the slot
        // keeps mask 1. A repeat in the request then finds nothing to subtract.
        if ((mask & slot.mask) & (1u << k)) st.bytes[k] -= kIeHeaderLength + slot.element[1];
      }
      slot.mask &= static_cast<UCHAR>(~mask);
      if (!slot.mask) slot.element = nullptr;
    }
    if (slot.element) live++;
  }
  UCHAR* old = nullptr;
  if (live == 0) {
    old = st.buffer;
    st.buffer = nullptr;
    st.count = 0;
    st.size = 0;
    for (LONG& b : st.bytes) b = 0;
  }
  KeReleaseSpinLock(&st.lock, irql);
  if (old) OsFreeMemory(old);
}

// ---- Receive dispatch ----------------------------------------------------------------
NDIS_STATUS prvhmfmEvRxMgmtFrameConnect(FlowContext* flow, const RxMgmtFrameRecord* r, ULONG fixed, ULONG eventId) {
  // Cannot wrap, as hmfmEvRxMgmtFrame refuses frames shorter than the header.
  const ULONG bodyLength = r->frameLength - kHeader;
  if (bodyLength < fixed) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* elements = static_cast<RxMgmtFrameElements*>(cfAllocate(flow, sizeof(RxMgmtFrameElements)));
  if (!elements) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  elements->info = r->info;
  elements->frame = r->frame;
  // The record points into the received frame, not to a copy, so it is usable just as long as that
  // frame is.
  elements->body = r->frame + kHeader;
  elements->bodyLength = bodyLength;
  // Elements start after the fixed fields. If mapping them fails, no event is posted, yet the
  // frame counts as handled and success is returned.
  if (hmfmFillIeMapFromFrame(flow, &elements->ie, elements->body + fixed, bodyLength - fixed) == NDIS_STATUS_SUCCESS)
    post(flow, eventId, elements, sizeof(*elements));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS dispatchAction(FlowContext* flow, const RxMgmtFrameRecord* r) {
  const ULONG bodyLength = r->frameLength - kHeader;
  if (bodyLength < 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR category = r->frame[kHeader];
  if (category >= 128) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  auto* action = static_cast<RxActionFrameRecord*>(cfAllocate(flow, sizeof(RxActionFrameRecord)));
  if (!action) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *action = {r->info, r->frame, r->frame + kHeader, bodyLength};
  // Stands for category 0 and for any other below 128 without a case of its own.
  ULONG id = HMAC_EV_RX_ACTION_SPECTRUM;
  switch (category) {
    case 1: case 17: id = HMAC_EV_RX_ACTION_QOS; break;
    case 2: id = HMAC_EV_RX_ACTION_DLS; break;
    case 3: id = HMAC_EV_RX_ACTION_BLOCK_ACK; break;
    case 5: id = HMAC_EV_RX_ACTION_RADIO_MEASUREMENT; break;
    case 7: id = HMAC_EV_RX_ACTION_HT; break;
    default: break;
  }
  post(flow, id, action, sizeof(*action));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS dispatchBss(MacService* service, FlowContext* flow, const RxMgmtFrameRecord* r, bool beacon) {
  const ULONG bodyLength = r->frameLength - kHeader;
  // That is 12 bytes of fixed fields and at least one more.
  if (bodyLength < 13) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (beacon && service->ordTable) mibOrdTblInterlockedIncrement(service->ordTable, MIB_BEACON_RX_COUNT, 1);
  auto* key = static_cast<MibBssKey*>(cfAllocate(flow, sizeof(MibBssKey)));
  if (!key) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR changed = 0, active = 0;
  UCHAR* body = r->frame + kHeader;
  const NDIS_STATUS status =
      beacon ? hmfmBcnUpdateBssEntry(service, flow, body, bodyLength, r->info, r->frame, key, &changed, &active)
             : hmfmProbResUpdateBssEntry(service, flow, body, bodyLength, r->info, r->frame, key, &changed, &active);
  if (status != NDIS_STATUS_SUCCESS) return status;
  post(flow, beacon ? HMAC_EV_RX_BEACON : HMAC_EV_RX_PROBE_RESP, key, sizeof(*key));
  // The receive event above goes out for an unchanged entry too; the events below need a change,
  // and the active flag matters only then.
  if (!changed) return NDIS_STATUS_SUCCESS;
  post(flow, HMAC_EV_BSS_ENTRY_CHANGED, key, sizeof(*key));
  if (active) {
    post(flow, HMAC_EV_ACTIVE_BEACON_CHANGED, key, sizeof(*key));
    hmfmNotifyMmacBssTableActiveChanged(service, flow, key);
  }
  return NDIS_STATUS_SUCCESS;
}

OidEventRequest* requestOf(MacEvent* event) {
  return event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                   : nullptr;
}

}  // namespace

// Takes no lock, so nothing else may be using the store. The byte totals keep their old values,
// which is why prvHmfmEvBeaconProbeFillEx looks at the buffer before it uses them.
void prvHmfmFreeStore(HmfmService* s) {
  if (s->store.buffer) OsFreeMemory(s->store.buffer);
  s->store.buffer = nullptr;
  s->store.count = 0;
}

NDIS_STATUS hmfmEvMgmtFrameCreate(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(MgmtFrameRequest)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* request = static_cast<const MgmtFrameRequest*>(event->data);
  auto* f = static_cast<MgmtFrameDescriptor*>(cfAllocate(flow, sizeof(MgmtFrameDescriptor)));
  auto* body = f ? static_cast<UCHAR*>(cfAllocate(flow, kMaxFrame)) : nullptr;
  if (!body) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR subtype = request->frameControl & 0xF0;
  f->header.frameControl = request->frameControl;
  // Takes the request's first bytes as one value, whose upper half is later read as the probe
  // kind.
  RtlCopyMemory(&f->requestKind, request, sizeof(f->requestKind));
  RtlCopyMemory(f->peer, request->peer, sizeof(f->peer));
  f->context = request->context;
  f->dataLength = request->dataLength;
  f->variant = request->variant;
  f->fixedFields = body;
  f->writePosition = body;
  f->bodyEnd = body + kMaxFrame;
  // Goes ahead of the fill events because prvHmfmUpdateScanParams overwrites addresses 1 and 3 for
  // an OS scan; an address fill handled after it could undo that.
  post(flow, HMAC_EV_MGMT_ADDRESS_FILL, f, sizeof(*f));
  ULONG events[2] = {0, 0};
  ULONG fixed = 0;
  bool known = false;
  for (const FillRow& row : kFillRows) {
    if (row.subtype != subtype) continue;
    known = true;
    fixed = row.fixed;
    events[0] = row.events[0];
    events[1] = row.events[1];
  }
  if (subtype == 0x80 && request->variant == 1) {
    events[0] = HMAC_EV_PAN_BEACON_PROBE_FILL;
    events[1] = 0;
  } else if (subtype == 0xB0 && request->variant != 0) {
    events[0] = HMAC_EV_AUTH_RESP_FILL;
  } else if (subtype == 0xD0) {
    known = true;
    // This numbering belongs to the request and differs from the received one in dispatchAction:
    // block ack is 5 here and 3 there.
    switch (request->category) {
      case 0: events[0] = HMAC_EV_ACTION_QOS_FILL; break;
      case 1: case 3: events[0] = HMAC_EV_ACTION_QOS_FILL_2; break;
      case 2: events[0] = HMAC_EV_ACTION_DLS_FILL; break;
      case 5: events[0] = HMAC_EV_ACTION_BLOCK_ACK_FILL; break;
      case 7: events[0] = HMAC_EV_ACTION_HT_FILL; break;
      default: break;
    }
    // A category without a case reserves nothing and gets no fill event, but its frame still goes
    // on to completion.
    fixed = events[0] ? kActionReserve : 0;
  }
  if (!known) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  f->writePosition = body + fixed;
  f->fixedFieldsLength = fixed;
  for (ULONG id : events)
    if (id) post(flow, id, f, sizeof(*f));
  post(flow, HMAC_EV_MGMT_FRAME_FILL_COMPLETE, f, sizeof(*f));
  return NDIS_STATUS_SUCCESS;
}

// The transmit service reads the record of HMAC_EV_TX_MGMT_FRAME as its TxMgmtFrameRequest.
static_assert(sizeof(TxMgmtFrameRecord) == sizeof(TxMgmtFrameRequest) &&
              offsetof(TxMgmtFrameRecord, frameLength) == offsetof(TxMgmtFrameRequest, length) &&
              offsetof(TxMgmtFrameRecord, variant) == offsetof(TxMgmtFrameRequest, variant));

NDIS_STATUS hmfmEvMgmtFrameFillComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  const UCHAR subtype = f->header.frameControl & 0xF0;
  // A beacon is passed on as a descriptor and not laid out here, so the checks below do not apply
  // to it.
  if (subtype == 0x80) {
    post(flow, HMAC_EV_BEACON_FILL_COMPLETE, f, sizeof(*f));
    return NDIS_STATUS_SUCCESS;
  }
  if (!f->fixedFields || f->writePosition < f->fixedFields || f->writePosition > f->bodyEnd)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The frame holds the header, the fixed fields and every listed element, wherever
  // a fill handler listed it from.
  ULONG length = kHeader + f->fixedFieldsLength;
  // For example, 4 fixed bytes with elements of 5 and 8 body bytes come to the header plus 4 + 7 +
  // 10 = 21 bytes.
  for (const IeList& list : f->ie.lists)
    for (const IeListNode* n = list.first; n; n = n->next) length += kIeHeaderLength + n->element[1];
  auto* frame = static_cast<UCHAR*>(cfAllocate(flow, length));
  auto* record = frame ? static_cast<TxMgmtFrameRecord*>(cfAllocate(flow, sizeof(TxMgmtFrameRecord))) : nullptr;
  if (!record) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const USHORT probeKind = static_cast<USHORT>(f->requestKind >> 16);
  const bool probeTemplate = subtype == 0x40 && probeKind != kProbeKindSend;
  if (utilOrderMgmtFrame(f, frame, length, probeTemplate && !f->osScanParamsAdded ? 1 : 0) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  *record = {frame, length, f->requestKind, f->context, f->dataLength, f->variant};
  // An association or reassociation request also reports its body in a separate record. If that
  // allocation fails, the report is lost but the frame still goes on to be sent.
  if (subtype == 0x00 || subtype == 0x20) {
    auto* copy = static_cast<AssocRequestCopy*>(cfAllocate(flow, sizeof(AssocRequestCopy)));
    if (copy) {
      copy->bodyLength = length - kHeader;
      RtlCopyMemory(copy->body, frame + kHeader, copy->bodyLength);
      post(flow, subtype == 0x00 ? HMAC_EV_ASSOC_REQ_FILL_COMPLETE : HMAC_EV_REASSOC_REQ_FILL_COMPLETE, copy,
           sizeof(*copy));
    } else {
      BREADCRUMB();
    }
  }
  post(flow, probeTemplate ? HMAC_EV_PROBE_REQ_FILL_COMPLETE : HMAC_EV_TX_MGMT_FRAME, record, sizeof(*record));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHmfmEvBeaconProbeFillEx(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Serves as the bit number in a slot's mask and as the index into the store's byte totals, so a
  // mask of 5 covers beacons and probe responses.
  ULONG kind;
  if (event->id == HMAC_EV_BEACON_FILL_EX)
    kind = 0;
  else if (event->id == HMAC_EV_PROBE_REQ_FILL_EX)
    kind = 1;
  else if (event->id == HMAC_EV_PROBE_RESP_FILL_EX)
    kind = 2;
  else
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  HmfmService* s = hmfmOf(service);
  Mib* mib = service->mib;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  if (!mib || !f->fixedFields || !f->bodyEnd || f->writePosition < f->fixedFields || f->writePosition > f->bodyEnd)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Runs before the stored elements are added, so for the same id the scan's element is in the
  // frame first and the stored one is skipped.
  if (kind == 1) prvHmfmUpdateScanParams(flow, s, f);
  // IBSS elements of an ad hoc active policy.
  ULONG ibssLength = 0;
  if (kind != 1) {
    MibLockRequest request{};
    request.varLenTable = mib->varLenTable;
    if (imibAquireTblLock(mib, &request) == NDIS_STATUS_SUCCESS) {
      const auto* policy = static_cast<const UCHAR*>(mibOrdVarLenTblGet(mib->varLenTable, kHmfmVarActivePolicy));
      if (policy && mibRecordGetLength(policy) >= kActivePolicyMinimum && rd32(policy + kActivePolicyInfraMode) == 0)
        ibssLength = mibOrdTblGet(mib->ordTable, kHmfmOrdIbssConfig);
      imibReleaseTblLock(mib, &request);
    }
  }
  KIRQL irql;
  KeAcquireSpinLock(&s->store.lock, &irql);
  // Read first so that memory can be allocated without holding the spin lock; the store may change
  // before the copy, which the loop below allows for.
  const ULONG stored = s->store.buffer ? static_cast<ULONG>(s->store.bytes[kind]) : 0;
  KeReleaseSpinLock(&s->store.lock, irql);
  if (stored + ibssLength == 0) return NDIS_STATUS_SUCCESS;
  const ULONG used = bodyUsed(f);
  // The IBSS elements give way first, then the stored ones. Were the limit 200, then 60 bytes
  // used, 100 stored and 50 of IBSS make 210, so the stored 100 go in without the IBSS part.
  if (used + stored + ibssLength > kIeStoreFrameLimit) {
    ibssLength = 0;
    if (used + stored > kIeStoreFrameLimit || stored == 0) return NDIS_STATUS_SUCCESS;
  }
  auto* bytes = static_cast<UCHAR*>(cfAllocate(flow, stored + ibssLength));
  if (!bytes) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG copied = 0;
  KeAcquireSpinLock(&s->store.lock, &irql);
  for (LONG i = 0; i < s->store.count && s->store.buffer; i++) {
    const HmfmIeSlot& slot = slots(s->store)[i];
    if (!slot.element || !(slot.mask & (1u << kind))) continue;
    const ULONG size = kIeHeaderLength + slot.element[1];
    // The store may have grown since it was measured; this keeps the copy inside its part of the
    // buffer.
    if (copied + size > stored) break;
    RtlCopyMemory(bytes + copied, slot.element, size);
    copied += size;
  }
  KeReleaseSpinLock(&s->store.lock, irql);
  // Appended right after what was copied, which may be less than measured, so no gap is walked as
  // elements. If the read fails, the stored elements are still added.
  if (ibssLength &&
      mibOrdVarLenTblGetLocked(mib, MIB_VAR_IBSS_PARAMS_IES, ibssLength, bytes + copied) == NDIS_STATUS_SUCCESS)
    copied += ibssLength;
  prvHmfmAddIEsToMgmtFrameFill(flow, f, bytes, copied);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHmfmEvUpdateIe(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (r->kind != 2 && r->kind != 5) return NDIS_STATUS_NOT_SUPPORTED;
  if (!r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  // The check on the length further down subtracts kUpdateIeHeader, so this minimum must not be
  // smaller than it.
  if (r->bufferLength < kUpdateIeMinimum) {
    *r->bytesNeeded = kUpdateIeMinimum;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  if (!buffer) return NDIS_STATUS_INVALID_DATA;
  const ULONG operation = rd32(buffer);
  const UCHAR mask = buffer[4];
  const ULONG length = rd32(buffer + 8);
  if (operation != 1 && operation != 2) return NDIS_STATUS_INVALID_DATA;
  // The length field must fit the buffer.
  if (length > r->bufferLength - kUpdateIeHeader) {
    *r->bytesNeeded = length <= 0xFFFFFFFF - kUpdateIeHeader ? kUpdateIeHeader + length : 0xFFFFFFFF;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  HmfmService* s = hmfmOf(service);
  if (operation == 1) {
    const NDIS_STATUS status = storeInsert(s, buffer + kUpdateIeHeader, length, mask);
    if (status != NDIS_STATUS_SUCCESS) return status;
  } else {
    storeRemove(s, buffer + kUpdateIeHeader, length, mask);
  }
  *r->bytesWritten = r->bufferLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hmfmEvRxMgmtFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(RxMgmtFrameRecord)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* r = static_cast<const RxMgmtFrameRecord*>(event->data);
  // The helpers subtract the header from the frame length without checking again, so this test
  // must come before any of them.
  if (!r->frame || !r->info || r->frameLength < kHeader || r->frameLength > kMaxFrame)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR subtype = r->frame[0] & 0xF0;
  const ULONG bodyLength = r->frameLength - kHeader;
  const bool apPort = r->info->port == 1;
  switch (subtype) {
    case 0x00:
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 4, HMAC_EV_RX_ASSOC_REQ);
    case 0x10:
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 6, HMAC_EV_RX_ASSOC_RESP);
    case 0x20:
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 10, HMAC_EV_RX_REASSOC_REQ);
    case 0x30:
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 6, HMAC_EV_RX_REASSOC_RESP);
    case 0x40:
      if (bodyLength < 4) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 0, HMAC_EV_RX_PROBE_REQ);
    case 0x50: return dispatchBss(service, flow, r, false);
    case 0x80: return dispatchBss(service, flow, r, true);
    case 0x90: return NDIS_STATUS_SUCCESS;
    case 0xA0:
      if (bodyLength == 0) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 2, apPort ? HMAC_EV_RX_DISASSOC_IBSS : HMAC_EV_RX_DISASSOC);
    case 0xB0:
      if (bodyLength < 6) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 6, apPort ? HMAC_EV_RX_AUTH_IBSS : HMAC_EV_RX_AUTH);
    case 0xC0:
      // Stricter than the helper: a deauthentication with elements behind its reason code is
      // refused.
      if (bodyLength != 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return prvhmfmEvRxMgmtFrameConnect(flow, r, 2, apPort ? HMAC_EV_RX_DEAUTH_IBSS : HMAC_EV_RX_DEAUTH);
    case 0xD0: return dispatchAction(flow, r);
    default: BREADCRUMB(); return NDIS_STATUS_SUCCESS;
  }
}
