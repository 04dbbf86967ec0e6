// The simulated channel-relay library (libChanRelay.so, "ChanRelay.dll"): its eleven
// entries, the four-entry dispatcher table, and the controls a test sets. Connect opens
// a Unix-domain socket to the simulated WiMAX stack at the path CHANRELAY_STACK_SOCKET
// names and starts a receive thread of its own that calls the message and event
// handlers; once Disconnect has returned no handler of that connection is called again.
// TraceAgent_WriteTrace appends one line per call to the file CHANRELAY_TRACE_FILE names.
#pragma once

#include <cstdint>

extern "C" {

struct ChanRelayVersion {
  uint32_t word[5];
};
typedef void (*ChanRelayMessageHandler)(void* value, uint32_t value32, uint32_t messageId, const void* buffer,
                                        uint32_t length, uint32_t* replyMessageId, void* replyBuffer,
                                        uint32_t* replyLength);
typedef void (*ChanRelayEventHandler)(void* value, uint32_t eventId, void* eventData, void* context);
struct ChanRelayDispatcher {
  uint32_t (*reserved)();
  uint32_t (*connect)(void* reserved, ChanRelayMessageHandler onMessage, ChanRelayEventHandler onEvent, void* context,
                      uint32_t zero, void** connection);
  uint32_t (*disconnect)(void* connection);
  uint32_t (*sendReceiveMessage)(void* connection, uint32_t agent, uint32_t messageId, const void* buffer,
                                 uint32_t size, uint32_t* replyMessageId, void* replyBuffer, uint32_t* replySize);
};

// L5 statuses of SendReceiveMessage beside 0.
constexpr uint32_t kChanRelayNotConnected = 2;
constexpr uint32_t kChanRelayTimedOut = 3;
// The event the event handler gets when the stack closes the connection; its data is the
// u32 reason (the stack's Close frame, or 3 when the socket simply ended).
constexpr uint32_t kChanRelayEventDisconnected = 0;

// Starts the relay; always 0.
uint32_t CHAN_RELAY_Init();
// Stops the relay; always 0.
uint32_t CHAN_RELAY_Finalize();
// The control status the test controls set.
uint32_t CHAN_RELAY_GetCtrlStatus();
// Takes a status-update callback; 0, or 1 for a null callback.
uint32_t CHAN_RELAY_RegisterCtrlStatusUpdatesCB(void (*callback)(uint32_t));
// Drops a status-update callback; 0, or 1 for a null callback.
uint32_t CHAN_RELAY_UnregisterCtrlStatusUpdatesCB(void (*callback)(uint32_t));
// Takes connection parameters; 0, or 1 for null `params`.
uint32_t CHAN_RELAY_SetConnParams(void* params, uint32_t size);
// The L5 dispatcher table (counted as a fetch), or null when the test controls ask for it.
ChanRelayDispatcher* CHAN_RELAY_GetServiceDispatcherFunctions();
// The relay's version (see ChanRelaySim_SetVersion).
ChanRelayVersion CHAN_RELAY_GetVersion();
// Appends one formatted trace line to $CHANRELAY_TRACE_FILE when set; returns nothing.
void TraceAgent_WriteTrace(uint32_t mask, uint32_t level, const char16_t* file, const char16_t* function,
                           uint32_t line, const char16_t* format, ...);
uint32_t IsVersionValidationEnabled();
uint32_t ValidateVersion(const char16_t* module, ChanRelayVersion actual, ChanRelayVersion required);

// ---- Test controls -----------------------------------------------------------------
// What IsVersionValidationEnabled and ValidateVersion answer (default: off, 0).
void ChanRelaySim_SetVersionCheck(uint32_t enabled, uint32_t verdict);
// What CHAN_RELAY_GetVersion gives (default 3, 0, 3, 30, 0).
void ChanRelaySim_SetVersion(ChanRelayVersion version);
// The arguments of the last ValidateVersion (module as UTF-8); false before any.
bool ChanRelaySim_LastValidation(char* module, uint32_t moduleSize, ChanRelayVersion* actual,
                                 ChanRelayVersion* required);
// CHAN_RELAY_GetServiceDispatcherFunctions calls so far; and whether it answers null.
uint32_t ChanRelaySim_DispatcherFetches();
void ChanRelaySim_SetNullDispatcher(uint32_t on);
// Connections open now (Disconnect not yet called).
uint32_t ChanRelaySim_OpenConnections();
// Connection records not yet freed (Disconnect frees them, or the reader after a
// Disconnect from a handler).
uint32_t ChanRelaySim_ConnectionRecords();
// Disconnect events whose handler call has returned.
uint32_t ChanRelaySim_EventsDelivered();
// Restores every control to its default.
void ChanRelaySim_Reset();

}  // extern "C"
