// A 32-bit caller: loads the library by file name and calls AEIEvent through a cdecl
// pointer. Usage: caller <library> [--hold] [--repeat N] flags command [flags command...]
// Prints each result as 0x%08X, then "mappings N" (event blocks mapped in this process);
// with --hold it keeps the library loaded until its standard input closes.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using AeiEventFn = uint32_t(__attribute__((cdecl)) *)(uint32_t, int32_t);

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto fn = reinterpret_cast<AeiEventFn>(dlsym(lib, "AEIEvent"));
  if (!fn) return 4;
  bool hold = false;
  int repeat = 1;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (!std::strcmp(argv[i], "--hold")) hold = true;
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
  }
  for (; i + 1 < argc; i += 2)
    for (int r = 0; r < repeat; ++r)
      std::printf("0x%08X\n", fn(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 0)),
                                 static_cast<int32_t>(std::strtol(argv[i + 1], nullptr, 0))));
  std::ifstream maps("/proc/self/maps");
  int mappings = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/dev/shm/w32ev-") != std::string::npos) mappings++;
  std::printf("mappings %d\n", mappings);
  std::fflush(stdout);
  if (hold) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  return 0;
}
