// The control device: entry, security, handles and their binding, the code table,
// enumeration, the binds-complete wait, the interface version, and unload.
#include <future>

#include "wimax/protocol_driver/tests/wmxlnk_fixture.h"

namespace wmxlnk_test {
namespace {

// Exercises the control device both from the user side, with CreateFileW and device controls on a
// HANDLE, and through platform::io, where the file object and the raw NT status can be seen. Start
// loads the driver and its arguments choose how far it goes, so a test can bind or report binds
// complete itself. A handle begins unbound, takes an adapter by name once, and only then may use
// the codes that need a binding. Enumeration, the version query and the binds-complete wait work
// on an unbound handle.
class DeviceTest : public WmxlnkFixture {};

TEST_F(DeviceTest, ConstantsKeepThePlatformValues) {
  // Values as the platform's headers give them (FILE_DEVICE_NETWORK, FILE_ANY_ACCESS).
  struct Row {
    uint32_t code, function, method;
  };
  // Each row gives the function number and the transfer method; method 0 is buffered and method 2
  // is direct output.
  const Row rows[] = {
      {IOCTL_WMXLNK_BIND_ADAPTER, 0x200, 0},       {IOCTL_WMXLNK_QUERY_OID, 0x201, 0},
      {IOCTL_WMXLNK_ENUM_ADAPTERS, 0x203, 0},      {IOCTL_WMXLNK_WAIT_BINDS_COMPLETE, 0x204, 0},
      {IOCTL_WMXLNK_SET_OID, 0x205, 0},            {IOCTL_WMXLNK_GET_INTERFACE_VERSION, 0x301, 0},
      {IOCTL_WMXLNK_REGISTER_STATUS_CODES, 0x30A, 0}, {IOCTL_WMXLNK_WAIT_INDICATION, 0x30B, 2},
      {IOCTL_WMXLNK_CANCEL_WAIT, 0x30C, 0},        {IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, 0x30D, 2},
      {IOCTL_WMXLNK_IS_BOUND, 0x30E, 0},           {IOCTL_WMXLNK_CLEAR_STATUS_CODES, 0x30F, 0},
      {IOCTL_WMXLNK_GET_SAVED_COUNT, 0x310, 0},    {IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE, 0x311, 2},
      {IOCTL_WMXLNK_READ_RING_BUFFER, 0x312, 2},   {IOCTL_WMXLNK_RELEASE_READER, 0x313, 0},
      {IOCTL_WMXLNK_RESERVED_314, 0x314, 0},       {IOCTL_WMXLNK_RESERVED_315, 0x315, 0},
      {IOCTL_WMXLNK_RESERVED_31F, 0x31F, 0},       {IOCTL_WMXLNK_METHOD_OID, 0x329, 0},
  };
  // CTL_CODE packs device << 16, access << 14, function << 2 and method. For the wait, 0x30B << 2
  // is 0xC2C, and method 2 makes it 0x120C2E.
  for (const Row& r : rows)
    EXPECT_EQ(r.code, CTL_CODE(FILE_DEVICE_NETWORK, r.function, r.method, FILE_ANY_ACCESS)) << std::hex << r.function;
  // These literals don't go through CTL_CODE, so an error in the macro itself can't hide behind
  // the loop above.
  EXPECT_EQ(IOCTL_WMXLNK_BIND_ADAPTER, 0x120800u);
  EXPECT_EQ(IOCTL_WMXLNK_WAIT_INDICATION, 0x120C2Eu);
  EXPECT_EQ(IOCTL_WMXLNK_METHOD_OID, 0x120CA4u);
  EXPECT_EQ(FILE_DEVICE_NETWORK, 0x12u);
  EXPECT_EQ(static_cast<int>(NdisPhysicalMediumWiMax), 12);
  EXPECT_EQ(NDIS_OBJECT_TYPE_STATUS_INDICATION, 0x98);
  // The leading digit is the severity: 8 is a warning, C an error, and STATUS_TIMEOUT with 0
  // counts as success.
  const std::pair<NTSTATUS, uint32_t> statuses[] = {
      {STATUS_DEVICE_BUSY, 0x80000011},          {STATUS_NO_MORE_ENTRIES, 0x8000001A},
      {STATUS_BUFFER_OVERFLOW, 0x80000005},      {STATUS_TIMEOUT, 0x00000102},
      {STATUS_UNSUCCESSFUL, 0xC0000001},         {STATUS_INVALID_PARAMETER, 0xC000000D},
      {STATUS_INVALID_DEVICE_REQUEST, 0xC0000010}, {STATUS_NO_MEMORY, 0xC0000017},
      {STATUS_ALREADY_COMMITTED, 0xC0000021},    {STATUS_ACCESS_DENIED, 0xC0000022},
      {STATUS_BUFFER_TOO_SMALL, 0xC0000023},     {STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034},
      {STATUS_INSUFFICIENT_RESOURCES, 0xC000009A}, {STATUS_DEVICE_NOT_CONNECTED, 0xC000009D},
      {STATUS_DEVICE_NOT_READY, 0xC00000A3},     {STATUS_NOT_SUPPORTED, 0xC00000BB},
      {STATUS_CANCELLED, 0xC0000120},            {STATUS_INVALID_BUFFER_SIZE, 0xC0000206},
      {STATUS_NO_MATCH, 0xC0000272},
  };
  // NTSTATUS is signed, so warnings and errors are negative; the cast lets them compare with the
  // unsigned values.
  for (const auto& [value, expected] : statuses) EXPECT_EQ(static_cast<uint32_t>(value), expected);
}

TEST_F(DeviceTest, LoadCreatesDeviceLinkAndProtocolAndUnloadRemovesThem) {
  Start(false, false);
  EXPECT_TRUE(platform::io::NameExists(WMXLNK_DEVICE_NAME));
  EXPECT_TRUE(platform::io::NameExists(WMXLNK_LINK_NAME));
  EXPECT_EQ(wmxlnk_->name(), u"WMXLNK");
  ASSERT_EQ(wmxlnk_->Bind(*adapter_, DefaultOptions()), NDIS_STATUS_SUCCESS);
  HANDLE h = OpenBound();
  Close(h);
  // The adapter is still bound here, so the unload has to take the binding down itself and free
  // its context.
  wmxlnk_->Unload();
  EXPECT_FALSE(platform::io::NameExists(WMXLNK_DEVICE_NAME));
  EXPECT_FALSE(platform::io::NameExists(WMXLNK_LINK_NAME));
  EXPECT_FALSE(wmxlnk_->Bound(*adapter_));
  EXPECT_EQ(pool_outstanding(kWmxt), 0u);
}

TEST_F(DeviceTest, OnlySystemAndAdministratorsMayOpen) {
  Start();
  using platform::win32::Account;
  const std::pair<Account, bool> rows[] = {{Account::System, true}, {Account::Administrator, true}, {Account::User, false}};
  for (const auto& [account, admitted] : rows) {
    // Access is judged by the simulated account of the process, so it must be set before the open.
    platform::win32::SetProcessAccount(account);
    HANDLE h = CreateFileW(WMXLNK_USER_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, admitted) << static_cast<int>(account);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    } else {
      // The refusal is checked at both levels: the NT status and the Win32 error it maps to.
      EXPECT_EQ(RtlGetLastNtStatus(), STATUS_ACCESS_DENIED);
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
  }
  // The account is process-wide, so it goes back to System for whatever opens the device next.
  platform::win32::SetProcessAccount(Account::System);
}

TEST_F(DeviceTest, HandlesTakeCookiesFromOne) {
  Start();
  // Opened through platform::io because FsContext and FsContext2 belong to the file object and
  // can't be seen through a HANDLE.
  FILE_OBJECT* first = nullptr;
  FILE_OBJECT* second = nullptr;
  ASSERT_EQ(platform::io::OpenFile(WMXLNK_LINK_NAME, &first), STATUS_SUCCESS);
  ASSERT_EQ(platform::io::OpenFile(WMXLNK_LINK_NAME, &second), STATUS_SUCCESS);
  // The cookie is a plain number stored in a pointer field. It starts at 1, so it differs from a
  // null field.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->FsContext2), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second->FsContext2), 2u);
  // FsContext stays null until the handle is bound to an adapter.
  EXPECT_EQ(first->FsContext, nullptr);
  platform::io::CloseFile(first);
  platform::io::CloseFile(second);
}

TEST_F(DeviceTest, BindingAHandle) {
  Start();
  HANDLE h = Open();
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_IS_BOUND).status, STATUS_DEVICE_NOT_CONNECTED);

  std::u16string other_case = kAdapterName;
  other_case[2] = u'd';  // "\dEVICE..."
  const std::vector<std::vector<uint8_t>> unknown = {NameBytes(other_case), NameBytes(kAdapterName.substr(1)),
                                                     NameBytes(kAdapterName + u"X"), {}};
  // A name must match in full: leaving out the first character, adding one at the end, or passing
  // no name at all finds nothing.
  for (const auto& name : unknown)
    EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, name.data(), name.size(), nullptr, 0).status,
              STATUS_OBJECT_NAME_NOT_FOUND);

  const auto name = NameBytes(kAdapterName);
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, name.data(), name.size(), nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_IS_BOUND).status, STATUS_SUCCESS);
  // A bound handle refuses a second bind even to the same adapter, so its context never changes
  // underneath calls in progress.
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, name.data(), name.size(), nullptr, 0).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_IS_BOUND).status, STATUS_SUCCESS) << "the first binding stays";
}

TEST_F(DeviceTest, CodeTableRefusesUnboundHandlesAndUnknownCodes) {
  Start();
  HANDLE h = Open();
  std::vector<uint8_t> buffer(64);
  const uint32_t need_binding[] = {
      IOCTL_WMXLNK_QUERY_OID,           IOCTL_WMXLNK_SET_OID,           IOCTL_WMXLNK_REGISTER_STATUS_CODES,
      IOCTL_WMXLNK_WAIT_INDICATION,     IOCTL_WMXLNK_CANCEL_WAIT,       IOCTL_WMXLNK_TAKE_ALL_INDICATIONS,
      IOCTL_WMXLNK_IS_BOUND,            IOCTL_WMXLNK_CLEAR_STATUS_CODES, IOCTL_WMXLNK_GET_SAVED_COUNT,
      IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE, IOCTL_WMXLNK_READ_RING_BUFFER, IOCTL_WMXLNK_RELEASE_READER,
      IOCTL_WMXLNK_METHOD_OID,
  };
  // The missing binding is reported for each of these codes with the same zeroed 64-byte buffer,
  // whatever layout the code expects of it.
  for (uint32_t code : need_binding)
    EXPECT_EQ(Ioctl(h, code, buffer.data(), buffer.size(), buffer.data(), buffer.size()).status,
              STATUS_DEVICE_NOT_CONNECTED)
        << std::hex << code;
  HANDLE bound = OpenBound();
  // The first three are the reserved functions 0x314, 0x315 and 0x31F. Then come functions 0x202
  // and 0x300, which the constants above don't define, and the bind code with another device type
  // (0x22) and with method 1. The whole code must match, not just its function number.
  const uint32_t unsupported[] = {0x120C50, 0x120C54, 0x120C7C, 0x120808, 0x120C00, 0x220800, 0x120801, 0};
  // The unbound handle gets the same answer as the bound one, so an unsupported code isn't
  // reported as a missing binding.
  for (HANDLE handle : {h, bound})
    for (uint32_t code : unsupported)
      EXPECT_EQ(Ioctl(handle, code, buffer.data(), buffer.size(), buffer.data(), buffer.size()).status,
                STATUS_NOT_SUPPORTED)
          << std::hex << code;
}

TEST_F(DeviceTest, EnumerationListsOpenAdapters) {
  Start();
  HANDLE h = Open();
  // The 0xEE fill makes bytes that the driver didn't write stand out.
  std::vector<uint8_t> out(512, 0xEE);
  PutU32(out, 0, 0);
  // The input is the 20-byte header with the index in its first four bytes; the reply overwrites
  // the same buffer.
  Reply r = Ioctl(h, IOCTL_WMXLNK_ENUM_ADAPTERS, out.data(), 20, out.data(), out.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  const uint32_t name_length = kAdapterName.size() * 2, instance_length = kInstanceName.size() * 2;
  // After the index come offset and length of the adapter name, then offset and length of the
  // instance name. Offsets count from the start of the buffer.
  EXPECT_EQ(GetU32(&out[4]), 20u);
  EXPECT_EQ(GetU32(&out[8]), name_length);
  // The instance name starts after the header, the adapter name and its two-byte terminator. The
  // lengths in the header leave the terminators out.
  EXPECT_EQ(GetU32(&out[12]), 20 + name_length + 2);
  EXPECT_EQ(GetU32(&out[16]), instance_length);
  EXPECT_EQ(r.bytes, 20 + name_length + 2 + instance_length + 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(&out[20]), kAdapterName.size()), kAdapterName);
  // GetU32 reads four bytes, but only the low two are the terminator; the high two already belong
  // to the instance name.
  EXPECT_EQ(GetU32(&out[20 + name_length]) & 0xFFFF, 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(&out[22 + name_length]), kInstanceName.size()),
            kInstanceName);

  struct Row {
    uint32_t index;
    DWORD in_length, out_length;
    NTSTATUS status;
  };
  // The 4 stands for the two terminators of two bytes each, so this is the exact size of a
  // complete entry.
  const uint32_t whole = 20 + name_length + instance_length + 4;
  // With one adapter open, index 1 is past the end. An input of 19 bytes is one short of the
  // header, and an output of whole - 1 fails where whole succeeds: the entry is copied completely
  // or not at all.
  const Row rows[] = {
      {1, 20, 512, STATUS_NO_MORE_ENTRIES},      {0, 20, 20, STATUS_BUFFER_OVERFLOW},
      {0, 20, whole - 1, STATUS_BUFFER_OVERFLOW}, {0, 19, 512, STATUS_INSUFFICIENT_RESOURCES},
      {0, 20, 19, STATUS_BUFFER_OVERFLOW},       {0, 20, whole, STATUS_SUCCESS},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> buffer(512, 0xEE);
    PutU32(buffer, 0, row.index);
    std::vector<uint8_t> output(row.out_length, 0xEE);
    // The output buffer starts with the index too, as it would if it were shared with the input;
    // min keeps the copy inside a short buffer.
    std::memcpy(output.data(), buffer.data(), std::min<size_t>(output.size(), 4));
    r = Ioctl(h, IOCTL_WMXLNK_ENUM_ADAPTERS, buffer.data(), row.in_length, output.data(), output.size());
    EXPECT_EQ(r.status, row.status) << row.index << " " << row.out_length;
    if (row.status != STATUS_SUCCESS) {
      EXPECT_EQ(r.bytes, 0u);
      // The first four bytes hold the index, so byte 4 is the first that can show whether anything
      // was written.
      if (output.size() > 4) {
        EXPECT_EQ(output[4], 0xEE) << "nothing copied";
      }
    }
  }
}

TEST_F(DeviceTest, BindsCompleteWaitTimesOutAfterFiveSecondsUntilReported) {
  // The adapter is bound, but the host hasn't yet reported that the binds are complete, so the
  // wait has something to wait for.
  Start(true, false);
  HANDLE h = Open();
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(platform::io::OpenFile(WMXLNK_LINK_NAME, &file), STATUS_SUCCESS);
  ULONG_PTR returned = 0;
  const sched::Ticks before = sched::Now();
  // The NT-level call: STATUS_TIMEOUT is a success code that DeviceIoControl cannot tell.
  EXPECT_EQ(platform::io::DeviceControl(file, IOCTL_WMXLNK_WAIT_BINDS_COMPLETE, nullptr, 0, nullptr, 0, &returned),
            STATUS_TIMEOUT);
  // The simulated clock moves by exactly the timeout, with no extra polling step.
  EXPECT_EQ(sched::Now() - before, 5 * sched::kTicksPerSecond);
  platform::io::CloseFile(file);

  ASSERT_EQ(wmxlnk_->BindsComplete(), NDIS_STATUS_SUCCESS);
  const sched::Ticks after = sched::Now();
  // The report stays in force: two waits in a row succeed and the clock doesn't move.
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_WAIT_BINDS_COMPLETE).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_WAIT_BINDS_COMPLETE).status, STATUS_SUCCESS);
  EXPECT_EQ(sched::Now(), after);
}

TEST_F(DeviceTest, InterfaceVersion) {
  Start();
  HANDLE h = Open();
  uint32_t version[5] = {};
  // The version is four 32-bit numbers, 16 bytes; the array has a spare fifth element that is not
  // offered to the driver.
  Reply r = Ioctl(h, IOCTL_WMXLNK_GET_INTERFACE_VERSION, nullptr, 0, version, 16);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 16u);
  EXPECT_EQ(std::vector<uint32_t>(version, version + 4), (std::vector<uint32_t>{3, 1, 6, 1}));
  // One byte too few is refused as a whole instead of returning the first three numbers.
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_GET_INTERFACE_VERSION, nullptr, 0, version, 15).status, STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace wmxlnk_test
