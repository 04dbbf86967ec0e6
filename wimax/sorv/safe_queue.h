// SafeQueue: a first-in, first-out queue of {buffer, byte count} entries under a
// critical section. It never reads, copies or releases the buffers: whoever inserts
// allocates, whoever extracts releases.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/win32/usermode.h"

struct queue_element_struct {
  uint8_t* buffer;
  uint32_t size;
};

// Results of the queue's operations.
constexpr int SAFE_QUEUE_INIT_DONE = 1;
constexpr int SAFE_QUEUE_SHUTDOWN_DONE = 3;
constexpr int SAFE_QUEUE_INSERTED = 5;
constexpr int SAFE_QUEUE_EMPTY = 7;
constexpr int SAFE_QUEUE_EXTRACTED = 8;

template <typename T>
class SafeQueue {
 public:
  SafeQueue() { init(); }
  // Entries still queued are not released.
  ~SafeQueue() { shutdown(); }
  SafeQueue(const SafeQueue&) = delete;
  SafeQueue& operator=(const SafeQueue&) = delete;

  // Creates the lock (again after shutdown); 1. The owner calls it while no other thread
  // uses the queue.
  int init() {
    if (!mLockReady) {
      InitializeCriticalSection(&mLock);
      mLockReady = true;
    }
    return SAFE_QUEUE_INIT_DONE;
  }
  // Deletes the lock; 3. As init, by the owner alone.
  int shutdown() {
    if (mLockReady) {
      DeleteCriticalSection(&mLock);
      mLockReady = false;
    }
    return SAFE_QUEUE_SHUTDOWN_DONE;
  }
  // Appends {buffer, size} (null and 0 included); 5. Any thread.
  int insert(uint8_t* buffer, uint32_t size) {
    EnterCriticalSection(&mLock);
    mEntries.push_back(T{buffer, size});
    LeaveCriticalSection(&mLock);
    return SAFE_QUEUE_INSERTED;
  }
  // Takes the front entry into the outs (8), or sets them to null and 0 (7 when empty).
  // The buffer is the caller's to release.
  int extract(uint8_t** buffer, uint32_t* size) {
    *buffer = nullptr;
    *size = 0;
    EnterCriticalSection(&mLock);
    if (mEntries.empty()) {
      LeaveCriticalSection(&mLock);
      return SAFE_QUEUE_EMPTY;
    }
    const T front = mEntries.front();
    mEntries.pop_front();
    LeaveCriticalSection(&mLock);
    *buffer = front.buffer;
    *size = front.size;
    return SAFE_QUEUE_EXTRACTED;
  }

 private:
  CRITICAL_SECTION mLock{};
  bool mLockReady = false;
  std::deque<T> mEntries;
};
