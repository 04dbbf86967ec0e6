// The upper connection manager over the real roads: an OS scan, then the policy's attempt,
// the join, authentication and (re)association with the serving AP, the failures the AP
// or the device can cause, terminations and lost links.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/hcmd_decode.h"
#include "tests/e2e/assoc_fixture.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace e2e {
namespace {

using namespace hcnct;

// ---- The attempt on every MAC type -------------------------------------------------------

class AttemptTest : public ::testing::TestWithParam<sim::device::Family> {};

// Runs the whole connection once for each family and checks it from several sides: the recorder's
// events, the microcode's command log, the frames the AP heard and the upper MIB. The inner block
// ends the Link's life before Violations() is read, so a contract breach during teardown fails the
// test too.
TEST_P(AttemptTest, AScanThenAnAttemptAssociatesAndLeavesTheMibAsTheLinkIs) {
  {
    StackOptions o;
    o.family = GetParam();
    Link l(o);
    ASSERT_TRUE(l.stack.ok()) << l.stack.error();
    ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
    auto& conn = l.stack.microcode().commands().Conn();
    // Dropped after the scan, so that the order check further down sees only the commands of the
    // attempt.
    conn.ClearLog();
    ASSERT_EQ(l.stack.Attempt(), NDIS_STATUS_SUCCESS);
    // The candidate's beacon is with the lower MAC before the join.
    {
      Mib* lowerMib = l.stack.lower()->mib;
      MibLockRequest lock{};
      lock.varLenTable = lowerMib->varLenTable;
      imibAquireTblLock(lowerMib, &lock);
      const auto* candidate = static_cast<const ParsedBeacon*>(mibOrdVarLenTblGet(lowerMib->varLenTable, MIB_VL_CANDIDATE_BEACON));
      // The entry is compared while the table is locked and only the result leaves the locked
      // part. An ASSERT in here would return from the test with the lock still held.
      const bool there = candidate && std::memcmp(candidate->bssid, AssociatedStack::kBssid.data(), 6) == 0;
      imibReleaseTblLock(lowerMib, &lock);
      EXPECT_TRUE(there);
    }
    // Two waits, because the two ends are read separately: first the station's own state, then the
    // AP's view of the station.
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return l.stack.Associated(); }, 500));
    ASSERT_TRUE(AssociatedStack::RunUntil(
        [&] { return l.stack.ap().StateOf(l.stack.own()) == StationState::kAssociated; }, 50));

    // Medium cleared for a new connection, authentication started, one success.
    const auto clear = PostedOf(HMAC_EV_CLEAR_MEDIUM);
    ASSERT_FALSE(clear.empty());
    ClearMediumRequest cm;
    std::memcpy(&cm, clear[0].data.data(), sizeof(cm));
    EXPECT_EQ(cm.reason, 0u);
    EXPECT_EQ(cm.channel, AssociatedStack::kChannel);
    // PostedIds keeps posting order and repeats, so this one comparison proves both the order and
    // that each event came once. A second HMAC_EV_AUTH_START would give four entries and fail.
    EXPECT_EQ(PostedIds({HMAC_EV_CLEAR_MEDIUM, HMAC_EV_AUTH_START, HMAC_EV_ASSOCIATION_SUCCESS}),
              (std::vector<ULONG>{HMAC_EV_CLEAR_MEDIUM, HMAC_EV_AUTH_START, HMAC_EV_ASSOCIATION_SUCCESS}));
    const auto success = PostedOf(HMAC_EV_ASSOCIATION_SUCCESS);
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].data[0], 0);  // not a reassociation

    // No BSS was active: no pre-join; join (RXON), add-station, then the associated RXON.
    std::vector<uint8_t> order;
    // Other commands may come between these two kinds without upsetting the check. The first two
    // positions are fixed; after them at least one more of either kind must follow.
    for (uint8_t id : conn.Log())
      if (id == sim::ucode::cmd::kRxOn || id == sim::ucode::cmd::kAddSta) order.push_back(id);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], sim::ucode::cmd::kRxOn);
    EXPECT_EQ(order[1], sim::ucode::cmd::kAddSta);
    EXPECT_TRUE(conn.RxOnSlot(0) && (conn.RxOnSlot(0)->filter & 0x20));

    // What the AP got: open-system frame 1, then an association request.
    const auto auth = l.Heard(sim::air::kFcAuthentication);
    // Heard() masks the frame control with 0xFC, which leaves type and subtype, so a frame with
    // the retry flag set would count as well. Exactly one means that the AP got no repeat.
    ASSERT_EQ(auth.size(), 1u);
    ASSERT_TRUE(auth[0].auth);
    EXPECT_EQ(auth[0].auth->algorithm, 0);
    EXPECT_EQ(auth[0].auth->sequence, 1);
    // In a management frame addr1 is the receiver, addr2 the sender and addr3 the BSSID, so
    // towards an AP the first and the third are equal.
    EXPECT_EQ(auth[0].auth->header.addr1, AssociatedStack::kBssid);
    EXPECT_EQ(auth[0].auth->header.addr2, l.stack.own());
    EXPECT_EQ(auth[0].auth->header.addr3, AssociatedStack::kBssid);
    const auto assoc = l.Heard(sim::air::kFcAssocRequest);
    ASSERT_EQ(assoc.size(), 1u);
    ASSERT_TRUE(assoc[0].assoc);
    EXPECT_EQ(assoc[0].assoc->listenInterval, 10);
    // No capability bit outside the mask may be set; those inside it are free. 0x0431 passes, as
    // 0x0431 & ~0x263D is 0, while 0x0002 (the IBSS bit) would remain and fail.
    EXPECT_EQ(assoc[0].assoc->capability & ~0x263D, 0);
    const auto* ssid = assoc[0].assoc->Find(sim::air::kIeSsid);
    ASSERT_TRUE(ssid);
    EXPECT_EQ(std::string(ssid->body.begin(), ssid->body.end()), "simap");
    ASSERT_TRUE(assoc[0].assoc->Find(sim::air::kIeRates));

    // The MIB as the link is.
    EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 0u);
    EXPECT_EQ(l.Ord(MIB_CONNECTION_STATE), 0u);
    EXPECT_EQ(l.Ord(MIB_ASSOCIATION_SUCCESS_COUNT), 1u);
    Mib* mib = l.stack.upper()->mib;
    uint8_t bssid[6] = {};
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib, MIB_CURRENT_BSSID, 6, bssid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(bssid, AssociatedStack::kBssid.data(), 6));
    MibBssKey active{};
    EXPECT_EQ(mibBssTblGetActiveKey(mib->bssTable, &active), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(active.bssid, AssociatedStack::kBssid.data(), 6));
    // The association id of the response (bits 14-15 dropped).
    std::vector<uint8_t> response(kHcnctAssocInfoRecordLength);
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib, MIB_ASSOC_RESPONSE_INFO, kHcnctAssocInfoRecordLength, response.data()),
              NDIS_STATUS_SUCCESS);
    EXPECT_GE(response[0], 6);
    // The id is stored low byte first. Bytes 0x01 0xC0 make 0xC001, and the mask leaves 1, the
    // first id an AP can give.
    EXPECT_EQ((response[8] | (response[9] << 8)) & 0x3FFF, 1);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(MacTypes, AttemptTest,
                         ::testing::Values(sim::device::Family::CalvexA, sim::device::Family::Brisel,
                                           sim::device::Family::Tolvar, sim::device::Family::CalvexC));

// ---- Failures ------------------------------------------------------------------------------

struct FailureCase {
  // Also becomes the test's name through the generator at the end of the table, so it must be
  // unique and hold only characters GoogleTest accepts there.
  const char* name;
  // Called after the scan and before the attempt: the AP is found while it still behaves normally,
  // and only the connection meets the fault.
  std::function<void(Link&)> arrange;
  ULONG reason;
  // The expected MIB_CONNECTION_STATE. Where the AP refused with a status code, the table has
  // 0x30000 plus that code: status 13 gives 0x3000D, status 17 gives 0x30011. The other rows
  // expect 1 or 2.
  ULONG connectionState;
  ULONG adl;             // 0: none expected
  bool deauthSent;       // the AP hears our deauthentication
  // An upper bound, not the expected moment: the wait ends as soon as the failure is posted.
  uint64_t within;       // ms of virtual time
};

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, EachFailureIsPostedWithItsReasonAndState) {
  const FailureCase& c = GetParam();
  {
    Link l;
    ASSERT_TRUE(l.stack.ok()) << l.stack.error();
    ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
    c.arrange(l);
    // The result isn't looked at, as the outcome is taken from the failure event.
    l.stack.Attempt();
    EXPECT_EQ(l.FailureWithin(c.within), c.reason) << c.name;
    EXPECT_EQ(l.Ord(MIB_CONNECTION_STATE), c.connectionState);
    if (c.adl) {
      EXPECT_TRUE(l.HostLogged(c.adl)) << std::hex << c.adl;
    }
    // Gives a deauthentication time to reach the AP and a wrongly repeated failure time to be
    // posted before the counts below are taken.
    AssociatedStack::Run(20);
    EXPECT_TRUE(l.Idle());
    EXPECT_EQ(!l.Heard(sim::air::kFcDeauth).empty(), c.deauthSent);
    EXPECT_TRUE(PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).empty());
    EXPECT_EQ(PostedOf(HMAC_EV_ASSOCIATION_FAILURE).size(), 1u);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureTest,
    ::testing::Values(
        FailureCase{"AddStationRefused",
                    [](Link& l) { l.stack.microcode().commands().Conn().SetAddStaStatus(2); },
                    HCNCT_FAIL_ADD_LINK_FAILED, 1, 0, false, 200},
        FailureCase{"AuthStatus13",
                    [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.authStatus = 13; })); },
                    HCNCT_FAIL_AUTH_REFUSED, 0x3000D, ADL_SV_STATUS_AUTH_FAILURE, false, 200},
        FailureCase{"NoAuthAnswer",
                    [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.auth2.never = true; })); },
                    HCNCT_FAIL_AUTH_TIMEOUT, 2, ADL_SV_STATUS_AUTH_TIMER_EXPIRED, true, 400},
        FailureCase{"NeverAcked",
                    [](Link& l) { l.stack.ap().SetMode(sim::air::AccessPoint::Mode::kNeverAck); },
                    HCNCT_FAIL_AUTH_TX_FAILED_83, 2, 0, false, 400},
        FailureCase{"AssocStatus17",
                    [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.assocStatus = 17; })); },
                    HCNCT_FAIL_ASSOC_REFUSED, 0x30011, ADL_SV_STATUS_ASSOC_FAILURE, true, 300},
        FailureCase{"NoAssocAnswer",
                    [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.assoc.never = true; })); },
                    HCNCT_FAIL_ASSOC_TIMEOUT, 2, ADL_SV_STATUS_ASSOC_TIMER_EXPIRED, true, 1400}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// Brackets the timeout from both sides, counting from the moment the AP hears the frame: nothing
// may be posted in the first 190 ms, and the failure must come within the next 30, so by 220 ms.
TEST(HcnctFailureTest, NoAuthAnswerTimesOutTwoHundredMillisecondsAfterTheCompletion) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
  l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.auth2.never = true; }));
  l.stack.Attempt();
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !l.Heard(sim::air::kFcAuthentication).empty(); }, 200));
  AssociatedStack::Run(190);
  EXPECT_TRUE(PostedOf(HMAC_EV_ASSOCIATION_FAILURE).empty());
  EXPECT_EQ(l.FailureWithin(30), HCNCT_FAIL_AUTH_TIMEOUT);
}

// Transmit failures the AP cannot cause: the completion of the frame the attempt waits for,
// with another status than delivered, in the state it was queued in.
TEST(HcnctFailureTest, OtherTransmitFailuresOfAuthenticationAndReassociation) {
  // One row is the state pair to force, the completion to post and what must follow. Subtype 0xB0
  // is authentication, 0x00 an association request and 0x20 a reassociation request. A
  // deauthentication is expected only in the rows where authentication was already done.
  struct Case {
    LONG auth, assoc;
    ULONG subtype, status, reason;
    bool deauth;
  } cases[] = {{HCNCT_AUTH_SEQ1_PENDING, HCNCT_ASSOC_IDLE, 0xB0, 0x82, HCNCT_FAIL_AUTH_TX_FAILED, false},
               {HCNCT_AUTH_SEQ3_PENDING, HCNCT_ASSOC_IDLE, 0xB0, 0, HCNCT_FAIL_AUTH_TX_FAILED, false},
               {HCNCT_AUTH_DONE, HCNCT_ASSOC_REQ_PENDING, 0x00, 0x83, HCNCT_FAIL_ASSOC_TX_FAILED, true},
               {HCNCT_AUTH_DONE, HCNCT_ASSOC_REQ_PENDING, 0x20, 0x82, HCNCT_FAIL_REASSOC_TX_FAILED, true}};
  for (const Case& c : cases) {
    // A new Link for each case also empties the global recorder, so a failure of the previous case
    // can't satisfy this one.
    Link l;
    ASSERT_TRUE(l.stack.ok());
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    // The active mark goes as after a termination: a new attempt, not a roam.
    {
      Mib* mib = l.stack.upper()->mib;
      MibLockRequest lock{};
      lock.bssTable = mib->bssTable;
      imibAquireTblLock(mib, &lock);
      mibBssTblUnSetActive(mib->bssTable);
      imibReleaseTblLock(mib, &lock);
    }
    // Forgets the frames of the real association, so the deauthentication check covers only what
    // the forced failure sends.
    l.stack.ap().ClearHeard();
    // Puts the manager straight into the waiting state without sending a frame, so the completion
    // posted below is the one it acts on.
    hcnctPrvSetBoth(hcnctOf(scGetService(l.stack.upper()->services, kHcnctServiceId)), c.auth, c.assoc);
    std::vector<uint8_t> record(sizeof(TxMgmtCompleteRecord) + 4, 0);
    TxMgmtCompleteRecord head{};
    head.subtype = c.subtype;
    head.transmitResult = c.status;
    std::memcpy(record.data(), &head, sizeof(head));
    // The bytes after the head stand for the start of the frame body. In an authentication body
    // the algorithm takes two bytes and the sequence number follows, so offset 2 is its low byte:
    // 3 for the third frame, otherwise 1.
    record[sizeof(head) + 2] = c.auth == HCNCT_AUTH_SEQ3_PENDING ? 3 : 1;
    l.Post(HMAC_EV_TX_MGMT_COMPLETE, record.data(), static_cast<ULONG>(record.size()));
    EXPECT_EQ(l.FailureWithin(300), c.reason) << c.subtype << " " << c.status;
    EXPECT_EQ(l.Ord(MIB_CONNECTION_STATE), 2u);
    EXPECT_EQ(!l.Heard(sim::air::kFcDeauth).empty(), c.deauth);
    EXPECT_TRUE(l.Idle());
  }
}

// The event is posted on a finished association. The failure must be reported, yet the link itself
// has to survive it.
TEST(HcnctFailureTest, PanMediumBusyFailsWhateverTheState) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  l.Post(HMAC_EV_PAN_MEDIUM_BUSY);
  EXPECT_EQ(l.FailureWithin(5), HCNCT_FAIL_MEDIUM_BUSY);
  EXPECT_TRUE(l.stack.Associated());
}

// The connection ends in two steps: the termination is reported within 50 ms while the media still
// count as connected, and only the timer, with no reassociation before it, turns that into a
// failure and disconnected media.
TEST(HcnctFailureTest, ABetterApTerminationWithoutReassociationEndsByItsTimer) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(l.Terminate(kHcnctTermBetterAp), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(50);
  EXPECT_EQ(PostedOf(HMAC_EV_CONNECTION_TERMINATED).size(), 1u);
  // The media stay connected until the timer.
  EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 0u);
  // With the 50 ms already run, the timer has to fire no later than 10150 ms after the request.
  EXPECT_EQ(l.FailureWithin(10100), HCNCT_FAIL_TERMINATION_TIMEOUT);
  EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 1u);
  EXPECT_EQ(l.Ord(MIB_CONNECTION_STATE), 2u);
  // Counted over the whole test, so a link-down posted at the termination and again at the timer
  // would fail here.
  EXPECT_EQ(PostedOf(HMAC_EV_LINK_DOWN).size(), 1u);
}

}  // namespace
}  // namespace e2e
