#include "win_driver/framework/tests/flow_fixture.h"

namespace flowtest {
namespace {

using FlowTest = FlowFixture;

TEST_F(FlowTest, SubscribersAreCalledByServiceIdWhateverTheSubscriptionOrder) {
  ASSERT_EQ(Build(9), NDIS_STATUS_SUCCESS);
  Subscribe(4, 5);
  Subscribe(4, 2);
  Subscribe(4, 9);
  ASSERT_EQ(Start(4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ServicesCalled(), (std::vector<ULONG>{2, 5, 9}));

  // Subscribing again replaces the handler in place.
  world_.calls.clear();
  Subscribe(4, 5, Handler2);
  ASSERT_EQ(Start(4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{2, 4, 1, ""}, {5, 4, 2, ""}, {9, 4, 1, ""}}));

  // A disabled entry keeps its place; the next subscription enables it with its handler.
  world_.calls.clear();
  emDisableHandlerForEvent(em(), 4, 5);
  emDisableHandlerForEvent(em(), 4, 7);  // not subscribed: nothing changes
  ASSERT_EQ(Start(4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ServicesCalled(), (std::vector<ULONG>{2, 9}));
  world_.calls.clear();
  Subscribe(4, 5, Handler1);
  ASSERT_EQ(Start(4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{2, 4, 1, ""}, {5, 4, 1, ""}, {9, 4, 1, ""}}));

  // An event nobody subscribed to is popped without effect.
  world_.calls.clear();
  EXPECT_EQ(Start(5), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(FlowTest, HandlersMayChangeSubscriptionsDuringTheWalk) {
  ASSERT_EQ(Build(4), NDIS_STATUS_SUCCESS);
  Subscribe(6, 2);
  Subscribe(6, 4);
  // Service 2 disables itself and subscribes 1 (before it) and 3 (between it and the
  // entry the walk goes to next); service 4 swaps its own handler.
  world_.behaviour[{2, 6}] = [&](MacService*, FlowContext*, MacEvent*) {
    emDisableHandlerForEvent(em(), 6, 2);
    EXPECT_EQ(emRegisterHandlerForEvent(em(), 6, 1, Handler1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(emRegisterHandlerForEvent(em(), 6, 3, Handler1), NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
  };
  world_.behaviour[{4, 6}] = [](MacService* s, FlowContext*, MacEvent*) { return fpRegisterHandler(s, 6, Handler2); };
  ASSERT_EQ(Start(6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{2, 6, 1, ""}, {4, 6, 1, ""}}));
  world_.calls.clear();
  ASSERT_EQ(Start(6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{1, 6, 1, ""}, {3, 6, 1, ""}, {4, 6, 2, ""}}));
}

TEST_F(FlowTest, FlagDecidesWhetherAFailingHandlerEndsTheFlow) {
  ASSERT_EQ(Build(3), NDIS_STATUS_SUCCESS);
  for (ULONG s = 1; s <= 3; s++) Subscribe(1, s);
  Subscribe(2, 1);
  const NDIS_STATUS kFail = NDIS_STATUS_INVALID_DATA;
  world_.behaviour[{1, 1}] = [](MacService*, FlowContext* f, MacEvent*) {
    return cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
  };
  world_.behaviour[{2, 1}] = [&](MacService*, FlowContext* f, MacEvent*) {
    cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
    return kFail;
  };
  EXPECT_EQ(Start(1, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{1, 1, 1, 2, 2}));

  world_.calls.clear();
  EXPECT_EQ(Start(1, 1), kFail);
  EXPECT_EQ(ServicesCalled(), (std::vector<ULONG>{1, 2}));  // neither service 3 nor the posted events
}

TEST_F(FlowTest, StopOnFailureStaysOnForLaterEventsOfTheFlow) {
  ASSERT_EQ(Build(2), NDIS_STATUS_SUCCESS);
  Subscribe(1, 1);
  Subscribe(2, 1);
  Subscribe(2, 2);
  Subscribe(3, 1);
  world_.behaviour[{1, 1}] = [](MacService*, FlowContext* f, MacEvent*) {
    cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
    cfCreateAndPostEvent(f, 3, 0, nullptr, 0);
    return NDIS_STATUS_SUCCESS;
  };
  world_.behaviour[{1, 2}] = [](MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_FAILURE; };
  EXPECT_EQ(Start(1, 1), NDIS_STATUS_FAILURE);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{1, 2}));

  world_.calls.clear();
  EXPECT_EQ(Start(1, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{1, 2, 2, 3}));

  // A flag-1 event taken later switches the mode from there on.
  world_.calls.clear();
  world_.behaviour[{1, 1}] = [](MacService*, FlowContext* f, MacEvent*) {
    cfCreateAndPostEvent(f, 3, 1, nullptr, 0);
    cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
    cfCreateAndPostEvent(f, 3, 0, nullptr, 0);
    return NDIS_STATUS_FAILURE;  // ignored: the flow is still in normal mode
  };
  EXPECT_EQ(Start(1, 0), NDIS_STATUS_FAILURE);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{1, 3, 2}));
}

TEST_F(FlowTest, PostedEventsRunFirstInFirstOutAndNestedFlowsRunInside) {
  ASSERT_EQ(Build(2), NDIS_STATUS_SUCCESS);
  for (ULONG e = 1; e <= 5; e++) Subscribe(e, 1);
  Subscribe(9, 2);
  world_.behaviour[{1, 1}] = [](MacService*, FlowContext* f, MacEvent*) {
    cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
    cfCreateAndPostEvent(f, 3, 0, nullptr, 0);
    return NDIS_STATUS_SUCCESS;
  };
  world_.behaviour[{1, 2}] = [&](MacService* s, FlowContext* f, MacEvent*) {
    cfCreateAndPostEvent(f, 4, 0, nullptr, 0);
    EXPECT_EQ(f->currentService, s);
    // A nested flow on the same flow processor runs to its end inside the handler.
    EXPECT_EQ(fpStartFlowWithEvent(s->fp, 9, 1, "n", 1), NDIS_STATUS_BUFFER_OVERFLOW);
    return NDIS_STATUS_SUCCESS;
  };
  world_.behaviour[{2, 9}] = [](MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_BUFFER_OVERFLOW; };
  EXPECT_EQ(Start(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{1, 2, 9, 3, 4}));
  EXPECT_EQ(fp_->activeFlows, 0);
}

TEST_F(FlowTest, FirstEventCarriesACopyOfTheDataOnlyWhenPointerAndLengthAreGiven) {
  ASSERT_EQ(Build(1), NDIS_STATUS_SUCCESS);
  Subscribe(1, 1);
  const void* seen = nullptr;
  ULONG seenLength = 99;
  world_.behaviour[{1, 1}] = [&](MacService*, FlowContext*, MacEvent* e) {
    seen = e->data;
    seenLength = e->length;
    return NDIS_STATUS_SUCCESS;
  };
  char data[] = "payload";
  ASSERT_EQ(fpStartFlowWithEvent(fp_, 1, 0, data, 7), NDIS_STATUS_SUCCESS);
  EXPECT_NE(seen, data);
  EXPECT_EQ(world_.calls.back().data, "payload");
  ASSERT_EQ(fpStartFlowWithEvent(fp_, 1, 0, data, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(seenLength, 0u);
  ASSERT_EQ(fpStartFlowWithEvent(fp_, 1, 0, nullptr, 5), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(seenLength, 0u);

  // Data that cannot be copied: nothing is dispatched.
  world_.calls.clear();
  std::vector<char> big(20000, 'x');
  platform::PoolFailAllocations(UINT64_MAX, kTagDriver);
  EXPECT_EQ(fpStartFlowWithEvent(fp_, 1, 0, big.data(), 20000), NDIS_STATUS_RESOURCES);
  platform::PoolClearFaults();
  EXPECT_TRUE(world_.calls.empty());
  EXPECT_EQ(fp_->activeFlows, 0);
}

TEST_F(FlowTest, NotRunningRefusesFlows) {
  fp_ = fpConstruct("early");
  ASSERT_NE(fp_, nullptr);
  EXPECT_EQ(fpStartFlowWithEvent(fp_, 1, 0, nullptr, 0), FLOW_PROCESSOR_NOT_RUNNING);
  EXPECT_EQ(FLOW_PROCESSOR_NOT_RUNNING, kNdisStatus(0x10003));
  fpDestruct(fp_);
  fp_ = nullptr;

  ASSERT_EQ(Build(2), NDIS_STATUS_SUCCESS);
  Subscribe(1, 1);
  // While the services are freed, destruction has set running to 0.
  std::vector<NDIS_STATUS> during;
  FlowProcessor* fp = fp_;
  world_.onFree = [&](MacService*) { during.push_back(fpStartFlowWithEvent(fp, 1, 0, nullptr, 0)); };
  fpDestruct(fp_);
  fp_ = nullptr;
  EXPECT_EQ(during, (std::vector<NDIS_STATUS>{FLOW_PROCESSOR_NOT_RUNNING, FLOW_PROCESSOR_NOT_RUNNING}));
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(FlowTest, BadEventIdsAreRefused) {
  ASSERT_EQ(Build(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fpStartFlowWithEvent(fp_, 0, 0, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(fpStartFlowWithEvent(fp_, kEventCount, 0, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(emRegisterHandlerForEvent(em(), kEventCount, 1, Handler1), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(emRegisterHandlerForEvent(em(), 1, 2, Handler1), WDRV_STATUS_BAD_ARGUMENT);  // no service 2
  EXPECT_EQ(emRegisterHandlerForEvent(em(), 1, 1, nullptr), WDRV_STATUS_BAD_ARGUMENT);
  Subscribe(kEventCount - 1, 1);
  EXPECT_EQ(Start(kEventCount - 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls.size(), 1u);
  FlowContext* f = cfConstruct(fp_);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(cfCreateEvent(f, kEventCount, 0, nullptr, 0), nullptr);
  EXPECT_EQ(cfCreateAndPostEvent(f, 0, 0, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
  cfDestruct(f);
}

TEST_F(FlowTest, InitialisationFailures) {
  world_.fillFails = true;
  EXPECT_EQ(Build(2), NDIS_STATUS_FAILURE);
  EXPECT_EQ(fp_->running, 0);
  fpDestruct(fp_);
  fp_ = nullptr;

  world_.fillFails = false;
  world_.failAddAt = 2;
  int freed = 0;
  world_.onFree = [&](MacService*) { freed++; };
  EXPECT_EQ(Build(3), NDIS_STATUS_FAILURE);
  EXPECT_EQ(fp_->running, 0);
  EXPECT_TRUE(dbgLogHasBreadcrumb("fpInitialize"));
  fpDestruct(fp_);  // frees service 1, the one that was made
  fp_ = nullptr;
  EXPECT_EQ(freed, 1);
}

TEST_F(FlowTest, ServiceHeadAndAccessors) {
  world_.setup.resize(2);
  world_.setup[1] = [](MacService* s) { return fpRegisterHandler(s, 3, Handler2); };
  ASSERT_EQ(Build(2), NDIS_STATUS_SUCCESS);
  EXPECT_STREQ(fp_->name, "testFP");
  EXPECT_EQ(fpGetNumOfRegisteredServices(fp_), 2u);
  MacService* s2 = scGetService(fp_->services, 2);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->serviceId, 2u);
  EXPECT_EQ(s2->fp, fp_);
  EXPECT_EQ(fpGetServiceName(fp_, "Service2"), s2);
  EXPECT_EQ(fpGetServiceName(fp_, "Service2 and more"), s2);
  EXPECT_EQ(fpGetServiceName(fp_, "Service"), nullptr);
  EXPECT_EQ(fpGetServiceName(fp_, "Other"), nullptr);
  EXPECT_EQ(scGetService(fp_->services, 0), nullptr);
  EXPECT_EQ(scGetService(fp_->services, 3), nullptr);
  EXPECT_EQ(fpGetMiniportAdapterHandle(fp_), world_.adapter.handle());
  EXPECT_EQ(fpGetMiniportConfigHandle(fp_), nullptr);
  EXPECT_EQ(fpIsResetDisabled(fp_), 0u);
  fpDisableReset(fp_);
  EXPECT_EQ(fpIsResetDisabled(fp_), 1u);
  fpEnableReset(fp_);
  EXPECT_EQ(fpIsResetDisabled(fp_), 0u);
  ASSERT_EQ(Start(3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{2, 3, 2, ""}}));

  FlowProcessor* unnamed = fpConstruct(nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_STREQ(unnamed->name, "");
  fpDestruct(unnamed);
  FlowProcessor* longName = fpConstruct("a-name-that-is-longer-than-31-characters");
  EXPECT_EQ(std::strlen(longName->name), 31u);
  fpDestruct(longName);
}

TEST_F(FlowTest, FrameworkListsAndNoPoolAllocationPerFlow) {
  ASSERT_EQ(Build(4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(OsLookasideForSize(24)->list.Tag, PoolTag("VokA"));
  EXPECT_EQ(OsLookasideForSize(40)->list.Tag, PoolTag("VokB"));
  EXPECT_EQ(OsLookasideForSize(8192)->list.Tag, PoolTag("VokC"));
  for (ULONG s = 1; s <= 4; s++) Subscribe(1, s);
  world_.behaviour[{1, 1}] = [](MacService*, FlowContext* f, MacEvent*) {
    return cfCreateAndPostEvent(f, 2, 0, cfAllocate(f, 64), 64);
  };
  ASSERT_EQ(Start(1, 0, "warm"), NDIS_STATUS_SUCCESS);
  const uint64_t before = platform::PoolAllocationCount();
  for (int i = 0; i < 100; i++) ASSERT_EQ(Start(1, 0, "data"), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(platform::PoolAllocationCount(), before);
}

TEST_F(FlowTest, EventManagerAsksForItsListOnlyWhenNo24ByteListExists) {
  FlowProcessor fake{};
  EventManager* em = emConstruct(&fake, 33, 15);
  ASSERT_NE(em, nullptr);
  LookasideEntry* e = OsLookasideForSize(24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->list.Tag, PoolTag("VokD"));
  EXPECT_EQ(e->reserveTarget, 33u);  // 33 x (15 + 1) / 16
  emDestruct(em);
}

TEST_F(FlowTest, SubscriptionThatCannotBeAllocatedIsReported) {
  const ULONG kEvents = 100;
  ASSERT_EQ(Build(2, kEvents), NDIS_STATUS_SUCCESS);
  platform::PoolFailAllocations(UINT64_MAX);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG event = 1;
  // The 24-byte list's reserve carries the first subscriptions; then the failure shows.
  for (; event < kEvents && status == NDIS_STATUS_SUCCESS; event++)
    for (ULONG s = 1; s <= 2 && status == NDIS_STATUS_SUCCESS; s++)
      status = emRegisterHandlerForEvent(em(), event, s, Handler1);
  platform::PoolClearFaults();
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  EXPECT_TRUE(dbgLogHasBreadcrumb("emRegisterHandlerForEvent"));
  // The refused subscription is simply absent; the ones before it work.
  const ULONG failed = event - 1;
  ASSERT_GT(failed, 1u);
  ASSERT_EQ(Start(failed - 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ServicesCalled(), (std::vector<ULONG>{1, 2}));
}

// A finished flow is kept for the next start: that one finds its arena back at one whole
// chunk, zeroed allocations and no event of the flow before.
TEST_F(FlowTest, NextFlowStartsEmptyAfterAFlowThatGrewItsArena) {
  ASSERT_EQ(Build(1), NDIS_STATUS_SUCCESS);
  Subscribe(1, 1);
  Subscribe(2, 1);
  world_.behaviour[{1, 1}] = [](MacService*, FlowContext* f, MacEvent*) {
    auto* big = static_cast<UCHAR*>(cfAllocate(f, 20000));
    if (!big) return NDIS_STATUS_RESOURCES;
    std::memset(big, 0xEE, 20000);
    EXPECT_NE(f->arena->newest->older, nullptr);
    // Left queued when the flow stops at the failure below.
    cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
    return NDIS_STATUS_INVALID_DATA;
  };
  ASSERT_EQ(Start(1, 1), NDIS_STATUS_INVALID_DATA);
  world_.calls.clear();
  world_.behaviour[{1, 1}] = [](MacService*, FlowContext* f, MacEvent*) {
    EXPECT_EQ(f->arena->newest->older, nullptr);
    EXPECT_EQ(f->arena->newest->size, 8192u);
    EXPECT_EQ(f->queue->count, 1);  // the event being handled
    auto* p = static_cast<UCHAR*>(cfAllocate(f, 4000));
    if (!p) return NDIS_STATUS_RESOURCES;
    for (int b = 0; b < 4000; b++) EXPECT_EQ(p[b], 0) << b;
    return NDIS_STATUS_SUCCESS;
  };
  ASSERT_EQ(Start(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{1}));
}

TEST_F(FlowTest, ArenaGrowth) {
  ASSERT_EQ(Build(1), NDIS_STATUS_SUCCESS);
  FlowArena* arena = nullptr;
  ASSERT_EQ(fmaConstruct(&arena), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(arena->newest->size, 8192u);
  EXPECT_EQ(arena->freeBytes, 8192u - 16);
  std::vector<UCHAR*> blocks;
  for (int i = 0; i < 1000; i++) {
    auto* p = static_cast<UCHAR*>(fmaAllocate(arena, 100));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    for (int b = 0; b < 100; b++) ASSERT_EQ(p[b], 0);
    std::memset(p, 0xEE, 100);
    blocks.push_back(p);
  }
  ULONG chunks = 0;
  for (FlowArenaChunk* c = arena->newest; c; c = c->older, chunks++) EXPECT_EQ(c->size, 8192u);
  EXPECT_EQ(chunks, (1000 + 77) / 78u);  // 78 blocks of 104 bytes per chunk
  fmaDestruct(arena);

  ASSERT_EQ(fmaConstruct(&arena), NDIS_STATUS_SUCCESS);
  ASSERT_NE(fmaAllocate(arena, 10000), nullptr);
  EXPECT_EQ(arena->newest->size, 16384u);
  EXPECT_EQ(arena->newest->older->size, 8192u);
  EXPECT_EQ(arena->newest->older->older, nullptr);

  // Lengths near 2^32 are refused, not wrapped into small requests.
  FlowArenaChunk* newest = arena->newest;
  for (ULONG n : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFE8u, 0x80000000u}) {
    EXPECT_EQ(fmaAllocate(arena, n), nullptr) << n;
    EXPECT_EQ(arena->newest, newest);
  }
  // Growth that cannot get memory leaves the arena as it was.
  platform::PoolFailAllocations(UINT64_MAX, kTagDriver);
  const ULONG freeBefore = arena->freeBytes;
  EXPECT_EQ(fmaAllocate(arena, 20000), nullptr);
  platform::PoolClearFaults();
  EXPECT_EQ(arena->newest, newest);
  EXPECT_EQ(arena->freeBytes, freeBefore);
  fmaDestruct(arena);
}

TEST_F(FlowTest, CloneCopiesIdFlagLengthAndData) {
  ASSERT_EQ(Build(1), NDIS_STATUS_SUCCESS);
  FlowContext* f = cfConstruct(fp_);
  ASSERT_NE(f, nullptr);
  char data[] = "abc";
  MacEvent src{7, 1, data, 3, nullptr};
  MacEvent* clone = nullptr;
  ASSERT_EQ(cfCloneEvent(f, &clone, &src), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(clone->id, 7u);
  EXPECT_EQ(clone->flag, 1);
  EXPECT_EQ(clone->length, 3u);
  EXPECT_NE(clone->data, data);
  EXPECT_EQ(std::memcmp(clone->data, "abc", 3), 0);
  EXPECT_TRUE(eqIsEmpty(f->queue));
  cfPostEvent(f, clone);
  EXPECT_EQ(eqFront(f->queue), clone);
  EXPECT_EQ(f->queue->count, 1u);
  EXPECT_EQ(eqPopFront(f->queue), clone);
  EXPECT_EQ(f->queue->back, nullptr);
  EXPECT_EQ(eqPopFront(f->queue), nullptr);
  cfDestruct(f);
}

// Events without a subscriber between handled ones: each handler finds its own event at
// the front, counted with those behind it; the pump leaves the queue empty, and a stop on
// failure leaves the failed event at the front with what follows it.
TEST_F(FlowTest, QueueStateSeenByHandlersAndLeftByThePump) {
  ASSERT_EQ(Build(1), NDIS_STATUS_SUCCESS);
  Subscribe(3, 1);
  Subscribe(6, 1);
  std::vector<std::pair<ULONG, ULONG>> seen;  // (event at the front, count)
  MacEvent* last = nullptr;
  auto look = [&](MacService*, FlowContext* f, MacEvent* e) {
    EXPECT_EQ(f->queue->front, e);
    seen.push_back({f->queue->front->id, f->queue->count});
    EXPECT_EQ(f->queue->back, last);
    return NDIS_STATUS_SUCCESS;
  };
  world_.behaviour[{1, 3}] = look;
  world_.behaviour[{1, 6}] = [&](MacService* s, FlowContext* f, MacEvent* e) {
    look(s, f, e);
    return e->flag == 1 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
  };
  for (LONG flag : {0, 1}) {
    SCOPED_TRACE(flag);
    seen.clear();
    FlowContext* f = cfConstruct(fp_);
    ASSERT_NE(f, nullptr);
    for (ULONG id : {2u, 4u, 3u, 5u, 6u, 7u}) {
      ASSERT_EQ(cfCreateAndPostEvent(f, id, id == 6 ? flag : 0, nullptr, 0), NDIS_STATUS_SUCCESS);
      last = f->queue->back;
    }
    EXPECT_EQ(cfPumpTheEventQueue(f), flag ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::pair<ULONG, ULONG>>{{3, 4}, {6, 2}}));
    if (flag) {
      EXPECT_EQ(f->queue->front->id, 6u);
      EXPECT_EQ(f->queue->count, 2u);
      EXPECT_EQ(f->queue->back, last);
    } else {
      EXPECT_EQ(f->queue->front, nullptr);
      EXPECT_EQ(f->queue->back, nullptr);
      EXPECT_EQ(f->queue->count, 0u);
    }
    cfDestruct(f);
  }
  // A queue of events nobody handles is emptied as well, and takes new posts.
  FlowContext* f = cfConstruct(fp_);
  ASSERT_NE(f, nullptr);
  cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
  cfCreateAndPostEvent(f, 4, 0, nullptr, 0);
  EXPECT_EQ(cfPumpTheEventQueue(f), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(eqIsEmpty(f->queue));
  EXPECT_EQ(f->queue->back, nullptr);
  EXPECT_EQ(f->queue->count, 0u);
  world_.calls.clear();
  cfCreateAndPostEvent(f, 3, 0, nullptr, 0);
  seen.clear();
  last = f->queue->back;
  EXPECT_EQ(cfPumpTheEventQueue(f), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::pair<ULONG, ULONG>>{{3, 1}}));
  cfDestruct(f);
}

// The first event's copy, whatever its length: the bytes, 8-byte aligned, the event
// beside it in the arena below, and a copy larger than the first chunk in a grown one.
TEST_F(FlowTest, FirstEventCopiesOfEveryLength) {
  ASSERT_EQ(Build(1), NDIS_STATUS_SUCCESS);
  Subscribe(1, 1);
  std::vector<char> data(12000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + 1);
  for (ULONG length : {1u, 7u, 8u, 16u, 24u, 25u, 100u, 8100u, 8152u, 12000u}) {
    SCOPED_TRACE(length);
    world_.calls.clear();
    world_.behaviour[{1, 1}] = [&](MacService*, FlowContext* f, MacEvent* e) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(e->data) % 8, 0u);
      EXPECT_EQ(e->length, length);
      EXPECT_EQ(e->next, nullptr);
      if (length <= 8100) {
        EXPECT_EQ(f->arena->newest->older, nullptr);
        EXPECT_EQ(static_cast<UCHAR*>(e->data), reinterpret_cast<UCHAR*>(e + 1));
      }
      return NDIS_STATUS_SUCCESS;
    };
    ASSERT_EQ(fpStartFlowWithEvent(fp_, 1, 0, data.data(), length), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(world_.calls.size(), 1u);
    EXPECT_EQ(world_.calls[0].data, std::string(data.data(), length));
  }
}

// Subscriptions changed by a handler while its event is dispatched: an entry added right
// behind the running one waits for the next flow, an entry disabled or added further on
// counts at once, also when the addition replaced the list's copy the walk was using.
TEST_F(FlowTest, ChangesMadeByAHandlerDuringItsEventsWalk) {
  struct Case {
    const char* what;
    std::function<void(EventManager*)> change;  // made by service 2's handler
    std::vector<ULONG> first, second;            // services called in the flow and the next
  };
  const std::vector<Case> cases = {
      {"disable a later entry", [](EventManager* em) { emDisableHandlerForEvent(em, 7, 4); }, {2, 5}, {2, 5}},
      {"add an entry right behind", [](EventManager* em) { emRegisterHandlerForEvent(em, 7, 3, Handler1); },
       {2, 4, 5}, {2, 3, 4, 5}},
      {"add an entry right behind, then disable a later one",
       [](EventManager* em) {
         emRegisterHandlerForEvent(em, 7, 3, Handler1);
         emDisableHandlerForEvent(em, 7, 4);
       },
       {2, 5}, {2, 3, 5}},
      {"add an entry past the next", [](EventManager* em) { emRegisterHandlerForEvent(em, 7, 6, Handler1); },
       {2, 4, 5, 6}, {2, 4, 5, 6}},
      {"re-subscribe a later entry with another handler",
       [](EventManager* em) {
         emRegisterHandlerForEvent(em, 7, 1, Handler1);
         emRegisterHandlerForEvent(em, 7, 5, Handler2);
       },
       {2, 4, 5}, {1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Build(6), NDIS_STATUS_SUCCESS);
    for (ULONG s : {2u, 4u, 5u}) Subscribe(7, s);
    bool changed = false;
    world_.behaviour[{2, 7}] = [&](MacService*, FlowContext*, MacEvent*) {
      if (!changed) c.change(em());
      changed = true;
      return NDIS_STATUS_SUCCESS;
    };
    world_.calls.clear();
    ASSERT_EQ(Start(7), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ServicesCalled(), c.first);
    world_.calls.clear();
    ASSERT_EQ(Start(7), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ServicesCalled(), c.second);
    if (c.second.back() == 5u) {
      EXPECT_EQ(world_.calls.back().handler, c.what[0] == 'r' ? 2 : 1);
    }
    fpDestruct(fp_);
    fp_ = nullptr;
  }
}

// A subscription made after an event is posted and before it is dispatched is seen by
// that dispatch, whether the post was a handler's last act or a flow's seed.
TEST_F(FlowTest, SubscriptionBetweenPostAndDispatchIsSeen) {
  ASSERT_EQ(Build(3), NDIS_STATUS_SUCCESS);
  Subscribe(1, 1);
  world_.behaviour[{1, 1}] = [&](MacService*, FlowContext* f, MacEvent*) {
    const NDIS_STATUS st = cfCreateAndPostEvent(f, 2, 0, nullptr, 0);
    EXPECT_EQ(emRegisterHandlerForEvent(em(), 2, 3, Handler2), NDIS_STATUS_SUCCESS);
    return st;
  };
  ASSERT_EQ(Start(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{1, 1, 1, ""}, {3, 2, 2, ""}}));

  world_.calls.clear();
  FlowContext* f = cfConstruct(fp_);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(cfCreateAndPostEvent(f, 4, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  Subscribe(4, 2);
  Subscribe(4, 1);
  EXPECT_EQ(cfPumpTheEventQueue(f), NDIS_STATUS_SUCCESS);
  cfDestruct(f);
  EXPECT_EQ(ServicesCalled(), (std::vector<ULONG>{1, 2}));
}

// A service subscribes while it is being added, before the container holds it: a flow run
// then leaves it out (with a breadcrumb), and once the processor runs it is called.
TEST_F(FlowTest, SubscriptionMadeBeforeItsServiceIsInTheContainer) {
  world_.setup.resize(2);
  world_.setup[1] = [&](MacService* s) {
    EXPECT_EQ(fpRegisterHandler(s, 3, Handler2), NDIS_STATUS_SUCCESS);
    FlowContext* f = cfConstruct(s->fp);
    EXPECT_NE(f, nullptr);
    if (!f) return NDIS_STATUS_RESOURCES;
    cfCreateAndPostEvent(f, 3, 0, nullptr, 0);
    EXPECT_EQ(cfPumpTheEventQueue(f), NDIS_STATUS_SUCCESS);
    cfDestruct(f);
    return NDIS_STATUS_SUCCESS;
  };
  ASSERT_EQ(Build(2), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(world_.calls.empty());
  EXPECT_TRUE(dbgLogHasBreadcrumb("emSlotServiceMissing"));
  ASSERT_EQ(Start(3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(world_.calls, (std::vector<Call>{{2, 3, 2, ""}}));
}

// An event posted by a handler's last act behind its own, with one subscriber: that
// subscriber runs in the order the queue gives, sees what a queued event's handler sees
// (its own event at the front, counted, the very event and data the post put in the
// flow's arena), the subscriptions as they are when it is called, and stops the flow as
// any handler does.
TEST_F(FlowTest, EventPostedByAHandlersLastAct) {
  using Posts = std::vector<std::pair<ULONG, LONG>>;  // (event id, flag) posted in order
  struct Case {
    const char* what;
    LONG flag;                                // the first event's
    std::vector<std::pair<ULONG, ULONG>> subscribers;  // (event, service)
    std::map<std::pair<ULONG, ULONG>, Posts> posts;    // by (service, event), then its status
    std::map<std::pair<ULONG, ULONG>, NDIS_STATUS> status;
    std::function<void(EventManager*)> afterPosts;  // service 1's for event 1, after its posts
    std::vector<std::pair<ULONG, ULONG>> calls;     // (service, event)
    NDIS_STATUS result;
  };
  const NDIS_STATUS kFail = NDIS_STATUS_FAILURE;
  const std::vector<Case> cases = {
      {"after the events queued before it", 0, {{1, 1}, {3, 1}, {2, 2}}, {{{1, 1}, {{3, 0}, {2, 0}}}}, {}, nullptr,
       {{1, 1}, {1, 3}, {2, 2}}, NDIS_STATUS_SUCCESS},
      {"after the posting event's further subscribers", 0, {{1, 1}, {1, 3}, {2, 2}}, {{{1, 1}, {{2, 0}}}}, {},
       nullptr, {{1, 1}, {3, 1}, {2, 2}}, NDIS_STATUS_SUCCESS},
      {"a chain, each the last act of the one before", 0, {{1, 1}, {2, 2}, {3, 4}},
       {{{1, 1}, {{2, 0}}}, {{2, 2}, {{3, 0}}}}, {}, nullptr, {{1, 1}, {2, 2}, {4, 3}}, NDIS_STATUS_SUCCESS},
      {"a subscription made after the post is called", 0, {{1, 1}, {2, 2}}, {{{1, 1}, {{2, 0}}}}, {},
       [](EventManager* em) { emRegisterHandlerForEvent(em, 2, 4, Handler1); }, {{1, 1}, {2, 2}, {4, 2}},
       NDIS_STATUS_SUCCESS},
      {"a subscription disabled after the post is not", 0, {{1, 1}, {2, 2}}, {{{1, 1}, {{2, 0}}}}, {},
       [](EventManager* em) { emDisableHandlerForEvent(em, 2, 2); }, {{1, 1}}, NDIS_STATUS_SUCCESS},
      {"its failure stops a stop-on-failure flow, dropping its posts", 1, {{1, 1}, {2, 2}, {3, 1}},
       {{{1, 1}, {{2, 0}}}, {{2, 2}, {{3, 0}}}}, {{{2, 2}, kFail}}, nullptr, {{1, 1}, {2, 2}}, kFail},
      {"its failure in normal mode does not", 0, {{1, 1}, {2, 2}, {3, 1}},
       {{{1, 1}, {{2, 0}}}, {{2, 2}, {{3, 0}}}}, {{{2, 2}, kFail}}, nullptr, {{1, 1}, {2, 2}, {1, 3}},
       NDIS_STATUS_SUCCESS},
      {"its flag 1 stops the flow at a later failure", 0, {{1, 1}, {2, 2}, {3, 1}, {3, 3}},
       {{{1, 1}, {{2, 1}}}, {{2, 2}, {{3, 0}}}}, {{{1, 3}, kFail}}, nullptr, {{1, 1}, {2, 2}, {1, 3}}, kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_.calls.clear();
    world_.behaviour.clear();
    ASSERT_EQ(Build(4), NDIS_STATUS_SUCCESS);
    for (auto [event, service] : c.subscribers) Subscribe(event, service);
    std::map<MacEvent*, std::string> posted;  // what each post left at the queue's back
    for (ULONG service = 1; service <= 4; service++) {
      for (ULONG event = 1; event <= 4; event++) {
        world_.behaviour[{service, event}] = [&, service, event](MacService*, FlowContext* f, MacEvent* e) {
          EXPECT_EQ(f->queue->front, e);
          ULONG queued = 1;
          for (MacEvent* q = e; q && q != f->queue->back; q = q->next) queued++;
          EXPECT_EQ(f->queue->count, queued);
          if (e->id != 1) {
            EXPECT_EQ(posted.count(e), 1u);
            EXPECT_EQ(std::string(static_cast<const char*>(e->data), e->length), posted[e]);
          }
          auto it = c.posts.find({service, event});
          if (it != c.posts.end()) {
            for (auto [id, flag] : it->second) {
              const std::string text = "from " + std::to_string(service) + "/" + std::to_string(event);
              auto* data = static_cast<char*>(cfAllocate(f, static_cast<ULONG>(text.size())));
              EXPECT_NE(data, nullptr);
              if (!data) return NDIS_STATUS_RESOURCES;
              std::memcpy(data, text.data(), text.size());
              EXPECT_EQ(cfCreateAndPostEvent(f, id, flag, data, static_cast<ULONG>(text.size())),
                        NDIS_STATUS_SUCCESS);
              posted[f->queue->back] = text;
            }
          }
          if (service == 1 && event == 1 && c.afterPosts) c.afterPosts(em());
          auto st = c.status.find({service, event});
          return st == c.status.end() ? NDIS_STATUS_SUCCESS : st->second;
        };
      }
    }
    EXPECT_EQ(Start(1, c.flag), c.result);
    std::vector<std::pair<ULONG, ULONG>> calls;
    for (const Call& call : world_.calls) calls.push_back({call.service, call.event});
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(fp_->activeFlows, 0);
    fpDestruct(fp_);
    fp_ = nullptr;
  }
}

}  // namespace
}  // namespace flowtest
