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

TEST_F(RingTest, OneBlockedReaderWakesOnDataOrRelease) {
  HANDLE handles[2] = {h_, OpenBound()};
  std::vector<uint8_t> out[2] = {std::vector<uint8_t>(64), std::vector<uint8_t>(64)};
  std::future<Reply> readers[2];
  int blocked = OneReaderBlocked(handles[0], handles[1], out, readers);
  Stream({9, 8, 7});
  Reply r = readers[blocked].get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.bytes, 3u);
  EXPECT_EQ(out[blocked][0], 9);

  // Released from the other handle with nothing to read: success, 0 bytes.
  blocked = OneReaderBlocked(handles[0], handles[1], out, readers);
  EXPECT_EQ(Ioctl(handles[1 - blocked], IOCTL_WMXLNK_RELEASE_READER).status, STATUS_SUCCESS);
  r = readers[blocked].get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(Ioctl(h_, IOCTL_WMXLNK_RELEASE_READER).status, STATUS_SUCCESS) << "no reader: still success";

  // A zero-length read with data returns at once, with nothing.
  Stream({1});
  std::vector<uint8_t> none;
  r = Read(h_, &none);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  platform::FailMdlMappings(true);
  EXPECT_EQ(Read(h_, &out[0]).status, STATUS_UNSUCCESSFUL);
  platform::FailMdlMappings(false);
}

TEST_F(RingTest, ClosingTheReadersHandleReleasesIt) {
  HANDLE handles[2] = {OpenBound(), OpenBound()};
  std::vector<uint8_t> out[2] = {std::vector<uint8_t>(64), std::vector<uint8_t>(64)};
  std::future<Reply> readers[2];
  const int blocked = OneReaderBlocked(handles[0], handles[1], out, readers);
  Close(handles[1 - blocked]);  // another handle's cleanup leaves the reader alone
  EXPECT_EQ(readers[blocked].wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  Close(handles[blocked]);
  const Reply r = readers[blocked].get();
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
