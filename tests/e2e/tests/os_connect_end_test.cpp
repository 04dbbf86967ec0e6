// Each ending of an OS connection (the AP's deauthentication and disassociation, beacons
// stopping, the OS's disconnect request) gives the link state and the disassociation,
// and a later connect succeeds; an AP refusing association gives the failed completions,
// the exclusion and the failed connection completion.
#include <gtest/gtest.h>

#include "sim/ucode/conn_model.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/framework/status.h"

namespace e2e {
namespace {

using namespace os;

constexpr uint64_t kBeaconIntervalUs = 102400;

struct Ending {
  const char* name;
  std::function<void(OsLink&)> end;
  uint32_t reason;  // of the disassociation indication
};

const Ending kEndings[] = {
    {"ApDeauthentication", [](OsLink& l) { l.stack.ap().SendDeauthentication(l.stack.own(), 15); }, 0x1000F},
    {"ApDisassociation", [](OsLink& l) { l.stack.ap().SendDisassociation(l.stack.own(), 8); }, 0x20008},
    // The missed-beacon code 36 with flag 2.
    {"BeaconsStop", [](OsLink& l) { l.stack.ap().StopBeaconing(); }, 38},
    {"DisconnectRequest",
     [](OsLink& l) { EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS); }, 7},
};

class OsEndTest : public ::testing::TestWithParam<Ending> {};

TEST_P(OsEndTest, TheEndingIsIndicatedAndALaterConnectSucceeds) {
  const Ending& c = GetParam();
  {
    OsLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    l.Connect();
    ASSERT_TRUE(l.Connected()) << l.Text(l.last.connectMark);
    const size_t mark = l.Mark();
    l.stack.ap().ClearHeard();
    const uint64_t t0 = dot11::NowUs();
    const uint32_t notifications = l.stack.receiver().Beacons().notifications;
    c.end(l);
    ASSERT_TRUE(OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 2000))
        << l.Text(mark);
    const uint64_t elapsed = dot11::NowUs() - t0;

    const auto names = l.Names(mark);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"link state", "disassociation"}))
        << l.Text(mark);
    ASSERT_NO_FATAL_FAILURE(l.ExpectLinkDownAndDisassociation(mark, c.reason));

    if (std::string(c.name) == "BeaconsStop") {
      // One missed-beacon notification at the default threshold (8) is enough.
      const sim::ucode::BeaconCounts b = l.stack.receiver().Beacons();
      EXPECT_EQ(b.notifications - notifications, 1u);
      EXPECT_GE(b.consecutive, 8u);
      EXPECT_GE(elapsed, 7 * kBeaconIntervalUs);
      EXPECT_LT(elapsed, 10 * kBeaconIntervalUs);
      l.stack.ap().StartBeaconing();
    }
    if (std::string(c.name) == "DisconnectRequest") {
      // Our deauthentication (reason 1) to the AP, then the termination takes the receiver
      // out of the BSS; nothing else reaches the AP.
      const auto& rxon = l.stack.microcode().commands().Conn().RxOnSlot(0);
      ASSERT_TRUE(OsLink::Wait([&] { return !l.Heard(sim::air::kFcDeauth).empty(); }, 100));
      const auto deauth = l.Heard(sim::air::kFcDeauth);
      ASSERT_EQ(deauth.size(), 1u);
      ASSERT_TRUE(deauth[0].deauth);
      EXPECT_FALSE(deauth[0].deauth->disassociation);
      EXPECT_EQ(deauth[0].deauth->reason, sim::air::kReasonUnspecified);
      EXPECT_TRUE(OsLink::Wait([&] { return !l.Associated(); }, 100));
      EXPECT_TRUE(OsLink::Wait([&] { return rxon && !(rxon->filter & 0x20); }, 100));
      AssociatedStack::Run(50);
      EXPECT_EQ(l.stack.ap().Heard().size(), 1u);
      EXPECT_EQ(l.Names(mark).size(), 2u) << l.Text(mark);  // nothing more: the OS ended it
    } else {
      // The OS ends what the driver may have begun again, then connects anew.
      AssociatedStack::Run(50);
      dot11::Disconnect(l.stack.host());
    }
    AssociatedStack::Run(50);
    const auto again = l.Connect();
    ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS) << again.failedStep;
    EXPECT_TRUE(l.Connected()) << l.Text(again.connectMark);
    EXPECT_EQ(l.Names(again.connectMark),
              (std::vector<std::string>{"connection start", "association start", "association completion",
                                        "link state", "connection completion"}))
        << l.Text(again.connectMark);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

INSTANTIATE_TEST_SUITE_P(Endings, OsEndTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& i) { return std::string(i.param.name); });

TEST(OsRefusalTest, RefusalsAreCompletedWithTheStatusUntilTheApIsExcluded) {
  {
    OsLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    sim::air::ApAnswers refuse;
    refuse.assocStatus = sim::air::kStatusApFull;
    l.stack.ap().SetAnswers(refuse);
    const auto r = l.Connect(60000);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(l.completion);
    // Each refusal is an association completion with the AP's status; the policy tries the
    // AP again until five failures exclude it, reports the idle state and fails the
    // connection with the last refusal's status.
    std::vector<std::string> expected = {"connection start"};
    for (int i = 0; i < 5; i++) {
      expected.push_back("association start");
      expected.push_back("association completion");
    }
    expected.push_back("connection completion");
    EXPECT_EQ(l.Names(r.connectMark), expected) << l.Text(r.connectMark);
    EXPECT_EQ(l.completion->status, 0x30011u);
    const auto requests = l.Heard(sim::air::kFcAssocRequest);
    const auto answers = l.stack.ap().Answered();
    std::vector<std::vector<uint8_t>> responses;
    for (const auto& a : answers)
      if (a.size() > 24 && (a[0] & 0xFC) == sim::air::kFcAssocResponse) responses.push_back(Body(a));
    ASSERT_EQ(requests.size(), 5u);
    ASSERT_EQ(responses.size(), 5u);
    size_t n = 0;
    for (const auto& s : l.Indications(r.connectMark)) {
      if (s.code != NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) continue;
      dot11::AssociationCompletion done;
      std::string error;
      ASSERT_TRUE(dot11::DecodeAssociationCompletion(s.buffer, &done, &error)) << error;
      EXPECT_EQ(done.status, 0x30011u);
      EXPECT_EQ(done.request.bytes, Body(requests[n].frame)) << n;
      EXPECT_EQ(done.response.bytes, responses[n]) << n;
      EXPECT_TRUE(done.phyIds.empty());
      n++;
    }
    EXPECT_EQ(n, 5u);
    // The idle report (VOKRA_EVENT_RBS_STATE_IDLE) comes right before the failed completion.
    const auto log = l.stack.host().status_log();
    size_t idle = 0, completion = 0;
    for (size_t i = r.connectMark; i < log.size(); i++) {
      if (log[i].private_code && *log[i].private_code == VOKRA_EVENT_RBS_STATE_IDLE) idle = i;
      if (!log[i].private_code && log[i].code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) completion = i;
    }
    EXPECT_NE(idle, 0u);
    EXPECT_LT(idle, completion);
    EXPECT_FALSE(l.Associated());
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

// The OS disconnects while the association is running (the AP never answers the request):
// the association start still gets its completion, in the failure layout with the AP's
// address, and the connection start its completion; a later connect succeeds.
TEST(OsDisconnectDuringAssociationTest, TheStartsGetTheirCompletions) {
  {
    OsLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    sim::air::ApAnswers silent;
    silent.assoc.never = true;
    l.stack.ap().SetAnswers(silent);
    const auto r = dot11::RunOsConnect(l.stack.host(), l.Options());
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(OsLink::Wait([&] { return !l.Heard(sim::air::kFcAssocRequest).empty(); }, 5000))
        << l.Text(r.connectMark);
    ASSERT_TRUE(l.Last(NDIS_STATUS_DOT11_ASSOCIATION_START, r.connectMark)) << l.Text(r.connectMark);
    EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(200);
    EXPECT_EQ(l.Names(r.connectMark),
              (std::vector<std::string>{"connection start", "association start", "association completion",
                                        "connection completion"}))
        << l.Text(r.connectMark);
    const auto completion = l.Last(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, r.connectMark);
    ASSERT_TRUE(completion);
    dot11::AssociationCompletion done;
    std::string error;
    ASSERT_TRUE(dot11::DecodeAssociationCompletion(completion->buffer, &done, &error)) << error;
    EXPECT_EQ(done.mac, AssociatedStack::kBssid);
    EXPECT_EQ(done.status, 5u);  // DOT11_ASSOC_STATUS_CANCELLED
    const auto requests = l.Heard(sim::air::kFcAssocRequest);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(done.request.bytes, Body(requests.back().frame));
    EXPECT_TRUE(done.response.bytes.empty());
    EXPECT_TRUE(done.beacon.bytes.empty());
    EXPECT_TRUE(done.phyIds.empty());
    EXPECT_EQ(done.authAlgorithm, 0u);
    EXPECT_EQ(done.dsInfo, 0u);
    const auto connection = l.Last(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, r.connectMark);
    ASSERT_TRUE(connection);
    dot11::ConnectionCompletion closed;
    ASSERT_TRUE(dot11::DecodeConnectionCompletion(connection->buffer, &closed, &error)) << error;
    EXPECT_EQ(closed.status, 5u);
    EXPECT_FALSE(l.Associated());

    l.stack.ap().SetAnswers(sim::air::ApAnswers{});
    const auto again = l.Connect();
    ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS) << again.failedStep;
    EXPECT_TRUE(l.Connected()) << l.Text(again.connectMark);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

}  // namespace
}  // namespace e2e
