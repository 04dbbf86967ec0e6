// Internals shared by the transmit-queue files (txq_send.cpp, txq_complete.cpp,
// tfd_sched.cpp): descriptor layout constants, little-endian accessors, the queue lock
// guard and the steps the public operations are built from.
#pragma once

#include "win_driver/hardware/txq_queue.h"

constexpr ULONG kTfdSizeBrisel = 64;
constexpr ULONG kTfdSizeOthers = 128;
constexpr ULONG kTfdMaxEntriesBrisel = 4;
constexpr ULONG kTfdMaxEntriesOthers = 20;
constexpr ULONG kByteCountBytesNewest = 640;
constexpr ULONG kByteCountBytesTolvar = 1024;
constexpr ULONG kByteCountCopies = 64;  // entries 0-63 repeat at 256-319
// Records a flush delivers per lock hold when the queue's scratch array is taken.
constexpr ULONG kTfdFlushBatch = 8;
// In a completion record's header copy (flags byte, 0 when sent): named by a transmit
// response whose callbacks are being delivered in batches. Never seen by a callback.
constexpr ULONG kTxRecordTaken = 0x80u << 8;

inline bool TfdIsNewest(const AlonMib* chip) { return (alonMibFlags(chip) & kHwFlagNewest) != 0; }
inline bool TfdIsCommandQueue(const TxQueue* q) {
  return q->queueIndex == tfdCommandQueueIndex(alonMibFlags(q->chip));
}

inline ULONG TfdGet32(const UCHAR* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24);
}
inline void TfdPut32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}
inline USHORT TfdGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline void TfdPut16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// Holds a queue's lock (taken with a raise to dispatch level) for a scope, or until Release
// (Acquire takes it again).
struct TxQueueLock {
  explicit TxQueueLock(TxQueue* q) : q_(q) { KeAcquireSpinLock(&q_->lock, &irql_); }
  ~TxQueueLock() { Release(); }
  void Acquire() {
    if (!held_) {
      KeAcquireSpinLock(&q_->lock, &irql_);
      held_ = true;
    }
  }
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

// Allocates one queue with its ring, descriptors, `window` slot buffers, completion
// records and the scratch array of its flush and aggregated completion. PASSIVE_LEVEL
// (shared memory is allocated), no lock. A partly built queue is left in *out for prvTfdQueueFree.
// Returns 0 or 0xC000009A.
NTSTATUS prvTfdQueueAlloc(TxQueue** out, NDIS_HANDLE adapter, ULONG window, ULONG tfdSize);
void prvTfdQueueFree(TxQueue* queue, NDIS_HANDLE adapter);

// The two completions tfdQueueSendComplete chooses between. DPC (dispatch level); take the
// queue lock and release it before any callback runs; allocate nothing. `reply` holds
// `length` bytes from the command header on (at least 4). Each clears the records it
// completes: a late or duplicate reply finds no callback and delivers nothing for them
// (breadcrumb). The aggregated form checks every named record before it takes any; while
// another walker delivers from the queue's scratch array it delivers in batches of
// kTfdFlushBatch from the stack, the lock taken again for each, and reclaims to the
// start sequence with the last. Return 0, or 0xC0000001 when the reply is dropped.
NTSTATUS prvTfdQueueSendComplete(TxQueue* queue, const UCHAR* reply, ULONG length, PVOID polledFlow);
NTSTATUS prvTfdQueueSendCompleteEx(TxQueue* queue, const UCHAR* reply, ULONG length, PVOID polledFlow);
// The same with the queue lock already taken in `lock` (released before any callback runs).
NTSTATUS prvTfdQueueSendComplete(TxQueue* queue, TxQueueLock& lock, const UCHAR* reply, ULONG length,
                                 PVOID polledFlow);
NTSTATUS prvTfdQueueSendCompleteEx(TxQueue* queue, TxQueueLock& lock, const UCHAR* reply, ULONG length,
                                   PVOID polledFlow);

// tfdQueueFlush; `device` FALSE leaves the device's positions alone, for a ring the device
// reads nothing more of (published again by the reset).
NTSTATUS prvTfdQueueFlush(TxQueue* queue, BOOLEAN device);
// Moves the device's read (and write) position of the queue to `position`, the queue out
// of the device's active set meanwhile: the device reads none of the entries before it.
// Flag-0x04 chips; queue lock held, up to dispatch level.
void prvTfdQueuePassDevice(TxQueue* queue, ULONG position);

// Byte count 1 for a reclaimed ring position (flag-0x80 chips). Queue lock held.
void prvTfdResetByteCount(TxQueue* queue, ULONG position);
// Reclaims ring positions up to the start sequence `ssn`; an ssn outside the outstanding
// entries (read, read + used] is refused (breadcrumb, false), so used never goes below 0.
// Queue lock held.
bool prvTfdReclaimTo(TxQueue* queue, ULONG ssn);
