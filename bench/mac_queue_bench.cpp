// The send road of the older generations per MSDU: arrays of 8 and 64 QoS data MSDUs from
// mmacAlMpSendPackets through the access-category rings to a simulated Brisel or Tolvar
// adapter, which delivers each at once, and their completions back to the upper stand-in;
// one HT access point in the station table; A-MSDU off and on. The driver's CPU time and
// the pool allocations are per MSDU; building the MSDUs is outside the measured span.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/flow.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/test_support/send_fixture.h"

namespace {

using lmtest::Fail;

// Link quality is not built: on MAC type 0 this stand-in answers the rate selection with
// the words a real road gives an OFDM 54 Mbit/s station (response and protection at
// 6 Mbit/s), as the station rate record gives them on type 1.
constexpr ULONG kLinkQualityServiceId = 9;
NDIS_STATUS OnRateSelection(MacService* service, FlowContext*, MacEvent* event) {
  if (mibOrdTblGet(service->fp->mib->ordTable, MIB_MAC_TYPE) != 0) return NDIS_STATUS_SUCCESS;
  auto* d = event->length >= sizeof(MmacFragDesc*) ? *static_cast<MmacFragDesc**>(event->data) : nullptr;
  if (!d) return STATUS_UNSUCCESSFUL;
  d->rateWordCopy = d->params.rateWord = 3;
  d->responseRateCode = 13;
  d->protectionRateWord = 13;
  return NDIS_STATUS_SUCCESS;
}

// QoS data MSDUs of TID 0.
struct Msdu : lmtest::Msdu {
  Msdu(NDIS_HANDLE a, ULONG body) : lmtest::Msdu(a, body, lmtest::kAp, 0) {}
};

struct Stack : lmtest::LowerStack {
  Stack(sim::device::Family family, bool amsdu)
      : LowerStack({.program = "mac_queue_bench",
                    .family = family,
                    .resetOnce = true,
                    .registry = [amsdu](platform::ndis::ConfigStore& c) { c.SetInt("AMSDUEnabled", amsdu ? 1 : 0); }}) {
    if (emRegisterHandlerForEvent(context.lowerFp->eventManager, MMAC_EV_TX_RATE_SELECTION, kLinkQualityServiceId,
                                  OnRateSelection) != NDIS_STATUS_SUCCESS)
      Fail("no rate selection");
    OpenDataGate();
    AddAp(true);
  }
};

// The driver's span: the array handed down and run until every MSDU completed. Kept out of
// line so that a profiler can collect this span alone (callgrind --toggle-collect).
__attribute__((noinline)) void DriverSpan(FlowProcessor* fp, PacketQueue* queue, ULONG count) {
  mmacAlMpSendPackets(fp, queue, count);
  for (int ms = 0; ms < 1000 && lmtest::CompletedCount() < count; ms++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

// range(0): family (0 Brisel, 1 Tolvar); range(1): A-MSDU; range(2): MSDUs per array.
void BM_AcSendAndComplete(benchmark::State& state) {
  const auto family = state.range(0) == 0 ? sim::device::Family::Brisel : sim::device::Family::Tolvar;
  const bool amsdu = state.range(1) != 0;
  static Stack* stacks[2][2] = {};
  Stack*& stack = stacks[state.range(0)][amsdu ? 1 : 0];
  if (!stack) stack = new Stack(family, amsdu);
  const ULONG count = static_cast<ULONG>(state.range(2));
  FlowProcessor* fp = stack->context.lowerFp;
  bench::DriverMeter meter(stack->nic.device);
  uint64_t msdus = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Msdu>> batch;
    PacketQueue queue{};
    for (ULONG i = 0; i < count; i++) {
      batch.push_back(std::make_unique<Msdu>(stack->adapter.handle(), 200));
      if (packetQueuePushBack(&queue, &batch.back()->block.head) != NDIS_STATUS_SUCCESS) Fail("queue");
    }
    lmtest::ClearCompleted();
    meter.Start();
    DriverSpan(fp, &queue, count);
    meter.Stop();
    if (lmtest::CompletedCount() != count) {
      std::fprintf(stderr, "mac_queue_bench: %zu of %u MSDUs completed by virtual time %lld\n", lmtest::CompletedCount(),
                   static_cast<unsigned>(count), static_cast<long long>(sched::Now()));
      Fail("an MSDU did not complete");
    }
    msdus += count;
  }
  meter.Report(state, msdus, "send and completion per MSDU");
}
BENCHMARK(BM_AcSendAndComplete)
    ->ArgNames({"tolvar", "amsdu", "msdus"})
    ->ArgsProduct({{0, 1}, {0, 1}, {8, 64}});

}  // namespace

BENCHMARK_MAIN();
