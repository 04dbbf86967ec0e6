// Kernel stand-in: the processor a caller runs on.
#pragma once

#include "platform/kernel/types.h"

// The number of the processor the caller runs on, 0 .. MAXIMUM_PROCESSORS - 1. In this
// stand-in every thread is a processor of its own, numbered in the order threads first
// ask; past MAXIMUM_PROCESSORS the numbers repeat. Two threads of one number may run at
// once (as a thread of the kernel may move to another processor between two calls), so
// per-processor data is still written with interlocked operations. Any IRQL.
constexpr ULONG MAXIMUM_PROCESSORS = 64;
namespace platform::detail {
extern constinit thread_local ULONG t_processorNumber;  // the number + 1; 0 until asked
ULONG AssignProcessorNumber();
}  // namespace platform::detail
inline ULONG KeGetCurrentProcessorNumber() {
  const ULONG n = platform::detail::t_processorNumber;
  return __builtin_expect(n != 0, 1) ? n - 1 : platform::detail::AssignProcessorNumber();
}
