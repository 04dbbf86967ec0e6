/*
 * Allocates and frees DMA memory whose physical address meets an alignment, singly or as a list.
 * Each block keeps the address and length NDIS returned, needed for the free, beside the aligned
 * view its users work with. Cleared descriptors mark empty blocks, so a partly built list can be
 * freed like a full one.
 */
#include "win_driver/hardware/os_shared_memory.h"

void OsAllocateSharedMemory(NDIS_HANDLE adapter, ULONG length, ULONG alignment, BOOLEAN cached,
                            SharedMemoryBlock* block) {
  RtlZeroMemory(block, sizeof(*block));
  ULONG total = length + alignment;
  NDIS_PHYSICAL_ADDRESS pa;
  PVOID va = nullptr;
  NdisMAllocateSharedMemory(adapter, total, cached, &va, &pa);
  if (!va) {
    BREADCRUMB();
    return;
  }
  ULONGLONG phys = static_cast<ULONGLONG>(pa.QuadPart);
  // Physical 0x12345100 with alignment 4096 becomes 0x12346000, and the virtual address moves by
  // the same 0xF00. The mask is widened before the complement; a 32-bit one would clear the upper
  // half of the address.
  ULONGLONG aligned = alignment ? (phys + alignment - 1) & ~static_cast<ULONGLONG>(alignment - 1) : phys;
  RtlZeroMemory(va, total);
  block->virtualAddress = va;
  block->physicalAddress = phys;
  block->allocatedLength = total;
  block->aligned.virtualAddress = static_cast<UCHAR*>(va) + (aligned - phys);
  block->aligned.physicalAddress = aligned;
  block->aligned.length = length;
  block->aligned.referenceWord = 0;
  block->aligned.cached = cached;
}

void OsFreeSharedMemory(NDIS_HANDLE adapter, SharedMemoryBlock* block) {
  if (!block || !block->virtualAddress) return;
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(block->physicalAddress);
  NdisMFreeSharedMemory(adapter, block->allocatedLength, block->aligned.cached, block->virtualAddress, pa);
  RtlZeroMemory(block, sizeof(*block));
}

NTSTATUS OsAllocateSharedMemoryList(NDIS_HANDLE adapter, ULONG length, ULONG count, ULONG alignment, BOOLEAN cached,
                                    SharedMemoryList* list) {
  if (!list || count == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  list->count = 0;
  list->blocks = static_cast<SharedMemoryBlock*>(OsAllocateZeroedMemory(sizeof(SharedMemoryBlock) * count));
  if (!list->blocks) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Set before the loop, so that after a failure OsFreeSharedMemoryList visits the whole table;
  // entries not reached are zeroed and skipped.
  list->count = count;
  for (ULONG i = 0; i < count; i++) {
    OsAllocateSharedMemory(adapter, length, alignment, cached, &list->blocks[i]);
    if (!list->blocks[i].virtualAddress) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STATUS_SUCCESS;
}

void OsFreeSharedMemoryList(NDIS_HANDLE adapter, SharedMemoryList* list) {
  if (!list || !list->blocks) return;
  for (ULONG i = 0; i < list->count; i++) OsFreeSharedMemory(adapter, &list->blocks[i]);
  OsFreeMemory(list->blocks);
  list->blocks = nullptr;
  list->count = 0;
}
