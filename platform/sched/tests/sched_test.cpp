/*
 * Drives the scheduler on its virtual clock and checks when timers, queued work and device events
 * run. The cases queue something, move time with calls such as AdvanceBy or Stall, or drain the
 * queue with RunPending, and compare what the callbacks recorded. The fixture resets the scheduler
 * around each case, so due times such as 10 or 200 count from a clock at zero. The last two cases
 * cover fatal misuse of the IRQL and of spin locks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/sched/sched.h"

namespace {

struct Recorder {
  std::vector<int>* order;
  int id;
  // Starts at a value Record replaces, so a check against 2 also fails when the callback never
  // ran.
  uint8_t irql_seen = 0xFF;
};

void Record(void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  r->order->push_back(r->id);
  r->irql_seen = sched::CurrentIrql();
}

class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override { sched::Reset(); }
  void TearDown() override { sched::Reset(); }
};

TEST_F(SchedTest, TimersFireInDueOrderTiesInSetOrder) {
  std::vector<int> order;
  Recorder a{&order, 1}, b{&order, 2}, c{&order, 3};
  sched::Timer* ta = sched::TimerCreate(Record, &a);
  sched::Timer* tb = sched::TimerCreate(Record, &b);
  sched::Timer* tc = sched::TimerCreate(Record, &c);
  sched::TimerSet(ta, 30, 0);
  sched::TimerSet(tb, 10, 0);
  sched::TimerSet(tc, 10, 0);
  // Nothing is due at tick 9; the second advance ends at 109 and passes all three timers.
  sched::AdvanceBy(9);
  EXPECT_TRUE(order.empty());
  sched::AdvanceBy(100);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(a.irql_seen, 2);  // callbacks run at dispatch level
  EXPECT_EQ(sched::Now(), 109);
  sched::TimerDestroy(ta);
  sched::TimerDestroy(tb);
  sched::TimerDestroy(tc);
}

TEST_F(SchedTest, CancelAndResetReplaceDueTime) {
  std::vector<int> order;
  Recorder a{&order, 1};
  sched::Timer* t = sched::TimerCreate(Record, &a);
  // The result tells whether the timer was already queued: false for the first set, true when 200
  // takes the place of 100.
  EXPECT_FALSE(sched::TimerSet(t, 100, 0));
  EXPECT_TRUE(sched::TimerSet(t, 200, 0));  // replaced
  sched::AdvanceTo(150);
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(sched::TimerCancel(t));
  EXPECT_FALSE(sched::TimerCancel(t));
  sched::AdvanceTo(300);
  EXPECT_TRUE(order.empty());
  sched::TimerDestroy(t);
}

TEST_F(SchedTest, PeriodicTimerRequeues) {
  std::vector<int> order;
  Recorder a{&order, 7};
  sched::Timer* t = sched::TimerCreate(Record, &a);
  sched::TimerSet(t, 10, 10);
  // Expiries at 10, 20, 30, 40 and 50 make five; the next, at 60, must vanish with the destroy.
  sched::AdvanceTo(55);
  EXPECT_EQ(order.size(), 5u);
  sched::TimerDestroy(t);
  sched::AdvanceTo(200);
  EXPECT_EQ(order.size(), 5u);
}

TEST_F(SchedTest, HeldExpiryIsOffTheQueueUntilReleased) {
  std::vector<int> order;
  Recorder a{&order, 1};
  sched::Timer* t = sched::TimerCreate(Record, &a);
  sched::TimerSet(t, 10, 0);
  sched::HoldTimerCallbacks(true);
  sched::AdvanceTo(20);
  EXPECT_EQ(sched::HeldTimerCount(), 1u);
  EXPECT_FALSE(sched::TimerCancel(t));  // already taken from the queue
  EXPECT_TRUE(order.empty());
  sched::ReleaseHeldTimers();
  EXPECT_EQ(order, std::vector<int>{1});
  sched::HoldTimerCallbacks(false);
  sched::TimerDestroy(t);
}

TEST_F(SchedTest, AutoReleasedHoldRunsOnLaterAdvance) {
  std::vector<int> order;
  Recorder a{&order, 1};
  sched::Timer* t = sched::TimerCreate(Record, &a);
  sched::TimerSet(t, 10, 0);
  sched::HoldTimerCallbacks(true, 50);
  sched::AdvanceTo(20);
  EXPECT_TRUE(order.empty());
  // No ReleaseHeldTimers here: the clock moving on is what lets the held callback run.
  sched::Sleep(10);  // 100 ticks: passes the release time
  EXPECT_EQ(order, std::vector<int>{1});
  sched::HoldTimerCallbacks(false);
  sched::TimerDestroy(t);
}

TEST_F(SchedTest, DestroyDropsHeldExpiry) {
  std::vector<int> order;
  Recorder a{&order, 1};
  sched::Timer* t = sched::TimerCreate(Record, &a);
  sched::TimerSet(t, 10, 0);
  sched::HoldTimerCallbacks(true);
  sched::AdvanceTo(20);
  // Destroying between expiry and release must drop the held entry, or the release would call back
  // for a timer that is gone.
  sched::TimerDestroy(t);
  sched::ReleaseHeldTimers();
  EXPECT_TRUE(order.empty());
}

TEST_F(SchedTest, ProcessorWorkWaitsWhileAtDispatchButDeviceEventsRun) {
  int work = 0, dev = 0;
  sched::QueueWorkAt(10, 2, [&] { work++; });
  sched::ScheduleDeviceEvent(10, [&] { dev++; });
  sched::SetCurrentIrql(2);
  // Both entries are due at 10 and the stall passes that, so only the IRQL of 2 holds the work
  // back.
  sched::Stall(5);  // 50 ticks
  EXPECT_EQ(dev, 1);
  EXPECT_EQ(work, 0);
  sched::SetCurrentIrql(0);
  sched::RunPending();
  EXPECT_EQ(work, 1);
}

TEST_F(SchedTest, ThreadedModeRunsWorkOnWorkers) {
  sched::Reset(sched::Mode::Threaded, 4);
  // Workers increment this concurrently through a reference, so it is atomic, and WaitIdle must
  // come before it is read or goes out of scope.
  std::atomic<int> n{0};
  for (int i = 0; i < 100; i++) sched::QueueWork(2, [&] { n++; });
  sched::WaitIdle();
  EXPECT_EQ(n.load(), 100);
}

}  // namespace

namespace {

// Routines that come back otherwise than they were entered: each one's runner is fatal.
TEST_F(SchedTest, RoutinesMustReturnAsEntered) {
  struct Case {
    const char* name;
    void (*queue)();
    const char* message;
  };
  // Static, so the captureless lambdas below can name them and still convert to plain function
  // pointers.
  static auto lowers = [] { sched::SetCurrentIrql(0); };
  static auto raises = [] { sched::SetCurrentIrql(5); };
  static auto keeps_lock = [] { sched::NoteSpinLockAcquired(); };
  const Case cases[] = {
      {"DPC lowers", [] { sched::QueueWork(2, lowers); }, "DPC returned at IRQL 0; it was entered at IRQL 2"},
      {"DPC keeps a lock", [] { sched::QueueWork(2, keeps_lock); },
       "DPC returned at IRQL 2 holding 1 spin locks; it was entered holding 0"},
      {"work item raises", [] { sched::QueueWork(0, raises); },
       "work item returned at IRQL 5; it was entered at IRQL 0"},
      {"work item keeps a lock",
       [] {
         sched::QueueWork(0, [] {
           sched::SetCurrentIrql(2);
           sched::NoteSpinLockAcquired();
         });
       },
       "work item returned at IRQL 2"},
      {"timer callback lowers",
       [] { sched::TimerSet(sched::TimerCreate([](void*) { lowers(); }, nullptr), 0, 0); },
       "timer callback returned at IRQL 0; it was entered at IRQL 2"},
      {"timer callback keeps a lock",
       [] { sched::TimerSet(sched::TimerCreate([](void*) { keeps_lock(); }, nullptr), 0, 0); },
       "timer callback returned at IRQL 2 holding 1 spin locks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so queueing inside it leaves this process's scheduler
    // untouched for the next case.
    EXPECT_DEATH(
        {
          c.queue();
          sched::RunPending();
        },
        c.message);
  }
}

TEST_F(SchedTest, LoweringBelowDispatchWithALockHeldIsFatal) {
  auto lower_holding = [] {
    sched::SetCurrentIrql(2);
    sched::NoteSpinLockAcquired();
    sched::SetCurrentIrql(0);
  };
  EXPECT_DEATH(lower_holding(), "IRQL lowered from 2 to 0 while the thread holds 1 spin locks");
  // The fatal lowering happened in the child, so this process is still at IRQL 0 with no lock
  // held.
  sched::SetCurrentIrql(2);
  sched::NoteSpinLockAcquired();
  sched::SetCurrentIrql(5);  // raising, and coming back to dispatch, are allowed
  sched::SetCurrentIrql(2);
  // Released before the step to 0, which would otherwise be the fatal lowering above.
  sched::NoteSpinLockReleased();
  sched::SetCurrentIrql(0);
  EXPECT_EQ(sched::HeldSpinLockCount(), 0u);
}

}  // namespace
