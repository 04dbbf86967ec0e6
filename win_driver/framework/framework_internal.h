// Internals of the framework's core runtime (pools and lookaside lists, text buffers),
// shared by its own sources and their tests.
#pragma once

#include "win_driver/framework/memory.h"
#include "win_driver/framework/vorn.h"

NDIS_STATUS prvMemInitializeLookasideEntry(LookasideEntry* entry, ULONG blockSize, ULONG tag, ULONG reserveCount);
void prvMemDeleteLookasideEntry(LookasideEntry* entry);
PVOID prvMemAllocFromLookasideEntry(LookasideEntry* entry);
// prvMemFreeToLookasideEntry - give back a block of prvMemAllocFromLookasideEntry: to
// the reserve while it is below its target, else to the platform list. A block whose
// header names another entry, or an older generation of this one (its list was deleted
// while it was out), is refused with a breadcrumb and returned to the pool its list
// took it from: it never enters a list of another size.
// Context: up to DISPATCH_LEVEL; takes the entry's lock.
void prvMemFreeToLookasideEntry(LookasideEntry* entry, PVOID block);

NDIS_STATUS prvVORNallocFromBuffer(VornAllocBuffer* buffer, ULONG byteCount, PVOID* out);
