// Binding: the medium rule, pended and failed opens, allocation failures, unbind with
// OIDs in flight, pause, PnP answers, and contexts that outlive their binding.
#include <future>

#include "wimax/protocol_driver/tests/wmxlnk_fixture.h"

namespace wmxlnk_test {
namespace {

// Drives the bind, unbind, pause and PnP paths of wmxlnk through the simulated host and checks the
// status codes, what reaches the adapter model and what stays allocated under the driver's pool
// tag. Device controls that block run on std::async threads, while the test thread waits until
// they are in flight and then acts on the binding. Timing is measured on the simulated clock, so
// delays can be compared exactly. The pool count is the ownership check: a context may outlive its
// binding, but it must be gone once the last handle on it is closed.
class BindTest : public WmxlnkFixture {};

constexpr NDIS_OID kOidVendor = 0x00010101;  // any OID the adapter answers

// One buffer serves as input and output. The OID goes into its first four bytes, so length must be
// at least 4.
Reply QueryOid(HANDLE h, NDIS_OID oid, DWORD length = 64) {
  std::vector<uint8_t> b(length);
  PutU32(b, 0, oid);
  return Ioctl(h, IOCTL_WMXLNK_QUERY_OID, b.data(), b.size(), b.data(), b.size());
}

TEST_F(BindTest, OnlyWiMaxAdaptersAreBound) {
  Start(false, false);
  const auto before = pool_outstanding(kWmxt);
  NDIS_STRING name;
  RtlInitUnicodeString(&name, u"\\DEVICE\\{WIRELESS}");
  for (NDIS_PHYSICAL_MEDIUM medium : {NdisPhysicalMediumNative802_11, NdisPhysicalMediumUnspecified}) {
    NDIS_BIND_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_BIND_PARAMETERS;
    p.Header.Revision = NDIS_BIND_PARAMETERS_REVISION_1;
    p.Header.Size = sizeof(p);
    p.AdapterName = &name;
    p.PhysicalMediumType = medium;
    // The handler is called directly with hand-built parameters. The refusal has to come before
    // the first allocation, which the unchanged pool count shows.
    EXPECT_EQ(wmxlnk_->handlers().BindAdapterHandlerEx(nullptr, nullptr, &p), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pool_outstanding(kWmxt), before) << "nothing allocated";
  }
  EXPECT_EQ(wmxlnk_->Bind(*adapter_, DefaultOptions()), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(wmxlnk_->Bound(*adapter_));
}

TEST_F(BindTest, OpensThatPendOrFail) {
  struct Row {
    bool pend;
    NDIS_STATUS open_status;
  };
  // The rows are an open that pends and succeeds, one that pends and fails, and one that fails at
  // once.
  const Row rows[] = {{true, NDIS_STATUS_SUCCESS}, {true, NDIS_STATUS_ADAPTER_NOT_READY}, {false, NDIS_STATUS_FAILURE}};
  Start(false, false);
  // All rows reuse the same driver and adapter, so whatever one row left behind would show up in
  // the next.
  for (const Row& row : rows) {
    BindOptions o = DefaultOptions();
    o.pend_open = row.pend;
    o.open_delay_ms = 20;
    o.open_status = row.open_status;
    // Bind reports the final status of the open even when the open pends, so the simulated clock
    // has to move for the 20 ms to pass.
    EXPECT_EQ(Advancing([&] { return wmxlnk_->Bind(*adapter_, o); }), row.open_status);
    EXPECT_EQ(wmxlnk_->Bound(*adapter_), row.open_status == NDIS_STATUS_SUCCESS);
    if (row.open_status == NDIS_STATUS_SUCCESS) {
      HANDLE h = OpenBound();
      model().SetQuery(kOidVendor, {NDIS_STATUS_SUCCESS, {1, 2}});
      EXPECT_EQ(QueryOid(h, kOidVendor).status, STATUS_SUCCESS);
      Close(h);
      EXPECT_EQ(wmxlnk_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
    }
    // The handle is closed before the unbind, so no reference is left and the context is freed in
    // the successful row as well as in the failed ones.
    EXPECT_EQ(pool_outstanding(kWmxt), 0u);
  }
}

TEST_F(BindTest, AllocationFailuresFailTheBindAndLeaveNothing) {
  Start(false, false);
  // The context, then the adapter-name copy: refused before anything is opened.
  NDIS_STRING name;
  RtlInitUnicodeString(&name, u"\\DEVICE\\{WIMAX-2}");
  NDIS_BIND_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_BIND_PARAMETERS, NDIS_BIND_PARAMETERS_REVISION_1, sizeof(p)};
  p.AdapterName = &name;
  p.PhysicalMediumType = NdisPhysicalMediumWiMax;
  for (uint64_t n = 1; n <= 2; n++) {
    // The nth allocation under the tag fails: n = 1 refuses the context, and n = 2 lets the
    // context through and refuses the name, so the context must then be freed again.
    platform::PoolFailNthOfTag(kWmxt, n);
    EXPECT_EQ(wmxlnk_->handlers().BindAdapterHandlerEx(nullptr, nullptr, &p), STATUS_INSUFFICIENT_RESOURCES) << n;
    platform::PoolClearFaults();
    EXPECT_EQ(pool_outstanding(kWmxt), 0u) << n;
  }

  // The ring storage: after a successful open, which is closed again.
  platform::PoolFailNthOfTag(kWmxt, 3);
  EXPECT_EQ(wmxlnk_->Bind(*adapter_, DefaultOptions()), NDIS_STATUS_RESOURCES);
  platform::PoolClearFaults();
  EXPECT_FALSE(wmxlnk_->Bound(*adapter_));
  EXPECT_EQ(pool_outstanding(kWmxt), 0u);
  HANDLE h = Open();
  const auto bytes = NameBytes(kAdapterName);
  // The failed context must also be out of the name lookup, or a handle could bind to freed
  // memory.
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, bytes.data(), bytes.size(), nullptr, 0).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  Close(h);
  platform::ndis::FailInstanceNames(true);
  EXPECT_EQ(wmxlnk_->Bind(*adapter_, DefaultOptions()), NDIS_STATUS_SUCCESS) << "the instance name is optional";
  platform::ndis::FailInstanceNames(false);
}

TEST_F(BindTest, UnbindWaitsForOidsInFlightThenRefusesThem) {
  Start();
  HANDLE h = OpenBound();
  // A second handle on the same adapter gives the context two holders, which the pool checks at
  // the end rely on.
  HANDLE waiter = OpenBound();
  const auto codes = Codes({0x40000001});
  ASSERT_EQ(Register(h, codes).status, STATUS_SUCCESS);
  // The adapter answers with six bytes after 2000 ms, which leaves time for the unbind to start
  // while the request is out.
  model().SetQuery(kOidVendor, {NDIS_STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}, ~0u, 2000});

  std::vector<uint8_t> record(sizeof(WmxlnkIndicationRecord));
  auto wait = std::async(std::launch::async, [&] {
    return Ioctl(waiter, IOCTL_WMXLNK_WAIT_INDICATION, &codes, sizeof(codes), record.data(), record.size());
  });
  auto oid = std::async(std::launch::async, [&] { return QueryOid(h, kOidVendor); });
  // Both the query and the wait must be in the driver before the unbind starts; otherwise they
  // could be refused as late calls and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return model().pending_requests() == 1; }));
  ASSERT_TRUE(UntilWaitPending(h));

  const sched::Ticks before = sched::Now();
  EXPECT_EQ(Advancing([&] { return wmxlnk_->Unbind(*adapter_); }), NDIS_STATUS_SUCCESS);
  EXPECT_GE(sched::Now() - before, 2000 * sched::kTicksPerMs) << "the close waited for the request";
  const Reply done = oid.get();
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  // The six data bytes follow eight bytes of header, 14 in all.
  EXPECT_EQ(done.bytes, 14u);
  const Reply waited = wait.get();
  // The unbind ends a pending wait with a failure and no bytes, so the waiting thread isn't left
  // blocked.
  EXPECT_EQ(waited.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(waited.bytes, 0u);

  EXPECT_EQ(QueryOid(h, kOidVendor).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(model().requests().size(), 1u) << "nothing sent after the close";
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_IS_BOUND).status, STATUS_SUCCESS) << "the handle keeps its context";
  std::vector<uint8_t> entry(512);
  // The zeroed entry asks for index 0. The closed binding is no longer listed, although the
  // handles still keep its context allocated.
  EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_ENUM_ADAPTERS, entry.data(), 20, entry.data(), entry.size()).status,
            STATUS_NO_MORE_ENTRIES);

  // The handles hold the context (and its ring) until the last one closes.
  EXPECT_GT(pool_outstanding(kWmxt), kWmxlnkRingBytes);
  // After this close the waiter still holds the context, so the count stays above zero until the
  // next one.
  Close(h);
  EXPECT_GT(pool_outstanding(kWmxt), 0u);
  Close(waiter);
  EXPECT_EQ(pool_outstanding(kWmxt), 0u);
}

// A wait sent once the binding is closed (or never opened) fails at once.
TEST_F(BindTest, WaitsAfterTheBindingClosedFail) {
  Start();
  const auto codes = Codes({0x40000001});
  WmxlnkIndicationRecord record;
  HANDLE h = OpenBound();
  ASSERT_EQ(Register(h, codes).status, STATUS_SUCCESS);
  ASSERT_EQ(wmxlnk_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  // The wait runs on its own thread so that the test can notice if it blocks.
  auto late = std::async(std::launch::async, [&] {
    return Ioctl(h, IOCTL_WMXLNK_WAIT_INDICATION, &codes, sizeof(codes), &record, sizeof(record));
  });
  // Should the wait block after all, closing the handle is there to release it, so that get()
  // below returns and the test fails instead of hanging.
  if (!Eventually([&] { return late.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) Close(h);
  const Reply after_unbind = late.get();
  EXPECT_EQ(after_unbind.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(after_unbind.bytes, 0u);

  // Bound while the open pends, which then fails.
  BindOptions o = DefaultOptions();
  o.pend_open = true;
  o.open_delay_ms = 20;
  o.open_status = NDIS_STATUS_ADAPTER_NOT_READY;
  // This bind stays blocked until the clock moves, so it runs on its own thread while the handle
  // is bound behind it.
  auto bind = std::async(std::launch::async, [&] { return wmxlnk_->Bind(*adapter_, o); });
  HANDLE early = Open();
  const auto name = NameBytes(kAdapterName);
  // The context can be found by name while its open is still pending. The loop retries because the
  // bind thread may not have got that far.
  ASSERT_TRUE(Eventually([&] {
    return Ioctl(early, IOCTL_WMXLNK_BIND_ADAPTER, name.data(), name.size(), nullptr, 0).status == STATUS_SUCCESS;
  }));
  while (bind.wait_for(std::chrono::microseconds(50)) != std::future_status::ready) sched::AdvanceMs(1);
  ASSERT_EQ(bind.get(), NDIS_STATUS_ADAPTER_NOT_READY);
  // The handle keeps its context after the open has failed, so registering codes still works and
  // only the wait is refused.
  ASSERT_EQ(Register(early, codes).status, STATUS_SUCCESS);
  auto failed = std::async(std::launch::async, [&] {
    return Ioctl(early, IOCTL_WMXLNK_WAIT_INDICATION, &codes, sizeof(codes), &record, sizeof(record));
  });
  if (!Eventually([&] { return failed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) Close(early);
  EXPECT_EQ(failed.get().status, STATUS_UNSUCCESSFUL);
}

TEST_F(BindTest, PauseWaitsForOidsInWholeSeconds) {
  Start();
  HANDLE h = OpenBound();
  // The request takes 3000 ms, an exact multiple of the pause's one-second step.
  model().SetQuery(kOidVendor, {NDIS_STATUS_SUCCESS, {1}, ~0u, 3000});
  auto oid = std::async(std::launch::async, [&] { return QueryOid(h, kOidVendor); });
  ASSERT_TRUE(Eventually([&] { return model().pending_requests() == 1; }));
  const sched::Ticks before = sched::Now();
  EXPECT_EQ(wmxlnk_->Pause(*adapter_), NDIS_STATUS_SUCCESS);
  // Three whole 1-second steps: the request completes at 3 s.
  const sched::Ticks waited = sched::Now() - before;
  EXPECT_EQ(waited % sched::kTicksPerSecond, 0) << waited;
  // The pause looks again after 1, 2 and 3 seconds and finds the request done at the third look.
  EXPECT_EQ(waited, 3 * sched::kTicksPerSecond);
  EXPECT_EQ(oid.get().status, STATUS_SUCCESS);

  // Requests still run while paused; a pause with none in flight returns at once.
  model().SetQuery(kOidVendor, {NDIS_STATUS_SUCCESS, {1}});
  EXPECT_EQ(QueryOid(h, kOidVendor).status, STATUS_SUCCESS);
  const sched::Ticks again = sched::Now();
  EXPECT_EQ(wmxlnk_->Restart(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wmxlnk_->Pause(*adapter_), NDIS_STATUS_SUCCESS);
  // The clock hasn't moved at all, so the pause checks for requests before it sleeps.
  EXPECT_EQ(sched::Now(), again);
  EXPECT_EQ(wmxlnk_->Restart(*adapter_), NDIS_STATUS_SUCCESS);
}

TEST_F(BindTest, PnPAnswers) {
  Start();
  EXPECT_EQ(wmxlnk_->SetPower(*adapter_, NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
  // The query events ask for consent, so a failure status here would object to a power change or a
  // removal.
  for (NET_PNP_EVENT_CODE code : {NetEventQueryPower, NetEventQueryRemoveDevice, NetEventCancelRemoveDevice,
                                  NetEventReconfigure, NetEventBindList, NetEventPnPCapabilities})
    EXPECT_EQ(wmxlnk_->PnPEvent(adapter_.get(), code), NDIS_STATUS_SUCCESS) << code;
  // Port events are refused with their own status, not accepted like the events above.
  for (NET_PNP_EVENT_CODE code : {NetEventPortActivation, NetEventPortDeactivation})
    EXPECT_EQ(wmxlnk_->PnPEvent(adapter_.get(), code), NDIS_STATUS_NOT_SUPPORTED) << code;
}

}  // namespace
}  // namespace wmxlnk_test
