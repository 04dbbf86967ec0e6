// The flow processor of a MAC layer: construction with its services, flow start,
// destruction, accessors.
#include <cstring>

#include "win_driver/framework/flow.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"

namespace {

// Ties a set of services to one event manager and guards their use with a running flag and counts
// of active flows. fpConstruct allocates the record, fpInitialize attaches the services and sets
// running last, and fpEnterFlow and fpLeaveFlow bracket a flow. fpDestruct goes the other way: it
// clears running, waits for the counts to reach zero, then frees. The adapter callbacks are shared
// by all flow processors, so the two handle getters return nullptr until fpSetAdapterAccess has
// supplied them.
constexpr ULONG kFpNameChars = 31;
constexpr ULONG kServiceNameCompare = 32;

constexpr ULONG kTagFlowSmall = PoolTag("VokA");
constexpr ULONG kTagFlowContext = PoolTag("VokB");
constexpr ULONG kTagFlowChunk = PoolTag("VokC");

FlowAdapterAccess g_adapterAccess;

}  // namespace

// Sleeping needs a thread that may block, so above APC_LEVEL the processor spins for the same 1000
// microseconds.
void fpWaitStep1ms() {
  if (KeGetCurrentIrql() > APC_LEVEL)
    KeStallExecutionProcessor(1000);
  else
    NdisMSleep(1000);
}

void fpSetAdapterAccess(const FlowAdapterAccess* access) {
  if (access)
    g_adapterAccess = *access;
  else
    g_adapterAccess = FlowAdapterAccess{};
}

FlowProcessor* fpConstruct(const char* name) {
  // The per-processor slots follow the record, from its first 128-byte boundary on.
  constexpr SIZE_T kSlotAlign = sizeof(FlowPerProcessor);
  // The extra kSlotAlign - 1 bytes cover the worst-case gap between the end of the record and the
  // next slot boundary.
  const SIZE_T bytes = sizeof(FlowProcessor) + kSlotAlign - 1 + SIZE_T(kFlowProcessorSlots) * sizeof(FlowPerProcessor);
  auto* fp = static_cast<FlowProcessor*>(OsAllocateZeroedMemory(bytes));
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  // Rounds up by masking, which needs a power-of-two slot size. With 128, a record ending at
  // 0x1010 gives 0x108F, masked to 0x1080; an end already on a boundary stays put.
  fp->perProcessor = reinterpret_cast<FlowPerProcessor*>(
      (reinterpret_cast<ULONG_PTR>(fp + 1) + kSlotAlign - 1) & ~ULONG_PTR(kSlotAlign - 1));
  if (!name) {
    BREADCRUMB();
  } else {
    for (ULONG i = 0; i < kFpNameChars && name[i]; i++) fp->name[i] = name[i];
  }
  // These lists are driver-wide and keyed by size: a second flow processor finds the sizes present
  // and changes nothing, and fpDestruct leaves the lists alone. If one can't be made,
  // OsAllocateFixedBlock falls back to pool memory for that size.
  OsInitLookasideList(24, kTagFlowSmall, 32);
  OsInitLookasideList(40, kTagFlowContext, 64);
  OsInitLookasideList(8192, kTagFlowChunk, 32);
  return fp;
}

NDIS_STATUS fpInitialize(FlowProcessor* fp, const FlowProcessorInitParams* params) {
  if (!fp || !params) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  fp->adapter = params->adapter;
  fp->alon = params->alon;
  fp->mib = params->mib;
  fp->oidMap = params->oidMap;
  fp->statusMap = params->statusMap;
  fp->eventIdCount = params->eventIdCount;
  WriteLongRelease(&fp->timersAllowed, 1);

  const AddServiceFn* addServices = nullptr;
  ULONG count = 0;
  if (!params->fillServices || params->fillServices(fp, &addServices, &count) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // The array from fillServices is released here, so it must be pool memory. The check spares the
  // breadcrumb OsFreeMemory leaves for null, which is valid when count is 0.
  auto freeArray = [&] {
    if (addServices) OsFreeMemory(const_cast<AddServiceFn*>(addServices));
  };
  if (count && !addServices) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  fp->serviceCount = count;
  fp->eventManager = emConstruct(fp, fp->eventIdCount, count);
  if (!fp->eventManager || scConstruct(&fp->services, count) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    freeArray();
    return NDIS_STATUS_FAILURE;
  }
  Mib* mib = fp->mib;
  // Ids start at 1 and the array at 0, so id 3 is made by addServices[2]. Each add function runs
  // with the lower ids already in the container and its own slot not yet filled.
  for (ULONG id = 1; id <= count; id++) {
    MacService* service = nullptr;
    NDIS_STATUS status = addServices[id - 1] ? addServices[id - 1](fp, id, &service) : NDIS_STATUS_FAILURE;
    if (status != NDIS_STATUS_SUCCESS || !service) {
      BREADCRUMB();
      BREADCRUMB();
      freeArray();
      return NDIS_STATUS_FAILURE;
    }
    service->serviceId = id;
    service->fp = fp;
    service->mib = mib;
    if (mib) {
      service->bssTable = mib->bssTable;
      service->staTable = mib->staTable;
      service->keyTable = mib->keyTable;
      service->ordTable = mib->ordTable;
      service->varLenTable = mib->varLenTable;
      service->regIntTable = mib->regIntTable;
      service->regStrTable = mib->regStrTable;
      service->chTable = mib->chTable;
      service->hostCmdTable = mib->hostCmdTable;
    }
    scSetService(fp->services, id, service);
    // Must follow scSetService, because the dispatcher's copies are taken from the container's
    // slot.
    prvEmRefreshSubscriberService(fp->eventManager, id);
  }
  freeArray();
  // Set last and with release order: a flow that reads 1 also sees the finished services and event
  // manager.
  WriteLongRelease(&fp->running, 1);
  return NDIS_STATUS_SUCCESS;
}

void fpDestruct(FlowProcessor* fp) {
  if (!fp) return;
  // Closed before the wait: a start that is not counted by the time the wait ends sees
  // running 0 and is refused (fpEnterFlow).
  InterlockedExchange(&fp->running, 0);
  WriteLongRelease(&fp->timersAllowed, 0);
  if (fp->eventManager) emCancelAllTimersSync(fp->eventManager);
  fpWaitForActiveFlows(fp);
  for (ULONG id = 1; id <= fp->serviceCount; id++) {
    MacService* service = fp->services ? scGetService(fp->services, id) : nullptr;
    if (!service || !service->freeFn) {
      BREADCRUMB();
      continue;
    }
    scSetService(fp->services, id, nullptr);
    // No null check is needed: fpInitialize makes the container only after the event manager, so
    // finding a service implies a manager. The refresh precedes freeFn so that the dispatcher
    // keeps no pointer to freed memory.
    prvEmRefreshSubscriberService(fp->eventManager, id);
    service->freeFn(service);
  }
  if (fp->eventManager) emDestruct(fp->eventManager);
  if (fp->services) scDestruct(fp->services);
  cfFreeSpare(fp);
  OsFreeMemory(fp);
}

// Counts first, then checks. In the reverse order a start could read 1, fpDestruct could find no
// flows and free the record, and the increment would hit freed memory. Only a successful call is
// paired with fpLeaveFlow.
NDIS_STATUS fpEnterFlow(FlowProcessor* fp) {
  InterlockedIncrement(&fp->activeFlows);
  if (prvFlowReadLongFull(&fp->running) == 1) return NDIS_STATUS_SUCCESS;
  InterlockedDecrement(&fp->activeFlows);
  return FLOW_PROCESSOR_NOT_RUNNING;
}

void fpLeaveFlow(FlowProcessor* fp) { InterlockedDecrement(&fp->activeFlows); }

LONG prvFlowActiveCount(FlowProcessor* fp) {
  LONG count = prvFlowReadLongFull(&fp->activeFlows);
  if (FlowPerProcessor* slots = fp->perProcessor)
    for (ULONG i = 0; i < kFlowProcessorSlots; i++) count += prvFlowReadLongFull(&slots[i].activeFlows);
  return count;
}

// Has no timeout, so a counted flow that calls it waits for itself forever. Zero is final only
// once running is 0.
void fpWaitForActiveFlows(FlowProcessor* fp) {
  while (prvFlowActiveCount(fp) != 0) fpWaitStep1ms();
}

void fpEnableReset(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return;
  }
  fp->resetDisabled = 0;
}

// A flag, not a counter: one fpEnableReset undoes any number of calls.
void fpDisableReset(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return;
  }
  fp->resetDisabled = 1;
}

ULONG fpIsResetDisabled(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return 0;
  }
  return fp->resetDisabled;
}

ULONG fpGetNumOfRegisteredServices(FlowProcessor* fp) {
  if (!fp || !fp->services) {
    BREADCRUMB();
    return 0;
  }
  return fp->services->count;
}

MacService* fpGetServiceName(FlowProcessor* fp, const char* name) {
  if (!fp || !fp->services || !name) {
    BREADCRUMB();
    return nullptr;
  }
  for (ULONG id = 1; id <= fp->services->count; id++) {
    MacService* service = fp->services->slots[id - 1];
    // Slots are empty before their service is added and after fpDestruct clears them.
    if (!service) continue;
    const size_t n = strnlen(service->name, kServiceNameCompare);
    if (std::strncmp(name, service->name, n) == 0) return service;
  }
  return nullptr;
}

MiniportAdapterContext* fpGetMiniportAdapterContext(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  return fp->adapter;
}

NDIS_HANDLE fpGetMiniportAdapterHandle(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  if (!fp->adapter || !g_adapterAccess.adapterHandle) return nullptr;
  return g_adapterAccess.adapterHandle(fp->adapter);
}

NDIS_HANDLE fpGetMiniportConfigHandle(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  if (!fp->adapter || !g_adapterAccess.configHandle) return nullptr;
  return g_adapterAccess.configHandle(fp->adapter);
}

Alon* fpGetAlon(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  return fp->alon;
}

Mib* fpGetMib(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  return fp->mib;
}

// Registers under the service's id, so fp and serviceId must already be set in the service.
NDIS_STATUS fpRegisterHandler(MacService* service, ULONG eventId, EventHandler handler) {
  if (!service || !service->fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return emRegisterHandlerForEvent(service->fp->eventManager, eventId, service->serviceId, handler);
}
