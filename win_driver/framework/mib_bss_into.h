// The BSS table's queries into a kept iterator, beside mibBssTblGetAllRecordsInto (mib.h).
#pragma once

#include "win_driver/framework/mib.h"

// The snapshot of mibBssTblGetByPartialKeyEx (one BSSID, band and channel) into the
// caller's iterator, which the caller keeps (no allocation); the caller holds the BSS
// table's locker. 0 with the matching live records, or STATUS_UNSUCCESSFUL (the iterator
// empty) when there is none or an argument is missing.
NDIS_STATUS mibBssTblGetByPartialKeyExInto(MibBssTable* table, const MibBssPartialKey* key,
                                           MibRecordIterator* iterator);
