// Elements taken from BSS entries, and the frames of the access-point port's own BSS.
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {


// Stores the low byte first, one byte at a time, so `p` needs no alignment: 0x0401 becomes 01 04.
void put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

}  // namespace

// Works at most once per frame: a frame that already lists an Aironet element keeps it, and that
// one is returned. The result points at the frame's own element, never at the BSS entry's, and is
// null when there was nothing to copy or the copy failed.
const UCHAR* utilAddAiroNetIe(FlowContext* flow, const IeDescriptor* bssElements, MgmtFrameDescriptor* frame) {
  if (bssElements == nullptr || frame == nullptr) {
    BREADCRUMB();
    return nullptr;
  }
  IeList* list = &frame->ie.lists[kIeListAironet];
  const IeListNode* source = bssElements->lists[kIeListAironet].first;
  if (list->count == 0 && source != nullptr && source->element != nullptr) {
    const UCHAR* element = source->element;
    // The copy is as long as the element itself; bytes 3, 4 and 10 must lie inside it.
    if (element[1] < kAironetMinLength) {
      BREADCRUMB();
    } else {
      // Staged here and copied to the write position by utilAddIeBounded, within the
      // frame's body; without a flow the list node comes from the pool.
      UCHAR copy[kIeMaxLength];
      // The smallest accepted length, 9, gives 11 bytes, so byte 10 is just the last one; the
      // largest, 255, gives 257, exactly the size of `copy`.
      RtlCopyMemory(copy, element, element[1] + kIeHeaderLength);
      copy[3] = 1;
      copy[4] = 0x66;
      copy[10] = 0;
      if (utilAddIeBounded(flow, &frame->writePosition, frame->bodyEnd, copy, list) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
  }
  // Judges the list rather than the steps above, so an element listed earlier, a fresh copy and
  // every failure all end in this one test.
  if (list->count == 0 || list->first == nullptr) {
    BREADCRUMB();
    return nullptr;
  }
  return list->first->element;
}

// The answer is in *outPhyType, not in the status: a band other than 0 or 1 leaves -1 there and
// still returns success.
NDIS_STATUS utilGetBssEntryPhyType(ULONG band, ULONG mode24, MibOrdinalTable* upperOrdinals, LONG* outPhyType) {
  if (outPhyType == nullptr || upperOrdinals == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outPhyType = -1;
  if (band == 1) {
    *outPhyType = 4;
  } else if (band == 0) {
    if (mode24 == 0) {
      *outPhyType = 5;
    } else if (mode24 == 1) {
      *outPhyType = 6;
    } else {
      // The status of the read is not looked at; starting from 0 makes a read that stores nothing
      // count as PHY type 5.
      ULONG modulation = 0;
      mibOrdTblGet(upperOrdinals, kUtilOrdModulationType, &modulation);
      *outPhyType = modulation != 0 ? 6 : 5;
    }
  } else {
    BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

// *length is both input and output: the offset to start writing at, then the new total. No
// capacity is passed, so the caller must provide room for the SSID element (up to 34 bytes) and
// both rates elements.
NDIS_STATUS utilDummyBssAddIEs(const UtilSsid* ssid, UCHAR* frame, ULONG* length) {
  if (frame == nullptr || length == nullptr || (ssid != nullptr && ssid->length > sizeof(ssid->bytes))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR* p = frame + *length;
  if (ssid != nullptr && ssid->length != 0) {
    p[0] = kIeIdSsid;
    p[1] = static_cast<UCHAR>(ssid->length);
    RtlCopyMemory(p + 2, ssid->bytes, ssid->length);
    p += ssid->length + kIeHeaderLength;
  }
  RateMask rest = kDummyBssRateMask;
  p[0] = kIeIdSupportedRates;
  // Fills in the length byte that the next step reads, and leaves in `rest` the rates that did not
  // go into this element.
  utilSupportedRatesToIe(p, rest, 1, &rest);
  p += p[1] + kIeHeaderLength;
  // Only the low 32 bits hold the legacy rates, so leftover HT bits alone would not produce an
  // extended element.
  if ((rest & 0xFFFFFFFFull) != 0) {
    p[0] = kIeIdExtendedRates;
    utilSupportedRatesToIe(p, rest, 1, &rest);
    p += p[1] + kIeHeaderLength;
  }
  *length = static_cast<ULONG>(p - frame);
  return NDIS_STATUS_SUCCESS;
}

// *length is output only here: it is set to the 12 fixed bytes (8 + 2 + 2), which is where
// utilDummyBssAddIEs then starts. A rejected argument leaves it unchanged.
NDIS_STATUS utilDummyBssCreateBeaconOrProbeRes(const UtilSsid* ssid, UCHAR* body, ULONG* length) {
  if (ssid == nullptr || body == nullptr || length == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (ssid->length > sizeof(ssid->bytes)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  for (int i = 0; i < 8; ++i) body[i] = static_cast<UCHAR>(static_cast<ULONG64>(now.QuadPart) >> (8 * i));
  put16(body + 8, kDummyBssBeaconInterval);
  put16(body + 10, kDummyBssCapability);
  *length = 12;
  return utilDummyBssAddIEs(ssid, body, length);
}


// Builds three bodies for one BSS record: the association request and response go through a
// scratch buffer into variable-length ordinals, the probe response straight into the record's
// description.
NDIS_STATUS utilUpdateDummyBssInfo([[maybe_unused]] FlowContext* flow, Mib* mib, MibBssTable* bssTable,
                                   MibVarLenOrdinalTable* varLenTable, const MibBssKey* key) {
  if (mib == nullptr || bssTable == nullptr || varLenTable == nullptr || key == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Allocated before the lock is taken, so this early return has nothing to release.
  auto* buffer = static_cast<UCHAR*>(OsAllocateMemory(kDummyBssBufferLength));
  if (buffer == nullptr) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // One request names both tables, so the record found below and the ordinals written from it stay
  // under the same lock until the release, which needs this same request.
  MibLockRequest request{};
  request.bssTable = bssTable;
  request.varLenTable = varLenTable;
  imibAquireTblLock(mib, &request, 0, __func__);

  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  void* description = nullptr;
  if (mibBssTblFindRecord(bssTable, key, &record) != NDIS_STATUS_SUCCESS || record == nullptr ||
      mibBssTblGetFld(bssTable, 0, record, &description) != NDIS_STATUS_SUCCESS || description == nullptr) {
    BREADCRUMB();
  } else {
    // A BssDescription begins with the record's key.
    const MibBssKey* recordKey = static_cast<const MibBssKey*>(description);
    UtilSsid ssid{};
    // A stored length above 32 is treated as an empty SSID, so no SSID element is written and the
    // length checks in the helpers below cannot fail.
    ssid.length = recordKey->ssidLength <= sizeof(ssid.bytes) ? recordKey->ssidLength : 0;
    RtlCopyMemory(ssid.bytes, recordKey->ssid, ssid.length);

    UCHAR* body = buffer + sizeof(ULONG);
    // Starts behind the two fixed fields; a 5-character SSID, for example, moves it from 4 to 11
    // before the rates are added.
    ULONG length = 4;
    put16(body, kDummyBssCapability);
    put16(body + 2, kDummyBssListenInterval);
    utilDummyBssAddIEs(&ssid, body, &length);
    // The leading word counts the body alone, hence the extra sizeof(ULONG) in the size passed to
    // the table.
    RtlCopyMemory(buffer, &length, sizeof(length));
    bool stored = mibOrdVarLenTblSet(varLenTable, kUtilVarLenDummyAssocRequest, length + sizeof(ULONG), buffer) ==
                  NDIS_STATUS_SUCCESS;

    // The buffer is reused, so the length must restart at the three fixed fields: capability,
    // status 0 and association id. The response gets no SSID element.
    length = 6;
    put16(body, kDummyBssCapability);
    put16(body + 2, 0);
    put16(body + 4, kDummyBssAssociationId);
    utilDummyBssAddIEs(nullptr, body, &length);
    RtlCopyMemory(buffer, &length, sizeof(length));
    if (mibOrdVarLenTblSet(varLenTable, kUtilVarLenDummyAssocResponse, length + sizeof(ULONG), buffer) !=
        NDIS_STATUS_SUCCESS)
      stored = false;

    BssStoredBody& probe = static_cast<BssDescription*>(description)->probeResponse;
    status = utilDummyBssCreateBeaconOrProbeRes(&ssid, probe.body, &probe.length);
    // A failed store does not stop the later steps, but it overrides a successful probe response
    // here; whatever was already written stays.
    if (!stored) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
    }
  }
  imibReleaseTblLock(mib, &request, 0, __func__);
  OsFreeMemory(buffer);
  return status;
}
