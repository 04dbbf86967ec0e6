// Air time: the tables, the reference vectors, the refusals of lengths and rates no table
// holds, and every legacy rate and HT MCS against an independent dissector.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unistd.h>

#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/lower_mac/data_path/mtx.h"

namespace {

constexpr ULONG kHt = 0x100, kWide = 0x800, kSgi = 0x2000, kGreenfield = 0x400;
constexpr UCHAR kOfdm6 = 13, kOfdm54 = 3, kCck1 = 10, kCck11 = 110;

struct Times {
  NDIS_STATUS status;
  ULONG frame, protection, response;
};
Times Calc(ULONG length, ULONG rate, UCHAR response = kOfdm6, ULONG protection = kOfdm6, ULONG flags = 0,
           UCHAR shortPreamble = 0) {
  Times t{0, 0xDEAD, 0xDEAD, 0xDEAD};
  t.status = mTxUtilCalcFragDuration(length, rate, response, protection, flags, shortPreamble, &t.frame,
                                     &t.protection, &t.response);
  return t;
}

TEST(AirTime, ReferenceVectors) {
  Times t = Calc(1500, kOfdm54, kOfdm6, 0, kTxFlagAck);
  ASSERT_EQ(t.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t.frame, 224u);
  EXPECT_EQ(t.response, 92u);
  EXPECT_EQ(t.protection, 0u);
  t = Calc(1500, kHt | 7);
  ASSERT_EQ(t.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t.frame, 230u);
}

TEST(AirTime, DerivedTables) {
  const ULONG cck[4][2] = {{192, 208}, {96, 104}, {34, 36}, {17, 18}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(kMtxCckRows[i].header192, cck[i][0]) << i;
    EXPECT_EQ(kMtxCckRows[i].header208, cck[i][1]) << i;
  }
  const ULONG ofdm[8][2] = {{32, 36}, {24, 24}, {16, 20}, {12, 12}, {8, 12}, {8, 8}, {4, 8}, {4, 4}};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(kMtxOfdmRows[i].header192, ofdm[i][0]) << i;
    EXPECT_EQ(kMtxOfdmRows[i].header208, ofdm[i][1]) << i;
  }
  const ULONG bits20[8] = {26, 52, 78, 104, 156, 208, 234, 260};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(kMtxHtReciprocal20[i], static_cast<ULONG>((1ull << 32) / bits20[i])) << i;
    EXPECT_EQ(kMtxHtReciprocal40[i], static_cast<ULONG>((1ull << 32) / (bits20[i] * 27 / 13))) << i;
  }
  EXPECT_EQ(kMtxHtReciprocalMcs32, static_cast<ULONG>((1ull << 32) / 24));
  const ULONG ofdmCodes[8] = {13, 15, 5, 7, 9, 11, 1, 3};
  for (LONG i = 0; i < 8; i++) EXPECT_EQ(mTxUtilOfdmRow(ofdmCodes[i]), i);
  EXPECT_EQ(mTxUtilCckRow(55), 2);
  EXPECT_EQ(mTxUtilCckRow(13), -1);
}

TEST(AirTime, ProtectionAndResponse) {
  // RTS/CTS at 6 Mbit/s: CTS + 2 (28 + 16) + RTS; CTS-to-self: CTS + 28 + 16.
  EXPECT_EQ(Calc(1500, kOfdm54, kOfdm6, kOfdm6, kTxFlagRts).protection, 44u + 88 + 52);
  EXPECT_EQ(Calc(1500, kOfdm54, kOfdm6, kOfdm6, kTxFlagCtsToSelf).protection, 44u + 44);
  // CCK protection: the 1 Mbit/s row keeps the long preamble, 11 Mbit/s takes the short one.
  EXPECT_EQ(Calc(1500, kCck11, kCck11, kCck1, kTxFlagCtsToSelf, 1).protection, 112u + 192 + 10);
  EXPECT_EQ(Calc(1500, kCck11, kCck11, kCck11, kTxFlagCtsToSelf, 1).protection, 11u + 96 + 10);
  // CCK response: 32 / 11 + SIFS 10 + ACK + preamble.
  EXPECT_EQ(Calc(1500, kCck11, kCck11, 0, kTxFlagAck, 1).response, 2u + 10 + 11 + 96);
  EXPECT_EQ(Calc(1500, kCck1, kCck1, 0, kTxFlagAck, 1).response, 32u + 10 + 112 + 192);
  // A block ack answers: its time from the response row, no preamble term.
  EXPECT_EQ(Calc(1500, kOfdm54, kOfdm6, 0, kTxFlagBlockAckAnswer).response, 4u + 16 + 228);
  // HT response: the HT formula over 54 bits.
  EXPECT_EQ(Calc(1500, kHt | 7, kOfdm6, 0, kTxFlagAck).response, (36u + 4 + 6) + 16 + 44);
}

// A descriptor whose MPDU comes to 4 bytes (a command buffer holding no header) has no
// air time: the step fails and leaves both times 0.
TEST(AirTime, DescriptorStepFailsWithTheLength) {
  MmacFragDesc d{};
  d.txCommandLength = 56;
  d.commandLength = 56;
  d.rateWordCopy = kOfdm54;
  d.responseRateCode = kOfdm6;
  d.frameAirTime = d.protectionAirTime = 0xDEAD;
  EXPECT_EQ(mmacTxUtilCalcFragDurationAndNominalLength(&d, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(d.nominalLength, 4u);
  EXPECT_EQ(d.frameAirTime, 0u);
  EXPECT_EQ(d.protectionAirTime, 0u);
  d.commandLength = 56 + 24;
  d.payloadLength = 1472;
  EXPECT_EQ(mmacTxUtilCalcFragDurationAndNominalLength(&d, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(d.nominalLength, 1500u);
  EXPECT_EQ(d.frameAirTime, 224u);
}

// A run of calls through one memo, each input changed in turn and back: every answer is
// the direct computation's, and a failure is neither kept nor answered from the memo.
TEST(AirTime, MemoAnswersAsTheComputation) {
  struct In {
    ULONG length, rate;
    UCHAR response;
    ULONG protection, flags;
    UCHAR shortPreamble;
  };
  const In base{1500, kOfdm54, kOfdm6, kOfdm6, kTxFlagAck, 0};
  const In run[] = {
      base, base,
      {900, kOfdm54, kOfdm6, kOfdm6, kTxFlagAck, 0},
      {1500, kHt | 7, kOfdm6, kOfdm6, kTxFlagAck, 0},
      {1500, kOfdm54, kOfdm54, kOfdm6, kTxFlagAck, 0},
      {1500, kOfdm54, kOfdm6, kCck11, kTxFlagAck | kTxFlagRts, 0},
      {1500, kOfdm54, kOfdm6, kOfdm54, kTxFlagAck | kTxFlagRts, 0},
      {1500, kCck11, kCck1, kCck1, kTxFlagAck, 0},
      {1500, kCck11, kCck1, kCck1, kTxFlagAck, 1},
      {1500, 0, kOfdm6, kOfdm6, kTxFlagAck, 0},  // no rate: refused
      {1500, 0, kOfdm6, kOfdm6, kTxFlagAck, 0},
      {4, kOfdm54, kOfdm6, kOfdm6, kTxFlagAck, 0},  // no frame: refused
      base,
  };
  MtxDurationMemo memo{};
  for (size_t i = 0; i < sizeof(run) / sizeof(run[0]); i++) {
    const In& in = run[i];
    const Times want = Calc(in.length, in.rate, in.response, in.protection, in.flags, in.shortPreamble);
    Times got{0, 0xDEAD, 0xDEAD, 0xDEAD};
    got.status = mTxUtilCalcFragDurationKept(&memo, in.length, in.rate, in.response, in.protection, in.flags,
                                             in.shortPreamble, &got.frame, &got.protection, &got.response);
    EXPECT_EQ(got.status, want.status) << i;
    EXPECT_EQ(got.frame, want.frame) << i;
    EXPECT_EQ(got.protection, want.protection) << i;
    EXPECT_EQ(got.response, want.response) << i;
  }
  // A zeroed memo answers nothing, not even a request whose inputs are all zero.
  MtxDurationMemo empty{};
  ULONG frame = 0xDEAD;
  EXPECT_EQ(mTxUtilCalcFragDurationKept(&empty, 0, 0, 0, 0, 0, 0, &frame, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(frame, 0u);
}

TEST(AirTime, PpduDuration) {
  ULONG t = 0;
  ASSERT_EQ(mTxUtilCalcPpduDuration(1500, kOfdm54, 1, &t), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t, 4u * 56);
  ASSERT_EQ(mTxUtilCalcPpduDuration(1500, 55, 0, &t), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t, 2u * (12000 / 11));
  ASSERT_EQ(mTxUtilCalcPpduDuration(1500, kHt | 7, 0, &t), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t, 36u + 4 * 47 + 6);
  EXPECT_EQ(mTxUtilCalcPpduDuration(1500, 0x77, 1, &t), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(t, 0u);
}

// Lengths and rates no table holds are refused with every time 0, never read past a table.
struct RefusedCase {
  const char* name;
  ULONG length, rate;
  UCHAR response;
  ULONG protection, flags;
};
class AirTimeRefused : public ::testing::TestWithParam<RefusedCase> {};
TEST_P(AirTimeRefused, GivesZeroTimes) {
  const RefusedCase& c = GetParam();
  const Times t = Calc(c.length, c.rate, c.response, c.protection, c.flags);
  EXPECT_EQ(t.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(t.frame, 0u);
  EXPECT_EQ(t.protection, 0u);
  EXPECT_EQ(t.response, 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Table, AirTimeRefused,
    ::testing::Values(RefusedCase{"Length4", 4, kOfdm54, kOfdm6, 0, 0}, RefusedCase{"Length0", 0, kOfdm54, kOfdm6, 0, 0},
                      RefusedCase{"Huge", 0x80000000u, kOfdm54, kOfdm6, 0, 0},
                      RefusedCase{"Mcs16", 1500, kHt | 16, kOfdm6, 0, 0}, RefusedCase{"Mcs31", 1500, kHt | 31, kOfdm6, 0, 0},
                      RefusedCase{"Mcs33", 1500, kHt | 33, kOfdm6, 0, 0}, RefusedCase{"Mcs127", 1500, kHt | 127, kOfdm6, 0, 0},
                      RefusedCase{"UnknownCode", 1500, 0x77, kOfdm6, 0, 0},
                      RefusedCase{"UnknownResponse", 1500, kOfdm54, 0x77, 0, kTxFlagAck},
                      RefusedCase{"CckResponseInOfdmMap", 1500, kOfdm54, kCck11, 0, kTxFlagAck},
                      RefusedCase{"UnknownProtection", 1500, kOfdm54, kOfdm6, 0x77, kTxFlagRts}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// MCS 8-15 are MCS 0-7 over two streams: half the 11,990 bits each, 4 µs more preamble.
TEST(AirTime, SecondStreamIsHalvedBitsAndFourMicroseconds) {
  EXPECT_EQ(Calc(1500, kHt | 8).frame, 36u + 4 + 4 * 231 + 6);           // 5,995 / 26
  EXPECT_EQ(Calc(1500, kHt | 15).frame, 36u + 4 + 4 * 24 + 6);           // 5,995 / 260
  EXPECT_EQ(Calc(1500, kHt | 15 | kWide | kSgi).frame, 36u + 4 + 44 + 6);  // 12 symbols of 3.6 µs
}

// MCS 32 (40 MHz duplicate, 6 Mbit/s) has its own entry whatever the width bits say. The
// dissector gives it 6.23 Mbit/s, not the standard's 24 bits per symbol, so it is checked
// here by value: 11,990 bits are 500 symbols.
TEST(AirTime, Mcs32HasItsOwnEntry) {
  EXPECT_EQ(Calc(1500, kHt | 32 | kWide).frame, 36u + 4 * 500 + 6);
  EXPECT_EQ(Calc(1500, kHt | 32).frame, 36u + 4 * 500 + 6);
  EXPECT_EQ(Calc(1500, kHt | 32 | kWide | kSgi).frame, 36u + 1800 + 6);
}

TEST(AirTime, GreenfieldPreambleIs24) {
  EXPECT_EQ(Calc(1500, kHt | 7 | kGreenfield).frame, 230u - 12);
}

// ---- Against the dissector -------------------------------------------------------------

// The airtime's bit count leaves the FCS out (8 × (length − 4)); the capture therefore holds
// length − 4 bytes with the FCS flag set, which the dissector counts whole.
std::vector<uint8_t> DataFrame(ULONG psduBytes) {
  std::vector<uint8_t> f(psduBytes, 0);
  f[0] = 0x08;
  for (int i = 4; i < 22; i++) f[i] = 0x02;
  return f;
}

struct Sample {
  ULONG length, rateWord;
  UCHAR shortPreamble;
  sim::air::Radiotap radio;
};

class DissectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  }
  struct Dissected {
    long duration, preamble;
    std::string extra;
  };
  // Duration and preamble (and one more field) per sample, in order.
  std::vector<Dissected> Dissect(const std::vector<Sample>& samples, const std::vector<std::string>& more = {}) {
    const std::string path = testing::TempDir() + "/mtx_airtime_" + std::to_string(::getpid()) + ".pcap";
    {
      sim::air::PcapWriter w(path, sim::air::kLinkTypeIeee80211Radiotap);
      uint64_t t = 0;
      for (const Sample& s : samples) {
        sim::air::Radiotap r = s.radio;
        r.flags |= 0x10;
        const auto frame = DataFrame(s.length - 4);
        w.Write(frame.data(), frame.size(), t += 1000, &r);
      }
    }
    std::vector<std::string> fields = {"wlan_radio.duration", "wlan_radio.preamble"};
    fields.insert(fields.end(), more.begin(), more.end());
    std::vector<Dissected> out;
    for (const auto& row : sim::air::Tshark::Fields(path, fields))
      out.push_back({row[0].empty() ? -1 : std::stol(row[0]), row[1].empty() ? -1 : std::stol(row[1]),
                     row.size() > 2 ? row[2] : std::string()});
    ::unlink(path.c_str());
    return out;
  }
};

TEST_F(DissectorTest, LegacyRatesLeaveThePreambleOut) {
  struct Rate {
    UCHAR code, rate500k;
    bool cck;
  };
  const Rate rates[] = {{13, 12, false}, {15, 18, false}, {5, 24, false},  {7, 36, false}, {9, 48, false},
                        {11, 72, false}, {1, 96, false},  {3, 108, false}, {10, 2, true},  {20, 4, true},
                        {55, 11, true},  {110, 22, true}};
  std::vector<Sample> samples;
  // CCK lengths keep 8 × (length − 4) a multiple of 22 bits: the airtime divides down where
  // the dissector rounds up, so other lengths differ by under 2 µs.
  for (const Rate& r : rates)
    for (ULONG length : r.cck ? std::vector<ULONG>{125, 1500} : std::vector<ULONG>{60, 125, 1500, 2304})
      for (UCHAR shortPreamble : r.cck && r.code != kCck1 ? std::vector<UCHAR>{0, 1} : std::vector<UCHAR>{0}) {
        Sample s{length, r.code, shortPreamble, {}};
        s.radio.rate500k = r.rate500k;
        s.radio.frequency = r.cck ? 2437 : 5180;
        s.radio.channelFlags = r.cck ? 0xA0 : 0x140;
        s.radio.flags = shortPreamble ? 0x02 : 0;
        samples.push_back(s);
      }
  const auto dissected = Dissect(samples);
  ASSERT_EQ(dissected.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++) {
    const Sample& s = samples[i];
    const Times t = Calc(s.length, s.rateWord, s.rateWord, s.rateWord, kTxFlagAck, s.shortPreamble);
    ASSERT_EQ(t.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(static_cast<long>(t.frame), dissected[i].duration - dissected[i].preamble)
        << "rate " << s.rateWord << " length " << s.length;
    // The preamble the response and protection terms assume for a CCK frame.
    if (mTxUtilCckRow(s.rateWord) >= 0) {
      EXPECT_EQ(dissected[i].preamble, s.shortPreamble ? 96 : 192);
    }
  }
}

// The dissector's preamble and data rate are compared for every MCS, width and guard
// interval: the symbols of the rate's bits per symbol make our data time. Its own duration
// is compared at 20 MHz; at 40 MHz it counts symbols of 2 × the 20-MHz bits (104 data
// subcarriers), where the 40-MHz symbol carries 108 — the rate it reports is the right one.
TEST_F(DissectorTest, HtIncludesThePreamble) {
  std::vector<Sample> samples;
  for (ULONG mcs = 0; mcs < 16; mcs++)
    for (bool wide : {false, true})
      for (bool sgi : {false, true})
        for (ULONG length : {60u, 1500u, 4000u}) {
          Sample s{length, kHt | mcs | (wide ? kWide : 0) | (sgi ? kSgi : 0), 0, {}};
          s.radio.ht = true;
          s.radio.mcs = static_cast<uint8_t>(mcs);
          s.radio.bandwidth40 = wide;
          s.radio.shortGi = sgi;
          s.radio.frequency = 5180;
          s.radio.channelFlags = 0x140;
          samples.push_back(s);
        }
  const auto dissected = Dissect(samples, {"wlan_radio.data_rate"});
  ASSERT_EQ(dissected.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++) {
    const Sample& s = samples[i];
    const ULONG mcs = s.rateWord & 0x7F;
    const bool sgi = (s.rateWord & kSgi) != 0, wide = (s.rateWord & kWide) != 0;
    SCOPED_TRACE(testing::Message() << "mcs " << mcs << (wide ? " 40" : " 20") << (sgi ? " short" : " long")
                                    << " length " << s.length);
    const Times t = Calc(s.length, s.rateWord);
    ASSERT_EQ(t.status, NDIS_STATUS_SUCCESS);
    const long preamble = (mcs & 8) ? 40 : 36;
    EXPECT_EQ(dissected[i].preamble, preamble);
    // Ours adds the 6-µs signal extension; the dissector stops at the last symbol.
    const long ours = static_cast<long>(t.frame) - 6 - preamble;
    const double rate = std::stod(dissected[i].extra);
    const long bitsPerSymbol = std::lround(rate * (sgi ? 3.6 : 4.0));
    const long symbols = (8 * (static_cast<long>(s.length) - 4) + 22 + bitsPerSymbol - 1) / bitsPerSymbol;
    EXPECT_EQ(ours, sgi ? (symbols * 36 + 9) / 10 : 4 * symbols);
    if (!wide) {
      const long theirs = dissected[i].duration - dissected[i].preamble;
      // 3.6-µs symbols: ours rounds the data time up, the dissector truncates it.
      if (sgi) {
        EXPECT_TRUE(ours == theirs || ours == theirs + 1) << ours << " " << theirs;
      } else {
        EXPECT_EQ(ours, theirs);
      }
    }
  }
}

}  // namespace
