// MAC type 0's rate scaling per frame and per result, in a Brisel lower MAC over the
// simulated adapter with the access point in its station table: the rate selection of a
// QoS data MSDU (mRateScaleTxRateSelection: calculator, masks, rate word, control rates,
// retry limits, protection) and the transmit result of one (mLinkQualBriselEvTxComplete:
// the walk through the rate-scaling table, the decision, the air time and statistics),
// nine in ten delivered at once and the rest after two retries. Driver CPU only (nothing
// of the model runs in the loop); the pool allocations per item are counted.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/sched/sched.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/test_support/send_fixture.h"

namespace {

constexpr ULONG kLoopEvent = kMmacEventIdCount - 1;  // the tests' own id
constexpr ULONG kLinkQualityServiceId = 9;

struct Stack : lmtest::LowerStack {
  Stack() : LowerStack({.program = "mrs_bench", .family = sim::device::Family::Brisel}) {
    OpenDataGate();
    AddAp();
    // The BSS's rates: 1, 2, 5.5 and 11 basic, every OFDM rate.
    mibOrdTblSet(mib()->ordTable, MIB_OPERATIONAL_RATES, 0x00FF0F00);
    lq = reinterpret_cast<LinkQualityService*>(context.lowerFp->services->slots[kLinkQualityServiceId - 1]);
  }
  LinkQualityService* lq = nullptr;
};

// A QoS data MPDU of 1,500 bytes to the access point, and its completion record.
struct Frame {
  Frame() {
    d.txCommandLength = 48;
    d.commandLength = 48 + 26;
    d.macHeaderLength = 26;
    d.params.txFlags = kTxFlagAck;
    d.packet = &packet;
    d.nominalLength = 1500;
    UCHAR* header = d.command + d.txCommandLength;
    header[0] = 0x88;
    header[1] = 0x01;
    std::memcpy(header + 4, lmtest::kAp, 6);
    record.descriptor = &d;
    record.result = &result;
    record.status = NDIS_STATUS_SUCCESS;
    std::memcpy(&record.receiverLow, lmtest::kAp, 4);
    std::memcpy(&record.receiverHigh, lmtest::kAp + 4, 2);
    result.frameCount = 1;
    event = MacEvent{MMAC_EV_TX_COMPLETE, 0, &record, sizeof(record), nullptr};
  }
  MmacFragDesc d{};
  MacPacket packet{};
  TxResult result{};
  MmacTxCompleteRecord record{};
  MacEvent event{};
};

Stack* g_stack;
int g_kind;  // 0 selection, 1 completion

NDIS_STATUS Loop(MacService* service, FlowContext* flow, MacEvent* event) {
  auto& state = *static_cast<benchmark::State*>(*static_cast<void* const*>(event->data));
  LinkQualityService* s = reinterpret_cast<LinkQualityService*>(service);
  Frame frame;
  ULONG n = 0;
  for (auto _ : state) {
    if (g_kind == 0) {
      frame.d.params.txFlags = kTxFlagAck;
      benchmark::DoNotOptimize(mRateScaleTxRateSelection(&s->rateScale, flow, &frame.d));
    } else {
      const bool retried = (n++ % 10) == 9;
      frame.d.params.rateWord = 3;  // the command's rate: 54 Mbit/s
      frame.result.rateWord = 3;
      frame.result.retryWord = retried ? 2 : 0;
      frame.result.firstStatus = 1;
      benchmark::DoNotOptimize(mLinkQualBriselEvTxComplete(service, flow, &frame.event));
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Warm(MacService* service, FlowContext* flow, MacEvent*) {
  Frame frame;
  return mRateScaleTxRateSelection(&reinterpret_cast<LinkQualityService*>(service)->rateScale, flow, &frame.d);
}

void Run(benchmark::State& state, int kind, const char* label) {
  g_kind = kind;
  const uint64_t before = platform::PoolAllocationCount();
  benchmark::State* self = &state;
  fpStartFlowWithEvent(g_stack->context.lowerFp, kLoopEvent, 0, &self, sizeof(self));
  state.SetItemsProcessed(state.iterations());
  state.counters["pool_allocs_per_item"] = benchmark::Counter(
      static_cast<double>(platform::PoolAllocationCount() - before) / static_cast<double>(state.iterations()));
  state.SetLabel(label);
}

void BM_BriselRateSelection(benchmark::State& state) { Run(state, 0, "driver: one frame's rates"); }
void BM_BriselTxComplete(benchmark::State& state) { Run(state, 1, "driver: one frame's result"); }
BENCHMARK(BM_BriselRateSelection);
BENCHMARK(BM_BriselTxComplete);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_stack = new Stack();
  // The calculator is made by the first frame, before any measured one.
  emRegisterHandlerForEvent(g_stack->context.lowerFp->eventManager, kLoopEvent, kLinkQualityServiceId, Warm);
  fpStartFlowWithEvent(g_stack->context.lowerFp, kLoopEvent, 0, nullptr, 0);
  if (emRegisterHandlerForEvent(g_stack->context.lowerFp->eventManager, kLoopEvent, kLinkQualityServiceId, Loop) !=
      NDIS_STATUS_SUCCESS)
    lmtest::Fail("no loop event");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
