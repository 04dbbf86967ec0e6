// BSS security matching: a table of policies against the elements of a BSS (with the HT
// rule and the TKIP countermeasure block), the policy's validity, and on a running
// adapter the entry changes (parse bytes and the policy words), the own IBSS's privacy
// bit and RSN element, re-matching of all entries and the safe-mode filter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/sim_ap.h"
#include "win_driver/miniport/ndis60/test_support/hosted_wlanmp6.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

using sim::air::ApSecurityElement;
using sim::air::CcxSuite;
using sim::air::RsnSuite;
using sim::air::WpaSuite;
using Bytes = std::vector<UCHAR>;

// The two largest values and kWep (0x101) do not fit in a byte, which matters wherever a cipher is
// narrowed to UCHAR: 0x101 becomes 0x01, and kCkip and kGso become 0.
constexpr ULONG kNone = 0, kWep40 = 1, kTkip = 2, kCcmp = 4, kWep104 = 5, kWep = 0x101, kCkip = 0x80010000,
                kGso = 0x80020000;

// The braced list is built before the insertion happens, so size() still counts the body alone: a
// body of 20 bytes gives the header 48, 20.
Bytes RsnBytes(const ApSecurityElement& e) {
  Bytes b = e.Body();
  b.insert(b.begin(), {48, static_cast<UCHAR>(b.size())});
  return b;
}

// The order of the two insertions matters. The OUI and type go in first so that the length byte,
// taken at the second insertion, counts them: a body of n bytes gets length n + 4.
Bytes WpaBytes(const ApSecurityElement& e) {
  Bytes b = e.Body();
  b.insert(b.begin(), {0x00, 0x50, 0xF2, 0x01});
  b.insert(b.begin(), {221, static_cast<UCHAR>(b.size())});
  return b;
}

// What a BSS offers, as its parse bytes come out of the parser.
struct Bss {
  // The defaults describe an open BSS: no privacy bit, no elements, no HT. Each case switches on
  // just what it is about.
  bool privacy = false;
  std::optional<ApSecurityElement> rsn, wpa;
  bool wps = false;
  UCHAR ckip = 0;
  // The HT rule's inputs.
  bool ht = false;
  // Seeds the description's pairwiseCipher before the match, as if an earlier match had left it
  // there. The matcher overwrites the same field when it succeeds.
  UCHAR lastCipher = 0;
  bool htSelector = false;
};

// Initialised by position as mode, auth, unicast, multicast. Mode 0 is IBSS, 1 infrastructure and
// 2 automatic; the defaults make an open infrastructure policy, so `{}` in the table means exactly
// that.
struct Policy {
  ULONG mode = 1, auth = 0, unicast = kNone;
  std::vector<ULONG> multicast = {kNone};
};

// When matched is false the remaining members are not compared, so refusing rows give just
// `{false}`. When it is true, members left out are expected to be 0.
struct Expect {
  bool matched;
  ULONG auth = 0, pairwise = 0, group = 0;
  UCHAR useRsn = 0;
};

// The settings come last so that most rows can omit them. They are initialised by position: the
// single 1 is the use-group setting that the noUseGroup rows turn off, so reordering
// SecMatchSettings would silently change what the rows test.
struct MatchCase {
  const char* name;
  Policy policy;
  Bss bss;
  Expect expect;
  SecMatchSettings settings = {0, 0, 0, 0, 0, 1};
};

// Builds the record the way the matcher expects to find it: a valid byte is set before its parse
// and taken back when the parse does not succeed, while the seen byte stays 1 either way. A faulty
// element is therefore seen but not valid, which is different from an absent one.
BssSecurityRecord Parsed(const Bss& b) {
  BssSecurityRecord r{};
  r.privacy = b.privacy;
  r.wpsIeSeen = b.wps;
  r.ckipBits = r.ckipBitsCopy = b.ckip;
  if (b.rsn) {
    const Bytes e = RsnBytes(*b.rsn);
    r.rsnIeValid = 1;
    // The status has to be checked here because the parser leaves the valid byte as it was. For an
    // element with a PSK suite followed by an unsupported one it even writes the masks and still
    // returns a failure.
    if (prvhSecParseRsnIe(e.data(), static_cast<ULONG>(e.size()), &r) != NDIS_STATUS_SUCCESS) r.rsnIeValid = 0;
    r.rsnIeSeen = 1;
  }
  if (b.wpa) {
    const Bytes e = WpaBytes(*b.wpa);
    r.wpaIeValid = 1;
    // The second parse goes into the same record. RSN and WPA masks have separate fields, so a BSS
    // with both elements keeps both results.
    if (prvhSecParseRsnIe(e.data(), static_cast<ULONG>(e.size()), &r) != NDIS_STATUS_SUCCESS) r.wpaIeValid = 0;
    r.wpaIeSeen = 1;
  }
  return r;
}

Bss Open() { return {}; }
Bss Privacy() {
  Bss b;
  b.privacy = true;
  return b;
}
// Starts from Privacy(), so a BSS with an element also has the privacy bit set. A row that refuses
// such a BSS under an open policy thus has two grounds for refusal.
Bss WithRsn(ApSecurityElement e) {
  Bss b = Privacy();
  b.rsn = e;
  return b;
}
Bss WithWpa(ApSecurityElement e) {
  Bss b = Privacy();
  b.wpa = e;
  return b;
}
// Gives full control over the suite lists, for combinations that the Rsn and Wpa helpers do not
// offer. Capabilities are present but zero.
ApSecurityElement Suites(sim::air::ApSuite group, std::vector<sim::air::ApSuite> pairwise,
                         std::vector<sim::air::ApSuite> akm) {
  ApSecurityElement e;
  e.group = group;
  e.pairwise = pairwise;
  e.akm = akm;
  e.capabilities = 0;
  return e;
}

// Infrastructure mode with authentication 7. The multicast list is the set of group ciphers the
// policy accepts, so {kCcmp, kTkip} also takes a TKIP group under a CCMP unicast cipher.
Policy Wpa2Psk(ULONG unicast = kCcmp, std::vector<ULONG> multicast = {kCcmp}) { return {1, 7, unicast, multicast}; }

// Takes a plain function pointer, so the lambdas passed in must not capture. Starting from the
// same defaults as MatchCase keeps each variant one setting away from the ordinary rows.
SecMatchSettings Settings(void (*change)(SecMatchSettings&)) {
  SecMatchSettings s{0, 0, 0, 0, 0, 1};
  change(s);
  return s;
}

std::vector<MatchCase> Cases() {
  // This BSS fulfils the three conditions of the HT rule on the BSS side, with TKIP as the last
  // cipher. The table uses it twice, with htMode on and off, so that the setting alone decides
  // between refusal and match.
  Bss ht = WithWpa(ApSecurityElement::Wpa(2, 2));
  ht.ht = true;
  ht.lastCipher = kTkip;
  ht.htSelector = true;
  // The same HT conditions but with CCMP as the last cipher, which the rule spares even when
  // htMode is on.
  Bss htCcmp = WithRsn(ApSecurityElement::Rsn(4, 2));
  htCcmp.ht = true;
  htCcmp.lastCipher = kCcmp;
  htCcmp.htSelector = true;
  Bss wps = Privacy();
  wps.wps = true;
  Bss ckip = Privacy();
  ckip.ckip = 0x04;
  // The second AKM suite makes the parse fail after the PSK suite was recognised, so the record
  // has masks but no valid byte. A WEP policy then matches on privacy, while WPA2-PSK refuses the
  // BSS although PSK and CCMP are in its masks.
  Bss rsnNotValid = WithRsn(Suites(RsnSuite(4), {RsnSuite(4)}, {RsnSuite(2), RsnSuite(6)}));
  const auto htOn = Settings([](SecMatchSettings& s) { s.htMode = 1; });
  const auto cckm = Settings([](SecMatchSettings& s) { s.cckmEnabled = 1; });
  const auto noUseGroup = Settings([](SecMatchSettings& s) { s.unicastUseGroupEnabled = 0; });
  const auto mixedCells = Settings([](SecMatchSettings& s) { s.mixedCellsEnabled = 1; });
  // Expect's auth is the type the match reports, which can differ from the policy's: in
  // CckmWhenEnabled the policy asks for 6 and the record gets 8. Rows that share a BSS and differ
  // in settings or in one suite are pairs that isolate a single condition.
  return {
      // Open and WEP policies.
      {"OpenMatchesAnOpenBss", {}, Open(), {true}},
      {"OpenRefusesPrivacy", {}, Privacy(), {false}},
      {"OpenRefusesAnRsnBss", {}, WithRsn(ApSecurityElement::Rsn(4, 2)), {false}},
      {"OpenTakesPrivacyWithWps", {}, wps, {true}},
      {"WepMatchesPrivacyWithoutElements", {1, 0, kWep104, {kWep104}}, Privacy(), {true, 0, kWep104, kWep104}},
      {"WepRefusesAnOpenBss", {1, 0, kWep, {kWep}}, Open(), {false}},
      {"WepTakesAnOpenBssInMixedCells", {1, 0, kWep, {kWep}}, Open(), {true, 0, kWep, kWep}, mixedCells},
      {"WepRefusesACcmpGroup", {1, 1, kWep40, {kWep40}}, WithRsn(ApSecurityElement::Rsn(4, 2)), {false}},
      {"WepTakesAWepGroup", {1, 1, kWep40, {kWep40}}, WithRsn(Suites(RsnSuite(1), {RsnSuite(1)}, {RsnSuite(1)})),
       {true, 1, kWep40, kWep40}},
      {"WepTakesAnInvalidElement", {1, 0, kWep, {kWep}}, rsnNotValid, {true, 0, kWep, kWep}},
      {"CkipNeedsTheAironetBits", {1, 0, kCkip, {kCkip}}, Privacy(), {false}},
      {"CkipWithTheAironetBits", {1, 0, kCkip, {kCkip}}, ckip, {true, 0, kCkip, kCkip}},
      {"GsoMatchesAny", {1, 0, kGso, {kGso}}, WithRsn(ApSecurityElement::Rsn(4, 2)), {true, 0, kGso, kGso}},
      // RSNA.
      {"Wpa2PskCcmp", Wpa2Psk(), WithRsn(ApSecurityElement::Rsn(4, 2)), {true, 7, kCcmp, kCcmp, 1}},
      {"Wpa2PskRefusesAn8021xAkm", Wpa2Psk(), WithRsn(ApSecurityElement::Rsn(4, 1)), {false}},
      {"Wpa2PskRefusesAnOpenBss", Wpa2Psk(), Open(), {false}},
      {"Wpa2PskRefusesAnInvalidElement", Wpa2Psk(), rsnNotValid, {false}},
      {"Wpa2PskRefusesAWpaOnlyBss", Wpa2Psk(), WithWpa(ApSecurityElement::Wpa(4, 2)), {false}},
      {"Wpa2PskTkipRefusesACcmpGroup", Wpa2Psk(kTkip, {kCcmp, kTkip}),
       WithRsn(Suites(RsnSuite(4), {RsnSuite(2), RsnSuite(4)}, {RsnSuite(2)})), {false}},
      {"GroupMustBeInTheMulticastList", Wpa2Psk(kCcmp, {kCcmp}),
       WithRsn(Suites(RsnSuite(2), {RsnSuite(4)}, {RsnSuite(2)})), {false}},
      {"GroupTkipInTheList", Wpa2Psk(kCcmp, {kCcmp, kTkip}), WithRsn(Suites(RsnSuite(2), {RsnSuite(4)}, {RsnSuite(2)})),
       {true, 7, kCcmp, kTkip, 1}},
      {"PairwiseMaskWithoutThePolicysCipher", Wpa2Psk(kCcmp, {kTkip}),
       WithRsn(Suites(RsnSuite(2), {RsnSuite(2)}, {RsnSuite(2)})), {false}},
      {"UseGroupPairwise", Wpa2Psk(kTkip, {kTkip}), WithRsn(Suites(RsnSuite(2), {RsnSuite(0)}, {RsnSuite(2)})),
       {true, 7, kTkip, kTkip, 1}},
      {"UseGroupPairwiseNeedsItEnabled", Wpa2Psk(kTkip, {kTkip}),
       WithRsn(Suites(RsnSuite(2), {RsnSuite(0)}, {RsnSuite(2)})), {false}, noUseGroup},
      {"WpaPskTkip", {1, 4, kTkip, {kTkip}}, WithWpa(ApSecurityElement::Wpa(2, 2)), {true, 4, kTkip, kTkip, 0}},
      {"WpaRefusesAnRsnOnlyBss", {1, 3, kTkip, {kTkip}}, WithRsn(ApSecurityElement::Rsn(2, 1)), {false}},
      {"WpaCiscoGroupIsCkip", {1, 3, kTkip, {kCkip}}, WithWpa(Suites(CcxSuite(2), {WpaSuite(2)}, {WpaSuite(1)})),
       {true, 3, kTkip, kCkip, 0}},
      {"CckmWhenEnabled", {1, 6, kCcmp, {kCcmp}}, WithRsn(Suites(RsnSuite(4), {RsnSuite(4)}, {CcxSuite(0)})),
       {true, 8, kCcmp, kCcmp, 1}, cckm},
      {"CckmAkmWithoutCckmRefused", {1, 6, kCcmp, {kCcmp}},
       WithRsn(Suites(RsnSuite(4), {RsnSuite(4)}, {CcxSuite(0)})), {false}},
      // Automatic infrastructure mode matches as infrastructure does.
      {"AutomaticOpenRefusesAnRsnBss", {2, 0, kNone, {kNone}}, WithRsn(ApSecurityElement::Rsn(4, 2)), {false}},
      {"AutomaticOpenRefusesPrivacy", {2, 0, kNone, {kNone}}, Privacy(), {false}},
      {"AutomaticOpenMatchesAnOpenBss", {2, 0, kNone, {kNone}}, Open(), {true}},
      {"AutomaticWpa2Psk", {2, 7, kCcmp, {kCcmp}}, WithRsn(ApSecurityElement::Rsn(4, 2)), {true, 7, kCcmp, kCcmp, 1}},
      // IBSS under WPA2-PSK: the own IBSS's element.
      {"IbssWpa2Psk", {0, 7, kCcmp, {kCcmp}}, WithRsn(ApSecurityElement::Rsn(4, 2)), {true, 7, kCcmp, kCcmp, 1}},
      // The HT rule: HT on, an HT BSS last matched with neither none nor CCMP, the HT
      // membership selector in its rates.
      {"HtRuleExcludes", {1, 4, kTkip, {kTkip}}, ht, {false}, htOn},
      {"HtRuleOffMatches", {1, 4, kTkip, {kTkip}}, ht, {true, 4, kTkip, kTkip, 0}},
      {"HtRuleSparesCcmp", Wpa2Psk(), htCcmp, {true, 7, kCcmp, kCcmp, 1}, htOn},
  };
}

// googletest finds this overload by argument lookup and prints the case's name in failure messages
// instead of a byte dump of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

// Translates the table's short forms into the driver's structures, runs one match and compares the
// record it leaves.
TEST_P(MatchTable, Policy) {
  const MatchCase& c = GetParam();
  DesiredNetworkPolicy policy{};
  policy.infrastructureMode = c.policy.mode;
  policy.authMode = c.policy.auth;
  policy.unicastCipher = c.policy.unicast;
  for (size_t i = 0; i < c.policy.multicast.size(); i++) policy.multicastCiphers[i] = c.policy.multicast[i];
  policy.multicastCipherCount = static_cast<ULONG>(c.policy.multicast.size());
  BssSecurityRecord r = Parsed(c.bss);
  auto d = std::make_unique<BssDescription>();
  // The matcher reads the element lists and the HT fields, so whatever a case does not set must be
  // zero: an empty list has a null first node.
  std::memset(d.get(), 0, sizeof(*d));
  d->htPresent = c.bss.ht;
  d->pairwiseCipher = c.bss.lastCipher;
  // A Supported Rates element with three values. The last, 0xFF, is the basic-rate bit 0x80 plus
  // 127, the HT membership selector.
  UCHAR rates[] = {1, 3, 0x82, 0x84, 0xFF};
  // The node and its bytes live on this stack frame, and the description merely points at them, so
  // they have to stay in scope until the match has returned.
  IeListNode node{rates, nullptr, 0};
  if (c.bss.htSelector) d->ie.lists[kIeListSupportedRates].first = &node;
  const NDIS_STATUS status = prvhSecVerifyPolicyMatching(&c.settings, &policy, &r, d.get());
  EXPECT_EQ(status == NDIS_STATUS_SUCCESS, c.expect.matched);
  if (!c.expect.matched) {
    // The record started at zero, so this shows that a refused match does not set the byte.
    EXPECT_EQ(r.matched, 0);
    return;
  }
  EXPECT_EQ(r.matched, 1);
  EXPECT_EQ(r.authType, c.expect.auth);
  EXPECT_EQ(r.pairwiseCipher, c.expect.pairwise);
  EXPECT_EQ(r.groupCipher, c.expect.group);
  EXPECT_EQ(r.useRsnIe, c.expect.useRsn);
  // The description keeps the cipher in one byte, so the expectation is narrowed the same way: a
  // kWep match is compared as 0x01 and a kCkip match as 0. This byte is what the HT rule reads at
  // the next match.
  EXPECT_EQ(d->pairwiseCipher, static_cast<UCHAR>(c.expect.pairwise)) << "the last match's cipher";
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Matching, MatchTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

// Uses one policy and one settings object and flips the block between matches, to show that the
// block depends on the cipher as well as on the setting.
TEST(Matching, TkipCountermeasuresBlockEveryTkipMatch) {
  DesiredNetworkPolicy policy{};
  policy.infrastructureMode = 1;
  policy.authMode = 4;
  policy.unicastCipher = kTkip;
  policy.multicastCiphers[0] = kTkip;
  policy.multicastCipherCount = 1;
  auto d = std::make_unique<BssDescription>();
  std::memset(d.get(), 0, sizeof(*d));
  // The second value is blockingActive; the rest are the defaults used by the table.
  SecMatchSettings s{0, 1, 0, 0, 0, 1};
  BssSecurityRecord r = Parsed(WithWpa(ApSecurityElement::Wpa(2, 2)));
  // A block is reported as a failed match, but the record is filled in first. Callers can tell it
  // from an ordinary mismatch by blockedByCountermeasures.
  EXPECT_NE(prvhSecVerifyPolicyMatching(&s, &policy, &r, d.get()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.blockedByCountermeasures, 1);
  EXPECT_EQ(r.pairwiseCipher, kTkip) << "the results are written on a block";
  s.blockingActive = 0;
  // The same record goes in again with its flag still set from the blocked match, so the matcher
  // itself has to reset the flag.
  EXPECT_EQ(prvhSecVerifyPolicyMatching(&s, &policy, &r, d.get()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.blockedByCountermeasures, 0);
  // A CCMP match is not blocked.
  s.blockingActive = 1;
  // The policy is changed in place; its multicast count of 1 still holds because just the first
  // cipher is replaced.
  policy.authMode = 7;
  policy.unicastCipher = policy.multicastCiphers[0] = kCcmp;
  r = Parsed(WithRsn(ApSecurityElement::Rsn(4, 2)));
  EXPECT_EQ(prvhSecVerifyPolicyMatching(&s, &policy, &r, d.get()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.blockedByCountermeasures, 0);
}

// Checks the combination of mode, authentication and unicast cipher before any BSS is involved.
// For instance, IBSS takes WPA2-PSK with CCMP but not with TKIP, and kGso goes with authentication
// 0 but not with 1.
TEST(Matching, PolicyValidity) {
  struct Row {
    ULONG mode, auth, unicast;
    bool valid;
  };
  // Authentication 8 is not valid in a policy, although a CCKM match reports it as its result.
  // Mode 3 lies beyond the three known modes.
  const Row rows[] = {
      {0, 0, kNone, true},  {0, 1, kWep, true},  {0, 7, kCcmp, true},   {0, 7, kTkip, false}, {0, 4, kTkip, false},
      {0, 0, kCkip, false}, {1, 0, kGso, true},  {1, 0, kCkip, true},   {1, 1, kCkip, true},  {1, 1, kGso, false},
      {1, 3, kTkip, true},  {2, 7, kCcmp, true}, {2, 6, kCkip, true},   {1, 7, kNone, false}, {1, 7, kWep, false},
      {1, 2, kNone, false}, {1, 8, kCcmp, false}, {3, 0, kNone, false}, {1, 0, kWep40, true}, {1, 1, kWep104, true},
  };
  for (const Row& r : rows) {
    // The multicast list stays empty in each row, so the valid rows also show that the check does
    // not insist on group ciphers.
    DesiredNetworkPolicy p{};
    p.infrastructureMode = r.mode;
    p.authMode = r.auth;
    p.unicastCipher = r.unicast;
    EXPECT_EQ(prvhSecIsValidPolicy(&p) != FALSE, r.valid) << r.mode << " " << r.auth << " " << std::hex << r.unicast;
  }
}

// ---- On a running adapter ----------------------------------------------------------------

constexpr ULONG kSecurityServiceId = 13;

// Works on a started adapter's real BSS table. A test sets the policy, adds entries with Add,
// announces them with Changed and looks at copies from Read; adding an entry does not by itself
// announce it to the security service.
class EntryChanges : public ::testing::Test {
 protected:
  // googletest calls TearDown even after a fatal failure here, so Stop is also reached when Start
  // did not succeed.
  void SetUp() override {
    ASSERT_TRUE(stack_.Start(hosted::QuietOptions()));
    // This pointer and security_ belong to the running stack and must not be used after Stop.
    mib_ = stack_.upper()->mib;
    security_ = secContextOf(scGetService(stack_.upper()->services, kSecurityServiceId));
    ASSERT_NE(security_, nullptr);
  }
  void TearDown() override { stack_.Stop(); }

  // Writes the whole policy structure into the MIB. Tests follow it with Changed or
  // hSecUpdatePolicyMatchingForAll to have existing entries judged under the new policy. The
  // multicast list must fit the policy's array.
  void SetPolicy(ULONG mode, ULONG auth, ULONG unicast, std::vector<ULONG> multicast) {
    DesiredNetworkPolicy p{};
    p.infrastructureMode = mode;
    p.authMode = auth;
    p.unicastCipher = unicast;
    for (size_t i = 0; i < multicast.size(); i++) p.multicastCiphers[i] = multicast[i];
    p.multicastCipherCount = static_cast<ULONG>(multicast.size());
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib_, MIB_VL_CONNECTION_POLICY, sizeof(p), &p), NDIS_STATUS_SUCCESS);
  }
  // An entry whose stored beacon body is the AP's, its elements listed by kind.
  MibBssKey Add(const sim::air::ApConfig& ap, bool createdLocally = false) {
    // Zeroed first so that the bytes behind a short SSID are the same in each copy of the key that
    // is later used for a lookup.
    MibBssKey key{};
    std::memcpy(key.bssid, ap.bssid, 6);
    key.ssidLength = static_cast<ULONG>(ap.ssid.size());
    std::memcpy(key.ssid, ap.ssid.data(), ap.ssid.size());
    // The lock is held until the record is completely filled, because the pointer from
    // mibBssTblAdd refers to the entry inside the table.
    Locked([&] {
      UCHAR isNew = 0;
      void* record = nullptr;
      EXPECT_EQ(mibBssTblAdd(mib_->bssTable, &key, ap.channel, kMibTypeStationPort, &isNew, &record),
                NDIS_STATUS_SUCCESS);
      auto* e = static_cast<BssDescription*>(record);
      e->key = key;
      e->infrastructureType = ap.ibss ? 0 : 1;
      e->createdLocally = createdLocally;
      const auto frame = sim::air::SimAccessPoint(ap).Beacon(0);
      // The frame starts with the 24-byte management header, which the stored body does not
      // include.
      const ULONG body = static_cast<ULONG>(frame.size() - 24);
      std::memcpy(e->beacon.body, frame.data() + 24, body);
      e->beacon.length = e->totalBeaconBodyLength = body;
      // Offset 34 is 24 bytes of header plus 8 of timestamp and 2 of beacon interval, where the
      // capability field starts. In the body alone it is offset 10.
      std::memcpy(&e->capability, frame.data() + 34, 2);
      // Walks the elements behind the fixed fields. An element of length n takes n + 2 bytes, and
      // the walk stops at the first one that would run past the body.
      for (ULONG at = kBssFixedFieldsLength; at + 2 + e->beacon.body[at + 1] <= body; at += 2 + e->beacon.body[at + 1]) {
        ULONG kind = 0;
        // Points into the entry's own copy of the body, not into the local frame, which is gone
        // when the lambda ends.
        UCHAR* element = e->beacon.body + at;
        // Elements without a list kind are skipped here but remain in the stored body.
        if (hmfmGetEnumIe(element, 2 + element[1], &kind) == NDIS_STATUS_SUCCESS) bssIeAppend(&e->ie.lists[kind], element);
      }
    });
    return key;
  }
  // Raises the event the way the upper MAC does, then runs the pending work, so that a Read
  // directly afterwards sees the outcome.
  void Changed(MibBssKey key) {
    fpStartFlowWithEvent(stack_.upper(), HMAC_EV_BSS_ENTRY_CHANGED, 0, &key, sizeof(key));
    sched::RunPending();
  }
  // If the lock cannot be taken, f does not run. A fatal assertion inside f returns from f alone,
  // so the lock is still released.
  template <typename F>
  void Locked(F f) {
    MibLockRequest lock{};
    lock.bssTable = mib_->bssTable;
    ASSERT_EQ(imibAquireTblLock(mib_, &lock), NDIS_STATUS_SUCCESS);
    f();
    imibReleaseTblLock(mib_, &lock);
  }
  // A copy of the entry's description and security record.
  struct Entry {
    std::unique_ptr<BssDescription> d = std::make_unique<BssDescription>();
    BssSecurityRecord r{};
    Bytes rsn;  // the RSN list's first element
    ULONG rsnCount = 0;
  };
  // Copies under the lock so that the checks can run without it.
  Entry Read(const MibBssKey& key) {
    Entry out;
    Locked([&] {
      void* record = nullptr;
      void* security = nullptr;
      ASSERT_EQ(mibBssTblFindRecord(mib_->bssTable, &key, &record), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(mibBssTblGetFld(mib_->bssTable, kBssFieldSecurity, record, &security), NDIS_STATUS_SUCCESS);
      // This is a flat copy: the list pointers in it still refer to the table's entry. The RSN
      // element and the list count are therefore taken from the live record below, and tests
      // should use those instead of following pointers in the copy.
      std::memcpy(out.d.get(), record, sizeof(BssDescription));
      std::memcpy(&out.r, security, sizeof(out.r));
      // IeKindTable turns the element id, here 48 for RSN, into the index of its list.
      const IeList& list = static_cast<BssDescription*>(record)->ie.lists[IeKindTable[48]];
      out.rsnCount = list.count;
      if (list.first) out.rsn.assign(list.first->element, list.first->element + 2 + list.first->element[1]);
    });
    return out;
  }

  // Runs `body` in a flow of the upper MAC.
  template <typename Body>
  NDIS_STATUS InFlow(Body body) {
    FlowProcessor* fp = stack_.upper();
    // Enter and leave, construct and destruct are paired. When no flow context can be made, the
    // flow is still left and the caller gets a failure.
    if (fpEnterFlow(fp) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    FlowContext* flow = cfConstruct(fp);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (flow) {
      status = body(flow);
      // Events that the body queued are handled while the flow still exists; the status returned
      // is the body's own.
      cfPumpTheEventQueue(flow);
      cfDestruct(flow);
    }
    fpLeaveFlow(fp);
    return status;
  }

  hosted::Wlanmp6 stack_;
  Mib* mib_ = nullptr;
  HmacSecurityContext* security_ = nullptr;
};

// The access points share one name and differ in the last address byte, so each n gives a table
// entry of its own.
sim::air::ApConfig Ap(UCHAR n) { return sim::air::NamedAp("sec", {0x02, 0, 0, 0, 0, n}, 6); }

// Follows three entries through parsing, a policy change, an invalid policy and the safe-mode
// filter. The steps build on each other, so their order matters.
TEST_F(EntryChanges, ParseBytesAndPolicyWordsOfEachKind) {
  SetPolicy(1, 7, kCcmp, {kCcmp});
  sim::air::ApConfig rsn = Ap(1);
  rsn.rsnElement = ApSecurityElement::Rsn(4, 2, true);
  sim::air::ApConfig mixed = Ap(2);
  mixed.wpaElement = ApSecurityElement::Wpa(2, 2);
  // Mixes a Cisco group suite into a WPA element: the record must show it both in the group mask
  // and in groupSuiteCisco.
  mixed.wpaElement->group = CcxSuite(2);
  mixed.aironetFlags = 0x18;
  mixed.wps = true;
  sim::air::ApConfig faulty = Ap(3);
  faulty.rsnElement = ApSecurityElement::Rsn(4, 2);
  // The element is present but must not count: seen becomes 1 and valid stays 0.
  faulty.rsnElement->version = 0;
  const MibBssKey k1 = Add(rsn), k2 = Add(mixed), k3 = Add(faulty);
  Changed(k1);
  Changed(k2);
  Changed(k3);

  const Entry e1 = Read(k1);
  EXPECT_EQ(e1.r.privacy, 1);
  EXPECT_EQ(e1.r.rsnIeSeen, 1);
  EXPECT_EQ(e1.r.rsnIeValid, 1);
  EXPECT_EQ(e1.r.preAuthCapable, 1);
  EXPECT_EQ(e1.r.rsnPairwiseMask, 0x20);
  EXPECT_EQ(e1.r.rsnAkmMask, 0x02);
  EXPECT_EQ(e1.r.matched, 1);
  EXPECT_EQ(e1.d->criterion[MATCHING_SECURITY], 1);
  // Bit 0 of noMatch is the security criterion's exclusion bit, the inverse of
  // criterion[MATCHING_SECURITY]. An excluded entry also gets priority -1.
  EXPECT_EQ(e1.d->noMatch & 1u, 0u);

  const Entry e2 = Read(k2);
  EXPECT_EQ(e2.r.wpaIeSeen, 1);
  EXPECT_EQ(e2.r.wpaIeValid, 1);
  EXPECT_EQ(e2.r.groupSuiteCisco, 1);
  EXPECT_EQ(e2.r.wpaGroupMask, 0x04);
  EXPECT_EQ(e2.r.ckipBits, 0x0C);
  EXPECT_EQ(e2.r.ckipBitsCopy, 0x0C);
  EXPECT_EQ(e2.r.wpsIeSeen, 1);
  EXPECT_EQ(e2.d->criterion[MATCHING_SECURITY], 0) << "WPA only under a WPA2-PSK policy";
  EXPECT_EQ(e2.d->noMatch & 1u, 1u);
  EXPECT_EQ(e2.d->priority, -1);

  const Entry e3 = Read(k3);
  EXPECT_EQ(e3.r.rsnIeSeen, 1);
  EXPECT_EQ(e3.r.rsnIeValid, 0) << "version 0";
  EXPECT_EQ(e3.d->noMatch & 1u, 1u);

  // A policy change matches every entry again: an open policy takes none of them.
  SetPolicy(1, 0, kNone, {kNone});
  ASSERT_EQ(hSecUpdatePolicyMatchingForAll(nullptr, security_, SA_EVENT_INVALID), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Read(k1).d->noMatch & 1u, 1u);
  // This entry also has a valid WPA element, yet the open policy takes it because WPS was seen. It
  // is the one of the three that the new policy admits.
  EXPECT_EQ(Read(k2).d->noMatch & 1u, 0u) << "privacy with WPS";
  // An invalid policy matches nothing.
  SetPolicy(1, 7, kWep, {kWep});
  // Authentication 7 with a WEP cipher fails prvhSecIsValidPolicy. The second entry matched a
  // moment ago, so its exclusion now shows that the earlier result was really replaced.
  ASSERT_EQ(hSecUpdatePolicyMatchingForAll(nullptr, security_, SA_EVENT_INVALID), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Read(k2).d->noMatch & 1u, 1u);
  EXPECT_EQ(Read(k2).d->priority, -1);

  // Safe mode: entries without a valid RSN element are excluded, and back.
  ASSERT_EQ(prvhFilterBssEntriesByRsnMatch(mib_, TRUE), NDIS_STATUS_SUCCESS);
  // The filter has its own bit in noMatch, separate from bit 0, so an entry can pass here while
  // the security match still excludes it.
  EXPECT_EQ(Read(k1).d->noMatch & (1u << MATCHING_FIPS), 0u);
  EXPECT_EQ(Read(k1).d->criterion[MATCHING_FIPS], 1);
  EXPECT_NE(Read(k3).d->noMatch & (1u << MATCHING_FIPS), 0u);
  EXPECT_EQ(Read(k3).d->criterion[MATCHING_FIPS], 0);
  EXPECT_EQ(Read(k3).d->priority, -1);
  ASSERT_EQ(prvhFilterBssEntriesByRsnMatch(mib_, FALSE), NDIS_STATUS_SUCCESS);
  // Switching the filter off has to clear its bit even for the entry without a valid element.
  EXPECT_EQ(Read(k3).d->noMatch & (1u << MATCHING_FIPS), 0u);
}

// One entry each with RSN, with bare privacy and open, under two automatic-mode policies. The RSN
// and open entries swap places when the policy goes from open to WPA2-PSK.
TEST_F(EntryChanges, AutomaticModeMatchesByTheAuthenticationType) {
  SetPolicy(2, 0, kNone, {kNone});
  sim::air::ApConfig rsn = Ap(1);
  rsn.rsnElement = ApSecurityElement::Rsn(4, 2);
  sim::air::ApConfig wep = Ap(2);
  wep.privacy = true;
  const MibBssKey k1 = Add(rsn), k2 = Add(wep), k3 = Add(Ap(3));
  for (const MibBssKey& k : {k1, k2, k3}) Changed(k);
  EXPECT_EQ(Read(k1).d->noMatch & 1u, 1u);
  EXPECT_EQ(Read(k1).d->priority, -1);
  EXPECT_EQ(Read(k2).d->noMatch & 1u, 1u);
  EXPECT_EQ(Read(k3).d->noMatch & 1u, 0u);
  SetPolicy(2, 7, kCcmp, {kCcmp});
  ASSERT_EQ(hSecUpdatePolicyMatchingForAll(nullptr, security_, SA_EVENT_INVALID), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Read(k1).d->noMatch & 1u, 0u);
  EXPECT_EQ(Read(k3).d->noMatch & 1u, 1u);
}

TEST_F(EntryChanges, OwnIbssRsnElementIsWrittenOnce) {
  SetPolicy(0, 7, kCcmp, {kCcmp});
  sim::air::ApConfig own = Ap(9);
  own.ibss = true;
  own.erp = false;
  own.extendedRates.clear();
  // createdLocally marks the entry as the adapter's own IBSS, whose stored beacon the security
  // service may extend.
  const MibBssKey key = Add(own, true);
  const ULONG before = Read(key).d->totalBeaconBodyLength;
  // Repeats the event to show that writing the element is idempotent: the first change adds it and
  // later ones find it there.
  for (int i = 0; i < 5; i++) Changed(key);
  const Entry e = Read(key);
  EXPECT_EQ(e.d->totalBeaconBodyLength, before + 22) << "22 bytes once, however often the entry changes";
  EXPECT_EQ(e.rsnCount, 1u);
  // The length 20 is version 2, group 4, pairwise count and suite 2 + 4, AKM count and suite 2 +
  // 4, and capabilities 2. With the two header bytes that is the growth of 22.
  EXPECT_EQ(e.rsn, (Bytes{48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                          0x3C, 0x00}));
  EXPECT_NE(e.d->capability & 0x10, 0) << "privacy with a cipher";
  EXPECT_EQ(e.r.rsnIeValid, 1);
  EXPECT_EQ(e.r.matched, 1);
  EXPECT_EQ(e.d->noMatch & 1u, 0u);

  // Without a cipher the privacy bit goes and no element is added.
  SetPolicy(0, 0, kNone, {kNone});
  Changed(key);
  EXPECT_EQ(Read(key).d->capability & 0x10, 0);
  // The element written earlier stays in the stored body; dropping the cipher clears just the
  // capability bit.
  EXPECT_EQ(Read(key).d->totalBeaconBodyLength, before + 22);
}

// The own IBSS's beacons and probe responses: privacy with a cipher, the fixed RSN element
// under WPA2-PSK at the write position; another frame kind is refused.
TEST_F(EntryChanges, OwnIbssFramesCarryPrivacyAndTheRsnElement) {
  struct Fill {
    NDIS_STATUS status;
    USHORT capability;
    Bytes written;
    ULONG rsnListed;
  };
  // Hands the fill handler a frame that has nothing but its fixed fields, and reports what the
  // handler changed and appended.
  auto fill = [&](ULONG id, USHORT capability) {
    Fill out{};
    InFlow([&](FlowContext* flow) {
      // Room for the fixed fields and the 22-byte element; bodyEnd tells the handler where the
      // space ends.
      UCHAR body[64] = {};
      std::memcpy(body + 10, &capability, 2);
      MgmtFrameDescriptor f{};
      f.fixedFields = body;
      f.fixedFieldsLength = kBssFixedFieldsLength;
      f.writePosition = body + kBssFixedFieldsLength;
      f.bodyEnd = body + sizeof(body);
      MacEvent e{};
      e.id = id;
      e.data = &f;
      e.length = sizeof(f);
      out.status = hSecHandleEvtBeaconFill(&security_->head, flow, &e);
      std::memcpy(&out.capability, body + 10, 2);
      // The handler moves writePosition past what it appends, so an untouched position gives an
      // empty vector.
      out.written.assign(body + kBssFixedFieldsLength, f.writePosition);
      out.rsnListed = f.ie.lists[IeKindTable[48]].count;
      return NDIS_STATUS_SUCCESS;
    });
    return out;
  };
  // Runs before the first SetPolicy, so the handler finds no policy and must leave the frame as it
  // is.
  Fill f = fill(HMAC_EV_BEACON_FILL, 0x0002);
  EXPECT_EQ(f.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(f.capability, 0x0002) << "no policy: the frame as it was";
  EXPECT_TRUE(f.written.empty());

  SetPolicy(0, 7, kCcmp, {kCcmp});
  for (ULONG id : {HMAC_EV_BEACON_FILL, HMAC_EV_PROBE_RESP_FILL}) {
    f = fill(id, 0x0002);
    EXPECT_EQ(f.status, NDIS_STATUS_SUCCESS);
    // 0x0002 with the privacy bit 0x0010 added; the bit already there is kept.
    EXPECT_EQ(f.capability, 0x0012);
    EXPECT_EQ(f.written, (Bytes{48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                                0x3C, 0x00}));
    EXPECT_EQ(f.rsnListed, 1u);
  }
  SetPolicy(0, 1, kWep, {kWep});
  f = fill(HMAC_EV_BEACON_FILL, 0x0002);
  EXPECT_EQ(f.capability, 0x0012);
  EXPECT_TRUE(f.written.empty()) << "no RSN element without WPA2-PSK";
  SetPolicy(0, 0, kNone, {kNone});
  // Starts with the privacy bit set, since the handler has to clear it as well as set it.
  f = fill(HMAC_EV_BEACON_FILL, 0x0012);
  EXPECT_EQ(f.capability, 0x0002) << "no cipher clears privacy";
  EXPECT_EQ(fill(HMAC_EV_ASSOC_REQ_FILL, 0).status, NDIS_STATUS_INVALID_DATA);
}

}  // namespace
