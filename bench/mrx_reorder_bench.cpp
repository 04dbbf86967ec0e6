// The reorder buffer of a recipient agreement on the receive road, per MPDU: A-MPDUs of
// 64 MPDUs (one 0xC0, then a 0xC1 per MPDU) under a window-64 agreement, in sequence or
// shuffled inside the window, from the receive-complete upcall to the upper MAC's receive
// entry. Beside the same MPDUs without an agreement (mrx_bench), the difference is the
// reorder buffer's cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

// The upper MAC is not measured here.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue* packets) {
  for (MacPacketLinks* l = packets ? packets->first : nullptr; l; l = l->next) {
    auto* p = reinterpret_cast<MacPacket*>(l);
    if (p->freeAtOnce) *p->freeAtOnce = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {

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

void BM_ReceiveAggregateUnderAgreement(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  const bool shuffled = state.range(0) != 0;
  const sim::air::Mac own = Associate(mac.fp());
  constexpr UCHAR kTid = 0;
  AddbaRequestParams request{static_cast<USHORT>(64 << 6 | kTid << 2 | 2), 0, 0, {}};
  std::memcpy(request.peer, kAp.data(), 6);
  ULONG read = 0, needed = 0;
  if (mmacAlMpSetInformation(mac.fp(), MMAC_CMD_ADDBA_REQUEST, &request, sizeof(request), &read, &needed) !=
      NDIS_STATUS_SUCCESS) {
    state.SkipWithError("agreement refused");
    return;
  }
  sim::air::Frame80211 f;
  f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
  f.qos = true;
  f.tid = kTid;
  f.addr1 = own;
  f.addr2 = kAp;
  f.addr3 = kAp;
  f.body = sim::air::SnapBody(0x0800, 1500 - 34);
  sim::air::Reception rx;
  rx.aggregated = true;
  rx.ht = true;
  std::vector<uint8_t> phy = Packet(0xC0, sim::air::RxPhy(3, rx));
  std::vector<uint8_t> mpdu = Packet(0xC1, sim::air::RxMpdu(sim::air::Build(f), rx.status));
  std::vector<uint16_t> order(64);
  std::mt19937 random(1);
  uint16_t base = 0;
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    for (int i = 0; i < 64; i++) order[i] = static_cast<uint16_t>(base + i);
    if (shuffled) std::shuffle(order.begin(), order.end(), random);
    Deliver(mac.fp(), phy, false);
    for (uint16_t q : order) {
      Sequence(mpdu, 8, q, 0);
      Deliver(mac.fp(), mpdu, false);
    }
    base = static_cast<uint16_t>((base + 64) & 0xFFF);
  }
  meter.Stop();
  meter.Report(state, state.iterations() * 64,
               shuffled ? "driver: A-MPDU member to indication, shuffled in a window of 64"
                        : "driver: A-MPDU member to indication, in order, window 64");
}
BENCHMARK(BM_ReceiveAggregateUnderAgreement)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
