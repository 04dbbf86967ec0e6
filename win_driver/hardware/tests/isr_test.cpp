// Interrupts: line, message and interrupt-cause-table paths, the DPC's fixed order of
// causes, masked causes, interrupts arriving during the DPC, and storms.
#include <atomic>
#include <chrono>
#include <thread>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/tests/hw_fixture.h"
#include "win_driver/hardware/txq_queue.h"

namespace hwtest {
namespace {

// These tests run the interrupt code against a simulated device and check what reaches the
// recorder together with the mask, cause and in-service state. A typical test creates an adapter,
// starts reception, raises causes or delivers frames on the device, and calls Pump so that the
// resulting work runs before the checks. Some tests instead call an interrupt routine directly,
// and then set the IRQL and the enable mask by hand. The parameterised suite repeats one scenario
// over line, message and cause-table interrupts, because the three paths must leave the same end
// state.
constexpr ULONG kAllButRx = kCauseHwError | kCauseFwError | kCauseLoadDone | kCauseWake | kCauseMe;

class IsrTest : public HwTest {
 protected:
  // Register writes that mark the DPC's steps go into the recorder's order.
  void TraceWrites() {
    // Each handler wraps the one already installed and passes the write on to it, so tracing a
    // register does not change how the device reacts to it.
    for (ULONG reg : {0x010u, 0x080u, 0x460u}) {
      auto old = dev().GetRegHandler(reg);
      // The old handlers are captured by value because the lambda stays installed after this loop
      // iteration ends.
      dev().SetRegHandler(reg, {old.read, [old, reg](uint32_t prev, uint32_t v) {
                                  char s[24];
                                  // For 0x460 the entry shows the bits above the low byte, so a
                                  // write of 0x400 is recorded as "txq4". For the other registers
                                  // it shows register and value, as in "w010=41".
                                  snprintf(s, sizeof(s), reg == 0x460 ? "txq%u" : "w%03x=%x",
                                           reg == 0x460 ? v >> 8 : reg, v);
                                  Rec().order.push_back(s);
                                  return old.write ? old.write(prev, v) : v;
                                }});
    }
  }
  // Latches `causes` and a frame in one ISR.
  void RaiseTogether(ULONG causes, bool frame) {
    // At device IRQL no ISR can run between the frame and the causes, so both are pending when
    // DeliverInterrupts is called. Raised one after the other at passive level they could be taken
    // by separate ISRs, and the recorded order would then show arrival rather than the DPC's
    // choice.
    sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
    if (frame) {
      ASSERT_TRUE(dev().DeliverRx({Frame()}));
    }
    dev().RaiseCauses(causes);
    sched::SetCurrentIrql(PASSIVE_LEVEL);
    platform::ndis::DeliverInterrupts();
    Pump();
  }
  // Sets bit 0 in the flags of each transmit queue, so that the DPC's walk leaves one entry per
  // queue for Expected to match.
  void MarkTxPending() {
    for (ULONG q = 0; q < tfdQueueMgrQueueCount(alon_->txQueueManager); q++)
      tfdQueueMgrGetQueue(alon_->txQueueManager, q)->flags |= 1;
  }
  // The same order on every path; the walk of the transmit queues starts at the command
  // queue (4, or 9 with 20 queues) and wraps.
  std::vector<std::string> Expected(ULONG queues = 16) {
    // The receive step sits between two writes to register 0x010: 0x40010000 goes in before "rx"
    // and 0x41 after it. Moving either write in the DPC changes this list.
    std::vector<std::string> e = {"nic8007", "nic8008", "w010=40010000", "rx", "w010=41", "nic8002"};
    const ULONG start = queues == 20 ? 9 : 4;
    // With 16 queues this gives 4 to 15 and then 0 to 3; with 20 it gives 9 to 19 and then 0 to 8.
    for (ULONG i = 0; i < queues; i++) e.push_back("txq" + std::to_string((start + i) % queues));
    // Register 0x080 is written with 0 before the "me" step and with 7 after it.
    e.insert(e.end(), {"w080=0", "me", "w080=7"});
    return e;
  }
};

TEST_F(IsrTest, LineDpcHandlesCausesInFixedOrder) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  StartReceive();
  // Tracing begins after StartReceive, so that register writes made during start-up stay out of
  // the compared order.
  TraceWrites();
  MarkTxPending();
  RaiseTogether(kAllButRx, true);
  EXPECT_EQ(Rec().order, Expected());
  // One DPC has to handle the whole set. A second one would mean that some cause was left over or
  // latched separately.
  EXPECT_EQ(platform::ndis::DpcCalls(adapter_.handle()), 1u);
  // Every cause but the hardware error is enabled again; nothing is left in service.
  EXPECT_EQ(isr()->enableMask, alon_->mib.interruptMask & ~kCauseHwError);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), isr()->enableMask);
  EXPECT_EQ(isr()->inService, 0u);
  EXPECT_EQ(dev().Reg(hwreg::kIntCause), 0u);
}

TEST_F(IsrTest, MessageDpcHandlesCausesInFixedOrder) {
  ASSERT_EQ(Create(Family::Tolvar, true), STATUS_SUCCESS);
  StartReceive();
  TraceWrites();
  MarkTxPending();
  RaiseTogether(kAllButRx, true);
  EXPECT_EQ(Rec().order, Expected());
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), isr()->enableMask);
  EXPECT_EQ(isr()->enableMask & kCauseHwError, 0u);
  // Dropping the hardware error from the mask leaves other causes in it, so the interrupt still
  // counts as enabled. MessageDpcWithAnEmptyMaskDisables covers the opposite case.
  EXPECT_EQ(isr()->enabled, 1u);
  EXPECT_EQ(dev().Reg(hwreg::kIntCause), 0u);
}

TEST_F(IsrTest, IctDpcHandlesCausesInFixedOrder) {
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  StartReceive();
  TraceWrites();
  MarkTxPending();
  RaiseTogether(kAllButRx, true);
  // This family has 20 transmit queues, so the walk starts at queue 9 instead of 4.
  EXPECT_EQ(Rec().order, Expected(20));
  EXPECT_EQ(isr()->enableMask, alon_->mib.interruptMask & ~kCauseHwError);
  EXPECT_EQ(dev().Reg(hwreg::kIntCause), 0u) << "the line DPC acknowledges what the table reported";
}

TEST_F(IsrTest, MessageDpcWithAnEmptyMaskDisables) {
  ASSERT_EQ(Create(Family::Tolvar, true), STATUS_SUCCESS);
  StartReceive();
  // The hardware error is the sole enabled cause, and the DPC does not enable it again. The mask
  // therefore ends up empty, which also clears the enabled flag.
  isr()->enableMask = kCauseHwError;
  dev().SetReg(hwreg::kIntCause, kCauseHwError);
  ASSERT_EQ(isrHandlerRoutineMsi(isr(), alon_), STATUS_SUCCESS);
  EXPECT_EQ(isr()->enableMask, 0u);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), 0u);
  EXPECT_EQ(isr()->enabled, 0u);
  // A second call, made while the interrupt is disabled, reports failure instead of handling the
  // cause again.
  EXPECT_EQ(isrHandlerRoutineMsi(isr(), alon_), STATUS_UNSUCCESSFUL);
}

TEST_F(IsrTest, IctDeliversFramesAndCauses) {
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  StartReceive();
  EXPECT_EQ(dev().IctBusAddress(), isr()->ictMemory.aligned.physicalAddress);
  // The register takes the table's bus address in units of 4096 bytes, combined with 0x88000000. A
  // table at 0x12345000 gives 0x88012345. The table has to be aligned to 4096 bytes, since the low
  // 12 bits are shifted out.
  EXPECT_EQ(dev().Reg(hwreg::kIctAddress),
            static_cast<ULONG>(isr()->ictMemory.aligned.physicalAddress >> 12) | 0x88000000u);
  ASSERT_TRUE(dev().DeliverRx({Frame(), Frame()}));
  dev().RaiseCauses(kCauseFwError);
  Pump();
  EXPECT_EQ(Rec().frames.size(), 2u);
  EXPECT_EQ(Rec().nicEvents, (std::vector<ULONG>{NIC_EV_FW_ERROR}));
  // The driver's read position has caught up with the device's write position, and the entries it
  // read are zero again. A zero entry is what ends the walk, so one left uncleared would be taken
  // as a new cause on the next lap.
  EXPECT_EQ(isr()->ictReadIndex, dev().IctWriteIndex());
  for (ULONG i = 0; i < kIctEntries; i++) ASSERT_EQ(isr()->ictTable[i], 0u) << i;
  EXPECT_EQ(dev().Reg(hwreg::kIntCause), 0u);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), alon_->mib.interruptMask);
}

TEST_F(IsrTest, IctRoutineCombinesEntriesAndWraps) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  // The mask holds exactly the two causes that the entries below will report, so it must be empty
  // once both are latched.
  isr()->enableMask = 0x80000002;
  // Starting at the last entry makes the walk wrap: it takes 1023, then 0, and stops at the zero
  // in entry 1.
  isr()->ictReadIndex = 1023;
  isr()->ictTable[1023] = 0x00000002;
  isr()->ictTable[0] = 0x00008000;
  BOOLEAN recognised, dpc;
  sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
  isrRoutineIct(isr(), &recognised, &dpc);
  sched::SetCurrentIrql(PASSIVE_LEVEL);
  EXPECT_TRUE(recognised && dpc);
  // The entries combine to 0x8002. The low byte stays in place and the second byte moves up to the
  // top of the word, so 0x02 and 0x80 become 0x80000002.
  EXPECT_EQ(isr()->latched, 0x80000002u);
  EXPECT_EQ(isr()->ictReadIndex, 1u);
  EXPECT_EQ(isr()->ictTable[0], 0u);
  EXPECT_EQ(isr()->enableMask, 0u);
  isrRoutineIct(isr(), &recognised, &dpc);  // nothing new
  EXPECT_FALSE(recognised);
}

// The walk normally ends at a zero entry, so a table without one needs a separate limit. The first
// half shows that a table that is merely full passes without a breadcrumb; the second shows that a
// table being refilled during the walk is cut off and leaves one.
TEST_F(IsrTest, IctRoutineStopsAfterOneLapOfAStuckTable) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  BOOLEAN recognised, dpc;
  auto isrOnce = [&] {
    sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
    isrRoutineIct(isr(), &recognised, &dpc);
    sched::SetCurrentIrql(PASSIVE_LEVEL);
  };
  volatile ULONG* table = isr()->ictTable;
  // A full table is one lap: every entry taken, the walk back where it started.
  isr()->enableMask = 0x80000002;
  // The walk takes 7 to 1023 and then 0 to 6. The index ends where it began, so it is the
  // recognised flag that shows entries were taken.
  isr()->ictReadIndex = 7;
  for (ULONG i = 0; i < kIctEntries; i++) table[i] = 2;
  isrOnce();
  EXPECT_TRUE(recognised);
  EXPECT_EQ(isr()->ictReadIndex, 7u);
  EXPECT_FALSE(dbgLogHasBreadcrumb("isrRoutineIct"));
  // A device gone wrong that rewrites every entry as fast as the ISR clears them: the
  // walk ends after one lap. The device runs on another thread, so the retries go on
  // until one walk has met a refilled entry (each walk returns either way).
  std::atomic<bool> stop{false}, writing{false};
  std::thread device([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // Atomic stores are used because the ISR on the main thread reads and clears the same
      // entries at the same time.
      for (ULONG i = 0; i < kIctEntries; i++) __atomic_store_n(const_cast<ULONG*>(&table[i]), 2u, __ATOMIC_RELAXED);
      // Set after a complete pass, so the main thread starts its walks on a table that the device
      // has already filled once.
      writing.store(true);
    }
  });
  while (!writing.load()) std::this_thread::yield();
  bool bounded = false;
  // The deadline turns a limit that is never reached into a failed expectation at the end instead
  // of a test that hangs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!bounded && std::chrono::steady_clock::now() < until) {
    // The ISR removes the causes it latches from the enable mask, so the mask is set again before
    // each walk.
    isr()->enableMask = 0x80000002;
    isrOnce();
    bounded = dbgLogHasBreadcrumb("isrRoutineIct");
    if (!bounded) std::this_thread::yield();
  }
  // The device thread must be joined before the function returns, because destroying a joinable
  // std::thread terminates the process. For that reason nothing between its start and this point
  // may return early, and that includes a fatal ASSERT.
  stop = true;
  device.join();
  EXPECT_TRUE(bounded);
  // The final index depends on how the two threads interleave, so the test can only require that
  // it stays inside the table.
  EXPECT_LT(isr()->ictReadIndex, kIctEntries);
}

TEST_F(IsrTest, LineRoutineEdges) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  PowerUp();
  // The receive path is not started here, so the enabled flag and the mask that the routine works
  // from are set by hand.
  isr()->enabled = 1;
  isr()->enableMask = alon_->mib.interruptMask;
  BOOLEAN recognised, dpc;
  sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
  isrRoutineInta(isr(), &recognised, &dpc);  // no cause
  EXPECT_FALSE(recognised);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask) & 0x80000000u, 0x80000000u) << "receive cause left enabled";
  dev().SetReg(hwreg::kIntCause, 0x80000000u);
  // The routine is called directly and no DPC follows it, so the masked register and the latched
  // cause can be seen as the ISR left them.
  isrRoutineInta(isr(), &recognised, &dpc);  // receive only
  EXPECT_TRUE(recognised && dpc);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask) & 0x80000000u, 0u) << "masked until the DPC enables it";
  EXPECT_EQ(isr()->latched, 0x80000000u);
  sched::SetCurrentIrql(PASSIVE_LEVEL);
}

TEST_F(IsrTest, HardwareErrorStaysMasked) {
  for (bool msi : {false, true}) {
    ASSERT_EQ(Create(Family::Tolvar, msi), STATUS_SUCCESS);
    StartReceive();
    dev().RaiseCauses(kCauseHwError);
    Pump();
    // The cause is raised a second time while masked. Exactly one event is expected in total, so a
    // DPC that enabled it again would show up as a second event.
    dev().RaiseCauses(kCauseHwError);
    Pump();
    EXPECT_EQ(Rec().nicEvents, (std::vector<ULONG>{NIC_EV_HW_ERROR})) << msi;
    EXPECT_EQ(dev().Reg(hwreg::kIntMask) & kCauseHwError, 0u);
    EXPECT_EQ(dev().Reg(hwreg::kIntCause) & kCauseHwError, kCauseHwError) << "left pending in the device";
    Destroy();
    // The recorder outlives the adapter, so the first pass's event must be cleared or it would be
    // counted in the second. Clearing after Destroy also drops anything recorded during the
    // teardown.
    Rec().nicEvents.clear();
  }
}

TEST_F(IsrTest, MaskedCausesStayPending) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  StartReceive();
  isrDisable(isr(), kCauseFwError);
  // The ISR count is taken before the cause is raised, so the comparison below shows that a masked
  // cause does not even reach the ISR.
  uint64_t isrs = platform::ndis::IsrCalls(adapter_.handle());
  dev().RaiseCauses(kCauseFwError);
  Pump();
  EXPECT_EQ(platform::ndis::IsrCalls(adapter_.handle()), isrs);
  EXPECT_TRUE(Rec().nicEvents.empty());
  EXPECT_EQ(dev().Reg(hwreg::kIntCause) & kCauseFwError, kCauseFwError);
  // The device kept the cause bit set while it was masked, so enabling it is enough to have the
  // event delivered, without raising it again.
  isrEnable(isr(), kCauseFwError);
  Pump();
  EXPECT_EQ(Rec().nicEvents, (std::vector<ULONG>{NIC_EV_FW_ERROR}));
}

class IsrModeTest : public IsrTest, public ::testing::WithParamInterface<int> {};

// 0 line, 1 message, 2 interrupt cause table.
TEST_P(IsrModeTest, NothingIsLostWhenAnInterruptArrivesDuringTheDpc) {
  const int mode = GetParam();
  ASSERT_EQ(Create(mode == 2 ? Family::CalvexC : Family::Tolvar, mode == 1), STATUS_SUCCESS);
  StartReceive();
  bool once = false;
  Rec().onFrame = [&](AlonRxIndication*) {
    // The frame delivered below calls this callback again; without the flag each frame would bring
    // in another one.
    if (once) return;
    once = true;
    EXPECT_EQ(sched::CurrentIrql(), DISPATCH_LEVEL);
    dev().DeliverRx({Frame(0xC0)});
    dev().RaiseCauses(kCauseFwError);
  };
  ASSERT_TRUE(dev().DeliverRx({Frame(0xC3)}));
  Pump();
  sched::AdvanceUs(100);
  Pump();
  ASSERT_EQ(Rec().frames.size(), 2u);
  EXPECT_EQ(Rec().frames[1].id, 0xC0);
  EXPECT_EQ(Rec().nicEvents, (std::vector<ULONG>{NIC_EV_FW_ERROR}));
  EXPECT_EQ(isr()->inService, 0u);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), alon_->mib.interruptMask);
  // A ring with its buffers returned counts two fewer than its size, so that is the value to
  // expect here and not the size itself.
  EXPECT_EQ(rx()->ring->count, rx()->ring->size - 2) << "every buffer back in the ring";
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
}

// NDIS disables the interrupt (device IRQL, interrupt lock held) while the DPC holds the
// receive cause in service: the entry neither waits for the DPC nor takes its causes, the
// DPC's re-enable leaves the register alone, and the enable entry restores the mask.
TEST_P(IsrModeTest, DisableEntryDuringTheDpcNeitherWaitsNorTakesItsCauses) {
  const int mode = GetParam();
  ASSERT_EQ(Create(mode == 2 ? Family::CalvexC : Family::Tolvar, mode == 1), STATUS_SUCCESS);
  StartReceive();
  bool once = false;
  Rec().onFrame = [&](AlonRxIndication*) {
    if (once) return;
    once = true;
    // Checks that the callback really runs while the DPC holds the receive cause; without that the
    // rest of the callback would prove nothing.
    ASSERT_NE(isr()->inService & isr()->rxCause, 0u);
    // Simulated time is compared before and after the call, so any wait inside the disable entry
    // would show as a difference.
    const sched::Ticks t0 = sched::Now();
    platform::ndis::DisableInterrupt(isr()->interruptHandle);
    EXPECT_EQ(sched::Now(), t0) << "no stall at device IRQL";
    EXPECT_EQ(sched::CurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(isr()->inService & isr()->rxCause, 0u) << "the DPC's claim is its own";
    EXPECT_EQ(dev().Reg(hwreg::kIntMask), 0u);
    EXPECT_EQ(isr()->maskWritesAllowed, 0u);
  };
  ASSERT_TRUE(dev().DeliverRx({Frame(0xC3)}));
  Pump();
  ASSERT_TRUE(once);
  EXPECT_EQ(isr()->inService, 0u);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), 0u) << "the DPC's re-enable waits for the enable entry";
  // The DPC has put its causes back into the software mask although the register stays 0. The
  // enable entry can then restore the full mask from it.
  EXPECT_EQ(isr()->enableMask, alon_->mib.interruptMask);
  platform::ndis::EnableInterrupt(isr()->interruptHandle);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), alon_->mib.interruptMask);
  ASSERT_TRUE(dev().DeliverRx({Frame(0xC0)}));
  Pump();
  ASSERT_EQ(Rec().frames.size(), 2u);
  EXPECT_EQ(Rec().frames[1].id, 0xC0);
}

// An ISR reached while NDIS has the interrupt disabled (a shared line, a stale table
// entry) claims nothing and leaves the mask register closed.
TEST_P(IsrModeTest, IsrLeavesTheMaskClosedWhileTheInterruptIsDisabled) {
  const int mode = GetParam();
  ASSERT_EQ(Create(mode == 2 ? Family::CalvexC : Family::Tolvar, mode == 1), STATUS_SUCCESS);
  StartReceive();
  platform::ndis::DisableInterrupt(isr()->interruptHandle);
  ASSERT_EQ(dev().Reg(hwreg::kIntMask), 0u);
  if (mode == 1) return;  // message interrupts are never shared, and the MSI ISR only masks
  dev().SetReg(hwreg::kIntCause, isr()->rxCause);
  // A nonzero entry at the read position gives the table ISR something it could wrongly claim.
  if (mode == 2) isr()->ictTable[isr()->ictReadIndex] = 0x80;
  // Both flags start as TRUE, so the routine has to write FALSE itself to pass.
  BOOLEAN recognised = TRUE, queueDpc = TRUE;
  KIRQL old;
  KeRaiseIrql(WLAN_DEVICE_IRQL, &old);
  isr()->isrRoutine(isr(), &recognised, &queueDpc);
  KeLowerIrql(old);
  EXPECT_FALSE(recognised);
  EXPECT_FALSE(queueDpc);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), 0u);
  EXPECT_EQ(isr()->latched, 0u);
  platform::ndis::EnableInterrupt(isr()->interruptHandle);
  Pump();
  EXPECT_EQ(dev().Reg(hwreg::kIntMask) & isr()->rxCause, isr()->rxCause);
}

// A cause the DPC enables again has left service first: the ISR may latch it as soon as
// the mask lets it through, and a DPC on another processor that takes it skips causes
// still in service, so it would stay masked and unhandled for good.
TEST_P(IsrModeTest, NoCauseIsEnabledWhileStillInService) {
  const int mode = GetParam();
  ASSERT_EQ(Create(mode == 2 ? Family::CalvexC : Family::Tolvar, mode == 1), STATUS_SUCCESS);
  StartReceive();
  std::vector<std::string> violations;
  auto old = dev().GetRegHandler(hwreg::kIntMask);
  dev().SetRegHandler(hwreg::kIntMask, {old.read, [&, old](uint32_t prev, uint32_t v) {
                                          // Any bit that is both written to the mask register and
                                          // still in service at that moment breaks the rule, so
                                          // the check is made inside the write and not after the
                                          // DPC.
                                          if (const ULONG both = v & isr()->inService) {
                                            char s[40];
                                            snprintf(s, sizeof(s), "mask %08x in service %08x", v, both);
                                            violations.push_back(s);
                                          }
                                          return old.write ? old.write(prev, v) : v;
                                        }});
  MarkTxPending();
  RaiseTogether(kAllButRx, true);
  EXPECT_EQ(Rec().frames.size(), 1u);
  EXPECT_EQ(isr()->inService, 0u);
  // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
  // recorded masks.
  EXPECT_EQ(violations, std::vector<std::string>{});
}

TEST_P(IsrModeTest, InterruptStormIsSurvived) {
  const int mode = GetParam();
  ASSERT_EQ(Create(mode == 2 ? Family::CalvexA : Family::Tolvar, mode == 1), STATUS_SUCCESS);
  StartReceive();
  dev().StartInterruptStorm(kCauseFwError | 0x80000000u, 3, 3000);
  for (int i = 0; i < 20; i++) {
    sched::AdvanceUs(500);
    Pump();
  }
  // The count has only a lower bound: a cause raised again while it is masked or pending sets the
  // same bit, so several interrupts can lead to one event.
  EXPECT_GT(Rec().nicEvents.size(), 10u);
  // The driver's own counter must equal the number of ISR calls NDIS made, so each call is counted
  // exactly once.
  EXPECT_EQ(alon_->mib.interruptCount, platform::ndis::IsrCalls(adapter_.handle()));
  UCHAR dense = 0;
  alonGetInterruptLoad(alon_, &dense);  // thousands per second since creation
  EXPECT_EQ(dense, 1);
  ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  EXPECT_EQ(Rec().frames.size(), 1u);
  EXPECT_EQ(isr()->inService, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, IsrModeTest, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "Line" : info.param == 1 ? "Message" : "Ict");
});

TEST_F(IsrTest, PolledWaitAndClaims) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  sched::Ticks t0 = sched::Now();
  EXPECT_EQ(isrWaitInta(isr(), 0, 5000), NDIS_STATUS_DEVICE_FAILED);
  // The 501 waits of 10 us add up to 5010 us, one step beyond the 5000 us asked for.
  EXPECT_EQ(sched::Now() - t0, 501 * 10 * sched::kTicksPerUs);  // 502 reads, 10 us apart
  dev().SetReg(hwreg::kIntCause, 0x80000000u);
  dev().SetReg(hwreg::kIntCause2, 0x40010000u);
  EXPECT_EQ(isrWaitInta(isr(), 0, 5000), STATUS_SUCCESS);
  // The wait also acknowledges what it found, in both cause registers, so that the same cause does
  // not satisfy the next wait.
  EXPECT_EQ(dev().Reg(hwreg::kIntCause), 0u);
  EXPECT_EQ(dev().Reg(hwreg::kIntCause2), 0u);

  isr()->inService = kCauseWake;  // a DPC holds a cause
  t0 = sched::Now();
  // The call waits at least 10000 us for the DPC's cause to leave service, then gives up. It still
  // returns success, so the status does not tell a caller whether the claim was made; inService
  // does.
  EXPECT_EQ(isrEnableAtomicHandler(isr(), alon_->mib.interruptMask), STATUS_SUCCESS);
  EXPECT_EQ(isr()->inService, kCauseWake) << "no claim";
  EXPECT_GE(sched::Now() - t0, 10000 * sched::kTicksPerUs);
  isrDisableAtomicHandler(isr());
  // With no DPC holding a cause, the requested bits themselves become the claim.
  EXPECT_EQ(isrEnableAtomicHandler(isr(), 0x3), STATUS_SUCCESS);
  EXPECT_EQ(isr()->inService, 0x3u);
  isrDisableAtomicHandler(isr());
}

TEST_F(IsrTest, BindingDisableAndEnableEntries) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  StartReceive();
  platform::ndis::DisableInterrupt(isr()->interruptHandle);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), 0u);
  EXPECT_EQ(dev().Reg(hwreg::kMeIntCtl), 0u);
  EXPECT_EQ(isr()->maskWritesAllowed, 0u);
  isrEnable(isr(), kCauseWake);  // mask not written while forbidden
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), 0u);
  platform::ndis::EnableInterrupt(isr()->interruptHandle);
  // The register goes straight to the full mask, since the enable entry writes it from the
  // software state kept while writes were forbidden.
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), alon_->mib.interruptMask);
  EXPECT_EQ(dev().Reg(hwreg::kMeIntCtl), 7u);
  EXPECT_EQ(isr()->maskWritesAllowed, 1u);
  ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  EXPECT_EQ(Rec().frames.size(), 1u);
}

TEST_F(IsrTest, DisableAcknowledgesAndEnableWritesMeControl) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  PowerUp();
  alonExIsrEnable(alon_);
  EXPECT_EQ(dev().Reg(hwreg::kIntMask), kCauseMe);
  EXPECT_EQ(dev().Reg(hwreg::kMeIntCtl), 7u);
  dev().SetReg(hwreg::kIntCause2, 0x40010041u);
  // The ME cause was the only one enabled, so removing it empties the mask and clears the enabled
  // flag. The second cause register held 0x40010000 and 0x41 together, and both parts are
  // acknowledged.
  isrDisable(isr(), kCauseMe | kCauseLoadDone | 0x80000000u);
  EXPECT_EQ(dev().Reg(hwreg::kMeIntCtl), 0u);
  EXPECT_EQ(dev().Reg(hwreg::kIntCause2), 0u);
  EXPECT_EQ(isr()->enabled, 0u);
}

}  // namespace
}  // namespace hwtest
