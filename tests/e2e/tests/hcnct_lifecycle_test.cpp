// The connection manager's (authentication, association) pairs, traced event by event over
// the real roads, against its life cycle: a connection (open system and shared key), a
// reassociation, terminations, lost links, suspensions and the failures.
#include <gtest/gtest.h>

#include <tuple>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/host/dot11_keys.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace e2e {
namespace {

using namespace hcnct;
namespace dot11 = platform::ndis::host::dot11;

constexpr Pair kIdle{HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE};
constexpr Pair kClearMedium{HCNCT_AUTH_CLEAR_MEDIUM, HCNCT_ASSOC_IDLE};
constexpr Pair kPhyConfig{HCNCT_AUTH_PHY_CONFIG, HCNCT_ASSOC_IDLE};
constexpr Pair kAddLink{HCNCT_AUTH_ADD_LINK, HCNCT_ASSOC_IDLE};
constexpr Pair kSeq1{HCNCT_AUTH_SEQ1_PENDING, HCNCT_ASSOC_IDLE};
constexpr Pair kSeq2{HCNCT_AUTH_SEQ2_WAIT, HCNCT_ASSOC_IDLE};
constexpr Pair kSeq3{HCNCT_AUTH_SEQ3_PENDING, HCNCT_ASSOC_IDLE};
constexpr Pair kSeq4{HCNCT_AUTH_SEQ4_WAIT, HCNCT_ASSOC_IDLE};
constexpr Pair kReqPending{HCNCT_AUTH_DONE, HCNCT_ASSOC_REQ_PENDING};
constexpr Pair kRespWait{HCNCT_AUTH_DONE, HCNCT_ASSOC_RESP_WAIT};
constexpr Pair kPostJoin{HCNCT_AUTH_DONE, HCNCT_ASSOC_POST_JOIN};
constexpr Pair kAssociated{HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED};
constexpr Pair kFailDeauth{HCNCT_AUTH_DONE, HCNCT_ASSOC_FAIL_DEAUTH};
constexpr Pair kTermClearMedium{HCNCT_AUTH_TERM_CLEAR_MEDIUM, HCNCT_ASSOC_TERM_CLEAR_MEDIUM};
constexpr Pair kTerminating{HCNCT_AUTH_TERMINATING, HCNCT_ASSOC_TERMINATING};
constexpr Pair kSuspendDeauth{HCNCT_AUTH_DONE, HCNCT_ASSOC_SUSPEND_DEAUTH};
constexpr Pair kSuspended{HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED};

// The road of one attempt up to the first authentication frame.
std::vector<Pair> ToFrame1(std::vector<Pair> rest) {
  std::vector<Pair> out = {kClearMedium, kPhyConfig, kAddLink, kSeq1};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
const std::vector<Pair> kOpenRoad = ToFrame1({kSeq2, kReqPending, kRespWait, kPostJoin, kAssociated});

std::string Show(const std::vector<Pair>& pairs) {
  std::string s;
  for (const auto& [a, b] : pairs) s += "(" + std::to_string(a) + "," + std::to_string(b) + ") ";
  return s;
}

// Changes one field (a BSS-table accessor) of the AP's entry under the table's lock.
template <typename Record>
void ChangeField(Link& l, ULONG accessor, const std::function<void(Record&)>& change) {
  Mib* mib = l.stack.upper()->mib;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  ASSERT_EQ(imibAquireTblLock(mib, &lock), NDIS_STATUS_SUCCESS);
  const MibBssKey key = AssociatedStack::Key();
  void* field = nullptr;
  ASSERT_EQ(mibBssTblGetFieldByBssKey(mib->bssTable, accessor, &key, &field), NDIS_STATUS_SUCCESS);
  change(*static_cast<Record*>(field));
  imibReleaseTblLock(mib, &lock);
}

void ChangeEntry(Link& l, const std::function<void(BssDescription&)>& change) {
  ChangeField<BssDescription>(l, kBssFieldDescription, change);
}

// A shared-key BSS: the security service's match of the entry says shared key with WEP (so
// that the attempt gives it algorithm number 1), the OS set WEP key 0 as its transmit key,
// and the AP holds the same key to check frame 3 with.
void SharedKeyEntry(Link& l) {
  const std::vector<uint8_t> key(13, 0x5A);
  HmacSecurityContext* sec = secContextOf(scGetService(l.stack.upper()->services, 13));
  sec->eLastDot11UnicastCipherAlgo[0] = dot11::kCipherWep;  // the OS's unicast list
  dot11::DefaultKey k;
  k.key = key;
  ASSERT_EQ(l.stack.host().Set(dot11::kOidCipherDefaultKey, dot11::EncodeDefaultKey(k)).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(l.stack.host().Set(dot11::kOidCipherDefaultKeyId, dot11::EncodeDefaultKeyId(0)).status,
            NDIS_STATUS_SUCCESS);
  for (bool group : {false, true}) l.stack.ap().Security().SetKey(group, {sim::air::ApCipher::kWep, 0, key});
  ChangeField<BssSecurityRecord>(l, kBssFieldSecurity, [](BssSecurityRecord& security) {
    security.authType = kVokraAuthSharedKey;
    security.pairwiseCipher = security.groupCipher = dot11::kCipherWep;
    security.privacy = 1;
  });
}

void NoFrame2(Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.auth2.never = true; })); }

void RunUntilPair(Link& l, Pair p) {
  AssociatedStack::RunUntil(
      [&] {
        LONG a, b;
        l.States(&a, &b);
        return Pair{a, b} == p;
      },
      500);
}

// A pseudo-IBSS link to the AP's address: the registry's peer and the entry's type.
void PseudoIbssRegistry(platform::ndis::ConfigStore& c) { c.SetString("PibssPeerMacAddress", std::string("001b2c3d4e5f")); }
void PseudoIbssEntry(Link& l) {
  ChangeEntry(l, [](BssDescription& d) { d.infrastructureType = kBssInfraPseudoIbss; });
}

struct LifeCase {
  const char* name;
  bool associated;                     // the road starts from an associated link
  std::function<void(Link&)> arrange;  // before the road (after the scan)
  std::function<void(Link&)> road;     // none: the policy's attempt
  uint64_t runMs;
  std::vector<Pair> pairs;             // after the pair in force when the road starts
  std::function<void(platform::ndis::ConfigStore&)> registry = nullptr;
};

class LifecycleTest : public ::testing::TestWithParam<std::tuple<sim::device::Family, LifeCase>> {};

TEST_P(LifecycleTest, EveryPairChangeFollowsTheLifeCycle) {
  const LifeCase& c = std::get<1>(GetParam());
  {
    StackOptions o;
    o.family = std::get<0>(GetParam());
    o.registry = c.registry;
    Link l(o);
    ASSERT_TRUE(l.stack.ok()) << l.stack.error();
    if (c.associated) {
      ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
      // The first connection took the open-system road.
      std::vector<Pair> first = {kIdle};
      first.insert(first.end(), kOpenRoad.begin(), kOpenRoad.end());
      ASSERT_EQ(l.Pairs(), first) << Show(l.Pairs());
    } else {
      ASSERT_EQ(l.stack.Scan(), NDIS_STATUS_SUCCESS);
    }
    if (c.arrange) c.arrange(l);
    l.ClearPairs();
    const Pair start = l.Pairs().front();
    if (c.road)
      c.road(l);
    else
      l.stack.Attempt();
    AssociatedStack::Run(c.runMs);
    std::vector<Pair> expected = {start};
    expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
    EXPECT_EQ(l.Pairs(), expected) << c.name << "\n got  " << Show(l.Pairs()) << "\n want " << Show(expected);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LifecycleTest,
    ::testing::Combine(::testing::Values(sim::device::Family::Brisel, sim::device::Family::Tolvar,
                                         sim::device::Family::CalvexA, sim::device::Family::CalvexC),
                       ::testing::Values(
        LifeCase{"OpenSystem", false, nullptr, nullptr, 300, kOpenRoad},
        LifeCase{"SharedKey", false, SharedKeyEntry, nullptr, 300,
                 ToFrame1({kSeq2, kSeq3, kSeq4, kReqPending, kRespWait, kPostJoin, kAssociated})},
        LifeCase{"PseudoIbss", false, PseudoIbssEntry, nullptr, 300,
                 {kClearMedium, kPhyConfig, kAddLink, kPostJoin, kAssociated}, PseudoIbssRegistry},
        LifeCase{"Reassociation", true, nullptr, nullptr, 300, kOpenRoad},
        LifeCase{"Termination", true, nullptr, [](Link& l) { l.Terminate(1); }, 100,
                 {kTermClearMedium, kTerminating, kIdle}},
        LifeCase{"ImmediateTermination", true, nullptr, [](Link& l) { l.Terminate(7); }, 100,
                 {kTermClearMedium, kTerminating, kIdle}},
        LifeCase{"DeauthenticatedByTheAp", true, nullptr,
                 [](Link& l) { l.stack.ap().SendDeauthentication(l.stack.own(), 15); }, 100,
                 {kTermClearMedium, kTerminating, kIdle}},
        // Ended at once (the policy's own teardown) while frame 2 is awaited.
        LifeCase{"TerminationDuringAuthentication", false, NoFrame2,
                 [](Link& l) {
                   l.stack.Attempt();
                   RunUntilPair(l, kSeq2);
                   TerminationRequest r{12, AssociatedStack::Key()};
                   l.Post(HMAC_EV_TERMINATE_CONNECTION, &r, sizeof(r));
                 },
                 100, ToFrame1({kSeq2, kTermClearMedium, kTerminating, kIdle})},
        // Asked for while frame 2 is awaited: pending, posted instead of the time-out's failure.
        LifeCase{"PendingTerminationDuringAuthentication", false, NoFrame2,
                 [](Link& l) {
                   l.stack.Attempt();
                   RunUntilPair(l, kSeq2);
                   l.Terminate(1);
                 },
                 400, ToFrame1({kSeq2, kIdle})},
        LifeCase{"SuspensionKeepingTheLink", true, nullptr,
                 [](Link& l) {
                   ULONG keep = 1;
                   l.Post(HMAC_EV_SUSPEND_LINK, &keep, sizeof(keep));
                 },
                 50, {kSuspended}},
        LifeCase{"SuspensionEndingTheLink", true, nullptr,
                 [](Link& l) {
                   ULONG keep = 0;
                   l.Post(HMAC_EV_SUSPEND_LINK, &keep, sizeof(keep));
                 },
                 50, {kSuspendDeauth, kSuspended}},
        // Radio off without set-up reports the end and leaves the pair; a PHY state with the
        // software radio off ends it.
        LifeCase{"RadioOffWithoutSetUp", true, nullptr, [](Link& l) { l.Post(HMAC_EV_RADIO_OFF_NO_SETUP); }, 50, {}},
        LifeCase{"RadioOff", true, nullptr,
                 [](Link& l) {
                   UCHAR phy[2] = {1, 0};  // hardware on, software off
                   StatusEventRecord r{0, phy, sizeof(phy)};
                   l.Post(HMAC_EV_PHY_STATE_CHANGED, &r, sizeof(r));
                 },
                 50, {kIdle}},
        LifeCase{"AddStationRefused", false,
                 [](Link& l) { l.stack.microcode().commands().Conn().SetAddStaStatus(2); }, nullptr, 200,
                 {kClearMedium, kPhyConfig, kAddLink, kIdle}},
        LifeCase{"AuthenticationRefused", false,
                 [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.authStatus = 13; })); }, nullptr,
                 200, ToFrame1({kSeq2, kIdle})},
        LifeCase{"NoAuthenticationAnswer", false,
                 [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.auth2.never = true; })); },
                 nullptr, 400, ToFrame1({kSeq2, kIdle})},
        LifeCase{"NeverAcknowledged", false,
                 [](Link& l) { l.stack.ap().SetMode(sim::air::AccessPoint::Mode::kNeverAck); }, nullptr, 400,
                 ToFrame1({kIdle})},
        LifeCase{"AssociationRefused", false,
                 [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.assocStatus = 17; })); },
                 nullptr, 300, ToFrame1({kSeq2, kReqPending, kRespWait, kFailDeauth, kIdle})},
        LifeCase{"NoAssociationAnswer", false,
                 [](Link& l) { l.stack.ap().SetAnswers(With([](ApAnswers& a) { a.assoc.never = true; })); },
                 nullptr, 1400, ToFrame1({kSeq2, kReqPending, kRespWait, kFailDeauth, kIdle})})),
    [](const ::testing::TestParamInfo<std::tuple<sim::device::Family, LifeCase>>& i) {
      return std::string(sim::device::FamilyName(std::get<0>(i.param))) + "_" + std::get<1>(i.param).name;
    });

}  // namespace
}  // namespace e2e
