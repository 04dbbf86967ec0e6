// State changes of the transmit service from several processors at once: the radio
// handlers and the RXON and flush handlers all write state and gates under the service
// lock (ThreadSanitizer reports a race otherwise).
#include <thread>
#include <vector>

#include "win_driver/lower_mac/data_path/tests/mtx_fixture.h"

namespace mtxtest {
namespace {

TEST_F(MtxTest, RadioRxonAndFlushRace) {
  Start(Family::Brisel);
  AddStation(kPeer, 0);
  SetRxonSent(0x20);
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([lower] {
    for (int i = 0; i < 300; i++) {
      fpStartFlowWithEvent(lower, MMAC_EV_RADIO_OFF, 0, nullptr, 0);
      fpStartFlowWithEvent(lower, MMAC_EV_RADIO_ON, 0, nullptr, 0);
    }
  });
  threads.emplace_back([lower] {
    for (int i = 0; i < 300; i++) {
      fpStartFlowWithEvent(lower, MMAC_EV_RXON_CMD_SENT, 0, nullptr, 0);
      fpStartFlowWithEvent(lower, MMAC_EV_TX_FLUSH, 0, nullptr, 0);
    }
  });
  for (auto& t : threads) t.join();
  MtxLock lock(tx());
  EXPECT_LE(tx()->txState, TX_STATE_MGMT_ONLY);
}

}  // namespace
}  // namespace mtxtest
