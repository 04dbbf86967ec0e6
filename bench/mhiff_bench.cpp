// Per-frame host-command translation: the transmit command and its check on the
// transmit path, the transmit response and the received-frame notification on the DPC.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "win_driver/hardware/mhiff.h"

namespace {

// Times four host-command translations one at a time on fixed stack or vector buffers. Inputs are
// prepared before the timed loop and reused on every pass, so the figures cover the conversion
// itself, with its data already in cache.
void BM_TolvarTxCommandBuild(benchmark::State& state) {
  TxCommandParams t{};
  t.frameLength = 1500;
  t.txFlags = 1u << 3;
  t.rateWord = 0x4000 | 0x0D;
  UCHAR wire[56];
  for (auto _ : state) {
    mhiffBuildTolvarTxCommand(&t, wire, sizeof(wire));
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_TolvarTxCommandBuild);

void BM_CalvexTxCommandCheck(benchmark::State& state) {
  RxOnParams rxOn{};
  rxOn.flags = 0x5;
  TxCommandParams t{};
  t.txFlags = 1u << 3;
  t.rateWord = 0x4000 | 0x0D;
  UCHAR wire[56] = {};
  // The check reads a command made by the Calvex builder from the same parameters, so it walks
  // filled-in fields instead of the zeroed array.
  mhiffBuildCalvexTxCommand(&t, wire, sizeof(wire));
  UCHAR header[26] = {0x08, 0x01, 0, 0, 0x02};
  MhiffTxCheckArgument argument = {&rxOn, header};
  ULONG send = 1;
  for (auto _ : state) benchmark::DoNotOptimize(mhiffCheckCalvexTxCommand(wire, &argument, &send));
}
BENCHMARK(BM_CalvexTxCommandCheck);

void BM_CalvexTxResponseParse(benchmark::State& state) {
  std::vector<UCHAR> payload(38, 0);
  payload[0] = 1;
  payload[32] = 1;
  TxResSpecifics result;
  for (auto _ : state) {
    mhiffBuildCalvexTxResSpecifics(payload.data(), &result, static_cast<USHORT>(payload.size()));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CalvexTxResponseParse);

void BM_TolvarRxFrameParse(benchmark::State& state) {
  std::vector<UCHAR> payload(60 + 1500 + 4, 0);
  // The frame length goes in low byte first: 1500 is 0x05DC, so byte 56 holds 0xDC and byte 57
  // holds 0x05. The payload is 60 + 1500 + 4 = 1564 bytes.
  payload[56] = 1500 & 0xFF;
  payload[57] = 1500 >> 8;
  RxFrameInfo frame{};
  for (auto _ : state) {
    mhiffBuildTolvarRxFrameNotification(payload.data(), &frame, static_cast<USHORT>(payload.size()));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_TolvarRxFrameParse);

}  // namespace

BENCHMARK_MAIN();
