// wlanmp6 through the host: load, initialise (both MAC halves, attributes, the access-point
// port), restart, pause, sends, halt and unload with nothing left behind.
#include "sim/host/sim_host_adapter.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace wlanmp6_test {
namespace {

TEST_F(Wlanmp6Test, LoadsInitialisesRunsAndUnloadsWithoutLeaks) {
  auto driver = Load();
  ASSERT_TRUE(driver);
  {
    SimHostAdapter adapter(*driver, Options());
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS) << Describe(Violations());
    const auto log = ErrorLogEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].code, 0x40001B7Cu);
    ASSERT_EQ(log[0].values.size(), 2u);
    EXPECT_EQ(log[0].values[0], 0x56524457u);

    const AdapterAttributes a = GetAdapterAttributes(adapter.handle());
    ASSERT_TRUE(a.has_registration && a.has_general && a.has_native);
    EXPECT_EQ(a.registration.AttributeFlags, 0x41u);
    EXPECT_EQ(a.registration.CheckForHangTimeInSeconds, 1u);
    EXPECT_EQ(a.general.SupportedOidListLength, 532u);
    EXPECT_EQ(a.supported_oids.size(), 133u);
    // The link speed is answered (OID_GEN_LINK_SPEED); the maximum is its answer in bit/s.
    EXPECT_NE(std::find(a.supported_oids.begin(), a.supported_oids.end(), 0x00010107u), a.supported_oids.end());
    EXPECT_GT(a.general.MaxXmitLinkSpeed, 0u);
    EXPECT_EQ(a.general.MaxXmitLinkSpeed % 100, 0u);
    EXPECT_EQ(a.general.MtuSize, 2308u);
    EXPECT_EQ(a.general.MacOptions, 0x4Du);
    EXPECT_EQ(a.general.SupportedPacketFilters, 0x03FF002Fu);
    EXPECT_EQ(a.native.OpModeCapability, 0x80000004u);
    // The PHY list is the adapter's own array; its entries are the PHYs both supported and
    // desired, which the upper policy service sets (a placeholder yet: none).
    EXPECT_TRUE(a.native.SupportedPhyAttributes);
    EXPECT_LE(a.native.NumSupportedPhys, 3u);
    const UCHAR zero[6] = {};
    EXPECT_NE(std::memcmp(a.general.PermanentMacAddress, zero, 6), 0) << "the EEPROM's address";
    EXPECT_EQ(std::memcmp(a.general.PermanentMacAddress, a.general.CurrentMacAddress, 6), 0);

    const auto ports = Ports(adapter.handle());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].number, 1u);
    EXPECT_TRUE(ports[0].active);

    Settle();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    adapter.Halt();
  }
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

}  // namespace
}  // namespace wlanmp6_test

namespace wlanmp6_test {
namespace {

std::vector<uint8_t> DataFrame(size_t bytes) {
  std::vector<uint8_t> f(bytes, 0x5A);
  f[0] = 0x08;
  f[1] = 0x01;
  return f;
}

TEST_F(Wlanmp6Test, TwoAdaptersShareThePoolsAndTheTraceLogUntilTheLastHalt) {
  auto driver = Load();
  ASSERT_TRUE(driver);
  {
    SimHostAdapter first(*driver, Options());
    SimHostAdapter second(*driver, Options());
    ASSERT_EQ(first.Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(second.Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    first.Halt();  // the pools stay for the second adapter
    ASSERT_EQ(second.Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(second.Pause(), NDIS_STATUS_SUCCESS);
    second.Halt();
  }
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

TEST_F(Wlanmp6Test, SendsOutsideRunningCompleteAtOnceWithPausedAndAreNotCounted) {
  auto driver = Load();
  ASSERT_TRUE(driver);
  {
    SimHostAdapter adapter(*driver, Options());
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    SendSpec spec;
    spec.frame = DataFrame(200);
    spec.lists = 3;
    spec.resend = 1;  // sending again from the completion must find the adapter lock free
    adapter.Send(spec);  // PAUSED
    EXPECT_EQ(adapter.sends_outstanding(), 0u);
    const auto statuses = adapter.completion_statuses();
    ASSERT_EQ(statuses.size(), 6u);
    for (NDIS_STATUS s : statuses) EXPECT_EQ(s, NDIS_STATUS_PAUSED);
    // Had they been counted in sends-in-progress, this pause would never drain.
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    adapter.Halt();
  }
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

TEST_F(Wlanmp6Test, SendsWhileRunningAreEachCompletedOnceAndPauseDrainsAtOnce) {
  auto driver = Load();
  ASSERT_TRUE(driver);
  {
    SimHostAdapter adapter(*driver, Options());
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    SendSpec spec;
    spec.frame = DataFrame(300);
    spec.lists = 4;
    adapter.Send(spec);
    spec.dispatch_level = true;
    spec.resend = 1;  // a protocol sending again from inside its completion
    adapter.Send(spec);
    EXPECT_EQ(adapter.sends_outstanding(), 0u);
    // The transmit service is not built: its placeholder fails every array, once per list.
    const auto statuses = adapter.completion_statuses();
    EXPECT_EQ(statuses.size(), 12u);
    for (NDIS_STATUS s : statuses) EXPECT_EQ(s, NDIS_STATUS_FAILURE);
    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    adapter.Halt();
  }
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

TEST_F(Wlanmp6Test, OidRoadReachesTheLowerMacAndRefusesUnhandledUpperEvents) {
  auto driver = Load();
  ASSERT_TRUE(driver);
  {
    SimHostAdapter adapter(*driver, Options());
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    const OidResult address = adapter.Query(0x0D010702, 6);  // OID_DOT11_CURRENT_ADDRESS, no upper row
    EXPECT_EQ(address.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(address.bytes_written, 6u);
    const AdapterAttributes a = GetAdapterAttributes(adapter.handle());
    EXPECT_EQ(std::memcmp(address.buffer.data(), a.general.CurrentMacAddress, 6), 0);
    // An upper row whose event no built service handles is not answered as if it were.
    EXPECT_EQ(adapter.Query(0xFF000D01, 4).status, NDIS_STATUS_NOT_SUPPORTED);
    // The lower MAC's road alike: the transmit-quiet command has a row, no handler.
    EXPECT_EQ(adapter.Set(0xFF000402, {2, 0, 0, 0}).status, NDIS_STATUS_NOT_SUPPORTED);
    adapter.Halt();
  }
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

// Every NDIS object creation of initialise fails in turn: each failure unwinds to nothing
// (the host checks it) with a failure status and the step's error-log entry.
TEST_F(Wlanmp6Test, AFailureAtEachInitialiseStepUnwindsEverything) {
  auto driver = Load();
  ASSERT_TRUE(driver);
  int failures = 0;
  for (uint64_t k = 1; k < 200; k++) {
    SimHostAdapter adapter(*driver, Options());
    ClearErrorLog();
    FailNthCall(k);
    const NDIS_STATUS s = adapter.Initialize();
    ClearInjectedFailures();
    if (s == NDIS_STATUS_SUCCESS) {
      adapter.Halt();
      break;
    }
    failures++;
    EXPECT_TRUE(s == STATUS_INSUFFICIENT_RESOURCES || s == STATUS_UNSUCCESSFUL) << "step " << k << std::hex << s;
    const auto log = ErrorLogEntries();
    ASSERT_GE(log.size(), 2u) << "step " << k;
    EXPECT_EQ(log.front().code, 0x40001B7Cu);
    const NDIS_ERROR_CODE code = log.back().code;
    EXPECT_TRUE(code == 0xC0001389u || code == 0xC000138Eu || code == 0xC0001391u) << std::hex << code;
    ASSERT_TRUE(Violations().empty()) << "step " << k << "\n" << Describe(Violations());
  }
  EXPECT_GT(failures, 5);
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

struct StepCase {
  const char* what;
  std::function<void()> inject;
  NDIS_ERROR_CODE code;
  NDIS_STATUS status;
};

TEST_F(Wlanmp6Test, InitialiseStepsFailWithTheirCodeAndStatus) {
  const StepCase cases[] = {
      {"registration attributes", [] { FailNth(ObjectKind::Attributes, 1); }, 0xC000138E, STATUS_INSUFFICIENT_RESOURCES},
      {"general attributes", [] { FailNth(ObjectKind::Attributes, 2); }, 0xC0001391, STATUS_UNSUCCESSFUL},
      {"native attributes", [] { FailNth(ObjectKind::Attributes, 3); }, 0xC0001391, STATUS_UNSUCCESSFUL},
      {"configuration", [] { FailNth(ObjectKind::Configuration, 1); }, 0xC000138E, STATUS_INSUFFICIENT_RESOURCES},
      {"port allocation", [] { FailNth(ObjectKind::Port, 1); }, 0xC000138E, STATUS_INSUFFICIENT_RESOURCES},
      {"port activation", [] { FailNth(ObjectKind::PnpEvent, 1); }, 0xC000138E, STATUS_INSUFFICIENT_RESOURCES},
  };
  auto driver = Load();
  ASSERT_TRUE(driver);
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    SimHostAdapter adapter(*driver, Options());
    ClearErrorLog();
    c.inject();
    EXPECT_EQ(adapter.Initialize(), c.status);
    ClearInjectedFailures();
    platform::PoolClearFaults();
    const auto log = ErrorLogEntries();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().code, c.code);
    EXPECT_EQ(log.back().values[0], 0x56524457u);
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
  }
  driver->Unload();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
}

}  // namespace
}  // namespace wlanmp6_test
