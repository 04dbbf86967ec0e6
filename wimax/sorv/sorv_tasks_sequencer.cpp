/*
 * Keeps the table that matches incoming answers to the requests waiting for them, with at most 64
 * requests open at a time. AssignSequence takes a free number and creates its record with three
 * events and a message queue; the insert methods fill the record, the retrieving methods read it,
 * and FreeSequence destroys it and returns the number. One mutex guards the map, the free numbers
 * and the records, and the public methods take it themselves. Signalling is left to the callers:
 * the data inserting methods hand back the event handles and do not set them.
 */
#include "wimax/sorv/sorv_tasks_sequencer.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kLockWaitMs = 60000;
// Shorter than the general lock wait, so a thread fetching stream messages is not held up for a
// minute.
constexpr DWORD kExtractWaitMs = 5000;
// Valid numbers run from 0 to 63. The count also limits how many requests can be open together.
constexpr uint32_t kSequenceCount = 64;

// Callers check for null data and size 0 first. The result is released with delete[].
uint8_t* CopyBytes(const uint8_t* data, uint32_t size) {
  uint8_t* out = new uint8_t[size];
  std::memcpy(out, data, size);
  return out;
}

}  // namespace

// Init runs here, so the object is usable right after construction. If the mutex could not be
// created, prvLock fails and the other methods return their failure codes.
SorvTasksSequencer::SorvTasksSequencer() : mLogToConsole(0), mAsyncBufferCount(0), mSequenceMutex(nullptr) {
  mLogger.Init("Software\\Sorv\\ALogger");
  mLogger.SetLogFile("Sorv_Tasks_Sequencer.logs");
  mLogger.SetComponent("SorvTasksSequencer");
  Init();
}

SorvTasksSequencer::~SorvTasksSequencer() { Shutdown(); }

// Takes the mutex, or fails when there is none, as after Shutdown. An abandoned mutex means that a
// thread ended while holding it; callers passing true carry on with the table as that thread left
// it.
bool SorvTasksSequencer::prvLock(DWORD milliseconds, bool acceptAbandoned) {
  if (!mSequenceMutex) return false;
  const DWORD r = WaitForSingleObject(mSequenceMutex, milliseconds);
  return r == WAIT_OBJECT_0 || (acceptAbandoned && r == WAIT_ABANDONED_0);
}

void SorvTasksSequencer::prvUnlock() { ReleaseMutex(mSequenceMutex); }

// Called after the caller's own unlock, so log output does not lengthen the time the table is
// locked.
void SorvTasksSequencer::prvInfo(const char* function, const char* message, uint32_t number) {
  mLogger(LOG_SEVERITY_INFO, function, LOG_FORMAT_DEFAULT) << message << number << " \n";
  if (mLogToConsole) std::printf("%s - %s%u \n", function, message, number);
}

// A repeated call returns at once, which keeps the numbers from being added to the free list
// twice; a number listed twice could be given to two requests.
bool SorvTasksSequencer::Init() {
  if (mSequenceMutex) return true;
  mSequenceMutex = CreateMutexA(nullptr, 0, nullptr);
  if (!mSequenceMutex) return false;
  if (WaitForSingleObject(mSequenceMutex, kLockWaitMs) != WAIT_OBJECT_0) return false;
  for (uint32_t i = 0; i < kSequenceCount; ++i) mFreeNumbers.push_back(i);
  prvUnlock();
  return true;
}

// Frees the open sequences, then the mutex. A second call finds no mutex and returns true, so
// calling it before the destructor does no harm.
bool SorvTasksSequencer::Shutdown() {
  if (!mSequenceMutex) return true;
  if (!prvLock(kLockWaitMs, false)) return false;
  // FreeSequence locks the mutex again. That works because a Windows mutex can be taken repeatedly
  // by the thread that owns it, and its unlock drops just the inner hold.
  for (uint32_t i = 0; i < kSequenceCount; ++i)
    if (mSequences.count(i)) FreeSequence(i);
  mSequences.clear();
  prvUnlock();
  CloseHandle(mSequenceMutex);
  mSequenceMutex = nullptr;
  return true;
}

// Opens a record for a new request and returns its number, its events and the two stream numbers
// derived from it. The sequencer keeps ownership of the events; FreeSequence closes them, so
// callers must not. The outputs are written on success alone.
int SorvTasksSequencer::AssignSequence(uint32_t apiType, uint32_t clientValue, uint32_t* number, uint32_t tui,
                                       HANDLE* syncDataEvent, HANDLE* aSyncDataEvent, HANDLE* asyncStopEvent,
                                       SorvSeqCallback seqCallbackFunc, SorvStreamCallback streamCallbackFunc,
                                       uint32_t* streamMessageByte, uint32_t* streamEndByte, uint8_t isAsync,
                                       uint8_t isStream) {
  if (!prvLock(kLockWaitMs, true)) return SEQ_RESULT_ASSIGN_FAILED;
  if (mFreeNumbers.empty()) {
    prvUnlock();
    return SEQ_RESULT_NO_FREE_NUMBER;
  }
  // Numbers leave at the front and return at the back. After 0 is assigned and freed it stands
  // behind 63 and the next request gets 1, so a late answer to 0 is unlikely to meet a new request
  // under the same number.
  const uint32_t n = mFreeNumbers.front();
  mFreeNumbers.pop_front();
  // Unnamed events that start unsignalled and reset themselves, so one signal releases one wait.
  HANDLE ev[3] = {CreateEventA(nullptr, 0, 0, nullptr), CreateEventA(nullptr, 0, 0, nullptr),
                  CreateEventA(nullptr, 0, 0, nullptr)};
  if (!ev[0] || !ev[1] || !ev[2]) {
    for (HANDLE h : ev)
      if (h) CloseHandle(h);
    // The number goes back to the front because it was never used.
    mFreeNumbers.push_front(n);
    prvUnlock();
    return SEQ_RESULT_ASSIGN_FAILED;
  }
  // The values are matched to the fields by position, so a change in the order of sequence_element
  // must be repeated here. Thread handle and listener start as null until
  // InsertAsyncListenerInfoBySeqNum supplies them.
  auto* e = new sequence_element{apiType, clientValue, tui, ev[0], ev[1], ev[2], nullptr, nullptr, seqCallbackFunc,
                                 streamCallbackFunc, isStream, isAsync, 0, 0, nullptr, 0,
                                 new SafeQueue<queue_element_struct>()};
  mSequences[n] = e;
  *number = n;
  *syncDataEvent = ev[0];
  *aSyncDataEvent = ev[1];
  *asyncStopEvent = ev[2];
  *streamMessageByte = GetStreamMessageSeqNum(n);
  *streamEndByte = GetStreamEndSeqNum(n);
  prvUnlock();
  prvInfo("AssignSequence", "assigned sequence number ", n);
  return SEQ_RESULT_ASSIGNED;
}

// Destroys the record with its events, stored answer and queued messages, then makes the number
// available again. SEQ_RESULT_FREE_FAILED can also mean that a handle or the queue did not close
// properly although the record is gone, so callers must not simply retry: the number may be in use
// again.
int SorvTasksSequencer::FreeSequence(uint32_t number) {
  // No deadline: an ending listener thread frees its sequence once, and a timed-out wait
  // (the clock runs on while another party holds the lock) would strand the record and
  // its events. No holder blocks while holding the lock.
  if (!prvLock(INFINITE, true)) return SEQ_RESULT_FREE_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    return SEQ_RESULT_FREE_FAILED;
  }
  sequence_element* e = it->second;
  bool ok = true;
  // CloseHandle stands before `&& ok` so that it still runs for the remaining handles after one
  // has failed.
  for (HANDLE h : {e->syncDataEvent, e->aSyncDataEvent, e->asyncStopEvent}) ok = CloseHandle(h) && ok;
  // Messages nobody fetched still belong to the sequence, so they are taken out and deleted before
  // the queue itself goes.
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  while (e->asyncBuffersQueue->extract(&buffer, &size) == SAFE_QUEUE_EXTRACTED) delete[] buffer;
  ok = e->asyncBuffersQueue->shutdown() == SAFE_QUEUE_SHUTDOWN_DONE && ok;
  delete e->asyncBuffersQueue;
  delete[] e->syncData;
  delete e;
  mSequences.erase(it);
  // Returned within the same lock that removed the record, so AssignSequence cannot see the number
  // as free while the old record still exists.
  mFreeNumbers.push_back(number);
  prvUnlock();
  prvInfo("FreeSequence", "freed sequence number ", number);
  return ok ? SEQ_RESULT_FREED : SEQ_RESULT_FREE_FAILED;
}

// Stores the answer for a synchronous wait. The bytes are copied, so the caller keeps its buffer.
// The outputs tell the caller which event to signal and how the request was issued; they are set
// on success alone.
int SorvTasksSequencer::InsertDataBySeqNum(uint32_t number, const uint8_t* data, uint32_t size, HANDLE* syncDataEvent,
                                           HANDLE* aSyncDataEvent, AsyncListener** listener, uint8_t* isAsync,
                                           uint8_t* isStream) {
  if (!prvLock(kLockWaitMs, true)) return SEQ_RESULT_INSERT_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    if (mLogToConsole) std::printf("InsertDataBySeqNum - could not find sequence number %u", number);
    return SEQ_RESULT_INSERT_FAILED;
  }
  sequence_element* e = it->second;
  // There is room for one answer: a newer one replaces an older one, which is freed here.
  delete[] e->syncData;
  // Null data or size 0 is stored as null with size 0, which GetRxMsgBuf later reports as missing
  // data.
  e->syncData = data && size ? CopyBytes(data, size) : nullptr;
  e->syncDataSize = data && size ? size : 0;
  *syncDataEvent = e->syncDataEvent;
  *aSyncDataEvent = e->aSyncDataEvent;
  *listener = e->asyncListenerInstance;
  *isAsync = e->isAsync;
  *isStream = e->isStream;
  prvUnlock();
  prvInfo("InsertDataBySeqNum", "inserted data for sequence number ", number);
  return SEQ_RESULT_INSERTED;
}

// Queues a message where InsertDataBySeqNum would overwrite the previous one, so several can wait
// for the listener. ExtractNextAsyncBuffer is the other end of the queue.
int SorvTasksSequencer::InsertAsyncDataBySeqNum(uint32_t number, const uint8_t* data, uint32_t size,
                                                HANDLE* syncDataEvent, HANDLE* aSyncDataEvent, AsyncListener** listener,
                                                uint8_t* isAsync, uint8_t* isStream) {
  if (!prvLock(kLockWaitMs, true)) return SEQ_RESULT_INSERT_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    if (mLogToConsole) std::printf("InsertAsyncDataBySeqNum - could not find sequence number %u", number);
    return SEQ_RESULT_INSERT_FAILED;
  }
  sequence_element* e = it->second;
  uint8_t* copy = nullptr;
  if (data && size) {
    copy = CopyBytes(data, size);
    // A running number for the log, raised for non-empty messages.
    ++mAsyncBufferCount;
    mLogger(LOG_SEVERITY_INFO, "InsertAsyncDataBySeqNum", LOG_FORMAT_DEFAULT)
        << "allocated memory for asyncBuffer number " << mAsyncBufferCount << ". asyncBufferSize = " << size << "\n";
  }
  // An empty message is queued too, as null with size 0, so the reader still gets one entry per
  // message.
  const int q = e->asyncBuffersQueue->insert(copy, copy ? size : 0);
  if (q != SAFE_QUEUE_INSERTED) {
    // The queue did not accept the copy, so it is still owned here; deleting null for an empty
    // message is harmless.
    delete[] copy;
    mLogger(LOG_SEVERITY_ERROR, "InsertAsyncDataBySeqNum", LOG_FORMAT_DEFAULT)
        << "problem inserting to asyncBuffersQueue - " << q;
    prvUnlock();
    return SEQ_RESULT_INSERT_FAILED;
  }
  *syncDataEvent = e->syncDataEvent;
  *aSyncDataEvent = e->aSyncDataEvent;
  *listener = e->asyncListenerInstance;
  *isAsync = e->isAsync;
  *isStream = e->isStream;
  prvUnlock();
  prvInfo("InsertAsyncDataBySeqNum", "inserted async data for sequence number ", number);
  return SEQ_RESULT_INSERTED;
}

// Run after the thread exists, since the record is created before it. The sequence merely refers
// to the handle and the listener: FreeSequence neither closes the one nor deletes the other.
int SorvTasksSequencer::InsertAsyncListenerInfoBySeqNum(uint32_t number, HANDLE threadHandle, AsyncListener* listener) {
  if (!prvLock(kLockWaitMs, true)) return SEQ_RESULT_INSERT_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    if (mLogToConsole) std::printf("InsertAsyncListenerInfoBySeqNum - could not find sequence number %u", number);
    return SEQ_RESULT_INSERT_FAILED;
  }
  it->second->asyncThreadHandle = threadHandle;
  it->second->asyncListenerInstance = listener;
  prvUnlock();
  prvInfo("InsertAsyncListenerInfoBySeqNum", "inserted async listener info for sequence number ", number);
  return SEQ_RESULT_INSERTED;
}

// Notes that the stream has ended and reports whether its first answer was already acknowledged.
// InsertAckBySeqNum is the counterpart.
int SorvTasksSequencer::InsertStreamEndBySeqNum(uint32_t number, uint8_t* ackReceived) {
  *ackReceived = 0;
  if (!prvLock(kLockWaitMs, true)) return SEQ_RESULT_INSERT_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    return SEQ_RESULT_INSERT_FAILED;
  }
  // Setting one flag and reading the other happen under the same lock, in both methods. Whichever
  // comes second therefore sees the other's flag, and its caller knows that the stream is
  // finished; the first one sees 0.
  it->second->endReceived = 1;
  *ackReceived = it->second->ackReceived;
  prvUnlock();
  prvInfo("InsertStreamEndBySeqNum", "inserted stream end for sequence number ", number);
  return SEQ_RESULT_INSERTED;
}

// Marks the first answer as taken by the waiting caller. GetRxMsgBuf stops the stream's thread if
// this reports that the end came earlier. `endReceived` may be null.
int SorvTasksSequencer::InsertAckBySeqNum(uint32_t number, uint8_t* endReceived) {
  if (endReceived) *endReceived = 0;
  if (!prvLock(kLockWaitMs, true)) return SEQ_RESULT_INSERT_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    if (mLogToConsole) std::printf("InsertAckBySeqNum - could not find sequence number %u", number);
    return SEQ_RESULT_INSERT_FAILED;
  }
  it->second->ackReceived = 1;
  if (endReceived) *endReceived = it->second->endReceived;
  prvUnlock();
  prvInfo("InsertAckBySeqNum", "inserted Ack for sequence number ", number);
  return SEQ_RESULT_INSERTED;
}

// Reads the whole record under one lock, so the values belong together. The answer is a copy that
// the caller deletes, but events, queue and listener are the live objects and are valid only as
// long as the sequence is not freed.
int SorvTasksSequencer::RetrieveBySeqNum(uint32_t number, uint32_t* apiType, uint32_t* clientValue, uint32_t* tui,
                                         HANDLE* syncDataEvent, HANDLE* aSyncDataEvent, HANDLE* asyncStopEvent,
                                         uint8_t** syncData, uint32_t* syncDataSize,
                                         SafeQueue<queue_element_struct>** queue, SorvSeqCallback* seqCallbackFunc,
                                         SorvStreamCallback* streamCallbackFunc, HANDLE* threadHandle,
                                         AsyncListener** listener, uint32_t* streamMessageByte,
                                         uint32_t* streamEndByte, uint8_t* isAsync, uint8_t* isStream,
                                         uint8_t* ackReceived) {
  *apiType = 3;
  *clientValue = *tui = *syncDataSize = *streamMessageByte = *streamEndByte = 0;
  *syncDataEvent = *aSyncDataEvent = *asyncStopEvent = *threadHandle = nullptr;
  // A null `syncData` means the caller does not want the answer, which spares the copy. The other
  // outputs must not be null; they get defaults first, so they are defined on failure too.
  if (syncData) *syncData = nullptr;
  *queue = nullptr;
  *seqCallbackFunc = nullptr;
  *streamCallbackFunc = nullptr;
  *listener = nullptr;
  *isAsync = *isStream = *ackReceived = 0;
  if (!prvLock(kLockWaitMs, true)) return SEQ_RESULT_RETRIEVE_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    return SEQ_RESULT_NOT_FOUND;
  }
  const sequence_element* e = it->second;
  *apiType = e->apiType;
  *clientValue = e->clientValue;
  *tui = e->tui;
  *syncDataEvent = e->syncDataEvent;
  *aSyncDataEvent = e->aSyncDataEvent;
  *asyncStopEvent = e->asyncStopEvent;
  if (e->syncData) {
    // The size is reported even when no copy is asked for.
    if (syncData) *syncData = CopyBytes(e->syncData, e->syncDataSize);
    *syncDataSize = e->syncDataSize;
  }
  *queue = e->asyncBuffersQueue;
  *seqCallbackFunc = e->seqCallbackFunc;
  *streamCallbackFunc = e->streamCallbackFunc;
  *threadHandle = e->asyncThreadHandle;
  *listener = e->asyncListenerInstance;
  *streamMessageByte = GetStreamMessageSeqNum(number);
  *streamEndByte = GetStreamEndSeqNum(number);
  *isAsync = e->isAsync;
  *isStream = e->isStream;
  *ackReceived = e->ackReceived;
  prvUnlock();
  prvInfo("RetrieveBySeqNum", "retrieved data for sequence number ", number);
  return SEQ_RESULT_RETRIEVED;
}

// One full retrieval; the accessors below keep what they pass on. `dataOut` is null
// (no copy of syncData) except for GetSyncData.
#define SORV_RETRIEVE_ALL(number, dataOut)                                                                   \
  uint32_t apiType_, clientValue_, tui_, sz_, smb_, seb_;                                                     \
  HANDLE sde_, asde_, ase_, th_;                                                                             \
  SafeQueue<queue_element_struct>* q_;                                                                       \
  SorvSeqCallback scb_;                                                                                      \
  SorvStreamCallback stcb_;                                                                                  \
  AsyncListener* l_;                                                                                         \
  uint8_t ia_, is_, ack_;                                                                                    \
  const int r_ = RetrieveBySeqNum(number, &apiType_, &clientValue_, &tui_, &sde_, &asde_, &ase_, dataOut, &sz_, &q_, \
                                  &scb_, &stcb_, &th_, &l_, &smb_, &seb_, &ia_, &is_, &ack_)

// Gives what is needed to stop a listener. Thread handle and listener are null as long as
// InsertAsyncListenerInfoBySeqNum has not run for this number. As with the other accessors below,
// the outputs are written on failure too, with the defaults from RetrieveBySeqNum, so the result
// code must be checked.
int SorvTasksSequencer::GetAsyncListenerControl(uint32_t number, HANDLE* asyncStopEvent, HANDLE* threadHandle,
                                                AsyncListener** listener) {
  SORV_RETRIEVE_ALL(number, nullptr);
  *asyncStopEvent = ase_;
  *threadHandle = th_;
  *listener = l_;
  return r_;
}

// GetRxMsgBuf also uses this to learn whether a sequence still exists and is a stream.
int SorvTasksSequencer::GetCallbacks(uint32_t number, uint32_t* apiType, uint32_t* clientValue, uint32_t* tui,
                                     SorvSeqCallback* seqCallbackFunc, SorvStreamCallback* streamCallbackFunc,
                                     uint8_t* isStream) {
  SORV_RETRIEVE_ALL(number, nullptr);
  *apiType = apiType_;
  *clientValue = clientValue_;
  *tui = tui_;
  *seqCallbackFunc = scb_;
  *streamCallbackFunc = stcb_;
  *isStream = is_;
  return r_;
}

// A missing sequence reads as 0, the same as one not yet acknowledged; the result code tells them
// apart.
int SorvTasksSequencer::GetAckReceived(uint32_t number, uint8_t* ackReceived) {
  SORV_RETRIEVE_ALL(number, nullptr);
  *ackReceived = ack_;
  return r_;
}

// The handles stay owned by the sequence and must not be closed by the caller.
int SorvTasksSequencer::GetSequenceEvents(uint32_t number, HANDLE* syncDataEvent, HANDLE* aSyncDataEvent,
                                          uint8_t* isAsync, uint8_t* isStream, uint32_t* tui) {
  SORV_RETRIEVE_ALL(number, nullptr);
  *tui = tui_;
  *syncDataEvent = sde_;
  *aSyncDataEvent = asde_;
  *isAsync = ia_;
  *isStream = is_;
  return r_;
}

// The caller owns `*data` and releases it with delete[]. The stored answer remains in the record
// until it is replaced or the sequence is freed, so a second call returns another copy.
int SorvTasksSequencer::GetSyncData(uint32_t number, uint32_t* tui, uint8_t** data, uint32_t* size,
                                    uint8_t* isStream) {
  uint8_t* data_ = nullptr;
  SORV_RETRIEVE_ALL(number, &data_);
  *tui = tui_;
  *data = data_;
  *size = sz_;
  *isStream = is_;
  return r_;
}

// Removes the oldest waiting message and passes its buffer to the caller, who releases it with
// delete[]. `*tui` and `*isStream` are written only if the sequence was found.
int SorvTasksSequencer::ExtractNextAsyncBuffer(uint32_t number, uint32_t* tui, uint8_t** buffer, uint32_t* size,
                                               uint8_t* isStream) {
  *buffer = nullptr;
  *size = 0;
  if (!prvLock(kExtractWaitMs, false)) return SEQ_RESULT_RETRIEVE_FAILED;
  auto it = mSequences.find(number);
  if (it == mSequences.end()) {
    prvUnlock();
    return SEQ_RESULT_NOT_FOUND;
  }
  *tui = it->second->tui;
  *isStream = it->second->isStream;
  // The pointer is moved out, not copied, so FreeSequence can no longer reach this buffer once the
  // lock is released.
  const int q = it->second->asyncBuffersQueue->extract(buffer, size);
  prvUnlock();
  if (q != SAFE_QUEUE_EXTRACTED) return SEQ_RESULT_QUEUE_EMPTY;
  // An empty message comes back as SEQ_RESULT_RETRIEVED with null and size 0, which differs from
  // SEQ_RESULT_QUEUE_EMPTY, where no entry was taken.
  if (!*buffer || !*size) {
    delete[] *buffer;
    *buffer = nullptr;
    *size = 0;
  }
  return SEQ_RESULT_RETRIEVED;
}
