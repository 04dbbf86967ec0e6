// The flow processor of a MAC layer: construction with its services, flow start,
// destruction, accessors.
#include <cstring>

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kFpNameChars = 31;
constexpr ULONG kServiceNameCompare = 32;

constexpr ULONG kTagFlowSmall = PoolTag("VokA");
constexpr ULONG kTagFlowContext = PoolTag("VokB");
constexpr ULONG kTagFlowChunk = PoolTag("VokC");

FlowAdapterAccess g_adapterAccess;

void WaitStep1ms() {
  if (KeGetCurrentIrql() > APC_LEVEL)
    KeStallExecutionProcessor(1000);
  else
    NdisMSleep(1000);
}

}  // namespace

void fpSetAdapterAccess(const FlowAdapterAccess* access) {
  if (access)
    g_adapterAccess = *access;
  else
    g_adapterAccess = FlowAdapterAccess{};
}

FlowProcessor* fpConstruct(const char* name) {
  auto* fp = static_cast<FlowProcessor*>(OsAllocateZeroedMemory(sizeof(FlowProcessor)));
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  if (!name) {
    BREADCRUMB();
  } else {
    for (ULONG i = 0; i < kFpNameChars && name[i]; i++) fp->name[i] = name[i];
  }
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
  }
  freeArray();
  WriteLongRelease(&fp->running, 1);
  return NDIS_STATUS_SUCCESS;
}

void fpDestruct(FlowProcessor* fp) {
  if (!fp) return;
  WriteLongRelease(&fp->timersAllowed, 0);
  if (fp->eventManager) emCancelAllTimersSync(fp->eventManager);
  while (ReadLongAcquire(&fp->activeFlows) != 0) WaitStep1ms();
  WriteLongRelease(&fp->running, 0);
  for (ULONG id = 1; id <= fp->serviceCount; id++) {
    MacService* service = fp->services ? scGetService(fp->services, id) : nullptr;
    if (!service || !service->freeFn) {
      BREADCRUMB();
      continue;
    }
    scSetService(fp->services, id, nullptr);
    service->freeFn(service);
  }
  if (fp->eventManager) emDestruct(fp->eventManager);
  if (fp->services) scDestruct(fp->services);
  OsFreeMemory(fp);
}

NDIS_STATUS fpStartFlowWithEvent(FlowProcessor* fp, ULONG eventId, LONG flag, const void* data, ULONG length) {
  if (!fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (ReadLongAcquire(&fp->running) != 1) {
    BREADCRUMB();
    return FLOW_PROCESSOR_NOT_RUNNING;
  }
  if (eventId == 0 || eventId >= fp->eventIdCount) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  FlowContext* flow = cfConstruct(fp);
  if (!flow) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  InterlockedIncrement(&fp->activeFlows);
  NDIS_STATUS result = NDIS_STATUS_RESOURCES;
  const bool hasData = data && length;
  PVOID copy = hasData ? fmaAllocate(flow->arena, length) : nullptr;
  if (hasData && !copy) {
    BREADCRUMB();
  } else {
    if (copy) RtlCopyMemory(copy, data, length);
    if (MacEvent* event = cfCreateEvent(flow, eventId, flag, copy, copy ? length : 0))
      result = cfStartFlowWithEvent(flow, event);
  }
  cfDestruct(flow);
  InterlockedDecrement(&fp->activeFlows);
  return result;
}

void fpEnableReset(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return;
  }
  fp->resetDisabled = 0;
}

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

NDIS_STATUS fpRegisterHandler(MacService* service, ULONG eventId, EventHandler handler) {
  if (!service || !service->fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return emRegisterHandlerForEvent(service->fp->eventManager, eventId, service->serviceId, handler);
}
