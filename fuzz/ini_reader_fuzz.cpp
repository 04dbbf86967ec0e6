// The INI reader with any file: the names the file itself holds and fixed ones, as
// strings and as integers, through the platform's profile strings.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "wimax/sorv/ini_file.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Must be a writable array, since mkdtemp writes the generated name over the X's.
  char tmpl[] = "/tmp/inifuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  ::setenv("WIN32_SIM_ROOT", g_root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before
  // any lookup opens it.
  std::ofstream(g_root + "/f.ini", std::ios::binary | std::ios::trunc) << bytes;
  std::vector<std::string> sections = {"Common"}, keys = {"RxWaitTimeout"};
  size_t start = 0;
  // Each pass adds one name at most, so the two lists never hold more than 16 together. That
  // bounds the nested lookups at 8 * 8 = 64 pairs.
  while (start < bytes.size() && sections.size() + keys.size() < 16) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    const size_t open = line.find('['), close = line.find(']'), eq = line.find('=');
    // Brackets win over an equals sign: "[a]=b" gives section "a", while "]a[=b" gives key "]a[".
    if (open != std::string::npos && close != std::string::npos && close > open)
      sections.push_back(line.substr(open + 1, close - open - 1));
    else if (eq != std::string::npos)
      keys.push_back(line.substr(0, eq));
    // Without a final newline, end is the size, so start passes it and the loop stops.
    start = end + 1;
  }
  IniFile ini;
  ini.SetFileName("C:\\f.ini");
  for (const auto& s : sections) {
    for (const auto& k : keys) {
      char* v = ini.GetString(s.c_str(), k.c_str(), "default");
      // The returned array is this caller's to free, and its text may hold at most 1023
      // characters.
      if (std::strlen(v) > 1023) std::abort();
      delete[] v;
      (void)ini.GetInt(s.c_str(), k.c_str(), 10000);
    }
  }
  return 0;
}
