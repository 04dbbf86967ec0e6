// A block-ack session's A-MPDU exchange on the air: 64 QoS MSDUs of the session's TID
// from mmacAlMpSendPackets through the block-ack scheduler (numbering, commit) to the
// session's aggregation queue, which the microcode's A-MPDU model sends as one A-MPDU of
// 64 to the access point (its reorder window releasing each MPDU), answers with the
// aggregate transmit response and the block-ack report (0xC5), and back through the
// in-order completion to the upper side. Building the MSDUs is outside the measured span.
// Figures: the driver's CPU per MPDU, the pool allocations per A-MPDU (the hardware layer
// delivers an aggregate's completions from its per-queue scratch array) and the air's
// throughput (MPDUs and payload per second of the whole simulation: the model spends no
// air time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "win_driver/lower_mac/link_quality/tlc.h"
#include "bench/driver_meter.h"
#include "platform/ndis/nbl.h"
#include "sim/ucode/ampdu_model.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

#include "bench/lower_mac_fixture.h"

namespace {

using bench_lower::kAp;
using bench_lower::LowerMac;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mampdu_bench: %s\n", what);
  std::abort();
}

constexpr UCHAR kTid = 0;
constexpr ULONG kMpdus = 64;
constexpr ULONG kBody = 1500;

void Run(int ms) {
  for (int i = 0; i < ms; i++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
}

// One QoS data MSDU of the TID to the AP as the upper transmit service hands it down.
struct Msdu {
  MacTxPacketBlock block{};
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  std::vector<uint8_t> sg;
  NDIS_HANDLE adapter = nullptr;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
  ULONG length = 0;
  Msdu(NDIS_HANDLE a, const sim::air::Mac& own) : adapter(a) {
    std::vector<uint8_t> frame(26 + 8 + kBody, 0x5A);
    frame[0] = 0x88;
    frame[1] = 0x01;
    std::memcpy(&frame[4], kAp.data(), 6);
    std::memcpy(&frame[10], own.data(), 6);
    std::memcpy(&frame[16], kAp.data(), 6);
    frame[22] = frame[23] = 0;
    frame[24] = kTid;
    frame[25] = 0;
    const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(&frame[26], llc, 8);
    length = static_cast<ULONG>(frame.size());
    NdisMAllocateSharedMemory(adapter, length, FALSE, &va, &pa);
    std::memcpy(va, frame.data(), frame.size());
    nbl = std::make_unique<platform::ndis::TestNbl>(std::vector<std::vector<uint8_t>>{frame});
    sg.assign(sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT), 0);
    auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(sg.data());
    list->NumberOfElements = 1;
    list->Elements[0].Address.QuadPart = pa.QuadPart;
    list->Elements[0].Length = length;
    MacTxPacketBlock& b = block;
    b.head.kind = kMacPacketKindNdis;
    b.head.frameCarrier = nbl->nbl();
    b.head.info = &b.info;
    b.head.sgRecord = &b.sg;
    b.sg.list = list;
    b.sg.netBufferList = static_cast<PNET_BUFFER_LIST>(nbl->nbl());
    b.sg.bufferSize = kMacPacketSgBufferBytes;
    b.sg.buffer = b.sgBuffer;
    TxPacketInfo& i = b.info;
    i.size = kTxPacketInfoSize;
    i.payloadOffset = 34;
    i.payloadLength = kBody;
    i.headerCopyCapacity = kTxHeaderCopyBytes;
    i.headerCopyLength = 34;
    std::memcpy(i.headerCopy, frame.data(), 34);
    i.lifetime = 0xFFFFFFFF;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    i.arrivalTime = static_cast<ULONG64>(now.QuadPart);
  }
  ~Msdu() {
    if (va) NdisMFreeSharedMemory(adapter, length, FALSE, va, pa);
  }
  Msdu(const Msdu&) = delete;
  Msdu& operator=(const Msdu&) = delete;
};

// The AP as the associated access point (its record with a rate), the data gate open,
// and a session of window 64 negotiated as the link-quality and QoS services do it.
TidContext* StartSession(LowerMac& mac, sim::air::Mac* own) {
  FlowProcessor* fp = mac.fp();
  Mib* mib = fp->mib;
  mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, own->data());
  RxOnParams r{};
  std::memcpy(r.bssid, kAp.data(), 6);
  std::memcpy(r.nodeAddress, own->data(), 6);
  r.deviceType = 3;
  r.rxChainWord = 0x1402;
  r.ofdmBasicRates = 1;
  r.cckBasicRates = 1;
  r.associationId = 5;
  r.flags = 1;
  r.filterFlags = 0x24;
  r.channel = 6;
  mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON_SENT, sizeof(r), &r);
  if (fpStartFlowWithEvent(fp, MMAC_EV_RXON_CMD_SENT, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) Fail("RXON event");
  Run(5);
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "bench");
  UCHAR isNew = 0, index = 0;
  void* record = nullptr;
  void* field = nullptr;
  mibStaTblAddAP(mib->staTable, kAp.data(), 1, 0, &isNew, &record, &index);
  if (record && mibStaTblGetFld(mib->staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
    *mLinkQualCommitRecord(field) = {0, 0, 3, 13};
  imibReleaseTblLock(mib, &request, 1, "bench");
  if (!field) Fail("no rate record for the AP");
  UCHAR ht[12] = {};
  ht[0] = static_cast<UCHAR>(kTid << 2);
  std::memcpy(ht + 6, kAp.data(), 6);
  fpStartFlowWithEvent(fp, MMAC_EV_HT_ADDBA, 0, ht, sizeof(ht));
  Run(2);
  record = nullptr;
  field = nullptr;
  if (mibStaTblGet(mib->staTable, kAp.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
      mibStaTblGetFld(mib->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field)
    Fail("no station");
  TidContext* c = &static_cast<StationTxField*>(field)->tid[kTid];
  UCHAR response[kAddbaResponseBytes] = {};
  const USHORT ps = static_cast<USHORT>(64 << 6 | kTid << 2 | 2);
  std::memcpy(response + 2, &ps, 2);
  response[6] = c->dialogToken;
  std::memcpy(response + 7, kAp.data(), 6);
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(fp, MMAC_CMD_ADDBA_RESPONSE, response, sizeof(response), &read, &needed);
  Run(2);
  if (c->state != TID_STATE_HT_BACK || !c->baResource) Fail("the session did not start");
  return c;
}

// The driver's span: the batch handed down and the clock run until it completed. Kept
// out of line so that a profiler can collect this span alone (callgrind --toggle-collect).
__attribute__((noinline)) void ExchangeSpan(FlowProcessor* fp, PacketQueue* queue, Mib* mib, ULONG64 done) {
  mmacAlMpSendPackets(fp, queue, kMpdus);
  for (int step = 0; step < 1000 && mibOrdTblGet(mib->ordTable, MIB_TX_SUCCESS_COUNT) - done < kMpdus; step++) {
    sched::AdvanceUs(10);
    sched::RunPending();
  }
}

void BM_AmpduExchange64(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  Run(200);
  sim::air::Mac own{};
  TidContext* context = StartSession(mac, &own);
  sim::ucode::AmpduModel::Config config;
  std::memcpy(config.peer.data(), kAp.data(), 6);
  config.tid = kTid;
  sim::ucode::AmpduModel model(config);
  mac.nic().dma.SetAggregateResponder([&model](uint16_t q, const std::vector<sim::device::TxDma::Frame>& frames) {
    return model.Answer(q, frames);
  });
  Mib* mib = mac.fp()->mib;
  bench::DriverMeter meter(mac.device());
  uint64_t mpdus = 0, pool = 0;
  const uint32_t firstAggregate = model.Aggregates();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Msdu>> batch;
    PacketQueue queue{};
    for (ULONG i = 0; i < kMpdus; i++) {
      batch.push_back(std::make_unique<Msdu>(mac.adapterHandle(), own));
      if (packetQueuePushBack(&queue, &batch.back()->block.head) != NDIS_STATUS_SUCCESS) Fail("queue");
    }
    const ULONG64 done = mibOrdTblGet(mib->ordTable, MIB_TX_SUCCESS_COUNT);
    const uint64_t poolBefore = platform::PoolAllocationCount();
    meter.Start();
    ExchangeSpan(mac.fp(), &queue, mib, done);
    meter.Stop();
    pool += platform::PoolAllocationCount() - poolBefore;
    if (mibOrdTblGet(mib->ordTable, MIB_TX_SUCCESS_COUNT) - done != kMpdus) Fail("an MPDU did not complete");
    mpdus += kMpdus;
  }
  meter.Report(state, mpdus, "driver: one MPDU of a 64-MPDU A-MPDU, send to completion");
  const double aggregates = static_cast<double>(model.Aggregates() - firstAggregate);
  state.counters["mpdus_per_ampdu"] = aggregates ? static_cast<double>(mpdus) / aggregates : 0.0;
  state.counters["pool_per_ampdu"] = aggregates ? static_cast<double>(pool) / aggregates : 0.0;
  // The model spends no air time: the air's throughput is what the whole simulation
  // (driver, device, microcode model and recipient) carries per second of CPU.
  state.counters["air_payload_Mbps"] =
      benchmark::Counter(static_cast<double>(mpdus) * (8 + kBody) * 8 / 1e6, benchmark::Counter::kIsRate);
  if (model.Released().size() != mpdus) state.SkipWithError("the access point did not receive each MPDU once");
  if (context->state != TID_STATE_HT_BACK) state.SkipWithError("the session ended");
  mac.nic().dma.SetAggregateResponder(nullptr);
}
BENCHMARK(BM_AmpduExchange64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
