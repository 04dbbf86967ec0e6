// The connection-indication machine, row by row, and the records it indicates.
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

// Fixture for the machine that turns connection events into status indications. A test writes the
// starting state into p->m.cradState, sends events through Crad, then compares the next state and
// the codes logged since a Mark. What goes out also depends on the roaming flag, the saved
// disassociation, MIB_CONNECTION_STATE and the active policy's infrastructure mode, so a test that
// reuses the machine has to set these again. One AP serves as both candidate and active entry, and
// its key is the peer the events name.
class IndicateTest : public MachinesTest {
 public:
  void SetUp() override {
    MachinesTest::SetUp();
    ap = Ap(1);
    MakeCandidate(ap);
    MakeActive(ap);
    key = ap->key;
    p->candidateKey = key;
  }
  BssDescription* ap = nullptr;
  MibBssKey key{};
};

// One transition: the state and roaming flag before, the event, then the state and the exact codes
// expected after. The codes are compared in order, and an empty list means nothing may be
// indicated.
struct CradRow {
  const char* name;
  ULONG from;
  UCHAR roaming;  // the roaming-indications flag before the event
  ULONG event;
  ULONG next;
  std::vector<ULONG> codes;
};

// Rows do not build on each other: the loop writes the starting state before each event, so a row
// can be added or moved freely.
TEST_F(IndicateTest, MachineRowByRow) {
  // A peer joining the ad hoc network. The add event takes this whole record, the remove event
  // just its six address bytes.
  StationChangeRecord peer{};
  peer.mac[0] = 0x02;
  peer.mac[5] = 0x77;
  peer.bodyLength = 10;
  const std::vector<CradRow> rows = {
      {"attempt opens a connection block", CradState::DISCONNECTED, 0, CradEvent::ATTEMPT_TO_CONNECT,
       CradState::ASSOC_BLOCK, {kConnStart, kAssocStart}},
      {"success while disconnected is ignored", CradState::DISCONNECTED, 0, CradEvent::ASSOCIATION_SUCCESS,
       CradState::DISCONNECTED, {}},
      {"exhaustion while disconnected says nothing", CradState::DISCONNECTED, 0, CradEvent::CANDIDATE_LIST_EXHAUSTED,
       CradState::DISCONNECTED, {}},
      {"watchdog without attempt", CradState::DISCONNECTED, 0, CradEvent::IND_CONN_START_COMPLETE,
       CradState::DISCONNECTED, {kConnStart, kConnDone}},
      {"failure keeps the block open", CradState::ASSOC_BLOCK, 0, CradEvent::ASSOCIATION_FAIL,
       CradState::CONN_ROAM_BLOCK, {kAssocDone}},
      {"success closes the block", CradState::ASSOC_BLOCK, 0, CradEvent::ASSOCIATION_SUCCESS, CradState::CONNECTED,
       {kAssocDone, kLinkState, kConnDone}},
      {"teardown in an association", CradState::ASSOC_BLOCK, 0, CradEvent::CONNECTION_TERMINATED,
       CradState::DISCONNECTED, {kAssocDone, kConnDone}},
      {"a second failure is ignored", CradState::CONN_ROAM_BLOCK, 0, CradEvent::ASSOCIATION_FAIL,
       CradState::CONN_ROAM_BLOCK, {}},
      {"next candidate in the open block", CradState::CONN_ROAM_BLOCK, 0, CradEvent::ATTEMPT_TO_CONNECT,
       CradState::ASSOC_BLOCK, {kAssocStart}},
      {"exhausted list closes the block", CradState::CONN_ROAM_BLOCK, 0, CradEvent::CANDIDATE_LIST_EXHAUSTED,
       CradState::DISCONNECTED, {kConnDone}},
      {"cleared block", CradState::CONN_ROAM_BLOCK, 1, CradEvent::CLEAR_INDICATIONS, CradState::DISCONNECTED,
       {kRoamDone}},
      {"disconnect", CradState::CONNECTED, 1, CradEvent::CLEAR_INDICATIONS, CradState::DISCONNECTED,
       {kLinkState, kDisassoc}},
      {"implicit termination is only saved", CradState::CONNECTED, 1, CradEvent::CONNECTION_TERMINATED_IMPLICIT,
       CradState::CONNECTED, {}},
      {"roam attempt opens a roaming block", CradState::CONNECTED, 1, CradEvent::ATTEMPT_TO_CONNECT,
       CradState::ASSOC_BLOCK, {kRoamStart, Private(VOKRA_EVENT_ROAMING), kAssocStart}},
      {"dormant engine takes the link", CradState::CONNECTED, 1, CradEvent::CONNECTION_TERMINATED_OMX,
       CradState::DISCONNECTED, {kRoamStart, Private(VOKRA_EVENT_ROAMING), kRoamDone, kLinkState, kDisassoc}},
      {"suspend saves the disassociation", CradState::CONNECTED, 1, CradEvent::SUSPEND, CradState::SUSPENDED, {}},
      {"nothing after resume is a roaming block", CradState::SUSPENDED, 0, CradEvent::CANDIDATE_LIST_EXHAUSTED,
       CradState::DISCONNECTED, {kRoamStart, Private(VOKRA_EVENT_ROAMING), kRoamDone}},
      {"ad hoc network started", CradState::IBSS_DISCONNECTED, 0, CradEvent::ASSOCIATION_SUCCESS,
       CradState::IBSS_CONNECTED, {kConnStart, kConnDone}},
      {"ad hoc watchdog without a start", CradState::IBSS_DISCONNECTED, 0, CradEvent::IND_CONN_START_COMPLETE,
       CradState::IBSS_DISCONNECTED, {kConnStart, kConnDone}},
      {"ad hoc peer joins", CradState::IBSS_CONNECTED, 1, CradEvent::STATION_TABLE_CHANGED_ADD,
       CradState::IBSS_CONNECTED, {kAssocStart, kLinkState, kAssocDone}},
      {"ad hoc peer leaves", CradState::IBSS_CONNECTED, 1, CradEvent::STATION_TABLE_CHANGED_REMOVE,
       CradState::IBSS_CONNECTED, {kLinkState, kDisassoc}},
      {"ad hoc failure after suspend", CradState::IBSS_SUSPENDED, 0, CradEvent::ASSOCIATION_FAIL,
       CradState::IBSS_DISCONNECTED, {kRoamStart, Private(VOKRA_EVENT_ROAMING), kRoamDone}},
      {"to ad hoc mode", CradState::DISCONNECTED, 0, CradEvent::SET_IBSS_STATE, CradState::IBSS_DISCONNECTED, {}},
      {"back to infrastructure", CradState::IBSS_SUSPENDED, 0, CradEvent::SET_BSS_STATE, CradState::DISCONNECTED, {}},
  };
  for (const CradRow& row : rows) {
    SCOPED_TRACE(row.name);
    ActivePolicy* a = ActiveRecord();
    // Relies on the numeric order of the states: those from IBSS_DISCONNECTED upward are ad hoc
    // and need mode 0, the ones below need infrastructure mode 1. A new state must be placed on
    // the right side of that line.
    a->infrastructureMode = row.from >= CradState::IBSS_DISCONNECTED ? 0 : 1;
    p->m.cradState = row.from;
    p->m.roamingIndications = row.roaming;
    // The implicit-termination row leaves a saved disassociation behind. Without this reset the
    // rows after it could indicate it too.
    p->m.implicitDisassociation = 0;
    SetOrd(MIB_CONNECTION_STATE, 0);
    // Most events take the BSS key; the two station-table events replace it with the peer's data.
    const void* data = &key;
    if (row.event == CradEvent::STATION_TABLE_CHANGED_ADD) data = &peer;
    if (row.event == CradEvent::STATION_TABLE_CHANGED_REMOVE) data = peer.mac;
    // These events are sent with the lock-held argument set, the others with 0.
    const UCHAR lockHeld = row.event == CradEvent::ATTEMPT_TO_CONNECT || row.event == CradEvent::SUSPEND ||
                           row.event == CradEvent::STATION_TABLE_CHANGED_ADD ||
                           row.event == CradEvent::STATION_TABLE_CHANGED_REMOVE;
    const size_t mark = Mark();
    EXPECT_EQ(Crad(row.event, data, lockHeld), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->m.cradState, row.next);
    EXPECT_EQ(Codes(mark), row.codes);
  }
  // One past the last valid event: the machine refuses it with STATUS_UNSUCCESSFUL.
  EXPECT_EQ(Crad(CRAD_EVENT_MAX), static_cast<NDIS_STATUS>(0xC0000001));
}

// The start record names the network just in ad hoc mode (0). In modes 1 and 2 the BSSID must
// differ from the AP's and the SSID length is 0, as the block may still try several APs.
TEST_F(IndicateTest, StartRecordsByMode) {
  struct Case {
    ULONG mode;
    UCHAR roaming;
    ULONG code;
    ULONG bssType;  // connection start only
    bool adhocFields;
  };
  for (const Case& c : {Case{1, 0, kConnStart, 1, false}, Case{2, 0, kConnStart, 1, false},
                        Case{0, 0, kConnStart, 2, true}, Case{0, 1, kRoamStart, 0, true}}) {
    // Mode and flag in one number for the trace: mode 2 without roaming shows as 20.
    SCOPED_TRACE(c.mode * 10 + c.roaming);
    ActiveRecord()->infrastructureMode = c.mode;
    // The attempt of the previous case left the machine in an association block, so it is put back
    // before the next start.
    p->m.cradState = CradState::DISCONNECTED;
    p->m.roamingIndications = c.roaming;
    const size_t mark = Mark();
    ASSERT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), NDIS_STATUS_SUCCESS);
    const auto b = Last(c.code, mark);
    // Both layouts come to 52 bytes. The SSID takes 4 + 32 = 36: a connection start is 16 + 36, a
    // roaming start 12 + 36 plus the 4-byte reason.
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[2], 52);
    // Connection start: BSSType at 4, BSSID at 8, SSID at 16; roaming start: BSSID at 4, SSID
    // at 12, reason at 48.
    const size_t bssid = c.code == kConnStart ? 8 : 4, ssid = c.code == kConnStart ? 16 : 12;
    if (c.code == kConnStart) {
      EXPECT_EQ(W(b, 4), c.bssType);
    } else {
      // Reason 13 without a saved termination; the roam test below gets 12 after one was saved.
      EXPECT_EQ(W(b, 48), 13u);
    }
    // Compares the match with the expectation, so the infrastructure cases fail if the BSSID is
    // filled in.
    EXPECT_EQ(std::memcmp(b.data() + bssid, key.bssid, 6) == 0, c.adhocFields);
    EXPECT_EQ(W(b, ssid), c.adhocFields ? 3u : 0u);
  }
}

// Follows one link through its life: first connection, a roam that fails, then a roam that
// succeeds. The saved disassociation is what differs between the two roams.
TEST_F(IndicateTest, FirstConnectionThenRoamWithFailure) {
  const size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), NDIS_STATUS_SUCCESS);
  // The event's data is one byte, the reassociation flag: "\0" for a first association, "\1" for a
  // roam.
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0", 0), NDIS_STATUS_SUCCESS);
  // The first success sets the flag, and from then on a new attempt opens a roaming block instead
  // of a connection block.
  EXPECT_EQ(p->m.roamingIndications, 1);
  // A roam: the old association is saved, the new one fails, the block closes with it.
  TerminationRequest t{11, key};
  ASSERT_EQ(Crad(CradEvent::CONNECTION_TERMINATED_IMPLICIT, &t), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), NDIS_STATUS_SUCCESS);
  // Each completion takes its status from the connection state at that moment. 0x30011 goes into
  // the failed association's record; the 6 set afterwards goes into the roam completion.
  SetOrd(MIB_CONNECTION_STATE, 0x30011);
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_FAIL, "\1", 0), NDIS_STATUS_SUCCESS);
  SetOrd(MIB_CONNECTION_STATE, 6);
  ASSERT_EQ(Crad(CradEvent::CANDIDATE_LIST_EXHAUSTED), NDIS_STATUS_SUCCESS);
  // The implicit termination adds no code where it happens. Its link state and disassociation come
  // last, after the roam completion, because the old link is reported lost once the roam has
  // failed.
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kConnStart, kAssocStart, kAssocDone, kLinkState, kConnDone, kRoamStart,
                                             Private(VOKRA_EVENT_ROAMING), kAssocStart, kAssocDone, kRoamDone,
                                             kLinkState, kDisassoc}));
  const auto roam = Last(kRoamStart, mark);
  EXPECT_EQ(W(roam, 48), 12u);  // connection reason 0: association lost
  EXPECT_EQ(W(Last(kRoamDone, mark), 4), 6u);
  const auto disassociation = Last(kDisassoc, mark);
  ASSERT_EQ(disassociation.size(), 24u);
  EXPECT_EQ(std::memcmp(disassociation.data() + 4, key.bssid, 6), 0);
  const auto failure = Last(kAssocDone, mark);
  EXPECT_EQ(W(failure, 12), 0x30011u);
  EXPECT_EQ(failure[16], 1);  // reassociation
  // A saved disassociation is dropped when the roam succeeds.
  p->m.cradState = CradState::CONNECTED;
  // Saved a second time, from a state forced back to connected, since the failed roam ended in
  // disconnected.
  ASSERT_EQ(Crad(CradEvent::CONNECTION_TERMINATED_IMPLICIT, &t), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), NDIS_STATUS_SUCCESS);
  // Marked after the attempt, so the list holds what the success alone indicates.
  const size_t roamed = Mark();
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\1", 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Codes(roamed), (std::vector<ULONG>{kAssocDone, kLinkState, kRoamDone}));
  // The roam succeeded, so the old link's disassociation must never be indicated later.
  EXPECT_EQ(p->m.implicitDisassociation, 0);
}

// Checks the association completion byte by byte, first for a success and then for a failure. The
// frames follow the fixed part in the order request, response, beacon, each named by an offset and
// a length.
TEST_F(IndicateTest, AssociationCompletionLayouts) {
  StoreFrame(MIB_ASSOC_REQUEST_INFO, 30, 0xA1);
  StoreFrame(MIB_ASSOC_RESPONSE_INFO, 40, 0xB2);
  UCHAR* sec = Security(ap);
  const ULONG auth = 0, uni = 5, multi = 1;  // open system, WEP-104, WEP-40
  // The security record keeps the authentication type at 20, the unicast cipher at 24 and the
  // multicast cipher at 28.
  std::memcpy(sec + 20, &auth, 4);
  std::memcpy(sec + 24, &uni, 4);
  std::memcpy(sec + 28, &multi, 4);
  SetOrd(MIB_QOS_ACTIVE, 1);
  // Says that the AP answered, which lets the response into the record. The failure half clears
  // it, and the stored response is left out although it is still there.
  p->associationResultReceived = 1;
  p->m.cradState = CradState::ASSOC_BLOCK;
  size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0"), NDIS_STATUS_SUCCESS);
  auto b = Last(kAssocDone, mark);
  // 92 + 30 + 40 + 20 = 182 bytes. The 92 are the 88-byte structure and the 4-byte list at offset
  // 88 that words 64 and 68 describe.
  ASSERT_EQ(b.size(), 92u + 30 + 40 + 20);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[2], 88);
  EXPECT_EQ(std::memcmp(b.data() + 4, ap->secondAddress, 6), 0);
  EXPECT_EQ(W(b, 12), 0u);
  EXPECT_EQ(W(b, 20), 92u);   // request
  EXPECT_EQ(W(b, 24), 30u);
  // Each offset is the previous one plus its length: 92 + 30 = 122, then 122 + 40 = 162, and the
  // 20 beacon bytes end at 182.
  EXPECT_EQ(W(b, 28), 122u);  // response
  EXPECT_EQ(W(b, 32), 40u);
  EXPECT_EQ(W(b, 36), 162u);  // beacon
  EXPECT_EQ(W(b, 40), 20u);
  EXPECT_EQ(W(b, 52), 1u);  // the native open-system algorithm
  EXPECT_EQ(W(b, 56), 5u);
  EXPECT_EQ(W(b, 60), 1u);
  EXPECT_EQ(W(b, 64), 88u);
  EXPECT_EQ(W(b, 68), 4u);
  EXPECT_EQ(b[74], 0x02);
  EXPECT_EQ(W(b, 76), 2u);
  // Each frame was filled with its own byte, so these prove that the offsets point at the right
  // frames and not just that they add up.
  EXPECT_EQ(b[92], 0xA1);
  EXPECT_EQ(b[122], 0xB2);
  EXPECT_EQ(b[162], 0xBE);
  const auto link = Last(kLinkState, mark);
  ASSERT_EQ(link.size(), 40u);
  EXPECT_EQ(W(link, 4), 1u);
  ULONG64 speed;
  std::memcpy(&speed, link.data() + 16, 8);
  EXPECT_EQ(speed, LowerLinkSpeed());
  // A failure: the variable part from 88, the probe response standing for an empty beacon,
  // no response without an answer from the AP, no security fields.
  ap->beacon.length = 0;
  ap->probeResponse.length = 12;
  p->associationResultReceived = 0;
  p->m.cradState = CradState::ASSOC_BLOCK;
  SetOrd(MIB_CONNECTION_STATE, 7);
  mark = Mark();
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_FAIL, "\0"), NDIS_STATUS_SUCCESS);
  b = Last(kAssocDone, mark);
  // The allocation still counts 92 although the frames start at 88: 88 + 30 + 12 = 130 bytes are
  // used of 134.
  ASSERT_EQ(b.size(), 92u + 30 + 12);
  // Connection state 7 is reported as status 5.
  EXPECT_EQ(W(b, 12), 5u);  // cancelled
  EXPECT_EQ(W(b, 20), 88u);
  EXPECT_EQ(W(b, 28), 0u);
  EXPECT_EQ(W(b, 32), 0u);
  // 88 + 30 = 118: with no response in between, the probe response follows the request directly.
  EXPECT_EQ(W(b, 36), 118u);
  EXPECT_EQ(W(b, 40), 12u);
  EXPECT_EQ(W(b, 52), 0u);
  EXPECT_EQ(W(b, 64), 0u);
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kAssocDone}));
}

// The candidate is gone before the association's completion (the OS's disconnect resets
// the policy first): each start still gets its completion, in the failure layout naming the
// peer the start named, and the row goes on. A success cannot be reported without it.
TEST_F(IndicateTest, CompletionWithoutTheCandidate) {
  // One ending for an association whose candidate entry has vanished, with the state and codes
  // expected from it.
  struct Case {
    const char* name;
    ULONG event;
    ULONG next;
    std::vector<ULONG> codes;
  };
  const Case cases[] = {
      {"teardown", CradEvent::CONNECTION_TERMINATED, CradState::DISCONNECTED, {kAssocDone, kConnDone}},
      {"cleared", CradEvent::CLEAR_INDICATIONS, CradState::DISCONNECTED, {kAssocDone, kConnDone}},
      {"failure", CradEvent::ASSOCIATION_FAIL, CradState::CONN_ROAM_BLOCK, {kAssocDone}},
      {"success", CradEvent::ASSOCIATION_SUCCESS, CradState::ASSOC_BLOCK, {}},
  };
  StoreFrame(MIB_ASSOC_REQUEST_INFO, 30, 0xA1);
  p->associationResultReceived = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round removed the candidate, and the attempt below needs one again.
    MakeCandidate(ap);
    p->m.cradState = CradState::DISCONNECTED;
    p->m.roamingIndications = 0;
    ASSERT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), NDIS_STATUS_SUCCESS);
    // Taken away between start and completion. The completion has to find the peer without the
    // table entry.
    WithTable([](MibBssTable* t) { mibBssTblUnSetCandidate(t); });
    SetOrd(MIB_CONNECTION_STATE, 7);
    const size_t mark = Mark();
    // The returned status is not checked here; the state and the codes carry the verdict, also for
    // the success row that stays in its block.
    Crad(c.event, "\0");
    EXPECT_EQ(p->m.cradState, c.next);
    EXPECT_EQ(Codes(mark), c.codes);
    if (c.codes.empty()) continue;
    const auto b = Last(kAssocDone, mark);
    // 92 + 30 = 122: the request is the one frame left, with neither response nor beacon.
    ASSERT_EQ(b.size(), 92u + 30);
    // The address is the BSSID from the attempt's key. With the entry present, the layout test
    // finds the entry's secondAddress here instead.
    EXPECT_EQ(std::memcmp(b.data() + 4, key.bssid, 6), 0);
    EXPECT_EQ(W(b, 12), 5u);  // cancelled
    EXPECT_EQ(W(b, 20), 88u);  // the request at the failure layout's variable part
    EXPECT_EQ(W(b, 24), 30u);
    EXPECT_EQ(W(b, 36), 0u);  // no beacon without the entry
    EXPECT_EQ(W(b, 52), 0u);
    EXPECT_EQ(W(b, 64), 0u);
    // The teardown and the clear also close the block, and its completion repeats the
    // association's status. A plain failure leaves the block open for the next candidate.
    if (c.codes.size() > 1) {
      EXPECT_EQ(W(Last(kConnDone, mark), 4), 5u);
    }
  }
}

TEST_F(IndicateTest, CompletionReportsTheNativeAuthenticationAlgorithm) {
  struct Case {
    ULONG type;  // the security record's authentication type
    ULONG algorithm;
  };
  // Types 0 and 1 go out one higher, as 1 and 2; 4, 7 and 8 go out unchanged.
  const Case cases[] = {{0, 1}, {1, 2}, {4, 4}, {7, 7}, {8, 8}};
  for (const Case& c : cases) {
    std::memcpy(Security(ap) + 20, &c.type, 4);
    // A success ends in the connected state, so every round has to start from an association block
    // again.
    p->m.cradState = CradState::ASSOC_BLOCK;
    const size_t mark = Mark();
    ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0"), NDIS_STATUS_SUCCESS) << c.type;
    EXPECT_EQ(W(Last(kAssocDone, mark), 52), c.algorithm) << c.type;
  }
}

// The link state carries the lower MAC's link speed, in bit/s both ways; here the lower MAC
// is not associated and answers the adapter's configured maximum.
TEST_F(IndicateTest, LinkStateCarriesTheLowerMacsLinkSpeed) {
  const ULONG64 lower = LowerLinkSpeed();
  // A floor of 11 Mbit/s, so the comparisons below cannot pass on two zeros.
  EXPECT_GE(lower, 11000000u);
  p->m.cradState = CradState::ASSOC_BLOCK;
  const size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0"), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kAssocDone, kLinkState, kConnDone}));
  const auto link = Last(kLinkState, mark);
  ASSERT_EQ(link.size(), 40u);
  EXPECT_EQ(W(link, 4), 1u);  // connected
  ULONG64 transmit, receive;
  // The two speeds are 64-bit values at offsets 16 and 24, copied out because the record is a
  // plain byte buffer.
  std::memcpy(&transmit, link.data() + 16, 8);
  std::memcpy(&receive, link.data() + 24, 8);
  EXPECT_EQ(transmit, lower);
  EXPECT_EQ(receive, lower);
}

// A lower MAC that cannot answer MMAC_CMD_LINK_SPEED: its link-quality service no longer
// handles the event.
constexpr ULONG kLowerLinkQualityServiceId = 9;

// The association completes without a link state when the lower MAC's link speed fails;
// the connected PHY still reaches it.
TEST_F(IndicateTest, FailedLinkSpeedLeavesOutTheLinkState) {
  // Cleared first, so that a value other than 0 at the end shows this association wrote it.
  SetLower(MIB_CONNECTED_PHY_TYPE, 0);
  emDisableHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_LINK_SPEED, kLowerLinkQualityServiceId);
  // Confirms the setup: without the handler the speed query yields 0, the case the test is about.
  EXPECT_EQ(LowerLinkSpeed(), 0u);
  p->m.cradState = CradState::ASSOC_BLOCK;
  const size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0"), NDIS_STATUS_SUCCESS);
  // Compared with the usual success the link state is missing between the two completions, and the
  // machine still reaches connected.
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kAssocDone, kConnDone}));
  EXPECT_EQ(p->m.cradState, CradState::CONNECTED);
  EXPECT_NE(Lower(MIB_CONNECTED_PHY_TYPE), 0u);
}

// The disconnected link state needs no link speed: it is indicated even when the lower
// MAC could not answer one.
TEST_F(IndicateTest, DisassociationSaysDisconnectedWithoutAskingTheLowerMac) {
  emDisableHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_LINK_SPEED, kLowerLinkQualityServiceId);
  p->m.cradState = CradState::CONNECTED;
  SetOrd(MIB_CONNECTION_STATE, 5);
  const size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::CONNECTION_TERMINATED), NDIS_STATUS_SUCCESS);
  const auto link = Last(kLinkState, mark);
  ASSERT_EQ(link.size(), 40u);
  EXPECT_EQ(W(link, 4), 2u);  // disconnected
  // The speed of a lost link is 0, so nothing has to be asked of the lower MAC.
  EXPECT_EQ(W(link, 16), 0u);
  const auto d = Last(kDisassoc, mark);
  EXPECT_EQ(W(d, 12), 5u);  // the state had switched: the cancel stays a cancel
  // Indicating the disassociation uses the connection state up and resets it to 0, which is why
  // the test sets it again before the next event.
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 0u);
  // A peer that leaves the ad hoc network while it stays connected: reason 2, its address.
  p->m.cradState = CradState::IBSS_CONNECTED;
  SetOrd(MIB_CONNECTION_STATE, 5);
  UCHAR peer[6] = {2, 0, 0, 0, 0, 9};
  // With the connection state at 5 the record carries the all-FF ad hoc address and reason 7,
  // whoever the peer was.
  ASSERT_EQ(Crad(CradEvent::STATION_TABLE_CHANGED_REMOVE, peer, 1), NDIS_STATUS_SUCCESS);
  const auto left = Last(kDisassoc, mark);
  EXPECT_EQ(left[4], 0xFF);  // not 2: the ad hoc address
  EXPECT_EQ(W(left, 12), 7u);
  SetOrd(MIB_CONNECTION_STATE, 2);
  ASSERT_EQ(Crad(CradEvent::STATION_TABLE_CHANGED_REMOVE, peer, 1), NDIS_STATUS_SUCCESS);
  // State 2 is the case that names the peer itself. Last takes the newest record since the mark,
  // so the earlier disassociations do not interfere.
  EXPECT_EQ(std::memcmp(Last(kDisassoc, mark).data() + 4, peer, 6), 0);
}

// A teardown with no known peer address is silent: neither the link state nor the disassociation
// goes out, but the machine still moves to disconnected.
TEST_F(IndicateTest, AllZeroAddressIndicatesNothing) {
  p->m.cradState = CradState::CONNECTED;
  p->candidateKey = {};
  const size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::CONNECTION_TERMINATED), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Codes(mark).empty());
  EXPECT_EQ(p->m.cradState, CradState::DISCONNECTED);
}

// Mode 2 cannot open a roaming block. Of the codes a roam attempt gives in mode 1, just the
// private roaming event appears; the start record fails, no association start follows and the
// state stays connected.
TEST_F(IndicateTest, PseudoIbssRoamStartFailsAndKeepsTheState) {
  ActiveRecord()->infrastructureMode = 2;
  p->m.cradState = CradState::CONNECTED;
  p->m.roamingIndications = 1;
  const size_t mark = Mark();
  EXPECT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), static_cast<NDIS_STATUS>(0xC0000001));
  EXPECT_EQ(p->m.cradState, CradState::CONNECTED);
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{Private(VOKRA_EVENT_ROAMING)}));
}

// With the policy state at 0 the attempt and the success move the machine to connected without a
// single indication.
TEST_F(IndicateTest, OutsideTheOperationStateOnlyTheStateMoves) {
  SetOrd(MIB_POLICY_STATE, 0);
  const size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0"), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->m.cradState, CradState::CONNECTED);
  EXPECT_TRUE(Codes(mark).empty());
  // The disassociation does not depend on it.
  ASSERT_EQ(Crad(CradEvent::CLEAR_INDICATIONS), NDIS_STATUS_SUCCESS);
  // The mark is still the one from the beginning, so these two are the codes of the whole test.
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kLinkState, kDisassoc}));
}

// Closing a block takes several steps, and a failing one does not stop the rest. The error is
// returned and the state is kept, yet the roam completion and the saved disassociation have gone
// out.
TEST_F(IndicateTest, ClosingReportsTheFirstFailureAndStillDisassociates) {
  SetOrd(MIB_CCX_MODE, 1);
  p->m.cradState = CradState::IBSS_SUSPENDED;
  // Set by hand in place of an implicit termination, together with the address it would have
  // saved.
  p->m.implicitDisassociation = 1;
  std::memcpy(p->m.saved.mac, key.bssid, 6);
  ActiveRecord()->infrastructureMode = 0;
  SetOrd(MIB_CONNECTION_STATE, 8);  // no translation for the application's roam result
  const size_t mark = Mark();
  EXPECT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0"), static_cast<NDIS_STATUS>(0xC0000001));
  EXPECT_EQ(p->m.cradState, CradState::IBSS_SUSPENDED);
  const auto codes = Codes(mark);
  EXPECT_NE(std::find(codes.begin(), codes.end(), kRoamDone), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), kDisassoc), codes.end());
}

// CCX mode 1 adds private records for applications beside the standard ones. The private start
// follows the association start, while the private completion comes before the standard one.
TEST_F(IndicateTest, ApplicationRecords) {
  SetOrd(MIB_CCX_MODE, 1);
  StoreFrame(MIB_ASSOC_REQUEST_INFO, 8, 0xA1);
  const size_t mark = Mark();
  ASSERT_EQ(Crad(CradEvent::ATTEMPT_TO_CONNECT, &key, 1), NDIS_STATUS_SUCCESS);
  SetOrd(MIB_CONNECTION_STATE, 4);
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_FAIL, "\0"), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kConnStart, kAssocStart, Private(VOKRA_EVENT_APP_ASSOCIATION_START),
                                             Private(ADL_STATUS_APP_ASSOCIATION_COMPLETE), kAssocDone}));
  const auto log = adapter_->status_log();
  std::vector<uint8_t> start, done;
  // Starts at the mark, so records logged during setup are not picked up.
  for (size_t i = mark; i < log.size(); i++) {
    if (log[i].private_code == VOKRA_EVENT_APP_ASSOCIATION_START) start = log[i].buffer;
    if (log[i].private_code == ADL_STATUS_APP_ASSOCIATION_COMPLETE) done = log[i].buffer;
  }
  // Each wraps {u16 code, u16 length} before the record.
  ASSERT_EQ(start.size(), 4u + 20 + 55);
  // Offsets inside the record count from its own start, hence the 4 added for the wrapper. Here a
  // 20-byte part begins at 52 and ends at 72, inside the record's 75 bytes.
  EXPECT_EQ(W(start, 4 + 44), 52u);
  EXPECT_EQ(W(start, 4 + 48), 20u);
  // A 36-byte fixed part and the 8-byte request behind it, as words 16 and 20 say.
  ASSERT_EQ(done.size(), 4u + 36 + 8);
  EXPECT_EQ(W(done, 4 + 8), 2u);  // status 4
  EXPECT_EQ(W(done, 4 + 16), 36u);
  EXPECT_EQ(W(done, 4 + 20), 8u);
  EXPECT_EQ(W(done, 4 + 24), 0u);
}

// The application record is an extra: when memory for it runs out, the standard completion must
// still go out and the machine must still move on.
TEST_F(IndicateTest, CompletionGoesOutWithoutRoomForTheApplicationRecord) {
  SetOrd(MIB_CCX_MODE, 1);
  // Large enough that a record holding the request cannot fit into the 64 bytes left free below.
  StoreFrame(MIB_ASSOC_REQUEST_INFO, 2000, 0xA1);
  p->m.cradState = CradState::ASSOC_BLOCK;
  SetOrd(MIB_CONNECTION_STATE, 4);
  const size_t mark = Mark();
  const NDIS_STATUS status = InFlow([&](FlowContext* flow) {
    // The flow's arena nearly full, and a next chunk past the largest it may take: the
    // record finds no room.
    EXPECT_NE(cfAllocate(flow, flow->arena->freeBytes - 64), nullptr);
    // Taken after the big allocation, so it is the chunk the next request would be measured
    // against.
    FlowArenaChunk* chunk = flow->arena->newest;
    const ULONG size = chunk->size;
    // Makes the arena believe its newest chunk is already huge, so it cannot add a larger one. The
    // true size is put back right after the call, before the flow goes on using the arena.
    chunk->size = 0xFFFFFFFF;
    // Called directly and not through Crad, because the event has to run in this flow, the one
    // with the exhausted arena.
    const NDIS_STATUS s = hPolicySetCradIndicationEventEx(p, flow, CradEvent::ASSOCIATION_FAIL, "\0", 0);
    chunk->size = size;
    return s;
  });
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kAssocDone}));
  // The standard completion still carries the full 2,000-byte request, so it does not depend on
  // the room the application record lacked.
  EXPECT_EQ(W(Last(kAssocDone, mark), 24), 2000u);
  EXPECT_EQ(p->m.cradState, CradState::CONN_ROAM_BLOCK);
}

}  // namespace
}  // namespace hpolicy_test
