// The security service's look-up of a peer's security part by address
// (prvmSecurityFindStation: the station table's look-up, then field 4 of the record), in
// ns per look-up over lower station tables of 1, 8 and 32 records, bare and under the
// service's station-table lock, with the pool allocations per look-up.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/security/msec.h"
#include "win_driver/lower_mac/security/msec_internal.h"

// The key store's file links the lower MAC's sending roads, which call the upper MAC; none
// is reached by the look-up.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

using Clock = std::chrono::steady_clock;
using Address = std::array<UCHAR, 6>;

// The lower MAC's station record: its size and its first five fields' offsets, of which
// only the security part (field 4) is constructed here.
const MibFieldEntry kStationFields[] = {
    {0, nullptr, nullptr},
    {2456, nullptr, nullptr},
    {kMmacStationTxFieldOffset, nullptr, nullptr},
    {22208, nullptr, nullptr},
    {31144, mSecFldConstructor, mSecFldDestructor},
    {kMibFieldTableEnd, nullptr, nullptr},
};

Address PeerAddress(int i) { return {0x02, 0x11, 0x22, 0x33, static_cast<UCHAR>(i * 7), static_cast<UCHAR>(i)}; }

// A station table of the lower MAC's record size holding `stations` records: the
// peers first (up to the 29 of the free ring); at 32 the table is full, with an access
// point's record at index 0 (not set as the access point, so the look-up hashes) and the
// two broadcast records. The look-ups go over the individual addresses.
struct StationTable {
  explicit StationTable(int stations) {
    table = mibStaTblConstruct();
    mibStaTblInitialize(table, kMmacStationRecordSize, "StaTbl sec bench");
    MibFieldAccessor* accessor = nullptr;
    mibFldAccessorConstruct(&accessor);
    mibFldAccessorInitialize(accessor, kStationFields);
    mibStaTblSetFldAccesor(table, accessor);
    UCHAR isNew;
    UCHAR index;
    void* record;
    const int peers = stations > 29 ? 29 : stations;
    for (int i = 1; i <= peers; ++i) {
      addresses.push_back(PeerAddress(i));
      if (mibStaTblAdd(table, addresses.back().data(), 0, kMibTypeStationPort, &isNew, &record, &index) !=
          NDIS_STATUS_SUCCESS)
        ok = false;
    }
    if (stations == 32) {
      addresses.push_back({0x02, 0, 0, 0, 0, 0xA0});
      if (mibStaTblAddAP(table, addresses.back().data(), 0, 0, &isNew, &record, &index) != NDIS_STATUS_SUCCESS ||
          mibStaTblAddBcast(table, 31, 0, &record) != NDIS_STATUS_SUCCESS ||
          mibStaTblAddBcast(table, 30, 1, &record) != NDIS_STATUS_SUCCESS)
        ok = false;
    }
    mib = mibConstruct();
    ctx = std::make_unique<MmacSecurityContext>();
    ctx->staTable = table;
    ctx->mib = mib;
  }
  ~StationTable() {
    mibStaTblFree(table);
    mibFree(mib);
  }
  StationTable(const StationTable&) = delete;
  StationTable& operator=(const StationTable&) = delete;

  MibStationTable* table = nullptr;
  Mib* mib = nullptr;
  std::unique_ptr<MmacSecurityContext> ctx;
  std::vector<Address> addresses;
  bool ok = true;
};

// Arguments: the records in the table, and 1 to take and release the service's lock
// around each look-up as a frame's hook would.
void BM_SecurityFindStation(benchmark::State& state) {
  dbgLogConstruct();
  {
    StationTable t(static_cast<int>(state.range(0)));
    const bool locked = state.range(1) != 0;
    MsecLock lock(t.ctx.get());
    if (!t.ok || !lock.Acquire()) {
      state.SkipWithError("the table was not built");
    } else {
      lock.Release();
      const size_t n = t.addresses.size();
      size_t i = 0;
      const uint64_t allocationsBefore = platform::PoolAllocationCount();
      const auto start = Clock::now();
      for (auto _ : state) {
        if (locked) lock.Acquire();
        StationSecurity* sec = nullptr;
        const NDIS_STATUS status =
            prvmSecurityFindStation(t.ctx.get(), t.addresses[i].data(), 0, &sec, nullptr, nullptr);
        if (locked) lock.Release();
        if (status != NDIS_STATUS_SUCCESS) {
          state.SkipWithError("a peer was not found");
          break;
        }
        benchmark::DoNotOptimize(sec);
        if (++i == n) i = 0;
      }
      const double iterations = static_cast<double>(state.iterations());
      state.counters["ns_per_lookup"] =
          std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
      state.counters["pool_allocs"] =
          static_cast<double>(platform::PoolAllocationCount() - allocationsBefore) / iterations;
    }
  }
  dbgLogRelease();
}
BENCHMARK(BM_SecurityFindStation)->ArgsProduct({{1, 8, 32}, {0, 1}})->ArgNames({"stations", "locked"});

}  // namespace

BENCHMARK_MAIN();
