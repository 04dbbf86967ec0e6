// Direct-link requests of four flows at once for more peers than the table holds, with
// teardowns and the per-frame header configuration racing them. Run under
// ThreadSanitizer too.
#include <atomic>
#include <cstring>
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

// Link down clears the AP's address (and an association sets it) while received DLS
// frames are checked against it and answered through it.
TEST_F(DlsRaceTest, LinkDownRacesReceivedFrames) {
  Begin([](ConfigStore& c) { c.SetInt("DlsEnabled", 1); });
  Associated();
  QosService* s = S();
  FlowProcessor* fp = c_->upperFp;
  std::atomic<bool> stop{false};
  std::thread down([&] {
    for (int i = 0; i < 200; i++) {
      ThreadFlow(fp, [&](FlowContext* flow) {
        MacEvent e{HMAC_EV_LINK_DOWN, 0, nullptr, 0, nullptr};
        return hqosHandleLinkDown(&s->head, flow, &e);
      });
      QosLock lock(s, true, false);
      std::memcpy(s->apAddress, kAp, 6);
      s->dlsState = kDlsAllowed;
    }
    stop = true;
  });
  UCHAR header[24] = {0xD0};
  std::memcpy(header + 10, kAp, 6);
  std::vector<std::thread> readers;
  // A check of the sender outside any flow, and frames answered through the AP.
  readers.emplace_back([&] {
    while (!stop) {
      prvhDlsFromAssociatedAp(s, header, sizeof(header));
    }
  });
  readers.emplace_back([&] {
    const UCHAR peer[6] = {0x02, 0, 0, 0, 0x30, 0x01};
    UCHAR request[16] = {2, 0};
    std::memcpy(request + 2, s->ownAddress, 6);
    std::memcpy(request + 8, peer, 6);
    while (!stop) {
      ThreadFlow(fp, [&](FlowContext* flow) {
        if (!prvhDlsFromAssociatedAp(s, header, sizeof(header))) return NDIS_STATUS_SUCCESS;
        return prvhDlsProcessActionFrame(s, flow, request, sizeof(request));
      });
    }
  });
  down.join();
  for (std::thread& r : readers) r.join();
  ThreadFlow(fp, [&](FlowContext* flow) { return prvhDlsTeardownAll(s, flow); });
  for (const DlsLinkSlot& l : s->dlsLinks) EXPECT_TRUE(dlsIsNull(l.peer));
}

}  // namespace
}  // namespace hqos_test
