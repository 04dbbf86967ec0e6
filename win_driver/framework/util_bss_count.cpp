// The BSS count ordinal.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/util.h"

void utilUpdateBssCountOrdinal(MibBssTable* table, MibOrdinalTable* ordinals) {
  ULONG count = 0;
  if (table && table->headers) {
    for (ULONG i = 0; i < table->maxRecords; i++)
      count += table->headers[i].valid != 0 && table->headers[i].type == kMibTypeStationPort;
  }
  mibOrdTblSet(ordinals, kUtilOrdBssTableCount, count);
}
