// The command queue with its completions running as DPCs on several processors at once;
// also run under ThreadSanitizer.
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
};

TEST_F(ThreadedLoopbackTest, CommandsWhileDpcsCompleteOnOtherProcessors) {
  sched::Reset(sched::Mode::Threaded, 4);
  Up(Family::CalvexA);
  std::vector<HostCommand> cmds(300);
  UCHAR four[4] = {};
  for (size_t i = 0; i < cmds.size(); i++) {
    cmds[i] = {0x9C, 4, four, nullptr, nullptr};
    while (alonSendCommand(alon_, &cmds[i], reinterpret_cast<PVOID>(i), RecordCompletion) != STATUS_SUCCESS) {
      sched::AdvanceUs(100);
      sched::WaitIdle();
    }
    if (i % 7 == 0) sched::AdvanceUs(30);  // replies arrive while more commands go out
  }
  for (int i = 0; i < 100 && CompletionCount() < cmds.size(); i++) {
    sched::AdvanceUs(100);
    sched::WaitIdle();
  }
  ASSERT_EQ(Completions().size(), cmds.size());
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(Completions()[i].context, reinterpret_cast<PVOID>(i));
  Destroy();
  sched::WaitIdle();
}

}  // namespace
}  // namespace nictest
