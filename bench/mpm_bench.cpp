// The power and scan services per item: building one power vector (row, level, DTIM caps,
// keep-alive) and the scan request from the upper MAC's job to the command queued for the
// microcode, on a lower MAC over the simulated adapter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mpm_internal.h"
#include "win_driver/lower_mac/core/mscan.h"

// Carries the state the accessors below share: the constructor fills adapterHandle before
// initialisation, SetLower stores the other two, and the destructor and fp() read lowerFp back.
struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

// The upper MAC is not measured here.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<MiniportAdapterContext*>(c)->alon; }

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

// A lower MAC on a CalvexB adapter for the length of one benchmark.
class LowerMac {
 public:
  // The order matters: the clock is reset first, and the access tables, the simulated NIC and the
  // configuration are all in place before mmacAlMpInitialize runs. A failure there is only
  // recorded in ok_, so each benchmark has to test ok() before it uses fp().
  LowerMac() {
    sched::Reset();
    platform::ndis::SetBusAddressBase(0x10000000ull);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    // Static storage keeps both access tables at a valid address after the constructor has
    // returned.
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
    mmacAlSetAdapterAccess(&access);
    nic_ = std::make_unique<sim::ucode::SimNic>(sim::device::Family::CalvexB);
    platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    context_.adapterHandle = adapter_.handle();
    platform::ndis::ResourceList resources(adapter_.handle());
    ok_ = mmacAlMpInitialize(&context_, config_, resources.get()) == NDIS_STATUS_SUCCESS;
    // Runs 200 steps of 1 ms, 200 ms of virtual time, so that timers and deferred work from the
    // start-up fall due here and not in a measured loop. Skipped when initialisation failed.
    for (int ms = 0; ok_ && ms < 200; ms++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
  }
  // Halt, cleanup and destroy run only after a successful initialisation. The device is detached
  // before nic_ is freed, so the adapter never points at a dead model, and the log goes last
  // because the work still pending is run before it.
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
  sim::ucode::SimNic& nic() { return *nic_; }

 private:
  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> nic_;
  NDIS_HANDLE config_ = nullptr;
  MiniportAdapterContext context_;
  bool ok_ = false;
};


// Writes the low bytes of v at b[at], least significant first: v = 30 with bytes = 2 stores 0x1E,
// 0x00. The caller must have sized b to hold at + bytes.
void Put(std::vector<UCHAR>& b, size_t at, ULONG v, int bytes) {
  for (int i = 0; i < bytes; i++) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

void BM_PowerVectorBuild(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  // Service ids count from 1 and slots from 0, hence the subtraction.
  auto* s = reinterpret_cast<MpmService*>(mac.fp()->services->slots[kMpmServiceId - 1]);
  // Row and level are set straight into the service, so every iteration builds from the same
  // inputs.
  s->row = 1;
  s->effectiveLevel = 5;
  PowerVector v{};
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    prvMpmBuildVector(s, &v);
    benchmark::DoNotOptimize(v);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: one power vector built");
}
BENCHMARK(BM_PowerVectorBuild);

// A 2.4 GHz job of 13 channels and 4 SSIDs with a 40-byte probe, from the request to the
// command on the queue; the microcode's scan is ended between items.
void BM_ScanCommandBuild(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  // The probe is the last part of the job, so its offset plus 40 bytes gives the whole size;
  // whatever is not set below stays zero.
  std::vector<UCHAR> job(kScanJobProbe + 40, 0);
  job[kScanJobChannelCount] = 13;
  for (ULONG i = 0; i < 13; i++) {
    const size_t at = kScanJobChannels + i * kScanJobChannelEntry;
    // Channel numbers run from 1 to 13 as i runs from 0 to 12.
    job[at] = static_cast<UCHAR>(i + 1);
    job[at + 9] = 1;
    Put(job, at + 10, 30, 2);
  }
  job[kScanJobSsidCount] = 4;
  for (ULONG i = 0; i < 4; i++) Put(job, kScanJobSsids + i * kScanJobSsidEntry, 8, 4);
  Put(job, kScanJobProbeLength, 40, 2);
  job[kScanJobProbe] = 0x40;
  auto& scanner = mac.nic().microcode.commands().Scanner();
  ULONG written = 0, needed = 0;
  bench::DriverMeter meter(mac.device());
  for (auto _ : state) {
    // The meter is started and stopped around the request alone, so the clean-up further down
    // stays out of the driver's figures.
    meter.Start();
    const NDIS_STATUS status = mmacAlMpSetInformation(mac.fp(), MMAC_CMD_SCAN_REQUEST, job.data(),
                                                      static_cast<ULONG>(job.size()), &written, &needed);
    meter.Stop();
    if (status != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("scan request refused");
      // Leaves the loop after the error is recorded, as the benchmark library requires in a
      // range-for loop.
      break;
    }
    // Pausing keeps the clean-up out of the library's own timing too. The clock moves 200 us and
    // pending work runs before the scan is aborted, and the second RunPending handles what the
    // abort leaves behind before the next request.
    state.PauseTiming();
    sched::AdvanceUs(200);
    sched::RunPending();
    scanner.Abort();
    sched::RunPending();
    state.ResumeTiming();
  }
  meter.Report(state, state.iterations(), "driver: scan job to queued command");
}
BENCHMARK(BM_ScanCommandBuild);

}  // namespace

BENCHMARK_MAIN();
