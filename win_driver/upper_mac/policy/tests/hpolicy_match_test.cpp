// Candidate matching and ranking, suitability and the sanity check.
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace hpolicy_test {
namespace {

// Drives the match and the ranking directly on entries of the running adapter. The tests change an
// entry, the active policy or a setting, then read what comes back through the entry: the noMatch
// bits, the criterion values and the priority.
class MatchTest : public PolicyTest {
 public:
  void SetUp() override {
    PolicyTest::SetUp();
    Start();
    UsePolicy();
  }
  // Matches and ranks one entry as the passes do.
  LONG Rank(BssDescription* e, const BssDescription* current = nullptr) {
    HmacPolicyService* p = P();
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. After a
    // failure the ranking below still runs, on whatever the match left in the entry.
    EXPECT_EQ(prvhPolicyUpdateBssEntryMatchingPriority(p, ActiveRecord(), e, nullptr), NDIS_STATUS_SUCCESS);
    // Has to follow the match: the ranking reads the noMatch bits and criterion values written
    // there. It gives -1 for a disqualified entry and a weighted sum for the others.
    return prvhPolicyCalcBssEntryPriority(p, e, current);
  }
};

// The same bit numbering serves noMatch and settings.apSelectionMask, so criterion 9 is 0x200 in
// both. The criterion must be below 32.
constexpr ULONG Bit(ULONG criterion) { return 1u << criterion; }

// One change at a time is made to an entry that otherwise matches. The whole noMatch word is
// compared, so a criterion that fails unexpectedly beside the intended one is noticed too.
TEST_F(MatchTest, EachCriterionPassingAndFailing) {
  HmacPolicyService* p = P();
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas capture nothing, so the service, the entry, the policy
    // and the fixture reach them as arguments.
    void (*change)(HmacPolicyService*, BssDescription*, ActivePolicy*, MatchTest*);
    ULONG noMatch;  // the bits set by the match (0: it matches)
  };
  const Case cases[] = {
      {"plain", [](HmacPolicyService*, BssDescription*, ActivePolicy*, MatchTest*) {}, 0},
      {"infrastructure type", [](HmacPolicyService*, BssDescription* e, ActivePolicy*, MatchTest*) {
         e->infrastructureType = 0;
       }, Bit(MATCHING_POLICY)},
      {"empty SSID", [](HmacPolicyService*, BssDescription* e, ActivePolicy* a, MatchTest*) {
         e->key.ssidLength = 0;
         // The policy's SSID is emptied as well. A policy without an SSID accepts a named entry,
         // so the failure comes from the entry's own empty name and not from a difference between
         // two names.
         a->ssidLength = 0;
       }, Bit(MATCHING_SSID)},
      {"SSID starting with zero", [](HmacPolicyService*, BssDescription* e, ActivePolicy* a, MatchTest*) {
         e->key.ssid[0] = 0;
         a->ssidLength = 0;
       }, Bit(MATCHING_SSID)},
      {"SSID of one space", [](HmacPolicyService*, BssDescription* e, ActivePolicy* a, MatchTest*) {
         e->key.ssidLength = 1;
         e->key.ssid[0] = ' ';
         a->ssidLength = 0;
       }, Bit(MATCHING_SSID)},
      {"other SSID", [](HmacPolicyService*, BssDescription* e, ActivePolicy*, MatchTest*) { e->key.ssid[0] = 'N'; },
       Bit(MATCHING_SSID)},
      {"BSSID not listed", [](HmacPolicyService*, BssDescription*, ActivePolicy* a, MatchTest*) {
         a->bssids[0][0] = 0x02;
       }, Bit(MATCHING_POLICY)},
      {"BSSID listed second", [](HmacPolicyService*, BssDescription* e, ActivePolicy* a, MatchTest*) {
         // The first listed address does not fit, so the match has to go on to the second one.
         a->bssids[0][0] = 0x02;
         std::memcpy(a->bssids[1], e->key.bssid, 6);
         a->bssidCount = 2;
       }, 0},
      {"BSSID beyond the count", [](HmacPolicyService*, BssDescription* e, ActivePolicy* a, MatchTest*) {
         a->bssids[0][0] = 0x02;
         std::memcpy(a->bssids[1], e->key.bssid, 6);
         // The entry's address stands in the second slot, but a count of 1 ends the list before
         // it.
         a->bssidCount = 1;
       }, Bit(MATCHING_POLICY)},
      {"BandType 5 GHz", [](HmacPolicyService*, BssDescription*, ActivePolicy*, MatchTest* t) {
         t->SetOrd(MIB_BAND_TYPE, 1);
       }, Bit(MATCHING_POLICY)},
      {"desired band 5 GHz", [](HmacPolicyService*, BssDescription*, ActivePolicy* a, MatchTest*) {
         a->desiredBand = 1;
       }, Bit(MATCHING_POLICY)},
      {"CCK only against OFDM", [](HmacPolicyService*, BssDescription*, ActivePolicy*, MatchTest* t) {
         t->SetOrd(MIB_MODULATION_TYPE, 0);
       }, Bit(MATCHING_POLICY)},
      {"CCK only, mixed rates", [](HmacPolicyService*, BssDescription* e, ActivePolicy*, MatchTest* t) {
         t->SetOrd(MIB_MODULATION_TYPE, 0);
         // With CCK only, rate class 2 (mixed) is still accepted, unlike the entry of the case
         // before.
         e->ofdmClass = 2;
       }, 0},
      {"PHY list 5 GHz", [](HmacPolicyService* p, BssDescription*, ActivePolicy*, MatchTest*) {
         // This band is kept in the service and not in the policy record, so it needs its own undo
         // below.
         p->phy.desiredBand = 1;
       }, Bit(MATCHING_POLICY)},
      {"ad hoc only", [](HmacPolicyService*, BssDescription*, ActivePolicy*, MatchTest* t) {
         t->SetOrd(MIB_CONNECTION_PRIORITY, 0);
       }, Bit(MATCHING_POLICY)},
      {"pseudo-IBSS accepts both", [](HmacPolicyService*, BssDescription*, ActivePolicy*, MatchTest* t) {
         t->SetOrd(MIB_CONNECTION_PRIORITY, 4);
       }, 0},
      {"excluded", [](HmacPolicyService* p, BssDescription* e, ActivePolicy*, MatchTest*) {
         ExcludeEntry x;
         excludeKeyFromBssKey(&e->key, &x);
         x.flags = kExcludeFlagHeld;
         excludeTblAddToExcludeList(p, nullptr, &x);
       }, Bit(MATCHING_EXCLUDE)},
  };
  for (const Case& c : cases) {
    // The cases also alter the entry's key, type and rate class. The undo at the end of the round
    // does not cover these, so the entry is requested anew.
    BssDescription* e = Entry(1);
    ASSERT_NE(e, nullptr);
    // Bits set by something other than the match survive it, so a leftover would spoil the exact
    // comparison below.
    e->noMatch = 0;
    ActivePolicy* a = ActiveRecord();
    const ActivePolicy saved = *a;
    c.change(p, e, a, this);
    const LONG priority = Rank(e);
    EXPECT_EQ(e->noMatch, c.noMatch) << c.name;
    // The ranking must agree with the match in both directions: -1 when a bit is set, and another
    // value when none is.
    EXPECT_EQ(priority == -1, c.noMatch != 0) << c.name;
    if (c.noMatch) {
      EXPECT_EQ(e->priority, -1) << c.name;
    }
    // Undo.
    *a = saved;
    // These settings lie outside the policy record, so the copy does not bring them back. If the 5
    // GHz band type stayed, for example, the later mixed-rates case would fail on its band.
    SetOrd(MIB_BAND_TYPE, 2);
    SetOrd(MIB_MODULATION_TYPE, 2);
    SetOrd(MIB_CONNECTION_PRIORITY, 2);
    p->phy.desiredBand = p->phy.desiredModulation = 2;
    excludeTblReset(p);
  }
}

TEST_F(MatchTest, DefaultWeightsGiveThePriority) {
  BssDescription* e = Entry(2);
  // QoS and throughput are put in by hand. The match leaves them alone, and so they count in the
  // sum below.
  e->criterion[MATCHING_QOS] = 1;
  e->criterion[MATCHING_ESTIMATED_THROUGHPUT] = 3;
  // 10 x (RSSI + 120) + 1000 x SSID + 500000 x (5 - failures) + 184 x QoS + 2000 x throughput
  EXPECT_EQ(Rank(e), 10 * 70 + 1000 + 500000 * 5 + 184 + 2000 * 3);
  EXPECT_EQ(e->criterion[MATCHING_RSSI], 70);
  EXPECT_EQ(e->criterion[MATCHING_SSID], 1);
  // No failures against a limit of 5 leave 5. One failure costs 500000, far more than the
  // strongest signal can earn (99 x 10 = 990), so the failure history outranks the signal.
  EXPECT_EQ(e->criterion[MATCHING_EXCLUDE], 5);
  // A policy without an SSID accepts the entry; criterion 6 adds nothing then.
  ActiveRecord()->ssidLength = 0;
  EXPECT_EQ(Rank(e), 10 * 70 + 500000 * 5 + 184 + 2000 * 3);
  EXPECT_EQ(e->criterion[MATCHING_SSID], 0);
}

TEST_F(MatchTest, RssiIsClampedToItsRange) {
  BssDescription* e = Entry(3);
  // The value is RSSI + 120 held within 0 to 99: -75 gives 45, -20 would give 100 and is cut to
  // 99, and -130 would give -10 and is raised to 0. The two extreme inputs show that the addition
  // must not overflow: 0x7FFFFFFF + 120 does not fit in 32 bits.
  for (const auto& [rssi, value] : {std::pair{-20, 99}, {-10, 99}, {-120, 0}, {-130, 0}, {-75, 45}, {0x7FFFFFFF, 99},
                                    {static_cast<int>(0x80000000), 0}}) {
    e->rssi = rssi;
    Rank(e);
    EXPECT_EQ(e->criterion[MATCHING_RSSI], value) << rssi;
  }
}

TEST_F(MatchTest, ApSelectionMaskDisqualifiesAndDropsWeights) {
  HmacPolicyService* p = P();
  BssDescription* e = Entry(4);
  e->noMatch = Bit(MATCHING_SCAN_FAILURE);  // set elsewhere; survives the match
  EXPECT_EQ(Rank(e), -1);
  EXPECT_EQ(e->noMatch, Bit(MATCHING_SCAN_FAILURE));
  // The scan failure mark stays in the entry but no longer disqualifies it. The sum is 700 + 1000
  // = 1700, without the 2500000 for having no failures.
  p->settings.apSelectionMask = ~(Bit(MATCHING_SCAN_FAILURE) | Bit(MATCHING_EXCLUDE));
  EXPECT_EQ(Rank(e), 10 * 70 + 1000);  // the exclude weight is dropped with its bit
  // After clearing the no-match marks only bits 9 and 17 stay.
  e->noMatch = 0xFFFFFFFF;
  prvhPolicyClearNoMatch(p);
  EXPECT_EQ(e->noMatch, Bit(MATCHING_MISSED_BEACONS) | Bit(MATCHING_SCAN_FAILURE));
}

TEST_F(MatchTest, MendedSumNeverRanksAFailedApFirst) {
  HmacPolicyService* p = P();
  BssDescription* e = Entry(5);
  // More failures than allowed: criterion 4 stays at 0 instead of going negative.
  ExcludeEntry x;
  excludeKeyFromBssKey(&e->key, &x);
  x.flags = 1u << 17;
  p->settings.maxConnectionFailures = 200;  // counted, not yet excluded
  for (int i = 0; i < 7; i++) excludeTblAddToExcludeList(p, nullptr, &x);
  // Lowering the limit after seven failures were counted gives 5 - 7 = -2, which must be stored as
  // 0. Times 500000, it would otherwise take 1000000 off the sum.
  p->settings.maxConnectionFailures = 5;
  Rank(e);
  EXPECT_EQ(e->criterion[MATCHING_EXCLUDE], 0);
  EXPECT_EQ(e->priority, 10 * 70 + 1000);
  // A negative sum is never chosen (0), an overflowing one ranks highest.
  p->settings.weights[MATCHING_RSSI] = -100000;
  EXPECT_EQ(Rank(e), 0);
  p->settings.weights[MATCHING_RSSI] = 0x7FFFFFFF;
  EXPECT_EQ(Rank(e), 0x7FFFFFFF);
  p->settings.weights[MATCHING_RSSI] = static_cast<LONG>(0x80000000);  // -2^31 x 70 wraps in 32 bits
  // The low 32 bits of that product are 0, so a 32-bit sum would come to 1000, the SSID's share,
  // and the entry would look eligible. The true sum is far below zero and gives 0.
  EXPECT_EQ(Rank(e), 0);
}

TEST_F(MatchTest, PreferredProtocolAndAdHocBands) {
  HmacPolicyService* p = P();
  struct Case {
    ULONG band, ofdm, preferred;
    LONG value;
  };
  // Preference 0 favours a 5 GHz entry, 1 a 2.4 GHz entry without OFDM, and 2 a 2.4 GHz entry with
  // OFDM, whether pure (class 1) or mixed (class 2). The last case is an OFDM entry under
  // preference 1, which earns nothing.
  for (const Case& c : {Case{1, 1, 0, 1}, Case{0, 0, 1, 1}, Case{0, 1, 2, 1}, Case{0, 2, 2, 1}, Case{0, 1, 1, 0}}) {
    BssDescription* e = Entry(6, "net", c.band);
    e->ofdmClass = c.ofdm;
    p->settings.preferredProtocol = c.preferred;
    Rank(e);
    EXPECT_EQ(e->criterion[MATCHING_PREFERRED_PROTOCOL], c.value) << c.band << "/" << c.ofdm;
  }
  // From here on the policy is ad hoc. The entries below are made ad hoc too, since a differing
  // type would fail the match whatever the band.
  ActiveRecord()->infrastructureMode = 0;
  // The recommended band value limits ad hoc networks: 2 admits both bands, 1 admits 5 GHz, 0
  // refuses 5 GHz and 3 refuses 2.4 GHz.
  for (const auto& [value, band, matches] :
       {std::tuple{3u, 0u, false}, {2u, 0u, true}, {2u, 1u, true}, {0u, 1u, false}, {1u, 1u, true}}) {
    BssDescription* e = Entry(7, "net", band);
    e->infrastructureType = 0;
    p->recommendedBandValue = value;
    EXPECT_EQ(Rank(e) != -1, matches) << value << "/" << band;
  }
}

TEST_F(MatchTest, HtTestReadsTheErpElementWithinItsLength) {
  HmacPolicyService* p = P();
  p->settings.ieee11nMode = 1;
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  BssDescription* e = Entry(8);
  e->htPresent = e->htInUse = 1;
  static UCHAR erpNonErp[3] = {42, 1, 0x01};
  // The array ends with the length byte, so looking for a flags byte without checking the length
  // would read past it.
  static UCHAR erpEmpty[2] = {42, 0};
  struct Case {
    UCHAR* erp;
    ULONG ofdm, greenfield;
    bool matches;
  };
  // The first case is refused by its element although the lower MAC's setting is 1. Without an
  // element, class 1 matches with the setting at 0, while class 2 needs it at 1. An element of
  // length 0 must decide like a missing one.
  for (const Case& c : {Case{erpNonErp, 1, 1, false}, Case{nullptr, 1, 0, true}, Case{nullptr, 2, 0, false},
                        Case{nullptr, 2, 1, true}, Case{erpEmpty, 2, 1, true}}) {
    // Takes out the element of the round before, so that a round with nullptr really has none.
    utilRemoveAnIePtrFromIeDescList(&e->ie.lists[IeKindTable[42]]);
    if (c.erp) bssIeAppend(&e->ie.lists[IeKindTable[42]], c.erp);
    e->ofdmClass = c.ofdm;
    SetLower(MIB_FAT_IN_24_ALLOWED, c.greenfield);
    EXPECT_EQ(Rank(e) != -1, c.matches) << c.ofdm << "/" << c.greenfield;
  }
  utilRemoveAnIePtrFromIeDescList(&e->ie.lists[IeKindTable[42]]);
}

TEST_F(MatchTest, RoamingSuitability) {
  HmacPolicyService* p = P();
  BssDescription* candidate = Entry(9);
  BssDescription* current = Entry(10);
  struct Case {
    LONG candidateRssi, currentRssi;
    ULONG triggers, mask;
    bool suitable;
  };
  // A gain of 15 dB (-65 to -50) is enough and one of 10 dB is not. With a QoS trigger pending, 5
  // dB will do. Without the RSSI bit in the mask, even 15 dB does not make the candidate suitable.
  for (const Case& c : {Case{-50, -65, 0, 0xFFFFFFFF, true}, Case{-50, -60, 0, 0xFFFFFFFF, false},
                        Case{-50, -55, Bit(MATCHING_QOS), 0xFFFFFFFF, true},
                        Case{-50, -65, 0, ~Bit(MATCHING_RSSI), false}}) {
    candidate->rssi = c.candidateRssi;
    current->rssi = c.currentRssi;
    p->roamTriggerFlags = c.triggers;
    p->settings.apSelectionMask = c.mask;
    EXPECT_EQ(prvhPolicyIsRoamingSuitable(p, candidate, current), c.suitable) << c.candidateRssi << c.currentRssi;
  }
  current->infrastructureType = 0;
  // The last case left the mask without the RSSI bit and no trigger pending, so it is the current
  // entry's other infrastructure type that makes the candidate suitable here.
  EXPECT_TRUE(prvhPolicyIsRoamingSuitable(p, candidate, current));
  EXPECT_FALSE(prvhPolicyIsRoamingSuitable(p, nullptr, current));
  // An unsuitable candidate is no candidate for the priority.
  current->infrastructureType = 1;
  p->roamTriggerFlags = 0;
  // Puts back the RSSI bit that the last case took out of the mask.
  p->settings.apSelectionMask = 0xFFFFFFFF;
  candidate->rssi = -60;
  current->rssi = -60;
  // The candidate matches the policy, but at equal RSSI it offers no gain over the current entry,
  // and that alone turns its priority into -1.
  EXPECT_EQ(Rank(candidate, current), -1);
}

TEST_F(MatchTest, SanityCheckAndItsIndications) {
  HmacPolicyService* p = P();
  // Works on a copy, so the broken variants below do not reach the active policy.
  DesiredNetworkPolicy d = *ActiveRecord();
  UCHAR refused = 0, invalid = 0;
  EXPECT_TRUE(prvhPolicyPolicySanityCheck(p, &d, &refused, &invalid));
  d.flags = POLICY_FLAG_NO_SSID;
  EXPECT_FALSE(prvhPolicyPolicySanityCheck(p, &d, &refused, &invalid));
  d.flags = 0;
  static const char kDummy[] = "<No current ssid>";
  // sizeof counts the closing zero, so the SSID is 18 bytes long: the 17 characters and the
  // terminator.
  d.ssidLength = sizeof(kDummy);
  std::memcpy(d.ssid, kDummy, sizeof(kDummy));
  EXPECT_FALSE(prvhPolicyPolicySanityCheck(p, &d, &refused, &invalid));
  // Being refused for a missing or dummy SSID leaves this flag at 0; the ad hoc refusals below set
  // it.
  EXPECT_EQ(invalid, 0);
  d.ssidLength = 3;
  std::memcpy(d.ssid, "\x01\x02\x03", 3);
  EXPECT_FALSE(prvhPolicyPolicySanityCheck(p, &d, &refused, &invalid));
  std::memcpy(d.ssid, "net", 3);
  d.infrastructureMode = 0;
  // Value 2 admits ad hoc in both bands, which leaves the outcome to the setting and the cipher.
  p->recommendedBandValue = 2;
  struct Case {
    ULONG disableAdHoc, cipher;
    bool sane;
  };
  // Setting 0 allows ad hoc even without a cipher, 1 refuses it without a cipher but accepts
  // cipher 4, and 2 refuses cipher 4 too. Sane and refused cases alternate, so the check has to
  // reset both output flags to 0 as well as set them.
  for (const Case& c : {Case{0, 0, true}, Case{1, 0, false}, Case{1, 4, true}, Case{2, 4, false}}) {
    SetOrd(MIB_DISABLE_AD_HOC, c.disableAdHoc);
    d.unicastCipher = c.cipher;
    EXPECT_EQ(prvhPolicyPolicySanityCheck(p, &d, &refused, &invalid), c.sane) << c.disableAdHoc;
    EXPECT_EQ(refused, c.sane ? 0 : 1);
    EXPECT_EQ(invalid, c.sane ? 0 : 1);
  }
  // Ad hoc is allowed again, so the refusal below comes from the band value. It shows as invalid
  // without refused, and with its own private indication.
  SetOrd(MIB_DISABLE_AD_HOC, 0);
  const size_t before = adapter_->status_log().size();
  p->recommendedBandValue = 3;
  EXPECT_FALSE(prvhPolicyPolicySanityCheck(p, &d, &refused, &invalid));
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(invalid, 1);
  const auto log = adapter_->status_log();
  // The log must have grown, or back() would show an indication from before this check.
  ASSERT_GT(log.size(), before);
  ASSERT_TRUE(log.back().private_code.has_value());
  EXPECT_EQ(*log.back().private_code, VOKRA_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU);
}

TEST_F(MatchTest, ExcludedEntriesAreMatchedAgainAfterAChange) {
  HmacPolicyService* p = P();
  BssDescription* excluded = Entry(11);
  BssDescription* other = Entry(12);
  ExcludeEntry x;
  excludeKeyFromBssKey(&excluded->key, &x);
  x.flags = kExcludeFlagHeld;
  excludeTblAddToExcludeList(p, nullptr, &x);
  Rank(excluded);
  // Marked by hand although it would match now. If the pass matched it again, its priority would
  // rise above -1 and the last check would fail.
  other->noMatch = Bit(MATCHING_POLICY);
  other->priority = -1;
  EXPECT_EQ(excluded->priority, -1);
  excludeTblRemoveFromExcludeList(p, nullptr, &x, kExcludeFlagHeld);
  ASSERT_EQ(prvhPolicyUpdateBssTableMatchingExclude(p, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_GT(excluded->priority, 0);
  EXPECT_EQ(other->priority, -1);  // not marked excluded: not matched again
}

TEST_F(MatchTest, MatchAndRankPicksTheBest) {
  BssDescription* weak = Entry(13);
  BssDescription* strong = Entry(14);
  BssDescription* foreign = Entry(15, "other");
  weak->rssi = -80;
  strong->rssi = -40;
  // The strongest signal belongs to the wrong SSID, so picking by RSSI alone would choose this
  // entry. Between the other two, 80 x 10 beats 40 x 10.
  foreign->rssi = -20;
  MibBssKey best{};
  LONG priority = -1;
  ASSERT_EQ(prvhPolicyMatchAndRankAll(P(), nullptr, &best, &priority), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&best, &strong->key, sizeof(best)), 0);
  EXPECT_EQ(priority, strong->priority);
  EXPECT_EQ(foreign->priority, -1);
}

// The table pass memoises rate answers across entries and skips the exclude-ring look-up
// for BSSID words no slot holds: over entries whose words collide with ring slots, and
// rate sets in and out of the lower MAC's mask, it must decide as the look-ups themselves
// and as matching each entry alone.
TEST_F(MatchTest, TablePassAgreesWithTheLookUps) {
  HmacPolicyService* p = P();
  static UCHAR rateSets[][8] = {
      {1, 4, 0x82, 0x84, 0x8B, 0x96},       // CCK basic
      {1, 4, 0x8C, 0x12, 0x98, 0x24},       // OFDM basic
      {1, 3, 0x82, 0xEC, 0x6C},             // 54 basic
      {1, 2, 0xFF, 0x02},                   // HT selector
      {1, 3, 0x81, 0x82, 0x04},             // a basic rate no mask holds
      {1, 0},                               // no rates
  };
  // The rate sets repeat every 6 entries, the exclude cases every 4, the bands every 3 and the
  // rate classes every 2, so the whole pattern repeats after 12. With 24 entries each combination
  // comes up twice.
  constexpr ULONG kEntries = 24;
  BssDescription* entries[kEntries];
  for (ULONG i = 0; i < kEntries; i++) {
    BssDescription* e = entries[i] = Entry(static_cast<UCHAR>(40 + i), "net", i % 3 == 2 ? 1 : 0);
    ASSERT_NE(e, nullptr);
    e->ofdmClass = 1 + i % 2;
    e->rssi = -40 - static_cast<LONG>(i);
    ASSERT_EQ(bssIeAppend(&e->ie.lists[kIeListSupportedRates], rateSets[i % 6]), NDIS_STATUS_SUCCESS);
    ExcludeEntry x;
    excludeKeyFromBssKey(&e->key, &x);
    switch (i % 4) {
      case 0:  // held: excluded
        x.flags = kExcludeFlagHeld;
        excludeTblAddToExcludeList(p, nullptr, &x);
        break;
      case 1:  // same BSSID word, another first byte: the look-up runs and finds nothing
        x.bssid[0] ^= 0x02;
        x.flags = kExcludeFlagHeld;
        excludeTblAddToExcludeList(p, nullptr, &x);
        break;
      case 2:  // listed with failures, not excluded
        x.flags = kExcludeFlagHeld >> 1;
        for (int k = 0; k < 2; k++) excludeTblAddToExcludeList(p, nullptr, &x);
        break;
      default:  // not in the ring
        break;
    }
  }
  MibBssKey best{};
  LONG bestPriority = -1;
  ASSERT_EQ(prvhPolicyMatchAndRankAll(p, nullptr, &best, &bestPriority), NDIS_STATUS_SUCCESS);

  ULONG supported = 0, ht = 0;
  policyLowerGet(p, kLowerSupportedRates, &supported);
  policyLowerGet(p, MIB_HT_SUPPORTED, &ht);
  // Legacy rates fill the low 32 bits and HT rates the high ones. The cast comes before the shift
  // because shifting a 32-bit value by 32 is undefined.
  const RateMask mask = supported | (static_cast<RateMask>(ht) << 32);
  const ULONG bandType = policyOrd(p, MIB_BAND_TYPE), modulation = policyOrd(p, MIB_MODULATION_TYPE);
  ULONG compatibleCount = 0, excludedCount = 0;
  for (ULONG i = 0; i < kEntries; i++) {
    BssDescription* e = entries[i];
    ULONG compatible = 1;
    utilAreRatesCompatible(mask, bandType, modulation, rateSets[i % 6], &compatible);
    UCHAR listed = 0, excluded = 0;
    ULONG failures = 0;
    excludeTblIsDetectedAsExcludeAp(p, ActiveRecord()->leapRogueMode, &e->key, &listed, &excluded, &failures);
    // Rates are looked at first: an entry with incompatible rates that is also excluded is held to
    // the policy bit alone and enters neither count.
    if (!compatible) {
      EXPECT_TRUE(e->noMatch & Bit(MATCHING_POLICY)) << i;
      EXPECT_EQ(e->priority, -1) << i;
    } else if (excluded) {
      excludedCount++;
      EXPECT_TRUE(e->noMatch & Bit(MATCHING_EXCLUDE)) << i;
      EXPECT_EQ(e->priority, -1) << i;
    } else {
      compatibleCount++;
      EXPECT_EQ(e->noMatch & (Bit(MATCHING_POLICY) | Bit(MATCHING_EXCLUDE)), 0u) << i;
      const ULONG max = p->settings.maxConnectionFailures;
      // With a limit of 5 and two failures reported this is 3. At or above the limit it is 0,
      // since the unsigned subtraction would wrap.
      EXPECT_EQ(e->criterion[MATCHING_EXCLUDE], failures < max ? static_cast<LONG>(max - failures) : 0) << i;
      EXPECT_GT(e->priority, -1) << i;
    }
    // Matched alone, with nothing memoised, the entry comes out the same.
    const BssDescription pass = *e;
    // Matching writes into the entry, so the table pass's result was copied first.
    Rank(e);
    EXPECT_EQ(e->noMatch, pass.noMatch) << i;
    EXPECT_EQ(e->priority, pass.priority) << i;
    EXPECT_EQ(std::memcmp(e->criterion, pass.criterion, sizeof(pass.criterion)), 0) << i;
  }
  // The table holds both outcomes of each look-up.
  EXPECT_GT(compatibleCount, 0u);
  EXPECT_GT(excludedCount, 0u);
  // The entries in neither count are those with incompatible rates, so at least one of them must
  // have occurred.
  EXPECT_LT(compatibleCount + excludedCount, kEntries);
}

// Neighbours sending the same rates, or sets of one length that differ in one byte, and
// SSIDs of every length that differ only past their first word or in their last byte: the
// table pass decides each entry as the entry matched alone and as the rates and names say.
TEST_F(MatchTest, TablePassOverRepeatedRatesAndLongSsids) {
  HmacPolicyService* p = P();
  static UCHAR rateSets[][6] = {
      {1, 3, 0x82, 0x84, 0x0B},  // compatible
      {1, 3, 0x82, 0x81, 0x0B},  // same length, a basic rate no mask holds
      {1, 3, 0x82, 0x84, 0x8B},  // same length, compatible again
      {1, 0},
  };
  // Equal neighbours (0, 0) may reuse an answer. Steps such as 1 to 2 change one byte at the same
  // length, and 0 to 3 changes the length, so a comparison by length alone would carry a wrong
  // answer over.
  constexpr ULONG kOrder[] = {0, 0, 1, 1, 2, 1, 0, 3, 3, 0, 2, 2};
  const std::string name32(32, 'n');
  std::string last32 = name32;
  last32[31] = 'm';
  std::string ninth = "officenet";
  // Index 8 is the first byte after an eight-byte word, so comparing just the first word would
  // take the two names as equal.
  ninth[8] = 'u';
  struct Case {
    std::string policy, same, other;
  } cases[] = {
      {"net", "net", "nex"},
      {"officenet", "officenet", ninth},
      {"eightchr", "eightchr", "eightchx"},
      {name32, name32, last32},
  };
  // Runs on through all the cases, from 40 to 87, so no two entries of the test share a last
  // address byte.
  UCHAR last = 40;
  for (const Case& c : cases) {
    UsePolicy(c.policy.c_str());
    std::vector<std::pair<BssDescription*, ULONG>> entries;
    for (ULONG i = 0; i < std::size(kOrder); i++) {
      BssDescription* e = Entry(last++, (i % 4 == 3 ? c.other : c.same).c_str());
      ASSERT_NE(e, nullptr);
      e->ofdmClass = 1;
      e->rssi = -50;
      ASSERT_EQ(bssIeAppend(&e->ie.lists[kIeListSupportedRates], rateSets[kOrder[i]]), NDIS_STATUS_SUCCESS);
      entries.emplace_back(e, i);
    }
    MibBssKey best{};
    LONG bestPriority = -1;
    ASSERT_EQ(prvhPolicyMatchAndRankAll(p, nullptr, &best, &bestPriority), NDIS_STATUS_SUCCESS);
    for (const auto& [e, i] : entries) {
      // Entries 3, 7 and 11 carry the other name. Set 1 is the one incompatible set; the empty set
      // 3 counts as compatible.
      const bool otherName = i % 4 == 3, badRates = kOrder[i] == 1;
      EXPECT_EQ((e->noMatch & Bit(MATCHING_SSID)) != 0, otherName) << c.policy << " " << i;
      // With the wrong name the policy bit is left unchecked here; entry 3, for instance, has both
      // the other name and the bad rates.
      if (!otherName) {
        EXPECT_EQ((e->noMatch & Bit(MATCHING_POLICY)) != 0, badRates) << c.policy << " " << i;
      }
      EXPECT_EQ(e->priority == -1, otherName || badRates) << c.policy << " " << i;
      const BssDescription pass = *e;
      Rank(e);
      EXPECT_EQ(e->noMatch, pass.noMatch) << c.policy << " " << i;
      EXPECT_EQ(e->priority, pass.priority) << c.policy << " " << i;
    }
  }
}

}  // namespace
}  // namespace hpolicy_test
