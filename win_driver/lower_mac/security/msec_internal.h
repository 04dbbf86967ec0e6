// Helpers shared by the security service's files.
#pragma once

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/security/msec_keys.h"

// Sends the station key `key` of the peer `address` to the microcode again, with its
// current receive phase-1 key, in `flow`. Called with the station-table lock of `lock`
// held; releases it around the command and takes it again. The send's status.
NDIS_STATUS prvmSecurityResendStationKey(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* address,
                                         FlowContext* flow, MibLockRequest* lock);
