// The block-ack scenario of wlansim: the lower MAC over a simulated adapter, associated
// with one access point; as recipient it reorders the AP's A-MPDUs, as originator it
// negotiates a session with the commands the QoS service would send.
#include "tools/wlansim/ampdu.h"
#include "tools/wlansim/upper_standin.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/ba_originator.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace {

bool g_setupComplete = false;
const sim::air::Mac kAp = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
constexpr uint8_t kTid = 5;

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

NDIS_STATUS Command(FlowProcessor* fp, ULONG oid, void* buffer, ULONG length) {
  ULONG read = 0, needed = 0;
  const NDIS_STATUS s = mmacAlMpSetInformation(fp, oid, buffer, length, &read, &needed);
  Run(2000);
  return s;
}

void PrintSequences(const char* what, const std::vector<int>& v) {
  std::printf("  %-34s", what);
  for (int q : v) std::printf(" %d", q);
  std::printf("\n");
}

}  // namespace

int RunAmpduScenario(sim::device::Family family) {
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  int delbas = 0, addbaSends = 0;
  UCHAR token = 0;
  wlansim::SetStatusObserver([&](ULONG code, const void* data, ULONG length) {
    if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
    if (code == MMAC_STATUS_DELBA && length == sizeof(DelbaIndication)) {
      DelbaIndication d;
      std::memcpy(&d, data, sizeof(d));
      std::printf("  status DELBA          TID %u  reason %u  initiator %u  established %u  send DELBA %u\n",
                  d.parameterSet >> 12, d.reason, (d.parameterSet >> 11) & 1, static_cast<unsigned>(d.agreement),
                  static_cast<unsigned>(d.sendDelba));
      delbas++;
    }
    if (code == MMAC_STATUS_HT_ADDBA_SEND && length == sizeof(HtAddbaSendIndication)) {
      HtAddbaSendIndication a;
      std::memcpy(&a, data, sizeof(a));
      token = a.dialogToken;
      std::printf("  status HT_ADDBA_SEND  TID %u  SSC 0x%04X  dialog token %u\n", (a.parameterSet >> 2) & 0xF,
                  a.sequenceControl, a.dialogToken);
      addbaSends++;
    }
  });
  std::vector<int> released;
  wlansim::SetReceiveObserver([&](const MacPacket& p) {
    const auto* info = static_cast<const RxPacketInfo*>(p.info);
    if (!info) return;
    std::vector<uint8_t> frame(info->frame, info->frame + info->frameLength);
    released.push_back(sim::air::BaOriginator::SequenceOf(frame));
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
      std::printf("block ack on %s (MAC type %d) with %02X:%02X:%02X:%02X:%02X:%02X, TID %u\n",
                  sim::device::FamilyName(family), macType, kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], kAp[5], kTid);

      std::printf("recipient: the AP's ADDBA request (window 64, SSN 4090, timeout 100 TU)\n");
      AddbaRequestParams addba{static_cast<USHORT>(64 << 6 | kTid << 2 | 2), 100, static_cast<USHORT>(4090 << 4), {}};
      std::memcpy(addba.peer, kAp.data(), 6);
      if (Command(fp, MMAC_CMD_ADDBA_REQUEST, &addba, sizeof(addba)) != NDIS_STATUS_SUCCESS) rc = 1;
      const sim::air::BaOriginator peer(kAp, own, kTid);
      auto aggregate = [&](const std::vector<int>& sequences, bool retry) {
        std::vector<std::vector<uint8_t>> mpdus;
        for (int q : sequences) mpdus.push_back(peer.Mpdu(static_cast<uint16_t>(q), retry));
        if (!nic.device.DeliverRx(peer.Ampdu(macType, mpdus))) rc = 1;
        Run(1000);
      };
      PrintSequences("A-MPDU", {4091, 4093, 4094});
      aggregate({4091, 4093, 4094}, false);
      PrintSequences("A-MPDU (retransmissions first)", {4090, 4091, 0, 1});
      aggregate({4090, 4091, 0, 1}, true);
      PrintSequences("A-MPDU", {3, 4});
      aggregate({3, 4}, false);
      std::printf("  block-ack request, SSN 3 (4092, 4095 and 2 are lost)\n");
      if (!nic.device.DeliverRx(peer.Single(macType, peer.Bar(3)))) rc = 1;
      Run(1000);
      PrintSequences("released in order", released);
      const std::vector<int> expected = {4090, 4091, 4093, 4094, 0, 1, 3, 4};
      if (released != expected) rc = 1;
      std::printf("  inactivity: 5 ticks of 32 ms without a frame\n");
      Run(5 * 32000 + 1000);
      UCHAR delba[kDelbaCommandBytes] = {};
      delba[1] = static_cast<UCHAR>(kTid << 4);
      std::memcpy(delba + 4, kAp.data(), 6);
      std::printf("  the QoS service tears the agreement down\n");
      if (Command(fp, MMAC_CMD_RECIPIENT_DELBA, delba, sizeof(delba)) != NDIS_STATUS_SUCCESS) rc = 1;

      std::printf("originator: the link-quality service asks for a session\n");
      UCHAR ht[12] = {};
      ht[0] = static_cast<UCHAR>(kTid << 2);
      std::memcpy(ht + 6, kAp.data(), 6);
      fpStartFlowWithEvent(fp, MMAC_EV_HT_ADDBA, 0, ht, sizeof(ht));
      Run(2000);
      UCHAR response[kAddbaResponseBytes] = {};
      const USHORT ps = static_cast<USHORT>(32 << 6 | kTid << 2 | 2);
      std::memcpy(response + 2, &ps, 2);
      response[6] = token;
      std::memcpy(response + 7, kAp.data(), 6);
      std::printf("  the AP accepts (window 32, dialog token %u)\n", token);
      if (Command(fp, MMAC_CMD_ADDBA_RESPONSE, response, sizeof(response)) != NDIS_STATUS_SUCCESS) rc = 1;
      for (const auto& c : nic.dma.QueueConfigs())
        if (c.queue >= (macType >= 2 ? 10 : 7))
          std::printf("  aggregation queue %u: SSN %u, window %u, station/TID 0x%03X\n", c.queue, c.start_position,
                      c.window, c.station_tid);
      UCHAR teardown[kDelbaRecordBytes] = {};
      const USHORT dps = static_cast<USHORT>(kTid << 12);
      std::memcpy(teardown, &dps, 2);
      std::memcpy(teardown + 4, kAp.data(), 6);
      std::printf("  the AP ends the session\n");
      if (Command(fp, MMAC_CMD_RECIPIENT_DELBA_RECEIVED, teardown, sizeof(teardown)) != NDIS_STATUS_SUCCESS) rc = 1;
      std::printf("  %zu MSDUs indicated, %d DELBA and %d HT_ADDBA_SEND indications\n", released.size(), delbas,
                  addbaSends);
      if (delbas != 2 || addbaSends != 1) rc = 1;
      mmacAlMpHalt(fp);
      mmacAlMpCleanup(fp);
      mmacAlMpDestroy(fp);
    }
    NdisCloseConfiguration(context.configHandle);
    sched::RunPending();
    platform::ndis::AttachDevice(adapter.handle(), nullptr);
  }
  wlansim::SetStatusObserver(nullptr);
  wlansim::SetReceiveObserver(nullptr);
  dbgLogRelease();
  return rc;
}
