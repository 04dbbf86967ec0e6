// Several threads start flows on one flow processor while periodic and one-shot timers
// fire on the scheduler's workers; destruction then waits for the flows still running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win_driver/framework/flow.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kEvents = 16;
constexpr ULONG kServices = 4;
constexpr int kThreads = 4;
constexpr int kFlowsPerThread = 1500;

enum : ULONG {
  kEvStart = 1,
  kEvPosted = 2,
  kEvNested = 3,
  kEvOneShot = 4,
  kEvInner = 5,
  kEvPeriodicFast = 6,
  kEvPeriodicSlow = 7,
  kEvLast = 9,
};

struct Counters {
  std::atomic<long> start{0}, posted{0}, nested{0}, oneShot{0}, inner{0}, fast{0}, slow{0};
  std::atomic<long> refusedPosts{0};  // posts that met a cancellation racing an expiry
  std::atomic<int> inLast{0}, lastDone{0};
  std::atomic<bool> destructing{false};
  std::atomic<int> freed{0};
};
Counters* g;

NDIS_STATUS OnStart(MacService* s, FlowContext* f, MacEvent* e) {
  g->start++;
  if (s->serviceId == 1) {
    auto* scratch = static_cast<char*>(cfAllocate(f, 200));
    if (scratch) scratch[0] = 'a';
    cfCreateAndPostEvent(f, kEvPosted, 0, scratch, 200);
  } else if (s->serviceId == 2) {
    cfCreateAndPostEvent(f, kEvNested, 0, nullptr, 0);
  } else if (s->serviceId == 3 && e->length && static_cast<const UCHAR*>(e->data)[0] % 8 == 0) {
    return NDIS_STATUS_FAILURE;  // ends flag-1 flows here
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS OnPosted(MacService* s, FlowContext* f, MacEvent*) {
  g->posted++;
  // One timer shared by every poster: re-posts replace, cancels race with expiries.
  if (s->serviceId == 1 && cfCreateAndPostDelayedEvent(f, kEvOneShot, nullptr, 0, 2, 0) != NDIS_STATUS_SUCCESS)
    g->refusedPosts++;
  if (s->serviceId == 2 && g->posted % 5 == 0) cfCancelDelayedEvent(f, kEvOneShot);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS OnNested(MacService* s, FlowContext*, MacEvent*) {
  g->nested++;
  return fpStartFlowWithEvent(s->fp, kEvInner, 0, "in", 2);
}

NDIS_STATUS OnCount(MacService*, FlowContext*, MacEvent* e) {
  switch (e->id) {
    case kEvOneShot: g->oneShot++; break;
    case kEvInner: g->inner++; break;
    default: break;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS OnPeriodic(MacService*, FlowContext* f, MacEvent* e) {
  if (e->id == kEvPeriodicFast) {
    g->fast++;
    KeStallExecutionProcessor(50);
  } else if (++g->slow % 4 == 0) {
    // Swapped from inside its own handler: cancelled, then armed again.
    cfCancelDelayedEvent(f, kEvPeriodicSlow);
    cfCreateAndPostDelayedEvent(f, kEvPeriodicSlow, nullptr, 0, 3, 1);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS OnLast(MacService*, FlowContext* f, MacEvent*) {
  g->inLast++;
  while (!g->destructing) std::this_thread::yield();
  // Destruction has begun and must wait for what follows.
  for (int i = 0; i < 20; i++) {
    KeStallExecutionProcessor(100);
    std::this_thread::yield();
  }
  cfCreateAndPostEvent(f, kEvInner, 0, nullptr, 0);
  EXPECT_EQ(cfCreateAndPostDelayedEvent(f, kEvOneShot, nullptr, 0, 1, 0), NDIS_STATUS_FAILURE);
  g->lastDone++;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FreeService(MacService* s) {
  g->freed++;
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS AddService(FlowProcessor* fp, ULONG id, MacService** out) {
  auto* s = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!s) return NDIS_STATUS_RESOURCES;
  s->serviceId = id;
  s->fp = fp;
  s->freeFn = FreeService;
  NDIS_STATUS st = NDIS_STATUS_SUCCESS;
  auto sub = [&](ULONG ev, EventHandler h) {
    if (st == NDIS_STATUS_SUCCESS) st = fpRegisterHandler(s, ev, h);
  };
  sub(kEvStart, OnStart);
  if (id <= 2) sub(kEvPosted, OnPosted);
  if (id == 2) sub(kEvNested, OnNested);
  if (id == 3) sub(kEvOneShot, OnCount);
  if (id == 4) sub(kEvInner, OnCount);
  if (id == 1) {
    sub(kEvPeriodicFast, OnPeriodic);
    sub(kEvPeriodicSlow, OnPeriodic);
    sub(kEvLast, OnLast);
    for (ULONG ev : {kEvOneShot, kEvPeriodicFast, kEvPeriodicSlow})
      if (st == NDIS_STATUS_SUCCESS) st = emInitializeTimerForEvent(fp->eventManager, ev);
  }
  if (st != NDIS_STATUS_SUCCESS) {
    OsFreeMemory(s);
    return st;
  }
  *out = s;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Fill(FlowProcessor*, const AddServiceFn** outArray, ULONG* outCount) {
  auto* array = static_cast<AddServiceFn*>(OsAllocateMemory(sizeof(AddServiceFn) * kServices));
  if (!array) return NDIS_STATUS_RESOURCES;
  for (ULONG i = 0; i < kServices; i++) array[i] = AddService;
  *outArray = array;
  *outCount = kServices;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PostFromFlow(FlowProcessor* fp, ULONG ev, ULONG delayMs, ULONG periodic) {
  FlowContext* f = cfConstruct(fp);
  if (!f) return NDIS_STATUS_RESOURCES;
  NDIS_STATUS st = cfCreateAndPostDelayedEvent(f, ev, nullptr, 0, delayMs, periodic);
  cfDestruct(f);
  return st;
}

TEST(FlowStress, ThreadsAndTimersThenDestructionWaitsForRunningFlows) {
  sched::Reset(sched::Mode::Threaded, 4);
  platform::PoolClearFaults();
  dbgLogConstruct();
  Counters counters;
  g = &counters;

  FlowProcessor* fp = fpConstruct("stressFP");
  ASSERT_NE(fp, nullptr);
  FlowProcessorInitParams params{};
  params.eventIdCount = kEvents;
  params.fillServices = Fill;
  ASSERT_EQ(fpInitialize(fp, &params), NDIS_STATUS_SUCCESS);
  // Each expiry waits half a millisecond between leaving the timer queue and entering its
  // callback, so that cancellations and re-posts keep racing with expiries.
  sched::HoldTimerCallbacks(true, sched::kTicksPerMs / 2);
  ASSERT_EQ(PostFromFlow(fp, kEvPeriodicFast, 1, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(PostFromFlow(fp, kEvPeriodicSlow, 3, 1), NDIS_STATUS_SUCCESS);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([fp, t] {
      for (int i = 0; i < kFlowsPerThread; i++) {
        const UCHAR data[4] = {static_cast<UCHAR>(i), static_cast<UCHAR>(t), 0, 0};
        const LONG flag = i % 3 == 0 ? 1 : 0;
        const NDIS_STATUS st = fpStartFlowWithEvent(fp, kEvStart, flag, data, sizeof(data));
        EXPECT_EQ(st, flag && i % 8 == 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS) << "flow " << i;
      }
      EXPECT_EQ(fpStartFlowWithEvent(fp, kEvLast, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    });
  }
  // The clock moves while the flows run, so the timers keep firing on the workers.
  while (counters.inLast < kThreads) {
    sched::AdvanceUs(250);
    std::this_thread::yield();
  }
  // However fast the threads were, let both periodic timers fire a few times before
  // destruction. Bounded by real time, not by steps: the workers run the expiries, and on a
  // loaded machine they may not run at all during a few hundred quick steps; a timer that
  // stopped still fails the checks below.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((counters.fast <= 5 || counters.slow <= 1) && std::chrono::steady_clock::now() < giveUp) {
    sched::AdvanceUs(250);
    std::this_thread::yield();
  }
  counters.destructing = true;
  fpDestruct(fp);
  EXPECT_EQ(counters.lastDone, kThreads);
  EXPECT_EQ(counters.freed, static_cast<int>(kServices));
  for (auto& th : threads) th.join();
  sched::WaitIdle();

  long stopped = 0;  // flag-1 flows whose third subscriber fails: the fourth is not called
  for (int i = 0; i < kFlowsPerThread; i++) stopped += (i % 24 == 0);
  EXPECT_EQ(counters.start, kThreads * (long(kFlowsPerThread) * kServices - stopped));
  EXPECT_GT(counters.posted, 0);
  // A stopped flow drops the events its first subscribers posted.
  EXPECT_EQ(counters.nested, kThreads * (long(kFlowsPerThread) - stopped));
  EXPECT_EQ(counters.inner, counters.nested + kThreads);
  EXPECT_GT(counters.fast, 5);
  EXPECT_GT(counters.slow, 1);
  RecordProperty("one-shot deliveries", static_cast<int>(counters.oneShot));
  RecordProperty("posts refused during a raced cancellation", static_cast<int>(counters.refusedPosts));

  sched::Reset();
  OsDeleteAllLookasideLists();
  dbgLogRelease();
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  platform::PoolDumpOutstanding();
  g = nullptr;
}

}  // namespace
