// The send road of the older generations per MSDU: arrays of 8 and 64 QoS data MSDUs from
// mmacAlMpSendPackets through the access-category rings to a simulated Brisel or Tolvar
// adapter, which delivers each at once, and their completions back to the upper stand-in;
// one HT access point in the station table; A-MSDU off and on. The driver's CPU time and
// the pool allocations are per MSDU; building the MSDUs is outside the measured span.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/ndis/nbl.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace {
size_t g_completed = 0;
}  // namespace

NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket* packet, ULONG) {
  (void)packet;
  g_completed++;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue* packets) {
  for (MacPacketLinks* l = packets ? packets->first : nullptr; l; l = l->next) {
    auto* p = reinterpret_cast<MacPacket*>(l);
    if (p->freeAtOnce) *p->freeAtOnce = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mac_queue_bench: %s\n", what);
  std::abort();
}

FlowProcessor g_upper{};
const UCHAR kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kTxResponseId = 0x1C;
constexpr uint8_t kStatisticsId = 0x9D;

Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext*) { return &g_upper; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

// Link quality is not built: on MAC type 0 this stand-in answers the rate selection with
// the words a real road gives an OFDM 54 Mbit/s station (response and protection at
// 6 Mbit/s), as the station rate record gives them on type 1.
constexpr ULONG kLinkQualityServiceId = 9;
NDIS_STATUS OnRateSelection(MacService* service, FlowContext*, MacEvent* event) {
  if (mibOrdTblGet(service->fp->mib->ordTable, MIB_MAC_TYPE) != 0) return NDIS_STATUS_SUCCESS;
  auto* d = event->length >= sizeof(MmacFragDesc*) ? *static_cast<MmacFragDesc**>(event->data) : nullptr;
  if (!d) return STATUS_UNSUCCESSFUL;
  d->rateWordCopy = d->params.rateWord = 3;
  d->responseRateCode = 13;
  d->protectionRateWord = 13;
  return NDIS_STATUS_SUCCESS;
}

// One data MSDU to the AP as the upper transmit service hands it down.
struct Msdu {
  MacTxPacketBlock block{};
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  std::vector<uint8_t> sg;
  NDIS_HANDLE adapter = nullptr;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
  ULONG length = 0;
  Msdu(NDIS_HANDLE a, ULONG body) : adapter(a) {
    std::vector<uint8_t> frame(26 + 8 + body, 0x5A);
    frame[0] = 0x88;
    frame[1] = 0x01;
    std::memcpy(&frame[4], kAp, 6);
    std::memcpy(&frame[10], kOwn, 6);
    std::memcpy(&frame[16], kAp, 6);
    frame[22] = frame[23] = frame[24] = frame[25] = 0;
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
    i.payloadLength = body;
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

struct Stack {
  Stack(sim::device::Family family, bool amsdu) : nic(family) {
    // Once: the four stacks share the scheduler, and a reset would drop the timers of
    // those built before.
    static const bool reset = (sched::Reset(), true);
    (void)reset;
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
    mmacAlSetAdapterAccess(&access);
    context.adapterHandle = adapter.handle();
    adapter.config().SetInt("AMSDUEnabled", amsdu ? 1 : 0);
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    config = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    if (mmacAlMpInitialize(&context, config, resources.get()) != NDIS_STATUS_SUCCESS) Fail("the lower MAC did not build");
    Run(200);
    Mib* mib = context.lowerFp->mib;
    if (emRegisterHandlerForEvent(context.lowerFp->eventManager, MMAC_EV_TX_RATE_SELECTION, kLinkQualityServiceId,
                                  OnRateSelection) != NDIS_STATUS_SUCCESS)
      Fail("no rate selection");
    RxOnParams r{};
    std::memcpy(r.bssid, kAp, 6);
    std::memcpy(r.nodeAddress, kOwn, 6);
    r.deviceType = 3;
    r.rxChainWord = 0x1402;  // chain A, one stream
    r.ofdmBasicRates = 1;
    r.cckBasicRates = 1;
    r.associationId = 5;
    r.flags = 1;  // 2.4 GHz
    r.filterFlags = 0x24;
    r.channel = 6;
    mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON_SENT, sizeof(r), &r);
    // An associated RXON opens the transmit service's data gate.
    if (fpStartFlowWithEvent(context.lowerFp, MMAC_EV_RXON_CMD_SENT, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
      Fail("the RXON event did not run");
    Run(5);
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "bench");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    void* field = nullptr;
    mibStaTblAddAP(mib->staTable, kAp, 1, 0, &isNew, &record, &index);
    if (record && mibStaTblGetFld(mib->staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
      *static_cast<StationRateRecord*>(field) = {0, 0, 3, 13};
    void* info = nullptr;
    if (record && mibStaTblGetFld(mib->staTable, 0, record, &info) == NDIS_STATUS_SUCCESS && info)
      static_cast<MmacStationInfo*>(info)->htFlag = 1;
    imibReleaseTblLock(mib, &request, 1, "bench");
    if (!field) Fail("no rate record for the AP");
  }
  static void Run(int ms) {
    for (int i = 0; i < ms; i++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
  }
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
  NDIS_HANDLE config = nullptr;
};

// range(0): family (0 Brisel, 1 Tolvar); range(1): A-MSDU; range(2): MSDUs per array.
void BM_AcSendAndComplete(benchmark::State& state) {
  const auto family = state.range(0) == 0 ? sim::device::Family::Brisel : sim::device::Family::Tolvar;
  const bool amsdu = state.range(1) != 0;
  static Stack* stacks[2][2] = {};
  Stack*& stack = stacks[state.range(0)][amsdu ? 1 : 0];
  if (!stack) stack = new Stack(family, amsdu);
  const ULONG count = static_cast<ULONG>(state.range(2));
  FlowProcessor* fp = stack->context.lowerFp;
  bench::DriverMeter meter(stack->nic.device);
  uint64_t msdus = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Msdu>> batch;
    PacketQueue queue{};
    for (ULONG i = 0; i < count; i++) {
      batch.push_back(std::make_unique<Msdu>(stack->adapter.handle(), 200));
      if (packetQueuePushBack(&queue, &batch.back()->block.head) != NDIS_STATUS_SUCCESS) Fail("queue");
    }
    g_completed = 0;
    meter.Start();
    mmacAlMpSendPackets(fp, &queue, count);
    for (int ms = 0; ms < 1000 && g_completed < count; ms++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    meter.Stop();
    if (g_completed != count) {
      std::fprintf(stderr, "mac_queue_bench: %zu of %u MSDUs completed by virtual time %lld\n", g_completed,
                   static_cast<unsigned>(count), static_cast<long long>(sched::Now()));
      Fail("an MSDU did not complete");
    }
    msdus += count;
  }
  meter.Report(state, msdus, "send and completion per MSDU");
}
BENCHMARK(BM_AcSendAndComplete)
    ->ArgNames({"tolvar", "amsdu", "msdus"})
    ->ArgsProduct({{0, 1}, {0, 1}, {8, 64}});

}  // namespace

BENCHMARK_MAIN();
