// The serving AP's block-ack side: its codec against the 802.11 byte layouts, the
// recipient's reorder window, the answers a test sets for a station's ADDBA request, its
// own requests and DELBAs, and the station's QoS data through an agreed window.
#include <functional>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace {

using namespace sim::air;

const Mac kSta = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const Mac kOther = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr uint16_t kChannel = 6;

Mac Bssid() { return BssidOf(ApConfig{}); }

void RunUs(uint64_t us) {
  ::sched::AdvanceUs(us);
  ::sched::RunPending();
}

std::vector<uint8_t> Body(const std::vector<uint8_t>& frame) { return {frame.begin() + 24, frame.end()}; }

TEST(BlockAckCodec, FramesAreLaidOutAsTheStandardHasThem) {
  BaParameters p;
  p.amsdu = true;
  p.tid = 6;
  p.bufferSize = 32;
  // Parameter set: A-MSDU bit 0, immediate bit 1, TID 6 in bits 2-5, 32 in bits 6-15.
  EXPECT_EQ(p.Word(), 0x0001 | 0x0002 | 6 << 2 | 32 << 6);
  struct Case {
    BlockAckAction action;
    std::vector<uint8_t> body;
  } cases[] = {
      {BlockAckAction::Request(7, p, 0x1234, 4090), {3, 0, 7, 0x1B, 0x08, 0x34, 0x12, 0xA0, 0xFF}},
      {BlockAckAction::Response(7, 37, p, 5000), {3, 1, 7, 37, 0, 0x1B, 0x08, 0x88, 0x13}},
      {BlockAckAction::Delba(5, true, 39), {3, 2, 0x00, 0x58, 39, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action.action));
    const auto frame = EncodeBlockAck(kSta, Bssid(), Bssid(), 9, c.action);
    EXPECT_EQ(frame[0], 0xD0);
    EXPECT_EQ(Body(frame), c.body);
    const auto d = DecodeBlockAck(frame);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->action, c.action.action);
    EXPECT_EQ(d->dialogToken, c.action.dialogToken);
    EXPECT_EQ(d->parameterSet, c.action.parameterSet);
    EXPECT_EQ(d->timeout, c.action.timeout);
    EXPECT_EQ(d->startingSequenceControl, c.action.startingSequenceControl);
    EXPECT_EQ(d->status, c.action.status);
    EXPECT_EQ(d->delbaParameterSet, c.action.delbaParameterSet);
    EXPECT_EQ(d->reason, c.action.reason);
    // One byte short of its layout, it is refused.
    EXPECT_FALSE(DecodeBlockAckBody(c.body.data(), c.body.size() - 1));
    EXPECT_EQ(EncodeBlockAckBody(c.action, c.body.size() - 1).size(), c.body.size() - 1);
  }
  const auto req = DecodeBlockAckBody(cases[0].body.data(), cases[0].body.size());
  EXPECT_EQ(req->Tid(), 6);
  EXPECT_EQ(req->StartingSequence(), 4090);
  EXPECT_EQ(req->Parameters().bufferSize, 32);
  EXPECT_TRUE(req->Parameters().amsdu);
  const auto delba = DecodeBlockAckBody(cases[2].body.data(), cases[2].body.size());
  EXPECT_EQ(delba->Tid(), 5);
  EXPECT_TRUE(delba->Initiator());
  // Another category or an unknown action is no block-ack action.
  const std::vector<uint8_t> qos = {1, 0, 7, 0, 0, 0, 0, 0, 0}, unknown = {3, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeBlockAckBody(qos.data(), qos.size()));
  EXPECT_FALSE(DecodeBlockAckBody(unknown.data(), unknown.size()));
}

std::vector<uint16_t> Sequences(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint16_t> v;
  for (const auto& f : frames) v.push_back(f[0] | f[1] << 8);
  return v;
}

std::vector<uint8_t> Tag(uint16_t q) { return {static_cast<uint8_t>(q), static_cast<uint8_t>(q >> 8)}; }

TEST(BaReorderWindow, HolesWaitUntilTheWindowMovesPastThem) {
  BaReorderWindow w(4094, 8);
  EXPECT_EQ(Sequences(w.Take(4095, Tag(4095))), std::vector<uint16_t>{});
  EXPECT_EQ(Sequences(w.Take(4094, Tag(4094))), (std::vector<uint16_t>{4094, 4095}));  // across the wrap
  EXPECT_EQ(Sequences(w.Take(2, Tag(2))), std::vector<uint16_t>{});
  EXPECT_EQ(Sequences(w.Take(4095, Tag(4095))), std::vector<uint16_t>{});  // old: dropped
  // A block-ack request for 1 gives up 0; 1 is still missing, so 2 waits.
  EXPECT_EQ(Sequences(w.Bar(1)), std::vector<uint16_t>{});
  EXPECT_EQ(w.Start(), 1);
  EXPECT_EQ(Sequences(w.Bar(2)), std::vector<uint16_t>{2});
  // A number beyond the window moves it so that the number is its last.
  EXPECT_EQ(Sequences(w.Take(5, Tag(5))), std::vector<uint16_t>{});
  EXPECT_EQ(Sequences(w.Take(12, Tag(12))), std::vector<uint16_t>{5});
  EXPECT_EQ(w.Start(), 5 + 1);
  EXPECT_EQ(Sequences(w.Bar(13)), std::vector<uint16_t>{12});
  EXPECT_EQ(w.Released(), (std::vector<uint16_t>{4094, 4095, 2, 5, 12}));
}

class ServingApBlockAckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::sched::Reset();
    ap_ = std::make_unique<ServingAp>(medium_, ApConfig{});
    ap_->StopBeaconing();
    ap_->SetStationState(kSta, StationState::kAssociated);
  }
  void Answer(ApAnswers::AddbaAnswer::Kind kind, uint16_t bufferSize = 64, uint16_t timeout = 0) {
    ApAnswers a = ap_->Answers();
    a.addba.kind = kind;
    a.addba.bufferSize = bufferSize;
    a.addba.timeout = timeout;
    ap_->SetAnswers(a);
  }
  bool From(const Mac& sta, const BlockAckAction& a, size_t length = SIZE_MAX) {
    return medium_.Send(kChannel, 0x0D, EncodeBlockAck(Bssid(), sta, Bssid(), seq_++, a, length));
  }
  // The block-ack actions the AP aired to the station since the capture was cleared.
  std::vector<BlockAckAction> ToSta() {
    std::vector<BlockAckAction> out;
    for (const auto& c : medium_.Capture())
      if (c.bytes.size() > 24 && std::equal(kSta.begin(), kSta.end(), c.bytes.begin() + 4))
        if (auto a = DecodeBlockAck(c.bytes)) out.push_back(*a);
    return out;
  }
  // A QoS data MPDU of `tid` from the station, its payload tagged with its number.
  bool Data(uint8_t tid, uint16_t sequence) {
    Frame80211 f;
    f.frameControl = kFcData | kFcToDs;
    f.qos = true;
    f.tid = tid;
    f.qosExtra = 0x60;  // block-ack policy
    f.addr1 = Bssid();
    f.addr2 = kSta;
    f.addr3 = kOther;
    f.sequence = sequence;
    f.body = SnapBody(0x88B5, 4);
    f.body[8] = static_cast<uint8_t>(sequence);
    f.body[9] = static_cast<uint8_t>(sequence >> 8);
    return medium_.Send(kChannel, 0x0D, Build(f));
  }
  bool Bar(uint8_t tid, uint16_t ssn) {
    std::vector<uint8_t> v(20, 0);
    v[0] = 0x84;
    const Mac bssid = Bssid();
    std::copy(bssid.begin(), bssid.end(), v.begin() + 4);
    std::copy(kSta.begin(), kSta.end(), v.begin() + 10);
    v[16] = 0x04;  // compressed bitmap
    v[17] = static_cast<uint8_t>(tid << 4);
    v[18] = static_cast<uint8_t>(ssn << 4);
    v[19] = static_cast<uint8_t>(ssn >> 4);
    return medium_.Send(kChannel, 0x0D, v);
  }
  std::vector<int> Recorded() {
    std::vector<int> v;
    for (const auto& m : ap_->Msdus())
      if (m.ethertype == 0x88B5 && m.payload.size() >= 2) v.push_back(m.payload[0] | m.payload[1] << 8);
    return v;
  }

  Medium medium_;
  std::unique_ptr<ServingAp> ap_;
  uint16_t seq_ = 0;
};

BaParameters Params(uint8_t tid, uint16_t bufferSize, bool amsdu) {
  BaParameters p;
  p.tid = tid;
  p.bufferSize = bufferSize;
  p.amsdu = amsdu;
  return p;
}

TEST_F(ServingApBlockAckTest, AStationsRequestIsAnsweredAsTheTestSet) {
  using Kind = ApAnswers::AddbaAnswer::Kind;
  struct Case {
    Kind kind;
    bool answered;
    uint16_t status;
    uint16_t bufferSize;
    uint16_t timeout;
  } cases[] = {
      {Kind::kAccept, true, 0, 64, 0},
      {Kind::kDecline, true, 37, 32, 700},  // the request's parameter set and timeout
      {Kind::kNever, false, 0, 0, 0},
  };
  uint8_t token = 10, tid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    medium_.ClearCapture();
    Answer(c.kind, 64, 0);
    tid++;
    ASSERT_TRUE(From(kSta, BlockAckAction::Request(++token, Params(tid, 32, true), 700, 100)));
    RunUs(999);
    EXPECT_TRUE(ToSta().empty());  // 1 ms late by default
    RunUs(1);
    const auto answers = ToSta();
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
    const auto session = ap_->Session(kSta, tid, false);
    EXPECT_EQ(session.has_value(), c.kind == Kind::kAccept);
    if (!c.answered) continue;
    const BlockAckAction& r = answers[0];
    EXPECT_EQ(r.action, kAddbaResponseAction);
    EXPECT_EQ(r.dialogToken, token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Parameters().tid, tid);
    EXPECT_EQ(r.Parameters().bufferSize, c.bufferSize);
    EXPECT_EQ(r.Parameters().amsdu, c.kind == Kind::kDecline);
    EXPECT_EQ(r.timeout, c.timeout);
    if (session) {
      EXPECT_EQ(session->bufferSize, 64);
      EXPECT_EQ(session->startingSequence, 100);
      ASSERT_TRUE(session->window);
      EXPECT_EQ(session->window->Start(), 100);
    }
  }
  // What the AP heard, decoded; a short request is heard but not answered.
  Answer(Kind::kAccept);
  medium_.ClearCapture();
  ASSERT_TRUE(From(kSta, BlockAckAction::Request(1, Params(7, 32, false), 0, 0), 8));
  RunUs(2000);
  EXPECT_TRUE(ToSta().empty());
  const auto heard = ap_->Heard();
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_FALSE(heard.back().blockAck);
  EXPECT_EQ(ap_->BlockAcksHeard().size(), 3u);
  EXPECT_FALSE(ap_->Session(kSta, 7, false));
  // Another station, not associated: dropped by its frame class.
  ASSERT_TRUE(From(kOther, BlockAckAction::Request(1, Params(3, 32, false), 0, 0)));
  RunUs(2000);
  EXPECT_TRUE(ap_->Heard().back().dropped);
  EXPECT_FALSE(ap_->Session(kOther, 3, false));
}

// An answer still on its way when the station leaves takes no session with it.
TEST_F(ServingApBlockAckTest, AStationThatLeftBeforeTheAnswerGetsNoSession) {
  Answer(ApAnswers::AddbaAnswer::Kind::kAccept);
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"deauthenticated", [&] { ap_->SendDeauthentication(kSta, 3); }},
      {"disassociated", [&] { ap_->SendDisassociation(kSta, 8); }},
      {"left", [&] { ap_->SetStationState(kSta, StationState::kAuthenticated); }},
  };
  uint8_t tid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ap_->SetStationState(kSta, StationState::kAssociated);
    ASSERT_TRUE(From(kSta, BlockAckAction::Request(1, Params(++tid, 32, false), 0, 0)));
    RunUs(500);
    c.leave();
    RunUs(1000);
    EXPECT_FALSE(ap_->Session(kSta, tid, false));
  }
  // Still associated: the session is taken.
  ap_->SetStationState(kSta, StationState::kAssociated);
  ASSERT_TRUE(From(kSta, BlockAckAction::Request(1, Params(++tid, 32, false), 0, 0)));
  RunUs(1000);
  EXPECT_TRUE(ap_->Session(kSta, tid, false));
}

TEST_F(ServingApBlockAckTest, TheApsOwnRequestWaitsForTheMatchingResponse) {
  // Its QoS data of TID 5 so far numbers the request's starting sequence.
  ap_->SendData(kSta, 0x0800, {1, 2}, 5);
  ap_->SendData(kSta, 0x0800, {1, 2}, 5);
  medium_.ClearCapture();
  ApAddbaRequest r;
  r.tid = 5;
  r.bufferSize = 16;
  r.amsdu = true;
  const auto frame = ap_->SendAddbaRequest(kSta, r);
  const auto sent = ToSta();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action, kAddbaRequestAction);
  EXPECT_EQ(sent[0].Parameters().tid, 5);
  EXPECT_EQ(sent[0].Parameters().bufferSize, 16);
  EXPECT_TRUE(sent[0].Parameters().amsdu);
  EXPECT_TRUE(sent[0].Parameters().immediate);
  EXPECT_EQ(sent[0].timeout, 0);
  EXPECT_EQ(sent[0].StartingSequence(), 2);
  const uint8_t token = sent[0].dialogToken;
  auto s = ap_->Session(kSta, 5, true);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->established);
  // A response with another token, or for another TID, is not the one.
  ASSERT_TRUE(From(kSta, BlockAckAction::Response(static_cast<uint8_t>(token + 1), 0, Params(5, 64, false), 0)));
  ASSERT_TRUE(From(kSta, BlockAckAction::Response(token, 0, Params(4, 64, false), 0)));
  EXPECT_FALSE(ap_->Session(kSta, 5, true)->established);
  ASSERT_TRUE(From(kSta, BlockAckAction::Response(token, 0, Params(5, 64, false), 5000)));
  s = ap_->Session(kSta, 5, true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->established);
  EXPECT_EQ(s->status.value_or(99), 0);
  EXPECT_EQ(s->bufferSize, 64);
  EXPECT_FALSE(s->amsdu);
  EXPECT_EQ(s->timeout, 5000);
  // The station's DELBA as recipient (initiator clear) ends it.
  ASSERT_TRUE(From(kSta, BlockAckAction::Delba(5, false, 37)));
  EXPECT_FALSE(ap_->Session(kSta, 5, true));
  // A declined request ends at the response.
  ap_->SendAddbaRequest(kSta, r);
  ASSERT_TRUE(From(kSta, BlockAckAction::Response(static_cast<uint8_t>(token + 1), 37, Params(5, 16, true), 0)));
  EXPECT_FALSE(ap_->Session(kSta, 5, true));
}

TEST_F(ServingApBlockAckTest, DelbasEndTheSessionOfTheirSideUnlessForged) {
  Answer(ApAnswers::AddbaAnswer::Kind::kAccept);
  ASSERT_TRUE(From(kSta, BlockAckAction::Request(1, Params(0, 32, false), 0, 0)));
  RunUs(1000);
  ap_->SendAddbaRequest(kSta, ApAddbaRequest{});
  ASSERT_TRUE(ap_->Session(kSta, 0, false));
  ASSERT_TRUE(ap_->Session(kSta, 0, true));
  // Forged DELBAs (another transmitter) change nothing; the frame carries that address.
  medium_.ClearCapture();
  const auto forged = ap_->SendDelba(kSta, 0, false, 1, kOther);
  EXPECT_TRUE(std::equal(kOther.begin(), kOther.end(), forged.begin() + 10));
  ap_->SendDelba(kSta, 0, true, 1, kOther);
  EXPECT_TRUE(ap_->Session(kSta, 0, false));
  EXPECT_TRUE(ap_->Session(kSta, 0, true));
  // As recipient (initiator clear) the AP ends its recipient session; the DELBA reads so.
  ap_->SendDelba(kSta, 0, false, 39);
  EXPECT_FALSE(ap_->Session(kSta, 0, false));
  EXPECT_TRUE(ap_->Session(kSta, 0, true));
  const auto sent = ToSta();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[2].Initiator());
  EXPECT_EQ(sent[2].reason, 39);
  EXPECT_EQ(sent[2].Tid(), 0);
  // The station's DELBA as originator ends the AP's recipient session; leaving ends all.
  ASSERT_TRUE(From(kSta, BlockAckAction::Request(2, Params(0, 32, false), 0, 0)));
  RunUs(1000);
  ASSERT_TRUE(From(kSta, BlockAckAction::Delba(0, true, 1)));
  EXPECT_FALSE(ap_->Session(kSta, 0, false));
  EXPECT_TRUE(ap_->Session(kSta, 0, true));
  ap_->SetStationState(kSta, StationState::kAuthenticated);
  EXPECT_FALSE(ap_->Session(kSta, 0, true));
}

TEST_F(ServingApBlockAckTest, QosDataOfASessionIsRecordedInOrderFromTheAgreedStart) {
  Answer(ApAnswers::AddbaAnswer::Kind::kAccept, 8);
  ASSERT_TRUE(From(kSta, BlockAckAction::Request(1, Params(3, 32, false), 0, 4094)));
  RunUs(1000);
  // Another TID keeps arrival order; the session's TID waits for its holes.
  for (uint16_t q : {4095, 1, 4094}) ASSERT_TRUE(Data(3, q));
  ASSERT_TRUE(Data(1, 7));
  EXPECT_EQ(Recorded(), (std::vector<int>{4094, 4095, 7}));
  // 0 is lost: the block-ack request for 2 releases 1 behind it.
  ASSERT_TRUE(Bar(3, 2));
  EXPECT_EQ(Recorded(), (std::vector<int>{4094, 4095, 7, 1}));
  const auto s = ap_->Session(kSta, 3, false);
  ASSERT_TRUE(s && s->window);
  EXPECT_EQ(s->window->Released(), (std::vector<uint16_t>{4094, 4095, 1}));
  EXPECT_EQ(s->window->Start(), 2);
}

}  // namespace
