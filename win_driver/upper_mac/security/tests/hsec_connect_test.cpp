// Connection-time security on a running adapter: the SA events the connection events raise,
// the authentication frames (with received challenges that lie about their lengths), the
// RSN and WPA elements of association requests, the cipher suite selectors, the Aironet
// bits, deauthentication, the DLS fill, the teardown it posts, and the 802.1X and
// mixed-cells OIDs through the host.
#include <memory>

#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/tests/hsec_fixture.h"

namespace hsec_test {
namespace {

// These are the values the tests store as pairwiseCipher and groupCipher in a BSS's security
// record. kNone stands for no cipher, and the first table below expects kGso to be handled just
// like it.
constexpr ULONG kNone = 0, kTkip = 2, kCcmp = 4, kWep = 0x101, kCkip = 0x80010000, kGso = 0x80020000;
// A slot of globalKey counts as a transmit key with both bits set. The authentication table has a
// row with kSecKeyValid alone, and there the key is treated as absent.
constexpr UCHAR kKeyFlags = kSecKeyValid | kSecKeyTransmit;
constexpr ULONG k8021x = 0xFFEDC105, k8021xResult = 0xFFEDC106, kMixedCells = 0xFF100A11,
                kCcxMixedCells = 0xFFEDC103;
constexpr ULONG kPrivateHeader = 8;     // the private method's {inner OID, kind}
// The envelope comes on top of the inner header: 12 + 8 = 20. The length test adds the 4 data
// bytes to the right header, so it expects 24 bytes for kMixedCells and 12 for k8021x.
constexpr ULONG kEnvelopedHeader = 20;  // with the 12-byte envelope of the 0xFF10 OIDs
// The upper 16 bits decide. 0xFF100A11 >> 16 is 0xFF10, so kMixedCells travels in the envelope;
// 0xFFEDC103 gives 0xFFED, so kCcxMixedCells does not, though both set the same flag.
bool Enveloped(ULONG oid) { return (oid >> 16) == 0xFF10; }

using SaPair = std::pair<ULONG, ULONG>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Frame fields are little-endian and may sit at odd addresses, so the value is put together byte
// by byte: {0x0F, 0x00} reads as 15.
USHORT Rd16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// A management frame being built: its body buffer and descriptor.
struct Frame {
  // The descriptor holds raw pointers into body, so body must not be resized after this. Moving a
  // Frame is fine, since a moved vector keeps its buffer, but a copy would point into the
  // original's body. A small room value leaves a handler too little space: room 33 with 4 fixed
  // bytes leaves 29.
  explicit Frame(USHORT frameControl, ULONG fixed, size_t room = 600) : body(room) {
    f.header.frameControl = frameControl;
    f.fixedFields = body.data();
    f.fixedFieldsLength = fixed;
    f.writePosition = body.data() + fixed;
    f.bodyEnd = body.data() + body.size();
  }
  Bytes Written() const {
    // The pointer is taken as const so that both ends of the range have the same type, as the
    // vector's iterator constructor requires. The result is empty when the handler has not moved
    // writePosition past the fixed fields.
    const UCHAR* end = f.writePosition;
    return Bytes(body.data() + f.fixedFieldsLength, end);
  }
  Bytes body;
  MgmtFrameDescriptor f{};
};

// The six fixed bytes are algorithm, sequence and status, two each. The high byte of the sequence
// is left 0, so sequence must stay below 256; the status starts at 0 from the zero-filled body.
Frame AuthFrame(USHORT algorithm, USHORT sequence) {
  Frame a(0xB0, 6);
  a.body[0] = static_cast<UCHAR>(algorithm);
  a.body[1] = static_cast<UCHAR>(algorithm >> 8);
  a.body[2] = static_cast<UCHAR>(sequence);
  return a;
}

// Builds a whole element, header included: Challenge(128, 0x40) is 130 bytes, namely 16, 128, then
// 0x40 up to 0xBF. The rising values make a shifted or shortened copy show up in a comparison.
Bytes Challenge(UCHAR length, UCHAR fill) {
  Bytes e = {16, length};
  for (UCHAR i = 0; i < length; i++) e.push_back(static_cast<UCHAR>(fill + i));
  return e;
}

class ConnectTest : public SecurityTest {
 public:
  void SetUp() override {
    SecurityTest::SetUp();
    // Recording these two events lets the tests see what a handler posted, through Posted and
    // Seen::Last, without a real teardown or key setting having to be observed. The base SetUp has
    // to come first because it provides c_.
    for (ULONG id : {HMAC_EV_PREPARE_TERMINATE_CONNECTION, HMAC_EV_FAKE_OPEN_NONE_SET_KEYS})
      emRegisterHandlerForEvent(c_->upperFp->eventManager, id, kDoubleService, RecordUpper);
    bss = Ap(1);
    MakeCandidate(bss);
  }
  // Tests write globalKey directly. Clearing it here also covers a test that stops at a failed
  // ASSERT, because the cleanup at the end of its own body is then skipped.
  void TearDown() override {
    std::memset(S()->globalKey, 0, sizeof(S()->globalKey));
    SecurityTest::TearDown();
  }
  // The result refers to the live record of the BSS and not to a copy: what a test writes here is
  // what the handlers read, and their changes are visible through it at once.
  BssSecurityRecord* Rec(BssDescription* e) { return reinterpret_cast<BssSecurityRecord*>(Security(e)); }
  // Writes mode and state without raising an SA event, so a case can start from whatever state it
  // needs, without going through the events that lead there.
  void SetSa(BssDescription* e, ULONG mode, ULONG state) {
    Rec(e)->saMode = mode;
    Rec(e)->saState = state;
  }
  SaPair Sa(BssDescription* e) { return {Rec(e)->saMode, Rec(e)->saState}; }
  // Runs the security handler alone in a flow, then what it posted.
  NDIS_STATUS Handle(EventHandler handler, ULONG id, void* data, ULONG length) {
    // The handler is called directly instead of through the event manager, so the returned status
    // is the handler's own. The event lives on the stack of this call. The length is passed on as
    // given, which lets a test claim a shorter record than the pointer really leads to.
    return InFlow([&](FlowContext* flow) {
      MacEvent e{id, 0, data, length, nullptr};
      return handler(&S()->head, flow, &e);
    });
  }
  NDIS_STATUS Fill(EventHandler handler, ULONG id, Frame& frame) {
    // The descriptor is passed by address, so the handler's changes to writePosition, the frame
    // control and the element lists can be checked in the caller's Frame afterwards.
    return Handle(handler, id, &frame.f, sizeof(frame.f));
  }
  // The station's own address, as the lower MAC answers it.
  Bytes Own() {
    UCHAR own[6] = {};
    // EXPECT is used because ASSERT returns void and would not compile in a function with a
    // result. If the query fails, the test is marked as failed and goes on with whatever own then
    // holds.
    EXPECT_EQ(InFlow([&](FlowContext*) {
                return hmacAlPtQueryInformation(c_->upperFp, OID_DOT11_CURRENT_ADDRESS, own, sizeof(own));
              }),
              NDIS_STATUS_SUCCESS);
    return Bytes(own, own + 6);
  }
  // A received management frame to `to` from `from` (addresses 2 and 3), its header and
  // body in a buffer of exactly their size.
  NDIS_STATUS ReceivedFrame(EventHandler handler, ULONG id, USHORT frameControl, const Bytes& to,
                            const UCHAR* from, const Bytes& body) {
    // The 24 header bytes are frame control at 0, the receiver at 4, the sender at 10 and the
    // BSSID at 16. Duration and sequence control stay 0. The sender doubles as BSSID, as in frames
    // from an access point.
    Bytes header(24, 0);
    header[0] = static_cast<UCHAR>(frameControl);
    header[1] = static_cast<UCHAR>(frameControl >> 8);
    std::copy(to.begin(), to.end(), header.begin() + 4);
    std::copy(from, from + 6, header.begin() + 10);
    std::copy(from, from + 6, header.begin() + 16);
    const Bytes frame = Concat({header, body});
    // The allocation ends with the last body byte. A handler that believed an element's length
    // byte over bodyLength would read outside the allocation, where a memory checker can catch it,
    // and not into spare bytes of a larger buffer.
    auto bytes = std::make_unique<UCHAR[]>(frame.size());
    std::memcpy(bytes.get(), frame.data(), frame.size());
    RxMgmtFrameElements rx{};
    rx.frame = bytes.get();
    rx.body = bytes.get() + 24;
    // The length covers the body alone, without the 24 header bytes, so a handler must measure
    // elements from rx.body and not from rx.frame.
    rx.bodyLength = static_cast<ULONG>(body.size());
    return Handle(handler, id, &rx, sizeof(rx));
  }
  // A received authentication body from the candidate BSS; frame 3 comes protected.
  NDIS_STATUS Received(const Bytes& body, const UCHAR* from = nullptr) {
    // Byte 2 is the low byte of the sequence; the size check comes first because some bodies are
    // cut short. {1, 0, 3, 0, 0, 0} is sent with 0x40B0, the Protected bit set. A test that wants
    // frame 3 unprotected has to call ReceivedFrame itself.
    const bool three = body.size() >= 3 && body[2] == 3;
    return ReceivedFrame(hSecHandleEvtAuthRespReceived, HMAC_EV_RX_AUTH, three ? 0x40B0 : 0x00B0, Own(),
                         from ? from : bss->key.bssid, body);
  }
  // The count covers what has been recorded since Seen::upper was last cleared, so a test that
  // loops over cases clears it before each one.
  size_t Posted(ULONG id) { return Seen::Count(Seen::upper, id); }

  BssDescription* bss = nullptr;
};

// ---- Attempt to connect ---------------------------------------------------------------------

TEST_F(ConnectTest, AttemptRaisesTheAssociationOfTheAuthenticationType) {
  // In the infrastructure column 0 is an IBSS. Shared key is raised outside an IBSS; inside one,
  // type 1 becomes plain open or open WEP. A transmit key makes a difference for open WEP in an
  // IBSS, where no authentication frame follows to look for it. With infrastructure 1 the state is
  // "not ready" even with a key, and the authentication request decides later.
  const struct {
    const char* what;
    ULONG auth, pairwise, infrastructure;
    bool wepTransmitKey;
    ULONG networkEap;
    SaPair sa;
    UCHAR algorithm;
  } cases[] = {
      {"open, no cipher", 0, kNone, 1, false, 0, {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED}, 0},
      {"open, GSO counts as no cipher", 0, kGso, 1, false, 0, {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED}, 0},
      {"open, WEP", 0, kWep, 1, true, 0, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY}, 0},
      {"open, WEP, IBSS with a transmit key", 0, kWep, 0, true, 0, {SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC}, 0},
      {"open, WEP, IBSS without one", 0, kWep, 0, false, 0, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY}, 0},
      {"shared key", 1, kWep, 1, false, 0, {SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY}, 1},
      {"shared key, automatic mode", 1, kWep, 2, false, 0, {SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY}, 1},
      {"shared key, IBSS, no cipher", 1, kNone, 0, false, 0, {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED}, 0},
      {"shared key, IBSS, WEP", 1, kWep, 0, false, 0, {SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC}, 0},
      {"WPA", 3, kTkip, 1, false, 0, {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY}, 0},
      {"WPA-PSK", 4, kTkip, 1, false, 0, {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY}, 0},
      {"WPA2", 6, kCcmp, 1, false, 0, {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY}, 0},
      {"WPA2-PSK, infrastructure", 7, kCcmp, 1, false, 0, {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY}, 0},
      {"WPA2-PSK, IBSS", 7, kCcmp, 0, false, 0, {SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY}, 0},
      {"automatic switch raises nothing", 2, kNone, 1, false, 0, {SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED}, 0},
      {"WPA-None raises nothing", 5, kTkip, 0, false, 0, {SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED}, 0},
      {"CCKM without CCKM on raises nothing", 8, kTkip, 1, false, 0, {SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED}, 0},
      {"network EAP", 0, kWep, 1, false, 1, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY}, 0x80},
  };
  // The event carries a separate copy of the key, so the last check can change a BSSID byte in it
  // without disturbing the entry in the BSS table.
  MibBssKey key = bss->key;
  key.band = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows that raise nothing expect exactly this undefined pair. Without the reset they would see
    // the result of the row before.
    SetSa(bss, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED);
    Rec(bss)->authType = c.auth;
    Rec(bss)->pairwiseCipher = c.pairwise;
    // Leftovers of an earlier connection are planted here: flags 0x0C, algorithm 7 and
    // fastReassociation 1. None of them equals an expected value, so the checks below pass only if
    // the handler has overwritten all three.
    Rec(bss)->assocFlags = 0x0C;
    bss->authAlgorithm = 7;
    bss->fastReassociation = 1;
    ActiveRecord()->infrastructureMode = c.infrastructure;
    ActiveRecord()->leapRogueMode = c.networkEap;
    // Slot 2 is used here and slot 1 in the authentication test, with no index passed to the
    // handler, so the transmit key has to be found by its flags.
    S()->globalKey[2].flags = c.wepTransmitKey ? kKeyFlags : 0;
    ASSERT_EQ(Handle(hSecHandleEvtAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &key, sizeof(key)),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sa(bss), c.sa);
    EXPECT_EQ(bss->authAlgorithm, c.algorithm);
    EXPECT_EQ(bss->fastReassociation, 0);
    EXPECT_EQ(Rec(bss)->assocFlags, 0);
  }
  // An attempt also remembers the SSID it was made for. The length is checked apart from the
  // bytes, since a comparison of three bytes would also accept a longer name that begins with
  // "net".
  EXPECT_EQ(S()->lastSsidApplied.uSSIDLength, 3u);
  EXPECT_EQ(std::memcmp(S()->lastSsidApplied.ucSSID, "net", 3), 0);
  EXPECT_EQ(Handle(hSecHandleEvtAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &key, 47), WDRV_STATUS_BAD_ARGUMENT);
  // A key the table does not hold: nothing.
  key.bssid[5] = 0x77;
  EXPECT_EQ(Handle(hSecHandleEvtAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &key, sizeof(key)), NDIS_STATUS_SUCCESS);
}

// CCKM when it is on and the BSS offers its AKM; any other attempt drops the KRK.
TEST_F(ConnectTest, OnlyACckmAttemptKeepsTheKrk) {
  // Two conditions keep the KRK: CCKM is enabled and the BSS offers the CCKM AKM in its WPA or RSN
  // mask. The authentication type does not decide it, as the second row keeps the KRK under type
  // 3. The "CCKM off" row loses it even though no association is raised.
  const struct {
    const char* what;
    UCHAR cckmEnabled, wpaAkm, rsnAkm;
    ULONG auth;
    ULONG mode;
    bool kept;
  } cases[] = {
      {"CCKM over RSN", 1, 0, kSecAkmCckm, 8, SA_MODE_RSNA, true},
      {"CCKM over WPA, WPA policy", 1, kSecAkmCckm | kSecAkm8021x, 0, 3, SA_MODE_RSNA, true},
      {"CCKM off", 0, 0, kSecAkmCckm, 8, SA_MODE_NOT_DEFINED, false},
      {"no CCKM AKM", 1, 0, kSecAkmPsk, 7, SA_MODE_RSNA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSa(bss, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED);
    Rec(bss)->authType = c.auth;
    Rec(bss)->pairwiseCipher = kTkip;
    // Both masks are written in each round, so that a CCKM bit from an earlier row cannot keep the
    // KRK in a later one.
    Rec(bss)->wpaAkmMask = c.wpaAkm;
    Rec(bss)->rsnAkmMask = c.rsnAkm;
    S()->bCckmEnabled = c.cckmEnabled;
    S()->cckmKrk.bValid = 1;
    // Clearing bValid alone would leave the key material in memory. The known filling lets the
    // checks of bytes 0 and 15 show that the material itself is wiped too.
    std::memset(S()->cckmKrk.material, 0xAB, sizeof(S()->cckmKrk.material));
    MibBssKey key = bss->key;
    ASSERT_EQ(Handle(hSecHandleEvtAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &key, sizeof(key)),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Rec(bss)->saMode, c.mode);
    EXPECT_EQ(S()->cckmKrk.bValid, c.kept ? 1 : 0);
    EXPECT_EQ(S()->cckmKrk.material[0], c.kept ? 0xAB : 0);
    EXPECT_EQ(S()->cckmKrk.material[15], c.kept ? 0xAB : 0);
  }
  S()->bCckmEnabled = 0;
}

// ---- Authentication frames ------------------------------------------------------------------

TEST_F(ConnectTest, AuthenticationRequestsRaiseBySequence) {
  const Bytes kept = Challenge(128, 0x40);
  // For open and network EAP, frame 1 looks for a WEP key that is valid, meant for transmission
  // and has a length above 0. With one the SA moves on to "before association"; without one the
  // mode becomes OPEN_WEP_EAP, still waiting for keys. A sequence or algorithm the handler does
  // not know still succeeds and leaves the SA as it was.
  const struct {
    const char* what;
    USHORT algorithm, sequence;
    UCHAR keyFlags;
    ULONG keyLength;
    SaPair from, to;
  } cases[] = {
      {"open with a WEP transmit key", 0, 1, kKeyFlags, 13, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
       {SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC}},
      {"network EAP with a WEP transmit key", 0x80, 1, kKeyFlags, 5, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
       {SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC}},
      {"open, the key without material", 0, 1, kKeyFlags, 0, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
       {SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY}},
      {"open, the key not for transmission", 0, 1, kSecKeyValid, 13, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
       {SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY}},
      {"shared key, frame 5", 1, 5, 0, 0, {SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH},
       {SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH}},
      {"another algorithm", 3, 1, kKeyFlags, 13, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
       {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSa(bss, c.from.first, c.from.second);
    S()->globalKey[1].flags = c.keyFlags;
    S()->globalKey[1].length = c.keyLength;
    Frame a = AuthFrame(c.algorithm, c.sequence);
    EXPECT_EQ(Fill(hSecHandleEvtAuthReqFill, HMAC_EV_AUTH_REQ_FILL, a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sa(bss), c.to);
  }
  // The shared-key frames below are filled with no WEP key in any slot, so their results do not
  // depend on what the table above left behind.
  std::memset(S()->globalKey, 0, sizeof(S()->globalKey));

  // Frame 2 (as responder) carries a fresh challenge, kept for frame 3.
  SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY);
  // The challenge differs from run to run, so the test compares the frame with the stored copy
  // instead of a fixed value. challengeSent holds the whole element, 2 header bytes and 128 of
  // challenge, which is why 130 bytes are compared.
  Frame two = AuthFrame(1, 2);
  ASSERT_EQ(Fill(hSecHandleEvtAuthReqFill, HMAC_EV_AUTH_REQ_FILL, two), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH));
  EXPECT_EQ(two.body[6], 16);
  EXPECT_EQ(two.body[7], 128);
  EXPECT_EQ(std::memcmp(two.body.data() + 6, S()->challengeSent, 130), 0);

  // Frame 3 is protected and echoes the received challenge after the fixed fields.
  std::memcpy(S()->challengeReceived, kept.data(), kept.size());
  Frame three = AuthFrame(1, 3);
  ASSERT_EQ(Fill(hSecHandleEvtAuthReqFill, HMAC_EV_AUTH_REQ_FILL, three), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(three.f.header.frameControl & 0x4000, 0x4000);
  EXPECT_EQ(Bytes(three.body.begin() + 6, three.body.begin() + 6 + 130), kept);
  // Writing the bytes is not enough: the element must also be entered in the descriptor's list for
  // id 16, so that code walking the lists finds it.
  EXPECT_EQ(three.f.ie.lists[IeKindTable[16]].count, 1u);

  // Frame 4 says whether frame 3 carried the challenge.
  for (const auto& [state, status, next] :
       {std::tuple{SA_STATE_BEFORE_ASSOC, 0, SA_STATE_BEFORE_ASSOC},
        std::tuple{SA_STATE_DELETE_ASSOC, 15, SA_STATE_ENCR_NOT_READY}}) {
    // The state left by the received frame 3 is the input here. BEFORE_ASSOC means the challenge
    // matched: status 0, state kept. DELETE_ASSOC means it did not: status 15, and the SA goes
    // back to "not ready" for a new exchange.
    SetSa(bss, SA_MODE_SHARED_KEY, state);
    Frame four = AuthFrame(1, 4);
    // A nonzero status is planted so that the expected 0 has to come from the handler and not from
    // the zero-filled body.
    four.body[4] = 0x77;
    ASSERT_EQ(Fill(hSecHandleEvtAuthReqFill, HMAC_EV_AUTH_REQ_FILL, four), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Rd16(four.body.data() + 4), status);
    EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, next));
  }

  // A frame without its fixed fields.
  Frame bodiless = AuthFrame(1, 3);
  bodiless.f.fixedFields = nullptr;
  EXPECT_EQ(Fill(hSecHandleEvtAuthReqFill, HMAC_EV_AUTH_REQ_FILL, bodiless), STATUS_UNSUCCESSFUL);
  Frame cut = AuthFrame(1, 3);
  // Four bytes cover algorithm and sequence but not the status, so the fixed fields count as
  // incomplete, just as when the pointer is null.
  cut.f.fixedFieldsLength = 4;
  EXPECT_EQ(Fill(hSecHandleEvtAuthReqFill, HMAC_EV_AUTH_REQ_FILL, cut), STATUS_UNSUCCESSFUL);
  // A record too short to be a descriptor gives a different status from a descriptor with bad
  // contents: the event's length is refused as a bad argument before the fields are used.
  EXPECT_EQ(Handle(hSecHandleEvtAuthReqFill, HMAC_EV_AUTH_REQ_FILL, &cut.f, 8), WDRV_STATUS_BAD_ARGUMENT);
}

// Frame 2's challenge is kept, and frame 3's compared, only within the received body.
TEST_F(ConnectTest, ReceivedChallengesAreReadWithinTheFrame) {
  const Bytes head2 = {1, 0, 2, 0, 0, 0}, head3 = {1, 0, 3, 0, 0, 0};
  const Bytes challenge = Challenge(128, 0x10);
  const Bytes zeros(kSecChallengeLength, 0);
  // A challenge is kept when the element lies wholly inside the body. In the second row the length
  // byte says 128 but 22 bytes follow the fixed fields, 2 of header and 20 of challenge, so
  // nothing is kept. The last rows end before the length byte or before the element.
  const struct {
    const char* what;
    Bytes body;
    bool kept;
  } frame2[] = {
      {"a whole challenge", Concat({head2, challenge}), true},
      {"128 claimed, 20 sent", Concat({head2, Bytes(challenge.begin(), challenge.begin() + 22)}), false},
      {"255 claimed, none sent", Concat({head2, Bytes{16, 255}}), false},
      {"the element's id only", Concat({head2, Bytes{16}}), false},
      {"no element", head2, false},
  };
  // A challenge kept from an earlier frame 2 goes when the next one's is refused.
  const Bytes stale = Challenge(128, 0x77);
  for (const auto& c : frame2) {
    SCOPED_TRACE(c.what);
    std::memset(S()->challengeReceived, 0, kSecChallengeLength);
    // Frame 3 is filled from this buffer. A challenge left over from an earlier exchange would be
    // echoed to the access point as the answer to the new one, so a refused element must also
    // clear the old one.
    std::memcpy(S()->challengeReceived, stale.data(), stale.size());
    SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH);
    ASSERT_EQ(Received(c.body), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH));
    // The whole buffer is examined: the first 130 bytes are the new element or zeros, and the
    // bytes after them must still be 0, which shows that nothing was written past the element.
    const Bytes got(S()->challengeReceived, S()->challengeReceived + kSecChallengeLength);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 130), c.kept ? challenge : Bytes(130, 0));
    EXPECT_EQ(Bytes(got.begin() + 130, got.end()), Bytes(kSecChallengeLength - 130, 0));
  }
  std::memset(S()->challengeReceived, 0, kSecChallengeLength);

  // As responder: frame 3 must carry the challenge frame 2 sent, all of it within the frame.
  std::memcpy(S()->challengeSent, challenge.data(), challenge.size());
  Bytes other = challenge;
  // Just the last byte differs, 0x8E instead of 0x8F, so the case fails unless the comparison runs
  // to the very end of the element.
  other.back() ^= 1;
  // The shortened element agrees with the sent one in all of its 100 bytes and must still fail,
  // because a comparison over the received length alone would accept it. A failure sets
  // DELETE_ASSOC, which the fill of frame 4 later turns into status 15.
  const struct {
    const char* what;
    Bytes body;
    ULONG state;
  } frame3[] = {
      {"the challenge", Concat({head3, challenge}), SA_STATE_BEFORE_ASSOC},
      {"the challenge cut short", Concat({head3, Bytes(challenge.begin(), challenge.begin() + 100)}),
       SA_STATE_DELETE_ASSOC},
      {"another challenge", Concat({head3, other}), SA_STATE_DELETE_ASSOC},
      {"no element", head3, SA_STATE_DELETE_ASSOC},
  };
  for (const auto& c : frame3) {
    SCOPED_TRACE(c.what);
    SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH);
    ASSERT_EQ(Received(c.body), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, c.state));
  }
  // The right challenge without the Protected bit was never encrypted.
  SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH);
  // ReceivedFrame is called directly because Received would add the Protected bit to a frame 3.
  // The body is the one accepted above, so the missing bit is the sole cause of the refusal.
  ASSERT_EQ(ReceivedFrame(hSecHandleEvtAuthRespReceived, HMAC_EV_RX_AUTH, 0x00B0, Own(), bss->key.bssid,
                          Concat({head3, challenge})),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, SA_STATE_DELETE_ASSOC));
  std::memset(S()->challengeSent, 0, kSecChallengeLength);

  // Refusals of frames 2 and 4, frame 4's success.
  const struct {
    Bytes body;
    ULONG state;
  } answers[] = {
      {{1, 0, 2, 0, 15, 0}, SA_STATE_ENCR_NOT_READY},
      {{1, 0, 4, 0, 15, 0}, SA_STATE_ENCR_NOT_READY},
      {{1, 0, 4, 0, 0, 0}, SA_STATE_BEFORE_ASSOC},
      {{1, 0, 6, 0, 0, 0}, SA_STATE_BEFORE_AUTH},
      {{1, 0, 4, 0, 0}, SA_STATE_BEFORE_AUTH},  // shorter than the fixed fields
  };
  // Byte 2 is the sequence and byte 4 the status. Status 15 sends the SA back to "not ready" after
  // frame 2 as well as frame 4. Sequence 6 and the five-byte body, which lacks half of its status,
  // leave the state at BEFORE_AUTH.
  for (const auto& a : answers) {
    SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH);
    ASSERT_EQ(Received(a.body), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, a.state)) << int(a.body[2]) << " " << int(a.body.size());
  }
}

// Authentication frames count only from the candidate BSS to this station: a late refusal
// from another BSS, or one to another station, leaves the exchange alone.
TEST_F(ConnectTest, AuthenticationFramesOfOtherSendersAreIgnored) {
  // This BSS is in the table but is not the candidate. Being known is therefore not enough for its
  // authentication frames to count.
  const BssDescription* other = Ap(2);
  const Bytes someoneElse = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The last row repeats the body of the first with the candidate as sender, so the sender alone
  // explains the different result. The broadcast row is refused although it reports success:
  // authentication must be addressed to this station, unlike deauthentication, which is accepted
  // when sent to all.
  const struct {
    const char* what;
    Bytes to;
    const UCHAR* from;
    Bytes body;
    ULONG state;
  } cases[] = {
      {"frame 2 refused by another BSS", Own(), other->key.bssid, {1, 0, 2, 0, 15, 0}, SA_STATE_BEFORE_AUTH},
      {"frame 4 refused by another BSS", Own(), other->key.bssid, {1, 0, 4, 0, 15, 0}, SA_STATE_BEFORE_AUTH},
      {"frame 4 to another station", someoneElse, bss->key.bssid, {1, 0, 4, 0, 15, 0}, SA_STATE_BEFORE_AUTH},
      {"frame 4 to all", Bytes(6, 0xFF), bss->key.bssid, {1, 0, 4, 0, 0, 0}, SA_STATE_BEFORE_AUTH},
      {"frame 2 refused by the candidate", Own(), bss->key.bssid, {1, 0, 2, 0, 15, 0}, SA_STATE_ENCR_NOT_READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH);
    ASSERT_EQ(ReceivedFrame(hSecHandleEvtAuthRespReceived, HMAC_EV_RX_AUTH, 0xB0, c.to, c.from, c.body),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, c.state));
  }
  // A frame 2 from another BSS leaves its challenge unkept.
  std::memset(S()->challengeReceived, 0, kSecChallengeLength);
  SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH);
  ASSERT_EQ(Received(Concat({{1, 0, 2, 0, 0, 0}, Challenge(128, 1)}), other->key.bssid), NDIS_STATUS_SUCCESS);
  // A kept challenge would begin with its element id, 16, so a 0 in the first byte shows that the
  // buffer was not written.
  EXPECT_EQ(S()->challengeReceived[0], 0);
  // Nor does another BSS's network-EAP refusal end the connection.
  ASSERT_EQ(Received({0x80, 0, 2, 0, 13, 0}, other->key.bssid), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Posted(HMAC_EV_PREPARE_TERMINATE_CONNECTION), 0u);
  // A frame without its header is from no one.
  RxMgmtFrameElements bodyOnly{};
  // rx.frame stays null, so there are no addresses to compare. The handler must treat that as a
  // sender that does not match instead of reading a header through the null pointer.
  UCHAR refusal[6] = {1, 0, 2, 0, 15, 0};
  bodyOnly.body = refusal;
  bodyOnly.bodyLength = sizeof(refusal);
  ASSERT_EQ(Handle(hSecHandleEvtAuthRespReceived, HMAC_EV_RX_AUTH, &bodyOnly, sizeof(bodyOnly)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH));
}

// A network-EAP authentication refused as an unsupported algorithm ends the connection.
TEST_F(ConnectTest, RefusedNetworkEapTerminatesWithReasonOne) {
  // Both bodies are refusals with network EAP's algorithm, 0x80, and differ in the status at byte
  // 4. Status 1 posts no teardown; status 13 does. The count of 0 in between proves that the
  // teardown found later belongs to the second frame.
  ASSERT_EQ(Received({0x80, 0, 2, 0, 1, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Posted(HMAC_EV_PREPARE_TERMINATE_CONNECTION), 0u);
  ASSERT_EQ(Received({0x80, 0, 2, 0, 13, 0}), NDIS_STATUS_SUCCESS);
  const hpolicy_test::Posted* teardown = Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION);
  ASSERT_NE(teardown, nullptr);
  ASSERT_EQ(teardown->data.size(), sizeof(TerminationRequest));
  TerminationRequest r;
  // The posted data is a byte buffer, so the request is copied into a proper object before its
  // fields are read. The size check above makes sure that the copy stays inside the buffer.
  std::memcpy(&r, teardown->data.data(), sizeof(r));
  EXPECT_EQ(r.reason, 1u);
  EXPECT_EQ(std::memcmp(&r.key, &bss->key, sizeof(r.key)), 0);
}

TEST_F(ConnectTest, TerminationNamesTheActiveOrCandidateBss) {
  BssDescription* active = Ap(2);
  MakeActive(active);
  // Both an active and a candidate BSS exist at this point, so the failure comes from the selector
  // 2, which names neither of them.
  EXPECT_EQ(prvhSecPostTerminateConnection(S(), nullptr, 2, 19), STATUS_UNSUCCESSFUL);
  for (const auto& [which, expected] : {std::pair{kSecBssActive, active}, std::pair{kSecBssCandidate, bss}}) {
    Seen::upper.clear();
    // Outside a flow the teardown runs as a flow of its own; inside, it is posted.
    ASSERT_EQ(prvhSecPostTerminateConnection(S(), nullptr, which, 19), NDIS_STATUS_SUCCESS);
    // The init-capture is needed because C++17 does not let a lambda capture a structured binding
    // by name. Reason 1 here against 19 outside the flow lets the loop below tell the two
    // teardowns apart.
    ASSERT_EQ(InFlow([&, which = which](FlowContext* flow) { return prvhSecPostTerminateConnection(S(), flow, which, 1); }),
              NDIS_STATUS_SUCCESS);
    std::vector<hpolicy_test::Posted> teardowns;
    for (const auto& p : Seen::upper)
      if (p.id == HMAC_EV_PREPARE_TERMINATE_CONNECTION) teardowns.push_back(p);
    ASSERT_EQ(teardowns.size(), 2u);
    // The order is fixed: the call without a flow has finished before the second one starts, so
    // index 0 must carry reason 19 and index 1 reason 1. Both must name the BSS the selector
    // stands for.
    for (size_t i = 0; i < 2; i++) {
      const hpolicy_test::Posted& p = teardowns[i];
      TerminationRequest r;
      ASSERT_EQ(p.data.size(), sizeof(r));
      std::memcpy(&r, p.data.data(), sizeof(r));
      EXPECT_EQ(r.reason, i == 0 ? 19u : 1u);
      EXPECT_EQ(std::memcmp(&r.key, &expected->key, sizeof(r.key)), 0);
    }
  }
  // With both roles empty there is no key to put into the request, so even the valid selectors now
  // fail.
  WithTable([](MibBssTable* t) {
    mibBssTblUnSetActive(t);
    mibBssTblUnSetCandidate(t);
  });
  EXPECT_EQ(prvhSecPostTerminateConnection(S(), nullptr, kSecBssActive, 19), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(prvhSecPostTerminateConnection(S(), nullptr, kSecBssCandidate, 19), STATUS_UNSUCCESSFUL);
}

// ---- Association requests -------------------------------------------------------------------

TEST_F(ConnectTest, CipherSuiteSelectors) {
  // The expected selector is this template with its last byte replaced. For 1, 5 and 0x101 the
  // mask decides: bit 0x02 gives type 5, bit 0x01 without it gives 1, neither gives 0. Ciphers 2
  // and 4 ignore the mask. CKIP needs an exact mask, 0x04 for 2 and 0x0C for 1; 0x0D, with one bit
  // more, gives 0.
  const UCHAR rsn[4] = {0x00, 0x0F, 0xAC, 0x00};
  const struct {
    ULONG cipher;
    UCHAR mask;
    UCHAR type;
  } cases[] = {
      {1, 0x02, 5},    {5, 0x03, 5},     {0x101, 0x01, 1}, {1, 0x21, 1},    {0x101, 0x00, 0}, {0x101, 0xFC, 0},
      {2, 0x00, 2},    {4, 0xFF, 4},     {kCkip, 0x04, 2}, {kCkip, 0x08, 0}, {kCkip, 0x0C, 1}, {kCkip, 0x0D, 0},
      {kCkip, 0x00, 0}, {0x80, 0x02, 0}, {kGso, 0x20, 0},
  };
  for (const auto& c : cases) {
    const ULONG selector = prvhSecGetCipherForAssoc(c.cipher, c.mask, rsn);
    UCHAR bytes[4];
    // The function returns the four bytes in memory order inside a ULONG, ready to be copied into
    // a frame. Comparing them as a number would depend on the byte order of the machine.
    std::memcpy(bytes, &selector, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x00, 0x0F, 0xAC, c.type})) << std::hex << c.cipher << " " << int(c.mask);
  }
  const UCHAR wpa[4] = {0x00, 0x50, 0xF2, 0x01};
  // The WPA template ends in 1 and comes back with that 1. The type 0 in the rows above is
  // therefore the template's own last byte left alone, and not a 0 the function writes.
  const ULONG unchanged = prvhSecGetCipherForAssoc(0x101, 0, wpa);
  EXPECT_EQ(std::memcmp(&unchanged, wpa, 4), 0);
  EXPECT_EQ(prvhSecGetCipherForAssoc(4, 0x20, nullptr), 0u);
}

TEST_F(ConnectTest, AssociationRequestsCarryTheRsnOrWpaElement) {
  const Bytes rsnOui = {0x00, 0x0F, 0xAC}, wpaOui = {0x00, 0x50, 0xF2}, ccx = {0x00, 0x40, 0x96};
  auto suite = [](const Bytes& oui, UCHAR type) { return Concat({oui, Bytes{type}}); };
  // The same two bytes serve as version 1 and as a list count of 1. With them the RSN length adds
  // up: 2 version, 4 group, 2 + 4 pairwise, 2 + 4 AKM, 2 capabilities and 2 PMKID count make 22.
  // CCKM over RSN stops after the AKM, hence 18; WPA has its 4-byte OUI and type in front and no
  // PMKID count, hence 24.
  const Bytes one = {1, 0};
  const struct {
    const char* what;
    UCHAR useRsn, groupCisco;
    ULONG auth, pairwise, group;
    UCHAR pairwiseMask, groupMask;
    Bytes element;
    ULONG list;
  } cases[] = {
      {"WPA2-PSK, CCMP", 1, 0, 7, kCcmp, kCcmp, kSecSuiteCcmp, kSecSuiteCcmp,
       Concat({{48, 22}, one, suite(rsnOui, 4), one, suite(rsnOui, 4), one, suite(rsnOui, 2), {0x3C, 0}, {0, 0}}),
       IeKindTable[48]},
      {"WPA2, TKIP group", 1, 0, 6, kCcmp, kTkip, kSecSuiteCcmp, kSecSuiteTkip,
       Concat({{48, 22}, one, suite(rsnOui, 2), one, suite(rsnOui, 4), one, suite(rsnOui, 1), {0x3C, 0}, {0, 0}}),
       IeKindTable[48]},
      {"WPA-PSK, TKIP", 0, 0, 4, kTkip, kTkip, kSecSuiteTkip, kSecSuiteTkip,
       Concat({{221, 24}, suite(wpaOui, 1), one, suite(wpaOui, 2), one, suite(wpaOui, 2), one, suite(wpaOui, 2),
               {0x3C, 0}}),
       kIeKindWpa},
      {"CCKM over WPA ends after the AKM", 0, 0, 8, kTkip, kTkip, kSecSuiteTkip, kSecSuiteTkip,
       Concat({{221, 22}, suite(wpaOui, 1), one, suite(wpaOui, 2), one, suite(wpaOui, 2), one, suite(ccx, 0)}),
       kIeKindWpa},
      {"CCKM over RSN: no PMKIDs", 1, 0, 8, kCcmp, kCcmp, kSecSuiteCcmp, kSecSuiteCcmp,
       Concat({{48, 18}, one, suite(rsnOui, 4), one, suite(rsnOui, 4), one, suite(ccx, 0)}), IeKindTable[48]},
      {"CKIP under the CCX OUI, group mask 0x0C", 0, 1, 8, kCkip, kCkip, kSecSuiteCkipMic,
       kSecSuiteCkipMic | kSecSuiteCkipKp,
       Concat({{221, 22}, suite(wpaOui, 1), one, suite(ccx, 1), one, suite(ccx, 2), one, suite(ccx, 0)}), kIeKindWpa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The element is written for an SA in RSNA mode. The pair is checked again after the fill,
    // because building the request must not move the SA.
    SetSa(bss, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
    BssSecurityRecord* r = Rec(bss);
    r->useRsnIe = c.useRsn;
    r->groupSuiteCisco = c.groupCisco;
    r->authType = c.auth;
    r->pairwiseCipher = c.pairwise;
    r->groupCipher = c.group;
    r->privacy = 1;
    (c.useRsn ? r->rsnPairwiseMask : r->wpaPairwiseMask) = c.pairwiseMask;
    (c.useRsn ? r->rsnGroupMask : r->wpaGroupMask) = c.groupMask;
    // An association request starts with 4 fixed bytes, capabilities and listen interval, so the
    // element is expected from offset 4. The Privacy bit checked below is in the first two.
    Frame a(0x00, 4);
    ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_ASSOC_REQ_FILL, a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.Written(), c.element);
    EXPECT_EQ(a.f.ie.lists[c.list].count, 1u);
    EXPECT_EQ(Rd16(a.body.data()) & 0x0010, 0x0010) << "Privacy";
    EXPECT_EQ(Sa(bss), SaPair(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY));
  }
}

// The PMKIDs cached for the BSS, in cache order, from the first PmkidEntries slots.
TEST_F(ConnectTest, RsnElementCarriesTheCachedPmkidsOfItsBss) {
  SetSa(bss, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
  BssSecurityRecord* r = Rec(bss);
  r->useRsnIe = 1;
  r->authType = 6;
  r->pairwiseCipher = r->groupCipher = kCcmp;
  r->rsnPairwiseMask = r->rsnGroupMask = kSecSuiteCcmp;
  const UCHAR other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x09};
  auto pmkid = [](UCHAR n) { return Bytes(16, n); };
  // Slots 1, 3 and 5 belong to this BSS and the others to another one, and each slot has its own
  // PMKID value. The result thus shows which slots were taken and in which order.
  for (UCHAR i = 0; i < 6; i++) {
    const bool ours = i == 1 || i == 3 || i == 5;
    std::memcpy(S()->pmkidCache[i].bssid, ours ? bss->key.bssid : other, 6);
    std::memcpy(S()->pmkidCache[i].pmkid, pmkid(0xA0 + i).data(), 16);
  }
  S()->pmkidCacheCount = 6;
  // The limit is part of the running adapter's state, so the old value is kept here and put back
  // at the end of the test.
  const UCHAR limit = S()->pmkidCandidateLimit;
  S()->pmkidCandidateLimit = 5;  // slot 5 lies past the limit
  // A reassociation request has 10 fixed bytes, the usual 4 plus the 6-byte address of the current
  // access point, so this also shows that the handler starts from the descriptor's length and not
  // from a constant.
  Frame a(0x20, 10);
  ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_REASSOC_REQ_FILL, a), NDIS_STATUS_SUCCESS);
  const Bytes written = a.Written();
  // The plain element is 2 + 22 bytes and two PMKIDs of 16 add 32, so the length byte reads 54.
  // The count sits at offset 22, right after the capabilities, and the first PMKID at 24.
  ASSERT_EQ(written.size(), 2u + 22 + 32);
  EXPECT_EQ(written[1], 54);
  EXPECT_EQ(Bytes(written.begin() + 22, written.begin() + 24), (Bytes{2, 0}));
  EXPECT_EQ(Bytes(written.begin() + 24, written.end()), Concat({pmkid(0xA1), pmkid(0xA3)}));

  // None cached for it: the count is there, 0.
  std::memset(S()->pmkidCache, 0, sizeof(S()->pmkidCache));
  S()->pmkidCacheCount = 0;
  Frame b(0x00, 4);
  ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_ASSOC_REQ_FILL, b), NDIS_STATUS_SUCCESS);
  const Bytes none = b.Written();
  ASSERT_EQ(none.size(), 24u);
  EXPECT_EQ(none[1], 22);
  EXPECT_EQ(Bytes(none.end() - 2, none.end()), (Bytes{0, 0}));
  S()->pmkidCandidateLimit = limit;
}

// Outside RSNA: the Privacy bit for a cipher the BSS does not announce, the Aironet element
// with the CKIP bits.
TEST_F(ConnectTest, AssociationRequestsGetPrivacyAndTheAironetBits) {
  // The bit is added when a cipher is in use and the BSS does not announce privacy. In the other
  // two rows, with privacy announced or with no cipher, the handler leaves the capabilities
  // unchanged.
  for (const auto& [privacy, cipher, bit] : {std::tuple{0, kWep, 0x10}, std::tuple{1, kWep, 0}, std::tuple{0, kNone, 0}}) {
    SetSa(bss, SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC);
    Rec(bss)->privacy = static_cast<UCHAR>(privacy);
    Rec(bss)->pairwiseCipher = cipher;
    Frame a(0x00, 4);
    // A capability bit that is already set must survive, so the expected value is 0x01 combined
    // with the Privacy bit and not the bit alone.
    a.body[0] = 0x01;
    ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_ASSOC_REQ_FILL, a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Rd16(a.body.data()), 0x01 | bit) << privacy << " " << cipher;
    EXPECT_TRUE(a.Written().empty());
  }

  // The BSS's Aironet element, copied into the request with CKIP MIC and key permutation.
  Bytes aironet(2 + 28, 0);
  aironet[0] = 133;
  aironet[1] = 28;
  aironet[10] = 0x42;
  WithTable([&](MibBssTable*) {
    // The element is placed after the beacon's 12 fixed bytes and entered in the BSS's list by
    // pointer, as a received one would be. The list therefore refers to beacon.body, and the entry
    // is removed again at the end of the test.
    std::memcpy(bss->beacon.body + 12, aironet.data(), aironet.size());
    bssIeAppend(&bss->ie.lists[kIeListAironet], bss->beacon.body + 12);
  });
  Rec(bss)->privacy = 1;
  Frame a(0x00, 4);
  ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_ASSOC_REQ_FILL, a), NDIS_STATUS_SUCCESS);
  const Bytes written = a.Written();
  ASSERT_EQ(written.size(), aironet.size());
  EXPECT_EQ(written[0], 133);
  // The flag byte of the BSS, 0x42, is not passed on: a freshly added element has exactly the two
  // CKIP bits, 0x08 and 0x10.
  EXPECT_EQ(written[10], 0x18);
  EXPECT_EQ(a.f.ie.lists[kIeListAironet].count, 1u);
  // A request that has one already keeps it, with the bits set.
  Frame b(0x00, 4);
  ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_ASSOC_REQ_FILL, b), NDIS_STATUS_SUCCESS);
  // The first fill has added the element; its flag byte, at 4 fixed bytes plus 10, is now changed
  // by hand. The second fill must find the element through the list and merge the bits, 0x42 |
  // 0x18 = 0x5A, without appending a second one.
  b.body[4 + 10] = 0x42;
  ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_ASSOC_REQ_FILL, b), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(b.f.ie.lists[kIeListAironet].count, 1u);
  EXPECT_EQ(b.Written().size(), aironet.size());
  EXPECT_EQ(b.body[4 + 10], 0x5A);
  // A request whose body has no room left for the element goes without it.
  for (size_t room : {size_t{4}, size_t{4 + 29}}) {
    SCOPED_TRACE(room);
    Frame full(0x00, 4, room);
    ASSERT_EQ(Fill(hSecHandleEvtAssocReqFill, HMAC_EV_ASSOC_REQ_FILL, full), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(full.Written().empty());
    EXPECT_EQ(full.f.ie.lists[kIeListAironet].count, 0u);
  }
  WithTable([&](MibBssTable*) { utilRemoveAnIePtrFromIeDescList(&bss->ie.lists[kIeListAironet]); });
}

// The association response's Aironet bits under CKIP, or WEP with the element.
TEST_F(ConnectTest, ResponseAironetBitsBecomeTheAssociationFlags) {
  // The response's bits move down by one: 0x08 becomes 0x04, 0x10 becomes 0x08 and 0x18 becomes
  // 0x0C. An expected 0xFF is the planted value left untouched. Without the element CKIP clears
  // the flags while WEP leaves them, and CCMP ignores the element altogether.
  const struct {
    const char* what;
    ULONG cipher, auth;
    int flags;  // the response's Aironet byte 10; -1: no element
    UCHAR assocFlags;
  } cases[] = {
      {"CKIP, MIC and permutation", kCkip, 0, 0x18, 0x0C},
      {"CKIP, MIC", kCkip, 0, 0x08, 0x04},
      {"CKIP without the element", kCkip, 0, -1, 0x00},
      {"WEP, permutation", kWep, 0, 0x10, 0x08},
      {"WEP without the element", kWep, 0, -1, 0xFF},
      {"CKIP under CCKM: the WPA pairwise mask, not the element's", kCkip, 8, 0x08, 0x0C},
      {"CCMP", kCcmp, 0, 0x18, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSa(bss, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED);
    Rec(bss)->pairwiseCipher = c.cipher;
    Rec(bss)->authType = c.auth;
    // Set for all rows, although just the CCKM row takes its flags from it. The other CKIP rows
    // expect other values than 0x0C or get 0x0C from the element, so the mask does not leak into
    // the MIC and no-element cases.
    Rec(bss)->wpaPairwiseMask = kSecSuiteCkipMic | kSecSuiteCkipKp;
    Rec(bss)->assocFlags = 0xFF;
    UCHAR element[30] = {133, 28};
    // For -1 this stores 0xFF, which has no effect, because the node is not linked into the
    // response and the handler cannot reach the element.
    element[10] = static_cast<UCHAR>(c.flags);
    IeListNode node{element, nullptr, 1};
    RxMgmtFrameElements response{};
    if (c.flags >= 0) {
      response.ie.lists[kIeListAironet].first = &node;
      response.ie.lists[kIeListAironet].count = 1;
    }
    ActionOnAssocRecord action{&response, bss->key};
    ASSERT_EQ(Handle(hSecHandleEvtActionOnAssoc, HMAC_EV_ACTION_ON_ASSOC, &action, sizeof(action)),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Rec(bss)->assocFlags, c.assocFlags);
  }
  // Then the association succeeds for the SA machine: a new RSNA association is announced
  // afresh.
  SetSa(bss, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
  Rec(bss)->pairwiseCipher = kCcmp;
  Rec(bss)->encryptionReadyPosted = 1;
  // The response pointer is null this time. The handler has to do without it and still raise the
  // success in the SA machine; a flag left at 1 would keep the new association's keys from being
  // announced.
  ActionOnAssocRecord action{nullptr, bss->key};
  ASSERT_EQ(Handle(hSecHandleEvtActionOnAssoc, HMAC_EV_ACTION_ON_ASSOC, &action, sizeof(action)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rec(bss)->encryptionReadyPosted, 0);
}

// ---- Association success and failure, deauthentication -----------------------------------------

TEST_F(ConnectTest, AssociationSuccessAnnouncesAnOpenLink) {
  BssDescription* active = Ap(2);
  // The active BSS goes first. In the second row it exists but has no SA, and although the
  // candidate is an open link, nothing is announced. The candidate gets its turn when there is no
  // active BSS at all.
  const struct {
    const char* what;
    bool activeSet;
    SaPair activeSa, candidateSa;
    size_t ready;
  } cases[] = {
      {"the active BSS", true, {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED}, {SA_MODE_NOT_DEFINED, 0}, 1},
      {"the active BSS before the candidate", true, {SA_MODE_NOT_DEFINED, 0}, {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED}, 0},
      {"the candidate without an active BSS", false, {SA_MODE_NOT_DEFINED, 0}, {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen::upper.clear();
    WithTable([&](MibBssTable* t) {
      if (c.activeSet)
        mibBssTblSetActive(t, &active->key);
      else
        mibBssTblUnSetActive(t);
    });
    SetSa(active, c.activeSa.first, c.activeSa.second);
    SetSa(bss, c.candidateSa.first, c.candidateSa.second);
    // With no cipher there are no keys to wait for, so an open link is ready as soon as the
    // association succeeds.
    Rec(active)->pairwiseCipher = Rec(bss)->pairwiseCipher = kNone;
    ASSERT_EQ(Success(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Posted(HMAC_EV_ENCRYPTION_READY), c.ready);
  }
  // With a cipher: the fake open-none keys follow when that mode is on.
  WithTable([](MibBssTable* t) { mibBssTblUnSetActive(t); });
  for (ULONG fake : {0u, 1u}) {
    Seen::upper.clear();
    SetSa(bss, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED);
    Rec(bss)->pairwiseCipher = kWep;
    S()->FakeOpenNoneEnabled = fake;
    ASSERT_EQ(Handle(hSecHandleEvtAssociationSuccess, HMAC_EV_ASSOCIATION_SUCCESS, nullptr, 0), NDIS_STATUS_SUCCESS);
    // fake is 0 or 1 and so doubles as the expected number of posted events: none with the mode
    // off, exactly one with it on.
    EXPECT_EQ(Posted(HMAC_EV_FAKE_OPEN_NONE_SET_KEYS), fake);
  }
  S()->FakeOpenNoneEnabled = 0;
}

TEST_F(ConnectTest, FailureDeauthenticationAndTermination) {
  // A failed association of a shared-key exchange starts over.
  SetSa(bss, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_ASSOC);
  ASSERT_EQ(Failure(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY));

  MakeActive(bss);
  // The four frame events, received or being sent, go to hSecHandleEvtDeauth, and the last two to
  // hSecHandleEvtTerminateConnection. Each network type is run through all six.
  const ULONG frames[] = {HMAC_EV_RX_DEAUTH, HMAC_EV_DEAUTH_FILL, HMAC_EV_RX_DISASSOC, HMAC_EV_DISASSOC_FILL,
                          HMAC_EV_PREPARE_TERMINATE_CONNECTION, HMAC_EV_CONNECTION_TERMINATED};
  const struct {
    const char* what;
    ULONG infrastructure, auth;
    SaPair from, to;
  } cases[] = {
      {"infrastructure", 1, 7, {SA_MODE_RSNA, SA_STATE_ENCR_READY}, {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY}},
      {"IBSS, WPA2-PSK", 0, 7, {SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY}, {SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY}},
      {"IBSS, open WEP", 0, 0, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY}, {SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY}},
  };
  for (const auto& c : cases) {
    for (ULONG id : frames) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(id));
      const bool termination = id == HMAC_EV_PREPARE_TERMINATE_CONNECTION || id == HMAC_EV_CONNECTION_TERMINATED;
      SetSa(bss, c.from.first, c.from.second);
      Rec(bss)->authType = c.auth;
      ActiveRecord()->infrastructureMode = c.infrastructure;
      EventHandler h = termination ? hSecHandleEvtTerminateConnection : hSecHandleEvtDeauth;
      // The received events must carry a real frame from the BSS, because the handler checks its
      // addresses and refuses an event without data. The fill and termination events are accepted
      // with no data.
      if (id == HMAC_EV_RX_DEAUTH || id == HMAC_EV_RX_DISASSOC)
        ASSERT_EQ(ReceivedFrame(h, id, id == HMAC_EV_RX_DEAUTH ? 0xC0 : 0xA0, Own(), bss->key.bssid, {1, 0}),
                  NDIS_STATUS_SUCCESS);
      else
        ASSERT_EQ(Handle(h, id, nullptr, 0), NDIS_STATUS_SUCCESS);
      // The terminations raise the deauthentication whatever the network.
      const SaPair expected = termination && c.auth == 0 ? SaPair(SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY) : c.to;
      EXPECT_EQ(Sa(bss), expected);
    }
  }
}

// After a roam the old AP's deauthentication or disassociation leaves the new AP's link and
// keys alone; only the BSS's own, to this station or all, ends it.
TEST_F(ConnectTest, OnlyTheBssEndsItsLink) {
  const BssDescription* old = Ap(2);
  MakeActive(bss);
  ActiveRecord()->infrastructureMode = 1;
  Rec(bss)->authType = 7;
  const Bytes someoneElse = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Sender and receiver must both fit: the frame comes from the active BSS and goes to this
  // station or to all. Each of the first two rows breaks one of the conditions and must leave the
  // link ready.
  const struct {
    const char* what;
    Bytes to;
    const UCHAR* from;
    bool ends;
  } cases[] = {
      {"the old AP's", Own(), old->key.bssid, false},
      {"the AP's, to another station", someoneElse, bss->key.bssid, false},
      {"the AP's, to all", Bytes(6, 0xFF), bss->key.bssid, true},
      {"the AP's", Own(), bss->key.bssid, true},
  };
  for (const auto& c : cases) {
    for (const auto& [id, frameControl] :
         {std::pair{HMAC_EV_RX_DEAUTH, USHORT{0xC0}}, std::pair{HMAC_EV_RX_DISASSOC, USHORT{0xA0}}}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(id));
      SetSa(bss, SA_MODE_RSNA, SA_STATE_ENCR_READY);
      ASSERT_EQ(ReceivedFrame(hSecHandleEvtDeauth, id, frameControl, c.to, c.from, {3, 0}), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(Sa(bss), SaPair(SA_MODE_RSNA, c.ends ? SA_STATE_ENCR_NOT_READY : SA_STATE_ENCR_READY));
    }
  }
  // A received frame the event does not carry.
  SetSa(bss, SA_MODE_RSNA, SA_STATE_ENCR_READY);
  // With no frame there is no sender to check. The event is refused as a bad argument, and the
  // link stays up instead of being ended on an unproven claim.
  EXPECT_EQ(Handle(hSecHandleEvtDeauth, HMAC_EV_RX_DEAUTH, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_RSNA, SA_STATE_ENCR_READY));
}

// A station that left the own IBSS takes its pairwise key with it.
TEST_F(ConnectTest, DepartedIbssStationLosesItsPairwiseKey) {
  MakeActive(bss);
  const UCHAR station[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  // With add the entry is created if needed and given a valid key; without it the entry is just
  // looked up. Either way the result says whether slot 0 holds a valid key, so false covers both a
  // missing entry and a cleared one.
  auto keyRecord = [&](bool add) {
    MibLockRequest lock;
    UCHAR* header = nullptr;
    TemporalKeySlot* slots = nullptr;
    if (hSecLockGetKeyEntry(S(), station, add ? 1 : 0, 1, &lock, &header, &slots) != NDIS_STATUS_SUCCESS) return false;
    if (add) {
      slots[0].cipher = kCcmp;
      slots[0].length = 16;
      slots[0].flags = kSecKeyValid;
      slots[0].bAlreadySetToImmediate = 1;
    }
    // On success the lookup leaves the table locked, and slots points into that table. The flag
    // must be read before the release, and the release must follow on this path, or later calls
    // that need the lock would block.
    const bool valid = slots[0].flags & kSecKeyValid;
    imibReleaseTblLock(S()->pMib, &lock);
    return valid;
  };
  // The report in memory is complete each time; length is what the event claims for it. A change
  // of 0 means that the station came and 1 that it left.
  auto changed = [&](ULONG change, ULONG length) {
    IbssStationChange report{};
    report.count = 1;
    std::memcpy(report.address, station, 6);
    report.change = change;
    StatusEventRecord status{MMAC_STATUS_STATION_TABLE_CHANGED, &report, length};
    return Handle(hSecHandleEvtDeauth, HMAC_EV_STATION_TABLE_CHANGED, &status, sizeof(status));
  };
  SetSa(bss, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY);
  ASSERT_TRUE(keyRecord(true));
  ASSERT_EQ(changed(0, sizeof(IbssStationChange)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(keyRecord(false)) << "a station that came keeps its key";
  ASSERT_EQ(changed(1, 15), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(keyRecord(false)) << "a report too short to say what changed";
  ASSERT_EQ(changed(1, sizeof(IbssStationChange)), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(keyRecord(false));
  // Losing one station's pairwise key does not touch the SA of the IBSS, which remains ready for
  // the other stations.
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY));
}

TEST_F(ConnectTest, DlsFramesGetPrivacyForACipheredBss) {
  MakeActive(bss);
  const struct {
    UCHAR category, action;
    UCHAR privacy;
    ULONG cipher;
    NDIS_STATUS status;
    // The offset of the capability field: category and action take 2 bytes and the two addresses
    // 12, giving 14 in a request. A response has a 2-byte status as well, giving 16.
    ULONG bitAt;  // 0: untouched
  } cases[] = {
      {2, 0, 0, kWep, NDIS_STATUS_SUCCESS, 14}, {2, 1, 0, kCcmp, NDIS_STATUS_SUCCESS, 16},
      {2, 0, 1, kWep, NDIS_STATUS_SUCCESS, 0},  {2, 1, 0, kNone, NDIS_STATUS_SUCCESS, 0},
      {2, 2, 0, kWep, NDIS_STATUS_SUCCESS, 0},  {2, 3, 0, kWep, STATUS_UNSUCCESSFUL, 0},
      {1, 0, 0, kWep, STATUS_UNSUCCESSFUL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.category) << "/" << int(c.action));
    Rec(bss)->privacy = c.privacy;
    Rec(bss)->pairwiseCipher = c.cipher;
    UCHAR data[2] = {c.category, c.action};
    Frame a(0xD0, 0, 64);
    // The handler learns which DLS frame is being built from these two bytes, not from the body,
    // which is still all zeros. Category 2 with action 2 is accepted but has no bit to set, while
    // action 3 and category 1 are refused.
    a.f.context = data;
    a.f.dataLength = 2;
    EXPECT_EQ(Fill(hSecHandleEvtActionDlsFill, HMAC_EV_ACTION_DLS_FILL, a), c.status);
    // The whole body is compared, so a bit set at the wrong offset or a stray write elsewhere
    // fails the case too, and the refused frames must be left entirely blank.
    Bytes expected(64, 0);
    if (c.bitAt) expected[c.bitAt] = 0x10;
    EXPECT_EQ(a.body, expected);
  }
}

// ---- Private OIDs through the host ------------------------------------------------------------

TEST_F(ConnectTest, EapAndMixedCellsOidsNeedFourBytes) {
  for (ULONG oid : {k8021x, k8021xResult, kMixedCells, kCcxMixedCells}) {
    const bool envelope = Enveloped(oid);
    // All lengths below 4 are tried, including 0. The needed size reported to the caller counts
    // the header in front of the data too, so that a retry with that size is large enough.
    for (ULONG length = 0; length < 4; length++) {
      SCOPED_TRACE(::testing::Message() << std::hex << oid << " " << length);
      const OidResult r = adapter_->PrivateMethod(oid, kOidKindPrivateSet, Bytes(length, 1), 0, envelope);
      EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
      EXPECT_EQ(r.bytes_needed, (envelope ? kEnvelopedHeader : kPrivateHeader) + 4);
    }
  }
  // Mixed cells: a set takes the first byte; a query changes nothing.
  for (ULONG oid : {kMixedCells, kCcxMixedCells}) {
    const bool envelope = Enveloped(oid);
    const OidResult on = adapter_->PrivateMethod(oid, kOidKindPrivateSet, {1, 0, 0, 0}, 0, envelope);
    EXPECT_EQ(on.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(S()->bMixedCellsEnabled, 1);
    EXPECT_EQ(adapter_->PrivateMethod(oid, kOidKindPrivateQuery, {}, 4, envelope).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(S()->bMixedCellsEnabled, 1);
    // The first byte is 0 and the others are 1. A handler that tested all four bytes as one number
    // would switch the flag on, so this shows that the first byte alone counts.
    EXPECT_EQ(adapter_->PrivateMethod(oid, kOidKindPrivateSet, {0, 1, 1, 1}, 0, envelope).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(S()->bMixedCellsEnabled, 0);
  }
}

TEST_F(ConnectTest, EapOidsDriveTheActiveAssociation) {
  MakeActive(bss);
  // Both EAP OIDs begin with 0xFFED, so they are sent without the envelope. The value goes in the
  // first of the four bytes the handlers require.
  auto set = [&](ULONG oid, UCHAR first) {
    return adapter_->PrivateMethod(oid, kOidKindPrivateSet, {first, 0, 0, 0}, 0, false).status;
  };
  // The beginning of 802.1X on an open association.
  SetSa(bss, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED);
  // A 0 is accepted but starts nothing. A 1 moves the open SA from "encryption disabled" to "not
  // ready", which holds the link back until the 802.1X result arrives.
  EXPECT_EQ(set(k8021x, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED));
  EXPECT_EQ(set(k8021x, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sa(bss), SaPair(SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY));
  // Its result: success by the pairwise cipher, anything else a fault.
  const struct {
    UCHAR result;
    ULONG cipher;
    SaPair from, to;
  } results[] = {
      {1, kWep, {SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY}, {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED}},
      {1, kNone, {SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY}, {SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY}},
      {1, kNone, {SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY}, {SA_MODE_SHARED_KEY, SA_STATE_ENCR_DISABLED}},
      {2, kWep, {SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY}, {SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY}},
  };
  for (const auto& c : results) {
    SetSa(bss, c.from.first, c.from.second);
    Rec(bss)->pairwiseCipher = c.cipher;
    EXPECT_EQ(set(k8021xResult, c.result), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sa(bss), c.to) << int(c.result) << " " << c.cipher;
  }
}

}  // namespace
}  // namespace hsec_test
