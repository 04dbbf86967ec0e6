/*
 * Exercises NDIS timers, configuration values and the IRQL rules of the calls. The timer test
 * moves a simulated clock and reads what OnTimer appended to g_fired; the configuration test goes
 * from values set on an Adapter through an open handle and back to the Adapter's store. Both then
 * check that what they took has been given back. The death test opens one configuration and one
 * timer, makes each forbidden call in a child process and matches the message it dies with.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/ndis/ndis.h"

namespace {

std::vector<int> g_fired;
// The context is an integer carried in a pointer, so a firing records which timer it came from.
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
  // Due times are in units of 100 ns, and a negative one is relative to now: 100 times 10,000
  // units is 1,000,000, which makes 100 ms.
  due.QuadPart = -100 * 10'000LL;  // 100 ms
  EXPECT_FALSE(NdisSetTimerObject(t, due, 0, nullptr));
  sched::AdvanceMs(99);
  EXPECT_TRUE(g_fired.empty());
  sched::AdvanceMs(1);
  EXPECT_EQ(g_fired, std::vector<int>{5});
  // With period 0 the timer fired only once, so it has to be set again. The first cancel finds it
  // pending and returns TRUE; the second finds nothing to cancel.
  NdisSetTimerObject(t, due, 0, nullptr);
  EXPECT_TRUE(NdisCancelTimerObject(t));
  EXPECT_FALSE(NdisCancelTimerObject(t));
  NdisFreeTimerObject(t);
  EXPECT_EQ(pool_outstanding(PoolTag("VokO")), 0u);
}

TEST(NdisTimer, BadCharacteristicsRefused) {
  platform::ndis::Adapter adapter;
  auto c = Chars(1);
  // Only the type in the header is wrong, so that alone must make the allocation fail.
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
  // The value was stored as RfdQueueSize: names match whatever their case.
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
  // The length is in bytes: four characters of 2 bytes each, with no terminator counted.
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

// NDIS calls the platform documents for PASSIVE_LEVEL only, or up to DISPATCH_LEVEL, and
// the NDIS spin locks counted among the thread's locks.
TEST(NdisRulesDeathTest, RefusedCallsAreFatal) {
  // The cases below are captureless lambdas kept as plain function pointers, so the variables they
  // use must be static.
  static platform::ndis::Adapter adapter;
  static NDIS_HANDLE cfg = nullptr;
  static NDIS_HANDLE timer = nullptr;
  NDIS_CONFIGURATION_OBJECT obj{{NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, sizeof(NDIS_CONFIGURATION_OBJECT)},
                                adapter.handle(), 0};
  ASSERT_EQ(NdisOpenConfigurationEx(&obj, &cfg), NDIS_STATUS_SUCCESS);
  auto c = Chars(1);
  ASSERT_EQ(NdisAllocateTimerObject(adapter.handle(), &c, &timer), NDIS_STATUS_SUCCESS);
  static auto raise = [](KIRQL irql) {
    KIRQL old;
    KeRaiseIrql(irql, &old);
  };
  struct Case {
    const char* name;
    void (*call)();
    const char* message;
  };
  const Case cases[] = {
      {"close configuration",
       [] {
         raise(DISPATCH_LEVEL);
         NdisCloseConfiguration(cfg);
       },
       "NdisCloseConfiguration called at IRQL 2; it runs at PASSIVE_LEVEL only"},
      {"read configuration",
       [] {
         raise(DISPATCH_LEVEL);
         NDIS_STRING k;
         RtlInitUnicodeString(&k, u"Any");
         NDIS_STATUS st;
         PNDIS_CONFIGURATION_PARAMETER p;
         NdisReadConfiguration(&st, &p, cfg, &k, NdisParameterInteger);
       },
       "NdisReadConfiguration called at IRQL 2"},
      {"free timer object",
       [] {
         raise(DISPATCH_LEVEL);
         NdisFreeTimerObject(timer);
       },
       "NdisFreeTimerObject called at IRQL 2"},
      {"sleep",
       [] {
         raise(DISPATCH_LEVEL);
         NdisMSleep(10);
       },
       "NdisMSleep called at IRQL 2"},
      {"allocate memory above dispatch",
       [] {
         raise(WLAN_DEVICE_IRQL);
         NdisAllocateMemoryWithTagPriority(adapter.handle(), 8, PoolTag("VokO"), NormalPoolPriority);
       },
       "NdisAllocateMemoryWithTagPriority called at IRQL 5"},
      {"free memory above dispatch",
       [] {
         // The memory is allocated before the raise, since allocating at IRQL 5 would die with the
         // allocation's message instead.
         PVOID p = NdisAllocateMemoryWithTagPriority(adapter.handle(), 8, PoolTag("VokO"), NormalPoolPriority);
         raise(WLAN_DEVICE_IRQL);
         NdisFreeMemory(p, 8, 0);
       },
       "NdisFreeMemory called at IRQL 5"},
      {"release to passive while an NDIS lock is held",
       [] {
         static NDIS_SPIN_LOCK a, b;
         NdisAllocateSpinLock(&a);
         NdisAllocateSpinLock(&b);
         // Acquiring a raises the IRQL from 0 to 2 and remembers the 0; b is then taken without
         // changing the level. Releasing a would restore 0 while b is still held, which is the 1
         // lock in the message.
         NdisAcquireSpinLock(&a);
         NdisDprAcquireSpinLock(&b);
         NdisReleaseSpinLock(&a);
       },
       "lowers the IRQL to 0 while the thread holds 1 more spin locks"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each call dies in a child process, so its raised IRQL and held locks do not reach the next
    // case, and both handles can still be released below.
    EXPECT_DEATH(k.call(), k.message);
  }
  NdisFreeTimerObject(timer);
  NdisCloseConfiguration(cfg);
}

}  // namespace
