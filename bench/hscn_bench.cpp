// The upper scan service through a running wlanmp6 (linked in, under the host) on the
// virtual clock: a full unassociated OS scan of both bands from the OID to the confirm.
// Per scan: the virtual time it took, and per job the margins of its virtual duration
// over the dwell sum of its channels and under its total (time-out) time, which must both
// stay non-negative; the driver's CPU per scan, and the flow-arena bytes per job build
// (from the OS request's event to the jobs' probe-template requests, the chunks the arena
// grew by included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bench/driver_meter.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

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

// Bytes the flow has taken from its arena: every chunk but its header, less what the
// newest chunk still has free (what older chunks left over is not given out again).
uint64_t ArenaUsed(const FlowContext* flow) {
  const FlowArena* arena = flow->arena;
  uint64_t total = 0;
  for (const FlowArenaChunk* c = arena->newest; c; c = c->older) total += c->size - sizeof(FlowArenaChunk);
  return total - arena->freeBytes;
}
struct Arena {
  static inline uint64_t mark = 0, bytes = 0, builds = 0;
};
NDIS_STATUS MarkRequest(MacService*, FlowContext* flow, MacEvent*) {
  Arena::mark = ArenaUsed(flow);
  return NDIS_STATUS_SUCCESS;
}

const uint8_t kProbe[] = {0x40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
NDIS_STATUS AnswerTemplate(MacService*, FlowContext* flow, MacEvent* event) {
  if (!event->data || event->length < 32) return NDIS_STATUS_SUCCESS;
  // A job's template request: what the flow took since the request (or the previous
  // template request), without this stand-in's own answer. A request's jobs are all built
  // before their template requests are handled, so the figure is the request's bytes over
  // its jobs.
  Arena::bytes += ArenaUsed(flow) - Arena::mark;
  Arena::builds++;
  auto* r = static_cast<uint8_t*>(cfAllocate(flow, 32));
  std::memcpy(r, event->data, 32);
  const uint8_t* frame = kProbe;
  std::memcpy(r, &frame, sizeof(frame));
  const uint32_t length = sizeof(kProbe);
  std::memcpy(r + 8, &length, 4);
  r[14] = 1;
  cfCreateAndPostEvent(flow, HMAC_EV_PROBE_REQ_FILL_COMPLETE, 0, r, 32);
  Arena::mark = ArenaUsed(flow);
  return NDIS_STATUS_SUCCESS;
}

// Job starts and ends on the virtual clock.
struct Jobs {
  static inline int64_t started = 0;
  static inline int64_t worstOverDwell = INT64_MAX, worstUnderTotal = INT64_MAX;
  static inline uint64_t ended = 0, scans = 0;
  static inline HmacScanService* service = nullptr;
};
NDIS_STATUS JobStarted(MacService*, FlowContext*, MacEvent*) {
  Jobs::started = sched::Now();
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS JobEnded(MacService*, FlowContext*, MacEvent*) {
  const ScanJob* job = Jobs::service ? Jobs::service->currentJob : nullptr;
  if (!job) return NDIS_STATUS_SUCCESS;
  const int64_t us = (sched::Now() - Jobs::started) / sched::kTicksPerUs;
  int64_t dwell = 0;
  for (ULONG i = 0; i < jobCount(job); i++) {
    const UCHAR* e = job->params + ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry;
    dwell += (jobRd32(e, 4) & 1) ? jobRd16(e, 10) : jobRd16(e, 12);
  }
  Jobs::worstOverDwell = std::min<int64_t>(Jobs::worstOverDwell, us - dwell * 1000);
  Jobs::worstUnderTotal = std::min<int64_t>(Jobs::worstUnderTotal, int64_t{job->totalTime} * 1000 - us);
  Jobs::ended++;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS ScanDone(MacService*, FlowContext*, MacEvent*) {
  Jobs::scans++;
  return NDIS_STATUS_SUCCESS;
}

std::vector<uint8_t> Request() {
  std::vector<uint8_t> b(56 + 36 + 32, 0);
  const ULONG words[] = {3, 0, 0, 3};  // any BSS type, auto scan
  std::memcpy(b.data(), &words[0], 4);
  std::memcpy(b.data() + 12, &words[3], 4);
  const ULONG one = 1, ssidBytes = 36;
  std::memcpy(b.data() + 24, &one, 4);
  std::memcpy(b.data() + 40, &ssidBytes, 4);
  std::memcpy(b.data() + 44, &one, 4);
  return b;
}

void BM_FullUnassociatedScan(benchmark::State& state) {
  sched::Reset(sched::Mode::Virtual);
  std::string error;
  auto driver = Driver::FromEntry(DriverEntry, &error);
  SimAdapterOptions o;
  o.check_for_hang = false;
  o.device_models = [](sim::device::SimAdapter& d) { return std::static_pointer_cast<void>(std::make_shared<Models>(d)); };
  auto adapter = std::make_unique<SimHostAdapter>(*driver, o);
  adapter->Initialize();
  for (int i = 0; i < 2000; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
  auto* c = static_cast<MiniportAdapterContext*>(adapter->context());
  EventManager* em = c->upperFp->eventManager;
  emRegisterHandlerForEvent(em, HMAC_EV_MGMT_FRAME_CREATE, 11, AnswerTemplate);
  emRegisterHandlerForEvent(em, HMAC_EV_OID_DOT11_SCAN_REQUEST, 5, MarkRequest);  // before the scan service
  emRegisterHandlerForEvent(em, HMAC_EV_NIC_SCAN_START, 21, JobStarted);
  emRegisterHandlerForEvent(em, HMAC_EV_NIC_SCAN_COMPLETE, 5, JobEnded);  // before the scan service
  emRegisterHandlerForEvent(em, HMAC_EV_SCAN_COMPLETE, 21, ScanDone);
  Jobs::service = hscnOf(scGetService(c->upperFp->services, kHscnServiceId));
  bench::DriverMeter meter(adapter->device());
  const std::vector<uint8_t> request = Request();
  int64_t virtualUs = 0;
  uint64_t scans = 0;
  for (auto _ : state) {
    const uint64_t before = Jobs::scans;
    const int64_t t0 = sched::Now();
    meter.Start();
    adapter->Set(0x0D01030B, request);
    while (Jobs::scans == before) {
      sched::AdvanceMs(1);
      sched::RunPending();
    }
    meter.Stop();
    virtualUs += (sched::Now() - t0) / sched::kTicksPerUs;
    scans++;
  }
  meter.Report(state, scans, "driver CPU per scan (OID to confirm, both bands)");
  state.counters["virtual_ms_per_scan"] = static_cast<double>(virtualUs) / 1000.0 / static_cast<double>(scans);
  state.counters["jobs_per_scan"] = static_cast<double>(Jobs::ended) / static_cast<double>(scans);
  state.counters["min_us_over_dwell_sum"] = static_cast<double>(Jobs::worstOverDwell);
  state.counters["min_us_under_total"] = static_cast<double>(Jobs::worstUnderTotal);
  state.counters["arena_bytes_per_job_build"] =
      Arena::builds ? static_cast<double>(Arena::bytes) / static_cast<double>(Arena::builds) : 0.0;
  adapter->Halt();
  adapter.reset();
  driver->Unload();
}
BENCHMARK(BM_FullUnassociatedScan)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
BENCHMARK_MAIN();
