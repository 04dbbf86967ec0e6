// A synchronous MOC_SendReceiveMOC round trip against the simulated WiMAX stack over its
// Unix-domain socket: with 1, 4 and 8 client threads (each on its own connection; the
// relay lock serialises them), and with every log severity on against all off.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"
#include "sim/chanrelay/wimax_stack.h"
#include "wimax/ctlrelay/moc_api.h"

namespace {

namespace fs = std::filesystem;

// One scratch image, stack and set of connections per logging state.
struct Env {
  Env(bool logging, int connections) {
    char tmpl[] = "/tmp/ctlrelaybench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    fs::create_directories(root / "Windows" / "System32");
    fs::create_directories(root / "Logs");
    fs::create_symlink(CHANRELAY_LIB_PATH, root / "Windows" / "System32" / "libChanRelay.so");
    ::setenv("WIN32_SIM_ROOT", root.c_str(), 1);
    if (::chdir(root.c_str()) != 0) std::abort();
    for (const char* key : {"Software\\Sorv\\ALogger"})
      for (const char* v : {"Info", "Warn", "Err"}) platform::win32::RegistrySetDword(key, v, logging ? 1 : 0);
    platform::win32::RegistrySetString("Software\\Sorv\\ALogger", "LogPath", "C:\\Logs");
    stack = std::make_unique<sim::chanrelay::WimaxStack>((root / "stack.sock").string());
    if (!stack->Start()) std::abort();
    ::setenv("CHANRELAY_STACK_SOCKET", stack->SocketPath().c_str(), 1);
    for (int i = 0; i < connections; ++i) {
      void* c = nullptr;
      if (MOC_Connect(nullptr, nullptr, &c) != 0) std::abort();
      conns.push_back(c);
    }
  }
  ~Env() {
    for (void* c : conns) MOC_Disconnect(c);
    stack->Stop();
    fs::remove_all(root);
  }
  fs::path root;
  std::unique_ptr<sim::chanrelay::WimaxStack> stack;
  std::vector<void*> conns;
};

Env& Quiet() {
  static Env env(false, 8);
  return env;
}
Env& Logged() {
  static Env env(true, 1);  // 9 engines in all: at most 15 live
  return env;
}

void RoundTrip(benchmark::State& state, Env& env) {
  void* c = env.conns[static_cast<size_t>(state.thread_index()) % env.conns.size()];
  const uint8_t payload[16] = {1, 2, 3};
  for (auto _ : state) {
    uint8_t* resp = nullptr;
    uint32_t n = 0;
    if (MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 1, payload, sizeof payload, &resp, &n, nullptr) != 0)
      state.SkipWithError("request failed");
    std::free(resp);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SyncRoundTrip(benchmark::State& state) { RoundTrip(state, Quiet()); }
void BM_SyncRoundTripLogging(benchmark::State& state) { RoundTrip(state, Logged()); }

}  // namespace

BENCHMARK(BM_SyncRoundTrip)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_SyncRoundTripLogging)->Threads(1)->UseRealTime();
BENCHMARK_MAIN();
