// The roam-trigger flags change only under the policy lock, as the 200 ms tick and the
// trigger-bit events read and write them. Under ThreadSanitizer a change made without the
// lock is reported as a race with a reader that holds it.
#include <atomic>
#include <thread>

#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

class TriggerLockTest : public MachinesTest {};

// A selection that finds no candidate for the active AP clears the directed-roam bit
// (a directed roam asked for and not possible) while another processor reads the flags
// under the lock.
TEST_F(TriggerLockTest, NoCandidateClearsTheDirectedRoamBitUnderTheLock) {
  BssDescription* active = Ap(1, -60, 1);
  MakeActive(active);
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  p->firstConnection = 0;
  p->m.linkReadyTime = 0;
  constexpr ULONG kDirected = 1u << MATCHING_DIRECT_ROAM;
  std::atomic<bool> stop{false};
  std::atomic<ULONG> passes{0}, seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      PolicyLocks locks(p, true, false, false);
      if (locks.held) seen.fetch_or(p->roamTriggerFlags);
      passes++;
    }
  });
  while (passes.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 200; i++) {
    {
      PolicyLocks locks(p, true, false, false);
      ASSERT_TRUE(locks.held);
      p->roamTriggerFlags = kDirected;
    }
    p->m.roamState = RoamState::WAIT_BSS_TABLE_REFRESHED;
    ASSERT_EQ(Roam(RoamEvent::SCAN_COMPLETE), NDIS_STATUS_SUCCESS);
    PolicyLocks locks(p, true, false, false);
    ASSERT_TRUE(locks.held);
    ASSERT_EQ(p->roamTriggerFlags & kDirected, 0u) << i;
  }
  stop = true;
  reader.join();
}

// A selection reads the flags under the lock while another processor changes them as a
// trigger-bit event does: with no candidate for the active AP (the not-found event it feeds
// depends on them), when a better AP's roam is refused (a directed roam asked of a version
// 4 AP would allow it) and when the roam is made (its connection reason comes from them).
TEST_F(TriggerLockTest, SelectionReadsTheFlagsUnderTheLock) {
  BssDescription* active = Ap(1, -80, 1);
  MakeActive(active);
  {
    void* record = nullptr;
    void* ccx = nullptr;
    ASSERT_EQ(mibBssTblFindRecord(Table(), &active->key, &record), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibBssTblGetFld(Table(), kBssFieldCcx, record, &ccx), NDIS_STATUS_SUCCESS);
    static_cast<UCHAR*>(ccx)[0] = 4;
  }
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  p->firstConnection = 0;
  p->settings.idleTimeout = 30;
  std::atomic<bool> stop{false};
  std::atomic<ULONG> passes{0};
  std::thread writer([&] {
    while (!stop.load()) {
      {
        PolicyLocks locks(p, true, false, false);
        if (locks.held) p->roamTriggerFlags |= 1u << MATCHING_RSSI;
      }
      passes++;
    }
  });
  while (passes.load() == 0) std::this_thread::yield();
  struct Case {
    const char* name;
    bool better;
    ULONG secondsSinceReady;
  };
  for (const Case& c : {Case{"no candidate", false, 0}, Case{"a better AP, too soon to roam", true, 0},
                        Case{"a roam to a better AP", true, 100}}) {
    if (HasFailure()) break;
    SCOPED_TRACE(c.name);
    if (c.better) Ap(2, -30, 6);
    for (int i = 0; i < 100; i++) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      p->m.linkReadyTime = static_cast<ULONG64>(now.QuadPart) - c.secondsSinceReady * 10000000ull;
      p->m.roamState = RoamState::WAIT_BSS_TABLE_REFRESHED;
      p->m.connectionReason = 0;
      {
        // A roam clears the flags: each selection starts with the trigger set, whatever
        // the writer's timing; the writer keeps setting it while the selection reads.
        PolicyLocks locks(p, true, false, false);
        if (locks.held) p->roamTriggerFlags |= 1u << MATCHING_RSSI;
      }
      EXPECT_EQ(Roam(RoamEvent::SCAN_COMPLETE), NDIS_STATUS_SUCCESS) << i;
      if (c.secondsSinceReady)
        EXPECT_EQ(p->m.connectionReason, 1u) << i;  // the RSSI trigger
      else
        EXPECT_EQ(p->m.roamState, RoamState::SCAN_ROAM_CANDIDATE) << i;  // the trigger makes it a roam scan
      if (HasFailure()) break;
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace hpolicy_test
