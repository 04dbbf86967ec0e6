/*
 * Serves a handful of Windows file, path, sleep and console calls on a POSIX host. File calls turn
 * the Windows path into a host path with HostPath and then use the host's own functions. A search
 * reads and sorts all matching names in FindFirstFileW and keeps them in a table under a mutex;
 * FindNextFileW hands them out from there until FindClose drops the entry. GetFullPathNameW works
 * on text alone, apart from asking for the current directory when the name is relative.
 */
#include "platform/win32/shell.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sched/sched.h"
#include "platform/win32/sysimage.h"

namespace {

using platform::win32::FromUtf8;
using platform::win32::LowerAscii;
using platform::win32::ToUtf8;

// The names are a snapshot taken when the search opens, so files deleted during the search are
// still listed and do not disturb it.
struct FindState {
  std::vector<std::u16string> names;
  size_t next = 0;
};

std::mutex g_find_m;
std::map<HANDLE, FindState> g_finds;
// Handles come from a counter and not from addresses, so a closed handle is not soon given to
// another search.
uintptr_t g_next_find = 0x20000000;

// On "*" the rest of the pattern is tried against each remaining tail, the empty one included. For
// "*.inf" and "oem1.inf" the star takes in "oem1" before ".inf" fits. A "?" needs exactly one
// character.
bool Match(const char16_t* p, const char16_t* s) {
  for (; *p; ++p) {
    if (*p == u'*') {
      for (const char16_t* t = s;; ++t) {
        if (Match(p + 1, t)) return true;
        if (!*t) return false;
      }
    }
    if (!*s) return false;
    if (*p != u'?' && LowerAscii(std::u16string(1, *p)) != LowerAscii(std::u16string(1, *s))) return false;
    ++s;
  }
  return *s == 0;
}

// Longer names are cut to MAX_PATH - 1 characters to leave room for the terminator. Fields other
// than the attributes and the name stay zero.
void FillFind(const std::u16string& name, LPWIN32_FIND_DATAW data) {
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  name.copy(data->cFileName, n);
  data->cFileName[n] = 0;
}

// The current directory as a Windows path.
std::u16string CurrentDirectory() {
  // Both resolved, so that a trailing "/" or a link in the root still matches.
  const std::string image_root = platform::win32::ImageRoot();
  if (image_root.empty()) return u"C:\\";
  char* resolved_root = ::realpath(image_root.c_str(), nullptr);
  char* resolved_cwd = ::realpath(".", nullptr);
  const std::string root = resolved_root ? resolved_root : "";
  const std::string cwd = resolved_cwd ? resolved_cwd : "";
  std::free(resolved_root);
  std::free(resolved_cwd);
  if (root.empty() || cwd.empty()) return u"C:\\";
  // The root must end where a path part ends: with root /img, /img/a lies inside but /img2 does
  // not. Outside the root the answer is C:\.
  if (cwd.compare(0, root.size(), root) != 0 || (cwd.size() > root.size() && cwd[root.size()] != '/'))
    return u"C:\\";
  std::u16string out = u"C:" + FromUtf8(cwd.substr(root.size()));
  std::replace(out.begin(), out.end(), u'/', u'\\');
  // Callers append a name directly, so the result must end in a separator. The root itself gives
  // "C:" at this point and needs one too.
  if (out.size() == 2 || out.back() != u'\\') out += u'\\';
  return out;
}

}  // namespace

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL) {
  if (!path || csidl != CSIDL_WINDOWS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The call takes no buffer size; the caller must have room for 11 characters, the terminator
  // included.
  const std::u16string dir = u"C:\\Windows";
  dir.copy(path, dir.size());
  path[dir.size()] = 0;
  return 1;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string p = pattern;
  const size_t slash = p.find_last_of(u"\\/");
  // Wildcards count only after the last separator; the part before it is used as a literal
  // directory.
  const std::u16string dir = slash == std::u16string::npos ? u"" : p.substr(0, slash);
  const std::u16string mask = slash == std::u16string::npos ? p : p.substr(slash + 1);
  std::string host;
  if (!platform::win32::HostPath(dir, &host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FindState st;
  if (DIR* d = ::opendir(host.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::u16string name = FromUtf8(e->d_name);
      if (name == u"." || name == u"..") continue;
      struct stat sb{};
      // Directories are left out; stat follows links, so a link to a regular file is listed.
      if (::stat((host + "/" + e->d_name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
      if (Match(mask.c_str(), name.c_str())) st.names.push_back(name);
    }
    ::closedir(d);
  } else {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A search without a match gets no handle, so a stored search has at least one name and names[0]
  // below exists.
  if (st.names.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // readdir promises no order; sorting makes the results repeatable.
  std::sort(st.names.begin(), st.names.end());
  FillFind(st.names[0], data);
  st.next = 1;
  std::lock_guard<std::mutex> g(g_find_m);
  HANDLE h = reinterpret_cast<HANDLE>(g_next_find);
  g_next_find += 4;
  g_finds[h] = std::move(st);
  return h;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  std::lock_guard<std::mutex> g(g_find_m);
  auto it = g_finds.find(find);
  if (it == g_finds.end() || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Reaching the end keeps the entry, so the handle still has to be closed.
  if (it->second.next >= it->second.names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
  }
  FillFind(it->second.names[it->second.next++], data);
  return 1;
}

BOOL FindClose(HANDLE find) {
  std::lock_guard<std::mutex> g(g_find_m);
  if (g_finds.erase(find) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string host;
  struct stat sb{};
  if (!path || !platform::win32::HostPath(path, &host) || ::stat(host.c_str(), &sb) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (!S_ISREG(sb.st_mode) || ::unlink(host.c_str()) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return 1;
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string in = name;
  std::replace(in.begin(), in.end(), u'/', u'\\');
  std::u16string full;
  // A drive without a separator is taken from its root: "C:a" becomes "C:\a".
  if (in.size() >= 2 && in[1] == u':') {
    full = in.size() >= 3 && in[2] == u'\\' ? in : in.substr(0, 2) + u"\\" + in.substr(2);
  } else if (in[0] == u'\\') {
    full = u"C:" + in;
  } else {
    full = CurrentDirectory() + in;
  }
  // Drop "." and "..", and doubled separators.
  std::vector<std::u16string> parts;
  std::u16string cur;
  // Starts after "C:\" and runs one step past the end so that the last part is stored too.
  // "C:\a\b\..\c" leaves a and c; ".." at the root is ignored.
  for (size_t i = 3; i <= full.size(); ++i) {
    if (i == full.size() || full[i] == u'\\') {
      if (cur == u"..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!cur.empty() && cur != u".") {
        parts.push_back(cur);
      }
      cur.clear();
    } else {
      cur += full[i];
    }
  }
  std::u16string out = full.substr(0, 3);
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? u"\\" : u"") + parts[i];
  // The two results differ by the terminator: "C:\a" returns 5 when the buffer is short or null,
  // and 4 once copied.
  if (buffer_length < out.size() + 1 || !buffer) return static_cast<DWORD>(out.size() + 1);
  out.copy(buffer, out.size());
  buffer[out.size()] = 0;
  if (file_part) {
    // The search cannot fail, since the path begins with "C:\"; a bare root has no file part and
    // gives null.
    const size_t slash = out.rfind(u'\\');
    *file_part = slash + 1 < out.size() ? buffer + slash + 1 : nullptr;
  }
  return static_cast<DWORD>(out.size());
}

// Widened before the multiplication, because from 4294968 ms on the product no longer fits in 32
// bits.
void Sleep(DWORD milliseconds) { ::sched::Sleep(static_cast<uint64_t>(milliseconds) * 1000u); }

// Walks the format itself because %S here takes char16_t text, which the C library's printf would
// read as wchar_t.
int ConsolePrintf(const char* format, ...) {
  std::string out;
  va_list ap;
  va_start(ap, format);
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    while (*p && std::string("-+ #0").find(*p) != std::string::npos) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    int longs = 0;
    while (*p == 'l' || *p == 'h') longs += *p++ == 'l';
    if (!*p) break;
    // The whole piece from "%" to the conversion letter, so that snprintf applies flags, width and
    // precision to numbers.
    const std::string spec(start, static_cast<size_t>(p - start + 1));
    char buf[128];
    switch (*p) {
      case '%': out += '%'; break;
      case 'S': {
        const char16_t* w = va_arg(ap, const char16_t*);
        out += w ? ToUtf8(w) : std::string("(null)");
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        out += s ? s : "(null)";
        break;
      }
      case 'c': out += static_cast<char>(va_arg(ap, int)); break;
      case 'd': case 'i': case 'u': case 'x': case 'X':
        if (longs >= 2) std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long long));
        else if (longs == 1) std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long));
        else std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
        out += buf;
        break;
      // An unknown conversion is printed as written and takes no argument.
      default: out += spec; break;
    }
  }
  va_end(ap);
  // Written in one go and flushed, so the text is not left in the stdio buffer. The result counts
  // bytes after conversion to UTF-8, not characters.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return static_cast<int>(out.size());
}
