// The upper receive road end to end: frames the simulated access point sends, through
// the microcode's receive model, the lower receive road and the upper receive service,
// to NDIS as lists, and back to the receive ring when NDIS returns them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sim/air/amsdu_split.h"
#include "sim/air/ap_frames.h"
#include "sim/air/tshark.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/assoc_fixture.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hrx.h"

namespace e2e {
namespace {

using platform::ndis::host::ReceiveRecord;
using platform::ndis::host::ReturnPolicy;
using sim::air::ApFrames;
using sim::air::Mac;

const Mac kPeer = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
constexpr USHORT kNetworkMonitorOrdinal = 1453;
constexpr ULONG kPacketFilterOid = 0x0001010E;

std::vector<uint8_t> Payload(size_t bytes, uint8_t fill = 0x5A) { return ApFrames::Llc(0x0800, std::vector<uint8_t>(bytes, fill)); }

std::string Text(const Mac& m) {
  char s[18];
  std::snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

Mac At(const std::vector<uint8_t>& f, size_t offset) {
  Mac m;
  std::memcpy(m.data(), f.data() + offset, 6);
  return m;
}

// MSDUs the lower receive service still lends to the upper MAC.
size_t Lent(AssociatedStack& s) {
  auto* rx = mrxOf(scGetService(s.lower()->services, kMrxServiceId));
  size_t n = 0;
  KIRQL irql;
  KeAcquireSpinLock(&rx->lock, &irql);
  for (MsduDesc* m = rx->lent; m; m = m->lentLinks.next) n++;
  KeReleaseSpinLock(&rx->lock, irql);
  return n;
}
LONG Outstanding(AssociatedStack& s) { return hrxOutstanding(scGetService(s.upper()->services, kHrxServiceId)); }

// A stack associated with the helper's AP and running, the AP's sending side beside it.
// The microcode's receiving side (the helper's) hears the air.
struct Road {
  explicit Road(const StackOptions& o = {}) : stack(o), ap(stack.medium(), AssociatedStack::kBssid, AssociatedStack::kChannel) {}
  bool Up() {
    if (!stack.ok() || stack.host().Restart() != NDIS_STATUS_SUCCESS) return false;
    if (stack.Associate() != NDIS_STATUS_SUCCESS) return false;
    // The operating system's packet filter: directed and broadcast data and management.
    const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &filter, 4);
    return stack.host().Set(kPacketFilterOid, bytes).status == NDIS_STATUS_SUCCESS;
  }
  // Waits until the host has `n` receive records.
  bool Received(size_t n, uint64_t ms = 50) {
    return AssociatedStack::RunUntil([&] { return stack.host().receives().size() >= n; }, ms);
  }
  AssociatedStack stack;
  ApFrames ap;
};

TEST(RxRoadTest, AUnicastFromDsFrameReachesNdisAsReceived) {
  {
    Road r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    const auto frame = r.ap.Data(r.stack.own(), kPeer, Payload(100), 5);
    ASSERT_TRUE(r.Received(1));
    const ReceiveRecord got = r.stack.host().receives()[0];
    EXPECT_EQ(got.data, frame);
    EXPECT_EQ(got.vlan, 1);
    EXPECT_EQ(got.priority, 5);
    ASSERT_TRUE(got.has_receive_context);
    EXPECT_LT(got.receive_context.lRSSI, 0);
    EXPECT_GT(got.receive_context.lRSSI, -100);
    EXPECT_EQ(got.receive_context.uChCenterFrequency, 2437u);
    EXPECT_NE(got.receive_context.ucDataRate, 0);
    EXPECT_NE(got.receive_context.uPhyId, 0xFFFFFFFFu);
    // Returned at once (the host's default): the buffer is back in the ring.
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Lent(r.stack) == 0; }, 10));
    EXPECT_EQ(Outstanding(r.stack), 0);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty()) << platform::ndis::Violations().size();
}

TEST(RxRoadTest, AFrameWithNeitherDsBitIsRewrittenUnlessTheConnectionIsAnIbss) {
  {
    Road r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    const auto direct = r.ap.Data(r.stack.own(), kPeer, Payload(40), -1, 0);
    ASSERT_TRUE(r.Received(1));
    auto got = r.stack.host().receives()[0].data;
    ASSERT_EQ(got.size(), direct.size());
    EXPECT_EQ(got[1] & 3, 2);
    EXPECT_EQ(At(got, 10), AssociatedStack::kBssid);
    EXPECT_EQ(At(got, 16), kPeer);
    // An IBSS policy record: the frame stays as received.
    Mib* mib = r.stack.upper()->mib;
    FixturePolicyRecord policy{};
    policy.infrastructureMode = 0;
    ASSERT_EQ(mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_CONNECTION_POLICY, sizeof(policy), &policy),
              NDIS_STATUS_SUCCESS);
    const auto again = r.ap.Data(r.stack.own(), kPeer, Payload(40, 1), -1, 0);
    ASSERT_TRUE(r.Received(2));
    EXPECT_EQ(r.stack.host().receives()[1].data, again);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

struct Nested {
  static inline AssociatedStack* stack = nullptr;
  static inline std::vector<size_t> seen;  // receive records when each nested flow ran
};
NDIS_STATUS MgmtFrameDouble(MacService*, FlowContext*, MacEvent*) {
  Nested::seen.push_back(Nested::stack->host().receives().size());
  return NDIS_STATUS_SUCCESS;
}

TEST(RxRoadTest, ManagementFramesAreIndicatedAfterTheirNestedFlow) {
  {
    Road r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    Nested::stack = &r.stack;
    Nested::seen.clear();
    ASSERT_EQ(emRegisterHandlerForEvent(r.stack.upper()->eventManager, HMAC_EV_RX_MGMT_FRAME, 11, MgmtFrameDouble),
              NDIS_STATUS_SUCCESS);
    const auto beacon = r.ap.Beacon("simap");
    ASSERT_TRUE(r.Received(1));
    const auto probe = r.ap.ProbeResponse(r.stack.own(), "simap");
    ASSERT_TRUE(r.Received(2));
    const auto action = r.ap.Action(r.stack.own(), 3, {1, 7, 0x10, 0, 0});
    ASSERT_TRUE(r.Received(3));
    const auto receives = r.stack.host().receives();
    EXPECT_EQ(receives[0].data, beacon);
    EXPECT_EQ(receives[1].data, probe);
    EXPECT_EQ(receives[2].data, action);
    // Each frame's nested flow ran before its indication.
    EXPECT_EQ(Nested::seen, (std::vector<size_t>{0, 1, 2}));
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

TEST(RxRoadTest, AnEmptyBodyIsNotIndicatedAndItsBufferComesBackAtOnce) {
  {
    Road r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    r.stack.host().SetReturnPolicy(ReturnPolicy::Never);
    r.ap.Data(r.stack.own(), kPeer, {});
    AssociatedStack::Run(5);
    EXPECT_TRUE(r.stack.host().receives().empty());
    EXPECT_EQ(Lent(r.stack), 0u);
    // A frame after it is indicated and stays lent while the host keeps it.
    r.ap.Data(r.stack.own(), kPeer, Payload(10));
    ASSERT_TRUE(r.Received(1));
    EXPECT_EQ(Lent(r.stack), 1u);
    r.stack.host().ReturnHeld();
    AssociatedStack::Run(1);
    EXPECT_EQ(Lent(r.stack), 0u);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

TEST(RxRoadTest, NetworkMonitorModeIndicatesFourBytesMore) {
  {
    Road r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    ULONG monitor = 0x80000000;
    ASSERT_EQ(mmacAlMpSetOrdinal(r.stack.lower(), kNetworkMonitorOrdinal, 0, &monitor, sizeof(monitor)),
              NDIS_STATUS_SUCCESS);
    const auto frame = r.ap.Data(r.stack.own(), kPeer, Payload(60));
    ASSERT_TRUE(r.Received(1));
    const auto got = r.stack.host().receives()[0].data;
    ASSERT_EQ(got.size(), frame.size() + 4);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
    monitor = 0;
    mmacAlMpSetOrdinal(r.stack.lower(), kNetworkMonitorOrdinal, 0, &monitor, sizeof(monitor));
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// ---- A-MSDU ------------------------------------------------------------------------------

std::vector<uint8_t> Msdu(size_t bytes, uint8_t fill) { return Payload(bytes - 8, fill); }

TEST(RxRoadTest, The100By61By20AmsduGivesThreeListsAndTsharkAgrees) {
  const TestCapture capture;
  const std::string& pcap = capture.path();
  Mac ownAddress{};
  {
    Road r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    ASSERT_TRUE(r.stack.medium().CaptureTo(pcap));
    ownAddress = r.stack.own();
    const Mac sa[3] = {kPeer, {0x00, 0x0a, 0, 0, 0, 1}, {0x00, 0x0a, 0, 0, 0, 2}};
    const Mac da[3] = {r.stack.own(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, r.stack.own()};
    const std::vector<std::vector<uint8_t>> subframes = {ApFrames::Subframe(da[0], sa[0], Msdu(100, 1)),
                                                         ApFrames::Subframe(da[1], sa[1], Msdu(61, 2)),
                                                         ApFrames::Subframe(da[2], sa[2], Msdu(20, 3), false)};
    const auto frame = r.ap.Amsdu(r.stack.own(), subframes, 4);
    ASSERT_TRUE(r.Received(3));
    const auto got = r.stack.host().receives();
    ASSERT_EQ(got.size(), 3u);
    const size_t lengths[3] = {126, 87, 46};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].data.size(), lengths[i]);
      EXPECT_EQ(At(got[i].data, 16), sa[i]);
      EXPECT_EQ(got[i].priority, 4);
      EXPECT_EQ(got[i].receive_context.lRSSI, got[0].receive_context.lRSSI);
    }
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Lent(r.stack) == 0; }, 10));
    // Our own decoder of the aired frame agrees with what NDIS got.
    bool malformed = false;
    const auto split = sim::air::SplitAmsdu(std::vector<uint8_t>(frame.begin() + 26, frame.end()), &malformed);
    ASSERT_EQ(split.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(split[i].msdu.size() + 26, lengths[i]);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "no tshark";
  // The dissector reads the aired A-MSDU as the split did: three subframes, their
  // addresses and lengths (the header's destination comes first in wlan.da).
  const auto rows = sim::air::Tshark::Fields(pcap, {"wlan_aggregate.a_mdsu.length", "wlan.da", "wlan.sa"},
                                             "wlan.qos.amsdupresent == 1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "100,61,20");
  const std::string own = Text(ownAddress);
  EXPECT_EQ(rows[0][1], own + "," + own + ",ff:ff:ff:ff:ff:ff," + own);
  EXPECT_EQ(rows[0][2], "00:0a:0b:0c:0d:0e,00:0a:00:00:00:01,00:0a:00:00:00:02");
}

TEST(RxRoadTest, AmsduFaultsOverTheAir) {
  {
    Road r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    // A first subframe claiming more than the frame holds: nothing indicated, the
    // packet ended at once.
    r.ap.Amsdu(r.stack.own(), {ApFrames::Subframe(r.stack.own(), kPeer, Msdu(40, 1), true, 600)}, 0);
    AssociatedStack::Run(5);
    EXPECT_TRUE(r.stack.host().receives().empty());
    EXPECT_EQ(Lent(r.stack), 0u);
    // A second subframe claiming more than remains: the first is indicated.
    r.ap.Amsdu(r.stack.own(),
               {ApFrames::Subframe(r.stack.own(), kPeer, Msdu(40, 1)),
                ApFrames::Subframe(r.stack.own(), kPeer, Msdu(30, 2), true, 300)},
               0);
    ASSERT_TRUE(r.Received(1));
    EXPECT_EQ(r.stack.host().receives()[0].data.size(), 66u);
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Lent(r.stack) == 0; }, 10));
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// ---- Returns -------------------------------------------------------------------------------

TEST(RxRoadTest, EveryReturnPolicyBringsEveryBufferBackOnce) {
  for (ReturnPolicy policy : {ReturnPolicy::AtOnce, ReturnPolicy::Inside, ReturnPolicy::Later, ReturnPolicy::Never}) {
    SCOPED_TRACE(static_cast<int>(policy));
    {
      Road r;
      ASSERT_TRUE(r.Up()) << r.stack.error();
      r.stack.host().SetReturnPolicy(policy);
      const LONG before = Outstanding(r.stack);
      for (int i = 0; i < 4; i++) r.ap.Data(r.stack.own(), kPeer, Payload(50 + i), i);
      r.ap.Amsdu(r.stack.own(),
                 {ApFrames::Subframe(r.stack.own(), kPeer, Msdu(30, 1)), ApFrames::Subframe(r.stack.own(), kPeer, Msdu(30, 2))},
                 1);
      r.ap.Beacon("simap");
      ASSERT_TRUE(r.Received(7));
      if (policy == ReturnPolicy::Later || policy == ReturnPolicy::Never) {
        EXPECT_EQ(Lent(r.stack), 6u);  // four MSDUs, the A-MSDU and the beacon
        r.stack.host().ReturnHeld();
      }
      ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Lent(r.stack) == 0; }, 10));
      EXPECT_EQ(Outstanding(r.stack), before);
      EXPECT_EQ(r.stack.host().receives_held(), 0u);
    }
    EXPECT_TRUE(platform::ndis::Violations().empty());
  }
}

// Threaded: two senders and the AP's traffic at once, the host returning each list from a
// DPC on another processor. Every completion and every return happens exactly once.
TEST(RxRoadTest, SendAndReceiveAtOnceOnSeveralProcessors) {
  {
    StackOptions o;
    o.threaded = true;
    Road r(o);
    ASSERT_TRUE(r.Up()) << r.stack.error();
    r.stack.host().SetReturnPolicy(ReturnPolicy::AtOnce);
    constexpr int kSends = 40, kFrames = 40;
    std::atomic<bool> go{false};
    auto sender = [&](uint8_t fill) {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kSends / 2; i++) {
        platform::ndis::host::SendSpec spec;
        DataFrameSpec d;
        d.sa = r.stack.own();
        d.payload = Ipv4Payload({10, 0, 0, 9}, 60, fill);
        spec.frame = DataFrame(d);
        r.stack.host().Send(spec);
      }
    };
    std::thread a(sender, 1), b(sender, 2);
    go = true;
    for (int i = 0; i < kFrames; i++) {
      if (i % 8 == 7)
        r.ap.Amsdu(r.stack.own(), {ApFrames::Subframe(r.stack.own(), kPeer, Msdu(40, 1)), ApFrames::Subframe(r.stack.own(), kPeer, Msdu(40, 2))}, 2);
      else
        r.ap.Data(r.stack.own(), kPeer, Payload(30 + i), i % 8);
      AssociatedStack::Run(1);
    }
    a.join();
    b.join();
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return r.stack.host().completion_statuses().size() >= kSends; }, 2000));
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Lent(r.stack) == 0 && r.stack.host().receives_held() == 0; }, 200));
    EXPECT_EQ(r.stack.host().completion_statuses().size(), static_cast<size_t>(kSends));
    // The AP keeps beaconing while the completions are awaited: count the data frames.
    size_t data = 0;
    for (const auto& got : r.stack.host().receives())
      if (!got.data.empty() && (got.data[0] & 0x0C) == 0x08) data++;
    EXPECT_EQ(data, static_cast<size_t>(kFrames + kFrames / 8));
    EXPECT_EQ(Outstanding(r.stack), 0);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

}  // namespace
}  // namespace e2e
