// The firmware's compressed block-ack report (0xC5) of a transmit session with 252 MPDUs
// outstanding, from the hardware layer's sequence-report upcall to the completion events:
// each report acknowledges through its bitmap and moves the window by one, completing the
// oldest MPDU (which the next iteration commits again at the tail, as a fixture: the
// transmit road of block-ack MPDUs is not built).
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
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
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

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

void BM_FirmwareReportAt252Outstanding(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  Associate(mac.fp());
  constexpr UCHAR kTid = 0;
  UCHAR ht[12] = {};
  std::memcpy(ht + 6, kAp.data(), 6);
  fpStartFlowWithEvent(mac.fp(), MMAC_EV_HT_ADDBA, 0, ht, sizeof(ht));
  UCHAR response[kAddbaResponseBytes] = {};
  const USHORT ps = static_cast<USHORT>(64 << 6 | kTid << 2 | 2);
  std::memcpy(response + 2, &ps, 2);
  response[6] = 1;
  std::memcpy(response + 7, kAp.data(), 6);
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(mac.fp(), MMAC_CMD_ADDBA_RESPONSE, response, sizeof(response), &read, &needed);
  Mib* mib = mac.fp()->mib;
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGet(mib->staTable, kAp.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
      mibStaTblGetFld(mib->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("no station");
    return;
  }
  TidContext* context = &static_cast<StationTxField*>(field)->tid[kTid];
  auto* resource = static_cast<HTBackResourceContext*>(context->baResource);
  if (context->state != TID_STATE_HT_BACK || !resource) {
    state.SkipWithError("no session");
    return;
  }
  SchedAckScheduler& a = resource->scheduler;
  constexpr int kOutstanding = 252;
  std::vector<TxPacketInfo> infos(kOutstanding);
  std::vector<MacPacket> packets(kOutstanding);
  std::deque<int> order;  // slots in commit order: the front completes next
  USHORT next = 0;
  auto commit = [&](int i) {
    TxPacketInfo& info = infos[i];
    info = TxPacketInfo{};
    info.headerCopyLength = 24;
    info.headerCopy[22] = static_cast<UCHAR>(next);
    info.headerCopy[23] = static_cast<UCHAR>(next >> 8);
    info.blockAckState = kBaStateInAggregate;
    packets[i] = MacPacket{};
    packets[i].info = &info;
    packetQueuePushBack(&a.outstanding, &packets[i]);
    order.push_back(i);
    next = static_cast<USHORT>(next + 16);
  };
  for (int i = 0; i < kOutstanding; i++) commit(i);
  std::vector<UCHAR> report(4 + 24, 0);
  report[0] = 0xC5;
  std::memcpy(report.data() + 4, kAp.data(), 6);
  report[4 + 9] = kTid;
  std::memset(report.data() + 4 + 12, 0xFF, 8);
  USHORT ssn = 0;
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    const USHORT ssc = static_cast<USHORT>(ssn << 4);
    report[4 + 10] = static_cast<UCHAR>(ssc);
    report[4 + 11] = static_cast<UCHAR>(ssc >> 8);
    ssn = static_cast<USHORT>((ssn + 1) & 0xFFF);
    report[4 + 22] = static_cast<UCHAR>(ssn);
    report[4 + 23] = static_cast<UCHAR>(ssn >> 8);
    mmacAlCbSequenceReport(mac.fp(), report.data(), static_cast<ULONG>(report.size()));
    const int done = order.front();
    order.pop_front();
    commit(done);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: one 0xC5 report, 252 outstanding");
  if (a.outstanding.count != kOutstanding) state.SkipWithError("the reports did not complete one MPDU each");
  a.outstanding = PacketQueue{};
}
BENCHMARK(BM_FirmwareReportAt252Outstanding);

}  // namespace

BENCHMARK_MAIN();
