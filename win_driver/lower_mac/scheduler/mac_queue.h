// The four access-category queues of MAC types 0 and 1: fixed rings of fragment
// descriptors between the stations' TID contexts and the hardware transmit queues, and the
// extraction cursors that fill them.
#pragma once

#include <cstddef>

#include "win_driver/framework/mib.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/hardware/txq_queue.h"

constexpr ULONG kAcQueues = 4;
constexpr ULONG kAcRingSlots = 512;  // holds at most 511
constexpr ULONG AC_QUEUE_STATE_IDLE = 0;
constexpr ULONG AC_QUEUE_STATE_SCHEDULING = 1;
constexpr ULONG AC_QUEUE_STATE_RESET = 2;
constexpr ULONG kAcRefillLimit = 32;        // queued fragments above which no extraction runs
constexpr ULONG kTidExtractPerVisit = 16;   // a visit gives at most one more
constexpr ULONG kTidExtractPerPass = 64;
constexpr ULONG kTidExtractManagementQueueId = 17;  // in the records of the management pass

// Registry indices of the lower-MAC integer table read here.
constexpr ULONG kMmacRegUseNextFrameInfo = 48;
constexpr ULONG kMmacRegBtOnThreshold = 56;
constexpr ULONG kMmacRegBtDuration = 57;
constexpr ULONG kMmacRegAmsduEnabled = 79;
constexpr ULONG kMmacRegSchedAcFactor = 135;

struct AcRingControl {
  ULONG readIndex;
  ULONG writeIndex;
  ULONG count;
  ULONG size;
};

struct AcQueue {
  ULONG state;
  ULONG savedState;
  USHORT cwMin;
  USHORT cwMax;
  UCHAR aifsn;  // low four bits
  USHORT txopLimit;  // µs, 0 = none
  USHORT schedFactor;
  ULONG nextInfoIndex;
  ULONG queuedAirTime;
  ULONG queuedBytes;
  USHORT queuedCount;
  ULONG inFlightAirTime;
  ULONG inFlightBytes;
  USHORT inFlightCount;
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  AcRingControl* ring;  // none: the queue reads as full and empty
  MmacFragDesc* slots[kAcRingSlots];
  // Committed fragments waiting for their send, in commit order (linked through schedNext),
  // and whether a flow is sending them (under the queue lock): see mmacAcSendCommitted.
  MmacFragDesc* sendFirst;
  MmacFragDesc* sendLast;
  UCHAR sending;
  ULONG sendStale;  // the first this many on the list were committed before a reset: dropped, not sent
};

// Where the data pass for one queue index resumes: a station index of the table's record
// order and the queue id of that station (no iterator is built per walk).
struct TidExtractCursor {
  ULONG walking;  // 0 between walks
  ULONG station;
  ULONG resumeQueueId;
};

struct TidExtractRequest {
  NDIS_HANDLE nblPool;
  NDIS_HANDLE adapter;
  ULONG amsduAllowed;
  ULONG reserved20;
  ULONG queueEmpty;
  ULONG count;  // packets handed on in the pass
};

// The image of a queue's head that OID_SV_AC_QUEUE returns: a u32 count of 4, then one
// snapshot per queue, each copied under the queue's lock.
struct AcQueueSnapshot {
  ULONG state;
  ULONG savedState;
  USHORT cwMin;
  USHORT cwMax;
  UCHAR aifsn;  // low four bits
  UCHAR reserved13;
  USHORT txopLimit;
  USHORT schedFactor;
  USHORT reserved18;
  ULONG nextInfoIndex;
  ULONG queuedAirTime;
  ULONG queuedBytes;
  USHORT queuedCount;
  UCHAR reserved34[6];
  ULONG inFlightAirTime;
  ULONG inFlightBytes;
  USHORT inFlightCount;
  UCHAR reserved50[6];
};
constexpr ULONG kAcQueueSnapshotBytes = 56;
static_assert(sizeof(AcQueueSnapshot) == kAcQueueSnapshotBytes && offsetof(AcQueueSnapshot, inFlightAirTime) == 40);
constexpr ULONG kAcQueueOidBytes = 4 + kAcQueues * kAcQueueSnapshotBytes;
static_assert(kAcQueueOidBytes == 228);

struct MmacSchedulerContext;
struct FlowContext;
struct MacPacket;
struct TidContext;
struct MmacTxCompleteRecord;

// ---- Access-category queues (MAC types 0/1) -------------------------------------------
// All run inside lower-MAC flows up to DISPATCH_LEVEL. Order of locks: the scheduler's,
// then a queue's, then the hardware queue's or the MIB table lockers. Statuses: 0, or
// 0xE0020001 for a missing scheduler, flow or fragment, unless said otherwise.

// The four queues with their rings, the hardware map {1, 0, 2, 3} and the duration rows.
// STATUS_INSUFFICIENT_RESOURCES (nothing kept) when a ring cannot be had.
NDIS_STATUS mmacAcAllocate(MmacSchedulerContext* scheduler);
void mmacAcFree(MmacSchedulerContext* scheduler);
// Every queue to reset, then mmacAcReset; its status.
NDIS_STATUS mmacAcResetInit(MmacSchedulerContext* scheduler, FlowContext* flow);
// Drops every queued fragment; the status of the last drop.
NDIS_STATUS mmacAcReset(MmacSchedulerContext* scheduler, FlowContext* flow);
NDIS_STATUS mmacAcResetComplete(MmacSchedulerContext* scheduler, FlowContext* flow);
// Appends one fragment (dropped: a full ring, STATUS_UNSUCCESSFUL; a queue that does not
// match its category). Trigger 1 re-evaluates afterwards unless the queue is in reset.
NDIS_STATUS mmacAcAddFragment(MmacSchedulerContext* scheduler, FlowContext* flow, MmacFragDesc* fragment,
                              ULONG trigger);
// Idle queue: scheduling, then a re-evaluation; otherwise nothing (0). STATUS_UNSUCCESSFUL
// for a queue index above 3.
NDIS_STATUS mmacAcTriggerScheduling(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG queueIndex);
// Sends each queue's committed fragments to its hardware queue, in commit order, unless
// another flow is sending them (it sends these too). Called with none of the scheduler's
// locks held, by the handlers that can commit: a polled send runs completions, which take
// them, inside the call. A fragment the hardware refuses is dropped with the rest of its
// packet, as when its commit failed.
void mmacAcSendCommitted(MmacSchedulerContext* scheduler, FlowContext* flow);
// The re-evaluation alone (a batch whose end-of-batch fragment was dropped on its way).
NDIS_STATUS mmacAcReEvaluate(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG queueIndex);
NDIS_STATUS mmacAcTxComplete(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG airTime, ULONG bytes,
                             ULONG queueIndex);
// Lowers *threshold so each fragment fits the TXOP (or coexistence) window; may set the
// fragment's RTS/CTS flag. MAC types 2/3 read the EDCA object's TXOP.
NDIS_STATUS mmacAcCalcFragThreshold(MmacSchedulerContext* scheduler, MmacFragDesc* fragment, ULONG* threshold);
// OID_SV_AC_QUEUE into `buffer` of `length` bytes: 0 with 228 written, or 0xC0010014
// with 228 needed.
NDIS_STATUS mmacAcSnapshot(MmacSchedulerContext* scheduler, UCHAR* buffer, ULONG length, ULONG* written,
                           ULONG* needed);
// The hardware layer's completion of every fragment a queue committed (the scheduler is
// the context).
NDIS_STATUS mmacSchedSendCompleteCb(PVOID context, const TxReply* reply, PVOID* pair);
// Queue index of an access category's fragments; 4 or more when unmapped.
ULONG mmacAcQueueOf(MmacSchedulerContext* scheduler, ULONG accessCategory);

// ---- Extraction into the queues ------------------------------------------------------
// One pass for queue index `queue`, called with the queue's lock held; takes the station
// and variable-length table lockers. 0 when a packet was handed on; STATUS_UNSUCCESSFUL
// when none was or the management pass failed; 0xE0020001 for missing arguments.
NDIS_STATUS mmacTidExtractPackets(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG queue,
                                  TidExtractRequest* request);
// Discards the four cursors (the queues are flushed); takes the station table's locker.
NDIS_STATUS mmacTidFlushIterators(MmacSchedulerContext* scheduler, FlowContext* flow);

// ---- A-MSDU ----------------------------------------------------------------------------
// A packet of the context for the extraction: with A-MSDU allowed, small MSDUs gathered
// into one aggregate. *out is none when the context is empty. 0, or 0xE0020001.
NDIS_STATUS mmacTidContextExtractPacket(TidContext* context, FlowContext* flow, TidExtractRequest* request,
                                        MacPacket** out);
