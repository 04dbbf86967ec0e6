// The NDIS host's own costs, so that later figures of a driver under the host can take
// them out: a send and its completion, an indication and its return, and one
// scatter-gather list (built, mapped into the bus space, delivered, freed). The miniport
// here does nothing but the NDIS calls, so the time measured is the host's and the
// stand-in's.
#include <benchmark/benchmark.h>

#include "platform/ndis/host/host.h"
#include "sim/host/sim_host_adapter.h"

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

namespace {

// The adapter context: Initialize registers its address with NDIS, which hands it back as the
// first argument of Halt and Send. The one receive list lives as long as the adapter and is
// indicated again and again.
struct BenchMiniport {
  NDIS_HANDLE handle;
  NDIS_HANDLE pool;
  NET_BUFFER_LIST* rx;
  MDL* rx_mdl;
  // rx_mdl describes these bytes in place, so the structure has to outlive the MDL.
  uint8_t rx_bytes[1500];
};
// Set by Initialize so that the benchmarks can call NDIS as the miniport would. It is valid only
// while a Running exists, since Halt deletes the object.
BenchMiniport* g_mp;
NDIS_HANDLE g_driver;

NDIS_STATUS Initialize(NDIS_HANDLE handle, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS*) {
  auto* m = new BenchMiniport{};
  m->handle = handle;
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
  a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                     sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
  a.RegistrationAttributes.MiniportAdapterContext = m;
  NdisMSetMiniportAttributes(handle, &a);
  // The attributes are a union, so the registration part is cleared before the general part is
  // filled. Registration goes first because it carries the adapter context.
  a = {};
  a.GeneralAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 1,
                                sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)};
  NdisMSetMiniportAttributes(handle, &a);
  NET_BUFFER_LIST_POOL_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof p};
  p.fAllocateNetBuffer = TRUE;
  p.PoolTag = PoolTag("BnRx");
  m->pool = NdisAllocateNetBufferListPool(handle, &p);
  m->rx_mdl = NdisAllocateMdl(handle, m->rx_bytes, sizeof m->rx_bytes);
  // One list with one net buffer that covers all 1500 bytes from offset 0. No receive benchmark
  // has to allocate after this.
  m->rx = NdisAllocateNetBufferAndNetBufferList(m->pool, 0, 0, m->rx_mdl, 0, sizeof m->rx_bytes);
  m->rx->SourceHandle = handle;
  g_mp = m;
  return NDIS_STATUS_SUCCESS;
}
// Frees in dependency order: the list before the MDL and pool it uses, and the context last
// because the MDL describes memory inside it.
void Halt(NDIS_HANDLE c, NDIS_HALT_ACTION) {
  auto* m = static_cast<BenchMiniport*>(c);
  NdisFreeNetBufferList(m->rx);
  NdisFreeMdl(m->rx_mdl);
  NdisFreeNetBufferListPool(m->pool);
  delete m;
}
void Unload(PDRIVER_OBJECT) { NdisMDeregisterMiniportDriver(g_driver); }
NDIS_STATUS Pause(NDIS_HANDLE, NDIS_MINIPORT_PAUSE_PARAMETERS*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Restart(NDIS_HANDLE, NDIS_MINIPORT_RESTART_PARAMETERS*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Oid(NDIS_HANDLE, NDIS_OID_REQUEST*) { return NDIS_STATUS_NOT_SUPPORTED; }
// Completes the whole chain before returning, so no send is ever outstanding here. The
// dispatch-level flag is translated because send and completion flags are separate sets.
void Send(NDIS_HANDLE c, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, ULONG flags) {
  NdisMSendNetBufferListsComplete(static_cast<BenchMiniport*>(c)->handle, chain,
                                  flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}
// Nothing to free or repost: the list stays the miniport's own and is released in Halt.
void Return(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}
BOOLEAN Hang(NDIS_HANDLE) { return FALSE; }
NDIS_STATUS Reset(NDIS_HANDLE, BOOLEAN*) { return NDIS_STATUS_SUCCESS; }
void PnP(NDIS_HANDLE, NET_DEVICE_PNP_EVENT*) {}
void Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

NTSTATUS BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS ch{};
  ch.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
  ch.MajorNdisVersion = NDIS_MINIPORT_MAJOR_VERSION;
  ch.MinorNdisVersion = NDIS_MINIPORT_MINOR_VERSION;
  ch.InitializeHandlerEx = Initialize;
  ch.HaltHandlerEx = Halt;
  ch.UnloadHandler = Unload;
  ch.PauseHandler = Pause;
  ch.RestartHandler = Restart;
  ch.OidRequestHandler = Oid;
  ch.SendNetBufferListsHandler = Send;
  ch.ReturnNetBufferListsHandler = Return;
  ch.CheckForHangHandlerEx = Hang;
  ch.ResetHandlerEx = Reset;
  ch.DevicePnPEventNotifyHandler = PnP;
  ch.ShutdownHandlerEx = Shutdown;
  return NdisMRegisterMiniportDriver(driver, path, nullptr, &ch, &g_driver);
}

// One running adapter of the bench miniport for the duration of a benchmark.
struct Running {
  Running() {
    sched::Reset(sched::Mode::Virtual);
    driver = Driver::FromEntry(BenchDriverEntry, nullptr);
    SimAdapterOptions o;
    o.check_for_hang = false;
    o.keep_records = false;
    adapter = std::make_unique<SimHostAdapter>(*driver, o);
    adapter->Initialize();
    adapter->Restart();
  }
  // The adapter is halted and destroyed before the driver unloads, because it was built on that
  // driver and Unload deregisters the miniport.
  ~Running() {
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<SimHostAdapter> adapter;
};

// Call after the timing loop: kAvgIterations divides the difference by the iteration count, so
// 3000 allocations over 1000 iterations are reported as 3.
void PerItem(benchmark::State& state, uint64_t allocations_before) {
  state.counters["pool_allocs_per_item"] = benchmark::Counter(
      static_cast<double>(platform::PoolAllocationCount() - allocations_before), benchmark::Counter::kAvgIterations);
}

void BM_HostSendAndCompletion(benchmark::State& state) {
  Running r;
  SendSpec s;
  s.frame.assign(1500, 0x5A);
  s.pieces = static_cast<unsigned>(state.range(0));
  // Read after the set-up, so the allocations of starting the adapter and building the frame are
  // not counted.
  const uint64_t before = platform::PoolAllocationCount();
  for (auto _ : state) r.adapter->Send(s);
  PerItem(state, before);
}
BENCHMARK(BM_HostSendAndCompletion)->Arg(1)->Arg(3);

void BM_HostIndicationAndReturn(benchmark::State& state) {
  Running r;
  // Each iteration indicates the same list without waiting, so it has to be back before the next
  // one starts.
  r.adapter->SetReturnPolicy(ReturnPolicy::Inside);
  const uint64_t before = platform::PoolAllocationCount();
  KIRQL old;
  // The indication carries the dispatch-level flag, which must match the real IRQL. Raising once
  // outside the loop keeps that cost out of the figure.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state)
    NdisMIndicateReceiveNetBufferLists(g_mp->handle, g_mp->rx, 0, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  KeLowerIrql(old);
  PerItem(state, before);
}
BENCHMARK(BM_HostIndicationAndReturn);

void NoOpProcess(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID) {}

void BM_ScatterGatherList(benchmark::State& state) {
  Running r;
  NDIS_SG_DMA_DESCRIPTION d{};
  d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof d};
  d.MaximumPhysicalMapping = 4096;
  d.ProcessSGListHandler = NoOpProcess;
  NDIS_HANDLE dma;
  NdisMRegisterScatterGatherDma(g_mp->handle, &d, &dma);
  const int pieces = static_cast<int>(state.range(0));
  // The total stays at 1500 bytes: one piece of 1500 or three of 500, so the two runs differ only
  // in fragment count.
  std::vector<std::vector<uint8_t>> data(pieces, std::vector<uint8_t>(1500 / pieces, 1));
  TestNbl nbl(data);
  alignas(8) uint8_t buffer[512];
  const uint64_t before = platform::PoolAllocationCount();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    // The list is built in the caller's buffer, which is why the free can take that address
    // although the handler ignores its list argument. Freeing in the same iteration lets the next
    // one reuse the buffer.
    NdisMAllocateNetBufferSGList(dma, nbl.nb(), nullptr, 0, buffer, sizeof buffer);
    NdisMFreeNetBufferSGList(dma, reinterpret_cast<PSCATTER_GATHER_LIST>(buffer), nbl.nb());
  }
  KeLowerIrql(old);
  PerItem(state, before);
  // Done while r is still alive, because the DMA handle belongs to its adapter.
  NdisMDeregisterScatterGatherDma(dma);
}
BENCHMARK(BM_ScatterGatherList)->Arg(1)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
