// wmxlnk's status handler and stream ring, the driver linked in and bound to the simulated
// WiMAX adapter. Per 8 KB indication: the store and the ring append (MB/s, pool
// allocations); the same handler for an indication it ignores before taking the adapter
// lock, whose time is the part of the first one spent outside the lock; and the ring read,
// in the driver and through the control device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "wimax/protocol_driver/test_support/wmxlnk_host.h"

namespace {

const std::u16string kName = u"\\DEVICE\\{BENCH-WIMAX}";

// The host, with the stream-data status code registered on the handle.
struct Bound : wmxlnk_host::BoundStack {
  Bound() {
    if (!Start(kName, false)) {
      std::fprintf(stderr, "wmxlnk_bench: the driver did not bind to the WiMAX adapter\n");
      std::abort();
    }
    ULONG_PTR bytes = 0;
    WmxlnkStatusCodeList codes{};
    codes.Codes[0] = WMXLNK_STATUS_STREAM_DATA;
    codes.Count = 1;
    platform::io::DeviceControl(file, IOCTL_WMXLNK_REGISTER_STATUS_CODES, &codes, sizeof(codes), nullptr, 0, &bytes);
  }
};

NDIS_STATUS_INDICATION Indication(NDIS_STATUS code, std::vector<uint8_t>& data, USHORT size) {
  NDIS_STATUS_INDICATION ind{};
  ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, size};
  ind.StatusCode = code;
  ind.StatusBuffer = data.data();
  ind.StatusBufferSize = static_cast<ULONG>(data.size());
  return ind;
}

void RunHandler(benchmark::State& state, NDIS_STATUS code, USHORT header_size) {
  Bound b;
  std::vector<uint8_t> data(8192, 0xA5);
  NDIS_STATUS_INDICATION ind = Indication(code, data, header_size);
  const auto handler = b.wmxlnk->handlers().StatusHandlerEx;
  const uint64_t allocations = platform::PoolAllocationCount();
  KIRQL old;
  for (auto _ : state) {
    // The store holds 128 records; emptied here so that every indication is stored.
    if (b.context->SavedCount == kWmxlnkMaxSavedIndications) b.context->SavedCount = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    handler(b.context, &ind);
    KeLowerIrql(old);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.counters["pool_allocs_per_item"] = benchmark::Counter(
      static_cast<double>(platform::PoolAllocationCount() - allocations), benchmark::Counter::kAvgIterations);
}

void BM_StatusStoreAndRing8K(benchmark::State& state) {
  RunHandler(state, static_cast<NDIS_STATUS>(WMXLNK_STATUS_STREAM_DATA), NDIS_SIZEOF_STATUS_INDICATION_REVISION_1);
}
BENCHMARK(BM_StatusStoreAndRing8K);

// Refused on its header before the lock: the handler's time outside the lock.
void BM_StatusIgnoredHeader8K(benchmark::State& state) {
  RunHandler(state, static_cast<NDIS_STATUS>(WMXLNK_STATUS_STREAM_DATA), 104);
}
BENCHMARK(BM_StatusIgnoredHeader8K);

// A code neither registered nor streamed: the lock taken and released, nothing copied.
void BM_StatusUnusedCode8K(benchmark::State& state) {
  RunHandler(state, static_cast<NDIS_STATUS>(0x40050001), NDIS_SIZEOF_STATUS_INDICATION_REVISION_1);
}
BENCHMARK(BM_StatusUnusedCode8K);

// The ring is refilled (untimed) with 512 KB at a time, then read state.range(0) bytes a
// read: in the driver alone, and through the control device (IRP, MDL mapping, completion).
template <bool kThroughDevice>
void RingRead(benchmark::State& state) {
  Bound b;
  const ULONG n = static_cast<ULONG>(state.range(0));
  constexpr ULONG kFill = 512 * 1024;
  std::vector<uint8_t> data(kFill, 0x3C), out(n);
  ULONG_PTR bytes = 0;
  ULONG left = 0;
  for (auto _ : state) {
    if (left < n) {
      state.PauseTiming();
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      NdisDprAcquireSpinLock(&b.context->Ring.Lock);
      WmxlnkRingAppend(&b.context->Ring, data.data(), kFill);
      NdisDprReleaseSpinLock(&b.context->Ring.Lock);
      KeLowerIrql(old);
      left = kFill;
      state.ResumeTiming();
    }
    if (kThroughDevice)
      platform::io::DeviceControl(b.file, IOCTL_WMXLNK_READ_RING_BUFFER, nullptr, 0, out.data(), n, &bytes);
    else
      WmxlnkRingRead(&b.context->Ring, 1, out.data(), n, &bytes);
    left -= n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
void BM_RingRead(benchmark::State& state) { RingRead<false>(state); }
void BM_RingReadIoctl(benchmark::State& state) { RingRead<true>(state); }
BENCHMARK(BM_RingRead)->Arg(8192)->Arg(65536);
BENCHMARK(BM_RingReadIoctl)->Arg(8192)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
