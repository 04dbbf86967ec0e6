// The security service's placeholder (upper service 13): set-up, and the answers an open
// network needs (BSS matching for open authentication without a cipher, the encrypted-link
// event at association success).
#pragma once

#include "win_driver/framework/flow.h"

// hSecurityAddService - creates the placeholder and subscribes its events.
// Context: PASSIVE_LEVEL (flow processor initialisation). 0; 0xE0020001 for a missing
// argument; NDIS_STATUS_RESOURCES or NDIS_STATUS_FAILURE when it cannot be made.
NDIS_STATUS hSecurityAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
