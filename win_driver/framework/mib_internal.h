// Helpers shared by the MIB store's own sources.
//
// A helper that makes a public operation's checks takes that operation's `function` and
// `line` (its __func__ and __LINE__) and writes the breadcrumb of a failed check under
// them, so that the breadcrumb names the public operation.
#pragma once

#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"

// Copies at most 31 characters and terminates.
void mibCopyName(char* out, const char* name);
// Zeroes memory that held secrets; the stores are not elided.
void mibSecureZero(void* p, SIZE_T n);

inline UCHAR* mibSlotBody(UCHAR* storage, ULONG stride, ULONG index) {
  return storage + static_cast<SIZE_T>(stride) * index + kMibRecordLinkSize;
}
inline void mibWriteLink(UCHAR* body, void* header) {
  *reinterpret_cast<void**>(body - kMibRecordLinkSize) = header;
}
inline void* mibReadLink(const void* body) {
  return *reinterpret_cast<void* const*>(static_cast<const UCHAR*>(body) - kMibRecordLinkSize);
}

// A zeroed object from the pool, or none.
template <typename T>
T* mibAllocateZeroed(const char* function, ULONG line) {
  auto* object = static_cast<T*>(OsAllocateZeroedMemory(sizeof(T)));
  if (object == nullptr) dbgLogBreadcrumb(function, line);
  return object;
}

// ---- Hash index ----------------------------------------------------------------------
// Walks the probe sequence of hash value h, calling visit(record index) at each occupied
// slot until it returns true. The slot where the walk stopped: the visited one, the first
// empty one, or the hash's size when the probes ran out.
template <typename Visit>
ULONG hashProbe(const HashIndex* hash, ULONG h, Visit visit) {
  const ULONG step = h % hash->secondModulus + 1;
  // The sequence repeats after `size` probes: later probes can find nothing new.
  const ULONG probes = hash->probeLimit < hash->size ? hash->probeLimit : hash->size;
  ULONG slot = h % hash->size;
  for (ULONG i = 0; i < probes; ++i) {
    const USHORT index = hash->slots[slot];
    if (index == kHashEmptySlot || visit(index)) return slot;
    slot = (slot + step) % hash->size;
  }
  return hash->size;
}

// hashLookup that also yields, for a key it does not find, the slot an insert of the key
// would take (the hash's size when every probe is occupied), so that an add walks the
// key's sequence once.
ULONG hashFind(const HashIndex* hash, const void* key, ULONG keyLength, ULONG* outFreeSlot);
// Places a record index in the free slot that hashFind yielded; a slot of the hash's size
// fails as hashInsert does on a full probe sequence.
NDIS_STATUS hashInsertAt(HashIndex* hash, ULONG slot, ULONG recordIndex);

// ---- BSS table -----------------------------------------------------------------------
// The bucket of the BSS table's BSSID index for a band and BSSID: the 7 bytes that begin a
// stored key (band, then the BSSID).
inline ULONG mibBssBssidBucket(const UCHAR* bandAndBssid) {
  ULONG64 v = 0;
  std::memcpy(&v, bandAndBssid, 7);
  return static_cast<ULONG>((v * 0x9E3779B97F4A7C15ull) >> (64 - kMibBssBssidBucketBits));
}

// ---- Record tables -------------------------------------------------------------------
// The BSS, station and key tables share their members' names (maxRecords, stride, storage,
// headers, fieldAccessor, hash, freeIndexes, locker, name); each header has a `valid`
// word (the stride while live) and a `record` pointer to its body.

inline bool mibTypeMatches(ULONG wanted, ULONG type) { return wanted == kMibAllTypes || type == wanted; }

template <typename Table>
bool mibRecordTblUsable(const Table* table) {
  return table != nullptr && table->hash != nullptr && table->headers != nullptr;
}

// The checks in front of a lookup by key: clears the out record; false, with the caller's
// breadcrumb, when the out record, a usable table or the key is missing.
template <typename Table>
bool mibRecordTblLookupArgs(const Table* table, const void* key, void** outRecord, const char* function, ULONG line) {
  if (outRecord == nullptr) {
    dbgLogBreadcrumb(function, line);
    return false;
  }
  *outRecord = nullptr;
  if (!mibRecordTblUsable(table) || key == nullptr) {
    dbgLogBreadcrumb(function, line);
    return false;
  }
  return true;
}

// Zeroed storage of maxRecords + 1 slots and as many headers, each its own block; false
// when either is missing.
template <typename Table>
bool mibRecordTblAllocate(Table* table, ULONG maxRecords, ULONG recordSize) {
  table->maxRecords = maxRecords;
  table->stride = mibRecordStride(recordSize);
  const SIZE_T bytes = static_cast<SIZE_T>(maxRecords + 1) * table->stride;
  table->storage = static_cast<UCHAR*>(OsAllocateZeroedMemory(bytes));
  if (table->storage != nullptr)
    table->headers = static_cast<decltype(table->headers)>(
        OsAllocateZeroedMemory(sizeof(*table->headers) * (SIZE_T{maxRecords} + 1)));
  return table->headers != nullptr;
}

// The rest of an initialisation once storage and headers exist: the name, the links
// between the maxRecords + 1 bodies and their headers, then the hash index, the
// free-index ring and the locker; the first failure stops.
template <typename Table>
NDIS_STATUS mibRecordTblInitIndexes(Table* table, const char* name, const HashParameters& hash, ULONG ringCount,
                                    ULONG ringFirst, UCHAR lockRank) {
  mibCopyName(table->name, name);
  for (ULONG i = 0; i <= table->maxRecords; ++i) {
    UCHAR* body = mibSlotBody(table->storage, table->stride, i);
    mibWriteLink(body, &table->headers[i]);
    table->headers[i].record = body;
  }
  NDIS_STATUS status = hashConstructAndInit(&hash, &table->hash);
  if (status == NDIS_STATUS_SUCCESS) status = resourceMgrConstructAndInit(ringCount, ringFirst, &table->freeIndexes);
  if (status == NDIS_STATUS_SUCCESS) status = mibTblLockerConstructAndInit(&table->locker, lockRank);
  return status;
}

// Frees the locker, the free-index ring and the hash index.
template <typename Table>
void mibRecordTblFreeIndexes(Table* table) {
  mibTblLockerFree(table->locker);
  resourceMgrDestruct(table->freeIndexes);
  hashFree(table->hash);
}

template <typename Table>
NDIS_STATUS mibRecordTblSetFldAccessor(Table* table, MibFieldAccessor* accessor, const char* function, ULONG line) {
  if (table == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  // The table owns its field table: one it replaces is freed.
  if (table->fieldAccessor != accessor) mibFldAccessorFree(table->fieldAccessor);
  table->fieldAccessor = accessor;
  return NDIS_STATUS_SUCCESS;
}

template <typename Table>
NDIS_STATUS mibRecordTblFindEmptyRecord(Table* table, ULONG* outIndex, const char* function, ULONG line) {
  if (table == nullptr || table->freeIndexes == nullptr || outIndex == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  return resourceMgrAllocate(table->freeIndexes, outIndex);
}

template <typename Table>
NDIS_STATUS mibRecordTblGetFld(Table* table, ULONG fieldIndex, void* record, void** outField, const char* function,
                               ULONG line) {
  if (outField == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  *outField = nullptr;
  if (table == nullptr || table->fieldAccessor == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  return mibFldAccessorGetFld(table->fieldAccessor, record, fieldIndex, outField);
}

// Zeroes a new record's body and runs the field constructors on it.
template <typename Table>
void mibRecordTblConstructBody(Table* table, void* record, void* initRecord) {
  std::memset(record, 0, table->stride - kMibRecordLinkSize);
  if (table->fieldAccessor != nullptr) mibFldAccessorCallAllFldConstr(table->fieldAccessor, record, initRecord);
}

// Indexes every live record among headers [0, count) again under its key member.
template <auto KeyMember, typename Table>
NDIS_STATUS mibRecordTblRehash(Table* table, ULONG count) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  hashClear(table->hash);
  for (ULONG i = 0; i < count; ++i) {
    const auto& h = table->headers[i];
    if (h.valid != 0) status |= hashInsert(table->hash, h.*KeyMember, sizeof(h.*KeyMember), i);
  }
  return status;
}

// Releases the live records of a type (kMibAllTypes: every one) among headers [0, count)
// through release(index, header) and indexes the others again. The walk allocates nothing
// and so cannot stop half-way. `outLive` receives the number of live records met.
template <auto KeyMember, typename Table, typename Release>
NDIS_STATUS mibRecordTblDeleteOfType(Table* table, ULONG count, ULONG type, Release release, ULONG* outLive,
                                     const char* function, ULONG line) {
  hashClear(table->hash);
  ULONG live = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < count; ++i) {
    auto& h = table->headers[i];
    if (h.valid == 0) continue;
    ++live;
    if (mibTypeMatches(type, h.type)) {
      release(i, h);
    } else if (hashInsert(table->hash, h.*KeyMember, sizeof(h.*KeyMember), i) != NDIS_STATUS_SUCCESS) {
      dbgLogBreadcrumb(function, line);
      status = STATUS_UNSUCCESSFUL;
    }
  }
  *outLive = live;
  return status;
}

// A snapshot of the live records among headers [0, count) that match(header) accepts;
// `noneStatus`, and no iterator, when there are none. Every table's headers fit one
// iterator (the BSS table's count is bounded at its initialisation).
static_assert(kMibBssMaxRecords <= kMibIteratorEntries && kMibStaMaxRecords + 1 <= kMibIteratorEntries &&
              kMibKeyMaxRecords <= kMibIteratorEntries);
// Refills the caller's `iterator` with that snapshot (it starts at its first entry).
template <typename Table, typename Match>
void mibRecordTblFill(Table* table, ULONG count, Match match, MibRecordIterator* iterator) {
  iterator->position = 0;
  iterator->count = 0;
  for (ULONG i = 0; i < count; ++i) {
    const auto& h = table->headers[i];
    if (h.valid != 0 && match(h)) {
      iterator->entries[iterator->count].record = h.record;
      iterator->entries[iterator->count].index = static_cast<USHORT>(i);
      ++iterator->count;
    }
  }
}
template <typename Table, typename Match>
NDIS_STATUS mibRecordTblSnapshot(Table* table, ULONG count, Match match, NDIS_STATUS noneStatus,
                                 MibRecordIterator** outIterator, const char* function, ULONG line) {
  MibRecordIterator* iterator = nullptr;
  if (mibRecordIteratorConstruct(&iterator) != NDIS_STATUS_SUCCESS) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  mibRecordTblFill(table, count, match, iterator);
  if (iterator->count == 0) {
    mibRecordIteratorFree(iterator);
    return noneStatus;
  }
  *outIterator = iterator;
  return NDIS_STATUS_SUCCESS;
}
