// The policy's reactions to scan and connection results, through the events the scan
// service and the connection manager post.
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"
#include "win_driver/framework/status.h"
#include "win_driver/upper_mac/security/hsec.h"

namespace hpolicy_test {
namespace {

class ReactionsTest : public MachinesTest {
 public:
  void SetUp() override {
    MachinesTest::SetUp();
    ap = Ap(1);
    key = ap->key;
    p->candidateKey = key;
  }
  // An association in progress with `ap` as the candidate; the attempt left its security
  // association open without encryption.
  void Attempting() {
    MakeCandidate(ap);
    auto* security = reinterpret_cast<BssSecurityRecord*>(Security(ap));
    security->saMode = SA_MODE_OPEN;
    security->saState = SA_STATE_ENCR_DISABLED;
    p->state = POLICY_MANAGER_MATCHING_POLICY;
    p->subState = POLICY_MANAGER_MATCHING_SEND_ATC;
    p->m.cradState = CradState::ASSOC_BLOCK;
  }
  void Associated() {
    MakeCandidate(ap);
    MakeActive(ap);
    p->state = POLICY_MANAGER_POLICY_APPLIED;
    p->m.cradState = CradState::CONNECTED;
  }
  ULONG ExcludeFlags(const MibBssKey& k) {
    ExcludeEntry e{};
    excludeKeyFromBssKey(&k, &e);
    UCHAR found = 0;
    SHORT slot = -1;
    prvExcludeTblFindExcludeApIdx(p, &e, &found, &slot);
    return found ? p->exclude.entries[slot].flags : 0;
  }
  BssDescription* ap = nullptr;
  MibBssKey key{};
};

TEST_F(ReactionsTest, SuccessAppliesThePolicyAndReportsTheConnection) {
  Attempting();
  MakeActive(ap);
  const size_t mark = Mark();
  ASSERT_EQ(Success(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->state, POLICY_MANAGER_POLICY_APPLIED);
  EXPECT_EQ(p->m.cradState, CradState::CONNECTED);
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kAssocDone, kLinkState, kConnDone}));
  EXPECT_EQ(p->firstConnection, 0);
  EXPECT_EQ(std::memcmp(&p->m.lastAssociatedKey, &key, sizeof(key)), 0);
  // The open network's link is ready at once.
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ENCRYPTION_READY), 1u);
  EXPECT_NE(p->m.linkReadyTime, 0u);
  // A reassociation while applied reports nothing new.
  const size_t again = Mark();
  ASSERT_EQ(Success(1), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Codes(again).empty());
}

TEST_F(ReactionsTest, BeaconUnitsNeverDivideByZero) {
  struct Case {
    ULONG unit;
    USHORT units;
  };
  for (const Case& c : {Case{1024, 1}, Case{0, 1}}) {
    Attempting();
    MakeActive(ap);
    SetLower(static_cast<USHORT>(MIB_BEACON_INTERVAL), 100);
    SetLower(static_cast<USHORT>(MIB_BEACON_TIMER_UNIT), c.unit);
    Success();
    EXPECT_EQ(p->m.beaconUnits, c.units) << c.unit;
  }
}

TEST_F(ReactionsTest, FailureExcludesAndContinuesMatching) {
  Attempting();
  SetOrd(MIB_CONNECTION_STATE, 0x30011);
  const size_t mark = Mark();
  ASSERT_EQ(Failure(HCNCT_FAIL_ASSOC_REFUSED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->associationResultReceived, 1u);
  EXPECT_EQ(ExcludeFlags(key) & 0x20000, 0x20000u);
  EXPECT_EQ(p->m.cradState, CradState::CONN_ROAM_BLOCK);
  const auto done = Last(kAssocDone, mark);
  EXPECT_EQ(W(done, 12), 0x30011u);
  const Posted* again = Seen::Last(Seen::upper, HMAC_EV_EXAMINE_ACTIVE_POLICY);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->data, (std::vector<uint8_t>{0}));
}

TEST_F(ReactionsTest, FiveFailuresExcludeTheAp) {
  for (int i = 0; i < 5; i++) {
    Attempting();
    Failure(5);
  }
  UCHAR listed = 0, excluded = 0;
  ULONG failures = 0;
  excludeTblIsDetectedAsExcludeAp(p, 0, &key, &listed, &excluded, &failures);
  EXPECT_TRUE(listed);
  EXPECT_TRUE(excluded) << failures;
  EXPECT_NE(ap->noMatch & (1u << MATCHING_EXCLUDE), 0u);
  EXPECT_EQ(prvhPolicyCalcBssEntryPriority(p, ap, nullptr), -1);
}

TEST_F(ReactionsTest, LateFailureExcludesNothing) {
  // After a teardown no candidate is marked: a failure that arrives then changes no entry.
  p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
  WithTable([](MibBssTable* t) { mibBssTblUnSetCandidate(t); });
  ASSERT_EQ(Failure(3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ExcludeFlags(key), 0u);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_EXAMINE_ACTIVE_POLICY), 0u);
}

TEST_F(ReactionsTest, BorderlineApIsDroppedThenExcluded) {
  // Unacknowledged authentication frames: two ordinary exclusions bring the failure count
  // to 2, the third failure drops the AP from the table (its count starts again); the
  // fourth such round in a row excludes it.
  for (int round = 1; round <= 4; round++) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; i++) {
      ap = Ap(1);  // a scan finds it (again)
      Attempting();
      Failure(HCNCT_FAIL_AUTH_TX_FAILED_83);
    }
    Attempting();
    Seen::upper.clear();
    Failure(HCNCT_FAIL_AUTH_TX_FAILED_83);
    void* record = nullptr;
    if (round < 4) {
      EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_BORDERLINE_AP), 1u);
      EXPECT_NE(mibBssTblFindRecord(Table(), &key, &record), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(p->borderlineFailures, static_cast<ULONG>(round));
    } else {
      EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_BORDERLINE_AP), 0u);
      EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 0x80000004u);
      EXPECT_EQ(ExcludeFlags(key) & 0x20000000, 0x20000000u);
      EXPECT_EQ(p->borderlineFailures, 0u);
    }
  }
}

struct TerminationCase {
  ULONG reason;
  ULONG cradAfter;   // from CradState::CONNECTED
  ULONG excludeBit;  // 0 for none
  LONG state;
  UCHAR terminatedOnFailure;
};

TEST_F(ReactionsTest, TerminationsByReason) {
  const std::vector<TerminationCase> cases = {
      {7, CradState::DISCONNECTED, 1u << 7, POLICY_MANAGER_MATCHING_POLICY, 1},
      {1, CradState::CONNECTED, 1u << 1, POLICY_MANAGER_MATCHING_POLICY, 1},
      {18, CradState::DISCONNECTED, 1u << 18, POLICY_MANAGER_MATCHING_POLICY, 1},
      {28, CradState::DISCONNECTED, 0, POLICY_MANAGER_MATCHING_POLICY, 1},
      {9, CradState::DISCONNECTED, 0, POLICY_MANAGER_MATCHING_POLICY, 0},
      {10, CradState::DISCONNECTED, 0, POLICY_MANAGER_NO_MATCH, 0},
      {14, CradState::DISCONNECTED, 0, POLICY_MANAGER_POLICY_APPLIED, 0},
      {30, CradState::CONNECTED, 0, POLICY_MANAGER_MATCHING_POLICY, 0},
      {5, CradState::DISCONNECTED, 0, POLICY_MANAGER_MATCHING_POLICY, 0},
  };
  for (const TerminationCase& c : cases) {
    SCOPED_TRACE(c.reason);
    excludeTblReset(p);
    ap = Ap(1);
    Associated();
    p->m.terminatedOnFailure = 0;
    Seen::lower.clear();
    Terminated(c.reason, &key);
    EXPECT_EQ(p->m.cradState, c.cradAfter);
    EXPECT_EQ(ExcludeFlags(key) & (c.excludeBit ? c.excludeBit : 0xFFFFFFFF), c.excludeBit);
    EXPECT_EQ(p->m.terminatedOnFailure, c.terminatedOnFailure);
    if (c.reason != 9 && c.reason != 28 && c.reason != 18 && c.reason != 7 && c.reason != 1 && c.reason != 5) {
      EXPECT_EQ(p->state, c.state);
    }
    EXPECT_EQ(Seen::Count(Seen::lower, MMAC_EV_DISASSOCIATE_RF_KILL), c.reason == 14 ? 1u : 0u);
  }
}

TEST_F(ReactionsTest, RoamTerminationGoesStraightToTheCandidate) {
  Associated();
  BssDescription* next = Ap(2);
  p->m.roamCandidateKey = next->key;
  p->m.cradState = CradState::CONNECTED;
  Seen::upper.clear();
  ASSERT_EQ(Terminated(11, &key), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->m.cradState, CradState::ASSOC_BLOCK);  // implicit at once, then the new attempt
  EXPECT_EQ(p->m.implicitDisassociation, 1);
  EXPECT_EQ(p->m.roamCountPending, 1);
  const Posted* attempt = Seen::Last(Seen::upper, HMAC_EV_ATTEMPT_TO_CONNECT);
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(std::memcmp(attempt->data.data(), &next->key, sizeof(MibBssKey)), 0);
  // The roam counts once the new link is encrypted.
  const ULONG roams = Ord(MIB_QOS_REPORT_STATE);
  Post(HMAC_EV_ENCRYPTION_READY);
  EXPECT_EQ(Ord(MIB_QOS_REPORT_STATE), roams + 1);
  EXPECT_EQ(p->m.roamCountPending, 0);
}

TEST_F(ReactionsTest, TerminationNamingNoBssGivesTheRadioBack) {
  Associated();
  InterlockedExchange(&p->radioRequested, 1);
  InterlockedExchange(&p->releaseRadioAtTermination, 0);
  Seen::lower.clear();
  ASSERT_EQ(Terminated(9), NDIS_STATUS_SUCCESS);
  const Posted* release = Seen::Last(Seen::lower, MMAC_EV_COEX_RELEASE_RF);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->data, (std::vector<uint8_t>{8, 0}));
  EXPECT_EQ(p->radioRequested, 0);
  // It acts on the active entry.
  EXPECT_EQ(p->m.terminatedOnFailure, 0);
  EXPECT_EQ(p->m.cradState, CradState::DISCONNECTED);
}

TEST_F(ReactionsTest, SuspendingTerminationChangesNoState) {
  Associated();
  SetOrd(MIB_CONNECT_SCAN_MODE, 1);
  ASSERT_EQ(Terminated(13, &key), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->state, POLICY_MANAGER_POLICY_APPLIED);
  EXPECT_EQ(p->m.cradState, CradState::DISCONNECTED);
}

TEST_F(ReactionsTest, AdHocTerminationDeletesTheEntry) {
  ap->infrastructureType = 0;
  ActiveRecord()->infrastructureMode = 1;
  Associated();
  ASSERT_EQ(Terminated(9, &key), NDIS_STATUS_SUCCESS);
  void* record = nullptr;
  EXPECT_NE(mibBssTblFindRecord(Table(), &key, &record), NDIS_STATUS_SUCCESS);
}

TEST_F(ReactionsTest, ScanCompletionByState) {
  // A scan ended by clearing the medium is ignored.
  p->state = POLICY_MANAGER_IDLE_WAIT_SCAN;
  ULONG cause = HMAC_EV_CLEAR_MEDIUM;
  Post(HMAC_EV_SCAN_COMPLETE, &cause, sizeof(cause));
  EXPECT_EQ(p->state, POLICY_MANAGER_IDLE_WAIT_SCAN);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_POLICY_SCAN_COMPLETE), 0u);
  // Unless an ad hoc start waits for the medium: that is its answer, the radar wait starts.
  p->state = POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM;
  p->radarWait = 5;
  Post(HMAC_EV_SCAN_COMPLETE, &cause, sizeof(cause));
  EXPECT_EQ(p->state, POLICY_MANAGER_IDLE_WAIT_RADAR);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_IBSS_RADAR_DETECTION), 1u);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_POLICY_SCAN_COMPLETE), 0u);
  p->state = POLICY_MANAGER_IDLE_WAIT_SCAN;
  cause = HMAC_EV_SCAN_TRIGGER;
  p->m.roamState = RoamState::WAIT_PERIODIC_SCAN;
  Post(HMAC_EV_SCAN_COMPLETE, &cause, sizeof(cause));
  // NO_MATCH, and the periodic search finds the AP: matching again.
  EXPECT_EQ(p->state, POLICY_MANAGER_RE_MATCHING_POLICY);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_POLICY_SCAN_COMPLETE), 1u);
  // The policy's own 5000 ms guard completes a scan for it.
  p->state = POLICY_MANAGER_IDLE_WAIT_SCAN;
  p->m.roamState = RoamState::IDLE;
  Post(HMAC_EV_POLICY_SCAN_TIMER);
  EXPECT_EQ(p->state, POLICY_MANAGER_NO_MATCH);
  // The candidate scan of an attempt goes on to the attempt.
  Attempting();
  p->subState = POLICY_MANAGER_MATCHING_CANDIDATE_SCAN;
  p->candidateKey = key;
  Seen::upper.clear();
  Post(HMAC_EV_SCAN_COMPLETE, &cause, sizeof(cause));
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ATTEMPT_TO_CONNECT), 1u);
}

TEST_F(ReactionsTest, EntryChangesMergeAndInvalidate) {
  // A fully matching ad hoc cell other than ours, policy applied: a merge is attempted.
  ActiveRecord()->infrastructureMode = 0;
  Associated();
  ap->infrastructureType = 0;
  BssDescription* cell = Ap(2);
  cell->infrastructureType = 0;
  p->recommendedBandValue = 2;
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &cell->key, sizeof(MibBssKey));
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ATTEMPT_MERGE), 1u);
  // The IBSS connection manager rates the changed cell too and may post its own update:
  // every update names the cell.
  size_t updates = 0;
  for (const Posted& q : Seen::upper)
    if (q.id == HMAC_EV_BSS_PRIORITY_UPDATED) {
      updates++;
      ASSERT_EQ(q.data.size(), sizeof(MibBssKey));
      EXPECT_EQ(std::memcmp(q.data.data(), &cell->key, sizeof(MibBssKey)), 0);
    }
  EXPECT_GE(updates, 1u);
  // The active entry stops matching: the roaming machine looks for an urgent candidate.
  ActiveRecord()->infrastructureMode = 1;
  ap->infrastructureType = 1;
  p->settings.apSelectionMask |= 1u << MATCHING_EXCLUDE;
  ap->noMatch |= 1u << MATCHING_EXCLUDE;
  p->m.roamState = RoamState::IDLE;
  Post(HMAC_EV_BSS_PRIORITY_UPDATED, &key, sizeof(key));
  EXPECT_EQ(p->m.roamState, RoamState::WAIT_URGENT_CANDIDATE_REFRESHED);
}

TEST_F(ReactionsTest, AdHocPeersJoinAndLeave) {
  ActiveRecord()->infrastructureMode = 0;
  MakeCandidate(ap);
  MakeActive(ap);
  p->m.cradState = CradState::IBSS_CONNECTED;
  // The association success of an ad hoc network subscribes the station changes.
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  Success();
  ASSERT_NE(Handler(HMAC_EV_STATION_TABLE_CHANGED, kPolicyServiceId), nullptr);
  StationChangeRecord peer{};
  peer.mac[0] = 2;
  peer.mac[5] = 0x42;
  peer.bodyLength = 6;
  StatusEventRecord status{MMAC_STATUS_STATION_TABLE_CHANGED, &peer, sizeof(peer)};
  size_t mark = Mark();
  Post(HMAC_EV_STATION_TABLE_CHANGED, &status, sizeof(status));
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kAssocStart, kLinkState, kAssocDone}));
  const auto done = Last(kAssocDone, mark);
  ASSERT_EQ(done.size(), 92u + 6 + 4);
  EXPECT_EQ(W(done, 36), 92u);
  EXPECT_EQ(W(done, 64), 98u);
  peer.removed = 1;
  mark = Mark();
  Post(HMAC_EV_STATION_TABLE_CHANGED, &status, sizeof(status));
  const auto left = Last(kDisassoc, mark);
  EXPECT_EQ(std::memcmp(left.data() + 4, peer.mac, 6), 0);
  EXPECT_EQ(W(left, 12), 2u);
}

TEST_F(ReactionsTest, EncryptionReadyClearsExclusionsAndStartsTheLastApTimer) {
  Associated();
  ExcludeEntry e{};
  excludeKeyFromBssKey(&key, &e);
  e.flags = 0x20000;
  InFlow([&](FlowContext* flow) {
    PolicyLocks locks(p, true, false, false);
    return excludeTblAddToExcludeList(p, flow, &e);
  });
  p->exclusionAdded = 1;
  SetOrd(MIB_CCX_MODE, 1);
  Post(HMAC_EV_ENCRYPTION_READY);
  EXPECT_EQ(ExcludeFlags(key) & 0x20000, 0u);
  EXPECT_EQ(p->exclusionAdded, 0);
  Run(99);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_LAST_AP_REPORT_TIMEOUT), 0u);
  Run(2);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_LAST_AP_REPORT_TIMEOUT), 1u);
}

TEST_F(ReactionsTest, LinkDownForgetsTheLastAssociation) {
  p->m.lastAssociatedKey = key;
  p->firstConnection = 0;
  Post(HMAC_EV_LINK_DOWN);
  EXPECT_EQ(p->firstConnection, 1);
  EXPECT_TRUE(std::all_of(reinterpret_cast<UCHAR*>(&p->m.lastAssociatedKey),
                          reinterpret_cast<UCHAR*>(&p->m.lastAssociatedKey) + sizeof(MibBssKey),
                          [](UCHAR b) { return b == 0; }));
}

TEST_F(ReactionsTest, OpenPolicySecurityMatching) {
  BssDescription* privacy = Ap(2);
  privacy->capability |= 0x10;
  BssDescription* open = Ap(3);
  // The entries' elements are parsed when they change; a policy update matches them again.
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &privacy->key, sizeof(MibBssKey));
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &open->key, sizeof(MibBssKey));
  Post(HMAC_EV_POLICY_UPDATED);
  EXPECT_NE(privacy->noMatch & 1u, 0u);
  EXPECT_EQ(privacy->priority, -1);
  EXPECT_EQ(open->noMatch & 1u, 0u);
  EXPECT_EQ(Security(open)[32], 1);
  // Any other policy matches nothing.
  ActiveRecord()->unicastCipher = 4;
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &open->key, sizeof(MibBssKey));
  EXPECT_NE(open->noMatch & 1u, 0u);
}

}  // namespace
}  // namespace hpolicy_test
