// The microcode's missed-beacon count and the notification body it gives.
#include <gtest/gtest.h>

#include "sim/ucode/beacon_watch.h"

namespace {

using sim::air::Mac;
using sim::ucode::BeaconWatch;

const Mac kBss = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
const Mac kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0xBB};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(BeaconWatch, NotifiesFromTheThresholdOnWithTheConsecutiveCountFirst) {
  BeaconWatch w;
  EXPECT_FALSE(w.Check(true, kBss, 0, 3));  // the association is seen: counting starts
  w.Heard(kBss);
  EXPECT_FALSE(w.Check(true, kBss, 0, 3));
  EXPECT_FALSE(w.Check(true, kBss, 0, 3));
  EXPECT_FALSE(w.Check(true, kBss, 0, 3));
  auto body = w.Check(true, kBss, 0, 3);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 16u);
  EXPECT_EQ(U32(*body, 0), 3u);   // consecutive (byte 4 of the notification)
  EXPECT_EQ(U32(*body, 4), 3u);   // missed since the association
  EXPECT_EQ(U32(*body, 8), 4u);   // expected
  EXPECT_EQ(U32(*body, 12), 1u);  // received
  body = w.Check(true, kBss, 0, 3);  // and at every further miss
  ASSERT_TRUE(body);
  EXPECT_EQ(U32(*body, 0), 4u);
  // A beacon ends the run.
  w.Heard(kBss);
  EXPECT_FALSE(w.Check(true, kBss, 0, 3));
  EXPECT_EQ(w.Counts().consecutive, 0u);
  EXPECT_EQ(w.Counts().notifications, 2u);
}

TEST(BeaconWatch, OnlyTheAssociatedBssCountsAndAChangeStartsAfresh) {
  struct Case {
    const char* name;
    bool associated;
    Mac bssid;
    uint64_t rxOn;
  };
  const Case cases[] = {{"Unassociated", false, kBss, 0}, {"OtherBssid", true, kOther, 0}, {"NewRxOn", true, kBss, 1}};
  for (const Case& c : cases) {
    BeaconWatch w;
    w.Check(true, kBss, 0, 1);
    w.Heard(kOther);  // another BSS's beacon is no beacon of ours
    EXPECT_TRUE(w.Check(true, kBss, 0, 1)) << c.name;
    EXPECT_FALSE(w.Check(c.associated, c.bssid, c.rxOn, 1)) << c.name;
    EXPECT_EQ(w.Counts().missed, 0u) << c.name;
    EXPECT_EQ(w.Counts().expected, 0u) << c.name;
  }
  // Threshold 0: counted, never notified.
  BeaconWatch w;
  w.Check(true, kBss, 0, 0);
  for (int i = 0; i < 20; i++) EXPECT_FALSE(w.Check(true, kBss, 0, 0));
  EXPECT_EQ(w.Counts().consecutive, 20u);
}

}  // namespace

// ---- The receive model with a serving AP on the air -------------------------------------

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/fw_nic.h"

namespace {

using sim::ucode::Generation;

void RunFor(uint64_t us) {
  for (uint64_t t = 0; t < us; t += 100) {
    ::sched::AdvanceUs(100);
    ::sched::RunPending();
  }
}

// A microcode booted with an associated RXON on the AP's channel and BSSID.
struct Associated {
  explicit Associated(uint32_t filter = 0x24) : nic(sim::device::Family::CalvexA) {
    nic.device.RegisterWrite(0x020, 1);
    nic.device.RegisterWrite(0x020, 0);
    ok = Rxon(filter);
    nic.receiver.Attach(&medium);
  }
  bool Rxon(uint32_t filter) {
    std::vector<uint8_t> rxon(52, 0);
    const Mac node = {0x00, 1, 2, 3, 4, 5};
    std::copy(node.begin(), node.end(), rxon.begin());
    const sim::air::ApConfig c;
    std::copy(c.bssid, c.bssid + 6, rxon.begin() + 8);
    rxon[24] = 3;
    sim::air::Put16(rxon, 26, 0x6 | (2 << 10) | (2 << 12));
    rxon[28] = 0x15;
    rxon[29] = 0x03;
    sim::air::Put16(rxon, 30, 1);
    sim::air::Put32(rxon, 32, 0x5);
    sim::air::Put32(rxon, 36, filter);
    sim::air::Put16(rxon, 40, c.channel);
    return !nic.microcode.commands().Apply(Generation::CalvexA, sim::ucode::cmd::kRxOn, rxon).Refused();
  }
  ~Associated() { nic.receiver.Attach(nullptr); }
  void Threshold(uint32_t n) {
    std::vector<uint8_t> b(4, 0);
    sim::air::Put32(b, 0, n);
    EXPECT_FALSE(nic.microcode.commands().Apply(Generation::CalvexA, sim::ucode::cmd::kBeaconNtfThreshold, b).Refused());
  }
  sim::air::Medium medium;
  sim::ucode::SimNic nic;
  bool ok = false;
};

TEST(MissedBeacons, AnApThatStopsBeaconingIsReportedFromTheThreshold) {
  struct Case {
    const char* name;
    std::optional<uint32_t> threshold;
    uint32_t expect;  // the consecutive count of the first notification
  };
  const Case cases[] = {{"DefaultThreshold", std::nullopt, sim::ucode::kDefaultMissedBeaconThreshold},
                        {"Command163", 3, 3}};
  for (const Case& c : cases) {
    ::sched::Reset();
    Associated m;
    ASSERT_TRUE(m.ok) << c.name;
    ASSERT_TRUE(m.nic.microcode.Running()) << c.name;
    if (c.threshold) m.Threshold(*c.threshold);
    EXPECT_EQ(m.nic.microcode.commands().Conn().MissedBeaconThreshold(), c.expect) << c.name;
    sim::air::ServingAp ap(m.medium, sim::air::ApConfig{});
    RunFor(1024000);
    auto b = m.nic.receiver.Beacons();
    EXPECT_GE(b.received, 8u) << c.name;
    EXPECT_EQ(b.missed, 0u) << c.name;
    // Stopped between two beacons: the check of this interval still counts the last one,
    // each later check one more miss.
    RunFor(25600);
    ap.StopBeaconing();
    RunFor(102400 * c.expect);
    EXPECT_EQ(m.nic.receiver.Beacons().notifications, 0u) << c.name;
    RunFor(102400);
    b = m.nic.receiver.Beacons();
    EXPECT_EQ(b.notifications, 1u) << c.name;
    EXPECT_EQ(b.consecutive, c.expect) << c.name;
    // Beacons again: the run ends.
    ap.StartBeaconing();
    RunFor(204800);
    EXPECT_EQ(m.nic.receiver.Beacons().consecutive, 0u) << c.name;
  }
}

TEST(MissedBeacons, ARxOnOfTheSameBssStartsTheCountAfresh) {
  ::sched::Reset();
  Associated m;
  ASSERT_TRUE(m.ok);
  m.Threshold(3);
  sim::air::ServingAp ap(m.medium, sim::air::ApConfig{});
  RunFor(512000);
  RunFor(25600);
  ap.StopBeaconing();
  RunFor(102400 * 4);
  ASSERT_EQ(m.nic.receiver.Beacons().notifications, 1u);
  // The station associates again with the AP that still answers but does not beacon.
  m.Rxon(0x24);
  RunFor(102400 * 3);
  EXPECT_EQ(m.nic.receiver.Beacons().notifications, 1u);
  EXPECT_EQ(m.nic.receiver.Beacons().consecutive, 2u);
  RunFor(102400);
  EXPECT_EQ(m.nic.receiver.Beacons().notifications, 2u);
  EXPECT_EQ(m.nic.receiver.Beacons().consecutive, 3u);
}

TEST(MissedBeacons, NothingIsCountedWhileNotAssociated) {
  ::sched::Reset();
  Associated m(0x04);
  ASSERT_TRUE(m.ok);
  RunFor(2048000);
  EXPECT_EQ(m.nic.receiver.Beacons().expected, 0u);
  EXPECT_EQ(m.nic.receiver.Beacons().notifications, 0u);
}

}  // namespace

namespace {

TEST(ReceptionLevel, EveryGenerationsRssiByteIsTheLevelPlus95) {
  for (int dbm : {-30, -60, -84}) {
    sim::air::Reception base;
    const auto r = sim::ucode::RxModel::LevelReception(base, dbm);
    EXPECT_EQ(r.rssi, dbm + 95);  // 0x1B
    const int strongest = std::max({r.chain[0], r.chain[1], r.chain[2]});
    EXPECT_EQ(strongest - r.agc + 51, dbm + 95) << dbm;  // 0xC0 / 0xC3
  }
}

}  // namespace

namespace {

TEST(ServingApAnswers, ReachTheStationsReceiverAfterTheirDelay) {
  ::sched::Reset();
  Associated m(0x04);  // joined, not associated yet
  ASSERT_TRUE(m.ok);
  sim::air::ApAnswers answers;
  answers.auth2.delayUs = 5000;
  sim::air::ServingAp ap(m.medium, sim::air::ApConfig{}, answers);
  ap.StopBeaconing();
  const Mac node = {0x00, 1, 2, 3, 4, 5};
  m.medium.Send(6, 0x0D, sim::air::EncodeAuth(ap.Bssid(), node, ap.Bssid(), 0, 0, 1, 0));
  const auto before = m.nic.receiver.counts().kept;
  RunFor(4900);
  EXPECT_EQ(m.nic.receiver.counts().kept, before);
  RunFor(100);
  EXPECT_EQ(m.nic.receiver.counts().kept, before + 1);  // the answer passed channel and filter
}

}  // namespace
