// The policy's OIDs over an OS connection through the host: settings that no longer fit
// the link end it (29) or reconnect to the same AP (11), with the band and modulation they
// move; a rogue-AP report that reaches the AP; a PHY list naming only 5 GHz that keeps
// the choice on the 5 GHz AP; the network-monitor channel, frequency and PHY list passed
// to the lower MAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/sched/sched.h"
#include "sim/air/pcap.h"
#include "sim/air/rogue_report.h"
#include "sim/air/tshark.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "tests/e2e/tests/os_connect_scene.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/lower_mac/core/msys.h"

namespace e2e {
namespace {

using namespace os;
using Bytes = std::vector<uint8_t>;
using platform::ndis::host::OidResult;

constexpr ULONG kBssMode = 0xFF100020, kAdapterRates = 0xFF100007, kProtocolPreference = 0xFF10001A;
constexpr ULONG kNetworkTypeInUse = 0x0D010204, kRogueStatus = 0xFFEDC101;
constexpr ULONG kOperationMode = 0x0D010308, kCurrentChannel = 0x0D010335, kCurrentFrequency = 0x0D010342;
constexpr ULONG kDesiredPhyList = 0x0E010191, kSupportedPhyTypes = 0x0D010326;
constexpr ULONG kIbssParams = 0x0E01019B;
constexpr ULONG kNetworkMonitor = 0x80000000, kExtensibleStation = 4;
constexpr ULONG kCurrentPhyId = 0x0E010192;
constexpr sim::air::Mac kRogue = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x77};
constexpr sim::air::Mac kBssid5 = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x36};

Bytes Word(ULONG v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
ULONG At32(const Bytes& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The rogue-status record: the report type at offset 8, the BSSID at 12.
Bytes RogueStatus(ULONG type, const sim::air::Mac& bssid) {
  Bytes b(18, 0);
  std::memcpy(b.data() + 8, &type, 4);
  std::memcpy(b.data() + 12, bssid.data(), 6);
  return b;
}

// An OS connection with the policy's terminations recorded.
struct PolicyLink : OsLink {
  explicit PolicyLink(StackOptions o = {}) : OsLink(o) {
    {
      std::lock_guard<std::mutex> g(hcnct::g_mu);
      hcnct::g_posted.clear();
    }
    if (stack.ok())
      emRegisterHandlerForEvent(stack.upper()->eventManager, HMAC_EV_PREPARE_TERMINATE_CONNECTION, hcnct::kRecorder,
                                hcnct::Record);
  }
  // The management software's private road; the 0xFF10xxxx OIDs inside the envelope.
  OidResult Private(ULONG oid, USHORT kind, const Bytes& data, ULONG output = 0) {
    return stack.host().PrivateMethod(oid, kind, data, output, (oid >> 16) == 0xFF10);
  }
  OidResult SetPrivate(ULONG oid, const Bytes& data) { return Private(oid, 2, data); }
  std::vector<ULONG> TerminationReasons() {
    std::vector<ULONG> out;
    for (const auto& p : hcnct::PostedOf(HMAC_EV_PREPARE_TERMINATE_CONNECTION))
      out.push_back(p.data.size() >= 4 ? At32(p.data, 0) : 0);
    return out;
  }
  uint32_t Associations(sim::air::ServingAp& ap) {
    const auto s = ap.Station(stack.own());
    return s ? s->associations : 0;
  }
  ULONG LowerOrd(ULONG ordinal) { return mibOrdTblGet(stack.lower()->mib->ordTable, ordinal); }
  size_t Requests(sim::air::ServingAp& ap) {
    size_t n = 0;
    for (const auto& h : ap.Heard())
      if ((h.frameControl & 0xFC) == sim::air::kFcAssocRequest || (h.frameControl & 0xFC) == sim::air::kFcReassocRequest)
        n++;
    return n;
  }
};

// ---- Settings that end the link ---------------------------------------------------------

enum class Outcome { kStays, kEnds, kReconnects };

struct Setting {
  const char* name;
  ULONG oid;
  Bytes value;
  Outcome outcome;
  ULONG reason;               // of the policy's termination (0: none)
  int band = -1, modulation = -1;  // MIB_BAND_TYPE and MIB_MODULATION_TYPE after (-1: not looked at)
};

const Setting kSettings[] = {
    // BSS mode: ad hoc only no longer fits the infrastructure AP; infrastructure does.
    {"BssModeAdhocOnly", kBssMode, Word(0), Outcome::kEnds, 29},
    {"BssModeInfrastructure", kBssMode, Word(1), Outcome::kStays, 0},
    // Adapter rates: without CCK the AP's basic rates are missing (29); CCK and 6 Mbit/s
    // still fit, and the policy reconnects to the same AP (11).
    {"AdapterRatesWithoutCck", kAdapterRates, Word(0x0FF0), Outcome::kEnds, 29},
    {"AdapterRatesCckAnd6", kAdapterRates, Word(0x001F), Outcome::kReconnects, 11},
    // Protocol preference (modulation, band) and the network type in use move band and
    // modulation; a change ends the link (29). 5 GHz only leaves nothing to reconnect to.
    {"ProtocolPreference5GHz", kProtocolPreference, {1, 1}, Outcome::kEnds, 29, 1, 1},
    {"ProtocolPreferenceUnchanged", kProtocolPreference, {2, 2}, Outcome::kStays, 0, 2, 2},
    {"NetworkTypeOfdm5", kNetworkTypeInUse, Word(2), Outcome::kEnds, 29, 1, 1},
    {"NetworkTypeAutomode", kNetworkTypeInUse, Word(4), Outcome::kStays, 0, 2, 2},
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

class PolicySettingTest : public ::testing::TestWithParam<Setting> {};

TEST_P(PolicySettingTest, TheLinkStaysEndsOrReconnects) {
  const Setting& c = GetParam();
  {
    PolicyLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    l.Connect();
    ASSERT_TRUE(l.Connected()) << l.Text(l.last.connectMark);
    ASSERT_EQ(l.Ord(MIB_BAND_TYPE), 2u);
    ASSERT_EQ(l.Ord(MIB_MODULATION_TYPE), 2u);
    const uint32_t associations = l.Associations(l.stack.ap());
    const size_t mark = l.Mark();
    const size_t terminations = l.TerminationReasons().size();
    l.stack.ap().ClearHeard();
    const OidResult r = l.SetPrivate(c.oid, c.value);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << c.name;
    if (c.band >= 0) {
      EXPECT_EQ(l.Ord(MIB_BAND_TYPE), static_cast<ULONG>(c.band));
      EXPECT_EQ(l.Ord(MIB_MODULATION_TYPE), static_cast<ULONG>(c.modulation));
    }
    AssociatedStack::Run(2000);

    auto reasons = l.TerminationReasons();
    reasons.erase(reasons.begin(), reasons.begin() + static_cast<long>(terminations));
    if (c.outcome == Outcome::kStays) {
      EXPECT_TRUE(reasons.empty()) << reasons.size() << " terminations, first " << reasons[0];
      EXPECT_TRUE(l.Associated());
      EXPECT_TRUE(l.Heard(sim::air::kFcDeauth).empty());
      EXPECT_TRUE(l.Heard(sim::air::kFcDisassoc).empty());
      EXPECT_EQ(l.Associations(l.stack.ap()), associations);
      EXPECT_TRUE(l.Names(mark).empty()) << l.Text(mark);
    } else {
      ASSERT_FALSE(reasons.empty());
      EXPECT_EQ(reasons[0], c.reason);
      const auto names = l.Names(mark);
      if (c.outcome == Outcome::kReconnects) {
        // Back with the same AP at once: a roaming block ending in success, one new
        // association, no disassociation.
        EXPECT_EQ(names, (std::vector<std::string>{"roaming start", "association start", "association completion",
                                                   "link state", "roaming completion"}))
            << l.Text(mark);
        const auto done = l.Last(NDIS_STATUS_DOT11_ROAMING_COMPLETION, mark);
        ASSERT_TRUE(done) << l.Text(mark);
        dot11::RoamingCompletion rc;
        std::string error;
        ASSERT_TRUE(dot11::DecodeRoamingCompletion(done->buffer, &rc, &error)) << error;
        EXPECT_EQ(rc.status, 0u);
        EXPECT_TRUE(l.Associated());
        EXPECT_EQ(l.Associations(l.stack.ap()), associations + 1);
        EXPECT_EQ(l.Requests(l.stack.ap()), 1u);
      } else {
        // Our deauthentication reached the AP and the OS was told; nothing fits any more,
        // so no new association follows.
        EXPECT_FALSE(l.Heard(sim::air::kFcDeauth).empty());
        ASSERT_GE(names.size(), 2u) << l.Text(mark);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
                  (std::vector<std::string>{"link state", "disassociation"}))
            << l.Text(mark);
        // The reason the OS reads: the PHY no longer fits (DOT11_ASSOC_STATUS_PHY_DISABLED).
        dot11::Disassociation d;
        std::string error;
        ASSERT_TRUE(dot11::DecodeDisassociation(l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark)->buffer, &d, &error));
        EXPECT_EQ(d.mac, AssociatedStack::kBssid);
        EXPECT_EQ(d.reason, 4u);
        EXPECT_FALSE(l.Associated());
        EXPECT_EQ(l.Requests(l.stack.ap()), 0u) << l.Text(mark);
        EXPECT_EQ(l.Associations(l.stack.ap()), associations);
      }
    }
    dot11::Disconnect(l.stack.host());
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

INSTANTIATE_TEST_SUITE_P(Settings, PolicySettingTest, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

// ---- The rogue-AP report ---------------------------------------------------------------

std::string MacText(const sim::air::Mac& m) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}


TEST(PolicyRogueTest, ATypeFourReportReachesTheApPerListedRogue) {
  const TestCapture capture;
  const std::string& path = capture.path();
  std::string own;
  {
    PolicyLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    // A second AP of the same name in the scan, not on the air.
    sim::ucode::ScanPeer rogue;
    rogue.bssid = kRogue;
    rogue.channel = 11;
    rogue.ssid = "simap";
    l.stack.microcode().commands().Scanner().AddPeer(rogue);
    ASSERT_TRUE(l.stack.medium().CaptureTo(path));
    auto o = l.Options();
    o.bssids = {AssociatedStack::kBssid};
    l.last = dot11::RunOsConnect(l.stack.host(), o);
    ASSERT_EQ(l.last.status, NDIS_STATUS_SUCCESS) << l.last.failedStep;
    l.completion = dot11::WaitForConnectionCompletion(l.stack.host(), l.last.connectMark, 5000, OsLink::Wait);
    ASSERT_TRUE(l.Connected()) << l.Text(l.last.connectMark);
    own = MacText(l.stack.own());

    // Type 1 for the other AP lists it (exclusion reason 0x4) and leaves the link alone.
    const size_t terminations = l.TerminationReasons().size();
    ASSERT_EQ(l.SetPrivate(kRogueStatus, RogueStatus(1, kRogue)).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(100);
    EXPECT_EQ(l.TerminationReasons().size(), terminations);
    const size_t before = l.stack.ap().Msdus().size();
    // Type 4: a 48-byte report to the AP for the listed rogue, its reason the highest
    // rogue bit (bit 2: 2). The listed rogue stays listed: a second type 4 reports it again.
    for (size_t n = 1; n <= 2; n++) {
      ASSERT_EQ(l.SetPrivate(kRogueStatus, RogueStatus(4, AssociatedStack::kBssid)).status, NDIS_STATUS_SUCCESS);
      ASSERT_TRUE(OsLink::Wait([&] { return l.stack.ap().RogueReports().size() == n; }, 500)) << n;
    }
    AssociatedStack::Run(100);
    const auto reports = l.stack.ap().RogueReports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
      EXPECT_EQ(report.destination, AssociatedStack::kBssid);
      EXPECT_EQ(report.source, l.stack.own());
      EXPECT_EQ(report.reason, 2u);
      EXPECT_EQ(report.rogue, kRogue);
      EXPECT_EQ(report.name, (std::array<uint8_t, 16>{}));
    }
    EXPECT_EQ(l.stack.ap().Msdus().size(), before + 2);
    EXPECT_TRUE(l.Associated());
    EXPECT_EQ(l.TerminationReasons().size(), terminations);
    dot11::Disconnect(l.stack.host());
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "no tshark";
  // The dissector reads each report's LLC/SNAP header (the Aironet OUI, PID 0) and its
  // IAPP header, the station to the AP.
  const auto rows = sim::air::Tshark::Fields(
      path, {"wlan.ra", "wlan.ta", "llc.oui", "llc.wlccp_pid", "wlccp.type"}, "llc.oui == 0x004096");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r[0], "00:1b:2c:3d:4e:5f");
    EXPECT_EQ(r[1], own);
    EXPECT_EQ(r[2], "16534");  // 0x004096
    EXPECT_EQ(r[3], "0x0000");
    EXPECT_EQ(r[4], "0x8e");  // the IAPP subtype
  }
  for (const auto& p : sim::air::Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
}

// ---- A PHY list naming only 5 GHz -----------------------------------------------------------

// The index of `type` in the supported PHY types (0xFFFFFFFF when absent).
ULONG PhyIdOf(PolicyLink& l, ULONG type) {
  const OidResult r = l.stack.host().Query(kSupportedPhyTypes, 64);
  if (r.status != NDIS_STATUS_SUCCESS) return 0xFFFFFFFF;
  const ULONG n = At32(r.buffer, 0);
  for (ULONG i = 0; i < n; i++)
    if (At32(r.buffer, 8 + 4 * i) == type) return i;
  return 0xFFFFFFFF;
}

Bytes PhyIdList(const std::vector<ULONG>& ids) {
  Bytes b = {0x80, 1, 16, 0};
  const Bytes n = Word(static_cast<ULONG>(ids.size()));
  b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), n.begin(), n.end());
  for (ULONG id : ids) {
    const Bytes w = Word(id);
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

TEST(PolicyPhyListTest, AListOfOnlyTheFiveGhzPhyKeepsTheNextChoiceOnFiveGhz) {
  {
    PolicyLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    // The same network on 5 GHz (channel 36), on the air and in the scan.
    sim::air::ServingAp ap5(l.stack.medium(), sim::air::NamedAp("simap", kBssid5, 36));
    sim::ucode::ScanPeer peer;
    peer.bssid = kBssid5;
    peer.channel = 36;
    peer.band24 = false;
    peer.ssid = "simap";
    l.stack.microcode().commands().Scanner().AddPeer(peer);
    // The station's frames go out on 5 GHz: the 2.4 GHz AP would hear none of them.
    l.stack.SetTransmitChannel(36);

    const ULONG ofdm5 = PhyIdOf(l, 4);  // dot11_phy_type_ofdm
    ASSERT_NE(ofdm5, 0xFFFFFFFFu);
    const OidResult set = l.stack.host().Set(kDesiredPhyList, PhyIdList({ofdm5}));
    ASSERT_EQ(set.status, NDIS_STATUS_SUCCESS);
    const OidResult query = l.stack.host().Query(kDesiredPhyList, 16);
    ASSERT_EQ(query.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(At32(query.buffer, 12), ofdm5);

    l.Connect();
    ASSERT_TRUE(l.completion && l.completion->status == 0) << l.Text(l.last.connectMark);
    ASSERT_TRUE(OsLink::Wait([&] { return ap5.StateOf(l.stack.own()) == sim::air::StationState::kAssociated; }, 100));
    // Every association the policy began named the 5 GHz AP.
    auto startsOnFiveGhz = [&](size_t from) {
      size_t n = 0;
      for (const auto& s : l.Indications(from)) {
        if (s.code != NDIS_STATUS_DOT11_ASSOCIATION_START) continue;
        dot11::AssociationStart start;
        std::string error;
        EXPECT_TRUE(dot11::DecodeAssociationStart(s.buffer, &start, &error)) << error;
        EXPECT_EQ(start.mac, kBssid5);
        n++;
      }
      return n;
    };
    EXPECT_EQ(startsOnFiveGhz(l.last.connectMark), 1u);
    EXPECT_EQ(l.Requests(l.stack.ap()), 0u);
    // The active PHY list names the 5 GHz PHY alone.
    const OidResult active = l.stack.host().Query(0x0E010195, 64);
    ASSERT_EQ(active.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(At32(active.buffer, 4), 1u);
    EXPECT_EQ(At32(active.buffer, 12), ofdm5);

    // The 5 GHz AP ends the link: the policy's next choice is that AP again, never the
    // 2.4 GHz one.
    const size_t mark = l.Mark();
    const uint32_t associations = l.Associations(ap5);
    ap5.SendDeauthentication(l.stack.own(), 15);
    ASSERT_TRUE(OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 2000))
        << l.Text(mark);
    OsLink::Wait([&] { return l.Associations(ap5) > associations; }, 5000);
    EXPECT_GT(l.Associations(ap5), associations) << l.Text(mark);
    EXPECT_GE(startsOnFiveGhz(mark), 1u) << l.Text(mark);
    EXPECT_EQ(l.Requests(l.stack.ap()), 0u) << l.Text(mark);
    dot11::Disconnect(l.stack.host());
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

// ---- IBSS parameters in the station's ad hoc beacons ----------------------------------------

TEST(PolicyIbssParamsTest, TheElementsReachTheStationsAdhocBeacons) {
  const TestCapture capture;
  const std::string& path = capture.path();
  const Bytes ie = {0xDD, 0x05, 0x00, 0x11, 0x22, 0x01, 0x5A};  // a vendor element
  std::string own;
  {
    PolicyLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    auto& host = l.stack.host();
    // DOT11_IBSS_PARAMS: header, join only 0, the elements at offset 16.
    Bytes params = {0x80, 1, 16, 0, 0, 0, 0, 0};
    for (const Bytes& w : {Word(16), Word(static_cast<ULONG>(ie.size()))}) params.insert(params.end(), w.begin(), w.end());
    params.insert(params.end(), ie.begin(), ie.end());
    ASSERT_EQ(host.Set(kIbssParams, params).status, NDIS_STATUS_SUCCESS);
    const OidResult q = host.Query(kIbssParams, 64);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(q.buffer.begin() + 16, q.buffer.begin() + 16 + ie.size()), ie);

    auto o = l.Options();
    o.ssid = "adhoc";
    o.bssType = dot11::kBssTypeIndependent;
    l.last = dot11::RunOsConnect(host, o);
    ASSERT_EQ(l.last.status, NDIS_STATUS_SUCCESS) << l.last.failedStep;
    auto& ibss = l.stack.microcode().commands().Ibss();
    ASSERT_TRUE(OsLink::Wait([&] { return ibss.Beacons().size() >= 3; }, 5000)) << l.Text(l.last.connectMark);
    for (const auto& b : ibss.Beacons()) {
      ASSERT_GT(b.frame.size(), 36u);
      EXPECT_NE(std::search(b.frame.begin() + 36, b.frame.end(), ie.begin(), ie.end()), b.frame.end());
    }
    own = MacText(l.stack.own());
    sim::air::PcapWriter capture(path, sim::air::kLinkTypeIeee80211);
    for (const auto& b : ibss.Beacons()) capture.Write(b.frame, static_cast<uint64_t>(b.time / sched::kTicksPerUs));
    dot11::Disconnect(host);
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "no tshark";
  const auto rows = sim::air::Tshark::Fields(path, {"wlan.ssid", "wlan.tag.oui", "wlan.tag.vendor.oui.type"},
                                             "wlan.fc.type_subtype == 0x08 && wlan.sa == " + own);
  ASSERT_GE(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r[0], "6164686f63");  // "adhoc"
    EXPECT_NE(r[1].find("4386"), std::string::npos) << r[1];  // 0x001122
  }
  for (const auto& p : sim::air::Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
}

// ---- Network monitor --------------------------------------------------------------------

Bytes OperationMode(ULONG mode) {
  Bytes b(8, 0);
  std::memcpy(b.data() + 4, &mode, 4);
  return b;
}

TEST(PolicyNetworkMonitorTest, ChannelFrequencyAndPhyListReachTheLowerMac) {
  {
    PolicyLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    auto& host = l.stack.host();
    ASSERT_EQ(host.Set(kOperationMode, OperationMode(kNetworkMonitor)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(l.LowerOrd(MIB_NETWORK_MONITOR_MODE), kNetworkMonitor);

    // The current PHY after initialisation is id 0, the OFDM 5 GHz PHY here: its
    // network-monitor channel is MIB_NETMON_BAND.
    ASSERT_EQ(PhyIdOf(l, 4), 0u);
    OidResult r = host.Set(kCurrentChannel, Word(9));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l.LowerOrd(MIB_NETMON_BAND), 9u);
    EXPECT_EQ(l.LowerOrd(MIB_NETMON_CHANNEL), 6u);
    // Any PHY current: the channel goes to the HR/DSSS and then the ERP PHY.
    ASSERT_EQ(host.Set(kCurrentPhyId, Word(0xFFFFFFFF)).status, NDIS_STATUS_SUCCESS);
    r = host.Set(kCurrentChannel, Word(11));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l.LowerOrd(MIB_NETMON_CHANNEL), 11u);
    EXPECT_EQ(l.LowerOrd(MIB_NETMON_BAND), 11u);
    r = host.Query(kCurrentChannel, 4);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(At32(r.buffer, 0), 11u);
    // Out of range: refused, nothing stored.
    EXPECT_NE(host.Set(kCurrentChannel, Word(15)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l.LowerOrd(MIB_NETMON_CHANNEL), 11u);

    r = host.Set(kCurrentFrequency, Word(40));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l.LowerOrd(MIB_NETMON_FREQUENCY), 40u);
    r = host.Query(kCurrentFrequency, 4);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(At32(r.buffer, 0), 40u);

    // The desired PHY list is passed down as well.
    const ULONG erp = PhyIdOf(l, 6);
    ASSERT_NE(erp, 0xFFFFFFFFu);
    EXPECT_EQ(host.Set(kDesiredPhyList, PhyIdList({erp})).status, NDIS_STATUS_SUCCESS);
    r = host.Query(kDesiredPhyList, 16);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(At32(r.buffer, 12), erp);

    // Back to the extensible station: a channel set is the ad hoc start channel again.
    ASSERT_EQ(host.Set(kOperationMode, OperationMode(kExtensibleStation)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.Set(kCurrentChannel, Word(3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l.LowerOrd(MIB_NETMON_CHANNEL), 11u);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

}  // namespace
}  // namespace e2e
