// Recipient agreements set up and torn down, and the transmitter's station record removed
// and added again, on other threads while its A-MPDUs run the receive road (the agreement
// counts change without the service lock in the station's destructor); every buffer is
// back in the ring at the end.
#include <atomic>
#include <cstring>
#include <thread>

#include "sim/air/ba_originator.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"

namespace mmactest {
namespace {

const sim::air::Mac kAp = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
constexpr uint8_t kTid = 3;

class MrxReorderRaceTest : public MmacTest {
 protected:
  // The table's lock is held for one change at a time, so between a delete and the following add
  // an aggregate can arrive while the AP has no record.
  void Station(bool add) {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request, 1, "test");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    if (add)
      mibStaTblAdd(mib()->staTable, kAp.data(), 0, 0, &isNew, &record, &index);
    else
      mibStaTblDelete(mib()->staTable, kAp.data());
    imibReleaseTblLock(mib(), &request, 1, "test");
  }
};

TEST_F(MrxReorderRaceTest, AgreementsAndStationChangesWhileAggregatesArrive) {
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
  Station(true);
  RingIndex* ring = fp()->alon->rxQueue->ring;
  // Taken before any aggregate or agreement, so a buffer still held for reordering at the end
  // shows as a lower count.
  const ULONG baseline = ring->count;
  FlowProcessor* lower = fp();
  std::atomic<bool> done{false};
  std::thread commands([&] {
    for (int i = 0; !done; i++) {
      if (i % 2 == 0) {
        // The first value is 16 << 6 | 3 << 2 | 2 = 0x40E: 16 buffers, TID 3, immediate policy.
        // The start sequence sits above four fragment bits and moves by 8 a round, so i = 2 gives
        // 16 << 4 = 0x100.
        AddbaRequestParams p{static_cast<USHORT>(16 << 6 | kTid << 2 | 2), 100, static_cast<USHORT>((i * 8) << 4), {}};
        std::memcpy(p.peer, kAp.data(), 6);
        ULONG read = 0, needed = 0;
        mmacAlMpSetInformation(lower, MMAC_CMD_ADDBA_REQUEST, &p, sizeof(p), &read, &needed);
      } else {
        UCHAR b[kDelbaCommandBytes] = {};
        // TID 3 gives 0x30, the top four bits of the little-endian parameter word.
        b[1] = static_cast<UCHAR>(kTid << 4);
        std::memcpy(b + 4, kAp.data(), 6);
        ULONG read = 0, needed = 0;
        mmacAlMpSetInformation(lower, MMAC_CMD_RECIPIENT_DELBA, b, sizeof(b), &read, &needed);
      }
      // Falls on i = 6, 13, 20 and so on, so the record goes alternately right after a setup and
      // right after a teardown.
      if (i % 7 == 6) {
        Station(false);
        Station(true);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const sim::air::BaOriginator peer(kAp, own, kTid);
  for (int i = 0; i < 60; i++) {
    std::vector<std::vector<uint8_t>> mpdus;
    // Each aggregate runs backwards: i = 1 sends 7, 6, 5, 4, so the first three arrive ahead of a
    // gap that only the last one fills.
    for (int k = 3; k >= 0; k--) mpdus.push_back(peer.Mpdu(static_cast<uint16_t>(i * 4 + k)));
    const auto packets = peer.Ampdu(2, mpdus);
    for (int tries = 0; !dev().DeliverRx(packets) && tries < 100; tries++) Run(100);
    Run(8000);
  }
  done = true;
  // Joined before the last removal, since this thread could otherwise add the record again.
  commands.join();
  Station(false);  // drops whatever the last agreement held
  Run(1000);
  EXPECT_EQ(ring->count, baseline);
}

}  // namespace
}  // namespace mmactest
