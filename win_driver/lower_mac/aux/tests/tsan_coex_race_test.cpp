// Requests, releases and notifications of the coexistence service from several threads
// while its 1500 ms and 250 ms timers expire on the scheduler's workers; also run under
// ThreadSanitizer.
#include <atomic>
#include <thread>
#include <vector>

#include "win_driver/lower_mac/aux/tests/coex_fixture.h"

namespace coextest {
namespace {

class CoexRaceTest : public CoexTest {
 protected:
  void SetUp() override {
    CoexTest::SetUp();
    sched::Reset(sched::Mode::Threaded, 4);
  }
};

NDIS_STATUS Flow(FlowProcessor* fp, ULONG eventId, UCHAR code) {
  CoexRfRequest r{code, RF_ON_RF_KILL_FLOW};
  return fpStartFlowWithEvent(fp, eventId, 0, &r, sizeof(r));
}

// Brisel takes its interrupt causes from a register, not from a table in shared memory
// that the device model writes while a DPC on another worker reads it.
TEST_F(CoexRaceTest, GrantsTimeOutsAndReleasesRace) {
  Start(1, 0, "", sim::device::Family::Brisel);
  model().SetDelays(200, 300000);
  model().SetArbiter(CoexEventKind::CONNECTION_ESTAB, CoexArbiter::Grant);
  model().SetArbiter(CoexEventKind::ZPAN_ASSOC_LEVEL, CoexArbiter::Silence);  // its timers expire
  model().SetArbiter(CoexEventKind::STAND_ALONE_DEBUG, CoexArbiter::BusyThenGrant);
  model().SetArbiter(CoexEventKind::RF_ON, CoexArbiter::Withdraw);
  FlowProcessor* lower = fp();
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::atomic<int> requestersDone{0};
  std::vector<std::thread> threads;
  const UCHAR pairs[][2] = {{COEX_REQ_CONNECTION, COEX_REL_CONNECTION},
                            {COEX_REQ_PAN, COEX_REL_PAN},
                            {COEX_REQ_DEBUG, COEX_REL_DEBUG},
                            {COEX_REQ_RF_ON, COEX_REL_RF_ON}};
  for (const auto& pair : pairs) {
    threads.emplace_back([lower, pair, &requests, &requestersDone] {
      for (int i = 0; i < 200; i++) {
        Flow(lower, MMAC_EV_COEX_REQUEST_RF_LOCAL, pair[0]);
        requests++;
        if (i % 3 == 0) Flow(lower, MMAC_EV_COEX_RELEASE_RF_LOCAL, pair[1]);
        std::this_thread::yield();
      }
      requestersDone++;
    });
  }
  // The DPC's notifications for every kind, granted and refused.
  threads.emplace_back([lower, &stop] {
    for (ULONG i = 0; i < 400 && !stop.load(); i++) {
      UCHAR packet[kCoexNotificationLength] = {HOST_NTF_COEX, 0, 0, 0x80, static_cast<UCHAR>(i & 1)};
      const ULONG mask = 0xFFFF;
      for (int b = 0; b < 4; b++) packet[8 + b] = static_cast<UCHAR>(mask >> (8 * b));
      mmacAlCbNotification(lower, packet, sizeof(packet));
    }
  });
  // The OIDs read and switch the mode meanwhile, once envelopes are on their way (in
  // mode 1 every request is granted in flow, and a switch while envelopes are open waits
  // for their release, so an early switch could leave the whole run without envelopes).
  threads.emplace_back([lower, &stop, &requests] {
    while (requests.load() < 100 && !stop.load()) std::this_thread::yield();
    for (ULONG i = 0; i < 100 && !stop.load(); i++) {
      ULONG mode = i & 1, read = 0, needed = 0;
      mmacAlMpSetInformation(lower, OID_VOKRA_COEX_SYSTEM_MODE, &mode, sizeof(mode), &read, &needed);
      ULONG code = 0;
      mmacAlMpQueryInformation(lower, OID_VOKRA_COEX_SCAN_ERROR_CODE, &code, sizeof(code), &read, &needed);
    }
  });
  // The clock moves meanwhile: replies, answers and expiries run on the workers. It keeps
  // moving until the requesters are through: on a loaded machine they may not even have
  // started when a fixed number of steps is done (the run then had no envelope at all).
  // The bound only guards against a requester that hangs.
  for (int step = 0; step < 1000000 && (step < 400 || requestersDone.load() < 4); step++) {
    sched::AdvanceUs(10000);
    sched::WaitIdle();
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (const auto& pair : pairs) Flow(lower, MMAC_EV_COEX_RELEASE_RF_LOCAL, pair[1]);
  for (int step = 0; step < 200; step++) {
    sched::AdvanceUs(10000);
    sched::WaitIdle();
  }
  Flow(lower, MMAC_EV_COEX_CLOSE_ALL_ENVELOPES, 0);
  sched::AdvanceUs(10000);
  sched::WaitIdle();
  EXPECT_EQ(requests.load(), 800);
  // Whether each kind's envelope reached the arbiter during the race depends on the
  // interleaving (an envelope command the command queue does not take is not sent again;
  // the request's timer answers it). After it, in mode 0, every kind must still get there.
  ULONG mode = 0, read = 0, needed = 0;
  mmacAlMpSetInformation(lower, OID_VOKRA_COEX_SYSTEM_MODE, &mode, sizeof(mode), &read, &needed);
  sched::WaitIdle();
  model().ClearEnvelopeLog();
  for (const auto& pair : pairs) {
    Flow(lower, MMAC_EV_COEX_REQUEST_RF_LOCAL, pair[0]);
    for (int step = 0; step < 5; step++) {
      sched::AdvanceUs(10000);
      sched::WaitIdle();
    }
  }
  for (UCHAR kind : {CoexEventKind::CONNECTION_ESTAB, CoexEventKind::ZPAN_ASSOC_LEVEL, CoexEventKind::STAND_ALONE_DEBUG,
                     CoexEventKind::RF_ON}) {
    bool opened = false;
    for (const auto& e : model().Envelopes()) opened |= e.open && e.kind == kind;
    EXPECT_TRUE(opened) << static_cast<int>(kind);
  }
  for (const auto& pair : pairs) Flow(lower, MMAC_EV_COEX_RELEASE_RF_LOCAL, pair[1]);
  for (int step = 0; step < 200; step++) {
    sched::AdvanceUs(10000);
    sched::WaitIdle();
  }
  Flow(lower, MMAC_EV_COEX_CLOSE_ALL_ENVELOPES, 0);
  sched::AdvanceUs(10000);
  sched::WaitIdle();
  const View v = ReadView();
  for (ULONG k = 0; k < kCoexKinds; k++) EXPECT_EQ(v.counter(k), 0u) << k;
  Destroy();
  sched::WaitIdle();
}

}  // namespace
}  // namespace coextest
