// Flows on several threads (each its own processor) while one thread changes the
// subscriptions and another reads the active-flow count: handlers are called with their
// own service, a disabled entry is left out of every flow that starts after the change,
// and the count summed over the processors is never negative nor above the starting threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win_driver/framework/flow.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kEvents = 4;
constexpr ULONG kServices = 8;
constexpr int kStarters = 4;
constexpr ULONG kEv = 1;

struct Shared {
  std::atomic<long> calls[kServices + 1] = {};
  std::atomic<long> wrongService{0};
  std::atomic<bool> stop{false};
};
Shared* g;

NDIS_STATUS OnEvent(MacService* s, FlowContext* f, MacEvent*) {
  if (!s || f->currentService != s || s->serviceId == 0 || s->serviceId > kServices)
    g->wrongService++;
  else
    g->calls[s->serviceId]++;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FreeService(MacService* s) {
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS AddService(FlowProcessor* fp, ULONG id, MacService** out) {
  auto* s = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!s) return NDIS_STATUS_RESOURCES;
  s->serviceId = id;
  s->fp = fp;
  s->freeFn = FreeService;
  if (id == 1) fpRegisterHandler(s, kEv, OnEvent);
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

TEST(FlowProcessorsStress, SubscriptionsChangeAndCountsAreReadWhileFlowsRunOnOtherProcessors) {
  sched::Reset(sched::Mode::Threaded, 2);
  dbgLogConstruct();
  Shared shared;
  g = &shared;
  FlowProcessor* fp = fpConstruct("processorsFP");
  ASSERT_NE(fp, nullptr);
  FlowProcessorInitParams params{};
  params.eventIdCount = kEvents;
  params.fillServices = Fill;
  ASSERT_EQ(fpInitialize(fp, &params), NDIS_STATUS_SUCCESS);
  EventManager* em = fp->eventManager;

  std::atomic<long> flows{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; t++)
    starters.emplace_back([&] {
      while (!shared.stop) {
        EXPECT_EQ(fpStartFlowWithEvent(fp, kEv, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
        flows++;
      }
    });
  std::atomic<long> countReads{0}, countOutOfRange{0};
  // At least one read however late the thread is scheduled.
  std::thread reader([&] {
    do {
      const LONG n = prvFlowActiveCount(fp);
      if (n < 0 || n > kStarters) countOutOfRange++;
      countReads++;
    } while (!shared.stop);
  });

  // Entries added one by one (each replaces the list's copy), every one disabled and
  // enabled again, while the starters dispatch.
  for (ULONG s = 2; s <= kServices; s++) {
    const long before = flows;
    while (flows < before + 50) std::this_thread::yield();
    ASSERT_EQ(emRegisterHandlerForEvent(em, kEv, s, OnEvent), NDIS_STATUS_SUCCESS);
    emDisableHandlerForEvent(em, kEv, s - 1);
    emRegisterHandlerForEvent(em, kEv, s - 1, OnEvent);
  }
  emDisableHandlerForEvent(em, kEv, 1);
  // Flows that start from here on leave service 1 out; those already running may not.
  const long settled = flows;
  while (flows < settled + 2 * kStarters + 50) std::this_thread::yield();
  const long callsOfOne = shared.calls[1];
  const long afterwards = flows;
  while (flows < afterwards + 200) std::this_thread::yield();
  EXPECT_LE(shared.calls[1] - callsOfOne, kStarters);
  shared.stop = true;
  for (auto& th : starters) th.join();
  reader.join();

  EXPECT_EQ(shared.wrongService, 0);
  EXPECT_EQ(countOutOfRange, 0);
  EXPECT_GT(countReads, 0);
  EXPECT_EQ(prvFlowActiveCount(fp), 0);
  for (ULONG s = 2; s <= kServices; s++) EXPECT_GT(shared.calls[s], 0) << s;
  fpDestruct(fp);
  sched::Reset();
  OsDeleteAllLookasideLists();
  dbgLogRelease();
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  g = nullptr;
}

}  // namespace
