/*
 * Fills a buffer from getrandom, after first using up any failures a test has asked for.
 */
#include "platform/kernel/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<uint64_t> g_failures{0};
}  // namespace

namespace platform {
void RandomFailNext(uint64_t count) { g_failures.store(count); }
}  // namespace platform

NTSTATUS BCryptGenRandom(void* algorithm, UCHAR* buffer, ULONG length, ULONG flags) {
  if (algorithm != nullptr || flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG || (buffer == nullptr && length != 0))
    return STATUS_INVALID_PARAMETER;
  // A failed exchange reloads n, so each failure is used by one call and the counter stops at 0.
  for (uint64_t n = g_failures.load(); n != 0;) {
    if (g_failures.compare_exchange_weak(n, n - 1)) return STATUS_UNSUCCESSFUL;
  }
  ULONG done = 0;
  // getrandom may return fewer bytes than asked.
  while (done < length) {
    const ssize_t got = getrandom(buffer + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    done += static_cast<ULONG>(got);
  }
  return STATUS_SUCCESS;
}
