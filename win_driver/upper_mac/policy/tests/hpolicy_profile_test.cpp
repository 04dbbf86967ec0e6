// The profile, desired-SSID and desired-network OIDs: byte-exact buffers through the host
// for the native 802.11 OIDs, through the policy's handlers for the private ones.
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

using Bytes = std::vector<uint8_t>;
// The 0x0E01xxxx OIDs here are sent with adapter_->Set and Query; the legacy configuration OID is
// handed straight to its handler, or sent down the binding's PrivateMethod road.
constexpr ULONG kSsidListOid = 0x0E01017C, kBssTypeOid = 0x0E01017F, kBssidListOid = 0x0E01017E;
constexpr ULONG kExcludedOid = 0x0E01017D, kPairsOid = 0x0E010186, kConfigurationOid = 0x0D010211;

// Grows the buffer with zero bytes when the word would end past it, so Put32(b, b.size(), v)
// appends. The word is stored in host order, low byte first.
void Put32(Bytes& b, size_t at, ULONG v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}
// A read that would pass the end gives 0 rather than failing, so an expected 0 alone does not
// prove that the buffer was long enough.
ULONG Get32(const Bytes& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}
// A DOT11 list of 6-byte addresses (header size 20) or of one SSID (header size 48).
Bytes AddressList(std::initializer_list<std::array<uint8_t, 6>> addresses, ULONG declared = ~0u) {
  // The last two bytes are the 16-bit header size, 20, although the addresses themselves start at
  // offset 12.
  Bytes b = {0x80, 1, 20, 0};
  // ~0u means "declare what is there". Any other value goes into the first count only, while the
  // count at offset 8 keeps the true number; this is how a list that claims more entries than it
  // carries is made.
  Put32(b, 4, declared == ~0u ? static_cast<ULONG>(addresses.size()) : declared);
  Put32(b, 8, static_cast<ULONG>(addresses.size()));
  // Addresses are packed without padding: one gives 12 + 6 = 18 bytes, two give 24.
  for (const auto& a : addresses) b.insert(b.end(), a.begin(), a.end());
  return b;
}
// The list is 48 bytes whatever the SSID: 12 of header, 4 of length and 32 of SSID. A null ssid
// leaves both counts at 0, and an explicit length may disagree with the text.
Bytes SsidList(const char* ssid, ULONG length = ~0u) {
  Bytes b(48, 0);
  b[0] = 0x80, b[1] = 1, b[2] = 48;
  if (!ssid) return b;
  Put32(b, 4, 1);
  Put32(b, 8, 1);
  const ULONG n = length == ~0u ? static_cast<ULONG>(std::strlen(ssid)) : length;
  Put32(b, 12, n);
  // The copy is bounded by the 32-byte field and not by the declared length, so a list can claim
  // 33 bytes without writing past the buffer.
  std::memcpy(b.data() + 16, ssid, std::min<size_t>(std::strlen(ssid), 32));
  return b;
}
// kA and kB differ in their last byte alone, which is why some checks below look just at
// bssids[0][5].
constexpr std::array<uint8_t, 6> kA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
constexpr std::array<uint8_t, 6> kB = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
constexpr std::array<uint8_t, 6> kAll = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class PolicyOidTest : public PolicyTest {
 public:
  // The handler's status, the two counters it reports through pointers, and the buffer as the
  // handler left it.
  struct Answer {
    NDIS_STATUS status;
    ULONG written, needed;
    Bytes buffer;
  };
  // A request handed to the policy's handler of `event` in a flow of its own.
  Answer Call(ULONG event, ULONG oid, USHORT kind, Bytes buffer) {
    // If no handler is registered for the event, this failure status comes back, so the caller's
    // expectation fails instead of a null handler being called.
    Answer a{NDIS_STATUS_FAILURE, 0, 0, {}};
    EventHandler h = Handler(event, kPolicyServiceId);
    if (!h) return a;
    // The request carries pointers to these locals. They are read after InFlow has returned the
    // handler's status.
    ULONG written = 0, read = 0, needed = 0;
    OidEventRequest r{};
    r.oid = oid;
    // An empty vector is passed as a null buffer of length 0.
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
    // The buffer was taken by value, so the handler's writes reach the test through the answer and
    // not through the argument it passed.
    a.buffer = buffer;
    return a;
  }
  // The value travels as two bytes, low byte first. A failed ASSERT leaves just this helper, so
  // the calling test would still run on.
  void Register(USHORT v) {
    ASSERT_EQ(Call(HMAC_EV_OID_REGISTER_PROFILE_SERVICE, 0xFF100018, kOidKindPrivateSet, {static_cast<uint8_t>(v), 0})
                  .status,
              NDIS_STATUS_SUCCESS);
  }
  Bytes Profile(const char* ssid, std::array<uint8_t, 6> bssid = {}, USHORT mode = 1, UCHAR channel = 0,
                UCHAR band = 0) {
    // Layout of the 304-byte record: profile name at 0, SSID at 256, BSSID at 288, mode at 300,
    // channel at 302, band at 303. The SSID must not exceed 32 bytes, or it would run into the
    // BSSID.
    Bytes b(304, 0);
    std::memcpy(b.data(), "profile-1", 9);
    std::memcpy(b.data() + 256, ssid, std::strlen(ssid));
    std::memcpy(b.data() + 288, bssid.data(), 6);
    b[300] = static_cast<uint8_t>(mode);
    b[302] = channel;
    b[303] = band;
    return b;
  }
};

// The steps build on each other: an empty list, the placeholder text set explicitly, a real SSID,
// then refusals that must leave that real SSID in place.
TEST_F(PolicyOidTest, DesiredSsidListCases) {
  Start();
  HmacPolicyService* p = P();
  OidResult r = adapter_->Set(kSsidListOid, SsidList(nullptr));
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 48u);
  // An empty list is stored as a placeholder SSID of 18 bytes: 17 characters and the terminating
  // zero. The flag, not the text, marks it as "no SSID".
  EXPECT_EQ(p->desired.ssidLength, 18u);
  EXPECT_EQ(std::memcmp(p->desired.ssid, "<No current ssid>", 18), 0);
  EXPECT_TRUE(p->desired.flags & POLICY_FLAG_NO_SSID);
  EXPECT_EQ(AccumulatedSsidLength(), 18u);
  OidResult q = adapter_->Query(kSsidListOid, 48);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 48u);
  // The placeholder stays internal: the query reports zero entries although 18 bytes are stored.
  EXPECT_EQ(Bytes(q.buffer.begin(), q.buffer.begin() + 12), (Bytes{0x80, 1, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const char dummy[] = "<No current ssid>";
  // The same 18 bytes sent by the host are a real entry. They get the other flag, and the query
  // returns them with a count of 1.
  ASSERT_EQ(adapter_->Set(kSsidListOid, SsidList(dummy, 18)).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(p->desired.flags & POLICY_FLAG_BOGUS_SSID);
  EXPECT_FALSE(p->desired.flags & POLICY_FLAG_NO_SSID);
  q = adapter_->Query(kSsidListOid, 48);
  EXPECT_EQ(Get32(q.buffer, 4), 1u);
  EXPECT_EQ(Get32(q.buffer, 12), 18u);

  ASSERT_EQ(adapter_->Set(kSsidListOid, SsidList("home")).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(p->desired.flags & (POLICY_FLAG_BOGUS_SSID | POLICY_FLAG_NO_SSID));
  q = adapter_->Query(kSsidListOid, 48);
  Bytes expected = SsidList("home");
  // All 48 bytes are compared, so remains of the longer 18-byte SSID behind "home" would show up
  // here.
  EXPECT_EQ(q.buffer, expected);

  // One fault per row: an SSID length above 32, a buffer one byte too long, a wrong header size,
  // and a count of 2 in a buffer that holds one entry. Each has its own status.
  struct Refusal {
    Bytes buffer;
    NDIS_STATUS status;
  } refusals[] = {{SsidList("x", 33), static_cast<NDIS_STATUS>(0xC0000001)},
                  {Bytes(49, 0), NDIS_STATUS_INVALID_LENGTH},
                  {[] { Bytes b = SsidList("home"); b[2] = 47; return b; }(), NDIS_STATUS_INVALID_DATA},
                  {[] { Bytes b = SsidList("home"); Put32(b, 4, 2); return b; }(), NDIS_STATUS_INVALID_LENGTH}};
  for (const Refusal& c : refusals) {
    EXPECT_EQ(adapter_->Set(kSsidListOid, c.buffer).status, c.status);
    EXPECT_EQ(p->desired.ssidLength, 4u);
  }
  SetOrd(MIB_POLICY_STATE, 1);
  // The same 49 bytes gave INVALID_LENGTH above. The device state is therefore judged before the
  // buffer.
  EXPECT_EQ(adapter_->Set(kSsidListOid, Bytes(49, 0)).status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PolicyOidTest, RegistrationAndCurrentProfile) {
  Start();
  HmacPolicyService* p = P();
  // The recorder must be in place before the first registration, since the posted status is
  // checked through Seen::upper.
  emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_ZERO_CONFIG_MASTERING_STATUS, kDoubleService,
                            RecordUpper);
  // A profile is refused until an application has registered, and the next check shows that
  // nothing of it was stored.
  EXPECT_EQ(Call(HMAC_EV_OID_CURRENT_PROFILE, 0xFF100019, kOidKindPrivateSet, Profile("home")).status,
            NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(p->desired.ssidLength, 0u);
  EXPECT_EQ(Call(HMAC_EV_OID_REGISTER_PROFILE_SERVICE, 0xFF100018, kOidKindPrivateQuery, Bytes(4)).status,
            NDIS_STATUS_INVALID_OID);
  // The value 2 is out of range. The written counter still reports the 3 bytes of the request,
  // even though it was refused.
  Answer bad = Call(HMAC_EV_OID_REGISTER_PROFILE_SERVICE, 0xFF100018, kOidKindPrivateSet, {2, 0, 0});
  EXPECT_EQ(bad.status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(bad.written, 3u);
  Register(1);
  EXPECT_EQ(p->appProfileActive, 1);
  EXPECT_EQ(Ord(MIB_APP_PROFILE_REGISTERED), 1u);
  ASSERT_GE(Seen::Count(Seen::upper, HMAC_EV_ZERO_CONFIG_MASTERING_STATUS), 2u);
  EXPECT_EQ(Seen::Last(Seen::upper, HMAC_EV_ZERO_CONFIG_MASTERING_STATUS)->data, Bytes{1});

  // "Any" while no BSS of that name is known: an empty SSID; a zero BSSID is any BSSID.
  Answer set = Call(HMAC_EV_OID_CURRENT_PROFILE, 0xFF100019, kOidKindPrivateSet, Profile("Any", {}, 0, 11, 0));
  EXPECT_EQ(set.written, 304u);
  EXPECT_EQ(p->desired.ssidLength, 0u);
  // The zero BSSID in the record is stored as the broadcast address.
  EXPECT_EQ(Bytes(p->desired.bssids[0], p->desired.bssids[0] + 6), Bytes(kAll.begin(), kAll.end()));
  EXPECT_EQ(p->desired.infrastructureMode, 0u);
  EXPECT_EQ(p->desired.ibssChannel, 11);
  // Ten bytes are compared so that the terminating zero after the nine characters counts too.
  EXPECT_EQ(std::memcmp(p->desired.profileData, "profile-1", 10), 0);
  // With such a BSS in the table "Any" stays.
  BssDescription* any = Entry(9, "Any");
  // The SSID "Any" is now the name of a known BSS, so the same text in the next profile is taken
  // literally.
  ASSERT_NE(any, nullptr);
  Call(HMAC_EV_OID_CURRENT_PROFILE, 0xFF100019, kOidKindPrivateSet, Profile("Any", kB, 1));
  EXPECT_EQ(p->desired.ssidLength, 3u);
  EXPECT_EQ(Bytes(p->desired.bssids[0], p->desired.bssids[0] + 6), Bytes(kB.begin(), kB.end()));

  // The query without an association: from the policy, the recommended ad hoc channel.
  Answer q = Call(HMAC_EV_OID_CURRENT_PROFILE, 0xFF100019, kOidKindPrivateQuery, Bytes(304, 0xEE));
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.written, 304u);
  CurrentProfileRecord out;
  std::memcpy(&out, q.buffer.data(), 304);
  ULONG band = 0, channel = 0;
  // The expected channel is computed with the policy's own function, so the test does not depend
  // on which channel is recommended.
  prvhPolicyGetRecommendedIbssChannel(p, &band, &channel);
  // The low byte is the channel and 0x100 marks band 1: channel 36 on band 1 would read 0x124.
  EXPECT_EQ(out.channel, (channel & 0xFF) | (band == 1 ? 0x100u : 0u));
  EXPECT_EQ(std::memcmp(out.ssid, "Any\0", 4), 0);
  EXPECT_EQ(Bytes(out.anyBssid, out.anyBssid + 6), Bytes(kB.begin(), kB.end()));
  EXPECT_EQ(Bytes(out.fixedBssid, out.fixedBssid + 6), Bytes(6, 0));
  // After an association with a policy of any BSSID, the AP's BSSID at 294.
  ActivePolicy a = Active();
  UsePolicy("Any");
  // The key is copied before the entry's band is changed, so the stored key no longer matches the
  // table.
  p->lastAssociatedKey = any->key;
  any->channel = 36;
  any->key.band = 1;
  q = Call(HMAC_EV_OID_CURRENT_PROFILE, 0xFF100019, kOidKindPrivateQuery, Bytes(304));
  std::memcpy(&out, q.buffer.data(), 304);
  (void)a;
  // The key's band changed, so the look-up fails: the record is filled from the policy.
  EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);  // the handler answers the record all the same
  // With the band restored and the key copied again the look-up succeeds. The BSSID now comes from
  // the table entry instead of the desired kB, and the channel is the 36 set above.
  any->key.band = 0;
  p->lastAssociatedKey = any->key;
  q = Call(HMAC_EV_OID_CURRENT_PROFILE, 0xFF100019, kOidKindPrivateQuery, Bytes(304));
  std::memcpy(&out, q.buffer.data(), 304);
  EXPECT_EQ(Bytes(out.anyBssid, out.anyBssid + 6), Bytes(any->key.bssid, any->key.bssid + 6));
  EXPECT_EQ(Bytes(out.fixedBssid, out.fixedBssid + 6), Bytes(6, 0));
  EXPECT_EQ(out.channel, 36);
  EXPECT_EQ(out.infrastructureMode, 1);
  // One byte short is refused, and the needed counter names the full record size.
  Answer shortQuery = Call(HMAC_EV_OID_CURRENT_PROFILE, 0xFF100019, kOidKindPrivateQuery, Bytes(303));
  EXPECT_EQ(shortQuery.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortQuery.needed, 304u);

  // Unregistering drops the exclusions, also those of BSSs the table does not hold.
  ASSERT_EQ(adapter_->Set(kExcludedOid, AddressList({kA})).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(p->exclude.count, 1);
  // Unregistering has to empty the list, switch off the exclude setting and post the status byte
  // 0.
  Register(0);
  EXPECT_EQ(p->exclude.count, 0);
  EXPECT_EQ(p->appProfileActive, 0);
  EXPECT_EQ(p->settings.excludeEnable, 0u);
  EXPECT_EQ(Seen::Last(Seen::upper, HMAC_EV_ZERO_CONFIG_MASTERING_STATUS)->data, Bytes{0});
}

// The 32-byte configuration record: its own length at 0, beacon period at 4, ATIM window at 8 and
// the frequency in kHz at 12. The other 16 bytes stay zero.
Bytes Configuration(ULONG dsConfig, ULONG beacon = 100, ULONG atim = 0) {
  Bytes b(32, 0);
  Put32(b, 0, 32);
  Put32(b, 4, beacon);
  Put32(b, 8, atim);
  Put32(b, 12, dsConfig);
  return b;
}

TEST_F(PolicyOidTest, LegacyConfiguration) {
  Start();
  HmacPolicyService* p = P();
  auto Config = [&](Bytes b) { return Call(HMAC_EV_OID_802_11_CONFIGURATION, kConfigurationOid, kOidKindPublicSet, b); };
  // In the 2.4 GHz rows the channel is (kHz - 2407000) / 5000, so 2437000 gives 6. 2484000 does
  // not divide evenly and is channel 14 by exception. In the 5 GHz rows it is (kHz - 5000000) /
  // 5000, so 5180000 gives 36; 6400000 gives 280, which cut to a byte would look like channel 24.
  struct Case {
    ULONG frequency;
    NDIS_STATUS status;
    UCHAR channel;
    ULONG band;
  } cases[] = {
      {2437000, NDIS_STATUS_SUCCESS, 6, 0}, {2484000, NDIS_STATUS_SUCCESS, 14, 0},
      {5180000, NDIS_STATUS_SUCCESS, 36, 1}, {3000000, NDIS_STATUS_INVALID_DATA, 0, 0},
      {2000000, NDIS_STATUS_INVALID_DATA, 0, 0},  // below 2,407,000 kHz: no wrap
      {6400000, NDIS_STATUS_INVALID_DATA, 0, 0},  // channel 280 does not fit a byte
      {2407000, NDIS_STATUS_INVALID_DATA, 0, 0},  // channel 0
  };
  for (const Case& c : cases) {
    // No accepted row yields channel 1, so this start value tells a stored channel from an
    // untouched one.
    p->desired.ibssChannel = 1;
    const Answer r = Config(Configuration(c.frequency));
    EXPECT_EQ(r.status, c.status) << c.frequency;
    if (c.status != NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(p->desired.ibssChannel, 1) << c.frequency;
      continue;
    }
    EXPECT_EQ(p->desired.ibssChannel, c.channel);
    EXPECT_EQ(p->desired.ibssBand, c.band);
    EXPECT_EQ(p->ibssBeaconPeriod, 100);
  }
  // An ATIM window of 256 is refused even though the frequency and beacon period are the accepted
  // ones.
  EXPECT_EQ(Config(Configuration(2437000, 100, 256)).status, NDIS_STATUS_INVALID_DATA);
  Answer wrong = Config(Bytes(31, 0));
  EXPECT_EQ(wrong.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(wrong.needed, 32u);
  // The query without an association: the desired ad hoc channel's frequency.
  ASSERT_EQ(Config(Configuration(2437000)).status, NDIS_STATUS_SUCCESS);
  Answer q = Call(HMAC_EV_OID_802_11_CONFIGURATION, kConfigurationOid, kOidKindPublicQuery, Bytes(32));
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.written, 32u);
  // Bytes 0x88, 0x2F, 0x25 are 0x252F88, or 2437000 kHz, channel 6. Beacon period and ATIM window
  // read 0 as long as there is no association.
  EXPECT_EQ(Bytes(q.buffer.begin(), q.buffer.begin() + 20),
            (Bytes{32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x2F, 0x25, 0, 0, 0, 0, 0}));
  // The legacy OID reaches the handler on the binding's private road.
  const OidResult legacy = adapter_->PrivateMethod(kConfigurationOid, 2, Configuration(2412000), 8 + 32, false);
  EXPECT_EQ(legacy.status, NDIS_STATUS_SUCCESS);
  // 2412000 kHz is channel 1. The channel was 6 before the call, so the change proves that the
  // request arrived.
  EXPECT_EQ(p->desired.ibssChannel, 1);
  // Connected: not accepted.
  BssDescription* e = Entry(3);
  ASSERT_NE(e, nullptr);
  MibLockRequest request{};
  request.bssTable = c_->upperFp->mib->bssTable;
  // The active entry is changed under the table lock, and the lock is released before the handler
  // runs.
  imibAquireTblLock(c_->upperFp->mib, &request);
  mibBssTblSetActive(request.bssTable, &e->key);
  imibReleaseTblLock(c_->upperFp->mib, &request);
  EXPECT_EQ(Config(Configuration(2412000)).status, NDIS_STATUS_NOT_ACCEPTED);
  // The query while connected: the lower MAC's beacon interval; its ATIM window for an
  // ad hoc network, 0 for an infrastructure one.
  SetLower(kLowerBeaconInterval, 200);
  SetLower(kLowerAtimWindow, 7);
  e->channel = 11;
  // The same entry is queried first as infrastructure and then as ad hoc. Just the ATIM window may
  // differ: 0, then the 7 set above. Channel 11 gives 2407000 + 11 * 5000 = 2462000 kHz.
  for (ULONG type : {1u, 0u}) {
    e->infrastructureType = type;
    Answer c = Call(HMAC_EV_OID_802_11_CONFIGURATION, kConfigurationOid, kOidKindPublicQuery, Bytes(32));
    ASSERT_EQ(c.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Get32(c.buffer, 4), 200u);
    EXPECT_EQ(Get32(c.buffer, 8), type == 1 ? 0u : 7u);
    EXPECT_EQ(Get32(c.buffer, 12), 2462000u);
  }
}

// The host's BSS type and the stored mode use different numbers, and the mapping depends on the
// connection priority. The second half hands cipher lists to the policy, which must take a request
// whole or not at all.
TEST_F(PolicyOidTest, BssTypeAndAccumulation) {
  Start();
  HmacPolicyService* p = P();
  ASSERT_EQ(adapter_->Set(kBssTypeOid, {2, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.infrastructureMode, 0u);
  EXPECT_EQ(adapter_->Query(kBssTypeOid, 4).buffer, (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(adapter_->Set(kBssTypeOid, {3, 0, 0, 0}).status, NDIS_STATUS_INVALID_DATA);
  // With priority 4 the same host value 2 is stored as mode 2 instead of 0, and the query answers
  // 1 instead of 2.
  SetOrd(MIB_CONNECTION_PRIORITY, 4);
  ASSERT_EQ(adapter_->Set(kBssTypeOid, {2, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.infrastructureMode, 2u);
  EXPECT_EQ(adapter_->Query(kBssTypeOid, 4).buffer, (Bytes{1, 0, 0, 0}));
  SetOrd(MIB_POLICY_STATE, 1);
  EXPECT_EQ(adapter_->Set(kBssTypeOid, {1, 0, 0, 0}).status, STATUS_INVALID_DEVICE_STATE);
  // Back to the state in which the earlier requests were accepted, before the cipher lists are
  // tried.
  SetOrd(MIB_POLICY_STATE, 0);

  // Like AddressList, but with 4-byte algorithm numbers appended from offset 12 on.
  auto list = [](std::initializer_list<ULONG> ids) {
    Bytes b = {0x80, 1, 20, 0};
    Put32(b, 4, static_cast<ULONG>(ids.size()));
    Put32(b, 8, static_cast<ULONG>(ids.size()));
    for (ULONG id : ids) Put32(b, b.size(), id);
    return b;
  };
  auto accumulate = [&](Bytes* auth, Bytes* unicast, Bytes* multicast) {
    // The order is fixed: authentication, unicast, multicast. A null pointer means that the list
    // is not part of the request.
    void* lists[3] = {auth ? auth->data() : nullptr, unicast ? unicast->data() : nullptr,
                      multicast ? multicast->data() : nullptr};
    EventHandler h = Handler(HMAC_EV_ACCUMULATE_CIPHER_LIST, kPolicyServiceId);
    return InFlow([&](FlowContext* flow) {
      MacEvent e{HMAC_EV_ACCUMULATE_CIPHER_LIST, 0, lists, sizeof(lists), nullptr};
      return h(&p->head, flow, &e);
    });
  };
  Bytes auth = list({7}), unicast = list({4}), multicast = list({4, 2});
  ASSERT_EQ(accumulate(&auth, &unicast, &multicast), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.authMode, 7u);
  EXPECT_EQ(p->desired.unicastCipher, 4u);
  EXPECT_EQ(p->desired.multicastCipherCount, 2u);
  // Eleven multicast ciphers are too many. The two stored before must survive, with no partial
  // copy.
  Bytes eleven = list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(accumulate(nullptr, nullptr, &eleven), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p->desired.multicastCipherCount, 2u);
  // The vendor cipher without "GsoAllowed": refused before anything is stored.
  Bytes open = list({1}), vendor = list({0x80020000});
  EXPECT_EQ(accumulate(&open, &vendor, nullptr), STATUS_UNSUCCESSFUL);
  // The authentication list {1} was acceptable by itself, yet the stored 7 remains, so the ciphers
  // are judged before the authentication mode is written.
  EXPECT_EQ(p->desired.authMode, 7u);
  EXPECT_EQ(p->desired.unicastCipher, 4u);
  // Empty lists succeed and leave the earlier choices alone, unlike a list with an unknown number.
  Bytes none = list({});
  EXPECT_EQ(accumulate(&none, &none, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.authMode, 7u);
  EXPECT_EQ(p->desired.unicastCipher, 4u);
  Bytes unknown = list({9});
  EXPECT_EQ(accumulate(&unknown, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p->desired.authMode, 7u);
}

TEST_F(PolicyOidTest, SupportedAlgorithmPairs) {
  Start();
  HmacPolicyService* p = P();
  // Fifteen pairs of 8 bytes behind a 12-byte header need 132 bytes. A buffer of 100 overflows but
  // still learns the total of 15 at offset 8.
  OidResult r = adapter_->Query(kPairsOid, 100);
  EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.bytes_needed, 132u);
  EXPECT_EQ(Get32(r.buffer, 8), 15u);
  r = adapter_->Query(0x0E010188, 132);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 132u);
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 20),
            (Bytes{0x80, 1, 20, 0, 15, 0, 0, 0, 15, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // The fifteenth pair starts at 12 + 8 * 14 = 124: authentication 7, followed by cipher 4 at 128.
  EXPECT_EQ(Get32(r.buffer, 12 + 8 * 14), 7u);
  EXPECT_EQ(Get32(r.buffer, 16 + 8 * 14), 4u);
  // Mode 0 shortens the list to 8 pairs, 12 + 8 * 8 = 76 bytes, so the 100 bytes that overflowed
  // above are now enough.
  p->desired.infrastructureMode = 0;
  r = adapter_->Query(kPairsOid, 100);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 76u);
  EXPECT_EQ(Get32(r.buffer, 4), 8u);
  EXPECT_EQ(Get32(r.buffer, 12 + 8 * 7), 7u);
  // Eleven bytes cannot hold even the 12-byte header, and the status is still the overflow one.
  EXPECT_EQ(adapter_->Query(kPairsOid, 11).status, NDIS_STATUS_BUFFER_OVERFLOW);
}

TEST_F(PolicyOidTest, DesiredBssidList) {
  Start();
  HmacPolicyService* p = P();
  ASSERT_EQ(adapter_->Set(kBssidListOid, AddressList({})).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(p->desired.flags & POLICY_FLAG_ANY_BSSID);
  OidResult q = adapter_->Query(kBssidListOid, 20);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 20u);
  // "Any BSSID" is reported with both counts 0 but the broadcast address in the first slot. The
  // two bytes after it pad the answer to 20.
  EXPECT_EQ(q.buffer, (Bytes{0x80, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
  ASSERT_EQ(adapter_->Set(kBssidListOid, AddressList({kA})).status, NDIS_STATUS_SUCCESS);
  // The query's answer depends on this flag. With it cleared by hand, the stored address is
  // returned with counts of 1.
  p->desired.flags &= ~POLICY_FLAG_ANY_BSSID;
  q = adapter_->Query(kBssidListOid, 20);
  EXPECT_EQ(Bytes(q.buffer.begin(), q.buffer.begin() + 18), (Bytes{0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x11,
                                                                    0x22, 0x33, 0x44, 0x01}));
  // This OID takes a single address, in contrast to the exclusion list, and a refusal keeps the
  // earlier one.
  EXPECT_EQ(adapter_->Set(kBssidListOid, AddressList({kA, kB})).status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(p->desired.bssids[0][5], 0x01);
  // One entry declared, none present: refused before anything is read.
  OidResult cut = adapter_->Set(kBssidListOid, AddressList({}, 1));
  EXPECT_EQ(cut.status, NDIS_STATUS_INVALID_LENGTH);
  // The size needed follows from the declared count: 12 + 1 * 6 = 18, while 12 bytes were sent.
  EXPECT_EQ(cut.bytes_needed, 18u);
  EXPECT_EQ(p->desired.bssids[0][5], 0x01);
  Bytes badHeader = AddressList({kB});
  badHeader[1] = 2;
  EXPECT_EQ(adapter_->Set(kBssidListOid, badHeader).status, NDIS_STATUS_INVALID_DATA);
  SetOrd(MIB_POLICY_STATE, 1);
  EXPECT_EQ(adapter_->Set(kBssidListOid, AddressList({kB})).status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PolicyOidTest, ExcludedMacAddressList) {
  Start();
  HmacPolicyService* p = P();
  ASSERT_EQ(adapter_->Set(kExcludedOid, AddressList({kA, kB})).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->exclude.count, 2);
  OidResult q = adapter_->Query(kExcludedOid, 24);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 24u);
  EXPECT_EQ(q.buffer, AddressList({kA, kB}));
  // Twenty bytes would hold one whole address, but none is returned: the count of returned entries
  // is 0 and the total is 2.
  q = adapter_->Query(kExcludedOid, 20);
  EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(q.bytes_needed, 24u);
  EXPECT_EQ(Get32(q.buffer, 4), 0u);
  EXPECT_EQ(Get32(q.buffer, 8), 2u);

  // The listed addresses keep their BSS from being chosen on either band, under any SSID.
  for (ULONG band : {0u, 1u}) {
    MibBssKey key{};
    std::memcpy(key.bssid, kA.data(), 6);
    key.band = band;
    key.ssidLength = 4;
    std::memcpy(key.ssid, "home", 4);
    // The results start at 0, so the 1 expected below must have been written by the look-up.
    UCHAR listed = 0, excluded = 0;
    ULONG counter = 0;
    excludeTblIsDetectedAsExcludeAp(p, 0, &key, &listed, &excluded, &counter);
    EXPECT_EQ(excluded, 1) << band;
  }

  Bytes seventeen = AddressList({});
  // Seventeen entries are declared and really present, so the refusal is about the limit: 108
  // bytes needed are 12 + 16 * 6, that is 16 addresses at most.
  Put32(seventeen, 4, 17);
  seventeen.resize(12 + 6 * 17, 0x02);
  OidResult r = adapter_->Set(kExcludedOid, seventeen);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 108u);
  // The broadcast address cannot be excluded. One bad entry refuses the whole list, so the count
  // stays at 2.
  EXPECT_EQ(adapter_->Set(kExcludedOid, AddressList({kAll, kA})).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(p->exclude.count, 2);
  // Three declared, one present: refused with the bytes the list needs.
  r = adapter_->Set(kExcludedOid, AddressList({kB}, 3));
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 30u);
  EXPECT_EQ(p->exclude.count, 2);
  // The associated AP's address: excluded, and the connection is torn down.
  BssDescription* e = Entry(0x01, "home", 1);
  ASSERT_NE(e, nullptr);
  MibLockRequest request{};
  request.bssTable = c_->upperFp->mib->bssTable;
  imibAquireTblLock(c_->upperFp->mib, &request);
  mibBssTblSetActive(request.bssTable, &e->key);
  imibReleaseTblLock(c_->upperFp->mib, &request);
  // Earlier posts are dropped so that the teardown found below belongs to this request.
  Seen::upper.clear();
  ASSERT_EQ(adapter_->Set(kExcludedOid, AddressList({kA})).status, NDIS_STATUS_SUCCESS);
  const Posted* teardown = Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION);
  ASSERT_NE(teardown, nullptr);
  EXPECT_EQ(teardown->Word(0), 29u);
  // The event data is the reason word followed by the 48-byte key of the BSS being left.
  EXPECT_EQ(std::memcmp(teardown->data.data() + 4, &e->key, 48), 0);
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 1u);
  UCHAR lower[24] = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(c_->lowerFp->mib, MIB_VL_EXCLUDED_MAC_LIST, 18, lower), NDIS_STATUS_SUCCESS);
  // The lower MAC holds the same bytes as the host's list, header included.
  EXPECT_EQ(Bytes(lower, lower + 18), AddressList({kA}));
  // An empty list removes the earlier exclusions and passes an empty list down.
  ASSERT_EQ(adapter_->Set(kExcludedOid, AddressList({})).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->exclude.count, 0);
  ASSERT_EQ(mibOrdVarLenTblGetLocked(c_->lowerFp->mib, MIB_VL_EXCLUDED_MAC_LIST, 12, lower), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Bytes(lower, lower + 12), AddressList({}));
  // With no exclusions the 12-byte header alone is a complete answer.
  q = adapter_->Query(kExcludedOid, 12);
  EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 12u);
}

}  // namespace
}  // namespace hpolicy_test
