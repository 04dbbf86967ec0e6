// The serving AP taking frames on one thread while the clock's device events air its
// answers and beacons on another and a test reads and changes it (and stops and restarts
// its beacons) on a third.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"

namespace {

using namespace sim::air;

TEST(ServingApThreads, FramesAnswersAndTestControlRunTogether) {
  ::sched::Reset(::sched::Mode::Threaded);
  Medium medium;
  ApAnswers answers;
  answers.auth2.delayUs = answers.assoc.delayUs = 300;
  ServingAp ap(medium, ApConfig{}, answers);
  const Mac bssid = ap.Bssid();
  std::atomic<bool> stop{false};
  std::thread stations([&] {
    for (uint16_t n = 0; n < 400; n++) {
      const Mac sta = {0x02, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      medium.Send(ap.Channel(), 0x0D, EncodeAuth(bssid, sta, bssid, n, 0, 1, 0));
      AssocRequest r;
      r.elements = {{kIeSsid, {'s', 'i', 'm'}}};
      medium.Send(ap.Channel(), 0x0D, EncodeAssocRequest(bssid, sta, bssid, n, r));
      medium.Send(ap.Channel(), 0x0D, EncodeDeauth(bssid, sta, bssid, n, n & 1, 3));
    }
    stop = true;
  });
  std::thread control([&] {
    while (!stop) {
      (void)ap.Heard().size();
      (void)ap.StateOf({0x02, 0, 0, 0, 0, 1});
      ApAnswers a = ap.Answers();
      a.aid = static_cast<uint16_t>(a.aid % 2000 + 1);
      ap.SetAnswers(a);
      ap.UpdateConfig([](ApConfig& c) { c.dtimPeriod = static_cast<uint8_t>(c.dtimPeriod % 3 + 1); });
      ap.SendDeauthentication({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, Mac{0x02, 9, 9, 9, 9, 9});
      ap.StopBeaconing();
      ap.StartBeaconing();
    }
  });
  while (!stop) {
    ::sched::AdvanceUs(100);
    ::sched::WaitIdle();
  }
  stations.join();
  control.join();
  ::sched::AdvanceUs(2000);
  ::sched::WaitIdle();
  EXPECT_EQ(ap.Heard().size(), 1200u);
  // Restarts never leave two beacon chains: at most one beacon per interval.
  const size_t before = ap.BeaconsSent();
  for (int i = 0; i < 10; i++) {
    ::sched::AdvanceUs(102400);
    ::sched::WaitIdle();
  }
  EXPECT_EQ(ap.BeaconsSent() - before, 10u);
  ap.StopBeaconing();
}

}  // namespace
