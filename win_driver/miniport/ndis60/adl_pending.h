// The adapter's pended OID request, as other modules complete it.
#pragma once

#include "platform/ndis/driver.h"

struct MiniportAdapterContext;

// adlTakePendingOidRequest - takes the adapter's pended request out of its slot when it
// is `expected` (any pended request when `expected` is null). Context: up to
// DISPATCH_LEVEL; takes the slot's spin lock. The request, now the caller's to complete
// exactly once, or none.
NDIS_OID_REQUEST* adlTakePendingOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* expected);
// The request in the slot without taking it (none when nothing is pended). Same context.
NDIS_OID_REQUEST* adlPeekPendingOidRequest(MiniportAdapterContext* adapter);
