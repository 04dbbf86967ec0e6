// Helpers shared by the adaptation layer's files.
#pragma once

#include "win_driver/framework/mib.h"

// Splits "WirelessMode" into "BandType" and "ModulationType" when both halves are valid;
// otherwise writes "WirelessMode" back as unset. PASSIVE_LEVEL, at MIB construction.
void prvHmacAlHandleRegStr(Mib* mib);
