// A connect request through the host, with a connection-manager double in service 2's
// slot: it answers teardown requests with the termination and attempts with the
// association results the connection manager posts. The scan service's completions are
// posted by the test; the radio is already held, so every grant is immediate.
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

struct Manager {
  static inline UCHAR refusing = 0;  // last BSSID byte of the AP that refuses
  static inline size_t attempts = 0;
  static inline Mib* mib = nullptr;
};

void storeFrame(ULONG ordinal, ULONG length, uint8_t fill) {
  std::vector<uint8_t> b(4 + length, fill);
  std::memcpy(b.data(), &length, 4);
  mibOrdVarLenTblSetLocked(Manager::mib, ordinal, static_cast<ULONG>(b.size()), b.data());
}

NDIS_STATUS AnswerTeardown(MacService*, FlowContext* flow, MacEvent* e) {
  auto* r = static_cast<TerminationRequest*>(cfAllocate(flow, sizeof(TerminationRequest)));
  std::memcpy(r, e->data, sizeof(*r));
  return cfCreateAndPostEvent(flow, HMAC_EV_CONNECTION_TERMINATED, 0, r, sizeof(*r));
}

NDIS_STATUS AnswerAttempt(MacService*, FlowContext* flow, MacEvent* e) {
  Manager::attempts++;
  const auto* key = static_cast<const MibBssKey*>(e->data);
  storeFrame(MIB_ASSOC_REQUEST_INFO, 24, 0xA1);
  storeFrame(MIB_ASSOC_RESPONSE_INFO, 16, 0xB2);
  if (key->bssid[5] == Manager::refusing) {
    mibOrdTblSet(Manager::mib->ordTable, MIB_CONNECTION_STATE, 0x30000 | 17);
    auto* r = static_cast<AssociationFailureRecord*>(cfAllocate(flow, sizeof(AssociationFailureRecord)));
    r->reason = HCNCT_FAIL_ASSOC_REFUSED;
    return cfCreateAndPostEvent(flow, HMAC_EV_ASSOCIATION_FAILURE, 0, r, sizeof(*r));
  }
  MibLockRequest request{};
  request.bssTable = Manager::mib->bssTable;
  imibAquireTblLock(Manager::mib, &request);
  mibBssTblSetActive(request.bssTable, key);
  imibReleaseTblLock(Manager::mib, &request);
  auto* r = static_cast<AssociationSuccessRecord*>(cfAllocate(flow, sizeof(AssociationSuccessRecord)));
  return cfCreateAndPostEvent(flow, HMAC_EV_ASSOCIATION_SUCCESS, 0, r, sizeof(*r));
}

class ConnectTest : public MachinesTest {
 public:
  static constexpr ULONG kConnectionManager = 2;
  void SetUp() override {
    MachinesTest::SetUp();
    Manager::refusing = 0;
    Manager::attempts = 0;
    Manager::mib = c_->upperFp->mib;
    EventManager* em = c_->upperFp->eventManager;
    emRegisterHandlerForEvent(em, HMAC_EV_PREPARE_TERMINATE_CONNECTION, kConnectionManager, AnswerTeardown);
    emRegisterHandlerForEvent(em, HMAC_EV_ATTEMPT_TO_CONNECT, kConnectionManager, AnswerAttempt);
    p->desired.ssidLength = 3;
    std::memcpy(p->desired.ssid, "net", 3);
    p->desired.authMode = 0;
    p->desired.unicastCipher = 0;
    InterlockedExchange(&p->radioRequested, 1);
    SetOrd(MIB_POLICY_STATE, 0);  // the connect request enters the operation state
  }
  // The scan ends having heard every AP again (their scan-failure marks go).
  void ScanDone() {
    WithTable([](MibBssTable* t) {
      MibRecordIterator* it = nullptr;
      mibBssTblGetAllRecords(t, ULONG{0}, kMibAllTypes, &it);
      void* record = nullptr;
      for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
           s = mibRecordIteratorMoveNext(it, &record))
        static_cast<BssDescription*>(record)->noMatch &= ~(1u << MATCHING_SCAN_FAILURE);
      mibRecordIteratorFree(it);
    });
    const ULONG cause = HMAC_EV_SCAN_TRIGGER;
    Post(HMAC_EV_SCAN_COMPLETE, &cause, sizeof(cause));
  }
};

TEST_F(ConnectTest, RefusingApThenTheNextConnects) {
  BssDescription* refusing = Ap(1, -40, 1);
  BssDescription* good = Ap(2, -60, 6);
  Ap(3, -30, 11, 0, "other");
  Manager::refusing = 1;
  const size_t mark = Mark();
  ASSERT_EQ(ConnectRequest().status, NDIS_STATUS_SUCCESS);
  Rematch();
  // The teardown of the old policy's link came back: matching starts with a scan of the
  // desired network's channels.
  EXPECT_EQ(p->m.roamState, RoamState::WAIT_BSS_TABLE_REFRESHED);
  const Posted* scan = Seen::Last(Seen::upper, HMAC_EV_SCAN_TRIGGER);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(Channels(scan), (std::vector<std::pair<ULONG, ULONG>>{{0, 1}, {0, 6}}));
  for (int i = 0; i < 12 && p->state != POLICY_MANAGER_POLICY_APPLIED; i++) ScanDone();
  ASSERT_EQ(p->state, POLICY_MANAGER_POLICY_APPLIED);
  // The refusal counts against the strongest AP, which then ranks below the next.
  EXPECT_EQ(Manager::attempts, 2u);
  UCHAR listed = 0, excluded = 0;
  ULONG failures = 0;
  excludeTblIsDetectedAsExcludeAp(p, 0, &refusing->key, &listed, &excluded, &failures);
  // The encrypted link cleared its network's association failures again.
  EXPECT_FALSE(listed);
  EXPECT_TRUE(mibBssTblIsActiveKey(Table(), &good->key));
  EXPECT_EQ(Codes(mark),
            (std::vector<ULONG>{kConnStart, kAssocStart, kAssocDone, kAssocStart, kAssocDone, kLinkState, kConnDone}));
  // The refusals carry the status and the AP's answer; the success its frames and beacon.
  const auto log = adapter_->status_log();
  std::vector<std::vector<uint8_t>> completions;
  for (size_t i = mark; i < log.size(); i++)
    if (static_cast<ULONG>(log[i].code) == kAssocDone) completions.push_back(log[i].buffer);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(W(completions[0], 12), 0x30011u);
  EXPECT_EQ(W(completions[0], 32), 16u);  // the response was received
  EXPECT_EQ(W(completions[1], 12), 0u);
  EXPECT_EQ(completions[1].size(), 92u + 24 + 16 + 20);
  EXPECT_EQ(std::memcmp(completions[1].data() + 4, good->secondAddress, 6), 0);
  EXPECT_EQ(W(Last(kConnDone, mark), 4), 0u);
  // The open link is ready at once; the next block will be a roaming block.
  EXPECT_NE(p->m.linkReadyTime, 0u);
  EXPECT_EQ(p->m.roamingIndications, 1);

  // The operating system disconnects: the link state goes down and the disassociation
  // carries reason 7.
  const size_t before = Mark();
  ASSERT_EQ(adapter_->Set(0x0E01018E, {}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Codes(before), (std::vector<ULONG>{kLinkState, kDisassoc}));
  EXPECT_EQ(W(Last(kLinkState, before), 4), 2u);
  const auto d = Last(kDisassoc, before);
  EXPECT_EQ(std::memcmp(d.data() + 4, good->key.bssid, 6), 0);
  EXPECT_EQ(W(d, 12), 7u);
}

TEST_F(ConnectTest, FiveRefusalsExcludeTheOnlyApAndTheBlockFails) {
  BssDescription* refusing = Ap(1, -40, 1);
  Manager::refusing = 1;
  const size_t mark = Mark();
  ASSERT_EQ(ConnectRequest().status, NDIS_STATUS_SUCCESS);
  Rematch();
  for (int i = 0; i < 12; i++) ScanDone();
  EXPECT_EQ(Manager::attempts, 5u);
  UCHAR listed = 0, excluded = 0;
  ULONG failures = 0;
  excludeTblIsDetectedAsExcludeAp(p, 0, &refusing->key, &listed, &excluded, &failures);
  EXPECT_TRUE(excluded);
  const auto codes = Codes(mark);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes.front(), kConnStart);
  // The last refusal is followed by the idle report and the block's failed completion.
  EXPECT_EQ(std::vector<ULONG>(codes.end() - 3, codes.end()),
            (std::vector<ULONG>{kAssocDone, Private(VOKRA_EVENT_RBS_STATE_IDLE), kConnDone}));
  EXPECT_EQ(W(Last(kConnDone, mark), 4), 0x30011u);  // the last refusal's status
  EXPECT_EQ(std::count(codes.begin(), codes.end(), Private(VOKRA_EVENT_RBS_STATE_IDLE)), 1);
}

}  // namespace
}  // namespace hpolicy_test
