// Internals of the framework's core runtime (pools and lookaside lists, text buffers),
// shared by its own sources and their tests.
#pragma once

#include "win_driver/framework/memory.h"
#include "win_driver/framework/vorn.h"

NDIS_STATUS prvMemInitializeLookasideEntry(LookasideEntry* entry, ULONG blockSize, ULONG tag, ULONG reserveCount);
void prvMemDeleteLookasideEntry(LookasideEntry* entry);
PVOID prvMemAllocFromLookasideEntry(LookasideEntry* entry);
void prvMemFreeToLookasideEntry(LookasideEntry* entry, PVOID block);

NDIS_STATUS prvVORNallocFromBuffer(VornAllocBuffer* buffer, ULONG byteCount, PVOID* out);
