// The utility library's file logger and its two registry readers. A record is started
// with operator() and continued with chained operator<< insertions; every piece opens
// the log file for appending, writes and closes it, so nothing is buffered between
// pieces. Which severities are written is switched by DWORD values "Info", "Warn" and
// "Err" under HKEY_LOCAL_MACHINE\<registry key>; its "LogPath" names the folder.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>

#include "platform/win32/registry.h"
#include "platform/win32/usermode.h"

// Severities of a record.
constexpr uint32_t LOG_SEVERITY_INFO = 0;
constexpr uint32_t LOG_SEVERITY_WARNING = 1;
constexpr uint32_t LOG_SEVERITY_ERROR = 2;
// The stream format flags every caller passes: decimal, right adjustment, show base.
constexpr uint32_t LOG_FORMAT_DEFAULT =
    static_cast<uint32_t>(std::ios_base::dec | std::ios_base::right | std::ios_base::showbase);

class ALogger {
 public:
  ALogger();
  ~ALogger();
  ALogger(const ALogger&) = delete;
  ALogger& operator=(const ALogger&) = delete;

  // Keeps the key pointer (not copied: it must outlive the logger) and reads the three
  // switches under it; a missing key or value leaves its switch off. No lock.
  void Init(const char* registryKey);
  // The dated path of `fileName` (see BuildLogFilePath); an empty name: nothing is ever
  // written. Needs Init first.
  void SetLogFile(const char* fileName);
  // Keeps the pointer (not copied); null drops the component from the header.
  void SetComponent(const char* name);
  // "<LogPath>\MM-DD-YY-<fileName>" with today's local date, or without the folder when
  // no LogPath is set; empty for an empty name.
  std::string BuildLogFilePath(const char* fileName);

  // Starts a record: when the severity is switched on, writes a line end and the header
  // "[MM/DD/YY - HH:MM:SS] <severity> - <component> - <function> - " (a null component
  // or function drops its part) and lets the insertions that follow be written.
  ALogger& operator()(uint32_t severity, const char* function, uint32_t formatFlags);
  // Appends one value, formatted as a standard output stream formats it, to a record
  // whose severity is on; otherwise only tests the flag.
  template <typename T>
  ALogger& operator<<(const T& value) {
    if (!prvLineActive() || mLogFile.empty()) return *this;
    std::ofstream out;
    if (prvOpen(&out)) {
      out.flags(static_cast<std::ios_base::fmtflags>(tRecord.formatFlags));
      out << value;
    }
    return *this;
  }

 private:
  bool prvOpen(std::ofstream* out) const;

  std::string mLogFile;
  const char* mComponent;
  const char* mRegistryKey;
  uint32_t mInfo;
  uint32_t mWarn;
  uint32_t mErr;
  // The record being written belongs to the thread that started it: one logger is
  // shared by the engine's client, transport and listener threads.
  struct RecordState {
    const ALogger* logger;
    uint32_t formatFlags;
  };
  static thread_local RecordState tRecord;
  bool prvLineActive() const { return tRecord.logger == this; }
};

// The value `valueName` of `root`\`subkeyName` read, whatever its type, into 4 bytes
// (a shorter value fills the low bytes, the rest zero). True when read; `out` is then set.
bool ReadRegistryDword(HKEY root, const char* subkeyName, const char* valueName, uint32_t* out);
// The value read as text: up to its first NUL or its stored length, whichever comes
// first (a value without a terminator is never read past its bytes). True when read.
bool ReadRegistryString(HKEY root, const char* subkeyName, const char* valueName, std::string* out);
