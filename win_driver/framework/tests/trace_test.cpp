/*
 * Exercises the driver's shared trace log: a ring of 1024 breadcrumbs, a level for each component
 * and an export into a flat record area. Breadcrumbs enter the ring directly or, above
 * DISPATCH_LEVEL, through a queue of 64, and the readers return them oldest first. The log is
 * reference counted and global, so the fixture constructs it before a test and drops whatever
 * references remain afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

namespace {

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    dbgLogConstruct();
  }
  // Tests end with differing reference counts, so releasing goes on until none is left; only then
  // must the pool be empty.
  void TearDown() override {
    while (dbgLogReferenceCount()) dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
};

const char* const kNames[] = {"alpha", "beta", "gamma"};

TEST_F(TraceTest, RingWrapsAfter1024) {
  // One breadcrumb more than the ring holds: the last lands in slot 0, which leaves the next write
  // position at 1.
  for (ULONG i = 0; i < 1025; i++) {
    sched::AdvanceMs(1);
    dbgLogBreadcrumb(kNames[i % 3], i);
  }
  std::vector<BreadcrumbEntry> out(2000);
  ULONG position = 0;
  ULONG n = dbgLogSnapshot(out.data(), 2000, &position);
  EXPECT_EQ(position, 1u);
  ASSERT_EQ(n, 1024u);
  EXPECT_EQ(out[0].line, 1u);  // the oldest; line 0 was overwritten by line 1024
  EXPECT_EQ(out[1023].line, 1024u);
  EXPECT_STREQ(out[1023].function, kNames[1024 % 3]);
  // System time counts units of 100 ns, so dividing by 10000 gives milliseconds. The clock moves 1
  // ms before each breadcrumb, which puts the last one 1025 ms after the epoch.
  const ULONG64 epochMs = platform::kSystemTimeEpoch / 10000;
  EXPECT_EQ(out[1023].milliseconds, static_cast<ULONG>(epochMs + 1025));
}

// Up to DISPATCH_LEVEL a breadcrumb takes the log's lock; above it (an interrupt service
// routine) it takes no lock at all and is queued, to be moved into the ring, in order,
// by the next holder of the lock. The readers take the lock and so refuse above it.
TEST_F(TraceTest, BreadcrumbsFromEveryLevelKeepTheirOrder) {
  auto atLevel = [](KIRQL level, ULONG line) {
    KIRQL old;
    KeRaiseIrql(level, &old);
    dbgLogBreadcrumb("atLevel", line);
    EXPECT_EQ(KeGetCurrentIrql(), level);
    KeLowerIrql(old);
  };
  // Totals are compared with a base, so the test does not depend on the counter starting at zero.
  const ULONG64 base = dbgLogTotalBreadcrumbs();
  atLevel(PASSIVE_LEVEL, 1);
  atLevel(DISPATCH_LEVEL, 2);
  atLevel(WLAN_DEVICE_IRQL, 3);
  atLevel(WLAN_DEVICE_IRQL, 4);
  atLevel(DISPATCH_LEVEL, 5);
  atLevel(WLAN_DEVICE_IRQL, 6);
  EXPECT_EQ(dbgLogTotalBreadcrumbs() - base, 6u);

  KIRQL old;
  KeRaiseIrql(WLAN_DEVICE_IRQL, &old);
  BreadcrumbEntry out[8];
  ULONG position = 99;
  EXPECT_EQ(dbgLogSnapshot(out, 8, &position), 0u);
  EXPECT_FALSE(dbgLogHasBreadcrumb("atLevel"));
  // Nonzero start values show that a copy-out refused at this level leaves w0 alone, unlike one
  // made without a log, which sets it.
  ULONG w0 = 7, w2 = 7;
  dbgLogCopyOut(&w0, &w2, nullptr);
  EXPECT_EQ(w0, 7u);
  KeLowerIrql(old);

  ASSERT_EQ(dbgLogSnapshot(out, 8, &position), 6u);
  EXPECT_EQ(position, 6u);  // the one still queued was moved in first
  for (ULONG i = 0; i < 6; i++) EXPECT_EQ(out[i].line, i + 1);
}

TEST_F(TraceTest, InterruptLevelQueueRefusesWhenFullWithoutEffect) {
  const ULONG64 base = dbgLogTotalBreadcrumbs();
  KIRQL old;
  KeRaiseIrql(WLAN_DEVICE_IRQL, &old);
  // The queue holds 64, so the last 3 of these 67 are dropped and do not enter the total.
  for (ULONG i = 0; i < 64 + 3; i++) dbgLogBreadcrumb("isr", i);
  KeLowerIrql(old);
  EXPECT_EQ(dbgLogTotalBreadcrumbs() - base, 64u);
  dbgLogBreadcrumb("dpc", 1000);  // drains the queue first
  KeRaiseIrql(WLAN_DEVICE_IRQL, &old);
  dbgLogBreadcrumb("isr", 2000);  // room again
  KeLowerIrql(old);

  std::vector<BreadcrumbEntry> out(100);
  ASSERT_EQ(dbgLogSnapshot(out.data(), 100, nullptr), 66u);
  for (ULONG i = 0; i < 64; i++) ASSERT_EQ(out[i].line, i);
  EXPECT_STREQ(out[64].function, "dpc");
  EXPECT_EQ(out[65].line, 2000u);
  EXPECT_EQ(dbgLogTotalBreadcrumbs() - base, 66u);
}

TEST_F(TraceTest, LogLevelText) {
  struct Case {
    std::string text;
    std::vector<std::pair<ULONG, UCHAR>> expect;
  };
  // 200 digits make 100 pairs, more than the 79 components, so the surplus must be ignored.
  // Component 78 takes digits 156 and 157; 156 % 16 is 12, which gives 0xcd.
  std::string digits200;
  for (int i = 0; i < 200; i++) digits200 += "0123456789abcdef"[i % 16];
  // Two hex digits, in either case, set one component, counting from 0. A character that is not
  // hex rejects the whole text, so "01G2" leaves component 0 at 7 as well, while an odd last digit
  // is merely ignored: "012" still sets component 0 to 1.
  const Case cases[] = {
      {"0102", {{0, 1}, {1, 2}, {2, 7}, {78, 7}}},
      {"01G2", {{0, 7}, {1, 7}}},
      {"012", {{0, 1}, {1, 7}}},
      {"aF", {{0, 0xAF}, {1, 7}}},
      {"", {{0, 7}}},
      {digits200, {{0, 0x01}, {1, 0x23}, {7, 0xef}, {8, 0x01}, {78, 0xcd}}},
  };
  for (const Case& c : cases) {
    // Dropping the only reference and constructing again puts the levels back to 7, so no case
    // sees the previous one's settings.
    dbgLogRelease();
    dbgLogConstruct();
    dbgLogSetLevels(c.text.data(), static_cast<USHORT>(c.text.size()));
    for (auto [i, level] : c.expect) {
      EXPECT_EQ(dbgLogGetLevel(i), level) << c.text << " component " << i;
    }
  }
  // Components run from 0 to 78; 79 reads as level 0 and cannot be set.
  EXPECT_EQ(dbgLogGetLevel(79), 0);
  EXPECT_FALSE(dbgLogSetLevel(79, 1));
  EXPECT_TRUE(dbgLogSetLevel(78, 3));
  EXPECT_EQ(dbgLogGetLevel(78), 3);
}

TEST_F(TraceTest, ComponentRecords) {
  const BreadcrumbComponent* c = dbgLogGetComponents();
  ASSERT_NE(c, nullptr);
  // Names are padded with spaces to 12 characters and followed by two zero bytes. Comparing 14
  // bytes checks the second zero too, which a string comparison would not reach.
  EXPECT_EQ(std::memcmp(c[0].name, "MINIPORT    \0\0", 14), 0);
  EXPECT_EQ(std::memcmp(c[22].name, "MMACSPECTRUM\0\0", 14), 0);
  EXPECT_EQ(std::memcmp(c[53].name, "HMACCCX-S36 \0\0", 14), 0);
  EXPECT_EQ(std::memcmp(c[78].name, "PAN_CLIENT  \0\0", 14), 0);
  for (ULONG i = 0; i < kLogComponentCount; i++) EXPECT_EQ(c[i].level, 7);
}

TEST_F(TraceTest, ReferenceCounting) {
  // The fixture already holds one reference, so this only raises the count, and the log must
  // survive the first release.
  dbgLogConstruct();
  EXPECT_EQ(dbgLogReferenceCount(), 2u);
  dbgLogRelease();
  EXPECT_EQ(dbgLogReferenceCount(), 1u);
  dbgLogBreadcrumb("stillHere", 1);
  EXPECT_TRUE(dbgLogHasBreadcrumb("stillHere"));
  dbgLogRelease();
  EXPECT_EQ(dbgLogReferenceCount(), 0u);
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  // Without a log a breadcrumb does nothing, and the dump says so.
  const ULONG64 before = dbgLogTotalBreadcrumbs();
  dbgLogBreadcrumb("noLog", 1);
  EXPECT_EQ(dbgLogTotalBreadcrumbs(), before);
  ULONG w0 = 0, w2 = 1;
  std::vector<UCHAR> area(kBreadcrumbRecordAreaSize, 0xAA);
  dbgLogCopyOut(&w0, &w2, area.data());
  // All ones in w0 means there is no log; an empty log gives 0 instead.
  EXPECT_EQ(w0, 0xFFFFFFFFu);
  EXPECT_EQ(w2, 0u);
  EXPECT_EQ(area[0], 0);
}

TEST_F(TraceTest, WithoutMemoryForTheLogEveryCallIsHarmless) {
  // The fixture's log has to go first, because constructing over an existing log would only add a
  // reference and allocate nothing to fail.
  dbgLogRelease();
  platform::PoolFailAllocations(UINT64_MAX);
  dbgLogConstruct();
  platform::PoolClearFaults();
  EXPECT_EQ(dbgLogReferenceCount(), 0u);
  EXPECT_EQ(dbgLogGetComponents(), nullptr);
  dbgLogBreadcrumb("dropped", 1);
  dbgLogSetLevels("01", 2);
  EXPECT_EQ(dbgLogGetLevel(0), 0);
  EXPECT_FALSE(dbgLogSetLevel(0, 1));
  EXPECT_FALSE(dbgLogHasBreadcrumb("dropped"));
  // Releasing at a count of 0 must leave it at 0, or the next construct would not bring it to 1.
  dbgLogRelease();
  dbgLogConstruct();  // a later adapter gets a log
  EXPECT_EQ(dbgLogReferenceCount(), 1u);
}

TEST_F(TraceTest, CopyOutExportsTheRing) {
  ULONG w0 = 1, w2 = 1;
  std::vector<UCHAR> area(kBreadcrumbRecordAreaSize, 0xAA);
  dbgLogCopyOut(&w0, &w2, area.data());
  EXPECT_EQ(w0, 0u);
  EXPECT_EQ(w2, 0u);
  for (UCHAR b : area) ASSERT_EQ(b, 0);

  dbgLogBreadcrumb("firstFunction", 10);
  dbgLogBreadcrumb("aFunctionWithAVeryLongNameThatDoesNotFitIntoTheRecord", 20);
  std::fill(area.begin(), area.end(), 0xAA);
  dbgLogCopyOut(&w0, &w2, area.data());
  EXPECT_EQ(w0, 2u);
  EXPECT_EQ(w2, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&area[0]), "firstFunction");
  ULONG line;
  // Records are 48 bytes apart, with the name in the first 40 bytes and the line number at offset
  // 40. A longer name is cut to 39 characters so that its terminator fits.
  std::memcpy(&line, &area[40], 4);
  EXPECT_EQ(line, 10u);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&area[48])), 39u);
  std::memcpy(&line, &area[48 + 40], 4);
  EXPECT_EQ(line, 20u);
  for (size_t i = 96; i < area.size(); i++) ASSERT_EQ(area[i], 0) << i;

  // After a wrap the oldest comes first.
  for (ULONG i = 0; i < 1030; i++) dbgLogBreadcrumb("wrap", 100 + i);
  dbgLogCopyOut(&w0, &w2, area.data());
  EXPECT_EQ(w0, 1024u);
  std::memcpy(&line, &area[40], 4);
  EXPECT_EQ(line, 100u + 1030 - 1024);
}

}  // namespace
