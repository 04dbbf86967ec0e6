// Raw copies made by receive flows on two threads at once: each indication carries its
// own frame's bytes (the kept descriptor serves one flow at a time; ThreadSanitizer
// reports a race otherwise).
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "sim/air/rx_source.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_special.h"

namespace mmactest {
namespace {

const sim::air::Mac kAp = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

class MrxRawRaceTest : public MmacTest {};

TEST_F(MrxRawRaceTest, RawCopiesOnTwoThreadsEachGoUpWithTheirOwnBytes) {
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  Run(5000);
  sim::air::Mac own{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_MAC_ADDRESS, 6, own.data()), NDIS_STATUS_SUCCESS);
  RxOnParams r{};
  std::memcpy(r.bssid, kAp.data(), 6);
  std::memcpy(r.nodeAddress, own.data(), 6);
  r.deviceType = 3;
  r.filterFlags = 0x24;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(r), &r), NDIS_STATUS_SUCCESS);
  MrxService* rx = mrxOf(fp()->services->slots[kMrxServiceId - 1]);
  rx->packetFilter |= 0x00010000;  // raw data frames: a fragment is copied raw besides its road
  const MrxPmodeChange change{kMrxPmodeOff, kMrxPmodePromiscuous};
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_ISV_PMODE_STATE_CHANGE, 1, &change, sizeof(change)),
            NDIS_STATUS_SUCCESS);
  Upper().receives.clear();

  // Each frame a first fragment from the AP whose body byte names its thread and number.
  constexpr int kThreads = 2, kFrames = 150;
  std::vector<std::vector<uint8_t>> packets[kThreads];
  std::set<std::vector<UCHAR>> sent;
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kFrames; i++) {
      sim::air::Frame80211 f;
      f.frameControl = sim::air::kFcData | sim::air::kFcFromDs | 0x0400;
      f.addr1 = own;
      f.addr2 = kAp;
      f.addr3 = {0x02, 0x77, 0, 0, 0, 0x02};
      f.sequence = static_cast<uint16_t>(i);
      f.body = std::vector<uint8_t>(200, static_cast<uint8_t>(t * kFrames + i));
      const auto frame = sim::air::Build(f);
      sent.insert(std::vector<UCHAR>(frame.begin(), frame.end()));
      std::vector<uint8_t> packet = {0xC1, 0, 0, 0};
      const auto body = sim::air::RxMpdu(frame, sim::air::Reception{}.status);
      packet.insert(packet.end(), body.begin(), body.end());
      packets[t].push_back(std::move(packet));
    }
  }
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (auto& packet : packets[t]) {
        AlonRxIndication ind{};
        ind.returnNow = 1;  // copy-required: nothing keeps the test's buffer after the call
        ind.packet = packet.data();
        ind.packetLength = static_cast<ULONG>(packet.size());
        mmacAlCbReceiveComplete(lower, &ind);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Run(1000);
  size_t raw = 0;
  for (const auto& got : Upper().receives) {
    if (!(got.info.flags & kRxPktFlagImmediate)) continue;
    raw++;
    EXPECT_TRUE(sent.count(got.frame)) << "a raw copy holds bytes of no one frame (body byte "
                                       << (got.frame.size() > 30 ? int(got.frame[30]) : -1) << ")";
  }
  EXPECT_EQ(raw, static_cast<size_t>(kThreads * kFrames));
  EXPECT_EQ(rx->immediateTaken, 0);
}

}  // namespace
}  // namespace mmactest
