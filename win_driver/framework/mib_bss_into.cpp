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
  iterator->position = 0;
  iterator->count = 0;
  // The band is compared as a 32-bit number against the stored byte: a larger one matches
  // no record.
  if (key->band > 0xFF) return STATUS_UNSUCCESSFUL;
  UCHAR wanted[7];
  wanted[0] = static_cast<UCHAR>(key->band);
  std::memcpy(wanted + 1, key->bssid, 6);
  // The BSSID's chain, in index order as a walk of the headers would meet its records.
  for (USHORT i = table->bssidFirst[mibBssBssidBucket(wanted)]; i != kHashEmptySlot; i = table->bssidNext[i]) {
    const MibBssEntryHeader& h = table->headers[i];
    if (h.valid == 0 || std::memcmp(h.key, wanted, sizeof(wanted)) != 0 || h.channel != key->channel) continue;
    iterator->entries[iterator->count].record = h.record;
    iterator->entries[iterator->count].index = i;
    ++iterator->count;
  }
  return iterator->count ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
