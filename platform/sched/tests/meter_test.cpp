#include <gtest/gtest.h>

#include <cstdint>

#include "platform/sched/meter.h"
#include "platform/sched/sched.h"

namespace {

using sched::meter::DriverCallout;
using sched::meter::HostScope;
using sched::meter::ModelEntry;
using sched::meter::PlatformScope;
using sched::meter::Tick;

// Long against everything else a case does between its stamps, so that a comparison with
// it holds on a loaded machine.
constexpr uint64_t kSpin = 20'000'000;

void Spin() {
  const uint64_t t0 = Tick();
  while (Tick() - t0 < kSpin) {
  }
}

struct Charged {
  uint64_t host, platform;
};

template <typename Fn>
Charged Measure(Fn fn) {
  const uint64_t h = sched::meter::HostTicks(), p = sched::meter::PlatformTicks();
  fn();
  return {sched::meter::HostTicks() - h, sched::meter::PlatformTicks() - p};
}

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override { sched::Reset(); }
  void TearDown() override { sched::Reset(); }
};

TEST_F(MeterTest, EachOwnerIsChargedItsOwnTimeOnly) {
  struct Case {
    const char* name;
    void (*run)();
    bool host, platform;  // whether the spin is charged there
  };
  const Case cases[] = {
      {"driver code", [] { Spin(); }, false, false},
      {"platform scope", [] { PlatformScope s; Spin(); }, false, true},
      {"callout in a platform scope", [] { PlatformScope s; DriverCallout c; Spin(); }, false, false},
      {"platform scope in a callout", [] { PlatformScope s; DriverCallout c; PlatformScope again; Spin(); }, false, true},
      {"host scope in a platform scope", [] { PlatformScope s; HostScope h; Spin(); }, true, false},
      {"platform scope in a host scope", [] { HostScope h; PlatformScope s; Spin(); }, true, false},
      {"callout in a host scope", [] { HostScope h; DriverCallout c; Spin(); }, false, false},
      {"model entry in a platform scope", [] { PlatformScope s; ModelEntry m(Tick()); Spin(); }, false, false},
      {"model entry in a host scope", [] { HostScope h; ModelEntry m(Tick()); Spin(); }, false, false},
      {"platform scope in a model entry", [] { ModelEntry m(Tick()); PlatformScope s; Spin(); }, false, false},
      {"callout in a model entry", [] { ModelEntry m(Tick()); DriverCallout c; Spin(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Charged got = Measure(c.run);
    EXPECT_EQ(got.host >= kSpin, c.host) << got.host;
    EXPECT_EQ(got.platform >= kSpin, c.platform) << got.platform;
    EXPECT_EQ(sched::meter::CurrentOwner(), sched::meter::Owner::Driver);
  }
}

TEST_F(MeterTest, TheClocksDispatchIsPlatformTimeAndItsRoutinesAreNot) {
  // A DPC and a timer callback are the driver's; the dispatch around them is not.
  const Charged dpc = Measure([] {
    sched::QueueWork(2, [] { Spin(); });
    sched::RunPending();
  });
  EXPECT_LT(dpc.platform, kSpin);
  EXPECT_GT(dpc.platform, 0u);
  sched::Timer* t = sched::TimerCreate([](void*) { Spin(); }, nullptr);
  sched::TimerSet(t, sched::Now() + 10, 0);
  const Charged timer = Measure([] { sched::AdvanceBy(10); });
  EXPECT_LT(timer.platform, kSpin);
  sched::TimerDestroy(t);
  // A device event is the simulation's, not the driver's: outside the adapter's own
  // timed entries it counts as platform time.
  sched::ScheduleDeviceEvent(sched::Now() + 10, [] { Spin(); });
  const Charged device = Measure([] { sched::AdvanceBy(10); });
  EXPECT_GE(device.platform, kSpin);
  EXPECT_EQ(device.host, 0u);
}

}  // namespace
