/*
 * Keeps the process-wide table of engines, starts and stops them, and offers the C entries that
 * work by handle. SorvConnect takes a row, runs SorvInit and gives out the row number; later calls
 * turn that number back into an engine, while the transport's callbacks find theirs by slot
 * number. One mutex guards the table but not the engines in it. SorvInit opens the transport last
 * and SorvFinalize closes it first, so the listener threads are there for as long as records can
 * arrive.
 */
#include "wimax/sorv/sorv_engine.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "wimax/ctlrelay/kvapi_l5.h"
#include "wimax/sorv/sorv_internal.h"

namespace {

// A null engine marks a free row. A transport of -1 means the engine has no slot, which
// SorvFinalize takes as nothing to disconnect.
struct SorvInstanceEntry {
  SorvEngine* engine;
  int32_t transport;
};

// Guards g_instances and g_liveCount. It is held for short table work, not while an engine is
// started, stopped or deleted.
std::mutex g_tableLock;
SorvInstanceEntry g_instances[SORV_MAX_INSTANCES];
int32_t g_liveCount = 0;

// The transport entries the engine uses, bound by LoadKvapiDll.
struct KvapiEntries {
  int32_t (*init)(KvapiReceiveCallback, KvapiAlertCallback);
  int32_t (*finalize)(int32_t);
  // Returns 0 on success, as do disconnect and finalize; init differs and gives a slot number, or
  // -1 on failure.
  int32_t (*connect)(int32_t, const char*, uint16_t);
  int32_t (*disconnect)(int32_t);
  int32_t (*send)(int32_t, const MocTask*, uint32_t);
};
// Shared by all engines, with null pointers until the first LoadKvapiDll. SorvFinalize calls
// through it only for an engine with a slot, which implies it was bound.
KvapiEntries g_kvapi{};

}  // namespace

// Lets other code send without reaching g_kvapi, which is local to this source. LoadKvapiDll must
// have run before.
int32_t prvKvapiSend(int32_t transport, const MocTask* record, uint32_t length) {
  return g_kvapi.send(transport, record, length);
}

// Text beyond 511 characters is cut off, because vsnprintf keeps the last of the 512 bytes for the
// terminator. The arguments must match the format, as with printf.
std::string SorvFormat(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// These two locks last as long as the engine. The send and count locks are made in SorvInit and
// deleted in SorvFinalize, which itself needs the two made here.
SorvEngine::SorvEngine() {
  mLog.Init("Software\\Sorv\\ALogger");
  mLog.SetLogFile("Sorv.logs");
  mLog.SetComponent("SorvEngine");
  InitializeCriticalSection(&mLifecycleLock);
  InitializeCriticalSection(&mStateLock);
}

// Stops no threads and closes no transport slot: SorvFinalize must have run before the engine is
// deleted.
SorvEngine::~SorvEngine() {
  delete[] mVersionUids;
  DeleteCriticalSection(&mStateLock);
  DeleteCriticalSection(&mLifecycleLock);
}

void SorvEngine::Log(uint32_t severity, const char* function, const std::string& message) {
  mLog(severity, function, LOG_FORMAT_DEFAULT) << message << " \n";
  // The message is passed as an argument, not as the format, so a percent sign in it is printed as
  // it stands.
  if (mLogToConsole) std::printf("%s - %s \n", function, message.c_str());
}

// ---- Instance table ------------------------------------------------------------------

SorvEngine* CreateSorvInst(int32_t* handle) {
  std::lock_guard<std::mutex> g(g_tableLock);
  *handle = -1;
  if (g_liveCount >= SORV_MAX_LIVE_INSTANCES) return nullptr;
  // A fresh static table holds transport 0 in each row, which the lookup would accept as a real
  // slot. The reset to -1 keeps a new engine from matching slot 0 or having it disconnected by
  // SorvFinalize.
  if (g_liveCount == 0)
    for (auto& row : g_instances) row = {nullptr, -1};
  // Takes the lowest free row: with rows 0 and 2 in use the new handle is 1. The limit of 15 live
  // engines means one of the 16 rows is still free here.
  for (int32_t i = 0; i < SORV_MAX_INSTANCES; ++i) {
    if (g_instances[i].engine) continue;
    ++g_liveCount;
    auto* e = new SorvEngine();
    g_instances[i].engine = e;
    e->mHandle = i;
    *handle = i;
    return e;
  }
  return nullptr;
}

// Clears the row under the lock, so no later lookup finds the engine, and deletes it after the
// lock is released. Pointers already handed out by GetSorvInst become invalid, so their users must
// be done by then.
void RemoveSorvInst(int32_t handle) {
  if (handle < 0 || handle >= SORV_MAX_INSTANCES) return;
  SorvEngine* e = nullptr;
  {
    std::lock_guard<std::mutex> g(g_tableLock);
    e = g_instances[handle].engine;
    if (!e) return;
    g_instances[handle].engine = nullptr;
    g_instances[handle].transport = -1;
    --g_liveCount;
  }
  std::printf("- RemoveSorvInst - Deleting SorvEngine instance\n");
  delete e;
}

// The lock covers the lookup alone. The pointer is borrowed and stays valid until RemoveSorvInst.
SorvEngine* GetSorvInst(int32_t handle) {
  if (handle < 0 || handle >= SORV_MAX_INSTANCES) return nullptr;
  std::lock_guard<std::mutex> g(g_tableLock);
  return g_instances[handle].engine;
}

SorvEngine* FindSorvInstByTransport(int32_t transport) {
  // Without this test, -1 would match the first engine that has no slot yet.
  if (transport < 0) return nullptr;
  std::lock_guard<std::mutex> g(g_tableLock);
  for (auto& row : g_instances)
    if (row.engine && row.transport == transport) return row.engine;
  return nullptr;
}

// False means a handle out of range, with the output left as it was. A free row gives true and -1.
bool GetSorvInstTransport(int32_t handle, int32_t* transport) {
  if (handle < 0 || handle >= SORV_MAX_INSTANCES) return false;
  std::lock_guard<std::mutex> g(g_tableLock);
  *transport = g_instances[handle].engine ? g_instances[handle].transport : -1;
  return true;
}

void SetSorvInstTransport(int32_t handle, int32_t transport) {
  if (handle < 0 || handle >= SORV_MAX_INSTANCES) return;
  std::lock_guard<std::mutex> g(g_tableLock);
  g_instances[handle].transport = transport;
}

int32_t SorvGetTransportHandle(int32_t handle) {
  if (handle < 0 || handle >= SORV_MAX_INSTANCES) return -1;
  std::lock_guard<std::mutex> g(g_tableLock);
  return g_instances[handle].engine ? g_instances[handle].transport : -1;
}

namespace sorv::testing {
int LiveEngineCount() {
  std::lock_guard<std::mutex> g(g_tableLock);
  return g_liveCount;
}
}  // namespace sorv::testing

// ---- Start-up and shut-down ------------------------------------------------------------

bool LoadKvapiDll(SorvEngine*) {
  // The entries are linked in, so nothing is loaded and this cannot fail. The order must follow
  // the fields of KvapiEntries; finalize and disconnect have the same type, so swapping them would
  // still compile.
  g_kvapi = {Kvapi_Init, Kvapi_Finalize, Kvapi_Connect, Kvapi_Disconnect, Kvapi_Send};
  return true;
}

namespace {
bool ReceiveThunk(int32_t transport, MocTask* task, uint32_t length, void* context) {
  return SorvEngineCallback(transport, task, length, context);
}
int32_t AlertThunk(int32_t transport, int32_t code, void* context) {
  return SorvEngineAlertsCallback(transport, code, context);
}
}  // namespace

// Builds the engine in order of need: locks and stop event, settings, task table, listener
// threads, then the transport. A failure at any checked step undoes the earlier ones through
// SorvFinalize, which copes with a half-built engine.
uint32_t SorvInit(SorvEngine* e, const char* tuisFilePath, uint8_t, const char*) {
  e->Log(LOG_SEVERITY_INFO, "init", "Start");
  EnterCriticalSection(&e->mLifecycleLock);
  // Leaves the lifecycle lock first because SorvFinalize takes it itself. The caller gets the
  // status of the failed step, not that of the clean-up.
  auto fail = [&](const char* message, uint32_t status) {
    e->Log(LOG_SEVERITY_ERROR, "init", message);
    LeaveCriticalSection(&e->mLifecycleLock);
    SorvFinalize(e);
    return status;
  };
  InitializeCriticalSection(&e->mSendLock);
  // The ready flags tell SorvFinalize which locks exist, so it does not delete one that was never
  // made.
  e->mSendLockReady = true;
  InitializeCriticalSection(&e->mAsyncCountLock);
  e->mAsyncCountLockReady = true;
  // Manual-reset and initially unsignalled: once set, it stays set and releases each thread that
  // waits on it.
  e->mGeneralStopEvent = CreateEventA(nullptr, 1, 0, nullptr);
  if (!e->mGeneralStopEvent) return fail("could not create mGeneralStopEvent", SORV_STATUS_ERROR);
  if (LoadSorvIniSettings(e)) {
    e->Log(LOG_SEVERITY_INFO, "init", "Sorv.ini file found. Replacing defaults.");
  } else {
    e->Log(LOG_SEVERITY_INFO, "init", "No Sorv.ini file was found. Using defaults.");
  }
  // Comes after the settings are loaded, so a path given by the caller wins; null keeps the path
  // already there.
  if (tuisFilePath) e->mTuisFilePath = tuisFilePath;
  e->mTuiTable.mLogToConsole = e->mLogToConsole;
  e->mTuiTable.SetTUIsFilePath(&e->mLog, e->mTuisFilePath.c_str());
  if (e->mTuiTable.ReadTUIs() != 1) return fail("could not read TUIs", SORV_STATUS_TUIS_NOT_LOADED);
  e->Log(LOG_SEVERITY_INFO, "init", "loaded TUIs");
  if (!ActivateAlerterThread(e)) return fail("could not activate alerter thread", SORV_STATUS_ERROR);
  if (!ActivateBroadcastThread(e)) return fail("could not activate broadcast thread", SORV_STATUS_ERROR);
  if (!ActivateAsyncThread(e)) return fail("could not activate async thread", SORV_STATUS_ERROR);
  LoadKvapiDll(e);
  e->Log(LOG_SEVERITY_INFO, "init", "Kvapi.dll loaded");
  const int32_t transport = g_kvapi.init(ReceiveThunk, AlertThunk);
  if (transport == -1) return fail("error initializing Kvapi.dll", SORV_STATUS_TRANSPORT_INIT_FAILED);
  // Must come before connect: the receive callback finds the engine through this entry, and
  // SorvFinalize reads it to know what to disconnect.
  SetSorvInstTransport(e->mHandle, transport);
  e->Log(LOG_SEVERITY_INFO, "init", "Kvapi.dll initialized");
  if (e->mLogToConsole)
    std::printf("BBBBBBBBB\nSorvInit - current handle = %d, KvapiHandle = %d\nBBBBBBBBB\n", e->mHandle, transport);
  if (g_kvapi.connect(transport, e->mUpperDriverAddress.c_str(), static_cast<uint16_t>(e->mUpperDriverPort)) != 0)
    return fail("error connecting Kvapi.dll to Upper Driver", SORV_STATUS_CONNECT_FAILED);
  e->Log(LOG_SEVERITY_INFO, "init", "Kvapi.dll connected to Upper Driver");
  // Set last and under the state lock, since the listener and alert handlers read it there. Until
  // then they deliver nothing to the client.
  EnterCriticalSection(&e->mStateLock);
  e->mInitialized = 1;
  LeaveCriticalSection(&e->mStateLock);
  LeaveCriticalSection(&e->mLifecycleLock);
  e->Log(LOG_SEVERITY_INFO, "init", "End");
  return SORV_STATUS_SUCCESS;
}

// Takes down whatever exists, so it also serves a start that failed halfway. A transport error is
// remembered in result while the rest is still taken down.
uint32_t SorvFinalize(SorvEngine* e) {
  uint32_t result = SORV_STATUS_SUCCESS;
  e->Log(LOG_SEVERITY_INFO, "Finalize", "Start");
  EnterCriticalSection(&e->mLifecycleLock);
  // Entering this lock waits for a client callback in progress; once the flag is 0, the handlers
  // drop what is still queued.
  EnterCriticalSection(&e->mStateLock);
  e->mInitialized = 0;
  LeaveCriticalSection(&e->mStateLock);
  int32_t transport = -1;
  GetSorvInstTransport(e->mHandle, &transport);
  if (transport != -1) {
    if (g_kvapi.disconnect(transport) != 0) {
      e->Log(LOG_SEVERITY_ERROR, "Finalize", "error disconnecting Kvapi.dll from Upper Driver");
      result = SORV_STATUS_ERROR;
    } else {
      e->Log(LOG_SEVERITY_INFO, "Finalize", "Kvapi.dll disconnected from Upper Driver");
      // Tried only after a successful disconnect. The slot is forgotten only when both succeed, so
      // after a failure another SorvFinalize starts again from the disconnect.
      if (g_kvapi.finalize(transport) != 0) {
        e->Log(LOG_SEVERITY_ERROR, "Finalize", "error finalizing Kvapi.dll");
        result = SORV_STATUS_ERROR;
      } else {
        e->Log(LOG_SEVERITY_INFO, "Finalize", "Kvapi.dll finalized");
        SetSorvInstTransport(e->mHandle, -1);
      }
    }
  }
  // The threads go after the transport, which feeds them, and before the locks and the stop event
  // are destroyed below.
  ShutdownAlerterThread(e);
  ShutdownBroadcastThread(e);
  ShutdownAsyncThread(e);
  if (e->mSendLockReady) {
    DeleteCriticalSection(&e->mSendLock);
    e->mSendLockReady = false;
  }
  if (e->mAsyncCountLockReady) {
    DeleteCriticalSection(&e->mAsyncCountLock);
    e->mAsyncCountLockReady = false;
  }
  if (e->mGeneralStopEvent) {
    if (!CloseHandle(e->mGeneralStopEvent)) {
      e->Log(LOG_SEVERITY_ERROR, "Finalize", "could not close mGeneralStopEvent handle");
      // This early exit skips the common leave at the end, so it has to release the lock itself.
      LeaveCriticalSection(&e->mLifecycleLock);
      return SORV_STATUS_ERROR;
    }
    e->mGeneralStopEvent = nullptr;
  }
  e->mUpperDriverAddress.clear();
  e->mRequestDumpFile.clear();
  e->mRequestPayloadDumpFile.clear();
  e->mResponseDumpFile.clear();
  e->mResponsePayloadDumpFile.clear();
  LeaveCriticalSection(&e->mLifecycleLock);
  e->Log(LOG_SEVERITY_INFO, "Finalize", "End");
  return result;
}

// ---- C entries by handle -----------------------------------------------------------------

uint32_t SorvConnect(int32_t* handle, const char* tuisFilePath, uint8_t versionCheck, const char* versionsPath,
                     SorvBroadcastCallback broadcastCallback, SorvAlertsCallback alertsCallback) {
  *handle = -1;
  // The new handle stays in a local until start-up succeeds, so the caller sees -1 on each
  // failure.
  int32_t h = -1;
  SorvEngine* e = CreateSorvInst(&h);
  if (!e) return SORV_STATUS_ERROR;
  // The callbacks are stored before SorvInit starts the threads that use them.
  e->mBroadcastCallback = broadcastCallback;
  e->mAlertsCallback = alertsCallback;
  // SorvInit has already cleaned up after itself when it fails, so only the row is left to remove.
  // Its detailed status is reduced to 1.
  if (SorvInit(e, tuisFilePath, versionCheck, versionsPath) != SORV_STATUS_SUCCESS) {
    RemoveSorvInst(h);
    return SORV_STATUS_ERROR;
  }
  *handle = h;
  return SORV_STATUS_SUCCESS;
}

// The engine is deleted only after a clean finalize; otherwise the handle stays valid for another
// try.
uint32_t SorvDisconnect(int32_t handle) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return SORV_STATUS_ERROR;
  if (SorvFinalize(e) != SORV_STATUS_SUCCESS) return SORV_STATUS_ERROR;
  RemoveSorvInst(handle);
  return SORV_STATUS_SUCCESS;
}

// A free row or a handle out of range gives 1 before any argument is looked at, so response and
// responseLength are not written then.
uint32_t SorvInvokeTaskByHandle(int32_t handle, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                                uint32_t payloadLength, uint32_t value, uint8_t responseFlag, void*,
                                uint8_t** response, uint32_t* responseLength, void* reserved2,
                                SorvStreamCallback streamCallback) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return SORV_STATUS_ERROR;
  return InvokeTask(e, taskName, requestTag, payload, payloadLength, value, responseFlag, response, responseLength,
                    reserved2, streamCallback);
}

// An unknown handle gives 1 with seqNum left unwritten and neither callback kept.
uint32_t SorvInvokeAsyncTaskByHandle(int32_t handle, const char* taskName, uint32_t requestTag,
                                     const uint8_t* payload, uint32_t payloadLength, uint32_t value,
                                     uint8_t responseFlag, uint32_t* seqNum, SorvSeqCallback seqCallback,
                                     SorvStreamCallback streamCallback) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return SORV_STATUS_ERROR;
  return InvokeAsyncTask(e, taskName, requestTag, payload, payloadLength, value, responseFlag, seqNum, seqCallback,
                         streamCallback);
}

uint32_t SorvValidateVersionByHandle(int32_t handle, const char* filePath, const uint8_t* fileBuffer,
                                     uint32_t fileLength, void* userVersion, const char* versionsPath) {
  SorvEngine* e = GetSorvInst(handle);
  if (!e) return SORV_STATUS_ERROR;
  return SorvValidateVersion(e, filePath, fileBuffer, fileLength, userVersion, versionsPath);
}
