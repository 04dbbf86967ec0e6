/*
 * Plays a service control manager over the service table in the system image. Handles are heap
 * records with a magic number, the access asked for and, for a service, its name; no service state
 * is kept here. Stop, query and start go through UpdateService, which finds the row again by name,
 * changes it and stores the image. A stop or start may only set a pending state with a countdown,
 * and QueryServiceStatus counts it down, so a caller must keep polling to see the change finish.
 */
#include "platform/win32/services.h"

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/win32/sysimage.h"

namespace {

using platform::win32::EqualNoCase;
using platform::win32::FromUtf8;
using platform::win32::ImageService;
using platform::win32::SystemImage;

constexpr uint32_t kManagerMagic = 0x4D435353;  // "SSCM"
constexpr uint32_t kServiceMagic = 0x56435353;  // "SSCV"

// SC_HANDLE is a plain void pointer, so the magic number is what tells a manager handle from a
// service handle.
struct ScHandle {
  uint32_t magic;
  DWORD access;
  std::u16string name;  // services only
};

std::atomic<int> g_open_calls{0};
std::atomic<int> g_start_calls{0};

ScHandle* As(SC_HANDLE h, uint32_t magic) {
  auto* p = static_cast<ScHandle*>(h);
  return p && p->magic == magic ? p : nullptr;
}

// An item that is not a number reads as 0, which matches nothing because the ordinals start at 1;
// an empty list gives no items.
bool ListHas(const std::string& list, int ordinal) {
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ','))
    if (std::atoi(item.c_str()) == ordinal) return true;
  return false;
}

// The result points into `im.services`, so it must not outlive the image it was found in.
ImageService* Find(SystemImage& im, const std::u16string& name) {
  for (auto& s : im.services)
    if (EqualNoCase(FromUtf8(s.name), name)) return &s;
  return nullptr;
}

void Fill(const ImageService& s, LPSERVICE_STATUS status) {
  if (!status) return;
  *status = SERVICE_STATUS{};
  status->dwServiceType = SERVICE_KERNEL_DRIVER;
  status->dwCurrentState = s.state;
  status->dwControlsAccepted = s.state == SERVICE_RUNNING ? 1u : 0u;
}

// Applies `change` to the stored record of `h`'s service and stores the image. `change`
// returns false (with `error` set) to leave the image as it was. Sets the last error and
// returns the BOOL result.
template <typename Change>
BOOL UpdateService(const ScHandle& h, Change change) {
  // Carries the reason out of the callback: a false from UpdateImage alone cannot tell a refused
  // change from one that was not stored.
  DWORD error = ERROR_SUCCESS;
  const bool saved = platform::win32::UpdateImage([&](SystemImage& im) {
    ImageService* s = Find(im, h.name);
    if (!s) {
      error = ERROR_SERVICE_DOES_NOT_EXIST;
      return false;
    }
    return change(*s, error);
  });
  if (!saved && error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;  // the change was not stored
  SetLastError(error);
  return error == ERROR_SUCCESS ? 1 : 0;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD access) {
  // Counted before the checks, so a refused open uses up an ordinal too.
  const int ordinal = ++g_open_calls;
  const bool user = platform::win32::CallerAccount() == platform::io::Account::User;
  if ((user && (access & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE))) ||
      ListHas(platform::win32::ImageFault("scm_open_fail"), ordinal)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new ScHandle{kManagerMagic, access, {}};
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  if (!As(manager, kManagerMagic) || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SystemImage im;
  // Loaded just to check that the service exists. The handle keeps the name and not a pointer,
  // because this copy ends with the call.
  platform::win32::LoadImage(&im);
  if (!Find(im, name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new ScHandle{kServiceMagic, access, name};
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  ScHandle* h = As(service, kServiceMagic);
  if (!h || control != SERVICE_CONTROL_STOP || !(h->access & SERVICE_STOP)) {
    SetLastError(!h ? ERROR_INVALID_HANDLE : control != SERVICE_CONTROL_STOP ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return 0;
  }
  return UpdateService(*h, [&](ImageService& s, DWORD& error) {
    if (s.state == SERVICE_STOPPED || s.state == SERVICE_STOP_PENDING) {
      error = ERROR_SERVICE_NOT_ACTIVE;
      Fill(s, status);
      return false;
    }
    // With stop_polls 2 the stop reports SERVICE_STOP_PENDING, the first query leaves 1 and still
    // reports pending, and the second reaches 0 and reports SERVICE_STOPPED. With 0 the service
    // stops at once.
    s.state = s.stop_polls == 0 ? SERVICE_STOPPED : SERVICE_STOP_PENDING;
    s.pending = s.stop_polls;
    Fill(s, status);
    return true;
  });
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  ScHandle* h = As(service, kServiceMagic);
  if (!h || !status || !(h->access & SERVICE_QUERY_STATUS)) {
    SetLastError(!h ? ERROR_INVALID_HANDLE : !status ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return 0;
  }
  // A query writes too, since the countdown lives in the image, so it fails when the image cannot
  // be stored.
  return UpdateService(*h, [&](ImageService& s, DWORD&) {
    if ((s.state == SERVICE_STOP_PENDING || s.state == SERVICE_START_PENDING) && s.pending != -1) {
      if (--s.pending <= 0) {
        s.pending = 0;
        s.state = s.state == SERVICE_STOP_PENDING ? SERVICE_STOPPED : SERVICE_RUNNING;
      }
    }
    Fill(s, status);
    return true;
  });
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
  ScHandle* h = As(service, kServiceMagic);
  if (!h || !(h->access & SERVICE_START)) {
    SetLastError(!h ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return 0;
  }
  // The counter rises for calls that pass the handle and access checks. With a fault of 2, calls 1
  // and 2 fail and call 3 goes on.
  if (++g_start_calls <= std::atoi(platform::win32::ImageFault("start_fail", "0").c_str())) {
    SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
    return 0;
  }
  return UpdateService(*h, [&](ImageService& s, DWORD& error) {
    // A service still in SERVICE_STOP_PENDING is refused here as well, so a restart has to poll
    // until it is stopped.
    if (s.state != SERVICE_STOPPED) {
      error = ERROR_SERVICE_ALREADY_RUNNING;
      return false;
    }
    s.state = s.start_polls == 0 ? SERVICE_RUNNING : SERVICE_START_PENDING;
    s.pending = s.start_polls;
    return true;
  });
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  ScHandle* h = As(handle, kManagerMagic);
  if (!h) h = As(handle, kServiceMagic);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  h->magic = 0;
  delete h;
  return 1;
}
