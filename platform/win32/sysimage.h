// The simulated system image: a host directory named by WIN32_SIM_ROOT stands for drive
// C: (C:\Windows\inf\ and the rest), and its file "system.state" holds what the registry
// would: the network-transport components (id and INF), the service table, the
// network configuration's write lock and the injected faults. Every process reads and
// writes the state under an exclusive file lock, so that tools run as child processes
// share it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

namespace platform::win32 {

struct ImageComponent {
  std::string id;   // as installed (case kept)
  std::string inf;  // the INF the component came from ("oem0.inf")
};

struct ImageService {
  std::string name;
  uint32_t state = 1;        // SERVICE_STOPPED ... SERVICE_RUNNING
  int32_t pending = 0;       // status queries left before a pending state completes
  int32_t stop_polls = 1;    // queries a stop takes; -1 never completes
  int32_t start_polls = 1;   // queries a start takes; -1 never completes
};

struct SystemImage {
  std::vector<ImageComponent> components;
  std::vector<ImageService> services;
  int64_t lock_pid = 0;       // holder of the network configuration's write lock, 0 free
  std::string lock_holder;    // its client description
  std::map<std::string, std::string> faults;  // name -> value
};

// The image's root directory (WIN32_SIM_ROOT); empty when none is set.
std::string ImageRoot();
// Reads the state (an absent file is an empty image). False without a root.
bool LoadImage(SystemImage* image);
// Writes the state. False without a root or on an I/O error.
bool SaveImage(const SystemImage& image);
// Runs `fn` on the state under the image's lock and writes it back when `fn` returns true.
// False without a root.
template <typename Fn>
bool UpdateImage(Fn fn);
// The value of an injected fault, or `fallback` when none is set.
std::string ImageFault(const std::string& name, const std::string& fallback = "");

namespace detail {
// Exclusive lock over the state file for the calling process; -1 without a root.
int LockImage();
// Releases and closes the lock LockImage gave.
void UnlockImage(int fd);
}  // namespace detail

template <typename Fn>
bool UpdateImage(Fn fn) {
  const int fd = detail::LockImage();
  if (fd < 0) return false;
  SystemImage image;
  bool ok = LoadImage(&image);
  if (ok && fn(image)) ok = SaveImage(image);
  detail::UnlockImage(fd);
  return ok;
}

// Maps a Windows path ("C:\Windows\inf\oem0.inf", any case, "\" or "/") to the host path
// under the root, matching each existing component without regard to case. False for a
// path on another drive or without a root.
bool HostPath(const std::u16string& windows_path, std::string* host);

// The calling process's account; a process started with WIN32_SIM_ACCOUNT ("system",
// "administrator" or "user") in its environment runs under that account.
platform::io::Account CallerAccount();

// UTF-16 to UTF-8 and back, for the host's file names and the state file.
std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);
// ASCII case folding, as the platform compares ids and file names: the lower-cased copy,
// and whether two strings are equal so folded.
std::u16string LowerAscii(std::u16string s);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);

}  // namespace platform::win32
