// The receive service's descriptors and memory, the frame road up to the station lookup,
// the indication and return of MSDUs, and the service's subscriptions.
#include "win_driver/lower_mac/data_path/mrx_special.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"
#include "win_driver/lower_mac/data_path/mrx_service_internal.h"

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"

namespace {

// Descriptors kept per service: enough for the MPDUs and MSDUs of a burst in flight.
constexpr USHORT kMrxDescCacheDepth = 64;

// The spare first (an atomic exchange), then the list, then the lookaside blocks.
void* takeDescriptor(SLIST_HEADER* cache, PVOID volatile* spare, ULONG bytes) {
  void* p = spare ? InterlockedExchangePointer(spare, nullptr) : nullptr;
  if (!p && cache) p = static_cast<void*>(InterlockedPopEntrySList(cache));
  if (!p) p = OsAllocateFixedBlock(bytes);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

void giveDescriptor(SLIST_HEADER* cache, PVOID volatile* spare, void* p) {
  if (spare && !InterlockedCompareExchangePointer(spare, p, nullptr)) return;
  if (cache && ExQueryDepthSList(cache) < kMrxDescCacheDepth) {
    InterlockedPushEntrySList(cache, static_cast<SLIST_ENTRY*>(p));
    return;
  }
  OsFreeFixedBlock(p);
}

}  // namespace

void drainDescriptors(SLIST_HEADER* cache, PVOID volatile* spare) {
  if (void* p = InterlockedExchangePointer(spare, nullptr)) OsFreeFixedBlock(p);
  while (SLIST_ENTRY* e = InterlockedPopEntrySList(cache)) OsFreeFixedBlock(e);
}

namespace {

class StationLock {
 public:
  explicit StationLock(Mib* mib) : mib_(mib) {
    request_.staTable = mib->staTable;
    imibAquireTblLock(mib_, &request_, 1, "mrx");
  }
  ~StationLock() { imibReleaseTblLock(mib_, &request_, 1, "mrx"); }

 private:
  Mib* mib_;
  MibLockRequest request_{};
};

// The list of MSDUs lent to the upper MAC; service lock held.
void lendMsdu(MrxService* s, MsduDesc* m) {
  m->lent = 1;
  m->lentLinks.prev = nullptr;
  m->lentLinks.next = s->lent;
  if (s->lent) s->lent->lentLinks.prev = m;
  s->lent = m;
}
void unlendMsdu(MrxService* s, MsduDesc* m) {
  if (!m->lent) return;
  if (m->lentLinks.prev)
    m->lentLinks.prev->lentLinks.next = m->lentLinks.next;
  else
    s->lent = m->lentLinks.next;
  if (m->lentLinks.next) m->lentLinks.next->lentLinks.prev = m->lentLinks.prev;
  m->lentLinks.next = m->lentLinks.prev = nullptr;
  m->lent = 0;
}

// The lent MSDU whose packet this is, unlinked, under the service lock; nullptr when no
// MSDU lent now holds it (a packet returned twice, or not ours: `found` false) or when
// the upper MAC still keeps it. Only lent MSDUs are touched: a packet that came back
// already may be freed memory.
MsduDesc* takeLent(MrxService* s, const MacPacket* packet, bool* found = nullptr) {
  for (MsduDesc* m = s->lent; m; m = m->lentLinks.next) {
    if (&m->packet != packet) continue;
    if (found) *found = true;
    m->packet.freeAtOnce = nullptr;  // the indication's word is gone once it returned
    if (m->info.flags & kRxPktFlagKeep) return nullptr;
    unlendMsdu(s, m);
    return m;
  }
  return nullptr;
}

// What the upper MAC never gave back is freed at halt, while the ring still takes its
// buffers.
NDIS_STATUS handleHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  for (;;) {
    MsduDesc* m = nullptr;
    {
      ServiceLock lock(s);
      m = s->lent;
      if (m) unlendMsdu(s, m);
    }
    if (!m) break;
    mrxFreeMsdu(s, m);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxHandleMpduDrop(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MrxMpduDropRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  mrxDropMpdu(mrxOf(service), static_cast<MrxMpduDropRecord*>(event->data)->mpdu);
  return NDIS_STATUS_SUCCESS;
}

// Drops an MPDU once the listeners of the events already posted with it have run; at once
// when the drop cannot be posted.
void prvmRxDropMpdu(MrxService* s, FlowContext* flow, MpduDesc* mpdu) {
  auto* r = static_cast<MrxMpduDropRecord*>(cfAllocate(flow, sizeof(MrxMpduDropRecord)));
  if (r) {
    r->mpdu = mpdu;
    if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MPDU_DROP, 0, r, sizeof(*r)) == NDIS_STATUS_SUCCESS) return;
  }
  BREADCRUMB();
  mrxDropMpdu(s, mpdu);
}

NDIS_STATUS mrxHandleMpduRcvFailed(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MrxMpduFailedRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* r = static_cast<MrxMpduFailedRecord*>(event->data);
  if (!r->mpdu) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The descriptor holds a ring buffer only when it took one (copy-required clear).
  mrxDropMpdu(mrxOf(service), r->mpdu);
  r->mpdu = nullptr;
  return NDIS_STATUS_SUCCESS;
}

// Deletes the station records of both contexts (their receive parts give their fragments
// back), clears the station-less part and resets the highest rates.
NDIS_STATUS mRxHandleCleanUp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  Mib* mib = s->head.mib;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    StationLock lock(mib);
    // The flow lets the transmit field's destructor drop the packets still queued.
    if (mibStaTblDeleteAllRecords(mib->staTable, flow, kMibTypeStationPort) != NDIS_STATUS_SUCCESS ||
        mibStaTblDeleteAllRecords(mib->staTable, flow, kMibTypePanPort) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
    }
    for (MrxMsduSlot& slot : s->defaultPart.slots) prvmRxClearMsduDesc(s, &slot);
    // Records left (of other types) outlive the service: their receive parts let go of it now.
    MibRecordIterator* iterator = nullptr;
    if (mibStaTblGetAllRecords(mib->staTable, kMibAllTypes, &iterator) == NDIS_STATUS_SUCCESS) {
      void* record = nullptr;
      for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
           at = mibRecordIteratorMoveNext(iterator, &record)) {
        void* field = nullptr;
        if (mibStaTblGetFld(mib->staTable, kMmacStaFieldRx, record, &field) == NDIS_STATUS_SUCCESS && field)
          mRxFldDestructor(field, nullptr);
      }
      mibRecordIteratorFree(iterator);
    }
  }
  if (mUtilInitAndResetMaxRateEx(mib, s->head.ordTable) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    status = STATUS_UNSUCCESSFUL;
  }
  return status;
}

// Fills the RxPacketInfo of a finished MSDU and lends it upward; frees it when the upper
// MAC kept nothing.
NDIS_STATUS mrxHandleMsduIndicate(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  if (event->length < sizeof(MrxMsduEventRecord) || !event->data) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* record = static_cast<MrxMsduEventRecord*>(event->data);
  MsduDesc* msdu = record->msdu;
  if (!msdu) return WDRV_STATUS_BAD_ARGUMENT;
  // A kept descriptor (special receive) is the service's own: never lent, never freed.
  const bool kept = (msdu->info.flags & kRxPktFlagKeep) != 0;
  if (record->drop) {
    if (kept)
      mrxReleaseKept(s, msdu);
    else
      mrxFreeMsdu(s, msdu);
    return NDIS_STATUS_SUCCESS;
  }
  msdu->info.frame = msdu->data;
  msdu->info.frameLength = msdu->length;
  if (msdu->copied) msdu->info.flags |= kRxPktFlagCopied;
  auto* queue = static_cast<PacketQueue*>(cfAllocate(flow, sizeof(PacketQueue)));
  if (!queue || packetQueuePushBack(queue, &msdu->packet) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    if (kept)
      mrxReleaseKept(s, msdu);
    else
      mrxFreeMsdu(s, msdu);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  msdu->packet.owningQueue = nullptr;
  mibOrdTblCounterUnlockedAdd(s->head.ordTable, MIB_RX_MSDU_COUNT, 1);
  ULONG freeAtOnce = 0;
  msdu->packet.freeAtOnce = &freeAtOnce;
  if (kept) {
    hmacAlPtIndicateReceivePacket(mmacAlUpperFlowProcessor(s->head.fp), queue);
    msdu->packet.freeAtOnce = nullptr;
    mrxReleaseKept(s, msdu);
    return NDIS_STATUS_SUCCESS;
  }
  // Lent before it goes up: a packet the upper side keeps may come back on another
  // processor before the indication returns.
  {
    ServiceLock lock(s);
    lendMsdu(s, msdu);
  }
  hmacAlPtIndicateReceivePacket(mmacAlUpperFlowProcessor(s->head.fp), queue);
  // Unless the upper side wrote 1 (it kept nothing), the MSDU is not touched again here:
  // its return may already have freed it.
  if (freeAtOnce == 1) {
    MsduDesc* taken = nullptr;
    {
      ServiceLock lock(s);
      taken = takeLent(s, &msdu->packet);
    }
    if (taken) mrxFreeMsdu(s, taken);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxHandleReturnPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  if (event->length < sizeof(MmacReturnRecord) || !event->data) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const MacPacket* packet = static_cast<MmacReturnRecord*>(event->data)->packet;
  if (mrxIsKeptPacket(s, packet)) return NDIS_STATUS_SUCCESS;  // the service's own copy
  MsduDesc* msdu = nullptr;
  bool lent = false;
  {
    ServiceLock lock(s);
    msdu = takeLent(s, packet, &lent);
  }
  // Success even for a packet that is not ours: a failure would have it handed back again.
  if (!lent) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  if (msdu) mrxFreeMsdu(s, msdu);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxHandleCrcOk(MacService* service, FlowContext* flow, MacEvent* event);

}  // namespace

// Subscribes the handlers of the shell and the frame road; the filters, the statistics
// and the block-ack part subscribe their own.
NDIS_STATUS prvmRxRegisterToEvents(MrxService* s) {
  struct Row {
    ULONG event;
    EventHandler handler;
  };
  const Row rows[] = {
      {MMAC_EV_SETUP, mrxHandleSetupEvent},
      {MMAC_EV_RESUME, mrxHandleSetupEvent},
      {MMAC_EV_RESET_COMPLETE, mrxHandleResetComplete},
      {MMAC_EV_RX_FRAME_SXL, mrxHandleSXLNotifyRcvFrame},
      {MMAC_EV_RX_FRAME, mrxHandleNotifyRcvFrame},
      {MMAC_EV_RX_PHY_FRAME, mrxHandleNotifyRcvPhyFrame},
      {MMAC_EV_RX_MPDU_FRAME, mrxHandleNotifyRcvMpduFrame},
      {MMAC_EV_RX_CRC_OK, mrxHandleCrcOk},
      {MMAC_EV_RX_MPDU_READY, mrxHandleMpduReady},
      {MMAC_EV_RX_MSDU_INDICATE, mrxHandleMsduIndicate},
      {MMAC_EV_RX_RETURN_PACKET, mrxHandleReturnPacket},
      {MMAC_EV_CLEANUP, mRxHandleCleanUp},
      {MMAC_EV_HALT, handleHalt},
      {MMAC_EV_RX_MPDU_FAILED, mrxHandleMpduRcvFailed},
      {MMAC_EV_RX_MPDU_DROP, mrxHandleMpduDrop},
      {MMAC_EV_RXON_CMD_FILL, handleRxOnFill},
      {MMAC_EV_GET_MAC_ADDRESS, mrxHandleGetMacAddress},
      {MMAC_EV_RXON_CMD_UPDATED_SV, mrxHandleGetMacAddress},
      {MMAC_EV_ISV_PMODE_STATE_CHANGE, mRxHandleISVPmodeStateChange},  // special receive
      {MMAC_EV_OID_SV_RX_HDR_MODE, mrxHandleRxHdrOid},
      {MMAC_EV_NTF_RX_HDR_SEQUENCE, mrxHandleRxHdrSequence},
  };
  for (const Row& row : rows) {
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.event, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Copies PHY data and frame of a copy-required packet into a block sized by both.
NDIS_STATUS copyOut(MpduDesc* mpdu) {
  if (!prvmRxCopyMpdu(mpdu, mpdu->phyData, mpdu->phyDataLength, 0)) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// Releases a frame the road will not keep: back to the ring unless copy-required (then
// only the descriptor goes; the hardware layer recycles the buffer).
void releaseFrame(MrxService* s, MpduDesc* mpdu) { mrxDropMpdu(s, mpdu); }

// A QoS data frame with the CF-Poll bit is shown to the poll listeners; the road goes on.
void prvmRxHandleCtrlFramePoll(FlowContext* flow, const MpduDesc* mpdu) {
  if (!mrxHas(mpdu->frameLength, 0, 26)) return;
  auto* r = static_cast<MrxCtrlPollRecord*>(cfAllocate(flow, sizeof(MrxCtrlPollRecord)));
  if (!r) {
    BREADCRUMB();
    return;
  }
  RtlZeroMemory(r, sizeof(*r));
  RtlCopyMemory(r->header, mpdu->frame, sizeof(r->header));
  r->qosControl = mrxU16(mpdu->frame + 24);
  r->timestamp = mpdu->phy.timestamp;
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_CTRL_POLL, 0, r, sizeof(*r)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

NDIS_STATUS mrxHandleCrcOk(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  if (event->length < sizeof(MrxCrcRecord) || !event->data) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* record = static_cast<MrxCrcRecord*>(event->data);
  MpduDesc* mpdu = record->mpdu;
  // Every frame of the road carries its buffer record; a record without one is not ours
  // to take.
  if (!mpdu || !record->buffer) return NDIS_STATUS_SUCCESS;
  if (mrxCopyRequired(record->buffer) && !mpdu->copied && copyOut(mpdu) != NDIS_STATUS_SUCCESS) {
    if (mpdu->knownCountDue) {
      ServiceLock lock(s);
      mrxCountIfFromKnown(s, mpdu);
    }
    releaseFrame(s, mpdu);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const UCHAR* f = mpdu->frame;
  const ULONG length = mpdu->frameLength;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  mpdu->rxTime = now.QuadPart;
  mpdu->indicate = record->indicate;
  mpdu->forward = record->forward;
  // PAN clients' power save (special receive); an unknown client is not an error here.
  if (mpdu->panFrame) mrxParsePanFrame(s, flow, mpdu->frame, mpdu->frameLength);
  const USHORT fc = mrxU16(f);
  // The notification handlers dropped frames shorter than their header: every frame but a
  // control frame holds its sequence control.
  if ((fc & 0xC) != 0x4) {
    const USHORT sequenceControl = mrxU16(f + 22);
    mpdu->sequence = sequenceControl >> 4;
    mpdu->fragment = sequenceControl & 0xF;
    mpdu->rawSequence = sequenceControl;
  }
  const ULONG headerLength = mrxMpduHeaderLength(mpdu);
  mpdu->headerLength = static_cast<UCHAR>(headerLength);
  ServiceLock lock(s);
  mpdu->multicastMatch = mfilterIsInMulticastList(s, f + 4) ? 1 : 0;
  switch (fc & 0xC) {
    case 0x0:
      mpdu->tid = 16;
      mpdu->frameType = 0;
      mpdu->performanceStamp = static_cast<ULONG64>(record->buffer ? record->buffer->timestamp : 0);
      break;
    case 0x4: {
      mpdu->frameType = 4;
      const UCHAR subtype = fc & 0xF0;
      if (subtype == 0x80 && !prvmRxHandleCtrlFrameBlockAckReq(s, flow, mpdu)) {
        releaseFrame(s, mpdu);
        return STATUS_UNSUCCESSFUL;
      }
      if (subtype == 0x90) prvmRxHandleCtrlFrameBlockAck(s, flow, mpdu);
      if (subtype == 0x90 || (!mpdu->indicate && !mpdu->forward)) {
        releaseFrame(s, mpdu);
        return STATUS_UNSUCCESSFUL;
      }
      return prvmRxProcessMpduAux(s, flow, mpdu, false);
    }
    case 0x8:
      mpdu->frameType = 8;
      if ((fc & 0x80) && headerLength <= length && headerLength >= 26) {
        const USHORT qos = mrxU16(f + headerLength - ((fc & 0x8000) ? 6 : 2));
        mpdu->tid = qos & 0xF;
        mpdu->blockAckPolicy = (qos & 0x60) == 0x60 ? 1 : 0;
        if (fc & 0x20) prvmRxHandleCtrlFramePoll(flow, mpdu);
      }
      s->stats.dataBytes += length;
      break;
    default:
      BREADCRUMB();
      releaseFrame(s, mpdu);
      return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = s->head.mib;
  StationLock stations(mib);
  if (mpdu->rxonValid) {
    prvmRxUpdateStatOrdinals(s, flow, mpdu, mpdu->rxonFlags);
  } else {
    RxOnParams rxon{};
    if (mibOrdVarLenTblGetLocked(mib, mpdu->panFrame ? MIB_VL_PAN_RXON_SENT : MIB_VL_RXON_SENT, sizeof(rxon),
                                 &rxon) == NDIS_STATUS_SUCCESS)
      prvmRxUpdateStatOrdinals(s, flow, mpdu, rxon.flags);
  }
  void* station = nullptr;
  void* field = nullptr;
  const UCHAR port = mpdu->panFrame ? 1 : 0;
  // One record per individual address and port: while the one found last is still the
  // same record (its receive part's generation unchanged), the table's look-up would find
  // it again. Group transmitters are looked up each time (the broadcast records share one
  // key and change port in place).
  auto& last = s->lastStation;
  bool found = false, known = false;
  if (last.part && last.port == port && mrxSameAddress(last.address, f + 10) &&
      last.part->generation == last.generation) {
    station = last.station;
    field = last.part;
    found = known = true;
  } else {
    found = mibStaTblGetExact(mib->staTable, f + 10, port, &station) == NDIS_STATUS_SUCCESS;
    known = found && mibStaTblGetFld(mib->staTable, kMmacStaFieldRx, station, &field) == NDIS_STATUS_SUCCESS && field;
    last.part = nullptr;
    if (known && !(f[10] & 1) && static_cast<StationRxPart*>(field)->generation) {
      RtlCopyMemory(last.address, f + 10, 6);
      last.port = port;
      last.station = station;
      last.part = static_cast<StationRxPart*>(field);
      last.generation = last.part->generation;
    }
  }
  if (found && mpdu->knownCountDue) mrxCountFromKnown(s, station);
  mpdu->knownCountDue = 0;
  if (!known) return prvmRxProcessMpduAux(s, flow, mpdu, true);
  auto* part = static_cast<StationRxPart*>(field);
  part->owner = s;
  mpdu->station = station;
  mpdu->stationGeneration = part->generation;
  return prvmRxProcessMpdu(s, flow, part, mpdu);
}

}  // namespace

bool mrxCopyRequired(const AlonRxIndication* buffer) { return buffer && buffer->returnNow == 1; }

void mrxTakeBuffer(AlonRxIndication* buffer, MpduDesc* mpdu) {
  if (!buffer || buffer->returnNow != kAlonRxOffered) return;
  buffer->returnNow = 0;
  mpdu->memory.ringBuffer = buffer->buffer;
}

MpduDesc* mrxAllocateMpdu(MrxService* s) {
  static_assert(sizeof(SLIST_ENTRY) <= kMpduDescBytes && sizeof(SLIST_ENTRY) <= kMsduDescBytes);
  return static_cast<MpduDesc*>(
      takeDescriptor(s ? &s->freeMpdus : nullptr, s ? &s->spareMpdu : nullptr, kMpduDescBytes));
}

MsduDesc* mrxAllocateMsdu(MrxService* s) {
  return static_cast<MsduDesc*>(
      takeDescriptor(s ? &s->freeMsdus : nullptr, s ? &s->spareMsdu : nullptr, kMsduDescBytes));
}

UCHAR* prvmRxAllocateMemoryDescriptor(ULONG dataBytes, ULONG* pages) {
  const ULONG total = dataBytes + kMrxBlockHeader;
  const ULONG n = (total + kMrxBlockBytes - 1) / kMrxBlockBytes;
  auto* block = static_cast<UCHAR*>(OsAllocateFixedBlock(n * kMrxBlockBytes));
  if (!block) return nullptr;
  RtlZeroMemory(block, kMrxBlockHeader);
  *reinterpret_cast<UCHAR**>(block) = block + kMrxBlockHeader;
  const ULONG capacity = n * kMrxBlockBytes - kMrxBlockHeader;
  RtlCopyMemory(block + 16, &capacity, sizeof(capacity));
  *pages = n;
  return block;
}

bool prvmRxCopyMpdu(MpduDesc* mpdu, const UCHAR* phyData, ULONG phyLength, ULONG behind) {
  if (!phyData) phyLength = 0;
  const ULONG bytes = phyLength + mpdu->frameLength + behind;
  ULONG pages = 0;
  UCHAR* block = prvmRxAllocateMemoryDescriptor(bytes, &pages);
  if (!block) return false;
  UCHAR* data = block + kMrxBlockHeader;
  if (phyLength) RtlCopyMemory(data, phyData, phyLength);
  mpdu->phyData = phyLength ? data : nullptr;
  mpdu->phyDataLength = static_cast<UCHAR>(phyLength);
  RtlCopyMemory(data + phyLength, mpdu->frame, mpdu->frameLength + behind);
  mpdu->frame = data + phyLength;
  mpdu->memory.block = block;
  mpdu->memory.pages = pages;
  mpdu->copied = 1;
  return true;
}

void prvmRxFreeMemoryDescriptor(MrxService* s, MemoryDescriptor* memory) {
  if (memory->block) OsFreeFixedBlock(memory->block);
  if (memory->ringBuffer) {
    Alon* alon = s ? s->head.fp->alon : nullptr;
    if (!alon || alonReturnBuffer(alon, memory->ringBuffer) != STATUS_SUCCESS) BREADCRUMB();
  }
  *memory = MemoryDescriptor{};
}

void mrxDropMpdu(MrxService* s, MpduDesc* mpdu) {
  if (!mpdu) return;
  prvmRxFreeMemoryDescriptor(s, &mpdu->memory);
  giveDescriptor(s ? &s->freeMpdus : nullptr, s ? &s->spareMpdu : nullptr, mpdu);
}

void prvmRxClearMsduDesc(MrxService* s, MrxMsduSlot* slot) {
  // A fragment is held only where its bit is set.
  if (slot->bitmap)
    for (ULONG i = 0; i < kMrxMaxFragments; i++)
      if (slot->fragments[i]) mrxDropMpdu(s, slot->fragments[i]);
  RtlZeroMemory(slot, sizeof(*slot));
}

void mrxFreeMsdu(MrxService* s, MsduDesc* msdu) {
  // An MSDU holds fragments only at 0 .. count - 1 (none once its data is built).
  const ULONG held = msdu->count < kMrxMaxFragments ? msdu->count : kMrxMaxFragments;
  for (ULONG i = 0; i < held; i++)
    if (msdu->fragments[i]) mrxDropMpdu(s, msdu->fragments[i]);
  prvmRxFreeMemoryDescriptor(s, &msdu->memory);
  giveDescriptor(s ? &s->freeMsdus : nullptr, s ? &s->spareMsdu : nullptr, msdu);
}

void mRxFldConstructor(void* field, void*) {
  if (!field) {
    BREADCRUMB();
    return;
  }
  static LONG lastGeneration = 0;
  auto* part = static_cast<StationRxPart*>(field);
  RtlZeroMemory(part, sizeof(*part));
  ULONG generation = 0;
  while (!generation) generation = static_cast<ULONG>(InterlockedIncrement(&lastGeneration));
  part->generation = generation;
}

void mRxFldDestructor(void* field, void*) {
  auto* part = static_cast<StationRxPart*>(field);
  if (!part) {
    BREADCRUMB();
    return;
  }
  part->generation = 0;
  if (!part->owner) return;
  for (MrxMsduSlot& slot : part->slots) prvmRxClearMsduDesc(part->owner, &slot);
  mrxBaRemoveAgreements(part->owner, part);
  part->owner = nullptr;
}

NDIS_STATUS prvmRxProcessRcvdFrame(MrxService* s, FlowContext* flow, MpduDesc* mpdu, AlonRxIndication* buffer,
                                   const UCHAR* phyResult) {
  ServiceLock lock(s);
  return prvmRxProcessRcvdFrameLocked(s, flow, mpdu, buffer, phyResult);
}

NDIS_STATUS prvmRxProcessRcvdFrameLocked(MrxService* s, FlowContext* flow, MpduDesc* mpdu, AlonRxIndication* buffer,
                                         const UCHAR* phyResult) {
  // Receive-header diagnostic mode; a failed record leaves the frame's road alone.
  if (s->rxFlags & kMrxRxFlagRxHdr) prvmRxHandlePhyHdrFrames(s, flow, mpdu, phyResult);
  mibOrdTblCounterUnlockedAdd(s->head.ordTable, MIB_RX_FRAME_SEEN_COUNT, 1);
  prvmRxUpdateNoiseAverage(s, &mpdu->phy);
  UCHAR indicate = 0, forward = 0, multicastMatch = 0;
  ULONG result = RX_CLASS_DROP;
  constexpr ULONG kNoRxOn = 0xFFFFFFFF;  // flags no RXON carries: none was read
  ULONG rxonFlags = kNoRxOn;
  if (mpdu->panFrame) {
    prvmRXClassifyPacketPan(s, mpdu->frame, mpdu->frameLength, &indicate, &result, &forward, &multicastMatch,
                            &rxonFlags);
    if (!s->panForwardRxToTx) forward = 0;
  } else {
    prvmRXClassifyPacket(s, mpdu->frame, mpdu->frameLength, &indicate, &result, &multicastMatch, &rxonFlags);
  }
  auto* record = static_cast<MrxCrcRecord*>(cfAllocate(flow, sizeof(MrxCrcRecord)));
  if (!record) {
    BREADCRUMB();
    releaseFrame(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  *record = MrxCrcRecord{buffer, mpdu, indicate, forward};
  mpdu->rxonValid = rxonFlags != kNoRxOn ? 1 : 0;
  mpdu->rxonFlags = rxonFlags != kNoRxOn ? rxonFlags : 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool posted = false;  // listeners still read the record: the drop waits for them
  switch (result) {
    case RX_CLASS_INDICATE_ONLY:
    case RX_CLASS_DROP:
      posted = cfCreateAndPostEvent(flow, MMAC_EV_RX_FRAME_STAT, 0, record, sizeof(*record)) == NDIS_STATUS_SUCCESS;
      if (!posted) BREADCRUMB();
      if (result == RX_CLASS_INDICATE_ONLY) {
        prvmRxUpdatePhyStats(s, mpdu, true);
        // Special receive: the promiscuous modes indicate it as received.
        if (s->rxFlags & kMrxRxFlagPromiscuous) prvmRxHandleImmediateFrames(s, flow, mpdu, false, true);
      }
      status = STATUS_UNSUCCESSFUL;
      break;
    default: {
      // A raw copy beside the ordinary road (special receive).
      if (result == RX_CLASS_ACCEPT_RAW)
        prvmRxHandleImmediateFrames(s, flow, mpdu, true, (s->rxFlags & kMrxRxFlagPromiscuous) != 0);
      MibOrdinalTable* t = s->head.ordTable;
      volatile LONG* block = mibOrdTblCounterBlock(t);
      mibOrdTblCounterUnlockedAdd(t, block, MIB_RX_FRAME_SEEN_COUNT, 1);
      const bool good = (mpdu->status & 3) == 3;
      if (good) {
        mibOrdTblCounterUnlockedAdd(t, block, MIB_RX_FRAME_COUNT, 1);
      } else {
        mibOrdTblCounterUnlockedAdd(t, block, MIB_RX_FRAME_TOTAL, 1);
        status = STATUS_UNSUCCESSFUL;
      }
      mpdu->multicastMatch = multicastMatch;
      // A good data or management frame has its transmitter looked up on the CRC road:
      // the count of frames from known transmitters is taken there, with one look-up.
      const USHORT type = mrxU16(mpdu->frame) & 0xC;
      mpdu->knownCountDue = good && buffer && (type == 0x0 || type == 0x8) ? 1 : 0;
      prvmRxUpdateDot11StatsOnNotifyRcvFrame(s, mpdu, !good, !mpdu->knownCountDue);
      if (cfCreateAndPostEvent(flow, good ? MMAC_EV_RX_CRC_OK : MMAC_EV_RX_CRC_BAD, 0, record, sizeof(*record)) !=
          NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        if (mpdu->knownCountDue) mrxCountIfFromKnown(s, mpdu);
        status = STATUS_UNSUCCESSFUL;
      } else {
        posted = !good;
      }
      break;
    }
  }
  if (status != NDIS_STATUS_SUCCESS) {
    if (posted)
      prvmRxDropMpdu(s, flow, mpdu);
    else
      releaseFrame(s, mpdu);
  }
  return status;
}
