// The 32-bit library loaded by file name in caller processes of different accounts; this
// process, of another account again, opens and waits on the event.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/kevents.h"
#include "platform/win32/win32.h"

namespace {

// Fixture tests fork the caller program under a chosen account, pass it pairs of flags and
// command, and compare the lines it prints with the expected results and mapping count. Parent and
// children share one temporary simulator root through the environment, so an event made in one
// process can be found from another. Start launches a child, and Finish ends its input, drains its
// output and reaps it. A held child keeps the event alive, so it must be finished before a test
// expects the event to be gone.
const char kEvent[] = "Global\\KVT-AEIEvent-NAC-Notify";

// No destructor releases the descriptors or the process; Finish does, and may run only once per
// child.
struct Child {
  pid_t pid = 0;
  int in = -1;   // its standard input: closing it ends a --hold caller
  int out = -1;  // its standard output
  // Blocks until a whole line or the end of output. Reading byte by byte leaves later lines in the
  // pipe; an empty line and end of output both return "".
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::vector<std::string> Finish() {
    // Must come before the drain: a --hold caller exits only when its input ends, and the loop
    // below waits for that exit.
    if (in >= 0) ::close(in);
    std::vector<std::string> lines;
    for (std::string l = ReadLine(); !l.empty(); l = ReadLine()) lines.push_back(l);
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec also lands here, through exit code 101.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return lines;
  }
};

class AdmitSignalProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aeiproc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
    platform::win32::SetProcessAccount(platform::win32::Account::Administrator);
  }
  void TearDown() override {
    if (watch_) CloseHandle(watch_);
    ::unsetenv("WIN32_SIM_ROOT");
    std::filesystem::remove_all(root_);
  }
  Child Start(const char* account, std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("WIN32_SIM_ACCOUNT", account, 1);
      // The pointers refer to this process's copy of `args`, which lives until exec replaces the
      // image.
      std::vector<char*> argv{const_cast<char*>(CALLER_PATH), const_cast<char*>(ADMITSIGNAL_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(CALLER_PATH, argv.data());
      ::_exit(101);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
  }
  std::vector<std::string> Call(const char* account, std::vector<std::string> args) {
    return Start(account, std::move(args)).Finish();
  }
  bool Signalled() { return WaitForSingleObject(watch_, 0) == WAIT_OBJECT_0; }

  std::string root_;
  HANDLE watch_ = nullptr;
};

TEST(AdmitSignalLibrary, Exports32BitAEIEventByName) {
  std::ifstream f(ADMITSIGNAL_PATH, std::ios::binary);
  char ident[5] = {};
  f.read(ident, 5);
  EXPECT_EQ(ident[4], 1) << "ELFCLASS32";
  FILE* nm = ::popen("nm -D --defined-only " ADMITSIGNAL_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) symbols.push_back(line);
  ::pclose(nm);
  ASSERT_EQ(symbols.size(), 1u) << "only the export is visible";
  EXPECT_NE(symbols[0].find(" T AEIEvent"), std::string::npos) << symbols[0];
}

TEST_F(AdmitSignalProcess, SystemCreatesUserSetsWaiterWakes) {
  // A SYSTEM process creates and sets the event, and keeps it while we look.
  Child system = Start("system", {"--hold", "0x10", "1"});
  // The caller's output is flushed just before it starts holding, so these reads also wait until
  // the event is set.
  ASSERT_EQ(system.ReadLine(), "0x00000000");
  ASSERT_EQ(system.ReadLine(), "mappings 1");

  // We are an administrator, not the creator: wait and modify, but a user may not take
  // more than that.
  watch_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, 0, kEvent);
  ASSERT_NE(watch_, nullptr);
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(Call("user", {"0x10", "1", "0x10", "1"}),
            (std::vector<std::string>{"0x00000000", "0x00000000", "mappings 1"}))
      << "a second call while set returns 0";
  ASSERT_TRUE(ResetEvent(watch_));

  // 0x0F & 0xF0 is 0, giving 0x80000001; commands 0 and 2 are refused although 0x10 is an event
  // bit. None of them opens the event, hence no mapping.
  EXPECT_EQ(Call("user", {"0x0F", "1", "0x10", "0", "0x10", "2"}),
            (std::vector<std::string>{"0x80000001", "0x80000000", "0x80000000", "mappings 0"}));
  EXPECT_FALSE(Signalled()) << "no event bit, no command 1: the event is left alone";

  DWORD woke = WAIT_FAILED;
  // The event was reset above, so only the next call can end this wait. If that call comes first,
  // the manual-reset event stays set and the wait still succeeds.
  std::thread waiter([&] { woke = WaitForSingleObject(watch_, 60000); });
  EXPECT_EQ(Call("user", {"0x80", "1"}), (std::vector<std::string>{"0x00000000", "mappings 1"}));
  waiter.join();
  EXPECT_EQ(woke, WAIT_OBJECT_0);

  platform::win32::SetProcessAccount(platform::win32::Account::User);
  EXPECT_EQ(OpenEventA(WRITE_DAC, 0, kEvent), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The held child and `watch_` are the last holders. Both must go, and the account return to
  // administrator, so that the open below fails for absence and not for access.
  system.Finish();
  CloseHandle(watch_);
  watch_ = nullptr;
  platform::win32::SetProcessAccount(platform::win32::Account::Administrator);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, 0, kEvent), nullptr) << "the callers' handles closed when they exited";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(AdmitSignalProcess, HundredCallsHoldOneHandle) {
  EXPECT_EQ(Call("system", {"--repeat", "100", "0x10", "1"}).back(), "mappings 1");
}

TEST_F(AdmitSignalProcess, SocketStartupFailure) {
  // The fault goes through the simulator's state file because the call to fail happens in another
  // process.
  std::ofstream(root_ + "/system.state") << "fault\twsastartup\t10091\n";
  EXPECT_EQ(Call("system", {"0x10", "1"}), (std::vector<std::string>{"0x80000000", "mappings 0"}));
}

}  // namespace
