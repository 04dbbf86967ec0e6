// The transport's message handler with any L5 message: four connected slots holding
// socket ids 0-3; a delivered MocTask must hold no more payload than it has.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wimax/ctlrelay/kvapi_internal.h"

namespace {

int g_connection;

bool OnReceive(int32_t handle, MocTask* task, uint32_t length, void*) {
  if (handle < 0 || handle > 3 || task->payloadLength > kMocMaxPayload || length != task->payloadLength + 16)
    std::abort();
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < task->payloadLength; ++i) sink = sink ^ task->payload[i];
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KvapiSlot* slots = prvKvapiSlots();
  for (int32_t i = 0; i < 4; ++i) {
    slots[i].index = i;
    slots[i].connection = &g_connection;
    slots[i].socketId = static_cast<uint8_t>(i);
    slots[i].active = 1;
    slots[i].disconnecting = 0;
    slots[i].receiveCallback = OnReceive;
    slots[i].alertCallback = nullptr;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  uint32_t replyId = 1, replyLength = 1;
  Kvapi_MessagesHandler(nullptr, 0, MOC_PROXY_L5_MSG_ID_MOC_RESPONSE_INDICATION, size ? data : nullptr,
                        static_cast<uint32_t>(size), &replyId, nullptr, &replyLength);
  if (replyId != 0 || replyLength != 0) std::abort();
  return 0;
}
