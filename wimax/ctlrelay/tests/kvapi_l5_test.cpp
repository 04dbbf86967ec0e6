// KvapiL5 over the simulated channel-relay library and the simulated WiMAX stack on a
// real Unix-domain socket: loading and its count, slots, socket ids, the bytes of a
// request as the stack decodes them, send results, response delivery and alerts.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"
#include "platform/win32/usermode.h"
#include "sim/chanrelay/chanrelay.h"
#include "sim/chanrelay/wimax_stack.h"
#include "wimax/ctlrelay/kvapi_internal.h"

namespace fs = std::filesystem;
using sim::chanrelay::StackScript;
using sim::chanrelay::WimaxStack;

namespace {

// Drives the Kvapi_ functions directly and checks them from both ends: the slot table, results and
// callbacks on this side, the recorded messages on the simulated stack's side. SetUp builds a
// private Windows root, registry and stack socket for each test, and TearDown finalizes what is
// still active and expects loads, modules and connections back at zero. The callbacks store what
// they get in g_received and g_alerts under g_m. Since delivery is asynchronous, tests first wait
// for the stack to record the relay's answer, or for the event count to rise, and only then check
// what did or did not arrive.
struct Received {
  int32_t handle;
  MocTask task;
  uint32_t length;
  void* context;
};
struct Alert {
  int32_t handle;
  int32_t code;
};
std::mutex g_m;
std::vector<Received> g_received;
std::vector<Alert> g_alerts;

// Copies the whole 8,208-byte task, so the checks made later do not depend on the caller's buffer
// outliving this call.
bool OnReceive(int32_t handle, MocTask* task, uint32_t length, void* context) {
  std::lock_guard<std::mutex> g(g_m);
  g_received.push_back({handle, *task, length, context});
  return true;
}
int32_t OnAlert(int32_t handle, int32_t code, void*) {
  std::lock_guard<std::mutex> g(g_m);
  g_alerts.push_back({handle, code});
  return 1;
}
size_t ReceivedCount() {
  std::lock_guard<std::mutex> g(g_m);
  return g_received.size();
}

// The packed slot's connection, read into an aligned value.
void* Conn(int32_t slot) { return prvKvapiSlots()[slot].connection; }

// The payload must fit the 8,192 bytes of MocTask, as nothing here checks it. The length given to
// Kvapi_Send is separate and counts the 16 header bytes too: a payload of {1, 2} goes with 18.
MocTask Task(uint32_t tui, uint32_t flags, uint32_t value, std::vector<uint8_t> payload) {
  MocTask t{};
  t.tui = tui;
  t.flags = flags;
  t.value = value;
  t.payloadLength = static_cast<uint32_t>(payload.size());
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (!payload.empty()) std::memcpy(t.payload, payload.data(), payload.size());
  return t;
}

class KvapiL5Test : public ::testing::Test {
 protected:
  // Order matters: the simulators are reset first, then the root, the library link, the log
  // settings and the stack socket are put in place, and ProcessAttach comes last so that it finds
  // them all.
  void SetUp() override {
    sched::Reset();
    platform::win32::RegistryReset();
    ChanRelaySim_Reset();
    {
      std::lock_guard<std::mutex> g(g_m);
      g_received.clear();
      g_alerts.clear();
    }
    char tmpl[] = "/tmp/kvapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Windows" / "System32");
    fs::create_directories(root_ / "Logs");
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
    Install(CHANRELAY_LIB_PATH);
    // The three log levels are switched on because many tests look for exact log text as proof of
    // the path taken.
    for (const char* v : {"Info", "Warn", "Err"}) platform::win32::RegistrySetDword("Software\\Sorv\\ALogger", v, 1);
    platform::win32::RegistrySetString("Software\\Sorv\\ALogger", "LogPath", "C:\\Logs");
    stack_ = std::make_unique<WimaxStack>((root_ / "stack.sock").string());
    ASSERT_TRUE(stack_->Start());
    ::setenv("CHANRELAY_STACK_SOCKET", stack_->SocketPath().c_str(), 1);
    WRAPPER_COMMON_ProcessAttach();
  }
  // Slots are finalized while the stack still runs, so their release messages can go out, and
  // before the counts are checked, so a test may leave slots active.
  void TearDown() override {
    for (int i = 0; i < KVAPI_SLOT_COUNT; ++i)
      if (prvKvapiSlots()[i].active) Kvapi_Finalize(i);
    EXPECT_EQ(prvKvapiLoadCount(), 0u);
    EXPECT_EQ(platform::win32::LoadedModuleCount(), 0);
    EXPECT_EQ(ChanRelaySim_OpenConnections(), 0u);
    WRAPPER_COMMON_ProcessDetach();
    stack_->Stop();
    ::unsetenv("CHANRELAY_STACK_SOCKET");
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  // The file LoadLibraryA finds for "ChanRelay.dll" (none: not found).
  void Install(const char* library) {
    const fs::path target = root_ / "Windows" / "System32" / "libChanRelay.so";
    // create_symlink fails on an existing name, so the old link goes first; removing one that is
    // not there is no error. This lets a test switch libraries between two loads.
    fs::remove(target);
    if (library) fs::create_symlink(library, target);
  }
  // Reads the file afresh from its start on each call, so a search also finds text logged by
  // earlier steps of the same test.
  std::string Log() {
    std::stringstream ss;
    ss << std::ifstream(root_ / "Logs" / "01-01-26-KvapiL5.logs").rdbuf();
    return ss.str();
  }
  // Uses EXPECT and not ASSERT because a gtest ASSERT returns without a value and cannot stand in
  // a function that returns the slot.
  int32_t Connected() {
    const int32_t slot = Kvapi_Init(OnReceive, OnAlert);
    EXPECT_GE(slot, 0);
    EXPECT_EQ(Kvapi_Connect(slot, "127.0.0.1", 1234), 0);
    return slot;
  }
  // Waits for `n` answers of the relay's message handler.
  void AwaitAnswers(size_t n) {
    // The count runs from the start of the stack and not from the last wait, so a test that has
    // awaited 1 answer and provokes 3 more must ask for 4.
    ASSERT_TRUE(stack_->WaitUntil([&] { return stack_->IndicationAnswers().size() >= n; }));
  }
  fs::path root_;
  std::unique_ptr<WimaxStack> stack_;
};

// The load count follows the slots while the module is loaded once: two inits give count 2, one
// module and one fetch of the dispatcher. When the last slot is finalized the table is dropped
// with the module, so the next init has to fetch it again, which makes 2 fetches in all.
TEST_F(KvapiL5Test, LibraryLoadsOnceFreedAfterLastFinalizeAndFetchedAfreshNextTime) {
  const int32_t a = Kvapi_Init(OnReceive, OnAlert);
  const int32_t b = Kvapi_Init(OnReceive, OnAlert);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(prvKvapiLoadCount(), 2u);
  EXPECT_EQ(platform::win32::LoadedModuleCount(), 1);
  EXPECT_EQ(ChanRelaySim_DispatcherFetches(), 1u);
  EXPECT_EQ(Kvapi_Finalize(a), 0);
  EXPECT_EQ(platform::win32::LoadedModuleCount(), 1);
  EXPECT_EQ(Kvapi_Finalize(a), 1);  // a slot finalized twice drops no second load
  EXPECT_EQ(prvKvapiLoadCount(), 1u);
  EXPECT_EQ(Kvapi_Finalize(b), 0);
  EXPECT_EQ(platform::win32::LoadedModuleCount(), 0);
  EXPECT_EQ(prvKvapiDispatcher(), nullptr);
  EXPECT_EQ(Kvapi_Disconnect(a), 1);  // the library is not set up any more
  EXPECT_EQ(Kvapi_Init(OnReceive, OnAlert), 0);
  EXPECT_EQ(ChanRelaySim_DispatcherFetches(), 2u);
  EXPECT_EQ(platform::win32::LoadedModuleCount(), 1);
  EXPECT_NE(Log().find("] info - KvapiL5 - Kvapi_Init - Got dispatcher functions. \n"), std::string::npos);
}

// Slots 0 to 15 are taken in order and the next init gets -1. The count must stay 16: one load too
// many would keep the library in memory after the last finalize.
TEST_F(KvapiL5Test, SeventeenthInitFailsAndLeavesTheCountAsItWas) {
  for (int32_t i = 0; i < KVAPI_SLOT_COUNT; ++i) EXPECT_EQ(Kvapi_Init(OnReceive, OnAlert), i);
  EXPECT_EQ(Kvapi_Init(OnReceive, OnAlert), -1);
  EXPECT_EQ(prvKvapiLoadCount(), 16u);
  EXPECT_EQ(Kvapi_Finalize(7), 0);
  EXPECT_EQ(Kvapi_Init(OnReceive, OnAlert), 7);  // the lowest free slot
  // A reused slot starts with no socket id and no connection, whatever its last holder left.
  EXPECT_EQ(prvKvapiSlots()[7].socketId, kMocInvalidSocketId);
  EXPECT_EQ(Conn(7), nullptr);
}

// The cases fail at successive stages of the load: no library, no version export, a refused
// version, a null function table. In the last three the module was already loaded, so a module
// count of 0 shows that the failing init released it again.
TEST_F(KvapiL5Test, RefusedLoadsFailTheInitWithTheCountUnchanged) {
  struct Case {
    const char* library;
    uint32_t validation, verdict, nullTable;
    const char* logged;
  } cases[] = {
      {nullptr, 0, 0, 0, "LoadLibrary returned NULL on loading of ChanRelay.dll. (lastErr=126) "},
      {CHANRELAY_NOVERSION_PATH, 0, 0, 0, "LoadLibrary returned NULL for CHAN_RELAY_GetVersion. "},
      {CHANRELAY_LIB_PATH, 1, 2, 0, "ValidateVersion refused ChanRelay.dll: 2"},
      {CHANRELAY_LIB_PATH, 0, 0, 1, "Got NULL pointer for tL5DispatcherFunctions. "},
  };
  for (const auto& c : cases) {
    // Library, version check and table are set anew in each round, so no case inherits the setting
    // of the one before.
    Install(c.library);
    ChanRelaySim_SetVersionCheck(c.validation, c.verdict);
    ChanRelaySim_SetNullDispatcher(c.nullTable);
    EXPECT_EQ(Kvapi_Init(OnReceive, OnAlert), -1) << c.logged;
    EXPECT_EQ(prvKvapiLoadCount(), 0u) << c.logged;
    EXPECT_EQ(platform::win32::LoadedModuleCount(), 0) << c.logged;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged;
  }
  EXPECT_NE(Log().find("error - KvapiL5 - Kvapi_Init - Failed to load ChanRelay.dll. \n"), std::string::npos);
  // Verdicts 0 and 1 accept; the library's version and the required one are passed.
  Install(CHANRELAY_LIB_PATH);
  ChanRelaySim_SetNullDispatcher(0);
  // These words differ from the required 3, 0, 3, 30, 0, so the checks below would notice if the
  // two versions were passed in swapped places.
  ChanRelaySim_SetVersion(ChanRelayVersion{{4, 1, 2, 3, 9}});
  for (uint32_t verdict : {0u, 1u}) {
    ChanRelaySim_SetVersionCheck(1, verdict);
    const int32_t slot = Kvapi_Init(OnReceive, OnAlert);
    EXPECT_EQ(slot, 0);
    char module[32];
    ChanRelayVersion actual{}, required{};
    ASSERT_TRUE(ChanRelaySim_LastValidation(module, sizeof module, &actual, &required));
    EXPECT_STREQ(module, "ctlrelay");
    EXPECT_EQ(actual.word[0], 4u);
    EXPECT_EQ(actual.word[4], 9u);
    EXPECT_EQ(std::vector<uint32_t>(required.word, required.word + 5), (std::vector<uint32_t>{3, 0, 3, 30, 0}));
    EXPECT_EQ(Kvapi_Finalize(slot), 0);
  }
}

// The idle slot takes index 0, so the connecting one is slot 1 and its index can be told from a
// zeroed byte, both in the request body {1} and in the socket id the stack gives back.
TEST_F(KvapiL5Test, ConnectAcquiresTheSocketIdAndDisconnectGivesItBack) {
  const int32_t idle = Kvapi_Init(OnReceive, OnAlert);
  const int32_t slot = Kvapi_Init(OnReceive, OnAlert);
  ASSERT_EQ(Kvapi_Connect(slot, "127.0.0.1", 1234), 0);
  EXPECT_EQ(prvKvapiSlots()[slot].socketId, 1);
  EXPECT_NE(Conn(slot), nullptr);
  auto received = stack_->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].agent, 7u);
  EXPECT_EQ(received[0].messageId, 1000u);
  EXPECT_EQ(received[0].body, std::vector<uint8_t>{1});
  // Never connected: nothing is sent.
  EXPECT_EQ(Kvapi_Disconnect(idle), 0);
  EXPECT_EQ(stack_->Received().size(), 1u);
  EXPECT_EQ(Kvapi_Disconnect(slot), 0);
  EXPECT_EQ(stack_->ReleasedSocketIds(), std::vector<uint8_t>{1});
  EXPECT_EQ(prvKvapiSlots()[slot].socketId, kMocInvalidSocketId);
  EXPECT_EQ(Conn(slot), nullptr);
  EXPECT_EQ(ChanRelaySim_OpenConnections(), 0u);
  EXPECT_EQ(Kvapi_Disconnect(slot), 0);
  // The two messages are the acquire and the release; the second disconnect succeeds without
  // sending anything.
  EXPECT_EQ(stack_->Received().size(), 2u);
  EXPECT_EQ(ChanRelaySim_EventsDelivered(), 0u);  // this side's close raises nothing
  const std::string log = Log();
  EXPECT_NE(log.find("Kvapi_Connect - (1) - SocketID = 1 acquired. \n"), std::string::npos);
  EXPECT_NE(log.find("Kvapi_Disconnect - (1) - SocketID = 1 released. \n"), std::string::npos);
}

// Each reply is unusable in its own way: the invalid id 255, two bytes instead of one, an empty
// body, and a one-byte body under the request's id 1000 instead of the response's 1001. In every
// case the connection, already open by then, has to be closed again.
TEST_F(KvapiL5Test, NoSocketIdClosesTheConnectionAgain) {
  struct Case {
    uint32_t replyId;
    std::vector<uint8_t> reply;
  } cases[] = {{1001, {255}}, {1001, {0, 0}}, {1001, {}}, {1000, {0}}};
  for (const auto& c : cases) {
    StackScript script;
    script.acquireReplyId = c.replyId;
    script.socketIdReply = [&c](uint8_t) { return c.reply; };
    stack_->SetScript(script);
    const int32_t slot = Kvapi_Init(OnReceive, OnAlert);
    EXPECT_EQ(Kvapi_Connect(slot, "127.0.0.1", 1234), 1);
    EXPECT_EQ(Conn(slot), nullptr);
    EXPECT_EQ(ChanRelaySim_OpenConnections(), 0u);
    EXPECT_EQ(Kvapi_Finalize(slot), 0);
  }
  EXPECT_NE(Log().find("Failed to acquire SocketID from MocProxyAgent. \n"), std::string::npos);
  EXPECT_EQ(ChanRelaySim_EventsDelivered(), 0u);
  // No stack to reach: the connect fails and nothing stays open.
  ::setenv("CHANRELAY_STACK_SOCKET", (root_ / "none.sock").c_str(), 1);
  const int32_t slot = Kvapi_Init(OnReceive, OnAlert);
  EXPECT_EQ(Kvapi_Connect(slot, "127.0.0.1", 1234), 1);
  EXPECT_NE(Log().find("Failed to connect L5. \n"), std::string::npos);
}

// A dispatcher table whose Connect gives a scripted status and connection.
struct StubDispatcher {
  // The table holds plain function pointers without room for a context, so the script and the
  // record of closed connections are static and each round has to reset them.
  static inline uint32_t status = 0;
  static inline void* handedOut = nullptr;
  static inline std::vector<void*> closed;
  static uint32_t Connect(void*, ChanRelayMessageHandler, ChanRelayEventHandler, void*, uint32_t,
                          void** connection) {
    *connection = handedOut;
    return status;
  }
  static uint32_t Disconnect(void* connection) {
    closed.push_back(connection);
    return 0;
  }
  static uint32_t SendReceive(void*, uint32_t, uint32_t, const void*, uint32_t, uint32_t*, void*, uint32_t*) {
    return 2;
  }
};

// Covers the mixed outcomes of a connect: status 7 with a connection must close that connection
// exactly once, status 7 without one must close nothing, and status 0 with a null connection still
// counts as a failure.
TEST_F(KvapiL5Test, RefusedConnectClosesAConnectionItHandedOut) {
  const int32_t slot = Kvapi_Init(OnReceive, OnAlert);
  ChanRelayDispatcher stub = {nullptr, StubDispatcher::Connect, StubDispatcher::Disconnect,
                              StubDispatcher::SendReceive};
  // The stub lives on this test's stack, so the real table is kept here and put back at the end,
  // before TearDown finalizes the slot through it.
  void* held = prvKvapiSwapDispatcher(&stub);
  // Only its address is used, as a connection value to recognise; the stub never reads through it.
  int token = 0;
  struct Case {
    uint32_t status;
    void* connection;
    std::vector<void*> closed;
  } cases[] = {{7, &token, {&token}}, {7, nullptr, {}}, {0, nullptr, {}}};
  for (const auto& c : cases) {
    StubDispatcher::status = c.status;
    StubDispatcher::handedOut = c.connection;
    StubDispatcher::closed.clear();
    EXPECT_EQ(Kvapi_Connect(slot, "127.0.0.1", 1234), 1);
    EXPECT_EQ(Conn(slot), nullptr);
    EXPECT_EQ(StubDispatcher::closed, c.closed) << c.status;
  }
  prvKvapiSwapDispatcher(held);
}

// Traces one request to its bytes. The 31 bytes are the 12-byte L4 header and a MoC length of 19
// (0x13), which is 16 for the MocHeader and 3 of payload. On the wire the payload length follows
// the tui and the flags come last, unlike in MocTask.
TEST_F(KvapiL5Test, RequestBytesAsTheStackDecodesThem) {
  StackScript script;
  // Id 5 differs from the slot index 0, so a 5 in the value field can only come from the socket
  // id.
  script.socketIdReply = [](uint8_t) { return std::vector<uint8_t>{5}; };
  script.respond = StackScript::Respond::Drop;
  stack_->SetScript(script);
  const int32_t slot = Connected();
  const MocTask t = Task(0x11, 1, 0x22, {0xAA, 0xBB, 0xCC});
  EXPECT_EQ(Kvapi_Send(slot, &t, 19), 0);
  const MocTask f1 = Task(0x30, 1, 0x7A0, {});
  const MocTask f0 = Task(0x30, 0, 0x7A0, {});
  EXPECT_EQ(Kvapi_Send(slot, &f1, 16), 0);
  EXPECT_EQ(Kvapi_Send(slot, &f0, 16), 0);
  const auto requests = stack_->MocRequests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<uint8_t> want = {0x02, 0x26, 0x13, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 0x03, 0, 0, 0,
                                     0x05, 0, 0, 0, 0x01, 0, 0, 0, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(requests[0].bytes, want);
  // With flags 1 the low byte of the value is replaced by the socket id, so 0x7A0 becomes 0x705;
  // with flags 0 the value goes out as given. In the first request 0x22 becomes 0x05 the same way.
  EXPECT_EQ(requests[1].value, 0x705u);
  EXPECT_EQ(requests[2].value, 0x7A0u);
  EXPECT_EQ(requests[1].bytes.size(), 28u);
  EXPECT_EQ(requests[1].mocLength, 16u);
  EXPECT_TRUE(requests[1].reservedZero);
  EXPECT_NE(Log().find("Sending MoC Request over L5 to L4msgProxy. L5sndBufferSize = 31\n"), std::string::npos);
}

// Failures are told apart by stage: a slot that is not connected sends nothing, a nonzero reply id
// is the agent's error, and a nonzero l4Status makes errorNumber the one to report, here 0x1234,
// logged as 4660.
TEST_F(KvapiL5Test, SendAnswersItsThreeResults) {
  const int32_t idle = Kvapi_Init(OnReceive, OnAlert);
  const MocTask t = Task(0x11, 0, 0, {1, 2});
  EXPECT_EQ(Kvapi_Send(idle, &t, 18), KVAPI_SEND_NOT_CONNECTED);
  EXPECT_TRUE(stack_->Received().empty());
  const int32_t slot = Connected();
  struct Case {
    uint32_t replyId;
    uint16_t l4Status;
    uint32_t l4Error;
    int32_t result;
    const char* logged;
  } cases[] = {
      {0, 0, 0, 0, "L4Status: 0\n"},
      {5, 0, 0, KVAPI_SEND_ERROR, "L4msgProxy agent returned error number = 5\n"},
      {0, 3, 0x1234, KVAPI_SEND_ERROR, "L4 Adapter in driver returned error number = 4660\n"},
  };
  for (const auto& c : cases) {
    StackScript script;
    script.l4ReplyId = c.replyId;
    script.l4Status = c.l4Status;
    script.l4ErrorNumber = c.l4Error;
    stack_->SetScript(script);
    EXPECT_EQ(Kvapi_Send(slot, &t, 18), c.result) << c.logged;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged;
  }
  // A reply too short to hold L4status (or none at all) is no success.
  for (uint32_t size : {0u, 9u}) {
    StackScript script;
    script.l4ReplySize = size;
    stack_->SetScript(script);
    EXPECT_EQ(Kvapi_Send(slot, &t, 18), KVAPI_SEND_ERROR) << size;
    EXPECT_NE(Log().find("L4msgProxy reply of " + std::to_string(size) + " bytes holds no L4Status. "),
              std::string::npos);
  }
  StackScript exact;
  exact.l4ReplySize = 10;
  stack_->SetScript(exact);
  EXPECT_EQ(Kvapi_Send(slot, &t, 18), 0);
  stack_->SetScript(StackScript());
  // A MoC length no send buffer holds is refused without a send.
  const size_t sent = stack_->MocRequests().size();
  // The accepted MoC length runs from 16, a header without payload, to 8,208. The calls try 8,209
  // and 15, one past each end, and then a slot number outside the table.
  EXPECT_EQ(Kvapi_Send(slot, &t, kMocMaxLength + 1), KVAPI_SEND_ERROR);
  EXPECT_EQ(Kvapi_Send(slot, &t, 15), KVAPI_SEND_ERROR);
  EXPECT_EQ(Kvapi_Send(99, &t, 18), KVAPI_SEND_ERROR);
  EXPECT_EQ(stack_->MocRequests().size(), sent);
}

TEST_F(KvapiL5Test, ResponsesReachOnlyTheSlotHoldingTheirSocketId) {
  const int32_t a = Connected();
  const int32_t b = Connected();
  // The top byte 0x07 of the value returns as the top byte of the response's tui, giving
  // 0x07000123, while the low byte of the response's value carries the socket id 1.
  const MocTask t = Task(0x000123, 1, 0x07000000, {4, 5, 6});
  ASSERT_EQ(Kvapi_Send(b, &t, 19), 0);
  AwaitAnswers(1);
  {
    std::lock_guard<std::mutex> g(g_m);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].handle, b);
    EXPECT_EQ(g_received[0].task.tui, 0x07000123u);  // the sequence byte of the request's value
    EXPECT_EQ(g_received[0].task.value, 0x07000001u);
    EXPECT_EQ(g_received[0].task.flags, 1u);
    EXPECT_EQ(g_received[0].task.payloadLength, 3u);
    EXPECT_EQ(g_received[0].task.payload[2], 6);
    EXPECT_EQ(g_received[0].length, 19u);
    // The context handed to the callback is the start of the slot table, not the entry of this
    // slot.
    EXPECT_EQ(g_received[0].context, prvKvapiSlots());
  }
  // Invalid, inactive, and the slot of that index holding another id: dropped, answered.
  EXPECT_TRUE(stack_->SendResponse(0, 255, 1, 1, 0, {}));
  EXPECT_TRUE(stack_->SendResponse(0, 9, 1, 1, 0, {}));
  // Slot 1 stays active but now holds 12, so a response for socket 1 finds a slot at that index
  // and must still be dropped, because the stored id has to match as well.
  prvKvapiSetSocketId(b, 12);  // as after a stack handed slot 1 another id
  EXPECT_TRUE(stack_->SendResponse(0, 1, 1, 1, 0, {}));
  // One answer came from the delivered response and three from the dropped ones. Waiting for all
  // four makes the unchanged count below meaningful, since each message has then been handled.
  AwaitAnswers(4);
  EXPECT_EQ(ReceivedCount(), 1u);
  // Restores the id the stack gave out, so that TearDown releases the right one.
  prvKvapiSetSocketId(b, 1);
  for (const auto& answer : stack_->IndicationAnswers()) {
    EXPECT_EQ(answer.replyId, 0u);
    EXPECT_EQ(answer.length, 0u);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Got MoC response with invalid socketID. \n"), std::string::npos);
  EXPECT_NE(log.find("Got MoC response for an inactive socketID. \n"), std::string::npos);
  (void)a;
}

// Success of a send means only that the request was accepted: both return 0 while the stack holds
// the responses, and the callback runs once they are released. The scripted payload 0xEE shows
// that the data comes from the stack and is not the request's {1, 2}.
TEST_F(KvapiL5Test, LaterResponsesArriveWhenTheStackSendsThem) {
  StackScript script;
  script.respond = StackScript::Respond::Hold;
  script.responsePayload = std::vector<uint8_t>{0xEE};
  stack_->SetScript(script);
  const int32_t slot = Connected();
  const MocTask t = Task(0x20, 1, 0x03000000, {1, 2});
  ASSERT_EQ(Kvapi_Send(slot, &t, 18), 0);
  ASSERT_EQ(Kvapi_Send(slot, &t, 18), 0);
  EXPECT_EQ(ReceivedCount(), 0u);  // accepted, answered later
  stack_->ReleaseHeld();
  AwaitAnswers(2);
  std::lock_guard<std::mutex> g(g_m);
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[1].task.tui, 0x03000020u);
  EXPECT_EQ(g_received[1].task.payloadLength, 1u);
  EXPECT_EQ(g_received[1].task.payload[0], 0xEE);
}

TEST_F(KvapiL5Test, StackHandingOutAnotherSlotsIdReachesNoOtherClient) {
  StackScript script;
  // Swaps the ids of the first two slots: slot 0 gets 1 and slot 1 gets 0. It suits only these two
  // slots.
  script.socketIdReply = [](uint8_t slot) { return std::vector<uint8_t>{static_cast<uint8_t>(1 - slot)}; };
  stack_->SetScript(script);
  const int32_t a = Connected();  // holds id 1
  const int32_t b = Connected();  // holds id 0
  EXPECT_EQ(prvKvapiSlots()[a].socketId, 1);
  const MocTask t = Task(0x10, 1, 0, {1});
  ASSERT_EQ(Kvapi_Send(a, &t, 17), 0);  // its response says socket 1: slot 1 holds 0
  // The answer shows that the response has been handled, so a count of 0 means dropped and not
  // merely late.
  AwaitAnswers(1);
  EXPECT_EQ(ReceivedCount(), 0u);
  (void)b;
}

TEST_F(KvapiL5Test, MalformedResponsesAreDroppedAndAnswered) {
  const int32_t slot = Connected();
  // Builds a zeroed message of any size; the payload length is written only if it fits, at offset
  // 16, which is the 12-byte L4 header plus the 4-byte tui.
  auto response = [](uint32_t size, uint32_t payloadLength) {
    std::vector<uint8_t> m(size, 0);
    if (size >= 2) m[0] = 0;  // socket id 0
    if (size >= 20) MocPutU32(&m[16], payloadLength);
    return m;
  };
  // In turn: too short for a socket id, one byte short of the 28 header bytes, 5 payload bytes
  // where 10 are claimed, and a payload that is all there but one over the maximum. The last
  // length plus 28 wraps to 12 in 32 bits, so a check by plain addition would let it pass.
  const std::vector<uint8_t> bodies[] = {response(1, 0), response(27, 0), response(28 + 5, 10),
                                         response(28 + 8193, 8193), response(28, 0xFFFFFFF0)};
  for (const auto& body : bodies) EXPECT_TRUE(stack_->SendIndication(0, body));
  EXPECT_TRUE(stack_->SendIndication(0, response(28, 0), 77));  // another message id: ignored
  // Five malformed messages and the one with the foreign id make six; each must be answered, even
  // when it is dropped.
  AwaitAnswers(6);
  EXPECT_EQ(ReceivedCount(), 0u);
  for (const auto& answer : stack_->IndicationAnswers()) EXPECT_EQ(answer.length, 0u);
  EXPECT_NE(Log().find("whose lengths do not fit. \n"), std::string::npos);
  // The largest response that fits arrives whole.
  EXPECT_TRUE(stack_->SendIndication(0, response(28 + 8192, 8192)));
  AwaitAnswers(7);
  EXPECT_EQ(ReceivedCount(), 1u);
  (void)slot;
}

// An alert needs both a reason other than 17, the user's own disconnect, and a slot that is not
// already disconnecting. Reason 0 raises one just as 3 does.
TEST_F(KvapiL5Test, PeerCloseRaisesAlertFourOnlyForAnotherReasonOnALiveSlot) {
  struct Case {
    uint32_t reason;
    bool disconnecting;
    size_t alerts;
  } cases[] = {{17, false, 0}, {3, true, 0}, {3, false, 1}, {0, false, 1}};
  // The simulator's event count keeps rising over the rounds, so the expected total is carried
  // along. Waiting for it also proves, in the rounds without an alert, that the close was handled
  // before the empty list is checked.
  uint32_t events = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    {
      std::lock_guard<std::mutex> g(g_m);
      g_alerts.clear();
    }
    const int32_t slot = Connected();
    // Sets the mark by hand, to reproduce a close that arrives in the middle of a disconnect
    // without having to time one.
    if (c.disconnecting) prvKvapiSetDisconnecting(slot, 1);
    // The stack numbers connections from its start, and each round opens exactly one, so the
    // round's index names the current connection even though the slot is reused.
    ASSERT_TRUE(stack_->Close(i, c.reason));
    ASSERT_TRUE(stack_->WaitUntil([&] { return ChanRelaySim_EventsDelivered() == events + 1; }));
    ++events;
    {
      // The lock ends with this block, before Kvapi_Finalize: a callback raised during the
      // finalize would need g_m and would block if the test still held it.
      std::lock_guard<std::mutex> g(g_m);
      ASSERT_EQ(g_alerts.size(), c.alerts) << c.reason;
      if (c.alerts) {
        EXPECT_EQ(g_alerts[0].handle, slot);
        EXPECT_EQ(g_alerts[0].code, KVAPI_SOCKET_WAS_CLOSED_BY_PEER);
      }
    }
    // The release cannot go out any more; the disconnect still closes and succeeds.
    EXPECT_EQ(Kvapi_Finalize(slot), 0);
    std::lock_guard<std::mutex> g(g_m);
    // The finalize of a slot whose peer has gone must not raise a further alert.
    EXPECT_EQ(g_alerts.size(), c.alerts);
  }
  EXPECT_NE(Log().find("Failed to send RELEASE_SOCKET_ID_INDICATION L5 request to MocProxyAgent. \n"),
            std::string::npos);
}

}  // namespace
