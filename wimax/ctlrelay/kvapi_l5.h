// KvapiL5: the L5 transport under the relay's engines. One slot per engine in a table of
// 16; each opens an L5 connection through the channel-relay library ("ChanRelay.dll",
// loaded once for all slots and counted), acquires a socket id from MocProxyAgent, sends
// MocTask records to L4msgProxy and hands the responses and disconnect alerts that come
// on the library's thread to the engine's callbacks.
#pragma once

#include <cstdint>

#include "wimax/ctlrelay/moc_formats.h"

constexpr int32_t KVAPI_SLOT_COUNT = 16;

// Results of Kvapi_Send beside 0 (sent and accepted).
constexpr int32_t KVAPI_SEND_ERROR = 1;
constexpr int32_t KVAPI_SEND_NOT_CONNECTED = 3;

// A response for slot `handle`: `task` is lent for the call only; `length` is its payload
// length + 16; `context` is the slot table. Called on the library's thread.
typedef bool (*KvapiReceiveCallback)(int32_t handle, MocTask* task, uint32_t length, void* context);
// An alert for slot `handle` (4, KVAPI_SOCKET_WAS_CLOSED_BY_PEER), on the library's thread.
typedef int32_t (*KvapiAlertCallback)(int32_t handle, int32_t code, void* context);

#pragma pack(push, 1)
struct KvapiSlot {
  int32_t index;
  void* connection;  // null while no L5 connection is open
  uint8_t socketId;  // 255: none
  int32_t active;    // 1 between Kvapi_Init and Kvapi_Finalize
  int32_t disconnecting;
  KvapiReceiveCallback receiveCallback;
  KvapiAlertCallback alertCallback;
};
#pragma pack(pop)
static_assert(sizeof(KvapiSlot) == 4 + sizeof(void*) + 1 + 4 + 4 + 2 * sizeof(void*));

/**
 * Kvapi_Init - take a slot, loading the channel-relay library for the first one.
 * Context: the relay lock held (slots are not locked); takes the wrapper lock to load.
 * Return: the slot index 0-15, or -1 (library missing, an entry missing, version
 * refused, no dispatcher table, all slots taken); a failed init leaves the load count
 * as it was.
 */
int32_t Kvapi_Init(KvapiReceiveCallback receiveCallback, KvapiAlertCallback alertCallback);
/**
 * Kvapi_Finalize - disconnect the slot if connected, free it and drop its library load.
 * Context: the relay lock held; no handler of the slot may run after the disconnect.
 * Return: 0, or 1 (library not set up, the slot not taken, or its disconnect failed:
 * the slot then stays taken).
 */
int32_t Kvapi_Finalize(int32_t slot);
/**
 * Kvapi_Connect - open the slot's L5 connection and acquire its socket id. `address`
 * and `port` are accepted and not used (the library's default peer is reached).
 * Context: the relay lock held; the library's handlers may run before it returns.
 * Return: 0, or 1 (nothing is left open).
 */
int32_t Kvapi_Connect(int32_t slot, const char* address, uint16_t port);
/**
 * Kvapi_Disconnect - give the socket id back and close the connection; the close
 * raises no alert.
 * Context: the relay lock held; returns after the library's last handler call.
 * Return: 0 (also when nothing was connected), 1 when the library was never set up.
 */
int32_t Kvapi_Disconnect(int32_t slot);
/**
 * Kvapi_Send - send `task` as one L4_MOC_REQUEST; with flags 1 its value's low byte
 * carries the socket id. `mocLength` is 16 + the payload bytes to send (at most 8,208).
 * Context: one send per slot at a time (the engine's send lock); waits for the agent's
 * reply. The task stays the caller's.
 * Return: 0 accepted, 1 (L5, agent or L4 adapter error, bad slot or length), 3 not
 * connected.
 */
int32_t Kvapi_Send(int32_t slot, const MocTask* task, uint32_t mocLength);
/**
 * Kvapi_MessagesHandler - the library's message handler: a 1003 response goes, as a
 * MocTask, to the receive callback of the active slot that holds its socket id (the slot
 * of that index); any other is dropped with a log line. Always answers reply id 0 and
 * length 0. `buffer` holds `length` bytes and stays the library's.
 * Context: the library's thread.
 */
void Kvapi_MessagesHandler(void* value, uint32_t value32, uint32_t messageId, const void* buffer, uint32_t length,
                           uint32_t* replyMessageId, void* replyBuffer, uint32_t* replyLength);
/**
 * Kvapi_EventHandler - the library's event handler: L5_EVENT_DISCONNECTED on an active
 * slot that is not disconnecting, for a reason other than 17, raises alert 4.
 * Context: the library's thread; `context` is the slot given to Connect.
 */
void Kvapi_EventHandler(void* value, uint32_t eventId, void* eventData, void* context);

/**
 * Kvapi_GetSlot - the slot record of `index` (for its connection), or null above 15.
 * Context: any; the record is read without a lock.
 */
const KvapiSlot* Kvapi_GetSlot(int32_t index);

/**
 * WRAPPER_COMMON_ProcessAttach / WRAPPER_COMMON_ProcessDetach - create and delete the
 * wrapper lock; run from the library's DllMain at process attach and detach.
 */
void WRAPPER_COMMON_ProcessAttach();
void WRAPPER_COMMON_ProcessDetach();
