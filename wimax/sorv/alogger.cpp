/*
 * Writes log records to a dated file whose folder and severity switches come from the registry.
 * Init supplies the key that SetLogFile needs to find the folder, so it comes first. Starting a
 * record tests its switch, writes the header and marks this logger in thread-local state; chained
 * insertions write only while that mark names their logger.
 */
#include "wimax/sorv/alogger.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* SeverityWord(uint32_t severity) {
  switch (severity) {
    case LOG_SEVERITY_INFO: return "info";
    case LOG_SEVERITY_WARNING: return "warning";
    default: return "error";
  }
}

}  // namespace

ALogger::ALogger()
    : mComponent(nullptr), mRegistryKey(nullptr), mInfo(0), mWarn(0), mErr(0) {}

// One slot per thread serves all loggers: starting a record on a second logger ends the insertions
// of the first in that thread.
thread_local ALogger::RecordState ALogger::tRecord = {nullptr, 0};

ALogger::~ALogger() {
  // A later logger built at the same address would otherwise seem to have a record open in this
  // thread.
  if (tRecord.logger == this) tRecord.logger = nullptr;
}

void ALogger::Init(const char* registryKey) {
  mRegistryKey = registryKey;
  // Cleared first because a failed read leaves its output untouched.
  mInfo = mWarn = mErr = 0;
  ReadRegistryDword(HKEY_LOCAL_MACHINE, mRegistryKey, "Info", &mInfo);
  ReadRegistryDword(HKEY_LOCAL_MACHINE, mRegistryKey, "Warn", &mWarn);
  ReadRegistryDword(HKEY_LOCAL_MACHINE, mRegistryKey, "Err", &mErr);
}

void ALogger::SetLogFile(const char* fileName) { mLogFile = BuildLogFilePath(fileName); }

void ALogger::SetComponent(const char* name) { mComponent = name; }

std::string ALogger::BuildLogFilePath(const char* fileName) {
  if (!fileName || !*fileName) return std::string();
  std::string path, folder;
  if (ReadRegistryString(HKEY_LOCAL_MACHINE, mRegistryKey, "LogPath", &folder)) path = folder + "\\";
  SYSTEMTIME now;
  GetLocalTime(&now);
  // 5 March 2024 gives "03-05-24-". The date is taken once here, so the path does not change at
  // midnight.
  char date[16];
  std::snprintf(date, sizeof date, "%02u-%02u-%02u-", now.wMonth, now.wDay, now.wYear % 100u);
  return path + date + fileName;
}

bool ALogger::prvOpen(std::ofstream* out) const {
  return platform::win32::CrtOpenStream(out, mLogFile, std::ios::out | std::ios::app);
}

ALogger& ALogger::operator()(uint32_t severity, const char* function, uint32_t formatFlags) {
  tRecord.formatFlags = formatFlags;
  const bool on = (severity == LOG_SEVERITY_INFO && mInfo) || (severity == LOG_SEVERITY_WARNING && mWarn) ||
                  (severity == LOG_SEVERITY_ERROR && mErr);
  if (!on) {
    // Without this, the insertions of a switched-off record would be appended to the record before
    // it.
    if (tRecord.logger == this) tRecord.logger = nullptr;
    return *this;
  }
  if (!mLogFile.empty()) {
    std::ofstream out;
    if (prvOpen(&out)) {
      SYSTEMTIME now;
      GetLocalTime(&now);
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "[%02u/%02u/%02u - %02u:%02u:%02u] ", now.wMonth, now.wDay,
                    now.wYear % 100u, now.wHour, now.wMinute, now.wSecond);
      out << std::endl << stamp << SeverityWord(severity) << " - ";
      if (mComponent) out << mComponent << " - ";
      if (function) out << function << " - ";
    }
  }
  // Set even if the header could not be written, since each insertion opens the file by itself.
  tRecord.logger = this;
  return *this;
}

bool ReadRegistryDword(HKEY root, const char* subkeyName, const char* valueName, uint32_t* out) {
  if (!subkeyName || !valueName) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, subkeyName, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  uint8_t buf[4] = {0, 0, 0, 0};
  DWORD size = sizeof buf;
  const bool ok = RegQueryValueExA(key, valueName, nullptr, nullptr, buf, &size) == ERROR_SUCCESS;
  // The bytes are joined low first: 01 02 00 00 gives 513. A value longer than 4 bytes fails the
  // query, so `out` keeps its old content.
  if (ok) *out = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                 static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
  RegCloseKey(key);
  return ok;
}

bool ReadRegistryString(HKEY root, const char* subkeyName, const char* valueName, std::string* out) {
  if (!subkeyName || !valueName) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, subkeyName, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool ok = false;
  // The longest data length of the values under the key, so the buffer fits whichever one is asked
  // for.
  DWORD longest = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest, nullptr,
                       nullptr) == ERROR_SUCCESS) {
    std::vector<char> buf(longest);
    DWORD size = longest;
    if (RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(buf.data()), &size) ==
        ERROR_SUCCESS) {
      const size_t stored = std::min<size_t>(size, buf.size());
      const void* nul = stored ? std::memchr(buf.data(), '\0', stored) : nullptr;
      out->assign(buf.data(), nul ? static_cast<const char*>(nul) - buf.data() : stored);
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}
