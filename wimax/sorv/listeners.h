// The listener threads of an engine: a BroadcastListener thread hands queued broadcast
// records to the engine's hook; an AsyncListener starts one thread per asynchronous
// sequence that waits for that sequence's answers and hands them to the engine's hooks.
// AlertsListener is a BroadcastListener under its own log names.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32/threads.h"
#include "wimax/sorv/alogger.h"
#include "wimax/sorv/safe_queue.h"

enum LISTENER_RESULT : int {
  LISTENER_INIT_FAILED = 0,
  LISTENER_INIT_DONE = 1,
  LISTENER_SHUTDOWN_FAILED = 2,
  LISTENER_SHUTDOWN_DONE = 3,
  LISTENER_RECV_FAILED = 4,
  LISTENER_RECV_DONE = 5,
  LISTENER_START_FAILED = 6,
  LISTENER_STARTED = 7,
  LISTENER_STOP_FAILED = 8,
  LISTENER_STOPPED = 9,
};

// Fetch hook results.
constexpr int LISTENER_FETCH_DATA = 0;
constexpr int LISTENER_FETCH_ERROR = 1;
constexpr int LISTENER_FETCH_EMPTY = 2;

typedef int (*AsyncProcessDataFunc)(int32_t engine, uint32_t seqNum, uint32_t errorCode, uint8_t* buffer,
                                    uint32_t size);
typedef int (*AsyncFetchDataFunc)(int32_t engine, HANDLE dataEvent, uint32_t seqNum, uint8_t** buffer,
                                  uint32_t* size);
typedef int (*AsyncFreeSequenceFunc)(int32_t engine, uint32_t seqNum);
typedef int (*BroadcastProcessDataFunc)(int32_t engine, uint8_t* buffer, uint32_t size);

class AsyncListener;

// Built by the engine per thread; the thread copies and deletes it first thing.
struct AsyncListenerThreadParams {
  uint32_t seqNum;
  HANDLE dataEvent;
  HANDLE stopEvent;
  HANDLE generalStopEvent;
  AsyncListener* listener;
  uint8_t waitForever;
};

class AsyncListener {
 public:
  AsyncListener();
  ~AsyncListener();
  AsyncListener(const AsyncListener&) = delete;
  AsyncListener& operator=(const AsyncListener&) = delete;

  // Stores the hooks and the sequence's events; 1.
  int init(int32_t engine, AsyncProcessDataFunc process, AsyncFetchDataFunc fetch, AsyncFreeSequenceFunc freeSeq,
           uint32_t seqNum, HANDLE dataEvent, HANDLE stopEvent, HANDLE generalStopEvent, uint32_t logToConsole);
  // Starts a thread on `params` (it takes ownership of them) at the highest priority:
  // 7 with the handle in `*thread` (the caller closes it), or 6.
  int startListen(HANDLE* thread, AsyncListenerThreadParams* params);

  uint32_t mLogToConsole;
  uint32_t mRxWaitTimeout;
  std::atomic<HANDLE> mListenerThread;  // shown in the records of every thread
  uint32_t mListenerThreadId;
  uint32_t mSeqNum;
  HANDLE mDataEvent;
  HANDLE mStopWaitEvent;
  HANDLE mGeneralStopEvent;
  AsyncProcessDataFunc mProcessDataFunc;
  AsyncFetchDataFunc mFetchDataFunc;
  AsyncFreeSequenceFunc mFreeSequenceFunc;
  int32_t mEngineHandle;

 private:
  static DWORD listenerThreadFunc(LPVOID params);
  ALogger mLogger;
  bool mLogFileSet = false;
};

class BroadcastListener {
 public:
  BroadcastListener();
  virtual ~BroadcastListener();
  BroadcastListener(const BroadcastListener&) = delete;
  BroadcastListener& operator=(const BroadcastListener&) = delete;

  // Creates the two auto-reset events and hands them out: 1 or 0.
  int init(int32_t engine, BroadcastProcessDataFunc process, HANDLE* dataEvent, HANDLE* stopWaitEvent,
           HANDLE generalStopEvent);
  // Closes the events and the thread handle, shuts the queue: 3 or 2. Queued records are
  // not delivered.
  int shutdown();
  // Queues a copy of `size` bytes and sets the data event: 5 or 4. Transport thread.
  int recvData(const uint8_t* buffer, uint32_t size);
  int startListen();
  // Stops the thread, waits for it without limit, shuts down: 9 or 8.
  int stopListen();

  uint32_t mLogToConsole;

 protected:
  BroadcastListener(const char* component, const char* logFile);

 private:
  static DWORD listenerThreadFunc(LPVOID self);
  void prvError(const char* function, const char* message);

  SafeQueue<queue_element_struct> mQueue;
  std::atomic<HANDLE> mListenerThread;
  uint32_t mListenerThreadId;
  HANDLE mDataEvent;
  HANDLE mStopWaitEvent;
  HANDLE mGeneralStopEvent;
  BroadcastProcessDataFunc mProcessDataFunc;
  int32_t mEngineHandle;
  const char* mLogFileName;
  ALogger mLogger;
};

class AlertsListener : public BroadcastListener {
 public:
  AlertsListener() : BroadcastListener("AlertsListener", "Sorv_Alerts_Listener.logs") {}
};
