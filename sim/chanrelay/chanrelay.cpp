// The simulated channel-relay library. Written from the library's interface alone: it
// knows the dispatcher table's shape and the handlers' shapes, nothing of its callers.
#include "sim/chanrelay/chanrelay.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sim/chanrelay/l5_link.h"

namespace {

using sim::chanrelay::Frame;
using sim::chanrelay::FrameKind;

// Implements a dispatcher table whose connections carry framed messages over a Unix stream socket.
// Connect opens the socket and starts one reader thread per connection; that thread runs the
// caller's handlers and hands replies to SendReceiveMessage, which sends a request and waits on
// the connection's condition variable. Disconnect unregisters the handle, wakes waiters, waits
// until requests in flight have left, and then either joins the reader or leaves the record for it
// to free. The ChanRelaySim functions set and read shared controls, so tests can choose versions,
// verdicts and a null dispatcher and count what happened.
constexpr auto kReplyTimeout = std::chrono::seconds(10);
constexpr uint32_t kHandlerReplyCapacity = 8192;

struct Controls {
  uint32_t validationEnabled = 0;
  uint32_t verdict = 0;
  ChanRelayVersion version = {{3, 0, 3, 30, 0}};
  bool validated = false;
  std::string lastModule;
  ChanRelayVersion lastActual{}, lastRequired{};
  uint32_t fetches = 0;
  uint32_t nullDispatcher = 0;
  uint32_t ctrlStatus = 0;
  uint32_t eventsDelivered = 0;
};

// Guards g_controls, g_connections and each connection's users count. It is not held together with
// a connection's own locks, which keeps handlers and waiting requests free to take it.
std::mutex g_m;
Controls g_controls;

struct Connection {
  int fd = -1;
  ChanRelayMessageHandler onMessage = nullptr;
  ChanRelayEventHandler onEvent = nullptr;
  void* context = nullptr;
  std::thread reader;
  std::mutex m;
  std::condition_variable cv;
  bool closing = false;   // Disconnect called: no more handler calls
  bool detached = false;  // Disconnect ran on the reader itself, which frees the record
  bool dead = false;      // the socket ended
  bool haveReply = false;
  Frame reply;
  std::mutex requestLock;  // one request and its reply at a time
  std::mutex writeLock;    // frames go out whole
  uint32_t users = 0;      // SendReceiveMessage calls inside, under g_m
};

// Handles that Connect has returned and Disconnect has not yet taken. A link that has ended stays
// here, with its record, until the caller disconnects it.
std::set<Connection*> g_connections;
std::condition_variable g_drained;  // a connection's users fell to 0
// Counts allocated records, not open handles: after a Disconnect on the reader thread the handle
// is gone from g_connections while its record lives on until the reader ends.
std::atomic<uint32_t> g_records{0};

// Takes a use of `c` while it is open: Disconnect frees it only once every use is back.
bool Use(Connection* c) {
  std::lock_guard<std::mutex> g(g_m);
  if (g_connections.count(c) == 0) return false;
  c->users++;
  return true;
}

// Gives back the use taken by Use. Once users is 0 and g_m is released, Disconnect may go on to
// free the record, so the drop and the notify happen under the lock and nothing touches the
// connection afterwards.
struct UseGuard {
  Connection* c;
  ~UseGuard() {
    std::lock_guard<std::mutex> g(g_m);
    if (--c->users == 0) g_drained.notify_all();
  }
};

// Both the reader (message replies) and requesting threads write to the socket, so writeLock keeps
// their bytes from interleaving.
bool Send(Connection* c, const Frame& f) {
  std::lock_guard<std::mutex> g(c->writeLock);
  return sim::chanrelay::WriteFrame(c->fd, f);
}

// Runs on the connection's own thread until the socket ends or closing is seen. Handlers are
// called with no lock held, so they may call Disconnect themselves.
void ReaderLoop(Connection* c) {
  uint32_t reason = sim::chanrelay::kReasonLinkLost;
  Frame f;
  while (sim::chanrelay::ReadFrame(c->fd, &f)) {
    if (f.kind == FrameKind::Reply) {
      std::lock_guard<std::mutex> g(c->m);
      c->reply = std::move(f);
      c->haveReply = true;
      c->cv.notify_all();
    } else if (f.kind == FrameKind::Message) {
      {
        std::lock_guard<std::mutex> g(c->m);
        if (c->closing) break;
      }
      uint8_t replyBuffer[kHandlerReplyCapacity];
      uint32_t replyId = 0, replyLength = 0;
      c->onMessage(nullptr, 0, f.messageId, f.body.data(), static_cast<uint32_t>(f.body.size()), &replyId,
                   replyBuffer, &replyLength);
      Frame r;
      r.kind = FrameKind::MessageReply;
      r.messageId = replyId;
      // The reported length is capped at the buffer's 8192 bytes so the copy stays inside it. A
      // handler that leaves the length at 0 is answered for with an empty body.
      r.body.assign(replyBuffer, replyBuffer + std::min(replyLength, kHandlerReplyCapacity));
      Send(c, r);
    } else if (f.kind == FrameKind::Close) {
      // A Close frame just records the reason; the loop reads on, and the event is raised when the
      // socket ends. Without such a frame the reason stays kReasonLinkLost.
      reason = f.status;
    }
    std::lock_guard<std::mutex> g(c->m);
    if (c->closing) break;
  }
  bool raise;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->dead = true;
    c->cv.notify_all();
    // Decided in the same locked step that sets dead: a caller that has already begun Disconnect
    // gets no disconnected event.
    raise = !c->closing;
  }
  if (raise && c->onEvent) c->onEvent(nullptr, kChanRelayEventDisconnected, &reason, c->context);
  if (raise) {
    std::lock_guard<std::mutex> g(g_m);
    g_controls.eventsDelivered++;
  }
  bool self_free;
  {
    // After the handler: a Disconnect from it has left the record to this thread.
    std::lock_guard<std::mutex> g(c->m);
    self_free = c->detached;
  }
  if (self_free) {
    ::close(c->fd);
    delete c;
    g_records--;
  }
}

uint32_t Reserved() { return 0; }

// Returns 0 with a handle, or 1 when an argument, the socket path or the connection itself fails.
// Each handle needs one Disconnect, even after a disconnected event, because that is what releases
// the socket and record.
uint32_t Connect(void* /*reserved*/, ChanRelayMessageHandler onMessage, ChanRelayEventHandler onEvent, void* context,
                 uint32_t /*zero*/, void** connection) {
  if (!connection || !onMessage) return 1;
  *connection = nullptr;
  const char* path = std::getenv("CHANRELAY_STACK_SOCKET");
  // The path must fit with its terminator, which the strcpy below relies on: with Linux's 108-byte
  // sun_path, 107 characters pass and 108 are refused.
  if (!path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return 1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 1;
  }
  auto* c = new Connection;
  g_records++;
  c->fd = fd;
  c->onMessage = onMessage;
  c->onEvent = onEvent;
  c->context = context;
  {
    std::lock_guard<std::mutex> g(g_m);
    g_connections.insert(c);
  }
  *connection = c;
  // Started last, so a handler that runs at once finds the fields filled, the handle registered
  // and the caller's pointer set.
  c->reader = std::thread(ReaderLoop, c);
  return 0;
}

uint32_t Disconnect(void* connection) {
  auto* c = static_cast<Connection*>(connection);
  {
    std::lock_guard<std::mutex> g(g_m);
    // Erasing first decides a single winner: a second Disconnect gets 1, and Use refuses new
    // requests, so users can only fall from here.
    if (!g_connections.erase(c)) return 1;
  }
  // A thread cannot join itself, so a Disconnect called from a handler must take the detach path.
  const bool on_reader = std::this_thread::get_id() == c->reader.get_id();
  {
    std::lock_guard<std::mutex> g(c->m);
    c->closing = true;
    c->detached = on_reader;
    c->cv.notify_all();
  }
  ::shutdown(c->fd, SHUT_RDWR);
  {
    // Requests in flight on other threads see `closing` and give their use back.
    std::unique_lock<std::mutex> g(g_m);
    g_drained.wait(g, [c] { return c->users == 0; });
  }
  if (on_reader) {
    c->reader.detach();  // the reader frees the record when the handler returns
    return 0;
  }
  c->reader.join();
  ::close(c->fd);
  delete c;
  g_records--;
  return 0;
}

// Returns the agent's status from the reply, 0 for a request sent without awaiting one, or a
// kChanRelay code on failure.
uint32_t SendReceiveMessage(void* connection, uint32_t agent, uint32_t messageId, const void* buffer, uint32_t size,
                            uint32_t* replyMessageId, void* replyBuffer, uint32_t* replySize) {
  auto* c = static_cast<Connection*>(connection);
  if ((size && !buffer) || !Use(c)) return kChanRelayNotConnected;
  // Declared before the request lock so that it is destroyed after it: the record's mutexes are
  // released before the use that keeps the record alive.
  UseGuard use{c};
  // With no reply buffer and a null or zero replySize the call is one-way and returns once the
  // frame is written.
  const bool awaitReply = replyBuffer || (replySize && *replySize);
  std::lock_guard<std::mutex> request(c->requestLock);
  {
    std::lock_guard<std::mutex> g(c->m);
    if (c->dead || c->closing) return kChanRelayNotConnected;
    // Cleared before sending, since the reader may store the answer before Send has even returned.
    c->haveReply = false;
  }
  Frame f;
  f.kind = FrameKind::Request;
  f.agent = agent;
  f.messageId = messageId;
  f.status = awaitReply ? 1 : 0;
  f.body.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
  if (!Send(c, f)) return kChanRelayNotConnected;
  if (!awaitReply) return 0;
  std::unique_lock<std::mutex> lk(c->m);
  if (!c->cv.wait_for(lk, kReplyTimeout, [c] { return c->haveReply || c->dead || c->closing; }))
    return kChanRelayTimedOut;
  // A reply that arrived just before the link ended still counts; the call fails only if none
  // came.
  if (!c->haveReply) return kChanRelayNotConnected;
  const uint32_t capacity = replySize ? *replySize : 0;
  const uint32_t got = static_cast<uint32_t>(c->reply.body.size());
  // With a 64-byte buffer and a 100-byte reply, 64 bytes are copied and replySize becomes 100, so
  // the caller can detect the cut.
  if (replyBuffer && got) std::memcpy(replyBuffer, c->reply.body.data(), std::min(got, capacity));
  if (replySize) *replySize = got;  // the size the agent sent, also when it did not fit
  if (replyMessageId) *replyMessageId = c->reply.messageId;
  return c->reply.status;
}

ChanRelayDispatcher g_dispatcher = {Reserved, Connect, Disconnect, SendReceiveMessage};

void AppendUtf8(std::string* out, const char16_t* s) {
  if (!s) {
    *out += "(null)";
    return;
  }
  // Each non-ASCII UTF-16 unit becomes one '?', so a character outside the basic plane, stored as
  // a surrogate pair, gives two.
  for (; *s; ++s) *out += *s < 0x80 ? static_cast<char>(*s) : '?';
}

}  // namespace

extern "C" {

uint32_t CHAN_RELAY_Init() { return 0; }
uint32_t CHAN_RELAY_Finalize() { return 0; }
uint32_t CHAN_RELAY_GetCtrlStatus() {
  std::lock_guard<std::mutex> g(g_m);
  return g_controls.ctrlStatus;
}
uint32_t CHAN_RELAY_RegisterCtrlStatusUpdatesCB(void (*callback)(uint32_t)) { return callback ? 0 : 1; }
uint32_t CHAN_RELAY_UnregisterCtrlStatusUpdatesCB(void (*callback)(uint32_t)) { return callback ? 0 : 1; }
uint32_t CHAN_RELAY_SetConnParams(void* params, uint32_t /*size*/) { return params ? 0 : 1; }

ChanRelayDispatcher* CHAN_RELAY_GetServiceDispatcherFunctions() {
  std::lock_guard<std::mutex> g(g_m);
  // Counted even when the null dispatcher is switched on and the caller gets nullptr.
  g_controls.fetches++;
  return g_controls.nullDispatcher ? nullptr : &g_dispatcher;
}

#ifndef CHANRELAY_WITHOUT_GETVERSION
ChanRelayVersion CHAN_RELAY_GetVersion() {
  std::lock_guard<std::mutex> g(g_m);
  return g_controls.version;
}
#endif

void TraceAgent_WriteTrace(uint32_t mask, uint32_t level, const char16_t* file, const char16_t* function,
                           uint32_t line, const char16_t* format, ...) {
  const char* path = std::getenv("CHANRELAY_TRACE_FILE");
  if (!path) return;
  std::string text = std::to_string(mask) + " " + std::to_string(level) + " ";
  AppendUtf8(&text, file);
  text += " ";
  AppendUtf8(&text, function);
  text += " " + std::to_string(line) + ": ";
  va_list ap;
  va_start(ap, format);
  for (const char16_t* p = format; p && *p; ++p) {
    if (*p != u'%' || !p[1]) {
      text += *p < 0x80 ? static_cast<char>(*p) : '?';
      continue;
    }
    ++p;
    while (*p == u'l' || *p == u'h') ++p;
    char buf[32];
    switch (*p) {
      case u'd': case u'i': std::snprintf(buf, sizeof buf, "%d", va_arg(ap, int)); text += buf; break;
      case u'u': std::snprintf(buf, sizeof buf, "%u", va_arg(ap, unsigned)); text += buf; break;
      case u'x': std::snprintf(buf, sizeof buf, "%x", va_arg(ap, unsigned)); text += buf; break;
      case u'X': std::snprintf(buf, sizeof buf, "%X", va_arg(ap, unsigned)); text += buf; break;
      case u'p': std::snprintf(buf, sizeof buf, "%p", va_arg(ap, void*)); text += buf; break;
      case u's': AppendUtf8(&text, va_arg(ap, const char16_t*)); break;  // wide, as in a wide format
      case u'S': {
        const char* s = va_arg(ap, const char*);
        text += s ? s : "(null)";
        break;
      }
      case u'%': text += '%'; break;
      // Widths and flags are not parsed: "%5d" prints "?d" and takes no argument, leaving the
      // value for the next conversion.
      default: text += '?'; break;
    }
  }
  va_end(ap);
  // Held across open, write and close so lines from concurrent threads stay whole.
  std::lock_guard<std::mutex> g(g_m);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
  }
}

uint32_t IsVersionValidationEnabled() {
  std::lock_guard<std::mutex> g(g_m);
  return g_controls.validationEnabled;
}

// Compares nothing: it records the arguments for ChanRelaySim_LastValidation and returns the
// verdict set by ChanRelaySim_SetVersionCheck.
uint32_t ValidateVersion(const char16_t* module, ChanRelayVersion actual, ChanRelayVersion required) {
  std::string name;
  AppendUtf8(&name, module);
  std::lock_guard<std::mutex> g(g_m);
  g_controls.validated = true;
  g_controls.lastModule = name;
  g_controls.lastActual = actual;
  g_controls.lastRequired = required;
  return g_controls.verdict;
}

void ChanRelaySim_SetVersionCheck(uint32_t enabled, uint32_t verdict) {
  std::lock_guard<std::mutex> g(g_m);
  g_controls.validationEnabled = enabled;
  g_controls.verdict = verdict;
}

void ChanRelaySim_SetVersion(ChanRelayVersion version) {
  std::lock_guard<std::mutex> g(g_m);
  g_controls.version = version;
}

bool ChanRelaySim_LastValidation(char* module, uint32_t moduleSize, ChanRelayVersion* actual,
                                 ChanRelayVersion* required) {
  std::lock_guard<std::mutex> g(g_m);
  if (!g_controls.validated) return false;
  // Cuts a long name but still terminates it: "driver" in a 4-byte buffer becomes "dri".
  if (module && moduleSize) std::snprintf(module, moduleSize, "%s", g_controls.lastModule.c_str());
  if (actual) *actual = g_controls.lastActual;
  if (required) *required = g_controls.lastRequired;
  return true;
}

uint32_t ChanRelaySim_DispatcherFetches() {
  std::lock_guard<std::mutex> g(g_m);
  return g_controls.fetches;
}

void ChanRelaySim_SetNullDispatcher(uint32_t on) {
  std::lock_guard<std::mutex> g(g_m);
  g_controls.nullDispatcher = on;
}

uint32_t ChanRelaySim_OpenConnections() {
  std::lock_guard<std::mutex> g(g_m);
  return static_cast<uint32_t>(g_connections.size());
}

uint32_t ChanRelaySim_ConnectionRecords() { return g_records; }

uint32_t ChanRelaySim_EventsDelivered() {
  std::lock_guard<std::mutex> g(g_m);
  return g_controls.eventsDelivered;
}

void ChanRelaySim_Reset() {
  std::lock_guard<std::mutex> g(g_m);
  // Restores default settings and zeroes the counters held in Controls; open connections and
  // g_records are left as they are.
  g_controls = Controls();
}

}  // extern "C"
