// The receive road per MPDU to the upper MAC's receive entry: 1,500-byte 0xC1 MPDUs from a
// known station (lent, or copied when the buffer is copy-required) and MSDUs of three
// fragments, on a lower MAC built over the simulated adapter. The upper stand-in frees
// every MSDU at once.
//
// BM_ReceiveMpdu, BM_ReceiveThreeFragmentMsdu: from the receive-complete upcall on, the
// notifications injected.
// BM_AirMpdu, BM_AirThreeFragmentMsdu: over the air, associated through the connection
// service. The AP airs each frame, the microcode's receive model hears it and writes it
// into the receive ring with the interrupt held; the driver's span is the interrupt, the
// DPC's ring walk and the receive service up to the indication and the buffer's return,
// for one frame or for 16 (several to a buffer) per interrupt.
// The airing and encoding are reported apart as air_ns (with model_ns, the model's
// register and DMA entries within the driver's span).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/framework/packet.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "sim/air/medium.h"
#include "sim/air/rx_source.h"
#include "sim/air/sender.h"
#include "tools/wlansim/connect.h"
#include "win_driver/framework/memory.h"

#include "tools/wlansim/upper_standin.h"

namespace {

uint64_t g_indicated = 0;

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<MiniportAdapterContext*>(c)->alon; }

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

const sim::air::Mac kAp = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

// A lower MAC on a CalvexB adapter for the length of one benchmark.
class LowerMac {
 public:
  LowerMac() {
    sched::Reset();
    platform::ndis::SetBusAddressBase(0x10000000ull);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
    mmacAlSetAdapterAccess(&access);
    nic_ = std::make_unique<sim::ucode::SimNic>(sim::device::Family::CalvexB);
    platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    context_.adapterHandle = adapter_.handle();
    platform::ndis::ResourceList resources(adapter_.handle());
    ok_ = mmacAlMpInitialize(&context_, config_, resources.get()) == NDIS_STATUS_SUCCESS;
  }
  ~LowerMac() {
    if (ok_) {
      mmacAlMpHalt(context_.lowerFp);
      mmacAlMpCleanup(context_.lowerFp);
      mmacAlMpDestroy(context_.lowerFp);
    }
    NdisCloseConfiguration(config_);
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    nic_.reset();
    sched::RunPending();
    dbgLogRelease();
  }
  bool ok() const { return ok_; }
  FlowProcessor* fp() { return context_.lowerFp; }
  sim::device::SimAdapter& device() { return nic_->device; }
  sim::ucode::SimNic& nic() { return *nic_; }

 private:
  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> nic_;
  NDIS_HANDLE config_ = nullptr;
  MiniportAdapterContext context_;
  bool ok_ = false;
};

// Takes the lower MAC as associated with the AP and returns the station's own address.
sim::air::Mac Associate(FlowProcessor* fp) {
  Mib* mib = fp->mib;
  sim::air::Mac own{};
  mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, own.data());
  RxOnParams r{};
  std::memcpy(r.bssid, kAp.data(), 6);
  r.deviceType = 3;
  r.filterFlags = 0x24;
  mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON_SENT, sizeof(r), &r);
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "bench");
  UCHAR isNew = 0, index = 0;
  void* record = nullptr;
  mibStaTblAdd(mib->staTable, kAp.data(), 0, 0, &isNew, &record, &index);
  imibReleaseTblLock(mib, &request, 1, "bench");
  return own;
}

std::vector<uint8_t> Packet(uint8_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p = {id, 0, 0, 0x80};
  sim::air::Append(p, payload);
  return p;
}

void Deliver(FlowProcessor* fp, std::vector<uint8_t>& packet, bool copyRequired) {
  AlonRxIndication ind{};
  ind.returnNow = copyRequired ? 1 : 0;
  ind.packet = packet.data();
  ind.packetLength = static_cast<ULONG>(packet.size());
  mmacAlCbReceiveComplete(fp, &ind);
}

// Writes the sequence control of the MPDU at `at` in the packet.
void Sequence(std::vector<uint8_t>& packet, size_t at, uint16_t sequence, uint8_t fragment) {
  const uint16_t sc = static_cast<uint16_t>((sequence & 0xFFF) << 4 | fragment);
  packet[at + 22] = static_cast<uint8_t>(sc);
  packet[at + 23] = static_cast<uint8_t>(sc >> 8);
}

void BM_ReceiveMpdu(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  const bool copyRequired = state.range(0) != 0;
  const sim::air::Mac own = Associate(mac.fp());
  sim::air::Frame80211 f;
  f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
  f.addr1 = own;
  f.addr2 = kAp;
  f.addr3 = kAp;
  f.body = sim::air::SnapBody(0x0800, 1500 - 32);
  const sim::air::Reception rx;
  std::vector<uint8_t> phy = Packet(0xC0, sim::air::RxPhy(3, rx));
  std::vector<uint8_t> mpdu = Packet(0xC1, sim::air::RxMpdu(sim::air::Build(f), rx.status));
  Deliver(mac.fp(), phy, copyRequired);
  uint16_t sequence = 0;
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    Sequence(mpdu, 8, sequence++, 0);
    Deliver(mac.fp(), mpdu, copyRequired);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), copyRequired ? "driver: 0xC1 MPDU to indication, copied" : "driver: 0xC1 MPDU to indication, lent");
}
BENCHMARK(BM_ReceiveMpdu)->Arg(0)->Arg(1);

void BM_ReceiveThreeFragmentMsdu(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  const sim::air::Mac own = Associate(mac.fp());
  const sim::air::Reception rx;
  std::vector<uint8_t> phy = Packet(0xC0, sim::air::RxPhy(3, rx));
  std::vector<std::vector<uint8_t>> fragments;
  for (int i = 0; i < 3; i++) {
    sim::air::Frame80211 f;
    f.frameControl = sim::air::kFcData | sim::air::kFcFromDs | (i < 2 ? sim::air::kFcMoreFragments : 0);
    f.addr1 = own;
    f.addr2 = kAp;
    f.addr3 = kAp;
    f.body.assign(500, static_cast<uint8_t>(i));
    fragments.push_back(Packet(0xC1, sim::air::RxMpdu(sim::air::Build(f), rx.status)));
  }
  Deliver(mac.fp(), phy, false);
  uint16_t sequence = 0;
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    for (uint8_t i = 0; i < 3; i++) {
      Sequence(fragments[i], 8, sequence, i);
      Deliver(mac.fp(), fragments[i], false);
    }
    sequence++;
  }
  meter.Stop();
  meter.Report(state, state.iterations() * 3, "driver: fragment MPDU to indication (3 per MSDU)");
}
BENCHMARK(BM_ReceiveThreeFragmentMsdu);

// The lower MAC associated with the AP through the connection service, the model listening.
class AirRun {
 public:
  explicit AirRun(LowerMac& mac) : mac_(mac) {
    for (int ms = 0; ms < 200; ms++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
    mibOrdVarLenTblGetLocked(mac.fp()->mib, MIB_VL_MAC_ADDRESS, 6, own_.data());
    ok_ = ConnectToAccessPoint(mac.fp(), &channel_) == NDIS_STATUS_SUCCESS;
    mac.nic().receiver.Attach(&medium_);
    ap_ = std::make_unique<sim::air::Sender>(medium_, kAp, channel_);
    g_indicated = 0;
    wlansim::SetReceiveObserver([](const MacPacket&) { g_indicated++; });
  }
  ~AirRun() {
    wlansim::SetReceiveObserver(nullptr);
    mac_.nic().receiver.Attach(nullptr);
  }
  bool ok() const { return ok_; }
  sim::air::Sender& ap() { return *ap_; }
  sim::air::Frame80211 Data(size_t body) const {
    sim::air::Frame80211 f;
    f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
    f.addr1 = own_;
    f.addr3 = kAp;
    f.body = sim::air::SnapBody(0x0800, body);
    return f;
  }
  // Every buffer arrives copy-required, as when the upper MAC holds the lent ones.
  void PressRing() {
    RingIndex* ring = mac_.fp()->alon->rxQueue->ring;
    ring->lowWaterMark = ring->size + 1;
  }

 private:
  LowerMac& mac_;
  sim::air::Medium medium_;
  std::unique_ptr<sim::air::Sender> ap_;
  sim::air::Mac own_{};
  uint16_t channel_ = 0;
  bool ok_ = false;
};

// The driver's span: the held interrupt taken and its DPC run. Kept out of line so that a
// profiler can collect this span alone (callgrind --toggle-collect).
__attribute__((noinline)) void DriverSpan(LowerMac& mac) {
  mac.device().HoldInterrupts(false);
  sched::RunPending();
}

// Airs what `air` sends with the interrupt held (timed as the model's), then lets the
// driver take the interrupt and run its DPC (the driver's span).
template <typename Air>
void AirThenDispatch(LowerMac& mac, bench::DriverMeter& meter, uint64_t& airTicks, Air&& air) {
  mac.device().HoldInterrupts(true);
  const uint64_t t0 = sim::device::ModelTick();
  air();
  airTicks += sim::device::ModelTick() - t0;
  meter.Start();
  DriverSpan(mac);
  meter.Stop();
}

void BM_AirMpdu(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  AirRun run(mac);
  if (!run.ok()) {
    state.SkipWithError("association failed");
    return;
  }
  const bool copyRequired = state.range(0) != 0;
  const int64_t perInterrupt = state.range(1);
  if (copyRequired) run.PressRing();
  const sim::air::Frame80211 f = run.Data(1500 - 32);
  bench::DriverMeter meter(mac.device());
  uint64_t airTicks = 0;
  for (auto _ : state)
    AirThenDispatch(mac, meter, airTicks, [&] {
      mac.nic().receiver.Burst([&] {
        for (int64_t i = 0; i < perInterrupt; i++) run.ap().Send(f);
      });
    });
  const uint64_t items = state.iterations() * static_cast<uint64_t>(perInterrupt);
  if (g_indicated != items) state.SkipWithError("an MPDU was not indicated");
  meter.Report(state, items, copyRequired ? "air: 0xC1 MPDU to indication, copied" : "air: 0xC1 MPDU to indication, lent");
  state.counters["air_ns"] = static_cast<double>(sim::device::ModelTicksToNs(airTicks)) / static_cast<double>(items);
}
BENCHMARK(BM_AirMpdu)->ArgNames({"copied", "per_irq"})->Args({0, 1})->Args({0, 16})->Args({1, 1})->Args({1, 16});

void BM_AirThreeFragmentMsdu(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  AirRun run(mac);
  if (!run.ok()) {
    state.SkipWithError("association failed");
    return;
  }
  const sim::air::Frame80211 f = run.Data(1500 - 8);
  bench::DriverMeter meter(mac.device());
  uint64_t airTicks = 0;
  for (auto _ : state) AirThenDispatch(mac, meter, airTicks, [&] { run.ap().SendFragments(f, 500); });
  if (g_indicated != static_cast<uint64_t>(state.iterations())) state.SkipWithError("an MSDU was not indicated");
  const uint64_t items = state.iterations() * 3;
  meter.Report(state, items, "air: fragment MPDU to indication (3 per MSDU)");
  state.counters["air_ns"] = static_cast<double>(sim::device::ModelTicksToNs(airTicks)) / static_cast<double>(items);
}
BENCHMARK(BM_AirThreeFragmentMsdu);

}  // namespace

BENCHMARK_MAIN();
