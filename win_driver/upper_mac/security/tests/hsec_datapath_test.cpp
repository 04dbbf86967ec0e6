// The security data path on a running adapter: the transmit and receive decisions run on
// the active BSS's security association as the transmit and receive services post them,
// the exemption list and exclude-unencrypted OIDs come through the host.
#include "platform/ndis/nbl.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/security/tests/hsec_fixture.h"

namespace hsec_test {
namespace {

using platform::ndis::TestNbl;

// Host-order frame control values. Frame() writes the low byte first, so kProtected (0x4000) ends
// up as 0x40 in byte 1 of the header, which is the bit Tx() reads back.
constexpr USHORT kData = 0x0008, kQosData = 0x0088, kToDs = 0x0100, kFromDs = 0x0200, kProtected = 0x4000,
                 kOrder = 0x8000;
const Bytes kUnicast = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
// The low bit of the first octet (0x01) makes this a group address; kUnicast (0x00) and kPeer
// (0x02) have it clear.
const Bytes kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const Bytes kPeer = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};

// Takes `a` by value and appends to that copy, so a chain of + builds a frame left to right
// without changing the shared constants.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An 802.11 header of `fc` (receiver `a1`, transmitter `a2`) with the fourth address, QoS
// control and HT control its frame control asks for, then LLC/SNAP of `etherType` and a
// few payload bytes.
Bytes Frame(USHORT fc, USHORT etherType, const Bytes& a1 = kUnicast, const Bytes& a2 = kPeer) {
  // Frame control, duration, three addresses and sequence control: 2 + 2 + 18 + 2 = 24 bytes, the
  // shortest header built here.
  Bytes f = Bytes{UCHAR(fc), UCHAR(fc >> 8), 0, 0} + a1 + a2 + kUnicast + Bytes{0x10, 0};
  if ((fc & (kToDs | kFromDs)) == (kToDs | kFromDs)) f = f + kPeer;
  // Type bits 0x0C equal to 0x08 mean a data frame, and 0x80 is the QoS subtype bit: 0x88 passes
  // both tests, while 0x08 fails the second.
  if ((fc & 0x0C) == 0x08 && (fc & 0x80)) {
    f = f + Bytes{5, 0};
    // Nested under the QoS test because Order announces an HT control field only in a QoS frame
    // here; a plain data frame with Order keeps its 24-byte header.
    if (fc & kOrder) f = f + Bytes{0, 0, 0, 0};
  }
  // The ethertype is big-endian, unlike the frame control, and sits 6 bytes past the header:
  // offset 30 after a 24-byte header. The whole frame is then 24 + 8 + 8 = 40 bytes.
  return f + Bytes{0xAA, 0xAA, 0x03, 0, 0, 0, UCHAR(etherType >> 8), UCHAR(etherType)} + Bytes(8, 0x5A);
}

// How a decision left one frame.
struct Outcome {
  // Taken from the refused byte on transmit and from notAccepted on receive. The handler's status
  // is kept apart, since a transmit drop still returns success.
  bool dropped;
  bool protectedBit;
  bool eapolFlag;
  NDIS_STATUS status;
};

// Calls the security service's event handlers directly with hand-built records and writes the
// association's state straight into the BSS record, so a case needs no join or key handshake.
// Settings made through the OIDs and the MIB last until the test changes them again.
class DataPathTest : public SecurityTest {
 public:
  void SetUp() override {
    SecurityTest::SetUp();
    // With this value at 1 the exemption list and exclude-unencrypted sets answer
    // STATUS_INVALID_DEVICE_STATE, so it has to be 0 before a test sets either.
    SetOrd(MIB_POLICY_STATE, 0);
  }
  // Makes `last` the active BSS with the SA mode and state given.
  BssSecurityRecord* Sa(ULONG mode, ULONG state, UCHAR blocked = 0, UCHAR last = 0x10) {
    BssDescription* e = Ap(last);
    MakeActive(e);
    // All three fields are written on every call, so a table loop can call Sa() for each row;
    // leaving out `blocked` also clears a block set by an earlier call.
    auto* r = reinterpret_cast<BssSecurityRecord*>(Security(e));
    r->saMode = mode;
    r->saState = state;
    r->blockedByCountermeasures = blocked;
    return r;
  }
  void NoActiveBss() {
    // Only the active mark is taken away. The candidate test relies on this: it fills the record
    // through Sa(), calls this, then marks the same BSS as candidate.
    WithTable([](MibBssTable* t) { mibBssTblUnSetActive(t); });
  }
  // A valid pairwise key in the key record of `peer`.
  void PairwiseKey(const Bytes& peer) {
    MibLockRequest request;
    TemporalKeySlot* keys = nullptr;
    // Success returns with the table lock held through `request`, so the flag is written before
    // the release below. The assertion leaves only this helper, not the calling test.
    ASSERT_EQ(hSecLockGetKeyEntry(S(), peer.data(), 1, 1, &request, nullptr, &keys), NDIS_STATUS_SUCCESS);
    // Only the valid flag of slot 0 is set; no key material is written, because the decisions
    // tested here need just the key's presence.
    keys[0].flags = kSecKeyValid;
    imibReleaseTblLock(c_->upperFp->mib, &request);
  }

  // The transmit decision on `frame` as the transmit service posts it.
  Outcome Tx(const Bytes& frame, ULONG flags = 0, int exemption = -1, UCHAR refused = 0) {
    // The record below carries this packet's NBL, so the packet must stay in scope until Run()
    // returns.
    TestNbl packet({frame});
    UCHAR copy[64] = {};
    ULONG copyLength = 24;
    // Only the first 24 bytes go into the header copy, so `frame` must be at least that long. A
    // fourth address, QoS or HT control is found only in the packet itself.
    std::memcpy(copy, frame.data(), 24);
    DOT11_EXTSTA_SEND_CONTEXT context{};
    // The default of -1 becomes 0xFFFF here but is never seen by the handler, because a negative
    // `exemption` passes a null context.
    context.usExemptionActionType = static_cast<USHORT>(exemption);
    TxMsduRecord m{copy, sizeof(copy), &copyLength, packet.nbl(), &refused, &flags,
                   exemption >= 0 ? &context : nullptr};
    const NDIS_STATUS status = Run(HMAC_EV_TX_MSDU, &m, sizeof(m));
    // The protected bit is read from the header copy, not from the packet, and the EAPOL mark from
    // the local `flags`, which the handler updates through its pointer.
    return {refused != 0, (copy[1] & 0x40) != 0, (flags & kTxPktFlagEapol) != 0, status};
  }
  // The receive decision on `frame` as the receive service posts it.
  Outcome Rx(Bytes frame, UCHAR multicast = 0) {
    RxPacketInfo info{};
    // Points into the by-value parameter, which lives until the function returns; the same pointer
    // and length go into the indicate record.
    info.frame = frame.data();
    info.frameLength = static_cast<ULONG>(frame.size());
    info.multicastMatch = multicast;
    RxIndicateRecord r{&info, info.frame, info.frameLength};
    const NDIS_STATUS status = Run(HMAC_EV_RX_DATA, &r, sizeof(r));
    // Receive has no protected bit or EAPOL mark to report, so those two are constant false; use
    // only `dropped` and `status` of this result.
    return {info.notAccepted != 0, false, false, status};
  }
  NDIS_STATUS Run(ULONG id, void* data, ULONG length) {
    // Looks up the handler of the security service alone, so no other service registered for the
    // event can alter the record.
    EventHandler h = Handler(id, kSecurityServiceId);
    EXPECT_NE(h, nullptr);
    return InFlow([&](FlowContext* flow) {
      MacEvent e{id, 1, data, length, nullptr};
      return h(&S()->head, flow, &e);
    });
  }
  OidResult SetExemptions(const std::vector<dot11::PrivacyExemption>& entries) {
    return Set(dot11::kOidPrivacyExemptionList, dot11::EncodePrivacyExemptionList(entries));
  }
  ULONG64 ExcludedCount(bool multicast) {
    ULONG types[8], phys = 0;
    utilGetPhyTypes(c_->upperFp, types, 8, &phys);
    // The query buffer grows by 144 bytes for each PHY type the adapter reports, so the PHY count
    // has to be fetched first.
    const OidResult r = Query(dot11::kOidStatistics, 256 + 144 * phys);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // The offset is the sum of two: the multicast or unicast counter block within the statistics,
    // then the excluded count within that block.
    return At64(r.buffer, (multicast ? offsetof(DOT11_STATISTICS, MacMcastCounters)
                                     : offsetof(DOT11_STATISTICS, MacUcastCounters)) +
                              offsetof(DOT11_MAC_FRAME_STATISTICS, ullWEPExcludedCount));
  }
};

// ---- Transmit ---------------------------------------------------------------------------

TEST_F(DataPathTest, TransmitFollowsTheSaState) {
  const struct {
    const char* name;
    ULONG mode, state;
    UCHAR blocked;
    bool eapol;
    bool dropped, protectedBit;
  } cases[] = {
      {"not defined", SA_MODE_RSNA, SA_STATE_ENCR_NOT_DEFINED, 0, true, true, false},
      {"not ready, EAPOL in the clear", SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, true, false, false},
      {"not ready, data dropped", SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, false, true, false},
      {"RSNA ready, data protected", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, false, false, true},
      {"RSNA ready, EAPOL protected", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, true, false, true},
      {"open WEP EAP ready, EAPOL in the clear", SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY, 0, true, false, false},
      {"open WEP ready, EAPOL in the clear", SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, 0, true, false, false},
      {"open WEP EAP ready, data protected", SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY, 0, false, false, true},
      {"blocked, data dropped", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, false, true, false},
      {"blocked, EAPOL still protected", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, true, false, true},
      {"encryption disabled, unchanged", SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, 0, false, false, false},
      {"before association, EAPOL in the clear", SA_MODE_RSNA, SA_STATE_BEFORE_ASSOC, 0, true, false, false},
      {"before a reassociation, data dropped", SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC, 0, false, true, false},
      {"shared key before authentication, data dropped", SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH, 0, false, true,
       false},
      {"open before association, unchanged", SA_MODE_OPEN, SA_STATE_BEFORE_ASSOC, 0, false, false, false},
  };
  // The EAPOL flag is expected to equal the row's `eapol` whatever the decision: in the "not
  // defined" row the frame is dropped and still marked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sa(c.mode, c.state, c.blocked);
    const Outcome o = Tx(Frame(kData | kToDs, c.eapol ? 0x888E : 0x0800));
    // A drop is not an error of the handler; it returns success and reports the drop through the
    // refused byte.
    EXPECT_EQ(o.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(o.dropped, c.dropped);
    EXPECT_EQ(o.protectedBit, c.protectedBit);
    EXPECT_EQ(o.eapolFlag, c.eapol);
  }
}

TEST_F(DataPathTest, TransmitWithoutActiveBssDropsEverything) {
  // An open association with encryption disabled lets data through, so the drops below can come
  // only from the missing active mark.
  Sa(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED);
  NoActiveBss();
  for (USHORT etherType : {0x888E, 0x0800}) {
    const Outcome o = Tx(Frame(kData | kToDs, etherType));
    EXPECT_EQ(o.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(o.dropped) << std::hex << etherType;
    EXPECT_FALSE(o.protectedBit);
  }
  // The send context's exemption still clears a protection the OS asked for.
  EXPECT_FALSE(Tx(Frame(kData | kToDs | kProtected, 0x0800), 0, 1).protectedBit);
}

// The candidate mark outlives the active one after a lost link, and comes before it in the
// post-join: from the candidate's record only EAPOL goes, in the clear, whatever its state.
TEST_F(DataPathTest, TransmitFromTheCandidateSendsEapolOnly) {
  // As an active BSS the first state would send data in the clear and the second would protect
  // EAPOL. The candidate does neither, so both rounds expect the same transmit results.
  for (ULONG state : {SA_STATE_ENCR_DISABLED, SA_STATE_ENCR_READY}) {
    SCOPED_TRACE(state);
    // 0x10 is also the default `last` of Sa(), so the BSS set up there and the one marked as
    // candidate below are the same.
    BssDescription* e = Ap(0x10);
    Sa(state == SA_STATE_ENCR_READY ? SA_MODE_RSNA : SA_MODE_OPEN, state);
    NoActiveBss();
    WithTable([e](MibBssTable* t) { ASSERT_EQ(mibBssTblSetCandidate(t, static_cast<void*>(e)), NDIS_STATUS_SUCCESS); });
    EXPECT_TRUE(Tx(Frame(kData | kToDs, 0x0800)).dropped);
    const Outcome eapol = Tx(Frame(kData | kToDs, 0x888E));
    EXPECT_FALSE(eapol.dropped);
    EXPECT_FALSE(eapol.protectedBit);
    // Received frames are judged by the candidate's record (the AP's first EAPOL message).
    EXPECT_FALSE(Rx(Frame(kData | kFromDs | (state == SA_STATE_ENCR_READY ? kProtected : 0), 0x0800)).dropped);
    // Takes the mark off again so that the next round's Sa() does not start with a candidate left
    // over.
    WithTable([](MibBssTable* t) { mibBssTblUnSetCandidate(t); });
  }
}

TEST_F(DataPathTest, TransmitLeavesRefusedAndNullDataFramesAlone) {
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_READY);
  // The frame goes in already refused, so `dropped` would only echo the input and is not checked.
  // A ready RSNA association would otherwise mark and protect this EAPOL frame.
  Outcome o = Tx(Frame(kData | kToDs, 0x888E), 0, -1, 1);
  EXPECT_FALSE(o.protectedBit);
  EXPECT_FALSE(o.eapolFlag);
  // The body is still EAPOL on purpose: the null data flag alone has to keep the handler from
  // marking or protecting it.
  o = Tx(Frame(kData | kToDs, 0x888E), kTxPktFlagNullData);
  EXPECT_FALSE(o.dropped);
  EXPECT_FALSE(o.protectedBit);
  EXPECT_FALSE(o.eapolFlag);
}

TEST_F(DataPathTest, SendContextExemption) {
  const struct {
    ULONG state;
    int action;
    bool protectedBit;
  } cases[] = {
      {SA_STATE_ENCR_READY, 0, true},   // never exempt
      {SA_STATE_ENCR_READY, 1, false},  // always exempt
      {SA_STATE_ENCR_READY, 2, true},   // exempt only without a key-mapping key
      {SA_STATE_ENCR_DISABLED, 2, false},
      {SA_STATE_ENCR_DISABLED, 3, true},
  };
  // Each frame arrives with its protected bit set. Action 2 keeps it when the state is ready and
  // clears it when encryption is disabled; action 3 clears nothing, so the bit survives even with
  // encryption disabled.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " action " << c.action);
    Sa(SA_MODE_RSNA, c.state);
    const Outcome o = Tx(Frame(kData | kToDs | kProtected, 0x0800), 0, c.action);
    EXPECT_FALSE(o.dropped);
    EXPECT_EQ(o.protectedBit, c.protectedBit);
  }
}

TEST_F(DataPathTest, FipsModeSkipsTheEapolTestAndTheExemptions) {
  SetOrd(MIB_FIPS_MODE, 1);
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
  // Outside FIPS mode the same not-ready state drops data, as the transmit table shows.
  Outcome o = Tx(Frame(kData | kToDs, 0x0800));
  EXPECT_FALSE(o.dropped);  // the OS protects and filters its own frames
  o = Tx(Frame(kData | kToDs, 0x888E));
  EXPECT_FALSE(o.dropped);
  EXPECT_FALSE(o.eapolFlag);
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_READY);
  // Exemption action 1 would clear the protected bit outside FIPS mode; here it has no effect.
  o = Tx(Frame(kData | kToDs, 0x888E), 0, 1);
  EXPECT_TRUE(o.protectedBit);  // neither in the clear as EAPOL nor exempted
  EXPECT_TRUE(Tx(Frame(kData | kToDs, 0x0800)).protectedBit);
  // FIPS mode does not lift this drop: an association whose encryption is not defined still sends
  // nothing.
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_NOT_DEFINED);
  EXPECT_TRUE(Tx(Frame(kData | kToDs, 0x888E)).dropped);
}

TEST_F(DataPathTest, IbssRsnaUnicastStateFollowsThePeersKey) {
  // The record says encryption is disabled, which alone would pass data in the clear. The drop
  // that follows therefore shows that a unicast receiver is judged by its own key and not by this
  // state.
  Sa(SA_MODE_RSNA_IBSS, SA_STATE_ENCR_DISABLED);
  // No key record: not ready, data dropped, EAPOL in the clear.
  EXPECT_TRUE(Tx(Frame(kData, 0x0800, kPeer)).dropped);
  Outcome o = Tx(Frame(kData, 0x888E, kPeer));
  EXPECT_FALSE(o.dropped);
  EXPECT_FALSE(o.protectedBit);
  // The key's presence alone moves this peer from not ready to ready: the same data frame now
  // passes and is protected.
  PairwiseKey(kPeer);
  o = Tx(Frame(kData, 0x0800, kPeer));
  EXPECT_FALSE(o.dropped);
  EXPECT_TRUE(o.protectedBit);
  // A group receiver keeps the record's state.
  o = Tx(Frame(kData, 0x0800, kGroup));
  EXPECT_FALSE(o.dropped);
  EXPECT_FALSE(o.protectedBit);
}

// ---- The EAPOL test ---------------------------------------------------------------------

TEST_F(DataPathTest, EapolEtherTypeBehindEachHeaderForm) {
  // Each offset is the header length plus 6. With four addresses, QoS and Order that is 24 + 6 + 2
  // + 4 = 36 bytes of header, so the ethertype is at 42.
  const struct {
    const char* name;
    USHORT fc;
    size_t etherTypeAt;
  } cases[] = {
      {"data", kData | kToDs, 30},
      {"four addresses", kData | kToDs | kFromDs, 36},
      {"QoS", kQosData | kToDs, 32},
      {"QoS with Order: 24 + 2 + 4", kQosData | kToDs | kOrder, 36},
      {"QoS four addresses with Order", kQosData | kToDs | kFromDs | kOrder, 42},
      {"Order without QoS adds nothing", kData | kToDs | kOrder, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f = Frame(c.fc, 0x888E);
    // Checks the frame builder against the table first, so a wrong header length fails here and
    // not as a wrong EAPOL verdict.
    ASSERT_EQ(f[c.etherTypeAt], 0x88);
    ASSERT_EQ(f[c.etherTypeAt + 1], 0x8E);
    TestNbl whole({f});
    EXPECT_TRUE(hSecIsEapolFrame(whole.nbl()));
    // One byte short of the ethertype's end, in the first buffer or in the whole packet.
    const Bytes head(f.begin(), f.begin() + c.etherTypeAt + 1);
    // For plain data the first buffer holds 31 bytes, ending with 0x88 at offset 30, and 0x8E
    // opens the second. The packet is complete, yet the answer is no: both bytes must lie in the
    // first buffer.
    TestNbl split({head, Bytes(f.begin() + c.etherTypeAt + 1, f.end())});
    EXPECT_FALSE(hSecIsEapolFrame(split.nbl()));
    TestNbl::Options o;
    // Here the buffer still holds the whole frame and only the packet's data length ends at 31, so
    // the test must respect that length as well as the buffer's.
    o.dataLength = static_cast<ULONG>(c.etherTypeAt + 1);
    TestNbl cut({f}, o);
    EXPECT_FALSE(hSecIsEapolFrame(cut.nbl()));
  }
  // The SNAP bytes are not compared; another ethertype is not EAPOL.
  Bytes f = Frame(kData, 0x888E);
  f[24] = 0;
  TestNbl noSnap({f});
  EXPECT_TRUE(hSecIsEapolFrame(noSnap.nbl()));
  TestNbl ip({Frame(kData, 0x0800)});
  EXPECT_FALSE(hSecIsEapolFrame(ip.nbl()));
  EXPECT_FALSE(hSecIsEapolFrame(nullptr));
}

TEST_F(DataPathTest, QosOrderFrameSendsItsEapolInTheClear) {
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
  Outcome o = Tx(Frame(kQosData | kToDs | kOrder, 0x888E));
  EXPECT_FALSE(o.dropped);
  EXPECT_TRUE(o.eapolFlag);
  // The same bytes two further on are not where the ethertype is.
  Bytes shifted = Frame(kQosData | kToDs | kOrder, 0x0800);
  // The header is 30 bytes, so two zeros at 30 move the ethertype from 36 to 38. Offsets 36 and 37
  // now hold zero SNAP bytes, and the frame is dropped as data of a not-ready association.
  shifted.insert(shifted.begin() + 30, {0, 0});
  shifted[38] = 0x88;
  shifted[39] = 0x8E;
  EXPECT_TRUE(Tx(shifted).dropped);
}

// ---- Receive ----------------------------------------------------------------------------

TEST_F(DataPathTest, ReceiveWithoutActiveBssDrops) {
  NoActiveBss();
  const Outcome o = Rx(Frame(kData | kFromDs, 0x0800));
  // Unlike transmit, which returns success when no BSS is active, receive fails the call as well
  // as refusing the frame.
  EXPECT_EQ(o.status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(o.dropped);
}

TEST_F(DataPathTest, CountermeasureBlockDropsEveryReceivedFrame) {
  // The state is ready, so the block alone explains the drops. Receive spares nothing, whereas
  // transmit still lets EAPOL out of a blocked association.
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_READY, 1);
  for (USHORT fc : {USHORT(kData | kFromDs), USHORT(kData | kFromDs | kProtected)})
    for (USHORT etherType : {0x888E, 0x0800}) EXPECT_TRUE(Rx(Frame(fc, etherType)).dropped);
  EXPECT_TRUE(Rx(Frame(kData | kFromDs | kProtected, 0x0800, kGroup), 1).dropped);
}

TEST_F(DataPathTest, ReceiveRefusesFramesShorterThanTheirHeader) {
  Sa(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED);
  // Shows that a full frame passes under these settings, so the drop of the cut frame is due to
  // its length.
  EXPECT_FALSE(Rx(Frame(kData | kFromDs, 0x0800)).dropped);
  // A QoS header of 26 bytes cut at 25.
  Bytes f = Frame(kQosData | kFromDs, 0x0800);
  f.resize(25);
  EXPECT_TRUE(Rx(f).dropped);
  // Shorter than the LLC/SNAP: no ethertype to compare, so the entry that would keep it does
  // not apply and exclude-unencrypted drops it.
  f = Frame(kData | kFromDs, 0x888E);
  // 28 bytes leave the 24-byte header and 4 of the 8 LLC/SNAP bytes; the ethertype would start at
  // 30.
  f.resize(28);
  ASSERT_EQ(SetExemptions({{0x888E, 1, 3}}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Set(dot11::kOidExcludeUnencrypted, {1}).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Rx(f).dropped);
  EXPECT_FALSE(Rx(Frame(kData | kFromDs, 0x888E)).dropped);
}

TEST_F(DataPathTest, ExemptionEntriesDecideTheirEtherType) {
  // An entry reads ethertype, action, packet type, where type 1 is unicast, 2 is group and 3 is
  // both. `exclude` sets the general rule used when no entry decides. Where an entry does decide,
  // it is set so that the general rule would give the opposite result.
  const struct {
    const char* name;
    dot11::PrivacyExemption entry;
    ULONG mode, state;
    USHORT fc;
    const Bytes* receiver;
    bool exclude;
    bool dropped;
  } cases[] = {
      {"always: protected EAPOL dropped", {0x888E, 1, 3}, SA_MODE_RSNA, SA_STATE_ENCR_READY, kProtected, &kUnicast,
       true, true},
      {"always: clear EAPOL kept", {0x888E, 1, 3}, SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, &kUnicast, true, false},
      {"unicast entry, group frame: the general rule drops", {0x888E, 1, 1}, SA_MODE_RSNA, SA_STATE_ENCR_READY, 0,
       &kGroup, true, true},
      {"unicast entry, group frame: the general rule keeps", {0x888E, 1, 1}, SA_MODE_RSNA, SA_STATE_ENCR_READY, 0,
       &kGroup, false, false},
      {"group entry, unicast frame", {0x888E, 1, 2}, SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, &kUnicast, true, true},
      {"group entry, group protected frame", {0x888E, 1, 2}, SA_MODE_RSNA, SA_STATE_ENCR_READY, kProtected, &kGroup,
       false, true},
      {"no key mapping key: clear, ready", {0x888E, 2, 3}, SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, &kUnicast, false,
       true},
      {"no key mapping key: clear, not ready", {0x888E, 2, 3}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, &kUnicast,
       true, false},
      {"no key mapping key: protected goes on", {0x888E, 2, 3}, SA_MODE_RSNA, SA_STATE_ENCR_READY, kProtected,
       &kUnicast, true, false},
      {"other action: the general rule", {0x888E, 7, 3}, SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, &kUnicast, true, true},
      {"other ethertype: the general rule", {0x0800, 1, 3}, SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, &kUnicast, true,
       true},
      {"IBSS, no key record: kept", {0x888E, 2, 3}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY, 0, &kUnicast, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetExemptions({c.entry}).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(dot11::kOidExcludeUnencrypted, {UCHAR(c.exclude)}).status, NDIS_STATUS_SUCCESS);
    Sa(c.mode, c.state);
    // The multicast mark stays 0 even for kGroup, so the group rows show that an entry's packet
    // type is matched against the receiver address and not against that mark.
    EXPECT_EQ(Rx(Frame(kData | kFromDs | c.fc, 0x888E, *c.receiver)).dropped, c.dropped);
  }
  // In an IBSS the transmitter's pairwise key decides action 2.
  PairwiseKey(kPeer);
  // Relies on what the table's last row leaves behind: the action 2 entry, the IBSS association
  // and exclude-unencrypted on. That row kept a clear EAPOL frame for want of a key; with the key
  // in place it is dropped.
  EXPECT_TRUE(Rx(Frame(kData, 0x888E, kUnicast, kPeer)).dropped);
  // The first entry of the ethertype is taken, whatever the later ones say.
  ASSERT_EQ(SetExemptions({{0x888E, 1, 1}, {0x888E, 1, 3}}).status, NDIS_STATUS_SUCCESS);
  // The first entry covers unicast only, so this group frame falls to the general rule and is
  // dropped. Had the second entry been consulted, action 1 would have kept the clear frame.
  EXPECT_TRUE(Rx(Frame(kData | kFromDs, 0x888E, kGroup)).dropped);
}

TEST_F(DataPathTest, ExcludeUnencryptedDropsAndCounts) {
  ASSERT_EQ(Set(dot11::kOidExcludeUnencrypted, {1}).status, NDIS_STATUS_SUCCESS);
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_READY);
  EXPECT_FALSE(Rx(Frame(kData | kFromDs | kProtected, 0x0800)).dropped);
  EXPECT_TRUE(Rx(Frame(kData | kFromDs, 0x0800)).dropped);
  // The service's own counter and the statistics OID below must agree.
  EXPECT_EQ(S()->ullWEPExcludedUcastCount, 1u);
  EXPECT_EQ(ExcludedCount(false), 1u);
  EXPECT_TRUE(Rx(Frame(kData | kFromDs, 0x0800, kGroup), 1).dropped);
  EXPECT_EQ(ExcludedCount(true), 1u);
  // A group frame not marked multicast by the receive service counts in neither.
  EXPECT_TRUE(Rx(Frame(kData | kFromDs, 0x0800, kGroup), 0).dropped);
  EXPECT_EQ(ExcludedCount(false), 1u);
  EXPECT_EQ(ExcludedCount(true), 1u);
  // Mixed cells keep clear group frames of a ready association.
  S()->bMixedCellsEnabled = 1;
  EXPECT_FALSE(Rx(Frame(kData | kFromDs, 0x0800, kGroup), 1).dropped);
  EXPECT_TRUE(Rx(Frame(kData | kFromDs, 0x0800)).dropped);
  // The mixed cells setting is still on, but it spares group frames only while the association is
  // ready, so this one is dropped and counted.
  Sa(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
  EXPECT_TRUE(Rx(Frame(kData | kFromDs, 0x0800, kGroup), 1).dropped);
  ASSERT_EQ(Set(dot11::kOidExcludeUnencrypted, {0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Rx(Frame(kData | kFromDs, 0x0800)).dropped);
  // Two unicast drops were counted, one before and one after mixed cells was turned on. The
  // multicast count is also 2: the first marked group frame and the one dropped while not ready.
  EXPECT_EQ(ExcludedCount(false), 2u);
  EXPECT_EQ(ExcludedCount(true), 2u);
}

// ---- The OIDs ---------------------------------------------------------------------------

TEST_F(DataPathTest, ExemptionListSetAndQuery) {
  // Nothing stored: the head with no entries.
  OidResult r = Query(dot11::kOidPrivacyExemptionList, 12);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 12u);
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 12), (Bytes{0x80, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  r = Query(dot11::kOidPrivacyExemptionList, 11);
  EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.bytes_needed, 12u);

  const std::vector<dot11::PrivacyExemption> two = {{0x888E, 1, 3}, {0x88C7, 2, 1}};
  const Bytes encoded = dot11::EncodePrivacyExemptionList(two);
  r = Set(dot11::kOidPrivacyExemptionList, encoded);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // A set needs only the head and the entries, 12 + 6 * 2 = 24 bytes, while a query of the same
  // list asks for 20 + 6 * 2 = 32.
  EXPECT_EQ(r.bytes_read, 24u);
  // A stored list of n entries needs 20 + 6n.
  r = Query(dot11::kOidPrivacyExemptionList, 31);
  EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.bytes_needed, 32u);
  // Even when the buffer is too small the total at offset 8 is filled in, so the caller learns
  // that two entries exist.
  EXPECT_EQ(Word(2), Bytes(r.buffer.begin() + 8, r.buffer.begin() + 12));  // the total
  r = Query(dot11::kOidPrivacyExemptionList, 32);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 32u);
  // Only the first 24 of the 32 bytes written carry the head and the two entries, so only those
  // are compared.
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 24), encoded);

  // Refusals leave the stored list as it was.
  const struct {
    const char* name;
    Bytes buffer;
    NDIS_STATUS status;
    ULONG needed;
  } refused[] = {
      {"five entries", dot11::EncodePrivacyExemptionList(std::vector<dot11::PrivacyExemption>(5)),
       NDIS_STATUS_INVALID_LENGTH, 36},
      {"shorter than its entries", Bytes(encoded.begin(), encoded.end() - 1), NDIS_STATUS_INVALID_LENGTH, 24},
      {"shorter than the head", Bytes(encoded.begin(), encoded.begin() + 11), NDIS_STATUS_INVALID_LENGTH, 12},
      {"a count past any buffer", Bytes{0x80, 1, 20, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       NDIS_STATUS_INVALID_LENGTH, 0xFFFFFFFFu},
      {"wrong size", Bytes{0x80, 1, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_DATA, 0},
      {"wrong type", Bytes{0x81, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_DATA, 0},
      {"wrong revision", Bytes{0x80, 2, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_DATA, 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    r = Set(dot11::kOidPrivacyExemptionList, c.buffer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes_needed, c.needed);
    EXPECT_EQ(r.bytes_read, 0u);
  }
  SetOrd(MIB_POLICY_STATE, 1);
  EXPECT_EQ(SetExemptions({}).status, STATUS_INVALID_DEVICE_STATE);
  // Back to 0 before the list is read, so the comparison below covers every refusal above,
  // including the one made by policy state.
  SetOrd(MIB_POLICY_STATE, 0);
  r = Query(dot11::kOidPrivacyExemptionList, 64);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 24), encoded);

  // The Dot11 reset's removal clears it.
  EXPECT_EQ(prvhSecRemovePrivacyExemptionList(S()), NDIS_STATUS_SUCCESS);
  r = Query(dot11::kOidPrivacyExemptionList, 64);
  // Back to the bare head: the stored two-entry list would have written 32 bytes.
  EXPECT_EQ(r.bytes_written, 12u);
  EXPECT_EQ(Word(0), Bytes(r.buffer.begin() + 8, r.buffer.begin() + 12));
}

TEST_F(DataPathTest, ExcludeUnencryptedOid) {
  OidResult r = Query(dot11::kOidExcludeUnencrypted, 0);
  EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.bytes_needed, 1u);
  r = Query(dot11::kOidExcludeUnencrypted, 1);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.buffer[0], 0);
  r = Set(dot11::kOidExcludeUnencrypted, {});
  // Only failure and the needed length are fixed here, not which error status an empty set
  // returns.
  EXPECT_NE(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_needed, 1u);
  r = Set(dot11::kOidExcludeUnencrypted, {1});
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 1u);
  EXPECT_EQ(Query(dot11::kOidExcludeUnencrypted, 1).buffer[0], 1);
  SetOrd(MIB_POLICY_STATE, 1);
  EXPECT_EQ(Set(dot11::kOidExcludeUnencrypted, {0}).status, STATUS_INVALID_DEVICE_STATE);
  // Reads the service's field directly to confirm that the refused set did not change the 1 stored
  // before.
  EXPECT_EQ(S()->bDot11ExcludeUnencrypted, 1);
}

// Neither OID has a method form.
TEST_F(DataPathTest, MethodsAreRefused) {
  for (NDIS_OID oid : {dot11::kOidPrivacyExemptionList, dot11::kOidExcludeUnencrypted}) {
    SCOPED_TRACE(oid);
    // The 12 zero bytes in and 64 bytes of room rule out a missing buffer as the cause of the
    // refusal.
    EXPECT_EQ(adapter_->Method(oid, Bytes(12, 0), 64).status, STATUS_UNSUCCESSFUL);
  }
}

}  // namespace
}  // namespace hsec_test
