/*
 * Checks simulated ad hoc peers on a virtual clock: the frames they build, who beacons, who
 * answers probes and how a peer joins another network. A peer builds frames from its config, a
 * cell schedules its peers on a medium, and the tests decode what the medium captured. Beacons
 * need RunMs to pass time, while probe answers and data are checked right after sending. The
 * scheduler is shared by all tests, so each starts by resetting it.
 */
#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "sim/air/ibss_peer.h"

namespace {

using sim::air::DecodeIbssFrame;
using sim::air::IbssCell;
using sim::air::IbssErp;
using sim::air::IbssFrameInfo;
using sim::air::IbssPeer;
using sim::air::IbssPeerConfig;
using sim::air::Mac;
using sim::air::Medium;

const Mac kBssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kUs = {0x00, 0x13, 0x02, 0xAA, 0xBB, 0xCC};

// Peers differ only in the last address octet and share kBssid, so they belong to one network
// unless a test changes that.
IbssPeerConfig Peer(uint8_t last) {
  IbssPeerConfig c;
  c.address = {0x02, 0xAA, 0, 0, 0, last};
  c.bssid = kBssid;
  return c;
}

void RunMs(int64_t ms) {
  // Steps of 100 us, ten to the millisecond, let timers that are set by other timers run close to
  // their own time. One large jump would run them late.
  for (int64_t i = 0; i < ms * 10; i++) {
    ::sched::AdvanceUs(100);
    ::sched::RunPending();
  }
}

struct Cell : testing::Test {
  void SetUp() override { ::sched::Reset(::sched::Mode::Virtual); }
  // The subtype is the frame control's low octet without version bits: 0x80 for beacons, 0x50 for
  // probe responses. It reads the whole capture, so earlier frames count unless cleared.
  std::vector<IbssFrameInfo> Aired(uint16_t subtype) {
    std::vector<IbssFrameInfo> out;
    for (const auto& f : medium.Capture()) {
      IbssFrameInfo info;
      if (DecodeIbssFrame(f.bytes, &info) && (info.frameControl & 0xFC) == subtype) out.push_back(info);
    }
    return out;
  }
  Medium medium;
};

TEST(IbssPeerFrames, EncodedFieldsDecodeBack) {
  ::sched::Reset(::sched::Mode::Virtual);
  struct Case {
    std::vector<uint8_t> rates;
    uint8_t atim, ibssLength;
    IbssErp erp;
    uint8_t erpValue;
  } cases[] = {
      {{0x82, 0x84, 0x0B, 0x16}, 0, 2, IbssErp::kNone, 0},                                       // CCK only
      {{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C}, 10, 2, IbssErp::kValue, 0},
      {{0x02, 0x04, 0x0B, 0x16}, 3, 1, IbssErp::kEmpty, 0},                                     // no basic marks
      {{0x82, 0x84}, 0, 0, IbssErp::kValue, sim::air::kErpBarkerPreamble | sim::air::kErpUseProtection},
  };
  for (const Case& c : cases) {
    IbssPeerConfig config = Peer(1);
    config.rates = c.rates;
    config.atimWindow = c.atim;
    config.ibssParamsLength = c.ibssLength;
    config.erp = c.erp;
    config.erpValue = c.erpValue;
    // The 0x0002 bit is the IBSS capability, which makes the expected value 0x20CE.
    config.capability = 0x20CC | 0x0002;
    config.tsfOffsetUs = 77777;
    IbssPeer peer(config);
    IbssFrameInfo info;
    ASSERT_TRUE(DecodeIbssFrame(peer.BeaconFrame(), &info));
    EXPECT_EQ(info.addr3, kBssid);
    // The clock has not moved since the reset, so the timestamp is just the configured offset.
    EXPECT_EQ(info.timestamp, 77777u);
    EXPECT_EQ(info.capability, 0x20CE);
    EXPECT_EQ(info.rates, c.rates);
    EXPECT_EQ(info.extendedRates, c.rates.size() > 8);
    EXPECT_EQ(info.dsChannel, 6);
    EXPECT_EQ(info.ssid, "simibss");
    if (c.ibssLength == 0) {
      EXPECT_FALSE(info.ibssParamsLength.has_value());
    } else {
      EXPECT_EQ(info.ibssParamsLength, c.ibssLength);
      // A one-byte parameter set cannot hold the two-byte window, so the third case is set to 3
      // but decodes as 0.
      EXPECT_EQ(info.atimWindow, c.ibssLength >= 2 ? c.atim : 0);
    }
    EXPECT_EQ(info.erpLength.has_value(), c.erp != IbssErp::kNone);
    if (c.erp == IbssErp::kEmpty) {
      EXPECT_EQ(info.erpLength, 0);
    }
    if (c.erp == IbssErp::kValue) {
      EXPECT_EQ(info.erpValue, c.erpValue);
    }
  }
  // Cut short anywhere: refused.
  IbssPeer peer(Peer(1));
  auto frame = peer.BeaconFrame();
  frame.pop_back();
  IbssFrameInfo info;
  EXPECT_FALSE(DecodeIbssFrame(frame, &info));
  // Thirty bytes end inside the fixed fields, which take 24+12 = 36, whereas the cut above only
  // damages the last element.
  frame.resize(30);
  EXPECT_FALSE(DecodeIbssFrame(frame, &info));
}

TEST_F(Cell, OneBeaconPerTargetBeaconTime) {
  IbssCell cell(medium, 7);
  for (uint8_t i = 1; i <= 3; i++) cell.Add(Peer(i));
  RunMs(1024);  // ten intervals
  const auto beacons = Aired(0x80);
  // The tenth beacon may fall just past the end of the run, so nine is accepted too.
  ASSERT_GE(beacons.size(), 9u);
  ASSERT_LE(beacons.size(), 10u);
  size_t total = 0;
  for (const auto& p : cell.Peers()) total += p->BeaconsSent();
  EXPECT_EQ(total, beacons.size());
  // The same seed chooses the same senders.
  std::vector<Mac> senders;
  for (const auto& b : beacons) senders.push_back(b.addr2);
  medium.ClearCapture();
  ::sched::Reset(::sched::Mode::Virtual);
  // A separate medium keeps the second run's frames apart from those of the first cell, which
  // still exists.
  Medium again;
  {
    IbssCell second(again, 7);
    for (uint8_t i = 1; i <= 3; i++) second.Add(Peer(i));
    RunMs(1024);
  }
  std::vector<Mac> repeated;
  // Bytes 10 to 15 are the transmitter. Each captured frame is taken for a beacon, as nothing else
  // is sent on this medium.
  for (const auto& f : again.Capture()) repeated.push_back({f.bytes[10], f.bytes[11], f.bytes[12], f.bytes[13], f.bytes[14], f.bytes[15]});
  EXPECT_EQ(repeated, senders);
}

TEST_F(Cell, PickedPeerBeaconsAndASilentOneReturns) {
  IbssCell cell(medium);
  IbssPeer& a = cell.Add(Peer(1));
  IbssPeerConfig quiet = Peer(2);
  quiet.silentFrom = 0;
  // Ten thousand units make a millisecond, so this field counts in 100 ns steps, unlike the
  // microsecond offsets.
  quiet.returnAt = 500 * 10000;  // 500 ms
  IbssPeer& b = cell.Add(quiet);
  cell.PickBeaconer(&b);
  RunMs(450);
  EXPECT_EQ(b.BeaconsSent(), 0u);  // silent: the other keeps the network
  EXPECT_GT(a.BeaconsSent(), 0u);
  const size_t before = a.BeaconsSent();
  RunMs(400);
  EXPECT_GT(b.BeaconsSent(), 0u);
  // Holds because no beacon is due between 450 and 500 ms, while b is still silent. At 102.4 ms
  // apart from zero they come at 409.6 and 512 ms.
  EXPECT_EQ(a.BeaconsSent(), before);
}

TEST_F(Cell, ProbesAnsweredByTheLastBeaconSender) {
  IbssCell cell(medium);
  IbssPeer& a = cell.Add(Peer(1));
  // Long enough for one beacon, which makes the only peer the last sender.
  RunMs(150);
  ASSERT_TRUE(a.SentLastBeacon());
  struct Case {
    std::optional<std::string> ssid;
    uint16_t channel;
    bool answered;
  } cases[] = {{std::nullopt, 6, true}, {"simibss", 6, true}, {"other", 6, false}, {std::nullopt, 11, false}};
  // Only builds probe requests; it is never added to the cell, so it neither beacons nor answers.
  sim::air::IbssPeer us({kUs, kBssid});
  for (const Case& c : cases) {
    medium.ClearCapture();
    medium.Send(c.channel, 0x20A, us.ProbeRequestFrame(c.ssid));
    const auto responses = Aired(0x50);
    // A request without an SSID matches any network. A different SSID or another channel gets no
    // answer.
    ASSERT_EQ(responses.size(), c.answered ? 1u : 0u) << c.ssid.value_or("*") << " " << c.channel;
    if (c.answered) {
      EXPECT_EQ(responses[0].addr1, kUs);
    }
  }
  // Our own beacon takes the turn: the peer no longer answers.
  IbssPeerConfig ours = Peer(9);
  ours.address = kUs;
  medium.Send(6, 0x20A, IbssPeer(ours).BeaconFrame());
  EXPECT_FALSE(a.SentLastBeacon());
  medium.ClearCapture();
  medium.Send(6, 0x20A, us.ProbeRequestFrame(std::nullopt));
  EXPECT_TRUE(Aired(0x50).empty());
}

TEST_F(Cell, JoiningPeerAdoptsOurNetworkAndKeepsBroadcastData) {
  IbssCell cell(medium);
  IbssPeerConfig ours = Peer(9);
  ours.address = kUs;
  // Network, interval, window and clock are all set apart from the joiner's, so that each adopted
  // value shows.
  ours.bssid = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
  ours.atimWindow = 4;
  ours.intervalTu = 200;
  ours.tsfOffsetUs = 123456789;
  IbssFrameInfo beacon;
  ASSERT_TRUE(DecodeIbssFrame(IbssPeer(ours).BeaconFrame(), &beacon));
  IbssPeer& joiner = cell.Add(Peer(1));
  joiner.Adopt(beacon);
  EXPECT_EQ(joiner.Config().bssid, ours.bssid);
  EXPECT_EQ(joiner.Config().intervalTu, 200);
  EXPECT_EQ(joiner.Config().atimWindow, 4);
  // Equal only because no virtual time passes between building the beacon and this check.
  EXPECT_EQ(joiner.TsfUs(), beacon.timestamp);
  joiner.SetAtimWindow(9);
  IbssFrameInfo changed;
  ASSERT_TRUE(DecodeIbssFrame(joiner.BeaconFrame(), &changed));
  EXPECT_EQ(changed.atimWindow, 9);
  IbssPeer sender(ours);
  // The sender is outside the cell but uses the network the joiner has just adopted.
  medium.Send(6, 0x20A, sender.DataFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 20));
  EXPECT_EQ(joiner.Received().size(), 1u);
}

}  // namespace
