/*
 * Plays the far end of the relay's socket: it accepts connections, answers their requests from a
 * script and records what arrives. One thread accepts, and each session has a reader thread that
 * decodes a request, writes the reply if one is awaited and then sends any response indication. A
 * test's thread can send on the same sessions at any time through SendIndication, SendAnswer or
 * Close. The mutex m_ guards the script, the session list and the records, while each session's
 * writeLock keeps its outgoing frames whole. Sessions are freed only in Stop, after their readers
 * have been joined.
 */
#include "sim/chanrelay/wimax_stack.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "sim/chanrelay/l5_link.h"

namespace sim::chanrelay {

namespace {
constexpr uint32_t kSocketIdAgent = 7;
constexpr uint32_t kL4Agent = 6;
constexpr uint32_t kAcquire = 1000;
constexpr uint32_t kRelease = 1002;
constexpr uint32_t kMocRequest = 1;
constexpr uint32_t kMocResponseIndication = 1003;
constexpr size_t kL4HeaderSize = 12;
constexpr size_t kMocHeaderSize = 16;

// Neither reader checks bounds. SessionLoop calls them only after it has seen that the body holds
// the full 28 bytes of headers.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return GetLe32(&b[at]); }
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
}  // namespace

// Created by AcceptLoop and deleted by Stop alone, so the raw pointers in sessions_ and held_ stay
// valid in between. The descriptor too is closed only there: a send to a session that has ended
// fails instead of reaching some other file that got the same number.
struct WimaxStack::Session {
  size_t index = 0;
  int fd = -1;
  std::thread reader;
  // The reader's replies and a test's indications come from different threads. Without this lock
  // the bytes of two frames could mix on the stream and the receiver would lose the frame
  // boundaries.
  std::mutex writeLock;
  // The id handed out last, guarded by m_. Empty until an acquire is answered with exactly one
  // byte, and again after that same id is released.
  std::optional<uint8_t> socketId;
  bool open = true;
};

WimaxStack::WimaxStack(std::string socket_path) : path_(std::move(socket_path)) {}

WimaxStack::~WimaxStack() { Stop(); }

bool WimaxStack::Start() {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  acceptor_ = std::thread(&WimaxStack::AcceptLoop, this);
  return true;
}

// Ends the threads from the outside in: first the acceptor, so that no session can be added, then
// each reader. A second call returns at once because listen_fd_ is -1. The recorded requests and
// answers are kept and can still be read afterwards, but Sessions() then gives 0.
void WimaxStack::Stop() {
  if (listen_fd_ < 0) return;
  std::vector<Session*> sessions;
  {
    std::lock_guard<std::mutex> g(m_);
    // Set under the same lock as the copy of the list: a connection accepted later is closed by
    // AcceptLoop and not added, so the copy is complete.
    stopping_ = true;
    sessions = sessions_;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (Session* s : sessions) {
    ::shutdown(s->fd, SHUT_RDWR);
    // The shutdown makes the reader's recv return, which ends its loop. m_ must not be held during
    // this join, because SessionLoop takes it once more on its way out.
    s->reader.join();
    ::close(s->fd);
    delete s;
  }
  std::lock_guard<std::mutex> g(m_);
  sessions_.clear();
  held_.clear();
  ::unlink(path_.c_str());
}

// Applies from the next request on. The script's functions are called by SessionLoop while it
// holds m_, which is not recursive, so they must not call methods of this class that lock it.
void WimaxStack::SetScript(StackScript script) {
  std::lock_guard<std::mutex> g(m_);
  script_ = std::move(script);
}

void WimaxStack::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Held until the reader thread has been stored in the session; otherwise Stop could copy a
    // session whose reader is not yet there to join.
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto* s = new Session;
    s->index = sessions_.size();
    s->fd = fd;
    sessions_.push_back(s);
    s->reader = std::thread(&WimaxStack::SessionLoop, this, s);
    cv_.notify_all();
  }
}

// Lays out a 12-byte header (socket id, MoC length, eight zero bytes), a 16-byte header (TUI,
// payload length, value, flags) and the payload from byte 28. The MoC length counts the second
// header too: a payload of 4 bytes gives a length of 20 and a body of 32 bytes.
std::vector<uint8_t> WimaxStack::BuildResponse(uint16_t socketId, uint32_t tui, uint32_t flags, uint32_t value,
                                               const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(kL4HeaderSize + kMocHeaderSize + payload.size(), 0);
  b[0] = static_cast<uint8_t>(socketId);
  b[1] = static_cast<uint8_t>(socketId >> 8);
  const uint32_t mocLength = static_cast<uint32_t>(kMocHeaderSize + payload.size());
  b[2] = static_cast<uint8_t>(mocLength);
  b[3] = static_cast<uint8_t>(mocLength >> 8);
  PutLe32(&b[12], tui);
  PutLe32(&b[16], static_cast<uint32_t>(payload.size()));
  PutLe32(&b[20], value);
  PutLe32(&b[24], flags);
  std::copy(payload.begin(), payload.end(), b.begin() + 28);
  return b;
}

bool WimaxStack::SendMessageFrame(Session* s, uint32_t messageId, const std::vector<uint8_t>& body) {
  Frame f;
  f.kind = FrameKind::Message;
  f.messageId = messageId;
  f.body = body;
  std::lock_guard<std::mutex> g(s->writeLock);
  return WriteFrame(s->fd, f);
}

// Handles one frame at a time until the stream ends. State is read and changed under m_, but
// frames are written after it is released, so a slow receiver does not block the observers.
void WimaxStack::SessionLoop(Session* s) {
  Frame f;
  while (ReadFrame(s->fd, &f)) {
    if (f.kind == FrameKind::MessageReply) {
      std::lock_guard<std::mutex> g(m_);
      answers_.push_back({f.messageId, static_cast<uint32_t>(f.body.size())});
      cv_.notify_all();
      continue;
    }
    if (f.kind != FrameKind::Request) continue;
    Frame reply;
    reply.kind = FrameKind::Reply;
    std::optional<std::vector<uint8_t>> response;
    {
      std::lock_guard<std::mutex> g(m_);
      // Recorded before the request is examined, so messages to unknown agents show up in
      // Received() as well.
      received_.push_back({s->index, f.agent, f.messageId, f.body});
      if (f.agent == kSocketIdAgent && f.messageId == kAcquire && f.body.size() == 1) {
        reply.messageId = script_.acquireReplyId;
        reply.body = script_.socketIdReply ? script_.socketIdReply(f.body[0]) : std::vector<uint8_t>{f.body[0]};
        if (reply.body.size() == 1) s->socketId = reply.body[0];
      } else if (f.agent == kSocketIdAgent && f.messageId == kRelease && f.body.size() == 1) {
        released_.push_back(f.body[0]);
        if (s->socketId == f.body[0]) s->socketId.reset();
      } else if (f.agent == kL4Agent && f.messageId == kMocRequest) {
        StackMocRequest r;
        r.bytes = f.body;
        // A shorter request is still recorded, but only its raw bytes are filled in. Its flags
        // stay 0, so it is never accepted below.
        if (f.body.size() >= kL4HeaderSize + kMocHeaderSize) {
          r.tag = Le16(f.body, 0);
          r.mocLength = Le16(f.body, 2);
          for (size_t i = 4; i < 12; ++i) r.reservedZero = r.reservedZero && f.body[i] == 0;
          r.tui = Le32(f.body, 12);
          r.payloadLength = Le32(f.body, 16);
          r.value = Le32(f.body, 20);
          r.flags = Le32(f.body, 24);
          r.payload.assign(f.body.begin() + 28, f.body.end());
        }
        requests_.push_back(r);
        reply.messageId = script_.l4ReplyId;
        // The error number lies at bytes 0-3 and the status at 8-9; the rest is zero. The scripted
        // size is applied last, so it can cut off fields already written.
        reply.body.assign(24, 0);
        PutLe32(&reply.body[0], script_.l4ErrorNumber);
        reply.body[8] = static_cast<uint8_t>(script_.l4Status);
        reply.body[9] = static_cast<uint8_t>(script_.l4Status >> 8);
        if (script_.l4ReplySize) reply.body.resize(*script_.l4ReplySize);
        const bool accepted = script_.l4ReplyId == 0 && script_.l4Status == 0 && r.flags == 1 && r.tag == 0x2602;
        if (accepted && script_.respond != StackScript::Respond::Drop) {
          // The response carries the request's sequence byte (the value's top byte) in
          // its TUI's top byte.
          const uint32_t seqByte = ((r.value >> 24) & 0x3Fu) | (static_cast<uint32_t>(script_.responseKind & 3) << 6);
          // With a request value of 0x05000000, responseKind 2 and TUI 0x00018100, the sequence
          // byte is 0x85 and the response's TUI 0x85018100.
          const uint32_t tui = (seqByte << 24) | (r.tui & 0x00FFFFFFu);
          const uint16_t sid = script_.responseSocketId ? *script_.responseSocketId : s->socketId.value_or(255);
          // The payload is chosen in this order: the answer for this TUI, the script's fixed
          // payload, the request's own payload sent back.
          std::optional<std::vector<uint8_t>> perTui = script_.payloadFor ? script_.payloadFor(r.tui) : std::nullopt;
          response = BuildResponse(sid, tui, r.flags, r.value,
                                   perTui ? *perTui : script_.responsePayload.value_or(r.payload));
          if (script_.respond == StackScript::Respond::Hold) {
            held_.push_back({s, *response});
            // Emptied so that the send after the reply is skipped; ReleaseHeld sends the stored
            // copy later.
            response.reset();
          }
        }
      } else {
        reply.status = 1;  // no such agent or message
      }
      cv_.notify_all();
    }
    if (f.status == 1) {
      std::lock_guard<std::mutex> g(s->writeLock);
      WriteFrame(s->fd, reply);
    }
    // Comes after the reply has been written, so the requester's reply always precedes the
    // response indication on the stream.
    if (response) SendMessageFrame(s, kMocResponseIndication, *response);
  }
  std::lock_guard<std::mutex> g(m_);
  s->open = false;
  cv_.notify_all();
}

std::vector<StackMessage> WimaxStack::Received() {
  std::lock_guard<std::mutex> g(m_);
  return received_;
}
std::vector<StackMocRequest> WimaxStack::MocRequests() {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}
std::vector<uint8_t> WimaxStack::ReleasedSocketIds() {
  std::lock_guard<std::mutex> g(m_);
  return released_;
}
std::vector<IndicationAnswer> WimaxStack::IndicationAnswers() {
  std::lock_guard<std::mutex> g(m_);
  return answers_;
}
size_t WimaxStack::Sessions() {
  std::lock_guard<std::mutex> g(m_);
  return sessions_.size();
}
std::optional<uint8_t> WimaxStack::SessionSocketId(size_t session) {
  std::lock_guard<std::mutex> g(m_);
  return session < sessions_.size() ? sessions_[session]->socketId : std::nullopt;
}

// Packs the kind above a six-bit sequence number: StreamEnd with sequence 3 gives the byte 0x83. A
// session without a socket id is answered on 255.
bool WimaxStack::SendAnswer(size_t session, AnswerKind kind, uint8_t seq, uint32_t tui, uint32_t value,
                            const std::vector<uint8_t>& payload) {
  const uint32_t seqByte = (seq & 0x3Fu) | (static_cast<uint32_t>(kind) << 6);
  const auto sid = SessionSocketId(session);
  return SendResponse(session, sid.value_or(255), (seqByte << 24) | (tui & 0x00FFFFFFu), 0, value, payload);
}

// Clears the sequence byte and bits 12-15 before setting the target: TUI 0x00018100 becomes
// 0x00015100.
bool WimaxStack::SendBroadcast(size_t session, uint32_t tui, uint32_t value, const std::vector<uint8_t>& payload) {
  const auto sid = SessionSocketId(session);
  return SendResponse(session, sid.value_or(255), (tui & 0x00FF0FFFu) | (5u << 12), 0, value, payload);
}

std::vector<uint8_t> WimaxStack::UidsPayload(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  std::vector<uint8_t> out(16);
  const uint32_t words[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) PutLe32(&out[4 * i], words[i]);
  return out;
}

bool WimaxStack::SendResponse(size_t session, uint16_t socketId, uint32_t tui, uint32_t flags, uint32_t value,
                              const std::vector<uint8_t>& payload) {
  return SendIndication(session, BuildResponse(socketId, tui, flags, value, payload));
}

// True means that the frame was written to the socket, not that the handler has run;
// IndicationAnswers shows that. False for a session index not yet accepted.
bool WimaxStack::SendIndication(size_t session, const std::vector<uint8_t>& body, uint32_t messageId) {
  Session* s;
  {
    std::lock_guard<std::mutex> g(m_);
    if (session >= sessions_.size()) return false;
    s = sessions_[session];
  }
  return SendMessageFrame(s, messageId, body);
}

void WimaxStack::ReleaseHeld() {
  std::vector<std::pair<Session*, std::vector<uint8_t>>> held;
  {
    std::lock_guard<std::mutex> g(m_);
    // Swapped out under the lock and sent without it, in the order held. A second call finds
    // nothing to send.
    held.swap(held_);
  }
  for (auto& [s, bytes] : held) SendMessageFrame(s, kMocResponseIndication, bytes);
}

// The Close frame is written under writeLock so that it cannot split another frame, and before the
// shutdown so that the reason arrives ahead of the end of the stream. The shutdown also ends this
// session's reader.
bool WimaxStack::Close(size_t session, uint32_t reason) {
  Session* s;
  {
    std::lock_guard<std::mutex> g(m_);
    if (session >= sessions_.size()) return false;
    s = sessions_[session];
  }
  Frame f;
  f.kind = FrameKind::Close;
  f.status = reason;
  {
    std::lock_guard<std::mutex> g(s->writeLock);
    WriteFrame(s->fd, f);
  }
  return ::shutdown(s->fd, SHUT_RDWR) == 0;
}

bool WimaxStack::WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is evaluated without m_, so it may call Sessions() and the other observers that
  // lock it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> lk(m_);
    // Wakes after 5 ms even without a notification, since a condition may depend on state that
    // never signals cv_, such as a test's own counter.
    cv_.wait_for(lk, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace sim::chanrelay
