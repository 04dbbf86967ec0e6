// Fixture and helpers of the MIB store's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"

// Base of the store's fixtures: each test starts with the scheduler reset, no pool faults and a
// new debug log. A derived fixture calls this SetUp first and this TearDown last, after freeing
// its own objects, because the final check accepts no outstanding pool bytes under any tag.
class MibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sched::Reset();
    platform::PoolClearFaults();
    dbgLogConstruct();
  }
  void TearDown() override {
    platform::PoolClearFaults();
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
};

using MacAddress = std::array<UCHAR, 6>;

// The arguments run from the last byte to the first, so Mac(5) is 02:33:22:11:00:05 and tests vary
// the end of the address.
inline MacAddress Mac(UCHAR a, UCHAR b = 0, UCHAR c = 0x11, UCHAR d = 0x22, UCHAR e = 0x33, UCHAR f = 0x02) {
  // First byte 0x02: a locally administered individual address.
  return MacAddress{f, e, d, c, b, a};
}

inline MibBssKey BssKey(UCHAR bssidLast, ULONG band = 0, const char* ssid = "net", UCHAR bssidNext = 0) {
  MibBssKey k{};
  const UCHAR bssid[6] = {0x00, 0x1A, 0x2B, 0x3C, bssidNext, bssidLast};
  std::memcpy(k.bssid, bssid, 6);
  k.band = band;
  k.ssidLength = static_cast<ULONG>(std::strlen(ssid));
  // Copies no terminator: "net" gives length 3, and the rest of the zeroed field stays zero. The
  // length is not checked, so the text must fit.
  std::memcpy(k.ssid, ssid, k.ssidLength);
  return k;
}

// Counts field constructor and destructor calls, and what they were handed.
struct FieldLog {
  int constructed = 0;
  int destructed = 0;
  void* lastInit = nullptr;
  void* lastArgument = nullptr;
  MibStationInit lastStationInit{};
};
inline FieldLog gFieldLog;

inline void LogConstruct(void*, void* init) {
  ++gFieldLog.constructed;
  gFieldLog.lastInit = init;
  // The block is copied because it may be gone once the constructor returns. Any non-null init
  // must therefore point to at least a whole MibStationInit.
  if (init != nullptr) std::memcpy(&gFieldLog.lastStationInit, init, sizeof(MibStationInit));
}
inline void LogDestruct(void*, void* argument) {
  ++gFieldLog.destructed;
  gFieldLog.lastArgument = argument;
}

// Walks an iterator and frees it; the records in walk order.

inline int CountIterator(MibRecordIterator* it, void** records = nullptr) {
  int n = 0;
  void* r = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &r); s == NDIS_STATUS_SUCCESS;
       s = mibRecordIteratorMoveNext(it, &r)) {
    if (records != nullptr) records[n] = r;
    ++n;
  }
  mibRecordIteratorFree(it);
  return n;
}
