// The flow processor of a MAC layer: flows of events dispatched to subscribed services,
// the event manager with its subscriptions and delayed events, the service container.
#pragma once

#include "platform/kernel/processor.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"

struct MiniportAdapterContext;  // the NDIS binding's adapter context
struct Alon;                    // the hardware layer
struct Mib;
struct MibBssTable;
struct MibStationTable;
struct MibKeyTable;
struct MibOrdinalTable;
struct MibVarLenOrdinalTable;
struct MibRegIntTable;
struct MibRegStrTable;
struct MibChannelTable;
struct MibHostCmdTable;

struct FlowProcessor;
struct FlowContext;
struct EventManager;
struct ServiceContainer;
struct MacService;

struct MacEvent {
  ULONG id;
  LONG flag;  // 1: stop the flow at the first handler that returns a non-zero status
  PVOID data;
  ULONG length;
  MacEvent* next;
};

using EventHandler = NDIS_STATUS (*)(MacService* service, FlowContext* flow, MacEvent* event);
using AddServiceFn = NDIS_STATUS (*)(FlowProcessor* fp, ULONG serviceId, MacService** out);
using ServiceFreeFn = NDIS_STATUS (*)(MacService* service);

struct OidEventMapEntry {
  ULONG oid;
  ULONG eventPort0;
  ULONG eventPort1;
};
struct StatusEventMapEntry {
  ULONG code;
  ULONG event;
};
constexpr ULONG kEventMapEnd = 0xFFFFFFFF;
// A layer's constant tables, given by their first row and ended by the row whose OID or
// code is kEventMapEnd; searched from the top, the first match wins.
using OidEventMap = const OidEventMapEntry*;
using StatusEventMap = const StatusEventMapEntry*;

// Common head of every service of both layers; the service's own fields follow it.
struct MacService {
  ULONG serviceId;
  char name[36];
  ServiceFreeFn freeFn;
  FlowProcessor* fp;
  MibBssTable* bssTable;
  MibStationTable* staTable;
  MibKeyTable* keyTable;
  MibOrdinalTable* ordTable;
  MibVarLenOrdinalTable* varLenTable;
  MibRegIntTable* regIntTable;
  MibRegStrTable* regStrTable;
  MibChannelTable* chTable;
  MibHostCmdTable* hostCmdTable;
  Mib* mib;
};

struct FlowProcessorInitParams {
  ULONG eventIdCount;
  NDIS_STATUS (*fillServices)(FlowProcessor* fp, const AddServiceFn** outArray, ULONG* outCount);
  MiniportAdapterContext* adapter;
  Alon* alon;
  Mib* mib;
  OidEventMap oidMap;
  StatusEventMap statusMap;
};

constexpr ULONG kSpareFlows = 4;
constexpr ULONG kFlowProcessorSlots = MAXIMUM_PROCESSORS;

// What the flows of one processor write on every start and end: the count of those that
// were started there and have not ended, and the finished flows kept for the next starts
// there (each its context, arena and first chunk). A slot per processor number, each on
// lines of its own, so that flows on different processors share no line they write.
struct FlowPerProcessor {
  volatile LONG activeFlows;
  ULONG reserved;
  PVOID volatile spareFlows[kSpareFlows];
  UCHAR pad[88];
};
static_assert(sizeof(FlowPerProcessor) == 128);

struct FlowProcessor {
  char name[32];
  MiniportAdapterContext* adapter;
  Alon* alon;
  Mib* mib;
  EventManager* eventManager;
  ServiceContainer* services;
  ULONG serviceCount;
  ULONG eventIdCount;  // valid event ids are 1 .. eventIdCount - 1
  OidEventMap oidMap;
  StatusEventMap statusMap;
  volatile LONG timersAllowed;
  ULONG resetDisabled;
  volatile LONG running;
  // The flows' own words, one slot per processor (kFlowProcessorSlots of them, in the
  // processor's allocation): the flows of fpStartFlowWithEvent and fpRunFlow are counted
  // there, their spare flows kept there while the processor runs, freed by fpDestruct.
  FlowPerProcessor* perProcessor;
  // Kept off the lines of the words above, which every flow reads.
  UCHAR separation[64];
  // The flows admitted by fpEnterFlow (timers, work items and other entries).
  volatile LONG activeFlows;
  // Receive upcalls from the hardware layer in flight, and whether new ones are still
  // taken: the lower MAC's halt closes them and waits for the last before its receive
  // service frees what it lent upward.
  volatile LONG receiveUpcalls;
  volatile LONG receiveClosed;
};

struct FlowArenaChunk {
  ULONG size;
  ULONG reserved;
  FlowArenaChunk* older;
};
static_assert(sizeof(FlowArenaChunk) == 16);

struct FlowArena {
  UCHAR* top;  // allocations move it downward
  FlowArenaChunk* newest;
  ULONG freeBytes;
};

struct EventQueue {
  MacEvent* front;
  MacEvent* back;
  ULONG count;
};

struct FlowContext {
  FlowProcessor* fp;
  FlowArena* arena;
  EventQueue* queue;
  MacService* currentService;
  ULONG stopOnFailure;
};

struct EventSubscription {
  EventHandler handler;
  ULONG serviceId;
  ULONG enabled;
  EventSubscription* next;
};

// The dispatcher's copy of one event's subscription list: a slot per entry in service-id
// order, and after the slots the entries' service ids. A slot always has a handler to
// call: the entry's, or while the entry is disabled (or its service is not in the
// container) one of the framework's that does nothing. Enabling, disabling and
// re-subscribing change a slot in place; a new entry replaces the copy with a longer one,
// whose replaced slots then all hold the handler that sends a walk on by the list. A
// replaced copy stays until the manager goes (a walk may still hold it); entries are
// never removed, so an event has at most one copy per entry it ever had.
struct EventSubscriberSlot {
  EventHandler handler;
  MacService* service;
};
struct EventSubscriberArray {
  ULONG count;
  ULONG reserved;
  EventSubscriberArray* older;  // the manager's list of replaced copies
};
// What the handler of a replaced copy's slot returns: the walk goes on by the list from
// that slot's entry. Never a handler's own status.
#define FLOW_STATUS_COPY_REPLACED kNdisStatus(0xE0020F01u)
// The framework's slot handlers: a disabled entry's, an entry's whose service is not in
// the container (a breadcrumb), and a replaced copy's.
NDIS_STATUS emSlotDisabled(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS emSlotServiceMissing(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS emSlotCopyReplaced(MacService* service, FlowContext* flow, MacEvent* event);
static_assert(sizeof(EventSubscriberArray) == 16);
inline EventSubscriberSlot* esaSlots(EventSubscriberArray* array) {
  return reinterpret_cast<EventSubscriberSlot*>(array + 1);
}
inline const EventSubscriberSlot* esaSlots(const EventSubscriberArray* array) {
  return reinterpret_cast<const EventSubscriberSlot*>(array + 1);
}
inline ULONG* esaServiceIds(EventSubscriberArray* array) {
  return reinterpret_cast<ULONG*>(esaSlots(array) + array->count);
}
inline const ULONG* esaServiceIds(const EventSubscriberArray* array) {
  return reinterpret_cast<const ULONG*>(esaSlots(array) + array->count);
}

struct EventTimer {
  NDIS_HANDLE timerObject;
  ULONG cancelPending;
  MacEvent* pendingCopy;
  ULONG periodic;
  EventManager* eventManager;
  ULONG delayMs;
  ULONG eventId;
};

struct EventManager {
  EventSubscription** subscriptions;  // heads, one per event id 0 .. N-1
  // The dispatcher's copies, one per event id (none: walk the list), in the same block
  // as the heads; written under the lock, read without it.
  EventSubscriberArray** subscriberArrays;
  EventSubscriberArray* replacedArrays;  // freed by emDestruct
  EventTimer** timers;                // one slot per event id 0 .. N-1
  ULONG eventIdCount;
  ULONG serviceCount;
  volatile LONG pendingCancelCount;
  KSPIN_LOCK lock;
  KIRQL irql;
  FlowProcessor* fp;
};

struct ServiceContainer {
  MacService** slots;  // slot i holds service id i + 1
  ULONG count;
};

// ---- Flow processor ------------------------------------------------------------------
// Allocates a layer's flow processor and asks for the lookaside lists its flows use.
// PASSIVE_LEVEL (adapter initialisation). The processor, or none (breadcrumb).
FlowProcessor* fpConstruct(const char* name);
// Builds the event manager and the service container and adds the layer's services in
// list order, then marks the processor running. PASSIVE_LEVEL. 0; NDIS_STATUS_FAILURE when
// a part or a service fails; 0xE0020001 for a missing argument.
NDIS_STATUS fpInitialize(FlowProcessor* fp, const FlowProcessorInitParams* params);
// fpDestruct - close the flow processor to new flows (running 0), stop its timers, wait
// for the flows still active, free the services, the event manager and the record.
// Context: PASSIVE_LEVEL (it sleeps, and frees the NDIS timer objects); never from
// inside one of its own flows, which it would wait for. Flows still running may
// not start nested flows on it any more (0x10003). No flow of this processor runs once
// it has returned.
void fpDestruct(FlowProcessor* fp);
// fpStartFlowWithEvent - run one flow seeded with a copy of `length` bytes at `data`.
// Context: any IRQL up to DISPATCH_LEVEL, on the caller's thread; takes no lock.
// Returns the flow's result; FLOW_PROCESSOR_NOT_RUNNING, WDRV_STATUS_BAD_ARGUMENT (no flow
// processor, bad event id) or NDIS_STATUS_RESOURCES with nothing dispatched.
NDIS_STATUS fpStartFlowWithEvent(FlowProcessor* fp, ULONG eventId, LONG flag, const void* data, ULONG length);

// ---- Flow life cycle: the one admission of every flow start ----------------------------
// fpEnterFlow - admit one flow: count it in the active flows first, then check running
// (the flows that the processor starts itself are counted per processor, the same way).
// The caller guarantees that the flow processor itself outlives the call.
// Context: any IRQL; lock-free. Returns NDIS_STATUS_SUCCESS with the flow counted (the
// caller ends it with fpLeaveFlow), or FLOW_PROCESSOR_NOT_RUNNING with nothing counted.
// Because the count comes before the check, and fpDestruct clears running before it
// waits for the count, a flow is either refused or waited for, never both missed.
NDIS_STATUS fpEnterFlow(FlowProcessor* fp);
// fpLeaveFlow - end a flow admitted by fpEnterFlow. Context: any IRQL; lock-free.
void fpLeaveFlow(FlowProcessor* fp);
// fpWaitForActiveFlows - wait until no admitted flow is active, in 1 ms steps (a stall
// at raised IRQL, a sleep otherwise). Context: up to DISPATCH_LEVEL, never from inside
// a flow of this processor. New flows are not held off unless running has been cleared.
void fpWaitForActiveFlows(FlowProcessor* fp);
// fpWaitStep1ms - one 1 ms step of a wait for other threads: a stall at raised IRQL, a
// sleep otherwise. Context: up to DISPATCH_LEVEL.
void fpWaitStep1ms();
// FlowSeedFn - builds the first event of a new flow in the flow's arena; returns 0 with
// *event set, or the status the start is refused with (nothing is dispatched then).
using FlowSeedFn = NDIS_STATUS (*)(FlowContext* flow, void* context, MacEvent** event);
// fpRunFlow - the whole life cycle of one flow started by an entry point: admission,
// flow context, first event from `seed`, dispatch, teardown, leave.
// Context: any IRQL up to DISPATCH_LEVEL, on the caller's thread; takes no lock.
// Returns the flow's result, or (nothing dispatched) FLOW_PROCESSOR_NOT_RUNNING when
// not admitted, NDIS_STATUS_RESOURCES without a flow context, or the seed's status.
NDIS_STATUS fpRunFlow(FlowProcessor* fp, FlowSeedFn seed, void* context);
// The reset-disable flag and the accessors of the processor: plain reads and writes of
// words set at initialisation, no lock, any IRQL up to DISPATCH_LEVEL. The accessors
// give 0 or none (with a breadcrumb) for a missing processor or part.
void fpEnableReset(FlowProcessor* fp);
void fpDisableReset(FlowProcessor* fp);
ULONG fpIsResetDisabled(FlowProcessor* fp);
ULONG fpGetNumOfRegisteredServices(FlowProcessor* fp);
MacService* fpGetServiceName(FlowProcessor* fp, const char* name);
MiniportAdapterContext* fpGetMiniportAdapterContext(FlowProcessor* fp);
NDIS_HANDLE fpGetMiniportAdapterHandle(FlowProcessor* fp);
NDIS_HANDLE fpGetMiniportConfigHandle(FlowProcessor* fp);
Alon* fpGetAlon(FlowProcessor* fp);
Mib* fpGetMib(FlowProcessor* fp);

// The adapter context is the NDIS binding's; until it exists the framework reaches the
// two handles it needs through these hooks, which the binding (or a test) installs.
struct FlowAdapterAccess {
  NDIS_HANDLE (*adapterHandle)(MiniportAdapterContext* adapter);
  NDIS_HANDLE (*configHandle)(MiniportAdapterContext* adapter);
};
// Once at driver load (or by a test), PASSIVE_LEVEL.
void fpSetAdapterAccess(const FlowAdapterAccess* access);

// ---- Flows, events, queue, arena ------------------------------------------------------
// Flows, their events and arenas are used by the one thread that runs the flow: no lock,
// the flow's own IRQL (up to DISPATCH_LEVEL). Memory comes from the flow's arena and goes
// with the flow; handlers never free events.
// cfConstruct makes a flow context with its arena and queue (none on failure); cfDestruct
// frees it with everything allocated from it.
FlowContext* cfConstruct(FlowProcessor* fp);
void cfDestruct(FlowContext* flow);
// Frees the processor's spare flows, those kept on every processor (fpDestruct does it).
void cfFreeSpare(FlowProcessor* fp);
FlowProcessor* cfGetFlowProcessor(FlowContext* flow);
// Posts the event and pumps the queue: every subscriber of each event in service-id
// order, events posted meanwhile after it. The last handler's status (a flag-1 event
// stops at the first failure); NDIS_STATUS_FAILURE without an event manager; 0xE0020001
// for a missing argument.
NDIS_STATUS cfStartFlowWithEvent(FlowContext* flow, MacEvent* event);
NDIS_STATUS cfPumpTheEventQueue(FlowContext* flow);
// Create, post, clone. Create keeps the data pointer as given (data that must outlive the
// caller's frame is allocated in the flow's arena with fmaAllocate); clone copies the
// data into this flow's arena. The event, or none; NDIS_STATUS_RESOURCES when the arena
// is exhausted; 0xE0020001 for a missing argument.
MacEvent* cfCreateEvent(FlowContext* flow, ULONG eventId, LONG flag, PVOID data, ULONG length);
void cfPostEvent(FlowContext* flow, MacEvent* event);
// cfCreateAndPostEvent is inline below: the event from the arena's current chunk and the
// append, with the checked form (cfCreateAndPostEventChecked) for everything else.
NDIS_STATUS cfCreateAndPostEventChecked(FlowContext* flow, ULONG eventId, LONG flag, PVOID data, ULONG length);
// Whether an event handler was called without its service, flow or event; writes a
// breadcrumb when it was. Any IRQL; no lock. Inline: every handler asks it on entry.
inline bool cfHandlerArgumentsMissing(MacService* service, FlowContext* flow, MacEvent* event) {
  if (__builtin_expect(service && flow && event, 1)) return false;
  BREADCRUMB();
  return true;
}
NDIS_STATUS cfCloneEvent(FlowContext* flow, MacEvent** out, const MacEvent* source);
// Delayed events: the event is copied to pool memory and delivered later as the first
// event of a new flow by the event manager's timer (see emSetTimerForEvent); a cancel
// drops it. Take the event manager's lock, up to DISPATCH_LEVEL; never wait. 0;
// NDIS_STATUS_RESOURCES or NDIS_STATUS_FAILURE when it cannot be armed; 0xE0020001 for a
// missing argument or an event id without a timer.
NDIS_STATUS cfPostDelayedEvent(FlowContext* flow, MacEvent* event, ULONG delayMs, ULONG periodic);
NDIS_STATUS cfCreateAndPostDelayedEvent(FlowContext* flow, ULONG eventId, PVOID data, ULONG length, ULONG delayMs,
                                        ULONG periodic);
// The form with an explicit flag that some callers use.
NDIS_STATUS cfCreateAndPostDelayedEvent(FlowContext* flow, ULONG eventId, LONG flag, PVOID data, ULONG length,
                                        ULONG delayMs, ULONG periodic);
NDIS_STATUS cfCancelDelayedEvent(FlowContext* flow, ULONG eventId);

// The flow's event queue (in its arena) and the arena itself: single-threaded, no lock.
// Constructors give 0, NDIS_STATUS_RESOURCES or 0xE0020001; fmaAllocate gives a zeroed
// block or none.
NDIS_STATUS eqConstruct(FlowArena* arena, EventQueue** out);
void eqPushBack(EventQueue* queue, MacEvent* event);
MacEvent* eqPopFront(EventQueue* queue);
MacEvent* eqFront(EventQueue* queue);
BOOLEAN eqIsEmpty(EventQueue* queue);
void eqDestruct(EventQueue* queue);

NDIS_STATUS fmaConstruct(FlowArena** out);
NDIS_STATUS fmaPoolInit(FlowArena* arena, ULONG chunkSize);
PVOID fmaAllocate(FlowArena* arena, ULONG bytes);
// The same block without the zeroing, for a caller that writes all of it.
PVOID fmaAllocateUninitialized(FlowArena* arena, ULONG bytes);
void fmaDestruct(FlowArena* arena);

// fmaTakeFromChunk - `bytes` from the arena's current chunk (8-byte aligned, not zeroed),
// or none without an arena or when the chunk has no room for them (the callers' checked forms then grow the
// arena). The flow's thread only, no lock.
inline PVOID fmaTakeFromChunk(FlowArena* arena, ULONG bytes) {
  // freeBytes stays 0 until the first chunk exists.
  if (__builtin_expect(!arena || ULONG64(arena->freeBytes) < ULONG64(bytes) + 8, 0)) return nullptr;
  auto* top = reinterpret_cast<UCHAR*>(reinterpret_cast<ULONG_PTR>(arena->top - bytes) & ~ULONG_PTR(7));
  arena->top = top;
  arena->freeBytes = static_cast<ULONG>(top - (reinterpret_cast<UCHAR*>(arena->newest) + sizeof(FlowArenaChunk)));
  return top;
}

// Allocates per-flow scratch memory from the flow's arena (zeroed, 8-byte aligned); none
// when the arena cannot grow. Inline for the constant sizes of most callers; the checked
// form (cfAllocateChecked) takes a missing flow or a new chunk.
PVOID cfAllocateChecked(FlowContext* flow, ULONG bytes);
inline PVOID cfAllocate(FlowContext* flow, ULONG bytes) {
  if (__builtin_expect(flow != nullptr, 1)) {
    if (PVOID p = fmaTakeFromChunk(flow->arena, bytes)) {
      RtlZeroMemory(p, bytes);
      return p;
    }
  }
  return cfAllocateChecked(flow, bytes);
}

// A flow of cfConstruct holds its arena, with a chunk, and its queue for all its life: the
// inline form checks the caller's flow and event id and the room in the chunk, nothing the
// flow holds. The take keeps free bytes equal to the distance from the top down to the
// chunk's space, as every take does.
inline NDIS_STATUS cfCreateAndPostEvent(FlowContext* flow, ULONG eventId, LONG flag, PVOID data, ULONG length) {
  if (__builtin_expect(flow && eventId != 0 && eventId < flow->fp->eventIdCount, 1)) {
    FlowArena* arena = flow->arena;
    if (__builtin_expect(arena->freeBytes >= sizeof(MacEvent) + 8, 1)) {
      UCHAR* const top = arena->top;
      auto* event = reinterpret_cast<MacEvent*>(reinterpret_cast<ULONG_PTR>(top - sizeof(MacEvent)) & ~ULONG_PTR(7));
      arena->top = reinterpret_cast<UCHAR*>(event);
      arena->freeBytes -= static_cast<ULONG>(top - reinterpret_cast<UCHAR*>(event));
      *event = MacEvent{eventId, flag, data, length, nullptr};
      EventQueue* queue = flow->queue;
      if (queue->back)
        queue->back->next = event;
      else
        queue->front = event;
      queue->back = event;
      queue->count++;
      return NDIS_STATUS_SUCCESS;
    }
  }
  return cfCreateAndPostEventChecked(flow, eventId, flag, data, length);
}

// ---- Event manager and services ------------------------------------------------------
// Made and destroyed with the flow processor, PASSIVE_LEVEL; emDestruct cancels every
// timer first. The manager, or none.
EventManager* emConstruct(FlowProcessor* fp, ULONG eventIdCount, ULONG serviceCount);
void emDestruct(EventManager* em);
// Subscriptions are changed from initialisation code and handlers, under the manager's
// lock (up to DISPATCH_LEVEL), and read by the dispatcher without a lock.
// Returns NDIS_STATUS_RESOURCES (with a breadcrumb) when no node could be allocated.
NDIS_STATUS emRegisterHandlerForEvent(EventManager* em, ULONG eventId, ULONG serviceId, EventHandler handler);
void emDisableHandlerForEvent(EventManager* em, ULONG eventId, ULONG serviceId);
// True when some service handles the event (an enabled subscription); any IRQL, no lock.
// The OID roads answer NDIS_STATUS_NOT_SUPPORTED for a mapped OID whose event nobody
// handles, rather than the empty flow's success.
bool emHasEnabledHandler(const EventManager* em, ULONG eventId);
// Gives an event id its NDIS timer (PASSIVE_LEVEL, service initialisation). 0, or
// NDIS_STATUS_RESOURCES / NDIS_STATUS_FAILURE.
NDIS_STATUS emInitializeTimerForEvent(EventManager* em, ULONG eventId);
// Called with the manager's lock held. NDIS_STATUS_FAILURE (with a breadcrumb) for an
// event id without a timer, and while a cancellation that raced the expiry is pending.
NDIS_STATUS emSetTimerForEvent(EventManager* em, MacEvent* event, ULONG delayMs, ULONG periodic);
// Cancels one event's timer; the caller holds the manager's lock (em->lock), which the
// expiry routine takes. A copy whose callback is already on its way is dropped by that
// callback. Up to DISPATCH_LEVEL; never waits.
void emCancelTimerForEvent(EventManager* em, ULONG eventId);
// 0 once every raced callback has dropped its event. At passive level it sleeps in 10 ms
// steps (NDIS_STATUS_FAILURE after 10,000); at raised IRQL it does not wait and gives
// NDIS_STATUS_PENDING while callbacks are still on their way (emDestruct then discards
// or waits for them).
NDIS_STATUS emCancelAllTimersSync(EventManager* em);
// emDelayedEventRoutine - the NDIS timer callback of an event id: drops an expiry whose
// cancellation raced it, else runs the pending event as a new flow (admitted through
// fpEnterFlow: refused, with a breadcrumb, once fpDestruct has begun), re-arming a
// periodic timer first. Context: DISPATCH_LEVEL; takes and releases the manager's lock
// before the flow runs.
void emDelayedEventRoutine(PVOID systemSpecific1, PVOID timerContext, PVOID systemSpecific2, PVOID systemSpecific3);
// Pool copies of an event for the timers (a cached block, the data behind the event when
// it fits, else in pool memory of its own). 0, or
// NDIS_STATUS_RESOURCES (nothing left allocated).
NDIS_STATUS evCopyContruct(MacEvent** out, const MacEvent* event);
void evDestruct(MacEvent* copy);

// The service container: slots by service id, filled at initialisation and read
// afterwards without a lock. scConstruct: 0, NDIS_STATUS_RESOURCES or 0xE0020001;
// scGetService: the service, or none for an id out of range.
NDIS_STATUS scConstruct(ServiceContainer** out, ULONG count);
void scDestruct(ServiceContainer* container);
MacService* scGetService(ServiceContainer* container, ULONG serviceId);
void scSetService(ServiceContainer* container, ULONG serviceId, MacService* service);

// Shorthand for services: subscribe through the service's own flow processor.
NDIS_STATUS fpRegisterHandler(MacService* service, ULONG eventId, EventHandler handler);
