// Win32 files over the I/O manager: paths, the account check, results and last errors.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/win32/win32.h"

namespace {

constexpr DWORD kCopy = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kShort = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kPark = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Set by the driver once a request is parked and polled by the test, so the cancel comes only when
// there is something to cancel.
std::atomic<PIRP> g_parked{nullptr};

// The status block must be filled before completion, which hands the request back. After that the
// request may be gone, so the status is returned from the parameter and not read from it again.
NTSTATUS Done(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}
NTSTATUS Ok(PDEVICE_OBJECT, PIRP irp) { return Done(irp, STATUS_SUCCESS, 0); }
// A cancel routine is entered with the cancel spin lock held, so it must release the lock at the
// saved level before it completes the request.
void Cancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  g_parked = nullptr;
  Done(irp, STATUS_CANCELLED, 0);
}
NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
  auto* s = IoGetCurrentIrpStackLocation(irp);
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    // With buffered transfer, input and output share one system buffer, so reporting the input
    // length as the result echoes the input to the caller.
    case kCopy: return Done(irp, STATUS_SUCCESS, s->Parameters.DeviceIoControl.InputBufferLength);
    // An overflow status is a warning, so the reported bytes are still copied out.
    case kShort: return Done(irp, STATUS_BUFFER_OVERFLOW, s->Parameters.DeviceIoControl.OutputBufferLength);
    case kPark:
      // The request must be marked pending before STATUS_PENDING is returned.
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, Cancel);
      // Published last: once the test sees the pointer it cancels at once, so the cancel routine
      // must already be in place.
      g_parked = irp;
      return STATUS_PENDING;
  }
  return Done(irp, STATUS_NOT_SUPPORTED, 0);
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::io::ResetNamespace();
    driver_.MajorFunction[IRP_MJ_CREATE] = Ok;
    driver_.MajorFunction[IRP_MJ_CLEANUP] = Ok;
    driver_.MajorFunction[IRP_MJ_CLOSE] = Ok;
    driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\WFile");
    RtlInitUnicodeString(&link, u"\\Global??\\WFile");
    PDEVICE_OBJECT d;
    // The descriptor admits the system and administrators, which is why the User case in the table
    // is denied.
    ASSERT_EQ(IoCreateDeviceSecure(&driver_, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                   &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, nullptr, &d),
              STATUS_SUCCESS);
    // No DriverEntry runs here, after which the flag would be cleared for the driver, so the test
    // clears it itself to let the device be opened.
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The account applies to the whole process, and the path test leaves another one set if it
    // stops early.
    platform::win32::SetProcessAccount(platform::win32::Account::System);
    EXPECT_EQ(platform::win32::OpenHandleCount(), 0);
    platform::io::ResetNamespace();
  }
  DRIVER_OBJECT driver_{};
};

TEST_F(Win32Files, PathsAndAccountsDecideTheOpen) {
  struct Case {
    const char16_t* path;
    platform::win32::Account account;
    DWORD error;  // ERROR_SUCCESS: opened
    NTSTATUS status;
  } cases[] = {
      {u"\\\\.\\WFile", platform::win32::Account::System, ERROR_SUCCESS, STATUS_SUCCESS},
      {u"\\\\.\\wfile", platform::win32::Account::Administrator, ERROR_SUCCESS, STATUS_SUCCESS},
      {u"\\\\?\\GLOBALROOT\\Device\\WFile", platform::win32::Account::System, ERROR_SUCCESS, STATUS_SUCCESS},
      {u"\\\\.\\WFile", platform::win32::Account::User, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
      {u"\\\\.\\None", platform::win32::Account::System, ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"C:\\file.txt", platform::win32::Account::System, ERROR_INVALID_NAME, STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& c : cases) {
    platform::win32::SetProcessAccount(c.account);
    HANDLE h = CreateFileW(c.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A successful open also sets the last error, so a failure from an earlier case does not show
    // through.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(RtlGetLastNtStatus(), c.status);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE, c.error != ERROR_SUCCESS);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
}

TEST_F(Win32Files, DeviceIoControlReportsWarningsAndErrorsAsFailures) {
  HANDLE h = CreateFileW(u"\\\\.\\WFile", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t in[6] = {1, 2, 3, 4, 5, 6}, out[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kCopy, in, sizeof in, out, sizeof out, &n, nullptr));
  // Six bytes went in and the output buffer holds eight, so six come back.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(out[5], 6);
  // A warning still returns its bytes, but the call reports failure.
  EXPECT_FALSE(DeviceIoControl(h, kShort, nullptr, 0, out, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 4u);
  // The switch has no case for this code, so it ends in STATUS_NOT_SUPPORTED.
  EXPECT_FALSE(DeviceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // A length without its buffer fails instead of reaching the driver.
  EXPECT_FALSE(DeviceIoControl(h, kCopy, nullptr, 6, out, sizeof out, &n, nullptr));
  // The driver would have answered success for this code, so the error shows that the request was
  // stopped before it.
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  EXPECT_FALSE(DeviceIoControl(h, kCopy, in, sizeof in, nullptr, 8, &n, nullptr));
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_ACCESS_VIOLATION);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A closed handle is refused by the control call as well as by a second close.
  EXPECT_FALSE(DeviceIoControl(h, kCopy, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32Files, CancelIoExEndsAPendingRequestOfAnotherThread) {
  HANDLE h = CreateFileW(u"\\\\.\\WFile", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // With no request pending there is nothing to cancel, and that counts as a failure.
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  BOOL ok = TRUE;
  DWORD error = 0;
  std::thread t([&] {
    DWORD n;
    ok = DeviceIoControl(h, kPark, nullptr, 0, nullptr, 0, &n, nullptr);
    // The last error belongs to the calling thread, so it is read here and carried out in a
    // variable.
    error = GetLastError();
  });
  while (!g_parked.load()) std::this_thread::yield();
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  t.join();
  EXPECT_FALSE(ok);
  // STATUS_CANCELLED from the cancel routine reaches the blocked caller as this error.
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  CloseHandle(h);
}

}  // namespace
