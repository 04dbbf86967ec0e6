/*
 * Runs the broadcast and async listeners on real threads, while the timeouts follow a simulated
 * clock that the tests move by hand. The callbacks run on the listener threads and record what
 * they get in globals, which the fixture clears before each test. A test raises events or moves
 * the clock, waits until the thread has ended or the record has filled, and then compares the
 * records and the thread's exit code. Reading the records before such a wait would race with the
 * callbacks.
 */
#include "wimax/sorv/listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"

namespace {

// Guards the three record vectors, which listener threads append to. The fetch counter is atomic
// instead, so a test can poll it without the lock.
std::mutex g_m;
std::vector<std::vector<uint8_t>> g_broadcasts;
struct AsyncCall {
  uint32_t seq, error, size;
};
std::vector<AsyncCall> g_async;
std::vector<uint32_t> g_freed;
std::atomic<int> g_fetches{0};

int OnBroadcast(int32_t, uint8_t* buffer, uint32_t size) {
  std::lock_guard<std::mutex> g(g_m);
  g_broadcasts.emplace_back(buffer, buffer + size);
  return 1;
}
int OnData(int32_t, uint32_t seq, uint32_t error, uint8_t*, uint32_t size) {
  std::lock_guard<std::mutex> g(g_m);
  g_async.push_back({seq, error, size});
  return 1;
}
// Calls alternate: the first, third and so on hand out three bytes, the others report that nothing
// is left. One data event therefore leads to one delivery and then an empty fetch, which ends the
// round.
int OnFetch(int32_t, HANDLE, uint32_t, uint8_t** buffer, uint32_t* size) {
  if (g_fetches++ % 2) return LISTENER_FETCH_EMPTY;
  *buffer = new uint8_t[3]{1, 2, 3};
  *size = 3;
  return LISTENER_FETCH_DATA;
}
int OnFree(int32_t, uint32_t seq) {
  std::lock_guard<std::mutex> g(g_m);
  g_freed.push_back(seq);
  return 1;
}

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::win32::RegistryReset();
    std::lock_guard<std::mutex> g(g_m);
    g_broadcasts.clear();
    g_async.clear();
    g_freed.clear();
    g_fetches = 0;
  }
  struct Thread {
    HANDLE data, stop, handle;
  };
  // The data and stop events are auto-reset and start unsignalled, and each thread has its own
  // pair, while the general stop event is shared and comes from the test. The checks are EXPECT
  // because an ASSERT needs a function that returns void.
  Thread Start(AsyncListener& l, uint32_t seq, HANDLE general, bool forever) {
    Thread t{CreateEventA(nullptr, 0, 0, nullptr), CreateEventA(nullptr, 0, 0, nullptr), nullptr};
    l.init(3, OnData, OnFetch, OnFree, seq, t.data, t.stop, general, 0);
    EXPECT_EQ(l.startListen(&t.handle, new AsyncListenerThreadParams{seq, t.data, t.stop, general, &l, forever}),
              LISTENER_STARTED);
    EXPECT_EQ(GetThreadPriority(t.handle), THREAD_PRIORITY_HIGHEST);
    return t;
  }
  // The thread waits on these events, so they are closed only after it has ended. A finished
  // thread's handle stays signalled, so a test that has already waited on it passes here at once.
  static void End(Thread& t) {
    EXPECT_EQ(WaitForSingleObject(t.handle, INFINITE), WAIT_OBJECT_0);
    for (HANDLE h : {t.data, t.stop, t.handle}) CloseHandle(h);
  }
  static DWORD Exit(HANDLE h) {
    DWORD c = 0;
    GetExitCodeThread(h, &c);
    return c;
  }
};

// Both records go in before startListen, so the queue has to hold them until the thread exists.
TEST_F(ListenersTest, TwoBroadcastsQueuedBeforeTheThreadRunsArriveInOrder) {
  BroadcastListener b;
  HANDLE data, stop;
  HANDLE general = CreateEventA(nullptr, 1, 0, nullptr);
  ASSERT_EQ(b.init(1, OnBroadcast, &data, &stop, general), LISTENER_INIT_DONE);
  const uint8_t r1[] = {1, 1}, r2[] = {2};
  EXPECT_EQ(b.recvData(r1, 2), LISTENER_RECV_DONE);
  EXPECT_EQ(b.recvData(r2, 1), LISTENER_RECV_DONE);
  ASSERT_EQ(b.startListen(), LISTENER_STARTED);
  // The lock is taken afresh on each pass, which lets the callback in between two looks at the
  // size.
  while (true) {
    std::lock_guard<std::mutex> g(g_m);
    if (g_broadcasts.size() == 2) break;
  }
  EXPECT_EQ(g_broadcasts[0], std::vector<uint8_t>({1, 1}));
  EXPECT_EQ(g_broadcasts[1], std::vector<uint8_t>({2}));
  EXPECT_EQ(b.stopListen(), LISTENER_STOPPED);
  EXPECT_EQ(b.shutdown(), LISTENER_SHUTDOWN_DONE);  // again: nothing left to close
  CloseHandle(general);
}

TEST_F(ListenersTest, TimedOutAsyncThreadReportsErrorTwoFreesAndExitsZero) {
  AsyncListener l;
  l.mRxWaitTimeout = 5000;
  HANDLE general = CreateEventA(nullptr, 1, 0, nullptr);
  Thread t = Start(l, 4, general, false);
  while (platform::win32::TimedWaiterCount() == 0) std::this_thread::yield();
  // The loop above has seen the thread enter its timed wait. Moving the clock earlier could let
  // the 5,000 ms pass before the wait had begun, and the thread would then never time out.
  sched::AdvanceMs(5000);
  EXPECT_EQ(WaitForSingleObject(t.handle, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(Exit(t.handle), 0u);
  ASSERT_EQ(g_async.size(), 1u);
  EXPECT_EQ(g_async[0].seq, 4u);
  EXPECT_EQ(g_async[0].error, 2u);
  EXPECT_EQ(g_async[0].size, 0u);
  EXPECT_EQ(g_freed, std::vector<uint32_t>({4}));
  End(t);
  CloseHandle(general);
}

TEST_F(ListenersTest, WaitForeverThreadDeliversDataAndEndsOnlyOnItsStopEvent) {
  AsyncListener l;
  l.mRxWaitTimeout = 10;
  HANDLE general = CreateEventA(nullptr, 1, 0, nullptr);
  Thread t = Start(l, 6, general, true);
  SetEvent(t.data);
  // Far more than the 10 ms timeout passes, yet a thread started with forever set must not end
  // because of it.
  sched::AdvanceMs(100000);
  while (g_fetches.load() < 2) std::this_thread::yield();
  // A wait of zero only looks at the handle: WAIT_TIMEOUT means the thread is still running.
  EXPECT_EQ(WaitForSingleObject(t.handle, 0), WAIT_TIMEOUT);
  SetEvent(t.stop);
  EXPECT_EQ(WaitForSingleObject(t.handle, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(Exit(t.handle), 1u);
  ASSERT_EQ(g_async.size(), 1u);
  EXPECT_EQ(g_async[0].error, 0u);
  EXPECT_EQ(g_async[0].size, 3u);
  End(t);
  CloseHandle(general);
}

TEST_F(ListenersTest, GeneralStopEndsEveryAsyncThreadWithCodeTwo) {
  AsyncListener l;
  HANDLE general = CreateEventA(nullptr, 1, 0, nullptr);
  Thread ts[3] = {Start(l, 1, general, true), Start(l, 2, general, true), Start(l, 3, general, true)};
  // The general event is manual-reset, so one SetEvent reaches all three threads. An auto-reset
  // event would release a single waiter.
  SetEvent(general);
  for (Thread& t : ts) {
    EXPECT_EQ(WaitForSingleObject(t.handle, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(Exit(t.handle), 2u);
    End(t);
  }
  // The threads end in no fixed order, so the freed numbers are sorted before the comparison.
  std::sort(g_freed.begin(), g_freed.end());
  EXPECT_EQ(g_freed, std::vector<uint32_t>({1, 2, 3}));
  CloseHandle(general);
}

}  // namespace
