// OID pass-through: query, set, method and the private wrapper, as the adapter sees them.
#include "wimax/protocol_driver/tests/wmxlnk_fixture.h"

namespace wmxlnk_test {
namespace {

constexpr NDIS_OID kOid = 0x00010202;
constexpr NDIS_OID kMethodOid = 0x00010303;

// Each test starts with one handle bound to a freshly loaded driver and adapter. The order
// matters: the base SetUp resets the scheduler and clears recorded violations, Start then binds
// the adapter, and only after that can OpenBound name it. The base TearDown closes h_ through
// handles_.
class OidTest : public WmxlnkFixture {
 protected:
  void SetUp() override {
    WmxlnkFixture::SetUp();
    Start();
    h_ = OpenBound();
  }
  HANDLE h_ = nullptr;
};

TEST_F(OidTest, QueryReturnsTheDataAfterTheHeader) {
  model().SetQuery(kOid, {NDIS_STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}});
  std::vector<uint8_t> b(40, 0xEE);
  PutU32(b, 0, kOid);
  // The word at offset 4 is the port; it comes back as seen[0].port.
  PutU32(b, 4, 3);
  Reply r = Ioctl(h_, IOCTL_WMXLNK_QUERY_OID, b.data(), 8, b.data(), b.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // 8 header bytes plus the 6 the adapter answered.
  EXPECT_EQ(r.bytes, 14u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.begin() + 14), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  const auto seen = model().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, NdisRequestQueryInformation);
  EXPECT_EQ(seen[0].port, 3u);
  // The adapter is offered the output space behind the header, 40 - 8 = 32, although the input was
  // the header alone.
  EXPECT_EQ(seen[0].buffer_length, 32u);

  // 11 bytes of output never reach the adapter.
  r = Ioctl(h_, IOCTL_WMXLNK_QUERY_OID, b.data(), 8, b.data(), 11);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(model().requests().size(), 1u);
}

TEST_F(OidTest, AdapterStatusesAreMappedWithNoBytes) {
  const std::pair<NDIS_STATUS, NTSTATUS> rows[] = {
      {NDIS_STATUS_INVALID_LENGTH, STATUS_INVALID_BUFFER_SIZE},
      {NDIS_STATUS_BUFFER_TOO_SHORT, STATUS_BUFFER_TOO_SMALL},
      {NDIS_STATUS_INVALID_DATA, STATUS_INVALID_PARAMETER},
      {static_cast<NDIS_STATUS>(0xC0010006), STATUS_NO_MORE_ENTRIES},
      {NDIS_STATUS_ADAPTER_NOT_READY, STATUS_DEVICE_NOT_READY},
      {NDIS_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
      {NDIS_STATUS_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
      {NDIS_STATUS_FAILURE, STATUS_UNSUCCESSFUL},
      {NDIS_STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW},
      {NDIS_STATUS_INVALID_OID, STATUS_UNSUCCESSFUL},
      {NDIS_STATUS_MULTICAST_FULL, STATUS_UNSUCCESSFUL},
  };
  std::vector<uint8_t> b(32);
  PutU32(b, 0, kOid);
  for (const auto& [ndis, nt] : rows) {
    // Every answer carries two data bytes, so a count of 0 shows that a failed query reports
    // neither header nor data. The last two rows have no NT status of their own and end as
    // STATUS_UNSUCCESSFUL, like NDIS_STATUS_FAILURE.
    model().SetQuery(kOid, {ndis, {9, 9}});
    const Reply r = Ioctl(h_, IOCTL_WMXLNK_QUERY_OID, b.data(), b.size(), b.data(), b.size());
    EXPECT_EQ(r.status, nt) << std::hex << ndis;
    EXPECT_EQ(r.bytes, 0u) << std::hex << ndis;
  }
}

TEST_F(OidTest, PendedRequestsCompleteThroughTheHandler) {
  model().SetQuery(kOid, {NDIS_STATUS_SUCCESS, {7, 7, 7}, ~0u, 50});
  std::vector<uint8_t> b(16);
  PutU32(b, 0, kOid);
  // The caller blocks until the adapter completes the request, and a blocked caller does not move
  // the virtual clock. Advancing therefore issues the call on another thread and steps the clock
  // from this one. The 11 bytes are 8 of header and 3 of data.
  const Reply r = Advancing([&] { return Ioctl(h_, IOCTL_WMXLNK_QUERY_OID, b.data(), b.size(), b.data(), b.size()); });
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 11u);
}

TEST_F(OidTest, SetSendsTheDataAndReturnsNoBytes) {
  model().SetSet(kOid, {});
  // Bytes 0-3 are overwritten with the OID below, bytes 4-7 hold port 2, and the remaining five
  // are the data the adapter must see without the header.
  std::vector<uint8_t> b = {0, 0, 0, 0, 2, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  PutU32(b, 0, kOid);
  Reply r = Ioctl(h_, IOCTL_WMXLNK_SET_OID, b.data(), b.size(), nullptr, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  const auto seen = model().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, NdisRequestSetInformation);
  EXPECT_EQ(seen[0].port, 2u);
  EXPECT_EQ(seen[0].input, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  // 11 bytes leave 3 behind the header; the request is refused before it reaches the adapter, so
  // the count below stays at 1.
  r = Ioctl(h_, IOCTL_WMXLNK_SET_OID, b.data(), 11, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(model().requests().size(), 1u);
}

TEST_F(OidTest, MethodRequestsAndTheirBounds) {
  model().SetMethod(kMethodOid, 5, {NDIS_STATUS_SUCCESS, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  // Builds a 20-byte header (OID, port, method id, input length, output length) with the input
  // data behind it. The lengths in the header are set apart from the lengths given to
  // DeviceIoControl, so that a row can make them disagree.
  auto request = [&](uint32_t in_length, uint32_t out_length, DWORD input, DWORD output) {
    std::vector<uint8_t> b(std::max(input, output) + 4, 0);
    PutU32(b, 0, kMethodOid);
    PutU32(b, 4, 1);
    PutU32(b, 8, 5);
    PutU32(b, 12, in_length);
    PutU32(b, 16, out_length);
    // Bounded by the buffer as well as by in_length, which some rows set near 2^32: with 24-byte
    // lengths the buffer has 28 bytes and the loop stops after 8.
    for (uint32_t i = 0; i < in_length && 20 + i < b.size(); i++) b[20 + i] = static_cast<uint8_t>(0x40 + i);
    return Ioctl(h_, IOCTL_WMXLNK_METHOD_OID, b.data(), input, b.data(), output);
  };
  // An exact fit on both sides: 20 + 4 = 24 in and 20 + 16 = 36 out. The count below is 20 + 10 =
  // 30, from what the adapter answered and not from the 16 bytes it was offered.
  Reply r = request(4, 16, 24, 36);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 30u);
  const auto seen = model().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, NdisRequestMethod);
  EXPECT_EQ(seen[0].method_id, 5u);
  EXPECT_EQ(seen[0].port, 1u);
  EXPECT_EQ(seen[0].buffer_length, 4u);
  EXPECT_EQ(seen[0].output_length, 16u);

  struct Row {
    uint32_t in_length, out_length;
    DWORD input, output;
  };
  // 20 + a length near 2^32 wraps in 32 bits and must still be refused.
  const Row refused[] = {{0, 0, 19, 64},          {5, 16, 24, 36},        {4, 17, 24, 36},
                         {0xFFFFFFF0u, 0, 24, 24}, {0, 0xFFFFFFEDu, 24, 24}, {0xFFFFFFFFu, 0xFFFFFFFFu, 64, 64}};
  // The first row is one byte short of the header; the next two need 25 of 24 input bytes and 37
  // of 36 output bytes. In 32 bits, 20 + 0xFFFFFFF0 would be 4 and 20 + 0xFFFFFFED would be 1, and
  // both would seem to fit in 24.
  for (const Row& row : refused)
    EXPECT_EQ(request(row.in_length, row.out_length, row.input, row.output).status, STATUS_BUFFER_TOO_SMALL)
        << row.in_length << " " << row.out_length;
  EXPECT_EQ(model().requests().size(), 1u) << "none reached the adapter";
}

TEST_F(OidTest, PrivateQueryTravelsAsACheckedSetWrapper) {
  model().SetPrivate(0x1234, {NDIS_STATUS_SUCCESS, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5}});
  // A private request has a 4-byte header, the OID alone. The word at offset 4 already belongs to
  // the request, which is why the adapter sees port 0 below.
  std::vector<uint8_t> b(4 + 64, 0);
  PutU32(b, 0, WMXLNK_OID_PRIVATE);
  PutU32(b, 4, 0x1234);
  const Reply r = Ioctl(h_, IOCTL_WMXLNK_QUERY_OID, b.data(), 8, b.data(), b.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 9u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 9), (std::vector<uint8_t>{0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));

  const auto seen = model().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, NdisRequestSetInformation);
  EXPECT_EQ(seen[0].oid, WMXLNK_OID_PRIVATE);
  EXPECT_EQ(seen[0].port, 0u);
  EXPECT_EQ(seen[0].wrapper_status, NDIS_STATUS_SUCCESS) << "the adapter's own check of the wrapper";
  ASSERT_EQ(seen[0].input.size(), 40u);
  const uint8_t* w = seen[0].input.data();
  EXPECT_EQ(GetU32(w), 40u);
  EXPECT_EQ(GetU32(w + 4), 0xFF000000u);
  EXPECT_EQ(GetU32(w + 8), 0x00FFFFFFu);
  EXPECT_EQ(GetU32(w + 12), 64u);
  // The check word at offset 24 is the 32-bit sum of the two lengths and the words at 16, 20, 32
  // and 36. The constants at 4 and 8 and the word at 28 are not part of it.
  const uint32_t sum = 40 + 64 + GetU32(w + 16) + GetU32(w + 20) + GetU32(w + 32) + GetU32(w + 36);
  EXPECT_EQ(GetU32(w + 24), sum);
  // The request is as long as the output space, 68 - 4 = 64, though the caller passed only 4 bytes
  // of it.
  EXPECT_EQ(seen[0].private_request.size(), 64u);
  EXPECT_EQ(GetU32(seen[0].private_request.data()), 0x1234u);
}

TEST_F(OidTest, RequestIdsCarryTheCancelIdAndACounter) {
  model().SetQuery(kOid, {NDIS_STATUS_SUCCESS, {1}});
  std::vector<uint8_t> b(16);
  PutU32(b, 0, kOid);
  for (int i = 0; i < 3; i++) Ioctl(h_, IOCTL_WMXLNK_QUERY_OID, b.data(), b.size(), b.data(), b.size());
  const auto seen = model().requests();
  ASSERT_EQ(seen.size(), 3u);
  const auto id = [](PVOID p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
  // The top byte is masked off; the low 56 bits count requests and stand at 1 for the first one
  // after a load. The loop then checks that the top byte stays the same while the whole id grows
  // by one.
  EXPECT_EQ(id(seen[0].request_id) & 0x00FFFFFFFFFFFFFFull, 1u);
  for (size_t i = 1; i < seen.size(); i++) {
    EXPECT_EQ(id(seen[i].request_id) >> 56, id(seen[0].request_id) >> 56);
    EXPECT_EQ(id(seen[i].request_id), id(seen[i - 1].request_id) + 1);
  }
}

TEST_F(OidTest, TwoHandlesShareTheAdapter) {
  HANDLE other = OpenBound();
  model().SetQuery(kOid, {NDIS_STATUS_SUCCESS, {5, 6}});
  std::vector<uint8_t> b(16);
  PutU32(b, 0, kOid);
  for (HANDLE h : {h_, other}) {
    const Reply r = Ioctl(h, IOCTL_WMXLNK_QUERY_OID, b.data(), b.size(), b.data(), b.size());
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 10u);
  }
  // Registered through one handle only, yet both handles count the saved record: codes and records
  // belong to the adapter, not to the handle.
  ASSERT_EQ(Register(h_, Codes({0x40001000})).status, STATUS_SUCCESS);
  Indicate(0x40001000, {1, 2, 3});
  EXPECT_EQ(SavedCount(other), 1u);
  EXPECT_EQ(SavedCount(h_), 1u);
}

}  // namespace
}  // namespace wmxlnk_test
