// Registry stand-in: one HKEY_LOCAL_MACHINE tree per process that a test fills value by
// value or loads from a .reg file (REGEDIT4 / version 5.00 text). Key and value names
// are compared without regard to case; values keep their type and their bytes exactly
// as stored (a REG_SZ need not carry its terminator).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LONG = int32_t;
using LSTATUS = LONG;
using REGSAM = DWORD;
using LPCSTR = const char*;
using LPSTR = char*;
using LPBYTE = BYTE*;
struct FILETIME;
using PFILETIME = FILETIME*;

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000002))))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x00020019u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Opens `subkey` (null or empty: the key itself) of HKEY_LOCAL_MACHINE or of an open key.
// ERROR_FILE_NOT_FOUND when it does not exist, ERROR_INVALID_HANDLE for an unknown root.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD options, REGSAM desired, PHKEY result);
// Any type into the caller's buffer. Without a buffer only the size is told; a buffer
// shorter than the data gets nothing and ERROR_MORE_DATA with the size needed. Needs
// KEY_QUERY_VALUE. A null or empty name is the key's default value.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_length);
// Counts and longest lengths of the key's direct subkeys and values (names in
// characters, data in bytes); the class is always empty and the time zero. Every out
// argument may be null.
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_length, LPDWORD reserved, LPDWORD subkeys,
                         LPDWORD max_subkey_length, LPDWORD max_class_length, LPDWORD values,
                         LPDWORD max_value_name_length, LPDWORD max_value_length, LPDWORD security_descriptor_length,
                         PFILETIME last_write_time);
LSTATUS RegCloseKey(HKEY key);

namespace platform::win32 {
// Empties the tree (open keys stay valid handles to keys that no longer exist).
void RegistryReset();
// Stores a value under HKEY_LOCAL_MACHINE\`key` ("Software\Sorv\ALogger"), creating the
// key and its parents.
void RegistrySetValue(const std::string& key, const std::string& name, DWORD type, const std::vector<uint8_t>& data);
void RegistrySetDword(const std::string& key, const std::string& name, DWORD value);
// A REG_SZ with its terminator.
void RegistrySetString(const std::string& key, const std::string& name, const std::string& value);
// Creates the key (and its parents) with no values.
void RegistryCreateKey(const std::string& key);
// Loads .reg text: "[HKEY_LOCAL_MACHINE\path]" (or HKLM) sections with "name"="text",
// @=..., dword:xxxxxxxx, hex:aa,bb and hex(t):aa,bb values, ';' comments and '\' line
// continuations; other roots are skipped. False on a line it cannot read (the lines
// before it are kept).
bool RegistryLoadText(const std::string& text);
bool RegistryLoadFile(const std::string& host_path);
// Keys this process holds open (for leak checks).
int OpenKeyCount();
}  // namespace platform::win32
