// User-mode process services: critical sections, libraries loaded by name with their
// DllMain, the local date and time on the virtual clock, and the C runtime's file
// streams over Windows paths.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/win32/win32.h"

using LPCSTR = const char*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = void (*)();

#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// ---- Critical sections ---------------------------------------------------------------
// Recursive for the owning thread, as the platform's.
struct CRITICAL_SECTION {
  void* impl;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
// The section must not be owned.
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// ---- Libraries -------------------------------------------------------------------------
// "X.dll" is the shared object libX.so. A bare name is searched in the program's own
// directory, then in the system directory (C:\Windows\System32 of the system image);
// never in the current directory. A name with a path is that file. A library loaded
// again gives the same module, counted. Null with ERROR_MOD_NOT_FOUND when not found or
// not loadable. The module is the library's base address, as the platform's is.
HMODULE LoadLibraryA(LPCSTR name);
// Null with ERROR_PROC_NOT_FOUND for a missing entry, ERROR_INVALID_HANDLE for a module
// LoadLibraryA did not give.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Drops one count; the library goes when its last count and every link to it are gone.
BOOL FreeLibrary(HMODULE module);

// A library's entry point, run as its constructor (DLL_PROCESS_ATTACH) and destructor
// (DLL_PROCESS_DETACH) with the library's own module. The attach's result is not
// looked at (a library's constructor cannot refuse the load).
#define WIN32_DLL_ENTRY(fn)                                                                   \
  __attribute__((constructor)) static void Win32DllAttach_() {                                \
    fn(platform::win32::ModuleOf(reinterpret_cast<const void*>(&Win32DllAttach_)), DLL_PROCESS_ATTACH, nullptr); \
  }                                                                                           \
  __attribute__((destructor)) static void Win32DllDetach_() {                                 \
    fn(platform::win32::ModuleOf(reinterpret_cast<const void*>(&Win32DllAttach_)), DLL_PROCESS_DETACH, nullptr); \
  }

// ---- Local time --------------------------------------------------------------------------
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
// The virtual clock's system time moved by the local-time offset (UTC unless a test set
// a start, below).
void GetLocalTime(LPSYSTEMTIME time);

namespace platform::win32 {
// The module whose code holds `address` (the main program's for a static library).
inline HMODULE ModuleOf(const void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) ? reinterpret_cast<HMODULE>(info.dli_fbase) : nullptr;
}
// LoadLibraryA counts held now.
int LoadedModuleCount();
// Local time at virtual clock 0 (the day and time fields; the weekday is computed). Reset
// by RestoreLocalTime to the system time.
void SetLocalTimeAtStart(const SYSTEMTIME& start);
void RestoreLocalTime();

// The C runtime's fopen/ofstream over a Windows path: "C:\..." lies in the system image,
// a relative path in the current directory ("\" read as "/"). Every open counts, for the
// callers that must prove they touch no file.
bool HostFilePath(const std::string& windows_path, std::string* host);
bool CrtOpenStream(std::ofstream* out, const std::string& windows_path, std::ios::openmode mode);
uint64_t CrtFileOpenCount();
}  // namespace platform::win32
