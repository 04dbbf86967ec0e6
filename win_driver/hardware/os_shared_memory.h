// DMA memory descriptors and their allocation (the NDIS binding's helpers).
#pragma once

#include "win_driver/hardware/hw_common.h"

// The aligned part of a shared-memory block. The receive ring uses it as its RxBuffer and
// the word after the length as the buffer's reference word.
struct RxBuffer {
  PVOID virtualAddress;        // aligned
  ULONGLONG physicalAddress;   // aligned
  ULONG length;                // as requested
  volatile LONG referenceWord;
  BOOLEAN cached;
};

// One DMA block: as allocated, then its aligned view.
struct SharedMemoryBlock {
  PVOID virtualAddress;
  ULONGLONG physicalAddress;
  ULONG allocatedLength;  // length + alignment
  RxBuffer aligned;
};
static_assert(offsetof(SharedMemoryBlock, aligned) == 24);

struct SharedMemoryList {
  SharedMemoryBlock* blocks;
  ULONG count;
};

// PASSIVE_LEVEL, as the shared-memory calls of NDIS they use.
// Allocates length + alignment bytes, rounds the physical address up to the alignment
// (a power of two, or 0) and moves the virtual address by the same amount, zeroes the
// block. A failed allocation leaves virtualAddress null.
void OsAllocateSharedMemory(NDIS_HANDLE adapter, ULONG length, ULONG alignment, BOOLEAN cached,
                            SharedMemoryBlock* block);
// Frees a block allocated by OsAllocateSharedMemory (nothing for an empty one) and clears it.
void OsFreeSharedMemory(NDIS_HANDLE adapter, SharedMemoryBlock* block);
// count blocks and their descriptor table; the blocks made before a failure stay in the
// table for the caller to free (OsFreeSharedMemoryList).
NTSTATUS OsAllocateSharedMemoryList(NDIS_HANDLE adapter, ULONG length, ULONG count, ULONG alignment, BOOLEAN cached,
                                    SharedMemoryList* list);
void OsFreeSharedMemoryList(NDIS_HANDLE adapter, SharedMemoryList* list);
