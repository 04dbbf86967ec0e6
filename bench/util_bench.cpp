// Per-packet classification and per-frame layout costs of the 802.11 helpers.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/ndis/nbl.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an 802.11 data frame: a 24-byte MAC header, 8 bytes of LLC/SNAP ending in the EtherType,
// the IP header, 20 transport bytes and 1,400 of filler. IP thus starts at offset 32, and an IPv4
// frame is 32 + 20 + 20 + 1,400 = 1,472 bytes.
Bytes DataFrame(uint16_t etherType, uint8_t protocol) {
  Bytes f = {0x08, 0x00, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0, 0, 0, 0, 1, 0, 0x11, 0x22, 0x33, 0x44, 0x66,
             0x10, 0x00, 0xAA, 0xAA, 0x03, 0, 0, 0, uint8_t(etherType >> 8), uint8_t(etherType)};
  if (etherType == 0x0800) {
    Bytes ip = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, protocol, 0, 0, 192, 168, 1, 10, 10, 0, 0, 1};
    f.insert(f.end(), ip.begin(), ip.end());
  } else {
    Bytes ip(40, 0);
    ip[0] = 0x60;
    ip[6] = protocol;
    f.insert(f.end(), ip.begin(), ip.end());
  }
  // Shaped as a TCP SYN from port 1234 to port 80; it serves the UDP case too, as both protocols
  // keep their ports in the first four bytes.
  Bytes l4 = {0x04, 0xD2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xFF, 0xFF, 0, 0, 0, 0};
  f.insert(f.end(), l4.begin(), l4.end());
  f.resize(f.size() + 1400, 0x61);
  return f;
}

// A split of 0 keeps one buffer; any other value must lie within the frame, as it offsets the
// iterators. The packet is built before the loop, so only parsing is timed.
void Classify(benchmark::State& state, Bytes frame, size_t split) {
  std::vector<Bytes> pieces = {frame};
  if (split) pieces = {Bytes(frame.begin(), frame.begin() + split), Bytes(frame.begin() + split, frame.end())};
  platform::ndis::TestNbl packet(pieces);
  PacketClassification pc;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CePacketParse(packet.nbl(), &pc));
    benchmark::ClobberMemory();
  }
}

void BM_CePacketParse_Ipv4TcpOneBuffer(benchmark::State& s) { Classify(s, DataFrame(0x0800, 6), 0); }
void BM_CePacketParse_Ipv4TcpTwoBuffers(benchmark::State& s) { Classify(s, DataFrame(0x0800, 6), 32); }
// Offset 42 is 10 bytes into the IPv4 header, just past its protocol byte, so neither buffer holds
// the whole header; 32 cuts exactly between LLC/SNAP and IP.
void BM_CePacketParse_Ipv4TcpHeaderSplit(benchmark::State& s) { Classify(s, DataFrame(0x0800, 6), 42); }
void BM_CePacketParse_Ipv6Udp(benchmark::State& s) { Classify(s, DataFrame(0x86DD, 17), 0); }
BENCHMARK(BM_CePacketParse_Ipv4TcpOneBuffer);
BENCHMARK(BM_CePacketParse_Ipv4TcpTwoBuffers);
BENCHMARK(BM_CePacketParse_Ipv4TcpHeaderSplit);
BENCHMARK(BM_CePacketParse_Ipv6Udp);

// A frame of 15 elements in 15 lists, laid out again and again between two outputs.
void BM_UtilOrderMgmtFrame_15Elements(benchmark::State& state) {
  dbgLogConstruct();
  static const UCHAR ids[15] = {0, 1, 3, 5, 7, 42, 50, 48, 45, 61, 11, 12, 32, 33, 36};
  Bytes build;
  for (UCHAR id : ids) {
    build.push_back(id);
    build.push_back(12);
    build.insert(build.end(), 12, id);
  }
  MgmtFrameDescriptor frame{};
  frame.header.frameControl = 0x0080;
  // Each element takes 14 bytes (id, length, 12 of body), so every step lands on an id, which
  // selects the list. Growing build after this could move the bytes these pointers refer to.
  for (size_t at = 0; at < build.size(); at += 14)
    utilAppendAnIePtrIntoIeDesc(nullptr, &frame.ie.lists[IeKindTable[build[at]]], build.data() + at);
  UCHAR out[2][512];
  int which = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(utilOrderMgmtFrame(&frame, out[which], sizeof(out[0]), 0));
    which ^= 1;
  }
  utilClearIeDesc(&frame.ie);
  dbgLogRelease();
}
BENCHMARK(BM_UtilOrderMgmtFrame_15Elements);

void BM_UtilGetRatesFromIeDesc(benchmark::State& state) {
  // Rates are in units of 500 kb/s, the top bit marking a basic rate: 0x82 is a basic 1 Mb/s, 0x0C
  // is 6 Mb/s.
  UCHAR rates[] = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
  UCHAR ext[] = {50, 4, 0x30, 0x48, 0x60, 0x6C};
  UCHAR ht[28] = {45, 26, 0x2C, 0x01, 0x1B, 0xFF, 0xFF};
  IeDescriptor d{};
  utilAppendAnIePtrIntoIeDesc(nullptr, &d.lists[kIeListSupportedRates], rates);
  utilAppendAnIePtrIntoIeDesc(nullptr, &d.lists[kIeListExtendedRates], ext);
  utilAppendAnIePtrIntoIeDesc(nullptr, &d.lists[kIeListHtCapabilities], ht);
  RateMask mask;
  ULONG foreign;
  for (auto _ : state) benchmark::DoNotOptimize(utilGetRatesFromIeDesc(&d, 0, &mask, &foreign));
  utilClearIeDesc(&d);
}
BENCHMARK(BM_UtilGetRatesFromIeDesc);

}  // namespace

BENCHMARK_MAIN();
