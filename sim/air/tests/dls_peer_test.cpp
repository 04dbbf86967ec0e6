// Direct links on the simulated air: the DLS codec, the second station's answers, its own
// requests and teardowns and its direct data, and the serving AP's relay and own answers.
#include <gtest/gtest.h>

#include <memory>

#include "platform/sched/sched.h"
#include "sim/air/bss_neighbour.h"
#include "sim/air/dls_frames.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace {

using namespace sim::air;

const Mac kSta = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const Mac kNeighbour = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
// No station is ever added under kAbsent, which serves as an unknown destination. kStranger below
// is only ever a source or transmitter that the AP was not told about.
const Mac kAbsent = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const Mac kStranger = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr uint16_t kChannel = 6;

// Twelve rates, four more than one Supported Rates element holds, so encoding must split them 8
// and 4. The tests also expect this same list, in this order, from the neighbour.
const std::vector<uint8_t> kOwnRates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

// Moves the clock in a single step and then runs what is pending. Replies that are scheduled
// rather than sent at once show up only after this.
void RunUs(uint64_t us) {
  ::sched::AdvanceUs(us);
  ::sched::RunPending();
}

// Our station on the medium: records what is addressed to it.
class Station : public Peer {
 public:
  Mac Address() const override { return kSta; }
  // Stores a whole copy of the frame, header included. Nothing here empties the list, so a test
  // that counts frames from a later point must clear it first.
  bool Receive(const std::vector<uint8_t>& frame) override {
    frames.push_back(frame);
    return true;
  }
  // The DLS bodies it took, with the transmitter of each.
  std::vector<std::pair<Mac, std::vector<uint8_t>>> DlsBodies() const {
    std::vector<std::pair<Mac, std::vector<uint8_t>>> out;
    // The length check comes first so that byte 24, the category after the 24-byte header, can be
    // read. The 0xFC mask drops the version bits, leaving 0xD0 for a management action frame.
    for (const auto& f : frames)
      if (f.size() > 24 && (f[0] & 0xFC) == 0xD0 && f[24] == kDlsCategory) {
        // Bytes 10 to 15 are the second address, the transmitter. It is the BSSID for a relayed
        // body, even though the body itself names another station as source.
        Mac from{};
        std::copy(f.begin() + 10, f.begin() + 16, from.begin());
        out.push_back({from, std::vector<uint8_t>(f.begin() + 24, f.end())});
      }
    return out;
  }
  std::vector<std::vector<uint8_t>> frames;
};

// Puts a serving AP, our station and a neighbour on one channel. Tests send with FromSta, then
// compare three records: what the station took, what the neighbour took or sent, and what the AP
// heard.
class DlsAirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::sched::Reset();
    ApConfig c;
    c.channel = kChannel;
    ap_ = std::make_unique<ServingAp>(medium_, c);
    ap_->StopBeaconing();
    // Without this the AP ignores our DLS frames altogether, as the test with a merely
    // authenticated station shows.
    ap_->SetStationState(kSta, StationState::kAssociated);
    medium_.Add(kChannel, &sta_);
    neighbour_ = std::make_unique<BssNeighbour>(medium_, *ap_, kNeighbour);
  }
  // Undoes SetUp in reverse. The neighbour was built on the AP, so it goes first. The station must
  // leave the medium explicitly, since the medium was given its address and sta_, declared later,
  // is destroyed before medium_.
  void TearDown() override {
    neighbour_.reset();
    medium_.Remove(&sta_);
    ap_.reset();
  }
  Mac Bssid() { return ap_->Bssid(); }
  // A DLS body from our station to `to` (the AP unless given), with transmitter `from`.
  void FromSta(const std::vector<uint8_t>& body, std::optional<Mac> to = {}, Mac from = kSta) {
    Frame80211 f;
    f.frameControl = 0x00D0;
    f.addr1 = to.value_or(Bssid());
    f.addr2 = from;
    // The third address stays the BSSID even when `to` names the neighbour directly, so only the
    // first two addresses tell a direct frame from one through the AP.
    f.addr3 = Bssid();
    f.body = body;
    medium_.Send(kChannel, 0x0D, Build(f));
    // Five simulated milliseconds let the relay and any reply finish, so callers can check results
    // as soon as this returns.
    RunUs(5000);
  }
  // Builds the body only; FromSta sends it. The source is always kSta, and the default timeout of
  // 30 is the one expected later in the link record.
  std::vector<uint8_t> RequestFromSta(const Mac& to, uint16_t timeout = 30) {
    return EncodeDlsRequest({to, kSta, 0x0200, timeout, DlsRatesElements({0x82, 0x84, 0x0C, 0x18})});
  }

  Medium medium_;
  std::unique_ptr<ServingAp> ap_;
  Station sta_;
  std::unique_ptr<BssNeighbour> neighbour_;
};

// ---- Codec ----------------------------------------------------------------------------

TEST(DlsCodecTest, BodiesRoundTripInTheStandardLayouts) {
  const DlsRequest r{kNeighbour, kSta, 0x0200, 30, DlsRatesElements(kOwnRates)};
  const std::vector<uint8_t> body = EncodeDlsRequest(r);
  // The fixed part is category, action, two addresses, capability and timeout: 1+1+6+6+2+2 = 18.
  // Eight rates add 2+8 = 10 and the other four add 2+4 = 6, which puts the second element at
  // 18+10 = 28.
  ASSERT_EQ(body.size(), 18u + 10 + 6);
  EXPECT_EQ((std::vector<uint8_t>(body.begin(), body.begin() + 2)), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(body[16], 30);  // timeout after the capability
  EXPECT_EQ(body[18], kDlsIeRates);
  EXPECT_EQ(body[19], 8);
  EXPECT_EQ(body[28], kDlsIeExtendedRates);
  EXPECT_EQ(body[29], 4);
  auto back = DecodeDlsRequest(body.data(), body.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->destination, kNeighbour);
  EXPECT_EQ(back->source, kSta);
  EXPECT_EQ(back->capability, 0x0200);
  EXPECT_EQ(DlsRatesOf(back->elements), kOwnRates);

  // A non-zero status ends the body after category, action, status and two addresses: 1+1+2+12 =
  // 16. The capability and element passed in are left out.
  const std::vector<uint8_t> declined = EncodeDlsResponse({37, kNeighbour, kSta, 0x0200, {1, 1, 0x82}});
  EXPECT_EQ(declined.size(), 16u);  // no capability, no rates
  const std::vector<uint8_t> accepted = EncodeDlsResponse({0, kNeighbour, kSta, 0x0200, {1, 1, 0x82}});
  // Success adds the two-byte capability and the three-byte element: 16+2+3 = 21.
  EXPECT_EQ(accepted.size(), 21u);
  auto response = DecodeDlsResponse(accepted.data(), accepted.size());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->destination, kNeighbour);
  EXPECT_EQ(response->source, kSta);
  EXPECT_EQ(response->elements, (std::vector<uint8_t>{1, 1, 0x82}));

  const std::vector<uint8_t> teardown = EncodeDlsTeardown({kNeighbour, kSta, 39});
  // Destination comes before source, and the reason is little-endian, so 39 is sent as 39, 0.
  EXPECT_EQ(teardown, (std::vector<uint8_t>{2, 2, 0x02, 0, 0, 0, 0, 0x42, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 39, 0}));
}

TEST(DlsCodecTest, ShortBodiesAndOtherKindsDoNotDecode) {
  const std::vector<uint8_t> request = EncodeDlsRequest({kNeighbour, kSta, 0, 30, {}});
  // With no elements the body is exactly 18 bytes, so 17 cuts the timeout in half.
  EXPECT_FALSE(DecodeDlsRequest(request.data(), 17));
  // The length would do for either decoder; the action octet is what makes them refuse a request.
  EXPECT_FALSE(DecodeDlsResponse(request.data(), request.size()));
  EXPECT_FALSE(DecodeDlsTeardown(request.data(), request.size()));
  // A successful response needs its capability field; a refusal does not.
  const std::vector<uint8_t> accepted = EncodeDlsResponse({0, kNeighbour, kSta, 0, {}});
  // A success without elements is 18 bytes, so 17 leaves half a capability field.
  EXPECT_FALSE(DecodeDlsResponse(accepted.data(), 17));
  const std::vector<uint8_t> refused = EncodeDlsResponse({38, kNeighbour, kSta, 0, {}});
  EXPECT_TRUE(DecodeDlsResponse(refused.data(), 16));
  const std::vector<uint8_t> teardown = EncodeDlsTeardown({kNeighbour, kSta, 36});
  // A teardown is 16 bytes; at 15 the high byte of the reason is gone.
  EXPECT_FALSE(DecodeDlsTeardown(teardown.data(), 15));
  // An element claiming more than remains.
  EXPECT_FALSE(DlsRatesOf({1, 4, 0x82, 0x84}));
}

// ---- The second station answering ---------------------------------------------------------

struct AnswerCase {
  const char* name;
  DlsAnswer answer;
  std::optional<uint16_t> status;  // none: no response at all
  // Whether the neighbour still holds a link record for our station once the exchange is over.
  bool linked;
};

class DlsAnswerTest : public DlsAirTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DlsAnswerTest, ARelayedRequestIsAnsweredThroughTheAp) {
  const AnswerCase& c = GetParam();
  // The answer has to be set before the request goes out, because FromSta runs the exchange to its
  // end.
  neighbour_->Dls().SetAnswer(c.answer);
  const std::vector<uint8_t> request = RequestFromSta(kNeighbour);
  FromSta(request);
  // The AP relayed the body unchanged, from its BSSID.
  const std::vector<DlsPeerFrame> taken = neighbour_->Dls().Frames();
  // A lower bound, since the record also takes in frames the neighbour sends, marked by `sent`.
  // The request is the first entry either way.
  ASSERT_GE(taken.size(), 1u);
  EXPECT_FALSE(taken[0].sent);
  EXPECT_EQ(taken[0].transmitter, Bssid());
  EXPECT_EQ(taken[0].body, request);
  const auto heard = ap_->DlsHeard();
  // The neighbour's response passes through the AP as well, so there may be a second entry after
  // the request.
  ASSERT_GE(heard.size(), 1u);
  EXPECT_EQ(heard[0].relayedTo, kNeighbour);

  const auto bodies = sta_.DlsBodies();
  if (!c.status) {
    EXPECT_TRUE(bodies.empty());
  } else {
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].first, Bssid());
    auto r = DecodeDlsResponse(bodies[0].second.data(), bodies[0].second.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, *c.status);
    // A response repeats the addresses of the request without swapping them: destination is still
    // the neighbour, although the frame travels to kSta.
    EXPECT_EQ(r->destination, kNeighbour);
    EXPECT_EQ(r->source, kSta);
    if (*c.status == 0) {
      EXPECT_EQ(r->capability, 0x0200);
      EXPECT_EQ(DlsRatesOf(r->elements), kOwnRates);
    } else {
      EXPECT_EQ(bodies[0].second.size(), 16u);
    }
  }
  auto link = neighbour_->Dls().Link(kSta);
  EXPECT_EQ(link.has_value(), c.linked);
  if (link) {
    EXPECT_TRUE(link->established);
    // The request came from our station, so the neighbour is the answering side.
    EXPECT_FALSE(link->initiator);
    EXPECT_EQ(link->timeout, 30);
  }
}

// The name becomes the test's suffix, so it must be letters and digits only. Declining sends a
// response but keeps no link; silence leaves neither.
INSTANTIATE_TEST_SUITE_P(Answers, DlsAnswerTest,
                         ::testing::Values(AnswerCase{"Accept", DlsAnswer::kAccept, 0, true},
                                           AnswerCase{"Decline", DlsAnswer::kDecline, 37, false},
                                           AnswerCase{"Silent", DlsAnswer::kSilent, std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DlsAirTest, OnlyFramesRelayedByTheApAreActedOn) {
  // Straight from a stranger, or from our station without the AP: recorded, unanswered.
  Frame80211 f;
  f.frameControl = 0x00D0;
  f.addr1 = kNeighbour;
  f.addr2 = kStranger;
  f.addr3 = Bssid();
  f.body = EncodeDlsRequest({kNeighbour, kStranger, 0, 30, DlsRatesElements({0x82})});
  medium_.Send(kChannel, 0x0D, Build(f));
  // The body is a good request, but its transmitter is kSta rather than the BSSID, which is enough
  // to leave it unanswered.
  FromSta(RequestFromSta(kNeighbour), kNeighbour);
  RunUs(5000);
  const auto frames = neighbour_->Dls().Frames();
  // Two entries, neither marked as sent: both frames were recorded and no reply was made.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].sent);
  EXPECT_FALSE(frames[1].sent);
  EXPECT_TRUE(neighbour_->Dls().Links().empty());
  EXPECT_TRUE(sta_.DlsBodies().empty());
}

// ---- The serving AP -----------------------------------------------------------------------

struct ApAnswerCase {
  const char* name;
  // The status the AP is told to give for any request. When empty, the AP decides by destination.
  std::optional<uint16_t> setting;
  Mac destination;
  uint16_t status;
};

class DlsApAnswerTest : public DlsAirTest, public ::testing::WithParamInterface<ApAnswerCase> {};

TEST_P(DlsApAnswerTest, TheApAnswersARequestItselfAndRelaysNothing) {
  const ApAnswerCase& c = GetParam();
  ap_->SetDlsSettings({c.setting, 500});
  FromSta(RequestFromSta(c.destination));
  // Nothing at the neighbour shows that the AP answered instead of relaying, even where the
  // destination is present.
  EXPECT_TRUE(neighbour_->Dls().Frames().empty());
  const auto bodies = sta_.DlsBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].first, Bssid());
  auto r = DecodeDlsResponse(bodies[0].second.data(), bodies[0].second.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->destination, c.destination);
  EXPECT_EQ(r->source, kSta);
  EXPECT_EQ(bodies[0].second.size(), 16u);
  const auto heard = ap_->DlsHeard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].answered, c.status);
  EXPECT_FALSE(heard[0].relayedTo);
}

// The first three name a present neighbour, which would get the request relayed if no status were
// set. The last sets none and still ends in 49, because kAbsent is not in the network.
INSTANTIATE_TEST_SUITE_P(Statuses, DlsApAnswerTest,
                         ::testing::Values(ApAnswerCase{"NotAllowed", 48, kNeighbour, 48},
                                           ApAnswerCase{"NotPresent", 49, kNeighbour, 49},
                                           ApAnswerCase{"NotQos", 50, kNeighbour, 50},
                                           ApAnswerCase{"UnknownDestination", std::nullopt, kAbsent, 49}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DlsAirTest, TheApTakesDlsFramesOnlyFromAssociatedStations) {
  // Takes back the association made in SetUp. The request is then not even recorded, let alone
  // relayed.
  ap_->SetStationState(kSta, StationState::kAuthenticated);
  FromSta(RequestFromSta(kNeighbour));
  EXPECT_TRUE(ap_->DlsHeard().empty());
  EXPECT_TRUE(neighbour_->Dls().Frames().empty());
}

// ---- The second station's own requests, teardowns and data --------------------------------

TEST_F(DlsAirTest, ItsOwnRequestWaitsForTheRelayedResponse) {
  const std::vector<uint8_t> sent = neighbour_->Dls().Request(kSta, 30);
  RunUs(5000);
  auto bodies = sta_.DlsBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Request returns the body it sent, so equality here shows that the AP passed it on unchanged.
  EXPECT_EQ(bodies[0].second, sent);
  auto r = DecodeDlsRequest(sent.data(), sent.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->destination, kSta);
  EXPECT_EQ(r->source, kNeighbour);
  EXPECT_EQ(r->timeout, 30);
  EXPECT_EQ(DlsRatesOf(r->elements), kOwnRates);
  auto link = neighbour_->Dls().Link(kSta);
  ASSERT_TRUE(link);
  // The link record exists from the moment of asking and stays unestablished until a response
  // arrives.
  EXPECT_FALSE(link->established);
  EXPECT_TRUE(link->initiator);

  // A response naming another initiator changes nothing; ours establishes it.
  FromSta(EncodeDlsResponse({0, kSta, kStranger, 0x0200, DlsRatesElements({0x82})}));
  EXPECT_FALSE(neighbour_->Dls().Link(kSta)->established);
  FromSta(EncodeDlsResponse({0, kSta, kNeighbour, 0x0200, DlsRatesElements({0x82})}));
  // `link` is a copy taken earlier, so it has to be fetched again to see the change.
  link = neighbour_->Dls().Link(kSta);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->established);
  EXPECT_EQ(link->status, 0);

  // A refused request is forgotten.
  neighbour_->Dls().Teardown(kSta, kDlsReasonLeaving);
  // The teardown before this removed the established link, so the refusal below acts on a fresh
  // pending request.
  neighbour_->Dls().Request(kSta, 30);
  RunUs(5000);
  FromSta(EncodeDlsResponse({37, kSta, kNeighbour, 0, {}}));
  EXPECT_FALSE(neighbour_->Dls().Link(kSta));
}

TEST_F(DlsAirTest, TeardownsEitherWayEndTheLink) {
  // No answer was set, so this relies on the neighbour accepting by default.
  FromSta(RequestFromSta(kNeighbour));
  ASSERT_TRUE(neighbour_->Dls().Link(kSta));
  FromSta(EncodeDlsTeardown({kNeighbour, kSta, kDlsReasonTimeout}));
  EXPECT_FALSE(neighbour_->Dls().Link(kSta));
  EXPECT_EQ(ap_->DlsHeard().back().relayedTo, kNeighbour);

  FromSta(RequestFromSta(kNeighbour));
  ASSERT_TRUE(neighbour_->Dls().Link(kSta));
  // Drops the earlier response, so that the teardown is the only body counted below.
  sta_.frames.clear();
  neighbour_->Dls().Teardown(kSta, kDlsReasonDeclined);
  RunUs(5000);
  EXPECT_FALSE(neighbour_->Dls().Link(kSta));
  const auto bodies = sta_.DlsBodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto t = DecodeDlsTeardown(bodies[0].second.data(), bodies[0].second.size());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->destination, kSta);
  EXPECT_EQ(t->source, kNeighbour);
  EXPECT_EQ(t->reason, kDlsReasonDeclined);
}

TEST_F(DlsAirTest, DirectDataGoesStationToStationAndIsRecorded) {
  const std::vector<uint8_t> out = neighbour_->Dls().SendDirect(kSta, 100, 5);
  // Checked without running the clock: the frame is delivered within the call to SendDirect.
  ASSERT_EQ(sta_.frames.size(), 1u);
  const std::vector<uint8_t>& f = sta_.frames[0];
  EXPECT_EQ(f, out);
  EXPECT_EQ(f[1] & 0x03, 0);  // ToDS and FromDS clear
  EXPECT_EQ(Mac(std::array<uint8_t, 6>{f[4], f[5], f[6], f[7], f[8], f[9]}), kSta);
  EXPECT_EQ(Mac(std::array<uint8_t, 6>{f[10], f[11], f[12], f[13], f[14], f[15]}), kNeighbour);
  EXPECT_EQ(Mac(std::array<uint8_t, 6>{f[16], f[17], f[18], f[19], f[20], f[21]}), Bssid());
  EXPECT_EQ(neighbour_->Dls().DirectSent().size(), 1u);

  // Our station's direct frame is the link side's; a frame through the AP is not.
  Frame80211 d;
  d.frameControl = kFcData;
  d.addr1 = kNeighbour;
  d.addr2 = kSta;
  d.addr3 = Bssid();
  d.body = SnapBody(0x0800, 40);
  medium_.Send(kChannel, 0x0D, Build(d));
  // With FromDS set the transmitter becomes the BSSID and the original source moves to the third
  // address. That is why both are rewritten before the second send.
  d.frameControl = kFcData | kFcFromDs;
  d.addr2 = Bssid();
  d.addr3 = kSta;
  // Read after the direct frame, so the rise of one belongs to the AP's frame alone.
  const size_t before = neighbour_->ReceivedFromAp();
  medium_.Send(kChannel, 0x0D, Build(d));
  const auto taken = neighbour_->Dls().DirectTaken();
  // Two data frames reached the neighbour but only the one without DS bits is listed here.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].addr1, kNeighbour);
  EXPECT_EQ(taken[0].addr2, kSta);
  EXPECT_EQ(taken[0].addr3, Bssid());
  EXPECT_EQ(neighbour_->ReceivedFromAp(), before + 1);
}

}  // namespace
