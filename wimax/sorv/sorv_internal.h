// Internals shared by the utility library's files.
#pragma once

// Adds the embedded task table to this module's resources (once).
void prvRegisterTuisResource();

#include <algorithm>
#include <cstdint>

#include "wimax/sorv/sorv_engine.h"

// Payload bytes a record of `length` bytes really holds.
inline uint32_t HeldPayload(const MocTask* record, uint32_t length) {
  return length < kMocHeaderSize ? 0 : std::min<uint32_t>(record->payloadLength, length - kMocHeaderSize);
}

// Instance table.
SorvEngine* CreateSorvInst(int32_t* handle);
void RemoveSorvInst(int32_t handle);
SorvEngine* GetSorvInst(int32_t handle);
SorvEngine* FindSorvInstByTransport(int32_t transport);
bool GetSorvInstTransport(int32_t handle, int32_t* transport);
void SetSorvInstTransport(int32_t handle, int32_t transport);

uint32_t SorvInit(SorvEngine* e, const char* tuisFilePath, uint8_t versionCheck, const char* versionsPath);
uint32_t SorvFinalize(SorvEngine* e);
bool LoadKvapiDll(SorvEngine* e);

// Requests.
uint32_t InvokeTask(SorvEngine* e, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                    uint32_t payloadLength, uint32_t value, uint8_t responseFlag, uint8_t** response,
                    uint32_t* responseLength, void* reserved, SorvStreamCallback streamCallback);
uint32_t InvokeAsyncTask(SorvEngine* e, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                         uint32_t payloadLength, uint32_t value, uint8_t responseFlag, uint32_t* seqNum,
                         SorvSeqCallback seqCallback, SorvStreamCallback streamCallback);
uint32_t IssueCommandBase(SorvEngine* e, uint32_t apiType, uint32_t requestTag, MocTask* request, MocTask** answer,
                          uint32_t* answerLength, SorvStreamCallback streamCallback);
uint32_t IssueAsyncCommandBase(SorvEngine* e, uint32_t apiType, uint32_t requestTag, MocTask* request,
                               uint32_t* seqNum, SorvSeqCallback seqCallback, SorvStreamCallback streamCallback);
int32_t SendToKvapi(SorvEngine* e, const char* caller, const MocTask* record, uint32_t totalLength);
bool WaitForRx(SorvEngine* e, const char* caller, HANDLE dataEvent);
// The stored answer (a copy the caller releases with delete[]) and its byte count.
MocTask* GetRxMsgBuf(SorvEngine* e, const char* caller, uint32_t seqNum, HANDLE dataEvent, uint32_t* size);
uint32_t KvapiResultToStatus(int32_t result);

// Dispatch.
bool HandleBroadcastResponse(SorvEngine* e, const MocTask* record, uint32_t length);
bool HandleSequenceResponse(SorvEngine* e, uint32_t seqNum, uint32_t errorCode, MocTask* record, uint32_t length);
int RetrieveNextAsyncBuffer(SorvEngine* e, uint32_t seqNum, uint8_t** record, uint32_t* length);
bool FreeSequence(SorvEngine* e, uint32_t seqNum);
bool FreeSequenceElementOnly(SorvEngine* e, uint32_t seqNum);
int OnBroadcastData(int32_t handle, uint8_t* record, uint32_t length);
int OnAsyncFetch(int32_t handle, HANDLE dataEvent, uint32_t seqNum, uint8_t** record, uint32_t* length);
int OnAsyncData(int32_t handle, uint32_t seqNum, uint32_t errorCode, uint8_t* record, uint32_t length);
int OnAsyncFree(int32_t handle, uint32_t seqNum);

// Worker threads.
bool ActivateAlerterThread(SorvEngine* e);
bool ActivateBroadcastThread(SorvEngine* e);
bool ActivateAsyncThread(SorvEngine* e);
bool ShutdownAlerterThread(SorvEngine* e);
bool ShutdownBroadcastThread(SorvEngine* e);
bool ShutdownAsyncThread(SorvEngine* e);
// Starts the listener thread of a sequence. On false, `sequenceOwned` tells whether the
// caller still owns (and must free) the sequence: false once a started thread freed it.
bool GenerateAsyncThread(SorvEngine* e, uint32_t seqNum, HANDLE aSyncDataEvent, HANDLE asyncStopEvent,
                         uint8_t waitForever, bool* sequenceOwned);
bool DisposeAsyncThread(SorvEngine* e, uint32_t seqNum);
void IncrementAsyncThreads(SorvEngine* e);
void DecrementAsyncThreads(SorvEngine* e);

// Version validation.
uint32_t SorvValidateVersion(SorvEngine* e, const char* filePath, const uint8_t* fileBuffer, uint32_t fileLength,
                             void* userVersion, const char* versionsPath);
bool RetrieveVersionsUIDsArray(SorvEngine* e);
// A new text (delete[]) with the file name of `path`.
bool ExtractFileName(const char* path, char** name);
uint32_t RtvValidate(uint32_t uidCount, const uint32_t* uids, const char* fileName, const uint8_t* fileBuffer,
                     uint32_t fileLength, void* userVersion, const char* versionsPath, uint32_t resourceCount,
                     const void* const* resources, const uint32_t* resourceSizes);

// Settings and dumps.
bool LoadSorvIniSettings(SorvEngine* e);
bool DumpRequestBuffer(SorvEngine* e, const MocTask* record, uint32_t length);
bool DumpResponseBuffer(SorvEngine* e, const MocTask* record, uint32_t length);
bool DumpStruct(SorvEngine* e, const std::string& fileName, const MocTask* record, uint32_t length);
bool DumpStructPayload(SorvEngine* e, const std::string& fileName, const MocTask* record, uint32_t length);

// printf-style text for log messages.
std::string SorvFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
