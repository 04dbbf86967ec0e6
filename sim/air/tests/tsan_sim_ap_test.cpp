// The serving AP taking frames on one thread while the clock's device events air its
// answers and beacons on another and a test reads and changes it (and stops and restarts
// its beacons) on a third.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sched/sched.h"
#include "sim/air/bss_neighbour.h"
#include "sim/air/rx_source.h"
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

namespace {

// Our station's side of the air for the DLS case: takes what is addressed to it.
class Taker : public Peer {
 public:
  explicit Taker(const Mac& a) : a_(a) {}
  Mac Address() const override { return a_; }
  bool Receive(const std::vector<uint8_t>&) override {
    taken++;
    return true;
  }
  std::atomic<size_t> taken{0};

 private:
  Mac a_;
};

// DLS frames relayed by the AP's device events while a station sends requests and
// teardowns, and the second station starts its own, sends direct data and is read and
// reconfigured on another thread.
TEST(ServingApThreads, DlsRelaysAnswersAndPeerControlRunTogether) {
  ::sched::Reset(::sched::Mode::Threaded);
  Medium medium;
  ServingAp ap(medium, ApConfig{});
  ap.StopBeaconing();
  const Mac bssid = ap.Bssid();
  const Mac sta = {0x02, 0xAA, 0, 0, 0, 1}, other = {0x02, 0, 0, 0, 0, 0x42};
  Taker taker(sta);
  medium.Add(ap.Channel(), &taker);
  ap.SetStationState(sta, StationState::kAssociated);
  {
    BssNeighbour neighbour(medium, ap, other);
    std::atomic<bool> stop{false};
    constexpr int kRounds = 300;
    std::thread station([&] {
      for (int n = 0; n < kRounds; n++) {
        Frame80211 f;
        f.frameControl = 0x00D0;
        f.addr1 = bssid;
        f.addr2 = sta;
        f.addr3 = bssid;
        f.sequence = static_cast<uint16_t>(n);
        f.body = (n & 1) ? EncodeDlsTeardown({other, sta, kDlsReasonTimeout})
                         : EncodeDlsRequest({other, sta, 0x0200, 30, DlsRatesElements({0x82, 0x0C})});
        medium.Send(ap.Channel(), 0x0D, Build(f));
      }
      stop = true;
    });
    std::thread control([&] {
      int n = 0;
      while (!stop) {
        DlsPeer& dls = neighbour.Dls();
        dls.SetAnswer(static_cast<DlsAnswer>(n % 3));
        (void)dls.Frames().size();
        (void)dls.Links().size();
        (void)ap.DlsHeard().size();
        ap.SetDlsSettings({(n % 5 == 0) ? std::optional<uint16_t>(48) : std::nullopt, 200});
        if (n % 4 == 0) dls.Request(sta, 10);
        if (n % 4 == 2) dls.Teardown(sta, kDlsReasonLeaving);
        dls.SendDirect(sta, 64);
        n++;
      }
    });
    while (!stop) {
      ::sched::AdvanceUs(100);
      ::sched::WaitIdle();
    }
    station.join();
    control.join();
    ::sched::AdvanceUs(5000);
    ::sched::WaitIdle();
    EXPECT_GE(ap.DlsHeard().size(), static_cast<size_t>(kRounds));
    EXPECT_GT(taker.taken.load(), 0u);
  }
  medium.Remove(&taker);
}

}  // namespace
