// The RSN and WPA element parser: a table of elements and the parse bytes they give, and
// the masks of the simulated access points' beacons against tshark's dissection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/air/pcap.h"
#include "sim/air/sim_ap.h"
#include "sim/air/tshark.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

using sim::air::ApConfig;
using sim::air::ApSecurityElement;
using sim::air::CcxSuite;
using sim::air::RsnSuite;
using sim::air::WpaSuite;
using Bytes = std::vector<UCHAR>;

// A refusal with this status leaves the record untouched. The other two can also come back after
// the masks were written, so a failing status alone does not say whether the record changed.
constexpr NDIS_STATUS kRefused = NDIS_STATUS_INVALID_DATA;
constexpr NDIS_STATUS kNotSupported = STATUS_NOT_SUPPORTED;
constexpr NDIS_STATUS kUnknownOui = 0x10001;

// The length byte is the body's size before the two header bytes are inserted. Faults that a case
// puts into the body thus sit inside an element whose own length is consistent.
Bytes Rsn(const ApSecurityElement& e) {
  Bytes b = e.Body();
  b.insert(b.begin(), {48, static_cast<UCHAR>(b.size())});
  return b;
}

// The OUI and type are inserted before the header so that the length covers them; the parser tells
// WPA from other vendor elements by these four bytes.
Bytes Wpa(const ApSecurityElement& e) {
  Bytes b = e.Body();
  b.insert(b.begin(), {0x00, 0x50, 0xF2, 0x01});
  b.insert(b.begin(), {221, static_cast<UCHAR>(b.size())});
  return b;
}

// An empty optional leaves its part out, so the element ends early and the parser has to supply
// defaults for what is missing. A version alone is the shortest form it accepts.
ApSecurityElement Element(std::optional<sim::air::ApSuite> group, std::optional<std::vector<sim::air::ApSuite>> pairwise,
                          std::optional<std::vector<sim::air::ApSuite>> akm = {}, std::optional<uint16_t> caps = {}) {
  ApSecurityElement e;
  e.group = group;
  e.pairwise = pairwise;
  e.akm = akm;
  e.capabilities = caps;
  return e;
}

struct Masks {
  UCHAR pairwise, group, akm;
};

// Initialised by position. An AKM mask of 0 together with a failing status means that the record
// must stay untouched; a failing status with masks means that they are written nevertheless.
struct ParseCase {
  const char* name;
  Bytes element;
  NDIS_STATUS status;
  Masks masks;            // of the element's kind (RSN or WPA); unused when refused
  UCHAR ciscoGroup = 0;
  UCHAR useGroup = 0;
  UCHAR preauth = 0;
};

// Its type 4 would be CCMP under the RSN OUI, so the OUI alone makes this suite unrecognised.
const sim::air::ApSuite kUnknown = {{0x00, 0x11, 0x22}, 4};

// The named elements carry deliberate faults in their counts or length; the rows build the rest in
// place.
std::vector<ParseCase> Cases() {
  ApSecurityElement versionOnly;
  ApSecurityElement version0;
  version0.version = 0;
  // The count is overridden while the suite list stays, so count and list disagree.
  ApSecurityElement countZero = ApSecurityElement::Rsn(4, 2);
  countZero.pairwiseCount = 0;
  ApSecurityElement akmZero = ApSecurityElement::Rsn(4, 2);
  akmZero.akmCount = 0;
  // Announces two pairwise suites but lists one. The AKM part has to go, because its bytes would
  // otherwise be read as the missing second suite.
  ApSecurityElement pairwiseCut = ApSecurityElement::Rsn(4, 2);
  pairwiseCut.pairwiseCount = 2;
  pairwiseCut.akm.reset();
  ApSecurityElement groupCut = Element(RsnSuite(4), {});
  groupCut.cut = 1;
  // The capabilities are removed first so that the cut reaches into the AKM list; otherwise the
  // two bytes lost would be the capabilities themselves.
  ApSecurityElement akmCut = ApSecurityElement::Rsn(4, 2);
  akmCut.capabilities.reset();
  akmCut.cut = 2;
  // Parts that are absent get defaults: an RSN element with a version alone gives 0x20, 0x20,
  // 0x01, and one with just a TKIP group gives 0x20, 0x10, 0x01. In a pairwise list an unknown
  // suite matters when it is last: after TKIP it spoils the element, before TKIP it is passed
  // over. A use-group pairwise suite takes over the group's mask, here 0x10, and sets
  // pairwiseUseGroup.
  return {
      {"VersionOnlyTakesTheDefaults", Rsn(versionOnly), NDIS_STATUS_SUCCESS, {0x20, 0x20, 0x01}},
      {"VersionZeroRefused", Rsn(version0), kNotSupported, {}},
      {"ShortOfAVersionRefused", {48, 1, 1}, kRefused, {}},
      {"GroupOnly", Rsn(Element(RsnSuite(2), {})), NDIS_STATUS_SUCCESS, {0x20, 0x10, 0x01}},
      {"GroupCutShort", Rsn(groupCut), kRefused, {}},
      {"GroupUseGroupRefused", Rsn(Element(RsnSuite(0), {})), kRefused, {}},
      {"GroupUnknownOuiRefused", Rsn(Element(kUnknown, {})), kRefused, {}},
      {"GroupUnsupportedTypeRefused", Rsn(Element(RsnSuite(6), {})), kRefused, {}},
      {"GroupCiscoKeyPermutationAndMic", Rsn(Element(CcxSuite(1), {})), NDIS_STATUS_SUCCESS, {0x20, 0x0C, 0x01}, 1},
      {"PairwiseCountWithoutListTakesTheDefault", Bytes{48, 8, 1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0}, NDIS_STATUS_SUCCESS,
       {0x20, 0x10, 0x01}},
      {"PairwiseCountZeroRefused", Rsn(countZero), kRefused, {}},
      {"PairwiseListCutShortRefused", Rsn(pairwiseCut), kRefused, {}},
      {"PairwiseWithUnknownLastAtTheEndNotValid", Rsn(Element(RsnSuite(2), std::vector{RsnSuite(2), kUnknown})),
       kUnknownOui, {0x10, 0x10, 0x01}},
      {"PairwiseWithUnknownLastBeforeAkmsRefused",
       Rsn(Element(RsnSuite(2), std::vector{RsnSuite(2), kUnknown}, std::vector{RsnSuite(2)})), kRefused, {}},
      {"PairwiseUnknownFirstThenTkip", Rsn(Element(RsnSuite(2), std::vector{kUnknown, RsnSuite(2)}, std::vector{RsnSuite(2)})),
       NDIS_STATUS_SUCCESS, {0x10, 0x10, 0x02}},
      {"PairwiseNoneRecognisedRefused", Rsn(Element(RsnSuite(2), std::vector{RsnSuite(7)}, std::vector{RsnSuite(2)})),
       kRefused, {}},
      {"PairwiseUseGroupTakesTheGroup", Rsn(Element(RsnSuite(2), std::vector{RsnSuite(0)}, std::vector{RsnSuite(2)})),
       NDIS_STATUS_SUCCESS, {0x10, 0x10, 0x02}, 0, 1},
      {"PairwiseTwoCiphers", Rsn(Element(RsnSuite(2), std::vector{RsnSuite(4), RsnSuite(2)}, std::vector{RsnSuite(1)})),
       NDIS_STATUS_SUCCESS, {0x30, 0x10, 0x01}},
      {"AkmCountZeroRefused", Rsn(akmZero), kRefused, {}},
      {"AkmListCutShortRefused", Rsn(akmCut), kRefused, {}},
      {"AkmPskThenUnsupportedNotValid",
       Rsn(Element(RsnSuite(4), std::vector{RsnSuite(4)}, std::vector{RsnSuite(2), RsnSuite(6)}, 0)), kNotSupported,
       {0x20, 0x20, 0x02}},
      {"AkmOnlyUnsupportedRefused", Rsn(Element(RsnSuite(4), std::vector{RsnSuite(4)}, std::vector{RsnSuite(3)})),
       kRefused, {}},
      {"AkmCisco", Rsn(Element(RsnSuite(4), std::vector{RsnSuite(4)}, std::vector{CcxSuite(0)})), NDIS_STATUS_SUCCESS,
       {0x20, 0x20, 0x04}},
      {"AkmListWithoutCapabilities", Rsn(Element(RsnSuite(4), std::vector{RsnSuite(4)}, std::vector{RsnSuite(1)})),
       NDIS_STATUS_SUCCESS, {0x20, 0x20, 0x01}},
      {"FullWithPreauthentication", Rsn(ApSecurityElement::Rsn(4, 2, true)), NDIS_STATUS_SUCCESS, {0x20, 0x20, 0x02}, 0,
       0, 1},
      {"Wep104Group", Rsn(Element(RsnSuite(5), std::vector{RsnSuite(1)}, std::vector{RsnSuite(1)})),
       NDIS_STATUS_SUCCESS, {0x01, 0x02, 0x01}},
      {"WpaTkipPsk", Wpa(ApSecurityElement::Wpa(2, 2)), NDIS_STATUS_SUCCESS, {0x10, 0x10, 0x02}},
      {"WpaVersionOnlyTakesTkip", Wpa(versionOnly), NDIS_STATUS_SUCCESS, {0x10, 0x10, 0x01}},
      {"WpaVersionZeroAccepted", Wpa(version0), NDIS_STATUS_SUCCESS, {0x10, 0x10, 0x01}},
      {"WpaGroupUseGroupRefused", Wpa(Element(WpaSuite(0), {})), kRefused, {}},
      {"WpaCiscoGroup", Wpa(Element(CcxSuite(2), std::vector{WpaSuite(2)}, std::vector{WpaSuite(1)})),
       NDIS_STATUS_SUCCESS, {0x10, 0x04, 0x01}, 1},
      {"WpaOfAnotherTypeRefused", Bytes{221, 6, 0x00, 0x50, 0xF2, 0x02, 1, 0}, kRefused, {}},
      {"WpaWithoutItsTypeRefused", Bytes{221, 3, 0x00, 0x50, 0xF2}, kRefused, {}},
  };
}

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Parses into a prepared record and checks both what was written and what had to be left alone.
TEST_P(ParseTable, ParseBytes) {
  const ParseCase& c = GetParam();
  BssSecurityRecord record{};
  const bool wpa = c.element[0] == 221;
  // What the caller has set before the parse (the element's valid byte), and a byte the
  // parse never writes.
  (wpa ? record.wpaIeValid : record.rsnIeValid) = 1;
  // An arbitrary nonzero marker, so that a parser that writes the whole record back without this
  // byte would be noticed.
  record.parseSpare = 0x5A;
  // Taken after the preparation, so the comparison for refused elements includes the valid byte
  // and the marker.
  const BssSecurityRecord before = record;
  EXPECT_EQ(prvhSecParseRsnIe(c.element.data(), static_cast<ULONG>(c.element.size()), &record), c.status);
  // Every element written back has an AKM mask: the refused ones are those without.
  if (c.status != NDIS_STATUS_SUCCESS && c.masks.akm == 0) {
    // The valid byte also remains 1 here: clearing it after a failure is the caller's task.
    EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0) << "a refused element leaves the record alone";
    return;
  }
  // The element id decides which set of masks the parser filled; the other set is checked
  // separately.
  const Masks got = wpa ? Masks{record.wpaPairwiseMask, record.wpaGroupMask, record.wpaAkmMask}
                        : Masks{record.rsnPairwiseMask, record.rsnGroupMask, record.rsnAkmMask};
  EXPECT_EQ(got.pairwise, c.masks.pairwise);
  EXPECT_EQ(got.group, c.masks.group);
  EXPECT_EQ(got.akm, c.masks.akm);
  const Masks other = wpa ? Masks{record.rsnPairwiseMask, record.rsnGroupMask, record.rsnAkmMask}
                          : Masks{record.wpaPairwiseMask, record.wpaGroupMask, record.wpaAkmMask};
  // The record began at zero, so the combined value is 0 exactly when none of the three was
  // written.
  EXPECT_EQ(other.pairwise | other.group | other.akm, 0) << "the other element's masks stay";
  EXPECT_EQ(record.groupSuiteCisco, c.ciscoGroup);
  EXPECT_EQ(record.pairwiseUseGroup, c.useGroup);
  EXPECT_EQ(record.preAuthCapable, c.preauth);
  // Holds for the failing rows with masks as well: the parser does not withdraw the byte, even
  // when it returns kUnknownOui.
  EXPECT_EQ(wpa ? record.wpaIeValid : record.rsnIeValid, 1);
  EXPECT_EQ(record.parseSpare, 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Elements, ParseTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// The element's length byte promises one byte more than the caller hands over. The parser must go
// by the smaller bound and write nothing.
TEST(ParseRsnIe, LengthBeyondTheBytesGivenRefused) {
  const Bytes e = Rsn(ApSecurityElement::Rsn(4, 2));
  BssSecurityRecord record{};
  EXPECT_EQ(prvhSecParseRsnIe(e.data(), static_cast<ULONG>(e.size() - 1), &record), kRefused);
  EXPECT_EQ(record.rsnPairwiseMask, 0);
}

// ---- Against tshark ----------------------------------------------------------------------

// The mask bits of a suite as tshark shows it (OUI as a number, type).
UCHAR CipherBits(unsigned long oui, unsigned long type) {
  // A second mapping, kept apart from the parser so that the comparison is not circular. RSN and
  // WPA suites share one table indexed by type: type 2 gives 0x10 and type 4 gives 0x20, for
  // either OUI.
  if (oui == 0x000FAC || oui == 0x0050F2) {
    static const UCHAR kBits[] = {0x00, 0x01, 0x10, 0xFF, 0x20, 0x02};
    // Types beyond the table give 0. Type 0 does too, whereas the parser gives a use-group
    // pairwise suite the group's mask, so the beacons compared here must not contain one.
    return type < sizeof(kBits) ? kBits[type] : 0;
  }
  if (oui == 0x004096) {
    static const UCHAR kBits[] = {0x08, 0x0C, 0x04};
    return type < sizeof(kBits) ? kBits[type] : 0;
  }
  return 0;
}

UCHAR AkmBits(unsigned long oui, unsigned long type) {
  // Any suite of this OUI maps to one bit. For the others types 1 and 2 equal their own mask bits,
  // and higher types add nothing.
  if (oui == 0x004096) return 0x04;
  return type <= 2 ? static_cast<UCHAR>(type) : 0;
}

// Splits tshark's comma-separated values: "2,4" gives 2 and 4, and an empty field gives no
// numbers.
std::vector<unsigned long> Numbers(const std::string& field) {
  std::vector<unsigned long> out;
  size_t start = 0;
  while (start < field.size()) {
    size_t end = field.find(',', start);
    if (end == std::string::npos) end = field.size();
    // Base 0 lets stoul accept OUIs written as 0x... and plain decimal types alike.
    out.push_back(std::stoul(field.substr(start, end - start), nullptr, 0));
    start = end + 1;
  }
  return out;
}

// Masks from tshark's suites: group, then each pairwise, then each AKM.
Masks FromTshark(const std::string& goui, const std::string& gtype, const std::string& pouis,
                 const std::string& ptypes, const std::string& aouis, const std::string& atypes) {
  Masks m{};
  // at() throws when tshark reported no group suite, so a missing field fails the test instead of
  // passing as mask 0.
  m.group = CipherBits(Numbers(goui).at(0), Numbers(gtype).at(0));
  const auto po = Numbers(pouis), pt = Numbers(ptypes);
  // OUIs and types arrive as two parallel lists and are paired by position. CCMP and TKIP together
  // give 0x20 | 0x10 = 0x30.
  for (size_t i = 0; i < po.size(); i++) m.pairwise |= CipherBits(po[i], pt.at(i));
  const auto ao = Numbers(aouis), at = Numbers(atypes);
  for (size_t i = 0; i < ao.size(); i++) m.akm |= AkmBits(ao[i], at.at(i));
  return m;
}

const UCHAR* FindElement(const Bytes& frame, UCHAR id, bool wpa) {
  // Offset 36 is the 24-byte header plus 12 bytes of fixed fields. Each step skips the id, the
  // length byte and the content.
  for (size_t at = 36; at + 2 <= frame.size(); at += 2 + frame[at + 1]) {
    if (frame[at] != id) continue;
    // Id 221 is shared by vendor elements of different kinds, so for WPA the OUI and type must
    // agree too; the length is checked first because a shorter element lacks those bytes. The
    // pointer returned refers into the frame.
    if (!wpa || (frame[at + 1] >= 4 && frame[at + 2] == 0x00 && frame[at + 3] == 0x50 && frame[at + 4] == 0xF2 &&
                 frame[at + 5] == 1))
      return &frame[at];
  }
  return nullptr;
}

// Sends each configuration through a real beacon and a capture file, then compares the parser's
// masks with those derived from tshark's fields.
TEST(ParseRsnIe, MasksOfTheAccessPointsBeaconsAgreeWithTshark) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  std::vector<ApConfig> aps;
  auto add = [&](std::optional<ApSecurityElement> rsn, std::optional<ApSecurityElement> wpa) {
    // The last address byte is the beacon's number counted from 1, the same number that the trace
    // message shows.
    ApConfig c = sim::air::NamedAp("sec", {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(aps.size() + 1)}, 6);
    c.rsnElement = rsn;
    c.wpaElement = wpa;
    aps.push_back(c);
  };
  add(ApSecurityElement::Rsn(4, 2, true), {});
  // Carries both elements, so both branches of the loop below parse into one record.
  add(ApSecurityElement::Rsn(2, 1), ApSecurityElement::Wpa(2, 1));
  add(Element(RsnSuite(2), std::vector{RsnSuite(4), RsnSuite(2)}, std::vector{RsnSuite(1), RsnSuite(2)}, 0), {});
  add(Element(RsnSuite(4), std::vector{RsnSuite(4)}, std::vector{CcxSuite(0)}, 1), {});
  add(Element(RsnSuite(5), std::vector{RsnSuite(1), RsnSuite(5)}, std::vector{RsnSuite(1)}, 0), {});
  add({}, Element(CcxSuite(2), std::vector{WpaSuite(2)}, std::vector{WpaSuite(2)}));
  add({}, Element(WpaSuite(2), std::vector{WpaSuite(2), WpaSuite(4)}, std::vector{WpaSuite(1)}));
  add(Element(CcxSuite(1), std::vector{RsnSuite(2)}, std::vector{CcxSuite(0), RsnSuite(2)}, 0), {});

  const std::string pcap = ::testing::TempDir() + "hsec_parse_beacons.pcap";
  std::vector<Bytes> frames;
  {
    // The writer lives in its own block so that it is destroyed, and the file finished, before
    // tshark reads it.
    sim::air::PcapWriter w(pcap, sim::air::kLinkTypeIeee80211);
    for (const auto& c : aps) {
      // Frames are kept in the order they are written, which is what pairs frames[i] with rows[i]
      // later.
      frames.push_back(sim::air::SimAccessPoint(c).Beacon(1000));
      w.Write(frames.back().data(), frames.back().size(), 0);
    }
  }
  // tshark 4 names the WPA element's AKM type field wlan.wfa.ie.wpa.type.
  const auto rows = sim::air::Tshark::Fields(
      pcap, {"wlan.rsn.gcs.oui", "wlan.rsn.gcs.type", "wlan.rsn.pcs.oui", "wlan.rsn.pcs.type", "wlan.rsn.akms.oui",
             "wlan.rsn.akms.type", "wlan.rsn.capabilities.preauth", "wlan.wfa.ie.wpa.mcs.oui",
             "wlan.wfa.ie.wpa.mcs.type", "wlan.wfa.ie.wpa.ucs.oui", "wlan.wfa.ie.wpa.ucs.type",
             "wlan.wfa.ie.wpa.akms.oui", "wlan.wfa.ie.wpa.type"});
  // Fatal, because with a differing count the rows could not be assigned to their frames.
  ASSERT_EQ(rows.size(), frames.size());
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("beacon " + std::to_string(i + 1));
    const auto& row = rows[i];
    BssSecurityRecord record{};
    if (const UCHAR* e = FindElement(frames[i], 48, false)) {
      // The element's full size is its length byte plus the two header bytes.
      ASSERT_EQ(prvhSecParseRsnIe(e, 2u + e[1], &record), NDIS_STATUS_SUCCESS);
      const Masks t = FromTshark(row[0], row[1], row[2], row[3], row[4], row[5]);
      EXPECT_EQ(record.rsnGroupMask, t.group);
      EXPECT_EQ(record.rsnPairwiseMask, t.pairwise);
      EXPECT_EQ(record.rsnAkmMask, t.akm);
      EXPECT_EQ(record.preAuthCapable, Numbers(row[6]).at(0));
      // The flag is expected exactly when tshark shows the Cisco OUI for the group suite.
      EXPECT_EQ(record.groupSuiteCisco, Numbers(row[0]).at(0) == 0x004096 ? 1 : 0);
    }
    // Uses the record that the RSN branch may already have filled; this relies on the WPA masks
    // having their own fields.
    if (const UCHAR* e = FindElement(frames[i], 221, true)) {
      ASSERT_EQ(prvhSecParseRsnIe(e, 2u + e[1], &record), NDIS_STATUS_SUCCESS);
      const Masks t = FromTshark(row[7], row[8], row[9], row[10], row[11], row[12]);
      EXPECT_EQ(record.wpaGroupMask, t.group);
      EXPECT_EQ(record.wpaPairwiseMask, t.pairwise);
      EXPECT_EQ(record.wpaAkmMask, t.akm);
    }
  }
  // After a failure the capture stays in the temporary directory, where it can be opened for
  // inspection.
  if (!HasFailure()) std::remove(pcap.c_str());
}

}  // namespace
