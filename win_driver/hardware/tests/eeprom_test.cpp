// EEPROM access through the hardware layer on every family: plain and sectioned reads,
// writes, the semaphore, absent EEPROMs and writes that time out.
#include "sim/device/eeprom_image.h"
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/tests/hw_fixture.h"

namespace hwtest {
namespace {

using sim::device::EepromFields;

class EepromTest : public HwTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    ASSERT_EQ(Create(GetParam()), STATUS_SUCCESS);
    fields_.mac_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    dev().SetEeprom(sim::device::BuildEepromImage(GetParam(), fields_));
    // Brisel is left without the semaphore requirement, so the semaphore checks in the shared
    // tests must hold both with and without it.
    if (GetParam() != Family::Brisel) {
      ASSERT_EQ(alonExSetEepSemNeeded(alon_), STATUS_SUCCESS);
    }
  }
  EepromFields fields_;
};

TEST_P(EepromTest, RefreshReadsTheImageUnderTheSemaphore) {
  ASSERT_EQ(alonExRefreshEeprom(alon_), STATUS_SUCCESS);
  EXPECT_EQ(alon_->eepObject->imageValid, 1);
  UCHAR mac[6];
  // Queries take byte addresses, unlike reads and writes, which take word addresses. Byte 0x8C
  // below is therefore word 0x46.
  ASSERT_EQ(alonExQueryEeprom(alon_, 0x2A, 6, mac), STATUS_SUCCESS);
  EXPECT_EQ(0, memcmp(mac, fields_.mac_address.data(), 6));
  USHORT version;
  ASSERT_EQ(alonExQueryEeprom(alon_, 0x8C, 2, &version), STATUS_SUCCESS);
  EXPECT_EQ(version, fields_.hardware_version);
  EXPECT_EQ(dev().eeprom_semaphore_violations(), 0u);
  EXPECT_EQ(dev().Reg(hwreg::kHwConfig) & (1u << 21), 0u) << "semaphore released";
  // A second read of a valid image reads nothing.
  uint32_t before = dev().Reg(hwreg::kEepAccess);
  // The access register is given a value that a device read would overwrite. Finding it untouched
  // shows that the valid image answered the call.
  dev().SetReg(hwreg::kEepAccess, 0xFFFF);
  EXPECT_EQ(eepReadEeprom(alon_->eepObject, 0, 64), STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(hwreg::kEepAccess), 0xFFFFu);
  (void)before;
}

TEST_P(EepromTest, SectionedAddressesAndImageBounds) {
  ASSERT_EQ(alonExRefreshEeprom(alon_), STATUS_SUCCESS);
  const ULONG size = alon_->eepObject->imageSize;
  EXPECT_EQ(size, sim::device::EepromImageBytes(GetParam()));
  UCHAR b[2];
  EXPECT_EQ(eepQueryEeprom(alon_->eepObject, size - 2, 2, b), STATUS_SUCCESS);
  // The query above ends exactly at the end of the image. One byte more from the same start goes
  // past it and must be refused.
  EXPECT_EQ(eepQueryEeprom(alon_->eepObject, size - 2, 3, b), STATUS_INVALID_DEVICE_REQUEST);
  if (GetParam() == Family::CalvexA || GetParam() == Family::CalvexB || GetParam() == Family::CalvexC) {
    // Section 3 holds the SKU word at offset 2.
    ULONG sku = 0;
    // 0x130002 is made of bit 20, which asks for section translation, the section number 3 from
    // bit 16 up, and the offset 2.
    ASSERT_EQ(alonExQueryEeprom(alon_, 0x130002, 4, &sku), STATUS_SUCCESS);
    EXPECT_EQ(sku, fields_.sku);
  }
}

TEST_P(EepromTest, WriteGoesToTheDeviceAndIsReadBack) {
  ASSERT_EQ(alonExRefreshEeprom(alon_), STATUS_SUCCESS);
  const USHORT words[2] = {0xBEEF, 0x1234};
  // The start is a word address but the length is in bytes, so 4 bytes from 0x40 fill words 0x40
  // and 0x41.
  ASSERT_EQ(eepWriteEeprom(alon_->eepObject, 0x40, 4, words), STATUS_SUCCESS);
  // The direct write leaves the image marked invalid, since the copy in memory no longer matches
  // the device.
  EXPECT_EQ(alon_->eepObject->imageValid, 0);
  EXPECT_EQ(dev().EepromWord(0x40), 0xBEEF);
  EXPECT_EQ(dev().EepromWord(0x41), 0x1234);
  const USHORT more[1] = {0x5555};
  // Through the Alon, the written stretch is read back into the image, so the query below finds it
  // without a full refresh. Word 0x42 is byte 0x84.
  ASSERT_EQ(alonExWriteEeprom(alon_, 0x42, 2, more), STATUS_SUCCESS);
  USHORT back;
  ASSERT_EQ(alonExQueryEeprom(alon_, 0x84, 2, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, 0x5555);
  EXPECT_EQ(dev().eeprom_semaphore_violations(), 0u);
}

TEST_P(EepromTest, WriteThatTimesOutLeavesNoStaleImageMarkedValid) {
  ASSERT_EQ(alonExRefreshEeprom(alon_), STATUS_SUCCESS);
  dev().FailEepromWriteAfter(1);  // the second word never finishes
  const USHORT words[3] = {0xAAAA, 0xBBBB, 0xCCCC};
  // The first of the three words lands before the hang. A failed write may therefore have changed
  // the device, which is why the image has to lose its valid mark on this path too.
  EXPECT_EQ(eepWriteEeprom(alon_->eepObject, 0x40, 6, words), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(dev().EepromWord(0x40), 0xAAAA) << "the words before the failure were written";
  EXPECT_EQ(alon_->eepObject->imageValid, 0) << "the image no longer matches the device";
  EXPECT_EQ(dev().Reg(hwreg::kHwConfig) & (1u << 21), 0u);
  dev().FailEepromWriteAfter(-1);
  // With the fault disarmed, the control register is cleared as well, so that nothing left by the
  // unfinished write disturbs the next access.
  dev().SetReg(hwreg::kEepCtl, 0);
  // The next reader refreshes what the failed write changed.
  ASSERT_EQ(alonExRefreshEeprom(alon_), STATUS_SUCCESS);
  USHORT w;
  // Word 0x40 is byte 0x80 of the image; in the same way, word 0x50 is queried as byte 0xA0
  // further down.
  ASSERT_EQ(alonExQueryEeprom(alon_, 0x80, 2, &w), STATUS_SUCCESS);
  EXPECT_EQ(w, 0xAAAA);
  // Through the Alon: the failed write is reported, and the stretch is read back.
  dev().FailEepromWriteAfter(1);
  EXPECT_EQ(alonExWriteEeprom(alon_, 0x50, 6, words), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(alon_->eepObject->imageValid, 1);
  ASSERT_EQ(alonExQueryEeprom(alon_, 0xA0, 2, &w), STATUS_SUCCESS);
  EXPECT_EQ(w, 0xAAAA) << "the image holds what the device holds";
}

// Covers a hang on the final word. A write that waited for the previous word just before starting
// the next would miss it, because no further word follows, so completion must be checked after the
// last word too.
TEST_P(EepromTest, WriteWhoseLastWordNeverLandsFails) {
  ASSERT_EQ(alonExRefreshEeprom(alon_), STATUS_SUCCESS);
  const USHORT before = dev().EepromWord(0x41);
  dev().FailEepromWriteAfter(1);  // the second and last word stays busy
  const USHORT words[2] = {0xAAAA, 0xBBBB};
  EXPECT_EQ(eepWriteEeprom(alon_->eepObject, 0x40, 4, words), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(dev().EepromWord(0x41), before) << "the last word never reached the EEPROM";
  EXPECT_EQ(alon_->eepObject->imageValid, 0);
  EXPECT_EQ(dev().Reg(hwreg::kHwConfig) & (1u << 21), 0u) << "semaphore released";
  EXPECT_EQ(dev().eeprom_semaphore_violations(), 0u);
  // Through the Alon the same write fails too.
  dev().FailEepromWriteAfter(-1);
  dev().SetReg(hwreg::kEepCtl, 0);
  // Arming the fault again restarts its count: word 0x50 goes through and word 0x51 hangs.
  dev().FailEepromWriteAfter(1);
  EXPECT_EQ(alonExWriteEeprom(alon_, 0x50, 4, words), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(dev().Reg(hwreg::kHwConfig) & (1u << 21), 0u);
}

TEST_P(EepromTest, AbsentEepromFailsUnlessOverridden) {
  dev().SetEepromPresent(false);
  EXPECT_EQ(eepReadEeprom(alon_->eepObject, 0, 64), NDIS_STATUS_DEVICE_FAILED);
  EXPECT_EQ(alon_->eepObject->imageValid, 0);
  // This debug flag skips the presence check. The status changes from NDIS_STATUS_DEVICE_FAILED to
  // STATUS_UNSUCCESSFUL because the failure now comes from the read itself.
  DbgFlags = 0x2000;
  // Past the presence check, the reads themselves never complete.
  EXPECT_EQ(eepReadEeprom(alon_->eepObject, 0, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(alon_->eepObject->imageValid, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, EepromTest,
                         ::testing::Values(Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB,
                                           Family::CalvexC),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

class EepromEdgeTest : public HwTest {};

TEST_F(EepromEdgeTest, SectionTranslation) {
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  EepObject* eep = alon_->eepObject;
  // Bytes 202 and 203 hold the start of section 2 as a word address, low byte first. Word 0x40 is
  // byte 128, so offset 4 in the section is byte 132, where the two marker bytes go.
  eep->image[202] = 0x40;  // section 2 starts at word 0x40
  eep->image[203] = 0x00;
  eep->image[132] = 0x77;
  eep->image[133] = 0x66;
  UCHAR b[2];
  ASSERT_EQ(eepQueryEeprom(eep, (1u << 20) | (2u << 16) | 4, 2, b), STATUS_SUCCESS);
  EXPECT_EQ(b[0], 0x77);
  EXPECT_EQ(b[1], 0x66);
  ULONG a = (1u << 20) | (7u << 16) | 10;  // selector 7 uses start 0
  // With a start of 0, translation just strips bit 20 and the selector and leaves the offset 10.
  prvEepTranslateEepromAddress(eep, &a);
  EXPECT_EQ(a, 10u);
  a = 0x30;  // bit 20 clear: not translated
  prvEepTranslateEepromAddress(eep, &a);
  EXPECT_EQ(a, 0x30u);
}

TEST_F(EepromEdgeTest, WordStretchPastTheImageIsRefused) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  // 500 words from word 400 would end at byte 1,800 of a 1,024-byte image.
  EXPECT_EQ(eepReadEeprom(alon_->eepObject, 400, 1000), STATUS_INVALID_DEVICE_REQUEST);
  const USHORT w[2] = {1, 2};
  // Word 511 is the last of the 512 in this image, so the second word of this write would fall
  // outside.
  EXPECT_EQ(eepWriteEeprom(alon_->eepObject, 511, 4, w), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(EepromEdgeTest, SemaphoreNeverGranted) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  alonExSetEepSemNeeded(alon_);
  dev().FailEepromSemaphore(true);
  // The same timeout is seen at three levels, each with its own status: the semaphore helper
  // reports a hardware timeout, the read reports STATUS_UNSUCCESSFUL, and the refresh reports
  // NDIS_STATUS_DEVICE_FAILED.
  EXPECT_EQ(prvEepAcquireSemaphore(alon_->eepObject), WDRV_STATUS_HW_TIMEOUT);
  EXPECT_EQ(eepReadEeprom(alon_->eepObject, 0, 64), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(alon_->eepObject->imageValid, 0);
  EXPECT_EQ(alonExRefreshEeprom(alon_), NDIS_STATUS_DEVICE_FAILED);
}

}  // namespace
}  // namespace hwtest
