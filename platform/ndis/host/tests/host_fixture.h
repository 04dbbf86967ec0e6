// Shared set-up of the host's tests: a fresh scheduler, no violations or injected
// failures left over, the test miniport loaded by file name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/ndis/host/host.h"
#include "platform/ndis/host/tests/test_miniport.h"
#include "sim/host/sim_host_adapter.h"

namespace host_test {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

// Gives one indented line for each violation and an empty string for none; used as the message of
// a failed check.
inline std::string Describe(const std::vector<Violation>& v) {
  std::string s;
  for (auto& x : v) s += "  " + x.call + ": " + x.what + "\n";
  return s;
}

// Fills the frame with i * 7 + 1 modulo 256, a pattern that repeats only after 256 bytes, so a
// misplaced piece does not match: byte 2 is 15, byte 3 is 22. Needs at least two bytes for the
// header values.
inline std::vector<uint8_t> Frame(size_t bytes) {
  std::vector<uint8_t> f(bytes);
  for (size_t i = 0; i < bytes; i++) f[i] = static_cast<uint8_t>(i * 7 + 1);
  f[0] = 0x08;  // data frame, to the distribution system
  f[1] = 0x01;
  return f;
}

template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Writes the low byte first whatever the machine's order: 9 becomes 09 00 00 00.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

class HostTest : public ::testing::Test {
 public:
  void SetUp() override { Fresh(sched::Mode::Virtual); }
  // Runs even when an assertion ended the test early, so an armed failure cannot hit the next one.
  void TearDown() override {
    ClearInjectedFailures();
    platform::PoolClearFaults();
    SharedMemoryFailNth(0);
  }
  static void Fresh(sched::Mode mode) {
    sched::Reset(mode);
    ClearViolations();
    ClearInjectedFailures();
    platform::PoolClearFaults();
  }
  // Reports a failed load without stopping the test; the pointer is then null.
  static std::unique_ptr<Driver> Load() {
    std::string error;
    auto d = Driver::Load(TEST_MINIPORT_PATH, &error);
    EXPECT_TRUE(d) << error;
    return d;
  }
  static SimAdapterOptions WithFault(uint32_t fault, uint32_t pend_pause = 0) {
    SimAdapterOptions o;
    // Captured by value, because the host calls this after WithFault has returned.
    o.registry = [=](ConfigStore& r) {
      r.SetInt(test_miniport::kFaultValue, fault);
      r.SetInt(test_miniport::kPendPauseValue, pend_pause);
    };
    return o;
  }
  // Indicates `count` receives through the miniport's private OID.
  static OidResult Indicate(HostAdapter& a, uint32_t count, bool resources = false, uint32_t vlan = 1) {
    return a.Set(test_miniport::kOidIndicate, Words({count, resources ? 1u : 0u, vlan}));
  }
};

}  // namespace host_test
