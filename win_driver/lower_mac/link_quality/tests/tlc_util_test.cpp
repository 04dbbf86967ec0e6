// Rate words: text form, response rates, conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "win_driver/lower_mac/link_quality/tests/tlc_manager_fixture.h"

namespace tlc_test {
namespace {

// HT text gives the stream count and the rate of the MCS modulo 8: MCS 20 is 16 + 4, so it reads
// 3x36M. A word without antenna bits still ends in the separating space.
TEST(TlcUtilTest, RateToText) {
  struct Case {
    RateNFlags rate;
    const char* text;
  } cases[] = {
      {kOfdm54 | kAntA, "54M LEGACY A"},
      {kOfdm6 | kAntB | kAntC, "6M LEGACY BC"},
      {15, "9M LEGACY "},
      {kCck1 | kAntA, "1M LEGACY A"},
      {55 | kRnfCck | kAntC, "5_5M LEGACY C"},
      {kCck11 | kAntA | kAntB | kAntC, "11M LEGACY ABC"},
      {Mcs(0) | kAntA, "6M SISO 20M A"},
      {Mcs(7) | kRnf40MHz | kRnfShortGi | kAntB, "60M SISO 40M SGI B"},
      {Mcs(9) | kRnfGreenField | kAntA | kAntB, "2x12M MIMO2 20M GF AB"},
      {Mcs(15) | kRnf40MHz | kRnfShortGi | kRnfGreenField | kAntA | kAntC, "2x60M MIMO2 40M SGI GF AC"},
      {Mcs(20) | kAntA | kAntB | kAntC, "3x36M MIMO3 20M ABC"},
      {Mcs(23) | kRnf40MHz, "3x60M MIMO3 40M "},
  };
  for (const Case& c : cases) {
    // The fill leaves no zero byte in the buffer, so a missing terminator cannot be hidden by
    // zeros that were already there.
    char text[64];
    std::memset(text, 'x', sizeof(text));
    tlcUtilRateToText(c.rate, text, sizeof(text));
    EXPECT_STREQ(text, c.text) << std::hex << c.rate;
  }
  // A short buffer is cut and stays terminated.
  char small[6];
  // Six bytes hold five characters and the terminator, which cuts "54M LEGACY A" after the L.
  std::memset(small, 'x', sizeof(small));
  tlcUtilRateToText(kOfdm54 | kAntA, small, sizeof(small));
  EXPECT_STREQ(small, "54M L");
  // With a length of 1 only the terminator fits, so the x must be overwritten.
  char one[1] = {'x'};
  tlcUtilRateToText(kOfdm54, one, 1);
  EXPECT_EQ(one[0], 0);
}

// OFDM data is answered at the highest basic OFDM rate not above it: 54 Mbit/s with 0x0015 (bits
// 0, 2 and 4, for 6, 12 and 24) gives 24, which is code 9. HT data enters as OFDM index MCS modulo
// 8. With two antennas in the data rate, the answer keeps only the lowest.
TEST(TlcUtilTest, ResponseRates) {
  struct Case {
    const char* name;
    RateNFlags data;
    USHORT basic;
    UCHAR forceCck;
    RateNFlags control;
    // Equals the control rate for OFDM and HT data unless forceCck is set. For CCK data it is the
    // highest basic CCK rate not above the data rate, while the control rate stays OFDM.
    RateNFlags cck;
  } cases[] = {
      {"OFDM 54, basic 6/12/24", kOfdm54 | kAntB, 0x0015, 0, 9 | kAntB, 9 | kAntB},
      {"OFDM 18, basic 6/12/24", 7 | kAntA, 0x0015, 0, 5 | kAntA, 5 | kAntA},
      {"OFDM 9, basic 12 only: down to 6", 15 | kAntA, 0x0004, 0, kOfdm6 | kAntA, kOfdm6 | kAntA},
      {"no OFDM basic: 6, 12, 24 assumed", 11 | kAntA, 0x0F00, 0, 9 | kAntA, 9 | kAntA},
      {"no antenna: A", kOfdm54, 0x00FF, 0, kOfdm54 | kAntA, kOfdm54 | kAntA},
      {"HT MCS 4 as OFDM index 4", Mcs(4) | kAntC, 0x00FF, 0, 9 | kAntC, 9 | kAntC},
      {"MIMO2 MCS 15 as index 7", Mcs(15) | kAntA | kAntB, 0x0015, 0, 9 | kAntA, 9 | kAntA},
      {"CCK 11, basic 1/2", kCck11 | kAntA, 0x0315, 0, 9 | kAntA, (20 | kRnfCck) | kAntA},
      {"CCK 5.5, basic 1/2/5.5/11", 55 | kRnfCck | kAntB, 0x0F15, 0, 9 | kAntB, (55 | kRnfCck) | kAntB},
      {"CCK 11, no CCK basic: 1 and 2", kCck11 | kAntA, 0x0015, 0, 9 | kAntA, (20 | kRnfCck) | kAntA},
      {"CCK 2, basic 11 only: not below 1", 20 | kRnfCck | kAntA, 0x0800, 0, 9 | kAntA, kCck1 | kAntA},
      {"OFDM 54 forced CCK", kOfdm54 | kAntA, 0x0F15, 1, 9 | kAntA, kCck11 | kAntA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateNFlags control = 0, cck = 0;
    // A failure here ends the whole test, so the later cases do not run.
    ASSERT_EQ(tlcUtilGetResponseRates(c.data, c.basic, c.forceCck, &control, &cck), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(control, c.control);
    EXPECT_EQ(cck, c.cck);
  }
  RateNFlags control = 0, cck = 0;
  // 0x44 is no legacy rate code, and a missing output pointer is refused in the same way.
  EXPECT_EQ(tlcUtilGetResponseRates(0x44, 0, 0, &control, &cck), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(tlcUtilGetResponseRates(kOfdm54, 0, 0, nullptr, &cck), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace tlc_test

namespace tlc_test {
namespace {

TEST(TlcUtilTest, TlcRateAndRateWordConvertBothWays) {
  PeerControlParams narrow{};
  PeerControlParams wide{};
  wide.flags = kPeer40MHz | kPeerGreenField;
  // The duplicate setting replaces the 40 MHz bit in the rate word, although both peers inherit
  // kPeer40MHz from wide. Value 1 is tried with a legacy rate, which also drops green field, and
  // value 2 with an HT rate, which keeps it.
  PeerControlParams dup1 = wide;
  dup1.flags |= 1 << kPeerDuplicateShift;
  PeerControlParams dup2 = wide;
  dup2.flags |= 2 << kPeerDuplicateShift;
  struct Case {
    TlcRate rate;
    const PeerControlParams* params;
    RateNFlags word;
  } cases[] = {
      {{kAntennaA, 7}, &narrow, kOfdm54 | kAntA},
      {{kAntennaB, 8}, &narrow, kCck1 | kAntB},
      {{kAntennaA, 0}, &dup1, kOfdm6 | kRnfDuplicate | kAntA},
      {{kRateModeSiso | kAntennaA, 7}, &narrow, Mcs(7) | kAntA},
      {{kRateModeMimo2 | kAntennaA | kAntennaB, 3}, &wide, Mcs(11) | kRnf40MHz | kRnfGreenField | kAntA | kAntB},
      // Green field is left out of SISO short-GI rates only.
      {{kRateModeSiso | kRateModeShortGi | kAntennaC, 5}, &wide, Mcs(5) | kRnf40MHz | kRnfShortGi | kAntC},
      {{kRateModeMimo2 | kRateModeShortGi | kAntennaA | kAntennaC, 5}, &wide,
       Mcs(13) | kRnf40MHz | kRnfShortGi | kRnfGreenField | kAntA | kAntC},
      {{kRateModeMimo3 | 7, 2}, &dup2, Mcs(18) | kRnfDuplicate | kRnfGreenField | kAntA | kAntB | kAntC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tlcUtilTlcRateToRnf(c.rate, c.params), c.word) << std::hex << c.word;
    const TlcRate back = tlcUtilRnfToTlcRate(c.word);
    // Only mode and index come back; width, green field and duplicate mode belong to the peer's
    // parameters and have no place in a TlcRate.
    EXPECT_EQ(back.mode, c.rate.mode) << std::hex << c.word;
    EXPECT_EQ(back.index, c.rate.index) << std::hex << c.word;
  }
  EXPECT_EQ(tlcUtilTlcRateToRnf(kTlcRateNone, &narrow), 0u);
  // HT codes end at MCS 23, so 24 yields no rate.
  EXPECT_EQ(tlcUtilRnfToTlcRate(Mcs(24)).index, kTlcRateIndexNone);
  EXPECT_EQ(tlcUtilRnfToTlcRate(0x44).index, kTlcRateIndexNone);
  // HT indices start at 12, so MCS 23 gives 12 + 23 = 35.
  EXPECT_EQ(tlcUtilRnfToRateIndex(Mcs(23)), 35);
  EXPECT_EQ(tlcUtilRnfToRateIndex(kCck11), 11);
  LqTable table{};
  table.rates[3] = Mcs(7) | kAntA | (5u << 24);
  EXPECT_EQ(tlcUtilGetIndexForTxRate(&table, Mcs(7) | kAntA | (9u << 24)), 3);  // bits 0-16 compared
  // The antenna bits 14-16 lie inside the compared range, so the same MCS on another antenna is
  // not found.
  EXPECT_EQ(tlcUtilGetIndexForTxRate(&table, Mcs(7) | kAntB), kTlcLqIndexNone);
  EXPECT_EQ(tlcUtilGetFirstAntennaOn(kAntennaB | kAntennaC), kAntennaB);
  EXPECT_EQ(tlcUtilGetFirstAntennaOn(0), kAntennaA);
}

}  // namespace
}  // namespace tlc_test
