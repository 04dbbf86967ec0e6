// The user-mode process services: the registry tree and its .reg files, profile strings
// by the platform's rules, libraries by name with their DllMain, critical sections and
// the local time on the virtual clock.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "platform/win32/profile.h"
#include "platform/win32/registry.h"
#include "platform/win32/usermode.h"

namespace fs = std::filesystem;

namespace {

class UserMode : public ::testing::Test {
 protected:
  // The simulated drive lives in a fresh directory per test, and WIN32_SIM_ROOT points the file
  // services at it.
  void SetUp() override {
    sched::Reset();
    platform::win32::RegistryReset();
    // mkdtemp writes the chosen name back into its argument, so this must be a writable array and
    // not a literal pointer.
    char tmpl[] = "/tmp/w32um-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Windows" / "System32");
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
  }
  // A test that leaves a key open or a library loaded fails here. The clock start and the
  // environment variable belong to the whole process, so they are put back for the next test.
  void TearDown() override {
    EXPECT_EQ(platform::win32::OpenKeyCount(), 0);
    EXPECT_EQ(platform::win32::LoadedModuleCount(), 0);
    platform::win32::RestoreLocalTime();
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  // Binary mode keeps the CRLF line ends that some of the texts contain.
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string Read(const fs::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(UserMode, RegistryQueriesTellSizesTypesAndShortBuffers) {
  platform::win32::RegistrySetDword("Software\\Sorv\\ALogger", "Info", 7);
  platform::win32::RegistrySetValue("Software\\Sorv\\ALogger", "Raw", REG_SZ, {'a', 'b', 'c'});
  HKEY key = nullptr;
  // Key and value names match without regard to case; the value stored as Raw is also asked for as
  // RAW below.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\SORV\\alogger", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0, value = 0;
  // A null data pointer with a size pointer asks for type and length alone.
  EXPECT_EQ(RegQueryValueExA(key, "RAW", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3u);  // stored without a terminator, told as stored
  uint8_t two[2] = {9, 9};
  // The size goes in as the buffer's capacity and comes out as the length needed: 2 goes in, 3
  // comes out, and the buffer keeps its 9s.
  size = 2;
  EXPECT_EQ(RegQueryValueExA(key, "Raw", nullptr, nullptr, two, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(two[0], 9);
  // The failed call left 3 in size, so the capacity must be set again before a four-byte DWORD is
  // read.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Info", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(RegQueryValueExA(key, "None", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Subkeys starts at 9 so that the expected 0 must have been written by the call.
  DWORD values = 0, longest = 0, subkeys = 9;
  EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, &longest,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u);
  // The longest value is the DWORD with 4 bytes, against 3 for Raw.
  EXPECT_EQ(longest, 4u);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A closed key handle is recognised and refused, not closed twice.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // No query right, no key.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Sorv", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  // The key was opened for setting only, so the query is refused before it matters that no value x
  // exists.
  EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Other", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(UserMode, RegFileLoadsValuesOfEveryKindUnderTheMachineRootOnly) {
  // The raw text after C++ escaping holds doubled backslashes in LogPath, a hex list continued on
  // a second line, and a section under another root that is skipped without failing the load.
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "; switches\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Sorv\\ALogger]\n"
      "\"Warn\"=dword:00000001\n"
      "\"LogPath\"=\"C:\\\\Logs\"\n"
      "\"Bytes\"=hex:01,02,\\\n  03\n"
      "\"Open\"=hex(1):41,42\n"
      "[HKEY_CURRENT_USER\\Software\\Sorv]\n"
      "\"Elsewhere\"=dword:00000001\n";
  ASSERT_TRUE(platform::win32::RegistryLoadText(text));
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Sorv\\ALogger", 0, KEY_READ, &key), ERROR_SUCCESS);
  // A quoted string gains a terminator, so C:\Logs takes 8 bytes, while hex(1) gives REG_SZ with
  // just its two listed bytes. The dword 00000001 is stored low byte first.
  struct Case {
    const char* name;
    DWORD type;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"Warn", REG_DWORD, {1, 0, 0, 0}},
      {"LogPath", REG_SZ, {'C', ':', '\\', 'L', 'o', 'g', 's', 0}},
      {"Bytes", REG_BINARY, {1, 2, 3}},
      {"Open", REG_SZ, {'A', 'B'}},
  };
  for (const auto& c : cases) {
    uint8_t buf[32];
    DWORD type = 0, size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), c.bytes) << c.name;
  }
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Sorv", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD subkeys = 0, values = 9;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  // Loading the full path created the parent Sorv, which holds ALogger as its one subkey.
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(values, 0u);  // the other root's value went nowhere
  RegCloseKey(key);
  // Nine hex digits do not fit a dword, so the load reports failure.
  EXPECT_FALSE(platform::win32::RegistryLoadText("[HKLM\\A]\n\"x\"=dword:123456789\n"));
  // Each byte of a hex list needs two digits; a single 1 is malformed.
  EXPECT_FALSE(platform::win32::RegistryLoadText("[HKLM\\A]\n\"x\"=hex:1,2\n"));
}

TEST_F(UserMode, ProfileStringsFollowThePlatformRules) {
  // The section header has blanks inside and outside its brackets and a CR at the end, and the key
  // line has blanks around name and value. All of these must be trimmed, whereas quotes protect
  // the blanks in Quoted.
  Write(root_ / "s.ini",
        "; comment\n"
        "[Other]\nKey=wrong\n"
        "  [ common ]  \r\n"
        "  RxWaitTimeout =  0x1388  \r\n"
        ";Key=commented\n"
        "Quoted=\" a b \"\n"
        "Dup=first\nDup=second\n"
        "Empty=\n"
        "[Common]\nLate=second section\n");
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    const char* want;
  } cases[] = {
      {"Common", "rxwaittimeout", "d", "0x1388"},
      {"COMMON", "Quoted", "d", " a b "},
      {"Common", "Dup", "d", "first"},
      {"Common", "Empty", "d", ""},
      {"Common", "Key", "def  ", "def"},  // a comment line is no key; the default loses its trailing blanks
      {"Common", "Late", nullptr, ""},    // only the first section of a name is read
      {"Missing", "Key", "dflt", "dflt"},
  };
  for (const auto& c : cases) {
    char buf[64];
    // The drive path C:\s.ini is looked up directly below root_.
    const DWORD n = GetPrivateProfileStringA(c.section, c.key, c.def, buf, sizeof buf, "C:\\s.ini");
    EXPECT_STREQ(buf, c.want) << c.section << "/" << c.key;
    // The returned count leaves out the terminator.
    EXPECT_EQ(n, std::string(c.want).size());
  }
  char buf[8];
  // The default has 8 characters and the buffer 8 bytes, so 7 are kept to leave room for the
  // terminator.
  EXPECT_EQ(GetPrivateProfileStringA("Common", "Key", "fallback", buf, sizeof buf, "C:\\none.ini"), 7u);
  EXPECT_STREQ(buf, "fallbac");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A bare name lies in the Windows directory, a relative path in the current directory.
  Write(root_ / "Windows" / "w.ini", "[S]\nK=win\n");
  EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", buf, sizeof buf, "w.ini"), 3u);
  const fs::path cwd = fs::current_path();
  // Two files named w.ini now exist with different values, so the answer tells which directory was
  // used.
  fs::current_path(root_);
  Write(root_ / "w.ini", "[S]\nK=cwd\n");
  GetPrivateProfileStringA("S", "K", "", buf, sizeof buf, ".\\w.ini");
  EXPECT_STREQ(buf, "cwd");
  GetPrivateProfileStringA("S", "K", "", buf, sizeof buf, "w.ini");
  EXPECT_STREQ(buf, "win");
  // The old directory must be restored before TearDown deletes root_, or the process would be left
  // in a removed directory.
  fs::current_path(cwd);
}

TEST_F(UserMode, LibrariesComeFromTheProgramOrSystemDirectoryNeverTheCurrentOne) {
  const fs::path log = root_ / "dllmain.log";
  ::setenv("WIN32_TESTMOD_LOG", log.c_str(), 1);
  // The library must lie beside the test program, as neither the current nor the system directory
  // below root_ holds it.
  HMODULE m = LoadLibraryA("WinTestMod.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LoadLibraryA("wintestmod.DLL") == m, false);  // file names keep their case on this host
  HMODULE again = LoadLibraryA("WinTestMod.dll");
  EXPECT_EQ(again, m);
  // The count goes by successful loads, not by distinct libraries: the two loads of WinTestMod.dll
  // make 2, and the differently cased name added none.
  EXPECT_EQ(platform::win32::LoadedModuleCount(), 2);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(m, "TestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(m, "Missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<void*>(m));
  // DllMain ran once for two loads, and the module address it was given equals the handle returned
  // to the caller.
  EXPECT_EQ(Read(log), "attach " + std::string(text) + "\n");
  // The first release only lowers the load count; the log gains its detach line when the last one
  // goes.
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(Read(log), "attach " + std::string(text) + "\n");
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(Read(log), "attach " + std::string(text) + "\ndetach " + std::string(text) + "\n");
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The current directory is never searched; the system directory is.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  // The copy carries the host file name that a load of CwdMod.dll looks for, so the failure comes
  // from the directory and not from the name.
  fs::copy_file(WIN32_TESTMOD_PATH, root_ / "libCwdMod.so");
  EXPECT_EQ(LoadLibraryA("CwdMod.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  fs::current_path(cwd);
  fs::copy_file(WIN32_TESTMOD_PATH, root_ / "Windows" / "System32" / "libSysMod.so");
  HMODULE sys = LoadLibraryA("SysMod.dll");
  ASSERT_NE(sys, nullptr);
  EXPECT_TRUE(FreeLibrary(sys));
  ::unsetenv("WIN32_TESTMOD_LOG");
}

TEST_F(UserMode, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  int shared = 0;
  // The thread blocks on entry while the section is held, so its write of 2 can land only after
  // the second leave.
  std::thread t([&] {
    EnterCriticalSection(&cs);
    shared = 2;
    LeaveCriticalSection(&cs);
  });
  shared = 1;
  LeaveCriticalSection(&cs);
  EXPECT_EQ(shared, 1);  // still held once
  LeaveCriticalSection(&cs);
  // The join also makes the thread's write visible to the check that follows.
  t.join();
  EXPECT_EQ(shared, 2);
  DeleteCriticalSection(&cs);
}

TEST_F(UserMode, LocalTimeStartsWhereTheTestSaysAndMovesWithTheVirtualClock) {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2026);  // the system time's own start
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 1);
  // The third field is the day of the week, so the date reads 14 June 2009, 23:59:58.
  SYSTEMTIME start{2009, 6, 0, 14, 23, 59, 58, 0};
  platform::win32::SetLocalTimeAtStart(start);
  // 58.000 s plus 1.5 s gives 59.500 s, still on the same day; the next 1000 ms carry through
  // minute, hour and day.
  sched::AdvanceMs(1500);
  GetLocalTime(&t);
  EXPECT_EQ(t.wDay, 14);
  EXPECT_EQ(t.wSecond, 59);
  EXPECT_EQ(t.wMilliseconds, 500);
  // The start value also gave 0 here, which agrees with the calendar for that date.
  EXPECT_EQ(t.wDayOfWeek, 0);  // a Sunday
  sched::AdvanceMs(1000);
  GetLocalTime(&t);
  EXPECT_EQ(t.wMonth, 6);
  EXPECT_EQ(t.wDay, 15);
  EXPECT_EQ(t.wHour, 0);
  EXPECT_EQ(t.wSecond, 0);
  // Leap day and year end.
  platform::win32::SetLocalTimeAtStart(SYSTEMTIME{2024, 2, 0, 29, 0, 0, 0, 0});
  // One day leads from 29 February to 1 March and 306 more to 1 January, so 307 days end exactly
  // on the new year.
  sched::AdvanceBy(sched::kTicksPerSecond * 86400 * 307);
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2025);
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 1);
}

}  // namespace
