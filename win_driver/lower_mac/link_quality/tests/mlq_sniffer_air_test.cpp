// The smart sniffer over the simulated air: a second station of the serving AP exchanges
// data with it both ways while the adapter, associated to the same AP, sniffs the pair for
// both requesters. Each 200 ms indication counts what the two aired.
#include <cstring>
#include <memory>

#include "sim/air/bss_neighbour.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_fixture.h"

namespace mmactest {
namespace {

const sim::air::Mac kNeighbour = {0x00, 0x1b, 0x2c, 0x77, 0x00, 0x02};

class SnifferAirTest : public LqTest {
 protected:
  void TearDown() override {
    neighbour_.reset();
    ap_.reset();
    if (sim_) nic().receiver.Attach(nullptr);
    LqTest::TearDown();
  }
  void SetUpAir() {
    Start(Family::CalvexA);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    Run(2000);
    nic().receiver.Attach(&medium_);
    ap_ = std::make_unique<sim::air::ServingAp>(medium_, sim::air::NamedAp("simap", kApAddress, 6));
    ap_->StopBeaconing();
    neighbour_ = std::make_unique<sim::air::BssNeighbour>(medium_, *ap_, kNeighbour);
    Upper().statuses.clear();
  }
  sim::air::Medium medium_;
  std::unique_ptr<sim::air::ServingAp> ap_;
  std::unique_ptr<sim::air::BssNeighbour> neighbour_;
};

TEST_F(SnifferAirTest, EachIndicationCountsWhatTheOverheardPairAired) {
  SetUpAir();
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kApAddress, kNeighbour)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(0, kNeighbour, kApAddress)), NDIS_STATUS_SUCCESS);
  ASSERT_NE(ModelRxOn().filter & kSnifferRxFilterBits, 0u) << "the microcode's RXON lets other pairs through";
  for (const sim::air::NeighbourStep& step : sim::air::BssNeighbour::Mixed()) {
    neighbour_->Air(step);
    Run(1000);
  }
  Run(200 * 1000);
  const auto one = SnifferIndications(1), zero = SnifferIndications(0);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(zero.size(), 1u);
  ASSERT_EQ(one[0].size(), 16u + 76u);
  EXPECT_EQ(U32(one[0], 8), 0u);  // 2.4 GHz
  EXPECT_EQ(one[0][12], 6u);
  // Requester 1 added (AP, neighbour): to F is the neighbour's uplink, to S the AP's.
  const sim::air::NeighbourCounts up = neighbour_->Up(), down = neighbour_->Down();
  const UCHAR* e = one[0].data() + 16;
  const auto field = [&](size_t at) { return U32(one[0], 16 + at); };
  EXPECT_EQ(field(12), up.frames);
  EXPECT_EQ(field(16), up.retries);
  EXPECT_EQ(field(24), up.skipped);
  EXPECT_EQ(field(32), up.bytes);
  EXPECT_EQ(field(4), down.frames);
  EXPECT_EQ(field(8), down.retries);
  EXPECT_EQ(field(20), down.skipped);
  EXPECT_EQ(field(28), down.bytes);
  EXPECT_GT(up.skipped, 0u);
  EXPECT_GT(down.skipped, 0u);
  EXPECT_EQ(field(44), 6u);   // the AP's 6 Mbit/s
  EXPECT_EQ(field(48), 54u);  // the neighbour's 54 Mbit/s
  EXPECT_GT(field(36), 0u);
  EXPECT_GT(field(40), field(36) / 20);
  EXPECT_EQ(field(60), 1u);
  EXPECT_EQ(std::memcmp(e + 64, kApAddress.data(), 6), 0);
  EXPECT_EQ(std::memcmp(e + 70, kNeighbour.data(), 6), 0);
  EXPECT_EQ(std::vector<UCHAR>(zero[0].begin() + 16, zero[0].end()), std::vector<UCHAR>(one[0].begin() + 16, one[0].end()));
  // The next period counts nothing new; removing both links closes the filter.
  Run(200 * 1000);
  ASSERT_EQ(SnifferIndications(1).size(), 2u);
  EXPECT_EQ(U32(SnifferIndications(1)[1], 16 + 12), 0u);
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(1, kNeighbour, kApAddress)), NDIS_STATUS_SUCCESS);
  EXPECT_NE(ModelRxOn().filter & kSnifferRxFilterBits, 0u);
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(0, kApAddress, kNeighbour)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().filter & kSnifferRxFilterBits, 0u);
}

}  // namespace
}  // namespace mmactest
