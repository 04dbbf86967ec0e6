// One OID query round trip per call through the binding's OID entry of a running wlanmp6
// (linked in, under the host): a query the lower MAC answers, one the upper MAC's system
// service answers in its flow (issued through the host, which waits for a pended request),
// and a private query inside the method OID with its header and envelope.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/hosted_fixture.h"
#include "platform/kernel/kernel.h"

namespace {

// Restarted once its set-up has run.
struct Running : bench::RunningWlanmp6 {
  Running() { adapter->Restart(); }
};

template <typename Fill>
void Measure(benchmark::State& state, NDIS_STATUS expected, Fill fill) {
  Running r;
  const MINIPORT_OID_REQUEST entry = r.driver->handlers().OidRequestHandler;
  NDIS_HANDLE context = r.adapter->context();
  alignas(8) UCHAR buffer[256] = {};
  NDIS_OID_REQUEST request{};
  const uint64_t before = platform::PoolAllocationCount();
  for (auto _ : state) {
    fill(request, buffer);
    if (entry(context, &request) != expected) state.SkipWithError("unexpected status");
  }
  state.counters["allocs/item"] = benchmark::Counter(static_cast<double>(platform::PoolAllocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}

void Query(NDIS_OID_REQUEST& r, UCHAR* buffer, NDIS_OID oid, ULONG length) {
  r.RequestType = NdisRequestQueryInformation;
  r.DATA.QUERY_INFORMATION.Oid = oid;
  r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
  r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
}

void BM_LowerMacQuery(benchmark::State& state) {  // OID_DOT11_CURRENT_ADDRESS
  Measure(state, NDIS_STATUS_SUCCESS, [](NDIS_OID_REQUEST& r, UCHAR* b) { Query(r, b, 0x0D010702, 6); });
}
BENCHMARK(BM_LowerMacQuery);

void BM_UpperMacRow(benchmark::State& state) {  // OID_GEN_SUPPORTED_LIST
  Running r;
  const uint64_t before = platform::PoolAllocationCount();
  for (auto _ : state) {
    const platform::ndis::host::OidResult q = r.adapter->Query(0x00010101, 1024);
    if (q.status != NDIS_STATUS_SUCCESS) state.SkipWithError("unexpected status");
  }
  state.counters["allocs/item"] = benchmark::Counter(static_cast<double>(platform::PoolAllocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UpperMacRow);

void BM_PrivateInEnvelope(benchmark::State& state) {  // OID_VOKRA_FIRMWARE_VERSION
  Measure(state, NDIS_STATUS_SUCCESS, [](NDIS_OID_REQUEST& r, UCHAR* b) {
    const ULONG inner = 0xFF100013, total = 12 + 200;
    const USHORT kind = 1;
    std::memcpy(b, &inner, 4);
    std::memcpy(b + 4, &kind, 2);
    std::memcpy(b + 8, &total, 4);
    std::memcpy(b + 12, &kind, 2);
    r.RequestType = NdisRequestMethod;
    r.DATA.METHOD_INFORMATION.Oid = 0x0D01035C;
    r.DATA.METHOD_INFORMATION.InformationBuffer = b;
    r.DATA.METHOD_INFORMATION.InputBufferLength = 20;
    r.DATA.METHOD_INFORMATION.OutputBufferLength = 8 + total;
  });
}
BENCHMARK(BM_PrivateInEnvelope);

}  // namespace

BENCHMARK_MAIN();
