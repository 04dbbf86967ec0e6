// Roams on the simulated air: the station connects through the policy to AP1 (channel 6)
// while AP2 of the same network serves on channel 11. AP1 fades (the roam to AP2 after the
// idle time of the ready link) or vanishes (the link drops on the missed beacons and the
// station finds AP2).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sched/sched.h"
#include "sim/air/roam_air.h"
#include "sim/air/tshark.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/scan_model.h"
#include "tests/e2e/roam_scene.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/policy/hpolicy_machines.h"

namespace e2e::roam {
namespace {

constexpr ULONG kVokraEventRoaming = 0x25;
constexpr ULONG kRoamRssiTrigger = 0x20;

uint32_t W(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The connection and roaming indications only (the diagnostic statuses left out).
std::vector<ULONG> Blocks(const std::vector<ULONG>& codes) {
  std::vector<ULONG> out;
  for (ULONG c : codes)
    if ((c & 0xFFFF0000) == 0x40030000 || c == kLinkState || (c & 0xFF000000) == 0x7F000000) out.push_back(c);
  return out;
}

class RoamAirTest : public ::testing::Test {
 protected:
  void Up(SceneOptions o) {
    scene_ = std::make_unique<RoamScene>(std::move(o));
    ASSERT_TRUE(scene_->ok()) << scene_->error();
    ASSERT_EQ(scene_->Connect(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(scene_->ActiveBssid(), kAp1);
  }
  ULONG Ord(ULONG ordinal) { return mibOrdTblGet(scene_->stack().upper()->mib->ordTable, ordinal); }
  // View `view` of OID_SV_VORN through the host.
  std::string View(uint32_t view) {
    std::vector<uint8_t> request(16 + 8192, 0);
    std::memcpy(request.data(), &view, 4);
    const auto r = scene_->host().Issue(NdisRequestQueryInformation, 0xFF40001F, request,
                                        static_cast<ULONG>(request.size()));
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes_written <= 16) return {};
    const char* text = reinterpret_cast<const char*>(r.buffer.data() + 16);
    return std::string(text, strnlen(text, r.bytes_written - 16));  // the count takes in the terminator
  }
  bool Logged(ULONG code, size_t from) {
    for (ULONG c : scene_->Codes(from))
      if (c == code) return true;
    return false;
  }
  std::unique_ptr<RoamScene> scene_;
};

TEST_F(RoamAirTest, AFadingApIsLeftForTheStrongerOneOnceTheLinkHasBeenReadyLongEnough) {
  const TestCapture capture;
  const std::string& pcap = capture.path();
  SceneOptions o;
  o.ap1 = sim::air::LevelPlan(-50).Ramp(0, -3.5, -85);  // -85 dBm after 10 s
  // The roam-scan tick that examines again after the idle time: 35 s after the ready link;
  // the last-AP report on.
  o.registry = [](platform::ndis::ConfigStore& c) {
    c.SetInt("RoamScanTooOldSec", 35);
    c.SetInt("CcxApAssistedRoaming", 1);
  };
  Up(o);
  // Both APs speak CCX version 4 (the CCX service's part, stood in for).
  ASSERT_TRUE(scene_->SetCcxVersion(kAp1, 4));
  ASSERT_TRUE(scene_->SetCcxVersion(kAp2, 4));
  ASSERT_TRUE(scene_->medium().CaptureTo(pcap));
  const sched::Ticks linkReady = sched::Now();
  const ULONG roams = Ord(MIB_ROAM_COUNT), rssiRoams = Ord(MIB_ROAM_RSSI_COUNT), qos = Ord(MIB_QOS_REPORT_STATE);
  auto& scanner = scene_->stack().microcode().commands().Scanner();
  const size_t runsBefore = scanner.Runs().size();
  const size_t mark = scene_->Mark();
  scene_->StartLevels();

  // The tick raises the RSSI trigger once the averaged RSSI reaches -77 dBm (level 2).
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return (scene_->TriggerFlags() & kRoamRssiTrigger) != 0; }, 15000));
  const auto atTrigger = scene_->EntryOf(kAp1);
  ASSERT_TRUE(atTrigger);
  EXPECT_LE(atTrigger->rssi, -77);
  EXPECT_GE(atTrigger->rssi, -79) << "raised by the first tick at the threshold";
  // The refresh scans the network's channels: AP2's among them.
  AssociatedStack::Run(300);
  ASSERT_GT(scanner.Runs().size(), runsBefore);
  bool ap2Channel = false;
  for (const auto& ch : scanner.Runs()[runsBefore].channels) ap2Channel = ap2Channel || ch.channel == kAp2Channel;
  EXPECT_TRUE(ap2Channel);

  // Within 30 s of the ready link the roam is refused (the roaming view says how long is
  // left) and examined again; afterwards it goes.
  EXPECT_FALSE(Logged(kRoamStart, mark));
  const std::string view = View(10);
  EXPECT_NE(view.find("Roaming is BLOCKED: "), std::string::npos) << view;
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Logged(kRoamStart, mark); }, 90000));
  const sched::Ticks roamStart = sched::Now();
  EXPECT_GE(roamStart - linkReady, 30 * sched::kTicksPerSecond);
  EXPECT_LT(roamStart - linkReady, 36 * sched::kTicksPerSecond);
  EXPECT_GT(scanner.Runs().size(), runsBefore + 2) << "re-examined after each scan";
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Logged(kRoamDone, mark); }, 5000));
  AssociatedStack::Run(50);

  // The indications: a roaming block with reason 11, a reassociation, no disassociation.
  const std::vector<ULONG> expected = {kRoamStart, Private(kVokraEventRoaming), kAssocStart, kAssocDone, kLinkState,
                                       kRoamDone};
  EXPECT_EQ(Blocks(scene_->Codes(mark)), expected);
  EXPECT_EQ(W(scene_->Last(kRoamStart, mark), 48), 11u);
  const auto completion = scene_->Last(kAssocDone, mark);
  ASSERT_GE(completion.size(), 18u);
  EXPECT_EQ(W(completion, 12), 0u);
  EXPECT_EQ(completion[16], 1) << "reassociation request";
  EXPECT_EQ(std::memcmp(completion.data() + 4, kAp2.data(), 6), 0);
  EXPECT_EQ(W(scene_->Last(kRoamDone, mark), 4), 0u);
  EXPECT_EQ(scene_->ActiveBssid(), kAp2);

  // On the air: nothing to AP1 (termination 11 is silent), the reassociation to AP2 names
  // AP1 as its current AP.
  for (const auto& h : scene_->ap1().Heard())
    EXPECT_FALSE(h.time >= roamStart && ((h.frameControl & 0xFC) == sim::air::kFcDeauth ||
                                         (h.frameControl & 0xFC) == sim::air::kFcDisassoc));
  EXPECT_EQ(scene_->FramesToAp1Since(roamStart), 0u);
  // The roam-scan tick asked AP1 for its neighbour list; once encryption was ready the new
  // AP got the last-AP report: the connection reason only (the first AP had none to take).
  const auto requests = sim::air::IappMessagesOf(scene_->ap1().Msdus());
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().type, sim::air::kIappNeighborType);
  EXPECT_EQ(requests.back().subtype, sim::air::kIappNeighborRequest);
  EXPECT_EQ(requests.back().destination, kAp1);
  EXPECT_EQ(requests.back().source, scene_->stack().own());
  const auto reports = sim::air::IappMessagesOf(scene_->ap2().Msdus());
  ASSERT_EQ(reports.size(), 1u);
  const auto report = sim::air::DecodeLastApReport(reports[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ(reports[0].destination, kAp2);
  EXPECT_FALSE(report->previous);
  EXPECT_EQ(report->reason, 1) << "an RSSI roam";
  EXPECT_EQ(report->messageBytes, 33u);
  const auto reassociations = scene_->ReassociationsAt(scene_->ap2());
  ASSERT_EQ(reassociations.size(), 1u);
  EXPECT_EQ(reassociations[0].assoc->currentAp, kAp1);
  EXPECT_EQ(scene_->ap2().StateOf(scene_->stack().own()), sim::air::StationState::kAssociated);
  if (sim::air::Tshark::Available()) {
    const auto rows = sim::air::Tshark::Fields(pcap, {"wlan.da", "wlan.fixed.current_ap"},
                                               "wlan.fc.type_subtype == 0x02");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "00:1b:2c:3d:4e:60");
    EXPECT_EQ(rows[0][1], "00:1b:2c:3d:4e:5f");
  }

  // The roam counters and the QoS report state rise by one.
  EXPECT_EQ(Ord(MIB_ROAM_COUNT), roams + 1);
  EXPECT_EQ(Ord(MIB_ROAM_RSSI_COUNT), rssiRoams + 1);
  EXPECT_EQ(Ord(MIB_QOS_REPORT_STATE), qos + 1);
}

TEST_F(RoamAirTest, AVanishedApIsDroppedAtTheEighthMissedBeaconAndTheOtherOneFound) {
  Up(SceneOptions{});
  AssociatedStack::Run(1000);
  const size_t mark = scene_->Mark();
  const size_t beacons = scene_->ap1().BeaconsSent();
  sim::air::Vanish(scene_->ap1());
  // The last beacon went at the last multiple of 100 TU (102.4 ms) on the virtual clock.
  const sched::Ticks period = 102400 * sched::kTicksPerUs;
  const sched::Ticks lastBeacon = sched::Now() / period * period;
  // The link drops at the 8th missed beacon: 819.2 ms of beacons at 100 TU, each counted
  // half an interval after its target time.
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Logged(kDisassoc, mark); }, 3000));
  EXPECT_EQ(scene_->ap1().BeaconsSent(), beacons);
  const double droppedMs = static_cast<double>(sched::Now() - lastBeacon) / sched::kTicksPerMs;
  EXPECT_GE(droppedMs, 8 * 102.4 + 51.2);
  EXPECT_LT(droppedMs, 9 * 102.4);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Logged(kRoamDone, mark); }, 15000));
  AssociatedStack::Run(50);
  const auto codes = Blocks(scene_->Codes(mark));
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[0], kLinkState);
  EXPECT_EQ(codes[1], kDisassoc);
  EXPECT_EQ(codes[2], kRoamStart);
  EXPECT_EQ(W(scene_->Last(kRoamStart, mark), 48), 12u);
  EXPECT_EQ(W(scene_->Last(kRoamDone, mark), 4), 0u);
  EXPECT_EQ(scene_->ActiveBssid(), kAp2);
  EXPECT_EQ(scene_->ap2().StateOf(scene_->stack().own()), sim::air::StationState::kAssociated);
}

}  // namespace
}  // namespace e2e::roam
