// What the relay calls of the channel-relay library: nine entries it links and two it
// resolves at run time, the L5 dispatcher table and the handler shapes the library calls.
#pragma once

#include <cstdint>

#include "wimax/ctlrelay/moc_formats.h"

extern "C" {

// Message handler: called on the library's thread for every L5 message; the three last
// arguments are the reply (message id, buffer, length) the handler gives back.
typedef void (*tL5MessageHandler)(void* value, uint32_t value32, uint32_t messageId, const void* buffer,
                                  uint32_t length, uint32_t* replyMessageId, void* replyBuffer, uint32_t* replyLength);
// Event handler: event id, its data (event 0: a u32 reason) and the context given to Connect.
typedef void (*tL5EventHandler)(void* value, uint32_t eventId, void* eventData, void* context);
typedef uint32_t (*tL5Connect)(void* reserved, tL5MessageHandler messageHandler, tL5EventHandler eventHandler,
                               void* context, uint32_t zero, void** connection);
typedef uint32_t (*tL5Disconnect)(void* connection);
// Sends and waits for the agent's reply; a null reply buffer with size 0 expects none.
// Returns the L5 status, 0 when sent and answered.
typedef uint32_t (*tL5SendReceiveMessage)(void* connection, uint32_t agent, uint32_t messageId, const void* buffer,
                                          uint32_t size, uint32_t* replyMessageId, void* replyBuffer,
                                          uint32_t* replySize);
struct tL5DispatcherFunctions {
  void* pfnReserved;  // not called
  tL5Connect pfnConnect;
  tL5Disconnect pfnDisconnect;
  tL5SendReceiveMessage pfnSendReceiveMessage;
};
// CHAN_RELAY_GetServiceDispatcherFunctions: the relay's L5 dispatcher table, or null.
typedef tL5DispatcherFunctions* (*tChanRelayGetServiceDispatcherFunctions)();
// CHAN_RELAY_GetVersion: the relay's version.
typedef MocVersion (*tChanRelayGetVersion)();
typedef void (*tCtrlStatusUpdatesCB)(uint32_t status);

// Starts the relay; 0 on success.
uint32_t CHAN_RELAY_Init();
// Stops the relay; 0 on success.
uint32_t CHAN_RELAY_Finalize();
// The relay's current control status.
uint32_t CHAN_RELAY_GetCtrlStatus();
// Adds a callback told of control-status changes; 0 on success.
uint32_t CHAN_RELAY_RegisterCtrlStatusUpdatesCB(tCtrlStatusUpdatesCB callback);
// Removes a callback added above; 0 on success.
uint32_t CHAN_RELAY_UnregisterCtrlStatusUpdatesCB(tCtrlStatusUpdatesCB callback);
// Hands the relay its connection parameters (`size` bytes); 0 on success.
uint32_t CHAN_RELAY_SetConnParams(void* params, uint32_t size);
// Writes one printf-style trace line tagged with mask, level and source place; returns nothing.
void TraceAgent_WriteTrace(uint32_t mask, uint32_t level, const char16_t* file, const char16_t* function,
                           uint32_t line, const char16_t* format, ...);
// Non-zero: versions are checked.
uint32_t IsVersionValidationEnabled();
// 0 or 1 accept; anything else refuses.
uint32_t ValidateVersion(const char16_t* module, MocVersion actual, MocVersion required);

}  // extern "C"
