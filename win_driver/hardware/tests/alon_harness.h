// What the hardware-layer fixtures share: the per-test reset and leak checks, stand-ins
// for the NDIS binding's interrupt entries, and the Alon's bring-up on and removal from a
// simulated adapter.
#pragma once

#include <gtest/gtest.h>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"

namespace hwharness {

// The binding's adapter context as the entries see it.
struct BindingContext {
  Alon* alon = nullptr;
};

inline Alon* AlonOfBinding(NDIS_HANDLE context) {
  return context ? static_cast<BindingContext*>(context)->alon : nullptr;
}

// Installs the stand-in entries (forwarding to the Alon of a BindingContext, as the
// binding does).
inline void InstallBindingEntries() { hwtest::InstallBindingEntries(AlonOfBinding); }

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
