// The INF reader with any file: the parser, then the SetupAPI calls and the component-id
// lookup over the same bytes as a file of the system image.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/win32/setupapi.h"
#include "wimax/installer/bindsetup_internal.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/inffuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  ::setenv("WIN32_SIM_ROOT", g_root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  platform::win32::InfFile parsed;
  platform::win32::ParseInf(bytes, &parsed);
  // Only an INF the platform would open goes through the file calls.
  if (!platform::win32::IsWin4Inf(parsed)) return 0;
  std::ofstream(g_root + "/f.inf", std::ios::binary | std::ios::trunc) << bytes;
  HINF inf = SetupOpenInfFileW(u"C:\\f.inf", nullptr, INF_STYLE_WIN4, nullptr);
  if (inf == INVALID_HANDLE_VALUE) return 0;
  std::u16string id;
  prvReadComponentIdFromInf(inf, &id);
  for (const auto& section : parsed.sections) {
    INFCONTEXT ctx;
    if (!SetupFindFirstLineW(inf, section.name.c_str(), nullptr, &ctx)) continue;
    char16_t buf[16];
    DWORD need = 0;
    for (DWORD field = 0; field < 4; ++field) SetupGetStringFieldW(&ctx, field, buf, 16, &need);
  }
  SetupCloseInfFile(inf);
  return 0;
}
