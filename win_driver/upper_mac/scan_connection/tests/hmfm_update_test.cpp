// BSS entries from beacons and probe responses.
#include "win_driver/upper_mac/scan_connection/tests/hmfm_ndis6_fixture.h"

namespace hmfm_test {
namespace {

using sim::air::ApConfig;
using sim::air::SimAccessPoint;

// The address passed to ProbeResponse: locally administered (0x02) and unicast, since the lowest
// bit of the first byte is clear.
constexpr uint8_t kMe[6] = {0x02, 0, 0, 0, 0, 1};

TEST_F(HmfmTest, ABeaconCreatesTheEntryAndPostsReceiveAndChange) {
  Start();
  ApConfig c;
  c.rsn = true;
  c.wmm = true;
  c.ht = 1;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1000)), NDIS_STATUS_SUCCESS);
  // The exact list also fixes the order: the receive event comes first, and a new entry counts as
  // a change.
  EXPECT_EQ(PostedIds(), (std::vector<ULONG>{HMAC_EV_RX_BEACON, HMAC_EV_BSS_ENTRY_CHANGED}));
  BssDescription d;
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_EQ(d.channel, 6);
  EXPECT_EQ(d.infrastructureType, kBssInfraInfrastructure);
  EXPECT_EQ(d.beaconInterval, 100);
  // ESS (bit 0) and Privacy (bit 4).
  EXPECT_EQ(d.capability, 0x0011);
  EXPECT_EQ(d.ofdmClass, kBssOfdmSupported);  // CCK basic, OFDM supported
  EXPECT_EQ(d.htPresent, 1);
  EXPECT_EQ(d.apHt.fortyMhzCapable, 1);
  EXPECT_EQ(d.apHt.ampduExponent, 3);
  EXPECT_EQ(d.apHt.mpduSpacing, 5);
  EXPECT_EQ(d.apHt.twoStreams, 1);
  EXPECT_EQ(d.apHt.secondaryOffset, 1);
  EXPECT_EQ(d.apHt.protection, 2);
  EXPECT_EQ(d.signal.strongest, 50);
  EXPECT_EQ(d.ie.lists[kIeKindWmm].count, 1u);
  EXPECT_EQ(d.ie.lists[27].count, 1u);  // RSN
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, MIB_BSS_TABLE_COUNT), 1u);
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, MIB_BEACON_RX_COUNT), 1u);
}


// Looks through the whole list, because a receive event comes before the change and other events
// may be recorded as well.
bool Changed(const std::vector<Posted>& p) {
  for (const auto& e : p)
    if (e.id == HMAC_EV_BSS_ENTRY_CHANGED) return true;
  return false;
}

// What a second frame changes after a first beacon: the entry changes or not.
TEST_F(HmfmTest, ChangeDetectionLeavesOutTimBitmapQuietAndBeaconChannelSwitch) {
  Start();
  // second edits the access point between its two beacons, and changed says whether that edit must
  // post the change event.
  struct Case {
    const char* name;
    void (*second)(ApConfig&);
    bool probe;
    bool changed;
  } cases[] = {
      {"TIM bitmap only", [](ApConfig&) {}, false, false},
      {"Quiet added", [](ApConfig& c) { c.quiet = true; }, false, false},
      {"channel switch in a beacon", [](ApConfig& c) { c.channelSwitch = true; }, false, false},
      {"RSN dropped", [](ApConfig& c) { c.rsn = false; }, false, true},
      {"beacon interval", [](ApConfig& c) { c.beaconInterval = 200; }, false, true},
      {"DTIM period", [](ApConfig& c) { c.dtimPeriod = 3; }, false, true},
      {"country added", [](ApConfig& c) { c.country = true; }, false, true},
  };
  uint8_t n = 0;
  for (const Case& k : cases) {
    ApConfig c;
    // The table is kept from case to case, so each case takes a BSSID of its own; otherwise its
    // first beacon would be compared with the previous case's entry.
    c.bssid[5] = ++n;
    c.rsn = true;
    SimAccessPoint ap(c);
    ASSERT_EQ(Rx(ap.Beacon(1 << 10)), NDIS_STATUS_SUCCESS) << k.name;
    k.second(ap.config());
    posted.clear();
    // The first case edits nothing, so whatever differs in its second beacon comes from passing 7
    // << 10 in place of 1 << 10.
    ASSERT_EQ(Rx(ap.Beacon(7 << 10)), NDIS_STATUS_SUCCESS) << k.name;
    EXPECT_EQ(posted.front().id, HMAC_EV_RX_BEACON) << k.name;
    EXPECT_EQ(Changed(posted), k.changed) << k.name;
    // The new body is stored and the lists read it.
    BssDescription d;
    ASSERT_TRUE(Entry(Key(ap.config().bssid, ap.config().ssid), &d));
    // Built again with the same argument and compared from offset 24, past the 802.11 management
    // header: the stored body starts at the fixed fields. This holds for the unchanged cases too,
    // so a quiet update still replaces the body.
    const auto frame = ap.Beacon(7 << 10);
    EXPECT_EQ(std::vector<uint8_t>(d.beacon.body, d.beacon.body + d.beacon.length),
              std::vector<uint8_t>(frame.begin() + 24, frame.end()))
        << k.name;
  }
  // By now every entry has had its body replaced once, so a node still pointing at something other
  // than the current bodies shows up here.
  EXPECT_TRUE(NodesInsideBodies());
}

// The same element in a beacon is no change, as the test above shows. The first probe response
// creates the entry, and its events are cleared so that only the second one's count.
TEST_F(HmfmTest, AProbeResponseChannelSwitchIsAChange) {
  Start();
  ApConfig c;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.ProbeResponse(1, kMe)), NDIS_STATUS_SUCCESS);
  ap.config().channelSwitch = true;
  posted.clear();
  ASSERT_EQ(Rx(ap.ProbeResponse(2, kMe)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PostedIds(), (std::vector<ULONG>{HMAC_EV_RX_PROBE_RESP, HMAC_EV_BSS_ENTRY_CHANGED}));
}

TEST_F(HmfmTest, TheProbeResponsePrivacyBitIsMergedIntoBeacons) {
  Start();
  ApConfig c;
  c.privacy = true;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(ap.ProbeResponse(2, kMe)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(ap.Beacon(3)), NDIS_STATUS_SUCCESS);
  ap.config().privacy = false;  // beacons now clear it; the probe response had it
  posted.clear();
  // The beacon before this one had the Privacy bit and this one lacks it. The stored probe
  // response still has it, so the merged capability comes out the same and no change is posted.
  ASSERT_EQ(Rx(ap.Beacon(4)), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Changed(posted));
}

TEST_F(HmfmTest, AWrongDsChannelMarksTheEntryUntilHeardOnItsChannel) {
  Start();
  ApConfig c;
  c.channel = 7;
  SimAccessPoint ap(c);
  // Off its channel: the link-quality service ends the flow with its failure.
  Rx(ap.Beacon(1), 6);
  BssDescription d;
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  // The channel is the advertised 7, not the 6 it was heard on. The entry and its signal sample
  // are stored even though the flow ends in failure.
  EXPECT_EQ(d.channel, 7);
  EXPECT_TRUE(d.noMatch & kBssMatchingWrongChannel);
  EXPECT_EQ(d.signal.strongest, 50);
  ASSERT_EQ(Rx(ap.Beacon(2), 7), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_FALSE(d.noMatch & kBssMatchingWrongChannel);
}

// A 5 GHz beacon without a DS Parameter Set heard on another channel: the signal decides.
TEST_F(HmfmTest, AWeakBeaconOnAnotherChannelKeepsTheStoredChannel) {
  Start();
  // The limit lies between the two falls: 70 to 50 keeps channel 36, while 70 to 51 moves the
  // entry to 40.
  for (auto [fall, moves] : {std::pair{20, false}, std::pair{19, true}}) {
    ApConfig c;
    // The fall doubles as the last BSSID byte, which gives each pass its own entry.
    c.bssid[5] = static_cast<uint8_t>(fall);
    c.channel = 36;
    c.dsChannel = 0;
    // Only OFDM rates in units of 500 kb/s, with the top bit marking a basic rate: 0x8C is 6 Mb/s
    // and basic, 0x12 is 9 Mb/s and not.
    c.rates = {0x8C, 0x12, 0x98, 0x24};
    c.extendedRates.clear();
    c.erp = false;
    SimAccessPoint ap(c);
    ASSERT_EQ(Rx(ap.Beacon(1), 36, false, 70), NDIS_STATUS_SUCCESS);
    Rx(ap.Beacon(2), 40, false, static_cast<UCHAR>(70 - fall));  // off its recorded channel
    BssDescription d;
    ASSERT_TRUE(Entry(Key(c.bssid, c.ssid, 1), &d));
    EXPECT_EQ(d.channel, moves ? 40 : 36) << fall;
    EXPECT_EQ(d.signal.samples[1], moves ? kBssSignalEmpty : kBssSignalEmpty) << fall;
    // After a move the strongest signal is 51, not 70, so the samples of the old channel are gone.
    // When the channel is kept it stays 70 and the weak reading is not added.
    EXPECT_EQ(d.signal.strongest, moves ? 70 - fall : 70) << fall;
  }
}

TEST_F(HmfmTest, MalformedBeaconsAreDroppedWithoutEvents) {
  Start();
  struct Case {
    const char* name;
    void (*make)(ApConfig&);
  } cases[] = {
      {"33-byte SSID", [](ApConfig& c) { c.ssid33 = true; }},
      {"element past the body", [](ApConfig& c) { c.pastBody = true; }},
      {"DS length 2", [](ApConfig& c) { c.extra.push_back({3, 2, 6, 6}); }},
      {"26 of one kind", [](ApConfig& c) { c.repeatKind = 48; }},
      {"neither ESS nor IBSS", [](ApConfig& c) { c.extra.push_back({}); }},
  };
  // Each case uses the default BSSID and SSID, so however many of them got as far as making an
  // entry, they would share one.
  for (const Case& k : cases) {
    ApConfig c;
    k.make(c);
    SimAccessPoint ap(c);
    auto frame = ap.Beacon(1);
    // Byte 34 is the low capability byte: 24 of header, 8 of timestamp and 2 of beacon interval
    // come before it. The mask 0xFC clears ESS (bit 0) and IBSS (bit 1), which the case's own edit
    // does not do.
    if (std::string(k.name) == "neither ESS nor IBSS") frame[34] &= 0xFC;
    posted.clear();
    EXPECT_EQ(Rx(frame), STATUS_UNSUCCESSFUL) << k.name;
    EXPECT_TRUE(posted.empty()) << k.name;
  }
  // Without an SSID element.
  ApConfig c;
  SimAccessPoint ap(c);
  auto frame = ap.Beacon(1);
  // Elements start at 36, after the header and 12 bytes of fixed fields. Cutting the SSID's two
  // header bytes and its text leaves the next element first, so the rest of the frame stays well
  // formed.
  frame.erase(frame.begin() + 36, frame.begin() + 36 + 2 + c.ssid.size());
  EXPECT_EQ(Rx(frame), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(Count(), 1u);  // the 26-of-a-kind entry, made before its list overflowed
}

// The SSID is part of the key, so the beacon's empty name and the probe response's real one lead
// to separate entries for one BSSID.
TEST_F(HmfmTest, AHiddenApGivesTwoEntries) {
  Start();
  ApConfig c;
  c.hidden = true;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(ap.ProbeResponse(2, kMe)), NDIS_STATUS_SUCCESS);
  BssDescription d;
  EXPECT_TRUE(Entry(Key(c.bssid, {}), &d));
  EXPECT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_EQ(Count(), 2u);
}

// The probe response's elements of a kind replace the beacon's until the next beacon; its
// 00-03-47 elements survive beacons; its rates take the beacon's basic marks.
TEST_F(HmfmTest, ProbeResponseElementsMergeWithTheBeacons) {
  Start();
  ApConfig c;
  c.country = true;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1)), NDIS_STATUS_SUCCESS);
  // A copy keeps the BSSID and SSID, so both access points feed the same entry while the probe
  // response's elements differ from the beacon's.
  ApConfig p = c;
  p.country = false;
  p.rates = {0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24};  // no basic marks
  p.vendor.push_back({{0x00, 0x03, 0x47}, 1, {9, 9}});
  p.vendor.push_back({{0x00, 0x50, 0xF2}, 4, {1}});  // WPS
  SimAccessPoint probe(p);
  ASSERT_EQ(Rx(probe.ProbeResponse(2, kMe)), NDIS_STATUS_SUCCESS);
  BssDescription d;
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_EQ(d.ie.lists[8].count, 1u);  // the beacon's Country stays
  EXPECT_EQ(d.ie.lists[kIeKind0347].count, 1u);
  EXPECT_EQ(d.ie.lists[kIeKindWps].count, 1u);
  EXPECT_EQ(d.probeResponseTime, d.hostTimestamp);
  // The stored probe rates carry the beacon's basic marks.
  const UCHAR* rates = nullptr;
  // Walks the elements from offset 12, after the fixed fields, stepping over two header bytes and
  // the data each time; the loop condition keeps both header bytes inside the body. ID 1 is
  // Supported Rates.
  for (ULONG at = 12; at + 2 <= d.probeResponse.length; at += 2 + d.probeResponse.body[at + 1])
    if (d.probeResponse.body[at] == 1) rates = d.probeResponse.body + at;
  ASSERT_NE(rates, nullptr);
  // Index 2 is the first rate: sent as 0x02 in the probe response and stored as 0x82, because the
  // beacon marks it basic. Index 6 is the fifth, 0x0C, which stays unmarked.
  EXPECT_EQ(rates[2], 0x82);
  EXPECT_EQ(rates[6], 0x0C);
  ASSERT_EQ(Rx(ap.Beacon(3)), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_EQ(d.ie.lists[kIeKind0347].count, 1u);
  // WPS goes with the new beacon while the 00-03-47 element stays, so its node must still point
  // into the stored probe response, which the last check covers.
  EXPECT_EQ(d.ie.lists[kIeKindWps].count, 0u);
  EXPECT_TRUE(NodesInsideBodies());
}

// A beacon's own 00-03-47 element is not kept across beacons (it lay in the old body).
TEST_F(HmfmTest, ABeaconsOwn0347ElementGoesWithTheNextBeacon) {
  Start();
  ApConfig c;
  c.vendor.push_back({{0x00, 0x03, 0x47}, 1, {1, 2}});
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1)), NDIS_STATUS_SUCCESS);
  // With the element gone from the second beacon, a count of 1 would mean a node left over from
  // the first body.
  ap.config().vendor.clear();
  ASSERT_EQ(Rx(ap.Beacon(2)), NDIS_STATUS_SUCCESS);
  BssDescription d;
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_EQ(d.ie.lists[kIeKind0347].count, 0u);
}

// Calls the classifier directly on raw elements, so no adapter is started. Length matters as well
// as type: 00-40-96 type 9 gets its own kind with length 6 but falls to the general vendor kind
// with length 5.
TEST_F(HmfmTest, VendorKindsFollowTheirOuiAndType) {
  struct Case {
    std::vector<uint8_t> element;
    ULONG kind;
    NDIS_STATUS status;
  } cases[] = {
      {{221, 4, 0x00, 0x50, 0xF2, 1}, kIeKindWpa, 0},
      {{221, 4, 0x00, 0x50, 0xF2, 2}, kIeKindWmm, 0},
      {{221, 4, 0x00, 0x50, 0xF2, 4}, kIeKindWps, 0},
      {{221, 4, 0x00, 0x50, 0xF2, 5}, kIeKindS53, 0},
      {{221, 4, 0x00, 0x50, 0xF2, 7}, kIeKindVendorOther, 0},
      {{221, 4, 0x00, 0x40, 0x96, 3}, kIeKindCcxVersion, 0},
      {{221, 4, 0x00, 0x40, 0x96, 11}, kIeKindCcxVersion, 0},
      {{221, 4, 0x00, 0x40, 0x96, 6}, kIeKindCcxType6, 0},  // length 4: no byte after the type
      {{221, 5, 0x00, 0x40, 0x96, 6, 2}, kIeKindCcxType6Two, 0},
      {{221, 5, 0x00, 0x40, 0x96, 6, 1}, kIeKindCcxType6, 0},
      {{221, 4, 0x00, 0x40, 0x96, 16}, kIeKindCcx16, 0},
      {{221, 4, 0x00, 0x40, 0x96, 20}, kIeKindCcx20, 0},
      {{221, 6, 0x00, 0x40, 0x96, 9, 0, 0}, kIeKindCcx6, 0},
      {{221, 5, 0x00, 0x40, 0x96, 9, 0}, kIeKindVendorOther, 0},
      {{221, 4, 0x00, 0x03, 0x47, 77}, kIeKind0347, 0},
      {{221, 4, 0x00, 0x17, 0x35, 1}, kIeKind1735, 0},
      {{221, 4, 0x00, 0x17, 0x35, 45}, kIeKindHtCapabilities, 0},
      {{221, 4, 0x00, 0x17, 0x35, 61}, kIeKindHtInformation, 0},
      {{221, 4, 0x00, 0x17, 0x35, 2}, kIeKindVendorOther, 0},
      {{221, 4, 0x01, 0x02, 0x03, 2}, kIeKindVendorOther, 0},
      {{221, 3, 0x00, 0x50, 0xF2}, 99, STATUS_UNSUCCESSFUL},
      {{48, 2, 1, 0}, 27, 0},
      {{45, 1, 0}, kIeKindHtCapabilities, 0},
      {{133, 0}, kIeListAironet, 0},
      {{222, 0}, 0, 0},
  };
  for (const Case& k : cases) {
    // 99 is a marker: the vendor element of length 3 has no type byte and is refused, and the kind
    // must then be left as it was.
    ULONG kind = 99;
    EXPECT_EQ(hmfmGetEnumIe(k.element.data(), static_cast<ULONG>(k.element.size()), &kind), k.status)
        << int(k.element[0]) << " " << int(k.element[1]);
    EXPECT_EQ(kind, k.kind) << int(k.element[0]) << " type " << int(k.element.back());
  }
}

// HT fields of elements too short to hold them read as absent; a wrapped element must lie
// inside its wrapper.
TEST_F(HmfmTest, ShortOrWrappedHtElementsAreReadWithinTheirLength) {
  Start();
  ApConfig c;
  c.wmm = true;
  c.ht = 1;
  c.shortElements = true;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1)), NDIS_STATUS_SUCCESS);
  BssDescription d;
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_EQ(d.htPresent, 1);
  // The fields the shortened elements no longer reach read as zero, while the primary channel, the
  // first byte of HT Information, is still there.
  EXPECT_EQ(d.apHt.fortyMhzCapable, 0);
  EXPECT_EQ(d.apHt.mcs[0], 0);
  EXPECT_EQ(d.apHt.primaryChannel, 6);
  EXPECT_EQ(d.apHt.secondaryOffset, 0);

  ApConfig w;
  // A BSSID of its own, so the values below cannot come from the entry made above.
  w.bssid[5] = 9;
  w.wmm = true;
  w.ht = 2;
  SimAccessPoint wrapped(w);
  ASSERT_EQ(Rx(wrapped.Beacon(1)), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(Entry(Key(w.bssid, w.ssid), &d));
  EXPECT_EQ(d.apHt.fortyMhzCapable, 1);
  EXPECT_EQ(d.apHt.mcs[1], 0xFF);
  EXPECT_EQ(d.apHt.protection, 2);

  // A wrapper whose inner element claims more than the wrapper holds.
  const UCHAR liar[] = {221, 6, 0x00, 0x17, 0x35, 45, 26, 0x02};
  const UCHAR* body = nullptr;
  ULONG length = 0;
  EXPECT_FALSE(prvHmfmHtBody(liar, &body, &length));
}

TEST_F(HmfmTest, TheTableHolds512AndRefusesThe513th) {
  Start();
  for (int i = 0; i < 513; i++) {
    ApConfig c;
    // The index is spread over two bytes to give 513 different keys; one byte would repeat after
    // 256 and update old entries instead of filling the table.
    c.bssid[4] = static_cast<uint8_t>(i >> 8);
    c.bssid[5] = static_cast<uint8_t>(i);
    SimAccessPoint ap(c);
    posted.clear();
    const NDIS_STATUS s = Rx(ap.Beacon(1));
    if (i < 512) {
      ASSERT_EQ(s, NDIS_STATUS_SUCCESS) << i;
    } else {
      EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
      // A refused beacon posts nothing at all, not even its receive event.
      EXPECT_TRUE(posted.empty());
    }
  }
  EXPECT_EQ(Count(), 512u);
  // The published count must agree with the records actually walked, and the refused beacon must
  // not have raised it.
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, MIB_BSS_TABLE_COUNT), 512u);
  // The 384th key is found again.
  ApConfig c;
  // 1 * 256 + 127 is index 383, the 384th entry counting from zero, so the lookup is tried in a
  // full table on a key from its middle.
  c.bssid[4] = 1;
  c.bssid[5] = 127;
  BssDescription d;
  EXPECT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
}

}  // namespace
}  // namespace hmfm_test
