// The BSS table's snapshots into a kept iterator.
#include <cstring>

#include "win_driver/framework/mib.h"
#include "win_driver/framework/mib_bss_into.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

NDIS_STATUS mibBssTblGetAllRecordsInto(MibBssTable* table, ULONG type, MibRecordIterator* iterator) {
  if (!mibRecordTblUsable(table) || iterator == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibRecordTblFill(
      table, table->maxRecords, [type](const MibBssEntryHeader& h) { return mibTypeMatches(type, h.type); }, iterator);
  return iterator->count ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mibBssTblGetByPartialKeyExInto(MibBssTable* table, const MibBssPartialKey* key,
                                           MibRecordIterator* iterator) {
  if (!mibRecordTblUsable(table) || key == nullptr || iterator == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibRecordTblFill(
      table, table->maxRecords,
      [key](const MibBssEntryHeader& h) {
        return h.key[0] == key->band && std::memcmp(h.key + 1, key->bssid, 6) == 0 && h.channel == key->channel;
      },
      iterator);
  return iterator->count ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
