/*
 * Checks the calls a miniport makes towards NDIS and passes the data-path, OID, status and
 * completion calls on to the OsSide installed for the adapter. Registrations, attributes, ports
 * and OsSide pointers live in two maps behind one mutex, keyed by driver object and adapter
 * handle. A driver registers first, then sets registration attributes before the general or native
 * ones, and allocates a port before activating or indicating on it. Many violations are reported
 * and the call still goes through; others refuse it. Work items stand apart, each with its own
 * lock and a release that waits for a queued or running routine.
 */
#include "platform/ndis/driver.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/ndis/contract.h"
#include "platform/ndis/host_meter.h"

namespace platform::ndis {
namespace {

struct AdapterRecord {
  // Not owned: removing or forgetting the adapter drops the pointer without deleting the object.
  OsSide* side = nullptr;
  AdapterAttributes attributes;
  std::map<NDIS_PORT_NUMBER, bool> ports;  // allocated -> active
  // Only counts up, so a freed number is not handed out again while the record lives: allocate 1,
  // free it, and the next port is 2.
  NDIS_PORT_NUMBER next_port = 1;
};

struct DriverState {
  // Guards both maps. It is not recursive, so code holding it must not call SideOf, PortAllocated
  // or another function here that locks it.
  std::mutex m;
  std::map<PDRIVER_OBJECT, RegisteredDriver> drivers;
  std::map<NDIS_HANDLE, AdapterRecord> adapters;
};

DriverState& D() {
  // Built on first use and never deleted, so a call made during static destruction or from a late
  // thread still finds valid maps.
  static DriverState* d = new DriverState;
  return *d;
}

// The lock is released before the caller uses the pointer, so an OsSide method runs without it and
// may call back into these functions. In return, the host must keep the object alive until calls
// already under way for the adapter have finished.
OsSide* SideOf(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(D().m);
  auto it = D().adapters.find(adapter);
  return it == D().adapters.end() ? nullptr : it->second.side;
}

// The default port, or one the miniport allocated and has not freed.
bool PortAllocated(NDIS_HANDLE adapter, NDIS_PORT_NUMBER port) {
  // Accepted before the lookup, so the default port passes even for an adapter that has no record.
  if (port == NDIS_DEFAULT_PORT_NUMBER) return true;
  std::lock_guard<std::mutex> g(D().m);
  auto it = D().adapters.find(adapter);
  return it != D().adapters.end() && it->second.ports.count(port);
}

// Type and revision must match exactly, while a larger size passes: the caller may have a longer
// struct, of which only the known part is read.
bool HeaderIs(const NDIS_OBJECT_HEADER& h, UCHAR type, UCHAR revision, size_t size) {
  return h.Type == type && h.Revision == revision && h.Size >= size;
}

// The IRQL an NDIS call may be made at, and whether its dispatch-level flag says the truth.
void CheckDispatchFlag(NDIS_HANDLE adapter, const char* call, bool flag) {
  const KIRQL irql = sched::CurrentIrql();
  // Above DISPATCH_LEVEL neither flag value would be right, so one report is made and the flag is
  // not judged.
  if (irql > DISPATCH_LEVEL) {
    ReportViolation(adapter, call, "called at IRQL %u above DISPATCH_LEVEL", irql);
    return;
  }
  // Both mismatches count: the flag set at PASSIVE_LEVEL, and the flag clear at DISPATCH_LEVEL.
  if (flag != (irql == DISPATCH_LEVEL))
    ReportViolation(adapter, call, "dispatch-level flag %s at IRQL %u", flag ? "set" : "clear", irql);
}

constexpr uint64_t kWorkItemMagic = 0x494F574F524B4954ull;
struct IoWorkItem {
  uint64_t magic;
  NDIS_HANDLE owner;
  std::mutex m;
  bool queued = false;
  bool running = false;
  bool freed = false;  // freed while queued or from its routine: released after the routine
};

// Turns a handle back into its item. Null or a wrong magic is fatal rather than a reported
// violation, since there is no item to go on with.
IoWorkItem* ItemOf(NDIS_HANDLE h, const char* call) {
  auto* w = static_cast<IoWorkItem*>(h);
  if (!w || w->magic != kWorkItemMagic) sched::Fatal("%s: %p is not an I/O work item", call, h);
  return w;
}

}  // namespace

// Creates the adapter record if there is none. Passing null keeps the attributes and ports;
// ForgetAdapter is what drops them.
void SetOsSide(NDIS_HANDLE adapter, OsSide* side) {
  std::lock_guard<std::mutex> g(D().m);
  D().adapters[adapter].side = side;
}

// The result points into the map and is read after the lock is gone, so it holds only until
// ForgetRegisteredDriver. A deregistered driver is still found; check its registered flag.
const RegisteredDriver* FindRegisteredDriver(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> g(D().m);
  auto it = D().drivers.find(driver);
  return it == D().drivers.end() ? nullptr : &it->second;
}

void ForgetRegisteredDriver(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> g(D().m);
  D().drivers.erase(driver);
}

AdapterAttributes GetAdapterAttributes(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(D().m);
  auto it = D().adapters.find(adapter);
  return it == D().adapters.end() ? AdapterAttributes{} : it->second.attributes;
}

// Drops the OsSide pointer too. Ports still allocated vanish without the NoteObject decrement that
// NdisMFreePort makes, so free them first to keep the count balanced.
void ForgetAdapter(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(D().m);
  D().adapters.erase(adapter);
}

// A snapshot in ascending port number; an unknown adapter gives an empty list.
std::vector<PortState> Ports(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(D().m);
  std::vector<PortState> r;
  auto it = D().adapters.find(adapter);
  if (it != D().adapters.end())
    for (auto& [n, active] : it->second.ports) r.push_back({n, active});
  return r;
}

}  // namespace platform::ndis

using namespace platform::ndis;

// ---- Registration ----------------------------------------------------------------------

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path,
                                        NDIS_HANDLE driver_context, NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c,
                                        PNDIS_HANDLE driver_handle) {
  PASSIVE_LEVEL_ONLY();
  if (!driver || !c || !driver_handle) return NDIS_STATUS_INVALID_PARAMETER;
  const bool handlers = c->InitializeHandlerEx && c->HaltHandlerEx && c->UnloadHandler && c->PauseHandler &&
                        c->RestartHandler && c->OidRequestHandler && c->SendNetBufferListsHandler &&
                        c->ReturnNetBufferListsHandler && c->CheckForHangHandlerEx && c->ResetHandlerEx &&
                        c->DevicePnPEventNotifyHandler && c->ShutdownHandlerEx;
  if (!HeaderIs(c->Header, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1) ||
      c->MajorNdisVersion != NDIS_MINIPORT_MAJOR_VERSION || c->MinorNdisVersion != NDIS_MINIPORT_MINOR_VERSION ||
      !handlers) {
    ReportViolation(nullptr, __func__, "characteristics with a bad header, version or a missing handler");
    return NDIS_STATUS_FAILURE;
  }
  std::lock_guard<std::mutex> g(D().m);
  // The handle given out is the address of this map entry. std::map does not move its entries when
  // others come and go, so it stays valid until ForgetRegisteredDriver. Registering again after a
  // deregistration reuses the entry and yields the same handle.
  RegisteredDriver& r = D().drivers[driver];
  if (r.registered) {
    ReportViolation(nullptr, __func__, "driver object %p registered twice", (void*)driver);
    return NDIS_STATUS_FAILURE;
  }
  r.driver = driver;
  r.driver_context = driver_context;
  r.characteristics = *c;
  r.registry_path.clear();
  // Length counts bytes and the string holds 16-bit units, so a Length of 20 copies 10 characters;
  // no terminator is needed.
  if (registry_path && registry_path->Buffer)
    r.registry_path.assign(registry_path->Buffer, registry_path->Length / 2);
  r.registered = true;
  *driver_handle = &r;
  return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE driver_handle) {
  PASSIVE_LEVEL_ONLY();
  std::lock_guard<std::mutex> g(D().m);
  // Compares addresses and never dereferences the handle, so a bogus pointer ends in a report.
  for (auto& [obj, r] : D().drivers)
    if (&r == driver_handle) {
      if (!r.registered) ReportViolation(nullptr, __func__, "driver deregistered twice");
      // The entry stays in the map, which keeps the handlers readable for the host and lets a
      // second deregistration be recognised.
      r.registered = false;
      return;
    }
  ReportViolation(nullptr, __func__, "%p is not a miniport driver handle", driver_handle);
}

// ---- Attributes ------------------------------------------------------------------------

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapter, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES a) {
  PASSIVE_LEVEL_ONLY();
  if (!a) return NDIS_STATUS_INVALID_PARAMETER;
  // Comes before the map is touched, so a failure here leaves no adapter record behind.
  if (ShouldFail(ObjectKind::Attributes)) return NDIS_STATUS_RESOURCES;
  std::lock_guard<std::mutex> g(D().m);
  AdapterAttributes& k = D().adapters[adapter].attributes;
  // Each member of the union starts with the same header, so it can be read through this one
  // before the type is known.
  const NDIS_OBJECT_HEADER& h = a->RegistrationAttributes.Header;
  switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
      if (!HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                    sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)))
        break;
      k.registration = a->RegistrationAttributes;
      k.has_registration = true;
      return NDIS_STATUS_SUCCESS;
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
      if (!HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                    sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)))
        break;
      if (!k.has_registration) {
        ReportViolation(adapter, __func__, "general attributes before the registration attributes");
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      const auto& gen = a->GeneralAttributes;
      // The list length is in bytes and must be a whole number of OIDs: 12 bytes make three, 10
      // are refused. A null list passes only with length zero. The break leads to the shared
      // refusal below, with the stored record untouched.
      if (gen.MacAddressLength > NDIS_MAX_PHYS_ADDRESS_LENGTH || gen.SupportedOidListLength % sizeof(NDIS_OID) ||
          (gen.SupportedOidListLength && !gen.SupportedOidList))
        break;
      k.general = gen;
      // Copied so that readers need not follow general.SupportedOidList, which still points to the
      // miniport's array.
      k.supported_oids.assign(gen.SupportedOidList, gen.SupportedOidList + gen.SupportedOidListLength / sizeof(NDIS_OID));
      k.has_general = true;
      return NDIS_STATUS_SUCCESS;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: {
      if (!HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1,
                    sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES)))
        break;
      if (!k.has_registration) {
        ReportViolation(adapter, __func__, "native 802.11 attributes before the registration attributes");
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      const auto& n = a->Native_802_11_Attributes;
      if (n.ExtSTAAttributes) {
        const NDIS_OBJECT_HEADER& sh = n.ExtSTAAttributes->Header;
        // The nested record is checked before anything is stored. If it fails, the break leaves
        // the switch and the report shows the outer header's type, revision and size.
        if (!HeaderIs(sh, NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_ATTRIBUTES_REVISION_1, sizeof(DOT11_EXTSTA_ATTRIBUTES)))
          break;
        auto* b = reinterpret_cast<const uint8_t*>(n.ExtSTAAttributes);
        k.station_attributes.assign(b, b + sizeof(DOT11_EXTSTA_ATTRIBUTES));
      }
      k.native = n;
      k.has_native = true;
      return NDIS_STATUS_SUCCESS;
    }
    default:
      break;
  }
  ReportViolation(adapter, __func__, "attributes of type 0x%02X revision %u size %u refused", h.Type, h.Revision, h.Size);
  return NDIS_STATUS_INVALID_PARAMETER;
}

// ---- Data path ---------------------------------------------------------------------------

void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapter, NET_BUFFER_LIST* chain, ULONG flags) {
  platform::ndis::HostScope scope;
  CheckDispatchFlag(adapter, __func__, flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
  // Without an OsSide the call ends here and the chain goes nowhere.
  if (OsSide* s = SideOf(adapter)) s->SendComplete(chain, flags);
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapter, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port,
                                        ULONG count, ULONG flags) {
  platform::ndis::HostScope scope;
  CheckDispatchFlag(adapter, __func__, flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  ULONG n = 0;
  for (NET_BUFFER_LIST* l = chain; l; l = l->Next) n++;
  // A wrong count is reported but not corrected: the OsSide still receives the caller's count.
  if (n != count) ReportViolation(adapter, __func__, "count %u for a chain of %u lists", count, n);
  if (!PortAllocated(adapter, port)) ReportViolation(adapter, __func__, "port %u was never allocated", port);
  if (OsSide* s = SideOf(adapter)) s->IndicateReceive(chain, port, count, flags);
}

// ---- OIDs and status ------------------------------------------------------------------------

void NdisMOidRequestComplete(NDIS_HANDLE adapter, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  // Reported only; the OsSide still gets the completion with this status.
  if (status == NDIS_STATUS_PENDING) ReportViolation(adapter, __func__, "completed with NDIS_STATUS_PENDING");
  if (OsSide* s = SideOf(adapter)) s->OidComplete(request, status);
}

void NdisMIndicateStatusEx(NDIS_HANDLE adapter, NDIS_STATUS_INDICATION* ind) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  if (!ind || !HeaderIs(ind->Header, NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                        NDIS_SIZEOF_STATUS_INDICATION_REVISION_1)) {
    ReportViolation(adapter, __func__, "a status indication with a bad header");
    return;
  }
  // From here on violations do not stop the indication. Only a null pointer or bad header, which
  // leaves the fields unreadable, does.
  if (ind->SourceHandle != adapter) ReportViolation(adapter, __func__, "source handle is not the adapter handle");
  if (ind->StatusBufferSize && !ind->StatusBuffer)
    ReportViolation(adapter, __func__, "a buffer size of %u without buffer", ind->StatusBufferSize);
  if (!PortAllocated(adapter, ind->PortNumber))
    ReportViolation(adapter, __func__, "status 0x%08X on port %u, which was never allocated",
                    static_cast<uint32_t>(ind->StatusCode), ind->PortNumber);
  if (OsSide* s = SideOf(adapter)) s->Status(*ind);
}

// ---- Ports ---------------------------------------------------------------------------------

NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE adapter, NDIS_PORT_CHARACTERISTICS* c) {
  PASSIVE_LEVEL_ONLY();
  if (!c || !HeaderIs(c->Header, NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS, NDIS_PORT_CHARACTERISTICS_REVISION_1,
                      sizeof(NDIS_PORT_CHARACTERISTICS))) {
    ReportViolation(adapter, __func__, "port characteristics with a bad header");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // Fails before a number is taken, so the next successful allocation leaves no gap.
  if (ShouldFail(ObjectKind::Port)) return NDIS_STATUS_RESOURCES;
  std::lock_guard<std::mutex> g(D().m);
  AdapterRecord& a = D().adapters[adapter];
  c->PortNumber = a.next_port++;
  // A new port starts inactive; NdisMNetPnPEvent activates it.
  a.ports[c->PortNumber] = false;
  NoteObject(ObjectKind::Port, adapter, +1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisMFreePort(NDIS_HANDLE adapter, NDIS_PORT_NUMBER port) {
  PASSIVE_LEVEL_ONLY();
  std::lock_guard<std::mutex> g(D().m);
  AdapterRecord& a = D().adapters[adapter];
  auto it = a.ports.find(port);
  if (it == a.ports.end()) {
    ReportViolation(adapter, __func__, "port %u is not allocated", port);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (it->second) ReportViolation(adapter, __func__, "port %u freed while active", port);
  a.ports.erase(it);
  NoteObject(ObjectKind::Port, adapter, -1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE adapter, NET_PNP_EVENT_NOTIFICATION* n) {
  PASSIVE_LEVEL_ONLY();
  if (!n || n->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || n->Header.Revision != NET_PNP_EVENT_NOTIFICATION_REVISION_1 ||
      n->Header.Size < sizeof(NET_PNP_EVENT_NOTIFICATION)) {
    ReportViolation(adapter, __func__, "a PnP event notification with a bad header");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (ShouldFail(ObjectKind::PnpEvent)) return NDIS_STATUS_RESOURCES;
  const NET_PNP_EVENT& e = n->NetPnPEvent;
  std::lock_guard<std::mutex> g(D().m);
  AdapterRecord& a = D().adapters[adapter];
  if (e.NetEvent == NetEventPortActivation) {
    if (e.BufferLength < sizeof(NDIS_PORT) || !e.Buffer) {
      ReportViolation(adapter, __func__, "port activation with a %u-byte buffer", e.BufferLength);
      return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Follows the Next links, so one event can activate several ports. An unknown port ends the
    // walk with an error, but those before it stay active. Activating an active port is accepted.
    for (auto* p = static_cast<NDIS_PORT*>(e.Buffer); p; p = p->Next) {
      auto it = a.ports.find(p->PortCharacteristics.PortNumber);
      if (it == a.ports.end()) {
        ReportViolation(adapter, __func__, "activation of port %u, which is not allocated", p->PortCharacteristics.PortNumber);
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      it->second = true;
    }
    return NDIS_STATUS_SUCCESS;
  }
  if (e.NetEvent == NetEventPortDeactivation) {
    if (e.BufferLength < sizeof(NDIS_PORT_NUMBER) || !e.Buffer || e.BufferLength % sizeof(NDIS_PORT_NUMBER)) {
      ReportViolation(adapter, __func__, "port deactivation with a %u-byte buffer", e.BufferLength);
      return NDIS_STATUS_INVALID_PARAMETER;
    }
    auto* numbers = static_cast<const NDIS_PORT_NUMBER*>(e.Buffer);
    for (ULONG i = 0; i < e.BufferLength / sizeof(NDIS_PORT_NUMBER); i++) {
      auto it = a.ports.find(numbers[i]);
      // Stricter than activation: the port must be active now, so a number listed twice is refused
      // the second time. Earlier entries stay deactivated.
      if (it == a.ports.end() || !it->second) {
        ReportViolation(adapter, __func__, "deactivation of port %u, which is not active", numbers[i]);
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      it->second = false;
    }
    return NDIS_STATUS_SUCCESS;
  }
  // Other events succeed without changing the ports.
  return NDIS_STATUS_SUCCESS;
}

// ---- Completions of pended operations ------------------------------------------------------

void NdisMResetComplete(NDIS_HANDLE adapter, NDIS_STATUS status, BOOLEAN addressing_reset) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  // Nothing here records whether a reset, pause or restart is pending, so an unexpected completion
  // reaches the OsSide as well.
  if (OsSide* s = SideOf(adapter)) s->ResetComplete(status, addressing_reset);
}

void NdisMPauseComplete(NDIS_HANDLE adapter) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  if (OsSide* s = SideOf(adapter)) s->PauseComplete();
}

void NdisMRestartComplete(NDIS_HANDLE adapter, NDIS_STATUS status) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  if (OsSide* s = SideOf(adapter)) s->RestartComplete(status);
}

// ---- I/O work items ------------------------------------------------------------------------

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE handle) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  if (ShouldFail(ObjectKind::WorkItem)) return nullptr;
  auto* w = new IoWorkItem;
  w->magic = kWorkItemMagic;
  // Used only as the label for object counts and violation reports.
  w->owner = handle;
  NoteObject(ObjectKind::WorkItem, handle, +1);
  return w;
}

void NdisQueueIoWorkItem(NDIS_HANDLE h, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  platform::ndis::PlatformScope scope;
  IoWorkItem* w = ItemOf(h, __func__);
  {
    std::lock_guard<std::mutex> g(w->m);
    if (w->freed) sched::Fatal("%s: work item %p was freed", __func__, h);
    // The routine and context of this call are dropped; the item runs with those of the call that
    // queued it.
    if (w->queued) return;
    w->queued = true;
  }
  sched::QueueWork(PASSIVE_LEVEL, [w, routine, context] {
    platform::ndis::PlatformScope scope;
    {
      std::lock_guard<std::mutex> g(w->m);
      // Cleared before the routine runs, so the routine may queue its own item again. Both flags
      // change under one lock, so a concurrent free sees the item as queued or running and does
      // not delete it under the routine.
      w->queued = false;
      w->running = true;
    }
    const uint32_t held = sched::HeldSpinLockCount();
    {
      // The block ends the callout's lifetime before the return state is checked.
      platform::ndis::DriverCallout callout;
      routine(context, w);
    }
    sched::CheckReturnState("I/O work item", PASSIVE_LEVEL, held);
    bool release;
    {
      std::lock_guard<std::mutex> g(w->m);
      w->running = false;
      // A routine that requeues its item and then frees it leaves both flags set: this run skips
      // the release and the next one does it. The decision is made under the lock but the delete
      // comes after, because the mutex is part of the item and must be unlocked first.
      release = w->freed && !w->queued;
    }
    if (release) {
      w->magic = 0;
      delete w;
    }
  });
}

void NdisFreeIoWorkItem(NDIS_HANDLE h) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  IoWorkItem* w = ItemOf(h, __func__);
  // Counted as gone at the call, even if the release is put off, and done while the item is still
  // certain to exist.
  NoteObject(ObjectKind::WorkItem, w->owner, -1);
  {
    std::lock_guard<std::mutex> g(w->m);
    if (w->queued) ReportViolation(w->owner, __func__, "work item %p freed while queued", h);
    // The worker still needs the item, so only the mark is left and the worker deletes it. This
    // also covers a routine that frees its own item.
    if (w->queued || w->running) {
      w->freed = true;
      return;
    }
  }
  w->magic = 0;
  delete w;
}
