// The QoS classification per transmitted MSDU on a running wlanmp6 whose association has
// QoS (the record's state set as the association would set it): a best-effort frame (DSCP
// 0) and a voice frame (DSCP 56, which re-arms the 10 s inactivity timeout under the event
// manager's lock each time), each over IPv4 and IPv6, to the AP of an infrastructure
// network. The handler runs in one flow of the upper MAC, as the transmit service's flow
// runs it. Targets: under 150 ns best effort, 400 ns voice, no pool allocation. The
// classification is kept out of line as ClassifySpan for scripts/bench_callgrind.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/hosted_fixture.h"
#include "platform/ndis/nbl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

std::vector<uint8_t> Frame(bool ipv6, uint8_t dscpByte) {
  std::vector<uint8_t> f = {0x08, 0x01, 0, 0, 0x02, 0, 0, 0, 0, 0x10, 0x02, 0x11, 0x22,
                            0x33, 0x44, 0x55, 0x02, 0, 0, 0, 0, 0x10, 0x20, 0};
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, uint8_t(ipv6 ? 0x86 : 0x08), uint8_t(ipv6 ? 0xDD : 0x00)};
  f.insert(f.end(), snap, snap + 8);
  if (ipv6) {
    const uint8_t ip[8] = {uint8_t(0x60 | dscpByte >> 4), uint8_t(dscpByte << 4), 0, 0, 0, 64, 17, 64};
    f.insert(f.end(), ip, ip + 8);
    f.resize(f.size() + 32, 0x01);
  } else {
    const uint8_t ip[20] = {0x45, dscpByte, 0, 92, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    f.insert(f.end(), ip, ip + 20);
  }
  f.resize(f.size() + 64, 0x5A);  // UDP header and payload
  return f;
}

struct QosAssociation : bench::RunningWlanmp6 {
  QosAssociation() {
    qos = qosOf(scGetService(context->upperFp->services, kQosServiceId));
    qos->qosState = kQosStateActive;
    qos->qosStyle = kQosStyleWmm;
    qos->bssType = 1;
    hqosSubscribeConnectionEvents(qos);
  }
  QosService* qos = nullptr;
};

__attribute__((noinline)) NDIS_STATUS ClassifySpan(MacService* service, FlowContext* flow, MacEvent* event) {
  return hqosHandleTxQosClassification(service, flow, event);
}

// args: 0 IPv4 / 1 IPv6; the TOS or traffic-class byte.
void BM_Classify(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  const uint8_t dscpByte = static_cast<uint8_t>(state.range(1));
  QosAssociation stack;
  const std::vector<uint8_t> frame = Frame(ipv6, dscpByte);
  platform::ndis::TestNbl packet({frame});
  TxPacketInfo info{};
  ULONG length = 24;
  TxClassifyRecord record{info.headerCopy, kTxHeaderCopyBytes, &length, packet.nbl(), &info.refused, &info};
  MacEvent event{HMAC_EV_TX_QOS_CLASSIFICATION, 0, &record, sizeof(record), nullptr};
  FlowProcessor* fp = stack.context->upperFp;
  fpEnterFlow(fp);
  FlowContext* flow = cfConstruct(fp);
  // The first voice frame sends the vote; it is not in the figure.
  std::memcpy(info.headerCopy, frame.data(), 24);
  ClassifySpan(&stack.qos->head, flow, &event);
  const uint64_t poolBefore = platform::PoolAllocationCount();
  for (auto _ : state) {
    std::memcpy(info.headerCopy, frame.data(), 24);
    length = 24;
    benchmark::DoNotOptimize(ClassifySpan(&stack.qos->head, flow, &event));
  }
  const double allocs = static_cast<double>(platform::PoolAllocationCount() - poolBefore);
  if (length != 26 || !(info.headerCopy[0] & 0x80)) state.SkipWithError("the frame left without its QoS header");
  state.counters["tid"] = info.headerCopy[24] & 0xF;
  state.counters["pool_allocs_per_msdu"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  cfDestruct(flow);
  fpLeaveFlow(fp);
}

BENCHMARK(BM_Classify)
    ->ArgNames({"ipv6", "tos"})
    ->Args({0, 0x00})
    ->Args({1, 0x00})
    ->Args({0, 0xE0})
    ->Args({1, 0xE0});

}  // namespace

BENCHMARK_MAIN();
