// The L5 messages of the relay and the control-message (MoC) records: the wire forms
// MocL4Header, MocHeader and MocL4Reply (packed, little-endian), the in-memory MocTask
// the engine and the transport exchange, and MocVersion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Agents of the WiMAX stack and their messages.
constexpr uint32_t MocProxyAgent = 7;
constexpr uint32_t L4msgProxy = 6;
constexpr uint32_t ACQUIRE_SOCKET_ID = 1000;
constexpr uint32_t ACQUIRE_SOCKET_ID_RESPONSE = 1001;
constexpr uint32_t RELEASE_SOCKET_ID_INDICATION = 1002;
constexpr uint32_t L4_MOC_REQUEST = 1;
constexpr uint32_t MOC_PROXY_L5_MSG_ID_MOC_RESPONSE_INDICATION = 1003;

constexpr uint32_t L5_EVENT_DISCONNECTED = 0;
constexpr uint32_t L5_RESULT_USER_REQUESTED_DISCONNECT = 17;
constexpr int32_t KVAPI_SOCKET_WAS_CLOSED_BY_PEER = 4;

constexpr uint8_t kMocInvalidSocketId = 255;
constexpr uint16_t kMocL4RequestTag = 0x2602;
constexpr uint32_t kMocMaxPayload = 8192;
// A request's MoC length counts the MocHeader and the payload.
constexpr uint32_t kMocHeaderSize = 16;
constexpr uint32_t kMocMaxLength = kMocHeaderSize + kMocMaxPayload;

#pragma pack(push, 1)
struct MocL4Header {
  uint16_t tag;        // 0x2602 in a request; the socket id in a response indication
  uint16_t mocLength;  // 16 + payload length in a request
  uint8_t reserved[8];
};
struct MocHeader {  // wire order
  uint32_t tui;
  uint32_t payloadLength;
  uint32_t value;
  uint32_t flags;
};
struct MocTask {  // in-memory order
  uint32_t tui;
  uint32_t flags;
  uint32_t value;
  uint32_t payloadLength;
  uint8_t payload[kMocMaxPayload];
};
struct MocL4Reply {
  uint32_t errorNumber;  // the L4 adapter's, when l4Status is not 0
  uint8_t reserved1[4];
  uint16_t l4Status;  // 0: accepted
  uint8_t reserved2[14];
};
struct MocVersion {
  uint32_t word[5];
};
#pragma pack(pop)

static_assert(sizeof(MocL4Header) == 12);
static_assert(sizeof(MocHeader) == 16);
static_assert(sizeof(MocTask) == 8208);
static_assert(sizeof(MocL4Reply) == 24);
static_assert(sizeof(MocVersion) == 20);

constexpr uint32_t kMocHeadersSize = sizeof(MocL4Header) + sizeof(MocHeader);  // 28
// The transport's send buffer; the longest request is 12 + 8,208 bytes of it.
constexpr uint32_t kMocSendBufferSize = 8232;
static_assert(kMocSendBufferSize >= sizeof(MocL4Header) + kMocMaxLength);

// The version the relay offers and requires of the channel-relay library.
constexpr MocVersion kMocVersion = {{3, 0, 3, 30, 0}};

// Little-endian fields of a received or built message, by byte offset.
inline uint16_t MocGetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t MocGetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void MocPutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void MocPutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
