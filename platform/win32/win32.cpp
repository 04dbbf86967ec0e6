#include "platform/win32/win32.h"

HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) { return INVALID_HANDLE_VALUE; }
BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { return 0; }
BOOL CancelIoEx(HANDLE, LPOVERLAPPED) { return 0; }
BOOL CloseHandle(HANDLE) { return 0; }
DWORD GetLastError() { return 0; }
void SetLastError(DWORD) {}
NTSTATUS RtlGetLastNtStatus() { return STATUS_SUCCESS; }
DWORD RtlNtStatusToDosError(NTSTATUS) { return 0; }
namespace platform::win32 {
int OpenHandleCount() { return 0; }
}  // namespace platform::win32
