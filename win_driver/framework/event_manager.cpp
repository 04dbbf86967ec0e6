// The event manager: subscriptions, delayed events on NDIS timer objects, pool copies
// of events, and the service container.
#include "win_driver/framework/block_cache.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kTagSubscription = PoolTag("VokD");
constexpr ULONG kEventCopyBlockSize = 48;
// A copy's block: the event, then its data when it fits (the timers' events carry keys
// and small records); larger data takes a pool block of its own.
constexpr ULONG kEventCopyInlineBytes = 80;
BlockCache g_eventCopyCache{kEventCopyBlockSize + kEventCopyInlineBytes, 32};
constexpr ULONG kCancelWaitStepUs = 10000;
constexpr ULONG kCancelWaitBreadcrumbEvery = 1000;
constexpr ULONG kCancelWaitMaxSteps = 10000;
constexpr LONGLONG kTicksPerMs = 10000;  // 100 ns units

static_assert(sizeof(EventSubscription) == 24);
static_assert(sizeof(MacEvent) <= kEventCopyBlockSize);

bool ValidEventId(const EventManager* em, ULONG id) { return id != 0 && id < em->eventIdCount; }

// The saved IRQL is stored only once the lock is held: a waiter must not overwrite the
// level that the holder restores.
void Lock(EventManager* em) {
  KIRQL old;
  KeAcquireSpinLock(&em->lock, &old);
  em->irql = old;
}
void Unlock(EventManager* em) { KeReleaseSpinLock(&em->lock, em->irql); }

PVOID inlineData(MacEvent* copy) { return reinterpret_cast<UCHAR*>(copy) + kEventCopyBlockSize; }

// One-shot, relative; the product is formed in 64 bits so that long delays do not wrap.
// The callback context was given at allocation and is not passed again.
void ArmTimer(EventTimer* timer) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(timer->delayMs) * kTicksPerMs;
  NdisSetTimerObject(timer->timerObject, due, 0, nullptr);
}

// ---- The dispatcher's copies of the subscription lists (all under the manager's lock) ----

MacService* ServiceOfId(const EventManager* em, ULONG serviceId) {
  const ServiceContainer* services = em->fp ? em->fp->services : nullptr;
  if (!services || !services->slots || serviceId == 0 || serviceId > services->count) return nullptr;
  return services->slots[serviceId - 1];
}

// A slot from its entry. The service is stored before the handler that is called with
// it, and a service that left the container stays in the slot behind the handler that
// no longer uses it.
void StoreSlot(EventSubscriberSlot* slot, const EventSubscription* entry, MacService* service) {
  EventHandler handler = emSlotServiceMissing;
  if (service) {
    __atomic_store_n(&slot->service, service, __ATOMIC_RELAXED);
    handler = entry->enabled ? entry->handler : emSlotDisabled;
  }
  __atomic_store_n(&slot->handler, handler, __ATOMIC_RELEASE);
}

// Every slot of the event's copy with entry `only` (or every entry), from the list.
void RefreshSlots(EventManager* em, ULONG eventId, const EventSubscription* only) {
  EventSubscriberArray* array = em->subscriberArrays[eventId];
  if (!array) return;
  ULONG i = 0;
  for (const EventSubscription* entry = em->subscriptions[eventId]; entry && i < array->count;
       entry = entry->next, i++)
    if (!only || entry == only) StoreSlot(&esaSlots(array)[i], entry, ServiceOfId(em, entry->serviceId));
}

// Brings the event's copy up to date with its list: the slot of `changed` rewritten in
// place, or (an entry added, or no copy yet) a new copy that replaces the old one.
// Without memory for a new copy the event has none and its flows walk the list.
void RefreshSubscriberArray(EventManager* em, ULONG eventId, const EventSubscription* changed, bool added) {
  EventSubscriberArray* current = em->subscriberArrays[eventId];
  if (current && !added) {
    RefreshSlots(em, eventId, changed);
    return;
  }
  ULONG count = 0;
  for (const EventSubscription* entry = em->subscriptions[eventId]; entry; entry = entry->next) count++;
  if (count == 0) return;
  const SIZE_T bytes = sizeof(EventSubscriberArray) + SIZE_T(count) * (sizeof(EventSubscriberSlot) + sizeof(ULONG));
  auto* array = static_cast<EventSubscriberArray*>(OsAllocateMemory(bytes));
  if (array) {
    array->count = count;
    array->reserved = 0;
    array->older = nullptr;
    ULONG i = 0;
    for (const EventSubscription* entry = em->subscriptions[eventId]; entry; entry = entry->next, i++) {
      esaServiceIds(array)[i] = entry->serviceId;
      esaSlots(array)[i].service = nullptr;
      StoreSlot(&esaSlots(array)[i], entry, ServiceOfId(em, entry->serviceId));
    }
  } else {
    BREADCRUMB();
  }
  __atomic_store_n(&em->subscriberArrays[eventId], array, __ATOMIC_RELEASE);
  if (current) {
    for (ULONG i = 0; i < current->count; i++)
      __atomic_store_n(&esaSlots(current)[i].handler, &emSlotCopyReplaced, __ATOMIC_RELEASE);
    current->older = em->replacedArrays;
    em->replacedArrays = current;
  }
}

}  // namespace

NDIS_STATUS emSlotDisabled(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS emSlotServiceMissing(MacService*, FlowContext*, MacEvent*) {
  BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS emSlotCopyReplaced(MacService*, FlowContext*, MacEvent*) { return FLOW_STATUS_COPY_REPLACED; }

void prvEmRefreshSubscriberService(EventManager* em, ULONG serviceId) {
  if (!em) return;
  Lock(em);
  for (ULONG id = 0; id < em->eventIdCount; id++) {
    for (const EventSubscription* entry = em->subscriptions[id]; entry; entry = entry->next)
      if (entry->serviceId == serviceId) RefreshSlots(em, id, entry);
  }
  Unlock(em);
}

// ---- Pool copies of events -----------------------------------------------------------

NDIS_STATUS evCopyContruct(MacEvent** out, const MacEvent* event) {
  if (!out || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = nullptr;
  auto* copy = static_cast<MacEvent*>(blockCacheAllocate(&g_eventCopyCache));
  if (!copy) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  RtlZeroMemory(copy, sizeof(*copy));
  copy->id = event->id;
  copy->flag = event->flag;
  copy->length = event->length;
  if (event->length && event->data) {
    copy->data = event->length <= kEventCopyInlineBytes ? inlineData(copy) : OsAllocateMemory(event->length);
    if (!copy->data) {
      blockCacheFree(&g_eventCopyCache, copy);
      BREADCRUMB();
      return NDIS_STATUS_RESOURCES;
    }
    RtlCopyMemory(copy->data, event->data, event->length);
  }
  *out = copy;
  return NDIS_STATUS_SUCCESS;
}

void evDestruct(MacEvent* copy) {
  if (!copy) {
    BREADCRUMB();
    return;
  }
  if (copy->data && copy->data != inlineData(copy)) OsFreeMemory(copy->data);
  blockCacheFree(&g_eventCopyCache, copy);
}

// ---- Service container ---------------------------------------------------------------

NDIS_STATUS scConstruct(ServiceContainer** out, ULONG count) {
  if (!out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = nullptr;
  auto* container = static_cast<ServiceContainer*>(OsAllocateZeroedMemory(sizeof(ServiceContainer)));
  if (!container) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  if (count) {
    container->slots = static_cast<MacService**>(OsAllocateZeroedMemory(SIZE_T(count) * sizeof(MacService*)));
    if (!container->slots) {
      OsFreeMemory(container);
      BREADCRUMB();
      return NDIS_STATUS_RESOURCES;
    }
  }
  container->count = count;
  *out = container;
  return NDIS_STATUS_SUCCESS;
}

void scDestruct(ServiceContainer* container) {
  if (!container) {
    BREADCRUMB();
    return;
  }
  if (container->slots)
    OsFreeMemory(container->slots);
  else if (container->count)
    BREADCRUMB();
  OsFreeMemory(container);
}

MacService* scGetService(ServiceContainer* container, ULONG serviceId) {
  if (!container || serviceId == 0 || serviceId > container->count) {
    BREADCRUMB();
    return nullptr;
  }
  return container->slots[serviceId - 1];
}

void scSetService(ServiceContainer* container, ULONG serviceId, MacService* service) {
  if (!container || serviceId == 0 || serviceId > container->count) {
    BREADCRUMB();
    return;
  }
  container->slots[serviceId - 1] = service;
}

// ---- Event manager -------------------------------------------------------------------

EventManager* emConstruct(FlowProcessor* fp, ULONG eventIdCount, ULONG serviceCount) {
  if (!fp || eventIdCount == 0) {
    BREADCRUMB();
    return nullptr;
  }
  const ULONG64 reserve = ULONG64(eventIdCount) * (ULONG64(serviceCount) + 1) / 16;
  OsInitLookasideList(sizeof(EventSubscription), kTagSubscription,
                      reserve > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(reserve));
  blockCacheArmAll();
  auto* em = static_cast<EventManager*>(OsAllocateZeroedMemory(sizeof(EventManager)));
  if (!em) {
    BREADCRUMB();
    return nullptr;
  }
  // The heads and then the dispatcher's copies, in one block.
  em->subscriptions =
      static_cast<EventSubscription**>(OsAllocateZeroedMemory(SIZE_T(eventIdCount) * 2 * sizeof(EventSubscription*)));
  em->timers = static_cast<EventTimer**>(OsAllocateZeroedMemory(SIZE_T(eventIdCount) * sizeof(EventTimer*)));
  if (!em->subscriptions || !em->timers) {
    if (em->subscriptions) OsFreeMemory(em->subscriptions);
    if (em->timers) OsFreeMemory(em->timers);
    OsFreeMemory(em);
    BREADCRUMB();
    return nullptr;
  }
  em->subscriberArrays = reinterpret_cast<EventSubscriberArray**>(em->subscriptions + eventIdCount);
  em->eventIdCount = eventIdCount;
  em->serviceCount = serviceCount;
  em->pendingCancelCount = 0;
  KeInitializeSpinLock(&em->lock);
  em->fp = fp;
  return em;
}

void emDestruct(EventManager* em) {
  if (!em) {
    BREADCRUMB();
    return;
  }
  // First every timer object: freeing one discards an expiry that was taken but not
  // entered and waits for a callback that is running, so that afterwards no callback
  // can touch a timer record, a pending copy or the manager.
  for (ULONG id = 0; id < em->eventIdCount; id++) {
    EventTimer* timer = em->timers[id];
    if (!timer) continue;
    Lock(em);
    NDIS_HANDLE object = timer->timerObject;
    timer->timerObject = nullptr;
    Unlock(em);
    if (object) NdisFreeTimerObject(object);
  }
  for (ULONG id = 0; id < em->eventIdCount; id++) {
    EventTimer* timer = em->timers[id];
    if (!timer) continue;
    if (timer->pendingCopy) evDestruct(timer->pendingCopy);
    OsFreeMemory(timer);
    em->timers[id] = nullptr;
  }
  for (ULONG id = 0; id < em->eventIdCount; id++) {
    EventSubscription* entry = em->subscriptions[id];
    while (entry) {
      EventSubscription* next = entry->next;
      OsFreeFixedBlock(entry);
      entry = next;
    }
  }
  for (ULONG id = 0; id < em->eventIdCount; id++)
    if (em->subscriberArrays[id]) OsFreeMemory(em->subscriberArrays[id]);
  while (EventSubscriberArray* array = em->replacedArrays) {
    em->replacedArrays = array->older;
    OsFreeMemory(array);
  }
  OsFreeMemory(em->subscriptions);
  OsFreeMemory(em->timers);
  OsFreeMemory(em);
}

NDIS_STATUS emRegisterHandlerForEvent(EventManager* em, ULONG eventId, ULONG serviceId, EventHandler handler) {
  if (!em || !handler || !ValidEventId(em, eventId) || serviceId == 0 || serviceId > em->serviceCount) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Lock(em);
  EventSubscription** link = &em->subscriptions[eventId];
  while (*link && (*link)->serviceId < serviceId) link = &(*link)->next;
  // Flows on other processors may walk the list meanwhile: each entry is complete before
  // it is linked, and flags and handlers change by atomic stores.
  if (*link && (*link)->serviceId == serviceId) {
    __atomic_store_n(&(*link)->handler, handler, __ATOMIC_RELEASE);
    __atomic_store_n(&(*link)->enabled, 1u, __ATOMIC_RELEASE);
    RefreshSubscriberArray(em, eventId, *link, false);
    Unlock(em);
    return NDIS_STATUS_SUCCESS;
  }
  auto* entry = static_cast<EventSubscription*>(OsAllocateFixedBlock(sizeof(EventSubscription)));
  if (!entry) {
    Unlock(em);
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  entry->handler = handler;
  entry->serviceId = serviceId;
  entry->enabled = 1;
  entry->next = *link;
  __atomic_store_n(link, entry, __ATOMIC_RELEASE);
  RefreshSubscriberArray(em, eventId, entry, true);
  Unlock(em);
  return NDIS_STATUS_SUCCESS;
}

void emDisableHandlerForEvent(EventManager* em, ULONG eventId, ULONG serviceId) {
  if (!em || !ValidEventId(em, eventId)) {
    BREADCRUMB();
    return;
  }
  Lock(em);
  EventSubscription* entry = em->subscriptions[eventId];
  while (entry && entry->serviceId < serviceId) entry = entry->next;
  if (entry && entry->serviceId == serviceId) {
    __atomic_store_n(&entry->enabled, 0u, __ATOMIC_RELEASE);
    RefreshSubscriberArray(em, eventId, entry, false);
  }
  Unlock(em);
}

bool emHasEnabledHandler(const EventManager* em, ULONG eventId) {
  if (!em || !em->subscriptions || eventId == 0 || eventId >= em->eventIdCount) return false;
  for (const EventSubscription* entry = em->subscriptions[eventId]; entry; entry = entry->next)
    if (ReadLongAcquire(reinterpret_cast<const volatile LONG*>(&entry->enabled))) return true;
  return false;
}

NDIS_STATUS emInitializeTimerForEvent(EventManager* em, ULONG eventId) {
  if (!em || !ValidEventId(em, eventId)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Lock(em);
  EventTimer* existing = em->timers[eventId];
  const bool ready = existing && existing->timerObject;
  Unlock(em);
  if (ready) return NDIS_STATUS_SUCCESS;

  auto* timer = static_cast<EventTimer*>(OsAllocateZeroedMemory(sizeof(EventTimer)));
  if (!timer) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  timer->eventManager = em;
  timer->eventId = eventId;
  NDIS_TIMER_CHARACTERISTICS characteristics{};
  characteristics.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  characteristics.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  characteristics.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  characteristics.AllocationTag = kTagTimer;
  characteristics.TimerFunction = emDelayedEventRoutine;
  characteristics.FunctionContext = timer;
  NDIS_STATUS status =
      NdisAllocateTimerObject(fpGetMiniportAdapterHandle(em->fp), &characteristics, &timer->timerObject);
  if (status != NDIS_STATUS_SUCCESS) {
    OsFreeMemory(timer);
    BREADCRUMB();
    return status;
  }
  timer->cancelPending = 0;
  Lock(em);
  EventTimer* old = em->timers[eventId];
  const bool lost = old && old->timerObject;  // another caller gave the id its timer meanwhile
  if (!lost) em->timers[eventId] = timer;
  Unlock(em);
  if (lost) {
    NdisFreeTimerObject(timer->timerObject);
    OsFreeMemory(timer);
  } else if (old) {
    OsFreeMemory(old);  // a record without a timer object
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS emSetTimerForEvent(EventManager* em, MacEvent* event, ULONG delayMs, ULONG periodic) {
  if (!em || !event || !ValidEventId(em, event->id)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  EventTimer* timer = em->timers[event->id];
  if (!timer || !timer->timerObject) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (timer->cancelPending) {
    // The raced callback has yet to consume the old copy; the caller learns that this
    // post was not taken.
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  MacEvent* copy = nullptr;
  if (evCopyContruct(&copy, event) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  if (timer->pendingCopy) evDestruct(timer->pendingCopy);
  timer->pendingCopy = copy;
  timer->cancelPending = 0;
  timer->delayMs = delayMs;
  timer->periodic = periodic ? 1 : 0;
  ArmTimer(timer);
  return NDIS_STATUS_SUCCESS;
}

void emCancelTimerForEvent(EventManager* em, ULONG eventId) {
  if (!em || !ValidEventId(em, eventId)) {
    BREADCRUMB();
    return;
  }
  EventTimer* timer = em->timers[eventId];
  if (!timer) return;
  if (!timer->timerObject) {
    BREADCRUMB();
    return;
  }
  const BOOLEAN removed = NdisCancelTimerObject(timer->timerObject);
  if (!timer->pendingCopy) return;
  if (removed) {
    evDestruct(timer->pendingCopy);
    timer->pendingCopy = nullptr;
    timer->cancelPending = 0;
  } else if (!timer->cancelPending) {
    // The expiry is on its way into the callback, which drops the copy. Counted once
    // per raced expiry, however often it is cancelled.
    timer->cancelPending = 1;
    InterlockedIncrement(&em->pendingCancelCount);
  }
}

NDIS_STATUS emCancelAllTimersSync(EventManager* em) {
  if (!em) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  Lock(em);
  LONG pending = 0;
  for (ULONG id = 1; id < em->eventIdCount; id++) {
    EventTimer* timer = em->timers[id];
    if (!timer) continue;
    emCancelTimerForEvent(em, id);
    if (timer->cancelPending) pending++;
  }
  // Recounted rather than cleared, so that a cancellation raced before this call is
  // still waited for.
  InterlockedExchange(&em->pendingCancelCount, pending);
  Unlock(em);

  if (KeGetCurrentIrql() > APC_LEVEL) {
    // No busy wait at raised IRQL: each raced callback drops its copy by itself, and
    // emDestruct discards or waits for any that is still on its way.
    if (ReadLongAcquire(&em->pendingCancelCount) == 0) return NDIS_STATUS_SUCCESS;
    BREADCRUMB();
    return NDIS_STATUS_PENDING;
  }
  for (ULONG step = 0; ReadLongAcquire(&em->pendingCancelCount) != 0;) {
    if (step == kCancelWaitMaxSteps) {
      // Given up: the count is cleared and one more step lets a late callback finish.
      BREADCRUMB();
      InterlockedExchange(&em->pendingCancelCount, 0);
      NdisMSleep(kCancelWaitStepUs);
      return NDIS_STATUS_FAILURE;
    }
    NdisMSleep(kCancelWaitStepUs);
    step++;
    if (step % kCancelWaitBreadcrumbEvery == 0) BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

void emDelayedEventRoutine(PVOID, PVOID timerContext, PVOID, PVOID) {
  auto* timer = static_cast<EventTimer*>(timerContext);
  if (!timer || !timer->eventManager) {
    BREADCRUMB();
    return;
  }
  EventManager* em = timer->eventManager;
  FlowProcessor* fp = em->fp;
  Lock(em);
  if (timer->cancelPending) {
    if (InterlockedDecrement(&em->pendingCancelCount) < 0) {
      InterlockedExchange(&em->pendingCancelCount, 0);
      BREADCRUMB();
    }
    if (timer->pendingCopy) evDestruct(timer->pendingCopy);
    timer->pendingCopy = nullptr;
    timer->cancelPending = 0;
    Unlock(em);
    return;
  }
  if (!timer->pendingCopy || !timer->timerObject) {
    Unlock(em);
    BREADCRUMB();
    return;
  }
  if (fpEnterFlow(fp) != NDIS_STATUS_SUCCESS) {
    // The flow processor is being destroyed: the expiry is dropped and nothing is armed
    // again; the pending copy goes with the event manager.
    Unlock(em);
    BREADCRUMB();
    return;
  }
  MacEvent* clone = nullptr;
  FlowContext* flow = cfConstruct(fp);
  if (flow && cfCloneEvent(flow, &clone, timer->pendingCopy) != NDIS_STATUS_SUCCESS) {
    cfDestruct(flow);
    flow = nullptr;
  }
  if (timer->periodic) {
    // Re-armed with the copy it holds: no allocation, so a lost expiry (or a failed
    // copy) never stops a periodic timer.
    ArmTimer(timer);
  } else {
    evDestruct(timer->pendingCopy);
    timer->pendingCopy = nullptr;
  }
  Unlock(em);
  if (!flow) {
    BREADCRUMB();  // this expiry is lost
    fpLeaveFlow(fp);
    return;
  }
  cfStartFlowWithEvent(flow, clone);
  cfDestruct(flow);
  fpLeaveFlow(fp);
}

// ---- Delayed events of a flow --------------------------------------------------------

NDIS_STATUS cfPostDelayedEvent(FlowContext* flow, MacEvent* event, ULONG delayMs, ULONG periodic) {
  if (!flow || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  FlowProcessor* fp = flow->fp;
  EventManager* em = fp->eventManager;
  if (!em) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  Lock(em);
  // Read under the lock that emCancelAllTimersSync takes after clearing it, so that no
  // post arms a timer behind the cancellation of halt.
  if (ReadLongAcquire(&fp->timersAllowed) == 0) {
    Unlock(em);
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  NDIS_STATUS status = emSetTimerForEvent(em, event, delayMs, periodic);
  Unlock(em);
  return status;
}

NDIS_STATUS cfCreateAndPostDelayedEvent(FlowContext* flow, ULONG eventId, LONG flag, PVOID data, ULONG length,
                                        ULONG delayMs, ULONG periodic) {
  if (!flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MacEvent* event = cfCreateEvent(flow, eventId, flag, data, length);
  if (!event) return NDIS_STATUS_RESOURCES;
  return cfPostDelayedEvent(flow, event, delayMs, periodic);
}

NDIS_STATUS cfCreateAndPostDelayedEvent(FlowContext* flow, ULONG eventId, PVOID data, ULONG length, ULONG delayMs,
                                        ULONG periodic) {
  return cfCreateAndPostDelayedEvent(flow, eventId, 0, data, length, delayMs, periodic);
}

NDIS_STATUS cfCancelDelayedEvent(FlowContext* flow, ULONG eventId) {
  if (!flow || !flow->fp->eventManager) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  EventManager* em = flow->fp->eventManager;
  if (!ValidEventId(em, eventId)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Lock(em);
  emCancelTimerForEvent(em, eventId);
  Unlock(em);
  return NDIS_STATUS_SUCCESS;
}
