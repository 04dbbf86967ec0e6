// The wake-on-WLAN service of the lower MAC: the host's wake-up enable and the answer to
// whether a power-down arms wake-on-WLAN.
#pragma once

#include "win_driver/framework/flow.h"

/**
 * mWowlanAddService - create the wake-on-WLAN service ("WoWLan").
 * @fp: the lower flow processor; @serviceId: its row; @out: the new service.
 * Passive level at construction. The service is the container's after success (freed
 * through its freeFn). Returns 0, NDIS_STATUS_RESOURCES or the subscription's failure.
 */
NDIS_STATUS mWowlanAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
