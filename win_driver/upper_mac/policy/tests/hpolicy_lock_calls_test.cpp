// The policy calls the lower MAC and indicates to the system with none of its locks held.
// The program is linked with --wrap of the lower MAC's OID and ordinal entries and of the
// binding's status entry: each call the test thread makes records the spin locks it then
// holds (the policy lock is one) and is passed on.
#include <mutex>
#include <thread>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

enum class Kind { Indication, Query, Get, Set };
struct Call {
  Kind kind;
  ULONG what;  // the status code, OID or ordinal
  uint32_t locks;
};
std::mutex g_callsLock;
std::vector<Call> g_calls;
std::thread::id g_recorded;  // the thread whose calls are recorded; none when not recording

void record(Kind kind, ULONG what) {
  const uint32_t locks = sched::HeldSpinLockCount();
  std::lock_guard<std::mutex> g(g_callsLock);
  if (std::this_thread::get_id() == g_recorded) g_calls.push_back({kind, what, locks});
}

}  // namespace
}  // namespace hpolicy_test

extern "C" {
NDIS_STATUS __real__Z25adlIndicateStatusWithPortPvjPKvjPKcjj(NDIS_HANDLE, ULONG, const void*, ULONG, const char*,
                                                             ULONG, ULONG);
NDIS_STATUS __wrap__Z25adlIndicateStatusWithPortPvjPKvjPKcjj(NDIS_HANDLE handle, ULONG code, const void* data,
                                                             ULONG length, const char* name, ULONG line, ULONG port) {
  hpolicy_test::record(hpolicy_test::Kind::Indication, code);
  return __real__Z25adlIndicateStatusWithPortPvjPKvjPKcjj(handle, code, data, length, name, line, port);
}
NDIS_STATUS __real__Z24mmacAlMpQueryInformationP13FlowProcessorjPvjPjS2_(FlowProcessor*, ULONG, PVOID, ULONG, ULONG*,
                                                                         ULONG*);
NDIS_STATUS __wrap__Z24mmacAlMpQueryInformationP13FlowProcessorjPvjPjS2_(FlowProcessor* fp, ULONG oid, PVOID buffer,
                                                                         ULONG length, ULONG* written,
                                                                         ULONG* needed) {
  hpolicy_test::record(hpolicy_test::Kind::Query, oid);
  return __real__Z24mmacAlMpQueryInformationP13FlowProcessorjPvjPjS2_(fp, oid, buffer, length, written, needed);
}
NDIS_STATUS __real__Z20mmacAlMpQueryOrdinalP13FlowProcessortiPvPt(FlowProcessor*, USHORT, LONG, PVOID, USHORT*);
NDIS_STATUS __wrap__Z20mmacAlMpQueryOrdinalP13FlowProcessortiPvPt(FlowProcessor* fp, USHORT ordinal, LONG variable,
                                                                  PVOID buffer, USHORT* length) {
  hpolicy_test::record(hpolicy_test::Kind::Get, ordinal);
  return __real__Z20mmacAlMpQueryOrdinalP13FlowProcessortiPvPt(fp, ordinal, variable, buffer, length);
}
NDIS_STATUS __real__Z18mmacAlMpSetOrdinalP13FlowProcessortiPKvj(FlowProcessor*, USHORT, LONG, const void*, ULONG);
NDIS_STATUS __wrap__Z18mmacAlMpSetOrdinalP13FlowProcessortiPKvj(FlowProcessor* fp, USHORT ordinal, LONG variable,
                                                                const void* value, ULONG length) {
  hpolicy_test::record(hpolicy_test::Kind::Set, ordinal);
  return __real__Z18mmacAlMpSetOrdinalP13FlowProcessortiPKvj(fp, ordinal, variable, value, length);
}
}

namespace hpolicy_test {
namespace {

constexpr ULONG kCmdLinkSpeed = 0xFF000808;
constexpr USHORT kUnicastSent = 5;

class LockCallsTest : public MachinesTest {
 public:
  void TearDown() override {
    Stop();
    MachinesTest::TearDown();
  }
  // Records the test thread's calls from now.
  void Record() {
    std::lock_guard<std::mutex> g(g_callsLock);
    g_calls.clear();
    g_recorded = std::this_thread::get_id();
  }
  std::vector<Call> Stop() {
    std::lock_guard<std::mutex> g(g_callsLock);
    g_recorded = {};
    return g_calls;
  }
  // The locks held at each call of `kind` to `what`, in their order.
  static std::vector<uint32_t> Locks(const std::vector<Call>& calls, Kind kind, ULONG what) {
    std::vector<uint32_t> out;
    for (const Call& c : calls)
      if (c.kind == kind && c.what == what) out.push_back(c.locks);
    return out;
  }
  using Held = std::vector<uint32_t>;
};

// An ad hoc network that a peer joins: the policy tells the lower MAC the connected PHY,
// asks it the link speed and indicates the peer's association start, the link state and
// the completion, in that order, with no lock held at any of these calls; then the peer
// leaves.
TEST_F(LockCallsTest, AdHocPeerJoinsAndLeavesWithNoLockHeld) {
  BssDescription* ibss = Ap(1);
  ibss->infrastructureType = 0;
  MakeCandidate(ibss);
  MakeActive(ibss);
  ActiveRecord()->infrastructureMode = 0;
  p->candidateKey = ibss->key;
  p->m.cradState = CradState::IBSS_DISCONNECTED;
  p->state = POLICY_MANAGER_MATCHING_POLICY;
  ASSERT_EQ(Success(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(p->m.cradState, CradState::IBSS_CONNECTED);
  StationChangeRecord peer{};
  peer.stationCount = 1;
  peer.mac[0] = 0x02;
  peer.mac[5] = 0x42;
  peer.bodyLength = 12;
  StatusEventRecord status{0, &peer, sizeof(peer)};
  {
    const size_t mark = Mark();
    Record();
    ASSERT_EQ(Post(HMAC_EV_STATION_TABLE_CHANGED, &status, sizeof(status)), NDIS_STATUS_SUCCESS);
    const std::vector<Call> calls = Stop();
    EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kAssocStart, kLinkState, kAssocDone}));
    const auto done = Last(kAssocDone, mark);
    ASSERT_GE(done.size(), 10u);
    EXPECT_EQ(std::memcmp(done.data() + 4, peer.mac, 6), 0);
    for (ULONG code : {kAssocStart, kLinkState, kAssocDone})
      EXPECT_EQ(Locks(calls, Kind::Indication, code), Held{0}) << std::hex << code;
    EXPECT_EQ(Locks(calls, Kind::Query, kCmdLinkSpeed), Held{0});
    EXPECT_EQ(Locks(calls, Kind::Set, static_cast<USHORT>(MIB_CONNECTED_PHY_TYPE)), Held{0});
  }
  // The peer leaves: the link state and its disassociation, with no lock held.
  peer.removed = 1;
  const size_t mark = Mark();
  Record();
  ASSERT_EQ(Post(HMAC_EV_STATION_TABLE_CHANGED, &status, sizeof(status)), NDIS_STATUS_SUCCESS);
  const std::vector<Call> calls = Stop();
  EXPECT_EQ(Codes(mark), (std::vector<ULONG>{kLinkState, kDisassoc}));
  const auto left = Last(kDisassoc, mark);
  ASSERT_GE(left.size(), 16u);
  EXPECT_EQ(std::memcmp(left.data() + 4, peer.mac, 6), 0);
  EXPECT_EQ(W(left, 12), 2u);  // the peer's reason
  for (ULONG code : {kLinkState, kDisassoc})
    EXPECT_EQ(Locks(calls, Kind::Indication, code), Held{0}) << std::hex << code;
}

// A disconnection indicates its link state (speed 0) without asking the lower MAC the
// link speed, while the association's success asks it.
TEST_F(LockCallsTest, OnlyTheConnectedLinkStateAsksTheLinkSpeed) {
  BssDescription* ap = Ap(1);
  MakeCandidate(ap);
  MakeActive(ap);
  p->candidateKey = ap->key;
  p->m.cradState = CradState::ASSOC_BLOCK;
  Record();
  ASSERT_EQ(Crad(CradEvent::ASSOCIATION_SUCCESS, "\0"), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Locks(Stop(), Kind::Query, kCmdLinkSpeed), Held{0});
  ASSERT_EQ(p->m.cradState, CradState::CONNECTED);
  const size_t mark = Mark();
  Record();
  ASSERT_EQ(Crad(CradEvent::CONNECTION_TERMINATED), NDIS_STATUS_SUCCESS);
  const std::vector<Call> calls = Stop();
  EXPECT_EQ(Locks(calls, Kind::Indication, kLinkState), Held{0});
  EXPECT_EQ(W(Last(kLinkState, mark), 4), 2u);  // disconnected
  EXPECT_TRUE(Locks(calls, Kind::Query, kCmdLinkSpeed).empty());
}

// The 200 ms tick reads the packet-error-rate counters with no lock held, for the first
// tick's baselines and for a sample.
TEST_F(LockCallsTest, TickReadsTheErrorCountersWithNoLockHeld) {
  BssDescription* ap = Ap(1);
  MakeActive(ap);
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  p->settings.roamTriggerMask = 0xFFFFFFFF;
  auto tick = [&] {
    return InFlow([&](FlowContext* flow) {
      MacEvent e{HMAC_EV_ROAM_TRIGGER_TIMER, 0, nullptr, 0, nullptr};
      return hPolicyRoamTriggerTimerEvent(&p->head, flow, &e);
    });
  };
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "baselines" : "sample");
    p->m.perFirstTick = first ? 1 : 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    p->triggers.perSampleTime = static_cast<ULONG64>(now.QuadPart) - 21 * 10000000ull;
    Record();
    ASSERT_EQ(tick(), NDIS_STATUS_SUCCESS);
    const std::vector<Call> calls = Stop();
    EXPECT_EQ(Locks(calls, Kind::Get, kUnicastSent), Held{0});
    EXPECT_EQ(Locks(calls, Kind::Get, static_cast<USHORT>(MIB_TX_ERROR_COUNT)), Held{0});
    EXPECT_EQ(p->m.perFirstTick, 0);
  }
}

}  // namespace
}  // namespace hpolicy_test
