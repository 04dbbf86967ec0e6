// The Ostrel filter setting (slot 0): the factory filter byte of the EEPROM calibration
// block decoded into two filter words, sent as calibration type 16. Measures nothing.
#include "win_driver/lower_mac/calibration_scripts/mcalib_ozt_internal.h"

namespace cvxcal {
namespace {

ULONG calibOztFilterSendResults(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) return prvSendResults(s, 16, &prvPrivate<OztFilterPrivate>(s)->firstWord, 4);
  return kCalibStepFinished;
}

}  // namespace

void calibOztFilterDecode(CalibSlot* s, UCHAR b) {
  OztFilterPrivate* p = prvPrivate<OztFilterPrivate>(s);
  const ULONG low = b & 7, high = (b >> 3) & 7;
  p->firstWord = low == 1 ? 0x4E1 : low == 4 ? 0x0E1 : 0x081;
  p->secondWord = high == 1 ? 0x4A0 : high == 4 ? 0x0E0 : 0x0A0;
}

}  // namespace cvxcal

using namespace cvxcal;

ULONG calibOztFilterCalib(CalibSlot* s) {
  OztFilterPrivate* p = prvPrivate<OztFilterPrivate>(s);
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvOp(s, CE_READ_EEPROM_OP, kRxIqEepromAddress, kRxIqBufferA, P(p->bufferA));
    case 1: return prvOp(s, CE_READ_EEPROM_OP, kRxIqEepromAddress, kRxIqBufferB, P(p->bufferB));
    case 2:
      calibOztFilterDecode(s, p->bufferA[0] < 4 ? p->bufferA[kOztFilterOldOffset] : p->bufferB[kOztFilterNewOffset]);
      return prvRun(s, calibOztFilterSendResults, 0xFFFFFFFFu);
    default: return kCalibStepFinished;
  }
}
