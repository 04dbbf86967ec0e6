// Win32 stand-in, first pieces: files opened by name over the I/O manager (CreateFileW,
// DeviceIoControl, CloseHandle, CancelIoEx), the thread's last error, and the calling
// process's account (SYSTEM, administrator or user) that the stand-ins share. Wide
// strings are char16_t.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"

using DWORD = uint32_t;
using BOOL = int32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_READY 21u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_NOACCESS 998u
#define ERROR_IO_PENDING 997u
#define ERROR_NO_SYSTEM_RESOURCES 1450u
#define ERROR_TIMEOUT 1460u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_BUSY 170u
#define ERROR_INVALID_USER_BUFFER 1784u
#define ERROR_COMMITMENT_LIMIT 1455u
#define ERROR_NOT_FOUND 1168u
#define ERROR_NO_MATCH 1169u

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Opens `name`: "\\.\X" is the link \Global??\X, "\\?\GLOBALROOT\Device\X" the device
// itself. Only OPEN_EXISTING is served for devices. INVALID_HANDLE_VALUE on failure
// (GetLastError, RtlGetLastNtStatus).
HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);
// Synchronous only (`overlapped` must be null): returns when the driver completed the
// request. TRUE for a status that is not an error (a warning such as
// STATUS_BUFFER_OVERFLOW sets the last error and returns FALSE, as the platform does);
// `*bytes_returned` is the request's information either way.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_length, LPVOID output, DWORD output_length,
                     LPDWORD bytes_returned, LPOVERLAPPED overlapped);
// Cancels the requests of the handle that are pending (all threads' when `overlapped` is null).
// FALSE with ERROR_NOT_FOUND when none was pending.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE object);
DWORD GetLastError();
void SetLastError(DWORD error);
// The NT status behind the thread's last error (the platform's ntdll export).
NTSTATUS RtlGetLastNtStatus();
// The Win32 error of an NT status.
DWORD RtlNtStatusToDosError(NTSTATUS status);

namespace platform::win32 {
using Account = platform::io::Account;
// The calling process's account, for every stand-in that checks one (SYSTEM at start).
inline void SetProcessAccount(Account account) { platform::io::SetProcessAccount(account); }
inline Account ProcessAccount() { return platform::io::ProcessAccount(); }
// Handles open now (for leak checks).
int OpenHandleCount();
}  // namespace platform::win32
