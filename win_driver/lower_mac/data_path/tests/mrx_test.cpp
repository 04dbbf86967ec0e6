// The receive road end to end: the simulated adapter's receive DMA delivers notifications
// of each generation, the receive service turns them into MSDUs for the upper stand-in,
// and every lent buffer comes back to the ring.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "sim/air/pcap.h"
#include "sim/air/rx_source.h"
#include "sim/air/sender.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "platform/ndis/dot11.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"
#include <unistd.h>

namespace mmactest {
namespace {

using sim::air::Frame80211;
using sim::air::Reception;
using sim::ucode::RxModel;

const Mac kAp = kApAddress;
const Mac kSource = {0x00, 0x77, 0x66, 0x55, 0x44, 0x33};
const Mac kStranger = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
constexpr ULONG kSecurityServiceId = 15;

// The security service's double: counts what it was shown and drops on request.
struct SecurityDouble {
  int mpdus = 0;
  int msdus = 0;
  bool dropMpdus = false;
  USHORT ivGap = 0;
  USHORT trailer = 0;
  // Between the CRC road and MPDU-ready: the AP's station record deleted (and made again).
  Mib* deleteApIn = nullptr;
  bool addApAgain = false;
};
SecurityDouble g_security;

void ReplaceApRecord(Mib* mib, FlowContext* flow, bool addAgain) {
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "test");
  mibStaTblDelete(mib->staTable, kApAddress.data(), flow);
  if (addAgain) {
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    mibStaTblAdd(mib->staTable, kApAddress.data(), 1, 0, &isNew, &record, &index);
  }
  imibReleaseTblLock(mib, &request, 1, "test");
}

NDIS_STATUS OnMpduSecurity(MacService*, FlowContext* flow, MacEvent* event) {
  auto* r = static_cast<MrxMpduEventRecord*>(event->data);
  if (!r->mpdu) return NDIS_STATUS_SUCCESS;
  g_security.mpdus++;
  if (g_security.dropMpdus) r->drop = 1;
  r->mpdu->ivGap = g_security.ivGap;
  r->mpdu->trailer = g_security.trailer;
  if (Mib* mib = std::exchange(g_security.deleteApIn, nullptr)) ReplaceApRecord(mib, flow, g_security.addApAgain);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS OnMsduSecurity(MacService*, FlowContext*, MacEvent*) {
  g_security.msdus++;
  return NDIS_STATUS_SUCCESS;
}

// A lower MAC associated through the connection service with the access point, whose
// frames the microcode's receive model hears on the air.
class MrxTest : public McnctTest {
 protected:
  void Start(Family family) {
    g_security = SecurityDouble{};
    McnctTest::Start(family);
    Connect(kConnectionKindInfrastructure, ap_, false);
    Run(2000);
    own_ = OwnAddress();
    Subscribe(MMAC_EV_RX_MPDU_SECURITY, kSecurityServiceId, OnMpduSecurity);
    Subscribe(MMAC_EV_RX_MSDU_SECURITY, kSecurityServiceId, OnMsduSecurity);
    macType_ = static_cast<int>(Ordinal(MIB_MAC_TYPE));
    nic().receiver.Attach(&medium_);
    apTx_ = std::make_unique<sim::air::Sender>(medium_, kAp, ap_.channel);
    Upper().receives.clear();
    Upper().receivePolicy = nullptr;
    baseline_ = Ring()->count;
  }
  void TearDown() override {
    apTx_.reset();
    others_.clear();
    if (sim_) nic().receiver.Attach(nullptr);
    McnctTest::TearDown();
  }

  RingIndex* Ring() { return fp()->alon->rxQueue->ring; }
  MrxService* Rx() { return mrxOf(fpGetServiceName(fp(), "MmacRxService")); }
  sim::air::Sender& Ap() { return *apTx_; }
  RxModel& Air() { return nic().receiver; }
  // Another peer on the AP's channel.
  sim::air::Sender& Peer(const Mac& address) {
    others_.push_back(std::make_unique<sim::air::Sender>(medium_, address, ap_.channel));
    return *others_.back();
  }

  // A data frame from the AP to this station (From DS) carrying `payload` bytes after an
  // LLC/SNAP header.
  Frame80211 FromAp(uint16_t rawSequence = 0, size_t payload = 40) {
    Frame80211 f;
    f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
    f.addr1 = own_;
    f.addr3 = kSource;
    f.sequence = rawSequence >> 4;
    f.fragment = rawSequence & 0xF;
    f.body = sim::air::SnapBody(0x0800, payload);
    return f;
  }
  // Airs and lets the driver take what the model wrote.
  std::vector<uint8_t> Hear(const Frame80211& f, bool keepSequence = false) {
    auto bytes = Ap().Send(f, keepSequence);
    Run(1000);
    return bytes;
  }

  // ---- Hand-made notifications, for what the air cannot say -------------------------
  static std::vector<uint8_t> ApBytes(Frame80211 f) {
    f.addr2 = kAp;
    return sim::air::Build(f);
  }
  std::vector<sim::device::RxPacket> Packets(const std::vector<uint8_t>& frame, const Reception& r) {
    auto packet = [](uint8_t id, std::vector<uint8_t> body) {
      sim::device::RxPacket p;
      p.id = id;
      p.body = std::move(body);
      return p;
    };
    if (macType_ == 0) return {packet(0x1B, sim::air::Sxl(r, frame))};
    if (macType_ == 1) return {packet(0xC3, sim::air::RxFrame(1, r, frame))};
    return {packet(0xC0, sim::air::RxPhy(macType_, r)), packet(0xC1, sim::air::RxMpdu(frame, r.status))};
  }
  void Deliver(const std::vector<sim::device::RxPacket>& packets) {
    ASSERT_TRUE(dev().DeliverRx(packets));
    Run(1000);
  }

  // Every buffer the road held is back in the ring.
  void ExpectRingWhole() { EXPECT_EQ(Ring()->count, baseline_); }

  ApRecord ap_;
  sim::air::Medium medium_;
  std::unique_ptr<sim::air::Sender> apTx_;
  std::vector<std::unique_ptr<sim::air::Sender>> others_;
  int macType_ = 0;
  ULONG baseline_ = 0;
  Mac own_{};
};

MrxNativeContext Native(const UpperCalls::Receive& r) {
  MrxNativeContext n;
  std::memcpy(&n, r.info.nativeContext, sizeof(n));
  return n;
}
RxPhyPart Phy(const UpperCalls::Receive& r) {
  RxPhyPart p;
  std::memcpy(&p, r.info.phyInfo, sizeof(p));
  return p;
}

// ---- Every generation: frames become MSDUs with their reception ----------------------

class MrxFamilyTest : public MrxTest, public ::testing::WithParamInterface<Family> {};

TEST_P(MrxFamilyTest, PeerFramesBecomeMsdusWithTheirReceptionAndBuffersReturn) {
  Start(GetParam());
  Reception r;
  r.rssi = 55;
  Air().SetLink(kAp, r);
  Ap().SetRate(0x0D);  // 6 Mb/s
  std::vector<std::vector<uint8_t>> aired;
  // Several notifications in one buffer (one each on Brisel).
  Air().Burst([&] {
    aired.push_back(Ap().Send(FromAp()));
    aired.push_back(Ap().Send(FromAp(0, 300)));
  });
  Run(1000);
  ASSERT_EQ(Upper().receives.size(), 2u);
  EXPECT_EQ(Upper().receives[0].frame, aired[0]);
  EXPECT_EQ(Upper().receives[1].frame, aired[1]);
  EXPECT_EQ(Air().counts().buffers, macType_ == 0 ? 2u : 1u);
  const auto& got = Upper().receives[0];
  const MrxNativeContext n = Native(got);
  EXPECT_EQ(n.centerFrequency, 2437u);
  EXPECT_EQ(n.phyId, 6u);  // ERP
  EXPECT_EQ(n.dataRate, 12u);
  EXPECT_EQ(n.mpduCount, 1u);
  // The microcode's RSSI, or the strongest chain less the AGC plus 51.
  const LONG rssi = macType_ == 0 ? 55 : 70 - 40 + 51;
  EXPECT_EQ(n.rssi, rssi);
  EXPECT_EQ(got.info.mpduStatus & 3u, 3u);
  EXPECT_EQ(got.info.notAccepted, 0);
  EXPECT_EQ(Ordinal(MIB_RX_MSDU_COUNT), 2u);
  EXPECT_EQ(g_security.mpdus, 2);
  EXPECT_EQ(g_security.msdus, 2);
  // An HT rate and a CCK rate as the air carried them.
  Ap().SetRate(0x100 | 7);  // MCS 7
  Hear(FromAp());
  Ap().SetRate(110);  // 11 Mb/s
  Hear(FromAp());
  ASSERT_EQ(Upper().receives.size(), 4u);
  // A 0x1B frame is never HT: code 7 reads as the legacy 18 Mb/s.
  EXPECT_EQ(Native(Upper().receives[2]).dataRate, macType_ == 0 ? 36u : 120u);
  EXPECT_EQ(Native(Upper().receives[3]).dataRate, 22u);
  EXPECT_EQ(Native(Upper().receives[3]).phyId, 5u);  // HR-DSSS
  ExpectRingWhole();
}

TEST_P(MrxFamilyTest, LyingLengthsOffsetsPhyCountsAndShortFramesAreDroppedAndTheirBuffersReturn) {
  Start(GetParam());
  for (RxModel::Lie lie : {RxModel::Lie::kFrameLength, RxModel::Lie::kFrameOffset, RxModel::Lie::kPhyCount}) {
    Air().LieNext(lie);
    Hear(FromAp());
  }
  // A frame too short for its header.
  const auto whole = ApBytes(FromAp(0x7F0));
  Ap().Air(std::vector<uint8_t>(whole.begin(), whole.begin() + 20));
  Run(1000);
  // 0xC0's trailing count lies harmlessly (it is capped): the MPDU after it still counts.
  EXPECT_EQ(Upper().receives.size(), macType_ >= 2 ? 1u : 0u);
  EXPECT_EQ(Air().counts().lost, 0u);
  ExpectRingWhole();
}

INSTANTIATE_TEST_SUITE_P(Families, MrxFamilyTest,
                         ::testing::Values(Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexC),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

// The AP's frames as a dissector reads them from a capture of the air, against what the
// upper MAC was given: sequence, transmitter, channel frequency and rate.
TEST_F(MrxTest, IndicatedFieldsMatchTheDissectorsReadingOfTheAir) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "no tshark";
  Start(Family::CalvexA);
  struct OnAir {
    uint16_t channel;
    uint16_t frequency;
    uint8_t rate;      // microcode code
    uint8_t rate500k;  // the same rate on the air
  };
  const OnAir air[] = {{1, 2412, 0x0D, 12}, {6, 2437, 0x03, 108}, {11, 2462, 0x0B, 72}, {36, 5180, 0x0F, 18}};
  const std::string path = ::testing::TempDir() + "mrx_air_" + std::to_string(::getpid()) + ".pcap";
  {
    sim::air::PcapWriter capture(path, sim::air::kLinkTypeIeee80211Radiotap);
    uint16_t sequence = 0x700;
    for (const OnAir& a : air) {
      Frame80211 f = FromAp(sequence);
      sequence = static_cast<uint16_t>(sequence + 16);
      const auto frame = ApBytes(f);
      sim::air::Radiotap radio;
      radio.rate500k = a.rate500k;
      radio.frequency = a.frequency;
      radio.channelFlags = a.frequency < 3000 ? 0xC0 : 0x140;
      capture.Write(frame.data(), frame.size(), 0, &radio);
      Reception r;
      r.channel = a.channel;
      r.band24 = a.frequency < 3000;
      r.rate = a.rate;
      Deliver(Packets(frame, r));
    }
  }
  const auto rows = sim::air::Tshark::Fields(path, {"wlan.seq", "wlan.ta", "radiotap.channel.freq", "radiotap.datarate"});
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(Upper().receives.size(), 4u);
  for (size_t i = 0; i < rows.size(); i++) {
    const auto& got = Upper().receives[i];
    const USHORT sc = static_cast<USHORT>(got.frame[22] | (got.frame[23] << 8));
    EXPECT_EQ(std::to_string(sc >> 4), rows[i][0]);
    char ta[18];
    std::snprintf(ta, sizeof(ta), "%02x:%02x:%02x:%02x:%02x:%02x", got.frame[10], got.frame[11], got.frame[12],
                  got.frame[13], got.frame[14], got.frame[15]);
    EXPECT_EQ(std::string(ta), rows[i][1]);
    const MrxNativeContext n = Native(got);
    EXPECT_EQ(std::to_string(n.centerFrequency), rows[i][2]);
    EXPECT_EQ(std::stod(rows[i][3]) * 2, static_cast<double>(n.dataRate)) << rows[i][3];
    EXPECT_EQ(n.phyId, air[i].frequency < 3000 ? 6u : 4u);
  }
  ExpectRingWhole();
}

// Group, multicast and QoS data from the AP; group data of another BSS is not heard.
TEST_F(MrxTest, GroupMulticastAndQosDataFromTheAir) {
  Start(Family::CalvexC);
  const Mac listed = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x07};
  const Mac unlisted = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x08};
  {
    ULONG written = 0, needed = 0;
    OidEventRequest r{};
    r.buffer = const_cast<UCHAR*>(listed.data());
    r.bufferLength = 6;
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = 2;
    ASSERT_EQ(Raise(MMAC_EV_OID_DOT11_MULTICAST_LIST, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  }
  Frame80211 f = FromAp();
  for (const Mac& to : {Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, listed, unlisted}) {
    f.addr1 = to;
    Hear(f);
  }
  Frame80211 q = FromAp();
  q.qos = true;
  q.tid = 6;
  Hear(q);
  // Another BSS's broadcast.
  sim::air::Sender& other = Peer(kStranger);
  Frame80211 foreign = FromAp();
  foreign.addr1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint64_t kept = Air().counts().kept;
  other.Send(foreign);
  Run(1000);
  EXPECT_EQ(Air().counts().kept, kept);
  ASSERT_EQ(Upper().receives.size(), 4u);
  EXPECT_EQ(Upper().receives[0].info.notAccepted, 0);
  EXPECT_EQ(Upper().receives[1].info.multicastMatch, 1);
  EXPECT_EQ(Upper().receives[1].info.notAccepted, 0);
  EXPECT_EQ(Upper().receives[2].info.multicastMatch, 0);
  EXPECT_EQ(Upper().receives[2].info.notAccepted, 1) << "accepted by the station, not by the packet filter";
  EXPECT_EQ(Upper().receives[3].frame.size(), 26u + 48);
  EXPECT_EQ(Rx()->stats.multicastMsdus, 1u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntMulticastFrames], 3u);
  ExpectRingWhole();
}

// ---- Lending and return ---------------------------------------------------------------

TEST_F(MrxTest, EachReturnPolicyGivesEveryBufferBackOnce) {
  Start(Family::CalvexA);
  std::vector<MacPacket*> held;
  Upper().receivePolicy = [&](MacPacket* p) { held.push_back(p); };
  for (int i = 0; i < 4; i++) Hear(FromAp());
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(Ring()->count, baseline_ - 4);
  // One marked keep is not freed by its return.
  auto* kept = static_cast<RxPacketInfo*>(held[0]->info);
  kept->flags |= kRxPktFlagKeep;
  mmacAlMpReturnPacket(fp(), held[0]);
  EXPECT_EQ(Ring()->count, baseline_ - 4);
  kept->flags &= ~kRxPktFlagKeep;
  mmacAlMpReturnPacket(fp(), held[0]);
  // The others come back from other threads.
  std::vector<std::thread> threads;
  for (size_t i = 1; i < held.size(); i++) threads.emplace_back([&, i] { mmacAlMpReturnPacket(fp(), held[i]); });
  for (auto& t : threads) t.join();
  ExpectRingWhole();
}

// A packet returned twice, or one never lent, is ignored: the road frees only what it lent,
// once.
TEST_F(MrxTest, ReturnsOfPacketsNotLentAreIgnored) {
  Start(Family::CalvexA);
  std::vector<MacPacket*> held;
  Upper().receivePolicy = [&](MacPacket* p) { held.push_back(p); };
  Hear(FromAp());
  ASSERT_EQ(held.size(), 1u);
  mmacAlMpReturnPacket(fp(), held[0]);
  mmacAlMpReturnPacket(fp(), held[0]);
  MacPacket foreign{};
  RxPacketInfo info{};
  foreign.info = &info;
  foreign.context = &foreign;  // looks like an MSDU's own packet
  mmacAlMpReturnPacket(fp(), &foreign);
  // Descriptors freed twice would be handed out twice.
  Hear(FromAp());
  Hear(FromAp());
  ASSERT_EQ(held.size(), 3u);
  EXPECT_NE(held[1], held[2]);
  EXPECT_NE(held[1]->info, held[2]->info);
  mmacAlMpReturnPacket(fp(), held[1]);
  mmacAlMpReturnPacket(fp(), held[2]);
  ExpectRingWhole();
}

// The upper side keeps what it is lent: the ring runs low, the hardware layer marks the
// buffers copy-required and the road copies what it keeps. Every buffer comes back.
TEST_F(MrxTest, HeldBuffersPressTheRingIntoCopyRequired) {
  Start(Family::CalvexA);
  std::vector<MacPacket*> held;
  Upper().receivePolicy = [&](MacPacket* p) { held.push_back(p); };
  const ULONG low = Ring()->lowWaterMark;
  size_t sent = 0;
  while (Ring()->count >= low && sent < 4 * Ring()->size) {
    Hear(FromAp(0, 1000));
    sent++;
  }
  ASSERT_LT(Ring()->count, low);
  for (int i = 0; i < 3; i++) Hear(FromAp(0, 5000 - 32));
  ASSERT_EQ(held.size(), sent + 3);
  for (size_t i = 0; i < sent; i++)
    EXPECT_FALSE(static_cast<RxPacketInfo*>(held[i]->info)->flags & kRxPktFlagCopied) << i;
  for (size_t i = sent; i < held.size(); i++) {
    const auto* info = static_cast<RxPacketInfo*>(held[i]->info);
    EXPECT_TRUE(info->flags & kRxPktFlagCopied);
    EXPECT_EQ(info->frameLength, 5000u);
    EXPECT_EQ(static_cast<const MsduDesc*>(held[i]->context)->memory.pages, 2u);
  }
  const ULONG lowest = Ring()->count;
  for (MacPacket* p : held) mmacAlMpReturnPacket(fp(), p);
  EXPECT_GT(Ring()->count, lowest);
  EXPECT_EQ(Air().counts().lost, 0u);
  ExpectRingWhole();
}

TEST_F(MrxTest, CopyRequiredFrameIsCopiedIntoABlockSizedByPhyDataAndFrame) {
  Start(Family::Tolvar);
  const std::vector<uint8_t> frame = ApBytes(FromAp(0x400, 5000 - 32));
  ASSERT_EQ(frame.size(), 5000u);
  std::vector<uint8_t> packet = {0xC3, 0, 0, 0x80};
  const std::vector<uint8_t> phy(16, 0xAB);
  const auto body = sim::air::RxFrame(1, Reception{}, frame, phy);
  packet.insert(packet.end(), body.begin(), body.end());
  MacPacket* got = nullptr;
  Upper().receivePolicy = [&](MacPacket* p) { got = p; };
  AlonRxIndication ind{};
  ind.returnNow = 1;  // the ring is low: copy-required
  ind.packet = packet.data();
  ind.packetLength = static_cast<ULONG>(packet.size());
  mmacAlCbReceiveComplete(fp(), &ind);
  EXPECT_EQ(ind.returnNow, 1);  // the hardware layer recycles the buffer
  ASSERT_NE(got, nullptr);
  std::memset(packet.data(), 0, packet.size());  // the ring reuses the buffer
  ASSERT_EQ(Upper().receives.size(), 1u);
  auto* info = static_cast<RxPacketInfo*>(got->info);
  EXPECT_TRUE(info->flags & kRxPktFlagCopied);
  EXPECT_EQ(std::vector<uint8_t>(info->frame, info->frame + info->frameLength), frame);
  const auto* msdu = static_cast<MsduDesc*>(got->context);
  ULONG capacity = 0;
  std::memcpy(&capacity, msdu->memory.block + 16, 4);
  EXPECT_EQ(msdu->memory.pages, 2u);
  EXPECT_EQ(capacity, 8168u);
  mmacAlMpReturnPacket(fp(), got);
}

// The trailing PHY bytes of an 0xC0 notification go up with each 0xC1 MPDU that follows
// it, ahead of its frame and with the status word behind it, although the next 0xC0
// replaces them in the service's record before the first MPDU is indicated; an MPDU
// without them stays in its ring buffer.
TEST_F(MrxTest, MpdusKeepTheTrailingPhyBytesOfTheirPhyNotification) {
  Start(Family::CalvexC);
  struct Seen {
    std::vector<UCHAR> phy, frame, behind;
    bool copied;
  };
  std::vector<Seen> seen;
  size_t phyBytes = 0;  // the length each MPDU's PHY bytes are read with
  Upper().receivePolicy = [&](MacPacket* p) {
    const auto* info = static_cast<RxPacketInfo*>(p->info);
    seen.push_back({std::vector<UCHAR>(info->frame - phyBytes, info->frame),
                    std::vector<UCHAR>(info->frame, info->frame + info->frameLength),
                    std::vector<UCHAR>(info->frame + info->frameLength, info->frame + info->frameLength + 4),
                    (info->flags & kRxPktFlagCopied) != 0});
    *p->freeAtOnce = 1;
  };
  const std::vector<uint8_t> first = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, second = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  Reception r;
  r.status = 0x00000003;
  auto packet = [](uint8_t id, std::vector<uint8_t> body) {
    sim::device::RxPacket p;
    p.id = id;
    p.body = std::move(body);
    return p;
  };
  const auto f1 = ApBytes(FromAp(0x100)), f2 = ApBytes(FromAp(0x110)), f3 = ApBytes(FromAp(0x120));
  const std::vector<uint8_t> status = {0x03, 0, 0, 0};
  // Both in one ring buffer: the second 0xC0 is taken before the first MPDU goes up.
  phyBytes = first.size();
  Deliver({packet(0xC0, sim::air::RxPhy(macType_, r, first)), packet(0xC1, sim::air::RxMpdu(f1, r.status)),
           packet(0xC0, sim::air::RxPhy(macType_, r, second)), packet(0xC1, sim::air::RxMpdu(f2, r.status))});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phy, first);
  EXPECT_EQ(seen[1].phy, second);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(seen[i].frame, i == 0 ? f1 : f2) << i;
    EXPECT_EQ(seen[i].behind, status) << i;
    EXPECT_TRUE(seen[i].copied) << i;
  }
  // No trailing bytes: nothing to keep, the frame is lent in its buffer.
  phyBytes = 0;
  Deliver({packet(0xC0, sim::air::RxPhy(macType_, r)), packet(0xC1, sim::air::RxMpdu(f3, r.status))});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].frame, f3);
  EXPECT_FALSE(seen[2].copied);
  ExpectRingWhole();
}

// ---- Duplicates and stale frames ----------------------------------------------------

struct SequenceCase {
  const char* name;
  uint16_t first;
  uint16_t second;
  bool retry;
  bool eapol;
  bool secondPasses;
};

class MrxSequenceTest : public MrxTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(MrxSequenceTest, SecondFrameOfTheTidPassesOrIsDropped) {
  const SequenceCase c = GetParam();
  Start(Family::CalvexA);
  Hear(FromAp(c.first), true);
  Frame80211 f = FromAp(c.second);
  if (c.retry) f.frameControl |= sim::air::kFcRetry;
  if (c.eapol) f.body = sim::air::SnapBody(0x888E, 20);
  Hear(f, true);
  EXPECT_EQ(Upper().receives.size(), c.secondPasses ? 2u : 1u);
  const ULONG64 duplicates = Rx()->stats.phy[6][kRxCntDuplicates];
  EXPECT_EQ(duplicates, c.retry && c.first == c.second ? 1u : 0u);
  ExpectRingWhole();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MrxSequenceTest,
    ::testing::Values(SequenceCase{"RetriedRepeat", 0x150, 0x150, true, false, false},
                      SequenceCase{"RepeatWithoutRetry", 0x150, 0x150, false, false, true},
                      SequenceCase{"StaleAfter150", 0x150, 0x100, false, false, false},
                      SequenceCase{"NotStaleAfter170", 0x170, 0x100, false, false, true},
                      SequenceCase{"EapolNeverStale", 0x150, 0x100, false, true, true},
                      SequenceCase{"AfterWrap", 0xFFF0, 0x0000, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MrxTest, RetransmissionOfAnAckLostFrameIsDroppedOnce) {
  Start(Family::Tolvar);
  Hear(FromAp());
  Ap().Retransmit();
  Run(1000);
  Hear(FromAp());
  EXPECT_EQ(Upper().receives.size(), 2u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntDuplicates], 1u);
  ExpectRingWhole();
}

// ---- Fragments -----------------------------------------------------------------------

TEST_F(MrxTest, ThreeFragmentsReassembleBeyondOneBlock) {
  Start(Family::CalvexA);
  Frame80211 f = FromAp();
  f.body.clear();
  for (uint8_t fill = 1; fill <= 3; fill++) f.body.insert(f.body.end(), 1800, fill);
  const ULONG before = Ordinal(MIB_RX_DEFRAG_COUNT);
  const auto parts = Ap().SendFragments(f, 1800);
  Run(1000);
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(Upper().receives.size(), 1u);
  const auto& got = Upper().receives[0];
  ASSERT_EQ(got.frame.size(), 24u + 3 * 1800);
  // Fragment 0's header with More Fragments and the fragment number cleared.
  ASSERT_NE(parts[0][1] & 0x04, 0);
  std::vector<uint8_t> header(parts[0].begin(), parts[0].begin() + 24);
  header[1] &= ~0x04;
  header[22] &= 0xF0;
  EXPECT_TRUE(std::equal(header.begin(), header.end(), got.frame.begin()));
  EXPECT_TRUE(std::equal(parts[0].begin() + 24, parts[0].end(), got.frame.begin() + 24));
  EXPECT_EQ(got.frame[24 + 1800], 2);
  EXPECT_EQ(got.frame.back(), 3);
  EXPECT_EQ(Native(got).mpduCount, 3u);
  EXPECT_EQ(Ordinal(MIB_RX_DEFRAG_COUNT) - before, 3u * (24 + 1800));
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFragments], 3u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFrames], 1u);
  EXPECT_EQ(Rx()->stats.unicastMsdus, 1u);
  ExpectRingWhole();
}

TEST_F(MrxTest, MissingRepeatedOutOfOrderAndAbandonedFragmentsDropWithoutLosingBuffers) {
  Start(Family::CalvexA);
  Frame80211 f = FromAp();
  f.body.clear();
  for (uint8_t fill = 1; fill <= 4; fill++) f.body.insert(f.body.end(), 100, fill);
  // 0 and 2, then the last fragment 3: 1 is missing.
  Ap().SendFragments(f, 100, {0, 2, 3});
  Run(1000);
  EXPECT_TRUE(Upper().receives.empty());
  // Out of order: the last fragment comes before fragment 2.
  Ap().SendFragments(f, 100, {0, 1, 3, 2});
  Run(1000);
  EXPECT_TRUE(Upper().receives.empty());
  // A repeated fragment number keeps the first copy.
  Ap().SendFragments(f, 100, {0, 0, 1, 2, 3});
  Run(1000);
  ASSERT_EQ(Upper().receives.size(), 1u);
  EXPECT_EQ(Upper().receives[0].frame.size(), 24u + 400);
  // A new sequence abandons the old one.
  const ULONG64 abandoned = Rx()->stats.phy[6][kRxCntAbandoned];
  Ap().SendFragments(f, 100, {0});
  Ap().Send(FromAp());
  Run(1000);
  EXPECT_EQ(Upper().receives.size(), 2u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntAbandoned] - abandoned, 1u);
  ExpectRingWhole();
}

// The listeners of a bad-CRC or dropped frame read its descriptor after the road is done
// with it: the descriptor and its buffer go only once they have run.
struct CrcBadListener {
  bool holdsBuffer = false;  // a freed descriptor has its memory cleared
  ULONG frameLength = 0;
  int calls = 0;
};
CrcBadListener g_crcBad;
NDIS_STATUS OnCrcBad(MacService*, FlowContext*, MacEvent* event) {
  const auto* r = static_cast<const MrxCrcRecord*>(event->data);
  g_crcBad.calls++;
  g_crcBad.holdsBuffer = r->mpdu && r->mpdu->memory.ringBuffer != nullptr;
  g_crcBad.frameLength = r->mpdu ? r->mpdu->frameLength : 0;
  return NDIS_STATUS_SUCCESS;
}

TEST_F(MrxTest, FramesDroppedAfterTheirEventsOutliveTheirListeners) {
  Start(Family::CalvexA);
  g_crcBad = CrcBadListener{};
  Subscribe(MMAC_EV_RX_CRC_BAD, kSecurityServiceId, OnCrcBad);
  Subscribe(MMAC_EV_RX_FRAME_STAT, kSecurityServiceId, OnCrcBad);
  Reception bad;
  bad.status = 0x2;  // CRC failed
  Air().SetLink(kAp, bad);
  Frame80211 f = FromAp();
  f.body.assign(200, 7);
  Hear(f);
  ASSERT_EQ(g_crcBad.calls, 1);
  EXPECT_EQ(g_crcBad.frameLength, 24u + 200);
  EXPECT_TRUE(g_crcBad.holdsBuffer) << "the descriptor still holds its buffer while its listeners run";
  // A frame the classifier drops (another BSS's data addressed to us) meets FRAME_STAT.
  Air().SetLink(kAp, Reception{});
  Frame80211 stray = FromAp();
  stray.addr2 = stray.addr3 = kStranger;
  Peer(kStranger).Send(stray);
  Run(1000);
  ASSERT_EQ(g_crcBad.calls, 2);
  EXPECT_TRUE(g_crcBad.holdsBuffer);
  EXPECT_TRUE(Upper().receives.empty());
  ExpectRingWhole();
}

// Clean-up deletes the station records of both contexts: the fragments the AP's record
// held come back to the ring, and the highest rates are set again.
TEST_F(MrxTest, CleanupDeletesTheStationRecordsAndGivesBackTheirFragments) {
  Start(Family::CalvexA);
  Frame80211 f = FromAp();
  f.body.assign(300, 3);
  Ap().SendFragments(f, 100, {0, 1});  // the last never comes
  Run(1000);
  ASSERT_LT(Ring()->count, baseline_) << "the fragments are held";
  SetOrdinal(MIB_MAX_LEGACY_RATE, 0xDEAD);
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CLEANUP, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  void* record = nullptr;
  EXPECT_NE(mibStaTblGetExact(mib()->staTable, kAp.data(), 0, &record), NDIS_STATUS_SUCCESS);
  EXPECT_NE(Ordinal(MIB_MAX_LEGACY_RATE), 0xDEADu);
  EXPECT_TRUE(Upper().receives.empty());
  ExpectRingWhole();
}

TEST_F(MrxTest, ProtectedFragmentsShorterThanIvGapAndTrailerAreDropped) {
  Start(Family::CalvexA);
  g_security.ivGap = 8;
  g_security.trailer = 40;  // more than the body of the second fragment holds
  Frame80211 f = FromAp();
  f.body.assign(110, 1);
  Ap().SendFragments(f, 100);
  Run(1000);
  EXPECT_TRUE(Upper().receives.empty());
  // A single protected MPDU loses its IV gap and trailer.
  g_security.trailer = 8;
  f.body.assign(100, 5);
  Hear(f);
  ASSERT_EQ(Upper().receives.size(), 1u);
  EXPECT_EQ(Upper().receives[0].frame.size(), 24u + 100 - 16);
  ExpectRingWhole();
}

// A protected MPDU keeps its whole header when the IV gap and trailer go, and QoS data
// with the A-MSDU bit counts only with the 26-byte QoS header, for each header shape.
TEST_F(MrxTest, EachHeaderShapeKeepsItsHeaderAcrossTheIvGap) {
  Start(Family::CalvexA);
  g_security.ivGap = 8;
  g_security.trailer = 8;
  struct Case {
    const char* name;
    bool qos;
    uint16_t order;  // with QoS, four more header bytes
    size_t header;
    bool counted;
  };
  const Case cases[] = {{"Data", false, 0, 24, false},
                        {"QosAmsdu", true, 0, 26, true},
                        {"QosOrderAmsdu", true, 0x8000, 30, false},
                        {"QosAmsduAgain", true, 0, 26, true}};
  size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame80211 f = FromAp();
    f.frameControl |= c.order;
    f.qos = c.qos;
    f.qosExtra = c.qos ? 0x80 : 0;
    const ULONG before = Ordinal(MIB_RX_MPDU_COUNT);
    const std::vector<uint8_t> aired = Hear(f);
    ASSERT_EQ(Upper().receives.size(), ++heard);
    std::vector<UCHAR> expected(aired.begin(), aired.begin() + static_cast<long>(c.header));
    expected.insert(expected.end(), aired.begin() + static_cast<long>(c.header) + 8, aired.end() - 8);
    EXPECT_EQ(Upper().receives.back().frame, expected);
    EXPECT_EQ(Ordinal(MIB_RX_MPDU_COUNT) - before, c.counted ? 1u : 0u);
  }
  ExpectRingWhole();
}

// ---- Station-less frames and security -------------------------------------------------

TEST_F(MrxTest, StationlessDataMeetsTheSecurityEvents) {
  Start(Family::CalvexA);
  sim::air::Sender& stranger = Peer(kStranger);
  Frame80211 f;
  f.frameControl = sim::air::kFcData;  // no DS bit: A3 is the BSSID
  f.addr1 = own_;
  f.addr3 = kAp;
  f.body = sim::air::SnapBody(0x0800, 30);
  stranger.Send(f);
  Run(1000);
  ASSERT_EQ(Upper().receives.size(), 1u);
  EXPECT_EQ(g_security.mpdus, 1);
  EXPECT_EQ(g_security.msdus, 1);
  // A frame that fails its check never goes up.
  g_security.dropMpdus = true;
  stranger.Send(f);
  Run(1000);
  EXPECT_EQ(Upper().receives.size(), 1u);
  ExpectRingWhole();
}

// MPDU-ready takes the station the CRC road found only while its record is the same one:
// a record deleted between the two events drops the frame, one made again for the
// address (a new record) is looked up and takes it.
TEST_F(MrxTest, StationRecordGoneBetweenCrcRoadAndMpduReadyIsLookedUpAgain) {
  Start(Family::CalvexA);
  g_security.deleteApIn = mib();
  g_security.addApAgain = true;
  Hear(FromAp(0x100));
  ASSERT_EQ(Upper().receives.size(), 1u);
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kAp.data(), 0, &record), NDIS_STATUS_SUCCESS);
  g_security.deleteApIn = mib();
  g_security.addApAgain = false;
  Hear(FromAp(0x200));
  EXPECT_EQ(Upper().receives.size(), 1u) << "the frame of a station deleted meanwhile is dropped";
  EXPECT_EQ(g_security.mpdus, 2);
  ExpectRingWhole();
  ReplaceApRecord(mib(), nullptr, true);
}

// The transmitter found for the last frame is taken again only while it is the same
// record: a record built again under its address takes the next frame, and once deleted
// the next frame is not counted as from a known transmitter.
TEST_F(MrxTest, TransmitterRecordBuiltAgainOrDeletedBetweenFramesIsLookedUpAgain) {
  Start(Family::CalvexA);
  Hear(FromAp(0x100));
  ASSERT_EQ(Upper().receives.size(), 1u);
  ReplaceApRecord(mib(), nullptr, true);
  Hear(FromAp(0x200));
  ASSERT_EQ(Upper().receives.size(), 2u);
  void* record = nullptr;
  void* field = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kAp.data(), 0, &record), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibStaTblGetFld(mib()->staTable, kMmacStaFieldRx, record, &field), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<StationRxPart*>(field)->owner, Rx()) << "the new record's part took the frame";
  const ULONG64 known = Rx()->stats.framesFromKnown;
  ReplaceApRecord(mib(), nullptr, false);
  Hear(FromAp(0x300));
  EXPECT_EQ(Rx()->stats.framesFromKnown, known) << "no record: not from a known transmitter";
  ExpectRingWhole();
  ReplaceApRecord(mib(), nullptr, true);
}

TEST_F(MrxTest, BadCrcBlockAckAndAggregatedFramesAreDroppedOnTheirRoads) {
  Start(Family::CalvexA);
  const ULONG seen = Ordinal(MIB_RX_FRAME_SEEN_COUNT), bad = Ordinal(MIB_RX_FRAME_TOTAL);
  Reception r;
  r.status = 0x2;  // CRC bad
  Air().SetLink(kAp, r);
  Hear(FromAp());
  EXPECT_EQ(Ordinal(MIB_RX_FRAME_SEEN_COUNT) - seen, 2u);
  EXPECT_EQ(Ordinal(MIB_RX_FRAME_TOTAL) - bad, 1u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFcsErrors], 1u);
  Air().SetLink(kAp, Reception{});
  Frame80211 ba;
  ba.frameControl = sim::air::kFcBlockAck;
  ba.addr1 = own_;
  Hear(ba);
  // Two MPDUs of one aggregate without an agreement.
  Air().Burst([&] {
    Ap().Send(FromAp());
    Ap().Send(FromAp());
  }, true);
  Run(1000);
  EXPECT_EQ(Air().counts().packets, 2u + 2 + 3);  // 0xC0 + 0xC1 each, then one 0xC0 for the aggregate
  EXPECT_TRUE(Upper().receives.empty());
  ExpectRingWhole();
}

// ---- Notification translation ------------------------------------------------------

TEST(MrxTranslateTest, MpduStatusWord) {
  struct Case {
    ULONG in;
    ULONG out;
    UCHAR pan;
  };
  const Case cases[] = {
      {0x00000003, 0x00000003, 0},
      {0x00000007, 0x000000C3, 0},           // bit 2 becomes 0xC0
      {0x00000A43, 0x00001A03, 0},           // 0x200, bit 11, bit 6: 0x1800
      {0x00000A03, 0x00000A03, 0},           // 0x200, bit 11, bit 6 clear: 0x800
      {0x00000B03, 0x00001303, 0},           // 0x300 without bit 7: 0x1000
      {0x00000B83, 0x00000B03 | 0x800, 0},   // 0x300 with bit 7, bit 5 clear: 0x800
      {0x00000403 | 0x20, 0x00000403, 0},    // bit 11 clear: nothing more
      {0x00800003, 0x00800003, 1},           // bits 22-23 = 2: PAN
      {0x00C00003, 0x00C00003, 0},
  };
  for (const Case& c : cases) {
    UCHAR pan = 9;
    EXPECT_EQ(mrxTranslateMpduStatus(c.in, &pan), c.out) << std::hex << c.in;
    EXPECT_EQ(pan, c.pan) << std::hex << c.in;
  }
}

TEST(MrxTranslateTest, PhyResultPerGeneration) {
  Reception r;
  r.chainsEnabled = 0x3;  // Tolvar: chains A and B
  r.chain[0] = 50;
  r.chain[1] = 65;
  r.chain[2] = 90;  // disabled on Tolvar
  r.ht = true;
  r.rate = 7;
  const auto tolvar = sim::air::PhyResult(1, r);
  RxPhyPart p{};
  mrxTranslatePhy(1, tolvar.data(), &p);
  EXPECT_EQ(p.agc, 40);
  EXPECT_EQ(p.rssi, 65 - 40 + 51);
  EXPECT_EQ(p.chainSignal[0], 40u - 50 + 44);
  EXPECT_EQ(p.chainSignal[2], 0u);
  EXPECT_EQ(p.rateFlags, 1);
  EXPECT_EQ(p.timestamp, r.tsf);
  const auto calvex = sim::air::PhyResult(2, r);
  mrxTranslatePhy(2, calvex.data(), &p);
  EXPECT_EQ(p.agc, 40);
  EXPECT_EQ(p.rssi, 90 - 40 + 51);  // every chain counts
  EXPECT_EQ(p.chainSignal[1], 40u - r.chainRaw[1] + 44);
  EXPECT_EQ(p.channel, r.channel);
}

// ---- Filters and classification ------------------------------------------------------

TEST_F(MrxTest, PacketFilterAndMulticastOids) {
  Start(Family::CalvexA);
  ULONG written = 7, needed = 7;
  auto oid = [&](ULONG event, USHORT kind, void* buffer, ULONG length) {
    OidEventRequest r{};
    r.buffer = buffer;
    r.bufferLength = length;
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = kind;
    return fpStartFlowWithEvent(fp(), event, 1, &r, sizeof(r));
  };
  USHORT shortBuffer = 0;
  EXPECT_EQ(oid(MMAC_EV_OID_GEN_CURRENT_PACKET_FILTER, 1, &shortBuffer, 2), static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(needed, 4u);
  ULONG filter = 0x0000000B | 0x20 | 0x02;  // promiscuous data outside monitor mode is cut
  ASSERT_EQ(oid(MMAC_EV_OID_GEN_CURRENT_PACKET_FILTER, 2, &filter, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rx()->packetFilter, 0x0000000Bu | 0x02);
  RxOnParams staged{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RXON, sizeof(staged), &staged), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(staged.filterFlags & 0x04u, 0x04u);

  std::vector<UCHAR> list(33 * 6, 0x01);
  EXPECT_EQ(oid(MMAC_EV_OID_DOT11_MULTICAST_LIST, 2, list.data(), 198), static_cast<NDIS_STATUS>(0xC0010009));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(oid(MMAC_EV_OID_802_3_MULTICAST_LIST, 2, list.data(), 7), static_cast<NDIS_STATUS>(0xC0010014));
  ASSERT_EQ(oid(MMAC_EV_OID_DOT11_MULTICAST_LIST, 2, list.data(), 12), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rx()->multicastCount, 2u);
  EXPECT_EQ(written, 12u);
  EXPECT_EQ(oid(MMAC_EV_OID_802_3_MULTICAST_LIST, 1, list.data(), 6), static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(needed, 12u);
  ASSERT_EQ(oid(MMAC_EV_OID_802_3_MULTICAST_LIST, 2, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rx()->multicastCount, 0u);
}

// The filter bits of the packet filter and of the two other sources reach the RXON the
// microcode holds, and the model hears what they let through.
TEST_F(MrxTest, FilterBitsReachTheModelsRxOnAndDecideWhatIsHeard) {
  Start(Family::CalvexA);
  auto modelFilter = [&] { return ModelRxOn().filter; };
  EXPECT_EQ(modelFilter() & 0xA7u, 0x24u) << "group frames, associated";
  sim::air::Sender& stranger = Peer(kStranger);
  Frame80211 probe;
  probe.frameControl = 0x0040;  // probe request to all
  probe.addr1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  probe.addr3 = probe.addr1;
  Frame80211 toOther = FromAp();
  toOther.addr1 = kStranger;
  auto kept = [&] { return Air().counts().kept; };
  const uint64_t k0 = kept();
  stranger.Send(probe);
  Ap().Send(toOther);
  EXPECT_EQ(kept(), k0);

  ULONG written = 0, needed = 0;
  ULONG filter = 0x0000000B | 0x00040000;  // broadcast management too
  OidEventRequest request{};
  request.buffer = &filter;
  request.bufferLength = 4;
  request.bytesWritten = &written;
  request.bytesNeeded = &needed;
  request.kind = 2;
  ASSERT_EQ(Raise(MMAC_EV_OID_GEN_CURRENT_PACKET_FILTER, &request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modelFilter() & 0x80u, 0x80u);
  stranger.Send(probe);
  Run(1000);
  EXPECT_EQ(kept(), k0 + 1);

  // The high-density source asks for promiscuous reception: frames to others are heard and
  // dropped by the driver, their buffers back in the ring.
  RxFilterRequest hd{2, 0x01, 1};
  ASSERT_EQ(Raise(MMAC_EV_SET_RX_FILTER, &hd, sizeof(hd)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modelFilter() & 0x81u, 0x81u);
  Ap().Send(toOther);
  Run(1000);
  EXPECT_EQ(kept(), k0 + 2);
  hd.bits = 0;
  ASSERT_EQ(Raise(MMAC_EV_SET_RX_FILTER, &hd, sizeof(hd)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(modelFilter() & 0x01u, 0u);
  EXPECT_EQ(modelFilter() & 0x24u, 0x24u) << "group and associated bits survive";
  Ap().Send(toOther);
  Run(1000);
  EXPECT_EQ(kept(), k0 + 2);
  EXPECT_TRUE(Upper().receives.empty()) << "indicate-only frames wait for the immediate road";
  ExpectRingWhole();
}

struct ClassCase {
  const char* name;
  uint16_t frameControl;
  int a1;  // 0 own, 1 broadcast, 2 FF:..:FE, 3 other station, 4 multicast in the list
  int a2;  // 0 AP, 1 stranger, 2 own
  int a3;  // 0 AP, 1 source, 2 own
  ULONG result;
  UCHAR indicate;
};

class MrxClassifyTest : public MrxTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(MrxClassifyTest, MainClassifier) {
  const ClassCase c = GetParam();
  Start(Family::CalvexA);
  const Mac group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
  Rx()->packetFilter |= 0x02;
  std::memcpy(Rx()->multicast[0], group.data(), 6);
  Rx()->multicastCount = 1;
  const Mac a1s[] = {own_, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, kStranger, group};
  const Mac others[] = {kAp, kStranger, own_};
  const Mac a3s[] = {kAp, kSource, own_};
  Frame80211 f;
  f.frameControl = c.frameControl;
  f.addr1 = a1s[c.a1];
  f.addr2 = others[c.a2];
  f.addr3 = a3s[c.a3];
  const auto frame = sim::air::Build(f);
  UCHAR indicate = 9, match = 9;
  ULONG result = 99;
  prvmRXClassifyPacket(Rx(), frame.data(), static_cast<ULONG>(frame.size()), &indicate, &result, &match);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(indicate, c.indicate);
}

constexpr uint16_t kFromDs = sim::air::kFcData | sim::air::kFcFromDs;
INSTANTIATE_TEST_SUITE_P(
    Cases, MrxClassifyTest,
    ::testing::Values(ClassCase{"DataFromTheAp", kFromDs, 0, 0, 1, RX_CLASS_ACCEPT, 1},
                      ClassCase{"DataFromAnotherBss", kFromDs, 0, 1, 1, RX_CLASS_DROP, 0},
                      ClassCase{"BroadcastData", kFromDs, 1, 0, 1, RX_CLASS_ACCEPT, 1},
                      ClassCase{"AlmostBroadcast", kFromDs, 2, 0, 1, RX_CLASS_ACCEPT, 0},
                      ClassCase{"ListedMulticast", kFromDs, 4, 0, 1, RX_CLASS_ACCEPT, 1},
                      ClassCase{"OwnFrameEchoed", kFromDs, 1, 0, 2, RX_CLASS_ACCEPT, 0},
                      ClassCase{"FragmentedRawNotAsked", kFromDs | sim::air::kFcMoreFragments, 0, 0, 1,
                                RX_CLASS_ACCEPT, 1},
                      ClassCase{"BeaconAlways", sim::air::kFcBeacon, 1, 1, 1, RX_CLASS_ACCEPT, 0},
                      ClassCase{"AuthToMe", sim::air::kFcAuth, 0, 0, 0, RX_CLASS_ACCEPT, 0},
                      ClassCase{"AuthToOther", sim::air::kFcAuth, 3, 0, 0, RX_CLASS_DROP, 0},
                      ClassCase{"BlockAckToMe", sim::air::kFcBlockAck, 0, 0, 0, RX_CLASS_ACCEPT, 0},
                      ClassCase{"AckToMe", sim::air::kFcAck, 0, 0, 0, RX_CLASS_DROP, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Statistics ------------------------------------------------------------------------

TEST_F(MrxTest, NoiseAveragesSlideAfter32SamplesSurviveResetAndShowInView9) {
  Start(Family::Brisel);
  Reception r;
  r.channel = 6;
  for (int i = 0; i < 33; i++) {
    r.signalAverage = static_cast<int16_t>(i == 32 ? 128 + 64 : 128 + 1);  // samples 1 ... then 64
    Air().SetLink(kAp, r);
    Hear(FromAp());
  }
  // The 33rd replaces the 1st: (31 × 1 + 64) / 32.
  EXPECT_EQ(Rx()->noise24[6].average, (31 + 64) / 32);
  EXPECT_EQ(Phy(Upper().receives.back()).noise, static_cast<ULONG>((31 + 64) / 32));
  // A channel outside its table is not sampled.
  r.channel = 300;
  r.band24 = false;
  Deliver(Packets(ApBytes(FromAp(0x900)), r));
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_DOT11_STATISTICS_RESET, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFrames], 0u);
  EXPECT_EQ(Rx()->stats.unicastFrames, 0u);
  EXPECT_EQ(Rx()->noise24[6].average, (31 + 64) / 32);
  // The view event carries the address of the diagnostic service's view context.
  struct ViewContext {
    VornTextBuffer text;
    ULONG view;
    void* scratch;
  };
  char text[512] = {};
  ViewContext view{{text, 0, sizeof(text) - 1}, 6, nullptr};
  ViewContext* address = &view;
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_VORN_STATION_TABLE, 0, &address, sizeof(address)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::string(text).find("Noise"), std::string::npos) << "view 6 is not the receive service's";
  std::memset(text, 0, sizeof(text));
  view.text.used = 0;
  view.view = 9;
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_VORN_STATION_TABLE, 0, &address, sizeof(address)), NDIS_STATUS_SUCCESS);
  EXPECT_NE(std::string(text).find("Channel    6       avg. Noise  -93"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("Band 5.2 Noise info"), std::string::npos);
  ExpectRingWhole();
}

}  // namespace
}  // namespace mmactest

namespace mmactest {
namespace {

constexpr ULONG kRecorderServiceId = 16;
std::vector<PostedEvent> g_recorded;
NDIS_STATUS Record(MacService*, FlowContext*, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  g_recorded.push_back({event->id, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{}});
  return NDIS_STATUS_SUCCESS;
}

class MrxRecordingTest : public MrxTest {
 protected:
  void Start(Family family) {
    g_recorded.clear();
    MrxTest::Start(family);
    for (ULONG id : {MMAC_EV_RX_STAT_ORDINALS, MMAC_EV_RX_CTRL_POLL}) Subscribe(id, kRecorderServiceId, Record);
  }
  std::vector<std::vector<UCHAR>> Recorded(ULONG id) {
    std::vector<std::vector<UCHAR>> out;
    for (const auto& e : g_recorded)
      if (e.id == id) out.push_back(e.data);
    return out;
  }
  NDIS_STATUS Query(ULONG event, USHORT kind, void* buffer, ULONG length, ULONG* needed = nullptr) {
    ULONG written = 0, need = 7, read = 0;
    OidEventRequest r{};
    r.oid = event == MMAC_EV_OID_GEN_STATISTICS ? 0x00020106u : event == MMAC_EV_DOT11_STATISTICS ? 0x0D030001u
            : event == MMAC_EV_DOT11_STATISTICS_RESET ? 0x0D030002u : 0x0D030003u;
    r.buffer = buffer;
    r.bufferLength = length;
    r.bytesWritten = &written;
    r.bytesNeeded = &need;
    r.methodBytesRead = &read;
    r.kind = kind;
    const NDIS_STATUS status = fpStartFlowWithEvent(fp(), event, 1, &r, sizeof(r));
    if (needed) *needed = need;
    // What the system service wrote of the same buffer stays its count.
    if (status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(written, event == MMAC_EV_OID_GEN_STATISTICS ? 152u : 0u);
    }
    return status;
  }
};

// Lower ordinals of the per-rate statistics for a receive on 2.4 GHz (the RXON's band bit
// set), unicast: frames 8, kind 98, per-rate 98 + d with d = rate index + 8 + 5, retry
// 178, bytes 150, duplicates 153 and 153 + d; the CCK rates land in 119-122 and add one of
// 99-102 as well.
TEST_F(MrxRecordingTest, PerRateOrdinalsCountFramesRetriesBytesAndDuplicates) {
  Start(Family::CalvexA);
  ASSERT_EQ(ModelRxOn().flags & 1u, 1u);
  struct Delta {
    ULONG ordinal;
    ULONG before;
  };
  std::vector<Delta> watch;
  for (ULONG o : {8u, 98u, 122u, 102u, 150u, 153u, 177u, 178u, 202u, MIB_DATA_TRAFFIC_BYTES})
    watch.push_back({o, Ordinal(o)});
  auto delta = [&](ULONG o) {
    for (const Delta& d : watch)
      if (d.ordinal == o) return Ordinal(o) - d.before;
    return ~0u;
  };
  Ap().SetRate(110);  // 11 Mb/s: rate index 11, d = 24
  const auto frame = Hear(FromAp());
  Ap().Retransmit();  // counted, then dropped as a duplicate
  Run(1000);
  ASSERT_EQ(Upper().receives.size(), 1u);
  const ULONG n = static_cast<ULONG>(frame.size());
  EXPECT_EQ(delta(8), 2u);
  EXPECT_EQ(delta(98), 2u);
  EXPECT_EQ(delta(122), 2u);
  EXPECT_EQ(delta(102), 2u);
  EXPECT_EQ(delta(150), 2 * n);
  EXPECT_EQ(delta(MIB_DATA_TRAFFIC_BYTES), 2 * n);
  EXPECT_EQ(delta(178), 2u) << "retry frames and retry kind share the ordinal";
  EXPECT_EQ(delta(202), 1u);
  EXPECT_EQ(delta(153), 1u);
  EXPECT_EQ(delta(177), 1u);
  const auto posted = Recorded(MMAC_EV_RX_STAT_ORDINALS);
  ASSERT_EQ(posted.size(), 3u);
  MrxStatOrdinalsRecord r;
  std::memcpy(&r, posted[0].data(), sizeof(r));
  EXPECT_EQ(r.kind, 1u);
  EXPECT_EQ(r.rateWord, 110u);
  EXPECT_EQ(r.unicast, 1u);
  std::memcpy(&r, posted[2].data(), sizeof(r));
  EXPECT_EQ(r.kind, 0u) << "the duplicate's";
  EXPECT_EQ(r.frameControl & 0x0800u, 0x0800u);
  // A management frame's bytes are not data traffic.
  const ULONG traffic = Ordinal(MIB_DATA_TRAFFIC_BYTES);
  Frame80211 beacon;
  beacon.frameControl = sim::air::kFcBeacon;
  beacon.addr1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  beacon.addr3 = kAp;
  beacon.body.assign(20, 0);
  Hear(beacon);
  EXPECT_EQ(Ordinal(MIB_DATA_TRAFFIC_BYTES), traffic);
  ExpectRingWhole();
}

// Frame after frame the rate and the addressing change: each frame counts in its own
// per-rate ordinals (unicast CCK d = rate index + 13 over kind 98; group frames count in
// frames 9 and kind 123, 11 Mb/s per-rate 147).
TEST_F(MrxRecordingTest, PerRateOrdinalsFollowEachFramesRateAndAddressing) {
  Start(Family::CalvexA);
  ASSERT_EQ(ModelRxOn().flags & 1u, 1u);
  const ULONG watched[] = {8u, 9u, 98u, 123u, 119u, 120u, 122u, 147u};
  std::vector<ULONG> before;
  for (ULONG o : watched) before.push_back(Ordinal(o));
  struct Step {
    int rate;
    bool group;
  };
  const Step steps[] = {{110, false}, {20, false}, {110, false}, {110, true}, {10, false}, {110, false}};
  for (const Step& step : steps) {
    Ap().SetRate(step.rate);
    Frame80211 f = FromAp();
    if (step.group) f.addr1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Hear(f);
  }
  ASSERT_EQ(Upper().receives.size(), 6u);
  const ULONG expected[] = {5u, 1u, 5u, 1u, 1u, 1u, 3u, 1u};
  for (size_t i = 0; i < sizeof(watched) / sizeof(watched[0]); i++)
    EXPECT_EQ(Ordinal(watched[i]) - before[i], expected[i]) << "ordinal " << watched[i];
  ExpectRingWhole();
}

TEST_F(MrxRecordingTest, CfPollDataIsShownToThePollListenersAndStillIndicated) {
  Start(Family::Tolvar);
  Reception link;
  link.tsf = 0x0102030405060708ull;
  Air().SetLink(kAp, link);
  Frame80211 f = FromAp();
  f.frameControl |= 0x20;  // QoS data + CF-Poll
  f.qos = true;
  f.tid = 5;
  const auto aired = Hear(f);
  ASSERT_EQ(Upper().receives.size(), 1u);
  const auto polls = Recorded(MMAC_EV_RX_CTRL_POLL);
  ASSERT_EQ(polls.size(), 1u);
  MrxCtrlPollRecord r;
  ASSERT_EQ(polls[0].size(), sizeof(r));
  std::memcpy(&r, polls[0].data(), sizeof(r));
  EXPECT_TRUE(std::equal(aired.begin(), aired.begin() + 24, r.header));
  EXPECT_EQ(r.qosControl, 5u);
  EXPECT_EQ(r.timestamp, link.tsf);
  // Plain QoS data has no poll.
  f.frameControl &= ~0x20;
  Hear(f);
  EXPECT_EQ(Recorded(MMAC_EV_RX_CTRL_POLL).size(), 1u);
  ExpectRingWhole();
}

// A unicast MSDU of three fragments and a bad frame, as the three requests read them.
TEST_F(MrxRecordingTest, StatisticsRequestsReadTheCounters) {
  Start(Family::CalvexA);
  Frame80211 f = FromAp();
  f.body.assign(300, 1);
  Ap().SendFragments(f, 100);
  Reception bad;
  bad.status = 0x2;
  Air().SetLink(kAp, bad);
  Hear(FromAp());
  ASSERT_EQ(Upper().receives.size(), 1u);

  std::vector<UCHAR> dot11(offsetof(DOT11_STATISTICS, PhyCounters) + 3 * sizeof(DOT11_PHY_FRAME_STATISTICS), 0);
  ULONG needed = 0;
  EXPECT_EQ(Query(MMAC_EV_DOT11_STATISTICS, 1, dot11.data(), static_cast<ULONG>(dot11.size()) - 1, &needed),
            static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(needed, dot11.size());
  EXPECT_EQ(Query(MMAC_EV_DOT11_STATISTICS, 5, dot11.data(), static_cast<ULONG>(dot11.size())),
            STATUS_UNSUCCESSFUL) << "a set";
  ASSERT_EQ(Query(MMAC_EV_DOT11_STATISTICS, 1, dot11.data(), static_cast<ULONG>(dot11.size())), NDIS_STATUS_SUCCESS);
  DOT11_STATISTICS head;
  std::memcpy(&head, dot11.data(), offsetof(DOT11_STATISTICS, PhyCounters));
  DOT11_PHY_FRAME_STATISTICS erp;
  std::memcpy(&erp, dot11.data() + offsetof(DOT11_STATISTICS, PhyCounters) + 2 * sizeof(erp), sizeof(erp));
  EXPECT_EQ(erp.ullReceivedFragmentCount, 3u);
  EXPECT_EQ(erp.ullReceivedFrameCount, 1u);
  EXPECT_EQ(erp.ullFCSErrorCount, 1u);
  EXPECT_EQ(head.MacUcastCounters.ullReceivedFrameCount, 1u);
  EXPECT_EQ(head.MacUcastCounters.ullReceivedFailureFrameCount, 1u) << "two unicast frames (first fragments), one MSDU";

  NDIS_STATISTICS_INFO gen{};
  ASSERT_EQ(Query(MMAC_EV_OID_GEN_STATISTICS, 1, &gen, sizeof(gen)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(gen.SupportedStatistics & 0x3Bu, 0x3Bu);
  EXPECT_EQ(gen.Header.Size, sizeof(gen)) << "the system service's header stays";
  EXPECT_EQ(gen.ifHCInUcastPkts, 3u);
  EXPECT_EQ(gen.ifInErrors, 1u);
  EXPECT_EQ(gen.ifInDiscards, 1u);
  EXPECT_EQ(gen.ifHCInOctets, 3 * (24u + 100)) << "good data frames only";

  DOT11_ASSOCIATION_INFO_EX assoc{};
  ASSERT_EQ(Query(MMAC_EV_DOT11_ENUM_ASSOC_INFO, 4, &assoc, sizeof(assoc)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(assoc.ullNumOfRxPacketSuccesses, 3u);
  EXPECT_EQ(assoc.ullNumOfRxPacketFailures, 1u);

  ASSERT_EQ(Query(MMAC_EV_DOT11_STATISTICS_RESET, 2, nullptr, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Query(MMAC_EV_DOT11_STATISTICS, 4, dot11.data(), static_cast<ULONG>(dot11.size())), NDIS_STATUS_SUCCESS);
  std::memcpy(&erp, dot11.data() + offsetof(DOT11_STATISTICS, PhyCounters) + 2 * sizeof(erp), sizeof(erp));
  EXPECT_EQ(erp.ullReceivedFragmentCount, 0u);
  ExpectRingWhole();
}

// The PHY records follow the adapter's PHY attribute array: here ERP, then HR-DSSS, no OFDM.
TEST_F(MrxRecordingTest, StatisticsRequestsFollowThePhyAttributeArray) {
  static UtilPhyAttributeTable table;
  utilInitPhyAttributeTable(&table);
  table.phys[0].PhyType = dot11_phy_type_erp;
  table.phys[1].PhyType = dot11_phy_type_hrdsss;
  table.phyIndex[7] = 2;
  static const UtilAdapterAccess access = {[](MiniportAdapterContext*) { return &table; }, nullptr, nullptr, nullptr,
                                           nullptr};
  utilSetAdapterAccess(&access);
  struct Restore {
    ~Restore() { utilSetAdapterAccess(nullptr); }
  } restore;
  Start(Family::CalvexA);
  Hear(FromAp());
  ASSERT_EQ(Upper().receives.size(), 1u);
  const size_t fixed = offsetof(DOT11_STATISTICS, PhyCounters);
  std::vector<UCHAR> dot11(fixed + 3 * sizeof(DOT11_PHY_FRAME_STATISTICS), 0xEE);
  ULONG needed = 0;
  EXPECT_EQ(Query(MMAC_EV_DOT11_STATISTICS, 1, dot11.data(), static_cast<ULONG>(fixed + sizeof(DOT11_PHY_FRAME_STATISTICS)),
                  &needed),
            static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(needed, fixed + 2 * sizeof(DOT11_PHY_FRAME_STATISTICS));
  ASSERT_EQ(Query(MMAC_EV_DOT11_STATISTICS, 1, dot11.data(), static_cast<ULONG>(dot11.size())), NDIS_STATUS_SUCCESS);
  DOT11_PHY_FRAME_STATISTICS first, second;
  std::memcpy(&first, dot11.data() + fixed, sizeof(first));
  std::memcpy(&second, dot11.data() + fixed + sizeof(first), sizeof(second));
  EXPECT_EQ(first.ullReceivedFrameCount, 1u) << "ERP first";
  EXPECT_EQ(second.ullReceivedFrameCount, 0u);
  EXPECT_EQ(dot11[fixed + 2 * sizeof(first)], 0xEE) << "no third record";
  NDIS_STATISTICS_INFO gen{};
  ASSERT_EQ(Query(MMAC_EV_OID_GEN_STATISTICS, 1, &gen, sizeof(gen)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(gen.ifHCInUcastPkts, 1u);
}

// The upper MAC that never returns what it was lent: halt gives the buffers back.
TEST_F(MrxTest, HaltFreesTheMsdusStillLent) {
  Start(Family::Tolvar);
  std::vector<MacPacket*> held;
  Upper().receivePolicy = [&](MacPacket* p) { held.push_back(p); };
  Hear(FromAp());
  Frame80211 f = FromAp();
  f.body.assign(300, 2);
  Ap().SendFragments(f, 100);  // an MSDU of its own block
  Run(1000);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(Ring()->count, baseline_ - 1);
  mmacAlMpHalt(fp());
  ExpectRingWhole();
  EXPECT_EQ(Rx()->lent, nullptr);
  // The pool is checked empty at tear-down.
}

TEST_F(MrxTest, FailedMpduEventFreesTheDescriptorAndItsCopy) {
  Start(Family::CalvexA);
  MpduDesc* mpdu = mrxAllocateMpdu();
  ASSERT_NE(mpdu, nullptr);
  mpdu->memory.block = prvmRxAllocateMemoryDescriptor(100, &mpdu->memory.pages);
  MrxMpduFailedRecord r{nullptr, mpdu};
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RX_MPDU_FAILED, 0, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  MrxMpduFailedRecord none{nullptr, nullptr};
  EXPECT_NE(fpStartFlowWithEvent(fp(), MMAC_EV_RX_MPDU_FAILED, 1, &none, sizeof(none)), NDIS_STATUS_SUCCESS);
  ExpectRingWhole();
}

}  // namespace
}  // namespace mmactest

// ---- The PAN context ---------------------------------------------------------------------

namespace mmactest {
namespace {

const Mac kPan = {0x02, 0x50, 0x41, 0x4E, 0x00, 0x01};
const Mac kClient = {0x02, 0xC1, 0x00, 0x00, 0x00, 0x01};
const Mac kClient2 = {0x02, 0xC2, 0x00, 0x00, 0x00, 0x02};
const Mac kPending = {0x02, 0xC3, 0x00, 0x00, 0x00, 0x03};
const Mac kNobody = {0x02, 0xEE, 0x00, 0x00, 0x00, 0x04};
const Mac kAll = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The access-point port as its connection manager would leave it (a test-only fixture:
// that manager is not built): its RXON sent, its address, and clients in the station
// table whose state word (1 = may send class 2 and 3 frames) leads their record.
class MrxPanTest : public MrxTest {
 protected:
  void Start() {
    MrxTest::Start(Family::CalvexA);
    RxOnParams pan{};
    std::memcpy(pan.bssid, kPan.data(), 6);
    std::memcpy(pan.nodeAddress, kPan.data(), 6);
    pan.flags = 1;
    pan.filterFlags = 0x24;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_PAN_RXON_SENT, sizeof(pan), &pan), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_PAN_MAC_ADDRESS, 6, kPan.data()), NDIS_STATUS_SUCCESS);
    SetOrdinal(MIB_PAN_ENABLED, 1);
    ASSERT_EQ(Raise(MMAC_EV_GET_MAC_ADDRESS), NDIS_STATUS_SUCCESS);
    AddClient(kClient, 1);
    AddClient(kClient2, 1);
    AddClient(kPending, 2);
  }
  void AddClient(const Mac& mac, ULONG state) {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request, 1, "test");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    void* field = nullptr;
    ASSERT_EQ(mibStaTblAdd(mib()->staTable, mac.data(), 0, 1, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibStaTblGetFld(mib()->staTable, 0, record, &field), NDIS_STATUS_SUCCESS);
    *static_cast<ULONG*>(field) = state;
    imibReleaseTblLock(mib(), &request, 1, "test");
  }
  // A data frame from a client to the PAN port (To DS).
  static std::vector<uint8_t> FromClient(const Mac& client, const Mac& a3, uint16_t rawSequence = 0) {
    Frame80211 f;
    f.frameControl = sim::air::kFcData | sim::air::kFcToDs;
    f.addr1 = kPan;
    f.addr2 = client;
    f.addr3 = a3;
    f.sequence = rawSequence >> 4;
    f.body = sim::air::SnapBody(0x0800, 30);
    return sim::air::Build(f);
  }
  // The MPDU as the microcode reports a second-context frame (status bits 22-23 = 2).
  void HearPan(const std::vector<uint8_t>& frame) {
    Reception r;
    r.status = 0x00800003;
    Deliver(Packets(frame, r));
  }
};

struct PanCase {
  const char* name;
  std::vector<uint8_t> frame;
  ULONG result;
  UCHAR indicate;
  UCHAR forward;
};

TEST_F(MrxPanTest, PanClassifier) {
  Start();
  Frame80211 probe;
  probe.frameControl = 0x0040;
  probe.addr1 = kAll;
  probe.addr2 = kNobody;
  probe.addr3 = kAll;
  auto fromDs = FromClient(kClient, kPan);
  fromDs[1] = 0x02;
  auto toOther = FromClient(kClient, kPan);
  std::copy(kNobody.begin(), kNobody.end(), toOther.begin() + 4);
  const PanCase cases[] = {
      {"ManagementAccepted", sim::air::Build(probe), RX_CLASS_ACCEPT, 0, 0},
      {"ToThePanPort", FromClient(kClient, kPan), RX_CLASS_ACCEPT, 1, 0},
      {"ToAll", FromClient(kClient, kAll), RX_CLASS_ACCEPT, 1, 1},
      {"ToAnotherClient", FromClient(kClient, kClient2), RX_CLASS_ACCEPT, 0, 1},
      {"ToSomeoneElse", FromClient(kClient, kNobody), RX_CLASS_ACCEPT, 1, 0},
      {"FromAStranger", FromClient(kNobody, kPan), RX_CLASS_DROP, 0, 0},
      {"FromAClientNotYetAdmitted", FromClient(kPending, kPan), RX_CLASS_DROP, 0, 0},
      {"NotToDs", fromDs, RX_CLASS_DROP, 0, 0},
      {"ToAnotherBssid", toOther, RX_CLASS_DROP, 0, 0},
  };
  for (const PanCase& c : cases) {
    UCHAR indicate = 9, forward = 9, match = 9;
    ULONG result = 99;
    prvmRXClassifyPacketPan(Rx(), c.frame.data(), static_cast<ULONG>(c.frame.size()), &indicate, &result, &forward,
                            &match);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(indicate, c.indicate) << c.name;
    EXPECT_EQ(forward, c.forward) << c.name;
    EXPECT_EQ(match, 1) << c.name;
  }
}

TEST_F(MrxPanTest, PanFramesAreNeverStaleAndGoUpOnTheirPort) {
  Start();
  HearPan(FromClient(kClient, kPan, 0x150));
  HearPan(FromClient(kClient, kPan, 0x100));  // stale for any other transmitter
  ASSERT_EQ(Upper().receives.size(), 2u);
  for (const auto& got : Upper().receives) {
    EXPECT_EQ(got.info.port, 1u);
    EXPECT_EQ(got.info.panFlag, 1);
  }
  // The same sequence from the AP on the main context is stale.
  Hear(FromAp(0x150), true);
  Hear(FromAp(0x100), true);
  EXPECT_EQ(Upper().receives.size(), 3u);
  ExpectRingWhole();
}

}  // namespace
}  // namespace mmactest
