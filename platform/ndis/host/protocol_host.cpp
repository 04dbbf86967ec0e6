/*
 * Runs a protocol driver against simulated adapters on a virtual clock and reports the contract
 * rules it breaks. Enter calls DriverEntry and picks up the registered handlers; Bind then creates
 * a Binding, whose address stands behind the handles the driver receives. The driver calls back
 * into the Binding to open, close, send OID requests and complete pended work, while the adapter
 * reaches it with completions, status and halt notices. Pended steps run as timed work items, and
 * the host's waits end when a completion sets a flag and wakes them. Unload comes last, comparing
 * what remains with counts taken before DriverEntry.
 */
#include "platform/ndis/host/protocol_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>

#include "platform/ndis/host/host_internal.h"

namespace platform::ndis::host {
namespace {

// Used for violation texts only. Each UTF-16 unit outside ASCII becomes one '?', so a surrogate
// pair gives two.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Waits (moving the clock when due work allows) for `done`, at most `ms` of virtual time.
bool WaitUntil(const std::function<bool()>& done, uint64_t ms) {
  // WaitOnClock takes a plain function and a void pointer, so the std::function travels by
  // address; the const removed for the call is put back here.
  auto ready = [](void* c) { return (*static_cast<const std::function<bool()>*>(c))(); };
  return platform::WaitOnClock(ready, const_cast<std::function<bool()>*>(&done),
                               static_cast<int64_t>(ms) * sched::kTicksPerMs);
}

}  // namespace

// One offer of an adapter to the protocol: the bind context, then (once opened) the
// binding handle and the adapter's protocol sink.
class Binding : public BindSide, public BindingSide, public ProtocolSink {
 public:
  // Opening occurs only when the open pends; an immediate open goes from Binding straight to Open,
  // and a failed one to Closed. Closing is set even when the close finishes at once.
  enum class State { Binding, Opening, Open, Closing, Closed };

  Binding(ProtocolDriver::Impl& driver, HostAdapter& adapter, const BindOptions& options);

  // BindSide
  NDIS_STATUS Open(NDIS_HANDLE protocol_binding_context, NDIS_OPEN_PARAMETERS* parameters,
                   NDIS_HANDLE* binding_handle) override;
  void CompleteBind(NDIS_STATUS status) override;
  void CompleteUnbind() override;
  // BindingSide
  NDIS_STATUS Close() override;
  NDIS_STATUS OidRequest(NDIS_OID_REQUEST* request) override;
  std::u16string InstanceName() const override { return instance_name_; }
  // ProtocolSink
  bool OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) override;
  void Status(const NDIS_STATUS_INDICATION& indication) override;
  void Halting() override;
  void Gone() override;

  State state() const { return state_.load(); }
  // A bind that failed before it opened anything: the offer is over.
  void Abandon() {
    // Only an offer that never got past Binding changes here. One that the driver left Open,
    // Opening or Closing keeps its state, so OpenBinding still finds it.
    State expected = State::Binding;
    state_.compare_exchange_strong(expected, State::Closed);
  }
  size_t outstanding() const;
  std::vector<ProtocolDriver::SentRequest> sent() const;
  NDIS_HANDLE context() const { return context_; }
  HostAdapter& adapter() { return adapter_; }
  void Detach();

  std::atomic<bool> bind_completed{false};
  std::atomic<NDIS_STATUS> bind_status{NDIS_STATUS_PENDING};
  std::atomic<bool> unbind_completed{false};
  // Points into adapter_name_'s storage, so that string must not change after the constructor.
  NDIS_STRING adapter_string{};
  std::u16string adapter_name_;

 private:
  // The miniport works on the clone, and the driver gets its own original back. The clone's
  // address also identifies the request when the miniport completes it.
  struct Req {
    NDIS_OID_REQUEST* original;
    NDIS_OID_REQUEST clone;
  };
  void Issue(Req* r, bool from_caller, NDIS_STATUS* sync_status);
  void Finish(Req* r, NDIS_STATUS status, bool indicate);
  void StartNext();
  void FinishOpen(NDIS_STATUS status, bool indicate);
  void FinishClose(bool indicate);

  ProtocolDriver::Impl& driver_;
  HostAdapter& adapter_;
  BindOptions options_;
  std::u16string instance_name_;
  NDIS_HANDLE context_ = nullptr;
  std::atomic<State> state_{State::Binding};
  // Guards active_, queued_, sent_ and attached_. It is released before calls into the adapter or
  // the driver's handlers, which may come straight back into this binding and lock it again.
  mutable std::mutex m_;
  // The one request at the miniport or about to go there; it is never in queued_ at the same time.
  Req* active_ = nullptr;
  std::deque<Req*> queued_;
  std::vector<ProtocolDriver::SentRequest> sent_;
  // True from the attach until Detach or Gone clears it, so one attach leads to at most one
  // detach.
  bool attached_ = false;
};

// Each Binding keeps a reference to this object, so it must stay at one address for as long as
// they exist.
struct ProtocolDriver::Impl {
  DRIVER_OBJECT object{};
  void* library = nullptr;
  RegisteredProtocol* protocol = nullptr;
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS handlers{};
  std::u16string name;
  std::vector<std::unique_ptr<Binding>> bindings;  // kept: a closed binding's handle still names it
  // This and the two counts below are taken before DriverEntry runs, so Unload can tell what was
  // already there from what came later.
  std::map<ULONG, uint64_t> pool_at_load;
  std::vector<std::u16string> links_at_load;
  int files_at_load = 0;
  bool unloaded = false;
  std::mutex m;

  // Finds any binding of the adapter that is not Closed, including one still opening or closing.
  // Callers that need a usable binding must check for State::Open themselves.
  Binding* OpenBinding(HostAdapter& adapter) const {
    for (auto& b : bindings)
      if (&b->adapter() == &adapter && b->state() != Binding::State::Closed) return b.get();
    return nullptr;
  }
};

Binding::Binding(ProtocolDriver::Impl& driver, HostAdapter& adapter, const BindOptions& options)
    : driver_(driver), adapter_(adapter), options_(options) {
  const uint64_t n = adapter.generation();
  adapter_name_ = options.adapter_name;
  if (adapter_name_.empty()) {
    char text[64];
    // The masks keep the digit counts fixed. Generation 26 (0x1A) gives
    // \DEVICE\{5D3A001A-0000-4000-8000-00000000001A}. Only the low 16 bits count, so generations
    // 65536 apart get the same name.
    std::snprintf(text, sizeof text, "\\DEVICE\\{5D3A%04" PRIX64 "-0000-4000-8000-0000000000%02" PRIX64 "}",
                  n & 0xFFFF, n & 0xFF);
    for (const char* p = text; *p; ++p) adapter_name_.push_back(static_cast<char16_t>(*p));
  }
  instance_name_ = options.instance_name;
  if (instance_name_.empty()) {
    std::string t = "Simulated Adapter #" + std::to_string(n);
    instance_name_.assign(t.begin(), t.end());
  }
  adapter_string.Buffer = adapter_name_.data();
  // Lengths are in bytes, two per character: the 46 characters of a generated name give 92.
  adapter_string.Length = static_cast<USHORT>(adapter_name_.size() * 2);
  adapter_string.MaximumLength = adapter_string.Length;
}

NDIS_STATUS Binding::Open(NDIS_HANDLE protocol_binding_context, NDIS_OPEN_PARAMETERS* p, NDIS_HANDLE* binding_handle) {
  // A bind allows one open. An open that failed for its medium or by open_status has left the
  // binding Closed, so another try is reported as well.
  if (state_.load() != State::Binding) {
    ReportViolation(adapter_.handle(), "NdisOpenAdapterEx", "a second open of one bind");
    return NDIS_STATUS_FAILURE;
  }
  // Returns with the state unchanged, so the driver may correct its parameters and open again
  // within the same bind.
  if (!p->MediumArray || p->MediumArraySize == 0 || !p->SelectedMediumIndex) return NDIS_STATUS_INVALID_PARAMETER;
  const NDIS_MEDIUM medium = GetAdapterAttributes(adapter_.handle()).general.MediaType;
  // The array size serves as "not found". With three media and the adapter's medium last, the loop
  // ends at 2; without a match the index stays 3. The first of several equal entries wins.
  UINT index = p->MediumArraySize;
  for (UINT i = 0; i < p->MediumArraySize; ++i)
    if (p->MediumArray[i] == medium) {
      index = i;
      break;
    }
  if (index == p->MediumArraySize) {
    state_ = State::Closed;
    return NDIS_STATUS_UNSUPPORTED_MEDIA;
  }
  *p->SelectedMediumIndex = index;
  // Stored before either path can finish the open, because the completion, status and unbind
  // handlers are all given this context.
  context_ = protocol_binding_context;
  if (options_.pend_open) {
    state_ = State::Opening;
    *binding_handle = BindingHandle(this);
    const NDIS_STATUS st = options_.open_status;
    // Even a delay of 0 ms goes through the work queue, so the driver gets NDIS_STATUS_PENDING
    // first and the result through its completion handler. A delay of 5 adds 5 * kTicksPerMs to
    // the current time.
    sched::QueueWorkAt(sched::Now() + static_cast<sched::Ticks>(options_.open_delay_ms) * sched::kTicksPerMs,
                       PASSIVE_LEVEL, [this, st] { FinishOpen(st, true); });
    return NDIS_STATUS_PENDING;
  }
  // An immediate failure writes no handle and calls no completion handler; the return value is the
  // whole answer.
  if (options_.open_status != NDIS_STATUS_SUCCESS) {
    state_ = State::Closed;
    return options_.open_status;
  }
  *binding_handle = BindingHandle(this);
  FinishOpen(NDIS_STATUS_SUCCESS, false);
  return NDIS_STATUS_SUCCESS;
}

// Shared end of immediate and pended opens; `indicate` is true only for the pended one, as NDIS
// reports an open's result either by return value or by handler, not both. The state is Open
// before the handler runs, so the driver can send requests from inside it.
void Binding::FinishOpen(NDIS_STATUS status, bool indicate) {
  if (status == NDIS_STATUS_SUCCESS) {
    {
      std::lock_guard<std::mutex> g(m_);
      attached_ = true;
    }
    adapter_.AttachProtocol(this);
    state_ = State::Open;
  } else {
    state_ = State::Closed;
  }
  if (indicate)
    AtIrql(PASSIVE_LEVEL, "ProtocolOpenAdapterCompleteEx",
           [&] { driver_.handlers.OpenAdapterCompleteHandlerEx(context_, status); });
}

void Binding::CompleteBind(NDIS_STATUS status) {
  // The status is stored before the flag: Bind reads it as soon as it sees bind_completed, and
  // would otherwise pick up the initial NDIS_STATUS_PENDING.
  bind_status = status;
  bind_completed = true;
  platform::NotifyWaiters();
}

void Binding::CompleteUnbind() {
  // The flag must be set before the wake-up, since the woken wait tests it again.
  unbind_completed = true;
  platform::NotifyWaiters();
}

NDIS_STATUS Binding::Close() {
  const State st = state_.load();
  if (st != State::Open) {
    ReportViolation(adapter_.handle(), "NdisCloseAdapterEx", "close of a binding that is %s",
                    st == State::Closed ? "closed" : st == State::Closing ? "closing" : "not open yet");
    return NDIS_STATUS_FAILURE;
  }
  // Outstanding requests are reported but do not stop the close.
  const size_t n = outstanding();
  if (n)
    ReportViolation(adapter_.handle(), "NdisCloseAdapterEx", "closed with %zu OID request%s outstanding", n,
                    n == 1 ? "" : "s");
  // From here OidRequest refuses new requests, while Status still passes indications on until the
  // close has finished.
  state_ = State::Closing;
  if (options_.pend_close) {
    sched::QueueWorkAt(sched::Now() + static_cast<sched::Ticks>(options_.close_delay_ms) * sched::kTicksPerMs,
                       PASSIVE_LEVEL, [this] { FinishClose(true); });
    return NDIS_STATUS_PENDING;
  }
  FinishClose(false);
  return NDIS_STATUS_SUCCESS;
}

// Ends an immediate or pended close. With requests still outstanding the binding becomes Closed
// but stays attached, so the miniport's completions still find it; Finish detaches after the last
// one.
void Binding::FinishClose(bool indicate) {
  state_ = State::Closed;
  const size_t n = outstanding();
  // Checked only for a pended close, where the driver had time to drain its requests. An immediate
  // close was already reported by Close.
  if (n && indicate)
    ReportViolation(adapter_.handle(), "NdisCloseAdapterEx", "close completed with %zu OID request%s outstanding", n,
                    n == 1 ? "" : "s");
  if (n == 0) Detach();
  if (indicate)
    AtIrql(PASSIVE_LEVEL, "ProtocolCloseAdapterCompleteEx", [&] { driver_.handlers.CloseAdapterCompleteHandlerEx(context_); });
}

// May be called repeatedly, from FinishClose, Finish and Unload. Testing and clearing attached_
// under one lock lets a single caller go on to the adapter, and the lock is dropped before that
// call.
void Binding::Detach() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!attached_) return;
    attached_ = false;
  }
  adapter_.DetachProtocol(this);
}

size_t Binding::outstanding() const {
  std::lock_guard<std::mutex> g(m_);
  // One request at the miniport and two waiting count as 3.
  return (active_ ? 1 : 0) + queued_.size();
}

std::vector<ProtocolDriver::SentRequest> Binding::sent() const {
  std::lock_guard<std::mutex> g(m_);
  return sent_;
}

// Records the request, then either queues it behind the active one or sends it at once. The return
// value is final only if the miniport finished immediately; otherwise it is NDIS_STATUS_PENDING
// and the completion handler follows.
NDIS_STATUS Binding::OidRequest(NDIS_OID_REQUEST* request) {
  const State st = state_.load();
  if (st != State::Open) {
    ReportViolation(adapter_.handle(), "NdisOidRequest", "OID 0x%08X on a binding that is %s",
                    request->DATA.QUERY_INFORMATION.Oid,
                    st == State::Closed ? "closed" : st == State::Closing ? "closing" : "not open yet");
    return NDIS_STATUS_CLOSING;
  }
  ProtocolDriver::SentRequest s{};
  s.type = request->RequestType;
  s.port = request->PortNumber;
  s.request_id = request->RequestId;
  const uint8_t* in = nullptr;
  // Fields that do not apply to the type stay zero. For a method, the input length and not the
  // buffer's size decides how much is recorded: 12 bytes in and room for 64 out gives 12 recorded
  // bytes.
  switch (request->RequestType) {
    case NdisRequestSetInformation:
      s.oid = request->DATA.SET_INFORMATION.Oid;
      s.input_length = request->DATA.SET_INFORMATION.InformationBufferLength;
      in = static_cast<const uint8_t*>(request->DATA.SET_INFORMATION.InformationBuffer);
      break;
    case NdisRequestMethod:
      s.oid = request->DATA.METHOD_INFORMATION.Oid;
      s.input_length = request->DATA.METHOD_INFORMATION.InputBufferLength;
      s.output_length = request->DATA.METHOD_INFORMATION.OutputBufferLength;
      in = static_cast<const uint8_t*>(request->DATA.METHOD_INFORMATION.InformationBuffer);
      break;
    default:
      s.oid = request->DATA.QUERY_INFORMATION.Oid;
      s.output_length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
      break;
  }
  // The bytes are copied now because the miniport works on the driver's own buffer and may
  // overwrite a method's input with its output.
  if (in && s.input_length) s.input.assign(in, in + s.input_length);
  // The clone is a shallow copy: its buffer pointers are the driver's, so data lands there
  // directly, while the counts written to the clone need copying back in Finish.
  auto* r = new Req{request, *request};
  {
    std::lock_guard<std::mutex> g(m_);
    // Recording and the choice to queue or send share one lock, so the history has the same order
    // in which requests reach the miniport.
    sent_.push_back(std::move(s));
    if (active_) {
      // NDIS hands a miniport one request at a time; the others wait their turn.
      queued_.push_back(r);
      return NDIS_STATUS_PENDING;
    }
    // Claimed before the lock is released, so a request arriving meanwhile goes to the queue.
    active_ = r;
  }
  NDIS_STATUS sync = NDIS_STATUS_PENDING;
  Issue(r, true, &sync);
  return sync;
}

// Sends the clone to the miniport and handles a result that comes at once. For a request straight
// from the driver, that status is returned through sync_status without a handler call. A queued
// one already returned NDIS_STATUS_PENDING, so its result must go through the handler.
void Binding::Issue(Req* r, bool from_caller, NDIS_STATUS* sync_status) {
  const NDIS_STATUS st = adapter_.RouteRequest(&r->clone);
  // The miniport may have completed the request before this returned, and Finish then deleted it,
  // so `r` must not be touched here.
  if (st == NDIS_STATUS_PENDING) return;
  if (from_caller) *sync_status = st;
  Finish(r, st, !from_caller);
}

void Binding::Finish(Req* r, NDIS_STATUS status, bool indicate) {
  NDIS_OID_REQUEST* original = r->original;
  // Brings back what the miniport wrote to the clone, such as bytes written or needed.
  original->DATA = r->clone.DATA;
  // The next request goes to the miniport from a work item: its OID handler runs at
  // PASSIVE_LEVEL, and a completion may come at DISPATCH_LEVEL. Retiring this one and
  // promoting the next is one step, so a request sent in between cannot overtake.
  bool more;
  {
    std::lock_guard<std::mutex> g(m_);
    if (active_ == r) active_ = nullptr;
    more = !queued_.empty() && !active_;
    if (more) {
      active_ = queued_.front();
      queued_.pop_front();
    }
  }
  delete r;
  // The driver may free or reuse its request inside the handler, so nothing below touches
  // `original`. The handler runs at the IRQL the completion came in at.
  if (indicate) {
    const KIRQL irql = sched::CurrentIrql();
    AtIrql(irql, "ProtocolOidRequestComplete",
           [&] { driver_.handlers.OidRequestCompleteHandler(context_, original, status); });
  }
  if (more) sched::QueueWork(PASSIVE_LEVEL, [this] { StartNext(); });
  // Does the detach that FinishClose put off. If a close finished with two requests outstanding,
  // the first completion promotes the second, and the second one's completion detaches.
  if (!more && state_.load() == State::Closed && outstanding() == 0) Detach();
}

void Binding::StartNext() {
  Req* r;
  {
    std::lock_guard<std::mutex> g(m_);
    // Finish has already made the next request active, so it is only read here, not taken from the
    // queue.
    r = active_;
  }
  if (r) Issue(r, false, nullptr);
}

// Accepts a completion only for the clone now at the miniport, matched by address. False means the
// request is not this binding's active one, and nothing has changed.
bool Binding::OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  Req* r;
  {
    std::lock_guard<std::mutex> g(m_);
    r = active_ && &active_->clone == request ? active_ : nullptr;
  }
  if (!r) return false;
  Finish(r, status, true);
  return true;
}

void Binding::Status(const NDIS_STATUS_INDICATION& indication) {
  const State st = state_.load();
  if (st != State::Open && st != State::Closing) return;
  // The handler takes a non-const pointer, so it gets a copy and its changes to the structure do
  // not reach the caller's indication.
  NDIS_STATUS_INDICATION copy = indication;
  const KIRQL irql = sched::CurrentIrql();
  AtIrql(irql, "ProtocolStatusEx", [&] { driver_.handlers.StatusHandlerEx(context_, &copy); });
}

// ---- ProtocolDriver ---------------------------------------------------------------------

ProtocolDriver::ProtocolDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Unloading must come before dlclose, because the handlers and the unload routine are code inside
// the library.
ProtocolDriver::~ProtocolDriver() {
  if (!impl_->unloaded) Unload();
  if (impl_->library) dlclose(impl_->library);
}

namespace {

// Calls DriverEntry with a fresh driver object and finds the protocol it registered. Returns null,
// with `error` set when given, if the entry fails or registers none. The library is only noted
// here; on failure the caller still has to close it.
std::unique_ptr<ProtocolDriver::Impl> Enter(DRIVER_ENTRY entry, void* library, std::string* error) {
  auto impl = std::make_unique<ProtocolDriver::Impl>();
  impl->library = library;
  impl->pool_at_load.clear();
  for (auto& [tag, s] : PoolOutstandingByTag()) impl->pool_at_load[tag] = s.blocks;
  impl->links_at_load = platform::io::LinkNames();
  impl->files_at_load = platform::io::OpenFileCount();
  static const WCHAR kPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Protocol";
  UNICODE_STRING path{sizeof(kPath) - 2, sizeof(kPath), const_cast<WCHAR*>(kPath)};
  impl->object.Type = 4;
  impl->object.Size = sizeof(DRIVER_OBJECT);
  // Registrations numbered above this count were made during this DriverEntry, which leaves out
  // protocols of drivers loaded earlier. If there are several, the last in the list is used.
  const uint64_t before = ProtocolRegistrationCount();
  const NTSTATUS st = AtIrql(PASSIVE_LEVEL, "DriverEntry", [&] { return entry(&impl->object, &path); });
  if (!NT_SUCCESS(st)) {
    if (error) {
      char text[64];
      std::snprintf(text, sizeof text, "DriverEntry failed with 0x%08X", static_cast<uint32_t>(st));
      *error = text;
    }
    return nullptr;
  }
  for (RegisteredProtocol* p : RegisteredProtocols())
    if (p->sequence > before) impl->protocol = p;
  if (!impl->protocol) {
    // The driver object is destroyed on return, so no registration may go on referring to it.
    ForgetRegisteredDriver(&impl->object);  // a miniport's registration, say
    if (error) *error = "DriverEntry registered no protocol";
    return nullptr;
  }
  impl->handlers = impl->protocol->characteristics;
  impl->name = impl->protocol->name;
  // Windows clears this flag for devices created in DriverEntry once it returns, so the host does
  // the same.
  for (PDEVICE_OBJECT d = impl->object.DeviceObject; d; d = d->NextDevice) d->Flags &= ~DO_DEVICE_INITIALIZING;
  return impl;
}

}  // namespace

std::unique_ptr<ProtocolDriver> ProtocolDriver::Load(const std::string& path, std::string* error) {
  DRIVER_ENTRY entry = nullptr;
  void* lib = OpenDriverLibrary(path, &entry, error);
  if (!lib) return nullptr;
  auto impl = Enter(entry, lib, error);
  if (!impl) {
    // The library is closed here because only ProtocolDriver's destructor closes it otherwise, and
    // none was created.
    dlclose(lib);
    return nullptr;
  }
  return std::unique_ptr<ProtocolDriver>(new ProtocolDriver(std::move(impl)));
}

std::unique_ptr<ProtocolDriver> ProtocolDriver::FromEntry(DRIVER_ENTRY entry, std::string* error) {
  // With no library, the destructor skips dlclose.
  auto impl = Enter(entry, nullptr, error);
  if (!impl) return nullptr;
  return std::unique_ptr<ProtocolDriver>(new ProtocolDriver(std::move(impl)));
}

PDRIVER_OBJECT ProtocolDriver::driver_object() { return &impl_->object; }
const NDIS_PROTOCOL_DRIVER_CHARACTERISTICS& ProtocolDriver::handlers() const { return impl_->handlers; }
std::u16string ProtocolDriver::name() const { return impl_->name; }

// Offers the adapter through the bind handler, waits if the bind pends, then compares the status
// with the state the driver left. An adapter with a binding not yet Closed is refused.
NDIS_STATUS ProtocolDriver::Bind(HostAdapter& adapter, const BindOptions& options) {
  if (impl_->unloaded) sched::Fatal("host: Bind after the protocol was unloaded");
  if (impl_->OpenBinding(adapter)) {
    ReportViolation(adapter.handle(), "ProtocolBindAdapterEx", "the adapter is bound already");
    return NDIS_STATUS_FAILURE;
  }
  auto owned = std::make_unique<Binding>(*impl_, adapter, options);
  Binding* b = owned.get();
  // Stored before the handler runs, and kept even if the bind fails, since the driver may hold on
  // to handles that name it.
  impl_->bindings.push_back(std::move(owned));

  const AdapterAttributes a = GetAdapterAttributes(adapter.handle());
  static const WCHAR kSection[] = u"Parameters";
  NDIS_STRING section{sizeof(kSection) - 2, sizeof(kSection), const_cast<WCHAR*>(kSection)};
  NDIS_BIND_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_BIND_PARAMETERS, NDIS_BIND_PARAMETERS_REVISION_1, sizeof p};
  p.ProtocolSection = &section;
  p.AdapterName = &b->adapter_string;
  p.MediaType = a.general.MediaType;
  p.PhysicalMediumType = a.general.PhysicalMediumType;
  p.MtuSize = a.general.MtuSize;
  p.MaxXmitLinkSpeed = a.general.MaxXmitLinkSpeed;
  p.XmitLinkSpeed = a.general.XmitLinkSpeed;
  p.MaxRcvLinkSpeed = a.general.MaxRcvLinkSpeed;
  p.RcvLinkSpeed = a.general.RcvLinkSpeed;
  p.MediaConnectState = a.general.MediaConnectState;
  p.MediaDuplexState = a.general.MediaDuplexState;
  p.LookaheadSize = a.general.LookaheadSize;
  p.SupportedPacketFilters = a.general.SupportedPacketFilters;
  p.MaxMulticastListSize = a.general.MaxMulticastListSize;
  p.MacAddressLength = a.general.MacAddressLength;
  std::memcpy(p.CurrentMacAddress, a.general.CurrentMacAddress, sizeof p.CurrentMacAddress);
  // The same number Restart sends, so a driver can match the two.
  p.BoundIfIndex = static_cast<ULONG>(adapter.generation());
  p.AccessType = a.general.AccessType;
  p.DirectionType = a.general.DirectionType;
  p.ConnectionType = a.general.ConnectionType;
  p.IfType = a.general.IfType;
  p.IfConnectorPresent = a.general.IfConnectorPresent;
  p.SupportedStatistics = a.general.SupportedStatistics;
  p.DataBackFillSize = a.general.DataBackFillSize;
  p.ContextBackFillSize = a.general.ContextBackFillSize;
  // A local copy, like the other parameters: it lives until Bind returns and so also covers a
  // pended bind. The length is in bytes, so 30 OIDs give 120.
  std::vector<NDIS_OID> oids = a.supported_oids;
  p.SupportedOidList = oids.empty() ? nullptr : oids.data();
  p.SupportedOidListLength = static_cast<ULONG>(oids.size() * sizeof(NDIS_OID));

  NDIS_STATUS st = AtIrql(PASSIVE_LEVEL, "ProtocolBindAdapterEx", [&] {
    return impl_->handlers.BindAdapterHandlerEx(impl_->protocol->context, BindContextHandle(b), &p);
  });
  if (st == NDIS_STATUS_PENDING) {
    // The driver may complete the bind before its handler returns; the flag is then already set
    // and the wait ends at once.
    if (!WaitUntil([&] { return b->bind_completed.load(); }, kWaitMs)) {
      ReportViolation(adapter.handle(), "ProtocolBindAdapterEx", "pended bind not completed in %" PRIu64 " ms", kWaitMs);
      return NDIS_STATUS_FAILURE;
    }
    st = b->bind_status.load();
  }
  const auto state = b->state();
  // A failed bind may leave the binding never opened or closed again; any other state is reported.
  // The next check is the reverse: success requires an open binding.
  if (st != NDIS_STATUS_SUCCESS && state != Binding::State::Closed && state != Binding::State::Binding)
    ReportViolation(adapter.handle(), "ProtocolBindAdapterEx", "bind failed with 0x%08X but left the binding %s",
                    static_cast<uint32_t>(st), state == Binding::State::Open ? "open" : "opening or closing");
  if (st == NDIS_STATUS_SUCCESS && state != Binding::State::Open)
    ReportViolation(adapter.handle(), "ProtocolBindAdapterEx", "bind succeeded without an open binding");
  if (st != NDIS_STATUS_SUCCESS) b->Abandon();
  return st;
}

namespace {
// Runs the protocol's unbind handler for the binding, waiting for a pended unbind.
NDIS_STATUS RunUnbind(ProtocolDriver::Impl& impl, Binding* b, HostAdapter& adapter) {
  // Cleared first so that a completion from an earlier unbind of this binding cannot end the wait.
  b->unbind_completed = false;
  NDIS_STATUS st = AtIrql(PASSIVE_LEVEL, "ProtocolUnbindAdapterEx", [&] {
    return impl.handlers.UnbindAdapterHandlerEx(BindContextHandle(b), b->context());
  });
  if (st == NDIS_STATUS_PENDING) {
    if (!WaitUntil([&] { return b->unbind_completed.load(); }, kWaitMs))
      ReportViolation(adapter.handle(), "ProtocolUnbindAdapterEx", "pended unbind not completed in %" PRIu64 " ms",
                      kWaitMs);
    // CompleteUnbind carries no status, so a pended unbind counts as success.
    st = NDIS_STATUS_SUCCESS;
  }
  if (b->state() != Binding::State::Closed)
    ReportViolation(adapter.handle(), "ProtocolUnbindAdapterEx", "returned with the binding still open");
  return st;
}
}  // namespace

NDIS_STATUS ProtocolDriver::Unbind(HostAdapter& adapter) {
  // This also finds a binding that is still opening or closing, so the unbind handler runs for
  // those too.
  Binding* b = impl_->OpenBinding(adapter);
  if (!b) {
    ReportViolation(adapter.handle(), "ProtocolUnbindAdapterEx", "the adapter is not bound");
    return NDIS_STATUS_FAILURE;
  }
  return RunUnbind(*impl_, b, adapter);
}

// As the operating system does, an adapter that halts is unbound from its protocols first.
void Binding::Halting() {
  if (state_.load() == State::Open) RunUnbind(driver_, this, adapter_);
}

// The adapter halted under a binding still attached (left open, or with requests the
// miniport never completed): the binding is over and never calls the adapter again.
void Binding::Gone() {
  {
    std::lock_guard<std::mutex> g(m_);
    // With this cleared, a later Detach from Finish or Unload returns without calling the adapter.
    attached_ = false;
  }
  state_ = State::Closed;
}

bool ProtocolDriver::Bound(HostAdapter& adapter) const {
  Binding* b = impl_->OpenBinding(adapter);
  return b && b->state() == Binding::State::Open;
}

// A null adapter sends the event to the driver as a whole, with a null binding context. The buffer
// is this call's own copy, so it lasts until the handler returns, and an empty one is passed as
// null with length 0. The handler's status is returned as it is, without waiting for a pended
// event.
NDIS_STATUS ProtocolDriver::PnPEvent(HostAdapter* adapter, NET_PNP_EVENT_CODE code, std::vector<uint8_t> buffer) {
  NDIS_HANDLE context = nullptr;
  if (adapter) {
    Binding* b = impl_->OpenBinding(*adapter);
    if (!b || b->state() != Binding::State::Open) {
      ReportViolation(adapter->handle(), "ProtocolNetPnPEvent", "event %d for an adapter that is not bound", code);
      return NDIS_STATUS_FAILURE;
    }
    context = b->context();
  }
  NET_PNP_EVENT_NOTIFICATION n{};
  n.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_PNP_EVENT_NOTIFICATION_REVISION_1, sizeof n};
  n.NetPnPEvent.NetEvent = code;
  n.NetPnPEvent.Buffer = buffer.empty() ? nullptr : buffer.data();
  n.NetPnPEvent.BufferLength = static_cast<ULONG>(buffer.size());
  return AtIrql(PASSIVE_LEVEL, "ProtocolNetPnPEvent", [&] { return impl_->handlers.NetPnPEventHandler(context, &n); });
}

NDIS_STATUS ProtocolDriver::BindsComplete() { return PnPEvent(nullptr, NetEventBindsComplete); }

NDIS_STATUS ProtocolDriver::Pause(HostAdapter& adapter) {
  NDIS_PROTOCOL_PAUSE_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof p};
  std::vector<uint8_t> b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return PnPEvent(&adapter, NetEventPause, b);
}

NDIS_STATUS ProtocolDriver::Restart(HostAdapter& adapter) {
  NDIS_PROTOCOL_RESTART_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_PROTOCOL_RESTART_PARAMETERS, NDIS_PROTOCOL_RESTART_PARAMETERS_REVISION_1, sizeof p};
  p.BoundIfIndex = static_cast<ULONG>(adapter.generation());
  std::vector<uint8_t> b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return PnPEvent(&adapter, NetEventRestart, b);
}

NDIS_STATUS ProtocolDriver::SetPower(HostAdapter& adapter, NDIS_DEVICE_POWER_STATE state) {
  std::vector<uint8_t> b(sizeof(ULONG));
  // Widened to a ULONG so that the event buffer has that size whatever the enum's own size.
  const ULONG v = state;
  std::memcpy(b.data(), &v, sizeof v);
  return PnPEvent(&adapter, NetEventSetPower, b);
}

size_t ProtocolDriver::OutstandingRequests(HostAdapter& adapter) const {
  size_t n = 0;
  // Closed bindings count too, since a request can still be at the miniport after its binding
  // closed.
  for (auto& b : impl_->bindings)
    if (&b->adapter() == &adapter) n += b->outstanding();
  return n;
}

std::vector<ProtocolDriver::SentRequest> ProtocolDriver::sent_requests(HostAdapter& adapter) const {
  std::vector<SentRequest> v;
  // Goes through the bindings in the order they were offered, so after a rebind the requests of
  // the earlier binding come first.
  for (auto& b : impl_->bindings)
    if (&b->adapter() == &adapter) {
      auto s = b->sent();
      v.insert(v.end(), s.begin(), s.end());
    }
  return v;
}

void ProtocolDriver::Unload() {
  if (impl_->unloaded) return;
  // Set before anything else, so a repeated call or the destructor returns at once and Bind
  // refuses from now on.
  impl_->unloaded = true;
  for (auto& b : impl_->bindings)
    if (b->state() == Binding::State::Open) Unbind(b->adapter());
  if (!impl_->object.DriverUnload) {
    ReportViolation(nullptr, "DriverUnload", "the protocol driver set no unload routine");
  } else {
    AtIrql(PASSIVE_LEVEL, "DriverUnload", [&] { impl_->object.DriverUnload(&impl_->object); });
  }
  // Takes bindings that are still attached off their adapters, so that no adapter keeps a pointer
  // to a Binding after this driver object is destroyed.
  for (auto& b : impl_->bindings) b->Detach();
  if (impl_->protocol && impl_->protocol->registered)
    ReportViolation(nullptr, "DriverUnload", "returned with protocol \"%s\" still registered",
                    Narrow(impl_->name).c_str());
  if (impl_->protocol && !impl_->protocol->registered) ForgetProtocol(impl_->protocol);
  if (int n = platform::io::DeviceCount(&impl_->object))
    ReportViolation(nullptr, "DriverUnload", "left %d device%s", n, n == 1 ? "" : "s");
  for (auto& link : platform::io::LinkNames())
    if (std::find(impl_->links_at_load.begin(), impl_->links_at_load.end(), link) == impl_->links_at_load.end())
      ReportViolation(nullptr, "DriverUnload", "left the symbolic link %s", Narrow(link).c_str());
  // Only growth counts: 3 files open at load and 5 now reports 2, and fewer than at load reports
  // nothing.
  if (int n = platform::io::OpenFileCount() - impl_->files_at_load; n > 0)
    ReportViolation(nullptr, "DriverUnload", "unloaded with %d file%s open on its devices", n, n == 1 ? "" : "s");
  for (auto& [tag, s] : PoolOutstandingByTag()) {
    // A tag with 2 blocks at load and 5 now reports 3; a tag unknown at load starts from 0.
    const uint64_t before = impl_->pool_at_load.count(tag) ? impl_->pool_at_load[tag] : 0;
    if (s.blocks > before)
      ReportViolation(nullptr, "DriverUnload", "left %" PRIu64 " blocks of pool tag '%s'", s.blocks - before,
                      PoolTagText(tag).c_str());
  }
}

}  // namespace platform::ndis::host
