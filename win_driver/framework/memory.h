// Pool memory, the driver-wide lookaside lists with their emergency reserves, packet
// queues and ring indexes.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/status.h"

constexpr ULONG kPoolTries = 7;
constexpr ULONG kMaxLookasideLists = 16;
constexpr ULONG kMaxLookasideBlockSize = 8192;
constexpr ULONG kLookasideBlockHeader = 16;  // list link while free; allocator while in use

// Non-paged pool; any IRQL up to DISPATCH_LEVEL. The allocations give the block, or none
// after the last try.
// Pool memory with tag Vok2 (or the given tag), tried up to 7 times; not zeroed.
PVOID OsAllocateMemory(SIZE_T bytes);
PVOID OsAllocateMemoryWithTag(SIZE_T bytes, ULONG tag);
// Same, zeroed.
PVOID OsAllocateZeroedMemory(SIZE_T bytes);
void OsFreeMemory(PVOID p);

struct LookasideEntry {
  ULONG64 blockSize;  // as asked for; the blocks are 16 bytes larger
  NPAGED_LOOKASIDE_LIST list;
  KSPIN_LOCK lock;
  KIRQL irql;
  SLIST_HEADER reserve;
  ULONG reserveCount;
  ULONG reserveTarget;
  // Stamped into every block handed out; bumped when the entry is deleted, so that a
  // block that outlives its list is told apart from the slot's later lists. Kept
  // across re-initialisation, under the entry's lock.
  ULONG generation;
  // Frees on the way into the list without the lock: the deletion waits for them.
  volatile LONG freesInFlight;
};

// Adapter initialisation (PASSIVE_LEVEL); takes the global lock that serialises list
// creation.
// Creates the list of a block size if there is none (the first request fixes tag and
// reserve); more than 16 sizes, or a size above 8,192, are served from the pool.
void OsInitLookasideList(ULONG blockSize, ULONG tag, ULONG reserveCount);
// PASSIVE_LEVEL, once no block of a list is in use.
// Deletes every list (draining its reserve first) and empties the block caches
// (block_cache.h): the last adapter's halt.
void OsDeleteAllLookasideLists();
// No lock: the size map changes only at list creation.
// The entry serving a block size, or none.
LookasideEntry* OsLookasideForSize(ULONG blockSize);

// Up to DISPATCH_LEVEL; a list allocation takes the entry's spin lock. None when the
// list, the pool and the reserve all fail.
// Allocation by size, the pattern of every user of fixed-size records: from the list of
// that size when there is one, else pool memory (Vok2, 7 tries). Each block records
// which allocator served it, so the free always goes back to the same one.
PVOID OsAllocateFixedBlock(ULONG blockSize);
// OsFreeFixedBlock - free a block of OsAllocateFixedBlock to the allocator its header
// names (see prvMemFreeToLookasideEntry for a block that outlived its list). A block
// that is not a live fixed block is fatal. Context: up to DISPATCH_LEVEL.
void OsFreeFixedBlock(PVOID p);

// ---- Packet queues -------------------------------------------------------------------
// Every packet descriptor begins with these links; a packet is in at most one queue.
struct MacPacketLinks {
  MacPacketLinks* next;
  MacPacketLinks* prev;
};

struct PacketQueue {
  MacPacketLinks* first;
  MacPacketLinks* last;
  LONG count;
  ULONG spare;
};

// Packet queues have no lock of their own: the owner holds its lock. Each returns 0, or
// NDIS_STATUS_FAILURE (with a breadcrumb) for a missing queue or packet, or a packet not
// in the queue; construct gives NDIS_STATUS_RESOURCES when no block is left.
NDIS_STATUS packetQueueConstruct(PacketQueue** out);
NDIS_STATUS packetQueueDestruct(PacketQueue* queue);
NDIS_STATUS packetQueuePushBack(PacketQueue* queue, void* packet);
NDIS_STATUS packetQueueMergeToFront(PacketQueue* destination, PacketQueue* source);
NDIS_STATUS packetQueueRemove(PacketQueue* queue, void* packet);

// ---- Ring index ----------------------------------------------------------------------
struct RingIndex {
  ULONG writeIndex;
  ULONG readIndex;
  ULONG count;
  ULONG size;
  ULONG lowWaterMark;
  ULONG highMark;
};

// A zeroed ring-index record from pool memory; its owner holds its lock around every use.
// 0, NDIS_STATUS_RESOURCES or 0xE0020001.
NDIS_STATUS utilRingIndexConstruct(RingIndex** out);
