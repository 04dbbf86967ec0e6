/*
 * Checks waits, mutex ownership, thread handles and resource lookup with real host threads.
 * Timeouts are measured on the virtual clock, which the fixture resets and a test advances by
 * hand, so a wait of five seconds ends within milliseconds. A test that advances the clock must
 * first see its waiter counted, or the deadline would be taken from the later time.
 */
#include "platform/win32/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sched/sched.h"

namespace {

class Win32Threads : public ::testing::Test {
 protected:
  void SetUp() override { sched::Reset(); }
};

TEST_F(Win32Threads, MultipleWaitAnswersLowestSignalledIndex) {
  HANDLE a = CreateEventA(nullptr, 0, 0, nullptr);
  HANDLE b = CreateEventA(nullptr, 1, 0, nullptr);
  HANDLE c = CreateEventA(nullptr, 0, 0, nullptr);
  HANDLE hs[] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_TIMEOUT);
  SetEvent(c);
  SetEvent(b);
  // Both b and c are set, yet index 1 wins and c is not consumed, which the later answer of index
  // 2 proves.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_OBJECT_0 + 1);  // manual reset stays set
  ResetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_TIMEOUT);  // auto reset taken
  for (HANDLE h : hs) CloseHandle(h);
}

TEST_F(Win32Threads, TimedWaitEndsWhenTheVirtualClockPassesItsDeadline) {
  HANDLE e = CreateEventA(nullptr, 0, 0, nullptr);
  // The start value differs from every wait result used here, so finding it later means the wait
  // has not returned.
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForMultipleObjects(1, &e, 0, 5000); });
  while (platform::win32::TimedWaiterCount() == 0) std::this_thread::yield();
  sched::AdvanceMs(4999);
  // The waiter polls in real time, so this pause gives it several chances to end too early at 4999
  // of 5000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(result.load(), 0xDEADu);
  sched::AdvanceMs(1);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  CloseHandle(e);
}

DWORD TakeAndEnd(LPVOID p) {
  HANDLE m = *static_cast<HANDLE*>(p);
  return WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0 ? 7 : 1;
}

TEST_F(Win32Threads, MutexIsRecursiveOwnedAndAbandonedWhenItsOwnerEnds) {
  HANDLE m = CreateMutexA(nullptr, 0, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  // Ownership belongs to the thread: with one of two holds left, another thread can neither take
  // nor release the mutex.
  std::thread other([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); EXPECT_FALSE(ReleaseMutex(m)); });
  other.join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));

  DWORD id = 0;
  // The thread takes m and ends without releasing it; its exit code 7 shows that it got the mutex.
  HANDLE t = CreateThread(nullptr, 0, TakeAndEnd, &m, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandonment reported once
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(m);
}

DWORD Nothing(LPVOID) { return 0; }

TEST_F(Win32Threads, PriorityIsRecordedAndItsFailureCanBeForced) {
  // The thread may already have ended when its priority is set; the open handle keeps its record
  // usable.
  HANDLE t = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  platform::win32::FailSetThreadPriority(true);
  EXPECT_FALSE(SetThreadPriority(t, THREAD_PRIORITY_NORMAL));
  platform::win32::FailSetThreadPriority(false);
  // The forced failure left the recorded value alone.
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  WaitForSingleObject(t, INFINITE);
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_FALSE(CloseHandle(t));
}

const char kText[] = "abc";

TEST_F(Win32Threads, ResourcesAreFoundByModuleTypeAndName) {
  platform::win32::RegisterResource(kText, "TXT", "#7", kText, 3);
  // Registration derives the module from the same address, so both sides agree on it.
  HMODULE self = platform::win32::ModuleOf(kText);
  HRSRC r = FindResourceA(self, "#7", "TXT");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(SizeofResource(self, r), 3u);
  EXPECT_EQ(LockResource(LoadResource(self, r)), kText);
  EXPECT_EQ(FindResourceA(self, "#8", "TXT"), nullptr);
  EXPECT_EQ(FindResourceA(nullptr, "#7", "TXT"), nullptr);
}

}  // namespace
