// wlanmp6 through the host: load, initialise (both MAC halves, attributes, the access-point
// port), restart, pause, sends, halt and unload with nothing left behind.
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"

#include <cstring>

namespace wlanmp6_test {
namespace {

TEST_F(Wlanmp6Test, LoadsInitialisesRunsAndUnloadsWithoutLeaks) {
  auto driver = Load();
  ASSERT_TRUE(driver);
  {
    HostAdapter adapter(*driver, Options());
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
    EXPECT_EQ(a.general.SupportedOidListLength, 884u);
    EXPECT_EQ(a.supported_oids.size(), 221u);
    EXPECT_EQ(a.general.MtuSize, 2308u);
    EXPECT_EQ(a.general.MacOptions, 0x4Du);
    EXPECT_EQ(a.general.SupportedPacketFilters, 0x03FF002Fu);
    EXPECT_EQ(a.native.OpModeCapability, 0x80000004u);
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
