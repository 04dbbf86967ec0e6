// Flows started from several threads (and by a periodic timer) while fpDestruct runs:
// every start is either waited for or refused, so no handler runs once the services are
// being freed, let alone after fpDestruct has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win_driver/framework/flow.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kEvents = 8;
constexpr ULONG kServices = 2;
constexpr int kStarters = 4;
constexpr int kRounds = 25;

enum : ULONG { kEvStart = 1, kEvNested = 2, kEvTick = 3 };

struct Round {
  std::atomic<int> inHandler{0};
  std::atomic<long> runs{0};
  std::atomic<long> ticks{0};
  std::atomic<long> lateRuns{0};      // handlers entered once the services were being freed
  std::atomic<long> nestedRefused{0};
  std::atomic<bool> freeing{false};
  std::atomic<int> startersStopped{0};
  std::atomic<int> busyAtFree{0};
};
Round* g;

NDIS_STATUS OnEvent(MacService* s, FlowContext*, MacEvent* e) {
  g->inHandler++;
  if (g->freeing) g->lateRuns++;
  if (e->id == kEvTick) g->ticks++;
  g->runs++;
  NDIS_STATUS st = NDIS_STATUS_SUCCESS;
  if (e->id == kEvStart && s->serviceId == 1 && g->runs % 4 == 0) {
    // A nested start from a flow that destruction is waiting for: run, or refused.
    const NDIS_STATUS nested = fpStartFlowWithEvent(s->fp, kEvNested, 0, nullptr, 0);
    if (nested == FLOW_PROCESSOR_NOT_RUNNING)
      g->nestedRefused++;
    else
      EXPECT_EQ(nested, NDIS_STATUS_SUCCESS);
  }
  std::this_thread::yield();
  g->inHandler--;
  return st;
}

NDIS_STATUS FreeService(MacService* s) {
  if (!g->freeing.exchange(true)) {
    g->busyAtFree = g->inHandler.load();
    // Running is 0 by now, so every starter's next start is refused and it stops; the
    // record is freed only once none of them can still be inside a start call.
    while (g->startersStopped < kStarters) std::this_thread::yield();
  }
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
  for (ULONG ev : {kEvStart, kEvNested, kEvTick})
    if (st == NDIS_STATUS_SUCCESS) st = fpRegisterHandler(s, ev, OnEvent);
  if (st == NDIS_STATUS_SUCCESS && id == 1) st = emInitializeTimerForEvent(fp->eventManager, kEvTick);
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

TEST(FlowLifecycleStress, StartsRacingDestructionAreWaitedForOrRefused) {
  long refusedStarts = 0, nestedRefused = 0, ticks = 0;
  for (int round = 0; round < kRounds; round++) {
    sched::Reset(sched::Mode::Threaded, 2);
    platform::PoolClearFaults();
    dbgLogConstruct();
    Round r;
    g = &r;
    FlowProcessor* fp = fpConstruct("lifecycleFP");
    ASSERT_NE(fp, nullptr);
    FlowProcessorInitParams params{};
    params.eventIdCount = kEvents;
    params.fillServices = Fill;
    ASSERT_EQ(fpInitialize(fp, &params), NDIS_STATUS_SUCCESS);
    {
      FlowContext* f = cfConstruct(fp);
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(cfCreateAndPostDelayedEvent(f, kEvTick, nullptr, 0, 1, 1), NDIS_STATUS_SUCCESS);
      cfDestruct(f);
    }

    std::atomic<long> refused{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < kStarters; t++) {
      starters.emplace_back([fp, t, &r, &refused] {
        for (UCHAR i = 0;; i++) {
          const UCHAR data[2] = {i, static_cast<UCHAR>(t)};
          const NDIS_STATUS st = fpStartFlowWithEvent(fp, kEvStart, 0, data, sizeof(data));
          if (st == FLOW_PROCESSOR_NOT_RUNNING) {
            refused++;
            break;
          }
          EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
        }
        r.startersStopped++;
      });
    }
    // Flows are running on every starter (and the timer fires) when destruction begins.
    while (r.runs < 200 * kStarters || r.ticks < 2) {
      sched::AdvanceUs(200);
      std::this_thread::yield();
    }
    fpDestruct(fp);
    EXPECT_EQ(r.lateRuns, 0) << "round " << round;
    EXPECT_EQ(r.busyAtFree, 0) << "round " << round;
    EXPECT_EQ(r.inHandler, 0);
    for (auto& th : starters) th.join();
    EXPECT_EQ(refused, kStarters);
    refusedStarts += refused;
    nestedRefused += r.nestedRefused;
    ticks += r.ticks;

    sched::Reset();
    OsDeleteAllLookasideLists();
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
    g = nullptr;
  }
  RecordProperty("starts refused", static_cast<int>(refusedStarts));
  RecordProperty("nested starts refused", static_cast<int>(nestedRefused));
  RecordProperty("timer flows", static_cast<int>(ticks));
}

}  // namespace
