// bindsetup's command line with any arguments (NUL-separated, UTF-8) on a small system
// image: one protocol component installed, its service running, its INF in C:\src.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/sysimage.h"
#include "wimax/installer/bindsetup.h"

namespace {

std::string g_root;
const char kInf[] =
    "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nM = Models, NTx86\n[Models.NTx86]\nD = I, ms_wmxlnk\n";

}  // namespace

// Runs once before the inputs. The root is exported before bindsetup first runs, and the working
// directory becomes src so that a bare wmxlnk.inf on the command line resolves.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/bindfuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  std::filesystem::create_directories(g_root + "/Windows/inf");
  std::filesystem::create_directories(g_root + "/src");
  std::ofstream(g_root + "/src/wmxlnk.inf") << kInf;
  ::setenv("WIN32_SIM_ROOT", g_root.c_str(), 1);
  if (::chdir((g_root + "/src").c_str()) != 0) std::abort();
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both files are rewritten for each input, so changes a command made to them do not carry into
  // the next. The temporary streams close at the end of their statements, before bindsetup runs.
  std::ofstream(g_root + "/system.state", std::ios::trunc)
      << "component\tms_wmxlnk\toem0.inf\nservice\tms_wmxlnk\t4\t0\t1\t1\n";
  std::ofstream(g_root + "/Windows/inf/oem0.inf", std::ios::trunc) << kInf;
  std::vector<std::u16string> args{u"bindsetup"};
  std::string cur;
  // At most eight arguments follow the program name; further bytes are ignored. Adjacent NULs give
  // an empty argument: a, NUL, NUL, b yields "a", "" and "b".
  for (size_t i = 0; i < size && args.size() < 9; ++i) {
    if (data[i] == 0) {
      args.push_back(platform::win32::FromUtf8(cur));
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty() && args.size() < 9) args.push_back(platform::win32::FromUtf8(cur));
  // The pointers refer into args, so they are taken only once it has stopped growing.
  std::vector<const char16_t*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const int code = BindsetupMain(static_cast<int>(argv.size()), argv.data());
  // Exit codes 0 to 5 and 7 to 9 are accepted; anything else counts as a failure.
  if (code < 0 || code > 9 || code == 6) std::abort();
  // Whatever ran, the write lock is free again.
  platform::win32::SystemImage im;
  platform::win32::LoadImage(&im);
  if (im.lock_pid != 0) std::abort();
  return 0;
}
