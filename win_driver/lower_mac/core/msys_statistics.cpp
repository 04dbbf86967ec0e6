// Clearing of the lower MAC's statistics ordinals named by the diagnostic ordinal map, for
// the adapter-statistics set.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

// Diagnostic ordinal id ranges cleared, end excluded.
struct IdRange {
  ULONG first;
  ULONG end;
};
constexpr IdRange kStatisticsRanges[] = {
    {0xF001, 0xF05C}, {0xF300, 0xF304}, {0xF400, 0xF46A}, {0xF500, 0xF50B}, {0xF700, 0xF704}, {0xFC00, 0xFCEB},
};

}  // namespace

NDIS_STATUS prvMsysClearTable(MsysService* s, const MsvOrdinalMap* map, ULONG first, ULONG end) {
  Mib* mib = s ? msysMib(s) : nullptr;
  if (!mib || !mib->ordTable || !map) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (ULONG id = first; id < end; id++) {
    const MsvOrdinalRow* row = msvOrdinalMapLookup(map, id);
    if (!row) {
      dbgLogBreadcrumb("ordinalGetData", __LINE__);
      continue;
    }
    // Upper-MAC rows are the upper MAC's to clear; variable-length values are not counters.
    if (row->macHalf != kMsvLowerMac || row->varLength != 0 || !msvOrdinalRowNamed(row)) continue;
    if (mibOrdTblSet(mib->ordTable, row->ordinal, 0) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      result = STATUS_UNSUCCESSFUL;
    }
  }
  return result;
}

NDIS_STATUS prvMsysClearExtOrdinals(MsysService* s) {
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (const IdRange& range : kStatisticsRanges) {
    if (prvMsysClearTable(s, msvOrdinalMap(), range.first, range.end) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      result = STATUS_UNSUCCESSFUL;
    }
  }
  return result;
}
