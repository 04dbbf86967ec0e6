// Received MSDUs returned from other threads while the receive road runs, and the
// multicast list and the packet filter replaced while frames are classified
// (ThreadSanitizer reports a race otherwise); every buffer is back in the ring at the end.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/air/rx_source.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace mmactest {
namespace {

const sim::air::Mac kAp = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

class MrxRaceTest : public MmacTest {};

TEST_F(MrxRaceTest, ReturnsOnOtherThreadsAndMulticastChanges) {
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  Run(5000);
  sim::air::Mac own{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_MAC_ADDRESS, 6, own.data()), NDIS_STATUS_SUCCESS);
  RxOnParams r{};
  std::memcpy(r.bssid, kAp.data(), 6);
  r.deviceType = 3;
  r.filterFlags = 0x24;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(r), &r), NDIS_STATUS_SUCCESS);
  {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request, 1, "test");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    ASSERT_EQ(mibStaTblAdd(mib()->staTable, kAp.data(), 0, 0, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &request, 1, "test");
  }
  RingIndex* ring = fp()->alon->rxQueue->ring;
  // Counted before any packet is lent, so a packet never returned leaves the final count short.
  const ULONG baseline = ring->count;

  std::mutex lock;
  std::condition_variable ready;
  std::deque<MacPacket*> lent;
  std::atomic<bool> done{false};
  std::atomic<int> returned{0};
  // Only queues the pointer; the packet stays lent until the returner thread hands it back.
  Upper().receivePolicy = [&](MacPacket* p) {
    std::lock_guard<std::mutex> hold(lock);
    lent.push_back(p);
    ready.notify_one();
  };
  FlowProcessor* lower = fp();
  std::thread returner([&] {
    for (;;) {
      std::unique_lock<std::mutex> hold(lock);
      // The wait also ends on `done`, but the thread leaves only once the deque is empty, so
      // packets queued before the end are still returned.
      ready.wait(hold, [&] { return !lent.empty() || done; });
      if (lent.empty()) return;
      MacPacket* p = lent.front();
      lent.pop_front();
      // Released before the call into the driver, so a return can overlap the receive road and the
      // policy never waits for it.
      hold.unlock();
      mmacAlMpReturnPacket(lower, p);
      // Counted after the call, so reaching kFrames means that many returns have finished.
      returned++;
    }
  });
  std::thread lists([&] {
    UCHAR addresses[12] = {0x01, 0, 0x5E, 0, 0, 1, 0x01, 0, 0x5E, 0, 0, 2};
    ULONG written = 0, needed = 0;
    for (int i = 0; i < 200 && !done; i++) {
      OidEventRequest q{};
      q.buffer = addresses;
      // The length cycles through 0, 6 and 12 bytes: an empty list, the first address, then both.
      q.bufferLength = (i % 3) * 6;
      q.bytesWritten = &written;
      q.bytesNeeded = &needed;
      q.kind = 2;
      fpStartFlowWithEvent(lower, MMAC_EV_OID_DOT11_MULTICAST_LIST, 0, &q, sizeof(q));
      // The packet filter changes too (directed and multicast stay on).
      ULONG filter = (i % 2) ? 0x0000000F : 0x0000000B;
      q.buffer = &filter;
      q.bufferLength = sizeof(filter);
      fpStartFlowWithEvent(lower, MMAC_EV_OID_GEN_CURRENT_PACKET_FILTER, 0, &q, sizeof(q));
    }
  });

  constexpr int kFrames = 120;
  for (int i = 0; i < kFrames; i++) {
    sim::air::Frame80211 f;
    f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
    // Every frame is addressed to the station itself, so it passes as directed whichever filter is
    // set, and the final count can be exact.
    f.addr1 = own;
    f.addr2 = kAp;
    f.addr3 = (i % 2) ? sim::air::Mac{0x01, 0, 0x5E, 0, 0, 1} : kAp;
    f.sequence = static_cast<uint16_t>(i);
    f.body = sim::air::SnapBody(0x0800, 64);
    const sim::air::Reception rx;
    const auto frame = sim::air::Build(f);
    std::vector<sim::device::RxPacket> packets(2);
    packets[0].id = 0xC0;
    packets[0].body = sim::air::RxPhy(2, rx);
    packets[1].id = 0xC1;
    packets[1].body = sim::air::RxMpdu(frame, rx.status);
    // A refused delivery is tried again after the device's clock has moved on, at most 100 times.
    for (int tries = 0; !dev().DeliverRx(packets) && tries < 100; tries++) Run(100);
    Run(200);
  }
  // `done` is still false here, so this waits for all 200 rounds of changes.
  lists.join();
  // Waits about two seconds at least before giving up, so a lost packet fails the checks below
  // instead of hanging the test.
  for (int i = 0; i < 2000 && returned < kFrames; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> hold(lock);
    // Set under the mutex: otherwise the returner could test the condition, miss this notify and
    // sleep for good, and the join would hang.
    done = true;
    ready.notify_one();
  }
  returner.join();
  Run(1000);
  EXPECT_EQ(returned.load(), kFrames);
  EXPECT_EQ(Upper().receives.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(ring->count, baseline);
  // The policy refers to this function's mutex, condition and deque, so it must not outlive them
  // in the fixture.
  Upper().receivePolicy = nullptr;
}

}  // namespace
}  // namespace mmactest
