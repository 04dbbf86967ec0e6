// The smart sniffer's update per received frame with its 32 links in the table: a frame
// of a sniffed pair (link found, lost frames, both 20-sample averages, the counts) and a
// frame of a pair not sniffed (channel time only), with the pool allocations per frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// The library's other services reach the upper MAC; no lower MAC is built here.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

constexpr ULONG kFrameLength = 1500;

void Address(UCHAR* out, UCHAR kind, UCHAR n) {
  const UCHAR a[6] = {0x02, 0x00, 0x5E, kind, 0x10, n};
  std::memcpy(out, a, 6);
}

struct Sniffer {
  Sniffer() {
    mSmartSnifferInitContext(&context);
    for (UCHAR i = 0; i < kSnifferLinkRecords; i++) {
      UCHAR f[6], s[6];
      Address(f, 1, i);
      Address(s, 2, i);
      mSnifferStatsAddPair(&context, f, s, i < 9 ? 1 : 2);
    }
    // One QoS data frame per link, F to S, 54 Mbit/s.
    frames.resize(kSnifferLinkRecords, std::vector<UCHAR>(kFrameLength, 0));
    for (UCHAR i = 0; i < kSnifferLinkRecords; i++) {
      frames[i][0] = 0x88;
      Address(&frames[i][4], 2, i);
      Address(&frames[i][10], 1, i);
    }
  }
  SnifferStatsContext context;
  std::vector<std::vector<UCHAR>> frames;
};

void Run(benchmark::State& state, bool sniffed) {
  static Sniffer* sniffer = new Sniffer();
  const uint64_t poolBefore = platform::PoolAllocationCount();
  USHORT sequence = 0;
  ULONG link = 0;
  for (auto _ : state) {
    std::vector<UCHAR>& f = sniffer->frames[link];
    if (!sniffed) f[15] ^= 0x80;  // a transmitter outside the table
    // Every frame the next sequence number of its TID: the lost-frame arithmetic runs.
    f[22] = static_cast<UCHAR>(sequence << 4);
    f[23] = static_cast<UCHAR>(sequence >> 4);
    mSmartSnifferEvUpdateSnifferStats(&sniffer->context, f.data(), kFrameLength, 3, 45, 250);
    if (!sniffed) f[15] ^= 0x80;
    if (++link == kSnifferLinkRecords) {
      link = 0;
      sequence++;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["pool_allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(platform::PoolAllocationCount() - poolBefore) / static_cast<double>(state.iterations()));
  state.SetLabel("driver: one received frame through the sniffer, 32 links");
}

void BM_SnifferUpdateSniffedPair(benchmark::State& state) { Run(state, true); }
void BM_SnifferUpdateOtherPair(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_SnifferUpdateSniffedPair);
BENCHMARK(BM_SnifferUpdateOtherPair);

}  // namespace

int main(int argc, char** argv) {
  sched::Reset();
  dbgLogConstruct();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
