// The lower MAC's start-up on a simulated adapter, with the upper MAC stood in for by
// handlers that only count what goes up.
#include <cstdio>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "tools/wlansim/wlansim.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"

// The adapter context given to the lower MAC. RunLowerMac fills in the handle; lowerFp and alon
// stay null until the driver calls SetLower.
struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace {

constexpr ULONG kStatusNicSetupComplete = 0x20030001;
// A count and not a flag, because the run passes only if set-up completes exactly once.
int g_setupComplete = 0;
FlowProcessor g_upper{};

// Tolerates a null context, and also returns null while SetLower has not yet stored the Alon.
Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext*) { return &g_upper; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

}  // namespace

// Only the set-up status is counted. Every code is answered with success, so the lower MAC sees no
// refusal from above.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID, ULONG) {
  if (code == kStatusNicSetupComplete) g_setupComplete++;
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }

namespace wlansim {

// Used by the hardware-layer run as well. With nothing recorded it prints the zero count and
// leaves out the table heading.
void PrintQueueConfigs(sim::ucode::SimNic& nic) {
  const auto configs = nic.dma.QueueConfigs();
  std::printf("queue configurations the adapter recorded: %zu\n", configs.size());
  if (configs.empty()) return;
  std::printf("  queue  fifo  mode  active  window  frames  station/TID  aggregation  start\n");
  for (const auto& c : configs)
    std::printf("  %5u  %4u  %4u  %6u  %6u  %6u  %11u  %11u  %5u\n", c.queue, c.fifo, c.scheduler_mode, c.active,
                c.window, c.frame_limit, c.station_tid, c.aggregation, c.start_position);
}

// Installs the access tables, initialises the lower MAC, waits for its set-up status and then
// tears it down. Returns 0 only if initialisation succeeded and the status came exactly once.
int RunLowerMac(sim::device::Family family) {
  g_setupComplete = 0;
  hwtest::InstallBindingEntries(AlonOf);
  // Static because the setter is handed its address; the table remains valid even if the pointer
  // is used after this function returns. The same goes for the MMAC table below.
  static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
  mmacAlSetAdapterAccess(&access);
  int rc = 0;
  {
    // Declared before the adapter, context and resources, so it is destroyed after them.
    sim::ucode::SimNic nic(family);
    platform::ndis::Adapter adapter;
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    MiniportAdapterContext context;
    context.adapterHandle = adapter.handle();
    NDIS_HANDLE config = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    const sched::Ticks start = sched::Now();
    // On failure the halt, cleanup and destroy calls are skipped, while the shared closing steps
    // after the branch still run.
    if (mmacAlMpInitialize(&context, config, resources.get()) != NDIS_STATUS_SUCCESS) {
      std::fprintf(stderr, "wlansim: mmacAlMpInitialize failed\n");
      rc = 1;
    } else {
      // Waits at most 200 steps of 1 ms in virtual time, running pending work after each, and
      // stops once the first completion has been counted.
      for (int ms = 0; ms < 200 && !g_setupComplete; ms++) {
        sched::AdvanceUs(1000);
        sched::RunPending();
      }
      std::printf("lower MAC         %s after %.3f ms (virtual time)\n",
                  g_setupComplete == 1 ? "set-up complete" : "set-up NOT complete",
                  static_cast<double>(sched::Now() - start) / sched::kTicksPerMs);
      PrintQueueConfigs(nic);
      if (g_setupComplete != 1) rc = 1;
      // Halt, cleanup and destroy run in this order on the flow processor SetLower recorded. The
      // queue configurations are printed before it, while the lower MAC is still up.
      mmacAlMpHalt(context.lowerFp);
      mmacAlMpCleanup(context.lowerFp);
      mmacAlMpDestroy(context.lowerFp);
    }
    NdisCloseConfiguration(config);
    // Runs work left over from the teardown while the device is still attached; only then is it
    // detached, ahead of the NIC's destruction.
    sched::RunPending();
    platform::ndis::AttachDevice(adapter.handle(), nullptr);
  }
  return rc;
}

}  // namespace wlansim
