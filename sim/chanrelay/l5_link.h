// The framing between the simulated channel-relay library and the simulated WiMAX stack
// over their Unix-domain socket: a 20-byte little-endian header and its body.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::chanrelay {

enum class FrameKind : uint32_t {
  Request = 1,       // library -> stack: agent, message id, body; status 1 when a reply is awaited
  Reply = 2,         // stack -> library: message id = reply message id, status = L5 status
  Message = 3,       // stack -> library, unasked: message id and body for the message handler
  MessageReply = 4,  // library -> stack: the handler's reply message id and bytes
  Close = 5,         // stack -> library: status = the reason of the close that follows
};

struct Frame {
  FrameKind kind = FrameKind::Request;
  uint32_t agent = 0;
  uint32_t messageId = 0;
  uint32_t status = 0;
  std::vector<uint8_t> body;
};

constexpr uint32_t kFrameHeaderSize = 20;
constexpr uint32_t kMaxFrameBody = 1u << 20;
// The close reason of a socket that ended without a Close frame.
constexpr uint32_t kReasonLinkLost = 3;

inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteFrame(int fd, const Frame& f) {
  std::vector<uint8_t> bytes(kFrameHeaderSize + f.body.size());
  PutLe32(&bytes[0], static_cast<uint32_t>(f.kind));
  PutLe32(&bytes[4], f.agent);
  PutLe32(&bytes[8], f.messageId);
  PutLe32(&bytes[12], f.status);
  PutLe32(&bytes[16], static_cast<uint32_t>(f.body.size()));
  if (!f.body.empty()) std::memcpy(&bytes[kFrameHeaderSize], f.body.data(), f.body.size());
  return WriteAll(fd, bytes.data(), bytes.size());
}

// False at the end of the stream, on an error or on a body over kMaxFrameBody.
inline bool ReadFrame(int fd, Frame* f) {
  uint8_t h[kFrameHeaderSize];
  if (!ReadAll(fd, h, sizeof h)) return false;
  const uint32_t length = GetLe32(&h[16]);
  if (length > kMaxFrameBody) return false;
  f->kind = static_cast<FrameKind>(GetLe32(&h[0]));
  f->agent = GetLe32(&h[4]);
  f->messageId = GetLe32(&h[8]);
  f->status = GetLe32(&h[12]);
  f->body.resize(length);
  return length == 0 || ReadAll(fd, f->body.data(), length);
}

}  // namespace sim::chanrelay
