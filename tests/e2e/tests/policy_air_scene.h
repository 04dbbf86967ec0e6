// Several access points on the air, each from its named fields, and the OS's connection
// road through the host among them. Each AP beacons on the medium and is a peer of the
// scan model that answers with the AP's own beacon and probe response at its level; the
// receiver hears it at that level. The fixture's own AP is silenced. The policy's view of
// each entry (criteria, no-match bits, priority) is read from the upper BSS table.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/air/sim_ap.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace e2e::policy_air {

using namespace e2e::os;
using sim::air::ApConfig;
using sim::air::Mac;

inline Mac MacOf(uint8_t last) { return {0x00, 0x1c, 0x11, 0x22, 0x33, last}; }

// What the policy holds of one entry.
struct EntryView {
  Mac bssid{};
  std::string ssid;
  uint8_t channel = 0;
  LONG rssi = 0;
  LONG criterion[kBssCriterionCount] = {};
  ULONG noMatch = 0;
  LONG priority = 0;
};

struct AirScene {
  explicit AirScene(StackOptions o = {}) : link(o), aps(link.stack.medium()) {
    if (!link.ok()) return;
    link.stack.ap().StopBeaconing();
    link.stack.microcode().commands().Scanner().ClearPeers();
  }
  // The scan model's peers answer with the APs' frames: they go before the APs do.
  ~AirScene() {
    if (link.stack.ok()) link.stack.microcode().commands().Scanner().ClearPeers();
  }
  AirScene(const AirScene&) = delete;
  AirScene& operator=(const AirScene&) = delete;
  bool ok() { return link.ok(); }

  sim::air::ServingAp& Add(ApConfig c) {
    sim::air::ServingAp& ap = aps.Add(c);
    const Mac bssid = sim::air::BssidOf(c);
    link.stack.receiver().SetLevel(bssid, c.levelDbm);
    sim::ucode::ScanPeer peer;
    peer.bssid = bssid;
    peer.channel = c.channel;
    peer.band24 = c.channel <= 14;
    peer.ssid.assign(c.ssid.begin(), c.ssid.end());
    peer.hidden = c.hidden;
    sim::air::ServingAp* a = &ap;
    auto& scanner = link.stack.microcode().commands().Scanner();
    scanner.AddPeer(peer);
    scanner.SetPeerSource(
        bssid,
        [a](uint16_t fc, const Mac& to) {
          const sim::air::SimAccessPoint frames(a->config());
          const uint64_t tsf = dot11::NowUs();
          return fc == 0x0050 ? frames.ProbeResponse(tsf, to.data()) : frames.Beacon(tsf);
        },
        c.levelDbm);
    return ap;
  }

  dot11::OsConnectOptions Options(const std::string& ssid) {
    dot11::OsConnectOptions o;
    o.ssid = ssid;
    o.wait = OsLink::Wait;
    return o;
  }
  // The OS's sequence with `o`, then the wait for the connection completion.
  dot11::OsConnectResult Connect(const dot11::OsConnectOptions& o, uint64_t ms = 5000) {
    link.completion.reset();
    link.last = dot11::RunOsConnect(link.stack.host(), o);
    if (link.last.status == NDIS_STATUS_SUCCESS)
      link.completion = dot11::WaitForConnectionCompletion(link.stack.host(), link.last.connectMark, ms, OsLink::Wait);
    return link.last;
  }
  dot11::OsConnectResult Connect(const std::string& ssid, uint64_t ms = 5000) { return Connect(Options(ssid), ms); }

  // The APs the association starts named, in order, from `from` on.
  std::vector<Mac> Started(size_t from) {
    std::vector<Mac> out;
    for (const auto& s : link.Indications(from)) {
      if (s.code != NDIS_STATUS_DOT11_ASSOCIATION_START) continue;
      dot11::AssociationStart a;
      std::string error;
      if (dot11::DecodeAssociationStart(s.buffer, &a, &error)) out.push_back(a.mac);
    }
    return out;
  }
  // The AP that holds the station associated, if one does.
  const sim::air::ServingAp* AssociatedAp() {
    for (const auto& ap : aps.Aps())
      if (ap->StateOf(link.stack.own()) == sim::air::StationState::kAssociated) return ap.get();
    return nullptr;
  }

  HmacPolicyService* Policy() {
    return policyOf(scGetService(link.stack.upper()->services, kPolicyServiceId));
  }
  // Every entry of the upper BSS table, keyed by BSSID and SSID (a hidden AP's beacon
  // and its probe response are two entries).
  std::map<std::pair<Mac, std::string>, EntryView> Entries() {
    std::map<std::pair<Mac, std::string>, EntryView> out;
    Mib* mib = link.stack.upper()->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    MibRecordIterator* it = nullptr;
    if (mibBssTblGetAllRecords(mib->bssTable, ULONG{0}, kMibAllTypes, &it) == NDIS_STATUS_SUCCESS && it) {
      void* record = nullptr;
      for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
           s = mibRecordIteratorMoveNext(it, &record)) {
        const auto* e = static_cast<const BssDescription*>(record);
        EntryView v;
        std::memcpy(v.bssid.data(), e->key.bssid, 6);
        v.ssid.assign(reinterpret_cast<const char*>(e->key.ssid), std::min<ULONG>(e->key.ssidLength, 32));
        v.channel = e->channel;
        v.rssi = e->rssi;
        std::memcpy(v.criterion, e->criterion, sizeof(v.criterion));
        v.noMatch = e->noMatch;
        v.priority = e->priority;
        out[{v.bssid, v.ssid}] = v;
      }
      mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(mib, &lock);
    return out;
  }
  // The priority the weights give an entry: -1 when a selected criterion did not match,
  // else the sum of the selected criteria times their weights (clamped as the policy does).
  LONG Weighed(const EntryView& e) {
    const HmacPolicyService* p = Policy();
    const ULONG mask = p->settings.apSelectionMask;
    if (e.noMatch & mask) return -1;
    __int128 sum = 0;
    for (ULONG c = 0; c < kMatchingCriteria; c++)
      if (mask & (1u << c)) sum += static_cast<LONG64>(e.criterion[c]) * p->settings.weights[c];
    return sum < 0 ? 0 : sum > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(sum);
  }

  OsLink link;
  sim::air::ApScene aps;
};

}  // namespace e2e::policy_air
