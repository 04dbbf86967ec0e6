// Direct links through the host: our station and the second station associated with one
// WMM AP; the management software's DLS OIDs, the DLS frames through the AP (the AP's
// relay, the second station's decoder, tshark), the link station and the votes in the
// lower MAC, direct data frames, the link's end, and the host's reading of the indications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/host/dls_indications.h"
#include "platform/sched/sched.h"
#include "sim/air/bss_neighbour.h"
#include "sim/air/tshark.h"
#include "tests/e2e/assoc_fixture.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"
#include "win_driver/upper_mac/security/hsec.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::air::DlsAnswer;
using sim::air::Tshark;
namespace host = platform::ndis::host;

// The request's input is 12 bytes: the peer's address, two zero bytes and the timeout as a
// little-endian 32-bit number. The teardown below takes the six address bytes alone.
constexpr ULONG kDlsRequestOid = 0xFF100129;
constexpr ULONG kDlsTeardownOid = 0xFF100130;
// The address also stands as text in the tshark filter and in kViewLinked, so a change here has to
// be made in those places too.
const sim::air::Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// Lowest byte first whatever the host's byte order: 30 becomes 1E 00 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One associated-to-be station, its AP and a second station on the same medium. Construction only
// prepares them. A test then calls Join, which associates and waits until direct links are
// allowed, before it makes requests. The accessors read the driver's live state, so their results
// change as simulated time is run.
struct DlsStack {
  // A constructor cannot return a failure, so a stack that did not start is left without a
  // neighbour and Join reports its error. A test must therefore check Join, or stack.ok(), before
  // it touches neighbour.
  explicit DlsStack(std::function<void(platform::ndis::ConfigStore&)> more = nullptr) : stack(Options(more)) {
    if (!stack.ok()) return;
    sim::air::ApQos q;
    q.dialect = sim::air::ApQosDialect::kWmm;
    q.count = 1;
    // The AP gets its QoS settings before the station associates, since the association is what
    // decides whether direct links are allowed.
    stack.ap().UpdateConfig([&q](sim::air::ApConfig& a) {
      a.wmm = false;
      a.qos = q;
    });
    neighbour = std::make_unique<sim::air::BssNeighbour>(stack.medium(), stack.ap(), kPeer);
  }
  // Static because it runs in the member initializer, before the stack it configures exists.
  static StackOptions Options(std::function<void(platform::ndis::ConfigStore&)> more) {
    StackOptions o;
    // The function is captured by value because the callback outlives this call. It runs after the
    // defaults so that a test can override them: ViewTwoThroughTheHost turns DlsEnabled back to 0
    // this way.
    o.registry = [more](platform::ndis::ConfigStore& r) {
      r.SetInt("TGeEnableBits", 0x17);
      r.SetInt("DlsEnabled", 1);
      if (more) more(r);
    };
    return o;
  }
  ::testing::AssertionResult Join(const TestCapture* capture = nullptr) {
    if (!stack.ok()) return ::testing::AssertionFailure() << stack.error();
    // Capturing starts before the association, so the file holds the exchange from its first frame
    // on.
    if (capture && !stack.medium().CaptureTo(capture->path())) return ::testing::AssertionFailure() << "capture";
    const NDIS_STATUS status = stack.Associate();
    if (status != NDIS_STATUS_SUCCESS) return ::testing::AssertionFailure() << "association status " << status;
    AssociatedStack::Run(200);
    // Association alone is not enough: in another state, such as kDlsEnabled, the host's request
    // fails. Checking here makes a set-up problem show as such and not as a failed request later.
    if (Qos()->dlsState != kDlsAllowed) return ::testing::AssertionFailure() << "DLS state " << Qos()->dlsState;
    return ::testing::AssertionSuccess();
  }
  QosService* Qos() { return qosOf(scGetService(stack.upper()->services, kQosServiceId)); }
  host::OidResult Private(ULONG oid, const Bytes& data) { return stack.host().PrivateMethod(oid, 2, data, 0, true); }
  host::OidResult Request(uint32_t timeout) {
    // For a timeout of 30 the bytes are the six of the address, 00 00, then 1E 00 00 00.
    return Private(kDlsRequestOid, Bytes(kPeer.begin(), kPeer.end()) + Bytes{0, 0} + Le32(timeout));
  }
  // (code, value) of each DLS indication to the host, in order.
  std::vector<std::pair<uint16_t, uint32_t>> Notices() {
    std::vector<std::pair<uint16_t, uint32_t>> out;
    // Other status indications do not decode and are passed over. The log is read from its start
    // on each call, so the lists a test expects grow as it goes on and include the earlier
    // notices.
    for (const auto& r : stack.host().status_log())
      if (const auto n = host::DecodeDlsIndication(r)) {
        EXPECT_EQ(n->peer, kPeer);
        out.push_back({n->code, n->value});
      }
    return out;
  }
  // The frame is the same whichever way it travels. The driver picks the direct path or the AP,
  // and the tests see which from the neighbour's DirectTaken().
  void SendToPeer(size_t payload) {
    DataFrameSpec d;
    d.sa = stack.own();
    d.da = kPeer;
    d.payload = Ipv4Payload({10, 0, 0, 2}, payload);
    host::SendSpec send;
    send.frame = DataFrame(d);
    stack.host().Send(send);
  }
  // View `view` of the upper MAC's diagnostic OID through the host.
  std::string View(uint32_t view) {
    // The buffer serves both ways: a 16-byte header whose first four bytes carry the view's
    // number, then room for 8192 bytes of text.
    std::vector<uint8_t> request(16 + 8192, 0);
    std::memcpy(request.data(), &view, 4);
    const auto r = stack.host().Issue(NdisRequestQueryInformation, 0xFF40001F, request,
                                      static_cast<ULONG>(request.size()));
    // An answer with nothing after the header gives an empty string. The check also keeps the
    // subtraction below from wrapping round.
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes_written <= 16) return {};
    const char* text = reinterpret_cast<const char*>(r.buffer.data() + 16);
    // The length is bounded by the bytes written, so text that fills the buffer without a
    // terminating zero is not read past its end.
    return std::string(text, strnlen(text, r.bytes_written - 16));
  }
  // Declared before neighbour, and so destroyed after it, because the neighbour is built on this
  // stack's medium and AP.
  AssociatedStack stack;
  std::unique_ptr<sim::air::BssNeighbour> neighbour;
};

TEST(DlsAir, HostRequestLinksSendsDirectAndEndsOnInactivity) {
  const TestCapture capture;
  DlsStack s;
  ASSERT_TRUE(s.Join(&capture));
  const auto request = s.Request(30);
  ASSERT_EQ(request.status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.Qos()->dlsActiveLinkCount == 1; }, 1000));
  // The request went through the AP; the peer decoded it and answered.
  const auto frames = s.neighbour->Dls().Frames();
  ASSERT_GE(frames.size(), 2u);
  ASSERT_TRUE(frames[0].request);
  // The transmitter is the AP while the source in the body is our station, which shows that the
  // request was relayed and not sent straight to the peer.
  EXPECT_EQ(frames[0].transmitter, s.stack.ap().Bssid());
  EXPECT_EQ(frames[0].request->timeout, 30);
  EXPECT_EQ(frames[0].request->source, s.stack.own());
  EXPECT_TRUE(frames[1].sent && frames[1].response && frames[1].response->status == 0);
  using N = std::vector<std::pair<uint16_t, uint32_t>>;
  // With SLS off the link is direct from the start, so the notice of the direct path follows the
  // confirmation at once.
  EXPECT_EQ(s.Notices(), (N{{host::kDlsIndConfirm, 0}, {host::kDlsIndDirect, 1}}));
  // The 30 s timeout is divided into ten ticks of 3 s, and the countdown starts full.
  EXPECT_EQ(s.Qos()->dlsLinks[0].countdown, 10u);

  // Data to the peer goes straight to it.
  s.SendToPeer(100);
  AssociatedStack::Run(50);
  const auto direct = s.neighbour->Dls().DirectTaken();
  ASSERT_EQ(direct.size(), 1u);
  // These are the To DS and From DS bits. With both clear the frame goes from station to station,
  // address 1 is the receiver and address 3 the BSSID.
  EXPECT_EQ(direct[0].frameControl & 0x0300, 0);
  EXPECT_EQ(direct[0].addr1, kPeer);
  EXPECT_EQ(direct[0].addr3, s.stack.ap().Bssid());

  // Ten ticks of 3 s without transmissions: teardown 39 and everything given back.
  AssociatedStack::Run(31000);
  // Ten ticks take 30 s, and the run above leaves one second more for the teardown to reach the
  // peer.
  EXPECT_EQ(s.Qos()->dlsActiveLinkCount, 0);
  const auto after = s.neighbour->Dls().Frames();
  ASSERT_TRUE(after.back().teardown);
  EXPECT_EQ(after.back().teardown->reason, 39);
  // The host hears of the end of the direct path before the teardown is confirmed.
  EXPECT_EQ(s.Notices(), (N{{host::kDlsIndConfirm, 0},
                            {host::kDlsIndDirect, 1},
                            {host::kDlsIndDirect, 0},
                            {host::kDlsIndTeardownConfirm, 0}}));
  // A result of 0 from rfind with start position 0 means the description begins with this text. It
  // also requires the teardown's confirmation to be the newest entry of the whole status log.
  EXPECT_EQ(host::DescribeDlsIndication(s.stack.host().status_log().back()).rfind("DLS teardown confirm", 0), 0u);
  EXPECT_TRUE(dlsIsNull(s.Qos()->vowRequests[0].peer));

  // The checks above do not need tshark. Where it is not installed the test ends here and still
  // passes.
  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(), {"wlan.fc.ds", "wlan.da"}, "wlan.fc.type == 2 && wlan.da == " +
                                                                                 std::string("02:00:00:00:00:42"));
  ASSERT_FALSE(rows.empty());
  // Base 0 lets stoul take the field in hexadecimal with a 0x prefix or in decimal. Zero again
  // means neither To DS nor From DS.
  EXPECT_EQ(std::stoul(rows[0][0], nullptr, 0), 0u);
}

TEST(DlsAir, PeerAnswersAndRequests) {
  struct Case {
    DlsAnswer answer;
    uint32_t value;
  } cases[] = {{DlsAnswer::kDecline, 9}, {DlsAnswer::kSilent, 4}};
  // Each answer gets a new stack, so that no link state or notice is carried over from the case
  // before.
  for (const Case& k : cases) {
    DlsStack s;
    ASSERT_TRUE(s.Join());
    s.neighbour->Dls().SetAnswer(k.answer);
    ASSERT_EQ(s.Request(30).status, NDIS_STATUS_SUCCESS);
    // Long enough for the silent peer: the default response timeout of 1000 TU is 1.024 s, so the
    // failure has been reported by 1.5 s.
    AssociatedStack::Run(1500);
    const auto n = s.Notices();
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back(), (std::pair<uint16_t, uint32_t>{host::kDlsIndConfirm, k.value}));
    EXPECT_EQ(s.Qos()->dlsActiveLinkCount, 0);
  }
  // The AP answers the request itself.
  for (const auto& [status, value] : {std::pair<uint16_t, uint32_t>{48, 6}, {49, 7}, {50, 8}}) {
    DlsStack s;
    ASSERT_TRUE(s.Join());
    sim::air::ApDlsSettings a;
    // The AP refuses with this status, and the host gets the driver's own value for it: 48 gives
    // 6, 49 gives 7 and 50 gives 8.
    a.answer = status;
    s.stack.ap().SetDlsSettings(a);
    ASSERT_EQ(s.Request(30).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(100);
    ASSERT_FALSE(s.Notices().empty());
    EXPECT_EQ(s.Notices().back(), (std::pair<uint16_t, uint32_t>{host::kDlsIndConfirm, value}));
    // The peer saw no frame, so the refusal came from the AP and not from the other station.
    EXPECT_TRUE(s.neighbour->Dls().Frames().empty());
  }
  // The peer's request is accepted (no result for the host); its teardown ends the link
  // and lets a new host request start.
  DlsStack s;
  ASSERT_TRUE(s.Join());
  // Here the peer opens the link, so the host gets a direct-path notice but no confirmation.
  s.neighbour->Dls().Request(s.stack.own(), 0);
  AssociatedStack::Run(100);
  EXPECT_EQ(s.Qos()->dlsActiveLinkCount, 1);
  s.neighbour->Dls().Teardown(s.stack.own(), 36);
  AssociatedStack::Run(100);
  EXPECT_EQ(s.Qos()->dlsActiveLinkCount, 0);
  using N = std::vector<std::pair<uint16_t, uint32_t>>;
  // The link's end from SLS, then the peer's teardown of a link the host did not ask for.
  EXPECT_EQ(s.Notices(), (N{{host::kDlsIndDirect, 1}, {host::kDlsIndDirect, 0}, {host::kDlsIndDirect, 0}}));
  // This request can succeed only if the peer's teardown gave the link's slot back.
  ASSERT_EQ(s.Request(30).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  EXPECT_EQ(s.Notices().back(), (std::pair<uint16_t, uint32_t>{host::kDlsIndDirect, 1}));
}

// The AP ends the association: the link down tears the link down, its pairs and votes
// given back, the host told.
TEST(DlsAir, LinkDownTearsTheLinkDown) {
  DlsStack s;
  ASSERT_TRUE(s.Join());
  ASSERT_EQ(s.Request(30).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.Qos()->dlsActiveLinkCount == 1; }, 1000));
  s.stack.ap().SendDeauthentication(s.stack.own(), 15);
  // The limit is generous because the driver must first notice the lost association. The run ends
  // as soon as the count reaches zero.
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.Qos()->dlsActiveLinkCount == 0; }, 12000));
  AssociatedStack::Run(100);
  EXPECT_NE(s.Qos()->dlsState, kDlsAllowed);
  // The count alone could reach zero with an address left behind, so each slot is checked for the
  // null address as well.
  for (const DlsLinkSlot& l : s.Qos()->dlsLinks) EXPECT_TRUE(dlsIsNull(l.peer));
  using N = std::vector<std::pair<uint16_t, uint32_t>>;
  EXPECT_EQ(s.Notices(), (N{{host::kDlsIndConfirm, 0},
                            {host::kDlsIndDirect, 1},
                            {host::kDlsIndDirect, 0},
                            {host::kDlsIndTeardownConfirm, 0}}));
}

// A TKIP or CCMP network: the link comes up, DLS stays ENABLED and the host's request fails.
TEST(DlsAir, TkipOrCcmpNetworkNeverAllowsDirectLinks) {
  for (uint32_t cipher : {2u, 4u}) {
    DlsStack s;
    ASSERT_TRUE(s.stack.ok());
    // The scan comes first because it creates the table entry for the AP, whose ciphers are then
    // rewritten. Scan and Attempt are called separately to leave room for that change between
    // them.
    ASSERT_EQ(s.stack.Scan(), NDIS_STATUS_SUCCESS);
    {
      Mib* mib = s.stack.upper()->mib;
      MibLockRequest lock{};
      // The request names the BSS table alone, and the field pointer fetched below is used only
      // while that lock is held.
      lock.bssTable = mib->bssTable;
      ASSERT_EQ(imibAquireTblLock(mib, &lock), NDIS_STATUS_SUCCESS);
      const MibBssKey key = AssociatedStack::Key();
      void* field = nullptr;
      ASSERT_EQ(mibBssTblGetFieldByBssKey(mib->bssTable, kBssFieldSecurity, &key, &field), NDIS_STATUS_SUCCESS);
      auto* security = static_cast<BssSecurityRecord*>(field);
      security->pairwiseCipher = security->groupCipher = cipher;
      imibReleaseTblLock(mib, &lock);
    }
    ASSERT_EQ(s.stack.Attempt(), NDIS_STATUS_SUCCESS);
    // Join cannot be used here, since it counts any state but kDlsAllowed as a failure.
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.stack.Associated(); }, 2000)) << cipher;
    AssociatedStack::Run(500);
    // Half a second after the association the state has still not moved on to allowed.
    EXPECT_EQ(s.Qos()->dlsState, kDlsEnabled) << cipher;
    EXPECT_NE(s.Request(30).status, NDIS_STATUS_SUCCESS) << cipher;
  }
}

TEST(DlsAir, SmartLinkMeasuresThroughTheSnifferAndStartsThroughTheAp) {
  DlsStack s([](platform::ndis::ConfigStore& r) { r.SetInt("SlsEnabled", 1); });
  ASSERT_TRUE(s.Join());
  ASSERT_EQ(s.Request(30).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  ASSERT_EQ(s.Qos()->dlsActiveLinkCount, 1);
  // The link is under SLS's control but not forced. With SLS off the same request gives a forced
  // link, as kViewLinked shows.
  EXPECT_EQ(s.Qos()->slsLinkCount, 1u);
  EXPECT_EQ(s.Qos()->slsForcedLinkCount, 0u);
  // The smart sniffer holds the link's three pairs for requester 1.
  auto* lq = reinterpret_cast<LinkQualityService*>(scGetService(s.stack.lower()->services, 9));
  ASSERT_NE(lq, nullptr);
  EXPECT_EQ(lq->sniffer.requesterLinks[1], 3);
  // Its reports (every 200 ms) find too little AP traffic: frames keep going through the AP.
  AssociatedStack::Run(1000);
  // Five reports have passed without enough traffic for a decision, so this frame still goes
  // through the AP.
  s.SendToPeer(100);
  AssociatedStack::Run(50);
  EXPECT_TRUE(s.neighbour->Dls().DirectTaken().empty());
  for (const SlsLinkRecord& r : s.Qos()->slsLinks)
    if (r.inUse) EXPECT_EQ(r.state, kSlsInitial);
  using N = std::vector<std::pair<uint16_t, uint32_t>>;
  // No direct-path notice yet: with SLS on it waits for a decision, whereas with SLS off it
  // follows the confirmation.
  EXPECT_EQ(s.Notices(), (N{{host::kDlsIndConfirm, 0}}));
  // The link's end removes the pairs.
  ASSERT_EQ(s.Private(kDlsTeardownOid, Bytes(kPeer.begin(), kPeer.end())).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  EXPECT_EQ(lq->sniffer.requesterLinks[1], 0);
  EXPECT_EQ(s.Qos()->slsLinkCount, 0u);
}

// Data to the peer through the AP, none direct: past 8,000 AP bytes a report the direct path is
// probed for ten reports (one every 200 ms), then the AP path is chosen.
TEST(DlsAir, SmartLinkProbesAnUnmeasuredDirectPathThenChoosesTheAp) {
  DlsStack s([](platform::ndis::ConfigStore& r) { r.SetInt("SlsEnabled", 1); });
  ASSERT_TRUE(s.Join());
  ASSERT_EQ(s.Request(30).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  ASSERT_EQ(s.Qos()->slsLinkCount, 1u);
  // SLS does not fill its slots from the first one up (kViewLinked has the link in slot 3), so the
  // record is searched for on each call. The first slot is returned when none is in use, which
  // keeps the reference valid.
  auto record = [&]() -> const SlsLinkRecord& {
    for (const SlsLinkRecord& r : s.Qos()->slsLinks)
      if (r.inUse) return r;
    return s.Qos()->slsLinks[0];
  };
  // Below 8,000 AP bytes a report: no decision, frames stay through the AP.
  for (int i = 0; i < 6; i++) {
    s.SendToPeer(1000);
    AssociatedStack::Run(5);
  }
  // Two report periods, so that these bytes have been counted and do not add to the next batch.
  AssociatedStack::Run(400);
  EXPECT_EQ(record().state, kSlsInitial);
  EXPECT_EQ(record().useDirect, 0);
  EXPECT_TRUE(s.neighbour->Dls().DirectTaken().empty());
  // Twelve payloads within about 60 ms bring 12,000 bytes, past the mark when they fall into one
  // report.
  for (int i = 0; i < 12; i++) {
    s.SendToPeer(1000);
    AssociatedStack::Run(5);
  }
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return record().state == kSlsTmpDirect; }, 1000));
  EXPECT_EQ(record().useDirect, 1);
  using N = std::vector<std::pair<uint16_t, uint32_t>>;
  // Frames go direct during the probe, but the host is not told, because nothing has been decided
  // yet.
  EXPECT_EQ(s.Notices(), (N{{host::kDlsIndConfirm, 0}}));
  const int64_t probing = ::sched::Now();
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return record().state != kSlsTmpDirect; }, 3000));
  // The first report started the probe; nine more end it.
  EXPECT_NEAR(double(::sched::Now() - probing) / 10000, 1800, 100);
  EXPECT_EQ(record().state, kSlsWorking);
  EXPECT_EQ(record().useDirect, 0);
  // The decision is announced even though it names the AP path the link began with.
  EXPECT_EQ(s.Notices(), (N{{host::kDlsIndConfirm, 0}, {host::kDlsIndDirect, 0}}));
}

// View 2 with DLS off, and with one link the host asked for (SLS off: forced).
constexpr char kViewOff[] = R"golden(
DMA devices
#        Peer                State           Timeout(s)
================================================================
0: 00:00:00:00:00:00    UNREGISTERED          0
1: 00:00:00:00:00:00    UNREGISTERED          0
2: 00:00:00:00:00:00    UNREGISTERED          0
3: 00:00:00:00:00:00    UNREGISTERED          0
DLS links (Active=0 Response Timeout=0) State=INITIALIZED
DLS test (Refused=00:00:00:00:00:00, SLS Not Forced)
DLS tune (Timeout Tics=0)

DLS links
#        Peer                State           RespTO(TU)  Timeout(s)  Countdown
================================================================
0: 00:00:00:00:00:00        INACTIVE          0          0          0
1: 00:00:00:00:00:00        INACTIVE          0          0          0
2: 00:00:00:00:00:00        INACTIVE          0          0          0
3: 00:00:00:00:00:00        INACTIVE          0          0          0
SLS: Enabled=FALSE Enabled-on-Recipient=FALSE (DLS links=0 forced=0)

SLS decisions
#        Peer                Where                 Mode    Activity           State   STA1->AP STA1->STA2
=================================================================
0  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0
1  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0
2  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0
3  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0

Registry Key                   Value
=========================
DlsEnabled                    0       FALSE
DlsResponseTimeout         1000 TU        
DlsTimeoutCounter            10 times     
SlsEnabled                    0       FALSE
SlsEnabledOnRecipient          0       FALSE
SlsForcedToDirect             0       FALSE
SlsDecisionPeriod            20 sec       
)golden";
// Compared byte for byte, including the line break after the opening parenthesis and the blanks at
// the ends of the registry rows, so an editor that strips trailing blanks breaks the test. The one
// link stands in slot 0 of the DLS tables but in slot 3 of the SLS table.
constexpr char kViewLinked[] = R"golden(
DMA devices
#        Peer                State           Timeout(s)
================================================================
0: 02:00:00:00:00:42      REGISTERED         30
1: 00:00:00:00:00:00    UNREGISTERED          0
2: 00:00:00:00:00:00    UNREGISTERED          0
3: 00:00:00:00:00:00    UNREGISTERED          0
DLS links (Active=1 Response Timeout=500) State=ALLOWED
DLS test (Refused=00:00:00:00:00:00, SLS Forced)
DLS tune (Timeout Tics=10)

DLS links
#        Peer                State           RespTO(TU)  Timeout(s)  Countdown
================================================================
0: 02:00:00:00:00:42     ESTABLISHED        500         30         10
1: 00:00:00:00:00:00        INACTIVE          0          0          0
2: 00:00:00:00:00:00        INACTIVE          0          0          0
3: 00:00:00:00:00:00        INACTIVE          0          0          0
SLS: Enabled=FALSE Enabled-on-Recipient=FALSE (DLS links=1 forced=1)

SLS decisions
#        Peer                Where                 Mode    Activity           State   STA1->AP STA1->STA2
=================================================================
0  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0
1  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0
2  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0
3  02:00:00:00:00:42          Direct     Forced     Active         INITIAL          0          0

Registry Key                   Value
=========================
DlsEnabled                    1        TRUE
DlsResponseTimeout          500 TU        
DlsTimeoutCounter            10 times     
SlsEnabled                    0       FALSE
SlsEnabledOnRecipient          0       FALSE
SlsForcedToDirect             0       FALSE
SlsDecisionPeriod            20 sec       
)golden";

TEST(DlsAir, ViewTwoThroughTheHost) {
  DlsStack off([](platform::ndis::ConfigStore& r) {
    r.SetInt("DlsEnabled", 0);
    r.SetInt("DiagnosticsEnabled", 1);
  });
  // Associate is called directly because with DLS off the state stays INITIALIZED, which Join
  // would report as a failure.
  ASSERT_EQ(off.stack.Associate(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(off.View(2), kViewOff);
  DlsStack on([](platform::ndis::ConfigStore& r) {
    r.SetInt("DiagnosticsEnabled", 1);
    // A value other than the default 1000 shows that the registry setting reaches both the link's
    // row and the list of keys.
    r.SetInt("DlsResponseTimeout", 500);
  });
  ASSERT_TRUE(on.Join());
  ASSERT_EQ(on.Request(30).status, NDIS_STATUS_SUCCESS);
  // Much shorter than a tick of 3 s, so the countdown in the expected text is still 10.
  AssociatedStack::Run(100);
  EXPECT_EQ(on.View(2), kViewLinked);
}

}  // namespace
}  // namespace e2e
