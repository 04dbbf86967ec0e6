// Station rate-scaling control: the manager's registry set-up, the parameters of a
// station, stations started and their slots sent, transmit results and block-ack reports
// taken within their lengths, the join's start rate, RXONs, the antenna OID.
#include <memory>

#include "sim/ucode/ampdu_model.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"

namespace mmactest {
namespace {

// The result table below uses this status for a completion that came without a transmit response;
// a record carrying it must leave both counts untouched.
constexpr NDIS_STATUS kAbortedNoResponse = NDIS_STATUS_REQUEST_ABORTED;  // 0xC001000C

// With no registry value set by the test, the set-up must fill thresholds, aggregation limits,
// forced masks and peer settings by itself. The session limit, track bitmap and table generation
// read 10, 0 and 1 here, but 7, 1 and 0 in the Tolvar test below, so a changed default may need a
// change in both tests.
TEST_F(StationControlTest, ManagerTakesTheRegistryDefaultsAndTheMacType) {
  StartControl(Family::CalvexA);
  const RateScalingManager& m = Lq()->rsMgr;
  EXPECT_EQ(m.owner, Lq());
  EXPECT_EQ(m.thresholds.srMinFail, 3);
  EXPECT_EQ(m.thresholds.srAllowIncrease, 70);
  EXPECT_EQ(m.thresholds.stayInColTimeOut, 5000);
  EXPECT_EQ(m.thresholds.htFlushStatsPackets, 1500);
  EXPECT_EQ(m.thresholds.htStayInColFailThresh, 400);
  EXPECT_EQ(m.thresholds.retryPerHtRate, 3);
  EXPECT_EQ(m.thresholds.aggLongLim, 4000);
  EXPECT_EQ(m.thresholds.aggregationKind, 2);
  // Without overrides each TID has the same load threshold; the registry test below shows that the
  // thresholds are set per access class, not per TID.
  for (UCHAR t : m.agg.loadThreshold) EXPECT_EQ(t, 10);
  EXPECT_EQ(m.agg.blockAckTimeout, 5000);
  EXPECT_EQ(m.agg.holdOff, 3000);
  EXPECT_EQ(m.agg.loadWindow, 1000);
  EXPECT_EQ(m.agg.sessionLimit, 10);
  EXPECT_EQ(m.stats.tableGeneration, 1);
  EXPECT_EQ(m.stats.trackBitmap, 0);
  EXPECT_EQ(m.forced.legacyRates, 0xFFFF);
  EXPECT_EQ(m.forced.htRates, 0xFFFFFFu);
  EXPECT_EQ(m.forced.controlFlags, 31);
  EXPECT_EQ(m.forced.streamMask, 0x70);
  // Only the low three bits name antennas in use. The high half of the ordinal holds the allowed
  // ones, as in 0x070001 in the antenna OID test, and must not leak into the peer settings.
  const UCHAR valid = static_cast<UCHAR>(Ordinal(MIB_VALID_ANTENNAS) & 7);
  for (const TlcPeerSettings& p : m.peers) {
    EXPECT_EQ(p.validAntennas, valid);
    EXPECT_EQ(p.fixedRate, 0u);
    EXPECT_EQ(p.fixedRateFlag, 0);
  }
}

// The registry values must be in place before StartControl, because the manager is set up from
// them while the lower MAC starts.
TEST_F(StationControlTest, ManagerTakesRegistryValues) {
  registry().SetInt("tlcFixedRate", 13);
  registry().SetInt("tlcFixedRateFlags", 0x40);
  registry().SetInt("tlcValidAntenna", 2);
  registry().SetInt("tlcTidLoadVOThreshold", 3);
  registry().SetInt("tlcTidLoadBKThreshold", 4);
  // 100000 is 0x186A0, more than 16 bits hold. Keeping only the low bits would give 0x86A0, or
  // 34464, so the 0xFFFF expected below tells a capped value from a cut one.
  registry().SetInt("tlcAddbaHisteresis", 100000);
  registry().SetInt("tlcAggSetLong", 0);
  StartControl(Family::Tolvar);
  const RateScalingManager& m = Lq()->rsMgr;
  EXPECT_EQ(m.agg.sessionLimit, 7);
  EXPECT_EQ(m.stats.trackBitmap, 1);
  EXPECT_EQ(m.stats.tableGeneration, 0);
  EXPECT_EQ(m.thresholds.aggregationKind, 1);
  // TIDs 1 and 2 are background, 6 and 7 voice.
  const UCHAR expected[8] = {10, 4, 4, 10, 10, 10, 3, 3};
  // The TID is streamed into the assertion, so a failure names the entry that differs.
  for (int tid = 0; tid < 8; tid++) EXPECT_EQ(m.agg.loadThreshold[tid], expected[tid]) << tid;
  // The hold-off is a 16-bit field: a longer registry value holds off as long as it can.
  EXPECT_EQ(m.agg.holdOff, 0xFFFF);
  EXPECT_EQ(Ordinal(tlcFixedRateFlags), 0x40u);
  for (const TlcPeerSettings& p : m.peers) {
    // The rate number goes in the low byte and the flags in the byte above it: 13 is 0x0D, and
    // 0x0D | 0x40 << 8 is 0x400D.
    EXPECT_EQ(p.fixedRate, 0x400Du);
    EXPECT_EQ(p.fixedRateFlag, 1);
    // The registry's antenna value is a mask on the adapter's own antennas and does not replace
    // them, so it can only take antennas away.
    EXPECT_EQ(p.validAntennas, Ordinal(MIB_VALID_ANTENNAS) & 2);
  }
}

// The frame limit is read at set-up: a value set past its range is capped at 64, not
// cut to its low byte.
TEST_F(StationControlTest, AggregationFrameLimitIsReadOnceAndCapped) {
  StartControl(Family::CalvexA);
  EXPECT_EQ(Lq()->rsMgr.aggFrameLimit, 31);
  // This write alone changes nothing in the manager, which holds a copy of the limit; the second
  // set-up below takes it in. 300 is 0x12C, whose low byte is 44, so the expected 64 can only come
  // from the cap.
  ASSERT_EQ(mibRegTblSetInt(Lq()->head.regIntTable, 92, 300), NDIS_STATUS_SUCCESS);
  UCHAR valid = 0;
  ASSERT_EQ(prvmLinkQualInitRSMgr(Lq(), &valid), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.aggFrameLimit, 64);
  // The station is connected after the second set-up, so that its table is built with the new
  // limit and byte 11 of the parameters shows it.
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const sim::ucode::LinkQuality* table = ModelTable(StationOf(kApAddress)->stationId);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->parameters[11], 64);
}

// The antennas handed back are the adapter's low-half mask ANDed with the registry's. An empty
// result fails the set-up, since no rate could be sent without an antenna.
TEST_F(StationControlTest, NoValidAntennaFailsTheSetUp) {
  StartControl(Family::CalvexA);
  SetOrdinal(MIB_VALID_ANTENNAS, 0x030003);
  // The adapter has antennas 3 and the registry allows 4: 3 & 4 is 0, so the set-up fails. With 6
  // further down, 3 & 6 is 2, and that is the value handed back.
  ASSERT_EQ(mibRegTblSetInt(mib()->regIntTable, kLqRegValidAntenna, 4), NDIS_STATUS_SUCCESS);
  UCHAR antennas = 0xEE;
  EXPECT_EQ(prvmLinkQualInitRSMgr(Lq(), &antennas), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(mibRegTblSetInt(mib()->regIntTable, kLqRegValidAntenna, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(prvmLinkQualInitRSMgr(Lq(), &antennas), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(antennas, 2);
}

// One station's information and what its parameters become.
struct ParamsCase {
  const char* name;
  ULONG macType;
  UCHAR ht, shortGi, greenfield, greenfieldForbidden, width;
  // With 3 and a second MCS byte the result gets stream bits 0x30. With 0 it gets only 0x10,
  // although the two- and three-stream bitmaps stay filled: the limit is carried by the stream
  // bits, not by the bitmaps.
  USHORT multiStream;
  // One byte of MCS bits for each number of streams, lowest first: 0xFFFF becomes 0xFF for one
  // stream, 0xFF for two and 0 for three.
  ULONG htMcs;
  ULONG legacy;              // the station's {OFDM, CCK, OFDM, CCK}
  // Masks the legacy rates common to both sides. In the last case 0x0F00 & 0x0015 leaves nothing,
  // so the station's own 0x0015 is used instead of an empty set.
  USHORT forcedLegacy;
  UCHAR storedFlags;         // the station's stored flags
  // In the flags 0x10 is set in each case, 40 MHz width adds 0x08 (0x18 in the MAC type 1 case)
  // and a short guard interval of 1 adds 0x01 (0x11 in the 20 MHz case). The non-HT station with
  // stored flags 0x0F only gains 0x10, whatever its HT fields say.
  UCHAR flags, flags2;
  // The low eight bits are the OFDM rates and the next four the CCK rates, so dropping CCK turns
  // 0x0FFF into 0x00FF.
  USHORT legacyBitmap;
  UCHAR siso, mimo2, mimo3;
};

// The ordinals are set once for the whole table; each case then overwrites the service's MAC type
// and forced legacy rates directly, so a new case has to give both.
TEST_F(StationControlTest, PeerControlParamsFromTheStationInformation) {
  StartControl(Family::CalvexA);
  // The adapter's side is opened wide, with HT on, all twelve legacy rates and three MCS bytes, so
  // that what narrows a result comes from the case itself.
  SetOrdinal(MIB_HT_MODE, 1);
  SetOrdinal(MIB_SUPPORTED_RATES, 0x0FFF0FFF);
  SetOrdinal(MIB_HT_SUPPORTED, 0x00FFFFFF);
  const ParamsCase cases[] = {
      {"legacy station keeps its stored flags", 2, 0, 3, 1, 0, 1, 3, 0xFFFF, 0x0FFF0000, 0xFFFF, 0x0F, 0x1F, 0, 0x0FFF,
       0, 0, 0},
      {"HT station with every option", 2, 1, 3, 1, 0, 1, 3, 0xFFFF, 0x0FFF0000, 0xFFFF, 0, 0x1F, 0x30, 0x0FFF, 0xFF,
       0xFF, 0},
      {"green field forbidden, 20 MHz", 2, 1, 1, 1, 1, 0, 3, 0xFF, 0x0FFF0000, 0xFFFF, 0, 0x11, 0x10, 0x0FFF, 0xFF, 0,
       0},
      {"single stream only", 2, 1, 0, 0, 0, 0, 0, 0xFFFFFF, 0x0FFF0000, 0xFFFF, 0, 0x10, 0x10, 0x0FFF, 0xFF, 0xFF,
       0xFF},
      {"MAC type 1 in 40 MHz sends no CCK", 1, 1, 0, 0, 0, 1, 3, 0xFF, 0x0FFF0000, 0xFFFF, 0, 0x18, 0x10, 0x00FF, 0xFF,
       0, 0},
      {"no common legacy rate: the station's own", 2, 0, 0, 0, 0, 0, 0, 0, 0x00150000, 0x0F00, 0, 0x10, 0, 0x0015, 0, 0,
       0},
  };
  for (const ParamsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lq()->macType = c.macType;
    Lq()->rsMgr.forced.legacyRates = c.forcedLegacy;
    // make_unique value-initialises the record, so a field that a case does not set is zero and
    // nothing carries over from the case before.
    auto info = std::make_unique<MmacStationInfo>();
    info->htFlag = c.ht;
    info->shortGi = c.shortGi;
    info->greenfield = c.greenfield;
    info->nonGreenfieldPresent = c.greenfieldForbidden;
    info->txWidth = c.width;
    info->ownSmPowerSave = c.multiStream;
    info->htMcs = c.htMcs;
    info->legacyRates = c.legacy;
    PeerControlParams params{};
    params.flags = c.storedFlags;
    params.flags2 = 0x71;  // stream bits rebuilt; bits 0-1 kept
    ASSERT_EQ(prvmLinkQualBuildPeerControlParams(Lq(), info.get(), &params), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(params.flags, c.flags);
    // The starting value 0x71 has stream bits 0x70 and bit 0. The old stream bits must be gone and
    // bit 0 must remain, hence the added 0x01 in each case.
    EXPECT_EQ(params.flags2, c.flags2 | 0x01);
    EXPECT_EQ(params.legacyRates, c.legacyBitmap);
    EXPECT_EQ(params.sisoMcs, c.siso);
    EXPECT_EQ(params.mimo2Mcs, c.mimo2);
    EXPECT_EQ(params.mimo3Mcs, c.mimo3);
  }
}

// The chain signals are stored as positive magnitudes and come back negated, so 60 reads as -60
// dBm. Zero means no measurement and must become -100, since 0 dBm would pass for a very strong
// signal.
TEST_F(StationControlTest, ChainRssiInDbmWithNoneAsMinus100) {
  StartControl(Family::CalvexA);
  SetOrdinal(MIB_LAST_RX_CHAIN_SIGNAL_A, 60);
  SetOrdinal(MIB_LAST_RX_CHAIN_SIGNAL_B, 0);
  SetOrdinal(MIB_LAST_RX_CHAIN_SIGNAL_C, 75);
  // Unlike the chain signals, the link RSSI is stored with its sign in an unsigned ordinal, so it
  // comes back as it is, except for zero.
  SetOrdinal(MIB_LINK_RSSI, static_cast<ULONG>(-55));
  TlcChainRssi r{};
  prvmLinkQualGetRxChainRssi(Lq(), &r);
  EXPECT_EQ(r.a, -60);
  EXPECT_EQ(r.b, -100);
  EXPECT_EQ(r.c, -75);
  EXPECT_EQ(r.link, -55);
  SetOrdinal(MIB_LINK_RSSI, 0);
  prvmLinkQualGetRxChainRssi(Lq(), &r);
  EXPECT_EQ(r.link, -100);
}

TEST_F(StationControlTest, NewStationStartsAndItsPendingSlotGoesOnce) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  TlcStationContext* ap = StationOf(kApAddress);
  ASSERT_NE(ap, nullptr);
  // Being in the station table is not enough: the context must also have left its free state,
  // which is what starting the station does.
  ASSERT_NE(ap->stationId, kTlcStationFree);
  const UCHAR id = ap->stationId;
  ASSERT_EQ(Recorded(MMAC_EV_PAN_LQ_COMMAND_SENT).size(), 1u);
  // The announcement carries the station id alone, in one byte.
  EXPECT_EQ(Recorded(MMAC_EV_PAN_LQ_COMMAND_SENT)[0], std::vector<UCHAR>{id});

  // A station update sends what the manager left in the station's slot, once.
  MarkSlot(id, 0x4103);
  // The event starts with the six address bytes, followed by the byte that picks the kind of
  // lookup; the zero fill leaves that byte 0 for the update.
  UCHAR data[kNewStationEventLength] = {};
  std::memcpy(data, kApAddress.data(), 6);
  EXPECT_EQ(Handle(mLinkQualStationUpdated, MMAC_EV_STATION_UPDATED, data, sizeof(data)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->slots[id].pending, 0);
  const sim::ucode::LinkQuality* table = ModelTable(id);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->rates[0], 0x4103u);
  // The last entry is compared as well as the first, to show that the table arrived over its whole
  // length.
  EXPECT_EQ(table->rates[15], 0x4103u);

  // A station the table does not hold fails the handler and posts nothing.
  const Mac stranger = {0x02, 0x44, 0x44, 0x44, 0x44, 0x44};
  std::memcpy(data, stranger.data(), 6);
  data[6] = 1;  // exact lookup
  EXPECT_EQ(Handle(mLinkQualNewStationAdded, MMAC_EV_NEW_STATION_ADDED, data, sizeof(data)), STATUS_UNSUCCESSFUL);
  // The one announcement is still that of the connection: neither the update nor the refused
  // station added another.
  EXPECT_EQ(Recorded(MMAC_EV_PAN_LQ_COMMAND_SENT).size(), 1u);
  // A short event is refused before anything is read.
  EXPECT_EQ(Handle(mLinkQualNewStationAdded, MMAC_EV_NEW_STATION_ADDED, data, 6), WDRV_STATUS_BAD_ARGUMENT);
}

// The new station's announcement has a number of its own: the transmit service's OID
// handler, whose data is an OID request, never gets it.
TEST_F(StationControlTest, NewStationAnnouncementReachesNoTransmitHandler) {
  StartControl(Family::CalvexA);
  // The breadcrumb must be absent beforehand; otherwise finding it after the connection would not
  // show that the connection caused it.
  ASSERT_FALSE(dbgLogHasBreadcrumb("requestOf"));
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  ASSERT_EQ(Recorded(MMAC_EV_PAN_LQ_COMMAND_SENT).size(), 1u);
  EXPECT_FALSE(dbgLogHasBreadcrumb("requestOf"));
}

// What a transmit result changes of the counts: completions since the last unassociated
// RXON and the retry-limit failures.
struct ResultCase {
  const char* name;
  NDIS_STATUS status;
  ULONG txFlags;
  USHORT frameControl;
  // The first status byte of the response. 0x83 is the long and 0x82 the short retry limit, and
  // only the long one raises longRetries.
  UCHAR statusByte;
  ULONG completions, longRetries;
};

// A completion is first sorted by whether it has a response and is meant for link quality; only
// then is it counted, and only then can its status byte count as a retry failure. The probe
// response keeps 0x83 in that byte and must still add no failure.
TEST_F(StationControlTest, TransmitResultsCountedAsTheirKindSays) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const ResultCase cases[] = {
      {"no transmit response", kAbortedNoResponse, kTxFlagAck, 0x0088, 1, 0, 0},
      {"not for link quality", 0, 0, 0x0088, 1, 0, 0},
      {"delivered", 0, kTxFlagAck, 0x0088, 0x01, 1, 0},
      {"long retry limit", STATUS_UNSUCCESSFUL, kTxFlagAck, 0x0088, 0x83, 1, 1},
      {"short retry limit", STATUS_UNSUCCESSFUL, kTxFlagAck, 0x0088, 0x82, 1, 0},
      {"another status", STATUS_UNSUCCESSFUL, kTxFlagAck, 0x0088, 0x05, 1, 0},
      {"probe response", 0, kTxFlagAck, 0x0050, 0x83, 1, 0},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counts are zeroed for each case, as the connection and earlier cases may have raised
    // them; the expected numbers are what one completion adds.
    Lq()->txCompletions = 0;
    Lq()->longRetryFailures = 0;
    Completion completion(kApAddress);
    completion.record.status = c.status;
    completion.descriptor.params.txFlags = c.txFlags;
    completion.SetFrameControl(c.frameControl);
    completion.result.firstStatus = c.statusByte;
    // A result left out of the counts is not an error, so the handler succeeds in each case.
    EXPECT_EQ(Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &completion.record, sizeof(completion.record)),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Lq()->txCompletions, c.completions);
    EXPECT_EQ(Lq()->longRetryFailures, c.longRetries);
  }
}

// Two kinds of shortness are told apart: a record cut by one byte or absent is a bad argument,
// while a full record whose descriptor is too short for a header is accepted but cannot lead to a
// station.
TEST_F(StationControlTest, ShortTransmitRecordsChangeNothing) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const UCHAR id = StationOf(kApAddress)->stationId;
  Lq()->txCompletions = 0;
  MarkSlot(id, 0x4103);
  Completion completion(kApAddress);
  for (EventHandler h : {mLinkQualEvTxComplete, mLinkQualEvAggregatedTxResponse}) {
    EXPECT_EQ(Handle(h, MMAC_EV_TX_COMPLETE, &completion.record, sizeof(completion.record) - 1),
              WDRV_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(Handle(h, MMAC_EV_TX_COMPLETE, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
  }
  // A descriptor whose command area does not hold a header is not read past it.
  completion.descriptor.commandLength = completion.descriptor.txCommandLength + 10;
  EXPECT_EQ(Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &completion.record, sizeof(completion.record)),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->txCompletions, 1u);  // counted, but its header not read
  completion.result.frameCount = 4;
  EXPECT_EQ(Handle(mLinkQualEvAggregatedTxResponse, MMAC_EV_AGGREGATED_TX_RESPONSE, &completion.record,
                   sizeof(completion.record)),
            NDIS_STATUS_SUCCESS);
  // The aggregated response has no header from which to find its station, so the station's marked
  // slot must still be waiting.
  EXPECT_EQ(Lq()->slots[id].pending, 1);
  // The connection may or may not have left a table in the model, so both are accepted; what
  // matters is that the marked rate is not in it.
  EXPECT_TRUE(!ModelTable(id) || ModelTable(id)->rates[0] != 0x4103u);
}

// A transmission of a sniffed pair: the completion counts it for the sniffer too.
TEST_F(StationControlTest, ACompletionOfASniffedPairReachesTheSniffer) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const Mac own = OwnAddress();
  // The sniffer command takes 16 bytes with the two addresses at offsets 4 and 10. Their order
  // decides the direction: our own address first makes us F, and the access point second makes it
  // S.
  std::vector<UCHAR> add(16, 0);
  add[0] = 1;
  std::memcpy(&add[4], own.data(), 6);
  std::memcpy(&add[10], kApAddress.data(), 6);
  ASSERT_EQ(Command(MMAC_CMD_SNIFFER_LINKS_ADD, add.data(), static_cast<ULONG>(add.size())), NDIS_STATUS_SUCCESS);
  Completion completion(kApAddress);
  // Address 2, the transmitter, starts at byte 10 of an 802.11 header. It is set to our own
  // address so that the frame runs from F to S of the sniffed pair.
  std::memcpy(completion.header() + 10, own.data(), 6);
  ASSERT_EQ(Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &completion.record, sizeof(completion.record)),
            NDIS_STATUS_SUCCESS);
  const SnifferLinkStatistics& s = Lq()->sniffer.records[0].stats;  // F us, S the AP
  // Apart from the transmitter address the test leaves the completion as constructed, so the
  // retries, bytes and rate expected here follow the Completion defaults and must change along
  // with them.
  EXPECT_EQ(s.framesToS, 1u);
  EXPECT_EQ(s.retriesToS, 2u);
  EXPECT_EQ(s.bytesToS, 996u);
  EXPECT_EQ(s.avgRateToS, 24u);  // MCS 3
  EXPECT_GT(s.channelTimeToS, 0u);
  EXPECT_EQ(s.qosSeen, 1u);
}

// One completion does two jobs: its result is taken for the station, and a table left pending in
// that station's slot goes to the microcode before the handler returns.
TEST_F(StationControlTest, CompletionSendsTheStationsSlotAfterTheLock) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const UCHAR id = StationOf(kApAddress)->stationId;
  MarkSlot(id, 0x4105);
  Completion completion(kApAddress);
  EXPECT_EQ(Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &completion.record, sizeof(completion.record)),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->slots[id].pending, 0);
  ASSERT_NE(ModelTable(id), nullptr);
  EXPECT_EQ(ModelTable(id)->rates[0], 0x4105u);
  // A receiver that is not in the table fails the handler and sends nothing.
  MarkSlot(id, 0x4107);
  Completion stray({0x02, 0x55, 0x55, 0x55, 0x55, 0x55});
  EXPECT_EQ(Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &stray.record, sizeof(stray.record)),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Lq()->slots[id].pending, 1);
}

// The block-ack report of the hardware layer as the upcall hands it on.
struct BaReport {
  // Lays out the report bytes the handler reads: the station id at 8, the TID at 9, the start
  // sequence control at 10 and 11, low byte first, and the bitmap from 12. A length under 13 would
  // make these writes run past the vector.
  explicit BaReport(UCHAR stationId, ULONG length = 24) : body(length, 0) {
    body[8] = stationId;
    body[9] = 5;
    body[10] = 0x00;
    body[11] = 0x01;  // start sequence control 0x0100
    body[12] = 0x0F;
    // Source 2 marks a hardware report; the test below sets 1 to show that such a record is passed
    // over.
    record.source = 2;
    record.body = body.data();
    record.bodyLength = length;
  }
  // The record points into this vector, so the report must outlive the handler call, and neither a
  // copy nor a resize may come between construction and use.
  std::vector<UCHAR> body;
  MmacBaResponseRecord record{};
};

TEST_F(StationControlTest, BlockAckReportNamesAStationOfTheTable) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const UCHAR id = StationOf(kApAddress)->stationId;
  // The same pending slot serves the whole test: it must survive each refused or ignored report
  // and be sent by the one valid report at the end.
  MarkSlot(id, 0x4109);
  struct {
    const char* name;
    UCHAR station;
    ULONG length;
    NDIS_STATUS status;
  } refused[] = {
      {"id past the table", 200, 24, STATUS_UNSUCCESSFUL},
      {"id of no station", static_cast<UCHAR>(id + 3), 24, STATUS_UNSUCCESSFUL},
      {"short report", id, 23, STATUS_UNSUCCESSFUL},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    BaReport report(c.station, c.length);
    EXPECT_EQ(Handle(mLinkQualEvBaResponse, MMAC_EV_BA_RESPONSE, &report.record, sizeof(report.record)), c.status);
    EXPECT_EQ(Lq()->slots[id].pending, 1);
  }
  BaReport own(id);
  own.record.source = 1;  // the scheduler's own number: not a report
  // A record from another source is not an error: the handler succeeds but leaves the slot alone,
  // although the body names a valid station.
  EXPECT_EQ(Handle(mLinkQualEvBaResponse, MMAC_EV_BA_RESPONSE, &own.record, sizeof(own.record)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->slots[id].pending, 1);
  EXPECT_EQ(Handle(mLinkQualEvBaResponse, MMAC_EV_BA_RESPONSE, &own.record, sizeof(own.record) - 1),
            WDRV_STATUS_BAD_ARGUMENT);
  BaReport report(id);
  EXPECT_EQ(Handle(mLinkQualEvBaResponse, MMAC_EV_BA_RESPONSE, &report.record, sizeof(report.record)),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->slots[id].pending, 0);
  EXPECT_NE(ModelTable(id), nullptr);
}

// The report as the microcode model writes it names its station by the queue's id, here
// one that is not the first of the table.
TEST_F(StationControlTest, ModelBlockAckReportReachesItsStation) {
  StartControl(Family::CalvexA);
  // The last slot belongs to the broadcast station, which the unassociated RXON below starts. It
  // gives a station with an id well away from the first, without a connection.
  const auto id = static_cast<UCHAR>(Ordinal(MIB_STATION_SLOTS) - 1);
  RxOnParams rxOn{};
  rxOn.deviceType = 3;
  rxOn.flags = 0x1;
  ASSERT_EQ(Handle(mLinkQualEvRxOnCommandSent, MMAC_EV_RXON_CMD_SENT, &rxOn, sizeof(rxOn)), NDIS_STATUS_SUCCESS);
  ASSERT_NE(StationAt(id), nullptr);
  ASSERT_EQ(StationAt(id)->stationId, id);
  MarkSlot(id, 0x4109);
  // Builds the report with the model's own writer, not by hand, so the handler's offsets are
  // checked against the layout the model uses. The packet owns the body bytes and lives until the
  // handler has returned.
  const auto report = [&](UCHAR station) {
    sim::device::RxPacket packet = sim::ucode::AmpduModel::BlockAckReport({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                                                          station, 5, 0x0100, 0x0F, 0x14, 4, 4);
    MmacBaResponseRecord record{};
    record.source = 2;
    record.body = packet.body.data();
    record.bodyLength = static_cast<ULONG>(packet.body.size());
    return Handle(mLinkQualEvBaResponse, MMAC_EV_BA_RESPONSE, &record, sizeof(record));
  };
  // Another id (no station there) leaves the slot; the queue's own sends it.
  EXPECT_EQ(report(static_cast<UCHAR>(id - 1)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Lq()->slots[id].pending, 1);
  EXPECT_EQ(report(id), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->slots[id].pending, 0);
}

// The join request holds two 16-bit fields at offsets 184 and 186. If both are zero the start rate
// is 0x26E; if either is set it is 3, which the two one-sided cases show separately.
TEST_F(StationControlTest, JoinChoosesTheStartRate) {
  StartControl(Family::CalvexA);
  struct {
    USHORT a, b;
    ULONG rate;
  } cases[] = {{0, 0, 0x26E}, {1, 0, 3}, {0, 1, 3}};
  for (const auto& c : cases) {
    std::vector<UCHAR> join(kJoinRequestLength, 0);
    std::memcpy(&join[184], &c.a, 2);
    std::memcpy(&join[186], &c.b, 2);
    OidEventRequest request{};
    request.buffer = join.data();
    request.bufferLength = kJoinRequestLength;
    request.kind = kOidKindPrivateSet;
    EXPECT_EQ(Handle(mLinkQualEvStartJoinReq, MMAC_EV_JOIN, &request, sizeof(request)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ordinal(MIB_LINK_TX_RATE), c.rate);
  }
  // A request shorter than the join's 192 bytes is not read.
  std::vector<UCHAR> shortJoin(100, 0);
  OidEventRequest request{};
  request.buffer = shortJoin.data();
  request.bufferLength = 100;
  // A value that neither branch would choose, so that an unread request shows as an unchanged
  // ordinal.
  SetOrdinal(MIB_LINK_TX_RATE, 7);
  EXPECT_EQ(Handle(mLinkQualEvStartJoinReq, MMAC_EV_JOIN, &request, sizeof(request)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ordinal(MIB_LINK_TX_RATE), 7u);
}

TEST_F(StationControlTest, UnassociatedRxonStartsTheBroadcastStation) {
  StartControl(Family::CalvexA);
  const ULONG slots = Ordinal(MIB_STATION_SLOTS);
  // A count other than zero, so that the reset by an unassociated RXON can be seen; the associated
  // one at the end must leave the same 9 in place.
  Lq()->txCompletions = 9;
  RxOnParams rxOn{};
  rxOn.deviceType = 3;
  rxOn.flags = 0x1 | 0x2;  // 2.4 GHz, CCK
  EXPECT_EQ(Handle(mLinkQualEvRxOnCommandSent, MMAC_EV_RXON_CMD_SENT, &rxOn, sizeof(rxOn)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->txCompletions, 0u);
  TlcStationContext* broadcast = StationAt(slots - 1);
  ASSERT_NE(broadcast, nullptr);
  // The broadcast station takes the highest slot, and its id equals its index in the table.
  EXPECT_EQ(broadcast->stationId, slots - 1);
  // Bit 8 is the first CCK rate, so the broadcast station of a 2.4 GHz CCK channel runs on the
  // slowest rate alone. The 5 GHz context further down gets bit 0, the first OFDM rate.
  EXPECT_EQ(broadcast->calculator.params.legacyRates, 0x0100);
  EXPECT_EQ(broadcast->calculator.params.flags2 & kPeer2RunMask, 1);
  // The second context's RXON starts its own broadcast station, one below.
  {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    // The second context's broadcast record has to be in the station table before its RXON
    // arrives, and the table may be changed only under its lock, so the test adds the record
    // itself between taking and releasing the lock.
    imibAquireTblLock(mib(), &request);
    void* record = nullptr;
    EXPECT_EQ(mibStaTblAddBcast(mib()->staTable, slots - 2, 1, &record), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &request);
  }
  RxOnParams pan = rxOn;
  pan.deviceType = 8;
  pan.flags = 0;  // 5 GHz: 6 Mbit/s
  EXPECT_EQ(Handle(mLinkQualEvRxOnCommandSent, MMAC_EV_RXON_CMD_SENT, &pan, sizeof(pan)), NDIS_STATUS_SUCCESS);
  ASSERT_NE(StationAt(slots - 2), nullptr);
  EXPECT_EQ(StationAt(slots - 2)->stationId, slots - 2);
  EXPECT_EQ(StationAt(slots - 2)->calculator.params.legacyRates, 0x0001);
  // Associated: the broadcast station stays and the count goes on.
  Lq()->txCompletions = 9;
  // Filter flag 0x20 marks the RXON as associated; otherwise it is the RXON that reset the count
  // above.
  rxOn.filterFlags = 0x20;
  EXPECT_EQ(Handle(mLinkQualEvRxOnCommandSent, MMAC_EV_RXON_CMD_SENT, &rxOn, sizeof(rxOn)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->txCompletions, 9u);
}

// The long aggregation limit of an HT RXON; a change resets the main stations (their slots
// go out), never from the second context's RXON.
TEST_F(StationControlTest, HtRxonSetsTheLongAggregationLimit) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const UCHAR id = StationOf(kApAddress)->stationId;
  SetOrdinal(MIB_AGG_TIME_LONG, 4);
  RxOnParams rxOn{};
  rxOn.flags = 0x1 | 0x04000000;  // 40 MHz mode
  rxOn.filterFlags = 0x20;
  // Device type 7 belongs to the second context, as 8 does in the test above. Its RXON still
  // changes the shared limit, but the main station's slot has to stay pending.
  rxOn.deviceType = 7;
  MarkSlot(id, 0x4103);
  EXPECT_EQ(Handle(mLinkQualEvRxOnCommandSent, MMAC_EV_RXON_CMD_SENT, &rxOn, sizeof(rxOn)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.thresholds.aggLongLim, 1600);
  EXPECT_EQ(Lq()->slots[id].pending, 1);
  // Zero selects the default limit of 4000, while the 4 used before gave 1600. The limit therefore
  // changes again, this time under the main context's device type 3, and that resets the station
  // and sends its slot.
  SetOrdinal(MIB_AGG_TIME_LONG, 0);
  rxOn.deviceType = 3;
  EXPECT_EQ(Handle(mLinkQualEvRxOnCommandSent, MMAC_EV_RXON_CMD_SENT, &rxOn, sizeof(rxOn)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.thresholds.aggLongLim, 4000);
  EXPECT_EQ(Lq()->slots[id].pending, 0);
  // Unchanged: no reset.
  MarkSlot(id, 0x4103);
  EXPECT_EQ(Handle(mLinkQualEvRxOnCommandSent, MMAC_EV_RXON_CMD_SENT, &rxOn, sizeof(rxOn)), NDIS_STATUS_SUCCESS);
  // The limit was already 4000, so the same RXON sent again must not disturb a running station.
  EXPECT_EQ(Lq()->slots[id].pending, 1);
}

struct OidCall {
  ULONG buffer[2] = {};
  // Filled with 0xEE so that a zero written by the handler can be told from a value it never
  // touched.
  ULONG written = 0xEE, needed = 0xEE;
  OidEventRequest request{};
  // The request points at this object's own buffer and counters, so an OidCall must not be copied
  // between construction and the handler call; the helpers pass it by reference. The default
  // length is one ULONG.
  OidCall(USHORT kind, ULONG value, ULONG length = 4) {
    buffer[0] = value;
    request.oid = OID_VOKRA_ALLOWED_TX_ANTENNAS;
    request.buffer = buffer;
    request.bufferLength = length;
    request.kind = kind;
    request.bytesWritten = &written;
    request.bytesNeeded = &needed;
  }
};

TEST_F(StationControlTest, AntennaOidSetsTheTransmitAntennas) {
  StartControl(Family::CalvexA);
  // The high half holds the allowed antennas (7) and the low half those in use (1). A set request
  // changes only the low half, so 0x070001 becomes 0x070003 once antennas 1 and 2 are taken.
  SetOrdinal(MIB_VALID_ANTENNAS, 0x070001);
  SetOrdinal(MIB_CHAIN_NOISE_RX_CHAINS, 3);
  Lq()->rsMgr.peers[0].validAntennas = Lq()->rsMgr.peers[1].validAntennas = 1;
  auto oid = [this](OidCall& c) {
    return Handle(mLinkQualEvOidSetTxAntennas, MMAC_EV_OID_ALLOWED_TX_ANTENNAS, &c.request, sizeof(c.request));
  };
  OidCall shortSet(kOidKindPrivateSet, 3, 3);
  EXPECT_EQ(oid(shortSet), NDIS_STATUS_INVALID_LENGTH);
  // A refused length still fills both counters, so the caller learns the size to come back with.
  EXPECT_EQ(shortSet.needed, 4u);
  EXPECT_EQ(shortSet.written, 0u);
  OidCall query(kOidKindPrivateQuery, 0);
  EXPECT_EQ(oid(query), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(query.buffer[0], 1u);
  EXPECT_EQ(query.written, 4u);
  EXPECT_EQ(query.needed, 0u);
  // 0xFF: the default antennas, here the connected chains.
  OidCall defaults(kOidKindPrivateSet, 0xFF);
  EXPECT_EQ(oid(defaults), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(nic().microcode.commands().TxAntennas());
  // The new mask has to reach three places: the microcode by command, the low half of the ordinal
  // and both peer kinds.
  EXPECT_EQ(*nic().microcode.commands().TxAntennas(), 3u);
  EXPECT_EQ(Ordinal(MIB_VALID_ANTENNAS), 0x070003u);
  EXPECT_EQ(Lq()->rsMgr.peers[0].validAntennas, 3);
  EXPECT_EQ(Lq()->rsMgr.peers[1].validAntennas, 3);
  // The allowed antennas mask the request; nothing left refuses it, and an unchanged mask
  // sends nothing.
  SetOrdinal(MIB_VALID_ANTENNAS, 0x030003);
  OidCall none(kOidKindPrivateSet, 4);
  // The allowed antennas are now 3: 4 & 3 is 0 and is refused, while 7 & 3 is 3, the mask already
  // in use, and succeeds without a change.
  EXPECT_EQ(oid(none), STATUS_UNSUCCESSFUL);
  OidCall same(kOidKindPrivateSet, 7);
  EXPECT_EQ(oid(same), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_VALID_ANTENNAS), 0x030003u);
  OidCall missing(kOidKindPrivateSet, 1);
  missing.request.bytesNeeded = nullptr;
  // Only failure is required here, not a particular status, since there is no counter to report
  // through.
  EXPECT_NE(oid(missing), NDIS_STATUS_SUCCESS);
  OidCall noBuffer(kOidKindPrivateSet, 1);
  noBuffer.request.buffer = nullptr;
  EXPECT_EQ(oid(noBuffer), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(noBuffer.needed, 4u);
  EXPECT_EQ(noBuffer.written, 0u);
}

// Tolvar takes the new antennas into the ordinal, in the low half only, but sends no antenna
// command to the microcode. The public set kind is accepted like the private one used above.
TEST_F(StationControlTest, AntennaOidOnTolvarKeepsTheCommandBack) {
  StartControl(Family::Tolvar);
  SetOrdinal(MIB_VALID_ANTENNAS, 0x070001);
  OidCall set(kOidKindPublicSet, 2);
  EXPECT_EQ(Handle(mLinkQualEvOidSetTxAntennas, MMAC_EV_OID_ALLOWED_TX_ANTENNAS, &set.request, sizeof(set.request)),
            NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(nic().microcode.commands().TxAntennas());
  EXPECT_EQ(Ordinal(MIB_VALID_ANTENNAS), 0x070002u);
}

// The connected chains are ANDed into the peers' antennas: 3 & 6 leaves 2. With chains 1 the
// result would be 2 & 1, which is 0, so the old mask stays and the peers keep an antenna to send
// on.
TEST_F(StationControlTest, AntennaStatusNarrowsButNeverEmptiesTheAntennas) {
  StartControl(Family::CalvexA);
  Lq()->rsMgr.peers[0].validAntennas = Lq()->rsMgr.peers[1].validAntennas = 3;
  SetOrdinal(MIB_CHAIN_NOISE_RX_CHAINS, 6);
  EXPECT_EQ(Handle(mLinkQualAntenaStatus, MMAC_EV_ANTENNA_STATUS, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].validAntennas, 2);
  EXPECT_EQ(Lq()->rsMgr.peers[1].validAntennas, 2);
  SetOrdinal(MIB_CHAIN_NOISE_RX_CHAINS, 1);
  EXPECT_EQ(Handle(mLinkQualAntenaStatus, MMAC_EV_ANTENNA_STATUS, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].validAntennas, 2);
}

TEST_F(StationControlTest, PowerStateNeedsFourBytes) {
  StartControl(Family::CalvexA);
  OidCall set(kOidKindPublicSet, 4, 3);
  set.request.oid = OID_PNP_SET_POWER;
  EXPECT_EQ(Handle(mLinkQualEvOidPnpSetPower, MMAC_EV_OID_PNP_SET_POWER, &set.request, sizeof(set.request)),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(set.needed, 4u);
  // The same three-byte length passes for a query: the length is checked only when a power state
  // is being set.
  OidCall query(kOidKindPublicQuery, 4, 3);
  EXPECT_EQ(Handle(mLinkQualEvOidPnpSetPower, MMAC_EV_OID_PNP_SET_POWER, &query.request, sizeof(query.request)),
            NDIS_STATUS_SUCCESS);
}

// A registry fixed rate reaches the microcode as the station's table when it is added.
TEST_F(StationControlTest, StationAddSendsTheFixedRateTable) {
  registry().SetInt("tlcFixedRate", 13);
  registry().SetInt("tlcFixedRateFlags", 0x40);  // antenna A
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const UCHAR id = StationOf(kApAddress)->stationId;
  const sim::ucode::LinkQuality* table = ModelTable(id);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->station, id);
  // With a fixed rate there is nothing to step down to, so each retry entry repeats the same rate
  // word.
  for (int i = 0; i < 15; i++) EXPECT_EQ(table->rates[i], 0x400Du) << i;
  EXPECT_EQ(table->rates[15], 0x400Du);  // 6 Mbit/s is already the slowest
  EXPECT_EQ(table->parameters[2], kAntennaA);  // single-stream antenna
  // The limit is stored low byte first: 4000 is 0x0FA0, so byte 8 is 0xA0 and byte 9 is 0x0F.
  EXPECT_EQ(table->parameters[8] | table->parameters[9] << 8, 4000);  // long aggregation limit
  EXPECT_EQ(table->parameters[10], 3);
  EXPECT_EQ(table->parameters[11], 31);  // "AggThresholdFrameLimit"
  EXPECT_EQ(Lq()->slots[id].pending, 0);
}

// Power states and wake-on-WLAN: D3 and wake-on-WLAN fix the lowest rate of the RXON's
// modulation, D0 gives back the registry's (none here) or the diagnostic one.
TEST_F(StationControlTest, PowerStatesFixAndRestoreTheRate) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const UCHAR id = StationOf(kApAddress)->stationId;
  RxOnParams rxOn{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn), NDIS_STATUS_SUCCESS);
  // The lowest rate is worked out from the RXON the connection really sent: 10 with the CCK flag
  // is 1 Mbit/s, and 13 is 6 Mbit/s OFDM for a channel without those modulation flags.
  const RateNFlags lowest = (rxOn.flags & 0x6) ? 10 | kRnfCck : 13;
  const RateNFlags expected = lowest | static_cast<ULONG>(tlcUtilGetFirstAntennaOn(Lq()->rsMgr.peers[0].validAntennas))
                                           << kRnfAntennaShift;
  // The states are the NDIS numbers, which start at 1 for D0: 2 is D1 and 4 is D3.
  auto power = [this](ULONG state) {
    OidCall set(kOidKindPublicSet, state);
    set.request.oid = OID_PNP_SET_POWER;
    return Handle(mLinkQualEvOidPnpSetPower, MMAC_EV_OID_PNP_SET_POWER, &set.request, sizeof(set.request));
  };
  EXPECT_EQ(power(4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRate, expected);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRateFlag, 1);
  EXPECT_EQ(Lq()->rsMgr.peers[1].fixedRateFlag, 0);  // no RXON of the second context
  ASSERT_NE(ModelTable(id), nullptr);
  EXPECT_EQ(ModelTable(id)->rates[0], expected);  // the station was reset onto it
  EXPECT_EQ(power(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRateFlag, 0);
  EXPECT_EQ(power(2), NDIS_STATUS_SUCCESS);  // D1: nothing
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRateFlag, 0);
  EXPECT_EQ(Handle(mLinkQualEvWowConfig, MMAC_EV_WOW_CONFIG, nullptr, 0), NDIS_STATUS_SUCCESS);
  // Wake-on-WLAN arrives without data and must reach the same lowest rate as D3, although D0 had
  // released it just before.
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRate, expected);
  // With a diagnostic rate D0 takes it for peer kind 0 and clears kind 1's.
  Lq()->rsMgr.peers[1].fixedRateFlag = 1;
  SetOrdinal(MIB_SV_FIXED_RATE, 0xFF704003);  // bits 20-23 and 31 are not a rate's
  EXPECT_EQ(power(1), NDIS_STATUS_SUCCESS);
  // Clearing bits 20 to 23 and bit 31 turns 0xFF704003 into 0x7F004003.
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRate, 0x7F004003u);
  EXPECT_EQ(Lq()->rsMgr.peers[1].fixedRateFlag, 0);
}

TEST_F(StationControlTest, D3OnTolvarLowersOnlyTheMainPeerKind) {
  StartControl(Family::Tolvar);
  RxOnParams rxOn{};
  rxOn.flags = 1;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn), NDIS_STATUS_SUCCESS);
  // The second context is given an RXON too, so a missing RXON cannot be the reason why its peer
  // kind is left alone on this family.
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_PAN_RXON_SENT, sizeof(rxOn), &rxOn), NDIS_STATUS_SUCCESS);
  OidCall set(kOidKindPublicSet, 4);
  EXPECT_EQ(Handle(mLinkQualEvOidPnpSetPower, MMAC_EV_OID_PNP_SET_POWER, &set.request, sizeof(set.request)),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRateFlag, 1);
  // The antenna bits are masked off, since this test is about the rate only; an RXON without CCK
  // flags gives 13.
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRate & kRnfRateMask, 13u);
  EXPECT_EQ(Lq()->rsMgr.peers[1].fixedRateFlag, 0);
}

TEST_F(StationControlTest, DiagnosticFixedRate) {
  StartControl(Family::CalvexA);
  SetOrdinal(MIB_SV_FIXED_RATE, 0x4003);
  EXPECT_EQ(Handle(mLinkQualQjdFixedRate, MMAC_EV_TEST_FIXED_RATE, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRate, 0x4003u);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRateFlag, 1);
  // All bits set means that no diagnostic rate is chosen, and the handler then releases the fixed
  // rate.
  SetOrdinal(MIB_SV_FIXED_RATE, 0xFFFFFFFF);
  EXPECT_EQ(Handle(mLinkQualQjdFixedRate, MMAC_EV_TEST_FIXED_RATE, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRateFlag, 0);
  // The test station takes the diagnostic rate and starts without announcing itself.
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  // Counted after the connection, which announces its own station, so that only an announcement by
  // the test station could change it.
  const size_t announced = Recorded(MMAC_EV_PAN_LQ_COMMAND_SENT).size();
  SetOrdinal(MIB_SV_FIXED_RATE, 0x4005);
  UCHAR address[6];
  std::memcpy(address, kApAddress.data(), 6);
  EXPECT_EQ(Handle(mLinkQualInitQjdSta, MMAC_EV_INIT_TEST_STA, address, sizeof(address)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.peers[0].fixedRate, 0x4005u);
  EXPECT_EQ(Recorded(MMAC_EV_PAN_LQ_COMMAND_SENT).size(), announced);
}

// A station deleted from the table gives back the block-ack session it held: the next
// station may ask again.
TEST_F(StationControlTest, ADeletedStationGivesBackItsSession) {
  StartWithBusyTid5();
  ASSERT_EQ(Recorded(MMAC_EV_HT_ADDBA).size(), 1u);
  EXPECT_EQ(Lq()->rsMgr.agg.sessionsRequested, 1);
  // The deletion needs a flow context and the station table's lock, so both are set up here; the
  // lock is released before the status is returned, whatever it is.
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              MibLockRequest request{};
              request.staTable = mib()->staTable;
              imibAquireTblLock(mib(), &request);
              const NDIS_STATUS status = mibStaTblDelete(mib()->staTable, kApAddress.data(), flow);
              imibReleaseTblLock(mib(), &request);
              return status;
            }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StationOf(kApAddress), nullptr);
  // The count must fall with the station. Otherwise each deleted station would use up one of the
  // limited sessions for good.
  EXPECT_EQ(Lq()->rsMgr.agg.sessionsRequested, 0);
}

// A busy TID of an HT station asks the scheduler for one block-ack session; the answers of
// an aggregate never do.
TEST_F(StationControlTest, BusyTidGetsOneAddba) {
  StartWithBusyTid5();
  ASSERT_EQ(Recorded(MMAC_EV_HT_ADDBA).size(), 1u);
  const std::vector<UCHAR>& addba = Recorded(MMAC_EV_HT_ADDBA)[0];
  // Twelve bytes: three 16-bit fields, low byte first, and then the peer's address at offset 6.
  ASSERT_EQ(addba.size(), 12u);
  // The layout is that of the 802.11 block-ack parameter set: the TID starts at bit 2 and the
  // buffer size at bit 6, so 5 << 2 | 64 << 6 is 0x1014.
  EXPECT_EQ(addba[0] | addba[1] << 8, 0x1000 | 5 << 2);  // TID 5, buffer size 64
  EXPECT_EQ(addba[2] | addba[3] << 8, 5000);             // "blockAckTimeout"
  EXPECT_EQ(addba[4] | addba[5] << 8, 0);
  EXPECT_TRUE(std::equal(kApAddress.begin(), kApAddress.end(), addba.begin() + 6));
  // A group frame or a non-data frame counts no load, even with a QoS-sized header of TID 5.
  TlcStationContext* ap0 = StationOf(kApAddress);
  // A copy, not a reference: ap0 points at the live context, and the values from before the two
  // frames are needed for the comparison.
  const AggTidState before = ap0->tids[5];
  Completion management(kApAddress);
  management.SetFrameControl(0x00D0);  // action, 26-byte header, TID 5
  EXPECT_EQ(Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &management.record, sizeof(management.record)),
            NDIS_STATUS_SUCCESS);
  // The lowest bit of the first octet makes this a group address. Address 3 then gets the access
  // point's address, so the frame still mentions a known station and must be left out because of
  // its receiver.
  const Mac group{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  Completion multicast(group);
  std::memcpy(multicast.header() + 16, kApAddress.data(), 6);
  // The status is left unchecked on purpose: the rule tested is that the load of TID 5 does not
  // move, whatever the handler returns.
  Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &multicast.record, sizeof(multicast.record));
  EXPECT_EQ(ap0->tids[5].loadCount, before.loadCount);
  EXPECT_EQ(ap0->tids[5].windowStart, before.windowStart);
  EXPECT_EQ(ap0->tids[5].state, before.state);
  EXPECT_EQ(Recorded(MMAC_EV_HT_ADDBA).size(), 1u);
  // Aggregated responses of another TID past its load ask for no session.
  Lq()->rsMgr.peers[0].fixedRateFlag = 0;
  Lq()->rsMgr.agg.htSettled = 1;
  // Thirty frames are the load that earned TID 5 its request, so the missing request for TID 6
  // cannot be put down to too little traffic.
  for (int i = 0; i < 30; i++) {
    Completion member(kApAddress);
    // Byte 24 is the QoS control field after a three-address header, with the TID in its low bits;
    // the record's own TID is set to match.
    member.header()[24] = 6;
    member.record.tid = 6;
    member.result.rateWord = 0x4107;
    member.result.frameCount = 2;
    ASSERT_EQ(Handle(mLinkQualEvAggregatedTxResponse, MMAC_EV_AGGREGATED_TX_RESPONSE, &member.record,
                     sizeof(member.record)),
              NDIS_STATUS_SUCCESS);
  }
  // TID 6 took the load and still asked for nothing.
  EXPECT_GT(ap0->tids[6].loadCount, 0);
  // The only request is still that of TID 5.
  EXPECT_EQ(Recorded(MMAC_EV_HT_ADDBA).size(), 1u);
}

}  // namespace
}  // namespace mmactest
