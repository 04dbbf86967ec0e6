// The converters of received notifications and responses, on hand-made payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"

namespace {

// The log has to exist before a converter runs, because a refused payload leaves a breadcrumb in
// it.
class MhiffParse : public ::testing::Test {
 protected:
  void SetUp() override { dbgLogConstruct(); }
  void TearDown() override { dbgLogRelease(); }
};

// Writes the low byte first, the byte order of the payloads. The vector must already reach past o
// + 1, as nothing here makes it grow.
void Put16(std::vector<uint8_t>& v, size_t o, uint16_t x) {
  v[o] = x & 0xFF;
  v[o + 1] = x >> 8;
}
// The low half goes first, so 0xA1B2C3D4 is stored as D4 C3 B2 A1.
void Put32(std::vector<uint8_t>& v, size_t o, uint32_t x) {
  Put16(v, o, x & 0xFFFF);
  Put16(v, o + 2, x >> 16);
}
USHORT Len(const std::vector<uint8_t>& v) { return static_cast<USHORT>(v.size()); }

TEST_F(MhiffParse, BriselResponseTakesTheStatusWordWhole) {
  std::vector<uint8_t> w(12, 0);
  Put16(w, 0, 0x0102);
  w[2] = 0x33;
  w[3] = 0x0D;
  Put32(w, 4, 0xA1B2C3D4);
  Put32(w, 8, 0x80000001);
  TxResSpecifics t;
  ASSERT_EQ(mhiffBuildBriselTxResSpecifics(w.data(), &t, Len(w)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t.frameCount, 1u);
  EXPECT_EQ(t.retryWord, 0x0102);
  EXPECT_EQ(t.responseByte, 0x33);
  EXPECT_EQ(t.rateWord, 0x0Du);
  EXPECT_EQ(t.mediaWord, 0xA1B2C3D4u);
  // Bit 31 survives, so the status is the whole 32-bit word. Tolvar and Calvex split theirs into
  // two 16-bit halves.
  EXPECT_EQ(t.firstStatus, 0x80000001u);
  EXPECT_EQ(t.firstStatus & 0xFF, 1u);
  EXPECT_EQ(t.firstValue24, 256u);
  EXPECT_EQ(t.extendedFlag, 0);
}

TEST_F(MhiffParse, TolvarResponseWithNoFramesStillCopiesTheFirstEntry) {
  std::vector<uint8_t> w(24, 0);
  w[0] = 0;  // frame count
  // The first entry starts at byte 20. Its low half, 0x0041, is the status and its high half, 5,
  // goes to firstStatusHigh.
  Put32(w, 20, 0x00050041);
  TxResSpecifics t;
  ASSERT_EQ(mhiffBuildTolvarTxResSpecifics(w.data(), &t, Len(w)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t.frameCount, 0u);
  EXPECT_EQ(t.firstStatus, 0x41u);
  EXPECT_EQ(t.firstStatusHigh, 5);
  // With a count of 0 the closing word would fall on byte 20, where 0x0041 stands. The expected 0
  // shows that it is not read from there.
  EXPECT_EQ(t.closingWord, 0);
}

TEST_F(MhiffParse, TolvarResponseReadsTheClosingWordBehindTheLastEntry) {
  // A 20-byte header, three entries of four bytes and the closing word, which puts that word at 20
  // + 3 * 4 = 32.
  std::vector<uint8_t> w(20 + 3 * 4 + 2, 0);
  w[0] = 3;
  // Two 24-bit values with the low byte first, so 01 02 03 reads as 0x030201.
  w[12] = 1, w[13] = 2, w[14] = 3, w[15] = 4, w[16] = 5, w[17] = 6;
  Put16(w, 32, 0x7788);
  TxResSpecifics t;
  ASSERT_EQ(mhiffBuildTolvarTxResSpecifics(w.data(), &t, Len(w)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t.firstValue24, 0x030201u);
  EXPECT_EQ(t.secondValue24, 0x060504u);
  EXPECT_EQ(t.closingWord, 0x7788);
}

// Each converter refuses a payload that cannot hold what it reads, with a breadcrumb.
TEST_F(MhiffParse, ShortPayloadsAreRefused) {
  struct Case {
    const char* name;
    MhiffBuilder convert;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> tolvarMany(24, 0);
  tolvarMany[0] = 5;  // announces five entries and a closing word: 42 bytes
  std::vector<uint8_t> calvexMany(36, 0);
  // Two entries need 32 + 2 * 4 + 2 = 42 bytes, but 36 are given. That is enough for the fixed
  // part, so the refusal has to come from the announced count.
  calvexMany[0] = 2;
  std::vector<uint8_t> frameTooLong(80, 0);
  Put16(frameTooLong, 56, 17);  // 60 + 0 + 17 + 4 > 80
  std::vector<uint8_t> phyShort(60 + 5, 0);
  // Announces 9 bytes of phy data with only 5 behind the 60-byte header, so the header check
  // passes and the data check must catch it.
  phyShort[0] = 9;
  const Case cases[] = {
      {"Brisel response", mhiffBuildBriselTxResSpecifics, std::vector<uint8_t>(11)},
      {"Tolvar response", mhiffBuildTolvarTxResSpecifics, std::vector<uint8_t>(23)},
      {"Tolvar entries", mhiffBuildTolvarTxResSpecifics, tolvarMany},
      {"Calvex response", mhiffBuildCalvexTxResSpecifics, std::vector<uint8_t>(35)},
      {"Calvex entries", mhiffBuildCalvexTxResSpecifics, calvexMany},
      {"Brisel beacon", mhiffBuildBriselBeaconNotification, std::vector<uint8_t>(23)},
      {"Tolvar beacon", mhiffBuildTolvarBeaconNotification, std::vector<uint8_t>(35)},
      {"Calvex beacon", mhiffBuildCalvexBeaconNotification, std::vector<uint8_t>(47)},
      {"Brisel statistics", mhiffParseBriselStatisticsNotification, std::vector<uint8_t>(239)},
      {"Tolvar statistics", mhiffParseTolvarStatisticsNotification, std::vector<uint8_t>(479)},
      {"Tolvar phy header", mhiffBuildTolvarRxPhyNotification, std::vector<uint8_t>(59)},
      {"Calvex phy data", mhiffBuildCalvexRxPhyNotification, phyShort},
      {"Tolvar frame header", mhiffBuildTolvarRxFrameNotification, std::vector<uint8_t>(59)},
      {"Calvex frame", mhiffBuildCalvexRxFrameNotification, frameTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One buffer serves as the output of each converter in turn. It must stay at least as large as
    // the largest structure any of them fills, and it is aligned for their 64-bit fields.
    alignas(8) UCHAR generic[sizeof(StatisticsParams) + sizeof(RxPhyParams)] = {};
    // Only growth is compared, so breadcrumbs left by earlier cases do not matter.
    const ULONG64 before = dbgLogTotalBreadcrumbs();
    EXPECT_EQ(c.convert(c.payload.data(), generic, Len(c.payload)), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_GT(dbgLogTotalBreadcrumbs(), before);
    std::vector<uint8_t> longer = c.payload;
    // The same payload with 64 zero bytes added must pass, which proves that the length was the
    // only thing wrong with it.
    longer.resize(longer.size() + 64, 0);
    EXPECT_EQ(c.convert(longer.data(), generic, Len(longer)), NDIS_STATUS_SUCCESS);
    // A null pointer gives a different status from a short payload. The length passed is one just
    // accepted, so the pointer alone is at fault.
    EXPECT_EQ(c.convert(nullptr, generic, Len(longer)), WDRV_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(c.convert(longer.data(), nullptr, Len(longer)), WDRV_STATUS_BAD_ARGUMENT);
  }
}

TEST_F(MhiffParse, CalvexResponseFields) {
  std::vector<uint8_t> w(32 + 4 + 2, 0);
  w[0] = 1;
  w[1] = 0x22;
  Put16(w, 2, 0x0304);
  Put32(w, 4, 0x00014108);
  // The media word has 16 bits here. Reading 32 as for Brisel would pull in the next two bytes and
  // give 0x115AABCD.
  Put16(w, 8, 0xABCD);
  w[10] = 0x5A;
  w[11] = 0x11, w[12] = 0x22, w[13] = 0x33;
  w[14] = 0x44, w[15] = 0x55, w[16] = 0x66;
  w[17] = 0x77, w[18] = 0x88, w[19] = 0x99;
  Put32(w, 20, 0x10203040);
  Put16(w, 24, 0x2525);
  Put16(w, 26, 0x2626);
  // Bit 7 is set as well, so a converter that took the whole high nibble would return 0xF instead
  // of 7.
  w[28] = 0xFB;  // low nibble B, next three bits 7
  w[29] = 0x3E;
  Put16(w, 30, 0x3030);
  Put32(w, 32, 0x00430001);
  Put16(w, 36, 0x5151);
  TxResSpecifics t;
  ASSERT_EQ(mhiffBuildCalvexTxResSpecifics(w.data(), &t, Len(w)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t.frameCount, 1u);
  EXPECT_EQ(t.responseByte, 0x22);
  EXPECT_EQ(t.retryWord, 0x0304);
  EXPECT_EQ(t.rateWord, 0x00014108u);
  EXPECT_EQ(t.mediaWord, 0xABCDu);
  EXPECT_EQ(t.calvexByte, 0x5A);
  EXPECT_EQ(t.firstValue24, 0x332211u);
  EXPECT_EQ(t.secondValue24, 0x665544u);
  EXPECT_EQ(t.thirdValue24, 0x998877u);
  EXPECT_EQ(t.calvexDoubleWord, 0x10203040u);
  EXPECT_EQ(t.calvexWord, 0x2525);
  EXPECT_EQ(t.secondCalvexWord, 0x2626);
  EXPECT_EQ(t.extendedFlag, 1);
  EXPECT_EQ(t.extendedByte1, 0xB);
  EXPECT_EQ(t.extendedByte2, 0x7);
  EXPECT_EQ(t.extendedByte3, 0x3);
  EXPECT_EQ(t.extendedByte4, 0xE);
  EXPECT_EQ(t.extendedWord, 0x3030);
  EXPECT_EQ(t.firstStatus, 1u);
  EXPECT_EQ(t.firstStatusHigh, 0x43);
  EXPECT_EQ(t.closingWord, 0x5151);
}

TEST_F(MhiffParse, BriselStatisticsAreSpreadOverTheLongLayout) {
  std::vector<uint8_t> w(240);
  // With 240 bytes the values run from 1 to 240, all different and none zero, so a shifted copy or
  // a gap left in its place is noticed.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i + 1);
  StatisticsParams s;
  // Filled with 0xEE so that the gaps read as zero only if the converter clears them itself.
  memset(&s, 0xEE, sizeof(s));
  ASSERT_EQ(mhiffParseBriselStatisticsNotification(w.data(), &s, Len(w)), NDIS_STATUS_SUCCESS);
  struct Range {
    size_t to, from, bytes;
  };
  // The source ranges follow each other without a hole and add up to 240 bytes. The zero ranges
  // below fill the other 240 bytes of the 480-byte layout; their from field is not used.
  for (Range r : {Range{0, 0, 64}, Range{84, 64, 60}, Range{164, 124, 20}, Range{288, 144, 36}, Range{392, 180, 4},
                  Range{400, 184, 56}}) {
    EXPECT_EQ(0, memcmp(s.bytes + r.to, w.data() + r.from, r.bytes)) << r.to;
  }
  for (Range zero : {Range{64, 0, 20}, Range{144, 0, 20}, Range{184, 0, 104}, Range{324, 0, 68}, Range{396, 0, 4},
                     Range{456, 0, 24}}) {
    for (size_t i = 0; i < zero.bytes; ++i) ASSERT_EQ(s.bytes[zero.to + i], 0) << zero.to + i;
  }
}

TEST_F(MhiffParse, TolvarStatisticsAreCopiedWhole) {
  std::vector<uint8_t> w(480);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 7);
  StatisticsParams s;
  ASSERT_EQ(mhiffParseTolvarStatisticsNotification(w.data(), &s, Len(w)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(0, memcmp(s.bytes, w.data(), 480));
}

TEST_F(MhiffParse, PhyNotificationKeepsAtMostTwentyBytes) {
  std::vector<uint8_t> w(60 + 32, 0);
  // Announces 32 bytes of phy data. The length reported afterwards is the 20 bytes kept, not the
  // announced number.
  w[0] = 32;
  w[2] = 0x9A;
  for (int i = 0; i < 32; ++i) w[60 + i] = static_cast<uint8_t>(0xC0 + i);
  RxPhyParams p;
  ASSERT_EQ(mhiffBuildTolvarRxPhyNotification(w.data(), &p, Len(w)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p.phyDataLength, 20);
  EXPECT_EQ(p.headerByte2, 0x9A);
  EXPECT_EQ(0, memcmp(p.phyData, w.data() + 60, 20));
  EXPECT_EQ(0, memcmp(p.rxHeader, w.data(), 60));
  // Announcing 32 needs only the 20 bytes that are kept.
  w.resize(80);
  EXPECT_EQ(mhiffBuildTolvarRxPhyNotification(w.data(), &p, Len(w)), NDIS_STATUS_SUCCESS);
}

TEST_F(MhiffParse, TolvarMeasurementCountsOnlyTheMaskedChains) {
  std::vector<uint8_t> w(60 + 0 + 10 + 4, 0);
  Put16(w, 16, 0b011 << 4);  // chains A and B
  // The gain word holds the AGC from bit 7 up and the gain field in the seven bits below: 70 and
  // 0x15.
  Put16(w, 22, 70 << 7 | 0x15);
  w[24] = 60, w[26] = 50, w[28] = 40;
  w[25] = 1, w[27] = 2, w[29] = 3;
  Put16(w, 18, 0x1818);
  Put16(w, 20, 0x2020);
  Put32(w, 4, 0x04040404);
  w[52] = 0x52, w[53] = 0x53;
  Put16(w, 56, 10);
  Put32(w, 70, 0x5A5A0001);
  RxFrameInfo f{};
  ASSERT_EQ(mhiffBuildTolvarRxFrameNotification(w.data(), &f, Len(w)), NDIS_STATUS_SUCCESS);
  const MeasurementBlock& m = f.measurement;
  EXPECT_EQ(m.agc, 70);
  // The strongest chain in the mask counts, here A with 60, so the signal is 60 - 70 + 51 = 41.
  EXPECT_EQ(m.signal, 60 - 70 + 51);
  EXPECT_EQ(m.chainLevel[0], 70u - 60 + 44);
  EXPECT_EQ(m.chainLevel[1], 70u - 50 + 44);
  // Chain C is not in the mask and counts as 0, which gives 70 - 0 + 44 = 114. Its raw bytes are
  // still passed on in the two fields below.
  EXPECT_EQ(m.chainLevel[2], 114u);
  EXPECT_EQ(m.chainSignal[2], 40u);
  EXPECT_EQ(m.chainSecondByte[2], 3u);
  EXPECT_EQ(m.gainField, 0x15u);
  EXPECT_EQ(m.headerField20, 0x2020u);
  EXPECT_EQ(m.headerWord18, 0x1818);
  EXPECT_EQ(m.headerWord16, 0b011 << 4);
  EXPECT_EQ(m.headerDword4, 0x04040404u);
  EXPECT_EQ(m.headerByte52, 0x52);
  EXPECT_EQ(m.headerByte53, 0x53);
  EXPECT_EQ(f.frameLength, 10);
  EXPECT_EQ(f.statusWord, 0x5A5A0001u);
}

TEST_F(MhiffParse, CalvexMeasurementUsesAllChainsAndTheWideGain) {
  std::vector<uint8_t> w(60 + 3 + 0 + 4, 0);
  w[1] = 3;
  // The gain field is nine bits wide here, so 40 << 9 leaves the low bits alone and the field
  // reads 0x1F0.
  Put32(w, 24, (40u << 9) | 0x1F0);  // AGC 40, gain field 0x1F0 | (40 << 9) & 0x1FF
  w[28] = 30, w[30] = 55, w[32] = 20;
  w[29] = 10, w[31] = 11, w[33] = 12;
  Put32(w, 20, 5u << 13);
  Put32(w, 63, 0x0BADF00D);
  RxFrameInfo f{};
  ASSERT_EQ(mhiffBuildCalvexRxFrameNotification(w.data(), &f, Len(w)), NDIS_STATUS_SUCCESS);
  const MeasurementBlock& m = f.measurement;
  EXPECT_EQ(m.agc, 40);
  // Chain B is the strongest with 55, giving 55 - 40 + 51 = 66. The chain mask in this payload is
  // zero, so Calvex cannot be relying on it.
  EXPECT_EQ(m.signal, 55 - 40 + 51);
  EXPECT_EQ(m.gainField, ((40u << 9) | 0x1F0) & 0x1FF);
  EXPECT_EQ(m.chainSignal[1], 55u);
  EXPECT_EQ(m.chainSecondByte[0], 10u);
  // Calvex works out the level from the second byte of each chain, 40 - 10 + 44 = 74, where Tolvar
  // uses the first.
  EXPECT_EQ(m.chainLevel[0], 40u - 10 + 44);
  EXPECT_EQ(m.chainLevel[2], 40u - 12 + 44);
  EXPECT_EQ(m.headerField20, 5u);
  EXPECT_EQ(f.phyDataLength, 3);
  // Points into the payload instead of holding a copy, so the payload has to live as long as the
  // result is used.
  EXPECT_EQ(f.phyData, w.data() + 60);
  EXPECT_EQ(f.statusWord, 0x0BADF00Du);
}

}  // namespace
