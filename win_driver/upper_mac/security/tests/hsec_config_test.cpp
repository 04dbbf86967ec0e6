// The authentication and cipher configuration through the host as the OS sets and asks
// it: the list OIDs with their checks and defaults per BSS type, what reaches the policy,
// the refusals while a connection policy is in force, fake open-none, use-group.
#include "win_driver/upper_mac/security/tests/hsec_fixture.h"

namespace hsec_test {
namespace {

constexpr NDIS_OID kAuth = dot11::kOidEnabledAuthenticationAlgorithm;
constexpr NDIS_OID kUnicast = dot11::kOidEnabledUnicastCipherAlgorithm;
constexpr NDIS_OID kMulticast = dot11::kOidEnabledMulticastCipherAlgorithm;
constexpr uint32_t kVendorAny = 0x80020000, kCckm = 0x80000000;

class ConfigTest : public SecurityTest {
 public:
  // The authentication-mode request (event 39) with one u32.
  NDIS_STATUS AuthMode(USHORT kind, ULONG* value, ULONG length = 4) {
    EventHandler h = Handler(HMAC_EV_AUTHENTICATION_MODE, kSecurityServiceId);
    if (!h) return NDIS_STATUS_FAILURE;
    ULONG written = 0, needed = 0;
    OidEventRequest r{};
    r.buffer = value;
    r.bufferLength = length;
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = kind;
    return InFlow([&](FlowContext* flow) {
      MacEvent e{HMAC_EV_AUTHENTICATION_MODE, 1, &r, sizeof(r), nullptr};
      return h(&S()->head, flow, &e);
    });
  }
  void BssType(uint32_t type) {
    ASSERT_EQ(Set(dot11::kOidDesiredBssType, dot11::EncodeDesiredBssType(type)).status, NDIS_STATUS_SUCCESS);
  }
};

TEST_F(ConfigTest, InfrastructureListsChecksAndDefaults) {
  Start([](ConfigStore& r) { r.SetInt("GsoAllowed", 1); });  // the policy takes the vendor cipher
  BssType(dot11::kBssTypeInfrastructure);
  // The defaults: RSNA, CCMP and the whole multicast set, told to the policy.
  EXPECT_EQ(QueryList(kAuth), (std::vector<uint32_t>{6}));
  EXPECT_EQ(QueryList(kUnicast), (std::vector<uint32_t>{4}));
  EXPECT_EQ(P()->desired.authMode, 6u);
  EXPECT_EQ(P()->desired.unicastCipher, 4u);
  EXPECT_EQ(P()->desired.multicastCipherCount, 6u);
  // A buffer short of the six multicast ciphers: the total, no entries, 36 bytes needed.
  const OidResult shortList = Query(kMulticast, 16);
  EXPECT_EQ(shortList.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(shortList.bytes_needed, 36u);
  EXPECT_EQ(shortList.buffer[4], 0);
  EXPECT_EQ(shortList.buffer[8], 6);

  // Two entries: only the first is used, 20 bytes read.
  const OidResult two = SetList(kAuth, {4, 1});
  EXPECT_EQ(two.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(two.bytes_read, 20u);
  EXPECT_EQ(S()->lastAuthType, kVokraAuthWpaPsk);
  EXPECT_EQ(QueryList(kAuth), (std::vector<uint32_t>{4}));
  EXPECT_EQ(P()->desired.authMode, 4u);
  // WPA-None and the vendor algorithm are not among the supported ones.
  EXPECT_EQ(SetList(kAuth, {5}).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(SetList(kAuth, {kCckm}).status, NDIS_STATUS_INVALID_DATA);

  // CCKM in force (the authentication-mode request) has no DOT11 algorithm to answer
  // with, and no unicast pair.
  ULONG cckm = kVokraAuthCckm;
  ASSERT_EQ(AuthMode(kOidKindPrivateSet, &cckm), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->lastAuthType, kVokraAuthCckm);
  EXPECT_EQ(P()->desired.authMode, kVokraAuthCckm);
  EXPECT_EQ(Query(kAuth, 64).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SetList(kUnicast, {kVendorAny}).status, NDIS_STATUS_INVALID_DATA);

  // Under open authentication: the pair table decides; the vendor cipher counts as any.
  ASSERT_EQ(SetList(kAuth, {1}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetList(kUnicast, {0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(P()->desired.unicastCipher, 0u);
  struct Case {
    NDIS_OID oid;
    std::vector<uint32_t> ids;
    NDIS_STATUS status;
  } cases[] = {
      {kUnicast, {kVendorAny}, NDIS_STATUS_SUCCESS}, {kUnicast, {}, NDIS_STATUS_INVALID_DATA},
      {kUnicast, {4}, NDIS_STATUS_INVALID_DATA},     {kUnicast, {0, 1}, NDIS_STATUS_INVALID_DATA},
      {kMulticast, {9, 8}, NDIS_STATUS_INVALID_DATA}, {kMulticast, {9, 2}, NDIS_STATUS_SUCCESS},
      {kMulticast, std::vector<uint32_t>(11, 0), NDIS_STATUS_INVALID_DATA},
      {kAuth, {5 + 0x100}, NDIS_STATUS_INVALID_DATA},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SetList(c.oid, c.ids).status, c.status) << std::hex << c.oid << " " << c.ids.size();
  EXPECT_EQ(QueryList(kMulticast), (std::vector<uint32_t>{9, 2}));
  EXPECT_EQ(P()->desired.multicastCipherCount, 2u);
}

TEST_F(ConfigTest, ListRecordsAreReadOnlyWithinTheBuffer) {
  Start();
  Bytes header = dot11::EncodeAuthAlgorithmList({1});
  header[2] = 20;  // object size
  EXPECT_EQ(Set(kAuth, header).status, NDIS_STATUS_INVALID_DATA);
  // A count past the buffer: refused with the length it would need, nothing read.
  Bytes lying = dot11::EncodeAuthAlgorithmList({1});
  lying[4] = 5;
  const OidResult r = Set(kAuth, lying);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 32u);
  EXPECT_EQ(r.bytes_read, 0u);
  EXPECT_EQ(Set(kUnicast, Bytes(8, 0)).status, NDIS_STATUS_INVALID_LENGTH);
  // A query below the list's minimum.
  const OidResult q = Query(kAuth, 15);
  EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(q.bytes_needed, 16u);
}

TEST_F(ConfigTest, IndependentBssSets) {
  Start();
  BssType(dot11::kBssTypeIndependent);
  EXPECT_EQ(S()->eBssType, 2u);
  EXPECT_EQ(QueryList(kAuth), (std::vector<uint32_t>{7}));
  EXPECT_EQ(QueryList(kUnicast), (std::vector<uint32_t>{4}));
  EXPECT_EQ(Query(kMulticast, 16).bytes_needed, 32u);  // five ciphers: no TKIP
  EXPECT_EQ(SetList(kAuth, {3}).status, NDIS_STATUS_INVALID_DATA);
  ASSERT_EQ(SetList(kAuth, {2}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SetList(kUnicast, {4}).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(SetList(kUnicast, {5}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SetList(kMulticast, {2}).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(P()->desired.authMode, 1u);
  EXPECT_EQ(P()->desired.unicastCipher, 5u);
}

TEST_F(ConfigTest, SetsRefusedWhilePolicyIsInForce) {
  Start([](ConfigStore& r) { r.SetInt("VistaSafeModePacketProc", 1); });
  BssType(dot11::kBssTypeInfrastructure);
  ASSERT_EQ(SetList(kAuth, {1}).status, NDIS_STATUS_SUCCESS);
  SetOrd(MIB_POLICY_STATE, 1);
  for (NDIS_OID oid : {kAuth, kUnicast, kMulticast})
    EXPECT_EQ(SetList(oid, {0x101}).status, STATUS_INVALID_DEVICE_STATE) << std::hex << oid;
  EXPECT_EQ(Set(dot11::kOidUnicastUseGroupEnabled, {0}).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Set(dot11::kOidSafeModeEnabled, {1}).status, STATUS_INVALID_DEVICE_STATE);
  // Nothing changed.
  EXPECT_EQ(S()->lastAuthType, kVokraAuthOpen);
  EXPECT_EQ(S()->eLastDot11UnicastCipherAlgo[0], 0x101u);
  EXPECT_EQ(S()->bUnicastUseGroupEnabled, 1);
  EXPECT_EQ(Ord(MIB_FIPS_MODE) & 1, 0u);
  EXPECT_EQ(QueryList(kAuth), (std::vector<uint32_t>{1}));
  SetOrd(MIB_POLICY_STATE, 0);
}

TEST_F(ConfigTest, FakeOpenNoneAnswersWhatTheOsSetAndUsesTheRegistry) {
  Start([](ConfigStore& r) {
    r.SetInt("FakeOpenNoneEnabled", 1);
    r.SetInt("FakeOpenNoneActualAuthType", 7);
    r.SetInt("FakeOpenNoneActualUcastCipher", 4);
    r.SetInt("FakeOpenNoneActualMcastCipher", 4);
  });
  BssType(dot11::kBssTypeInfrastructure);
  ASSERT_EQ(SetList(kAuth, {1}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetList(kUnicast, {0}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetList(kMulticast, {0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(QueryList(kAuth), (std::vector<uint32_t>{1}));
  EXPECT_EQ(QueryList(kUnicast), (std::vector<uint32_t>{0}));
  EXPECT_EQ(QueryList(kMulticast), (std::vector<uint32_t>{0}));
  EXPECT_EQ(S()->lastAuthType, kVokraAuthWpa2Psk);
  EXPECT_EQ(P()->desired.authMode, 7u);
  EXPECT_EQ(P()->desired.unicastCipher, 4u);
  ASSERT_EQ(P()->desired.multicastCipherCount, 1u);
  EXPECT_EQ(P()->desired.multicastCiphers[0], 4u);
  // An empty unicast list is taken in this mode.
  EXPECT_EQ(SetList(kUnicast, {}).status, NDIS_STATUS_SUCCESS);
}

TEST_F(ConfigTest, UnicastUseGroup) {
  Start();
  const OidResult q = Query(dot11::kOidUnicastUseGroupEnabled, 1);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.buffer[0], 1);
  EXPECT_EQ(Query(dot11::kOidUnicastUseGroupEnabled, 0).bytes_needed, 1u);
  const OidResult s = Set(dot11::kOidUnicastUseGroupEnabled, {0});
  EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s.bytes_read, 1u);
  EXPECT_EQ(Query(dot11::kOidUnicastUseGroupEnabled, 1).buffer[0], 0);
}


TEST_F(ConfigTest, IbssWepCipherFromAKeyIsTakenAtTheDesiredSsidList) {
  Start();
  BssType(dot11::kBssTypeIndependent);
  ASSERT_EQ(SetList(kAuth, {1}).status, NDIS_STATUS_SUCCESS);
  auto ssidList = [&] { return Set(dot11::kOidDesiredSsidList, dot11::EncodeDesiredSsidList({"adhoc"})).status; };
  // The policy record the service reads is the one the policy last put in force (at its
  // connect request): an ad hoc one here.
  DesiredNetworkPolicy record = P()->desired;
  record.infrastructureMode = 0;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(c_->upperFp->mib, MIB_VL_CONNECTION_POLICY, sizeof(record), &record),
            NDIS_STATUS_SUCCESS);
  // A WEP-104 default key set in IBSS left its cipher pending.
  S()->pendingIbssWepCipher = 5;
  ASSERT_EQ(ssidList(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(QueryList(kUnicast), (std::vector<uint32_t>{5}));
  EXPECT_EQ(P()->desired.unicastCipher, 5u);
  EXPECT_EQ(S()->bUnicastCipherSet, 1);
  // Once the list is set it stays; clearing the application data forgets both.
  S()->pendingIbssWepCipher = 1;
  ASSERT_EQ(ssidList(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(QueryList(kUnicast), (std::vector<uint32_t>{5}));
  ASSERT_EQ(Post(HMAC_EV_CLEAR_APPS_DATA), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->bUnicastCipherSet, 0);
  EXPECT_EQ(S()->pendingIbssWepCipher, 0u);
}

TEST_F(ConfigTest, ReinitialisedTablesTakeTheInfrastructureDefaults) {
  Start();
  BssType(dot11::kBssTypeIndependent);
  ASSERT_EQ(SetList(kAuth, {1}).status, NDIS_STATUS_SUCCESS);
  S()->pmkidCacheCount = 3;
  S()->pmkidCache[0].bssid[0] = 0x42;
  ASSERT_EQ(Post(HMAC_EV_REINIT_SECURITY_TABLES), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->eBssType, 1u);
  EXPECT_EQ(S()->pmkidCacheCount, 0u);
  EXPECT_EQ(S()->pmkidCache[0].bssid[0], 0);
  EXPECT_EQ(QueryList(kAuth), (std::vector<uint32_t>{6}));
  EXPECT_EQ(Query(kMulticast, 16).bytes_needed, 36u);
  EXPECT_EQ(P()->desired.authMode, 6u);
}

}  // namespace
}  // namespace hsec_test
