// Receive statistics: per-PHY and per-station counters, the per-channel noise averages
// and the noise view.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace {

constexpr LONG kNoNoiseValue = 0x7FFFFFFF;

struct StationCounters {
  ULONG64 counters[4];
};

NoiseAverageEntry* entryOf(MrxService* s, USHORT channel, USHORT phyFlags) {
  // The device's channel word indexes the table only when the table has that channel.
  if (phyFlags & 1) return channel < sizeof(s->noise24) / sizeof(s->noise24[0]) ? &s->noise24[channel] : nullptr;
  return channel < sizeof(s->noise52) / sizeof(s->noise52[0]) ? &s->noise52[channel] : nullptr;
}

bool hasValue(const NoiseAverageEntry& e) { return e.full || e.index; }

StationCounters* countersOf(MrxService* s, void* station) {
  void* field = nullptr;
  if (!station || mibStaTblGetFld(s->head.staTable, kMmacStaFieldCounters, station, &field) != NDIS_STATUS_SUCCESS ||
      !field) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<StationCounters*>(field);
}

NDIS_STATUS handleReset(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  RtlZeroMemory(&s->stats, sizeof(s->stats));
  KeReleaseSpinLock(&s->lock, irql);
  if (event->data && event->length >= sizeof(OidEventRequest)) {
    auto* r = static_cast<OidEventRequest*>(event->data);
    if (r->bytesWritten) *r->bytesWritten = 0;
    if (r->bytesNeeded) *r->bytesNeeded = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

ULONG mrxPhyType(USHORT phyFlags) {
  if (!(phyFlags & 1)) return 4;
  return (phyFlags & 2) ? 5 : 6;
}

void prvmRxUpdateNoiseAverage(MrxService* s, const RxPhyPart* phy) {
  if (phy->noiseDifference != 0 || phy->signalAverage == 0) return;
  NoiseAverageEntry* e = entryOf(s, phy->channel, phy->phyFlags);
  if (!e) return;
  const signed char sample = static_cast<signed char>((phy->signalAverage & 0xFF) - 128);
  if (!e->full) {
    e->sum += sample;
    e->samples[e->index++] = sample;
    e->average = e->sum / e->index;
    if (e->index == 32) {
      e->full = 1;
      e->index = 0;
    }
  } else {
    e->sum += sample - e->samples[e->index];
    e->samples[e->index] = sample;
    e->index = static_cast<UCHAR>((e->index + 1) % 32);
    e->average = e->sum / 32;
  }
}

LONG mrxNoiseAverage(MrxService* s, USHORT channel, USHORT phyFlags) {
  const NoiseAverageEntry* e = entryOf(s, channel, phyFlags);
  return e && hasValue(*e) ? e->average : kNoNoiseValue;
}

void prvmRxUpdatePhyStats(MrxService* s, const MpduDesc* mpdu, bool promiscuous) {
  ULONG64* c = s->stats.phy[mrxPhyType(mpdu->phy.phyFlags)];
  const USHORT fc = mrxU16(mpdu->frame);
  if (!(fc & 0x0400)) {
    c[kRxCntFrames]++;
    if (mpdu->frame[4] & 1) c[kRxCntMulticastFrames]++;
    if (promiscuous) c[kRxCntPromiscuousFrames]++;
  }
  if ((fc & 0xC) == 0x0 || (fc & 0xC) == 0x8) c[kRxCntFragments]++;
  if (promiscuous) c[kRxCntPromiscuousFragments]++;
}

void prvmRxUpdateDot11StatsOnNotifyRcvFrame(MrxService* s, const MpduDesc* mpdu, bool crcBad) {
  if (crcBad) s->stats.phy[mrxPhyType(mpdu->phy.phyFlags)][kRxCntFcsErrors]++;
  const UCHAR* f = mpdu->frame;
  const USHORT fc = mrxU16(f);
  const bool control = (fc & 0xC) == 0x4;
  if (mpdu->frameLength >= 16) {
    Mib* mib = s->head.mib;
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "mrxStats");
    void* station = nullptr;
    if (mibStaTblGetExact(mib->staTable, f + 10, mpdu->panFrame ? 1 : 0, &station) == NDIS_STATUS_SUCCESS) {
      s->stats.framesFromKnown++;
      if (StationCounters* c = countersOf(s, station)) c->counters[2]++;
    }
    imibReleaseTblLock(mib, &request, 1, "mrxStats");
  }
  if (!control && (mrxU16(f + 22) & 0xF)) return;
  if (mpdu->multicastMatch)
    s->stats.multicastFrames++;
  else if (!(f[4] & 1))
    s->stats.unicastFrames++;
}

void prvmRxUpdateDot11StatsOnMpduReady(MrxService* s, const MpduDesc* mpdu, void* station, bool abandons) {
  if (StationCounters* c = countersOf(s, station)) c->counters[3]++;
  s->stats.mpdusReadyFromKnown++;
  if (abandons) s->stats.phy[mrxPhyType(mpdu->phy.phyFlags)][kRxCntAbandoned]++;
}

void mrxPrintNoiseView(MrxService* s, ULONG view, VornTextBuffer* out) {
  if (!s || !out || view != 9) return;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  vornBufferPrintf(out, "Band 2.4 Noise info\n");
  for (ULONG ch = 1; ch <= 13; ch++)
    if (hasValue(s->noise24[ch]))
      vornBufferPrintf(out, "Channel   %2u       avg. Noise  %3d\n", static_cast<unsigned>(ch),
                       static_cast<int>(s->noise24[ch].average - 95));
  vornBufferPrintf(out, "Band 5.2 Noise info\n");
  for (ULONG ch = 1; ch <= 255; ch++)
    if (hasValue(s->noise52[ch]))
      vornBufferPrintf(out, "Channel   %2u       avg. Noise  %3d\n", static_cast<unsigned>(ch),
                       static_cast<int>(s->noise52[ch].average - 95));
  KeReleaseSpinLock(&s->lock, irql);
}

NDIS_STATUS mrxRegisterStatistics(MrxService* s) {
  if (emRegisterHandlerForEvent(s->head.fp->eventManager, MMAC_EV_DOT11_STATISTICS_RESET, s->head.serviceId,
                                handleReset) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
