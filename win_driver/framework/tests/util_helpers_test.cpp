/*
 * Checks the stateless converters of util.h (channel, hex text, SSID, frame class, beacon time)
 * against tables of inputs and expected results, then the helpers that work on a MIB. The second
 * group runs in a fixture that makes a fresh MIB per test, so an ordinal set in one test does not
 * reach another. Those tests write the ordinals first and call the helper afterwards. Time comes
 * from the system clock of the sched platform, which a test moves by hand.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sched/sched.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

// Zero is the answer for a channel outside the bands. Channels 1 to 13 lie 5 MHz apart, counted
// from 2407000 kHz, so 6 gives 2407000 + 6 * 5000 = 2437000; 14 leaves that grid. The 5 GHz rows
// count from 5000000, so 36 gives 5180000. The rows sit on both sides of the edges (14/15, 33/34,
// 165/166).
TEST(UtilChannelToFrequency, Bands) {
  struct Row {
    ULONG channel, khz;
  } rows[] = {{0, 0},        {1, 2412000},  {6, 2437000},  {13, 2472000}, {14, 2484000}, {15, 0},
              {33, 0},       {34, 5170000}, {36, 5180000}, {165, 5825000}, {166, 0},    {0xFFFFFFFF, 0}};
  for (const Row& r : rows) EXPECT_EQ(utilChannelToFrequency(r.channel), r.khz) << r.channel;
}

// The last argument counts characters, not output bytes: four characters fill two bytes. Digits of
// either case are taken, and a character that is no hex digit makes the call return false.
TEST(UtilHexStringToBytes, PairsAndRefusals) {
  UCHAR out[4] = {};
  EXPECT_TRUE(utilHexStringToBytes("0a1B", out, 4));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  EXPECT_FALSE(utilHexStringToBytes("0g", out, 2));
  // Clears the 0x1B that the first call left in out[1]; without this the check that the odd
  // character writes nothing could not pass.
  memset(out, 0, sizeof(out));
  EXPECT_TRUE(utilHexStringToBytes("FFe", out, 3));  // the odd last character is ignored
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0);
}

TEST(UtilSsid, DummyAndEqual) {
  // Zeroes the whole struct first, so the bytes past the length are known. The 17-byte row below
  // depends on it: the match also looks at the eighteenth byte.
  auto ssid = [](const char* s, ULONG length) {
    UtilSsid v{};
    v.length = length;
    memcpy(v.bytes, s, length);
    return v;
  };
  UtilSsid noSsid = ssid("<No current ssid>", 18);  // with its zero byte
  struct Row {
    UtilSsid s;
    BOOLEAN dummy;
  } rows[] = {{ssid("\x01\x02", 2), FALSE},        {ssid("\x01\x02\x03x", 4), TRUE},
              {ssid("ab\x01", 3), FALSE},          {noSsid, TRUE},
              {ssid("<No current ssid>", 17), TRUE},   // the zero byte after it counts, not the length
              {ssid("<No current ssid>x", 18), FALSE}, {ssid("home", 4), FALSE}};
  for (const Row& r : rows) EXPECT_EQ(utilIsDummySsid(&r.s), r.dummy) << r.s.length;
  // Equality needs the same length and the same bytes, case included: c differs in one letter's
  // case, d in having one byte more. A null side compares as not equal.
  UtilSsid a = ssid("home", 4), b = ssid("home", 4), c = ssid("homE", 4), d = ssid("home!", 5);
  EXPECT_TRUE(utilIsSsidEqual(&a, &b));
  EXPECT_FALSE(utilIsSsidEqual(&a, &c));
  EXPECT_FALSE(utilIsSsidEqual(&a, &d));
  EXPECT_FALSE(utilIsSsidEqual(&a, nullptr));
}

// The two functions differ in one row, data with neither DS bit set (0x0008): class 1 from the
// first, 3 from the second. Both answer 0 for a null frame, which is outside the classes 1 to 3.
TEST(UtilGetClassType, FrameClasses) {
  struct Row {
    USHORT fc;
    ULONG cls, noData;
  } rows[] = {
      {0x0008, 1, 3}, {0x0108, 3, 3}, {0x0208, 3, 3}, {0x0308, 3, 3},  // data: to/from the DS
      {0x00A4, 3, 3}, {0x00D4, 3, 3}, {0x0044, 1, 1}, {0x0014, 1, 1},  // control
      {0x000C, 1, 1},                                                  // reserved type
      {0x0000, 2, 2}, {0x0010, 2, 2}, {0x0020, 2, 2}, {0x0030, 2, 2}, {0x00A0, 2, 2},
      {0x0040, 1, 1}, {0x0080, 1, 1}, {0x00B0, 1, 1}, {0x00C0, 1, 1}, {0x00D0, 1, 1},
  };
  for (const Row& r : rows) {
    // Frame control is stored low byte first: 0x0108 becomes 08 01, with type and subtype in the
    // first byte and the DS bits in the second.
    UCHAR f[2] = {UCHAR(r.fc), UCHAR(r.fc >> 8)};
    EXPECT_EQ(UtilGetClassType(f), r.cls) << std::hex << r.fc;
    EXPECT_EQ(UtilGetNoDataClassType(f), r.noData) << std::hex << r.fc;
  }
  dbgLogConstruct();
  EXPECT_EQ(UtilGetClassType(nullptr), 0u);
  EXPECT_EQ(UtilGetNoDataClassType(nullptr), 0u);
  dbgLogRelease();
}

// Beacon times: beacon count above the shift, microseconds below it.
TEST(UtilBeaconTime, ConversionAndAdditionWithCarry) {
  // The low 24 bits leave 8 for the beacon count, the low 22 leave 10. Either low part has room
  // for a whole interval of 102400.
  const BeaconTimeFormat f24{0xFFFFFF, 0xFF000000, 24};
  const BeaconTimeFormat f22{0x3FFFFF, 0xFFC00000, 22};
  const ULONG i = 100 * 1024;  // a 100 TU interval in microseconds
  // Whole intervals go above the shift and the remainder below it: 3 * i + 7 gives count 3 and 7
  // microseconds. A count of 300 does not fit in 8 bits and leaves 300 - 256 = 44. An interval of
  // 0 gives 0 rather than a division by zero.
  struct Conversion {
    const BeaconTimeFormat* f;
    ULONG us, tu, result;
  } conversions[] = {
      {&f24, 0, 100, 0},
      {&f24, i - 1, 100, i - 1},
      {&f24, i, 100, 1u << 24},
      {&f24, 3 * i + 7, 100, (3u << 24) + 7},
      {&f22, 5 * i + 9, 100, (5u << 22) + 9},
      {&f24, 300 * i, 100, (300u << 24) & 0xFF000000},  // the beacon count wraps in its field
      {&f24, 12345, 0, 0},
  };
  for (const Conversion& c : conversions)
    EXPECT_EQ(utilBeaconTimeFromUs(c.us, c.tu, c.f), c.result) << c.us;

  // Counts and low parts are added separately, and a low sum that reaches i loses i and carries
  // one beacon. For 60000 + 60000 that leaves 120000 - 102400 = 17600 and count 2 + 1 = 3.
  struct Addition {
    const BeaconTimeFormat* f;
    ULONG base, addend, result;
  } additions[] = {
      {&f24, (2u << 24) + 1000, (1u << 24) + 500, (3u << 24) + 1500},
      {&f24, (2u << 24) + i - 10, 30, (3u << 24) + 20},  // the low parts carry one beacon
      {&f24, (2u << 24) + 60000, 60000, (3u << 24) + 120000 - i},
      {&f24, (2u << 24) + i / 2, i / 2, (3u << 24)},     // equal low parts reaching I: low part 0
      {&f24, (1u << 24) + 300, 300, (1u << 24) + 600},   // equal low parts below I: no carry
      {&f24, 0xFF000000u + i - 1, 1, 0},                 // the beacon count wraps
      {&f22, (7u << 22) + i - 1, (1u << 22) + 2, (9u << 22) + 1},
  };
  for (const Addition& a : additions)
    EXPECT_EQ(utilBeaconTimeAdd(a.base, a.addend, 100, a.f), a.result) << std::hex << a.base << " + " << a.addend;
}

// TearDown frees the MIB and releases the log before it asks the pool, because the check covers
// all tags and would count whatever either of them still held.
class UtilMibHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    dbgLogConstruct();
    MibDescriptor d{};
    strcpy(d.name, "MMAC MIB");
    d.ordinals = 1527;
    d.varLenOrdinals = 51;
    mib_ = mibConstruct();
    ASSERT_NE(mib_, nullptr);
    ASSERT_EQ(mibInitialize(mib_, &d), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    mibFree(mib_);
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
  Mib* mib_ = nullptr;
};

// Here the masks and the shift come from three ordinals instead of a format argument. In the
// addition the low parts give i - 1 + 3, which passes the interval by 2, so the count goes from 2
// to 3 and 2 is left.
TEST_F(UtilMibHelpersTest, BeaconTimeFormatComesFromTheMib) {
  MibOrdinalTable* o = mibGetOrdTbl(mib_);
  mibOrdTblSet(o, kUtilOrdBeaconTimeLowMask, 0x3FFFFF);
  mibOrdTblSet(o, kUtilOrdBeaconTimeHighMask, 0xFFC00000);
  mibOrdTblSet(o, kUtilOrdBeaconTimeShift, 22);
  const ULONG i = 100 * 1024;
  EXPECT_EQ(utiluSec2BeaconInterval(2 * i + 5, 100, mib_), (2u << 22) + 5);
  EXPECT_EQ(utilBeaconIntervalAdd((2u << 22) + i - 1, 3, 100, mib_), (3u << 22) + 2);
  EXPECT_EQ(utiluSec2BeaconInterval(5, 0, mib_), 0u);
}

TEST_F(UtilMibHelpersTest, QosActivityWindow) {
  MibOrdinalTable* o = mibGetOrdTbl(mib_);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // System time counts units of 100 ns, so 10000 of them make a millisecond.
  ULONG nowMs = ULONG(now.QuadPart / 10000);
  // Starts as neither answer, so a call that succeeds without writing the flag shows.
  ULONG flag = 7;
  mibOrdTblSet(o, kUtilOrdLastQosActivityTime, nowMs - 499);
  ASSERT_EQ(isQosActivity(mib_, 500, &flag), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(flag, 1u);
  // The age goes from 499 to 500 ms. An age equal to the window is already too old.
  sched::AdvanceMs(1);
  ASSERT_EQ(isQosActivity(mib_, 500, &flag), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(flag, 0u);
  mibOrdTblSet(o, kUtilOrdLastQosActivityTime, nowMs + 1000);  // a time ahead reads as recent
  // The age is now 1 - 1000 = -999 ms; taken as unsigned it would be huge and read as old.
  ASSERT_EQ(isQosActivity(mib_, 500, &flag), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(isQosActivity(nullptr, 500, &flag), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilMibHelpersTest, OwnAddressAndOrdinalsThroughTheFlowProcessor) {
  UCHAR address[6] = {};
  EXPECT_EQ(utilGetNetAddr(mib_, address), STATUS_UNSUCCESSFUL);  // unset
  const UCHAR own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(mibOrdVarLenTblSet(mibGetOrdVarLenTbl(mib_), kUtilVarLenOwnAddress, 6, own), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(utilGetNetAddr(mib_, address), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(0, memcmp(address, own, 6));

  // The helper needs nothing of the processor but its MIB pointer, so a zeroed one with that field
  // set is enough and no flow has to run.
  FlowProcessor fp{};
  fp.mib = mib_;
  mibOrdTblSet(mibGetOrdTbl(mib_), 957, 3);
  ULONG v = 0;
  EXPECT_EQ(utilOrdTblGet(&fp, 957, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 3u);
  fp.mib = nullptr;
  EXPECT_EQ(utilOrdTblGet(&fp, 957, &v), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(dbgLogHasBreadcrumb("utilOrdTblGet"));

  LONG phy = 0;
  MibOrdinalTable* o = mibGetOrdTbl(mib_);
  // An unknown band (2) is not an error: the status is success and the type is -1. In band 0 with
  // mode 2 the modulation ordinal decides, 1 giving 6 and 0 giving 5.
  struct Row {
    ULONG band, mode, modulation;
    LONG phy;
  } rows[] = {{1, 0, 0, 4}, {0, 0, 1, 5}, {0, 1, 0, 6}, {0, 2, 1, 6}, {0, 2, 0, 5}, {2, 0, 0, -1}};
  for (const Row& r : rows) {
    mibOrdTblSet(o, kUtilOrdModulationType, r.modulation);
    EXPECT_EQ(utilGetBssEntryPhyType(r.band, r.mode, o, &phy), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(phy, r.phy) << r.band << r.mode << r.modulation;
  }
  EXPECT_EQ(utilGetBssEntryPhyType(0, 0, o, nullptr), STATUS_UNSUCCESSFUL);

  MibBssKey a{}, b{};
  // Different values in the bytes make a short or shifted copy show. The 48 has to match the size
  // of MibBssKey: the tail of a larger key would be zero on both sides and go unchecked.
  for (int i = 0; i < 48; ++i) reinterpret_cast<UCHAR*>(&a)[i] = UCHAR(i);
  utilMoveBssKey(&b, &a);
  EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
}

}  // namespace
