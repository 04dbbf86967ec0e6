// The RXON sender (full, associated, second context, refusals, diagnostic override,
// operation mode, timing, noisy platform) and the stations of a connection.
#include "platform/ndis/miniport.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {
namespace {

using namespace sim::ucode::cmd;

class McnctRxOnTest : public McnctTest {
 protected:
  // The records are cleared last, so a test's expected log holds only the commands it causes
  // itself, not those of start and association.
  void Connected(Family family = Family::CalvexA, const ApRecord& ap = ApRecord{}, bool ht = false) {
    Start(family);
    Connect(kConnectionKindInfrastructure, ap, ht);
    ASSERT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
    ClearRecords();
  }
  // Calls the sender directly, inside a flow. An associated value of 1 asks for an associated
  // update; context 0 is the main RXON and context 1 the one prepared in MIB_VL_PAN_RXON.
  NDIS_STATUS Send(UCHAR associated, UCHAR reset, ULONG context) {
    return InFlow([&](FlowContext* flow) {
      return mCnctUtilSendRxOnCmd(mib(), flow, &Cs()->head, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, associated,
                                  reset, context);
    });
  }
  // Copies the prepared RXON, lets the caller change it and writes the whole structure back.
  // Nothing is sent here: the change reaches the microcode only with a later Send or RXON event.
  void EditPrepared(const std::function<void(RxOnParams&)>& edit, ULONG slot = MIB_VL_RXON) {
    RxOnParams r = Prepared(slot);
    edit(r);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), slot, sizeof(r), &r), NDIS_STATUS_SUCCESS);
  }
};

// A protection change in the beacon fits an associated update, while a changed channel does not:
// the sender refuses it and the microcode stays on channel 6.
TEST_F(McnctRxOnTest, AssociatedUpdateCarriesBeaconChangesAndIsRefusedForOtherFields) {
  Connected();
  // The AP starts protecting: the active entry's beacon changes, an associated update goes.
  ApRecord ap;
  ap.erp = 0x02;
  ASSERT_EQ(Beacon(MIB_VL_ACTIVE_BEACON, ap), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Command(MMAC_CMD_BSS_ACTIVE_ENTRY_CHANGED, ap.bssid.data(), 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOnAssoc, kApsd}));
  // The first was the one of the calibration's default receive chains at association.
  EXPECT_EQ(Model().ContextOf(0).associatedUpdates, 2u);
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagProtection, kRxOnFlagProtection);
  EXPECT_EQ(StatusData(ADL_SV_STATUS_SV_RXON_SUCCESS), (std::vector<std::vector<UCHAR>>{std::vector<UCHAR>(8, 0)}));
  EXPECT_EQ(PostedCount(MMAC_EV_STATION_UPDATED), 1u);

  // A channel change cannot go as an associated update: refused, nothing sent.
  ClearRecords();
  EditPrepared([](RxOnParams& r) { r.channel = 1; });
  EXPECT_EQ(Send(1, 0, 0), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Model().Log().empty());
  EXPECT_EQ(ModelRxOn().channel, 6);
}

// Capability 0x0002 has the IBSS bit set and the ESS bit clear. ERP 0x02 in an ESS beacon turns
// protection on, as the test above shows, so an unchanged RXON here means the beacon was left out
// and not that it happened to match.
TEST_F(McnctRxOnTest, NonEssBeaconChangesNothingAndTheEntryChangeStillSucceeds) {
  Connected();
  const RxOnParams before = Prepared();
  ApRecord ibss;
  ibss.capability = 0x0002;
  ibss.erp = 0x02;
  ASSERT_EQ(Beacon(MIB_VL_ACTIVE_BEACON, ibss), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Command(MMAC_CMD_BSS_ACTIVE_ENTRY_CHANGED, ibss.bssid.data(), 6), NDIS_STATUS_SUCCESS);
  const RxOnParams after = Prepared();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  EXPECT_TRUE(Model().Log().empty());
  EXPECT_EQ(PostedCount(MMAC_EV_STATION_UPDATED), 0u);
}

TEST_F(McnctRxOnTest, SecondContextGoesAsItsOwnRxOnWithItsBroadcastStation) {
  Start(Family::CalvexC);
  ClearRecords();
  RxOnParams pan = Prepared();
  pan.channel = 1;
  // Flipping a bit gives the second context an address that differs from the main one, whatever
  // value the byte had.
  pan.nodeAddress[5] ^= 0x02;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_PAN_RXON, sizeof(pan), &pan), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 1, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kPanRxOn, kApsd, kAddSta}));
  ASSERT_TRUE(Model().ContextOf(1).rxOn);
  EXPECT_EQ(ModelRxOn(1).channel, 1);
  EXPECT_EQ(ModelRxOn(0).channel, 11);
  // Sixteen slots: main broadcast at 15, the second context's at 14.
  ASSERT_EQ(Model().Stations().size(), 2u);
  EXPECT_EQ(Model().Stations().count(15), 1u);
  ASSERT_EQ(Model().Stations().count(14), 1u);
  EXPECT_EQ(Model().Stations().at(14).flags & kStaFlagSecondContext, kStaFlagSecondContext);
  // This context has its own slot for the sent copy, which equals the prepared RXON after a
  // successful send.
  const RxOnParams sent = Prepared(MIB_VL_PAN_RXON_SENT);
  EXPECT_EQ(std::memcmp(&pan, &sent, sizeof(pan)), 0);
}

TEST_F(McnctRxOnTest, RefusedOrLostRepliesReportNothing) {
  Start(Family::Tolvar);
  ClearRecords();
  Model().RefuseNext(kRxOn, 1);
  // A refused RXON does not fail the event: Raise still succeeds, and the refusal shows in the
  // missing PHY configuration response.
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_CONFIG_RESP), 0u);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  nic().microcode.commands().DropReplies(kAddSta, 1);
  ApRecord ap;
  ASSERT_EQ(Beacon(MIB_VL_CANDIDATE_BEACON, ap), NDIS_STATUS_SUCCESS);
  const auto join = JoinRequest(kConnectionKindInfrastructure, ap, 0);
  ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), kJoinRequestLength), NDIS_STATUS_SUCCESS);
  // The records were not cleared since the count of 0 above, so this one response belongs to the
  // join, during which an add-station reply was dropped.
  EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_CONFIG_RESP), 1u);
}

TEST_F(McnctRxOnTest, DiversityAndTheDiagnosticOverride) {
  Start(Family::CalvexA);
  // 802.11g fixed to antenna A: chain A valid and selected.
  SetOrdinal(MIB_DIVERSITY_11G, 1);
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  const USHORT before = Prepared().rxChainWord;
  EXPECT_EQ(ModelRxOn().rxChain & 0x3FF, 0x093);
  EXPECT_EQ(Ordinal(MIB_ANTENNA_FORCED), 1u);
  // Setting 2 is chain C on these MAC types.
  SetOrdinal(MIB_DIVERSITY_11G, 2);
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().rxChain & 0x3FF, 0x24F);
  // Under the diagnostic override the word stays as written.
  SetOrdinal(MIB_SV_RXON_OVERRIDE, 1);
  SetOrdinal(MIB_DIVERSITY_11G, 3);
  // The ordinal now asks for setting 3 while the word is put back to the one of setting 1. If the
  // sender still derived the chains from the ordinal, the microcode would not receive this word
  // unchanged.
  EditPrepared([&](RxOnParams& r) { r.rxChainWord = before; });
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().rxChain, before);
}

// A frame with a good CRC sets the requested antenna, and the next RXON takes it into its flags:
// 0x10 in the PHY antenna field gives 0x200, which the last check finds again in 0x280 together
// with bit 0x80.
TEST_F(McnctRxOnTest, BriselDiversityFollowsTheLastGoodFrame) {
  Start(Family::Brisel);
  MpduDesc mpdu{};
  UCHAR frame[24] = {0x08};    // a data frame's header, at 6 Mbit/s
  mpdu.frame = frame;
  mpdu.frameLength = sizeof(frame);
  mpdu.phy.rateCode = 13;
  mpdu.phyDataLength = 28;     // not the antenna
  mpdu.phy.antenna = 0x10;     // antenna field 1: antenna B
  MrxCrcRecord record{nullptr, &mpdu, 1, 0};
  ASSERT_EQ(Raise(MMAC_EV_RX_CRC_OK, &record, sizeof(record)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_REQUESTED_ANTENNA), 0x200u);
  EXPECT_EQ(Raise(MMAC_EV_RX_CRC_OK, &record, 16), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().flags & 0x380u, 0x280u);
}

TEST_F(McnctRxOnTest, OperationModeOneMonitors) {
  Start(Family::CalvexB);
  SetOrdinal(MIB_CURRENT_OPERATION_MODE, 1);
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().filter & 0x7u, 0x7u);
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagMonitor, kRxOnFlagMonitor);
}

// The interval is what the beacon announces, in units of 1024 us; sent is what the timing command
// carries, and ordinal is what the MIB keeps. The two can differ: 1500 announced gives 750 sent
// and 1500 kept.
struct TimingCase {
  const char* name;
  USHORT interval;
  ULONG unit;
  USHORT sent;
  ULONG ordinal;
};
class TimingTest : public McnctRxOnTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TimingTest, PostJoinTimingFromTheBeacon) {
  const TimingCase& c = GetParam();
  Start(Family::CalvexA);
  SetOrdinal(MIB_BEACON_TIMER_UNIT, c.unit);
  ApRecord ap;
  ap.interval = c.interval;
  ap.timestamp = 1000000;
  Connect(kConnectionKindInfrastructure, ap, false);
  const auto& t = *Model().ContextOf(0).timing;
  EXPECT_EQ(t.beaconInterval, c.sent);
  EXPECT_EQ(t.tsf, 1000000u);
  // The next beacon is due after what remains of the interval at the timestamp. For 100: 100 *
  // 1024 = 102400 and 1000000 % 102400 = 78400, which leaves 24000 us. For 750 it is 768000 -
  // 232000 = 536000. An announced interval of 0 expects one whole default interval, with the
  // timestamp left out.
  EXPECT_EQ(t.nextBeaconUs, c.interval == 0 ? 102400u : c.sent * 1024u - 1000000u % (c.sent * 1024u));
  EXPECT_EQ(Ordinal(MIB_BEACON_INTERVAL), c.ordinal);
}

// An interval above the unit is brought down to fit: 1500 with unit 1024 goes as 750, and 100 with
// unit 1 goes as 1, not 0. Below the unit 100 stays 100, even with the largest ULONG, where a
// 32-bit sum of the two would wrap. Zero becomes 100 in both the command and the ordinal.
INSTANTIATE_TEST_SUITE_P(Intervals, TimingTest,
                         ::testing::Values(TimingCase{"Long1500", 1500, 1024, 750, 1500},
                                           TimingCase{"Zero", 0, 1024, 100, 100},
                                           TimingCase{"Plain100", 100, 4096, 100, 100},
                                           TimingCase{"UnitOne", 100, 1, 1, 100},
                                           TimingCase{"UnitAtTheTop", 100, 0xFFFFFFFF, 100, 100}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(McnctRxOnTest, NoisyPlatformGoesBeforeEveryAssociatedRxOn) {
  registry().SetInt("NoisyPlatformCmdSend", 1);
  registry().SetInt("CckFalseAlarmMax", 40);
  Start(Family::CalvexC);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const auto& log = Model().Log();
  // After it the associated update of the calibration's default receive chains.
  ASSERT_GE(log.size(), 6u);
  // Just the last six commands are compared, since the start and the earlier steps of the
  // connection log their own. The order is the point: timing, then noisy platform, then the RXON
  // it has to precede.
  EXPECT_EQ(std::vector<uint8_t>(log.end() - 6, log.end()),
            (std::vector<uint8_t>{kRxOnTiming, kNoisyPlatform, kRxOn, kApsd, kRxOnAssoc, kApsd}));
  ASSERT_TRUE(Model().Noisy());
  EXPECT_EQ(Model().Noisy()->values, (std::array<uint16_t, 10>{0, 40, 3, 32, 16, 20, 3, 32, 16, 0}));
}

// The command stores the wish in the prepared RXON, and sends it at once only when unassociated
// and when it differs from what was last sent. Mode 1 is long, 0 is short, and 2 is refused.
TEST_F(McnctRxOnTest, PreambleWishGoesOutOnlyWhileUnassociated) {
  Connected(Family::CalvexA);
  ASSERT_NE(ModelRxOn().flags & kRxOnFlagShortPreamble, 0u);
  const USHORT longPreamble = 1;
  ASSERT_EQ(Command(MMAC_CMD_PREAMBLE_MODE, &longPreamble, sizeof(longPreamble)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Prepared().flags & kRxOnFlagShortPreamble, 0u);
  EXPECT_TRUE(Model().Log().empty());  // associated: the change waits for the next update
  // Termination sends an unassociated RXON that takes in the prepared change, so the long preamble
  // stored above goes out here without another preamble command.
  ASSERT_EQ(Command(MMAC_CMD_TERMINATION, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagShortPreamble, 0u);
  ClearRecords();
  ASSERT_EQ(Command(MMAC_CMD_PREAMBLE_MODE, &longPreamble, sizeof(longPreamble)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Model().Log().empty());  // the wish equals what was sent
  // Short preamble only with an OFDM rate in the operational set.
  const USHORT shortPreamble = 0;
  SetOrdinal(MIB_OPERATIONAL_RATES, 0x0F000F00);  // CCK rates only
  ASSERT_EQ(Command(MMAC_CMD_PREAMBLE_MODE, &shortPreamble, sizeof(shortPreamble)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Model().Log().empty());
  SetOrdinal(MIB_OPERATIONAL_RATES, 0x00010000);
  ASSERT_EQ(Command(MMAC_CMD_PREAMBLE_MODE, &shortPreamble, sizeof(shortPreamble)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta}));
  EXPECT_NE(ModelRxOn().flags & kRxOnFlagShortPreamble, 0u);
  const USHORT other = 2;
  EXPECT_EQ(Command(MMAC_CMD_PREAMBLE_MODE, &other, sizeof(other)), STATUS_UNSUCCESSFUL);
}

TEST_F(McnctRxOnTest, DiagnosticRxOnOfAPeerConnectionSetsFlagsAndReassociates) {
  Start(Family::CalvexB);
  Connect(kConnectionKindPeer, ApRecord{}, false);
  ClearRecords();
  const McnctSvRxOnRequest request{1, 0x00000008, 0x00000008};
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED_SV, &request, sizeof(request)), NDIS_STATUS_SUCCESS);
  // Unassociated with its broadcast station and the restored peer, then associated again.
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta, kAddSta, kRxOn, kApsd}));
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagProtection, kRxOnFlagProtection);
  EXPECT_EQ(ModelRxOn().filter & kRxOnFilterAssociated, kRxOnFilterAssociated);
  EXPECT_EQ(StatusData(ADL_SV_STATUS_SV_RXON_SUCCESS), (std::vector<std::vector<UCHAR>>{{0, 0, 0, 0, 2, 0, 0, 0}}));
}

// ---- Stations ----------------------------------------------------------------------------

struct AntennaCase {
  const char* name;
  // All ones means no override, which leaves this family on antenna B alone; 0 is a real setting
  // that selects neither antenna.
  ULONG ordinal;
  USHORT bits;
};
class StationAntennaTest : public McnctRxOnTest, public ::testing::WithParamInterface<AntennaCase> {};

TEST_P(StationAntennaTest, RateWordAntennasFromTheDiagnosticOrdinal) {
  Start(Family::CalvexA);
  SetOrdinal(MIB_SV_STA_TX_ANTENNAS, GetParam().ordinal);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  ASSERT_EQ(Model().Stations().count(0), 1u);
  EXPECT_EQ(Model().Stations().at(0).rate & 0xC000, GetParam().bits);
  EXPECT_EQ(Model().Stations().at(0).rate & 0x3FF, kStaRateCck1 | kStaRateCckBit);
}

INSTANTIATE_TEST_SUITE_P(Overrides, StationAntennaTest,
                         ::testing::Values(AntennaCase{"None", 0xFFFFFFFF, kStaRateAntennaB},
                                           AntennaCase{"Both", 3, kStaRateAntennaA | kStaRateAntennaB},
                                           AntennaCase{"Neither", 0, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(McnctRxOnTest, HtStationRateCodeFromTheFixedRateFlags) {
  ApRecord ap;
  ap.ht = true;
  ap.wmm = true;
  Connected(Family::CalvexC, ap, true);
  const auto& s = Model().Stations().at(0);
  EXPECT_EQ(s.rate & 0xFF, 0);  // tlcFixedRateFlags 0: rate code 0, flags kept
  EXPECT_EQ(s.rate & kStaRateShortGi, kStaRateShortGi);
  EXPECT_EQ(s.flags & kStaFlagUseRateWord, 0u);
  // Both values come from the record's default HT parameters. A parameter byte of 0x17, for
  // example, splits into 0x17 & 3 = 3 and (0x17 >> 2) & 7 = 5.
  EXPECT_EQ((s.flags >> kStaFlagAmpduShift) & 3, 3u);
  EXPECT_EQ((s.flags >> kStaFlagDensityShift) & 7, 5u);
}

TEST_F(McnctRxOnTest, RefusedAddReportsItsStatusAndDeletesTheRecord) {
  Start(Family::Tolvar);
  Model().SetAddStaStatus(4);
  ApRecord ap;
  ASSERT_EQ(Beacon(MIB_VL_CANDIDATE_BEACON, ap), NDIS_STATUS_SUCCESS);
  const auto join = JoinRequest(kConnectionKindInfrastructure, ap, 0);
  ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), kJoinRequestLength), NDIS_STATUS_SUCCESS);
  UCHAR link[kLinkRequestLength] = {};
  std::memcpy(link, ap.bssid.data(), 6);
  // Byte 6 is 1 in the requests that name the AP and stays 0 for the peer in the next test.
  link[6] = 1;
  // The command itself succeeds although the microcode turns the station down; the refusal reaches
  // the caller in the response status, 4 as a little-endian ULONG.
  ASSERT_EQ(Command(MMAC_CMD_ADD_LINK, link, sizeof(link)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusData(MMAC_STATUS_ADD_LINK_RESP), (std::vector<std::vector<UCHAR>>{{4, 0, 0, 0}}));
  EXPECT_EQ(PostedCount(MMAC_EV_NEW_STATION_ADDED), 0u);
  void* record = nullptr;
  // The record must not outlive the refusal, or the station table would name a station that the
  // microcode does not have.
  EXPECT_NE(mibStaTblGetExact(mib()->staTable, ap.bssid.data(), 0, &record), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Stations().count(0), 0u);
}

TEST_F(McnctRxOnTest, PeerLinkIsLoggedAndRemovedButTheApStays) {
  Connected(Family::CalvexB);
  platform::ndis::ClearErrorLog();
  UCHAR link[kLinkRequestLength] = {};
  std::memcpy(link, kPeerAddress.data(), 6);
  ASSERT_EQ(Command(MMAC_CMD_ADD_LINK, link, sizeof(link)), NDIS_STATUS_SUCCESS);
  UCHAR number = 0;
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kPeerAddress.data(), 0, &record, &number), NDIS_STATUS_SUCCESS);
  ASSERT_NE(number, 0);
  ASSERT_EQ(Model().Stations().count(number), 1u);
  const auto log = platform::ndis::ErrorLogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, kMcnctStationLogCode);
  EXPECT_EQ(log[0].values, (std::vector<ULONG>{0x43414D4D, 1281, number}));

  ClearRecords();
  ASSERT_EQ(Command(MMAC_CMD_REMOVE_LINK, link, sizeof(link)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRemoveSta}));
  EXPECT_EQ(Model().Stations().count(number), 0u);
  ClearRecords();
  // The same buffer now names the AP. Its removal is refused before any command goes out, so
  // station 0 stays in the microcode.
  std::memcpy(link, kApAddress.data(), 6);
  link[6] = 1;
  EXPECT_EQ(Command(MMAC_CMD_REMOVE_LINK, link, sizeof(link)), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Model().Log().empty());
  EXPECT_EQ(Model().Stations().count(0), 1u);
}

}  // namespace
}  // namespace mmactest
