// The engine's INI settings reader over the platform's profile strings.
#pragma once

#include <cstdint>

class IniFile {
 public:
  IniFile();
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Keeps a copy of `fileName` in place of the previous one.
  void SetFileName(const char* fileName);
  // The key's value read as an integer: "0x"/"0X" and hexadecimal digits (unsigned, 32
  // bits), otherwise as atoi reads it (blanks, a sign, digits; none give 0; out of range
  // gives the nearest int). `defaultValue` when the file, section or key is missing.
  int GetInt(const char* section, const char* key, int defaultValue);
  // A new 1024-byte buffer (release with delete[]) holding the value, cut to 1023
  // characters, or `defaultValue` (null: "") when the file, section or key is missing.
  char* GetString(const char* section, const char* key, const char* defaultValue);

 private:
  char* mFileName;
};
