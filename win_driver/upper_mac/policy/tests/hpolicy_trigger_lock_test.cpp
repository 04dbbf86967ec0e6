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

}  // namespace
}  // namespace hpolicy_test
