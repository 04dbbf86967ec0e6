// The receive scenario of wlansim: the lower MAC built over a simulated adapter and taken
// as associated with one access point (the RXON it last sent and the AP's station record,
// as the connection service leaves them), then the AP's frames on the air as the
// microcode of the generation reports them, and what the upper MAC was given.
#include "tools/wlansim/receive.h"
#include "tools/wlansim/upper_standin.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace {

bool g_setupComplete = false;
const sim::air::Mac kAp = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const sim::air::Mac kSource = {0x00, 0x24, 0x81, 0x10, 0x20, 0x30};

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE ConfigOf(MiniportAdapterContext* a) { return a ? a->configHandle : nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}
Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }

void Run(uint64_t us) {
  for (uint64_t t = 0; t < us; t += 100) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

std::vector<sim::device::RxPacket> Packets(int macType, const std::vector<uint8_t>& frame,
                                           const sim::air::Reception& r) {
  auto packet = [](uint8_t id, std::vector<uint8_t> body) {
    sim::device::RxPacket p;
    p.id = id;
    p.body = std::move(body);
    return p;
  };
  if (macType == 0) return {packet(0x1B, sim::air::Sxl(r, frame))};
  if (macType == 1) return {packet(0xC3, sim::air::RxFrame(1, r, frame))};
  return {packet(0xC0, sim::air::RxPhy(macType, r)), packet(0xC1, sim::air::RxMpdu(frame, r.status))};
}

}  // namespace

int RunReceiveScenario(sim::device::Family family) {
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  wlansim::SetStatusObserver([](ULONG code, const void*, ULONG) {
    if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
  });
  int indicated = 0;
  wlansim::SetReceiveObserver([&](const MacPacket& p) {
    const auto* info = static_cast<const RxPacketInfo*>(p.info);
    if (!info) return;
    MrxNativeContext n;
    std::memcpy(&n, info->nativeContext, sizeof(n));
    const USHORT sequence = info->frameLength >= 24 ? static_cast<USHORT>((info->frame[22] | (info->frame[23] << 8)) >> 4) : 0;
    std::printf("  indicated  seq %4u  %4u bytes  RSSI %3d dBm  rate %5.1f Mb/s  %4u MHz  PHY %u\n", sequence,
                static_cast<unsigned>(info->frameLength), static_cast<int>(n.rssi) - 95, n.dataRate / 2.0,
                static_cast<unsigned>(n.centerFrequency), static_cast<unsigned>(n.phyId));
    indicated++;
  });
  static const FlowAdapterAccess flowAccess = {HandleOf, ConfigOf};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
  mmacAlSetAdapterAccess(&access);
  int rc = 0;
  {
    sim::ucode::SimNic nic(family);
    platform::ndis::Adapter adapter;
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    MiniportAdapterContext context;
    context.adapterHandle = adapter.handle();
    context.configHandle = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    NDIS_STATUS s = mmacAlMpInitialize(&context, context.configHandle, resources.get());
    if (s != NDIS_STATUS_SUCCESS) {
      std::fprintf(stderr, "wlansim: the lower MAC did not build: 0x%08X\n", static_cast<unsigned>(s));
      rc = 1;
    } else {
      FlowProcessor* fp = context.lowerFp;
      Mib* mib = fp->mib;
      for (int ms = 0; ms < 200 && !g_setupComplete; ms++) Run(1000);
      Run(2000);
      const int macType = static_cast<int>(mibOrdTblGet(mib->ordTable, MIB_MAC_TYPE));
      sim::air::Mac own{};
      mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, own.data());
      RxOnParams r{};
      std::memcpy(r.bssid, kAp.data(), 6);
      std::memcpy(r.nodeAddress, own.data(), 6);
      r.deviceType = 3;
      r.filterFlags = 0x24;
      mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON_SENT, sizeof(r), &r);
      MibLockRequest request{};
      request.staTable = mib->staTable;
      imibAquireTblLock(mib, &request, 1, "wlansim");
      UCHAR isNew = 0, index = 0;
      void* record = nullptr;
      mibStaTblAdd(mib->staTable, kAp.data(), 0, 0, &isNew, &record, &index);
      imibReleaseTblLock(mib, &request, 1, "wlansim");

      std::printf("receive on %s (MAC type %d), associated with %02X:%02X:%02X:%02X:%02X:%02X on channel 6\n",
                  sim::device::FamilyName(family), macType, kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], kAp[5]);
      const uint8_t rates[] = {0x0D, 0x03, 0x0B, 0x0F, 0x03};
      for (int i = 0; i < 5; i++) {
        sim::air::Frame80211 f;
        f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
        f.addr1 = own;
        f.addr2 = kAp;
        f.addr3 = kSource;
        // The fifth frame is the AP's retransmission of the fourth.
        f.sequence = static_cast<uint16_t>(100 + (i < 4 ? i : 3));
        if (i == 4) f.frameControl |= sim::air::kFcRetry;
        f.body = sim::air::SnapBody(0x0800, 100 + 200 * i);
        sim::air::Reception rx;
        rx.rate = rates[i];
        rx.rssi = static_cast<uint8_t>(40 + i);
        rx.chain[0] = static_cast<uint8_t>(60 + i);
        if (!nic.device.DeliverRx(Packets(macType, sim::air::Build(f), rx))) rc = 1;
        Run(1000);
      }
      MrxService* rx = mrxOf(fpGetServiceName(fp, "MmacRxService"));
      ULONG64 duplicates = 0;
      for (const auto& phy : rx->stats.phy) duplicates += phy[kRxCntDuplicates];
      std::printf("  %d MSDUs indicated, %llu duplicate dropped, %u MSDUs counted\n", indicated,
                  static_cast<unsigned long long>(duplicates),
                  static_cast<unsigned>(mibOrdTblGet(mib->ordTable, MIB_RX_MSDU_COUNT)));
      if (indicated != 4 || duplicates != 1) rc = 1;
      mmacAlMpHalt(fp);
      mmacAlMpCleanup(fp);
      mmacAlMpDestroy(fp);
    }
    NdisCloseConfiguration(context.configHandle);
    sched::RunPending();
    platform::ndis::AttachDevice(adapter.handle(), nullptr);
  }
  wlansim::SetReceiveObserver(nullptr);
  dbgLogRelease();
  return rc;
}
