// The upper receive service: frames injected where the lower MAC indicates them, through
// the binding to the host.
#include <array>
#include <atomic>
#include <set>
#include <string>

#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/core/tests/hrx_ndis6_fixture.h"

namespace wlanmp6_test {
namespace {

// Injects hand-built 802.11 frames into the upper receive service and checks both what the host
// receives and when the lower MAC gets its packet back. A test starts the adapter through
// StartWithDoubles, wraps a frame with Make, hands it up with Inject and reads Receives. Drain
// then runs the queued returns, after which Ends gives the number of times a packet came back and
// Outstanding should be 0. The subscribed handlers are plain functions, so they share their
// switches and records with the tests through the static members of Doubles.
constexpr uint8_t kData = 0x08, kQosData = 0x88, kBeacon = 0x80, kAck = 0xD4;
// DS bits of the second frame-control byte. With FromDS the addresses are destination, BSSID,
// source; with ToDS they are BSSID, source, destination.
constexpr uint8_t kFromDs = 0x02, kToDs = 0x01;

// In the three-address header Address 1 starts at offset 4, Address 2 at 10 and Address 3 at 16.
// The caller must make sure that 6 bytes exist at the offset.
Mac At(const Bytes& f, size_t offset) {
  Mac m;
  std::memcpy(m.data(), f.data() + offset, 6);
  return m;
}

// Doubles of the services that judge frames.
struct Doubles {
  static inline bool refuse = false;          // the security service consumes every data frame
  static inline std::vector<TxDataFrameRequest> relayed;
  // Copied while the event runs, because the saved request holds just a pointer to its payload,
  // which need not stay valid afterwards.
  static inline std::vector<Bytes> relayedBodies;
  static inline std::vector<size_t> mgmtSeenWithReceives;  // receives indicated when the nested flow ran
  // Set by StartWithDoubles; MgmtFrameDouble dereferences it, so it has to point at the current
  // adapter before a management frame is injected.
  static inline HostAdapter* host = nullptr;
};
// The refusal travels in the receive information's notAccepted mark. The handler still returns
// success, so a refused frame is not reported as a failed event.
NDIS_STATUS SecurityDouble(MacService*, FlowContext*, MacEvent* event) {
  if (Doubles::refuse) static_cast<RxIndicateRecord*>(event->data)->info->notAccepted = 1;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS TxDataFrameDouble(MacService*, FlowContext*, MacEvent* event) {
  auto* r = static_cast<TxDataFrameRequest*>(event->data);
  Doubles::relayed.push_back(*r);
  Doubles::relayedBodies.emplace_back(r->payload, r->payload + r->payloadLength);
  return NDIS_STATUS_SUCCESS;
}
// Samples the host's receive count while the nested flow runs, which lets a test prove the order
// of flow and indication.
NDIS_STATUS MgmtFrameDouble(MacService*, FlowContext*, MacEvent*) {
  Doubles::mgmtSeenWithReceives.push_back(Doubles::host->receives().size());
  return NDIS_STATUS_SUCCESS;
}

class HrxServiceTest : public HrxTest {
 public:
  void SetUp() override {
    HrxTest::SetUp();
    // Static members outlive a test, so a switch or record left by the previous one would leak
    // into this one.
    Doubles::refuse = false;
    Doubles::relayed.clear();
    Doubles::relayedBodies.clear();
    Doubles::mgmtSeenWithReceives.clear();
  }
  void StartWithDoubles(ReturnPolicy policy = ReturnPolicy::AtOnce) {
    // Start comes first: it creates adapter_ and fills c_, which the lines below use.
    Start(policy);
    Doubles::host = adapter_.get();
    // The station counts as associated: the connection manager's frame-class filter
    // stands aside.
    emDisableHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_RX_CONNECT_PORT, 2);
    SubscribeUpper(HMAC_EV_RX_DATA, 13, SecurityDouble);
    // Beside the transmit service, which sends the relayed frame: the request as asked.
    SubscribeUpper(HMAC_EV_TX_DATA_FRAME, 23, TxDataFrameDouble);
    SubscribeUpper(HMAC_EV_RX_MGMT_FRAME, 11, MgmtFrameDouble);
  }
  // Counts lists on loan to NDIS, not packets: an A-MSDU split into two subframes adds 2, although
  // its packet ends once.
  LONG Outstanding() { return hrxOutstanding(Rx()); }
};

// ---- Data frames ---------------------------------------------------------------------------

TEST_F(HrxServiceTest, AUnicastFromDsFrameIsOneListAsReceivedWithItsContextAndTid) {
  StartWithDoubles();
  // Cleared first, so that the 1 expected below comes from this frame and not from activity during
  // the start.
  mibOrdTblSet(Ord(), MIB_LAST_ACTIVITY_TIME, 0);
  const Bytes frame = Frame(kQosData, kFromDs, kStation, kBssid, kPeer, Llc(64), 5);
  InjectedPacket* p = Make(frame);
  p->info.nativeContext[8] = 0;  // the context's RSSI field is written by the lower MAC as dBm + 95
  // Stored as 55; the host must see 55 - 95 = -40 again in the receive context.
  LONG rssi = -40 + 95;
  std::memcpy(p->info.nativeContext + offsetof(DOT11_EXTSTA_RECV_CONTEXT, lRSSI), &rssi, sizeof(rssi));
  EXPECT_EQ(Inject(p), NDIS_STATUS_SUCCESS);
  const auto receives = Receives();
  ASSERT_EQ(receives.size(), 1u);
  // Make pads the buffer with 8 bytes behind the frame, so equality also proves that the indicated
  // length is the frame's and not the buffer's.
  EXPECT_EQ(receives[0].data, frame);
  // Port 0 shows as VLAN 1; the relay test further down sees port 1 as VLAN 2.
  EXPECT_EQ(receives[0].vlan, 1);
  EXPECT_EQ(receives[0].priority, 5);
  ASSERT_TRUE(receives[0].has_receive_context);
  EXPECT_EQ(receives[0].receive_context.lRSSI, -40);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_LAST_ACTIVITY_TIME), 1u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_RX_OUTSTANDING_SUM), 1u);
  // Even with the AtOnce policy the packet is still on loan when the indicate call ends; the
  // return completes while Drain runs the host's queue.
  EXPECT_FALSE(p->endedAtOnce);
  Drain();
  EXPECT_EQ(Ends(p), 1u);
  EXPECT_EQ(Outstanding(), 0);
}

// Every return policy of the host ends each packet exactly once and brings the
// outstanding count back.
TEST_F(HrxServiceTest, EveryReturnPolicyEndsEachPacketOnce) {
  const ReturnPolicy policies[] = {ReturnPolicy::AtOnce, ReturnPolicy::Inside, ReturnPolicy::Later,
                                   ReturnPolicy::Never};
  for (ReturnPolicy policy : policies) {
    SCOPED_TRACE(static_cast<int>(policy));
    // Each round starts a fresh adapter and subscribes the doubles on its event manager, which is
    // why the loop ends with Halt and a reset.
    StartWithDoubles(policy);
    InjectedPacket* plain = Make(Frame(kData, kFromDs, kStation, kBssid, kPeer, Llc(40)));
    InjectedPacket* amsdu = Make(Frame(kQosData, kFromDs, kStation, kBssid, kPeer,
                                       [] {
                                         Bytes b = Subframe(kStation, kPeer, 100);
                                         // The odd length makes padding necessary: 14 header bytes
                                         // + 61 = 75, padded to 76.
                                         Bytes c = Subframe(kStation, kBssid, 61);
                                         b.insert(b.end(), c.begin(), c.end());
                                         return b;
                                       }(),
                                       0x80 | 3));
    InjectedPacket* beacons[2] = {Make(Frame(kBeacon, 0, kGroup, kBssid, kBssid, Bytes(40, 1))),
                                  Make(Frame(kBeacon, 0, kGroup, kBssid, kBssid, Bytes(30, 2)))};
    Inject(plain);
    Inject(amsdu);
    Inject({beacons[0], beacons[1]});
    // One list for the plain frame, two for the A-MSDU's subframes and one for each beacon: five
    // lists from four packets.
    EXPECT_EQ(Receives().size(), 5u);
    Drain();
    // These two policies hold the lists beyond Drain until ReturnHeld, so none of the packets may
    // have ended yet. This would catch a packet given back while NDIS still reads its buffer.
    if (policy == ReturnPolicy::Later || policy == ReturnPolicy::Never) {
      EXPECT_EQ(Outstanding(), 5);
      for (InjectedPacket* p : {plain, amsdu, beacons[0], beacons[1]}) EXPECT_EQ(Ends(p), 0u);
      adapter_->ReturnHeld();
      Drain();
    }
    for (InjectedPacket* p : {plain, amsdu, beacons[0], beacons[1]}) EXPECT_EQ(Ends(p), 1u);
    EXPECT_EQ(Outstanding(), 0);
    adapter_->Halt();
    adapter_.reset();
    LowerSide::givenBack.clear();
  }
}

// Neither DS bit: shown as a frame from the access point unless the connection is an IBSS.
TEST_F(HrxServiceTest, TheFromDsRewriteFollowsThePolicy) {
  StartWithDoubles();
  // Address 1 is the station, Address 2 the sender and Address 3 the BSSID. The rewrite sets
  // FromDS and swaps the last two, so the BSSID ends up at offset 10 and the sender at 16.
  const Bytes direct = Frame(kData, 0, kStation, kPeer, kBssid, Llc(20));
  Inject(Make(direct));
  // A ToDS frame on the station port is left as it is.
  const Bytes toDs = Frame(kData, kToDs, kBssid, kPeer, kStation, Llc(20));
  Inject(Make(toDs));
  // An IBSS policy record: its infrastructure-mode word is 0.
  Bytes policy(480, 0xFF);
  // The other 476 bytes stay 0xFF, so the mode word is the one zero field in the record.
  std::memset(policy.data() + 404, 0, 4);
  // Stored after the first two injections, so the same frame is judged once without this record
  // and once with it.
  ASSERT_EQ(mibOrdVarLenTblSet(c_->upperFp->mib->varLenTable, MIB_VL_CONNECTION_POLICY, 480, policy.data()),
            NDIS_STATUS_SUCCESS);
  Inject(Make(direct));
  const auto r = Receives();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].data[1], kFromDs);
  EXPECT_EQ(At(r[0].data, 10), kBssid);
  EXPECT_EQ(At(r[0].data, 16), kPeer);
  EXPECT_EQ(r[1].data, toDs);
  EXPECT_EQ(r[2].data, direct);
}

// Frames that carry nothing go back at once and are never indicated.
TEST_F(HrxServiceTest, FramesWithoutPayloadOrRefusedAreEndedAtOnce) {
  StartWithDoubles();
  struct Case {
    const char* name;
    Bytes frame;
    bool refuse;
  };
  const Case cases[] = {
      {"zero-length body", Frame(kData, kFromDs, kStation, kBssid, kPeer, {}), false},
      {"shorter than its QoS header", [] {
         // The QoS header is 24 + 2 = 26 bytes; dropping the last one leaves 25, so the frame
         // control promises a QoS field that is cut short.
         Bytes f = Frame(kQosData, kFromDs, kStation, kBssid, kPeer, {}, 0);
         f.pop_back();
         return f;
       }(), false},
      {"refused by security", Frame(kData, kFromDs, kStation, kBssid, kPeer, Llc(10)), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Set per case. The refused frame has a proper payload, so the security double's verdict is
    // what ends it.
    Doubles::refuse = k.refuse;
    InjectedPacket* p = Make(k.frame);
    Inject(p);
    // The done word was already 1 when the indicate call returned. The count after Drain then
    // proves that the packet is not given back a second time.
    EXPECT_TRUE(p->endedAtOnce);
    Drain();
    EXPECT_EQ(Ends(p), 1u);
  }
  EXPECT_TRUE(Receives().empty());
  EXPECT_EQ(Outstanding(), 0);
}

// An array the upper MAC cannot take (its flow processor stopped) goes back at once.
TEST_F(HrxServiceTest, AnArrayNoFlowCanTakeIsEndedAtOnce) {
  StartWithDoubles();
  InjectedPacket* data = Make(Frame(kData, kFromDs, kStation, kBssid, kPeer, Llc(30)));
  InjectedPacket* beacon = Make(Frame(kBeacon, 0, kGroup, kBssid, kBssid, Bytes(36, 7)));
  // Clears the running flag directly, without a halt. It is set again before the first
  // expectation, so that the teardown can still run its flows on this processor.
  InterlockedExchange(&c_->upperFp->running, 0);
  const NDIS_STATUS status = Inject({data, beacon});
  InterlockedExchange(&c_->upperFp->running, 1);
  // The caller gets the error and the packets are ended as well, so a failed status does not mean
  // that the lower MAC still has to free them.
  EXPECT_EQ(status, FLOW_PROCESSOR_NOT_RUNNING);
  EXPECT_TRUE(data->endedAtOnce);
  EXPECT_TRUE(beacon->endedAtOnce);
  EXPECT_TRUE(Receives().empty());
  EXPECT_EQ(Outstanding(), 0);
}

TEST_F(HrxServiceTest, NetworkMonitorModeIndicatesTheFcsOnce) {
  StartWithDoubles();
  SetLowerOrdinal(static_cast<USHORT>(MIB_NETWORK_MONITOR_MODE), 0x80000000);
  const Bytes data = Frame(kData, kFromDs, kStation, kBssid, kPeer, Llc(30));
  const Bytes beacon = Frame(kBeacon, 0, kGroup, kBssid, kBssid, Bytes(36, 7));
  Inject(Make(data));
  Inject(Make(beacon));
  const auto r = Receives();
  ASSERT_EQ(r.size(), 2u);
  // Four FCS bytes, added once for data and management alike. They come from the 8 spare bytes
  // that Make puts behind the frame.
  EXPECT_EQ(r[0].data.size(), data.size() + 4);
  EXPECT_EQ(r[1].data.size(), beacon.size() + 4);
  // The FCS behind an A-MSDU is no subframe data: a last subframe claiming those bytes is
  // truncated.
  Bytes amsdu = Frame(kQosData, kFromDs, kStation, kBssid, kBssid, {}, 0x80 | 6);
  // The first subframe takes 14 + 40 = 54 bytes, padded to 56. The second has 14 + 30 = 44 bytes
  // but claims a body of 34, which needs 48: exactly the 4 FCS bytes too many. That leaves one
  // list of 26 + 40 = 66 bytes.
  for (const Bytes& sub : {Subframe(kStation, kPeer, 40), Subframe(kStation, kPeer, 30, false, 34)})
    amsdu.insert(amsdu.end(), sub.begin(), sub.end());
  Inject(Make(amsdu));
  const auto split = Receives();
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[2].data.size(), 66u);
  SetLowerOrdinal(static_cast<USHORT>(MIB_NETWORK_MONITOR_MODE), 0);
}

// ---- A-MSDU --------------------------------------------------------------------------------

Bytes Amsdu(std::vector<Bytes> subframes) {
  Bytes body;
  for (const Bytes& s : subframes) body.insert(body.end(), s.begin(), s.end());
  // The QoS control byte is 0x86: bit 7 marks the body as an A-MSDU and the low bits give TID 6,
  // the priority the tests expect.
  return Frame(kQosData, kFromDs, kStation, kBssid, kBssid, body, 0x80 | 6);
}

TEST_F(HrxServiceTest, AnAmsduIsSplitIntoOneListPerSubframe) {
  StartWithDoubles();
  const Mac sources[3] = {kPeer, {0x02, 1, 1, 1, 1, 1}, {0x02, 2, 2, 2, 2, 2}};
  struct Case {
    const char* name;
    bool lastPad;
  };
  for (const Case& k : {Case{"padded", true}, Case{"last pad missing", false}}) {
    SCOPED_TRACE(k.name);
    // The host's record grows over the loop, so a case looks only at the entries behind this
    // index.
    const size_t before = Receives().size();
    const Bytes frame = Amsdu({Subframe(kStation, sources[0], 100), Subframe(kGroup, sources[1], 61),
                               Subframe(kStation, sources[2], 20, k.lastPad)});
    // Steps 116, 76 and 36 (the last only with its pad).
    EXPECT_EQ(frame.size(), 26u + 116 + 76 + (k.lastPad ? 36 : 34));
    InjectedPacket* p = Make(frame);
    EXPECT_EQ(Inject(p), NDIS_STATUS_SUCCESS);
    const auto r = Receives();
    ASSERT_EQ(r.size(), before + 3);
    // The 26-byte 802.11 header plus the subframe body, without the 14-byte subframe header or
    // padding: 26 + 100, 26 + 61 and 26 + 20.
    const size_t lengths[3] = {126, 87, 46};
    for (size_t i = 0; i < 3; i++) {
      const Bytes& d = r[before + i].data;
      ASSERT_EQ(d.size(), lengths[i]);
      EXPECT_EQ(At(d, 16), sources[i]);               // the subframe's source over Address 3
      // The first 16 bytes are frame control, duration, Address 1 and Address 2. They stay those
      // of the outer frame even for the second subframe, whose own destination is the group
      // address.
      EXPECT_EQ(std::memcmp(d.data(), frame.data(), 16), 0);
      EXPECT_EQ(d[26], 0xAA);                        // the subframe body behind the QoS header
      EXPECT_EQ(r[before + i].priority, 6);
      EXPECT_EQ(r[before + i].vlan, 1);
      // One packet, one receive context for all three.
      EXPECT_EQ(r[before + i].receive_context.lRSSI, r[before].receive_context.lRSSI);
    }
    Drain();
    // Three lists share this packet, so it must come back once, after its last list has returned,
    // and not once per list.
    EXPECT_EQ(Ends(p), 1u);
  }
  EXPECT_EQ(Outstanding(), 0);
}

// Lists NDIS gave back are taken again for later frames: each describes only its new frame
// (data, length, TID and VLAN, receive context), more lists than are kept are freed, and
// none is left at halt (the host's leak check).
TEST_F(HrxServiceTest, ListsGivenBackDescribeOnlyTheirNextFrame) {
  // With Later nothing returns during the loops, so 35 * 2 + 70 = 140 lists are on loan together
  // and cannot be reused among themselves.
  StartWithDoubles(ReturnPolicy::Later);
  std::set<NET_BUFFER_LIST*> first;
  for (int i = 0; i < 35; i++)
    Inject(Make(Amsdu({Subframe(kStation, kPeer, static_cast<size_t>(100 + i)), Subframe(kStation, kBssid, 61)})));
  // TID 5 and bodies of 1,400 bytes and more differ from the later frames, so a length or priority
  // left over in a reused list would show.
  for (int i = 0; i < 70; i++) Inject(Make(Frame(kQosData, kFromDs, kStation, kBssid, kPeer, Llc(1400 + i), 5)));
  for (const ReceiveRecord& r : Receives()) first.insert(r.nbl);
  adapter_->ReturnHeld();
  Drain();
  EXPECT_EQ(Outstanding(), 0);
  const size_t before = Receives().size();
  std::vector<Bytes> frames;
  for (int i = 0; i < 20; i++) {
    // Bodies grow from 16 to 719 bytes, all shorter than those of the QoS frames above.
    frames.push_back(Frame(kData, kFromDs, kStation, kBssid, kPeer, Llc(static_cast<size_t>(8 + 37 * i))));
    InjectedPacket* p = Make(frames.back());
    const LONG rssi = -30 - i + 95;
    std::memcpy(p->info.nativeContext + offsetof(DOT11_EXTSTA_RECV_CONTEXT, lRSSI), &rssi, sizeof(rssi));
    Inject(p);
  }
  const auto r = Receives();
  ASSERT_EQ(r.size(), before + frames.size());
  size_t reused = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    const ReceiveRecord& got = r[before + i];
    reused += first.count(got.nbl);
    EXPECT_EQ(got.data, frames[i]);
    // A plain data frame has no TID and must read as 0, although the reused list last carried 5 or
    // 6.
    EXPECT_EQ(got.priority, 0);
    EXPECT_EQ(got.vlan, 1);
    ASSERT_TRUE(got.has_receive_context);
    EXPECT_EQ(got.receive_context.lRSSI, -30 - static_cast<LONG>(i));
  }
  // Proves that the 20 frames really ran on returned lists; with fresh lists the checks above
  // would say nothing about reuse.
  EXPECT_EQ(reused, frames.size());
  adapter_->ReturnHeld();
  Drain();
  EXPECT_EQ(Outstanding(), 0);
  for (const auto& p : packets_) EXPECT_EQ(Ends(p.get()), 1u);
}

// Subframe blocks NDIS gave back are taken again, with their lists, for later subframes:
// each holds its new subframe and is zero behind it (no byte of the longer subframe it
// held before survives), and none is left at halt (the host's leak check).
TEST_F(HrxServiceTest, SubframeBlocksGivenBackHoldOnlyTheirNextSubframe) {
  StartWithDoubles(ReturnPolicy::Later);
  // Walks from the list to its first NET_BUFFER, that buffer's first MDL and the address it maps.
  // For a subframe list this is the start of its block, as the comparison at offset 0 below
  // confirms.
  auto blockOf = [](NET_BUFFER_LIST* nbl) {
    return static_cast<const uint8_t*>(MmGetMdlVirtualAddress(NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl))));
  };
  // Far longer than the 100 and 61 bytes that follow, so old bytes would remain visible behind the
  // new subframes if the block were not cleared.
  Inject(Make(Amsdu({Subframe(kStation, kPeer, 3000), Subframe(kStation, kPeer, 2500)})));
  std::set<const uint8_t*> blocks;
  for (const ReceiveRecord& r : Receives()) blocks.insert(blockOf(r.nbl));
  ASSERT_EQ(blocks.size(), 2u);
  adapter_->ReturnHeld();
  Drain();
  EXPECT_EQ(Outstanding(), 0);
  const size_t before = Receives().size();
  const Mac other{0x02, 7, 7, 7, 7, 7};
  // Still under the Later policy, so the lists stay on loan and their blocks can be read below
  // before they are given back.
  Inject(Make(Amsdu({Subframe(kStation, other, 100), Subframe(kStation, kPeer, 61)})));
  const auto r = Receives();
  ASSERT_EQ(r.size(), before + 2);
  const size_t lengths[2] = {126, 87};
  const Mac sources[2] = {other, kPeer};
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const ReceiveRecord& got = r[before + i];
    const uint8_t* block = blockOf(got.nbl);
    EXPECT_EQ(blocks.count(block), 1u);
    ASSERT_EQ(got.data.size(), lengths[i]);
    EXPECT_EQ(std::memcmp(block, got.data.data(), lengths[i]), 0);
    EXPECT_EQ(At(got.data, 16), sources[i]);
    EXPECT_EQ(got.priority, 6);
    size_t nonZero = 0;
    // Scans from the end of the new subframe, at 126 or 87, to the end of the block.
    for (size_t b = lengths[i]; b < kHrxBlockBytes; b++) nonZero += block[b] != 0;
    EXPECT_EQ(nonZero, 0u);
  }
  adapter_->ReturnHeld();
  Drain();
  EXPECT_EQ(Outstanding(), 0);
  for (const auto& p : packets_) EXPECT_EQ(Ends(p.get()), 1u);
}

TEST_F(HrxServiceTest, AmsduFaultsEndTheSplitSafely) {
  StartWithDoubles();
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<size_t> lengths;  // of the lists indicated
  };
  // A claim beyond the frame ends the split: 400 needs 414 bytes where 56 are present. Lists
  // already built, such as the one of 26 + 40 = 66 bytes, still go up. An oversized body with a
  // consistent length is merely skipped, so the next subframe gives 26 + 50 = 76. The limit
  // follows from the header: 26 + 4,070 = 4,096, while 4,071 is one byte too long.
  const Case cases[] = {
      {"first subframe claims more than the frame", Amsdu({Subframe(kStation, kPeer, 40, true, 400)}), {}},
      {"second subframe claims more than remains",
       Amsdu({Subframe(kStation, kPeer, 40), Subframe(kStation, kPeer, 30, true, 200)}), {66}},
      {"fewer bytes left than a subframe header", Amsdu({Subframe(kStation, kPeer, 40), Bytes(9, 0)}), {66}},
      {"a body over 4,070 bytes is dropped, the next indicated",
       Amsdu({Subframe(kStation, kPeer, 4071), Subframe(kStation, kPeer, 50)}), {76}},
      {"a body of exactly 4,070 bytes fits", Amsdu({Subframe(kStation, kPeer, 4070)}), {4096}},
      {"the only subframe over 4,070 bytes: nothing indicated, the packet ended",
       Amsdu({Subframe(kStation, kPeer, 4071)}), {}},
      {"every subframe over 4,070 bytes", Amsdu({Subframe(kStation, kPeer, 4080), Subframe(kStation, kPeer, 4090)}),
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = Receives().size();
    InjectedPacket* p = Make(k.frame);
    Inject(p);
    const auto r = Receives();
    ASSERT_EQ(r.size(), before + k.lengths.size());
    for (size_t i = 0; i < k.lengths.size(); i++) EXPECT_EQ(r[before + i].data.size(), k.lengths[i]);
    // With no list indicated there is no return to wait for, so the packet must end inside the
    // call; otherwise it stays on loan until its lists come back.
    EXPECT_EQ(p->endedAtOnce, k.lengths.empty());
    Drain();
    EXPECT_EQ(Ends(p), 1u);
  }
  EXPECT_EQ(Outstanding(), 0);
}

// Subframe lists the binding cannot indicate give their blocks back (the unload's pool
// check would see a leaked block).
TEST_F(HrxServiceTest, SubframesThatCannotBeIndicatedFreeTheirBlocks) {
  StartWithDoubles();
  // A paused adapter takes no receives, so the split runs but its lists do not reach the host.
  ASSERT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
  InjectedPacket* p = Make(Amsdu({Subframe(kStation, kPeer, 100), Subframe(kStation, kPeer, 60)}));
  Inject(p);
  EXPECT_TRUE(Receives().empty());
  // Ended without a Drain: with nothing handed to NDIS, the failed indication itself has to
  // release the packet.
  EXPECT_TRUE(p->endedAtOnce);
  EXPECT_EQ(Outstanding(), 0);
}

// ---- Relay ---------------------------------------------------------------------------------

TEST_F(HrxServiceTest, AClientsFrameToAnotherClientIsRelayedAndIndicated) {
  StartWithDoubles();
  const Mac clientA{0x02, 0xA0, 0, 0, 0, 1}, clientB{0x02, 0xB0, 0, 0, 0, 2};
  const Bytes body = Llc(48);
  // A ToDS frame: Address 1 is the BSSID, Address 2 the sending client and Address 3 the client it
  // is meant for.
  const Bytes frame = Frame(kData, kToDs, kBssid, clientA, clientB, body);
  InjectedPacket* p = Make(frame, 1);
  p->info.relay = 1;
  Inject(p);
  ASSERT_EQ(Doubles::relayed.size(), 1u);
  const TxDataFrameRequest& r = Doubles::relayed[0];
  EXPECT_EQ(Mac(std::to_array(r.destination)), clientB);
  EXPECT_EQ(Mac(std::to_array(r.source)), clientA);
  EXPECT_EQ(r.flags, 0x40002u);
  EXPECT_EQ(r.apPort, 1u);
  // The relayed payload starts at the LLC header; the received 802.11 header is not part of it.
  EXPECT_EQ(Doubles::relayedBodies[0], body);
  const auto received = Receives();
  ASSERT_EQ(received.size(), 1u);
  const Bytes& d = received[0].data;
  // The mask keeps the two DS bits. The indicated copy is turned from ToDS into FromDS: the
  // destination moves to Address 1, the BSSID to Address 2 and the source to Address 3. The
  // station port's ToDS frame in the earlier test stays unchanged.
  EXPECT_EQ(d[1] & 3, kFromDs);
  EXPECT_EQ(At(d, 4), clientB);
  EXPECT_EQ(At(d, 10), kBssid);
  EXPECT_EQ(At(d, 16), clientA);
  EXPECT_EQ(received[0].vlan, 2);

  // A frame security consumes is neither relayed nor indicated.
  Doubles::refuse = true;
  InjectedPacket* q = Make(frame, 1);
  q->info.relay = 1;
  Inject(q);
  // Both counts are still those of the first frame, so the security verdict is applied before the
  // relay as well as before the indication.
  EXPECT_EQ(Doubles::relayed.size(), 1u);
  EXPECT_EQ(Receives().size(), 1u);
  EXPECT_TRUE(q->endedAtOnce);
}

// ---- Management, control and sniffer frames --------------------------------------------------

TEST_F(HrxServiceTest, ManagementFramesAreIndicatedAfterTheirNestedFlow) {
  // If the first frame were indicated before the second one's nested flow, MgmtFrameDouble would
  // record 0 and 1 instead of 0 and 0.
  StartWithDoubles(ReturnPolicy::Later);
  InjectedPacket* a = Make(Frame(kBeacon, 0, kGroup, kBssid, kBssid, Bytes(50, 3)));
  InjectedPacket* b = Make(Frame(0x50, 0, kStation, kBssid, kBssid, Bytes(50, 4)));
  Inject({a, b});
  // Both nested flows ran before either frame reached NDIS.
  EXPECT_EQ(Doubles::mgmtSeenWithReceives, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(Receives().size(), 2u);
  EXPECT_EQ(Outstanding(), 2);
  adapter_->ReturnHeld();
  Drain();
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(Ends(a), 1u);
  EXPECT_EQ(Ends(b), 1u);
}

TEST_F(HrxServiceTest, ControlSnifferAndReservedFrames) {
  StartWithDoubles();
  // Ten bytes: frame control, duration and a single address. A control frame is shorter than the
  // 24-byte data header, so it must not be measured against that.
  const Bytes ack{kAck, 0, 0, 0, 1, 2, 3, 4, 5, 6};
  InjectedPacket* control = Make(ack);
  Inject(control);
  Bytes raw(60, 0x33);
  InjectedPacket* phy = Make(raw, 0, kRxPktFlagPhyDiagnostic);
  Inject(phy);
  // One byte less than the 32-byte prefix that is written over the start of a diagnostic frame.
  InjectedPacket* shortPhy = Make(Bytes(31, 0x33), 0, kRxPktFlagPhyDiagnostic);
  Inject(shortPhy);
  // In 0x0C the two type bits, 2 and 3, are both set, which is the reserved frame type.
  InjectedPacket* reserved[2] = {Make(Bytes(30, 0x0C)), Make(Bytes(30, 0x0C))};
  Inject({reserved[0], reserved[1]});
  const auto r = Receives();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].data, ack);
  const Bytes prefix{0x08, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xAA, 3, 0, 0, 0, 0x52, 0x24};
  // The prefix replaces the first 32 bytes instead of being put in front: the frame keeps its 60
  // bytes, and byte 32 is the first original one.
  ASSERT_EQ(r[1].data.size(), raw.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), r[1].data.begin()));
  EXPECT_EQ(r[1].data[32], 0x33);
  // Too short for the prefix, or of the reserved type: ended, not indicated.
  EXPECT_TRUE(shortPhy->endedAtOnce);
  EXPECT_TRUE(reserved[0]->endedAtOnce && reserved[1]->endedAtOnce);
  Drain();
  for (InjectedPacket* p : {control, phy, shortPhy, reserved[0], reserved[1]}) EXPECT_EQ(Ends(p), 1u);
}

// After halt, frames are ended instead of indicated.
TEST_F(HrxServiceTest, ANotRunningServiceEndsWhatArrives) {
  StartWithDoubles();
  // Runs the halt event alone. Unlike the stopped-processor test, this one leaves the processor's
  // running flag untouched, so the service's own state has to turn the frames away.
  ASSERT_EQ(fpStartFlowWithEvent(c_->upperFp, HMAC_EV_HALT, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  InjectedPacket* data = Make(Frame(kData, kFromDs, kStation, kBssid, kPeer, Llc(10)));
  InjectedPacket* beacon = Make(Frame(kBeacon, 0, kGroup, kBssid, kBssid, Bytes(20, 1)));
  Inject(data);
  Inject(beacon);
  EXPECT_TRUE(Receives().empty());
  EXPECT_TRUE(data->endedAtOnce);
  EXPECT_TRUE(beacon->endedAtOnce);
}

}  // namespace
}  // namespace wlanmp6_test
