// The power service's OIDs and events from several processors at once: the requested
// mode, the grants and the PAN flag change under the service lock while vectors are built
// (ThreadSanitizer reports a race otherwise).
#include <thread>
#include <vector>

#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mpm_internal.h"
#include "win_driver/lower_mac/core/tests/mspctrm_fixture.h"

namespace mmactest {
namespace {

class PmRaceTest : public SpectrumTest {};

TEST_F(PmRaceTest, ModeGrantsAndPanRace) {
  Start(Family::CalvexA);
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([lower] {
    for (int i = 0; i < 200; i++) {
      ULONG mode = (i & 1) ? 8 : 24, read = 0, needed = 0;
      mmacAlMpSetInformation(lower, OID_DOT11_POWER_MGMT_REQUEST, &mode, 4, &read, &needed);
    }
  });
  threads.emplace_back([lower] {
    for (int i = 0; i < 200; i++) {
      UCHAR state[8] = {static_cast<UCHAR>(i & 1), 1, 0, 0, 3, 0, 0, 0};
      ULONG read = 0, needed = 0;
      mmacAlMpSetInformation(lower, MMAC_CMD_POWER_MGMT_STATE, state, 8, &read, &needed);
    }
  });
  threads.emplace_back([lower] {
    for (int i = 0; i < 200; i++) {
      const ULONG active = i & 1;
      fpStartFlowWithEvent(lower, MMAC_EV_PAN_STATUS_CHANGED, 0, &active, sizeof(active));
    }
  });
  for (auto& t : threads) t.join();
  // The last grant (i = 199) gave bit 3 back.
  auto* s = reinterpret_cast<MpmService*>(fp()->services->slots[kMpmServiceId - 1]);
  EXPECT_EQ(s->grantMaskA, kMpmGrantAll);
  EXPECT_EQ(s->frozen, 0);
}

}  // namespace
}  // namespace mmactest
