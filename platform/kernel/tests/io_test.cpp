// The I/O manager and the waits on the virtual clock, against a small driver of the
// test's own whose dispatch routines log what reaches them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/io.h"

namespace {

using platform::io::Account;

// The transfer method inside each code decides where Control finds its data: METHOD_BUFFERED uses
// SystemBuffer for input and output alike, while METHOD_OUT_DIRECT keeps the input there and
// describes the output with an MDL.
constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOverflow = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFailWithData = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFillDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kPark = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);  // input[0]: 1 = cancel routine

std::mutex g_log_m;
std::vector<std::string> g_log;
// The IRP that kPark left pending. Whoever exchanges it for null takes over the duty to complete
// it, be it the cancel routine or the test itself.
std::atomic<PIRP> g_parked{nullptr};
std::atomic<int> g_cancel_calls{0};
std::atomic<bool> g_cancel_saw_flag{false};

void Log(const std::string& s) {
  std::lock_guard<std::mutex> g(g_log_m);
  g_log.push_back(s);
}
// Empties the log as it reads it, so each check sees only the lines added since the previous one.
std::vector<std::string> TakeLog() {
  std::lock_guard<std::mutex> g(g_log_m);
  return std::exchange(g_log, {});
}

// Returns the status from its own parameter, because the IRP must not be touched after
// IoCompleteRequest. Dispatch routines return this result directly, which keeps their return value
// equal to IoStatus.Status.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Entered with the cancel spin lock held, so the routine must release it, at the IRQL saved in
// CancelIrql, before it completes the IRP. The exchange lets the IRP be completed here only if it
// was still parked.
void CancelParked(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  g_cancel_calls++;
  g_cancel_saw_flag = irp->Cancel != 0;
  if (g_parked.exchange(nullptr) == irp) Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) {
  Log("create");
  return Complete(irp, STATUS_SUCCESS, 0);
}
// Runs inside the cleanup dispatch, when set.
std::function<void()> g_during_cleanup;

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp) {
  Log("cleanup");
  // The hook runs before the IRP is completed, so whatever it calls meets a file whose cleanup is
  // still in progress.
  if (g_during_cleanup) g_during_cleanup();
  return Complete(irp, STATUS_SUCCESS, 0);
}
NTSTATUS Close(PDEVICE_OBJECT, PIRP irp) {
  Log("close");
  return Complete(irp, STATUS_SUCCESS, 0);
}

// For the buffered codes the input and output share sys, so writing the output destroys the input.
// The Information value passed to Complete is the byte count that the caller gets back.
NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
  auto* s = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
  auto* sys = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho: {
      // The smaller length wins: 4 bytes in with room for 8 out returns 4.
      const ULONG n = in < out ? in : out;
      return Complete(irp, STATUS_SUCCESS, n);  // the input is in place already
    }
    // STATUS_BUFFER_OVERFLOW is a warning, not an error, so these bytes are expected to reach the
    // caller; kFailWithData fills the buffer the same way but ends in an error, and its bytes must
    // not.
    case kOverflow:
      std::memset(sys, 0x5A, out);
      return Complete(irp, STATUS_BUFFER_OVERFLOW, out);
    case kFailWithData:
      std::memset(sys, 0xEE, out);
      return Complete(irp, STATUS_INVALID_PARAMETER, out);
    // The fill byte comes from the buffered input, or is 0xAB without input. The output is written
    // straight through the MDL's system address, and a request with no output has no MDL to map.
    case kFillDirect: {
      if (!irp->MdlAddress) return Complete(irp, STATUS_SUCCESS, 0);
      auto* va = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      if (!va) return Complete(irp, STATUS_NO_MEMORY, 0);
      const ULONG n = MmGetMdlByteCount(irp->MdlAddress);
      std::memset(va, in ? sys[0] : 0xAB, n);
      return Complete(irp, STATUS_SUCCESS, n);
    }
    case kPark:
      // A dispatch routine that returns STATUS_PENDING has to mark the IRP first;
      // MisusedIrpsAreFatal shows that leaving this out is fatal.
      IoMarkIrpPending(irp);
      g_parked = irp;
      if (in && sys[0] == 1) IoSetCancelRoutine(irp, CancelParked);
      Log("parked");
      return STATUS_PENDING;
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// The result points at the caller's characters and copies none, so they must outlive it; the
// callers here pass literals.
UNICODE_STRING Str(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

class IoManager : public ::testing::Test {
 protected:
  // Also called by a test body to start afresh between table rows, so it must cope with devices,
  // log lines and an account left from the row before.
  void SetUp() override {
    sched::Reset();
    platform::io::ResetNamespace();
    platform::io::SetProcessAccount(Account::System);
    TakeLog();
    g_parked = nullptr;
    g_cancel_calls = 0;
    driver_.MajorFunction[IRP_MJ_CREATE] = Create;
    driver_.MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver_.MajorFunction[IRP_MJ_CLOSE] = Close;
    driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  }
  // Undoes the process-wide settings that would leak into the next test. The hook may hold
  // references to locals of the finished test, and the namespace is reset while driver_, which its
  // devices were created for, still exists.
  void TearDown() override {
    g_during_cleanup = nullptr;
    platform::FailMdlMappings(false);
    platform::io::SetProcessAccount(Account::System);
    platform::io::ResetNamespace();
  }
  // \Device\Tst with the link \Global??\Tst.
  PDEVICE_OBJECT Make(bool secure, ULONG characteristics = FILE_DEVICE_SECURE_OPEN) {
    UNICODE_STRING name = Str(u"\\Device\\Tst"), link = Str(u"\\Global??\\Tst");
    PDEVICE_OBJECT d = nullptr;
    NTSTATUS st = secure ? IoCreateDeviceSecure(&driver_, 0, &name, FILE_DEVICE_UNKNOWN, characteristics, FALSE,
                                                &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, nullptr, &d)
                         : IoCreateDevice(&driver_, 0, &name, FILE_DEVICE_UNKNOWN, characteristics, FALSE, &d);
    EXPECT_EQ(st, STATUS_SUCCESS);
    // Opens are refused with STATUS_NO_SUCH_DEVICE while this flag is set, so the device is of no
    // use to a test until it is cleared.
    if (d) d->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    return d;
  }
  FILE_OBJECT* Open(const char16_t* name = u"\\Global??\\Tst") {
    FILE_OBJECT* f = nullptr;
    EXPECT_EQ(platform::io::OpenFile(name, &f), STATUS_SUCCESS);
    return f;
  }
  DRIVER_OBJECT driver_{};
};

// The rows cover three prefixes for the same link, the device's own name, and a path continuing
// below the device. A well-formed but unknown name is not found, whereas one without a leading
// backslash is invalid.
TEST_F(IoManager, NamesResolveThroughLinksWithoutRegardToCase) {
  Make(false);
  struct Case {
    const char16_t* name;
    NTSTATUS status;
  } cases[] = {
      {u"\\Global??\\Tst", STATUS_SUCCESS},     {u"\\??\\tst", STATUS_SUCCESS},
      {u"\\DosDevices\\TST", STATUS_SUCCESS},   {u"\\Device\\Tst", STATUS_SUCCESS},
      {u"\\Device\\Tst\\inner", STATUS_SUCCESS}, {u"\\Global??\\Other", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Device\\Tsx", STATUS_OBJECT_NAME_NOT_FOUND}, {u"Tst", STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& c : cases) {
    FILE_OBJECT* f = nullptr;
    EXPECT_EQ(platform::io::OpenFile(c.name, &f), c.status) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    if (f) platform::io::CloseFile(f);
  }
  // Creation ignores case as well: these spellings differ from those in Make only in case, so both
  // collide, and the link can be deleted under the other spelling.
  UNICODE_STRING name = Str(u"\\Device\\TST"), link = Str(u"\\GLOBAL??\\tst");
  PDEVICE_OBJECT d2;
  EXPECT_EQ(IoCreateDevice(&driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d2), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(platform::io::NameExists(u"\\Global??\\Tst"));
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(platform::io::OpenFile(u"\\Global??\\Tst", &f), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoManager, SecureDeviceAdmitsSystemAndAdministratorsOnly) {
  struct Case {
    bool secure;
    ULONG characteristics;
    const char16_t* name;
    Account account;
    NTSTATUS status;
  } cases[] = {
      {true, FILE_DEVICE_SECURE_OPEN, u"\\Global??\\Tst", Account::System, STATUS_SUCCESS},
      {true, FILE_DEVICE_SECURE_OPEN, u"\\Global??\\Tst", Account::Administrator, STATUS_SUCCESS},
      {true, FILE_DEVICE_SECURE_OPEN, u"\\Global??\\Tst", Account::User, STATUS_ACCESS_DENIED},
      {true, FILE_DEVICE_SECURE_OPEN, u"\\Global??\\Tst\\x", Account::User, STATUS_ACCESS_DENIED},
      // Without FILE_DEVICE_SECURE_OPEN a name inside the device escapes the descriptor.
      {true, 0, u"\\Global??\\Tst\\x", Account::User, STATUS_SUCCESS},
      {true, 0, u"\\Global??\\Tst", Account::User, STATUS_ACCESS_DENIED},
      {false, FILE_DEVICE_SECURE_OPEN, u"\\Global??\\Tst", Account::User, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    // Each row creates the same device and link names, which would collide without a reset. It
    // also puts the account back to System before Make; the row's account is set only after the
    // device exists.
    SetUp();
    Make(c.secure, c.characteristics);
    platform::io::SetProcessAccount(c.account);
    FILE_OBJECT* f = nullptr;
    EXPECT_EQ(platform::io::OpenFile(c.name, &f), c.status) << c.secure << " " << static_cast<int>(c.account);
    // A refused open never reaches the driver.
    EXPECT_EQ(TakeLog(), c.status == STATUS_SUCCESS ? std::vector<std::string>{"create"} : std::vector<std::string>{});
    if (f) platform::io::CloseFile(f);
  }
  // The descriptor names an account, XX, that is not recognised, and the creation must fail
  // instead of making a device without protection.
  UNICODE_STRING name = Str(u"\\Device\\Bad"), sddl = Str(u"D:P(A;;GA;;;XX)");
  PDEVICE_OBJECT d;
  EXPECT_EQ(IoCreateDeviceSecure(&driver_, 0, &name, 0, 0, FALSE, &sddl, nullptr, &d), STATUS_INVALID_PARAMETER);
}

// Each request offers 4 bytes of input and 8 of output. kFailWithData separates the count from the
// data: the caller is told 8 bytes, yet its buffer keeps the 0x11 filling.
TEST_F(IoManager, BufferedOutputIsCopiedBackUnlessTheStatusIsAnError) {
  Make(false);
  FILE_OBJECT* f = Open();
  struct Case {
    ULONG code;
    NTSTATUS status;
    ULONG_PTR returned;
    uint8_t first;  // the output's first byte afterwards (0x11 untouched)
  } cases[] = {
      {kEcho, STATUS_SUCCESS, 4, 0x01},
      {kOverflow, STATUS_BUFFER_OVERFLOW, 8, 0x5A},
      {kFailWithData, STATUS_INVALID_PARAMETER, 8, 0x11},
  };
  for (const auto& c : cases) {
    uint8_t in[4] = {1, 2, 3, 4}, out[8];
    std::memset(out, 0x11, sizeof out);
    // Starts at a value that no row expects, so a count that was never written would show up.
    ULONG_PTR returned = 99;
    EXPECT_EQ(platform::io::DeviceControl(f, c.code, in, sizeof in, out, sizeof out, &returned), c.status);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(out[0], c.first);
    if (c.code == kEcho) {
      EXPECT_EQ(out[4], 0x11);  // only the returned bytes come back
    }
  }
  platform::io::CloseFile(f);
}

// The fill reaches the last byte, out[15], which shows that the driver's view covers all 16 bytes
// of the caller's buffer.
TEST_F(IoManager, OutDirectMapsTheCallersBufferOrFailsWhenAsked) {
  Make(false);
  FILE_OBJECT* f = Open();
  uint8_t fill = 0x3C, out[16] = {};
  ULONG_PTR returned = 0;
  EXPECT_EQ(platform::io::DeviceControl(f, kFillDirect, &fill, 1, out, sizeof out, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(out[15], 0x3C);
  EXPECT_EQ(platform::io::DeviceControl(f, kFillDirect, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 0u);  // no output, no MDL
  // The switch affects only MDLs not mapped yet, so the failure below also shows that the request
  // came with a new MDL and not the one mapped earlier.
  platform::FailMdlMappings(true);
  EXPECT_EQ(platform::io::DeviceControl(f, kFillDirect, &fill, 1, out, sizeof out, &returned), STATUS_NO_MEMORY);
  platform::io::CloseFile(f);
}

// DeviceControl blocks until its IRP is completed, so it runs on a second thread. CloseFile sends
// the cleanup at once, but the file still counts as open and the close is held back while the IRP
// is parked.
TEST_F(IoManager, CloseWaitsForTheLastPendingIrpAfterCleanup) {
  Make(false);
  FILE_OBJECT* f = Open();
  uint8_t no_cancel = 0;
  NTSTATUS st = STATUS_PENDING;
  std::thread t([&] { st = platform::io::DeviceControl(f, kPark, &no_cancel, 1, nullptr, 0, nullptr); });
  while (!g_parked.load()) std::this_thread::yield();
  platform::io::CloseFile(f);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"create", "parked", "cleanup"}));
  EXPECT_EQ(platform::io::OpenFileCount(), 1);
  // Without a cancel routine the IRP stays where the driver put it.
  EXPECT_EQ(platform::io::CancelPendingIrps(f), 0);
  // Completing the last IRP releases both the blocked thread and the close. The join has to come
  // before the checks, as the thread writes st.
  Complete(g_parked.exchange(nullptr), STATUS_SUCCESS, 0);
  t.join();
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"close"});
  EXPECT_EQ(platform::io::OpenFileCount(), 0);
}

// An input of 1 makes kPark install CancelParked. Cancelling then runs it once, its
// STATUS_CANCELLED becomes the result of the blocked DeviceControl, and the Cancel flag must
// already be set when the routine looks.
TEST_F(IoManager, CancelRunsTheRoutineUnderTheCancelLock) {
  Make(false);
  FILE_OBJECT* f = Open();
  uint8_t with_cancel = 1;
  NTSTATUS st = STATUS_PENDING;
  std::thread t([&] { st = platform::io::DeviceControl(f, kPark, &with_cancel, 1, nullptr, 0, nullptr); });
  while (!g_parked.load()) std::this_thread::yield();
  EXPECT_EQ(platform::io::CancelPendingIrps(f), 1);
  t.join();
  EXPECT_EQ(st, STATUS_CANCELLED);
  EXPECT_EQ(g_cancel_calls.load(), 1);
  EXPECT_TRUE(g_cancel_saw_flag.load());
  EXPECT_EQ(platform::io::OutstandingIrpCount(), 0);
  platform::io::CloseFile(f);
}

TEST_F(IoManager, DeletedDeviceWithAFileOpenGoesWhenTheFileCloses) {
  PDEVICE_OBJECT d = Make(false);
  FILE_OBJECT* f = Open();
  // The device leaves the driver's list and count at once, but the open file keeps it working: the
  // echo below still succeeds, and cleanup and close are still delivered.
  IoDeleteDevice(d);
  EXPECT_EQ(driver_.DeviceObject, nullptr);
  EXPECT_EQ(platform::io::DeviceCount(&driver_), 0);
  uint8_t b[4] = {};
  EXPECT_EQ(platform::io::DeviceControl(f, kEcho, b, 4, b, 4, nullptr), STATUS_SUCCESS);
  platform::io::CloseFile(f);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"create", "cleanup", "close"}));
}

TEST_F(IoManager, NoDeviceControlReachesTheDriverOnceTheCleanupIsUnderWay) {
  Make(false);
  FILE_OBJECT* f = Open();
  NTSTATUS during = STATUS_SUCCESS;
  // The request is made from inside the cleanup dispatch. Control does not log an echo, so the
  // proof is the status: STATUS_INVALID_HANDLE is a result that Control never returns.
  g_during_cleanup = [&] {
    uint8_t b[2] = {1, 2};
    ULONG_PTR n = 0;
    during = platform::io::DeviceControl(f, kEcho, b, 2, b, 2, &n);
  };
  platform::io::CloseFile(f);
  EXPECT_EQ(during, STATUS_INVALID_HANDLE);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"create", "cleanup", "close"}));
  EXPECT_EQ(platform::io::OpenFileCount(), 0);
}

TEST_F(IoManager, ADeviceStillInitializingCannotBeOpened) {
  PDEVICE_OBJECT d = Make(false);
  // Make has cleared the flag, so it is set again here. The refused open must leave f null and no
  // file counted, and clearing the flag is enough to make the device usable.
  d->Flags |= DO_DEVICE_INITIALIZING;
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(platform::io::OpenFile(u"\\Global??\\Tst", &f), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(platform::io::OpenFileCount(), 0);
  d->Flags &= ~DO_DEVICE_INITIALIZING;
  f = Open();
  platform::io::CloseFile(f);
}

// Each case sends one request to a control routine that breaks a rule, and must die with the given
// text in its message. The threadsafe style runs each case in a newly started process, so no case
// sees state from another.
TEST(IoManagerDeathTest, MisusedIrpsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](NTSTATUS (*control)(PDEVICE_OBJECT, PIRP)) {
    sched::Reset();
    platform::io::ResetNamespace();
    static DRIVER_OBJECT drv{};
    // Cleanup and close need no routines, because the process is expected to end inside
    // DeviceControl.
    drv.MajorFunction[IRP_MJ_CREATE] = Create;
    drv.MajorFunction[IRP_MJ_DEVICE_CONTROL] = control;
    UNICODE_STRING name = Str(u"\\Device\\Die");
    PDEVICE_OBJECT d;
    IoCreateDevice(&drv, 0, &name, 0, 0, FALSE, &d);
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    FILE_OBJECT* f = nullptr;
    platform::io::OpenFile(u"\\Device\\Die", &f);
    platform::io::DeviceControl(f, 0, nullptr, 0, nullptr, 0, nullptr);
  };
  EXPECT_DEATH(run([](PDEVICE_OBJECT, PIRP irp) {
                 Complete(irp, STATUS_SUCCESS, 0);
                 return Complete(irp, STATUS_SUCCESS, 0);
               }),
               "completed before");
  EXPECT_DEATH(run([](PDEVICE_OBJECT, PIRP irp) {
                 IoSetCancelRoutine(irp, CancelParked);
                 return Complete(irp, STATUS_SUCCESS, 0);
               }),
               "cancel routine is still set");
  EXPECT_DEATH(run([](PDEVICE_OBJECT, PIRP) { return STATUS_PENDING; }), "without IoMarkIrpPending");
  EXPECT_DEATH(run([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }), "without completing the IRP");
}

// ---- Waits on the virtual clock ------------------------------------------------------------

TEST(Events, TimedWaitEndsAfterExactlyItsVirtualTimeOrAtTheSet) {
  sched::Reset();
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER five_s;
  // A negative timeout is relative to the current time. With nothing queued, the wait itself moves
  // the clock to 5 s; the work queued next is due at 5 + 2 = 7 s and ends the second wait 3 s
  // before its timeout.
  five_s.QuadPart = -5 * sched::kTicksPerSecond;
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &five_s), STATUS_TIMEOUT);
  EXPECT_EQ(sched::Now(), 5 * sched::kTicksPerSecond);

  sched::QueueWorkAt(sched::Now() + 2 * sched::kTicksPerSecond, DISPATCH_LEVEL, [&] { KeSetEvent(&e, 0, FALSE); });
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &five_s), STATUS_SUCCESS);
  EXPECT_EQ(sched::Now(), 7 * sched::kTicksPerSecond);
  // A notification event stays set; a synchronisation event lets one wait through.
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &five_s), STATUS_SUCCESS);
  // Starts signalled. The first wait succeeds and resets it, so the second, whose zero timeout
  // only polls, times out.
  KEVENT s;
  KeInitializeEvent(&s, SynchronizationEvent, TRUE);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(Events, UntimedWaitLeavesTheClockToItsDriverAndMovesItOnlyWhenItStandsStill) {
  sched::Reset();
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  // Another thread drives the clock in 1-second steps; the waiter's event is set by work
  // due at 3 s, which runs on the driving thread: the waiter never moves the clock.
  std::atomic<bool> woke{false};
  sched::QueueWorkAt(3 * sched::kTicksPerSecond, DISPATCH_LEVEL, [&] { KeSetEvent(&e, 0, FALSE); });
  std::thread waiter([&] {
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    woke = true;
  });
  int steps = 0;
  while (!woke.load() && steps < 10) {
    // A higher count after the step means that the event was set during it. Joining the waiter
    // then makes woke true before the loop tests it again; without the join another step could
    // slip in and steps would pass 3. The limit of 10 ends the loop if the event is never set.
    const uint64_t sets = platform::EventSetCount();
    sched::AdvanceBy(sched::kTicksPerSecond);
    steps++;
    if (platform::EventSetCount() != sets) waiter.join();
  }
  // Usually joined in the loop already, and a thread can't be joined twice, hence the test.
  if (waiter.joinable()) waiter.join();
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(sched::Now(), 3 * sched::kTicksPerSecond);

  // Alone, the waiter lets time pass to the next due item once the clock stood still.
  KeResetEvent(&e);
  // No thread drives the clock now, so the untimed wait itself must move it by 20 ms, to 3 s + 20
  // ms.
  sched::QueueWorkAt(sched::Now() + 20 * sched::kTicksPerMs, DISPATCH_LEVEL, [&] { KeSetEvent(&e, 0, FALSE); });
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(sched::Now(), 3 * sched::kTicksPerSecond + 20 * sched::kTicksPerMs);

  // Nothing due: only another thread's set ends the wait, and the clock stays.
  KeResetEvent(&e);
  std::thread setter([&] {
    // This is real time on the host, not virtual time, so it gives the waiter a chance to block
    // without moving the clock that is compared below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    KeSetEvent(&e, 0, FALSE);
  });
  const sched::Ticks before = sched::Now();
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(sched::Now(), before);
}

}  // namespace
