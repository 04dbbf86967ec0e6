// The connect scenario of wlansim: the lower MAC built over a simulated adapter, and the
// internal commands the upper MAC's connection manager would send for one simulated
// access point record (candidate beacon, join, add-link, post-join, a changed beacon,
// termination), with the microcode's RXON and stations printed after each step.
#include "tools/wlansim/connect.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/burst.h"
#include "tools/wlansim/protected_link.h"
#include "tools/wlansim/upper_standin.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/ndis/nbl.h"
#include "sim/air/ac_tx_model.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx.h"

namespace {
// Drives the lower MAC through an association by issuing internal commands one at a time and
// letting virtual time run after each. Answers come back through OnStatus, which collects text in
// g_reports and stamps g_lastReport; Step then prints and empties that collection along with the
// microcode's connection state. The beacon record has to be delivered before the join, and
// add-link and post-join follow it. The optional send, cipher and burst traffic all run between
// post-join and termination, on one shared medium. ConnectToAccessPoint issues the same commands
// without printing, for callers that only need the link.
bool g_setupComplete = false;
std::vector<std::string> g_reports;
sched::Ticks g_lastReport = 0;  // when the last of them came

// The upper MAC: what it is told is printed with the step.
void OnStatus(ULONG code, const void* data, ULONG length) {
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
  // Other codes return here, before the time stamp and the list are touched, so they neither show
  // up in a step nor shift its measured time.
  switch (code) {
    case MMAC_STATUS_NIC_SETUP_COMPLETE:
    case MMAC_STATUS_PHY_CONFIG_RESP:
    case MMAC_STATUS_ADD_LINK_RESP:
    case MMAC_STATUS_MIMO_PS_ACTION:
    case MMAC_STATUS_CHANNEL_WIDTH_ACTION: break;
    default: return;
  }
  // Pointer arithmetic drops the common prefix, which relies on the name of each code let through
  // above starting with it.
  std::string text = fwStatusName(code) + std::strlen("MMAC_STATUS_");
  if (length && data) {
    text += " {";
    // At most eight payload bytes are shown, in decimal: a payload of 1 and 0 prints as {1 0}.
    for (ULONG i = 0; i < length && i < 8; i++) {
      char b[8];
      std::snprintf(b, sizeof(b), "%s%u", i ? " " : "", static_cast<const UCHAR*>(data)[i]);
      text += b;
    }
    text += "}";
  }
  g_lastReport = sched::Now();
  g_reports.push_back(text);
}

using wlansim::Run;

// The simulated access point: an ESS on channel 6 with ERP, WMM and HT elements.
struct AccessPoint {
  UCHAR bssid[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  USHORT channel = 6;
  USHORT interval = 100;
  ULONG64 tsf = 0x2540BE400ULL;
  UCHAR erp = 0x00;
};

// Builds the beacon body as a chain of id, length and value elements, 90 bytes in all. SendBeacon
// steps through it by the length bytes, so each must match what follows it: the HT capability
// vector is 28 bytes because its length byte says 26, and the HT information vector is 24 for a
// length of 22. The channel appears twice, in the DS parameter element and in the HT information,
// and both come from the same field.
std::vector<UCHAR> Elements(const AccessPoint& ap) {
  std::vector<UCHAR> e = {0, 5, 's', 'i', 'm', 'a', 'p', 1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 3, 1,
                          static_cast<UCHAR>(ap.channel), 42, 1, ap.erp, 50, 4, 0x30, 0x48, 0x60, 0x6C};
  std::vector<UCHAR> cap(28, 0);
  cap[0] = 45;
  cap[1] = 26;
  cap[2] = 0x6E;
  cap[4] = 0x17;
  cap[5] = 0xFF;
  cap[6] = 0xFF;
  e.insert(e.end(), cap.begin(), cap.end());
  std::vector<UCHAR> info(24, 0);
  info[0] = 61;
  info[1] = 22;
  info[2] = static_cast<UCHAR>(ap.channel);
  info[3] = 0x05;
  e.insert(e.end(), info.begin(), info.end());
  const UCHAR wmm[] = {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
  e.insert(e.end(), wmm, wmm + sizeof(wmm));
  return e;
}

// MMAC_CMD_BEACON_ORDINAL_UPDATED as the management-frame service builds it.
NDIS_STATUS SendBeacon(FlowProcessor* fp, ULONG index, const AccessPoint& ap) {
  // Backed by 64-bit words because the record inside holds a 64-bit timestamp. The size is rounded
  // up to whole words, so 20 bytes would take three words, and everything not set below stays
  // zero.
  std::vector<ULONG64> storage((kBeaconUpdateLength + 7) / 8, 0);
  auto* data = reinterpret_cast<UCHAR*>(storage.data());
  std::memcpy(data, &index, 4);
  auto* b = reinterpret_cast<ParsedBeacon*>(data + kBeaconUpdateRecordOffset);
  std::memcpy(b->bssid, ap.bssid, 6);
  b->timestamp = ap.tsf;
  b->beaconInterval = ap.interval;
  b->capability = 0x0421;
  // The record points into its own buffer, here and in the lists filled below, so it must stay
  // where it is until the command has returned.
  b->elements = b->buffer;
  const std::vector<UCHAR> e = Elements(ap);
  std::memcpy(b->buffer, e.data(), e.size());
  // Each pass skips the two header bytes plus the element's length: the SSID element at 0 has
  // length 5, so the next one starts at 7. The condition only makes sure that a header fits; the
  // value is taken to be complete because Elements built it.
  for (size_t at = 0; at + 2 <= e.size(); at += 2 + b->buffer[at + 1]) {
    UCHAR* element = b->buffer + at;
    // The one vendor element built here is WMM, so that id goes straight to the WMM list; the
    // other ids are mapped by table.
    const ULONG list = element[0] == kIeIdVendor ? kIeListWmm : IeKindTable[element[0]];
    utilAppendAnIePtrIntoIeDesc(nullptr, &b->ie.lists[list], element);
  }
  ULONG read = 0, needed = 0;
  NDIS_STATUS s =
      mmacAlMpSetInformation(fp, MMAC_CMD_BEACON_ORDINAL_UPDATED, data, kBeaconUpdateLength, &read, &needed);
  // Done whether or not the command succeeded, and only after it, because the lists are part of
  // the record handed down.
  utilClearIeDesc(&b->ie);
  return s;
}

// Each step waits a fixed time; what is measured is when its last report came.
void Step(const char* what, NDIS_STATUS status, sim::ucode::SimNic& nic, sched::Ticks start) {
  // Reports may be left from before this step, for instance from traffic run between two steps.
  // They are still listed below, but no time is given, since it would be measured from a later
  // start.
  if (g_reports.empty() || g_lastReport < start)
    std::printf("%-28s status %s\n", what, wlansim::StatusText(status).c_str());
  else
    std::printf("%-28s status %s  (last report %.3f ms virtual after it)\n", what, wlansim::StatusText(status).c_str(),
                static_cast<double>(g_lastReport - start) / sched::kTicksPerMs);
  for (const auto& r : g_reports) std::printf("  -> %s\n", r.c_str());
  // Emptied so that the next step lists only what arrives from now on.
  g_reports.clear();
  std::printf("%s", sim::ucode::DescribeConnection(nic.microcode.commands().Conn()).c_str());
}

}  // namespace

namespace {

// The send step: eight QoS data MSDUs of 200 bytes (a local experimental EtherType, the
// payload filler) to the AP, as the upper transmit service hands them down, over the
// simulated air.
void SendStep(FlowProcessor* fp, sim::ucode::SimNic& nic, NDIS_HANDLE adapter, const AccessPoint& ap,
              sim::device::Family family, sim::air::Medium& medium) {
  // The medium keeps its frames across the whole scenario, so the count at entry is subtracted
  // later to get the frames of this step alone.
  const size_t aired = medium.Capture().size();
  sim::air::AccessPoint peer(sim::air::Mac{ap.bssid[0], ap.bssid[1], ap.bssid[2], ap.bssid[3], ap.bssid[4],
                                           ap.bssid[5]});
  // The medium is given the address of a local, which is why it has to be removed again before
  // returning.
  medium.Add(ap.channel, &peer);
  const auto channel = [&ap] { return ap.channel; };
  sim::air::TransmitModel calvex(medium, channel);
  // Both transmit models are set up, but the responder below asks only one of them: Brisel and
  // Tolvar frames go to the `ac` model, those of the other families to `calvex`.
  const bool older = family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar;
  sim::air::AcTransmitModel ac(medium, channel, family == sim::device::Family::Brisel);
  calvex.SetCipher(nic.microcode.cipher().TransmitHook());
  ac.SetCipher(nic.microcode.cipher().TransmitHook());
  nic.dma.SetFrameResponder([&](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });
  UCHAR own[6] = {};
  utilGetNetAddr(fp->mib, own);
  constexpr int kCount = 8;
  std::vector<std::unique_ptr<TxMsdu>> msdus;
  PacketQueue queue{};
  for (int k = 0; k < kCount; k++) {
    // The vector owns the MSDUs while the queue links only their block heads. Holding them by
    // pointer keeps those heads in place when the vector grows.
    msdus.push_back(
        std::make_unique<TxMsdu>(adapter, DataFrame(ap.bssid, own, 200, static_cast<uint8_t>(k), 0, 0x88B5), 34));
    packetQueuePushBack(&queue, &msdus.back()->block.head);
    wlansim::HandDown(&msdus.back()->block.head);
  }
  int ok = 0, failed = 0;
  sched::Ticks last = 0;  // the last completion
  // Counts completions by status, zero being success. An MSDU that never completes is in neither
  // count, so the two can add up to less than eight.
  wlansim::SetSendCompleteObserver([&](MacPacket*, ULONG status) {
    (status == 0 ? ok : failed)++;
    last = sched::Now();
  });
  const sched::Ticks start = sched::Now();
  mmacAlMpSendPackets(fp, &queue, kCount);
  Run(20000);
  // The observer refers to the counters on this stack frame and must be gone before they are.
  wlansim::SetSendCompleteObserver(nullptr);
  int aggregated = 0;
  const auto received = peer.Msdus();
  for (const auto& m : received) aggregated += m.from_amsdu ? 1 : 0;
  // With no completion `last` is still 0, and `start` is used in its place so that the time
  // printed is 0.000.
  std::printf("%-28s %d MSDUs: %d completed, %d failed; the AP received %zu (%d in A-MSDUs) in %zu frames "
              "(the last completed %.3f ms virtual after the send)\n",
              "send", kCount, ok, failed, received.size(), aggregated, medium.Capture().size() - aired,
              static_cast<double>((last ? last : start) - start) / sched::kTicksPerMs);
  // The responder refers to the two local models, so it is detached before they are destroyed.
  nic.dma.SetFrameResponder(nullptr);
  medium.Remove(&peer);
}

bool g_send = false;

}  // namespace

int RunConnectScenario(sim::device::Family family, int burst, const std::string& capture, bool send, bool amsdu,
                       const std::string& cipher) {
  g_send = send;
  // The air of the send step and the burst, captured whole when asked.
  sim::air::Medium medium;
  // An unwritable capture path ends the run before an adapter is built.
  if (!capture.empty() && !medium.CaptureTo(capture)) {
    std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
    return 1;
  }
  wlansim::SetStatusObserver(OnStatus);
  wlansim::LowerMacOptions options;
  options.prepare = [amsdu](sim::ucode::SimNic&, platform::ndis::Adapter& adapter) {
    if (amsdu) adapter.config().SetInt("AMSDUEnabled", 1);
  };
  return wlansim::RunLowerMac(family, options, [&](wlansim::LowerMac& mac) {
    int rc = 0;
    FlowProcessor* fp = mac.fp;
    sim::ucode::SimNic& nic = mac.nic;
    Mib* mib = fp->mib;
    // The channel table is the spectrum service's, from the family's EEPROM image; the
    // scan service is not built yet: no scan running.
    mibOrdTblSet(mib->ordTable, MIB_SCAN_IDLE, 1);
    wlansim::WaitForSetup(g_setupComplete);
    // Set-up began before this callback was entered, so its time is counted from the start the
    // LowerMac recorded, not from now.
    sched::Ticks start = mac.initStart;
    Step("set-up", g_setupComplete ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL, nic, start);

    AccessPoint ap;
    ULONG read = 0, needed = 0;
    start = sched::Now();
    NDIS_STATUS s = SendBeacon(fp, MIB_VL_CANDIDATE_BEACON, ap);
    std::vector<UCHAR> join(kJoinRequestLength, 0);
    const ULONG kind = kConnectionKindInfrastructure;
    std::memcpy(join.data() + kJoinChannelOffset, &ap.channel, 2);
    // HT for every cipher: WEP, TKIP and CKIP pairwise keys stay in software on HT links.
    join[kJoinHtFlagOffset] = 1;
    std::memcpy(join.data() + kJoinBssidOffset, ap.bssid, 6);
    std::memcpy(join.data() + kJoinKindOffset, &kind, 4);
    // The join is sent only if the beacon record was accepted; otherwise the printed status is the
    // beacon's.
    if (s == NDIS_STATUS_SUCCESS)
      s = mmacAlMpSetInformation(fp, MMAC_CMD_JOIN, join.data(), kJoinRequestLength, &read, &needed);
    Run(2000);
    Step("candidate beacon and join", s, nic, start);

    start = sched::Now();
    UCHAR link[kLinkRequestLength] = {};
    std::memcpy(link, ap.bssid, 6);
    link[6] = 1;
    // From here on a command is issued whatever the one before returned, and each step prints the
    // status of its own.
    s = mmacAlMpSetInformation(fp, MMAC_CMD_ADD_LINK, link, sizeof(link), &read, &needed);
    Run(2000);
    Step("add-link of the AP", s, nic, start);

    start = sched::Now();
    USHORT aid = 1;
    s = mmacAlMpSetInformation(fp, MMAC_CMD_POST_JOIN, &aid, sizeof(aid), &read, &needed);
    Run(2000);
    Step("post-join (aid 1)", s, nic, start);
    if (g_send) {
      // The AP is an HT peer: its station record says so once the association does.
      MibLockRequest request{};
      request.staTable = mib->staTable;
      // The lock is held over both lookups and the write, because the pointers lead into the
      // shared station table. The flag is set only if the station is found and its info field can
      // be read.
      imibAquireTblLock(mib, &request, 1, "wlansim");
      void* record = nullptr;
      void* info = nullptr;
      if (mibStaTblGet(mib->staTable, ap.bssid, 1, &record) == NDIS_STATUS_SUCCESS && record &&
          mibStaTblGetFld(mib->staTable, 0, record, &info) == NDIS_STATUS_SUCCESS && info)
        static_cast<MmacStationInfo*>(info)->htFlag = 1;
      imibReleaseTblLock(mib, &request, 1, "wlansim");
      SendStep(fp, nic, mac.adapter.handle(), ap, family, medium);
    }
    if (!cipher.empty() &&
        wlansim::RunProtectedLink(fp, nic, mac.adapter.handle(), family, ap.bssid, ap.channel, cipher, medium, capture) != 0)
      rc = 1;

    start = sched::Now();
    // Bit 1 of the ERP element is Use_Protection. The changed beacon goes to the active slot, not
    // the candidate one used for the join, and the entry-change command then names the BSSID it
    // concerns.
    ap.erp = 0x02;
    s = SendBeacon(fp, MIB_VL_ACTIVE_BEACON, ap);
    if (s == NDIS_STATUS_SUCCESS)
      s = mmacAlMpSetInformation(fp, MMAC_CMD_BSS_ACTIVE_ENTRY_CHANGED, ap.bssid, 6, &read, &needed);
    Run(2000);
    Step("AP protects (entry change)", s, nic, start);

    // Comes after the ERP change and before the termination, so the burst runs on a link whose
    // access point asks for protection.
    if (burst > 0 && RunBurst(fp, nic, mac.adapter.handle(), family, ap.bssid, ap.channel, burst, medium, capture) != 0)
      rc = 1;

    start = sched::Now();
    s = mmacAlMpSetInformation(fp, MMAC_CMD_TERMINATION, nullptr, 0, &read, &needed);
    Run(2000);
    Step("termination", s, nic, start);
    if (!capture.empty() && burst <= 0) std::printf("capture written to %s\n", capture.c_str());
    return rc;
  });
}

// Guards each command with the status so far, so the first failure is the one returned and later
// commands are skipped, though the waits still run. The channel is written even on failure, so
// callers must check the status. Unlike the printed scenario, it leaves the HT flag of the join
// request at zero.
NDIS_STATUS ConnectToAccessPoint(FlowProcessor* fp, uint16_t* channel) {
  AccessPoint ap;
  ULONG read = 0, needed = 0;
  mibOrdTblSet(fp->mib->ordTable, MIB_SCAN_IDLE, 1);
  NDIS_STATUS s = SendBeacon(fp, MIB_VL_CANDIDATE_BEACON, ap);
  std::vector<UCHAR> join(kJoinRequestLength, 0);
  const ULONG kind = kConnectionKindInfrastructure;
  std::memcpy(join.data() + kJoinChannelOffset, &ap.channel, 2);
  std::memcpy(join.data() + kJoinBssidOffset, ap.bssid, 6);
  std::memcpy(join.data() + kJoinKindOffset, &kind, 4);
  if (s == NDIS_STATUS_SUCCESS) s = mmacAlMpSetInformation(fp, MMAC_CMD_JOIN, join.data(), kJoinRequestLength, &read, &needed);
  Run(2000);
  UCHAR link[kLinkRequestLength] = {};
  std::memcpy(link, ap.bssid, 6);
  link[6] = 1;
  if (s == NDIS_STATUS_SUCCESS) s = mmacAlMpSetInformation(fp, MMAC_CMD_ADD_LINK, link, sizeof(link), &read, &needed);
  Run(2000);
  USHORT aid = 1;
  if (s == NDIS_STATUS_SUCCESS) s = mmacAlMpSetInformation(fp, MMAC_CMD_POST_JOIN, &aid, sizeof(aid), &read, &needed);
  Run(2000);
  *channel = ap.channel;
  return s;
}
