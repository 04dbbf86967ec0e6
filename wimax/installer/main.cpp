/*
 * Converts the arguments from UTF-8 for BindsetupMain; `wide` must be complete before pointers
 * into its strings are taken.
 */
#include <string>
#include <vector>

#include "platform/win32/sysimage.h"
#include "wimax/installer/bindsetup.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> wide;
  for (int i = 0; i < argc; ++i) wide.push_back(platform::win32::FromUtf8(argv[i]));
  std::vector<const char16_t*> args;
  for (const auto& w : wide) args.push_back(w.c_str());
  return BindsetupMain(argc, args.data());
}
