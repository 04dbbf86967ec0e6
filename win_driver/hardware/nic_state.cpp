#include "win_driver/hardware/nic_state.h"

#include "win_driver/hardware/alon.h"

NTSTATUS nicStateStdby(Alon*, ULONG) {
  BREADCRUMB();
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS nicStateActive(Alon*, ULONG) {
  BREADCRUMB();
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS nicHandleEvent(Alon* alon, ULONG event) {
  if (!alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  KeAcquireSpinLock(&alon->nicStateLock, &alon->nicStateIrql);
  NTSTATUS s = alon->nicStateHandler(alon, event);
  KeReleaseSpinLock(&alon->nicStateLock, alon->nicStateIrql);
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    return HW_STATUS_EVENT_REFUSED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS nicHandleAliveResponse(Alon* alon, UCHAR* packet) {
  if (!alon || !packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG event = (packet[32] & 1) ? NIC_EV_ALIVE : NIC_EV_FW_ERROR;
  if (alon->nicStateHandler(alon, event) != STATUS_SUCCESS && event == NIC_EV_ALIVE) {
    BREADCRUMB();
    return HW_STATUS_EVENT_REFUSED;
  }
  return STATUS_SUCCESS;
}
