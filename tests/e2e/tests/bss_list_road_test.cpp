// The BSS list through the host: beacons and probe responses of simulated access points,
// heard by the microcode's receive model on the associated RXON's channel, up the lower
// and upper receive roads into the management-frame service's table, and read back with
// both list queries, decoded by the host's own decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ndis/host/bss_list_decode.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/assoc_fixture.h"

namespace e2e {
namespace {

using platform::ndis::host::DecodeLegacyBssList;
using platform::ndis::host::DecodeNativeBssList;
using platform::ndis::host::InformationElement;
using platform::ndis::host::LegacyBssEntry;
using platform::ndis::host::NativeBssEntry;
using platform::ndis::host::NativeBssList;
using sim::air::ApConfig;
using sim::air::ApVendorElement;
using sim::air::SimAccessPoint;

// Airs frames of simulated access points to an associated stack and checks what the two list
// queries give back. A test first needs Up() to succeed, then airs its frames one by one, each
// followed by a short run of the stack, and last queries and decodes. Free helpers pick entries by
// BSSID and elements by id from the decoded lists. The decoder test needs no stack: it builds one
// valid buffer per format and spoils single bytes of it.
constexpr ULONG kEnumBssListOid = 0x0E010179;
constexpr ULONG kLegacyBssidListOid = 0x0D010217;
constexpr uint32_t kRate = 0x0D;

// An associated stack whose microcode hears the air.
struct ListRoad {
  bool Up() {
    // The checks stop at the first failure: the host is restarted only if the stack came up, and
    // association is tried only after a successful restart.
    if (!stack.ok() || stack.host().Restart() != NDIS_STATUS_SUCCESS) return false;
    return stack.Associate() == NDIS_STATUS_SUCCESS;
  }
  void Air(uint16_t channel, const std::vector<uint8_t>& frame) {
    stack.medium().Send(channel, kRate, frame);
    AssociatedStack::Run(2);
  }
  void Beacon(const ApConfig& c, uint64_t tsf) { Air(c.channel, SimAccessPoint(c).Beacon(tsf)); }
  void ProbeResponse(const ApConfig& c, uint64_t tsf) {
    const auto own = stack.own();
    Air(c.channel, SimAccessPoint(c).ProbeResponse(tsf, own.data()));
  }

  // The checks here are EXPECT because gtest's ASSERT needs a function that returns void. After a
  // failure the caller still gets whatever the decoder put into the list.
  NativeBssList Native() {
    NativeBssList list;
    const auto r = stack.host().Method(kEnumBssListOid, {}, 64 * 1024);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    std::string error;
    EXPECT_TRUE(DecodeNativeBssList(r.buffer, r.bytes_written, &list, &error)) << error;
    return list;
  }
  std::vector<LegacyBssEntry> Legacy() {
    std::vector<LegacyBssEntry> list;
    const auto r = stack.host().PrivateMethod(kLegacyBssidListOid, 1, {}, 64 * 1024, false);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    std::string error;
    // The private road's 8-byte header {inner OID, kind} comes first.
    EXPECT_GE(r.buffer.size(), 8u);
    // The size check above reports a short reply but does not stop, so std::min keeps the start
    // inside the buffer: a 5-byte reply starts at 5 and gives an empty answer.
    const std::vector<uint8_t> answer(r.buffer.begin() + std::min<size_t>(8, r.buffer.size()), r.buffer.end());
    EXPECT_TRUE(DecodeLegacyBssList(answer, answer.size(), &list, &error)) << error;
    return list;
  }

  AssociatedStack stack;
};

// The result points into `entries`, which must outlive it and stay unchanged. The two entry types
// name their address field differently, and `if constexpr` compiles only the branch that fits the
// type.
template <typename Entry>
std::vector<const Entry*> Of(const std::vector<Entry>& entries, const uint8_t bssid[6]) {
  std::vector<const Entry*> found;
  for (const Entry& e : entries) {
    const uint8_t* mac = nullptr;
    if constexpr (std::is_same_v<Entry, NativeBssEntry>) mac = e.bssid; else mac = e.mac;
    if (std::memcmp(mac, bssid, 6) == 0) found.push_back(&e);
  }
  return found;
}

// Gives the first element with this id, or null when there is none. Later elements with the same
// id are not seen, so vendor elements need a comparison of their own.
const InformationElement* Find(const std::vector<InformationElement>& elements, uint8_t id) {
  for (const InformationElement& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

std::vector<InformationElement> ElementsOf(const std::vector<uint8_t>& bytes) {
  std::vector<InformationElement> out;
  EXPECT_TRUE(platform::ndis::host::DecodeElements(bytes.data(), bytes.size(), &out));
  return out;
}

// The test APs differ in the last BSSID byte only. The default channel is the one the stack is
// associated on, so an AP is heard unless another channel is passed.
ApConfig Ap(uint8_t last, std::vector<uint8_t> ssid, uint8_t channel = AssociatedStack::kChannel) {
  ApConfig c;
  c.bssid[5] = last;
  c.ssid = std::move(ssid);
  c.channel = channel;
  return c;
}

TEST(BssListRoadTest, ApsOnTheRxonChannelFillTheTableAndBothListsGiveTheirFieldsAndElements) {
  {
    ListRoad r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    // Both APs set privacy because the loops below expect it of each; the other options differ, to
    // cover different elements.
    ApConfig a = Ap(0x01, {'a', 'l', 'p', 'h', 'a'});
    a.rsn = true;
    a.privacy = true;
    a.wmm = true;
    a.ht = 1;
    a.country = true;
    a.beaconInterval = 200;
    ApConfig b = Ap(0x02, {'b', 'r', 'a', 'v', 'o'});
    b.wpa = true;
    b.privacy = true;
    b.ht = 2;
    b.dtimPeriod = 3;
    b.vendor = {ApVendorElement{{0x00, 0x40, 0x96}, 0x01, {0x00, 0x01}}};
    const ApConfig elsewhere = Ap(0x03, {'f', 'a', 'r'}, 1);
    r.Beacon(a, 1000);
    r.Beacon(b, 2000);
    r.Beacon(elsewhere, 3000);

    const NativeBssList native = r.Native();
    // Equal counts mean that the 64 KiB buffer held the whole list, so an absent entry was not cut
    // off.
    EXPECT_EQ(native.bytes, native.totalBytes);
    EXPECT_TRUE(Of(native.entries, elsewhere.bssid).empty()) << "an AP on another channel is not heard";
    for (const ApConfig* ap : {&a, &b}) {
      const ApConfig& c = *ap;
      SCOPED_TRACE(std::string(c.ssid.begin(), c.ssid.end()));
      const auto found = Of(native.entries, c.bssid);
      ASSERT_EQ(found.size(), 1u);
      const NativeBssEntry& e = *found[0];
      EXPECT_EQ(e.bssType, 1u);
      EXPECT_EQ(e.centerFrequency, 2437u);
      EXPECT_EQ(e.beaconPeriod, c.beaconInterval);
      EXPECT_EQ(e.capability & 0x0011, 0x0011) << "ESS and privacy";
      // Every element the AP sent, in its order and with its bytes.
      const auto sent = ElementsOf(SimAccessPoint(c).Elements(false, ap == &a ? 1000 : 2000));
      // Several vendor elements share id 221 and Find() would give only the first. Their bodies
      // are collected on both sides and compared sorted: order does not matter, but a missing,
      // extra or changed one fails.
      std::vector<std::vector<uint8_t>> vendorSent, vendorGot;
      for (const InformationElement& s : sent) {
        if (s.id == 221) {
          vendorSent.push_back(s.body);
          continue;
        }
        const InformationElement* got = Find(e.elements, s.id);
        ASSERT_NE(got, nullptr) << "element " << int(s.id);
        EXPECT_EQ(got->body, s.body) << "element " << int(s.id);
      }
      for (const InformationElement& g : e.elements)
        if (g.id == 221) vendorGot.push_back(g.body);
      std::sort(vendorSent.begin(), vendorSent.end());
      std::sort(vendorGot.begin(), vendorGot.end());
      EXPECT_EQ(vendorGot, vendorSent);
    }

    const std::vector<LegacyBssEntry> legacy = r.Legacy();
    EXPECT_TRUE(Of(legacy, elsewhere.bssid).empty());
    for (const ApConfig* c : {&a, &b}) {
      const auto found = Of(legacy, c->bssid);
      ASSERT_EQ(found.size(), 1u);
      const LegacyBssEntry& l = *found[0];
      EXPECT_EQ(l.ssid, c->ssid);
      EXPECT_EQ(l.privacy, 1u);
      EXPECT_EQ(l.infrastructureMode, 1u);
      EXPECT_EQ(l.beaconPeriod, c->beaconInterval);
      // The same 2437 MHz as in the native list, given here in kHz.
      EXPECT_EQ(l.dsConfig, 2437000u);
      ASSERT_FALSE(l.rates.empty());
      // The top bit of an 802.11 rate byte marks a basic rate, so it is masked off and only the
      // rate itself is compared.
      EXPECT_EQ(l.rates[0] & 0x7F, c->rates[0] & 0x7F);
      const InformationElement* ssid = Find(l.elements, 0);
      ASSERT_NE(ssid, nullptr);
      EXPECT_EQ(ssid->body, c->ssid);
      const InformationElement* ds = Find(l.elements, 3);
      ASSERT_NE(ds, nullptr);
      EXPECT_EQ(ds->body, std::vector<uint8_t>{AssociatedStack::kChannel});
    }
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

TEST(BssListRoadTest, AHiddenApGivesTwoEntriesAndAnS53ApFourLegacyRecords) {
  {
    ListRoad r;
    ASSERT_TRUE(r.Up()) << r.stack.error();
    ApConfig h = Ap(0x11, {'s', 'e', 'c', 'r', 'e', 't'});
    h.hidden = true;
    ApConfig m = Ap(0x12, {'m', 'a', 'i', 'n'});
    m.s53Ssids = {{'g', 'u', 'e', 's', 't'}, {'v', 'o', 'i', 'c', 'e'}, {'l', 'a', 'b'}};
    // One BSSID is heard with two SSIDs: the beacon hides the name and the probe response gives
    // it. Each must have its own entry.
    r.Beacon(h, 100);
    r.ProbeResponse(h, 200);
    r.Beacon(m, 300);

    const NativeBssList native = r.Native();
    const auto twins = Of(native.entries, h.bssid);
    ASSERT_EQ(twins.size(), 2u);
    std::vector<std::vector<uint8_t>> ssids;
    for (const NativeBssEntry* e : twins) {
      const InformationElement* s = Find(e->elements, 0);
      ASSERT_NE(s, nullptr);
      ssids.push_back(s->body);
    }
    // Zero bytes sort before 's' and an empty vector sorts before any other, so the hidden SSID
    // comes first and the real one second. An empty SSID also passes the all-zero check.
    std::sort(ssids.begin(), ssids.end());
    EXPECT_TRUE(std::all_of(ssids[0].begin(), ssids[0].end(), [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(ssids[1], h.ssid);
    EXPECT_EQ(Of(native.entries, m.bssid).size(), 1u);

    const std::vector<LegacyBssEntry> legacy = r.Legacy();
    const auto records = Of(legacy, m.bssid);
    // One record for the main SSID and one for each of the three in s53Ssids: 1 + 3 = 4, against a
    // single native entry.
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::vector<uint8_t>> names;
    for (const LegacyBssEntry* l : records) names.push_back(l->ssid);
    std::sort(names.begin(), names.end());
    std::vector<std::vector<uint8_t>> expected = m.s53Ssids;
    expected.push_back(m.ssid);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// The decoders refuse answers whose records do not lie inside the written bytes.
TEST(BssListDecodeTest, RecordsPastTheAnswerAreRefused) {
  // A 12-byte list header, a 64-byte fixed entry part and 3 bytes of elements, 79 in all. The
  // counts at offsets 4 and 8 leave out the header: 64 + 3 = 67. The element is id 0, length 1,
  // body 'x'.
  std::vector<uint8_t> native(12 + 64 + 3, 0);
  native[0] = 0x80, native[1] = 1, native[2] = 16;
  native[4] = 64 + 3, native[8] = 64 + 3;
  native[12 + 60] = 3;
  native[12 + 64] = 0, native[12 + 65] = 1, native[12 + 66] = 'x';
  NativeBssList list;
  std::string error;
  // The unspoilt buffer has to decode first, or the refusals below would prove nothing.
  ASSERT_TRUE(DecodeNativeBssList(native, native.size(), &list, &error)) << error;
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].elements[0].body, std::vector<uint8_t>{'x'});
  // Each case changes one byte of a fresh copy, so the refusal is due to that byte. The lengths
  // are just one too large: an element length of 2 needs 2 + 2 = 4 bytes where 3 remain, and a
  // count of 68 claims one byte more than follows the header.
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {{"entry buffer past the list", 12 + 60, 4}, {"element past its buffer", 12 + 65, 2},
               {"uNumOfBytes past the answer", 4, 64 + 4}, {"wrong object type", 0, 0x81}};
  for (const Case& c : cases) {
    auto bad = native;
    bad[c.at] = c.value;
    EXPECT_FALSE(DecodeNativeBssList(bad, bad.size(), &list, &error)) << c.what;
  }
  EXPECT_FALSE(DecodeNativeBssList(native, native.size() - 1, &list, &error)) << "written length short";

  // A 4-byte item count, then one record of 116 fixed bytes and 12 bytes of elements. The record
  // length at offset 4 covers both parts, 128, and leaves out the count.
  std::vector<uint8_t> legacy(4 + 116 + 12, 0);
  legacy[0] = 1;
  legacy[4] = 116 + 12;
  legacy[4 + 60] = 32;
  legacy[4 + 112] = 12;
  std::vector<LegacyBssEntry> records;
  ASSERT_TRUE(DecodeLegacyBssList(legacy, legacy.size(), &records, &error)) << error;
  EXPECT_EQ(records.size(), 1u);
  // Again one step past each limit: a record of 129 bytes where 128 follow the count, an SSID of
  // 33 bytes, 13 bytes of elements where 12 remain, and a second item with no data left for it.
  Case legacyCases[] = {{"record length past the answer", 4, 116 + 13}, {"SSID over 32", 4 + 12, 33},
                        {"IELength past the record", 4 + 112, 13}, {"two items, one record", 0, 2}};
  for (const Case& c : legacyCases) {
    auto bad = legacy;
    bad[c.at] = c.value;
    EXPECT_FALSE(DecodeLegacyBssList(bad, bad.size(), &records, &error)) << c.what;
  }
}

}  // namespace
}  // namespace e2e
