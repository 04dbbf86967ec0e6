// The binding's buffer helper, reachable by the framework while the NDIS binding is
// being built.
#pragma once

#include "platform/ndis/nbl.h"
#include "platform/ndis/ndis.h"

// Up to DISPATCH_LEVEL.
// System address and byte count of an MDL: its mapped address when it is mapped or built
// for non-paged pool, else a mapping made now with normal priority. FALSE (address null,
// count 0) for a missing MDL or a failed mapping.
BOOLEAN mpdlQueryBuffer(MDL* mdl, PVOID* outAddress, ULONG* outLength);

// PASSIVE_LEVEL.
// Opens the adapter's registry configuration (its driver instance key); close it with
// NdisCloseConfiguration. NDIS_STATUS_FAILURE for a missing handle or a refused open.
NDIS_STATUS mpdlOpenConfiguration(NDIS_HANDLE adapterHandle, NDIS_HANDLE* outConfiguration);
