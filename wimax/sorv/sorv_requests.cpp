// Building requests, sending them, and waiting for synchronous answers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wimax/ctlrelay/kvapi_l5.h"
#include "wimax/sorv/sorv_internal.h"

// Returns 0 once the record is sent. Another value means it was not, and KvapiResultToStatus turns
// that value into a status.
int32_t prvKvapiSend(int32_t transport, const MocTask* record, uint32_t length);

namespace {

// Payload length given to a request that has no payload and whose task type is not 1. It covers
// the three 4-byte words that DumpStructPayload prints for a type 0 task.
constexpr uint32_t kValPayloadSize = 12;

// A new request record; nullptr for an unknown task or an oversized payload (status in
// `*status`).
MocTask* BuildRequest(SorvEngine* e, const char* function, const char* taskName, const uint8_t* payload,
                      uint32_t payloadLength, uint32_t value, uint8_t responseFlag, uint32_t* status) {
  uint32_t tui = 0;
  if (!e->mTuiTable.LookupTuiByName(function, taskName, &tui)) {
    *status = SORV_STATUS_ERROR;
    return nullptr;
  }
  if (e->mLogToConsole) std::printf("\nTUI = %d\n", tui);
  // Must come before the copy below, since the record's payload array has a fixed size.
  if (payloadLength > kMocMaxPayload) {
    *status = SORV_STATUS_PAYLOAD_TOO_LARGE;
    return nullptr;
  }
  // The braces value-initialise the record, so payload bytes that are not copied below do not go
  // out as leftover heap contents.
  auto* r = new MocTask{};
  r->tui = tui;
  r->flags = responseFlag;
  r->value = value;
  // A null pointer with a non-zero length counts as no payload, just like a length of 0.
  if (payload && payloadLength) {
    r->payloadLength = payloadLength;
    std::memcpy(r->payload, payload, payloadLength);
  } else {
    // A type 1 task without a payload sends the header alone. A type 0 task sends 12 payload bytes
    // from the value-initialised record, so its total is kMocHeaderSize + 12.
    r->payloadLength = TuiType(tui) == 1 ? 0 : kValPayloadSize;
  }
  return r;
}

}  // namespace

// Meant for non-zero results: a 0 would come out as SORV_STATUS_SEND_FAILED, so callers test for
// success first.
uint32_t KvapiResultToStatus(int32_t result) {
  return result == KVAPI_SEND_NOT_CONNECTED ? SORV_STATUS_DISCONNECTED : SORV_STATUS_SEND_FAILED;
}

// Builds the record, sends it through IssueCommandBase and copies the answer's payload into a
// malloc buffer that the caller releases with free. Success with a null `*response` is normal when
// `responseFlag` is not 1, because no answer is waited for then.
uint32_t InvokeTask(SorvEngine* e, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                    uint32_t payloadLength, uint32_t value, uint8_t responseFlag, uint8_t** response,
                    uint32_t* responseLength, void*, SorvStreamCallback streamCallback) {
  uint32_t status = SORV_STATUS_SUCCESS;
  MocTask* request = BuildRequest(e, "InvokeTask", taskName, payload, payloadLength, value, responseFlag, &status);
  if (!request) return status;
  if (response) *response = nullptr;
  if (responseLength) *responseLength = 0;
  MocTask* answer = nullptr;
  uint32_t answerLength = 0;
  status = IssueCommandBase(e, SORV_INVOKE_TASK, requestTag, request, &answer, &answerLength, streamCallback);
  delete request;
  if (status == SORV_STATUS_SUCCESS && answer) {
    // The stored copy holds answerLength bytes; its payload length is bounded by them.
    const uint32_t n = HeldPayload(answer, answerLength);
    // If kMocHeaderSize + 20 bytes were stored and the record claims a payload of 50, the length
    // reported is 20.
    if (responseLength) *responseLength = n;
    // An empty payload still allocates one byte, so the caller can tell an empty answer (pointer
    // set, length 0) from no answer (null pointer).
    if (response) {
      *response = static_cast<uint8_t*>(std::malloc(n ? n : 1));
      if (*response) std::memcpy(*response, answer->payload, n);
    }
  }
  // The answer was allocated as a byte array, so it must be released as one. It is null here when
  // the send failed or no answer was expected, which delete[] accepts.
  delete[] reinterpret_cast<uint8_t*>(answer);
  return status;
}

// Returns once the request is sent; the status says nothing about the answer, which arrives later
// through the callbacks stored with the sequence. The request record is freed here on success and
// on failure.
uint32_t InvokeAsyncTask(SorvEngine* e, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                         uint32_t payloadLength, uint32_t value, uint8_t responseFlag, uint32_t* seqNum,
                         SorvSeqCallback seqCallback, SorvStreamCallback streamCallback) {
  uint32_t status = SORV_STATUS_SUCCESS;
  MocTask* request =
      BuildRequest(e, "InvokeAsyncTask", taskName, payload, payloadLength, value, responseFlag, &status);
  if (!request) return status;
  status = IssueAsyncCommandBase(e, SORV_INVOKE_TASK, requestTag, request, seqNum, seqCallback, streamCallback);
  delete request;
  return status;
}

// Sends a request and, if its flags are 1, blocks until the answer arrives. A stream callback adds
// a listener thread for the messages that follow. With neither, no sequence number is used and
// success just means the record was sent. The caller keeps ownership of `request` and receives
// ownership of `*answer`.
uint32_t IssueCommandBase(SorvEngine* e, uint32_t apiType, uint32_t requestTag, MocTask* request, MocTask** answer,
                          uint32_t* answerLength, SorvStreamCallback streamCallback) {
  const char* fn = "IssueCommandBase";
  const uint32_t flags = request->flags;
  const uint32_t tui = request->tui;
  const bool stream = streamCallback != nullptr;
  *answer = nullptr;
  *answerLength = 0;
  bool assigned = false;
  uint32_t seq = 0;
  HANDLE syncEvent = nullptr, asyncEvent = nullptr, stopEvent = nullptr;
  if (flags == 1 || stream) {
    uint32_t msgByte, endByte;
    if (e->mSequencer.AssignSequence(apiType, requestTag, &seq, tui, &syncEvent, &asyncEvent, &stopEvent, nullptr,
                                     streamCallback, &msgByte, &endByte, 0, stream ? 1 : 0) != SEQ_RESULT_ASSIGNED) {
      e->Log(LOG_SEVERITY_ERROR, fn, "could not assign sequence number");
      return SORV_STATUS_ERROR;
    }
    assigned = true;
    e->Log(LOG_SEVERITY_INFO, fn, "assigned sequence number");
    // Replaces the value the caller passed: the field now carries the sequence number by which the
    // answer is matched to this request.
    request->value = MakeTaskValue(tui, seq);
    bool owned = true;
    // The listener must run before the send, because stream messages may come in as soon as the
    // request is out. If it fails, `owned` decides about the cleanup: a thread that did start may
    // have freed the sequence already, and its number may belong to another request.
    if (stream && !GenerateAsyncThread(e, seq, asyncEvent, stopEvent, 1, &owned)) {
      e->Log(LOG_SEVERITY_ERROR, fn,
             SorvFormat("could not generate stream thread for stream sequence number %d", GetStreamMessageSeqNum(seq)));
      if (owned) FreeSequenceElementOnly(e, seq);
      return SORV_STATUS_ERROR;
    }
  }
  const int32_t sent = SendToKvapi(e, fn, request, request->payloadLength + kMocHeaderSize);
  if (sent != 0) {
    if (assigned) {
      // A stream has a running thread that frees the sequence as it ends, so that thread is
      // stopped instead. Without a stream there is no thread, and the sequence is freed directly.
      if (stream) DisposeAsyncThread(e, seq);
      else FreeSequenceElementOnly(e, seq);
    }
    return KvapiResultToStatus(sent);
  }
  // A stream request whose flags are not 1 skips this wait and returns with `*answer` still null.
  if (flags == 1) {
    uint32_t size = 0;
    // From here GetRxMsgBuf is responsible for giving the sequence back, so the failure path below
    // frees nothing. A timeout, a general stop and an empty answer all end up as
    // SORV_STATUS_ERROR.
    MocTask* got = GetRxMsgBuf(e, fn, seq, syncEvent, &size);
    if (!got) return SORV_STATUS_ERROR;
    *answer = got;
    *answerLength = size;
  }
  e->Log(LOG_SEVERITY_INFO, fn, "response received from Kvapi");
  return SORV_STATUS_SUCCESS;
}

// Works like IssueCommandBase but does not wait: each numbered request gets a listener thread,
// whether it is a stream or has a single answer.
uint32_t IssueAsyncCommandBase(SorvEngine* e, uint32_t apiType, uint32_t requestTag, MocTask* request,
                               uint32_t* seqNum, SorvSeqCallback seqCallback, SorvStreamCallback streamCallback) {
  const char* fn = "IssueAsyncCommandBase";
  const uint32_t flags = request->flags;
  const uint32_t tui = request->tui;
  const bool stream = streamCallback != nullptr;
  bool assigned = false;
  uint32_t seq = 0;
  // When the flags are not 1 and there is no stream callback, `*seqNum` is left untouched,
  // `seqCallback` is not stored and the log line at the end shows sequence number 0.
  if (flags == 1 || stream) {
    HANDLE syncEvent, asyncEvent, stopEvent;
    uint32_t msgByte, endByte;
    if (e->mSequencer.AssignSequence(apiType, requestTag, &seq, tui, &syncEvent, &asyncEvent, &stopEvent, seqCallback,
                                     streamCallback, &msgByte, &endByte, 1, stream ? 1 : 0) != SEQ_RESULT_ASSIGNED) {
      e->Log(LOG_SEVERITY_ERROR, fn, "could not assign sequence number");
      return SORV_STATUS_ERROR;
    }
    assigned = true;
    // Set before the thread starts and the request goes out, so a callback that runs before this
    // function returns can already rely on it.
    if (seqNum) *seqNum = seq;
    e->Log(LOG_SEVERITY_INFO, fn, "assigned sequence number");
    request->value = MakeTaskValue(tui, seq);
    bool owned = true;
    // A stream's listener waits without a limit, since its messages may be far apart; a single
    // answer's listener does not.
    if (!GenerateAsyncThread(e, seq, asyncEvent, stopEvent, stream ? 1 : 0, &owned)) {
      e->Log(LOG_SEVERITY_ERROR, fn, SorvFormat("could not generate async thread for sequence number %d", seq));
      // A started thread has freed the sequence: its number may be another request's now.
      if (owned) FreeSequenceElementOnly(e, seq);
      return SORV_STATUS_ERROR;
    }
  }
  const int32_t sent = SendToKvapi(e, fn, request, request->payloadLength + kMocHeaderSize);
  if (sent != 0) {
    // An assigned number implies a started thread here, so cleanup goes through the thread and the
    // sequence is not freed directly.
    if (assigned) DisposeAsyncThread(e, seq);
    return KvapiResultToStatus(sent);
  }
  e->Log(LOG_SEVERITY_INFO, fn,
         SorvFormat(stream ? "send STREAM IssueAsyncCommand to Kvapi with TUI %d and with sequence number %d"
                           : "send IssueAsyncCommand to Kvapi with TUI %d and with sequence number %d",
                    tui, seq));
  return SORV_STATUS_SUCCESS;
}

// Looks up the transport for each send, so a changed transport takes effect with the next request.
// A handle with no transport (-1) fails before the lock is taken. `totalLength` counts header and
// payload.
int32_t SendToKvapi(SorvEngine* e, const char* caller, const MocTask* record, uint32_t totalLength) {
  int32_t transport = -1;
  GetSorvInstTransport(e->mHandle, &transport);
  if (transport == -1) return KVAPI_SEND_ERROR;
  e->Log(LOG_SEVERITY_INFO, "SendToKvapi", "Send START");
  if (e->mLogToConsole)
    std::printf("AAAAAAAAA\nSendToKvapi - Send START - current handle = %d, KvapiHandle = %d\nAAAAAAAAA\n",
                e->mHandle, transport);
  // Lets one thread at a time send for this engine, so records of concurrent requests do not mix.
  // Logging and dumping stay outside the lock.
  EnterCriticalSection(&e->mSendLock);
  const int32_t result = prvKvapiSend(transport, record, totalLength);
  LeaveCriticalSection(&e->mSendLock);
  e->Log(LOG_SEVERITY_INFO, "SendToKvapi", "Send END");
  if (e->mLogToConsole)
    std::printf("AAAAAAAAA\nSendToKvapi - Send END - current handle = %d, KvapiHandle = %d\nAAAAAAAAA\n", e->mHandle,
                transport);
  if (result != 0) {
    e->Log(LOG_SEVERITY_ERROR, caller, "Kvapi_Send FAILED - command not sent");
  } else {
    e->Log(LOG_SEVERITY_INFO, caller, "Kvapi_Send SUCCESS - command sent");
    // Just records that were really sent reach the dump file.
    DumpRequestBuffer(e, record, totalLength);
  }
  return result;
}

// Waits for the answer or the general stop, at most mRxWaitTimeout milliseconds. True means the
// data event was signalled, and the wait has used up that signal because the event resets itself.
bool WaitForRx(SorvEngine* e, const char* caller, HANDLE dataEvent) {
  // The order matters: if both are signalled, WaitForMultipleObjects reports the lower index, so
  // an answer that has arrived wins over a stop.
  const HANDLE waits[2] = {dataEvent, e->mGeneralStopEvent};
  const DWORD r = WaitForMultipleObjects(2, waits, 0, e->mRxWaitTimeout);
  const char* message = "- WaitForRx - Unknown Error on wait for Rx from Kvapi.";
  bool ok = false;
  if (r == WAIT_OBJECT_0) {
    message = "- WaitForRx - dataEvent was signaled.";
    ok = true;
  } else if (r == WAIT_OBJECT_0 + 1) {
    message = "- WaitForRx - generalStopEvent was signaled.";
  } else if (r == WAIT_TIMEOUT) {
    message = "- WaitForRx - WAIT_TIMEOUT exceeded while waiting for Rx from Kvapi.";
  }
  e->Log(ok ? LOG_SEVERITY_INFO : LOG_SEVERITY_ERROR, caller, message);
  return ok;
}

// Waits, takes a private copy of the answer, then releases the sequence or, for a stream, marks it
// acknowledged. `*size` stays 0 whenever null is returned.
MocTask* GetRxMsgBuf(SorvEngine* e, const char* caller, uint32_t seqNum, HANDLE dataEvent, uint32_t* size) {
  *size = 0;
  const uint64_t ev = reinterpret_cast<uintptr_t>(dataEvent);
  uint8_t isStream = 0;
  // Without an answer the sequence is given back (a late answer then finds none and is
  // dropped); a stream's thread frees it as it ends.
  auto giveUp = [&] {
    SorvStreamCallback sc = nullptr;
    SorvSeqCallback qc = nullptr;
    uint32_t api, cv, tui;
    uint8_t stream = 0;
    // Asks the sequencer whether this is a stream, because `isStream` is not filled in yet when
    // the wait fails. If the sequence cannot be retrieved, nothing is released.
    if (e->mSequencer.GetCallbacks(seqNum, &api, &cv, &tui, &qc, &sc, &stream) != SEQ_RESULT_RETRIEVED) return;
    if (stream) DisposeAsyncThread(e, seqNum);
    else FreeSequenceElementOnly(e, seqNum);
  };
  if (!WaitForRx(e, caller, dataEvent)) {
    giveUp();
    return nullptr;
  }
  uint32_t tui = 0, n = 0;
  uint8_t* data = nullptr;
  // `data` becomes this function's own copy, so it survives the release of the sequence below.
  // When the call fails it is still null and needs no delete.
  if (e->mSequencer.GetSyncData(seqNum, &tui, &data, &n, &isStream) != SEQ_RESULT_RETRIEVED) {
    e->Log(LOG_SEVERITY_ERROR, caller,
           SorvFormat("- GetRxMsgBuf - could not find data for sequence number %d, event handle %d", seqNum,
                      static_cast<int>(ev)));
    return nullptr;
  }
  if (!data || n == 0) {
    e->Log(LOG_SEVERITY_ERROR, caller,
           SorvFormat(!data ? "- GetRxMsgBuf - data was NULL for for sequence number %d, event handle %d"
                            : "- GetRxMsgBuf - data size was 0 for sequence number %d, event handle %d",
                      seqNum, static_cast<int>(ev)));
    delete[] data;
    giveUp();
    return nullptr;
  }
  // A stream's sequence has to outlive its first answer, as more messages follow under the same
  // number; it is marked as acknowledged instead of being freed.
  if (isStream) {
    uint8_t endSeen = 0;
    if (e->mSequencer.InsertAckBySeqNum(seqNum, &endSeen) != SEQ_RESULT_INSERTED) {
      e->Log(LOG_SEVERITY_ERROR, caller,
             SorvFormat("- GetRxMsgBuf - could not insert ack related to sequence number %d", seqNum));
      delete[] data;
      return nullptr;
    }
    if (endSeen) DisposeAsyncThread(e, seqNum);  // the stream ended before its acknowledgement
  } else if (e->mSequencer.FreeSequence(seqNum) != SEQ_RESULT_FREED) {
    e->Log(LOG_SEVERITY_ERROR, caller,
           SorvFormat("- GetRxMsgBuf - could not free sequence number %d, event handle %d", seqNum,
                      static_cast<int>(ev)));
    delete[] data;
    return nullptr;
  }
  // The bytes stay the same allocation under another type, so the caller must cast back to a byte
  // pointer before delete[].
  auto* record = reinterpret_cast<MocTask*>(data);
  DumpResponseBuffer(e, record, n);
  *size = n;
  return record;
}
