// A handle's cleanup against device controls the I/O manager admitted before it and
// dispatches after it: the driver linked in, so that a bind can be run behind the cleanup.
#include "wimax/protocol_driver/tests/wmxlnk_fixture.h"
#include "wimax/protocol_driver/wmxlnk_driver.h"
#include "wimax/protocol_driver/wmxlnk_internal.h"

namespace wmxlnk_test {
namespace {

TEST(WmxlnkCleanup, ABindBehindTheCleanupOfAnUnboundHandleIsUndone) {
  sched::Reset(sched::Mode::Virtual);
  platform::ndis::ClearViolations();
  platform::win32::SetProcessAccount(platform::win32::Account::System);
  std::string error;
  auto miniport = Driver::FromEntry(sim::wimax::WimaxMiniportEntry, &error);
  ASSERT_TRUE(miniport) << error;
  auto adapter = std::make_unique<WimaxHostAdapter>(*miniport);
  ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
  BindOptions options;
  options.adapter_name = kAdapterName;
  options.instance_name = kInstanceName;
  auto wmxlnk = ProtocolDriver::FromEntry(DriverEntry, &error);
  ASSERT_TRUE(wmxlnk) << error;
  ASSERT_EQ(wmxlnk->Bind(*adapter, options), NDIS_STATUS_SUCCESS);

  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(platform::io::OpenFile(WMXLNK_LINK_NAME, &file), STATUS_SUCCESS);
  // A device control still in the driver keeps the file object past its cleanup.
  std::atomic<bool> entered{false};
  auto waiter = std::async(std::launch::async, [&] {
    entered = true;
    return platform::io::DeviceControl(file, IOCTL_WMXLNK_WAIT_BINDS_COMPLETE, nullptr, 0, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return entered.load() && platform::io::OutstandingIrpCount() == 1; }));
  platform::io::CloseFile(file);
  EXPECT_TRUE(prvWmxlnkHandleCleanedUp(file));

  const auto name = NameBytes(kAdapterName);
  EXPECT_EQ(prvWmxlnkBindHandle(file, name.data(), static_cast<ULONG>(name.size())), STATUS_CANCELLED);
  EXPECT_EQ(prvWmxlnkHandleContext(file), nullptr);

  ASSERT_EQ(wmxlnk->BindsComplete(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
  EXPECT_EQ(platform::io::OpenFileCount(), 0);  // the close went out
  wmxlnk->Unload();
  wmxlnk.reset();
  adapter.reset();
  miniport->Unload();
  EXPECT_EQ(pool_outstanding(kWmxt), 0u);  // the undone bind gave its reference back
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::io::ResetNamespace();
}

}  // namespace
}  // namespace wmxlnk_test
