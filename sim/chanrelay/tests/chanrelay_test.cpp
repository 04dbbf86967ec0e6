// The simulated channel-relay library against the simulated stack: no handler call
// after Disconnect returns (also from a handler's own thread), reply sizes as sent, the
// trace file.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/chanrelay/chanrelay.h"
#include "sim/chanrelay/wimax_stack.h"

namespace fs = std::filesystem;

namespace {

// The handlers run on the relay's receive thread while the test thread polls these counters, so
// they are atomic.
std::atomic<int> g_messages{0};
// Set only once disconnect has returned; a Counting call that sees it true is by definition a late
// one.
std::atomic<bool> g_after_disconnect{false};
std::atomic<int> g_late_calls{0};
// The connection a self-closing handler is to disconnect. The handler sets it back to null, so a
// second message or event does not disconnect the same connection again. SetUp leaves it alone.
void* g_self = nullptr;

void Counting(void*, uint32_t, uint32_t, const void*, uint32_t, uint32_t* id, void*, uint32_t* len) {
  g_messages++;
  if (g_after_disconnect) g_late_calls++;
  *id = 0;
  *len = 0;
}
void SelfClosing(void*, uint32_t, uint32_t, const void*, uint32_t, uint32_t* id, void*, uint32_t* len) {
  g_messages++;
  if (g_self) {
    CHAN_RELAY_GetServiceDispatcherFunctions()->disconnect(g_self);
    g_self = nullptr;
  }
  *id = 0;
  *len = 0;
}
// Counts an event in the same counter as a late message, so a test that passes this handler and
// expects zero late calls also checks that no event was raised.
void NoEvent(void*, uint32_t, void*, void*) { g_late_calls++; }
void SelfClosingEvent(void*, uint32_t, void*, void*) {
  if (g_self) {
    CHAN_RELAY_GetServiceDispatcherFunctions()->disconnect(g_self);
    g_self = nullptr;
  }
}

// Gives each test its own directory, socket and running stack. The environment variable that names
// the socket is set before a test connects, since connect finds the stack through it.
class ChanRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay's controls and the counters are global to the process, so what an earlier test
    // left in them has to be cleared here.
    ChanRelaySim_Reset();
    g_messages = 0;
    g_late_calls = 0;
    g_after_disconnect = false;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/chanrelay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    stack_ = std::make_unique<sim::chanrelay::WimaxStack>((root_ / "s.sock").string());
    ASSERT_TRUE(stack_->Start());
    ::setenv("CHANRELAY_STACK_SOCKET", stack_->SocketPath().c_str(), 1);
    d_ = CHAN_RELAY_GetServiceDispatcherFunctions();
  }
  void TearDown() override {
    EXPECT_EQ(ChanRelaySim_OpenConnections(), 0u);
    // Stop joins the stack's threads and unlinks the socket before the directory that holds it is
    // removed.
    stack_->Stop();
    ::unsetenv("CHANRELAY_STACK_SOCKET");
    fs::remove_all(root_);
  }
  fs::path root_;
  std::unique_ptr<sim::chanrelay::WimaxStack> stack_;
  ChanRelayDispatcher* d_ = nullptr;
};

TEST_F(ChanRelayTest, NoHandlerRunsOnceDisconnectHasReturned) {
  void* conn = nullptr;
  ASSERT_EQ(d_->connect(nullptr, Counting, NoEvent, nullptr, 0, &conn), 0u);
  // The stack accepts on a thread of its own, so connect can return first. Until the session is
  // listed, SendIndication(0, ...) would return false and send nothing.
  ASSERT_TRUE(stack_->WaitUntil([&] { return stack_->Sessions() == 1; }));
  std::atomic<bool> stop{false};
  // Sends without pause, also across the disconnect, so that messages are likely to be under way
  // at the moment the connection closes.
  std::thread flood([&] {
    while (!stop) stack_->SendIndication(0, std::vector<uint8_t>(40, 1));
  });
  ASSERT_TRUE(stack_->WaitUntil([] { return g_messages > 20; }));
  EXPECT_EQ(d_->disconnect(conn), 0u);
  // Raised after disconnect has returned, so a handler call that overlaps the disconnect itself is
  // not counted as late.
  g_after_disconnect = true;
  ASSERT_TRUE(stack_->WaitUntil([&] { return stack_->IndicationAnswers().size() > 0; }));
  stop = true;
  flood.join();
  EXPECT_EQ(g_late_calls, 0);
  EXPECT_EQ(d_->disconnect(conn), 1u);  // no longer a connection
}

TEST_F(ChanRelayTest, DisconnectFromTheHandlersOwnThread) {
  void* conn = nullptr;
  ASSERT_EQ(d_->connect(nullptr, SelfClosing, NoEvent, nullptr, 0, &conn), 0u);
  // Must be set before the indication goes out, because the handler reads it on the receive
  // thread.
  g_self = conn;
  ASSERT_TRUE(stack_->WaitUntil([&] { return stack_->Sessions() == 1; }));
  stack_->SendIndication(0, {1});
  ASSERT_TRUE(stack_->WaitUntil([] { return ChanRelaySim_OpenConnections() == 0; }));
  EXPECT_EQ(g_late_calls, 0);  // a close this side asked for raises no event
}

TEST_F(ChanRelayTest, DisconnectFromTheEventHandlerFreesTheConnection) {
  void* conn = nullptr;
  ASSERT_EQ(d_->connect(nullptr, Counting, SelfClosingEvent, nullptr, 0, &conn), 0u);
  g_self = conn;
  ASSERT_TRUE(stack_->WaitUntil([&] { return stack_->Sessions() == 1; }));
  ASSERT_TRUE(stack_->Close(0, 3));
  // The event is counted after its handler returns, and the record is freed by the reader later
  // still, so the two are awaited in that order.
  ASSERT_TRUE(stack_->WaitUntil([] { return ChanRelaySim_EventsDelivered() == 1; }));
  EXPECT_TRUE(stack_->WaitUntil([] { return ChanRelaySim_ConnectionRecords() == 0; }));
}

// Requests in flight on other threads while the connection closes: each returns, none
// touches the record after Disconnect has freed it.
TEST_F(ChanRelayTest, DisconnectWaitsForRequestsInFlight) {
  for (int round = 0; round < 20; ++round) {
    void* conn = nullptr;
    ASSERT_EQ(d_->connect(nullptr, Counting, NoEvent, nullptr, 0, &conn), 0u);
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([&] {
        uint8_t ask = 1, reply[1];
        uint32_t id = 0, size = 1;
        // Agent 7 answers message 1000 with one byte, which fits reply. The loop ends at the first
        // status other than 0, which is what the closing connection gives.
        while (d_->sendReceiveMessage(conn, 7, 1000, &ask, 1, &id, reply, &size) == 0) {
          sent++;
          // The size goes in as the buffer's capacity and comes out as the reply's length, so it
          // is set again before the next call.
          size = 1;
        }
      });
    while (sent < 4 + round) std::this_thread::yield();
    // The close comes after at least 4 + round replies, 4 in the first round and 23 in the last,
    // so it meets the senders at varying points.
    EXPECT_EQ(d_->disconnect(conn), 0u);
    for (auto& t : senders) t.join();
  }
  EXPECT_EQ(ChanRelaySim_ConnectionRecords(), 0u);
}

TEST_F(ChanRelayTest, ReplySizeIsWhatTheAgentSentAndTracesAppendLines) {
  sim::chanrelay::StackScript script;
  // Two reply bytes against a buffer of one: the size comes back as 2, the count the stack sent,
  // while only the first byte is checked.
  script.socketIdReply = [](uint8_t) { return std::vector<uint8_t>{7, 8}; };
  stack_->SetScript(script);
  void* conn = nullptr;
  ASSERT_EQ(d_->connect(nullptr, Counting, NoEvent, nullptr, 0, &conn), 0u);
  uint8_t ask = 3, reply[1] = {0};
  uint32_t id = 0, size = 1;
  EXPECT_EQ(d_->sendReceiveMessage(conn, 7, 1000, &ask, 1, &id, reply, &size), 0u);
  EXPECT_EQ(id, 1001u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(reply[0], 7);
  EXPECT_EQ(d_->sendReceiveMessage(conn, 9, 9, &ask, 1, &id, reply, &size), 1u);  // no such agent
  d_->disconnect(conn);
  EXPECT_EQ(d_->sendReceiveMessage(conn, 7, 1000, &ask, 1, &id, reply, &size), kChanRelayNotConnected);

  const fs::path trace = root_ / "trace.txt";
  ::setenv("CHANRELAY_TRACE_FILE", trace.c_str(), 1);
  // Covers a hexadecimal number, a UTF-16 string, a negative number and a literal percent sign.
  // The mask is printed in decimal, so 0x200000 appears as 2097152.
  TraceAgent_WriteTrace(0x200000, 32, u"relay.cpp", u"MOC_ConnectEx", 12, u"finished OK. Conn=%x %s %d%%", 0xABu,
                        u"w", -1);
  ::unsetenv("CHANRELAY_TRACE_FILE");
  std::stringstream ss;
  ss << std::ifstream(trace).rdbuf();
  EXPECT_EQ(ss.str(), "2097152 32 relay.cpp MOC_ConnectEx 12: finished OK. Conn=ab w -1%\n");
}

}  // namespace
