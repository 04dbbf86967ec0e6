// The simulated WiMAX stack at the other end of the channel-relay library's socket: its
// MocProxyAgent (7) hands out and takes back socket ids, its L4msgProxy (6) takes MoC
// requests and later sends their 1003 response indications. Written from the L5 message
// and record layouts alone; a test scripts its answers and reads what it received.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim::chanrelay {

// A MoC request as the stack decoded it.
struct StackMocRequest {
  uint16_t tag = 0;
  uint16_t mocLength = 0;
  bool reservedZero = true;  // bytes 4-11 of the L4 header
  uint32_t tui = 0;
  uint32_t payloadLength = 0;
  uint32_t value = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> bytes;  // the whole message
};

struct StackMessage {
  size_t session = 0;
  uint32_t agent = 0;
  uint32_t messageId = 0;
  std::vector<uint8_t> body;
};

// What the relay's handler answered to an indication.
struct IndicationAnswer {
  uint32_t replyId = 0;
  uint32_t length = 0;
};

struct StackScript {
  // ACQUIRE_SOCKET_ID: the reply bytes for the slot index asked (null: that index).
  std::function<std::vector<uint8_t>(uint8_t slot)> socketIdReply;
  uint32_t acquireReplyId = 1001;
  // L4_MOC_REQUEST: the reply message id, and the MocL4Reply's status and error number.
  uint32_t l4ReplyId = 0;
  uint16_t l4Status = 0;
  uint32_t l4ErrorNumber = 0;
  // The MocL4Reply's byte count (default 24): cut short, or padded with zeros.
  std::optional<uint32_t> l4ReplySize;
  // The 1003 response to an accepted request with flags 1.
  enum class Respond { Now, Hold, Drop } respond = Respond::Now;
  std::optional<uint16_t> responseSocketId;          // default: the session's socket id
  std::optional<std::vector<uint8_t>> responsePayload;  // default: the request's payload
  // Kind bits (0-3) put into the top two bits of the response's sequence byte: 0 ACK,
  // 1 Stream_MESSAGE, 2 Stream_END, 3 undefined.
  uint8_t responseKind = 0;
  // Per-TUI answers (payload by request TUI), over responsePayload.
  std::function<std::optional<std::vector<uint8_t>>(uint32_t tui)> payloadFor;
};

// Kinds of an answer's sequence byte (its top two bits).
enum class AnswerKind : uint8_t { Ack = 0, StreamMessage = 1, StreamEnd = 2, Undefined = 3 };

class WimaxStack {
 public:
  // Listens on `socket_path` (removed first) once Start succeeds.
  explicit WimaxStack(std::string socket_path);
  ~WimaxStack();
  bool Start();
  void Stop();
  const std::string& SocketPath() const { return path_; }

  void SetScript(StackScript script);

  // Observations, in arrival order.
  std::vector<StackMessage> Received();
  std::vector<StackMocRequest> MocRequests();
  std::vector<uint8_t> ReleasedSocketIds();
  std::vector<IndicationAnswer> IndicationAnswers();
  size_t Sessions();  // accepted so far
  std::optional<uint8_t> SessionSocketId(size_t session);

  // A 1003 response built by the stack, or any bytes as a 1003 body.
  bool SendResponse(size_t session, uint16_t socketId, uint32_t tui, uint32_t flags, uint32_t value,
                    const std::vector<uint8_t>& payload);
  bool SendIndication(size_t session, const std::vector<uint8_t>& body, uint32_t messageId = 1003);
  // An answer for sequence `seq` of `kind` to task `tui` (its low 24 bits), on the
  // session's socket id.
  bool SendAnswer(size_t session, AnswerKind kind, uint8_t seq, uint32_t tui, uint32_t value,
                  const std::vector<uint8_t>& payload);
  // A broadcast: target 5 in TUI bits 12-15, no sequence.
  bool SendBroadcast(size_t session, uint32_t tui, uint32_t value, const std::vector<uint8_t>& payload);
  // The version UIDs answered to TASK_ID_VERSIONS_GET_UIDS (0x18100): four words.
  static std::vector<uint8_t> UidsPayload(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  // Sends the responses held so far.
  void ReleaseHeld();
  // Closes the session's connection with `reason`.
  bool Close(size_t session, uint32_t reason);

  // Waits (bounded by the host clock, for the library's threads) until `done` holds.
  bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000);

 private:
  struct Session;
  void AcceptLoop();
  void SessionLoop(Session* s);
  bool SendMessageFrame(Session* s, uint32_t messageId, const std::vector<uint8_t>& body);
  static std::vector<uint8_t> BuildResponse(uint16_t socketId, uint32_t tui, uint32_t flags, uint32_t value,
                                            const std::vector<uint8_t>& payload);

  std::string path_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  StackScript script_;
  std::vector<Session*> sessions_;
  std::vector<StackMessage> received_;
  std::vector<StackMocRequest> requests_;
  std::vector<uint8_t> released_;
  std::vector<IndicationAnswer> answers_;
  std::vector<std::pair<Session*, std::vector<uint8_t>>> held_;
};

}  // namespace sim::chanrelay
