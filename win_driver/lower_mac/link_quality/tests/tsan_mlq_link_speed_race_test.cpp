// Link-speed queries on three processors while a fourth moves the peer's rate and the
// daemon's release of the hold runs: the hold changes only under its lock, and every
// answer is a speed the scheme gave (ThreadSanitizer reports a race otherwise).
#include <atomic>
#include <thread>
#include <vector>

#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"

namespace mmactest {
namespace {

class LinkSpeedRaceTest : public StationControlTest {};

TEST_F(LinkSpeedRaceTest, ConcurrentQueriesKeepTheHoldWhole) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  ASSERT_NE(StationOf(kApAddress), nullptr);
  Lq()->txCompletions = 30;
  FlowProcessor* lower = fp();
  LinkQualityService* s = Lq();
  TlcStationContext* station = StationOf(kApAddress);
  const RateNFlags rates[] = {3, 9, 11, 13};  // 54, 24, 36 and 6 Mbit/s
  station->table.rates[0] = rates[0];
  std::atomic<bool> done{false}, wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([lower, t, &wrong] {
      const ULONG oid = t == 0 ? MMAC_CMD_LINK_SPEED : OID_GEN_LINK_SPEED;
      for (int i = 0; i < 300; i++) {
        ULONG speed = 0, written = 0, needed = 0;
        if (mmacAlMpQueryInformation(lower, oid, &speed, sizeof(speed), &written, &needed) != NDIS_STATUS_SUCCESS ||
            (speed != 540000 && speed != 240000 && speed != 360000 && speed != 60000))
          wrong = true;
      }
    });
  threads.emplace_back([s, station, &rates, &done] {
    for (ULONG i = 0; !done.load(); i++) {
      {
        LqStationTableLock lock(s);
        station->table.rates[0] = rates[i % 4];
      }
      if (i % 8 == 0) prvmLinkQualReleaseSpeedHold(s);
    }
  });
  for (int t = 0; t < 3; t++) threads[t].join();
  done = true;
  threads[3].join();
  EXPECT_FALSE(wrong.load());
  Run(10000);
}

}  // namespace
}  // namespace mmactest
