// Per-entry numbers from received frames: RSSI, SNR, noise, signal quality, expected rate,
// throughput and link quality.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/aux/hlinkq_internal.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy.h"

namespace {

// Computes the figures the service's frame handlers ask for and writes them to the BSS entry, the
// upper ordinals and, for the average RSSI, a lower ordinal. The RSSI update must come first,
// because the SNR, link quality and rate steps build on its results. The rate step looks up a
// table row by RSSI, limits the rate to what both sides support, and reduces the row's throughput
// by the channel load.
constexpr UCHAR kIeIdBssLoad = 11;
constexpr UCHAR kIeIdErp = 42;

void setOrd(HLinkQualService* s, ULONG ordinal, LONG value) { mibOrdTblSet(s->ord, ordinal, static_cast<ULONG>(value)); }

// An element is its id, its body length, then the body from byte 2. The first one with the id
// decides: if its body is too short the result is null, and later ones are not tried.
const UCHAR* firstElement(const BssDescription* d, UCHAR id, ULONG minimumBody) {
  const IeListNode* n = d->ie.lists[IeKindTable[id]].first;
  for (; n; n = n->next)
    if (n->element && n->element[0] == id) return n->element[1] >= minimumBody ? n->element : nullptr;
  return nullptr;
}

// The window's mean as an RSSI index (arithmetic shift: floored).
LONG windowIndex(const SampleStatistics* w) { return w->average >> 7; }

}  // namespace

NDIS_STATUS linkQualLowerGet(HLinkQualService* s, USHORT ordinal, ULONG* value) {
  FlowProcessor* fp = s->head.fp;
  FlowProcessor* lower = fp && fp->adapter ? fp->adapter->lowerFp : nullptr;
  if (!lower) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  ULONG v = 0;
  const NDIS_STATUS status = mmacAlMpGetOrdinal(lower, ordinal, &v);
  // On failure *value keeps what the caller put there; prvhLinkQualExpectedRate relies on this,
  // ignoring the status and going on with masks of 0.
  if (status == NDIS_STATUS_SUCCESS) *value = v;
  return status;
}

NDIS_STATUS linkQualLowerSet(HLinkQualService* s, USHORT ordinal, ULONG value) {
  FlowProcessor* fp = s->head.fp;
  FlowProcessor* lower = fp && fp->adapter ? fp->adapter->lowerFp : nullptr;
  if (!lower) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  return mmacAlMpSetOrdinal(lower, ordinal, 0, &value, sizeof(value));
}

NDIS_STATUS prvhLinkQualUpdateRssi(HLinkQualService* s, BssDescription* d, const LinkQualSample* sample, bool active) {
  const LONG r = sample->rssiIndex;
  if (active && s->windowsCreated) {
    // Index 40 goes in as 5120. A mean of 5183 is floored to 40, giving 40 - 95 = -55 dBm. The
    // active entry gets this mean, other entries the frame's own figure.
    utilSampleStatisticsCalcAverage(&s->rssi, r * 128);
    const LONG a = windowIndex(&s->rssi) - kRssiIndexOffset;
    setOrd(s, MIB_AVERAGE_RSSI, a);
    linkQualLowerSet(s, MIB_LINK_AVERAGE_RSSI, static_cast<ULONG>(a));
    setOrd(s, MIB_AVERAGE_RSSI_DBM, a);
    setOrd(s, MIB_AP_LAST_FRAME_RSSI, r - kRssiIndexOffset);
    if (d) d->rssi = a;
  } else if (d) {
    d->rssi = r - kRssiIndexOffset;
  }
  setOrd(s, MIB_LAST_RSSI_INDEX, r);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hLinkQualityUpdateSnr(HLinkQualService* s, BssDescription* d, const LinkQualSample* sample, bool active) {
  const LONG r = sample->rssiIndex;
  const LONG n = sample->noiseIndex;
  // The link's SNR exists only while associated (the windows live from association to
  // termination, which leaves it 0).
  const bool link = active && s->windowsCreated;
  if (s->perFrameNoise) {
    // Unknown noise leaves the entry's noise and the link SNR as they were. Indexes 60 and 10 give
    // an SNR of 50 and a noise of -85 dBm.
    if (n != kNoiseUnknown) {
      if (d) d->noise = n - kRssiIndexOffset;
      if (link) setOrd(s, MIB_LINK_SNR, r - n);
    }
  } else if (link) {
    ULONG silence = 0;
    const NDIS_STATUS status = linkQualLowerGet(s, MIB_AVERAGE_SILENCE_RSSI, &silence);
    if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
    // Capped at 30 with no lower limit: a mean index of 50 and a silence of 45 give 17, while 80
    // and 40 give 52, stored as 30.
    const LONG snr = windowIndex(&s->rssi) - static_cast<LONG>(silence) + 12;
    setOrd(s, MIB_LINK_SNR, snr < 30 ? snr : 30);
  }
  if (d && sample->beaconOrProbeResponse) {
    if (sample->qualityDenominator != 0) {
      d->signalQuality = static_cast<UCHAR>((sample->qualityNumerator * 128 / sample->qualityDenominator) / 128);
    } else if (n == kNoiseUnknown) {
      d->signalQuality = 0;
    } else {
      // Doubles the index and holds it within 0 to 190: 60 gives 120, 100 gives 190.
      const LONG q = 2 * r;
      d->signalQuality = static_cast<UCHAR>(q < 0 ? 0 : q < 190 ? q : 190);
    }
  }
  return NDIS_STATUS_SUCCESS;
}

UCHAR prvhLinkQualFromRssi(LONG rssi) {
  // -100 dBm and below give 0; -70 gives 30 * 100 / 60 = 50; -40 and above reach 100, which the
  // next lines cut to 99.
  const LONG q = rssi >= -39 ? 60 : rssi < -100 ? 0 : rssi + 100;
  const LONG quality = q * 100 / 60;
  return static_cast<UCHAR>(quality < 99 ? quality : 99);
}

namespace {

// The expected rate and throughput of the entry from its RSSI, rates, HT capabilities,
// protection and channel load; both stay 0 when the tables have no entry for it.
NDIS_STATUS prvhLinkQualExpectedRate(HLinkQualService* s, BssDescription* d, bool active) {
  // The active BSS counts as HT only if HT is in use on the link, another BSS if it offers HT.
  const ULONG ht = active ? d->htInUse : d->htPresent;
  const ULONG band = d->key.band;
  const ULONG phy = d->ofdmClass;

  RateMask bss = 0;
  ULONG foreign = 0;
  utilGetRatesFromIeDesc(&d->ie, band, &bss, &foreign);
  // The low 32 bits hold the legacy rates. If the BSS lists none, a default set for its band
  // stands in, so that a common rate can be found.
  if ((bss & 0xFFFFFFFFull) == 0) bss |= band == 1 ? (0x15ull << 16) : (0x03ull << 24);
  ULONG legacy = 0, htMask = 0;
  linkQualLowerGet(s, kLqLowerSupportedRates, &legacy);
  linkQualLowerGet(s, kLqLowerHtRateMask, &htMask);
  const RateMask own = legacy | (static_cast<RateMask>(htMask) << 32);
  ULONG common = 0;
  utilGetHighestCommonRate(bss, own, &common);

  const ULONG twoStreams = d->apHt.twoStreams, fat40 = d->apHt.fortyMhzCapable;
  const ExpectedTptEntry* e = nullptr;
  if (utilGetExpectTptEntryByRssi(d->rssi, phy, band, ht, twoStreams, fat40, &e) != NDIS_STATUS_SUCCESS || !e)
    return NDIS_STATUS_SUCCESS;
  // The high-density service is not built: no BSS is a high-density BSS.
  const LONG rate = e->rate < static_cast<LONG>(common) ? e->rate : static_cast<LONG>(common);
  // The second look-up finds the row of the limited rate: if the RSSI allows 54 but the highest
  // common rate is 24, the throughput comes from the row for 24.
  const ExpectedTptEntry* w = nullptr;
  if (utilGetExpectTptEntryByRate(rate, phy, band, ht, twoStreams, fat40, &w) != NDIS_STATUS_SUCCESS || !w)
    return NDIS_STATUS_SUCCESS;

  const ULONG greenfield = d->apHt.greenfield, shortGi = d->apHt.shortGuardInterval;
  const UCHAR* erp = (band == 0 && (phy == 1 || phy == 2)) ? firstElement(d, kIeIdErp, 1) : nullptr;
  ULONG throughput = 0;
  // Byte 2 is the first ERP body byte; bits 0 and 1 report non-ERP stations and the use of
  // protection.
  if (erp && (erp[2] & 0x03)) {
    ULONG mode = 0;
    if (!ht) {
      ULONG protection = 0;
      if (linkQualLowerGet(s, kLqLowerProtectionMode, &protection) == NDIS_STATUS_SUCCESS) mode = protection & 0xFF;
    }
    // An HT BSS with neither greenfield nor a short guard interval has no HT column: it
    // gets its protected legacy value.
    if (utilGetTptFromEntry(w, 1, mode, ht, greenfield, shortGi, &throughput) != NDIS_STATUS_SUCCESS)
      utilGetTptFromEntry(w, 1, mode, 0, 0, 0, &throughput);
  } else if (!ht) {
    throughput = static_cast<ULONG>(w->throughput[0]);
  } else if (greenfield) {
    throughput = static_cast<ULONG>(w->throughput[shortGi ? 5 : 4]);
  } else if (shortGi) {
    throughput = static_cast<ULONG>(w->throughput[3]);
  } else {
    throughput = static_cast<ULONG>(w->throughput[0]);  // the legacy value
  }

  ULONG load = 0;
  if (s->channelLoadRule != kChannelLoadRuleOff) {
    const UCHAR* bssLoad = firstElement(d, kIeIdBssLoad, 3);
    // Byte 4 is the channel utilisation, scaled to 255: 128 gives 50 per cent, turning a
    // throughput of 20000 into 10000. Without the element the configured percentage applies.
    load = bssLoad ? bssLoad[4] * 100u / 255u : s->channelLoadRule;
  }
  d->criterion[MATCHING_ESTIMATED_TX_RATE] = rate;
  d->criterion[MATCHING_ESTIMATED_THROUGHPUT] = static_cast<LONG>(throughput - load * throughput / 100);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS prvhLinkUpdateTxrateThroughput(HLinkQualService* s, BssDescription* d, bool active) {
  d->noMatch &= ~((1u << MATCHING_ESTIMATED_THROUGHPUT) | (1u << MATCHING_ESTIMATED_TX_RATE));
  // Cleared first, because prvhLinkQualExpectedRate returns early without writing when a row is
  // not found.
  d->criterion[MATCHING_ESTIMATED_TX_RATE] = 0;
  d->criterion[MATCHING_ESTIMATED_THROUGHPUT] = 0;
  if (!active) d->linkQuality = prvhLinkQualFromRssi(d->rssi);
  return prvhLinkQualExpectedRate(s, d, active);
}
