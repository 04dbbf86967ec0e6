// The engine's receive callback with any record the transport could hand it: any
// length, any TUI word (broadcast, every kind bit, any sequence number), any payload
// length field. Sequences 0-2 are open each run: a synchronous one, a synchronous
// stream and an asynchronous one (its answers queue; no thread drains them here).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sched/sched.h"
#include "wimax/sorv/sorv_internal.h"

namespace {
SorvEngine* g_engine = nullptr;
constexpr int32_t kTransport = 3;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int32_t handle = -1;
  g_engine = CreateSorvInst(&handle);
  if (!g_engine) std::abort();
  SetSorvInstTransport(handle, kTransport);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > sizeof(MocTask)) return 0;
  SorvTasksSequencer& seq = g_engine->mSequencer;
  uint32_t numbers[3];
  const uint8_t kinds[3][2] = {{0, 0}, {0, 1}, {1, 0}};  // isAsync, isStream
  for (int i = 0; i < 3; ++i) {
    HANDLE a, b, c;
    uint32_t m, e;
    seq.AssignSequence(SORV_INVOKE_TASK, 0, &numbers[i], 0x38240, &a, &b, &c, nullptr, nullptr, &m, &e, kinds[i][0],
                       kinds[i][1]);
  }
  // An exact-size heap copy, so a read past the record is caught.
  auto* bytes = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(bytes, data, size);
  SorvEngineCallback(kTransport, reinterpret_cast<MocTask*>(bytes), static_cast<uint32_t>(size), nullptr);
  std::free(bytes);
  for (uint32_t n : numbers) seq.FreeSequence(n);
  return 0;
}
