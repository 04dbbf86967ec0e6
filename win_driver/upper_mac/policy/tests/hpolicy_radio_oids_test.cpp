// The channel, ad hoc channel, BSS mode, network type, protocol, supported-rate and band
// preference OIDs: counters through the handlers, routing through the host.
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

using Bytes = std::vector<uint8_t>;
// Short names for the private kinds. The 802.11 legacy OIDs below are also sent to their handlers
// with them.
constexpr USHORT kQuery = kOidKindPrivateQuery, kSet = kOidKindPrivateSet;

Bytes Word(ULONG v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// Gives 0 when fewer than four bytes are left, so checks for 0 rely on the length being checked
// elsewhere.
ULONG At32(const Bytes& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

class RadioOidTest : public MachinesTest {
 public:
  struct Answer {
    NDIS_STATUS status;
    ULONG written, needed;
    Bytes buffer;
  };
  // Finds the policy's handler for the event, builds the request around a private copy of the
  // buffer and runs it in a flow. The answer carries the counters and the changed copy.
  Answer Call(ULONG event, ULONG oid, USHORT kind, Bytes buffer) {
    // This failure status is what a test sees if the event has no handler.
    Answer a{NDIS_STATUS_FAILURE, 0, 0, {}};
    EventHandler h = Handler(event, kPolicyServiceId);
    if (!h) return a;
    ULONG written = 0, read = 0, needed = 0;
    OidEventRequest r{};
    r.oid = oid;
    // An empty buffer is passed as null with length 0.
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &written;
    r.methodBytesRead = &read;
    r.bytesNeeded = &needed;
    r.kind = kind;
    a.status = InFlow([&](FlowContext* flow) {
      MacEvent e{event, 0, &r, sizeof(r), nullptr};
      return h(scGetService(c_->upperFp->services, kPolicyServiceId), flow, &e);
    });
    a.written = written;
    a.needed = needed;
    a.buffer = buffer;
    return a;
  }
};

TEST_F(RadioOidTest, AdhocChannelsRefusedChangeNothing) {
  constexpr ULONG kOid = 0xFF100016;
  // The values are read before any request, because the test compares against whatever the fixture
  // set up.
  const ULONG channel24 = Lower(MIB_IBSS_CHANNEL), channel5 = Lower(MIB_IBSS_CHANNEL_52);
  const ULONG desiredChannel = p->desired.ibssChannel;
  // The value is three bytes: 2.4 GHz channel, 5 GHz channel, band. Each of the first three rows
  // breaks one byte (15, 166, 2) and the last row leaves the band out.
  struct Refused {
    Bytes value;
    NDIS_STATUS status;
  } refused[] = {{{15, 36, 0}, NDIS_STATUS_INVALID_DATA}, {{6, 166, 1}, NDIS_STATUS_INVALID_DATA}, {{6, 36, 2}, NDIS_STATUS_INVALID_DATA},
                 {{6, 36}, NDIS_STATUS_INVALID_LENGTH}};
  for (const Refused& c : refused) {
    const Answer a = Call(HMAC_EV_OID_ADHOC_CHANNELS, kOid, kSet, c.value);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.written, 0u);
    // One valid channel beside an invalid one must not be applied: in {6, 166, 1} the 6 is fine by
    // itself, yet neither channel may change.
    EXPECT_EQ(Lower(MIB_IBSS_CHANNEL), channel24);
    EXPECT_EQ(Lower(MIB_IBSS_CHANNEL_52), channel5);
    EXPECT_EQ(p->desired.ibssChannel, desiredChannel);
  }
  const Answer ok = Call(HMAC_EV_OID_ADHOC_CHANNELS, kOid, kSet, {11, 36, 0});
  EXPECT_EQ(ok.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ok.written, 3u);
  EXPECT_EQ(Lower(MIB_IBSS_CHANNEL), 11u);
  // Queries: only the WMI twin answers (with nothing).
  EXPECT_EQ(Call(HMAC_EV_OID_ADHOC_CHANNELS, kOid, kQuery, Bytes(3)).status, NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(Call(HMAC_EV_OID_ADHOC_CHANNELS, 0xFF500016, kQuery, Bytes(3)).status, NDIS_STATUS_SUCCESS);
  // The host's private road reaches the handler.
  EXPECT_EQ(adapter_->PrivateMethod(kOid, 2, {1, 36, 0}, 0, true).status, NDIS_STATUS_SUCCESS);
  // The channel was 11 before, so the 1 shows that the request came through.
  EXPECT_EQ(Lower(MIB_IBSS_CHANNEL), 1u);
}

TEST_F(RadioOidTest, WmiTwinQueries) {
  struct Row {
    ULONG event, oid;
  } rows[] = {{HMAC_EV_OID_ADHOC_CHANNELS, 0xFF100016},
              {HMAC_EV_OID_PROTOCOL_PREFERENCE, 0xFF10001A},
              {HMAC_EV_OID_BAND_PREFERENCE, 0xFF10001B}};
  for (const Row& r : rows) {
    EXPECT_EQ(Call(r.event, r.oid, kQuery, Bytes(4)).status, NDIS_STATUS_INVALID_OID) << std::hex << r.oid;
    // The twin's number differs in one byte, 0x50 in place of 0x10: 0xFF10001A becomes 0xFF50001A.
    // Both numbers go to the same handler, which tells them apart by the OID in the request.
    EXPECT_EQ(Call(r.event, (r.oid & 0xFF00FFFF) | 0x00500000, kQuery, Bytes(4)).status, NDIS_STATUS_SUCCESS)
        << std::hex << r.oid;
  }
}

TEST_F(RadioOidTest, NetworkTypesAndProtocol) {
  // Each row sets band and modulation, then gives the network types in the order they must be
  // listed and the protocol number. Band 3 is a value with no types at all.
  struct Row {
    ULONG band, modulation;
    std::vector<ULONG> types;
    ULONG protocol;
  } rows[] = {{2, 2, {1, 3, 2}, 2}, {1, 1, {2}, 0}, {0, 0, {1}, 1},
              {0, 1, {3}, 2},       {0, 2, {1, 3}, 2}, {3, 2, {}, 2}};
  for (const Row& r : rows) {
    SetOrd(MIB_BAND_TYPE, r.band);
    SetOrd(MIB_MODULATION_TYPE, r.modulation);
    // The 0xEE fill makes bytes that were counted but not written visible.
    const Answer a = Call(HMAC_EV_OID_802_11_NETWORK_TYPES_SUPPORTED, 0x0D010203, kQuery, Bytes(20, 0xEE));
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // The size is the count word, the types and one extra zero word: three types give 8 + 4 * 3 =
    // 20, and an empty list still gives 8.
    EXPECT_EQ(a.written, 8 + 4 * r.types.size());
    EXPECT_EQ(a.needed, 0u);
    EXPECT_EQ(At32(a.buffer, 0), r.types.size());
    for (size_t i = 0; i < r.types.size(); i++) EXPECT_EQ(At32(a.buffer, 4 + 4 * i), r.types[i]);
    EXPECT_EQ(At32(a.buffer, 4 + 4 * r.types.size()), 0u) << "every byte counted is written";
    const Answer t = Call(HMAC_EV_OID_PROTOCOL_TYPE, 0xFF100006, kQuery, Bytes(4));
    EXPECT_EQ(At32(t.buffer, 0), r.protocol) << r.band << " " << r.modulation;
    // Not connected: the type in use from the configured band and modulation.
    const Answer u = Call(HMAC_EV_OID_802_11_NETWORK_TYPE_IN_USE, 0x0D010204, kQuery, Bytes(4));
    // Band 0 gives 3 with a nonzero modulation and 1 without; band 1 gives 2 and the remaining
    // bands 4, whatever the modulation.
    EXPECT_EQ(At32(u.buffer, 0), r.band == 0 ? (r.modulation ? 3u : 1u) : r.band == 1 ? 2u : 4u);
  }
  SetOrd(MIB_BAND_TYPE, 1);
  // Band 1 lists one type and would fit in 12 bytes. The handler still asks for 20, the size of
  // the longest list.
  const Answer shortList = Call(HMAC_EV_OID_802_11_NETWORK_TYPES_SUPPORTED, 0x0D010203, kQuery, Bytes(19));
  EXPECT_EQ(shortList.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortList.needed, 20u);
  // Legacy OID on the private road.
  const OidResult legacy = adapter_->PrivateMethod(0x0D010203, 1, {}, 20, false);
  EXPECT_EQ(legacy.status, NDIS_STATUS_SUCCESS);
  // The answer on this road starts behind 8 leading bytes, so offset 8 is the count word: one type
  // for band 1.
  EXPECT_EQ(At32(legacy.buffer, 8), 1u);
  // An unknown network type, a protocol preference out of range: nothing applied.
  EXPECT_EQ(Call(HMAC_EV_OID_802_11_NETWORK_TYPE_IN_USE, 0x0D010204, kSet, Word(5)).status, NDIS_STATUS_INVALID_DATA);
  // The preference is two bytes and each has its own range check, so the 3 is tried in both
  // places.
  EXPECT_EQ(Call(HMAC_EV_OID_PROTOCOL_PREFERENCE, 0xFF10001A, kSet, {3, 0}).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Call(HMAC_EV_OID_PROTOCOL_PREFERENCE, 0xFF10001A, kSet, {0, 3}).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Call(HMAC_EV_OID_PROTOCOL_PREFERENCE, 0xFF10001A, kSet, {0}).status, NDIS_STATUS_INVALID_LENGTH);
  // None of the refused requests may have touched the band set above.
  EXPECT_EQ(Ord(MIB_BAND_TYPE), 1u);
}

TEST_F(RadioOidTest, SupportedRatesBuffers) {
  SetOrd(MIB_BAND_TYPE, 2);
  // Twelve bits are set, one for each of the twelve rates expected below.
  p->capabilityRates = 0x0FFF0000;
  // Rates are in units of 500 kbit/s, and the top bit marks a basic rate: 0x82 is 1 Mbit/s basic,
  // 0x0B is 5.5 and 108 is 54.
  const Bytes all = {0x82, 0x84, 0x0B, 0x16, 12, 18, 24, 36, 48, 72, 96, 108};
  // Two sizes matter. Exactly 8 bytes get the first eight rates, and 12 or more get all twelve.
  // Below 8 the answer asks for 8; 10 lies between the two and is told 12.
  struct Case {
    ULONG length;
    NDIS_STATUS status;
    ULONG written, needed;
  } cases[] = {{7, NDIS_STATUS_INVALID_LENGTH, 0, 8}, {8, NDIS_STATUS_SUCCESS, 8, 0}, {10, NDIS_STATUS_INVALID_LENGTH, 0, 12},
               {12, NDIS_STATUS_SUCCESS, 12, 0}, {16, NDIS_STATUS_SUCCESS, 12, 0}};
  for (const Case& c : cases) {
    const Answer a = Call(HMAC_EV_OID_802_11_SUPPORTED_RATES, 0x0D01020E, kQuery, Bytes(c.length));
    EXPECT_EQ(a.status, c.status) << c.length;
    EXPECT_EQ(a.written, c.written) << c.length;
    EXPECT_EQ(a.needed, c.needed) << c.length;
    if (c.status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(Bytes(a.buffer.begin(), a.buffer.begin() + c.written), Bytes(all.begin(), all.begin() + c.written));
    }
  }
  // 5 GHz only: the OFDM rates alone.
  SetOrd(MIB_BAND_TYPE, 1);
  const Answer a = Call(HMAC_EV_OID_802_11_SUPPORTED_RATES, 0x0D01020E, kQuery, Bytes(12));
  // Without the four low rates eight remain, and the first is 12, or 6 Mbit/s.
  EXPECT_EQ(a.written, 8u);
  EXPECT_EQ(a.buffer[0], 12);
}

TEST_F(RadioOidTest, BandPreferenceAndBssMode) {
  // The value is signed: -2 is accepted while -1, right beside it, is not. It is stored as the
  // same 32 bits, 0xFFFFFFFE for -2.
  struct Case {
    LONG value;
    NDIS_STATUS status;
  } cases[] = {{-2, NDIS_STATUS_SUCCESS}, {-1, NDIS_STATUS_INVALID_DATA}, {3, NDIS_STATUS_INVALID_DATA}, {1, NDIS_STATUS_SUCCESS}};
  for (const Case& c : cases) {
    // Read again on each pass, since an accepted row changes what the next refused row must
    // preserve.
    const ULONG before = p->settings.preferredProtocol;
    EXPECT_EQ(Call(HMAC_EV_OID_BAND_PREFERENCE, 0xFF10001B, kSet, Word(static_cast<ULONG>(c.value))).status, c.status);
    EXPECT_EQ(p->settings.preferredProtocol, c.status == NDIS_STATUS_SUCCESS ? static_cast<ULONG>(c.value) : before);
  }
  EXPECT_EQ(Call(HMAC_EV_OID_BAND_PREFERENCE, 0xFF10001B, kSet, {1, 0}).status, NDIS_STATUS_INVALID_LENGTH);

  // The same BSS mode changes nothing and posts nothing; another one posts the update.
  const ULONG current = Ord(MIB_CONNECTION_PRIORITY);
  size_t posted = Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED);
  EXPECT_EQ(Call(HMAC_EV_OID_BSS_MODE, 0xFF100020, kSet, Word(current)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED), posted);
  // Picks a mode that is sure to differ from the current one: 0 if it is 1, otherwise 1.
  EXPECT_EQ(Call(HMAC_EV_OID_BSS_MODE, 0xFF100020, kSet, Word(current == 1 ? 0 : 1)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED), posted + 1);
  // Connected to an infrastructure AP: mode 0 (ad hoc only) ends the connection with 29.
  BssDescription* e = Entry(1, "net");
  ASSERT_NE(e, nullptr);
  MibLockRequest request{};
  request.bssTable = Table();
  // The entry is made active under the table lock, which is given back before the request runs.
  imibAquireTblLock(c_->upperFp->mib, &request);
  mibBssTblSetActive(request.bssTable, &e->key);
  imibReleaseTblLock(c_->upperFp->mib, &request);
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  // The mode must be something other than 0 first, because setting the current mode again does
  // nothing and would end no connection.
  SetOrd(MIB_CONNECTION_PRIORITY, 1);
  EXPECT_EQ(Call(HMAC_EV_OID_BSS_MODE, 0xFF100020, kSet, Word(0)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 4u);
  const Posted* teardown = Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION);
  ASSERT_NE(teardown, nullptr);
  EXPECT_EQ(teardown->Word(0), 29u);
}

TEST_F(RadioOidTest, ChannelIdIsTheProfileChannel) {
  CurrentProfileRecord profile;
  // The expected value comes from the same function that fills the current profile, so the two
  // OIDs are tied together without naming a channel.
  prvhPolicyGetCurrentProfile(p, &profile);
  const Answer a = Call(HMAC_EV_OID_CHANNEL_ID, 0xFF100004, kQuery, Bytes(2));
  ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.written, 2u);
  // The two bytes are joined low byte first.
  EXPECT_EQ(a.buffer[0] | (a.buffer[1] << 8), profile.channel);
  EXPECT_EQ(Call(HMAC_EV_OID_CHANNEL_ID, 0xFF100004, kQuery, Bytes(1)).needed, 2u);
  // The buffer has the right size, so the refusal is about setting as such.
  EXPECT_EQ(Call(HMAC_EV_OID_CHANNEL_ID, 0xFF100004, kSet, Bytes(2)).status, NDIS_STATUS_INVALID_OID);
}

// The rogue report: {8 bytes; type; BSSID}.
Bytes RogueReport(ULONG type, UCHAR last) {
  // 8 + 4 + 6 = 18 bytes, the least the handler accepts. The leading 8 stay zero.
  Bytes b(18, 0);
  std::memcpy(b.data() + 8, &type, 4);
  const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
  std::memcpy(b.data() + 12, bssid, 6);
  return b;
}

// Each report type leaves its own mark in the exclude list: type 2 sets 0x8, type 1 sets 0x4 and
// type 3 adds 0x10, while type 5 takes 0x8 away. The steps share one list, so their order matters.
TEST_F(RadioOidTest, RogueStatusReports) {
  constexpr ULONG kOid = 0xFFEDC101;
  // Gives the reason flags of the entry with this last BSSID byte and exactly this SSID, or 0 when
  // there is no such entry.
  auto reasons = [&](UCHAR last, const char* ssid) -> ULONG {
    ExcludeList list;
    {
      // The locks are held just for this block, while the list is copied; the search below works
      // on the copy.
      PolicyLocks locks(p, true, false, false);
      excludeTblGetExcludeList(p, 0xFFFFFFFF, &list);
    }
    for (USHORT i = 0; i < list.count; i++)
      if (list.entries[i].bssid[5] == last && list.entries[i].ssidLength == std::strlen(ssid) &&
          std::memcmp(list.entries[i].ssid, ssid, std::strlen(ssid)) == 0)
        return list.entries[i].flags;
    return 0;
  };
  BssDescription* connected = Entry(1, "net");
  BssDescription* same = Entry(2, "net");
  // The same address as the entry before it but another SSID, to show that an exclusion covers the
  // pair and not the address alone.
  BssDescription* otherSsid = Entry(2, "guest");
  ASSERT_TRUE(connected && same && otherSsid);
  // Not the connected AP: only the entries of the policy's SSID are excluded.
  EXPECT_EQ(Call(HMAC_EV_OID_CCX_RAP_STATUS, kOid, kSet, RogueReport(2, 2)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(reasons(2, "net"), 0x8u);
  EXPECT_EQ(reasons(2, "guest"), 0u);
  // The table entry is already marked when the call returns: the exclude bit is set and the
  // priority is -1.
  EXPECT_TRUE(same->noMatch & (1u << MATCHING_EXCLUDE));
  EXPECT_EQ(same->priority, -1);
  EXPECT_FALSE(otherSsid->noMatch & (1u << MATCHING_EXCLUDE));
  // Type 4 needs a connection.
  EXPECT_EQ(Call(HMAC_EV_OID_CCX_RAP_STATUS, kOid, kSet, RogueReport(4, 1)).status, static_cast<NDIS_STATUS>(0xC0000001));
  // The connected AP: excluded and the connection ended (29, state 0x80000001).
  MibLockRequest request{};
  request.bssTable = Table();
  imibAquireTblLock(c_->upperFp->mib, &request);
  mibBssTblSetActive(request.bssTable, &connected->key);
  imibReleaseTblLock(c_->upperFp->mib, &request);
  // Events are not cleared here, so the position is remembered to tell the posts of the next
  // report from earlier ones.
  const size_t mark = Seen::upper.size();
  Call(HMAC_EV_OID_CCX_RAP_STATUS, kOid, kSet, RogueReport(1, 1));
  EXPECT_EQ(reasons(1, "net"), 0x4u);
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 0x80000001u);
  // The report's own teardown comes first; the connection manager and the policy's
  // re-matching that follow it may post more.
  const Posted* teardown = nullptr;
  // Searches forward for the first teardown after the mark. Seen::Last could return a later one.
  for (size_t i = mark; i < Seen::upper.size() && !teardown; i++)
    if (Seen::upper[i].id == HMAC_EV_PREPARE_TERMINATE_CONNECTION) teardown = &Seen::upper[i];
  ASSERT_NE(teardown, nullptr);
  EXPECT_EQ(teardown->Word(0), 29u);
  // Type 5 clears reason 0x8 everywhere: the entry of that reason alone goes.
  Call(HMAC_EV_OID_CCX_RAP_STATUS, kOid, kSet, RogueReport(3, 1));
  // The new reason is added to the old one: 0x4 | 0x10 = 0x14.
  EXPECT_EQ(reasons(1, "net"), 0x14u);
  EXPECT_EQ(Call(HMAC_EV_OID_CCX_RAP_STATUS, kOid, kSet, RogueReport(5, 0)).status, NDIS_STATUS_SUCCESS);
  // This entry had no reason but 0x8, so it disappears, while the entry with 0x14 keeps both of
  // its reasons.
  EXPECT_EQ(reasons(2, "net"), 0u);
  EXPECT_EQ(reasons(1, "net"), 0x14u);
  // Other types and short reports.
  EXPECT_EQ(Call(HMAC_EV_OID_CCX_RAP_STATUS, kOid, kSet, RogueReport(6, 1)).status, NDIS_STATUS_INVALID_DATA);
  // Seventeen bytes would cut off the last byte of the BSSID.
  EXPECT_EQ(Call(HMAC_EV_OID_CCX_RAP_STATUS, kOid, kSet, Bytes(17)).status, NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(RadioOidTest, LeapRogueMode) {
  constexpr ULONG kOid = 0xFF100034;
  // Without a registered profile application the request succeeds but is ignored: neither the mode
  // nor the flags change.
  p->appProfileActive = 0;
  p->desired.leapRogueMode = 1;
  p->desired.flags = 0;
  EXPECT_EQ(Call(HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, kOid, kSet, Word(2)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.leapRogueMode, 1u);
  EXPECT_EQ(p->desired.flags, 0u);
  p->appProfileActive = 1;
  EXPECT_EQ(Call(HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, kOid, kSet, Word(4)).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(p->desired.leapRogueMode, 1u);
  // A value out of range keeps the old mode but still leaves its trace in the flags.
  EXPECT_TRUE(p->desired.flags & POLICY_FLAG_UNDEFINED);
  const Answer a = Call(HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, kOid, kSet, Word(3));
  EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.written, 4u);
  EXPECT_EQ(p->desired.leapRogueMode, 3u);
  // The accumulated SSID is still empty after the accepted mode, as no SSID was set in this test.
  EXPECT_EQ(AccumulatedSsidLength(), 0u);
  EXPECT_EQ(Call(HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, kOid, kQuery, Bytes(4)).status, NDIS_STATUS_INVALID_OID);
  // As with the other private OIDs, the query is answered under the 0x50 number and refused under
  // the 0x10 one.
  EXPECT_EQ(Call(HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, 0xFF500034, kQuery, Bytes(4)).status, NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace hpolicy_test
