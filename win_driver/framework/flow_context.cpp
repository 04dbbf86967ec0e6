// Flows: the flow context, its bump arena and event queue, events and the dispatcher.
#include "win_driver/framework/flow.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kFirstChunkSize = 8192;
constexpr ULONG kChunkHeaderSize = sizeof(FlowArenaChunk);
constexpr ULONG kAllocationSlack = 8;       // room for aligning the top down
constexpr ULONG kGrowthSlack = 24;          // chunk header and alignment
constexpr ULONG64 kMaxChunkSize = 0x80000000ull;  // chunk sizes are u32 and double

// The event queue's place at the top of a flow's first chunk.
constexpr ULONG kQueueSlot = (sizeof(EventQueue) + 7) & ~ULONG(7);
static_assert(kFirstChunkSize % 8 == 0 && kFirstChunkSize >= kChunkHeaderSize + kQueueSlot);

static_assert(sizeof(FlowContext) == 40);
static_assert(sizeof(FlowArena) == 24);

bool ValidEventId(const FlowProcessor* fp, ULONG id) { return id != 0 && id < fp->eventIdCount; }

}  // namespace

// ---- Arena ---------------------------------------------------------------------------

NDIS_STATUS fmaPoolInit(FlowArena* arena, ULONG chunkSize) {
  if (!arena) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (chunkSize <= 32) {
    BREADCRUMB();
    if (chunkSize <= kChunkHeaderSize) return WDRV_STATUS_BAD_ARGUMENT;
  }
  // A fixed block: from the list of exactly this size when there is one, else the pool;
  // the block remembers which, for fmaDestruct.
  auto* chunk = static_cast<FlowArenaChunk*>(OsAllocateFixedBlock(chunkSize));
  if (!chunk) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  chunk->size = chunkSize;
  chunk->reserved = 0;
  chunk->older = arena->newest;
  arena->newest = chunk;
  arena->top = reinterpret_cast<UCHAR*>(chunk) + chunkSize;
  arena->freeBytes = chunkSize - kChunkHeaderSize;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS fmaConstruct(FlowArena** out) {
  if (!out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = nullptr;
  auto* arena = static_cast<FlowArena*>(OsAllocateFixedBlock(sizeof(FlowArena)));
  if (!arena) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  arena->top = nullptr;
  arena->newest = nullptr;
  arena->freeBytes = 0;
  if (fmaPoolInit(arena, kFirstChunkSize) != NDIS_STATUS_SUCCESS) {
    OsFreeFixedBlock(arena);
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  *out = arena;
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Room for `bytes` in a new chunk of at least twice the last one's size.
__attribute__((noinline)) bool ArenaGrow(FlowArena* arena, ULONG bytes) {
  // Sizes in 64 bits: a length near 2^32 must not wrap into a small request.
  const ULONG64 needed = ULONG64(bytes) + kGrowthSlack;
  ULONG64 size = arena->newest->size ? arena->newest->size : kFirstChunkSize;
  while (size < needed) size *= 2;
  if (size > kMaxChunkSize) {
    BREADCRUMB();
    return false;
  }
  if (fmaPoolInit(arena, static_cast<ULONG>(size)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return false;
  }
  return true;
}

// fmaAllocate without the zeroing, for callers that write every byte they take.
inline PVOID ArenaTake(FlowArena* arena, ULONG bytes) {
  if (!arena || !arena->newest) {
    BREADCRUMB();
    return nullptr;
  }
  if (__builtin_expect(ULONG64(arena->freeBytes) < ULONG64(bytes) + kAllocationSlack, 0) && !ArenaGrow(arena, bytes))
    return nullptr;
  UCHAR* top = arena->top - bytes;
  top = reinterpret_cast<UCHAR*>(reinterpret_cast<ULONG_PTR>(top) & ~ULONG_PTR(7));
  arena->top = top;
  arena->freeBytes = static_cast<ULONG>(top - (reinterpret_cast<UCHAR*>(arena->newest) + kChunkHeaderSize));
  return top;
}

}  // namespace

PVOID fmaAllocate(FlowArena* arena, ULONG bytes) {
  PVOID p = ArenaTake(arena, bytes);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

PVOID fmaAllocateUninitialized(FlowArena* arena, ULONG bytes) { return ArenaTake(arena, bytes); }

void fmaDestruct(FlowArena* arena) {
  if (!arena) {
    BREADCRUMB();
    return;
  }
  FlowArenaChunk* chunk = arena->newest;
  while (chunk) {
    FlowArenaChunk* older = chunk->older;
    OsFreeFixedBlock(chunk);
    chunk = older;
  }
  OsFreeFixedBlock(arena);
}

// ---- Event queue ---------------------------------------------------------------------

NDIS_STATUS eqConstruct(FlowArena* arena, EventQueue** out) {
  if (!arena || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* queue = static_cast<EventQueue*>(ArenaTake(arena, sizeof(EventQueue)));
  *out = queue;
  if (!queue) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  *queue = EventQueue{nullptr, nullptr, 0};
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The append itself, for this file's hot roads (an exported function is not inlined under
// -fPIC).
inline void pushBack(EventQueue* queue, MacEvent* event) {
  event->next = nullptr;
  if (queue->back)
    queue->back->next = event;
  else
    queue->front = event;
  queue->back = event;
  queue->count++;
}

}  // namespace

void eqPushBack(EventQueue* queue, MacEvent* event) {
  if (!queue || !event) {
    BREADCRUMB();
    return;
  }
  pushBack(queue, event);
}

MacEvent* eqPopFront(EventQueue* queue) {
  if (!queue) {
    BREADCRUMB();
    return nullptr;
  }
  MacEvent* event = queue->front;
  if (!event) return nullptr;
  queue->front = event->next;
  if (!queue->front) queue->back = nullptr;
  queue->count--;
  event->next = nullptr;
  return event;
}

MacEvent* eqFront(EventQueue* queue) {
  if (!queue) {
    BREADCRUMB();
    return nullptr;
  }
  return queue->front;
}

BOOLEAN eqIsEmpty(EventQueue* queue) {
  if (!queue) {
    BREADCRUMB();
    return TRUE;
  }
  return queue->front ? FALSE : TRUE;
}

void eqDestruct(EventQueue* queue) {
  // The queue and its events live in the flow's arena and go with it.
  if (queue) {
    queue->front = nullptr;
    queue->back = nullptr;
    queue->count = 0;
  }
}

// ---- Flow context --------------------------------------------------------------------

namespace {

// Empties a finished flow for its next start: the chunks grown past the first go, the
// first is whole again and holds a new event queue. kTaken: a flow of TakeFlow, which
// always has its arena and first chunk.
template <bool kTaken = false>
__attribute__((always_inline)) inline bool cfRecycle(FlowContext* flow) {
  FlowArena* arena = flow->arena;
  FlowArenaChunk* chunk = kTaken || arena ? arena->newest : nullptr;
  while ((kTaken || chunk) && chunk->older) {
    FlowArenaChunk* older = chunk->older;
    OsFreeFixedBlock(chunk);
    chunk = older;
  }
  if (!kTaken && !chunk) return false;
  arena->newest = chunk;
  // The queue keeps its place at the first chunk's top, where the flow's construction
  // took it; the arena is left as that construction left it.
  auto* queue = reinterpret_cast<EventQueue*>(reinterpret_cast<UCHAR*>(chunk) + chunk->size - kQueueSlot);
  arena->top = reinterpret_cast<UCHAR*>(queue);
  arena->freeBytes = chunk->size - kChunkHeaderSize - kQueueSlot;
  flow->currentService = nullptr;
  flow->stopOnFailure = 0;
  flow->queue = queue;
  *queue = EventQueue{nullptr, nullptr, 0};
  return true;
}

void cfFree(FlowContext* flow) {
  fmaDestruct(flow->arena);
  OsFreeFixedBlock(flow);
}

}  // namespace

void cfFreeSpare(FlowProcessor* fp) {
  if (!fp || !fp->perProcessor) return;
  for (ULONG i = 0; i < kFlowProcessorSlots; i++)
    for (PVOID volatile& spare : fp->perProcessor[i].spareFlows)
      if (auto* flow = static_cast<FlowContext*>(InterlockedExchangePointer(&spare, nullptr))) cfFree(flow);
}

namespace {

// The slot's spares after the first, for a flow started while another runs (nested in its
// handler, or on another thread of the same processor number). An empty slot is passed
// over with a load; the exchange decides between two takers.
__attribute__((noinline)) FlowContext* TakeOtherSpare(FlowPerProcessor* here) {
  for (ULONG i = 1; i < kSpareFlows; i++) {
    if (!__atomic_load_n(&here->spareFlows[i], __ATOMIC_RELAXED)) continue;
    if (auto* spare = static_cast<FlowContext*>(InterlockedExchangePointer(&here->spareFlows[i], nullptr)))
      return spare;
  }
  return nullptr;
}

__attribute__((noinline)) bool KeepInOtherSlot(FlowPerProcessor* here, FlowContext* flow) {
  for (ULONG i = 1; i < kSpareFlows; i++)
    if (!__atomic_load_n(&here->spareFlows[i], __ATOMIC_RELAXED) &&
        InterlockedCompareExchangePointer(&here->spareFlows[i], flow, nullptr) == nullptr)
      return true;
  return false;
}

// cfConstruct and cfDestruct, in line for this file's flow starts; `here` is the calling
// processor's slot (none: no spare is taken or kept).
inline FlowContext* TakeFlow(FlowProcessor* fp, FlowPerProcessor* here) {
  if (!fp) {
    BREADCRUMB();
    return nullptr;
  }
  if (here) {
    if (auto* spare = static_cast<FlowContext*>(InterlockedExchangePointer(&here->spareFlows[0], nullptr)))
      return spare;
    if (FlowContext* spare = TakeOtherSpare(here)) return spare;
  }
  auto* flow = static_cast<FlowContext*>(OsAllocateFixedBlock(sizeof(FlowContext)));
  if (!flow) {
    BREADCRUMB();
    return nullptr;
  }
  flow->fp = fp;
  flow->arena = nullptr;
  flow->queue = nullptr;
  flow->currentService = nullptr;
  flow->stopOnFailure = 0;
  if (fmaConstruct(&flow->arena) != NDIS_STATUS_SUCCESS) {
    OsFreeFixedBlock(flow);
    BREADCRUMB();
    return nullptr;
  }
  if (eqConstruct(flow->arena, &flow->queue) != NDIS_STATUS_SUCCESS) {
    fmaDestruct(flow->arena);
    OsFreeFixedBlock(flow);
    BREADCRUMB();
    return nullptr;
  }
  return flow;
}

// kTaken: a flow that TakeFlow gave for `taker` (its flow processor, arena and first
// chunk), `here` the slot of the processor it started on.
template <bool kTaken = false>
inline void ReleaseFlow(FlowContext* flow, FlowProcessor* taker = nullptr, FlowPerProcessor* here = nullptr) {
  if (!kTaken && !flow) {
    BREADCRUMB();
    return;
  }
  // Kept for the next start only while the processor runs: fpDestruct stops it first and
  // frees the spares once no flow is left.
  FlowProcessor* fp = kTaken ? taker : flow->fp;
  if (!kTaken && fp) here = prvFlowSlotHere(fp);
  if ((kTaken || fp) && here && ReadLongAcquire(&fp->running) == 1 && cfRecycle<kTaken>(flow) &&
      (InterlockedCompareExchangePointer(&here->spareFlows[0], flow, nullptr) == nullptr ||
       KeepInOtherSlot(here, flow)))
    return;
  cfFree(flow);
}

}  // namespace

FlowContext* cfConstruct(FlowProcessor* fp) { return TakeFlow(fp, fp ? prvFlowSlotHere(fp) : nullptr); }

void cfDestruct(FlowContext* flow) { ReleaseFlow(flow); }

FlowProcessor* cfGetFlowProcessor(FlowContext* flow) {
  if (!flow) {
    BREADCRUMB();
    return nullptr;
  }
  return flow->fp;
}

PVOID cfAllocateChecked(FlowContext* flow, ULONG bytes) {
  if (!flow) {
    BREADCRUMB();
    return nullptr;
  }
  PVOID p = ArenaTake(flow->arena, bytes);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

MacEvent* cfCreateEvent(FlowContext* flow, ULONG eventId, LONG flag, PVOID data, ULONG length) {
  if (!flow || !ValidEventId(flow->fp, eventId)) {
    BREADCRUMB();
    return nullptr;
  }
  auto* event = static_cast<MacEvent*>(ArenaTake(flow->arena, sizeof(MacEvent)));
  if (!event) {
    BREADCRUMB();
    return nullptr;
  }
  *event = MacEvent{eventId, flag, data, length, nullptr};
  return event;
}

void cfPostEvent(FlowContext* flow, MacEvent* event) {
  if (!flow || !event) {
    BREADCRUMB();
    return;
  }
  eqPushBack(flow->queue, event);
}

NDIS_STATUS cfCreateAndPostEventChecked(FlowContext* flow, ULONG eventId, LONG flag, PVOID data, ULONG length) {
  if (!flow || !ValidEventId(flow->fp, eventId)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* event = static_cast<MacEvent*>(ArenaTake(flow->arena, sizeof(MacEvent)));
  if (!event) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  *event = MacEvent{eventId, flag, data, length, nullptr};
  EventQueue* queue = flow->queue;
  if (!queue) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  pushBack(queue, event);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS cfCloneEvent(FlowContext* flow, MacEvent** out, const MacEvent* source) {
  if (!flow || !out || !source) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = nullptr;
  PVOID data = nullptr;
  if (source->data && source->length) {
    data = fmaAllocate(flow->arena, source->length);
    if (!data) {
      BREADCRUMB();
      return NDIS_STATUS_RESOURCES;
    }
    RtlCopyMemory(data, source->data, source->length);
  }
  MacEvent* event = cfCreateEvent(flow, source->id, source->flag, data, source->length);
  if (!event) return NDIS_STATUS_RESOURCES;
  *out = event;
  return NDIS_STATUS_SUCCESS;
}

namespace {

// What the dispatcher does after a handler's status other than success.
struct SlotOutcome {
  NDIS_STATUS status;
  ULONG action;  // kSlotGoOn, kSlotStop (the flow's result is status) or kSlotWalked
};
constexpr ULONG kSlotGoOn = 0;
constexpr ULONG kSlotStop = 1;
constexpr ULONG kSlotWalked = 2;  // the rest of the event's walk is done

// One event's handlers by its subscription list, from the first entry whose service id is
// at least `fromId`: the walk for an event whose list has no copy, and the rest of a walk
// whose copy was replaced by one of its handlers. Each entry's successor is read before
// its handler runs, and its flag and handler when it is reached, so an entry added right
// behind the running one is not called in this walk. kSlotStop with the status when a
// failure stops the flow, else kSlotWalked.
__attribute__((noinline)) SlotOutcome WalkList(FlowContext* flow, MacService* const* serviceById,
                                               EventSubscription* entry, ULONG fromId, MacEvent* event,
                                               ULONG stopOnFailure) {
  while (entry && entry->serviceId < fromId) entry = __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE);
  while (entry) {
    EventSubscription* next = __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&entry->enabled, __ATOMIC_ACQUIRE)) {
      // Registration admits service ids 1 .. serviceCount only, the container's size.
      MacService* service = serviceById[entry->serviceId];
      if (!service) {
        BREADCRUMB();
      } else {
        flow->currentService = service;
        const NDIS_STATUS status = __atomic_load_n(&entry->handler, __ATOMIC_ACQUIRE)(service, flow, event);
        flow->currentService = nullptr;
        if (status != NDIS_STATUS_SUCCESS && stopOnFailure) return {status, kSlotStop};
      }
    }
    entry = next;
  }
  return {NDIS_STATUS_SUCCESS, kSlotWalked};
}

// A handler's status other than success: a stop on failure, or, from a replaced copy's
// slot (one of the copy `array`'s), the rest of the walk by the list from that slot's
// entry, as the list walk itself would have gone on.
__attribute__((noinline)) SlotOutcome SlotFailed(FlowContext* flow, const EventSubscriberArray* array,
                                                 const EventSubscriberSlot* slot, MacEvent* event, NDIS_STATUS status) {
  const ULONG index = static_cast<ULONG>(slot - esaSlots(array));
  if (status == FLOW_STATUS_COPY_REPLACED &&
      __atomic_load_n(&esaSlots(array)[index].handler, __ATOMIC_ACQUIRE) == &emSlotCopyReplaced) {
    FlowProcessor* fp = flow->fp;
    // The container's slots are fixed from scConstruct on; only their contents change.
    // Indexed by service id (slot i holds id i + 1).
    auto* const* serviceById = reinterpret_cast<MacService* const*>(reinterpret_cast<ULONG_PTR>(fp->services->slots) -
                                                                     sizeof(MacService*));
    return WalkList(flow, serviceById, __atomic_load_n(&fp->eventManager->subscriptions[event->id], __ATOMIC_ACQUIRE),
                    esaServiceIds(array)[index], event, flow->stopOnFailure);
  }
  return {status, flow->stopOnFailure ? kSlotStop : kSlotGoOn};
}

// One subscriber's call for the dispatcher: the slot's handler with its service, the
// flow's current service set around it. kSlotGoOn when the walk goes on with the next slot.
__attribute__((always_inline)) inline SlotOutcome CallSlot(FlowContext* flow, const EventSubscriberArray* array,
                                                            const EventSubscriberSlot* slot, MacEvent* event) {
  const EventHandler handler = __atomic_load_n(&slot->handler, __ATOMIC_ACQUIRE);
  MacService* service = __atomic_load_n(&slot->service, __ATOMIC_RELAXED);
  flow->currentService = service;
  const NDIS_STATUS status = handler(service, flow, event);
  if (__builtin_expect(status == NDIS_STATUS_SUCCESS, 1)) return {NDIS_STATUS_SUCCESS, kSlotGoOn};
  return SlotFailed(flow, array, slot, event, status);
}

// The dispatcher, in line in every flow start. Each event takes its subscribers from the
// copy of its list (EventSubscriberArray): one load for the copy, then per slot its
// handler and service and the call; an event with a single subscriber calls it without the
// slot loop, so that a handler whose last act posts the next event into the emptied queue
// has that event's handler called straight after it returns (the copy is loaded then, so a
// subscription made after the post is seen). The queue's front is brought up to date before
// an event's handlers run and its count as each event leaves the queue, so a handler sees
// its own event at the front and counted, as a stop on failure leaves it; an event that no
// service subscribes to leaves the front as it was. The flow's current service is cleared
// when the pump returns: between two handlers of the flow nothing reads it.
// kQueueDiscarded: the flow is recycled or freed next, which leaves its queue empty and its
// current service cleared without the last stores.
template <bool kQueueDiscarded = false>
__attribute__((always_inline)) inline NDIS_STATUS Pump(FlowContext* flow) {
  FlowProcessor* fp = flow->fp;
  EventManager* em = fp->eventManager;
  ServiceContainer* services = fp->services;
  if (!em || !services) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  EventQueue* queue = flow->queue;
  if (!queue) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  flow->stopOnFailure = 0;
  MacEvent* event = queue->front;
  if (!event) return NDIS_STATUS_SUCCESS;
  for (;;) {
    if (event->flag == 1) flow->stopOnFailure = 1;
    const ULONG id = event->id;
    // The manager is read again for each event (the flow holds it through its processor),
    // which leaves the registers kept across the handlers to the walk.
    EventManager* const manager = flow->fp->eventManager;
    // Ids 1 .. eventIdCount - 1 in one unsigned comparison (emConstruct refuses a count of 0).
    if (__builtin_expect(id - 1 < manager->eventIdCount - 1, 1)) {
      // Subscriptions may change on another processor while this flow runs: the copy and
      // its slots are read with acquire semantics.
      if (const EventSubscriberArray* array = __atomic_load_n(&manager->subscriberArrays[id], __ATOMIC_ACQUIRE)) {
        flow->queue->front = event;
        SlotOutcome outcome;
        if (__builtin_expect(array->count == 1, 1)) {
          outcome = CallSlot(flow, array, esaSlots(array), event);
        } else {
          const EventSubscriberSlot* slot = esaSlots(array);
          const EventSubscriberSlot* const end = slot + array->count;
          do
            outcome = CallSlot(flow, array, slot, event);
          while (__builtin_expect(outcome.action == kSlotGoOn, 1) && ++slot != end);
        }
        if (__builtin_expect(outcome.action == kSlotStop, 0)) {
          // The events still queued go with the arena when the flow is destroyed.
          flow->currentService = nullptr;
          return outcome.status;
        }
      } else if (EventSubscription* entry = __atomic_load_n(&manager->subscriptions[id], __ATOMIC_ACQUIRE)) {
        flow->queue->front = event;
        // The container's slots are fixed from scConstruct on; only their contents change.
        // Indexed by service id (slot i holds id i + 1).
        auto* const* serviceById = reinterpret_cast<MacService* const*>(
            reinterpret_cast<ULONG_PTR>(flow->fp->services->slots) - sizeof(MacService*));
        const SlotOutcome outcome = WalkList(flow, serviceById, entry, 0, event, flow->stopOnFailure);
        if (outcome.action == kSlotStop) return outcome.status;
      }
    } else {
      BREADCRUMB();
    }
    // Read after the handlers, which may have posted behind this event. A handled event
    // keeps its link: nothing walks it once the front has passed it, and a post sets it.
    MacEvent* next = event->next;
    if (!next) break;
    flow->queue->count--;
    event = next;
  }
  if (!kQueueDiscarded) {
    flow->currentService = nullptr;
    queue->front = nullptr;
    queue->back = nullptr;
    queue->count = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

namespace {

// cfStartFlowWithEvent, in line for this file's flow starts.
template <bool kQueueDiscarded = false>
inline NDIS_STATUS StartFlow(FlowContext* flow, MacEvent* event) {
  if (!flow || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (EventQueue* queue = flow->queue)
    pushBack(queue, event);
  else
    BREADCRUMB();
  return Pump<kQueueDiscarded>(flow);
}

}  // namespace

NDIS_STATUS cfStartFlowWithEvent(FlowContext* flow, MacEvent* event) { return StartFlow(flow, event); }

NDIS_STATUS cfPumpTheEventQueue(FlowContext* flow) {
  if (!flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return Pump(flow);
}

// ---- Flow start ----------------------------------------------------------------------

namespace {

// fpRunFlow with the seed called in place. A seed that posts nothing (kSeedPostsNothing)
// leaves the new flow's queue empty: its event is the queue's only one.
template <bool kSeedPostsNothing = false, typename Seed>
inline NDIS_STATUS RunFlow(FlowProcessor* fp, Seed&& seed) {
  FlowPerProcessor* here = prvFlowSlotHere(fp);
  if (!here || prvFlowEnter(fp, here) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return FLOW_PROCESSOR_NOT_RUNNING;
  }
  FlowContext* flow = TakeFlow(fp, here);
  if (!flow) {
    BREADCRUMB();
    prvFlowLeave(here);
    return NDIS_STATUS_RESOURCES;
  }
  MacEvent* event = nullptr;
  NDIS_STATUS result = seed(flow, &event);
  if (result == NDIS_STATUS_SUCCESS) {
    if constexpr (kSeedPostsNothing) {
      // TakeFlow gives a flow with its empty queue.
      EventQueue* queue = flow->queue;
      queue->front = event;
      queue->back = event;
      queue->count = 1;
      result = Pump<true>(flow);
    } else {
      result = StartFlow<true>(flow, event);
    }
  }
  // The flow's own processor (TakeFlow's fp), read again here so that fp need not be
  // kept across the dispatch.
  ReleaseFlow<true>(flow, flow->fp, here);
  prvFlowLeave(here);
  return result;
}

}  // namespace

NDIS_STATUS fpRunFlow(FlowProcessor* fp, FlowSeedFn seed, void* context) {
  if (!fp || !seed) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return RunFlow(fp, [seed, context](FlowContext* flow, MacEvent** event) { return seed(flow, context, event); });
}

namespace {

// The start event with its own copy of the caller's data, in a flow that TakeFlow gave
// for `fp` (its arena and first chunk are there).
NDIS_STATUS SeedWithCopy(FlowProcessor* fp, FlowContext* flow, ULONG eventId, LONG flag, const void* data,
                         ULONG length, MacEvent** event) {
  if (eventId == 0 || eventId >= fp->eventIdCount) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const bool hasData = data && length;
  // The event and the copy above it in one take from the current chunk: the same places
  // and arena state as taking the copy first and then the event.
  const ULONG copyBytes = hasData ? length : 0;
  FlowArena* arena = flow->arena;
  const ULONG64 bytes = ULONG64(copyBytes) + sizeof(MacEvent);
  if (__builtin_expect(ULONG64(arena->freeBytes) >= bytes + kAllocationSlack, 1)) {
    auto* first = reinterpret_cast<MacEvent*>(reinterpret_cast<ULONG_PTR>(arena->top - bytes) & ~ULONG_PTR(7));
    arena->top = reinterpret_cast<UCHAR*>(first);
    UCHAR* const chunkStart = reinterpret_cast<UCHAR*>(arena->newest) + kChunkHeaderSize;
    arena->freeBytes = static_cast<ULONG>(reinterpret_cast<UCHAR*>(first) - chunkStart);
    PVOID copy = nullptr;
    if (hasData) {
      copy = first + 1;
      // Upcalls pass one pointer or a small record: a copy of known size needs no call.
      if (length == 8)
        RtlCopyMemory(copy, data, 8);
      else if (length == 16)
        RtlCopyMemory(copy, data, 16);
      else if (length == 24)
        RtlCopyMemory(copy, data, 24);
      else
        RtlCopyMemory(copy, data, length);
    }
    *first = MacEvent{eventId, flag, copy, copyBytes, nullptr};
    *event = first;
    return NDIS_STATUS_SUCCESS;
  }
  PVOID copy = nullptr;
  if (hasData) {
    copy = fmaAllocateUninitialized(flow->arena, length);
    if (!copy) {
      BREADCRUMB();
      return NDIS_STATUS_RESOURCES;
    }
    RtlCopyMemory(copy, data, length);
  }
  *event = cfCreateEvent(flow, eventId, flag, copy, copy ? length : 0);
  return *event ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

}  // namespace

NDIS_STATUS fpStartFlowWithEvent(FlowProcessor* fp, ULONG eventId, LONG flag, const void* data, ULONG length) {
  if (!fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return RunFlow<true>(fp, [=](FlowContext* flow, MacEvent** event) {
    return SeedWithCopy(fp, flow, eventId, flag, data, length, event);
  });
}
