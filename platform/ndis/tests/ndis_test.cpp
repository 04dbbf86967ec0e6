#include <gtest/gtest.h>

#include <vector>

#include "platform/ndis/ndis.h"

namespace {

std::vector<int> g_fired;
void OnTimer(PVOID, PVOID ctx, PVOID, PVOID) { g_fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(ctx))); }

NDIS_TIMER_CHARACTERISTICS Chars(intptr_t ctx) {
  NDIS_TIMER_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
              NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
  c.AllocationTag = PoolTag("VokO");
  c.TimerFunction = OnTimer;
  c.FunctionContext = reinterpret_cast<PVOID>(ctx);
  return c;
}

TEST(NdisTimer, RelativeDueTimeAndCancel) {
  sched::Reset();
  g_fired.clear();
  platform::ndis::Adapter adapter;
  auto c = Chars(5);
  NDIS_HANDLE t;
  ASSERT_EQ(NdisAllocateTimerObject(adapter.handle(), &c, &t), NDIS_STATUS_SUCCESS);
  LARGE_INTEGER due;
  due.QuadPart = -100 * 10'000LL;  // 100 ms
  EXPECT_FALSE(NdisSetTimerObject(t, due, 0, nullptr));
  sched::AdvanceMs(99);
  EXPECT_TRUE(g_fired.empty());
  sched::AdvanceMs(1);
  EXPECT_EQ(g_fired, std::vector<int>{5});
  NdisSetTimerObject(t, due, 0, nullptr);
  EXPECT_TRUE(NdisCancelTimerObject(t));
  EXPECT_FALSE(NdisCancelTimerObject(t));
  NdisFreeTimerObject(t);
  EXPECT_EQ(pool_outstanding(PoolTag("VokO")), 0u);
}

TEST(NdisTimer, BadCharacteristicsRefused) {
  platform::ndis::Adapter adapter;
  auto c = Chars(1);
  c.Header.Type = 0x96;
  NDIS_HANDLE t;
  EXPECT_NE(NdisAllocateTimerObject(adapter.handle(), &c, &t), NDIS_STATUS_SUCCESS);
}

TEST(NdisConfig, ReadsTypedValuesAndWritesBack) {
  platform::ndis::Adapter adapter;
  adapter.config().SetInt("RfdQueueSize", 7);
  adapter.config().SetString("LogLevel", std::string("0102"));
  NDIS_CONFIGURATION_OBJECT obj{{NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, sizeof(NDIS_CONFIGURATION_OBJECT)},
                                adapter.handle(), 0};
  NDIS_HANDLE cfg;
  ASSERT_EQ(NdisOpenConfigurationEx(&obj, &cfg), NDIS_STATUS_SUCCESS);
  NDIS_STRING k;
  RtlInitUnicodeString(&k, u"rfdqueuesize");
  NDIS_STATUS st;
  PNDIS_CONFIGURATION_PARAMETER p;
  NdisReadConfiguration(&st, &p, cfg, &k, NdisParameterInteger);
  ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->ParameterData.IntegerData, 7u);
  RtlInitUnicodeString(&k, u"LogLevel");
  NdisReadConfiguration(&st, &p, cfg, &k, NdisParameterString);
  ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->ParameterType, NdisParameterString);
  EXPECT_EQ(p->ParameterData.StringData.Length, 8);
  RtlInitUnicodeString(&k, u"Missing");
  NdisReadConfiguration(&st, &p, cfg, &k, NdisParameterInteger);
  EXPECT_NE(st, NDIS_STATUS_SUCCESS);
  NDIS_CONFIGURATION_PARAMETER w{};
  w.ParameterType = NdisParameterInteger;
  w.ParameterData.IntegerData = 42;
  RtlInitUnicodeString(&k, u"HardwareVersion");
  NdisWriteConfiguration(&st, cfg, &k, &w);
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter.config().Find("hardwareversion")->integer, 42u);
  NdisCloseConfiguration(cfg);
  EXPECT_EQ(platform::ndis::OpenConfigurationCount(), 0);
}

}  // namespace
