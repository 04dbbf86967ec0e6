// The receive scenario of wlansim: the lower MAC built over a simulated adapter and
// associated through the connection service with one access point, then the AP's frames
// on the air, heard by the microcode's receive model and reported as its generation
// reports them, and what the upper MAC was given.
#include "tools/wlansim/receive.h"
#include "tools/wlansim/upper_standin.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/medium.h"
#include "sim/air/rx_source.h"
#include "sim/air/sender.h"
#include "tools/wlansim/connect.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace {

// Raised by the status observer on the setup-complete status and handed to WaitForSetup. It sits
// at namespace scope because the observer's lambda captures nothing.
bool g_setupComplete = false;
const sim::air::Mac kAp = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
// The station behind the AP that the data frames name as their source: a from-DS frame carries it
// in address 3.
const sim::air::Mac kSource = {0x00, 0x24, 0x81, 0x10, 0x20, 0x30};

}  // namespace

int RunReceiveScenario(sim::device::Family family, const std::string& capture) {
  wlansim::SetStatusObserver([](ULONG code, const void*, ULONG) {
    if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
  });
  int indicated = 0;
  wlansim::SetReceiveObserver([&](const MacPacket& p) {
    const auto* info = static_cast<const RxPacketInfo*>(p.info);
    if (!info) return;
    MrxNativeContext n;
    std::memcpy(&n, info->nativeContext, sizeof(n));
    // Sequence control is bytes 22 and 23 of the header, low byte first, with the fragment number
    // in its low four bits. Bytes 0x50 0x01 give 0x0150 >> 4 = 21. A frame too short for a 24-byte
    // header prints as 0.
    const USHORT sequence = info->frameLength >= 24 ? static_cast<USHORT>((info->frame[22] | (info->frame[23] << 8)) >> 4) : 0;
    // The raw RSSI lies 95 above the dBm value, so 55 prints as -40. dataRate counts half
    // megabits, so 108 prints as 54.0.
    std::printf("  indicated  seq %4u  %4u bytes  RSSI %3d dBm  rate %5.1f Mb/s  %4u MHz  PHY %u\n", sequence,
                static_cast<unsigned>(info->frameLength), static_cast<int>(n.rssi) - 95, n.dataRate / 2.0,
                static_cast<unsigned>(n.centerFrequency), static_cast<unsigned>(n.phyId));
    indicated++;
  });
  const int result = wlansim::RunLowerMac(family, {}, [&](wlansim::LowerMac& mac) {
    int rc = 0;
    FlowProcessor* fp = mac.fp;
    sim::ucode::SimNic& nic = mac.nic;
    Mib* mib = fp->mib;
    wlansim::WaitForSetup(g_setupComplete);
    const int macType = static_cast<int>(mibOrdTblGet(mib->ordTable, MIB_MAC_TYPE));
    sim::air::Mac own{};
    mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, own.data());
    uint16_t channel = 0;
    // A failed connection only marks the result: the frames are still sent and the counts printed,
    // but rc stays 1.
    if (ConnectToAccessPoint(fp, &channel) != NDIS_STATUS_SUCCESS) rc = 1;
    sim::air::Medium medium;
    if (!capture.empty() && !medium.CaptureTo(capture)) {
      std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
      return 1;
    }
    // medium is a local of this lambda, so the receiver has to be detached before the lambda ends.
    // The early return above comes before the attach and has nothing to undo.
    nic.receiver.Attach(&medium);
    sim::air::Sender ap(medium, kAp, channel);
    std::printf("receive on %s (MAC type %d), associated with %02X:%02X:%02X:%02X:%02X:%02X on channel %u\n",
                sim::device::FamilyName(family), macType, kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], kAp[5],
                static_cast<unsigned>(channel));
    const uint8_t rates[] = {0x0D, 0x03, 0x0B, 0x0F};
    // Five passes send four new frames and one repeat, which is why the check at the end wants
    // four indications and one duplicate. rates is read only in passes 0 to 3.
    for (int i = 0; i < 5; i++) {
      sim::air::Reception link;
      link.rssi = static_cast<uint8_t>(40 + i);
      link.chain[0] = static_cast<uint8_t>(60 + i);
      nic.receiver.SetLink(kAp, link);
      if (i == 4) {
        ap.Retransmit();  // the fourth again, with the retry bit: its ACK was lost
      } else {
        sim::air::Frame80211 f;
        f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
        f.addr1 = own;
        f.addr3 = kSource;
        f.body = sim::air::Ipv4UdpBody(100 + 200 * i);
        ap.SetRate(rates[i]);
        ap.Send(f);
      }
      wlansim::Run(1000);
    }
    const auto heard = nic.receiver.counts();
    std::printf("  the model heard %llu frames, wrote %llu notifications into %llu buffers, lost %llu\n",
                static_cast<unsigned long long>(heard.kept), static_cast<unsigned long long>(heard.packets),
                static_cast<unsigned long long>(heard.buffers), static_cast<unsigned long long>(heard.lost));
    nic.receiver.Attach(nullptr);
    MrxService* rx = mrxOf(fpGetServiceName(fp, "MmacRxService"));
    ULONG64 duplicates = 0;
    // Duplicates are counted per PHY, so the sum finds the repeat whichever PHY took it.
    for (const auto& phy : rx->stats.phy) duplicates += phy[kRxCntDuplicates];
    std::printf("  %d MSDUs indicated, %llu duplicate dropped, %u MSDUs counted\n", indicated,
                static_cast<unsigned long long>(duplicates),
                static_cast<unsigned>(mibOrdTblGet(mib->ordTable, MIB_RX_MSDU_COUNT)));
    if (indicated != 4 || duplicates != 1) rc = 1;
    return rc;
  });
  // The observer refers to indicated, which lives on this function's stack, so it has to go before
  // the function returns.
  wlansim::SetReceiveObserver(nullptr);
  return result;
}
