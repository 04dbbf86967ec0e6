// The BSS list queries.
#include "platform/ndis/dot11_bss_list.h"
#include "win_driver/upper_mac/scan_connection/tests/hmfm_ndis6_fixture.h"

namespace hmfm_test {
namespace {

using sim::air::ApConfig;
using sim::air::SimAccessPoint;

// Feeds simulated beacons and probe responses to the receive path, then asks for the BSS list in
// its native and legacy forms and checks the bytes that come back. Start comes first in each
// fixture test, since the frames and queries need the running service. Enum and Legacy send the
// request straight to the OID handler and return an Answer, which Decode and U32 take apart; the
// last two tests go through the host adapter instead. The security element builder is called
// directly, without the fixture.
constexpr uint8_t kMe[6] = {0x02, 0, 0, 0, 0, 1};

// One query's outcome. The counts are preset before the call, so a count that the handler leaves
// alone shows up as 0xEE instead of passing for a zero.
struct Answer {
  NDIS_STATUS status;
  ULONG written, read, needed;
  std::vector<uint8_t> buffer;
};

class HmfmListTest : public HmfmTest {
 public:
  // Asks for the native list. Only outputLength is offered to the handler; bufferLength stays zero
  // in the request.
  Answer Enum(ULONG outputLength, ULONG port = 0) {
    // Eight bytes more than the handler is told of, all 0xCC, so that a write past the output
    // shows in the tail without leaving the vector.
    Answer a{0, 0xEE, 0xEE, 0xEE, std::vector<uint8_t>(outputLength + 8, 0xCC)};
    OidEventRequest r{};
    r.buffer = a.buffer.data();
    r.outputLength = outputLength;
    r.bytesWritten = &a.written;
    r.methodBytesRead = &a.read;
    r.bytesNeeded = &a.needed;
    r.kind = 6;
    r.port = port;
    a.status = Oid(HMAC_EV_OID_DOT11_ENUM_BSS_LIST, &r);
    return a;
  }
  // Asks for the legacy list, whose room is given in bufferLength. A zero length goes with a null
  // buffer. No guard bytes follow the buffer here, and the read count is not handed over, so it
  // stays zero.
  Answer Legacy(ULONG length) {
    Answer a{0, 0xEE, 0, 0xEE, std::vector<uint8_t>(length, 0xCC)};
    OidEventRequest r{};
    r.buffer = length ? a.buffer.data() : nullptr;
    r.bufferLength = length;
    r.bytesWritten = &a.written;
    r.bytesNeeded = &a.needed;
    r.kind = 1;
    a.status = Oid(HMAC_EV_OID_802_11_BSSID_LIST, &r);
    return a;
  }
  // Reads four bytes in host order through memcpy, since list fields need not be aligned within
  // the vector. The caller must make sure that at + 4 bytes exist.
  static ULONG U32(const std::vector<uint8_t>& b, size_t at) {
    ULONG v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  // The native records: {BSSID byte 5, capability, element bytes}.
  struct Record {
    uint8_t bssid5;
    USHORT capability;
    std::vector<uint8_t> elements;
  };
  // Walks the records behind the 12-byte list header. The count at offset 4 covers records only,
  // so the walk ends at 12 + bytes. Each step is the fixed entry header plus that entry's
  // uBufferLength, with no padding between records. Lengths are not checked against the vector, so
  // use it on complete answers.
  static std::vector<Record> Decode(const Answer& a) {
    std::vector<Record> out;
    const ULONG bytes = U32(a.buffer, 4);
    for (size_t at = 12; at < 12 + bytes;) {
      DOT11_BSS_ENTRY e;
      std::memcpy(&e, a.buffer.data() + at, kDot11BssEntryHeader);
      const uint8_t* el = a.buffer.data() + at + kDot11BssEntryHeader;
      out.push_back({e.dot11BSSID[5], e.usCapabilityInformation, {el, el + e.uBufferLength}});
      at += kDot11BssEntryHeader + e.uBufferLength;
    }
    return out;
  }
};

// The empty native list is its header alone: four fixed bytes, then two zero counts. The empty
// legacy list is 124 zero bytes, so its record count is zero too.
TEST_F(HmfmListTest, AnEmptyTableAnswersBothListsWithTheirEmptyForms) {
  Start();
  Answer e = Enum(64);
  EXPECT_EQ(e.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(e.written, 12u);
  EXPECT_EQ(std::vector<uint8_t>(e.buffer.begin(), e.buffer.begin() + 12),
            (std::vector<uint8_t>{0x80, 1, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Too short for the header: nothing is written.
  Answer s = Enum(11);
  EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(s.needed, 12u);
  EXPECT_EQ(s.written, 0u);
  EXPECT_EQ(s.buffer[0], 0xCC);
  Answer l = Legacy(200);
  EXPECT_EQ(l.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(l.written, 124u);
  EXPECT_EQ(std::vector<uint8_t>(l.buffer.begin(), l.buffer.begin() + 124), std::vector<uint8_t>(124, 0));
  Answer t = Legacy(100);
  // The size asked for is 4096 although 124 bytes would hold the empty answer; a legacy caller
  // can't take the needed count as the exact size.
  EXPECT_EQ(t.status, NDIS_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(t.needed, 4096u);
}

// A short buffer that still holds the header gets the header and no records. The needed count
// includes the 12 header bytes, while the total at offset 8 leaves them out.
TEST_F(HmfmListTest, AShortEnumOutputReportsTheSizeLessTheHeader) {
  Start();
  for (uint8_t i = 1; i <= 2; i++) {
    ApConfig c;
    c.bssid[5] = i;
    ASSERT_EQ(Rx(SimAccessPoint(c).Beacon(1)), NDIS_STATUS_SUCCESS);
  }
  Answer full = Enum(4000);
  ASSERT_EQ(full.status, NDIS_STATUS_SUCCESS);
  const ULONG size = full.written;
  EXPECT_EQ(Decode(full).size(), 2u);
  Answer a = Enum(100);
  EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(a.needed, size);
  EXPECT_EQ(a.written, 12u) << "the header that tells the size is counted";
  EXPECT_EQ(U32(a.buffer, 8), size - 12);
  EXPECT_EQ(a.buffer[100], 0xCC);  // nothing past the output
}

// An entry heard through both a beacon and a probe response reports the elements of whichever came
// last, not a merge of the two.
TEST_F(HmfmListTest, TheLastUpdateChoosesTheReportedElements) {
  Start();
  ApConfig c;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1)), NDIS_STATUS_SUCCESS);
  auto probe = ap.ProbeResponse(2, kMe);
  ASSERT_EQ(Rx(probe), NDIS_STATUS_SUCCESS);
  auto records = Decode(Enum(4000));
  ASSERT_EQ(records.size(), 1u);
  // Elements start at 36: 24 bytes of management header, then 12 of timestamp, beacon interval and
  // capability.
  EXPECT_EQ(records[0].elements, std::vector<uint8_t>(probe.begin() + 36, probe.end()));
  // Moves the clock on, so the second beacon is later than the probe response and not level with
  // it.
  sched::AdvanceMs(1);
  auto beacon = ap.Beacon(3);
  ASSERT_EQ(Rx(beacon), NDIS_STATUS_SUCCESS);
  records = Decode(Enum(4000));
  EXPECT_EQ(records[0].elements, std::vector<uint8_t>(beacon.begin() + 36, beacon.end()));
}

TEST_F(HmfmListTest, FakeOpenNoneReportsOnlyTheSsidsElements) {
  Start([](ConfigStore& r) { r.SetInt("FakeOpenNoneEnabled", 1); });
  ApConfig c;
  const char kText[] = "<No current ssid>";
  // The text has 17 characters; copying 18 takes the terminating zero into the SSID, which is why
  // the element length below is 18 and the element takes 20 bytes.
  c.ssid.assign(kText, kText + 18);
  c.rsn = true;
  ASSERT_EQ(Rx(SimAccessPoint(c).Beacon(1)), NDIS_STATUS_SUCCESS);
  Answer a = Enum(4000);
  auto records = Decode(a);
  ASSERT_EQ(records.size(), 1u);
  // The privacy bit, 0x0010, is clear although the access point announces RSN; the loop below
  // checks that element 48 is gone as well.
  EXPECT_EQ(records[0].capability, 0x0401);
  ASSERT_GE(records[0].elements.size(), 20u);
  EXPECT_EQ(records[0].elements[0], 0);
  EXPECT_EQ(records[0].elements[1], 18);
  for (size_t at = 0; at + 2 <= records[0].elements.size(); at += 2 + records[0].elements[at + 1])
    EXPECT_NE(records[0].elements[at], 48);
  // The size counts what the fill writes.
  Answer s = Enum(20);
  EXPECT_EQ(s.needed, a.written);
}

// The native list keeps one record for the access point, while the legacy list has four: its own
// SSID "sim" and the three S53 ones.
TEST_F(HmfmListTest, AnS53ApIsListedOncePerSsidInTheLegacyList) {
  Start();
  ApConfig c;
  c.s53Ssids = {{'o', 'n', 'e'}, {'t', 'w', 'o'}, {'t', 'h', 'r', 'e', 'e'}};
  ASSERT_EQ(Rx(SimAccessPoint(c).Beacon(1)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Decode(Enum(4000)).size(), 1u);
  Answer l = Legacy(20000);
  ASSERT_EQ(l.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(U32(l.buffer, 0), 4u);
  std::vector<std::string> ssids;
  size_t at = 4;
  for (int i = 0; i < 4; i++) {
    NDIS_WLAN_BSSID_EX r;
    std::memcpy(&r, l.buffer.data() + at, kNdisWlanBssidExHeader);
    ssids.emplace_back(reinterpret_cast<const char*>(r.Ssid.Ssid), r.Ssid.SsidLength);
    EXPECT_EQ(r.Length % 4, 0u);
    EXPECT_EQ(r.Configuration.DSConfig, 2437000u);
    EXPECT_EQ(r.InfrastructureMode, Ndis802_11Infrastructure);
    // The legacy element area opens with the 12 fixed bytes, which IELength counts, so the first
    // element is at offset 12 and its text at 14.
    const uint8_t* ies = l.buffer.data() + at + kNdisWlanBssidExHeader;
    if (ssids.back() != "sim") {
      // The S53 record's SSID element is its own SSID; its RSN element is built from the entry.
      EXPECT_EQ(ies[12], 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ies + 14), ies[13]), ssids.back());
      EXPECT_EQ(r.Privacy, 1u);
      bool rsn = false;
      for (size_t e = 12; e + 2 <= r.IELength; e += 2 + ies[e + 1])
        if (ies[e] == 48)
          rsn = std::vector<uint8_t>(ies + e, ies + e + 20) ==
                std::vector<uint8_t>{0x30, 0x12, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2};
      EXPECT_TRUE(rsn) << ssids.back();
    }
    // Length covers the header, the elements and the padding to a multiple of four, so it alone
    // leads to the next record.
    at += r.Length;
  }
  // Sorted because the order of the records is not part of what is checked.
  std::sort(ssids.begin(), ssids.end());
  EXPECT_EQ(ssids, (std::vector<std::string>{"one", "sim", "three", "two"}));
  EXPECT_EQ(l.written, at);
  Answer small = Legacy(200);
  EXPECT_EQ(small.status, NDIS_STATUS_BUFFER_TOO_SHORT);
  // Without the 4-byte count, at - 4 is the size of the records; the answer asks for 4100 bytes on
  // top of that.
  EXPECT_EQ(small.needed, at - 4 + 4100);
}

// One infrastructure and one ad hoc entry are in the table, so the listed count tells how many
// pass. Priority 0 lists one entry, and none once ad hoc is disabled, so the one it lists is the
// ad hoc entry.
TEST_F(HmfmListTest, VisibilityFollowsThePolicyOrdinals) {
  Start();
  ApConfig infra, adhoc;
  adhoc.bssid[5] = 7;
  adhoc.ibss = true;
  ASSERT_EQ(Rx(SimAccessPoint(infra).Beacon(1)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rx(SimAccessPoint(adhoc).Beacon(1)), NDIS_STATUS_SUCCESS);
  struct Case {
    ULONG band, modulation, priority, disableAdHoc;
    size_t listed;
  } cases[] = {
      {2, 2, 2, 0, 2}, {2, 2, 0, 0, 1}, {2, 2, 1, 0, 1}, {2, 2, 4, 0, 0}, {2, 2, 9, 0, 2},
      {1, 2, 2, 0, 0}, {2, 2, 0, 2, 0}, {2, 2, 3, 2, 1},
  };
  for (const Case& k : cases) {
    SetOrdinal(kHmfmOrdBandType, k.band);
    SetOrdinal(kHmfmOrdModulationType, k.modulation);
    SetOrdinal(kHmfmOrdConnectionPriority, k.priority);
    SetOrdinal(kHmfmOrdDisableAdHoc, k.disableAdHoc);
    EXPECT_EQ(Decode(Enum(4000)).size(), k.listed) << k.band << k.modulation << k.priority << k.disableAdHoc;
  }
  // The active entry is always listed.
  {
    HmfmTableLock lock(Upper(), false);
    MibBssKey key = Key(infra.bssid, infra.ssid);
    ASSERT_EQ(mibBssTblSetActive(Upper()->bssTable, &key), NDIS_STATUS_SUCCESS);
  }
  // This pair listed nothing in the cases above, with band and modulation as they still stand, so
  // the one record found is there because it is active.
  SetOrdinal(kHmfmOrdConnectionPriority, 0);
  SetOrdinal(kHmfmOrdDisableAdHoc, 2);
  auto records = Decode(Enum(4000));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bssid5, infra.bssid[5]);
}

// The S53 record's security elements from the entry's five bytes.
TEST(HmfmCcxCopyIe, RsnAndWpaElementsFollowTheEntry) {
  // Value-initialised, so the elements written come from the entry bytes and not from the
  // description.
  auto d = std::make_unique<BssDescription>();
  struct Case {
    std::vector<uint8_t> entry;  // index, key bits, byte 2, byte 3, byte 4, SSID length, SSID
    ULONG privacy;
    std::vector<uint8_t> first;  // the first element written after the SSID, or empty
  } cases[] = {
      {{1, 0x10, 0, 0x80, 0x04, 1, 'a'},
       1,
       {0x30, 0x12, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2}},
      {{1, 0, 0, 0, 0x10, 1, 'a'}, 0, {}},   // open
      {{1, 0, 0, 0, 0x21, 1, 'a'}, 1, {}},   // WEP-40
      {{1, 0, 0, 0x02, 0x05, 1, 'a'}, 1, {}},  // CKIP 00-40-96-01
      {{1, 0, 0, 0, 0x33, 1, 'a'}, 0, {}},   // no known combination
  };
  for (const Case& k : cases) {
    UCHAR out[kBssBodyMaxLength];
    // Privacy starts at 9, neither of the expected values, so a call that does not set it fails
    // the check.
    ULONG length = 0, privacy = 9;
    ASSERT_EQ(prvhCcxCopyIe(d.get(), out, sizeof(out), k.entry.data(), &length, &privacy), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(privacy, k.privacy);
    if (k.first.empty()) {
      EXPECT_EQ(length, 0u);  // the description has no elements of its own here
    } else {
      // Only the start is compared, as further elements may follow the RSN one.
      ASSERT_GE(length, k.first.size());
      EXPECT_EQ(std::vector<uint8_t>(out, out + k.first.size()), k.first);
    }
  }
  // Every key-management and pairwise bit: both elements within their length.
  const uint8_t all[] = {1, 0x7E, 0x07, 0xFF, 0xF4, 1, 'a'};
  UCHAR out[kBssBodyMaxLength];
  ULONG length = 0, privacy = 0;
  ASSERT_EQ(prvhCcxCopyIe(d.get(), out, sizeof(out), all, &length, &privacy), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(out[0], 48);
  const ULONG rsn = 2u + out[1];
  // Version 2, group cipher 4, then a 2-byte count with seven pairwise suites and another with
  // three key-management suites: 50 bytes.
  EXPECT_EQ(out[1], 2 + 4 + 2 + 7 * 4 + 2 + 3 * 4);
  EXPECT_EQ(out[rsn], 221);
  // The vendor form has 4 bytes of OUI and type in front and eight pairwise suites: 58 bytes. With
  // both 2-byte element headers the whole is 112.
  EXPECT_EQ(out[rsn + 1], 4 + 2 + 4 + 2 + 8 * 4 + 2 + 3 * 4);
  EXPECT_EQ(length, rsn + 2u + out[rsn + 1]);
}

// Both lists and the flush through the binding's OID road, as the operating system asks.
TEST_F(HmfmListTest, TheListOidsAnswerThroughTheHost) {
  Start();
  ApConfig c;
  c.s53Ssids = {{'x'}};
  ASSERT_EQ(Rx(SimAccessPoint(c).Beacon(1)), NDIS_STATUS_SUCCESS);
  OidResult e = adapter_->Method(0x0E010179, {}, 4000);  // OID_DOT11_ENUM_BSS_LIST
  ASSERT_EQ(e.status, NDIS_STATUS_SUCCESS);
  // Guards the copy below, which reads a full entry header from offset 12.
  ASSERT_GE(e.buffer.size(), 12u + kDot11BssEntryHeader);
  EXPECT_EQ(e.bytes_written, 12 + U32(e.buffer, 4));
  DOT11_BSS_ENTRY entry;
  std::memcpy(&entry, e.buffer.data() + 12, kDot11BssEntryHeader);
  EXPECT_EQ(std::memcmp(entry.dot11BSSID, c.bssid, 6), 0);
  EXPECT_EQ(entry.PhySpecificInfo.uChCenterFrequency, 2437u);
  EXPECT_EQ(entry.dot11BSSType, dot11_BSS_type_infrastructure);
  // The legacy query on the private road.
  OidResult l = adapter_->PrivateMethod(0x0D010217, 1, {}, 8000, false);  // OID_802_11_BSSID_LIST
  ASSERT_EQ(l.status, NDIS_STATUS_SUCCESS);
  // On this road the record count sits 8 bytes into the buffer, not at its start as in Legacy. Two
  // records: the access point's own SSID and "x".
  EXPECT_EQ(U32(l.buffer, 8), 2u);
  OidResult f = adapter_->Set(0x0E01017A, {});  // OID_DOT11_FLUSH_BSS_LIST
  EXPECT_EQ(f.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(), 0u);
}

// A request with too little room, none or no buffer included, learns the bytes the whole
// list needs, as the OS asks before it gives a buffer; a buffer without room for the
// header is left as it came.
TEST_F(HmfmListTest, AShortListRequestThroughTheHostLearnsTheWholeSize) {
  Start();
  ApConfig c;
  ASSERT_EQ(Rx(SimAccessPoint(c).Beacon(1)), NDIS_STATUS_SUCCESS);
  const OidResult whole = adapter_->Method(0x0E010179, {}, 4000);  // OID_DOT11_ENUM_BSS_LIST
  ASSERT_EQ(whole.status, NDIS_STATUS_SUCCESS);
  const ULONG size = whole.bytes_written;
  // With at least one record, size - 1 is 12 or more, so the last length below falls in the group
  // that gets a header.
  ASSERT_GT(size, 12u);
  // Covers no buffer, a cut header, the exact header, and one byte less than the whole list.
  for (ULONG length : {0u, 4u, 11u, 12u, size - 1}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> pattern(length, 0xA5);
    const OidResult r = adapter_->Method(0x0E010179, pattern, length);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.bytes_needed, size);
    EXPECT_EQ(r.bytes_written, length < 12 ? 0u : 12u);
    if (length < 12) {
      EXPECT_EQ(r.buffer, pattern);
    } else {
      // Even one byte short of the full size, no record is delivered: the count of bytes present
      // is zero and only the total is told.
      EXPECT_EQ(U32(r.buffer, 4), 0u);
      EXPECT_EQ(U32(r.buffer, 8), size - 12);
    }
  }
  // An empty list needs its header alone.
  ASSERT_EQ(adapter_->Set(0x0E01017A, {}).status, NDIS_STATUS_SUCCESS);  // OID_DOT11_FLUSH_BSS_LIST
  const OidResult empty = adapter_->Method(0x0E010179, {}, 0);
  EXPECT_EQ(empty.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(empty.bytes_needed, 12u);
}

}  // namespace
}  // namespace hmfm_test
