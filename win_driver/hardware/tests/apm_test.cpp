// Device power states on every family: the state machine and its register sequences.
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/tests/hw_fixture.h"

namespace hwtest {
namespace {

// Each TEST_P runs once for every family in the instantiation below, on an Alon newly created for
// it. Creation is asserted before apm_ is read, because a fatal failure returns from SetUp and so
// keeps a null alon_ from being dereferenced.
class ApmTest : public HwTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
    apm_ = alon_->apmObject;
  }
  bool Brisel() const { return GetParam() == Family::Brisel; }
  // Works by exclusion, so a family added to the list counts as a Calvex until it is named here.
  bool Calvex() const { return GetParam() != Family::Brisel && GetParam() != Family::Tolvar; }
  ApmObject* apm_;
};

TEST_P(ApmTest, PowerUpRunResetSuspend) {
  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_POWER_UP), STATUS_SUCCESS);
  EXPECT_EQ(apm_->state, prvApmStateDevHlt);
  EXPECT_TRUE(dev().ClockReady());
  // The whole register is compared, so a stray bit fails as well. The two values differ in bit 11
  // alone: 0xA00 is 0x200 plus 0x800.
  EXPECT_EQ(dev().Periphery(0x3004), Calvex() ? 0x200u : 0xA00u);
  EXPECT_EQ(dev().Periphery(0x3010) & 0x800, 0x800u);
  EXPECT_EQ(dev().Config8(0x41), 0);
  if (Brisel()) {
    EXPECT_EQ(dev().Reg(0x20C) & (1u << 24), 1u << 24);
    EXPECT_EQ(dev().Reg(0x100) & (1u << 23), 1u << 23);
  } else {
    // The mask covers bits 29 and 23, and both must be set. Brisel is checked for bit 23 only.
    EXPECT_EQ(dev().Reg(0x100) & 0x20800000u, 0x20800000u);
    EXPECT_EQ(dev().Reg(0x240) & 0xFFFF0000u, 0xFFFF0000u);
    EXPECT_EQ(dev().Reg(hwreg::kHwConfig) & (1u << 19), 1u << 19);
    EXPECT_EQ(dev().Reg(hwreg::kPciLinkMirror) & 2, 2u);  // the saved PCI word has bit 1
  }
  if (Calvex()) {
    EXPECT_EQ(dev().Reg(0x20C) & 0x00880300u, 0x00880300u);
  }

  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_RUN), STATUS_SUCCESS);
  EXPECT_EQ(apm_->state, prvApmStateDevRun);
  EXPECT_EQ(dev().Reg(hwreg::kResetCtl) & 0x301u, 0u);

  // A reset in DevRun leaves DevHlt; only run returns to DevRun.
  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_RESET), STATUS_SUCCESS);
  EXPECT_EQ(apm_->state, prvApmStateDevHlt);
  // Neither the power-up nor the run counts as a NIC reset, so the first reset event brings the
  // count to exactly 1.
  EXPECT_EQ(dev().nic_resets(), 1u);
  EXPECT_TRUE(dev().ClockReady());
  if (Brisel()) {
    EXPECT_EQ(dev().Periphery(0x301C), 0xFFFFFFFFu);
    EXPECT_EQ(dev().Periphery(0x300C) & (1u << 26), 0u) << "bit 26 pulsed";
  } else {
    EXPECT_EQ(dev().Reg(hwreg::kHwConfig) & (1u << 22), 1u << 22);
  }
  // This second reset arrives in DevHlt instead of DevRun, so both states have to accept the
  // event.
  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_RESET), STATUS_SUCCESS);
  EXPECT_EQ(apm_->state, prvApmStateDevHlt);

  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_SUSPEND), STATUS_SUCCESS);
  EXPECT_EQ(apm_->state, prvApmStateDevU);
  // Suspend has to clear bit 2 of this register, and the clock is expected to stop being ready
  // with it.
  EXPECT_EQ(dev().Reg(hwreg::kGpCtl) & 0x4, 0u);
  EXPECT_FALSE(dev().ClockReady());
}

TEST_P(ApmTest, ClockThatNeverComesFailsAfterAbout25ms) {
  dev().FailClockReady(true);
  sched::Ticks t0 = sched::Now();
  // The state handler is called directly to see its own status. Going through apmHandleEvent, as
  // the last line does, turns the same failure into NDIS_STATUS_NOT_ACCEPTED.
  EXPECT_EQ(prvApmStateDevU(apm_, APM_EV_POWER_UP), STATUS_UNSUCCESSFUL);
  sched::Ticks t = sched::Now() - t0;
  // The wait must last at least 25,000 us and end before 26,000 us, so giving up early fails the
  // test just as an extra millisecond of polling does.
  EXPECT_GE(t, 25000 * sched::kTicksPerUs);
  EXPECT_LT(t, 26000 * sched::kTicksPerUs);
  EXPECT_EQ(apm_->state, prvApmStateDevU);
  EXPECT_EQ(apmHandleEvent(apm_, APM_EV_POWER_UP), NDIS_STATUS_NOT_ACCEPTED);
}

INSTANTIATE_TEST_SUITE_P(Families, ApmTest,
                         ::testing::Values(Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB,
                                           Family::CalvexC),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

class ApmEdgeTest : public HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
    apm_ = alon_->apmObject;
  }
  ApmObject* apm_;
};

TEST_F(ApmEdgeTest, EventsAStateDoesNotTake) {
  EXPECT_EQ(prvApmStateDevU(apm_, APM_EV_RUN), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(prvApmStateDevU(apm_, APM_EV_RESET), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(apm_->state, prvApmStateDevU);
  // A suspend in DevU succeeds without touching the device.
  uint32_t requests = dev().mac_access_requests();
  // Bit 2 is planted as a marker. A suspend that ran the real shutdown would clear it, as
  // PowerUpRunResetSuspend shows, and the request count catches MAC access.
  dev().SetReg(hwreg::kGpCtl, 0x4);
  EXPECT_EQ(apmHandleEvent(apm_, APM_EV_SUSPEND), STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(hwreg::kGpCtl) & 0x4, 0x4u);
  EXPECT_EQ(dev().mac_access_requests(), requests);
  // The marker is removed so that the power-up below does not find the bit already set.
  dev().SetReg(hwreg::kGpCtl, 0);
  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_POWER_UP), STATUS_SUCCESS);
  EXPECT_EQ(prvApmStateDevHlt(apm_, APM_EV_POWER_UP), STATUS_NOT_SUPPORTED);
}

TEST_F(ApmEdgeTest, PciLinkBitClearClearsTheMirror) {
  dev().SetPciLinkWord(0x0000);
  // The mirror starts with bit 1 set, so the test passes only if power-up clears it; a register
  // that was zero from the start would prove nothing.
  dev().SetReg(hwreg::kPciLinkMirror, 0x2);
  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_POWER_UP), STATUS_SUCCESS);
  EXPECT_EQ(apm_->pciWordF0, 0);
  EXPECT_EQ(dev().Reg(hwreg::kPciLinkMirror) & 0x2, 0u);
}

TEST_F(ApmEdgeTest, BusMasterThatNeverStopsFailsTheResetAndKeepsTheState) {
  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_POWER_UP), STATUS_SUCCESS);
  ASSERT_EQ(apmHandleEvent(apm_, APM_EV_RUN), STATUS_SUCCESS);
  // The fault is armed after power-up and run, so that it strikes the reset alone.
  dev().FailStopMaster(true);
  EXPECT_EQ(prvApmStateDevRun(apm_, APM_EV_RESET), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(apm_->state, prvApmStateDevRun);
  // A count of zero shows that the bus master is stopped before the NIC reset is issued, and that
  // a failed stop ends the sequence there.
  EXPECT_EQ(dev().nic_resets(), 0u);
}

TEST_F(ApmEdgeTest, ConfigurationCheckOfDebugFlagBit0) {
  DbgFlags = 0x1;
  UCHAR bist = 0x03;
  // Offset 0x0F is the BIST register of the PCI configuration header, whose low four bits are a
  // completion code with 0 for success. With debug flag bit 0 set, the 3 written here makes
  // power-up fail, and writing 0 lets it through.
  ASSERT_EQ(dev().ConfigWrite(0x0F, &bist, 1), 1u);
  EXPECT_EQ(prvApmStateDevU(apm_, APM_EV_POWER_UP), NDIS_STATUS_DEVICE_FAILED);
  EXPECT_EQ(apm_->state, prvApmStateDevU);
  bist = 0;
  dev().ConfigWrite(0x0F, &bist, 1);
  EXPECT_EQ(prvApmStateDevU(apm_, APM_EV_POWER_UP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace hwtest
