// SorvEngine: one client connection of the relay over one KvapiL5 transport slot, with
// its task table, sequence numbers, listener threads and log; and the C entries that
// reach an engine by its handle (a row 0-15 of the library-wide instance table).
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/threads.h"
#include "wimax/ctlrelay/moc_formats.h"
#include "wimax/sorv/alogger.h"
#include "wimax/sorv/ini_file.h"
#include "wimax/sorv/listeners.h"
#include "wimax/sorv/sorv_tasks_sequencer.h"
#include "wimax/sorv/tui_table.h"

// Engine status codes.
constexpr uint32_t SORV_STATUS_ERROR = 1;
constexpr uint32_t SORV_STATUS_SUCCESS = 2;
constexpr uint32_t SORV_STATUS_TUIS_NOT_LOADED = 3;
constexpr uint32_t SORV_STATUS_TRANSPORT_INIT_FAILED = 7;
constexpr uint32_t SORV_STATUS_CONNECT_FAILED = 11;
constexpr uint32_t SORV_STATUS_PAYLOAD_TOO_LARGE = 13;
constexpr uint32_t SORV_STATUS_SEND_FAILED = 14;
constexpr uint32_t SORV_STATUS_DISCONNECTED = 17;
constexpr uint32_t SORV_STATUS_BAD_FILE_PATH = 20;
constexpr uint32_t SORV_STATUS_NO_VERSIONS_PATH = 23;
constexpr uint32_t SORV_STATUS_UIDS_NOT_RETRIEVED = 24;

constexpr int32_t SORV_MAX_INSTANCES = 16;
constexpr int32_t SORV_MAX_LIVE_INSTANCES = 15;

// The client's broadcast callback: task name and payload are new copies the callback
// owns and releases with free(); called on the broadcast thread under the engine's
// state lock.
typedef int (*SorvBroadcastCallback)(char* taskName, uint32_t isRef, uint8_t* payload, uint32_t payloadLength,
                                     uint32_t value);
typedef int (*SorvAlertsCallback)(int32_t errorCode);

// TUI word fields.
inline uint32_t TuiTarget(uint32_t tui) { return (tui >> 12) & 0xF; }
inline uint32_t TuiType(uint32_t tui) { return (tui >> 19) & 0x3; }
inline uint32_t TuiSequenceByte(uint32_t tui) { return tui >> 24; }
inline uint32_t MakeTaskValue(uint32_t tui, uint32_t seqNum) { return (seqNum << 24) | (tui & 0xFFFFFF); }
constexpr uint32_t kTuiTargetBroadcast = 5;

struct SorvEngine {
  SorvEngine();
  ~SorvEngine();
  SorvEngine(const SorvEngine&) = delete;
  SorvEngine& operator=(const SorvEngine&) = delete;

  void Log(uint32_t severity, const char* function, const std::string& message);

  SorvBroadcastCallback mBroadcastCallback = nullptr;
  SorvAlertsCallback mAlertsCallback = nullptr;
  ALogger mLog;
  uint32_t* mVersionUids = nullptr;
  uint32_t mVersionUidCount = 0;
  SorvTasksSequencer mSequencer;
  AlertsListener mAlertsListener;
  uint8_t mAlertsActive = 0;
  HANDLE mAlertsDataEvent = nullptr;
  HANDLE mAlertsStopEvent = nullptr;
  BroadcastListener mBroadcastListener;
  uint8_t mBroadcastActive = 0;
  HANDLE mDataEvent = nullptr;
  HANDLE mStopWaitEvent = nullptr;
  AsyncListener mAsyncListener;
  uint8_t mAsyncActive = 0;
  int32_t mAsyncThreadCount = 0;
  CRITICAL_SECTION mAsyncCountLock{};
  bool mAsyncCountLockReady = false;
  CRITICAL_SECTION mSendLock{};
  bool mSendLockReady = false;
  CRITICAL_SECTION mLifecycleLock{};
  uint8_t mInitialized = 0;
  CRITICAL_SECTION mStateLock{};
  HANDLE mGeneralStopEvent = nullptr;
  uint32_t mRxWaitTimeout = 10000;
  uint8_t mSettingsFound = 0;
  std::string mSettingsPath;
  std::string mRequestDumpFile;
  std::string mRequestPayloadDumpFile;
  std::string mResponseDumpFile;
  std::string mResponsePayloadDumpFile;
  TuiTable mTuiTable;
  std::string mTuisFilePath = "MOC_ALLTASKS.csv";
  std::string mUpperDriverAddress = "127.0.0.1";
  uint32_t mUpperDriverPort = 1234;
  uint32_t mLogToConsole = 0;
  int32_t mHandle = -1;
};

extern "C" {
/**
 * SorvConnect - create an engine in the lowest free row and start it (task table,
 * threads, transport slot, L5 connection).
 * Context: the relay lock held. Return: 2 with the handle, or 1 with handle -1 (the
 * engine is removed again).
 */
uint32_t SorvConnect(int32_t* handle, const char* tuisFilePath, uint8_t versionCheck, const char* versionsPath,
                     SorvBroadcastCallback broadcastCallback, SorvAlertsCallback alertsCallback);
/**
 * SorvDisconnect - finalize and remove the engine. Waits without limit for its
 * listener threads. Context: the relay lock held; never from a client callback.
 * Return: 2, or 1 (unknown handle; a failed finalize leaves the engine in its row).
 */
uint32_t SorvDisconnect(int32_t handle);
/**
 * SorvInvokeTaskByHandle - run a task by name and, with the response flag, wait up to
 * RxWaitTimeout for its answer. On 2 with an answer `*response` is a malloc'ed copy of
 * its payload that the caller releases with free(). Return: an engine status.
 */
uint32_t SorvInvokeTaskByHandle(int32_t handle, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                                uint32_t payloadLength, uint32_t value, uint8_t responseFlag, void* reserved1,
                                uint8_t** response, uint32_t* responseLength, void* reserved2,
                                SorvStreamCallback streamCallback);
/**
 * SorvInvokeAsyncTaskByHandle - send a task; answers come to the callbacks on the
 * sequence's listener thread, under the engine's state lock. Return: an engine status.
 */
uint32_t SorvInvokeAsyncTaskByHandle(int32_t handle, const char* taskName, uint32_t requestTag,
                                     const uint8_t* payload, uint32_t payloadLength, uint32_t value,
                                     uint8_t responseFlag, uint32_t* seqNum, SorvSeqCallback seqCallback,
                                     SorvStreamCallback streamCallback);
/**
 * SorvValidateVersionByHandle - retrieve the version UIDs and check the file. The
 * buffer (`fileLength` bytes) stays the caller's. Return: 2, 20, 23, 24, or 1.
 */
uint32_t SorvValidateVersionByHandle(int32_t handle, const char* filePath, const uint8_t* fileBuffer,
                                     uint32_t fileLength, void* userVersion, const char* versionsPath);
/**
 * SorvGetTransportHandle - the transport slot of the row (-1 for a free row or a
 * handle outside 0-15). Read without the table lock.
 */
int32_t SorvGetTransportHandle(int32_t handle);
}

/**
 * SorvEngineCallback - the transport's receive callback: sorts a received record
 * (`length` bytes, lent for the call) to the broadcast listener, a waiting caller or a
 * sequence's listener. Context: the transport's thread; takes no engine lock.
 * Return: true when routed.
 */
bool SorvEngineCallback(int32_t transport, MocTask* record, uint32_t length, void* context);
/**
 * SorvEngineAlertsCallback - logs a transport alert. Return: 1 for an initialized
 * engine, else 0.
 */
int32_t SorvEngineAlertsCallback(int32_t transport, int32_t errorCode, void* context);

namespace sorv::testing {
// Live engines now.
int LiveEngineCount();
}  // namespace sorv::testing
