// The system's trip to D3 and back during an association: NDIS pauses the adapter (the
// received lists the host held come back meanwhile), asks OID_PNP_QUERY_POWER and sets
// OID_PNP_SET_POWER, sends nothing else while the adapter sleeps, sets D0 and restarts it;
// the OS then resets and connects again, and its traffic reaches the access point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ndis/contract.h"
#include "platform/sched/sched.h"
#include "sim/air/ap_frames.h"
#include "tests/e2e/assoc_fixture.h"

namespace e2e {
namespace {

using platform::ndis::host::AdapterState;
using platform::ndis::host::OidResult;
using platform::ndis::host::ReturnPolicy;
using platform::ndis::host::SendSpec;
using sim::air::ApFrames;

std::string Describe(const std::vector<platform::ndis::Violation>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x.call + ": " + x.what + "\n";
  return s;
}

size_t MsdusTo(AssociatedStack& s, uint8_t tag) {
  size_t n = 0;
  for (const auto& m : s.ap().Msdus()) n += !m.body.empty() && m.body.back() == tag;
  return n;
}

// Sends `lists` lists whose payload ends in `tag`; true once each reached the AP and the host
// has every completion back.
bool TrafficReachesTheAp(AssociatedStack& s, unsigned lists, uint8_t tag) {
  DataFrameSpec spec;
  spec.sa = s.own();
  spec.payload = Ipv4Payload({10, 0, 0, 9}, 120, tag);
  SendSpec send;
  send.frame = DataFrame(spec);
  send.lists = lists;
  s.host().Send(send);
  return AssociatedStack::RunUntil(
      [&] { return MsdusTo(s, tag) >= lists && s.host().sends_outstanding() == 0; }, 3000);
}

TEST(LowPowerTest, SuspendDuringAnAssociationThenTrafficAgain) {
  for (sim::device::Family family : {sim::device::Family::CalvexA, sim::device::Family::Tolvar}) {
    SCOPED_TRACE(static_cast<int>(family));
    platform::ndis::ClearViolations();
    {
      StackOptions o;
      o.family = family;
      AssociatedStack s(o);
      ASSERT_TRUE(s.ok()) << s.error();
      ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
      const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;  // directed and broadcast data and management
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &filter, 4);
      ASSERT_EQ(s.host().Set(0x0001010E, bytes).status, NDIS_STATUS_SUCCESS);
      ASSERT_TRUE(TrafficReachesTheAp(s, 8, 0x11));

      // Received lists held by the host when the suspend begins come back during the pause.
      ApFrames ap(s.medium(), AssociatedStack::kBssid, AssociatedStack::kChannel);
      s.host().SetReturnPolicy(ReturnPolicy::Later);
      for (int i = 0; i < 3; i++)
        ap.Data(s.own(), {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}, ApFrames::Llc(0x0800, std::vector<uint8_t>(60, i)));
      ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.host().receives_held() >= 3; }, 100));
      sched::QueueWork(DISPATCH_LEVEL, [&] { s.host().ReturnHeld(); });
      s.host().SetReturnPolicy(ReturnPolicy::AtOnce);

      const OidResult d3 = s.host().SetPower(NdisDeviceStateD3);
      EXPECT_EQ(d3.status, NDIS_STATUS_SUCCESS);
      EXPECT_EQ(d3.bytes_read, 4u);
      EXPECT_EQ(s.host().state(), AdapterState::Paused);
      EXPECT_EQ(s.host().receives_held(), 0u);
      // The query NDIS may repeat while the adapter sleeps: success, nothing written.
      std::vector<uint8_t> d3word(4);
      const ULONG d3value = NdisDeviceStateD3;
      std::memcpy(d3word.data(), &d3value, 4);
      const OidResult query = s.host().Issue(NdisRequestQueryInformation, platform::ndis::host::kOidPnpQueryPower,
                                             d3word, 4);
      EXPECT_EQ(query.status, NDIS_STATUS_SUCCESS);
      EXPECT_EQ(query.bytes_written, 0u);
      const uint64_t checks = s.host().hang_checks();
      AssociatedStack::Run(3000);
      EXPECT_EQ(s.host().hang_checks(), checks);

      const OidResult d0 = s.host().SetPower(NdisDeviceStateD0);
      EXPECT_EQ(d0.status, NDIS_STATUS_SUCCESS);
      EXPECT_EQ(d0.bytes_read, 4u);
      EXPECT_EQ(s.host().state(), AdapterState::Running);
      AssociatedStack::Run(200);

      // The link went down with the suspend: the OS connects again and sends.
      ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
      EXPECT_TRUE(TrafficReachesTheAp(s, 8, 0x22)) << MsdusTo(s, 0x22) << " of 8 at the AP";
    }
    EXPECT_TRUE(platform::ndis::Violations().empty()) << Describe(platform::ndis::Violations());
  }
}

}  // namespace
}  // namespace e2e
