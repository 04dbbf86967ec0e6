/*
 * Checks the conversions between 802.11 rate elements, 64-bit rate masks, rate codes and Mbit/s,
 * and the link speed and throughput lookups that build on them. The tests share one mask layout:
 * bits 0-7 are basic OFDM rates, 8-11 basic CCK, 16-23 supported OFDM, 24-27 supported CCK, and
 * the HT MCS bits start at 32. Table rows go through one function at a time, and several outputs
 * are preloaded with a value no row expects, so a result that was not written shows up. The last
 * tests put raw elements into a descriptor and read them back as a mask.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/sched/sched.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

// An element is an id byte, a length byte and the body, so this copies element[1] bytes from
// offset 2 and ignores the rest of the buffer.
std::vector<UCHAR> Rates(const UCHAR* element) { return std::vector<UCHAR>(element + 2, element + 2 + element[1]); }

TEST(UtilSupportedRatesToIe, BuildsElementsFromMasks) {
  struct Row {
    RateMask mask;
    // Nonzero lets OFDM rates follow the CCK rates in one element. With zero, a mask that has CCK
    // rates yields those alone, while the 5 GHz row, which has none, still yields its OFDM rates.
    ULONG mixed;
    // In units of 500 kbit/s, with 0x80 marking a basic rate: 6 Mbit/s basic is 12 | 0x80 = 0x8C.
    // A rate that is both basic and supported in the mask appears once, as basic.
    std::vector<UCHAR> rates;
    // Supported bits that found no place in the element. In the first row 0x00F00000 is OFDM bits
    // 4 to 7, that is 24, 36, 48 and 54 Mbit/s.
    RateMask remaining;
  } rows[] = {
      // All twelve rates supported, none basic: 8 here, 48-54 Mbit/s left for the extended element.
      {0x0FFF0000, 1, {2, 4, 11, 22, 12, 18, 24, 36}, 0x00F00000},
      // Not mixed: only the CCK rates.
      {0x0FFF0000, 0, {2, 4, 11, 22}, 0x00FF0000},
      // CCK 1 and 2 basic (also listed as supported), 5.5 and 11 supported.
      {0x0F000300, 0, {0x82, 0x84, 11, 22}, 0},
      // 5 GHz: 6, 12, 24 basic; 9, 18, 36, 48, 54 supported.
      {0x00EA0015, 0, {0x8C, 18, 0x98, 36, 0xB0, 72, 96, 108}, 0},
      {0, 1, {}, 0},
  };
  for (const Row& r : rows) {
    UCHAR element[kIeMaxLength] = {kIeIdSupportedRates};
    RateMask remaining = ~0ull;
    utilSupportedRatesToIe(element, r.mask, r.mixed, &remaining);
    EXPECT_EQ(Rates(element), r.rates) << std::hex << r.mask;
    EXPECT_EQ(remaining, r.remaining) << std::hex << r.mask;
  }
}

// The index is a rate byte without its 0x80 flag, hence 0 to 127. CCK entries carry 0x200 to tell
// them from OFDM entries with the same low bits: 2 gives 0x201, 12 gives 0x01. Indexes that are no
// known rate must read zero.
TEST(UtilRateBitTable, ElementUnitsToMaskBits) {
  const std::vector<std::pair<UCHAR, ULONG>> known = {{2, 0x201},  {4, 0x202},  {11, 0x204}, {22, 0x208},
                                                      {12, 0x01},  {18, 0x02},  {24, 0x04},  {36, 0x08},
                                                      {48, 0x10},  {72, 0x20},  {96, 0x40},  {108, 0x80}};
  for (ULONG units = 0; units < 128; ++units) {
    ULONG want = 0;
    for (const auto& k : known)
      if (k.first == units) want = k.second;
    EXPECT_EQ(utilRateBitTable[units], want) << units;
  }
}

// 0x100 marks an HT code with the MCS index in the low byte. Speed does not rise steadily with the
// code: 0x107 is 60, but 0x108 starts the next stream count at 12. Higher bits do not matter, as
// 0x2507 also gives 60. Fractions are dropped (55 gives 5), and unknown codes such as 42 or 0x118
// give 0.
TEST(UtilUCodeRateToMbps, LegacyAndHtCodes) {
  struct Row {
    ULONG code, mbps;
  } rows[] = {{13, 6},     {15, 9},     {5, 12},     {7, 18},     {9, 24},     {11, 36},    {1, 48},
              {3, 54},     {10, 1},     {20, 2},     {55, 5},     {110, 11},   {42, 0},     {0x100, 6},
              {0x107, 60}, {0x108, 12}, {0x10F, 120}, {0x110, 18}, {0x114, 108}, {0x117, 180}, {0x118, 0},
              {0x2507, 60}, {0x20A, 1}};
  for (const Row& r : rows) EXPECT_EQ(utilUCodeRateToMbps(r.code), r.mbps) << std::hex << r.code;
}

TEST(UtilRateQueries, HighestMaxAndCommonRates) {
  // The two flags choose how the bits are read: TRUE, FALSE as OFDM, FALSE, TRUE as HT, and FALSE,
  // FALSE as CCK, where the top bit of 0x05 is 5.5 Mbit/s and yields 5.
  EXPECT_EQ(utilGetHighestUCodeRate(0, TRUE, FALSE), 0u);
  EXPECT_EQ(utilGetHighestUCodeRate(0x0180, FALSE, TRUE), 12u);  // MCS 8 outranks MCS 7
  EXPECT_EQ(utilGetHighestUCodeRate(0x81, TRUE, FALSE), 54u);
  EXPECT_EQ(utilGetHighestUCodeRate(0x05, FALSE, FALSE), 5u);

  struct Row {
    RateMask mask;
    ULONG max;
  } rows[] = {{0, 54}, {0xFFFFull << 32, 120}, {0x0F000000, 11}, {0x00010000, 6}, {(0x80ull << 32) | 0x0080, 60}};
  // Here the bits compete by speed, not position: with MCS 0 to 19 set the answer is MCS 15 at
  // 120, and MCS 7 at 60 beats OFDM 54. An empty mask succeeds and falls back to 54.
  for (const Row& r : rows) {
    ULONG v = 0;
    EXPECT_EQ(utilGetMaxRate(r.mask, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, r.max) << std::hex << r.mask;
  }
  EXPECT_EQ(utilGetMaxRate(0, nullptr), STATUS_UNSUCCESSFUL);

  ULONG common = 0;
  EXPECT_EQ(utilGetHighestCommonRate(0x0FFF0000, 0x0F000300, &common), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(common, 11u);
  // A rate is common even if one side has it as supported and the other as basic: 0x00FF0000 and
  // 0x0F share 6, 9, 12 and 18.
  EXPECT_EQ(utilGetHighestCommonRate(0x00FF0000 | (0xFFull << 32), 0x0000000F | (0x3ull << 32), &common),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(common, 18u);  // OFDM 6-18 Mbit/s beat MCS 1 (12)
}

TEST(UtilAreRatesCompatible, BasicRatesMustBeInTheMask) {
  // The entries with 0x80 set decide the outcome, here 1 and 2 Mbit/s. That is why 0x03000000 is
  // compatible although it lacks 5.5 and 11.
  const UCHAR cckBasic[] = {1, 4, 0x82, 0x84, 11, 22};
  const UCHAR htSelector[] = {1, 2, 0x8C, 0xFF};
  struct Row {
    const UCHAR* element;
    RateMask mask;
    // Band kind 1 accepts OFDM rates even with ofdm at 0, whereas kind 0 needs ofdm set for the
    // same element.
    ULONG bandKind, ofdm;
    NDIS_STATUS status;
    ULONG compatible;
  } rows[] = {
      {cckBasic, 0x03000000, 0, 0, NDIS_STATUS_SUCCESS, 1},        // CCK 1 and 2 supported
      {cckBasic, 0x00000300, 2, 0, NDIS_STATUS_SUCCESS, 1},        // ... or basic
      {cckBasic, 0x00FF00FF, 1, 1, NDIS_STATUS_SUCCESS, 0},        // a 5 GHz mask
      {cckBasic, 0x01000000, 0, 0, NDIS_STATUS_SUCCESS, 0},        // 2 Mbit/s missing
      {htSelector, 0x00000001 | (1ull << 32), 1, 0, NDIS_STATUS_SUCCESS, 1},
      {htSelector, 0x00000001, 1, 0, NDIS_STATUS_SUCCESS, 0},      // no HT bits for the selector
      {htSelector, 0x00010000 | (1ull << 32), 0, 0, NDIS_STATUS_SUCCESS, 0},  // OFDM not allowed
      {htSelector, 0x00010000 | (1ull << 32), 0, 1, NDIS_STATUS_SUCCESS, 1},
      {cckBasic, 0x03000000, 3, 0, STATUS_UNSUCCESSFUL, 0},        // unknown band kind
  };
  for (const Row& r : rows) {
    // Starting at 7 shows that the output is written as 0 even when the band kind is refused.
    ULONG compatible = 7;
    EXPECT_EQ(utilAreRatesCompatible(r.mask, r.bandKind, r.ofdm, r.element, &compatible), r.status);
    EXPECT_EQ(compatible, r.compatible) << std::hex << r.mask << " band " << r.bandKind;
  }
}

// One speed can stand for several bits: 12 Mbit/s is OFDM bit 2 (0x04) and also MCS 1 and MCS 8,
// so ht is 0x102 unless legacyOnly is set. Success does not prove a match: 7 succeeds with both
// words zero, so callers have to look at the bits too.
TEST(UtilFromIntToRate, LegacyAndHtBits) {
  struct Row {
    ULONG legacyOnly, mbps;
    NDIS_STATUS status;
    ULONG legacy, ht;
  } rows[] = {{0, 5, NDIS_STATUS_SUCCESS, 0x400, 0},    {0, 60, NDIS_STATUS_SUCCESS, 0, 0x80},
              {1, 60, STATUS_UNSUCCESSFUL, 0, 0},       {0, 12, NDIS_STATUS_SUCCESS, 0x04, 0x102},
              {1, 12, NDIS_STATUS_SUCCESS, 0x04, 0},    {0, 120, NDIS_STATUS_SUCCESS, 0, 0x8000},
              {0, 1, NDIS_STATUS_SUCCESS, 0x100, 0},    {0, 7, NDIS_STATUS_SUCCESS, 0, 0}};
  for (const Row& r : rows) {
    UtilRateBits bits{9, 9};
    EXPECT_EQ(utilFromIntToRate(r.legacyOnly, r.mbps, &bits), r.status) << r.mbps;
    EXPECT_EQ(bits.legacy, r.legacy) << r.mbps;
    EXPECT_EQ(bits.ht, r.ht) << r.mbps;
  }
  ULONG index = 0;
  EXPECT_EQ(utilGetIdByRate(44, &index), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(index, 44u);
  EXPECT_EQ(utilGetIdByRate(10, &index), STATUS_NOT_SUPPORTED);
}

TEST(UtilGetRateStatOrdinals, LegacyAndHtWords) {
  struct Row {
    ULONG code, alternate;
    // Inputs that travel in the same record as the results, so they are set before the call.
    UCHAR band, preamble;
    ULONG words[12];
  } rows[] = {
      {13, 0, 0, 0, {8, 98, 103, 0, 178, 178, 183, 150, 0, 153, 0, 158}},
      {3, 1, 1, 1, {6, 35, 55, 87, 7, 60, 80, 0, 0, 0, 0, 0}},
      {0x2505, 0, 0, 0, {8, 819, 825, 0, 178, 896, 902, 150, 869, 153, 871, 877}},
      {0x0103, 0, 1, 1, {6, 228, 232, 0, 7, 253, 257, 0, 0, 0, 0, 0}},
      {0x0502, 0, 2, 1, {9, 742, 745, 0, 178, 794, 797, 150, 767, 153, 769, 0}},
  };
  for (const Row& r : rows) {
    RateStatOrdinals record{};
    record.band = r.band;
    record.preamble = r.preamble;
    utilGetRateStatOrdinals(r.code, r.alternate, &record);
    // The record starts zeroed, so a slot the call skips compares as 0. Codes 13 and 0x2505 in
    // band 0 share words 0, 4, 7 and 9, while the HT code also fills words 8 and 10.
    EXPECT_EQ(std::vector<ULONG>(record.ordinal, record.ordinal + 12), std::vector<ULONG>(r.words, r.words + 12))
        << std::hex << r.code;
  }
}

TEST(UtilGetMaxLinkSpeedWhenUnAssoc, ByModeStreamsAndWidth) {
  struct Row {
    // Speeds are in units of 100 bit/s, so 540000 is 54 Mbit/s. The last field is the stream
    // count: 4 gives the three-stream 450 Mbit/s, and 0 falls back to 54. The HT rows raise the
    // transmit speed alone; receive stays at 54.
    UtilLinkSpeedState state;
    ULONG transmit, receive;
  } rows[] = {{{0, 1, 1, 0, 2}, 110000, 110000},  {{1, 0, 0, 0, 2}, 540000, 540000},
              {{1, 1, 0, 0, 1}, 720000, 540000},  {{1, 1, 1, 0, 1}, 1500000, 540000},
              {{1, 1, 0, 0, 2}, 1440000, 540000}, {{1, 1, 0, 1, 2}, 3000000, 540000},
              {{1, 1, 0, 0, 3}, 2170000, 540000}, {{1, 1, 1, 1, 4}, 4500000, 540000},
              {{1, 1, 0, 0, 0}, 540000, 540000}};
  for (const Row& r : rows) {
    UtilLinkSpeed speed{};
    EXPECT_EQ(utilGetMaxLinkSpeedWhenUnAssoc(&r.state, &speed), r.transmit);
    EXPECT_EQ(speed.transmit, r.transmit);
    EXPECT_EQ(speed.receive, r.receive);
  }
}

TEST(UtilExpectedThroughput, TableChoiceAndRows) {
  // The failing lookup below must leave a breadcrumb, and dbgLogBreadcrumb drops it when no log
  // exists.
  dbgLogConstruct();
  struct Row {
    LONG rssi;
    ULONG phyMode, band, ht, two, fat;
    LONG rate;
    LONG column3;
  } rows[] = {
      {+5, 0, 1, 0, 0, 0, 6, 3500},      // out of range: read as -100, the weakest row
      {-62, 0, 1, 0, 0, 0, 48, 21000},   // OFDM
      {-59, 1, 0, 0, 0, 0, 54, 23000},   // mixed
      {-86, 0, 0, 0, 0, 0, 11, 6000},    // CCK
      {-95, 0, 0, 0, 0, 0, 1, 600},
      {-60, 0, 0, 1, 0, 0, 60, 25000},   // HT one stream
      {-60, 0, 7, 1, 1, 1, 120, 36000},  // HT ignores the band
      {-89, 0, 0, 1, 1, 0, 6, 1000},
  };
  for (const Row& r : rows) {
    const ExpectedTptEntry* e = nullptr;
    ASSERT_EQ(utilGetExpectTptEntryByRssi(r.rssi, r.phyMode, r.band, r.ht, r.two, r.fat, &e), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(e->rate, r.rate) << r.rssi;
    EXPECT_EQ(e->throughput[0], r.column3) << r.rssi;
  }
  const ExpectedTptEntry* e = nullptr;
  EXPECT_EQ(utilGetExpectTptEntryByRssi(-50, 0, 2, 0, 0, 0, &e), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvUtilGetExpectedTptTable"));
  ASSERT_EQ(utilGetExpectTptEntryByRate(36, 0, 1, 0, 0, 0, &e), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(e->rssiThreshold, -72);
  // Lookup by rate does not fail on an unknown rate, so a caller that needs an exact match has to
  // compare e->rate itself.
  ASSERT_EQ(utilGetExpectTptEntryByRate(7, 0, 1, 0, 0, 0, &e), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(e->rate, 6);  // no such rate: the last row

  // The telling first rows.
  const ExpectedTptEntry* ht1 = nullptr;
  const ExpectedTptEntry* ht4 = nullptr;
  // An RSSI of 0 is still in range and, as the strongest signal, selects the first row of each
  // table.
  utilGetExpectTptEntryByRssi(0, 0, 0, 1, 0, 0, &ht1);
  utilGetExpectTptEntryByRssi(0, 0, 0, 1, 1, 1, &ht4);
  EXPECT_EQ(std::vector<LONG>(ht1->throughput, ht1->throughput + 8),
            (std::vector<LONG>{25000, 15000, 0, 26000, 26000, 0, 16000, 16000}));
  EXPECT_EQ(std::vector<LONG>(ht4->throughput, ht4->throughput + 8),
            (std::vector<LONG>{36000, 15000, 0, 36000, 38000, 38000, 15000, 15000}));

  struct Column {
    ULONG a, protection, ht, aggregation, e;
    NDIS_STATUS status;
    // Picked from the ht4 row checked above. Without ht, a = 1 reads 15000, or the zero at index 2
    // once protection is set. With ht, either aggregation or e must be set, else the call fails
    // and leaves the preloaded 77 alone.
    ULONG value;
  } columns[] = {
      {0, 1, 0, 1, 1, NDIS_STATUS_SUCCESS, 36000}, {1, 1, 0, 0, 0, NDIS_STATUS_SUCCESS, 0},
      {1, 0, 0, 0, 0, NDIS_STATUS_SUCCESS, 15000}, {0, 0, 1, 1, 1, NDIS_STATUS_SUCCESS, 38000},
      {1, 0, 1, 1, 0, NDIS_STATUS_SUCCESS, 15000}, {0, 0, 1, 1, 0, NDIS_STATUS_SUCCESS, 38000},
      {1, 0, 1, 0, 1, NDIS_STATUS_SUCCESS, 15000}, {0, 0, 1, 0, 1, NDIS_STATUS_SUCCESS, 36000},
      {0, 0, 1, 0, 0, STATUS_UNSUCCESSFUL, 77},
  };
  for (const Column& c : columns) {
    ULONG v = 77;
    EXPECT_EQ(utilGetTptFromEntry(ht4, c.a, c.protection, c.ht, c.aggregation, c.e, &v), c.status);
    EXPECT_EQ(v, c.value) << c.a << c.protection << c.ht << c.aggregation << c.e;
  }
  EXPECT_EQ(utilGetTptFromEntry(nullptr, 0, 0, 0, 0, 0, &columns[0].value), STATUS_UNSUCCESSFUL);
  dbgLogRelease();
}

// Owns a descriptor and the element bytes added to it. Clearing the descriptor in TearDown must
// bring the driver's pool tag back to zero.
class UtilRatesFromDescriptor : public ::testing::Test {
 protected:
  void TearDown() override {
    utilClearIeDesc(&desc_);
    EXPECT_EQ(pool_outstanding(kTagDriver), 0u);
  }
  void Add(ULONG list, std::vector<UCHAR> element) {
    // Keeps the bytes alive until the fixture is destroyed, after TearDown has cleared the
    // descriptor that was given their address.
    elements_.push_back(std::make_unique<std::vector<UCHAR>>(std::move(element)));
    ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &desc_.lists[list], elements_.back()->data()), NDIS_STATUS_SUCCESS);
  }
  IeDescriptor desc_{};
  std::vector<std::unique_ptr<std::vector<UCHAR>>> elements_;
};

TEST_F(UtilRatesFromDescriptor, CollectsRatesAndMcs) {
  Add(kIeListSupportedRates, {1, 4, 0x82, 0x84, 0x0B, 0x16});
  Add(kIeListExtendedRates, {50, 4, 0x0C, 0x12, 0x98, 0x6C});
  // Two capability bytes and one parameter byte precede the MCS bytes FF 0F 01, which are read
  // lowest first as 0x010FFF.
  Add(kIeListHtCapabilities, {45, 26, 0x2C, 0x01, 0x1B, 0xFF, 0x0F, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0});
  RateMask mask = 0;
  ULONG foreign = 9;
  ASSERT_EQ(utilGetRatesFromIeDesc(&desc_, 0, &mask, &foreign), NDIS_STATUS_SUCCESS);
  // A basic rate sets its basic bit alone: 0x82 and 0x84 make 0x300 and 0x98 makes 0x04, while
  // 0x0B and 0x16 make 0x0C000000 and 0x0C, 0x12 and 0x6C make 0x00830000.
  EXPECT_EQ(mask & 0xFFFFFFFF, 0x0C830304u);  // CCK 1, 2 basic; 5.5, 11; OFDM 12 basic; 6, 9, 54
  EXPECT_EQ(mask >> 32, 0x010FFFu);
  EXPECT_EQ(foreign, 0u);
  ASSERT_EQ(utilGetRatesFromIeDesc(&desc_, 1, &mask, &foreign), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mask & 0xFF00FF00, 0u);  // no CCK at 5 GHz
}

TEST_F(UtilRatesFromDescriptor, ForeignBasicRateAndVendorHt) {
  // 0xFF is 0x80 plus 127, for which the rate table has no bits, so it is reported through foreign
  // instead of the mask.
  Add(kIeListSupportedRates, {1, 2, 0x8C, 0xFF});  // 6 basic, the HT membership selector
  // Vendor form: OUI and type (and one more byte) before the HT Capabilities body.
  Add(kIeListHtCapabilities, {221, 11, 0x00, 0x90, 0x4C, 0x33, 0x00, 0x2C, 0x01, 0x1B, 0x7F, 0x03, 0x00});
  RateMask mask = 0;
  ULONG foreign = 0;
  ASSERT_EQ(utilGetRatesFromIeDesc(&desc_, 1, &mask, &foreign), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(foreign, 1u);
  EXPECT_EQ(mask, 0x0000037F'00000001ull);
}

// An HT element too short to hold the MCS bytes contributes none.
TEST_F(UtilRatesFromDescriptor, ShortHtElementIsNotReadPast) {
  // The MCS bytes need a length of 6 here and 11 in the vendor form. This element has one of the
  // three, and even that 0xFF is not taken.
  Add(kIeListHtCapabilities, {45, 4, 0x2C, 0x01, 0x1B, 0xFF});
  Add(kIeListHtCapabilities, {221, 8, 0x00, 0x90, 0x4C, 0x33, 0x00, 0x2C, 0x01, 0x1B});
  RateMask mask = 1;
  ULONG foreign = 0;
  ASSERT_EQ(utilGetRatesFromIeDesc(&desc_, 0, &mask, &foreign), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(utilGetRatesFromIeDesc(nullptr, 0, &mask, &foreign), WDRV_STATUS_BAD_ARGUMENT);
}

}  // namespace
