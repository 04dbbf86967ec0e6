// Names of the platform's codes, for hosts and tools that print them: NDIS and kernel
// statuses, error-log codes and association statuses; nullptr for a code not named.
#pragma once

#include "platform/ndis/ndis_constants.h"

const char* NdisStatusName(NDIS_STATUS code);
const char* NdisErrorCodeName(ULONG code);
const char* Dot11AssocStatusName(ULONG status);  // the peer ranges by their base's name
