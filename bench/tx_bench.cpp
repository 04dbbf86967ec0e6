// Transmit path per fragment: describing a fragment whose payload comes as a scatter-gather
// list of 1, 3 or 19 elements (descriptor, byte count, map), with its completion; and the
// whole loop through the simulated adapter (write pointer, device DMA, transmit response
// through the receive ring, ISR and DPC, completion).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/txq_queue.h"

namespace {

struct Binding {
  Alon* alon = nullptr;
};

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<Binding*>(c)->alon; }

NDIS_STATUS Notification(PVOID, UCHAR*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Receive(PVOID, AlonRxIndication*) { return NDIS_STATUS_SUCCESS; }

uint64_t g_completions = 0;
NDIS_STATUS Completed(PVOID, const TxReply*, PVOID*) {
  g_completions++;
  return NDIS_STATUS_SUCCESS;
}

// A Calvex adapter brought up, with data queue 0 in the scheduler's hands.
struct Bench {
  explicit Bench(ULONG elements) : nic(sim::device::Family::CalvexA) {
    sched::Reset();
    platform::ndis::SetBusAddressBase(0x10000000);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    NDIS_HANDLE config = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    AlonUpcalls up{};
    up.context = &binding;
    up.notification = Notification;
    up.receiveComplete = Receive;
    if (alonInitialize(&alon, adapter.handle(), &binding, config, resources.get(), &up) != STATUS_SUCCESS) abort();
    NdisCloseConfiguration(config);
    binding.alon = alon;
    if (alonNicConfig(alon, 0, 0x14) != STATUS_SUCCESS) abort();
    TxQueueConfig c{};
    c.window = 64;
    c.frameLimit = 64;
    c.schedulerMode = 1;
    c.active = 1;
    alonQueueConfig(alon, 0, &c);
    queue = tfdQueueMgrGetQueue(alon->txQueueManager, 0);

    // The payload: `elements` pieces of 1,500 / elements bytes in one shared block.
    const ULONG each = 1500 / elements;
    NdisMAllocateSharedMemory(adapter.handle(), 4096, FALSE, &payload_va, &payload_pa);
    sg_storage.assign(sizeof(SCATTER_GATHER_LIST) + elements * sizeof(SCATTER_GATHER_ELEMENT), 0);
    auto* sg = reinterpret_cast<SCATTER_GATHER_LIST*>(sg_storage.data());
    sg->NumberOfElements = elements;
    for (ULONG i = 0; i < elements; i++) {
      sg->Elements[i].Address.QuadPart = payload_pa.QuadPart + i * each;
      sg->Elements[i].Length = each;
    }
    sgRecord.list = sg;
    packet.sgRecord = &sgRecord;
    fragment.commandLength = 56 + 26;
    fragment.packet = &packet;
    fragment.payloadLength = static_cast<USHORT>(each * elements);
    fragment.byteCount = static_cast<USHORT>(fragment.payloadLength + 26);
    fragment.mode = 0;
  }
  ~Bench() {
    alonNicConfig(alon, 3, 0x48);
    alonHalt(alon);
    sched::RunPending();
    NdisMFreeSharedMemory(adapter.handle(), 4096, FALSE, payload_va, payload_pa);
    platform::ndis::AttachDevice(adapter.handle(), nullptr);
    dbgLogRelease();
  }

  sim::ucode::SimNic nic;
  platform::ndis::Adapter adapter;
  Binding binding;
  Alon* alon = nullptr;
  TxQueue* queue = nullptr;
  PVOID payload_va = nullptr;
  NDIS_PHYSICAL_ADDRESS payload_pa{};
  std::vector<uint8_t> sg_storage;
  MacPacket packet{};
  MacPacketSgRecord sgRecord{};
  MmacFragDesc fragment{};
};

// Describe the fragment (no write-pointer update) and complete it at once with a reply
// header as the device would send it.
void BM_SendFragment(benchmark::State& state) {
  Bench b(static_cast<ULONG>(state.range(0)));
  b.fragment.sessionMark = 0;
  UCHAR reply[8] = {8, 0, 0, 0, kTxCommandIdFragment, 0, 0, 0};
  bench::DriverMeter meter(b.nic.device);
  meter.Start();
  for (auto _ : state) {
    const UCHAR slot = static_cast<UCHAR>(b.queue->ring->writeIndex % b.queue->window);
    if (tfdQueueSendFragment(b.queue, &b.fragment, nullptr, Completed) != STATUS_SUCCESS) abort();
    reply[6] = slot;
    tfdQueueSendComplete(b.queue, reply + 4, sizeof(reply) - 4, nullptr);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: describe and complete");
}
BENCHMARK(BM_SendFragment)->Arg(1)->Arg(3)->Arg(19);

// The whole loop: every fragment rings the write pointer; every 32 fragments the clock runs
// until the device has answered them all through the receive ring.
void BM_LoopbackFragment(benchmark::State& state) {
  Bench b(static_cast<ULONG>(state.range(0)));
  b.fragment.sessionMark = 1;
  g_completions = 0;
  uint64_t sent = 0;
  bench::DriverMeter meter(b.nic.device);
  meter.Start();
  for (auto _ : state) {
    if (alonSendFragment(b.alon, 0, &b.fragment, nullptr, Completed) != STATUS_SUCCESS) abort();
    if (++sent % 32 == 0)
      while (g_completions < sent) {
        sched::AdvanceUs(50);
        sched::RunPending();
      }
  }
  while (g_completions < sent) {
    sched::AdvanceUs(50);
    sched::RunPending();
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "whole path: driver + model DMA and response");
}
BENCHMARK(BM_LoopbackFragment)->Arg(1)->Arg(3)->Arg(19);

}  // namespace

BENCHMARK_MAIN();
