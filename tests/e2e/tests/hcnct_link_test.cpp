// The connection manager's edge cases over the real roads: who may end the link or refuse
// an attempt, terminations, lost links, radio off, the frame-class filter, the records it
// keeps, and an answer racing its time-out on several processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/hcmd_decode.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace e2e {
namespace {

using namespace hcnct;

// The first octet 0x02 sets the locally administered bit and leaves the group bit clear, so this
// reads as one single station, distinct from the access point and from our own station.
const Mac kStranger = {0x02, 0xde, 0xad, 0xbe, 0xef, 0x01};
const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// ---- Deauthentication and disassociation senders -------------------------------------------

struct SenderCase {
  const char* name;
  bool disassociation;
  bool forgeTransmitter;  // address 2 another station's
  bool forgeBssid;        // address 3 another BSS's
  bool toStranger;        // address 1 another station
  bool broadcast;
  // The expected outcome: true just in the rows that neither forge an address nor aim the frame at
  // another station. A broadcast counts as aimed at us.
  bool ends;
};

class DeauthSenderTest : public ::testing::TestWithParam<SenderCase> {};

// Sends one deauthentication or disassociation over the air to an associated station and checks
// both sides of the rule: a rejected frame must leave the link and the event log untouched, an
// accepted one must end the link and leave its reason in the MIB.
TEST_P(DeauthSenderTest, OnlyTheCurrentApCanEndTheLink) {
  const SenderCase& c = GetParam();
  {
    Link l;
    ASSERT_TRUE(l.stack.ok());
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    // Clearing here limits the later check for our own deauthentication to frames the access point
    // hears after the association.
    l.stack.ap().ClearHeard();
    // Broadcast takes precedence over the stranger when address 1 is chosen. For
    // BroadcastForgedTransmitter this gives ff:ff:ff:ff:ff:ff in address 1 and the stranger in
    // address 2, while address 3 is left unset.
    const Mac to = c.broadcast ? kBroadcast : c.toStranger ? kStranger : l.stack.own();
    // An empty optional leaves that address to the access point model, so a row overrides no more
    // than the field it means to forge.
    std::optional<Mac> transmitter, bssid;
    if (c.forgeTransmitter) transmitter = kStranger;
    if (c.forgeBssid) bssid = kStranger;
    if (c.disassociation)
      l.stack.ap().SendDisassociation(to, 15, transmitter, bssid);
    else
      l.stack.ap().SendDeauthentication(to, 15, transmitter, bssid);
    AssociatedStack::Run(50);
    // For a rejected frame the absence of the event matters as much as the state: a termination
    // that was posted and then followed by a new connection would still show in the log.
    if (!c.ends) {
      EXPECT_TRUE(l.stack.Associated()) << c.name;
      EXPECT_TRUE(PostedOf(HMAC_EV_CONNECTION_TERMINATED).empty());
      return;
    }
    EXPECT_TRUE(l.Idle()) << c.name;
    const auto t = PostedOf(HMAC_EV_CONNECTION_TERMINATED);
    ASSERT_EQ(t.size(), 1u);
    TerminationRequest r;
    // The recorder keeps the payload as bytes, so it is copied into the record type before a field
    // is read.
    std::memcpy(&r, t[0].data.data(), sizeof(r));
    // The event carries the manager's own reason, 24 for both kinds of frame. The 15 from the
    // frame is kept apart, in the MIB.
    EXPECT_EQ(r.reason, 24u);
    EXPECT_EQ(l.Ord(MIB_LINK_DEAD_REASON), 15u);
    // The high part tells which frame ended the link and the low part keeps its reason: 0x2000F
    // after a disassociation with reason 15, 0x1000F after a deauthentication.
    EXPECT_EQ(l.Ord(MIB_CONNECTION_STATE), (c.disassociation ? 0x20000u : 0x10000u) | 15);
    // The AP is gone: no deauthentication of our own.
    EXPECT_TRUE(l.Heard(sim::air::kFcDeauth).empty());
    // Bit 0x20 of the RXON filter marks the associated state, so the microcode too must have been
    // told that the link is over.
    EXPECT_FALSE(l.stack.microcode().commands().Conn().RxOnSlot(0)->filter & 0x20);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Senders, DeauthSenderTest,
    ::testing::Values(SenderCase{"Deauth", false, false, false, false, false, true},
                      SenderCase{"Disassoc", true, false, false, false, false, true},
                      SenderCase{"ForgedTransmitter", false, true, false, false, false, false},
                      SenderCase{"ForgedBssid", false, false, true, false, false, false},
                      SenderCase{"ForgedBoth", true, true, true, false, false, false},
                      SenderCase{"ToAnotherStation", false, false, false, true, false, false},
                      SenderCase{"BroadcastDeauth", false, false, false, false, true, true},
                      SenderCase{"BroadcastDisassoc", true, false, false, false, true, true},
                      SenderCase{"BroadcastForgedTransmitter", false, true, false, false, true, false},
                      SenderCase{"BroadcastOfAnotherBss", false, false, true, false, true, false}),
    [](const ::testing::TestParamInfo<SenderCase>& i) { return std::string(i.param.name); });

// The real frame 2 is held back so that a forged one arrives first. The forged frame matches the
// access point in address 3 but not in address 2, and the attempt must go on to succeed with the
// later, real answer.
TEST(HcnctLinkTest, AForgedRefusalDuringAuthenticationIsIgnored) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
  // 30,000 µs is 30 ms: late enough for the forged frame to win, and well inside the 200 ms
  // authentication timer, so the real answer still counts.
  l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.auth2.delayUs = 30000; }));
  l.stack.Attempt();
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !l.Heard(sim::air::kFcAuthentication).empty(); }, 200));
  // Another station answers first with a refusal in the AP's name (address 3) only.
  l.stack.medium().Send(AssociatedStack::kChannel, 0x0A,
                        sim::air::EncodeAuth(l.stack.own(), kStranger, AssociatedStack::kBssid, 7, 0, 2, 13));
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return l.stack.Associated(); }, 500));
  EXPECT_TRUE(PostedOf(HMAC_EV_ASSOCIATION_FAILURE).empty());
}

// ---- Terminations ----------------------------------------------------------------------------

TEST(HcnctLinkTest, AnImmediateTerminationReportsTheDisconnectAtOnceAndArmsNoTimer) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  l.stack.ap().ClearHeard();
  ASSERT_EQ(l.Terminate(7), NDIS_STATUS_SUCCESS);
  // Read before the simulation runs on: the status must already be 1, the NDIS value for a
  // disconnected medium, when Terminate returns, although the deauthentication has yet to be seen
  // on the air.
  EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 1u);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !PostedOf(HMAC_EV_CONNECTION_TERMINATED).empty(); }, 300));
  EXPECT_TRUE(l.Idle());
  const auto deauth = l.Heard(sim::air::kFcDeauth);
  ASSERT_EQ(deauth.size(), 1u);
  ASSERT_TRUE(deauth[0].deauth);
  // The 7 given to Terminate selects how the link is ended and does not appear in the frame, which
  // carries reason 1.
  EXPECT_EQ(deauth[0].deauth->reason, 1);
  EXPECT_EQ(deauth[0].deauth->header.addr1, AssociatedStack::kBssid);
  // The access point's own view of the station confirms that it accepted the deauthentication and
  // did more than hear it.
  EXPECT_EQ(l.stack.ap().StateOf(l.stack.own()), StationState::kUnauthenticated);
  // The first byte starts as 1 so that a read which succeeds without writing anything cannot pass
  // for a cleared address.
  uint8_t bssid[6] = {1};
  EXPECT_EQ(mibOrdVarLenTblGetLocked(l.stack.upper()->mib, MIB_CURRENT_BSSID, 6, bssid), NDIS_STATUS_SUCCESS);
  // Three bytes are enough to spot the old address 00:1b:2c:3d:4e:5f, for which the result would
  // be 0x00 | 0x1b | 0x5f = 0x5f instead of 0.
  EXPECT_EQ(bssid[0] | bssid[1] | bssid[5], 0);
  // The run of 10.1 seconds gives a timer left armed by the termination time to expire and show
  // itself as a failure or a second link-down.
  AssociatedStack::Run(10100);
  EXPECT_TRUE(PostedOf(HMAC_EV_ASSOCIATION_FAILURE).empty());
  EXPECT_EQ(PostedOf(HMAC_EV_LINK_DOWN).size(), 1u);
}

TEST(HcnctLinkTest, ATerminationDuringAuthenticationClearsTheMediumAndDeauthenticates) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
  l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.auth2.never = true; }));
  l.stack.Attempt();
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !l.Heard(sim::air::kFcAuthentication).empty(); }, 200));
  // The access point hearing frame 1 does not yet mean that the manager has moved on. A few more
  // milliseconds take the pair from SEQ1_PENDING to SEQ2_WAIT, the state this test needs.
  AssociatedStack::Run(5);
  LONG auth, assoc;
  l.States(&auth, &assoc);
  EXPECT_EQ(auth, HCNCT_AUTH_SEQ2_WAIT);
  ASSERT_EQ(l.Terminate(1), NDIS_STATUS_SUCCESS);
  // The limit of 300 ms outlasts the 200 ms authentication timer, so a termination that is held
  // until that timer expires still arrives within the wait.
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !PostedOf(HMAC_EV_CONNECTION_TERMINATED).empty(); }, 300));
  EXPECT_TRUE(l.Idle());
  EXPECT_EQ(l.Heard(sim::air::kFcDeauth).size(), 1u);
  // The cancelled authentication timer posts no failure.
  AssociatedStack::Run(300);
  EXPECT_TRUE(PostedOf(HMAC_EV_ASSOCIATION_FAILURE).empty());
}

TEST(HcnctLinkTest, ASecondAttemptWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(l.stack.Attempt(), NDIS_STATUS_SUCCESS);
  // The result of the second attempt is not examined; the refusal is proved by the counts below,
  // which must be those of a single attempt.
  l.stack.Attempt();
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return l.stack.Associated(); }, 500));
  // Clearing the medium is the first step of an attempt, so a single post shows that the second
  // one did not even start.
  EXPECT_EQ(PostedOf(HMAC_EV_CLEAR_MEDIUM).size(), 1u);
  EXPECT_EQ(l.Heard(sim::air::kFcAuthentication).size(), 1u);
  EXPECT_EQ(PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).size(), 1u);
}

TEST(HcnctLinkTest, AnAttemptToTheActiveBssReassociatesWithPreJoin) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  // Drops the frames of the first connection. Without this its association request would break the
  // check below that no plain association request was sent.
  l.stack.ap().ClearHeard();
  auto& conn = l.stack.microcode().commands().Conn();
  ASSERT_EQ(l.stack.Attempt(), NDIS_STATUS_SUCCESS);
  // The log of posted events is cumulative: the first success belongs to Associate and the second
  // to this attempt, which is why the record at index 1 is examined next.
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).size() == 2; }, 500));
  const auto success = PostedOf(HMAC_EV_ASSOCIATION_SUCCESS);
  EXPECT_EQ(success[1].data[0], 1);  // reassociated
  const auto clear = PostedOf(HMAC_EV_CLEAR_MEDIUM);
  ClearMediumRequest cm;
  // The last clear-medium record is the one of the second attempt, as the first connection posted
  // one too.
  std::memcpy(&cm, clear.back().data.data(), sizeof(cm));
  EXPECT_EQ(cm.reason, 2u);
  const auto re = l.Heard(sim::air::kFcReassocRequest);
  ASSERT_EQ(re.size(), 1u);
  ASSERT_TRUE(re[0].assoc);
  EXPECT_TRUE(re[0].assoc->reassociation);
  // The station moves to the access point it is already on, so the current AP named in the request
  // equals the target.
  EXPECT_EQ(re[0].assoc->currentAp, AssociatedStack::kBssid);
  EXPECT_TRUE(l.Heard(sim::air::kFcAssocRequest).empty());
  EXPECT_TRUE(l.stack.Associated());
  (void)conn;
}

TEST(HcnctLinkTest, ATerminationWhileThePostJoinIsOutIsPostedInsteadOfTheSuccess) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
  l.stack.Attempt();
  LONG auth = 0, assoc = 0;
  // The post-join's answer comes through the lower MAC's RXON: catch the wait for it.
  const bool caught = AssociatedStack::RunUntil(
      [&] {
        l.States(&auth, &assoc);
        // ASSOCIATED also stops the wait. The post-join state may pass between two polls, and
        // without this way out a missed state would use up the whole 500 ms and look like a
        // failure.
        return (auth == HCNCT_AUTH_DONE && assoc == HCNCT_ASSOC_POST_JOIN) || assoc == HCNCT_ASSOC_ASSOCIATED;
      },
      500);
  ASSERT_TRUE(caught);
  if (assoc != HCNCT_ASSOC_POST_JOIN) GTEST_SKIP() << "the post-join was answered within one step";
  ASSERT_EQ(l.Terminate(1), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(PostedOf(HMAC_EV_TERMINATE_CONNECTION).empty());  // pending
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !PostedOf(HMAC_EV_CONNECTION_TERMINATED).empty(); }, 500));
  // One post now, after none right after the call, shows that the request was held and then
  // released once the post-join was answered, in place of the success event.
  EXPECT_EQ(PostedOf(HMAC_EV_TERMINATE_CONNECTION).size(), 1u);
  EXPECT_TRUE(PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).empty());
  EXPECT_TRUE(l.Idle());
}

// ---- Lost links ------------------------------------------------------------------------------

// The policy's part: too many missed beacons (the microcode's notification) end the link.
NDIS_STATUS PolicyDoubleMissedBeacons(MacService*, FlowContext* flow, MacEvent*) {
  // Posts into the flow of the notification itself and returns the result of that post as the
  // handler's own status.
  return cfCreateAndPostEvent(flow, HMAC_EV_DISCONNECT_MISSED_BEACONS, 0, nullptr, 0);
}

TEST(HcnctLinkTest, MissedBeaconsEndTheLinkWithoutADeauthentication) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  // The handler must be in place before beaconing stops, since it turns the microcode's
  // notification into the event that ends the link.
  ASSERT_EQ(emRegisterHandlerForEvent(l.stack.upper()->eventManager, HMAC_EV_MISSED_BEACONS, 22,
                                      PolicyDoubleMissedBeacons),
            NDIS_STATUS_SUCCESS);
  l.stack.ap().ClearHeard();
  l.stack.ap().StopBeaconing();
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !PostedOf(HMAC_EV_CONNECTION_TERMINATED).empty(); }, 3000));
  EXPECT_TRUE(l.Idle());
  // No frame ended this link, so the state carries neither the 0x10000 nor the 0x20000 mark that a
  // received deauthentication or disassociation leaves.
  EXPECT_EQ(l.Ord(MIB_CONNECTION_STATE), 38u);
  EXPECT_EQ(l.Ord(MIB_LINK_DEAD_REASON), 36u);
  EXPECT_TRUE(l.Heard(sim::air::kFcDeauth).empty());
}

TEST(HcnctLinkTest, RadioOffReportsDisconnectLinkDownAndTerminatedInOrder) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  // Nothing runs between this post and the checks, so the whole reaction has to be complete when
  // Post returns.
  ASSERT_EQ(l.Post(HMAC_EV_RADIO_OFF_NO_SETUP), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 1u);
  // Comparing whole lists checks number as well as order: a repeated link-down would make the list
  // longer and fail.
  EXPECT_EQ(PostedIds({HMAC_EV_LINK_DOWN, HMAC_EV_CONNECTION_TERMINATED}),
            (std::vector<ULONG>{HMAC_EV_LINK_DOWN, HMAC_EV_CONNECTION_TERMINATED}));
}

TEST(HcnctLinkTest, ASuspensionThatKeepsTheLinkSendsOneNullFrameWithPowerManagement) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  // Taken after the association, so the rise checked below can come just from frames sent since
  // then.
  const size_t before = l.stack.ap().Attempts();
  // The payload decides the kind of suspension: 1 keeps the link, while 0 would take the pair
  // through SUSPEND_DEAUTH first.
  ULONG keep = 1;
  ASSERT_EQ(l.Post(HMAC_EV_SUSPEND_LINK, &keep, sizeof(keep)), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  LONG auth, assoc;
  l.States(&auth, &assoc);
  EXPECT_EQ(auth, HCNCT_AUTH_SUSPENDED);
  EXPECT_EQ(assoc, HCNCT_ASSOC_SUSPENDED);
  EXPECT_GT(l.stack.ap().Attempts(), before);
  EXPECT_TRUE(PostedOf(HMAC_EV_CONNECTION_TERMINATED).empty());
}

// ---- Frame-class filter ----------------------------------------------------------------------

// Reads the filter's verdict: it runs after the manager (service 2) on the same record.
UCHAR g_verdict = 0xFF;
NDIS_STATUS ReadVerdict(MacService*, FlowContext*, MacEvent* e) {
  // The verdict is taken from the event's own data, so the test does not depend on the filter's
  // mark finding its way back into the caller's record.
  g_verdict = static_cast<RxPacketInfo*>(e->data)->notAccepted;
  return NDIS_STATUS_SUCCESS;
}

TEST(HcnctLinkTest, BeforeAssociationClassThreeFramesAreDroppedAndClassOneKept) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(emRegisterHandlerForEvent(l.stack.upper()->eventManager, HMAC_EV_RX_CONNECT_PORT, kRecorder, ReadVerdict),
            NDIS_STATUS_SUCCESS);
  struct Case {
    // First byte of the 802.11 frame control, holding type and subtype. For example 0xA0 is binary
    // 1010 0000: subtype 10 of type 0 (management), a disassociation.
    uint8_t frameControl;
    // Second byte of the frame control. The value 0x02 is the From DS bit, which turns the same
    // data frame from class 1 into class 3.
    uint8_t dsBits;
    ULONG flags;
    UCHAR dropped;
  } cases[] = {
      {0x08, 0x02, 0, 1},                      // data from the DS: class 3
      {0x08, 0x00, 0, 0},                      // data between stations: class 1
      {0x80, 0x00, 0, 0},                      // beacon: class 1
      {0xA0, 0x00, 0, 1},                      // disassociation: class 2, not authenticated
      {0x08, 0x02, kRxPktFlagPromiscuous, 0},  // a monitor-mode frame passes
  };
  for (const Case& c : cases) {
    // 24 bytes are a bare three-address header: 2 of frame control, 2 of duration, 18 of addresses
    // and 2 of sequence control. The verdict therefore rests on the header and the flags, with no
    // body present.
    std::vector<uint8_t> frame(24, 0);
    frame[0] = c.frameControl;
    frame[1] = c.dsBits;
    RxPacketInfo info{};
    info.frame = frame.data();
    info.frameLength = static_cast<ULONG>(frame.size());
    info.flags = c.flags;
    // 0xFF is a value no row expects, so a reader that never runs fails the row and cannot pass
    // with the verdict of the row before.
    g_verdict = 0xFF;
    ASSERT_EQ(l.Post(HMAC_EV_RX_CONNECT_PORT, &info, sizeof(info)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_verdict, c.dropped) << std::hex << int{c.frameControl};
  }
}

// ---- Records and bounds ----------------------------------------------------------------------

TEST(HcnctLinkTest, ShortFillCompleteBodiesAreRefused) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  struct Case {
    ULONG event;
    ULONG bodyLength;
    bool taken;
  } cases[] = {{HMAC_EV_ASSOC_REQ_FILL_COMPLETE, 3, false},    {HMAC_EV_ASSOC_REQ_FILL_COMPLETE, 4, true},
               {HMAC_EV_REASSOC_REQ_FILL_COMPLETE, 9, false},  {HMAC_EV_REASSOC_REQ_FILL_COMPLETE, 10, true},
               {HMAC_EV_ASSOC_REQ_FILL_COMPLETE, 0, false},    {HMAC_EV_ASSOC_REQ_FILL_COMPLETE, 2313, false}};
  auto copy = std::make_unique<AssocRequestCopy>();
  for (const Case& c : cases) {
    std::memset(copy.get(), 0, sizeof(*copy));
    copy->bodyLength = c.bodyLength;
    // The event always has the size of the full record, so a refusal can come from bodyLength
    // alone and not from a short event.
    const NDIS_STATUS s = fpStartFlowWithEvent(l.stack.upper(), c.event, 1, copy.get(), sizeof(*copy));
    EXPECT_EQ(s == NDIS_STATUS_SUCCESS, c.taken) << c.event << " " << c.bodyLength;
  }
}

// MIB_APP_ASSOC_INFO: total length at 0, element length at 16, elements from 20.
std::vector<uint8_t> AppInfo(const std::vector<uint8_t>& elements, uint32_t claimed) {
  std::vector<uint8_t> r(20, 0);
  const uint32_t total = claimed + 20;
  std::memcpy(r.data(), &total, 4);
  std::memcpy(r.data() + 16, &claimed, 4);
  r.insert(r.end(), elements.begin(), elements.end());
  return r;
}

TEST(HcnctLinkTest, ApplicationElementsAreHeldToTheRecordAndElement156StaysOutOfAnAssociation) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
  Mib* mib = l.stack.upper()->mib;
  mibOrdTblSet(mib->ordTable, MIB_CCX_MODE, 1);
  // A vendor element, element 156, then one whose length runs past the record; the
  // record claims far more than it holds.
  const std::vector<uint8_t> elements = {221, 4, 0x00, 0x40, 0x96, 0x03, 156, 2, 0xAA, 0xBB, 7, 40, 1, 2};
  const auto record = AppInfo(elements, 4000);
  // The MIB is given the true size, 34 bytes, so the real end of the record is known in spite of
  // the lengths written inside it.
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_APP_ASSOC_INFO, static_cast<ULONG>(record.size()), record.data()),
            NDIS_STATUS_SUCCESS);
  l.stack.Attempt();
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return l.stack.Associated(); }, 500));
  const auto assoc = l.Heard(sim::air::kFcAssocRequest);
  ASSERT_EQ(assoc.size(), 1u);
  ASSERT_TRUE(assoc[0].assoc);
  const uint8_t oui[3] = {0x00, 0x40, 0x96};
  // Finding the vendor element shows that the record was used and not dropped as a whole, which
  // gives meaning to the two absences checked next.
  EXPECT_TRUE(assoc[0].assoc->FindVendor(oui, 3));
  EXPECT_FALSE(assoc[0].assoc->Find(156));
  // Element 7 starts at offset 10 of the 14 bytes and claims 40 more, with just 2 left behind its
  // header. Copying it would read past the record.
  EXPECT_FALSE(assoc[0].assoc->Find(7));
}

// ---- An answer racing its time-out on several processors -------------------------------------

class RaceTest : public ::testing::TestWithParam<uint32_t> {};

// Which side wins is left open, as that depends on the scheduling of threads. The test demands
// exactly one outcome and a state pair that agrees with it.
TEST_P(RaceTest, AnAnswerAndItsTimeoutNeverBothWin) {
  {
    StackOptions o;
    o.threaded = true;
    Link l(o);
    ASSERT_TRUE(l.stack.ok());
    ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
    const uint32_t delay = GetParam();
    // One parameter aims at both timers: 199,800 gives 199.8 ms against the 200 ms one and, times
    // five, 999 ms against the 1,000 ms one; 200,100 gives 200.1 ms and 1,000.5 ms, just too late
    // for both.
    l.stack.ap().SetAnswers(With([delay](ApAnswers& a) {
      a.auth2.delayUs = delay;
      a.assoc.delayUs = delay * 5;
    }));
    l.stack.Attempt();
    AssociatedStack::RunUntil(
        [&] { return l.stack.Associated() || !PostedOf(HMAC_EV_ASSOCIATION_FAILURE).empty(); }, 2000);
    // After the first outcome the run goes on for longer than the 1,000 ms timer, so that a losing
    // answer or time-out still has time to post its event wrongly.
    AssociatedStack::Run(1100);
    const size_t successes = PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).size();
    const size_t failures = PostedOf(HMAC_EV_ASSOCIATION_FAILURE).size();
    // A sum of 2 would mean that answer and time-out both won, 0 that the attempt was left
    // hanging.
    EXPECT_EQ(successes + failures, 1u) << delay;
    LONG auth, assoc;
    l.States(&auth, &assoc);
    if (successes) {
      EXPECT_EQ(auth, HCNCT_AUTH_DONE);
      EXPECT_EQ(assoc, HCNCT_ASSOC_ASSOCIATED);
    } else {
      EXPECT_EQ(auth, HCNCT_AUTH_IDLE);
      EXPECT_EQ(assoc, HCNCT_ASSOC_IDLE);
    }
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// Answers about when the 200 ms and 1,000 ms timers expire.
INSTANTIATE_TEST_SUITE_P(Delays, RaceTest, ::testing::Values(199800u, 199950u, 200000u, 200100u));

// ---- The pre-join ---------------------------------------------------------------------------

// The lower MAC's join commands, in order (a recorder on a placeholder row of the lower MAC).
constexpr ULONG kLowerRecorder = 17;
// Handlers are plain functions, so their record is kept in a global. RunAttempt empties it before
// each attempt, which keeps earlier joins out of the comparison.
std::vector<ULONG> g_joinCommands;
NDIS_STATUS RecordJoinCommand(MacService*, FlowContext*, MacEvent* e) {
  g_joinCommands.push_back(e->id);
  return NDIS_STATUS_SUCCESS;
}

// What the microcode takes of one attempt: the connection commands in order, and after each
// batch of them the main RXON's filter in force.
struct ModelRoad {
  std::vector<uint8_t> commands;
  std::vector<std::pair<size_t, uint32_t>> filters;  // {commands taken, filter}
};
// The value of successes is the total since the stack was built, not the number for this attempt:
// after one good connection a second success needs 2, and a second attempt that fails still needs
// 1.
ModelRoad RunAttempt(Link& l, size_t successes) {
  auto& conn = l.stack.microcode().commands().Conn();
  conn.ClearLog();
  g_joinCommands.clear();
  ModelRoad road;
  EXPECT_EQ(l.stack.Attempt(), NDIS_STATUS_SUCCESS);
  AssociatedStack::RunUntil(
      [&] {
        // A growing log marks a new batch. Commands that arrive between two polls share one
        // sample: a log going from 0 to 2 to 4 entries gives filters for 2 and 4.
        if (conn.Log().size() != road.commands.size()) {
          road.commands = conn.Log();
          road.filters.emplace_back(road.commands.size(), conn.RxOnSlot(0) ? conn.RxOnSlot(0)->filter : 0u);
        }
        // The predicate never reports success, so polling covers the full 300 ms and commands that
        // follow the association are recorded too.
        return false;
      },
      300);
  EXPECT_EQ(PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).size(), successes);
  return road;
}

class PreJoinTest : public ::testing::TestWithParam<sim::device::Family> {};

TEST_P(PreJoinTest, ThePreJoinReachesTheModelOnlyWhileABssIsActive) {
  using sim::ucode::cmd::kAddSta;
  using sim::ucode::cmd::kRxOn;
  using sim::ucode::cmd::kRxOnAssoc;
  // Each pass builds a new stack, so the handler disabled in the second pass cannot affect another
  // one.
  for (bool preJoinTaken : {true, false}) {
    StackOptions o;
    o.family = GetParam();
    Link l(o);
    ASSERT_TRUE(l.stack.ok());
    // The recorder has a row of its own beside the real handlers. It therefore still notes the
    // pre-join when the lower MAC's handler for it is disabled, and the expected command list is
    // the same in both passes.
    for (ULONG id : {MMAC_EV_PRE_JOIN, MMAC_EV_JOIN})
      emRegisterHandlerForEvent(l.stack.lower()->eventManager, id, kLowerRecorder, RecordJoinCommand);
    ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
    // A first attempt: no BSS is active, the join comes alone.
    RunAttempt(l, 1);
    EXPECT_EQ(g_joinCommands, (std::vector<ULONG>{MMAC_EV_JOIN}));
    ASSERT_TRUE(l.stack.Associated());
    // Without the lower MAC's pre-join handler the join finds the link associated.
    if (!preJoinTaken) emDisableHandlerForEvent(l.stack.lower()->eventManager, MMAC_EV_PRE_JOIN, 3);
    // A second attempt while associated: the pre-join goes before the join, so the
    // microcode gets an unassociated full RXON with its stations reset (broadcast, AP),
    // then the associated RXON of the post-join.
    const ModelRoad road = RunAttempt(l, preJoinTaken ? 2 : 1);
    EXPECT_EQ(g_joinCommands, (std::vector<ULONG>{MMAC_EV_PRE_JOIN, MMAC_EV_JOIN}));
    std::vector<uint8_t> kinds;
    // Commands of other kinds are left out, so the comparison fixes the relative order of these
    // three and nothing else.
    for (uint8_t id : road.commands)
      if (id == kRxOn || id == kRxOnAssoc || id == kAddSta) kinds.push_back(id);
    if (preJoinTaken) {
      EXPECT_EQ(kinds, (std::vector<uint8_t>{kRxOn, kAddSta, kAddSta, kRxOn}));
      // Guards the front and back calls below, which are undefined on an empty vector.
      ASSERT_FALSE(road.filters.empty());
      EXPECT_EQ(road.filters.front().second & 0x20, 0u);  // the join's RXON: not associated
      EXPECT_NE(road.filters.back().second & 0x20, 0u);
      EXPECT_TRUE(l.stack.Associated());
    } else {
      // The model sees an update of the associated RXON, no full RXON; the join is never
      // answered.
      ASSERT_FALSE(kinds.empty());
      // With the link still associated in the lower MAC, the first change goes out as the short
      // RXON update and the stations are not reset.
      EXPECT_EQ(kinds.front(), kRxOnAssoc);
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kRxOn), 0);
      EXPECT_FALSE(l.stack.Associated());
    }
  }
}

// Four families times the two passes of the loop make eight stacks, each expected to show the same
// order of commands.
INSTANTIATE_TEST_SUITE_P(MacTypes, PreJoinTest,
                         ::testing::Values(sim::device::Family::Brisel, sim::device::Family::Tolvar,
                                           sim::device::Family::CalvexA, sim::device::Family::CalvexC),
                         [](const ::testing::TestParamInfo<sim::device::Family>& i) {
                           return std::string(sim::device::FamilyName(i.param));
                         });

}  // namespace
}  // namespace e2e
