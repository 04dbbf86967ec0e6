// Register access: the MAC-access handshake, permanent access, the periphery and the
// indirect device-memory windows.
#include <thread>

#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/tests/hw_fixture.h"

namespace hwtest {
namespace {

// Gives each test a created and powered-up Tolvar device. Tests act through the nal functions and
// look at the outcome through dev(), the simulated device.
class NalTest : public HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
    PowerUp();
  }
  // Measures in scheduler ticks, not host time, so limits have to be scaled by kTicksPerUs.
  sched::Ticks Elapsed(std::function<void()> f) {
    sched::Ticks t0 = sched::Now();
    f();
    return sched::Now() - t0;
  }
};

TEST_F(NalTest, MacAccessIsTakenPerAccessAndDropped) {
  uint32_t requests = dev().mac_access_requests();
  nalDirectWriteReg(nal(), 0x1BC8, 0x40);
  EXPECT_EQ(dev().Reg(0x1BC8), 0x40u);
  EXPECT_EQ(nalDirectReadReg(nal(), 0x1BC8), 0x40u);
  // One write and one read make two requests; the direct looks through dev() add none.
  EXPECT_EQ(dev().mac_access_requests(), requests + 2);
  EXPECT_EQ(dev().Reg(hwreg::kGpCtl) & 0x8, 0u);
  EXPECT_FALSE(dev().MacAccessGranted());
  EXPECT_EQ(dev().mac_access_violations(), 0u);
  EXPECT_EQ(dev().Reg(hwreg::kResetCtl) & 0x2, 0u);
}

TEST_F(NalTest, PermanentMacAccessKeepsTheRequestSet) {
  nalSetConstMacAccess(nal());
  nalDirectReadReg(nal(), 0x1BC8);
  EXPECT_EQ(dev().Reg(hwreg::kGpCtl) & 0x8, 0x8u);
  EXPECT_TRUE(dev().MacAccessGranted());
  // The count is taken after permanent access is in place, so any later increase would come from
  // the write alone.
  uint32_t requests = dev().mac_access_requests();
  nalDirectWriteReg(nal(), 0x1BC8, 8);
  EXPECT_EQ(dev().mac_access_requests(), requests) << "no new handshake while permanent access holds";
  nalReleaseConstMacAccess(nal());
  EXPECT_EQ(dev().Reg(hwreg::kGpCtl) & 0x8, 0u);
  EXPECT_EQ(nal()->permanentMacAccess, 0u);
}

// A failed handshake delays the write but does not cancel it. The wait is bounded on both sides,
// and the failure leaves a mark in the reset register and a breadcrumb.
TEST_F(NalTest, HandshakeThatNeverCompletesStillWritesAfterAbout15ms) {
  dev().FailMacAccess(true);
  sched::Ticks t = Elapsed([&] { nalDirectWriteReg(nal(), 0x1BC8, 0x18); });
  EXPECT_GE(t, 15000 * sched::kTicksPerUs);
  EXPECT_LT(t, 16000 * sched::kTicksPerUs);
  EXPECT_EQ(dev().Reg(0x1BC8), 0x18u);
  EXPECT_EQ(dev().Reg(hwreg::kResetCtl) & 0x2, 0x2u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvNalRequestMacAccess"));
}

TEST_F(NalTest, WaitRegBitsGivesUpAfterItsAttempts) {
  EXPECT_EQ(nalWaitRegBitsMacAccess(nal(), 0x1C44, 1u << 24, 1u << 24, 1000), WDRV_STATUS_HW_TIMEOUT);
  // The same call succeeds once the awaited bit is set, which shows that the first result came
  // from the register's state.
  dev().SetReg(0x1C44, 1u << 24);
  EXPECT_EQ(nalWaitRegBitsMacAccess(nal(), 0x1C44, 1u << 24, 1u << 24, 1000), STATUS_SUCCESS);
}

TEST_F(NalTest, PeripheryRegistersAndBuffers) {
  nalPrphWriteReg(nal(), 0x3400, kPrphWidth4, 0x12345678);
  EXPECT_EQ(nalPrphReadReg(nal(), 0x3400), 0x12345678u);
  // 0x12345678 | 0x80000001 is 0x92345679; clearing 0x12000000 next leaves 0x80345679.
  nalPrphSetBits(nal(), 0x3400, 0x80000001);
  EXPECT_EQ(dev().Periphery(0x3400), 0x92345679u);
  nalPrphClearBits(nal(), 0x3400, 0x12000000);
  EXPECT_EQ(dev().Periphery(0x3400), 0x80345679u);
  // The last argument is the mask of bits to keep, not of bits to change: 0x80345679 & 0xFCFFFFFF,
  // then OR 0x02000000, is 0x82345679.
  nalPrphUpdateReg(nal(), 0x3400, 0x02000000, 0xFCFFFFFF);  // bits 24-25 replaced
  EXPECT_EQ(dev().Periphery(0x3400), 0x82345679u);

  // Two bytes at device address 0xA00000 + 2: address word 0x01000002.
  const UCHAR two[2] = {0xAB, 0xCD};
  dev().SetPeriphery(0, 0);
  nalPrphWriteBuffer(nal(), 0xA00002, 2, two);
  EXPECT_EQ(dev().Reg(hwreg::kPrphWriteAddr), 0x01000002u);
  // Offset 2 puts the bytes in the upper half of the word, the first one lower, so 0xAB, 0xCD read
  // as 0xCDAB. The low half stays at the zero set beforehand.
  EXPECT_EQ(dev().Periphery(0), 0xCDAB0000u);
  // Two bytes at + 3 would cross a word: nothing is written.
  nalPrphWriteBuffer(nal(), 0xA00003, 2, two);
  EXPECT_EQ(dev().Periphery(0), 0xCDAB0000u);
  EXPECT_EQ(dev().Periphery(4), 0u);

  const ULONG words[3] = {1, 2, 3};
  nalPrphWriteBuffer(nal(), 0xA00100, 12, words);
  ULONG back[3] = {};
  nalPrphReadBuffer(nal(), 0xA00100, 12, back);
  EXPECT_EQ(back[0], 1u);
  EXPECT_EQ(back[2], 3u);
  nalPrphReadBuffer(nal(), 0xA00100, 12, nullptr);  // a null buffer does nothing
}

TEST_F(NalTest, IndirectWindowAutoIncrementsAndReadsWholeWords) {
  const ULONG data[3] = {0x11111111, 0x22222222, 0x33333333};
  nalIndirectWriteBuffer(nal(), 0x800010, 12, data);
  EXPECT_EQ(dev().DeviceMemory(0x800014), 0x22222222u);
  // Five bytes read two words; only five land in the caller's buffer.
  UCHAR out[8];
  // The 0xEE fill marks untouched bytes. The fifth byte read is 0x22 from the second word, and
  // out[5] must still be 0xEE.
  memset(out, 0xEE, sizeof(out));
  nalIndirectReadBuffer(nal(), 0x800010, 5, out);
  EXPECT_EQ(dev().Reg(hwreg::kIndReadAddr), 0x800010u);
  EXPECT_EQ(out[4], 0x22);
  EXPECT_EQ(out[5], 0xEE);
  nalIndirectFillBuffer(nal(), 0, 81920, 0xDEADDEAD);
  // The fill covers 81920 bytes, so its last word starts at 81920 - 4 = 81916.
  EXPECT_EQ(dev().DeviceMemory(81916), 0xDEADDEADu);
  EXPECT_EQ(dev().memory_violations(), 0u);
  ULONG block[16];
  for (ULONG i = 0; i < 16; i++) block[i] = i;
  nalDirectWriteRegBlock(nal(), block);
  EXPECT_EQ(dev().Reg(0xB9C), 15u);
}

// Set-bits and clear-bits of one periphery register from two processors lose no update.
TEST_F(NalTest, ConcurrentPeripheryBitUpdatesLoseNothing) {
  // The device was created under the previous scheduler, so it is torn down before the mode
  // changes and created again for two processors.
  Destroy();
  sched::Reset(sched::Mode::Threaded, 2);
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  PowerUp();
  dev().SetPeriphery(0x3010, 0);
  // Each worker toggles its own bit and ends with it set. An unguarded read-modify-write could
  // lose the other's last set: one thread reads 0, the other writes 0x100, the first writes 0x1,
  // and the result is 0x1 instead of 0x101.
  auto worker = [&](ULONG bit) {
    for (int i = 0; i < 200; i++) {
      nalPrphSetBits(nal(), 0x3010, bit);
      nalPrphClearBits(nal(), 0x3010, bit);
    }
    nalPrphSetBits(nal(), 0x3010, bit);
  };
  std::thread a(worker, 0x1u), b(worker, 0x100u);
  a.join();
  b.join();
  sched::WaitIdle();
  EXPECT_EQ(dev().Periphery(0x3010), 0x101u);
  // Same order as above: the device goes first, then the scheduler returns to its default mode for
  // the tests that follow.
  Destroy();
  sched::Reset();
}

}  // namespace
}  // namespace hwtest
