// The command queue with its completions running as DPCs on several processors at once;
// also run under ThreadSanitizer.
#include <cstdio>
#include <string>
#include <vector>

#include "win_driver/hardware/tests/nic_fixture.h"

namespace nictest {
namespace {

class ThreadedLoopbackTest : public NicTest {
 protected:
  void Up(Family family) {
    ASSERT_EQ(Create(family), STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  }
  // What a stalled run saw: completions, the command queue, the interrupt bookkeeping
  // and the device's mask and causes.
  std::string State() {
    const RingIndex* r = Queue(CommandQueue())->ring;
    const IsrObject* isr = alon_->isrObject;
    char s[256];
    snprintf(s, sizeof(s),
             "%zu completions, queue count %u read %u write %u; enabled %08x in service %08x latched %08x; "
             "device mask %08x causes %08x; %llu ISRs %llu DPCs",
             CompletionCount(), r->count, r->readIndex, r->writeIndex, isr->enableMask, isr->inService,
             isr->latched, dev().Reg(hwreg::kIntMask), dev().Reg(hwreg::kIntCause),
             (unsigned long long)platform::ndis::IsrCalls(adapter_.handle()),
             (unsigned long long)platform::ndis::DpcCalls(adapter_.handle()));
    return s;
  }
};

TEST_F(ThreadedLoopbackTest, CommandsWhileDpcsCompleteOnOtherProcessors) {
  sched::Reset(sched::Mode::Threaded, 4);
  Up(Family::CalvexA);
  std::vector<HostCommand> cmds(300);
  UCHAR four[4] = {};
  for (size_t i = 0; i < cmds.size(); i++) {
    cmds[i] = {0x9C, 4, four, nullptr, nullptr};
    // A full queue drains within a few replies; 100 ms of virtual time without room
    // means completions were lost.
    int waits = 0;
    while (alonSendCommand(alon_, &cmds[i], reinterpret_cast<PVOID>(i), RecordCompletion) != STATUS_SUCCESS) {
      ASSERT_LT(waits++, 1000) << "command " << i << " never found room: " << State();
      sched::AdvanceUs(100);
      sched::WaitIdle();
    }
    if (i % 7 == 0) sched::AdvanceUs(30);  // replies arrive while more commands go out
  }
  for (int i = 0; i < 100 && CompletionCount() < cmds.size(); i++) {
    sched::AdvanceUs(100);
    sched::WaitIdle();
  }
  ASSERT_EQ(Completions().size(), cmds.size()) << State();
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(Completions()[i].context, reinterpret_cast<PVOID>(i));
  Destroy();
  sched::WaitIdle();
}

}  // namespace
}  // namespace nictest
