// The system image's stand-ins where bindsetup's table does not reach: the write lock's
// time-out on the virtual clock, install/remove taking effect at Apply, pending service
// states, events' reset modes, file search patterns and %S output.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "platform/win32/com.h"
#include "platform/win32/kevents.h"
#include "platform/win32/services.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/shell.h"
#include "platform/win32/sysimage.h"

namespace fs = std::filesystem;
using platform::win32::SystemImage;

namespace {

// Gives each test an image of its own in a fresh temporary directory and a reset virtual clock. No
// COM object may outlive a test: TearDown checks the live count, so a test has to release each
// interface it obtained.
class SystemImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/w32sys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Windows" / "inf");
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(platform::win32::LiveComObjectCount(), 0);
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  INetCfg* NewNetCfg() {
    // Stays null when creation fails. The check is an EXPECT because gtest's ASSERT macros work
    // only in functions that return void.
    INetCfg* cfg = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg, reinterpret_cast<void**>(&cfg)),
              S_OK);
    return cfg;
  }
  fs::path root_;
};

TEST_F(SystemImageTest, WriteLockTimesOutOnTheVirtualClockAndNamesItsHolder) {
  EXPECT_EQ(CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg, nullptr), E_POINTER);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // A repeated initialisation succeeds with S_FALSE and needs a CoUninitialize of its own; the
  // first one stays in force.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  // Another live process holds the lock.
  const pid_t other = ::getppid();
  // The parent process stays alive during the test, so its id counts as a real holder.
  ASSERT_TRUE(platform::win32::UpdateImage([&](SystemImage& im) {
    im.lock_pid = other;
    im.lock_holder = "Other Tool";
    return true;
  }));
  INetCfg* cfg = NewNetCfg();
  INetCfgLock* lock = nullptr;
  ASSERT_EQ(cfg->QueryInterface(IID_INetCfgLock, reinterpret_cast<void**>(&lock)), S_OK);
  LPWSTR holder = nullptr;
  const auto before = sched::Now();
  EXPECT_EQ(lock->AcquireWriteLock(5000, u"Me", &holder), S_FALSE);
  // The wait runs on the virtual clock, which moves by exactly the time-out, so equality can be
  // tested.
  EXPECT_EQ(sched::Now() - before, 5000 * sched::kTicksPerMs);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(std::u16string(holder), u"Other Tool");
  // The holder's name is allocated for the caller, who has to free it.
  CoTaskMemFree(holder);

  // Without the lock nothing may change.
  ASSERT_EQ(cfg->Initialize(nullptr), S_OK);
  INetCfgClassSetup* setup = nullptr;
  ASSERT_EQ(cfg->QueryNetCfgClass(&GUID_DEVCLASS_NETTRANS, IID_INetCfgClassSetup, reinterpret_cast<void**>(&setup)), S_OK);
  OBO_TOKEN obo{OBO_USER, nullptr, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(setup->Install(u"ms_x", &obo, 0, 0, nullptr, nullptr, nullptr), NETCFG_E_NO_WRITE_LOCK);

  // A dead holder does not count.
  ASSERT_TRUE(platform::win32::UpdateImage([&](SystemImage& im) {
    // This id lies above the largest one Linux hands out, so no process can have it.
    im.lock_pid = 0x7FFFFFF0;
    return true;
  }));
  EXPECT_EQ(lock->AcquireWriteLock(0, u"Me", nullptr), S_OK);
  EXPECT_EQ(setup->Install(u"ms_x", &obo, 0, 0, nullptr, nullptr, nullptr), S_OK);
  SystemImage im;
  // LoadImage clears its argument first, so `im` can be reused for each look at the file.
  platform::win32::LoadImage(&im);
  EXPECT_TRUE(im.components.empty()) << "an install takes effect at Apply";
  EXPECT_EQ(cfg->Apply(), S_OK);
  platform::win32::LoadImage(&im);
  ASSERT_EQ(im.components.size(), 1u);
  // Apply stores the components but keeps the write lock with its holder.
  EXPECT_EQ(im.lock_holder, "Me");

  // A second object of this process is another client: it waits for the first.
  INetCfg* second = NewNetCfg();
  INetCfgLock* second_lock = nullptr;
  ASSERT_EQ(second->QueryInterface(IID_INetCfgLock, reinterpret_cast<void**>(&second_lock)), S_OK);
  // With a time-out of 0 the call gives up at once and still names the holder.
  EXPECT_EQ(second_lock->AcquireWriteLock(0, u"Second", &holder), S_FALSE);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(std::u16string(holder), u"Me");
  CoTaskMemFree(holder);
  // Releasing a lock that another client holds reports success but changes nothing, as the next
  // calls show: the first client can take its own lock again and is still named in the file.
  EXPECT_EQ(second_lock->ReleaseWriteLock(), S_OK);
  EXPECT_EQ(lock->AcquireWriteLock(0, u"Me", nullptr), S_OK) << "the second's release left the first's lock";
  platform::win32::LoadImage(&im);
  EXPECT_EQ(im.lock_holder, "Me");
  // The second client goes first. Of the first client's interfaces cfg is released last, so that
  // its Release is the one that frees the write lock.
  second_lock->Release();
  second->Release();
  setup->Release();
  cfg->Uninitialize();
  lock->Release();
  cfg->Release();  // the last reference releases the lock
  platform::win32::LoadImage(&im);
  EXPECT_EQ(im.lock_pid, 0);
}

TEST_F(SystemImageTest, ServicesPassThroughPendingStates) {
  // The fields are state 4 (running), no pending queries, a stop that takes three queries and a
  // start that takes none. The temporary stream is closed at the end of the statement, so the file
  // is complete before the service calls read it.
  std::ofstream(root_ / "system.state") << "service\tsvc\t4\t0\t3\t0\n";
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(OpenServiceW(scm, u"none", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The name matches "svc" without regard to case. The handle carries only the rights asked for
  // here, so starting through it is refused.
  SC_HANDLE svc = OpenServiceW(scm, u"SVC", SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(StartServiceW(svc, 0, nullptr)) << "opened without SERVICE_START";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  // With three polls for a stop, the first two queries still report it pending and the third one
  // completes it.
  for (DWORD want : {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}) {
    ASSERT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, want);
  }
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  CloseServiceHandle(svc);
  svc = OpenServiceW(scm, u"svc", SERVICE_START | SERVICE_QUERY_STATUS);
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
  EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  platform::win32::SetProcessAccount(platform::win32::Account::User);
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The account belongs to the whole process, so it has to be put back for the tests that follow.
  platform::win32::SetProcessAccount(platform::win32::Account::System);
}

TEST_F(SystemImageTest, EventResetModes) {
  // The second argument selects manual reset and the third the initial state: this event resets
  // itself and starts signalled, so the first wait succeeds and uses the signal up.
  HANDLE automatic = CreateEventA(nullptr, 0, 1, "Local\\auto");
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "an automatic event resets on a wait";
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, 0, "Local\\AUTO"), nullptr) << "names are compared with regard to case";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The name exists, so this opens the same event. The manual reset asked for here has no effect:
  // the event keeps the mode it was created with.
  HANDLE again = CreateEventA(nullptr, 1, 0, "Local\\auto");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(SetEvent(again));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0) << "one object under one name";
  // Nobody is waiting at this moment, so the pulse wakes no one and is not remembered.
  ASSERT_TRUE(PulseEvent(again));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "a pulse leaves the event not signalled";
  // SYNCHRONIZE allows waiting only; setting the event needs EVENT_MODIFY_STATE.
  HANDLE waiter = OpenEventA(SYNCHRONIZE, 0, "Local\\auto");
  EXPECT_FALSE(SetEvent(waiter));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Handles are counted, not events: all three refer to one object.
  EXPECT_EQ(platform::win32::EventHandleCount(), 3);
  for (HANDLE h : {automatic, again, waiter}) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, 0, "Local\\auto"), nullptr) << "gone with its last handle";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SystemImageTest, HandleClosedWhileAnotherThreadWaitsOnIt) {
  HANDLE waited = CreateEventA(nullptr, 1, 0, "Local\\closing");
  // Keeps the named event alive once `waited` is closed, so that the child can still open it by
  // name.
  HANDLE keeper = OpenEventA(SYNCHRONIZE, 0, "Local\\closing");
  ASSERT_NE(waited, nullptr);
  ASSERT_NE(keeper, nullptr);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forks before the waiter thread exists, so the child starts from a process with no second
  // thread. It then blocks on the pipe until the parent has closed the handle.
  const pid_t setter = ::fork();
  ASSERT_GE(setter, 0);
  if (setter == 0) {
    char c;
    (void)!::read(go[0], &c, 1);
    // The exit code is 0 only if the event was both opened and set. _exit keeps the child from
    // running the test program's own exit handlers.
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, 0, "Local\\closing");
    ::_exit(h && SetEvent(h) ? 0 : 1);
  }
  // Starts with a value the test does not expect, so a wait that fails cannot pass for a success.
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(waited, INFINITE); });
  ::usleep(50000);  // let the waiter block first
  EXPECT_TRUE(CloseHandle(waited));
  // The byte lets the child go on, so the event is set only after the handle is closed.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(setter, &status, 0), setter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // `result` is written by the thread and may be read only after the join.
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(keeper));
  ::close(go[0]);
  ::close(go[1]);
}

TEST_F(SystemImageTest, StaleEventBlockIsReplaced) {
  // Find the name's shared-memory object by creating the event once.
  auto objects = [] {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator("/dev/shm"))
      if (f.path().filename().string().rfind("w32ev-", 0) == 0) names.push_back(f.path().string());
    // binary_search below needs the names in order.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = objects();
  HANDLE h = CreateEventA(nullptr, 1, 0, "Local\\stale");
  ASSERT_NE(h, nullptr);
  std::vector<std::string> added;
  // The name that was not there before belongs to the new event, so the test need not know how it
  // is formed. The handle has to stay open during this listing because the object disappears with
  // its last handle. Events created elsewhere between the two listings would be counted too.
  for (const auto& n : objects())
    if (!std::binary_search(before.begin(), before.end(), n)) added.push_back(n);
  ASSERT_EQ(added.size(), 1u);
  ASSERT_TRUE(CloseHandle(h));
  ASSERT_FALSE(fs::exists(added[0]));

  // A creator that died before its block was complete: empty, or sized but all zero.
  for (size_t size : {size_t{0}, size_t{4096}}) {
    std::ofstream(added[0], std::ios::binary) << std::string(size, '\0');
    HANDLE e = CreateEventA(nullptr, 1, 1, "Local\\stale");
    ASSERT_NE(e, nullptr) << size;
    // ERROR_SUCCESS instead of ERROR_ALREADY_EXISTS shows that the leftover block was not taken
    // for a live event. The wait then shows that the initial state asked for was really stored.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_FALSE(fs::exists(added[0]));
  }
}

TEST_F(SystemImageTest, CopyOemInfFailsWhenEverySlotIsTaken) {
  const std::string inf = "[Version]\nSignature=\"$Windows NT$\"\n";
  std::ofstream(root_ / "src.inf") << inf;
  // Takes each name from oem0.inf to oem9999.inf. The files hold only their own number, so none of
  // them has the content of the source.
  for (int n = 0; n < 10000; ++n) std::ofstream(root_ / "Windows" / "inf" / ("oem" + std::to_string(n) + ".inf")) << n;
  WCHAR dest[260] = {};
  DWORD size = 0;
  EXPECT_FALSE(SetupCopyOEMInfW(u"C:\\src.inf", nullptr, SPOST_PATH, 0, dest, 260, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // With a slot free again the copy lands in it.
  fs::remove(root_ / "Windows" / "inf" / "oem4711.inf");
  // The only free number lies in the middle of the range, so the search has to find gaps and not
  // just continue after the highest number.
  ASSERT_TRUE(SetupCopyOEMInfW(u"C:\\src.inf", nullptr, SPOST_PATH, 0, dest, 260, &size, nullptr));
  EXPECT_EQ(std::u16string(dest), u"C:\\Windows\\inf\\oem4711.inf");
}

TEST_F(SystemImageTest, AChangeThatCannotBeStoredFails) {
  std::ofstream(root_ / "system.state") << "service\tsvc\t4\t0\t0\t0\n";
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = OpenServiceW(scm, u"svc", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  INetCfg* cfg = NewNetCfg();
  INetCfgLock* lock = nullptr;
  ASSERT_EQ(cfg->QueryInterface(IID_INetCfgLock, reinterpret_cast<void**>(&lock)), S_OK);
  ASSERT_EQ(lock->AcquireWriteLock(0, u"Me", nullptr), S_OK);

  // SaveImage writes to this name first, and a directory there makes the open fail, while
  // system.state itself stays readable.
  fs::create_directory(root_ / "system.state.new");  // the state cannot be written
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  // A query fails as well, although it asks for no change.
  EXPECT_FALSE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(lock->ReleaseWriteLock(), E_FAIL);
  fs::remove(root_ / "system.state.new");
  // The same stop now succeeds, so the failed attempt left the stored service running. With no
  // polls for a stop it ends at once, without a pending state.
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  fs::create_directory(root_ / "system.state.new");
  EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  // The obstacle has to go before the releases below, so that giving up the write lock can be
  // stored.
  fs::remove(root_ / "system.state.new");
  lock->Release();
  cfg->Release();
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

TEST_F(SystemImageTest, RelativePathsUnderAnyFormOfTheRoot) {
  const fs::path link = root_.string() + "-link";
  fs::create_directory_symlink(root_, link);
  const fs::path saved = fs::current_path();
  // The real path and a symbolic link to it, each with and without a final slash. The working
  // directory is entered through both as well, which gives eight combinations.
  const std::string roots[] = {root_.string(), root_.string() + "/", link.string(), link.string() + "/"};
  for (const auto& r : roots) {
    ::setenv("WIN32_SIM_ROOT", r.c_str(), 1);
    for (const fs::path& cwd : {root_ / "Windows" / "inf", link / "Windows" / "inf"}) {
      // The system reports the working directory with links resolved, so a root given as a link
      // does not match it letter by letter.
      fs::current_path(cwd);
      WCHAR full[260] = {};
      ASSERT_NE(GetFullPathNameW(u"net.inf", 260, full, nullptr), 0u);
      EXPECT_EQ(std::u16string(full), u"C:\\Windows\\inf\\net.inf") << r << " " << cwd;
    }
  }
  // Leaves the directory before TearDown deletes it. The link lies beside the root, not in it, so
  // it is removed here; removing it does not touch its target.
  fs::current_path(saved);
  fs::remove(link);
  ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
}

TEST_F(SystemImageTest, FindPatternsAndWideOutput) {
  for (const char* f : {"oem0.inf", "OEM12.INF", "net.inf", "oem1.pnf"}) std::ofstream(root_ / "Windows" / "inf" / f);
  struct Case {
    const char16_t* pattern;
    // The expected names are in the order of their character codes, where "O" comes before "n" and
    // "o". "?" stands for exactly one character, so "oem?.*" leaves out OEM12.INF.
    std::vector<std::u16string> names;
  } cases[] = {
      {u"C:\\windows\\INF\\oem*.inf", {u"OEM12.INF", u"oem0.inf"}},
      {u"C:\\Windows\\inf\\*.inf", {u"OEM12.INF", u"net.inf", u"oem0.inf"}},
      {u"C:\\Windows\\inf\\oem?.*", {u"oem0.inf", u"oem1.pnf"}},
      {u"C:\\Windows\\inf\\*.sys", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(c.pattern, &fd);
    if (h != INVALID_HANDLE_VALUE) {
      // FindFirstFileW already delivers the first match, so the name is stored before the next one
      // is fetched.
      do names.push_back(fd.cFileName);
      while (FindNextFileW(h, &fd));
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
      FindClose(h);
    }
    EXPECT_EQ(names, c.names);
  }
  // Paths never leave the image.
  std::string host;
  // The leading ".." parts stay at the root; "Windows" is entered and left again, the next ".."
  // has no effect, and "x" ends up directly under the root.
  ASSERT_TRUE(platform::win32::HostPath(u"C:\\..\\..\\Windows\\..\\..\\x", &host));
  EXPECT_EQ(host, root_.string() + "/x");
  EXPECT_FALSE(platform::win32::HostPath(u"D:\\Windows", &host));
  EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\inf")) << "not a file";
  EXPECT_TRUE(DeleteFileW(u"C:\\WINDOWS\\inf\\net.inf"));
  EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\inf\\net.inf"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  testing::internal::CaptureStdout();
  // The wide é (U+00E9) comes out as the UTF-8 bytes C3 A9. A width before S is accepted but adds
  // no padding.
  ConsolePrintf("%S|%s|%X|%d|%5S\n", u"wide \u00e9", "narrow", 0x4A020u, -3, u"x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wide \xC3\xA9|narrow|4A020|-3|x\n");
}

}  // namespace
