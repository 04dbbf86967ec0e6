// The station table: one record per peer, keyed by MAC address. Index 0 is the access
// point, the two indexes above the free range the ports' broadcast records, and the
// other peers take indexes from the free-index ring.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

namespace {

// Finds, adds and releases station records through a hash index that stores record indexes, not
// pointers. An add first probes the hash for the address, then claims an index, fills the header,
// links it into the hash and runs the field constructors. A release undoes the header side and
// leaves the hash alone, so the delete methods rebuild the hash afterwards. Apart from the hash,
// lookups have a shortcut through apIndex, which the adds set and the releases clear. Nothing here
// takes the table's locker, so each sequence relies on its caller holding it.
constexpr UCHAR kBroadcastAddress[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kMacLength = 6;
static_assert(sizeof(MibStationEntryHeader::macAddress) == kMacLength);  // the key the hash is rebuilt from

// hashKey of a MAC address.
inline ULONG macHash(const UCHAR* k) {
  // A polynomial in 7 with the first byte lowest: 02:00:00:00:00:01 gives 2 + 1 * 16807 = 16809.
  // The largest sum, 255 * 19608 = 5000040, fits a ULONG. It has to agree with the hash used at
  // insertion, or the inline probes below would start in the wrong place and miss.
  return ULONG{k[0]} + ULONG{k[1]} * 7u + ULONG{k[2]} * 49u + ULONG{k[3]} * 343u + ULONG{k[4]} * 2401u +
         ULONG{k[5]} * 16807u;
}

// The key comparison of the hash index.
inline bool keyMatches(const MibStationTable* table, const UCHAR* key, ULONG recordIndex) {
  // maxRecords is itself a usable index, the top broadcast record, hence > and not >=.
  if (recordIndex > table->maxRecords) {
    dbgLogBreadcrumb("staTblKeyCompare", __LINE__);
    return false;
  }
  return std::memcmp(table->headers[recordIndex].macAddress, key, kMacLength) == 0;
}

// Callback the hash index runs for a candidate record; userData is the table that
// mibStaTblInitialize put in the HashParameters. It compares the address alone, not the valid word
// or the port, so the two broadcast records both match the same key.
ULONG staTblKeyCompare(void* userData, const void* key, ULONG keyLength, ULONG recordIndex) {
  auto* table = static_cast<MibStationTable*>(userData);
  if (keyLength != kMacLength) {
    BREADCRUMB();
    return 0;
  }
  return keyMatches(table, static_cast<const UCHAR*>(key), recordIndex) ? 1 : 0;
}

// Every header, the broadcast records at the top included: maxRecords + 1 of them.
ULONG headerCount(const MibStationTable* table) { return table->maxRecords + 1; }

// Runs the field constructors on the record's storage. Address and type are read back from the
// header, so callers must fill both before calling.
void constructRecord(MibStationTable* table, MibStationEntryHeader& h, ULONG index) {
  MibStationInit init{};
  std::memcpy(init.macAddress, h.macAddress, kMacLength);
  init.index = static_cast<UCHAR>(index);
  init.type = h.type;
  mibRecordTblConstructBody(table, h.record, &init);
  // A new record is idle for nobody yet.
  if (index < 64) {
    // Marks the slot in all four words, so each transmit object visits a new station at least
    // once; index 3 sets 0x8 in each. The bound of 64 keeps the shift within the width of the
    // word.
    for (ULONG64& visit : table->txVisit) visit |= 1ull << index;
    table->liveSlots |= 1ull << index;
  }
}

}  // namespace

// Zeroed memory leaves the pointers null, which the checks in mibStaTblFree rely on when
// initialisation stopped early.
MibStationTable* mibStaTblConstruct() { return mibAllocateZeroed<MibStationTable>(__func__, __LINE__); }

NDIS_STATUS mibStaTblInitialize(MibStationTable* table, ULONG recordSize, const char* name) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Zero would mean that index 0 is the access point, so the zeroed field needs an explicit "none"
  // before any lookup.
  table->apIndex = -1;
  if (!mibRecordTblAllocate(table, kMibStaMaxRecords, recordSize)) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The table passes itself as the callback's user data, so its address must stay the same for as
  // long as the hash exists.
  const HashParameters hp{kMibStaHashProbeLimit, kMibStaHashSize, kMibStaHashSecondModulus, staTblKeyCompare, table};
  const NDIS_STATUS status =
      mibRecordTblInitIndexes(table, name, hp, kMibStaRingCount, kMibStaRingFirst, kMibLockRankStation);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Once stored, the accessor belongs to the table: mibStaTblFree frees it along with the rest.
NDIS_STATUS mibStaTblSetFldAccesor(MibStationTable* table, MibFieldAccessor* accessor) {
  return mibRecordTblSetFldAccessor(table, accessor, __func__, __LINE__);
}

// Ends the live records of both ports, then frees the indexes, the storage, the accessor and last
// the table itself.
void mibStaTblFree(MibStationTable* table) {
  if (table == nullptr) {
    BREADCRUMB();
    return;
  }
  // The records go first because releasing one still needs its header, the free-index ring and the
  // accessor's destructors. A table that is not usable skips this and only gives back what it
  // managed to allocate.
  if (mibRecordTblUsable(table)) {
    mibStaTblDeleteAllRecords(table, nullptr, kMibTypeStationPort);
    mibStaTblDeleteAllRecords(table, nullptr, kMibTypePanPort);
  }
  mibRecordTblFreeIndexes(table);
  if (table->headers != nullptr) OsFreeMemory(table->headers);
  if (table->storage != nullptr) OsFreeMemory(table->storage);
  mibFldAccessorFree(table->fieldAccessor);
  OsFreeMemory(table);
}

NDIS_STATUS mibStaTblSetFreeIndexCount(MibStationTable* table, ULONG count) {
  // The ring takes indexes 1 to count and the broadcast records the two above it, so count + 2
  // must still be a valid index. With maxRecords 32, a count of 30 passes (broadcast records at 31
  // and 32) and 31 is refused.
  if (table == nullptr || count == 0 || count + 2 > table->maxRecords) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A fresh ring counts all its indexes as free, so replacing one with indexes still out would
  // hand a live station's index to a second peer.
  if (table->freeIndexes != nullptr && table->freeIndexes->inUse != 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ResourceManager* ring = nullptr;
  // The new ring is built before the old one is destroyed, so a failure here leaves the table with
  // its previous ring.
  NDIS_STATUS status = resourceMgrConstructAndInit(count, kMibStaRingFirst, &ring);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  resourceMgrDestruct(table->freeIndexes);
  table->freeIndexes = ring;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibStaTblGetLookup(MibStationTable* table, const UCHAR* macAddress, ULONG exact, void** outRecord,
                               UCHAR* outIndex) {
  // The breadcrumb name is that of the inline mibStaTblGet, through which callers get here.
  if (!mibRecordTblLookupArgs(table, macAddress, outRecord, "mibStaTblGet", __LINE__)) return STATUS_UNSUCCESSFUL;
  ULONG index;
  // Bit 0 of the first byte marks a group address. Such addresses, broadcast included, go to the
  // hash even with exact 0 and so do not yield the access point's record.
  if (exact == 0 && table->apIndex >= 0 && (macAddress[0] & 1) == 0) {
    index = static_cast<ULONG>(table->apIndex);
  } else {
    // The first record of the address along its probe sequence (hashLookup's walk, with
    // the key comparison inline).
    index = kHashEmptySlot;
    // Returning false moves the walk on to the next candidate, returning true ends it; index keeps
    // the match.
    hashProbe(table->hash, macHash(macAddress), [table, macAddress, &index](ULONG i) {
      if (!keyMatches(table, macAddress, i)) return false;
      index = i;
      return true;
    });
    // An unknown address is an ordinary outcome and leaves no breadcrumb.
    if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  }
  *outRecord = table->headers[index].record;
  if (outIndex != nullptr) *outIndex = static_cast<UCHAR>(index);
  return NDIS_STATUS_SUCCESS;
}

// Unlike mibStaTblGetLookup this never consults apIndex, so an address without a record of its own
// is a miss even while an access point is set.
NDIS_STATUS mibStaTblGetExact(MibStationTable* table, const UCHAR* macAddress, ULONG type, void** outRecord,
                              UCHAR* outIndex) {
  if (!mibRecordTblLookupArgs(table, macAddress, outRecord, __func__, __LINE__)) return STATUS_UNSUCCESSFUL;
  // The probe sequence of the address, past records of the same address on the other port.
  ULONG found = kHashEmptySlot;
  hashProbe(table->hash, macHash(macAddress), [table, macAddress, type, &found](ULONG index) {
    if (index > table->maxRecords) return false;
    const MibStationEntryHeader& h = table->headers[index];
    // The port has to be tested inside the walk: both broadcast records sit under one key, and
    // stopping at the first could return the other port's. The valid test also passes over
    // released headers, which keep their old address.
    if (h.valid == 0 || std::memcmp(h.macAddress, macAddress, kMacLength) != 0 || !mibTypeMatches(type, h.type))
      return false;
    found = index;
    return true;
  });
  if (found == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  *outRecord = table->headers[found].record;
  if (outIndex != nullptr) *outIndex = static_cast<UCHAR>(found);
  return NDIS_STATUS_SUCCESS;
}

// Returns the slot's storage without looking at the valid word, so a free slot also yields a
// pointer. Callers have to know that the index is live.
NDIS_STATUS mibStaTblGetByIdx(MibStationTable* table, ULONG index, void** outRecord) {
  if (outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = nullptr;
  if (!mibRecordTblUsable(table) || index > table->maxRecords) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = table->headers[index].record;
  return NDIS_STATUS_SUCCESS;
}

// Needs no table: the record itself carries a link to its header, and the address is copied from
// there. A null link is refused.
NDIS_STATUS mibStaTblGetRecKeys(const void* record, UCHAR* outMacAddress) {
  if (record == nullptr || outMacAddress == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* header = static_cast<const MibStationEntryHeader*>(mibReadLink(record));
  if (header == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(outMacAddress, header->macAddress, kMacLength);
  return NDIS_STATUS_SUCCESS;
}

// The walk covers the top of the table too, so the port's broadcast record appears among the
// results next to its peers.
NDIS_STATUS mibStaTblGetAllRecords(MibStationTable* table, ULONG type, MibRecordIterator** outIterator) {
  if (!mibRecordTblUsable(table) || outIterator == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outIterator = nullptr;
  return mibRecordTblSnapshot(
      table, headerCount(table), [type](const MibStationEntryHeader& h) { return mibTypeMatches(type, h.type); },
      WDRV_STATUS_NO_STATION, outIterator, __func__, __LINE__);
}

NDIS_STATUS mibStaTblGetAllRecordsInto(MibStationTable* table, ULONG type, MibRecordIterator* iterator) {
  if (!mibRecordTblUsable(table) || iterator == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibRecordTblFill(
      table, headerCount(table), [type](const MibStationEntryHeader& h) { return mibTypeMatches(type, h.type); },
      iterator);
  // An empty result is reported as a status, matching the allocating form, so callers need not
  // test the count.
  return iterator->count ? NDIS_STATUS_SUCCESS : WDRV_STATUS_NO_STATION;
}

NDIS_STATUS mibStaTblGetFldRefused(MibStationTable* table, ULONG fieldIndex, void* record, void** outField) {
  return mibRecordTblGetFld(table, fieldIndex, record, outField, "mibStaTblGetFld", __LINE__);
}

NDIS_STATUS mibStaTblGetFldOffset(MibStationTable* table, ULONG fieldIndex, ULONG* outOffset) {
  if (!mibRecordTblUsable(table) || outOffset == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return mibFldAccessorGetFldOffset(table->fieldAccessor, fieldIndex, outOffset);
}

// The index leaves the ring here, but its header is not marked. The caller must set inUse to 1, or
// mibStaTblReleaseRecord would not give the index back.
NDIS_STATUS mibStaTblFindEmptyRecord(MibStationTable* table, ULONG* outIndex) {
  return mibRecordTblFindEmptyRecord(table, outIndex, __func__, __LINE__);
}

// Finds the record of an address or creates it at the next ring index; outNew tells the two apart.
// For an address already present, setAsAp has no effect and the record keeps its type.
NDIS_STATUS mibStaTblAdd(MibStationTable* table, const UCHAR* macAddress, ULONG setAsAp, ULONG type, UCHAR* outNew,
                         void** outRecord, UCHAR* outIndex) {
  if (!mibRecordTblUsable(table) || macAddress == nullptr || outNew == nullptr || outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG freeSlot;
  // On a miss freeSlot receives the place where the key belongs. It holds only while the hash is
  // unchanged, so nothing between here and hashInsertAt may insert or rebuild.
  ULONG index = hashFind(table->hash, macAddress, kMacLength, &freeSlot);
  if (index != kHashEmptySlot) {
    // A record of the other type is still returned; the mismatch only leaves a breadcrumb.
    if (table->headers[index].type != type) BREADCRUMB();
    *outNew = 0;
    *outRecord = table->headers[index].record;
    if (outIndex != nullptr) *outIndex = static_cast<UCHAR>(index);
    return NDIS_STATUS_SUCCESS;
  }
  if (table->freeIndexes == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  NDIS_STATUS status = mibStaTblFindEmptyRecord(table, &index);
  if (status != NDIS_STATUS_SUCCESS) return status;
  MibStationEntryHeader& h = table->headers[index];
  // Tells mibStaTblReleaseRecord that this index has to go back to the ring.
  h.inUse = 1;
  // Any non-zero value means live; the stride serves as that value.
  h.valid = table->stride;
  h.type = type;
  std::memcpy(h.macAddress, macAddress, kMacLength);
  status = hashInsertAt(table->hash, freeSlot, index);
  *outNew = 1;
  *outRecord = h.record;
  if (outIndex != nullptr) *outIndex = static_cast<UCHAR>(index);
  constructRecord(table, h, index);
  if (setAsAp != 0) table->apIndex = static_cast<LONG>(index);
  return status;
}

// Swaps type and setAsAp on the way through. Both are ULONG, so the compiler does not notice a
// call that has them in the wrong order for the overload it picks.
NDIS_STATUS mibStaTblAdd(MibStationTable* table, const UCHAR* macAddress, ULONG type, ULONG setAsAp, UCHAR* outNew,
                         void** outRecord) {
  return mibStaTblAdd(table, macAddress, setAsAp, type, outNew, outRecord, nullptr);
}

// Claims one particular index from a ring that only gives out its front entry, by turning the ring
// until that index comes up. With 1, 2, 3, 4 free and 3 wanted, 1 and 2 go to the back, 3 is kept,
// and the ring continues 4, 1, 2.
NDIS_STATUS mibStaTblEditRecord(MibStationTable* table, ULONG index, MibStationEntryHeader** outHeader) {
  if (table == nullptr || outHeader == nullptr || index > table->maxRecords) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ResourceManager* ring = table->freeIndexes;
  if (ring == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG taken = 0;
  NDIS_STATUS status = resourceMgrAllocate(ring, &taken);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Each attempt moves one free index from the front of the ring to its back.
  ULONG attempts = 0;
  while (taken != index) {
    if (resourceMgrFree(ring, taken) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // An index that is in use, or that the ring does not hold, such as 0, never comes up, so the
    // turning needs a limit. The last index taken was given back just above, so giving up leaves
    // none claimed.
    if (attempts == ring->size + 2) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    status = resourceMgrAllocate(ring, &taken);
    if (status != NDIS_STATUS_SUCCESS) return status;
    ++attempts;
  }
  table->headers[index].inUse = 1;
  *outHeader = &table->headers[index];
  return NDIS_STATUS_SUCCESS;
}

// Adds a station-port record at an index the caller chooses, which must be a free one of the ring.
// If the address already has a record, that one is returned and outIndex may differ from the index
// asked for.
NDIS_STATUS mibStaTblAddByIdx(MibStationTable* table, const UCHAR* macAddress, ULONG, ULONG, ULONG index,
                              UCHAR* outNew, void** outRecord, UCHAR* outIndex) {
  if (!mibRecordTblUsable(table) || macAddress == nullptr || outNew == nullptr || outRecord == nullptr ||
      outIndex == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG freeSlot;
  const ULONG found = hashFind(table->hash, macAddress, kMacLength, &freeSlot);
  if (found != kHashEmptySlot) {
    if (table->headers[found].type != kMibTypeStationPort) BREADCRUMB();
    *outNew = 0;
    *outRecord = table->headers[found].record;
    *outIndex = static_cast<UCHAR>(found);
    return NDIS_STATUS_SUCCESS;
  }
  MibStationEntryHeader* header = nullptr;
  // This turns the ring but leaves the hash untouched, so freeSlot is still good for the insertion
  // below.
  NDIS_STATUS status = mibStaTblEditRecord(table, index, &header);
  if (status != NDIS_STATUS_SUCCESS) return status;
  header->valid = table->stride;
  header->type = kMibTypeStationPort;
  std::memcpy(header->macAddress, macAddress, kMacLength);
  status = hashInsertAt(table->hash, freeSlot, index);
  *outNew = 1;
  *outRecord = header->record;
  *outIndex = static_cast<UCHAR>(index);
  constructRecord(table, *header, *outIndex);
  return status;
}

// Adds the access point at index 0, which lies outside the ring: inUse stays 0 and a release does
// not hand the index to the ring.
NDIS_STATUS mibStaTblAddAP(MibStationTable* table, const UCHAR* macAddress, ULONG setAsAp, ULONG, UCHAR* outNew,
                           void** outRecord, UCHAR* outIndex) {
  if (!mibRecordTblUsable(table) || macAddress == nullptr || outNew == nullptr || outRecord == nullptr ||
      outIndex == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG freeSlot;
  const ULONG found = hashFind(table->hash, macAddress, kMacLength, &freeSlot);
  if (found != kHashEmptySlot) {
    // A repeated add of the same access point succeeds with the existing record. The address under
    // any other index, or with the other type, is refused, since callers count on index 0.
    if (found == 0 && table->headers[0].type == kMibTypeStationPort) {
      *outNew = 0;
      *outRecord = table->headers[0].record;
      *outIndex = 0;
      return NDIS_STATUS_SUCCESS;
    }
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MibStationEntryHeader& h = table->headers[0];
  // Another access point's record still lives at index 0: taking it over would construct
  // its fields again without destructing them.
  if (h.valid != 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(h.macAddress, macAddress, kMacLength);
  h.type = kMibTypeStationPort;
  // The hash entry comes before the valid word, so a failed insertion leaves index 0 not live and
  // open to another attempt.
  NDIS_STATUS status = hashInsertAt(table->hash, freeSlot, 0);
  if (status != NDIS_STATUS_SUCCESS) return status;
  *outNew = 1;
  *outRecord = h.record;
  *outIndex = 0;
  h.valid = table->stride;
  constructRecord(table, h, *outIndex);
  if (setAsAp != 0) table->apIndex = *outIndex;
  return NDIS_STATUS_SUCCESS;
}

// Sets up a broadcast record at a fixed index above the ring. Calling it again for a live record
// returns that record without constructing it or entering it in the hash a second time.
NDIS_STATUS mibStaTblAddBcast(MibStationTable* table, ULONG index, ULONG type, void** outRecord) {
  if (!mibRecordTblUsable(table) || outRecord == nullptr || index > table->maxRecords) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MibStationEntryHeader& h = table->headers[index];
  std::memcpy(h.macAddress, kBroadcastAddress, kMacLength);
  h.type = type;
  if (h.valid != 0) {
    *outRecord = h.record;
    return NDIS_STATUS_SUCCESS;
  }
  // Inserts without searching first: the other port's record has the same key, and a search would
  // find that one instead.
  NDIS_STATUS status = hashInsert(table->hash, kBroadcastAddress, kMacLength, index);
  if (status != NDIS_STATUS_SUCCESS) return status;
  h.valid = table->stride;
  constructRecord(table, h, index);
  *outRecord = h.record;
  return NDIS_STATUS_SUCCESS;
}

// Ends one record but does not touch the hash, which still names the index afterwards. Callers
// must rebuild it, as mibStaTblDelete does.
NDIS_STATUS mibStaTblReleaseRecord(MibStationTable* table, ULONG index, MibStationEntryHeader* header,
                                   void* destructorArgument) {
  // The header must be the index's own: a mismatched pair would end one record while
  // freeing (or forgetting as the access point) another's index.
  if (table == nullptr || table->headers == nullptr || index > table->maxRecords || header != &table->headers[index]) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Turns off the shortcut, or lookups with exact 0 would keep returning the released record for
  // every individual address.
  if (table->apIndex >= 0 && static_cast<ULONG>(table->apIndex) == index) table->apIndex = -1;
  // Index 0 and the broadcast indexes have inUse 0 and must not enter the ring, where they would
  // be given to ordinary peers.
  if (header->inUse == 1) {
    if (resourceMgrFree(table->freeIndexes, index) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    header->inUse = 0;
  }
  if (table->fieldAccessor != nullptr)
    mibFldAccessorCallAllFldDestr(table->fieldAccessor, header->record, destructorArgument);
  header->valid = 0;
  // The txVisit bits of the slot stay as they are; the transmit fetch clears those itself.
  if (index < 64) table->liveSlots &= ~(1ull << index);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibStaTblDelete(MibStationTable* table, const UCHAR* macAddress, void* destructorArgument) {
  if (!mibRecordTblUsable(table) || macAddress == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Takes the first match along the probe sequence, so for the broadcast address it ends one
  // port's record, not both.
  const ULONG index = hashLookup(table->hash, macAddress, kMacLength);
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  mibStaTblReleaseRecord(table, index, &table->headers[index], destructorArgument);
  // Emptying a single slot could cut off other addresses whose probe sequence runs through it, so
  // the whole index is rebuilt from the headers.
  return mibRecordTblRehash<&MibStationEntryHeader::macAddress>(table, headerCount(table));
}

NDIS_STATUS mibStaTblDeleteAllRecords(MibStationTable* table, void* destructorArgument, ULONG type) {
  if (!mibRecordTblUsable(table)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The access point's record is of the station-port type, so deleting just the PAN records keeps
  // the shortcut. Otherwise it is dropped up front, even if no record turns out to match.
  if (type != kMibTypePanPort) table->apIndex = -1;
  ULONG live = 0;
  // The lambda passes each header with its own index, the pairing mibStaTblReleaseRecord insists
  // on, and hands the same destructorArgument to the field destructors of each record.
  return mibRecordTblDeleteOfType<&MibStationEntryHeader::macAddress>(
      table, headerCount(table), type,
      [table, destructorArgument](ULONG i, MibStationEntryHeader& h) {
        mibStaTblReleaseRecord(table, i, &h, destructorArgument);
      },
      &live, __func__, __LINE__);
}
