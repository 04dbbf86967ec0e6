// The simulated WiMAX adapter through the host's own OID path: table answers, pended
// answers on the virtual clock, the private wrapper's checks, and indications.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ndis/contract.h"
#include "sim/wimax/wimax_adapter.h"

namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using namespace sim::wimax;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// The wrapper a private query travels in, built from its layout.
std::vector<uint8_t> Wrapper(uint32_t length, void* count, void* data) {
  // The caller keeps `count` and `data` alive until the request completes, since the wrapper
  // carries only their addresses.
  std::vector<uint8_t> w(40, 0);
  const uint64_t c = reinterpret_cast<uintptr_t>(count), d = reinterpret_cast<uintptr_t>(data);
  Put32(w, 0, 40);
  Put32(w, 4, 0xFF000000u);
  Put32(w, 8, 0x00FFFFFFu);
  Put32(w, 12, length);
  Put64(w, 16, c);
  // The sum covers the size, the length and both halves of each pointer, modulo 2^32. The OID and
  // the magic are outside it, so a test can spoil them without touching the sum.
  Put32(w, 24, static_cast<uint32_t>(40 + length + uint32_t(c) + uint32_t(c >> 32) + uint32_t(d) + uint32_t(d >> 32)));
  Put64(w, 32, d);
  return w;
}

class WimaxAdapter : public ::testing::Test {
 protected:
  // The clock and the violation list outlive a single test, so both are cleared before the driver
  // loads.
  void SetUp() override {
    sched::Reset();
    ClearViolations();
    std::string error;
    driver_ = Driver::FromEntry(WimaxMiniportEntry, &error);
    ASSERT_TRUE(driver_) << error;
    adapter_ = std::make_unique<WimaxHostAdapter>(*driver_);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    // The adapter goes before its driver is unloaded, and the violations are read last so that
    // those raised during teardown count too.
    adapter_.reset();
    driver_->Unload();
    EXPECT_TRUE(Violations().empty()) << (Violations().empty() ? "" : Violations()[0].what);
  }
  WimaxModel& model() { return adapter_->model(); }
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<WimaxHostAdapter> adapter_;
};

TEST_F(WimaxAdapter, PresentsAWiMaxMediumWithNoDevice) {
  const AdapterAttributes a = GetAdapterAttributes(adapter_->handle());
  EXPECT_EQ(a.general.PhysicalMediumType, NdisPhysicalMediumWiMax);
  EXPECT_EQ(a.general.MediaType, NdisMedium802_3);
  EXPECT_EQ(a.registration.AttributeFlags & NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE, 0u);
}

TEST_F(WimaxAdapter, AnswersFromItsTablesAndPendsWhenTold) {
  model().SetQuery(0x00010101, {NDIS_STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}});
  // The row claims 3 bytes read, so a 5-byte set must report 3 and not its full length.
  model().SetSet(0x00010202, {NDIS_STATUS_SUCCESS, {}, 3});
  model().SetMethod(0x00010303, 7, {NDIS_STATUS_SUCCESS, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}});
  model().SetQuery(0x00010404, {NDIS_STATUS_ADAPTER_NOT_READY, {}, ~0u, 3000});

  OidResult q = adapter_->Query(0x00010101, 64);
  EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 6u);
  // The 6-byte row does not fit in 4 bytes: the status turns into too short and the needed size is
  // the row's.
  q = adapter_->Query(0x00010101, 4);
  EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(q.bytes_needed, 6u);
  EXPECT_EQ(adapter_->Query(0x0001FFFF, 4).status, NDIS_STATUS_NOT_SUPPORTED);
  OidResult s = adapter_->Set(0x00010202, {1, 2, 3, 4, 5});
  EXPECT_EQ(s.bytes_read, 3u);
  OidResult m = adapter_->Method(0x00010303 , {1, 2}, 32);
  EXPECT_EQ(m.status, NDIS_STATUS_NOT_SUPPORTED);  // method id 0 has no row

  // The row's delay of 3000 ms makes the request pend. One millisecond before that it is still
  // out, and the next one completes it with the row's own failure status.
  OidResult p = adapter_->Issue(NdisRequestQueryInformation, 0x00010404, {}, 8, 0, false);
  EXPECT_TRUE(p.pended);
  EXPECT_EQ(model().pending_requests(), 1u);
  sched::AdvanceMs(2999);
  EXPECT_TRUE(adapter_->oid_pending());
  sched::AdvanceMs(1);
  EXPECT_EQ(adapter_->WaitForPendedOid().status, NDIS_STATUS_ADAPTER_NOT_READY);
  EXPECT_EQ(model().pending_requests(), 0u);

  const auto r = model().requests();
  // Three queries, the set, the method and the pended query. Requests without a row are logged as
  // well, which puts the set at index 3 and the method at index 4.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[3].input, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r[4].type, NdisRequestMethod);
}

TEST_F(WimaxAdapter, PrivateSetChecksItsWrapperAndAnswersThroughIt) {
  model().SetPrivate(0x11, {NDIS_STATUS_SUCCESS, {0xA1, 0xA2, 0xA3}});
  model().SetPrivateDefault({NDIS_STATUS_SUCCESS, {0xD1}});
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
    NDIS_STATUS status;
  } cases[] = {
      {"sound", [](std::vector<uint8_t>&) {}, NDIS_STATUS_SUCCESS},
      {"size field", [](std::vector<uint8_t>& w) { Put32(w, 0, 36); }, NDIS_STATUS_INVALID_LENGTH},
      {"short", [](std::vector<uint8_t>& w) { w.resize(39); }, NDIS_STATUS_INVALID_LENGTH},
      {"oid", [](std::vector<uint8_t>& w) { Put32(w, 4, 0xFF000001u); }, NDIS_STATUS_INVALID_DATA},
      {"magic", [](std::vector<uint8_t>& w) { Put32(w, 8, 0x00FFFFFEu); }, NDIS_STATUS_INVALID_DATA},
      {"checksum", [](std::vector<uint8_t>& w) { w[24] ^= 1; }, NDIS_STATUS_INVALID_DATA},
      {"length not in the sum", [](std::vector<uint8_t>& w) { Put32(w, 12, 9); }, NDIS_STATUS_INVALID_DATA},
      {"length beyond the limit, summed",
       [](std::vector<uint8_t>& w) {
         // The sum is corrected for the new length, so the checksum passes and only the length
         // limit can refuse this wrapper.
         uint32_t sum, length;
         std::memcpy(&sum, w.data() + 24, 4);
         std::memcpy(&length, w.data() + 12, 4);
         Put32(w, 12, 0xFFFFFFFCu);
         Put32(w, 24, sum - length + 0xFFFFFFFCu);
       },
       NDIS_STATUS_INVALID_DATA},
  };
  for (const auto& c : cases) {
    // The first four bytes, little-endian, are the inner code 0x11 that selects the row.
    uint8_t area[8] = {0x11, 0, 0, 0, 0, 0, 0, 0};
    // A value no answer here produces, so a write through a refused wrapper would show.
    uint32_t count = 0xFFFF;
    auto w = Wrapper(sizeof area, &count, area);
    c.spoil(w);
    OidResult r = adapter_->Set(kPrivateOid, w);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(count, 3u);
      EXPECT_EQ(area[2], 0xA3);
      // The answer has overwritten the area by now; the log still holds 0x11 because the model
      // copied the request before answering.
      EXPECT_EQ(model().requests().back().private_request[0], 0x11);
    } else {
      EXPECT_EQ(count, 0xFFFFu) << c.what;  // nothing written through a wrapper that failed
      EXPECT_EQ(area[1], 0) << c.what;
    }
  }
  // Null pointers that still sum correctly are refused too.
  uint8_t area[4] = {};
  uint32_t count = 0;
  // The builder adds a null pointer as zero, so the sum matches and the null check itself is
  // reached.
  EXPECT_EQ(adapter_->Set(kPrivateOid, Wrapper(4, nullptr, area)).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(adapter_->Set(kPrivateOid, Wrapper(4, &count, nullptr)).status, NDIS_STATUS_INVALID_DATA);
  // Another inner code gets the default row, cut to the caller's area.
  uint8_t small[2] = {0x22, 0};
  // Two bytes are too few for a four-byte code, so the lookup runs with 0. No row is set for that,
  // and the default row's single byte comes back with a count of 1.
  EXPECT_EQ(adapter_->Set(kPrivateOid, Wrapper(2, &count, small)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(small[0], 0xD1);
}

TEST_F(WimaxAdapter, IndicationsArriveOnTheVirtualClockUntilHalt) {
  // Raised first but due 5 ms later, so the second indication, due at once, overtakes it.
  model().Stream({1, 2, 3}, 5);
  model().Indicate(0x20000101, {7});
  sched::RunPending();
  auto log = adapter_->status_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x20000101);
  sched::AdvanceMs(5);
  log = adapter_->status_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].code, kStatusStreamData);
  EXPECT_EQ(log[1].buffer, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(model().indications(), 2u);
  // Due after the halt: the log must stay at two entries although the clock passes its time.
  model().Indicate(0x20000102, {}, 100);
  adapter_->Pause();
  adapter_->Halt();
  sched::AdvanceMs(200);
  EXPECT_EQ(adapter_->status_log().size(), 2u);
}

TEST_F(WimaxAdapter, WithoutRecordsTheHostLogsNoIndication) {
  AdapterOptions o;
  o.keep_records = false;
  WimaxHostAdapter quiet(*driver_, o);
  ASSERT_EQ(quiet.Initialize(), NDIS_STATUS_SUCCESS);
  quiet.model().Stream(std::vector<uint8_t>(8192, 1));
  sched::RunPending();
  // The model counts what it hands over, whether or not the host keeps a record of it.
  EXPECT_EQ(quiet.model().indications(), 1u);
  EXPECT_TRUE(quiet.status_log().empty());
}

TEST(WimaxAdapterThreaded, IndicationsKeepTheirOrderOnSeveralProcessors) {
  // The fixture does not serve here because its setup resets the scheduler without asking for
  // threaded mode.
  sched::Reset(sched::Mode::Threaded);
  ClearViolations();
  std::string error;
  auto driver = Driver::FromEntry(WimaxMiniportEntry, &error);
  ASSERT_TRUE(driver) << error;
  {
    // The inner scope destroys the adapter before the driver is unloaded.
    WimaxHostAdapter a(*driver);
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 300; i++) {
      a.model().Stream({static_cast<uint8_t>(i)});
      // The clock moves only at every seventh step, so several indications become due together and
      // their DPCs can compete.
      if (i % 7 == 0) sched::AdvanceUs(10);
    }
    sched::AdvanceUs(10);
    // The log is complete only once all the queued work has run.
    sched::WaitIdle();
    const auto log = a.status_log();
    ASSERT_EQ(log.size(), 300u);
    // The payload is one byte and wraps: entry 256 carries 0 again.
    for (int i = 0; i < 300; i++) ASSERT_EQ(log[i].buffer[0], static_cast<uint8_t>(i)) << i;
  }
  driver->Unload();
  sched::Reset();
}

}  // namespace
