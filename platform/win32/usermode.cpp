/*
 * Serves user-mode calls from the host: critical sections wrap heap-allocated recursive mutexes,
 * libraries are shared objects opened with dlopen, and local time is worked out from the virtual
 * clock. LoadLibraryA turns a name into a host file, opens it and records the handle in g_libs
 * under the module's base address; GetProcAddress and FreeLibrary then look modules up there.
 * g_lib_m guards that map, while the time offset and the open counter are atomics. HostFilePath
 * translates paths both for library names that carry a directory and for CrtOpenStream.
 */
#include "platform/win32/usermode.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "platform/win32/sysimage.h"

namespace {

// Not held across dlopen or dlclose, whose constructors and destructors may call back into these
// functions.
std::mutex g_lib_m;
struct Loaded {
  void* dl;
  // Successful LoadLibraryA calls not yet matched by FreeLibrary; the entry is erased when this
  // reaches 0.
  int count;
};
std::map<HMODULE, Loaded> g_libs;
std::atomic<int64_t> g_local_offset{0};  // 100 ns units added to the system time
std::atomic<uint64_t> g_crt_opens{0};

std::string ProgramDirectory() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminator, so the string is built from the returned length.
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// "ChanRelay.dll" -> "libChanRelay.so"; a name without ".dll" gets ".so" only.
std::string SharedObjectName(const std::string& base) {
  std::string stem = base;
  // The extension is matched in any letter case, so "X.DLL" gives "libX.so". A bare ".dll" is too
  // short to be stripped and gives "lib.dll.so".
  if (stem.size() > 4) {
    std::string ext = stem.substr(stem.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".dll") stem.resize(stem.size() - 4);
  }
  return "lib" + stem + ".so";
}

bool IsFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file passes and a directory does not.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Days since 1601-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days_since_1970, int* y, unsigned* m, unsigned* d) {
  // The input counts from 1970-01-01. Adding 719468 moves day 0 to 0000-03-01, so that a leap day
  // ends its year, and an era is 400 years or 146097 days. Day 0 gives era 4, yoe 369, doy 306 and
  // mp 10, which is 1 January; the last line then raises 1969 to 1970.
  const int64_t z = days_since_1970 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // The inverse of CivilFromDays: January and February count to the previous year. 2000-03-01
  // gives era 5 and doe 0, so 5 * 146097 - 719468 = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr int64_t kTicksPerDay = 864'000'000'000LL;
// The 134774 days from 1601-01-01 to 1970-01-01, in 100 ns ticks.
constexpr int64_t kUnixEpochIn1601 = 116'444'736'000'000'000LL;

}  // namespace

// The section owns this mutex until DeleteCriticalSection. Enter and Leave use impl unchecked, so
// they must fall between the two calls.
void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex; }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }

HMODULE LoadLibraryA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string n = name;
  std::string file;
  if (n.find('\\') != std::string::npos || n.find('/') != std::string::npos) {
    // The directory keeps its last separator and only the file name is mapped: "C:\tools\X.dll"
    // becomes "C:\tools\" plus "libX.so".
    std::string dir_part = n.substr(0, n.find_last_of("\\/") + 1);
    const std::string so = SharedObjectName(n.substr(dir_part.size()));
    std::string host;
    if (platform::win32::HostFilePath(dir_part + so, &host) && IsFile(host)) file = host;
  } else {
    const std::string so = SharedObjectName(n);
    std::string system_dir;
    // Order matters: a library beside the program hides one of the same name in the system
    // directory. A failed HostPath leaves an empty candidate, which the loop skips.
    const std::string candidates[] = {
        ProgramDirectory() + "/" + so,
        platform::win32::HostPath(u"C:\\Windows\\System32\\" + platform::win32::FromUtf8(so), &system_dir)
            ? system_dir
            : std::string(),
    };
    for (const auto& c : candidates) {
      if (!c.empty() && IsFile(c)) {
        file = c;
        break;
      }
    }
  }
  // RTLD_NOW makes unresolved functions fail the load here instead of at their first call.
  void* dl = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The module is the base address of the object the handle names.
  HMODULE module = nullptr;
  link_map* lm = nullptr;
  // l_ld points at the object's dynamic section, an address inside the object, from which ModuleOf
  // finds the base address.
  if (::dlinfo(dl, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_ld) module = platform::win32::ModuleOf(lm->l_ld);
  if (!module) {
    ::dlclose(dl);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_lib_m);
  // A new entry starts with count 0. On a repeated load the extra dlopen reference is dropped at
  // once, so each entry holds one reference however high its count.
  auto& entry = g_libs[module];
  if (entry.count == 0) entry.dl = dl;
  else ::dlclose(dl);  // the first handle keeps the object
  entry.count++;
  SetLastError(ERROR_SUCCESS);
  return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  void* dl = nullptr;
  {
    // The lock covers the lookup but not dlsym, so the caller must keep its count on the module
    // until this returns.
    std::lock_guard<std::mutex> g(g_lib_m);
    auto it = g_libs.find(module);
    if (it != g_libs.end()) dl = it->second.dl;
  }
  if (!dl) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* sym = name ? ::dlsym(dl, name) : nullptr;
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE module) {
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lib_m);
    auto it = g_libs.find(module);
    if (it == g_libs.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    // dl stays null while counts remain. At zero the entry goes while the lock is held, so later
    // lookups fail before the object is closed.
    if (--it->second.count == 0) {
      dl = it->second.dl;
      g_libs.erase(it);
    }
  }
  if (dl) ::dlclose(dl);  // outside the lock: the library's destructor may load or free
  return 1;
}

void GetLocalTime(LPSYSTEMTIME t) {
  const int64_t ticks = platform::kSystemTimeEpoch + sched::Now() + g_local_offset.load();
  const int64_t since_1970 = ticks - kUnixEpochIn1601;
  int64_t days = since_1970 / kTicksPerDay;
  int64_t rem = since_1970 % kTicksPerDay;
  // Division truncates toward zero, so times before 1970 need a borrow: one tick before the epoch
  // gives day 0 and remainder -1, corrected to day -1 and the day's last tick.
  if (rem < 0) {
    rem += kTicksPerDay;
    --days;
  }
  int y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  t->wYear = static_cast<WORD>(y);
  t->wMonth = static_cast<WORD>(m);
  t->wDay = static_cast<WORD>(d);
  // Sunday is 0. The 11 keeps the sum positive for negative days and places day 0 on 4; day -1
  // gives (-1 + 11) % 7 = 3, a Wednesday.
  t->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const int64_t ms = rem / 10'000;
  t->wHour = static_cast<WORD>(ms / 3'600'000);
  t->wMinute = static_cast<WORD>(ms / 60'000 % 60);
  t->wSecond = static_cast<WORD>(ms / 1000 % 60);
  t->wMilliseconds = static_cast<WORD>(ms % 1000);
}

namespace platform::win32 {

int LoadedModuleCount() {
  std::lock_guard<std::mutex> g(g_lib_m);
  int n = 0;
  // Adds up counts, not libraries: one library loaded twice counts as 2.
  for (const auto& [_, l] : g_libs) n += l.count;
  return n;
}

void SetLocalTimeAtStart(const SYSTEMTIME& s) {
  const int64_t day = DaysFromCivil(s.wYear, s.wMonth, s.wDay);
  const int64_t at_start = kUnixEpochIn1601 + day * kTicksPerDay +
                           ((s.wHour * 60LL + s.wMinute) * 60 + s.wSecond) * 10'000'000LL + s.wMilliseconds * 10'000LL;
  // GetLocalTime adds the epoch back, so at virtual time 0 it returns exactly the given time and
  // moves on with the clock from there.
  g_local_offset = at_start - platform::kSystemTimeEpoch;
}

void RestoreLocalTime() { g_local_offset = 0; }

bool HostFilePath(const std::string& windows_path, std::string* host) {
  if (windows_path.empty()) return false;
  if (windows_path.size() >= 2 && windows_path[1] == ':') return HostPath(FromUtf8(windows_path), host);
  // A rooted path without a drive is taken to lie on C:, so "\logs\a.txt" becomes "C:\logs\a.txt".
  if (windows_path[0] == '\\' || windows_path[0] == '/') return HostPath(u"C:" + FromUtf8(windows_path), host);
  std::string out = windows_path;
  for (char& c : out)
    if (c == '\\') c = '/';
  *host = out;
  return true;
}

bool CrtOpenStream(std::ofstream* out, const std::string& windows_path, std::ios::openmode mode) {
  // Counted before the path is translated, so failed attempts count too. Relaxed order is enough
  // for a tally that publishes no other data.
  g_crt_opens.fetch_add(1, std::memory_order_relaxed);
  std::string host;
  if (!HostFilePath(windows_path, &host)) return false;
  out->open(host, mode);
  return out->is_open();
}

uint64_t CrtFileOpenCount() { return g_crt_opens.load(std::memory_order_relaxed); }

}  // namespace platform::win32
