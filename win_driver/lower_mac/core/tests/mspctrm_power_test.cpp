// Transmit-power limits, the power OIDs, country elements and the 802.11d view.
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mspctrm_fixture.h"

namespace mmactest {
namespace {

using sim::device::EepromFields;

class PowerTest : public SpectrumTest {
 public:
  // The image: 36 at 17 dBm, 40 at 15; 2.4 GHz channels at 15.
  void StartPower(Family family = Family::CalvexA) {
    EepromFields fields;
    // Entry 0 of band52_low is channel 34, so entry 1 is 36. Its 17 dBm differs from the 15 of
    // channel 40, which lets the limit tests tell the two apart.
    fields.band52_low[1] = {0x2B, 17};
    Start(family, &fields);
    // Start-up may have posted events of its own; dropping them lets each test count from zero.
    PostedEvents().clear();
  }
  // Sends the 4-byte request: the control word in bytes 0-1 and the percentage in bytes 2-3, both
  // little-endian.
  void Percentage(SHORT percentage, USHORT control = 0) {
    std::vector<UCHAR> b(4);
    Put16(b, 0, control);
    Put16(b, 2, static_cast<USHORT>(percentage));
    ASSERT_EQ(Set(OID_VOKRA_TX_POWER_CONTROL, b), NDIS_STATUS_SUCCESS);
  }
  // Kind 0 is a ceiling for the channel and kind 1 a reduction: 10 of kind 0 takes 17 to 10, while
  // 5 of kind 1 takes 15 to 10. The status is returned rather than asserted, since some tests
  // expect a refusal.
  NDIS_STATUS Constraint(UCHAR kind, ULONG band, UCHAR channel, UCHAR value) {
    std::vector<UCHAR> b(8, 0);
    Put32(b, 0, band);
    b[4] = channel;
    b[5] = kind;
    b[6] = value;
    return Set(MMAC_CMD_POWER_CONSTRAINT, b);
  }
  // The record holds the active word at 0, the limit at 4, the band at 8 and the channel at 12;
  // the bytes between stay zero. Post reads kHdRecordLength bytes from d, so that length must not
  // grow past the 16 of the array.
  void HighDensity(ULONG active, UCHAR limit, ULONG band, UCHAR channel) {
    UCHAR d[16] = {};
    std::memcpy(d, &active, 4);
    d[4] = limit;
    std::memcpy(d + 8, &band, 4);
    d[12] = channel;
    ASSERT_EQ(Post(MMAC_EV_HD_TX_POWER_CONSTRAINT, d, kHdRecordLength), NDIS_STATUS_SUCCESS);
  }
  // A country element "XX " with the triplets; `length` overrides its length byte.
  static std::vector<UCHAR> CountryElement(const std::vector<std::array<UCHAR, 3>>& triplets, int length = -1) {
    std::vector<UCHAR> e{7, 0, 'X', 'X', ' '};
    for (const auto& t : triplets) e.insert(e.end(), t.begin(), t.end());
    // The length byte leaves out itself and the byte before it: one triplet makes 5 + 3 = 8 bytes
    // and a length of 6. An override changes only this byte, not the bytes that follow.
    e[1] = static_cast<UCHAR>(length >= 0 ? length : static_cast<int>(e.size()) - 2);
    return e;
  }
  // Puts the band (4 bytes) and the current channel (1 byte) before the element, so a whole
  // request is 7 + L bytes for an element of length L.
  NDIS_STATUS Country(ULONG band, UCHAR current, const std::vector<UCHAR>& element) {
    std::vector<UCHAR> b(5);
    Put32(b, 0, band);
    b[4] = current;
    b.insert(b.end(), element.begin(), element.end());
    return Set(MMAC_CMD_SPECTRUM_108, b);
  }
  UCHAR LimitOf(ULONG band, ULONG channel) { return Limit(band, channel); }
  UCHAR CountryMax(ULONG band, ULONG channel) { return Rec(band, channel).tgdInfo[kChCountryMax]; }
  bool Listed(ULONG band, ULONG channel) { return Rec(band, channel).tgdInfo[kChCountryListed] == 1; }
  UCHAR FlagsOf(ULONG band, ULONG channel) { return Flags(band, channel); }
};

// One change to the power inputs, and the limits it must leave on channels 36 and 40 of 5 GHz,
// which start at 17 and 15.
struct PowerCase {
  const char* name;
  std::function<void(PowerTest&)> apply;
  UCHAR limit36;
  UCHAR limit40;
};

class PowerLimitTest : public PowerTest, public ::testing::WithParamInterface<PowerCase> {};

// Both channels are read in each case, so a change meant for one of them that spills over to the
// other fails too.
TEST_P(PowerLimitTest, TheLimitOfTheNamedChannel) {
  StartPower();
  GetParam().apply(*this);
  EXPECT_EQ(LimitOf(1, 36), GetParam().limit36);
  EXPECT_EQ(LimitOf(1, 40), GetParam().limit40);
}

// Percentages round down: 50 percent of 17 gives 8 and of 15 gives 7. A cell-power reduction of 20
// from 17 stops at 0 instead of wrapping, and a high-density limit of 30 cannot lift channel 36
// above its EEPROM 17.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerLimitTest,
    ::testing::Values(
        PowerCase{"Unchanged", [](PowerTest&) {}, 17, 15},
        PowerCase{"Percentage50", [](PowerTest& t) { t.Percentage(50); }, 8, 7},
        PowerCase{"Percentage0", [](PowerTest& t) { t.Percentage(0); }, 0, 0},
        PowerCase{"ConstraintCapsOnlyItsChannel",
                  [](PowerTest& t) {
                    // The lower of 17 and 10 is 10, and the percentage set afterwards must leave
                    // that ceiling in force.
                    ASSERT_EQ(t.Constraint(0, 1, 36, 10), NDIS_STATUS_SUCCESS);
                    t.Percentage(100);
                  },
                  10, 15},
        PowerCase{"CellPowerAboveTheBaseGivesZero",
                  [](PowerTest& t) { ASSERT_EQ(t.Constraint(1, 1, 36, 20), NDIS_STATUS_SUCCESS); }, 0, 15},
        PowerCase{"CellPowerReduces", [](PowerTest& t) { ASSERT_EQ(t.Constraint(1, 1, 40, 5), NDIS_STATUS_SUCCESS); },
                  17, 10},
        PowerCase{"CountryMaximumOnTheCurrentChannelOnly",
                  [](PowerTest& t) {
                    // The request names 36 as the current channel, so the lower of 17 and 12
                    // applies there; 40 is not current and stays at 15.
                    ASSERT_EQ(t.Country(1, 36, PowerTest::CountryElement({{36, 2, 12}})), NDIS_STATUS_SUCCESS);
                  },
                  12, 15},
        PowerCase{"CountryMaximumLessCellPower",
                  [](PowerTest& t) {
                    // The reduction comes off the country maximum: 12 - 5 = 7. Taken off the
                    // EEPROM power first, it would give 17 - 5 = 12, and the country maximum would
                    // then change nothing.
                    ASSERT_EQ(t.Constraint(1, 1, 36, 5), NDIS_STATUS_SUCCESS);
                    ASSERT_EQ(t.Country(1, 36, PowerTest::CountryElement({{36, 2, 12}})), NDIS_STATUS_SUCCESS);
                  },
                  7, 15},
        // While the high-density limit is active only the percentage still applies.
        PowerCase{"HighDensityOverridesCountryCellAndConstraint",
                  [](PowerTest& t) {
                    // With the limit of 14 active, 50 percent gives 7. Had the constraint of 4
                    // still counted, the result could not be above 4. Channel 40 comes to 7 as
                    // well, from half of its 15.
                    ASSERT_EQ(t.Country(1, 36, PowerTest::CountryElement({{36, 2, 12}})), NDIS_STATUS_SUCCESS);
                    ASSERT_EQ(t.Constraint(1, 1, 36, 3), NDIS_STATUS_SUCCESS);
                    ASSERT_EQ(t.Constraint(0, 1, 36, 4), NDIS_STATUS_SUCCESS);
                    t.Percentage(50);
                    t.HighDensity(1, 14, 1, 36);
                  },
                  7, 7},
        PowerCase{"HighDensityAboveTheEepromMaximum", [](PowerTest& t) { t.HighDensity(1, 30, 1, 36); }, 17, 15}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PowerTest, WhileThePowerIsHeldNothingChangesAndNothingIsPosted) {
  StartPower();
  // The sets below still succeed while the power is held. Without the hold, 50 percent would take
  // the limit to 8 and the constraint would take it to 3.
  ASSERT_EQ(mibOrdTblSet(mib()->ordTable, MIB_TX_POWER_HOLD, 0x101), NDIS_STATUS_SUCCESS);
  Percentage(50);
  ASSERT_EQ(Constraint(0, 1, 36, 3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(LimitOf(1, 36), 17);
  EXPECT_EQ(PostedCount(MMAC_EV_CHANNEL_POWER_CHANGE), 0u);
}

// One set posts one event for each valid channel: 14 in 2.4 GHz, and 8 + 11 + 5 = 24 in 5 GHz.
TEST_F(PowerTest, ThePercentageRecomputesBothBandsAndTellsCalibrationPerValidChannel) {
  StartPower();
  Percentage(50, 0x1234);
  // 14 channels of 2.4 GHz; 36-64 without the legacy four, 100-140, 149-165 of 5 GHz.
  ASSERT_EQ(PostedCount(MMAC_EV_CHANNEL_POWER_CHANGE), 14u + 24u);
  EXPECT_EQ(LimitOf(0, 1), 7);
  const auto& first = PostedEvents()[0].data;
  ASSERT_EQ(first.size(), sizeof(ChannelPowerChange));
  // Byte 0 is the channel and bytes 4-7 the band, so the events begin with channel 1 of 2.4 GHz.
  // Byte 8 carries a requested target, as the target power test shows with 9; a percentage change
  // leaves it at 0.
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(Get32(first, 4), 0u);
  EXPECT_EQ(first[8], 0);
  ASSERT_EQ(Query(OID_VOKRA_TX_POWER_CONTROL, std::vector<UCHAR>(4)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get16(buffer_, 0), 0x1234);
  EXPECT_EQ(Get16(buffer_, 2), 50);
  EXPECT_EQ(written_, 4u);
  // 101 is the first value above the range; 100 is accepted in the limit cases.
  std::vector<UCHAR> tooMuch{0, 0, 101, 0};
  EXPECT_EQ(Set(OID_VOKRA_TX_POWER_CONTROL, tooMuch), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Set(OID_VOKRA_TX_POWER_CONTROL, std::vector<UCHAR>(3)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 4u);
  // Still half of 15, so the refused sets left the earlier percentage in force.
  EXPECT_EQ(LimitOf(0, 1), 7);
}

TEST_F(PowerTest, CellPowerIsPublishedAndBadRecordsAreRefusedUntouched) {
  StartPower();
  ASSERT_EQ(Constraint(1, 1, 40, 5), NDIS_STATUS_SUCCESS);
  // The ordinal holds the reduction itself, 5, and not the resulting limit of 10.
  EXPECT_EQ(Ordinal(MIB_POWER_CONSTRAINT), 5u);
  // Each refused record carries 9, which would show in the ordinal or the limit if it were taken.
  // Bands are 0 and 1, and 255 lies just past the last channel number; the 7-byte request is one
  // short of the record.
  EXPECT_EQ(Constraint(1, 2, 40, 9), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Constraint(1, 1, 255, 9), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Set(MMAC_CMD_POWER_CONSTRAINT, std::vector<UCHAR>(7)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(Ordinal(MIB_POWER_CONSTRAINT), 5u);
  EXPECT_EQ(LimitOf(1, 40), 10);
}

TEST_F(PowerTest, TargetPowerReadsTheLimitAndHandsASetToCalibration) {
  StartPower();
  // Byte 0 is the power, byte 1 the channel and byte 2 the band. The query names channel 36 of 5
  // GHz and gets its limit, 17, in byte 0.
  ASSERT_EQ(Query(OID_SV_POWER_TARGET_CONTROL, {0, 36, 1, 0xEE}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 4u);
  EXPECT_EQ(buffer_, (std::vector<UCHAR>{17, 36, 1, 0}));  // every byte it counts is its answer
  // A set goes on as one power-change event, with the channel in byte 0 and the wanted power, 9,
  // in byte 8.
  ASSERT_EQ(Set(OID_SV_POWER_TARGET_CONTROL, {9, 36, 1, 0}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(PostedCount(MMAC_EV_CHANNEL_POWER_CHANGE), 1u);
  EXPECT_EQ(PostedEvents()[0].data[0], 36);
  EXPECT_EQ(PostedEvents()[0].data[8], 9);
  EXPECT_EQ(Set(OID_SV_POWER_TARGET_CONTROL, {9, 36, 1}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 4u);
  EXPECT_EQ(Set(OID_SV_POWER_TARGET_CONTROL, {9, 36, 2, 0}), STATUS_UNSUCCESSFUL);
}

struct CountryCase {
  const char* name;
  ULONG mode;
};

class CountryTest : public PowerTest, public ::testing::WithParamInterface<CountryCase> {};

// A 2.4 GHz element {12, 5, 20} marks 12, 13 and 14 and stops at 15; mode 1 leaves active
// scanning to the listed channels and the current one.
TEST_P(CountryTest, ElementsMarkChannelsAndSetFlagsByMode) {
  // The mode is in the registry before StartPower brings up the MAC, so the service runs with it
  // from the start.
  registry().SetInt("IEEE11dMode", GetParam().mode);
  StartPower();
  // The first triplet would run from 12 to 16. Stopping at 15 must end only that triplet, so the
  // second one still lists 1 and 2 with a maximum of 10.
  const auto element = CountryElement({{12, 5, 20}, {1, 2, 10}});
  ASSERT_EQ(Country(0, 6, element), NDIS_STATUS_SUCCESS);
  for (ULONG c : {12u, 13u, 14u, 1u, 2u}) {
    EXPECT_TRUE(Listed(0, c)) << c;
    EXPECT_EQ(Rec(0, c).tgdInfo[kChCountrySet], 1) << c;
  }
  EXPECT_EQ(CountryMax(0, 12), 20);
  EXPECT_EQ(CountryMax(0, 1), 10);
  EXPECT_FALSE(Listed(0, 3));
  EXPECT_FALSE(Listed(0, 15));
  const bool mode1 = GetParam().mode == 1;
  EXPECT_EQ(FlagsOf(0, 12), 0x2B);
  EXPECT_EQ(FlagsOf(0, 6), 0x2B);  // the current channel
  // Channel 3 is neither listed nor current, so mode 1 clears its active bit 0x08, and 0x2B
  // becomes 0x23.
  EXPECT_EQ(FlagsOf(0, 3), mode1 ? 0x23 : 0x2B);
  // The country maximum applies on the current channel only.
  EXPECT_EQ(LimitOf(0, 1), 15);
  // An element of length 3 is refused; one whose first triplet starts at 201 is ignored;
  // neither touches the table.
  ASSERT_EQ(Country(0, 6, CountryElement({}, 3)), NDIS_STATUS_SUCCESS);
  // The valid triplet for channel 3 behind the 201 shows that the whole element is dropped, not
  // just its first triplet. The set itself still reports success.
  ASSERT_EQ(Country(0, 6, CountryElement({{201, 1, 0}, {3, 1, 5}})), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Listed(0, 12));
  EXPECT_FALSE(Listed(0, 3));
  // A buffer shorter than 7 + L is refused before anything is read.
  auto cut = CountryElement({{3, 1, 5}});
  // The length byte still says 6 but only 5 bytes follow, so the buffer has 12 bytes where 4 + 1 +
  // 2 + 6 = 13 are needed.
  cut.pop_back();
  std::vector<UCHAR> b(5, 0);
  b.insert(b.end(), cut.begin(), cut.end());
  EXPECT_EQ(Set(MMAC_CMD_SPECTRUM_108, b), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 7u + 6u);
  // Length 0 resets the band.
  ASSERT_EQ(Country(0, 6, CountryElement({}, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Listed(0, 12));
  // In mode 1 the reset also gives back the active bit that the element had taken from channel 3.
  EXPECT_EQ(FlagsOf(0, 3), 0x2B);
  // On the current channel the country maximum caps the limit.
  ASSERT_EQ(Country(0, 1, element), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(LimitOf(0, 1), 10);
  // Channel 2 has the same country maximum of 10, but channel 1 is now the current one, so 2 keeps
  // its 15.
  EXPECT_EQ(LimitOf(0, 2), 15);
}

INSTANTIATE_TEST_SUITE_P(Modes, CountryTest,
                         ::testing::Values(CountryCase{"Mode0", 0}, CountryCase{"Mode1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same triplets, read by an independent dissector from a beacon that carries the
// element.
TEST_F(PowerTest, TsharkReadsTheSameTripletsFromTheBeacon) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  const auto element = CountryElement({{12, 5, 20}, {1, 2, 10}});
  // Builds the beacon by hand: a 24-byte header of frame control, duration, three addresses and
  // sequence number, then the timestamp, interval and capabilities, and then the elements, with
  // the country element last.
  std::vector<uint8_t> frame{0x80, 0, 0, 0};
  for (int i = 0; i < 6; i++) frame.push_back(0xFF);
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 6; i++) frame.push_back(static_cast<uint8_t>(0x10 + i));
  frame.insert(frame.end(), {0, 0});
  frame.insert(frame.end(), 8, 0);
  frame.insert(frame.end(), {100, 0, 0x01, 0x04, 0, 4, 't', 'e', 's', 't', 1, 1, 0x82, 3, 1, 6});
  frame.insert(frame.end(), element.begin(), element.end());
  char path[] = "/tmp/mspctrm_countryXXXXXX";
  // mkstemp creates the file to reserve a unique name; the descriptor is closed because the writer
  // opens the file by its path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner block destroys the writer before tshark opens the capture.
    sim::air::PcapWriter writer(path, sim::air::kLinkTypeIeee80211);
    writer.Write(frame, 0);
  }
  const auto rows = sim::air::Tshark::Fields(
      path, {"wlan.country_info.fnm.fcn", "wlan.country_info.fnm.nc", "wlan.country_info.fnm.mtpl"});
  // The file is removed before the first check on the rows, so a failing assertion leaves nothing
  // behind.
  std::remove(path);
  ASSERT_EQ(rows.size(), 1u);
  // One frame gives one row, with the values of both triplets joined by a comma: 12 and 1 are the
  // first channels, 5 and 2 the counts, 20 and 10 the maxima.
  EXPECT_EQ(rows[0][0], "12,1");
  EXPECT_EQ(rows[0][1], "5,2");
  EXPECT_EQ(rows[0][2], "20,10");
  StartPower();
  ASSERT_EQ(Country(0, 6, element), NDIS_STATUS_SUCCESS);
  for (ULONG c : {12u, 13u, 14u}) EXPECT_EQ(CountryMax(0, c), 20);
  for (ULONG c : {1u, 2u}) EXPECT_EQ(CountryMax(0, c), 10);
}

TEST_F(PowerTest, TheViewCopiesTheElementsOwnBytesAndZeroesTheRest) {
  StartPower();
  // The connection's beacon, as the upper MAC hands it down, carries the country element.
  const std::vector<UCHAR> country = {7, 6, 'D', 'E', ' ', 1, 13, 20};
  ApRecord ap;
  ap.extra = {country};
  ASSERT_EQ(Beacon(MIB_VL_ACTIVE_BEACON, ap), NDIS_STATUS_SUCCESS);
  // The four numbers of the record all differ (14, 80, 16 and 5), so a swapped field would show.
  ASSERT_EQ(Constraint(1, 1, 40, 5), NDIS_STATUS_SUCCESS);
  Percentage(80);
  mibOrdTblSet(mib()->ordTable, MIB_CHANNEL_MAX_TX_POWER, 14);
  mibOrdTblSet(mib()->ordTable, MIB_TX_POWER_HW_LIMIT, 16);
  // The filler makes a byte that the service forgot to clear visible in the zero check below.
  std::vector<char> area(600, 0x5A);
  PVOID result = nullptr;
  VornAllocBuffer view{};
  view.result = &result;
  view.base = area.data();
  view.capacity = static_cast<ULONG>(area.size());
  KeInitializeSpinLock(&view.lock);
  // The event's data is the pointer to the view, not the view itself, so the address and size of
  // this variable are posted.
  VornAllocBuffer* pointer = &view;
  ASSERT_EQ(Post(MMAC_EV_VORN_11D, &pointer, sizeof(pointer)), NDIS_STATUS_SUCCESS);
  ASSERT_NE(result, nullptr);
  std::vector<UCHAR> record(static_cast<UCHAR*>(result), static_cast<UCHAR*>(result) + kVorn11dRecordLength);
  EXPECT_EQ(Get32(record, 0), 14u);
  EXPECT_EQ(Get32(record, 4), 80u);
  EXPECT_EQ(Get32(record, 8), 16u);
  EXPECT_EQ(Get32(record, 12), 5u);
  // The element follows the four 32-bit values, with its leading two bytes included; its 8 bytes
  // end at offset 24, and zeros must fill the rest.
  EXPECT_EQ(0, std::memcmp(record.data() + 16, country.data(), country.size()));
  for (size_t i = 16 + country.size(); i < kVorn11dRecordLength; i++) ASSERT_EQ(record[i], 0) << i;
  // A second record does not fit in what is left.
  view.capacity = view.used + kVorn11dRecordLength - 1;
  // Cleared so that a result left by the first post cannot pass for a second record.
  result = nullptr;
  Post(MMAC_EV_VORN_11D, &pointer, sizeof(pointer));
  EXPECT_EQ(result, nullptr);
  // The first record took exactly its own length, and the refused one took nothing.
  EXPECT_EQ(view.used, kVorn11dRecordLength);
}

}  // namespace
}  // namespace mmactest
