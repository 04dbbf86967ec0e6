// Recipient block-ack sessions through the host: the HT WMM AP's ADDBA request answered on
// the air (tshark reads the response's parameter set), the receive service's agreement it
// installs, the AP's A-MPDUs with holes and a block-ack request indicated in order, the
// session count, refused TIDs, the AP's DELBA, frames of another transmitter, and link
// down.
#include <gtest/gtest.h>

#include <string>

#include "sim/air/tshark.h"
#include "tests/e2e/test_capture.h"
#include "tests/e2e/tests/block_ack_scene.h"

namespace e2e {
namespace {

using namespace block_ack;
using sim::air::ApAddbaRequest;
using sim::air::Tshark;

constexpr ULONG kRxBlockAckTimeoutDefault = 5000;

ApAddbaRequest Request(uint8_t tid, uint16_t ssn, uint16_t timeout = 0) {
  ApAddbaRequest r;
  r.tid = tid;
  r.bufferSize = 32;
  r.amsdu = true;
  r.timeout = timeout;
  r.startingSequence = ssn;
  return r;
}

ULONG Ticks(ULONG timeout, ULONG timerMs) { return timerMs ? (timeout + timerMs - 1) / timerMs : 0; }

TEST(BlockAckRecipientAir, TheApsRequestIsAnsweredAndItsAmpdusReachNdisInOrder) {
  const TestCapture capture;
  StackOptions o;
  o.registry = Registry();
  Scene s(o);
  ASSERT_TRUE(s.Up()) << s.stack.error();
  ASSERT_TRUE(s.stack.medium().CaptureTo(capture.path()));
  const Mac own = s.stack.own();

  s.stack.ap().SendAddbaRequest(own, Request(0, 4090));
  AssociatedStack::Run(20);
  // The response: buffer size 64, A-MSDU clear, the timeout 0 made RxBlockAckTimeout.
  const auto heard = s.Heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].action, sim::air::kAddbaResponseAction);
  EXPECT_EQ(heard[0].status, 0);
  EXPECT_EQ(heard[0].Parameters().tid, 0);
  EXPECT_EQ(heard[0].Parameters().bufferSize, 64);
  EXPECT_FALSE(heard[0].Parameters().amsdu);
  EXPECT_EQ(heard[0].timeout, kRxBlockAckTimeoutDefault);
  const auto session = s.stack.ap().Session(own, 0, true);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->established);
  // The receive service's agreement, and the count.
  const RxAgreement a = s.Agreement(0);
  ASSERT_TRUE(a.present);
  EXPECT_EQ(a.windowStart, 4090);
  EXPECT_EQ(a.parameterSet >> 6, 64);
  EXPECT_EQ(a.timeoutTicks, Ticks(kRxBlockAckTimeoutDefault, a.timerMs));
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.QosOf()->blockAckSessionCount, 1u);

  // A-MPDUs with holes (4092, 4095 and 2 lost), retransmissions, then a block-ack request.
  const size_t before = s.stack.host().receives().size();
  s.Ampdu(0, {4091, 4093, 4094});
  s.Ampdu(0, {4090, 4091, 0, 1}, true);
  s.Ampdu(0, {3, 4});
  s.Bar(0, 3);
  EXPECT_EQ(s.Indicated(before), (std::vector<int>{4090, 4091, 4093, 4094, 0, 1, 3, 4}));

  // The AP ends the session as originator: the agreement goes and the count with it.
  s.stack.ap().SendDelba(own, 0, true, 1);
  AssociatedStack::Run(20);
  EXPECT_FALSE(s.Agreement(0).present);
  EXPECT_EQ(s.Count(), 0u);

  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(),
                                   {"wlan.fixed.action_code", "wlan.fixed.baparams.tid", "wlan.fixed.baparams.buffersize",
                                    "wlan.fixed.baparams.amsdu", "wlan.fixed.batimeout"},
                                   "wlan.fixed.category_code == 3 && wlan.fixed.action_code <= 1");
  ASSERT_EQ(rows.size(), 2u);
  // tshark writes some of these fields in hexadecimal, the flag as 0/1 or False/True.
  auto number = [](const std::string& text) { return std::stoul(text, nullptr, 0); };
  auto flag = [](const std::string& text) { return text == "1" || text == "True"; };
  EXPECT_EQ(number(rows[0][0]), 0u);
  EXPECT_EQ(number(rows[0][2]), 32u);
  EXPECT_TRUE(flag(rows[0][3])) << rows[0][3];
  EXPECT_EQ(number(rows[1][0]), 1u);
  EXPECT_EQ(number(rows[1][1]), 0u);
  EXPECT_EQ(number(rows[1][2]), 64u);
  EXPECT_FALSE(flag(rows[1][3])) << rows[1][3];
  EXPECT_EQ(number(rows[1][4]), kRxBlockAckTimeoutDefault);
  for (const auto& p : Tshark::Problems(capture.path())) EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

// A TID refused by RxADDBADisable is declined with 37 and nothing goes down; a timeout
// given stays the request's in both answers.
TEST(BlockAckRecipientAir, ARefusedTidIsDeclinedAndAGivenTimeoutKept) {
  StackOptions o;
  o.registry = Registry([](platform::ndis::ConfigStore& r) { r.SetInt("RxADDBADisable", 1 << 2); });
  Scene s(o);
  ASSERT_TRUE(s.Up()) << s.stack.error();
  const Mac own = s.stack.own();
  struct Case {
    uint8_t tid;
    uint16_t timeout;
    uint16_t status;
    ULONG count;
  } cases[] = {{2, 0, 37, 0}, {1, 300, 0, 1}};
  size_t from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tid);
    s.stack.ap().SendAddbaRequest(own, Request(c.tid, 100, c.timeout));
    AssociatedStack::Run(20);
    const auto heard = s.Heard(from);
    from += heard.size();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].status, c.status);
    EXPECT_EQ(heard[0].Parameters().tid, c.tid);
    EXPECT_EQ(s.Count(), c.count);
    const RxAgreement a = s.Agreement(c.tid);
    EXPECT_EQ(a.present, c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(heard[0].timeout, c.timeout);
      EXPECT_EQ(a.timeoutTicks, Ticks(c.timeout, a.timerMs));
    }
  }
}

// Block-ack actions of another transmitter (address 3 still the BSSID) are no peer's:
// nothing is answered, installed or torn down.
TEST(BlockAckRecipientAir, TheSameFramesFromAnotherAddressChangeNothing) {
  StackOptions o;
  o.registry = Registry();
  Scene s(o);
  ASSERT_TRUE(s.Up()) << s.stack.error();
  const Mac own = s.stack.own();
  auto answersTo = [&](const Mac& to) {
    size_t n = 0;
    for (const auto& f : s.stack.medium().Capture())
      if (f.bytes.size() > 24 && f.bytes[0] == 0xD0 && f.bytes[24] == 3 &&
          std::equal(to.begin(), to.end(), f.bytes.begin() + 4))
        n++;
    return n;
  };
  s.stack.medium().ClearCapture();
  s.stack.ap().SendAddbaRequest(own, Request(0, 10), kStranger);
  AssociatedStack::Run(20);
  EXPECT_EQ(answersTo(kStranger), 0u);
  EXPECT_FALSE(s.Agreement(0).present);
  EXPECT_EQ(s.Count(), 0u);
  // A genuine session, then a stranger's DELBA for it.
  s.stack.ap().SendAddbaRequest(own, Request(0, 10));
  AssociatedStack::Run(20);
  ASSERT_EQ(s.Count(), 1u);
  s.stack.ap().SendDelba(own, 0, true, 1, kStranger);
  AssociatedStack::Run(20);
  EXPECT_TRUE(s.Agreement(0).present);
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(answersTo(kStranger), 0u);
}

// Link down with sessions: nothing stays in the lower MAC.
// Sessions both ways: the AP's two as recipient, and the lower MAC's own with the AP.
TEST(BlockAckRecipientAir, LinkDownLeavesNoAgreement) {
  StackOptions o;
  o.registry = Registry([](platform::ndis::ConfigStore& r) { r.SetInt("tlcAutoAggregation", 0); });
  Scene s(o);
  ASSERT_TRUE(s.Up()) << s.stack.error();
  const Mac own = s.stack.own();
  for (uint8_t tid : {0, 6}) s.stack.ap().SendAddbaRequest(own, Request(tid, 0));
  AssociatedStack::Run(20);
  ASSERT_EQ(s.Count(), 2u);
  ASSERT_TRUE(s.Agreement(6).present);
  sim::air::ApAnswers answers = s.stack.ap().Answers();
  answers.addba.kind = sim::air::ApAnswers::AddbaAnswer::Kind::kAccept;
  answers.addba.bufferSize = 32;
  s.stack.ap().SetAnswers(answers);
  ASSERT_EQ(s.StartLowerSession(5), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  ASSERT_TRUE(s.Tid(5).session);
  ASSERT_EQ(s.Count(), 3u);
  s.stack.ap().SendDeauthentication(own, sim::air::kReasonUnspecified);
  AssociatedStack::Run(500);
  EXPECT_FALSE(s.stack.Associated());
  EXPECT_FALSE(s.Agreement(0).present);
  EXPECT_FALSE(s.Agreement(6).present);
  EXPECT_EQ(s.Installed(), 0);
  EXPECT_FALSE(s.Tid(5).session);
  // The upper MAC's link down follows once the connection is reported lost (media
  // disconnect), later than the lower MAC's station went.
  AssociatedStack::Run(20000);
  EXPECT_NE(mibOrdTblGet(s.stack.upper()->mib->ordTable, MIB_MEDIA_CONNECT_STATUS), 0);
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.QosOf()->blockAckSessionCount, 0u);
}

}  // namespace
}  // namespace e2e
