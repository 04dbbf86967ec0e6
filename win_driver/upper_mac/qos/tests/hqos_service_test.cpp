// The QoS service's record, subscriptions, connection events and station table on a
// running adapter.
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hutil.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace hqos_test {
namespace {

// One digit per DSCP value, indexed by the DSCP itself, then the method count and the methods.
// Index 46 falls in the sixth run of eight, so it holds 5; the tail "3120" reads as three methods:
// 1, 2 and 0.
constexpr char kDefaultMap[] = "00000000111111112222222233333333444444445555555566666666777777773120";

// Init, Attempt and Terminated pass a handler to Call, so a test can repeat an event on the same
// service and check the status the handler itself returned. State therefore carries over from one
// call to the next within a test.
class QosServiceTest : public QosTest {
 public:
  // Writes the registry string slot as the reader stores a value: zeros behind it.
  void SetClassMap(const std::string& text) {
    RegStrValue* slot = mibRegStrTblGet(c_->upperFp->mib->regStrTable, kRegStrQosClassMap);
    ASSERT_NE(slot, nullptr);
    // Clears the whole slot first, so that a shorter text does not leave the tail of the previous
    // one behind it. The class map cases with a cut-off method list depend on these zeros. The
    // text has to fit the slot; the longest one used here has 68 characters.
    std::memset(slot->text, 0, sizeof(slot->text));
    std::memcpy(slot->text, text.data(), text.size());
    slot->length = static_cast<ULONG>(text.size());
  }
  NDIS_STATUS Init() { return Call(hqosHandleInitEvent, HMAC_EV_INIT); }
  NDIS_STATUS Attempt(const BssDescription* d) {
    // The event carries the BSS key, not the description, so the handler has to find the network
    // by that key. A description that was never entered in the table can thus stand for an unknown
    // BSS.
    return Call(hqosHandleAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &d->key, sizeof(d->key));
  }
  NDIS_STATUS Terminated(ULONG reason) {
    return Call(hqosHandleConnectionTerminated, HMAC_EV_CONNECTION_TERMINATED, &reason, sizeof(reason));
  }
  ULONG LiveStations() {
    ULONG n = 0;
    MibStationTable* t = S()->staTable;
    // The bound is inclusive: the header at index maxRecords is read too, so the array holds
    // maxRecords + 1 entries. No lock is taken, so call this when nothing else is changing the
    // table.
    for (ULONG i = 0; i <= t->maxRecords; i++) n += t->headers[i].valid ? 1 : 0;
    return n;
  }
};

TEST_F(QosServiceTest, ReplacesThePlaceholderWithTheRegistryDefaults) {
  Begin();
  QosService* s = S();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->head.name, "HmacQosService");
  EXPECT_STREQ(s->staTable->name, "PrvQosStaTbl ");
  // The record size is a literal, so the check does not follow a changed record layout by itself;
  // both have to be updated together.
  EXPECT_EQ(s->staTable->stride, mibRecordStride(5456));
  EXPECT_EQ(s->fixedTid, kQosNoFixedTid);
  EXPECT_EQ(s->minPhyRateCheckPeriod, 5000u);
  EXPECT_EQ(s->ibssQosStyle, kIbssQosWmm);
  EXPECT_EQ(s->powerSaveAllowed, 1);
  EXPECT_EQ(s->enabledQosProtocolFlags, 1);
  // The default map: DSCP / 8, methods 1, 2, 0.
  EXPECT_EQ(s->dscpToUp[0], 0);
  EXPECT_EQ(s->dscpToUp[46], 5);
  EXPECT_EQ(s->dscpToUp[63], 7);
  ASSERT_EQ(s->classifyMethodCount, 3);
  EXPECT_EQ(s->classifyMethods[0], 1);
  EXPECT_EQ(s->classifyMethods[1], 2);
  EXPECT_EQ(s->classifyMethods[2], 0);
  EXPECT_EQ(mibRegTblGet(c_->upperFp->mib->regIntTable, kRegTGeEnableBits), 39u);
  EXPECT_EQ(mibRegTblGet(c_->upperFp->mib->regIntTable, kRegQosTimerQuantum), 128u);
  EXPECT_EQ(mibRegTblGet(c_->upperFp->mib->regIntTable, kRegApsdTriggerQueues), 15u);
  EXPECT_EQ(mibRegTblGet(c_->upperFp->mib->regIntTable, kRegTsStatisticsReport), 0u);
  // Group B with QoS on; group C waits for an attempt to connect.
  for (ULONG e : {HMAC_EV_RESET_COMPLETE, HMAC_EV_ATTEMPT_TO_CONNECT, HMAC_EV_SUSPEND, HMAC_EV_SUSPEND_LINK,
                  HMAC_EV_ENCRYPTION_READY})
    EXPECT_TRUE(Subscribed(e)) << e;
  EXPECT_FALSE(Subscribed(HMAC_EV_TX_QOS_CLASSIFICATION));
  // Drops what was recorded while the adapter came up, so that the count below covers this one
  // call.
  Seen::upper.clear();
  ASSERT_EQ(Call(hqosHandleResetComplete, HMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_SETUP_COMPLETE), 1u);
  // A handler without its event.
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return hqosHandleLinkDown(&s->head, flow, nullptr); }),
            WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(QosServiceTest, ClassMapAndFixedTidAsInitialisationReadsThem) {
  Begin();
  QosService* s = S();
  const std::string digits = std::string(kDefaultMap).substr(0, 64);
  // Digits are converted by subtracting '0', with no check on the methods. After "92" the count is
  // 9, the first method is 2, and the next character is a zero byte: 0 - 48 stored in a UCHAR is
  // 208. With "x0" the count would be 120 - 48 = 72, which is out of range and becomes 9.
  struct Case {
    std::string map;
    UCHAR count;
    std::vector<UCHAR> methods;
    UCHAR up46;
  } cases[] = {
      {kDefaultMap, 3, {1, 2, 0}, 5},
      {digits, 0, {}, 0},                                      // 64 characters: nothing read
      {digits + "2", 2, {}, 5},                                // count only
      {digits + "92", 9, {2, static_cast<UCHAR>(0 - '0')}, 5},  // the rest read from the zeros
      {digits + "x0", 9, {0, static_cast<UCHAR>(0 - '0')}, 5},  // a count out of 0-9 is 9
  };
  // The cases run in order on one service. The 64-character case follows one that left three
  // methods and priority 5 for DSCP 46, so its expected zeros also show that initialisation resets
  // the old values.
  for (const Case& c : cases) {
    SetClassMap(c.map);
    ASSERT_EQ(Init(), NDIS_STATUS_SUCCESS) << c.map;
    EXPECT_EQ(s->classifyMethodCount, c.count) << c.map;
    // Compares the listed methods, not the full count: the cases with a count of 9 list two
    // entries, and the other seven go unchecked.
    for (size_t i = 0; i < c.methods.size(); i++) EXPECT_EQ(s->classifyMethods[i], c.methods[i]) << c.map << i;
    EXPECT_EQ(s->dscpToUp[46], c.up46) << c.map;
  }
  // Values up to 17 are kept and 18 is brought down to 17. Zero stays zero, as it is a usable TID
  // and does not mean "unset".
  for (auto [value, expected] : {std::pair<ULONG, ULONG>{5, 5}, {16, 16}, {17, 17}, {18, 17}, {0, 0}}) {
    mibRegTblSetInt(c_->upperFp->mib->regIntTable, kRegFixedTid, value);
    ASSERT_EQ(Init(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s->fixedTid, expected) << value;
  }
  // RxADDBADisable sets the entries of its bits and leaves the others.
  mibRegTblSetInt(c_->upperFp->mib->regIntTable, kRegRxAddbaDisable, 0x10001);
  ASSERT_EQ(Init(), NDIS_STATUS_SUCCESS);
  // 0x10001 has bits 0 and 16 set. Entry 1 belongs to a clear bit between them and must stay 0.
  EXPECT_EQ(s->rxAddbaDisabled[0], 1u);
  EXPECT_EQ(s->rxAddbaDisabled[1], 0u);
  EXPECT_EQ(s->rxAddbaDisabled[16], 1u);
  for (auto [value, style] : {std::pair<ULONG, ULONG>{0, kIbssQosNone}, {1, kIbssQosWmm}, {2, kIbssQos80211e},
                              {3, kIbssQos80211e}}) {
    mibRegTblSetInt(c_->upperFp->mib->regIntTable, kRegIbssQosEnabled, value);
    ASSERT_EQ(Init(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s->ibssQosStyle, style) << value;
  }
}

TEST_F(QosServiceTest, QosOffHandlesOnlyInitAndReset) {
  // 38 is the default 39 with bit 0 cleared. The other bits stay as they were, so the missing
  // subscriptions come from that bit alone.
  Begin([](ConfigStore& r) { r.SetInt("TGeEnableBits", 38); });
  EXPECT_TRUE(Subscribed(HMAC_EV_RESET_COMPLETE));
  for (ULONG e : {HMAC_EV_ATTEMPT_TO_CONNECT, HMAC_EV_SUSPEND, HMAC_EV_ENCRYPTION_READY, HMAC_EV_LINK_DOWN})
    EXPECT_FALSE(Subscribed(e)) << e;
  BssDescription* d = Entry(1);
  ASSERT_NE(d, nullptr);
  // Post sends the event through the event manager, where Call would run the handler directly. The
  // attempt therefore succeeds without reaching the service, and the connection handlers stay off.
  ASSERT_EQ(Post(HMAC_EV_ATTEMPT_TO_CONNECT, &d->key, sizeof(d->key)), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Subscribed(HMAC_EV_TX_QOS_CLASSIFICATION));
  EXPECT_EQ(S()->connectionEventsEnabled, 0);
}

TEST_F(QosServiceTest, AttemptsEnableAndDisableTheConnectionHandlers) {
  Begin();
  QosService* s = S();
  BssDescription* infra = Entry(1);
  BssDescription* ibss = Entry(2, "adhoc");
  ASSERT_TRUE(infra && ibss);
  // Type 0 makes this an independent network, for which the outcome of an attempt depends on
  // ibssQosStyle.
  ibss->infrastructureType = 0;
  // Both U-APSD values start at 1, so the zeros checked after the attempt show that the handler
  // reset them.
  SetLower(MIB_APSD_ENABLED, 1);
  s->uapsdRequested = 1;
  ASSERT_EQ(Attempt(infra), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->connectionEventsEnabled, 1);
  for (ULONG e : {HMAC_EV_TX_QOS_CLASSIFICATION, HMAC_EV_LINK_DOWN, HMAC_EV_CONNECTION_TERMINATED,
                  HMAC_EV_RX_DATA_FRAME, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT, HMAC_EV_ACTION_QOS_FILL_2})
    EXPECT_TRUE(Subscribed(e)) << e;
  EXPECT_EQ(s->uapsdRequested, 0);
  EXPECT_EQ(Lower(MIB_APSD_ENABLED), 0u);
  EXPECT_EQ(s->qosRoamTriggerClear, 1);
  // An independent network with IBSS QoS keeps them; without it they go.
  ASSERT_EQ(Attempt(ibss), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Subscribed(HMAC_EV_TX_QOS_CLASSIFICATION));
  s->ibssQosStyle = kIbssQosNone;
  ASSERT_EQ(Attempt(ibss), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->connectionEventsEnabled, 0);
  EXPECT_FALSE(Subscribed(HMAC_EV_TX_QOS_CLASSIFICATION));
  EXPECT_FALSE(Subscribed(HMAC_EV_LINK_DOWN));
  // Turning the style back on must subscribe the handlers again: disabling them is not final.
  s->ibssQosStyle = kIbssQosWmm;
  ASSERT_EQ(Attempt(ibss), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Subscribed(HMAC_EV_TX_QOS_CLASSIFICATION));
  // An unknown BSS, and a key too short.
  BssDescription unknown{};
  unknown.key.bssid[5] = 0x77;
  EXPECT_EQ(Attempt(&unknown), STATUS_UNSUCCESSFUL);
  // The pointer is to a known BSS, so it is the length of 8, less than a whole key, that gets the
  // event refused.
  EXPECT_EQ(Call(hqosHandleAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &infra->key, 8), STATUS_UNSUCCESSFUL);
}

TEST_F(QosServiceTest, TerminationRestoresDefaultsAndTheFirstRoamTimeStays) {
  Begin();
  QosService* s = S();
  Associated();
  ASSERT_EQ(Terminated(11), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->qosState, kQosStateNone);
  EXPECT_EQ(Commands::Of(MMAC_CMD_QOS_DEFAULTS).size(), 1u);
  EXPECT_TRUE(Commands::Votes(MMAC_CMD_POWER_MGMT_STATE).empty());  // power save was not blocked
  // Reason 11 starts the roam clock. A second termination before the reconnect must not restart
  // it, or the time already spent roaming would be lost.
  const ULONG64 first = s->terminateTime;
  EXPECT_NE(first, 0u);
  Run(30);
  ASSERT_EQ(Terminated(11), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->terminateTime, first);
  Run(20);
  ASSERT_EQ(Call(hqosHandleEncryptionReady, HMAC_EV_ENCRYPTION_READY), NDIS_STATUS_SUCCESS);
  // 30 ms before the second termination plus 20 ms after it. A restarted clock would give 20. The
  // start time goes back to 0 once used, so the next encryption-ready event does not measure from
  // it again.
  EXPECT_EQ(s->reconnectDurationMs, 50u);
  EXPECT_EQ(s->terminateTime, 0u);
  // Another reason leaves no time to measure.
  ASSERT_EQ(Terminated(3), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Call(hqosHandleEncryptionReady, HMAC_EV_ENCRYPTION_READY), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->reconnectDurationMs, 0u);
}

TEST_F(QosServiceTest, AFullTableOfBusyRecordsRefusesAndIdleOnesArePurged) {
  Begin();
  QosService* s = S();
  std::vector<QosStationRecord*> records;
  for (UCHAR i = 1; i < 64; i++) {
    const UCHAR address[6] = {0x02, 0, 0, 0, 1, i};
    QosStationRecord* sta = nullptr;
    UCHAR isNew = 0;
    if (prvFindOrAddSta(s, s->staTable, address, &sta, &isNew) != NDIS_STATUS_SUCCESS) break;
    ASSERT_EQ(isNew, 1);
    EXPECT_EQ(std::memcmp(sta->peerAddress, address, 6), 0);
    // One waiting session makes the record busy and keeps it from being purged when the table
    // needs room. The index moves through TIDs 0 to 15, so a purge that looked at just some of
    // them would wrongly free a record.
    sta->tids[i % 16].originatorBa.state = kBaStateWaiting;
    records.push_back(sta);
  }
  ASSERT_GE(records.size(), 29u);
  const UCHAR newcomer[6] = {0x02, 0, 0, 0, 2, 1};
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  // With a busy session in every record there is nothing to purge, so the newcomer is refused and
  // the table keeps its size.
  EXPECT_EQ(prvFindOrAddSta(s, s->staTable, newcomer, &sta, &isNew), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(LiveStations(), records.size());
  // A record found again is not new; one record idle again makes room.
  const UCHAR first[6] = {0x02, 0, 0, 0, 1, 1};
  ASSERT_EQ(prvFindOrAddSta(s, s->staTable, first, &sta, &isNew), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(sta, records[0]);
  // records[3] was added with i = 4, so its waiting session is on TID 4. Once that is idle the
  // record can be purged, and the newcomer takes its room: one out, one in, and the count stays
  // the same. From here on records[3] no longer stands for its old peer.
  records[3]->tids[4].originatorBa.state = kBaStateIdle;
  ASSERT_EQ(prvFindOrAddSta(s, s->staTable, newcomer, &sta, &isNew), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(isNew, 1);
  EXPECT_EQ(LiveStations(), records.size());
  // Index 16 takes no part in idleness.
  sta->tids[16].originatorBa.state = kBaStateWaiting;
  // The newcomer's one waiting session is on index 16, which does not count, while the other
  // records are still busy on a TID from 0 to 15. Exactly one record therefore goes.
  EXPECT_EQ(prvhqosStaQosDataClean(s, s->staTable, 0), 1u);  // the newcomer
  EXPECT_EQ(LiveStations(), records.size() - 1);
}

TEST_F(QosServiceTest, TheRecordLockShutsOutTheSharedReaders) {
  Begin();
  QosService* s = S();
  MibTableLocker* locker = s->staTable->locker;
  {
    // The third argument asks for exclusive access. The lock is released at the end of the block,
    // which is why the counter is read again after the brace.
    QosLock lock(s, true, true);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(locker->exclusive, 1);
  }
  EXPECT_EQ(locker->exclusive, 0);
  {
    QosLock lock(s, true, false);
    EXPECT_EQ(locker->exclusive, 0);
  }
  // Taking the locker can raise the IRQL, so both scopes must have brought it back to where it
  // started.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(QosServiceTest, ATidCleanFindsThePeerAgainUnderTheLocker) {
  Begin();
  QosService* s = S();
  const UCHAR gone[6] = {0x02, 0, 0, 0, 3, 1};
  const UCHAR other[6] = {0x02, 0, 0, 0, 3, 2};
  Station(gone);
  // The record just made has no sessions, so it is idle and the clean removes it. The next station
  // may then be given the same place in the table.
  EXPECT_EQ(prvhqosStaQosDataClean(s, s->staTable, 0), 1u);
  QosStationRecord* sta = Station(other);
  ASSERT_NE(sta, nullptr);
  // The parameter set 3 << 2 | 2 is 14: the TID starts at bit 2, and bit 1 selects immediate block
  // ack.
  sta->tids[3].originatorBa = {kBaStateEstablished, 0, static_cast<USHORT>(3 << 2 | 2), 0, 2, {}};
  // The purged peer has no record: nothing changes, nothing goes down.
  prvTidDataClean(s, gone, 3);
  EXPECT_EQ(sta->tids[3].originatorBa.state, kBaStateEstablished);
  EXPECT_TRUE(Commands::Of(MMAC_CMD_QOS_705).empty());
  prvTidDataClean(s, other, 3);
  EXPECT_EQ(sta->tids[3].originatorBa.state, 0);
  EXPECT_EQ(Commands::Of(MMAC_CMD_QOS_705).size(), 1u);
  // The index is one past the last TID record. No expectation follows; the call has to return
  // without touching memory behind the array.
  prvTidDataClean(s, other, kQosTidRecords);  // no such TID record
}

TEST_F(QosServiceTest, AnAdHocAttemptWithoutQosGivesTheVoteBack) {
  Begin();
  QosService* s = S();
  BssDescription* ibss = Entry(2, "adhoc");
  ASSERT_NE(ibss, nullptr);
  ibss->infrastructureType = 0;
  Associated();
  Acm({});
  TxFrame f(Frame(kAp, 0x0800, Ipv4(0)), 6);
  ASSERT_EQ(Classify(f), NDIS_STATUS_SUCCESS);
  // The classified frame casts vote 0, which holds power save off. The list grows in order, so {0,
  // 1} further down means that the same vote was given back once.
  EXPECT_EQ(Commands::Votes(MMAC_CMD_POWER_MGMT_STATE), (std::vector<int>{0}));
  s->ibssQosStyle = kIbssQosNone;
  ASSERT_EQ(Attempt(ibss), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Subscribed(HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT));
  EXPECT_EQ(Commands::Votes(MMAC_CMD_POWER_MGMT_STATE), (std::vector<int>{0, 1}));
  EXPECT_EQ(s->qosTrafficActive, 0);
  EXPECT_EQ(s->powerSaveAllowed, 1);
  // The inactivity timer has to be cancelled along with its subscription; otherwise it would still
  // expire for a row that no longer has a handler.
  EXPECT_EQ(c_->upperFp->eventManager->timers[HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT]->pendingCopy, nullptr);
}

TEST_F(QosServiceTest, LinkDownTearsDownSessionsAndUplinkStreams) {
  Begin();
  QosService* s = S();
  Associated();
  QosStationRecord* sta = Station(kAp);
  ASSERT_NE(sta, nullptr);
  sta->tids[3].recipientBa = {kBaStateEstablished, 0, static_cast<USHORT>(3 << 2 | 2), 0, 1, {}};
  sta->tids[3].originatorBa = {kBaStateEstablished, 0, static_cast<USHORT>(3 << 2 | 2), 0, 2, {}};
  sta->tids[5].originatorBa.state = kBaStateWaiting;  // not established: no DELBA
  TrafficStreamRecord& up = sta->tids[9].uplinkTs;
  up.state = TS_STATE_ACTIVE;
  up.tspec[0] = 0x12;  // TSID 9, uplink
  up.tspec[1] = 0x0C;
  up.tspec[2] = 0x01;
  up.tclasCount = 2;
  // The test does not free this array. It belongs to the stream record from here on, so tearing
  // down the stream has to release it.
  up.tclas = static_cast<TclasEntry*>(OsAllocateZeroedMemory(2 * sizeof(TclasEntry)));
  sta->tids[10].downlinkTs.state = TS_STATE_ACTIVE;  // downlink: no DELTS
  // The sessions were written straight into the record, so the counter is set by hand to match the
  // two established ones. It must read 0 after the teardown.
  mibOrdTblSet(c_->upperFp->mib->ordTable, kQosOrdBlockAckSessions, 2);
  ASSERT_EQ(Call(hqosHandleLinkDown, HMAC_EV_LINK_DOWN), NDIS_STATUS_SUCCESS);
  const auto delba = Commands::Of(MMAC_CMD_QOS_705);
  ASSERT_EQ(delba.size(), 2u);
  // The DELBA parameter set is little-endian, with the TID in the top four bits: TID 3 gives
  // 0x3000. The originator's frame also has the initiator bit 0x0800, which makes it 0x3800. The
  // reason, 36, follows in both, then the peer's address.
  const Bytes recipient = {0x00, 0x30, 36, 0, kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], kAp[5], 0, 0};
  const Bytes originator = {0x00, 0x38, 36, 0, kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], kAp[5], 0, 0};
  EXPECT_EQ(delba[0].buffer, recipient);
  EXPECT_EQ(delba[1].buffer, originator);
  const auto delts = Commands::Of(MMAC_CMD_DELTS);
  ASSERT_EQ(delts.size(), 1u);
  // The first three bytes are the stream's own tspec[0] to tspec[2], which name the stream to the
  // AP; 0x12 is TSID 9 shifted left by one, with direction 0.
  EXPECT_EQ(delts[0].buffer, (Bytes{0x12, 0x0C, 0x01, 0, 36, 0}));
  EXPECT_EQ(Ord(kQosOrdBlockAckSessions), 0u);
  EXPECT_EQ(s->blockAckSessionCount, 0u);
  EXPECT_EQ(LiveStations(), 0u);
  for (UCHAR b : s->apAddress) EXPECT_EQ(b, 0);
}

TEST_F(QosServiceTest, SuspendLinkCleansOnceTheNicIsSetUp) {
  Begin();
  QosService* s = S();
  Station(kPeer);
  ASSERT_EQ(LiveStations(), 1u);
  // The clean expected below depends on a finished set-up, so this is asserted first to keep a
  // failure there from being misread.
  ASSERT_TRUE(hmacAlPtIsNicSetupComplete(c_->upperFp));
  ASSERT_EQ(Call(hqosHandleSuspendLink, HMAC_EV_SUSPEND_LINK), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(LiveStations(), 0u);
  EXPECT_EQ(Call(hqosHandleSuspend, HMAC_EV_SUSPEND), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Call(hqosHandleSuspendStreams, HMAC_EV_SUSPEND_STREAMS), NDIS_STATUS_SUCCESS);
  (void)s;
}

TEST_F(QosServiceTest, RestoreFrameBufferPutsTheSavedBodyBack) {
  Begin();
  UCHAR body[64];
  std::memset(body, 0xEE, sizeof(body));
  UCHAR saved[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  MgmtFrameDescriptor f{};
  f.fixedFields = body;
  // 40 of the 64 bytes are in use, and bodyEnd points one past the last. Restoring 10 saved bytes
  // has to move the write position back to 10 and shorten the length to match.
  f.writePosition = body + 40;
  f.fixedFieldsLength = 40;
  f.bodyEnd = body + sizeof(body);
  f.context = saved;
  f.dataLength = sizeof(saved);
  ASSERT_EQ(Call(hUtilHandleEvRestoreFrameBuffer, HMAC_EV_ACTION_QOS_FILL_2, &f, sizeof(f)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(body, saved, sizeof(saved)), 0);
  EXPECT_EQ(f.fixedFieldsLength, sizeof(saved));
  EXPECT_EQ(f.writePosition, body + sizeof(saved));
  // A saved length the body cannot hold leaves the frame as it was.
  f.dataLength = sizeof(body) + 1;
  // A position that no earlier step produced, so an unchanged value shows that the refused call
  // wrote nothing. The length asked for is 65 in a body of 64, and it has to be refused before any
  // copy, as the saved buffer holds just 10 bytes.
  f.writePosition = body + 5;
  EXPECT_EQ(Call(hUtilHandleEvRestoreFrameBuffer, HMAC_EV_ACTION_QOS_FILL_2, &f, sizeof(f)),
            WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(f.writePosition, body + 5);
  EXPECT_EQ(f.fixedFieldsLength, sizeof(saved));
}

// A request that already carries a QoS Capability element keeps that one (its QoS info
// written) and the element filed under list 46, a vendor kind, is left as it was.
TEST_F(QosServiceTest, AnAssociationRequestsQosCapabilityIsWrittenOnce) {
  Begin();
  QosService* s = S();
  s->enabledQosProtocolFlags = 3;
  // Adds the U-APSD bit to the current value, because writing it alone would switch QoS off.
  ASSERT_EQ(mibRegTblSetInt(s->regIntTable, kRegTGeEnableBits, mibRegTblGet(s->regIntTable, kRegTGeEnableBits) |
                                                                     kTGeUapsd),
            NDIS_STATUS_SUCCESS);
  BssDescription* ap = Entry(1);
  ASSERT_NE(ap, nullptr);
  ap->capability = 0x0200 | 0x0800;  // QoS, APSD
  constexpr UCHAR kIeIdQosCapability = 46;
  static UCHAR apCapability[3] = {kIeIdQosCapability, 1, 0x01};
  // Lists are indexed by element kind, not by element ID, so the ID has to go through IeKindTable
  // first.
  ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &ap->ie.lists[IeKindTable[kIeIdQosCapability]], apCapability),
            NDIS_STATUS_SUCCESS);
  MibLockRequest request{};
  request.bssTable = c_->upperFp->mib->bssTable;
  // The candidate is changed under the table lock. The request names the table, so it is filled in
  // before the lock is taken, and the same request releases it.
  imibAquireTblLock(c_->upperFp->mib, &request);
  mibBssTblSetCandidate(request.bssTable, &ap->key);
  imibReleaseTblLock(c_->upperFp->mib, &request);

  // Capability and listen interval, the frame's QoS Capability (info 0xAA), a vendor element.
  UCHAR body[64] = {0, 0, 0, 0, kIeIdQosCapability, 1, 0xAA, kIeIdVendor, 5, 0x00, 0x40, 0x96, 20, 1};
  // Copied before the fill, so the bytes can be compared afterwards: two header bytes and five of
  // payload, offsets 7 to 13.
  const Bytes vendor(body + 7, body + 14);
  MgmtFrameDescriptor f{};
  f.fixedFields = body;
  f.writePosition = body + 14;
  f.bodyEnd = body + sizeof(body);
  ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &f.ie.lists[IeKindTable[kIeIdQosCapability]], body + 4),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &f.ie.lists[kIeKindCcx20], body + 7), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              const NDIS_STATUS status = prvhqosHandleAssocReqFill(s, flow, &f, 0);
              // An unmoved write position shows that no second element was appended; 14 is 4 fixed
              // bytes, 3 of QoS Capability and 7 of the vendor element.
              EXPECT_EQ(f.writePosition, body + 14);
              EXPECT_EQ(f.ie.lists[IeKindTable[kIeIdQosCapability]].count, 1u);
              EXPECT_EQ(f.ie.lists[kIeKindCcx20].count, 1u);
              utilClearIeDesc(&f.ie);
              return status;
            }),
            NDIS_STATUS_SUCCESS);
  // Offset 4 holds the ID, 5 the length and 6 the QoS info. The old 0xAA is replaced, not merged:
  // the low four bits are one U-APSD flag per access category.
  EXPECT_EQ(body[6], 0x0F);  // U-APSD on every access category
  EXPECT_EQ(Bytes(body + 7, body + 14), vendor);
  utilClearIeDesc(&ap->ie);
}

TEST_F(QosServiceTest, CreationThatFailsHalfWayLeavesNothing) {
  Begin();
  // Each allocation is tried 7 times: 7 failures in a row after `n` good ones.
  for (uint64_t n = 0; n < 40; n++) {
    const uint64_t before = platform::PoolOutstandingBytesAllTags();
    // Seven failures use up every try of a single allocation; with fewer, a retry would succeed
    // and creation would go on. Raising n by one each round moves the failure to the next
    // allocation, until creation gets through.
    platform::PoolFailAfter(n, 7);
    // Starts as a non-null value, so a null result shows that the failing call cleared it.
    MacService* out = reinterpret_cast<MacService*>(1);
    const NDIS_STATUS status = hqosAddService(c_->upperFp, kQosServiceId, &out);
    platform::PoolClearFaults();
    if (status == NDIS_STATUS_SUCCESS) {
      ASSERT_NE(out, nullptr);
      hqosRemoveService(out);
      // Success at n = 4 or later means that the rounds with 0 to 3 good allocations all failed
      // and were checked for leftovers.
      EXPECT_GT(n, 3u);
      break;
    }
    EXPECT_EQ(out, nullptr) << n;
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), before) << n;
  }
  // The running service's own subscription of HMAC_EV_INIT is the same handler again.
}

}  // namespace
}  // namespace hqos_test
