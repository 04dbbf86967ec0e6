/*
 * Converts between a MocTask and its wire form, two headers followed by the payload, checking
 * lengths before any byte is copied.
 */
#include "wimax/ctlrelay/kvapi_internal.h"

uint32_t prvKvapiBuildRequest(const MocTask& task, uint32_t mocLength, uint8_t socketId, uint8_t* out,
                              uint32_t outSize) {
  // The header's payload length and the bytes copied must be the same count.
  if (task.payloadLength > kMocMaxPayload || mocLength != task.payloadLength + kMocHeaderSize) return 0;
  const uint32_t size = sizeof(MocL4Header) + mocLength;
  if (!out || outSize < size) return 0;
  std::memset(out, 0, size);
  MocPutU16(out + offsetof(MocL4Header, tag), kMocL4RequestTag);
  MocPutU16(out + offsetof(MocL4Header, mocLength), static_cast<uint16_t>(mocLength));
  uint8_t* h = out + sizeof(MocL4Header);
  // With flags 1 only the low byte is replaced: value 0x12345678 and socket id 5 give 0x12345605.
  const uint32_t value = task.flags == 1 ? (task.value & 0xFFFFFF00u) | socketId : task.value;
  MocPutU32(h + offsetof(MocHeader, tui), task.tui);
  MocPutU32(h + offsetof(MocHeader, payloadLength), task.payloadLength);
  MocPutU32(h + offsetof(MocHeader, value), value);
  MocPutU32(h + offsetof(MocHeader, flags), task.flags);
  std::memcpy(out + kMocHeadersSize, task.payload, mocLength - kMocHeaderSize);
  return size;
}

bool prvKvapiParseResponse(const uint8_t* message, uint32_t length, uint16_t* socketId, MocTask* task) {
  if (!message || length < kMocHeadersSize) return false;
  const uint8_t* h = message + sizeof(MocL4Header);
  const uint32_t payloadLength = MocGetU32(h + offsetof(MocHeader, payloadLength));
  // The subtraction cannot wrap because length was checked against the headers above. Trailing
  // bytes are tolerated, and on failure neither output has been written.
  if (payloadLength > kMocMaxPayload || payloadLength > length - kMocHeadersSize) return false;
  *socketId = MocGetU16(message + offsetof(MocL4Header, tag));
  task->tui = MocGetU32(h + offsetof(MocHeader, tui));
  task->flags = MocGetU32(h + offsetof(MocHeader, flags));
  task->value = MocGetU32(h + offsetof(MocHeader, value));
  task->payloadLength = payloadLength;
  std::memcpy(task->payload, message + kMocHeadersSize, payloadLength);
  return true;
}
