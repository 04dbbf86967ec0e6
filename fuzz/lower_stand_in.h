// The binding's side of a lower MAC built alone in a fuzz program: the adapter context the
// hardware binding entries read, the upper MAC's entry points (each target is a program of
// its own, so they are defined here once per program) and the binding callbacks.
// g_setupComplete turns true when the lower MAC indicates NIC set-up complete.
#pragma once

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  NDIS_HANDLE configHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

static bool g_setupComplete = false;

NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID data, ULONG length) {
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
  volatile UCHAR sink = 0;
  for (ULONG i = 0; i < length; i++) sink = sink + static_cast<const UCHAR*>(data)[i];
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

inline NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
inline NDIS_HANDLE ConfigOf(MiniportAdapterContext* a) { return a ? a->configHandle : nullptr; }
inline FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
inline void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}
inline Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }

// Resets the virtual clock, builds the trace log and installs the binding entries and both
// adapter accesses; upperOf answers the upper MAC's flow processor.
inline void InstallLowerStandIn(FlowProcessor* (*upperOf)(MiniportAdapterContext*) = NoUpper) {
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  static const FlowAdapterAccess flowAccess = {HandleOf, ConfigOf};
  fpSetAdapterAccess(&flowAccess);
  static MmacAdapterAccess access;
  access = {HandleOf, upperOf, SetLower};
  mmacAlSetAdapterAccess(&access);
}

// Attaches device to adapter, opens its configuration and initialises the lower MAC on
// them. The configuration goes into context, or to *configOut when given (the flow
// processor then reads none). False when the initialisation fails.
inline bool InitializeLower(platform::ndis::Adapter& adapter, sim::device::SimAdapter& device,
                            MiniportAdapterContext& context, NDIS_HANDLE* configOut = nullptr) {
  platform::ndis::AttachDevice(adapter.handle(), &device);
  context.adapterHandle = adapter.handle();
  const NDIS_HANDLE config = platform::ndis::OpenConfiguration(adapter.config());
  *(configOut ? configOut : &context.configHandle) = config;
  platform::ndis::ResourceList resources(adapter.handle());
  return mmacAlMpInitialize(&context, config, resources.get()) == NDIS_STATUS_SUCCESS;
}

// Runs the virtual clock for ms, a millisecond at a time.
inline void RunClockMs(int ms) {
  for (int i = 0; i < ms; i++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
}

// Runs the virtual clock a millisecond at a time, 200 ms at most, until NIC set-up
// completes. False when it did not.
inline bool AwaitSetupComplete() {
  for (int ms = 0; ms < 200 && !g_setupComplete; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  return g_setupComplete;
}

// The adapter, the simulated NIC on it and the binding's context of one lower MAC.
struct StandInLower {
  explicit StandInLower(sim::device::Family family) : nic(family) {}
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
};

}  // namespace
