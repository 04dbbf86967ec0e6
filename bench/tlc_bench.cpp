// The rate-scaling manager's cost per single transmit result (rsMgrSingleTxComplete) on
// one HT station under a stream of reports like a link's: nine in ten delivered at the
// table's first entry, the rest after one or two retries further down the table. Without
// a search (flush limits out of reach) and with the searches the stream triggers,
// averaged over them; the searches and pool allocations per result are counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/mib_values.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Manager {
  Manager() {
    sched::Reset();
    sched::AdvanceMs(1000);
    s = std::make_unique<LinkQualityService>();
    s->macType = 2;
    s->head.ordTable = mibOrdTblConstruct();
    mibOrdTblInitialize(s->head.ordTable, 2000, "lq bench");
    s->head.regIntTable = mibRegTblConstruct();
    config = platform::ndis::OpenConfiguration(store);
    mibRegTblInitialize(s->head.regIntTable, kMmacRegIntRowCount, config, "lq bench", kMmacRegIntRows);
    TlcThresholds t{3, 8, 15, 70, 85, 85, 5000, 500, 500, 160, 1500, 480, 160, 4500, 400, 1, 3, 1, 2000, 4000, 2};
    AggMgrParams a{};
    a.autoAggregation = 1;
    for (UCHAR& threshold : a.loadThreshold) threshold = 10;
    a.sessionLimit = 10;
    a.holdOff = 3000;
    a.loadWindow = 1000;
    a.blockAckTimeout = 5000;
    rsMgrInit(&s->rsMgr, s.get(), &t, &a);
    for (TlcPeerSettings& peer : s->rsMgr.peers) peer = {kAntennaA | kAntennaB, 0, 0};
    mLinkQualFldConstructor(&station, nullptr);
    PeerControlParams p{0x0FFF, 0xFF, 0xFF, 0, kPeerShortGi20 | kPeerShortGi40 | kPeer40MHz, kPeer2Siso | kPeer2Mimo2};
    rsMgrInitStation(&s->rsMgr, &p, 0, 0, &station);
    const TlcChainRssi rssi{-50, -52, -100, -50};
    rsMgrResetStation(&s->rsMgr, &station, &rssi);
  }
  ~Manager() {
    mibOrdTblFree(s->head.ordTable);
    mibRegTblFree(s->head.regIntTable);
    NdisCloseConfiguration(config);
  }

  // The n-th report of the stream, at the rates of the station's current table.
  TlcTxComplete Report(ULONG n) const {
    TlcTxComplete r{};
    r.tid = 0;
    r.frameCount = 1;
    const ULONG kind = n % 10;
    r.attempts = kind == 9 ? 3 : kind == 8 ? 2 : 1;
    r.status = kind == 9 && (n / 10) % 2 ? 1 : 0;
    r.lqIndex = 0;
    r.generation = static_cast<UCHAR>(station.tableIdentity & 7);
    r.rate = station.table.rates[r.attempts - 1];
    return r;
  }

  std::unique_ptr<LinkQualityService> s;
  TlcStationContext station;
  platform::ndis::ConfigStore store;
  NDIS_HANDLE config = nullptr;
};

void BM_SingleTxComplete(benchmark::State& state) {
  dbgLogConstruct();
  {
    const bool search = state.range(0) != 0;
    Manager m;
    ULONG n = 0;
    ULONG searches = 0;
    const uint64_t allocationsBefore = platform::PoolAllocationCount();
    const auto start = Clock::now();
    for (auto _ : state) {
      if (!search) {
        // Out of reach: the counters are cleared before they could reach a limit.
        m.station.flushLimits = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        m.station.timeTrigger = 0;
        if ((n & 0x3FFF) == 0) tptStatsClearStatstics(&m.station.statistics);
      }
      const TlcTxComplete report = m.Report(n++);
      TlcAddBaDecision decision;
      benchmark::DoNotOptimize(rsMgrSingleTxComplete(&m.s->rsMgr, &report, &m.station, &decision));
      // A counted report leaves the totals non-zero unless a search cleared them.
      const TlcCounts& totals = m.station.statistics.totals;
      if (totals.successes == 0 && totals.failures == 0) searches++;
      // The virtual clock moves as a 1,000-frames-per-second link would.
      if ((n & 7) == 0) sched::AdvanceMs(8);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ns_per_completion"] =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
    state.counters["searches_per_completion"] = searches / iterations;
    state.counters["pool_allocs"] =
        static_cast<double>(platform::PoolAllocationCount() - allocationsBefore) / iterations;
  }
  dbgLogRelease();
}
BENCHMARK(BM_SingleTxComplete)->Arg(0)->Arg(1)->ArgNames({"search"});

}  // namespace

BENCHMARK_MAIN();
