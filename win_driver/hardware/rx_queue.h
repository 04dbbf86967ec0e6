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
// Bytes from a notification's header that its receivers read: the header and one body word.
constexpr ULONG kNotificationReadBytes = 8;

// One received frame handed to the receive-complete upcall.
struct AlonRxIndication {
  UCHAR returnNow;  // in: the ring is low on buffers; out: 1 = give the reference back now
  RxBuffer* buffer;
  UCHAR* packet;    // the id byte
  LONGLONG timestamp;
};

struct RxQueue {
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  RingIndex* ring;
  UCHAR writePending;
  RxBuffer** entries;
  RxBuffer** savedEntries;
  SharedMemoryBlock rbdTable;
  SharedMemoryList buffers;
  SharedMemoryBlock statusArea;
  NalObject* nal;
  AlonMib* mib;  // begins with the hardware flags
  ULONG size;
};

NTSTATUS rfdQueueAlloc(RxQueue** out, NDIS_HANDLE adapter, ULONG size);
NTSTATUS rfdQueueFree(RxQueue* rx, NDIS_HANDLE adapter);
NTSTATUS rfdQueueInit(RxQueue* rx, NalObject* nal, AlonMib* mib);
NTSTATUS rfdQueueReset(RxQueue* rx);
NTSTATUS rfdQueueStop(RxQueue* rx);
NTSTATUS rfdQueueUpdateNicPtrs(RxQueue* rx);
NTSTATUS rfdQueueProcessFragments(RxQueue* rx, Alon* alon, UCHAR replyId, BOOLEAN flag, UCHAR* found);
NTSTATUS rfdQueueReturnBuffer(RxQueue* rx, RxBuffer* buffer);
