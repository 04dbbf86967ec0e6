/*
 * Holds the process-wide state behind the contract checks: recorded violations, object counts per
 * handle and armed creation failures. Violations and failures share a mutex, while the counts sit
 * behind their own spin flag. No function here takes both, so there is no lock order to keep.
 */
#include "platform/ndis/contract.h"

#include "platform/sched/meter.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace platform::ndis {
namespace {

// kCount is the last enumerator, so it equals the number of kinds and sizes the arrays indexed by
// kind; a new kind has to go before it.
constexpr size_t kKinds = static_cast<size_t>(ObjectKind::kCount);

struct ContractState {
  std::mutex m;
  std::vector<Violation> violations;
  bool fatal = false;
  // The object counts have a lock of their own, a short spin: they change on every
  // NBL and MDL allocation and free.
  std::atomic_flag heldLock = ATOMIC_FLAG_INIT;
  // Signed, so one release too many shows as -1 instead of a huge number.
  std::map<NDIS_HANDLE, std::array<int64_t, kKinds>> held;
  std::array<uint64_t, kKinds> fail_nth{};
  uint64_t fail_nth_any = 0;
  // Set while a failure may be armed: until then ShouldFail answers without the lock.
  std::atomic<bool> armed{false};
};

// Created on first use and never deleted, so it stays valid for threads and destructors that still
// run at exit.
ContractState& C() {
  static ContractState* c = new ContractState;
  return *c;
}

// Scoped hold of the spin flag. It is not recursive: a second guard in the same thread would spin
// forever.
class HeldGuard {
 public:
  HeldGuard() {
    while (C().heldLock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~HeldGuard() { C().heldLock.clear(std::memory_order_release); }
};

}  // namespace

void ReportViolation(NDIS_HANDLE adapter, const char* call, const char* fmt, ...) {
  // Longer messages are cut to 511 characters plus the terminator.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(C().m);
  if (C().fatal) sched::Fatal("NDIS contract: %s: %s", call, text);
  C().violations.push_back({adapter, call, text});
}

std::vector<Violation> Violations() {
  std::lock_guard<std::mutex> g(C().m);
  return C().violations;
}

void ClearViolations() {
  std::lock_guard<std::mutex> g(C().m);
  C().violations.clear();
}

void SetViolationsFatal(bool on) {
  std::lock_guard<std::mutex> g(C().m);
  C().fatal = on;
}

const char* ObjectKindName(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::NblPool: return "NBL pool";
    case ObjectKind::Nbl: return "NBL";
    case ObjectKind::Mdl: return "MDL";
    case ObjectKind::Port: return "port";
    case ObjectKind::PnpEvent: return "PnP event";
    case ObjectKind::Timer: return "timer";
    case ObjectKind::WorkItem: return "work item";
    case ObjectKind::SgDma: return "scatter-gather registration";
    case ObjectKind::SgList: return "scatter-gather list";
    case ObjectKind::BusMapping: return "bus mapping";
    case ObjectKind::Attributes: return "attribute set";
    case ObjectKind::Configuration: return "configuration handle";
    case ObjectKind::kCount: break;
  }
  return "?";
}

int64_t HeldObjects(ObjectKind kind, NDIS_HANDLE handle) {
  HeldGuard g;
  int64_t n = 0;
  for (auto& [h, counts] : C().held)
    if (!handle || h == handle) n += counts[static_cast<size_t>(kind)];
  return n;
}

void NoteObject(ObjectKind kind, NDIS_HANDLE handle, int delta) {
  sched::meter::PlatformScope scope;
  HeldGuard g;
  // A handle seen for the first time gets a row of zeros; an existing row is left as it is.
  auto it = C().held.try_emplace(handle).first;
  it->second[static_cast<size_t>(kind)] += delta;
}

void ForgetObjects(NDIS_HANDLE handle) {
  HeldGuard g;
  C().held.erase(handle);
}

void FailNth(ObjectKind kind, uint64_t k) {
  std::lock_guard<std::mutex> g(C().m);
  C().fail_nth[static_cast<size_t>(kind)] = k;
  // Passing 0 does not lower the flag, because another countdown may still be running;
  // ClearInjectedFailures lowers it.
  if (k) C().armed.store(true, std::memory_order_release);
}

void FailNthCall(uint64_t k) {
  std::lock_guard<std::mutex> g(C().m);
  C().fail_nth_any = k;
  if (k) C().armed.store(true, std::memory_order_release);
}

void ClearInjectedFailures() {
  std::lock_guard<std::mutex> g(C().m);
  C().fail_nth.fill(0);
  C().fail_nth_any = 0;
  C().armed.store(false, std::memory_order_release);
}

bool ShouldFail(ObjectKind kind) {
  if (!C().armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(C().m);
  bool fail = false;
  uint64_t& n = C().fail_nth[static_cast<size_t>(kind)];
  // Testing for zero first keeps an idle counter from wrapping. With k = 3, two creations pass,
  // the third fails and the counter rests at 0, so it fires once. Both counters step on each call,
  // even when the first has already decided to fail.
  if (n && --n == 0) fail = true;
  if (C().fail_nth_any && --C().fail_nth_any == 0) fail = true;
  return fail;
}

}  // namespace platform::ndis
