// The coexistence service against the microcode model's arbiter.
#include <cstring>
#include <memory>
#include <vector>

#include "win_driver/lower_mac/aux/tests/coex_fixture.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace coextest {
namespace {

using sim::ucode::CoexEnvelopeSeen;

// ---- Sequences over the arbiter ---------------------------------------------------------

struct SequenceCase {
  const char* name;
  UCHAR code;
  ULONG kind;
  CoexArbiter arbiter;
  // Simulated microseconds to run after the request has settled; this decides which answers and
  // timers have had their turn.
  uint64_t runUs;
  // A pointer to one of View's accessors, so one test body can check the RF_ON, scan or connection
  // state.
  UCHAR (View::*state)() const;
  UCHAR expectedState;
  ULONG expectedUpper;  // 0: none of the coexistence statuses
  // A list holding just MMAC_EV_COEX_STATUS_ERROR also means that the coexistence bit of the NIC
  // error ordinal must be set.
  std::vector<ULONG> expectedEvents;  // the neighbours' events posted, in order
  ULONG expectedOpen;                 // the kind's counter at the end
};

class SequenceTest : public CoexTest, public ::testing::WithParamInterface<SequenceCase> {};

// Sends one request to a scripted arbiter and, after runUs, compares state, counter, upward
// reports, neighbour events and error ordinal with the row. Start() has emptied the logs, so
// whatever is found stems from this request.
TEST_P(SequenceTest, EndsInItsStateWithItsReports) {
  const SequenceCase& c = GetParam();
  Start(1);
  model().SetDelays(1000, 100000);  // a second answer 100 ms after the first: inside 250 ms
  model().SetArbiter(c.arbiter);
  ASSERT_EQ(Request(c.code), NDIS_STATUS_SUCCESS);
  // Request() has settled for 500 us, short of the arbiter's 1000 us, so just the opening envelope
  // is out; a granted RF_ON or calibration adds more later.
  ASSERT_EQ(model().Envelopes().size(), 1u);
  EXPECT_TRUE(model().Envelopes()[0].open);
  EXPECT_EQ(model().Envelopes()[0].kind, c.kind);
  Run(c.runUs);
  const View v = ReadView();
  EXPECT_EQ((v.*c.state)(), c.expectedState);
  EXPECT_EQ(v.counter(c.kind), c.expectedOpen);
  const ULONG coexStatuses[] = {MMAC_STATUS_COEX_RF_ACTIVE, MMAC_STATUS_COEX_RF_BUSY, MMAC_STATUS_COEX_SCAN_RF_ACTIVE,
                                MMAC_STATUS_COEX_SCAN_RF_BUSY};
  // Summing the four statuses catches a wrong report as well as a repeated one: the expected code
  // must come once and the sum must be 1 too.
  ULONG seen = 0;
  for (ULONG s : coexStatuses) seen += CountUpper(s);
  if (c.expectedUpper) {
    EXPECT_EQ(CountUpper(c.expectedUpper), 1u);
    EXPECT_EQ(seen, 1u);
  } else {
    EXPECT_EQ(seen, 0u);
  }
  EXPECT_EQ(Posted(), c.expectedEvents);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS) & kMibNicErrorCoex,
            c.expectedEvents == std::vector<ULONG>{MMAC_EV_COEX_STATUS_ERROR} ? kMibNicErrorCoex : 0u);
}

// The run times sit around two limits. A silent arbiter lets the request expire after 1500 ms,
// hence 1501000 and 1490000 us on either side; after a first busy answer the wait is 250 ms, so
// 200000 us covers a second answer at about 101 ms and 300000 us outlasts the wait. A scan
// differs: its first busy answer ends it and is reported. Counters stay at 1 after a failure,
// because a release is what closes an envelope.
INSTANTIATE_TEST_SUITE_P(
    Arbiter, SequenceTest,
    ::testing::Values(
        SequenceCase{"ConnectionGranted", COEX_REQ_CONNECTION, CoexEventKind::CONNECTION_ESTAB, CoexArbiter::Grant,
                     5000, &View::connectState, CONNECT_MEDIUM_GRANTED, MMAC_STATUS_COEX_RF_ACTIVE, {}, 1},
        SequenceCase{"ConnectionBusyThenGranted", COEX_REQ_CONNECTION, CoexEventKind::CONNECTION_ESTAB,
                     CoexArbiter::BusyThenGrant, 200000, &View::connectState, CONNECT_MEDIUM_GRANTED,
                     MMAC_STATUS_COEX_RF_ACTIVE, {}, 1},
        SequenceCase{"ConnectionTwiceBusy", COEX_REQ_CONNECTION, CoexEventKind::CONNECTION_ESTAB,
                     CoexArbiter::TwiceBusy, 200000, &View::connectState, CONNECT_WIMAX_FAIL_DISCONNECT, 0,
                     {MMAC_EV_COEX_STATUS_ERROR}, 1},
        SequenceCase{"ConnectionBusyNoSecondAnswer", COEX_REQ_CONNECTION, CoexEventKind::CONNECTION_ESTAB,
                     CoexArbiter::Busy, 300000, &View::connectState, CONNECT_TIMER_EXPIRED, 0, {}, 1},
        SequenceCase{"ConnectionSilentFor1500ms", COEX_REQ_CONNECTION, CoexEventKind::CONNECTION_ESTAB,
                     CoexArbiter::Silence, 1501000, &View::connectState, CONNECT_TIMER_EXPIRED, 0, {}, 1},
        SequenceCase{"ConnectionSilentJustUnder1500ms", COEX_REQ_CONNECTION, CoexEventKind::CONNECTION_ESTAB,
                     CoexArbiter::Silence, 1490000, &View::connectState, CONNECT_WAIT_FIRST_NOTIFICATION, 0, {}, 1},
        // The calibration answers the NIC calibration by asking for the radio in turn; its
        // grant follows.
        SequenceCase{"RfOnGrantedStartsCalibration", COEX_REQ_RF_ON, CoexEventKind::RF_ON, CoexArbiter::Grant, 5000,
                     &View::rfOnState, RF_ON_MEDIUM_GRANTED, 0, {MMAC_EV_NIC_CALIBRATION, MMAC_EV_CALIB_RF_ACTIVE}, 1},
        SequenceCase{"RfOnTwiceBusy", COEX_REQ_RF_ON, CoexEventKind::RF_ON, CoexArbiter::TwiceBusy, 200000,
                     &View::rfOnState, RF_ON_WIMAX_FAIL_DISCONECT, 0, {MMAC_EV_COEX_STATUS_ERROR}, 1},
        SequenceCase{"RfOnSilent", COEX_REQ_RF_ON, CoexEventKind::RF_ON, CoexArbiter::Silence, 1501000,
                     &View::rfOnState, RF_ON_TIMER_EXPIRED, 0, {}, 1},
        SequenceCase{"ScanGranted", COEX_REQ_MANUAL_SCAN, CoexEventKind::UNASSOC_MANUAL_SCAN, CoexArbiter::Grant, 5000,
                     &View::scanState, SCAN_RF_ACTIVE, MMAC_STATUS_COEX_SCAN_RF_ACTIVE, {}, 1},
        SequenceCase{"ScanRefused", COEX_REQ_AUTO_SCAN, CoexEventKind::UNASSOC_AUTO_SCAN, CoexArbiter::Busy, 5000,
                     &View::scanState, SCAN_RF_BUSY, MMAC_STATUS_COEX_SCAN_RF_BUSY, {}, 1},
        // The calibration service runs its pass on the grant and releases the radio at its
        // end, which closes the envelope.
        SequenceCase{"CalibrationGranted", COEX_REQ_CALIBRATION, CoexEventKind::CALIBRATION, CoexArbiter::Grant, 5000,
                     &View::connectState, CONNECT_NO_REQUEST, 0, {MMAC_EV_CALIB_RF_ACTIVE}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An RF_ON grant taken back while a connection is open must not switch the radio off under it: the
// state waits, and the software RF-off is posted once the connection is released.
TEST_F(CoexTest, WithdrawnRfOnWaitsForTheConnectionToClose) {
  Start(1);
  model().SetDelays(1000, 50000);
  // Scripted for RF_ON alone, so the connection's grant is not withdrawn with it.
  model().SetArbiter(CoexEventKind::RF_ON, CoexArbiter::Withdraw);
  ASSERT_EQ(Request(COEX_REQ_RF_ON), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  // Past both first answers at about 1 ms, but well short of the withdrawal 50 ms later.
  Run(10000);
  EXPECT_EQ(ReadView().rfOnState(), RF_ON_MEDIUM_GRANTED);
  EXPECT_EQ(CountUpper(MMAC_STATUS_COEX_RF_ACTIVE), 1u);
  Run(50000);  // the withdrawal
  View v = ReadView();
  EXPECT_EQ(v.rfOnState(), RF_ON_WAITING_FOR_CLEAN_DISCONNECT);
  EXPECT_EQ(v.ownership(), 0u);
  EXPECT_EQ(Posted(), (std::vector<ULONG>{MMAC_EV_NIC_CALIBRATION, MMAC_EV_CALIB_RF_ACTIVE}));
  ASSERT_EQ(Release(COEX_REL_CONNECTION), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Posted(),
            (std::vector<ULONG>{MMAC_EV_NIC_CALIBRATION, MMAC_EV_CALIB_RF_ACTIVE, MMAC_EV_COEX_SW_RF_OFF}));
  Run(1000);
  // RF_ON and the connection, the calibration's envelope opened and closed by its pass,
  // then the connection's close.
  const auto& e = model().Envelopes();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[2].kind, CoexEventKind::CALIBRATION);
  EXPECT_TRUE(e[2].open);
  EXPECT_EQ(e[3].kind, CoexEventKind::CALIBRATION);
  EXPECT_FALSE(e[3].open);
  EXPECT_FALSE(e[4].open);
  EXPECT_EQ(e[4].kind, CoexEventKind::CONNECTION_ESTAB);
  // The radio going off sends no close for RF_ON, so the arbiter still counts that envelope as
  // open.
  EXPECT_EQ(model().OpenMask(), 1u << CoexEventKind::RF_ON);
}

// The counterpart with no connection to wait for: the withdrawal posts the RF-off at once and the
// state returns to no request. The RF-kill flow makes the grant post MMAC_EV_RADIO_ON_REQUEST
// where the default flow posts the NIC calibration.
TEST_F(CoexTest, WithdrawnRfOnAloneTurnsTheRadioOffAtOnce) {
  Start(1);
  model().SetDelays(1000, 50000);
  model().SetArbiter(CoexArbiter::Withdraw);
  ASSERT_EQ(Request(COEX_REQ_RF_ON, RF_ON_RF_KILL_FLOW), NDIS_STATUS_SUCCESS);
  Run(60000);
  EXPECT_EQ(Posted(), (std::vector<ULONG>{MMAC_EV_RADIO_ON_REQUEST, MMAC_EV_COEX_SW_RF_OFF}));
  EXPECT_EQ(ReadView().rfOnState(), RF_ON_NO_REQUEST);
}

// Requests of one kind each open an envelope and add to its counter, while one release sends a
// single close and takes the counter from 2 to 0.
TEST_F(CoexTest, CountersCountRequestsAndOneReleaseClosesThemAll) {
  Start(1);
  model().SetArbiter(CoexArbiter::Silence);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ReadView().counter(CoexEventKind::CONNECTION_ESTAB), 2u);
  ASSERT_EQ(Release(COEX_REL_CONNECTION), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Release(COEX_REL_CONNECTION), NDIS_STATUS_SUCCESS);  // nothing open: sends nothing
  EXPECT_EQ(ReadView().counter(CoexEventKind::CONNECTION_ESTAB), 0u);
  Run(1000);
  const auto& e = model().Envelopes();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].open && e[1].open);
  EXPECT_FALSE(e[2].open);
  // A scan release with no scan open fails; codes that are no requests change nothing.
  EXPECT_EQ(Release(COEX_REL_SCAN), static_cast<NDIS_STATUS>(0xC0000001));
  // Unlike the failed scan release, these return success; the unchanged envelope count shows that
  // they were ignored.
  EXPECT_EQ(Request(COEX_REL_CONNECTION), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Request(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Request(15), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(model().Envelopes().size(), 3u);
}

// A notification counts only if its mask names an open kind and its status is busy or active. Each
// call breaks one condition: the first names a kind nobody asked for, the second carries status 7
// for the open connection.
TEST_F(CoexTest, NotificationForKindsNotOpenChangesNothing) {
  Start(1);
  model().SetArbiter(CoexArbiter::Silence);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  const ULONG ownership = ReadView().ownership();
  Notify(kCoexNtfActive, 1u << CoexEventKind::ZPAN_ASSOC_LEVEL);
  Notify(7, 1u << CoexEventKind::CONNECTION_ESTAB);  // neither busy nor active
  View v = ReadView();
  EXPECT_EQ(v.connectState(), CONNECT_WAIT_FIRST_NOTIFICATION);
  EXPECT_EQ(v.ownership(), ownership);
  EXPECT_TRUE(UpperCodes().empty());
}

// The handler reads the status and mask only when the upcall delivered them.
TEST_F(CoexTest, ShortNotificationIsReadWithinItsLength) {
  Start(1);
  model().SetArbiter(CoexArbiter::Silence);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  // Four bytes end after the header, eight after the status, and eleven stop one byte short of the
  // mask's end at 12.
  for (ULONG length : {4u, 8u, 11u}) {
    auto packet = std::make_unique<UCHAR[]>(length);  // exact size: a read past it is caught
    std::memset(packet.get(), 0, length);
    packet[0] = HOST_NTF_COEX;
    packet[3] = 0x80;
    if (length > 4) packet[4] = kCoexNtfActive;
    mmacAlCbNotification(fp(), packet.get(), length);
  }
  EXPECT_EQ(ReadView().connectState(), CONNECT_WAIT_FIRST_NOTIFICATION);
  // A full notification still grants the request, so the short ones neither consumed nor cancelled
  // it.
  Notify(kCoexNtfActive, 1u << CoexEventKind::CONNECTION_ESTAB);
  EXPECT_EQ(ReadView().connectState(), CONNECT_MEDIUM_GRANTED);
}

// The main context's last RXON says whether a scan is an associated one; a reopen takes
// the open scan's side, and the release closes the first open one.
TEST_F(CoexTest, ScanKindFollowsTheRxOnAndReopenAndReleaseFollowTheOpenScan) {
  Start(1);
  model().SetArbiter(CoexArbiter::Silence);
  UCHAR rxOn[52] = {};
  // Bit 0x20 of byte 36 marks the RXON as associated, so the manual scan below opens under an
  // ASSOC kind; clearing it makes the next one UNASSOC.
  rxOn[36] = 0x20;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), rxOn), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request(COEX_REQ_MANUAL_SCAN), NDIS_STATUS_SUCCESS);
  rxOn[36] = 0;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), rxOn), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request(COEX_REQ_AUTO_SCAN), NDIS_STATUS_SUCCESS);
  // The last RXON says unassociated, yet this opens ASSOC_AUTO_SCAN, since the side comes from an
  // open scan.
  ASSERT_EQ(Request(COEX_REQ_SCAN_REOPEN), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Release(COEX_REL_SCAN), NDIS_STATUS_SUCCESS);
  const auto& e = model().Envelopes();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].kind, CoexEventKind::ASSOC_MANUAL_SCAN);
  EXPECT_EQ(e[1].kind, CoexEventKind::UNASSOC_AUTO_SCAN);
  EXPECT_EQ(e[2].kind, CoexEventKind::ASSOC_AUTO_SCAN);
  EXPECT_FALSE(e[3].open);
  EXPECT_EQ(e[3].kind, CoexEventKind::ASSOC_AUTO_SCAN);
  // A grant after the release finds the scan machine without a request: nothing goes up.
  Notify(kCoexNtfActive, 1u << CoexEventKind::UNASSOC_AUTO_SCAN);
  EXPECT_TRUE(UpperCodes().empty());
}

// A reopen has no scan to take its side from here, so nothing is sent, but the state still moves
// on to wait for the next notification.
TEST_F(CoexTest, ScanReopenWithNothingOpenOnlyMovesTheState) {
  Start(1);
  ASSERT_EQ(Request(COEX_REQ_SCAN_REOPEN), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ReadView().scanState(), SCAN_WAIT_NEXT_NOTIFICATION);
  EXPECT_TRUE(model().Envelopes().empty());
}

TEST_F(CoexTest, DebugHoldThroughItsOids) {
  Start(1);
  model().SetArbiter(CoexArbiter::BusyThenGrant);
  model().SetDelays(1000, 100000);
  ULONG written = 9, needed = 9;
  UCHAR unused[4] = {};
  // The zero-length set is the request itself: it reports 4 needed bytes, yet succeeds and opens
  // the envelope.
  ASSERT_EQ(Set(ADL_OID_SV_COEX_REQ_DEBUG_STATE, unused, 0, &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(needed, 4u);
  ASSERT_EQ(model().Envelopes().size(), 1u);
  EXPECT_EQ(model().Envelopes()[0].kind, CoexEventKind::STAND_ALONE_DEBUG);
  Run(200000);
  EXPECT_EQ(CountUpper(ADL_SV_STATUS_COEX_DEBUG_GRANTED), 1u);
  EXPECT_NE(Query(ADL_OID_SV_COEX_RELEASE_DEBUG_STATE, unused, 4, &written, &needed),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Set(ADL_OID_SV_COEX_RELEASE_DEBUG_STATE, unused, 0, &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(model().OpenMask(), 0u);
  EXPECT_EQ(ReadView().debugState(), CONNECT_NO_REQUEST);
}

// A reset drops counters and states and sends no close for the connection, whereas closing all
// envelopes sends one close for each open kind.
TEST_F(CoexTest, ResetRequestClearsEnvelopesAndHaltClosesWhatIsOpen) {
  Start(1);
  model().SetArbiter(CoexArbiter::Silence);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Post(MMAC_EV_RESET_REQUEST), NDIS_STATUS_SUCCESS);
  View v = ReadView();
  EXPECT_EQ(v.counter(CoexEventKind::CONNECTION_ESTAB), 0u);
  EXPECT_EQ(v.connectState(), CONNECT_NO_REQUEST);
  // Longer than the 1500 ms first-answer limit: a timer that survived the reset would move the
  // state to CONNECT_TIMER_EXPIRED.
  Run(1600000);  // the cancelled timer stays quiet
  EXPECT_EQ(ReadView().connectState(), CONNECT_NO_REQUEST);
  ASSERT_EQ(Request(COEX_REQ_PAN), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Post(MMAC_EV_COEX_CLOSE_ALL_ENVELOPES), NDIS_STATUS_SUCCESS);
  Run(1000);
  // The reset's start-up asks for RF_ON again; closing all closes it and the PAN request.
  const auto& e = model().Envelopes();
  // In order: the connection, the restart's RF_ON, the PAN request, then the closes of RF_ON and
  // PAN.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_TRUE(e[1].open);
  EXPECT_EQ(e[1].kind, CoexEventKind::RF_ON);
  EXPECT_FALSE(e[3].open || e[4].open);
  EXPECT_EQ(e[3].kind, CoexEventKind::RF_ON);
  EXPECT_EQ(e[4].kind, CoexEventKind::ZPAN_ASSOC_LEVEL);
  EXPECT_EQ(Ordinal(MIB_COEX_WIFI_OWNERSHIP), 0u);
}

// ---- Coexistence disabled -----------------------------------------------------------------

TEST_F(CoexTest, DisabledGrantsInFlowAndSendsAZeroTable) {
  // With coexistence off the service still loads a table, all zero, then grants each request
  // inside its own flow: the reports go up, but no envelope is sent and no counter moves.
  Start(0);
  ASSERT_TRUE(model().Table().has_value());
  EXPECT_EQ(model().Table()->flags, 0u);
  for (const auto& entry : model().Table()->entries) EXPECT_EQ(entry.rp | entry.wp | entry.flags, 0);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request(COEX_REQ_MANUAL_SCAN), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request(COEX_REQ_RF_ON), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountUpper(MMAC_STATUS_COEX_RF_ACTIVE), 1u);
  EXPECT_EQ(CountUpper(MMAC_STATUS_COEX_SCAN_RF_ACTIVE), 1u);
  // The calibration's own request is granted in its flow as well.
  EXPECT_EQ(Posted(), (std::vector<ULONG>{MMAC_EV_NIC_CALIBRATION, MMAC_EV_CALIB_RF_ACTIVE}));
  ASSERT_EQ(Release(COEX_REL_CONNECTION), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(model().Envelopes().empty());
  const View v = ReadView();
  for (ULONG k = 0; k < kCoexKinds; k++) EXPECT_EQ(v.counter(k), 0u);
  EXPECT_EQ(Ordinal(MIB_COEX_WIFI_OWNERSHIP), 1u);
  EXPECT_EQ(Ordinal(MIB_COEX_ENABLED), 0u);
  // Without coexistence the mode cannot change.
  ULONG mode = 1, read = 0, needed = 0;
  // The set itself succeeds, so the view's mode is what tells that it was ignored.
  EXPECT_EQ(Set(OID_VOKRA_COEX_SYSTEM_MODE, &mode, 4, &read, &needed), 0);
  EXPECT_EQ(ReadView().currentMode(), 0u);
}

// Disabling at run time empties the table and lets later requests through without an envelope, but
// a connection opened before still needs its close, or the arbiter would keep it open.
TEST_F(CoexTest, DisabledTableGrantsAtOnceButReleasesStillClose) {
  Start(1);
  model().SetArbiter(CoexArbiter::Silence);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Post(MMAC_EV_COEX_DISABLE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(model().Table()->flags, 0u);
  ASSERT_EQ(Request(COEX_REQ_PAN), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountUpper(MMAC_STATUS_COEX_PAN_RF_ACTIVE), 1u);
  ASSERT_EQ(Release(COEX_REL_CONNECTION), NDIS_STATUS_SUCCESS);
  Run(1000);
  ASSERT_EQ(model().Envelopes().size(), 2u);
  EXPECT_FALSE(model().Envelopes()[1].open);
}

// ---- Priority table and forced vector ----------------------------------------------------

struct TableCase {
  const char* name;
  ULONG mode;
  // Each character stands for a table byte plus one, so 0x07 decodes to 6, and entries beyond the
  // end of a short vector become zero.
  std::string forced;
  // Follows the mode, 0x8D for mode 0 and 0x89 for mode 1, whether or not a vector is forced.
  UCHAR flags;
  UCHAR kind0[4];
  // Entry 10 is RF_ON's; a forced vector reaches it from its 41st character on.
  UCHAR kind10[4];
};

class TableTest : public CoexTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TableTest, GoesOutAsBuilt) {
  const TableCase& c = GetParam();
  Start(1, c.mode, c.forced);
  ASSERT_TRUE(model().Table().has_value());
  const auto& t = *model().Table();
  EXPECT_EQ(t.flags, c.flags);
  EXPECT_EQ(t.entries[0].rp, c.kind0[0]);
  EXPECT_EQ(t.entries[0].wp, c.kind0[1]);
  EXPECT_EQ(t.entries[0].reserved, c.kind0[2]);
  EXPECT_EQ(t.entries[0].flags, c.kind0[3]);
  EXPECT_EQ(t.entries[10].rp, c.kind10[0]);
  EXPECT_EQ(t.entries[10].wp, c.kind10[1]);
  EXPECT_EQ(t.entries[10].reserved, c.kind10[2]);
  EXPECT_EQ(t.entries[10].flags, c.kind10[3]);
  EXPECT_EQ(Ordinal(MIB_COEX_MODE), c.mode);
}

// The four-character row shows the order of decoding: 2, 3, 4, 5 become rp 1, wp 2, reserved 3 and
// flags 4 of entry 0, and entry 10 stays zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, TableTest,
    ::testing::Values(TableCase{"Mode0Defaults", 0, "", 0x8D, {4, 3, 0, 0}, {6, 3, 0, 7}},
                      TableCase{"Mode1Defaults", 1, "", 0x89, {1, 1, 0, 0}, {1, 1, 0, 0}},
                      TableCase{"ForcedOneCharMode1", 1, "\x07", 0x89, {6, 0, 0, 0}, {0, 0, 0, 0}},
                      TableCase{"ForcedOneCharMode0", 0, "\x07", 0x8D, {6, 0, 0, 0}, {0, 0, 0, 0}},
                      TableCase{"ForcedFourChars", 0, "\x02\x03\x04\x05", 0x8D, {1, 2, 3, 4}, {0, 0, 0, 0}},
                      // 100 characters: the 64 that have entries are decoded, the rest are
                      // dropped without touching what follows the vector.
                      TableCase{"ForcedLongerThan64", 0, std::string(100, '\x03'), 0x8D, {2, 2, 2, 2}, {2, 2, 2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same 100-character vector, seen through the view record: both the decoded vector and the 64
// entry bytes, 16 entries of 4, read 2.
TEST_F(CoexTest, ViewRecordShowsTheForcedVectorAndEntries) {
  Start(1, 0, std::string(100, '\x03'));
  const View v = ReadView();
  EXPECT_EQ(v.U32(0), 1u);
  EXPECT_EQ(v.U32(8), 1u);
  for (ULONG i = 0; i < kCoexForcedVectorLength; i++) EXPECT_EQ(v.bytes[kCoexVornForcedVector + i], 2u);
  for (ULONG i = 0; i < 64; i++) EXPECT_EQ(v.bytes[kCoexVornEntries + i], 2u);
  EXPECT_EQ(v.bytes[26], 0x5A);  // not written
}

TEST_F(CoexTest, ViewWithoutRoomWritesNothing) {
  Start(1);
  // With 11 bytes already used, the remaining room is the record's length minus 1, one byte too
  // few.
  std::vector<char> area(kCoexVornRecordLength + 10, 0x11);
  PVOID result = nullptr;
  VornAllocBuffer buffer{&result, area.data(), static_cast<ULONG>(area.size()), 11, {}, 0};
  KeInitializeSpinLock(&buffer.lock);
  VornAllocBuffer* data = &buffer;
  EXPECT_EQ(Post(MMAC_EV_VORN_COEX, &data, sizeof(data)), static_cast<NDIS_STATUS>(0xC0000001));
  EXPECT_EQ(result, nullptr);
  for (char ch : area) EXPECT_EQ(ch, 0x11);
  // The event carries the address of the buffer descriptor; a null one is told apart from a full
  // buffer by its status.
  VornAllocBuffer* none = nullptr;
  EXPECT_EQ(Post(MMAC_EV_VORN_COEX, &none, sizeof(none)), WDRV_STATUS_BAD_ARGUMENT);
}

// ---- OIDs ---------------------------------------------------------------------------------

struct PrioritiesCase {
  const char* name;
  bool set;
  ULONG length;
  ULONG status;
  ULONG needed;
};

class PrioritiesLengthTest : public CoexTest, public ::testing::WithParamInterface<PrioritiesCase> {};

// Checks which lengths the priorities identifier accepts in each direction, and that a query or a
// refused set does not make the service send its table again.
TEST_P(PrioritiesLengthTest, ChecksTheLength) {
  const PrioritiesCase& c = GetParam();
  Start(1);
  const size_t tables = model().TablesTaken();
  std::vector<UCHAR> buffer(c.length, 0);
  ULONG written = 7, needed = 7;
  const NDIS_STATUS s =
      c.set ? Set(ADL_OID_SV_COEX_PRIORITIES, buffer.data(), c.length, &written, &needed)
            : Query(ADL_OID_SV_COEX_PRIORITIES, buffer.data(), c.length, &written, &needed);
  EXPECT_EQ(static_cast<ULONG>(s), c.status);
  EXPECT_EQ(needed, c.needed);
  EXPECT_EQ(model().TablesTaken(), tables + (c.set && c.status == NDIS_STATUS_SUCCESS ? 1 : 0));
  if (!c.set && c.status == NDIS_STATUS_SUCCESS) {
    // Sixteen entries of 3 bytes, rp, wp and flags without the reserved byte, so entry 10 starts
    // at byte 30.
    EXPECT_EQ(written, 48u);
    EXPECT_EQ(buffer[30], 6u);  // RF_ON's RP in mode 0
  }
}

// A query needs 48 bytes; a set takes exactly 54, a 6-byte head before the 48, and even one byte
// more is refused.
INSTANTIATE_TEST_SUITE_P(Lengths, PrioritiesLengthTest,
                         ::testing::Values(PrioritiesCase{"Query47", false, 47, 0xC0010014, 48},
                                           PrioritiesCase{"Query48", false, 48, NDIS_STATUS_SUCCESS, 0},
                                           PrioritiesCase{"Set53", true, 53, 0xC0010014, 54},
                                           PrioritiesCase{"Set55", true, 55, 0xC0010014, 54},
                                           PrioritiesCase{"Set54", true, 54, NDIS_STATUS_SUCCESS, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks the set layout on one adapter: byte 0 picks the form, byte 1 asks for a restore, byte 2 is
// the debug priority and the entries start at byte 6. The steps build on each other, as the buffer
// keeps its bytes between calls.
TEST_F(CoexTest, PrioritiesSetForms) {
  Start(1);
  ULONG written = 0, needed = 0;
  UCHAR set[54] = {};
  // Form 0, debug priority 7: resent unchanged.
  set[2] = 7;
  const auto before = *model().Table();
  const size_t tables = model().TablesTaken();
  ASSERT_EQ(Set(ADL_OID_SV_COEX_PRIORITIES, set, 54, &written, &needed), 0);
  EXPECT_EQ(model().TablesTaken(), tables + 1);
  EXPECT_EQ(std::memcmp(&model().Table()->entries, &before.entries, sizeof(before.entries)), 0);
  // Form 0, debug priority 2.
  set[2] = 2;
  ASSERT_EQ(Set(ADL_OID_SV_COEX_PRIORITIES, set, 54, &written, &needed), 0);
  EXPECT_EQ(model().Table()->entries[CoexEventKind::STAND_ALONE_DEBUG].rp, 2u);
  EXPECT_EQ(model().Table()->entries[CoexEventKind::STAND_ALONE_DEBUG].wp, 2u);
  // Form 1: the whole table.
  set[0] = 1;
  // Every byte holds its own index, so an expected value names its source: entry 15 starts at 6 +
  // 3 * 15 = 51, with flags at 53.
  for (ULONG i = 6; i < 54; i++) set[i] = static_cast<UCHAR>(i);
  ASSERT_EQ(Set(ADL_OID_SV_COEX_PRIORITIES, set, 54, &written, &needed), 0);
  EXPECT_EQ(model().Table()->entries[15].rp, 51u);
  EXPECT_EQ(model().Table()->entries[15].flags, 53u);
  EXPECT_EQ(model().Table()->flags, 0x8D);
  // Restore wins whatever the rest holds.
  set[1] = 1;
  // Byte 0 still asks for the whole table, but the entries from before the first set come back.
  ASSERT_EQ(Set(ADL_OID_SV_COEX_PRIORITIES, set, 54, &written, &needed), 0);
  EXPECT_EQ(std::memcmp(&model().Table()->entries, &before.entries, sizeof(before.entries)), 0);
}

TEST_F(CoexTest, U32OidLengthAndKindChecks) {
  Start(1);
  ULONG value = 0, written = 7, needed = 7;
  EXPECT_EQ(Query(OID_VOKRA_COEX_SYSTEM_MODE, &value, 3, &written, &needed),
            NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Set(OID_VOKRA_COEX_SYSTEM_MODE, &value, 3, &written, &needed),
            static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(Set(OID_VOKRA_COEX_SCAN_ERROR_CODE, &value, 4, &written, &needed),
            static_cast<NDIS_STATUS>(0xC0000001));
  // The scan error code becomes 1 once a scan envelope is refused.
  model().SetArbiter(CoexArbiter::Busy);
  ASSERT_EQ(Request(COEX_REQ_AUTO_SCAN), NDIS_STATUS_SUCCESS);
  Run(5000);
  value = 9;
  ASSERT_EQ(Query(OID_VOKRA_COEX_SCAN_ERROR_CODE, &value, 4, &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(needed, 4u);
}

// ---- System mode ---------------------------------------------------------------------------

TEST_F(CoexTest, ModeSwitchWithNothingOpenIsDoneInTheSameFlow) {
  Start(1);
  ASSERT_EQ(SetMode(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(model().Table()->flags, 0x89);
  ASSERT_EQ(UpperCodes(), std::vector<ULONG>{VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE});
  // The payload is the new mode as a little-endian 32-bit value.
  EXPECT_EQ(LastUpperBytes(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE), (std::vector<UCHAR>{1, 0, 0, 0}));
  EXPECT_TRUE(model().Envelopes().empty());  // mode 1 grants RF_ON without an envelope
  EXPECT_EQ(ReadView().currentMode(), 1u);
  EXPECT_EQ(Ordinal(MIB_COEX_MODE), 0u);  // keeps the registry's mode
  ULONG mode = 9, written = 0, needed = 0;
  ASSERT_EQ(Query(OID_VOKRA_COEX_SYSTEM_MODE, &mode, 4, &written, &needed), 0);
  EXPECT_EQ(mode, 1u);
}

// Mode 0 is already current and mode 2 is unknown; both sets succeed, so the table count and the
// view have to show that they did nothing.
TEST_F(CoexTest, SettingTheCurrentModeOrAnUnknownOneSendsNothing) {
  Start(1);
  const size_t tables = model().TablesTaken();
  EXPECT_EQ(SetMode(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SetMode(2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(model().TablesTaken(), tables);
  EXPECT_EQ(ReadView().currentMode(), 0u);
  EXPECT_TRUE(UpperCodes().empty());
}

// With a connection open the switch cannot run yet: it reports busy and sends no table. The
// connection's release starts the rest, in which RF_ON is closed, the new table goes out and the
// switch is reported.
TEST_F(CoexTest, ModeSwitchWaitsForTheReleasesAndTheRfOnClose) {
  Start(1);
  ASSERT_EQ(Request(COEX_REQ_RF_ON), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request(COEX_REQ_CONNECTION), NDIS_STATUS_SUCCESS);
  Run(5000);
  ASSERT_EQ(ReadView().rfOnState(), RF_ON_MEDIUM_GRANTED);
  const size_t tables = model().TablesTaken();
  // Drops the connection's own grant report, which would spoil the exact comparison after the
  // switch request.
  mmactest::Upper().statuses.clear();
  ASSERT_EQ(SetMode(1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(UpperCodes(), std::vector<ULONG>{MMAC_STATUS_COEX_RF_BUSY});
  EXPECT_TRUE(LastUpperBytes(MMAC_STATUS_COEX_RF_BUSY).empty());  // the switch report has no payload
  EXPECT_EQ(model().TablesTaken(), tables);
  // The connection answers the busy report: its release leaves only RF_ON, which is
  // closed in turn; with nothing open the switch runs. Before it the RF_ON grant's
  // calibration opened and closed its envelope (2, 3).
  ASSERT_EQ(Release(COEX_REL_CONNECTION), NDIS_STATUS_SUCCESS);
  Run(1000);
  const auto& e = model().Envelopes();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[3].kind, CoexEventKind::CALIBRATION);
  EXPECT_FALSE(e[3].open);
  EXPECT_EQ(e[4].kind, CoexEventKind::CONNECTION_ESTAB);
  EXPECT_FALSE(e[4].open);
  EXPECT_EQ(e[5].kind, CoexEventKind::RF_ON);
  EXPECT_FALSE(e[5].open);
  EXPECT_EQ(model().TablesTaken(), tables + 1);
  EXPECT_EQ(model().Table()->flags, 0x89);
  EXPECT_EQ(CountUpper(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE), 1u);
  const View v = ReadView();
  EXPECT_EQ(v.currentMode(), 1u);
  // Granted again after its close, as mode 1 needs no envelope for it; the log ends at index 5.
  EXPECT_EQ(v.rfOnState(), RF_ON_MEDIUM_GRANTED);
}

// RF_ON alone needs no release from outside: the service closes it itself and reports the switch
// in the same flow. Going back to mode 0 takes longer, because that mode asks the arbiter for
// RF_ON.
TEST_F(CoexTest, ModeSwitchWithOnlyRfOnOpenClosesItFirst) {
  Start(1);
  ASSERT_EQ(Request(COEX_REQ_RF_ON), NDIS_STATUS_SUCCESS);
  Run(5000);
  ASSERT_EQ(SetMode(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountUpper(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE), 1u);
  Run(1000);
  // RF_ON, the calibration's open and close, the RF_ON close.
  ASSERT_EQ(model().Envelopes().size(), 4u);
  EXPECT_EQ(model().Envelopes()[3].kind, CoexEventKind::RF_ON);
  EXPECT_FALSE(model().Envelopes()[3].open);
  EXPECT_EQ(model().Table()->flags, 0x89);
  EXPECT_EQ(CountUpper(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE), 1u);
  // Back to mode 0: the RF_ON envelope is asked for again and the switch is reported on
  // its grant.
  ASSERT_EQ(SetMode(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(model().Table()->flags, 0x8D);
  // Still the first switch's report: the table is out, but the answer to the new RF_ON request is
  // not in yet.
  EXPECT_EQ(CountUpper(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE), 1u);
  Run(5000);
  EXPECT_EQ(CountUpper(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE), 2u);
  EXPECT_EQ(LastUpperBytes(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE), (std::vector<UCHAR>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace coextest
