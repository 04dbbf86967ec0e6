// OID_SV_VORN: the view table, the request that runs a view through both MAC halves, and
// the upper MAC's own collectors (the view list, the BSS table and BSS records).
#include "platform/ndis/miniport.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hsv_internal.h"
#include "win_driver/upper_mac/core/hsys_internal.h"

namespace {

// Answers the view OID: a set stores a parameter header, while a query takes a view number from
// its own header and gets that view back as text behind it. hsvHandleSvOidVorn keeps a context on
// its stack and passes its address through the upper event flow, then to the lower MAC, as the
// view's row demands. From view 11 on, collectors place records in a scratch area and hang them in
// result slots, which the row's print function reads before the area is freed. Only the stored
// header outlives a request, under its own spin lock.
constexpr ULONG kFirstRecordView = 11;
constexpr ULONG kRegApTableAgeTime = 111;
constexpr ULONG kOrdCompletedScans = 0;
constexpr ULONG kOrdBandType = 28;
constexpr ULONG kOrdModulationType = 29;
constexpr ULONG kBssIteratorAll = 2;

// Indexed by view number, so the order must match the row table and the collectors. A missing
// entry would still compile and leave a null pointer at the end.
const char* const kViewNames[kHsvViewCount] = {
    "VORN_VIEW_TEST",
    "VORN_VIEW_BSS_TBL",
    "VORN_VIEW_DLS",
    "VORN_VIEW_HMAC_SECURITY_BSS_TBL_FLD",
    "VORN_VIEW_HMAC_SECURITY_CONTEXT",
    "VORN_VIEW_HMAC_SECURITY_STA_TBL_FLD",
    "VORN_VIEW_MMAC_SECURITY_STA_TBL_FLD",
    "VORN_VIEW_MMAC_ICNCT_STA_TBL_FLD",
    "VORN_VIEW_HMAC_HD",
    "VORN_VIEW_NOISE_INFO",
    "VORN_VIEW_ROAM_INFORMATION",
    "VORN_VIEW_BSS_TBL_BASIC1",
    "VORN_VIEW_BSS_TBL_BASIC2",
    "VORN_VIEW_11D",
    "VORN_VIEW_BSS",
    "VORN_VIEW_STATISTICS",
    "VORN_VIEW_SCAN",
    "VORN_VIEW_HMAC_PAN_CNCT",
    "VORN_VIEW_COEXISTENCE",
};

// Views 11 to 18; 0 to 10 share one row.
const HsvViewRow kRecordViews[kHsvViewCount - kFirstRecordView] = {
    {HMAC_EV_VORN_BSS_TABLE_BASIC1, 3 * 8, 1, 0, hsvPrintBssTblBasic1View},
    {HMAC_EV_VORN_BSS_TABLE_BASIC2, 3 * 8, 1, 0, hsvPrintBssTblBasic2View},
    {HMAC_EV_VORN_11D, 2 * 8, 1, 1, hsvPrint11dView},
    {HMAC_EV_VORN_BSS_VIEW, 2 * 8, 1, 1, hsvPrintBssView},
    {HMAC_EV_VORN_STATISTICS_VIEW, 2 * 8, 1, 1, hsvPrintStatisticsView},
    {HMAC_EV_VORN_SCAN_VIEW, 0, 1, 0, nullptr},
    {HMAC_EV_VORN_PAN_VIEW, 0, 1, 0, nullptr},
    {0, 1 * 8, 0, 1, hsvPrintCoexistenceView},
};
// No slots and no print function: the handlers must write their text into the context themselves,
// and both MAC halves are asked.
const HsvViewRow kCommonRow = {HMAC_EV_VORN_TEST_VIEW, 0, 1, 1, nullptr};

// The stored view parameters: replaced by every set, copied into every answer.
KSPIN_LOCK g_parametersLock;
// Static storage, so a query that comes before the first set is answered with a header of zeros.
UCHAR g_parameters[kHsvVornHeaderBytes];

// The event carries the address of the context, not the context itself, hence the length check
// against a pointer and the extra dereference. The context lives on the requester's stack, so no
// collector may keep this pointer after its flow ends.
VornViewContext* contextOf(MacEvent* event) {
  return event->data && event->length >= sizeof(VornViewContext*) ? *static_cast<VornViewContext**>(event->data)
                                                                   : nullptr;
}

// The context, its scratch area and slot array of a record view's collector.
VornAllocBuffer* scratchOf(MacService* service, FlowContext* flow, MacEvent* event, VornViewContext** context) {
  // On this path the context pointer is not written, so callers initialise theirs to null.
  if (cfHandlerArgumentsMissing(service, flow, event)) return nullptr;
  *context = contextOf(event);
  auto* scratch = *context ? static_cast<VornAllocBuffer*>((*context)->scratch) : nullptr;
  // A view below 11 has no scratch area and a row with zero slot bytes has no result array.
  // Rejecting both here lets collectors write slot 0 without another check.
  if (!scratch || !scratch->result) {
    BREADCRUMB();
    return nullptr;
  }
  return scratch;
}

// The band index of a description: 0 "A" for the 5 GHz band, else "G".
static_assert(sizeof(MibBssKey) == sizeof(VornBssLine1::description) &&
              sizeof(MibBssKey) == sizeof(VornBssLine2::description));

// Yields only 0 or 2; collectors preset 3, which therefore stands for no active description found.
// The description belongs to the BSS table, so call this with the table lock held.
ULONG bandIndexOf(const BssDescription* d) { return d->key.band == 1 ? 0 : 2; }

// Builds one summary in slot 0 with an array of pointers to lines, one line per BSS record. The
// records are walked twice, first to size the array and then to fill it. Once the summary exists,
// running out of scratch space only shortens the list: the result is still success, and lineCount
// says how many pointers are valid.
NDIS_STATUS collectBssTable(MacService* service, FlowContext* flow, MacEvent* event, bool basic2) {
  VornViewContext* context = nullptr;
  VornAllocBuffer* scratch = scratchOf(service, flow, event, &context);
  if (!scratch) return WDRV_STATUS_BAD_ARGUMENT;
  Mib* mib = service->fp->mib;
  if (!mib || !mib->bssTable) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  VornBssSummary* summary = nullptr;
  if (prvVORNallocFromBuffer(scratch, sizeof(VornBssSummary), reinterpret_cast<PVOID*>(&summary)) !=
          NDIS_STATUS_SUCCESS ||
      !summary) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  scratch->result[0] = summary;
  RtlZeroMemory(summary, sizeof(*summary));
  // Integer division drops the remainder: a stored 1999 gives 1.
  summary->allowedEntryAge = mibRegTblGet(mib->regIntTable, kRegApTableAgeTime) / 1000;
  summary->completedScans = mibOrdTblGet(mib->ordTable, kOrdCompletedScans);
  summary->bandIndex = 3;
  // Only the BSS table is named, the other members stay zero, and the same request must be handed
  // to the release.
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  // Held across both walks so that the record count stays true and the descriptions stay in place
  // while they are copied. No path returns between here and the release; errors inside leave by
  // break.
  imibAquireTblLock(mib, &lock);
  mibBssTblGetActiveKey(mib->bssTable, &summary->activeKey);
  void* active = nullptr;
  void* description = nullptr;
  // Field 0 of a record is its description. If any step fails, the band index keeps its preset 3.
  if (mibBssTblGetActive(mib->bssTable, &active) == NDIS_STATUS_SUCCESS && active &&
      mibBssTblGetFld(mib->bssTable, 0, active, &description) == NDIS_STATUS_SUCCESS && description)
    summary->bandIndex = bandIndexOf(static_cast<const BssDescription*>(description));
  MibRecordIterator* iterator = nullptr;
  if (mibBssTblGetAllRecords(mib->bssTable, kBssIteratorAll, &iterator) == NDIS_STATUS_SUCCESS && iterator) {
    ULONG records = 0;
    void* record = nullptr;
    for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
         at = mibRecordIteratorMoveNext(iterator, &record))
      records++;
    void** lines = nullptr;
    // The time is sampled once, so all lines of one answer carry the same value.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const LONGLONG seenNow = now.QuadPart;
    // With 5 records this takes 5 pointers, 40 bytes on a 64-bit system. An empty table skips the
    // allocation and leaves lines null and lineCount 0.
    if (records && prvVORNallocFromBuffer(scratch, records * sizeof(void*), reinterpret_cast<PVOID*>(&lines)) ==
                       NDIS_STATUS_SUCCESS) {
      summary->lines = lines;
      for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record);
           at == NDIS_STATUS_SUCCESS && record && summary->lineCount < records;
           at = mibRecordIteratorMoveNext(iterator, &record)) {
        void* field = nullptr;
        // A record without a description ends the list here; the lines gathered so far remain
        // valid.
        if (mibBssTblGetFld(mib->bssTable, 0, record, &field) != NDIS_STATUS_SUCCESS || !field) {
          BREADCRUMB();
          break;
        }
        const auto* d = static_cast<const BssDescription*>(field);
        void* line = nullptr;
        // The two views differ in line layout, so the size must follow the same flag as the cast
        // below.
        if (prvVORNallocFromBuffer(scratch, basic2 ? sizeof(VornBssLine2) : sizeof(VornBssLine1), &line) !=
            NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          break;
        }
        if (basic2) {
          auto* l = static_cast<VornBssLine2*>(line);
          RtlZeroMemory(l, sizeof(*l));
          // The static_assert above ties both sizes together, so the copy takes the whole key and
          // stays inside the field.
          RtlCopyMemory(l->description, &d->key, sizeof(l->description));
          l->channel = d->channel;
        } else {
          auto* l = static_cast<VornBssLine1*>(line);
          RtlZeroMemory(l, sizeof(*l));
          RtlCopyMemory(l->description, &d->key, sizeof(l->description));
          l->channel = d->channel;
          l->rssi = d->rssi;
          // The description's update time, TIM, client-power element and network type are
          // the management-frame service's fields: until they can be read the line shows
          // the entry as seen now, an infrastructure BSS, and zeros.
          l->lastSeen = seenNow;
          l->bssType = 1;
        }
        // The count grows only after a line is complete, so every pointer below lineCount is set.
        lines[summary->lineCount++] = line;
      }
    }
    // Freed while the table is still locked, and on the break paths too.
    mibRecordIteratorFree(iterator);
  }
  imibReleaseTblLock(mib, &lock);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

const char* hsvViewName(ULONG view) { return view < kHsvViewCount ? kViewNames[view] : ""; }

// Record views are indexed from 11: view 11 takes row 0 and view 18 takes row 7. On failure the
// output row is left untouched.
NDIS_STATUS hsvVORNGetViewParams(ULONG view, HsvViewRow* out) {
  if (view >= kHsvViewCount || !out) return NDIS_STATUS_FAILURE;
  *out = view < kFirstRecordView ? kCommonRow : kRecordViews[view - kFirstRecordView];
  return NDIS_STATUS_SUCCESS;
}

// Runs a query in a fixed order: scratch area, row, slots, upper flow, lower query, print, free,
// answer header. Each step runs only while the status is still success, but the free is reached
// whatever the steps returned, so a new step should set the status rather than return.
NDIS_STATUS hsvHandleSvOidVorn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                      : nullptr;
  if (!r || !r->buffer || !mmacOidFirstCount(r) || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *mmacOidFirstCount(r) = 0;
  *r->bytesNeeded = 0;
  // Applies to sets and queries alike, and keeps the subtraction that computes the text room from
  // wrapping below zero.
  if (r->bufferLength < kHsvVornHeaderBytes) {
    *r->bytesNeeded = kHsvVornHeaderBytes;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  KIRQL irql;
  if (hsvIsSet(r->kind)) {
    // The whole header is copied under the lock, so a concurrent query cannot pick up half of an
    // old and half of a new one.
    KeAcquireSpinLock(&g_parametersLock, &irql);
    RtlCopyMemory(g_parameters, buffer, kHsvVornHeaderBytes);
    KeReleaseSpinLock(&g_parametersLock, irql);
    *r->bytesWritten = kHsvVornHeaderBytes;
    return NDIS_STATUS_SUCCESS;
  }
  // A request that is neither set nor query succeeds with nothing done.
  if (!hsvIsQuery(r->kind)) return NDIS_STATUS_SUCCESS;

  VornViewContext context{};
  context.text.text = reinterpret_cast<char*>(buffer + kHsvVornHeaderBytes);
  context.text.capacity = r->bufferLength - kHsvVornHeaderBytes;
  // Must happen before the stored parameters overwrite this header at the end. A byte copy also
  // needs no alignment from the caller's buffer.
  RtlCopyMemory(&context.view, buffer, sizeof(context.view));
  VornAllocBuffer scratch{};
  const ULONG room = r->bufferLength - kHsvVornHeaderBytes;
  // The scratch area is as large as the caller's text room, so a larger request buffer also lets
  // collectors gather more records.
  if (context.view >= kFirstRecordView) {
    scratch.base = room ? static_cast<char*>(OsAllocateMemory(room)) : nullptr;
    if (room && !scratch.base) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
    // Zeroed so that a slot no collector fills reads as null.
    if (scratch.base) RtlZeroMemory(scratch.base, room);
    scratch.capacity = room;
    KeInitializeSpinLock(&scratch.lock);
    context.scratch = &scratch;
  }
  HsvViewRow row{};
  NDIS_STATUS status = hsvVORNGetViewParams(context.view, &row);
  if (status != NDIS_STATUS_SUCCESS) {
    // For view 25 the scratch area already exists at this point; the status skips the steps below
    // and the area is still freed.
    status = NDIS_STATUS_INVALID_DATA;
  } else if (context.view >= kFirstRecordView && row.slotBytes) {
    PVOID slots = nullptr;
    status = prvVORNallocFromBuffer(&scratch, row.slotBytes, &slots);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
    scratch.result = static_cast<PVOID*>(slots);
  }
  // Both halves receive the address of this pointer, which is what contextOf unwraps. It is valid
  // only while this function runs.
  VornViewContext* address = &context;
  // The first failure is the request's.
  if (status == NDIS_STATUS_SUCCESS && row.postUpper && row.eventId) {
    // Flag 1: a collector that fails ends the flow with its status.
    status = fpStartFlowWithEvent(service->fp, row.eventId, 1, &address, sizeof(address));
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  if (status == NDIS_STATUS_SUCCESS && row.postLower) {
    // The lower half is reached through the adapter, so a row that needs it fails when either the
    // adapter or its lower flow processor is absent.
    FlowProcessor* lower = service->fp->adapter ? service->fp->adapter->lowerFp : nullptr;
    ULONG written = 0, needed = 0;
    if (!lower) {
      status = WDRV_STATUS_BAD_ARGUMENT;
    } else {
      status = mmacAlMpQueryInformation(lower, MMAC_CMD_VORN_VIEW, &address, sizeof(address), &written, &needed);
      // A lower MAC without a view service adds nothing; its slots stay empty.
      if (status == NDIS_STATUS_NOT_SUPPORTED) status = NDIS_STATUS_SUCCESS;
    }
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  // Runs after both halves, so that it can combine the slots of each, and before the free, because
  // the records it reads lie in the scratch area. The text itself is in the caller's buffer and
  // survives.
  if (status == NDIS_STATUS_SUCCESS && row.print) row.print(&context);
  if (scratch.base) OsFreeMemory(scratch.base);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The answer carries the header of the last set, not the one this query brought.
  KeAcquireSpinLock(&g_parametersLock, &irql);
  RtlCopyMemory(buffer, g_parameters, kHsvVornHeaderBytes);
  KeReleaseSpinLock(&g_parametersLock, irql);
  // A text that did not fill its room ends in the terminator the print wrote: counted too.
  const VornTextBuffer& text = context.text;
  *r->bytesWritten = text.used + (text.used && text.used < text.capacity ? 1 : 0) + kHsvVornHeaderBytes;
  // Example for the count: 120 characters used of 500 give 121 plus the header, a full 500 give
  // 500 plus the header, and no text gives the header alone.
  return NDIS_STATUS_SUCCESS;
}

// Receives every view from 0 to 10, but writes only for view 0. The others return success, so that
// the request goes on to the lower MAC.
NDIS_STATUS hsvHandleVornTestView(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  VornViewContext* context = contextOf(event);
  if (!context) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (context->view != 0) return NDIS_STATUS_SUCCESS;
  vornBufferPrintf(&context->text, "View Description\n");
  for (ULONG i = 0; i < kHsvViewCount; i++) vornBufferPrintf(&context->text, "  %-2u - %s\n", i, kViewNames[i]);
  return NDIS_STATUS_SUCCESS;
}

// The fuller line layout: key, channel, signal strength, last-seen time and BSS type.
NDIS_STATUS hsvHandleVornBssTblBasic1View(MacService* service, FlowContext* flow, MacEvent* event) {
  return collectBssTable(service, flow, event, false);
}

// The shorter layout, filled with key and channel only.
NDIS_STATUS hsvHandleVornBssTblBasic2View(MacService* service, FlowContext* flow, MacEvent* event) {
  return collectBssTable(service, flow, event, true);
}

// Puts one record in slot 0 and leaves slot 1 of the row alone. Having no active BSS is not an
// error: the presets 3 and 5 then stay in the band index and BSS type.
NDIS_STATUS hsvHandleVornBssView(MacService* service, FlowContext* flow, MacEvent* event) {
  VornViewContext* context = nullptr;
  VornAllocBuffer* scratch = scratchOf(service, flow, event, &context);
  if (!scratch) return WDRV_STATUS_BAD_ARGUMENT;
  Mib* mib = service->fp->mib;
  VornUpperBssRecord* u = nullptr;
  if (!mib || prvVORNallocFromBuffer(scratch, sizeof(*u), reinterpret_cast<PVOID*>(&u)) != NDIS_STATUS_SUCCESS || !u) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  scratch->result[0] = u;
  RtlZeroMemory(u, sizeof(*u));
  u->bandIndex = 3;
  u->bssType = 5;
  // Unlike in the table views, a missing BSS table is tolerated, and the ordinals and version
  // below are still reported.
  if (mib->bssTable) {
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    void* active = nullptr;
    void* description = nullptr;
    if (mibBssTblGetActive(mib->bssTable, &active) == NDIS_STATUS_SUCCESS && active &&
        mibBssTblGetFld(mib->bssTable, 0, active, &description) == NDIS_STATUS_SUCCESS && description) {
      const auto* d = static_cast<const BssDescription*>(description);
      u->bandIndex = bandIndexOf(d);
      u->bssType = 1;
      u->channel = d->channel;
    }
    imibReleaseTblLock(mib, &lock);
  }
  u->recommendedBand = mibOrdTblGet(mib->ordTable, MIB_RECOMMENDED_BAND_ACTIVE);
  const ULONG bandType = mibOrdTblGet(mib->ordTable, kOrdBandType);
  const ULONG modulation = mibOrdTblGet(mib->ordTable, kOrdModulationType);
  if (bandType == 1 || bandType == 2) u->bandFlags |= 4;
  // Adds 1 to 3, which never reaches the bit of value 4 set above. Band type 2 with modulation 1
  // gives 4 + 2 = 6, band type 1 always gives 4, and band type 0 with modulation 2 gives 3.
  if (bandType != 1 && modulation <= 2) u->bandFlags = static_cast<UCHAR>(u->bandFlags + modulation + 1);
  if (MiniportAdapterContext* adapter = service->fp->adapter) {
    // Each 32-bit word is split low half first: 0x00020001 becomes 1, then 2. Without an adapter
    // all four parts stay zero.
    u->version[0] = static_cast<USHORT>(adapter->vendorDriverVersion);
    u->version[1] = static_cast<USHORT>(adapter->vendorDriverVersion >> 16);
    u->version[2] = static_cast<USHORT>(adapter->secondVersionWord);
    u->version[3] = static_cast<USHORT>(adapter->secondVersionWord >> 16);
  }
  return NDIS_STATUS_SUCCESS;
}
