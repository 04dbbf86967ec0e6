// The relay's exports (libctlrelay.so, "ctlrelay"): the MOC_ API. A connection is the
// L5 connection of one engine; each takes a row of the 16-row connection table.
//
// Threading: MOC_ConnectEx, MOC_Disconnect, both request exports and MOC_ValidateVersion
// are serialised by one process-wide relay lock; a synchronous request holds it until
// its answer comes or its wait ends. Client callbacks (broadcast, completion, stream)
// come on the engine's listener threads while the engine's state lock is held: a
// callback that calls back into the relay while another thread disconnects that engine
// can deadlock, and no callback may disconnect its own connection. MOC_Disconnect waits
// without limit for the engine's listener threads. When "Sorv.ini" names dump files,
// requests and answers are written to them in the clear.
#pragma once

#include <cstdint>

#include "wimax/ctlrelay/chanrelay_api.h"
#include "wimax/ctlrelay/moc_formats.h"

constexpr uint32_t MOC_RESULT_SUCCESS = 0;
constexpr uint32_t MOC_RESULT_CONNECTION_ERROR = 7;
constexpr uint32_t MOC_RESULT_ASYNC_REQUEST_FAILED = 10;
constexpr uint32_t MOC_RESULT_REQUEST_FAILED = 12;

extern "C" {

// Broadcast: task name and payload are the callback's, released with free().
typedef int (*MocBroadcastCallback)(char* taskName, uint32_t isRef, uint8_t* payload, uint32_t payloadLength,
                                    uint32_t value);
// Completion of an asynchronous request; the payload is lent for the call.
typedef int (*MocSeqCallback)(uint32_t errorCode, uint32_t requestTag, uint32_t seqByte, uint32_t isRef,
                              uint8_t* payload, int32_t payloadLength, int32_t value);
// One stream segment; the payload is lent for the call.
typedef int (*MocStreamCallback)(uint32_t errorCode, uint32_t requestTag, uint32_t seqByte, uint32_t streamEnd,
                                 uint32_t isRef, uint8_t* payload, int32_t payloadLength, int32_t value);

/** MOC_Init - CHAN_RELAY_Init's result, unchanged. No lock. */
uint32_t MOC_Init();
/** MOC_Finalize - CHAN_RELAY_Finalize's result, unchanged. No lock. */
uint32_t MOC_Finalize();
/**
 * MOC_ConnectEx - start an engine (task table `tuisFilePath` or the default) and
 * write its L5 connection to `*connection`. The u32, pointer and second u32 are
 * accepted and not used. Takes the relay lock. Return: 0, or 7 (`*connection` untouched).
 */
uint32_t MOC_ConnectEx(const char* tuisFilePath, uint32_t unused1, void* unused2, MocBroadcastCallback broadcast,
                       uint32_t unused3, void** connection);
/** MOC_Connect - MOC_ConnectEx(path, 0, null, broadcast, 0, connection). */
uint32_t MOC_Connect(const char* tuisFilePath, MocBroadcastCallback broadcast, void** connection);
/**
 * MOC_Disconnect - finalize the connection's engine and free its row. Takes the relay
 * lock. Return: 0, or 7 (unknown connection; a failed finalize keeps the row).
 */
uint32_t MOC_Disconnect(void* connection);
/**
 * MOC_SendReceiveMOCEx - run a task by name, waiting for the answer when
 * `responseFlag` is set. Variadic: reserved pointer, uint8_t** response, uint32_t*
 * response length, reserved pointer, MocStreamCallback or null. `payload` holds
 * `payloadLength` bytes and stays the caller's; the response is a malloc'ed copy the
 * caller releases with free(). Takes the relay lock. Return: 0, 7 or 12.
 */
uint32_t MOC_SendReceiveMOCEx(void* connection, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                              uint32_t payloadLength, uint32_t value, uint32_t responseFlag, ...);
/** MOC_SendReceiveMOC - MOC_SendReceiveMOCEx with value 0 and response flag 1. */
uint32_t MOC_SendReceiveMOC(void* connection, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                            uint32_t payloadLength, uint8_t** response, uint32_t* responseLength,
                            MocStreamCallback streamCallback);
/**
 * MOC_SendReceiveAsyncMOCEx - send a task; answers come to the callbacks later.
 * Variadic: a u32 the caller does not get back, MocSeqCallback or null,
 * MocStreamCallback or null. Takes the relay lock. Return: 0, 7 or 10.
 */
uint32_t MOC_SendReceiveAsyncMOCEx(void* connection, const char* taskName, uint32_t requestTag,
                                   const uint8_t* payload, uint32_t payloadLength, uint32_t value,
                                   uint32_t responseFlag, ...);
/** MOC_SendReceiveAsyncMOC - MOC_SendReceiveAsyncMOCEx with value 0 and response flag 1. */
uint32_t MOC_SendReceiveAsyncMOC(void* connection, const char* taskName, uint32_t requestTag, const uint8_t* payload,
                                 uint32_t payloadLength, uint32_t a, MocSeqCallback seqCallback,
                                 MocStreamCallback streamCallback);
/** MOC_RegisterCtrlStatusUpdatesCB - the channel-relay library's result. No lock. */
uint32_t MOC_RegisterCtrlStatusUpdatesCB(tCtrlStatusUpdatesCB callback);
/** MOC_UnregisterCtrlStatusUpdatesCB - the channel-relay library's result. No lock. */
uint32_t MOC_UnregisterCtrlStatusUpdatesCB(tCtrlStatusUpdatesCB callback);
/** MOC_GetCtrlStatus - the channel-relay library's result. No lock. */
uint32_t MOC_GetCtrlStatus();
/** MOC_SetConnParams - the channel-relay library's result; `params` stays the caller's. */
uint32_t MOC_SetConnParams(void* params, uint32_t size);
/** MOC_GetVersion - {3, 0, 3, 30, 0}. */
MocVersion MOC_GetVersion();
/**
 * MOC_ValidateVersion - validate a file (`fileLength` bytes, the caller's) against the
 * driver's version UIDs. Takes the relay lock. Return: 1 valid, 0 not valid, 7 unknown
 * connection.
 */
uint32_t MOC_ValidateVersion(void* connection, const char* filePath, const uint8_t* fileBuffer, uint32_t fileLength,
                             void* userVersion, const char* versionsPath);
}
