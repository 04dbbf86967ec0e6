// The file logger per record (a header and three insertions, as the relay's lines go):
// every severity switched on, each piece an open, an append and a close; and all switched
// off, where a record must cost a flag test per piece and no file-system call. Reports
// the C runtime file opens per record.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"
#include "platform/win32/usermode.h"
#include "wimax/sorv/alogger.h"

namespace {

constexpr const char* kKey = "Software\\Sorv\\ALogger";

struct LogRoot {
  LogRoot() {
    char tmpl[] = "/tmp/aloggerbench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/Logs");
    ::setenv("WIN32_SIM_ROOT", root.c_str(), 1);
  }
  ~LogRoot() { std::filesystem::remove_all(root); }
  std::string root;
};

void Record(benchmark::State& state, uint32_t on) {
  static LogRoot root;
  sched::Reset();
  platform::win32::RegistryReset();
  for (const char* v : {"Info", "Warn", "Err"}) platform::win32::RegistrySetDword(kKey, v, on);
  platform::win32::RegistrySetString(kKey, "LogPath", "C:\\Logs");
  ALogger log;
  log.Init(kKey);
  log.SetLogFile("Bench.logs");
  log.SetComponent("KvapiL5");
  const uint64_t opens = platform::win32::CrtFileOpenCount();
  uint32_t n = 0;
  for (auto _ : state) {
    log(n % 3, "Kvapi_Send", LOG_FORMAT_DEFAULT) << "Sending MoC Request over L5 to L4msgProxy. L5sndBufferSize = "
                                                 << n << "\n";
    ++n;
  }
  state.counters["file_opens_per_record"] =
      benchmark::Counter(static_cast<double>(platform::win32::CrtFileOpenCount() - opens) / state.iterations());
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove(root.root + "/Logs/01-01-26-Bench.logs");
}

void BM_LogRecordAllSeveritiesOn(benchmark::State& state) { Record(state, 1); }
void BM_LogRecordAllSeveritiesOff(benchmark::State& state) { Record(state, 0); }

}  // namespace

// ALOGGER_BENCH_ITERATIONS fixes the iterations, so that two runs under callgrind give
// the instructions per record by their difference.
int main(int argc, char** argv) {
  const char* fixed = std::getenv("ALOGGER_BENCH_ITERATIONS");
  for (auto* b : {benchmark::RegisterBenchmark("BM_LogRecordAllSeveritiesOn", BM_LogRecordAllSeveritiesOn),
                  benchmark::RegisterBenchmark("BM_LogRecordAllSeveritiesOff", BM_LogRecordAllSeveritiesOff)}) {
    b->Unit(benchmark::kMicrosecond);
    if (fixed) b->Iterations(std::atoll(fixed));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
