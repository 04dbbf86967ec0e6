/*
 * Builds 802.11 frames byte by byte and checks what CePacketParse and both forms of ParseLLCHeader
 * report for them. Cases() pairs each well-formed frame with its expected classification, Pieces()
 * cuts the frame into buffers, and TestNbl presents those as a packet. The same table is also
 * decoded by tshark, so the expected values get a second, independent reading. Some tests pick
 * rows of the table by index, so its order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ndis/nbl.h"
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::ndis::TestNbl;

// The left side is taken by value, so a chain of + grows a copy and leaves the named parts
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 802.11 data header: frame control, duration, three addresses, sequence control, then
// the fourth address, QoS control and HT control as the frame control asks.
Bytes Dot11Header(uint16_t fc) {
  // Frame control goes out low byte first: 0x0308 becomes 08 03.
  Bytes h = {uint8_t(fc), uint8_t(fc >> 8), 0x2c, 0x00};
  Bytes a1 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, a2 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01},
        a3 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, a4 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  h = h + a1 + a2 + a3 + Bytes{0x10, 0x00};
  // The fourth address is present only when both DS bits are set. For 0x8388 the header grows from
  // 24 to 30 bytes here, to 32 with QoS control and to 36 with HT control.
  if ((fc & 0x0300) == 0x0300) h = h + a4;
  if (fc & 0x80) {
    h = h + Bytes{0x05, 0x00};
    // The order bit counts only inside the QoS branch, so 0x8008 would still give 24 bytes.
    if (fc & 0x8000) h = h + Bytes{0x00, 0x00, 0x00, 0x00};
  }
  return h;
}

// Eight bytes in all, with the EtherType in network order at the end. After a 24-byte header the
// network layer therefore starts at offset 32.
Bytes Snap(uint16_t etherType) { return {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, uint8_t(etherType >> 8), uint8_t(etherType)}; }

// The payload is only counted in the total length; the caller appends that many bytes itself.
// fragmentOffset fills bytes 6 and 7 as given, so its low 13 bits count units of 8 bytes. Options
// must come in multiples of 4 bytes, because the header length is stored in 32-bit words.
Bytes Ipv4(uint8_t protocol, size_t payload, uint16_t fragmentOffset = 0, Bytes options = {}) {
  size_t hl = 20 + options.size();
  size_t total = hl + payload;
  Bytes ip = {uint8_t(0x40 | (hl / 4)), 0x00, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34,
              uint8_t(fragmentOffset >> 8), uint8_t(fragmentOffset), 64, protocol, 0, 0,
              192, 168, 1, 10, 10, 0, 0, 1};
  ip = ip + options;
  // The checksum field is still zero while the words are summed, as the algorithm requires. For
  // Ipv4(6, 20) the sum is 0x16315, the carry folds it to 0x6316, and the complement stored is
  // 0x9CE9.
  uint32_t sum = 0;
  for (size_t i = 0; i < ip.size(); i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  return ip;
}

// Unlike the IPv4 total length, the length field here leaves out the 40-byte header itself.
Bytes Ipv6(uint8_t next, size_t payload) {
  Bytes ip = {0x60, 0, 0, 0, uint8_t(payload >> 8), uint8_t(payload), next, 64};
  for (int i = 0; i < 16; ++i) ip.push_back(i == 0 ? 0xfe : i == 1 ? 0x80 : i == 15 ? 1 : 0);
  for (int i = 0; i < 16; ++i) ip.push_back(i == 0 ? 0xfe : i == 1 ? 0x80 : i == 15 ? 2 : 0);
  return ip;
}

// 0x50 gives a data offset of 5 words, so the header is exactly 20 bytes and needs a payload of 20
// in Ipv4().
Bytes Tcp(uint16_t sport, uint16_t dport) {
  Bytes t = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 1, 0, 0, 0, 0,
             0x50, 0x02, 0xFF, 0xFF, 0, 0, 0, 0};
  return t;
}
// The length field covers the 8 header bytes too: a payload of 4 gives 12, which is what the
// caller must pass to Ipv4().
Bytes Udp(uint16_t sport, uint16_t dport, size_t payload) {
  size_t l = 8 + payload;
  Bytes u = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), uint8_t(l >> 8), uint8_t(l), 0, 0};
  return u + Bytes(payload, 0x61);
}

// 28 bytes: 8 fixed, the sender's addresses up to offset 18, then the target's, with the target
// IPv4 address at offset 24.
Bytes ArpRequest() {
  return {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 192, 168, 1, 10,
          0, 0, 0, 0, 0, 0, 192, 168, 1, 1};
}

struct Case {
  std::string name;
  Bytes frame;
  std::vector<size_t> splits;  // buffer boundaries, as offsets into the frame
  // Length of the 802.11 header alone, without the LLC bytes.
  ULONG headerLength;
  ULONG etherType;
  ULONG protocol;
  int l4;  // which layer-4 pointer: 0 none, 6 TCP, 17 UDP, 58 ICMPv6, 2 IGMP, 1 other
  // The first two 16-bit words of the layer-4 data, read as ports whatever the protocol is. They
  // are compared only when l4 is not 0.
  uint16_t sport, dport;
};

// Add new rows at the end: other tests take rows 0 and 11 by index.
std::vector<Case> Cases() {
  const uint16_t kData = 0x0008, kQos = 0x0088, kQosOrder = 0x8088, kFourAddr = 0x0308;
  std::vector<Case> c;
  c.push_back({"plain_tcp", Dot11Header(kData) + Snap(0x0800) + Ipv4(6, 20) + Tcp(1234, 80), {}, 24, 0x0800, 6, 6, 1234, 80});
  c.push_back({"qos_udp", Dot11Header(kQos) + Snap(0x0800) + Ipv4(17, 12) + Udp(5353, 53, 4), {}, 26, 0x0800, 17, 17, 5353, 53});
  c.push_back({"qos_order_udp", Dot11Header(kQosOrder) + Snap(0x0800) + Ipv4(17, 12) + Udp(68, 67, 4), {}, 30, 0x0800, 17, 17, 68, 67});
  c.push_back({"four_address_tcp", Dot11Header(kFourAddr) + Snap(0x0800) + Ipv4(6, 20) + Tcp(40000, 443), {}, 30, 0x0800, 6, 6, 40000, 443});
  c.push_back({"four_address_qos_order", Dot11Header(kFourAddr | kQosOrder) + Snap(0x0800) + Ipv4(17, 8) + Udp(1, 2, 0), {}, 36, 0x0800, 17, 17, 1, 2});
  c.push_back({"ipv4_options", Dot11Header(kData) + Snap(0x0800) + Ipv4(17, 12, 0, {0x94, 0x04, 0x00, 0x00}) + Udp(9, 10, 4), {}, 24, 0x0800, 17, 17, 9, 10});
  // A later fragment: its payload is no layer-4 header, so the protocol reads 0.
  c.push_back({"ipv4_fragment", Dot11Header(kData) + Snap(0x0800) + Ipv4(17, 16, 0x0017) + Bytes(16, 0x42), {}, 24, 0x0800, 0, 1, 0x4242, 0x4242});
  // The expected ports are just the first ICMPv6 bytes: type 128 and code 0 read as 0x8000, and
  // the zero checksum as 0.
  c.push_back({"ipv6_icmpv6", Dot11Header(kQos) + Snap(0x86DD) + Ipv6(58, 8) + Bytes{128, 0, 0, 0, 0, 1, 0, 1}, {}, 26, 0x86DD, 58, 58, 0x8000, 0});
  c.push_back({"ipv4_igmp", Dot11Header(kData) + Snap(0x0800) + Ipv4(2, 8) + Bytes{0x16, 0, 0, 0, 224, 0, 0, 251}, {}, 24, 0x0800, 2, 2, 0x1600, 0});
  c.push_back({"arp_request", Dot11Header(kData) + Snap(0x0806) + ArpRequest(), {}, 24, 0x0806, 0, 0, 0, 0});
  // No SNAP header here, so no EtherType is in the frame; 0x3781 is the value the parser reports
  // for IPX. The IPX length 0x001E is 30, the 6 bytes shown plus 24 zeros.
  c.push_back({"ipx_8022", Dot11Header(kData) + Bytes{0xE0, 0xE0, 0x03} + Bytes{0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x04} + Bytes(24, 0), {}, 24, 0x3781, 0, 0, 0, 0});
  // The IPv4 header begins the second buffer.
  c.push_back({"split_at_ip", Dot11Header(kData) + Snap(0x0800) + Ipv4(6, 20) + Tcp(1234, 80), {32}, 24, 0x0800, 6, 6, 1234, 80});
  // The IPv4 header itself is cut after 10 bytes, and the TCP header after 7.
  c.push_back({"split_inside_headers", Dot11Header(kData) + Snap(0x0800) + Ipv4(6, 20) + Tcp(1234, 80), {42, 59}, 24, 0x0800, 6, 6, 1234, 80});
  return c;
}

// Returns one buffer more than there are splits, and the whole frame when there are none. The
// offsets must ascend and lie within the frame. For {42, 59} on the 72-byte TCP frame the pieces
// are 42, 17 and 13 bytes long.
std::vector<Bytes> Pieces(const Case& c) {
  std::vector<Bytes> pieces;
  size_t start = 0;
  for (size_t s : c.splits) {
    pieces.emplace_back(c.frame.begin() + start, c.frame.begin() + s);
    start = s;
  }
  pieces.emplace_back(c.frame.begin() + start, c.frame.end());
  return pieces;
}

// Reads a field of the packed record by value (no reference to a misaligned member).
template <typename T>
T V(T v) {
  return v;
}

uint16_t Be16(const UCHAR* p) { return uint16_t(p[0] << 8 | p[1]); }

// Runs the whole table through the parser and checks the pointers as well as the values, since a
// header cut by a buffer boundary changes only the pointers.
TEST(CePacketParse, ClassifiesDataFrames) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    TestNbl packet(Pieces(c));
    PacketClassification pc;
    ASSERT_EQ(CePacketParse(packet.nbl(), &pc), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(V(pc.marker), 0xFF);
    EXPECT_EQ(V(pc.dot11HeaderLength), c.headerLength);
    // The pointer has to lead into the packet's own buffer, not to a copy.
    EXPECT_EQ(V(pc.dot11Header), packet.byte(0, 0));
    EXPECT_EQ(V(pc.etherType), c.etherType);
    EXPECT_EQ(V(pc.etherType16), c.etherType);
    EXPECT_EQ(V(pc.ipProtocol), c.protocol);
    // The IPX row does carry LLC bytes, yet llcHeader is expected to be null for it.
    EXPECT_EQ(pc.llcHeader != nullptr, c.etherType != 0x3781);
    // A header cut between two buffers has no single address, so its pointer stays null, while the
    // protocol and ports are still expected to be right.
    EXPECT_EQ(pc.ipv4Header != nullptr, c.etherType == 0x0800 && c.name != "split_inside_headers");
    EXPECT_EQ(pc.ipv6Header != nullptr, c.etherType == 0x86DD);
    EXPECT_EQ(pc.arpHeader != nullptr, c.etherType == 0x0806);
    bool whole = c.name != "split_inside_headers";
    EXPECT_EQ(pc.tcpHeader != nullptr, c.l4 == 6 && whole);
    EXPECT_EQ(pc.udpHeader != nullptr, c.l4 == 17);
    EXPECT_EQ(pc.icmpv6Header != nullptr, c.l4 == 58);
    EXPECT_EQ(pc.igmpHeader != nullptr, c.l4 == 2);
    // ICMPv6 and IGMP set this pointer in addition to their own. The later fragment sets it alone.
    EXPECT_EQ(pc.otherL4Header != nullptr, c.l4 == 1 || c.l4 == 2 || c.l4 == 58);
    // ARP and IPX rows have no ports, so the port pointers are not followed for them.
    if (c.l4 != 0) {
      EXPECT_EQ(Be16(pc.sourcePort), c.sport);
      EXPECT_EQ(Be16(pc.destinationPort), c.dport);
    }
    for (const UCHAR* reserved : {pc.reserved0, pc.reserved1}) EXPECT_EQ(reserved[0], 0);
  }
}

TEST(CePacketParse, HeaderAtStartOfSecondBufferIsPointedThere) {
  // Row 11 is split_at_ip, cut at offset 32. IPv4 therefore starts the second buffer and TCP
  // follows 20 bytes into it.
  Case c = Cases()[11];
  TestNbl packet(Pieces(c));
  PacketClassification pc;
  ASSERT_EQ(CePacketParse(packet.nbl(), &pc), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(V(pc.ipv4Header), packet.byte(1, 0));
  EXPECT_EQ(V(pc.tcpHeader), packet.byte(1, 20));
}

TEST(CePacketParse, ArpRequestTargetAddress) {
  for (bool split : {false, true}) {
    Bytes frame = Dot11Header(0x0008) + Snap(0x0806) + ArpRequest();
    std::vector<Bytes> pieces = {frame};
    // Offset 50 is 24 + 8 + 18, right after the sender's addresses, so the target address lies
    // wholly in the second buffer.
    if (split) pieces = {Bytes(frame.begin(), frame.begin() + 50), Bytes(frame.begin() + 50, frame.end())};
    TestNbl packet(pieces);
    PacketClassification pc;
    ASSERT_EQ(CePacketParse(packet.nbl(), &pc), NDIS_STATUS_SUCCESS);
    const UCHAR want[4] = {192, 168, 1, 1};
    EXPECT_EQ(0, memcmp(pc.arpTargetIpv4, want, 4)) << split;
  }
}

TEST(CePacketParse, CurrentMdlOffsetAndUnmappedBuffers) {
  Case c = Cases()[0];
  // Six filler bytes precede the frame. A parser that ignored the offset would take 0xEE 0xEE for
  // the frame control.
  Bytes prefixed = Bytes(6, 0xEE) + c.frame;
  TestNbl::Options o;
  o.firstOffset = 6;
  o.mapped = false;
  TestNbl packet({prefixed}, o);
  PacketClassification pc;
  ASSERT_EQ(CePacketParse(packet.nbl(), &pc), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(V(pc.dot11Header), packet.byte(0, 6));
  EXPECT_EQ(Be16(pc.destinationPort), 80);
}

// Every refusal leaves the record zeroed and writes a breadcrumb.
TEST(CePacketParse, RefusesShortOrLyingPackets) {
  dbgLogConstruct();
  Bytes h = Dot11Header(0x0008) + Snap(0x0800);
  Bytes badIhl = Ipv4(6, 20) + Tcp(1, 2);
  badIhl[0] = 0x44;  // IHL 4: a header shorter than its fixed part
  Bytes longIhl = Ipv4(17, 8) + Udp(1, 2, 0);
  longIhl[0] = 0x4F;  // 60 bytes of header claimed, 28 present
  Bytes qos = Dot11Header(0x0088);
  Bytes arpShort = ArpRequest();
  // 20 of 28 bytes keep the fixed part and the sender but cut the target's addresses.
  arpShort.resize(20);
  struct Bad {
    const char* name;
    std::vector<Bytes> pieces;
  } bad[] = {
      {"no_llc", {Dot11Header(0x0008) + Bytes{0x45, 0x00}}},
      {"short_snap", {Dot11Header(0x0008) + Bytes{0xAA, 0xAA, 0x03, 0x00}}},
      {"truncated_header", {Bytes(qos.begin(), qos.begin() + 20)}},
      {"ipv4_short", {h + Bytes(12, 0x45)}},
      {"ipv4_ihl_below_5", {h + badIhl}},
      {"ipv4_ihl_past_end", {h + longIhl}},
      {"tcp_short", {h + Ipv4(6, 10) + Bytes(10, 0)}},
      {"udp_short_split", {h + Ipv4(17, 8), Bytes(4, 0)}},
      {"ipv6_short", {Dot11Header(0x0008) + Snap(0x86DD) + Bytes(30, 0x60)}},
      {"arp_addresses_short", {Dot11Header(0x0008) + Snap(0x0806) + arpShort}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    TestNbl packet(b.pieces);
    PacketClassification pc;
    // Filled with a non-zero pattern first, so that the zero check below proves the parser cleared
    // the record.
    memset(&pc, 0x5A, sizeof(pc));
    uint64_t before = dbgLogTotalBreadcrumbs();
    EXPECT_EQ(CePacketParse(packet.nbl(), &pc), STATUS_UNSUCCESSFUL);
    EXPECT_GT(dbgLogTotalBreadcrumbs(), before);
    PacketClassification zero{};
    EXPECT_EQ(0, memcmp(&pc, &zero, sizeof(pc)));
  }
  // A protocol without a known header needs only its first words; a short one is fine.
  TestNbl other({h + Ipv4(50, 2) + Bytes{1, 2}});
  PacketClassification pc;
  EXPECT_EQ(CePacketParse(other.nbl(), &pc), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(V(pc.ipProtocol), 50u);
  // Only two bytes follow the IPv4 header, so the protocol is reported but no pointer is given.
  EXPECT_EQ(V(pc.otherL4Header), nullptr);

  // No readable first buffer: refused, and the record is zeroed here too.
  const PacketClassification zero{};
  EXPECT_EQ(CePacketParse(nullptr, &pc), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(dbgLogHasBreadcrumb("mpdlQueryBuffer"));
  EXPECT_EQ(0, memcmp(&pc, &zero, sizeof(pc)));
  TestNbl::Options unmapped;
  unmapped.mapped = false;
  TestNbl packet({Cases()[0].frame}, unmapped);
  // With the buffer unmapped and new mappings made to fail, the parser has no way to reach the
  // bytes.
  platform::ndis::FailMdlMappings(true);
  memset(&pc, 0x5A, sizeof(pc));
  EXPECT_EQ(CePacketParse(packet.nbl(), &pc), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(0, memcmp(&pc, &zero, sizeof(pc)));
  // The switch is not tied to one packet, so it is turned off again before later tests need a
  // mapping.
  platform::ndis::FailMdlMappings(false);
  dbgLogRelease();
}

TEST(CePacketParse, AgreesWithTshark) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  auto cases = Cases();
  std::vector<Bytes> frames;
  for (const Case& c : cases) frames.push_back(c.frame);
  // The process id keeps test runs in parallel from writing the same file.
  std::string path = testing::TempDir() + "/util_packet_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, frames));
  // The r[n] indexes below follow the order of this field list, so a new field belongs at the end.
  auto rows = sim::air::Tshark::Fields(path, {"llc.type", "ip.proto", "ip.src", "ipv6.nxt", "tcp.srcport",
                                              "tcp.dstport", "udp.srcport", "udp.dstport", "arp.dst.proto_ipv4",
                                              "ip.frag_offset", "ipx.len", "icmpv6.type"});
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& r = rows[i];
    SCOPED_TRACE(c.name);
    // The parser gets the frame in pieces while tshark read it whole, so split rows must still
    // give the same answers.
    TestNbl packet(Pieces(c));
    PacketClassification pc;
    ASSERT_EQ(CePacketParse(packet.nbl(), &pc), NDIS_STATUS_SUCCESS);
    if (c.etherType == 0x3781) {
      EXPECT_EQ(r[0], "");
      EXPECT_EQ(r[10], "30");  // tshark found the IPX header right after the 802.2 header
      continue;
    }
    char type[8];
    snprintf(type, sizeof(type), "0x%04x", c.etherType);
    EXPECT_EQ(r[0], type);
    if (c.etherType == 0x0800) {
      // tshark still shows the protocol number of a later fragment, whereas the parser reports 0,
      // so the two are not compared there.
      if (r[9] != "0") {
        EXPECT_EQ(V(pc.ipProtocol), 0u);  // a later fragment
      } else {
        EXPECT_EQ(r[1], std::to_string(pc.ipProtocol));
      }
      // Null for the row whose IPv4 header is cut between buffers; the source address is skipped
      // there.
      if (pc.ipv4Header != nullptr) {
        char src[20];
        snprintf(src, sizeof(src), "%u.%u.%u.%u", pc.ipv4Header[12], pc.ipv4Header[13], pc.ipv4Header[14],
                 pc.ipv4Header[15]);
        EXPECT_EQ(r[2], src);
      }
    }
    if (c.etherType == 0x86DD) {
      EXPECT_EQ(r[3], std::to_string(pc.ipProtocol));
    }
    if (c.l4 == 6) {
      EXPECT_EQ(r[4], std::to_string(Be16(pc.sourcePort)));
      EXPECT_EQ(r[5], std::to_string(Be16(pc.destinationPort)));
    }
    if (c.l4 == 17) {
      EXPECT_EQ(r[6], std::to_string(Be16(pc.sourcePort)));
      EXPECT_EQ(r[7], std::to_string(Be16(pc.destinationPort)));
    }
    if (c.l4 == 58) {
      EXPECT_EQ(r[11], std::to_string(pc.otherL4Header[0]));
    }
    if (c.etherType == 0x0806) {
      char tpa[20];
      snprintf(tpa, sizeof(tpa), "%u.%u.%u.%u", pc.arpTargetIpv4[0], pc.arpTargetIpv4[1], pc.arpTargetIpv4[2],
               pc.arpTargetIpv4[3]);
      EXPECT_EQ(r[8], tpa);
    }
  }
}

TEST(ParseLLCHeader, HeaderLengthsByFrameKind) {
  struct Row {
    // Type and subtype sit in the low byte: 0xC4 has type 1 (control) in bits 2 and 3 and subtype
    // 12 (CTS) in bits 4 to 7.
    uint16_t fc;
    ULONG length;
  } rows[] = {
      {0x0080, 24}, {0x8080, 28},                 // beacon, beacon with the order bit
      {0x00A4, 16}, {0x00B4, 16}, {0x00E4, 16},   // PS-Poll, RTS, CF-End
      {0x00F4, 16}, {0x0084, 16}, {0x0094, 16},   // CF-End+Ack, BlockAckReq, BlockAck
      {0x00C4, 10}, {0x00D4, 10},                 // CTS, ACK
      {0x0008, 24}, {0x8008, 24}, {0x0088, 26},   // data, data with order, QoS data
      {0x8088, 30}, {0x0308, 30}, {0x0388, 32},   // QoS+order, four-address, four-address QoS
      {0x8388, 36}, {0x000C, 10},                 // four-address QoS+order, reserved type
  };
  for (const Row& r : rows) {
    // Just the two frame control bytes are passed, so the length has to come from them alone.
    UCHAR f[2] = {UCHAR(r.fc), UCHAR(r.fc >> 8)};
    EXPECT_EQ(utilDot11HeaderLength(f, 2), r.length) << std::hex << r.fc;
  }
  EXPECT_EQ(utilDot11HeaderLength(nullptr, 0), 24u);
}

TEST(ParseLLCHeader, LlcKindsAndOffsets) {
  struct Row {
    Bytes llc;
    NDIS_STATUS status;
    ULONG etherType;
    // Where the network header starts: the 24-byte 802.11 header plus the LLC bytes passed over, 8
    // for SNAP, 3 for 802.2 IPX and 2 for the FF FF form.
    ULONG offset;
  } rows[] = {
      {Snap(0x888E), NDIS_STATUS_SUCCESS, 0x888E, 24 + 8},
      {{0xE0, 0xE0, 0x03, 0xFF}, NDIS_STATUS_SUCCESS, 0x3781, 24 + 3},
      {{0xFF, 0xFF, 0x00}, NDIS_STATUS_SUCCESS, 0x3781, 24 + 2},
      {{0x42, 0x42, 0x03, 0x00}, STATUS_UNSUCCESSFUL, 0, 0},
      {{0xAA, 0xAA, 0x03, 0x00, 0x00}, STATUS_UNSUCCESSFUL, 0, 0},  // SNAP cut short
  };
  for (const Row& r : rows) {
    Bytes frame = Dot11Header(0x0008) + r.llc;
    // The EtherType starts non-zero, so a refused row also shows that it is reset to 0.
    ULONG et = 0xDEAD, off = 0;
    PacketClassification pc{};
    EXPECT_EQ(ParseLLCHeader(frame.data(), ULONG(frame.size()), &et, &pc, &off), r.status);
    EXPECT_EQ(et, r.etherType);
    EXPECT_EQ(off, r.offset);
    // Expected for refused rows too: the 802.11 header length is recorded even if the LLC header
    // is not accepted.
    EXPECT_EQ(V(pc.dot11HeaderLength), 24u);
  }
}

TEST(ParseLLCHeader, Dot3FormOfTheOtherBuild) {
  Bytes eth2 = Bytes(12, 1) + Bytes{0x08, 0x06} + ArpRequest();
  // 0x0020 is a length (32 bytes follow), not an EtherType, so an LLC header comes next and the
  // offset is 14 + 8 = 22. The IPX frame gives 14 + 3 = 17.
  Bytes llc = Bytes(12, 1) + Bytes{0x00, 0x20} + Snap(0x0800) + Bytes(24, 0);
  Bytes ipx = Bytes(12, 1) + Bytes{0x00, 0x20} + Bytes{0xE0, 0xE0, 0x03} + Bytes(29, 0);
  struct Row {
    Bytes frame;
    NDIS_STATUS status;
    ULONG etherType;
    ULONG offset;
  } rows[] = {{eth2, NDIS_STATUS_SUCCESS, 0x0806, 14}, {llc, NDIS_STATUS_SUCCESS, 0x0800, 22},
              {ipx, NDIS_STATUS_SUCCESS, 0x3781, 17}, {Bytes(13, 0), STATUS_UNSUCCESSFUL, 0, 0}};
  for (const Row& r : rows) {
    ULONG et = 0, off = 0;
    // This form is called without a classification record; the results come back through the two
    // outputs alone.
    EXPECT_EQ(ndis5x::ParseLLCHeader(r.frame.data(), ULONG(r.frame.size()), &et, nullptr, &off), r.status);
    EXPECT_EQ(et, r.etherType);
    EXPECT_EQ(off, r.offset);
  }
}

}  // namespace
