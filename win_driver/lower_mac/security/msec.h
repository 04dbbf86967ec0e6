// The lower MAC's security service ("MmacSecurityService", service id 15): keeps the keys
// of every peer in its station record and four global keys of its own, places them into
// the microcode's key slots, answers the security statistics, wake-on-WLAN and diagnostic
// requests. Reached only through events of the lower MAC's flow processor.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/lower_mac/security/msec_keys.h"

// Constructor of the station record's security part (field 4): zeroes it. Called by the
// station table under its locker.
void mSecFldConstructor(void* field, void* initRecord);
