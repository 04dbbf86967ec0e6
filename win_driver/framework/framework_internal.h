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

NDIS_STATUS prvVORNallocFromBuffer(VornAllocBuffer* buffer, ULONG byteCount, PVOID* out);

// fpEnterFlow and fpLeaveFlow in line, for the framework's own flow starts. The admission
// is a store-then-load on two words from each side (count then running; running then
// count): both need the single total order of sequentially consistent accesses, which an
// acquire load does not take part in.
inline LONG prvFlowReadLongFull(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline NDIS_STATUS prvFlowEnter(FlowProcessor* fp) {
  InterlockedIncrement(&fp->activeFlows);
  if (prvFlowReadLongFull(&fp->running) == 1) return NDIS_STATUS_SUCCESS;
  InterlockedDecrement(&fp->activeFlows);
  return FLOW_PROCESSOR_NOT_RUNNING;
}
inline void prvFlowLeave(FlowProcessor* fp) { InterlockedDecrement(&fp->activeFlows); }
