// Checks of receive-chain words, 40 MHz extension channels and antenna words.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/aux/mutil.h"

namespace {

// Takes count bits from bit first upward, with count below 32 so that the shift stays defined:
// bits(0x16, 1, 3) shifts 0x16 to 0xB and masks it with 7, giving 3.
constexpr ULONG bits(ULONG word, ULONG first, ULONG count) { return (word >> first) & ((1u << count) - 1); }

}  // namespace

NDIS_STATUS mUtilRLCTestSetting(const ULONG* receiveChainWord) {
  if (!receiveChainWord) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG w = *receiveChainWord;
  const ULONG usable = bits(w, 1, 3);
  const ULONG selected = bits(w, 4, 3);
  const ULONG selectedMimo = bits(w, 7, 3);
  const ULONG count = bits(w, 10, 2);
  const ULONG mimoCount = bits(w, 12, 2);
  bool valid;
  // Bit 0 picks the rule. Clear, both counts must be nonzero and mimoCount at least count; set
  // together with bit 16, nonzero is enough; set alone, the masks decide: usable 3, selected 1 and
  // selectedMimo 3 pass, while selected 4 fails as it lies outside usable.
  if (!(w & 0x1))
    valid = count != 0 && mimoCount != 0 && mimoCount >= count;
  else if (w & 0x10000)
    valid = count != 0 && mimoCount != 0;
  else
    valid = selected != 0 && selectedMimo != 0 && (selected & ~usable) == 0 && (selectedMimo & ~usable) == 0 &&
            (selected & ~selectedMimo) == 0;
  if (!valid) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Only traced: the word is still accepted.
  if ((w & 0x4000) && mimoCount < 2) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mUtilIsValidExtensionChannel(MibChannelTable* chTable, UCHAR channel, ULONG band, ULONG side,
                                         UCHAR* outValid) {
  if (!outValid) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  *outValid = 0;
  if (side == 0) {
    *outValid = 1;
    return NDIS_STATUS_SUCCESS;
  }
  if (band > 2 || channel > 254) {
    BREADCRUMB();
    BREADCRUMB();
  }
  const UCHAR* fat = chTable ? mibChTlbGetChannelEepromInfoFat(chTable, static_cast<LONG>(band), channel) : nullptr;
  if (!fat) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The value 4 in byte 3 allows either side, so it matches whatever nonzero side was asked for.
  if ((fat[0] & 0x01) && (fat[3] == side || fat[3] == 4)) *outValid = 1;
  return NDIS_STATUS_SUCCESS;
}

bool mUtilIsValidAntennaMask(const AlonMib* hardware, USHORT antennaWord) {
  if (!hardware) {
    BREADCRUMB();
    return false;
  }
  // One rule for both callers: the card set-up of the host-command tables uses it too.
  return mhiffIsValidAntennaWord(alonMibFlags(hardware) & 0xF6, antennaWord);
}
