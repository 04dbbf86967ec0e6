// Field 5 of a lower station record: the peer's throughput calculator of MAC type 0, which
// the link-quality service creates and drives (lower_mac/link_quality/mrs.h). The field
// holds a pointer; it starts empty and its destructor frees a present calculator.
#pragma once

#include "platform/ndis/ndis_constants.h"

constexpr ULONG kMmacStaFieldTpt = 5;
constexpr ULONG kTptWindows = 12;  // one per legacy rate index

struct TptWindowSample {
  ULONG64 time;  // system interrupt time, 100 ns
  LONG result;   // 0 success
};

struct TptWindowHeader {
  ULONG write;
  ULONG oldest;
  ULONG samples;
  ULONG capacity;  // "tptWindowSize" samples
};

// One rate's sliding window of transmit results; header and ring are pool blocks.
struct SlidingWindow {
  TptWindowHeader* header;
  TptWindowSample* ring;
  LONG successes;
  LONG ratio;       // 1/12,800, -1 when empty
  LONG throughput;  // -1 without enough data
  ULONG uses;
  ULONG failedAttempts;
};

// One per peer (station record), by legacy rate index 0-11.
struct PeerTptCalculator {
  SlidingWindow windows[kTptWindows];
  UCHAR antennaMode;  // bit 0 antenna B, bit 1 the 5 GHz band; 0xFF unset
  UCHAR rateIndex;    // current rate index; 0xFF unset
  const USHORT* idealThroughput;  // by rate index, the mode's array
  ULONG recomputePending;
  ULONG peerRates;     // the peer's four rate masks, byte by byte
  ULONG lastRateWord;  // the rate word last chosen
};
static_assert(sizeof(PeerTptCalculator) == 512, "the calculator is one 512-byte block");

// Frees every window's header and ring and the calculator (null members are logged).
// 0; 0xE0020001 for a missing calculator. Any IRQL up to dispatch level.
NDIS_STATUS mTptCalcDestruct(PeerTptCalculator* calculator);
// The field's constructor: stores a null pointer.
void mTptFldConstructor(void* field, void* stationInit);
// The field's destructor: frees a present calculator and clears the pointer.
void mTptFldDestructor(void* field, void* argument);
