// The Mib container: builds the tables a layer's descriptor asks for, hands them out and
// frees them.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

namespace {

// Builds an accessor from a field table; none when it cannot be built.
NDIS_STATUS buildAccessor(const MibFieldEntry* fields, MibFieldAccessor** out) {
  *out = nullptr;
  MibFieldAccessor* accessor = nullptr;
  NDIS_STATUS status = mibFldAccessorConstruct(&accessor);
  if (status == NDIS_STATUS_SUCCESS) status = mibFldAccessorInitialize(accessor, fields);
  // Reached after a failure of either step. *out stays null, which is what mibInitialize tests,
  // and the status goes back to it as well.
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mibFldAccessorFree(accessor);
    return status;
  }
  *out = accessor;
  return NDIS_STATUS_SUCCESS;
}

// Gives the lockers of one MIB's tables the same group, the address of the MIB. It has to follow
// the table's initialisation, which creates the locker.
void joinGroup(MibTableLocker* locker, const Mib* mib) {
  if (locker != nullptr) locker->group = mib;
}

}  // namespace

// The zeroed members matter: a table the descriptor does not ask for stays null, and mibFree and
// the getters read it as such.
Mib* mibConstruct() { return mibAllocateZeroed<Mib>(__func__, __LINE__); }

// Works through the descriptor in a fixed order; a zero count or record size means that the table
// is not wanted. After a failure the MIB may be partly built, and the caller still has to pass it
// to mibFree.
NDIS_STATUS mibInitialize(Mib* mib, const MibDescriptor* d) {
  if (mib == nullptr || d == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // An empty name is replaced before any table is built, because every table name formed below
  // includes it.
  mibCopyName(mib->name, d->name[0] != '\0' ? d->name : "unknown");
  char name[kMibNameLength];
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;

  // Each step builds its table and stores it in the MIB only once it is complete; a table
  // whose initialisation failed is freed at once, the ones before it stay for mibFree.
#define MIB_STEP_FAILED(freeFn, table) \
  do {                                 \
    BREADCRUMB();                      \
    freeFn(table);                     \
    return status;                     \
  } while (0)

  if (d->registryIntegers != 0) {
    MibRegIntTable* t = mibRegTblConstruct();
    // The comma expression writes the breadcrumb and then yields the status to return. There is no
    // table to free yet, so MIB_STEP_FAILED is not used.
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "RegTbl ", mib->name);
    status = mibRegTblInitialize(t, d->registryIntegers, d->configurationHandle, name, d->registryIntegerRows);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibRegTblFree, t);
    // From here on mibFree owns the table. Storing it earlier would let mibFree free it a second
    // time after a failed step.
    mib->regIntTable = t;
  }
  if (d->registryStrings != 0) {
    MibRegStrTable* t = mibRegStrTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "RegStrTbl ", mib->name);
    status = mibRegStrTblInitialize(t, d->registryStrings, d->configurationHandle, name, d->registryStringRows);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibRegStrTblFree, t);
    mib->regStrTable = t;
  }
  if (d->hostCommands != 0) {
    MibHostCmdTable* t = mibMhiffTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "MhiffTbl ", mib->name);
    status = mibMhiffTblInitialize(t, d->hostCommands, name);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibMhiffTblFree, t);
    mib->hostCmdTable = t;
  }
  if (d->bssRecordSize != 0) {
    MibBssTable* t = mibBssTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "BssTbl ", mib->name);
    status = mibBssTblInitialize(t, d->bssRecordSize, name);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibBssTblFree, t);
    // The BSS, station, key, variable-length ordinal and channel tables join the group; the
    // registry, host command and fixed ordinal tables do not.
    joinGroup(t->locker, mib);
    mib->bssTable = t;
    // The table is already stored, and a failed accessor does not end the initialisation. The
    // table then stays without one: mibRecordTblGetFld refuses it, and mibRecordTblConstructBody
    // only zeroes new records.
    if (d->bssFields != nullptr) {
      MibFieldAccessor* accessor = nullptr;
      status = buildAccessor(d->bssFields, &accessor);
      if (accessor != nullptr) mibBssTblSetFldAccesor(t, accessor);
    }
  }
  if (d->stationRecordSize != 0) {
    MibStationTable* t = mibStaTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "StaTbl ", mib->name);
    status = mibStaTblInitialize(t, d->stationRecordSize, name);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibStaTblFree, t);
    joinGroup(t->locker, mib);
    mib->staTable = t;
    if (d->stationFields != nullptr) {
      MibFieldAccessor* accessor = nullptr;
      // This status lasts only until the next wanted table overwrites it. If the station accessor
      // fails and a key table is built after it, the caller sees the key table's result.
      status = buildAccessor(d->stationFields, &accessor);
      if (accessor != nullptr) mibStaTblSetFldAccesor(t, accessor);
    }
  }
  if (d->keyRecordSize != 0) {
    MibKeyTable* t = mibKeyTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "keyTbl ", mib->name);
    status = mibKeyTblInitialize(t, d->keyRecordSize, name);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibKeyTblFree, t);
    joinGroup(t->locker, mib);
    mib->keyTable = t;
    if (d->keyFields != nullptr) {
      MibFieldAccessor* accessor = nullptr;
      status = buildAccessor(d->keyFields, &accessor);
      // The accessor now belongs to the table, so mibInitialize does not free it.
      if (accessor != nullptr) mibKeyTblSetFldAccesor(t, accessor);
    }
  }
  // These tables have no field accessor, so the status after this step is that of the
  // initialisation alone.
  if (d->ordinals != 0) {
    MibOrdinalTable* t = mibOrdTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "OrdTbl ", mib->name);
    status = mibOrdTblInitialize(t, d->ordinals, name);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibOrdTblFree, t);
    mib->ordTable = t;
  }
  if (d->varLenOrdinals != 0) {
    MibVarLenOrdinalTable* t = mibOrdVarLenTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    mibFormTableName(name, "OrdVarLenTbl ", mib->name);
    status = mibOrdVarLenTblInitialize(t, d->varLenOrdinals, name);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibOrdVarLenTblFree, t);
    joinGroup(t->locker, mib);
    mib->varLenTable = t;
  }
  // The descriptor gives only a yes or no here, since the table's size is fixed at compile time.
  // It takes no name either.
  if (d->channelTableWanted != 0) {
    MibChannelTable* t = mibChTblConstruct();
    if (t == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    status = mibChTblInitialize(t);
    if (status != NDIS_STATUS_SUCCESS) MIB_STEP_FAILED(mibChTblFree, t);
    joinGroup(t->locker, mib);
    mib->chTable = t;
  }
#undef MIB_STEP_FAILED
  // A failed accessor is reported only when no later step ran.
  return status;
}

// Also serves a MIB whose initialisation stopped half-way, where the tables not reached are still
// null.
void mibFree(Mib* mib) {
  if (mib == nullptr) return;
  if (mib->bssTable != nullptr) mibBssTblFree(mib->bssTable);
  if (mib->staTable != nullptr) mibStaTblFree(mib->staTable);
  if (mib->keyTable != nullptr) mibKeyTblFree(mib->keyTable);
  mibOrdTblFree(mib->ordTable);
  mibOrdVarLenTblFree(mib->varLenTable);
  mibRegTblFree(mib->regIntTable);
  mibRegStrTblFree(mib->regStrTable);
  mibChTblFree(mib->chTable);
  mibMhiffTblFree(mib->hostCmdTable);
  // Comes last, because the table pointers are read from the MIB and the joined lockers hold its
  // address as their group.
  OsFreeMemory(mib);
}

// A null MIB is not an error to the caller: the status is success and *out is null, as for a table
// that was never built, so callers must test the pointer. Only a null out fails. With `always`
// set, the breadcrumb is written on each call, even a successful one. __LINE__ expands to the line
// where the macro is used, so all breadcrumbs of one getter carry the same number.
#define MIB_GETTER_STATUS(fn, Type, member, always)                \
  NDIS_STATUS fn(Mib* mib, Type** out) {                          \
    if (always || mib == nullptr) dbgLogBreadcrumb(#fn, __LINE__); \
    if (out == nullptr) {                                         \
      dbgLogBreadcrumb(#fn, __LINE__);                            \
      return STATUS_UNSUCCESSFUL;                                 \
    }                                                             \
    *out = mib != nullptr ? mib->member : nullptr;                \
    return NDIS_STATUS_SUCCESS;                                   \
  }
// Adds an overload that returns the pointer itself. The call inside it passes two arguments and so
// reaches the status form.
#define MIB_GETTER(fn, Type, member, always)                       \
  MIB_GETTER_STATUS(fn, Type, member, always)                     \
  Type* fn(Mib* mib) {                                            \
    Type* t = nullptr;                                            \
    fn(mib, &t);                                                  \
    return t;                                                     \
  }

// The last argument is `always`: the BSS, registry string and channel table getters leave a
// breadcrumb on each call, the others only for a null argument.
MIB_GETTER(mibGetOrdTbl, MibOrdinalTable, ordTable, false)
MIB_GETTER(mibGetBssTbl, MibBssTable, bssTable, true)
MIB_GETTER(mibGetStaTbl, MibStationTable, staTable, false)
MIB_GETTER(mibGetOrdVarLenTbl, MibVarLenOrdinalTable, varLenTable, false)
MIB_GETTER(mibGetRegTbl, MibRegIntTable, regIntTable, false)
MIB_GETTER(mibGetRegStrTbl, MibRegStrTable, regStrTable, true)
MIB_GETTER(mibGetChTbl, MibChannelTable, chTable, true)
MIB_GETTER(mibGetKeyTbl, MibKeyTable, keyTable, false)
MIB_GETTER_STATUS(mibGetMhiffTbl, MibHostCmdTable, hostCmdTable, false)  // value form inline
#undef MIB_GETTER
#undef MIB_GETTER_STATUS
