// The kernel's cryptographic random-number generator, over the host's getrandom(2).
#pragma once

#include <cstdint>

#include "platform/kernel/types.h"

constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// BCryptGenRandom - fills `buffer` with `length` random bytes from the system generator.
// `algorithm` must be null and `flags` BCRYPT_USE_SYSTEM_PREFERRED_RNG. Any IRQL up to
// DISPATCH_LEVEL. STATUS_SUCCESS; STATUS_INVALID_PARAMETER for other arguments;
// STATUS_UNSUCCESSFUL when the generator fails (or a test asked it to).
NTSTATUS BCryptGenRandom(void* algorithm, UCHAR* buffer, ULONG length, ULONG flags);

namespace platform {
// Test hook: the next `count` calls fail with STATUS_UNSUCCESSFUL and fill nothing.
void RandomFailNext(uint64_t count);
}  // namespace platform
