// The binding's side of a lower MAC built alone in a fuzz program: the adapter context the
// hardware binding entries read, the upper MAC's entry points (each target is a program of
// its own, so they are defined here once per program) and the binding callbacks.
// g_setupComplete turns true when the lower MAC indicates NIC set-up complete.
#pragma once

#include "platform/ndis/miniport.h"
#include "win_driver/hardware/alon.h"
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

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE ConfigOf(MiniportAdapterContext* a) { return a ? a->configHandle : nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}
Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }

}  // namespace
