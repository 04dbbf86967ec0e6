// Starting and stopping an engine's listener threads and counting the live async ones.
#include <cstdio>

#include "wimax/sorv/sorv_internal.h"

// Gives an engine its broadcast listener and its async listener threads, and takes them down
// again. One shared mAsyncListener serves the async side: GenerateAsyncThread starts a thread on
// it per sequence number, and the sequencer keeps that thread's handle and stop event for
// DisposeAsyncThread. mAsyncThreadCount ties the async calls together, as ShutdownAsyncThread
// returns only once it has fallen below one. The two active flags record which side has something
// to stop, so each Activate call has to come before its Shutdown call. The alerter pair starts and
// stops nothing.
bool ActivateAlerterThread(SorvEngine* e) {
  e->mAlertsActive = 0;
  return true;  // no alerts consumer is built: the relay never gives an alerts callback
}

// Without a broadcast callback nothing is started and the result is still true, so false means
// that a wanted listener could not be set up. The active flag rises only after startListen
// succeeds, which keeps ShutdownBroadcastThread from stopping a listener that never ran.
bool ActivateBroadcastThread(SorvEngine* e) {
  const char* fn = "ActivateBroadcastThread";
  e->mBroadcastActive = 0;
  if (!e->mBroadcastCallback) return true;
  e->mBroadcastListener.mLogToConsole = e->mLogToConsole;
  if (e->mBroadcastListener.init(e->mHandle, OnBroadcastData, &e->mDataEvent, &e->mStopWaitEvent,
                                 e->mGeneralStopEvent) != LISTENER_INIT_DONE) {
    e->Log(LOG_SEVERITY_ERROR, fn, "problem init broadcast listener");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "OK init broadcast listener");
  if (e->mBroadcastListener.startListen() != LISTENER_STARTED) {
    e->Log(LOG_SEVERITY_ERROR, fn, "problem starting broadcast listener");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "started broadcast listener");
  e->mBroadcastActive = 1;
  return true;
}

bool ActivateAsyncThread(SorvEngine* e) {
  const char* fn = "ActivateAsyncThread";
  e->mAsyncActive = 0;
  // GenerateAsyncThread does not copy the timeout again, so a value changed in the engine later
  // does not reach the listener through it.
  e->mAsyncListener.mRxWaitTimeout = e->mRxWaitTimeout;
  // This setup belongs to no sequence: 256 lies outside the 0 to 63 that GetSeqNum yields, and the
  // three events are null. No thread starts here; GenerateAsyncThread calls init again with a real
  // number and its events.
  if (e->mAsyncListener.init(e->mHandle, OnAsyncData, OnAsyncFetch, OnAsyncFree, 256, nullptr, nullptr, nullptr,
                             e->mLogToConsole) != LISTENER_INIT_DONE) {
    e->Log(LOG_SEVERITY_ERROR, fn, "problem init async listener");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "OK init async listener");
  e->mAsyncActive = 1;
  return true;
}

bool ShutdownAlerterThread(SorvEngine* e) {
  if (e->mLogToConsole) std::printf("inside ShutdownAlerterThread\n");
  return true;
}

bool ShutdownBroadcastThread(SorvEngine* e) {
  const char* fn = "ShutdownBroadcastThread";
  if (!e->mBroadcastActive) return true;
  if (e->mLogToConsole) std::printf("inside ShutdownBroadcastThread\n");
  // Cleared before the stop, so a repeated call returns true without calling stopListen a second
  // time.
  e->mBroadcastActive = 0;
  if (e->mBroadcastListener.stopListen() != LISTENER_STOPPED) {
    e->Log(LOG_SEVERITY_ERROR, fn, "problem stopping broadcast listener");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "stopped broadcast listener");
  return true;
}

namespace {
// Takes the same lock as the two functions that change the count. The copy can be out of date once
// the lock is released, so it serves for polling only.
int32_t LiveCount(SorvEngine* e) {
  EnterCriticalSection(&e->mAsyncCountLock);
  const int32_t n = e->mAsyncThreadCount;
  LeaveCriticalSection(&e->mAsyncCountLock);
  return n;
}
}  // namespace

// Stops the threads through the one event they share, not through each sequence's own stop event.
// The wait has no time limit: it ends only when every thread has lowered the count. If setting or
// resetting the event fails, mAsyncActive stays 1 and a later call tries again.
bool ShutdownAsyncThread(SorvEngine* e) {
  const char* fn = "ShutdownAsyncThread";
  if (!e->mAsyncActive) {
    e->Log(LOG_SEVERITY_INFO, fn, "async listener not active - stop not required");
    return true;
  }
  if (LiveCount(e) < 1) {
    e->Log(LOG_SEVERITY_INFO, fn, "all async listener threads already stopped");
    e->mAsyncActive = 0;
    return true;
  }
  if (!SetEvent(e->mGeneralStopEvent)) {
    e->Log(LOG_SEVERITY_ERROR, fn, "problem setting mGeneralStopEvent");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "mGeneralStopEvent set. Waiting for all async listener threads to stop.");
  do {
    Sleep(100);
  } while (LiveCount(e) > 0);
  // Reset only after the count is down, so that no live thread can miss the signal. Threads
  // started later are given the same handle and would find it still signalled.
  if (!ResetEvent(e->mGeneralStopEvent)) {
    e->Log(LOG_SEVERITY_ERROR, fn, "problem REsetting mGeneralStopEvent");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "All async listener threads stopped (mGeneralStopEvent Reset).");
  e->mAsyncActive = 0;
  e->Log(LOG_SEVERITY_INFO, fn, "stopped all async listener threads");
  return true;
}

// When the result is false, sequenceOwned tells who frees the sequence: true leaves it to the
// caller, false means that the started thread does it and the caller must keep off the number.
bool GenerateAsyncThread(SorvEngine* e, uint32_t seqNum, HANDLE aSyncDataEvent, HANDLE asyncStopEvent,
                         uint8_t waitForever, bool* sequenceOwned) {
  const char* fn = "GenerateAsyncThread";
  *sequenceOwned = true;
  if (e->mAsyncListener.init(e->mHandle, OnAsyncData, OnAsyncFetch, OnAsyncFree, seqNum, aSyncDataEvent,
                             asyncStopEvent, e->mGeneralStopEvent, e->mLogToConsole) != LISTENER_INIT_DONE) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("problem init async listener. %u", seqNum));
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("OK init async listener. %u", seqNum));
  HANDLE thread = nullptr;
  // The count rises before the thread can end and lower it.
  IncrementAsyncThreads(e);
  // Carries each thread's own number and events, because the listener object is shared and is
  // initialised again for the next sequence.
  auto* params = new AsyncListenerThreadParams{seqNum, aSyncDataEvent, asyncStopEvent, e->mGeneralStopEvent,
                                               &e->mAsyncListener, waitForever};
  const int started = e->mAsyncListener.startListen(&thread, params);
  if (started != LISTENER_STARTED) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("problem starting async listener. %u", seqNum));
    // No handle means no thread that could lower the count, so the increment above is taken back
    // here.
    if (!thread) {
      DecrementAsyncThreads(e);
      return false;
    }
    // A thread that runs without its priority is stopped again; it frees the sequence
    // (and lowers the count) before it ends.
    *sequenceOwned = false;
    SetEvent(asyncStopEvent);
    // Once this wait ends the sequence is freed, and its number may already serve another request.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("started async listener. %u", seqNum));
  // From here on the sequencer holds the handle, and DisposeAsyncThread closes it. Until then this
  // function has to close it.
  if (e->mSequencer.InsertAsyncListenerInfoBySeqNum(seqNum, thread, &e->mAsyncListener) == SEQ_RESULT_INSERTED)
    return true;
  e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not insert AsyncListenerInfo to sequence number %d", seqNum));
  // The stopped thread frees the sequence and lowers the count itself.
  *sequenceOwned = false;
  if (!SetEvent(asyncStopEvent)) e->Log(LOG_SEVERITY_ERROR, fn, "problem setting async listener's stop event");
  WaitForSingleObject(thread, INFINITE);
  if (!CloseHandle(thread)) e->Log(LOG_SEVERITY_ERROR, fn, "could not close asyncThreadHandle handle");
  e->Log(LOG_SEVERITY_INFO, fn, "stopped async listener.");
  return false;
}

// Asks one sequence's thread to stop but does not wait for it, so the thread may still be running
// on return. A number that is no longer assigned counts as disposed.
bool DisposeAsyncThread(SorvEngine* e, uint32_t seqNum) {
  const char* fn = "DisposeAsyncThread";
  HANDLE stop = nullptr, thread = nullptr;
  AsyncListener* listener = nullptr;
  const int r = e->mSequencer.GetAsyncListenerControl(seqNum, &stop, &thread, &listener);
  if (r == SEQ_RESULT_NOT_FOUND) return true;
  if (r != SEQ_RESULT_RETRIEVED) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not retrieve stop event related to sequence number %d", seqNum));
    return false;
  }
  if (!stop) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("NULL stop event related to sequence number %d", seqNum));
    return false;
  }
  if (!thread) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("NULL asyncListenerInstance related to sequence number %d", seqNum));
    return false;
  }
  // Cleared first: a second end for the same sequence finds no thread to close.
  if (e->mSequencer.InsertAsyncListenerInfoBySeqNum(seqNum, nullptr, nullptr) != SEQ_RESULT_INSERTED) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not erase AsyncListenerInfo for sequence number %d", seqNum));
    return false;
  }
  // Signalled only after the entry is cleared: the woken thread can free the number, and a later
  // clear could then hit the next request that holds it.
  if (!SetEvent(stop)) {
    e->Log(LOG_SEVERITY_ERROR, fn, "problem setting async listener's stop event");
    return false;
  }
  // Closing the handle does not end the thread; it gives up only this reference to it.
  if (!CloseHandle(thread)) {
    e->Log(LOG_SEVERITY_ERROR, fn, "could not close seqThreadHandle handle");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "stopped async listener");
  return true;
}

// Each increment needs exactly one decrement. A missing one keeps ShutdownAsyncThread polling, and
// an extra one lets it return while a thread still runs.
void IncrementAsyncThreads(SorvEngine* e) {
  EnterCriticalSection(&e->mAsyncCountLock);
  ++e->mAsyncThreadCount;
  LeaveCriticalSection(&e->mAsyncCountLock);
}

void DecrementAsyncThreads(SorvEngine* e) {
  EnterCriticalSection(&e->mAsyncCountLock);
  --e->mAsyncThreadCount;
  LeaveCriticalSection(&e->mAsyncCountLock);
}
