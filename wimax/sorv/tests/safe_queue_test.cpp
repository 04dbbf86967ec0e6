/*
 * Checks that the queue returns entries in insertion order, reports when it is empty, and takes
 * repeated init and shutdown calls.
 */
#include "wimax/sorv/safe_queue.h"

#include <gtest/gtest.h>

namespace {

TEST(SafeQueue, FirstInFirstOutThenEmptyWithNullAndZero) {
  SafeQueue<queue_element_struct> q;
  uint8_t a = 1, b = 2;
  EXPECT_EQ(q.insert(&a, 1), SAFE_QUEUE_INSERTED);
  EXPECT_EQ(q.insert(&b, 2), SAFE_QUEUE_INSERTED);
  // Both outputs start with other values, so the later null and zero must have been written by
  // extract.
  uint8_t* buf = &a;
  uint32_t n = 9;
  EXPECT_EQ(q.extract(&buf, &n), SAFE_QUEUE_EXTRACTED);
  EXPECT_EQ(buf, &a);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(q.extract(&buf, &n), SAFE_QUEUE_EXTRACTED);
  EXPECT_EQ(buf, &b);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(q.extract(&buf, &n), SAFE_QUEUE_EMPTY);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(SafeQueue, NullEntryIsQueuedAndInitShutdownRepeatHarmlessly) {
  SafeQueue<queue_element_struct> q;
  EXPECT_EQ(q.init(), SAFE_QUEUE_INIT_DONE);
  EXPECT_EQ(q.insert(nullptr, 0), SAFE_QUEUE_INSERTED);
  uint8_t x = 0;
  uint8_t* buf = &x;
  uint32_t n = 5;
  EXPECT_EQ(q.extract(&buf, &n), SAFE_QUEUE_EXTRACTED);
  // A queued null entry gives the same null and zero as an empty queue; only the return code tells
  // them apart.
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(q.shutdown(), SAFE_QUEUE_SHUTDOWN_DONE);
  EXPECT_EQ(q.shutdown(), SAFE_QUEUE_SHUTDOWN_DONE);
}

}  // namespace
