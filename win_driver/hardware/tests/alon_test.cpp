// The hardware layer object: family detection, registry rows, creation and its failure
// paths, the alonEx range checks, power source and the NIC requests.
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/tests/hw_fixture.h"

namespace hwtest {
namespace {

class AlonTest : public HwTest {};

// Fails each event with a status of its own, so a test can tell whether the caller passes that
// status on or replaces it.
NTSTATUS RefusingNicState(Alon*, ULONG) { return STATUS_NOT_SUPPORTED; }

// One adapter model with the generation, queue count and interrupt mask that detection must derive
// from it.
struct DetectCase {
  const char* name;
  Family family;
  uint32_t revision;  // written over the model's register 0x028 (0: the model's own)
  ULONG generation;
  ULONG queues;
  ULONG mask;
};

class AlonDetectTest : public HwTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(AlonDetectTest, FamilyFromRevisionRegister) {
  const DetectCase& c = GetParam();
  ASSERT_EQ(Create(c.family, false,
                   [&](sim::device::SimAdapter& d) {
                     // Detection runs during creation, so the register has to hold the code before
                     // the Alon exists.
                     if (c.revision) d.SetReg(hwreg::kRevision, c.revision);
                   }),
            STATUS_SUCCESS);
  AlonMib mib;
  ASSERT_EQ(alonGetMib(alon_, &mib), STATUS_SUCCESS);
  EXPECT_EQ(HwGeneration(mib.hardwareFlags), c.generation);
  EXPECT_EQ(mib.queueCount, c.queues);
  EXPECT_EQ(mib.interruptMask, c.mask);
  EXPECT_TRUE(mib.hardwareFlags & kHwFlagNicPm);
  EXPECT_EQ(alon_->isrObject->rxCause, (mib.hardwareFlags & kHwFlagLayout1) ? 0x8u : 0x80000000u);
  // The larger image goes with the generations from 0x84 up (0x84, 0x94, 0xA4); 0x02 and 0x04 have
  // 1024.
  EXPECT_EQ(alon_->eepObject->imageSize, c.generation >= 0x84 ? 2560u : 1024u);
  EXPECT_EQ(alon_->nicStateHandler, nicStateStdby);
}

// The last three rows overwrite the revision register, whose bits 4-7 hold the code: 0x60 is code
// 6 and keeps the CalvexA result, while 0x3B (3) and 0xF0 (15) both end as generation 0x02.
INSTANTIATE_TEST_SUITE_P(
    Codes, AlonDetectTest,
    ::testing::Values(DetectCase{"Brisel", Family::Brisel, 0, 0x02, 6, 0x2A00000A},
                      DetectCase{"Tolvar", Family::Tolvar, 0, 0x04, 16, 0xEA00000A},
                      DetectCase{"CalvexB", Family::CalvexB, 0, 0x84, 20, 0xEA00000A},
                      DetectCase{"CalvexC", Family::CalvexC, 0, 0x94, 20, 0xEA00000A},
                      DetectCase{"CalvexA", Family::CalvexA, 0, 0xA4, 20, 0xEA00000A},
                      DetectCase{"Code6", Family::CalvexA, 0x60, 0xA4, 20, 0xEA00000A},
                      DetectCase{"Code3", Family::Brisel, 0x3B, 0x02, 6, 0x2A00000A},
                      DetectCase{"Code15", Family::Brisel, 0xF0, 0x02, 6, 0x2A00000A}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlonTest, RevisionAdjustmentsAndChipStep) {
  // Unknown codes: bits 0, 1 and 3 cleared, bit 2 set.
  ASSERT_EQ(Create(Family::Brisel, false, [](auto& d) { d.SetReg(hwreg::kRevision, 0x3B); }), STATUS_SUCCESS);
  // 0x3B is 0011 1011 in binary; clearing bits 0, 1 and 3 leaves 0x30, and setting bit 2 gives
  // 0x34. The code in the upper half is untouched.
  EXPECT_EQ(alon_->mib.revision, 0x34u);
  EXPECT_FALSE(alon_->mib.hardwareFlags & kHwFlagChipStep);
  Destroy();
  // Tolvar: bits 1-3 from register 0x22C; chip step from PCI revision bit 7.
  ASSERT_EQ(Create(Family::Tolvar, false,
                   [](auto& d) {
                     d.SetReg(hwreg::kRevision, 0x0E);
                     d.SetHardwareStep(0x8);
                     d.SetPciRevision(0x82);
                   }),
            STATUS_SUCCESS);
  // Bits 1 and 2 of the 0x0E in the register are gone and bit 3 comes from the step value 0x8. Bit
  // 0 is set in the result although neither value has it.
  EXPECT_EQ(alon_->mib.revision, 0x09u);
  EXPECT_TRUE(alon_->mib.hardwareFlags & kHwFlagChipStep);
  EXPECT_EQ(AlonChipStep, 1u);
  Destroy();
  // This variable is driver-wide and not part of the Alon, so the test clears it by hand before
  // the next adapter is created.
  AlonChipStep = 0;
  // Calvex: chip step unless code 6 or the step register's upper half is 1.
  ASSERT_EQ(Create(Family::CalvexB, false, [](auto& d) { d.SetHardwareStep(0x00010000); }), STATUS_SUCCESS);
  EXPECT_FALSE(alon_->mib.hardwareFlags & kHwFlagChipStep);
  Destroy();
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  EXPECT_TRUE(alon_->mib.hardwareFlags & kHwFlagChipStep);
  Destroy();
  ASSERT_EQ(Create(Family::CalvexA, false, [](auto& d) { d.SetReg(hwreg::kRevision, 0x60); }), STATUS_SUCCESS);
  EXPECT_FALSE(alon_->mib.hardwareFlags & kHwFlagChipStep);
}

// Calls the parameter setup directly, without creating an Alon. A device must still be attached,
// because the same call also detects the family through a mapped register window.
TEST_F(AlonTest, RegistryRows) {
  auto& cfg = adapter_.config();
  cfg.SetInt("RfdQueueSize", 13);  // out of range: default 8
  cfg.SetInt("TfdQueueSize", 3);
  cfg.SetInt("DenseIntaUpperTH", 800);
  cfg.SetInt("DenseIntaLowerTH", 900);  // above the upper: both reset
  cfg.SetInt("ExternalImage", 1);
  cfg.SetInt("DbmSampleMsk", 0xFFFFFFFF);  // maximum 0xFFFFFFFF accepts everything
  cfg.SetInt("VauxFixChickenbit", 1);
  cfg.SetInt("HostIntTimeout", 300);
  cfg.SetUnreadable("RbTimeout");
  sim::device::SimAdapter device(Family::Tolvar);
  platform::ndis::AttachDevice(adapter_.handle(), &device);
  config_ = platform::ndis::OpenConfiguration(cfg);
  AlonMib m;
  ASSERT_EQ(prvAlonMibInit(adapter_.handle(), config_, &m), STATUS_SUCCESS);
  // The device is a local while the adapter belongs to the fixture, so the adapter has to let go
  // of it before the test body ends.
  platform::ndis::AttachDevice(adapter_.handle(), nullptr);
  EXPECT_EQ(platform::ndis::MappedWindowCount(), 0) << "detection unmaps its window";
  EXPECT_EQ(m.RfdQueueSize, 8u);
  EXPECT_EQ(m.TfdQueueSize, 3u);
  // Neither 800 nor 900 survives: a contradictory pair is replaced as a whole, so the two
  // thresholds stay consistent with each other.
  EXPECT_EQ(m.DenseIntaUpperTH, 1000u);
  EXPECT_EQ(m.DenseIntaLowerTH, 750u);
  EXPECT_TRUE(m.hardwareFlags & kHwFlagExternalImage);
  EXPECT_EQ(m.DbmSampleMsk, 0xFFFFFFFFu);
  EXPECT_EQ(m.vauxFix, 1);
  EXPECT_EQ(m.HostIntTimeout, 0u);
  // A value that cannot be read falls back to its default and does not fail the setup.
  EXPECT_EQ(m.RbTimeout, 16u);
  // This row and the next were not configured above, so they show plain defaults.
  EXPECT_EQ(m.MemBuffersPerTfd, 1u);
  EXPECT_EQ(m.PmControlEnabled, 1u);
}

// The setting is an exponent: 5 gives 2^5 = 32 entries. The count is two short of the size, at 30,
// matched by 30 buffers, and the low-water mark is a quarter of the size, 8.
TEST_F(AlonTest, SmallestReceiveRing) {
  adapter_.config().SetInt("RfdQueueSize", 5);
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  RingIndex* r = alon_->rxQueue->ring;
  EXPECT_EQ(r->size, 32u);
  EXPECT_EQ(r->count, 30u);
  EXPECT_EQ(r->lowWaterMark, 8u);
  EXPECT_EQ(r->highMark, 30u);
  EXPECT_EQ(alon_->rxQueue->buffers.count, 30u);
}

// Creation must undo its partial work on failure. The pool is compared with a baseline instead of
// zero because the trace log is allocated before the test body and stays.
TEST_F(AlonTest, EveryAllocationFailureIsCleanedUp) {
  const uint64_t baseline = pool_outstanding(kTagDriver);  // the trace log
  // No pool memory at all (every try of every allocation fails).
  platform::PoolFailAllocations(UINT64_MAX, kTagDriver);
  EXPECT_NE(Create(Family::CalvexB), STATUS_SUCCESS);
  platform::PoolClearFaults();
  EXPECT_EQ(alon_, nullptr);
  Destroy();
  EXPECT_EQ(pool_outstanding(kTagDriver), baseline);
  // Each shared-memory block of the creation in turn (these are not retried).
  for (Family f : {Family::Brisel, Family::CalvexB}) {
    // Has no end condition because the number of blocks is not known beforehand: once n exceeds
    // it, the injected failure is never reached and creation succeeds.
    for (uint64_t n = 1;; n++) {
      platform::ndis::SharedMemoryFailNth(n);
      NTSTATUS s = Create(f);
      // Disarmed before anything else runs, since a failure that creation did not reach would
      // otherwise hit a later allocation.
      platform::ndis::SharedMemoryFailNth(0);
      if (s == STATUS_SUCCESS) {
        Destroy();
        // Success at n means n - 1 creations failed before it, so this demands at least three and
        // catches an injection that has no effect.
        ASSERT_GT(n, 3u);
        break;
      }
      EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(alon_, nullptr);
      Destroy();
      ASSERT_EQ(pool_outstanding(kTagDriver), baseline) << "shared-memory failure " << n;
      ASSERT_EQ(platform::ndis::SharedMemoryOutstanding().blocks, 0u) << "shared-memory failure " << n;
      // Ends the loop if creation keeps failing for another reason.
      ASSERT_LT(n, 2000u);
    }
  }
}

// Each pool allocation of the creation in turn is the first to fail (and every later one).
TEST_F(AlonTest, PoolFailureAtEachCreationStepIsCleanedUp) {
  const uint64_t baseline = pool_outstanding(kTagDriver);  // the trace log
  for (Family f : {Family::Brisel, Family::CalvexB}) {
    const uint64_t before = platform::PoolAllocationCount();
    ASSERT_EQ(Create(f), STATUS_SUCCESS);
    const uint64_t allocations = platform::PoolAllocationCount() - before;
    Destroy();
    for (uint64_t skip = 0; skip < allocations; skip++) {
      platform::PoolFailAfter(skip, UINT64_MAX);
      NTSTATUS s = Create(f);
      platform::PoolClearFaults();
      // Which of the two statuses comes back depends on the step that failed, so either is
      // accepted.
      EXPECT_TRUE(s == STATUS_INSUFFICIENT_RESOURCES || s == STATUS_UNSUCCESSFUL) << "allocation " << skip;
      EXPECT_EQ(alon_, nullptr);
      Destroy();
      // Stops at the first leak: the baseline is not taken again, so a leaked block would make the
      // following steps fail as well.
      ASSERT_EQ(pool_outstanding(kTagDriver), baseline) << "allocation " << skip;
      ASSERT_EQ(platform::ndis::SharedMemoryOutstanding().blocks, 0u) << "allocation " << skip;
      ASSERT_EQ(platform::ndis::MappedWindowCount(), 0) << "allocation " << skip;
      ASSERT_EQ(platform::ndis::RegisteredInterruptCount(), 0) << "allocation " << skip;
    }
  }
}

TEST_F(AlonTest, RefusedInterruptRegistrationFailsCreation) {
  platform::ndis::SetFailInterruptRegistration(adapter_.handle(), true);
  EXPECT_EQ(Create(Family::Tolvar), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(alon_, nullptr);
  platform::ndis::SetFailInterruptRegistration(adapter_.handle(), false);
}

TEST_F(AlonTest, LineInterruptClearsTheInterruptDisableBit) {
  ASSERT_EQ(Create(Family::Tolvar, false, [](auto& d) { d.SetInterruptDisableBit(true); }), STATUS_SUCCESS);
  // Interrupt disable is bit 10 of the 16-bit PCI command register at offset 4, which makes it bit
  // 2 (0x4) of the byte at offset 5.
  EXPECT_EQ(dev().Config8(5) & 0x4, 0);
  EXPECT_EQ(isr()->isrRoutine, isrRoutineInta);
  Destroy();
  // With message interrupts the family matters: Tolvar gets the MSI routine and its own DPC, while
  // CalvexC gets the ICT routine paired with the same DPC handler that line interrupts use.
  ASSERT_EQ(Create(Family::Tolvar, true), STATUS_SUCCESS);
  EXPECT_EQ(isr()->isrRoutine, isrRoutineMsi);
  EXPECT_EQ(isr()->dpcRoutine, isrHandlerRoutineMsi);
  Destroy();
  ASSERT_EQ(Create(Family::CalvexC, true), STATUS_SUCCESS);
  EXPECT_EQ(isr()->isrRoutine, isrRoutineIct);
  EXPECT_EQ(isr()->dpcRoutine, isrHandlerRoutineInta);
}

// The valid register range depends on the layout, so the same offsets are tried on Brisel and then
// on Tolvar. 5000 is a multiple of 4, so Brisel refuses it for its range; 0x102 is refused for its
// alignment.
TEST_F(AlonTest, RegisterRangesAndPciConfig) {
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  PowerUp();
  ULONG v;
  EXPECT_EQ(alonExDirectReadReg(alon_, 5000, &v), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(alonExDirectReadReg(alon_, 0x028, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, dev().Reg(0x028));
  EXPECT_EQ(alonExDirectWriteRegEx(alon_, 0xC20, 0x10), STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(0xC20), 0x10u);
  EXPECT_EQ(alonExDirectReadReg(alon_, 0x102, &v), NDIS_STATUS_INVALID_DATA);
  UCHAR cfg[2];
  EXPECT_EQ(alonExReadPciConfig(alon_, 4094, 2, cfg), NDIS_STATUS_INVALID_DATA);
  // Offset plus length must stay below 4096: 4093 + 2 = 4095 passes, while 4094 + 2 = 4096 is
  // refused.
  EXPECT_EQ(alonExReadPciConfig(alon_, 4093, 2, cfg), STATUS_SUCCESS);
  EXPECT_EQ(alonExReadPciConfig(alon_, 0, 2, cfg), STATUS_SUCCESS);
  EXPECT_EQ(cfg[0], 0x5E);
  // The address starts as a non-null dummy, so the null found afterwards proves that the call
  // wrote it. A kind without an object still returns success, so callers have to test the address.
  AlonObjAddrRequest req{reinterpret_cast<PVOID>(1), 7};
  EXPECT_EQ(alonExGetObjAddr(alon_, &req), STATUS_SUCCESS);
  EXPECT_EQ(req.address, nullptr);
  req.kind = 19;
  alonExGetObjAddr(alon_, &req);
  EXPECT_EQ(req.address, alon_->rxQueue);
  Destroy();
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  PowerUp();
  EXPECT_EQ(alonExDirectReadReg(alon_, 5000, &v), STATUS_SUCCESS);
  EXPECT_EQ(alonExDirectReadReg(alon_, 0x7FC, &v), STATUS_SUCCESS);
  EXPECT_EQ(alonExDirectWriteRegEx(alon_, 0xC20, 0x10), NDIS_STATUS_INVALID_DATA) << "first layout only";
  EXPECT_EQ(alonExDirectReadReg(alon_, 8192, &v), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(dev().mac_access_violations(), 0u);
}

TEST_F(AlonTest, WaitCsrRegBitPollsDirectly) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  dev().SetReg(0x1C44, 0x01000010);
  // Only the masked bits of the value count.
  EXPECT_EQ(alonExWaitCsrRegBit(alon_, 0x1C44, 0xFF000000u, 0x01000000u, 100), STATUS_SUCCESS);
  sched::Ticks t0 = sched::Now();
  EXPECT_EQ(alonExWaitCsrRegBit(alon_, hwreg::kNicStatus, 1, 1, 1000), WDRV_STATUS_HW_TIMEOUT);
  // Polling goes on until the waited time exceeds the limit: 101 waits of 10 us make 1010 us
  // against 1000. The simulated clock allows an exact comparison.
  EXPECT_EQ(sched::Now() - t0, 101 * 10 * sched::kTicksPerUs);  // 102 reads, 10 us apart
  // Mask 0 with value 0 would match whatever the register holds, so the error can come only from
  // the offset check: here the first offset past the window, next a misaligned one.
  EXPECT_EQ(alonExWaitCsrRegBit(alon_, sim::device::SimAdapter::kWindowBytes, 0, 0, 10), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(alonExWaitCsrRegBit(alon_, 0x002, 0, 0, 10), NDIS_STATUS_INVALID_DATA);
}

TEST_F(AlonTest, DeviceMemoryRanges) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  PowerUp();
  ULONG w = 0x12345678, back = 0;
  // The last word of the first range: 0x17FFC + 4 ends exactly at 0x18000 and passes, while
  // 0x17FFE + 4 runs past it and is refused.
  EXPECT_EQ(alonExIndirectWriteBuffer(alon_, 0x17FFC, 4, &w), STATUS_SUCCESS);
  EXPECT_EQ(alonExIndirectReadBuffer(alon_, 0x17FFC, 4, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, w);
  EXPECT_EQ(alonExIndirectWriteBuffer(alon_, 0x17FFE, 4, &w), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(alonExIndirectReadBuffer(alon_, 0x809FFC, 4, &back), STATUS_SUCCESS);
  EXPECT_EQ(alonExIndirectReadBuffer(alon_, 0x80A000, 4, &back), NDIS_STATUS_INVALID_DATA);
  // In this range the end must stay below 0xB00000: 0xAFFFF8 + 4 passes, 0xAFFFFC + 4 and 0xAFFFFE
  // + 2 reach it and are refused. Addresses here map to the periphery less 0xA00000, hence 0xFFFF8
  // below.
  EXPECT_EQ(alonExIndirectWriteBuffer(alon_, 0xAFFFF8, 4, &w), STATUS_SUCCESS);
  EXPECT_EQ(dev().Periphery(0xFFFF8), w);
  EXPECT_EQ(alonExIndirectWriteBuffer(alon_, 0xAFFFFC, 4, &w), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(alonExIndirectReadBuffer(alon_, 0xAFFFFE, 2, &back), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(alonExIndirectReadBuffer(alon_, 0x100, 4, nullptr), STATUS_SUCCESS);
  // The refused requests must not have reached the device, where they would have been counted.
  EXPECT_EQ(dev().memory_violations(), 0u);
}

TEST_F(AlonTest, PowerSource) {
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  PowerUp();
  // Without auxiliary-power support a request for it does nothing.
  EXPECT_EQ(alonSetPowerSrc(alon_, 1), STATUS_SUCCESS);
  EXPECT_EQ(dev().Periphery(0x300C) & 0x3000000, 0u);
  dev().SetAuxPowerCapable(true);
  // Bits outside the power-source field (mask 0x3000000) are preset to show that switching
  // preserves them: auxiliary power adds 0x2000000, giving 0x02400001, and switching back restores
  // 0x00400001.
  dev().SetPeriphery(0x300C, 0x00400001);
  EXPECT_EQ(alonSetPowerSrc(alon_, 1), STATUS_SUCCESS);
  EXPECT_EQ(dev().Periphery(0x300C), 0x02400001u);
  EXPECT_EQ(dev().Reg(hwreg::kPowerStatus) & 0x200, 0u) << "waited for the switch";
  EXPECT_EQ(alonSetPowerSrc(alon_, 0), STATUS_SUCCESS);
  EXPECT_EQ(dev().Periphery(0x300C), 0x00400001u);
  EXPECT_EQ(dev().Reg(hwreg::kPowerStatus) & 0x200, 0x200u);
}

TEST_F(AlonTest, InterruptLoadAndPowerManagementFlag) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  // Neither 0 nor 1, so the check below proves that the call stored a result.
  UCHAR dense = 9;
  alon_->mib.denseState = 1;
  EXPECT_EQ(alonGetInterruptLoad(alon_, &dense), STATUS_SUCCESS);
  // No time has passed since the previous call, so the load has to be worked out without dividing
  // by an elapsed time of zero.
  EXPECT_EQ(alonGetInterruptLoad(alon_, &dense), STATUS_SUCCESS);  // same millisecond
  EXPECT_EQ(dense, 0);
  EXPECT_EQ(alon_->mib.denseState, 0);
  // 2000 interrupts over the 1000 ms that follow are enough to report a dense load.
  alon_->mib.interruptCount = 2000;
  sched::AdvanceMs(1000);
  EXPECT_EQ(alonGetInterruptLoad(alon_, &dense), STATUS_SUCCESS);
  EXPECT_EQ(dense, 1);
  EXPECT_EQ(alonSetNicPmEnabled(alon_, 0), STATUS_SUCCESS);
  EXPECT_FALSE(alon_->mib.hardwareFlags & kHwFlagNicPm);
  // With power-management control off, a request to enable it leaves the flag clear, as the call
  // above left it.
  alon_->mib.PmControlEnabled = 0;
  alonSetNicPmEnabled(alon_, 1);
  EXPECT_FALSE(alon_->mib.hardwareFlags & kHwFlagNicPm);
  EXPECT_EQ(alonGetMib(nullptr, nullptr), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(alonExToggleMacAccess(nullptr), STATUS_UNSUCCESSFUL);
}

// The recorded events follow the calls in order: (3, 0x40) stops, (0, 0x14) starts and (1, 0x03)
// reloads. (3, 0x20) depends on the device: it starts the NIC while the microcode is not running
// and attaches once the reset register reads 0.
TEST_F(AlonTest, NicConfigSelectsTheEvent) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  alon_->nicStateHandler = RecordingNicState;
  alonNicConfig(alon_, 3, 0x40);
  alonNicConfig(alon_, 0, 0x14);
  alonNicConfig(alon_, 1, 0x03);
  alonNicConfig(alon_, 3, 0x20);  // 0x020 bit 0 set: the microcode does not run
  dev().SetReg(hwreg::kResetCtl, 0);
  alonNicConfig(alon_, 3, 0x20);
  EXPECT_EQ(Rec().nicEvents, (std::vector<ULONG>{NIC_EV_STOP, NIC_EV_START, NIC_EV_RELOAD, NIC_EV_START, NIC_EV_ATTACH}));
  // Holds the last request, with the first argument in the upper half: 3 << 16 | 0x20.
  EXPECT_EQ(alon_->nicConfig, 0x00030020u);
  UCHAR alive = 0;
  alonExIsNicAlive(alon_, &alive);
  EXPECT_EQ(alive, 1);
  alon_->nicStateHandler = RefusingNicState;
  // The handler's STATUS_NOT_SUPPORTED is not passed on; callers see the general failure.
  EXPECT_EQ(alonNicConfig(alon_, 0, 0x14), STATUS_UNSUCCESSFUL);
  dev().SetReg(hwreg::kNicStatus, 0x55);
  AlonNicStatus st;
  alonNicStatus(alon_, &st);
  EXPECT_EQ(st.register048, 0x55u);
  EXPECT_EQ(st.errorIndication, 0u);
}

// Shutdown must leave the device reset once, its power field on auxiliary (0x2000000) and the
// state handler told to stop. A handler that refuses the stop makes the shutdown report failure.
TEST_F(AlonTest, ShutdownResetsSwitchesToAuxiliaryPowerAndStops) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  PowerUp();
  dev().SetAuxPowerCapable(true);
  alon_->nicStateHandler = RecordingNicState;
  EXPECT_EQ(alonShutdown(alon_), STATUS_SUCCESS);
  EXPECT_EQ(dev().nic_resets(), 1u);
  EXPECT_EQ(dev().Periphery(0x300C) & 0x3000000u, 0x2000000u);
  EXPECT_EQ(Rec().nicEvents, (std::vector<ULONG>{NIC_EV_STOP}));
  alon_->nicStateHandler = RefusingNicState;
  EXPECT_EQ(alonShutdown(alon_), STATUS_UNSUCCESSFUL);
}

TEST_F(AlonTest, HostInterruptTimeout) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  EXPECT_EQ(alonExSetHostInterruptTimeout(alon_, 200), STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(hwreg::kHostIntTimeout), 200u);
  // The register takes at most 255, so 256 is refused.
  EXPECT_EQ(alonExSetHostInterruptTimeout(alon_, 256), STATUS_UNSUCCESSFUL);
  Destroy();
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  // Brisel accepts the call without acting on it: even 300, beyond the limit above, returns
  // success and the register stays 0.
  EXPECT_EQ(alonExSetHostInterruptTimeout(alon_, 300), STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(hwreg::kHostIntTimeout), 0u);
}

}  // namespace
}  // namespace hwtest
