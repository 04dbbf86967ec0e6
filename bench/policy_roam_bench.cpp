// The roaming machine's best-candidate walk over a full upper BSS table (as many records as
// it takes, "entries"), on a running wlanmp6 under the host: the first selection (no
// current entry) and a roam check (the active entry as the current one), each under the
// policy lock with the BSS table, as the machine's actions take them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/kernel/kernel.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/miniport/ndis60/adapter.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

using namespace platform::ndis;
using namespace platform::ndis::host;

namespace {

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

UCHAR gRates[10] = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};

struct Running {
  Running() {
    sched::Reset();
    std::string error;
    driver = Driver::FromEntry(DriverEntry, &error);
    AdapterOptions o;
    o.check_for_hang = false;
    o.keep_records = false;
    o.device_models = [](sim::device::SimAdapter& d) {
      return std::static_pointer_cast<void>(std::make_shared<Models>(d));
    };
    adapter = std::make_unique<HostAdapter>(*driver, o);
    adapter->Initialize();
    for (int i = 0; i < 2000; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    context = static_cast<MiniportAdapterContext*>(adapter->context());
    p = policyOf(scGetService(context->upperFp->services, kPolicyServiceId));
    ActivePolicy a;
    prvhPolicyInitUndefActivePolicy(&a);
    a.flags = 0;
    a.ssidLength = 3;
    std::memcpy(a.ssid, "net", 3);
    mibOrdVarLenTblSetLocked(context->upperFp->mib, MIB_VL_CONNECTION_POLICY, sizeof(a), &a);
    Fill();
  }
  ~Running() {
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  // As many entries as the table takes.
  void Fill() {
    Mib* mib = context->upperFp->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    for (ULONG i = 0; i < kMibBssMaxRecords; i++) {
      MibBssKey key{};
      key.bssid[0] = 0x02;
      key.bssid[4] = static_cast<UCHAR>(i >> 8);
      key.bssid[5] = static_cast<UCHAR>(i);
      key.band = i & 1;
      key.ssidLength = 3;
      std::memcpy(key.ssid, i % 4 == 3 ? "oth" : "net", 3);
      UCHAR isNew = 0;
      void* record = nullptr;
      if (mibBssTblAdd(mib->bssTable, &key, (i & 1) ? 36 : 6, kMibTypeStationPort, &isNew, &record) !=
          NDIS_STATUS_SUCCESS)
        continue;
      auto* e = static_cast<BssDescription*>(record);
      e->key = key;
      e->infrastructureType = 1;
      e->ofdmClass = 1 + (i % 2);
      e->rssi = -40 - static_cast<LONG>(i % 50);
      bssIeAppend(&e->ie.lists[kIeListSupportedRates], gRates);
      entries++;
    }
    imibReleaseTblLock(mib, &lock);
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<HostAdapter> adapter;
  MiniportAdapterContext* context = nullptr;
  HmacPolicyService* p = nullptr;
  ULONG entries = 0;
};

void BestCandidate(benchmark::State& state, bool roam) {
  Running r;
  MibBssKey key{};
  LONG best = -1;
  prvhPolicyMatchAndRankAll(r.p, nullptr, &key, &best);
  const BssDescription* current = nullptr;
  if (roam) {
    PolicyLocks locks(r.p, true, true, false);
    mibBssTblSetActive(r.p->bssTable, &key);
    current = static_cast<const BssDescription*>(mibBssTblGetActive(r.p->bssTable));
  }
  const uint64_t before = platform::PoolAllocationCount();
  bool found = false;
  for (auto _ : state) {
    PolicyLocks locks(r.p, true, true, false);
    found = hPolicyGetBestCandidateFromBssTable(r.p, current, &key, &best);
    benchmark::DoNotOptimize(best);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entries"] = r.entries;
  state.counters["pool_allocs/pass"] = static_cast<double>(platform::PoolAllocationCount() - before) / n;
  state.counters["ns/entry"] =
      benchmark::Counter(static_cast<double>(r.entries) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (!found && !roam) state.SkipWithError("no candidate");
}

void BM_BestCandidateFirstSelection(benchmark::State& state) { BestCandidate(state, false); }
void BM_BestCandidateRoamCheck(benchmark::State& state) { BestCandidate(state, true); }
BENCHMARK(BM_BestCandidateFirstSelection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BestCandidateRoamCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
