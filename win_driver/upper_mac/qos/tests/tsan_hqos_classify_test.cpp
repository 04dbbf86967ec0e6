// The classification on four senders at once while link down and the purge empty the
// private station table and the peers come back; and the vote of many senders seeing the
// same change. Run under ThreadSanitizer too.
#include <atomic>
#include <thread>

#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"

namespace hqos_test {
namespace {

constexpr int kSenders = 4;

class QosRaceTest : public QosTest {
 public:
  // Runs `body` in a flow of the calling thread.
  template <typename Body>
  static NDIS_STATUS ThreadFlow(FlowProcessor* fp, Body body) {
    if (fpEnterFlow(fp) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    FlowContext* flow = cfConstruct(fp);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (flow) {
      status = body(flow);
      cfDestruct(flow);
    }
    fpLeaveFlow(fp);
    return status;
  }
  static UCHAR PeerByte(int i) { return static_cast<UCHAR>(0x10 + i); }
};

TEST_F(QosRaceTest, ClassificationWhileLinkDownAndThePurgeCleanTheTable) {
  Begin();
  Associated(0);
  Acm({});
  QosService* s = S();
  FlowProcessor* fp = c_->upperFp;
  std::atomic<bool> stop{false};
  std::atomic<int> classified{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; t++) {
    threads.emplace_back([&, t] {
      const UCHAR peer[6] = {0x02, 0, 0, 0, 0, PeerByte(t % 2)};
      for (int i = 0; i < 400 && !stop; i++) {
        TxFrame f(Frame(peer, 0x0800, Ipv4(0)), 0);
        ThreadFlow(fp, [&](FlowContext* flow) {
          MacEvent e{HMAC_EV_TX_QOS_CLASSIFICATION, 0, &f.record, sizeof(f.record), nullptr};
          return hqosHandleTxQosClassification(&s->head, flow, &e);
        });
        // Either the peer's WMM record was there or it was not: never a half of either.
        if (f.Qos() ? (f.Tid() != 0 || f.length != 26) : (f.length != 24 || f.info.userPriority != 0)) wrong++;
        classified++;
      }
    });
  }
  // The peers come and go: added with WMM, link down cleans every record, the purge the
  // idle ones.
  threads.emplace_back([&] {
    for (int i = 0; i < 200 && !stop; i++) {
      for (int p = 0; p < 2; p++) {
        const UCHAR peer[6] = {0x02, 0, 0, 0, 0, PeerByte(p)};
        QosStationRecord* sta = nullptr;
        UCHAR isNew = 0;
        if (prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew) == NDIS_STATUS_SUCCESS && isNew) {
          // The purge may have deleted it since: found again under the locker.
          mibTblLockerEnterExclusive(s->staTable->locker);
          void* record = nullptr;
          if (mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) == NDIS_STATUS_SUCCESS && record)
            static_cast<QosStationRecord*>(record)->peerQosStyle = kPeerQosWmm;
          mibTblLockerLeaveExclusive(s->staTable->locker);
        }
      }
      ThreadFlow(fp, [&](FlowContext* flow) {
        MacEvent e{HMAC_EV_LINK_DOWN, 0, nullptr, 0, nullptr};
        return hqosHandleLinkDown(&s->head, flow, &e);
      });
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 400 && !stop; i++) prvhqosStaQosDataClean(s, s->staTable, 0);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(classified.load(), kSenders * 400);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(QosRaceTest, SendersSeeingTheSameChangeVoteOnce) {
  Begin();
  Associated();
  Acm({});
  QosService* s = S();
  FlowProcessor* fp = c_->upperFp;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; t++) {
    threads.emplace_back([&] {
      ready++;
      while (ready.load() < kSenders) {
      }
      for (int i = 0; i < 50; i++) {
        TxFrame f(Frame(kAp, 0x0800, Ipv4(0)), 6);
        ThreadFlow(fp, [&](FlowContext* flow) {
          MacEvent e{HMAC_EV_TX_QOS_CLASSIFICATION, 0, &f.record, sizeof(f.record), nullptr};
          return hqosHandleTxQosClassification(&s->head, flow, &e);
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Commands::Votes(MMAC_CMD_POWER_MGMT_STATE), (std::vector<int>{0}));
  EXPECT_EQ(s->powerSaveAllowed, 0);
  // The inactivity timeout raced by voice frames: once the voice stops, the timeout gives
  // power save back.
  Run(9990);
  threads.clear();
  ready = 0;
  for (int t = 0; t < kSenders; t++) {
    threads.emplace_back([&] {
      ready++;
      for (int i = 0; i < 50; i++) {
        TxFrame f(Frame(kAp, 0x0800, Ipv4(0)), 6);
        ThreadFlow(fp, [&](FlowContext* flow) {
          MacEvent e{HMAC_EV_TX_QOS_CLASSIFICATION, 0, &f.record, sizeof(f.record), nullptr};
          return hqosHandleTxQosClassification(&s->head, flow, &e);
        });
      }
    });
  }
  while (ready.load() < kSenders) {
  }
  Run(510);
  for (std::thread& t : threads) t.join();
  Run(10500);
  const std::vector<int> votes = Commands::Votes(MMAC_CMD_POWER_MGMT_STATE);
  ASSERT_GE(votes.size(), 2u);
  EXPECT_EQ(votes.front(), 0);
  EXPECT_EQ(s->powerSaveAllowed, 1);
  EXPECT_EQ(s->qosTrafficActive, 0);
}

}  // namespace
}  // namespace hqos_test
