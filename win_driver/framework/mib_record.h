// The MIB store's common parts: the sizes of its tables, the table lockers, and the record
// machinery every record table is built of (hash indexes, free-index rings, record links,
// snapshot iterators, field accessors).
//
// Locking: no table operation takes a lock. Callers hold the table's locker (usually
// through a MibLockRequest and imibAquireTblLock) whenever other processors may use the
// same table. Lockers are always taken in the order: the caller's own lock, BSS,
// station, key, variable-length, channel; debug builds stop with a fatal error when a
// thread takes a locker of a MIB out of that order.
#pragma once

#include <type_traits>

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/registry.h"
#include "win_driver/framework/status.h"

// ---- Sizes ---------------------------------------------------------------------------
constexpr ULONG kMibNameLength = 32;               // 31 characters and the terminating zero
constexpr ULONG kMibRecordLinkSize = 8;            // link to the header in front of each body
constexpr ULONG kMibIteratorEntries = 512;
constexpr ULONG kMibMaxFieldEntries = 255;
constexpr USHORT kHashEmptySlot = 0xFFFF;

constexpr ULONG kMibBssMaxRecords = 512;
constexpr ULONG kMibBssStorageMinimum = 4194304;   // the storage block is never smaller
// A prime size above twice the records: the double-hashing probe visits distinct slots,
// so every one of the 512 records is indexed and found.
constexpr ULONG kMibBssHashSize = 1031;
constexpr ULONG kMibBssHashSecondModulus = 193;
constexpr ULONG kMibBssHashProbeLimit = 512;
constexpr ULONG kMibBssKeyLength = 43;
// Buckets of the BSS table's index by band and BSSID (a power of two, twice the records).
constexpr ULONG kMibBssBssidBucketBits = 10;
constexpr ULONG kMibBssBssidBuckets = 1u << kMibBssBssidBucketBits;

constexpr ULONG kMibStaMaxRecords = 32;
constexpr ULONG kMibStaHashSize = 97;
constexpr ULONG kMibStaHashSecondModulus = 47;
constexpr ULONG kMibStaHashProbeLimit = 32;
constexpr ULONG kMibStaRingCount = 29;             // indexes 1..29
constexpr ULONG kMibStaRingFirst = 1;

constexpr ULONG kMibKeyMaxRecords = 34;
// A prime size: every probe step (1..17) then visits distinct slots, so 34 probes always
// reach an empty slot (at most 31 other records exist).
constexpr ULONG kMibKeyHashSize = 59;
constexpr ULONG kMibKeyHashSecondModulus = 17;
constexpr ULONG kMibKeyHashProbeLimit = 34;
constexpr ULONG kMibKeyRingCount = 32;             // indexes 1..32
constexpr ULONG kMibKeyRingFirst = 1;

constexpr ULONG kMibChannelBands = 2;
constexpr ULONG kMibChannelsPerBand = 255;         // channel numbers 0..254
constexpr ULONG kMibChannelInfoSize = 1204;

// Record types of the BSS and station tables; kMibAllTypes selects every record.
constexpr ULONG kMibTypeStationPort = 0;
constexpr ULONG kMibTypePanPort = 1;
constexpr ULONG kMibAllTypes = 2;

// Record stride: ((R + 8) rounded down to a multiple of 64) + 64.
constexpr ULONG mibRecordStride(ULONG recordSize) { return ((recordSize + 8) & ~63u) + 64; }

// ---- Table lockers -------------------------------------------------------------------
enum MibLockRank : UCHAR {
  kMibLockRankOwn = 0,
  kMibLockRankBss = 1,
  kMibLockRankStation = 2,
  kMibLockRankKey = 3,
  kMibLockRankVarLen = 4,
  kMibLockRankChannel = 5,
};

// Exclusive; a table that is also read shared (mibTblLockerEnterRead) is changed only
// under mibTblLockerEnterExclusive, which waits its readers out. The IRQL to restore is
// kept in the locker, so the holder that took it releases it.
struct MibTableLocker {
  KSPIN_LOCK lock;
  KIRQL savedIrql;
  UCHAR rank;         // MibLockRank, for the order check of debug builds
  const void* group;  // the MIB the locker belongs to (the locker itself while standalone)
  volatile LONG readers;    // shared holders
  volatile LONG exclusive;  // 1 while an exclusive holder waits for or holds the table
};

// A lock of the caller's own, taken before any table locker.
struct MibSpinLockRecord {
  KSPIN_LOCK lock;
  KIRQL savedIrql;
};

struct MibBssTable;
struct MibStationTable;
struct MibKeyTable;
struct MibVarLenOrdinalTable;
struct MibChannelTable;
struct Mib;

// Filled by the caller, usually on its stack; every member is optional.
struct MibLockRequest {
  MibSpinLockRecord* ownLock;
  MibBssTable* bssTable;
  MibStationTable* staTable;
  MibKeyTable* keyTable;
  MibVarLenOrdinalTable* varLenTable;
  MibChannelTable* chTable;
};

// A locker is made and freed with its table (PASSIVE_LEVEL). Enter raises to
// DISPATCH_LEVEL and spins; the holder must not wait or block, and leaves it on the same
// processor (the IRQL to restore is in the locker). Construct: 0, STATUS_UNSUCCESSFUL or
// STATUS_INSUFFICIENT_RESOURCES.
NDIS_STATUS mibTblLockerConstructAndInit(MibTableLocker** out, UCHAR rank);
void mibTblLockerFree(MibTableLocker* locker);

// For a service's own spin lock taken apart from a request: a service lock comes before
// every table locker of `mib`. Debug builds stop when the calling thread holds one.
void mibCheckOwnLockOrder(const Mib* mib);

// The lockers and the lock requests are inline: a request filled on the caller's stack
// keeps only the code of the tables it names. A refusal (with its breadcrumb) and the
// debug builds' order bookkeeping go out of line.
NDIS_STATUS mibLockRequestRefused(const char* function);
void mibLockerMissing(const char* function);
#if !defined(NDEBUG)
void mibNoteLockerTaken(const MibTableLocker* locker);
void mibNoteLockerReleased(const MibTableLocker* locker);
#endif

namespace mib_detail {
[[gnu::always_inline]] inline void enterWrite(MibTableLocker* locker, const char* function) {
  if (locker == nullptr) [[unlikely]] {
    mibLockerMissing(function);
    return;
  }
#if !defined(NDEBUG)
  mibNoteLockerTaken(locker);
#endif
  KIRQL old;
  KeAcquireSpinLock(&locker->lock, &old);
  locker->savedIrql = old;
}
[[gnu::always_inline]] inline void leaveWrite(MibTableLocker* locker, const char* function) {
  if (locker == nullptr) [[unlikely]] {
    mibLockerMissing(function);
    return;
  }
#if !defined(NDEBUG)
  mibNoteLockerReleased(locker);
#endif
  KeReleaseSpinLock(&locker->lock, locker->savedIrql);
}
// A member a request leaves out is known to the compiler once the request is inlined into
// its caller, and no code remains for it. A member it may name is tested through an opaque
// copy, so that the test tells nothing about the caller's own pointer.
template <typename T>
[[gnu::always_inline]] inline T* named(T* member) {
  if (__builtin_constant_p(member == nullptr) && member == nullptr) return nullptr;
  asm("" : "+r"(member));
  return member;
}
}  // namespace mib_detail

inline void mibTblLockerEnterWrite(MibTableLocker* locker) { mib_detail::enterWrite(locker, "mibTblLockerEnterWrite"); }
inline void mibTblLockerLeaveWrite(MibTableLocker* locker) { mib_detail::leaveWrite(locker, "mibTblLockerLeaveWrite"); }

// Shared holding for the readers of a table that many processors look up at once (a
// lookup and the reads of the record found): readers run together and exclude only the
// exclusive holder. Enter raises to DISPATCH_LEVEL and returns the IRQL that the leave
// restores; the holder must not wait, block or take the same locker again. No pool
// memory, no spin lock while no exclusive holder is there.
[[gnu::always_inline]] inline KIRQL mibTblLockerEnterRead(MibTableLocker* locker) {
  const KIRQL old = KeRaiseIrqlToDpcLevel();
  if (locker == nullptr) [[unlikely]] {
    mibLockerMissing("mibTblLockerEnterRead");
    return old;
  }
#if !defined(NDEBUG)
  mibNoteLockerTaken(locker);
#endif
  for (;;) {
    InterlockedIncrement(&locker->readers);
    // Full-barrier reads: the exclusive holder sets its word before it reads the count.
    if (InterlockedCompareExchange(&locker->exclusive, 0, 0) == 0) break;
    InterlockedDecrement(&locker->readers);
    while (ReadLongAcquire(&locker->exclusive) != 0) {
    }
  }
  return old;
}
[[gnu::always_inline]] inline void mibTblLockerLeaveRead(MibTableLocker* locker, KIRQL old) {
  if (locker != nullptr) [[likely]] {
#if !defined(NDEBUG)
    mibNoteLockerReleased(locker);
#endif
    InterlockedDecrement(&locker->readers);
  } else {
    mibLockerMissing("mibTblLockerLeaveRead");
  }
  KeLowerIrql(old);
}
// The exclusive form for a table that is read shared: the locker's spin lock, then the
// readers drained. Up to DISPATCH_LEVEL; the holder runs at DISPATCH_LEVEL until the leave.
inline void mibTblLockerEnterExclusive(MibTableLocker* locker) {
  mib_detail::enterWrite(locker, "mibTblLockerEnterExclusive");
  if (locker == nullptr) return;
  InterlockedExchange(&locker->exclusive, 1);
  while (InterlockedCompareExchange(&locker->readers, 0, 0) != 0) {
  }
}
inline void mibTblLockerLeaveExclusive(MibTableLocker* locker) {
  if (locker != nullptr) InterlockedExchange(&locker->exclusive, 0);
  mib_detail::leaveWrite(locker, "mibTblLockerLeaveExclusive");
}

// Callers up to DISPATCH_LEVEL, the holder at DISPATCH_LEVEL until the release. Takes the
// own lock, then the lockers of the BSS, station, key, variable-length and channel tables
// the request names (released in reverse); 0. The flag is not used: each locker's spin
// lock shuts out other requests and an exclusive holder, not the shared readers
// (mibTblLockerEnterRead). The caller's name is for diagnostics. Defined below the tables.

// ---- Record machinery ----------------------------------------------------------------
// Key comparison against the header of a record index: 1 on match.
using HashCompareFn = ULONG (*)(void* userData, const void* key, ULONG keyLength, ULONG recordIndex);

struct HashParameters {
  ULONG probeLimit;
  ULONG size;
  ULONG secondModulus;
  HashCompareFn compare;
  void* userData;
};

struct HashIndex {
  USHORT* slots;  // record index per slot; kHashEmptySlot = empty
  ULONG probeLimit;
  ULONG size;
  ULONG secondModulus;
  HashCompareFn compare;
  void* userData;
};

// The record machinery below (hash index, free-index ring, record links, iterators, field
// accessors) has no lock of its own: the table's locker covers it. Constructors run while
// the MIB is built (PASSIVE_LEVEL); the rest up to DISPATCH_LEVEL. Unless stated, each
// returns 0; STATUS_UNSUCCESSFUL (with a breadcrumb) for a missing or bad argument;
// STATUS_INSUFFICIENT_RESOURCES when an allocation fails or the structure is full.
// h = key[0]·7^0 + key[1]·7^1 + … in unsigned 32-bit arithmetic.
ULONG hashKey(const void* key, ULONG keyLength);
NDIS_STATUS hashConstructAndInit(const HashParameters* parameters, HashIndex** out);
void hashFree(HashIndex* hash);
NDIS_STATUS hashInsert(HashIndex* hash, const void* key, ULONG keyLength, ULONG recordIndex);
// Lookup along the same probe sequence: the matching record index, or kHashEmptySlot.
ULONG hashLookup(const HashIndex* hash, const void* key, ULONG keyLength);
void hashClear(HashIndex* hash);

// Free-index ring, first in first out.
struct ResourceManager {
  USHORT* ring;
  USHORT first;
  USHORT last;
  ULONG size;
  ULONG inUse;
  USHORT takePosition;
  USHORT returnPosition;
};

NDIS_STATUS resourceMgrConstructAndInit(ULONG count, ULONG firstIndex, ResourceManager** out);
// Takes the next free index; STATUS_INSUFFICIENT_RESOURCES when all are in use.
NDIS_STATUS resourceMgrAllocate(ResourceManager* manager, ULONG* outIndex);
// Returns an index to the ring.
NDIS_STATUS resourceMgrFree(ResourceManager* manager, ULONG index);
void resourceMgrDestruct(ResourceManager* manager);

// The length word that a record's (or a variable-length value's) link names: the stride
// for a live table record, 0 for a deleted one, the current length of a value.
ULONG mibRecordGetLength(const void* record);
NDIS_STATUS mibRecordDelete(void* record);

struct MibRecordIteratorEntry {
  void* record;
  USHORT index;
};

// A snapshot of matching live records; it holds record pointers, not copies.
struct MibRecordIterator {
  MibRecordIteratorEntry entries[kMibIteratorEntries];
  ULONG position;
  ULONG count;
};
static_assert(sizeof(MibRecordIterator) == 8200);

NDIS_STATUS mibRecordIteratorConstruct(MibRecordIterator** out);
NDIS_STATUS mibRecordIteratorMoveFirst(MibRecordIterator* iterator, void** outRecord);
NDIS_STATUS mibRecordIteratorMoveNext(MibRecordIterator* iterator, void** outRecord);
NDIS_STATUS mibRecordIteratorFree(MibRecordIterator* iterator);

using MibFieldConstructor = void (*)(void* field, void* initRecord);
using MibFieldDestructor = void (*)(void* field, void* argument);

// A layer's field table is an array of these ended by an entry whose offset is -1.
struct MibFieldEntry {
  LONG offset;
  MibFieldConstructor constructor;
  MibFieldDestructor destructor;
};
constexpr LONG kMibFieldTableEnd = -1;

struct MibFieldAccessor {
  ULONG count;
  MibFieldEntry entries[kMibMaxFieldEntries];
};

NDIS_STATUS mibFldAccessorConstruct(MibFieldAccessor** out);
NDIS_STATUS mibFldAccessorInitialize(MibFieldAccessor* accessor, const MibFieldEntry* fieldTable);
void mibFldAccessorFree(MibFieldAccessor* accessor);
NDIS_STATUS mibFldAccessorCallAllFldConstr(MibFieldAccessor* accessor, void* record, void* initRecord);
NDIS_STATUS mibFldAccessorCallAllFldDestr(MibFieldAccessor* accessor, void* record, void* argument);
// An index at or above the count: STATUS_UNSUCCESSFUL and a null field.
NDIS_STATUS mibFldAccessorGetFld(MibFieldAccessor* accessor, void* record, ULONG fieldIndex, void** outField);
NDIS_STATUS mibFldAccessorGetFldOffset(MibFieldAccessor* accessor, ULONG fieldIndex, ULONG* outOffset);

