// Direct links on a running adapter: slots, states and timers, the action frames, the
// host's OIDs and indications, smart link selection and view 2.
#include "platform/sched/sched.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"
#include "win_driver/upper_mac/qos/tests/hqos_ts_fixture.h"
#include "win_driver/upper_mac/security/hsec.h"

namespace hqos_test {
namespace {

// The last byte, 8, sets this address apart from the other peer, which the view prints as
// 02:00:00:00:00:07. Tests use it for a second link, a refused station or a competing request.
inline const UCHAR kPeer2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x08};
// Basic CCK 1 and 2 Mbit/s, every rate supported.
constexpr ULONG kOperationalRates = 0x0FFF0300;
// A supported-rates element: id 1, length 4, then rates in units of 500 kbit/s with the top bit
// marking a basic rate. 0x82 is basic 2 × 500 kbit/s = 1 Mbit/s and 0x84 basic 2 Mbit/s, so both
// match the adapter's basic rates; 0x0B and 0x16 are plain 5.5 and 11 Mbit/s.
const Bytes kPeerRates = {1, 4, 0x82, 0x84, 0x0B, 0x16};
const Bytes kOfdmOnlyRates = {1, 1, 0x8C};  // basic 6 Mbit/s: none in common

// Shared by the whole file because the event handler is a plain function with no test object to
// write to. Dls() empties it, so a count starts at the latest bring-up.
std::vector<Bytes> scanOverrides;
NDIS_STATUS RecordOverride(MacService*, FlowContext*, MacEvent* e) {
  const auto* b = static_cast<const UCHAR*>(e->data);
  // The payload is copied because the tests look at it long after the event has returned. Records
  // that are not 8 bytes long are left out, so a wrong size shows up as a missing entry.
  if (b && e->length == 8) scanOverrides.push_back(Bytes(b, b + 8));
  return NDIS_STATUS_SUCCESS;
}

// Drives the DLS handlers as the rest of the driver would: events carry received bodies and host
// OIDs in, while sent frames, hardware commands and host indications are recorded and read back. A
// test calls Dls() to bring the adapter up with DLS enabled, then Allowed() to let links start,
// and only then feeds requests.
class DlsTest : public TsTest {
 public:
  // The caller's settings run after DlsEnabled is written, so they can add to it or override it.
  // Without a callback the other DLS and SLS values stay at their defaults.
  void Dls(std::function<void(ConfigStore&)> more = nullptr) {
    Up(kQosStyleWmm, [more](ConfigStore& c) {
      c.SetInt("DlsEnabled", 1);
      if (more) more(c);
    });
    scanOverrides.clear();
    // Registration needs the event manager of the adapter that Up() has just started, so it is
    // repeated on each bring-up, and overrides raised during the start itself are not recorded.
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, kDoubleService,
                              RecordOverride);
    // The rate match compares a peer's basic rates with this value; without a basic rate in
    // common, requests are declined and successful responses torn down.
    SetLower(MIB_OPERATIONAL_RATES, kOperationalRates);
  }
  BssSecurityRecord* Security() {
    MibLockRequest request{};
    request.bssTable = c_->upperFp->mib->bssTable;
    // The active entry's field is looked up under the BSS table lock, with the same request record
    // passed to the acquire and the release.
    imibAquireTblLock(c_->upperFp->mib, &request);
    auto* sec = static_cast<BssSecurityRecord*>(mibBssTblGetActiveFld(request.bssTable, kBssFieldSecurity));
    imibReleaseTblLock(c_->upperFp->mib, &request);
    return sec;
  }
  NDIS_STATUS Ready() { return Call(hqosHandleEncryptionReady, HMAC_EV_ENCRYPTION_READY); }
  // Frames and commands from the way to ALLOWED are dropped, so counts in a test begin here.
  // Indications are not cleared: HostRequestChecks still finds the value 2 that it caused earlier.
  // A failed ASSERT leaves only this helper, not the calling test.
  void Allowed() {
    ASSERT_EQ(Ready(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(S()->dlsState, kDlsAllowed);
    tsFrames.clear();
    Commands::Clear();
  }
  const UCHAR* Own() { return S()->ownAddress; }
  // A DLS body received from `sender` through the management-frame service's record.
  NDIS_STATUS Rx(const Bytes& body, const UCHAR* sender = kAp) {
    // The header is 4 bytes of frame control and duration, three addresses of 6 and 2 bytes of
    // sequence control: 4 + 18 + 2 = 24, the offset at which the record below points to the body.
    // The third address stays the AP even when the sender is a station.
    Bytes frame = Bytes{0xD0, 0, 0, 0} + Addr(Own()) + Addr(sender) + Addr(kAp) + Bytes{0, 0} + body;
    HmfmRxInfo info{};
    RxActionFrameRecord record{&info, frame.data(), frame.data() + 24, static_cast<ULONG>(body.size())};
    return Call(hqosHandleActionDlsReceived, HMAC_EV_RX_ACTION_DLS, &record, sizeof(record));
  }
  // Fixed part of 18 bytes: category and action, destination at 2, source at 8, capability at 14,
  // timeout at 16; the rates follow. Tests cut this body at 13, 14 and 17 bytes to reach the
  // length checks.
  Bytes Request(const UCHAR* from, const Bytes& rates = kPeerRates, USHORT timeout = 30) {
    return Bytes{2, 0} + Addr(Own()) + Addr(from) + Le16(0x0200) + Le16(timeout) + rates;
  }
  // The status comes before the addresses, so the responder sits at 4 and our own address at 10.
  // Only status 0 carries a capability and rates, which leaves a refusal at exactly 16 bytes.
  Bytes Response(const UCHAR* from, USHORT status, const Bytes& rates = kPeerRates) {
    Bytes b = Bytes{2, 1} + Le16(status) + Addr(from) + Addr(Own());
    return status == 0 ? b + Le16(0x0200) + rates : b;
  }
  // 2 + 6 + 6 + 2 = 16 bytes with the reason at offset 14, which is where the link-down test reads
  // it.
  Bytes Teardown(const UCHAR* from, USHORT reason) { return Bytes{2, 2} + Addr(Own()) + Addr(from) + Le16(reason); }
  // Kind 2 acts as a set and kind 1 as a query. The buffer is taken by value, so whatever a
  // handler writes into it is lost to the caller; a test that needs query output must build its
  // own record.
  NDIS_STATUS VowOid(EventHandler h, ULONG event, Bytes buffer, USHORT kind = 2, ULONG* needed = nullptr) {
    ULONG written = 0, need = 0;
    OidEventRequest r{};
    r.buffer = buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.outputLength = r.bufferLength;
    r.bytesWritten = &written;
    r.bytesNeeded = &need;
    r.kind = kind;
    const NDIS_STATUS status = Call(h, event, &r, sizeof(r));
    if (needed) *needed = need;
    return status;
  }
  NDIS_STATUS HostRequest(const UCHAR* peer, ULONG timeout = 30) {
    // Twelve bytes: the address, 2 bytes of padding and a 32-bit timeout, here in seconds. The
    // handler turns down 11 bytes and reports 12 as needed.
    return VowOid(hqosHandleOidVowDlsRequest, HMAC_EV_OID_DLS_REQUEST, Addr(peer) + Bytes{0, 0} + Le32(timeout));
  }
  // (peer, value) of each indication of the code.
  std::vector<std::pair<Bytes, ULONG>> Vow(USHORT code) {
    std::vector<std::pair<Bytes, ULONG>> out;
    // Bytes 0 to 5 are the peer and 8 to 11 the value. Indications of another size are skipped, so
    // they appear as a missing entry in the expected list.
    for (const Bytes& b : Indications(code))
      if (b.size() == 12) out.push_back({Head(b, 6), Get32(b, 8)});
    return out;
  }
  std::vector<ULONG> VowValues(USHORT code) {
    std::vector<ULONG> out;
    for (const auto& v : Vow(code)) out.push_back(v.second);
    return out;
  }
  // The match is on the address alone, whatever the slot's state. Release nulls the address but
  // leaves the state and time-outs, so a null result is the tests' sign that a link's slot was
  // freed. The pointer leads into the live table, so look the peer up again after each step.
  const DlsLinkSlot* Slot(const UCHAR* peer) {
    for (const DlsLinkSlot& l : S()->dlsLinks)
      if (std::memcmp(l.peer, peer, 6) == 0) return &l;
    return nullptr;
  }
  // The DLS frames sent since the last clear: their bodies (all go to the AP).
  std::vector<Bytes> Sent() {
    std::vector<Bytes> out;
    // Category 2 selects the DLS bodies; other action frames in the same record are passed over.
    // The peer check inside the loop covers each caller at once, since DLS frames travel through
    // the AP.
    for (const SentFrame& f : tsFrames)
      if (f.body.size() >= 2 && f.body[0] == 2) {
        EXPECT_EQ(f.peer, Addr(kAp));
        out.push_back(f.body);
      }
    return out;
  }
  // Time moves in steps of 100 ms with the pending work run after each, so a timer that fires is
  // handled before the clock goes on. A duration that is not a multiple of 100 is rounded up:
  // Run(250) advances 300 ms.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; i += 100) {
      sched::AdvanceMs(100);
      sched::RunPending();
    }
  }
  std::vector<int> DlsVotes() {
    std::vector<int> out;
    // Byte 4 names the voter and byte 0 holds the vote. Votes of other voters are left out; for
    // DLS the tests see 0 when the first link comes up and 1 when the last one goes.
    for (const Command& c : Commands::Of(MMAC_CMD_POWER_MGMT_STATE))
      if (c.buffer.size() == 8 && c.buffer[4] == kDlsPowerVoter) out.push_back(c.buffer[0]);
    return out;
  }
};

TEST_F(DlsTest, DisabledStaysInitializedAndDeclinesEveryRequest) {
  Up();
  SetLower(MIB_OPERATIONAL_RATES, kOperationalRates);
  EXPECT_EQ(S()->dlsState, kDlsInitialized);
  EXPECT_TRUE(Subscribed(HMAC_EV_VORN_TEST_VIEW));
  EXPECT_TRUE(Subscribed(HMAC_EV_OID_DLS_RESPONSE));
  // With DLS off the host's request and feature OIDs are not subscribed, yet the view and the test
  // response OID are, so those two handlers must cope with a service that never got past
  // INITIALIZED.
  EXPECT_FALSE(Subscribed(HMAC_EV_OID_DLS_REQUEST));
  EXPECT_FALSE(Subscribed(HMAC_EV_OID_VOW_FEATURES_SUPPORT));
  // The encryption event still succeeds; only the unchanged state shows that DLS did not move on.
  ASSERT_EQ(Ready(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->dlsState, kDlsInitialized);
  tsFrames.clear();
  ASSERT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // A peer's request is answered rather than ignored even when DLS is off: category 2, action 1
  // and status 37 in little-endian order.
  EXPECT_EQ(Head(sent[0], 4), (Bytes{2, 1, 37, 0}));
  EXPECT_TRUE(Commands::Of(MMAC_CMD_ADD_LINK).empty());
}

TEST_F(DlsTest, RegistryRangesAndDerivedSwitches) {
  struct Case {
    // The first row sets the recipient switch without SLS and gets 0 back, while forced becomes 1
    // although 0 was configured: with SLS off, links are forced direct. In the second row 0, 0 and
    // 5 fall back to 1000, 10 and 20; in the third, 65535, 100 and 60 are kept.
    int sls, onRecipient, forced, responseTimeout, counter, period;
    ULONG wantOnRecipient, wantForced, wantResponse, wantCounter, wantPeriod;
  } cases[] = {
      {0, 1, 0, 1000, 10, 20, 0, 1, 1000, 10, 20},
      {1, 1, 0, 0, 0, 5, 1, 0, 1000, 10, 20},     // out of range: the defaults
      {1, 0, 1, 65535, 100, 60, 0, 1, 65535, 100, 60},
  };
  for (const Case& k : cases) {
    Dls([k](ConfigStore& c) {
      c.SetInt("SlsEnabled", k.sls);
      c.SetInt("SlsEnabledOnRecipient", k.onRecipient);
      c.SetInt("SlsForcedToDirect", k.forced);
      c.SetInt("DlsResponseTimeout", k.responseTimeout);
      c.SetInt("DlsTimeoutCounter", k.counter);
      c.SetInt("SlsDecisionPeriod", k.period);
    });
    QosService* s = S();
    EXPECT_EQ(s->dlsState, kDlsEnabled);
    EXPECT_EQ(s->slsEnabledOnRecipient, k.wantOnRecipient);
    EXPECT_EQ(s->slsForcedToDirect, k.wantForced);
    EXPECT_EQ(s->dlsResponseTimeout, k.wantResponse);
    EXPECT_EQ(s->dlsTimeoutCounter, k.wantCounter);
    EXPECT_EQ(s->slsDecisionPeriod, k.wantPeriod);
    // Each slot has a timer event of its own, numbered 374 to 377, so an expiry identifies its
    // slot.
    for (ULONG i = 0; i < 4; i++) EXPECT_EQ(s->dlsLinks[i].timerEvent, 374 + i);
    // The settings are read at bring-up, so each case needs a new adapter. The SetUp() after the
    // last case leaves one for the framework's own TearDown().
    TearDown();
    SetUp();
  }
}

TEST_F(DlsTest, AllowedOnlyOnOpenOrWepInfrastructure) {
  struct Case {
    // Starting from a combination that is allowed, each refused row changes one thing: the cipher,
    // the authentication, the BSS type or the QoS style. Ciphers 0, 1, 5 and 0x101 pass; 2, 4 and
    // 0xFFFFFFFF do not.
    ULONG bssType, auth, cipher, style;
    ULONG want;
  } cases[] = {
      {1, 0, 0, kQosStyleWmm, kDlsAllowed},       {1, 0, 1, kQosStyleWmm, kDlsAllowed},
      {1, 0, 5, kQosStyleWmm, kDlsAllowed},       {1, 0, 0x101, kQosStyleWmm, kDlsAllowed},
      {1, 0, 2, kQosStyleWmm, kDlsEnabled},       {1, 0, 4, kQosStyleWmm, kDlsEnabled},
      {1, 7, 0, kQosStyleWmm, kDlsEnabled},       {1, 0, 0xFFFFFFFF, kQosStyleWmm, kDlsEnabled},
      {0, 0, 0, kQosStyleWmm, kDlsEnabled},       {2, 0, 0, kQosStyleWmm, kDlsEnabled},
      {1, 0, 0, 0, kDlsEnabled},
  };
  Dls();
  for (const Case& k : cases) {
    // An earlier row may have left the state at ALLOWED, which would hide a refusal, so it is set
    // back first.
    S()->dlsState = kDlsEnabled;
    S()->qosStyle = k.style;
    BssSecurityRecord* sec = Security();
    ASSERT_NE(sec, nullptr);
    sec->authType = k.auth;
    sec->pairwiseCipher = k.cipher;
    Entry(1)->infrastructureType = k.bssType;
    // The handler reports success whether or not links become allowed, so the state is the only
    // outcome to test.
    EXPECT_EQ(Ready(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(S()->dlsState, k.want) << k.bssType << " " << k.auth << " " << k.cipher;
  }
}

TEST_F(DlsTest, HostRequestEstablishesAndInactivityEndsTheLink) {
  Dls();
  Allowed();
  ASSERT_EQ(HostRequest(kPeer, 30), NDIS_STATUS_SUCCESS);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Category, action, destination, source, then the fill's capability and timeout.
  EXPECT_EQ(Head(sent[0], 16), (Bytes{2, 0} + Addr(kPeer) + Addr(Own()) + Le16(30)));
  ASSERT_NE(Slot(kPeer), nullptr);
  EXPECT_EQ(Slot(kPeer)->state, kDlsLinkWaitingForResponse);
  EXPECT_EQ(Slot(kPeer)->responseTimeoutTu, 1000u);
  // A host request lives in two places: the link slot that runs the protocol and a request record
  // that remembers whom to tell. The two change state together on the response and are both freed
  // at the end of the link.
  EXPECT_EQ(S()->vowRequests[0].state, kVowWaitingForRegistration);

  ASSERT_EQ(Rx(Response(kPeer, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Slot(kPeer)->state, kDlsLinkEstablished);
  EXPECT_EQ(S()->vowRequests[0].state, kVowRegistered);
  const auto add = Commands::Of(MMAC_CMD_ADD_LINK);
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].buffer, Addr(kPeer) + Bytes{0});
  EXPECT_EQ(DlsVotes(), (std::vector<int>{0}));
  ASSERT_EQ(scanOverrides.size(), 1u);
  // Byte 4 is the switch: 1 while a link is up, 0 in the second override after the link ends. One
  // override is expected for each change.
  EXPECT_EQ(scanOverrides[0], (Le32(1) + Bytes{1, 0, 0, 0}));
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_CONFIRM), (std::vector<ULONG>{0}));
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_DIRECT), (std::vector<ULONG>{1}));
  // The countdown starts at DlsTimeoutCounter, 10 by default. A 30-second link timeout is spread
  // over it, giving one tick every 3 seconds.
  EXPECT_EQ(Slot(kPeer)->countdown, 10u);

  // A frame to the peer goes direct and keeps the link; one to the AP does not.
  TxHeaderRecord h{};
  std::memcpy(&h.destinationLow, kPeer, 4);
  std::memcpy(&h.destinationHigh, kPeer + 4, 2);
  // One tick passes, 10 to 9, so that the refill by the transmit handler below can be seen.
  Run(3000);
  EXPECT_EQ(Slot(kPeer)->countdown, 9u);
  ASSERT_EQ(Call(hQosSLSTxPacketHeaderConfigurationHandler, HMAC_EV_TX_SLS_HEADER_CONFIG, &h, sizeof(h)),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(h.directLink, 1);
  EXPECT_EQ(Slot(kPeer)->countdown, 10u);
  TxHeaderRecord toAp{};
  std::memcpy(&toAp.destinationLow, kAp, 4);
  std::memcpy(&toAp.destinationHigh, kAp + 4, 2);
  // The flag is preset to 1 to prove that the handler clears it for a destination without a link,
  // rather than just leaving it alone.
  toAp.directLink = 1;
  Call(hQosSLSTxPacketHeaderConfigurationHandler, HMAC_EV_TX_SLS_HEADER_CONFIG, &toAp, sizeof(toAp));
  EXPECT_EQ(toAp.directLink, 0);

  tsFrames.clear();
  // The countdown was refilled to 10 right after a tick, so ten ticks of 3 seconds remain. After
  // 29.9 seconds the link must still stand, and 200 ms later it must be gone.
  Run(29900);
  EXPECT_NE(Slot(kPeer), nullptr);
  Run(200);
  EXPECT_EQ(Slot(kPeer), nullptr);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Our side ends the link, so the peer is told through a teardown; reason 39 goes with
  // inactivity, unlike the 37 and 38 used for refusals and bad bodies.
  EXPECT_EQ(sent[0], (Bytes{2, 2} + Addr(kPeer) + Addr(Own()) + Le16(39)));
  EXPECT_EQ(Commands::Of(MMAC_CMD_REMOVE_LINK).size(), 1u);
  EXPECT_EQ(DlsVotes(), (std::vector<int>{0, 1}));
  ASSERT_EQ(scanOverrides.size(), 2u);
  EXPECT_EQ(scanOverrides[1][4], 0);
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_DIRECT), (std::vector<ULONG>{1, 0}));
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_TEARDOWN_CONFIRM), (std::vector<ULONG>{0}));
  // The request record has to be released with the link, or a later request for the same peer
  // would be answered as a duplicate.
  EXPECT_TRUE(dlsIsNull(S()->vowRequests[0].peer));
  EXPECT_EQ(S()->dlsActiveLinkCount, 0);
  EXPECT_EQ(S()->slsLinkCount, 0u);
  // The freed slot keeps its last state and time-outs; its timer no longer fires.
  EXPECT_EQ(S()->dlsLinks[0].state, kDlsLinkInactive);
  EXPECT_EQ(S()->dlsLinks[0].linkTimeoutSec, 30u);
  tsFrames.clear();
  Run(10000);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DlsTest, SilentPeerTimesOutAfterTheResponseTimeout) {
  Dls();
  Allowed();
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  // The timeout is counted in time units of 1024 µs: 1000 TU are 1024 ms. The slot is therefore
  // still held at 1000 ms and gone at the next 100 ms step.
  Run(1000);
  EXPECT_NE(Slot(kPeer), nullptr);
  Run(100);
  EXPECT_EQ(Slot(kPeer), nullptr);
  // The slot's end first (SLS), then the result.
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_DIRECT), (std::vector<ULONG>{0}));
  // Value 4 tells the host that no response came, as distinct from the values for a refusal by the
  // peer.
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_CONFIRM), (std::vector<ULONG>{4}));
  EXPECT_TRUE(dlsIsNull(S()->vowRequests[0].peer));
}

TEST_F(DlsTest, ResponseStatusesMapToHostResults) {
  // Pairs of response status and host result. Status 99 has no mapping of its own and shares 5
  // with status 38.
  const std::pair<USHORT, ULONG> cases[] = {{37, 9}, {38, 5}, {48, 6}, {49, 7}, {50, 8}, {99, 5}};
  Dls();
  Allowed();
  for (const auto& [status, value] : cases) {
    // The same peer is asked again in each round, which only works because a refusal frees both
    // the slot and the host's record.
    ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Rx(Response(kPeer, status)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Slot(kPeer), nullptr) << status;
    // Indications pile up over the rounds, so the newest one is compared.
    EXPECT_EQ(Vow(VOKRA_EVENT_DLS_CONFIRM).back().second, value) << status;
    EXPECT_TRUE(Commands::Of(MMAC_CMD_ADD_LINK).empty());
  }
  // A success without a common basic rate: teardown 37, then result 0 for a link gone.
  tsFrames.clear();
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(Response(kPeer, 0, kOfdmOnlyRates)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Slot(kPeer), nullptr);
  const auto sent = Sent();
  // The first frame is the request itself and the second the teardown: the peer believes the link
  // is up and must be told otherwise.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Bytes{2, 2} + Addr(kPeer) + Addr(Own()) + Le16(37)));
}

TEST_F(DlsTest, PeerRequestsAcceptedOrDeclined) {
  Dls();
  // Before ALLOWED: declined.
  tsFrames.clear();
  ASSERT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Sent().size(), 1u);
  // In a response the status sits at offset 2, ahead of the addresses.
  EXPECT_EQ(Get16(Sent()[0], 2), 37);
  Allowed();
  // Accepted: rates and capability in the response, the link up, no result for the host.
  ASSERT_EQ(Rx(Request(kPeer, kPeerRates, 0)), NDIS_STATUS_SUCCESS);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The addresses are echoed in the order of the request: our own first as its destination, then
  // the peer as its source.
  EXPECT_EQ(Head(sent[0], 16), (Bytes{2, 1, 0, 0} + Addr(Own()) + Addr(kPeer)));
  EXPECT_EQ(Slot(kPeer)->state, kDlsLinkEstablished);
  // No response is awaited on a link the peer asked for, so its response timeout stays 0.
  EXPECT_EQ(Slot(kPeer)->responseTimeoutTu, 0u);
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_DIRECT), (std::vector<ULONG>{1}));
  EXPECT_TRUE(Vow(VOKRA_EVENT_DLS_CONFIRM).empty());
  // Again: accepted, no second link station.
  ASSERT_EQ(Rx(Request(kPeer, kPeerRates, 60)), NDIS_STATUS_SUCCESS);
  // A repeated request from a linked peer refreshes the time-outs in its existing slot; a second
  // add command would register the same station twice.
  EXPECT_EQ(Slot(kPeer)->linkTimeoutSec, 60u);
  EXPECT_EQ(Commands::Of(MMAC_CMD_ADD_LINK).size(), 1u);

  // Declined: the refused peer, no common basic rate, every slot taken.
  ASSERT_EQ(VowOid(hqosHandleOidDlsRefuse, HMAC_EV_OID_DLS_AUTO_REFUSE, Addr(kPeer2) + Bytes{0, 0} + Le32(1)),
            NDIS_STATUS_SUCCESS);
  tsFrames.clear();
  ASSERT_EQ(Rx(Request(kPeer2)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(VowOid(hqosHandleOidDlsRefuse, HMAC_EV_OID_DLS_AUTO_REFUSE, Addr(kStranger) + Bytes{0, 0} + Le32(0)),
            NDIS_STATUS_SUCCESS);
  // There is one refused address, and a request with value 0 clears it even when it names a
  // different peer, as here.
  EXPECT_TRUE(dlsIsNull(S()->dlsRefusedPeer));
  ASSERT_EQ(Rx(Request(kPeer2, kOfdmOnlyRates)), NDIS_STATUS_SUCCESS);
  // The first peer still holds a slot, so these three take the remaining ones of four.
  for (UCHAR last : {0x20, 0x21, 0x22}) {
    const UCHAR p[6] = {0x02, 0, 0, 0, 0, last};
    ASSERT_EQ(Rx(Request(p)), NDIS_STATUS_SUCCESS);
  }
  ASSERT_EQ(Rx(Request(kPeer2)), NDIS_STATUS_SUCCESS);
  sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  const std::vector<USHORT> statuses = {Get16(sent[0], 2), Get16(sent[1], 2), Get16(sent[2], 2),
                                        Get16(sent[3], 2), Get16(sent[4], 2), Get16(sent[5], 2)};
  // In order: the refused peer, no common basic rate, three accepted peers, and the table full.
  // The three different grounds for refusal all put 37 on the air.
  EXPECT_EQ(statuses, (std::vector<USHORT>{37, 37, 0, 0, 0, 37}));
  EXPECT_EQ(S()->dlsActiveLinkCount, 4);
  // A host request with peers holding every slot: 0xE0020008 and value 2.
  EXPECT_EQ(HostRequest(kPeer2), WDRV_STATUS_NO_MEMORY);
  EXPECT_EQ(Vow(VOKRA_EVENT_DLS_CONFIRM).back().second, 2u);
  // The test response OID always declines.
  tsFrames.clear();
  ASSERT_EQ(VowOid(hqosHandleOidDlsResponse, HMAC_EV_OID_DLS_RESPONSE, Addr(kPeer2) + Bytes{0, 0} + Le32(30)),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Get16(Sent()[0], 2), 37);
}

TEST_F(DlsTest, HostRequestChecks) {
  Dls();
  // Before ALLOWED: value 2 and the state's failure.
  EXPECT_EQ(HostRequest(kPeer), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_CONFIRM), (std::vector<ULONG>{2}));
  Allowed();
  const UCHAR null[6] = {};
  // A null address and our own address are refused with value 5, but the OID itself succeeds: for
  // these the host learns the result from the indication, not from the return code.
  EXPECT_EQ(HostRequest(null), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(HostRequest(Own()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  for (UCHAR last : {0x20, 0x21, 0x22}) {
    const UCHAR p[6] = {0x02, 0, 0, 0, 0, last};
    EXPECT_EQ(HostRequest(p), NDIS_STATUS_SUCCESS);
  }
  EXPECT_EQ(HostRequest(kPeer2), NDIS_STATUS_SUCCESS);  // a fifth: no record
  // Traced: 2 before ALLOWED, 5 for the null address, 5 for our own, nothing for the first request
  // to the peer, 1 for its duplicate, nothing for the three others, and 2 for the fifth. Requests
  // that are waiting for a response give no result yet.
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_CONFIRM), (std::vector<ULONG>{2, 5, 5, 1, 2}));
  // The request OID's buffer and kind.
  ULONG needed = 0;
  EXPECT_EQ(VowOid(hqosHandleOidVowDlsRequest, HMAC_EV_OID_DLS_REQUEST, Bytes(11, 0), 2, &needed),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 12u);
  // Kind 1 is a known kind that this OID does not serve, so it fails differently from kind 3,
  // which is no valid kind here.
  EXPECT_EQ(VowOid(hqosHandleOidVowDlsRequest, HMAC_EV_OID_DLS_REQUEST, Bytes(12, 0), 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(VowOid(hqosHandleOidVowDlsRequest, HMAC_EV_OID_DLS_REQUEST, Bytes(12, 0), 3), NDIS_STATUS_INVALID_DATA);
  // Still five: a request turned down for its buffer or kind never reaches the link code and sends
  // the host no result.
  EXPECT_EQ(Vow(VOKRA_EVENT_DLS_CONFIRM).size(), 5u);
  // Features: 14 by query, 4 bytes needed; a set is refused.
  Bytes out(4, 0);
  EXPECT_EQ(VowOid(hqosHandleOidVowFeaturesSupported, HMAC_EV_OID_VOW_FEATURES_SUPPORT, out, 1),
            NDIS_STATUS_SUCCESS);
  ULONG features = 0;
  OidEventRequest r{};
  ULONG written = 0;
  // The record is built by hand because the value written has to be read back, and VowOid() works
  // on a copy of the buffer.
  r.buffer = &features;
  r.bufferLength = 4;
  r.bytesWritten = &written;
  r.bytesNeeded = &needed;
  r.kind = 1;
  ASSERT_EQ(Call(hqosHandleOidVowFeaturesSupported, HMAC_EV_OID_VOW_FEATURES_SUPPORT, &r, sizeof(r)),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(features, 14u);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(VowOid(hqosHandleOidVowFeaturesSupported, HMAC_EV_OID_VOW_FEATURES_SUPPORT, Bytes(3, 0), 1, &needed),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(VowOid(hqosHandleOidVowFeaturesSupported, HMAC_EV_OID_VOW_FEATURES_SUPPORT, Bytes(4, 0), 2),
            STATUS_UNSUCCESSFUL);
  // Teardown of a link the peer made: value 1, the link stays.
  ASSERT_EQ(Rx(Request(kStranger)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(VowOid(hqosHandleOidVowDlsTeardownRequest, HMAC_EV_OID_DLS_TEARDOWN_REQUEST, Addr(kStranger)),
            NDIS_STATUS_SUCCESS);
  // The host never asked for a link to this peer, so no request record names it. The OID succeeds
  // all the same and the refusal arrives as value 1.
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_TEARDOWN_CONFIRM), (std::vector<ULONG>{1}));
}

TEST_F(DlsTest, PeerTeardownReleasesTheHostRecord) {
  Dls();
  Allowed();
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(Response(kPeer, 0)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(Teardown(kPeer, 45)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Slot(kPeer), nullptr);
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_DIRECT), (std::vector<ULONG>{1, 0}));
  // A teardown from the peer must free the host's record as well as the slot; the request that
  // follows depends on it.
  EXPECT_TRUE(dlsIsNull(S()->vowRequests[0].peer));
  // A new request starts a link rather than getting result 1.
  tsFrames.clear();
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sent().size(), 1u);
  // Only the first link's success is listed. The second request is waiting for its response, and a
  // record left behind would have added a 1.
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_CONFIRM), (std::vector<ULONG>{0}));
}

TEST_F(DlsTest, OnlyTheApsFramesAct) {
  Dls();
  Allowed();
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  // A short response and a teardown sent straight by a station: nothing happens.
  tsFrames.clear();
  // The sender address in the frame header decides here, not the addresses in the body: both
  // frames name the right peer but do not come from the AP, so the slot keeps waiting.
  ASSERT_EQ(Rx(Head(Response(kPeer, 0), 18), kPeer), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(Teardown(kPeer, 36), kStranger), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Slot(kPeer)->state, kDlsLinkWaitingForResponse);
  EXPECT_TRUE(Sent().empty());
  // The same through the AP: the short success tears the link down with 38.
  ASSERT_EQ(Rx(Head(Response(kPeer, 0), 20)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Slot(kPeer), nullptr);
  ASSERT_EQ(Sent().size(), 1u);
  // Cutting the response at 20 bytes leaves the 18 fixed bytes plus the id and length of a rates
  // element whose 4 rates are missing. The peer considers the link made, so it gets a teardown.
  EXPECT_EQ(Sent()[0], (Bytes{2, 2} + Addr(kPeer) + Addr(Own()) + Le16(38)));
}

TEST_F(DlsTest, ReceivedBodyChecks) {
  Dls();
  Allowed();
  // The source is a valid peer but the destination is another station, so the answer is a refusal
  // and not silence.
  const Bytes other = Bytes{2, 0} + Addr(kStranger) + Addr(kPeer) + Le16(0) + Le16(30) + kPeerRates;
  struct Case {
    // The source address occupies bytes 8 to 13, so 14 bytes are the least that can be answered.
    // From 14 up to 17 the capability or timeout is incomplete and the requester gets status 38.
    Bytes body;
    size_t sent;
    USHORT status;
  } cases[] = {
      {Head(Request(kPeer), 13), 0, 0},  // no complete source: ignored
      {Head(Request(kPeer), 14), 1, 38},
      {Head(Request(kPeer), 17), 1, 38},
      {other, 1, 38},                    // for another station
      {Bytes{2, 1} + Bytes(13, 0), 0, 0},  // response shorter than 16
      {Bytes{2, 9, 0, 0}, 0, 0},
  };
  for (const Case& k : cases) {
    tsFrames.clear();
    ASSERT_EQ(Rx(k.body), NDIS_STATUS_SUCCESS);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), k.sent);
    if (k.sent) {
      EXPECT_EQ(Get16(sent[0], 2), k.status);
      // Bytes 10 to 15 of a response hold the requester's address, which must be right even when
      // the request was cut short.
      EXPECT_EQ(Bytes(sent[0].begin() + 10, sent[0].begin() + 16), Addr(kPeer));
    }
  }
  EXPECT_EQ(prvhDlsProcessActionFrame(S(), nullptr, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(InFlow([&](FlowContext* f) {
              // Category 1 is not DLS and is turned down by the processing function itself,
              // without relying on the event having been routed correctly.
              const UCHAR b[2] = {1, 0};
              return prvhDlsProcessActionFrame(S(), f, b, 2);
            }),
            STATUS_UNSUCCESSFUL);
  // An unsuccessful response of 16 bytes is processed.
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(Response(kPeer, 37)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_CONFIRM), (std::vector<ULONG>{9}));
}

TEST_F(DlsTest, RateMatch) {
  const ULONG op = kOperationalRates;
  struct Case {
    // The status and the match are separate results. An unknown rate after a good one gives an
    // error but keeps the match, while an element that is neither 1 nor 50 gives an error and a
    // match of 0. A length byte larger than the data, 9 with one byte left, ends in the overflow
    // status.
    Bytes elements;
    NDIS_STATUS status;
    UCHAR common;
  } cases[] = {
      {kPeerRates, NDIS_STATUS_SUCCESS, 1},
      {kOfdmOnlyRates, NDIS_STATUS_SUCCESS, 0},
      {{}, NDIS_STATUS_SUCCESS, 0},
      // An unknown basic rate (7 Mbit/s), then a good extended element: the last stands.
      {Bytes{1, 2, 0x8E, 0x82} + Bytes{50, 1, 0x0C}, NDIS_STATUS_SUCCESS, 1},
      {Bytes{1, 2, 0x82, 0x8E}, STATUS_INVALID_PARAMETER, 1},
      {Bytes{1, 1, 0x82} + Bytes{3, 1, 6} + Bytes{50, 1, 0x0C}, STATUS_INVALID_PARAMETER, 0},
      {Bytes{1, 9, 0x82}, NDIS_STATUS_BUFFER_OVERFLOW, 0},
      {Bytes{1, 1, 0x82, 7, 7}, NDIS_STATUS_SUCCESS, 1},  // two trailing bytes are not walked
  };
  for (const Case& k : cases) {
    // The start value 9 is neither result, so a 0 or 1 afterwards shows that the function wrote
    // it, also on its error paths.
    UCHAR common = 9;
    EXPECT_EQ(prvhDlsMatchRatesMask(op, k.elements.data(), static_cast<ULONG>(k.elements.size()), &common), k.status);
    EXPECT_EQ(common, k.common);
  }
  UCHAR common = 9;
  EXPECT_EQ(prvhDlsMatchRatesMask(op, nullptr, 0, &common), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(common, 0);
}

TEST_F(DlsTest, FillLaysOutTheBodies) {
  Dls();
  Allowed();
  Entry(1)->capability = 0x0200 | 0x0001;  // QoS (and ESS)
  // Plays the part of the management-frame service: the queued body goes in as the context and the
  // fill writes into an empty 512-byte buffer. The fixed part is measured by fixedFieldsLength,
  // the whole output with its elements by how far writePosition moved.
  auto fill = [&](const Bytes& request, Bytes* body, ULONG* length) {
    MgmtFrameDescriptor f{};
    Bytes buffer(512, 0);
    f.fixedFields = buffer.data();
    f.writePosition = buffer.data();
    f.bodyEnd = buffer.data() + buffer.size();
    f.context = const_cast<uint8_t*>(request.data());
    f.dataLength = static_cast<ULONG>(request.size());
    const NDIS_STATUS status = Call(hqosHandleActionDlsFill, HMAC_EV_ACTION_DLS_FILL, &f, sizeof(f));
    *body = Head(buffer, f.fixedFieldsLength);
    *length = static_cast<ULONG>(f.writePosition - buffer.data());
    return status;
  };
  Bytes body;
  ULONG length = 0;
  // TGeEnableBits 39 against an AP with QoS only: capability 0x0200.
  const Bytes request = Bytes{2, 0} + Addr(kPeer) + Addr(Own()) + Le16(30) + Bytes{0, 0};
  ASSERT_EQ(fill(request, &body, &length), NDIS_STATUS_SUCCESS);
  // The queued request has its timeout at offset 14 and two spare bytes after it. The fill puts
  // the capability at 14 and moves the timeout to 16, giving 18 fixed bytes.
  EXPECT_EQ(body, (Bytes{2, 0} + Addr(kPeer) + Addr(Own()) + Le16(0x0200) + Le16(30)));
  EXPECT_GT(length, 18u);  // the rates elements follow
  const Bytes declined = Bytes{2, 1} + Le16(37) + Addr(Own()) + Addr(kPeer) + Bytes{0, 0};
  ASSERT_EQ(fill(declined, &body, &length), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(body, Head(declined, 16));
  // A refusal ends after the addresses: the spare bytes are dropped and neither a capability nor
  // rates follow.
  EXPECT_EQ(length, 16u);
  const Bytes accepted = Bytes{2, 1} + Le16(0) + Addr(Own()) + Addr(kPeer) + Bytes{0, 0};
  ASSERT_EQ(fill(accepted, &body, &length), NDIS_STATUS_SUCCESS);
  // Only status 0 turns the two spare bytes into a capability, so 16 bytes become 18.
  EXPECT_EQ(body, Head(accepted, 16) + Le16(0x0200));
  const Bytes teardown = Bytes{2, 2} + Addr(kPeer) + Addr(Own()) + Le16(37);
  ASSERT_EQ(fill(teardown, &body, &length), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(body, teardown);
  EXPECT_EQ(fill(Bytes{1, 0} + Bytes(16, 0), &body, &length), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fill(Bytes{2, 3} + Bytes(16, 0), &body, &length), STATUS_UNSUCCESSFUL);
}

TEST_F(DlsTest, TwoFlowsCannotTakeOneSlot) {
  Dls();
  Allowed();
  // Three requests take three of the four slots and three request records, leaving one of each for
  // the race.
  for (UCHAR last : {0x20, 0x21, 0x22}) {
    const UCHAR p[6] = {0x02, 0, 0, 0, 0, last};
    ASSERT_EQ(HostRequest(p), NDIS_STATUS_SUCCESS);
  }
  // A second request runs on another processor while the first is on its way to the
  // table: the last free slot goes to one of them.
  bool armed = true;
  NDIS_STATUS inner = NDIS_STATUS_SUCCESS;
  // Record 3 in this state means that the outer request has its host record but has not yet
  // claimed a slot, which is the gap being tested.
  LockTakes::when = [&] { return armed && S()->vowRequests[3].state == kVowWaitingForRegistration; };
  LockTakes::hook = [&] {
    // Disarmed first, because the inner request takes locks too and would otherwise set off the
    // hook again.
    armed = false;
    // The link function is called directly: the outer request already holds the fourth host
    // record, so a second one through the OID would stop there and never compete for the slot.
    inner = InFlow([&](FlowContext* flow) { return prvhDlsRequest(S(), flow, kPeer2, 30, 1000); });
  };
  const NDIS_STATUS outer = HostRequest(kPeer);
  EXPECT_EQ(inner, NDIS_STATUS_SUCCESS);
  // The outer request looked first but loses. The free slot has to be claimed in the same locked
  // step that finds it, or both flows would write to it.
  EXPECT_EQ(outer, WDRV_STATUS_NO_MEMORY);
  ULONG occupied = 0;
  for (const DlsLinkSlot& l : S()->dlsLinks) occupied += dlsIsNull(l.peer) ? 0 : 1;
  EXPECT_EQ(occupied, 4u);
  EXPECT_EQ(Slot(kPeer), nullptr);
  EXPECT_NE(Slot(kPeer2), nullptr);
}

// The peer's own request arrives on another processor while a flow of ours holds the
// peer's slot INACTIVE: setting the link up, or releasing it.
TEST_F(DlsTest, PeerRequestInAnotherFlowsWindowIsDeclined) {
  Dls();
  Allowed();
  bool armed = true;
  // A slot that carries the peer's address while INACTIVE belongs to a flow that is still setting
  // it up or taking it down.
  LockTakes::when = [&] { return armed && Slot(kPeer) && Slot(kPeer)->state == kDlsLinkInactive; };
  LockTakes::hook = [&] {
    armed = false;
    EXPECT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS);
  };
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  // Proves that the hook ran; otherwise the checks below would pass without any overlap.
  EXPECT_FALSE(armed);
  auto sent = Sent();
  // The refusal of the peer's request goes out first, from inside the hook, and our own request
  // follows. Accepting there would have established a slot that the outer flow then sets to
  // waiting.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][1], 1);
  EXPECT_EQ(Get16(sent[0], 2), 37);
  EXPECT_EQ(sent[1][1], 0);
  EXPECT_EQ(Slot(kPeer)->state, kDlsLinkWaitingForResponse);
  EXPECT_TRUE(Commands::Of(MMAC_CMD_ADD_LINK).empty());
  EXPECT_EQ(S()->dlsActiveLinkCount, 0);
  EXPECT_TRUE(DlsVotes().empty());
  EXPECT_TRUE(scanOverrides.empty());

  // Teardown: the request comes between the state change and the slot's release.
  ASSERT_EQ(Rx(Response(kPeer, 0)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(S()->dlsActiveLinkCount, 1);
  tsFrames.clear();
  // The remove command is sent after the link has left ESTABLISHED and before its slot is freed,
  // so a hook on it lands between the two.
  Commands::hookOid = MMAC_CMD_REMOVE_LINK;
  Commands::hook = [&] { EXPECT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS); };
  ASSERT_EQ(Rx(Teardown(kPeer, 37)), NDIS_STATUS_SUCCESS);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Get16(sent[0], 2), 37);
  EXPECT_EQ(Slot(kPeer), nullptr);
  EXPECT_EQ(S()->dlsActiveLinkCount, 0);
  EXPECT_EQ(Commands::Of(MMAC_CMD_ADD_LINK).size(), 1u);
  // One vote down and one up. A request accepted in the gap would have added a second pair and a
  // second add command.
  EXPECT_EQ(DlsVotes(), (std::vector<int>{0, 1}));
}

TEST_F(DlsTest, LeavingEstablishedForWaitingUndoesTheLink) {
  Dls();
  Allowed();
  ASSERT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(S()->dlsActiveLinkCount, 1);
  // A link made by the peer has a response timeout of 0, so one is set by hand to give the waiting
  // state an end.
  ASSERT_TRUE(prvhDlsSetLinkTimeouts(S(), kPeer, 1000, 30));
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              return prvhDlsSetLinkState(S(), flow, kPeer, kDlsLinkWaitingForResponse) ? NDIS_STATUS_SUCCESS
                                                                                        : NDIS_STATUS_FAILURE;
            }),
            NDIS_STATUS_SUCCESS);
  // The undo belongs to leaving ESTABLISHED, whichever state comes next: the station is removed,
  // the count lowered, the vote returned and the scan override lifted.
  EXPECT_EQ(Commands::Of(MMAC_CMD_REMOVE_LINK).size(), 1u);
  EXPECT_EQ(S()->dlsActiveLinkCount, 0);
  EXPECT_EQ(DlsVotes(), (std::vector<int>{0, 1}));
  ASSERT_EQ(scanOverrides.size(), 2u);
  EXPECT_EQ(scanOverrides[1][4], 0);
  // The response timeout then frees the slot without a second removal.
  Run(1100);
  EXPECT_EQ(Slot(kPeer), nullptr);
  EXPECT_EQ(Commands::Of(MMAC_CMD_REMOVE_LINK).size(), 1u);
  EXPECT_EQ(S()->dlsActiveLinkCount, 0);
}

TEST_F(DlsTest, LinkDownAndSuspendTearEveryLinkDown) {
  Dls();
  Allowed();
  ASSERT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(Request(kPeer2)), NDIS_STATUS_SUCCESS);
  tsFrames.clear();
  ASSERT_EQ(Call(hqosHandleLinkDown, HMAC_EV_LINK_DOWN), NDIS_STATUS_SUCCESS);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Get16(sent[0], 14), 36);
  EXPECT_EQ(Get16(sent[1], 14), 36);
  // Falling back to ENABLED means that no link can start until the encryption event allows DLS
  // again, hence the second Allowed().
  EXPECT_EQ(S()->dlsState, kDlsEnabled);
  EXPECT_EQ(S()->dlsActiveLinkCount, 0);
  Allowed();
  // The suspend part sends a teardown, and Sent() expects each DLS frame to go to this address.
  std::memcpy(S()->apAddress, kAp, 6);
  ASSERT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS);
  tsFrames.clear();
  ASSERT_EQ(Call(hqosHandleSuspend, HMAC_EV_SUSPEND), NDIS_STATUS_SUCCESS);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Suspend gives reason 37 where a lost link gives 36.
  EXPECT_EQ(Get16(sent[0], 14), 37);
}

// ---- Smart link selection -------------------------------------------------------------------------

struct Pair {
  const UCHAR* a;
  const UCHAR* b;
  // Bytes from a to b, bytes from b to a, and the air time they took; the path cost is worked out
  // from these.
  ULONG bytesAb, bytesBa, air;
};
// Builds a statistics report: a 16-byte header with the client number at 0 and the entry count in
// byte 13, then 76 bytes for each pair. Three pairs make 16 + 3 × 76 = 244 bytes. Fields the tests
// do not need stay zero.
Bytes Report(const std::vector<Pair>& pairs, ULONG client = 1) {
  Bytes r = Le32(client) + Bytes(12, 0);
  r[13] = static_cast<uint8_t>(pairs.size());
  for (const Pair& p : pairs) {
    Bytes e(76, 0);
    for (int i = 0; i < 4; i++) {
      // The product binds tighter than the shift, so this takes the value 8 × i bits down and
      // stores it in little-endian order.
      e[28 + i] = uint8_t(p.bytesAb >> 8 * i);
      e[32 + i] = uint8_t(p.bytesBa >> 8 * i);
      e[36 + i] = uint8_t(p.air >> 8 * i);
    }
    std::memcpy(e.data() + 64, p.a, 6);
    std::memcpy(e.data() + 70, p.b, 6);
    r = r + e;
  }
  return r;
}

// Adds smart link selection to the DLS tests. Smart() leaves one link made by the peer whose path
// is not yet decided, and Feed() then delivers the traffic reports that move its record from state
// to state.
class SlsTest : public DlsTest {
 public:
  void Smart() {
    Dls([](ConfigStore& c) {
      // Both switches are needed: the link is requested by the peer, and without the recipient
      // switch it would not be a smart one. The forced count of 0 at the end confirms this.
      c.SetInt("SlsEnabled", 1);
      c.SetInt("SlsEnabledOnRecipient", 1);
    });
    Allowed();
    ASSERT_EQ(Rx(Request(kPeer)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(S()->slsLinkCount, 1u);
    ASSERT_EQ(S()->slsForcedLinkCount, 0u);
  }
  SlsLinkRecord& Record() {
    for (SlsLinkRecord& r : S()->slsLinks)
      if (r.inUse) return r;
    // With no record in use the first one is returned, so a test that expects a live record fails
    // on its values and not on a bad reference.
    return S()->slsLinks[0];
  }
  NDIS_STATUS Feed(const Bytes& report) {
    StatusEventRecord status{MMAC_STATUS_SNIFFER_STATS, const_cast<uint8_t*>(report.data()),
                             static_cast<ULONG>(report.size())};
    return Call(hQosSLSHandleLinkStatistics, HMAC_EV_SNIFFER_STATS_INDICATE, &status, sizeof(status));
  }
  // Bytes per report so that cost = air × 100 / bytes.
  Bytes Costs(ULONG direct, ULONG uplink, ULONG relay, ULONG apBytes = 10000) {
    // The air time is chosen so that each cost comes out as the argument. For an uplink of 30 with
    // 4000 bytes the air time is 30 × 4000 / 100 = 1200, and 1200 × 100 / 4000 = 30 again.
    // Changing apBytes thus alters the traffic but not the costs.
    return Report({{Own(), kPeer, 10000, 0, direct * 100}, {Own(), kAp, apBytes, 0, uplink * apBytes / 100},
                   {kAp, kPeer, apBytes, 0, relay * apBytes / 100}});
  }
};

TEST_F(SlsTest, SmartLinkStartsThroughTheApWithItsPairs) {
  Smart();
  EXPECT_EQ(Record().useDirect, 0);
  EXPECT_EQ(Record().state, kSlsInitial);
  const auto adds = Commands::Of(MMAC_CMD_SNIFFER_LINKS_ADD);
  // Three pairs are measured for each smart link: the direct path and the two halves of the path
  // through the AP.
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[0].buffer, Le32(1) + Addr(Own()) + Addr(kPeer));
  EXPECT_EQ(adds[1].buffer, Le32(1) + Addr(Own()) + Addr(kAp));
  EXPECT_EQ(adds[2].buffer, Le32(1) + Addr(kAp) + Addr(kPeer));
  EXPECT_TRUE(Subscribed(HMAC_EV_SNIFFER_STATS_INDICATE));
  // The host hears about a smart link's path only once it has been decided.
  EXPECT_TRUE(Vow(VOKRA_EVENT_DLS_DIRECT).empty());
  // Little AP traffic: never leaves INITIAL.
  for (int i = 0; i < 3; i++) ASSERT_EQ(Feed(Costs(50, 30, 25, 4000)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Record().state, kSlsInitial);
  EXPECT_TRUE(Vow(VOKRA_EVENT_DLS_DIRECT).empty());
  // Another client's report, and one whose count byte promises more entries than it holds.
  Feed(Report({{Own(), kPeer, 10000, 0, 5000}}, 0));
  Bytes shortReport = Costs(50, 30, 25);
  // The report holds three entries but claims four. It must be rejected as a whole, before any of
  // its costs reach the record.
  shortReport[13] = 4;
  EXPECT_EQ(Feed(shortReport), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Record().state, kSlsInitial);
}

TEST_F(SlsTest, DecisionsByCost) {
  struct Case {
    ULONG direct;
    UCHAR useDirect;
  } cases[] = {{50, 1}, {55, 0}, {54, 1}};
  // The AP path costs 30 + 25 = 55. Direct wins at 50 and 54, but not at 55: a tie stays with the
  // AP.
  for (const Case& k : cases) {
    Smart();
    ASSERT_EQ(Feed(Costs(k.direct, 30, 25)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Record().state, kSlsWorking) << k.direct;
    EXPECT_EQ(Record().useDirect, k.useDirect) << k.direct;
    EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_DIRECT), (std::vector<ULONG>{k.useDirect}));
    // Measuring stops once the path is chosen, so the three pairs are taken out again until the
    // next period.
    EXPECT_EQ(Commands::Of(MMAC_CMD_SNIFFER_LINKS_REMOVE).size(), 3u);
    // The next period adds the pairs again; its first report only restarts the measurement.
    ASSERT_EQ(Call(hQosSLSHandleTimer, HMAC_EV_SLS_TIMER), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Commands::Of(MMAC_CMD_SNIFFER_LINKS_ADD).size(), 6u);
    ASSERT_EQ(Feed(Costs(k.direct, 30, 25)), NDIS_STATUS_SUCCESS);
    // The costs are the same as before, yet no decision follows at once: the record waits for
    // statistics of the new period.
    EXPECT_EQ(Record().state, kSlsWaitingStats);
    TearDown();
    SetUp();
  }
}

TEST_F(SlsTest, TimerSubscribesStatisticsOnlyWhileASmartLinkIsLeft) {
  Smart();
  auto unregister = [&](const UCHAR* peer) {
    return InFlow([&](FlowContext* flow) { return prvQosSLSUnregister(S(), flow, peer); });
  };
  // A forced link needs no statistics.
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return prvQosSLSRegister(S(), flow, kPeer2, 1); }), NDIS_STATUS_SUCCESS);
  // This removes the only smart link and leaves the forced one, so the subscription to statistics
  // must go although the link table is not empty.
  ASSERT_EQ(unregister(kPeer), NDIS_STATUS_SUCCESS);
  ASSERT_FALSE(Subscribed(HMAC_EV_SNIFFER_STATS_INDICATE));
  ASSERT_EQ(Call(hQosSLSHandleTimer, HMAC_EV_SLS_TIMER), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Subscribed(HMAC_EV_SNIFFER_STATS_INDICATE));
  ASSERT_EQ(unregister(kPeer2), NDIS_STATUS_SUCCESS);

  // The last smart link goes while the timer sends its pairs.
  TearDown();
  SetUp();
  Smart();
  Commands::hookOid = MMAC_CMD_SNIFFER_LINKS_ADD;
  // The unregister runs in the middle of the timer handler, which has already seen a smart link.
  // The handler must not leave a subscription behind for a link that is gone.
  Commands::hook = [&] { EXPECT_EQ(unregister(kPeer), NDIS_STATUS_SUCCESS); };
  ASSERT_EQ(Call(hQosSLSHandleTimer, HMAC_EV_SLS_TIMER), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->slsLinkCount, 0u);
  EXPECT_FALSE(Subscribed(HMAC_EV_SNIFFER_STATS_INDICATE));
}

TEST_F(SlsTest, UnmeasuredDirectPathIsProbedTenReports) {
  Smart();
  const Bytes noDirect = Report({{Own(), kPeer, 0, 0, 0}, {Own(), kAp, 10000, 0, 3000}, {kAp, kPeer, 10000, 0, 2500}});
  // Without traffic on the direct path there is no cost to compare, so frames are sent direct for
  // a while to produce some. Nine reports keep the probe going and the tenth ends it.
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(Feed(noDirect), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Record().state, kSlsTmpDirect);
    EXPECT_EQ(Record().useDirect, 1);
  }
  // The trial use of the direct path is not a decision, so the host is not told of it.
  EXPECT_TRUE(Vow(VOKRA_EVENT_DLS_DIRECT).empty());
  ASSERT_EQ(Feed(noDirect), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Record().state, kSlsWorking);
  EXPECT_EQ(Record().useDirect, 0);
  EXPECT_EQ(VowValues(VOKRA_EVENT_DLS_DIRECT), (std::vector<ULONG>{0}));
  // An uplink entry with less than half the direct bytes costs 0 for the report: the AP
  // path stays unmeasured, and is probed.
  TearDown();
  SetUp();
  Smart();
  // Our bytes to the AP are 4000, below 5000, which is half of the direct 10000. The 5000 bytes in
  // the other direction do not make up for it.
  const Bytes thinUplink =
      Report({{Own(), kPeer, 10000, 0, 5000}, {Own(), kAp, 4000, 5000, 1200}, {kAp, kPeer, 10000, 0, 2500}});
  ASSERT_EQ(Feed(thinUplink), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Record().state, kSlsWaitingStats);
  // 5000 × 100 / 10000 = 50, so the direct cost is known while the AP path has none yet.
  EXPECT_EQ(Record().directPathCost, 50u);
  EXPECT_EQ(Record().apPathCost, 0u);
  // Ten reports less the one just handled. During this probe traffic goes through the AP, the
  // opposite of the direct probe above.
  EXPECT_EQ(Record().probeIndirectCountdown, 9u);
  EXPECT_EQ(Record().useDirect, 0);
}

TEST_F(SlsTest, LockFreeWithoutRecords) {
  Dls();
  TxHeaderRecord h{};
  std::memcpy(&h.destinationLow, kPeer, 4);
  std::memcpy(&h.destinationHigh, kPeer + 4, 2);
  h.directLink = 1;
  bool locked = false;
  // The condition holds for any lock take, so a single one on the transmit path would set the
  // flag. This handler runs for transmitted frames and must not pay for a lock while there are no
  // records.
  LockTakes::when = [] { return true; };
  LockTakes::hook = [&] { locked = true; };
  ASSERT_EQ(Call(hQosSLSTxPacketHeaderConfigurationHandler, HMAC_EV_TX_SLS_HEADER_CONFIG, &h, sizeof(h)),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(h.directLink, 0);
  EXPECT_FALSE(locked);
  // The hook refers to a local variable, so it is removed before the test body ends.
  LockTakes::when = nullptr;
  LockTakes::hook = nullptr;
}

// ---- View 2 --------------------------------------------------------------------------------------

std::string View(DlsTest* t, ULONG view = 2) {
  // The buffer is larger than the whole view; the text is cut to the used length afterwards, so
  // the comparisons see no trailing zeros.
  std::string text(8192, '\0');
  VornViewContext context{{text.data(), 0, static_cast<ULONG>(text.size())}, view, nullptr};
  VornViewContext* p = &context;
  // The event carries a pointer to the context, not the context itself: the data is the address of
  // p and the length is the size of a pointer.
  EXPECT_EQ(t->Call(hqosHandleDlsVorn, HMAC_EV_VORN_TEST_VIEW, &p, sizeof(p)), NDIS_STATUS_SUCCESS);
  text.resize(context.text.used);
  return text;
}

// The service's own values read 0 while DLS is off, as in Response Timeout=0 and Timeout Tics=0,
// but the registry table still lists the defaults 1000, 10 and 20. The text is compared exactly,
// so a change to the spacing of the view must be made here too.
constexpr char kDisabledView[] =
    "\n"
    "DMA devices\n"
    "#        Peer                State           Timeout(s)\n"
    "================================================================\n"
    "0: 00:00:00:00:00:00    UNREGISTERED          0\n"
    "1: 00:00:00:00:00:00    UNREGISTERED          0\n"
    "2: 00:00:00:00:00:00    UNREGISTERED          0\n"
    "3: 00:00:00:00:00:00    UNREGISTERED          0\n"
    "DLS links (Active=0 Response Timeout=0) State=INITIALIZED\n"
    "DLS test (Refused=00:00:00:00:00:00, SLS Not Forced)\n"
    "DLS tune (Timeout Tics=0)\n"
    "\n"
    "DLS links\n"
    "#        Peer                State           RespTO(TU)  Timeout(s)  Countdown\n"
    "================================================================\n"
    "0: 00:00:00:00:00:00        INACTIVE          0          0          0\n"
    "1: 00:00:00:00:00:00        INACTIVE          0          0          0\n"
    "2: 00:00:00:00:00:00        INACTIVE          0          0          0\n"
    "3: 00:00:00:00:00:00        INACTIVE          0          0          0\n"
    "SLS: Enabled=FALSE Enabled-on-Recipient=FALSE (DLS links=0 forced=0)\n"
    "\n"
    "SLS decisions\n"
    "#        Peer                Where                 Mode    Activity           State   STA1->AP STA1->STA2\n"
    "=================================================================\n"
    "0  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0\n"
    "1  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0\n"
    "2  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0\n"
    "3  00:00:00:00:00:00        Indirect      Smart   Inactive         INITIAL          0          0\n"
    "\n"
    "Registry Key                   Value\n"
    "=========================\n"
    "DlsEnabled                    0       FALSE\n"
    "DlsResponseTimeout         1000 TU        \n"
    "DlsTimeoutCounter            10 times     \n"
    "SlsEnabled                    0       FALSE\n"
    "SlsEnabledOnRecipient          0       FALSE\n"
    "SlsForcedToDirect             0       FALSE\n"
    "SlsDecisionPeriod            20 sec       \n";

TEST_F(DlsTest, ViewTwo) {
  Up();
  EXPECT_EQ(View(this), kDisabledView);
  // Another view number is not an error: the handler succeeds and writes nothing, leaving the view
  // to other handlers.
  EXPECT_EQ(View(this, 3), "");
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return hqosHandleDlsVorn(&S()->head, flow, nullptr); }),
            WDRV_STATUS_BAD_ARGUMENT);
  TearDown();
  SetUp();
  Dls();
  Allowed();
  ASSERT_EQ(HostRequest(kPeer), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(Request(kPeer2)), NDIS_STATUS_SUCCESS);
  const std::string v = View(this);
  EXPECT_NE(v.find("0: 02:00:00:00:00:07 WAITING_FOR_REGISTRATION         30\n"), std::string::npos) << v;
  // Two slots are occupied but only the established link counts as active; the one waiting for its
  // response does not.
  EXPECT_NE(v.find("DLS links (Active=1 Response Timeout=1000) State=ALLOWED\n"), std::string::npos) << v;
  // SLS was not enabled for this adapter, so links are forced direct, as in the first row of the
  // registry test.
  EXPECT_NE(v.find("DLS test (Refused=00:00:00:00:00:00, SLS Forced)\n"), std::string::npos) << v;
  EXPECT_NE(v.find("0: 02:00:00:00:00:07 WAITING_FOR_RESPONSE       1000         30          0\n"), std::string::npos)
      << v;
  // The link made by the peer shows no response timeout, a link timeout of 30 and a full countdown
  // of 10, while the waiting link above has a response timeout of 1000 and a countdown of 0.
  EXPECT_NE(v.find("1: 02:00:00:00:00:08     ESTABLISHED          0         30         10\n"), std::string::npos) << v;
  // The peer is in row 3 here but in slot 1 of the DLS table: the two tables are indexed
  // separately and are matched by address.
  EXPECT_NE(v.find("3  02:00:00:00:00:08          Direct     Forced     Active         INITIAL          0          0\n"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("DlsEnabled                    1        TRUE\n"), std::string::npos) << v;
}

}  // namespace
}  // namespace hqos_test
