// The file logger: switches, dated paths, record headers, insertion formats, pieces that
// survive a killed process, and the registry readers under it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "wimax/sorv/alogger.h"

namespace fs = std::filesystem;

namespace {

// The logger tests fill a simulated registry, run an ALogger under a simulated clock and compare
// the log file's text exactly; the last test calls the registry readers directly. Switches has to
// come before Open, because Open hands the key to Init. The fixture ties the parts together: its
// fixed date appears both in the file name that Logged reads and in the expected record headers,
// and its temporary root stands in for the Windows drive.
constexpr const char* kKey = "Software\\Sorv\\ALogger";

class ALoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::win32::RegistryReset();
    // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/alogger-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Logs");
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
    // The third field is the day of the week, so this is 14 June 2009, 13:05:22, and the 0 is not
    // a day of the month.
    platform::win32::SetLocalTimeAtStart(SYSTEMTIME{2009, 6, 0, 14, 13, 5, 22, 0});
  }
  void TearDown() override {
    // Catches a registry key that a logger or reader opened during the test and did not close.
    EXPECT_EQ(platform::win32::OpenKeyCount(), 0);
    platform::win32::RestoreLocalTime();
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  void Switches(uint32_t info, uint32_t warn, uint32_t err) {
    platform::win32::RegistrySetDword(kKey, "Info", info);
    platform::win32::RegistrySetDword(kKey, "Warn", warn);
    platform::win32::RegistrySetDword(kKey, "Err", err);
    platform::win32::RegistrySetString(kKey, "LogPath", "C:\\Logs");
  }
  void Open(ALogger* log, const char* component = "SorvEngine") {
    log->Init(kKey);
    log->SetLogFile("Sorv.logs");
    log->SetComponent(component);
  }
  // Reads only the file dated 14 June. A missing file gives an empty string, so a comparison with
  // expected text fails instead of stopping the test.
  std::string Logged() {
    std::stringstream ss;
    ss << std::ifstream(root_ / "Logs" / "06-14-09-Sorv.logs").rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(ALoggerTest, DatedFileAndRecordHeader) {
  Switches(1, 1, 1);
  ALogger log;
  Open(&log);
  EXPECT_EQ(log.BuildLogFilePath("Sorv.logs"), "C:\\Logs\\06-14-09-Sorv.logs");
  log(LOG_SEVERITY_INFO, "init", LOG_FORMAT_DEFAULT) << "Kvapi.dll loaded" << " \n";
  // Two seconds on the simulated clock move the second header from 13:05:22 to 13:05:24: the time
  // is taken per record, unlike the date in the file name.
  sched::AdvanceMs(2000);
  log(LOG_SEVERITY_ERROR, "SorvInit", LOG_FORMAT_DEFAULT) << "status " << 7 << "\n";
  EXPECT_EQ(Logged(),
            "\n[06/14/09 - 13:05:22] info - SorvEngine - init - Kvapi.dll loaded \n"
            "\n[06/14/09 - 13:05:24] error - SorvEngine - SorvInit - status 7\n");
  // The date is fixed when the file is set: past midnight the old day's file goes on.
  sched::AdvanceBy(sched::kTicksPerSecond * 86400);
  // With a null function name the header leaves that part out together with its dash.
  log(LOG_SEVERITY_INFO, nullptr, LOG_FORMAT_DEFAULT) << "late";
  EXPECT_NE(Logged().find("[06/15/09 - 13:05:24] info - SorvEngine - late"), std::string::npos);
  // Setting the file again takes the current date, so the prefix moves on to 06-15-09 for any name
  // passed in.
  log.SetLogFile("Sorv.logs");
  EXPECT_EQ(log.BuildLogFilePath("x"), "C:\\Logs\\06-15-09-x");
}

TEST_F(ALoggerTest, SwitchedSeveritiesOnly) {
  Switches(0, 1, 0);
  ALogger log;
  Open(&log);
  // Counted after Open, so that only the three records below could raise it.
  const uint64_t opens = platform::win32::CrtFileOpenCount();
  log(LOG_SEVERITY_INFO, "f", LOG_FORMAT_DEFAULT) << "info text" << 1;
  log(3, "f", LOG_FORMAT_DEFAULT) << "severity three";
  log(LOG_SEVERITY_ERROR, "f", LOG_FORMAT_DEFAULT) << "error text";
  EXPECT_EQ(platform::win32::CrtFileOpenCount(), opens);  // switched off: no file touched
  log(LOG_SEVERITY_WARNING, "f", LOG_FORMAT_DEFAULT) << "warned";
  EXPECT_EQ(Logged(), "\n[06/14/09 - 13:05:22] warning - SorvEngine - f - warned");
}

TEST_F(ALoggerTest, NoKeyOrNoFileNameWritesNothing) {
  const fs::path cwd = fs::current_path();
  // A file written under a relative path would land in the current directory, so that is moved to
  // the test's root, where the entry count below would show it.
  fs::current_path(root_);
  {
    ALogger log;  // no key: every switch off
    Open(&log);
    log(LOG_SEVERITY_ERROR, "f", LOG_FORMAT_DEFAULT) << "x";
  }
  Switches(1, 1, 1);
  platform::win32::RegistrySetValue(kKey, "LogPath", REG_DWORD, {});
  {
    ALogger log;
    log.Init(kKey);
    log.SetLogFile("");
    const uint64_t opens = platform::win32::CrtFileOpenCount();
    log(LOG_SEVERITY_ERROR, "f", LOG_FORMAT_DEFAULT) << "x";
    EXPECT_EQ(platform::win32::CrtFileOpenCount(), opens);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "Logs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // Logs alone
  // A LogPath that is no text: the empty folder, so the file lies in the current directory.
  {
    ALogger log;
    log.Init(kKey);
    // The switches were read by Init and hold from then on: the record is still written although
    // the registry is emptied here. The key that is made again has no LogPath value at all.
    platform::win32::RegistryReset();
    platform::win32::RegistryCreateKey(kKey);
    log.SetLogFile("here.logs");
    log.SetComponent(nullptr);
    log(LOG_SEVERITY_ERROR, nullptr, LOG_FORMAT_DEFAULT) << "x";
  }
  std::stringstream ss;
  ss << std::ifstream(root_ / "06-14-09-here.logs").rdbuf();
  EXPECT_EQ(ss.str(), "\n[06/14/09 - 13:05:22] error - x");
  // Put back before TearDown deletes the folder the process is standing in.
  fs::current_path(cwd);
}

// Negative, so that an enum printed as an unsigned number would not give -3.
enum TestState { kStateA = -3 };

TEST_F(ALoggerTest, InsertionsFormatAsAStream) {
  Switches(1, 1, 1);
  ALogger log;
  Open(&log, nullptr);
  const char* text = "held";
  const unsigned char* utext = reinterpret_cast<const unsigned char*>("uheld");
  // The values sit where a wrong conversion shows: the unsigned char 65 must come out as the
  // letter A, 4000000000 would turn negative as a 32-bit int, and 1 shifted by 40 needs 64 bits.
  log(LOG_SEVERITY_INFO, nullptr, LOG_FORMAT_DEFAULT)
      << static_cast<unsigned char>(65) << "|" << -12 << "|" << 4000000000u << "|" << 7ul << "|"
      << (static_cast<uint64_t>(1) << 40) << "|" << text << "|" << utext << "|" << kStateA;
  EXPECT_EQ(Logged(), "\n[06/14/09 - 13:05:22] info - A|-12|4000000000|7|1099511627776|held|uheld|-3");
}

TEST_F(ALoggerTest, PiecesWrittenSurviveAProcessKilledMidRecord) {
  Switches(1, 1, 1);
  // SIGKILL runs no destructors and flushes no stdio buffers, so the parent can find only text
  // that had already left the child process. A child keeps the test runner itself alive.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ALogger log;
    Open(&log);
    log(LOG_SEVERITY_INFO, "f", LOG_FORMAT_DEFAULT) << "first piece";
    ::raise(SIGKILL);
    log << "never";
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the child died by the signal and did not go on to its normal exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Logged(), "\n[06/14/09 - 13:05:22] info - SorvEngine - f - first piece");
}

TEST_F(ALoggerTest, RegistryReadersTakeStoredBytesOnly) {
  // One value per key, so that the buffer the longest value sizes is exactly its bytes.
  platform::win32::RegistrySetValue("S\\Open", "V", REG_SZ, {'a', 'b', 'c'});
  // Text ends at the first zero byte, so these five bytes read as ab, while the three bytes above
  // have no terminator and are taken whole.
  platform::win32::RegistrySetValue("S\\Nul", "V", REG_BINARY, {'a', 'b', 0, 'c', 'd'});
  platform::win32::RegistrySetValue("S\\Empty", "V", REG_SZ, {});
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"S\\Open", "abc"}, {"S\\Nul", "ab"}, {"S\\Empty", ""}};
  for (const auto& c : cases) {
    // A filler that no case expects, so the empty value passes only if the reader really cleared
    // the string.
    std::string out = "untouched";
    EXPECT_TRUE(ReadRegistryString(HKEY_LOCAL_MACHINE, c.key, "V", &out)) << c.key;
    EXPECT_EQ(out, c.want) << c.key;
  }
  // A missing value, a missing key and a null key must each fail and leave the output alone; the
  // one comparison after them covers all three.
  std::string out = "untouched";
  EXPECT_FALSE(ReadRegistryString(HKEY_LOCAL_MACHINE, "S\\Open", "Missing", &out));
  EXPECT_FALSE(ReadRegistryString(HKEY_LOCAL_MACHINE, "S\\None", "V", &out));
  EXPECT_FALSE(ReadRegistryString(HKEY_LOCAL_MACHINE, nullptr, "V", &out));
  EXPECT_EQ(out, "untouched");

  // A value shorter than four bytes is accepted, so the single byte 0x41 reads as 0x41. Eight
  // bytes are refused, not cut to four.
  platform::win32::RegistrySetValue("S\\D", "One", REG_BINARY, {0x41});
  platform::win32::RegistrySetValue("S\\D", "Eight", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  platform::win32::RegistrySetDword("S\\D", "Word", 0x01020304);
  uint32_t v = 99;
  EXPECT_TRUE(ReadRegistryDword(HKEY_LOCAL_MACHINE, "S\\D", "One", &v));
  EXPECT_EQ(v, 0x41u);
  EXPECT_TRUE(ReadRegistryDword(HKEY_LOCAL_MACHINE, "S\\D", "Word", &v));
  EXPECT_EQ(v, 0x01020304u);
  // Set anew so that an output left untouched can be told from the word read just before.
  v = 99;
  EXPECT_FALSE(ReadRegistryDword(HKEY_LOCAL_MACHINE, "S\\D", "Eight", &v));
  EXPECT_FALSE(ReadRegistryDword(HKEY_LOCAL_MACHINE, "S\\D", nullptr, &v));
  EXPECT_EQ(v, 99u);
}

}  // namespace
