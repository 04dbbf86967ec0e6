// The chain-noise calibration on the simulated adapter: after an associated RXON the
// registers are prepared, the statistics of the RXON's channel are collected, the
// connected chains announced and the gains written to the radio.
#include "platform/ndis/miniport.h"
#include "win_driver/lower_mac/calibration/tests/mcalib_rx_fixture.h"

namespace mmactest {
namespace {

class ChainNoiseTest : public RxCalibTest {
 protected:
  void Prepare(Family family) {
    beforeBuild_ = [](sim::ucode::SimNic& n) {
      auto& c = n.microcode.commands().Calib();
      c.PresetRadioRegister(0x0B, 0xC5);
      c.PresetRadioRegister(0x0C, 0x3A);
      c.PresetRadioRegister(0x0D, 0x1234);
      c.PresetMibWord(0, 0x4400, 0x55);
      c.PresetMibWord(0, 0x4401, 0x10);
    };
    Start(family, kReceiverSlots | 2);
    stats().SetLink(-50, -95);
    stats().SetChainNoise({10, 13, 40});
  }
  ULONG Samples(Family family) const { return family == Family::Tolvar ? 20 : 16; }
};

struct ChainCase {
  const char* name;
  Family family;
  std::vector<std::pair<uint16_t, uint16_t>> prepared;  // radio writes of the preparation
  std::vector<std::pair<uint16_t, uint16_t>> gains;     // registers after the samples
};

// Chain C disconnected: mask 3 announced once; Tolvar's chain B 3 above A gets 2 with the
// sign bit of a connected chain (6), C 0; Calvex's chain B relative to A likewise.
// Tolvar prepares register 0x0C from register 0x0B's value, as the radio takes it.
TEST_F(ChainNoiseTest, DisconnectedChainLeftOutAndGainsWritten) {
  const ChainCase cases[] = {
      {"tolvar", Family::Tolvar, {{0x0B, 0xC0}, {0x0C, 0xC0}}, {{0x0B, 0xF0}, {0x0C, 0x38}}},
      {"calvex B", Family::CalvexB, {{0x0D, 0}}, {{0x0D, 6}}},
  };
  for (const ChainCase& c : cases) {
    Prepare(c.family);
    stats().DisconnectChain(2);
    ASSERT_EQ(Rxon(6, true), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(chains()->state, 2u) << c.name;
    for (const auto& [reg, value] : c.prepared) EXPECT_EQ(radio().RadioRegister(reg), value) << c.name << reg;
    if (c.family != Family::Tolvar) {
      EXPECT_EQ(radio().MibWord(0, 0x4400), 0u);
      EXPECT_EQ(radio().MibWord(0, 0x4401), 0x10u | 7u);
    }
    // Statistics of another channel add no sample.
    for (int i = 0; i < 3; i++) Statistics(11);
    EXPECT_EQ(chains()->sampleCount, 0u) << c.name;
    for (ULONG i = 0; i + 1 < Samples(c.family); i++) Statistics(6);
    EXPECT_EQ(Seen(MMAC_EV_ANTENNA_STATUS), 0u) << c.name;
    Statistics(6);
    EXPECT_EQ(Ordinal(MIB_CHAIN_NOISE_RX_CHAINS), 3u) << c.name;
    EXPECT_EQ(Seen(MMAC_EV_ANTENNA_STATUS), 1u) << c.name;
    EXPECT_EQ(chains()->state, 3u) << c.name;
    for (const auto& [reg, value] : c.gains) EXPECT_EQ(radio().RadioRegister(reg), value) << c.name << reg;
    if (c.family != Family::Tolvar) {
      EXPECT_EQ(radio().MibWord(0, 0x4400), 0x55u);
      EXPECT_EQ(radio().MibWord(0, 0x4401), 0x10u);
    }
    // Done: more statistics change nothing.
    for (int i = 0; i < 25; i++) Statistics(6);
    EXPECT_EQ(Seen(MMAC_EV_ANTENNA_STATUS), 1u) << c.name;
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    Upper() = UpperCalls{};
    RxSeens().clear();
  }
}

// Signal averages 40, 30, 10 above the floor: A strongest, B within 16 joins, C not.
TEST_F(ChainNoiseTest, StrongestChainAndThoseWithin16) {
  Prepare(Family::Tolvar);
  ASSERT_EQ(Rxon(6, true), NDIS_STATUS_SUCCESS);
  std::vector<uint8_t> body = Body();
  const uint32_t signal[3] = {40, 30, 10};
  for (int c = 0; c < 3; c++) Put32(body, sim::ucode::statsrec::kChainSignal + 4 * c, signal[c]);
  for (int i = 0; i < 20; i++) ASSERT_EQ(Route(body), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_CHAIN_NOISE_RX_CHAINS), 3u);
  EXPECT_EQ(chains()->disconnected[2], 1u);
  EXPECT_EQ(chains()->gains[0], 0);
  EXPECT_EQ(chains()->gains[1], 6);
  EXPECT_EQ(chains()->gains[2], 0);
}

// A chain that must stay: Tolvar's B when A and B are both out, Calvex A's B by its
// revision. The error-log entry is written and the chain stays in the mask.
TEST_F(ChainNoiseTest, ChainThatMustStayIsLoggedAndKept) {
  struct Case {
    const char* name;
    Family family;
    std::vector<int> out;
    ULONG mask;
  } cases[] = {{"tolvar A and B", Family::Tolvar, {0, 1}, 6}, {"calvex A's B", Family::CalvexA, {1, 2}, 3}};
  for (const Case& c : cases) {
    Prepare(c.family);
    ASSERT_EQ(Rxon(6, true), NDIS_STATUS_SUCCESS) << c.name;
    for (int chain : c.out) stats().DisconnectChain(chain);
    platform::ndis::ClearErrorLog();
    for (ULONG i = 0; i < Samples(c.family); i++) Statistics(6);
    EXPECT_EQ(Ordinal(MIB_CHAIN_NOISE_RX_CHAINS), c.mask) << c.name;
    size_t logged = 0;
    for (const auto& e : platform::ndis::ErrorLogEntries())
      if (e.code == kChainNoiseErrorCode && !e.values.empty() && e.values[0] == kChainNoiseErrorTag) logged++;
    EXPECT_EQ(logged, 1u) << c.name;
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    Upper() = UpperCalls{};
    RxSeens().clear();
  }
}

// Without the slot an associated RXON gives the three chains once.
TEST_F(ChainNoiseTest, DefaultChainsWithoutTheSlot) {
  Start(Family::Tolvar, 2);
  ASSERT_EQ(Rxon(6, true), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_CHAIN_NOISE_RX_CHAINS), 7u);
  ASSERT_EQ(Rxon(6, true), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen(MMAC_EV_ANTENNA_STATUS), 1u);
}

}  // namespace
}  // namespace mmactest
