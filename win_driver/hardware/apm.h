// Adapter power states: a three-state machine driven by four power events.
#pragma once

#include "win_driver/hardware/nal.h"

struct ApmObject;
using ApmStateHandler = NTSTATUS (*)(ApmObject* apm, ULONG event);

struct ApmObject {
  NDIS_HANDLE adapter;
  ULONG hardwareFlags;
  NalObject* nal;
  ApmStateHandler state;
  USHORT pciWordF0;
};

constexpr ULONG APM_EV_POWER_UP = 0x4000;
constexpr ULONG APM_EV_RESET = 0x4001;
constexpr ULONG APM_EV_RUN = 0x4002;
constexpr ULONG APM_EV_SUSPEND = 0x4003;

// Allocates the power-state object in its uninitialised state. PASSIVE_LEVEL (adapter
// initialisation). 0, or 0xC0000001 when the allocation fails.
NTSTATUS apmAlloc(ApmObject** out);
// Frees the object (none: nothing). PASSIVE_LEVEL.
void apmFree(ApmObject* apm);
// Passes one power event (APM_EV_*) to the current state's handler, which may move to
// another state and busy-wait on the device. Runs under the Alon's NIC-state lock (or at
// initialisation), up to DISPATCH_LEVEL. The handler's status; 0x00010003 when the state
// refuses the event; 0xE0020001 for a null object.
NTSTATUS apmHandleEvent(ApmObject* apm, ULONG event);
