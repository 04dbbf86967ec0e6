// The OS's connect road with a security profile: the OIDs it sets before its scan, in
// order and byte for byte, against the test miniport taking every native 802.11 set; and
// the security indications the OS decodes from the host's status log.
#include <gtest/gtest.h>

#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/dot11_keys.h"
#include "platform/ndis/host/os_security.h"
#include "platform/ndis/host/tests/host_fixture.h"

namespace {

using namespace host_test;
using namespace platform::ndis::host::dot11;
namespace tm = test_miniport;

// One OID set, either expected or made by the connect. `what` is the step's label, so a mismatch
// names the step; `bytes` is the whole information buffer, headers included.
struct Set {
  std::string what;
  NDIS_OID oid;
  std::vector<uint8_t> bytes;
};

// Type 0x80, revision 1 and a 16-bit size, low byte first, then two 32-bit counts of 1. The size
// of 16 is these 12 bytes plus the one 4-byte entry that One() appends.
const std::vector<uint8_t> kList = {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // head of a one-entry list
// Appends the id low byte first: One(0x101) ends in 01 01 00 00 and is 16 bytes long, the size the
// head states.
std::vector<uint8_t> One(uint32_t id) {
  std::vector<uint8_t> b = kList;
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
  return b;
}
// `a` is taken by value, so the caller's vector keeps its contents and a temporary can be passed
// directly.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class OsSecurityTest : public HostTest {
 protected:
  // The sets RunOsConnect makes before its scan, after the SSID list and the BSS type, up
  // to the BSSID list.
  std::vector<Set> SecuritySets(const OsSecurityProfile& profile) {
    // A new driver and adapter for each profile, so no key or cipher set by one table case can
    // carry over into the next. The adapter is halted before its driver is unloaded, and the
    // contract violations are read after both.
    auto driver = Load();
    SimAdapterOptions o;
    o.registry = [](ConfigStore& r) { r.SetInt(tm::kAcceptDot11SetsValue, 1); };
    SimHostAdapter a(*driver, o);
    EXPECT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    a.Restart();
    OsConnectOptions options;
    options.ssid = "lab";
    options.security = profile;
    // The wait gives up at once instead of running a clock, so the connect fails at the scan
    // confirm and the steps recorded by then include all the sets made before the scan.
    options.wait = [](const std::function<bool()>&, uint64_t) { return false; };  // no scan confirm comes
    const OsConnectResult r = RunOsConnect(a, options);
    EXPECT_EQ(r.failedStep, "scan confirm");
    std::vector<Set> sets;
    for (const OsStep& s : r.steps) {
      if (s.what == "scan") break;
      EXPECT_EQ(s.result.status, NDIS_STATUS_SUCCESS) << s.what;
      // These three belong to the network choice, not to security, and are dropped by OID.
      // Anything else is kept, so an unexpected extra set changes the count and fails the caller's
      // size check.
      if (s.oid == kOidDesiredSsidList || s.oid == kOidDesiredBssType || s.oid == kOidDesiredBssidList) continue;
      sets.push_back({s.what, s.oid, s.result.buffer});
    }
    a.Halt();
    driver->Unload();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    return sets;
  }
};

TEST_F(OsSecurityTest, ProfilesSetTheirOidsInOrderByteForByte) {
  // Shared by the open and WEP cases: neither profile names an authentication algorithm, and both
  // are expected to set algorithm 1.
  const Set openAuth{"enabled authentication", kOidEnabledAuthenticationAlgorithm, One(1)};
  const Set excludeOn{"exclude unencrypted", kOidExcludeUnencrypted, {1}};
  // EAPOL, exempt while no key-mapping key is available, unicast.
  const Set eapolExempt{"privacy exemption list", kOidPrivacyExemptionList,
                        {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x8E, 2, 0, 1, 0}};
  // The source of eapolExempt's entry. The EtherType goes out high byte first (88 8E), the other
  // two fields low byte first (02 00, 01 00). The size field says 20 with or without an entry,
  // while the buffer is 18 bytes here and 12 for an empty list.
  const std::vector<PrivacyExemption> eapol{{0x888E, 2, 1}};

  OsSecurityProfile wpa2;
  wpa2.authAlgorithms = {kAuthRsnaPsk};
  wpa2.unicastCiphers = wpa2.multicastCiphers = {kCipherCcmp};
  wpa2.passphrase = "correct horse";
  wpa2.excludeUnencrypted = true;
  wpa2.exemptions = eapol;

  OsSecurityProfile wpa;
  wpa.authAlgorithms = {kAuthWpaPsk};
  wpa.unicastCiphers = wpa.multicastCiphers = {kCipherTkip};
  wpa.passphrase = "correct horse";
  wpa.excludeUnencrypted = true;
  // A list that is given but empty is still set, as 12 bytes with both counts 0. The open profile
  // gives no list and expects no exemption set at all.
  wpa.exemptions = std::vector<PrivacyExemption>{};

  OsSecurityProfile wep;
  wep.unicastCiphers = wep.multicastCiphers = {kCipherWep};
  // Two keys of different length and cipher with a gap between their ids, so the key index must
  // come from the key itself and not from its place in the list.
  wep.wepKeys = {{0, kCipherWep, {1, 2, 3, 4, 5}}, {2, kCipherWep104, std::vector<uint8_t>(13, 0xA5)}};
  wep.wepKeyId = 2;
  // An explicit false is a set of its own, one byte 0. The open profile leaves the field alone and
  // expects no such set.
  wep.excludeUnencrypted = false;

  // Header with size 24, 32-bit key index, 32-bit cipher (0x101 is bytes 01 01 00 00), six address
  // bytes, two flag bytes, then a 16-bit key length and the key. That is 22 bytes before the key:
  // 27 in all here, 35 for key2 with its 13-byte key.
  const std::vector<uint8_t> key0 = {0x80, 1, 24, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0,
                                     1,    2, 3,  4, 5};
  const std::vector<uint8_t> key2 = Cat({0x80, 1, 24, 0, 2, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, 0},
                                        std::vector<uint8_t>(13, 0xA5));
  // The sets of each case stand in the order they must be made: algorithms, exclusion flag,
  // exemptions, keys, and last the default key id, which refers to a key set before it.
  const struct {
    const char* name;
    OsSecurityProfile profile;
    std::vector<Set> sets;
  } cases[] = {
      {"open (the default)",
       {},
       {openAuth,
        {"enabled unicast cipher", kOidEnabledUnicastCipherAlgorithm, One(0)},
        {"enabled multicast cipher", kOidEnabledMulticastCipherAlgorithm, One(0)}}},
      {"wpa2-psk",
       wpa2,
       {{"enabled authentication", kOidEnabledAuthenticationAlgorithm, One(7)},
        {"enabled unicast cipher", kOidEnabledUnicastCipherAlgorithm, One(4)},
        {"enabled multicast cipher", kOidEnabledMulticastCipherAlgorithm, One(4)},
        excludeOn,
        eapolExempt}},
      {"wpa-psk, empty exemption list",
       wpa,
       {{"enabled authentication", kOidEnabledAuthenticationAlgorithm, One(4)},
        {"enabled unicast cipher", kOidEnabledUnicastCipherAlgorithm, One(2)},
        {"enabled multicast cipher", kOidEnabledMulticastCipherAlgorithm, One(2)},
        excludeOn,
        {"privacy exemption list", kOidPrivacyExemptionList, {0x80, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
      {"wep, two keys, key id 2",
       wep,
       {openAuth,
        {"enabled unicast cipher", kOidEnabledUnicastCipherAlgorithm, One(0x101)},
        {"enabled multicast cipher", kOidEnabledMulticastCipherAlgorithm, One(0x101)},
        {"exclude unencrypted", kOidExcludeUnencrypted, {0}},
        {"default key", kOidCipherDefaultKey, key0},
        {"default key", kOidCipherDefaultKey, key2},
        {"default key id", kOidCipherDefaultKeyId, {2, 0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Set> got = SecuritySets(c.profile);
    // Fatal, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.sets.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].what, c.sets[i].what) << i;
      EXPECT_EQ(got[i].oid, c.sets[i].oid) << got[i].what;
      EXPECT_EQ(got[i].bytes, c.sets[i].bytes) << got[i].what;
    }
  }
}

TEST_F(HostTest, SecurityIndicationsDecodedInOrder) {
  auto driver = Load();
  SimHostAdapter a(*driver, SimAdapterOptions{});
  ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
  a.Restart();
  // Makes the miniport indicate a status: the set carries the code, a word of 0 and then the
  // indication's buffer, so the records reach the status log through the driver and not by hand.
  auto indicate = [&](NDIS_STATUS code, const std::vector<uint8_t>& buffer) {
    EXPECT_EQ(a.Set(tm::kOidStatus, Cat(Words({static_cast<uint32_t>(code), 0}), buffer)).status,
              NDIS_STATUS_SUCCESS);
  };
  // Initialize and Restart may already have logged indications; decoding starts after them.
  const size_t from = a.status_log().size();
  // A group-key failure with key 1 from 02:00:00:00:00:01.
  indicate(NDIS_STATUS_DOT11_TKIPMIC_FAILURE,
           {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0});
  // 204 bytes: two candidates at offset 12, the second with pre-authentication.
  std::vector<uint8_t> list(204, 0);
  // Count 2 and offset 12, then two 12-byte candidates: a 6-byte BSSID, 2 bytes of padding and
  // 32-bit flags. That fills 36 bytes; the rest of the list stays zero.
  const std::vector<uint8_t> head = {0x80, 1, 12, 0, 2, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                     2, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0};
  std::copy(head.begin(), head.end(), list.begin());
  indicate(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, list);
  indicate(NDIS_STATUS_DOT11_TKIPMIC_FAILURE, {0x80, 1, 20, 0, 0, 0, 0, 0});  // short
  // The buffer has room for (204 - 12) / 12 = 16 candidates, so a count of 17 would end at byte
  // 216, past its end.
  list[4] = 17;  // more candidates than the buffer holds
  indicate(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, list);
  // A well-formed failure after two bad records, to show that a decoding error does not stop the
  // ones behind it.
  indicate(NDIS_STATUS_DOT11_TKIPMIC_FAILURE, {0x80, 1, 20, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 9, 0, 0});

  const SecurityIndications got = DecodeSecurityIndications(a.status_log(), from);
  ASSERT_EQ(got.micFailures.size(), 2u);
  EXPECT_TRUE(got.micFailures[0].defaultKeyFailure);
  EXPECT_EQ(got.micFailures[0].keyIndex, 1u);
  EXPECT_EQ(got.micFailures[0].peer, (MacAddress{2, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(got.micFailures[1].defaultKeyFailure);
  EXPECT_EQ(got.micFailures[1].keyIndex, 3u);
  // The list with the count of 17 adds no entry here, not even a shortened one; it shows up in
  // `errors` instead.
  ASSERT_EQ(got.candidateLists.size(), 1u);
  ASSERT_EQ(got.candidateLists[0].size(), 2u);
  EXPECT_EQ(got.candidateLists[0][1].bssid, (MacAddress{2, 0, 0, 0, 0, 2}));
  EXPECT_EQ(got.candidateLists[0][0].flags, 0u);
  EXPECT_EQ(got.candidateLists[0][1].flags, 1u);
  // Errors keep the order of the log: the 8-byte MIC failure first, then the candidate list that
  // runs outside its buffer.
  ASSERT_EQ(got.errors.size(), 2u);
  EXPECT_NE(got.errors[0].find("short"), std::string::npos) << got.errors[0];
  EXPECT_NE(got.errors[1].find("outside"), std::string::npos) << got.errors[1];
  a.Halt();
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

}  // namespace
