/*
 * Keeps the two flags as volatile file-local bytes behind plain accessors, with no lock or
 * ordering between them.
 */
#include "win_driver/hardware/hw_platform_flags.h"

namespace {
volatile UCHAR g_slowPlatform = 0;
volatile UCHAR g_bandFromDs = 0;
}  // namespace

UCHAR hwIsSlowPlatform() { return g_slowPlatform; }
UCHAR hwBandFromDsFlag() { return g_bandFromDs; }
void hwSetSlowPlatform(UCHAR value) { g_slowPlatform = value; }
void hwSetBandFromDsFlag(UCHAR value) { g_bandFromDs = value; }
