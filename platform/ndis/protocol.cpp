/*
 * Keeps the registry of protocol drivers and passes their binding calls on to the host.
 * Registration checks the characteristics and stores a RegisteredProtocol, whose address is the
 * protocol handle. Open, close and OID requests check their arguments here and then go to the
 * BindSide or BindingSide object behind the handle, which does the real work. One mutex guards the
 * registry and is not held during those calls. Deregistering only marks a record; ForgetProtocol
 * removes it.
 */
#include "platform/ndis/protocol.h"

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "platform/ndis/contract.h"

namespace {

std::mutex g_m;
// The list owns the records. Each is allocated separately, so its address, which is the handle,
// does not change as others come and go.
std::list<std::unique_ptr<platform::ndis::RegisteredProtocol>> g_protocols;
uint64_t g_registrations = 0;
// This counter and the flag below are atomic and need no lock, unlike the registry above.
std::atomic<unsigned> g_cancel_id{0};
std::atomic<bool> g_fail_instance_names{false};

// The caller must hold g_m. The handle is only compared, never dereferenced, so a stale one gives
// null. Deregistered records are found too, which is why callers also test `registered`.
platform::ndis::RegisteredProtocol* Find(NDIS_HANDLE h) {
  for (auto& p : g_protocols)
    if (p.get() == h) return p.get();
  return nullptr;
}

}  // namespace

NDIS_STATUS NdisRegisterProtocolDriver(NDIS_HANDLE protocol_driver_context,
                                       PNDIS_PROTOCOL_DRIVER_CHARACTERISTICS c, PNDIS_HANDLE protocol_handle) {
  PASSIVE_LEVEL_ONLY();
  if (!c || !protocol_handle) return NDIS_STATUS_FAILURE;
  *protocol_handle = nullptr;
  if (c->Header.Type != NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS ||
      c->Header.Revision != NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1 ||
      c->Header.Size < NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1)
    return NDIS_STATUS_FAILURE;
  // The version is looked at only after type, revision and size have shown that the structure has
  // these fields.
  if (c->MajorNdisVersion != NDIS_PROTOCOL_MAJOR_VERSION || c->MinorNdisVersion != NDIS_PROTOCOL_MINOR_VERSION)
    return NDIS_STATUS_BAD_VERSION;
  if (!c->BindAdapterHandlerEx || !c->UnbindAdapterHandlerEx || !c->OpenAdapterCompleteHandlerEx ||
      !c->CloseAdapterCompleteHandlerEx || !c->NetPnPEventHandler || !c->OidRequestCompleteHandler ||
      !c->StatusHandlerEx || !c->ReceiveNetBufferListsHandler || !c->SendNetBufferListsCompleteHandler)
    return NDIS_STATUS_FAILURE;
  if (!c->Name.Buffer || c->Name.Length == 0) return NDIS_STATUS_FAILURE;
  auto p = std::make_unique<platform::ndis::RegisteredProtocol>();
  p->context = protocol_driver_context;
  p->characteristics = *c;
  // Length is in bytes: 16 bytes give 8 characters.
  p->name.assign(c->Name.Buffer, c->Name.Length / sizeof(WCHAR));
  std::lock_guard<std::mutex> g(g_m);
  // Only live registrations block a name, so a protocol can register again under its name after
  // deregistering.
  for (auto& q : g_protocols)
    if (q->registered && q->name == p->name) return NDIS_STATUS_FAILURE;
  // The copied characteristics still point to the caller's name buffer; this redirects them to the
  // record's own copy. The record itself never moves, so the pointer stays valid after the
  // push_back.
  p->characteristics.Name.Buffer = p->name.data();
  // Numbers start at 1, and an attempt rejected above uses none up.
  p->sequence = ++g_registrations;
  p->registered = true;
  *protocol_handle = p.get();
  g_protocols.push_back(std::move(p));
  return NDIS_STATUS_SUCCESS;
}

void NdisDeregisterProtocolDriver(NDIS_HANDLE protocol_handle) {
  PASSIVE_LEVEL_ONLY();
  std::lock_guard<std::mutex> g(g_m);
  auto* p = Find(protocol_handle);
  if (!p || !p->registered) {
    platform::ndis::ReportViolation(nullptr, "NdisDeregisterProtocolDriver", "handle %p is no registered protocol",
                                    protocol_handle);
    return;
  }
  // The record stays in the list, so FindProtocol still returns it until ForgetProtocol is called.
  p->registered = false;
}

NDIS_STATUS NdisOpenAdapterEx(NDIS_HANDLE protocol_handle, NDIS_HANDLE protocol_binding_context,
                              PNDIS_OPEN_PARAMETERS open_parameters, NDIS_HANDLE bind_context,
                              PNDIS_HANDLE binding_handle) {
  PASSIVE_LEVEL_ONLY();
  {
    // The lock ends with this block, before Open is called. The mutex is not recursive, so host
    // code that calls FindProtocol from Open would otherwise deadlock.
    std::lock_guard<std::mutex> g(g_m);
    auto* p = Find(protocol_handle);
    if (!p || !p->registered) {
      platform::ndis::ReportViolation(nullptr, "NdisOpenAdapterEx", "handle %p is no registered protocol",
                                      protocol_handle);
      return NDIS_STATUS_FAILURE;
    }
  }
  if (!open_parameters || !binding_handle || !bind_context) return NDIS_STATUS_INVALID_PARAMETER;
  if (open_parameters->Header.Type != NDIS_OBJECT_TYPE_OPEN_PARAMETERS ||
      open_parameters->Header.Revision != NDIS_OPEN_PARAMETERS_REVISION_1 ||
      open_parameters->Header.Size < sizeof(NDIS_OPEN_PARAMETERS))
    return NDIS_STATUS_INVALID_PARAMETER;
  // The cast relies on the handle having been made by BindContextHandle.
  return static_cast<platform::ndis::BindSide*>(bind_context)->Open(protocol_binding_context, open_parameters,
                                                                     binding_handle);
}

void NdisCompleteBindAdapterEx(NDIS_HANDLE bind_context, NDIS_STATUS status) {
  static_cast<platform::ndis::BindSide*>(bind_context)->CompleteBind(status);
}

NDIS_STATUS NdisCloseAdapterEx(NDIS_HANDLE binding_handle) {
  PASSIVE_LEVEL_ONLY();
  if (!binding_handle) {
    platform::ndis::ReportViolation(nullptr, "NdisCloseAdapterEx", "null binding handle");
    return NDIS_STATUS_FAILURE;
  }
  return static_cast<platform::ndis::BindingSide*>(binding_handle)->Close();
}

void NdisCompleteUnbindAdapterEx(NDIS_HANDLE unbind_context) {
  static_cast<platform::ndis::BindSide*>(unbind_context)->CompleteUnbind();
}

NDIS_STATUS NdisOidRequest(NDIS_HANDLE binding_handle, PNDIS_OID_REQUEST request) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, "NdisOidRequest");
  if (!binding_handle || !request) {
    platform::ndis::ReportViolation(nullptr, "NdisOidRequest", "null binding handle or request");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // A larger size is accepted; only one too small for revision 1 is rejected.
  if (request->Header.Type != NDIS_OBJECT_TYPE_OID_REQUEST || request->Header.Revision != NDIS_OID_REQUEST_REVISION_1 ||
      request->Header.Size < NDIS_SIZEOF_OID_REQUEST_REVISION_1) {
    platform::ndis::ReportViolation(nullptr, "NdisOidRequest", "request header {0x%02X, %u, %u}", request->Header.Type,
                                    request->Header.Revision, request->Header.Size);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  return static_cast<platform::ndis::BindingSide*>(binding_handle)->OidRequest(request);
}

// The atomic increment gives concurrent callers different counts without a lock. Count 0 gives id
// 1, 254 gives 255, and 255 gives 1 again.
UCHAR NdisGeneratePartialCancelId() {
  // Ids run from 1; 0 is left to no one.
  unsigned n = g_cancel_id.fetch_add(1) % 255 + 1;
  return static_cast<UCHAR>(n);
}

NDIS_STATUS NdisQueryAdapterInstanceName(PNDIS_STRING instance_name, NDIS_HANDLE binding_handle) {
  PASSIVE_LEVEL_ONLY();
  if (!instance_name || !binding_handle) return NDIS_STATUS_INVALID_PARAMETER;
  // The result is cleared first, so a caller sees an empty string with no buffer if a later step
  // fails.
  instance_name->Buffer = nullptr;
  instance_name->Length = instance_name->MaximumLength = 0;
  if (g_fail_instance_names.load()) return NDIS_STATUS_RESOURCES;
  const std::u16string name = static_cast<platform::ndis::BindingSide*>(binding_handle)->InstanceName();
  // The size includes the terminator, but Length does not: a name of 5 characters allocates 12
  // bytes and gets Length 10 and MaximumLength 12.
  const UINT bytes = static_cast<UINT>((name.size() + 1) * sizeof(WCHAR));
  auto* b = static_cast<WCHAR*>(NdisAllocateMemoryWithTagPriority(nullptr, bytes, PoolTag("NdIn"), NormalPoolPriority));
  if (!b) return NDIS_STATUS_RESOURCES;
  std::memcpy(b, name.data(), name.size() * sizeof(WCHAR));
  b[name.size()] = 0;
  instance_name->Buffer = b;
  instance_name->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  instance_name->MaximumLength = static_cast<USHORT>(bytes);
  return NDIS_STATUS_SUCCESS;
}

// A notification event stays set and releases every waiter until NdisResetEvent clears it.
void NdisInitializeEvent(NDIS_EVENT* event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(NDIS_EVENT* event) { KeSetEvent(&event->Event, 0, FALSE); }
void NdisResetEvent(NDIS_EVENT* event) { KeResetEvent(&event->Event); }
BOOLEAN NdisWaitEvent(NDIS_EVENT* event, UINT ms_to_wait) {
  PASSIVE_LEVEL_ONLY();
  LARGE_INTEGER t;
  // A negative value is a time relative to now in units of 100 ns, so 5 ms becomes -50000. For 0
  // ms a null timeout is passed below, which waits without limit.
  t.QuadPart = -static_cast<LONGLONG>(ms_to_wait) * 10000;
  return KeWaitForSingleObject(&event->Event, Executive, KernelMode, FALSE, ms_to_wait ? &t : nullptr) ==
         STATUS_SUCCESS;
}

namespace platform::ndis {

// The vector is a snapshot, so the caller can go through it without the lock. The records still
// belong to the registry, and ForgetProtocol makes a pointer to one invalid.
std::vector<RegisteredProtocol*> RegisteredProtocols() {
  std::lock_guard<std::mutex> g(g_m);
  std::vector<RegisteredProtocol*> v;
  for (auto& p : g_protocols)
    if (p->registered) v.push_back(p.get());
  return v;
}

RegisteredProtocol* FindProtocol(NDIS_HANDLE protocol_handle) {
  std::lock_guard<std::mutex> g(g_m);
  return Find(protocol_handle);
}

// The count never goes down when a protocol deregisters, so a rise across a call means that a
// registration succeeded.
uint64_t ProtocolRegistrationCount() {
  std::lock_guard<std::mutex> g(g_m);
  return g_registrations;
}

// This destroys the record, so no handle or pointer to it may be used afterwards. A handle that
// matches nothing is ignored.
void ForgetProtocol(NDIS_HANDLE protocol_handle) {
  std::lock_guard<std::mutex> g(g_m);
  g_protocols.remove_if([&](const std::unique_ptr<RegisteredProtocol>& p) { return p.get() == protocol_handle; });
}

// The parameter type matters: a derived object is converted to its BindSide base before it becomes
// an untyped handle, and the entry points cast back to exactly that type. BindingHandle does the
// same for BindingSide.
NDIS_HANDLE BindContextHandle(BindSide* side) { return side; }
NDIS_HANDLE BindingHandle(BindingSide* side) { return side; }
void FailInstanceNames(bool on) { g_fail_instance_names.store(on); }

}  // namespace platform::ndis
