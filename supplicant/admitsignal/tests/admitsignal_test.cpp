// AEIEvent's logic in one process: results, the socket library's balance, the kept
// handle, and an event of a SYSTEM caller set by a user.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/kevents.h"
#include "platform/win32/win32.h"
#include "supplicant/admitsignal/admitsignal.h"
#include "supplicant/admitsignal/admitsignal_internal.h"

namespace {

using platform::win32::Account;

// Drives AEIEvent inside the test process, switching the simulated account between calls. Two
// handles can hold the event: the library's kept one, dropped by prvAeiCloseEvent, and `watch_`,
// opened on demand by Watch. TearDown releases both before it expects a handle count of zero.
class AeiEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aei-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
    platform::win32::SetProcessAccount(Account::System);
  }
  void TearDown() override {
    // The kept handle is a process-wide global; left open, it would serve the next test an event
    // from this test's root.
    prvAeiCloseEvent();
    if (watch_) CloseHandle(watch_);
    EXPECT_EQ(platform::win32::EventHandleCount(), 0);
    EXPECT_EQ(platform::win32::WsaStartupCount(), 0) << "every start-up is cleaned up";
    platform::win32::InjectWsaStartupFailure(0);
    platform::win32::SetProcessAccount(Account::System);
    ::unsetenv("WIN32_SIM_ROOT");
    std::filesystem::remove_all(root_);
  }
  // A handle of our own that keeps the event alive and lets us look at it.
  HANDLE Watch() {
    // Opens and never creates, so it yields null while no event exists and tries again on the next
    // call. The account at the first successful call decides whether access is granted.
    if (!watch_) watch_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, 0, kAeiEventName);
    return watch_;
  }
  bool Signalled() { return WaitForSingleObject(Watch(), 0) == WAIT_OBJECT_0; }

  std::string root_;
  HANDLE watch_ = nullptr;
};

TEST_F(AeiEvent, ResultsByFlagsAndCommand) {
  // 0xFFFFFF0F has every bit but 4-7, so it shows that higher bits count for nothing. The second
  // row group has event bits but a wrong command, which is reported first.
  struct Case {
    uint32_t flags;
    int32_t command;
    uint32_t result;
  } cases[] = {
      {0x0F, 1, 0x80000001u}, {0x00, 1, 0x80000001u}, {0xFFFFFF0F, 1, 0x80000001u},
      {0x10, 0, 0x80000000u}, {0x10, 2, 0x80000000u}, {0xF0, -1, 0x80000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(AEIEvent(c.flags, c.command), c.result) << c.flags << " " << c.command;
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, 0, kAeiEventName), nullptr) << "no call above touched the event";

  // With the low bits added, 0x10 becomes 0x1F, and 0x1F & 0xF0 is still 0x10. The reset at the
  // end lets the next bit prove its own signal.
  for (uint32_t bit : {0x10u, 0x20u, 0x40u, 0x80u}) {
    EXPECT_EQ(AEIEvent(bit, 1), 0u);
    EXPECT_TRUE(Signalled());
    EXPECT_TRUE(Signalled()) << "manual reset: a wait leaves it set";
    EXPECT_EQ(AEIEvent(bit | 0x0F, 1), 0u) << "a second call while set";
    ASSERT_TRUE(ResetEvent(Watch()));
  }
  EXPECT_EQ(AEIEvent(0x0F, 1), 0x80000001u);
  EXPECT_FALSE(Signalled()) << "no event bit: the event is left alone";
}

TEST_F(AeiEvent, SocketStartupFailure) {
  platform::win32::InjectWsaStartupFailure(WSASYSNOTREADY);
  EXPECT_EQ(AEIEvent(0x10, 1), 0x80000000u);
  // AEIEvent returns before it reaches the event, so no handle is made.
  EXPECT_EQ(platform::win32::EventHandleCount(), 0);
}

TEST_F(AeiEvent, OneHandleForTheProcess) {
  for (int i = 0; i < 100; ++i) ASSERT_EQ(AEIEvent(0x10, 1), 0u);
  // Counted before Watch adds a second handle.
  EXPECT_EQ(platform::win32::EventHandleCount(), 1);
  // The kept handle holds the event and its state with no other holder.
  Watch();
  EXPECT_TRUE(Signalled());
}

TEST_F(AeiEvent, UserCannotCreateTheGlobalEvent) {
  platform::win32::SetProcessAccount(Account::User);
  // Creation is denied, and the fallback open finds no event, so the call reports 0x80000001 and
  // keeps no handle.
  EXPECT_EQ(AEIEvent(0x10, 1), 0x80000001u);
  EXPECT_EQ(CreateEventA(nullptr, 1, 0, kAeiEventName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE local = CreateEventA(nullptr, 1, 0, "Local\\KVT-AEIEvent-NAC-Notify");
  EXPECT_NE(local, nullptr) << "the session namespace stays open to a user";
  if (local) CloseHandle(local);
  // Back to SYSTEM, so that a null result below means the event is absent and not merely denied.
  platform::win32::SetProcessAccount(Account::System);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, 0, kAeiEventName), nullptr) << "nothing was left behind";
}

TEST_F(AeiEvent, UserSetsTheEventOfSystemButCannotChangeIt) {
  ASSERT_EQ(AEIEvent(0x10, 1), 0u);  // created by SYSTEM with the descriptor
  // Opened while SYSTEM still holds the event; otherwise closing the library's handle below would
  // remove it.
  ASSERT_NE(Watch(), nullptr);
  ASSERT_TRUE(ResetEvent(Watch()));
  // Without this, the user's call would reuse the handle SYSTEM created and never try the
  // create-then-open path.
  prvAeiCloseEvent();

  platform::win32::SetProcessAccount(Account::User);
  // Creating asks for full access, while everyone but SYSTEM and the administrators is granted
  // only 0x00100002.
  EXPECT_EQ(CreateEventA(nullptr, 1, 0, kAeiEventName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(AEIEvent(0x20, 1), 0u);
  // One is `watch_`, the other the library's new handle.
  EXPECT_EQ(platform::win32::EventHandleCount(), 2) << "the fallback open is the only handle taken";
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(OpenEventA(WRITE_DAC, 0, kAeiEventName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  // `watch_` was opened with SYNCHRONIZE and EVENT_MODIFY_STATE only, which does not include the
  // right to write the DACL.
  EXPECT_FALSE(SetKernelObjectSecurity(Watch(), DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // An administrator has full control.
  platform::win32::SetProcessAccount(Account::Administrator);
  // Full access includes WRITE_DAC, so the same descriptor refused above is accepted through this
  // handle.
  HANDLE admin = OpenEventA(EVENT_ALL_ACCESS, 0, kAeiEventName);
  ASSERT_NE(admin, nullptr);
  EXPECT_TRUE(SetKernelObjectSecurity(admin, DACL_SECURITY_INFORMATION, sd));
  CloseHandle(admin);
  LocalFree(sd);
}

// Accepted are allow entries with GA or hexadecimal rights, the P flag and an empty DACL. Refused
// are an unknown trustee, a deny entry, a missing field, an unclosed entry, unknown rights and a
// string with only an owner.
TEST(SecurityDescriptors, Sddl) {
  struct Case {
    const char* sddl;
    bool ok;
  } cases[] = {
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;WD)", true},
      {"D:P(A;;0x1;;;AU)", true},
      {"D:", true},
      {"D:(A;;GA;;;XX)", false},
      {"D:(D;;GA;;;SY)", false},
      {"D:(A;;GA;;SY)", false},
      {"D:(A;;GA;;;SY", false},
      {"D:(A;;zz;;;SY)", false},
      {"O:SY", false},
  };
  for (const auto& c : cases) {
    // Starts null for each row, so a refused string cannot pass on the pointer freed in the row
    // before.
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd, nullptr) != 0, c.ok)
        << c.sddl;
    LocalFree(sd);
  }
}

}  // namespace
