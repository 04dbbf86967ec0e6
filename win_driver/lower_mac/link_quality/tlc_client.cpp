// The link-quality client: the LinkQualityCommand (host command 78) of a station, built into the service's slot.
#include "win_driver/framework/mib_values.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

constexpr UCHAR kAggDisableStart = 3;

// The slowest legacy rate the station supports: its lowest CCK rate when it has CCK, else
// its lowest OFDM rate (6 Mbit/s when it names none), on `antenna`.
RateNFlags lowestLegacyRate(const TptCalculator* calculator, UCHAR antenna) {
  const UCHAR index = prvTptCalcGetLowestLegacyRate(calculator, TRUE).index;
  RateNFlags rate = tlcUtilIndexToRateCode(index);
  if (index >= kRateIndexFirstCck) rate |= kRnfCck;
  return rate | (static_cast<RateNFlags>(antenna) << kRnfAntennaShift);
}

}  // namespace

NDIS_STATUS tlcClientSendLQCmd(LinkQualityService* service, TlcStationContext* station, BOOLEAN useGeneration) {
  if (!service || !station) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (prvmLinkQualSuspended(service)) return NDIS_STATUS_SUCCESS;
  const TlcPeerSettings* peer = station->calculator.peerSettings;
  LqTable& table = station->table;
  // The last entry is the station's slowest legacy rate: CCK only where the station has
  // CCK (never on 5 GHz).
  if (!peer || !peer->fixedRateFlag) {
    const UCHAR antenna = tlcUtilGetFirstAntennaOn(peer ? peer->validAntennas : kAntennaA);
    table.rates[15] = lowestLegacyRate(&station->calculator, antenna);
    if (table.mimoDelimiter > 15) table.mimoDelimiter = 15;  // entry 15 is legacy now
  }
  const TlcThresholds& thresholds = service->rsMgr.thresholds;
  const USHORT aggTimeLimit = thresholds.aggregationKind == 1 ? thresholds.aggShortLim : thresholds.aggLongLim;
  const UCHAR generation = static_cast<UCHAR>(station->tableIdentity & 7);
  if (station->stationId < kLqCommandSlots) {
    LqCommandSlot& slot = service->slots[station->stationId];
    tlcClientBuildLQCmd(service, &table, station->stationId, aggTimeLimit, generation, useGeneration, &slot.payload);
    slot.pending = 1;
  } else {
    BREADCRUMB();
  }
  if (mibOrdTblSet(service->head.ordTable, MIB_LINK_TX_RATE, table.rates[0]) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS tlcClientBuildLQCmd(LinkQualityService* service, const LqTable* table, UCHAR stationId,
                                USHORT aggTimeLimit, UCHAR generation, BOOLEAN useGeneration,
                                LqCommandPayload* out) {
  if (!service || !table || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(out, sizeof(*out));
  out->stationId = stationId;
  if (useGeneration) out->flags = static_cast<UCHAR>((generation & 7) << 1);
  out->mimoDelimiter = table->mimoDelimiter;
  out->singleStreamAntenna = table->singleStreamAntenna;
  out->dualStreamAntennaMask = table->dualStreamAntennaMask;
  out->aggTimeLimit = aggTimeLimit;
  out->aggDisableStart = kAggDisableStart;
  out->aggFrameLimit = service->rsMgr.aggFrameLimit;
  for (ULONG i = 0; i < 16; i++) out->rates[i] = table->rates[i];
  return NDIS_STATUS_SUCCESS;
}
