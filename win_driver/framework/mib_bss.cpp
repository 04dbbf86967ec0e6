// The BSS table: one record per BSS heard of, keyed by band, BSSID and SSID, with the
// active, PAN-active and candidate marks.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

namespace {

// The hash calls this for a slot whose record may hold the wanted key. It answers 1 only when all
// key bytes agree, so a shared hash slot alone is no match. An index out of range or a key of
// another length leaves a breadcrumb and counts as a mismatch, which lets the search go on.
ULONG bssTblKeyCompare(void* userData, const void* key, ULONG keyLength, ULONG recordIndex) {
  auto* table = static_cast<MibBssTable*>(userData);
  if (recordIndex >= table->maxRecords || keyLength != kMibBssKeyLength) {
    BREADCRUMB();
    return 0;
  }
  return std::memcmp(table->headers[recordIndex].key, key, kMibBssKeyLength) == 0 ? 1 : 0;
}

// The record index of a caller's key, or kHashEmptySlot; a refused table or key also
// writes the caller's breadcrumb.
ULONG indexOfKey(MibBssTable* table, const MibBssKey* key, const char* function, ULONG line) {
  if (!mibRecordTblUsable(table) || key == nullptr) {
    dbgLogBreadcrumb(function, line);
    return kHashEmptySlot;
  }
  // The caller's key is brought into the stored byte form first, since both the hash and
  // bssTblKeyCompare work on raw bytes.
  UCHAR key43[kMibBssKeyLength];
  mibBssTblFormKey(key, key43);
  return hashLookup(table->hash, key43, kMibBssKeyLength);
}

// The marks are plain pointers into the header array. Left alone, a mark would name whichever BSS
// takes this index next.
void clearMarksOf(MibBssTable* table, const MibBssEntryHeader* header) {
  if (table->active == header) table->active = nullptr;
  if (table->panActive == header) table->panActive = nullptr;
  if (table->candidate == header) table->candidate = nullptr;
}

// Gives the index back, runs the destructors, ends the record's life; the hash is left to
// the caller.
NDIS_STATUS releaseIndex(MibBssTable* table, ULONG index, void* argument) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A failure here is reported but does not stop the release: the destructors still run and the
  // record still ends.
  if (resourceMgrFree(table->freeIndexes, index) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    status = STATUS_UNSUCCESSFUL;
  }
  MibBssEntryHeader* header = &table->headers[index];
  // The destructors run while the header is still valid and its marks still stand; both are
  // cleared only afterwards.
  if (table->fieldAccessor != nullptr) mibFldAccessorCallAllFldDestr(table->fieldAccessor, header->record, argument);
  header->valid = 0;
  clearMarksOf(table, header);
  return status;
}

// Links a new record into its BSSID chain, where its index keeps the chain ascending.
void bssidLink(MibBssTable* table, ULONG index) {
  // The walk holds the address of the link rather than an index, so the head, the middle and the
  // end of a chain need no separate cases. With a chain 2, 7 and a new index 5 it stops at the
  // link of 2, which holds 7; then 5 points to 7 and 2 points to 5.
  USHORT* at = &table->bssidFirst[mibBssBssidBucket(table->headers[index].key)];
  while (*at != kHashEmptySlot && *at < index) at = &table->bssidNext[*at];
  // An index already in the chain must not be linked again: its next link would point to itself
  // and a walk would not end.
  if (*at == index) return;
  table->bssidNext[index] = *at;
  *at = static_cast<USHORT>(index);
}

// The BSSID chains of the live records, as the hash is built again beside them.
void bssidRebuild(MibBssTable* table) {
  // Heads are reset to the end marker, not to zero, because 0 is a real record index.
  for (USHORT& first : table->bssidFirst) first = kHashEmptySlot;
  // Walking from the highest index down and pushing each record at the front leaves the chains
  // ascending, the same order bssidLink keeps. Records 2 and 5 in one bucket: 5 becomes the head,
  // then 2 takes its place with 5 as its next.
  for (ULONG i = table->maxRecords; i-- > 0;) {
    if (table->headers[i].valid == 0) continue;
    USHORT& first = table->bssidFirst[mibBssBssidBucket(table->headers[i].key)];
    table->bssidNext[i] = first;
    first = static_cast<USHORT>(i);
  }
}

NDIS_STATUS deleteIndex(MibBssTable* table, ULONG index, void* argument) {
  // The release comes first because it clears the valid field, by which bssidRebuild tells the
  // records to leave out.
  NDIS_STATUS status = releaseIndex(table, index, argument);
  // The two results are OR-ed, so a failure of either step stays nonzero. The chains are rebuilt
  // whatever the result.
  status |= mibRecordTblRehash<&MibBssEntryHeader::key>(table, table->maxRecords);
  bssidRebuild(table);
  return status;
}

// The queries' snapshot; a refused table or out iterator writes the caller's breadcrumb.
template <typename Match>
NDIS_STATUS query(MibBssTable* table, MibRecordIterator** outIterator, Match match, const char* function,
                  ULONG line) {
  // When refused here the out iterator is not written. Past this check it is cleared before the
  // snapshot is taken.
  if (!mibRecordTblUsable(table) || outIterator == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  *outIterator = nullptr;
  return mibRecordTblSnapshot(table, table->maxRecords, match, STATUS_UNSUCCESSFUL, outIterator, function, line);
}

// The band is compared as a 32-bit number against the stored byte.
bool sameBandAndBssid(const MibBssEntryHeader& h, const MibBssPartialKey* key) {
  // The SSID takes no part, so several records can match: one for each SSID heard under the same
  // band and BSSID.
  return h.key[0] == key->band && std::memcmp(h.key + 1, key->bssid, 6) == 0;
}

using MarkMember = MibBssEntryHeader* MibBssTable::*;

NDIS_STATUS setMark(MibBssTable* table, const MibBssKey* key, MarkMember mark) {
  // A key that is not in the table leaves the present mark as it was.
  const ULONG index = indexOfKey(table, key, __func__, __LINE__);
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  table->*mark = &table->headers[index];
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS setMarkByRecord(MibBssTable* table, void* record, MarkMember mark) {
  // A header is found for a free slot too, so the valid field must be tested before the mark is
  // set.
  MibBssEntryHeader* header = mibBssTblGetHeader(table, record);
  if (header == nullptr || header->valid == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  table->*mark = header;
  return NDIS_STATUS_SUCCESS;
}

// Takes the address of the mark, not its value, so that a mark on an ended record can be cleared
// in the table itself.
NDIS_STATUS getMark(MibBssTable* table, MibBssEntryHeader** mark, void** outRecord) {
  if (table == nullptr || outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = nullptr;
  // An unset mark is an ordinary answer and leaves no breadcrumb.
  if (*mark == nullptr) return STATUS_UNSUCCESSFUL;
  if ((*mark)->valid == 0) {
    *mark = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = (*mark)->record;
  return NDIS_STATUS_SUCCESS;
}

// The value form of a mark's getter: the marked record, or none.
void* markedOrNone(NDIS_STATUS (*get)(MibBssTable*, void**), MibBssTable* table) {
  // Starts as none, because the getter returns without writing it when there is no table; the
  // status is dropped.
  void* record = nullptr;
  get(table, &record);
  return record;
}

}  // namespace

// Byte layout: band at 0, BSSID at 1 to 6, SSID length at 7 to 10, SSID from 11. A four-letter
// SSID gives 4 at byte 7 and its letters at 11 to 14, with zeros after them.
void mibBssTblFormKey(const MibBssKey* key, UCHAR* out43) {
  // Keys are compared over their full length, so the bytes behind a short SSID must be the same
  // each time.
  std::memset(out43, 0, kMibBssKeyLength);
  out43[0] = static_cast<UCHAR>(key->band);
  std::memcpy(out43 + 1, key->bssid, 6);
  // A length of 0 or above 32 is stored as length 0 with no SSID bytes, so such keys differ only
  // by band and BSSID.
  if (key->ssidLength >= 1 && key->ssidLength <= 32) {
    const ULONG n = key->ssidLength;
    // Only the lowest length byte is written; the three above it stay zero from the clearing, and
    // mibBssTblGetActiveKey reads all four as one number.
    out43[7] = static_cast<UCHAR>(n);
    std::memcpy(out43 + 11, key->ssid, n);
  }
}

MibBssTable* mibBssTblConstruct() { return mibAllocateZeroed<MibBssTable>(__func__, __LINE__); }

NDIS_STATUS mibBssTblInitialize(MibBssTable* table, ULONG recordSize, const char* name, ULONG maxRecords) {
  // The upper bound matters beyond memory use: the BSSID chains store record indexes as 16-bit
  // numbers beside an end marker.
  if (table == nullptr || maxRecords == 0 || maxRecords > kMibBssMaxRecords) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  table->maxRecords = maxRecords;
  table->stride = mibRecordStride(recordSize);
  // One block holds the record slots followed by the headers, each with one more place than
  // maxRecords. mibBssTblGetHeader depends on the slots being evenly spaced by the stride.
  const SIZE_T slots = static_cast<SIZE_T>(maxRecords + 1) * table->stride;
  SIZE_T bytes = slots + sizeof(MibBssEntryHeader) * (maxRecords + 1);
  // Only a table of the full record count is raised to the minimum size; a smaller one gets just
  // what it needs.
  if (maxRecords == kMibBssMaxRecords && bytes < kMibBssStorageMinimum) bytes = kMibBssStorageMinimum;
  table->storage = static_cast<UCHAR*>(OsAllocateMemory(bytes));
  if (table->storage == nullptr) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  table->storageBytes = bytes;
  // Pool memory comes unzeroed. Clearing it makes every header start as not valid.
  std::memset(table->storage, 0, bytes);
  table->headers = reinterpret_cast<MibBssEntryHeader*>(table->storage + slots);
  for (USHORT& first : table->bssidFirst) first = kHashEmptySlot;
  // The table itself is handed over as the compare function's user data, so it must stay at its
  // address as long as the hash lives.
  const HashParameters hp{kMibBssHashProbeLimit, kMibBssHashSize, kMibBssHashSecondModulus, bssTblKeyCompare, table};
  // On failure the storage is not freed here; it stays in the table for mibBssTblFree.
  const NDIS_STATUS status = mibRecordTblInitIndexes(table, name, hp, maxRecords, 0, kMibLockRankBss);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mibBssTblInitialize(MibBssTable* table, ULONG recordSize, const char* name) {
  return mibBssTblInitialize(table, recordSize, name, kMibBssMaxRecords);
}

NDIS_STATUS mibBssTblSetFldAccesor(MibBssTable* table, MibFieldAccessor* accessor) {
  return mibRecordTblSetFldAccessor(table, accessor, __func__, __LINE__);
}

void mibBssTblFree(MibBssTable* table) {
  if (table == nullptr) {
    BREADCRUMB();
    return;
  }
  // A table whose initialisation stopped early skips the record deletion, but what it did get is
  // still freed below.
  if (mibRecordTblUsable(table) && table->freeIndexes != nullptr)
    mibBssTblDeleteAllRecords(table, kMibAllTypes, nullptr);
  // The order matters: deleting the records needs the free indexes, the storage and the field
  // accessor, so these go only after it, and the table record last.
  mibRecordTblFreeIndexes(table);
  if (table->storage != nullptr) OsFreeMemory(table->storage);
  mibFldAccessorFree(table->fieldAccessor);
  OsFreeMemory(table);
}

NDIS_STATUS mibBssTblFindEmptyRecord(MibBssTable* table, ULONG* outIndex) {
  return mibRecordTblFindEmptyRecord(table, outIndex, __func__, __LINE__);
}

NDIS_STATUS mibBssTblAdd(MibBssTable* table, const MibBssKey* key, ULONG channel, ULONG, ULONG type, UCHAR* outNew,
                         void** outRecord) {
  if (!mibRecordTblUsable(table) || key == nullptr || outNew == nullptr || outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR key43[kMibBssKeyLength];
  mibBssTblFormKey(key, key43);
  ULONG freeSlot;
  // One search answers both questions: the index of a known key, or the hash slot where a new one
  // can go.
  ULONG index = hashFind(table->hash, key43, kMibBssKeyLength, &freeSlot);
  if (index != kHashEmptySlot) {
    // A BSS heard again keeps its record, type and body; only the channel is refreshed and the
    // flags are cleared. The caller sees 0 in outNew.
    MibBssEntryHeader& h = table->headers[index];
    h.channel = channel;
    h.flags = 0;
    *outNew = 0;
    *outRecord = h.record;
    return NDIS_STATUS_SUCCESS;
  }
  if (table->freeIndexes == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A record the hash cannot index would be unreachable by key; refuse it up front.
  if (freeSlot == table->hash->size) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The index is taken only after the hash is known to have room, so the refusal above has none to
  // give back.
  NDIS_STATUS status = mibBssTblFindEmptyRecord(table, &index);
  if (status != NDIS_STATUS_SUCCESS) return status;
  MibBssEntryHeader& h = table->headers[index];
  // Any nonzero value marks the record live; the tests in this table compare the field with zero.
  h.valid = table->stride;
  h.channel = channel;
  h.type = type;
  h.flags = 0;
  // The key must be in the header before bssidLink, which picks the bucket from it.
  std::memcpy(h.key, key43, kMibBssKeyLength);
  // The free slot found above still holds because nothing has touched the hash since. The caller's
  // locker must cover the whole call.
  hashInsertAt(table->hash, freeSlot, index);
  bssidLink(table, index);
  *outNew = 1;
  *outRecord = h.record;
  // The body is constructed last, when the record can already be found by key and through its
  // BSSID chain.
  mibRecordTblConstructBody(table, h.record, nullptr);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibBssTblAdd(MibBssTable* table, const MibBssKey* key, ULONG channel, ULONG type, UCHAR* outNew,
                         void** outRecord) {
  return mibBssTblAdd(table, key, channel, 0, type, outNew, outRecord);
}

NDIS_STATUS mibBssTblGetByBssKey(MibBssTable* table, const MibBssKey* key, ULONG* outFlags, void** outRecord) {
  if (outRecord == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = nullptr;
  // The out record is already cleared, so a failed lookup leaves none there. The flags are
  // optional and are written only on success.
  const ULONG index = indexOfKey(table, key, __func__, __LINE__);
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  *outRecord = table->headers[index].record;
  if (outFlags != nullptr) *outFlags = table->headers[index].flags;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibBssTblGetByBssKey(MibBssTable* table, const MibBssKey* key, void** outRecord, ULONG* outFlags) {
  return mibBssTblGetByBssKey(table, key, outFlags, outRecord);
}

NDIS_STATUS mibBssTblFindRecord(MibBssTable* table, const MibBssKey* key, void** outRecord, ULONG* outFlags) {
  return mibBssTblGetByBssKey(table, key, outFlags, outRecord);
}

// The number in this form is not used: it gives field 0. The form with the field index in second
// place reaches the others.
NDIS_STATUS mibBssTblGetFieldByBssKey(MibBssTable* table, const MibBssKey* key, ULONG, void** outField) {
  return mibBssTblGetFieldByBssKey(table, ULONG{0}, key, outField);
}

NDIS_STATUS mibBssTblGetFieldByBssKey(MibBssTable* table, ULONG fieldIndex, const MibBssKey* key, void** outField) {
  if (outField == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outField = nullptr;
  void* record = nullptr;
  if (mibBssTblGetByBssKey(table, key, nullptr, &record) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  return mibBssTblGetFld(table, fieldIndex, record, outField);
}

NDIS_STATUS mibBssTblDelete(MibBssTable* table, const MibBssKey* key, void* destructorArgument) {
  const ULONG index = indexOfKey(table, key, __func__, __LINE__);
  if (index == kHashEmptySlot) return STATUS_UNSUCCESSFUL;
  // The record's memory stays in the storage block, so an old record pointer remains readable but
  // may later belong to another BSS.
  return deleteIndex(table, index, destructorArgument);
}

// The pointer type picks the form: a MibBssKey pointer goes to the deletion by key, another
// non-const object pointer comes here.
NDIS_STATUS mibBssTblDelete(MibBssTable* table, void* record, void* destructorArgument) {
  MibBssEntryHeader* header = mibBssTblGetHeader(table, record);
  if (header == nullptr || header->valid == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The headers form one array, so the distance from its start is the record index.
  return deleteIndex(table, static_cast<ULONG>(header - table->headers), destructorArgument);
}

NDIS_STATUS mibBssTblDeleteAllRecords(MibBssTable* table, ULONG type, void* destructorArgument) {
  if (!mibRecordTblUsable(table)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The marks go by type: station port clears active and candidate, PAN port clears the PAN mark,
  // another type clears all three. This happens even if no record of the type exists.
  if (type == kMibTypeStationPort) {
    table->active = nullptr;
    table->candidate = nullptr;
  } else if (type == kMibTypePanPort) {
    table->panActive = nullptr;
  } else {
    table->active = table->panActive = table->candidate = nullptr;
  }
  ULONG live = 0;
  // The status of each releaseIndex is dropped here; an index that could not be given back shows
  // only as its breadcrumb.
  const NDIS_STATUS status = mibRecordTblDeleteOfType<&MibBssEntryHeader::key>(
      table, table->maxRecords, type,
      [table, destructorArgument](ULONG i, MibBssEntryHeader&) { releaseIndex(table, i, destructorArgument); }, &live,
      __func__, __LINE__);
  // The chains are rebuilt once after all the releases, not once per record as in deleteIndex.
  bssidRebuild(table);
  if (live == 0) return STATUS_UNSUCCESSFUL;
  return status;
}

NDIS_STATUS mibBssTblGetFld(MibBssTable* table, ULONG fieldIndex, void* record, void** outField) {
  return mibRecordTblGetFld(table, fieldIndex, record, outField, __func__, __LINE__);
}

// Gives the header of a free slot as well, so callers test its valid field. A refusal leaves no
// breadcrumb here; that is left to them.
MibBssEntryHeader* mibBssTblGetHeader(MibBssTable* table, const void* record) {
  if (!mibRecordTblUsable(table) || record == nullptr) return nullptr;
  // The record's place in the storage block names its header: nothing is read in front of
  // a pointer that may not be one of the table's records.
  const auto first = reinterpret_cast<uintptr_t>(mibSlotBody(table->storage, table->stride, 0));
  const auto at = reinterpret_cast<uintptr_t>(record);
  // The lower bound is tested first, as the unsigned difference would wrap. With a stride of 256,
  // an offset of 512 is record 2, while 520 leaves a remainder of 8 and is refused.
  if (at < first || (at - first) % table->stride != 0) return nullptr;
  const uintptr_t index = (at - first) / table->stride;
  // The spare slot behind the last record also fits the stride, but has no usable index.
  return index < table->maxRecords ? &table->headers[index] : nullptr;
}

NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, ULONG, ULONG type, MibRecordIterator** outIterator) {
  return query(table, outIterator,
               [type](const MibBssEntryHeader& h) { return mibTypeMatches(type, h.type); }, __func__, __LINE__);
}

NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, ULONG type, MibRecordIterator** outIterator) {
  return mibBssTblGetAllRecords(table, 0, type, outIterator);
}

NDIS_STATUS mibBssTblGetByChannelAndBand(MibBssTable* table, ULONG channel, ULONG band,
                                         MibRecordIterator** outIterator) {
  // The channel is the one given at the latest mibBssTblAdd, so a BSS heard again elsewhere moves
  // to the other channel's result.
  return query(table, outIterator,
               [channel, band](const MibBssEntryHeader& h) { return h.channel == channel && h.key[0] == band; },
               __func__, __LINE__);
}

NDIS_STATUS mibBssTblGetByChannelAndBand(MibBssTable* table, ULONG channel, ULONG band, ULONG,
                                         MibRecordIterator** outIterator) {
  return mibBssTblGetByChannelAndBand(table, channel, band, outIterator);
}

NDIS_STATUS mibBssTblGetByPartialKey(MibBssTable* table, const MibBssPartialKey* key,
                                     MibRecordIterator** outIterator) {
  // The key is checked here because query sees only the match function, which reads the key for
  // each record it tests.
  if (key == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return query(
      table, outIterator, [key](const MibBssEntryHeader& h) { return sameBandAndBssid(h, key); }, __func__, __LINE__);
}

NDIS_STATUS mibBssTblGetByPartialKeyEx(MibBssTable* table, const MibBssPartialKey* key,
                                       MibRecordIterator** outIterator) {
  if (key == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return query(
      table, outIterator,
      [key](const MibBssEntryHeader& h) { return sameBandAndBssid(h, key) && h.channel == key->channel; }, __func__,
      __LINE__);
}

NDIS_STATUS mibBssTblSetActive(MibBssTable* table, const MibBssKey* key) {
  return setMark(table, key, &MibBssTable::active);
}
NDIS_STATUS mibBssTblSetPanActive(MibBssTable* table, const MibBssKey* key) {
  return setMark(table, key, &MibBssTable::panActive);
}
NDIS_STATUS mibBssTblSetCandidate(MibBssTable* table, const MibBssKey* key) {
  return setMark(table, key, &MibBssTable::candidate);
}
NDIS_STATUS mibBssTblSetPanActive(MibBssTable* table, void* record) {
  return setMarkByRecord(table, record, &MibBssTable::panActive);
}
NDIS_STATUS mibBssTblSetCandidate(MibBssTable* table, void* record) {
  return setMarkByRecord(table, record, &MibBssTable::candidate);
}

// Takes away the mark only; the record stays in the table and can still be found by its key.
NDIS_STATUS mibBssTblUnSetActive(MibBssTable* table) {
  if (table == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  table->active = nullptr;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS mibBssTblUnSetPanActive(MibBssTable* table) {
  if (table == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  table->panActive = nullptr;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS mibBssTblUnSetCandidate(MibBssTable* table) {
  if (table == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  table->candidate = nullptr;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibBssTblGetActive(MibBssTable* table, void** outRecord) {
  // The table is tested before getMark is called, since the address of the mark is formed from it.
  return table == nullptr ? (BREADCRUMB(), STATUS_UNSUCCESSFUL) : getMark(table, &table->active, outRecord);
}
NDIS_STATUS mibBssTblGetPanActive(MibBssTable* table, void** outRecord) {
  return table == nullptr ? (BREADCRUMB(), STATUS_UNSUCCESSFUL) : getMark(table, &table->panActive, outRecord);
}
NDIS_STATUS mibBssTblGetCandidate(MibBssTable* table, void** outRecord) {
  return table == nullptr ? (BREADCRUMB(), STATUS_UNSUCCESSFUL) : getMark(table, &table->candidate, outRecord);
}
// The parameter type of markedOrNone selects the two-argument getter, so this is not a call to
// itself.
void* mibBssTblGetActive(MibBssTable* table) { return markedOrNone(mibBssTblGetActive, table); }
void* mibBssTblGetPanActive(MibBssTable* table) { return markedOrNone(mibBssTblGetPanActive, table); }
void* mibBssTblGetCandidate(MibBssTable* table) { return markedOrNone(mibBssTblGetCandidate, table); }

NDIS_STATUS mibBssTblGetActiveFld(MibBssTable* table, ULONG fieldIndex, void** outField) {
  if (table == nullptr || outField == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void* record = nullptr;
  // Having no active BSS is a plain failure without a breadcrumb, and outField is then not
  // written.
  if (getMark(table, &table->active, &record) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  return mibBssTblGetFld(table, fieldIndex, record, outField);
}

void* mibBssTblGetActiveFld(MibBssTable* table, ULONG fieldIndex) {
  // Stays none when there is no active BSS or the field getter writes nothing.
  void* field = nullptr;
  mibBssTblGetActiveFld(table, fieldIndex, &field);
  return field;
}

BOOLEAN mibBssTblIsActiveKey(MibBssTable* table, const MibBssKey* key) {
  if (table == nullptr || key == nullptr) {
    BREADCRUMB();
    return FALSE;
  }
  // The mark's valid field is not tested here; this relies on releaseIndex clearing the marks of a
  // record that ends.
  if (table->active == nullptr) return FALSE;
  UCHAR key43[kMibBssKeyLength];
  // Formed as at insertion, so stray bytes behind the caller's SSID do not spoil the comparison.
  mibBssTblFormKey(key, key43);
  return std::memcmp(table->active->key, key43, kMibBssKeyLength) == 0 ? TRUE : FALSE;
}

NDIS_STATUS mibBssTblGetActiveKey(MibBssTable* table, MibBssKey* outKey) {
  if (table == nullptr || outKey == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (table->active == nullptr) return STATUS_UNSUCCESSFUL;
  const UCHAR* k = table->active->key;
  // Clears the SSID bytes behind the copied length, so the caller gets no leftovers.
  std::memset(outKey, 0, sizeof(*outKey));
  std::memcpy(outKey->bssid, k + 1, 6);
  outKey->band = k[0];
  ULONG length = 0;
  // Copied bytewise because offset 7 is not aligned for a 32-bit read. The low byte comes first,
  // matching what mibBssTblFormKey stored.
  std::memcpy(&length, k + 7, 4);
  // Keeps the copy below within the 32 SSID bytes that a key holds.
  if (length > 32) length = 32;
  outKey->ssidLength = length;
  std::memcpy(outKey->ssid, k + 11, length);
  return NDIS_STATUS_SUCCESS;
}
