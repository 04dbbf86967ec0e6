// NIC bring-up on the simulated adapter of every family: polled and interrupt-driven
// starts, reload, attach, stop, and the failures (bad alive, no alive, bad image index,
// failed reset).
#include "win_driver/hardware/tests/nic_fixture.h"

#include "sim/ucode/fw_image.h"
#include "win_driver/framework/trace.h"

namespace nictest {
namespace {

bool HeardNicError() {
  for (auto& n : NicTest::Up().notifications)
    if (n[0] == 2 && n[1] == 0x80) return true;
  return false;
}

class BringUpTest : public NicTest {};

TEST_P(BringUpTest, PolledStartReachesActiveInOneCall) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  const sched::Ticks start = sched::Now();
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_TRUE(Active());
  EXPECT_EQ(nic().microcode.AlivesSent(), 1u);
  EXPECT_LT(nic().microcode.AliveTime() - nic().microcode.BootTime(), 10 * sched::kTicksPerMs);
  EXPECT_LT(sched::Now() - start, 100 * sched::kTicksPerMs);
  // Nothing was sent before the alive was processed, and both sections were copied.
  EXPECT_TRUE(nic().dma.Commands().empty());
  auto copies = nic().loader.Copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].destination, 0u);
  EXPECT_EQ(copies[1].destination, 0x800000u);
  EXPECT_FALSE(copies[0].interrupt);
  EXPECT_EQ(nic().loader.violations(), 0u);
  // The alive reached the lower MAC as a notification.
  ASSERT_FALSE(Up().notifications.empty());
  EXPECT_EQ(Up().notifications.back()[0], 1);
  EXPECT_EQ(dev().mac_access_violations(), 0u);
}

TEST_P(BringUpTest, InterruptDrivenStartLoadsOnCause27AndTakesTheAliveInTheDpc) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x13), STATUS_SUCCESS);
  EXPECT_EQ(alon_->nicStateHandler, nicStateInstLoad);
  Run(20000);
  EXPECT_TRUE(Active());
  auto copies = nic().loader.Copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(copies[0].interrupt);
  EXPECT_TRUE(copies[1].interrupt);
  EXPECT_EQ(nic().microcode.AlivesSent(), 1u);
}

TEST_P(BringUpTest, ReloadByInterruptFromActive) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  ASSERT_EQ(alonNicConfig(alon_, 3, 0x03), STATUS_SUCCESS);
  EXPECT_FALSE(Active());
  Run(20000);
  EXPECT_TRUE(Active());
  EXPECT_EQ(nic().microcode.AlivesSent(), 2u);
  // Image 3 is what runs now.
  EXPECT_EQ((dev().DeviceMemory(4) >> 16) & 0xFF, 3u);
}

TEST_P(BringUpTest, StopThenAttachToTheRunningMicrocode) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x40), STATUS_SUCCESS);
  EXPECT_EQ(alon_->nicStateHandler, nicStateStdby);
  ASSERT_EQ(alonNicConfig(alon_, 3, 0x20), STATUS_SUCCESS);  // microcode still runs: attach
  EXPECT_TRUE(Active());
  EXPECT_EQ(nic().microcode.Boots(), 1u);
  EXPECT_EQ(nic().loader.Copies().size(), 2u);
}

// A start by interrupt after a stop that left the microcode running: the reset of the
// start clears the device's interrupt mask, which must be enabled again for the loads.
TEST_P(BringUpTest, InterruptDrivenStartAfterStoppingARunningMicrocode) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x40), STATUS_SUCCESS);
  ASSERT_EQ(dev().Reg(0x020) & 1, 0u);  // the microcode still runs
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x13), STATUS_SUCCESS);
  Run(20000);
  EXPECT_TRUE(Active());
  EXPECT_EQ(nic().microcode.Boots(), 2u);
  EXPECT_EQ(nic().microcode.AlivesSent(), 2u);
}

TEST_P(BringUpTest, StopWithDmaStopHaltsReceiveAndChannels) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_TRUE(dev().RxRunning());
  ASSERT_EQ(alonNicConfig(alon_, 3, 0x48), STATUS_SUCCESS);
  EXPECT_EQ(alon_->nicStateHandler, nicStateStdby);
  EXPECT_FALSE(dev().RxRunning());
  const ULONG channel = sim::device::IsBrisel(GetParam()) ? 0xD00 : 0x1D00;
  EXPECT_EQ(dev().Reg(channel) & 0x80000000u, 0u);
  EXPECT_EQ(dev().Periphery(0x3008), 0x200u);
  HostCommand cmd{0x9C, 0, nullptr, nullptr, nullptr};
  EXPECT_EQ(alonSendCommand(alon_, &cmd, nullptr, nullptr), NDIS_STATUS_ADAPTER_NOT_READY);
}

// A DPC or a buffer return still running on another processor when the NIC stops finds a
// restock to report: the stopped MAC's write index is not written, and the next start
// hands the device the ring whole.
TEST_P(BringUpTest, RestockReportedAfterTheStopWaitsForTheNextStart) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  RxQueue* rx = alon_->rxQueue;
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x40), STATUS_SUCCESS);
  ASSERT_FALSE(dev().ClockReady());
  rx->writePending = 1;
  EXPECT_EQ(rfdQueueUpdateNicPtrs(rx), STATUS_SUCCESS);
  EXPECT_EQ(dev().mac_access_violations(), 0u);
  EXPECT_EQ(rx->writePending, 1) << "kept for the next start";
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(rx->writePending, 0);
  EXPECT_TRUE(dev().RxRunning());
  EXPECT_EQ(dev().mac_access_violations(), 0u);
}

TEST_P(BringUpTest, BadAliveFailsTheStartAndIsRecoverable) {
  ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
  nic().microcode.alive().good = false;
  EXPECT_EQ(BringUp(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(alon_->nicStateHandler, nicStateError);
  // The lower MAC heard of the error: the synthetic notification {2, 0x80}.
  EXPECT_TRUE(HeardNicError());
  // A reload with a healthy microcode recovers.
  nic().microcode.alive().good = true;
  EXPECT_EQ(alonNicConfig(alon_, 0, 0x00), STATUS_SUCCESS);
  EXPECT_TRUE(Active());
}

INSTANTIATE_TEST_SUITE_P(Families, BringUpTest, ::testing::ValuesIn(kAllFamilies),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

class BringUpFailureTest : public NicTest {};

TEST_F(BringUpFailureTest, NoAliveTimesOutAfterTenMilliseconds) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  nic().microcode.alive().send = false;
  const sched::Ticks start = sched::Now();
  EXPECT_EQ(BringUp(), STATUS_UNSUCCESSFUL);
  EXPECT_GE(sched::Now() - start, 10 * sched::kTicksPerMs);
  EXPECT_EQ(alon_->nicStateHandler, nicStateError);
  EXPECT_TRUE(Up().notifications.empty());  // polled alive: no upward notification
}

TEST_F(BringUpFailureTest, BadAliveByInterruptGoesToErrorAndNotifies) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  nic().microcode.alive().good = false;
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x13), STATUS_SUCCESS);
  Run(20000);
  EXPECT_EQ(alon_->nicStateHandler, nicStateError);
  EXPECT_TRUE(HeardNicError());
  ASSERT_FALSE(Up().notifications.empty());
  // The queues were not reset for a microcode that did not come up.
  EXPECT_EQ(dev().Reg(0x19D0), 0u);
  // A reload with a healthy microcode recovers.
  nic().microcode.alive().good = true;
  EXPECT_EQ(alonNicConfig(alon_, 0, 0x00), STATUS_SUCCESS);
  EXPECT_TRUE(Active());
}

TEST_F(BringUpFailureTest, ReloadFromErrorStopsAtAFailedReset) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  ASSERT_EQ(nicHandleEvent(alon_, NIC_EV_ERROR), STATUS_SUCCESS);
  ASSERT_EQ(alon_->nicStateHandler, nicStateError);
  dev().FailStopMaster(true);
  EXPECT_EQ(alonNicConfig(alon_, 0, 0x00), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(alon_->nicStateHandler, nicStateError);
  EXPECT_EQ(nic().loader.Copies().size(), 2u);  // nothing loaded into the device
  EXPECT_EQ(alonNicConfig(alon_, 0, 0x40), STATUS_SUCCESS);
  EXPECT_EQ(alon_->nicStateHandler, nicStateStdby);
}

TEST_F(BringUpFailureTest, InvalidImageIndexFailsTheBringUpBeforeLoading) {
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  EXPECT_EQ(BringUp(5), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(alon_->nicStateHandler, nicStateStdby);
  EXPECT_TRUE(nic().loader.Copies().empty());
  // An image index that exists but holds no image (1 without files) fails the same way.
  EXPECT_EQ(BringUp(1), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(nic().loader.Copies().empty());
  EXPECT_EQ(BringUp(0), STATUS_SUCCESS);
}

TEST_F(BringUpFailureTest, AliveWithLogAddressOutsideDataMemoryKeepsTheOldAddresses) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  const ULONG error_log = alon_->debugModule->errorLogAddress;
  EXPECT_EQ(error_log, 0x807000u);
  nic().microcode.alive().error_log = 0x808000;
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x00), STATUS_SUCCESS);
  EXPECT_TRUE(Active());
  EXPECT_EQ(alon_->debugModule->errorLogAddress, error_log);
  EXPECT_TRUE(dbgLogHasBreadcrumb("nicDbgUpdateLogsAddr"));
}

TEST_F(BringUpFailureTest, StartOnInterruptLoadWaitsInInstructionLoad) {
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  ASSERT_EQ(alonNicConfig(alon_, 0, 0x11), STATUS_SUCCESS);
  EXPECT_EQ(alon_->nicStateHandler, nicStateInstLoad);
  Run(20000);  // cause 27 twice, then the polled alive inside the DPC's load-done
  EXPECT_TRUE(Active());
}

TEST_F(BringUpFailureTest, ErrorEventNotifiesAsEachStateSays) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  alon_->nicConfig = 0x0014;
  EXPECT_EQ(nicHandleEvent(alon_, NIC_EV_ERROR), STATUS_SUCCESS);  // standby, no flag 0x0001
  EXPECT_EQ(alon_->nicStateHandler, nicStateError);
  EXPECT_FALSE(HeardNicError());
  EXPECT_EQ(BringUp(), STATUS_UNSUCCESSFUL);  // the error state takes no start
  // A stop in error stops DMA although the request has no flag 0x0008; with the NIC's
  // clock stopped the device takes none of it (the DMA stop's periphery write is lost).
  EXPECT_EQ(alonNicConfig(alon_, 0, 0x40), STATUS_SUCCESS);
  EXPECT_EQ(alon_->nicStateHandler, nicStateStdby);
  EXPECT_EQ(dev().Periphery(0x3008), 0u);
  bool refused = false;
  for (const auto& b : dev().breaches())
    refused |= b.rule == sim::device::SimAdapter::Rule::kMacAccess && b.where == 0x444 && (b.value & 0xFFFFF) == 0x3008;
  EXPECT_TRUE(refused) << dev().DescribeBreaches();
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(nicHandleEvent(alon_, NIC_EV_ERROR), STATUS_SUCCESS);  // active: always notifies
  EXPECT_TRUE(HeardNicError());
}

}  // namespace
}  // namespace nictest
