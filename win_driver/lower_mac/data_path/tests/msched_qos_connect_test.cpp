// The EDCA defaults over a connection: an infrastructure association through the
// connection service and an IBSS started by the IBSS connection service; the parameter set
// the microcode holds afterwards, against 802.11's default table.
#include <algorithm>

#include "win_driver/lower_mac/data_path/tests/msend_ibss_fixture.h"

namespace {

using namespace sendtest;

struct Set {
  uint16_t cwMin, cwMax;
  uint8_t aifsn;
  uint16_t txop;
};

// 802.11's PHY characteristics and default EDCA parameter set. Without QoS every category
// contends as DCF: CW from aCWmin to aCWmax after DIFS (SIFS + 2 slots, AIFSN 2), no TXOP.
struct Phy {
  uint16_t aCWmin, aCWmax;
  uint16_t videoTxopUs, voiceTxopUs;
};
constexpr Phy kDsss{31, 1023, 6016, 3264};
constexpr Phy kOfdm{15, 1023, 3008, 1504};

// In the command's order: best effort, background, video, voice. With burst on (an
// associated connection without QoS) the three categories after best effort get the
// burst TXOP of 1,000 x the beacon interval in TU, at most 65,535 µs.
std::array<Set, 4> Expected(const Phy& p, bool qos, bool burst, ULONG beaconTu) {
  if (!qos) {
    const uint16_t t = burst ? static_cast<uint16_t>(std::min<ULONG>(1000 * beaconTu, 65535)) : 0;
    return {{{p.aCWmin, p.aCWmax, 2, 0}, {p.aCWmin, p.aCWmax, 2, t}, {p.aCWmin, p.aCWmax, 2, t}, {p.aCWmin, p.aCWmax, 2, t}}};
  }
  const uint16_t c = p.aCWmin;
  return {{{c, p.aCWmax, 3, 0},
           {c, p.aCWmax, 7, 0},
           {static_cast<uint16_t>((c + 1) / 2 - 1), c, 2, p.videoTxopUs},
           {static_cast<uint16_t>((c + 1) / 4 - 1), static_cast<uint16_t>((c + 1) / 2 - 1), 2, p.voiceTxopUs}}};
}

struct ConnectCase {
  const char* name;
  bool ibss;
  Phy phy;
  bool qos;
  bool burst;
};

class QosConnectTest : public IbssSendTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(QosConnectTest, DefaultsReachTheMicrocodeAndMatch80211) {
  const ConnectCase& c = GetParam();
  registry().SetInt("PropPacketBurstEnabled", c.burst ? 1 : 0);
  const bool dsss = c.phy.aCWmin == kDsss.aCWmin;
  if (c.ibss) {
    if (dsss) template_.erp = 0x02;  // protection: the cell has DSSS stations
    UpIbss(0);
  } else {
    if (dsss) {  // an 802.11b access point: CCK rates only, no short slot
      ap_.capability = 0x0021;
      ap_.rates = {0x82, 0x84, 0x8B, 0x96};
      ap_.extendedRates.clear();
      ap_.erp = -1;
    }
    Up();
  }
  ASSERT_TRUE(Model().ContextOf(0).rxOn.has_value());
  const sim::ucode::RxOn& rxon = ModelRxOn(0);
  EXPECT_EQ(rxon.deviceType, c.ibss ? 4 : 3);
  EXPECT_NE(rxon.filter & 0x20u, 0u) << "the RXON in force is the associated one";
  const auto& sent = nic().microcode.commands().QosCommands(0);
  ASSERT_FALSE(sent.empty());
  const sim::ucode::QosParams& q = sent.back();
  EXPECT_EQ(q.flags & 1u, c.qos ? 1u : 0u);
  const auto want = Expected(c.phy, c.qos, c.burst, 100);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(q.ac[i].cwMin, want[i].cwMin);
    EXPECT_EQ(q.ac[i].cwMax, want[i].cwMax);
    EXPECT_EQ(q.ac[i].aifsn, want[i].aifsn);
    EXPECT_EQ(q.ac[i].txop, want[i].txop);
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, QosConnectTest,
                         ::testing::Values(ConnectCase{"InfrastructureOfdm", false, kOfdm, false, false},
                                           ConnectCase{"InfrastructureDsss", false, kDsss, false, false},
                                           ConnectCase{"InfrastructureOfdmBurst", false, kOfdm, false, true},
                                           ConnectCase{"InfrastructureDsssBurst", false, kDsss, false, true},
                                           ConnectCase{"IbssOfdmQos", true, kOfdm, true, false},
                                           ConnectCase{"IbssDsssQos", true, kDsss, true, false},
                                           ConnectCase{"IbssQosIgnoresBurst", true, kOfdm, true, true}),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

}  // namespace
