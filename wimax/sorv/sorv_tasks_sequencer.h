// SorvTasksSequencer: the 64 sequence numbers of one engine and, per assigned number, the
// requester's events, callbacks, flags, stored synchronous answer and queue of
// asynchronous answers. Every operation takes the table's recursive mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "platform/win32/threads.h"
#include "wimax/sorv/alogger.h"
#include "wimax/sorv/safe_queue.h"

// Kinds of a sequence byte (its top two bits).
constexpr uint32_t SEQ_NUM_TYPE_ACK = 1;
constexpr uint32_t SEQ_NUM_TYPE_STREAM_MESSAGE = 2;
constexpr uint32_t SEQ_NUM_TYPE_STREAM_END = 3;
constexpr uint32_t SEQ_NUM_TYPE_UNDEFINED = 4;

// Request kinds (apiType).
constexpr uint32_t SORV_ISSUE_COMMAND = 0;
constexpr uint32_t SORV_INVOKE_TASK = 1;

enum SEQ_RESULT : int {
  SEQ_RESULT_ASSIGN_FAILED = 0,
  SEQ_RESULT_NO_FREE_NUMBER = 1,
  SEQ_RESULT_ASSIGNED = 2,
  SEQ_RESULT_FREE_FAILED = 3,
  SEQ_RESULT_FREED = 4,
  SEQ_RESULT_INSERT_FAILED = 5,
  SEQ_RESULT_INSERTED = 6,
  SEQ_RESULT_RETRIEVE_FAILED = 7,
  SEQ_RESULT_RETRIEVED = 8,
  SEQ_RESULT_NOT_FOUND = 9,
  SEQ_RESULT_QUEUE_EMPTY = 10,
};

inline uint32_t GetSeqNum(uint32_t seqByte) { return seqByte & 0x3F; }
inline uint32_t GetSeqNumType(uint32_t seqByte) { return ((seqByte >> 6) & 3) + 1; }
inline uint32_t GetStreamMessageSeqNum(uint32_t number) { return number | 0x40; }
inline uint32_t GetStreamEndSeqNum(uint32_t number) { return number | 0x80; }

// Client callbacks (Part of the engine's contract; return values are ignored).
typedef int (*SorvSeqCallback)(uint32_t errorCode, uint32_t requestTag, uint32_t seqByte, uint32_t isRef,
                               uint8_t* payload, int32_t payloadLength, int32_t value);
typedef int (*SorvStreamCallback)(uint32_t errorCode, uint32_t requestTag, uint32_t seqByte, uint32_t streamEnd,
                                  uint32_t isRef, uint8_t* payload, int32_t payloadLength, int32_t value);

class AsyncListener;

struct sequence_element {
  uint32_t apiType;
  uint32_t clientValue;
  uint32_t tui;
  HANDLE syncDataEvent;
  HANDLE aSyncDataEvent;
  HANDLE asyncStopEvent;
  HANDLE asyncThreadHandle;
  AsyncListener* asyncListenerInstance;
  SorvSeqCallback seqCallbackFunc;
  SorvStreamCallback streamCallbackFunc;
  uint8_t isStream;
  uint8_t isAsync;
  uint8_t ackReceived;
  uint8_t endReceived;  // a Stream_END was handled before the acknowledgement
  uint8_t* syncData;
  uint32_t syncDataSize;
  SafeQueue<queue_element_struct>* asyncBuffersQueue;
};

class SorvTasksSequencer {
 public:
  SorvTasksSequencer();
  ~SorvTasksSequencer();
  SorvTasksSequencer(const SorvTasksSequencer&) = delete;
  SorvTasksSequencer& operator=(const SorvTasksSequencer&) = delete;

  // Creates the mutex and the 64 free numbers; false leaves none free.
  bool Init();
  // Frees every number and closes the mutex; false when the mutex could not be had.
  bool Shutdown();

  // The front free number with three new auto-reset events: 2, 1 (none free) or 0.
  int AssignSequence(uint32_t apiType, uint32_t clientValue, uint32_t* number, uint32_t tui, HANDLE* syncDataEvent,
                     HANDLE* aSyncDataEvent, HANDLE* asyncStopEvent, SorvSeqCallback seqCallbackFunc,
                     SorvStreamCallback streamCallbackFunc, uint32_t* streamMessageByte, uint32_t* streamEndByte,
                     uint8_t isAsync, uint8_t isStream);
  // Closes the events, releases the stored and queued answers, returns the number to the
  // back of the free list: 4, or 3 (not assigned, or a close failed). The thread handle
  // is not closed.
  int FreeSequence(uint32_t number);
  // Stores a copy of `data` as the synchronous answer (null or 0 clear it): 6 or 5.
  int InsertDataBySeqNum(uint32_t number, const uint8_t* data, uint32_t size, HANDLE* syncDataEvent,
                         HANDLE* aSyncDataEvent, AsyncListener** listener, uint8_t* isAsync, uint8_t* isStream);
  // Queues a copy of `data` ({null, 0} when absent): 6 or 5.
  int InsertAsyncDataBySeqNum(uint32_t number, const uint8_t* data, uint32_t size, HANDLE* syncDataEvent,
                              HANDLE* aSyncDataEvent, AsyncListener** listener, uint8_t* isAsync, uint8_t* isStream);
  int InsertAsyncListenerInfoBySeqNum(uint32_t number, HANDLE threadHandle, AsyncListener* listener);
  // Sets ackReceived; `endReceived` (optional) tells whether a Stream_END came first.
  int InsertAckBySeqNum(uint32_t number, uint8_t* endReceived = nullptr);
  // Remembers a Stream_END; `ackReceived` tells whether the acknowledgement came first.
  // Either way exactly one of the two calls sees both.
  int InsertStreamEndBySeqNum(uint32_t number, uint8_t* ackReceived);
  // Every field of the element; `syncData` is a new copy (delete[]) or null, and may itself
  // be null to skip the copy (`syncDataSize` is set either way). 8, 9 (apiType 3, the rest
  // zero) or 7. Only GetSyncData takes the copy; the other getters pass null.
  int RetrieveBySeqNum(uint32_t number, uint32_t* apiType, uint32_t* clientValue, uint32_t* tui, HANDLE* syncDataEvent,
                       HANDLE* aSyncDataEvent, HANDLE* asyncStopEvent, uint8_t** syncData, uint32_t* syncDataSize,
                       SafeQueue<queue_element_struct>** queue, SorvSeqCallback* seqCallbackFunc,
                       SorvStreamCallback* streamCallbackFunc, HANDLE* threadHandle, AsyncListener** listener,
                       uint32_t* streamMessageByte, uint32_t* streamEndByte, uint8_t* isAsync, uint8_t* isStream,
                       uint8_t* ackReceived);
  int GetAsyncListenerControl(uint32_t number, HANDLE* asyncStopEvent, HANDLE* threadHandle, AsyncListener** listener);
  int GetCallbacks(uint32_t number, uint32_t* apiType, uint32_t* clientValue, uint32_t* tui,
                   SorvSeqCallback* seqCallbackFunc, SorvStreamCallback* streamCallbackFunc, uint8_t* isStream);
  int GetAckReceived(uint32_t number, uint8_t* ackReceived);
  int GetSequenceEvents(uint32_t number, HANDLE* syncDataEvent, HANDLE* aSyncDataEvent, uint8_t* isAsync,
                        uint8_t* isStream, uint32_t* tui);
  // `data` is the caller's copy to release with delete[].
  int GetSyncData(uint32_t number, uint32_t* tui, uint8_t** data, uint32_t* size, uint8_t* isStream);
  // The oldest queued answer (8; the buffer is the caller's, delete[]), 10 none queued,
  // 9 not assigned, 7 the mutex not had within 5000 ms.
  int ExtractNextAsyncBuffer(uint32_t number, uint32_t* tui, uint8_t** buffer, uint32_t* size, uint8_t* isStream);

  uint32_t mLogToConsole;

 private:
  friend struct SequencerTestAccess;
  bool prvLock(DWORD milliseconds, bool acceptAbandoned);
  void prvUnlock();
  void prvInfo(const char* function, const char* message, uint32_t number);

  ALogger mLogger;
  std::map<uint32_t, sequence_element*> mSequences;
  std::deque<uint32_t> mFreeNumbers;
  uint32_t mAsyncBufferCount;
  HANDLE mSequenceMutex;
};
