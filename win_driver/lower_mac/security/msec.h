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
// Destructor of the station record's security part: posts MMAC_EV_FREE_UCODE_KEY_INDEX
// into the destroying flow (`argument`, when given) with the slots of its valid unicast
// and group keys, then zeroes the part. Station-table locker held.
void mSecFldDestructor(void* field, void* argument);

// Creates the service through the lower MAC's service list (PASSIVE_LEVEL): allocates the
// context (tag Vok2, 7 tries), names it and subscribes MMAC_EV_INIT, whose handler
// subscribes the rest. 0; 0xE0020001 for a missing argument; STATUS_INSUFFICIENT_RESOURCES.
NDIS_STATUS mSecurityAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
