// The Calvex scripts in the calibration service's start-up pass over the simulated
// adapter: the results in slot order between alive and set-up complete, an error answer
// in the middle of the LO leakage script, and a command left unanswered.
#include <gtest/gtest.h>

#include <vector>

#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace {

using mmactest::Family;
using sim::ucode::CalibModel;
namespace ucmd = sim::ucode::cmd;

// Fixture shared by the pass tests. A test writes any extra registry values, calls Start to build
// the adapter, then moves the virtual clock itself and compares what the simulated radio recorded
// with the driver's own state.
class CalvexPassTest : public mmactest::MmacTest {
 protected:
  // Registry values a test needs must be set before this call, because the adapter is built in
  // here.
  void Start(Family family, ULONG mask = 0x3B) {
    registry().SetInt("CalibrationActive", mask);
    beforeBuild_ = [](sim::ucode::SimNic& nic) {
      CalibModel& m = nic.microcode.commands().Calib();
      // Known marker values: finding them intact after a pass shows that the scripts put back what
      // they changed, and a different value shows that the restore was skipped.
      m.PresetMibWord(0, 0xD202, 0x12345678);
      m.PresetRadioRegister(0x05, 0x0123);
    };
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
  }
  // Runs the virtual clock until NIC set-up complete is reported, at most `ms`.
  bool SetUpWithin(int ms) {
    // Run counts microseconds, so each turn is 1 ms and a limit of 30000 is 30 virtual seconds. If
    // completion was already reported, the clock does not move.
    for (int k = 0; k < ms && StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 0; k++) Run(1000);
    // Exactly one report is required; a timeout (0) and a duplicate (2) both give false.
    return StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 1;
  }
  CalibModel& model() { return nic().microcode.commands().Calib(); }
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  std::vector<std::pair<int, size_t>> Results() {
    std::vector<std::pair<int, size_t>> r;
    // The size is the data plus 4 bytes, so the pair {16, 8} stands for a type 16 result with 4
    // data bytes.
    for (const auto& x : model().Radio().Results()) r.emplace_back(x.type, x.data.size() + 4);
    return r;
  }
};

TEST_F(CalvexPassTest, StartUpRunsFilterLoTxIqAndRxIqInSlotOrderBeforeSetUpCompletes) {
  for (Family family : {Family::CalvexB, Family::CalvexA}) {
    SCOPED_TRACE(static_cast<int>(family));
    Start(family);
    ASSERT_TRUE(SetUpWithin(30000));
    using R = std::pair<int, size_t>;
    EXPECT_EQ(Results(), (std::vector<R>{{16, 8}, {9, 508}, {11, 88}, {17, 46}, {12, 340}}));
    // CalvexA is held to the TX IQ limit on chain 1 alone, while the LO limit covers chains 0 to 2
    // for both families.
    const std::vector<int> chains = family == Family::CalvexA ? std::vector<int>{1} : std::vector<int>{0, 1, 2};
    EXPECT_LE(model().Radio().LoResidual({0, 1, 2}), 1);
    EXPECT_LE(model().Radio().TxIqResidual(chains), 1);
    EXPECT_EQ(model().Radio().FilterResidual(), 0);
    EXPECT_EQ(Ordinal(cvxcal::MIB_FILTER_CALIB_DONE), 1u);
    EXPECT_EQ(model().MibWord(0, 0xD202), 0x12345678u);
    EXPECT_EQ(model().RadioRegister(0x05), 0x0123);
    EXPECT_EQ(model().StartsAndEnds(), (std::vector<bool>{true, false})) << "TX IQ marks its start and end";
    // Both families run in one test body, so the fixture is rebuilt by hand. The last SetUp leaves
    // a live fixture for the TearDown that gtest calls itself.
    TearDown();
    SetUp();
  }
}

TEST_F(CalvexPassTest, AResetResendsTheStoredResultsAndADiagnosticResetMeasuresAgain) {
  Start(Family::CalvexB);
  ASSERT_TRUE(SetUpWithin(30000));
  // A copy, since the radio's list keeps growing through the resets below.
  const auto first = model().Radio().Results();
  ASSERT_EQ(first.size(), 5u);
  const uint32_t measured = model().Measurements();
  // The request is stored before the reset flow starts, and the RF-active event follows. The
  // results argument is a running total, not a count per reset: 5 from start-up, then 10, then 15.
  auto reset = [&](MsysResetRequest request, size_t results) {
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RESET_INIT, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_RF_ACTIVE, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    for (int k = 0; k < 30000 && model().Radio().Results().size() < results; k++) Run(1000);
    ASSERT_EQ(model().Radio().Results().size(), results);
  };
  reset(MsysResetRequest{1, 0, 0}, 10);
  EXPECT_EQ(model().Measurements(), measured) << "the results steps measure nothing";
  const auto& all = model().Radio().Results();
  for (size_t k = 0; k < 5; k++) {
    // Entries 5 to 9 come from the first reset, so entry 5 + k must equal start-up entry k in type
    // and in every byte.
    EXPECT_EQ(all[5 + k].type, first[k].type);
    EXPECT_EQ(all[5 + k].data, first[k].data);
  }
  reset(MsysResetRequest{3, 4, 0}, 15);
  EXPECT_GT(model().Measurements(), measured) << "kind 1 calibrates again";
}

TEST_F(CalvexPassTest, AnErrorAnswerInTheLoScriptEndsThePassWithItsSaveFlagsSet) {
  Start(Family::CalvexB);
  // The filter measures six times; fail a measurement of the LO leakage script.
  for (int k = 0; k < 30000 && model().Measurements() < 20; k++) Run(100);
  // Twenty is well past the filter's six measurements, so the failure armed next cannot hit the
  // filter script. Arming it before the clock ran could.
  ASSERT_GE(model().Measurements(), 20u);
  model().FailNext(ucmd::kCalibConfig, 1);
  // Set-up must complete even though the calibration pass ended early.
  ASSERT_TRUE(SetUpWithin(30000));
  std::vector<int> types;
  for (const auto& r : model().Radio().Results()) types.push_back(r.type);
  // Only the filter's type 16 is present; type 9, which follows it in a full pass, was never sent.
  EXPECT_EQ(types, (std::vector<int>{16})) << "the pass stopped in slot 3";
  const auto* p = cvxcal::prvPrivate<cvxcal::CvxLoPrivate>(calib()->slots[CALIB_SLOT_LO_LEAKAGE]);
  // The AND is 1 only if bit 0 is set in all three words; 1, 1 and 0 would give 0.
  EXPECT_EQ(p->saveFlags[0] & p->saveFlags[1] & p->saveFlags[2], 1u);
  EXPECT_NE(model().MibWord(0, 0xD202), 0x12345678u) << "no restore ran";
  EXPECT_EQ(calib()->requested[CALIB_SLOT_LO_LEAKAGE], 1) << "slot 3 stays pending";
}

TEST_F(CalvexPassTest, AnUnansweredCommandMeetsTheWatchdog) {
  // Set ahead of Start so that the value is in place when the adapter is built.
  registry().SetInt("CalibrationWdEnabled", 1);
  Start(Family::CalvexB);
  for (int k = 0; k < 30000 && model().Measurements() < 20; k++) Run(100);
  // Replies are dropped only once the pass is beyond the filter, so the command left waiting
  // belongs to a later script.
  nic().microcode.commands().DropReplies(ucmd::kCalibConfig, 100);
  Run(5'000'000);  // five expiries of the 500 ms watchdog and more
  EXPECT_NE(Ordinal(MIB_NIC_ERROR_STATUS) & kCalibNicErrorBit, 0u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_ERROR);
  // Type 9 is the result that follows the filter's in a full pass, so its absence shows that the
  // stalled script delivered nothing.
  EXPECT_EQ(model().Radio().Applied(9), nullptr);
  // The radio goes back to coexistence and start-up still completes.
  EXPECT_TRUE(SetUpWithin(30000));
}

}  // namespace
