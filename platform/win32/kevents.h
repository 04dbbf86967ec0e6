// Named kernel events shared between processes, their security descriptors (an SDDL
// subset) checked against the calling process's account on every open, and the socket
// library's start-up and clean-up. A named event is a POSIX shared-memory object per
// name and image (WIN32_SIM_ROOT), removed with its last handle in any process.
#pragma once

#include "platform/win32/win32.h"

using LPCSTR = const char*;
using PSECURITY_DESCRIPTOR = void*;
using HLOCAL = void*;
using SECURITY_INFORMATION = DWORD;
using PULONG = uint32_t*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};

#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define GENERIC_ALL 0x10000000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SDDL_REVISION_1 1u

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// Parses "D:" followed by "(A;;rights;;;sid)" entries: rights GA or a number, sid SY,
// BA, BU, AU or WD. Free the descriptor with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size);
HLOCAL LocalFree(HLOCAL mem);

// Creates the event, or opens an existing one asking EVENT_ALL_ACCESS (ERROR_ALREADY_EXISTS
// then). Without a descriptor the event grants its creator's account, SYSTEM and the
// administrators full control. Null with ERROR_ACCESS_DENIED when the existing event's
// DACL refuses the caller.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name);
// Opens an existing event with `access`. Null with ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED.
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);   // needs EVENT_MODIFY_STATE
BOOL ResetEvent(HANDLE event); // needs EVENT_MODIFY_STATE
// Releases the threads waiting now and leaves the event not signalled.
BOOL PulseEvent(HANDLE event);
// Needs SYNCHRONIZE. A wait with a time-out other than 0 or INFINITE is bounded by the
// host clock: another process sets the event, not this process's virtual clock.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Replaces the event's DACL; needs WRITE_DAC on the handle.
BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;
#define MAKEWORD(low, high) static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8))
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093

// 0, or the injected error (InjectWsaStartupFailure, or the image's fault "wsastartup").
int WSAStartup(WORD version, LPWSADATA data);
// 0, or WSANOTINITIALISED without a matching start-up.
int WSACleanup();

namespace platform::win32 {
// Event handles this process holds.
int EventHandleCount();
// Start-ups not yet cleaned up.
int WsaStartupCount();
// Makes WSAStartup fail with `error` (0 to stop).
void InjectWsaStartupFailure(int error);
namespace detail {
// CloseHandle's path for event handles; false when `h` is not one.
bool CloseEventHandle(HANDLE h);
}  // namespace detail
}  // namespace platform::win32
