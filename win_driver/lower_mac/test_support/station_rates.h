// The rates link quality keeps in a station record, for tests and benches of the send road
// that run without link quality: data at rate word 3 (54 Mbit/s), management at response
// rate 13 (6 Mbit/s).
//
// Test support of the lower MAC: never linked into a driver.
#pragma once

#include "win_driver/lower_mac/link_quality/tlc.h"
#include "win_driver/framework/mib_tables.h"
#include "win_driver/lower_mac/data_path/mtx.h"

namespace lmtest {

// Writes those rates into the rate field of station `record` of `table`; the caller holds
// the table's lock. Returns the field written, or null when the record has none.
inline StationRateRecord* SetStationRates(MibStationTable* table, void* record) {
  void* field = nullptr;
  if (mibStaTblGetFld(table, kMmacStaFieldRate, record, &field) != NDIS_STATUS_SUCCESS || !field) return nullptr;
  *mLinkQualCommitRecord(field) = {0, 0, 3, 13};
  return mLinkQualCommitRecord(field);
}

}  // namespace lmtest
