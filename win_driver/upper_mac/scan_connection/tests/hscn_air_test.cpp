// The scan through the host on the default scenario, with the management-frame service's
// own probe templates: the list the OS reads after the confirm, the probe requests on the
// air, the peers' answers, and the coexistence arbiter's answers.
#include <unistd.h>

#include <optional>
#include <set>

#include "platform/ndis/host/bss_list_decode.h"
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/upper_mac/scan_connection/tests/hscn_ndis6_fixture.h"

namespace hscn_test {
namespace {

using platform::ndis::host::NativeBssEntry;
using platform::ndis::host::NativeBssList;
using sim::ucode::Mac;

constexpr NDIS_OID kOidEnumBssList = 0x0E010179;
constexpr uint8_t kIeSsid = 0, kIeRsn = 48, kIeHtCapabilities = 45;

class HscnAirTest : public HscnHostTest {
 public:
  void StartScenario(std::function<void(ConfigStore&)> registry = nullptr) {
    realTemplates_ = true;
    Start(std::move(registry));
    Scanner().AddPeers(sim::ucode::DefaultScanPeers());
  }
  NativeBssList List() {
    const OidResult r = adapter_->Method(kOidEnumBssList, {}, 64 * 1024);
    NativeBssList list;
    std::string error;
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(platform::ndis::host::DecodeNativeBssList(r.buffer, r.bytes_written, &list, &error)) << error;
    return list;
  }
  static std::vector<std::string> SsidsOf(const NativeBssList& list, const Mac& bssid) {
    std::vector<std::string> out;
    for (const NativeBssEntry& e : list.entries) {
      if (std::memcmp(e.bssid, bssid.data(), 6) != 0) continue;
      for (const auto& ie : e.elements)
        if (ie.id == kIeSsid) out.emplace_back(ie.body.begin(), ie.body.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static const NativeBssEntry* Find(const NativeBssList& list, const Mac& bssid) {
    for (const NativeBssEntry& e : list.entries)
      if (std::memcmp(e.bssid, bssid.data(), 6) == 0) return &e;
    return nullptr;
  }
  static bool Has(const NativeBssEntry& e, uint8_t id) {
    return std::any_of(e.elements.begin(), e.elements.end(), [id](const auto& ie) { return ie.id == id; });
  }
  sim::ucode::CoexModel& Arbiter() { return models_->microcode.commands().Coex(); }
};

// After one confirm the list holds every peer of the default scenario; the hidden one
// gives two entries (its beacon without SSID, its answer to the probe naming it) when
// the request names it, one otherwise.
TEST_F(HscnAirTest, TheListAfterAScanHoldsEveryPeerAndTheHiddenOneTwiceWhenNamed) {
  struct Case {
    std::vector<std::string> ssids;
    std::vector<std::string> hidden;
  };
  for (const Case& k : {Case{{""}, {""}}, Case{{"hidden"}, {"", "hidden"}}}) {
    SCOPED_TRACE(k.ssids[0]);
    StartScenario();
    ScanRequest r;
    r.ssids = k.ssids;
    ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
    Run(4000);
    ASSERT_EQ(Confirms(), 1u) << Crumbs();
    const NativeBssList list = List();
    for (const sim::ucode::ScanPeer& p : Scanner().Peers()) {
      SCOPED_TRACE(p.ssid);
      const NativeBssEntry* e = Find(list, p.bssid);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->centerFrequency, p.band24 ? 2407u + 5 * p.channel : 5000u + 5 * p.channel);
      EXPECT_EQ(e->beaconPeriod, p.beaconIntervalTu);
      EXPECT_EQ(Has(*e, kIeRsn), p.secured);
      EXPECT_EQ(Has(*e, kIeHtCapabilities), p.ht);
      EXPECT_EQ(SsidsOf(list, p.bssid), p.hidden ? k.hidden : std::vector<std::string>{p.ssid});
    }
    EXPECT_EQ(list.entries.size(), Scanner().Peers().size() + k.hidden.size() - 1);
    adapter_->Halt();
  }
}

// The probe requests the scan sends, built from the management-frame service's
// templates, dissect without a finding: broadcast, the wildcard SSID on every probed
// channel and the named SSID beside it, from the station's address, OFDM rates only on
// 5 GHz.
TEST_F(HscnAirTest, TheScansProbeRequestsDissectWithoutAFinding) {
  StartScenario();
  std::vector<std::vector<uint8_t>> probes;
  std::vector<uint16_t> channels;
  Scanner().SetAir([&](uint16_t channel, uint32_t, const std::vector<uint8_t>& f) {
    probes.push_back(f);
    channels.push_back(channel);
  });
  ScanRequest r;
  r.ssids = {"hidden"};
  ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
  Run(4000);
  Scanner().SetAir(nullptr);
  ASSERT_EQ(Confirms(), 1u);
  ASSERT_FALSE(probes.empty());
  // Each probed channel: the wildcard probe, then the one naming "hidden".
  ASSERT_EQ(probes.size() % 2, 0u);
  for (size_t i = 0; i < probes.size(); i += 2) {
    EXPECT_EQ(channels[i], channels[i + 1]);
    EXPECT_EQ(probes[i + 1], sim::ucode::ScanModel::WithSsid(probes[i], "hidden"));
  }
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  const std::string path = "/tmp/hscn_probes_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, probes, sim::air::kLinkTypeIeee80211));
  const auto problems = sim::air::Tshark::Problems(path);
  const auto rows = sim::air::Tshark::Fields(
      path, {"wlan.fc.type_subtype", "wlan.da", "wlan.bssid", "wlan.ssid", "wlan.supported_rates", "wlan.sa"});
  std::remove(path.c_str());
  for (const auto& p : problems) ADD_FAILURE() << p.severity << ": " << p.text;
  ASSERT_EQ(rows.size(), probes.size());
  char own[18];
  // The connection manager's address fill writes the station's own address.
  UCHAR a[6];
  std::memcpy(a, GetAdapterAttributes(adapter_->handle()).general.CurrentMacAddress, 6);
  std::snprintf(own, sizeof(own), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  std::set<std::string> ssids;
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(channels[i]);
    EXPECT_EQ(rows[i][0], "0x0004");
    EXPECT_EQ(rows[i][1], "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(rows[i][2], "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(rows[i][5], own);
    ssids.insert(rows[i][3]);
    // CCK rates (2 = 1 Mb/s) only in 2.4 GHz probes.
    EXPECT_EQ(rows[i][4].find("0x02") != std::string::npos, channels[i] <= 14) << rows[i][4];
  }
  EXPECT_EQ(ssids.size(), 2u);
}

// With scanning switched off ("ScanEnabled" 0, or "ConnectionPriority" 4, which forces it
// off) the service stays parked: each accepted OS request, forced or made preempting by the
// stale list, is confirmed once without a scan, and nothing is probed on the air.
TEST_F(HscnAirTest, WithScanningOffEachRequestIsConfirmedOnceWithoutAProbe) {
  for (const char* name : {"ScanEnabled", "ConnectionPriority"}) {
    SCOPED_TRACE(name);
    const ULONG value = std::string(name) == "ScanEnabled" ? 0 : 4;
    StartScenario([&](ConfigStore& r) { r.SetInt(name, value); });
    ASSERT_EQ(S()->state, HscnState::StandBy);
    ASSERT_EQ(S()->bssListStale, 1);
    size_t probes = 0;
    Scanner().SetAir([&](uint16_t, uint32_t, const std::vector<uint8_t>&) { probes++; });
    ScanRequest forced;
    forced.scanType = 0x80000001;
    for (const ScanRequest& r : {ScanRequest{}, forced}) {
      const size_t before = Confirms();
      ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
      Run(4000);
      EXPECT_EQ(Confirms(), before + 1);
    }
    Scanner().SetAir(nullptr);
    std::vector<ULONG> statuses;
    EXPECT_EQ(Confirms(&statuses), 2u);
    EXPECT_EQ(statuses, (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(probes, 0u);
    EXPECT_EQ(Scanner().Started(), 0u);
    EXPECT_EQ(mibOrdTblGet(Ord(), MIB_DEFERRED_SCAN_REQUEST_LENGTH), 0u);
    // The OS reads the list as it stands.
    List();
    adapter_->Halt();
  }
}

// A request deferred while the service was parked is confirmed, unscanned, when a
// configuration read then switches scanning off; the next request is served as above.
TEST_F(HscnAirTest, ADeferredRequestIsConfirmedWhenScanningIsSwitchedOff) {
  StartScenario();
  ASSERT_EQ(S()->state, HscnState::Idle);
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_CLEAR_MEDIUM, 0, nullptr, 0);
  ASSERT_EQ(S()->state, HscnState::StandBy);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  ASSERT_GE(mibOrdTblGet(Ord(), MIB_DEFERRED_SCAN_REQUEST_LENGTH), 60u);
  EXPECT_EQ(Confirms(), 0u);
  ASSERT_EQ(mibRegTblSetInt(c_->upperFp->mib->regIntTable, 63, 0), NDIS_STATUS_SUCCESS);
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_DOT11_STATISTICS_RESET, 0, nullptr, 0);
  EXPECT_EQ(Confirms(), 1u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_DEFERRED_SCAN_REQUEST_LENGTH), 0u);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(4000);
  EXPECT_EQ(Confirms(), 2u);
  EXPECT_EQ(Scanner().Started(), 0u);
}

// Every scan type and PHY type on the default scenario ends in one confirm, with the list
// holding each peer whose channel a job tuned: the bands the PHY type asks for (OFDM asks
// for 5 GHz, which "BandType" 0 does not give: confirmed unscanned), the passive radar
// channel left out of an active scan. Channels where active scanning is allowed are probed
// in every scan type, so a directed scan finds the hidden one by its SSID too.
TEST_F(HscnAirTest, EveryScanTypeOnTheDefaultScenarioEndsInOneConfirmWithItsPeers) {
  struct Phy {
    ULONG type;
    bool band24, band5;
  };
  int n = 0;
  for (ULONG scanType : {1u, 2u, 3u, 0x80000001u, 0x80000002u, 0x80000003u}) {
    for (const Phy& phy : {Phy{0, true, true}, Phy{4, false, false}, Phy{5, true, false}, Phy{6, true, false}}) {
      const bool directed = n++ % 2 == 1;
      SCOPED_TRACE(testing::Message() << "scan type 0x" << std::hex << scanType << ", PHY " << phy.type
                                      << (directed ? ", directed" : ""));
      StartScenario();
      ScanRequest r;
      r.scanType = scanType;
      r.phys = {phy.type};
      if (directed) r.ssids = {"hidden"};
      ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
      Run(4000);
      std::vector<ULONG> statuses;
      EXPECT_EQ(Confirms(&statuses), 1u);
      EXPECT_EQ(statuses, std::vector<ULONG>{0});
      EXPECT_EQ(Scanner().Started(), size_t{phy.band24} + phy.band5);
      const NativeBssList list = List();
      for (const sim::ucode::ScanPeer& p : Scanner().Peers()) {
        SCOPED_TRACE(p.ssid);
        bool tuned = false;
        for (const sim::ucode::ScanRun& run : Scanner().Runs())
          for (const sim::ucode::ScanChannel& c : run.channels) tuned |= run.band24 == p.band24 && c.channel == p.channel;
        EXPECT_EQ(tuned, (p.band24 ? phy.band24 : phy.band5) && !(scanType == 1 && p.channel == 52));
        EXPECT_EQ(Find(list, p.bssid) != nullptr, tuned);
        if (!tuned) continue;
        const std::vector<std::string> hidden =
            directed ? std::vector<std::string>{"", "hidden"} : std::vector<std::string>{""};
        EXPECT_EQ(SsidsOf(list, p.bssid), p.hidden ? hidden : std::vector<std::string>{p.ssid});
      }
      adapter_->Halt();
    }
  }
}

// An abort the microcode never answers marks the upper MAC hung, and the host's periodic
// check for hang resets the adapter; scanning works again after it.
TEST_F(HscnAirTest, AnUnansweredAbortIsResetByTheHostsHangCheck) {
  hangCheck_ = true;
  StartScenario();
  Scanner().RefuseNext();
  Scanner().IgnoreAborts(true);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(5);
  ASSERT_EQ(S()->state, HscnState::Pend);
  Run(S()->currentJob->totalTime + 10);
  ASSERT_EQ(S()->state, HscnState::Abort);
  EXPECT_EQ(adapter_->resets(), 0u);
  for (int ms = 0; ms < 5000 && adapter_->resets() == 0; ms++) Run(1);
  EXPECT_EQ(adapter_->resets(), 1u);
  Run(1000);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS) & kHsysStatusScanAbortHung, 0u);
  Scanner().IgnoreAborts(false);
  EXPECT_FALSE(Scanner().Running());  // the reset's boot ended the microcode's scan
  Run(1000);
  const size_t confirms = Confirms();
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS) << Crumbs();
  Run(4000);
  EXPECT_EQ(Confirms(), confirms + 1);
}

// An access point switched off leaves the list the OS reads: at the end of the fourth
// scan of its channel that misses it, or at the end of the first scan of its channel
// more than 120 s after it was last heard.
TEST_F(HscnAirTest, AnAccessPointSwitchedOffAgesOutOfTheList) {
  for (bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "120 s" : "four scans");
    StartScenario();
    bool on = true;
    sim::ucode::ScanPeer fading{{0x02, 0x5C, 0, 0, 0, 0x06}, 6, true, "fading"};
    fading.level = [&on]() -> std::optional<int> { return on ? std::optional<int>(-50) : std::nullopt; };
    Scanner().AddPeer(fading);
    // Scans of its channel that ended; a scan of 2.4 GHz takes well under 3 s.
    auto scansOfItsChannel = [&] {
      return std::count_if(Scanner().Runs().begin(), Scanner().Runs().end(), [](const sim::ucode::ScanRun& run) {
        return run.ended && run.band24 &&
               std::any_of(run.channels.begin(), run.channels.end(),
                           [](const sim::ucode::ScanChannel& c) { return c.channel == 6; });
      });
    };
    ScanRequest r;
    r.phys = {6};
    auto scan = [&] {
      ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
      Run(3000);
    };
    scan();
    ASSERT_NE(Find(List(), fading.bssid), nullptr) << Crumbs();
    on = false;
    const auto heardIn = scansOfItsChannel();
    if (waited) {
      sched::AdvanceMs(121000);
      sched::RunPending();
      EXPECT_NE(Find(List(), fading.bssid), nullptr);
      scan();
      EXPECT_EQ(Find(List(), fading.bssid), nullptr);
      EXPECT_NE(Find(List(), Scanner().Peers()[0].bssid), nullptr) << "the peers still on stay";
    } else {
      for (int i = 0; i < 8 && Find(List(), fading.bssid); i++) scan();
      EXPECT_EQ(Find(List(), fading.bssid), nullptr);
      EXPECT_EQ(scansOfItsChannel() - heardIn, 4);
    }
    adapter_->Halt();
  }
}

// A peer answers only probes sent to broadcast or its BSSID that are wildcards or name
// its SSID (a hidden one: only those naming it); every probe is recorded.
TEST_F(HscnHostTest, PeersAnswerOnlyProbesAddressedToThemThatNameThemOrNone) {
  const Mac peer{2, 0, 0, 0, 0, 1}, other{2, 0, 0, 0, 0, 9}, bcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* what;
    Mac to, bssid;
    std::string ssid;
    bool hidden, answered;
  };
  const Case cases[] = {
      {"broadcast wildcard", bcast, bcast, "", false, true},
      {"to the peer, own SSID", peer, peer, "net", false, true},
      {"broadcast, another SSID", bcast, bcast, "else", false, false},
      {"to another BSSID", other, other, "", false, false},
      {"broadcast receiver, another BSSID", bcast, other, "net", false, false},
      {"hidden, wildcard", bcast, bcast, "", true, false},
      {"hidden, named", bcast, peer, "net", true, true},
  };
  Start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scanner().ClearPeers();
    sim::ucode::ScanPeer p{peer, 1, true, "net"};
    p.hidden = k.hidden;
    Scanner().AddPeer(p);
    std::vector<uint8_t> f = ProbeFrame();
    std::copy(k.to.begin(), k.to.end(), f.begin() + 4);
    std::copy(k.bssid.begin(), k.bssid.end(), f.begin() + 16);
    Templates::frame = sim::ucode::ScanModel::WithSsid(f, k.ssid);
    const size_t before = Scanner().Heard().size();
    ScanRequest r;
    r.phys = {6};
    ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
    Run(3000);
    ASSERT_EQ(Scanner().Heard().size(), before + 1);
    const sim::ucode::HeardProbe& h = Scanner().Heard().back();
    EXPECT_EQ(h.ssid, k.ssid);
    EXPECT_EQ(h.to, k.to);
    EXPECT_EQ(h.probedBssid, k.bssid);
    EXPECT_EQ(h.answered, k.answered);
  }
}

// An answer comes after the peer's delay; one due after the dwell is lost, and the peer
// is then known from its beacon alone.
TEST_F(HscnAirTest, AnAnswerAfterTheDwellIsLost) {
  for (uint32_t delay : {5000u, 40000u}) {
    SCOPED_TRACE(delay);
    realTemplates_ = true;
    Start();
    sim::ucode::ScanPeer hidden{{2, 0, 0, 0, 0, 6}, 6, true, "late"};
    hidden.hidden = true;
    hidden.answerDelayUs = delay;
    Scanner().AddPeer(hidden);
    ScanRequest r;
    r.ssids = {"late"};
    r.phys = {6};
    ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
    Run(3000);
    ASSERT_EQ(Confirms(), 1u);
    const std::vector<std::string> expected =
        delay < 32 * 1024 ? std::vector<std::string>{"", "late"} : std::vector<std::string>{""};
    EXPECT_EQ(SsidsOf(List(), hidden.bssid), expected);
    adapter_->Halt();
  }
}

// The coexistence arbiter of the microcode, through the lower coexistence service: a
// grant lets the scan run and the radio is released after it; busy gives the scan up at
// once with the radio held as busy until the arbiter grants (then it is released);
// silence gives it up when the scan's coexistence timer ends the wait, releasing the
// radio. Each time the request is confirmed and periodic scanning goes on.
TEST_F(HscnAirTest, TheArbitersGrantBusyAndSilentAnswers) {
  using A = sim::ucode::CoexArbiter;
  struct Case {
    A answer;
    uint64_t confirmedByMs;
    size_t jobs;
    LONG held;  // coexState after the confirm
  };
  constexpr uint32_t kScanKinds = (1u << 1) | (1u << 2) | (1u << 7) | (1u << 8);
  constexpr uint32_t kGrantAfterBusyUs = 10000000;
  for (const Case& k : {Case{A::Grant, 3000, 2, 0}, Case{A::BusyThenGrant, 50, 0, 2}, Case{A::Silence, 1550, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(k.answer));
    StartScenario([](ConfigStore& r) {
      r.SetInt("CoexistenceEnabled", 1);
      r.SetInt("CoexistenceScanTimeout", 1500);
    });
    Arbiter().SetArbiter(k.answer);
    Arbiter().SetDelays(1000, kGrantAfterBusyUs);
    auto scanOpens = [&] {
      return std::count_if(Arbiter().Envelopes().begin(), Arbiter().Envelopes().end(),
                           [&](const sim::ucode::CoexEnvelopeSeen& e) { return e.open && (kScanKinds >> e.kind & 1); });
    };
    const auto opened = scanOpens();
    ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
    if (k.answer == A::Silence) {
      Run(1400);
      EXPECT_EQ(Confirms(), 0u);
      EXPECT_EQ(S()->state, HscnState::WaitMedium);
      Run(k.confirmedByMs - 1400);
    } else {
      Run(k.confirmedByMs);
    }
    std::vector<ULONG> statuses;
    EXPECT_EQ(Confirms(&statuses), 1u) << Crumbs();
    EXPECT_EQ(statuses, std::vector<ULONG>{0});
    EXPECT_EQ(scanOpens(), opened + 1);
    EXPECT_EQ(Scanner().Started(), k.jobs);
    EXPECT_EQ(S()->state, HscnState::Idle);
    EXPECT_EQ(S()->coexState, k.held);
    EXPECT_EQ(Arbiter().OpenMask() & kScanKinds, k.held ? 1u << 1 : 0u);
    if (k.held) {
      // The arbiter's later grant: the radio held as busy is given back.
      Run(kGrantAfterBusyUs / 1000);
      EXPECT_EQ(S()->coexState, 0);
      EXPECT_EQ(Arbiter().OpenMask() & kScanKinds, 0u);
    }
    // The next periodic trigger asks the arbiter again.
    const auto asked = scanOpens();
    Run(70000);
    EXPECT_GT(scanOpens(), asked);
    adapter_->Halt();
  }
}

}  // namespace
}  // namespace hscn_test
