// The receive ring: 8 KiB DMA buffers handed to the device through a table of buffer
// addresses, a status word telling how far the device wrote, dispatch of every packet by
// its kind, and the lending and return of buffers that hold frames.
#pragma once

#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/os_shared_memory.h"

constexpr ULONG kRxBufferSize = 8192;
constexpr ULONG kRxRefCountMask = 0xFFFF;
constexpr ULONG kRxRefLastDispatched = 1u << 16;
constexpr ULONG kRxEndMarker = 0x55550000;
constexpr ULONG kRxPacketHeader = 8;  // length word, id, flags, sequence

// One received frame handed to the receive-complete upcall. The receiver reads at most
// packetLength bytes at packet.
struct AlonRxIndication {
  UCHAR returnNow;  // in: the ring is low on buffers; out: 1 = give the reference back now
  RxBuffer* buffer;
  UCHAR* packet;       // the id byte
  ULONG packetLength;  // bytes from the id byte on (the length word's count less 4); at least 4
  LONGLONG timestamp;
};

struct RxQueue {
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  RingIndex* ring;     // its count is read and changed atomically (the dispatch takes it down unlocked)
  UCHAR writePending;  // written under the lock, read atomically by returns that restock nothing
  UCHAR programmed;    // under the lock: the device's receive DMA is set up and its clock runs
  RxBuffer** entries;
  RxBuffer** savedEntries;
  SharedMemoryBlock rbdTable;
  SharedMemoryList buffers;
  SharedMemoryBlock statusArea;
  NalObject* nal;
  AlonMib* mib;  // begins with the hardware flags
  ULONG size;
};

// Allocates the ring of `size` entries: the two entry tables, the buffer-address table,
// the status area and the 8 KiB buffers. PASSIVE_LEVEL. 0, or 0xC000009A (what was made
// stays for rfdQueueFree).
NTSTATUS rfdQueueAlloc(RxQueue** out, NDIS_HANDLE adapter, ULONG size);
// Frees every buffer and table and the ring (none: nothing). PASSIVE_LEVEL. Returns 0.
NTSTATUS rfdQueueFree(RxQueue* rx, NDIS_HANDLE adapter);
// Wires the ring to the register access and the parameters. PASSIVE_LEVEL. 0, or
// 0xE0020001 for a missing argument.
NTSTATUS rfdQueueInit(RxQueue* rx, NalObject* nal, AlonMib* mib);
// Reset puts every buffer back in the table and programs the receive DMA; stop halts the
// DMA; rfdQueueUpdateNicPtrs hands the device the new write index (with MAC access when
// the NIC may be asleep). Take the ring lock, up to DISPATCH_LEVEL; reset and stop run in
// the NIC state handlers with the NIC-state lock held. 0, or 0xE0020001 without a ring.
NTSTATUS rfdQueueReset(RxQueue* rx);
NTSTATUS rfdQueueStop(RxQueue* rx);
NTSTATUS rfdQueueUpdateNicPtrs(RxQueue* rx);
// Before the NIC is reset or suspended: from then until the next rfdQueueReset the write
// index stays pending, so a dispatch or return still running on another processor does not
// write a register of the stopped MAC. Takes the ring lock, up to DISPATCH_LEVEL. 0, or
// 0xE0020001 without a ring.
NTSTATUS rfdQueueDetach(RxQueue* rx);
// Walks the packets the device wrote since the last pass and dispatches each by kind
// (frame upcall, command reply, notification, alive, start-sequence report). When the
// call dispatched a command reply, `found` becomes 1 if one of them had `replyId` and 0
// if none had; otherwise it keeps the caller's value (255 awaits none: a flag preset to 1
// and found cleared tells that a reply was dispatched). From the interrupt
// DPC or a polling caller at DISPATCH_LEVEL; the ring lock is dropped around each
// dispatch, so upcalls run without it. 0; 0xC0000001 when the device wrote an impossible
// position or a dispatch failed (the rest of the batch is still handled); 0xE0020001 for
// a missing argument.
NTSTATUS rfdQueueProcessFragments(RxQueue* rx, Alon* alon, UCHAR replyId, BOOLEAN flag, UCHAR* found);
// Drops one reference to a lent buffer; the last one gives the buffer back to the device.
// Any processor up to DISPATCH_LEVEL; takes the ring lock. 0; 0xC0000001 for a buffer
// that is not lent; 0xE0020001 for a missing argument.
NTSTATUS rfdQueueReturnBuffer(RxQueue* rx, RxBuffer* buffer);
