// Record machinery shared by the MIB's record tables: hash index, free-index ring,
// record links, snapshot iterators, field accessors and table lockers.
#include <new>

#include "win_driver/framework/block_cache.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

namespace {

// Stores a new zeroed object of the pool in *out (none on failure).
template <typename T>
NDIS_STATUS constructInto(T** out, const char* function, ULONG line) {
  // The breadcrumb carries the function name and line passed in, so the trace points to the public
  // constructor and not to this template.
  if (out == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  *out = mibAllocateZeroed<T>(function, line);
  return *out != nullptr ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

// ---- Hash index ----------------------------------------------------------------------
namespace {

// Powers of seven modulo 2^32, built at compile time for key positions 0 to 63.
struct PowersOfSeven {
  ULONG p[64];
  constexpr PowersOfSeven() : p{} {
    ULONG v = 1;
    for (ULONG i = 0; i < 64; ++i) {
      p[i] = v;
      // The product is exact up to 7^11 = 1977326743 and wraps from 7^12 on. Unsigned wrapping is
      // well defined and matches the running product hashKey uses for long keys.
      v *= 7u;
    }
  }
};
constexpr PowersOfSeven kPowersOfSeven;

}  // namespace

// All three paths compute the same polynomial, and only its evaluation depends on the length. The
// bytes 1, 2, 3 give 1 + 14 + 147 = 162. For six bytes the sum is at most 255 * 19608 = 5000040,
// so that path cannot overflow.
ULONG hashKey(const void* key, ULONG keyLength) {
  const UCHAR* k = static_cast<const UCHAR*>(key);
  ULONG h = 0;
  if (keyLength == 6) {
    // A MAC address, the station table's key: the same sum, unrolled.
    return ULONG{k[0]} + ULONG{k[1]} * 7u + ULONG{k[2]} * 49u + ULONG{k[3]} * 343u + ULONG{k[4]} * 2401u +
           ULONG{k[5]} * 16807u;
  }
  // The limit is the length of the power table; raising it means enlarging the table too.
  if (keyLength <= 64) {
    // Independent products: the loop vectorises.
    for (ULONG i = 0; i < keyLength; ++i) h += static_cast<ULONG>(k[i]) * kPowersOfSeven.p[i];
    return h;
  }
  // Longer keys build the power as they go, with the same 32-bit wrapping as the table.
  ULONG power = 1;
  for (ULONG i = 0; i < keyLength; ++i) {
    h += static_cast<ULONG>(k[i]) * power;
    power *= 7u;
  }
  return h;
}

NDIS_STATUS hashConstructAndInit(const HashParameters* parameters, HashIndex** out) {
  if (out == nullptr || parameters == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = nullptr;
  // Checked before anything is allocated and after *out is nulled, so a refusal leaves the caller
  // with a null index and nothing to free.
  if (parameters->size == 0 || parameters->secondModulus == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* hash = static_cast<HashIndex*>(OsAllocateZeroedMemory(sizeof(HashIndex)));
  if (hash == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  hash->slots = static_cast<USHORT*>(OsAllocateMemory(sizeof(USHORT) * parameters->size));
  if (hash->slots == nullptr) {
    BREADCRUMB();
    // The half-built index is released here, because the caller gets no pointer through which to
    // free it.
    OsFreeMemory(hash);
    return STATUS_UNSUCCESSFUL;
  }
  hash->probeLimit = parameters->probeLimit;
  hash->size = parameters->size;
  hash->secondModulus = parameters->secondModulus;
  hash->compare = parameters->compare;
  hash->userData = parameters->userData;
  // The slots come from memory that was not zeroed, and zero would in any case mean record 0. They
  // must be set to the empty mark before the first walk, and after size is stored, since hashClear
  // loops up to it.
  hashClear(hash);
  *out = hash;
  return NDIS_STATUS_SUCCESS;
}

void hashFree(HashIndex* hash) {
  if (hash == nullptr) return;
  if (hash->slots != nullptr) OsFreeMemory(hash->slots);
  OsFreeMemory(hash);
}

// Forgets the slots only. Records and headers keep their contents, and a record can be found again
// only after it is reinserted.
void hashClear(HashIndex* hash) {
  for (ULONG i = 0; i < hash->size; ++i) hash->slots[i] = kHashEmptySlot;
}

namespace {

// The slot where the walk of a key's probe sequence stopped: the matching record's, the
// first empty one, or the hash's size.
ULONG walkKey(const HashIndex* hash, const void* key, ULONG keyLength) {
  // The hash value only picks which slots to try. Different keys can share one, so the compare
  // callback decides, and only a result of exactly 1 counts as a match.
  return hashProbe(hash, hashKey(key, keyLength), [hash, key, keyLength](ULONG index) {
    return hash->compare(hash->userData, key, keyLength, index) == 1;
  });
}

// The record index at the slot where a walk stopped; kHashEmptySlot when it found none.
ULONG indexAt(const HashIndex* hash, ULONG slot) { return slot < hash->size ? hash->slots[slot] : kHashEmptySlot; }

}  // namespace

NDIS_STATUS hashInsertAt(HashIndex* hash, ULONG slot, ULONG recordIndex) {
  // A walk that found no room ends at size, which the slot test turns away. The record index must
  // stay below 0xFFFF, both to fit a USHORT and to differ from the empty mark.
  if (hash == nullptr || slot >= hash->size || hash->slots[slot] != kHashEmptySlot || recordIndex >= kHashEmptySlot) {
    dbgLogBreadcrumb("hashInsert", __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  hash->slots[slot] = static_cast<USHORT>(recordIndex);
  return NDIS_STATUS_SUCCESS;
}

// Callers must know that the key is absent. A second insert of the same key would take a later
// slot in the sequence, where lookups stop at the first match and do not reach it.
NDIS_STATUS hashInsert(HashIndex* hash, const void* key, ULONG keyLength, ULONG recordIndex) {
  if (hash == nullptr || key == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The first empty slot of the key's sequence; insert does not look for the key itself.
  return hashInsertAt(hash, hashProbe(hash, hashKey(key, keyLength), [](ULONG) { return false; }), recordIndex);
}

// Looks up and prepares an insert in one walk. On a miss, *outFreeSlot can also be the hash's
// size, when the probe limit ran out without an empty slot; hashInsertAt refuses that value. On a
// match it is left unwritten.
ULONG hashFind(const HashIndex* hash, const void* key, ULONG keyLength, ULONG* outFreeSlot) {
  const ULONG slot = walkKey(hash, key, keyLength);
  const ULONG index = indexAt(hash, slot);
  if (index == kHashEmptySlot) *outFreeSlot = slot;
  return index;
}

ULONG hashLookup(const HashIndex* hash, const void* key, ULONG keyLength) {
  return indexAt(hash, walkKey(hash, key, keyLength));
}

// ---- Free-index ring -----------------------------------------------------------------
NDIS_STATUS resourceMgrConstructAndInit(ULONG count, ULONG firstIndex, ResourceManager** out) {
  if (out == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = nullptr;
  // The last index must stay below 0xFFFF, which the hash uses as its empty mark. A count of 32
  // starting at 1 ends at 32. Zero is tested first because count - 1 would wrap.
  if (count == 0 || firstIndex + count - 1 >= kHashEmptySlot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* manager = static_cast<ResourceManager*>(OsAllocateZeroedMemory(sizeof(ResourceManager)));
  if (manager == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  manager->ring = static_cast<USHORT*>(OsAllocateMemory(sizeof(USHORT) * count));
  if (manager->ring == nullptr) {
    BREADCRUMB();
    OsFreeMemory(manager);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The ring starts full of free indexes in ascending order. Both positions and inUse are already
  // 0 from the zeroed allocation.
  for (ULONG i = 0; i < count; ++i) manager->ring[i] = static_cast<USHORT>(firstIndex + i);
  manager->first = static_cast<USHORT>(firstIndex);
  manager->last = static_cast<USHORT>(firstIndex + count - 1);
  manager->size = count;
  *out = manager;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS resourceMgrAllocate(ResourceManager* manager, ULONG* outIndex) {
  if (manager == nullptr || outIndex == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The two positions are equal both when nothing is taken and when everything is, so only inUse
  // tells these states apart.
  if (manager->inUse >= manager->size) return STATUS_INSUFFICIENT_RESOURCES;
  *outIndex = manager->ring[manager->takePosition];
  // Taking and returning move separately around the ring, so a returned index waits behind the
  // others. With indexes 1 to 3: take 1 and 2, return 1, and the next two takes give 3 and then 1.
  manager->takePosition = static_cast<USHORT>((manager->takePosition + 1) % manager->size);
  ++manager->inUse;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS resourceMgrFree(ResourceManager* manager, ULONG index) {
  // Each taken index must be returned just once. A repeated return would put it in the ring twice
  // and hand it to two holders.
  if (manager == nullptr || manager->inUse == 0 || index < manager->first || index > manager->last) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // With inUse above zero, the entry at this position has already been taken, so no free index is
  // overwritten.
  manager->ring[manager->returnPosition] = static_cast<USHORT>(index);
  manager->returnPosition = static_cast<USHORT>((manager->returnPosition + 1) % manager->size);
  --manager->inUse;
  return NDIS_STATUS_SUCCESS;
}

void resourceMgrDestruct(ResourceManager* manager) {
  if (manager == nullptr) return;
  if (manager->ring != nullptr) OsFreeMemory(manager->ring);
  OsFreeMemory(manager);
}

// ---- Records -------------------------------------------------------------------------
ULONG mibRecordGetLength(const void* record) {
  if (record == nullptr) {
    BREADCRUMB();
    return 0;
  }
  // The eight bytes in front of the body hold a pointer to the length word, so the length is read
  // through the link and not from the body.
  const ULONG* word = *reinterpret_cast<ULONG* const*>(static_cast<const UCHAR*>(record) - kMibRecordLinkSize);
  // A record without a link reads as length 0, the same as a deleted one.
  return word != nullptr ? *word : 0;
}

NDIS_STATUS mibRecordDelete(void* record) {
  if (record == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG* word = *reinterpret_cast<ULONG**>(static_cast<UCHAR*>(record) - kMibRecordLinkSize);
  // Only the length word is cleared, which is enough for iterators to skip the record. The body,
  // the hash slot and the free index are left for the caller to handle.
  if (word != nullptr) *word = 0;
  return NDIS_STATUS_SUCCESS;
}

// ---- Iterators -----------------------------------------------------------------------
// Iterators come and go with every table walk: their blocks are cached.
BlockCache g_iteratorCache{sizeof(MibRecordIterator), 4};

NDIS_STATUS mibRecordIteratorConstruct(MibRecordIterator** out) {
  if (out == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = static_cast<MibRecordIterator*>(blockCacheAllocate(&g_iteratorCache));
  if (*out == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Clears all 8200 bytes (512 entries of 16 plus the two counters), so that a new iterator starts
  // with position and count at 0.
  RtlZeroMemory(*out, sizeof(MibRecordIterator));
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Stops on the first live record at or after the current position and leaves the position there,
// so a caller that wants the next one must step first.
NDIS_STATUS iteratorSeekLive(MibRecordIterator* iterator, void** outRecord) {
  while (iterator->position < iterator->count) {
    void* record = iterator->entries[iterator->position].record;
    // Records deleted since the snapshot have length 0 and are passed over. Entries are pointers,
    // so a record deleted and reused before the walk reaches it is returned with its new contents.
    if (mibRecordGetLength(record) != 0) {
      *outRecord = record;
      return NDIS_STATUS_SUCCESS;
    }
    ++iterator->position;
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

NDIS_STATUS mibRecordIteratorMoveFirst(MibRecordIterator* iterator, void** outRecord) {
  if (iterator == nullptr || outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = nullptr;
  if (iterator->count == 0) return STATUS_UNSUCCESSFUL;
  iterator->position = 0;
  return iteratorSeekLive(iterator, outRecord);
}

NDIS_STATUS mibRecordIteratorMoveNext(MibRecordIterator* iterator, void** outRecord) {
  if (iterator == nullptr || outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = nullptr;
  // At the end the position stays equal to count, so further calls keep failing without running
  // past the entries.
  if (iterator->position >= iterator->count) return STATUS_UNSUCCESSFUL;
  // Steps before looking, so the current record may be deleted during the walk. With three entries
  // and the middle one deleted, the walk returns entry 0, then entry 2, then fails.
  ++iterator->position;
  return iteratorSeekLive(iterator, outRecord);
}

NDIS_STATUS mibRecordIteratorFree(MibRecordIterator* iterator) {
  if (iterator == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The block came from the iterator cache and must go back there, not to OsFreeMemory.
  blockCacheFree(&g_iteratorCache, iterator);
  return NDIS_STATUS_SUCCESS;
}

// ---- Field accessors -----------------------------------------------------------------
NDIS_STATUS mibFldAccessorConstruct(MibFieldAccessor** out) { return constructInto(out, __func__, __LINE__); }

NDIS_STATUS mibFldAccessorInitialize(MibFieldAccessor* accessor, const MibFieldEntry* fieldTable) {
  if (accessor == nullptr || fieldTable == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Up to 256 entries are examined: a full table of 255 fields has its end mark at index 255.
  // Reaching 256 means no end mark was found, and the table is refused.
  ULONG count = 0;
  while (count < kMibMaxFieldEntries + 1 && fieldTable[count].offset != kMibFieldTableEnd) ++count;
  if (count > kMibMaxFieldEntries) {
    BREADCRUMB();
    // After a refusal the accessor has no fields, so field lookups fail and the constructor and
    // destructor passes do nothing.
    accessor->count = 0;
    return STATUS_UNSUCCESSFUL;
  }
  // The entries are copied, so the caller's table need not outlive this call.
  for (ULONG i = 0; i < count; ++i) accessor->entries[i] = fieldTable[i];
  accessor->count = count;
  return NDIS_STATUS_SUCCESS;
}

void mibFldAccessorFree(MibFieldAccessor* accessor) {
  if (accessor != nullptr) OsFreeMemory(accessor);
}

namespace {

// Constructors and destructors share one function type, which lets a single member pointer select
// either of them in callEveryField.
static_assert(std::is_same_v<MibFieldConstructor, MibFieldDestructor>);

// Calls the constructor or the destructor (`which`) of every field that has one.
NDIS_STATUS callEveryField(MibFieldAccessor* accessor, void* record, void* argument,
                           MibFieldConstructor MibFieldEntry::*which, const char* function, ULONG line) {
  if (accessor == nullptr || record == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  // Fields are visited in table order for destruction as well as construction, so a destructor
  // must not count on reverse order.
  for (ULONG i = 0; i < accessor->count; ++i) {
    const MibFieldEntry& e = accessor->entries[i];
    // The callback gets the address of its field inside the body, the record plus the entry's
    // offset, and not the record itself.
    if (e.*which != nullptr) (e.*which)(static_cast<UCHAR*>(record) + e.offset, argument);
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mibFldAccessorCallAllFldConstr(MibFieldAccessor* accessor, void* record, void* initRecord) {
  return callEveryField(accessor, record, initRecord, &MibFieldEntry::constructor, __func__, __LINE__);
}

NDIS_STATUS mibFldAccessorCallAllFldDestr(MibFieldAccessor* accessor, void* record, void* argument) {
  return callEveryField(accessor, record, argument, &MibFieldEntry::destructor, __func__, __LINE__);
}

NDIS_STATUS mibFldAccessorGetFld(MibFieldAccessor* accessor, void* record, ULONG fieldIndex, void** outField) {
  if (outField == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outField = nullptr;
  // fieldIndex is a position in the field table, not a byte offset.
  if (accessor == nullptr || record == nullptr || fieldIndex >= accessor->count) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outField = static_cast<UCHAR*>(record) + accessor->entries[fieldIndex].offset;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibFldAccessorGetFldOffset(MibFieldAccessor* accessor, ULONG fieldIndex, ULONG* outOffset) {
  // On failure *outOffset keeps its old value, unlike the field pointer in mibFldAccessorGetFld,
  // which is nulled.
  if (accessor == nullptr || outOffset == nullptr || fieldIndex >= accessor->count) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outOffset = accessor->entries[fieldIndex].offset;
  return NDIS_STATUS_SUCCESS;
}

// ---- Table lockers -------------------------------------------------------------------
#if !defined(NDEBUG)
namespace {

// The lockers this thread holds, for the order check.
constexpr int kMaxHeldLockers = 32;
// Kept in the order of taking; only the first count entries are meaningful.
struct HeldLockers {
  const MibTableLocker* lockers[kMaxHeldLockers];
  int count;
};
thread_local HeldLockers tHeld;

void noteLockerTaken(const MibTableLocker* locker) {
  for (int i = 0; i < tHeld.count; ++i) {
    const MibTableLocker* held = tHeld.lockers[i];
    // Within one group, ranks must strictly rise: key (3) after station (2) passes, the reverse
    // stops. Equal ranks stop too, which catches taking the same locker twice. The enter functions
    // call this before they spin, so the mistake is reported instead of hanging.
    if (held->group == locker->group && held->rank >= locker->rank)
      sched::Fatal("MIB table locker of rank %u taken while holding rank %u", locker->rank, held->rank);
  }
  // Must precede the store below, which would otherwise write past the 32 entries.
  if (tHeld.count == kMaxHeldLockers) sched::Fatal("too many MIB table lockers held");
  tHeld.lockers[tHeld.count++] = locker;
}

void noteLockerReleased(const MibTableLocker* locker) {
  // Searches from the newest entry and closes the gap on removal, so lockers may be released in
  // any order.
  for (int i = tHeld.count - 1; i >= 0; --i) {
    if (tHeld.lockers[i] == locker) {
      for (int j = i; j + 1 < tHeld.count; ++j) tHeld.lockers[j] = tHeld.lockers[j + 1];
      --tHeld.count;
      return;
    }
  }
  sched::Fatal("MIB table locker released by a thread that does not hold it");
}

// An own lock comes before every table locker of the MIB.
void checkOwnLockOrder(const Mib* mib) {
  for (int i = 0; i < tHeld.count; ++i) {
    // Only lockers whose group is this MIB count; those of another MIB or standing alone do not
    // restrict the caller.
    if (tHeld.lockers[i]->group == mib)
      sched::Fatal("own lock taken while holding a MIB table locker of rank %u", tHeld.lockers[i]->rank);
  }
}

}  // namespace
#endif

void mibCheckOwnLockOrder(const Mib* mib) {
#if !defined(NDEBUG)
  checkOwnLockOrder(mib);
#else
  (void)mib;
#endif
}

NDIS_STATUS mibTblLockerConstructAndInit(MibTableLocker** out, UCHAR rank) {
  if (out == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* locker = static_cast<MibTableLocker*>(OsAllocateMemory(sizeof(MibTableLocker)));
  *out = locker;
  if (locker == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The memory is raw, so the object is constructed in place. This zeroes readers and exclusive,
  // which the shared and exclusive enter functions expect to start at 0.
  new (locker) MibTableLocker{};
  KeInitializeSpinLock(&locker->lock);
  // Only a starting value: entering for write stores the caller's real IRQL here.
  locker->savedIrql = PASSIVE_LEVEL;
  locker->rank = rank;
  // Until the group is changed to a MIB, the locker is its own group, so the order check can only
  // stop it from being taken twice by one thread.
  locker->group = locker;
  return NDIS_STATUS_SUCCESS;
}

void mibTblLockerFree(MibTableLocker* locker) {
  if (locker == nullptr) return;
  // The object was made with placement new, so its destructor is called by hand before the memory
  // goes back to the allocator it came from.
  locker->~MibTableLocker();
  OsFreeMemory(locker);
}

// The breadcrumb names the function passed in, but its line number is the one in this helper.
NDIS_STATUS mibLockRequestRefused(const char* function) {
  dbgLogBreadcrumb(function, __LINE__);
  return STATUS_UNSUCCESSFUL;
}

void mibLockerMissing(const char* function) { dbgLogBreadcrumb(function, __LINE__); }

#if !defined(NDEBUG)
// These two give the inline enter and leave functions in the header a way to reach the per-thread
// list, which is private to this file.
void mibNoteLockerTaken(const MibTableLocker* locker) { noteLockerTaken(locker); }
void mibNoteLockerReleased(const MibTableLocker* locker) { noteLockerReleased(locker); }
#endif
