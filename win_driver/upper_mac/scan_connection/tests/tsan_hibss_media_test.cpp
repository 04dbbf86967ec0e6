// The media word from several processors at once: peers arriving and leaving, the
// radio-off step and the PHY answer of a network's end change it by compare-and-swap
// (ThreadSanitizer reports a race otherwise), and the last change wins whole.
#include <thread>
#include <vector>

#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hibss_internal.h"
#include "win_driver/upper_mac/scan_connection/tests/hmfm_ndis6_fixture.h"

namespace {

using hmfm_test::HmfmTest;

TEST_F(HmfmTest, IbssMediaWordRaces) {
  sched::Reset(sched::Mode::Threaded);
  Start();
  sched::WaitIdle();
  HicnctService* s = hicnctOf(scGetService(Fp()->services, kHicnctServiceId));
  s->state = HMAC_ICNCT_STATE_ASSOCIATED;
  FlowProcessor* fp = Fp();
  const auto peers = [fp](LONG count) {
    StatusEventRecord r{0, &count, sizeof(count)};
    fpStartFlowWithEvent(fp, HMAC_EV_STATION_TABLE_CHANGED, 0, &r, sizeof(r));
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) peers(1 + (i & 1));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) fpStartFlowWithEvent(fp, HMAC_EV_RADIO_OFF_NO_SETUP, 0, nullptr, 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) peers(0);
  });
  for (auto& t : threads) t.join();
  sched::WaitIdle();
  const ULONG media = mibOrdTblGet(Upper()->ordTable, MIB_MEDIA_CONNECT_STATUS);
  EXPECT_TRUE(media == 0 || media == 1);
  peers(0);
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, MIB_MEDIA_CONNECT_STATUS), 1u);
}

}  // namespace
