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
#include "win_driver/hardware/tx_fragment.h"

constexpr ULONG kMaxTxQueues = 20;
constexpr ULONG kTfdRingEntries = 256;
constexpr ULONG kTfdSlotBytes = 4096;
constexpr ULONG kTfdEntryLengthMask = 0xFFF;  // entry length field of the 128-byte descriptor form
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

// What a completion callback is handed: the device's reply, or for a flushed entry a
// stand-in that carries the entry's own header with kReplyFlagRefused in its flags byte
// and no body. Callbacks read at most `length` bytes at `packet`.
struct TxReply {
  const UCHAR* packet;  // from the 4-byte command header on: id, flags, slot, queue, body
  ULONG length;         // bytes at packet: at least 4; exactly 4 for a flushed entry
  BOOLEAN refused;      // flushed: the device never answered this entry
};

// callback(context, reply, pair): pair[0] = first pointer, pair[1] = second. Called at up
// to dispatch level with no queue lock held; its result is ignored.
using TxCompletionCallback = NDIS_STATUS (*)(PVOID context, const TxReply* reply, PVOID* pair);

struct TxCompletionRecord {
  PVOID context;
  PVOID first;   // fragment, or the command's response record
  PVOID second;  // the command's flow context, or a polled flow
  ULONG header;  // copy of the entry's 4-byte command header
  TxCompletionCallback callback;
};

// What the queue reads of the packet behind a fragment, filled from its MacPacket: a
// control frame's payload (kind 1) is one contiguous buffer; any other packet carries a
// NET_BUFFER_LIST and, when mapped, its scatter-gather list.
struct TfdPacket {
  BOOLEAN internalContiguous;       // one buffer (copied from `buffer`)
  const UCHAR* buffer;
  ULONG bufferLength;               // bytes at buffer
  PNET_BUFFER_LIST netBufferList;   // its first NET_BUFFER carries the frame
  PSCATTER_GATHER_LIST scatterGatherList;
};

// Fills the queue's view of a packet; pure, any IRQL. False (with a breadcrumb) for a
// missing packet.
bool tfdPacketFromMacPacket(const MacPacket* packet, TfdPacket* out);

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
  // Window records, allocated with the queue: the copies a flush or an aggregated
  // response delivers once the lock is released. Claimed under the queue lock, given
  // back without it (a release store) when the callbacks have run.
  TxCompletionRecord* scratch;
  LONG scratchBusy;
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

inline bool TfdIsBrisel(const AlonMib* chip) { return (alonMibFlags(chip) & kHwFlagLayout2) == 0; }
ULONG tfdCommandQueueIndex(ULONG hardwareFlags);

NTSTATUS tfdQueueMgrAlloc(TxQueueManager** out, NDIS_HANDLE adapter, AlonMib* mib);
NTSTATUS tfdQueueMgrFree(TxQueueManager* manager, NDIS_HANDLE adapter);
NTSTATUS tfdQueueMgrInit(TxQueueManager* manager, NalObject* nal);
ULONG tfdQueueMgrQueueCount(TxQueueManager* manager);
TxQueue* tfdQueueMgrGetQueue(TxQueueManager* manager, ULONG index);

// Queue one host command (header and payload copied into the slot buffer) or one
// fragment (command copied, payload copied or mapped from its scatter-gather list) and
// ring the device's write pointer. `callback` runs with (context, reply, pair) when the
// entry completes or is flushed. Up to dispatch level; take the queue lock. Return 0;
// 0xC000009A when the queue is full; 0xC0010015 when the data does not fit the slot
// buffer; for a fragment 0xC0000001 when its payload cannot be described (a copy whose
// payload lies beyond the packet's buffer or MDL is refused before it is read), without
// consuming the ring position.
NTSTATUS tfdQueueSendCommand(TxQueue* queue, HostCommand* command, PVOID context, TxCompletionCallback callback);
NTSTATUS tfdQueueSendFragment(TxQueue* queue, MmacFragDesc* fragment, PVOID context, TxCompletionCallback callback);
NTSTATUS tfdQueueUpdateNicPtrs(TxQueue* queue);

// Completes the entry a device reply answers: the oldest entry on plain queues; on the
// command queue the outstanding entry whose slot the reply names (byte 2), the entries
// before it, which the device passed without a reply, completed first as refused; the
// entries a transmit response names (and the reclaim to its start sequence) on an
// aggregation queue. `reply` holds `length` bytes from the command header
// on. Receive dispatch (DPC or a polling caller, up to dispatch level); takes the queue
// lock, runs the callbacks after releasing it and allocates nothing. Every entry is
// completed once: a late or duplicate response delivers nothing for entries already
// completed or flushed. Returns 0; 0xE0020001 for a missing argument or a reply shorter
// than its header; 0xC0000001 when the reply matches no outstanding entry.
NTSTATUS tfdQueueSendComplete(TxQueue* queue, const UCHAR* reply, ULONG length, PVOID polledFlow);

// Reclaims the queue a start-sequence report (0xC5) names up to its sequence number,
// without callbacks. `report` holds `length` bytes from the command header on. Receive
// dispatch, up to dispatch level; takes the queue lock. Returns 0; 0xC0010015 for a
// report too short for its fields; 0xC0000001 for a queue index not below the count.
NTSTATUS tfdQueueMgrHandleSsnChange(TxQueueManager* manager, const UCHAR* report, ULONG length);

// Completes every entry outstanding when it starts as refused (TxReply.refused, flags
// bit 6) and clears their records; entries that callbacks send meanwhile stay queued.
// Flag-0x04 chips: the device is first moved past those entries, so that it reads none of
// them once their buffers are given back. Up to dispatch level; takes the queue lock, runs
// the callbacks without it and allocates no memory. Returns 0, or 0xE0020001 without a
// queue.
NTSTATUS tfdQueueFlush(TxQueue* queue);
// Clears every record whose fragment is `first` and that no walker is delivering (the
// header stays); a response naming its slot later finds no callback. Up to dispatch level;
// takes the queue lock.
void tfdQueueForgetRecords(TxQueue* queue, const void* first);
// The same for every record whose completion context is `context`.
void tfdQueueForgetContext(TxQueue* queue, const void* context);
BOOLEAN tfdQueueMgrCheckForHang(TxQueueManager* manager);
NTSTATUS tfdQueueStatus(TxQueue* queue, UCHAR* freeEntries, UCHAR* usedEntries);

// Device programming (tfd_sched.cpp).
NTSTATUS tfdQueueMgrReset(TxQueueManager* manager);
NTSTATUS tfdQueueMgrStop(TxQueueManager* manager);
NTSTATUS tfdQueueMgrConfig(TxQueueManager* manager, USHORT queueIndex, const TxQueueConfig* config);
NTSTATUS tfdQueueConfig(TxQueue* queue, const TxQueueConfig* config, ULONG schedulerBase);

// The hardware layer's queue operations (txq_alon.cpp).

// A host command on the command queue (alonExSendCommand: on the queue given). Only on an
// active NIC. Up to dispatch level; takes the queue lock. In polled mode it then polls for
// the reply (7 waits of 5 ms) and completes it before returning. Returns 0; 0xC0010011
// when the NIC is not active; 0xC0010015 for a payload beyond the slot buffer; 0xE0020002
// when a polled command gets no reply; 0xC0000001 otherwise.
NTSTATUS alonSendCommand(Alon* alon, HostCommand* command, PVOID context, TxCompletionCallback callback);
NTSTATUS alonExSendCommand(Alon* alon, USHORT queue, HostCommand* command, PVOID context,
                           TxCompletionCallback callback);

// A fragment on data queue `queue`. Only on an active NIC. Up to dispatch level; takes the
// queue lock. In polled mode it then polls for the transmit response for at most 20 ms
// (no single wait outlasts what is left of it) and flushes the queue when none came.
// Returns 0 (also after a polled flush); 0xC0010011 when the NIC is not active; 0xC0010015
// when the fragment does not fit its slot buffer; 0xC0000001 otherwise.
NTSTATUS alonSendFragment(Alon* alon, USHORT queue, MmacFragDesc* fragment, PVOID context,
                          TxCompletionCallback callback);

// tfdQueueFlush on queue `queue`. Up to dispatch level; allocates nothing. Returns 0, or
// 0xC0000001 for a queue that does not exist.
NTSTATUS alonQueueFlush(Alon* alon, USHORT queue);
// Clears every completion record of queue `queue` that names `fragment` (not one being
// delivered), so that no later response calls back with it: for a fragment its owner
// completes without its response (the device gave its position back unanswered, or never
// will). Up to dispatch level; takes the queue's lock; allocates nothing. Returns 0, or
// 0xC0000001 for a queue that does not exist.
NTSTATUS alonQueueForgetFragment(Alon* alon, USHORT queue, const MmacFragDesc* fragment);
// Clears every record of the command queue whose completion context is `context` (not one
// being delivered): a command whose sender stopped waiting for its reply is answered to
// nobody, its late reply or its refusal included. Up to dispatch level; takes the queue's
// lock; allocates nothing. Returns 0, or 0xC0000001 without a command queue.
NTSTATUS alonForgetCommands(Alon* alon, const void* context);
NTSTATUS alonQueueStatus(Alon* alon, USHORT queue, UCHAR* freeAndUsed);
NTSTATUS alonQueueConfig(Alon* alon, USHORT queue, const TxQueueConfig* config);
