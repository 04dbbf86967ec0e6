// The key table: the upper MAC's per-peer key records, keyed by MAC address. Record
// bodies hold key material: they are wiped when a record is deleted and when the table
// is freed.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kMacLength = 6;
static_assert(sizeof(MibKeyEntryHeader::macAddress) == kMacLength);  // the key the hash is rebuilt from

// Called back by the hash walk, because a hash slot stores only a record index and the key bytes
// live in the headers. A result of 1 is the match value that walkKey tests for.
ULONG mibKeyTblCompare(void* userData, const void* key, ULONG keyLength, ULONG recordIndex) {
  auto* table = static_cast<MibKeyTable*>(userData);
  // The index must be checked before it is used to read headers. A refused index or key length
  // counts as no match.
  if (recordIndex >= table->maxRecords || keyLength != kMacLength) {
    BREADCRUMB();
    return 0;
  }
  return std::memcmp(table->headers[recordIndex].macAddress, key, kMacLength) == 0 ? 1 : 0;
}

}  // namespace

// The table starts zeroed, so headers, storage and fieldAccessor are null until they are set. The
// null checks in mibKeyTblFree and mibKeyTblDelete rely on this.
MibKeyTable* mibKeyTblConstruct() { return mibAllocateZeroed<MibKeyTable>(__func__, __LINE__); }

NDIS_STATUS mibKeyTblInitialize(MibKeyTable* table, ULONG recordSize, const char* name) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Neither failure path here frees the table; it stays with the caller.
  if (!mibRecordTblAllocate(table, kMibKeyMaxRecords, recordSize)) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The table goes in as userData and comes back as the first argument of mibKeyTblCompare, so it
  // must stay at the same address while the hash exists.
  const HashParameters hp{kMibKeyHashProbeLimit, kMibKeyHashSize, kMibKeyHashSecondModulus, mibKeyTblCompare, table};
  const NDIS_STATUS status =
      mibRecordTblInitIndexes(table, name, hp, kMibKeyRingCount, kMibKeyRingFirst, kMibLockRankKey);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// The table owns the accessor it holds: mibKeyTblFree releases it together with the records.
NDIS_STATUS mibKeyTblSetFldAccesor(MibKeyTable* table, MibFieldAccessor* accessor) {
  return mibRecordTblSetFldAccessor(table, accessor, __func__, __LINE__);
}

void mibKeyTblFree(MibKeyTable* table) {
  if (table == nullptr) {
    BREADCRUMB();
    return;
  }
  mibRecordTblFreeIndexes(table);
  if (table->headers != nullptr) OsFreeMemory(table->headers);
  if (table->storage != nullptr) {
    // The block must be wiped while it is still allocated and while the table can still supply the
    // length. With maxRecords at 34 this clears 35 strides.
    mibSecureZero(table->storage, static_cast<SIZE_T>(table->maxRecords + 1) * table->stride);
    OsFreeMemory(table->storage);
  }
  mibFldAccessorFree(table->fieldAccessor);
  OsFreeMemory(table);
}

NDIS_STATUS mibKeyTblFindEmptyRecord(MibKeyTable* table, ULONG* outIndex) {
  return mibRecordTblFindEmptyRecord(table, outIndex, __func__, __LINE__);
}

// Finds or creates. For a known address the existing body comes back with *outNew at 0 and its
// fields untouched; otherwise an index is taken from the ring, the header filled in, the hash
// updated and the body constructed.
NDIS_STATUS mibKeyTblAdd(MibKeyTable* table, const UCHAR* macAddress, UCHAR* outNew, void** outRecord) {
  if (!mibRecordTblUsable(table) || macAddress == nullptr || outNew == nullptr || outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // hashFind sets this only when the key is absent, which is the only path that reads it.
  ULONG freeSlot;
  ULONG index = hashFind(table->hash, macAddress, kMacLength, &freeSlot);
  if (index != kHashEmptySlot) {
    *outNew = 0;
    *outRecord = table->headers[index].record;
    return NDIS_STATUS_SUCCESS;
  }
  if (table->freeIndexes == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // No header or hash slot has changed yet, so a failure can return without undoing anything.
  NDIS_STATUS status = mibKeyTblFindEmptyRecord(table, &index);
  if (status != NDIS_STATUS_SUCCESS) return status;
  MibKeyEntryHeader& h = table->headers[index];
  // The mark of a live record is its stride, not 1. Deletion sets it back to 0.
  h.valid = table->stride;
  std::memcpy(h.macAddress, macAddress, kMacLength);
  // Uses the empty slot hashFind stopped at instead of probing again, so nothing may change the
  // hash between the two calls. The address is already in the header, where later comparisons read
  // it.
  status = hashInsertAt(table->hash, freeSlot, index);
  *outNew = 1;
  *outRecord = h.record;
  mibRecordTblConstructBody(table, h.record, nullptr);
  return status;
}

NDIS_STATUS mibKeyTblAdd(MibKeyTable* table, const UCHAR* macAddress, ULONG* outIndex, void** outRecord) {
  if (outIndex == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR isNew = 0;
  NDIS_STATUS status = mibKeyTblAdd(table, macAddress, &isNew, outRecord);
  if (status == NDIS_STATUS_SUCCESS) {
    // The body's link leads back to its header, and the header's distance from the start of the
    // array is the index: headers + 5 gives 5.
    const auto* header = static_cast<const MibKeyEntryHeader*>(mibReadLink(*outRecord));
    *outIndex = static_cast<ULONG>(header - table->headers);
  }
  return status;
}

NDIS_STATUS mibKeyTblGet(MibKeyTable* table, const UCHAR* macAddress, void** outRecord) {
  if (!mibRecordTblLookupArgs(table, macAddress, outRecord, __func__, __LINE__)) return STATUS_UNSUCCESSFUL;
  const ULONG index = hashLookup(table->hash, macAddress, kMacLength);
  // An unknown address fails without a breadcrumb here.
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  *outRecord = table->headers[index].record;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibKeyTblDelete(MibKeyTable* table, const UCHAR* macAddress) {
  if (!mibRecordTblUsable(table) || macAddress == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG index = hashLookup(table->hash, macAddress, kMacLength);
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A refused return of the index does not stop the deletion: the body is still wiped and the
  // failure is reported at the end.
  if (resourceMgrFree(table->freeIndexes, index) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    status = STATUS_UNSUCCESSFUL;
  }
  MibKeyEntryHeader& h = table->headers[index];
  // Destructors must run before the wipe, while the fields still hold their values.
  if (table->fieldAccessor != nullptr) mibFldAccessorCallAllFldDestr(table->fieldAccessor, h.record, nullptr);
  h.valid = 0;
  // Only the body is wiped. The link in front of it stays, so a snapshot that still holds this
  // pointer can reach the header. A record size of 100 gives a stride of 128, of which 120 bytes
  // are cleared.
  mibSecureZero(h.record, table->stride - kMibRecordLinkSize);
  // Emptying just one slot could cut a probe sequence short and hide keys stored further along it,
  // so the index is rebuilt. Success is 0, so the OR keeps a failure from either step.
  return status | mibRecordTblRehash<&MibKeyEntryHeader::macAddress>(table, table->maxRecords);
}

NDIS_STATUS mibKeyTblGetAllRecords(MibKeyTable* table, MibRecordIterator** outIterator) {
  if (!mibRecordTblUsable(table) || outIterator == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outIterator = nullptr;
  // The filter accepts each header it is given. At most 34 records fit easily in an iterator's 512
  // entries.
  return mibRecordTblSnapshot(
      table, table->maxRecords, [](const MibKeyEntryHeader&) { return true; }, STATUS_UNSUCCESSFUL, outIterator,
      __func__, __LINE__);
}

NDIS_STATUS mibKeyTblGetFld(MibKeyTable* table, ULONG fieldIndex, void* record, void** outField) {
  return mibRecordTblGetFld(table, fieldIndex, record, outField, __func__, __LINE__);
}
