// MIB store hot paths: station lookup by address (access-point shortcut and hashed), the
// station table's lock round trip with a lookup under it, BSS add and lookup at 50, 300
// and 512 records, BSS delete in a full table, and ordinal counters.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"

namespace {

constexpr ULONG kBssRecordSize = 7496;  // the upper MAC's record
constexpr ULONG kStaRecordSize = 1024;

MibBssKey BssKeyOf(int i) {
  MibBssKey k{};
  const UCHAR bssid[6] = {0x00, 0x1A, 0x2B, 0x3C, static_cast<UCHAR>(i >> 8), static_cast<UCHAR>(i)};
  std::memcpy(k.bssid, bssid, 6);
  k.band = static_cast<ULONG>(i & 1);
  static const char ssid[] = "benchmark-network";
  k.ssidLength = sizeof(ssid) - 1;
  std::memcpy(k.ssid, ssid, k.ssidLength);
  return k;
}

std::vector<MibBssKey> BssKeys(int n) {
  std::vector<MibBssKey> keys;
  for (int i = 0; i < n; ++i) keys.push_back(BssKeyOf(i));
  return keys;
}

MibBssTable* NewBssTable() {
  MibBssTable* t = mibBssTblConstruct();
  mibBssTblInitialize(t, kBssRecordSize, "BssTbl bench");
  return t;
}

// Adds the keys; the hash indexes at most 383 records, the rest are refused.
int Fill(MibBssTable* t, const std::vector<MibBssKey>& keys) {
  int added = 0;
  for (const MibBssKey& k : keys) {
    UCHAR isNew;
    void* r;
    if (mibBssTblAdd(t, &k, 6, 0, 0, &isNew, &r) == NDIS_STATUS_SUCCESS) ++added;
  }
  return added;
}

void BM_BssAddNew(benchmark::State& state) {
  const std::vector<MibBssKey> keys = BssKeys(static_cast<int>(state.range(0)));
  MibBssTable* t = NewBssTable();
  int added = 0;
  for (auto _ : state) {
    added = Fill(t, keys);
    state.PauseTiming();
    mibBssTblDeleteAllRecords(t, kMibAllTypes, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
  state.counters["live"] = added;
  mibBssTblFree(t);
}
BENCHMARK(BM_BssAddNew)->Arg(50)->Arg(300)->Arg(512);

// Adding a key that is already there (each beacon of a known BSS).
void BM_BssAddExisting(benchmark::State& state) {
  const std::vector<MibBssKey> keys = BssKeys(static_cast<int>(state.range(0)));
  MibBssTable* t = NewBssTable();
  const int live = Fill(t, keys);
  size_t i = 0;
  for (auto _ : state) {
    UCHAR isNew;
    void* r;
    mibBssTblAdd(t, &keys[i % static_cast<size_t>(live)], 11, 0, 0, &isNew, &r);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.counters["live"] = live;
  mibBssTblFree(t);
}
BENCHMARK(BM_BssAddExisting)->Arg(50)->Arg(300)->Arg(512);

void BM_BssLookup(benchmark::State& state) {
  const std::vector<MibBssKey> keys = BssKeys(static_cast<int>(state.range(0)));
  MibBssTable* t = NewBssTable();
  const int live = Fill(t, keys);
  const uint64_t allocationsBefore = platform::PoolAllocationCount();
  size_t i = 0;
  for (auto _ : state) {
    void* r;
    mibBssTblGetByBssKey(t, &keys[i % static_cast<size_t>(live)], nullptr, &r);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.counters["live"] = live;
  state.counters["allocs_per_query"] =
      static_cast<double>(platform::PoolAllocationCount() - allocationsBefore) / static_cast<double>(state.iterations());
  mibBssTblFree(t);
}
BENCHMARK(BM_BssLookup)->Arg(50)->Arg(300)->Arg(512);

// A delete rebuilds the hash from every live record; the table is kept full by adding
// the key again outside the timed part.
void BM_BssDeleteFull(benchmark::State& state) {
  const std::vector<MibBssKey> keys = BssKeys(512);
  MibBssTable* t = NewBssTable();
  const int live = Fill(t, keys);
  size_t i = 0;
  for (auto _ : state) {
    const MibBssKey& k = keys[i % static_cast<size_t>(live)];
    benchmark::DoNotOptimize(mibBssTblDelete(t, &k, nullptr));
    state.PauseTiming();
    UCHAR isNew;
    void* r;
    mibBssTblAdd(t, &k, 6, 0, 0, &isNew, &r);
    state.ResumeTiming();
    ++i;
  }
  state.counters["live"] = live;
  mibBssTblFree(t);
}
BENCHMARK(BM_BssDeleteFull);

// The address of station i (1..29) of the table.
void StationMac(int i, UCHAR mac[6]) {
  const UCHAR m[6] = {0x02, 0x11, 0x22, 0x33, static_cast<UCHAR>(i * 7), static_cast<UCHAR>(i)};
  std::memcpy(mac, m, 6);
}

MibStationTable* NewStationTable(bool withAp) {
  MibStationTable* t = mibStaTblConstruct();
  mibStaTblInitialize(t, kStaRecordSize, "StaTbl bench");
  UCHAR isNew, index;
  void* r;
  if (withAp) {
    const UCHAR ap[6] = {0x02, 0, 0, 0, 0, 0xA0};
    mibStaTblAddAP(t, ap, 1, 0, &isNew, &r, &index);
  }
  mibStaTblAddBcast(t, 31, 0, &r);
  mibStaTblAddBcast(t, 30, 1, &r);
  for (int i = 1; i <= 29; ++i) {
    UCHAR mac[6];
    StationMac(i, mac);
    mibStaTblAdd(t, mac, 0, 0, &isNew, &r, &index);
  }
  return t;
}

void BM_StaLookupApShortcut(benchmark::State& state) {
  MibStationTable* t = NewStationTable(true);
  const UCHAR peer[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  for (auto _ : state) {
    void* r;
    UCHAR index;
    mibStaTblGet(t, peer, 0, &r, &index);
    benchmark::DoNotOptimize(r);
  }
  mibStaTblFree(t);
}
BENCHMARK(BM_StaLookupApShortcut);

void BM_StaLookupHashed(benchmark::State& state) {
  MibStationTable* t = NewStationTable(false);
  UCHAR macs[29][6];
  for (int i = 1; i <= 29; ++i) StationMac(i, macs[i - 1]);
  size_t i = 0;
  for (auto _ : state) {
    void* r;
    UCHAR index;
    mibStaTblGet(t, macs[i % 29], 1, &r, &index);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  mibStaTblFree(t);
}
BENCHMARK(BM_StaLookupHashed);

// The send and receive roads' pattern: a request naming the station table filled on the
// stack, a lookup and a field under the locker, the release.
void BM_StaLockedLookup(benchmark::State& state) {
  Mib* mib = mibConstruct();
  MibStationTable* t = NewStationTable(true);
  const UCHAR peer[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  for (auto _ : state) {
    MibLockRequest request{};
    request.staTable = t;
    imibAquireTblLock(mib, &request, 1, __func__);
    void* r = nullptr;
    mibStaTblGet(t, peer, 0, &r);
    benchmark::DoNotOptimize(r);
    imibReleaseTblLock(mib, &request, 1, __func__);
  }
  mibStaTblFree(t);
  mibFree(mib);
}
BENCHMARK(BM_StaLockedLookup);

MibOrdinalTable* g_ordinals;

void BM_OrdinalInterlockedIncrement(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_ordinals = mibOrdTblConstruct();
    mibOrdTblInitialize(g_ordinals, 1527, "OrdTbl bench");
  }
  for (auto _ : state) {
    ULONG value = 0;
    mibOrdTblInterlockedIncrement(g_ordinals, 1000, 1, &value);
    benchmark::DoNotOptimize(value);
  }
  if (state.thread_index() == 0) {
    mibOrdTblFree(g_ordinals);
    g_ordinals = nullptr;
  }
}
BENCHMARK(BM_OrdinalInterlockedIncrement)->Threads(1)->Threads(4);

void BM_OrdinalInterlockedBitSet(benchmark::State& state) {
  MibOrdinalTable* t = mibOrdTblConstruct();
  mibOrdTblInitialize(t, 1527, "OrdTbl bench");
  ULONG bit = 0;
  for (auto _ : state) {
    mibOrdTblInterlockedBitSet(t, 1001, 1u << (bit & 31));
    mibOrdTblInterlockedBitClear(t, 1001, 1u << (bit & 31));
    ++bit;
  }
  mibOrdTblFree(t);
}
BENCHMARK(BM_OrdinalInterlockedBitSet);

}  // namespace

BENCHMARK_MAIN();
