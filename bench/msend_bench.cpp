// The send road per MSDU: arrays of 1, 8 and 64 data MSDUs from mmacAlMpSendPackets through
// the scheduler to the simulated adapter, which delivers each at once, and their
// completions back to the upper stand-in; to one access point, or spread over 32 stations
// of the station table (the access point and 31 peers). The
// driver's CPU time and the pool allocations are per MSDU; building the MSDUs is outside
// the measured span.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "win_driver/lower_mac/link_quality/tlc.h"
#include "bench/driver_meter.h"
#include "platform/sched/sched.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/test_support/send_fixture.h"

namespace {

using lmtest::Fail;
using lmtest::kAp;
using lmtest::Msdu;

struct Stack : lmtest::LowerStack {
  Stack() : LowerStack({.program = "msend_bench"}) {
    // Only MAC types 2 and 3 fetch data from the TID contexts.
    mibOrdTblSet(mib()->ordTable, MIB_MAC_TYPE, 2);
    OpenDataGate();
    AddAp();
    // Further stations, each with its rate record, up to 32 or what the table holds
    // (16 slots on this chip generation, the broadcast records among them).
    Mib* m = mib();
    MibLockRequest request{};
    request.staTable = m->staTable;
    imibAquireTblLock(m, &request, 1, "bench");
    std::memcpy(peers[0], kAp, 6);
    held = 1;
    for (UCHAR n = 1; n < kStations; n++) {
      UCHAR* peer = peers[n];
      std::memcpy(peer, kAp, 6);
      peer[5] = static_cast<UCHAR>(0x60 + n);
      UCHAR isNew = 0, index = 0;
      void* record = nullptr;
      void* field = nullptr;
      if (mibStaTblAdd(m->staTable, peer, 0, 0, &isNew, &record, &index) != NDIS_STATUS_SUCCESS || !record) break;
      if (mibStaTblGetFld(m->staTable, kMmacStaFieldRate, record, &field) != NDIS_STATUS_SUCCESS || !field)
        Fail("no rate record for a peer");
      *mLinkQualCommitRecord(field) = {0, 0, 3, 13};
      held++;
    }
    imibReleaseTblLock(m, &request, 1, "bench");
  }
  static constexpr UCHAR kStations = 32;
  UCHAR peers[kStations][6] = {};
  ULONG held = 0;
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

void BM_SendAndComplete(benchmark::State& state) {
  static Stack* stack = new Stack();
  const ULONG count = static_cast<ULONG>(state.range(0));
  const ULONG stations = std::min(static_cast<ULONG>(state.range(1)), stack->held);
  state.counters["stations"] = stations;
  FlowProcessor* fp = stack->context.lowerFp;
  bench::DriverMeter meter(stack->nic.device);
  uint64_t msdus = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Msdu>> batch;
    PacketQueue queue{};
    for (ULONG i = 0; i < count; i++) {
      batch.push_back(std::make_unique<Msdu>(stack->adapter.handle(), 1500, stack->peers[i % stations]));
      if (packetQueuePushBack(&queue, &batch.back()->block.head) != NDIS_STATUS_SUCCESS) Fail("queue");
    }
    lmtest::ClearCompleted();
    meter.Start();
    DriverSpan(fp, &queue, count);
    meter.Stop();
    if (lmtest::CompletedCount() != count) Fail("an MSDU did not complete");
    msdus += count;
  }
  meter.Report(state, msdus, "send and completion per MSDU");
}
BENCHMARK(BM_SendAndComplete)->ArgsProduct({{1, 8, 64}, {1, 32}})->ArgNames({"msdus", "stations"});

}  // namespace

BENCHMARK_MAIN();
