// SetupAPI stand-in for INF files: INF_STYLE_WIN4 files ([Version] with a Windows
// signature), sections, lines, comma-separated fields, ";" comments, quoted strings and
// %key% replaced from [Strings], over the system image (C:\ is WIN32_SIM_ROOT).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32.h"

using UINT = uint32_t;
using PUINT = UINT*;
using HINF = void*;

#define INF_STYLE_OLDNT 0x00000001u
#define INF_STYLE_WIN4 0x00000002u
#define SPOST_NONE 0u
#define SPOST_PATH 1u
#define MAX_PATH 260u

#define ERROR_WRONG_INF_STYLE 0xE0000100u
#define ERROR_SECTION_NOT_FOUND 0xE0000101u
#define ERROR_LINE_NOT_FOUND 0xE0000102u
#define ERROR_FILE_EXISTS 80u

struct INFCONTEXT {
  PVOID Inf;
  PVOID CurrentInf;
  UINT Section;
  UINT Line;
};
using PINFCONTEXT = INFCONTEXT*;

// Opens and parses an INF. Only INF_STYLE_WIN4 is served. INVALID_HANDLE_VALUE on failure
// (GetLastError: ERROR_FILE_NOT_FOUND, ERROR_WRONG_INF_STYLE); `error_line` gets 0.
HINF SetupOpenInfFileW(LPCWSTR file_name, LPCWSTR inf_class, DWORD inf_style, PUINT error_line);
void SetupCloseInfFile(HINF inf);
// The first line of `section` (with key `key` when not null) into `context`. FALSE with
// ERROR_SECTION_NOT_FOUND or ERROR_LINE_NOT_FOUND.
BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, PINFCONTEXT context);
// Field `field_index` of the context's line (0 is the key) into `buffer` of `buffer_size`
// characters with its terminator; `*required_size` gets the characters needed. FALSE with
// ERROR_INVALID_PARAMETER for a field the line lacks, ERROR_INSUFFICIENT_BUFFER when short.
BOOL SetupGetStringFieldW(PINFCONTEXT context, DWORD field_index, LPWSTR buffer, DWORD buffer_size,
                          LPDWORD required_size);
// Copies the INF into C:\Windows\inf\ as oemN.inf with its precompiled oemN.pnf beside it
// (an identical copy already there is reused); the copy's full path goes to
// `destination` (`destination_size` characters), `*component` points at its file name.
BOOL SetupCopyOEMInfW(LPCWSTR source_inf, LPCWSTR media_location, DWORD media_type, DWORD copy_style,
                      LPWSTR destination, DWORD destination_size, LPDWORD required_size, LPWSTR* component);

namespace platform::win32 {

struct InfLine {
  std::u16string key;                 // empty when the line has no "="
  std::vector<std::u16string> fields;  // the values after "=" (or the whole line), substituted
};
struct InfSection {
  std::u16string name;
  std::vector<InfLine> lines;
};
struct InfFile {
  std::vector<InfSection> sections;  // sections of the same name merged, in first-seen order
  const InfSection* Find(const std::u16string& name) const;
};

// Parses INF text (UTF-16LE with its byte-order mark, else UTF-8 or ASCII). Never fails:
// what is not a line or section is skipped.
void ParseInf(std::string_view bytes, InfFile* inf);
// True for an INF_STYLE_WIN4 signature in [Version].
bool IsWin4Inf(const InfFile& inf);

}  // namespace platform::win32
