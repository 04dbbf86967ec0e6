/*
 * Moves task records between a table of slots and a dynamically loaded library whose functions are
 * reached through one shared dispatcher table. Kvapi_Init loads the library and claims a slot,
 * Kvapi_Connect opens a connection and obtains a socket id, Kvapi_Send makes one blocking exchange
 * per record, and Kvapi_Disconnect and Kvapi_Finalize undo those steps in reverse. Responses and
 * disconnect events come in through two handlers that read atomic copies of slot fields, so a
 * writer has to update both copies. The load count ties the module's lifetime to the taken slots,
 * and the dispatcher table is dropped with the last of them.
 */
#include <atomic>
#include <cstring>

#include "platform/win32/usermode.h"
#include "wimax/ctlrelay/chanrelay_api.h"
#include "wimax/ctlrelay/kvapi_internal.h"
#include "wimax/sorv/alogger.h"

namespace {

// Static storage starts zeroed, so every slot begins free (active 0). The index is the caller's
// handle, and Kvapi_MessagesHandler also uses an incoming socket id as an index into this table.
KvapiSlot gKvapiSlots[KVAPI_SLOT_COUNT];
// The slot fields the library's threads read, again and aligned: the packed slot may
// split a pointer across cache lines, and this side writes them while a handler runs.
// Written with the slot's own fields; the handlers read only these.
struct KvapiSlotShared {
  std::atomic<KvapiReceiveCallback> receiveCallback{nullptr};
  std::atomic<KvapiAlertCallback> alertCallback{nullptr};
  std::atomic<uint8_t> socketId{kMocInvalidSocketId};
  std::atomic<int32_t> disconnecting{0};
};
KvapiSlotShared gKvapiShared[KVAPI_SLOT_COUNT];

// Writes the packed field for the calling side and the atomic one for the handlers. s->index
// selects the atomic copy, so it must be set before the first call on a slot.
void SetSocketId(KvapiSlot* s, uint8_t socketId) {
  s->socketId = socketId;
  gKvapiShared[s->index].socketId.store(socketId);
}
void SetDisconnecting(KvapiSlot* s, int32_t disconnecting) {
  s->disconnecting = disconnecting;
  gKvapiShared[s->index].disconnecting.store(disconnecting);
}
HMODULE gChanRelayModule = nullptr;
// One count per successful load, changed only under gWrapperLock. The module stays mapped while it
// is above zero.
uint32_t gLoadCount = 0;
tChanRelayGetServiceDispatcherFunctions gGetServiceDispatcherFunctions = nullptr;
tChanRelayGetVersion gGetVersion = nullptr;
// Fetched by the first Kvapi_Init and shared by all slots. Null doubles as the "library not set
// up" test in the calls below, so it has to be cleared when the module goes.
tL5DispatcherFunctions* gL5Dispatcher = nullptr;
CRITICAL_SECTION gWrapperLock;
ALogger gKvapiLogger;

constexpr const char* kLoggerKey = "Software\\Sorv\\ALogger";

ALogger& Log(uint32_t severity, const char* function) {
  return gKvapiLogger(severity, function, LOG_FORMAT_DEFAULT);
}

// A slot the caller may name: in range and taken.
KvapiSlot* TakenSlot(int32_t slot) {
  // The range is tested before the table is indexed, so the -1 of a failed Kvapi_Init gives null
  // instead of a read before the array.
  if (slot < 0 || slot >= KVAPI_SLOT_COUNT || gKvapiSlots[slot].active != 1) return nullptr;
  return &gKvapiSlots[slot];
}

}  // namespace

void WRAPPER_COMMON_ProcessAttach() { InitializeCriticalSection(&gWrapperLock); }
void WRAPPER_COMMON_ProcessDetach() { DeleteCriticalSection(&gWrapperLock); }

bool WRAPPER_COMMON_LoadChanRelay() {
  EnterCriticalSection(&gWrapperLock);
  // The count goes up before the work. A second load takes it from 1 to 2 and returns at once,
  // because the first one left the module and both entry points in place under this same lock.
  if (++gLoadCount > 1) {
    LeaveCriticalSection(&gWrapperLock);
    return true;
  }
  gKvapiLogger.Init(kLoggerKey);
  gKvapiLogger.SetLogFile("KvapiL5.logs");
  gKvapiLogger.SetComponent("KvapiL5");
  const char* fn = "WRAPPER_COMMON_LoadChanRelay";
  // Common exit for the failures below. It undoes the partial load, takes the count back to 0 so
  // the next call starts afresh, and releases the lock, so it must be the last thing run on its
  // path.
  auto fail = [] {
    if (gChanRelayModule) FreeLibrary(gChanRelayModule);
    gChanRelayModule = nullptr;
    gGetServiceDispatcherFunctions = nullptr;
    gGetVersion = nullptr;
    --gLoadCount;
    LeaveCriticalSection(&gWrapperLock);
    return false;
  };
  gChanRelayModule = LoadLibraryA("ChanRelay.dll");
  if (!gChanRelayModule) {
    Log(LOG_SEVERITY_ERROR, fn) << "LoadLibrary returned NULL on loading of ChanRelay.dll. (lastErr="
                                << static_cast<unsigned int>(GetLastError()) << ") " << "\n";
    return fail();
  }
  gGetServiceDispatcherFunctions = reinterpret_cast<tChanRelayGetServiceDispatcherFunctions>(
      GetProcAddress(gChanRelayModule, "CHAN_RELAY_GetServiceDispatcherFunctions"));
  if (!gGetServiceDispatcherFunctions) {
    Log(LOG_SEVERITY_ERROR, fn) << "LoadLibrary returned NULL for CHAN_RELAY_GetServiceDispatcherFunctions. " << "\n";
    return fail();
  }
  gGetVersion = reinterpret_cast<tChanRelayGetVersion>(GetProcAddress(gChanRelayModule, "CHAN_RELAY_GetVersion"));
  if (!gGetVersion) {
    Log(LOG_SEVERITY_ERROR, fn) << "LoadLibrary returned NULL for CHAN_RELAY_GetVersion. " << "\n";
    return fail();
  }
  if (IsVersionValidationEnabled() != 0) {
    const MocVersion appsrvVer = gGetVersion();
    const uint32_t verdict = ValidateVersion(u"ctlrelay", appsrvVer, kMocVersion);
    // Verdicts 0 and 1 both let the load go on; any other value, such as 2, unloads the module
    // again.
    if (verdict != 0 && verdict != 1) {
      Log(LOG_SEVERITY_ERROR, fn) << "ValidateVersion refused ChanRelay.dll: " << verdict << " \n";
      return fail();
    }
  }
  LeaveCriticalSection(&gWrapperLock);
  return true;
}

void WRAPPER_COMMON_UnloadChanRelay() {
  EnterCriticalSection(&gWrapperLock);
  // The test for zero keeps an unmatched unload from wrapping the unsigned count. Going from 2 to
  // 1 keeps everything; going from 1 to 0 frees the module and clears each pointer obtained from
  // it, so a later load fetches them anew.
  if (gLoadCount > 0 && --gLoadCount == 0) {
    if (gChanRelayModule) FreeLibrary(gChanRelayModule);
    gChanRelayModule = nullptr;
    gGetServiceDispatcherFunctions = nullptr;
    gGetVersion = nullptr;
    gL5Dispatcher = nullptr;
  }
  LeaveCriticalSection(&gWrapperLock);
}

// Takes the library load first and the slot second, so each failure after the load has to give
// that load back before returning -1.
int32_t Kvapi_Init(KvapiReceiveCallback receiveCallback, KvapiAlertCallback alertCallback) {
  const char* fn = "Kvapi_Init";
  Log(LOG_SEVERITY_INFO, fn) << "Start. " << "\n";
  if (!WRAPPER_COMMON_LoadChanRelay()) {
    Log(LOG_SEVERITY_ERROR, fn) << "Failed to load ChanRelay.dll. " << "\n";
    return -1;
  }
  Log(LOG_SEVERITY_INFO, fn) << "Loaded ChanRelay.dll, getting dispatcher functions. " << "\n";
  if (!gL5Dispatcher) gL5Dispatcher = gGetServiceDispatcherFunctions();
  if (!gL5Dispatcher) {
    Log(LOG_SEVERITY_ERROR, fn) << "Got NULL pointer for tL5DispatcherFunctions. " << "\n";
    WRAPPER_COMMON_UnloadChanRelay();
    return -1;
  }
  Log(LOG_SEVERITY_INFO, fn) << "Got dispatcher functions. " << "\n";
  int32_t index = -1;
  // Takes the lowest free index: with 0 and 1 taken and 2 finalized earlier, the result is 2. With
  // all 16 taken, the load count has just gone from 16 to 17 and the unload below returns it to
  // 16.
  for (int32_t i = 0; i < KVAPI_SLOT_COUNT && index < 0; ++i)
    if (gKvapiSlots[i].active == 0) index = i;
  if (index < 0) {
    Log(LOG_SEVERITY_ERROR, fn) << "All " << KVAPI_SLOT_COUNT << " slots are taken. " << "\n";
    WRAPPER_COMMON_UnloadChanRelay();
    return -1;
  }
  KvapiSlot& s = gKvapiSlots[index];
  // Has to precede SetSocketId and SetDisconnecting, which find the atomic copy through it.
  s.index = index;
  s.connection = nullptr;
  SetSocketId(&s, kMocInvalidSocketId);
  SetDisconnecting(&s, 0);
  s.receiveCallback = receiveCallback;
  s.alertCallback = alertCallback;
  gKvapiShared[index].receiveCallback.store(receiveCallback);
  gKvapiShared[index].alertCallback.store(alertCallback);
  // Set last, once the callbacks and both copies are filled in, because the handlers test it
  // before using the slot.
  s.active = 1;
  Log(LOG_SEVERITY_INFO, fn) << "(" << index << ") - " << "Success. " << "\n";
  return index;
}

int32_t Kvapi_Finalize(int32_t slot) {
  const char* fn = "Kvapi_Finalize";
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Start. " << "\n";
  KvapiSlot* s = TakenSlot(slot);
  if (!gL5Dispatcher || !s) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "No such slot, or ChanRelay.dll not loaded. " << "\n";
    return 1;
  }
  // The handlers' copies are cleared before the disconnect, so a response or event that arrives
  // while the connection closes finds no callback and is dropped.
  gKvapiShared[slot].receiveCallback.store(nullptr);
  gKvapiShared[slot].alertCallback.store(nullptr);
  s->receiveCallback = nullptr;
  s->alertCallback = nullptr;
  if (s->connection) {
    Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Calling Kvapi_Disconnect..." << "\n";
    if (Kvapi_Disconnect(slot) != 0) return 1;
  }
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Calling WRAPPER_COMMON_UnloadChanRelay..." << "\n";
  // This may be the last load, which clears the dispatcher table, so it has to come after the
  // disconnect that still calls through that table.
  WRAPPER_COMMON_UnloadChanRelay();
  s->active = 0;
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Success. " << "\n";
  return 0;
}

// Works in two stages: open the connection, then ask MocProxyAgent for a socket id. A failure in
// the second stage closes what the first one opened.
int32_t Kvapi_Connect(int32_t slot, const char* /*address*/, uint16_t /*port*/) {
  const char* fn = "Kvapi_Connect";
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Start. " << "\n";
  KvapiSlot* s = TakenSlot(slot);
  if (!gL5Dispatcher || !s) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "No such slot, or ChanRelay.dll not loaded. " << "\n";
    return 1;
  }
  // A previous disconnect left the flag at 1. It is cleared before pfnConnect because the event
  // handler can run during that call, and a set flag would suppress its alert.
  SetDisconnecting(s, 0);
  // The slot is packed: the library writes the connection into an aligned local.
  void* connection = nullptr;
  // The slot's address is the context that comes back to Kvapi_EventHandler. It stays valid
  // because the table is static.
  const uint32_t st = gL5Dispatcher->pfnConnect(nullptr, Kvapi_MessagesHandler, Kvapi_EventHandler, s, 0, &connection);
  if (st != 0 || !connection) {
    // A refusal that still handed out a connection: close it rather than leak it.
    if (connection) gL5Dispatcher->pfnDisconnect(connection);
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "Failed to connect L5. " << "\n";
    return 1;
  }
  // Stored before the socket id exchange because Kvapi_DisconnectL5 on the failure paths closes
  // the connection held by the slot, not the local.
  s->connection = connection;
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "L5 connected. " << "\n";
  const uint8_t request = static_cast<uint8_t>(slot);
  uint8_t reply = 0;
  // replySize goes in as the room in reply and comes back as the size received, which is why it is
  // checked again below.
  uint32_t replyId = 0, replySize = 1;
  const uint32_t sent = gL5Dispatcher->pfnSendReceiveMessage(connection, MocProxyAgent, ACQUIRE_SOCKET_ID, &request,
                                                             1, &replyId, &reply, &replySize);
  if (sent != 0) {
    Kvapi_DisconnectL5(slot);
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - "
                                << "Failed to send ACQUIRE_SOCKET_ID L5 request to MocProxyAgent. " << "\n";
    return 1;
  }
  // A delivered message is not yet a grant: the reply must have the expected id, be exactly one
  // byte and not be 255. Since Kvapi_MessagesHandler looks a slot up by socket id, responses reach
  // this slot only when the id equals its index.
  if (replyId == ACQUIRE_SOCKET_ID_RESPONSE && replySize == 1 && reply != kMocInvalidSocketId) {
    SetSocketId(s, reply);
    Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "SocketID = " << static_cast<unsigned int>(reply)
                               << " acquired. " << "\n";
    Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Success. " << "\n";
    return 0;
  }
  Kvapi_DisconnectL5(slot);
  Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "Failed to acquire SocketID from MocProxyAgent. " << "\n";
  return 1;
}

int32_t Kvapi_Disconnect(int32_t slot) {
  const char* fn = "Kvapi_Disconnect";
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Start. " << "\n";
  if (!gL5Dispatcher) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "ChanRelay.dll not loaded. " << "\n";
    return 1;
  }
  KvapiSlot* s = TakenSlot(slot);
  if (s && s->connection) {
    // Raised before anything is sent, so a disconnect event caused by this close is not reported
    // to the client as a loss of the peer.
    SetDisconnecting(s, 1);
    const uint8_t socketId = s->socketId;
    uint32_t replyId = 0, replySize = 0;
    // A failed release is only logged. The connection is closed all the same, so the slot does not
    // stay half open and the result is still 0.
    if (gL5Dispatcher->pfnSendReceiveMessage(s->connection, MocProxyAgent, RELEASE_SOCKET_ID_INDICATION, &socketId, 1,
                                             &replyId, nullptr, &replySize) != 0)
      Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - "
                                  << "Failed to send RELEASE_SOCKET_ID_INDICATION L5 request to MocProxyAgent. "
                                  << "\n";
    Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "SocketID = " << static_cast<unsigned int>(socketId)
                               << " released. " << "\n";
    // Withdrawn before the close, so a late response for the old id no longer matches the slot in
    // Kvapi_MessagesHandler.
    SetSocketId(s, kMocInvalidSocketId);
    Kvapi_DisconnectL5(slot);
    Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "L5 disconnected. " << "\n";
  }
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Success. " << "\n";
  return 0;
}

// Closes the connection without giving a socket id back, which suits a Kvapi_Connect that never
// got one; Kvapi_Disconnect sends the release first. With nothing open it does nothing.
void Kvapi_DisconnectL5(int32_t slot) {
  KvapiSlot* s = TakenSlot(slot);
  if (!gL5Dispatcher || !s || !s->connection) return;
  Log(LOG_SEVERITY_INFO, "Kvapi_DisconnectL5") << "(" << slot << ") - " << "Start. " << "\n";
  // Repeated here for the path from a failed Kvapi_Connect, where the flag is still 0.
  SetDisconnecting(s, 1);
  gL5Dispatcher->pfnDisconnect(s->connection);
  s->connection = nullptr;
  Log(LOG_SEVERITY_INFO, "Kvapi_DisconnectL5") << "(" << slot << ") - " << "Success. " << "\n";
}

// Success needs four layers to agree: the library call returns 0, the agent's reply id is 0, the
// reply is long enough to hold a status, and that status is 0.
int32_t Kvapi_Send(int32_t slot, const MocTask* task, uint32_t mocLength) {
  const char* fn = "Kvapi_Send";
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Start. " << "\n";
  KvapiSlot* s = TakenSlot(slot);
  if (!gL5Dispatcher || !s || !task) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "No such slot, or ChanRelay.dll not loaded. " << "\n";
    return KVAPI_SEND_ERROR;
  }
  uint8_t L5sndBuffer[kMocSendBufferSize];
  // Built before the connection is looked at, so a length that does not match gives
  // KVAPI_SEND_ERROR even on a slot that is not connected.
  const uint32_t L5sndBufferSize = prvKvapiBuildRequest(*task, mocLength, s->socketId, L5sndBuffer, sizeof L5sndBuffer);
  if (L5sndBufferSize == 0) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "MoC length " << mocLength << " does not fit payload length "
                                << task->payloadLength << ". " << "\n";
    return KVAPI_SEND_ERROR;
  }
  // Read once, so the null test and the call below use the same pointer.
  void* connection = s->connection;
  if (!connection) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "L5 is not connected. " << "\n";
    return KVAPI_SEND_NOT_CONNECTED;
  }
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - "
                             << "Sending MoC Request over L5 to L4msgProxy. L5sndBufferSize = " << L5sndBufferSize
                             << "\n";
  uint8_t L5rcvBuffer[sizeof(MocL4Reply)] = {};
  uint32_t L5rcvMsgID = 0, L5rcvBufferSize = sizeof L5rcvBuffer;
  const uint32_t L5status = gL5Dispatcher->pfnSendReceiveMessage(connection, L4msgProxy, L4_MOC_REQUEST, L5sndBuffer,
                                                                 L5sndBufferSize, &L5rcvMsgID, L5rcvBuffer,
                                                                 &L5rcvBufferSize);
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "SendReceiveMessage returned. L5Status: " << L5status
                             << ", L5rcvBuffer size: " << L5rcvBufferSize << "\n";
  if (L5status != 0) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "Failed to send MoC Request over L5 to L4msgProxy. "
                                << "\n";
    return KVAPI_SEND_ERROR;
  }
  // For this request the reply id itself carries the agent's result, unlike in Kvapi_Connect,
  // where a particular reply id marks success.
  if (L5rcvMsgID != 0) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "L4msgProxy agent returned error number = " << L5rcvMsgID
                                << "\n";
    return KVAPI_SEND_ERROR;
  }
  // A reply too short for L4status would read the zeroed buffer as a success.
  if (L5rcvBufferSize < offsetof(MocL4Reply, l4Status) + sizeof(uint16_t)) {
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "L4msgProxy reply of " << L5rcvBufferSize
                                << " bytes holds no L4Status. " << "\n";
    return KVAPI_SEND_ERROR;
  }
  const uint16_t L4status = MocGetU16(L5rcvBuffer + offsetof(MocL4Reply, l4Status));
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "L4Status: " << L4status << "\n";
  if (L4status != 0) {
    // The read stays inside the full-size buffer even when the reply ended right after l4Status.
    Log(LOG_SEVERITY_ERROR, fn) << "(" << slot << ") - " << "L4 Adapter in driver returned error number = "
                                << MocGetU32(L5rcvBuffer + offsetof(MocL4Reply, errorNumber)) << "\n";
    return KVAPI_SEND_ERROR;
  }
  Log(LOG_SEVERITY_INFO, fn) << "(" << slot << ") - " << "Success. " << "\n";
  return 0;
}

// Checks go from cheap to costly: length, socket id, slot ownership, then a full parse into a
// local task. Each failure only logs, and all paths reach the empty reply at the end.
void Kvapi_MessagesHandler(void* /*value*/, uint32_t /*value32*/, uint32_t messageId, const void* buffer,
                           uint32_t length, uint32_t* replyMessageId, void* /*replyBuffer*/, uint32_t* replyLength) {
  const char* fn = "Kvapi_MessagesHandler";
  Log(LOG_SEVERITY_INFO, fn) << "Start. " << "\n";
  if (messageId == MOC_PROXY_L5_MSG_ID_MOC_RESPONSE_INDICATION) {
    const auto* message = static_cast<const uint8_t*>(buffer);
    MocTask task;
    uint16_t socketId = kMocInvalidSocketId;
    if (!message || length < sizeof(uint16_t)) {
      Log(LOG_SEVERITY_ERROR, fn) << "Got MoC response of " << length << " bytes, too short. " << "\n";
    } else {
      socketId = MocGetU16(message);
      Log(LOG_SEVERITY_INFO, fn) << "Got MOC_PROXY_L5_MSG_ID_MOC_RESPONSE_INDICATION. " << "\n";
      KvapiSlot* s = socketId < KVAPI_SLOT_COUNT ? &gKvapiSlots[socketId] : nullptr;
      // Tested apart from the range so that 255 gets its own log line; as an index it would be out
      // of range anyway.
      if (socketId == kMocInvalidSocketId) {
        Log(LOG_SEVERITY_ERROR, fn) << "Got MoC response with invalid socketID. " << "\n";
      } else if (!s || s->active != 1 || gKvapiShared[socketId].socketId.load() != socketId) {
        // Only the slot that holds this socket id now may have it: a stale response or
        // an id the stack gave another slot reaches no other client.
        Log(LOG_SEVERITY_ERROR, fn) << "Got MoC response for an inactive socketID. " << "\n";
      } else if (!prvKvapiParseResponse(message, length, &socketId, &task)) {
        Log(LOG_SEVERITY_ERROR, fn) << "(" << socketId << ") - " << "Dropped a MoC response of " << length
                                    << " bytes whose lengths do not fit. " << "\n";
      } else {
        Log(LOG_SEVERITY_INFO, fn) << "(" << socketId << ") - " << "Received from socket " << length
                                   << " bytes. Calling Sorv callback... " << "\n";
        // Loaded once into a local, so Kvapi_Finalize clearing the callback cannot turn it null
        // between test and call. For a payload of 100 bytes the callback is given length 116.
        if (KvapiReceiveCallback cb = gKvapiShared[socketId].receiveCallback.load())
          cb(socketId, &task, task.payloadLength + kMocHeaderSize, gKvapiSlots);
      }
    }
  }
  if (replyMessageId) *replyMessageId = 0;
  if (replyLength) *replyLength = 0;
  Log(LOG_SEVERITY_INFO, fn) << "Finish. " << "\n";
}

// Turns a disconnect into an alert only if this side did not start it, which it judges both by the
// slot's disconnecting flag and by the reason code.
void Kvapi_EventHandler(void* /*value*/, uint32_t eventId, void* eventData, void* context) {
  const char* fn = "Kvapi_EventHandler";
  Log(LOG_SEVERITY_INFO, fn) << "Start. " << "\n";
  if (eventId == L5_EVENT_DISCONNECTED) {
    Log(LOG_SEVERITY_INFO, fn) << "Got L5_EVENT_DISCONNECTED. " << "\n";
    auto* s = static_cast<KvapiSlot*>(context);
    uint32_t reason = 0;
    // Copied bytewise because eventData is untyped and need not be aligned for a uint32_t. It must
    // hold at least four bytes when it is not null.
    if (eventData) std::memcpy(&reason, eventData, sizeof reason);
    // The index comes from the context slot and is range-checked before it selects the atomic
    // copy; a null context becomes -1 and raises nothing.
    const int32_t index = s ? s->index : -1;
    KvapiSlotShared* shared = index >= 0 && index < KVAPI_SLOT_COUNT ? &gKvapiShared[index] : nullptr;
    if (shared && eventData && s->active == 1 && shared->disconnecting.load() == 0 &&
        reason != L5_RESULT_USER_REQUESTED_DISCONNECT) {
      Log(LOG_SEVERITY_WARNING, fn)
          << "(" << index << ") - "
          << "Got reason other than L5_RESULT_USER_REQUESTED_DISCONNECT. Invoking Sorv's alert callback ..." << "\n";
      if (KvapiAlertCallback cb = shared->alertCallback.load()) cb(index, KVAPI_SOCKET_WAS_CLOSED_BY_PEER, gKvapiSlots);
    }
  }
  Log(LOG_SEVERITY_INFO, fn) << "Finish. " << "\n";
}

// Does not test active, so a free slot is returned too, with a null connection once it has been
// disconnected.
const KvapiSlot* Kvapi_GetSlot(int32_t index) {
  return index >= 0 && index < KVAPI_SLOT_COUNT ? &gKvapiSlots[index] : nullptr;
}

KvapiSlot* prvKvapiSlots() { return gKvapiSlots; }
uint32_t prvKvapiLoadCount() { return gLoadCount; }
const void* prvKvapiDispatcher() { return gL5Dispatcher; }
// This and the next setter index the table without a range check, so the caller must pass 0 to 15.
void prvKvapiSetSocketId(int32_t slot, uint8_t socketId) { SetSocketId(&gKvapiSlots[slot], socketId); }
void prvKvapiSetDisconnecting(int32_t slot, int32_t disconnecting) {
  SetDisconnecting(&gKvapiSlots[slot], disconnecting);
}
// Returns the previous table so the caller can put it back. The load count is not touched, and the
// last unload clears whatever table is set then.
void* prvKvapiSwapDispatcher(void* table) {
  void* held = gL5Dispatcher;
  gL5Dispatcher = static_cast<tL5DispatcherFunctions*>(table);
  return held;
}
