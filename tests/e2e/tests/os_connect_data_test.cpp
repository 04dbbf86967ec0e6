// Data both ways over a connection the OS made: each list the host sends reaches the AP
// once and in order and completes once; the AP's frames reach the host as lists with
// their receive context, in order, and each is returned once.
#include <gtest/gtest.h>

#include "sim/air/ap_frames.h"
#include "tests/e2e/tests/os_connect_scene.h"

namespace e2e {
namespace {

using namespace os;
using platform::ndis::host::ReturnPolicy;
using platform::ndis::host::SendSpec;

constexpr ULONG kPacketFilterOid = 0x0001010E;
constexpr size_t kFrames = 24;

class OsDataTest : public ::testing::TestWithParam<sim::device::Family> {};

TEST_P(OsDataTest, EveryListCrossesOnceInOrderBothWays) {
  {
    StackOptions o;
    o.family = GetParam();
    OsLink l(o);
    ASSERT_TRUE(l.ok()) << l.stack.error();
    l.Connect();
    ASSERT_TRUE(l.Connected()) << l.Text(l.last.connectMark);
    // The OS's packet filter: directed and broadcast data and management.
    const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &filter, 4);
    ASSERT_EQ(l.stack.host().Set(kPacketFilterOid, bytes).status, NDIS_STATUS_SUCCESS);

    // Send: one frame per list, each payload numbered.
    SendSpec spec;
    for (size_t i = 0; i < kFrames; i++) {
      DataFrameSpec f;
      f.sa = l.stack.own();
      f.payload = Ipv4Payload({10, 0, 0, 9}, 64 + i, static_cast<uint8_t>(i));
      spec.frames.push_back(DataFrame(f));
    }
    spec.lists = kFrames;
    l.stack.host().Send(spec);
    ASSERT_TRUE(OsLink::Wait([&] { return l.stack.host().completion_statuses().size() >= kFrames; }, 2000));
    EXPECT_EQ(l.stack.host().completion_statuses().size(), kFrames);
    for (NDIS_STATUS st : l.stack.host().completion_statuses()) EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l.stack.host().sends_outstanding(), 0u);
    std::vector<sim::air::AccessPoint::Msdu> data;
    for (const auto& m : l.stack.ap().Msdus())
      if (m.ethertype == 0x0800) data.push_back(m);
    ASSERT_EQ(data.size(), kFrames);
    for (size_t i = 0; i < kFrames; i++) {
      EXPECT_TRUE(data[i].from_associated);
      EXPECT_EQ(data[i].sa, l.stack.own());
      ASSERT_EQ(data[i].payload.size(), 20 + 64 + i) << i;
      EXPECT_EQ(data[i].payload.back(), static_cast<uint8_t>(i)) << i;
    }

    // Receive: the AP's frames, held by the host and returned together.
    l.stack.host().SetReturnPolicy(ReturnPolicy::Later);
    sim::air::ApFrames ap(l.stack.medium(), AssociatedStack::kBssid, AssociatedStack::kChannel);
    const size_t before = l.stack.host().receives().size();
    const sim::air::Mac peer = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < kFrames; i++) {
      sent.push_back(ap.Data(l.stack.own(), peer,
                             sim::air::ApFrames::Llc(0x0800, std::vector<uint8_t>(40 + i, static_cast<uint8_t>(i)))));
      AssociatedStack::Run(1);
    }
    // Beacons are indicated too: only the data frames count.
    auto dataReceived = [&] {
      std::vector<platform::ndis::host::ReceiveRecord> out;
      const auto all = l.stack.host().receives();
      for (size_t i = before; i < all.size(); i++)
        if (!all[i].data.empty() && (all[i].data[0] & 0x0C) == 0x08) out.push_back(all[i]);
      return out;
    };
    ASSERT_TRUE(OsLink::Wait([&] { return dataReceived().size() >= kFrames; }, 500));
    const auto got = dataReceived();
    ASSERT_EQ(got.size(), kFrames);
    for (size_t i = 0; i < kFrames; i++) {
      EXPECT_EQ(got[i].data, sent[i]) << i;
      ASSERT_TRUE(got[i].has_receive_context) << i;
      EXPECT_EQ(got[i].receive_context.uChCenterFrequency, 2437u);
      EXPECT_LT(got[i].receive_context.lRSSI, 0);
      EXPECT_NE(got[i].receive_context.ucDataRate, 0);
    }
    EXPECT_GE(l.stack.host().receives_held(), kFrames);
    l.stack.host().ReturnHeld();
    AssociatedStack::Run(5);
    EXPECT_EQ(l.stack.host().receives_held(), 0u);
    l.stack.host().SetReturnPolicy(ReturnPolicy::AtOnce);
    EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  // A second completion or return of any list would be a violation.
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

INSTANTIATE_TEST_SUITE_P(MacTypes, OsDataTest,
                         ::testing::Values(sim::device::Family::CalvexA, sim::device::Family::Brisel,
                                           sim::device::Family::Tolvar, sim::device::Family::CalvexC));

}  // namespace
}  // namespace e2e
