// Internals shared by the host's files.
#pragma once

#include <string>
#include <vector>

#include "platform/ndis/host/host.h"

namespace platform::ndis::host {

constexpr ULONG kHostPoolTag = PoolTag("HstS");
constexpr size_t kCompletedKept = 512;  // completed lists kept to recognise a second completion
constexpr uint64_t kWaitMs = 10'000;

// Runs `fn` at `irql` (raised from the caller's) and checks that it came back as entered;
// a fatal error inside it (a spin lock at HIGH_LEVEL, say) names `what`.
template <typename Fn>
auto AtIrql(KIRQL irql, const char* what, Fn fn) {
  KIRQL old = sched::CurrentIrql();
  if (irql > old) sched::SetCurrentIrql(irql);
  const uint32_t held = sched::HeldSpinLockCount();
  struct Restore {
    KIRQL irql, old;
    uint32_t held;
    const char* what;
    const char* outer;
    ~Restore() {
      sched::CheckReturnState(what, irql > old ? irql : old, held);
      sched::SetCurrentIrql(old);
      sched::SetFatalCall(outer);
    }
  } restore{irql, old, held, what, sched::SetFatalCall(what)};
  return fn();
}

// Opens the driver library at `path` and finds its DriverEntry. The library (to be
// dlclose'd by the caller) with `*entry` set, or nullptr with `*error` (if given) set.
void* OpenDriverLibrary(const std::string& path, DRIVER_ENTRY* entry, std::string* error);

// A list the host sent: its frame pieces, MDLs and send context.
struct HostAdapter::SentList {
  NET_BUFFER_LIST* nbl = nullptr;
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<MDL*> mdls;
  DOT11_EXTSTA_SEND_CONTEXT context{};
  unsigned resend_left = 0;
  NDIS_PORT_NUMBER port = 0;
  bool sent_running = false;  // sent while running: must be completed before the pause completes
  bool sent_paused = false;   // sent while paused or pausing: must come back NDIS_STATUS_PAUSED
};

}  // namespace platform::ndis::host
