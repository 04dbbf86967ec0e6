/*
 * Opens devices by name through the I/O manager and hands out numeric handles for them.
 * CreateFileW turns a path into an object name, opens it and enters the file in g_handles, where
 * DeviceIoControl, CancelIoEx and CloseHandle find it again. g_m guards that table and the next
 * handle value, and is released before the I/O manager is called. Failures leave an NT status and
 * its Win32 error in thread-local variables.
 */
#include "platform/win32/win32.h"

#include "platform/win32/kevents.h"
#include "platform/win32/threads.h"

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_m;
std::map<HANDLE, FILE_OBJECT*> g_handles;
// Grows by 4 with each open and does not go back on close, so a stale handle is not found instead
// of reaching a newer file.
uintptr_t g_next_handle = 0x100;
thread_local DWORD t_last_error = 0;
thread_local NTSTATUS t_last_status = STATUS_SUCCESS;

// Keeps the pair in step: the Win32 error is derived from the status stored beside it.
void SetLast(NTSTATUS status) {
  t_last_status = status;
  t_last_error = RtlNtStatusToDosError(status);
}

// The pointer is used after the lock is released, so the handle must stay open until the caller's
// request has returned.
FILE_OBJECT* Lookup(HANDLE h) {
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_handles.find(h);
  return it == g_handles.end() ? nullptr : it->second;
}

// The object name a Win32 path stands for.
bool ObjectName(const std::u16string& path, std::u16string* name) {
  const std::u16string globalroot = u"\\\\?\\GLOBALROOT";
  if (path.compare(0, globalroot.size(), globalroot) == 0) {
    *name = path.substr(globalroot.size());
    return !name->empty();
  }
  if (path.compare(0, 4, u"\\\\.\\") == 0 || path.compare(0, 4, u"\\\\?\\") == 0) {
    // A prefix with nothing behind it names no object.
    if (path.size() == 4) return false;
    *name = u"\\Global??\\" + path.substr(4);
    return true;
  }
  return false;  // files on disks are not served here
}

}  // namespace

DWORD RtlNtStatusToDosError(NTSTATUS status) {
  // The cast lets the unsigned labels match error statuses whose top bit is set. The mapping
  // cannot be reversed: 0xC000000E and 0xC0000034 both give ERROR_FILE_NOT_FOUND, and
  // RtlGetLastNtStatus tells them apart. Unlisted statuses become ERROR_GEN_FAILURE.
  switch (static_cast<uint32_t>(status)) {
    case 0x00000000u: return ERROR_SUCCESS;
    case 0x00000103u: return ERROR_IO_PENDING;
    case 0x00000102u: return ERROR_TIMEOUT;
    case 0x80000005u: return ERROR_MORE_DATA;
    case 0x80000011u: return ERROR_BUSY;
    case 0x8000001Au: return ERROR_NO_MORE_ITEMS;
    case 0xC0000001u: return ERROR_GEN_FAILURE;
    case 0xC0000008u: return ERROR_INVALID_HANDLE;
    case 0xC0000005u: return ERROR_NOACCESS;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC000000Eu: return ERROR_FILE_NOT_FOUND;
    case 0xC0000010u: return ERROR_INVALID_FUNCTION;
    case 0xC0000017u: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000021u: return ERROR_COMMITMENT_LIMIT;
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000033u: return ERROR_INVALID_NAME;
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;
    case 0xC0000035u: return ERROR_ALREADY_EXISTS;
    case 0xC000003Au: return ERROR_PATH_NOT_FOUND;
    case 0xC000009Au: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC000009Du: return ERROR_DEVICE_NOT_CONNECTED;
    case 0xC00000A3u: return ERROR_NOT_READY;
    case 0xC00000BBu: return ERROR_NOT_SUPPORTED;
    case 0xC0000120u: return ERROR_OPERATION_ABORTED;
    case 0xC0000206u: return ERROR_INVALID_USER_BUFFER;
    case 0xC0000272u: return ERROR_NO_MATCH;
    case 0xC0000225u: return ERROR_NOT_FOUND;
    default: return ERROR_GEN_FAILURE;
  }
}

HANDLE CreateFileW(LPCWSTR name, DWORD /*desired_access*/, DWORD /*share_mode*/, LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD creation_disposition, DWORD /*flags_and_attributes*/, HANDLE /*template_file*/) {
  std::u16string object;
  // A null name and an ordinary disk path fail alike, before the disposition is looked at.
  if (!name || !ObjectName(name, &object)) {
    SetLast(STATUS_OBJECT_NAME_INVALID);
    return INVALID_HANDLE_VALUE;
  }
  if (creation_disposition != OPEN_EXISTING) {
    SetLast(STATUS_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  FILE_OBJECT* file = nullptr;
  const NTSTATUS st = platform::io::OpenFile(object, &file);
  if (!NT_SUCCESS(st)) {
    SetLast(st);
    return INVALID_HANDLE_VALUE;
  }
  // Taken after the open has finished, so a slow open does not hold up handle calls on other
  // threads.
  std::lock_guard<std::mutex> g(g_m);
  HANDLE h = reinterpret_cast<HANDLE>(g_next_handle);
  g_next_handle += 4;
  g_handles[h] = file;
  t_last_status = STATUS_SUCCESS;
  t_last_error = ERROR_SUCCESS;
  return h;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_length, LPVOID output, DWORD output_length,
                     LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
  // Cleared first, so the early failures below report 0 bytes.
  if (bytes_returned) *bytes_returned = 0;
  FILE_OBJECT* file = Lookup(device);
  if (!file || overlapped) {
    // A bad handle takes precedence over an overlapped request when both apply.
    SetLast(file ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE);
    return 0;
  }
  ULONG_PTR returned = 0;
  const NTSTATUS st = platform::io::DeviceControl(file, code, input, input_length, output, output_length, &returned);
  if (bytes_returned) *bytes_returned = static_cast<DWORD>(returned);
  SetLast(st);
  // STATUS_PENDING belongs to the success class, so it is excluded by name and returns FALSE with
  // ERROR_IO_PENDING. The byte count above is stored whatever the status.
  return NT_SUCCESS(st) && st != STATUS_PENDING ? 1 : 0;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED /*overlapped*/) {
  FILE_OBJECT* f = Lookup(file);
  if (!f) {
    SetLast(STATUS_INVALID_HANDLE);
    return 0;
  }
  // A count of 0 is a failure here; success leaves the thread's last error and status as they
  // were.
  if (platform::io::CancelPendingIrps(f) == 0) {
    t_last_status = STATUS_NOT_FOUND;
    t_last_error = ERROR_NOT_FOUND;
    return 0;
  }
  return 1;
}

BOOL CloseHandle(HANDLE object) {
  FILE_OBJECT* file = nullptr;
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_handles.find(object);
    if (it != g_handles.end()) {
      file = it->second;
      // Erasing under the lock means that of two threads closing the same handle, one gets the
      // file and CloseFile runs once.
      g_handles.erase(it);
    }
  }
  if (!file) {
    // Handles missing from g_handles are offered to events, then to threads and mutexes, before
    // being called invalid.
    if (platform::win32::detail::CloseEventHandle(object)) return 1;
    if (platform::win32::detail::CloseThreadOrMutexHandle(object)) return 1;
    SetLast(STATUS_INVALID_HANDLE);
    return 0;
  }
  platform::io::CloseFile(file);
  return 1;
}

DWORD GetLastError() { return t_last_error; }
// Leaves the NT status alone, so afterwards the two values may describe different calls.
void SetLastError(DWORD error) { t_last_error = error; }
NTSTATUS RtlGetLastNtStatus() { return t_last_status; }

namespace platform::win32 {
int OpenHandleCount() {
  std::lock_guard<std::mutex> g(g_m);
  // Covers the files opened by CreateFileW; event, thread and mutex handles are kept elsewhere.
  return static_cast<int>(g_handles.size());
}
}  // namespace platform::win32
