// The BSS count ordinal.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/util.h"

// Tests every slot up to maxRecords, as an invalid one may precede a valid one; a missing table or
// header array still stores 0.
NDIS_STATUS utilUpdateBssCountOrdinal(MibBssTable* table, MibOrdinalTable* ordinals) {
  if (!ordinals) return STATUS_UNSUCCESSFUL;
  ULONG count = 0;
  if (table && table->headers) {
    for (ULONG i = 0; i < table->maxRecords; i++)
      count += table->headers[i].valid != 0 && table->headers[i].type == kMibTypeStationPort;
  }
  return mibOrdTblSet(ordinals, MIB_BSS_TABLE_COUNT, count);
}
