// Internals of the hardware layer (bring-up, power, EEPROM, images, NIC states, receive
// ring), shared by its own sources and their tests. The transmit and command queues keep
// theirs in txq_internal.h.
#pragma once

#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/apm.h"
#include "win_driver/hardware/eeprom.h"
#include "win_driver/hardware/img_images.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/rx_queue.h"

NTSTATUS prvAlonMibInit(NDIS_HANDLE adapter, NDIS_HANDLE configuration, AlonMib* mib);
NTSTATUS prvAlonHwDetect(NDIS_HANDLE adapter, AlonMib* mib);
void prvAlonFree(Alon** alon);
NTSTATUS prvAlonReleaseResources(Alon* alon);

NTSTATUS prvApmInitNic(ApmObject* apm);
NTSTATUS prvApmResetNic(ApmObject* apm);
NTSTATUS prvApmSuspendNic(ApmObject* apm);
NTSTATUS prvApmStopMaster(ApmObject* apm);
NTSTATUS prvApmStateDevU(ApmObject* apm, ULONG event);
NTSTATUS prvApmStateDevHlt(ApmObject* apm, ULONG event);
NTSTATUS prvApmStateDevRun(ApmObject* apm, ULONG event);

NTSTATUS prvEepQueryEepromLow(EepObject* eep, ULONG wordAddress, ULONG length, USHORT* out);
NTSTATUS prvEepAcquireSemaphore(EepObject* eep);
void prvEepReleaseSemaphore(EepObject* eep);
void prvEepTranslateEepromAddress(EepObject* eep, ULONG* address);

NTSTATUS prvImgMapDescInt(ImageModule* module, ULONG index);
NTSTATUS prvImgMapDescExt(ImageModule* module, ULONG index);
NTSTATUS prvImgMapBootDescExt(ImageModule* module);

NTSTATUS prvNicInitConfig(Alon* alon);
NTSTATUS prvNicStopConfig(Alon* alon);

// Dispatches the entry's packets and takes the entry out of the ring's count. For each
// command reply `found` (optional) becomes 1 when it was 1 already or the reply's id is
// `replyId`, else 0.
NTSTATUS prvRfdQueueDispatch(RxQueue* rx, Alon* alon, ULONG entry, UCHAR replyId, UCHAR* found);
