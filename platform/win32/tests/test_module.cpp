// A library for the loader tests: its DllMain appends "attach <module>" and
// "detach <module>" to the file WIN32_TESTMOD_LOG names.
#include <cstdio>
#include <cstdlib>

#include "platform/win32/usermode.h"

namespace {
BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (const char* log = std::getenv("WIN32_TESTMOD_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s %p\n", reason == DLL_PROCESS_ATTACH ? "attach" : "detach", static_cast<void*>(module));
      std::fclose(f);
    }
  }
  return 1;
}
}  // namespace

WIN32_DLL_ENTRY(DllMain)

extern "C" int TestModuleAnswer() { return 42; }
