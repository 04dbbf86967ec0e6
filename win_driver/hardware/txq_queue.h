// Transmit and command queues (TxQueueManager): per queue a ring of 256 transmit
// descriptors, a window of 4 KiB slot buffers with one completion record per slot, the
// byte-count table the device's scheduler reads, the device's write pointer, the match
// of replies and transmit responses to the records, flush and the hang check. The
// device-facing programming (reset, stop, per-queue configuration) is in tfd_sched.cpp.
#pragma once

#include "platform/ndis/nbl.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/os_shared_memory.h"

// ---- Platform scatter-gather list (as NDIS builds it for a NET_BUFFER) -----------------
struct SCATTER_GATHER_ELEMENT {
  LARGE_INTEGER Address;
  ULONG Length;
  ULONG_PTR Reserved;
};
struct SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[1];
};
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;

constexpr ULONG kMaxTxQueues = 20;
constexpr ULONG kTfdRingEntries = 256;
constexpr ULONG kTfdSlotBytes = 4096;
constexpr ULONG kTfdCommandWindow = 64;
constexpr ULONG kTfdCommandHighMark = 62;
constexpr ULONG kTfdRingAlignment = 16384;
constexpr UCHAR kTxCommandIdFragment = 0x1C;
constexpr UCHAR kReplyFlagRefused = 0x40;  // also set by a flush

// TxQueue flag bits.
constexpr UCHAR kTxqFlagUpdatePending = 0x01;
constexpr UCHAR kTxqFlagScheduled = 0x02;    // byte-count entries, scratch address in the TxCommand
constexpr UCHAR kTxqFlagAggregation = 0x04;  // completed by block-ack responses
constexpr UCHAR kTxqFlagContiguous = 0x08;   // slot buffers are one block

// callback(context, reply header, pair): pair[0] = first pointer, pair[1] = second.
using TxCompletionCallback = NDIS_STATUS (*)(PVOID context, UCHAR* reply, PVOID* pair);

struct TxCompletionRecord {
  PVOID context;
  PVOID first;   // fragment, or the command's response record
  PVOID second;  // the command's flow context, or a polled flow
  ULONG header;  // copy of the entry's 4-byte command header
  TxCompletionCallback callback;
};

// What the queue reads of the packet behind a fragment.
struct TfdPacket {
  BOOLEAN internalContiguous;       // one internal buffer (copied from `buffer`)
  const UCHAR* buffer;
  PNET_BUFFER_LIST netBufferList;   // its first NET_BUFFER carries the frame
  PSCATTER_GATHER_LIST scatterGatherList;
};

constexpr ULONG kTxFragmentCommandBytes = 160;

// The fragment descriptor the scheduler hands to alonSendFragment; the queue reads the
// fields up to the byte-count tag and writes the index in aggregate and the aggregate tag.
struct TxFragment {
  UCHAR command[kTxFragmentCommandBytes];  // the TxCommand wire form and the 802.11 header
  USHORT commandLength;
  UCHAR trailer[8];
  USHORT trailerLength;  // 0 or 8
  TfdPacket* packet;
  USHORT byteCount;
  USHORT indexInAggregate;
  USHORT payloadOffset;
  USHORT payloadLength;
  USHORT descriptorValue;  // Brisel: low two bits
  UCHAR mode;              // 1 = copy the payload into the slot buffer, else map it
  UCHAR updateNow;         // 1 = write the device's write pointer after this fragment
  UCHAR byteCountTag;      // 4 bits, flag-0x80 chips
  USHORT aggregateTag;
  PVOID flowContext;       // cleared by alonSendFragment outside polled mode
};

struct TxQueue {
  USHORT queueIndex;
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  RingIndex* ring;
  UCHAR flags;
  SharedMemoryBlock tfdRing;
  USHORT* byteCountTable;
  SharedMemoryBlock* slots;  // window entries
  TxCompletionRecord* records;
  ULONG sgHistogram[16];
  NalObject* nal;
  AlonMib* chip;
  UCHAR ticks;
  ULONG stallCount;
  ULONG lastReadSeen;
  UCHAR aggregatedResponses;
  UCHAR strikes;
  SharedMemoryBlock contiguousSlots;
  ULONG window;  // slot buffers and completion records
};

// Holds a queue's lock for a scope (or until Release).
struct TxQueueLock {
  explicit TxQueueLock(TxQueue* q) : q_(q) { KeAcquireSpinLock(&q_->lock, &irql_); }
  ~TxQueueLock() { Release(); }
  void Release() {
    if (held_) {
      held_ = false;
      KeReleaseSpinLock(&q_->lock, irql_);
    }
  }
  TxQueueLock(const TxQueueLock&) = delete;
  TxQueueLock& operator=(const TxQueueLock&) = delete;

 private:
  TxQueue* q_;
  KIRQL irql_ = 0;
  bool held_ = true;
};

struct TxQueueManager {
  SharedMemoryBlock briselBaseTable;
  SharedMemoryBlock byteCountBlock;
  SharedMemoryBlock scratchPage;
  TxQueue* queues[kMaxTxQueues];
  NalObject* nal;
  AlonMib* chip;
  ULONG schedulerBase;
};

// The request of tfdQueueMgrConfig / alonQueueConfig.
struct TxQueueConfig {
  USHORT startPosition;  // 0xFFFF keeps the positions
  UCHAR window;
  UCHAR frameLimit;
  USHORT stationTid;  // (station << 4) | TID
  UCHAR fifo;
  UCHAR schedulerMode;
  UCHAR active;
  UCHAR aggregation;
};

inline bool TfdIsBrisel(const AlonMib* chip) { return (chip->hardwareFlags & kHwFlagLayout2) == 0; }
ULONG tfdCommandQueueIndex(ULONG hardwareFlags);

NTSTATUS tfdQueueMgrAlloc(TxQueueManager** out, NDIS_HANDLE adapter, AlonMib* mib);
NTSTATUS tfdQueueMgrFree(TxQueueManager* manager, NDIS_HANDLE adapter);
NTSTATUS tfdQueueMgrInit(TxQueueManager* manager, NalObject* nal);
ULONG tfdQueueMgrQueueCount(TxQueueManager* manager);
TxQueue* tfdQueueMgrGetQueue(TxQueueManager* manager, ULONG index);

NTSTATUS tfdQueueSendCommand(TxQueue* queue, HostCommand* command, PVOID context, TxCompletionCallback callback);
NTSTATUS tfdQueueSendFragment(TxQueue* queue, TxFragment* fragment, PVOID context, TxCompletionCallback callback);
NTSTATUS tfdQueueUpdateNicPtrs(TxQueue* queue);
// reply: the 4-byte header of the device's reply packet, whose length word precedes it.
NTSTATUS tfdQueueSendComplete(TxQueue* queue, UCHAR* reply, PVOID polledFlow);
NTSTATUS tfdQueueMgrHandleSsnChange(TxQueueManager* manager, UCHAR* report);
NTSTATUS tfdQueueFlush(TxQueue* queue);
BOOLEAN tfdQueueMgrCheckForHang(TxQueueManager* manager);
NTSTATUS tfdQueueStatus(TxQueue* queue, UCHAR* freeEntries, UCHAR* usedEntries);

NTSTATUS prvTfdQueueSendComplete(TxQueue* queue, UCHAR* reply, PVOID polledFlow);
NTSTATUS prvTfdQueueSendCompleteEx(TxQueue* queue, UCHAR* reply, PVOID polledFlow);

// Device programming (tfd_sched.cpp).
NTSTATUS tfdQueueMgrReset(TxQueueManager* manager);
NTSTATUS tfdQueueMgrStop(TxQueueManager* manager);
NTSTATUS tfdQueueMgrConfig(TxQueueManager* manager, USHORT queueIndex, const TxQueueConfig* config);
NTSTATUS tfdQueueConfig(TxQueue* queue, const TxQueueConfig* config, ULONG schedulerBase);

// The hardware layer's queue operations (txq_alon.cpp).
NTSTATUS alonSendCommand(Alon* alon, HostCommand* command, PVOID context, TxCompletionCallback callback);
NTSTATUS alonExSendCommand(Alon* alon, USHORT queue, HostCommand* command, PVOID context,
                           TxCompletionCallback callback);
NTSTATUS alonSendFragment(Alon* alon, USHORT queue, TxFragment* fragment, PVOID context,
                          TxCompletionCallback callback);
NTSTATUS alonQueueFlush(Alon* alon, USHORT queue);
NTSTATUS alonQueueStatus(Alon* alon, USHORT queue, UCHAR* freeAndUsed);
NTSTATUS alonQueueConfig(Alon* alon, USHORT queue, const TxQueueConfig* config);
