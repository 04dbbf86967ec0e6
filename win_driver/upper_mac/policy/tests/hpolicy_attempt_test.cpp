// The attempt pipeline. A fixture stands for matching and AP selection (the roaming
// machine's Part): it puts the policy in matching with a chosen candidate and asks for the
// radio as the candidate step would.
#include "sim/ucode/coex_model.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

class AttemptTest : public PolicyTest {
 public:
  void SetUp() override {
    PolicyTest::SetUp();
    Start();
    for (ULONG id : {HMAC_EV_IBSS_RADAR_DETECTION, HMAC_EV_RADAR_DETECTION_COMPLETE})
      emRegisterHandlerForEvent(c_->upperFp->eventManager, id, kDoubleService, RecordUpper);
    UsePolicy();
    p = P();
    candidate = Entry(30);
    key = candidate->key;
    p->state = POLICY_MANAGER_MATCHING_POLICY;
    p->subState = POLICY_MANAGER_MATCHING_AP_SELECTION;
    p->watchdogArmed = 1;
  }
  // The chosen candidate asks for the radio; the lower MAC's coexistence answers or not.
  NDIS_STATUS Choose() {
    return InFlow([this](FlowContext* flow) { return prvhPolicyCoexRequestRF(p, flow, &key); });
  }
  // The grant, as the coexistence service reports it.
  void Grant() {
    if (Seen::Count(Seen::upper, HMAC_EV_COEX_RF_ACTIVE) == 0) Post(HMAC_EV_COEX_RF_ACTIVE);
  }
  size_t Attempts() { return Seen::Count(Seen::upper, HMAC_EV_ATTEMPT_TO_CONNECT); }
  bool AttemptHasTheKey() {
    const Posted* a = Seen::Last(Seen::upper, HMAC_EV_ATTEMPT_TO_CONNECT);
    return a && a->data.size() == sizeof(MibBssKey) && std::memcmp(a->data.data(), &key, sizeof(key)) == 0;
  }
  NDIS_STATUS AssocInfo(std::vector<uint8_t> buffer) {
    OidEventRequest r{};
    r.oid = 0xFF100A06;
    r.kind = kOidKindPrivateSet;
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    return fpStartFlowWithEvent(c_->upperFp, HMAC_EV_OID_APP_SET_ASSOC_INFO, 1, &r, sizeof(r));
  }
  static std::vector<uint8_t> InfoBuffer(ULONG elements, ULONG total) {
    std::vector<uint8_t> b(20 + elements, 0xDD);
    std::memcpy(b.data(), &total, 4);
    std::memcpy(b.data() + 16, &elements, 4);
    return b;
  }
  HmacPolicyService* p = nullptr;
  BssDescription* candidate = nullptr;
  MibBssKey key{};
};

TEST_F(AttemptTest, GrantLeadsToTheAttemptWithTheKey) {
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  const Posted* request = Seen::Last(Seen::lower, MMAC_EV_COEX_REQUEST_RF);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->data, (std::vector<uint8_t>{7, 0}));
  EXPECT_EQ(p->radioRequested, 1);
  Grant();
  EXPECT_EQ(Attempts(), 1u);
  EXPECT_TRUE(AttemptHasTheKey());
  EXPECT_EQ(p->watchdogArmed, 0u);  // the first attempt ends the connect watchdog
  EXPECT_EQ(mibBssTblGetCandidate(c_->upperFp->mib->bssTable), static_cast<void*>(candidate));
  // A second request while the radio is held answers itself and sends nothing down.
  Seen::lower.clear();
  Seen::upper.clear();
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::lower, MMAC_EV_COEX_REQUEST_RF), 0u);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_COEX_RF_ACTIVE), 1u);
  EXPECT_EQ(Attempts(), 1u);
  // Outside matching nothing is asked for.
  Seen::upper.clear();
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Seen::upper.empty());
}

// The lower MAC's coexistence service, over the microcode's arbiter, grants the request.
TEST_F(AttemptTest, CoexistenceServiceGrantsTheConnection) {
  models_->microcode.commands().Coex().SetArbiter(sim::ucode::CoexArbiter::Grant);
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  Run(50);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_COEX_RF_ACTIVE), 1u);
  EXPECT_EQ(Attempts(), 1u);
  EXPECT_TRUE(AttemptHasTheKey());
}

TEST_F(AttemptTest, RefusedRadioInvalidatesThePolicy) {
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  Seen::upper.clear();
  Post(HMAC_EV_COEX_RF_BUSY);
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 4u);
  const Posted* teardown = Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION);
  ASSERT_NE(teardown, nullptr);
  EXPECT_EQ(teardown->Word(0), 29u);
  EXPECT_EQ(p->desired.flags, POLICY_FLAG_UNDEFINED);
  EXPECT_EQ(p->state, POLICY_MANAGER_WAITING_FOR_TERMINATION);
  EXPECT_EQ(Attempts(), 0u);
}

TEST_F(AttemptTest, CcxVersionElementAsksForACandidateScan) {
  static UCHAR ccx[6] = {221, 4, 0x00, 0x40, 0x96, 3};
  bssIeAppend(&candidate->ie.lists[IeKindTable[221]], ccx);
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  Grant();
  EXPECT_EQ(Attempts(), 0u);
  const Posted* scan = Seen::Last(Seen::upper, HMAC_EV_CANDIDATE_SCAN_REQUEST);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(std::memcmp(scan->data.data(), &key, sizeof(key)), 0);
  EXPECT_EQ(p->subState, POLICY_MANAGER_MATCHING_CANDIDATE_SCAN);
  utilRemoveAnIePtrFromIeDescList(&candidate->ie.lists[IeKindTable[221]]);
}

TEST_F(AttemptTest, FipsWaitsForTheApplicationsElements) {
  SetOrd(MIB_FIPS_MODE, 2);
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  Grant();
  EXPECT_EQ(p->subState, POLICY_MANAGER_MATCHING_COLLECT_INFO);
  EXPECT_EQ(Attempts(), 0u);
  Run(149);
  EXPECT_EQ(Attempts(), 0u);
  Run(2);
  EXPECT_EQ(Attempts(), 1u);
  EXPECT_TRUE(AttemptHasTheKey());
  EXPECT_EQ(p->subState, POLICY_MANAGER_MATCHING_SEND_ATC);
}

TEST_F(AttemptTest, ApplicationElementsInTheWindow) {
  // The connection manager stands aside: it would refuse the second attempt while the
  // first (to a BSS nobody answers for) still runs, and so fail the OID's flow.
  emDisableHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_ATTEMPT_TO_CONNECT, 2);
  // Outside the window: accepted, nothing stored.
  EXPECT_EQ(AssocInfo(InfoBuffer(4, 24)), NDIS_STATUS_SUCCESS);
  SetOrd(MIB_FIPS_MODE, 2);
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  Grant();
  ASSERT_EQ(p->subState, POLICY_MANAGER_MATCHING_COLLECT_INFO);
  // Malformed buffers are refused before the window's time-out is touched: it goes on.
  struct Case {
    std::vector<uint8_t> buffer;
  };
  const Case bad[] = {{InfoBuffer(4, 25)}, {InfoBuffer(4, 23)}, {InfoBuffer(4, 40)}, {{1, 2, 3}}, {{}},
                      {InfoBuffer(2289, 2309)}};
  for (const Case& c : bad) EXPECT_EQ(AssocInfo(c.buffer), NDIS_STATUS_INVALID_DATA) << c.buffer.size();
  EXPECT_EQ(Attempts(), 0u);
  Run(151);
  EXPECT_EQ(Attempts(), 1u);
  // A valid buffer in the window is stored whole and publishes at once.
  Seen::upper.clear();
  p->subState = POLICY_MANAGER_MATCHING_COLLECT_INFO;
  const std::vector<uint8_t> good = InfoBuffer(2288, 2308);
  EXPECT_EQ(AssocInfo(good), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Attempts(), 1u);
  std::vector<uint8_t> stored(good.size());
  EXPECT_EQ(mibOrdVarLenTblGetLocked(c_->upperFp->mib, MIB_APP_ASSOC_INFO, static_cast<ULONG>(stored.size()),
                                     stored.data()),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(stored, good);
  Run(200);
  EXPECT_EQ(Attempts(), 1u);  // the window's time-out was cancelled
}

TEST_F(AttemptTest, KeptAssociationIsIndicatedOnceAsMediaConnect) {
  SetLower(MIB_TX_POWER_HOLD, 1);
  const size_t before = adapter_->status_log().size();
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  Grant();
  EXPECT_EQ(Attempts(), 0u);
  EXPECT_EQ(Lower(MIB_TX_POWER_HOLD), 0u);
  size_t connects = 0;
  const auto log = adapter_->status_log();
  for (size_t i = before; i < log.size(); i++) connects += log[i].code == static_cast<NDIS_STATUS>(0x4001000B);
  EXPECT_EQ(connects, 1u);
  // The next publication is an attempt.
  p->state = POLICY_MANAGER_MATCHING_POLICY;
  p->subState = POLICY_MANAGER_MATCHING_WAIT_COEX_RF;
  p->coexCandidateKey = key;
  Post(HMAC_EV_COEX_RF_ACTIVE);
  EXPECT_EQ(Attempts(), 1u);
}

TEST_F(AttemptTest, GivenUpRequestDoesNotPublish) {
  p->watchdogDone = 1;
  ASSERT_EQ(Choose(), NDIS_STATUS_SUCCESS);
  Grant();
  EXPECT_EQ(Attempts(), 0u);
  EXPECT_EQ(p->state, POLICY_MANAGER_POLICY_NOT_DEFINED);
}

TEST_F(AttemptTest, TeardownWhileWaitingNotifiesInstead) {
  p->state = POLICY_MANAGER_WAITING_FOR_TERMINATION;
  p->releaseRadioAtTermination = 1;
  p->radioRequested = 1;
  Seen::lower.clear();
  InFlow([this](FlowContext* flow) { return prvhPolicyTerminateConnection(p, flow, 33, &key); });
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION), 0u);
  const Posted* notice = Seen::Last(Seen::upper, HMAC_EV_DOT11_RESET_COMPLETED);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->Word(0), 4u);
  EXPECT_EQ(notice->Word(1), 1u);
  EXPECT_EQ(Seen::Count(Seen::lower, MMAC_EV_COEX_RELEASE_RF), 1u);  // given back exactly once
  EXPECT_EQ(p->radioRequested, 0);
  EXPECT_EQ(p->releaseRadioAtTermination, 0);
}

TEST_F(AttemptTest, OwnAdHocNetwork) {
  // The BSSID: local, individual, the up time in its last three bytes.
  sched::AdvanceMs(0x123456);
  sched::RunPending();
  MibBssKey created{};
  ASSERT_EQ(prvhPolicyCreateBssid(p, &created), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(created.bssid[0] & 0x03, 0x02);
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  EXPECT_EQ(created.bssid[3], static_cast<UCHAR>(up.QuadPart >> 24));
  EXPECT_EQ(created.bssid[4], static_cast<UCHAR>(up.QuadPart >> 16));
  // No resolved channel: the start fails without touching the BSS table.
  ActiveRecord()->infrastructureMode = 0;
  p->adhocBand = 3;
  p->adhocChannel = 0;
  MibBssKey adhoc{};
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return prvhPolicyCreateBssEntry(flow, p, &adhoc); }),
            STATUS_UNSUCCESSFUL);
  // The DFS check gives the channel, band and radar wait of the start.
  ActiveRecord()->ibssChannel = 1;
  ActiveRecord()->ibssBand = 0;
  Seen::lower.clear();
  EXPECT_EQ(prvhPolicyGetIbssChannelBand(p), NDIS_STATUS_SUCCESS);
  ASSERT_NE(Seen::Last(Seen::lower, MMAC_EV_DFS_CHANNEL), nullptr);
  EXPECT_EQ(p->adhocBand, 0u);
  EXPECT_EQ(p->adhocChannel, 1u);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return prvhPolicyCreateBssEntry(flow, p, &adhoc); }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adhoc.bssid[0] & 0x03, 0x02);
  void* record = nullptr;
  ASSERT_EQ(mibBssTblFindRecord(c_->upperFp->mib->bssTable, &adhoc, &record), NDIS_STATUS_SUCCESS);
  const auto* entry = static_cast<const BssDescription*>(record);
  EXPECT_EQ(entry->createdLocally, 1);
  EXPECT_EQ(entry->rssi, -40);
  EXPECT_EQ(entry->totalBeaconBodyLength, 12u + 2 + 3);
  EXPECT_EQ(entry->channel, 1u);
  // The radar wait before the start.
  p->radarWait = 2;
  p->adhocChannel = 52;
  InFlow([&](FlowContext* flow) { return prvhPolicyTriggerRadarDetection(p, flow); });
  EXPECT_EQ(p->state, POLICY_MANAGER_IDLE_WAIT_RADAR);
  const Posted* radar = Seen::Last(Seen::upper, HMAC_EV_IBSS_RADAR_DETECTION);
  ASSERT_NE(radar, nullptr);
  EXPECT_EQ(radar->data, (std::vector<uint8_t>{52}));
  Run(1999);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_RADAR_DETECTION_COMPLETE), 0u);
  Run(2);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_RADAR_DETECTION_COMPLETE), 1u);
  // The band against the EEPROM.
  EXPECT_EQ(prvhPolicySetIbssBandAccordingToEEPROM(p, 3, 36, 1), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(prvhPolicySetIbssBandAccordingToEEPROM(p, 0, 36, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_RECOMMENDED_BAND_ACTIVE), 0u);
}

}  // namespace
}  // namespace hpolicy_test
