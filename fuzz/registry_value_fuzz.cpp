// ReadRegistryString and ReadRegistryDword with any stored value (the first byte its
// type, the second where a longer neighbour value ends), and the .reg reader with the
// same bytes as a file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "wimax/sorv/alogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::win32::RegistryReset();
  if (size >= 2) {
    const std::vector<uint8_t> value(data + 2, data + size);
    platform::win32::RegistrySetValue("Software\\Fuzz", "V", data[0], value);
    if (data[1] & 1) platform::win32::RegistrySetValue("Software\\Fuzz", "W", REG_BINARY, std::vector<uint8_t>(data[1]));
    std::string text = "untouched";
    if (!ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Fuzz", "V", &text)) std::abort();
    if (text.size() > value.size() || text.find('\0') != std::string::npos) std::abort();
    uint32_t dword = 0;
    if (ReadRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Fuzz", "V", &dword) != (value.size() <= 4)) std::abort();
  }
  platform::win32::RegistryLoadText(std::string(reinterpret_cast<const char*>(data), size));
  if (platform::win32::OpenKeyCount() != 0) std::abort();
  return 0;
}
