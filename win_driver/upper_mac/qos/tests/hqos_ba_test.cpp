// Block-ack sessions of the QoS service on a running adapter: the frames of the AP and their
// answers, the lower MAC's sessions they set up and end (its receive service and scheduler
// run below), the session count, the block-ack OIDs and the service's own originator path.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mtid_context.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace hqos_test {
namespace {

// The scheduler's TID states (TID_STATE_* of mtid_ba.h, whose registry rows share names
// with this service's).
constexpr ULONG kTidLegacy = 0;
constexpr ULONG kTidAddbaRequested = 2;
constexpr ULONG kTidHtBack = 3;
inline const UCHAR kStranger[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};
constexpr ULONG kFrameRecorder = 21;  // an upper placeholder

struct SentFrame {
  Bytes peer;
  Bytes body;
};
std::vector<SentFrame> sentFrames;

// Records each action frame the service asks for, with its body (the arena's memory is
// gone once the flow ends).
NDIS_STATUS RecordFrame(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const ActionFrameRequest*>(e->data);
  if (r && e->length >= sizeof(*r) && (r->kind & 0xFF) == 0xD0 && r->body)
    sentFrames.push_back({Bytes(r->peer, r->peer + 6), Bytes(r->body, r->body + r->bodyLength)});
  return NDIS_STATUS_SUCCESS;
}

Bytes Le16(USHORT v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Addr(const UCHAR* a) { return Bytes(a, a + 6); }
Bytes AddbaRequest(UCHAR token, USHORT parameterSet, USHORT timeout, USHORT ssc) {
  return Bytes{3, 0, token} + Le16(parameterSet) + Le16(timeout) + Le16(ssc);
}
Bytes AddbaResponse(UCHAR token, USHORT status, USHORT parameterSet, USHORT timeout) {
  return Bytes{3, 1, token} + Le16(status) + Le16(parameterSet) + Le16(timeout);
}
Bytes Delba(ULONG tid, bool initiator, USHORT reason) {
  return Bytes{3, 2} + Le16(static_cast<USHORT>(tid << 12 | (initiator ? 0x800 : 0))) + Le16(reason);
}
USHORT Ps(ULONG buffer, ULONG tid, bool amsdu = false) {
  return static_cast<USHORT>(buffer << 6 | tid << 2 | 2 | (amsdu ? 1 : 0));
}
Bytes DelbaCommand(USHORT parameterSet, USHORT reason, const UCHAR* peer) {
  return Le16(parameterSet) + Le16(reason) + Addr(peer) + Bytes{0, 0};
}

class QosBaTest : public QosTest {
 public:
  // An infrastructure association with the AP (the active BSS; its station in the lower
  // MAC's table, as the association adds it), or an independent network.
  void Up(ULONG bssType = 1) {
    Begin();
    sentFrames.clear();
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_MGMT_FRAME_CREATE, kFrameRecorder, RecordFrame);
    BssDescription* d = Entry(1);
    ASSERT_NE(d, nullptr);
    d->infrastructureType = bssType;
    d->capability = static_cast<USHORT>(1u << 9 | 1u << 15 | (bssType == 1 ? 1 : 2));
    MibLockRequest request{};
    request.bssTable = c_->upperFp->mib->bssTable;
    imibAquireTblLock(c_->upperFp->mib, &request);
    mibBssTblSetActive(request.bssTable, &d->key);
    imibReleaseTblLock(c_->upperFp->mib, &request);
    Associated(bssType);
    if (bssType == 1) {
      // The lower MAC's sent RXON names the AP, associated, as the join leaves it.
      Mib* lower = c_->lowerFp->mib;
      RxOnParams rxon{};
      mibOrdVarLenTblGetLocked(lower, MIB_VL_RXON_SENT, sizeof(rxon), &rxon);
      std::memcpy(rxon.bssid, kAp, 6);
      rxon.filterFlags |= 0x20;  // associated
      ASSERT_EQ(mibOrdVarLenTblSetLocked(lower, MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
    }
    LowerStation(kAp);
    Commands::Clear();
  }
  void LowerStation(const UCHAR* mac) {
    Mib* mib = c_->lowerFp->mib;
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "test");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    EXPECT_EQ(mibStaTblAdd(mib->staTable, mac, 0, 0, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib, &request, 1, "test");
    // Announced as the connection service does on its add-station reply, so the rate
    // scaling runs for the station.
    MibStationInit added{};
    std::memcpy(added.macAddress, mac, 6);
    EXPECT_EQ(fpStartFlowWithEvent(c_->lowerFp, MMAC_EV_NEW_STATION_ADDED, 0, &added, sizeof(added)),
              NDIS_STATUS_SUCCESS);
  }
  void* LowerField(const UCHAR* mac, ULONG field) {
    Mib* mib = c_->lowerFp->mib;
    void* record = nullptr;
    void* f = nullptr;
    if (mibStaTblGet(mib->staTable, mac, 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib->staTable, field, record, &f) != NDIS_STATUS_SUCCESS)
      return nullptr;
    return f;
  }
  // The lower MAC's sessions of the AP's TID: the receive service's reorder buffer and the
  // scheduler's TID context.
  bool LowerRecipient(ULONG tid) {
    auto* part = static_cast<StationRxPart*>(LowerField(kAp, kMmacStaFieldRx));
    return part && part->tids[tid].swpb != nullptr;
  }
  TidContext* LowerTid(ULONG tid) {
    auto* tx = static_cast<StationTxField*>(LowerField(kAp, kMmacStaFieldTx));
    return tx ? &tx->tid[tid] : nullptr;
  }

  // A block-ack frame received from `sender` (address 3 the BSSID given).
  NDIS_STATUS Receive(const Bytes& body, const UCHAR* sender = kAp, const UCHAR* bssid = kAp) {
    Bytes frame = Bytes{0xD0, 0, 0, 0} + Bytes{0x02, 0, 0, 0, 0, 0x99} + Addr(sender) + Addr(bssid) + Bytes{0, 0};
    frame = frame + body;
    HmfmRxInfo info{};
    RxActionFrameRecord record{&info, frame.data(), frame.data() + 24, static_cast<ULONG>(body.size())};
    return Call(hqosHandleActionBackReceived, HMAC_EV_RX_ACTION_BLOCK_ACK, &record, sizeof(record));
  }
  NDIS_STATUS Status(EventHandler h, ULONG event, const void* data, ULONG length) {
    StatusEventRecord r{0, const_cast<void*>(data), length};
    return Call(h, event, &r, sizeof(r));
  }
  NDIS_STATUS Oid(EventHandler h, ULONG event, ULONG oid, Bytes buffer, ULONG* needed = nullptr, USHORT kind = 2,
                  ULONG* written = nullptr, ULONG* methodRead = nullptr) {
    ULONG ignored = 0;
    OidEventRequest r{};
    r.oid = oid;
    r.buffer = buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.outputLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = written ? written : &ignored;
    r.methodBytesRead = methodRead;
    r.bytesNeeded = needed;
    r.kind = kind;
    return Call(h, event, &r, sizeof(r));
  }
  // The lower MAC's scheduler asks for an HT session of the TID with the AP.
  void LowerWantsSession(ULONG tid) {
    UCHAR d[12] = {};
    d[0] = static_cast<UCHAR>(tid << 2);
    std::memcpy(d + 6, kAp, 6);
    ASSERT_EQ(fpStartFlowWithEvent(c_->lowerFp, MMAC_EV_HT_ADDBA, 0, d, sizeof(d)), NDIS_STATUS_SUCCESS);
  }
  // The recipient session the AP asks for, accepted.
  void AcceptedFromAp(ULONG tid) {
    ASSERT_EQ(Receive(AddbaRequest(4, Ps(64, tid), 0, 0x100)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(LowerRecipient(tid));
  }
  // The originator session the lower MAC asked for, answered by the AP.
  void EstablishedWithAp(ULONG tid) {
    sentFrames.clear();
    LowerWantsSession(tid);
    ASSERT_EQ(sentFrames.size(), 1u);
    const UCHAR token = sentFrames[0].body[2];
    ASSERT_EQ(Receive(AddbaResponse(token, 0, Ps(64, tid), 0)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(LowerTid(tid)->state, kTidHtBack);
  }
  ULONG Count() { return Ord(kQosOrdBlockAckSessions); }
  const BlockAckSessionRecord& Recipient(ULONG tid) { return Station(kAp)->tids[tid].recipientBa; }
  const BlockAckSessionRecord& Originator(ULONG tid) { return Station(kAp)->tids[tid].originatorBa; }
};

TEST_F(QosBaTest, TheApsRequestIsAnsweredWithThisStationsBufferAndTimeout) {
  Up();
  // Buffer 32 and A-MSDU asked for: the session takes 64 and the answer clears A-MSDU; a
  // timeout of 0 becomes RxBlockAckTimeout in both.
  struct Case {
    ULONG tid;
    USHORT timeout;
    USHORT granted;
  } cases[] = {{0, 0, 5000}, {3, 100, 100}};
  for (const Case& c : cases) {
    Commands::Clear();
    sentFrames.clear();
    const NDIS_STATUS status = Receive(AddbaRequest(9, Ps(32, c.tid, true), c.timeout, 0x1230));
    // Link quality takes the rate scaling's report for the AP.
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << c.tid;
    const auto down = Commands::Of(MMAC_CMD_ADDBA_REQUEST);
    ASSERT_EQ(down.size(), 1u) << c.tid;
    EXPECT_EQ(down[0].buffer, Le16(Ps(64, c.tid, true)) + Le16(c.granted) + Le16(0x1230) + Addr(kAp)) << c.tid;
    ASSERT_EQ(sentFrames.size(), 1u);
    EXPECT_EQ(sentFrames[0].peer, Addr(kAp));
    EXPECT_EQ(sentFrames[0].body, AddbaResponse(9, 0, Ps(64, c.tid), c.granted)) << c.tid;
    const auto remote = Commands::Of(OID_ZWLAN_MMAC_REMOTE_BA);
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].buffer, (Bytes{uint8_t(c.tid), 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(LowerRecipient(c.tid)) << c.tid;
    EXPECT_EQ(Recipient(c.tid).state, kBaStateEstablished);
  }
  EXPECT_EQ(Count(), 2u);
  EXPECT_EQ(S()->blockAckSessionCount, 2u);
  // The lower MAC refuses a second session of a TID: declined, the count stays.
  sentFrames.clear();
  Receive(AddbaRequest(10, Ps(32, 3), 0, 0));
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, AddbaResponse(10, 37, Ps(32, 3), 5000));
  EXPECT_EQ(Count(), 2u);
}

TEST_F(QosBaTest, ARefusedTidIsDeclinedWithNothingDownAndStillReported) {
  Up();
  S()->rxAddbaDisabled[2] = 1;  // as OID_ZWLAN_RX_BACK_DISABLED or RxADDBADisable sets it
  ASSERT_EQ(Receive(AddbaRequest(7, Ps(32, 2, true), 0, 0x50)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Commands::Of(MMAC_CMD_ADDBA_REQUEST).empty());
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, AddbaResponse(7, 37, Ps(32, 2), 0));
  const auto remote = Commands::Of(OID_ZWLAN_MMAC_REMOTE_BA);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].buffer, (Bytes{2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Count(), 0u);
  EXPECT_FALSE(LowerRecipient(2));
}

TEST_F(QosBaTest, ShortBodiesAndOtherSendersChangeNothing) {
  Up();
  AcceptedFromAp(5);
  Commands::Clear();
  sentFrames.clear();
  const Bytes request = AddbaRequest(1, Ps(64, 6), 0, 0);
  const Bytes response = AddbaResponse(1, 0, Ps(64, 6), 0);
  const Bytes delba = Delba(5, true, 37);
  struct Case {
    Bytes body;
    const UCHAR* sender;
    const UCHAR* bssid;
  } cases[] = {
      {Bytes(request.begin(), request.begin() + 8), kAp, kAp},
      {Bytes(response.begin(), response.begin() + 8), kAp, kAp},
      {Bytes(delba.begin(), delba.begin() + 5), kAp, kAp},
      {Bytes{3}, kAp, kAp},
      {Bytes{}, kAp, kAp},
      {Bytes{3, 3, 0, 0, 0, 0, 0, 0, 0}, kAp, kAp},  // no such action
      {Bytes{1, 2, 0, 0, 0, 0}, kAp, kAp},           // another category
      {request, kStranger, kAp},
      {delba, kStranger, kAp},
      {response, kStranger, kStranger},
  };
  for (const Case& c : cases) {
    const ULONG64 crumbs = dbgLogTotalBreadcrumbs();
    EXPECT_EQ(Receive(c.body, c.sender, c.bssid), STATUS_UNSUCCESSFUL) << c.body.size();
    EXPECT_GT(dbgLogTotalBreadcrumbs(), crumbs);
  }
  EXPECT_TRUE(Commands::seen.empty());
  EXPECT_TRUE(sentFrames.empty());
  EXPECT_EQ(Count(), 1u);
  EXPECT_TRUE(LowerRecipient(5));
}

TEST_F(QosBaTest, ASessionIsOnlyTakenWhereItsRecordIsKept) {
  Up();
  // A table full of busy records: the AP's request is declined, nothing goes down.
  for (UCHAR i = 1; i < 64; i++) {
    const UCHAR address[6] = {0x02, 0, 0, 0, 1, i};
    QosStationRecord* sta = nullptr;
    UCHAR isNew = 0;
    if (prvFindOrAddSta(S(), S()->staTable, address, &sta, &isNew) != NDIS_STATUS_SUCCESS) break;
    sta->tids[0].originatorBa.state = kBaStateWaiting;
  }
  Receive(AddbaRequest(3, Ps(64, 1), 0, 0));
  EXPECT_TRUE(Commands::Of(MMAC_CMD_ADDBA_REQUEST).empty());
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, AddbaResponse(3, 37, Ps(64, 1), 5000));
  EXPECT_EQ(Count(), 0u);
  prvhqosStaQosDataClean(S(), S()->staTable, 1);
  // A session the lower MAC lost without a word (its station record went) is replaced by
  // the next one of the TID, not counted twice.
  AcceptedFromAp(1);
  Mib* mib = c_->lowerFp->mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "test");
  ASSERT_EQ(mibStaTblDelete(mib->staTable, kAp), NDIS_STATUS_SUCCESS);
  imibReleaseTblLock(mib, &request, 1, "test");
  LowerStation(kAp);
  AcceptedFromAp(1);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(QosBaTest, InAnIndependentNetworkItsMembersAreHeard) {
  Up(kBssInfraIndependent);
  LowerStation(kPeer);
  // A member: address 3 the IBSS's BSSID. Link quality's remote-session report looks for
  // the associated peer of the sent RXON, which an independent network has not: its
  // refusal is the handler's status.
  EXPECT_EQ(Receive(AddbaRequest(1, Ps(64, 1), 0, 0), kPeer, kAp), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Commands::Of(MMAC_CMD_ADDBA_REQUEST).size(), 1u);
  EXPECT_EQ(Count(), 1u);
  // Another network's station, and a group sender, are not.
  Commands::Clear();
  EXPECT_EQ(Receive(AddbaRequest(1, Ps(64, 2), 0, 0), kPeer, kStranger), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Receive(AddbaRequest(1, Ps(64, 2), 0, 0), kBroadcast, kAp), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Commands::seen.empty());
}

TEST_F(QosBaTest, TheApsDelbaEndsTheRecipientSessionAndTheCountStopsAtZero) {
  Up();
  AcceptedFromAp(0);
  ASSERT_EQ(Count(), 1u);
  Commands::Clear();
  EXPECT_EQ(Receive(Delba(0, true, 37)), NDIS_STATUS_SUCCESS);
  const auto down = Commands::Of(MMAC_CMD_RECIPIENT_DELBA);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].buffer, DelbaCommand(0x0800, 37, kAp));
  const auto remote = Commands::Of(OID_ZWLAN_MMAC_REMOTE_BA);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].buffer, (Bytes{0, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_FALSE(LowerRecipient(0));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Recipient(0).state, kBaStateIdle);
  // Again: the lower MAC has no session, the count stays 0.
  Receive(Delba(0, true, 37));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(S()->blockAckSessionCount, 0u);
}

TEST_F(QosBaTest, TheLowerMacsRequestGoesOutAndTheApsAnswersReachTheScheduler) {
  Up();
  LowerWantsSession(6);
  ASSERT_EQ(sentFrames.size(), 1u);
  TidContext* c = LowerTid(6);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->state, kTidAddbaRequested);
  // The event's policy, TID, starting sequence and dialog token; blockAckTimeout.
  EXPECT_EQ(sentFrames[0].peer, Addr(kAp));
  EXPECT_EQ(sentFrames[0].body, AddbaRequest(c->dialogToken, 6 << 2 | 2, 5000, c->sequenceControl));
  ASSERT_EQ(Receive(AddbaResponse(c->dialogToken, 0, Ps(64, 6), 0)), NDIS_STATUS_SUCCESS);
  const auto down = Commands::Of(MMAC_CMD_ADDBA_RESPONSE);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].buffer, Le16(0) + Le16(Ps(64, 6)) + Le16(0) + Bytes{c->dialogToken} + Addr(kAp) + Bytes{0});
  EXPECT_EQ(c->state, kTidHtBack);
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(Originator(6).state, kBaStateLowerMac);
  EXPECT_TRUE(Commands::Of(OID_ZWLAN_MMAC_REMOTE_BA).empty());
  // The AP, recipient, ends it: the scheduler ends its session and reports it, and the
  // count follows.
  Commands::Clear();
  Receive(Delba(6, false, 38));
  const auto ended = Commands::Of(MMAC_CMD_RECIPIENT_DELBA_RECEIVED);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].buffer, DelbaCommand(6 << 12, 38, kAp));
  EXPECT_EQ(c->state, kTidLegacy);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Originator(6).state, kBaStateIdle);
  // A refused answer (status 37) goes down and counts nothing; an answer the scheduler has
  // no request for is answered with DELBA 37.
  sentFrames.clear();
  LowerWantsSession(6);
  ASSERT_EQ(sentFrames.size(), 1u);
  ASSERT_EQ(Receive(AddbaResponse(c->dialogToken, 37, Ps(64, 6), 0)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(), 0u);
  sentFrames.clear();
  Receive(AddbaResponse(static_cast<UCHAR>(c->dialogToken + 1), 0, Ps(64, 6), 0));
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, Delba(6, true, 37));
  EXPECT_EQ(Count(), 0u);
}

TEST_F(QosBaTest, ALowerDelbaWithTheSendFlagLowersTheCountOnceTheFrameWentOut) {
  Up();
  AcceptedFromAp(4);
  // The receive service's inactivity time-out: this station ends the session it received.
  QosDelbaEventRecord r{static_cast<USHORT>(4 << 12), 39, {}, 0, 1, 1};
  std::memcpy(r.peer, kAp, 6);
  sentFrames.clear();
  ASSERT_EQ(Status(hqosHandleEvtDelba, HMAC_EV_DELBA, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, Delba(4, false, 39));
  EXPECT_EQ(Count(), 1u);
  EXPECT_TRUE(LowerRecipient(4));
  // Sent frames: a DELTS and a DLS teardown (action 2 of categories 1 and 2) touch nothing;
  // the DELBA ends the session in the lower MAC and the count falls.
  const auto sent = [&](const Bytes& body) {
    Bytes m(sizeof(TxMgmtCompleteRecord), 0);
    TxMgmtCompleteRecord head{0xD0, 1, {}, 0};
    std::memcpy(head.receiver, kAp, 6);
    std::memcpy(m.data(), &head, sizeof(head));
    m = m + body;
    return Call(hqosHandleMgmtCompleteEvent, HMAC_EV_TX_MGMT_COMPLETE, m.data(), static_cast<ULONG>(m.size()));
  };
  Commands::Clear();
  sent(Bytes{1, 2, 0, 0x40, 0, 37, 0});
  sent(Bytes{2, 2, 0, 0x40, 0, 37, 0});
  EXPECT_TRUE(Commands::seen.empty());
  EXPECT_EQ(Count(), 1u);
  ASSERT_EQ(sent(Delba(4, false, 39)), NDIS_STATUS_SUCCESS);
  const auto down = Commands::Of(OID_ZWLAN_RECIPIENT_DELBA_REQ);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].buffer, DelbaCommand(4 << 12, 39, kAp));
  EXPECT_FALSE(LowerRecipient(4));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Recipient(4).state, kBaStateIdle);
  // A count flag at 0 is refused.
  EXPECT_EQ(Status(hqosHandleEvtDelba, HMAC_EV_DELBA, &r, sizeof(r)), NDIS_STATUS_SUCCESS);  // send: no count now
  r.delbaParamSet |= 0x0800;
  EXPECT_EQ(Status(hqosHandleEvtDelba, HMAC_EV_DELBA, &r, sizeof(r)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Status(hqosHandleEvtDelba, HMAC_EV_DELBA, &r, 12), STATUS_UNSUCCESSFUL);  // short
}

TEST_F(QosBaTest, LinkDownLeavesNoSessionInTheLowerMac) {
  Up();
  AcceptedFromAp(1);
  EstablishedWithAp(6);
  ASSERT_EQ(Count(), 2u);
  Commands::Clear();
  ASSERT_EQ(Call(hqosHandleLinkDown, HMAC_EV_LINK_DOWN), NDIS_STATUS_SUCCESS);
  // The recipient half: MMAC_CMD_QOS_705 (refused), then the receive service's command.
  const auto delba = Commands::Of(MMAC_CMD_QOS_705);
  ASSERT_EQ(delba.size(), 1u);
  EXPECT_EQ(delba[0].buffer, DelbaCommand(1 << 12, 36, kAp));
  const auto recipient = Commands::Of(MMAC_CMD_RECIPIENT_DELBA);
  ASSERT_EQ(recipient.size(), 1u);
  EXPECT_EQ(recipient[0].buffer, DelbaCommand(1 << 12, 36, kAp));
  // The originator half: the scheduler's session ends as after the AP's DELBA.
  const auto originator = Commands::Of(MMAC_CMD_RECIPIENT_DELBA_RECEIVED);
  ASSERT_EQ(originator.size(), 1u);
  EXPECT_EQ(originator[0].buffer, DelbaCommand(6 << 12, 36, kAp));
  EXPECT_FALSE(LowerRecipient(1));
  EXPECT_EQ(LowerTid(6)->state, kTidLegacy);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(S()->blockAckSessionCount, 0u);
}

// An established originator session whose end the lower MAC reports with its count flag
// (its scheduler held it) leaves the count once, at link down and at the AP's DELBA alike.
class QosBaEndTest : public QosBaTest {
 public:
  void EndSchedulersSession(bool linkDown) {
    Up();
    AcceptedFromAp(1);
    EstablishedWithAp(6);
    ASSERT_EQ(Count(), 2u);
    Station(kAp)->tids[6].originatorBa.state = kBaStateEstablished;
    Commands::Clear();
    if (linkDown)
      ASSERT_EQ(Call(hqosHandleLinkDown, HMAC_EV_LINK_DOWN), NDIS_STATUS_SUCCESS);
    else
      Receive(Delba(6, false, 37));
    EXPECT_EQ(Commands::Of(MMAC_CMD_RECIPIENT_DELBA_RECEIVED).size(), 1u);
    EXPECT_EQ(LowerTid(6)->state, kTidLegacy);
    EXPECT_EQ(Count(), linkDown ? 0u : 1u);
    EXPECT_EQ(S()->blockAckSessionCount, Count());
  }
};
TEST_F(QosBaEndTest, AtLinkDownAnOriginatorSessionLeavesTheCountOnce) { EndSchedulersSession(true); }
TEST_F(QosBaEndTest, AtTheApsDelbaAnOriginatorSessionLeavesTheCountOnce) { EndSchedulersSession(false); }

TEST_F(QosBaTest, TheOidsGoDownOrSendAsAsked) {
  Up();
  // Link quality aggregates on its own by default and refuses these: its status is the OID's.
  const Bytes addba = Le16(Ps(64, 2)) + Le16(0) + Le16(0) + Addr(kAp);
  EXPECT_EQ(Oid(hqosHandleEvtOidHTAddba, HMAC_EV_OID_HT_ADDBA, OID_ZWLAN_HT_ADDBA, addba), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Commands::Of(OID_ZWLAN_MMAC_ADDBA).size(), 1u);
  EXPECT_EQ(Commands::Of(OID_ZWLAN_MMAC_ADDBA)[0].buffer, addba);
  const Bytes initiator = Le16(2 << 12 | 0x800) + Le16(37) + Addr(kAp);
  EXPECT_EQ(Oid(hqosHandleEvtInitiatorDelbaReqOid, HMAC_EV_OID_INITIATOR_DELBA_REQ, OID_ZWLAN_INITIATOR_DELBA_REQ,
                initiator + Bytes{0, 0}),
            STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Commands::Of(OID_ZWLAN_MMAC_INITIATOR_DELBA).size(), 1u);
  EXPECT_EQ(Commands::Of(OID_ZWLAN_MMAC_INITIATOR_DELBA)[0].buffer, (initiator + Bytes{0, 0}));
  EXPECT_TRUE(sentFrames.empty());
  EXPECT_EQ(Oid(hqosHandleEvtInitiatorDelbaReqOid, HMAC_EV_OID_INITIATOR_DELBA_REQ, OID_ZWLAN_INITIATOR_DELBA_REQ,
                initiator + Bytes{1, 0}),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, Delba(2, true, 37));
  // The recipient's request sends nothing while no session is counted.
  sentFrames.clear();
  const Bytes recipient = Le16(4 << 12) + Le16(37) + Addr(kAp);
  EXPECT_EQ(Oid(hqosHandleEvtOidRecipientDelbaReq, HMAC_EV_OID_RECIPIENT_DELBA_REQ, OID_ZWLAN_RECIPIENT_DELBA_REQ,
                recipient),
            NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(sentFrames.empty());
  AcceptedFromAp(4);
  sentFrames.clear();
  EXPECT_EQ(Oid(hqosHandleEvtOidRecipientDelbaReq, HMAC_EV_OID_RECIPIENT_DELBA_REQ, OID_ZWLAN_RECIPIENT_DELBA_REQ,
                recipient),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, Delba(4, false, 37));
  // Short buffers: the bytes needed.
  struct Short {
    EventHandler h;
    ULONG event;
    ULONG needed;
  } shorts[] = {{hqosHandleEvtOidHTAddba, HMAC_EV_OID_HT_ADDBA, 12},
                {hqosHandleEvtInitiatorDelbaReqOid, HMAC_EV_OID_INITIATOR_DELBA_REQ, 12},
                {hqosHandleEvtOidRecipientDelbaReq, HMAC_EV_OID_RECIPIENT_DELBA_REQ, 10},
                {hqosHandleEvtOidAddba, HMAC_EV_OID_ADDBA, 12},
                {hqosHandleEvtOidDelba, HMAC_EV_OID_DELBA, 10}};
  Commands::Clear();
  for (const Short& c : shorts) {
    ULONG needed = 0;
    EXPECT_EQ(Oid(c.h, c.event, 0, Bytes(c.needed - 1, 0), &needed), NDIS_STATUS_INVALID_LENGTH) << c.event;
    EXPECT_EQ(needed, c.needed) << c.event;
  }
  EXPECT_TRUE(Commands::seen.empty());
}

// A method reports its bytes read apart from its output; a query of these set-only OIDs
// is refused and does nothing.
TEST_F(QosBaTest, TheOidsCountAMethodsBytesAndRefuseAQuery) {
  Up();
  AcceptedFromAp(4);
  const Bytes addba = Le16(Ps(64, 2)) + Le16(0) + Le16(0) + Addr(kAp);
  const Bytes initiator = Le16(2 << 12 | 0x800) + Le16(37) + Addr(kAp) + Bytes{1, 0};
  const Bytes recipient = Le16(4 << 12) + Le16(37) + Addr(kAp);
  struct Case {
    EventHandler h;
    ULONG event;
    ULONG oid;
    Bytes buffer;
    NDIS_STATUS done;  // the status of the method
  } cases[] = {
      // Link quality's automatic aggregation refuses the manual request.
      {hqosHandleEvtOidHTAddba, HMAC_EV_OID_HT_ADDBA, OID_ZWLAN_HT_ADDBA, addba, STATUS_UNSUCCESSFUL},
      {hqosHandleEvtInitiatorDelbaReqOid, HMAC_EV_OID_INITIATOR_DELBA_REQ, OID_ZWLAN_INITIATOR_DELBA_REQ, initiator,
       NDIS_STATUS_SUCCESS},
      {hqosHandleEvtOidRecipientDelbaReq, HMAC_EV_OID_RECIPIENT_DELBA_REQ, OID_ZWLAN_RECIPIENT_DELBA_REQ, recipient,
       NDIS_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    for (USHORT query : {kOidKindPrivateQuery, kOidKindPublicQuery}) {
      Commands::Clear();
      sentFrames.clear();
      ULONG written = 99;
      EXPECT_EQ(Oid(c.h, c.event, c.oid, c.buffer, nullptr, query, &written), STATUS_UNSUCCESSFUL) << c.oid;
      EXPECT_EQ(written, 0u) << c.oid;
      EXPECT_TRUE(Commands::seen.empty()) << c.oid;
      EXPECT_TRUE(sentFrames.empty()) << c.oid;
    }
    EXPECT_EQ(Count(), 1u);
    for (USHORT method : {kOidKindPrivateMethod, kOidKindPublicMethod}) {
      ULONG written = 99;
      ULONG read = 0;
      EXPECT_EQ(Oid(c.h, c.event, c.oid, c.buffer, nullptr, method, &written, &read), c.done) << c.oid;
      EXPECT_EQ(written, 0u) << c.oid;
      EXPECT_EQ(read, c.buffer.size()) << c.oid;
    }
  }
}

TEST_F(QosBaTest, TheOwnOriginatorPathEndsEveryAcceptedAnswerInDelba37) {
  Up();
  QosAddbaCommand request{Ps(0, 3), 0, 0, {}};
  std::memcpy(request.peer, kAp, 6);
  ASSERT_EQ(Status(hqosHandleEvtAddba, HMAC_EV_ADDBA, &request, sizeof(request)), NDIS_STATUS_SUCCESS);
  // The query of the starting sequence has no lower handler; the request goes out with
  // the record's (0) and the first token, and waits ⌈1024 / 128⌉ ticks.
  const auto query = Commands::Of(MMAC_CMD_QOS_704);
  EXPECT_TRUE(query.empty());  // a query: not a set
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, AddbaRequest(1, 3 << 2 | 2, 5000, 0));
  EXPECT_EQ(Originator(3).state, kBaStateWaiting);
  EXPECT_EQ(Originator(3).timeoutTicks, 8u);
  EXPECT_EQ(S()->qosTimerInUse, 1);
  // A second request while waiting sends nothing.
  sentFrames.clear();
  Status(hqosHandleEvtAddba, HMAC_EV_ADDBA, &request, sizeof(request));
  EXPECT_TRUE(sentFrames.empty());
  // Another token is ignored; the answer is accepted, MMAC_CMD_QOS_704 refused: DELBA 37.
  EXPECT_EQ(Receive(AddbaResponse(2, 0, Ps(64, 3), 0)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Originator(3).state, kBaStateWaiting);
  EXPECT_EQ(Receive(AddbaResponse(1, 0, Ps(64, 3), 0)), NDIS_STATUS_NOT_SUPPORTED);
  ASSERT_EQ(Commands::Of(MMAC_CMD_QOS_704).size(), 1u);
  EXPECT_EQ(Commands::Of(MMAC_CMD_QOS_704)[0].buffer, Le16(Ps(64, 3)) + Le16(0) + Le16(0) + Addr(kAp));
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, Delba(3, true, 37));
  EXPECT_EQ(Originator(3).state, kBaStateIdle);
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE(Commands::Of(MMAC_CMD_ADDBA_RESPONSE).empty());
  // Without block-ack support in the BSS the path refuses.
  S()->qosTimerInUse = 0;
  mibRegTblSetInt(c_->upperFp->mib->regIntTable, kRegTGeEnableBits, 1);
  EXPECT_EQ(Status(hqosHandleEvtAddba, HMAC_EV_ADDBA, &request, sizeof(request)), STATUS_UNSUCCESSFUL);
}

TEST_F(QosBaTest, AnUnansweredOwnRequestEndsInDelba39AfterEightTicks) {
  Up();
  QosAddbaCommand request{Ps(0, 5), 0, 0, {}};
  std::memcpy(request.peer, kAp, 6);
  ASSERT_EQ(Status(hqosHandleEvtAddba, HMAC_EV_ADDBA, &request, sizeof(request)),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Originator(5).timeoutTicks, 8u);
  sentFrames.clear();
  Run(8 * 125 - 1);  // a tick is 128 TU: 125 ms
  EXPECT_TRUE(sentFrames.empty());
  EXPECT_EQ(Originator(5).state, kBaStateWaiting);
  Run(2);
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].body, Delba(5, true, 39));
  EXPECT_EQ(Originator(5).state, kBaStateIdle);
}

}  // namespace
}  // namespace hqos_test
