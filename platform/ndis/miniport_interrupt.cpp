// The miniport side of the NDIS stand-in, interrupts: registration, line and message
// delivery to the ISR, the DPCs, synchronised routines, and the interrupt entries NDIS
// calls to disable or enable a miniport's interrupt.
#include "platform/ndis/miniport.h"
#include "platform/ndis/ndis_internal.h"
#include "platform/ndis/miniport_internal.h"
#include "platform/sched/meter.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace platform::ndis {
namespace {

using sched::meter::DriverCallout;
using sched::meter::PlatformScope;

constexpr int kPollHookOwner = 0x4E444953;  // one hook for every interrupt of the stand-in

uint64_t SumOverInterrupts(NDIS_HANDLE adapter, uint64_t Interrupt::*counter) {
  std::lock_guard<std::mutex> g(S().m);
  uint64_t n = 0;
  for (auto& i : S().interrupts)
    if (i->adapter == adapter) n += (*i).*counter;
  return n;
}

// The poll hook runs after every clock movement: each thread keeps the snapshot it last
// took and takes a new one, under the lock, only when the list was replaced since. A
// nested call (an ISR that moves the clock) keeps the snapshot the outer call walks.
// The plain words are read on every call; the owning pointer only when the list changes.
constinit thread_local uint64_t t_list_generation = 0;
constinit thread_local const std::vector<std::shared_ptr<Interrupt>>* t_list_view = nullptr;
constinit thread_local int t_deliver_depth = 0;
thread_local std::shared_ptr<const std::vector<std::shared_ptr<Interrupt>>> t_list;

// Whether the thread's snapshot is the registered list, taking a new one when the list was
// replaced and no walk of the old one is under way on this thread.
bool SnapshotCurrent() {
  if (S().interrupt_list_generation.load(std::memory_order_acquire) == t_list_generation) return true;
  if (t_deliver_depth != 0) return false;
  std::lock_guard<std::mutex> g(S().m);
  t_list = S().interrupt_list;
  t_list_view = t_list.get();
  t_list_generation = S().interrupt_list_generation.load(std::memory_order_relaxed);
  return true;
}

std::shared_ptr<Interrupt> FindInterrupt(NDIS_HANDLE h) {
  if (SnapshotCurrent()) {
    if (const auto* list = t_list_view)
      for (auto& i : *list)
        if (i.get() == h) return i;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(S().m);
  for (auto& i : S().interrupts)
    if (i.get() == h) return i;
  return nullptr;
}

void RunDpc(const std::shared_ptr<Interrupt>& in) {
  PlatformScope scope;
  {
    std::lock_guard<std::mutex> g(S().m);
    if (!in->alive) return;
    in->dpc_queued = false;
    in->dpc_calls++;
    in->dpc_running++;
  }
  {
    DriverCallout callout;
    if (in->message)
      in->chars.MessageInterruptDpcHandler(in->context, 0, nullptr, nullptr, nullptr);
    else
      in->chars.InterruptDpcHandler(in->context, nullptr, nullptr, nullptr);
  }
  std::lock_guard<std::mutex> g(S().m);
  in->dpc_running--;
  S().dpc_done.notify_all();
}

// Whether the ISR is due: a live interrupt with a message pending (taken) or its line
// asserted. Called with the interrupt lock held.
bool TakeAssertion(Interrupt& in) {
  if (in.message) {
    std::lock_guard<std::mutex> g(S().m);
    if (!in.alive) return false;
    if (in.pending_messages == 0) return false;
    in.pending_messages--;
    return true;
  }
  if (!in.alive.load(std::memory_order_relaxed)) return false;
  return in.device->LineAsserted();
}

// The interrupt lock held by this thread, counted among its spin locks.
class InterruptLockGuard {
 public:
  explicit InterruptLockGuard(Interrupt& in) : in_(in) {
    in_.lock.lock();
    sched::NoteSpinLockAcquired();
  }
  ~InterruptLockGuard() {
    sched::NoteSpinLockReleased();
    in_.lock.unlock();
  }
  InterruptLockGuard(const InterruptLockGuard&) = delete;
  InterruptLockGuard& operator=(const InterruptLockGuard&) = delete;

 private:
  Interrupt& in_;
};

// Runs the ISR once when the interrupt is asserted and the IRQL allows.
void Deliver(const std::shared_ptr<Interrupt>& in) {
  const uint8_t saved = sched::CurrentIrql();
  if (saved >= WLAN_DEVICE_IRQL) return;
  sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
  BOOLEAN queue_dpc = FALSE;
  bool ran = false;
  {
    InterruptLockGuard g(*in);
    if (TakeAssertion(*in)) {
      ULONG targets = 0;
      ran = true;
      in->isr_calls++;
      const uint32_t held = sched::HeldSpinLockCount();
      DriverCallout callout;
      if (in->message)
        in->chars.MessageInterruptHandler(in->context, 0, &queue_dpc, &targets);
      else
        in->chars.InterruptHandler(in->context, &queue_dpc, &targets);
      sched::CheckReturnState("ISR", WLAN_DEVICE_IRQL, held);
    }
  }
  sched::SetCurrentIrql(saved);
  if (ran && queue_dpc) {
    std::lock_guard<std::mutex> g(S().m);
    if (in->alive && !in->dpc_queued) {
      in->dpc_queued = true;
      std::weak_ptr<Interrupt> weak = in;
      in->dpc_work = sched::QueueWork(DISPATCH_LEVEL, [weak] {
        if (auto p = weak.lock()) RunDpc(p);
      });
    }
  }
}


void DeliverAll() {
  if (t_deliver_depth == 0 &&
      S().interrupt_list_generation.load(std::memory_order_acquire) != t_list_generation) {
    std::lock_guard<std::mutex> g(S().m);
    t_list = S().interrupt_list;
    t_list_view = t_list.get();
    t_list_generation = S().interrupt_list_generation.load(std::memory_order_relaxed);
  }
  const std::vector<std::shared_ptr<Interrupt>>* list = t_list_view;
  if (!list) return;
  t_deliver_depth++;
  for (auto& i : *list) Deliver(i);
  t_deliver_depth--;
}

// NDIS disabling or enabling the miniport's interrupt: the registered entry runs at the
// interrupt's IRQL with the interrupt lock held, as the ISR does.
void CallInterruptEntry(NDIS_HANDLE handle, bool enable) {
  PlatformScope scope;
  const char* name = enable ? "EnableInterrupt" : "DisableInterrupt";
  auto in = FindInterrupt(handle);
  if (!in) sched::Fatal("%s on %p: not a registered interrupt", name, handle);
  const uint8_t saved = sched::CurrentIrql();
  if (saved > WLAN_DEVICE_IRQL)
    sched::Fatal("%s at IRQL %u above the interrupt's IRQL %u", name, saved, WLAN_DEVICE_IRQL);
  sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
  {
    InterruptLockGuard g(*in);
    const uint32_t held = sched::HeldSpinLockCount();
    const auto& c = in->chars;
    DriverCallout callout;
    if (in->message) {
      if (enable && c.EnableMessageInterruptHandler) c.EnableMessageInterruptHandler(in->context, 0);
      if (!enable && c.DisableMessageInterruptHandler) c.DisableMessageInterruptHandler(in->context, 0);
    } else {
      if (enable && c.EnableInterruptHandler) c.EnableInterruptHandler(in->context);
      if (!enable && c.DisableInterruptHandler) c.DisableInterruptHandler(in->context);
    }
    sched::CheckReturnState(enable ? "interrupt enable entry" : "interrupt disable entry", WLAN_DEVICE_IRQL, held);
  }
  sched::SetCurrentIrql(saved);
  if (enable) Deliver(in);  // what the entry unmasked may be pending
}

}  // namespace

void SetOfferMessageInterrupts(NDIS_HANDLE adapter, bool message) {
  std::lock_guard<std::mutex> g(S().m);
  S().adapters[adapter].offer_message = message;
}

void SetFailInterruptRegistration(NDIS_HANDLE adapter, bool fail) {
  std::lock_guard<std::mutex> g(S().m);
  S().adapters[adapter].fail_registration = fail;
}

void NotifyInterrupt(BusDevice* device) {
  PlatformScope scope;
  if (SnapshotCurrent()) {
    const std::vector<std::shared_ptr<Interrupt>>* snapshot = t_list_view;
    if (!snapshot) return;
    t_deliver_depth++;
    for (auto& i : *snapshot)
      if (i->device == device) Deliver(i);
    t_deliver_depth--;
    return;
  }
  std::vector<std::shared_ptr<Interrupt>> list;
  {
    std::lock_guard<std::mutex> g(S().m);
    for (auto& i : S().interrupts)
      if (i->device == device) list.push_back(i);
  }
  for (auto& i : list) Deliver(i);
}

void SignalMessage(BusDevice* device, ULONG) {
  PlatformScope scope;
  std::vector<std::shared_ptr<Interrupt>> list;
  {
    std::lock_guard<std::mutex> g(S().m);
    for (auto& i : S().interrupts)
      if (i->device == device && i->message) {
        i->pending_messages++;
        list.push_back(i);
      }
  }
  for (auto& i : list) Deliver(i);
}

void DeliverInterrupts() {
  PlatformScope scope;
  DeliverAll();
}

uint64_t IsrCalls(NDIS_HANDLE adapter) { return SumOverInterrupts(adapter, &Interrupt::isr_calls); }

uint64_t DpcCalls(NDIS_HANDLE adapter) { return SumOverInterrupts(adapter, &Interrupt::dpc_calls); }

int RegisteredInterruptCount() {
  std::lock_guard<std::mutex> g(S().m);
  return static_cast<int>(S().interrupts.size());
}

}  // namespace platform::ndis

using namespace platform::ndis;

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE adapter, NDIS_HANDLE context,
                                     NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* c, PNDIS_HANDLE handle) {
  PASSIVE_LEVEL_ONLY();
  if (!c || !handle) return NDIS_STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  if (c->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT || c->Header.Revision != NDIS_MINIPORT_INTERRUPT_REVISION_1 ||
      c->Header.Size < NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 || !c->InterruptHandler ||
      !c->InterruptDpcHandler)
    return NDIS_STATUS_INVALID_PARAMETER;
  auto in = std::make_shared<Interrupt>();
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().adapters.find(adapter);
    if (it == S().adapters.end() || !it->second.device || it->second.fail_registration)
      return NDIS_STATUS_RESOURCES;
    in->adapter = adapter;
    in->context = context;
    in->chars = *c;
    in->device = it->second.device;
    in->message = it->second.offer_message && c->MsiSupported && c->MessageInterruptHandler &&
                  c->MessageInterruptDpcHandler;
    S().interrupts.push_back(in);
    S().interrupt_list = std::make_shared<const std::vector<std::shared_ptr<Interrupt>>>(S().interrupts);
    S().interrupt_list_generation.fetch_add(1, std::memory_order_release);
  }
  c->InterruptType = in->message ? NDIS_CONNECT_MESSAGE_BASED : NDIS_CONNECT_LINE_BASED;
  c->MessageInfoTable = nullptr;
  in->device->SetMessageSignalled(in->message);
  sched::SetPollHook(kPollHookOwner, [] { DeliverAll(); });
  *handle = in.get();
  return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterruptEx(NDIS_HANDLE handle) {
  PASSIVE_LEVEL_ONLY();
  auto in = FindInterrupt(handle);
  if (!in) sched::Fatal("NdisMDeregisterInterruptEx of %p: not a registered interrupt", handle);
  {
    std::lock_guard<std::mutex> il(in->lock);  // waits for a running ISR
    std::lock_guard<std::mutex> g(S().m);
    in->alive = false;
    if (in->dpc_queued) sched::CancelWork(in->dpc_work);
  }
  // As on the platform, no DPC of the interrupt runs once this returns: one that is
  // inside its handler on another processor is waited for, without the interrupt lock
  // (it may synchronise with the ISR) and with the interrupt still registered.
  std::unique_lock<std::mutex> g(S().m);
  S().dpc_done.wait(g, [&] { return in->dpc_running == 0; });
  for (auto it = S().interrupts.begin(); it != S().interrupts.end(); ++it)
    if (it->get() == handle) {
      S().interrupts.erase(it);
      break;
    }
  S().interrupt_list = S().interrupts.empty()
                           ? nullptr
                           : std::make_shared<const std::vector<std::shared_ptr<Interrupt>>>(S().interrupts);
  S().interrupt_list_generation.fetch_add(1, std::memory_order_release);
}

BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE handle, ULONG, MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER fn,
                                        PVOID context) {
  PlatformScope scope;
  auto in = FindInterrupt(handle);
  if (!in) sched::Fatal("NdisMSynchronizeWithInterruptEx on %p: not a registered interrupt", handle);
  uint8_t saved = sched::CurrentIrql();
  if (saved > WLAN_DEVICE_IRQL)
    sched::Fatal("NdisMSynchronizeWithInterruptEx at IRQL %u above the interrupt's IRQL %u", saved, WLAN_DEVICE_IRQL);
  BOOLEAN r;
  sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
  {
    InterruptLockGuard g(*in);
    const uint32_t held = sched::HeldSpinLockCount();
    DriverCallout callout;
    r = fn(context);
    sched::CheckReturnState("synchronised routine", WLAN_DEVICE_IRQL, held);
  }
  sched::SetCurrentIrql(saved);
  Deliver(in);  // what the routine unmasked may be pending
  return r;
}

namespace platform::ndis {

void DisableInterrupt(NDIS_HANDLE interrupt_handle) { CallInterruptEntry(interrupt_handle, false); }
void EnableInterrupt(NDIS_HANDLE interrupt_handle) { CallInterruptEntry(interrupt_handle, true); }

}  // namespace platform::ndis
