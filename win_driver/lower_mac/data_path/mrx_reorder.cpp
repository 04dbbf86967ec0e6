// Recipient block ack: reorder buffers, agreements, block-ack requests, inactivity and
// DELBA indications.
#include "win_driver/lower_mac/data_path/mrx_reorder.h"

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"

namespace {

// Position of the tick period, in milliseconds, in the registry integer table; mrxBaRegister reads
// it once into qosTimerMs.
constexpr ULONG kRegRxQosTimer = 36;
constexpr ULONG kStaFieldInfo = 0;
// stationData13[0] of the add-station command says which change is being made. With the add value
// the TID travels in byte84 and the starting sequence number in word86; with the remove value the
// TID travels in byte85.
constexpr UCHAR kModifyAddBaTid = 8;
constexpr UCHAR kModifyRemoveBaTid = 16;
constexpr ULONG kMacTypeBrisel = 0;
// The largest window a recipient takes: the 64 MPDUs a compressed block ack covers.
constexpr ULONG kMaxRxWindow = 64;

// Adding 0 returns the current value in one atomic access and leaves the counter unchanged.
LONG readCount(volatile LONG* p) { return InterlockedExchangeAdd(p, 0); }

// ---- Reorder buffer ----------------------------------------------------------------------

// Releases up to n elements from the head, dropping or forwarding their MPDUs.
NDIS_STATUS prvmRxSwpbFreeFirstElements(MrxService* s, FlowContext* flow, RxSwpb* b, ULONG n, bool drop) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The loop ends when either the n asked for or the held elements run out, so an empty buffer
  // succeeds without doing anything.
  while (n-- && b->count) {
    // A non-zero count over an empty list means the two have come apart. The count is brought back
    // to the list, because kRxSwpbNone is an end marker and must not be used as an array index.
    if (b->head == kRxSwpbNone) {
      BREADCRUMB();
      b->count = 0;
      b->tail = kRxSwpbNone;
      break;
    }
    const USHORT index = b->head;
    RxSwpbElement& e = b->elements[index];
    // The element is unlinked and cleared before its MPDU is handed on, and its index returns to
    // the pool after that. The MPDU pointer therefore has to be saved before the element is reset.
    b->head = e.next;
    if (b->head == kRxSwpbNone) b->tail = kRxSwpbNone;
    MpduDesc* mpdu = e.mpdu;
    e = RxSwpbElement{0, kRxSwpbNone, nullptr};
    // Forwarding needs a flow context, so a null flow drops the MPDU even when drop is false.
    if (drop || !flow)
      mrxDropMpdu(s, mpdu);
    else
      prvmRxIsValidMpduDesc(s, flow, mpdu);
    // A failed return of the index is remembered for the result but does not stop the loop: the
    // remaining MPDUs still have to leave the buffer.
    if (resourceMgrFree(b->freeIndexes, index) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
    }
    b->count--;
  }
  return status;
}

// Counts the held MPDUs older than key. The list is kept in ascending sequence order, so the walk
// can stop at the first element that is not before key, and the result is the number to release
// from the head.
ULONG countBefore(const RxSwpb* b, USHORT key) {
  ULONG n = 0;
  for (USHORT i = b->head; i != kRxSwpbNone && mrxSeqBefore(b->elements[i].key, key); i = b->elements[i].next) n++;
  return n;
}

// Window bounds are in sequence control units, where one sequence number is 16 because the low
// four bits hold the fragment number. The end is exclusive and wraps at 16 bits: start 0x0100 with
// size 64 gives 0x0100 + 0x0400 = 0x0500. Both bounds must move together, or mRxSwpbInsert judges
// a key against a window of the wrong width.
void setStart(RxSwpb* b, USHORT start) {
  b->windowStart = start;
  b->windowEnd = static_cast<USHORT>(start + b->size * 16);
}

// Forwards the run of in-order MPDUs at the head.
NDIS_STATUS prvmRxSwpbSeqPropagate(MrxService* s, FlowContext* flow, RxSwpb* b) {
  while (b->head != kRxSwpbNone && b->elements[b->head].key == b->windowStart) {
    // The frame control is read before the release below, which gives the MPDU away. With the
    // more-fragments bit (0x0400) set, the next expected key is the next fragment, so the start
    // grows by 1. Otherwise it goes to fragment 0 of the next sequence number: 0x0120 becomes
    // 0x0130, and 0xFFF0 wraps to 0x0000.
    const MpduDesc* mpdu = b->elements[b->head].mpdu;
    if (!mpdu || !mpdu->frame || (mrxU16(mpdu->frame) & 0x0400))
      b->windowStart = static_cast<USHORT>(b->windowStart + 1);
    else
      setStart(b, static_cast<USHORT>(((b->windowStart >> 4) + 1) << 4));
    const NDIS_STATUS status = prvmRxSwpbFreeFirstElements(s, flow, b, 1, false);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// Each held element owns exactly one index from the pool, so the two numbers must agree whenever
// an operation on the buffer is complete. A mismatch is recorded and not repaired.
void checkCount(const RxSwpb* b) {
  if (b->count != b->freeIndexes->inUse) BREADCRUMB();
}

// Takes a free element index. When the pool is exhausted, the oldest held MPDU is forwarded ahead
// of its turn to free one, and the allocation is tried once more. The caller must therefore reread
// head and tail afterwards, since the list may have changed or become empty.
bool prvmRxSwpbGetNewElement(MrxService* s, FlowContext* flow, RxSwpb* b, USHORT* out) {
  ULONG index = 0;
  if (resourceMgrAllocate(b->freeIndexes, &index) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    prvmRxSwpbFreeFirstElements(s, flow, b, 1, false);
    if (resourceMgrAllocate(b->freeIndexes, &index) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return false;
    }
  }
  // The index is about to address an array of size elements, so one outside it goes back to the
  // pool.
  if (index >= b->size) {
    BREADCRUMB();
    resourceMgrFree(b->freeIndexes, index);
    return false;
  }
  *out = static_cast<USHORT>(index);
  return true;
}

// ---- Agreements ----------------------------------------------------------------------------

class Locks {
 public:
  // Takes the service lock first and the station table lock second; Release undoes them in reverse
  // order. The spin lock is not recursive, so this must not be constructed on a path that already
  // holds s->lock, such as below mrxHandleNotifyRcvMpduFrame.
  explicit Locks(MrxService* s) : s_(s) {
    KeAcquireSpinLock(&s_->lock, &irql_);
    request_.staTable = s_->head.mib->staTable;
    imibAquireTblLock(s_->head.mib, &request_, 1, "mrxBa");
    held_ = true;
  }
  ~Locks() { Release(); }
  // May be called early, as the agreement handlers do before sending a command; held_ then turns
  // the destructor's call into a no-op, so the locks are not released twice.
  void Release() {
    if (!held_) return;
    imibReleaseTblLock(s_->head.mib, &request_, 1, "mrxBa");
    KeReleaseSpinLock(&s_->lock, irql_);
    held_ = false;
  }

 private:
  MrxService* s_;
  KIRQL irql_ = PASSIVE_LEVEL;
  MibLockRequest request_{};
  bool held_ = false;
};

// What findStation yields for one peer. The pointers lead into the station table and are to be
// used only while its lock is held; index is what commands carry as the station number.
struct StationParts {
  void* record = nullptr;
  MmacStationInfo* info = nullptr;
  StationRxPart* part = nullptr;
  UCHAR index = 0;
};

// Succeeds only when the station exists and both of its fields are present. On failure info and
// part stay null, though record and index may already have been written.
bool findStation(MrxService* s, const UCHAR* peer, ULONG type, StationParts* out) {
  MibStationTable* table = s->head.mib->staTable;
  void* info = nullptr;
  void* part = nullptr;
  if (mibStaTblGetExact(table, peer, type, &out->record, &out->index) != NDIS_STATUS_SUCCESS ||
      mibStaTblGetFld(table, kStaFieldInfo, out->record, &info) != NDIS_STATUS_SUCCESS || !info ||
      mibStaTblGetFld(table, kMmacStaFieldRx, out->record, &part) != NDIS_STATUS_SUCCESS || !part)
    return false;
  out->info = static_cast<MmacStationInfo*>(info);
  out->part = static_cast<StationRxPart*>(part);
  return true;
}

// A limit of 0 or 0xFFFFFFFF counts as not set, and the default then depends on the MAC type: 3
// sessions for type 0, 16 for the others.
ULONG sessionLimit(MrxService* s) {
  const ULONG limit = mibOrdTblGet(s->head.ordTable, MIB_BA_SESSION_LIMIT);
  if (limit && limit != 0xFFFFFFFF) return limit;
  return mibOrdTblGet(s->head.ordTable, MIB_MAC_TYPE) == kMacTypeBrisel ? 3 : 16;
}

// Callers release their locks first and pass a copy of the station's command body, because the
// body in the station record can change as soon as the locks are gone.
NDIS_STATUS sendAddSta(MrxService* s, FlowContext* flow, const AddStaParams& body) {
  AddStaParams copy = body;
  HostCommand command{AddStaCommand, 0, &copy, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

// One timer serves all agreements. The compare-exchange lets just the caller that turns the flag
// from 0 to 1 post the event, and a failed post clears the flag so that the next agreement can try
// again. A period of 0 means no timer at all.
void startTimer(MrxService* s, FlowContext* flow) {
  if (!s->qosTimerMs || InterlockedCompareExchange(&s->qosTimerArmed, 1, 0) != 0) return;
  if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_RX_QOS_TIMER, nullptr, 0, s->qosTimerMs, 1) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    InterlockedExchange(&s->qosTimerArmed, 0);
  }
}

// Takes one agreement off both counts; the last one stops the timer.
void uncount(MrxService* s, bool installed) {
  if (installed) InterlockedDecrement(&s->baInstalled);
  // The exchange hands the old value 1 to a single caller, so the cancel is not repeated, and the
  // cleared flag lets startTimer arm the timer for a later agreement.
  if (InterlockedDecrement(&s->baActive) <= 0 && InterlockedExchange(&s->qosTimerArmed, 0) == 1) {
    // The cancel runs under the event manager's lock, which its expiry routine takes.
    EventManager* em = s->head.fp->eventManager;
    KIRQL irql;
    KeAcquireSpinLock(&em->lock, &irql);
    emCancelTimerForEvent(em, MMAC_EV_RX_QOS_TIMER);
    KeReleaseSpinLock(&em->lock, irql);
  }
}

// A starting sequence control from the air as a window start. Its fragment number is
// reserved: held MPDUs are keyed at fragment 0, so a start between two of their keys
// would drop the MPDU at the starting sequence as old and never match a key again.
USHORT windowStartOf(USHORT startingSequenceControl) { return static_cast<USHORT>(startingSequenceControl & 0xFFF0); }

// Called on traffic under the agreement. Clearing expiryIndicated matters as much as the
// countdown: without it, a second idle period would run out unannounced.
void reload(RxTidRecord* r) {
  r->countdown = static_cast<LONG>(r->timeoutTicks);
  r->expiryIndicated = 0;
}

// Checks the request envelope before a handler touches the buffer. Null means the handler must
// fail; when the buffer is missing or too small, the required size is reported through bytesNeeded
// if the requester supplied it.
OidEventRequest* requestOf(MacEvent* event, ULONG needed) {
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!r->buffer || r->bufferLength < needed) {
    BREADCRUMB();
    if (r->bytesNeeded) *r->bytesNeeded = needed;
    return nullptr;
  }
  if (r->bytesWritten) *r->bytesWritten = needed;
  return r;
}

NDIS_STATUS refuse() {
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

// Sets up a recipient agreement: buffer and counts are put in place under the locks, the microcode
// is told without them, and a failed command is rolled back under the locks again.
NDIS_STATUS mrxHandleAddbaReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  OidEventRequest* request = requestOf(event, sizeof(AddbaRequestParams));
  if (!request) return STATUS_UNSUCCESSFUL;
  AddbaRequestParams p;
  RtlCopyMemory(&p, request->buffer, sizeof(p));
  // Bit 1 of the parameter set selects immediate block ack, the only policy accepted. The TID is
  // in bits 2 to 5 and the window size in bits 6 to 15: 0x1016 has bit 1 set and gives TID 5 and
  // size 64. A size of 0 passes the check below and is turned down by mRxSwpbConstructAndInit.
  if (!(p.parameterSet & 0x2)) return refuse();
  const ULONG tid = (p.parameterSet >> 2) & 0xF;
  const ULONG size = p.parameterSet >> 6;
  if (size > kMaxRxWindow) return refuse();
  Locks locks(s);
  StationParts station;
  if (!findStation(s, p.peer, 0, &station)) return refuse();
  RxTidRecord& r = station.part->tids[tid];
  // A TID that already has a buffer must be torn down before it can be set up again; replacing the
  // pointer here would lose the old buffer and the MPDUs in it.
  if (r.swpb || static_cast<ULONG>(readCount(&s->baInstalled)) >= sessionLimit(s)) return refuse();
  RxSwpb* b = mRxSwpbConstructAndInit(s, flow, size, windowStartOf(p.startingSequenceControl));
  if (!b) return refuse();
  station.part->owner = s;
  AddStaParams& body = station.info->body;
  body.mode = 1;
  body.stationNumber = station.index;
  body.stationData13[0] = kModifyAddBaTid;
  body.flagsMask = 0;
  body.byte84 = static_cast<UCHAR>(tid);
  // The sequence number on every MAC type, as the restore after a reset sends it.
  body.word86 = static_cast<USHORT>(b->windowStart >> 4);
  r.swpb = b;
  r.baParameterSet = p.parameterSet;
  // Without a timer period there is no tick to count: the agreement never times out.
  r.timeoutTicks = s->qosTimerMs ? (p.timeout + s->qosTimerMs - 1) / s->qosTimerMs : 0;
  // The timeout is rounded up to whole ticks: 100 with a period of 32 gives (100 + 31) / 32 = 4,
  // and the countdown starts at 5. The additional tick absorbs a timer that is already running for
  // another agreement and may fire at once.
  r.countdown = static_cast<LONG>(r.timeoutTicks + 1);
  r.timeoutEnabled = p.timeout != 0 && s->qosTimerMs != 0;
  r.expiryIndicated = 0;
  InterlockedIncrement(&s->baActive);
  startTimer(s, flow);
  // Counted before the command is sent and while the locks are still held, so a request handled in
  // between already sees this session against the limit.
  InterlockedIncrement(&s->baInstalled);
  const AddStaParams command = body;
  locks.Release();
  if (sendAddSta(s, flow, command) == NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  Locks again(s);
  StationParts now;
  // The locks were open during the send, so the station may have gone or the agreement been
  // removed. The roll-back looks everything up afresh and acts only if this very buffer is still
  // attached; otherwise whoever detached it has already adjusted the counts.
  if (findStation(s, p.peer, 0, &now) && now.part->tids[tid].swpb == b) {
    now.part->tids[tid].swpb = nullptr;
    mRxSwpbDestruct(s, flow, b, true);
    uncount(s, true);
  }
  return refuse();
}

// Tears an agreement down (held MPDUs go on) and removes the TID from the microcode.
NDIS_STATUS prvmRxHandleDelba(MrxService* s, FlowContext* flow, const UCHAR* record) {
  // The record starts with the DELBA parameter set, whose top four bits are the TID (0x5000 is TID
  // 5), and holds the peer address at offset 4. Four bits cannot exceed 15, which keeps the index
  // within the 16 TIDs.
  const USHORT parameterSet = mrxU16(record);
  const ULONG tid = parameterSet >> 12;
  Locks locks(s);
  StationParts station;
  if (!findStation(s, record + 4, 0, &station)) return refuse();
  RxTidRecord& r = station.part->tids[tid];
  if (!r.swpb) return refuse();
  mRxSwpbDestruct(s, flow, r.swpb, true);
  r.swpb = nullptr;
  // Only the active count drops here. The installed count follows after the remove command has
  // returned, so until then the session still counts towards the limit in mrxHandleAddbaReq.
  uncount(s, false);
  if (!(r.baParameterSet & 0x2)) return NDIS_STATUS_SUCCESS;
  AddStaParams& body = station.info->body;
  body.mode = 1;
  body.stationNumber = station.index;
  body.byte85 = static_cast<UCHAR>(tid);
  body.stationData13[0] = kModifyRemoveBaTid;
  const AddStaParams command = body;
  locks.Release();
  const NDIS_STATUS status = sendAddSta(s, flow, command);
  InterlockedDecrement(&s->baInstalled);
  return status;
}

NDIS_STATUS mrxHandleDelbaOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* request = requestOf(event, kDelbaCommandBytes);
  if (!request) return STATUS_UNSUCCESSFUL;
  UCHAR record[kDelbaCommandBytes];
  RtlCopyMemory(record, request->buffer, sizeof(record));
  return prvmRxHandleDelba(mrxOf(service), flow, record);
}

// Runs once per tick over all stations and TIDs. With a countdown of 5, the fifth tick brings it
// to 0 and posts the indication in the same pass. The agreement itself stays in place: the handler
// only reports the timeout.
NDIS_STATUS mrxHandleRxQosTimer(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  Mib* mib = s->head.mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "mrxHandleRxQosTimer");
  MibRecordIterator* iterator = nullptr;
  if (mibStaTblGetAllRecords(mib->staTable, 0, &iterator) == NDIS_STATUS_SUCCESS) {
    void* record = nullptr;
    for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
         at = mibRecordIteratorMoveNext(iterator, &record)) {
      void* field = nullptr;
      if (mibStaTblGetFld(mib->staTable, kMmacStaFieldRx, record, &field) != NDIS_STATUS_SUCCESS || !field) continue;
      auto* part = static_cast<StationRxPart*>(field);
      UCHAR peer[6];
      if (mibStaTblGetRecKeys(record, peer) != NDIS_STATUS_SUCCESS) continue;
      for (ULONG tid = 0; tid < 16; tid++) {
        RxTidRecord& r = part->tids[tid];
        if (!r.swpb) continue;
        // Held at 0 once run out: an idle agreement would count below the type's range.
        if (r.countdown > 0) r.countdown--;
        // One indication per expiry: the next needs a frame or request to reload first.
        if (r.timeoutEnabled && r.countdown <= 0 && !r.expiryIndicated) {
          r.expiryIndicated = 1;
          mrxCreateDelbaIndication(flow, peer, tid, kDelbaReasonTimeout, 1);
        }
      }
    }
    mibRecordIteratorFree(iterator);
  }
  imibReleaseTblLock(mib, &request, 1, "mrxHandleRxQosTimer");
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxHandleIndicateDelba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  // The length must match exactly, as the raw event data is also passed on as the status payload
  // and read as a DELBA record by prvmRxHandleDelba.
  if (!event->data || event->length != sizeof(DelbaIndication)) return refuse();
  DelbaIndication d;
  RtlCopyMemory(&d, event->data, sizeof(d));
  // Teardown happens here only for an indication that concerns an existing agreement and asks for
  // no DELBA to be sent. Those built by mrxCreateDelbaIndication set sendDelba, so they are just
  // passed up as a status.
  if (d.agreement && !d.sendDelba) prvmRxHandleDelba(s, flow, static_cast<const UCHAR*>(event->data));
  mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_DELBA, event->data, sizeof(DelbaIndication));
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

RxSwpb* mRxSwpbConstructAndInit(MrxService*, FlowContext*, ULONG size, USHORT start) {
  // 0x3FF is the largest value the ten-bit size field of an ADDBA parameter set can hold. A size
  // of 0 would leave no element to hold an MPDU and an empty window.
  if (!size || size > 0x3FF) {
    BREADCRUMB();
    return nullptr;
  }
  auto* b = static_cast<RxSwpb*>(OsAllocateZeroedMemory(sizeof(RxSwpb)));
  if (!b) {
    BREADCRUMB();
    return nullptr;
  }
  b->elements = static_cast<RxSwpbElement*>(OsAllocateZeroedMemory(size * sizeof(RxSwpbElement)));
  if (!b->elements || resourceMgrConstructAndInit(size, 0, &b->freeIndexes) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    if (b->elements) OsFreeMemory(b->elements);
    OsFreeMemory(b);
    return nullptr;
  }
  b->head = b->tail = kRxSwpbNone;
  b->size = static_cast<USHORT>(size);
  setStart(b, start);
  return b;
}

// The held MPDUs must leave before the index pool and the element array are freed, since releasing
// them uses both. The caller clears its own pointer to the buffer.
void mRxSwpbDestruct(MrxService* s, FlowContext* flow, RxSwpb* b, bool forward) {
  if (!b) return;
  prvmRxSwpbFreeFirstElements(s, flow, b, b->count, !forward);
  resourceMgrDestruct(b->freeIndexes);
  OsFreeMemory(b->elements);
  OsFreeMemory(b);
}

// Takes over the MPDU in every case: it is held, forwarded or dropped, and the caller must not use
// it afterwards. A failure status for an old or duplicate MPDU means it has been dropped.
NDIS_STATUS mRxSwpbInsert(MrxService* s, FlowContext* flow, RxSwpb* b, MpduDesc* mpdu) {
  const auto key = static_cast<USHORT>(mpdu->rawSequence);
  if (mrxSeqBefore(key, b->windowStart)) {
    mrxDropMpdu(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  bool moved = false;
  if (!mrxSeqBefore(key, b->windowEnd)) {
    if (static_cast<USHORT>(key - b->windowEnd) & 0xF) BREADCRUMB();
    // An MPDU beyond the window pulls the window forward until it fills the last place. With size
    // 64, key 0x0600 gives start 0x0600 - 63 * 16 = 0x0210 and end 0x0610. Whatever is now older
    // than the start is forwarded despite the gaps, because the missing MPDUs would no longer be
    // accepted.
    setStart(b, static_cast<USHORT>(key - (b->size - 1) * 16));
    prvmRxSwpbFreeFirstElements(s, flow, b, countBefore(b, b->windowStart), false);
    moved = true;
  }
  USHORT index = 0;
  if (!prvmRxSwpbGetNewElement(s, flow, b, &index)) {
    mrxDropMpdu(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  RxSwpbElement& e = b->elements[index];
  e = RxSwpbElement{key, kRxSwpbNone, mpdu};
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (b->head == kRxSwpbNone) {
    b->head = b->tail = index;
    b->count = 1;
    status = prvmRxSwpbSeqPropagate(s, flow, b);
    checkCount(b);
    return status;
  }
  // A key after the tail's is simply appended, the usual case for in-order arrival behind a gap.
  // Anything else is placed by walking from the head, which also finds duplicates.
  if (!mrxSeqBefore(b->elements[b->tail].key, key)) {
    USHORT previous = kRxSwpbNone;
    USHORT at = b->head;
    while (at != kRxSwpbNone && mrxSeqBefore(b->elements[at].key, key)) {
      previous = at;
      at = b->elements[at].next;
    }
    if (at != kRxSwpbNone && b->elements[at].key == key) {
      // A duplicate gives its freshly taken index back. The count was not raised for it, so count
      // and pool still agree.
      e = RxSwpbElement{0, kRxSwpbNone, nullptr};
      resourceMgrFree(b->freeIndexes, index);
      mrxDropMpdu(s, mpdu);
      checkCount(b);
      return STATUS_UNSUCCESSFUL;
    }
    e.next = at;
    b->count++;
    // Only a new head can match the window start and set a run free. An insertion further down
    // leaves the head, and the gap before it, as they were.
    if (previous == kRxSwpbNone) {
      b->head = index;
      status = prvmRxSwpbSeqPropagate(s, flow, b);
    } else {
      b->elements[previous].next = index;
    }
  } else {
    b->elements[b->tail].next = index;
    b->tail = index;
    b->count++;
  }
  // After a jump the oldest MPDU still held may sit exactly at the new start, whichever place the
  // new one took, so the run at the head is tried again.
  if (moved && status == NDIS_STATUS_SUCCESS) status = prvmRxSwpbSeqPropagate(s, flow, b);
  checkCount(b);
  return status;
}

// Moves the window to a start given by the peer. With 0x0110, 0x0120 and 0x0140 held, a start of
// 0x0120 forwards 0x0110, then 0x0120 as the in-order run, and leaves 0x0140 waiting for 0x0130. A
// start older than the window is ignored and counts as success.
NDIS_STATUS mRxSlideWindow(MrxService* s, FlowContext* flow, RxSwpb* b, USHORT start) {
  if (mrxSeqBefore(start, b->windowStart)) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = prvmRxSwpbFreeFirstElements(s, flow, b, countBefore(b, start), false);
  setStart(b, start);
  if (b->count && status == NDIS_STATUS_SUCCESS) status = prvmRxSwpbSeqPropagate(s, flow, b);
  checkCount(b);
  return status;
}

// Returns true when the MPDU has been consumed, with the outcome in status. False means block ack
// does not concern it: the caller still owns the MPDU, and status has not been written.
bool mrxBaProcessMpdu(MrxService* s, FlowContext* flow, RxTidRecord* r, MpduDesc* mpdu, NDIS_STATUS* status) {
  const USHORT fc = mrxU16(mpdu->frame);
  if (r->swpb) {
    if (mpdu->blockAckPolicy || mpdu->aggregated) reload(r);
    // More fragments to come, or a fragment number other than 0, marks a fragment, which is not
    // accepted under an agreement. The peer address for the indication is the transmitter address
    // at offset 10 of the header.
    if ((fc & 0x0400) || (mpdu->rawSequence & 0xF)) {
      mrxCreateDelbaIndication(flow, mpdu->frame + 10, mpdu->tid, kDelbaReasonUnwanted, 1);
      mrxDropMpdu(s, mpdu);
      *status = STATUS_UNSUCCESSFUL;
    } else if ((fc & 0xC8) == 0xC8) {
      *status = prvmRxIsValidMpduDesc(s, flow, mpdu);
    } else {
      *status = mRxSwpbInsert(s, flow, r->swpb, mpdu);
    }
    return true;
  }
  if (!mpdu->blockAckPolicy && !mpdu->aggregated) return false;
  // One indication per aggregate (or frame): its MPDUs share the notification counter.
  if (mpdu->notificationCounter != s->lastMissingAgreementCounter) {
    s->lastMissingAgreementCounter = mpdu->notificationCounter;
    mrxCreateDelbaIndication(flow, mpdu->frame + 10, mpdu->tid, kDelbaReasonNoAgreement, 0);
  }
  mrxDropMpdu(s, mpdu);
  *status = STATUS_UNSUCCESSFUL;
  return true;
}

// False is returned only for a frame too short to read. A request without an agreement still
// counts as handled, because it is answered with a DELBA indication.
bool prvmRxHandleCtrlFrameBlockAckReq(MrxService* s, FlowContext* flow, MpduDesc* mpdu) {
  if (!mpdu->frame || mpdu->frameLength < kBarMinimumBytes) {
    BREADCRUMB();
    return false;
  }
  const UCHAR* f = mpdu->frame;
  const ULONG tid = mrxU16(f + 16) >> 12;
  const USHORT start = windowStartOf(mrxU16(f + 18));
  Mib* mib = s->head.mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "prvmRxHandleCtrlFrameBlockAckReq");
  // A sender without a station record, or without the receive field in it, falls back to the
  // service's default part, so part is never null below.
  StationRxPart* part = &s->defaultPart;
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGetExact(mib->staTable, f + 10, mpdu->panFrame ? 1 : 0, &record) == NDIS_STATUS_SUCCESS &&
      mibStaTblGetFld(mib->staTable, kMmacStaFieldRx, record, &field) == NDIS_STATUS_SUCCESS && field)
    part = static_cast<StationRxPart*>(field);
  RxTidRecord& r = part->tids[tid];
  if (!r.swpb) {
    BREADCRUMB();
    mrxCreateDelbaIndication(flow, f + 10, tid, kDelbaReasonNoAgreement, 0);
  } else {
    reload(&r);
    if (r.baParameterSet & 0x2)
      mRxSlideWindow(s, flow, r.swpb, start);
    else
      BREADCRUMB();
  }
  imibReleaseTblLock(mib, &request, 1, "prvmRxHandleCtrlFrameBlockAckReq");
  return true;
}

bool prvmRxHandleCtrlFrameBlockAck(MrxService* s, FlowContext* flow, const MpduDesc* mpdu) {
  // Header, BA control, starting sequence control and the compressed bitmap.
  constexpr ULONG kBlockAckBytes = 28;
  // The 28 bytes are a 16-byte header, 2 of control, 2 of starting sequence control and 8 of
  // bitmap.
  if (!s || !mpdu->frame || mpdu->frameLength < kBlockAckBytes) {
    BREADCRUMB();
    return false;
  }
  auto* copy = static_cast<UCHAR*>(cfAllocate(flow, kBlockAckBytes));
  if (!copy) {
    BREADCRUMB();
    return false;
  }
  // The event carries its own copy, since the frame belongs to the descriptor and its receive
  // buffer.
  RtlCopyMemory(copy, mpdu->frame, kBlockAckBytes);
  if (cfCreateAndPostEvent(flow, MMAC_EV_BACK_RESPONSE, 0, copy, kBlockAckBytes) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return false;
  }
  return true;
}

// Posts an event instead of acting in place, because the timer and block-ack request handlers call
// it with the station table lock held. agreement is 1 when the TID has an agreement and 0 when
// traffic arrived without one.
NDIS_STATUS mrxCreateDelbaIndication(FlowContext* flow, const UCHAR* peer, ULONG tid, USHORT reason, ULONG agreement) {
  auto* d = static_cast<DelbaIndication*>(cfAllocate(flow, sizeof(DelbaIndication)));
  if (!d) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // TID 5 becomes 0x5000. Bit 11 stays 0, which in 802.11 marks the DELBA as coming from the
  // recipient.
  d->parameterSet = static_cast<USHORT>((tid & 0xF) << 12);
  d->reason = reason;
  RtlCopyMemory(d->peer, peer, 6);
  d->agreement = agreement;
  d->sendDelba = 1;
  return cfCreateAndPostEvent(flow, MMAC_EV_RX_INDICATE_DELBA, 0, d, sizeof(*d));
}

NDIS_STATUS mrxBaRegister(MrxService* s) {
  s->qosTimerMs = mibRegTblGet(s->head.regIntTable, kRegRxQosTimer);
  // A period above one minute is replaced by 32 ms. Zero is kept and turns agreement timeouts off.
  if (s->qosTimerMs > 60000) s->qosTimerMs = 32;
  EventManager* em = s->head.fp->eventManager;
  struct Row {
    ULONG event;
    EventHandler handler;
  };
  const Row rows[] = {
      {MMAC_EV_ADDBA_REQUEST, mrxHandleAddbaReq},
      {MMAC_EV_RECIPIENT_DELBA, mrxHandleDelbaOid},
      {MMAC_EV_OID_RECIPIENT_DELBA_REQ, mrxHandleDelbaOid},
      {MMAC_EV_RX_QOS_TIMER, mrxHandleRxQosTimer},
      {MMAC_EV_RX_INDICATE_DELBA, mrxHandleIndicateDelba},
  };
  // Registration stops at the first failure; the handlers registered before it stay in place.
  for (const Row& row : rows)
    if (emRegisterHandlerForEvent(em, row.event, s->head.serviceId, row.handler) != NDIS_STATUS_SUCCESS) return refuse();
  return emInitializeTimerForEvent(em, MMAC_EV_RX_QOS_TIMER);
}

NDIS_STATUS mrxBaRestore(MrxService* s, FlowContext* flow) {
  // The commands are built under the locks and sent after them.
  constexpr ULONG kMaxCommands = 32;
  auto* commands = static_cast<AddStaParams*>(cfAllocate(flow, kMaxCommands * sizeof(AddStaParams)));
  if (!commands) return refuse();
  ULONG n = 0;
  {
    Locks locks(s);
    MibStationTable* table = s->head.mib->staTable;
    MibRecordIterator* iterator = nullptr;
    if (mibStaTblGetAllRecords(table, 0, &iterator) == NDIS_STATUS_SUCCESS) {
      void* record = nullptr;
      for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
           at = mibRecordIteratorMoveNext(iterator, &record)) {
        void* info = nullptr;
        void* part = nullptr;
        if (mibStaTblGetFld(table, kStaFieldInfo, record, &info) != NDIS_STATUS_SUCCESS || !info ||
            mibStaTblGetFld(table, kMmacStaFieldRx, record, &part) != NDIS_STATUS_SUCCESS || !part)
          continue;
        AddStaParams& body = static_cast<MmacStationInfo*>(info)->body;
        for (ULONG tid = 0; tid < kMrxTidSlots; tid++) {
          const RxSwpb* b = static_cast<StationRxPart*>(part)->tids[tid].swpb;
          if (!b) continue;
          body.mode = 1;
          body.byte84 = static_cast<UCHAR>(tid);
          body.stationData13[0] = kModifyAddBaTid;
          body.flagsMask = 0;
          // The current window start is sent, not the one from the original ADDBA, because the
          // window has moved since: 0x0210 goes out as sequence number 33.
          body.word86 = static_cast<USHORT>(b->windowStart >> 4);
          // Agreements beyond the 32 commands that fit keep their buffers but are not sent to the
          // microcode; each leaves a breadcrumb.
          if (n < kMaxCommands)
            commands[n++] = body;
          else
            BREADCRUMB();
        }
      }
      mibRecordIteratorFree(iterator);
    }
  }
  // One failed command does not hold back the others, and the function still reports success.
  for (ULONG i = 0; i < n; i++)
    if (sendAddSta(s, flow, commands[i]) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Drops the held MPDUs, having no flow context to forward them with, and sends no remove command,
// so both counts fall at once. It takes no service or table lock itself.
void mrxBaRemoveAgreements(MrxService* s, StationRxPart* part) {
  for (RxTidRecord& r : part->tids) {
    if (!r.swpb) continue;
    mRxSwpbDestruct(s, nullptr, r.swpb, false);
    r.swpb = nullptr;
    uncount(s, true);
  }
}
