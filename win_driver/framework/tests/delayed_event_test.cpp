/*
 * Tests events that are posted now and delivered later by a timer, on a simulated clock that moves
 * when a test advances it or when the code under test waits. A test posts through a short-lived
 * flow, advances the clock and compares the handler calls recorded in world_ with what is due.
 * Cancelling is tried on queued timers, from inside a handler, and against an expiry whose
 * callback is held back between leaving the queue and running. The remaining tests cover failed
 * allocations, refused posts and the clean-up of timers at destruction.
 */
#include "win_driver/framework/tests/flow_fixture.h"

namespace flowtest {
namespace {

class DelayedEventTest : public FlowFixture {
 protected:
  // The order matters: the base resets the clock and the world, Build makes the event manager, and
  // the timers and subscriptions then go into it. Service 1 hears every id from 1 to 15, while
  // service 2 hears nothing unless a test subscribes it.
  void SetUp() override {
    FlowFixture::SetUp();
    ASSERT_EQ(Build(2), NDIS_STATUS_SUCCESS);
    for (ULONG e = 1; e < kEventCount; e++) ASSERT_EQ(emInitializeTimerForEvent(em(), e), NDIS_STATUS_SUCCESS);
    for (ULONG e = 1; e < kEventCount; e++) Subscribe(e, 1);
  }
  // Posts from a flow of its own, as a service does.
  NDIS_STATUS Post(ULONG event, ULONG delayMs, ULONG periodic, const std::string& data = "") {
    // This flow is gone before the delay ends, so the event has to outlive it; the timer's
    // pendingCopy holds what is still due.
    FlowContext* f = cfConstruct(fp_);
    if (!f) return NDIS_STATUS_RESOURCES;
    NDIS_STATUS st = cfCreateAndPostDelayedEvent(f, event, data.empty() ? nullptr : const_cast<char*>(data.data()),
                                                 static_cast<ULONG>(data.size()), delayMs, periodic);
    cfDestruct(f);
    return st;
  }
  // Returns void because ASSERT_NE leaves the function with a plain return.
  void Cancel(ULONG event) {
    FlowContext* f = cfConstruct(fp_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cfCancelDelayedEvent(f, event), NDIS_STATUS_SUCCESS);
    cfDestruct(f);
  }
  EventTimer* Timer(ULONG event) { return em()->timers[event]; }
};

TEST_F(DelayedEventTest, RepostReplacesThePendingEventAndRestartsTheDelay) {
  ASSERT_EQ(Post(3, 100, 0, "first"), NDIS_STATUS_SUCCESS);
  sched::AdvanceMs(50);
  ASSERT_EQ(Post(3, 100, 0, "second"), NDIS_STATUS_SUCCESS);
  // The clock is now at 149 ms. The first post would have fired at 100, and the second is due at
  // 50 + 100 = 150.
  sched::AdvanceMs(99);
  EXPECT_TRUE(world_.calls.empty());
  sched::AdvanceMs(1);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{1, 3, 1, "second"}}));
  sched::AdvanceMs(1000);
  EXPECT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(Timer(3)->pendingCopy, nullptr);
}

// Kept in 32 bits, 5,000,000,000 units would wrap to 705,032,704, and the event would fire after
// about 70.5 s instead of 500 s.
TEST_F(DelayedEventTest, LongDelaysDoNotWrap) {
  ASSERT_EQ(Post(2, 500000, 0), NDIS_STATUS_SUCCESS);  // 5e9 units of 100 ns
  sched::AdvanceMs(499999);
  EXPECT_TRUE(world_.calls.empty());
  sched::AdvanceMs(1);
  EXPECT_EQ(world_.calls.size(), 1u);
}

TEST_F(DelayedEventTest, PeriodicTimerFiresUntilCancelledAlsoFromItsOwnHandler) {
  ASSERT_EQ(Post(4, 10, 1), NDIS_STATUS_SUCCESS);
  // Expiries at 10, 20 and 30 ms give three calls; the next would come at 40.
  sched::AdvanceMs(35);
  EXPECT_EQ(world_.calls.size(), 3u);
  Cancel(4);
  sched::AdvanceMs(100);
  EXPECT_EQ(world_.calls.size(), 3u);
  EXPECT_EQ(Timer(4)->pendingCopy, nullptr);

  world_.calls.clear();
  int n = 0;
  world_.behaviour[{1, 5}] = [&](MacService*, FlowContext* f, MacEvent*) {
    // The second run, at 20 ms, cancels its own timer, so the remaining 80 ms must add no call.
    // The zero counts below show that this cancel left no expiry to wait for.
    if (++n == 2) {
      EXPECT_EQ(cfCancelDelayedEvent(f, 5), NDIS_STATUS_SUCCESS);
    }
    return NDIS_STATUS_SUCCESS;
  };
  ASSERT_EQ(Post(5, 10, 1), NDIS_STATUS_SUCCESS);
  sched::AdvanceMs(100);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(em()->pendingCancelCount, 0);
  EXPECT_EQ(Timer(5)->cancelPending, 0u);
}

TEST_F(DelayedEventTest, CancelThatRacesTheExpiryDropsTheEvent) {
  // Held callbacks stand for the moment when a timer has left the queue but its routine has not
  // begun, too late for a cancel to take it out.
  sched::HoldTimerCallbacks(true);
  ASSERT_EQ(Post(6, 10, 0, "x"), NDIS_STATUS_SUCCESS);
  sched::AdvanceMs(10);
  ASSERT_EQ(sched::HeldTimerCount(), 1u);  // taken from the queue, callback not entered
  Cancel(6);
  Cancel(6);  // counted once
  EXPECT_EQ(em()->pendingCancelCount, 1);
  EXPECT_EQ(Timer(6)->cancelPending, 1u);

  // A post meanwhile is refused visibly.
  const ULONG64 crumbs = dbgLogTotalBreadcrumbs();
  // While the cancel is outstanding, a new post would be mistaken for the one to be dropped, so
  // the timer must not be armed again yet.
  EXPECT_EQ(Post(6, 10, 0), NDIS_STATUS_FAILURE);
  EXPECT_GT(dbgLogTotalBreadcrumbs(), crumbs);
  EXPECT_TRUE(dbgLogHasBreadcrumb("emSetTimerForEvent"));

  sched::HoldTimerCallbacks(false);
  // The late callback runs now. It must deliver nothing and settle the pending cancel, after which
  // the timer accepts the post of "y".
  sched::ReleaseHeldTimers();
  EXPECT_TRUE(world_.calls.empty());
  EXPECT_EQ(em()->pendingCancelCount, 0);
  EXPECT_EQ(Timer(6)->pendingCopy, nullptr);
  ASSERT_EQ(Post(6, 10, 0, "y"), NDIS_STATUS_SUCCESS);
  sched::AdvanceMs(10);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{1, 6, 1, "y"}}));
}

TEST_F(DelayedEventTest, CancelAllWaitsForARacedCallback) {
  ASSERT_EQ(Post(1, 10, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Post(2, 50, 0), NDIS_STATUS_SUCCESS);
  // Event 1 is taken at 10 ms and its callback enters at 45, so the cancel has to wait across that
  // gap. Event 2, due at 50, is still queued and can be removed directly.
  sched::HoldTimerCallbacks(true, 35 * sched::kTicksPerMs);  // enters 35 ms after being taken
  sched::AdvanceMs(10);
  ASSERT_EQ(sched::HeldTimerCount(), 1u);
  EXPECT_EQ(emCancelAllTimersSync(em()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sched::HeldTimerCount(), 0u);
  EXPECT_EQ(em()->pendingCancelCount, 0);
  sched::HoldTimerCallbacks(false);
  sched::AdvanceMs(1000);
  EXPECT_TRUE(world_.calls.empty());
  for (ULONG e = 1; e < kEventCount; e++) EXPECT_EQ(Timer(e)->pendingCopy, nullptr) << e;
}

TEST_F(DelayedEventTest, CancelAllDoesNotBusyWaitAtDispatchLevel) {
  sched::HoldTimerCallbacks(true);
  ASSERT_EQ(Post(1, 10, 0), NDIS_STATUS_SUCCESS);
  sched::AdvanceMs(10);
  KIRQL old;
  // A thread at DISPATCH_LEVEL may not sleep, so the call has to report that a callback is
  // outstanding and return with the clock unmoved.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const sched::Ticks before = sched::Now();
  EXPECT_EQ(emCancelAllTimersSync(em()), NDIS_STATUS_PENDING);
  EXPECT_EQ(sched::Now(), before);
  KeLowerIrql(old);
  // Destruction discards the held expiry instead of letting it touch freed memory.
  fpDestruct(fp_);
  // Cleared so that TearDown does not destroy the flow processor a second time.
  fp_ = nullptr;
  EXPECT_EQ(sched::HeldTimerCount(), 0u);
  sched::ReleaseHeldTimers();
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(DelayedEventTest, CancelAllGivesUpAfterItsBoundAndDestructionStaysSafe) {
  sched::HoldTimerCallbacks(true);  // the raced callback never comes on its own
  ASSERT_EQ(Post(7, 10, 1), NDIS_STATUS_SUCCESS);
  sched::AdvanceMs(10);
  const sched::Ticks before = sched::Now();
  EXPECT_EQ(emCancelAllTimersSync(em()), NDIS_STATUS_FAILURE);
  // 10,000 steps of 10 ms, then one more after giving up.
  EXPECT_EQ(sched::Now() - before, 10001 * 10 * sched::kTicksPerMs);
  // A breadcrumb every 1,000 steps and one for giving up.
  std::vector<BreadcrumbEntry> ring(kBreadcrumbRingSize);
  const ULONG n = dbgLogSnapshot(ring.data(), kBreadcrumbRingSize, nullptr);
  int waits = 0;
  // Matching on the function name keeps other breadcrumbs out of the count: 10,000 / 1,000 = 10
  // while waiting, plus 1 at the end.
  for (ULONG i = 0; i < n; i++) waits += std::strcmp(ring[i].function, "emCancelAllTimersSync") == 0;
  EXPECT_EQ(waits, 11);
  fpDestruct(fp_);
  fp_ = nullptr;
  EXPECT_EQ(sched::HeldTimerCount(), 0u);
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(DelayedEventTest, LostExpiryIsVisibleAndAPeriodicTimerStaysArmed) {
  const std::string big(10000, 'b');  // its clone needs a pool chunk beyond the first
  ASSERT_EQ(Post(8, 10, 1, big), NDIS_STATUS_SUCCESS);
  // Every driver allocation fails while the first expiry runs, so its event cannot be cloned. The
  // faults are cleared before the next period, and the delivery at 20 ms shows that the timer was
  // armed again regardless.
  platform::PoolFailAllocations(UINT64_MAX, kTagDriver);
  sched::AdvanceMs(10);
  platform::PoolClearFaults();
  EXPECT_TRUE(world_.calls.empty());
  EXPECT_TRUE(dbgLogHasBreadcrumb("emDelayedEventRoutine"));
  sched::AdvanceMs(10);
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls[0].data, big);
  Cancel(8);

  // A one-shot expiry that is lost leaves the timer idle, so that no later cancel
  // waits for a callback that will never come.
  ASSERT_EQ(Post(9, 10, 0, big), NDIS_STATUS_SUCCESS);
  platform::PoolFailAllocations(UINT64_MAX, kTagDriver);
  sched::AdvanceMs(10);
  platform::PoolClearFaults();
  EXPECT_EQ(Timer(9)->pendingCopy, nullptr);
  Cancel(9);
  EXPECT_EQ(em()->pendingCancelCount, 0);
  EXPECT_EQ(emCancelAllTimersSync(em()), NDIS_STATUS_SUCCESS);
}

TEST_F(DelayedEventTest, PostAfterHaltBeganAndWithoutTimerIsRefused) {
  FlowContext* f = cfConstruct(fp_);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(cfPostDelayedEvent(f, nullptr, 10, 0), WDRV_STATUS_BAD_ARGUMENT);
  cfDestruct(f);
  // An event id without a timer: nothing armed, nothing touched.
  EventTimer* t = Timer(10);
  // The slot is emptied only for this one post and then restored, so that the timer is still found
  // at destruction.
  em()->timers[10] = nullptr;
  const ULONG64 crumbs = dbgLogTotalBreadcrumbs();
  EXPECT_EQ(Post(10, 10, 0), NDIS_STATUS_FAILURE);
  EXPECT_GT(dbgLogTotalBreadcrumbs(), crumbs);
  em()->timers[10] = t;

  // The same post is refused with the flag at 0 and accepted with it back at 1, which pins the
  // refusal on the flag.
  fp_->timersAllowed = 0;
  EXPECT_EQ(Post(10, 10, 0), NDIS_STATUS_FAILURE);
  fp_->timersAllowed = 1;
  EXPECT_EQ(Post(10, 10, 0), NDIS_STATUS_SUCCESS);
  Cancel(10);

  // The last valid id has a slot of its own; the event-id count is no id.
  EXPECT_EQ(emInitializeTimerForEvent(em(), kEventCount), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(emInitializeTimerForEvent(em(), 0), WDRV_STATUS_BAD_ARGUMENT);
  // Repeating the set-up of an existing timer succeeds, so callers need not track which ids are
  // done.
  EXPECT_EQ(emInitializeTimerForEvent(em(), kEventCount - 1), NDIS_STATUS_SUCCESS);  // already there
  ASSERT_EQ(Post(kEventCount - 1, 1, 0), NDIS_STATUS_SUCCESS);
  sched::AdvanceMs(1);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{kEventCount - 1}));
}

TEST_F(DelayedEventTest, DelayedFlowRunsWithTheEventsFlag) {
  Subscribe(11, 2);
  // Service 1 posts event 12 and then fails. The expected list holds 11 once and no 12, so the
  // failure must end that flow before service 2 gets event 11 and before event 12 runs. Event 13,
  // in a flow of its own, is unaffected.
  world_.behaviour[{1, 11}] = [](MacService*, FlowContext* f, MacEvent*) {
    cfCreateAndPostEvent(f, 12, 0, nullptr, 0);
    return NDIS_STATUS_FAILURE;
  };
  FlowContext* f = cfConstruct(fp_);
  ASSERT_EQ(cfCreateAndPostDelayedEvent(f, 11, 1, nullptr, 0, 5, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(cfCreateAndPostDelayedEvent(f, 13, nullptr, 0, 5, 0), NDIS_STATUS_SUCCESS);
  cfDestruct(f);
  sched::AdvanceMs(5);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{11, 13}));
  EXPECT_EQ(fp_->activeFlows, 0);
}

TEST_F(DelayedEventTest, TimerObjectsAreAllocatedForTheAdapterWithTheirTag) {
  // One block for each id from 1 to 15; id 0 has no timer.
  EXPECT_EQ(platform::PoolOutstanding(kTagTimer).blocks, kEventCount - 1);
  EXPECT_EQ(Timer(3)->eventManager, em());
  EXPECT_EQ(Timer(3)->eventId, 3u);
}

}  // namespace
}  // namespace flowtest
