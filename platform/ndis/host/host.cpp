#include "platform/ndis/host/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace platform::ndis::host {
namespace {

constexpr ULONG kHostPoolTag = PoolTag("HstS");
constexpr size_t kCompletedKept = 512;  // completed lists kept to recognise a second completion
constexpr uint64_t kWaitMs = 10'000;

std::mutex g_generation_lock;
uint64_t g_generation = 0;

// Runs `fn` at `irql` (raised from the caller's) and checks that it came back as entered.
template <typename Fn>
auto AtIrql(KIRQL irql, const char* what, Fn fn) {
  KIRQL old = sched::CurrentIrql();
  if (irql > old) sched::SetCurrentIrql(irql);
  const uint32_t held = sched::HeldSpinLockCount();
  struct Restore {
    KIRQL irql, old;
    uint32_t held;
    const char* what;
    ~Restore() {
      sched::CheckReturnState(what, irql > old ? irql : old, held);
      sched::SetCurrentIrql(old);
    }
  } restore{irql, old, held, what};
  return fn();
}

std::vector<uint8_t> DataOf(NET_BUFFER* nb) {
  std::vector<uint8_t> out;
  if (!nb) return out;
  ULONG skip = nb->CurrentMdlOffset, left = nb->DataLength;
  for (MDL* m = nb->CurrentMdl; m && left; m = m->Next) {
    auto* va = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(m, 0));
    if (!va || skip >= m->ByteCount) {
      skip -= std::min(skip, m->ByteCount);
      continue;
    }
    const ULONG n = std::min(m->ByteCount - skip, left);
    out.insert(out.end(), va + skip, va + skip + n);
    left -= n;
    skip = 0;
  }
  return out;
}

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

std::string StatusName(NDIS_STATUS code) {
  struct Row {
    NDIS_STATUS code;
    const char* name;
  };
  static const Row rows[] = {
      {NDIS_STATUS_MEDIA_CONNECT, "NDIS_STATUS_MEDIA_CONNECT"},
      {NDIS_STATUS_MEDIA_DISCONNECT, "NDIS_STATUS_MEDIA_DISCONNECT"},
      {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION"},
      {NDIS_STATUS_LINK_STATE, "NDIS_STATUS_LINK_STATE"},
      {NDIS_STATUS_DOT11_SCAN_CONFIRM, "NDIS_STATUS_DOT11_SCAN_CONFIRM"},
      {NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED, "NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED"},
      {NDIS_STATUS_DOT11_ASSOCIATION_START, "NDIS_STATUS_DOT11_ASSOCIATION_START"},
      {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, "NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION"},
      {NDIS_STATUS_DOT11_CONNECTION_START, "NDIS_STATUS_DOT11_CONNECTION_START"},
      {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, "NDIS_STATUS_DOT11_CONNECTION_COMPLETION"},
      {NDIS_STATUS_DOT11_ROAMING_START, "NDIS_STATUS_DOT11_ROAMING_START"},
      {NDIS_STATUS_DOT11_ROAMING_COMPLETION, "NDIS_STATUS_DOT11_ROAMING_COMPLETION"},
      {NDIS_STATUS_DOT11_DISASSOCIATION, "NDIS_STATUS_DOT11_DISASSOCIATION"},
      {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, "NDIS_STATUS_DOT11_TKIPMIC_FAILURE"},
      {NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, "NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST"},
      {NDIS_STATUS_DOT11_PHY_STATE_CHANGED, "NDIS_STATUS_DOT11_PHY_STATE_CHANGED"},
      {NDIS_STATUS_DOT11_LINK_QUALITY, "NDIS_STATUS_DOT11_LINK_QUALITY"},
  };
  for (const Row& r : rows)
    if (r.code == code) return r.name;
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

std::string StatusRecord::Text() const {
  char text[96];
  if (private_code)
    snprintf(text, sizeof text, "%s port %u private 0x%04X, %zu bytes", name.c_str(), port, *private_code,
             buffer.size());
  else
    snprintf(text, sizeof text, "%s port %u, %zu bytes", name.c_str(), port, buffer.size());
  return text;
}

// ---- Driver --------------------------------------------------------------------------

std::unique_ptr<Driver> Driver::Load(const std::string& path, std::string* error) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    if (error) *error = dlerror();
    return nullptr;
  }
  auto entry = reinterpret_cast<DRIVER_ENTRY>(dlsym(lib, "DriverEntry"));
  if (!entry) {
    if (error) *error = path + " exports no DriverEntry";
    dlclose(lib);
    return nullptr;
  }
  std::unique_ptr<Driver> d(new Driver);
  d->library_ = lib;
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
  for (auto& [tag, s] : platform::PoolOutstandingByTag()) pool_at_load_[tag] = s.blocks;
  static const char16_t kPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wlan";
  UNICODE_STRING path{static_cast<USHORT>((sizeof kPath) - 2), static_cast<USHORT>(sizeof kPath),
                      const_cast<WCHAR*>(kPath)};
  object_.Type = 4;
  object_.Size = sizeof object_;
  const NTSTATUS st = AtIrql(PASSIVE_LEVEL, "DriverEntry", [&] { return entry(&object_, &path); });
  const RegisteredDriver* r = FindRegisteredDriver(&object_);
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
  for (HostAdapter* a : std::vector<HostAdapter*>(adapters_))
    if (a->state() != AdapterState::Halted) a->Halt();
  AtIrql(PASSIVE_LEVEL, "MiniportDriverUnload", [&] {
    handlers_.UnloadHandler(&object_);
    return 0;
  });
  const RegisteredDriver* r = FindRegisteredDriver(&object_);
  if (r && r->registered)
    ReportViolation(nullptr, "MiniportDriverUnload", "returned without NdisMDeregisterMiniportDriver");
  for (auto& [tag, s] : platform::PoolOutstandingByTag()) {
    if (tag == kHostPoolTag) continue;
    auto it = pool_at_load_.find(tag);
    const uint64_t before = it == pool_at_load_.end() ? 0 : it->second;
    if (s.blocks > before)
      ReportViolation(nullptr, "MiniportDriverUnload", "left %" PRIu64 " blocks of pool tag '%s'", s.blocks - before,
                      platform::PoolTagText(tag).c_str());
  }
  ForgetRegisteredDriver(&object_);
  if (library_) dlclose(library_);
  library_ = nullptr;
  unloaded_ = true;
}

// ---- Adapter ---------------------------------------------------------------------------

struct HostAdapter::SentList {
  NET_BUFFER_LIST* nbl = nullptr;
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<MDL*> mdls;
  DOT11_EXTSTA_SEND_CONTEXT context{};
  unsigned resend_left = 0;
  NDIS_PORT_NUMBER port = 0;
  bool sent_running = false;
};

HostAdapter::HostAdapter(Driver& driver, const AdapterOptions& options)
    : driver_(driver), options_(options), host_owner_(reinterpret_cast<NDIS_HANDLE>(&host_owner_)) {
  static std::atomic<uint64_t> window{0};
  device_ = std::make_unique<sim::device::SimAdapter>(options.family, 0xF0000000ull + (window++ % 64) * 0x100000);
  AttachDevice(handle(), device_.get());
  SetOfferMessageInterrupts(handle(), options.message_interrupts);
  resources_ = std::make_unique<ResourceList>(handle());
  if (options.registry) options.registry(adapter_.config());
  NET_BUFFER_LIST_POOL_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof p};
  p.fAllocateNetBuffer = TRUE;
  p.PoolTag = kHostPoolTag;
  send_pool_ = NdisAllocateNetBufferListPool(host_owner_, &p);
  if (!send_pool_) sched::Fatal("host: no memory for its send pool");
  driver_.adapters_.push_back(this);
}

HostAdapter::~HostAdapter() {
  if (state() != AdapterState::Halted) Halt();
  for (SentList* s : completed_order_) FreeSent(s);
  for (auto& [nbl, s] : sent_) FreeSent(s);
  NdisFreeNetBufferListPool(send_pool_);
  SetOsSide(handle(), nullptr);
  ForgetAdapter(handle());
  AttachDevice(handle(), nullptr);
  SetSgDeliveryMode(handle(), SgDelivery::AtOnce);
  auto& v = driver_.adapters_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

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
  if (st == NDIS_STATUS_PENDING)
    ReportViolation(handle(), "MiniportInitializeEx", "returned NDIS_STATUS_PENDING");
  if (st != NDIS_STATUS_SUCCESS) {
    state_ = AdapterState::Halted;
    ReportLeaks("MiniportInitializeEx", at_initialize_, true);
    ForgetAdapter(handle());
    return st;
  }
  const AdapterAttributes a = GetAdapterAttributes(handle());
  if (!a.has_registration || !a.has_general)
    ReportViolation(handle(), "MiniportInitializeEx", "succeeded without %s attributes",
                    a.has_registration ? "general" : "registration");
  context_ = a.registration.MiniportAdapterContext;
  {
    std::lock_guard<std::mutex> g(g_generation_lock);
    generation_ = ++g_generation;
  }
  state_ = AdapterState::Paused;
  if (options_.check_for_hang) StartHangTimer();
  return st;
}

NDIS_STATUS HostAdapter::Restart() {
  if (state() != AdapterState::Paused) {
    ReportViolation(handle(), "MiniportRestart", "host: restart in state %s", AdapterStateName(state()));
    return NDIS_STATUS_FAILURE;
  }
  state_ = AdapterState::Restarting;
  restart_pending_ = true;
  NDIS_MINIPORT_RESTART_PARAMETERS params{};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1, sizeof params};
  NDIS_STATUS st = AtIrql(PASSIVE_LEVEL, "MiniportRestart",
                          [&] { return driver_.handlers_.RestartHandler(context_, &params); });
  if (st == NDIS_STATUS_PENDING) {
    if (!WaitFor([&] { return !restart_pending_.load(); }, kWaitMs)) {
      ReportViolation(handle(), "MiniportRestart", "pended and never called NdisMRestartComplete");
      return st;
    }
    st = NDIS_STATUS_SUCCESS;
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
    return NDIS_STATUS_SUCCESS;
  }
  if (st != NDIS_STATUS_SUCCESS) ReportViolation(handle(), "MiniportPause", "returned 0x%08X", static_cast<uint32_t>(st));
  pause_pending_ = false;
  if (uint64_t n = sends_outstanding())
    ReportViolation(handle(), "MiniportPause", "paused with %" PRIu64 " sent lists not completed", n);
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
  state_ = AdapterState::Paused;
  pause_pending_ = false;
}

void HostAdapter::RestartComplete(NDIS_STATUS status) {
  if (!restart_pending_.load()) {
    ReportViolation(handle(), "NdisMRestartComplete", "no restart is pending");
    return;
  }
  if (status != NDIS_STATUS_SUCCESS) state_ = AdapterState::Paused;
  restart_pending_ = false;
}

void HostAdapter::Halt(NDIS_HALT_ACTION action) {
  if (state() == AdapterState::Halted) return;
  if (state() == AdapterState::Running) Pause();
  StopHangTimer();
  if (reset_pending_.load())
    ReportViolation(handle(), "MiniportResetEx", "pended and never called NdisMResetComplete");
  if (pending_oid_.load()) {
    ReportViolation(handle(), "MiniportOidRequest", "pended OID 0x%08X never completed",
                    pending_oid_.load()->DATA.QUERY_INFORMATION.Oid);
    pending_oid_ = nullptr;
  }
  AtIrql(PASSIVE_LEVEL, "MiniportHaltEx", [&] {
    driver_.handlers_.HaltHandlerEx(context_, action);
    return 0;
  });
  state_ = AdapterState::Halted;
  reset_pending_ = false;
  if (uint64_t n = sends_outstanding())
    ReportViolation(handle(), "MiniportHaltEx", "returned with %" PRIu64 " sent lists never completed", n);
  {
    std::lock_guard<std::mutex> g(m_);
    held_.clear();  // the miniport's lists are gone with it
  }
  bool global = true;
  {
    std::lock_guard<std::mutex> g(g_generation_lock);
    for (HostAdapter* a : driver_.adapters_)
      if (a != this && a->state() != AdapterState::Halted && a->generation_ > generation_) global = false;
  }
  ReportLeaks("MiniportHaltEx", at_initialize_, global);
  ForgetAdapter(handle());
  SetOsSide(handle(), this);
}

void HostAdapter::Shutdown(NDIS_SHUTDOWN_ACTION action) {
  StopHangTimer();
  AtIrql(PASSIVE_LEVEL, "MiniportShutdownEx", [&] {
    driver_.handlers_.ShutdownHandlerEx(context_, action);
    return 0;
  });
  state_ = AdapterState::ShutDown;
}

void HostAdapter::DevicePnPEvent(NDIS_DEVICE_PNP_EVENT event, const std::vector<uint8_t>& buffer) {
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
  if (s != AdapterState::Paused && s != AdapterState::Running) return false;
  hang_checks_++;
  return AtIrql(DISPATCH_LEVEL, "MiniportCheckForHangEx",
                [&] { return driver_.handlers_.CheckForHangHandlerEx(context_) != FALSE; });
}

void HostAdapter::CheckAndReset() {
  if (reset_pending_.load()) return;  // NDIS does not check while a reset runs
  if (!CheckForHang()) return;
  resets_++;
  reset_pending_ = true;
  BOOLEAN addressing = FALSE;
  const NDIS_STATUS st = AtIrql(DISPATCH_LEVEL, "MiniportResetEx",
                                [&] { return driver_.handlers_.ResetHandlerEx(context_, &addressing); });
  if (st != NDIS_STATUS_PENDING) reset_pending_ = false;
}

void HostAdapter::ResetComplete(NDIS_STATUS, BOOLEAN) {
  if (!reset_pending_.exchange(false))
    ReportViolation(handle(), "NdisMResetComplete", "no reset is pending (completed twice, or never pended)");
}

// ---- Sends ----------------------------------------------------------------------------------

void HostAdapter::Send(const SendSpec& spec) {
  NET_BUFFER_LIST* first = nullptr;
  NET_BUFFER_LIST** link = &first;
  const bool running = state() == AdapterState::Running;
  for (unsigned i = 0; i < std::max(1u, spec.lists); i++) {
    auto* s = new SentList;
    const unsigned pieces = std::max(1u, std::min<unsigned>(spec.pieces, static_cast<unsigned>(spec.frame.size())));
    const size_t each = spec.frame.size() / pieces;
    for (unsigned p = 0; p < pieces; p++) {
      const size_t from = p * each, to = p + 1 == pieces ? spec.frame.size() : from + each;
      s->pieces.emplace_back(spec.frame.begin() + from, spec.frame.begin() + to);
    }
    for (auto& piece : s->pieces) {
      piece.reserve(1);
      MDL* m = NdisAllocateMdl(host_owner_, piece.data(), static_cast<UINT>(piece.size()));
      if (!s->mdls.empty()) s->mdls.back()->Next = m;
      s->mdls.push_back(m);
    }
    s->nbl = NdisAllocateNetBufferAndNetBufferList(send_pool_, 0, 0, s->mdls.front(), 0, spec.frame.size());
    if (!s->nbl) sched::Fatal("host: no memory for a send");
    s->resend_left = spec.resend;
    s->port = spec.port;
    s->sent_running = running;
    s->nbl->SourceHandle = host_owner_;
    if (spec.send_context) {
      s->context.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_SEND_CONTEXT_REVISION_1, sizeof s->context};
      NET_BUFFER_LIST_INFO(s->nbl, MediaSpecificInformation) = &s->context;
    }
    if (spec.vlan) {
      NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
      q.TagHeader.VlanId = *spec.vlan;
      q.TagHeader.UserPriority = spec.priority;
      NET_BUFFER_LIST_INFO(s->nbl, Ieee8021QNetBufferListInfo) = q.Value;
    }
    *link = s->nbl;
    link = &s->nbl->Next;
    std::lock_guard<std::mutex> g(m_);
    sent_[s->nbl] = s;
  }
  SendChain(first, spec.port, spec.dispatch_level);
}

void HostAdapter::SendChain(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, bool dispatch) {
  const KIRQL irql = dispatch ? DISPATCH_LEVEL : sched::CurrentIrql();
  AtIrql(irql, "MiniportSendNetBufferLists", [&] {
    driver_.handlers_.SendNetBufferListsHandler(context_, chain, port,
                                                irql == DISPATCH_LEVEL ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
    return 0;
  });
}

void HostAdapter::FreeSent(SentList* s) {
  NdisFreeNetBufferList(s->nbl);
  for (MDL* m : s->mdls) NdisFreeMdl(m);
  delete s;
}

void HostAdapter::SendComplete(NET_BUFFER_LIST* chain, ULONG) {
  std::vector<SentList*> again, release;
  {
    std::lock_guard<std::mutex> g(m_);
    const AdapterState st = state();
    for (NET_BUFFER_LIST* l = chain; l;) {
      NET_BUFFER_LIST* next = l->Next;
      l->Next = nullptr;
      auto it = sent_.find(l);
      if (it == sent_.end()) {
        ReportViolation(handle(), "NdisMSendNetBufferListsComplete", "list %p %s", (void*)l,
                        completed_.count(l) ? "completed twice" : "is not a list the host sent");
        l = next;
        continue;
      }
      SentList* s = it->second;
      sent_.erase(it);
      if (s->sent_running && (st == AdapterState::Paused || st == AdapterState::Halted || st == AdapterState::ShutDown))
        ReportViolation(handle(), "NdisMSendNetBufferListsComplete", "list %p completed after the pause completed (%s)",
                        (void*)l, AdapterStateName(st));
      if (options_.keep_records) statuses_.push_back(l->Status);
      sends_completed_++;
      if (s->resend_left) {
        s->resend_left--;
        sent_[l] = s;
        again.push_back(s);
      } else {
        completed_[l] = s;
        completed_order_.push_back(s);
        if (completed_order_.size() > kCompletedKept) {
          SentList* old = completed_order_.front();
          completed_order_.erase(completed_order_.begin());
          completed_.erase(old->nbl);
          release.push_back(old);
        }
      }
      l = next;
    }
  }
  for (SentList* s : release) FreeSent(s);
  for (SentList* s : again) {
    s->nbl->Status = NDIS_STATUS_SUCCESS;
    SendChain(s->nbl, s->port, false);  // from inside the completion, at its IRQL
  }
}

uint64_t HostAdapter::sends_outstanding() const {
  std::lock_guard<std::mutex> g(m_);
  uint64_t n = 0;
  for (auto& [l, s] : sent_) n += s->sent_running;
  return n;
}

std::vector<NDIS_STATUS> HostAdapter::completion_statuses() const {
  std::lock_guard<std::mutex> g(m_);
  return statuses_;
}

// ---- Receives -------------------------------------------------------------------------------

void HostAdapter::SetReturnPolicy(ReturnPolicy policy) {
  std::lock_guard<std::mutex> g(m_);
  policy_ = policy;
}

void HostAdapter::IndicateReceive(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG, ULONG flags) {
  const AdapterState st = state();
  if (st != AdapterState::Running)
    ReportViolation(handle(), "NdisMIndicateReceiveNetBufferLists", "indication while %s", AdapterStateName(st));
  const bool resources = flags & NDIS_RECEIVE_FLAGS_RESOURCES;
  std::vector<NET_BUFFER_LIST*> lists;
  ReturnPolicy policy;
  {
    std::lock_guard<std::mutex> g(m_);
    policy = policy_;
    for (NET_BUFFER_LIST* l = chain; l; l = l->Next) {
      ReceiveRecord r{};
      r.nbl = l;
      r.port = port;
      r.flags = flags;
      r.irql = sched::CurrentIrql();
      if (options_.keep_records) r.data = DataOf(l->FirstNetBuffer);
      NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
      q.Value = NET_BUFFER_LIST_INFO(l, Ieee8021QNetBufferListInfo);
      r.vlan = static_cast<uint16_t>(q.TagHeader.VlanId);
      r.priority = static_cast<uint8_t>(q.TagHeader.UserPriority);
      if (auto* c = static_cast<DOT11_EXTSTA_RECV_CONTEXT*>(NET_BUFFER_LIST_INFO(l, MediaSpecificInformation))) {
        r.has_receive_context = true;
        r.receive_context = *c;
      }
      if (l->SourceHandle != handle())
        ReportViolation(handle(), "NdisMIndicateReceiveNetBufferLists", "list %p has another source handle", (void*)l);
      if (held_.count(l))
        ReportViolation(handle(), "NdisMIndicateReceiveNetBufferLists",
                        "list %p indicated %s while the host still holds it: its return would hand back a list "
                        "indicated with NDIS_RECEIVE_FLAGS_RESOURCES",
                        (void*)l, resources ? "with the resources flag" : "again");
      if (options_.keep_records) receives_.push_back(std::move(r));
      if (!resources && held_.insert(l).second) lists.push_back(l);
    }
  }
  if (resources) return;  // the lists are the miniport's again when this returns
  if (policy == ReturnPolicy::Inside) {
    for (NET_BUFFER_LIST* l : lists) ReturnOne(l, sched::CurrentIrql() == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
  } else if (policy == ReturnPolicy::AtOnce) {
    sched::QueueWork(DISPATCH_LEVEL, [this, lists] {
      for (NET_BUFFER_LIST* l : lists) ReturnOne(l, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    });
  }
}

void HostAdapter::ReturnOne(NET_BUFFER_LIST* nbl, ULONG flags) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!held_.erase(nbl)) return;
  }
  nbl->Next = nullptr;
  driver_.handlers_.ReturnNetBufferListsHandler(context_, nbl, flags);
}

void HostAdapter::ReturnHeld() {
  std::vector<NET_BUFFER_LIST*> lists;
  {
    std::lock_guard<std::mutex> g(m_);
    lists.assign(held_.begin(), held_.end());
  }
  for (NET_BUFFER_LIST* l : lists)
    AtIrql(sched::CurrentIrql(), "MiniportReturnNetBufferLists", [&] {
      ReturnOne(l, sched::CurrentIrql() == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
      return 0;
    });
}

std::vector<ReceiveRecord> HostAdapter::receives() const {
  std::lock_guard<std::mutex> g(m_);
  return receives_;
}

size_t HostAdapter::receives_held() const {
  std::lock_guard<std::mutex> g(m_);
  return held_.size();
}

// ---- OIDs -----------------------------------------------------------------------------------

OidResult HostAdapter::ResultOf(const OidCall& call, NDIS_STATUS status, bool pended) const {
  OidResult r;
  r.status = status;
  r.pended = pended;
  const auto& d = call.request.DATA;
  switch (call.request.RequestType) {
    case NdisRequestSetInformation:
      r.bytes_read = d.SET_INFORMATION.BytesRead;
      r.bytes_needed = d.SET_INFORMATION.BytesNeeded;
      break;
    case NdisRequestMethod:
      r.bytes_read = d.METHOD_INFORMATION.BytesRead;
      r.bytes_written = d.METHOD_INFORMATION.BytesWritten;
      r.bytes_needed = d.METHOD_INFORMATION.BytesNeeded;
      break;
    default:
      r.bytes_written = d.QUERY_INFORMATION.BytesWritten;
      r.bytes_needed = d.QUERY_INFORMATION.BytesNeeded;
      break;
  }
  r.buffer = call.buffer;
  return r;
}

OidResult HostAdapter::Issue(NDIS_REQUEST_TYPE type, NDIS_OID oid, const std::vector<uint8_t>& data, ULONG length,
                             NDIS_PORT_NUMBER port, bool wait) {
  if (NDIS_OID_REQUEST* p = pending_oid_.load()) {
    ReportViolation(handle(), "MiniportOidRequest", "a second OID request (0x%08X) while 0x%08X is pending", oid,
                    p->DATA.QUERY_INFORMATION.Oid);
    return {};
  }
  auto call = std::make_unique<OidCall>();
  call->buffer = data;
  call->buffer.resize(std::max<size_t>(length, data.size()));
  NDIS_OID_REQUEST& rq = call->request;
  rq.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof rq};
  rq.RequestType = type;
  rq.PortNumber = port;
  rq.RequestId = call.get();
  void* buffer = call->buffer.empty() ? nullptr : call->buffer.data();
  if (type == NdisRequestMethod) {
    rq.DATA.METHOD_INFORMATION.Oid = oid;
    rq.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
    rq.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(data.size());
    rq.DATA.METHOD_INFORMATION.OutputBufferLength = static_cast<ULONG>(call->buffer.size());
  } else if (type == NdisRequestSetInformation) {
    rq.DATA.SET_INFORMATION.Oid = oid;
    rq.DATA.SET_INFORMATION.InformationBuffer = buffer;
    rq.DATA.SET_INFORMATION.InformationBufferLength = static_cast<UINT>(call->buffer.size());
  } else {
    rq.DATA.QUERY_INFORMATION.Oid = oid;
    rq.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    rq.DATA.QUERY_INFORMATION.InformationBufferLength = static_cast<UINT>(call->buffer.size());
  }
  OidCall& c = *call;
  {
    std::lock_guard<std::mutex> g(m_);
    // Nothing is pending: every earlier request was completed. A few stay for a
    // faulty second completion to name.
    if (oid_calls_.size() >= 16) oid_calls_.erase(oid_calls_.begin());
    oid_calls_.push_back(std::move(call));
  }
  oid_completed_ = false;
  pending_oid_ = &rq;
  const NDIS_STATUS st = AtIrql(PASSIVE_LEVEL, "MiniportOidRequest",
                                [&] { return driver_.handlers_.OidRequestHandler(context_, &rq); });
  if (st != NDIS_STATUS_PENDING) {
    if (oid_completed_.load())
      ReportViolation(handle(), "NdisMOidRequestComplete", "OID 0x%08X completed although its handler returned 0x%08X",
                      oid, static_cast<uint32_t>(st));
    pending_oid_ = nullptr;
    return ResultOf(c, st, false);
  }
  if (!wait) return ResultOf(c, st, true);
  return WaitForPendedOid();
}

OidResult HostAdapter::WaitForPendedOid(uint64_t timeout_ms) {
  NDIS_OID_REQUEST* rq = pending_oid_.load();
  OidCall* call = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& c : oid_calls_)
      if (&c->request == rq || (!rq && c.get() == oid_calls_.back().get())) call = c.get();
  }
  if (!call) return {};
  if (!WaitFor([&] { return oid_completed_.load(); }, timeout_ms)) {
    ReportViolation(handle(), "MiniportOidRequest", "pended OID 0x%08X not completed in %" PRIu64 " ms",
                    call->request.DATA.QUERY_INFORMATION.Oid, timeout_ms);
    return ResultOf(*call, NDIS_STATUS_PENDING, true);
  }
  return ResultOf(*call, pended_status_.load(), true);
}

void HostAdapter::OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  NDIS_OID_REQUEST* expected = request;
  if (!request || !pending_oid_.compare_exchange_strong(expected, nullptr)) {
    ReportViolation(handle(), "NdisMOidRequestComplete", "request %p is not pending (completed twice?)", (void*)request);
    return;
  }
  pended_status_ = status;
  oid_completed_ = true;
}

OidResult HostAdapter::Query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
  return Issue(NdisRequestQueryInformation, oid, {}, length, port);
}

OidResult HostAdapter::Set(NDIS_OID oid, const std::vector<uint8_t>& data, NDIS_PORT_NUMBER port) {
  return Issue(NdisRequestSetInformation, oid, data, static_cast<ULONG>(data.size()), port);
}

OidResult HostAdapter::Method(NDIS_OID oid, const std::vector<uint8_t>& input, ULONG output_length,
                              NDIS_PORT_NUMBER port) {
  return Issue(NdisRequestMethod, oid, input, output_length, port);
}

OidResult HostAdapter::PrivateMethod(NDIS_OID inner, USHORT kind, const std::vector<uint8_t>& data,
                                     ULONG output_length, bool envelope) {
  const bool query = kind == 1 || kind == 4;
  const size_t header = 8 + (envelope ? 12 : 0);
  std::vector<uint8_t> in(header + (query ? 0 : data.size()), 0);
  std::memcpy(in.data(), &inner, 4);
  std::memcpy(in.data() + 4, &kind, 2);
  if (envelope) {
    const USHORT env_kind = query ? 1 : (kind == 2 || kind == 5) ? 2 : 7;
    const ULONG total = 12 + static_cast<ULONG>(query ? output_length : data.size());
    std::memcpy(in.data() + 8, &total, 4);
    std::memcpy(in.data() + 12, &env_kind, 2);
  }
  if (!query && !data.empty()) std::memcpy(in.data() + header, data.data(), data.size());
  const ULONG out = static_cast<ULONG>(header) + output_length;
  return Issue(NdisRequestMethod, kPrivateMethodOid, in, std::max<ULONG>(out, static_cast<ULONG>(in.size())));
}

// ---- Status ---------------------------------------------------------------------------------

void HostAdapter::Status(const NDIS_STATUS_INDICATION& ind) {
  StatusRecord r;
  r.code = ind.StatusCode;
  r.name = StatusName(ind.StatusCode);
  r.port = ind.PortNumber;
  if (ind.StatusBuffer && ind.StatusBufferSize) {
    auto* b = static_cast<const uint8_t*>(ind.StatusBuffer);
    r.buffer.assign(b, b + ind.StatusBufferSize);
  }
  if (ind.StatusCode == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && r.buffer.size() >= 4) {
    uint16_t code, length;
    std::memcpy(&code, r.buffer.data(), 2);
    std::memcpy(&length, r.buffer.data() + 2, 2);
    r.private_code = code;
    if (length + 4u != r.buffer.size())
      ReportViolation(handle(), "NdisMIndicateStatusEx", "private record says %u data bytes in a %zu-byte buffer",
                      length, r.buffer.size());
  }
  std::lock_guard<std::mutex> g(m_);
  status_log_.push_back(std::move(r));
}

std::vector<StatusRecord> HostAdapter::status_log() const {
  std::lock_guard<std::mutex> g(m_);
  return status_log_;
}

// ---- Waits ----------------------------------------------------------------------------------

bool HostAdapter::WaitFor(const std::function<bool()>& done, uint64_t timeout_ms) {
  for (uint64_t i = 0; i <= timeout_ms; i++) {
    sched::WaitIdle();
    if (done()) return true;
    sched::AdvanceMs(1);
  }
  sched::WaitIdle();
  return done();
}

}  // namespace platform::ndis::host
