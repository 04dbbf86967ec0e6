// A flow processor with recording test services, shared by the flow and event tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/trace.h"

namespace flowtest {

constexpr ULONG kEventCount = 16;  // ids 1..15
constexpr ULONG kMaxServices = 12;

// The head comes first, so a MacService pointer is also the address of the whole block, and
// FreeService can release the block through it.
struct TestService {
  MacService head;
  int freed;
};

// One handler run as Record saw it. The data is a copy, so it can be compared after the event is
// gone.
struct Call {
  ULONG service;
  ULONG event;
  int handler;  // 1 or 2
  std::string data;
  bool operator==(const Call& o) const {
    return service == o.service && event == o.event && handler == o.handler && data == o.data;
  }
};

using Behaviour = std::function<NDIS_STATUS(MacService*, FlowContext*, MacEvent*)>;

// What a test sets up beforehand and reads afterwards. Empty hooks are skipped, and failAddAt of 0
// fails no service because ids count from 1.
struct World {
  std::vector<Call> calls;
  std::map<std::pair<ULONG, ULONG>, Behaviour> behaviour;  // (service, event)
  std::vector<std::function<NDIS_STATUS(MacService*)>> setup;  // per service id - 1
  ULONG serviceCount = 3;
  bool fillFails = false;
  ULONG failAddAt = 0;
  std::function<void(MacService*)> onFree;
  platform::ndis::Adapter adapter;
};

// The callbacks below are plain function pointers with no room for a context, so they reach the
// running test's World through this. It is valid from SetUp to the end of TearDown.
inline World* g_world = nullptr;

// The call is recorded before the behaviour runs, so a behaviour finds itself in the list and
// calls stay in the order they began. Null data is recorded as an empty string; without a
// behaviour the handler succeeds.
inline NDIS_STATUS Record(int which, MacService* s, FlowContext* f, MacEvent* e) {
  std::string data;
  if (e->data) data.assign(static_cast<const char*>(e->data), e->length);
  g_world->calls.push_back({s->serviceId, e->id, which, data});
  auto it = g_world->behaviour.find({s->serviceId, e->id});
  return it == g_world->behaviour.end() ? NDIS_STATUS_SUCCESS : it->second(s, f, e);
}
inline NDIS_STATUS Handler1(MacService* s, FlowContext* f, MacEvent* e) { return Record(1, s, f, e); }
inline NDIS_STATUS Handler2(MacService* s, FlowContext* f, MacEvent* e) { return Record(2, s, f, e); }

inline NDIS_STATUS FreeService(MacService* s) {
  // The hook runs before the memory goes, so it can still read the service.
  if (g_world->onFree) g_world->onFree(s);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

inline NDIS_STATUS AddService(FlowProcessor* fp, ULONG id, MacService** out) {
  if (id == g_world->failAddAt) return NDIS_STATUS_FAILURE;
  auto* s = static_cast<TestService*>(OsAllocateZeroedMemory(sizeof(TestService)));
  if (!s) return NDIS_STATUS_RESOURCES;
  s->head.serviceId = id;
  s->head.fp = fp;
  s->head.freeFn = FreeService;
  std::snprintf(s->head.name, sizeof(s->head.name), "Service%u", id);
  // The setup list may be shorter than the number of services; those beyond its end get no extra
  // set-up.
  if (id <= g_world->setup.size() && g_world->setup[id - 1]) {
    NDIS_STATUS st = g_world->setup[id - 1](&s->head);
    if (st != NDIS_STATUS_SUCCESS) {
      // On failure the caller receives no pointer, so the block has to be freed here.
      OsFreeMemory(s);
      return st;
    }
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

inline NDIS_STATUS Fill(FlowProcessor*, const AddServiceFn** outArray, ULONG* outCount) {
  if (g_world->fillFails) return NDIS_STATUS_FAILURE;
  // The array passes to the caller, which has to release it for TearDown's leak check to hold.
  auto* array = static_cast<AddServiceFn*>(OsAllocateMemory(sizeof(AddServiceFn) * g_world->serviceCount));
  if (!array) return NDIS_STATUS_RESOURCES;
  // Every entry is the same function; the id passed to it tells the services apart.
  for (ULONG i = 0; i < g_world->serviceCount; i++) array[i] = AddService;
  *outArray = array;
  *outCount = g_world->serviceCount;
  return NDIS_STATUS_SUCCESS;
}

inline NDIS_HANDLE AdapterHandle(MiniportAdapterContext* a) {
  // Undoes the cast in Build, where the world's test adapter is passed off as a
  // MiniportAdapterContext.
  return reinterpret_cast<platform::ndis::Adapter*>(a)->handle();
}

class FlowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::PoolClearFaults();
    dbgLogConstruct();
    g_world = &world_;
    // Static because its address is handed over and has to stay valid after SetUp returns.
    static const FlowAdapterAccess access{AdapterHandle, nullptr};
    fpSetAdapterAccess(&access);
  }
  // Faults and held callbacks are switched off first so that destruction runs undisturbed. g_world
  // is cleared after it because FreeService reads it. Lookaside lists and the log go before the
  // leak check, which expects no pool memory to be left.
  void TearDown() override {
    platform::PoolClearFaults();
    sched::HoldTimerCallbacks(false);
    if (fp_) fpDestruct(fp_);
    fp_ = nullptr;
    OsDeleteAllLookasideLists();
    dbgLogRelease();
    fpSetAdapterAccess(nullptr);
    g_world = nullptr;
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
    platform::PoolDumpOutstanding();
  }
  // Builds and initialises a flow processor with `services` recording services.
  NDIS_STATUS Build(ULONG services = 3, ULONG events = kEventCount) {
    world_.serviceCount = services;
    // Stored in the member before fpInitialize runs, so TearDown destroys it even when
    // initialisation fails.
    fp_ = fpConstruct("testFP");
    if (!fp_) return NDIS_STATUS_RESOURCES;
    FlowProcessorInitParams p{};
    p.eventIdCount = events;
    p.fillServices = Fill;
    p.adapter = reinterpret_cast<MiniportAdapterContext*>(&world_.adapter);
    return fpInitialize(fp_, &p);
  }
  EventManager* em() { return fp_->eventManager; }
  // Needs a successful Build first, since the event manager is reached through fp_.
  void Subscribe(ULONG event, ULONG service, EventHandler h = Handler1) {
    ASSERT_EQ(emRegisterHandlerForEvent(em(), event, service, h), NDIS_STATUS_SUCCESS);
  }
  NDIS_STATUS Start(ULONG event, LONG flag = 0, const std::string& data = "") {
    return fpStartFlowWithEvent(fp_, event, flag, data.empty() ? nullptr : data.data(),
                                static_cast<ULONG>(data.size()));
  }
  // One entry per recorded call, in call order with repeats kept, so a test can check the order of
  // services as well as their number.
  std::vector<ULONG> ServicesCalled() const {
    std::vector<ULONG> v;
    for (auto& c : world_.calls) v.push_back(c.service);
    return v;
  }
  std::vector<ULONG> EventsCalled() const {
    std::vector<ULONG> v;
    for (auto& c : world_.calls) v.push_back(c.event);
    return v;
  }

  // The test framework creates a new fixture object for each test, so records and hooks do not
  // carry over.
  World world_;
  FlowProcessor* fp_ = nullptr;
};

}  // namespace flowtest
