// The upper receive service: creation, the life-cycle handlers, the indication of data
// lists and the returns.
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/ndis/miniport.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_adl_ndis6.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx_internal.h"

namespace {

constexpr char kName[] = "HmacRxService";
constexpr USHORT kLowerOrdPanMacAddress = 47;
constexpr ULONG kOidDot11CurrentAddress = 0x0D010702;
constexpr ULONG kCleanupRounds = 50;
constexpr ULONG kCleanupSleepUs = 10000;

NDIS_STATUS hrxHandleInitEvent(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleHaltEvent(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleCleanup(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleReturnPacket(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleResetComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleNicSetupComplete(MacService*, FlowContext*, MacEvent*);

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};
// HMAC_EV_INIT is subscribed at creation.
const Subscription kSubscriptions[] = {
    {HMAC_EV_HALT, hrxHandleHaltEvent},
    {HMAC_EV_CLEANUP, hrxHandleCleanup},
    {HMAC_EV_RX_FRAME_ARRAY, hrxHandleNotifyRcvFrame},
    {HMAC_EV_RX_RETURN_PACKET, hrxHandleReturnPacket},
    {HMAC_EV_RX_DATA_INDICATE_INIT, hrxHandleDataIndicateInit},
    {HMAC_EV_RX_MGMT_INDICATE, hrxHandleMgmtIndicate},
    {HMAC_EV_RESET_COMPLETE, hrxHandleResetComplete},
    {HMAC_EV_RX_DATA_INDICATE_COMPLETE, hrxHandleDataIndicateComplete},
    {HMAC_EV_NIC_SETUP_COMPLETE, hrxHandleNicSetupComplete},
};

// Subscribes the events of kSubscriptions; NDIS_STATUS_FAILURE at the first refused.
NDIS_STATUS prvhRxRegisterToEvents(HrxService* s) {
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

void freeList(NET_BUFFER_LIST* nbl) {
  if (NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl))
    if (MDL* mdl = NET_BUFFER_FIRST_MDL(nb)) NdisFreeMdl(mdl);
  NdisFreeNetBufferList(nbl);
}

PVOID blockOf(NET_BUFFER_LIST* nbl) { return MmGetMdlVirtualAddress(NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl))); }

void freeSpareLists(HrxService* s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->spareLock, &irql);
  NET_BUFFER_LIST* nbl = s->spare;
  NET_BUFFER_LIST* withBlocks = s->spareBlocks;
  s->spare = nullptr;
  s->spareCount = 0;
  s->spareBlocks = nullptr;
  s->spareBlockCount = 0;
  KeReleaseSpinLock(&s->spareLock, irql);
  if (auto* hot = static_cast<NET_BUFFER_LIST*>(InterlockedExchangePointer(&s->hotList, nullptr))) freeList(hot);
  while (nbl) {
    NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    freeList(nbl);
    nbl = next;
  }
  while (withBlocks) {
    NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(withBlocks);
    OsFreeFixedBlock(blockOf(withBlocks));
    freeList(withBlocks);
    withBlocks = next;
  }
}

NDIS_STATUS hrxRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HrxService* s = hrxOf(service);
  freeSpareLists(s);
  if (s->poolOwned && s->nblPool) NdisFreeNetBufferListPool(s->nblPool);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  Mib* mib = s->head.fp->mib;
  if (!mib || !mib->regIntTable || !mib->varLenTable || !mib->ordTable) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->mib = mib;
  s->head.regIntTable = mib->regIntTable;
  s->head.varLenTable = mib->varLenTable;
  s->head.ordTable = mib->ordTable;
  s->head.staTable = mib->staTable;
  if (!mib->staTable) BREADCRUMB();
  if (prvhRxRegisterToEvents(s) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
  KeAcquireSpinLock(&s->lock, &s->irql);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&s->running), 1);
  KeReleaseSpinLock(&s->lock, s->irql);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleHaltEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  KeAcquireSpinLock(&s->lock, &s->irql);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&s->running), 0);
  KeReleaseSpinLock(&s->lock, s->irql);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleCleanup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  for (ULONG round = 0; round < kCleanupRounds && InterlockedCompareExchange(&s->outstanding, 0, 0) != 0; round++) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
      BREADCRUMB();
      break;
    }
    NdisMSleep(kCleanupSleepUs);
  }
  if (InterlockedCompareExchange(&s->outstanding, 0, 0) != 0) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  UCHAR address[6] = {};
  USHORT length = sizeof(address);
  if (hmacAlPtQueryOrdinal(s->head.fp, kLowerOrdPanMacAddress, address, &length) == NDIS_STATUS_SUCCESS &&
      length == sizeof(address)) {
    RtlCopyMemory(s->apAddress, address, sizeof(address));
  } else {
    BREADCRUMB();
    BREADCRUMB();
  }
  FlowProcessor* lower = s->head.fp->adapter ? s->head.fp->adapter->lowerFp : nullptr;
  if (!lower) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG written = 0, needed = 0;
  UCHAR station[6] = {};
  const NDIS_STATUS status =
      mmacAlMpQueryInformation(lower, kOidDot11CurrentAddress, station, sizeof(station), &written, &needed);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
    return status;
  }
  RtlCopyMemory(s->stationAddress, station, sizeof(station));
  return NDIS_STATUS_SUCCESS;
}

// A returned list is freed here; the packet goes back to the lower MAC with its last list
// when NDIS gave that list back.
NDIS_STATUS hrxHandleReturnPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  if (!event->data || event->length < sizeof(RxReturnRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const RxReturnRecord* record = static_cast<const RxReturnRecord*>(event->data);
  MacPacket* packet = record->packet;
  auto* info = packet ? static_cast<RxPacketInfo*>(packet->info) : nullptr;
  if (!info) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LONG left;
  if (record->nbl) {
    const bool subframe = (info->flags & kRxPktFlagAmsdu) != 0;
    const bool counted = !info->notCounted;
    hrxGiveList(s, record->nbl, subframe);
    // Read before the count falls: the last list's fall may hand the packet away.
    left = hrxTakeLent(info);
    if (counted) InterlockedDecrement(&s->outstanding);
  } else {
    left = static_cast<LONG>(InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&info->listsLent), 0, 0));
  }
  if (left == 0 && record->giveBack == 1) hmacAlPtReturnPacket(s->head.fp, packet);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NET_BUFFER_LIST* hrxTakeList(HrxService* s, UCHAR* data, ULONG length) {
  auto* nbl = static_cast<NET_BUFFER_LIST*>(InterlockedExchangePointer(&s->hotList, nullptr));
  if (!nbl) {
    KIRQL irql;
    KeAcquireSpinLock(&s->spareLock, &irql);
    nbl = s->spare;
    if (nbl) {
      s->spare = NET_BUFFER_LIST_NEXT_NBL(nbl);
      s->spareCount--;
    }
    KeReleaseSpinLock(&s->spareLock, irql);
  }
  if (!nbl) {
    MDL* mdl = NdisAllocateMdl(s->ndisHandle, data, length);
    if (!mdl) {
      BREADCRUMB();
      return nullptr;
    }
    if (mpdlAllocatePacket(&nbl, s->nblPool, mdl, length) != NDIS_STATUS_SUCCESS || !nbl) {
      BREADCRUMB();
      NdisFreeMdl(mdl);
      return nullptr;
    }
    return nbl;
  }
  hrxDescribeList(nbl, data, length);
  return nbl;
}

UCHAR* hrxTakeBlock(HrxService* s, NET_BUFFER_LIST** list) {
  KIRQL irql;
  KeAcquireSpinLock(&s->spareLock, &irql);
  NET_BUFFER_LIST* nbl = s->spareBlocks;
  if (nbl) {
    s->spareBlocks = NET_BUFFER_LIST_NEXT_NBL(nbl);
    s->spareBlockCount--;
  }
  KeReleaseSpinLock(&s->spareLock, irql);
  *list = nbl;
  if (nbl) return static_cast<UCHAR*>(blockOf(nbl));
  return static_cast<UCHAR*>(OsAllocateFixedBlock(kHrxBlockBytes));
}

namespace {

// Zeroes a record whole with straight 16-byte stores, where the compiler's memset of these
// sizes is a string store: a slow start and one step per 8 bytes.
template <typename T, size_t... I>
void zeroBy16(T* record, std::index_sequence<I...>) {
  using Block = unsigned long long __attribute__((vector_size(16)));
  auto* bytes = reinterpret_cast<unsigned char*>(record);
  const Block zero{};
  (std::memcpy(bytes + I * 16, &zero, 16), ...);
  if constexpr (sizeof(T) % 16 != 0) {
    const unsigned long long tail = 0;
    std::memcpy(bytes + sizeof(T) - 8, &tail, 8);
  }
}

template <typename T>
void zeroWhole(T* record) {
  static_assert(sizeof(T) % 8 == 0 && std::is_trivially_copyable_v<T>);
  zeroBy16(record, std::make_index_sequence<sizeof(T) / 16>{});
}

}  // namespace

void hrxDescribeList(NET_BUFFER_LIST* nbl, UCHAR* data, ULONG length) {
  // The list, its buffer and its MDL as the pool and NdisAllocateMdl hand them out.
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  MDL* mdl = NET_BUFFER_FIRST_MDL(nb);
  const NDIS_HANDLE pool = nbl->NdisPoolHandle;
  zeroWhole(nbl);
  nbl->NdisPoolHandle = pool;
  nbl->FirstNetBuffer = nb;
  zeroWhole(nb);
  nb->NdisPoolHandle = pool;
  nb->MdlChain = mdl;
  nb->CurrentMdl = mdl;
  nb->DataLength = length;
  const auto va = reinterpret_cast<uintptr_t>(data);
  mdl->Next = nullptr;
  mdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t{4095});
  mdl->ByteOffset = static_cast<ULONG>(va & 4095);
  mdl->ByteCount = length;
  mdl->MappedSystemVa = data;
}

void hrxGiveList(HrxService* s, NET_BUFFER_LIST* nbl, bool subframe) {
  if (!nbl) return;
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  MDL* mdl = nb ? NET_BUFFER_FIRST_MDL(nb) : nullptr;
  // Only a list this service made: one buffer over one MDL.
  const bool own = nbl->NdisPoolHandle == s->nblPool && mdl && !mdl->Next && !nb->Next;
  if (subframe) {
    PVOID block = mdl ? MmGetMdlVirtualAddress(mdl) : nullptr;
    if (!block) {
      BREADCRUMB();
    } else {
      if (own) {
        KIRQL irql;
        KeAcquireSpinLock(&s->spareLock, &irql);
        const bool kept = s->spareBlockCount < kHrxSpareBlocks;
        if (kept) {
          NET_BUFFER_LIST_NEXT_NBL(nbl) = s->spareBlocks;
          s->spareBlocks = nbl;
          s->spareBlockCount++;
        }
        KeReleaseSpinLock(&s->spareLock, irql);
        if (kept) return;
      }
      OsFreeFixedBlock(block);
    }
  }
  if (own) {
    if (!InterlockedCompareExchangePointer(&s->hotList, nbl, nullptr)) return;
    KIRQL irql;
    KeAcquireSpinLock(&s->spareLock, &irql);
    const bool kept = s->spareCount < kHrxSpareLists;
    if (kept) {
      NET_BUFFER_LIST_NEXT_NBL(nbl) = s->spare;
      s->spare = nbl;
      s->spareCount++;
    }
    KeReleaseSpinLock(&s->spareLock, irql);
    if (kept) return;
  }
  freeList(nbl);
}

LONG hrxTakeLent(RxPacketInfo* info) {
  auto* count = reinterpret_cast<volatile LONG*>(&info->listsLent);
  for (;;) {
    const LONG old = ReadLongAcquire(count);
    if (old <= 0) return 0;
    if (InterlockedCompareExchange(count, old - 1, old) == old) return old - 1;
  }
}

void hrxAddLent(RxPacketInfo* info) { InterlockedIncrement(reinterpret_cast<volatile LONG*>(&info->listsLent)); }

NDIS_STATUS prvhMacRxPostReturnPacketEvent(FlowContext* flow, MacPacket* packet, NDIS_STATUS status) {
  if (packet->freeAtOnce) *packet->freeAtOnce = 1;
  auto* record = static_cast<RxReturnRecord*>(cfAllocate(flow, sizeof(RxReturnRecord)));
  if (!record) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *record = {packet, nullptr, static_cast<ULONG>(status), 0};
  if (cfCreateAndPostEvent(flow, HMAC_EV_RX_RETURN_PACKET, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// One data list that passed the management-engine link goes up.
NDIS_STATUS hrxHandleDataIndicateComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  NET_BUFFER_LIST* nbl = event->data && event->length >= sizeof(NET_BUFFER_LIST*)
                             ? *static_cast<NET_BUFFER_LIST**>(event->data)
                             : nullptr;
  if (!nbl) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* packet = static_cast<MacPacket*>(nbl->MiniportReserved[0]);
  const LONG now = InterlockedIncrement(&s->outstanding);
  if (s->head.ordTable) mibOrdTblUnlockedIncrement(s->head.ordTable, MIB_RX_OUTSTANDING_SUM, now);
  const ULONG notKept = hrxIndicateList(s, nbl, packet);
  if (notKept) InterlockedAdd(&s->outstanding, -static_cast<LONG>(notKept));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* s = static_cast<HrxService*>(OsAllocateZeroedMemory(sizeof(HrxService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i + 1 < sizeof(s->head.name) && kName[i]; i++) s->head.name[i] = kName[i];
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hrxRemoveService;
  KeInitializeSpinLock(&s->lock);
  KeInitializeSpinLock(&s->spareLock);
  s->ndisHandle = fpGetMiniportAdapterHandle(fp);
  NET_BUFFER_LIST_POOL_PARAMETERS pool{};
  pool.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  pool.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  pool.Header.Size = sizeof(pool);
  pool.fAllocateNetBuffer = TRUE;
  pool.PoolTag = PoolTag("W3Rx");
  s->nblPool = NdisAllocateNetBufferListPool(s->ndisHandle, &pool);
  if (!s->nblPool) {
    BREADCRUMB();
    OsFreeMemory(s);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->poolOwned = 1;
  if (emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_INIT, serviceId, hrxHandleInitEvent) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    hrxRemoveService(&s->head);
    return NDIS_STATUS_FAILURE;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

LONG hrxOutstanding(MacService* service) {
  return service ? InterlockedCompareExchange(&hrxOf(service)->outstanding, 0, 0) : 0;
}
