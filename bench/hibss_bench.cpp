// The IBSS connection manager in wlanmp6 linked in under the host: the manager's part of
// starting and joining a network (attempt, the three medium answers, beacon fill and
// completion with the IBSS beacon and join commands down, the associated answer), and a
// peer's beacon on the active record (the record change, with and without the receive
// road before it). Pool allocations per item are counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/air/ibss_peer.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hibss_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

namespace {

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct Stack {
  Stack() {
    sched::Reset();
    std::string error;
    driver = Driver::FromEntry(DriverEntry, &error);
    SimAdapterOptions o;
    o.check_for_hang = false;
    o.keep_records = false;
    o.device_models = [](sim::device::SimAdapter& d) {
      return std::static_pointer_cast<void>(std::make_shared<Models>(d));
    };
    adapter = std::make_unique<SimHostAdapter>(*driver, o);
    adapter->Initialize();
    for (int i = 0; i < 2000; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    fp = static_cast<MiniportAdapterContext*>(adapter->context())->upperFp;
    s = hicnctOf(scGetService(fp->services, kHicnctServiceId));
    for (ULONG service : {6u, 7u, 22u}) emDisableHandlerForEvent(fp->eventManager, HMAC_EV_CLEAR_MEDIUM, service);
    key.ssidLength = 5;
    std::memcpy(key.ssid, "adhoc", 5);
    std::memcpy(key.bssid, kBssid, 6);
  }
  ~Stack() {
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  // The record the policy publishes: heard (`timestamp` non-zero) or to be started.
  void Record(ULONG64 timestamp) {
    IcnctTableLock lock(fp->mib, false);
    UCHAR fresh = 0;
    void* record = nullptr;
    mibBssTblAdd(fp->mib->bssTable, &key, 6, kMibTypeStationPort, &fresh, &record);
    BssDescription* d = icnctDescription(fp->mib->bssTable, record);
    d->key = key;
    d->infrastructureType = kBssInfraIndependent;
    d->channel = 6;
    d->timestamp = timestamp;
    d->createdLocally = timestamp ? 0 : 1;
    d->beaconInterval = 100;
    d->capability = 0x0022;
    d->signal.averaged = 40;
    const uint8_t elements[] = {0, 5, 'a', 'd', 'h', 'o', 'c', 1, 4, 0x82, 0x84, 0x0B, 0x16, 6, 2, 0, 0};
    utilClearIeDesc(&d->ie);
    std::memcpy(d->beacon.body + 12, elements, sizeof(elements));
    d->beacon.length = 12 + sizeof(elements);
    bssIeAppend(&d->ie.lists[IeKindTable[0]], d->beacon.body + 12);
    bssIeAppend(&d->ie.lists[IeKindTable[1]], d->beacon.body + 19);
    bssIeAppend(&d->ie.lists[IeKindTable[6]], d->beacon.body + 25);
  }
  void Post(ULONG id, const void* data = nullptr, ULONG length = 0) { fpStartFlowWithEvent(fp, id, 0, data, length); }
  void Associate() {
    Post(HMAC_EV_ATTEMPT_TO_CONNECT, &key, sizeof(key));
    Post(HMAC_EV_TX_FLUSH_COMPLETE);
    Post(HMAC_EV_SCAN_COMPLETE);
    Post(HMAC_EV_PAN_MEDIUM_CLEAR);
    PhyConfigResponse answer{0, 0};
    StatusEventRecord r{0, &answer, sizeof(answer)};
    Post(HMAC_EV_PHY_CONFIG_RESP, &r, sizeof(r));
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<SimHostAdapter> adapter;
  FlowProcessor* fp = nullptr;
  HicnctService* s = nullptr;
  MibBssKey key{};
};

// Attempt to success, the state put back by hand between items.
void StartOrJoin(benchmark::State& state, ULONG64 timestamp) {
  Stack st;
  st.Record(timestamp);
  // The adapter completes the join's commands on the virtual clock, outside the figure.
  auto settle = [&] {
    for (int i = 0; i < 200; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    st.s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
  };
  // Warm-up: the first attempts fill the framework's block caches and the lookaside lists.
  for (int i = 0; i < 3; i++) {
    st.Associate();
    settle();
  }
  uint64_t pool = 0;
  uint64_t done = 0;
  for (auto _ : state) {
    const uint64_t before = platform::PoolAllocationCount();
    st.Associate();
    pool += platform::PoolAllocationCount() - before;
    done += st.s->state == HMAC_ICNCT_STATE_ASSOCIATED;
    state.PauseTiming();
    settle();
    state.ResumeTiming();
  }
  state.counters["associated"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kAvgIterations);
  state.counters["pool_allocs"] = benchmark::Counter(static_cast<double>(pool), benchmark::Counter::kAvgIterations);
}
void BM_StartNetwork(benchmark::State& state) { StartOrJoin(state, 0); }
void BM_JoinNetwork(benchmark::State& state) { StartOrJoin(state, 5000); }
BENCHMARK(BM_StartNetwork);
BENCHMARK(BM_JoinNetwork);

// A peer's beacon that changed the active record: the manager's handler alone.
void BM_ActiveRecordChanged(benchmark::State& state) {
  Stack st;
  st.Record(5000);
  st.Associate();
  const uint64_t pool = platform::PoolAllocationCount();
  for (auto _ : state) st.Post(HMAC_EV_BSS_ENTRY_CHANGED, &st.key, sizeof(st.key));
  state.counters["pool_allocs"] =
      benchmark::Counter(static_cast<double>(platform::PoolAllocationCount() - pool), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ActiveRecordChanged);

// The same beacon through the receive road: the table's update first.
void BM_PeerBeaconThroughReceive(benchmark::State& state) {
  Stack st;
  st.Record(5000);
  st.Associate();
  sim::air::IbssPeerConfig c;
  c.address = {0x02, 0xAA, 0, 0, 0, 1};
  std::memcpy(c.bssid.data(), kBssid, 6);
  c.ssid = "adhoc";
  sim::air::IbssPeer peer(c);
  std::vector<uint8_t> frames[2];
  frames[0] = peer.BeaconFrame();
  frames[1] = frames[0];
  frames[1][24] ^= 1;  // a new time stamp
  static HmfmRxInfo info{};
  info.signal = 50;
  info.channel = 6;
  info.phyFlags = 1;
  uint64_t i = 0;
  const uint64_t pool = platform::PoolAllocationCount();
  for (auto _ : state) {
    auto& f = frames[i++ & 1];
    RxMgmtFrameRecord r{&info, f.data(), static_cast<ULONG>(f.size())};
    st.Post(HMAC_EV_RX_MGMT_FRAME, &r, sizeof(r));
  }
  state.counters["pool_allocs"] =
      benchmark::Counter(static_cast<double>(platform::PoolAllocationCount() - pool), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PeerBeaconThroughReceive);

}  // namespace

BENCHMARK_MAIN();
