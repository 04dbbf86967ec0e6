/*
 * Reads INI settings as text through the Windows profile call and, for integers, parses that text
 * itself. Both getters first copy section and key into bounded buffers and use the file name held
 * by the object.
 */
#include "wimax/sorv/ini_file.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win32/profile.h"

namespace {

constexpr size_t kIniBufferSize = 1024;

char* CopyText(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

// `name` in a 1024-byte buffer (longer names are cut to 1023 characters).
void CopyName(const char* name, char (&buf)[kIniBufferSize]) {
  // Null becomes an empty name because the profile call takes a null section or key as a request
  // to list names.
  std::snprintf(buf, sizeof buf, "%s", name ? name : "");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int AtoiRule(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Stopping here keeps `v` far from overflow. 2147483648 still passes, so "-2147483648" comes
    // out exact and larger numbers are clamped below.
    if (v > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

IniFile::IniFile() : mFileName(CopyText(".\\demo.ini")) {}

IniFile::~IniFile() { delete[] mFileName; }

void IniFile::SetFileName(const char* fileName) {
  // Copied before the old name is freed, so a failed allocation leaves the object usable.
  char* copy = CopyText(fileName ? fileName : "");
  delete[] mFileName;
  mFileName = copy;
}

char* IniFile::GetString(const char* section, const char* key, const char* defaultValue) {
  char sectionBuf[kIniBufferSize], keyBuf[kIniBufferSize];
  CopyName(section, sectionBuf);
  CopyName(key, keyBuf);
  char* result = new char[kIniBufferSize];
  GetPrivateProfileStringA(sectionBuf, keyBuf, defaultValue, result, kIniBufferSize, mFileName);
  return result;
}

int IniFile::GetInt(const char* section, const char* key, int defaultValue) {
  char sectionBuf[kIniBufferSize], keyBuf[kIniBufferSize], def[32], value[kIniBufferSize];
  CopyName(section, sectionBuf);
  CopyName(key, keyBuf);
  // The default travels as text and is parsed like a stored value: -5 becomes "-5" and then -5
  // again.
  std::snprintf(def, sizeof def, "%d", defaultValue);
  GetPrivateProfileStringA(sectionBuf, keyBuf, def, value, kIniBufferSize, mFileName);
  if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    uint32_t v = 0;
    // "0x1F" gives 1 * 16 + 15 = 31. Beyond eight digits only the low 32 bits remain, and
    // "0xFFFFFFFF" returns -1.
    for (const char* p = value + 2; HexValue(*p) >= 0; ++p) v = v * 16 + static_cast<uint32_t>(HexValue(*p));
    return static_cast<int>(v);
  }
  return AtoiRule(value);
}
