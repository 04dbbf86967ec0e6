// The upper transmit service: completion of every packet, the driver-built management and
// data frames of the other upper services, the access-point IP filter and the OIDs of the
// SV and IP filters (the SV filter of the NDIS 6 build is htx_sv_filter_ndis6.cpp).
#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace {

// Blocks of driver-built frames carry this tag; freeDriverFrame and the failure paths of
// buildDriverFrame hand them back through OsFreeMemory.
constexpr ULONG kFrameBufferTag = PoolTag("Vok2");

// Holds the service's spin lock for the enclosing scope, so a return from inside the scope still
// releases it. The saved IRQL sits in the service and is valid for the current holder only. The
// lock is not recursive: a method that takes it must not be called with it held.
struct Lock {
  explicit Lock(HtxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->irql); }
  ~Lock() { KeReleaseSpinLock(&s_->lock, s_->irql); }
  HtxService* s_;
};

// Keeps the two type bits of the first frame control byte: 0x48 AND 0x0C gives 0x08, a data frame,
// and 0xB0 AND 0x0C gives 0, a management frame.
ULONG frameType(const TxPacketInfo* info) { return info->headerCopy[0] & 0x0C; }

// Frees a driver-built frame: the block its MDL maps, the MDL and the list.
void freeDriverFrame(OsPacket* nbl) {
  // The block can be reached only through the MDL, so its address is read before the MDL and the
  // list are released.
  MDL* mdl = OsPacketFirstMdl(nbl);
  PVOID block = mdl ? MmGetMdlVirtualAddress(mdl) : nullptr;
  mpdlFreePacket(nbl);
  if (block) OsFreeMemory(block);
}

// A driver-built frame's list over `length` bytes of a pool block of `capacity` bytes.
NDIS_STATUS buildDriverFrame(HtxService* s, ULONG capacity, ULONG length, UCHAR** outBlock, OsPacket** out) {
  // On success the caller owns the block, the MDL and the list. On failure each step gives back
  // what the earlier ones took, so the caller has nothing to undo.
  auto* block = static_cast<UCHAR*>(OsAllocateMemoryWithTag(capacity, kFrameBufferTag));
  if (!block) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The data header builder writes only the frame control and two addresses; its zero duration,
  // Address 3 and sequence control come from this clearing.
  RtlZeroMemory(block, capacity);
  MDL* mdl = NdisAllocateMdl(s->ndisHandle, block, capacity);
  if (!mdl) {
    BREADCRUMB();
    OsFreeMemory(block);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // `length` is what the list carries and may be smaller than the block: a management frame
  // without body has a capacity of 1 and a length of 0.
  const NDIS_STATUS status = mpdlAllocatePacket(out, s->nblPool, mdl, length);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    NdisFreeMdl(mdl);
    OsFreeMemory(block);
    return status;
  }
  *outBlock = block;
  return NDIS_STATUS_SUCCESS;
}

// A driver-built data frame in a zeroed pool block: the 24-byte data header {frame control
// 0x0008 with the power-management and null-data bits the request's flags ask for,
// duration 0, Address 1 the destination, Address 2 `source`, Address 3 and sequence
// control 0}, then the payload; its MDL and list come from the service's pool. 0 and the
// list, or the failed allocation's status with nothing left behind.
NDIS_STATUS mpdlConstructInternalDataPacket(HtxService* s, const TxDataFrameRequest* request, const UCHAR* source,
                                            OsPacket** out) {
  // The sum cannot wrap, because htxHandleTxDataFrame refuses payloads above 2322 bytes first; the
  // largest frame is 2322 + 24 = 2346 bytes.
  const ULONG length = request->payloadLength + kDot11HeaderBytes;
  UCHAR* block = nullptr;
  const NDIS_STATUS status = buildDriverFrame(s, length, length, &block, out);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The frame control goes out low byte first. With both request bits set it is 0x0008 | 0x1000 |
  // 0x0040 = 0x1048, stored as 0x48, 0x10.
  USHORT fc = 0x0008;
  if (request->flags & kTxPktFlagPowerMgmt) fc |= 0x1000;
  if (request->flags & kTxPktFlagNullData) fc |= 0x0040;
  block[0] = static_cast<UCHAR>(fc);
  block[1] = static_cast<UCHAR>(fc >> 8);
  RtlCopyMemory(block + 4, request->destination, 6);
  RtlCopyMemory(block + 10, source, 6);
  if (request->payloadLength) RtlCopyMemory(block + kDot11HeaderBytes, request->payload, request->payloadLength);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Lowers one of the service's counters and logs the caller's name and line when it falls below
// zero. Going from 1 to 0 is silent; going from 0 to -1 is logged, and the counter is left at -1.
void prvhTxDecrementPacketCount(volatile LONG* count, const char* name, ULONG line) {
  // It was 0 or less before this decrement.
  if (InterlockedDecrement(count) < 0) dbgLogBreadcrumb(name, line);
}

// Ends a packet for good. The completion events are built first, while the header copy and the
// frame body still exist; then the list goes back to its owner, the counters drop, and the packet
// itself is freed. Without a flow no event is posted, but the rest still happens. The caller must
// not touch the packet afterwards.
void prvhTxCompletePacket(HtxService* s, FlowContext* flow, MacPacket* packet, ULONG status, ULONG refused) {
  TxPacketInfo* info = macPacketTxInfo(packet);
  auto* nbl = packet ? static_cast<OsPacket*>(packet->frameCarrier) : nullptr;
  // With no packet info or no list there is nothing to complete, so no counter is lowered and
  // nothing is freed.
  if (!info || !nbl) {
    BREADCRUMB();
    return;
  }
  FlowProcessor* fp = s->head.fp;
  // Address 1 starts at byte 4, after two bytes of frame control and two of duration.
  const UCHAR* receiver = info->headerCopy + 4;
  // The lowest bit of the first address byte marks a group address, so broadcast and multicast
  // frames do not touch the activity entry.
  if (!(receiver[0] & 1)) mibOrdTblSet(fp->mib->ordTable, MIB_LAST_ACTIVITY_TIME, 1);
  const ULONG flags = info->flags;
  const ULONG type = frameType(info);
  if ((flags & kTxPktFlagSdk) && flow) {
    auto* c = static_cast<CcxSendCompleteRecord*>(cfAllocate(flow, sizeof(CcxSendCompleteRecord)));
    if (c) {
      RtlZeroMemory(c, sizeof(*c));
      // The handle is four bits wide: flags of 0xA000 shifted right by 13 give 5.
      c->handle = (flags >> 13) & 0xF;
    }
    // A failed allocation or post costs only the event; the packet must still complete below.
    if (!c || cfCreateAndPostEvent(flow, HMAC_EV_CCX_PACKET_SEND_COMPLETE, 0, c, sizeof(*c)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  // A refused packet gets no data-completion event, and neither does a management frame, which has
  // an event of its own further down.
  if (refused != 1 && type == 0x08 && flow) {
    info->completionMicroseconds = static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart);
    auto* d = static_cast<TxDataCompleteRecord*>(cfAllocate(flow, sizeof(TxDataCompleteRecord)));
    if (d) {
      d->status = status;
      d->transmitResult = info->transmitResult;
      // The record takes a copy because the packet is freed at the end of this method. The copy
      // stops before the header copy, so the receiver address is added separately.
      RtlCopyMemory(d->info, info, kTxPacketInfoFixedBytes);
      RtlCopyMemory(d->receiver, receiver, 6);
    }
    if (!d || cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_COMPLETE, 0, d, sizeof(*d)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  // A list that is neither driver-built nor a copy belongs to NDIS and has to be returned to it;
  // the other two kinds are freed by the driver.
  if (!(flags & (kTxPktFlagDriverBuilt | kTxPktFlagCopied))) {
    prvhTxDecrementPacketCount(&s->heldNbls, "prvhTxDecrementPacketCount", __LINE__);
    // The scatter-gather list describes the buffers of the network list, so it is released while
    // the driver still owns them. After the send completion the list must not be touched.
    if (packet->sgRecord && packet->sgRecord->list) mpdlFreeSGList(packet->sgRecord);
    // Completions come from DPCs as often as from the sender's thread: the flag follows
    // the IRQL of this call.
    mpdlMpPacketSendComplete(fp, nbl, static_cast<LONG>(status),
                             KeGetCurrentIrql() >= DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    mpCounterAdd(fp, MIB_TX_NBLS_COMPLETED, 1);
  } else {
    MDL* mdl = nullptr;
    UCHAR* data = nullptr;
    ULONG usable = 0, length = 0;
    mpdlGetFirstBufferFromNetBufferSafe(nbl, &mdl, &data, &usable, &length);
    if (!data) BREADCRUMB();
    if (type == 0 && flow) {
      // Only the contiguous first buffer is copied, and no more than the frame holds: 100 usable
      // bytes with a length of 60 copy 60. Without a data pointer the record goes out with no
      // body.
      const ULONG body = data ? (usable < length ? usable : length) : 0;
      auto* m = static_cast<UCHAR*>(cfAllocate(flow, sizeof(TxMgmtCompleteRecord) + body));
      if (m) {
        auto* head = reinterpret_cast<TxMgmtCompleteRecord*>(m);
        head->subtype = info->headerCopy[0] & 0xF0;
        head->transmitResult = info->transmitResult;
        RtlCopyMemory(head->receiver, receiver, 6);
        head->apPort = info->port;
        if (body) RtlCopyMemory(m + sizeof(TxMgmtCompleteRecord), data, body);
      }
      if (!m || cfCreateAndPostEvent(flow, HMAC_EV_TX_MGMT_COMPLETE, 0, m,
                                     static_cast<ULONG>(sizeof(TxMgmtCompleteRecord) + body)) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
    // The two kinds have different release routines. The copied flag is tested first, so it
    // decides when both flags are set.
    if (flags & kTxPktFlagCopied)
      mpdlFreeTxInternalPacket(nbl);
    else
      freeDriverFrame(nbl);
    // The list no longer exists, so the packet must not go on pointing to it when it is freed
    // below.
    packet->frameCarrier = nullptr;
    // Balances the increment made when the frame was built; htxHandleHalt waits for this counter
    // to reach zero.
    prvhTxDecrementPacketCount(&s->internalPackets, "prvhTxDecrementPacketCount", __LINE__);
  }
  // Every packet started from an array or as a driver-built data frame was counted in
  // flight; driver-built management frames were not.
  if (!(flags & kTxPktFlagDriverMgmt)) {
    prvhTxDecrementPacketCount(&s->dataInFlight, "prvhTxDecrementPacketCount", __LINE__);
    mpCounterTakeOne(fp, MIB_TX_DATA_IN_FLIGHT);
  }
  // This comes last because the packet info and the receiver address used above are reached
  // through the packet.
  prvhTxFreeMacPacket(packet);
}

// Ends a packet as refused, with STATUS_UNSUCCESSFUL. Normally it queues an event that
// htxHandleTxCompleteEvent turns into prvhTxCompletePacket; if that cannot be done it calls
// prvhTxCompletePacket directly. Exactly one of the two routes runs, and either way the caller
// gives up the packet.
void prvhTxPostPacketCompletion(HtxService* s, FlowContext* flow, MacPacket* packet) {
  // A flow that stops at its first failing handler would drop the queued completion.
  if (flow && !flow->stopOnFailure) {
    auto* r = static_cast<TxCompleteRecord*>(cfAllocate(flow, sizeof(TxCompleteRecord)));
    if (r) {
      *r = {packet, static_cast<ULONG>(STATUS_UNSUCCESSFUL), 1};
      // Once the event is posted, its handler owns the packet. Falling through to the direct call
      // as well would complete the list twice.
      if (cfCreateAndPostEvent(flow, HMAC_EV_TX_COMPLETE, 0, r, sizeof(*r)) == NDIS_STATUS_SUCCESS) return;
    }
    BREADCRUMB();
  }
  // No event: the packet ends here, so that its list still completes once.
  prvhTxCompletePacket(s, flow, packet, static_cast<ULONG>(STATUS_UNSUCCESSFUL), 1);
}

// Finds the transmit service by walking the service table, then completes the packet with a null
// flow, which is what suppresses the events.
void htxCompletePacketWithoutFlow(FlowProcessor* fp, MacPacket* packet, ULONG status) {
  HtxService* s = nullptr;
  // Service ids start at 1, so the last valid id equals serviceCount. The walk ends at the first
  // match.
  for (ULONG id = 1; fp && fp->services && id <= fp->serviceCount && !s; id++) {
    // The free routine identifies the service, so htxOf is applied only to a service that
    // htxRemoveService would free.
    MacService* service = scGetService(fp->services, id);
    if (service && service->freeFn == htxRemoveService) s = htxOf(service);
  }
  if (!s || !macPacketTxInfo(packet) || !packet->frameCarrier) {
    BREADCRUMB();
    return;
  }
  prvhTxCompletePacket(s, nullptr, packet, status, 0);
}

NDIS_STATUS htxHandleTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxCompleteRecord))
    return WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const TxCompleteRecord*>(event->data);
  // prvhTxCompletePacket would only log such a packet and return; checking here lets the handler
  // report the bad argument.
  if (!macPacketTxInfo(r->packet) || !r->packet->frameCarrier) {
    dbgLogBreadcrumb("htxHandleTxCompleteEvent", __LINE__);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  prvhTxCompletePacket(htxOf(service), flow, r->packet, r->status, r->refused);
  return NDIS_STATUS_SUCCESS;
}

// ---- Driver-built frames --------------------------------------------------------------

NDIS_STATUS htxHandleTxMgmtFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxMgmtFrameRequest))
    return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  const auto* request = static_cast<const TxMgmtFrameRequest*>(event->data);
  if (!request->frame) return WDRV_STATUS_BAD_ARGUMENT;
  // A frame shorter than its header, or with a body larger than a frame carries, is refused.
  if (request->length < kDot11HeaderBytes || request->length - kDot11HeaderBytes > kHtxMaxDriverPayload) {
    BREADCRUMB();
    return STATUS_INVALID_PARAMETER;
  }
  // The check above keeps this from wrapping: lengths of 24 to 2346 give bodies of 0 to 2322
  // bytes.
  const ULONG body = request->length - kDot11HeaderBytes;
  HtxQueue* q = prvhTxAllocQueue(s);
  if (!q) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MacPacket* packet = nullptr;
  // The packet is queued without a list, which is attached further down once it has been built.
  NDIS_STATUS status = prvhTxAddPacketToQueue(s, nullptr, q, &packet);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    prvhTxFreeQueue(q);
    return status;
  }
  TxPacketInfo* info = macPacketTxInfo(packet);
  info->port = request->variant == 1 ? 1 : 0;
  info->size = kTxPacketInfoSize;
  info->headerCopyCapacity = kTxHeaderCopyBytes;
  info->payloadOffset = 0;
  info->payloadLength = body;
  RtlCopyMemory(info->headerCopy, request->frame, kDot11HeaderBytes);
  info->headerCopyLength = kDot11HeaderBytes;
  // These flags steer the completion: driver-built means the list is freed here rather than
  // returned to NDIS, and driver management means the in-flight data counter, never raised for
  // this packet, is not lowered.
  info->flags = kTxPktFlagDriverMgmt | kTxPktFlagDriverBuilt;
  info->lifetime = 0xFFFFFFFF;
  info->lastOfArray = 1;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  info->arrivalTime = static_cast<ULONG64>(now.QuadPart);
  // A frame without body still gets a one-byte block, so that its list has an MDL.
  UCHAR* block = nullptr;
  OsPacket* nbl = nullptr;
  status = buildDriverFrame(s, body ? body : 1, body, &block, &nbl);
  if (status != NDIS_STATUS_SUCCESS) {
    // The packet leaves the queue before either is freed, so that the queue never links to freed
    // memory.
    packetQueueRemove(&q->queue, packet);
    prvhTxFreeMacPacket(packet);
    prvhTxFreeQueue(q);
    return status;
  }
  if (body) RtlCopyMemory(block, request->frame + kDot11HeaderBytes, body);
  // Counted only after the build has succeeded, so the failure paths above have nothing to take
  // back; prvhTxCompletePacket lowers it.
  InterlockedIncrement(&s->internalPackets);
  packet->frameCarrier = nbl;
  OsPacketSetMacPacket(nbl, packet);
  hmacAlPtSendPackets(s->head.fp, &q->queue, 1);
  // Whatever is still queued was not taken by the lower MAC. Each packet is unlinked before it is
  // ended, because its completion frees it.
  while (q->queue.first) {
    auto* left = reinterpret_cast<MacPacket*>(q->queue.first);
    packetQueueRemove(&q->queue, left);
    prvhTxPostPacketCompletion(s, flow, left);
  }
  prvhTxFreeQueue(q);
  return NDIS_STATUS_SUCCESS;
}

// Sends a data frame built from a bare payload. The frame is made to look like an NDIS send of one
// list with one packet and enters the normal chain at HMAC_EV_TX_PACKET_INIT. Until the packet
// exists, errors are returned to the poster; after that, a failure drops the packet and the
// handler returns success.
NDIS_STATUS htxHandleTxDataFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxDataFrameRequest))
    return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  const auto* request = static_cast<const TxDataFrameRequest*>(event->data);
  // A null payload is accepted only with length 0, which sends the header alone.
  if (!request->payload && request->payloadLength) return WDRV_STATUS_BAD_ARGUMENT;
  if (request->payloadLength > kHtxMaxDriverPayload) {
    BREADCRUMB();
    return STATUS_INVALID_PARAMETER;
  }
  // In FIPS mode a frame for the station port is dropped before anything is allocated, and the
  // poster still sees success. Access-point frames go on.
  if (!request->apPort && mibOrdTblGet(s->head.fp->mib->ordTable, MIB_FIPS_MODE)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  UCHAR source[6];
  // Only the access-point port may send with another sender's address; on the station port the
  // relayed flag does not change the source.
  if (request->apPort && (request->flags & kTxPktFlagRelayed)) {
    RtlCopyMemory(source, request->source, 6);
  } else {
    // The set-up writes both addresses under the lock.
    Lock lock(s);
    RtlCopyMemory(source, request->apPort ? s->apAddress : s->stationAddress, 6);
  }
  OsPacket* nbl = nullptr;
  NDIS_STATUS status = mpdlConstructInternalDataPacket(s, request, source, &nbl);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // Raised as soon as the frame exists; the failure path below lowers it by hand, because there is
  // no packet to complete yet.
  InterlockedIncrement(&s->internalPackets);
  HtxQueue* q = prvhTxAllocQueue(s);
  MacPacket* packet = nullptr;
  status = q ? prvhTxAddPacketToQueue(s, nbl, q, &packet) : STATUS_INSUFFICIENT_RESOURCES;
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    prvhTxFreeQueue(q);
    freeDriverFrame(nbl);
    prvhTxDecrementPacketCount(&s->internalPackets, "htxHandleTxDataFrame", __LINE__);
    return status;
  }
  OsPacketSetStatus(nbl, NDIS_STATUS_SUCCESS);
  TxPacketEventRecord seed{};
  seed.lists.first = nbl;
  seed.lists.listCount = 1;
  seed.queue = &q->queue;
  seed.packet = packet;
  seed.flags = request->flags | kTxPktFlagDriverBuilt;
  seed.last = 1;
  seed.nbl = nbl;
  TxPacketInfo* info = macPacketTxInfo(packet);
  // The flags are stored before the chain starts, so that a packet dropped early is already known
  // as driver-built when it completes.
  info->flags = seed.flags;
  info->port = request->apPort ? 1 : 0;
  // From here on the packet counts as in flight, and its completion lowers both counters.
  InterlockedIncrement(&s->dataInFlight);
  mpCounterAdd(s->head.fp, MIB_TX_DATA_IN_FLIGHT, 1);
  if (flow->stopOnFailure) {
    // The caller's flow drops its queued events at the first failing handler, and the
    // chain's drops fail their handler: the chain runs in a flow of its own, which ends
    // the packet whatever its handlers return. The hold goes first so that the chain's
    // last step hands the queue down inside that flow.
    prvhTxReleaseHold(s, flow, q);
    if (fpStartFlowWithEvent(s->head.fp, HMAC_EV_TX_PACKET_INIT, 0, &seed, sizeof(seed)) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      prvhTxDropBeforeTx(s, flow, packet);
    }
    return NDIS_STATUS_SUCCESS;
  }
  if (prvhTxPostPacketInit(flow, seed) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    prvhTxDropBeforeTx(s, flow, packet);
  }
  // The event above is only queued, so the hold can be released after posting here, unlike in the
  // branch with its own flow.
  prvhTxReleaseHold(s, flow, q);
  return NDIS_STATUS_SUCCESS;
}

// ---- Filters ----------------------------------------------------------------------------

void prvhTxPanIpFilterPacket(HtxService* s, OsPacket* nbl, BOOLEAN* pass) {
  *pass = TRUE;
  if (s->panFilter[0].enable != 1 && s->panFilter[1].enable != 1) return;
  PacketClassification c{};
  if (CePacketParse(nbl, &c) != NDIS_STATUS_SUCCESS) {
    *pass = FALSE;
    return;
  }
  const UCHAR* destination = nullptr;
  ULONG family = 0, bytes = 0;
  // ARP passes whatever the filter says, since IPv4 peers could not resolve each other's addresses
  // without it.
  if (c.etherType == kEtherTypeArp) return;
  if (c.etherType == kEtherTypeIpv4 && c.ipv4Header) {
    // The destination address is at byte 16 of an IPv4 header and at byte 24 of an IPv6 header.
    destination = c.ipv4Header + 16;
    family = 0;
    bytes = 4;
  } else if (c.etherType == kEtherTypeIpv6 && c.ipv6Header) {
    destination = c.ipv6Header + 24;
    family = 1;
    bytes = 16;
  } else {
    *pass = FALSE;
    return;
  }
  // Each family has its own switch: with only the IPv4 filter on, IPv6 packets pass unchecked.
  if (s->panFilter[family].enable != 1) return;
  // Passes first bytes 224 to 255, which covers multicast and 255.255.255.255. A first byte of 223
  // (0xDF) gives 0xC0 and goes on to the comparison.
  if (family == 0 && (destination[0] & 0xE0) == 0xE0) return;
  if (family == 1 && destination[0] == 0xFF) return;
  for (ULONG i = 0; i < bytes; i++) {
    if ((s->panMask[family][i] & destination[i]) != (s->panMask[family][i] & s->panAddress[family][i])) {
      *pass = FALSE;
      return;
    }
  }
}

// Switches the SV filter on (1) or off (0) by moving the transmit gate between open and filtered.
// It never opens a closed gate.
NDIS_STATUS htxHandleOidSvTxFilterMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* request = static_cast<const OidEventRequest*>(event->data);
  if (!request || event->length < sizeof(OidEventRequest) || !request->buffer || !mmacOidFirstCount(request) ||
      !request->bytesNeeded)
    return NDIS_STATUS_INVALID_DATA;
  *mmacOidFirstCount(request) = 0;
  *request->bytesNeeded = 0;
  // The length is checked before the request kind, so a request of another kind with a wrong
  // length also learns that 4 bytes are needed.
  if (request->bufferLength != 4) {
    *request->bytesNeeded = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (request->kind != kOidKindPrivateSet) return STATUS_UNSUCCESSFUL;
  ULONG value;
  RtlCopyMemory(&value, request->buffer, 4);
  HtxService* s = htxOf(service);
  {
    Lock lock(s);
    if (value == 1) {
      // The filter can be entered only from the open gate; asking for it while it is already on
      // fails too.
      if (s->txMode != TX_MODE_OPEN) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      s->txMode = TX_MODE_SV_FILTER;
    } else if (value == 0) {
      // Switching off a filter that is not on succeeds and leaves the gate as it was.
      if (s->txMode == TX_MODE_SV_FILTER) s->txMode = TX_MODE_OPEN;
    } else {
      BREADCRUMB();
      return WDRV_STATUS_BAD_ARGUMENT;
    }
  }
  *request->bytesWritten = 4;
  return NDIS_STATUS_SUCCESS;
}

// Stores one family's access-point filter, which prvhTxPanIpFilterPacket applies. The whole buffer
// is checked before anything is written, so a refused request leaves the old filter in place.
NDIS_STATUS htxHandleOidIpFilter(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_OID_PAN_IP_FILTER) return STATUS_UNSUCCESSFUL;
  auto* request = static_cast<const OidEventRequest*>(event->data);
  if (!request || event->length < sizeof(OidEventRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  if (request->kind != kOidKindPublicSet && request->kind != kOidKindPrivateSet) return STATUS_UNSUCCESSFUL;
  if (!request->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  if (request->bytesWritten) *request->bytesWritten = 0;
  if (request->bytesNeeded) *request->bytesNeeded = 0;
  if (request->bufferLength < sizeof(PanIpFilterOidHead)) {
    if (request->bytesNeeded) *request->bytesNeeded = sizeof(PanIpFilterOidHead);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  PanIpFilterOidHead head;
  RtlCopyMemory(&head, request->buffer, sizeof(head));
  const ULONG addressBytes = head.family == 0 ? 4 : 16;
  // The stated length must fit the family exactly: 8 for IPv4, 32 for IPv6. A family of 2 or more
  // gets 16 address bytes above but is refused here, before it can index the tables.
  if (head.enable >= 3 || head.family >= 2 || head.length != 2 * addressBytes) {
    BREADCRUMB();
    return STATUS_INVALID_PARAMETER;
  }
  // The address and mask follow the head: the buffer must hold them.
  const ULONG needed = sizeof(head) + 2 * addressBytes;
  // The full request is 12 + 8 = 20 bytes for IPv4 and 12 + 32 = 44 for IPv6.
  if (request->bufferLength < needed) {
    if (request->bytesNeeded) *request->bytesNeeded = needed;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* bytes = static_cast<const UCHAR*>(request->buffer);
  HtxService* s = htxOf(service);
  {
    Lock lock(s);
    PanIpFilterEntry& e = s->panFilter[head.family];
    e.length = head.length;
    e.enable = head.enable;
    e.family = head.family;
    RtlCopyMemory(e.first, bytes + sizeof(head), 4);
    // All 16 bytes are cleared first, so an IPv4 entry, which fills only four, has zeros in the
    // rest.
    RtlZeroMemory(s->panAddress[head.family], 16);
    RtlZeroMemory(s->panMask[head.family], 16);
    RtlCopyMemory(s->panAddress[head.family], bytes + sizeof(head), addressBytes);
    RtlCopyMemory(s->panMask[head.family], bytes + sizeof(head) + addressBytes, addressBytes);
  }
  if (request->bytesWritten) *request->bytesWritten = 0;
  if (request->bytesNeeded) *request->bytesNeeded = 0;
  if (request->methodBytesRead) *request->methodBytesRead = 0;
  return NDIS_STATUS_SUCCESS;
}
