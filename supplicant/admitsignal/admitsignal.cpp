#include "supplicant/admitsignal/admitsignal.h"

#include <mutex>

#include "platform/win32/kevents.h"
#include "supplicant/admitsignal/admitsignal_internal.h"

namespace {

std::mutex g_lock;
HANDLE g_event = nullptr;  // kept for the process's life once created or opened

// The event's handle, created or opened on first use. Null on failure.
HANDLE prvAeiEvent() {
  if (g_event) return g_event;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kAeiEventSddl, SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, 1};
  HANDLE h = CreateEventA(&sa, 1, 0, kAeiEventName);
  // Create opens an existing event asking full access; an event made by an
  // administrator refuses that to a user, who may still open it for setting.
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenEventA(EVENT_MODIFY_STATE, 1, kAeiEventName);
  LocalFree(sd);
  g_event = h;
  return h;
}

}  // namespace

extern "C" uint32_t AEI_CDECL AEIEvent(uint32_t flags, int32_t command) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 0), &wsa) != 0) return kAeiBadCommand;
  uint32_t result = kAeiBadCommand;
  if (command == 1) {
    result = kAeiNoEvent;
    if (flags & kAeiEventBits) {
      std::lock_guard<std::mutex> g(g_lock);
      HANDLE h = prvAeiEvent();
      if (h && SetEvent(h)) result = kAeiSet;
    }
  }
  WSACleanup();
  return result;
}

void prvAeiCloseEvent() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_event) CloseHandle(g_event);
  g_event = nullptr;
}
