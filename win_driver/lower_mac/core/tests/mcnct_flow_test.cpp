// Resets, resume, wake-on-WLAN and radio off bring the microcode's configuration back
// (or leave it off); internal commands too short for what is read are refused before
// anything changes; beacon records keep only their own elements.
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {
namespace {

using namespace sim::ucode::cmd;

// Drives the connection service through resets, resume, wake-on-WLAN, radio off and on, and
// malformed input, then checks the outcome both in the driver's tables and state and in what the
// simulated microcode received. Most tests begin with Connected(), which associates and then
// clears the records, so the command log and status lists hold only what the step under test
// caused. Events go in through Raise() and commands through Command(), and the simulated clock
// runs before the expectations are read. After Model().Forget(), whatever the model holds must
// have been sent again by the driver.
class McnctFlowTest : public McnctTest {
 protected:
  // Leaves an infrastructure association with the default access point, on channel 6 without HT.
  // The records are cleared last because connecting sends commands of its own, which would upset
  // the exact log comparisons.
  void Connected(Family family = Family::CalvexA) {
    Start(family);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    ASSERT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
    ClearRecords();
  }
  // The reset kind travels through the request record, which has to be stored before the reset is
  // asked for, since the reset call takes no kind. The completion list must hold exactly one
  // success, so a test that resets several times calls ClearRecords() in between.
  void ResetNic(ULONG kind) {
    const MsysResetRequest r{kind, 4, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(r), &r), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_SUCCESS);
    Run(100000);
    ASSERT_EQ(Upper().resetCompletes, (std::vector<ULONG>{NDIS_STATUS_SUCCESS}));
  }
  // The access point is expected in station slot 0. The count is tested first because at() throws
  // when the slot is empty.
  bool ModelHoldsAp() {
    return Model().Stations().count(0) && Model().Stations().at(0).address == kApAddress;
  }
  // The broadcast station takes the last slot, whose index is the slot count less one.
  ULONG SlotsTop() { return Ordinal(MIB_STATION_SLOTS) - 1; }
};

TEST_F(McnctFlowTest, ResetWhileAssociatedRestoresRxOnAndEveryStation) {
  Connected(Family::Tolvar);
  ResetNic(1);
  // One boot belongs to the bring-up and the second to the reset.
  EXPECT_EQ(nic().microcode.Boots(), 2u);
  // The rebooted microcode gets the RXON (not associated), the broadcast and the AP.
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta, kAddSta}));
  EXPECT_EQ(ModelRxOn().bssid, kApAddress);
  // 0x04 is the unassociated filter; an associated RXON has 0x24, which adds bit 0x20.
  EXPECT_EQ(ModelRxOn().filter, 0x04u);
  EXPECT_TRUE(ModelHoldsAp());
  EXPECT_EQ(Model().Stations().count(SlotsTop()), 1u);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  // Two add-station commands went out, yet there is a single add-link response, carrying the
  // little-endian word 1.
  EXPECT_EQ(StatusData(MMAC_STATUS_ADD_LINK_RESP), (std::vector<std::vector<UCHAR>>{{1, 0, 0, 0}}));
}

TEST_F(McnctFlowTest, ResetInEachStateCompletesTheService) {
  // Unassociated: a fresh RXON with the broadcast station.
  Start(Family::CalvexB);
  ClearRecords();
  ResetNic(1);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta}));
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  // Not configured (state 0): only the completion.
  ClearRecords();
  // The state is forced directly, so this reset finds nothing to restore; ResetNic() itself checks
  // that it still completes.
  mcnctSetState(Cs(), MCNCT_STATE_NOT_CONFIGURED);
  ResetNic(1);
  EXPECT_TRUE(Model().Log().empty());
  // A diagnostic reset that switched the connection priority starts over with kind 4.
  ClearRecords();
  SetOrdinal(MIB_CONN_PRIORITY_SWITCH_STATE, 1);
  ResetNic(3);
  EXPECT_EQ(mcnctJoinKind(Cs()), kConnectionKindPeer);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta}));
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
}

TEST_F(McnctFlowTest, DiagnosticResetKeepingTheConnectionTerminatesIt) {
  Connected(Family::CalvexC);
  SetOrdinal(MIB_CONN_PRIORITY_SWITCH_STATE, 0);
  // Unlike a reset of kind 1, which sends the access point's station again, kind 3 drops it and
  // leaves only an unassociated RXON.
  ResetNic(3);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(ModelRxOn().filter, 0x04u);
  EXPECT_FALSE(ModelHoldsAp());
}

TEST_F(McnctFlowTest, ResumeWithItsWordRestoresWithoutItStartsAfresh) {
  Connected(Family::CalvexA);
  Model().Forget();  // the microcode lost everything while suspended
  const ULONG keep = 1;
  // A nonzero word asks for restoration: the log shows two add-station commands, one for the
  // broadcast station and one for the access point, but the state still falls back to
  // unassociated.
  ASSERT_EQ(Raise(MMAC_EV_RESUME, &keep, sizeof(keep)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta, kAddSta}));
  EXPECT_TRUE(ModelHoldsAp());
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);

  Model().Forget();
  const ULONG fresh = 0;
  // With a zero word only one add-station command follows, for the broadcast station. The
  // comparison relies on Forget() having emptied the log as well.
  ASSERT_EQ(Raise(MMAC_EV_RESUME, &fresh, sizeof(fresh)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta}));
  EXPECT_FALSE(ModelHoldsAp());
  void* record = nullptr;
  // The driver's own record must be gone too, not just the microcode's copy.
  EXPECT_NE(mibStaTblGetExact(mib()->staTable, kApAddress.data(), 0, &record), NDIS_STATUS_SUCCESS);
}

TEST_F(McnctFlowTest, WakeOnWlanRestoresThenReassociatesWithTheSameAid) {
  Connected(Family::CalvexC);
  Model().Forget();
  // Restoring takes two events: this one brings back the RXON and the stations unassociated, and
  // the completion event associates again.
  ASSERT_EQ(Raise(MMAC_EV_WOW_CONFIG), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  EXPECT_TRUE(ModelHoldsAp());
  EXPECT_EQ(ModelRxOn().filter, 0x04u);
  ASSERT_EQ(Raise(MMAC_EV_WOW_CONFIG_COMPLETE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
  EXPECT_EQ(ModelRxOn().filter, 0x24u);
  // Neither event carries data, so the AID can only come from what the driver kept of the earlier
  // association.
  EXPECT_EQ(ModelRxOn().aid, 5);
  EXPECT_TRUE(Model().ContextOf(0).timing);
}

TEST_F(McnctFlowTest, RadioOffDeletesBothContextsSendingNothingRadioOnSendsAgain) {
  Connected(Family::CalvexB);
  void* record = nullptr;
  // A second broadcast record, one slot below the base context's, gives the PAN context something
  // to delete.
  ASSERT_EQ(mibStaTblAddBcast(mib()->staTable, SlotsTop() - 1, kMibTypePanPort, &record), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_RADIO_OFF), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Model().Log().empty());
  // The no-station status over all types proves the table empty, covering the access point and
  // both broadcast records.
  EXPECT_EQ(mibStaTblGetAllRecords(mib()->staTable, kMibAllTypes, reinterpret_cast<MibRecordIterator**>(&record)),
            WDRV_STATUS_NO_STATION);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  // The prepared RXON has lost its association bit while nothing was sent, so radio on starts from
  // an unassociated configuration.
  EXPECT_EQ(Prepared().filterFlags & kRxOnFilterAssociated, 0u);
  ASSERT_EQ(Raise(MMAC_EV_RADIO_ON), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta}));
}

TEST_F(McnctFlowTest, ReassociationAndJoinOfAnIbssLeaveTheRxOn) {
  Connected();
  ASSERT_EQ(Command(MMAC_CMD_PRE_JOIN, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  const RxOnParams before = Prepared();
  // A kind-2 join is the IBSS service's (which, without a beacon template, cannot build
  // the beacon): this service's state stays.
  const auto join = JoinRequest(kConnectionKindIbss, ApRecord{}, 0);
  Command(MMAC_CMD_JOIN, join.data(), kJoinRequestLength);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(Prepared().deviceType, kRxOnDeviceIbss);
  // Shows that the join changed the device type, rather than finding it already set to IBSS.
  EXPECT_NE(before.deviceType, kRxOnDeviceIbss);
}

// ---- Internal commands shorter than what is read ----------------------------------------

struct ShortCase {
  const char* name;
  ULONG oid;
  // The length the command must report back; every row gives one byte less, so a bound that is off
  // by one shows up.
  ULONG needed;
  ULONG given;
};
class ShortCommandTest : public McnctFlowTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortCommandTest, IsRefusedWithTheLengthNeededBeforeAnythingChanges) {
  Connected(Family::CalvexC);
  const ShortCase& c = GetParam();
  const RxOnParams before = Prepared();
  const ULONG apsdFlags = Ordinal(MIB_APSD_CMD_FLAGS);
  // Nonzero filler makes it likely that a handler acting on the partial buffer would leave a
  // visible change.
  std::vector<UCHAR> buffer(c.given, 0x01);
  ULONG needed = 0;
  EXPECT_EQ(Command(c.oid, buffer.data(), c.given, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, c.needed);
  const RxOnParams after = Prepared();
  // Comparing the whole structure catches a change in any field of the prepared RXON.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  EXPECT_TRUE(Model().Log().empty());
  EXPECT_EQ(Ordinal(MIB_APSD_CMD_FLAGS), apsdFlags);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
  EXPECT_TRUE(Posted().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ShortCommandTest,
    ::testing::Values(ShortCase{"Join", MMAC_CMD_JOIN, 192, 191},
                      ShortCase{"BeaconUpdate", MMAC_CMD_BEACON_ORDINAL_UPDATED, 4832, 4831},
                      ShortCase{"AddLink", MMAC_CMD_ADD_LINK, 7, 6},
                      ShortCase{"RemoveLink", MMAC_CMD_REMOVE_LINK, 7, 6},
                      ShortCase{"HtAction", MMAC_CMD_HT_ACTION_RECEIVED, 16, 15},
                      ShortCase{"Preamble", MMAC_CMD_PREAMBLE_MODE, 2, 1},
                      ShortCase{"PostJoin", MMAC_CMD_POST_JOIN, 2, 1},
                      ShortCase{"MimoPs", OID_ZWLAN_SEND_MIMO_PS_HT_ACTION, 4, 3},
                      ShortCase{"DeepSleep", OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, 4, 3},
                      ShortCase{"Apsd", MMAC_CMD_APSD, 56, 55}, ShortCase{"Rlc", OID_SV_RLC_PARAMETERS, 8, 7}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(McnctFlowTest, ShortDiagnosticDataAndAForeignBeaconIndexAreRefused) {
  Connected();
  *reinterpret_cast<ULONG*>(Cs()->joinRequest + kJoinKindOffset) = kConnectionKindPeer;
  const RxOnParams before = Prepared();
  const McnctSvRxOnRequest sv{0, 0x10, 0x10};
  // The structure behind the pointer is complete; the stated length of 11 alone causes the
  // refusal.
  EXPECT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED_SV, &sv, 11), NDIS_STATUS_INVALID_LENGTH);
  const RxOnParams after = Prepared();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  // Index 7 names the last sent RXON: a beacon is never stored over it.
  BeaconUpdate update(MIB_VL_RXON_SENT, BeaconFrame(ApRecord{}));
  EXPECT_EQ(SendBeacon(update), NDIS_STATUS_INVALID_DATA);
  const RxOnParams sent = Prepared(MIB_VL_RXON_SENT);
  // The sent RXON still reads channel 6, so the beacon's bytes did not replace it.
  EXPECT_EQ(sent.channel, 6);
  EXPECT_TRUE(Model().Log().empty());
}

// ---- Beacon records ----------------------------------------------------------------------

TEST_F(McnctFlowTest, StoredBeaconListsPointOnlyIntoItsOwnBuffer) {
  Start(Family::CalvexA);
  ApRecord ap;
  ap.erp = 0x02;
  BeaconUpdate update(MIB_VL_CANDIDATE_BEACON, BeaconFrame(ap));
  // One more ERP element outside the record's buffer, listed first.
  static UCHAR outside[3] = {42, 1, 0x00};
  // The stray node is put at the head, where a lookup taking the first ERP element would find it.
  // Its byte is 0x00 against the access point's own 0x02, so the two can be told apart.
  IeList& erp = update.beacon()->ie.lists[kIeListErp];
  IeListNode stray{outside, erp.first, 1};
  erp.first = &stray;
  erp.count++;
  ASSERT_EQ(SendBeacon(update), NDIS_STATUS_SUCCESS);
  // The stray node is a local destroyed before the update, so it is unlinked here to keep the
  // update's own list free of a dangling pointer.
  erp.first = stray.next;
  erp.count--;
  // Every listed element of the stored record lies in its own buffer.
  McnctLock lock(mib(), false);
  ASSERT_TRUE(lock.Acquire());
  BeaconRecord* stored = mcnctBeacon(mib(), MIB_VL_CANDIDATE_BEACON);
  ULONG listed = 0;
  for (const IeList& l : stored->beacon.ie.lists)
    for (const IeListNode* n = l.first; n; n = n->next) {
      EXPECT_GE(n->element, stored->beacon.buffer);
      // An element is two header bytes plus its length byte's count, so an ERP element of length 1
      // ends three bytes after its start.
      EXPECT_LE(n->element + 2 + n->element[1], stored->beacon.buffer + kParsedBeaconBufferLength);
      listed++;
    }
  EXPECT_EQ(listed, 5u);  // SSID, rates, DS, ERP, extended rates; not the stray ERP
  ASSERT_NE(stored->beacon.ie.lists[kIeListErp].first, nullptr);
  EXPECT_EQ(stored->beacon.ie.lists[kIeListErp].first->element[2], 0x02);
  lock.Release();
  // So the join takes the AP's protection from its own ERP element.
  const auto join = JoinRequest(kConnectionKindInfrastructure, ap, 0);
  ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), kJoinRequestLength), NDIS_STATUS_SUCCESS);
  // Bit 0x02 of the ERP byte asks for protection; had the stray 0x00 been used, the flag would be
  // clear.
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagProtection, kRxOnFlagProtection);
}

TEST_F(McnctFlowTest, ElementsTooShortForTheirBytesCountAsAbsent) {
  Start(Family::CalvexC);
  ApRecord ap;
  ap.band = 1;
  ap.channel = 36;
  ap.wmm = true;
  ap.erp = -1;
  // Elements 45 and 61 are HT Capabilities and HT Operation, whose full bodies are 26 and 22
  // bytes; here each has 2. The record's ht stays false, leaving these as its HT elements.
  ap.extra = {{45, 2, 0x02, 0x00}, {61, 2, 36, 0x05}};  // HT elements cut short
  ap.capability = 0x0001;
  Connect(kConnectionKindInfrastructure, ap, true);
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagWidthMask, 0u);
  EXPECT_EQ(Ordinal(MIB_SUPPORTED_HT_RATES), 0u);
  const auto& s = Model().Stations().at(0);
  EXPECT_EQ(s.flags & kStaFlagUseRateWord, kStaFlagUseRateWord);  // no HT for the AP
}

TEST_F(McnctFlowTest, AddStationReplyForARecordDeletedMeanwhileAnnouncesNoStation) {
  Connected(Family::CalvexA);
  void* record = nullptr;
  // The pointer is taken while the record exists, because it serves below as the context of a
  // reply that arrives after the deletion.
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kApAddress.data(), kMibTypeStationPort, &record), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_RADIO_OFF), NDIS_STATUS_SUCCESS);
  ClearRecords();
  // The reply of an add-station sent before the radio went off.
  const UCHAR packet[8] = {kAddSta, 0, 0, 0, kAddStaReplyAdded, 0, 0, 0};
  const TxReply reply{packet, sizeof(packet), 0};
  PVOID pair[2] = {record, nullptr};
  EXPECT_EQ(mcnctCbAddStaCmd(Cs(), &reply, pair), NDIS_STATUS_SUCCESS);
  Run(2000);
  // No new-station event may name the deleted record, yet the upper MAC still gets its add-link
  // response.
  EXPECT_EQ(PostedCount(MMAC_EV_NEW_STATION_ADDED), 0u);
  EXPECT_EQ(StatusData(MMAC_STATUS_ADD_LINK_RESP), (std::vector<std::vector<UCHAR>>{{1, 0, 0, 0}}));
}

}  // namespace
}  // namespace mmactest
