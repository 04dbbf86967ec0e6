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
  void TearDown() override {
    while (dbgLogReferenceCount()) dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
};

const char* const kNames[] = {"alpha", "beta", "gamma"};

TEST_F(TraceTest, RingWrapsAfter1024) {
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
  const ULONG64 epochMs = platform::kSystemTimeEpoch / 10000;
  EXPECT_EQ(out[1023].milliseconds, static_cast<ULONG>(epochMs + 1025));
}

TEST_F(TraceTest, BreadcrumbsFromEveryLevel) {
  for (KIRQL level : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL), KIRQL(WLAN_DEVICE_IRQL)}) {
    KIRQL old;
    KeRaiseIrql(level, &old);
    dbgLogBreadcrumb("atLevel", level);
    EXPECT_EQ(KeGetCurrentIrql(), level);
    KeLowerIrql(old);
  }
  BreadcrumbEntry out[3];
  ASSERT_EQ(dbgLogSnapshot(out, 3, nullptr), 3u);
  EXPECT_EQ(out[2].line, ULONG(WLAN_DEVICE_IRQL));
}

TEST_F(TraceTest, LogLevelText) {
  struct Case {
    std::string text;
    std::vector<std::pair<ULONG, UCHAR>> expect;
  };
  std::string digits200;
  for (int i = 0; i < 200; i++) digits200 += "0123456789abcdef"[i % 16];
  const Case cases[] = {
      {"0102", {{0, 1}, {1, 2}, {2, 7}, {78, 7}}},
      {"01G2", {{0, 7}, {1, 7}}},
      {"012", {{0, 1}, {1, 7}}},
      {"aF", {{0, 0xAF}, {1, 7}}},
      {"", {{0, 7}}},
      {digits200, {{0, 0x01}, {1, 0x23}, {7, 0xef}, {8, 0x01}, {78, 0xcd}}},
  };
  for (const Case& c : cases) {
    dbgLogRelease();
    dbgLogConstruct();
    dbgLogSetLevels(c.text.data(), static_cast<USHORT>(c.text.size()));
    for (auto [i, level] : c.expect) {
      EXPECT_EQ(dbgLogGetLevel(i), level) << c.text << " component " << i;
    }
  }
  EXPECT_EQ(dbgLogGetLevel(79), 0);
  EXPECT_FALSE(dbgLogSetLevel(79, 1));
  EXPECT_TRUE(dbgLogSetLevel(78, 3));
  EXPECT_EQ(dbgLogGetLevel(78), 3);
}

TEST_F(TraceTest, ComponentRecords) {
  const BreadcrumbComponent* c = dbgLogGetComponents();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::memcmp(c[0].name, "MINIPORT    \0\0", 14), 0);
  EXPECT_EQ(std::memcmp(c[22].name, "MMACSPECTRUM\0\0", 14), 0);
  EXPECT_EQ(std::memcmp(c[53].name, "HMACCCX-S36 \0\0", 14), 0);
  EXPECT_EQ(std::memcmp(c[78].name, "PAN_CLIENT  \0\0", 14), 0);
  for (ULONG i = 0; i < kLogComponentCount; i++) EXPECT_EQ(c[i].level, 7);
}

TEST_F(TraceTest, ReferenceCounting) {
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
  EXPECT_EQ(w0, 0xFFFFFFFFu);
  EXPECT_EQ(w2, 0u);
  EXPECT_EQ(area[0], 0);
}

TEST_F(TraceTest, WithoutMemoryForTheLogEveryCallIsHarmless) {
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
