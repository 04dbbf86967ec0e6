/*
 * Runs the threads that pass received data to an engine's hooks. Both thread loops wait for a data
 * or stop event, then drain their queue, testing for a stop before each item. The asynchronous
 * listener shares one set of hooks among many threads, each with its own events in its parameter
 * block, and gets buffers through the fetch hook. The broadcast listener owns one thread, two
 * events and a queue that recvData fills; it needs init before startListen, and stopListen waits
 * for the thread before shutdown releases what it uses.
 */
#include "wimax/sorv/listeners.h"

#include <cstdio>
#include <cstring>

// ---- AsyncListener -------------------------------------------------------------------

AsyncListener::AsyncListener()
    : mLogToConsole(0), mRxWaitTimeout(10000), mListenerThread(nullptr), mListenerThreadId(0), mSeqNum(255),
      mDataEvent(nullptr), mStopWaitEvent(nullptr), mGeneralStopEvent(nullptr), mProcessDataFunc(nullptr),
      mFetchDataFunc(nullptr), mFreeSequenceFunc(nullptr), mEngineHandle(0) {
  mLogger.Init("Software\\Sorv\\ALogger");
  mLogger.SetComponent("AsyncListener");
}

// Stops no thread and closes no handle; the threads must have finished with the listener before
// this runs.
AsyncListener::~AsyncListener() = default;

int AsyncListener::init(int32_t engine, AsyncProcessDataFunc process, AsyncFetchDataFunc fetch,
                        AsyncFreeSequenceFunc freeSeq, uint32_t seqNum, HANDLE dataEvent, HANDLE stopEvent,
                        HANDLE generalStopEvent, uint32_t logToConsole) {
  // Running threads read the hooks, handle and console flag: they are the same for every
  // sequence of the engine, so an unchanged value is not written again.
  if (mEngineHandle != engine) mEngineHandle = engine;
  if (mProcessDataFunc != process) mProcessDataFunc = process;
  if (mFetchDataFunc != fetch) mFetchDataFunc = fetch;
  if (mFreeSequenceFunc != freeSeq) mFreeSequenceFunc = freeSeq;
  // The number and events are replaced for each sequence. Threads already running are unaffected,
  // because they use the copies in their own parameter block.
  mSeqNum = seqNum;
  mDataEvent = dataEvent;
  mStopWaitEvent = stopEvent;
  mGeneralStopEvent = generalStopEvent;
  if (mLogToConsole != logToConsole) mLogToConsole = logToConsole;
  return LISTENER_INIT_DONE;
}

int AsyncListener::startListen(HANDLE* thread, AsyncListenerThreadParams* params) {
  // Read before the thread exists: once started, it may delete `params` at any moment.
  const uint32_t n = params->seqNum;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, listenerThreadFunc, params, 0, &id);
  if (!h) {
    // No thread was created to take ownership, so the block is released here.
    delete params;
    mLogger(LOG_SEVERITY_ERROR, "startListen", LOG_FORMAT_DEFAULT) << " (" << n << ") - Listener Thread creation failed.\n";
    if (mLogToConsole) std::printf("startListen (%d) - Listener Thread creation failed.\n", n);
    return LISTENER_START_FAILED;
  }
  // Each start overwrites this, so with several threads it holds the handle of the latest one
  // started.
  mListenerThread = h;
  mListenerThreadId = id;
  mLogger(LOG_SEVERITY_INFO, "startListen", LOG_FORMAT_DEFAULT)
      << " (" << n << ") - Listener Thread created. Handle=" << h << "\n";
  if (mLogToConsole) std::printf("startListen (%d) - Listener Thread created. Handle=%p\n", n, h);
  if (!SetThreadPriority(h, THREAD_PRIORITY_HIGHEST)) {
    mLogger(LOG_SEVERITY_ERROR, "startListen", LOG_FORMAT_DEFAULT)
        << " (" << n << ") - Listener Thread's priority hightening failed.\n";
    if (mLogToConsole) std::printf("startListen (%d) - Listener Thread's priority change failed.\n", n);
    *thread = h;  // the thread runs on: its handle stays the caller's to close
    return LISTENER_START_FAILED;
  }
  mLogger(LOG_SEVERITY_INFO, "startListen", LOG_FORMAT_DEFAULT)
      << " (" << n << ") - Listener Thread's priority hightend. Handle=" << h << "\n";
  if (mLogToConsole) std::printf("startListen (%d) - Listener Thread's priority hightend. Handle=%p\n", n, h);
  *thread = h;
  // Set once: the threads started before log through this logger meanwhile.
  if (!mLogFileSet) {
    mLogger.SetLogFile("Sorv_Async_Listener.logs");
    mLogFileSet = true;
  }
  return LISTENER_STARTED;
}

// Exit codes: 0 after a timeout or a failed fetch, 1 for the sequence's stop event, 2 for the
// general one, 3 for a failed wait and 4 when the process hook returns zero. Every exit path frees
// the sequence first and touches nothing of the listener afterwards.
DWORD AsyncListener::listenerThreadFunc(LPVOID p) {
  const AsyncListenerThreadParams params = *static_cast<AsyncListenerThreadParams*>(p);
  delete static_cast<AsyncListenerThreadParams*>(p);
  AsyncListener* self = params.listener;
  const uint32_t n = params.seqNum;
  // Read once, so changing mRxWaitTimeout affects only threads started later. The default of 10000
  // is in milliseconds; with INFINITE the timeout branch below is never taken.
  const DWORD timeout = params.waitForever ? INFINITE : self->mRxWaitTimeout;
  ALogger& log = self->mLogger;
  auto info = [&](const char* text) { log(LOG_SEVERITY_INFO, "listenerThreadFunc", LOG_FORMAT_DEFAULT) << "(" << n << text; };
  // Returns the logger, unlike `info`, so that the caller can append the handle to the same
  // record.
  auto error = [&](const char* text) -> ALogger& {
    return log(LOG_SEVERITY_ERROR, "listenerThreadFunc", LOG_FORMAT_DEFAULT) << "(" << n << text;
  };
  // Freeing the sequence lowers the engine's live-thread count, after which the engine
  // (and this listener) may be destroyed: it is the thread's last touch of either.
  auto freeSequence = [&] {
    info(") - freeing sequence data. \n");
    // Both records are written before the hook call because the logger is a member of the
    // listener, which may be gone when the hook returns.
    info(") - sequence data freed. \n");
    self->mFreeSequenceFunc(self->mEngineHandle, n);
  };
  // The order fixes the meaning of the wait result, WAIT_OBJECT_0 plus the index. If several
  // events are set, the lowest index is reported, so data hides a pending stop; the inner loop
  // therefore tests the stop events itself.
  const HANDLE waits[3] = {params.dataEvent, params.stopEvent, params.generalStopEvent};
  uint32_t processed = 0;
  for (;;) {
    const DWORD r = WaitForMultipleObjects(3, waits, 0, timeout);
    if (r == WAIT_OBJECT_0 + 1) {
      info(") - stop wait event received (external loop) - exiting listener thread \n");
      freeSequence();
      return 1;
    }
    if (r == WAIT_OBJECT_0 + 2) {
      info(") - general stop wait event received (external loop) - exiting listener thread \n");
      freeSequence();
      return 2;
    }
    // The limit applies to each wait anew, so it measures the silence since the last drain, not
    // the life of the sequence. The hook is told with error code 2 and no buffer, and its result
    // is ignored because the thread ends anyway.
    if (r == WAIT_TIMEOUT) {
      error(") - WAIT_TIMEOUT on Multiple wait. Handle= ") << self->mListenerThread.load() << " \n";
      info(") - processing with errorCode WAIT_TIMEOUT. \n");
      self->mProcessDataFunc(self->mEngineHandle, n, 2, nullptr, 0);
      info(") - processing with errorCode WAIT_TIMEOUT finished. \n");
      log(LOG_SEVERITY_INFO, "listenerThreadFunc", LOG_FORMAT_DEFAULT)
          << "(" << n << ") - exiting with code 0 - End of listenerThreadFunc(). Handle= " << self->mListenerThread.load() << " \n";
      freeSequence();
      return 0;
    }
    // The wait itself failed; looping again could spin without ever blocking.
    if (r != WAIT_OBJECT_0) {
      error(") - exiting with code 3. Handle= ") << self->mListenerThread.load() << " \n";
      freeSequence();
      return 3;
    }
    log(LOG_SEVERITY_INFO, "listenerThreadFunc", LOG_FORMAT_DEFAULT) << "(" << n << ") - data event received. queueRes = " << 0 << " \n";
    // One signal can stand for several queued buffers, so fetching goes on until the queue reports
    // empty. Returning to the outer wait earlier could leave buffers behind with no signal to
    // announce them.
    for (;;) {
      // A zero timeout only polls. A stop thus takes effect between two buffers, and those not yet
      // fetched are left to the engine.
      if (WaitForSingleObject(params.stopEvent, 0) == WAIT_OBJECT_0) {
        info(") - stop wait event received (internal loop) - exiting listener thread. \n");
        freeSequence();
        return 1;
      }
      if (WaitForSingleObject(params.generalStopEvent, 0) == WAIT_OBJECT_0) {
        info(") - general stop wait event received (internal loop) - exiting listener thread. \n");
        freeSequence();
        return 2;
      }
      info(") - data event received, extracting from queue. \n");
      uint8_t* buffer = nullptr;
      uint32_t size = 0;
      const int f = self->mFetchDataFunc(self->mEngineHandle, params.dataEvent, n, &buffer, &size);
      if (f == LISTENER_FETCH_EMPTY) {
        info(") - data event received, queue empty. \n");
        break;
      }
      // The process hook is not told of a failed fetch; the sequence is just freed.
      if (f != LISTENER_FETCH_DATA) {
        error(") - data event received, problem extracting from queue. \n");
        freeSequence();
        return 0;
      }
      info(") - data event received, processing data. \n");
      const int go = self->mProcessDataFunc(self->mEngineHandle, n, 0, buffer, size);
      // The fetched buffer belongs to this thread and is released whatever the hook returned, so
      // the hook must copy what it wants to keep.
      delete[] buffer;
      // Zero from the hook ends this sequence's thread, even if more buffers are queued.
      if (!go) {
        error(") - exiting with code 4 - mProcessDataFunc() returned false. Handle= ") << self->mListenerThread.load() << " \n";
        freeSequence();
        return 4;
      }
      info(") - data event received, data processing finished. \n");
      log(LOG_SEVERITY_INFO, "listenerThreadFunc", LOG_FORMAT_DEFAULT)
          << "(" << n << ") - Deallocated memory for asynchBuffer number " << ++processed << ". \n";
    }
  }
}

// ---- BroadcastListener ---------------------------------------------------------------

BroadcastListener::BroadcastListener() : BroadcastListener("BroadcastListener", "Sorv_Broadcast_Listener.logs") {}

// Both names are kept as pointers and must outlive the listener; the log file name is first used
// in startListen.
BroadcastListener::BroadcastListener(const char* component, const char* logFile)
    : mLogToConsole(0), mListenerThread(nullptr), mListenerThreadId(0), mDataEvent(nullptr), mStopWaitEvent(nullptr),
      mGeneralStopEvent(nullptr), mProcessDataFunc(nullptr), mEngineHandle(0), mLogFileName(logFile) {
  mLogger.Init("Software\\Sorv\\ALogger");
  mLogger.SetComponent(component);
}

// Closes handles but neither signals the thread nor waits for it, so a running thread has to be
// ended with stopListen first.
BroadcastListener::~BroadcastListener() { shutdown(); }

void BroadcastListener::prvError(const char* function, const char* message) {
  mLogger(LOG_SEVERITY_ERROR, function, LOG_FORMAT_DEFAULT) << message;
}

int BroadcastListener::init(int32_t engine, BroadcastProcessDataFunc process, HANDLE* dataEvent, HANDLE* stopWaitEvent,
                            HANDLE generalStopEvent) {
  mEngineHandle = engine;
  mGeneralStopEvent = generalStopEvent;
  // Auto-reset and initially unset: a satisfied wait clears the event, and several signals before
  // the thread wakes merge into one.
  mDataEvent = CreateEventA(nullptr, 0, 0, nullptr);
  if (!mDataEvent) {
    prvError("init", "could not create mDataEvent \n");
    return LISTENER_INIT_FAILED;
  }
  mStopWaitEvent = CreateEventA(nullptr, 0, 0, nullptr);
  if (!mStopWaitEvent) {
    prvError("init", "could not create mStopWaitEvent \n");
    // The data event already created stays in its member, and shutdown closes it.
    return LISTENER_INIT_FAILED;
  }
  *dataEvent = mDataEvent;
  *stopWaitEvent = mStopWaitEvent;
  if (mQueue.init() != SAFE_QUEUE_INIT_DONE) {
    prvError("init", "could not init safe queue \n");
    return LISTENER_INIT_FAILED;
  }
  mProcessDataFunc = process;
  return LISTENER_INIT_DONE;
}

// A failed close is recorded but does not stop the rest of the cleanup. Handles are nulled either
// way, so a second call, such as the destructor's after stopListen, does not close them twice.
int BroadcastListener::shutdown() {
  int result = LISTENER_SHUTDOWN_DONE;
  if (mDataEvent && !CloseHandle(mDataEvent)) {
    prvError("shutdown", "could not close mDataEvent handle \n");
    result = LISTENER_SHUTDOWN_FAILED;
  }
  mDataEvent = nullptr;
  if (mStopWaitEvent && !CloseHandle(mStopWaitEvent)) {
    prvError("shutdown", "could not close mStopWaitEvent handle \n");
    result = LISTENER_SHUTDOWN_FAILED;
  }
  mStopWaitEvent = nullptr;
  // Records still queued are released, not delivered.
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  while (mQueue.extract(&buffer, &size) == SAFE_QUEUE_EXTRACTED) delete[] buffer;
  if (mListenerThread) {
    if (!CloseHandle(mListenerThread)) {
      prvError("shutdown", "could not close mListenerThread handle \n");
      if (mLogToConsole) std::printf("shutdown - could not close mListenerThread handle \n");
      result = LISTENER_SHUTDOWN_FAILED;
    }
    mListenerThread = nullptr;
  }
  return result;
}

int BroadcastListener::recvData(const uint8_t* buffer, uint32_t size) {
  mLogger(LOG_SEVERITY_INFO, "recvData", LOG_FORMAT_DEFAULT) << "inserting buffer to queue \n";
  uint8_t* copy = nullptr;
  // A null pointer or zero size is queued as a null buffer of size 0.
  if (buffer && size) {
    copy = new uint8_t[size];
    std::memcpy(copy, buffer, size);
  }
  const int q = mQueue.insert(copy, copy ? size : 0);
  if (q != SAFE_QUEUE_INSERTED) {
    // A refused copy is still owned here. Once inserted, it is deleted by whoever extracts it, the
    // thread or shutdown.
    delete[] copy;
    mLogger(LOG_SEVERITY_ERROR, "recvData", LOG_FORMAT_DEFAULT) << "problem inserting to queue - " << q << " \n";
    if (mLogToConsole) std::printf("problem inserting to queue - %d\n", q);
    return LISTENER_RECV_FAILED;
  }
  mLogger(LOG_SEVERITY_INFO, "recvData", LOG_FORMAT_DEFAULT) << "set data event \n";
  // Signalled only after the insertion; the other way round, the thread could wake, find nothing
  // and sleep again with the record queued. If signalling fails, the record stays queued although
  // the call reports failure.
  if (!SetEvent(mDataEvent)) {
    if (mLogToConsole) std::printf("problem setting mDataEvent\n");
    return LISTENER_RECV_FAILED;
  }
  return LISTENER_RECV_DONE;
}

// The thread receives `this` itself, not a copy, so the listener must outlive it.
int BroadcastListener::startListen() {
  DWORD id = 0;
  mListenerThread = CreateThread(nullptr, 0, listenerThreadFunc, this, 0, &id);
  if (!mListenerThread) {
    if (mLogToConsole) std::printf("Listener Thread creation failed.\n");
    return LISTENER_START_FAILED;
  }
  mListenerThreadId = id;
  if (mLogToConsole) std::printf("Listener Thread created. Handle=%p\n", mListenerThread.load());
  mLogger.SetLogFile(mLogFileName);
  mLogger(LOG_SEVERITY_INFO, "startListen", LOG_FORMAT_DEFAULT) << "\n";
  return LISTENER_STARTED;
}

int BroadcastListener::stopListen() {
  // Also the path taken before init or after a shutdown, when there is no stop event to set.
  if (!mStopWaitEvent || !SetEvent(mStopWaitEvent)) return LISTENER_STOP_FAILED;
  // Without a thread there is nothing to wait for. Calling this from the process hook would make
  // the listener thread wait for itself forever.
  const DWORD r = mListenerThread ? WaitForSingleObject(mListenerThread, INFINITE) : WAIT_OBJECT_0;
  if (r != WAIT_OBJECT_0) {
    prvError("stopListen", "unhandled result on wait for listener thread exit \n");
    return LISTENER_STOP_FAILED;
  }
  // Reached only once the thread has ended, since shutdown closes the events it waits on.
  if (shutdown() == LISTENER_SHUTDOWN_DONE) {
    mLogger(LOG_SEVERITY_INFO, "stopListen", LOG_FORMAT_DEFAULT) << "listener thread exited \n";
    return LISTENER_STOPPED;
  }
  prvError("stopListen", "problem on listener thread shutdown \n");
  return LISTENER_STOP_FAILED;
}

// Exits with 1 for either stop event and with 0 for a failed wait or a zero result from the hook.
DWORD BroadcastListener::listenerThreadFunc(LPVOID p) {
  auto* self = static_cast<BroadcastListener*>(p);
  ALogger& log = self->mLogger;
  auto info = [&](const char* text) { log(LOG_SEVERITY_INFO, "listenerThreadFunc", LOG_FORMAT_DEFAULT) << text; };
  const HANDLE waits[3] = {self->mDataEvent, self->mStopWaitEvent, self->mGeneralStopEvent};
  // The general stop event is optional; passing its null handle would make the whole wait fail, so
  // only the first two are used.
  const DWORD count = self->mGeneralStopEvent ? 3 : 2;
  for (;;) {
    const DWORD r = WaitForMultipleObjects(count, waits, 0, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) {
      info("stop wait event received - exiting listener thread \n");
      return 1;
    }
    if (r == WAIT_OBJECT_0 + 2) {
      info("general stop wait event received - exiting listener thread \n");
      return 1;
    }
    if (r != WAIT_OBJECT_0) {
      log(LOG_SEVERITY_ERROR, "listenerThreadFunc", LOG_FORMAT_DEFAULT)
          << "Listener Thread exited with code 0. Handle= " << self->mListenerThread.load() << " \n";
      return 0;
    }
    info("data event received, extracting from queue \n");
    for (;;) {
      // This poll consumes the auto-reset signal, so the thread has to leave at once: a later wait
      // would not see the stop again.
      if (WaitForSingleObject(self->mStopWaitEvent, 0) == WAIT_OBJECT_0) {
        info("stop wait event received - exiting listener thread \n");
        return 1;
      }
      if (self->mGeneralStopEvent && WaitForSingleObject(self->mGeneralStopEvent, 0) == WAIT_OBJECT_0) {
        info("general stop wait event received - exiting listener thread \n");
        return 1;
      }
      uint8_t* buffer = nullptr;
      uint32_t size = 0;
      // An empty queue and a failed extraction are treated alike: back to waiting for the next
      // data event.
      if (self->mQueue.extract(&buffer, &size) != SAFE_QUEUE_EXTRACTED) break;
      info("data event received, processing data \n");
      const int go = self->mProcessDataFunc(self->mEngineHandle, buffer, size);
      delete[] buffer;
      // Records still queued stay there until shutdown releases them.
      if (!go) {
        log(LOG_SEVERITY_ERROR, "listenerThreadFunc", LOG_FORMAT_DEFAULT)
            << "Listener Thread exited with code 0 - mProcessDataFunc() returned false. Handle= "
            << self->mListenerThread.load() << " \n";
        return 0;
      }
      info("data event received, data processing finished \n");
    }
  }
}
