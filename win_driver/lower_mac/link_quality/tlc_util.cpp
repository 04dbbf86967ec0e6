// Rate words, rate indices and the link-speed table of rate scaling.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// PLCP rate codes by legacy rate index: OFDM 6-54 Mbit/s, then CCK 1, 2, 5.5, 11 Mbit/s.
constexpr UCHAR kRateCodes[kLegacyRateCount] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

UCHAR streamOffset(UCHAR mode) {
  if (mode & kRateModeMimo3) return 16;
  if (mode & kRateModeMimo2) return 8;
  return 0;
}

}  // namespace

const ULONG kTlcLinkSpeedTable[kRateIndexCount][4] = {
    {60000, 60000, 60000, 60000},       {90000, 90000, 90000, 90000},       {120000, 120000, 120000, 120000},
    {180000, 180000, 180000, 180000},   {240000, 240000, 240000, 240000},   {360000, 360000, 360000, 360000},
    {480000, 480000, 480000, 480000},   {540000, 540000, 540000, 540000},   {10000, 10000, 10000, 10000},
    {20000, 20000, 20000, 20000},       {55000, 55000, 55000, 55000},       {110000, 110000, 110000, 110000},
    {60000, 70000, 130000, 150000},     {130000, 140000, 270000, 300000},   {190000, 210000, 400000, 450000},
    {260000, 290000, 540000, 600000},   {390000, 430000, 810000, 900000},   {520000, 580000, 1080000, 1200000},
    {580000, 650000, 1210000, 1350000}, {650000, 720000, 1350000, 1500000}, {130000, 140000, 270000, 300000},
    {260000, 290000, 540000, 600000},   {390000, 430000, 810000, 900000},   {520000, 580000, 1080000, 1200000},
    {780000, 870000, 1620000, 1800000}, {1040000, 1160000, 2160000, 2400000}, {1170000, 1300000, 2430000, 2700000},
    {1300000, 1440000, 2700000, 3000000}, {190000, 220000, 400000, 450000},   {390000, 430000, 810000, 900000},
    {580000, 650000, 1210000, 1350000}, {780000, 870000, 1620000, 1800000}, {1170000, 1300000, 2430000, 2700000},
    {1560000, 1730000, 3240000, 3600000}, {1750000, 1950000, 3640000, 4050000}, {1950000, 2170000, 4050000, 4500000},
};

UCHAR tlcUtilRateCodeToIndex(UCHAR code) {
  for (UCHAR i = 0; i < kLegacyRateCount; i++)
    if (kRateCodes[i] == code) return i;
  return 0xFF;
}

UCHAR tlcUtilIndexToRateCode(UCHAR index) { return index < kLegacyRateCount ? kRateCodes[index] : 0; }

RateNFlags tlcUtilTlcRateToRnf(TlcRate rate, const PeerControlParams* params) {
  if (rate.mode == 0 || rate.index == kTlcRateIndexNone) return 0;
  const UCHAR duplicate = params ? static_cast<UCHAR>((params->flags >> kPeerDuplicateShift) & 3) : 0;
  RateNFlags rnf = 0;
  if ((rate.mode & kRateModeStreamMask) == 0) {
    if (rate.index >= kLegacyRateCount) return 0;
    rnf = kRateCodes[rate.index];
    if (rate.index >= kRateIndexFirstCck) rnf |= kRnfCck;
    if (duplicate == 1) rnf |= kRnfDuplicate;
  } else {
    if (rate.index >= kHtRatesPerStream) return 0;
    rnf = static_cast<RateNFlags>(rate.index + streamOffset(rate.mode)) | kRnfHt;
    if (params && (params->flags & kPeer40MHz)) rnf |= duplicate == 2 ? kRnfDuplicate : kRnf40MHz;
    if (rate.mode & kRateModeShortGi) rnf |= kRnfShortGi;
    const bool sisoShortGi = (rate.mode & kRateModeSiso) && (rate.mode & kRateModeShortGi);
    if (params && (params->flags & kPeerGreenField) && !sisoShortGi) rnf |= kRnfGreenField;
  }
  return rnf | (static_cast<RateNFlags>(rate.mode & kRateModeAntennaMask) << kRnfAntennaShift);
}

TlcRate tlcUtilRnfToTlcRate(RateNFlags rnf) {
  const UCHAR antennas = static_cast<UCHAR>((rnf & kRnfAntennaMask) >> kRnfAntennaShift);
  const UCHAR code = static_cast<UCHAR>(rnf & kRnfRateMask);
  if (rnf & kRnfHt) {
    UCHAR mode = 0;
    UCHAR index = 0;
    if (code < 8) {
      mode = kRateModeSiso;
      index = code;
    } else if (code < 16) {
      mode = kRateModeMimo2;
      index = static_cast<UCHAR>(code - 8);
    } else if (code < 24) {
      mode = kRateModeMimo3;
      index = static_cast<UCHAR>(code - 16);
    } else {
      return kTlcRateNone;
    }
    if (rnf & kRnfShortGi) mode |= kRateModeShortGi;
    return {static_cast<UCHAR>(mode | antennas), index};
  }
  const UCHAR index = tlcUtilRateCodeToIndex(code);
  if (index == 0xFF) return kTlcRateNone;
  return {antennas, index};
}

UCHAR tlcUtilRnfToRateIndex(RateNFlags rnf) {
  const UCHAR code = static_cast<UCHAR>(rnf & kRnfRateMask);
  if (rnf & kRnfHt) return code < 24 ? static_cast<UCHAR>(kRateIndexFirstHt + code) : 0xFF;
  return tlcUtilRateCodeToIndex(code);
}

UCHAR tlcUtilGetFirstAntennaOn(UCHAR mask) {
  if (mask & kAntennaA) return kAntennaA;
  if (mask & kAntennaB) return kAntennaB;
  if (mask & kAntennaC) return kAntennaC;
  BREADCRUMB();
  return kAntennaA;
}

UCHAR tlcUtilGetIndexForTxRate(const LqTable* table, RateNFlags rate) {
  if (!table) {
    BREADCRUMB();
    return kTlcLqIndexNone;
  }
  for (UCHAR i = 0; i < 16; i++)
    if ((table->rates[i] & kRnfCompareMask) == (rate & kRnfCompareMask)) return i;
  return kTlcLqIndexNone;
}

// Interim: the response rates and the text form are built with the manager.
NDIS_STATUS tlcUtilGetResponseRates(RateNFlags, USHORT, UCHAR, RateNFlags* control, RateNFlags* cckControl) {
  if (control) *control = 0;
  if (cckControl) *cckControl = 0;
  return NDIS_STATUS_SUCCESS;
}

void tlcUtilRateToText(RateNFlags, char* buffer, ULONG length) {
  if (buffer && length) buffer[0] = 0;
}
