// The policy's roads among several APs through the host: a refusing AP completed with its
// status and the next AP started in the same block; every AP refusing until all are
// excluded (the idle report, the block's failed completion); a borderline AP whose frames
// go unacknowledged, dropped and found again until excluded; and the endings of a
// connection the OS asks for: disconnect, suspend and resume, Dot11 reset.
#include <gtest/gtest.h>

#include "tests/e2e/tests/policy_air_scene.h"
#include "win_driver/lower_mac/core/mmac_oids.h"

namespace e2e {
namespace {

using namespace policy_air;
using platform::ndis::host::OidResult;

constexpr char kSsid[] = "office";
constexpr uint32_t kApFull = 0x30011;  // the AP's status 17 as the completion reports it

ApConfig Ap(uint8_t n, uint8_t channel, int dbm) {
  ApConfig c = sim::air::NamedAp(kSsid, MacOf(n), channel);
  c.levelDbm = dbm;
  return c;
}

sim::air::ApAnswers Refusing() {
  sim::air::ApAnswers a;
  a.assocStatus = sim::air::kStatusApFull;
  return a;
}

struct Completion {
  Mac mac{};
  uint32_t status = 0;
  size_t request = 0, response = 0;
};

std::vector<Completion> Completions(AirScene& s, size_t from) {
  std::vector<Completion> out;
  for (const auto& i : s.link.Indications(from)) {
    if (i.code != NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) continue;
    dot11::AssociationCompletion d;
    std::string error;
    EXPECT_TRUE(dot11::DecodeAssociationCompletion(i.buffer, &d, &error)) << error;
    out.push_back({d.mac, d.status, d.request.bytes.size(), d.response.bytes.size()});
  }
  return out;
}

TEST(PolicyAirRoadTest, ARefusingApIsCompletedAndTheNextStartsInTheSameBlock) {
  {
    AirScene s;
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    s.Add(Ap(1, 1, -40)).SetAnswers(Refusing());
    s.Add(Ap(2, 11, -65));
    const auto r = s.Connect(kSsid, 10000);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(s.link.completion) << s.link.Text(r.connectMark);
    EXPECT_EQ(s.link.completion->status, 0u);
    // One connection block: the stronger AP is tried until its fifth refusal excludes it,
    // each refusal completed with the AP's status; then the next AP starts and connects.
    std::vector<std::string> names = {"connection start"};
    std::vector<Mac> started;
    for (int i = 0; i < 5; i++) {
      names.insert(names.end(), {"association start", "association completion"});
      started.push_back(MacOf(1));
    }
    names.insert(names.end(), {"association start", "association completion", "link state", "connection completion"});
    started.push_back(MacOf(2));
    EXPECT_EQ(s.link.Names(r.connectMark), names) << s.link.Text(r.connectMark);
    EXPECT_EQ(s.Started(r.connectMark), started);
    const auto done = Completions(s, r.connectMark);
    ASSERT_EQ(done.size(), 6u);
    const auto requests = s.aps.Aps()[0]->Heard();
    size_t assocRequests = 0;
    for (const auto& h : requests) assocRequests += (h.frameControl & 0xFC) == sim::air::kFcAssocRequest;
    EXPECT_EQ(assocRequests, 5u);
    for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(done[i].mac, MacOf(1));
      EXPECT_EQ(done[i].status, kApFull);
      EXPECT_GT(done[i].request, 0u);
      EXPECT_GT(done[i].response, 0u);
    }
    EXPECT_EQ(done[5].mac, MacOf(2));
    EXPECT_EQ(done[5].status, 0u);
    ASSERT_TRUE(OsLink::Wait([&] { return s.AssociatedAp() != nullptr; }, 200));
    EXPECT_EQ(s.AssociatedAp()->Bssid(), MacOf(2));
    // Encryption ready clears the network's association failures: the refusing AP is a
    // candidate again.
    const auto entries = s.Entries();
    EXPECT_GT(entries.at({MacOf(1), kSsid}).priority, 0);
    EXPECT_EQ(entries.at({MacOf(1), kSsid}).priority, s.Weighed(entries.at({MacOf(1), kSsid})));
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

TEST(PolicyAirRoadTest, EveryApRefusingEndsIdleWithTheFailedCompletion) {
  {
    AirScene s;
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    s.Add(Ap(1, 1, -40)).SetAnswers(Refusing());
    s.Add(Ap(2, 11, -60)).SetAnswers(Refusing());
    const auto r = s.Connect(kSsid, 120000);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(s.link.completion) << s.link.Text(r.connectMark);
    EXPECT_EQ(s.link.completion->status, kApFull) << s.link.Text(r.connectMark);
    // Five failures each exclude both APs; every attempt is completed with the status.
    const auto done = Completions(s, r.connectMark);
    size_t first = 0, second = 0;
    for (const auto& c : done) {
      EXPECT_EQ(c.status, kApFull);
      first += c.mac == MacOf(1);
      second += c.mac == MacOf(2);
    }
    EXPECT_EQ(first, 5u) << s.link.Text(r.connectMark);
    EXPECT_EQ(second, 5u) << s.link.Text(r.connectMark);
    EXPECT_EQ(s.Started(r.connectMark).size(), done.size());
    const auto names = s.link.Names(r.connectMark);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "connection start");
    EXPECT_EQ(names.back(), "connection completion");
    // The idle report comes before the block's failed completion.
    const auto log = s.link.stack.host().status_log();
    size_t idle = 0, completion = 0;
    for (size_t i = r.connectMark; i < log.size(); i++) {
      if (log[i].private_code && *log[i].private_code == VOKRA_EVENT_RBS_STATE_IDLE) idle = i;
      if (!log[i].private_code && log[i].code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) completion = i;
    }
    EXPECT_NE(idle, 0u);
    EXPECT_LT(idle, completion);
    // Excluded, neither is tried again.
    const size_t mark = s.link.Mark();
    AssociatedStack::Run(3000);
    EXPECT_TRUE(s.Started(mark).empty()) << s.link.Text(mark);
    EXPECT_EQ(s.AssociatedAp(), nullptr);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

// ---- Endings the OS asks for -----------------------------------------------------------

struct Ending {
  const char* name;
  std::function<void(AirScene&)> end;
  uint32_t reason;  // of the disassociation indication
  std::function<void(AirScene&)> after = {};
};

NDIS_STATUS SetPower(AirScene& s, uint32_t state) {
  return s.link.stack.host().SetPower(static_cast<NDIS_DEVICE_POWER_STATE>(state)).status;
}

// DOT11_RESET_REQUEST: MAC and PHY reset, keep the MIB; the completed request.
OidResult Dot11Reset(AirScene& s) {
  std::vector<uint8_t> request(12, 0);
  request[0] = 3;
  OidResult done = s.link.stack.host().Issue(NdisRequestMethod, 0x0D010310, request, 12, 0, false);
  if (done.pended) done = s.link.stack.host().WaitForPendedOid(3000);
  return done;
}

const Ending kEndings[] = {
    {"Disconnect", [](AirScene& s) { EXPECT_EQ(dot11::Disconnect(s.link.stack.host()).status, NDIS_STATUS_SUCCESS); },
     7},
    // Suspend (D3) ends the link; at resume (D0) the OS resets before it connects again.
    {"Suspend", [](AirScene& s) { EXPECT_EQ(SetPower(s, 4), NDIS_STATUS_SUCCESS); }, 7,
     [](AirScene& s) {
       EXPECT_EQ(SetPower(s, 1), NDIS_STATUS_SUCCESS);
       EXPECT_EQ(Dot11Reset(s).status, NDIS_STATUS_SUCCESS);
     }},
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class PolicyAirEndTest : public ::testing::TestWithParam<Ending> {};

TEST_P(PolicyAirEndTest, TheEndingIsIndicatedAndTheOsConnectsAgain) {
  const Ending& c = GetParam();
  {
    AirScene s;
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    s.Add(Ap(1, 1, -45));
    s.Add(Ap(2, 11, -60));
    const auto r = s.Connect(kSsid);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(s.link.completion && s.link.completion->status == 0) << s.link.Text(r.connectMark);
    const size_t mark = s.link.Mark();
    c.end(s);
    ASSERT_TRUE(OsLink::Wait([&] { return s.link.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 3000))
        << s.link.Text(mark);
    const auto names = s.link.Names(mark);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"link state", "disassociation"}))
        << s.link.Text(mark);
    std::string error;
    dot11::LinkState link;
    ASSERT_TRUE(dot11::DecodeLinkState(s.link.Indications(mark)[0].buffer, &link, &error)) << error;
    EXPECT_EQ(link.mediaConnectState, dot11::kMediaDisconnected);
    EXPECT_EQ(link.xmitLinkSpeed, 0u);
    dot11::Disassociation d;
    ASSERT_TRUE(dot11::DecodeDisassociation(s.link.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark)->buffer, &d, &error));
    EXPECT_EQ(d.mac, MacOf(1));
    EXPECT_EQ(d.reason, c.reason) << s.link.Text(mark);
    AssociatedStack::Run(50);
    if (c.after) c.after(s);
    AssociatedStack::Run(50);
    if (s.link.stack.host().state() != platform::ndis::host::AdapterState::Running) s.link.stack.host().Restart();
    const auto again = s.Connect(kSsid);
    ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS) << again.failedStep;
    ASSERT_TRUE(s.link.completion) << s.link.Text(again.connectMark);
    EXPECT_EQ(s.link.completion->status, 0u) << s.link.Text(again.connectMark);
    EXPECT_EQ(s.Started(again.connectMark).front(), MacOf(1));
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

INSTANTIATE_TEST_SUITE_P(Endings, PolicyAirEndTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& i) { return std::string(i.param.name); });

TEST(PolicyAirRoadTest, Dot11ResetDisconnectsAndConfirmsWithoutAClearMedium) {
  {
    AirScene s;
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    s.Add(Ap(1, 6, -45));
    const auto r = s.Connect(kSsid);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(s.link.completion && s.link.completion->status == 0) << s.link.Text(r.connectMark);
    const size_t mark = s.link.Mark();
    const OidResult done = Dot11Reset(s);
    EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
    // The confirmation {4, 0}: the policy's own termination cleared the medium.
    ASSERT_GE(done.buffer.size(), 8u);
    uint32_t phase = 0, value = 1;
    std::memcpy(&phase, done.buffer.data(), 4);
    std::memcpy(&value, done.buffer.data() + 4, 4);
    EXPECT_EQ(phase, 4u);
    EXPECT_EQ(value, 0u);
    const auto names = s.link.Names(mark);
    ASSERT_GE(names.size(), 2u) << s.link.Text(mark);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"link state", "disassociation"}))
        << s.link.Text(mark);
    EXPECT_TRUE(OsLink::Wait([&] { return s.AssociatedAp() == nullptr; }, 500));
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(PolicyAirRoadTest, ABorderlineApIsDroppedThenExcludedAndTheNextConnects) {
  {
    AirScene s;
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    // The stronger AP acknowledges nothing: its authentication frames end unacknowledged.
    s.Add(Ap(1, 1, -40)).SetMode(sim::air::AccessPoint::Mode::kNeverAck);
    s.Add(Ap(2, 11, -65));
    const auto r = s.Connect(kSsid, 120000);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(s.link.completion) << s.link.Text(r.connectMark);
    EXPECT_EQ(s.link.completion->status, 0u) << s.link.Text(r.connectMark);
    // Its failures are completed as unreachable, with no frames: each second one in a row
    // drops its entry until a scan finds it anew, the fourth round excludes it. Then the
    // next AP starts in the same block and connects.
    const auto done = Completions(s, r.connectMark);
    ASSERT_FALSE(done.empty());
    size_t failures = 0;
    for (size_t i = 0; i + 1 < done.size(); i++) {
      EXPECT_EQ(done[i].mac, MacOf(1));
      EXPECT_EQ(done[i].status, 2u);
      EXPECT_EQ(done[i].request, 0u);
      failures++;
    }
    EXPECT_GE(failures, 8u) << s.link.Text(r.connectMark);
    EXPECT_EQ(done.back().mac, MacOf(2));
    EXPECT_EQ(done.back().status, 0u);
    const auto names = s.link.Names(r.connectMark);
    EXPECT_EQ(std::count(names.begin(), names.end(), "connection start"), 1);
    EXPECT_EQ(names.back(), "connection completion");
    // Dropped three times, the AP was found by three scans more than the first.
    EXPECT_GE(s.link.stack.microcode().commands().Scanner().Runs().size(), 4u);
    // Its entry went with the last drop, and nothing on the new channel brings it back.
    EXPECT_EQ(s.Entries().count({MacOf(1), kSsid}), 0u);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

}  // namespace
}  // namespace e2e
