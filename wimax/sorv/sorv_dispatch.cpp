// What the transport receives: routing in the receive callback, and the deliveries the
// listener threads make to the client's callbacks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wimax/sorv/sorv_internal.h"

namespace {

// Gives the first half of a log line; each text ends in a space because the caller prints the
// sequence number straight after it. The default text also serves SEQ_NUM_TYPE_UNDEFINED.
const char* KindText(uint32_t kind) {
  switch (kind) {
    case SEQ_NUM_TYPE_ACK: return "Got callback with ACK for sequence number ";
    case SEQ_NUM_TYPE_STREAM_MESSAGE: return "Got callback with Stream_MESSAGE for sequence number ";
    case SEQ_NUM_TYPE_STREAM_END: return "Got callback with Stream_END for sequence number ";
    default: return "Got callback with unknown sequence number type for sequence number ";
  }
}

}  // namespace

// Works in three steps: check the record's lengths, decode its TUI word, then queue the bytes and
// signal an event. No client callback runs here; the client's code is reached through
// HandleBroadcastResponse and HandleSequenceResponse.
bool SorvEngineCallback(int32_t transport, MocTask* record, uint32_t length, void*) {
  const char* fn = "SorvEngineCallback";
  SorvEngine* e = FindSorvInstByTransport(transport);
  // A slot gets into the instance table during SorvInit after the transport hands it out, so a
  // record that comes earlier finds no engine and is refused.
  if (!e) return false;
  // A record shorter than its header, longer than a task record, or whose payload length
  // runs past the bytes received is refused.
  if (!record || length < kMocHeaderSize || length > sizeof(MocTask) ||
      record->payloadLength > length - kMocHeaderSize) {
    e->Log(LOG_SEVERITY_ERROR, fn, "callback - error - invalid buffer received");
    return false;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "callback - callback received");
  // The top 8 bits of the word are the sequence byte, which holds both a number and a kind. For a
  // word of 0x2A005001 the sequence byte is 0x2A and the target, bits 12 to 15, is 5.
  const uint32_t word = record->tui;
  const uint32_t seqByte = TuiSequenceByte(word);
  const uint32_t seq = GetSeqNum(seqByte);
  const uint32_t kind = GetSeqNumType(seqByte);
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  // Broadcasts are sorted out before the sequencer is asked, because they belong to no request and
  // their sequence byte is not looked up.
  if (TuiTarget(word) == kTuiTargetBroadcast) {
    // Without a broadcast listener the record is dropped, yet the answer is true: the transport
    // sees it as handled.
    if (!e->mBroadcastActive) {
      e->Log(LOG_SEVERITY_INFO, fn, "callback - Broadcast arrived but no broadcast callback exists");
      return true;
    }
    if (e->mBroadcastListener.recvData(bytes, length) != LISTENER_RECV_DONE) {
      e->Log(LOG_SEVERITY_ERROR, fn, "could not insert data to broadcastListener");
      return false;
    }
    e->Log(LOG_SEVERITY_INFO, fn, "callback - Broadcast buffer copied & event set");
    return true;
  }
  // An undefined kind raises the severity to a warning but does not stop the routing;
  // HandleSequenceResponse refuses such a record later if it goes through the asynchronous queue.
  e->Log(kind == SEQ_NUM_TYPE_UNDEFINED ? LOG_SEVERITY_WARNING : LOG_SEVERITY_INFO, fn,
         SorvFormat("%s%u", KindText(kind), seq));
  HANDLE syncEvent = nullptr, asyncEvent = nullptr;
  uint8_t isAsync = 0, isStream = 0;
  uint32_t tui = 0;
  // Fetches what the routing below depends on: the two events to signal, whether the request is
  // asynchronous or a stream, and the TUI it was sent with.
  if (e->mSequencer.GetSequenceEvents(seq, &syncEvent, &asyncEvent, &isAsync, &isStream, &tui) !=
      SEQ_RESULT_RETRIEVED) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not retrieve sequence type info for sequence number %d", seq));
    return false;
  }
  // A number given out again after a request gave up: only its own task's answers count.
  if ((word & 0x00FFFFFFu) != (tui & 0x00FFFFFFu)) {
    // The top byte is masked off on both sides because it carries the sequence byte, whose kind
    // may differ in an answer. Words 0x05012003 and 0x85012003 agree; 0x05012003 and 0x05012004 do
    // not.
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("answer TUI does not match the request of sequence number %d", seq));
    return false;
  }
  AsyncListener* listener = nullptr;
  HANDLE s2, a2;
  // The synchronous slot takes the answer of a plain synchronous request, and just the ACK of a
  // synchronous stream. That stream's messages and end go to the asynchronous queue, as does
  // everything for an asynchronous request.
  if (!isAsync && (!isStream || kind == SEQ_NUM_TYPE_ACK)) {
    if (e->mSequencer.InsertDataBySeqNum(seq, bytes, length, &s2, &a2, &listener, &isAsync, &isStream) !=
        SEQ_RESULT_INSERTED) {
      e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not insert Sync data to sequence number %d", seq));
      return false;
    }
    // The event is set after the insert, so a thread that wakes on it finds the data already
    // there. The asynchronous branch keeps the same order.
    if (!SetEvent(syncEvent)) {
      e->Log(LOG_SEVERITY_ERROR, fn,
             SorvFormat("callback - problem setting syncDataEvent %d for sequence number %d",
                        static_cast<int>(reinterpret_cast<uintptr_t>(syncEvent)), seq));
      return false;
    }
  } else {
    if (e->mSequencer.InsertAsyncDataBySeqNum(seq, bytes, length, &s2, &a2, &listener, &isAsync, &isStream) !=
        SEQ_RESULT_INSERTED) {
      e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not insert Async data to sequence number %d", seq));
      return false;
    }
    if (!SetEvent(asyncEvent)) {
      e->Log(LOG_SEVERITY_ERROR, fn,
             SorvFormat("callback - problem setting aSyncDataEvent %d for sequence number %d",
                        static_cast<int>(reinterpret_cast<uintptr_t>(asyncEvent)), seq));
      return false;
    }
  }
  e->Log(LOG_SEVERITY_INFO, fn, "callback - Sequence buffer copied & event set");
  return true;
}

// Reads mInitialized under the state lock but logs after leaving it. SorvInit sets that flag last
// and SorvFinalize clears it first, so alerts during start-up and shut-down give 0.
int32_t SorvEngineAlertsCallback(int32_t transport, int32_t errorCode, void*) {
  SorvEngine* e = FindSorvInstByTransport(transport);
  if (!e) return 0;
  EnterCriticalSection(&e->mStateLock);
  const bool initialized = e->mInitialized;
  LeaveCriticalSection(&e->mStateLock);
  if (!initialized) return 0;
  e->mLog(LOG_SEVERITY_ERROR, "SorvEngineAlertsCallback", LOG_FORMAT_DEFAULT)
      << "callback - errorCode = " << errorCode << " \n";
  if (e->mLogToConsole) std::printf("Alerts callback - errorCode = %d", errorCode);
  e->Log(LOG_SEVERITY_INFO, "SorvEngineAlertsCallback", "callback - Alert arrived but no alerts callback exists");
  return 1;
}

// Dumps the record first, even when no client callback is set. The state lock is held across the
// client's callback, so SorvFinalize, which needs that lock to clear mInitialized, waits for a
// running callback and no new one starts afterwards. The result is true on each path.
bool HandleBroadcastResponse(SorvEngine* e, const MocTask* record, uint32_t length) {
  DumpResponseBuffer(e, record, length);
  if (!e->mBroadcastCallback) return true;
  EnterCriticalSection(&e->mStateLock);
  if (e->mInitialized) {
    // An empty payload still gets a 1-byte block, since malloc(0) may return null and would then
    // pass for a failed allocation below. The client is told the true length, 0.
    const uint32_t n = HeldPayload(record, length);
    // Both copies are the client's, released with free().
    auto* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    char* tableName = nullptr;
    e->mTuiTable.LookupTaskNameByTui("HandleBroadcastResponse", record->tui, &tableName);
    // The looked-up name is released with delete[] further down, while the client uses free(), so
    // it needs its own malloc'ed copy with one byte more for the terminator.
    char* name = static_cast<char*>(std::malloc(std::strlen(tableName) + 1));
    if (copy && name) {
      std::memcpy(copy, record->payload, n);
      std::strcpy(name, tableName);
      // Both blocks now belong to the callback and must not be touched afterwards. Any nonzero
      // type counts as a reference: a TUI of 0x00100000 has type 2 and is passed as 1.
      e->mBroadcastCallback(name, TuiType(record->tui) != 0 ? 1 : 0, copy, n, record->value);
    } else {
      // If one allocation failed, the other is released and the broadcast is dropped; free()
      // accepts the null one.
      std::free(copy);
      std::free(name);
    }
    delete[] tableName;
  }
  LeaveCriticalSection(&e->mStateLock);
  return true;
}

// Turns the sequencer's result into the code the listener expects. An empty queue is a normal
// outcome and logged as information, while any other result but a retrieved buffer is an error.
int RetrieveNextAsyncBuffer(SorvEngine* e, uint32_t seqNum, uint8_t** record, uint32_t* length) {
  const char* fn = "RetrieveNextAsyncBuffer";
  uint32_t tui = 0;
  uint8_t isStream = 0;
  const int r = e->mSequencer.ExtractNextAsyncBuffer(seqNum, &tui, record, length, &isStream);
  if (r == SEQ_RESULT_QUEUE_EMPTY) {
    e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("empty asyncBuffersQueue related to sequence number %d", seqNum));
    return LISTENER_FETCH_EMPTY;
  }
  if (r == SEQ_RESULT_RETRIEVED) {
    e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("retrieved data related to sequence number %d", seqNum));
    // A null record still counts as data here; HandleSequenceResponse is where a null record with
    // error code 0 is refused.
    if (!*record) e->Log(LOG_SEVERITY_WARNING, fn, SorvFormat("NULL data related to sequence number %d", seqNum));
    return LISTENER_FETCH_DATA;
  }
  e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not retrieve data related to sequence number %d", seqNum));
  return LISTENER_FETCH_ERROR;
}

// Runs the client's callback for one answer or error, then decides whether the sequence is over.
// The state lock is held from start to end, so shut-down cannot clear mInitialized halfway
// through.
bool HandleSequenceResponse(SorvEngine* e, uint32_t seqNum, uint32_t errorCode, MocTask* record, uint32_t length) {
  const char* fn = "HandleSequenceResponse";
  EnterCriticalSection(&e->mStateLock);
  // Each return after the lock is taken must go through done or fail, as these are what leave the
  // state lock.
  auto done = [&](bool result) {
    LeaveCriticalSection(&e->mStateLock);
    return result;
  };
  auto fail = [&](const char* text) {
    e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("%s %u", text, seqNum));
    return done(false);
  };
  // An answer that comes while the engine is starting or stopping is dropped quietly and reported
  // as handled.
  if (!e->mInitialized) return done(true);
  // With an error code there is no answer to decode, so the number and kind come from seqNum
  // itself and isRef stays 0.
  uint32_t seqByte = seqNum, isRef = 0;
  if (errorCode == 0 && record) {
    seqByte = TuiSequenceByte(record->tui);
    isRef = TuiType(record->tui) != 0 ? 1 : 0;
  }
  const uint32_t seq = GetSeqNum(seqByte);
  const uint32_t kind = GetSeqNumType(seqByte);
  const uint32_t streamEnd = kind == SEQ_NUM_TYPE_STREAM_END ? 1 : 0;
  e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("getting callbacks %u", seq));
  uint32_t api = 0, tag = 0, tui = 0;
  SorvSeqCallback seqCb = nullptr;
  SorvStreamCallback streamCb = nullptr;
  uint8_t isStream = 0;
  if (e->mSequencer.GetCallbacks(seq, &api, &tag, &tui, &seqCb, &streamCb, &isStream) != SEQ_RESULT_RETRIEVED)
    return fail("could not retrieve data");
  // This check must stay ahead of the HeldPayload call, which is given the record whenever the
  // error code is 0.
  if (!record && errorCode == 0) return fail("NULL buffer");
  MocTask error{};
  MocTask* r = record;
  uint32_t total = length;
  const uint32_t n = errorCode ? 0 : HeldPayload(record, length);
  if (errorCode) {
    // An error is presented as a zeroed record on the stack, filled with the request's TUI and the
    // error code, so that the dump and the callbacks below work the same way for both cases.
    error.tui = tui;
    error.flags = errorCode;
    r = &error;
    total = kMocHeaderSize;
    e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("error code signalled %u", seq));
  } else {
    // The flags field carries the code in an error record, so it is cleared in a real answer
    // before the dump.
    r->flags = 0;
    total = n + kMocHeaderSize;
  }
  DumpResponseBuffer(e, r, total);
  e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("firing callback %u", seq));
  // For an error the client gets a pointer to the stack record itself with a length of 0. That
  // pointer is valid only until the callback returns.
  uint8_t* payload = errorCode ? reinterpret_cast<uint8_t*>(r) : r->payload;
  const int32_t value = errorCode ? 0 : static_cast<int32_t>(r->value);
  bool ends = false;
  if (kind == SEQ_NUM_TYPE_ACK) {
    e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("handling ACK %u", seq));
    // A missing callback is only worth a warning: the end check below must still run, or the
    // sequence would not be closed.
    if (!seqCb) {
      e->Log(LOG_SEVERITY_WARNING, fn, SorvFormat("NULL seqCallbackFunc %u", seq));
    } else {
      e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("firing invokeAsyncTaskCallback %u", seq));
      e->Log(LOG_SEVERITY_INFO, fn, "apiType = SORV_INVOKE_TASK.");
      seqCb(errorCode, tag, seqByte, isRef, payload, static_cast<int32_t>(n), value);
    }
  } else if (kind == SEQ_NUM_TYPE_UNDEFINED) {
    return fail(SorvFormat("undefined seqNumType (%u)", kind).c_str());
  } else {
    e->Log(LOG_SEVERITY_INFO, fn,
           SorvFormat(kind == SEQ_NUM_TYPE_STREAM_END ? "handling Stream_END %u" : "handling Stream_MESSAGE %u", seq));
    e->Log(LOG_SEVERITY_INFO, fn,
           SorvFormat(streamEnd ? "streamEnd flag = TRUE (%u) %u" : "streamEnd flag = FALSE (%u) %u", streamEnd, seq));
    // Refused before the stream callback is reached, and without ending the sequence.
    if (!isStream) return fail("got stream seqNumType for sequence number which is not a stream.");
    if (!streamCb) {
      e->Log(LOG_SEVERITY_WARNING, fn, SorvFormat("NULL streamCallbackFunc %u", seq));
    } else {
      e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("firing invokeStreamCallback %u", seq));
      streamCb(errorCode, tag, seqByte, streamEnd, isRef, payload, static_cast<int32_t>(n), value);
    }
  }
  e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("checking sequence end %u", seq));
  // A plain request ends with its ACK, and an error on the ACK path ends a stream too. Otherwise a
  // stream needs both ACK and Stream_END, in either order. With ACK first, endSeen is 0 and the
  // later Stream_END finds ackSeen 1; with Stream_END first it is the other way round. A
  // Stream_MESSAGE leaves ends false.
  if (kind == SEQ_NUM_TYPE_ACK) {
    if (!isStream || errorCode) {
      ends = true;
    } else {
      uint8_t endSeen = 0;
      if (e->mSequencer.InsertAckBySeqNum(seq, &endSeen) != SEQ_RESULT_INSERTED) return fail("could not insert ack.");
      ends = endSeen != 0;  // the Stream_END came first
    }
  } else if (kind == SEQ_NUM_TYPE_STREAM_END) {
    uint8_t ackSeen = 0;
    if (e->mSequencer.InsertStreamEndBySeqNum(seq, &ackSeen) != SEQ_RESULT_INSERTED) return fail("could not retrieve ack.");
    ends = ackSeen != 0;
  }
  if (ends) {
    e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("running sequence end routine %u", seq));
    // Comes after the client's callback, so the last answer is delivered first. The sequence
    // number is not released here but in FreeSequence.
    if (!DisposeAsyncThread(e, seq)) return fail("could not dispose asyncThread.");
    e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("finished sequence end routine %u", seq));
  }
  e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("sequence response handled successfully %u", seq));
  return done(true);
}

bool FreeSequence(SorvEngine* e, uint32_t seqNum) {
  const bool freed = e->mSequencer.FreeSequence(seqNum) == SEQ_RESULT_FREED;
  if (!freed) e->Log(LOG_SEVERITY_ERROR, "FreeSequence", SorvFormat("could not free sequence number %d", seqNum));
  // Called once by each ending listener thread: the live count falls whatever the free gave.
  DecrementAsyncThreads(e);
  return freed;
}

// Unlike FreeSequence, leaves the count of live listener threads alone. Using it for an ending
// listener thread would leave that count one too high.
bool FreeSequenceElementOnly(SorvEngine* e, uint32_t seqNum) {
  if (e->mSequencer.FreeSequence(seqNum) != SEQ_RESULT_FREED) {
    e->Log(LOG_SEVERITY_ERROR, "FreeSequenceElementOnly", SorvFormat("could not free sequence number %d", seqNum));
    return false;
  }
  return true;
}

// The listener knows its engine by handle and looks it up for each record, so a removed engine
// gives 0. A null record or one shorter than a header is skipped, because the handler reads header
// fields, but still gives 1.
int OnBroadcastData(int32_t handle, uint8_t* record, uint32_t length) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return 0;
  if (record && length >= kMocHeaderSize) HandleBroadcastResponse(e, reinterpret_cast<MocTask*>(record), length);
  return 1;
}

int OnAsyncFetch(int32_t handle, HANDLE, uint32_t seqNum, uint8_t** record, uint32_t* length) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return 7;
  return RetrieveNextAsyncBuffer(e, seqNum, record, length);
}

// The result of HandleSequenceResponse is not passed on: 0 means the engine is gone, and a refused
// answer shows up only in the log.
int OnAsyncData(int32_t handle, uint32_t seqNum, uint32_t errorCode, uint8_t* record, uint32_t length) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return 0;
  HandleSequenceResponse(e, seqNum, errorCode, reinterpret_cast<MocTask*>(record), length);
  return 1;
}

// Gives 0 both for an unknown engine and for a failed free; in the first case no thread count is
// lowered.
int OnAsyncFree(int32_t handle, uint32_t seqNum) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return 0;
  return FreeSequence(e, seqNum) ? 1 : 0;
}
