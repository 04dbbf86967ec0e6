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

NTSTATUS apmAlloc(ApmObject** out);
void apmFree(ApmObject* apm);
NTSTATUS apmHandleEvent(ApmObject* apm, ULONG event);
