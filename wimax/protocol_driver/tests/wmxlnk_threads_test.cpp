// Concurrency: indications at DISPATCH_LEVEL on the scheduler's workers while user threads
// read the ring, wait for indications, cancel their waits and close their handles.
#include <atomic>
#include <thread>

#include "wimax/protocol_driver/tests/wmxlnk_fixture.h"

namespace wmxlnk_test {
namespace {

constexpr uint32_t kCode = 0x40040001;

class ThreadsTest : public WmxlnkFixture {
 protected:
  sched::Mode Mode() const override { return sched::Mode::Threaded; }
};

TEST_F(ThreadsTest, IndicationsReadersWaitersAndCloses) {
  Start();
  HANDLE reader = OpenBound();
  HANDLE waiter = OpenBound();
  ASSERT_EQ(Register(waiter, Codes({kCode})).status, STATUS_SUCCESS);

  constexpr int kChunks = 400;
  constexpr size_t kChunk = 1000;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<int> waits_done{0};
  std::atomic<int> finished{0};
  struct Done {
    std::atomic<int>& n;
    ~Done() { n++; }
  };

  std::thread read_thread([&] {
    Done done{finished};
    std::vector<uint8_t> out(4096);
    // Indications arrive in the order raised and the ring never fills: the stream is the
    // chunks whole and in order.
    uint64_t at = 0;
    while (!stop.load()) {
      const Reply r = Ioctl(reader, IOCTL_WMXLNK_READ_RING_BUFFER, nullptr, 0, out.data(), out.size());
      ASSERT_EQ(r.status, STATUS_SUCCESS);
      for (DWORD i = 0; i < r.bytes; i++, at++) ASSERT_EQ(out[i], (at / kChunk) % 251) << "byte " << at;
      read_bytes += r.bytes;
    }
  });
  std::thread wait_thread([&] {
    Done done{finished};
    WmxlnkIndicationRecord record;
    const auto codes = Codes({kCode});
    while (!stop.load()) {
      const Reply r = Ioctl(waiter, IOCTL_WMXLNK_WAIT_INDICATION, &codes, sizeof(codes), &record, sizeof(record));
      ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_CANCELLED) << std::hex << r.status;
      if (r.status == STATUS_SUCCESS) {
        ASSERT_EQ(record.StatusCode, kCode);
      }
      waits_done++;
      Ioctl(waiter, IOCTL_WMXLNK_TAKE_ALL_INDICATIONS, nullptr, 0, std::make_unique<WmxlnkTakeAllBuffer>().get(),
            sizeof(WmxlnkTakeAllBuffer));
    }
  });
  std::thread cancel_thread([&] {
    Done done{finished};
    while (!stop.load()) {
      Ioctl(waiter, IOCTL_WMXLNK_CANCEL_WAIT);
      // Handles come and go while the others run.
      HANDLE h = CreateFileW(WMXLNK_USER_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      const auto name = NameBytes(kAdapterName);
      Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, name.data(), name.size(), nullptr, 0);
      CloseHandle(h);
      std::this_thread::yield();
    }
  });

  for (int i = 0; i < kChunks; i++) {
    model().Stream(std::vector<uint8_t>(kChunk, static_cast<uint8_t>(i % 251)));
    model().Indicate(static_cast<NDIS_STATUS>(kCode), {static_cast<uint8_t>(i)});
    sched::AdvanceUs(100);
  }
  sched::WaitIdle();
  ASSERT_TRUE(Eventually([&] { return read_bytes.load() == uint64_t{kChunks} * kChunk; }));
  stop = true;
  // A thread may block again before it sees `stop`: release and cancel until all are out.
  while (finished.load() < 3) {
    Ioctl(reader, IOCTL_WMXLNK_RELEASE_READER);
    Ioctl(waiter, IOCTL_WMXLNK_CANCEL_WAIT);
    std::this_thread::yield();
  }
  read_thread.join();
  wait_thread.join();
  cancel_thread.join();
  EXPECT_GT(waits_done.load(), 0);
}

// Handles look the adapter up by name while it is bound and unbound again.
TEST_F(ThreadsTest, NameLookupsDuringBinds) {
  Start(false);
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::thread lookups([&] {
    const auto name = NameBytes(kAdapterName);
    while (!stop.load()) {
      HANDLE h = CreateFileW(WMXLNK_USER_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      const NTSTATUS status = Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, name.data(), name.size(), nullptr, 0).status;
      ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_OBJECT_NAME_NOT_FOUND) << std::hex << status;
      if (status == STATUS_SUCCESS) found++;
      CloseHandle(h);
    }
  });
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(wmxlnk_->Bind(*adapter_, DefaultOptions()), NDIS_STATUS_SUCCESS);
    std::this_thread::yield();
    ASSERT_EQ(wmxlnk_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  }
  stop = true;
  lookups.join();
}

}  // namespace
}  // namespace wmxlnk_test
