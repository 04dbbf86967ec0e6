// Two adapter-wide flags that hardware detection sets at start-up: the slow platform
// (longer scan time-outs) and the band flag (BSS updates take a frame's band from its DS
// Parameter Set). Both stay 0 unless a test sets them: no adapter of this build has them.
#pragma once

#include "platform/ndis/ndis.h"

// Plain reads and writes of one byte each: any IRQL.
UCHAR hwIsSlowPlatform();
UCHAR hwBandFromDsFlag();
void hwSetSlowPlatform(UCHAR value);
void hwSetBandFromDsFlag(UCHAR value);
