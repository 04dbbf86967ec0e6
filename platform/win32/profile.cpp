/*
 * Reads one value from an INI file per call, keeping no file contents between calls.
 * GetPrivateProfileStringA maps the profile name to a host file, loads the text whole and lets
 * Lookup scan it line by line for the section and key. The last error tells a found value from the
 * default: ERROR_SUCCESS for the first, ERROR_FILE_NOT_FOUND for the second.
 */
#include "platform/win32/profile.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32/usermode.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The host file a profile name stands for.
bool ProfilePath(const std::string& name, std::string* host) {
  if (name.find('\\') == std::string::npos && name.find('/') == std::string::npos)
    return platform::win32::HostFilePath("C:\\Windows\\" + name, host);
  return platform::win32::HostFilePath(name, host);
}

bool Lookup(const std::string& text, const std::string& section, const std::string& key, std::string* value) {
  std::istringstream in(text);
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    const std::string l = Trim(line);
    if (l.empty() || l[0] == ';') continue;
    if (l[0] == '[') {
      const size_t close = l.find(']');
      if (in_section) return false;  // the first section of that name is the one read
      // In "[Net]" the bracket closes at 4, so substr(1, 3) is the name. A header without a
      // closing bracket opens no section, and its keys are skipped.
      in_section = close != std::string::npos && EqualNoCase(Trim(l.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    const size_t eq = l.find('=');
    if (eq == std::string::npos || !EqualNoCase(Trim(l.substr(0, eq)), key)) continue;
    std::string v = Trim(l.substr(eq + 1));
    // Trimming came before this, so blanks inside the quotes survive. The length test keeps a lone
    // quote character from counting as a pair.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    *value = v;
    return true;
  }
  return false;
}

DWORD CopyOut(const std::string& s, LPSTR out, DWORD size) {
  // Without this test, size - 1 would wrap round to a huge length when size is 0.
  if (!out || size == 0) return 0;
  // One byte is kept for the terminator: "hello" with size 4 is cut to "hel" and 3 is returned.
  const size_t n = std::min<size_t>(s.size(), size - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR returned, DWORD size,
                               LPCSTR file) {
  std::string def = default_value ? default_value : "";
  while (!def.empty() && Blank(def.back())) def.pop_back();
  std::string host, value;
  if (!section || !key || !file || !ProfilePath(file, &host)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyOut(def, returned, size);
  }
  std::ifstream in(host, std::ios::binary);
  if (!in) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyOut(def, returned, size);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (!Lookup(ss.str(), section, key, &value)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyOut(def, returned, size);
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(value, returned, size);
}
