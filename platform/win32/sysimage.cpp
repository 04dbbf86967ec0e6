/*
 * Loads and stores the tab-separated state of the simulated drive, locks it between processes, and
 * turns Windows paths and UTF-16 names into host ones. The root is read from the environment on
 * each call, so a process changes images by changing the variable. LoadImage and SaveImage take no
 * lock themselves: a caller that loads, changes and saves has to hold the one from LockImage
 * across all three steps. HostPath uses the UTF-8 conversions and the case folding below to
 * compare directory entries with the parts of a Windows path.
 */
#include "platform/win32/sysimage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::win32 {

namespace {

std::string StatePath() { return ImageRoot() + "/system.state"; }

// Fields of a state line are separated by tabs, so that descriptions may hold spaces.
std::vector<std::string> SplitTabs(const std::string& line) {
  // An empty line still gives one empty field, so LoadImage may read f[0] unchecked. Neighbouring
  // tabs give an empty field between them, which keeps the later fields in position.
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

int32_t ToInt(const std::string& s) { return static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 0)); }

}  // namespace

std::string ImageRoot() {
  const char* root = std::getenv("WIN32_SIM_ROOT");
  return root ? std::string(root) : std::string();
}

// Clears *image before the root is checked, so nothing from an earlier load survives even when
// this returns false.
bool LoadImage(SystemImage* image) {
  *image = SystemImage();
  if (ImageRoot().empty()) return false;
  std::ifstream in(StatePath());
  std::string line;
  while (std::getline(in, line)) {
    const auto f = SplitTabs(line);
    // Lines of another kind or with too few fields are skipped, and the next SaveImage drops them,
    // since it writes only what was parsed. Repeated "lock" lines and repeated fault names keep
    // the last value, while components and services accumulate.
    if (f[0] == "component" && f.size() >= 3) {
      image->components.push_back({f[1], f[2]});
    } else if (f[0] == "service" && f.size() >= 6) {
      ImageService s;
      s.name = f[1];
      s.state = static_cast<uint32_t>(ToInt(f[2]));
      s.pending = ToInt(f[3]);
      s.stop_polls = ToInt(f[4]);
      s.start_polls = ToInt(f[5]);
      image->services.push_back(s);
    } else if (f[0] == "lock" && f.size() >= 3) {
      image->lock_pid = std::strtoll(f[1].c_str(), nullptr, 10);
      image->lock_holder = f[2];
    } else if (f[0] == "fault" && f.size() >= 3) {
      image->faults[f[1]] = f[2];
    }
  }
  return true;
}

bool SaveImage(const SystemImage& image) {
  if (ImageRoot().empty()) return false;
  // Writing beside the state file and renaming over it means that a failed write leaves the old
  // state intact. The temporary name is fixed, so writers have to be kept apart by the image lock.
  const std::string tmp = StatePath() + ".new";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    for (const auto& c : image.components) out << "component\t" << c.id << '\t' << c.inf << '\n';
    for (const auto& s : image.services)
      out << "service\t" << s.name << '\t' << s.state << '\t' << s.pending << '\t' << s.stop_polls << '\t'
          << s.start_polls << '\n';
    // A free lock has no line at all, so the holder's description is dropped along with it.
    if (image.lock_pid) out << "lock\t" << image.lock_pid << '\t' << image.lock_holder << '\n';
    for (const auto& [k, v] : image.faults) out << "fault\t" << k << '\t' << v << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), StatePath().c_str()) == 0;
}

// Reads the file afresh on each call, so a fault set by another process counts from the next call
// on. A fault stored with an empty value returns that empty value, not the fallback.
std::string ImageFault(const std::string& name, const std::string& fallback) {
  SystemImage image;
  const int fd = detail::LockImage();
  if (fd < 0) return fallback;
  LoadImage(&image);
  detail::UnlockImage(fd);
  auto it = image.faults.find(name);
  return it == image.faults.end() ? fallback : it->second;
}

namespace detail {
int LockImage() {
  if (ImageRoot().empty()) return -1;
  // The lock is on a file of its own because SaveImage replaces system.state by renaming: a lock
  // on the replaced file would not hold off a process that opens the new one.
  const std::string path = ImageRoot() + "/system.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A signal can interrupt flock, so the wait is repeated. Each call opens the file anew and flock
  // treats each open separately: threads of one process exclude each other, and a thread that
  // already holds the lock would wait for itself. A function run by UpdateImage must therefore not
  // call ImageFault.
  while (::flock(fd, LOCK_EX) != 0) {
  }
  return fd;
}
void UnlockImage(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}
}  // namespace detail

platform::io::Account CallerAccount() {
  static std::once_flag once;
  // The environment is applied on the first call only; later changes through SetProcessAccount
  // stand. An absent or unknown value leaves the account as it is.
  std::call_once(once, [] {
    const char* a = std::getenv("WIN32_SIM_ACCOUNT");
    if (!a) return;
    const std::string v = a;
    if (v == "system") platform::io::SetProcessAccount(platform::io::Account::System);
    if (v == "administrator") platform::io::SetProcessAccount(platform::io::Account::Administrator);
    if (v == "user") platform::io::SetProcessAccount(platform::io::Account::User);
  });
  return platform::io::ProcessAccount();
}

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
    // surrogate without its partner is encoded alone, in three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t c = b;
    size_t n = 1;
    if (b >= 0xF0 && i + 3 < s.size()) {
      // The masks also remove the sign extension of a negative char. In the two-byte case, C3 A9
      // gives (3 << 6) | 0x29 = 0xE9.
      c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (b >= 0xE0 && i + 2 < s.size()) {
      c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    } else if (b >= 0x80) {
      c = 0xFFFD;
    }
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c);
    }
    i += n;
  }
  return out;
}

std::u16string LowerAscii(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) { return LowerAscii(a) == LowerAscii(b); }

bool HostPath(const std::u16string& windows_path, std::string* host) {
  const std::string root = ImageRoot();
  // The path after "C:" is always taken from the root, so "C:x" and "C:\x" map alike. *host is
  // left untouched on failure.
  if (root.empty() || windows_path.size() < 2 || windows_path[1] != u':' ||
      (windows_path[0] != u'C' && windows_path[0] != u'c'))
    return false;
  std::string out = root;
  std::u16string part;
  // Appends the collected component to the path. One that matches no entry keeps the spelling
  // given, so the path of a file yet to be created can be formed.
  auto flush = [&]() {
    if (part.empty() || part == u".") {
      part.clear();
      return;
    }
    std::string name = ToUtf8(part);
    // Match an existing entry without regard to case.
    if (DIR* d = ::opendir(out.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (EqualNoCase(FromUtf8(e->d_name), part)) {
          name = e->d_name;
          break;
        }
      }
      ::closedir(d);
    }
    if (part == u"..") {
      const auto slash = out.rfind('/');
      // Cuts the last component but stops at the root: with root "/r", "/r/Windows" becomes "/r",
      // and a further ".." changes nothing.
      if (out.size() > root.size() && slash != std::string::npos && slash >= root.size()) out.resize(slash);
    } else {
      out += "/" + name;
    }
    part.clear();
  };
  for (size_t i = 2; i < windows_path.size(); ++i) {
    const char16_t c = windows_path[i];
    if (c == u'\\' || c == u'/') {
      flush();
    } else {
      part += c;
    }
  }
  // The last component has no separator after it to trigger this.
  flush();
  *host = out;
  return true;
}

}  // namespace platform::win32
