// Traffic streams per item:
// - BM_TclasClassify: the QoS classification of an MSDU to an AP with 1 or 8 admitted
//   uplink streams, each with one TCLAS entry of the packet's IP version; only the last
//   stream's entry matches, so the walk parses the packet once per stream (the floor of the
//   note: one parse per stream with entries). Target with 8: under 1 µs, no allocation.
// - BM_AddtsExchange: an ADDTS request from its OID to the admission, through the whole
//   stack associated with a WMM AP that requires admission for voice: the OID flow (the
//   request built and sent down to the device) and the receive DPC of the AP's answer (the
//   admission, MMAC_CMD_ADDTS, the indication, the vote). The answer is aired with the
//   interrupt held, outside the spans; the stream is ended by a DELTS OID outside them.
//   Target: the two spans under 25 µs of driver CPU.
// - BM_StreamCompletion: one completion of a stream packet through the metrics handler.
//   Target: under 200 ns, no allocation.
// The spans are kept out of line (ClassifySpan, ExchangeSpan, CompletionSpan) for
// scripts/bench_callgrind.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/driver_meter.h"
#include "bench/qos_stack.h"
#include "bench/hosted_fixture.h"
#include "platform/ndis/nbl.h"
#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr UCHAR kReceiver[6] = {0x02, 0, 0, 0, 0, 0x10};

using bench_qos::RunMs;

Bytes Frame(bool ipv6) {
  Bytes f = {0x08, 0x01, 0, 0, 0x02, 0, 0, 0, 0, 0x10, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0, 0, 0, 0, 0x10, 0x20, 0};
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, uint8_t(ipv6 ? 0x86 : 0x08), uint8_t(ipv6 ? 0xDD : 0x00)};
  f.insert(f.end(), snap, snap + 8);
  if (ipv6) {
    const uint8_t ip[8] = {0x60, 0, 0, 0, 0, 72, 17, 64};
    f.insert(f.end(), ip, ip + 8);
    for (int i = 0; i < 32; i++) f.push_back(i == 15 || i == 31 ? 1 : 0);
  } else {
    const uint8_t ip[20] = {0x45, 0, 0, 92, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    f.insert(f.end(), ip, ip + 20);
  }
  const uint8_t udp[8] = {0x13, 0x88, 0x13, 0x89, 0, 72, 0, 0};  // ports 5000 -> 5001
  f.insert(f.end(), udp, udp + 8);
  f.resize(f.size() + 64, 0x5A);
  return f;
}

// A TCLAS entry on the destination port: 5001 matches the bench's packets.
TclasEntry PortEntry(bool ipv6, USHORT port, UCHAR up) {
  TclasEntry e{};
  e.userPriority = up;
  e.classifierType = 1;
  e.classifierMask = 0x10;
  e.parameters[0] = ipv6 ? 6 : 4;
  const ULONG at = ipv6 ? 35 : 11;
  e.parameters[at] = static_cast<UCHAR>(port >> 8);
  e.parameters[at + 1] = static_cast<UCHAR>(port);
  return e;
}

__attribute__((noinline)) NDIS_STATUS ClassifySpan(MacService* service, FlowContext* flow, MacEvent* event) {
  return hqosHandleTxQosClassification(service, flow, event);
}

// args: streams; 0 IPv4 / 1 IPv6.
void BM_TclasClassify(benchmark::State& state) {
  const ULONG streams = static_cast<ULONG>(state.range(0));
  const bool ipv6 = state.range(1) != 0;
  bench::RunningWlanmp6 stack;
  QosService* qos = qosOf(scGetService(stack.context->upperFp->services, kQosServiceId));
  qos->qosState = kQosStateActive;
  qos->qosStyle = kQosStyleWmm;
  qos->bssType = 1;
  hqosSubscribeConnectionEvents(qos);
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  if (prvFindOrAddSta(qos, qos->staTable, kReceiver, &sta, &isNew) != NDIS_STATUS_SUCCESS || !sta) {
    state.SkipWithError("no station record");
    return;
  }
  for (ULONG i = 0; i < streams; i++) {
    TrafficStreamRecord& ts = sta->tids[8 + i].uplinkTs;
    ts.state = TS_STATE_ACTIVE;
    ts.tspec[0] = static_cast<UCHAR>((8 + i) << 1 | 1 << 7);
    ts.tspec[1] = 6 << 3;
    ts.userPriority = 6;
    ts.tclas = static_cast<TclasEntry*>(OsAllocateMemory(sizeof(TclasEntry)));
    *ts.tclas = PortEntry(ipv6, i + 1 == streams ? 5001 : static_cast<USHORT>(6000 + i), 6);
    ts.tclasCount = 1;
    ts.tclasProcessing = 0;
  }
  qos->admittedTsCount = streams;
  const Bytes frame = Frame(ipv6);
  platform::ndis::TestNbl packet({frame});
  TxPacketInfo info{};
  ULONG length = 24;
  TxClassifyRecord record{info.headerCopy, kTxHeaderCopyBytes, &length, packet.nbl(), &info.refused, &info};
  MacEvent event{HMAC_EV_TX_QOS_CLASSIFICATION, 0, &record, sizeof(record), nullptr};
  FlowProcessor* fp = stack.context->upperFp;
  fpEnterFlow(fp);
  FlowContext* flow = cfConstruct(fp);
  std::memcpy(info.headerCopy, frame.data(), 24);
  ClassifySpan(&qos->head, flow, &event);
  const uint64_t poolBefore = platform::PoolAllocationCount();
  for (auto _ : state) {
    std::memcpy(info.headerCopy, frame.data(), 24);
    length = 24;
    info.tsid = kQosTsidNone;
    benchmark::DoNotOptimize(ClassifySpan(&qos->head, flow, &event));
  }
  const double allocs = static_cast<double>(platform::PoolAllocationCount() - poolBefore);
  if (info.tsid != 8 + streams - 1) state.SkipWithError("the packet did not find its stream");
  state.counters["pool_allocs_per_msdu"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  cfDestruct(flow);
  fpLeaveFlow(fp);
  for (ULONG i = 0; i < streams; i++) prvClearTs(&sta->tids[8 + i].uplinkTs);
}
BENCHMARK(BM_TclasClassify)->ArgNames({"streams", "ipv6"})->Args({1, 0})->Args({8, 0})->Args({1, 1})->Args({8, 1});

Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes VoiceTspec(uint8_t tsidField) {
  const uint32_t info = tsidField << 1 | 1 << 7 | 6 << 11;
  return Bytes{uint8_t(info), uint8_t(info >> 8), 0} + Le16(200) + Le16(200) + Le32(20000) + Le32(40000) + Le32(0) +
         Le32(0) + Le32(0) + Le32(64000) + Le32(64000) + Le32(64000) + Le32(0) + Le32(30000) + Le32(0) + Le16(0) +
         Le16(0);
}

struct OidCall {
  explicit OidCall(Bytes b) : buffer(std::move(b)) {
    request.buffer = buffer.data();
    request.bufferLength = static_cast<ULONG>(buffer.size());
    request.bytesWritten = &written;
    request.bytesNeeded = &needed;
    request.kind = kOidKindPrivateSet;
  }
  NDIS_STATUS Run(FlowProcessor* fp, ULONG event, const Bytes& original) {
    std::memcpy(buffer.data(), original.data(), original.size());  // the handler changes it in place
    return fpStartFlowWithEvent(fp, event, 0, &request, sizeof(request));
  }
  Bytes buffer;
  ULONG written = 0, needed = 0;
  OidEventRequest request{};
};

__attribute__((noinline)) void ExchangeSpan(FlowProcessor* fp, OidCall& addts, const Bytes& oid,
                                            sim::device::SimAdapter& device) {
  addts.Run(fp, HMAC_EV_OID_DOT11_QOS_ADDTS_REQUEST, oid);
  device.HoldInterrupts(false);
  sched::RunPending();
}

void BM_AddtsExchange(benchmark::State& state) {
  e2e::AssociatedStack stack(bench_qos::WmmOptions());
  if (const char* why = bench_qos::AssociateWmm(stack, true)) {
    state.SkipWithError(why);
    return;
  }
  FlowProcessor* fp = stack.upper();
  QosService* qos = qosOf(scGetService(fp->services, kQosServiceId));
  sim::device::SimAdapter& device = stack.host().device();
  Bytes tclas(43, 0);
  tclas[1] = 1;
  tclas[2] = 0x40;
  tclas[3] = 4;
  tclas[17] = 17;
  const Bytes oid = Bytes{3} + VoiceTspec(9) + Bytes{1} + Le32(0) + Bytes{0} + Le32(0) + tclas;
  OidCall addts(oid);
  const Bytes voice = VoiceTspec(9);
  const Bytes deltsOid = Bytes(voice.begin(), voice.begin() + 3) + Bytes{1};
  OidCall delts(deltsOid);
  // The AP's answer (WMM: status byte 0, the TSPEC element with the priority in its TSID field).
  const sim::air::Mac own = stack.own();
  const Bytes bssid(e2e::AssociatedStack::kBssid.begin(), e2e::AssociatedStack::kBssid.end());
  const Bytes answer = Bytes{0xD0, 0x00, 0x00, 0x00} + Bytes(own.begin(), own.end()) + bssid + bssid + Bytes{0x10, 0x00} + Bytes{17, 1, 3, 0, 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1} + VoiceTspec(6);
  bench::DriverMeter meter(device);
  uint64_t admitted = 0;
  auto round = [&](bool measured) {
    // The answer waits in the ring behind a held interrupt; the OID then runs first.
    device.HoldInterrupts(true);
    stack.medium().Send(stack.channel(), 0x0A, answer);
    if (measured) meter.Start();
    ExchangeSpan(fp, addts, oid, device);
    if (measured) meter.Stop();
    RunMs(1);
    if (mibOrdTblGet(qos->ordTable, kQosOrdAdmittedTsCount) == 1) admitted++;
    delts.Run(fp, HMAC_EV_OID_DOT11_QOS_DELTS_REQUEST, deltsOid);
    RunMs(1);
  };
  for (int i = 0; i < 8; i++) round(false);
  admitted = 0;
  for (auto _ : state) round(true);
  if (admitted != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a stream was not admitted");
  meter.Report(state, state.iterations(), "ADDTS OID to admission (the OID flow and the answer's DPC), per stream");
}
BENCHMARK(BM_AddtsExchange);

__attribute__((noinline)) NDIS_STATUS CompletionSpan(MacService* service, FlowContext* flow, MacEvent* event) {
  return hqosHandleTxCompleteData(service, flow, event);
}

void BM_StreamCompletion(benchmark::State& state) {
  e2e::StackOptions o;
  o.keep_records = false;
  e2e::AssociatedStack stack(o);
  if (!stack.ok() || stack.Associate() != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("association failed");
    return;
  }
  RunMs(100);
  FlowProcessor* fp = stack.upper();
  QosService* qos = qosOf(scGetService(fp->services, kQosServiceId));
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  prvFindOrAddSta(qos, qos->staTable, e2e::AssociatedStack::kBssid.data(), &sta, &isNew);
  if (!sta) {
    state.SkipWithError("no AP record");
    return;
  }
  sta->tids[9].uplinkTs.state = TS_STATE_ACTIVE;
  TxDataCompleteRecord record{};
  TxPacketInfo info{};
  info.tsid = 9;
  LARGE_INTEGER now;
  info.completionMicroseconds = static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart);
  info.arrivalMicroseconds = info.completionMicroseconds - 50000;
  KeQuerySystemTime(&now);
  info.commitTime = static_cast<ULONG64>(now.QuadPart) - 20000;
  std::memcpy(record.info, &info, kTxPacketInfoFixedBytes);
  MacEvent event{HMAC_EV_TX_DATA_COMPLETE, 0, &record, sizeof(record), nullptr};
  fpEnterFlow(fp);
  FlowContext* flow = cfConstruct(fp);
  const uint64_t poolBefore = platform::PoolAllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(CompletionSpan(&qos->head, flow, &event));
  const double allocs = static_cast<double>(platform::PoolAllocationCount() - poolBefore);
  if (sta->tids[9].uplinkTs.metrics.packetCount == 0) state.SkipWithError("the completion was not counted");
  state.counters["pool_allocs_per_completion"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  cfDestruct(flow);
  fpLeaveFlow(fp);
}
BENCHMARK(BM_StreamCompletion);

}  // namespace

BENCHMARK_MAIN();
