// The upper diagnostic service's object addresses, driver memory and ordinals.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hsv_internal.h"
#include "win_driver/upper_mac/core/hsys_internal.h"

namespace {

// The request is exactly 16 bytes: the object type is read at offset 8 and the 64-bit address goes
// back into bytes 0 to 7.
constexpr ULONG kObjAddrLength = 16;
// 3840 data bytes, the length word at 3840, four bytes not read here and the 64-bit address at
// 3848 make 3856.
constexpr ULONG kDrvMemLength = 3856;
constexpr ULONG kDrvMemArea = 3840;
constexpr ULONG kOrdinalLength = 3848;
constexpr ULONG kOrdinalArea = 3840;
// Data area plus the length word, 3840 + 4. A query reports this count even for a 4-byte value,
// because the length word sits behind the whole area.
constexpr ULONG kOrdinalAnswerBytes = 3844;
constexpr ULONG kDeadBeef = 0xDEADBEEF;

// Object type 15: a constant table of the upper MAC for the tools, its interface words.
const ULONG kHsvConstantTable[4] = {0x00010003, kHsvViewCount, 79, 5};

// A row with no service name is resolved by its type number in upperObject. A new one needs its
// own branch there, since a type other than 0 and 1 ends up at the constant table.
struct ObjectRow {
  ULONG type;
  const char* service;  // null: not a service
};
const ObjectRow kObjects[] = {
    {0, nullptr},
    {1, nullptr},
    {4, "hMacCcxS36"},
    {5, "HmacTGh"},
    {9, "HMAC IBSS CONNECTION MANAGER"},
    {10, "HmacSecurityService"},
    {12, "HmacQosService"},
    {13, "HmacPolicyService"},
    {15, nullptr},
    {17, "HmacSpectrum"},
    {20, "HMAC_HdService"},
    {22, "HMAC_OmxService"},
};

ULONG getU32(const UCHAR* at) {
  ULONG v;
  RtlCopyMemory(&v, at, sizeof(v));
  return v;
}
void putU32(UCHAR* at, ULONG v) { RtlCopyMemory(at, &v, sizeof(v)); }

// An upper object's address and the bytes it is known to span (a service: its common
// head); false for a type the upper MAC does not own. `writable` only for plain words.
bool upperObject(FlowProcessor* fp, ULONG type, const UCHAR** address, ULONG* extent, bool* writable, bool* known) {
  *known = false;
  // The known flag and the result answer different questions: a listed service that is not found
  // gives known true and a false result, while an unlisted type gives false for both.
  for (const ObjectRow& row : kObjects) {
    if (row.type != type) continue;
    *known = true;
    *writable = false;
    if (row.service) {
      MacService* service = fpGetServiceName(fp, row.service);
      *address = reinterpret_cast<const UCHAR*>(service);
      *extent = service ? sizeof(MacService) : 0;
    } else if (type == 0) {
      *address = reinterpret_cast<const UCHAR*>(&DbgFlags);
      *extent = sizeof(DbgFlags);
      *writable = true;
    } else if (type == 1) {
      *address = reinterpret_cast<const UCHAR*>(fp);
      *extent = sizeof(FlowProcessor);
    } else {
      *address = reinterpret_cast<const UCHAR*>(kHsvConstantTable);
      *extent = sizeof(kHsvConstantTable);
    }
    return *address != nullptr;
  }
  return false;
}

FlowProcessor* lowerOf(MacService* s) { return s->fp && s->fp->adapter ? s->fp->adapter->lowerFp : nullptr; }

// Anything but a query goes down as a set, whose bytes read a method reports as its own.
NDIS_STATUS passDown(MacService* service, OidEventRequest* r) {
  FlowProcessor* lower = lowerOf(service);
  if (!lower) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return hsvIsQuery(r->kind)
             ? mmacAlMpQueryInformation(lower, r->oid, r->buffer, r->bufferLength, r->bytesWritten, r->bytesNeeded)
             : mmacAlMpSetInformation(lower, r->oid, r->buffer, r->bufferLength, mmacOidFirstCount(r), r->bytesNeeded);
}

}  // namespace

// Types listed in kObjects are answered here; every other type goes to the lower MAC with the same
// buffer, and its answer is then checked in place.
NDIS_STATUS hsvHandleSvOidObjAddr(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  if (r->bufferLength != kObjAddrLength) {
    *r->bytesNeeded = kObjAddrLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  const ULONG type = getU32(buffer + 8);
  const UCHAR* address = nullptr;
  ULONG extent = 0;
  bool writable = false, known = false;
  const bool found = upperObject(service->fp, type, &address, &extent, &writable, &known);
  if (known) {
    // A listed object that is not there still gets address 0 and a count of 8 written before the
    // failure is returned.
    const ULONG64 value = reinterpret_cast<ULONG_PTR>(found ? address : nullptr);
    RtlCopyMemory(buffer, &value, sizeof(value));
    *mmacOidFirstCount(r) = sizeof(value);
    if (!found) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
  }
  const NDIS_STATUS lower = passDown(service, r);
  ULONG64 value = 0;
  RtlCopyMemory(&value, buffer, sizeof(value));
  if (lower != NDIS_STATUS_SUCCESS || value == 0) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// Reads or writes driver memory, only inside the extent of one upper object (and writes
// only to plain words).
NDIS_STATUS hsvHandleSvOidDrvMem(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  if (r->bufferLength != kDrvMemLength) {
    *r->bytesNeeded = kDrvMemLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const bool query = hsvIsQuery(r->kind);
  // A method is refused here because the code below tests only for a query and would treat it as a
  // write.
  if (!query && !hsvIsSet(r->kind)) return NDIS_STATUS_FAILURE;
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  const ULONG length = getU32(buffer + kDrvMemArea);
  ULONG64 address = 0;
  RtlCopyMemory(&address, buffer + 3848, sizeof(address));
  // The length bound keeps the copy inside the data area, and the sum test catches wrap-around:
  // 0xFFFFFFFFFFFFFFF0 with length 32 gives 0x10, which is below the address.
  if (address == 0 || length > kDrvMemArea || address + length < address) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  bool inside = false;
  for (const ObjectRow& row : kObjects) {
    const UCHAR* base = nullptr;
    ULONG extent = 0;
    bool writable = false, known = false;
    if (!upperObject(service->fp, row.type, &base, &extent, &writable, &known)) continue;
    const ULONG64 start = reinterpret_cast<ULONG_PTR>(base);
    // Both ends must lie in the same object, so a span that runs out of one object fails. A write
    // can match DbgFlags alone, the one object upperObject marks writable.
    if (address >= start && address + length <= start + extent && (query || writable)) {
      inside = true;
      break;
    }
  }
  if (!inside) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  auto* at = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(address));
  if (query)
    RtlCopyMemory(buffer, at, length);
  else
    RtlCopyMemory(at, buffer, length);
  *r->bytesWritten = length;
  return NDIS_STATUS_SUCCESS;
}

// The word at 3844 selects a descriptor, which decides the route: refuse, answer with a filler,
// hand down to the lower MAC, or use the u32 or variable-length table of this MIB. The value is at
// offset 0 and its length at 3840.
NDIS_STATUS hsvHandleSvOidOrdinal(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  if (r->bufferLength != kOrdinalLength) {
    *r->bytesNeeded = kOrdinalLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const bool query = hsvIsQuery(r->kind);
  if (!query && !hsvIsSet(r->kind)) return NDIS_STATUS_FAILURE;
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  const OrdinalDescriptor* row = hsysLookupOrdinal(static_cast<ExtendedOrdinalRef>(getU32(buffer + kOrdinalArea + 4)));
  if (!row) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (row->ordinal == kOrdinalNone) return NDIS_STATUS_FAILURE;
  if (row->ordinal == kOrdinalNoneAlt) {
    if (!query) return NDIS_STATUS_FAILURE;
    putU32(buffer, kDeadBeef);
    putU32(buffer + kOrdinalArea, sizeof(ULONG));
    *r->bytesWritten = kOrdinalAnswerBytes;
    return NDIS_STATUS_SUCCESS;
  }
  // This has to come before any write to the buffer: the lower MAC gets it as the caller sent it.
  if (row->mibKind != 1) return passDown(service, r);
  Mib* mib = service->fp->mib;
  if (!mib || !mib->ordTable || !mib->varLenTable) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (row->varLen != 1) {
    if (query) {
      putU32(buffer, mibOrdTblGet(mib->ordTable, row->ordinal));
      putU32(buffer + kOrdinalArea, sizeof(ULONG));
      *r->bytesWritten = kOrdinalAnswerBytes;
    } else {
      if (mibOrdTblSet(mib->ordTable, row->ordinal, getU32(buffer)) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
      *r->bytesWritten = sizeof(ULONG);
    }
    return NDIS_STATUS_SUCCESS;
  }
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  // The lock spans lookup, length check and copy, since stored is a pointer obtained from the
  // table. Failures below set status instead of returning, so that the release at the end is
  // reached.
  imibAquireTblLock(mib, &lock);
  const void* stored = mibOrdVarLenTblGet(mib->varLenTable, row->ordinal);
  const ULONG storedLength = stored ? mibRecordGetLength(stored) : 0;
  status = NDIS_STATUS_SUCCESS;
  // A query for an ordinal with no record succeeds with a written count of 0 and leaves the buffer
  // alone.
  if (query) {
    if (stored && storedLength > kOrdinalArea) {
      BREADCRUMB();
      status = NDIS_STATUS_FAILURE;
    } else if (stored) {
      RtlCopyMemory(buffer, stored, storedLength);
      putU32(buffer + kOrdinalArea, storedLength);
      *r->bytesWritten = kOrdinalAnswerBytes;
    }
  } else {
    // A set replaces an existing record of equal length and neither creates nor resizes one: 8
    // bytes given for a 12-byte record fail with 12 in bytesNeeded.
    const ULONG given = getU32(buffer + kOrdinalArea);
    if (!stored || given > kOrdinalArea) {
      BREADCRUMB();
      status = NDIS_STATUS_FAILURE;
    } else if (given != storedLength) {
      *r->bytesNeeded = storedLength;
      status = NDIS_STATUS_FAILURE;
    } else if (mibOrdVarLenTblSet(mib->varLenTable, row->ordinal, given, buffer) != NDIS_STATUS_SUCCESS) {
      status = NDIS_STATUS_FAILURE;
    } else {
      *r->bytesWritten = given;
    }
  }
  imibReleaseTblLock(mib, &lock);
  return status;
}
