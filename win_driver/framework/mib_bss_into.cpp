// The BSS table's snapshot into a kept iterator.
#include "win_driver/framework/mib.h"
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
