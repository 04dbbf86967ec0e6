// Surprise removal during traffic: the adapter leaves the bus with lists in flight both
// ways, NDIS tells the driver, pauses it and halts it with the device gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ndis/contract.h"
#include "sim/air/ap_frames.h"
#include "tests/e2e/assoc_fixture.h"

namespace e2e {
namespace {

using platform::ndis::host::ReturnPolicy;
using platform::ndis::host::SendSpec;
using sim::air::AccessPoint;
using sim::air::ApFrames;

std::string Describe(const std::vector<sim::device::SimAdapter::RemovedAccess>& accesses) {
  std::string s;
  char line[64];
  for (const auto& a : accesses) {
    std::snprintf(line, sizeof line, "  %s 0x%03x 0x%08x\n", a.write ? "write" : "read", a.offset, a.value);
    s += line;
  }
  return s;
}

std::string Describe(const std::vector<platform::ndis::Violation>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x.call + ": " + x.what + "\n";
  return s;
}

// Lists held in the hardware queue (the AP never acknowledges them) and received lists
// the host still holds when the device goes: every sent list completes, the host gets
// its received lists back, halt returns with nothing left behind, and the driver leaves
// the gone device alone.
TEST(SurpriseRemovalTest, HaltDuringTrafficCompletesEveryListAndLeavesTheDeviceAlone) {
  for (sim::device::Family family : {sim::device::Family::CalvexA, sim::device::Family::Tolvar}) {
    SCOPED_TRACE(static_cast<int>(family));
    platform::ndis::ClearViolations();
    {
      StackOptions o;
      o.family = family;
      o.registry = NeverCopySends;
      AssociatedStack s(o);
      ASSERT_TRUE(s.ok()) << s.error();
      ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
      const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;  // directed and broadcast data and management
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &filter, 4);
      ASSERT_EQ(s.host().Set(0x0001010E, bytes).status, NDIS_STATUS_SUCCESS);

      ApFrames ap(s.medium(), AssociatedStack::kBssid, AssociatedStack::kChannel);
      s.host().SetReturnPolicy(ReturnPolicy::Later);
      for (int i = 0; i < 4; i++) ap.Data(s.own(), {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}, ApFrames::Llc(0x0800, std::vector<uint8_t>(60, i)));
      ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.host().receives_held() >= 4; }, 100));

      s.ap().SetMode(AccessPoint::Mode::kNeverAck);
      const uint64_t completed = s.host().sends_completed();
      DataFrameSpec spec;
      spec.sa = s.own();
      spec.payload = Ipv4Payload({10, 0, 0, 9}, 200);
      SendSpec send;
      send.frame = DataFrame(spec);
      send.lists = 12;
      s.host().Send(send);
      ASSERT_GT(s.host().sends_outstanding(), 0u);

      sim::device::SimAdapter& device = s.host().device();
      device.Remove();
      s.host().DevicePnPEvent(NdisDevicePnPEventSurpriseRemoved);
      AssociatedStack::Run(5);
      s.host().ReturnHeld();
      s.host().Halt(NdisHaltDeviceSurpriseRemoved);
      EXPECT_EQ(s.host().sends_outstanding(), 0u);
      EXPECT_EQ(s.host().sends_completed() - completed, 12u);
      EXPECT_EQ(s.host().receives_held(), 0u);
      EXPECT_TRUE(device.accesses_after_removal().empty()) << Describe(device.accesses_after_removal());
    }
    EXPECT_TRUE(platform::ndis::Violations().empty()) << Describe(platform::ndis::Violations());
  }
}

}  // namespace
}  // namespace e2e
