// The MIB store of a MAC half: the ordinal, variable-length, registry and host-command
// value tables, and the BSS, station, key and channel record tables with their hash
// indexes, free-index rings, snapshot iterators, field accessors and table lockers.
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

// Exclusive only. The IRQL to restore is kept in the locker, so the holder that took it
// releases it.
struct MibTableLocker {
  KSPIN_LOCK lock;
  KIRQL savedIrql;
  UCHAR rank;         // MibLockRank, for the order check of debug builds
  const void* group;  // the MIB the locker belongs to (the locker itself while standalone)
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

// Callers up to DISPATCH_LEVEL; the holder runs at DISPATCH_LEVEL until the release.
// Takes the own lock, then the lockers of the BSS, station, key, variable-length and
// channel tables that the request names; returns 0. Release goes in reverse order.
// The form of the services: the flag (write or exclusive) is not used, every locker is
// exclusive; the caller's name is for diagnostics. Defined below the tables.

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

// ---- BSS table -----------------------------------------------------------------------
// How callers name a BSS (48 bytes; the first 48 bytes of a BssDescription). An SSID
// length from 1 to 32 takes that many SSID bytes; any other length stands for no SSID.
struct MibBssKey {
  UCHAR bssid[6];
  UCHAR reserved[2];
  ULONG band;  // 0 = 2.4 GHz, 1 = 5 GHz; stored as one byte
  ULONG ssidLength;
  UCHAR ssid[32];
};
static_assert(sizeof(MibBssKey) == 48);
static_assert(offsetof(MibBssKey, band) == 8 && offsetof(MibBssKey, ssidLength) == 12 &&
              offsetof(MibBssKey, ssid) == 16);

// The queries by BSSID; the band is compared as a 32-bit number against the stored byte.
struct MibBssPartialKey {
  UCHAR bssid[6];
  ULONG band;
  USHORT channel;  // used only by mibBssTblGetByPartialKeyEx
};

struct MibBssEntryHeader {
  ULONG valid;  // the stride while live, 0 when free or deleted
  ULONG channel;
  // Byte 0 band; 1-6 BSSID; 7-10 SSID length (little-endian); 11-42 SSID, zero-padded.
  UCHAR key[kMibBssKeyLength];
  ULONG type;
  void* record;
  ULONG flags;
};

struct MibBssTable {
  MibTableLocker* locker;
  ULONG maxRecords;
  ULONG stride;
  UCHAR* storage;  // maxRecords + 1 slots of the stride, then maxRecords + 1 headers
  SIZE_T storageBytes;
  MibBssEntryHeader* headers;
  MibBssEntryHeader* active;
  MibBssEntryHeader* panActive;
  MibBssEntryHeader* candidate;
  MibFieldAccessor* fieldAccessor;
  HashIndex* hash;
  ResourceManager* freeIndexes;
  char name[kMibNameLength];
};

// The BSS table's operations take no lock: callers hold the BSS table's locker (a
// MibLockRequest) whenever another processor may use the table, at up to DISPATCH_LEVEL;
// construct, initialise and free run with the MIB (PASSIVE_LEVEL). A record pointer stays
// valid storage after the locker is released, but may be deleted and reused. Unless
// stated, each returns 0; STATUS_UNSUCCESSFUL (with a breadcrumb) for a missing argument
// or a key or record the table does not hold; STATUS_INSUFFICIENT_RESOURCES when the table
// is full.
// Forms the stored 43-byte key.
void mibBssTblFormKey(const MibBssKey* key, UCHAR* out43);

MibBssTable* mibBssTblConstruct();
NDIS_STATUS mibBssTblInitialize(MibBssTable* table, ULONG recordSize, const char* name);
// A table of fewer records (at most 512), for lists kept beside the main table.
NDIS_STATUS mibBssTblInitialize(MibBssTable* table, ULONG recordSize, const char* name, ULONG maxRecords);
NDIS_STATUS mibBssTblSetFldAccesor(MibBssTable* table, MibFieldAccessor* accessor);
void mibBssTblFree(MibBssTable* table);

// Finds or adds the record of a key. A new key that the hash cannot index is refused with
// STATUS_INSUFFICIENT_RESOURCES (a record that could not be found by key would be added
// again as a duplicate), as is a new key when all indexes are in use.
NDIS_STATUS mibBssTblAdd(MibBssTable* table, const MibBssKey* key, ULONG channel, ULONG ignored, ULONG type,
                         UCHAR* outNew, void** outRecord);
// The form without the ignored value: (channel, type, out new, out record).
NDIS_STATUS mibBssTblAdd(MibBssTable* table, const MibBssKey* key, ULONG channel, ULONG type, UCHAR* outNew,
                         void** outRecord);
// Takes the next free index; STATUS_INSUFFICIENT_RESOURCES when all are in use.
NDIS_STATUS mibBssTblFindEmptyRecord(MibBssTable* table, ULONG* outIndex);
NDIS_STATUS mibBssTblGetByBssKey(MibBssTable* table, const MibBssKey* key, ULONG* outFlags, void** outRecord);
// The same with the record first and the flags optional.
NDIS_STATUS mibBssTblGetByBssKey(MibBssTable* table, const MibBssKey* key, void** outRecord,
                                 ULONG* outFlags = nullptr);
NDIS_STATUS mibBssTblFindRecord(MibBssTable* table, const MibBssKey* key, void** outRecord, ULONG* outFlags = nullptr);
// Field 0 of the key's record.
NDIS_STATUS mibBssTblGetFieldByBssKey(MibBssTable* table, const MibBssKey* key, ULONG ignored, void** outField);
// The named field of the key's record.
NDIS_STATUS mibBssTblGetFieldByBssKey(MibBssTable* table, ULONG fieldIndex, const MibBssKey* key, void** outField);
// Deleting a record also clears every mark that names it.
NDIS_STATUS mibBssTblDelete(MibBssTable* table, const MibBssKey* key, void* destructorArgument = nullptr);
NDIS_STATUS mibBssTblDelete(MibBssTable* table, void* record, void* destructorArgument = nullptr);
NDIS_STATUS mibBssTblDeleteAllRecords(MibBssTable* table, ULONG type, void* destructorArgument = nullptr);
NDIS_STATUS mibBssTblGetFld(MibBssTable* table, ULONG fieldIndex, void* record, void** outField);
// The header of a record of this table, or none.
MibBssEntryHeader* mibBssTblGetHeader(MibBssTable* table, const void* record);

NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, ULONG ignored, ULONG type, MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, ULONG type, MibRecordIterator** outIterator);
// The form whose ignored value is a flow pointer or nullptr.
template <typename Flow>
  requires(std::is_pointer_v<Flow> || std::is_null_pointer_v<Flow>)
inline NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, Flow, ULONG type, MibRecordIterator** outIterator) {
  return mibBssTblGetAllRecords(table, ULONG{0}, type, outIterator);
}
NDIS_STATUS mibBssTblGetByChannelAndBand(MibBssTable* table, ULONG channel, ULONG band,
                                         MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetByChannelAndBand(MibBssTable* table, ULONG channel, ULONG band, ULONG ignored,
                                         MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetByPartialKey(MibBssTable* table, const MibBssPartialKey* key,
                                     MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetByPartialKeyEx(MibBssTable* table, const MibBssPartialKey* key,
                                       MibRecordIterator** outIterator);

NDIS_STATUS mibBssTblSetActive(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblSetPanActive(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblSetPanActive(MibBssTable* table, void* record);
NDIS_STATUS mibBssTblSetCandidate(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblSetCandidate(MibBssTable* table, void* record);
NDIS_STATUS mibBssTblUnSetActive(MibBssTable* table);
NDIS_STATUS mibBssTblUnSetPanActive(MibBssTable* table);
NDIS_STATUS mibBssTblUnSetCandidate(MibBssTable* table);
NDIS_STATUS mibBssTblGetActive(MibBssTable* table, void** outRecord);
NDIS_STATUS mibBssTblGetPanActive(MibBssTable* table, void** outRecord);
NDIS_STATUS mibBssTblGetCandidate(MibBssTable* table, void** outRecord);
// Value forms: the live marked record, or none.
void* mibBssTblGetActive(MibBssTable* table);
void* mibBssTblGetPanActive(MibBssTable* table);
void* mibBssTblGetCandidate(MibBssTable* table);
NDIS_STATUS mibBssTblGetActiveFld(MibBssTable* table, ULONG fieldIndex, void** outField);
void* mibBssTblGetActiveFld(MibBssTable* table, ULONG fieldIndex);
BOOLEAN mibBssTblIsActiveKey(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblGetActiveKey(MibBssTable* table, MibBssKey* outKey);

// ---- Station table -------------------------------------------------------------------
struct MibStationEntryHeader {
  ULONG valid;
  UCHAR macAddress[6];
  ULONG type;   // the port: 0 station port, 1 second (PAN) port
  UCHAR inUse;  // 1 when the index came from the free-index ring
  void* record;
};

// Handed to every field constructor of a new station record.
struct MibStationInit {
  UCHAR macAddress[6];
  UCHAR index;
  UCHAR reserved;
  ULONG type;
};
static_assert(sizeof(MibStationInit) == 12);

struct MibStationTable {
  MibTableLocker* locker;
  ULONG maxRecords;
  ULONG stride;
  UCHAR* storage;  // 33 slots of the stride
  MibStationEntryHeader* headers;  // 33
  MibFieldAccessor* fieldAccessor;
  HashIndex* hash;
  ResourceManager* freeIndexes;
  char name[kMibNameLength];
  LONG apIndex;  // -1 = none
  // Per main EDCA object of the lower MAC (0-3), the slots its fetch must visit: a bit is
  // set when the slot's record is built and when the send road queues a packet to it, and
  // cleared only by that object's fetch as it marks the station idle. Under the locker.
  ULONG64 txVisit[4];
  // The slots whose record is built (bit n for slot n): set as a record is built, cleared
  // as it is released. Under the locker.
  ULONG64 liveSlots;
};

// The station table's operations take no lock: callers hold the station table's locker
// around a lookup and the use of the record found, adds, deletes and iterations (the
// receive and transmit paths use the table from several processors at DISPATCH_LEVEL);
// construct, initialise and free run with the MIB (PASSIVE_LEVEL). Unless stated, each
// returns 0; STATUS_UNSUCCESSFUL (with a breadcrumb) for a missing argument or an address
// or index the table does not hold; STATUS_INSUFFICIENT_RESOURCES when no index is free.
MibStationTable* mibStaTblConstruct();
NDIS_STATUS mibStaTblInitialize(MibStationTable* table, ULONG recordSize, const char* name);
NDIS_STATUS mibStaTblSetFldAccesor(MibStationTable* table, MibFieldAccessor* accessor);
void mibStaTblFree(MibStationTable* table);
// Replaces the free-index ring by one of `count` indexes from 1, before any station is
// added: with B firmware station slots, count = B - 3 keeps index 0 for the access point
// and B - 2, B - 1 for the broadcast records. At most 30 (the table's 33 indexes).
NDIS_STATUS mibStaTblSetFreeIndexCount(MibStationTable* table, ULONG count);

// Lookup forms. Which one to use:
// - mibStaTblGet with exact 0: while an access point is set, every individual address
//   yields the access point's record, whatever the address (the fast path of the
//   infrastructure data path). It does not check the sender.
// - mibStaTblGet with exact non-zero: the record stored under the address; for the
//   broadcast address either port's broadcast record (they share the key).
// - mibStaTblGetExact: the record stored under the address for the given port. A receive
//   path that keys security (or reorder and replay state) off the record must use this
//   form with the frame's transmitter address, or mibStaTblGetByIdx with the port's
//   broadcast index (MIB_STATION_SLOTS - 1 - port) for group frames.
// The access point's shortcut is inline; the hashed lookup and every refusal go through
// mibStaTblGetLookup (the same results).
NDIS_STATUS mibStaTblGetLookup(MibStationTable* table, const UCHAR* macAddress, ULONG exact, void** outRecord,
                               UCHAR* outIndex);
inline NDIS_STATUS mibStaTblGet(MibStationTable* table, const UCHAR* macAddress, ULONG exact, void** outRecord,
                                UCHAR* outIndex = nullptr) {
  if (exact == 0 && table != nullptr && macAddress != nullptr && outRecord != nullptr && table->apIndex >= 0 &&
      (macAddress[0] & 1) == 0 && table->hash != nullptr && table->headers != nullptr) {
    const ULONG index = static_cast<ULONG>(table->apIndex);
    *outRecord = table->headers[index].record;
    if (outIndex != nullptr) *outIndex = static_cast<UCHAR>(index);
    return NDIS_STATUS_SUCCESS;
  }
  return mibStaTblGetLookup(table, macAddress, exact, outRecord, outIndex);
}
NDIS_STATUS mibStaTblGetExact(MibStationTable* table, const UCHAR* macAddress, ULONG type, void** outRecord,
                              UCHAR* outIndex = nullptr);
NDIS_STATUS mibStaTblGetByIdx(MibStationTable* table, ULONG index, void** outRecord);
// Value form: the record, or none (a refusal leaves its breadcrumb out of line).
inline void* mibStaTblGetByIdx(MibStationTable* table, ULONG index) {
  if (table != nullptr && table->hash != nullptr && table->headers != nullptr && index <= table->maxRecords)
    return table->headers[index].record;
  void* record = nullptr;
  mibStaTblGetByIdx(table, index, &record);
  return record;
}
NDIS_STATUS mibStaTblGetRecKeys(const void* record, UCHAR* outMacAddress);
// 0xE0020009 when no record of the type is live.
NDIS_STATUS mibStaTblGetAllRecords(MibStationTable* table, ULONG type, MibRecordIterator** outIterator);
// The same snapshot into the caller's iterator, which the caller keeps (no allocation);
// 0xE0020009, with the iterator empty, when no record of the type is live.
NDIS_STATUS mibStaTblGetAllRecordsInto(MibStationTable* table, ULONG type, MibRecordIterator* iterator);
// Inline for a field the accessor knows; every refusal goes through mibStaTblGetFldRefused
// (the same results and breadcrumbs).
NDIS_STATUS mibStaTblGetFldRefused(MibStationTable* table, ULONG fieldIndex, void* record, void** outField);
inline NDIS_STATUS mibStaTblGetFld(MibStationTable* table, ULONG fieldIndex, void* record, void** outField) {
  if (outField != nullptr && table != nullptr && table->fieldAccessor != nullptr && record != nullptr &&
      fieldIndex < table->fieldAccessor->count) {
    *outField = static_cast<UCHAR*>(record) + table->fieldAccessor->entries[fieldIndex].offset;
    return NDIS_STATUS_SUCCESS;
  }
  return mibStaTblGetFldRefused(table, fieldIndex, record, outField);
}
// The byte offset of a field inside every record of the table, for walks that read one
// field of many records.
NDIS_STATUS mibStaTblGetFldOffset(MibStationTable* table, ULONG fieldIndex, ULONG* outOffset);

// (set as AP, type, …, out index or null).
NDIS_STATUS mibStaTblAdd(MibStationTable* table, const UCHAR* macAddress, ULONG setAsAp, ULONG type, UCHAR* outNew,
                         void** outRecord, UCHAR* outIndex);
// The six-argument form takes the type before the AP flag: (type, set as AP, out new,
// out record).
NDIS_STATUS mibStaTblAdd(MibStationTable* table, const UCHAR* macAddress, ULONG type, ULONG setAsAp, UCHAR* outNew,
                         void** outRecord);
NDIS_STATUS mibStaTblAddByIdx(MibStationTable* table, const UCHAR* macAddress, ULONG ignored1, ULONG ignored2,
                              ULONG index, UCHAR* outNew, void** outRecord, UCHAR* outIndex);
// Refused (STATUS_UNSUCCESSFUL) while index 0 holds the record of another address.
NDIS_STATUS mibStaTblAddAP(MibStationTable* table, const UCHAR* macAddress, ULONG setAsAp, ULONG ignored,
                           UCHAR* outNew, void** outRecord, UCHAR* outIndex);
NDIS_STATUS mibStaTblAddBcast(MibStationTable* table, ULONG index, ULONG type, void** outRecord);
// Takes the next free index; STATUS_INSUFFICIENT_RESOURCES when all are in use.
NDIS_STATUS mibStaTblFindEmptyRecord(MibStationTable* table, ULONG* outIndex);
NDIS_STATUS mibStaTblDelete(MibStationTable* table, const UCHAR* macAddress, void* destructorArgument = nullptr);
NDIS_STATUS mibStaTblDeleteAllRecords(MibStationTable* table, void* destructorArgument, ULONG type);
NDIS_STATUS mibStaTblReleaseRecord(MibStationTable* table, ULONG index, MibStationEntryHeader* header,
                                   void* destructorArgument);
NDIS_STATUS mibStaTblEditRecord(MibStationTable* table, ULONG index, MibStationEntryHeader** outHeader);

// ---- Key table -----------------------------------------------------------------------
struct MibKeyEntryHeader {
  ULONG valid;
  UCHAR macAddress[6];
  void* record;
};

struct MibKeyTable {
  MibTableLocker* locker;
  ULONG maxRecords;
  ULONG stride;
  UCHAR* storage;  // 35 slots of the stride
  MibKeyEntryHeader* headers;  // 35
  MibFieldAccessor* fieldAccessor;
  HashIndex* hash;
  ResourceManager* freeIndexes;
  char name[kMibNameLength];
};

// The key table's operations take no lock: callers hold its locker when another
// processor may use it, at up to DISPATCH_LEVEL; construct, initialise and free run with
// the MIB (PASSIVE_LEVEL). Unless stated, each returns 0; STATUS_UNSUCCESSFUL for a
// missing argument or an unknown address; STATUS_INSUFFICIENT_RESOURCES when the table is
// full.
MibKeyTable* mibKeyTblConstruct();
NDIS_STATUS mibKeyTblInitialize(MibKeyTable* table, ULONG recordSize, const char* name);
NDIS_STATUS mibKeyTblSetFldAccesor(MibKeyTable* table, MibFieldAccessor* accessor);
// Wipes every record body (key material) before the storage goes back to the pool.
void mibKeyTblFree(MibKeyTable* table);
NDIS_STATUS mibKeyTblAdd(MibKeyTable* table, const UCHAR* macAddress, UCHAR* outNew, void** outRecord);
// The form that reports the record index instead of the new flag.
NDIS_STATUS mibKeyTblAdd(MibKeyTable* table, const UCHAR* macAddress, ULONG* outIndex, void** outRecord);
NDIS_STATUS mibKeyTblFindEmptyRecord(MibKeyTable* table, ULONG* outIndex);
NDIS_STATUS mibKeyTblGet(MibKeyTable* table, const UCHAR* macAddress, void** outRecord);
// Wipes the record body after the index is given back.
NDIS_STATUS mibKeyTblDelete(MibKeyTable* table, const UCHAR* macAddress);
NDIS_STATUS mibKeyTblGetAllRecords(MibKeyTable* table, MibRecordIterator** outIterator);
NDIS_STATUS mibKeyTblGetFld(MibKeyTable* table, ULONG fieldIndex, void* record, void** outField);

// ---- Channel table -------------------------------------------------------------------
#define CHANNEL_FLAG_VALID 0x01
#define CHANNEL_FLAG_IBSS 0x02
#define CHANNEL_FLAG_ACTIVE 0x08
#define CHANNEL_FLAG_RADAR 0x10
#define CHANNEL_FLAG_LISTED 0x20

#pragma pack(push, 1)
// Copied whole to the upper MAC: the layout is fixed.
struct MibChannelRecord {
  UCHAR currentInfo[kMibChannelInfoSize];  // byte 0 channel number, byte 1 current flags
  UCHAR unused[4];
  ULONG64 closeTime;  // system time at which the channel was closed after radar; 0 = open
  UCHAR tgdInfo[4];
  UCHAR eepromInfo[4];  // byte 0 the EEPROM flags
  UCHAR currentInfoFat[kMibChannelInfoSize];  // 40 MHz; byte 1 its flags
  UCHAR eepromInfoFat[4];
};
#pragma pack(pop)
static_assert(sizeof(MibChannelRecord) == 2432);
static_assert(offsetof(MibChannelRecord, closeTime) == 1208 && offsetof(MibChannelRecord, tgdInfo) == 1216 &&
              offsetof(MibChannelRecord, eepromInfo) == 1220 && offsetof(MibChannelRecord, currentInfoFat) == 1224 &&
              offsetof(MibChannelRecord, eepromInfoFat) == 2428);

struct MibChannelTable {
  MibTableLocker* locker;
  MibChannelRecord records[kMibChannelBands][kMibChannelsPerBand];
};

// The channel table's accessors take no lock: readers and writers hold its locker, and use
// the pointers they get only under it, at up to DISPATCH_LEVEL; construct, initialise and
// free run with the MIB (PASSIVE_LEVEL). Unless stated, 0 or STATUS_UNSUCCESSFUL.
// Every accessor refuses a band above 1 or a channel above 254 with STATUS_UNSUCCESSFUL.
MibChannelTable* mibChTblConstruct();
NDIS_STATUS mibChTblInitialize(MibChannelTable* table);
void mibChTblFree(MibChannelTable* table);
NDIS_STATUS mibChTlbGetChannelInfo(MibChannelTable* table, LONG band, UCHAR channel, MibChannelRecord** out);
NDIS_STATUS mibChTlbGetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelCurrentInfoFat(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelTGdInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelTGhInfo(MibChannelTable* table, LONG band, UCHAR channel, ULONG64* out);
// Pointer forms: none for a refused band or channel.
MibChannelRecord* mibChTlbGetChannelInfo(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelCurrentInfoFat(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel);
NDIS_STATUS mibChTlbSetChannelTGhInfo(MibChannelTable* table, LONG band, UCHAR channel, const ULONG64* closeTime);
NDIS_STATUS mibChTlbSetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel, ULONG value);
NDIS_STATUS mibChTlbSetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel, ULONG value);
// `changed` becomes 1 when the channel was valid and active and no longer is both.
NDIS_STATUS mibChTlbSetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel, const UCHAR* info,
                                          ULONG* outChanged);
// Types 0, 1, 2, 7, 8, 9 (current flags) and 12 (40 MHz flags); `outList` has room for
// 255 pointers to the current (or 40 MHz current) information of the matches.
NDIS_STATUS mibChTlbGetChannelsByType(MibChannelTable* table, LONG band, ULONG type, UCHAR* outCount,
                                      void** outList);
// Type 10: open channels whose EEPROM flags are valid, as whole records.
NDIS_STATUS mibChTlbGetChannelsByTypeEx(MibChannelTable* table, LONG band, ULONG type, UCHAR* outCount,
                                        void** outList);

// ---- Value tables --------------------------------------------------------------------
struct MibOrdinalTable {
  char name[kMibNameLength];
  volatile LONG* values;  // highestOrdinal + 1
  ULONG highestOrdinal;
};

struct MibVarLenSlot {
  ULONG length;    // bytes of the current value; 0 = unset
  ULONG capacity;  // bytes the buffer can hold
  UCHAR* buffer;   // 8-byte link to `length`, then the data
  // Bit 0: a kept copy follows the slot. Above it a count advanced by every set and reset
  // and, while bit 0 is set, every hand-out of the pointer (its holder may write through it).
  volatile LONG generation;
};

// A reader's kept copy of a variable-length value (mibOrdVarLenTblRefreshLocked); zeroed
// it holds nothing.
struct MibVarLenCopy {
  LONG generation;
  ULONG valid;
};

struct MibVarLenOrdinalTable {
  MibTableLocker* locker;
  ULONG highestSlot;
  MibVarLenSlot* slots;  // highestSlot + 1
  char name[kMibNameLength];
};

struct MibRegIntTable {
  char name[kMibNameLength];
  ULONG highestIndex;
  ULONG* values;
};

struct MibRegStrTable {
  char name[kMibNameLength];
  ULONG highestIndex;
  RegStrValue* values;
};

using MhiffBuilder = NDIS_STATUS (*)(const void* source, void* destination, USHORT fixedLength);
using MhiffChecker = NDIS_STATUS (*)(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
struct MhiffCommandEntry { USHORT fixedLength; MhiffBuilder builder; MhiffChecker checker; };

constexpr ULONG kMibHostCmdRows = 2;

struct MibHostCmdTable {
  char name[kMibNameLength];
  ULONG highestCommandId;
  MhiffCommandEntry* rows[kMibHostCmdRows];  // highestCommandId + 1 each
};

// Value tables. The ordinal table has no lock: single 32-bit accesses, the interlocked
// forms for words several processors change; any IRQL up to DISPATCH_LEVEL. Construct,
// initialise and free run with the MIB (PASSIVE_LEVEL); the registry tables read the
// configuration then. Unless stated, each returns 0, or STATUS_UNSUCCESSFUL for a missing
// table or argument.
// Every operation refuses an index above the table's highest with STATUS_UNSUCCESSFUL
// (and a breadcrumb), touching nothing.
MibOrdinalTable* mibOrdTblConstruct();
NDIS_STATUS mibOrdTblInitialize(MibOrdinalTable* table, ULONG highestOrdinal, const char* name);
void mibOrdTblFree(MibOrdinalTable* table);
// The reads are inline: one acquire load of a naturally aligned word; a refused read
// goes out of line for its breadcrumb.
NDIS_STATUS mibOrdTblGetRefused(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue);
inline NDIS_STATUS mibOrdTblGet(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal || outValue == nullptr)
    [[unlikely]] return mibOrdTblGetRefused(table, ordinal, outValue);
  *outValue = static_cast<ULONG>(ReadLongAcquire(&table->values[ordinal]));
  return NDIS_STATUS_SUCCESS;
}
inline NDIS_STATUS mibOrdTblGet(MibOrdinalTable* table, ULONG ordinal, LONG* outValue) {
  return mibOrdTblGet(table, ordinal, reinterpret_cast<ULONG*>(outValue));
}
// Value form: 0 for a refused ordinal.
inline ULONG mibOrdTblGet(MibOrdinalTable* table, ULONG ordinal) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]] {
    ULONG value = 0;
    mibOrdTblGetRefused(table, ordinal, &value);
    return value;
  }
  return static_cast<ULONG>(ReadLongAcquire(&table->values[ordinal]));
}
// Inline as the reads are; a refused ordinal goes out of line for its breadcrumb.
NDIS_STATUS mibOrdTblSetRefused(MibOrdinalTable* table, ULONG ordinal);
inline NDIS_STATUS mibOrdTblSet(MibOrdinalTable* table, ULONG ordinal, ULONG value) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblSetRefused(table, ordinal);
  WriteLongRelease(&table->values[ordinal], static_cast<LONG>(value));
  return NDIS_STATUS_SUCCESS;
}
// The out value is read again after the atomic step, so it may include other
// processors' changes.
// Inline as the reads are; a refused ordinal goes out of line for its breadcrumb (0 for
// the value form).
NDIS_STATUS mibOrdTblIncrementRefused(MibOrdinalTable* table, ULONG ordinal);
inline NDIS_STATUS mibOrdTblInterlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend,
                                                 ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblIncrementRefused(table, ordinal);
  volatile LONG* v = &table->values[ordinal];
  InterlockedExchangeAdd(v, addend);
  if (outValue != nullptr) *outValue = static_cast<ULONG>(ReadLongAcquire(v));
  return NDIS_STATUS_SUCCESS;
}
// Value form: the value the atomic add produced.
inline ULONG mibOrdTblInterlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]] {
    mibOrdTblIncrementRefused(table, ordinal);
    return 0;
  }
  return static_cast<ULONG>(InterlockedAdd(&table->values[ordinal], addend));
}
// The unlocked forms: a read and a write of the word (for words one processor changes at
// a time); inline, a refused ordinal out of line (0 for the value form).
NDIS_STATUS mibOrdTblUnlockedIncrementRefused(MibOrdinalTable* table, ULONG ordinal);
inline NDIS_STATUS mibOrdTblUnlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend,
                                              ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblUnlockedIncrementRefused(table, ordinal);
  volatile LONG* v = &table->values[ordinal];
  const ULONG next = static_cast<ULONG>(ReadLongAcquire(v)) + static_cast<ULONG>(addend);
  WriteLongRelease(v, static_cast<LONG>(next));
  if (outValue != nullptr) *outValue = static_cast<ULONG>(ReadLongAcquire(v));
  return NDIS_STATUS_SUCCESS;
}
inline ULONG mibOrdTblUnlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend) {
  ULONG value = 0;
  mibOrdTblUnlockedIncrement(table, ordinal, addend, &value);
  return value;
}
NDIS_STATUS mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal, ULONG ignored, ULONG* outValue);
NDIS_STATUS mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue);
ULONG mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal);
NDIS_STATUS mibOrdTblUnlockedDecrement(MibOrdinalTable* table, ULONG ordinal);
NDIS_STATUS mibOrdTblInterlockedBitSet(MibOrdinalTable* table, ULONG ordinal, ULONG bits);
NDIS_STATUS mibOrdTblInterlockedBitClear(MibOrdinalTable* table, ULONG ordinal, ULONG bits);

// The plain forms take no lock; the locked forms take the variable-length table's locker
// (a raise to DISPATCH_LEVEL). A set that needs a larger buffer allocates from the pool
// (STATUS_INSUFFICIENT_RESOURCES when it cannot).
// A value pointer stays valid only until the next set of the slot that needs a larger
// buffer: callers that share a slot hold the table's locker.
MibVarLenOrdinalTable* mibOrdVarLenTblConstruct();
NDIS_STATUS mibOrdVarLenTblInitialize(MibVarLenOrdinalTable* table, ULONG highestSlot, const char* name);
void mibOrdVarLenTblFree(MibVarLenOrdinalTable* table);
NDIS_STATUS mibOrdVarLenTblGet(MibVarLenOrdinalTable* table, ULONG slot, void** outValue);
void* mibOrdVarLenTblGet(MibVarLenOrdinalTable* table, ULONG slot);
// Copies exactly `length` bytes of the value, for a caller that holds the table's locker:
// nothing is handed out to be written, so a kept copy of the slot stays current. A slot
// that is unset or holds fewer bytes is refused with STATUS_UNSUCCESSFUL (no breadcrumb).
NDIS_STATUS mibOrdVarLenTblRead(MibVarLenOrdinalTable* table, ULONG slot, ULONG length, void* destination);
NDIS_STATUS mibOrdVarLenTblSet(MibVarLenOrdinalTable* table, ULONG slot, ULONG length, const void* source);
NDIS_STATUS mibOrdVarLenTblReset(MibVarLenOrdinalTable* table, ULONG slot, ULONG size);
// Copies exactly `length` bytes; a slot that is unset or holds fewer bytes is refused with
// STATUS_UNSUCCESSFUL, the destination untouched.
NDIS_STATUS mibOrdVarLenTblGetLocked(Mib* mib, ULONG slot, ULONG length, void* destination);
NDIS_STATUS mibOrdVarLenTblSetLocked(Mib* mib, ULONG slot, ULONG length, const void* source);
// mibOrdVarLenTblGetLocked into a destination the caller keeps with `copy`, under a lock
// of the caller's that covers both: while the slot's generation is the one of the last
// copy, the destination already holds the value and nothing is copied or locked. Same
// results; a refused copy is not kept. The unchanged check is inline (below the MIB).

// Registry tables: filled from the configuration at PASSIVE_LEVEL while the MIB is built,
// then read (and a few integers overwritten) without a lock.
MibRegIntTable* mibRegTblConstruct();
NDIS_STATUS mibRegTblInitialize(MibRegIntTable* table, ULONG highestIndex, NDIS_HANDLE configurationHandle,
                                const char* name, const RegIntRow* rows);
void mibRegTblFree(MibRegIntTable* table);
// The reads are inline; a refused index goes out of line for its breadcrumb.
NDIS_STATUS mibRegTblGetRefused(MibRegIntTable* table, ULONG index);
inline NDIS_STATUS mibRegTblGet(MibRegIntTable* table, ULONG index, ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || index > table->highestIndex || outValue == nullptr)
    [[unlikely]] return mibRegTblGetRefused(table, index);
  *outValue = table->values[index];
  return NDIS_STATUS_SUCCESS;
}
inline ULONG mibRegTblGet(MibRegIntTable* table, ULONG index) {  // 0 for a refused index
  ULONG value = 0;
  mibRegTblGet(table, index, &value);
  return value;
}
NDIS_STATUS mibRegTblSetInt(MibRegIntTable* table, ULONG index, ULONG value);

MibRegStrTable* mibRegStrTblConstruct();
NDIS_STATUS mibRegStrTblInitialize(MibRegStrTable* table, ULONG highestIndex, NDIS_HANDLE configurationHandle,
                                   const char* name, const RegStrRow* rows);
void mibRegStrTblFree(MibRegStrTable* table);
// None for a refused index.
RegStrValue* mibRegStrTblGet(MibRegStrTable* table, ULONG index);

// The host-command table: filled while the lower MAC starts (PASSIVE_LEVEL), then read
// without a lock from any flow.
MibHostCmdTable* mibMhiffTblConstruct();
NDIS_STATUS mibMhiffTblInitialize(MibHostCmdTable* table, ULONG highestCommandId, const char* name);
void mibMhiffTblFree(MibHostCmdTable* table);
NDIS_STATUS mibMhiffTblSet(MibHostCmdTable* table, ULONG row, ULONG commandId, const MhiffCommandEntry* entry);
// None for an id above the highest or a row above 1.
// Inline; a refusal goes out of line for its breadcrumb.
MhiffCommandEntry* mibMhiffTblGetEntryRefused();
inline MhiffCommandEntry* mibMhiffTblGetEntry(MibHostCmdTable* table, ULONG commandId, ULONG row) {
  if (table == nullptr || row >= kMibHostCmdRows || table->rows[row] == nullptr ||
      commandId > table->highestCommandId) [[unlikely]]
    return mibMhiffTblGetEntryRefused();
  return &table->rows[row][commandId];
}
// The fixed length from row 0; an id above the highest leaves `length` as it is.
NDIS_STATUS mibMhiffTblGetCmdLen(MibHostCmdTable* table, ULONG commandId, USHORT* length);

// ---- Container -----------------------------------------------------------------------
struct MibDescriptor {
  char name[kMibNameLength];
  NDIS_HANDLE configurationHandle;
  ULONG registryIntegers;     // N: rows of the registry integer table (0 = none)
  ULONG registryStrings;      // N: rows of the registry string table (0 = none)
  ULONG ordinals;             // N: highest ordinal (0 = none)
  ULONG varLenOrdinals;       // N: highest slot (0 = none)
  ULONG hostCommands;         // N: highest host-command id (0 = none)
  ULONG bssRecordSize;        // 0 = no BSS table
  ULONG stationRecordSize;    // 0 = no station table
  ULONG keyRecordSize;        // 0 = no key table
  const RegIntRow* registryIntegerRows;
  const RegStrRow* registryStringRows;
  const MibFieldEntry* bssFields;  // may be absent
  const MibFieldEntry* stationFields;
  const MibFieldEntry* keyFields;
  ULONG channelTableWanted;
};

struct Mib {
  char name[kMibNameLength];
  MibBssTable* bssTable;
  MibStationTable* staTable;
  MibOrdinalTable* ordTable;
  MibVarLenOrdinalTable* varLenTable;
  MibRegIntTable* regIntTable;
  MibRegStrTable* regStrTable;
  MibChannelTable* chTable;
  MibKeyTable* keyTable;
  MibHostCmdTable* hostCmdTable;
};

// Builds (from the layer's descriptor) and frees the MIB with all its tables, at
// PASSIVE_LEVEL while the adapter is initialised and halted. mibConstruct gives the
// record or none; mibInitialize 0, or the failing table's status (the tables made before
// it stay for mibFree).
Mib* mibConstruct();
NDIS_STATUS mibInitialize(Mib* mib, const MibDescriptor* descriptor);
void mibFree(Mib* mib);

// Table accessors: no lock, any IRQL. 0, or STATUS_UNSUCCESSFUL without a MIB or output.
NDIS_STATUS mibGetOrdTbl(Mib* mib, MibOrdinalTable** out);
NDIS_STATUS mibGetBssTbl(Mib* mib, MibBssTable** out);
NDIS_STATUS mibGetStaTbl(Mib* mib, MibStationTable** out);
NDIS_STATUS mibGetOrdVarLenTbl(Mib* mib, MibVarLenOrdinalTable** out);
NDIS_STATUS mibGetRegTbl(Mib* mib, MibRegIntTable** out);
NDIS_STATUS mibGetRegStrTbl(Mib* mib, MibRegStrTable** out);
NDIS_STATUS mibGetChTbl(Mib* mib, MibChannelTable** out);
NDIS_STATUS mibGetKeyTbl(Mib* mib, MibKeyTable** out);
NDIS_STATUS mibGetMhiffTbl(Mib* mib, MibHostCmdTable** out);
// Value forms: the table, or none.
MibOrdinalTable* mibGetOrdTbl(Mib* mib);
MibBssTable* mibGetBssTbl(Mib* mib);
MibStationTable* mibGetStaTbl(Mib* mib);
MibVarLenOrdinalTable* mibGetOrdVarLenTbl(Mib* mib);
MibRegIntTable* mibGetRegTbl(Mib* mib);
MibRegStrTable* mibGetRegStrTbl(Mib* mib);
MibChannelTable* mibGetChTbl(Mib* mib);
MibKeyTable* mibGetKeyTbl(Mib* mib);
inline MibHostCmdTable* mibGetMhiffTbl(Mib* mib) {  // inline: the send road's per-command read
  if (mib != nullptr) [[likely]] return mib->hostCmdTable;
  MibHostCmdTable* t = nullptr;
  mibGetMhiffTbl(mib, &t);
  return t;
}

// Table names: the prefix followed by the MIB name, cut to 31 characters.
void mibFormTableName(char* out, const char* prefix, const char* mibName);

// ---- Lock requests (inline) ---------------------------------------------------------
inline NDIS_STATUS imibAquireTblLock(Mib* mib, MibLockRequest* request) {
  if (mib_detail::named(mib) == nullptr || request == nullptr) [[unlikely]]
    return mibLockRequestRefused("imibAquireTblLock");
  if (MibSpinLockRecord* own = mib_detail::named(request->ownLock)) {
#if !defined(NDEBUG)
    mibCheckOwnLockOrder(mib);
#endif
    KIRQL old;
    KeAcquireSpinLock(&own->lock, &old);
    own->savedIrql = old;
  }
  // Taken in this order, released in the reverse one.
  constexpr const char* kEnter = "mibTblLockerEnterWrite";
  if (auto* t = mib_detail::named(request->bssTable)) mib_detail::enterWrite(t->locker, kEnter);
  if (auto* t = mib_detail::named(request->staTable)) mib_detail::enterWrite(t->locker, kEnter);
  if (auto* t = mib_detail::named(request->keyTable)) mib_detail::enterWrite(t->locker, kEnter);
  if (auto* t = mib_detail::named(request->varLenTable)) mib_detail::enterWrite(t->locker, kEnter);
  if (auto* t = mib_detail::named(request->chTable)) mib_detail::enterWrite(t->locker, kEnter);
  return NDIS_STATUS_SUCCESS;
}

inline NDIS_STATUS imibReleaseTblLock(Mib* mib, MibLockRequest* request) {
  if (mib_detail::named(mib) == nullptr || request == nullptr) [[unlikely]]
    return mibLockRequestRefused("imibReleaseTblLock");
  constexpr const char* kLeave = "mibTblLockerLeaveWrite";
  if (auto* t = mib_detail::named(request->chTable)) mib_detail::leaveWrite(t->locker, kLeave);
  if (auto* t = mib_detail::named(request->varLenTable)) mib_detail::leaveWrite(t->locker, kLeave);
  if (auto* t = mib_detail::named(request->keyTable)) mib_detail::leaveWrite(t->locker, kLeave);
  if (auto* t = mib_detail::named(request->staTable)) mib_detail::leaveWrite(t->locker, kLeave);
  if (auto* t = mib_detail::named(request->bssTable)) mib_detail::leaveWrite(t->locker, kLeave);
  if (MibSpinLockRecord* own = mib_detail::named(request->ownLock)) KeReleaseSpinLock(&own->lock, own->savedIrql);
  return NDIS_STATUS_SUCCESS;
}

// ---- Kept copies (inline check) ------------------------------------------------------
// The copy and the refusals of mibOrdVarLenTblRefreshLocked.
NDIS_STATUS mibOrdVarLenTblRefreshCopy(Mib* mib, ULONG slot, ULONG length, void* destination, MibVarLenCopy* copy);
inline NDIS_STATUS mibOrdVarLenTblRefreshLocked(Mib* mib, ULONG slot, ULONG length, void* destination,
                                                MibVarLenCopy* copy) {
  if (mib != nullptr && copy != nullptr && destination != nullptr && copy->valid) {
    const MibVarLenOrdinalTable* table = mib->varLenTable;
    if (table != nullptr && table->slots != nullptr && slot <= table->highestSlot &&
        copy->generation == ReadLongAcquire(&table->slots[slot].generation))
      return NDIS_STATUS_SUCCESS;
  }
  return mibOrdVarLenTblRefreshCopy(mib, slot, length, destination, copy);
}

inline NDIS_STATUS imibAquireTblLock(Mib* mib, MibLockRequest* request, ULONG, const char*) {
  return imibAquireTblLock(mib, request);
}

inline NDIS_STATUS imibReleaseTblLock(Mib* mib, MibLockRequest* request, ULONG, const char*) {
  return imibReleaseTblLock(mib, request);
}

// ---- BSS table: the kept iterator ----------------------------------------------------
// The snapshot of mibBssTblGetAllRecords into the caller's iterator, which the caller
// keeps (no allocation); the caller holds the BSS table's locker. 0 with the live records
// of the type, or STATUS_UNSUCCESSFUL (the iterator empty) when there is none.
NDIS_STATUS mibBssTblGetAllRecordsInto(MibBssTable* table, ULONG type, MibRecordIterator* iterator);
