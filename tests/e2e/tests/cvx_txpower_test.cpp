// Calvex transmit power through the whole stack: the RXON to the AP's channel sends its
// table, the power detector's readings in transmit responses drive the closed loop, and
// its success reaches the operating system.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/status.h"

namespace e2e {
namespace {

// Layout 4, six samples per group from the weakest on: index 55 - 10i, power 10 + 16i
// quarter-dB, detector 200 - 30i.
sim::device::CvxCalibArea Area() {
  sim::device::CvxCalibArea a;
  static constexpr uint8_t kChannels[7] = {6, 36, 64, 100, 140, 157, 165};
  for (auto& chain : a.groups)
    for (int g = 0; g < 7; g++) {
      for (int i = 0; i < 6; i++)
        chain[g].samples[i] = {static_cast<uint8_t>(55 - 10 * i), static_cast<int8_t>(10 + 16 * i),
                               static_cast<uint8_t>(200 - 30 * i), 25};
      chain[g].max_power = 60;
      chain[g].sample_channel = kChannels[g];
    }
  return a;
}

bool Used(sim::device::Family f, int chain) {
  if (f == sim::device::Family::CalvexA) return chain == 1;
  if (f == sim::device::Family::CalvexC) return chain == 0;
  return true;
}

size_t Successes(AssociatedStack& st) {
  size_t n = 0;
  for (const auto& s : st.host().status_log())
    if (static_cast<ULONG>(s.code) == ADL_SV_STATUS_TXPWR_CALIB_SUCSESS) n++;
  return n;
}

class CvxTxPowerE2eTest : public ::testing::TestWithParam<sim::device::Family> {};

// With the amplifier 3 dB strong on chain 0 and 2 dB weak on chain 1 the loop converges
// on the traffic of the association and after it, and every used chain ends within one
// index step of the 15 dBm channel's target.
TEST_P(CvxTxPowerE2eTest, LoopConvergesThroughTheStack) {
  StackOptions options;
  options.family = GetParam();
  options.eeprom = [](sim::device::EepromFields& f) {
    f.calib_version = 4;
    f.calib_area = Area();
  };
  AssociatedStack st(options);
  ASSERT_TRUE(st.ok()) << st.error();
  auto& power = st.microcode().commands().TxPower();
  power.SetOffset(0, 6);
  power.SetOffset(1, -4);
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  ASSERT_FALSE(power.Tables().empty());
  bool sawChannel = false;
  for (const auto& t : power.Tables()) sawChannel = sawChannel || (t.channel == st.channel() && t.band == 1);
  EXPECT_TRUE(sawChannel);

  for (int n = 0; n < 20 && Successes(st) == 0; n++) {
    platform::ndis::host::SendSpec spec;
    spec.frame = DataFrame({.sa = st.own(), .payload = Ipv4Payload({10, 0, 0, 1}, 64)});
    st.host().Send(spec);
    AssociatedStack::Run(20);
  }
  ASSERT_EQ(Successes(st), 1u);
  for (int c = 0; c < 3; c++) {
    if (!Used(GetParam(), c)) continue;
    const auto out = power.TrueOutput(c);
    ASSERT_TRUE(out.has_value()) << c;
    EXPECT_LE(std::abs(*out - 60), 2) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, CvxTxPowerE2eTest,
                         ::testing::Values(sim::device::Family::CalvexA, sim::device::Family::CalvexB,
                                           sim::device::Family::CalvexC));

// The diagnostic OIDs through the binding with "DiagnosticsEnabled": activation is refused
// until the control enables diagnostic mode; then it sends the table and the report is in
// the lower MAC's variable-length ordinal 44.
TEST(CvxTxPowerDiagnosticTest, ControlActivateAndReport) {
  StackOptions options;
  options.family = sim::device::Family::CalvexB;
  options.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("DiagnosticsEnabled", 1); };
  options.eeprom = [](sim::device::EepromFields& f) {
    f.calib_version = 4;
    f.calib_area = Area();
  };
  AssociatedStack st(options);
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  auto& power = st.microcode().commands().TxPower();
  std::vector<uint8_t> one = {1, 0, 0, 0};
  EXPECT_NE(st.host().PrivateMethod(OID_SV_TX_PWR_CALIB_ACTIVATE, 2, one, 0, false).status, NDIS_STATUS_SUCCESS);
  std::vector<uint8_t> control = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(st.host().PrivateMethod(OID_SV_TX_PWR_CALIB_CONTROL, 2, control, 0, false).status, NDIS_STATUS_SUCCESS);
  const size_t before = power.Tables().size();
  ASSERT_EQ(st.host().PrivateMethod(OID_SV_TX_PWR_CALIB_ACTIVATE, 2, one, 0, false).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(5);
  ASSERT_GT(power.Tables().size(), before);
  EXPECT_EQ(power.Tables().back().channel, st.channel());
  TxPowerCalibReport report = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(st.lower()->mib, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(report), &report),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(report.mode, 1);
  EXPECT_EQ(report.channel, st.channel());
  EXPECT_EQ(report.band, 0);
  EXPECT_EQ(report.channelMaxPower, 15);
  EXPECT_EQ(report.entries[0].targetPower, 30);
}

// Threaded: RXONs of the current channel and power changes from one thread and data from
// another while transmit responses drive the loop on the DPC workers; each table goes out
// with the channel-table lock released.
TEST(CvxTxPowerThreadedTest, RxonPowerChangeAndCompletionsTogether) {
  {
    StackOptions options;
    options.family = sim::device::Family::CalvexB;
    options.threaded = true;
    options.eeprom = [](sim::device::EepromFields& f) {
      f.calib_version = 4;
      f.calib_area = Area();
    };
    AssociatedStack st(options);
    ASSERT_TRUE(st.ok()) << st.error();
    auto& power = st.microcode().commands().TxPower();
    power.SetOffset(0, 6);
    ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
    FlowProcessor* lower = st.lower();
    std::vector<UCHAR> rxon(52, 0);
    ASSERT_EQ(mibOrdVarLenTblGetLocked(lower->mib, MIB_VL_RXON_SENT, static_cast<ULONG>(rxon.size()), rxon.data()),
              NDIS_STATUS_SUCCESS);
    const size_t before = power.Tables().size();
    std::atomic<unsigned> done{0};
    std::thread events([&] {
      for (int i = 0; i < 20; i++) {
        fpStartFlowWithEvent(lower, MMAC_EV_RXON_CMD_SENT, 0, rxon.data(), static_cast<ULONG>(rxon.size()));
        // The spectrum service's part: the channel's maximum changes, then the event.
        MibLockRequest request{};
        request.chTable = lower->mib->chTable;
        imibAquireTblLock(lower->mib, &request);
        mibChTlbGetChannelCurrentInfo(lower->mib->chTable, 0, static_cast<UCHAR>(st.channel()))[2] =
            static_cast<UCHAR>(i % 2 ? 14 : 15);
        imibReleaseTblLock(lower->mib, &request);
        UCHAR change[12] = {static_cast<UCHAR>(st.channel())};
        fpStartFlowWithEvent(lower, MMAC_EV_CHANNEL_POWER_CHANGE, 0, change, sizeof(change));
      }
      done++;
    });
    std::thread sender([&] {
      platform::ndis::host::SendSpec spec;
      spec.frame = DataFrame({.sa = st.own(), .payload = Ipv4Payload({10, 0, 0, 1}, 64)});
      for (int i = 0; i < 20; i++) st.host().Send(spec);
      done++;
    });
    while (done.load() < 2) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    events.join();
    sender.join();
    AssociatedStack::Run(50);
    EXPECT_GT(power.Tables().size(), before);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty())
      << (platform::ndis::Violations().empty() ? "" : platform::ndis::Violations().front().what);
}

}  // namespace
}  // namespace e2e
