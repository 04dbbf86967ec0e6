/*
 * Keeps a registry tree under HKEY_LOCAL_MACHINE in memory and answers the Win32 read calls from
 * it. The tree is a flat map from lower-cased full path to values, so subkeys are found by path
 * prefix. The platform::win32 functions fill it, directly or from .reg text, and callers then
 * open, query and close keys. An opened HKEY is the address of an OpenKey holding path and access
 * rights, valid while it is in g_open. One mutex guards both the map and the handle set.
 */
#include "platform/win32/registry.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace {

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};
struct Key {
  std::map<std::string, Value> values;  // by lower-cased name
};
// Holds a path, not a pointer to the Key, so a handle that outlives RegistryReset gets
// ERROR_FILE_NOT_FOUND from a query instead of touching a freed entry.
struct OpenKey {
  std::string path;  // lower-cased, "" is HKEY_LOCAL_MACHINE
  REGSAM access;
};

// Not recursive: a function that holds it must not call another that takes it. RegistrySetValue
// therefore uses CreateLocked, which expects the lock held, and not RegistryCreateKey.
std::mutex g_m;
std::map<std::string, Key> g_keys;  // by lower-cased path
std::set<OpenKey*> g_open;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "a\\b\" -> "a\b": empty components dropped, case folded.
std::string Normalise(const std::string& path) {
  std::string out, part;
  auto flush = [&] {
    if (part.empty()) return;
    if (!out.empty()) out += '\\';
    out += Lower(part);
    part.clear();
  };
  for (char c : path) {
    if (c == '\\') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return out;
}

void CreateLocked(const std::string& norm) {
  g_keys[""];
  // Enters each ancestor as well as the key: "a\b" adds "a" at i = 1 and "a\b" at i = 3. The
  // values of keys that already exist are left alone.
  for (size_t i = 0; i <= norm.size(); ++i)
    if (i == norm.size() || norm[i] == '\\') g_keys[norm.substr(0, i)];
}

// The tree path an HKEY stands for; false for an unknown handle.
bool BasePath(HKEY key, std::string* path, REGSAM* access) {
  if (key == HKEY_LOCAL_MACHINE) {
    *path = "";
    *access = KEY_ALL_ACCESS;
    return true;
  }
  auto* open = reinterpret_cast<OpenKey*>(key);
  // Looks the address up before reading through it, so an unknown handle is turned away without
  // being dereferenced.
  if (!g_open.count(open)) return false;
  *path = open->path;
  *access = open->access;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// A quoted .reg string starting at s[*i] == '"'; \\ and \" are escapes.
bool ReadQuoted(const std::string& s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  out->clear();
  // A backslash makes the next character literal, whichever it is. The text "a\"b"=1 gives a"b and
  // leaves *i at 6, the equals sign; *i stays put when the closing quote is missing.
  for (size_t j = *i + 1; j < s.size(); ++j) {
    if (s[j] == '\\' && j + 1 < s.size()) {
      *out += s[++j];
    } else if (s[j] == '"') {
      *i = j + 1;
      return true;
    } else {
      *out += s[j];
    }
  }
  return false;
}

// A byte needs exactly two digits: "01,ff" gives 1 and 255, while "1,ff" fails. An empty list and
// a single comma after the last byte are accepted.
bool ReadHexList(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == ',') {
      if (digits.size() != 2) return false;
      out->push_back(static_cast<uint8_t>(HexDigit(digits[0]) * 16 + HexDigit(digits[1])));
      digits.clear();
    } else if (HexDigit(c) >= 0) {
      digits += c;
      if (digits.size() > 2) return false;
    } else {
      return false;
    }
  }
  if (digits.size() == 2) {
    out->push_back(static_cast<uint8_t>(HexDigit(digits[0]) * 16 + HexDigit(digits[1])));
  } else if (!digits.empty()) {
    return false;
  }
  return true;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(g_m);
  std::string base;
  REGSAM base_access;
  if (!BasePath(key, &base, &base_access)) return ERROR_INVALID_HANDLE;
  std::string path = base;
  const std::string rel = subkey ? Normalise(subkey) : std::string();
  if (!rel.empty()) path = path.empty() ? rel : path + "\\" + rel;
  // The root can be opened even while the tree is empty. The desired access is stored without a
  // check here and tested by RegQueryValueExA.
  if (!path.empty() && !g_keys.count(path)) return ERROR_FILE_NOT_FOUND;
  auto* open = new OpenKey{path, desired};
  g_open.insert(open);
  *result = reinterpret_cast<HKEY>(open);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                         LPDWORD data_length) {
  std::lock_guard<std::mutex> g(g_m);
  std::string path;
  REGSAM access;
  if (!BasePath(key, &path, &access)) return ERROR_INVALID_HANDLE;
  if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !data_length) return ERROR_INVALID_PARAMETER;
  auto k = g_keys.find(path);
  if (k == g_keys.end()) return ERROR_FILE_NOT_FOUND;
  auto v = k->second.values.find(Lower(name ? name : ""));
  if (v == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
  const DWORD size = static_cast<DWORD>(v->second.data.size());
  if (type) *type = v->second.type;
  if (!data) {
    if (data_length) *data_length = size;
    return ERROR_SUCCESS;
  }
  // Too small a buffer is left untouched but the caller learns the size needed: three stored bytes
  // and room for two give ERROR_MORE_DATA with *data_length 3. With null data the same size comes
  // with ERROR_SUCCESS.
  if (*data_length < size) {
    *data_length = size;
    return ERROR_MORE_DATA;
  }
  if (size) std::memcpy(data, v->second.data.data(), size);
  *data_length = size;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_length, LPDWORD /*reserved*/, LPDWORD subkeys,
                         LPDWORD max_subkey_length, LPDWORD max_class_length, LPDWORD values,
                         LPDWORD max_value_name_length, LPDWORD max_value_length, LPDWORD security_descriptor_length,
                         PFILETIME last_write_time) {
  std::lock_guard<std::mutex> g(g_m);
  std::string path;
  REGSAM access;
  if (!BasePath(key, &path, &access)) return ERROR_INVALID_HANDLE;
  auto k = g_keys.find(path);
  if (k == g_keys.end()) return ERROR_FILE_NOT_FOUND;
  DWORD n_sub = 0, max_sub = 0, n_val = 0, max_name = 0, max_data = 0;
  const std::string prefix = path.empty() ? "" : path + "\\";
  for (const auto& [p, _] : g_keys) {
    if (p.empty() || p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = p.substr(prefix.size());
    // What is left after the prefix must be a single name. For the key "a", the path "a\b" counts,
    // "a\b\c" lies deeper and is skipped, and "ab" has already failed the prefix "a\".
    if (rest.find('\\') != std::string::npos) continue;
    ++n_sub;
    max_sub = std::max<DWORD>(max_sub, static_cast<DWORD>(rest.size()));
  }
  for (const auto& [_, v] : k->second.values) {
    ++n_val;
    max_name = std::max<DWORD>(max_name, static_cast<DWORD>(v.name.size()));
    max_data = std::max<DWORD>(max_data, static_cast<DWORD>(v.data.size()));
  }
  if (class_name && class_length && *class_length) class_name[0] = '\0';
  if (class_length) *class_length = 0;
  if (subkeys) *subkeys = n_sub;
  if (max_subkey_length) *max_subkey_length = max_sub;
  if (max_class_length) *max_class_length = 0;
  if (values) *values = n_val;
  if (max_value_name_length) *max_value_name_length = max_name;
  if (max_value_length) *max_value_length = max_data;
  if (security_descriptor_length) *security_descriptor_length = 0;
  if (last_write_time) std::memset(last_write_time, 0, 8);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(g_m);
  auto* open = reinterpret_cast<OpenKey*>(key);
  // Erasing first proves that the handle is known; an unknown one returns ERROR_INVALID_HANDLE and
  // is not deleted.
  if (!g_open.erase(open)) return ERROR_INVALID_HANDLE;
  delete open;
  return ERROR_SUCCESS;
}

namespace platform::win32 {

void RegistryReset() {
  std::lock_guard<std::mutex> g(g_m);
  // Open handles stay in g_open: they must still be closed, and they work again once their path is
  // created anew.
  g_keys.clear();
}

void RegistryCreateKey(const std::string& key) {
  std::lock_guard<std::mutex> g(g_m);
  CreateLocked(Normalise(key));
}

void RegistrySetValue(const std::string& key, const std::string& name, DWORD type, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> g(g_m);
  const std::string norm = Normalise(key);
  CreateLocked(norm);
  g_keys[norm].values[Lower(name)] = Value{name, type, data};
}

void RegistrySetDword(const std::string& key, const std::string& name, DWORD value) {
  RegistrySetValue(key, name, REG_DWORD,
                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)});
}

void RegistrySetString(const std::string& key, const std::string& name, const std::string& value) {
  std::vector<uint8_t> bytes(value.begin(), value.end());
  // The terminator is part of the stored size, so "ab" counts as 3 bytes for RegQueryValueExA.
  bytes.push_back(0);
  RegistrySetValue(key, name, REG_SZ, bytes);
}

// Applies entries as it parses them, so when a bad line makes it return false, those before it are
// already in the tree. Values under roots other than HKEY_LOCAL_MACHINE, or before the first
// section, are checked for syntax but not stored.
bool RegistryLoadText(const std::string& text) {
  std::istringstream in(text);
  std::string raw, line;
  bool in_hklm = false;
  std::string key;
  while (std::getline(in, raw)) {
    line += Trim(raw);
    if (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos && line[0] != '[') {
      line.pop_back();  // a hex list continues on the next line
      continue;
    }
    const std::string l = line;
    line.clear();
    if (l.empty() || l[0] == ';' || l == "REGEDIT4" || l.rfind("Windows Registry Editor", 0) == 0) continue;
    if (l[0] == '[') {
      if (l.back() != ']') return false;
      const std::string inner = l.substr(1, l.size() - 2);
      const std::string lower = Lower(inner);
      in_hklm = false;
      for (const char* root : {"hkey_local_machine", "hklm"}) {
        const std::string r = root;
        if (lower == r || lower.rfind(r + "\\", 0) == 0) {
          in_hklm = true;
          key = lower == r ? "" : inner.substr(r.size() + 1);
        }
      }
      if (in_hklm) RegistryCreateKey(key);
      continue;
    }
    std::string name;
    size_t i = 0;
    if (l[0] == '@') {
      // The sign stands for the key's default value, stored under the empty name that
      // RegQueryValueExA also uses for a null name.
      i = 1;
    } else if (!ReadQuoted(l, &i, &name)) {
      return false;
    }
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    if (i >= l.size() || l[i] != '=') return false;
    const std::string v = Trim(l.substr(i + 1));
    DWORD type;
    std::vector<uint8_t> data;
    if (!v.empty() && v[0] == '"') {
      size_t j = 0;
      std::string s;
      if (!ReadQuoted(v, &j, &s)) return false;
      type = REG_SZ;
      data.assign(s.begin(), s.end());
      data.push_back(0);
    } else if (Lower(v).rfind("dword:", 0) == 0) {
      const std::string d = v.substr(6);
      // Eight hexadecimal digits fill the 32 bits of x, so the limit rules out overflow.
      // "dword:10" gives 16.
      if (d.empty() || d.size() > 8) return false;
      DWORD x = 0;
      for (char c : d) {
        if (HexDigit(c) < 0) return false;
        x = x * 16 + static_cast<DWORD>(HexDigit(c));
      }
      type = REG_DWORD;
      data = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
              static_cast<uint8_t>(x >> 24)};
    } else if (Lower(v).rfind("hex:", 0) == 0) {
      type = REG_BINARY;
      if (!ReadHexList(v.substr(4), &data)) return false;
    } else if (Lower(v).rfind("hex(", 0) == 0) {
      const size_t close = v.find("):");
      // The type's digits start at 4: "hex(7):" closes at 5 and gives type 7. Closing at 4 means
      // no digits, and past 12 means more than the eight that fit.
      if (close == std::string::npos || close == 4 || close > 12) return false;
      DWORD t = 0;
      for (size_t k = 4; k < close; ++k) {
        if (HexDigit(v[k]) < 0) return false;
        t = t * 16 + static_cast<DWORD>(HexDigit(v[k]));
      }
      type = t;
      if (!ReadHexList(v.substr(close + 2), &data)) return false;
    } else {
      return false;
    }
    if (in_hklm) RegistrySetValue(key, name, type, data);
  }
  return true;
}

bool RegistryLoadFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return RegistryLoadText(ss.str());
}

int OpenKeyCount() {
  std::lock_guard<std::mutex> g(g_m);
  // HKEY_LOCAL_MACHINE itself is not counted, as the predefined handle is not entered in g_open.
  return static_cast<int>(g_open.size());
}

}  // namespace platform::win32
