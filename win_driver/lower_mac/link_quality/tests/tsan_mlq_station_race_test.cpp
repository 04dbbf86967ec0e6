// Transmit results of one station on three processors while a fourth resets the stations
// (a diagnostic fixed rate set and cleared) and block-ack reports arrive: every manager call for the station runs
// under the station-table lock, and its table goes out only after it (ThreadSanitizer
// reports a race otherwise).
#include <atomic>
#include <thread>
#include <vector>

#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"

namespace mmactest {
namespace {

constexpr ULONG kTestEvent = kMmacEventIdCount - 1;  // the tests' own flows

// One completion of the AP per call, from the calling thread's own record.
NDIS_STATUS CompleteOne(MacService* service, FlowContext* flow, MacEvent*) {
  thread_local Completion completion(kApAddress);
  thread_local ULONG n = 0;
  completion.result.firstStatus = (++n % 5) ? 0x01 : 0x83;
  completion.result.rateWord = 0x4103;
  MacEvent event{MMAC_EV_TX_COMPLETE, 0, &completion.record, sizeof(completion.record), nullptr};
  return mLinkQualEvTxComplete(service, flow, &event);
}

class StationControlRaceTest : public StationControlTest {};

TEST_F(StationControlRaceTest, CompletionsOfOneStationOnSeveralProcessors) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  ASSERT_NE(StationOf(kApAddress), nullptr);
  const UCHAR id = StationOf(kApAddress)->stationId;
  Subscribe(kTestEvent, 9, CompleteOne);
  Subscribe(MMAC_EV_TEST_FIXED_RATE, 9, mLinkQualQjdFixedRate);
  FlowProcessor* lower = fp();
  Lq()->txCompletions = 0;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([lower] {
      for (int i = 0; i < 300; i++) fpStartFlowWithEvent(lower, kTestEvent, 0, nullptr, 0);
    });
  threads.emplace_back([lower, &done] {
    bool fixed = false;
    while (!done.load()) {
      fixed = !fixed;
      mibOrdTblSet(lower->mib->ordTable, MIB_SV_FIXED_RATE, fixed ? 0x4003 : 0xFFFFFFFF);
      fpStartFlowWithEvent(lower, MMAC_EV_TEST_FIXED_RATE, 0, nullptr, 0);
    }
  });
  threads.emplace_back([lower, id, &done] {
    std::vector<UCHAR> body(24, 0);
    body[8] = id;
    body[12] = 0xFF;
    MmacBaResponseRecord report{};
    report.source = 2;
    report.body = body.data();
    report.bodyLength = 24;
    while (!done.load()) fpStartFlowWithEvent(lower, MMAC_EV_BA_RESPONSE, 0, &report, sizeof(report));
  });
  for (int t = 0; t < 3; t++) threads[t].join();
  done = true;
  threads[3].join();
  threads[4].join();
  EXPECT_EQ(Lq()->txCompletions, 900u);
  EXPECT_EQ(Lq()->longRetryFailures, 180u);
  Run(400000);
}

}  // namespace
}  // namespace mmactest
