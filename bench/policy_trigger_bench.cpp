// The policy's 200 ms roam-trigger tick on a running wlanmp6 under the host, associated to
// one BSS: a quiet tick (no trigger) and a tick that raises the RSSI trigger and feeds the
// roaming machine, both inside one flow of the upper MAC; the tick's pool allocations.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "platform/kernel/kernel.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/miniport/ndis60/adapter.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"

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

struct Associated {
  Associated() {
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
    Mib* mib = context->upperFp->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    MibBssKey key{};
    key.bssid[0] = 0x02;
    key.bssid[5] = 1;
    key.ssidLength = 3;
    std::memcpy(key.ssid, "net", 3);
    UCHAR isNew = 0;
    void* record = nullptr;
    mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &isNew, &record);
    entry = static_cast<BssDescription*>(record);
    entry->key = key;
    entry->infrastructureType = 1;
    entry->ofdmClass = 1;
    entry->rssi = -50;
    entry->criterion[MATCHING_ESTIMATED_TX_RATE] = 54;
    bssIeAppend(&entry->ie.lists[kIeListSupportedRates], gRates);
    mibBssTblSetActive(mib->bssTable, &key);
    imibReleaseTblLock(mib, &lock);
    p->state = POLICY_MANAGER_POLICY_APPLIED;
  }
  ~Associated() {
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<HostAdapter> adapter;
  MiniportAdapterContext* context = nullptr;
  HmacPolicyService* p = nullptr;
  BssDescription* entry = nullptr;
};

void Tick(benchmark::State& state, LONG rssi) {
  Associated a;
  a.entry->rssi = rssi;
  FlowProcessor* fp = a.context->upperFp;
  fpEnterFlow(fp);
  FlowContext* flow = cfConstruct(fp);
  MacEvent event{HMAC_EV_ROAM_TRIGGER_TIMER, 0, nullptr, 0, nullptr};
  // The first tick after association takes the error-rate baselines; time the later ones.
  a.p->m.perFirstTick = 1;
  hPolicyRoamTriggerTimerEvent(&a.p->head, flow, &event);
  cfPumpTheEventQueue(flow);
  const uint64_t before = platform::PoolAllocationCount();
  for (auto _ : state) {
    hPolicyRoamTriggerTimerEvent(&a.p->head, flow, &event);
    cfPumpTheEventQueue(flow);
    benchmark::DoNotOptimize(a.p->roamTriggerFlags);
  }
  state.counters["pool_allocs/tick"] =
      static_cast<double>(platform::PoolAllocationCount() - before) / static_cast<double>(state.iterations());
  state.counters["flags"] = a.p->roamTriggerFlags;
  cfDestruct(flow);
  fpLeaveFlow(fp);
}

void BM_RoamTriggerTickQuiet(benchmark::State& state) { Tick(state, -50); }
void BM_RoamTriggerTickRssi(benchmark::State& state) { Tick(state, -80); }

}  // namespace

BENCHMARK(BM_RoamTriggerTickQuiet);
BENCHMARK(BM_RoamTriggerTickRssi);
BENCHMARK_MAIN();
