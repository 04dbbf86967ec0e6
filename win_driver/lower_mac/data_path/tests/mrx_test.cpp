// The receive road end to end: the simulated adapter's receive DMA delivers notifications
// of each generation, the receive service turns them into MSDUs for the upper stand-in,
// and every lent buffer comes back to the ring.
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "sim/air/pcap.h"
#include "sim/air/rx_source.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace mmactest {
namespace {

using sim::air::Frame80211;
using sim::air::Mac;
using sim::air::Reception;

const Mac kAp = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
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
};
SecurityDouble g_security;

NDIS_STATUS OnMpduSecurity(MacService*, FlowContext*, MacEvent* event) {
  auto* r = static_cast<MrxMpduEventRecord*>(event->data);
  if (!r->mpdu) return NDIS_STATUS_SUCCESS;
  g_security.mpdus++;
  if (g_security.dropMpdus) r->drop = 1;
  r->mpdu->ivGap = g_security.ivGap;
  r->mpdu->trailer = g_security.trailer;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS OnMsduSecurity(MacService*, FlowContext*, MacEvent*) {
  g_security.msdus++;
  return NDIS_STATUS_SUCCESS;
}

class MrxTest : public MmacTest {
 protected:
  void Start(Family family) {
    g_security = SecurityDouble{};
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    Run(5000);
    Upper().receives.clear();
    Upper().receivePolicy = nullptr;
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_MAC_ADDRESS, 6, own_.data()), NDIS_STATUS_SUCCESS);
    RxOnParams r{};
    std::memcpy(r.bssid, kAp.data(), 6);
    std::memcpy(r.nodeAddress, own_.data(), 6);
    r.deviceType = 3;
    r.filterFlags = 0x24;  // associated, group frames
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(r), &r), NDIS_STATUS_SUCCESS);
    AddStation(kAp);
    Subscribe(MMAC_EV_RX_MPDU_SECURITY, kSecurityServiceId, OnMpduSecurity);
    Subscribe(MMAC_EV_RX_MSDU_SECURITY, kSecurityServiceId, OnMsduSecurity);
    macType_ = static_cast<int>(Ordinal(MIB_MAC_TYPE));
    baseline_ = Ring()->count;
  }

  void AddStation(const Mac& mac) {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request, 1, "test");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    EXPECT_EQ(mibStaTblAdd(mib()->staTable, mac.data(), 0, 0, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &request, 1, "test");
  }

  RingIndex* Ring() { return fp()->alon->rxQueue->ring; }
  MrxService* Rx() { return mrxOf(fpGetServiceName(fp(), "MmacRxService")); }

  // A data frame from the AP to this station (From DS).
  Frame80211 FromAp(uint16_t rawSequence, size_t payload = 40) {
    Frame80211 f;
    f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
    f.addr1 = Own();
    f.addr2 = kAp;
    f.addr3 = kSource;
    f.sequence = rawSequence >> 4;
    f.fragment = rawSequence & 0xF;
    f.body = sim::air::SnapBody(0x0800, payload);
    return f;
  }
  Mac Own() const {
    Mac m;
    std::memcpy(m.data(), own_.data(), 6);
    return m;
  }

  // The notifications this generation writes for one frame.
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

  void Send(const std::vector<sim::device::RxPacket>& packets) {
    ASSERT_TRUE(dev().DeliverRx(packets));
    Run(1000);
  }
  void SendFrame(const std::vector<uint8_t>& frame, const Reception& r = Reception{}) { Send(Packets(frame, r)); }

  // Every buffer the road held is back in the ring.
  void ExpectRingWhole() { EXPECT_EQ(Ring()->count, baseline_); }

  int macType_ = 0;
  ULONG baseline_ = 0;
  std::array<UCHAR, 6> own_{};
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
  r.channel = 6;
  r.rate = 0x0D;  // 6 Mb/s
  r.rssi = 55;
  const std::vector<uint8_t> a = sim::air::Build(FromAp(0x100));
  const std::vector<uint8_t> b = sim::air::Build(FromAp(0x110, 300));
  if (macType_ == 0) {
    SendFrame(a, r);
    SendFrame(b, r);
  } else {
    // Several notifications in one buffer.
    auto pa = Packets(a, r), pb = Packets(b, r);
    pa.insert(pa.end(), pb.begin(), pb.end());
    Send(pa);
  }
  ASSERT_EQ(Upper().receives.size(), 2u);
  EXPECT_EQ(Upper().receives[0].frame, a);
  EXPECT_EQ(Upper().receives[1].frame, b);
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
  ExpectRingWhole();
}

TEST_P(MrxFamilyTest, LyingLengthsAndShortFramesAreDroppedAndTheirBuffersReturn) {
  Start(GetParam());
  const std::vector<uint8_t> frame = sim::air::Build(FromAp(0x200));
  std::vector<std::vector<sim::device::RxPacket>> cases;
  Reception r;
  auto lie = Packets(frame, r);
  sim::device::RxPacket& last = lie.back();
  if (macType_ == 0) {
    last.body[0] = 200;  // PHY length beyond the packet
  } else if (macType_ == 1) {
    last.body[1] = 0xF0;  // frame offset wraps into the result
  } else {
    sim::air::Put16(last.body, 0, 0x3000);  // MPDU length beyond the packet
  }
  cases.push_back(lie);
  // A frame too short for its header.
  cases.push_back(Packets(std::vector<uint8_t>(frame.begin(), frame.begin() + 20), r));
  // A frame length that runs into the status word.
  auto over = Packets(frame, r);
  if (macType_ == 0)
    sim::air::Put16(over.back().body, 14, static_cast<uint32_t>(frame.size() + 8));
  else if (macType_ == 1)
    sim::air::Put16(over.back().body, 56, static_cast<uint32_t>(frame.size() + 2));
  else
    sim::air::Put16(over.back().body, 0, static_cast<uint32_t>(frame.size() + 2));
  cases.push_back(over);
  for (const auto& c : cases) Send(c);
  EXPECT_TRUE(Upper().receives.empty());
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
  const std::string path = ::testing::TempDir() + "mrx_air.pcap";
  {
    sim::air::PcapWriter capture(path, sim::air::kLinkTypeIeee80211Radiotap);
    uint16_t sequence = 0x700;
    for (const OnAir& a : air) {
      Frame80211 f = FromAp(sequence);
      sequence = static_cast<uint16_t>(sequence + 16);
      const auto frame = sim::air::Build(f);
      sim::air::Radiotap radio;
      radio.rate500k = a.rate500k;
      radio.frequency = a.frequency;
      radio.channelFlags = a.frequency < 3000 ? 0xC0 : 0x140;
      capture.Write(frame.data(), frame.size(), 0, &radio);
      Reception r;
      r.channel = a.channel;
      r.band24 = a.frequency < 3000;
      r.rate = a.rate;
      SendFrame(frame, r);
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

// ---- Lending and return ---------------------------------------------------------------

TEST_F(MrxTest, EachReturnPolicyGivesEveryBufferBackOnce) {
  Start(Family::CalvexA);
  std::vector<MacPacket*> held;
  Upper().receivePolicy = [&](MacPacket* p) { held.push_back(p); };
  for (uint16_t i = 0; i < 4; i++) SendFrame(sim::air::Build(FromAp(static_cast<uint16_t>(0x300 + 16 * i))));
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

TEST_F(MrxTest, CopyRequiredFrameIsCopiedIntoABlockSizedByPhyDataAndFrame) {
  Start(Family::Tolvar);
  const std::vector<uint8_t> frame = sim::air::Build(FromAp(0x400, 5000 - 32));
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
  SendFrame(sim::air::Build(FromAp(c.first)));
  Frame80211 f = FromAp(c.second);
  if (c.retry) f.frameControl |= sim::air::kFcRetry;
  if (c.eapol) f.body = sim::air::SnapBody(0x888E, 20);
  SendFrame(sim::air::Build(f));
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

// ---- Fragments -----------------------------------------------------------------------

class MrxFragmentTest : public MrxTest {
 protected:
  std::vector<uint8_t> Fragment(uint16_t sequence, uint8_t number, bool more, size_t body, uint8_t fill) {
    Frame80211 f = FromAp(static_cast<uint16_t>(sequence << 4 | number));
    if (more) f.frameControl |= sim::air::kFcMoreFragments;
    f.body.assign(body, fill);
    return sim::air::Build(f);
  }
};

TEST_F(MrxFragmentTest, ThreeFragmentsReassembleBeyondOneBlock) {
  Start(Family::CalvexA);
  std::vector<std::vector<uint8_t>> parts = {Fragment(10, 0, true, 1800, 1), Fragment(10, 1, true, 1800, 2),
                                             Fragment(10, 2, false, 1800, 3)};
  const ULONG before = Ordinal(MIB_RX_DEFRAG_COUNT);
  for (const auto& p : parts) SendFrame(p);
  ASSERT_EQ(Upper().receives.size(), 1u);
  const auto& got = Upper().receives[0];
  ASSERT_EQ(got.frame.size(), 24u + 3 * 1800);
  EXPECT_TRUE(std::equal(parts[0].begin(), parts[0].end(), got.frame.begin()));
  EXPECT_EQ(got.frame[24 + 1800], 2);
  EXPECT_EQ(got.frame.back(), 3);
  EXPECT_EQ(Native(got).mpduCount, 3u);
  EXPECT_EQ(Ordinal(MIB_RX_DEFRAG_COUNT) - before, 3u * (24 + 1800));
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFragments], 3u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFrames], 1u);
  EXPECT_EQ(Rx()->stats.unicastMsdus, 1u);
  ExpectRingWhole();
}

TEST_F(MrxFragmentTest, MissingRepeatedAndAbandonedFragmentsDropWithoutLosingBuffers) {
  Start(Family::CalvexA);
  // 0 and 2, then the last fragment 3: 1 is missing.
  SendFrame(Fragment(20, 0, true, 100, 1));
  SendFrame(Fragment(20, 2, true, 100, 3));
  SendFrame(Fragment(20, 3, false, 100, 4));
  EXPECT_TRUE(Upper().receives.empty());
  // A repeated fragment number keeps the first copy.
  SendFrame(Fragment(21, 0, true, 100, 1));
  SendFrame(Fragment(21, 0, true, 100, 9));
  SendFrame(Fragment(21, 1, false, 100, 2));
  ASSERT_EQ(Upper().receives.size(), 1u);
  EXPECT_EQ(Upper().receives[0].frame[24], 1);
  EXPECT_EQ(Upper().receives[0].frame.size(), 24u + 200);
  // A new sequence abandons the old one.
  SendFrame(Fragment(22, 0, true, 100, 1));
  SendFrame(Fragment(23, 0, false, 100, 1));
  EXPECT_EQ(Upper().receives.size(), 2u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntAbandoned], 1u);
  ExpectRingWhole();
}

TEST_F(MrxFragmentTest, ProtectedFragmentsShorterThanIvGapAndTrailerAreDropped) {
  Start(Family::CalvexA);
  g_security.ivGap = 8;
  g_security.trailer = 40;  // more than the body of the second fragment holds
  SendFrame(Fragment(30, 0, true, 100, 1));
  SendFrame(Fragment(30, 1, false, 10, 2));
  EXPECT_TRUE(Upper().receives.empty());
  // A single protected MPDU loses its IV gap and trailer.
  g_security.trailer = 8;
  SendFrame(Fragment(31, 0, false, 100, 5));
  ASSERT_EQ(Upper().receives.size(), 1u);
  EXPECT_EQ(Upper().receives[0].frame.size(), 24u + 100 - 16);
  ExpectRingWhole();
}

// ---- Station-less frames and security -------------------------------------------------

TEST_F(MrxTest, StationlessDataMeetsTheSecurityEvents) {
  Start(Family::CalvexA);
  Frame80211 f;
  f.frameControl = sim::air::kFcData;  // no DS bit: A3 is the BSSID
  f.addr1 = Own();
  f.addr2 = kStranger;
  f.addr3 = kAp;
  f.body = sim::air::SnapBody(0x0800, 30);
  SendFrame(sim::air::Build(f));
  ASSERT_EQ(Upper().receives.size(), 1u);
  EXPECT_EQ(g_security.mpdus, 1);
  EXPECT_EQ(g_security.msdus, 1);
  // A frame that fails its check never goes up.
  g_security.dropMpdus = true;
  f.sequence = 5;
  SendFrame(sim::air::Build(f));
  EXPECT_EQ(Upper().receives.size(), 1u);
  ExpectRingWhole();
}

TEST_F(MrxTest, BadCrcAndBlockAckFramesAreDroppedOnTheirRoads) {
  Start(Family::CalvexA);
  const ULONG seen = Ordinal(MIB_RX_FRAME_SEEN_COUNT), bad = Ordinal(MIB_RX_FRAME_TOTAL);
  Reception r;
  r.status = 0x2;  // CRC bad
  SendFrame(sim::air::Build(FromAp(0x500)), r);
  EXPECT_EQ(Ordinal(MIB_RX_FRAME_SEEN_COUNT) - seen, 2u);
  EXPECT_EQ(Ordinal(MIB_RX_FRAME_TOTAL) - bad, 1u);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFcsErrors], 1u);
  Frame80211 ba;
  ba.frameControl = sim::air::kFcBlockAck;
  ba.addr1 = Own();
  SendFrame(sim::air::Build(ba));
  // Aggregated without an agreement.
  r = Reception{};
  r.aggregated = true;
  SendFrame(sim::air::Build(FromAp(0x510)), r);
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
  EXPECT_EQ(needed, 0u);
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
  const Mac a1s[] = {Own(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, kStranger, group};
  const Mac others[] = {kAp, kStranger, Own()};
  const Mac a3s[] = {kAp, kSource, Own()};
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
    SendFrame(sim::air::Build(FromAp(static_cast<uint16_t>(0x600 + 16 * i))), r);
  }
  // The 33rd replaces the 1st: (31 × 1 + 64) / 32.
  EXPECT_EQ(Rx()->noise24[6].average, (31 + 64) / 32);
  EXPECT_EQ(Phy(Upper().receives.back()).noise, static_cast<ULONG>((31 + 64) / 32));
  // A channel outside its table is not sampled.
  r.channel = 300;
  r.band24 = false;
  SendFrame(sim::air::Build(FromAp(0x900)), r);
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_DOT11_STATISTICS_RESET, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rx()->stats.phy[6][kRxCntFrames], 0u);
  EXPECT_EQ(Rx()->stats.unicastFrames, 0u);
  EXPECT_EQ(Rx()->noise24[6].average, (31 + 64) / 32);
  char text[512] = {};
  VornTextBuffer out{text, 0, sizeof(text) - 1};
  mrxPrintNoiseView(Rx(), 9, &out);
  EXPECT_NE(std::string(text).find("Channel    6       avg. Noise  -93"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("Band 5.2 Noise info"), std::string::npos);
  ExpectRingWhole();
}

}  // namespace
}  // namespace mmactest
