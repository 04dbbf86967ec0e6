// The upper transmit service: creation, the copy decision, the split of each NBL array
// into per-packet event chains, header and LLC copies, scatter-gather lists and the
// hand-down of each array's queue to the lower MAC.
#include "platform/kernel/kernel.h"
#include "platform/ndis/miniport.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace {

constexpr char kName[] = "HmacTxService";
constexpr ULONG kMacPacketTag = PoolTag("Vok5");
constexpr ULONG kQueueTag = PoolTag("VokH");
constexpr ULONG kPacketReserve = 64;
constexpr ULONG kQueueReserve = 64;
constexpr ULONG kNblPoolTag = PoolTag("W3Tx");

constexpr ULONG kRegDefaultTtl = 18;
constexpr ULONG kRegLowerWatermark = 19;
constexpr ULONG kRegUpperWatermark = 20;
constexpr ULONG kRegChangeThreshold = 21;

constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;
constexpr ULONG kApPortVlan = 2;

USHORT frameControl(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }
void setFrameControl(UCHAR* h, USHORT fc) {
  h[0] = static_cast<UCHAR>(fc);
  h[1] = static_cast<UCHAR>(fc >> 8);
}

struct Lock {
  explicit Lock(HtxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->irql); }
  ~Lock() { KeReleaseSpinLock(&s_->lock, s_->irql); }
  HtxService* s_;
};

void fillFixedInfo(HtxService* s, TxPacketInfo* info, const TxPacketEventRecord* r) {
  info->size = kTxPacketInfoSize;
  info->headerCopyCapacity = kTxHeaderCopyBytes;
  info->lastOfArray = r->last;
  info->dispatchLevel = r->lists.sendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL;
  info->flags |= r->flags;
  info->lifetime = s->lifetime;
  if (r->flags & kTxPktFlagRelayed) info->port = 1;
}

// The copy decision for one NBL; `started` packets of the current array came before it.
bool prvhTxCheckCopyMode(HtxService* s, ULONG started) {
  if (s->lowerWatermark == 0 && s->upperWatermark == 0) return false;
  if (s->lowerWatermark == 0xFFFFFFFF && s->upperWatermark == 0xFFFFFFFF) return true;
  Lock lock(s);
  const ULONG n = static_cast<ULONG>(InterlockedCompareExchange(&s->dataInFlight, 0, 0)) + started;
  if ((!s->copyMode && n < s->lowerWatermark) || (s->copyMode && n > s->upperWatermark))
    s->copyDecisionCount++;
  else
    s->copyDecisionCount = 0;
  if (s->copyDecisionCount > s->changeThreshold) {
    s->copyDecisionCount = 0;
    s->copyMode = !s->copyMode;
  }
  return s->copyMode != 0;
}

// An NBL of NDIS that never got a packet: completed with a failure.
void failNbl(HtxService* s, OsPacket* nbl, UCHAR flags) {
  mpdlMpPacketSendComplete(s->head.fp, nbl, static_cast<LONG>(NDIS_STATUS_FAILURE), flags);
  mpCounterAdd(s->head.fp, MIB_TX_NBLS_COMPLETED, 1);
}

// The queue goes down (or its packets end) once every packet reached its step.
void prvhTxHandDown(HtxService* s, FlowContext* flow, HtxQueue* q) {
  // Refused packets leave the queue first; the last one still in it decides the
  // power-save exception of a closed gate.
  MacPacket* refused = nullptr;
  for (MacPacketLinks* l = q->queue.first; l;) {
    MacPacketLinks* next = l->next;
    auto* p = reinterpret_cast<MacPacket*>(l);
    TxPacketInfo* info = macPacketTxInfo(p);
    if (!info || info->refused) {
      packetQueueRemove(&q->queue, p);
      p->links.next = reinterpret_cast<MacPacketLinks*>(refused);
      refused = p;
    }
    l = next;
  }
  bool send = false;
  if (q->queue.last) {
    const TxPacketInfo* tail = macPacketTxInfo(reinterpret_cast<MacPacket*>(q->queue.last));
    ULONG mode;
    UCHAR suspended;
    {
      Lock lock(s);
      mode = s->txMode;
      suspended = s->linkSuspended;
    }
    send = mode != TX_MODE_CLOSED || (suspended && tail && (tail->flags & kTxPktFlagPowerMgmt));
  }
  if (send) hmacAlPtSendPackets(s->head.fp, &q->queue, static_cast<ULONG>(q->queue.count));
  // What the lower MAC left (or all, when nothing went down) ends here.
  while (q->queue.first) {
    auto* p = reinterpret_cast<MacPacket*>(q->queue.first);
    packetQueueRemove(&q->queue, p);
    prvhTxPostPacketCompletion(s, flow, p);
  }
  while (refused) {
    MacPacket* p = refused;
    refused = reinterpret_cast<MacPacket*>(p->links.next);
    p->links.next = nullptr;
    prvhTxPostPacketCompletion(s, flow, p);
  }
  prvhTxFreeQueue(q);
}

// ---- Event handlers of the per-packet chain ---------------------------------------------

NDIS_STATUS htxHandlePacketArrayEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(HmacSendRecord))
    return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  SendNblList* lists = static_cast<HmacSendRecord*>(event->data)->lists;
  if (!lists) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const SendNblList copy = *lists;
  NDIS_STATUS gate = NDIS_STATUS_SUCCESS;
  mpCounterAdd(s->head.fp, MIB_TX_NBLS_RECEIVED, static_cast<LONG>(copy.listCount));
  ULONG mode;
  {
    Lock lock(s);
    mode = s->txMode;
  }
  // The filter reads the lists' frames: not under the service lock, which every array's
  // hand-down takes.
  switch (mode) {
    case TX_MODE_OPEN: break;
    case TX_MODE_SV_FILTER:
      if (prvhTxSvFilter(&copy)) gate = STATUS_UNSUCCESSFUL;
      break;
    default: gate = STATUS_UNSUCCESSFUL; break;
  }
  // Frames a quiet period keeps from the air fail: they were not sent.
  if (gate != NDIS_STATUS_SUCCESS || ReadLongAcquire(&s->quietState) == kHtxQuietRunning) {
    BREADCRUMB();
    lists->completionStatus = static_cast<LONG>(NDIS_STATUS_FAILURE);
    mpdlMpListSendComplete(s->head.fp, lists);
    mpCounterAdd(s->head.fp, MIB_TX_NBLS_COMPLETED, static_cast<LONG>(copy.listCount));
    return gate != NDIS_STATUS_SUCCESS ? gate : NDIS_STATUS_FAILURE;
  }
  HtxQueue* q = prvhTxAllocQueue(s);
  if (!q) BREADCRUMB();
  const UCHAR completeFlags = copy.sendCompleteFlags;
  ULONG started = 0, held = 0, copied = 0;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  OsPacket* nbl = copy.first;
  lists->first = nullptr;
  while (nbl) {
    OsPacket* next = OsPacketNext(nbl);
    OsPacketSetNext(nbl, nullptr);
    auto* r = q ? static_cast<TxPacketEventRecord*>(cfAllocate(flow, sizeof(TxPacketEventRecord))) : nullptr;
    if (!r) {
      // No queue or no arena: this NBL and every later one fail now.
      if (q) {
        BREADCRUMB();
        result = WDRV_STATUS_BAD_ARGUMENT;
      }
      failNbl(s, nbl, completeFlags);
      nbl = next;
      continue;
    }
    if (auto* context = static_cast<DOT11_EXTSTA_SEND_CONTEXT*>(OsPacketMediaSpecificInfo(nbl))) {
      r->sendContext = *context;
      r->sendContextPresent = 1;
    }
    OsPacket* toSend = nbl;
    bool isCopy = false;
    if (prvhTxCheckCopyMode(s, started)) {
      OsPacket* c = nullptr;
      if (mpdlCopyWlanPacketToTxInternal(s->ndisHandle, s->nblPool, nbl, &c) == NDIS_STATUS_SUCCESS && c) {
        r->flags |= kTxPktFlagCopied;
        mpdlMpPacketSendComplete(s->head.fp, nbl, NDIS_STATUS_SUCCESS, completeFlags);
        mpCounterAdd(s->head.fp, MIB_TX_NBLS_COMPLETED, 1);
        toSend = c;
        isCopy = true;
      }
    }
    MacPacket* packet = nullptr;
    if (prvhTxAddPacketToQueue(s, toSend, q, &packet) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      if (isCopy)
        mpdlFreeTxInternalPacket(toSend);
      else
        failNbl(s, nbl, completeFlags);
      nbl = next;
      continue;
    }
    isCopy ? copied++ : held++;
    r->lists = copy;
    r->queue = &q->queue;
    r->packet = packet;
    r->last = next == nullptr;
    r->nbl = toSend;
    // The completion tells held lists from copies by these flags: they are in before
    // anything can fail.
    TxPacketInfo* info = macPacketTxInfo(packet);
    fillFixedInfo(s, info, r);
    started++;
    if (cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_INIT, 0, r, sizeof(*r)) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      info->refused = 1;
      InterlockedDecrement(&q->outstanding);  // it never starts its chain: the hold stays
    }
    nbl = next;
  }
  InterlockedExchangeAdd(&s->heldNbls, static_cast<LONG>(held));
  InterlockedExchangeAdd(&s->internalPackets, static_cast<LONG>(copied));
  InterlockedExchangeAdd(&s->dataInFlight, static_cast<LONG>(started));
  mpCounterAdd(s->head.fp, MIB_TX_DATA_IN_FLIGHT, static_cast<LONG>(started));
  prvhTxReleaseHold(s, flow, q);
  return result;
}

NDIS_STATUS htxHandleTxPacketEventInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxPacketEventRecord))
    return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  auto* r = static_cast<TxPacketEventRecord*>(event->data);
  TxPacketInfo* info = macPacketTxInfo(r->packet);
  if (!info) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  fillFixedInfo(s, info, r);
  MDL* mdl = nullptr;
  MpdlMacHeader header{};
  if (mpdlParseMacHeader(r->nbl, &mdl, &header, &r->flags) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, r->packet);
    return STATUS_UNSUCCESSFUL;
  }
  // Kept for the header step with what the parse read: the engine hook between may change
  // the flag word (or, in principle, the list or its position), and then it parses anew.
  if (MacTxPacketBlock* b = htxBlockOf(r->packet)) mpdlKeepMacHeader(r->nbl, mdl, header, r->flags, &b->parsed);
  info->payloadOffset = header.headerLength;
  info->payloadLength = header.dataLength - header.headerLength;
  info->refused = 0;
  if (cfCreateAndPostEvent(flow, HMAC_EV_OMX_TX_PACKET, 0, r, sizeof(*r)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, r->packet);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return NDIS_STATUS_SUCCESS;
}

// The records of one packet's chain and its events, taken from the flow's arena in one
// piece: a full arena refuses the packet whole. Each event still carries its own record.
struct TxChainRecords {
  TxHeaderRecord header;
  TxClassifyRecord classify;
  TxMsduRecord msdu;
  TxLlcRecord llc;
  TxSglRequest sg;
  TxReconstructRecord reconstruct;
  MacEvent events[7];
};

// The header's first phase: the times of the TxPacketInfo, the chain's records from the
// flow's arena, the parsed 802.11 header in the zeroed header copy, the safe-mode word
// and the destination address (left zero when the frame control names none). Null, with
// nothing copied, when the arena is exhausted or the header does not fit the copy.
[[gnu::always_inline]] inline TxChainRecords* mpdlCreateTxMacHdrPhase1(HtxService* s, FlowContext* flow,
                                                                       const TxPacketEventRecord* r,
                                                                       TxPacketInfo* info, const MpdlMacHeader& header,
                                                                       bool ap, ULONG* safeMode, UCHAR* destination) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  info->arrivalTime = static_cast<ULONG64>(now.QuadPart);
  info->arrivalMicroseconds = static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart);
  // Not zeroed: each record is written whole before its event is made.
  auto* records = static_cast<TxChainRecords*>(fmaAllocateUninitialized(flow->arena, sizeof(TxChainRecords)));
  if (!records || header.headerLength > kTxHeaderCopyBytes) return nullptr;
  RtlZeroMemory(info->headerCopy, kTxHeaderCopyBytes);
  RtlCopyMemory(info->headerCopy, header.frame, header.headerLength);
  const UCHAR* copy = info->headerCopy;
  *safeMode = mibOrdTblGet(s->head.fp->mib->ordTable, MIB_FIPS_MODE);
  const USHORT fc = frameControl(copy);
  if (r->flags & kTxPktFlagDriverBuilt) {
    RtlCopyMemory(destination, copy + 4, 6);
  } else if (fc & ~kFcFromDs) {
    RtlCopyMemory(destination, copy + ((fc & kFcToDs) ? 16 : 4), 6);
  } else if (ap) {
    RtlCopyMemory(destination, copy + 16, 6);
  } else {
    BREADCRUMB();
    BREADCRUMB();
  }
  return records;
}

NDIS_STATUS htxHandleTxPacketEventComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxPacketEventRecord))
    return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  auto* r = static_cast<TxPacketEventRecord*>(event->data);
  MacPacket* packet = r->packet;
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  fillFixedInfo(s, info, r);
  info->tsid = 0xFFFFFFFF;
  info->userPriority = 0;
  info->groupCheck = 0;
  if (!(r->flags & (kTxPktFlagDriverBuilt | kTxPktFlagRelayed))) {
    info->port = OsPacketVlanId(r->nbl) == kApPortVlan ? 1 : 0;
    info->groupCheck = info->port;
  }
  MDL* mdl = nullptr;
  MpdlMacHeader header{};
  const MacTxPacketBlock* block = htxBlockOf(packet);
  if (!(block && mpdlKeptMacHeader(r->nbl, r->flags, block->parsed, &mdl, &header)) &&
      mpdlParseMacHeader(r->nbl, &mdl, &header, &r->flags) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, packet);
    return STATUS_UNSUCCESSFUL;
  }
  info->payloadOffset = header.headerLength;
  info->payloadLength = header.dataLength - header.headerLength;
  info->refused = 0;
  const bool ap = info->port == 1;
  BOOLEAN pass = TRUE;
  UCHAR apAddress[6] = {};
  if (ap) {
    if (!utilIsPanEnabled(s->head.fp)) BREADCRUMB();
    Lock lock(s);
    prvhTxPanIpFilterPacket(s, r->nbl, &pass);
    // The port's own address, as the set-up last wrote it under the lock.
    RtlCopyMemory(apAddress, s->apAddress, 6);
  }
  if (r->flags == kTxPktFlagLeftInArray || !pass) {
    prvhTxDropBeforeTx(s, flow, packet);
    return NDIS_STATUS_SUCCESS;
  }
  ULONG safeMode = 0;
  UCHAR destination[6] = {};
  TxChainRecords* records = mpdlCreateTxMacHdrPhase1(s, flow, r, info, header, ap, &safeMode, destination);
  if (!records) {
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, packet);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  UCHAR* copy = info->headerCopy;
  USHORT fc = frameControl(copy);
  if (r->flags & kTxPktFlagPowerMgmt) fc |= 0x1000;
  if (r->flags & kTxPktFlagNullData) fc |= 0x0040;
  setFrameControl(copy, fc);
  info->headerCopyLength = header.headerLength;
  TxHeaderRecord* h = &records->header;
  RtlZeroMemory(h, sizeof(*h));
  h->headerCopy = copy;
  h->capacity = kTxHeaderCopyBytes;
  h->headerCopyLength = &info->headerCopyLength;
  RtlCopyMemory(&h->destinationLow, destination, 4);
  RtlCopyMemory(&h->destinationHigh, destination + 4, 2);
  h->apPort = ap;
  h->refused = &info->refused;
  h->internal = (r->flags & kTxPktFlagDriverBuilt) ? 1 : 0;
  if (!ap && (fc & kFcFromDs)) {
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, packet);
    return STATUS_UNSUCCESSFUL;
  }
  if (ap) {
    // A frame of the access point: FromDS, the source in Address 3, the port's own
    // address in Address 2, the destination in Address 1.
    if (RtlCompareMemory(destination, apAddress, 6) == 6) {
      BREADCRUMB();
      prvhTxDropBeforeTx(s, flow, packet);
      return NDIS_STATUS_SUCCESS;
    }
    fc = static_cast<USHORT>((fc & ~kFcToDs) | kFcFromDs);
    setFrameControl(copy, fc);
    if (!(r->flags & kTxPktFlagRelayed)) RtlCopyMemory(copy + 16, copy + 10, 6);
    RtlCopyMemory(copy + 10, apAddress, 6);
    RtlCopyMemory(copy + 4, destination, 6);
  }
  // Every record and event of the chain is made before any is posted: a full arena
  // refuses the packet whole, and no posted event outlives it. The events live in the
  // records' block, the flow's arena like any other event.
  const bool mapped = !(r->flags & (kTxPktFlagDriverBuilt | kTxPktFlagCopied));
  MacEvent* const events = records->events;
  const ULONG idCount = flow->fp->eventIdCount;
  ULONG count = 0;
  bool made = true;
  const auto add = [&](ULONG id, void* data, ULONG length) {
    if (id >= idCount) made = false;
    events[count] = MacEvent{id, 0, data, length, nullptr};
    count++;
  };
  if (!safeMode || ap) add(HMAC_EV_TX_SLS_HEADER_CONFIG, h, sizeof(*h));
  if (!ap && !safeMode) add(HMAC_EV_TX_PACKET_HEADER, h, sizeof(*h));
  if (!ap && !safeMode) {
    TxClassifyRecord* c = &records->classify;
    *c = {copy, kTxHeaderCopyBytes, &info->headerCopyLength, r->nbl, &info->refused, info};
    add(HMAC_EV_TX_QOS_CLASSIFICATION, c, sizeof(*c));
  }
  if (!ap) {
    TxMsduRecord* m = &records->msdu;
    *m = {copy,     kTxHeaderCopyBytes, &info->headerCopyLength, r->nbl, &info->refused, &info->flags,
          r->sendContextPresent ? &r->sendContext : nullptr};
    add(HMAC_EV_TX_MSDU, m, sizeof(*m));
  }
  TxLlcRecord* llc = &records->llc;
  *llc = {r->queue, info, &info->refused, packet, header};
  add(HMAC_EV_TX_LLC_HEADER, llc, sizeof(*llc));
  if (mapped) {
    TxSglRequest* sg = &records->sg;
    *sg = {r->queue, packet, info->dispatchLevel};
    add(HMAC_EV_TX_ALLOC_SGL, sg, sizeof(*sg));
  } else {
    TxReconstructRecord* rc = &records->reconstruct;
    *rc = {packet, nullptr, 0, &info->refused};
    add(HMAC_EV_TX_PACKET_RECONSTRUCT, rc, sizeof(*rc));
  }
  if (!made) {
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, packet);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (ULONG i = 0; i < count; i++) cfPostEvent(flow, &events[i]);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxHandlePcktLLCHdrEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxLlcRecord))
    return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<TxLlcRecord*>(event->data);
  TxPacketInfo* info = r->info;
  if (!info || *r->refused || !r->packet || !r->packet->frameCarrier) return NDIS_STATUS_SUCCESS;
  const ULONG llc = r->header.llcLength;
  if (!llc || info->headerCopyLength + llc > kTxHeaderCopyBytes) return NDIS_STATUS_SUCCESS;
  RtlCopyMemory(info->headerCopy + info->headerCopyLength, r->header.payload, llc);
  info->headerCopyLength += llc;
  info->payloadOffset += llc;
  info->payloadLength -= llc;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxHandleAllocSglEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxSglRequest))
    return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  auto* r = static_cast<TxSglRequest*>(event->data);
  MacPacket* packet = r->packet;
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // A refused packet needs no mapping: it ends at once.
  if (info->refused) {
    prvhTxPacketDone(s, flow, packet);
    return NDIS_STATUS_SUCCESS;
  }
  packet->context = s;
  // A list delivered inside the request is left in the block by the callback, and the
  // packet is reconstructed here, inside the request, as the callback's own flow would
  // have done it (this service is the reconstruct's only subscriber); a list delivered
  // later starts a flow of its own. Nothing is posted in this flow, so a flag-1 event
  // queued ahead that stops the flow cannot drop the packet's end.
  MacTxPacketBlock* block = htxBlockOf(packet);
  if (block) WriteLongRelease(&block->sgHandOff, kTxSgHandOffInCall);
  const NDIS_STATUS status = mpdlAllocateNetBufferSGList(s->dmaHandle, packet, r->atDispatch);
  if (block && InterlockedCompareExchange(&block->sgHandOff, 0, kTxSgHandOffInCall) == kTxSgHandOffDelivered) {
    WriteLongRelease(&block->sgHandOff, 0);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();  // a list came all the same: it is used
    if (OsSgList* list = block->sgHandOffList) mpdlModifySGList(packet->sgRecord, list);
    prvhTxPacketDone(s, flow, packet);
    return status;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    // Nothing will be delivered for it.
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, packet);
  }
  return status;
}

NDIS_STATUS htxHandlePcktReconstructEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxReconstructRecord))
    return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<TxReconstructRecord*>(event->data);
  if (!r->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->present && r->list) mpdlModifySGList(r->packet->sgRecord, r->list);
  prvhTxPacketDone(htxOf(service), flow, r->packet);
  return NDIS_STATUS_SUCCESS;
}

void prvhTxRegisterToEvents(HtxService* s) {
  const struct {
    ULONG id;
    EventHandler handler;
  } rows[] = {
      {HMAC_EV_TX_PACKET_ARRAY, htxHandlePacketArrayEvent},
      {HMAC_EV_TX_PACKET_INIT, htxHandleTxPacketEventInit},
      {HMAC_EV_TX_PACKET_COMPLETE, htxHandleTxPacketEventComplete},
      {HMAC_EV_TX_LLC_HEADER, htxHandlePcktLLCHdrEvent},
      {HMAC_EV_TX_ALLOC_SGL, htxHandleAllocSglEvent},
      {HMAC_EV_TX_PACKET_RECONSTRUCT, htxHandlePcktReconstructEvent},
      {HMAC_EV_TX_MGMT_FRAME, htxHandleTxMgmtFrame},
      {HMAC_EV_TX_DATA_FRAME, htxHandleTxDataFrame},
      {HMAC_EV_TX_COMPLETE, htxHandleTxCompleteEvent},
      {HMAC_EV_ASSOCIATION_SUCCESS, htxHandleAssocSuccess},
      {HMAC_EV_CLEAR_MEDIUM, htxHandleClearMedium},
      {HMAC_EV_CLEAR_MEDIUM_HALT, htxHandleClearMedium},
      {HMAC_EV_PAN_CLEAR_MEDIUM, htxHandleClearMedium},
      {HMAC_EV_RESET_COMPLETE, htxHandleResetComplete},
      {HMAC_EV_RESET_INIT, htxHandleResetInit},
      {HMAC_EV_SUSPEND_LINK, htxHandleSuspendLink},
      {HMAC_EV_HALT, htxHandleHalt},
      {HMAC_EV_QUIET_MODE, htxHandleQuietModeEvent},
      {HMAC_EV_OID_SV_TX_FILTER_MODE, htxHandleOidSvTxFilterMode},
      {HMAC_EV_TX_FLUSH_COMPLETE, htxHandleFlushComplete},
      {HMAC_EV_PAN_CLIENT_ASSOCIATION, htxHandlePanClientAssociation},
      {HMAC_EV_PAN_CLIENT_DISASSOCIATION, htxHandlePanClientAssociation},
      {HMAC_EV_OID_PAN_IP_FILTER, htxHandleOidIpFilter},
      {HMAC_EV_NIC_SETUP_COMPLETE, htxHandleNicSetupComplete},
  };
  for (const auto& row : rows)
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.id, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
}

}  // namespace

// ---- Queues and packets ------------------------------------------------------------------

HtxQueue* prvhTxAllocQueue(HtxService* s) {
  auto* q = static_cast<HtxQueue*>(OsAllocateFixedBlock(sizeof(HtxQueue)));
  if (!q) return nullptr;
  RtlZeroMemory(q, sizeof(*q));
  q->outstanding = 1;
  q->service = s;
  return q;
}

void prvhTxFreeQueue(HtxQueue* q) {
  if (q) OsFreeFixedBlock(q);
}

NDIS_STATUS prvhTxAddPacketToQueue(HtxService* s, OsPacket* nbl, HtxQueue* q, MacPacket** out) {
  if (!s || !q || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* b = static_cast<MacTxPacketBlock*>(OsAllocateFixedBlock(sizeof(MacTxPacketBlock)));
  if (!b) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The list buffer is left as it is: only the scatter-gather request writes it, whole,
  // and the list it holds is read only after that.
  constexpr size_t kListAt = offsetof(MacTxPacketBlock, sgBuffer), kListEnd = kListAt + sizeof(b->sgBuffer);
  RtlZeroMemory(b, kListAt);
  RtlZeroMemory(reinterpret_cast<UCHAR*>(b) + kListEnd, sizeof(*b) - kListEnd);
  b->head.kind = kMacPacketKindNdis;
  b->head.info = &b->info;
  b->head.sgRecord = &b->sg;
  b->head.context = s;
  b->sg.buffer = b->sgBuffer;
  b->sg.bufferSize = kMacPacketSgBufferBytes;
  b->head.frameCarrier = nbl;
  if (nbl) OsPacketSetMacPacket(nbl, &b->head);
  // No lock: until the splitter's hold on the queue goes (prvhTxReleaseHold), only the
  // splitter changes it, and whoever hands it down later sees these stores through the
  // interlocked count.
  packetQueuePushBack(&q->queue, &b->head);
  b->head.owningQueue = &q->queue;
  InterlockedIncrement(&q->outstanding);
  *out = &b->head;
  return NDIS_STATUS_SUCCESS;
}

void prvhTxFreeMacPacket(MacPacket* packet) {
  if (packet) OsFreeFixedBlock(reinterpret_cast<MacTxPacketBlock*>(packet));
}

void prvhTxPacketDone(HtxService* s, FlowContext* flow, MacPacket* packet) {
  PacketQueue* queue = packet ? packet->owningQueue : nullptr;
  if (!queue) {
    BREADCRUMB();
    return;
  }
  HtxQueue* q = htxQueueOf(queue);
  if (InterlockedDecrement(&q->outstanding) == 0) prvhTxHandDown(s, flow, q);
}

void prvhTxReleaseHold(HtxService* s, FlowContext* flow, HtxQueue* q) {
  if (q && InterlockedDecrement(&q->outstanding) == 0) prvhTxHandDown(s, flow, q);
}

void prvhTxDropBeforeTx(HtxService* s, FlowContext* flow, MacPacket* packet) {
  if (TxPacketInfo* info = macPacketTxInfo(packet)) info->refused = 1;
  prvhTxPacketDone(s, flow, packet);
}

NDIS_STATUS prvhTxPostPacketInit(FlowContext* flow, const TxPacketEventRecord& seed) {
  auto* r = static_cast<TxPacketEventRecord*>(cfAllocate(flow, sizeof(TxPacketEventRecord)));
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  *r = seed;
  return cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_INIT, 0, r, sizeof(*r));
}

// ---- The scatter-gather callback --------------------------------------------------------

namespace {
struct SgSeed {
  MacPacket* packet;
  OsSgList* list;
  bool seeded;
};
NDIS_STATUS seedReconstruct(FlowContext* flow, void* context, MacEvent** out) {
  auto* seed = static_cast<SgSeed*>(context);
  auto* r = static_cast<TxReconstructRecord*>(cfAllocate(flow, sizeof(TxReconstructRecord)));
  if (!r) return NDIS_STATUS_RESOURCES;
  TxPacketInfo* info = macPacketTxInfo(seed->packet);
  *r = {seed->packet, seed->list, 1, info ? &info->refused : nullptr};
  MacEvent* e = cfCreateEvent(flow, HMAC_EV_TX_PACKET_RECONSTRUCT, 0, r, sizeof(*r));
  if (!e) return NDIS_STATUS_RESOURCES;
  seed->seeded = true;
  *out = e;
  return NDIS_STATUS_SUCCESS;
}

// The packet's reconstruct in a flow of its own.
void reconstructInOwnFlow(HtxService* s, MacPacket* packet, OsSgList* list) {
  SgSeed seed{packet, list, false};
  fpRunFlow(s->head.fp, seedReconstruct, &seed);
  if (seed.seeded) return;
  // No flow: the list is kept for the completion to free, and the packet ends refused.
  BREADCRUMB();
  if (list) mpdlModifySGList(packet->sgRecord, list);
  prvhTxDropBeforeTx(s, nullptr, packet);
}
}  // namespace

void hmacTxProcessSGList(PVOID context, OsSgList* list) {
  auto* packet = static_cast<MacPacket*>(context);
  auto* s = packet ? static_cast<HtxService*>(packet->context) : nullptr;
  if (!s) {
    BREADCRUMB();
    return;
  }
  // Inside the request of a flow's handler: the list is left for that flow (the
  // compare-exchange publishes it).
  if (MacTxPacketBlock* block = htxBlockOf(packet)) {
    block->sgHandOffList = list;
    if (InterlockedCompareExchange(&block->sgHandOff, kTxSgHandOffDelivered, kTxSgHandOffInCall) ==
        kTxSgHandOffInCall)
      return;
  }
  reconstructInOwnFlow(s, packet, list);
}

// ---- Creation, initialisation, removal --------------------------------------------------

NDIS_STATUS htxHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  FlowProcessor* fp = s->head.fp;
  Mib* mib = fp->mib;
  if (!mib || !mib->regIntTable || !mib->varLenTable || !mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.mib = mib;
  s->head.regIntTable = mib->regIntTable;
  s->head.varLenTable = mib->varLenTable;
  s->head.ordTable = mib->ordTable;
  s->lifetime = mibRegTblGet(mib->regIntTable, kRegDefaultTtl);
  s->lowerWatermark = mibRegTblGet(mib->regIntTable, kRegLowerWatermark);
  s->upperWatermark = mibRegTblGet(mib->regIntTable, kRegUpperWatermark);
  s->changeThreshold = mibRegTblGet(mib->regIntTable, kRegChangeThreshold);
  InterlockedExchange(&s->heldNbls, 0);
  s->copyDecisionCount = 0;
  s->copyMode = 0;
  InterlockedExchange(&s->dataInFlight, 0);
  const NDIS_STATUS status = mpdlRegisterScatterGatherDma(s->ndisHandle, &s->dmaHandle, &s->sgListSize);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    s->dmaHandle = nullptr;
    return status;
  }
  prvhTxRegisterToEvents(s);
  Lock lock(s);
  s->txMode = TX_MODE_CLOSED;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* s = static_cast<HtxService*>(OsAllocateZeroedMemory(sizeof(HtxService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = htxRemoveService;
  KeInitializeSpinLock(&s->lock);
  s->ndisHandle = fpGetMiniportAdapterHandle(fp);
  s->nblPool = OsPacketPoolAllocate(s->ndisHandle, kNblPoolTag);
  if (!s->nblPool) {
    BREADCRUMB();
    OsFreeMemory(s);
    return STATUS_UNSUCCESSFUL;
  }
  s->poolOwned = 1;
  s->internalPackets = 0;
  s->quietState = 0;
  if (emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_INIT, serviceId, htxHandleInitEvent) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    htxRemoveService(&s->head);
    return NDIS_STATUS_FAILURE;
  }
  OsInitLookasideList(sizeof(MacTxPacketBlock), kMacPacketTag, kPacketReserve);
  OsInitLookasideList(sizeof(HtxQueue), kQueueTag, kQueueReserve);
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HtxService* s = htxOf(service);
  // The lower MAC is gone: every list it held came back and was completed.
  if (s->dmaHandle) mpdlDeregisterScatterGatherDma(s->dmaHandle);
  s->dmaHandle = nullptr;
  if (s->poolOwned && s->nblPool) {
    if (InterlockedCompareExchange(&s->internalPackets, 0, 0) == 0)
      OsPacketPoolFree(s->nblPool);
    else
      BREADCRUMB();  // lists of the pool still out: freeing it would free them under their owner
  }
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}
