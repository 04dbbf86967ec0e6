// The IBSS scenario of wlansim: the lower MAC over a simulated adapter, an IBSS started
// through its internal commands, two simulated peers on the medium whose beacons the
// microcode's receiver hears through the IBSS RXON's filter, and the capture of the air.
#include "tools/wlansim/ibss.h"
#include "tools/wlansim/upper_standin.h"
#include "tools/wlansim/names.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/ibss_peer.h"
#include "sim/air/pcap.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"

namespace {

using sim::air::Mac;

const Mac kBssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// The low bit of the first octet is clear, making these unicast addresses, so they pass the
// group-address test when the station table is printed.
const Mac kPeers[2] = {{0x02, 0xAA, 0x00, 0x00, 0x00, 0x01}, {0x02, 0xAA, 0x00, 0x00, 0x00, 0x02}};
constexpr USHORT kIntervalTu = 100;
constexpr UCHAR kChannel = 6;

bool g_setupComplete = false;

// Virtual time from the scheduler's clock, not wall time; the division is in floating point, so
// the prints can show milliseconds.
double Seconds() { return static_cast<double>(sched::Now()) / (sched::kTicksPerUs * 1e6); }

// Formats six address bytes. Eighteen characters hold twelve hex digits, five colons and the
// terminator.
std::string Text(const UCHAR* a) {
  char b[18];
  std::snprintf(b, sizeof(b), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// The upper MAC's beacon template: fixed fields and elements, each element listed.
NDIS_STATUS SendTemplate(FlowProcessor* fp, const Mac& own) {
  // The 12 bytes of beacon fixed fields: an 8-byte timestamp left zero, the interval and the
  // capabilities, both low byte first. An interval of 100 is stored as 0x64, 0x00.
  std::vector<UCHAR> storage(12, 0);
  storage[8] = static_cast<UCHAR>(kIntervalTu);
  storage[9] = static_cast<UCHAR>(kIntervalTu >> 8);
  storage[10] = 0x22;  // IBSS, short preamble
  // Offsets are kept instead of pointers because storage may reallocate each time an element is
  // added. They become pointers only after the last add.
  std::vector<size_t> offsets;
  // Appends one element as id, length and body: add(3, {6}) stores 03 01 06. The length is a
  // single byte, so a body must stay below 256 bytes.
  auto add = [&](UCHAR id, std::vector<UCHAR> body) {
    offsets.push_back(storage.size());
    storage.push_back(id);
    storage.push_back(static_cast<UCHAR>(body.size()));
    storage.insert(storage.end(), body.begin(), body.end());
  };
  add(0, {'s', 'i', 'm', 'i', 'b', 's', 's'});
  // Rates count in units of 500 kbit/s with the top bit marking a basic rate: 0x82 is 1 Mbit/s and
  // basic, 0x16 is 11 Mbit/s and not basic.
  add(1, {0x82, 0x84, 0x0B, 0x16});
  add(3, {kChannel});
  add(6, {0, 0});
  add(50, {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C});
  MgmtFrameDescriptor d{};
  d.header.frameControl = 0x0080;
  std::memset(d.header.address1, 0xFF, 6);
  std::memcpy(d.header.address2, own.data(), 6);
  std::memcpy(d.header.address3, kBssid.data(), 6);
  d.fixedFields = storage.data();
  d.fixedFieldsLength = 12;
  d.writePosition = storage.data() + storage.size();
  // Files each element under the list its id selects in IeKindTable. The addresses point into
  // storage, which must not grow from here until the command has returned.
  for (size_t at : offsets) utilAppendAnIePtrIntoIeDesc(nullptr, &d.ie.lists[IeKindTable[storage[at]]], storage.data() + at);
  const NDIS_STATUS s = wlansim::Command(fp, MMAC_CMD_IBSS_BEACON, &d, sizeof(d));
  // Releases the descriptor's lists whether or not the command succeeded; its status was saved
  // first so it can still be returned.
  utilClearIeDesc(&d.ie);
  return s;
}

// Builds the join request as raw bytes at the driver's offsets. The copies avoid any alignment
// demand on those offsets, and fields not set here stay zero.
NDIS_STATUS Join(FlowProcessor* fp) {
  std::vector<UCHAR> j(kJoinRequestLength, 0);
  const ULONG kind = kConnectionKindIbss;
  const USHORT channel = kChannel, interval = kIntervalTu;
  std::memcpy(j.data() + kJoinChannelOffset, &channel, 2);
  std::memcpy(j.data() + kJoinBssidOffset, kBssid.data(), 6);
  std::memcpy(j.data() + kJoinKindOffset, &kind, 4);
  std::memcpy(j.data() + kJoinBeaconIntervalOffset, &interval, 2);
  return wlansim::Command(fp, MMAC_CMD_JOIN, j.data(), static_cast<ULONG>(j.size()));
}

}  // namespace

// The status observer gathers counts while RunLowerMac runs the scenario in its callback, and the
// callback's last check turns those counts into the result.
int RunIbssScenario(sim::device::Family family, const std::string& pcap) {
  int beaconStatuses = 0, added = 0, removed = 0;
  bool started = false;
  // The observer captures this function's locals by reference, so it must be removed before either
  // return; otherwise a later status would write to dead variables.
  wlansim::SetStatusObserver([&](ULONG code, const void* data, ULONG length) {
    if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
    if (code == MMAC_STATUS_BEACON_TX_STATUS) beaconStatuses++;
    // A report too short for the structure is skipped. The copy into a local avoids relying on the
    // alignment of the data.
    if (code == MMAC_STATUS_PHY_CONFIG_RESP && length >= sizeof(PhyConfigResponse)) {
      PhyConfigResponse r;
      std::memcpy(&r, data, sizeof(r));
      std::printf("  %6.3f s  PHY configuration response: status %s, %s\n", Seconds(),
                  wlansim::StatusText(r.status).c_str(), r.ended ? "IBSS ended" : "IBSS started");
      // Once set it stays set, so the later "IBSS ended" response does not undo a successful
      // start.
      started = started || (r.status == 0 && !r.ended);
    }
    if (code == MMAC_STATUS_STATION_TABLE_CHANGED && length >= sizeof(IbssStationChange)) {
      const auto* c = static_cast<const IbssStationChange*>(data);
      std::printf("  %6.3f s  peer %s %s, %u peers, beacon body %u bytes\n", Seconds(), Text(c->address).c_str(),
                  c->change ? "removed" : "added", static_cast<unsigned>(c->count), static_cast<unsigned>(c->bodyLength));
      (c->change ? removed : added)++;
    }
  });
  // Declared outside the callback so that it outlives the adapter's use of it and the cell built
  // on it.
  sim::air::Medium medium;
  // The medium writes each frame as it goes on the air, stamped with its air time.
  if (!medium.CaptureTo(pcap)) {
    std::fprintf(stderr, "wlansim: cannot write %s\n", pcap.c_str());
    wlansim::SetStatusObserver(nullptr);
    return 1;
  }
  const int result = wlansim::RunLowerMac(family, {}, [&](wlansim::LowerMac& mac) {
    int rc = 0;
    FlowProcessor* fp = mac.fp;
    sim::ucode::SimNic& nic = mac.nic;
    Mib* mib = fp->mib;
    mibOrdTblSet(mib->ordTable, MIB_SCAN_IDLE, 1);
    wlansim::WaitForSetup(g_setupComplete);
    Mac own{};
    mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, own.data());
    auto& ibss = nic.microcode.commands().Ibss();
    // Carries the adapter's frames to the medium; attaching the receiver below provides the
    // opposite direction.
    ibss.SetAir([&](uint16_t channel, uint32_t rate, const std::vector<uint8_t>& f) { medium.Send(channel, rate, f); });
    std::printf("IBSS %s on channel %u, %u TU, on %s; own address %s\n", Text(kBssid.data()).c_str(), kChannel,
                kIntervalTu, sim::device::FamilyName(family), Text(own.data()).c_str());
    {
      nic.receiver.Attach(&medium);
      sim::air::IbssCell cell(medium);
      // The beacon template goes before the join, and a failed template means the join is not
      // sent. The run continues either way, so the printed details are still available, but the
      // result is 1.
      if (SendTemplate(fp, own) != NDIS_STATUS_SUCCESS || Join(fp) != NDIS_STATUS_SUCCESS) rc = 1;
      for (int i = 0; i < 2; i++) {
        sim::air::IbssPeerConfig c;
        c.address = kPeers[i];
        c.bssid = kBssid;
        c.channel = kChannel;
        // Gives the peers different clocks: 1000 us ahead for the first and 2000 us for the
        // second.
        c.tsfOffsetUs = 1000u * (i + 1);
        // Only the second peer gets its own rate list and a time to fall silent, one virtual
        // second from now. It supplies the single removal the final check expects.
        if (i == 1) {
          c.rates = {0x82, 0x84, 0x0B, 0x16, 0x0C, 0x12};
          c.silentFrom = sched::Now() + 1000000 * sched::kTicksPerUs;
        }
        cell.Add(c);
      }
      // Must last long enough for the second peer to fall silent and age out, or the expected
      // removal does not arrive.
      wlansim::Run(8000000);
      std::printf("  peers in the microcode's station table:\n");
      for (const auto& [station, sta] : nic.microcode.commands().Stations()) {
        // The low bit of the first octet marks a group address, such as broadcast
        // FF:FF:FF:FF:FF:FF. Those entries are not peers and are left out.
        if (sta.address[0] & 1) continue;
        std::printf("    %2u  %s\n", static_cast<unsigned>(station), Text(sta.address.data()).c_str());
      }
      for (const auto& p : cell.Peers())
        std::printf("  peer %s sent %zu beacons\n", Text(p->Address().data()).c_str(), p->BeaconsSent());
      std::printf("  %zu beacons sent by the adapter, %d beacon status reports\n", ibss.Beacons().size(),
                  beaconStatuses);
      // Both links are cut while the cell still exists, so nothing the adapter sends after this
      // block reaches the medium.
      ibss.SetAir(nullptr);
      nic.receiver.Attach(nullptr);
    }
    std::printf("  %zu frames written to %s\n", medium.Capture().size(), pcap.c_str());
    // The counts must match exactly: two peers added and one removed. A peer that dropped out and
    // was added again would make three and fail the run.
    if (!started || added != 2 || removed != 1 || beaconStatuses == 0) rc = 1;
    return rc;
  });
  wlansim::SetStatusObserver(nullptr);
  return result;
}
