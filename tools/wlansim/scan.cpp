// The scan scenario of wlansim: the upper MAC's scan job for channels 1-11 sent to the
// lower MAC's scan service, the microcode's scan over the simulated peers, and what the
// upper MAC was given per channel.
#include "tools/wlansim/scan.h"
#include "tools/wlansim/upper_standin.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/medium.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mscan.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace {

bool g_setupComplete = false;
// Raised by the status observer and polled by the wait loop after the job is sent.
bool g_scanComplete = false;

// Writes the low bytes of v at offset `at`, lowest first: 30 in two bytes becomes 0x1E 0x00. The
// caller has to keep at + bytes within the vector, as nothing here grows it or checks.
void Put(std::vector<UCHAR>& b, size_t at, ULONG v, int bytes) {
  for (int i = 0; i < bytes; i++) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

// Seventeen characters and the terminator fill the buffer. The scenario compares BSSIDs as this
// text, so heard frames and expected peers both have to go through it.
std::string MacText(const UCHAR* a) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// A wildcard probe request from `own` with the 2.4 GHz rates.
std::vector<UCHAR> ProbeRequest(const UCHAR* own) {
  std::vector<UCHAR> f = {0x40, 0, 0, 0};
  for (int i = 0; i < 6; i++) f.push_back(0xFF);
  f.insert(f.end(), own, own + 6);
  for (int i = 0; i < 6; i++) f.push_back(0xFF);
  // After two bytes of sequence control come an SSID element of length 0, the wildcard, and a
  // rates element of eight entries in units of 500 kb/s, the high bit marking a basic rate: 0x82
  // is 1 Mb/s, basic, and 0x24 is 18 Mb/s. The whole frame is 36 bytes.
  f.insert(f.end(), {0, 0, 0, 0, 1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
  return f;
}

}  // namespace

int RunScanScenario(sim::device::Family family, const std::string& capture) {
  // The air the scan probes and hears on.
  sim::air::Medium medium;
  if (!capture.empty() && !medium.CaptureTo(capture)) {
    std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
    return 1;
  }
  wlansim::SetStatusObserver([](ULONG code, const void*, ULONG) {
    if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
    if (code == MMAC_STATUS_FW_NOTIFICATION + sim::ucode::kScanCompleteNotificationId) g_scanComplete = true;
  });
  std::map<unsigned, std::set<std::string>> heard;  // channel -> BSSIDs
  wlansim::SetReceiveObserver([&](const MacPacket& p) {
    const auto* info = static_cast<const RxPacketInfo*>(p.info);
    if (!info || info->frameLength < 24) return;
    const UCHAR subtype = info->frame[0];
    // The whole first byte of frame control is compared, type and subtype together: 0x80 is a
    // beacon, 0x50 a probe response.
    if (subtype != 0x80 && subtype != 0x50) return;
    MrxNativeContext n;
    std::memcpy(&n, info->nativeContext, sizeof(n));
    // 2.4 GHz channels lie 5 MHz apart, so 2437 gives 30 / 5 = 6. Lower frequencies are filed
    // under 0, which the report does not print.
    const unsigned channel = n.centerFrequency >= 2412 ? (n.centerFrequency - 2407) / 5 : 0;
    // Address 3, at byte 16, is the BSSID in these frames. The set keeps one entry however often
    // an AP is heard on a channel.
    heard[channel].insert(MacText(info->frame + 16));
  });
  const std::vector<sim::ucode::ScanPeer> peers = {
      {{0x02, 0x11, 0, 0, 0, 0x01}, 1, true, "first"},
      {{0x02, 0x11, 0, 0, 0, 0x06}, 6, true, "second"},
      {{0x02, 0x11, 0, 0, 0, 0x16}, 6, true, "third"},
      {{0x02, 0x11, 0, 0, 0, 0x0B}, 11, true, "fourth"},
  };
  wlansim::LowerMacOptions options;
  options.prepare = [&](sim::ucode::SimNic& nic, platform::ndis::Adapter&) {
    for (const auto& peer : peers) nic.microcode.commands().Scanner().AddPeer(peer);
    // medium belongs to the enclosing function and so outlives the whole RunLowerMac call.
    nic.microcode.commands().Scanner().Attach(&medium);
  };
  const int result = wlansim::RunLowerMac(family, options, [&](wlansim::LowerMac& mac) {
    int rc = 0;
    FlowProcessor* fp = mac.fp;
    Mib* mib = fp->mib;
    wlansim::WaitForSetup(g_setupComplete);
    UCHAR own[6] = {};
    mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, own);
    const std::vector<UCHAR> probe = ProbeRequest(own);
    // Sized to end exactly where the probe frame begins, so that appending the frame below puts it
    // at kScanJobProbe.
    std::vector<UCHAR> job(kScanJobProbe, 0);
    job[kScanJobChannelCount] = 11;
    for (ULONG i = 0; i < 11; i++) {
      const size_t at = kScanJobChannels + i * kScanJobChannelEntry;
      job[at] = static_cast<UCHAR>(i + 1);
      job[at + 9] = 1;
      Put(job, at + 10, 30, 2);
      Put(job, at + 12, 20, 2);
      Put(job, at + 4, 1, 4);  // probed
    }
    Put(job, kScanJobProbeLength, static_cast<ULONG>(probe.size()), 2);
    job.insert(job.end(), probe.begin(), probe.end());
    ULONG read = 0, needed = 0;
    const NDIS_STATUS s =
        mmacAlMpSetInformation(fp, MMAC_CMD_SCAN_REQUEST, job.data(), static_cast<ULONG>(job.size()), &read, &needed);
    // Waits at most 1000 turns and stops early on completion; a refused job is not waited for.
    for (int ms = 0; ms < 1000 && s == NDIS_STATUS_SUCCESS && !g_scanComplete; ms++) wlansim::Run(1000);
    std::printf("scan on %s: %s\n", sim::device::FamilyName(family),
                s != NDIS_STATUS_SUCCESS ? "refused" : g_scanComplete ? "complete" : "NOT complete");
    for (unsigned channel = 1; channel <= 11; channel++) {
      std::printf("  channel %2u:", channel);
      // Indexing the map creates an empty set for a silent channel, which then prints with no
      // BSSIDs.
      for (const std::string& bssid : heard[channel]) std::printf(" %s", bssid.c_str());
      std::printf("\n");
    }
    // Each peer has to be heard on its own channel; the same BSSID under another channel does not
    // count, and extra BSSIDs do no harm.
    for (const auto& peer : peers)
      if (!heard[peer.channel].count(MacText(peer.bssid.data()))) rc = 1;
    if (s != NDIS_STATUS_SUCCESS || !g_scanComplete) rc = 1;
    if (!capture.empty()) std::printf("  capture written to %s\n", capture.c_str());
    return rc;
  });
  // The receive observer refers to heard, a local of this function, so it is removed before the
  // return.
  wlansim::SetReceiveObserver(nullptr);
  wlansim::SetStatusObserver(nullptr);
  return result;
}
