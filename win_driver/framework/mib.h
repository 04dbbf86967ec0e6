// The MIB store of a MAC half: the ordinal, variable-length, registry and host-command
// value tables, and the BSS, station, key and channel record tables with their hash
// indexes, free-index rings, snapshot iterators, field accessors and table lockers. The
// container and the inline lock requests are here; the common parts, the record tables
// and the value tables are in mib_record.h, mib_tables.h and mib_values.h.
//
// Locking: no table operation takes a lock. Callers hold the table's locker (usually
// through a MibLockRequest and imibAquireTblLock) whenever other processors may use the
// same table. Lockers are always taken in the order: the caller's own lock, BSS,
// station, key, variable-length, channel; debug builds stop with a fatal error when a
// thread takes a locker of a MIB out of that order.
#pragma once

#include "win_driver/framework/mib_record.h"
#include "win_driver/framework/mib_tables.h"
#include "win_driver/framework/mib_values.h"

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
