// The upper link-quality service's cost per received beacon, on a running wlanmp6 (linked
// in, under the host) whose BSS table is full (512 entries): the beacon's entry is found,
// its RSSI, SNR and signal quality are kept, its expected rate and throughput recomputed,
// and the priority update is posted; for a non-active entry and for the active one (its
// RSSI through the 50-sample window, its rate only once per refresh period).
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
#include "win_driver/upper_mac/aux/hlinkq_internal.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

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
UCHAR gErp[3] = {42, 1, 0};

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
    service = scGetService(context->upperFp->services, kLinkQualServiceId);
    handler = HandlerOf(HMAC_EV_RX_MGMT_FRAME);
    Mib* mib = context->upperFp->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    for (ULONG i = 0; i < kMibBssMaxRecords; i++) {
      MibBssKey key{};
      key.bssid[0] = 0x02;
      key.bssid[4] = static_cast<UCHAR>(i >> 8);
      key.bssid[5] = static_cast<UCHAR>(i);
      key.ssidLength = 3;
      std::memcpy(key.ssid, "net", 3);
      UCHAR isNew = 0;
      void* record = nullptr;
      if (mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &isNew, &record) != NDIS_STATUS_SUCCESS) continue;
      auto* e = static_cast<BssDescription*>(record);
      e->key = key;
      e->channel = 6;
      e->infrastructureType = 1;
      e->ofdmClass = 1;
      e->beaconInterval = 100;
      bssIeAppend(&e->ie.lists[kIeListSupportedRates], gRates);
      bssIeAppend(&e->ie.lists[kIeListOfId[42]], gErp);
      if (i == 0) first = key;
      entries++;
    }
    mibBssTblSetActive(mib->bssTable, &first);
    imibReleaseTblLock(mib, &lock);
  }
  ~Running() {
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  EventHandler HandlerOf(ULONG event) {
    for (EventSubscription* s = context->upperFp->eventManager->subscriptions[event]; s; s = s->next)
      if (s->serviceId == kLinkQualServiceId) return s->handler;
    return nullptr;
  }
  // The event through the service's handler, in a flow of its own.
  void Call(EventHandler h, ULONG event, void* data, ULONG length) {
    FlowProcessor* fp = context->upperFp;
    fpEnterFlow(fp);
    FlowContext* flow = cfConstruct(fp);
    MacEvent e{event, 0, data, length, nullptr};
    h(service, flow, &e);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    fpLeaveFlow(fp);
  }
  // One beacon from entry `index`.
  void Beacon(ULONG index, UCHAR signal) {
    UCHAR frame[24] = {0x80};
    frame[16] = 0x02;
    frame[20] = static_cast<UCHAR>(index >> 8);
    frame[21] = static_cast<UCHAR>(index);
    HmfmRxInfo info{};
    info.signal = signal;
    info.channel = 6;
    info.phyFlags = 1;
    RxMgmtFrameRecord record{&info, frame, sizeof(frame)};
    Call(handler, HMAC_EV_RX_MGMT_FRAME, &record, sizeof(record));
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<HostAdapter> adapter;
  MiniportAdapterContext* context = nullptr;
  MacService* service = nullptr;
  EventHandler handler = nullptr;
  MibBssKey first{};
  ULONG entries = 0;
};

void Beacons(benchmark::State& state, bool active) {
  Running r;
  if (!r.handler || r.entries != kMibBssMaxRecords) {
    state.SkipWithError("no link-quality service or table not full");
    return;
  }
  if (active) r.Call(r.HandlerOf(HMAC_EV_ASSOCIATION_SUCCESS), HMAC_EV_ASSOCIATION_SUCCESS, nullptr, 0);
  ULONG i = 0;
  const uint64_t before = platform::PoolAllocationCount();
  for (auto _ : state) {
    r.Beacon(active ? 0 : 1 + (i % (kMibBssMaxRecords - 1)), static_cast<UCHAR>(40 + (i & 15)));
    i++;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pool_allocs/beacon"] = static_cast<double>(platform::PoolAllocationCount() - before) / n;
}

void BM_LinkQualityBeaconOtherBss(benchmark::State& state) { Beacons(state, false); }
void BM_LinkQualityBeaconActiveBss(benchmark::State& state) { Beacons(state, true); }
BENCHMARK(BM_LinkQualityBeaconOtherBss)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LinkQualityBeaconActiveBss)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
