// Private-profile (INI) files, read by the platform's rules.
#pragma once

#include "platform/win32/win32.h"

using LPCSTR = const char*;
using LPSTR = char*;

// The value of `key` in `section` of `file`, or `default_value` (null: "", trailing
// blanks dropped) when the file, the section or the key does not exist. Sections and keys
// match without regard to case; blanks around names and values are trimmed, a value in a
// matching pair of quotes loses them; lines starting with ';' are comments; the first of
// two equal keys counts. At most `size` - 1 characters and a terminator are written;
// returns the characters written without it. A file name without a path lies in the
// Windows directory, one with a relative path in the current directory. A null section or
// key (the platform's name lists) is not served here: the default comes back.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR returned, DWORD size,
                               LPCSTR file);
