// The hardware layer object: the single way from the layers above to the adapter.
#pragma once

#include "win_driver/framework/registry.h"
#include "win_driver/hardware/apm.h"
#include "win_driver/hardware/eeprom.h"
#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/os_shared_memory.h"

struct AlonMib {
  ULONG hardwareFlags;
  ULONG revision;
  ULONG queueCount;
  ULONG interruptMask;
  ULONG RfdQueueSize;
  ULONG TfdQueueSize;
  ULONG MemBuffersPerTfd;
  ULONG PmControlEnabled;
  UCHAR vauxFix;
  UCHAR denseState;
  ULONG DenseIntaUpperTH;
  ULONG DenseIntaLowerTH;
  ULONG interruptCount;
  ULONG lastSampledCount;
  ULONGLONG lastSampleTime;
  ULONG DbmMemPower;
  ULONG DbmGuskTestCtl;
  ULONG DbmDataSelectCtl;
  ULONG DbmMcMsk;
  ULONG DbmSampleCtl;
  ULONG DbmEndThreshold;
  ULONG DbmSamplePeriod;
  ULONG DbmStartMsk;
  ULONG DbmSampleMsk;
  ULONG DbmEndMsk;
  ULONG HostIntTimeout;
  ULONG RbTimeout;
};
static_assert(offsetof(AlonMib, hardwareFlags) == 0, "sub-objects keep a pointer to the flags");

struct AlonRxIndication;

struct AlonUpcalls {
  PVOID context;            // the lower MAC's flow processor
  PVOID completionContext;  // polled-mode completion flow (set by alonSetMode)
  NDIS_STATUS (*receiveComplete)(PVOID context, AlonRxIndication* indication);
  NDIS_STATUS (*notification)(PVOID context, UCHAR* packet);  // points to the id byte
  NDIS_STATUS (*meInterrupt)(PVOID context);
  NDIS_STATUS (*startSequenceReport)(PVOID context, UCHAR* packet);
};
static_assert(sizeof(AlonUpcalls) == 6 * sizeof(PVOID));

using NicStateHandler = NTSTATUS (*)(Alon* alon, ULONG event);

struct AlonNicStatus {
  ULONG errorIndication;
  ULONG register048;
  ULONGLONG further;
};
static_assert(sizeof(AlonNicStatus) == 16);

struct Alon {
  NDIS_HANDLE adapterHandle;
  AlonMib mib;
  AlonUpcalls upcalls;
  NicStateHandler nicStateHandler;
  KSPIN_LOCK nicStateLock;
  KIRQL nicStateIrql;
  ULONG nicConfig;
  AlonNicStatus nicStatus;
  FirmwareDebugModule* debugModule;
  TxQueueManager* txQueueManager;
  RxQueue* rxQueue;
  ImageModule* imageModule;
  EepObject* eepObject;
  ApmObject* apmObject;
  IsrObject* isrObject;
  NalObject* nalObject;
};

// NIC events (passed to the NIC state handler under the NIC-state lock).
constexpr ULONG NIC_EV_START = 0x8000;
constexpr ULONG NIC_EV_RELOAD = 0x8001;
constexpr ULONG NIC_EV_LOAD_DONE = 0x8002;
constexpr ULONG NIC_EV_ALIVE = 0x8003;
constexpr ULONG NIC_EV_STOP = 0x8004;
constexpr ULONG NIC_EV_ATTACH = 0x8005;
constexpr ULONG NIC_EV_ERROR = 0x8006;
constexpr ULONG NIC_EV_HW_ERROR = 0x8007;
constexpr ULONG NIC_EV_FW_ERROR = 0x8008;

// The registry rows of the hardware layer, in row order.
constexpr ULONG kAlonRegRowCount = 20;
extern const RegIntRow kAlonRegIntRows[kAlonRegRowCount];

// ---- Life cycle and modes ----
NTSTATUS alonInitialize(Alon** out, NDIS_HANDLE adapter, PVOID adapterContext, NDIS_HANDLE configuration,
                        PNDIS_RESOURCE_LIST resources, const AlonUpcalls* upcalls);
NTSTATUS alonHalt(Alon* alon);
NTSTATUS alonShutdown(Alon* alon);
NTSTATUS alonSetMode(Alon* alon, ULONG mode, PVOID flow);
NTSTATUS alonSetPowerSrc(Alon* alon, ULONG source);
NTSTATUS alonSetNicPmEnabled(Alon* alon, ULONG on);
NTSTATUS alonGetInterruptLoad(Alon* alon, UCHAR* dense);
NTSTATUS alonGetMib(Alon* alon, AlonMib* out);
NTSTATUS alonNicConfig(Alon* alon, USHORT argument, USHORT flags);
NTSTATUS alonNicStatus(Alon* alon, AlonNicStatus* out);
NTSTATUS alonExIsNicAlive(Alon* alon, UCHAR* alive);

// ---- Queues and rings ----
NTSTATUS alonReturnBuffer(Alon* alon, RxBuffer* buffer);
NTSTATUS alonExRxPoll(Alon* alon, UCHAR* found);

// ---- Registers, memory, PCI and EEPROM ----
struct AlonObjAddrRequest {
  PVOID address;
  ULONG kind;
};
NTSTATUS alonExGetObjAddr(Alon* alon, AlonObjAddrRequest* request);
NTSTATUS alonExDirectReadReg(Alon* alon, ULONG offset, ULONG* value);
NTSTATUS alonExDirectWriteRegEx(Alon* alon, ULONG offset, ULONG value);
NTSTATUS alonExSetRegBits(Alon* alon, ULONG reg, ULONG bits);
NTSTATUS alonExClearRegBits(Alon* alon, ULONG reg, ULONG bits);
NTSTATUS alonExIndirectReadBuffer(Alon* alon, ULONG address, ULONG length, PVOID buffer);
NTSTATUS alonExIndirectWriteBuffer(Alon* alon, ULONG address, ULONG length, const void* buffer);
NTSTATUS alonExWaitCsrRegBit(Alon* alon, ULONG reg, ULONG value, ULONG mask, ULONG timeoutUs);
NTSTATUS alonExSetHostInterruptTimeout(Alon* alon, ULONG timeout);
NTSTATUS alonExIsrEnable(Alon* alon);
NTSTATUS alonExToggleMacAccess(Alon* alon);
NTSTATUS alonExReadPciConfig(Alon* alon, ULONG offset, ULONG length, PVOID buffer);
NTSTATUS alonExWritePciConfig(Alon* alon, ULONG offset, ULONG length, PVOID buffer);
NTSTATUS alonExQueryEeprom(Alon* alon, ULONG address, ULONG length, PVOID buffer);
NTSTATUS alonExWriteEeprom(Alon* alon, ULONG wordAddress, ULONG length, const void* data);
NTSTATUS alonExRefreshEeprom(Alon* alon);
NTSTATUS alonExSetEepSemNeeded(Alon* alon);
