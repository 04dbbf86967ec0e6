// The IBSS connection manager in the whole driver over the simulated adapter: attempts
// and the lower MAC's answers are posted as events; a PAN double answers the medium.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"
#include "win_driver/upper_mac/scan_connection/hibss_internal.h"
#include "win_driver/upper_mac/scan_connection/tests/hmfm_ndis6_fixture.h"

namespace {

using hmfm_test::HmfmTest;
using hmfm_test::Posted;

// The first octet 0x02 sets the locally administered bit and leaves the group bit clear, the form
// 802.11 gives an IBSS BSSID.
const uint8_t kOurBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kPeerBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const uint8_t kPeer[6] = {0x00, 0x50, 0x43, 0x01, 0x02, 0x03};
const std::vector<uint8_t> kSsid = {'a', 'd', 'h', 'o', 'c'};

// One record's fields as the table's updates would leave them.
struct RecordSpec {
  // Only a pointer: the spec does not own the six bytes, so a test that points it at a local array
  // has to keep that array alive until Add has built the key.
  const uint8_t* bssid = kOurBssid;
  std::vector<uint8_t> ssid = kSsid;
  ULONG band = 0;
  UCHAR channel = 6;
  // Zero goes with created = 1 for a network this station starts. Tests that want a network heard
  // on the air set a nonzero timestamp and created = 0 together.
  ULONG64 timestamp = 0;
  USHORT interval = 100;
  USHORT capability = 0x0022;
  UCHAR created = 1;
  ULONG infrastructure = kBssInfraIndependent;
  // Each entry is a raw element: id, length, then payload. Add puts the SSID element in front of
  // them, so a spec does not list the SSID itself.
  std::vector<std::vector<uint8_t>> elements;  // after the fixed fields
};

struct Status {
  ULONG code;
  std::vector<uint8_t> data;
};

// Drives the IBSS connection manager through its states with posted events and reads the result
// from its service state, the ordinals, the BSS table and the posted list. The usual path is Add
// for a candidate, Attempt, MediumAnswers for the three medium replies, then PhyAnswer; Associate
// runs the last three in one go.
class IbssTest : public HmfmTest {
 public:
  static constexpr ULONG kPanService = 22;

  // Brings the driver up with the IBSS manager unassociated. With panDouble set, a clear-medium
  // request goes unanswered until the test posts the replies, so a test can stop between them and
  // look at the state.
  void StartIbss(bool panDouble = true) {
    Start();
    // Count and Last work on the posted list, so an event they are asked about has to be recorded.
    // One that was not would read as a count of zero and make a "nothing was sent" check pass for
    // no reason.
    for (ULONG id : {HMAC_EV_CLEAR_MEDIUM, HMAC_EV_ASSOCIATION_FAILURE, HMAC_EV_ASSOCIATION_SUCCESS,
                     HMAC_EV_CONNECTION_TERMINATED, HMAC_EV_BSS_PRIORITY_UPDATED, HMAC_EV_MGMT_FRAME_CREATE,
                     HMAC_EV_IBSS_TERMINATE_CONNECTION, HMAC_EV_PAN_ICNCT_MEDIUM_CLEAR, HMAC_EV_PAN_ICNCT_MEDIUM_BUSY,
                     HMAC_EV_TX_MGMT_FRAME, HMAC_EV_IBSS_PHY_CONFIG_DONE, HMAC_EV_TERMINATE_CONNECTION})
      Record(id);
    if (panDouble) {
      // The medium answers come from the test.
      for (ULONG service : {6u, 7u, kPanService})
        emDisableHandlerForEvent(Fp()->eventManager, HMAC_EV_CLEAR_MEDIUM, service);
    }
    // A failed ASSERT in a helper returns from the helper only; the test that called it carries
    // on.
    ASSERT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
    // Starts from a zero window, so a test that does not set the policy is not affected by a
    // policy window.
    SetPolicyAtim(0);
  }
  HicnctService* S() { return hicnctOf(scGetService(Fp()->services, kHicnctServiceId)); }
  FlowProcessor* Lower() { return c_->lowerFp; }

  // Replaces the whole active policy: the fields other than the window are written as zero.
  void SetPolicyAtim(ULONG atim) {
    ActivePolicy p{};
    p.atimWindow = atim;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(Upper(), kIcnctVarActivePolicy, sizeof(p), &p), NDIS_STATUS_SUCCESS);
  }

  // Builds a table record by hand: adds the key, sets the parsed fields, then lays the elements
  // out in the beacon body and links them into the element lists. The returned key is what
  // Attempt, Get and With take.
  MibBssKey Add(const RecordSpec& r) {
    const MibBssKey key = Key(r.bssid, r.ssid, r.band);
    // Held until the function returns, so the fields, the body and the lists change as one step
    // for others that take the lock.
    IcnctTableLock lock(Upper(), false);
    UCHAR fresh = 0;
    void* record = nullptr;
    EXPECT_EQ(mibBssTblAdd(Upper()->bssTable, &key, r.channel, kMibTypeStationPort, &fresh, &record),
              NDIS_STATUS_SUCCESS);
    BssDescription* d = icnctDescription(Upper()->bssTable, record);
    // Has to come before the elements are appended: a test may add the same key again, as the
    // merge test does, and nodes left from the first time would describe a body that is being
    // rewritten.
    utilClearIeDesc(&d->ie);
    d->key = key;
    d->infrastructureType = r.infrastructure;
    d->channel = r.channel;
    d->timestamp = r.timestamp;
    d->beaconInterval = r.interval;
    d->capability = r.capability;
    d->createdLocally = r.created;
    // One signal value for all records, so a test's outcome does not depend on a difference in
    // signal.
    d->signal.averaged = 40;
    std::vector<std::vector<uint8_t>> elements = r.elements;
    std::vector<uint8_t> ssid = {0, static_cast<uint8_t>(r.ssid.size())};
    ssid.insert(ssid.end(), r.ssid.begin(), r.ssid.end());
    elements.insert(elements.begin(), ssid);
    // The fixed fields at the front of the body are skipped, not filled; their values are set only
    // in the description's own fields above.
    ULONG at = kBssFixedFieldsLength;
    // The bytes are copied before bssIeAppend sees them, as the list is given the element inside
    // the body and not the one in the spec. With the SSID "adhoc" (7 bytes) and a four-rate
    // element (6 bytes), the rates land 7 bytes after the fixed fields and the length ends 13 past
    // them.
    for (const auto& e : elements) {
      std::memcpy(d->beacon.body + at, e.data(), e.size());
      EXPECT_EQ(bssIeAppend(&d->ie.lists[IeKindTable[e[0]]], d->beacon.body + at), NDIS_STATUS_SUCCESS);
      at += static_cast<ULONG>(e.size());
    }
    d->beacon.length = at;
    return key;
  }
  // Hands back a description by value, so changing it does not change the table; With is the way
  // to edit a record.
  BssDescription Get(const MibBssKey& key) {
    BssDescription d;
    EXPECT_TRUE(Entry(key, &d));
    return d;
  }
  // Runs f on the live record while the table lock is held. The key must already be in the table,
  // since the callers use the pointer without a check. The lock is gone when With returns, before
  // the test posts its next event.
  template <typename F>
  void With(const MibBssKey& key, F f) {
    IcnctTableLock lock(Upper(), false);
    f(icnctFind(S(), &key));
  }

  // Starts a flow with one event. The tests read the state right after it returns, so they count
  // on the handlers having run by then. Without data the length is sent as zero, whatever was
  // passed.
  NDIS_STATUS Post(ULONG id, const void* data = nullptr, ULONG length = 0) {
    return fpStartFlowWithEvent(Fp(), id, 0, data, data ? length : 0);
  }
  NDIS_STATUS Attempt(const MibBssKey& key) { return Post(HMAC_EV_ATTEMPT_TO_CONNECT, &key, sizeof(key)); }
  // Wraps the data in a status record, and the event carries that record. The length inside it is
  // the caller's, which is how the short-record tests pass too few bytes while the event itself
  // keeps its full size.
  NDIS_STATUS StatusEvent(ULONG id, const void* data, ULONG length) {
    StatusEventRecord r{0, const_cast<void*>(data), length};
    return Post(id, &r, sizeof(r));
  }
  // The lower MAC's answer to a join or a termination: 0 says associated, 1 says unassociated.
  void PhyAnswer(ULONG ended) {
    PhyConfigResponse a{0, ended};
    StatusEvent(HMAC_EV_PHY_CONFIG_RESP, &a, sizeof(a));
  }
  // The manager waits for all three replies and acts on the last one. The PAN reply comes last
  // here, but the order does not matter, as MediumAnswersInAnyOrder shows.
  void MediumAnswers(bool panClear = true) {
    Post(HMAC_EV_TX_FLUSH_COMPLETE);
    Post(HMAC_EV_SCAN_COMPLETE);
    Post(panClear ? HMAC_EV_PAN_MEDIUM_CLEAR : HMAC_EV_PAN_MEDIUM_BUSY);
  }
  // Start to associated: attempt, medium, beacon and join, the associated answer.
  void Associate(const MibBssKey& key) {
    ASSERT_EQ(Attempt(key), NDIS_STATUS_SUCCESS);
    MediumAnswers();
    ASSERT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP);
    PhyAnswer(0);
    ASSERT_EQ(S()->state, HMAC_ICNCT_STATE_ASSOCIATED);
  }
  size_t Count(ULONG id) const {
    return static_cast<size_t>(std::count_if(posted.begin(), posted.end(), [&](const Posted& p) { return p.id == id; }));
  }
  // Searches from the back for the newest match. The pointer goes into posted, so it must not be
  // used after another event is recorded or the list is cleared.
  const Posted* Last(ULONG id) const {
    for (auto it = posted.rbegin(); it != posted.rend(); ++it)
      if (it->id == id) return &*it;
    return nullptr;
  }
  // Reads the reason from bytes 4 to 7 of the latest failure event. With no such event, or one
  // under 8 bytes, it gives all ones, so a comparison with an expected reason fails instead of
  // reading past the data.
  ULONG FailureReason() const {
    const Posted* p = Last(HMAC_EV_ASSOCIATION_FAILURE);
    if (!p || p->data.size() < 8) return ~0u;
    ULONG r;
    std::memcpy(&r, p->data.data() + 4, 4);
    return r;
  }
  std::vector<uint16_t> PrivateCodes() {
    std::vector<uint16_t> codes;
    for (const auto& r : adapter_->status_log())
      if (r.private_code) codes.push_back(*r.private_code);
    return codes;
  }
  ULONG LowerOrd(USHORT ordinal) { return hmacAlPtQueryOrdinal(Fp(), ordinal); }
  // 0 is connected and 1 is disconnected. An association alone leaves it at 1; the first peer in
  // the station table brings it to 0.
  ULONG Media() { return mibOrdTblGet(Upper()->ordTable, MIB_MEDIA_CONNECT_STATUS); }
  // Sets the channel the lower MAC counts as tuned. The probe test needs it so that a request
  // received on another channel can be told apart.
  void SetRxonChannel(USHORT channel) {
    RxOnParams rxon{};
    rxon.channel = channel;
    ASSERT_EQ(mmacAlMpSetOrdinal(Lower(), MIB_VL_RXON_SENT, 1, &rxon, sizeof(rxon)), NDIS_STATUS_SUCCESS);
  }
};

// ---- Rates -------------------------------------------------------------------------------
TEST(IbssRates, DefaultBasicRates) {
  struct Case {
    ULONG band, modulation;
    // The low half holds basic rates and the high half the other supported ones; in each half the
    // low byte is OFDM and the next one CCK. Making a rate basic moves its bit down 16. In the
    // first row OFDM bits 0, 2 and 4 (0x15) move out of 0xFF and leave 0xEA, giving 0x00EA0015.
    RateMask in, out;
  } cases[] = {
      // 5 GHz: OFDM basic 6, 12, 24 out of the supported OFDM rates.
      {1, 1, 0x00FF0000, 0x00EA0015},
      {1, 1, 0x00FE0001, 0x00FE0001},  // a basic rate already there stays
      // 2.4 GHz OFDM: OFDM basic 6, 12, 24 and every CCK rate basic.
      {0, 1, 0x0FFF0000, 0x00EA0F15},
      // Mixed: CCK basic 1, 2.
      {0, 2, 0x0FFF0000, 0x0CFF0300},
      // CCK only: every CCK rate basic.
      {0, 0, 0x0F000000, 0x00000F00},
      {0, 0, 0x0C000100, 0x0C000100},
  };
  for (const Case& c : cases) {
    // The call rewrites the mask in place, so it works on a copy and the failure message can still
    // print the input.
    RateMask m = c.in;
    prvhICnctSetDefaultBasicRates(c.band, c.modulation, &m);
    EXPECT_EQ(m, c.out) << std::hex << c.in << " band " << c.band << " modulation " << c.modulation;
  }
}

// ---- Matching ---------------------------------------------------------------------------
TEST_F(IbssTest, MatchingRefusesCapabilityBitsAndOtherBand) {
  StartIbss();
  mibOrdTblSet(Upper()->ordTable, MIB_BAND_TYPE, 0);
  mibOrdTblSet(Upper()->ordTable, MIB_MODULATION_TYPE, 2);
  // Rates count in 500 kb/s and the top bit marks a basic one: 0x82 and 0x84 are basic 1 and 2
  // Mb/s, 0x0B and 0x16 are 5.5 and 11 Mb/s.
  const std::vector<uint8_t> rates = {1, 4, 0x82, 0x84, 0x0B, 0x16};
  // The first row is the baseline. The next five each add a single bit to 0x0022 (0x0004, 0x0008,
  // 0x0040, 0x0080, 0x2000), so a refusal can be put down to that bit; the last keeps the good
  // capability and changes only the band.
  struct Case {
    USHORT capability;
    ULONG band;
    bool matches;
  } cases[] = {{0x0022, 0, true}, {0x0026, 0, false}, {0x002A, 0, false}, {0x0062, 0, false},
               {0x00A2, 0, false}, {0x2022, 0, false}, {0x0022, 1, false}};
  uint8_t b = 0x10;
  for (const Case& c : cases) {
    RecordSpec r;
    // A fresh last octet gives each case a key of its own, so no case rates a record left by the
    // one before.
    uint8_t bssid[6] = {0x02, 0, 0, 0, 0, b++};
    r.bssid = bssid;
    r.band = c.band;
    r.timestamp = 5000;
    r.created = 0;
    r.capability = c.capability;
    r.elements = {rates};
    const MibBssKey key = Add(r);
    With(key, [&](BssDescription* d) {
      IcnctRates out;
      bool changed = false;
      prvhICnctUpdateMatchingPriority(S(), d, &out, &changed);
      EXPECT_TRUE(changed);
      EXPECT_EQ(d->criterion[MATCHING_CONNECTION], c.matches ? 1 : 0) << std::hex << c.capability;
      // Bit value 2 in noMatch goes with the connection criterion: set when the criterion is 0,
      // clear when it is 1. A record refused this way also gets priority -1.
      EXPECT_EQ((d->noMatch & 2) != 0, !c.matches);
      if (!c.matches) {
        EXPECT_EQ(d->priority, -1);
      }
    });
  }
}

TEST_F(IbssTest, PeerWithoutBasicRatesGetsDefaultBasic) {
  StartIbss();
  mibOrdTblSet(Upper()->ordTable, MIB_BAND_TYPE, 2);
  mibOrdTblSet(Upper()->ordTable, MIB_MODULATION_TYPE, 2);
  RecordSpec r;
  r.timestamp = 99;
  r.created = 0;
  // The same four rates as elsewhere but with no top bit set, so the peer names no basic rate at
  // all.
  r.elements = {{1, 4, 0x02, 0x04, 0x0B, 0x16}};
  const MibBssKey key = Add(r);
  With(key, [&](BssDescription* d) {
    IcnctRates out;
    ASSERT_EQ(prvhICnctGetSupportedRates(S(), 0, 2, d, &out), NDIS_STATUS_SUCCESS);
    // 0xFF00 picks out the CCK basic byte. 0x0300 is the result DefaultBasicRates expects for the
    // mixed case, so the defaults were filled in for the missing basic rates.
    EXPECT_EQ(out.mask & 0xFF00, 0x0300u);  // 1 and 2 basic
    EXPECT_TRUE(out.noOfdmPeer);
  });
}

// ---- Attempt, medium, ATIM ----------------------------------------------------------------
TEST_F(IbssTest, StartsANewNetwork) {
  StartIbss();
  SetPolicyAtim(60);
  RecordSpec r;
  const MibBssKey key = Add(r);
  ASSERT_EQ(Attempt(key), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Count(HMAC_EV_CLEAR_MEDIUM), 1u);
  ClearMediumRequest request;
  // The recorded event data is plain bytes, so the request is copied into a struct of its own
  // before its fields are read.
  std::memcpy(&request, Last(HMAC_EV_CLEAR_MEDIUM)->data.data(), sizeof(request));
  EXPECT_EQ(request.reason, 1u);
  EXPECT_EQ(request.band, 0u);
  EXPECT_EQ(request.channel, 6u);
  EXPECT_EQ(LowerOrd(MIB_ATIM_WINDOW), 50u);  // half the 100 TU interval
  MediumAnswers();
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP);
  // The beacon as built went into the record: rates, IBSS Parameter Set, ERP 0, DS.
  BssDescription d = Get(key);
  EXPECT_EQ(d.timestamp, 0u);
  EXPECT_NE(d.ie.lists[kIeListSupportedRates].first, nullptr);
  const IeListNode* ibss = d.ie.lists[IeKindTable[6]].first;
  ASSERT_NE(ibss, nullptr);
  // Byte 2 is the low byte of the window, after the element's id and length. It has to agree with
  // the window the lower MAC was given above.
  EXPECT_EQ(ibss->element[2], 50);
  UCHAR erp = 0xFF;
  EXPECT_TRUE(icnctErp(&d, &erp));
  EXPECT_EQ(erp, 0);
  // One masked comparison checks two things: the IBSS bit is set and the short slot bit is clear.
  EXPECT_EQ(d.capability & (kCapIbss | kCapShortSlot), kCapIbss);
  PhyAnswer(0);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_ASSOCIATED);
  EXPECT_EQ(Count(HMAC_EV_ASSOCIATION_SUCCESS), 1u);
  // Having just started the network, this station counts as the sender of the last beacon, which
  // is also the condition for answering probe requests.
  EXPECT_EQ(S()->lastBeaconSender, 1);
  const auto codes = PrivateCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), VOKRA_EVENT_IBSS_NETWORK_CREATED), codes.end());
}

TEST_F(IbssTest, AtimWindowTable) {
  StartIbss();
  struct Case {
    // A nonzero timestamp takes the window from the record's own parameter set and ignores the
    // policy. With zero, the policy's window is cut to half the interval and then to 255: policy
    // 60 at interval 100 gives 50, policy 20 stays 20, and policy 400 at interval 1000 is under
    // the half of 500 but is cut to 255.
    ULONG64 timestamp;
    std::vector<std::vector<uint8_t>> elements;
    USHORT interval;
    ULONG policy;
    ULONG expected;
  } cases[] = {
      {7000, {{6, 2, 9, 0}}, 100, 0, 9},    // heard
      {7000, {}, 100, 0, 0},                // heard without the element
      {7000, {{6, 1, 9}}, 100, 0, 0},       // a parameter set short of its window counts absent
      {0, {}, 100, 60, 50},                 // new: half the interval
      {0, {}, 100, 20, 20},
      {0, {}, 1000, 400, 255},              // the beacon carries one byte
  };
  uint8_t b = 0x20;
  for (const Case& c : cases) {
    SetPolicyAtim(c.policy);
    RecordSpec r;
    uint8_t bssid[6] = {0x02, 0, 0, 0, 0, b++};
    r.bssid = bssid;
    r.timestamp = c.timestamp;
    r.created = c.timestamp ? 0 : 1;
    r.interval = c.interval;
    r.elements = c.elements;
    r.elements.push_back({1, 4, 0x82, 0x84, 0x0B, 0x16});
    Attempt(Add(r));
    // b has already moved on for the next case, so subtracting 0x21 and not 0x20 gives the index
    // of this one.
    EXPECT_EQ(LowerOrd(MIB_ATIM_WINDOW), c.expected) << "case " << int(b - 0x21);
    // The attempt is left waiting for the medium, so the state is put back by hand; otherwise the
    // next case would not start from unassociated.
    S()->state = HMAC_ICNCT_STATE_UNASSOCIATED;
  }
}

TEST_F(IbssTest, MediumAnswersInAnyOrder) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  std::vector<ULONG> answers = {HMAC_EV_TX_FLUSH_COMPLETE, HMAC_EV_SCAN_COMPLETE, HMAC_EV_PAN_MEDIUM_CLEAR};
  // next_permutation returns false once it wraps round to sorted order, so starting sorted is what
  // makes the loop go through all 6 orders.
  std::sort(answers.begin(), answers.end());
  do {
    // The previous round ended waiting for the join's answer, which is not posted here, so the
    // state is set back by hand.
    S()->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    posted.clear();
    ASSERT_EQ(Attempt(key), NDIS_STATUS_SUCCESS);
    for (size_t i = 0; i < answers.size(); i++) {
      // Checked ahead of each reply, so it proves that neither the first nor the second lets the
      // manager build a beacon.
      EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED);
      EXPECT_EQ(Count(HMAC_EV_MGMT_FRAME_CREATE), 0u);
      Post(answers[i]);
    }
    EXPECT_EQ(Count(HMAC_EV_MGMT_FRAME_CREATE), 1u);
    EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP);
    // The adapter completes the join's commands before the next attempt: unanswered, six
    // joins overrun the host command queue.
    Settle(20);
  } while (std::next_permutation(answers.begin(), answers.end()));
}

TEST_F(IbssTest, BusyPanFailsTheAttempt) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  Attempt(key);
  Post(HMAC_EV_PAN_MEDIUM_BUSY);
  // The refusal is remembered but not acted on yet: the attempt fails only when the scan and flush
  // replies are in as well.
  EXPECT_EQ(Count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
  Post(HMAC_EV_SCAN_COMPLETE);
  Post(HMAC_EV_TX_FLUSH_COMPLETE);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(FailureReason(), kIcnctFailPanKeptMedium);
  const auto codes = PrivateCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), VOKRA_EVENT_PAN_IBSS_REJECTION_BY_PAN), codes.end());
}

TEST_F(IbssTest, StateRows) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  // Missing candidate: failure 1.
  MibBssKey missing = key;
  // Flipping the last octet (0x55 becomes 0xAA) gives a key with no record in the table.
  missing.bssid[5] ^= 0xFF;
  Attempt(missing);
  EXPECT_EQ(FailureReason(), kIcnctFailCandidate);
  // An infrastructure candidate only turns the IBSS set off (the infrastructure manager,
  // which takes that attempt, stands aside here).
  emDisableHandlerForEvent(Fp()->eventManager, HMAC_EV_ATTEMPT_TO_CONNECT, kHcnctServiceId);
  RecordSpec infra;
  infra.bssid = kPeerBssid;
  infra.infrastructure = kBssInfraInfrastructure;
  posted.clear();
  EXPECT_EQ(Attempt(Add(infra)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->ibssHandlersEnabled, 0);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  EXPECT_TRUE(posted.empty());
  // An unassociated answer during the join: failure 4.
  ASSERT_EQ(Attempt(key), NDIS_STATUS_SUCCESS);
  // The infrastructure candidate had switched the set off; an attempt on an IBSS candidate
  // switches it on again.
  EXPECT_EQ(S()->ibssHandlersEnabled, 1);
  MediumAnswers();
  PhyAnswer(1);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(FailureReason(), kIcnctFailUnassociatedAnswer);
  // A terminate while clearing for an association ends it at once.
  Attempt(key);
  posted.clear();
  // No medium replies follow: in this state the terminate does not wait for them.
  Post(HMAC_EV_TERMINATE_CONNECTION);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(Count(HMAC_EV_CONNECTION_TERMINATED), 1u);
}

TEST_F(IbssTest, ReattemptWhileAssociatedRejoinsWithoutUnassociated) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  Associate(key);
  posted.clear();
  ASSERT_EQ(Attempt(key), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED);
  EXPECT_EQ(S()->reattemptPending, 1);
  Attempt(key);  // a second one while clearing only stays pending
  // Both attempts share one clearing of the medium.
  EXPECT_EQ(Count(HMAC_EV_CLEAR_MEDIUM), 1u);
  MediumAnswers();
  // The old association has to be ended first, so the cleared medium leads to a termination and
  // not to a join. Its unassociated answer then goes straight on to the new join, and no
  // connection-terminated event is sent.
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION);
  PhyAnswer(1);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP);
  EXPECT_EQ(Count(HMAC_EV_CONNECTION_TERMINATED), 0u);
  // The active IBSS network does not send the infrastructure manager down its
  // reassociation road.
  LONG auth = -1, assoc = -1;
  hcnctGetState(scGetService(Fp()->services, kHcnctServiceId), &auth, &assoc);
  EXPECT_EQ(auth, HCNCT_AUTH_IDLE);
  EXPECT_EQ(assoc, HCNCT_ASSOC_IDLE);
}

TEST_F(IbssTest, DisconnectWhileAssociatedLeavesTheNetwork) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  Associate(key);
  // A peer is needed to bring the media state to connected; otherwise the check for disconnected
  // at the end would hold without the leave doing anything.
  const LONG peers = 1;
  StatusEvent(HMAC_EV_STATION_TABLE_CHANGED, &peers, sizeof(peers));
  EXPECT_EQ(Media(), 0u);
  posted.clear();
  TerminationRequest t{};
  t.reason = 5;
  t.key = key;
  Post(HMAC_EV_PREPARE_TERMINATE_CONNECTION, &t, sizeof(t));
  ASSERT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED);
  ClearMediumRequest leave;
  std::memcpy(&leave, Last(HMAC_EV_CLEAR_MEDIUM)->data.data(), sizeof(leave));
  // Leaving asks for the medium with reason 4 and channel 0, where StartsANewNetwork sees reason 1
  // and the candidate's channel.
  EXPECT_EQ(leave.reason, 4u);
  EXPECT_EQ(leave.channel, 0u);
  MediumAnswers();
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION);
  PhyAnswer(1);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  ASSERT_EQ(Count(HMAC_EV_CONNECTION_TERMINATED), 1u);
  TerminationRequest done;
  std::memcpy(&done, Last(HMAC_EV_CONNECTION_TERMINATED)->data.data(), sizeof(done));
  // The reason from the prepare request is carried through the whole leave and comes out in the
  // final event.
  EXPECT_EQ(done.reason, 5u);
  EXPECT_EQ(Media(), 1u);
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, MIB_CONNECTION_STATE), 2u);
  BssDescription gone;
  // The record of the network this station created is gone from the table once it has left.
  EXPECT_FALSE(Entry(key, &gone));
}

TEST_F(IbssTest, PeersSwitchTheMediaStateOnce) {
  StartIbss();
  Associate(Add(RecordSpec{}));
  EXPECT_EQ(Media(), 1u);
  // Only the first count changes the state, from 1 to 0. Going to 2 peers and back to 1 leaves it
  // connected, and only a count of zero takes it back.
  for (LONG peers : {1, 2, 1}) {
    StatusEvent(HMAC_EV_STATION_TABLE_CHANGED, &peers, sizeof(peers));
    EXPECT_EQ(Media(), 0u);
  }
  const LONG none = 0;
  StatusEvent(HMAC_EV_STATION_TABLE_CHANGED, &none, sizeof(none));
  EXPECT_EQ(Media(), 1u);
  // A record shorter than its count changes nothing.
  const UCHAR shortRecord[2] = {5, 0};
  StatusEvent(HMAC_EV_STATION_TABLE_CHANGED, shortRecord, sizeof(shortRecord));
  EXPECT_EQ(Media(), 1u);
}

TEST_F(IbssTest, ShortStatusRecordsChangeNothing) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  Attempt(key);
  MediumAnswers();
  // Four bytes where the answer has two fields. The value is 0 so that treating the missing field
  // as zero would read as associated and move the state.
  const ULONG shortAnswer = 0;
  StatusEvent(HMAC_EV_PHY_CONFIG_RESP, &shortAnswer, sizeof(shortAnswer));
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP);
  PhyAnswer(0);
  // The association set this to 1, so it is cleared first; otherwise the short beacon status could
  // not be seen to have had no effect.
  S()->lastBeaconSender = 0;
  const UCHAR shortBeacon[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  StatusEvent(HMAC_EV_BEACON_TX_STATUS, shortBeacon, sizeof(shortBeacon));
  EXPECT_EQ(S()->lastBeaconSender, 0);
  // The full record both marks this station as the last beacon sender and stores its timestamp in
  // the network's record.
  IbssBeaconTxStatus whole{1, 0, 123456};
  StatusEvent(HMAC_EV_BEACON_TX_STATUS, &whole, sizeof(whole));
  EXPECT_EQ(S()->lastBeaconSender, 1);
  EXPECT_EQ(Get(key).timestamp, 123456u);
}

// The lower MAC refusing the join or the termination (its radio gate held) answers
// nothing more: the attempt fails with 4, the termination ends the network.
TEST_F(IbssTest, RefusedJoinAndTerminationEndTheirStates) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  // Service ids start at 1 and the slot array at 0, hence the minus one. The cast gives direct
  // access to the lower manager's radio gate, which is the state the test has to force.
  auto* lower = reinterpret_cast<IbssConnectionManager*>(Lower()->services->slots[kMicnctServiceId - 1]);
  lower->radio = MICNCT_RADIO_OFF;
  Attempt(key);
  // No PhyAnswer follows: the refusal by itself has to bring the state back, or the manager would
  // wait for good.
  MediumAnswers();
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(FailureReason(), kIcnctFailUnassociatedAnswer);
  lower->radio = MICNCT_RADIO_READY;
  Associate(key);
  lower->radio = MICNCT_RADIO_RESETTING;
  posted.clear();
  Post(HMAC_EV_TERMINATE_CONNECTION);
  MediumAnswers();
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(Count(HMAC_EV_CONNECTION_TERMINATED), 1u);
  lower->radio = MICNCT_RADIO_READY;
}

// ---- Merge and changed records ----------------------------------------------------------------
TEST_F(IbssTest, MergeGoesToAnEqualOrOlderNetwork) {
  StartIbss();
  RecordSpec ours;
  ours.timestamp = 1000;
  ours.created = 0;
  ours.elements = {{1, 4, 0x82, 0x84, 0x0B, 0x16}};
  const MibBssKey key = Add(ours);
  Associate(key);
  // A larger timestamp means a network that has run longer. Against our 1000, 999 loses, while an
  // equal 1000 already wins.
  struct Case {
    ULONG64 timestamp;
    bool wins;
  } cases[] = {{999, false}, {1000, true}, {5000, true}};
  for (const Case& c : cases) {
    // A won round leaves our record with priority -1, so each round first restores it to a
    // matching, rated state.
    With(key, [&](BssDescription* d) {
      d->timestamp = 1000;
      d->criterion[MATCHING_CONNECTION] = 1;
      d->noMatch = 0;
      d->priority = 3;
    });
    mibOrdTblSet(Upper()->ordTable, MIB_CONNECTION_STATE, 0);
    RecordSpec other = ours;
    other.bssid = kPeerBssid;
    other.timestamp = c.timestamp;
    const MibBssKey n = Add(other);
    // Clears what kept the other record from matching, so that the timestamp alone decides the
    // merge.
    With(n, [](BssDescription* d) { d->noMatch = 0; });
    posted.clear();
    EXPECT_EQ(Post(HMAC_EV_ATTEMPT_MERGE, &n, sizeof(n)), NDIS_STATUS_SUCCESS);
    const BssDescription d = Get(key);
    EXPECT_EQ(d.priority == -1, c.wins) << c.timestamp;
    EXPECT_EQ(Count(HMAC_EV_BSS_PRIORITY_UPDATED), c.wins ? 1u : 0u);
    // 13 marks a merge under way. It is set only on a win and is what keeps the losing record down
    // in the next test.
    EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, MIB_CONNECTION_STATE), c.wins ? 13u : 0u);
  }
}

// Our own peers keep beaconing the network that lost: their beacons must not make it
// match again before the policy has moved to the winner.
TEST_F(IbssTest, TheLoserOfAMergeStaysLostWhileItsPeersBeacon) {
  StartIbss();
  RecordSpec ours;
  ours.timestamp = 1000;
  ours.created = 0;
  ours.elements = {{1, 4, 0x82, 0x84, 0x0B, 0x16}};
  const MibBssKey key = Add(ours);
  Associate(key);
  With(key, [](BssDescription* d) {
    d->criterion[MATCHING_CONNECTION] = 1;
    d->noMatch = 0;
  });
  RecordSpec older = ours;
  older.bssid = kPeerBssid;
  older.timestamp = 5000;
  const MibBssKey n = Add(older);
  With(n, [](BssDescription* d) { d->noMatch = 0; });
  ASSERT_EQ(Post(HMAC_EV_ATTEMPT_MERGE, &n, sizeof(n)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Get(key).priority, -1);
  // A changed beacon clears the record's no-match bits before it reaches the service.
  With(key, [](BssDescription* d) { d->noMatch = 0; });
  posted.clear();
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &key, sizeof(key));
  EXPECT_EQ(Get(key).criterion[MATCHING_CONNECTION], 0);
  EXPECT_NE(Get(key).noMatch & 0x2u, 0u);
  EXPECT_EQ(Get(key).priority, -1);
  // Once the merge is over, a beacon rates it as any other record.
  mibOrdTblSet(Upper()->ordTable, MIB_CONNECTION_STATE, 0);
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &key, sizeof(key));
  EXPECT_EQ(Get(key).criterion[MATCHING_CONNECTION], 1);
  EXPECT_EQ(Get(key).noMatch & 0x2u, 0u);
}

TEST_F(IbssTest, APeersNewWindowEndsOurs) {
  StartIbss();
  RecordSpec ours;
  ours.timestamp = 1000;
  ours.created = 0;
  ours.elements = {{6, 2, 10, 0}, {1, 4, 0x82, 0x84, 0x0B, 0x16}};
  const MibBssKey key = Add(ours);
  Associate(key);
  EXPECT_EQ(LowerOrd(MIB_ATIM_WINDOW), 10u);
  posted.clear();
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &key, sizeof(key));  // the window as ours: nothing ends
  EXPECT_EQ(Count(HMAC_EV_IBSS_TERMINATE_CONNECTION), 0u);
  With(key, [](BssDescription* d) {
    // The nodes point at the element bytes themselves, so this edits the stored beacon in place:
    // the window goes from 10 to 20 as if a peer's beacon had announced it.
    for (IeListNode* n = d->ie.lists[IeKindTable[6]].first; n; n = n->next) n->element[2] = 20;
  });
  Post(HMAC_EV_BSS_ENTRY_CHANGED, &key, sizeof(key));
  ASSERT_EQ(Count(HMAC_EV_IBSS_TERMINATE_CONNECTION), 1u);
  TerminationRequest t;
  std::memcpy(&t, Last(HMAC_EV_IBSS_TERMINATE_CONNECTION)->data.data(), sizeof(t));
  EXPECT_EQ(t.reason, 12u);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED);  // leaving
}

// ---- Beacon contents ---------------------------------------------------------------------
TEST_F(IbssTest, FailedRatesInStateFiveSendAndStoreNoFrame) {
  StartIbss();
  RecordSpec ours;
  ours.timestamp = 1000;
  ours.created = 0;
  ours.elements = {{1, 4, 0x82, 0x84, 0x0B, 0x16}};
  const MibBssKey key = Add(ours);
  Associate(key);
  const ULONG before = Get(key).beacon.length;
  // The peers now demand a basic rate nobody has: reconciliation fails.
  With(key, [](BssDescription* d) {
    // Turns the first rate from 0x82 into 0x83, a basic rate of 1.5 Mb/s.
    for (IeListNode* n = d->ie.lists[kIeListSupportedRates].first; n; n = n->next) n->element[2] = 0x80 | 3;
  });
  mibOrdTblSet(Upper()->ordTable, MIB_BAND_TYPE, 2);
  posted.clear();
  MgmtFrameRequest request{};
  // 0x50 is a probe response and 0x80 below a beacon. Both go through the same rate step: the
  // first must send no frame, and the second must leave the stored beacon as it was.
  request.frameControl = 0x50;
  std::memcpy(request.peer, kPeer, 6);
  Post(HMAC_EV_MGMT_FRAME_CREATE, &request, sizeof(request));
  EXPECT_EQ(Count(HMAC_EV_TX_MGMT_FRAME), 0u);
  request.frameControl = 0x80;
  Post(HMAC_EV_MGMT_FRAME_CREATE, &request, sizeof(request));
  const BssDescription d = Get(key);
  EXPECT_EQ(d.priority, -1);
  EXPECT_NE(d.ie.lists[kIeListSupportedRates].first, nullptr);  // not written over
  EXPECT_EQ(d.beacon.length, before);
}

TEST_F(IbssTest, BeaconCompletionKeepsTheRecordsLimits) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  Attempt(key);
  // Set by hand with no join answered, so the beacon completion arrives in the associated state
  // while the attempt's candidate is still the current network.
  S()->state = HMAC_ICNCT_STATE_ASSOCIATED;
  // A finished frame with 30 vendor elements in one list and more than the body holds.
  std::vector<std::vector<uint8_t>> storage;
  MgmtFrameDescriptor f{};
  UCHAR fixed[12] = {};
  f.fixedFields = fixed;
  f.fixedFieldsLength = 12;
  FlowContext* none = nullptr;
  (void)none;
  // Sized up front so the nodes never move: the lists hold pointers to them. storage may grow,
  // since moving an inner vector keeps its buffer and the element pointers stay good.
  std::vector<IeListNode> nodes(60);
  for (int i = 0; i < 60; i++) {
    // Each element takes 202 bytes, so the 60 of them come to 12120 bytes, to be cut down to what
    // the body holds.
    storage.push_back(std::vector<uint8_t>(2 + 200, 0));
    storage.back()[0] = i == 0 ? 1 : 221;
    storage.back()[1] = 200;
    IeList& l = f.ie.lists[i == 0 ? kIeListSupportedRates : 0];
    nodes[i].element = storage.back().data();
    nodes[i].next = nullptr;
    if (l.last) l.last->next = &nodes[i]; else l.first = &nodes[i];
    l.last = &nodes[i];
    l.count++;
  }
  Post(HMAC_EV_BEACON_FILL_COMPLETE, &f, sizeof(f));
  const BssDescription d = Get(key);
  EXPECT_LE(d.beacon.length, kBssBodyMaxLength);
  for (const IeList& l : d.ie.lists) EXPECT_LE(l.count, kBssIeListLimit);
  // The stored lists must refer to the records' own bodies; a node still pointing into storage
  // would dangle once the test ends.
  EXPECT_TRUE(NodesInsideBodies());
}

// ---- Probes ----------------------------------------------------------------------------
TEST_F(IbssTest, ProbeRequestEdgeCases) {
  StartIbss();
  const MibBssKey key = Add(RecordSpec{});
  Associate(key);
  SetRxonChannel(6);
  struct Case {
    std::vector<uint8_t> ssid;
    UCHAR channel;
    UCHAR lastSender;
    bool answered;
  } cases[] = {
      {{0, 0}, 6, 1, true},                              // wildcard
      {{0, 5, 'a', 'd', 'h', 'o', 'c'}, 6, 1, true},     // ours
      {{0, 5, 'o', 't', 'h', 'e', 'r'}, 6, 1, false},    // another SSID
      {{0, 0}, 11, 1, false},                            // off channel
      {{0, 0}, 6, 0, false},                             // another station sent the last beacon
  };
  for (const Case& c : cases) {
    S()->lastBeaconSender = c.lastSender;
    // A 24-byte management header: 0x40 is a probe request, the destination at offset 4 and the
    // BSSID at 16 are broadcast, and the source at 10 is the prober.
    std::vector<uint8_t> frame(24, 0);
    frame[0] = 0x40;
    std::memset(frame.data() + 4, 0xFF, 6);
    std::memcpy(frame.data() + 10, kPeer, 6);
    std::memset(frame.data() + 16, 0xFF, 6);
    frame.insert(frame.end(), c.ssid.begin(), c.ssid.end());
    const std::vector<uint8_t> rates = {1, 2, 0x82, 0x84};
    frame.insert(frame.end(), rates.begin(), rates.end());
    posted.clear();
    Rx(frame, c.channel);
    const Posted* create = Last(HMAC_EV_MGMT_FRAME_CREATE);
    EXPECT_EQ(create != nullptr, c.answered) << int(c.ssid[1]) << " ch " << int(c.channel);
    if (!create) continue;
    MgmtFrameRequest r;
    std::memcpy(&r, create->data.data(), sizeof(r));
    EXPECT_EQ(r.frameControl, 0x50);
    EXPECT_EQ(std::memcmp(r.peer, kPeer, 6), 0);
    // The response goes out to the prober with our addresses.
    const Posted* tx = Last(HMAC_EV_TX_MGMT_FRAME);
    ASSERT_NE(tx, nullptr);
    TxMgmtFrameRecord record;
    std::memcpy(&record, tx->data.data(), sizeof(record));
    // The same offsets as in the request, with the prober now as destination, our own address as
    // source and the network's BSSID third.
    EXPECT_EQ(std::memcmp(record.frame + 4, kPeer, 6), 0);
    EXPECT_EQ(std::memcmp(record.frame + 10, S()->ownAddress, 6), 0);
    EXPECT_EQ(std::memcmp(record.frame + 16, kOurBssid, 6), 0);
  }
}

// ---- Preamble OID -------------------------------------------------------------------------
TEST_F(IbssTest, PreambleOid) {
  StartIbss();
  Associate(Add(RecordSpec{}));
  ULONG value = 0, written = 0, needed = 0;
  OidEventRequest r{};
  r.oid = OID_VOKRA_PREAMBLE_MODE;
  r.buffer = &value;
  r.bufferLength = sizeof(value);
  r.bytesWritten = &written;
  r.bytesNeeded = &needed;
  const ULONG current = LowerOrd(MIB_PREAMBLE_MODE);
  r.kind = kOidKindPrivateSet;
  value = current;
  posted.clear();
  EXPECT_EQ(Oid(HMAC_EV_OID_PREAMBLE_MODE, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(HMAC_EV_MGMT_FRAME_CREATE), 0u);  // the same value renews nothing
  value = current ? 0 : 1;
  EXPECT_EQ(Oid(HMAC_EV_OID_PREAMBLE_MODE, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(HMAC_EV_MGMT_FRAME_CREATE), 1u);
  EXPECT_EQ(written, 4u);
  r.kind = kOidKindPrivateQuery;
  // A value no preamble mode here takes, so the check below passes only if the query really wrote
  // the buffer.
  value = 77;
  EXPECT_EQ(Oid(HMAC_EV_OID_PREAMBLE_MODE, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, current ? 0u : 1u);
  // Two bytes cannot hold the ULONG. The query reports the 4 it needs; the set with the same
  // length is refused with a different status.
  r.bufferLength = 2;
  EXPECT_EQ(Oid(HMAC_EV_OID_PREAMBLE_MODE, &r), static_cast<NDIS_STATUS>(NDIS_STATUS_BUFFER_OVERFLOW));
  EXPECT_EQ(needed, 4u);
  r.kind = kOidKindPrivateSet;
  EXPECT_EQ(Oid(HMAC_EV_OID_PREAMBLE_MODE, &r), static_cast<NDIS_STATUS>(0xC0010014));
  r.kind = 3;
  // The length is valid again, so the refusal can only come from the kind.
  r.bufferLength = 4;
  EXPECT_EQ(Oid(HMAC_EV_OID_PREAMBLE_MODE, &r), static_cast<NDIS_STATUS>(0xC0010015));
}

// ---- Radio, suspend, reset ---------------------------------------------------------------
TEST_F(IbssTest, RadioOffSuspendResumeAndReset) {
  StartIbss();
  Associate(Add(RecordSpec{}));
  const LONG peers = 1;
  // Media must be connected beforehand, so that the radio going off is seen to take it back to 1.
  StatusEvent(HMAC_EV_STATION_TABLE_CHANGED, &peers, sizeof(peers));
  ASSERT_EQ(Media(), 0u);
  UCHAR phy[2] = {1, 0};  // software radio off
  StatusEvent(HMAC_EV_PHY_STATE_CHANGED, phy, sizeof(phy));
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(Media(), 1u);
  Post(HMAC_EV_SUSPEND);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE);
  Post(HMAC_EV_RESUME);
  EXPECT_EQ(S()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
  posted.clear();
  // With no association to give up, the manager answers the PAN's request at once.
  Post(HMAC_EV_PAN_CLEAR_MEDIUM);
  EXPECT_EQ(Count(HMAC_EV_PAN_ICNCT_MEDIUM_CLEAR), 1u);
}

// The PHY answer, the radio-off step and the peers' changes race on the media word: each
// change goes up once.
TEST_F(IbssTest, MediaStateSwapsOnceUnderRaces) {
  StartIbss();
  Associate(Add(RecordSpec{}));
  std::atomic<int> wins{0};
  for (int round = 0; round < 50; round++) {
    mibOrdTblSet(Upper()->ordTable, MIB_MEDIA_CONNECT_STATUS, 0);
    wins = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
        // Four threads try the same change from 0 to 1. Only the one that finds 0 and replaces it
        // gets true, so exactly one of them would report the change.
        if (icnctSwapMedia(S(), 0, 1)) wins++;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
  }
}

// ---- Pool -------------------------------------------------------------------------------
// A start and a join, once warm, take nothing from the pool: the attempt, the medium
// answers, the beacon and join commands through the lower MAC and the associated answer
// with every service's reaction to it.
TEST_F(IbssTest, StartAndJoinTakeNoPoolOnceWarm) {
  StartIbss();
  RecordSpec heard;
  heard.bssid = kPeerBssid;
  heard.timestamp = 5000;
  heard.created = 0;
  heard.elements = {{1, 4, 0x82, 0x84, 0x0B, 0x16}, {6, 2, 0, 0}};
  // The first key has a zero timestamp and starts a network; the second was heard and is joined,
  // so both paths are measured.
  const MibBssKey keys[] = {Add(RecordSpec{}), Add(heard)};
  // The first pass warms the caches (a timer's new copy is taken before its old one goes
  // back); the second is counted.
  for (int pass = 0; pass < 2; pass++) {
    for (const MibBssKey& key : keys) {
      const uint64_t before = platform::PoolAllocationCount();
      Associate(key);
      const uint64_t taken = platform::PoolAllocationCount() - before;
      if (pass == 1) {
        EXPECT_EQ(taken, 0u) << (&key == &keys[0] ? "start" : "join");
      }
      // Comes after the count is taken, so pool use while the adapter catches up is not charged to
      // the association.
      Settle(20);  // the adapter completes the join's commands
      // Set by hand so the next Associate takes the plain attempt path and not the reattempt one,
      // which would end the old network first.
      S()->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    }
  }
}

}  // namespace
