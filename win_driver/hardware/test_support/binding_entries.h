// Stand-in for the NDIS binding's interrupt entries (MiniportInterrupt, MiniportInterruptDpc,
// MiniportDisableInterrupt, MiniportEnableInterrupt and their message forms), for hosts
// and tests that run the hardware layer without the binding. Like the binding's, each
// entry only forwards to the hardware layer's ISR object of the adapter.
//
// Test support of the hardware layer (library `hardware_test_support`): never linked
// into a driver.
#pragma once

#include "win_driver/hardware/alon.h"

namespace hwtest {

// The hardware layer's adapter for the context the miniport registered its interrupt
// with; null while there is none yet (an interrupt before alonInitialize returned).
using AlonOfContext = Alon* (*)(NDIS_HANDLE context);

// Installs the entries with isrSetBindingEntries; `alonOf` resolves every context.
void InstallBindingEntries(AlonOfContext alonOf);

}  // namespace hwtest
