// bindsetup run as a child process on a temporary system image, one table of command
// lines: exit code, every stdout line, the INF folder, the database, the service and the
// write lock after the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/sysimage.h"

namespace fs = std::filesystem;
using platform::win32::SystemImage;

namespace {

// The manufacturer line names a decoration, but the id sits in the plain [Models] section, so the
// first lookup finds it. The comment after the id also checks that parsing yields just ms_wmxlnk.
const char kWmxInf[] =
    "; WiMAX protocol\r\n"
    "[Version]\r\n"
    "Signature   = \"$Windows NT$\"\r\n"
    "Class       = NetTrans\r\n"
    "ClassGUID   = {4d36e975-e325-11ce-bfc1-08002be10318}\r\n"
    "Provider    = %Mfg%\r\n"
    "\r\n"
    "[Manufacturer]\r\n"
    "%Mfg% = Models, NTx86\r\n"
    "\r\n"
    "[Models]\r\n"
    "%Desc% = Install, ms_wmxlnk  ; the protocol\r\n"
    "\r\n"
    "[Strings]\r\n"
    "Mfg = \"Maker\"\r\n"
    "Desc = \"WiMAX protocol driver\"\r\n";

// The id is only in the decorated models section.
const char kDecoratedInf[] =
    "[Version]\nSignature = \"$Chicago$\"\n[Manufacturer]\n%Mfg% = Models, NTamd64\n"
    "[Models.NTamd64]\n%Desc% = Install, MS_WmxDec\n[Strings]\nMfg = Maker\nDesc = Decorated\n";

// An INF for a different component. Cleanup has to read it and print "Checking", but must leave it
// and its .pnf alone.
const char kOtherInf[] = "[Version]\nSignature = \"$Windows NT$\"\n[Manufacturer]\nM = Models\n[Models]\nD = I, ms_other\n";

// The starting point of one row. The test writes inf_files into Windows/inf and joins `state` into
// system.state under the temporary root.
struct Image {
  std::vector<std::pair<std::string, std::string>> inf_files;  // name, content
  std::vector<std::string> state;                             // lines of system.state
};

// Two components, the protocol from oem0.inf, its service running (two polls to stop or
// start); a second OEM INF and a non-OEM INF that also names the protocol.
Image Installed(std::vector<std::string> extra = {}, const char* service = "service\tms_wmxlnk\t4\t0\t2\t2") {
  Image im;
  // netwmx.inf carries the protocol's id but does not match oem*.inf, so only a run with -c
  // deletes it. It has no .pnf, which is why the full cleanup row expects a failed delete with
  // error 2.
  im.inf_files = {{"netwmx.inf", kWmxInf}, {"oem0.inf", kWmxInf}, {"oem0.pnf", "PNF"}, {"oem1.inf", kOtherInf},
                  {"oem1.pnf", "PNF"}};
  // ms_tcpip comes first so that the uninstall loop has to step past a component that does not
  // match. In the service line the number after the name is the state, and the last two are the
  // polls needed to stop and to start, with -1 for never.
  im.state = {"component\tms_tcpip\tnettcpip.inf", "component\tms_wmxlnk\toem0.inf", service};
  // Extra lines are added after the standard ones, so a row can inject a fault or a lock and keep
  // the installed service.
  im.state.insert(im.state.end(), extra.begin(), extra.end());
  return im;
}

// Nothing installed; the service exists, stopped.
Image Clean(std::vector<std::string> extra = {"service\tms_wmxlnk\t1\t0\t2\t2"}) {
  Image im;
  im.inf_files = {{"oem1.inf", kOtherInf}, {"oem1.pnf", "PNF"}};
  // Unlike in Installed, `extra` replaces the default service line. A row that adds a fault must
  // repeat the service line, and Clean({}) describes a machine with no such service.
  im.state = std::move(extra);
  return im;
}

// One command line with its starting image and everything expected afterwards. All the results are
// compared exactly, so a new progress message in the tool means updating the rows that reach it.
struct Row {
  // Also becomes the suffix of the test's name, so it must be unique and limited to letters,
  // digits and underscores.
  const char* name;
  Image image;
  std::vector<std::string> args;
  // The process exit code as a plain number from BindsetupExit, or 0 where -e hides the failure.
  int exit_code;
  std::vector<std::string> out;
  // Must be listed in sorted order, because the test sorts the directory listing before comparing.
  std::vector<std::string> inf_after;
  // Component ids in the order in which the database holds them; this list is not sorted.
  std::vector<std::string> components_after;
  std::string service_after;  // "name state", or "" for no service row
};

// Repeats the text of PrintUsage line by line, tabs included, so the two have to change together.
const std::vector<std::string> kUsage = {
    "bindsetup [-e] [-c] [-d] [-n ComponentName] InfFile",
    "switches:",
    "\t-d\t\tuninstall",
    "\t-c\t\tfull inf cleanup on uninstall",
    "\t-n name\t\ttell components name, not retrieve it from INF",
    "\t-e\t\tsuppress errors, do not return error codes",
};

// Joins groups of expected lines in order, which lets rows share the common stretches of output.
std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The full path appears although rows pass a bare file name, because the child runs in the src
// directory of the image.
const std::vector<std::string> kInstallHead = {"installing from C:\\src\\wmxlnk.inf...",
                                               "component name \"ms_wmxlnk\": (from file)"};
// The enumeration ends at the match, so these are the complete lines for removing the second of
// the two components in Installed.
const std::vector<std::string> kRemoveFound = {"found ms_tcpip...", "found ms_wmxlnk...",
                                               "trying to uninstall ms_wmxlnk", "uninstalled OK"};
// What the default cleanup prints for Installed: both oem0 files go, oem1.inf is only checked, and
// netwmx.inf is not visited at all.
const std::vector<std::string> kCleanOem0 = {"Checking oem0.inf", "Deleting C:\\Windows\\inf\\oem0.inf...",
                                             "Deleting C:\\Windows\\inf\\oem0.pnf...", "Checking oem1.inf"};
// After an install on a Clean image the INF has been copied to the free name oem0.inf, with its
// .pnf beside it. Rows whose Install call fails expect the same files, since the copy is made
// first.
const std::vector<std::string> kInstalledAfter = {"oem0.inf", "oem0.pnf", "oem1.inf", "oem1.pnf"};
// The folder after a default uninstall from Installed; netwmx.inf survives because -c was not
// given.
const std::vector<std::string> kRemovedAfter = {"netwmx.inf", "oem1.inf", "oem1.pnf"};
const std::vector<std::string> kStart = {"installed OK", "trying to start service...", "started..."};

// Several rows pin down how exit codes combine. When the service never stops, removal still
// succeeds and the stop's 7 is returned. When another installer holds the write lock, the result
// is 4, yet the service is stopped and the oem0 files are deleted. A reboot request gives 9 for a
// plain uninstall, but the same request during a reinstall lets the install continue and end with
// 0. The polling limit is tested from both sides: 25 polls to stop succeeds, 26 polls to start
// gives 7.
std::vector<Row> Rows() {
  return {
      {"no_arguments", Installed(), {}, 1, kUsage, {"netwmx.inf", "oem0.inf", "oem0.pnf", "oem1.inf", "oem1.pnf"},
       {"ms_tcpip", "ms_wmxlnk"}, "ms_wmxlnk 4"},
      {"only_switches", Clean(), {"-d", "/C", "-E", "-n"}, 1, kUsage, {"oem1.inf", "oem1.pnf"}, {}, "ms_wmxlnk 1"},
      {"unknown_dash_switch", Clean(), {"-x", "wmxlnk.inf"}, 1, kUsage, {"oem1.inf", "oem1.pnf"}, {}, "ms_wmxlnk 1"},
      {"slash_x_is_the_inf", Clean(), {"/x"}, 3, {"installing from C:\\x..."}, {"oem1.inf", "oem1.pnf"}, {},
       "ms_wmxlnk 1"},
      {"full_cleanup_uninstall", Installed(), {"-c", "-d", "wmxlnk.inf"}, 0,
       Cat({{"stopped..."}, kRemoveFound,
            {"Checking netwmx.inf", "Deleting C:\\Windows\\inf\\netwmx.inf...", "Deleting C:\\Windows\\inf\\netwmx.pnf...",
             "Failed to delete C:\\Windows\\inf\\netwmx.pnf - error 2"},
            kCleanOem0}),
       {"oem1.inf", "oem1.pnf"}, {"ms_tcpip"}, "ms_wmxlnk 1"},
      {"install_with_nothing_installed", Clean(), {"wmxlnk.inf"}, 0,
       Cat({kInstallHead, {"stopped...", "Checking oem1.inf", "trying to install"}, kStart}), kInstalledAfter,
       {"ms_wmxlnk"}, "ms_wmxlnk 4"},
      {"reinstall_replaces_the_copy", Installed(), {"wmxlnk.inf"}, 0,
       Cat({kInstallHead, {"stopped..."}, kRemoveFound, kCleanOem0, {"trying to install"}, kStart}),
       {"netwmx.inf", "oem0.inf", "oem0.pnf", "oem1.inf", "oem1.pnf"}, {"ms_tcpip", "ms_wmxlnk"}, "ms_wmxlnk 4"},
      {"no_service_manager_at_the_stop", Installed({"fault\tscm_open_fail\t1"}), {"wmxlnk.inf"}, 8,
       Cat({kInstallHead, {"can not open service manager - possible not in administrative mode"}, kRemoveFound,
            kCleanOem0}),
       kRemovedAfter, {"ms_tcpip"}, "ms_wmxlnk 4"},
      {"no_service_manager_at_the_start", Clean({"service\tms_wmxlnk\t1\t0\t2\t2", "fault\tscm_open_fail\t2"}),
       {"wmxlnk.inf"}, 8,
       Cat({kInstallHead,
            {"stopped...", "Checking oem1.inf", "trying to install", "installed OK", "trying to start service...",
             "can not open service manager - possible not in administrative mode"}}),
       kInstalledAfter, {"ms_wmxlnk"}, "ms_wmxlnk 1"},
      {"suppressed_failing_install", Clean({"service\tms_wmxlnk\t1\t0\t2\t2", "fault\tinstall_hr\t0x80004005"}),
       {"-e", "wmxlnk.inf"}, 0,
       Cat({kInstallHead, {"stopped...", "Checking oem1.inf", "trying to install", "error 80004005h during install"}}),
       kInstalledAfter, {}, "ms_wmxlnk 1"},
      {"suppress_after_the_inf_is_ignored",
       Clean({"service\tms_wmxlnk\t1\t0\t2\t2", "fault\tinstall_hr\t0x80004005"}), {"wmxlnk.inf", "-e"}, 5,
       Cat({kInstallHead, {"stopped...", "Checking oem1.inf", "trying to install", "error 80004005h during install"}}),
       kInstalledAfter, {}, "ms_wmxlnk 1"},
      {"uninstall_by_id_without_inf", Installed(), {"-d", "-n", "MS_WMXLNK"}, 0,
       Cat({{"stopped...", "found ms_tcpip...", "found ms_wmxlnk...", "trying to uninstall MS_WMXLNK",
             "uninstalled OK"},
            kCleanOem0}),
       kRemovedAfter, {"ms_tcpip"}, "ms_wmxlnk 1"},
      {"id_from_decorated_models", Clean({"service\tMS_WmxDec\t1\t0\t1\t1", "fault\tstart_fail\t2"}), {"dec.inf"}, 0,
       {"installing from C:\\src\\dec.inf...", "component name \"MS_WmxDec\": (from file)", "stopped...",
        "Checking oem1.inf", "trying to install", "installed OK", "trying to start service...",
        "Error on StartService. Error Code (0x41F)...", "Error on StartService. Error Code (0x41F)...", "started..."},
       kInstalledAfter, {"MS_WmxDec"}, "MS_WmxDec 4"},
      {"given_id_overrides_the_inf", Clean({"service\tms_given\t1\t0\t1\t1"}), {"-n", "ms_given", "wmxlnk.inf"}, 0,
       Cat({{"installing from C:\\src\\wmxlnk.inf...", "component name \"ms_given\": (given)", "stopped...",
             "Checking oem1.inf", "trying to install"},
            kStart}),
       kInstalledAfter, {"ms_given"}, "ms_given 4"},
      {"write_lock_held_by_another_installer", Installed({"lock\t@HOLDER@\tWiMax Installer"}),
       {"-d", "-n", "ms_wmxlnk"}, 4, Cat({{"stopped...", "Can not use INetCfg"}, kCleanOem0}), kRemovedAfter,
       {"ms_tcpip", "ms_wmxlnk"}, "ms_wmxlnk 1"},
      {"reboot_on_install", Clean({"service\tms_wmxlnk\t1\t0\t2\t2", "fault\tinstall_hr\t0x4A020"}), {"wmxlnk.inf"}, 9,
       Cat({kInstallHead,
            {"stopped...", "Checking oem1.inf", "trying to install", "error 4A020h during install.",
             "**** Need to reboot in order to complete the installation !!! ****"}}),
       kInstalledAfter, {"ms_wmxlnk"}, "ms_wmxlnk 1"},
      {"reboot_on_uninstall", Installed({"fault\tuninstall_hr\t0x4A020"}), {"-d", "wmxlnk.inf"}, 9,
       Cat({{"stopped...", "found ms_tcpip...", "found ms_wmxlnk...", "trying to uninstall ms_wmxlnk",
             "error 4A020 during uninstall"},
            kCleanOem0}),
       kRemovedAfter, {"ms_tcpip"}, "ms_wmxlnk 1"},
      {"reboot_on_uninstall_lets_the_install_go_on", Installed({"fault\tuninstall_hr\t0x4A020"}), {"wmxlnk.inf"}, 0,
       Cat({kInstallHead,
            {"stopped...", "found ms_tcpip...", "found ms_wmxlnk...", "trying to uninstall ms_wmxlnk",
             "error 4A020 during uninstall"},
            kCleanOem0, {"trying to install"}, kStart}),
       {"netwmx.inf", "oem0.inf", "oem0.pnf", "oem1.inf", "oem1.pnf"}, {"ms_tcpip", "ms_wmxlnk"}, "ms_wmxlnk 4"},
      {"service_never_stops", Installed({}, "service\tms_wmxlnk\t4\t0\t-1\t2"), {"-d", "-n", "ms_wmxlnk"}, 7,
       Cat({{"can not stop the service..."}, kRemoveFound, kCleanOem0}), kRemovedAfter, {"ms_tcpip"}, "ms_wmxlnk 3"},
      {"service_stops_on_the_last_poll", Installed({}, "service\tms_wmxlnk\t4\t0\t25\t2"), {"-d", "-n", "ms_wmxlnk"},
       0, Cat({{"stopped..."}, kRemoveFound, kCleanOem0}), kRemovedAfter, {"ms_tcpip"}, "ms_wmxlnk 1"},
      {"service_starts_one_poll_too_late", Clean({"service\tms_wmxlnk\t1\t0\t1\t26"}), {"wmxlnk.inf"}, 7,
       Cat({kInstallHead,
            {"stopped...", "Checking oem1.inf", "trying to install", "installed OK", "trying to start service...",
             "can not start the service..."}}),
       kInstalledAfter, {"ms_wmxlnk"}, "ms_wmxlnk 2"},
      {"service_never_starts", Clean({"service\tms_wmxlnk\t1\t0\t1\t-1"}), {"wmxlnk.inf"}, 7,
       Cat({kInstallHead,
            {"stopped...", "Checking oem1.inf", "trying to install", "installed OK", "trying to start service...",
             "can not start the service..."}}),
       kInstalledAfter, {"ms_wmxlnk"}, "ms_wmxlnk 2"},
      {"missing_service_at_the_start", Clean({}), {"wmxlnk.inf"}, 5,
       Cat({kInstallHead,
            {"can not open service \"ms_wmxlnk\" - ignore...", "Checking oem1.inf", "trying to install",
             "installed OK", "trying to start service...", "can not open service (does ot exist?)"}}),
       kInstalledAfter, {"ms_wmxlnk"}, ""},
      {"uninstall_without_a_name", Clean(), {"-d", "nothing.inf"}, 5, {"No valid name of component to uninstall"},
       {"oem1.inf", "oem1.pnf"}, {}, "ms_wmxlnk 1"},
  };
}

// GoogleTest finds this overload by argument type and prints the row's name in its messages
// instead of a dump of the structure.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Gives each row a temporary directory of its own as the system root, so rows do not see each
// other's files or state. The environment variable set here is inherited by the child that Run
// starts.
class BindsetupRun : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, so it has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/bindsetup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Windows" / "inf");
    fs::create_directories(root_ / "src");
    // Both source INFs are present for every row; the row's arguments decide which one is used, if
    // any.
    Write(root_ / "src" / "wmxlnk.inf", kWmxInf);
    Write(root_ / "src" / "dec.inf", kDecoratedInf);
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The check matters beyond skipping rows without a holder: kill with pid 0 signals the
    // caller's whole process group, and with -1, the result of a failed fork, every process it may
    // signal.
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  // Binary mode writes the contents byte for byte, including the CRLF line ends of kWmxInf.
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  // Runs the binary with `args` in C:\src; its stdout lines and exit code.
  int Run(const std::vector<std::string>& args, std::vector<std::string>* lines) {
    // The child's stdout becomes the write end. The parent closes its own copy of that end before
    // reading, since otherwise the read loop would never see end of file.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      // 100 and, after a failed execv, 101 lie outside the BindsetupExit values, so a setup
      // failure is not mistaken for a result of the tool. _exit also keeps the forked copy from
      // running the test program's exit handlers.
      if (::chdir((root_ / "src").c_str()) != 0) ::_exit(100);
      // The program path takes the place of argv[0], which BindsetupMain skips. The casts are
      // needed because execv takes pointers to non-const characters, though it does not modify
      // them.
      std::vector<char*> argv{const_cast<char*>(BINDSETUP_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(BINDSETUP_PATH, argv.data());
      ::_exit(101);
    }
    ::close(fds[1]);
    // The output is drained before waitpid. Waiting first could deadlock if the child filled the
    // pipe and blocked on a write.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream in(out);
    // getline removes the newline, so expected lines are written without one. The reboot message
    // contains a newline and therefore appears as two lines in its row.
    for (std::string l; std::getline(in, l);) lines->push_back(l);
    // A child ended by a signal yields -1, which no row expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
  // 0 means that no other installer is simulated. The same value is what the lock's owner is
  // compared with at the end of a test.
  pid_t holder_ = 0;
};

// Builds the image on disk, runs the tool once, then checks output, INF folder and database in
// turn. The checks on results are non-fatal, so one run shows as many differences as possible.
TEST_P(BindsetupRun, Row) {
  const Row& row = GetParam();
  for (const auto& [name, content] : row.image.inf_files) Write(root_ / "Windows" / "inf" / name, content);
  std::string state;
  // Taken by value because the placeholder is replaced in the copy; the row itself is const.
  for (std::string line : row.image.state) {
    // The holder's process id is known only at run time, so the table carries this placeholder
    // instead.
    const auto at = line.find("@HOLDER@");
    if (at != std::string::npos) {
      holder_ = ::fork();  // another installer that holds the write lock
      // The forked copy must not go on into the rest of the test. It sleeps in pause until
      // TearDown kills it, so the id in the lock line belongs to a live process during the run.
      if (holder_ == 0) {
        ::pause();
        ::_exit(0);
      }
      // 8 is the length of "@HOLDER@".
      line.replace(at, 8, std::to_string(holder_));
    }
    state += line + "\n";
  }
  Write(root_ / "system.state", state);

  std::vector<std::string> lines;
  EXPECT_EQ(Run(row.args, &lines), row.exit_code);
  EXPECT_EQ(lines, row.out);

  std::vector<std::string> infs;
  for (const auto& e : fs::directory_iterator(root_ / "Windows" / "inf")) infs.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted to make the comparison
  // stable.
  std::sort(infs.begin(), infs.end());
  EXPECT_EQ(infs, row.inf_after);

  SystemImage im;
  // Fatal on failure, because the checks below would otherwise compare an image that was not
  // loaded.
  ASSERT_TRUE(platform::win32::LoadImage(&im));
  std::vector<std::string> ids;
  for (const auto& c : im.components) ids.push_back(c.id);
  EXPECT_EQ(ids, row.components_after);
  std::string service;
  // Each assignment overwrites the last one, which is enough because the rows' images hold at most
  // one service. With none, the string stays empty and matches "".
  for (const auto& s : im.services) service = s.name + " " + std::to_string(s.state);
  EXPECT_EQ(service, row.service_after);
  // Rows without a holder expect 0, which shows that the tool released its own lock on both
  // success and failure paths. The row with a holder expects that process to own the lock still.
  EXPECT_EQ(im.lock_pid, holder_) << "the write lock is left as it was found";
}

// The generator replaces the default numeric suffixes with row names, so a single row can be
// selected with a test filter.
INSTANTIATE_TEST_SUITE_P(CommandLines, BindsetupRun, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BindsetupBinary, IsBuiltForThisTreesArchitecture) {
  std::ifstream f(BINDSETUP_PATH, std::ios::binary);
  // Zero-filled, so a missing or short file fails the comparison below instead of leaving the
  // bytes undefined.
  char ident[5] = {};
  f.read(ident, 5);
  // The literal is split because a hex escape takes as many hex digits as follow it: in "\x7FELF"
  // the E would become part of the number.
  ASSERT_EQ(std::string(ident, 4), "\x7F" "ELF");
  // The fifth byte of an ELF file gives its class. The pointer size of this test program stands
  // for the build's architecture, so a 64-bit test expects 2.
  EXPECT_EQ(ident[4], sizeof(void*) == 4 ? 1 : 2);  // ELFCLASS32 or ELFCLASS64
}

}  // namespace
