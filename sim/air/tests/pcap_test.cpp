/*
 * Checks the pcap writer from two sides: by reading the file's bytes at their fixed offsets, and
 * by letting tshark decode what was written. One probe request serves as the frame throughout,
 * plain or behind a radiotap header, and a damaged copy of it shows that the dissector's
 * complaints are reported. The cases that need tshark skip themselves when it is not available.
 * Where a test holds a writer itself, an inner scope ends it before the file is read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sim/air/pcap.h"
#include "sim/air/tshark.h"

namespace {

using sim::air::PcapWriter;
using sim::air::Tshark;

// The process id keeps test processes running side by side from writing to the same file.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/sim_air_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A probe request from 02:00:00:00:00:01 with a wildcard SSID and rates 1 and 2 Mbit/s.
const std::vector<uint8_t> kProbe = {0x40, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00,
                                     0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x10, 0x00,
                                     0x00, 0x00, 0x01, 0x02, 0x82, 0x84};

TEST(PcapWriter, WritesFileHeaderAndRecords) {
  std::string path = TempPath("layout.pcap");
  {
    PcapWriter w(path, sim::air::kLinkTypeIeee80211);
    ASSERT_TRUE(w.IsOpen());
    w.Write(kProbe, 2500001);
    EXPECT_EQ(w.count(), 1u);
  }
  auto bytes = ReadFile(path);
  // 24 bytes of file header, 16 of record header and the 30-byte frame: 70 in all. The record
  // header starts at 24 with seconds, microseconds and captured length, four bytes each, and the
  // frame starts at 40.
  ASSERT_EQ(bytes.size(), 24 + 16 + kProbe.size());
  EXPECT_EQ(bytes[0], 0xD4);  // magic, little-endian
  EXPECT_EQ(bytes[3], 0xA1);
  EXPECT_EQ(bytes[20], 105);  // link type
  EXPECT_EQ(bytes[24], 2);    // seconds
  // 2500001 µs splits into 2 s and 500001 µs; the remainder fits in 24 bits, so three bytes are
  // enough to read it.
  EXPECT_EQ(bytes[28] | bytes[29] << 8 | bytes[30] << 16, 500001);  // microseconds
  EXPECT_EQ(bytes[32], kProbe.size());
  EXPECT_EQ(0, memcmp(bytes.data() + 40, kProbe.data(), kProbe.size()));
}

TEST(PcapWriter, TsharkReadsPlainAndRadiotapCaptures) {
  if (!Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  // The same 802.11 fields must come back for both link types, as a radiotap header only precedes
  // the frame.
  for (uint32_t link : {sim::air::kLinkTypeIeee80211, sim::air::kLinkTypeIeee80211Radiotap}) {
    std::string path = TempPath("probe" + std::to_string(link) + ".pcap");
    ASSERT_TRUE(sim::air::WritePcap(path, {kProbe, kProbe}, link));
    auto rows = Tshark::Fields(path, {"wlan.fc.type_subtype", "wlan.sa", "wlan.supported_rates"});
    ASSERT_EQ(rows.size(), 2u) << link;
    EXPECT_EQ(rows[0][0], "0x0004");
    EXPECT_EQ(rows[0][1], "02:00:00:00:00:01");
    EXPECT_EQ(rows[0][2], "0x82,0x84");
    EXPECT_TRUE(Tshark::Problems(path).empty());
  }
}

TEST(Tshark, ReportsMalformedFrames) {
  if (!Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  std::string path = TempPath("bad.pcap");
  std::vector<uint8_t> bad = kProbe;
  bad[27] = 40;  // the rates element claims more bytes than the frame has
  ASSERT_TRUE(sim::air::WritePcap(path, {bad}));
  auto problems = Tshark::Problems(path);
  ASSERT_FALSE(problems.empty());
}

}  // namespace

namespace {

TEST(PcapWriter, RadiotapFieldsReadBack) {
  if (!Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  std::string path = TempPath("radiotap.pcap");
  {
    PcapWriter w(path, sim::air::kLinkTypeIeee80211Radiotap);
    sim::air::Radiotap legacy;
    legacy.flags = 0x02;
    // In units of 500 kbit/s: 22 is the 11 Mbit/s that tshark prints.
    legacy.rate500k = 22;
    legacy.frequency = 2437;
    legacy.channelFlags = 0xA0;
    w.Write(kProbe.data(), kProbe.size(), 1000, &legacy);
    sim::air::Radiotap ht;
    ht.frequency = 5180;
    ht.channelFlags = 0x140;
    ht.ht = true;
    ht.mcs = 15;
    ht.bandwidth40 = true;
    ht.shortGi = true;
    w.Write(kProbe.data(), kProbe.size(), 2000, &ht);
  }
  auto rows = Tshark::Fields(path, {"radiotap.datarate", "radiotap.channel.freq", "radiotap.mcs.index",
                                    "radiotap.mcs.bw", "radiotap.mcs.gi", "radiotap.flags.preamble"});
  ASSERT_EQ(rows.size(), 2u);
  // The legacy record has no MCS field, hence the three empty columns; flag 0x02 is the short
  // preamble and reads back as the final 1.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"11", "2437", "", "", "", "1"}));
  // No rate is set for the HT record: tshark works out 300 Mbit/s from MCS 15, 40 MHz and the
  // short guard interval.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"300", "5180", "15", "1", "1", "0"}));
  for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
}

}  // namespace
