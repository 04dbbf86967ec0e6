// The spectrum service's channel table: built from each family's EEPROM, from defaults and
// from registry lists; masks, PHY ready, reload and the rebuild of a reset; the channel-
// table commands (supported channels, DFS pick, close-channel timer, diagnostic table).
#include "platform/sched/sched.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mspctrm_fixture.h"

namespace mmactest {
namespace {

using sim::device::EepromFields;

// What a table record holds: flags and power of its EEPROM information, and the 40 MHz
// side with its flags.
struct Expect {
  ULONG band;
  ULONG channel;
  // Expected in both the EEPROM information and the current information. A row with flags and
  // power 0 states that the channel is not in the table.
  UCHAR flags;
  UCHAR power;
};

void ExpectRecords(SpectrumTest* t, MibChannelTable* table, const std::vector<Expect>& rows) {
  (void)t;
  for (const Expect& e : rows) {
    // The channel number is the index, so numbers such as 183 and 36 sit in the same band without
    // any translation.
    const MibChannelRecord& r = table->records[e.band][e.channel];
    EXPECT_EQ(r.eepromInfo[kChEepFlags], e.flags) << "band " << e.band << " channel " << e.channel;
    EXPECT_EQ(r.eepromInfo[kChEepMax], e.power) << "band " << e.band << " channel " << e.channel;
    // The current information follows the EEPROM information.
    EXPECT_EQ(r.currentInfo[kChInfoFlags], e.flags) << "band " << e.band << " channel " << e.channel;
    EXPECT_EQ(r.currentInfo[kChInfoRegulatoryMax], e.power);
    // This holds for the zero rows too: a record without a valid channel still carries its own
    // number.
    EXPECT_EQ(r.currentInfo[kChInfoChannel], e.channel);
  }
}

class TableFromImageTest : public SpectrumTest, public ::testing::WithParamInterface<Family> {};

TEST_P(TableFromImageTest, FlagsPowersSidesMasksAndOnePhyReady) {
  const Family family = GetParam();
  EepromFields fields;
  // 0x3F keeps 0x1F, which is the 31 expected for channel 1 below.
  fields.band24[0] = {0x2B, 0x3F};  // only the low 5 bits of the power count
  fields.band52_low[1] = {0x2B, 17};
  fields.band52_japan[0] = {0x21, 12};  // 183
  Start(family, &fields);
  MibChannelTable* table = mib()->chTable;
  // The zero rows cover numbers with no valid channel: 15 is past the end of 2.4 GHz, 34 is a
  // legacy channel that was not allowed, and 1 and 145 are not in the 5 GHz lists of this image.
  ExpectRecords(this, table,
                {{0, 1, 0x2B, 0x1F}, {0, 2, 0x2B, 15}, {0, 14, 0x2B, 15}, {0, 15, 0, 0}, {1, 183, 0x21, 12},
                 {1, 34, 0, 0}, {1, 36, 0x2B, 17}, {1, 40, 0x2B, 15}, {1, 52, 0x31, 15}, {1, 140, 0x31, 15},
                 {1, 145, 0, 0}, {1, 149, 0x29, 15}, {1, 165, 0x29, 15}, {1, 1, 0, 0}});
  // Brisel gets no 40 MHz information, so its side must be 0 on every channel checked.
  const bool fat = family != Family::Brisel;
  // 36 and 40 form one 40 MHz pair, where 36 has side 1 and 40 has side 3; 157 and 161 pair in the
  // same way. Channel 165 has no partner and keeps 0, as does 12 in 2.4 GHz.
  const struct {
    ULONG band, channel;
    UCHAR side;
  } sides[] = {{0, 1, 1}, {0, 4, 1}, {0, 5, 4}, {0, 7, 4}, {0, 8, 3}, {0, 11, 3}, {0, 12, 0},
               {1, 36, 1}, {1, 40, 3}, {1, 157, 1}, {1, 161, 3}, {1, 165, 0}};
  for (const auto& s : sides) {
    const MibChannelRecord& r = table->records[s.band][s.channel];
    EXPECT_EQ(r.eepromInfoFat[kChEepSide], fat ? s.side : 0) << s.band << "/" << s.channel;
    // The 40 MHz flags are compared only where a side exists.
    if (fat && s.side) {
      EXPECT_EQ(r.currentInfoFat[kChInfoFlags], r.eepromInfoFat[kChEepFlags]);
    }
  }
  EXPECT_EQ(Ordinal(MIB_CHANNEL_TABLE_BANDS), 0x73u);
  EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_READY), 1u);
  // Counted: valid, listed and IBSS. 2.4 GHz 1-14; 5 GHz 36, 40, 44, 48 (bits 1, 3, 5, 7).
  EXPECT_EQ(RegistryInt("ChannelMaskBand24B"), 0x3FFFu);
  // Fourteen counted channels fill bits 0 to 13, which is 0x3FFF.
  EXPECT_EQ(RegistryInt("ChannelMaskBand24G"), 0x3FFFu);
  // Bit n stands for entry n of the low 5 GHz list, so 36, 40, 44 and 48 give 0x02 + 0x08 + 0x20 +
  // 0x80 = 0xAA.
  EXPECT_EQ(RegistryInt("ChannelMaskBand52"), 0x200000AAu);
  // Channel 183 is valid here, but its flags 0x21 lack the IBSS bit 0x02, so it does not count.
  EXPECT_EQ(RegistryInt("ChannelMaskBand52J"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, TableFromImageTest,
                         ::testing::Values(Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB,
                                           Family::CalvexC),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

TEST_F(SpectrumTest, JapaneseLegacyChannelsOnlyWhenAllowedAndCountInTheJapanMask) {
  EepromFields fields;
  // The entries run 34, 36, 38 and so on, so the even ones are the legacy channels and the odd
  // ones stay as the image has them.
  for (int i : {0, 2, 4, 6}) fields.band52_low[i] = {0x23, 14};  // 34, 38, 42, 46 with IBSS
  registry().SetInt("JPNLegacyChannels", 1);
  Start(Family::Tolvar, &fields);
  ExpectRecords(this, mib()->chTable, {{1, 34, 0x23, 14}, {1, 38, 0x23, 14}, {1, 46, 0x23, 14}});
  // 34, 38, 42, 46 are entries 13-16 of the Japan list: bits 14-17, and bit 0.
  EXPECT_EQ(RegistryInt("ChannelMaskBand52J"), 0x3C001u);
  // All eight low entries now count, so bits 0 to 7 give 0xFF where the image without the legacy
  // channels gave 0xAA.
  EXPECT_EQ(RegistryInt("ChannelMaskBand52"), 0x200000FFu);
}

struct DefaultsCase {
  const char* name;
  ULONG radarMode;
  UCHAR r;
};

class DefaultsTest : public SpectrumTest, public ::testing::WithParamInterface<DefaultsCase> {};

TEST_P(DefaultsTest, SkuZeroGivesTheDefaultTable) {
  EepromFields fields;
  // With this value the image's channel entries are passed over: the powers below are the default
  // 17, not the 15 of the image.
  fields.sku = 0;
  registry().SetInt("RadarMode", GetParam().radarMode);
  Start(Family::CalvexA, &fields);
  // RadarMode 1 adds 0x10 to the 5 GHz flags, so 0x21 becomes 0x31. Channels 36 to 48 also get the
  // IBSS bit, which takes them from 0x23 to 0x33.
  const UCHAR r = GetParam().r;
  ExpectRecords(this, mib()->chTable,
                {{0, 1, 0x2B, 17}, {0, 11, 0x2B, 17}, {0, 12, 0x21, 17}, {0, 13, 0x21, 17}, {0, 14, 0, 0},
                 {1, 36, static_cast<UCHAR>(r | 0x02), 17}, {1, 48, static_cast<UCHAR>(r | 0x02), 17},
                 {1, 52, 0, 0}, {1, 64, 0, 0}, {1, 100, r, 17}, {1, 140, r, 17}, {1, 145, r, 17}, {1, 165, r, 17},
                 {1, 34, 0, 0}});
  // The default table sets no 40 MHz record.
  EXPECT_EQ(mib()->chTable->records[1][36].eepromInfoFat[kChEepFlags], 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DefaultsTest,
                         ::testing::Values(DefaultsCase{"RadarMode0", 0, 0x21}, DefaultsCase{"RadarMode1", 1, 0x31}),
                         [](const auto& info) { return std::string(info.param.name); });

// A null list writes no registry value, and the driver then falls back to its default list for
// that band.
struct ListCase {
  const char* name;
  const char* band52;
  const char* band24;
  std::vector<Expect> rows;
};

class RegistryListTest : public SpectrumTest, public ::testing::WithParamInterface<ListCase> {};

// Brisel takes its table variant 47 from the card: an image variant of 46 is older.
TEST_P(RegistryListTest, AVariantBelowTheCardsTakesTheRegistryLists) {
  EepromFields fields;
  fields.channel_table_variant = 46;
  if (GetParam().band52) registry().SetString("Band52LimitChannels", std::string(GetParam().band52));
  if (GetParam().band24) registry().SetString("Band24LimitChannels", std::string(GetParam().band24));
  // This power is for 5 GHz only; the 2.4 GHz rows stay at 17.
  registry().SetInt("Band52LimitTxPower", 20);
  Start(Family::Brisel, &fields);
  ExpectRecords(this, mib()->chTable, GetParam().rows);
}

// A list that is given replaces the default one instead of adding to it: "14,15,3" does not name
// channel 1, so that record is 0. Position plays no part in the flags, since 38 gets 0x23 and 34
// gets 0x21 wherever they stand in the list.
INSTANTIATE_TEST_SUITE_P(
    Lists, RegistryListTest,
    ::testing::Values(
        ListCase{"Defaults", nullptr, nullptr,
                 {{0, 1, 0x2B, 17}, {0, 11, 0x2B, 17}, {0, 12, 0x21, 17}, {0, 13, 0x21, 17}, {0, 14, 0, 0},
                  {1, 36, 0x23, 20}, {1, 48, 0x23, 20}, {1, 52, 0x21, 20}, {1, 165, 0x21, 20}, {1, 145, 0, 0},
                  {1, 34, 0, 0}}},
        // "abc" reads as 0 and ends the list.
        ListCase{"AbcEndsTheList", "36,40,abc,52", nullptr, {{1, 36, 0x23, 20}, {1, 40, 0x23, 20}, {1, 52, 0, 0}}},
        // Blanks split the first token; numbers outside the band's list are ignored.
        ListCase{"BlanksAndStrangers", "34 38,200,12, 7", "14,15,3",
                 {{1, 34, 0x21, 20}, {1, 38, 0x23, 20}, {1, 12, 0x21, 20}, {1, 7, 0x21, 20}, {0, 14, 0x21, 17},
                  {0, 3, 0x2B, 17}, {0, 1, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpectrumTest, ASkuEventWithoutTheResetOptionTakesTheListsAndPlacesTheStagingRxon) {
  // A list of one channel makes the source easy to tell: the image gives 149 the flags 0x29 and
  // the list gives it 0x21.
  registry().SetString("Band52LimitChannels", std::string("149"));
  Start(Family::CalvexA);
  ASSERT_EQ(Ordinal(MIB_RESET_OPTION), 0u);
  for (const bool band24 : {true, false}) {
    RxOnParams rxon{};
    rxon.flags = band24 ? 1 : 0;
    // 99 is not a valid channel in either band, so the right answer can only come from the event
    // moving it.
    rxon.channel = 99;
    SetRxon(MIB_VL_RXON, rxon);
    const size_t ready = StatusCount(MMAC_STATUS_PHY_READY);
    ASSERT_EQ(Post(MMAC_EV_SKU), NDIS_STATUS_SUCCESS);
    // Bit 0 of the RXON flags selects 2.4 GHz, which gets channel 1; 5 GHz gets 36. That is so
    // even though the list names only 149, so the placement does not follow the list.
    EXPECT_EQ(Rxon(MIB_VL_RXON).channel, band24 ? 1 : 36);
    EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_READY), ready + 1);
  }
  // The image was not read: only the list's channel and the 2.4 GHz default list.
  EXPECT_EQ(EepFlags(1, 149), 0x21);
  // The image has 36 as 0x2B, so a 0 here proves that its entries were not used.
  EXPECT_EQ(EepFlags(1, 36), 0);
  EXPECT_EQ(EepFlags(0, 1), 0x2B);
}

TEST_F(SpectrumTest, ReloadRebuildsFromTheImageOrTheListsWithoutPhyReady) {
  Start(Family::Tolvar);
  const size_t ready = StatusCount(MMAC_STATUS_PHY_READY);
  // With the value gone, the check at the end can tell whether a reload writes the channel masks;
  // it must not.
  registry().Remove("ChannelMaskBand52");
  // A marker that only a rebuild of the record clears.
  Rec(1, 36).closeTime = 5;
  // The first word chooses the source: 1 reads the image and 2 reads the registry lists. Channel
  // 149 tells them apart, with 0x29 from the image and 0x21 from the default list.
  ASSERT_EQ(Set(OID_SV_RELOAD_CHANNELS, {1, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rec(1, 36).closeTime, 0u);
  EXPECT_EQ(EepFlags(1, 149), 0x29);  // from the image
  ASSERT_EQ(Set(OID_SV_RELOAD_CHANNELS, {2, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(EepFlags(1, 149), 0x21);  // the default registry list
  EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_READY), ready);
  EXPECT_EQ(RegistryInt("ChannelMaskBand52"), 0xFFFFFFFFu);
  EXPECT_EQ(Set(OID_SV_RELOAD_CHANNELS, {1, 0, 0}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 4u);
}

TEST_F(SpectrumTest, AKindThreeResetWithOptionOneRebuildsTheTable) {
  Start(Family::CalvexA);
  for (const ULONG option : {0u, 1u}) {
    Rec(1, 36).closeTime = 5;
    const size_t ready = StatusCount(MMAC_STATUS_PHY_READY);
    // The first field is the reset kind and the last the option. Only the option changes between
    // the two passes.
    const MsysResetRequest request{3, 0, option};
    // The request must be in the MIB before mmacAlMpReset, which takes no such argument itself.
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_SUCCESS);
    // The reset completes later, so the simulation is run in up to 500 steps until the upper MAC
    // has seen the completion.
    for (int ms = 0; ms < 500 && Upper().resetCompletes.empty(); ms++) Run(1000);
    ASSERT_FALSE(Upper().resetCompletes.empty());
    // Without this the second pass would find the first completion and check the table too early.
    Upper().resetCompletes.clear();
    EXPECT_EQ(Ordinal(MIB_RESET_OPTION), option);
    // Option 0 leaves the old table in place, with its marker of 5; option 1 rebuilds it.
    EXPECT_EQ(Rec(1, 36).closeTime, option ? 0u : 5u) << option;
    // The option doubles as the count: 0 adds no PHY ready and 1 adds one.
    EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_READY), ready + option) << option;
  }
}

// ---- Supported channels ---------------------------------------------------------------
std::vector<UCHAR> ChannelsRequest(ULONG band, ULONG type, UCHAR channel, size_t length) {
  // The filler shows later whether a refused call wrote into the data area. The length must be at
  // least 10, because the fields below are written without a check.
  std::vector<UCHAR> b(length, 0xEE);
  Put32(b, 0, band);
  Put32(b, 4, type);
  // Byte 8 is cleared and byte 9 names the channel, which only the types about a single channel
  // need; the list cases pass 0.
  b[8] = 0;
  b[9] = channel;
  return b;
}

// One request type with the size of its answer. The test derives both buffer lengths from the
// size, so a new case needs only the number of data bytes.
struct QueryCase {
  const char* name;
  ULONG band;
  ULONG type;
  UCHAR channel;
  ULONG data;   // bytes of the answer beside the 20
  UCHAR count;  // for lists; 0xFF: not a list
};

class SupportedChannelsTest : public SpectrumTest, public ::testing::WithParamInterface<QueryCase> {};

// The default image: 2.4 GHz 1-14 valid, active, listed, IBSS; 5 GHz 36-48 the same, 52-140
// valid, listed, radar (passive), 149-165 valid, active, listed.
TEST_P(SupportedChannelsTest, AnswersFitTheBufferOrAskForMore) {
  Start(Family::CalvexA);
  const QueryCase& c = GetParam();
  const size_t needed = c.data + kSupportedChannelsOverhead;
  // One byte too few must be refused with the exact size needed, nothing counted as written and
  // the data area untouched. The same request with that size must then succeed.
  ASSERT_EQ(Query(MMAC_CMD_SUPPORTED_CHANNELS, ChannelsRequest(c.band, c.type, c.channel, needed - 1)),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, needed);
  EXPECT_EQ(written_, 0u);
  EXPECT_EQ(buffer_[kSupportedChannelsData], 0xEE);
  ASSERT_EQ(Query(MMAC_CMD_SUPPORTED_CHANNELS, ChannelsRequest(c.band, c.type, c.channel, needed)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, needed);
  if (c.count != 0xFF) {
    EXPECT_EQ(buffer_[kSupportedChannelsCount], c.count);
  }
}

// In 5 GHz, 52-64 and 100-140 give 4 + 11 = 15 passive channels, and 36-48 and 149-165 give 4 + 5
// = 9 active ones. The lists return 1204 bytes of current information per channel, but type 10
// returns whole records of 2432 bytes. Fifteen passive channels therefore need 15 * 1204 + 20 =
// 18080 bytes.
INSTANTIATE_TEST_SUITE_P(
    Types, SupportedChannelsTest,
    ::testing::Values(QueryCase{"PassiveListed5", 1, 0, 0, 15 * 1204, 15},
                      QueryCase{"ActiveListed5", 1, 1, 0, 9 * 1204, 9}, QueryCase{"Valid24", 0, 2, 0, 14 * 1204, 14},
                      QueryCase{"NoData", 1, 3, 0, 0, 0xFF},
                      QueryCase{"Current", 1, 4, 36, 1204, 0xFF}, QueryCase{"CloseTime", 1, 5, 36, 8, 0xFF},
                      QueryCase{"Eeprom", 1, 6, 36, 4, 0xFF}, QueryCase{"Passive40", 1, 7, 0, 0, 0},
                      QueryCase{"Ibss5", 1, 9, 0, 4 * 1204, 4}, QueryCase{"OpenRecords5", 1, 10, 0, 24 * 2432, 24},
                      QueryCase{"OpenRecords24", 0, 10, 0, 14 * 2432, 14}, QueryCase{"Eeprom40", 1, 11, 40, 4, 0xFF},
                      QueryCase{"Type12", 1, 12, 0, 0, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpectrumTest, SupportedChannelsCopiesRecordsAndRefusesBandsAndChannelsOutsideTheTable) {
  Start(Family::CalvexA);
  // 24 bytes are the 20 of overhead and the 4 of the answer.
  ASSERT_EQ(Query(MMAC_CMD_SUPPORTED_CHANNELS, ChannelsRequest(1, 11, 40, 24)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(0, std::memcmp(buffer_.data() + kSupportedChannelsData, Rec(1, 40).eepromInfoFat, 4));
  // The records start with channel 1, so the first one in the answer is compared with that record.
  ASSERT_EQ(Query(MMAC_CMD_SUPPORTED_CHANNELS, ChannelsRequest(0, 10, 0, 20 + 14 * 2432)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(0, std::memcmp(buffer_.data() + kSupportedChannelsData, &Rec(0, 1), sizeof(MibChannelRecord)));
  // The bands are 2, one past the last, and 0xFFFFFFFF, which a signed comparison would take for
  // -1 and let through. Channel 255 is one past the last record of a band.
  for (const auto& request : {ChannelsRequest(2, 2, 0, 64), ChannelsRequest(0xFFFFFFFF, 2, 0, 64),
                              ChannelsRequest(1, 4, 255, 1300), ChannelsRequest(0, 6, 255, 64)}) {
    EXPECT_EQ(Query(MMAC_CMD_SUPPORTED_CHANNELS, request), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(buffer_[kSupportedChannelsData], 0xEE);
  }
  EXPECT_EQ(Set(MMAC_CMD_SUPPORTED_CHANNELS, ChannelsRequest(1, 4, 255, 1300)), STATUS_UNSUCCESSFUL);
  // A type-4 set needs the whole current information.
  EXPECT_EQ(Set(MMAC_CMD_SUPPORTED_CHANNELS, ChannelsRequest(1, 4, 36, 12 + 1203)), NDIS_STATUS_INVALID_LENGTH);
  // A set counts 12 bytes before its data, not the 20 of a query.
  EXPECT_EQ(needed_, 12u + 1204u);
  // A close time is 8 bytes, so 12 + 8 = 20 are needed and 19 is one short.
  EXPECT_EQ(Set(MMAC_CMD_SUPPORTED_CHANNELS, ChannelsRequest(1, 5, 36, 19)), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(SpectrumTest, ASetThatTakesAValidActiveChannelToPassiveTellsMeasurement) {
  Start(Family::CalvexA);
  // 149 goes from 0x29 to 0x21 and loses the active bit 0x08, which is posted. 52 was passive
  // before, so its change from 0x31 is not. 36 keeps 0x08 but loses bit 0x01, and that is posted
  // too. 40 gets the flags it already has.
  const struct {
    UCHAR channel;
    UCHAR newFlags;
    bool posted;
  } cases[] = {{149, 0x21, true}, {52, 0x21, false}, {36, 0x2A, true}, {40, 0x2B, false}};
  for (const auto& c : cases) {
    // Each case must see only its own event, because the checks below read the first entry.
    PostedEvents().clear();
    auto request = ChannelsRequest(1, 4, c.channel, 12 + 1204);
    // Starts from the channel's present information so that the flags byte is the only difference.
    std::memcpy(request.data() + 12, Rec(1, c.channel).currentInfo, 1204);
    request[12 + kChInfoFlags] = c.newFlags;
    ASSERT_EQ(Set(MMAC_CMD_SUPPORTED_CHANNELS, request), NDIS_STATUS_SUCCESS);
    // Counts the information taken in, without the 12 bytes before it.
    EXPECT_EQ(written_, 1204u);
    EXPECT_EQ(Flags(1, c.channel), c.newFlags);
    ASSERT_EQ(PostedCount(MMAC_EV_CHANNEL_GETS_PASSIVE), c.posted ? 1u : 0u) << int(c.channel);
    if (c.posted) {
      const auto& d = PostedEvents()[0].data;
      // This event has the band in bytes 0-3 and the channel in byte 4, unlike the power-change
      // event, which starts with the channel.
      EXPECT_EQ(Get32(d, 0), 1u);
      EXPECT_EQ(d[4], c.channel);
    }
  }
}

// ---- DFS pick and closed channels -------------------------------------------------------
std::vector<UCHAR> DfsRequest(ULONG band, USHORT channel) {
  std::vector<UCHAR> b(kDfsRequestLength, 0);
  Put32(b, kDfsBand, band);
  // A result that is neither success nor the expected failure, so a field the driver did not write
  // is noticed.
  Put32(b, kDfsResult, 0xAAAA);
  Put16(b, kDfsChannel, channel);
  return b;
}

TEST_F(SpectrumTest, DfsKeepsAnIbssChannelOrPicksOneByTheSystemTime) {
  EepromFields fields;
  fields.band52_mid[0] = {0x33, 15};  // 100: IBSS and radar
  Start(Family::CalvexA, &fields);
  ASSERT_EQ(Query(MMAC_CMD_DFS_CHANNEL, DfsRequest(1, 100)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get32(buffer_, kDfsResult), 0u);
  EXPECT_EQ(Get16(buffer_, kDfsChannel), 100);
  // Only a radar channel needs time for listening, so 100 gets the 60 while 36 to 48 get 0 below.
  EXPECT_EQ(Get32(buffer_, kDfsTuneTime), 60u);  // RadarTuneTime
  // 52 cannot start a network: one of 36, 40, 44, 48, 100 by the low byte of the time.
  const USHORT ibss[] = {36, 40, 44, 48, 100};
  for (int step = 0; step < 5; step++) {
    LARGE_INTEGER now;
    // The expected channel comes from the clock read just before the query, which works because
    // simulated time moves only when the test advances it.
    KeQuerySystemTime(&now);
    // A low byte of 7, for example, gives 7 % 5 = 2, which is channel 44.
    const USHORT expected = ibss[(now.QuadPart & 0xFF) % 5];
    ASSERT_EQ(Query(MMAC_CMD_DFS_CHANNEL, DfsRequest(1, 52)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Get32(buffer_, kDfsResult), 0u);
    EXPECT_EQ(Get16(buffer_, kDfsChannel), expected);
    EXPECT_EQ(Get32(buffer_, kDfsTuneTime), expected == 100 ? 60u : 0u);
    // One tick moves the choice to the next channel of the list, so the passes reach different
    // channels. At the wrap of the low byte from 255 to 0 both values give 36.
    sched::AdvanceBy(1);
  }
  EXPECT_EQ(Query(MMAC_CMD_DFS_CHANNEL, DfsRequest(2, 1)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Query(MMAC_CMD_DFS_CHANNEL, DfsRequest(1, 255)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Query(MMAC_CMD_DFS_CHANNEL, std::vector<UCHAR>(15, 0)), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(SpectrumTest, DfsFailsInTheRequestWhenNoChannelOfTheBandCanStartANetwork) {
  EepromFields fields;
  // Only the low entries have the IBSS bit in the default image, so clearing it there leaves the
  // whole band without a channel that can start a network.
  for (auto& c : fields.band52_low) c.flags &= static_cast<uint8_t>(~0x02);
  Start(Family::Tolvar, &fields);
  // The query itself succeeds and the failure stands in the result field, so a caller has to check
  // both. The channel field keeps the 36 that was asked for.
  ASSERT_EQ(Query(MMAC_CMD_DFS_CHANNEL, DfsRequest(1, 36)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get32(buffer_, kDfsResult), static_cast<ULONG>(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(Get16(buffer_, kDfsChannel), 36);
}

struct CloseCase {
  const char* name;
  ULONG minutes;
  bool reopens;
};

class CloseChannelTest : public SpectrumTest, public ::testing::WithParamInterface<CloseCase> {};

// A channel closed after radar is not valid after a rebuild of the current information,
// and reopens at the first 10 s tick RadarCloseChanTime minutes on.
TEST_P(CloseChannelTest, AClosedChannelReopensAtTheFirstTickAfterItsTime) {
  registry().SetInt("RadarCloseChanTime", GetParam().minutes);
  Start(Family::CalvexA);
  LARGE_INTEGER closedAt;
  KeQuerySystemTime(&closedAt);
  // Type 5 sets the close time: 12 bytes and then the 8-byte system time.
  auto request = ChannelsRequest(1, 5, 52, 20);
  std::memcpy(request.data() + 12, &closedAt.QuadPart, 8);
  ASSERT_EQ(Set(MMAC_CMD_SUPPORTED_CHANNELS, request), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Set(MMAC_CMD_SPECTRUM_RESET, std::vector<UCHAR>(4, 0)), NDIS_STATUS_SUCCESS);  // refills the current info
  EXPECT_EQ(Flags(1, 52) & CHANNEL_FLAG_VALID, 0);
  // With 0 minutes there is no period to wait for, so 2 is used just to give the loop a time over
  // which nothing may reopen.
  const sched::Ticks limit = static_cast<sched::Ticks>(GetParam().minutes ? GetParam().minutes : 2) * 60 * sched::kTicksPerSecond;
  sched::Ticks reopened = 0;
  // closedAt is system time, so the epoch is taken off to compare it with the scheduler's clock.
  // The extra 30 s leave room for the tick that follows the limit.
  while (sched::Now() < closedAt.QuadPart - platform::kSystemTimeEpoch + limit + 30 * sched::kTicksPerSecond) {
    sched::AdvanceMs(500);
    sched::RunPending();
    // Only the first sight of the valid flag is kept, so later passes do not move the time.
    if (!reopened && (Flags(1, 52) & CHANNEL_FLAG_VALID)) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      reopened = now.QuadPart - closedAt.QuadPart;
    }
  }
  if (!GetParam().reopens) {
    EXPECT_EQ(reopened, 0);
    // Without a reopening the recorded time stays, which is what keeps the channel closed.
    EXPECT_NE(Rec(1, 52).closeTime, 0u);
    return;
  }
  EXPECT_GE(reopened, limit);
  // The tick may come up to 10 s after the limit and the loop looks every half second, so one
  // minute reopens the channel between 60 and 70.5 s.
  EXPECT_LT(reopened, limit + 10 * sched::kTicksPerSecond + sched::kTicksPerSecond / 2);
  EXPECT_EQ(Rec(1, 52).closeTime, 0u);
  // The channel gets all its EEPROM flags back, not just the valid one.
  EXPECT_EQ(Flags(1, 52), EepFlags(1, 52));
}

INSTANTIATE_TEST_SUITE_P(Times, CloseChannelTest,
                         ::testing::Values(CloseCase{"OneMinute", 1, true}, CloseCase{"NoTimerAtZero", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A close time near the top of the clock must not wrap into "long past" at the tick.
TEST_F(SpectrumTest, ACloseTimeAtTheTopOfTheClockKeepsTheChannelClosed) {
  registry().SetInt("RadarCloseChanTime", 1);
  Start(Family::CalvexA);
  // Only 5 below the largest 64-bit value: adding the minute to it would wrap to a small number,
  // and the channel would seem due at once.
  const ULONG64 closedAt = ~0ull - 5;
  auto request = ChannelsRequest(1, 5, 52, 20);
  std::memcpy(request.data() + 12, &closedAt, 8);
  ASSERT_EQ(Set(MMAC_CMD_SUPPORTED_CHANNELS, request), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Set(MMAC_CMD_SPECTRUM_RESET, std::vector<UCHAR>(4, 0)), NDIS_STATUS_SUCCESS);
  // 24 steps of 500 ms make 12 s, enough to pass one 10 s tick.
  for (int i = 0; i < 24; i++) {
    sched::AdvanceMs(500);
    sched::RunPending();
  }
  EXPECT_EQ(Rec(1, 52).closeTime, closedAt);
  EXPECT_EQ(Flags(1, 52) & CHANNEL_FLAG_VALID, 0);
}

TEST_F(SpectrumTest, TheDiagnosticTableIsTheWholeTableBehindItsHeader) {
  Start(Family::Brisel);
  ASSERT_EQ(Query(OID_SV_CHANNEL_TBL, std::vector<UCHAR>(kChannelTableDumpLength - 1)), NDIS_STATUS_INVALID_LENGTH);
  // 40 bytes of header and 2 bands of 255 records of 2432 bytes: 40 + 510 * 2432 = 1240360.
  EXPECT_EQ(needed_, 1240360u);
  ASSERT_EQ(Query(OID_SV_CHANNEL_TBL, std::vector<UCHAR>(kChannelTableDumpLength)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 1240360u);
  // The header gives the number of bands at offset 0 and the record size at offset 8.
  EXPECT_EQ(Get32(buffer_, 0), 2u);
  EXPECT_EQ(Get32(buffer_, 8), 2432u);
  // Band 1 starts after the 255 records of band 0 and a channel's number is its index, so channel
  // 36 is record 291 and begins at 40 + 291 * 2432 = 707752.
  EXPECT_EQ(0, std::memcmp(buffer_.data() + 40 + (255 + 36) * 2432, &Rec(1, 36), 2432));
}

}  // namespace
}  // namespace mmactest
