// The OS's ad hoc road through the host over the real IBSS connection manager and lower
// MAC: a network started with no peer on the air, peers joining it and leaving, data both
// ways, a network peers beacon joined, the disconnect.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/tests/ibss_os_scene.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/scan_connection/hibss.h"

namespace e2e {
namespace {

using namespace ibss;

constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kMediaConnected = 0, kMediaDisconnected = 1;  // the binding's media state
constexpr ULONG kPacketFilterOid = 0x0001010E;

Mac At(const std::vector<uint8_t>& f, size_t at) {
  Mac m{};
  if (f.size() >= at + 6) std::copy(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 6), m.begin());
  return m;
}

// A native 802.11 data frame of an independent BSS: DS bits clear, addresses DA, SA, BSSID.
std::vector<uint8_t> AdhocDataFrame(const Mac& da, const Mac& sa, const Mac& bssid, size_t payload, uint8_t fill) {
  std::vector<uint8_t> f = {0x08, 0x00, 0, 0};
  f.insert(f.end(), da.begin(), da.end());
  f.insert(f.end(), sa.begin(), sa.end());
  f.insert(f.end(), bssid.begin(), bssid.end());
  f.push_back(0);
  f.push_back(0);
  const std::vector<uint8_t> llc = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  f.insert(f.end(), llc.begin(), llc.end());
  f.insert(f.end(), payload, fill);
  return f;
}

// `address` joins our network: the peer once its association completion is indicated after
// *mark (the log's end before the join), else nullptr with a failure added.
sim::air::IbssPeer* Join(IbssLink& l, const Mac& address, size_t* mark) {
  *mark = l.Mark();
  sim::air::IbssPeer* peer = l.JoinOurs(address);
  if (!peer) {
    ADD_FAILURE() << "no beacon of ours to join";
    return nullptr;
  }
  if (!os::OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, *mark).has_value(); }, 2000)) {
    ADD_FAILURE() << "no association completion" << l.All(*mark);
    return nullptr;
  }
  return peer;
}

// The OS starts a network with no peer on the air; after 300 ms of its beacons `address`
// joins it. The peer is nullptr (a failure added) when the start or the join fails.
struct Joined {
  sim::air::IbssPeer* peer = nullptr;
  Mac bssid{};
  size_t mark = 0;  // the log's end before the join
};
Joined StartAndJoin(IbssLink& l, const Mac& address) {
  Joined j;
  const auto r = l.Adhoc();
  if (!l.completion || l.completion->status != 0) {
    ADD_FAILURE() << "the network did not start" << l.All(r.connectMark);
    return j;
  }
  AssociatedStack::Run(300);
  const auto bssid = l.OurBssid();
  if (!bssid) {
    ADD_FAILURE() << "no beacon of ours aired";
    return j;
  }
  j.bssid = *bssid;
  j.peer = Join(l, address, &j.mark);
  return j;
}

// The OS starts a network no peer beacons: the indications, our beacons, probes answered.
TEST(IbssOsTest, StartsANetworkNoPeerBeaconsAndAnswersProbesAtOnce) {
  {
    IbssLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    const size_t mark = l.Mark();
    const auto r = l.Adhoc();
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep << l.All(mark);
    ASSERT_TRUE(l.completion) << l.All(mark);
    EXPECT_EQ(l.completion->status, 0u);
    AssociatedStack::Run(500);

    // Our beacons: broadcast, our BSSID, the IBSS bit, short slot clear, the SSID, DS and
    // IBSS Parameter Set, Supported Rates with basic marks.
    const auto beacon = l.OurBeacon();
    ASSERT_TRUE(beacon) << "no beacon aired";
    EXPECT_EQ(beacon->addr1, kBroadcast);
    EXPECT_EQ(beacon->addr2, l.stack.own());
    EXPECT_NE(beacon->capability & 0x0002, 0);
    EXPECT_EQ(beacon->capability & 0x0001, 0);
    EXPECT_EQ(beacon->capability & 0x0400, 0);
    EXPECT_EQ(beacon->ssid, std::string(kSsid));
    EXPECT_EQ(beacon->dsChannel, l.OurChannel());
    EXPECT_EQ(beacon->ibssParamsLength, 2);
    ASSERT_FALSE(beacon->rates.empty());
    EXPECT_TRUE(std::any_of(beacon->rates.begin(), beacon->rates.end(), [](uint8_t v) { return v & 0x80; }));
    // A new network's clock starts at 0 with it, not at the system time of its entry.
    EXPECT_LT(beacon->timestamp, 60'000'000ull);

    // The OS sees the connection start (BSS type 2, our BSSID and SSID), the completion 0,
    // and the driver's private "network created".
    EXPECT_EQ(l.Names(r.connectMark), (std::vector<std::string>{"connection start", "connection completion"}))
        << l.All(r.connectMark);
    dot11::ConnectionStart start;
    std::string error;
    ASSERT_TRUE(dot11::DecodeConnectionStart(l.Last(NDIS_STATUS_DOT11_CONNECTION_START)->buffer, &start, &error))
        << error;
    EXPECT_EQ(start.bssType, dot11::kBssTypeIndependent);
    EXPECT_EQ(start.adhocBssid, beacon->addr3);
    EXPECT_EQ(std::string(start.adhocSsid.begin(), start.adhocSsid.end()), kSsid);
    const auto privates = l.Privates(r.connectMark);
    EXPECT_EQ(std::count(privates.begin(), privates.end(), VOKRA_EVENT_IBSS_NETWORK_CREATED), 1) << l.All(r.connectMark);
    // No peer yet: the media state stays disconnected and no association is indicated.
    EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), kMediaDisconnected);

    // A station of no network probes: the wildcard and our SSID are answered at once (no
    // peer beacons, so ours is the last), another SSID is not.
    auto pc = PeerConfig(kPeerA, {0x02, 0x99, 0, 0, 0, 0});
    pc.channel = l.OurChannel();
    pc.ssid = "prober";
    sim::air::IbssPeer& prober = l.cell.Add(pc);
    struct Row {
      std::optional<std::string> ssid;
      bool answered;
    };
    for (const Row& row : {Row{std::nullopt, true}, Row{std::string(kSsid), true}, Row{std::string("other"), false}}) {
      SCOPED_TRACE(row.ssid ? *row.ssid : "wildcard");
      l.stack.medium().ClearCapture();
      l.cell.SendProbeRequest(prober, row.ssid);
      AssociatedStack::Run(20);
      size_t answers = 0;
      for (const auto& f : l.stack.medium().Capture()) {
        if (f.bytes.size() < 24 || (f.bytes[0] & 0xFC) != 0x50 || At(f.bytes, 10) != l.stack.own()) continue;
        answers++;
        EXPECT_EQ(At(f.bytes, 4), kPeerA);
        EXPECT_EQ(At(f.bytes, 16), beacon->addr3);
        sim::air::IbssFrameInfo info;
        ASSERT_TRUE(sim::air::DecodeIbssFrame(f.bytes, &info));
        EXPECT_EQ(info.ssid, std::string(kSsid));
        EXPECT_EQ(info.rates, beacon->rates);
        EXPECT_EQ(info.ibssParamsLength, beacon->ibssParamsLength);
      }
      EXPECT_EQ(answers, row.answered ? 1u : 0u);
    }
    // Every answer's packet comes back: forty more probes leave the transmit pools where
    // one left them.
    const auto inFlight = [] {
      uint64_t bytes = 0;
      for (ULONG tag : {PoolTag("Vok5"), PoolTag("W3Tx"), PoolTag("VokG")}) bytes += platform::PoolOutstanding(tag).bytes;
      return bytes;
    };
    l.cell.SendProbeRequest(prober, std::nullopt);
    AssociatedStack::Run(20);
    const uint64_t settled = inFlight();
    l.stack.medium().ClearCapture();
    for (int i = 0; i < 40; i++) {
      l.cell.SendProbeRequest(prober, std::nullopt);
      AssociatedStack::Run(20);
    }
    EXPECT_EQ(inFlight(), settled);
    const auto aired = l.stack.medium().Capture();
    EXPECT_EQ(std::count_if(aired.begin(), aired.end(),
                            [&](const auto& f) {
                              return f.bytes.size() >= 24 && (f.bytes[0] & 0xFC) == 0x50 && At(f.bytes, 10) == l.stack.own();
                            }),
              40);
    EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

// Peers join a started network and leave it: the first gives the media connect (kept in
// the binding), each an association start and completion; a silent one ages out with a
// disassociation (its address, reason 2), the last one leaving gives the media disconnect.
TEST(IbssOsTest, PeersComeAndAgeOutWithTheirIndications) {
  {
    IbssLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    const Joined joined = StartAndJoin(l, kPeerA);
    sim::air::IbssPeer* a = joined.peer;
    ASSERT_TRUE(a);
    size_t mark = joined.mark;
    // The policy indicates the link state with the first peer's completion, before it.
    EXPECT_EQ(l.Names(mark), (std::vector<std::string>{"association start", "link state", "association completion"}))
        << l.All(mark);
    std::string error;
    dot11::AssociationStart as;
    ASSERT_TRUE(dot11::DecodeAssociationStart(l.Last(NDIS_STATUS_DOT11_ASSOCIATION_START, mark)->buffer, &as, &error));
    EXPECT_EQ(as.mac, kPeerA);
    dot11::AssociationCompletion done;
    ASSERT_TRUE(dot11::DecodeAssociationCompletion(l.Last(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, mark)->buffer,
                                                   &done, &error))
        << error;
    EXPECT_EQ(done.mac, kPeerA);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.authAlgorithm, dot11::kAuthOpenSystem);
    EXPECT_EQ(done.unicastCipher, 0u);
    EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), kMediaConnected);
    EXPECT_FALSE(l.Logged(NDIS_STATUS_MEDIA_CONNECT));

    // A second peer: its own start and completion, no second media connect.
    sim::air::IbssPeer* b = Join(l, kPeerB, &mark);
    ASSERT_TRUE(b);
    ASSERT_TRUE(dot11::DecodeAssociationStart(l.Last(NDIS_STATUS_DOT11_ASSOCIATION_START, mark)->buffer, &as, &error));
    EXPECT_EQ(as.mac, kPeerB);

    // A falls silent and ages out; then B: the media state goes disconnected with the last.
    const_cast<sim::air::IbssPeerConfig&>(a->Config()).silentFrom = sched::Now();
    mark = l.Mark();
    ASSERT_TRUE(os::OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 60000))
        << l.All(mark);
    dot11::Disassociation gone;
    ASSERT_TRUE(dot11::DecodeDisassociation(l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark)->buffer, &gone, &error));
    EXPECT_EQ(gone.mac, kPeerA);
    EXPECT_EQ(gone.reason, 2u);
    EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), kMediaConnected);
    const_cast<sim::air::IbssPeerConfig&>(b->Config()).silentFrom = sched::Now();
    mark = l.Mark();
    ASSERT_TRUE(os::OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 60000))
        << l.All(mark);
    ASSERT_TRUE(dot11::DecodeDisassociation(l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark)->buffer, &gone, &error));
    EXPECT_EQ(gone.mac, kPeerB);
    EXPECT_TRUE(os::OsLink::Wait([&] { return l.Ord(MIB_MEDIA_CONNECT_STATUS) == kMediaDisconnected; }, 1000));
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

// Data both ways with a peer, each frame once: ours with DS bits clear and the addresses
// peer, us, BSSID; the peer's reach the host as they were received.
TEST(IbssOsTest, DataCrossesOnceEachWayWithAPeer) {
  {
    IbssLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    const Joined joined = StartAndJoin(l, kPeerA);
    sim::air::IbssPeer* peer = joined.peer;
    ASSERT_TRUE(peer);
    const Mac bssid = joined.bssid;
    const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &filter, 4);
    ASSERT_EQ(l.stack.host().Set(kPacketFilterOid, bytes).status, NDIS_STATUS_SUCCESS);

    constexpr size_t kFrames = 8;
    platform::ndis::host::SendSpec spec;
    for (size_t i = 0; i < kFrames; i++)
      spec.frames.push_back(AdhocDataFrame(kPeerA, l.stack.own(), bssid, 40 + i, static_cast<uint8_t>(i)));
    spec.lists = kFrames;
    l.stack.host().Send(spec);
    ASSERT_TRUE(os::OsLink::Wait([&] { return l.stack.host().completion_statuses().size() >= kFrames; }, 2000));
    for (NDIS_STATUS st : l.stack.host().completion_statuses()) EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> data;
    for (const auto& f : peer->Received())
      if (f.size() >= 24 && (f[0] & 0x0C) == 0x08) data.push_back(f);
    ASSERT_EQ(data.size(), kFrames);
    for (size_t i = 0; i < kFrames; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(data[i][1] & 0x03, 0);
      EXPECT_EQ(At(data[i], 4), kPeerA);
      EXPECT_EQ(At(data[i], 10), l.stack.own());
      EXPECT_EQ(At(data[i], 16), bssid);
      EXPECT_EQ(data[i].back(), static_cast<uint8_t>(i));
    }

    // The peer's frames: each reaches the host once, as received.
    const size_t before = l.stack.host().receives().size();
    for (size_t i = 0; i < kFrames; i++) {
      l.cell.SendData(*peer, l.stack.own(), 30 + i);
      AssociatedStack::Run(1);
    }
    auto received = [&] {
      std::vector<std::vector<uint8_t>> out;
      const auto all = l.stack.host().receives();
      for (size_t i = before; i < all.size(); i++)
        if (!all[i].data.empty() && (all[i].data[0] & 0x0C) == 0x08) out.push_back(all[i].data);
      return out;
    };
    ASSERT_TRUE(os::OsLink::Wait([&] { return received().size() >= kFrames; }, 500));
    const auto got = received();
    ASSERT_EQ(got.size(), kFrames);
    for (size_t i = 0; i < kFrames; i++) {
      EXPECT_EQ(At(got[i], 10), kPeerA) << i;
      EXPECT_EQ(At(got[i], 16), bssid) << i;
    }
    EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

// The OS joins a network two peers beacon: its BSSID, clock and interval; probes are
// answered after our own beacon only; the disconnect ends it with the broadcast address.
TEST(IbssOsTest, JoinsTheNetworkPeersBeacon) {
  {
    IbssLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    // The peers beacon on the channel the receiver is tuned to before the connection.
    auto ca = PeerConfig(kPeerA);
    ca.channel = l.OurChannel();
    ca.tsfOffsetUs = 5'000'000'000ull;
    auto cb = ca;
    cb.address = kPeerB;
    l.cell.Add(ca);
    l.cell.Add(cb);
    AssociatedStack::Run(400);
    const auto r = l.Adhoc();
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(l.completion && l.completion->status == 0) << l.All(r.connectMark);
    EXPECT_TRUE(std::any_of(r.bssList.entries.begin(), r.bssList.entries.end(),
                            [](const auto& e) { return std::memcmp(e.bssid, kPeerBssid.data(), 6) == 0; }));
    dot11::ConnectionStart start;
    std::string error;
    ASSERT_TRUE(dot11::DecodeConnectionStart(l.Last(NDIS_STATUS_DOT11_CONNECTION_START, r.connectMark)->buffer, &start,
                                             &error));
    EXPECT_EQ(start.bssType, dot11::kBssTypeIndependent);
    EXPECT_EQ(start.adhocBssid, kPeerBssid);
    const auto privates = l.Privates(r.connectMark);
    EXPECT_EQ(std::count(privates.begin(), privates.end(), VOKRA_EVENT_IBSS_NETWORK_CREATED), 0) << l.All(r.connectMark);

    // The peers' beacons bring them in.
    ASSERT_TRUE(os::OsLink::Wait([&] { return l.Ord(MIB_MEDIA_CONNECT_STATUS) == kMediaConnected; }, 3000))
        << l.All(r.connectMark);
    AssociatedStack::Run(1000);
    const auto beacon = l.OurBeacon();
    ASSERT_TRUE(beacon) << "no beacon of ours aired";
    EXPECT_EQ(beacon->addr3, kPeerBssid);
    EXPECT_EQ(beacon->intervalTu, ca.intervalTu);
    EXPECT_GE(beacon->timestamp, ca.tsfOffsetUs);

    const size_t mark = l.Mark();
    EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(os::OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 2000))
        << l.All(mark);
    dot11::Disassociation gone;
    ASSERT_TRUE(dot11::DecodeDisassociation(l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark)->buffer, &gone, &error));
    EXPECT_EQ(gone.mac, kBroadcast) << l.All(mark);
    EXPECT_TRUE(os::OsLink::Wait([&] { return l.Ord(MIB_MEDIA_CONNECT_STATUS) == kMediaDisconnected; }, 1000));
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

}  // namespace
}  // namespace e2e
