// What the NDIS stand-in checks of a miniport and counts for it: contract violations
// (each names the call that broke the contract), the objects a miniport holds per
// adapter handle, and failures injected into the k-th creation of one kind of object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndis/ndis.h"

namespace platform::ndis {

struct Violation {
  NDIS_HANDLE adapter;  // null when the call named no adapter
  std::string call;     // the call that broke the contract (an NDIS function or an entry point)
  std::string what;
};

// Records a violation (thread-safe). With SetViolationsFatal(true) it is fatal instead.
void ReportViolation(NDIS_HANDLE adapter, const char* call, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
std::vector<Violation> Violations();
void ClearViolations();
void SetViolationsFatal(bool on);

// Objects a miniport creates through NDIS, counted per adapter (or driver) handle.
enum class ObjectKind {
  NblPool,
  Nbl,
  Mdl,
  Port,
  PnpEvent,  // NdisMNetPnPEvent calls (fail only; nothing is held)
  Timer,
  WorkItem,
  SgDma,       // scatter-gather registrations
  SgList,      // scatter-gather lists not yet freed
  BusMapping,  // pages of scatter-gather lists mapped into the bus space
  Attributes,  // NdisMSetMiniportAttributes calls (fail only)
  Configuration,
  kCount
};
const char* ObjectKindName(ObjectKind kind);

// Held objects of one kind for a handle (all handles when null).
int64_t HeldObjects(ObjectKind kind, NDIS_HANDLE handle = nullptr);
// Internal to the stand-in: note a creation (+1) or release (-1).
void NoteObject(ObjectKind kind, NDIS_HANDLE handle, int delta);
// Drops the counts of a handle that is gone (its address may be handed out again).
void ForgetObjects(NDIS_HANDLE handle);

// The k-th next creation of `kind` (1 = the very next) fails as the platform's would
// (null or NDIS_STATUS_RESOURCES); 0 switches it off. Any kind: see FailNthCall.
void FailNth(ObjectKind kind, uint64_t k);
// The k-th next fallible creation of any kind fails (stepping a failure through a
// sequence of calls). 0 switches it off.
void FailNthCall(uint64_t k);
void ClearInjectedFailures();
// Internal to the stand-in: true when this creation is to fail.
bool ShouldFail(ObjectKind kind);

}  // namespace platform::ndis
