// The transmit classification, the receive activity and the power-save vote on a running
// adapter.
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"

namespace hqos_test {
namespace {

constexpr ULONG kEapol = 0x888E;

class QosClassifyTest : public QosTest {
 public:
  // Classifies one frame; its TID when it left as a QoS frame, -1 when non-QoS.
  int TidOf(const Bytes& frame, ULONG wmm = 0, ULONG flags = 0) {
    TxFrame f(frame, wmm);
    f.info.flags = flags;
    EXPECT_EQ(Classify(f), NDIS_STATUS_SUCCESS);
    if (!f.Qos()) return -1;
    EXPECT_EQ(f.length, 26u);
    return f.Tid();
  }
  Bytes Udp4(uint8_t tos) { return Frame(kAp, 0x0800, Ipv4(tos)); }
  std::vector<int> Votes() { return Commands::Votes(MMAC_CMD_POWER_MGMT_STATE); }
};

TEST_F(QosClassifyTest, UserPriorityFromTheWmmInformationTheDscpAndEapol) {
  Begin();
  Associated();
  Acm({});
  struct Case {
    const char* name;
    Bytes frame;
    ULONG wmm;
    int tid;
  } cases[] = {
      {"WMM information 6", Udp4(0), 6, 6},
      {"WMM wins over the DSCP", Udp4(0xB8), 1, 1},
      {"IPv4 TOS 0xB8 is DSCP 46", Udp4(0xB8), 0, 5},
      {"IPv4 TOS 0x20 is DSCP 8", Udp4(0x20), 0, 1},
      {"IPv6 traffic class 0xB8", Frame(kAp, 0x86DD, Ipv6(0xB8)), 0, 5},
      {"IPv6 traffic class 0xE0", Frame(kAp, 0x86DD, Ipv6(0xE0)), 0, 7},
      {"EAPOL", Frame(kAp, kEapol, {1, 0, 0, 4, 1, 2, 3, 4}), 0, 7},
      {"ARP has no DSCP", Frame(kAp, 0x0806, Bytes(28, 0)), 0, 0},
      {"an IPv4 header cut short", Frame(kAp, 0x0800, {0x45, 0xB8, 0}), 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TidOf(c.frame, c.wmm), c.tid) << c.name;
  // A class map of 64 characters tries no method: every frame gets 0.
  S()->classifyMethodCount = 0;
  EXPECT_EQ(TidOf(Udp4(0xB8), 6), 0);
}

TEST_F(QosClassifyTest, AdmissionControlDowngrade) {
  Begin();
  Associated();
  struct Case {
    std::vector<ULONG> acm;
    ULONG wmm;
    int tid;
  } cases[] = {
      {{}, 6, 6},
      {{kAcVoice}, 6, 5},
      {{kAcVoice, kAcVideo}, 6, 0},
      {{kAcVoice, kAcVideo, kAcBestEffort}, 6, 2},
      {{kAcVoice, kAcVideo, kAcBestEffort, kAcBackground}, 6, 2},
      {{kAcVideo}, 6, 6},
      {{kAcVideo}, 4, 0},
      {{kAcBestEffort}, 3, 2},
      {{kAcBackground}, 1, 2},  // background stays background, at its own UP
  };
  for (const Case& c : cases) {
    for (AcParamRecord& r : S()->acParams) r.aciAifsn = 0;
    for (ULONG ac : c.acm) S()->acParams[ac].aciAifsn = kAcParamAcm;
    EXPECT_EQ(TidOf(Udp4(0), c.wmm), c.tid) << c.acm.size() << " " << c.wmm;
  }
  // EAPOL and a fixed TID are never downgraded.
  Acm({kAcVoice, kAcVideo, kAcBestEffort});
  EXPECT_EQ(TidOf(Frame(kAp, kEapol, Bytes(8, 0))), 7);
  S()->fixedTid = 6;
  EXPECT_EQ(TidOf(Udp4(0)), 6);
}

TEST_F(QosClassifyTest, FixedTidAndNullFrames) {
  Begin();
  Associated();
  Acm({});
  QosService* s = S();
  struct Case {
    ULONG fixedTid;
    UCHAR uapsd;
    ULONG flags;
    int tid;       // in the QoS control
    UCHAR up;      // in the descriptor
    bool activity;
  } cases[] = {
      {5, 0, 0, 5, 5, true},
      {5, 1, kTxPktFlagNullData, 6, 6, true},
      {5, 0, kTxPktFlagNullData, 5, 5, true},
      {12, 0, 0, 12, 12, false},
      {16, 0, 0, 0, 16, true},
      {17, 0, kTxPktFlagNullData, 0, 0, false},
      {17, 1, kTxPktFlagNullData, 6, 6, true},
  };
  for (const Case& c : cases) {
    s->fixedTid = c.fixedTid;
    s->uapsdRequested = c.uapsd;
    mibOrdTblSet(c_->upperFp->mib->ordTable, kQosOrdLastQosActivity, 0);
    TxFrame f(Udp4(0xE0), 7);
    f.info.flags = c.flags;
    ASSERT_EQ(Classify(f), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(f.Qos()) << c.fixedTid;
    EXPECT_EQ(f.Tid(), c.tid) << c.fixedTid;
    EXPECT_EQ(f.info.userPriority, c.up) << c.fixedTid;
    EXPECT_EQ(f.info.tsid, kQosTsidNone);
    EXPECT_EQ(Ord(kQosOrdLastQosActivity) != 0, c.activity) << c.fixedTid << " " << int(c.uapsd);
  }
}

TEST_F(QosClassifyTest, FramesThatStayNonQos) {
  Begin();
  Acm({});
  // No QoS on the connection: TSID none and UP 0, the header as it was.
  {
    TxFrame f(Udp4(0), 6);
    ASSERT_EQ(Classify(f), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(f.Qos());
    EXPECT_EQ(f.info.tsid, kQosTsidNone);
    EXPECT_EQ(f.info.userPriority, 0);
    EXPECT_EQ(f.length, 24u);
  }
  Associated();
  // The group-check marker leaves group frames alone (descriptor untouched), and only them.
  const UCHAR group[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  const UCHAR notGroup[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  struct Case {
    const UCHAR* receiver;
    ULONG mark;
    bool qos;
  } cases[] = {{kBroadcast, 1, false}, {group, 1, false}, {notGroup, 1, true},
               {kAp, 1, true},         {kBroadcast, 0, true}};
  for (const Case& c : cases) {
    TxFrame f(Frame(c.receiver, 0x0800, Ipv4(0)), 6);
    f.info.groupCheck = c.mark;
    ASSERT_EQ(Classify(f), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.Qos(), c.qos) << int(c.receiver[0]) << " " << c.mark;
    if (!c.qos) {
      EXPECT_EQ(f.info.tsid, 0x1234u);
    }
  }
  // A management frame is not touched.
  TxFrame m(Udp4(0), 6);
  m.info.headerCopy[0] = 0xD0;
  ASSERT_EQ(Classify(m), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(m.info.headerCopy[0], 0xD0);
  EXPECT_EQ(m.info.userPriority, 0x55);
}

TEST_F(QosClassifyTest, TheQosControlNeedsA24ByteHeaderAndRoomForIt) {
  Begin();
  Associated();
  Acm({});
  // A copy of another length, or without room for 26 bytes, is refused unread: the
  // descriptor keeps its words and nothing is written past the copy.
  TxFrame longer(Udp4(0), 6);
  longer.length = 30;
  EXPECT_EQ(Classify(longer), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_FALSE(longer.Qos());
  EXPECT_EQ(longer.info.userPriority, 0x55);
  EXPECT_EQ(longer.info.tsid, 0x1234u);
  TxFrame small(Udp4(0), 6);
  small.record.capacity = 25;
  small.info.headerCopy[24] = 0xAB;
  small.info.headerCopy[25] = 0xCD;
  EXPECT_EQ(Classify(small), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_FALSE(small.Qos());
  EXPECT_EQ(small.length, 24u);
  EXPECT_EQ(small.info.headerCopy[24], 0xAB);
  EXPECT_EQ(small.info.headerCopy[25], 0xCD);
  EXPECT_EQ(small.info.userPriority, 0x55);
  EXPECT_EQ(small.info.tsid, 0x1234u);
  // A copy of four bytes on its own (the receiver would lie past it; ASan sees a read).
  TxFrame shortCopy(Udp4(0), 6);
  shortCopy.info.groupCheck = 1;
  std::vector<UCHAR> four(shortCopy.info.headerCopy, shortCopy.info.headerCopy + 4);
  shortCopy.length = 4;
  shortCopy.record.headerCopy = four.data();
  shortCopy.record.capacity = 4;
  EXPECT_EQ(Classify(shortCopy), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(shortCopy.length, 4u);
  EXPECT_EQ(shortCopy.info.userPriority, 0x55);
  EXPECT_EQ(shortCopy.info.tsid, 0x1234u);
  // The QoS control keeps its upper bits.
  TxFrame bits(Udp4(0), 5);
  bits.info.headerCopy[24] = 0xF3;
  bits.info.headerCopy[25] = 0x12;
  ASSERT_EQ(Classify(bits), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bits.info.headerCopy[24], 0xF5);
  EXPECT_EQ(bits.info.headerCopy[25], 0x12);
  // A record too short is refused.
  EXPECT_EQ(Call(hqosHandleTxQosClassification, HMAC_EV_TX_QOS_CLASSIFICATION, &bits.record, 8),
            WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(QosClassifyTest, IndependentNetworksClassifyForQosPeersOnly) {
  Begin();
  Associated(0);
  Acm({});
  QosService* s = S();
  const UCHAR plain[6] = {0x02, 0, 0, 0, 0, 8};
  // The WMM peer's record is the first, at the index that lower ordinal 1384 - 1 names:
  // group frames still stay non-QoS, they have no peer of their own.
  Station(kPeer)->peerQosStyle = kPeerQosWmm;
  Station(plain)->peerQosStyle = kPeerQosNone;
  SetLower(kQosLowerBcastStationIndex, 2);
  ASSERT_EQ(mibStaTblGetByIdx(s->staTable, 1), static_cast<void*>(Station(kPeer)));
  const UCHAR unknown[6] = {0x02, 0, 0, 0, 0, 9};
  struct Case {
    const UCHAR* receiver;
    bool qos;
  } cases[] = {{kPeer, true}, {plain, false}, {unknown, false}, {kBroadcast, false}};
  for (const Case& c : cases) {
    TxFrame f(Frame(c.receiver, 0x0800, Ipv4(0)), 6);
    ASSERT_EQ(Classify(f), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.Qos(), c.qos) << int(c.receiver[5]);
    EXPECT_EQ(f.info.tsid, kQosTsidNone);
    EXPECT_EQ(f.info.userPriority, c.qos ? 6 : 0);  // 0 written before the lookup
  }
}

TEST_F(QosClassifyTest, VoiceBlocksPowerSaveUntilTenQuietSeconds) {
  Begin();
  Associated();
  Acm({});
  QosService* s = S();
  EXPECT_EQ(TidOf(Udp4(0), 6), 6);
  EXPECT_EQ(Votes(), (std::vector<int>{0}));
  EXPECT_EQ(s->qosTrafficActive, 1);
  EXPECT_EQ(s->powerSaveAllowed, 0);
  EXPECT_NE(Ord(kQosOrdLastQosActivity), 0u);
  const auto vote = Commands::Of(MMAC_CMD_POWER_MGMT_STATE).back().buffer;
  EXPECT_EQ(vote, (Bytes{0, 1, 0, 0, 2, 0, 0, 0}));
  // More voice and video re-arm the timeout and vote nothing new.
  Run(6000);
  EXPECT_EQ(TidOf(Udp4(0), 5), 5);
  EXPECT_EQ(TidOf(Udp4(0), 7), 7);
  Run(9000);
  EXPECT_EQ(Votes(), (std::vector<int>{0}));
  // Best effort does not count.
  EXPECT_EQ(TidOf(Udp4(0), 3), 3);
  Run(1100);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1}));
  EXPECT_EQ(s->qosTrafficActive, 0);
  EXPECT_EQ(s->powerSaveAllowed, 1);
  // Received voice counts too; QoS data of a stream TID does not.
  UCHAR rx[26] = {0x88, 0x02};
  rx[24] = 9;
  RxIndicateRecord r{nullptr, rx, sizeof(rx)};
  ASSERT_EQ(Call(hqosHandleRxDataFrame, HMAC_EV_RX_DATA_FRAME, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Votes().size(), 2u);
  rx[1] = 0x82;  // the order bit: not a 26-byte header
  rx[24] = 6;
  ASSERT_EQ(Call(hqosHandleRxDataFrame, HMAC_EV_RX_DATA_FRAME, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Votes().size(), 2u);
  rx[1] = 0x02;
  r.frameLength = 25;  // no room for the QoS control: not read
  ASSERT_EQ(Call(hqosHandleRxDataFrame, HMAC_EV_RX_DATA_FRAME, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Votes().size(), 2u);
  r.frameLength = sizeof(rx);
  ASSERT_EQ(Call(hqosHandleRxDataFrame, HMAC_EV_RX_DATA_FRAME, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1, 0}));
  // Termination gives power save back at once and cancels the timeout.
  ASSERT_EQ(Call(hqosHandleConnectionTerminated, HMAC_EV_CONNECTION_TERMINATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(s->qosTrafficActive, 0);
  EXPECT_EQ(Lower(MIB_QOS_POWER_SAVE_STATE), 0u);
  EXPECT_EQ(c_->upperFp->eventManager->timers[HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT]->pendingCopy, nullptr);
  Run(11000);
  EXPECT_EQ(Votes().size(), 4u);
}

// The first voice frame arms the timeout; later ones only note the time (no event copy,
// no re-arm), and the timeout, posting itself for the rest, still ends 10 s after the last.
TEST_F(QosClassifyTest, VoiceArmsOneTimeoutThatEndsTenSecondsAfterTheLastFrame) {
  Begin();
  Associated();
  Acm({});
  EXPECT_EQ(TidOf(Udp4(0), 6), 6);
  EventTimer* timer = c_->upperFp->eventManager->timers[HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT];
  const MacEvent* armed = timer->pendingCopy;
  ASSERT_NE(armed, nullptr);
  const auto allocations = [&](ULONG wmm) {
    const uint64_t before = platform::PoolAllocationCount();
    for (int i = 0; i < 50; i++) EXPECT_EQ(TidOf(Udp4(0), wmm), static_cast<int>(wmm));
    return platform::PoolAllocationCount() - before;
  };
  EXPECT_EQ(allocations(6), allocations(3));
  EXPECT_EQ(timer->pendingCopy, armed);
  for (int i = 0; i < 4; i++) {
    Run(3000);
    EXPECT_EQ(TidOf(Udp4(0), 7), 7);
  }
  Run(9900);
  EXPECT_EQ(Votes(), (std::vector<int>{0}));
  Run(200);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1}));
  EXPECT_EQ(timer->pendingCopy, nullptr);
}

TEST_F(QosClassifyTest, VoiceRacingTheTerminationLeavesATimeoutThatGivesPowerSaveBack) {
  Begin();
  Associated();
  Acm({});
  QosService* s = S();
  EXPECT_EQ(TidOf(Udp4(0), 6), 6);
  // Voice received while the termination sends its vote.
  Commands::hookOid = MMAC_CMD_POWER_MGMT_STATE;
  Commands::hook = [&] {
    UCHAR rx[26] = {0x88, 0x02};
    rx[24] = 6;
    RxIndicateRecord r{nullptr, rx, sizeof(rx)};
    ASSERT_EQ(Call(hqosHandleRxDataFrame, HMAC_EV_RX_DATA_FRAME, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  };
  ASSERT_EQ(Call(hqosHandleConnectionTerminated, HMAC_EV_CONNECTION_TERMINATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1, 0}));
  Run(10100);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(s->qosTrafficActive, 0);
  EXPECT_EQ(s->powerSaveAllowed, 1);
}

TEST_F(QosClassifyTest, TheTimeoutWaitsOutActivityWhoseReArmWasLost) {
  Begin();
  Associated();
  Acm({});
  QosService* s = S();
  EXPECT_EQ(TidOf(Udp4(0), 6), 6);
  Run(6000);
  hqosRecordQosActivity(s);  // voice whose re-arm met the expiry and was lost
  Run(4100);
  EXPECT_EQ(Votes(), (std::vector<int>{0}));
  EXPECT_EQ(s->qosTrafficActive, 1);
  Run(6000);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1}));
  EXPECT_EQ(s->qosTrafficActive, 0);
}

TEST_F(QosClassifyTest, AChangeWhileTheVoteGoesDownIsVotedAfterIt) {
  Begin();
  Associated();
  Acm({});
  QosService* s = S();
  // The activity ends while the vote that blocks power save is on its way: its flow lost
  // the swap before this one made it, so this one votes again.
  Commands::hookOid = MMAC_CMD_POWER_MGMT_STATE;
  Commands::hook = [&] { InterlockedExchange(&s->qosTrafficActive, 0); };
  EXPECT_EQ(TidOf(Udp4(0), 6), 6);
  EXPECT_EQ(Votes(), (std::vector<int>{0, 1}));
  EXPECT_EQ(s->powerSaveAllowed, 1);
}

TEST_F(QosClassifyTest, IndependentVoteWritesTheAtimStateToo) {
  Begin();
  Associated(0);
  Acm({});
  Station(kPeer)->peerQosStyle = kPeerQosWmm;
  TxFrame f(Frame(kPeer, 0x0800, Ipv4(0)), 7);
  ASSERT_EQ(Classify(f), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Commands::Votes(MMAC_CMD_IBSS_POWER_MGMT_STATE), (std::vector<int>{0}));
  EXPECT_TRUE(Votes().empty());
  EXPECT_EQ(Lower(MIB_QOS_POWER_SAVE_STATE), 1u);
  // U-APSD or an admitted stream decide the vote too.
  QosService* s = S();
  s->uapsdRequested = 1;
  ASSERT_EQ(prvhqosSendPowerMgmtOid(s), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Commands::Votes(MMAC_CMD_IBSS_POWER_MGMT_STATE), (std::vector<int>{0, 1}));
  EXPECT_EQ(Lower(MIB_QOS_POWER_SAVE_STATE), 0u);
  s->uapsdRequested = 0;
  InterlockedExchange(&s->qosTrafficActive, 0);
  s->admittedTsCount = 1;
  ASSERT_EQ(prvhqosSendPowerMgmtOid(s), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Commands::Votes(MMAC_CMD_IBSS_POWER_MGMT_STATE), (std::vector<int>{0, 1, 0}));
  s->bssType = 2;
  s->admittedTsCount = 0;
  ASSERT_EQ(prvhqosSendPowerMgmtOid(s), NDIS_STATUS_SUCCESS);  // no command for this type
  EXPECT_EQ(Commands::Votes(MMAC_CMD_IBSS_POWER_MGMT_STATE).size(), 3u);
  EXPECT_EQ(s->powerSaveAllowed, 1);
}

}  // namespace
}  // namespace hqos_test
