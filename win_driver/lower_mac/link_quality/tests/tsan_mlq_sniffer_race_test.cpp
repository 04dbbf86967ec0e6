// Link commands of both requesters from OID threads while received frames, own
// completions and indications update the sniffer's table on other processors: the table
// stays whole (ThreadSanitizer reports a race otherwise).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_fixture.h"

namespace mmactest {
namespace {

constexpr UCHAR kPeers = 12;

void Address(UCHAR* out, UCHAR n) {
  const UCHAR a[6] = {0x02, 0, 0, 0, 0x10, n};
  std::memcpy(out, a, 6);
}

std::vector<UCHAR> Request(ULONG requester, UCHAR f, UCHAR s) {
  std::vector<UCHAR> b(16, 0);
  std::memcpy(b.data(), &requester, 4);
  Address(&b[4], f);
  Address(&b[10], s);
  return b;
}

std::vector<UCHAR> Frame(UCHAR to, UCHAR from, USHORT seq) {
  std::vector<UCHAR> f(80, 0);
  f[0] = 0x88;  // QoS data
  Address(&f[4], to);
  Address(&f[10], from);
  f[22] = static_cast<UCHAR>(seq << 4);
  f[23] = static_cast<UCHAR>(seq >> 4);
  return f;
}

// The fixture's event recorders are not made for several threads: none here, so the
// service keeps its own handlers of the events they would take.
class SnifferRaceTest : public LqTest {
 protected:
  void Subscriptions() override {}
};

TEST_F(SnifferRaceTest, LinkCommandsFramesCompletionsAndIndicationsShareTheTable) {
  Start(Family::CalvexA);
  FlowProcessor* lower = fp();
  SnifferStatsContext* c = &Lq()->sniffer;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Requester 0 and 1 add and remove links among the same peers.
  for (ULONG requester = 0; requester < 2; requester++)
    threads.emplace_back([lower, requester] {
      for (int i = 0; i < 400; i++) {
        const UCHAR peer = static_cast<UCHAR>(1 + (i * 7 + requester) % kPeers);
        std::vector<UCHAR> b = Request(requester, 0, peer);
        ULONG read = 0, needed = 0;
        const ULONG oid = i % 3 == 2 ? MMAC_CMD_SNIFFER_LINKS_REMOVE
                          : i % 50 == 49 ? MMAC_CMD_SNIFFER_LINKS_CLEAR
                                         : MMAC_CMD_SNIFFER_LINKS_ADD;
        mmacAlMpSetInformation(lower, oid, b.data(), static_cast<ULONG>(b.size()), &read, &needed);
      }
    });
  // Received frames through the dispatcher, both events the sniffer takes.
  for (int t = 0; t < 2; t++)
    threads.emplace_back([lower, t, &done] {
      for (USHORT i = 0; !done.load(); i++) {
        std::vector<UCHAR> f = Frame(static_cast<UCHAR>(1 + i % kPeers), 0, i);
        MpduDesc mpdu{};
        mpdu.frame = f.data();
        mpdu.frameLength = static_cast<USHORT>(f.size());
        mpdu.phy.rateCode = 13;
        mpdu.phy.rssi = 50;
        MrxCrcRecord record{};
        record.mpdu = &mpdu;
        fpStartFlowWithEvent(lower, t ? MMAC_EV_RX_FRAME_STAT : MMAC_EV_RX_CRC_OK, 1, &record, sizeof(record));
      }
    });
  // Own completions, and the indication's flow.
  threads.emplace_back([lower, c, &done] {
    MmacFragDesc d{};
    MmacTxCompleteRecord record{};
    TxResult response{};
    response.rateWord = 3;
    response.firstStatus = 1;
    record.descriptor = &d;
    record.result = &response;
    d.nominalLength = 200;
    for (USHORT i = 0; !done.load(); i++) {
      std::vector<UCHAR> f = Frame(0, static_cast<UCHAR>(1 + i % kPeers), i);
      std::memcpy(d.command, f.data(), 26);
      d.commandLength = 26;
      mSmartSnifferUpdate(c, &d, &record, &response, 50);
      if (i % 64 == 0) fpStartFlowWithEvent(lower, MMAC_EV_SNIFFER_INDICATE, 0, nullptr, 0);
    }
  });
  threads[0].join();
  threads[1].join();
  done = true;
  for (size_t t = 2; t < threads.size(); t++) threads[t].join();
  Run(10000);

  ULONG linked = 0, perRequester[2] = {0, 0};
  for (SnifferLinkRecord* head : c->buckets)
    for (SnifferLinkRecord* r = head; r; r = r->next) {
      EXPECT_TRUE(r->inUse);
      EXPECT_NE(r->requesters, 0u);
      linked++;
      for (ULONG q = 0; q < 2; q++) perRequester[q] += (r->requesters >> q) & 1;
    }
  EXPECT_EQ(linked, c->links);
  EXPECT_EQ(c->links + c->freeRecords, kSnifferLinkRecords);
  EXPECT_EQ(perRequester[0], c->requesterLinks[0]);
  EXPECT_EQ(perRequester[1], c->requesterLinks[1]);
  EXPECT_LE(perRequester[0], kSnifferRequester0MaxLinks);
  EXPECT_EQ(prvmSmartSnifferRegistered(c), c->links != 0);
  EXPECT_EQ((Prepared(MIB_VL_RXON).filterFlags & kSnifferRxFilterBits) != 0, c->links != 0);
}

}  // namespace
}  // namespace mmactest
