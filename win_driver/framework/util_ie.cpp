// Information-element descriptors, the layout of outgoing management frames and the
// small element builders.
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

// Gives each listed element ID a nonzero number of its own; all other IDs share 0. The numbers
// have gaps and do not follow ID order, so a new entry must take an unused one.
constexpr UCHAR buildListMap(UCHAR id) {
  switch (id) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    case 4: return 5;
    case 5: return 6;
    case 6: return 7;
    case 7: return 8;
    case 11: return 10;
    case 12: return 11;
    case 16: return 12;
    case 32: return 13;
    case 33: return 14;
    case 34: return 15;
    case 35: return 16;
    case 36: return 17;
    case 37: return 18;
    case 38: return 19;
    case 39: return 20;
    case 40: return 21;
    case 41: return 22;
    case 42: return 23;
    case 46: return 25;
    case 47: return 26;
    case 48: return 27;
    case 50: return 28;
    case 128: return 29;
    case 150: return 30;
    case 156: return 31;
    case 173: return 32;
    case 175: return 33;
    case 178: return 34;
    case 179: return 35;
    case 133: return 49;
    case 13: return 50;
    case 14: return 51;
    case 15: return 52;
    case 43: return 53;
    case 44: return 54;
    case 149: return 55;
    case 45: return 56;
    case 61: return 57;
    case 62: return 58;
    case 60: return 59;
    default: return 0;
  }
}

// The constexpr constructor runs the switch for all 256 IDs at compile time, leaving a plain array
// to read.
struct ListMap {
  UCHAR v[256];
  constexpr ListMap() : v() {
    for (int i = 0; i < 256; ++i) v[i] = buildListMap(static_cast<UCHAR>(i));
  }
};
constexpr ListMap kListMap;

// The length byte counts only the body, so the header is added. Both header bytes must be readable
// before this is called.
inline ULONG elementSize(const UCHAR* element) { return static_cast<ULONG>(element[1]) + kIeHeaderLength; }

// arenaFlag records where the node came from, because freeNode picks the release routine by it.
// Nodes from cfAllocate get 1 and are not released one by one; heap nodes get 0. The caller fills
// in element and next.
IeListNode* newNode(FlowContext* flow) {
  if (flow != nullptr) {
    auto* node = static_cast<IeListNode*>(cfAllocate(flow, sizeof(IeListNode)));
    if (node != nullptr) node->arenaFlag = 1;
    return node;
  }
  auto* node = static_cast<IeListNode*>(OsAllocateZeroedMemory(sizeof(IeListNode)));
  if (node != nullptr) node->arenaFlag = 0;
  return node;
}

// A node whose flag matches neither case, such as one from cfAllocate, is left alone.
void freeNode(IeListNode* node) {
  if (node->arenaFlag == 0)
    OsFreeMemory(node);
  else if (node->arenaFlag == kIeNodeLookaside)
    OsFreeFixedBlock(node);
}

}  // namespace

// Each R64 covers 64 consecutive IDs, so the four calls fill exactly 256 entries and a UCHAR can
// index the table without a range check.
const UCHAR IeKindTable[256] = {
#define R(i) kListMap.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// The node stores the pointer, not the bytes, so the element must outlive its place in the list.
// The last pointer spares a walk to the tail, which keeps elements in the order they were added.
NDIS_STATUS utilAppendAnIePtrIntoIeDesc(FlowContext* flow, IeList* list, UCHAR* element) {
  IeListNode* node = list != nullptr ? newNode(flow) : nullptr;
  if (node == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  node->element = element;
  node->next = nullptr;
  if (list->last != nullptr)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  ++list->count;
  return NDIS_STATUS_SUCCESS;
}

// n counts from 0. Only the node goes; the element's bytes stay where they are.
NDIS_STATUS utilRemoveAnIePtrAtIeDescOffset(IeList* list, ULONG n) {
  if (list == nullptr || list->count <= n || list->first == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  IeListNode* previous = nullptr;
  IeListNode* node = list->first;
  for (ULONG i = 0; i < n && node != nullptr; ++i) {
    previous = node;
    node = node->next;
  }
  if (node == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (previous != nullptr)
    previous->next = node->next;
  else
    list->first = node->next;
  // Removing the tail moves last back one node; for the only node previous is null, so both ends
  // become null.
  if (list->last == node) list->last = previous;
  // A walk in progress must not be left on a node about to be freed, so its cursor moves to the
  // successor, or to null at the tail. Both fixes read the node and must precede freeNode.
  if (list->cursor == node) list->cursor = node->next;
  --list->count;
  freeNode(node);
  return NDIS_STATUS_SUCCESS;
}

void utilRemoveAnIePtrFromIeDescList(IeList* list) {
  if (list == nullptr) return;
  // A count without both ends means the links cannot be followed, so the list is reset without
  // freeing.
  if (list->count != 0 && (list->first == nullptr || list->last == nullptr)) {
    BREADCRUMB();
    *list = IeList{};
    return;
  }
  // Freeing from the front frees the same nodes as removing the last one repeatedly.
  while (list->count != 0 && list->first != nullptr) {
    // The link is read before the node is freed, since the node's memory is gone afterwards.
    IeListNode* node = list->first;
    list->first = node->next;
    --list->count;
    freeNode(node);
  }
  // Count and chain should run out together; a mismatch is logged and the list is emptied all the
  // same.
  if (list->count != 0 || list->first != nullptr) BREADCRUMB();
  *list = IeList{};
}

void utilCopyIeDescList(FlowContext* flow, const IeList* source, IeList* target) {
  if (source == nullptr || target == nullptr) {
    BREADCRUMB();
    return;
  }
  // The target is emptied first, so source and target must be different lists; otherwise there
  // would be nothing left to copy. Afterwards both lists have their own nodes but point to the
  // same element bytes.
  utilRemoveAnIePtrFromIeDescList(target);
  for (const IeListNode* n = source->first; n != nullptr; n = n->next) {
    // A failed append is logged and the loop goes on, so the target can end up lacking elements
    // without the caller being told.
    if (utilAppendAnIePtrIntoIeDesc(flow, target, n->element) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
}

void utilClearIeDesc(IeDescriptor* descriptor) {
  if (descriptor == nullptr) return;
  for (IeList& list : descriptor->lists) utilRemoveAnIePtrFromIeDescList(&list);
}

// Forgets the nodes without freeing them, unlike utilClearIeDesc. Use it only where no list still
// holds heap nodes of its own, or they leak.
void utilResetIeDescLists(IeDescriptor* descriptor) {
  if (descriptor == nullptr) return;
  for (IeList& list : descriptor->lists) list = IeList{};
}

// Does no bounds check: the caller must ensure room for the whole element, or call
// utilAddIeBounded.
NDIS_STATUS utilAddIe(FlowContext* flow, UCHAR** writePosition, const UCHAR* element, IeList* list) {
  if (writePosition == nullptr || *writePosition == nullptr || element == nullptr || list == nullptr) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  UCHAR* copy = *writePosition;
  RtlMoveMemory(copy, element, elementSize(element));
  // The list refers to the copy, so the source may go away afterwards. The write position moves
  // only once the append has worked; after a failure the next element overwrites the unlisted
  // copy.
  if (utilAppendAnIePtrIntoIeDesc(flow, list, copy) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *writePosition = copy + elementSize(copy);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS utilAddIeBounded(FlowContext* flow, UCHAR** writePosition, const UCHAR* end, const UCHAR* element,
                             IeList* list) {
  if (writePosition == nullptr || *writePosition == nullptr || end == nullptr || element == nullptr) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // end is one past the last usable byte, so an element ending exactly there fits. The first test
  // must come first, because a negative distance cast to unsigned would look like ample room.
  if (*writePosition > end || static_cast<ULONG64>(end - *writePosition) < elementSize(element)) {
    BREADCRUMB();
    return STATUS_BUFFER_OVERFLOW;
  }
  return utilAddIe(flow, writePosition, element, list);
}

NDIS_STATUS utilOrderMgmtFrame(MgmtFrameDescriptor* frame, UCHAR* output, ULONG capacity, ULONG broadcast) {
  if (frame == nullptr || output == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The length is taken from what will be copied, so that elements listed from elsewhere
  // (another descriptor, a BSS entry) are counted too.
  bool hasFixed = frame->fixedFields != nullptr && frame->fixedFieldsLength != 0;
  // The sum is 64 bits wide, so a large fixed length plus the elements cannot wrap and slip under
  // capacity.
  ULONG64 needed = sizeof(Dot11MgmtHeader) + (hasFixed ? frame->fixedFieldsLength : 0);
  for (const IeList& list : frame->ie.lists)
    for (const IeListNode* n = list.first; n != nullptr; n = n->next)
      if (n->element != nullptr) needed += elementSize(n->element);
  // This check precedes all writes, so a frame that is too large leaves both the output and the
  // descriptor unchanged.
  if (needed > capacity) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }

  // Subtype 0x40 is a probe request; broadcast sets its receiver and BSSID to all ones. The
  // descriptor's own header is changed, so the addresses stay broadcast after the call.
  if ((frame->header.frameControl & 0xF0) == 0x40 && broadcast) {
    RtlCopyMemory(frame->header.address1, "\xFF\xFF\xFF\xFF\xFF\xFF", 6);
    RtlCopyMemory(frame->header.address3, "\xFF\xFF\xFF\xFF\xFF\xFF", 6);
  }
  UCHAR* out = output;
  RtlCopyMemory(out, &frame->header, sizeof(Dot11MgmtHeader));
  out += sizeof(Dot11MgmtHeader);
  if (hasFixed) {
    RtlMoveMemory(out, frame->fixedFields, frame->fixedFieldsLength);
    // Here and in the loop below the descriptor is redirected to the copies, so the output buffer
    // must live as long as the descriptor is used.
    frame->fixedFields = out;
    out += frame->fixedFieldsLength;
  } else {
    frame->fixedFields = nullptr;
  }
  // The order of the lists array, then the order within each list, decides the order of elements
  // in the frame.
  for (IeList& list : frame->ie.lists) {
    for (IeListNode* n = list.first; n != nullptr; n = n->next) {
      if (n->element == nullptr) continue;
      ULONG size = elementSize(n->element);
      RtlMoveMemory(out, n->element, size);
      n->element = out;
      out += size;
    }
  }
  // Equals out at this point, because the sizing loop skipped the same null elements as the
  // copying loop.
  frame->writePosition = output + needed;
  return NDIS_STATUS_SUCCESS;
}

void utilBuildIAPPHeader(const UCHAR* source, ULONG payloadLength, UCHAR type, UCHAR subtype,
                         const UCHAR* destination, UCHAR* outHeader) {
  if (outHeader == nullptr) {
    BREADCRUMB();
    return;
  }
  static constexpr UCHAR kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
  RtlCopyMemory(outHeader, kSnap, sizeof(kSnap));
  // The length covers all that follows the SNAP header: the other 16 header bytes and the payload.
  // A payload of 300 gives 316, stored high byte first as 01 3C. Only 16 bits are kept.
  ULONG length = payloadLength + 16;
  outHeader[8] = static_cast<UCHAR>(length >> 8);
  outHeader[9] = static_cast<UCHAR>(length);
  outHeader[10] = type;
  outHeader[11] = subtype;
  // A missing address becomes zeros, so the header is 24 bytes in either case.
  if (destination != nullptr)
    RtlCopyMemory(outHeader + 12, destination, 6);
  else
    RtlZeroMemory(outHeader + 12, 6);
  if (source != nullptr)
    RtlCopyMemory(outHeader + 18, source, 6);
  else
    RtlZeroMemory(outHeader + 18, 6);
}

// Lists the IDs in hexadecimal without leading zeros: elements 0 and 48 give "0, 30". outText must
// have room for kIeIdListTextLength characters. The text is terminated after each step, so on
// failure it still holds the IDs read so far.
NDIS_STATUS utilFormatIeIdList(const UCHAR* elements, ULONG length, char* outText) {
  if (outText == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  ULONG pos = 0;
  outText[0] = 0;
  if (elements == nullptr) {
    if (length == 0) return NDIS_STATUS_SUCCESS;
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG at = 0;
  while (at < length) {
    // An element whose header or body runs past the buffer ends the list.
    if (length - at < kIeHeaderLength || length - at - kIeHeaderLength < elements[at + 1]) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    UCHAR id = elements[at];
    if (pos != 0) {
      // Three characters are the comma, the space and the terminator; the ID below likewise
      // reserves one for its terminator.
      if (kIeIdListTextLength - pos < 3) goto cut;
      outText[pos++] = ',';
      outText[pos++] = ' ';
      outText[pos] = 0;
    }
    {
      ULONG digits = id < 16 ? 1 : 2;
      if (kIeIdListTextLength - pos < digits + 1) goto cut;
      if (digits == 2) outText[pos++] = kHex[id >> 4];
      outText[pos++] = kHex[id & 0xF];
      outText[pos] = 0;
    }
    at += elementSize(elements + at);
  }
  return NDIS_STATUS_SUCCESS;
cut:
  outText[kIeIdListTextLength - 1] = 0;
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS utilPostActionFrame(FlowContext* flow, UCHAR category, const UCHAR* peer, const UCHAR* body,
                                ULONG bodyLength, ULONG newFlow) {
  if (flow == nullptr || body == nullptr || peer == nullptr) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (bodyLength > kActionFrameMaxBody) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* request = static_cast<ActionFrameRequest*>(cfAllocate(flow, sizeof(ActionFrameRequest)));
  if (request == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The low byte 0xD0 is the frame control value of an action frame and the category sits above
  // it: category 3 gives 0x3D0.
  request->kind = static_cast<ULONG>(category) * 256 + 0xD0;
  RtlCopyMemory(request->peer, peer, 6);
  // The peer address is copied but the body is only pointed to, so the body must stay valid for as
  // long as the request is in use.
  request->body = body;
  request->bodyLength = bodyLength;
  request->reserved = 0;
  // The stop flag: in a new flow the creation's status is the flow's; posted into the
  // caller's flow, a failed creation ends that flow (and the rest of it runs in
  // stop-on-failure mode, as every flag-1 event makes it).
  if (newFlow)
    return fpStartFlowWithEvent(cfGetFlowProcessor(flow), kUtilMgmtFrameCreateEvent, 1, request,
                                sizeof(ActionFrameRequest));
  return cfCreateAndPostEvent(flow, kUtilMgmtFrameCreateEvent, 1, request, sizeof(ActionFrameRequest));
}
