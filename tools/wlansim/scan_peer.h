// The scanner's peer of a serving AP: the scans of the scenarios find it on the air.
#pragma once

#include <cstdint>
#include <string>

#include "sim/air/sim_ap.h"
#include "sim/ucode/scan_model.h"
#include "platform/ndis/host/dot11_connect.h"

namespace wlansim {

// Lists `ap` among the scanner's peers on `channel`: its beacons and probe responses built
// from the AP's own configuration at `dbm`, numbered by the AP's sequence counter.
inline void ServeApToScanner(sim::ucode::ScanModel& scanner, sim::air::ServingAp& ap, const sim::air::Mac& bssid,
                             uint16_t channel, const std::string& ssid, int dbm) {
  sim::ucode::ScanPeer peer;
  peer.bssid = bssid;
  peer.channel = channel;
  peer.band24 = channel <= 14;
  peer.ssid = ssid;
  scanner.AddPeer(peer);
  scanner.SetPeerSource(
      bssid,
      [&ap](uint16_t fc, const sim::air::Mac& to) {
        const sim::air::SimAccessPoint frames(ap.config());
        return fc == 0x0050 ? frames.ProbeResponse(platform::ndis::host::dot11::NowUs(), to.data()) : frames.Beacon(platform::ndis::host::dot11::NowUs());
      },
      dbm);
  scanner.ShareSequence(bssid, [&ap] { return ap.TakeSequence(); });
}

}  // namespace wlansim
