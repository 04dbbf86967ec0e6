// The OS's connection encoders, byte for byte, and its indication decoders: well-formed
// records read back, and short records, wrong headers and parts outside the buffer refused.
#include "platform/ndis/host/dot11_connect.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace platform::ndis::host;
using namespace platform::ndis::host::dot11;

// Copies four bytes in the machine's own byte order; memcpy lets the position be unaligned.
// Nothing here checks the range, so at + 4 must not pass the end of b, hence the size assertions
// ahead of the longer runs of reads.
uint32_t W(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Overwrites four bytes in place and does not grow the vector, so the record must already be long
// enough.
void Put(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Builds a zeroed record whose header announces `size`, low byte first, while the buffer itself
// may be longer: Record(88, 104) says 88 in bytes 2 and 3 but holds 104 bytes. A length of 0 means
// the two are equal. Needs at least four bytes for the header.
std::vector<uint8_t> Record(size_t size, size_t length = 0) {
  std::vector<uint8_t> b(length ? length : size, 0);
  b[0] = 0x80;
  b[1] = 1;
  b[2] = static_cast<uint8_t>(size);
  b[3] = static_cast<uint8_t>(size >> 8);
  return b;
}

TEST(Dot11ConnectEncode, DesiredNetworkRecords) {
  const auto ssid = EncodeDesiredSsidList({"open"});
  ASSERT_EQ(ssid.size(), 48u);
  EXPECT_EQ(W(ssid, 0), 0x00300180u);  // {0x80, 1, 48}
  EXPECT_EQ(W(ssid, 4), 1u);
  EXPECT_EQ(W(ssid, 8), 1u);
  EXPECT_EQ(W(ssid, 12), 4u);
  EXPECT_EQ(std::memcmp(ssid.data() + 16, "open", 4), 0);
  EXPECT_EQ(EncodeDesiredSsidList({}).size(), 48u);  // no entry: the record's own size
  // Each entry takes 36 bytes, a 4-byte length and 32 bytes of SSID, after 12 bytes of header and
  // counts: one entry gives 48, two give 12 + 72 = 84.
  EXPECT_EQ(EncodeDesiredSsidList({"a", "b"}).size(), 12u + 72);
  // An SSID longer than 32 bytes is cut to 32.
  EXPECT_EQ(W(EncodeDesiredSsidList({std::string(40, 'x')}), 12), 32u);

  // The BSS type goes out as a bare 32-bit value, with no object header in front.
  EXPECT_EQ(EncodeDesiredBssType(kBssTypeInfrastructure), (std::vector<uint8_t>{1, 0, 0, 0}));

  const auto auth = EncodeAuthAlgorithmList({kAuthOpenSystem});
  ASSERT_EQ(auth.size(), 16u);
  EXPECT_EQ(W(auth, 0), 0x00100180u);
  EXPECT_EQ(W(auth, 4), 1u);
  EXPECT_EQ(W(auth, 12), 1u);
  EXPECT_EQ(W(EncodeCipherAlgorithmList({kCipherNone}), 12), 0u);

  const auto any = EncodeMacAddressList({MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
  ASSERT_EQ(any.size(), 18u);
  // The header's size and the buffer's length differ here: bytes 2 and 3 hold 0x14, which is 20,
  // while one address after the 12 leading bytes makes only 18.
  EXPECT_EQ(W(any, 0), 0x00140180u);  // object size 20
  EXPECT_EQ(W(any, 4), 1u);
  EXPECT_EQ(any[12], 0xFF);
  EXPECT_EQ(EncodeMacAddressList({}).size(), 12u);
  // Addresses are packed six bytes apart without padding, so the second starts at 12 + 6 = 18.
  EXPECT_EQ(EncodeMacAddressList({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}})[18], 7);
}

TEST(Dot11ConnectEncode, ScanRequestNamesItsSsidAndOnePhyEntry) {
  const auto s = EncodeScanRequest("hidden", kBssTypeInfrastructure);
  ASSERT_EQ(s.size(), 56u + 36 + 32);
  EXPECT_EQ(W(s, 0), 1u);
  EXPECT_EQ(s[4], 0xFF);
  EXPECT_EQ(W(s, 12), 3u);
  EXPECT_EQ(W(s, 24), 1u);
  EXPECT_EQ(W(s, 56), 6u);
  EXPECT_EQ(std::memcmp(s.data() + 60, "hidden", 6), 0);
  // The offsets count from byte 56, where the SSID entry starts, not from the start of the
  // request. 56 + 36 = 92 is just past that entry, and 56 + 68 = 124 is the end of the buffer,
  // which fits the length of 0 at byte 52.
  EXPECT_EQ(W(s, 40), 36u);
  EXPECT_EQ(W(s, 44), 1u);
  EXPECT_EQ(W(s, 48), 68u);
  EXPECT_EQ(W(s, 52), 0u);
}

TEST(Dot11ConnectDecode, AssociationCompletionWithItsParts) {
  // 88 fixed bytes, a 4-byte PHY list at 88, then 5 + 3 + 4 bytes of parts from 92: 104 bytes in
  // all, of which the header announces only the first 88.
  auto b = Record(88, 92 + 5 + 3 + 4);
  const uint8_t ap[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  std::memcpy(b.data() + 4, ap, 6);
  Put(b, 12, 0);
  b[16] = b[17] = 1;
  Put(b, 20, 92);  // request
  Put(b, 24, 5);
  Put(b, 28, 97);  // response
  Put(b, 32, 3);
  Put(b, 36, 100);  // beacon
  Put(b, 40, 4);
  Put(b, 64, 88);  // PHY list
  Put(b, 68, 4);
  Put(b, 88, 7);
  Put(b, 76, 2);
  // Consecutive values make each part recognisable: the request must begin with 0xA0 and the
  // response, at 97, with 0xA5. An offset wrong by one shows up in the bytes.
  for (int i = 0; i < 12; i++) b[92 + i] = static_cast<uint8_t>(0xA0 + i);
  AssociationCompletion a;
  std::string error;
  ASSERT_TRUE(DecodeAssociationCompletion(b, &a, &error)) << error;
  EXPECT_EQ(a.mac[5], 0x5f);
  EXPECT_EQ(a.reassocRequest, 1);
  EXPECT_EQ(a.request.bytes, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(a.response.bytes, (std::vector<uint8_t>{0xA5, 0xA6, 0xA7}));
  EXPECT_EQ(a.beacon.bytes.size(), 4u);
  EXPECT_EQ(a.phyIds, (std::vector<uint32_t>{7}));
  EXPECT_EQ(a.dsInfo, 2u);

  // Parts that leave the buffer, including by wrapping, are refused.
  struct Bad {
    size_t field;
    uint32_t offset, size;
  };
  // The first part ends at 100 + 5 = 105, one past the 104 bytes. The next two wrap in 32 bits, to
  // 1 and 2, and would look small to a check on the sum. The last lies inside the buffer, but 3
  // bytes are no whole number of 4-byte PHY ids.
  for (const Bad& bad : {Bad{20, 100, 5}, Bad{28, 0xFFFFFFFF, 2}, Bad{36, 4, 0xFFFFFFFE}, Bad{64, 88, 3}}) {
    auto c = b;
    Put(c, bad.field, bad.offset);
    Put(c, bad.field + 4, bad.size);
    EXPECT_FALSE(DecodeAssociationCompletion(c, &a, &error)) << bad.field;
  }
}

TEST(Dot11ConnectDecode, FixedRecordsReadBackAndShortOrWrongOnesAreRefused) {
  auto start = Record(52);
  Put(start, 4, 2);
  start[13] = 9;  // last byte of the ad hoc BSSID
  Put(start, 16, 3);
  std::memcpy(start.data() + 20, "net", 3);
  ConnectionStart c;
  std::string error;
  ASSERT_TRUE(DecodeConnectionStart(start, &c, &error)) << error;
  EXPECT_EQ(c.bssType, 2u);
  EXPECT_EQ(c.adhocBssid[5], 9);
  EXPECT_EQ(c.adhocSsid, (std::vector<uint8_t>{'n', 'e', 't'}));

  auto assoc = Record(56);
  assoc[4] = 0x42;
  Put(assoc, 12, 4);
  std::memcpy(assoc.data() + 16, "open", 4);
  AssociationStart as;
  ASSERT_TRUE(DecodeAssociationStart(assoc, &as, &error)) << error;
  EXPECT_EQ(as.mac[0], 0x42);
  EXPECT_EQ(as.ssid.size(), 4u);

  auto dis = Record(24);
  Put(dis, 12, 0x10001);
  Disassociation d;
  ASSERT_TRUE(DecodeDisassociation(dis, &d, &error)) << error;
  EXPECT_EQ(d.reason, 0x10001u);

  auto link = Record(40);
  Put(link, 4, 1);
  Put(link, 8, 1);
  const uint64_t speed = 54000000;
  std::memcpy(link.data() + 16, &speed, 8);
  std::memcpy(link.data() + 24, &speed, 8);
  Put(link, 36, 3);
  LinkState l;
  ASSERT_TRUE(DecodeLinkState(link, &l, &error)) << error;
  EXPECT_EQ(l.mediaConnectState, kMediaConnected);
  EXPECT_EQ(l.rcvLinkSpeed, speed);
  EXPECT_EQ(l.autoNegotiationFlags, 3u);

  auto done = Record(8);
  Put(done, 4, 0x30011);
  ConnectionCompletion cc;
  ASSERT_TRUE(DecodeConnectionCompletion(done, &cc, &error));
  EXPECT_EQ(cc.status, 0x30011u);

  auto roam = Record(52);
  Put(roam, 48, 0x10);
  RoamingStart rs;
  ASSERT_TRUE(DecodeRoamingStart(roam, &rs, &error));
  EXPECT_EQ(rs.reason, 0x10u);

  // Each record one byte short, with a wrong size in its header, or with a wrong type.
  auto shortOf = [](std::vector<uint8_t> b) { return b.pop_back(), b; };
  // Each lambda changes its own copy, so the good records can be used again for the next one.
  // Raising the low size byte makes the header say 53 for a 52-byte record; none of the sizes used
  // here carries into byte 3.
  auto resized = [](std::vector<uint8_t> b) { return b[2]++, b; };
  auto retyped = [](std::vector<uint8_t> b) { return b[0] = 0x81, b; };
  // The lambdas have three different types; naming std::function in the first element gives the
  // list one type that the others convert to.
  for (const auto& mutate : {std::function<std::vector<uint8_t>(std::vector<uint8_t>)>(shortOf), {resized}, {retyped}}) {
    EXPECT_FALSE(DecodeConnectionStart(mutate(start), &c, &error));
    EXPECT_FALSE(DecodeAssociationStart(mutate(assoc), &as, &error));
    EXPECT_FALSE(DecodeDisassociation(mutate(dis), &d, &error));
    EXPECT_FALSE(DecodeLinkState(mutate(link), &l, &error));
    EXPECT_FALSE(DecodeConnectionCompletion(mutate(done), &cc, &error));
    EXPECT_FALSE(DecodeRoamingStart(mutate(roam), &rs, &error));
  }
  // An SSID length above 32 would read past the record.
  Put(assoc, 12, 33);
  // Header and length are good again here, so only the SSID length can cause the refusal. 33 is
  // the first value over the limit, and the error text shows which check answered.
  EXPECT_FALSE(DecodeAssociationStart(assoc, &as, &error));
  EXPECT_EQ(error, "SSID length above 32");
}

TEST(Dot11ConnectDecode, DescribeNamesTheIndicationAndItsFields) {
  StatusRecord s{};
  s.code = NDIS_STATUS_DOT11_DISASSOCIATION;
  s.buffer = Record(24);
  s.buffer[9] = 0x5f;
  // The reason by its name, a peer's with its 802.11 code, an unnamed one as a number.
  const struct {
    uint32_t reason;
    const char* text;
  } reasons[] = {{15, "disassociation 00:00:00:00:00:5f, reason 0xF"},
                 {7, "disassociation 00:00:00:00:00:5f, reason DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS"},
                 {0x10003, "disassociation 00:00:00:00:00:5f, reason DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED, 802.11 code 3"}};
  // The reason sits at byte 12 and the address at 4 to 9. In 0x10003 the low 16 bits carry the
  // peer's code, printed as 3.
  for (const auto& r : reasons) {
    Put(s.buffer, 12, r.reason);
    EXPECT_EQ(Describe(s), r.text);
  }
  // Ten bytes are too few to decode, yet Describe still names the indication and adds the
  // decoder's error instead of failing.
  s.buffer.resize(10);
  EXPECT_EQ(Describe(s), "disassociation undecodable: shorter than its 24 fixed bytes");
  StatusRecord p{};
  p.code = NDIS_STATUS_DOT11_DISASSOCIATION;
  p.private_code = 0x34;
  EXPECT_FALSE(IsConnectionIndication(p));
  // The private code alone keeps p out, although its status code equals that of s. The filter does
  // not need a decodable buffer: s passes with its ten bytes.
  EXPECT_EQ(ConnectionIndications({p, s}).size(), 1u);
}

}  // namespace
