// The committed-fragment sender's holds of its owner's lock: the claim goes with the first
// fragment's removal, each later fragment takes one hold, the empty list one to give the
// claim back; every send and refusal runs with the lock released.
#include <gtest/gtest.h>

#include <vector>

#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

struct CountedOwner {
  int holds = 0;
  bool held = false;
};

class CountedLock {
 public:
  explicit CountedLock(CountedOwner* o) : o_(o) {
    EXPECT_FALSE(o_->held);
    o_->held = true;
    o_->holds++;
  }
  ~CountedLock() { o_->held = false; }
  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

 private:
  CountedOwner* o_;
};

struct CommitList {
  MmacFragDesc fragments[3] = {};
  MmacFragDesc* first = nullptr;
  MmacFragDesc* last = nullptr;
  UCHAR sending = 0;
  CountedOwner owner;
  std::vector<MmacFragDesc*> sent, refused;

  explicit CommitList(int count) {
    for (int i = 0; i < count; i++) mschedDescListPushBack(&first, &last, &fragments[i]);
  }
  void Run(ULONG* stale, NDIS_STATUS sendStatus = NDIS_STATUS_SUCCESS) {
    mschedSendCommitted<CountedLock>(
        &owner, &first, &last, &sending, stale,
        [&](MmacFragDesc* d) {
          EXPECT_FALSE(owner.held);
          sent.push_back(d);
          return sendStatus;
        },
        [&](MmacFragDesc* d) {
          EXPECT_FALSE(owner.held);
          refused.push_back(d);
        });
  }
};

TEST(SendCommittedTest, NFragmentsTakeNPlusOneHolds) {
  for (int count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    CommitList list(count);
    list.Run(nullptr);
    ASSERT_EQ(list.sent.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; i++) EXPECT_EQ(list.sent[i], &list.fragments[i]);
    EXPECT_EQ(list.owner.holds, count + 1);
    EXPECT_EQ(list.sending, 0);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
  }
}

TEST(SendCommittedTest, AListAnotherFlowSendsIsLeftToItAfterOneHold) {
  CommitList list(2);
  list.sending = 1;
  list.Run(nullptr);
  EXPECT_TRUE(list.sent.empty());
  EXPECT_EQ(list.owner.holds, 1);
  EXPECT_EQ(list.sending, 1);
  EXPECT_EQ(list.first, &list.fragments[0]);
}

// The stale fragments are refused unsent, the first of them in the claiming hold; a
// fragment the send refuses goes the same way and the next is still sent.
TEST(SendCommittedTest, StaleAndRefusedFragmentsGoToTheRefusal) {
  CommitList stale(3);
  ULONG left = 2;
  stale.Run(&left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(stale.refused, (std::vector<MmacFragDesc*>{&stale.fragments[0], &stale.fragments[1]}));
  EXPECT_EQ(stale.sent, std::vector<MmacFragDesc*>{&stale.fragments[2]});
  EXPECT_EQ(stale.owner.holds, 4);

  CommitList refusedAll(2);
  refusedAll.Run(nullptr, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(refusedAll.sent.size(), 2u);
  EXPECT_EQ(refusedAll.refused, refusedAll.sent);
  EXPECT_EQ(refusedAll.sending, 0);
}

}  // namespace
