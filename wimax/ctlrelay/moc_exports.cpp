/*
 * Exposes the engine through C functions that identify it by its L5 connection pointer.
 * MOC_ConnectEx starts an engine, reads the connection from its transport slot and records the
 * pair in a fixed table; the request, validation and disconnect calls look the pointer up there
 * and pass on the engine handle. One process-wide lock covers each lookup together with the engine
 * call that follows, so a row cannot be freed in between. Engine status codes are traced and
 * reduced to a few results, while the CHAN_RELAY_ wrappers return theirs unchanged and take no
 * lock.
 */
#include <cstdarg>

#include "platform/win32/usermode.h"
#include "wimax/ctlrelay/kvapi_l5.h"
#include "wimax/ctlrelay/moc_api.h"
#include "wimax/sorv/sorv_engine.h"

namespace {

constexpr uint32_t kTraceMask = 0x200000;
// Trace levels used here: 32 for progress, 4 when the engine returns an error, 1 when a connection
// is not in the table.
constexpr uint32_t kTraceProgress = 32;
constexpr uint32_t kTraceEngineFailed = 4;
constexpr uint32_t kTraceNotFound = 1;
constexpr int kConnectionRows = 16;

// A null connection marks a free row. The engine field is not cleared on disconnect, so it means
// something only after a match on connection.
struct L5ConnectionEntry {
  void* connection;
  uint32_t engine;
};
L5ConnectionEntry g_connections[kConnectionRows];
// Guards g_connections and is held across the engine calls. DllMain creates it at process attach,
// before an export can take it.
CRITICAL_SECTION g_relayLock;

#define MOC_TRACE(level, fn, ...) TraceAgent_WriteTrace(kTraceMask, level, u"moc_exports.cpp", fn, __LINE__, __VA_ARGS__)

// Keeps the low 32 bits for the %x traces: 0x7F0012345678 is shown as 12345678. Two connections
// can look alike there, so it is not for comparing.
uint32_t ConnId(void* c) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)); }

// Holds the lock to the end of the scope, so the early returns in the exports release it too. A
// critical section may be entered again by the thread that owns it.
class RelayLock {
 public:
  RelayLock() { EnterCriticalSection(&g_relayLock); }
  ~RelayLock() { LeaveCriticalSection(&g_relayLock); }
};

// The row of `connection`, or -1 (traced at level 1).
int GetHandle(void* connection) {
  MOC_TRACE(kTraceProgress, u"GetHandle", u"GetHandle - started. Conn=%x", ConnId(connection));
  // Null is turned away before the scan because it would match the first free row. The caller must
  // hold the relay lock for the returned row to stay valid.
  if (connection)
    for (int i = 0; i < kConnectionRows; ++i)
      if (g_connections[i].connection == connection) {
        MOC_TRACE(kTraceProgress, u"GetHandle", u"returned handler %d", static_cast<int>(g_connections[i].engine));
        return i;
      }
  MOC_TRACE(kTraceNotFound, u"GetHandle", u"No handler found for that L5Connection");
  return -1;
}

// Fills the first free row, so rows freed by MOC_Disconnect are used again. The caller holds the
// relay lock.
void UpdateL5ConnectionTable(void* connection, uint32_t engine) {
  MOC_TRACE(kTraceProgress, u"UpdateL5ConnectionTable", u"UpdateL5ConnectionTable - started. Conn=%x", ConnId(connection));
  for (auto& row : g_connections)
    if (!row.connection) {
      row = {connection, engine};
      MOC_TRACE(kTraceProgress, u"UpdateL5ConnectionTable", u"L5 connection table - updated!");
      return;
    }
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&g_relayLock);
    WRAPPER_COMMON_ProcessAttach();
  } else if (reason == DLL_PROCESS_DETACH) {
    // Teardown runs in the reverse order of attach.
    WRAPPER_COMMON_ProcessDetach();
    DeleteCriticalSection(&g_relayLock);
  }
  return 1;
}

}  // namespace

WIN32_DLL_ENTRY(DllMain)

extern "C" {

uint32_t MOC_Init() { return CHAN_RELAY_Init(); }
uint32_t MOC_Finalize() { return CHAN_RELAY_Finalize(); }

uint32_t MOC_ConnectEx(const char* tuisFilePath, uint32_t, void*, MocBroadcastCallback broadcast, uint32_t,
                       void** connection) {
  RelayLock lock;
  MOC_TRACE(kTraceProgress, u"MOC_ConnectEx", u"MOC_ConnectEx - started");
  int32_t handle = -1;
  // The cast hides the callback's signature from the compiler, so MocBroadcastCallback and
  // SorvBroadcastCallback have to be kept in step by hand. The same holds for the sequence and
  // stream callbacks below.
  const uint32_t r = SorvConnect(&handle, tuisFilePath, 0, nullptr, reinterpret_cast<SorvBroadcastCallback>(broadcast),
                                 nullptr);
  if (r != SORV_STATUS_SUCCESS) {
    MOC_TRACE(kTraceEngineFailed, u"MOC_ConnectEx", u"Couldn't init Sorv!! SorvInit returned %d", static_cast<int>(r));
    return MOC_RESULT_CONNECTION_ERROR;
  }
  // Two steps lead from engine to connection: the engine handle gives its transport slot index,
  // and the slot record holds the pointer. An index outside 0 to 15 gives no slot and a null
  // connection.
  const KvapiSlot* slot = Kvapi_GetSlot(SorvGetTransportHandle(handle));
  void* conn = slot ? slot->connection : nullptr;
  if (connection) *connection = conn;
  UpdateL5ConnectionTable(conn, static_cast<uint32_t>(handle));
  MOC_TRACE(kTraceProgress, u"MOC_ConnectEx", u"MOC_ConnectEx finished OK. Conn=%x", ConnId(conn));
  return MOC_RESULT_SUCCESS;
}

uint32_t MOC_Connect(const char* tuisFilePath, MocBroadcastCallback broadcast, void** connection) {
  return MOC_ConnectEx(tuisFilePath, 0, nullptr, broadcast, 0, connection);
}

uint32_t MOC_Disconnect(void* connection) {
  MOC_TRACE(kTraceProgress, u"MOC_Disconnect", u"MOC_Disconnect - started. Conn=%x", ConnId(connection));
  RelayLock lock;
  const int row = GetHandle(connection);
  if (row < 0) {
    MOC_TRACE(kTraceNotFound, u"MOC_Disconnect", u"Could'nt find handle for the L5 connection");
    return MOC_RESULT_CONNECTION_ERROR;
  }
  // The row is freed only after the engine has shut down. If that fails the connection stays
  // listed, so the caller can try again with the same pointer.
  const uint32_t r = SorvDisconnect(static_cast<int32_t>(g_connections[row].engine));
  if (r != SORV_STATUS_SUCCESS) {
    MOC_TRACE(kTraceEngineFailed, u"MOC_Disconnect", u"SorvFinalize error. returned - %d ", static_cast<int>(r));
    return MOC_RESULT_CONNECTION_ERROR;
  }
  g_connections[row].connection = nullptr;
  MOC_TRACE(kTraceProgress, u"MOC_Disconnect", u"MOC_Disconnect finished OK. Conn=%x", ConnId(connection));
  return MOC_RESULT_SUCCESS;
}

// The five variable arguments are read before the lookup, in a fixed order. Nothing checks their
// number or types, so a caller must pass all five, with null pointers given as pointers and not as
// a plain 0.
uint32_t MOC_SendReceiveMOCEx(void* connection, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                              uint32_t payloadLength, uint32_t value, uint32_t responseFlag, ...) {
  va_list ap;
  va_start(ap, responseFlag);
  void* reserved1 = va_arg(ap, void*);
  auto** response = va_arg(ap, uint8_t**);
  auto* responseLength = va_arg(ap, uint32_t*);
  void* reserved2 = va_arg(ap, void*);
  auto streamCallback = va_arg(ap, MocStreamCallback);
  va_end(ap);
  MOC_TRACE(kTraceProgress, u"MOC_SendReceiveMOCEx", u"MOC_SendReceiveMOCEx - started");
  RelayLock lock;
  const int row = GetHandle(connection);
  if (row < 0) {
    MOC_TRACE(kTraceNotFound, u"MOC_SendReceiveMOCEx", u"Could'nt find handle for the L5 connection");
    return MOC_RESULT_CONNECTION_ERROR;
  }
  // Any nonzero responseFlag is passed as 1. The relay lock stays held for the whole call, so
  // other locked exports wait for it, even those for another connection.
  const uint32_t r = SorvInvokeTaskByHandle(static_cast<int32_t>(g_connections[row].engine), taskName, requestTag,
                                            payload, payloadLength, value, responseFlag ? 1 : 0, reserved1, response,
                                            responseLength, reserved2,
                                            reinterpret_cast<SorvStreamCallback>(streamCallback));
  if (r != SORV_STATUS_SUCCESS) {
    MOC_TRACE(kTraceEngineFailed, u"MOC_SendReceiveMOCEx", u"Sorv invoke tast error. returned - %d", static_cast<int>(r));
    return MOC_RESULT_REQUEST_FAILED;
  }
  MOC_TRACE(kTraceProgress, u"MOC_SendReceiveMOCEx", u"MOC_SendReceiveMOCEx finished OK");
  return MOC_RESULT_SUCCESS;
}

uint32_t MOC_SendReceiveMOC(void* connection, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                            uint32_t payloadLength, uint8_t** response, uint32_t* responseLength,
                            MocStreamCallback streamCallback) {
  // The two reserved pointers need somewhere to point; these locals last for the call and their
  // contents are dropped.
  uint32_t resultTaskType = 0, resultParam4 = 0;
  return MOC_SendReceiveMOCEx(connection, taskName, requestTag, payload, payloadLength, 0, 1, &resultTaskType,
                              response, responseLength, &resultParam4, streamCallback);
}

uint32_t MOC_SendReceiveAsyncMOCEx(void* connection, const char* taskName, uint32_t requestTag,
                                   const uint8_t* payload, uint32_t payloadLength, uint32_t value,
                                   uint32_t responseFlag, ...) {
  va_list ap;
  va_start(ap, responseFlag);
  // Taken by value and handed on by address, so anything the engine stores there ends with this
  // call.
  uint32_t first = va_arg(ap, uint32_t);
  auto seqCallback = va_arg(ap, MocSeqCallback);
  auto streamCallback = va_arg(ap, MocStreamCallback);
  va_end(ap);
  MOC_TRACE(kTraceProgress, u"MOC_SendReceiveAsyncMOCEx", u"MOC_SendReceiveAsyncMOCEx - started");
  RelayLock lock;
  const int row = GetHandle(connection);
  if (row < 0) {
    MOC_TRACE(kTraceNotFound, u"MOC_SendReceiveAsyncMOCEx", u"Could'nt find handle for the L5 connection");
    return MOC_RESULT_CONNECTION_ERROR;
  }
  // Success means that the engine took the request, not that an answer has come.
  const uint32_t r = SorvInvokeAsyncTaskByHandle(
      static_cast<int32_t>(g_connections[row].engine), taskName, requestTag, payload, payloadLength, value,
      responseFlag ? 1 : 0, &first, reinterpret_cast<SorvSeqCallback>(seqCallback),
      reinterpret_cast<SorvStreamCallback>(streamCallback));
  if (r != SORV_STATUS_SUCCESS) {
    MOC_TRACE(kTraceEngineFailed, u"MOC_SendReceiveAsyncMOCEx", u"MOC_SendReceiveAsyncMOCEx error. returned - %d",
              static_cast<int>(r));
    return MOC_RESULT_ASYNC_REQUEST_FAILED;
  }
  MOC_TRACE(kTraceProgress, u"MOC_SendReceiveAsyncMOCEx", u"MOC_SendReceiveAsyncMOCEx finished OK");
  return MOC_RESULT_SUCCESS;
}

uint32_t MOC_SendReceiveAsyncMOC(void* connection, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                                 uint32_t payloadLength, uint32_t a, MocSeqCallback seqCallback,
                                 MocStreamCallback streamCallback) {
  // Here a fills the first variable argument, followed by the two callbacks, in the order in which
  // MOC_SendReceiveAsyncMOCEx reads them.
  return MOC_SendReceiveAsyncMOCEx(connection, taskName, requestTag, payload, payloadLength, 0, 1, a, seqCallback,
                                   streamCallback);
}

uint32_t MOC_RegisterCtrlStatusUpdatesCB(tCtrlStatusUpdatesCB callback) {
  MOC_TRACE(kTraceProgress, u"MOC_RegisterCtrlStatusUpdatesCB", u"MOC_RegisterCtrlStatusUpdatesCB - started");
  return CHAN_RELAY_RegisterCtrlStatusUpdatesCB(callback);
}

uint32_t MOC_UnregisterCtrlStatusUpdatesCB(tCtrlStatusUpdatesCB callback) {
  MOC_TRACE(kTraceProgress, u"MOC_UnregisterCtrlStatusUpdatesCB", u"MOC_UnregisterCtrlStatusUpdatesCB - started");
  return CHAN_RELAY_UnregisterCtrlStatusUpdatesCB(callback);
}

uint32_t MOC_GetCtrlStatus() {
  MOC_TRACE(kTraceProgress, u"MOC_GetCtrlStatus", u"MOC_GetCtrlStatus - started");
  return CHAN_RELAY_GetCtrlStatus();
}

uint32_t MOC_SetConnParams(void* params, uint32_t size) {
  MOC_TRACE(kTraceProgress, u"MOC_SetConnParams", u"MOC_SetConnParams - started");
  return CHAN_RELAY_SetConnParams(params, size);
}

MocVersion MOC_GetVersion() {
  MOC_TRACE(kTraceProgress, u"MOC_GetVersion", u"MOC_GetVersion finished");
  return kMocVersion;
}

// Results here run against the other exports: 1 is success and 0 is failure. A caller should
// compare with 1, since an unknown connection gives 7, which is also nonzero.
uint32_t MOC_ValidateVersion(void* connection, const char* filePath, const uint8_t* fileBuffer, uint32_t fileLength,
                             void* userVersion, const char* versionsPath) {
  MOC_TRACE(kTraceProgress, u"MOC_ValidateVersion", u"MOC_ValidateVersion - started");
  RelayLock lock;
  const int row = GetHandle(connection);
  if (row < 0) {
    MOC_TRACE(kTraceNotFound, u"MOC_ValidateVersion", u"Could'nt find handle for the L5 connection");
    return MOC_RESULT_CONNECTION_ERROR;
  }
  const uint32_t r = SorvValidateVersionByHandle(static_cast<int32_t>(g_connections[row].engine), filePath,
                                                 fileBuffer, fileLength, userVersion, versionsPath);
  // Every engine error becomes 0, so the caller cannot tell a refused file from a failed check;
  // only the trace keeps the status.
  if (r != SORV_STATUS_SUCCESS) {
    MOC_TRACE(kTraceEngineFailed, u"MOC_ValidateVersion", u"MOC_ValidateVersion error. returned - %d",
              static_cast<int>(r));
    return 0;
  }
  MOC_TRACE(kTraceProgress, u"MOC_ValidateVersion", u"MOC_ValidateVersion finished OK");
  return 1;
}

}  // extern "C"
