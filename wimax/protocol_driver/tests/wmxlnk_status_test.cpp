// Saved indications: registration, the 128-record store, take-all and take-range, the
// single pending wait with its cancel, and indications that are ignored.
#include <future>

#include "wimax/protocol_driver/tests/wmxlnk_fixture.h"

namespace wmxlnk_test {
namespace {

// kCodeC is never registered; it stands for a code that no wait can be satisfied by.
constexpr uint32_t kCodeA = 0x40020001, kCodeB = 0x40020002, kCodeC = 0x40020003;

class StatusTest : public WmxlnkFixture {
 protected:
  void SetUp() override {
    WmxlnkFixture::SetUp();
    Start();
    h_ = OpenBound();
  }
  // Completes at once when a listed code has a saved record, and fails with STATUS_NO_MATCH when
  // no listed code is registered. Otherwise it blocks, so tests that expect it to pend call it on
  // another thread.
  Reply Wait(HANDLE h, const WmxlnkStatusCodeList& codes, WmxlnkIndicationRecord* out) {
    return Ioctl(h, IOCTL_WMXLNK_WAIT_INDICATION, &codes, sizeof(codes), out, sizeof(*out));
  }
  // The request has no input buffer: First and Last travel in the output buffer, which the reply
  // then fills with the count and records. The result is read back from the same object.
  std::unique_ptr<WmxlnkTakeRangeBuffer> TakeRange(uint32_t first, uint32_t last, NTSTATUS* status) {
    auto out = std::make_unique<WmxlnkTakeRangeBuffer>();
    out->First = first;
    out->Last = last;
    *status = Ioctl(h_, IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE, nullptr, 0, out.get(), sizeof(*out)).status;
    return out;
  }
  HANDLE h_ = nullptr;
};

TEST_F(StatusTest, RegistrationLimits) {
  WmxlnkStatusCodeList list{};
  list.Count = 100;
  for (uint32_t i = 0; i < 100; i++) list.Codes[i] = 0x40030000 + i;
  EXPECT_EQ(Register(h_, list).status, STATUS_SUCCESS);
  // 100 + 29 would be 129, one over the limit. The refused list must add nothing, or the 28
  // registered next would no longer fit.
  list.Count = 29;
  EXPECT_EQ(Register(h_, list).status, STATUS_INSUFFICIENT_RESOURCES);
  // These 28 codes are repeats of ones already registered and still use up places: 100 + 28 = 128,
  // so even a single code is refused afterwards.
  list.Count = 28;
  EXPECT_EQ(Register(h_, list).status, STATUS_SUCCESS);
  list.Count = 1;
  EXPECT_EQ(Register(h_, list).status, STATUS_INSUFFICIENT_RESOURCES);
  // One byte less than the whole list, 4 + 128 * 4 = 516; the size is checked against the full
  // structure, not against Count.
  EXPECT_EQ(Ioctl(h_, IOCTL_WMXLNK_REGISTER_STATUS_CODES, &list, 515, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
  // Added to the 128 already registered, this count would wrap to 127 in 32 bits and look as if it
  // fitted.
  list.Count = 0xFFFFFFFF;
  EXPECT_EQ(Register(h_, list).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Ioctl(h_, IOCTL_WMXLNK_CLEAR_STATUS_CODES).status, STATUS_SUCCESS);
  list.Count = 128;
  EXPECT_EQ(Register(h_, list).status, STATUS_SUCCESS);
}

TEST_F(StatusTest, StoreKeepsRegisteredIndicationsUpTo128) {
  Indicate(kCodeA, {1});  // before registration: not stored
  ASSERT_EQ(Register(h_, Codes({kCodeA, kCodeA})).status, STATUS_SUCCESS);  // duplicates allowed
  EXPECT_EQ(SavedCount(h_), 0u);
  Indicate(kCodeB, {2});  // not registered
  EXPECT_EQ(SavedCount(h_), 0u);

  // Longer than a record can hold: the first 8224 bytes are kept and Length reports those, not
  // 9000.
  std::vector<uint8_t> big(9000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  Indicate(kCodeA, big);
  for (uint32_t i = 1; i < 128; i++) Indicate(kCodeA, {static_cast<uint8_t>(i)});
  EXPECT_EQ(SavedCount(h_), 128u);
  // A full store drops the newcomer, not the oldest: slot 127 still holds 127 below, and slot 0
  // the big record.
  Indicate(kCodeA, {0xFF});  // the 129th
  EXPECT_EQ(SavedCount(h_), 128u);

  auto all = std::make_unique<WmxlnkTakeAllBuffer>();
  // A take refused for its size must leave the store alone; the next call still gets all 128.
  EXPECT_EQ(Ioctl(h_, IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, nullptr, 0, all.get(), sizeof(*all) - 1).status,
            STATUS_BUFFER_TOO_SMALL);
  const Reply r = Ioctl(h_, IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, nullptr, 0, all.get(), sizeof(*all));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(all->Count, 128u);
  EXPECT_EQ(all->Records[0].StatusCode, kCodeA);
  EXPECT_EQ(all->Records[0].Length, 8224u);
  EXPECT_EQ(std::memcmp(all->Records[0].Data, big.data(), 8224), 0);
  EXPECT_EQ(all->Records[127].Length, 1u);
  // Holds only if each indication was saved once, although kCodeA is registered twice.
  EXPECT_EQ(all->Records[127].Data[0], 127);
  EXPECT_EQ(SavedCount(h_), 0u);

  Indicate(kCodeA, {0x55, 0x66});  // stored at slot 0 again
  ASSERT_EQ(Ioctl(h_, IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, nullptr, 0, all.get(), sizeof(*all)).status, STATUS_SUCCESS);
  EXPECT_EQ(all->Records[0].Length, 2u);
  EXPECT_EQ(all->Records[0].Data[0], 0x55);
  EXPECT_EQ(all->Records[1].Data[0], 1) << "later slots keep earlier records";
}

TEST_F(StatusTest, TakeRange) {
  ASSERT_EQ(Register(h_, Codes({kCodeA})).status, STATUS_SUCCESS);
  for (uint8_t i = 0; i < 6; i++) Indicate(kCodeA, {i});
  NTSTATUS status;
  // Both ends are inclusive: 2 to 4 takes three records and leaves 0, 1 and 5.
  auto out = TakeRange(2, 4, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(out->Count, 3u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(out->Records[i].Data[0], 2 + i);
  EXPECT_EQ(SavedCount(h_), 3u);
  // The records left behind have closed the gap, so 5 is now at index 2. This take empties the
  // store for the rows below.
  out = TakeRange(0, 2, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ((std::vector<int>{out->Records[0].Data[0], out->Records[1].Data[0], out->Records[2].Data[0]}),
            (std::vector<int>{0, 1, 5}));

  for (uint8_t i = 0; i < 3; i++) Indicate(kCodeA, {i});
  struct Row {
    uint32_t first, last;
    NTSTATUS status;
    uint32_t count;
  };
  // In the last row first equals last + 1, as in the two empty ranges that succeed, so only the
  // check against the stored count can refuse it.
  const Row rows[] = {
      {1, 0, STATUS_SUCCESS, 0},                 // first = last + 1: nothing taken
      {3, 2, STATUS_SUCCESS, 0},                 // at the end
      {2, 0, STATUS_INVALID_PARAMETER, 0},       // first > last + 1
      {0, 3, STATUS_INVALID_PARAMETER, 0},       // past the stored count
      {0, 0xFFFFFFFFu, STATUS_INVALID_PARAMETER, 0},  // last + 1 must not wrap to 0
      {0xFFFFFFFFu, 0xFFFFFFFEu, STATUS_INVALID_PARAMETER, 0},
  };
  // No row may change the store, neither the refused ones nor the empty ranges, so each starts
  // from the same three records.
  for (const Row& row : rows) {
    out = TakeRange(row.first, row.last, &status);
    EXPECT_EQ(status, row.status) << row.first << " " << row.last;
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(out->Count, row.count);
    }
    EXPECT_EQ(SavedCount(h_), 3u);
  }
  auto small = std::make_unique<WmxlnkTakeRangeBuffer>();
  EXPECT_EQ(Ioctl(h_, IOCTL_WMXLNK_TAKE_INDICATIONS_RANGE, nullptr, 0, small.get(), sizeof(*small) - 1).status,
            STATUS_BUFFER_TOO_SMALL);
}

TEST_F(StatusTest, WaitFindsStoredRecordsWithoutTakingThem) {
  ASSERT_EQ(Register(h_, Codes({kCodeA, kCodeB})).status, STATUS_SUCCESS);
  Indicate(kCodeB, {0xB0});
  Indicate(kCodeA, {0xA0});
  Indicate(kCodeB, {0xB1});
  WmxlnkIndicationRecord record{};
  // The second pass must find the same record again. kCodeC, first in the list, has no record and
  // is passed over.
  for (int i = 0; i < 2; i++) {
    const Reply r = Wait(h_, Codes({kCodeC, kCodeB, kCodeA}), &record);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 8232u);
    EXPECT_EQ(record.StatusCode, kCodeB) << "the awaited codes in list order, the oldest record";
    EXPECT_EQ(record.Data[0], 0xB0);
  }
  EXPECT_EQ(SavedCount(h_), 3u);
  // An unregistered code could never arrive, so the call is refused instead of blocking; if it
  // pended, this thread would hang here.
  EXPECT_EQ(Wait(h_, Codes({kCodeC}), &record).status, STATUS_NO_MATCH);

  struct Row {
    DWORD in_length, out_length;
    NTSTATUS status;
  };
  const WmxlnkStatusCodeList codes = Codes({kCodeA});
  std::vector<uint8_t> out(8232);
  const Row rows[] = {{515, 8232, STATUS_BUFFER_TOO_SMALL}, {516, 8231, STATUS_BUFFER_TOO_SMALL}};
  for (const Row& row : rows)
    EXPECT_EQ(Ioctl(h_, IOCTL_WMXLNK_WAIT_INDICATION, &codes, row.in_length, out.data(), row.out_length).status,
              row.status);
  WmxlnkStatusCodeList overlong = Codes({kCodeA});
  overlong.Count = 129;
  EXPECT_EQ(Wait(h_, overlong, &record).status, STATUS_INVALID_PARAMETER);
  // kCodeA has a saved record, so this wait would succeed but for the failed mapping. The switch
  // is not tied to a handle and has to be turned off again before later calls.
  platform::FailMdlMappings(true);
  EXPECT_EQ(Wait(h_, codes, &record).status, STATUS_NO_MEMORY);
  platform::FailMdlMappings(false);
}

TEST_F(StatusTest, OnePendingWaitPerAdapter) {
  ASSERT_EQ(Register(h_, Codes({kCodeA, kCodeB})).status, STATUS_SUCCESS);
  HANDLE other = OpenBound();
  WmxlnkIndicationRecord record{}, other_record{};
  auto pending = std::async(std::launch::async, [&] { return Wait(h_, Codes({kCodeA}), &record); });
  // Without this the calls below could run before the first wait is pending, and one of them would
  // block in its place.
  ASSERT_TRUE(UntilWaitPending(other));

  EXPECT_EQ(Wait(other, Codes({kCodeB}), &other_record).status, STATUS_ALREADY_COMMITTED);
  // The handle that owns the pending wait gets no second one either.
  EXPECT_EQ(Wait(h_, Codes({kCodeB}), &other_record).status, STATUS_ALREADY_COMMITTED);
  EXPECT_EQ(Ioctl(other, IOCTL_WMXLNK_CANCEL_WAIT).status, STATUS_SUCCESS);
  // Registered, so it is saved, but it must not complete a wait that lists only kCodeA.
  Indicate(kCodeB, {0xBB});  // not awaited
  EXPECT_EQ(platform::io::OutstandingIrpCount(), 1) << "the other handle's cancel left the wait alone";

  std::vector<uint8_t> big(9000, 0x3C);
  Indicate(kCodeA, big);
  const Reply r = pending.get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 8232u);
  EXPECT_EQ(record.StatusCode, kCodeA);
  EXPECT_EQ(record.Length, 8224u);
  EXPECT_EQ(record.Data[8223], 0x3C);
  // Both indications are in the store: completing the wait hands over a copy and does not use up
  // the record.
  EXPECT_EQ(SavedCount(h_), 2u);
}

TEST_F(StatusTest, PendingWaitEndsCancelled) {
  ASSERT_EQ(Register(h_, Codes({kCodeA})).status, STATUS_SUCCESS);
  WmxlnkIndicationRecord record{};
  enum class End { CancelWait, CancelIo, Cleanup };
  for (End end : {End::CancelWait, End::CancelIo, End::Cleanup}) {
    HANDLE h = OpenBound();
    auto pending = std::async(std::launch::async, [&] { return Wait(h, Codes({kCodeA}), &record); });
    // The wait must be pending before it is ended, or the cancel would find nothing and the wait
    // would block afterwards.
    ASSERT_TRUE(UntilWaitPending(h_));
    switch (end) {
      case End::CancelWait:
        EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_CANCEL_WAIT).status, STATUS_SUCCESS);
        break;
      case End::CancelIo:  // a process ending: the request's own cancel routine
        // A null OVERLAPPED cancels all of the handle's outstanding requests.
        EXPECT_TRUE(CancelIoEx(h, nullptr));
        break;
      case End::Cleanup:
        Close(h);
        break;
    }
    const Reply r = pending.get();
    EXPECT_EQ(r.status, STATUS_CANCELLED) << static_cast<int>(end);
    EXPECT_EQ(r.bytes, 0u);
    // In the Cleanup case the handle is already closed.
    if (end != End::Cleanup) Close(h);
    // The adapter takes a new wait afterwards.
    Indicate(kCodeA, {1});
    // A saved record lets this wait finish at once; STATUS_ALREADY_COMMITTED here would mean the
    // ended wait still held the adapter.
    EXPECT_EQ(Wait(h_, Codes({kCodeA}), &record).status, STATUS_SUCCESS);
    // Empties the store, so that the next round's wait finds no kCodeA record and really pends.
    EXPECT_EQ(Ioctl(h_, IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, nullptr, 0, std::make_unique<WmxlnkTakeAllBuffer>().get(),
                    sizeof(WmxlnkTakeAllBuffer))
                  .status,
              STATUS_SUCCESS);
  }
}

TEST_F(StatusTest, MalformedIndicationsAreIgnored) {
  // Both codes are registered, so only the malformed indications themselves can keep the count at
  // 0.
  ASSERT_EQ(Register(h_, Codes({kCodeA, WMXLNK_STATUS_STREAM_DATA})).status, STATUS_SUCCESS);
  const NDIS_OBJECT_HEADER good{NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, 112};
  const NDIS_OBJECT_HEADER bad[] = {{NDIS_OBJECT_TYPE_OID_REQUEST, 1, 112}, {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, 104},
                                    {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, 120}};
  // One wrong object type, then sizes just below and above the accepted 112.
  for (const NDIS_OBJECT_HEADER& header : bad) model().IndicateRaw(header, kCodeA, {1, 2});
  // A size without a buffer: nothing is read from the null buffer.
  model().IndicateRaw(good, kCodeA, std::vector<uint8_t>(64), true);
  // The same null buffer on the stream path, which would otherwise append its 64 bytes to the
  // ring.
  model().IndicateRaw(good, WMXLNK_STATUS_STREAM_DATA, std::vector<uint8_t>(64), true);
  sched::RunPending();
  EXPECT_EQ(SavedCount(h_), 0u);
  model().IndicateRaw(good, kCodeA, {});  // an empty one is sound
  sched::RunPending();
  EXPECT_EQ(SavedCount(h_), 1u);
}

}  // namespace
}  // namespace wmxlnk_test
