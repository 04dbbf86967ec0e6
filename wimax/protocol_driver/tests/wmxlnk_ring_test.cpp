// The stream ring: appends from WMXLNK_STATUS_STREAM_DATA, reads that block, the one reader,
// release, and the end of a handle with its reader blocked.
#include <future>

#include "wimax/protocol_driver/tests/wmxlnk_fixture.h"

namespace wmxlnk_test {
namespace {

class RingTest : public WmxlnkFixture {
 protected:
  void SetUp() override {
    WmxlnkFixture::SetUp();
    Start();
    h_ = OpenBound();
  }
  Reply Read(HANDLE h, std::vector<uint8_t>* out) {
    return Ioctl(h, IOCTL_WMXLNK_READ_RING_BUFFER, nullptr, 0, out->empty() ? nullptr : out->data(), out->size());
  }
  void Stream(const std::vector<uint8_t>& bytes) {
    model().Stream(bytes);
    sched::RunPending();
  }
  HANDLE h_ = nullptr;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  return v;
}

TEST_F(RingTest, ReadsTheStreamInOrderAcrossTheWrap) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> out(300'000);
  // 10 rounds of 250,000 bytes pass the end of the storage twice.
  for (uint32_t round = 0; round < 10; round++) {
    const auto chunk = Pattern(250'000, round);
    for (size_t at = 0; at < chunk.size(); at += 8192)
      Stream(std::vector<uint8_t>(chunk.begin() + at, chunk.begin() + std::min(chunk.size(), at + 8192)));
    const Reply r = Read(h_, &out);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.bytes, chunk.size());
    ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), out.begin())) << round;
  }
  // A short read takes only what fits.
  Stream({1, 2, 3, 4, 5});
  std::vector<uint8_t> two(2);
  EXPECT_EQ(Read(h_, &two).bytes, 2u);
  EXPECT_EQ(Read(h_, &out).bytes, 3u);
  EXPECT_EQ(out[0], 3);
}

TEST_F(RingTest, OverflowKeepsTheNewestBytes) {
  std::vector<uint8_t> out(2 * kWmxlnkRingBytes);
  struct Row {
    std::vector<size_t> appends;
  };
  // One append of the whole ring's size, one longer, and a ring overrun by smaller ones.
  const Row rows[] = {{{kWmxlnkRingBytes}}, {{kWmxlnkRingBytes + 12345}}, {{800'000, 800'000}}, {{kWmxlnkRingBytes - 1}}};
  for (const Row& row : rows) {
    std::vector<uint8_t> sent;
    uint32_t seed = 1;
    for (size_t n : row.appends) {
      const auto p = Pattern(n, seed++);
      Stream(p);
      sent.insert(sent.end(), p.begin(), p.end());
    }
    const size_t kept = std::min(sent.size(), size_t{kWmxlnkRingBytes - 1});
    const Reply r = Read(h_, &out);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.bytes, kept);
    EXPECT_TRUE(std::equal(sent.end() - kept, sent.end(), out.begin()));
  }
}

TEST_F(RingTest, BlockedReaderWakesOnDataOrRelease) {
  std::vector<uint8_t> out(64);
  auto reader = std::async(std::launch::async, [&] { return Read(h_, &out); });
  ASSERT_TRUE(Eventually([] { return platform::io::OutstandingIrpCount() == 1; }));
  HANDLE second = OpenBound();
  std::vector<uint8_t> other(64);
  EXPECT_EQ(Read(second, &other).status, STATUS_DEVICE_BUSY) << "one blocked reader at a time";
  Stream({9, 8, 7});
  Reply r = reader.get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.bytes, 3u);
  EXPECT_EQ(out[0], 9);

  // Released from another handle with nothing to read: success, 0 bytes.
  reader = std::async(std::launch::async, [&] { return Read(h_, &out); });
  ASSERT_TRUE(Eventually([] { return platform::io::OutstandingIrpCount() == 1; }));
  EXPECT_EQ(Ioctl(second, IOCTL_WMXLNK_RELEASE_READER).status, STATUS_SUCCESS);
  r = reader.get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(Ioctl(second, IOCTL_WMXLNK_RELEASE_READER).status, STATUS_SUCCESS) << "no reader: still success";

  // A zero-length read with data returns at once, with nothing.
  Stream({1});
  std::vector<uint8_t> none;
  r = Read(h_, &none);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  platform::FailMdlMappings(true);
  EXPECT_EQ(Read(h_, &out).status, STATUS_UNSUCCESSFUL);
  platform::FailMdlMappings(false);
}

TEST_F(RingTest, ClosingTheReadersHandleReleasesIt) {
  HANDLE h = OpenBound();
  HANDLE bystander = OpenBound();
  std::vector<uint8_t> out(64);
  auto reader = std::async(std::launch::async, [&] { return Read(h, &out); });
  ASSERT_TRUE(Eventually([] { return platform::io::OutstandingIrpCount() == 1; }));
  Close(bystander);  // another handle's cleanup leaves the reader alone
  EXPECT_EQ(platform::io::OutstandingIrpCount(), 1);
  Close(h);
  const Reply r = reader.get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
}

TEST_F(RingTest, ReaderOnAnUnboundAdapterStillReadsWhatWasStreamed) {
  Stream({4, 5, 6});
  ASSERT_EQ(wmxlnk_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  std::vector<uint8_t> out(8);
  const Reply r = Read(h_, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 3u);
}

}  // namespace
}  // namespace wmxlnk_test
