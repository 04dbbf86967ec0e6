// The lower MAC's entries per event: a received frame's upcall becoming one lower flow,
// a notification's upcall (lower flow and report up), an OID request routed to its
// subscriber and the check for hang, on a lower MAC built over the simulated adapter.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

// The upper MAC is not measured here; the virtual time of the NIC set-up report is kept.
namespace {
int64_t g_setupCompleteAt = -1;  // virtual ticks; -1 until reported
}
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID, ULONG) {
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE && g_setupCompleteAt < 0) g_setupCompleteAt = sched::Now();
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<MiniportAdapterContext*>(c)->alon; }

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
// The upper MAC is not built: a flow processor of its own stands for it (only its address
// is used, to reach the upper MAC's entries below).
FlowProcessor* UpperStandIn(MiniportAdapterContext*) {
  static FlowProcessor upper{};
  return &upper;
}
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

NDIS_STATUS Answer(MacService*, FlowContext*, MacEvent* event) {
  auto* request = static_cast<OidEventRequest*>(event->data);
  *request->bytesWritten = 4;
  return NDIS_STATUS_SUCCESS;
}

// A lower MAC on an adapter of the family (CalvexB unless told) for the length of one
// benchmark; the clock starts at 0 with the initialisation.
class LowerMac {
 public:
  explicit LowerMac(sim::device::Family family = sim::device::Family::CalvexB) {
    sched::Reset();
    g_setupCompleteAt = -1;
    // Driver-wide words of the hardware layer: each adapter starts from a fresh driver.
    DbgFlags = 0;
    AlonChipStep = 0;
    platform::ndis::SetBusAddressBase(0x10000000ull);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, UpperStandIn, SetLower};
    mmacAlSetAdapterAccess(&access);
    nic_ = std::make_unique<sim::ucode::SimNic>(family);
    platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    context_.adapterHandle = adapter_.handle();
    platform::ndis::ResourceList resources(adapter_.handle());
    ok_ = mmacAlMpInitialize(&context_, config_, resources.get()) == NDIS_STATUS_SUCCESS;
  }
  ~LowerMac() {
    if (ok_) {
      mmacAlMpHalt(context_.lowerFp);
      mmacAlMpCleanup(context_.lowerFp);
      mmacAlMpDestroy(context_.lowerFp);
    }
    NdisCloseConfiguration(config_);
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    nic_.reset();
    sched::RunPending();
    dbgLogRelease();
  }
  bool ok() const { return ok_; }
  FlowProcessor* fp() { return context_.lowerFp; }
  sim::device::SimAdapter& device() { return nic_->device; }

 private:
  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> nic_;
  NDIS_HANDLE config_ = nullptr;
  MiniportAdapterContext context_;
  bool ok_ = false;
};

void BM_ReceiveUpcall(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  UCHAR packet[64] = {0xC3};
  AlonRxIndication indication{0, nullptr, packet, sizeof(packet), 0};
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    mmacAlCbReceiveComplete(mac.fp(), &indication);
    benchmark::DoNotOptimize(indication.returnNow);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: receive upcall");
}
BENCHMARK(BM_ReceiveUpcall);

void BM_NotificationUpcall(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  UCHAR packet[64] = {static_cast<UCHAR>(state.range(0))};
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) mmacAlCbNotification(mac.fp(), packet, sizeof(packet));
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: notification upcall");
}
// 0x90 is routed to a lower event; 0x82 only goes up.
BENCHMARK(BM_NotificationUpcall)->Arg(0x90)->Arg(0x82);

void BM_OidRequest(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  emRegisterHandlerForEvent(mac.fp()->eventManager, MMAC_EV_OID_GEN_STATISTICS, 3, Answer);
  emRegisterHandlerForEvent(mac.fp()->eventManager, MMAC_EV_OID_MMAC_GENERIC_DEBUG, 3, Answer);
  // The first row of the map, and the last one (the search walks the whole table).
  const ULONG oid = state.range(0) ? OID_VOKRA_MMAC_GENERIC_DEBUG : OID_DOT11_POWER_MGMT_REQUEST;
  if (!state.range(0)) emRegisterHandlerForEvent(mac.fp()->eventManager, MMAC_EV_OID_DOT11_POWER_MGMT_REQUEST, 3, Answer);
  UCHAR buffer[8];
  ULONG written = 0, needed = 0;
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    NDIS_STATUS status = mmacAlMpQueryInformation(mac.fp(), oid, buffer, sizeof(buffer), &written, &needed);
    benchmark::DoNotOptimize(status);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: OID query");
}
BENCHMARK(BM_OidRequest)->Arg(0)->Arg(1);

// The NDIS check for hang on a running NIC: the hang-check and status flows of the system
// service (watchdog on: the NIC status and the receive-progress register are read).
void BM_CheckForHang(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  mibOrdTblSet(mac.fp()->mib->ordTable, 1448, 1);  // MIB_WATCHDOG_ENABLED
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) benchmark::DoNotOptimize(mmacAlMpCheckForHang(mac.fp()));
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: check for hang");
}
BENCHMARK(BM_CheckForHang);

// A running NIC over virtual time with the binding's check for hang every 2 s: the driver's
// CPU and pool allocations per virtual second (the timers and DPCs that fall due included).
void BM_CheckForHangPerVirtualSecond(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  mibOrdTblSet(mac.fp()->mib->ordTable, 1448, 1);  // MIB_WATCHDOG_ENABLED
  bench::DriverMeter meter(mac.device());
  uint64_t seconds = 0;
  bool hung = false;
  meter.Start();
  for (auto _ : state) {
    sched::AdvanceUs(2000000);
    sched::RunPending();
    hung |= mmacAlMpCheckForHang(mac.fp()) != 0;
    seconds += 2;
  }
  meter.Stop();
  if (hung) state.SkipWithError("a running NIC was reported hung");
  meter.Report(state, seconds, "driver: one virtual second, check for hang every 2 s");
}
BENCHMARK(BM_CheckForHangPerVirtualSecond);

// Virtual time from mmacAlMpInitialize to NIC set-up complete, per family (the clock runs
// in 100 us steps after the initialisation returns).
void BM_VirtualTimeToSetupComplete(benchmark::State& state) {
  const auto family = static_cast<sim::device::Family>(state.range(0));
  double virtualUs = 0, initUs = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    LowerMac mac(family);
    if (!mac.ok()) {
      state.SkipWithError("construction failed");
      return;
    }
    initUs += static_cast<double>(sched::Now()) / sched::kTicksPerUs;
    for (int step = 0; step < 5000 && g_setupCompleteAt < 0; step++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    if (g_setupCompleteAt < 0) {
      state.SkipWithError("no set-up complete within 500 ms");
      return;
    }
    virtualUs += static_cast<double>(g_setupCompleteAt) / sched::kTicksPerUs;
    runs++;
  }
  state.counters["virtual_us"] = virtualUs / static_cast<double>(runs);
  state.counters["init_return_us"] = initUs / static_cast<double>(runs);
  state.SetLabel(sim::device::FamilyName(family));
}
BENCHMARK(BM_VirtualTimeToSetupComplete)
    ->DenseRange(static_cast<int>(sim::device::Family::Brisel), static_cast<int>(sim::device::Family::CalvexC))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
