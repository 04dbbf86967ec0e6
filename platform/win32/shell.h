// Shell folders, file search and deletion, full path names, Sleep on the virtual clock
// and console output, over the system image (C:\ is WIN32_SIM_ROOT).
#pragma once

#include "platform/win32/setupapi.h"
#include "platform/win32/win32.h"

using HWND = void*;

#define CSIDL_WINDOWS 0x0024
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define ERROR_NO_MORE_FILES 18u
#define INFINITE 0xFFFFFFFFu

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char16_t cFileName[MAX_PATH];
  char16_t cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// CSIDL_WINDOWS only: "C:\Windows" into `path` (MAX_PATH characters).
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
// Matches `pattern`'s last component ("*" and "?", without regard to case) in its
// directory. INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
// FALSE with ERROR_NO_MORE_FILES after the last match.
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);
BOOL DeleteFileW(LPCWSTR path);
// `name` made absolute against the current directory (the host's, when it lies under the
// root, else C:\), "." and ".." removed. Returns the length without the terminator, the
// size needed with it when `buffer_length` is short, 0 on failure.
DWORD GetFullPathNameW(LPCWSTR name, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part);
// Moves the virtual clock by `milliseconds`.
void Sleep(DWORD milliseconds);
// printf to standard output, where %S prints a wide (char16_t) string.
int ConsolePrintf(const char* format, ...);
