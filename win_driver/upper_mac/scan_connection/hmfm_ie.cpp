// Element kinds, element maps of frames, and the HT element bodies.
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace {

// Sorts information elements into kinds and gathers pointers to them per kind.
// hmfmFillIeMapFromFrame walks a frame's elements, asks hmfmGetEnumIe for the kind of each one
// below id 223 and uses it as the index of the list the pointer joins; the elements are not
// copied, so the frame must outlive the map. prvHmfmHtBody finds an HT body in either of its
// forms, the standard element or the vendor wrapper.
constexpr UCHAR kOui1735[3] = {0x00, 0x17, 0x35};
constexpr UCHAR kOui50F2[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR kOui4096[3] = {0x00, 0x40, 0x96};
constexpr UCHAR kOui0347[3] = {0x00, 0x03, 0x47};
constexpr UCHAR kFirstUnclassifiedId = 223;
constexpr ULONG kWrapperPrefix = 5;  // id, length and OUI of a 00-17-35 wrapper

// Reads up to index 4, so the caller must know of at least 3 body bytes.
bool ouiIs(const UCHAR* element, const UCHAR (&oui)[3]) {
  return element[2] == oui[0] && element[3] == oui[1] && element[4] == oui[2];
}

}  // namespace

NDIS_STATUS hmfmGetEnumIe(const UCHAR* element, ULONG length, ULONG* outKind) {
  if (!element || !outKind || length < kIeHeaderLength) return STATUS_UNSUCCESSFUL;
  const UCHAR id = element[0];
  if (id != kIeIdVendor) {
    *outKind = IeKindTable[id];
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG elementLength = element[1];
  // The type byte (index 5) must lie inside the element and the readable bytes.
  if (elementLength < 4 || length < kIeHeaderLength + 4) return STATUS_UNSUCCESSFUL;
  const UCHAR type = element[5];
  // Stays so for an unknown OUI, or for a known one whose type has no case.
  ULONG kind = kIeKindVendorOther;
  if (ouiIs(element, kOui1735)) {
    if (type == 1) kind = kIeKind1735;
    else if (type == kIeIdHtCapabilities || type == 61) kind = IeKindTable[type];
  } else if (ouiIs(element, kOui50F2)) {
    if (type == 1) kind = kIeKindWpa;
    else if (type == 2) kind = kIeKindWmm;
    else if (type == 4) kind = kIeKindWps;
    else if (type == 5) kind = kIeKindS53;
  } else if (ouiIs(element, kOui4096)) {
    if (type == 3 || type == 11) {
      kind = kIeKindCcxVersion;
    } else if (type == 6) {
      // The byte after the type exists only in an element of at least 5 body bytes.
      kind = elementLength >= 5 && length >= kIeHeaderLength + 5 && element[6] == 2 ? kIeKindCcxType6Two
                                                                                     : kIeKindCcxType6;
    } else if (type == 16) {
      kind = kIeKindCcx16;
    } else if (type == 20) {
      kind = kIeKindCcx20;
    } else if (elementLength == 6) {
      kind = kIeKindCcx6;
    }
  } else if (ouiIs(element, kOui0347)) {
    kind = kIeKind0347;
  }
  *outKind = kind;
  return NDIS_STATUS_SUCCESS;
}

bool prvHmfmKind(const UCHAR* element, ULONG length, ULONG* kind) {
  // Ids from 223 up are refused here as in hmfmFillIeMapFromFrame, though hmfmGetEnumIe itself
  // would classify them.
  if (length < kIeHeaderLength || element[0] >= kFirstUnclassifiedId) return false;
  return hmfmGetEnumIe(element, length, kind) == NDIS_STATUS_SUCCESS;
}

bool prvHmfmHtBody(const UCHAR* element, const UCHAR** body, ULONG* length) {
  const ULONG elementLength = element[1];
  if (element[0] != kIeIdVendor) {
    *body = element + kIeHeaderLength;
    *length = elementLength;
    return true;
  }
  // 00-17-35 wrapper: id, length, OUI, then a whole standard element (its id is the type).
  if (elementLength < 5) return false;
  const ULONG inner = element[kWrapperPrefix + 1];
  // The inner element must end within the wrapper: one with a 26-byte body needs 5 + 2 + 26 = 33
  // bytes, so a wrapper length of 31 or more.
  if (kWrapperPrefix + kIeHeaderLength + inner > kIeHeaderLength + elementLength) return false;
  *body = element + kWrapperPrefix + kIeHeaderLength;
  *length = inner;
  return true;
}

NDIS_STATUS hmfmFillIeMapFromFrame(FlowContext* flow, IeDescriptor* ie, UCHAR* bytes, ULONG length) {
  if (!flow || !ie || (!bytes && length)) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG offset = 0; length >= 2 && offset + 2 <= length;) {
    UCHAR* element = bytes + offset;
    const ULONG size = kIeHeaderLength + element[1];
    if (offset + size > length) {
      BREADCRUMB();
      break;
    }
    offset += size;
    if (element[0] >= kFirstUnclassifiedId) continue;
    ULONG kind = 0;
    status = hmfmGetEnumIe(element, size, &kind);
    if (status != NDIS_STATUS_SUCCESS) continue;
    IeList& list = ie->lists[kind];
    // Past the limit, further elements of the kind are dropped, which bounds what one frame can
    // add.
    if (list.count >= kBssIeListLimit) continue;
    // These kinds keep one entry. A standard element takes the place of whatever is listed, while
    // a later wrapper is ignored, so the standard form wins in either order.
    if ((kind == kIeKindHtCapabilities || kind == kIeKindHtInformation) && list.count != 0) {
      if (element[0] != kIeIdVendor) list.first->element = element;
      continue;
    }
    if (utilAppendAnIePtrIntoIeDesc(flow, &list, element) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return status;
}
