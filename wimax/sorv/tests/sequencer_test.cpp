/*
 * Tests how the sequencer hands out, refuses and reuses sequence numbers, and how answers are
 * stored under a number and fetched again. Each test first assigns a number through the fixture's
 * helper, then inserts or extracts by that number. Numbers that were never assigned serve as the
 * failing cases. The last test also checks how one byte carries both a kind and a number.
 */
#include "wimax/sorv/sorv_tasks_sequencer.h"

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"

namespace {

class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::win32::RegistryReset();
  }
  // Fills in the arguments the tests do not care about and returns the result code, with the
  // number in n. The event handles handed back are dropped here, because Shutdown closes them, as
  // the handle count in the first test shows.
  int Assign(uint32_t* n, uint8_t isAsync = 0) {
    HANDLE a, b, c;
    uint32_t m, e;
    return seq_.AssignSequence(SORV_INVOKE_TASK, 9, n, 0x12000, &a, &b, &c, nullptr, nullptr, &m, &e, isAsync, 0);
  }
  SorvTasksSequencer seq_;
};

TEST_F(SequencerTest, HandsOutZeroToSixtyThreeThenRefusesAndReusesInFreeOrder) {
  // Taken before any number is assigned, so the same count after Shutdown proves that no event is
  // left open.
  const int handles = platform::win32::EventHandleCount();
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t n = 99;
    ASSERT_EQ(Assign(&n), SEQ_RESULT_ASSIGNED);
    EXPECT_EQ(n, i);
  }
  uint32_t n = 99;
  EXPECT_EQ(Assign(&n), SEQ_RESULT_NO_FREE_NUMBER);
  // Freeing 5 before 3 tells the reuse policies apart: lowest first or last freed first would both
  // give 3 next, while order of freeing gives 5.
  EXPECT_EQ(seq_.FreeSequence(5), SEQ_RESULT_FREED);
  EXPECT_EQ(seq_.FreeSequence(3), SEQ_RESULT_FREED);
  // A second free of the same number is refused.
  EXPECT_EQ(seq_.FreeSequence(3), SEQ_RESULT_FREE_FAILED);
  EXPECT_EQ(Assign(&n), SEQ_RESULT_ASSIGNED);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(Assign(&n), SEQ_RESULT_ASSIGNED);
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(seq_.Shutdown());
  EXPECT_EQ(platform::win32::EventHandleCount(), handles);  // every sequence's events closed
}

TEST_F(SequencerTest, RetrieveOfAFreeNumberGivesNotFoundWithApiTypeThree) {
  // api starts at 0, so the 3 checked below must come from the failed call itself.
  uint32_t api = 0, cv, tui, sz, smb, seb;
  HANDLE a, b, c, t;
  uint8_t* data;
  SafeQueue<queue_element_struct>* q;
  SorvSeqCallback s;
  SorvStreamCallback st;
  AsyncListener* l;
  uint8_t ia, is, ack;
  EXPECT_EQ(seq_.RetrieveBySeqNum(7, &api, &cv, &tui, &a, &b, &c, &data, &sz, &q, &s, &st, &t, &l, &smb, &seb, &ia,
                                  &is, &ack),
            SEQ_RESULT_NOT_FOUND);
  EXPECT_EQ(api, 3u);
  EXPECT_EQ(data, nullptr);
}

TEST_F(SequencerTest, AsyncAnswersComeOutInOrderThenQueueEmpty) {
  uint32_t n;
  ASSERT_EQ(Assign(&n, 1), SEQ_RESULT_ASSIGNED);
  HANDLE sde, asde;
  AsyncListener* l;
  uint8_t ia, is;
  const uint8_t first[] = {1, 2, 3}, second[] = {4};
  EXPECT_EQ(seq_.InsertAsyncDataBySeqNum(n, first, 3, &sde, &asde, &l, &ia, &is), SEQ_RESULT_INSERTED);
  EXPECT_EQ(seq_.InsertAsyncDataBySeqNum(n, second, 1, &sde, &asde, &l, &ia, &is), SEQ_RESULT_INSERTED);
  // The flag given to AssignSequence comes back with the insert.
  EXPECT_EQ(ia, 1);
  uint32_t tui, size;
  uint8_t* buf;
  EXPECT_EQ(seq_.ExtractNextAsyncBuffer(n, &tui, &buf, &size, &is), SEQ_RESULT_RETRIEVED);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buf[2], 3);
  // An extracted buffer belongs to the caller, who releases it with delete[].
  delete[] buf;
  EXPECT_EQ(seq_.ExtractNextAsyncBuffer(n, &tui, &buf, &size, &is), SEQ_RESULT_RETRIEVED);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buf[0], 4);
  delete[] buf;
  EXPECT_EQ(seq_.ExtractNextAsyncBuffer(n, &tui, &buf, &size, &is), SEQ_RESULT_QUEUE_EMPTY);
  EXPECT_EQ(tui, 0x12000u);
  // Number 40 was never assigned, which is reported differently from an assigned number whose
  // queue is empty.
  EXPECT_EQ(seq_.ExtractNextAsyncBuffer(40, &tui, &buf, &size, &is), SEQ_RESULT_NOT_FOUND);
  EXPECT_EQ(seq_.InsertAckBySeqNum(40), SEQ_RESULT_INSERT_FAILED);
}

TEST_F(SequencerTest, SyncDataIsACopyAndKindBitsDecode) {
  uint32_t n;
  ASSERT_EQ(Assign(&n), SEQ_RESULT_ASSIGNED);
  HANDLE sde, asde;
  AsyncListener* l;
  uint8_t ia, is;
  const uint8_t answer[] = {9, 8};
  EXPECT_EQ(seq_.InsertDataBySeqNum(n, answer, 2, &sde, &asde, &l, &ia, &is), SEQ_RESULT_INSERTED);
  uint32_t tui, size;
  uint8_t* copy;
  EXPECT_EQ(seq_.GetSyncData(n, &tui, &copy, &size, &is), SEQ_RESULT_RETRIEVED);
  ASSERT_EQ(size, 2u);
  // The answer comes back in a buffer of its own, so the caller can delete it without touching the
  // bytes that were inserted.
  EXPECT_NE(copy, answer);
  EXPECT_EQ(copy[1], 8);
  delete[] copy;
  // The top two bits give the kind and the low six the number: 0x45 is 01 000101, a stream message
  // for number 5. Of the others, 0x01 has kind bits 00, 0x81 has 10 and 0xC1 has 11. Six bits
  // cover exactly the numbers 0 to 63.
  EXPECT_EQ(GetSeqNumType(0x45), SEQ_NUM_TYPE_STREAM_MESSAGE);
  EXPECT_EQ(GetSeqNum(0x45), 5u);
  EXPECT_EQ(GetSeqNumType(0xC1), SEQ_NUM_TYPE_UNDEFINED);
  EXPECT_EQ(GetSeqNumType(0x81), SEQ_NUM_TYPE_STREAM_END);
  EXPECT_EQ(GetSeqNumType(0x01), SEQ_NUM_TYPE_ACK);
}

}  // namespace
