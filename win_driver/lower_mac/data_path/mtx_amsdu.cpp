// A-MSDU aggregation: small QoS data MSDUs of one station and TID packed into one
// aggregate packet of the driver's own when the extraction allows it. The packed MSDUs
// stay with the aggregate and complete with its outcome; the aggregate's blocks come from
// lookaside lists and go back when it completes.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/data_path/mtx_amsdu.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_context.h"

namespace {

constexpr ULONG kQosHeader = 26;
// Destination and source address, 6 bytes each, and a 2-byte length.
constexpr ULONG kSubframeHeader = 14;
constexpr ULONG kAggregateLimit = 1600;  // header plus subframes stay below it
constexpr ULONG kAmsduMagic = 0x41534D44;

// Frame control is little-endian on air, whatever the alignment of the header.
USHORT fcOf(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }

// A 26-byte QoS data header (not four-address, no HT control): the subframe lengths
// assume it.
bool packable(const TxPacketInfo* info) {
  // The upper bound keeps later copies of header and LLC inside the headerCopy array.
  if (!info || info->headerCopyLength < kQosHeader || info->headerCopyLength > kTxHeaderCopyBytes) return false;
  const USHORT fc = fcOf(info->headerCopy);
  // In order: type data, QoS subtype bit, not both To DS and From DS (that would bring a fourth
  // address), and no order bit, which announces HT control. 0x0188, QoS data to the access point,
  // passes.
  return (fc & 0x0C) == 0x08 && (fc & 0x80) && (fc & 0x0300) != 0x0300 && !(fc & 0x8000);
}

// Subframe header, LLC and payload of a queued MSDU.
ULONG subframeLength(MacPacket* packet) {
  const TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info) {
    BREADCRUMB();
    return 0;
  }
  // The 26-byte header gives way to a 14-byte subframe header: 34 copied bytes with 1000 of
  // payload make 1022. Alignment padding is not counted.
  return info->headerCopyLength + info->payloadLength - (kQosHeader - kSubframeHeader);
}

// Copies at most the packet's payload length from its first NET_BUFFER, `offset` bytes
// into its data, walking the MDL chain; the bytes copied.
USHORT prvMmacTidContextCopyPacketPayload(MacPacket* packet, UCHAR* destination, ULONG room, ULONG offset) {
  const TxPacketInfo* info = macPacketTxInfo(packet);
  auto* nbl = static_cast<NET_BUFFER_LIST*>(packet->frameCarrier);
  NET_BUFFER* nb = nbl ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
  if (!info || !nb) {
    BREADCRUMB();
    return 0;
  }
  // The copy is bounded three ways: by the payload length, the room left in the block and the data
  // the NET_BUFFER really holds past the offset.
  ULONG want = info->payloadLength < room ? info->payloadLength : room;
  const ULONG dataLength = NET_BUFFER_DATA_LENGTH(nb);
  if (offset >= dataLength) return 0;
  if (want > dataLength - offset) want = dataLength - offset;
  // Bytes still to pass over, counted from the start of the current MDL. With 50 to skip and MDLs
  // of 30 and 100 bytes, the first is passed whole and copying starts at byte 20 of the second.
  ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(nb) + offset;
  ULONG done = 0;
  for (MDL* mdl = NET_BUFFER_CURRENT_MDL(nb); mdl && done < want; mdl = mdl->Next) {
    PVOID va = nullptr;
    ULONG bytes = 0;
    if (!mpdlQueryBuffer(mdl, &va, &bytes) || !va) {
      BREADCRUMB();
      break;
    }
    if (skip >= bytes) {
      skip -= bytes;
      continue;
    }
    ULONG piece = bytes - skip;
    if (piece > want - done) piece = want - done;
    RtlCopyMemory(destination + done, static_cast<const UCHAR*>(va) + skip, piece);
    done += piece;
    // Later MDLs are read from their first byte.
    skip = 0;
  }
  return static_cast<USHORT>(done);
}

// Also frees a half-built block, which is why the creator zeroes it before allocating. The list
// refers to the MDL and the MDL describes the data, so they go in that order, and the block
// holding the pointers goes last.
void releaseBlocks(AmsduPacketBlock* block) {
  if (block->nbl) NdisFreeNetBufferList(block->nbl);
  if (block->mdl) NdisFreeMdl(block->mdl);
  if (block->data) OsFreeFixedBlock(block->data);
  block->magic = 0;
  OsFreeFixedBlock(block);
}

// The first MSDU goes alone; the others return to the front of the queue in their order.
MacPacket* fallBack(TidContext* context, PacketQueue* gathered) {
  // The cast relies on the queue links sitting at the start of MacPacket. The gathered queue must
  // not be empty.
  auto* first = reinterpret_cast<MacPacket*>(gathered->first);
  packetQueueRemove(gathered, first);
  first->owningQueue = nullptr;
  // The packets become the context queue's again, so their owner is set before the merge hands
  // them over.
  for (MacPacketLinks* l = gathered->first; l; l = l->next) reinterpret_cast<MacPacket*>(l)->owningQueue = &context->queue;
  packetQueueMergeToFront(&context->queue, gathered);
  return first;
}

MacPacket* prvMmacTidContextCreateMSDUAggreationPacket(TidContext* context, PacketQueue* gathered,
                                                        TidExtractRequest* request) {
  // A lone MSDU gains nothing from a subframe header and goes out as itself; an empty queue gives
  // null.
  if (gathered->count <= 1) {
    auto* only = reinterpret_cast<MacPacket*>(gathered->first);
    if (only) {
      packetQueueRemove(gathered, only);
      only->owningQueue = nullptr;
    }
    return only;
  }
  auto* block = static_cast<AmsduPacketBlock*>(OsAllocateFixedBlock(sizeof(AmsduPacketBlock)));
  if (!block) {
    BREADCRUMB();
    return fallBack(context, gathered);
  }
  RtlZeroMemory(block, sizeof(*block));
  block->data = static_cast<UCHAR*>(OsAllocateFixedBlock(kAmsduDataBytes));
  block->mdl = block->data ? NdisAllocateMdl(request->adapter, block->data, kAmsduDataBytes) : nullptr;
  // The last step that can fail, taken while the MSDUs are still untouched in the gathered queue,
  // so that fallBack can restore their order.
  if (!block->mdl || mpdlAllocatePacket(&block->nbl, request->nblPool, block->mdl, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    releaseBlocks(block);
    return fallBack(context, gathered);
  }
  block->magic = kAmsduMagic;
  auto* first = reinterpret_cast<MacPacket*>(gathered->first);
  // Stays valid throughout: the first MSDU is moved into the packed queue, not released.
  const TxPacketInfo* head = macPacketTxInfo(first);
  TxPacketInfo& info = block->info;
  info.size = kTxPacketInfoSize;
  info.headerCopyCapacity = kQosHeader;
  info.headerCopyLength = kQosHeader;
  info.flags = kTxPktFlagAmsdu;
  info.outstandingFragments = 1;
  info.lifetime = 0xFFFFFFFF;
  info.port = head->port;
  info.queued = 1;
  info.stationGeneration = head->stationGeneration;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  info.arrivalTime = static_cast<ULONG64>(now.QuadPart);
  RtlCopyMemory(info.headerCopy, head->headerCopy, kQosHeader);
  // Towards the access point, address 3 holds the destination of one MSDU. Each subframe carries
  // its own, so the aggregate's address 3 takes the BSSID from address 1.
  if (fcOf(info.headerCopy) & 0x0100) RtlCopyMemory(info.headerCopy + 16, info.headerCopy + 4, 6);
  info.headerCopy[24] |= 0x80;  // A-MSDU present
  ULONG body = 0;
  ULONG index = 0;
  // Taken before the loop, because removals shrink the count and the padding test needs the
  // original.
  const ULONG n = gathered->count;
  while (gathered->first) {
    auto* msdu = reinterpret_cast<MacPacket*>(gathered->first);
    packetQueueRemove(gathered, msdu);
    const TxPacketInfo* m = macPacketTxInfo(msdu);
    const UCHAR* h = m->headerCopy;
    UCHAR* sub = block->data + body;
    // The final destination is address 3 for a frame to the access point, otherwise address 1.
    RtlCopyMemory(sub, (fcOf(h) & 0x0100) ? h + 16 : h + 4, 6);
    RtlCopyMemory(sub + 6, h + 10, 6);
    // The header copy runs on past the QoS header; what follows is the LLC part, which goes
    // between subframe header and payload.
    const ULONG llc = m->headerCopyLength - kQosHeader;
    RtlCopyMemory(sub + kSubframeHeader, h + kQosHeader, llc);
    // Cannot wrap: subframes total under 1600 bytes, and at 14 bytes or more apiece there are at
    // most 112 of them, adding at most 336 bytes of padding.
    const ULONG room = kAmsduDataBytes - body - kSubframeHeader - llc;
    const ULONG copied = prvMmacTidContextCopyPacketPayload(msdu, sub + kSubframeHeader + llc, room, m->payloadOffset);
    // Built from the bytes really copied, so the length field matches the block's content even
    // when the copy stopped early.
    const ULONG length = llc + copied;
    // Big-endian, and without the subframe header or padding: 1008 is written as 03 F0.
    sub[12] = static_cast<UCHAR>(length >> 8);
    sub[13] = static_cast<UCHAR>(length);
    body += kSubframeHeader + length;
    // Every subframe but the last is padded to a multiple of 4, so the next starts aligned: a body
    // of 1022 grows to 1024.
    if (++index < n)
      while (body % 4) block->data[body++] = 0;
    packetQueuePushBack(&block->packed, msdu);
    msdu->owningQueue = &block->packed;
    // The MSDUs leave the context's totals one by one, held at zero, and the aggregate enters them
    // once below: three packed MSDUs lower the packet count by two.
    if (context->totalPackets) context->totalPackets--;
    const ULONG bytes = m->headerCopyLength + m->payloadLength;
    context->totalBytes = context->totalBytes > bytes ? context->totalBytes - bytes : 0;
  }
  info.payloadOffset = 0;
  info.payloadLength = body;
  // The MDL was made for the full 4096 bytes; it is cut to the body so that it agrees with the
  // NET_BUFFER length.
  block->mdl->ByteCount = body;
  NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(block->nbl)) = body;
  block->head.kind = kMacPacketKindNdis;
  block->head.frameCarrier = block->nbl;
  block->head.info = &block->info;
  // mtxAmsduBlockOf finds the block again through this pointer.
  block->head.context = block;
  context->totalPackets++;
  context->totalBytes += kQosHeader + body;
  return &block->head;
}

}  // namespace

AmsduPacketBlock* mtxAmsduBlockOf(MacPacket* packet) {
  const TxPacketInfo* info = packet ? macPacketTxInfo(packet) : nullptr;
  // The flag comes first, since the context of other packets need not point to a block; the magic
  // and the address of head then confirm it.
  if (!info || !(info->flags & kTxPktFlagAmsdu)) return nullptr;
  auto* block = static_cast<AmsduPacketBlock*>(packet->context);
  return block && block->magic == kAmsduMagic && &block->head == packet ? block : nullptr;
}

void mtxAmsduComplete(FlowProcessor* lower, MacPacket* packet, ULONG status) {
  AmsduPacketBlock* block = mtxAmsduBlockOf(packet);
  if (!block) {
    BREADCRUMB();
    return;
  }
  FlowProcessor* upper = mmacAlUpperFlowProcessor(lower);
  while (block->packed.first) {
    auto* msdu = reinterpret_cast<MacPacket*>(block->packed.first);
    // Unlinked and without owner before it goes up, as the MSDU may no longer be touched after its
    // completion.
    packetQueueRemove(&block->packed, msdu);
    msdu->owningQueue = nullptr;
    hmacAlPtSendComplete(upper, msdu, status);
  }
  // Last, because the packed queue lives inside the block. The packet passed in is part of it too
  // and is gone on return.
  releaseBlocks(block);
}

NDIS_STATUS mmacTidContextExtractPacket(TidContext* context, FlowContext* flow, TidExtractRequest* request,
                                        MacPacket** out) {
  if (!context || !flow || !request || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = nullptr;
  // Only a LEGACY context gives packets here (a block-ack session's are its scheduler's).
  auto* next = reinterpret_cast<MacPacket*>(context->queue.first);
  // Nothing to give is a success with a null packet, so callers must check the output as well as
  // the status.
  if (!next || context->state != kTidStateLegacy) return NDIS_STATUS_SUCCESS;
  // Without aggregation, and for an MSDU that cannot be packed or would not fit even
  // alone, the first packet goes as it is.
  if (!request->amsduAllowed || !request->nblPool || !packable(macPacketTxInfo(next)) ||
      kQosHeader + subframeLength(next) >= kAggregateLimit) {
    *out = mmacTidContextPacketExtract(context);
    return NDIS_STATUS_SUCCESS;
  }
  // The checks above guarantee that the first packet is gathered, so the queue below is never
  // empty.
  PacketQueue gathered{};
  ULONG total = kQosHeader;
  while (next) {
    if (!packable(macPacketTxInfo(next))) break;
    // Gathering stops at the first MSDU that does not fit instead of looking past it, which keeps
    // the order. With subframes of 522 bytes the total runs 548, 1070, 1592, and a fourth would
    // pass 1600, so three are packed.
    total += subframeLength(next);
    if (total >= kAggregateLimit) break;
    packetQueueRemove(&context->queue, next);
    next->owningQueue = nullptr;
    packetQueuePushBack(&gathered, next);
    next = reinterpret_cast<MacPacket*>(context->queue.first);
  }
  *out = prvMmacTidContextCreateMSDUAggreationPacket(context, &gathered, request);
  return NDIS_STATUS_SUCCESS;
}
