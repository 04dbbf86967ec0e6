// The key table: the upper MAC's per-peer key records, keyed by MAC address. Record
// bodies hold key material: they are wiped when a record is deleted and when the table
// is freed.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kMacLength = 6;

ULONG mibKeyTblCompare(void* userData, const void* key, ULONG keyLength, ULONG recordIndex) {
  auto* table = static_cast<MibKeyTable*>(userData);
  if (recordIndex >= table->maxRecords || keyLength != kMacLength) {
    BREADCRUMB();
    return 0;
  }
  return std::memcmp(table->headers[recordIndex].macAddress, key, kMacLength) == 0 ? 1 : 0;
}

bool usable(const MibKeyTable* table) { return table != nullptr && table->hash != nullptr && table->headers != nullptr; }

}  // namespace

MibKeyTable* mibKeyTblConstruct() {
  auto* table = static_cast<MibKeyTable*>(OsAllocateZeroedMemory(sizeof(MibKeyTable)));
  if (table == nullptr) BREADCRUMB();
  return table;
}

NDIS_STATUS mibKeyTblInitialize(MibKeyTable* table, ULONG recordSize, const char* name) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  table->maxRecords = kMibKeyMaxRecords;
  table->stride = mibRecordStride(recordSize);
  const SIZE_T bytes = static_cast<SIZE_T>(kMibKeyMaxRecords + 1) * table->stride;
  table->storage = static_cast<UCHAR*>(OsAllocateZeroedMemory(bytes));
  if (table->storage != nullptr)
    table->headers =
        static_cast<MibKeyEntryHeader*>(OsAllocateZeroedMemory(sizeof(MibKeyEntryHeader) * (kMibKeyMaxRecords + 1)));
  if (table->headers == nullptr) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  mibCopyName(table->name, name);
  for (ULONG i = 0; i <= kMibKeyMaxRecords; ++i) {
    UCHAR* body = mibSlotBody(table->storage, table->stride, i);
    mibWriteLink(body, &table->headers[i]);
    table->headers[i].record = body;
  }
  HashParameters hp{kMibKeyHashProbeLimit, kMibKeyHashSize, kMibKeyHashSecondModulus, mibKeyTblCompare, table};
  NDIS_STATUS status = hashConstructAndInit(&hp, &table->hash);
  if (status == NDIS_STATUS_SUCCESS)
    status = resourceMgrConstructAndInit(kMibKeyRingCount, kMibKeyRingFirst, &table->freeIndexes);
  if (status == NDIS_STATUS_SUCCESS) status = mibTblLockerConstructAndInit(&table->locker, kMibLockRankKey);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mibKeyTblSetFldAccesor(MibKeyTable* table, MibFieldAccessor* accessor) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  table->fieldAccessor = accessor;
  return NDIS_STATUS_SUCCESS;
}

void mibKeyTblFree(MibKeyTable* table) {
  if (table == nullptr) {
    BREADCRUMB();
    return;
  }
  mibTblLockerFree(table->locker);
  resourceMgrDestruct(table->freeIndexes);
  hashFree(table->hash);
  if (table->headers != nullptr) OsFreeMemory(table->headers);
  if (table->storage != nullptr) {
    mibSecureZero(table->storage, static_cast<SIZE_T>(table->maxRecords + 1) * table->stride);
    OsFreeMemory(table->storage);
  }
  mibFldAccessorFree(table->fieldAccessor);
  OsFreeMemory(table);
}

NDIS_STATUS mibKeyTblFindEmptyRecord(MibKeyTable* table, ULONG* outIndex) {
  if (table == nullptr || table->freeIndexes == nullptr || outIndex == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return resourceMgrAllocate(table->freeIndexes, outIndex);
}

NDIS_STATUS mibKeyTblAdd(MibKeyTable* table, const UCHAR* macAddress, UCHAR* outNew, void** outRecord) {
  if (!usable(table) || macAddress == nullptr || outNew == nullptr || outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG index = hashLookup(table->hash, macAddress, kMacLength);
  if (index != kHashEmptySlot) {
    *outNew = 0;
    *outRecord = table->headers[index].record;
    return NDIS_STATUS_SUCCESS;
  }
  if (table->freeIndexes == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  NDIS_STATUS status = mibKeyTblFindEmptyRecord(table, &index);
  if (status != NDIS_STATUS_SUCCESS) return status;
  MibKeyEntryHeader& h = table->headers[index];
  h.valid = table->stride;
  std::memcpy(h.macAddress, macAddress, kMacLength);
  status = hashInsert(table->hash, macAddress, kMacLength, index);
  *outNew = 1;
  *outRecord = h.record;
  std::memset(h.record, 0, table->stride - kMibRecordLinkSize);
  if (table->fieldAccessor != nullptr) mibFldAccessorCallAllFldConstr(table->fieldAccessor, h.record, nullptr);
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
    const auto* header = static_cast<const MibKeyEntryHeader*>(mibReadLink(*outRecord));
    *outIndex = static_cast<ULONG>(header - table->headers);
  }
  return status;
}

NDIS_STATUS mibKeyTblGet(MibKeyTable* table, const UCHAR* macAddress, void** outRecord) {
  if (outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = nullptr;
  if (!usable(table) || macAddress == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG index = hashLookup(table->hash, macAddress, kMacLength);
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  *outRecord = table->headers[index].record;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibKeyTblDelete(MibKeyTable* table, const UCHAR* macAddress) {
  if (!usable(table) || macAddress == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG index = hashLookup(table->hash, macAddress, kMacLength);
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (resourceMgrFree(table->freeIndexes, index) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    status = STATUS_UNSUCCESSFUL;
  }
  MibKeyEntryHeader& h = table->headers[index];
  if (table->fieldAccessor != nullptr) mibFldAccessorCallAllFldDestr(table->fieldAccessor, h.record, nullptr);
  h.valid = 0;
  mibSecureZero(h.record, table->stride - kMibRecordLinkSize);
  hashClear(table->hash);
  for (ULONG i = 0; i < table->maxRecords; ++i) {
    if (table->headers[i].valid != 0) status |= hashInsert(table->hash, table->headers[i].macAddress, kMacLength, i);
  }
  return status;
}

NDIS_STATUS mibKeyTblGetAllRecords(MibKeyTable* table, MibRecordIterator** outIterator) {
  if (!usable(table) || outIterator == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outIterator = nullptr;
  MibRecordIterator* iterator = nullptr;
  if (mibRecordIteratorConstruct(&iterator) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG i = 0; i < table->maxRecords; ++i) {
    if (table->headers[i].valid != 0) {
      iterator->entries[iterator->count].record = table->headers[i].record;
      iterator->entries[iterator->count].index = static_cast<USHORT>(i);
      ++iterator->count;
    }
  }
  if (iterator->count == 0) {
    mibRecordIteratorFree(iterator);
    return STATUS_UNSUCCESSFUL;
  }
  *outIterator = iterator;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibKeyTblGetFld(MibKeyTable* table, ULONG fieldIndex, void* record, void** outField) {
  if (outField == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outField = nullptr;
  if (table == nullptr || table->fieldAccessor == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return mibFldAccessorGetFld(table->fieldAccessor, record, fieldIndex, outField);
}
