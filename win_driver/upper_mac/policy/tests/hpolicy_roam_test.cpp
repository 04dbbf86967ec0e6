// The roaming machine, row by row, and its refreshes, selection and roam decision.
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

// Puts the roaming machine into a chosen state, feeds it one event and checks the state it settles
// in, the events it posted and the counters it changed. Most tests build the BSS table first, then
// set p->m.roamState and call Roam; one posts scan completions through the policy's handler
// instead. Scans and teardowns are read from the Seen::upper log, which keeps growing until a test
// clears it, so a count covers what was posted since the last clear. Connected resets the
// link-ready time, so a test that needs a recent link calls SetLinkReadySecondsAgo after it.
class RoamTest : public MachinesTest {
 public:
  size_t Scans() { return Seen::Count(Seen::upper, HMAC_EV_SCAN_TRIGGER); }
  const Posted* LastScan() { return Seen::Last(Seen::upper, HMAC_EV_SCAN_TRIGGER); }
  // Null when no teardown was posted since the log was last cleared, which the tests use as proof
  // that a roam was refused.
  const Posted* Teardown() { return Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION); }
  // Makes the entry active with the policy applied and not on its first connection. The zero
  // link-ready time puts the idle time-out far in the past, so it does not hold back a roam.
  void Connected(BssDescription* e) {
    MakeActive(e);
    p->state = POLICY_MANAGER_POLICY_APPLIED;
    p->firstConnection = 0;
    p->m.linkReadyTime = 0;  // long ago
  }
  // System time counts in units of 100 ns, hence 10,000,000 per second: 31 seconds ago is now
  // minus 310,000,000.
  void SetLinkReadySecondsAgo(ULONG seconds) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    p->m.linkReadyTime = static_cast<ULONG64>(now.QuadPart) - static_cast<ULONG64>(seconds) * 10000000ull;
  }
  // Appends behind the entries already listed; a test that wants a fresh list sets count to 0
  // first. The channel is given separately from the AP's own, so a test can list an AP on a
  // channel other than the one it was created with.
  void AddNeighbor(const BssDescription* e, UCHAR channel) {
    NeighborList* list = policyNeighborList(p);
    NeighborEntry& n = list->entries[list->count++];
    // Resetting the count leaves old contents in the slots, so the slot is cleared before it is
    // filled.
    n = {};
    n.key = e->key;
    n.channel = channel;
  }
};

// One transition: the start state, the event, the state once the machine has finished with it, and
// the number of scans posted meanwhile. An event can pass through several states; a first
// selection on an empty table starts in IDLE and ends in WAIT_PERIODIC_SCAN.
struct RoamRow {
  const char* name;
  ULONG from;
  ULONG event;
  ULONG next;
  size_t scans;
};

// With an empty BSS table and no connection.
TEST_F(RoamTest, MachineRowByRow) {
  // The expected results depend on the empty table, the empty neighbour list and the lack of a
  // connection. An AP added to the setup would change rows that rely on finding no candidate.
  const std::vector<RoamRow> rows = {
      {"first selection finds nothing", RoamState::IDLE, RoamEvent::FIRST_AP_SELECTION, RoamState::WAIT_PERIODIC_SCAN, 0},
      {"trigger while refreshing is ignored", RoamState::WAIT_BSS_TABLE_REFRESHED, RoamEvent::ROAM_TRIGGER,
       RoamState::WAIT_BSS_TABLE_REFRESHED, 0},
      {"triggers removed", RoamState::SCAN_ROAM_CANDIDATE, RoamEvent::REMOVE_ROAM_TRIGGER, RoamState::IDLE, 0},
      {"candidate found", RoamState::EXAMINE_NEIGHBOR_LIST_CANDIDATE, RoamEvent::CANDIDATE_FOUND, RoamState::IDLE, 0},
      {"ad hoc creation failed", RoamState::WAIT_IBSS_CREATION, RoamEvent::IBSS_CREATION_FAILED, RoamState::IDLE, 0},
      {"urgent search widens to a full scan", RoamState::WAIT_URGENT_CANDIDATE_REFRESHED, RoamEvent::CANDIDATE_NOT_FOUND,
       RoamState::WAIT_URGENT_CANDIDATE_REFRESHED, 1},
      {"directed roam without candidate", RoamState::EXAMINE_DIRECT_ROAM_CANDIDATE, RoamEvent::CANDIDATE_NOT_FOUND,
       RoamState::IDLE, 0},
      {"idle scan refreshes priorities", RoamState::IDLE, RoamEvent::SCAN_COMPLETE, RoamState::IDLE, 0},
      {"periodic search selects again", RoamState::WAIT_PERIODIC_SCAN, RoamEvent::SCAN_COMPLETE,
       RoamState::WAIT_PERIODIC_SCAN, 0},
      {"roam-scan tick asks for a full scan", RoamState::SCAN_ROAM_CANDIDATE, RoamEvent::SCAN_TIMER,
       RoamState::SCAN_ROAM_CANDIDATE, 1},
      {"no full scan unless one was asked for", RoamState::EXAMINE_BSS_TABLE_CANDIDATE,
       RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, RoamState::SCAN_ROAM_CANDIDATE, 0},
      {"unusable active entry", RoamState::IDLE, RoamEvent::INVALIDATE_ACTIVE_ENTRY,
       RoamState::WAIT_URGENT_CANDIDATE_REFRESHED, 1},
      {"unusable active entry in the periodic search", RoamState::WAIT_PERIODIC_SCAN,
       RoamEvent::INVALIDATE_ACTIVE_ENTRY, RoamState::WAIT_URGENT_CANDIDATE_REFRESHED, 1},
      {"directed roam without any list", RoamState::IDLE, RoamEvent::DIRECT_ROAM_TRIGGER,
       RoamState::WAIT_PERIODIC_SCAN, 0},
      {"a new selection while scanning for a roam", RoamState::SCAN_ROAM_CANDIDATE, RoamEvent::FIRST_AP_SELECTION,
       RoamState::WAIT_PERIODIC_SCAN, 0},
      {"neighbours gave nothing: the table", RoamState::EXAMINE_NEIGHBOR_LIST_CANDIDATE, RoamEvent::CANDIDATE_NOT_FOUND,
       RoamState::WAIT_PERIODIC_SCAN, 0},
      {"triggers still set after the table", RoamState::WAIT_BSS_TABLE_REFRESHED,
       RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, RoamState::SCAN_ROAM_CANDIDATE, 1},
      {"periodic search keeps waiting with triggers", RoamState::EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC,
       RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, RoamState::WAIT_PERIODIC_SCAN, 0},
      {"the new ad hoc entry is examined", RoamState::WAIT_IBSS_CREATION, RoamEvent::ENTRY_CHANGED,
       RoamState::EXAMINE_BSS_TABLE_CANDIDATE, 0},
      {"entry changes are not looked at while idle", RoamState::IDLE, RoamEvent::ENTRY_CHANGED, RoamState::IDLE, 0},
  };
  for (const RoamRow& row : rows) {
    SCOPED_TRACE(row.name);
    p->m.roamState = row.from;
    // A pending full scan suppresses the next request. Without this reset, a row that posts one
    // would make later rows that expect a scan count 0.
    p->m.fullScanPending = p->m.fullScanRequested = 0;
    Seen::upper.clear();
    EXPECT_EQ(Roam(row.event), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->m.roamState, row.next);
    EXPECT_EQ(Scans(), row.scans);
  }
  // RESET must lead back to IDLE from each state, so a state added before ROAM_STATE_MAX is
  // covered without a new row.
  for (ULONG state = 0; state < ROAM_STATE_MAX; state++) {
    p->m.roamState = state;
    EXPECT_EQ(Roam(RoamEvent::RESET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->m.roamState, RoamState::IDLE) << state;
  }
  // An event number one past the last is rejected with STATUS_UNSUCCESSFUL.
  EXPECT_EQ(Roam(ROAM_EVENT_MAX), static_cast<NDIS_STATUS>(0xC0000001));
  // A second full-scan request while one is pending posts nothing.
  p->m.roamState = RoamState::SCAN_ROAM_CANDIDATE;
  // The flag has to start clear: the first tick then posts the scan and marks it pending, and the
  // second finds the mark and posts nothing.
  p->m.fullScanPending = 0;
  Seen::upper.clear();
  Roam(RoamEvent::SCAN_TIMER);
  Roam(RoamEvent::SCAN_TIMER);
  EXPECT_EQ(Scans(), 1u);
}

TEST_F(RoamTest, FirstSelectionScansTheDesiredNetworkAndAsksForTheBest) {
  // The strongest AP, at -30, belongs to another network, so the right choice is the -40 one.
  // Picking by signal alone would fail this test.
  BssDescription* weak = Ap(1, -80, 1);
  BssDescription* best = Ap(2, -40, 6);
  Ap(3, -60, 6);
  Ap(4, -30, 11, 0, "other");
  BssDescription* hidden = Ap(5, -70, 11, 0, "");
  // With no name in its key, the entry still counts as a possible member of the wanted network and
  // joins the scan.
  hidden->key.ssidLength = 0;
  (void)weak;
  Rematch();
  p->firstConnection = 1;
  ASSERT_EQ(Roam(RoamEvent::FIRST_AP_SELECTION), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->m.roamState, RoamState::WAIT_BSS_TABLE_REFRESHED);
  const Posted* scan = LastScan();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->data.size(), 64u + 16 * 4);  // three of "net" and the hidden one
  // Four entries make 64 + 16 * 4 = 128 bytes, but each channel is listed once: the two APs on
  // channel 6 share an item, and channel 11 is there for the hidden entry.
  EXPECT_EQ(Channels(scan), (std::vector<std::pair<ULONG, ULONG>>{{0, 1}, {0, 6}, {0, 11}}));
  ASSERT_EQ(Roam(RoamEvent::SCAN_COMPLETE), NDIS_STATUS_SUCCESS);
  // This flag decides whether a search that ends without a candidate but with triggers set may ask
  // for a full scan; MachineRowByRow covers the case where it is 0.
  EXPECT_EQ(p->m.fullScanRequested, 1);
  // The chosen AP is remembered here while the policy asks for the radio; the attempt checked at
  // the end must carry the same key.
  EXPECT_EQ(std::memcmp(&p->coexCandidateKey, &best->key, sizeof(MibBssKey)), 0);
  EXPECT_EQ(p->state, POLICY_MANAGER_MATCHING_POLICY);
  EXPECT_EQ(p->subState, POLICY_MANAGER_MATCHING_WAIT_COEX_RF);
  // The policy's request for the connection (the scan service asks for its own).
  EXPECT_EQ(std::count_if(Seen::lower.begin(), Seen::lower.end(),
                          [](const Posted& r) {
                            return r.id == MMAC_EV_COEX_REQUEST_RF && r.data == std::vector<uint8_t>{7, 0};
                          }),
            1);
  // Reason 5 goes with a first connection and no roam trigger; ConnectionReasonByTrigger covers
  // other reasons.
  EXPECT_EQ(p->m.connectionReason, 5u);
  // The coexistence model grants the radio at once: the attempt is published and the
  // machine rests.
  EXPECT_EQ(p->m.roamState, RoamState::IDLE);
  const Posted* attempt = Seen::Last(Seen::upper, HMAC_EV_ATTEMPT_TO_CONNECT);
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(std::memcmp(attempt->data.data(), &best->key, sizeof(MibBssKey)), 0);
}

TEST_F(RoamTest, BssTableRefreshOfManyEntriesOnThreeChannels) {
  // The channels cycle through 1, 6 and 11. All 200 entries go into the request, 64 + 16 * 200 =
  // 3264 bytes, while the channel list stays at three.
  for (ULONG i = 0; i < 200; i++) Ap(static_cast<UCHAR>(i), -60, static_cast<UCHAR>(1 + 5 * (i % 3)));
  // Without a neighbour list the machine falls back to refreshing the BSS table, so this event
  // must produce the table's scan.
  p->m.roamState = RoamState::WAIT_NEIGHBOR_LIST_REFRESHED;
  ASSERT_EQ(Roam(RoamEvent::NO_NEIGHBOR_LIST), NDIS_STATUS_SUCCESS);
  const Posted* scan = LastScan();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->data.size(), 64u + 16 * 200);
  EXPECT_EQ(Channels(scan), (std::vector<std::pair<ULONG, ULONG>>{{0, 1}, {0, 6}, {0, 11}}));
}

TEST_F(RoamTest, NeighbourRefreshScansListedChannelsOnce) {
  BssDescription* a = Ap(1, -60, 1);
  BssDescription* b = Ap(2, -60, 1);
  BssDescription* c = Ap(3, -60, 6);
  AddNeighbor(a, 1);
  AddNeighbor(b, 1);
  AddNeighbor(c, 6);
  ASSERT_EQ(Roam(RoamEvent::FIRST_AP_SELECTION), NDIS_STATUS_SUCCESS);
  // A usable neighbour list takes precedence over the BSS table; the last part of this test shows
  // the fallback.
  EXPECT_EQ(p->m.roamState, RoamState::WAIT_NEIGHBOR_LIST_REFRESHED);
  const Posted* scan = LastScan();
  ASSERT_NE(scan, nullptr);
  // All three neighbours are in the request, 3 * 16 = 48 bytes, though two of them share channel
  // 1.
  EXPECT_EQ(scan->data.size(), 64u + 48);
  EXPECT_EQ(Channels(scan), (std::vector<std::pair<ULONG, ULONG>>{{0, 1}, {0, 6}}));
  // A channel the lower MAC does not list for the band is not scanned.
  Seen::upper.clear();
  p->m.roamState = RoamState::IDLE;
  policyNeighborList(p)->count = 0;
  // The AP was created on channel 1 but is listed on 200. The listed channel counts, so channel 1
  // must not appear in the scan either.
  AddNeighbor(a, 200);
  AddNeighbor(c, 6);
  ASSERT_EQ(Roam(RoamEvent::FIRST_AP_SELECTION), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Channels(LastScan()), (std::vector<std::pair<ULONG, ULONG>>{{0, 6}}));
  // A list whose only entry is the current AP counts as no list: the BSS table is refreshed.
  Seen::upper.clear();
  // Making this AP active turns the one-entry list into a list of nothing but the current AP.
  Connected(a);
  p->m.roamState = RoamState::IDLE;
  policyNeighborList(p)->count = 0;
  AddNeighbor(a, 1);
  ASSERT_EQ(Roam(RoamEvent::FIRST_AP_SELECTION), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->m.roamState, RoamState::WAIT_BSS_TABLE_REFRESHED);
  // The active AP is left out of the refresh; channel 1 is still scanned because the second AP is
  // on it.
  EXPECT_EQ(Channels(LastScan()), (std::vector<std::pair<ULONG, ULONG>>{{0, 1}, {0, 6}}));  // b and c
  // The pool buffers went back.
  Seen::upper.clear();
}

TEST_F(RoamTest, EqualCandidateTakenOnlyWhenUrgent) {
  // Both APs are at -60, so neither rates better than the other. Being first in the table must not
  // be enough to win an ordinary search.
  BssDescription* other = Ap(2, -60, 6);  // ahead of the active entry in the table
  BssDescription* active = Ap(1, -60, 1);
  Connected(active);
  p->roamTriggerFlags = 1u << MATCHING_QOS;  // makes any candidate suitable
  p->m.roamState = RoamState::WAIT_BSS_TABLE_REFRESHED;
  ASSERT_EQ(Roam(RoamEvent::SCAN_COMPLETE), NDIS_STATUS_SUCCESS);
  // An equal candidate is no gain in an ordinary search, so the connection stays and the machine
  // goes on looking.
  EXPECT_EQ(p->m.roamState, RoamState::SCAN_ROAM_CANDIDATE);
  EXPECT_EQ(Teardown(), nullptr);
  // The same table and the same event, but now in the urgent state, where an equal candidate is
  // accepted.
  p->m.roamState = RoamState::WAIT_URGENT_CANDIDATE_REFRESHED;
  ASSERT_EQ(Roam(RoamEvent::SCAN_COMPLETE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->m.roamState, RoamState::IDLE);
  const Posted* t = Teardown();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Word(0), 11u);
  // The event carries the reason in its first word and then the key of the AP being left. The
  // target is not in this comparison; it waits in p->m.roamCandidateKey until the termination has
  // completed.
  EXPECT_EQ(std::memcmp(t->data.data() + 4, &active->key, sizeof(MibBssKey)), 0);
  EXPECT_EQ(std::memcmp(&p->m.roamCandidateKey, &other->key, sizeof(MibBssKey)), 0);
}

// One roam decision with a much better AP available: the age of the link, the count of holders
// preventing a roam, whether the active AP is disqualified, and whether the roam goes ahead.
struct DecisionCase {
  const char* name;
  ULONG secondsSinceReady;
  ULONG preventCount;
  bool disqualified;
  bool roams;
};

TEST_F(RoamTest, RoamDecision) {
  BssDescription* active = Ap(1, -80, 1);
  BssDescription* better = Ap(2, -30, 6);
  (void)better;
  // In seconds: a link 10 seconds old is still protected, one 31 seconds old is not.
  p->settings.idleTimeout = 30;
  const std::vector<DecisionCase> cases = {
      {"too soon after the link became ready", 10, 0, false, false},
      {"after the idle time-out", 31, 0, false, true},
      {"roaming prevented", 31, 1, false, false},
      {"a disqualified AP is left at once", 10, 1, true, true},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Seen::upper.clear();
    // This must come before SetLinkReadySecondsAgo, because it sets the link-ready time back to 0
    // and would undo the age of the case.
    Connected(active);
    SetLinkReadySecondsAgo(c.secondsSinceReady);
    p->roamingPreventCount = c.preventCount;
    // Disqualifying the active AP overrides both brakes: the last case roams after 10 seconds and
    // with a prevent count of 1. The bit is written in each round, so a case does not inherit it
    // from the one before.
    active->noMatch = c.disqualified ? 1u << MATCHING_EXCLUDE : 0;
    p->settings.apSelectionMask |= 1u << MATCHING_EXCLUDE;
    p->m.roamState = RoamState::WAIT_BSS_TABLE_REFRESHED;
    const ULONG roams = Ord(MIB_ROAM_COUNT);
    Roam(RoamEvent::SCAN_COMPLETE);
    const Posted* t = Teardown();
    EXPECT_EQ(t != nullptr, c.roams);
    // The counter is read before the event and compared as a difference, since it carries over
    // from case to case.
    EXPECT_EQ(Ord(MIB_ROAM_COUNT), roams + (c.roams ? 1 : 0)) << "a refused roam is not counted";
    if (t) {
      EXPECT_EQ(t->Word(0), 11u);
    }
    if (!c.roams) {
      // A refusal with no roam trigger set falls back to the periodic search. With a trigger set
      // the machine stays in SCAN_ROAM_CANDIDATE, as AScanCompletionLetsTheNextFullScanGoOut
      // shows.
      EXPECT_EQ(p->m.roamState, RoamState::WAIT_PERIODIC_SCAN);
    }
  }
}

TEST_F(RoamTest, UnusableActiveEntryWithoutCandidateIsTornDown) {
  BssDescription* active = Ap(1, -60, 1);
  Connected(active);
  p->settings.apSelectionMask |= 1u << MATCHING_EXCLUDE;
  active->noMatch = 1u << MATCHING_EXCLUDE;
  // The event alone tears nothing down: the machine first scans for a replacement, and the
  // decision comes with the completion.
  ASSERT_EQ(Roam(RoamEvent::INVALIDATE_ACTIVE_ENTRY), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->m.roamState, RoamState::WAIT_URGENT_CANDIDATE_REFRESHED);
  EXPECT_EQ(Scans(), 1u);  // a full scan
  ASSERT_EQ(Roam(RoamEvent::SCAN_COMPLETE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->m.roamState, RoamState::WAIT_PERIODIC_SCAN);
  const Posted* t = Teardown();
  ASSERT_NE(t, nullptr);
  // Reason 10 instead of the 11 of a roam, because there is no candidate to move to; the machine
  // then waits in the periodic search.
  EXPECT_EQ(t->Word(0), 10u);
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 2u);  // the urgent teardown's unreachable
}

TEST_F(RoamTest, RssiFading) {
  BssDescription* active = Ap(1, -50, 1);
  Ap(2, -60, 6);
  Connected(active);
  // Fades are measured against this 5 dB limit: a larger drop from the peak asks for a full scan,
  // a smaller one for a refresh of the known channels.
  p->settings.movingRssiDelta = 5;
  p->roamTriggerFlags = 1u << MATCHING_RSSI;
  p->m.roamState = RoamState::IDLE;
  ASSERT_EQ(Roam(RoamEvent::ROAM_TRIGGER), NDIS_STATUS_SUCCESS);  // init: -50
  EXPECT_EQ(p->m.peakRssi, -50);
  p->m.roamState = RoamState::SCAN_ROAM_CANDIDATE;
  Seen::upper.clear();
  // Deep fade: 8 dB below the peak, one full scan, the peak follows.
  active->rssi = -58;
  Roam(RoamEvent::ROAM_TRIGGER);
  EXPECT_EQ(Scans(), 1u);
  // A request of just the 64-byte fixed part names no entries, which is how these tests tell a
  // full scan from a table refresh.
  EXPECT_EQ(LastScan()->data.size(), 64u);
  // The peak moves down to the new level, so the next fade is measured from -58 and not from -50.
  EXPECT_EQ(p->m.peakRssi, -58);
  Roam(RoamEvent::ROAM_TRIGGER);  // pending: nothing more
  EXPECT_EQ(Scans(), 1u);
  // Small fades: one BSS-table refresh at most per second.
  p->m.fullScanPending = 0;
  Seen::upper.clear();
  // Now 1 dB below the new peak and so a small fade, which scans the other AP's channel 6 instead
  // of everything.
  active->rssi = -59;
  Roam(RoamEvent::ROAM_TRIGGER);
  EXPECT_EQ(Scans(), 1u);
  EXPECT_EQ(Channels(LastScan()), (std::vector<std::pair<ULONG, ULONG>>{{0, 6}}));
  // Still a small fade, 3 dB below the peak of -58, so what decides is the time since the last
  // refresh.
  active->rssi = -61;
  Run(500);
  Roam(RoamEvent::ROAM_TRIGGER);
  EXPECT_EQ(Scans(), 1u);
  // 500 + 600 = 1100 ms have passed since the last refresh, so the one-second limit no longer
  // holds the next one back.
  Run(600);
  Roam(RoamEvent::ROAM_TRIGGER);
  EXPECT_EQ(Scans(), 2u);
  // The reference takes the level at which the latest refresh went out.
  EXPECT_EQ(p->m.referenceRssi, -61);
}

TEST_F(RoamTest, AScanCompletionLetsTheNextFullScanGoOut) {
  BssDescription* active = Ap(1, -80, 1);
  Ap(2, -50, 6);
  Connected(active);
  SetLinkReadySecondsAgo(5);  // within the idle time: the roam is refused
  p->settings.movingRssiDelta = 5;
  p->roamTriggerFlags = 1u << MATCHING_RSSI;
  p->m.roamState = RoamState::SCAN_ROAM_CANDIDATE;
  p->m.fullScanPending = 1;  // the refusal's full scan
  // The peak is set by hand because no trigger has initialised it here. The later drop to -90 is
  // then 10 dB, past the limit of 5.
  p->m.peakRssi = -80;
  Seen::upper.clear();
  // The completion carries the event that caused the scan. One caused by HMAC_EV_CLEAR_MEDIUM is
  // treated differently and would not serve here.
  const ULONG cause = HMAC_EV_SCAN_TRIGGER;
  // Posted through the policy's handler and not handed to Roam, so the clearing of the pending
  // flag is tested along the path a finished scan takes.
  Post(HMAC_EV_SCAN_COMPLETE, &cause, sizeof(cause));
  EXPECT_EQ(p->m.fullScanPending, 0);
  EXPECT_EQ(p->m.roamState, RoamState::SCAN_ROAM_CANDIDATE) << "examined, refused again";
  EXPECT_EQ(Teardown(), nullptr);
  // A deep fade asks for a full scan again; without the completion clearing the flag
  // nothing would ever be examined again.
  active->rssi = -90;
  Roam(RoamEvent::ROAM_TRIGGER);
  EXPECT_EQ(Scans(), 1u);
  EXPECT_EQ(LastScan()->data.size(), 64u);
  // Its completion after the idle time: the roam goes.
  SetLinkReadySecondsAgo(31);
  Post(HMAC_EV_SCAN_COMPLETE, &cause, sizeof(cause));
  EXPECT_NE(Teardown(), nullptr);
}

TEST_F(RoamTest, ExhaustedListReportedOncePerNewExclusion) {
  p->state = POLICY_MANAGER_MATCHING_POLICY;
  // Counts the exhausted-list reports among the indications made since the given mark.
  auto idleReports = [this](size_t from) {
    const auto c = Codes(from);
    return std::count(c.begin(), c.end(), Private(VOKRA_EVENT_RBS_STATE_IDLE));
  };
  // Without an exclusion nothing is reported.
  size_t mark = Mark();
  p->m.roamState = RoamState::WAIT_BSS_TABLE_REFRESHED;
  Roam(RoamEvent::CANDIDATE_NOT_FOUND);
  EXPECT_EQ(idleReports(mark), 0);
  // Besides the missing report, the search still ends normally: the policy goes to wait for a scan
  // and announces that there is no candidate.
  EXPECT_EQ(p->state, POLICY_MANAGER_IDLE_WAIT_SCAN);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_NO_CANDIDATE), 1u);
  p->exclusionAdded = 1;
  // The first round reports and clears exclusionAdded, so the second has nothing new to tell. The
  // mark is still the one from the start, but that part reported 0, so the 1 comes from this loop.
  for (int i = 0; i < 2; i++) {
    p->m.roamState = RoamState::WAIT_BSS_TABLE_REFRESHED;
    Roam(RoamEvent::CANDIDATE_NOT_FOUND);
  }
  EXPECT_EQ(idleReports(mark), 1);
  EXPECT_EQ(p->exhaustionReported, 1);
  EXPECT_EQ(p->exclusionAdded, 0);
  // The periodic search reports once until the flag is cleared.
  mark = Mark();
  // On the periodic path exhaustionReported is the gate: exclusionAdded is already 0 here, yet the
  // first round reports, and the second is silent.
  p->exhaustionReported = 0;
  for (int i = 0; i < 2; i++) {
    p->m.roamState = RoamState::EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC;
    Roam(RoamEvent::CANDIDATE_NOT_FOUND, "\1");
  }
  EXPECT_EQ(idleReports(mark), 1);
}

TEST_F(RoamTest, AdHocCreationFailureReportsOnce) {
  ActiveRecord()->infrastructureMode = 0;
  p->adhocChannel = 0;  // nothing chosen: the entry cannot be made
  const size_t mark = Mark();
  p->m.roamState = RoamState::WAIT_PERIODIC_SCAN;
  // The failure is returned to the caller, but the machine must not stay in the creation state; it
  // goes back to IDLE and reports the exhausted list.
  EXPECT_EQ(Roam(RoamEvent::CREATE_IBSS, "\1"), static_cast<NDIS_STATUS>(0xC0000001));
  EXPECT_EQ(p->m.roamState, RoamState::IDLE);
  EXPECT_EQ(p->exhaustionReported, 1);
  const auto c = Codes(mark);
  EXPECT_EQ(std::count(c.begin(), c.end(), Private(VOKRA_EVENT_RBS_STATE_IDLE)), 1);
}

// Nothing found while an ad hoc start waits out its radar time: the wait goes on, no new
// start asks for the medium again.
TEST_F(RoamTest, NoCandidateDuringTheRadarWaitLeavesTheWaitAlone) {
  ActiveRecord()->infrastructureMode = 0;
  // Both stages of the ad hoc start are covered: waiting for the medium to clear and waiting out
  // the radar time.
  for (LONG state : {POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM, POLICY_MANAGER_IDLE_WAIT_RADAR}) {
    SCOPED_TRACE(state);
    p->state = state;
    p->adhocChannel = 52;
    p->radarWait = 5;
    Seen::upper.clear();
    p->m.roamState = RoamState::EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC;
    EXPECT_EQ(Roam(RoamEvent::CANDIDATE_NOT_FOUND, "\1"), NDIS_STATUS_SUCCESS);
    // The roaming machine itself goes on to its periodic wait; what must not change is the
    // policy's state and the channel already chosen.
    EXPECT_EQ(p->m.roamState, RoamState::WAIT_PERIODIC_SCAN);
    EXPECT_EQ(p->state, state);
    EXPECT_EQ(p->adhocChannel, 52);
    EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_CLEAR_MEDIUM), 0u);
  }
}

TEST_F(RoamTest, ConnectionReasonByTrigger) {
  BssDescription* active = Ap(1, -80, 1);
  Ap(2, -30, 6);
  // The triggers and the failure flag go in; the connection reason and the MIB counter that should
  // rise come out.
  struct Case {
    ULONG triggers;
    UCHAR terminatedOnFailure;
    ULONG reason;
    ULONG counter;
  };
  // RSSI, missed beacons and transmit rate share reason 1 but each has a counter of its own, so
  // the reason alone would not show which trigger was counted. With no trigger, a connection that
  // ended on a failure gives reason 9.
  const Case cases[] = {
      {0, 1, 9, MIB_ROAM_AFTER_TERMINATION_COUNT},
      {1u << MATCHING_RSSI, 0, 1, MIB_ROAM_RSSI_COUNT},
      {1u << MATCHING_MISSED_BEACONS, 0, 1, MIB_ROAM_MISSED_BEACONS_COUNT},
      {1u << MATCHING_ESTIMATED_TX_RATE, 0, 1, MIB_ROAM_TX_RATE_COUNT},
      {1u << MATCHING_CHANNEL_LOAD, 0, 2, MIB_ROAM_CHANNEL_LOAD_COUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case starts again from the connected state, because the case before it has already
    // decided to roam.
    Connected(active);
    p->roamTriggerFlags = c.triggers;
    p->m.terminatedOnFailure = c.terminatedOnFailure;
    const ULONG roams = Ord(MIB_ROAM_COUNT), counted = Ord(c.counter);
    p->m.roamState = RoamState::WAIT_BSS_TABLE_REFRESHED;
    Roam(RoamEvent::SCAN_COMPLETE);
    EXPECT_EQ(p->m.connectionReason, c.reason);
    // A roam counts twice, once in the total and once under its cause; both are read before the
    // event, so the checks hold whatever earlier cases added.
    EXPECT_EQ(Ord(MIB_ROAM_COUNT), roams + 1);
    EXPECT_EQ(Ord(c.counter), counted + 1);
  }
}

}  // namespace
}  // namespace hpolicy_test
