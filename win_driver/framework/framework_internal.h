// Internals of the framework's core runtime (pools and lookaside lists, text buffers),
// shared by its own sources and their tests.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/vorn.h"

NDIS_STATUS prvMemInitializeLookasideEntry(LookasideEntry* entry, ULONG blockSize, ULONG tag, ULONG reserveCount);
void prvMemDeleteLookasideEntry(LookasideEntry* entry);
// prvMemAllocFromLookasideEntry - a block of the entry's size: from the platform list
// (first try without the entry's lock), then the reserve; nullptr (breadcrumb) when both
// are empty. Context: up to DISPATCH_LEVEL; takes the entry's lock after the first try.
PVOID prvMemAllocFromLookasideEntry(LookasideEntry* entry);
// prvMemFreeToLookasideEntry - give back a block of prvMemAllocFromLookasideEntry: to
// the reserve while it is below its target, else to the platform list. A block whose
// header names another entry, or an older generation of this one (its list was deleted
// while it was out), is refused with a breadcrumb and returned to the pool its list
// took it from: it never enters a list of another size.
// Context: up to DISPATCH_LEVEL; takes the entry's lock unless a current block goes
// straight back to the list while the reserve is full.
void prvMemFreeToLookasideEntry(LookasideEntry* entry, PVOID block);

// prvEmRefreshSubscriberService - brings the dispatcher's copies up to date with the
// container's slot of a service id (its service set, or cleared before it is freed).
// PASSIVE_LEVEL (fpInitialize, fpDestruct); takes the manager's lock.
void prvEmRefreshSubscriberService(EventManager* em, ULONG serviceId);

NDIS_STATUS prvVORNallocFromBuffer(VornAllocBuffer* buffer, ULONG byteCount, PVOID* out);

// fpEnterFlow and fpLeaveFlow in line, for the framework's own flow starts, which count
// themselves in the slot of the processor they start on (`slot`, of prvFlowSlotHere). The
// admission is a store-then-load on two words from each side (count then running; running
// then count): both need the single total order of sequentially consistent accesses, which
// an acquire load does not take part in.
inline LONG prvFlowReadLongFull(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
// The calling processor's slot; none for a processor that fpConstruct did not make.
inline FlowPerProcessor* prvFlowSlotHere(FlowProcessor* fp) {
  FlowPerProcessor* slots = fp->perProcessor;
  return __builtin_expect(slots != nullptr, 1) ? &slots[KeGetCurrentProcessorNumber() % kFlowProcessorSlots] : nullptr;
}
inline NDIS_STATUS prvFlowEnter(FlowProcessor* fp, FlowPerProcessor* slot) {
  InterlockedIncrement(&slot->activeFlows);
  if (prvFlowReadLongFull(&fp->running) == 1) return NDIS_STATUS_SUCCESS;
  InterlockedDecrement(&slot->activeFlows);
  return FLOW_PROCESSOR_NOT_RUNNING;
}
inline void prvFlowLeave(FlowPerProcessor* slot) { InterlockedDecrement(&slot->activeFlows); }
// The active flows of every kind: those of fpEnterFlow and those of every processor's
// slot, each read in the total order above. A count read while flows start and end on
// other processors is one that each slot had at its read.
LONG prvFlowActiveCount(FlowProcessor* fp);
