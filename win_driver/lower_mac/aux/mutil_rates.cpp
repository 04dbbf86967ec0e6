// The rates of the stations and of the adapter, and the highest usable rates.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

// Offsets in a station record's station information (field 0 of the record).
constexpr ULONG kStaAddressOffset = 4;
// Bytes 92 to 95 hold the legacy rates, and the HT mask follows at 96.
constexpr ULONG kStaRatesOffset = 92;  // OFDM, CCK, OFDM, CCK, then the u32 HT mask

// The legacy rates fill bits 0-31 and the HT rates bits 32-63; ht is widened before the shift so
// that no bit is lost.
RateMask maskOf(ULONG legacy, ULONG ht) { return static_cast<RateMask>(legacy) | (static_cast<RateMask>(ht) << 32); }

ULONG maxRateOf(RateMask mask) {
  // Stands when utilGetMaxRate leaves the output alone, since its status is not looked at.
  ULONG mbps = 54;
  utilGetMaxRate(mask, &mbps);
  return mbps;
}

}  // namespace

NDIS_STATUS utilCalcSupportedRates(MibStationTable* staTable, MibOrdinalTable* ordTable, MmacRatePair* outRates,
                                   MibRecordIterator* walk) {
  if (!outRates) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Until the walk has succeeded the outputs allow everything, so a caller that gets an early
  // failure here finds full masks rather than leftovers.
  outRates->legacy = 0xFFFFFFFF;
  outRates->ht = 0xFFFF;
  if (!staTable || !ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MibRecordIterator* iterator = walk;
  // A caller's iterator is filled in place and stays the caller's; with none given, one is
  // obtained here and freed after the loop.
  NDIS_STATUS status = walk ? mibStaTblGetAllRecordsInto(staTable, kMibAllTypes, walk)
                            : mibStaTblGetAllRecords(staTable, kMibAllTypes, &iterator);
  if (status != NDIS_STATUS_SUCCESS || !iterator) {
    BREADCRUMB();
    return status != NDIS_STATUS_SUCCESS ? status : STATUS_UNSUCCESSFUL;
  }
  ULONG legacy = 0;
  ULONG ht = 0;
  void* record = nullptr;
  for (status = mibRecordIteratorMoveFirst(iterator, &record); status == NDIS_STATUS_SUCCESS && record;
       status = mibRecordIteratorMoveNext(iterator, &record)) {
    const auto* info = static_cast<const UCHAR*>(record);
    // The broadcast address has this bit too. Its record receives the result below, and counting
    // it would keep rates alive after the last station using them has gone.
    if (info[kStaAddressOffset] & 0x01) continue;  // group address
    const UCHAR* rates = info + kStaRatesOffset;
    // Both OFDM bytes merge into bits 16-23 and both CCK bytes into bits 24-31: OFDM bytes 0x15
    // and 0x40 give 0x00550000.
    legacy |= static_cast<ULONG>(rates[0] | rates[2]) << 16;
    legacy |= static_cast<ULONG>(rates[1] | rates[3]) << 24;
    ULONG stationHt = 0;
    RtlCopyMemory(&stationHt, rates + 4, sizeof(stationHt));
    ht |= stationHt;
  }
  if (!walk) mibRecordIteratorFree(iterator);
  outRates->legacy = legacy;
  outRates->ht = ht;

  const ULONG slots = mibOrdTblGet(ordTable, MIB_STATION_SLOTS);
  // The last slot belongs to the broadcast station; with zero slots the subtraction would wrap,
  // hence the test.
  void* broadcast = slots ? mibStaTblGetByIdx(staTable, slots - 1) : nullptr;
  if (!broadcast) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(static_cast<UCHAR*>(broadcast) + kStaRatesOffset, outRates, sizeof(*outRates));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mUtilUpdateMaxRateAddRemoveStaEx(Mib* mib, MibStationTable* staTable, MibOrdinalTable* ordTable,
                                             ULONG stationsEmpty, MmacRatePair* outChanged,
                                             MibRecordIterator* walk) {
  if (!mib || !staTable || !ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MmacRatePair stations{0, 0};
  // With no stations the walk is skipped and their mask stays zero.
  if (!stationsEmpty) {
    NDIS_STATUS status = utilCalcSupportedRates(staTable, ordTable, &stations, walk);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  const RateMask adapter =
      maskOf(mibOrdTblGet(ordTable, MIB_SUPPORTED_RATES), mibOrdTblGet(ordTable, MIB_HT_SUPPORTED) & 0xFFFF);
  const ULONG fromStations = maxRateOf(maskOf(stations.legacy, stations.ht));
  const ULONG fromAdapter = maxRateOf(adapter);
  // The slower side sets the limit: 300 from the stations and 54 from the adapter give 54.
  const ULONG rate = fromStations < fromAdapter ? fromStations : fromAdapter;
  ULONG macType = kMhiffMacTypeInvalid;
  mhiffGetMacType(mib, &macType);
  UtilRateBits bits{};
  NDIS_STATUS status = utilFromIntToRate(macType == 0, rate, &bits);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // Compared before the ordinals are overwritten below, or every rate would look unchanged; 0
  // tells the caller that nothing changed.
  if (outChanged) {
    outChanged->legacy = bits.legacy != mibOrdTblGet(ordTable, MIB_MAX_LEGACY_RATE) ? bits.legacy : 0;
    outChanged->ht = bits.ht != (mibOrdTblGet(ordTable, MIB_MAX_HT_RATE) & 0xFFFF) ? bits.ht : 0;
  }
  status = mibOrdTblSet(ordTable, MIB_MAX_LEGACY_RATE, bits.legacy);
  if (status == NDIS_STATUS_SUCCESS) status = mibOrdTblSet(ordTable, MIB_MAX_HT_RATE, bits.ht);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mUtilInitAndResetMaxRateEx(Mib* mib, MibOrdinalTable* ordTable) {
  if (!mib || !ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG macType = mibOrdTblGet(ordTable, MIB_MAC_TYPE);
  UtilRateBits bits{};
  // The mask is a plain ULONG here, so its HT half is zero and only legacy rates count.
  NDIS_STATUS status = utilFromIntToRate(macType == 0, maxRateOf(mibOrdTblGet(ordTable, MIB_SUPPORTED_RATES)), &bits);
  if (status == NDIS_STATUS_SUCCESS) status = mibOrdTblSet(ordTable, MIB_MAX_LEGACY_RATE, bits.legacy);
  // MAC type 0 gets a legacy maximum only; MIB_MAX_HT_RATE is left as it was.
  if (status != NDIS_STATUS_SUCCESS || macType == 0) return status;
  status = utilFromIntToRate(0, maxRateOf(maskOf(0, mibOrdTblGet(ordTable, MIB_HT_SUPPORTED) & 0xFFFF)), &bits);
  if (status == NDIS_STATUS_SUCCESS) status = mibOrdTblSet(ordTable, MIB_MAX_HT_RATE, bits.ht);
  return status;
}
