// Rate words, rate indices and the link-speed table of rate scaling.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// PLCP rate codes by legacy rate index: OFDM 6-54 Mbit/s, then CCK 1, 2, 5.5, 11 Mbit/s.
constexpr UCHAR kRateCodes[kLegacyRateCount] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

// HT codes number the streams in blocks of eight, so this base plus the MCS within the stream kind
// gives the code: MIMO2 with MCS 3 becomes 8 + 3 = 11. Single stream falls through to 0.
// tlcUtilRnfToTlcRate takes the same blocks apart, so the two must change together.
UCHAR streamOffset(UCHAR mode) {
  if (mode & kRateModeMimo3) return 16;
  if (mode & kRateModeMimo2) return 8;
  return 0;
}

}  // namespace

// Rows follow the flat index of tlcUtilRnfToRateIndex: the legacy rates, then eight HT rows each
// for one, two and three streams. Values count 100 bit/s, so 60000 is 6 Mbit/s. The HT columns
// match the 802.11n rates for 20 MHz, 20 MHz short GI, 40 MHz and 40 MHz short GI, cut down to
// whole Mbit/s (6.5 is stored as 60000); legacy rows repeat one value.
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

// 0xFF marks a code outside the table, and callers have to test for it before indexing. Code 13
// gives 0 and code 110 gives 11.
UCHAR tlcUtilRateCodeToIndex(UCHAR code) {
  for (UCHAR i = 0; i < kLegacyRateCount; i++)
    if (kRateCodes[i] == code) return i;
  return 0xFF;
}

// An index past the legacy rates gives 0, which is not one of the codes in the table.
UCHAR tlcUtilIndexToRateCode(UCHAR index) { return index < kLegacyRateCount ? kRateCodes[index] : 0; }

// Legacy rates take their code from kRateCodes, HT rates compute it from stream kind and MCS. A
// result of 0 means no usable rate. Without params the peer-dependent bits (40 MHz, duplicate,
// green field) stay clear.
RateNFlags tlcUtilTlcRateToRnf(TlcRate rate, const PeerControlParams* params) {
  if (rate.mode == 0 || rate.index == kTlcRateIndexNone) return 0;
  const UCHAR duplicate = params ? static_cast<UCHAR>((params->flags >> kPeerDuplicateShift) & 3) : 0;
  RateNFlags rnf = 0;
  if ((rate.mode & kRateModeStreamMask) == 0) {
    if (rate.index >= kLegacyRateCount) return 0;
    rnf = kRateCodes[rate.index];
    if (rate.index >= kRateIndexFirstCck) rnf |= kRnfCck;
    // A legacy rate is duplicated for field value 1, an HT rate for value 2.
    if (duplicate == 1) rnf |= kRnfDuplicate;
  } else {
    if (rate.index >= kHtRatesPerStream) return 0;
    rnf = static_cast<RateNFlags>(rate.index + streamOffset(rate.mode)) | kRnfHt;
    // For a 40 MHz peer exactly one of the two bits is set: value 2 replaces the 40 MHz bit with
    // the duplicate bit.
    if (params && (params->flags & kPeer40MHz)) rnf |= duplicate == 2 ? kRnfDuplicate : kRnf40MHz;
    if (rate.mode & kRateModeShortGi) rnf |= kRnfShortGi;
    // A single stream with short GI is sent without green field even when the peer supports it.
    const bool sisoShortGi = (rate.mode & kRateModeSiso) && (rate.mode & kRateModeShortGi);
    if (params && (params->flags & kPeerGreenField) && !sisoShortGi) rnf |= kRnfGreenField;
  }
  return rnf | (static_cast<RateNFlags>(rate.mode & kRateModeAntennaMask) << kRnfAntennaShift);
}

// Width, duplicate and green-field bits have no place in a TlcRate and are lost, so converting
// back needs the peer's params. HT code 19 becomes MIMO3 with index 3; HT codes from 24 up give
// kTlcRateNone.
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
  // The CCK flag need not be looked at: no CCK code equals an OFDM code, so the code alone finds
  // the index.
  const UCHAR index = tlcUtilRateCodeToIndex(code);
  if (index == 0xFF) return kTlcRateNone;
  return {antennas, index};
}

// HT code 9 lands on kRateIndexFirstHt + 9, the second two-stream row of kTlcLinkSpeedTable. 0xFF
// reports an unknown rate and must not be used as a row.
UCHAR tlcUtilRnfToRateIndex(RateNFlags rnf) {
  const UCHAR code = static_cast<UCHAR>(rnf & kRnfRateMask);
  if (rnf & kRnfHt) return code < 24 ? static_cast<UCHAR>(kRateIndexFirstHt + code) : 0xFF;
  return tlcUtilRateCodeToIndex(code);
}

// The lowest antenna wins, so a mask of B and C gives B. An empty mask is traced and answered with
// A, so the caller gets one antenna in every case.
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
  // Only the bits in kRnfCompareMask count. When the table repeats a rate, the lowest position is
  // returned.
  for (UCHAR i = 0; i < 16; i++)
    if ((table->rates[i] & kRnfCompareMask) == (rate & kRnfCompareMask)) return i;
  return kTlcLqIndexNone;
}

// Both outputs are single-antenna rate words. On failure neither is written, so the caller must
// check the status first.
NDIS_STATUS tlcUtilGetResponseRates(RateNFlags dataRate, USHORT basicRates, UCHAR forceCck, RateNFlags* control,
                                    RateNFlags* cckControl) {
  if (!control || !cckControl) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const TlcRate data = tlcUtilRnfToTlcRate(dataRate);
  if (data.index == kTlcRateIndexNone) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool legacy = (data.mode & kRateModeStreamMask) == 0;
  const bool dataCck = legacy && data.index >= kRateIndexFirstCck;
  const bool cck = dataCck || forceCck;
  // The response uses one antenna, the first of those the data rate names.
  const RateNFlags antenna = static_cast<RateNFlags>(tlcUtilGetFirstAntennaOn(data.mode & kRateModeAntennaMask))
                             << kRnfAntennaShift;
  // OFDM: the highest basic rate at or below the data rate (an HT rate's MCS within its
  // stream kind compares with the OFDM index of the same number; a CCK rate with all).
  UCHAR ofdmBasic = static_cast<UCHAR>(basicRates & 0xFF);
  if (ofdmBasic == 0) ofdmBasic = 0x15;  // 6, 12 and 24 Mbit/s
  // The walk goes down to the first basic rate and ends at index 0 even if that bit is clear. With
  // basic rates 0x15 and MCS 5, bit 5 is clear and bit 4 is set, which gives 24 Mbit/s.
  int index = dataCck ? 7 : (data.index > 7 ? 7 : data.index);
  while (index > 0 && !(ofdmBasic & (1u << index))) index--;
  *control = tlcUtilIndexToRateCode(static_cast<UCHAR>(index)) | antenna;
  *cckControl = *control;
  if (cck) {
    UCHAR cckBasic = static_cast<UCHAR>((basicRates >> 8) & 0x0F);
    if (cckBasic == 0) cckBasic = 0x03;  // 1 and 2 Mbit/s
    // OFDM or HT data with forceCck starts from 11 Mbit/s. CCK data starts from its own rate: 5.5
    // Mbit/s is index 10, and with basic bits 0x03 the walk stops at index 9, 2 Mbit/s.
    index = dataCck ? data.index : kLegacyRateCount - 1;
    while (index > kRateIndexFirstCck && !(cckBasic & (1u << (index - kRateIndexFirstCck)))) index--;
    *cckControl = tlcUtilIndexToRateCode(static_cast<UCHAR>(index)) | kRnfCck | antenna;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Appends `text` while room is left; the buffer stays terminated.
void append(char* buffer, ULONG length, ULONG* used, const char* text) {
  while (*text && *used + 1 < length) buffer[(*used)++] = *text++;
  buffer[*used] = 0;
}

// These are labels by MCS, not exact speeds: MCS 7 reads 60M while the link-speed table holds 65
// Mbit/s. The trailing blanks separate the parts of the text.
constexpr const char* kHtNames[kHtRatesPerStream] = {"6M ", "12M ", "18M ", "24M ", "36M ", "48M ", "54M ", "60M "};
constexpr const char* kLegacyNames[kLegacyRateCount] = {"6M ",  "9M ",  "12M ", "18M ", "24M ",  "36M ",
                                                        "48M ", "54M ", "1M ",  "2M ",  "5_5M ", "11M "};

}  // namespace

// Builds the text part by part and cuts it when the buffer is full. HT code 11 with 40 MHz, short
// GI and antennas A and B reads "2x24M MIMO2 40M SGI AB".
void tlcUtilRateToText(RateNFlags rate, char* buffer, ULONG length) {
  if (!buffer || length == 0) {
    BREADCRUMB();
    return;
  }
  ULONG used = 0;
  buffer[0] = 0;
  const UCHAR code = static_cast<UCHAR>(rate & kRnfRateMask);
  if (rate & kRnfHt) {
    if (code < 24) {
      // The remainder removes the stream block, so codes 3, 11 and 19 share one name; the branches
      // below add the stream count.
      const char* name = kHtNames[code % kHtRatesPerStream];
      if (code < 8) {
        append(buffer, length, &used, name);
        append(buffer, length, &used, "SISO ");
      } else if (code < 16) {
        append(buffer, length, &used, "2x");
        append(buffer, length, &used, name);
        append(buffer, length, &used, "MIMO2 ");
      } else {
        append(buffer, length, &used, "3x");
        append(buffer, length, &used, name);
        append(buffer, length, &used, "MIMO3 ");
      }
    } else {
      append(buffer, length, &used, "? ");
    }
    append(buffer, length, &used, (rate & kRnf40MHz) ? "40M " : "20M ");
    if (rate & kRnfShortGi) append(buffer, length, &used, "SGI ");
    if (rate & kRnfGreenField) append(buffer, length, &used, "GF ");
  } else {
    const UCHAR index = tlcUtilRateCodeToIndex(code);
    append(buffer, length, &used, index < kLegacyRateCount ? kLegacyNames[index] : "? ");
    append(buffer, length, &used, "LEGACY ");
  }
  if (rate & (1u << kRnfAntennaShift)) append(buffer, length, &used, "A");
  if (rate & (2u << kRnfAntennaShift)) append(buffer, length, &used, "B");
  if (rate & (4u << kRnfAntennaShift)) append(buffer, length, &used, "C");
}
