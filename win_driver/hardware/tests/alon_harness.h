// What the hardware-layer fixtures share: the per-test reset and leak checks, stand-ins
// for the NDIS binding's interrupt entries, and the Alon's bring-up on and removal from a
// simulated adapter.
#pragma once

#include <gtest/gtest.h>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/isr.h"

namespace hwharness {

// The binding's adapter context as the entries see it.
struct BindingContext {
  Alon* alon = nullptr;
};

namespace detail {
inline Alon* AlonOf(NDIS_HANDLE context) { return context ? static_cast<BindingContext*>(context)->alon : nullptr; }

inline BOOLEAN EntryIsr(NDIS_HANDLE context, BOOLEAN* queueDpc, ULONG* targets) {
  Alon* alon = AlonOf(context);
  if (!queueDpc || !targets) return FALSE;
  *targets = 0;
  if (!alon) return FALSE;
  BOOLEAN recognised = FALSE;
  alon->isrObject->isrRoutine(alon->isrObject, &recognised, queueDpc);
  return recognised;
}
inline BOOLEAN EntryMessageIsr(NDIS_HANDLE context, ULONG, BOOLEAN* queueDpc, ULONG* targets) {
  return EntryIsr(context, queueDpc, targets);
}
inline void EntryDpc(NDIS_HANDLE context, PVOID, PVOID, PVOID) {
  Alon* alon = AlonOf(context);
  if (alon) alon->isrObject->dpcRoutine(alon->isrObject, alon);
}
inline void EntryMessageDpc(NDIS_HANDLE context, ULONG, PVOID, PVOID, PVOID) {
  EntryDpc(context, nullptr, nullptr, nullptr);
}
inline void EntryDisable(NDIS_HANDLE context) { isrDisableInterrupts(AlonOf(context)); }
inline void EntryEnable(NDIS_HANDLE context) { isrEnableInterrupts(AlonOf(context)); }
inline void EntryMessageDisable(NDIS_HANDLE context, ULONG) { EntryDisable(context); }
inline void EntryMessageEnable(NDIS_HANDLE context, ULONG) { EntryEnable(context); }
}  // namespace detail

// Installs the stand-in entries (forwarding to the Alon of a BindingContext, as the
// binding does).
inline void InstallBindingEntries() {
  using namespace detail;
  static const IsrBindingEntries entries = {EntryIsr,        EntryDpc,        EntryDisable,        EntryEnable,
                                            EntryMessageIsr, EntryMessageDpc, EntryMessageDisable, EntryMessageEnable};
  isrSetBindingEntries(&entries);
}

// Start of a test: fresh clock, error log, driver-wide flags and breadcrumb log, and the
// stand-in entries.
inline void BeginTest() {
  sched::Reset();
  platform::ndis::ClearErrorLog();
  DbgFlags = 0;
  AlonChipStep = 0;
  dbgLogConstruct();
  InstallBindingEntries();
}

// End of a test: releases the breadcrumb log, checks that nothing is left outstanding
// (when `checkLeaks`) and clears injected faults.
inline void EndTest(bool checkLeaks) {
  dbgLogRelease();
  if (checkLeaks) {
    EXPECT_EQ(pool_outstanding(kTagDriver), 0u);
    EXPECT_EQ(platform::ndis::SharedMemoryOutstanding().blocks, 0u);
    EXPECT_EQ(platform::ndis::MappedWindowCount(), 0);
    EXPECT_EQ(platform::ndis::RegisteredInterruptCount(), 0);
  }
  platform::PoolClearFaults();
  platform::ndis::SharedMemoryFailNth(0);
}

// Attaches `device` to `adapter`, opens the configuration and initialises the Alon on
// them; the binding context names the Alon afterwards.
inline NTSTATUS AttachAlon(platform::ndis::Adapter& adapter, sim::device::SimAdapter* device, bool message,
                           BindingContext* binding, AlonUpcalls* upcalls, NDIS_HANDLE* config, Alon** alon) {
  platform::ndis::AttachDevice(adapter.handle(), device);
  platform::ndis::SetOfferMessageInterrupts(adapter.handle(), message);
  *config = platform::ndis::OpenConfiguration(adapter.config());
  platform::ndis::ResourceList resources(adapter.handle());
  NTSTATUS s = alonInitialize(alon, adapter.handle(), binding, *config, resources.get(), upcalls);
  binding->alon = *alon;
  return s;
}

// Halts the Alon (which must succeed), runs what it left pending, closes the
// configuration and, when a device is attached, detaches it; the caller frees the device.
inline void DetachAlon(platform::ndis::Adapter& adapter, bool deviceAttached, BindingContext* binding,
                       NDIS_HANDLE* config, Alon** alon) {
  if (*alon) {
    EXPECT_EQ(alonHalt(*alon), STATUS_SUCCESS);
    *alon = nullptr;
    binding->alon = nullptr;
  }
  sched::RunPending();
  if (*config) {
    NdisCloseConfiguration(*config);
    *config = nullptr;
  }
  if (deviceAttached) platform::ndis::AttachDevice(adapter.handle(), nullptr);
}

}  // namespace hwharness
