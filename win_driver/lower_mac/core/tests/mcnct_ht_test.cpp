// HT fields and the 40 MHz decision over a test channel table, receive chains, SM power
// save, the peers' HT action frames, and the U-APSD record.
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {
namespace {

using namespace sim::ucode::cmd;

// Checks how access-point elements, registry settings and the adapter image become RXON flags,
// receive chains, station flags, SM power save and the U-APSD record. Registry and image values
// are set before Start(), because the bring-up reads them, while ordinals and channel table
// entries are changed after it so that the bring-up cannot overwrite them. HtAp() supplies an
// access point that the tests alter and pass to Connect(). Results are read from the model's RXON
// and station 0 and from the driver's ordinals, and later steps are driven by events or commands.
class McnctHtTest : public McnctTest {
 protected:
  // Defaults to an HT access point with WMM on 5 GHz channel 36; for band 0 the record's 2.4 GHz
  // rates and ERP element stay.
  static ApRecord HtAp(ULONG band = 1, UCHAR channel = 36) {
    ApRecord ap;
    ap.band = band;
    ap.channel = channel;
    ap.ht = true;
    ap.wmm = true;
    if (band == 1) {
      // Rates count in 500 kb/s with the top bit marking a basic rate: 0x8C is basic 12, so 6
      // Mb/s, and 0x6C is 108, so 54 Mb/s. These eight OFDM rates fit one element, so the extended
      // list is emptied, and ERP is dropped because it belongs to 2.4 GHz.
      ap.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
      ap.extendedRates.clear();
      ap.erp = -1;
    }
    return ap;
  }
  // Gives the reported SM power save values in posting order. At most four bytes are copied into a
  // zeroed word, so shorter data reads as a small little-endian number.
  std::vector<ULONG> SmReports() {
    std::vector<ULONG> out;
    for (const auto& d : StatusData(MMAC_STATUS_MIMO_PS_ACTION)) {
      ULONG v = 0;
      std::memcpy(&v, d.data(), std::min<size_t>(4, d.size()));
      out.push_back(v);
    }
    return out;
  }
  NDIS_STATUS Rlc(ULONG word, ULONG flag) {
    const ULONG w[2] = {word, flag};
    return Command(OID_SV_RLC_PARAMETERS, w, sizeof(w));
  }
  // Builds the full-length command: peer address in bytes 0 to 5, category, action and value in 6
  // to 8, and the frame's body length as a word at 12. The body length is only a field, so a test
  // can vary it without making the command itself too short.
  NDIS_STATUS HtAction(const Mac& peer, UCHAR category, UCHAR action, UCHAR value, ULONG bodyLength) {
    UCHAR a[kHtActionLength] = {};
    std::memcpy(a, peer.data(), 6);
    a[6] = category;
    a[7] = action;
    a[8] = value;
    std::memcpy(a + 12, &bodyLength, 4);
    return Command(MMAC_CMD_HT_ACTION_RECEIVED, a, sizeof(a));
  }
};

class MimoModeTest : public McnctHtTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(MimoModeTest, InitialSmPowerSaveFollowsTheRegistryMode) {
  registry().SetInt("MIMOPowerSaveMode", GetParam());
  Start(Family::CalvexA);
  // Indexed by registry mode. The results use the 802.11 coding, 0 static, 1 dynamic and 3
  // disabled, so modes 0 and 3 both start out disabled.
  const ULONG expected[4] = {3, 0, 1, 3};
  EXPECT_EQ(Ordinal(MIB_SM_POWER_SAVE), expected[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Modes, MimoModeTest, ::testing::Values(0u, 1u, 2u, 3u));

// The adapter's MCS set: one stream per transmit antenna, none without 802.11n.
struct McsCase {
  const char* name;
  Family family;
  // Eight bits per spatial stream: 0xFF is MCS 0-7 for one stream, 0xFFFF two streams, 0xFFFFFF
  // three.
  ULONG mcs;
};
class AdapterMcsTest : public McnctHtTest, public ::testing::WithParamInterface<McsCase> {};

TEST_P(AdapterMcsTest, AdapterMcsSetFollowsTheTransmitAntennas) {
  Start(GetParam().family);
  EXPECT_EQ(Ordinal(MIB_HT_SUPPORTED), GetParam().mcs);
}

INSTANTIATE_TEST_SUITE_P(Families, AdapterMcsTest,
                         ::testing::Values(McsCase{"Brisel", Family::Brisel, 0}, McsCase{"Tolvar", Family::Tolvar, 0xFFFF},
                                           McsCase{"CalvexA", Family::CalvexA, 0xFF},
                                           McsCase{"CalvexB", Family::CalvexB, 0xFFFFFF},
                                           McsCase{"CalvexC", Family::CalvexC, 0xFF}),
                         [](const auto& i) { return std::string(i.param.name); });

struct FatCase {
  const char* name;
  Family family;
  ULONG band;
  UCHAR channel;
  const char* widthKey;  // registry value set to 1 (none: defaults)
  UCHAR capInfo;
  UCHAR secondary;    // the AP's secondary channel offset: 1 above, 3 below
  int invalidRecord;  // this 40 MHz record of the 5 GHz band in the image loses its valid bit
  // Whether the RXON, the station and the width ordinal should all end up at 40 MHz.
  bool allowed;
};
class FatDecisionTest : public McnctHtTest, public ::testing::WithParamInterface<FatCase> {};

// 40 MHz over the table the spectrum service built from the image's 40 MHz records: a
// 5 GHz record pairs its channel upwards with the one 4 above (36 side 1, 40 side 3); 2.4
// GHz channels 5-7 take either side.
TEST_P(FatDecisionTest, FortyMegahertzFollowsTheImagesRecords) {
  const FatCase& c = GetParam();
  if (c.widthKey) registry().SetInt(c.widthKey, 1);
  // The 5 GHz rows without a key still get 40 MHz enabled, so their outcome depends on the image
  // and the access point. A 2.4 GHz row without a key keeps the default, which is how the
  // not-allowed case works.
  if (c.band == 1 && !c.widthKey) registry().SetInt("ChannelWidth52", 1);
  sim::device::EepromFields image;
  if (c.invalidRecord >= 0) image.fat52[c.invalidRecord].flags &= static_cast<uint8_t>(~CHANNEL_FLAG_VALID);
  Start(c.family, &image);
  ApRecord ap = HtAp(c.band, c.channel);
  ap.htCapInfo = c.capInfo;
  // Bit 2 permits any width and the low two bits give the side, so above is 0x05 and below is
  // 0x07.
  ap.htSecondary = static_cast<UCHAR>(0x04 | c.secondary);
  Connect(kConnectionKindInfrastructure, ap, true);
  EXPECT_EQ((ModelRxOn().flags & kRxOnFlagFat) != 0, c.allowed);
  if (c.allowed) {
    // The side is compared only when 40 MHz is in use, as the expected value has no meaning
    // otherwise.
    EXPECT_EQ((ModelRxOn().flags & kRxOnFlagExtensionBelow) != 0, c.secondary == 3);
  }
  ASSERT_EQ(Model().Stations().count(0), 1u);
  const auto& s = Model().Stations().at(0);
  EXPECT_EQ((s.flags & kStaFlagFat) != 0, c.allowed);
  EXPECT_EQ((s.rate & kStaRateFat) != 0, c.allowed);
  // The same decision has to appear in the RXON flags, the station's flags, its rate word and this
  // ordinal; a mismatch would have the parts work at different widths.
  EXPECT_EQ(Ordinal(MIB_TX_CHANNEL_WIDTH), c.allowed ? 1u : 0u);
}

// The rows come close in pairs, so that one input decides each. Capability 0x6C is 0x6E without
// bit 1, the 20/40 support bit. Clearing record 0 refuses the very channel 36 setup that the first
// row allows. At 2.4 GHz, channel 6 works below and channel 2 only above, while the Tolvar row is
// refused even with the width key set.
INSTANTIATE_TEST_SUITE_P(
    Image, FatDecisionTest,
    ::testing::Values(FatCase{"LowerOfAPairAbove", Family::CalvexC, 1, 36, nullptr, 0x6E, 1, -1, true},
                      FatCase{"UpperOfAPairBelow", Family::CalvexC, 1, 40, nullptr, 0x6E, 3, -1, true},
                      FatCase{"UpperOfAPairAbove", Family::CalvexC, 1, 40, nullptr, 0x6E, 1, -1, false},
                      FatCase{"LowerOfAPairBelow", Family::CalvexC, 1, 36, nullptr, 0x6E, 3, -1, false},
                      FatCase{"RecordInvalid", Family::CalvexC, 1, 36, nullptr, 0x6E, 1, 0, false},
                      FatCase{"RadarPair", Family::CalvexB, 1, 52, nullptr, 0x6E, 1, -1, true},
                      FatCase{"ApWithout40", Family::CalvexC, 1, 36, nullptr, 0x6C, 1, -1, false},
                      FatCase{"Tolvar24", Family::Tolvar, 0, 6, "ChannelWidth24", 0x6E, 1, -1, false},
                      FatCase{"Calvex24EitherSideBelow", Family::CalvexA, 0, 6, "ChannelWidth24", 0x6E, 3, -1, true},
                      FatCase{"Calvex24LowAbove", Family::CalvexA, 0, 2, "ChannelWidth24", 0x6E, 1, -1, true},
                      FatCase{"Calvex24LowBelow", Family::CalvexA, 0, 2, "ChannelWidth24", 0x6E, 3, -1, false},
                      FatCase{"Calvex24NotAllowed", Family::CalvexA, 0, 6, nullptr, 0x6E, 1, -1, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(McnctHtTest, WidthChangeOfTheActiveApIsReported) {
  Start(Family::CalvexC);
  Connect(kConnectionKindInfrastructure, HtAp(), true);
  ASSERT_NE(ModelRxOn().flags & kRxOnFlagFat, 0u);
  ClearRecords();
  ApRecord narrow = HtAp();
  // Zero removes both the secondary channel and the any-width bit, turning the access point into a
  // 20 MHz one.
  narrow.htSecondary = 0x00;
  ASSERT_EQ(Beacon(MIB_VL_ACTIVE_BEACON, narrow), NDIS_STATUS_SUCCESS);
  // Storing the beacon and announcing the change are separate steps; the announcement makes the
  // service evaluate the stored beacon.
  ASSERT_EQ(Command(MMAC_CMD_BSS_ACTIVE_ENTRY_CHANGED, narrow.bssid.data(), 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusData(MMAC_STATUS_CHANNEL_WIDTH_ACTION), (std::vector<std::vector<UCHAR>>{{0}}));
  // The change goes out as the associated form of the RXON, not a full one, followed by the U-APSD
  // record.
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOnAssoc, kApsd}));
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagWidthMask, 0u);
}

TEST_F(McnctHtTest, PrimaryChannelOfTheApIsFollowedWhenValid) {
  Start(Family::CalvexC);
  ApRecord ap = HtAp();
  // The beacon is still sent for channel 36, so ending up on 40 shows that the HT Operation
  // element decides.
  ap.htPrimary = 40;
  Connect(kConnectionKindInfrastructure, ap, true);
  EXPECT_EQ(ModelRxOn().channel, 40);
}

TEST_F(McnctHtTest, PrimaryChannelInvalidForTheBandIsNotFollowed) {
  Start(Family::CalvexC);
  // This has to follow Start(), which builds the table, and precede the connect, which consults
  // it.
  mibChTlbGetChannelInfo(mib()->chTable, 1, 40)->currentInfo[1] = 0;
  ApRecord ap = HtAp();
  ap.htPrimary = 40;
  Connect(kConnectionKindInfrastructure, ap, true);
  EXPECT_EQ(ModelRxOn().channel, 36);
  ap.htPrimary = 200;  // not a channel of the table at all
  ASSERT_EQ(Beacon(MIB_VL_ACTIVE_BEACON, ap), NDIS_STATUS_SUCCESS);
  mibChTlbGetChannelInfo(mib()->chTable, 1, 200)->currentInfo[1] = 0;
  ASSERT_EQ(Command(MMAC_CMD_BSS_ACTIVE_ENTRY_CHANGED, ap.bssid.data(), 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().channel, 36);
}

class ExtensionOffsetTest : public McnctHtTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(ExtensionOffsetTest, OffsetTwoMarksTheExtensionBelowInANewRxOn) {
  registry().SetInt("ExtensionChannelOffset", GetParam());
  Start(Family::CalvexA);
  ApRecord legacy;  // no HT elements: the new RXON's HT part stays
  legacy.band = 1;
  legacy.channel = 36;
  Connect(kConnectionKindInfrastructure, legacy, true);
  // The access point has no HT elements that could set the side, so the flag can only come from
  // the registry value; 2 sets it and 1 does not.
  EXPECT_EQ((ModelRxOn().flags & kRxOnFlagExtensionBelow) != 0, GetParam() == 2);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ExtensionOffsetTest, ::testing::Values(1u, 2u));

TEST_F(McnctHtTest, SetUpWithATableThatForbidsHtLeavesHtOff) {
  registry().SetInt("IEEE11nMode", 1);
  sim::device::EepromFields image;
  image.channel_table_bands = 0x33;  // no HT bit
  Start(Family::CalvexC, &image);
  // The registry sets the mode to 1, but the channel table's missing HT bit overrides it.
  EXPECT_EQ(Ordinal(MIB_HT_MODE), 0u);
}

struct ChainCase {
  const char* name;
  ULONG word;
  // Two 2-bit counts, in bits 10-11 and 12-13: 0x1400 is one and one, 0x2800 two and two, 0x3C00
  // three and three.
  USHORT counts;  // bits 10-13 of the RXON word
};
class ChainCapTest : public McnctHtTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainCapTest, CountsAreCappedByTheValidChains) {
  Start(Family::CalvexA);
  ASSERT_EQ(Rlc(GetParam().word, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().rxChain & 0x3C00, GetParam().counts);
  // Bits 1 to 3 name the chains and must reach the RXON unchanged; only the counts follow from
  // them.
  EXPECT_EQ(ModelRxOn().rxChain & 0xE, GetParam().word & 0xE);
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainCapTest,
                         ::testing::Values(ChainCase{"ChainA", 0x2, 0x1400}, ChainCase{"ChainsAB", 0x6, 0x2800},
                                           ChainCase{"AllThree", 0xE, 0x3C00}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(McnctHtTest, DiagnosticChainsWithoutChainsTakeEveryChainAndQueryTheSentWord) {
  Start(Family::CalvexC);
  // Word 0x1 has none of the chain bits 1 to 3 set, so the service falls back to every chain.
  ASSERT_EQ(Rlc(0x1, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_RLC_DEFAULT_CHAINS), 1u);
  EXPECT_EQ(Ordinal(MIB_ACTIVE_RX_CHAINS) & 0xF, 0xFu);
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagDiagnosticChains, kRxOnFlagDiagnosticChains);
  ULONG words[2] = {};
  ULONG written = 0, needed = 0;
  ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_RLC_PARAMETERS, words, sizeof(words), &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 8u);
  // The query answers with the chain word of the RXON the microcode holds, with bit 0 set in
  // addition.
  EXPECT_EQ(words[0], static_cast<ULONG>(ModelRxOn().rxChain) | 1);
  EXPECT_EQ(words[1], 1u);
  // The same query without a place for the written length is refused.
  EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_RLC_PARAMETERS, words, sizeof(words), nullptr, &needed),
            NDIS_STATUS_INVALID_DATA);
}

TEST_F(McnctHtTest, SmPowerSaveFollowsChainsAndCamStateUntilForced) {
  Start(Family::CalvexC);
  ApRecord ap = HtAp();
  // Set before connecting, because SM power save is already worked out on the way to association.
  SetOrdinal(MIB_RLC_CAM_STATE, 0);
  Connect(kConnectionKindInfrastructure, ap, true);  // MCS 8-15: two streams
  // From 3 (mode 0) to dynamic: several chains, not continuously awake.
  EXPECT_EQ(Ordinal(MIB_SM_POWER_SAVE), 1u);
  EXPECT_EQ(SmReports(), (std::vector<ULONG>{1}));
  // Calibration numbers chains from bit 0, the RXON from bit 1, so 0x3 becomes 0x6 there.
  SetOrdinal(MIB_CHAIN_NOISE_RX_CHAINS, 0x3);
  ASSERT_EQ(Raise(MMAC_EV_ANTENNA_STATUS), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_SM_POWER_SAVE), 1u);
  EXPECT_EQ(ModelRxOn().rxChain & 0xE, 0x6);  // the chains calibration found
  SetOrdinal(MIB_RLC_CAM_STATE, 1);
  ASSERT_EQ(Raise(MMAC_EV_CAM_POWER_STATE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_SM_POWER_SAVE), 3u);
  // The records were not cleared, so the list is cumulative: the antenna event left the value at 1
  // and added no report, while the change to 3 added one.
  EXPECT_EQ(SmReports(), (std::vector<ULONG>{1, 3}));

  // Forced to static: the RXON word follows and nothing else changes it.
  ClearRecords();
  const ULONG forced = 0;
  ASSERT_EQ(Command(OID_ZWLAN_SEND_MIMO_PS_HT_ACTION, &forced, sizeof(forced)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SmReports(), (std::vector<ULONG>{0}));
  EXPECT_EQ(Cs()->forcedSmPowerSave, 1);
  EXPECT_EQ(Cs()->rxChainMode, 0u);
  SetOrdinal(MIB_RLC_CAM_STATE, 0);
  // The same change of CAM state would have selected dynamic before; with the forced flag set it
  // has no effect.
  ASSERT_EQ(Raise(MMAC_EV_CAM_POWER_STATE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_SM_POWER_SAVE), 0u);
  // A value that would leave the RXON no receive chain is refused.
  ClearRecords();
  const ULONG bad = 2;
  EXPECT_EQ(Command(OID_ZWLAN_SEND_MIMO_PS_HT_ACTION, &bad, sizeof(bad)), NDIS_STATUS_INVALID_DATA);
  EXPECT_TRUE(Model().Log().empty());
  EXPECT_EQ(Ordinal(MIB_SM_POWER_SAVE), 0u);
}

struct ActionCase {
  const char* name;
  UCHAR category, action, value;
  ULONG bodyLength;
  NDIS_STATUS status;
  int peerSm;   // -1: unchanged
  int width;    // -1: unchanged
  // Independent of the status: a frame can fail and still be posted to the neighbours.
  bool posted;
};
class HtActionTest : public McnctHtTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(HtActionTest, PeerActionFrames) {
  const ActionCase& c = GetParam();
  Start(Family::CalvexC);
  Connect(kConnectionKindInfrastructure, HtAp(), true);
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kApAddress.data(), 0, &record), NDIS_STATUS_SUCCESS);
  auto* info = static_cast<MmacStationInfo*>(record);
  // 9 is none of the values the service stores, 0, 1 or 3, so an untouched field can be
  // recognised.
  info->peerSmPowerSave = 9;
  info->txWidth = 0;
  // Connecting to this access point may have set the width to 40 MHz; starting from 0 makes a
  // change to 1 visible.
  SetOrdinal(MIB_TX_CHANNEL_WIDTH, 0);
  ClearRecords();
  EXPECT_EQ(HtAction(kApAddress, c.category, c.action, c.value, c.bodyLength), c.status);
  EXPECT_EQ(info->peerSmPowerSave, c.peerSm < 0 ? 9 : c.peerSm);
  EXPECT_EQ(Ordinal(MIB_TX_CHANNEL_WIDTH), c.width < 0 ? 0u : static_cast<ULONG>(c.width));
  EXPECT_EQ(PostedCount(MMAC_EV_STATION_UPDATED), c.posted ? 1u : 0u);
}

constexpr NDIS_STATUS kFail = STATUS_UNSUCCESSFUL;
// In the SM power save value, bit 0 enables it and bit 1 selects dynamic, so 0 gives 3 (disabled),
// 1 gives 0 (static) and 3 gives 1 (dynamic). A foreign category or a wrong SM body length fails
// without an event. A bad width value fails but is still posted, and an unknown action succeeds,
// changes nothing and is posted.
INSTANTIATE_TEST_SUITE_P(
    Frames, HtActionTest,
    ::testing::Values(ActionCase{"OtherCategory", 8, 0, 1, 3, kFail, -1, -1, false},
                      ActionCase{"WidthTo40", 7, 0, 1, 3, 0, -1, 1, true},
                      ActionCase{"WidthBadValue", 7, 0, 2, 3, kFail, -1, -1, true},
                      ActionCase{"SmDisabled", 7, 1, 0, 3, 0, 3, -1, true},
                      ActionCase{"SmStatic", 7, 1, 1, 3, 0, 0, -1, true},
                      ActionCase{"SmDynamic", 7, 1, 3, 3, 0, 1, -1, true},
                      ActionCase{"SmFourBytesDynamicFromBit1", 7, 1, 3, 4, 0, 1, -1, true},
                      ActionCase{"SmFourBytesStatic", 7, 1, 1, 4, 0, 0, -1, true},
                      ActionCase{"SmOtherLength", 7, 1, 1, 5, kFail, -1, -1, false},
                      ActionCase{"OtherAction", 7, 5, 1, 3, 0, -1, -1, true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(McnctHtTest, ActionOfAnUnknownPeerFailsButIsStillPosted) {
  Start(Family::CalvexC);
  // Without a connect there is no station record for the peer, so a width frame that would succeed
  // for a known station fails here.
  EXPECT_EQ(HtAction(kPeerAddress, 7, 0, 1, 3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(PostedCount(MMAC_EV_STATION_UPDATED), 1u);
}

// ---- U-APSD ------------------------------------------------------------------------------

class McnctApsdTest : public McnctHtTest {
 protected:
  // Reads the driver's stored copy of the record, under the table lock; Model().ApsdRecord() shows
  // the copy the microcode received, and the two can be compared.
  std::array<uint32_t, 7> Stored() {
    std::array<uint32_t, 7> w{};
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_APSD_PARAMS, sizeof(w), w.data()), NDIS_STATUS_SUCCESS);
    return w;
  }
};

TEST_F(McnctApsdTest, TriggerQueuesGiveTheTidMaskAndBestTid) {
  registry().SetInt("TGeEnableBits", 0x10);
  registry().SetInt("ApsdTriggerMode", 3);
  registry().SetInt("ApsdTriggerQueues", 0x5);
  Start(Family::CalvexA);
  // Two queue bits are set in 0x5, and each contributes two TIDs: the mask 0xC6 has bits 1, 2, 6
  // and 7.
  EXPECT_EQ(Stored(), (std::array<uint32_t, 7>{0, 0x6, 0x6, 0xC6, 5, 0, 3000}));
}

TEST_F(McnctApsdTest, WithoutTheEnableBitTheRecordIsTheUnassociatedForm) {
  registry().SetInt("TGeEnableBits", 0);
  Start(Family::Tolvar);
  EXPECT_EQ(Stored(), (std::array<uint32_t, 7>{0, 0, 0, 255, 0, 0, 0}));
  // The unassociated record is also sent, and the microcode's copy matches the stored one.
  EXPECT_EQ(Model().ApsdRecord()->words, Stored());
}

TEST_F(McnctApsdTest, AssociatedRxOnCarriesTheRecordAndDeepSleepStopsIt) {
  registry().SetInt("TGeEnableBits", 0x10);
  registry().SetInt("ApsdTriggerMode", 1);
  registry().SetInt("ApsdPeriod", 30000);
  Start(Family::CalvexC);
  // Set between bring-up and connect, so the associated RXON is the first to carry the enabled
  // record.
  SetOrdinal(MIB_APSD_ENABLED, 1);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  EXPECT_EQ(Model().ApsdRecord()->words, (std::array<uint32_t, 7>{3, 15, 12, 15, 6, 30000, 3000}));
  // The QoS service switches U-APSD on.
  UCHAR request[kApsdRequestLength] = {1, 0x0A};
  const ULONG period = 20000;
  // The period sits at byte 8 of the request and replaces the registry's 30000 in word 5 of the
  // record.
  std::memcpy(request + 8, &period, 4);
  ClearRecords();
  ASSERT_EQ(Command(MMAC_CMD_APSD, request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().ApsdRecord()->words, (std::array<uint32_t, 7>{3, 15, 12, 15, 5, 20000, 3000}));
  // Deep sleep 1: its own record, then RXONs go without one until the next reset.
  const ULONG mode = 1;
  ASSERT_EQ(Command(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, &mode, sizeof(mode)), NDIS_STATUS_SUCCESS);
  // 0x11 is bit 4, the deep sleep mark, together with bit 0.
  EXPECT_EQ(Model().ApsdRecord()->words[0], 0x11u);
  ClearRecords();
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  // Elsewhere an RXON update is followed by a U-APSD command; its absence here shows that deep
  // sleep holds it back.
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOnAssoc}));
  // Another mode clears bit 4 of the stored record and sends it.
  const ULONG awake = 0;
  ASSERT_EQ(Command(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, &awake, sizeof(awake)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Stored()[0] & 0x10u, 0u);
  EXPECT_EQ(Ordinal(MIB_APSD_CMD_FLAGS), 0u);
}

TEST_F(McnctApsdTest, TriggerModeThreeWithoutQueuesClearsTheEnableBit) {
  registry().SetInt("TGeEnableBits", 0x10);
  registry().SetInt("ApsdTriggerMode", 3);
  registry().SetInt("ApsdTriggerQueues", 0);
  Start(Family::CalvexB);
  SetOrdinal(MIB_APSD_ENABLED, 1);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  // Bit 0 stays clear although U-APSD is enabled both in the registry and in the ordinal, because
  // mode 3 has no queue to trigger on. The TID mask then falls back to 0xFF, as in the
  // unassociated form.
  EXPECT_EQ(Model().ApsdRecord()->words[0] & 1u, 0u);
  EXPECT_EQ(Model().ApsdRecord()->words[3], 0xFFu);
}

}  // namespace
}  // namespace mmactest
