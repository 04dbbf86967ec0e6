// Direct-link requests of four flows at once for more peers than the table holds, with
// teardowns and the per-frame header configuration racing them. Run under
// ThreadSanitizer too.
#include <atomic>
#include <thread>

#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"

namespace hqos_test {
namespace {

constexpr int kFlows = 4;

template <typename Body>
NDIS_STATUS ThreadFlow(FlowProcessor* fp, Body body) {
  if (fpEnterFlow(fp) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
  FlowContext* flow = cfConstruct(fp);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  if (flow) {
    status = body(flow);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
  }
  fpLeaveFlow(fp);
  return status;
}

class DlsRaceTest : public QosTest {};

TEST_F(DlsRaceTest, RacingRequestsNeverShareOrOverfillTheTable) {
  Begin([](ConfigStore& c) { c.SetInt("DlsEnabled", 1); });
  Associated();
  QosService* s = S();
  {
    QosLock lock(s, true, false);
    s->dlsState = kDlsAllowed;
  }
  FlowProcessor* fp = c_->upperFp;
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFlows; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; i++) {
        const UCHAR peer[6] = {0x02, 0, 0, 0, UCHAR(t), UCHAR(i % 3)};
        ThreadFlow(fp, [&](FlowContext* flow) { return prvhDlsRequest(s, flow, peer, 30, 1000); });
        if (i % 4 == 3)
          ThreadFlow(fp, [&](FlowContext* flow) { return prvhDlsTeardownRequest(s, flow, peer, kDlsTeardownDeclined); });
      }
    });
  }
  // The transmit path reads the SLS records meanwhile; a checker reads the table.
  threads.emplace_back([&] {
    while (!stop) {
      TxHeaderRecord h{};
      ThreadFlow(fp, [&](FlowContext* flow) {
        MacEvent e{HMAC_EV_TX_SLS_HEADER_CONFIG, 0, &h, sizeof(h), nullptr};
        return hQosSLSTxPacketHeaderConfigurationHandler(&s->head, flow, &e);
      });
      QosLock lock(s, true, false);
      for (ULONG i = 0; i < kDlsLinkSlots; i++)
        for (ULONG j = i + 1; j < kDlsLinkSlots; j++)
          if (!dlsIsNull(s->dlsLinks[i].peer) && dlsSame(s->dlsLinks[i].peer, s->dlsLinks[j].peer)) bad++;
    }
  });
  for (int t = 0; t < kFlows; t++) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(bad.load(), 0);
  ULONG occupied = 0;
  for (const DlsLinkSlot& l : s->dlsLinks) occupied += dlsIsNull(l.peer) ? 0 : 1;
  EXPECT_LE(occupied, kDlsLinkSlots);
  ThreadFlow(fp, [&](FlowContext* flow) { return prvhDlsTeardownAll(s, flow); });
  for (const DlsLinkSlot& l : s->dlsLinks) EXPECT_TRUE(dlsIsNull(l.peer));
}

}  // namespace
}  // namespace hqos_test
