// Internals of the lower MAC's helpers, shared by their sources and tests.
#pragma once

#include "win_driver/lower_mac/aux/mutil.h"

ULONG prvmUtilCalcApsdTriggerPeriod(MibOrdinalTable* ordTable);
