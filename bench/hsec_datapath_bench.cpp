// The security service's transmit and receive decisions per data frame, on a running
// wlanmp6 with a ready RSNA association: 1, 4 and 8 senders (each its own thread) call the
// handlers as the transmit and receive services' flows do, on one shared context. The
// transmit frame is protected (one BSS record read, the EAPOL test); the received frame
// is a protected unicast one (the BSS record, a four-entry exemption list read none of
// which fits, then kept as protected: an unprotected frame's exclude-unencrypted check and
// count under the service spin lock are not measured). Target under 200 ns each,
// no pool allocation. The decisions are kept out of line as TxDecisionSpan and
// RxDecisionSpan for scripts/bench_callgrind.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench/hosted_fixture.h"
#include "platform/ndis/nbl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kSecurityServiceId = 13;

// A 3-address data frame to or from the AP: header, LLC/SNAP of IPv4, a small payload.
std::vector<uint8_t> DataFrame(uint16_t fc) {
  std::vector<uint8_t> f = {uint8_t(fc), uint8_t(fc >> 8), 0, 0, 0x02, 0, 0, 0, 0, 0x10, 0x02, 0x11, 0x22,
                            0x33, 0x44, 0x55, 0x02, 0, 0, 0, 0, 0x10, 0x20, 0};
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  f.insert(f.end(), snap, snap + 8);
  f.resize(f.size() + 64, 0x5A);
  return f;
}

struct ReadyAssociation : bench::RunningWlanmp6 {
  ReadyAssociation() {
    security = secContextOf(scGetService(context->upperFp->services, kSecurityServiceId));
    Mib* mib = context->upperFp->mib;
    {
      bench::BssTableLock lock(mib);
      const MibBssKey key = bench::BssKey(0x10);
      BssDescription* e = bench::AddBss(mib, key, 6);
      void* field = nullptr;
      if (e && mibBssTblGetFld(mib->bssTable, kBssFieldSecurity, e, &field) == NDIS_STATUS_SUCCESS && field) {
        auto* r = static_cast<BssSecurityRecord*>(field);
        r->saMode = SA_MODE_RSNA;
        r->saState = SA_STATE_ENCR_READY;
        mibBssTblSetActive(mib->bssTable, &key);
      }
    }
    // Four entries, none for IPv4: the filter compares them all.
    const uint8_t list[36] = {0x80, 1, 20, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0x88, 0x8E, 1, 0, 3, 0,
                              0x88, 0xC7, 2, 0, 3, 0, 0x86, 0xDD, 1, 0, 1, 0, 0x08, 0x06, 1, 0, 2, 0};
    mibOrdVarLenTblSetLocked(mib, MIB_VL_PRIVACY_EXEMPTION_LIST, sizeof(list), list);
    security->bDot11ExcludeUnencrypted = 1;
  }
  HmacSecurityContext* security = nullptr;
};

ReadyAssociation* g_stack = nullptr;
std::atomic<uint64_t> g_poolBefore;

__attribute__((noinline)) NDIS_STATUS TxDecisionSpan(MacService* service, FlowContext* flow, MacEvent* event) {
  return hSecHandleEvtTxMsdu(service, flow, event);
}
__attribute__((noinline)) NDIS_STATUS RxDecisionSpan(MacService* service, FlowContext* flow, MacEvent* event) {
  return hSecHandleEvtRxData(service, flow, event);
}

void Begin(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_stack = new ReadyAssociation();
  g_poolBefore = platform::PoolAllocationCount();
}
void End(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  const double allocs = static_cast<double>(platform::PoolAllocationCount() - g_poolBefore);
  state.counters["pool_allocs_per_frame"] =
      benchmark::Counter(allocs / static_cast<double>(state.iterations() * state.threads()));
  delete g_stack;
  g_stack = nullptr;
}

void BM_TxDecision(benchmark::State& state) {
  Begin(state);
  const std::vector<uint8_t> frame = DataFrame(0x0108);
  platform::ndis::TestNbl packet({frame});
  UCHAR copy[64] = {};
  ULONG copyLength = 24;
  UCHAR refused = 0;
  ULONG flags = 0;
  TxMsduRecord m{copy, sizeof(copy), &copyLength, packet.nbl(), &refused, &flags, nullptr};
  MacEvent event{HMAC_EV_TX_MSDU, 0, &m, sizeof(m), nullptr};
  FlowContext flow{};
  for (auto _ : state) {
    std::memcpy(copy, frame.data(), 24);
    benchmark::DoNotOptimize(TxDecisionSpan(&g_stack->security->head, &flow, &event));
  }
  if (refused || !(copy[1] & 0x40)) state.SkipWithError("the frame was not protected");
  End(state);
}

void BM_RxDecision(benchmark::State& state) {
  Begin(state);
  std::vector<uint8_t> frame = DataFrame(0x4208);
  RxPacketInfo info{};
  info.frame = frame.data();
  info.frameLength = static_cast<ULONG>(frame.size());
  RxIndicateRecord r{&info, info.frame, info.frameLength};
  MacEvent event{HMAC_EV_RX_DATA, 0, &r, sizeof(r), nullptr};
  FlowContext flow{};
  for (auto _ : state) {
    info.notAccepted = 0;
    benchmark::DoNotOptimize(RxDecisionSpan(&g_stack->security->head, &flow, &event));
  }
  if (info.notAccepted) state.SkipWithError("the frame was dropped");
  End(state);
}

BENCHMARK(BM_TxDecision)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RxDecision)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
