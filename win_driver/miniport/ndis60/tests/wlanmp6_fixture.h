// wlanmp6 loaded by file name into the NDIS host, over a simulated adapter with its
// microcode model, on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"

namespace wlanmp6_test {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

// Declaration order is construction order: the loader must exist before the DMA model takes its
// pointer, and both before the microcode. Destruction runs in reverse.
struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

inline std::string Describe(const std::vector<Violation>& v) {
  std::string s;
  for (auto& x : v) s += "  " + x.call + ": " + x.what + "\n";
  return s;
}

class Wlanmp6Test : public ::testing::Test {
 public:
  void SetUp() override {
    sched::Reset(sched::Mode::Virtual);
    ClearViolations();
    ClearInjectedFailures();
    platform::PoolClearFaults();
    ClearErrorLog();
  }
  // Violations are not checked here, so a test must check them itself before the next SetUp clears
  // them.
  void TearDown() override {
    ClearInjectedFailures();
    platform::PoolClearFaults();
  }
#ifdef WLANMP6_PATH
  // A failed load records a non-fatal failure and returns null, so callers assert on the pointer
  // before using it.
  static std::unique_ptr<Driver> Load() {
    std::string error;
    auto d = Driver::Load(WLANMP6_PATH, &error);
    EXPECT_TRUE(d) << error;
    return d;
  }
#endif
  static SimAdapterOptions Options() {
    SimAdapterOptions o;
    // The pointer to void still destroys a whole Models, because the shared control block keeps
    // the original deleter.
    o.device_models = [](sim::device::SimAdapter& d) { return std::static_pointer_cast<void>(std::make_shared<Models>(d)); };
    return o;
  }
  // Lets NIC set-up finish on the virtual clock.
  static void Settle(uint64_t ms = 200) {
    // Ten steps of 100 us make one millisecond, so the default 200 takes 2000 steps, with due work
    // run after each.
    for (uint64_t i = 0; i < ms * 10; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
  }
};

}  // namespace wlanmp6_test
