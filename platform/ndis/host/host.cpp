/*
 * Plays the operating system's part towards a miniport driver: loads it, runs its entry point, and
 * takes each adapter through initialise, restart, pause, halt and reset. Handlers are called
 * through AtIrql at the level each call is due, and a breach of the contract is reported as a
 * violation while the run goes on. Calls that may pend set a pending flag first; the driver's
 * completion clears it, and WaitFor moves virtual time until it does. Pool and object counts taken
 * before load and before initialise are compared again at unload and halt to find leaks. Adapters
 * must be destroyed before their Driver, whose list they leave in their destructor.
 */
#include "platform/ndis/host/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "platform/ndis/host/host_internal.h"

namespace platform::ndis::host {
namespace {

// Numbers successful initialisations across the process, so that Halt() can tell which adapters
// came up after the one being halted.
std::mutex g_generation_lock;
uint64_t g_generation = 0;

}  // namespace

const char* AdapterStateName(AdapterState s) {
  switch (s) {
    case AdapterState::Halted: return "halted";
    case AdapterState::Initializing: return "initializing";
    case AdapterState::Paused: return "paused";
    case AdapterState::Restarting: return "restarting";
    case AdapterState::Running: return "running";
    case AdapterState::Pausing: return "pausing";
    case AdapterState::ShutDown: return "shut down";
  }
  return "?";
}

// ---- Driver --------------------------------------------------------------------------

void* OpenDriverLibrary(const std::string& path, DRIVER_ENTRY* entry, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here instead of at the first call into the driver.
  // RTLD_LOCAL keeps one driver's symbols from satisfying another's. On success the caller owns
  // the handle and must close it.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    if (error) *error = dlerror();
    return nullptr;
  }
  *entry = reinterpret_cast<DRIVER_ENTRY>(dlsym(lib, "DriverEntry"));
  if (!*entry) {
    if (error) *error = path + " exports no DriverEntry";
    dlclose(lib);
    return nullptr;
  }
  return lib;
}

std::unique_ptr<Driver> Driver::Load(const std::string& path, std::string* error) {
  DRIVER_ENTRY entry = nullptr;
  void* lib = OpenDriverLibrary(path, &entry, error);
  if (!lib) return nullptr;
  std::unique_ptr<Driver> d(new Driver);
  d->library_ = lib;
  // After a failed entry the object is marked unloaded before it is destroyed. Otherwise the
  // destructor would run Unload(), which calls an unload handler that was never taken over.
  if (!d->Enter(entry, error)) {
    dlclose(lib);
    d->library_ = nullptr;
    d->unloaded_ = true;
    return nullptr;
  }
  return d;
}

std::unique_ptr<Driver> Driver::FromEntry(DRIVER_ENTRY entry, std::string* error) {
  std::unique_ptr<Driver> d(new Driver);
  if (!d->Enter(entry, error)) {
    d->unloaded_ = true;
    return nullptr;
  }
  return d;
}

bool Driver::Enter(DRIVER_ENTRY entry, std::string* error) {
  // The baseline is taken before DriverEntry runs, so whatever the driver allocates there counts
  // against it at unload.
  for (auto& [tag, s] : platform::PoolOutstandingByTag()) pool_at_load_[tag] = s.blocks;
  static const char16_t kPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wlan";
  // UNICODE_STRING lengths are in bytes: Length leaves out the two-byte terminator and
  // MaximumLength includes it.
  UNICODE_STRING path{static_cast<USHORT>((sizeof kPath) - 2), static_cast<USHORT>(sizeof kPath),
                      const_cast<WCHAR*>(kPath)};
  object_.Type = 4;
  object_.Size = sizeof object_;
  const NTSTATUS st = AtIrql(PASSIVE_LEVEL, "DriverEntry", [&] { return entry(&object_, &path); });
  const RegisteredDriver* r = FindRegisteredDriver(&object_);
  // A success status is not enough, because without a registered miniport there are no handlers to
  // call. Either failure drops the registration record, so nothing stays behind under this
  // object's address.
  if (!NT_SUCCESS(st) || !r || !r->registered) {
    if (error) {
      char text[96];
      snprintf(text, sizeof text, "DriverEntry returned 0x%08X%s", static_cast<uint32_t>(st),
               r && r->registered ? "" : " without registering a miniport");
      *error = text;
    }
    ForgetRegisteredDriver(&object_);
    return false;
  }
  handlers_ = r->characteristics;
  driver_context_ = r->driver_context;
  return true;
}

Driver::~Driver() {
  if (!unloaded_) Unload();
}

void Driver::Unload() {
  if (unloaded_) return;
  // The loop runs over a copy because destroying an adapter erases it from adapters_. Adapters go
  // first: their halt handlers must run before the driver's unload handler.
  for (HostAdapter* a : std::vector<HostAdapter*>(adapters_))
    if (a->state() != AdapterState::Halted) a->Halt();
  AtIrql(PASSIVE_LEVEL, "MiniportDriverUnload", [&] {
    handlers_.UnloadHandler(&object_);
    return 0;
  });
  const RegisteredDriver* r = FindRegisteredDriver(&object_);
  if (r && r->registered)
    ReportViolation(nullptr, "MiniportDriverUnload", "returned without NdisMDeregisterMiniportDriver");
  // Only growth since load is reported, tag by tag: 3 blocks before and 5 now gives 2 left. The
  // host's own tag is skipped, as adapter objects that still exist keep their send pools.
  for (auto& [tag, s] : platform::PoolOutstandingByTag()) {
    if (tag == kHostPoolTag) continue;
    auto it = pool_at_load_.find(tag);
    const uint64_t before = it == pool_at_load_.end() ? 0 : it->second;
    if (s.blocks > before)
      ReportViolation(nullptr, "MiniportDriverUnload", "left %" PRIu64 " blocks of pool tag '%s'", s.blocks - before,
                      platform::PoolTagText(tag).c_str());
  }
  ForgetRegisteredDriver(&object_);
  // The library is closed last, since the unload handler called above is code inside it.
  if (library_) dlclose(library_);
  library_ = nullptr;
  unloaded_ = true;
}

// ---- Adapter ---------------------------------------------------------------------------

HostAdapter::HostAdapter(Driver& driver, const AdapterOptions& options, const DeviceFactory& device)
    : driver_(driver), options_(options), host_owner_(reinterpret_cast<NDIS_HANDLE>(&host_owner_)) {
  static std::atomic<uint64_t> window{0};
  // Gives each adapter a 1 MiB register window, from 0xF0000000 up to 0xF3F00000. The index wraps
  // at 64, so the 65th adapter created in the process gets the first address again.
  device_ = device(0xF0000000ull + (window++ % 64) * 0x100000);
  if (!device_) sched::Fatal("host: no device for the adapter");
  AttachDevice(handle(), device_.get());
  SetOfferMessageInterrupts(handle(), options.message_interrupts);
  resources_ = std::make_unique<ResourceList>(handle());
  if (options.registry) options.registry(adapter_.config());
  NET_BUFFER_LIST_POOL_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof p};
  p.fAllocateNetBuffer = TRUE;
  p.PoolTag = kHostPoolTag;
  // The pool belongs to host_owner_ and not to the adapter's handle, so ReportLeaks() does not
  // count it as an object the driver left behind.
  send_pool_ = NdisAllocateNetBufferListPool(host_owner_, &p);
  if (!send_pool_) sched::Fatal("host: no memory for its send pool");
  driver_.adapters_.push_back(this);
}

HostAdapter::~HostAdapter() {
  // Halting comes first, while the device, the pool and the OS side are still in place for the
  // driver's halt handler. The sent lists, completed or not, are then freed before the pool they
  // came from.
  if (state() != AdapterState::Halted) Halt();
  alive_->store(false);
  for (SentList* s : completed_order_) FreeSent(s);
  for (auto& [nbl, s] : sent_) FreeSent(s);
  NdisFreeNetBufferListPool(send_pool_);
  SetOsSide(handle(), nullptr);
  ForgetAdapter(handle());
  ForgetObjects(handle());
  ForgetObjects(host_owner_);
  AttachDevice(handle(), nullptr);
  SetSgDeliveryMode(handle(), SgDelivery::AtOnce);
  auto& v = driver_.adapters_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

// These counts cover the whole process, not this adapter alone, so they mean something only as a
// difference between two snapshots.
HostAdapter::Snapshot HostAdapter::Take() const {
  Snapshot s{};
  for (auto& [tag, st] : platform::PoolOutstandingByTag()) s.pool_blocks[tag] = st.blocks;
  s.lookaside = static_cast<uint64_t>(platform::LookasideListCount());
  s.shared_blocks = SharedMemoryOutstanding().blocks;
  s.interrupts = static_cast<uint64_t>(RegisteredInterruptCount());
  s.windows = static_cast<uint64_t>(MappedWindowCount());
  return s;
}

void HostAdapter::ReportLeaks(const char* call, const Snapshot& before, bool global) {
  static const ObjectKind kinds[] = {ObjectKind::NblPool, ObjectKind::Nbl,     ObjectKind::Mdl,
                                     ObjectKind::Port,    ObjectKind::Timer,   ObjectKind::WorkItem,
                                     ObjectKind::SgDma,   ObjectKind::SgList,  ObjectKind::BusMapping,
                                     ObjectKind::Configuration};
  // Objects are held per handle, so any left at all is a leak and no baseline is needed. The
  // process-wide counts below are compared with the earlier snapshot, and only when the caller
  // says that no other adapter distorts them.
  for (ObjectKind k : kinds)
    if (int64_t n = HeldObjects(k, handle()); n > 0)
      ReportViolation(handle(), call, "left %lld %s%s", static_cast<long long>(n), ObjectKindName(k), n > 1 ? "s" : "");
  if (!global) return;
  const Snapshot now = Take();
  for (auto& [tag, blocks] : now.pool_blocks) {
    if (tag == kHostPoolTag) continue;
    auto it = before.pool_blocks.find(tag);
    const uint64_t was = it == before.pool_blocks.end() ? 0 : it->second;
    if (blocks > was)
      ReportViolation(handle(), call, "left %" PRIu64 " blocks of pool tag '%s'", blocks - was,
                      platform::PoolTagText(tag).c_str());
  }
  auto more = [&](uint64_t n, uint64_t was, const char* what) {
    if (n > was) ReportViolation(handle(), call, "left %" PRIu64 " %s", n - was, what);
  };
  more(now.lookaside, before.lookaside, "lookaside lists");
  more(now.shared_blocks, before.shared_blocks, "shared-memory blocks");
  more(now.interrupts, before.interrupts, "registered interrupts");
  more(now.windows, before.windows, "mapped register windows");
}

NDIS_STATUS HostAdapter::Initialize() {
  if (state() != AdapterState::Halted) {
    ReportViolation(handle(), "MiniportInitializeEx", "host: initialise in state %s", AdapterStateName(state()));
    return NDIS_STATUS_FAILURE;
  }
  // Taken before the handler runs. The same snapshot serves both the failure path below and the
  // later halt.
  at_initialize_ = Take();
  state_ = AdapterState::Initializing;
  SetOsSide(handle(), this);
  NDIS_MINIPORT_INIT_PARAMETERS params{};
  params.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1,
                   sizeof params};
  params.AllocatedResources = resources_->get();
  const NDIS_STATUS st = AtIrql(PASSIVE_LEVEL, "MiniportInitializeEx", [&] {
    return driver_.handlers_.InitializeHandlerEx(handle(), driver_.driver_context_, &params);
  });
  // Initialisation may not pend. The status is reported here and then takes the failure path, as
  // it is not NDIS_STATUS_SUCCESS.
  if (st == NDIS_STATUS_PENDING)
    ReportViolation(handle(), "MiniportInitializeEx", "returned NDIS_STATUS_PENDING");
  if (st != NDIS_STATUS_SUCCESS) {
    state_ = AdapterState::Halted;
    // A driver that fails to initialise must have undone its own allocations, because no halt call
    // follows. The state returns to Halted, so Initialize() may be tried again.
    ReportLeaks("MiniportInitializeEx", at_initialize_, true);
    ForgetAdapter(handle());
    return st;
  }
  const AdapterAttributes a = GetAdapterAttributes(handle());
  if (!a.has_registration || !a.has_general)
    ReportViolation(handle(), "MiniportInitializeEx", "succeeded without %s attributes",
                    a.has_registration ? "general" : "registration");
  // The context the driver registered is the first argument of the adapter handlers called from
  // here on.
  context_ = a.registration.MiniportAdapterContext;
  {
    std::lock_guard<std::mutex> g(g_generation_lock);
    generation_ = ++g_generation;
  }
  // A new adapter starts out paused; Restart() is needed before it is Running.
  state_ = AdapterState::Paused;
  if (options_.check_for_hang) StartHangTimer();
  return st;
}

NDIS_STATUS HostAdapter::Restart() {
  if (state() != AdapterState::Paused) {
    ReportViolation(handle(), "MiniportRestart", "host: restart in state %s", AdapterStateName(state()));
    return NDIS_STATUS_FAILURE;
  }
  // NDIS restarts an adapter only once it is back in D0.
  if (const NDIS_DEVICE_POWER_STATE p = power_.load(); p != NdisDeviceStateD0) {
    ReportViolation(handle(), "MiniportRestart", "host: restart in low power (D%d)", static_cast<int>(p) - 1);
    return NDIS_STATUS_FAILURE;
  }
  state_ = AdapterState::Restarting;
  // Set before the call, because the driver may complete the restart before its handler returns.
  // Set afterwards, the flag would lose that completion and the wait would time out.
  restart_pending_ = true;
  NDIS_MINIPORT_RESTART_PARAMETERS params{};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1, sizeof params};
  NDIS_STATUS st = AtIrql(PASSIVE_LEVEL, "MiniportRestart",
                          [&] { return driver_.handlers_.RestartHandler(context_, &params); });
  if (st == NDIS_STATUS_PENDING) {
    // On a time-out the flag and the Restarting state stay as they are, and the caller gets
    // NDIS_STATUS_PENDING.
    if (!WaitFor([&] { return !restart_pending_.load(); }, kWaitMs)) {
      ReportViolation(handle(), "MiniportRestart", "pended and never called NdisMRestartComplete");
      return st;
    }
    // The outcome of a pended restart is the status given to RestartComplete(), not the handler's
    // return value.
    st = restart_status_.load();
  } else if (!restart_pending_.load()) {
    // Reached when the handler returned a final status and yet the flag is already clear: the
    // driver answered the same restart twice.
    ReportViolation(handle(), "NdisMRestartComplete", "restart completed although MiniportRestart returned 0x%08X",
                    static_cast<uint32_t>(st));
  }
  restart_pending_ = false;
  state_ = st == NDIS_STATUS_SUCCESS ? AdapterState::Running : AdapterState::Paused;
  return st;
}

NDIS_STATUS HostAdapter::Pause() {
  if (state() != AdapterState::Running) {
    ReportViolation(handle(), "MiniportPause", "host: pause in state %s", AdapterStateName(state()));
    return NDIS_STATUS_FAILURE;
  }
  state_ = AdapterState::Pausing;
  pause_pending_ = true;
  NDIS_MINIPORT_PAUSE_PARAMETERS params{};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1, sizeof params};
  NDIS_STATUS st =
      AtIrql(PASSIVE_LEVEL, "MiniportPause", [&] { return driver_.handlers_.PauseHandler(context_, &params); });
  if (st == NDIS_STATUS_PENDING) {
    if (!WaitFor([&] { return !pause_pending_.load(); }, kWaitMs)) {
      ReportViolation(handle(), "MiniportPause", "pended and never called NdisMPauseComplete");
      return st;
    }
    // PauseComplete() has already checked the outstanding lists and set the Paused state, so
    // neither is repeated here.
    return NDIS_STATUS_SUCCESS;
  }
  // A pause may only succeed or pend. Another status is reported, but the adapter still ends up
  // Paused and the caller gets success.
  if (st != NDIS_STATUS_SUCCESS) ReportViolation(handle(), "MiniportPause", "returned 0x%08X", static_cast<uint32_t>(st));
  // The exchange clears the flag and tells whether the driver had already done so by a completion
  // that a handler returning its status must not make.
  if (!pause_pending_.exchange(false))
    ReportViolation(handle(), "NdisMPauseComplete", "pause completed although MiniportPause returned 0x%08X",
                    static_cast<uint32_t>(st));
  if (uint64_t n = sends_outstanding())
    ReportViolation(handle(), "MiniportPause", "paused with %" PRIu64 " sent lists not completed", n);
  if (size_t n = receives_held())
    ReportViolation(handle(), "MiniportPause", "paused while the host still holds %zu received lists", n);
  state_ = AdapterState::Paused;
  return NDIS_STATUS_SUCCESS;
}

void HostAdapter::PauseComplete() {
  if (!pause_pending_.load()) {
    ReportViolation(handle(), "NdisMPauseComplete", "no pause is pending");
    return;
  }
  if (uint64_t n = sends_outstanding())
    ReportViolation(handle(), "NdisMPauseComplete", "pause completed with %" PRIu64 " sent lists not completed", n);
  if (size_t n = receives_held())
    ReportViolation(handle(), "NdisMPauseComplete", "pause completed while the host still holds %zu received lists", n);
  // The state is set before the flag is cleared. Pause() returns as soon as it sees the flag
  // clear, and its caller must then find the adapter Paused.
  state_ = AdapterState::Paused;
  pause_pending_ = false;
}

void HostAdapter::RestartComplete(NDIS_STATUS status) {
  if (!restart_pending_.load()) {
    ReportViolation(handle(), "NdisMRestartComplete", "no restart is pending");
    return;
  }
  // The status is stored before the flag is cleared, since Restart() reads it once the flag drops.
  restart_status_ = status;
  if (status != NDIS_STATUS_SUCCESS) state_ = AdapterState::Paused;
  restart_pending_ = false;
}

void HostAdapter::Halt(NDIS_HALT_ACTION action) {
  if (state() == AdapterState::Halted) return;
  std::vector<ProtocolSink*> sinks;
  {
    std::lock_guard<std::mutex> g(sinks_m_);
    // Copied so that the sinks are called without the lock held; a sink may detach itself inside
    // Halting().
    sinks = sinks_;
  }
  for (ProtocolSink* sink : sinks) sink->Halting();
  // A running adapter is paused before it is halted. The timer is stopped next, so that no hang
  // check can start a reset while the halt goes on.
  if (state() == AdapterState::Running) Pause();
  StopHangTimer();
  if (reset_pending_.load())
    ReportViolation(handle(), "MiniportResetEx", "pended and never called NdisMResetComplete");
  if (pending_oid_.load()) {
    ReportViolation(handle(), "MiniportOidRequest", "pended OID 0x%08X never completed",
                    pending_oid_.load()->DATA.QUERY_INFORMATION.Oid);
    // The request is dropped after the report, so that it does not stay pending into a later
    // initialisation.
    pending_oid_ = nullptr;
  }
  AtIrql(PASSIVE_LEVEL, "MiniportHaltEx", [&] {
    driver_.handlers_.HaltHandlerEx(context_, action);
    return 0;
  });
  state_ = AdapterState::Halted;
  power_ = NdisDeviceStateD0;
  restart_at_d0_ = false;
  reset_pending_ = false;
  if (uint64_t n = sends_outstanding())
    ReportViolation(handle(), "MiniportHaltEx", "returned with %" PRIu64 " sent lists never completed", n);
  {
    std::lock_guard<std::mutex> g(m_);
    held_.clear();  // the miniport's lists are gone with it
  }
  // Only the sinks still attached now are over; those Halting() detached are gone already.
  std::vector<ProtocolSink*> left;
  {
    std::lock_guard<std::mutex> g(sinks_m_);
    // The swap empties the list under the lock and lets Gone() be called outside it.
    left.swap(sinks_);
  }
  for (ProtocolSink* sink : left) sink->Gone();
  bool global = true;
  {
    std::lock_guard<std::mutex> g(g_generation_lock);
    // An adapter that came up after this one and still runs has allocations missing from this
    // one's snapshot, and they would look like leaks. With A as generation 1 and B as 2, halting A
    // while B runs skips the process-wide counts; halting B while A runs compares them.
    for (HostAdapter* a : driver_.adapters_)
      if (a != this && a->state() != AdapterState::Halted && a->generation_ > generation_) global = false;
  }
  ReportLeaks("MiniportHaltEx", at_initialize_, global);
  ForgetAdapter(handle());
  SetOsSide(handle(), this);
}

void HostAdapter::Shutdown(NDIS_SHUTDOWN_ACTION action) {
  StopHangTimer();
  // The bug-check shutdown comes at HIGH_LEVEL, where a spin lock taken is a fatal fault.
  const KIRQL irql = action == NdisShutdownBugCheck ? HIGH_LEVEL : PASSIVE_LEVEL;
  AtIrql(irql, "MiniportShutdownEx", [&] {
    driver_.handlers_.ShutdownHandlerEx(context_, action);
    return 0;
  });
  state_ = AdapterState::ShutDown;
}

void HostAdapter::DevicePnPEvent(NDIS_DEVICE_PNP_EVENT event, const std::vector<uint8_t>& buffer) {
  // The handler gets a private, writable copy that lives until it returns, so its writes do not
  // reach the caller's buffer. An empty buffer is passed as a null pointer with length 0.
  std::vector<uint8_t> copy = buffer;
  NET_DEVICE_PNP_EVENT e{};
  e.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_DEVICE_PNP_EVENT_REVISION_1, sizeof e};
  e.DevicePnPEvent = event;
  e.InformationBuffer = copy.empty() ? nullptr : copy.data();
  e.InformationBufferLength = static_cast<ULONG>(copy.size());
  AtIrql(PASSIVE_LEVEL, "MiniportDevicePnPEventNotify", [&] {
    driver_.handlers_.DevicePnPEventNotifyHandler(context_, &e);
    return 0;
  });
}

// ---- Check for hang and reset --------------------------------------------------------------

void HostAdapter::StartHangTimer() {
  const AdapterAttributes a = GetAdapterAttributes(handle());
  // A driver that registered no interval gets 2 seconds. The first check comes one full period
  // after initialisation, not at once.
  const UINT seconds = a.registration.CheckForHangTimeInSeconds ? a.registration.CheckForHangTimeInSeconds : 2;
  hang_timer_ = sched::TimerCreate(&HostAdapter::HangTimer, this);
  const sched::Ticks period = static_cast<sched::Ticks>(seconds) * sched::kTicksPerSecond;
  sched::TimerSet(hang_timer_, sched::Now() + period, period);
}

void HostAdapter::StopHangTimer() {
  if (!hang_timer_) return;
  sched::TimerDestroy(hang_timer_);
  hang_timer_ = nullptr;
}

void HostAdapter::HangTimer(void* context) { static_cast<HostAdapter*>(context)->CheckAndReset(); }

bool HostAdapter::CheckForHang() {
  const AdapterState s = state();
  // The driver is asked only while Paused or Running, since in the other states it is starting,
  // stopping or gone. A skipped check returns false, the same as a healthy answer, and is not
  // counted.
  if (s != AdapterState::Paused && s != AdapterState::Running) return false;
  if (power_.load() != NdisDeviceStateD0) return false;  // not checked in a low power state
  hang_checks_++;
  return AtIrql(DISPATCH_LEVEL, "MiniportCheckForHangEx",
                [&] { return driver_.handlers_.CheckForHangHandlerEx(context_) != FALSE; });
}

void HostAdapter::CheckAndReset() {
  if (reset_pending_.load()) return;  // NDIS does not check while a reset runs
  if (!CheckForHang()) return;
  resets_++;
  reset_pending_ = true;
  // The count is remembered because the flag alone cannot show a completion made inside the
  // handler. If it is 4 here and 5 after a handler that returned success, the driver has answered
  // twice.
  const uint64_t completions = reset_completions_.load();
  BOOLEAN addressing = FALSE;
  const NDIS_STATUS st = AtIrql(DISPATCH_LEVEL, "MiniportResetEx",
                                [&] { return driver_.handlers_.ResetHandlerEx(context_, &addressing); });
  // The flag stays set for a pended reset, which holds off further checks until ResetComplete()
  // clears it.
  if (st == NDIS_STATUS_PENDING) return;
  // A reset that returned its status is over: a completion of it as well is a second one.
  reset_pending_ = false;
  if (reset_completions_.load() != completions)
    ReportViolation(handle(), "NdisMResetComplete", "reset completed although MiniportResetEx returned 0x%08X",
                    static_cast<uint32_t>(st));
}

void HostAdapter::ResetComplete(NDIS_STATUS status, BOOLEAN addressing_reset) {
  last_reset_status_ = status;
  last_addressing_reset_ = addressing_reset != FALSE;
  reset_completions_++;
  // Testing and clearing in one step means that of two completions of the same reset, the second
  // finds the flag clear and is reported.
  if (!reset_pending_.exchange(false))
    ReportViolation(handle(), "NdisMResetComplete", "no reset is pending (completed twice, or never pended)");
}

// ---- Waits ----------------------------------------------------------------------------------

bool HostAdapter::WaitFor(const std::function<bool()>& done, uint64_t timeout_ms) {
  // Time is virtual: pending work runs until idle, the condition is tested, and the clock moves 1
  // ms. With a timeout of 2 the tests come at 0, 1, 2 and finally 3 ms; with 0 there are still
  // two. The condition can be called many times, so it should have no side effects that matter.
  for (uint64_t i = 0; i <= timeout_ms; i++) {
    sched::WaitIdle();
    if (done()) return true;
    sched::AdvanceMs(1);
  }
  sched::WaitIdle();
  return done();
}

}  // namespace platform::ndis::host
