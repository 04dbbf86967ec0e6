// The rate-scaling manager's SV OIDs, the block-ack OIDs and the scheduler's session
// results, on CalvexA associated with an HT WMM access point.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace mmactest {
namespace {

// An OID request over a buffer of `length` bytes filled with 0xCC.
struct Request {
  std::vector<UCHAR> buffer;
  // Both counts start at 0xEE, so a test can tell a handler that left them alone from one that
  // stored a value, 0 included.
  ULONG written = 0xEE, needed = 0xEE;
  OidEventRequest request{};
  // The request points into this object: at its buffer and at its two counts. A copy of a Request
  // still carries the source's pointers, so code that copies one has to aim all three at the copy
  // before it sends it.
  Request(ULONG oid, USHORT kind, size_t length) : buffer(length, 0xCC) {
    request.oid = oid;
    request.buffer = buffer.data();
    request.bufferLength = static_cast<ULONG>(length);
    request.kind = kind;
    request.bytesWritten = &written;
    request.bytesNeeded = &needed;
  }
  // Views the buffer as a T without checking its size, so the length given to the constructor must
  // cover T.
  template <typename T>
  T* As() {
    return reinterpret_cast<T*>(buffer.data());
  }
};

// No record in the station table has this address until a test adds one with AddRecord.
constexpr Mac kStranger = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x99};

class DiagTest : public StationControlTest {
 protected:
  // The event's data is the OidEventRequest alone; the caller's buffer is reached through the
  // pointer inside it, which is why the size passed is that of the record.
  NDIS_STATUS Sv(Request& r) { return Handle(mLinkQualSvSettings, 323, &r.request, sizeof(r.request)); }
  NDIS_STATUS Run(EventHandler h, ULONG event, Request& r) { return Handle(h, event, &r.request, sizeof(r.request)); }
  // The handler with the pool refusing a new chunk and the flow's arena spent, or left
  // with `keep` to `keep` + 7 bytes a take can still have.
  NDIS_STATUS Starved(EventHandler h, ULONG event, Request& r, ULONG keep = 0) {
    MacService* service = &Lq()->head;
    return InFlow([&](FlowContext* flow) {
      // Pool failures come first: with the pool still giving, the loop below would go on getting
      // new chunks for the arena and would not end.
      platform::PoolFailAllocations(UINT64_MAX);
      while (fmaAllocate(flow->arena, 4096)) {
      }
      // Halving the size fills the remainder that larger takes could not use. Unless a take fails
      // earlier, the last pass, at size 8, stops once freeBytes is below keep + 16: below 16 for a
      // keep of 0, below 32 for a keep of 16.
      for (ULONG size = 2048; size >= 8; size /= 2)
        while (flow->arena->freeBytes >= size + keep + 8 && fmaAllocate(flow->arena, size)) {
        }
      // The handler is called directly inside this flow, since the drained arena belongs to this
      // flow and another one would have its own memory.
      MacEvent e{event, 0, &r.request, sizeof(r.request), nullptr};
      const NDIS_STATUS status = h(service, flow, &e);
      // The faults are cleared before returning, so that the rest of the test can allocate again;
      // the status is already held by then.
      platform::PoolClearFaults();
      return status;
    });
  }
  // Plays the scheduler's report of a session result. The code is passed on unmapped, so a test
  // can send values outside the known ones.
  NDIS_STATUS BaStatus(const Mac& peer, ULONG tid, ULONG code) {
    BaStatusRecord r{};
    std::memcpy(r.peer, peer.data(), 6);
    r.tid = tid;
    r.code = code;
    return Handle(mLinkQualEvBAStatus, MMAC_EV_BA_STATUS, &r, sizeof(r));
  }
  // Builds a block-ack request with the TID from bit 2 of the first word, so TID 3 gives 0x0C, and
  // the peer's address at offset 6. Bytes 2 to 5 keep the 0xCC fill, which shows whether the
  // handler supplies its own values there. Below 12 bytes the address is left out, as copying it
  // would run past the buffer.
  Request Addba(UCHAR tid, const Mac& peer = kApAddress, size_t length = 12) {
    Request r(OID_ZWLAN_MMAC_ADDBA, kOidKindPrivateSet, length);
    r.buffer[0] = static_cast<UCHAR>(tid << 2);
    r.buffer[1] = 0;
    if (length >= 12) std::memcpy(r.buffer.data() + 6, peer.data(), 6);
    return r;
  }
  // Builds a teardown request with the TID in the top four bits of the first little-endian word:
  // TID 6 puts 0x60 in byte 1, making 0x6000. The address sits at offset 4, not 6 as in Addba, and
  // bytes 2 and 3, where the reason goes, keep the 0xCC fill.
  Request Delba(UCHAR tid, const Mac& peer = kApAddress, size_t length = 10) {
    Request r(OID_ZWLAN_MMAC_INITIATOR_DELBA, kOidKindPrivateSet, length);
    r.buffer[0] = 0;
    r.buffer[1] = static_cast<UCHAR>(tid << 4);
    if (length >= 10) std::memcpy(r.buffer.data() + 4, peer.data(), 6);
    return r;
  }
  // Counts the bits set in the table's liveSlots. maxRecords is itself taken as a valid index,
  // hence the <=. A record put in by AddRecord counts too, although its rate scaling has not
  // started.
  ULONG StartedStations() {
    ULONG n = 0;
    for (ULONG i = 0; i <= mib()->staTable->maxRecords; i++)
      if ((mib()->staTable->liveSlots >> i) & 1) n++;
    return n;
  }
  // A running total since the simulated card came up, so tests take it before and after a step and
  // compare the two.
  size_t CommandsTaken() { return nic().microcode.commands().CommandsTaken(); }
  // A station record added to the table without the new-station event.
  NDIS_STATUS AddRecord(const Mac& address) {
    return InFlow([&](FlowContext*) {
      MibLockRequest request{};
      request.staTable = mib()->staTable;
      // The table is changed under its lock, and the same request record has to be handed back to
      // release it.
      imibAquireTblLock(mib(), &request);
      UCHAR isNew = 0, index = 0;
      void* record = nullptr;
      const NDIS_STATUS status = mibStaTblAdd(mib()->staTable, address.data(), 0, 0, &isNew, &record, &index);
      imibReleaseTblLock(mib(), &request);
      return status;
    });
  }
};

TEST_F(DiagTest, SvRequestsAreCheckedBeforeTheirWork) {
  StartWithBusyTid5();
  // The sizes are the exact lengths of the answers. The history's 1028 is a 4-byte count followed
  // by 32 station entries of 32 bytes.
  const struct {
    ULONG oid;
    ULONG size;
  } records[] = {{OID_SV_TLC_THRESHOLDS, 24}, {OID_SV_TLC_PARAMETERS, 140}, {OID_SV_OID_BA_HISTORY, 1028},
                 {OID_SV_LINK_QUAL_CMD, 532}};
  for (const auto& c : records) {
    SCOPED_TRACE(c.oid);
    // One byte too few: the handler must report the full size in needed and leave written at its
    // 0xEE.
    Request shortQuery(c.oid, kOidKindPrivateQuery, c.size - 1);
    EXPECT_EQ(Sv(shortQuery), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortQuery.needed, c.size);
    EXPECT_EQ(shortQuery.written, 0xEEu);
    Request query(c.oid, kOidKindPrivateQuery, c.size);
    EXPECT_EQ(Sv(query), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query.written, c.size);
  }
  // The two readouts cannot be set; another OID or a missing count is refused.
  for (ULONG oid : {OID_SV_OID_BA_HISTORY, OID_SV_LINK_QUAL_CMD}) {
    // 1028 bytes is enough for either readout, so the refusal comes from the kind of request and
    // not from its length.
    Request set(oid, kOidKindPrivateSet, 1028);
    EXPECT_EQ(Sv(set), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(set.written, 0xEEu);
  }
  Request other(OID_SV_TLC_THRESHOLDS + 0x100, kOidKindPrivateQuery, 1028);
  EXPECT_EQ(Sv(other), STATUS_UNSUCCESSFUL);
  Request noCount(OID_SV_TLC_THRESHOLDS, kOidKindPrivateQuery, 24);
  noCount.request.bytesWritten = nullptr;
  EXPECT_EQ(Sv(noCount), STATUS_UNSUCCESSFUL);
}

TEST_F(DiagTest, ThresholdsResetEveryStationOnlyWhenOneChanged) {
  StartWithBusyTid5();
  Request query(OID_SV_TLC_THRESHOLDS, kOidKindPrivateQuery, 24);
  ASSERT_EQ(Sv(query), NDIS_STATUS_SUCCESS);
  // Copied by value, because the set further down changes the manager's own thresholds.
  const TlcThresholds before = Lq()->rsMgr.thresholds;
  const auto* q = query.As<SvTlcThresholdsRecord>();
  EXPECT_EQ(q->srMinFail, before.srMinFail);
  EXPECT_EQ(q->srMinPass, before.srMinPass);
  EXPECT_EQ(q->htSrNoDecrease, before.htSrNoDecrease);
  EXPECT_EQ(q->legacySrNoDecrease, before.legacySrNoDecrease);
  EXPECT_EQ(q->srForceDecrease, before.srForceDecrease);
  EXPECT_EQ(q->srAllowIncrease, before.srAllowIncrease);

  // The same values: no station is reset, no command goes.
  Request same(OID_SV_TLC_THRESHOLDS, kOidKindPrivateSet, 24);
  std::memcpy(same.buffer.data(), query.buffer.data(), 24);
  size_t taken = CommandsTaken();
  EXPECT_EQ(Sv(same), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(same.written, 24u);
  EXPECT_EQ(CommandsTaken(), taken);

  // One byte changed (only the low byte of each word counts): every started station is
  // reset and its command reaches the microcode.
  Request changed = same;
  // The copy still points at the buffer and counts of the request it was copied from, so without
  // these three assignments the unchanged values would be sent again.
  changed.request.buffer = changed.buffer.data();
  changed.request.bytesWritten = &changed.written;
  changed.request.bytesNeeded = &changed.needed;
  // The high bytes 0xAB must be dropped. If srMinPass was 5, the word sent is 0xAB06 and the value
  // stored is 6; the cast also makes 255 wrap to 0.
  changed.As<SvTlcThresholdsRecord>()->srMinPass = 0xAB00u | static_cast<UCHAR>(before.srMinPass + 1);
  // Marks left over from start-up are cleared, so that they cannot disturb the exact count of
  // commands taken below.
  for (ULONG i = 0; i < 32; i++) Lq()->slots[i].pending = 0;
  taken = CommandsTaken();
  EXPECT_EQ(Sv(changed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.thresholds.srMinPass, static_cast<UCHAR>(before.srMinPass + 1));
  EXPECT_EQ(Lq()->rsMgr.thresholds.srMinFail, before.srMinFail);
  // One command for each live record, the broadcast station's included.
  EXPECT_EQ(CommandsTaken() - taken, StartedStations());
  // Reads the table the simulated microcode now holds, which shows that the command arrived with
  // the station's own rates and was not merely sent.
  const sim::ucode::LinkQuality* model = ModelTable(StationOf(kApAddress)->stationId);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->rates[0], StationOf(kApAddress)->table.rates[0]);
}

TEST_F(DiagTest, ParametersSetAndReadBack) {
  StartWithBusyTid5();
  // Remembered so that the set below, which sends 0 antennas, can be shown to keep them.
  const UCHAR antennas = Lq()->rsMgr.peers[0].validAntennas;
  Request query(OID_SV_TLC_PARAMETERS, kOidKindPrivateQuery, 140);
  ASSERT_EQ(Sv(query), NDIS_STATUS_SUCCESS);
  const auto* q = query.As<SvTlcParametersRecord>();
  EXPECT_EQ(q->validAntennas, antennas);
  EXPECT_EQ(q->fixedRateCode, 7u);  // the registry's MCS 7 on antenna A
  // The middle part holds the rate word from bit 8 up, so 0x41 with code 7 stands for 0x4107.
  EXPECT_EQ(q->fixedRateMiddle, 0x41u);
  EXPECT_EQ(q->firstRateCode, 7u);
  // Offsets outside the record's fields are answered as zeros, never the caller's bytes.
  EXPECT_EQ(q->reserved76, 0u);
  EXPECT_EQ(q->reserved92, 0u);
  EXPECT_EQ(q->reserved106[0], 0);
  EXPECT_EQ(q->reserved106[33], 0);

  Request set(OID_SV_TLC_PARAMETERS, kOidKindPrivateSet, 140);
  // The set starts from the values just read, so the fields not assigned below go back as they
  // were.
  std::memcpy(set.buffer.data(), query.buffer.data(), 140);
  auto* p = set.As<SvTlcParametersRecord>();
  p->validAntennas = 0;  // keeps them
  p->aggShortLim = 50;   // raised to 100
  p->aggLongLim = 3000;
  // Read together with aggregationKind below: a 1 here selects kind 2, the one that uses the long
  // limit.
  p->longAggregation = 1;
  // 0x102 is stored as 2, since the high byte is dropped.
  p->retryPerRate = 0x102;  // low byte
  p->autoAggregation = 0;
  for (UCHAR i = 0; i < 8; i++) p->loadThreshold[i] = static_cast<UCHAR>(10 + i);
  // Two bits, one for each channel width: 3 turns on both the 20 MHz and the 40 MHz short guard
  // interval flags checked below.
  p->shortGi = 3;
  p->greenField = 1;
  p->wide40MHz = 0;
  p->streamMask = 1;
  p->fixedRateCode = 0;  // no fixed rate
  p->fixedRateMiddle = 0;
  p->fixedRateHigh = 0;
  // The record's sense is the opposite of the manager's field: 1 here must give 0 in
  // noBaCountedAsOne, and 0 in lostBaPolicy as well.
  p->baNotCountedAsOne = 1;
  const size_t taken = CommandsTaken();
  ASSERT_EQ(Sv(set), NDIS_STATUS_SUCCESS);
  // A reference and not a copy, so the checks after the second set at the end of the test see the
  // values of that set.
  const RateScalingManager& m = Lq()->rsMgr;
  EXPECT_EQ(m.thresholds.aggShortLim, 100);
  EXPECT_EQ(m.thresholds.aggLongLim, 3000);
  EXPECT_EQ(m.thresholds.aggregationKind, 2);
  EXPECT_EQ(m.thresholds.retryPerRate, 2);
  EXPECT_EQ(m.thresholds.noBaCountedAsOne, 0);
  EXPECT_EQ(m.stats.lostBaPolicy, 0);
  EXPECT_EQ(m.agg.autoAggregation, 0);
  EXPECT_EQ(m.agg.loadThreshold[7], 17);
  EXPECT_EQ(m.forced.controlFlags, kPeerShortGi20 | kPeerShortGi40 | kPeerGreenField);
  EXPECT_EQ(m.forced.streamMask, kPeer2Siso);
  for (const TlcPeerSettings& peer : m.peers) {
    EXPECT_EQ(peer.validAntennas, antennas);
    EXPECT_EQ(peer.fixedRateFlag, 0);
  }
  // The fixed rate went: the stations were reset onto their own tables and told.
  EXPECT_GE(CommandsTaken() - taken, 1u);
  // Shows that the setting went beyond the manager's forced flags into the parameters the
  // station's calculator works from.
  EXPECT_EQ(StationOf(kApAddress)->calculator.params.flags2 & kPeer2StreamMask, kPeer2Siso);

  // The read back must give the record's own encoding again, for example longAggregation 1 from
  // kind 2, and 100 for the aggShortLim that was sent as 50.
  Request back(OID_SV_TLC_PARAMETERS, kOidKindPrivateQuery, 140);
  ASSERT_EQ(Sv(back), NDIS_STATUS_SUCCESS);
  const auto* b = back.As<SvTlcParametersRecord>();
  EXPECT_EQ(b->aggShortLim, 100u);
  EXPECT_EQ(b->longAggregation, 1u);
  EXPECT_EQ(b->shortGi, 3u);
  EXPECT_EQ(b->greenField, 1u);
  EXPECT_EQ(b->streamMask, 1u);
  EXPECT_EQ(b->baNotCountedAsOne, 1u);
  EXPECT_EQ(b->loadThreshold[0], 10);

  // A fixed rate word spread over three offsets, set on both peer kinds.
  p->fixedRateCode = 0x0D;
  p->fixedRateMiddle = 0x0040;  // antenna A
  p->fixedRateHigh = 0;
  ASSERT_EQ(Sv(set), NDIS_STATUS_SUCCESS);
  for (const TlcPeerSettings& peer : m.peers) {
    EXPECT_EQ(peer.fixedRate, 0x400Du);
    EXPECT_EQ(peer.fixedRateFlag, 1);
  }
}

TEST_F(DiagTest, BlockAckHistoryOfEveryStationInTableOrder) {
  StartWithBusyTid5();
  TlcStationContext* ap = StationOf(kApAddress);
  // The counters are written straight into the station, each with a different value, so that a
  // swapped field or TID in the answer would show.
  ap->tids[5].sessionsEstablished = 2;
  ap->tids[5].sessionsLost = 1;
  ap->tids[0].remoteAddBaCount = 3;
  ap->tids[0].remoteDelBaCount = 4;
  // A third record (the AP and the broadcast station are the others).
  ASSERT_EQ(StartedStations(), 2u);
  // This record comes without the new-station event, so the readout is shown to go by the table's
  // records and not by the stations whose rate scaling has started.
  ASSERT_EQ(AddRecord(kStranger), NDIS_STATUS_SUCCESS);
  Request query(OID_SV_OID_BA_HISTORY, kOidKindPrivateQuery, 1028);
  ASSERT_EQ(Sv(query), NDIS_STATUS_SUCCESS);
  const ULONG n = StartedStations();
  ASSERT_EQ(n, 3u);
  const auto* h = query.As<SvBaHistoryRecord>();
  EXPECT_EQ(h->count, 3u);
  // The AP is the table's first record (index 0).
  EXPECT_EQ(h->stations[0][5].established, 2);
  EXPECT_EQ(h->stations[0][5].lost, 1);
  EXPECT_EQ(h->stations[0][0].remoteAddBa, 3);
  EXPECT_EQ(h->stations[0][0].remoteDelBa, 4);
  EXPECT_EQ(h->stations[1][5].established, 0);
  // The entries past the stations present are answered as zeros.
  for (size_t i = 4 + 32 * n; i < query.buffer.size(); i++) ASSERT_EQ(query.buffer[i], 0) << i;
}

// A query that fails (here for want of the flow's memory) leaves the caller's buffer and
// its count as they were.
TEST_F(DiagTest, AFailedQueryWritesNothing) {
  StartWithBusyTid5();
  Request starved(OID_SV_TLC_PARAMETERS, kOidKindPrivateQuery, 140);
  // Nothing is kept back in the arena, so the handler cannot get memory for its answer.
  EXPECT_EQ(Starved(mLinkQualSvSettings, 323, starved), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(starved.written, 0xEEu);
  for (size_t i = 0; i < starved.buffer.size(); i++) ASSERT_EQ(starved.buffer[i], 0xCC) << i;
}

TEST_F(DiagTest, LinkQualityCommandReadoutOfThePeer) {
  StartWithBusyTid5();
  Request query(OID_SV_LINK_QUAL_CMD, kOidKindPrivateQuery, 532);
  ASSERT_EQ(Sv(query), NDIS_STATUS_SUCCESS);
  const TlcStationContext* ap = StationOf(kApAddress);
  const auto* r = query.As<SvLinkQualCmdRecord>();
  EXPECT_EQ(r->stationId, ap->stationId);
  EXPECT_EQ(query.buffer[1], 0);
  EXPECT_EQ(r->zero, 0);
  LqCommandPayload built;
  // The expected command is built from the station's table with the limit the manager would use:
  // the short one for aggregation kind 1, the long one otherwise.
  tlcClientBuildLQCmd(Lq(), &ap->table, ap->stationId,
                      Lq()->rsMgr.thresholds.aggregationKind == 1 ? Lq()->rsMgr.thresholds.aggShortLim
                                                                  : Lq()->rsMgr.thresholds.aggLongLim,
                      0, FALSE, &built);
  // The readout's 16 bytes are compared with the built command from its byte 4 onward.
  EXPECT_EQ(std::memcmp(r->command4, reinterpret_cast<UCHAR*>(&built) + 4, 16), 0);
  EXPECT_EQ(r->command12[2], 3);  // the aggregation start
  // The 16 rates of the table are also given as text, and each must match what the driver's own
  // conversion makes of the same rate word.
  for (int i = 0; i < 16; i++) {
    char text[32];
    tlcUtilRateToText(ap->table.rates[i], text, sizeof(text));
    EXPECT_STREQ(r->rateText[i], text) << i;
  }
  EXPECT_NE(std::strstr(r->rateText[0], "SISO 20M A"), nullptr) << r->rateText[0];  // the fixed MCS 7
}

TEST_F(DiagTest, AddbaByHandPostsOneRequestOnlyWhileAggregationIsManual) {
  StartWithBusyTid5();  // aggregation automatic: TID 5 already asked for itself
  // The automatic request for TID 5 has already been recorded. Clearing it lets the checks below
  // count what the OIDs themselves post.
  Recorded(MMAC_EV_HT_ADDBA).clear();
  Request automatic = Addba(3);
  EXPECT_EQ(Run(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, automatic), STATUS_UNSUCCESSFUL);
  Request delba = Delba(3);
  EXPECT_EQ(Run(mLinkQualOidDelba, MMAC_EV_OID_MMAC_INITIATOR_DELBA, delba), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Recorded(MMAC_EV_HT_ADDBA).empty());
  EXPECT_TRUE(Recorded(MMAC_EV_INITIATOR_DELBA).empty());

  // The switch is changed in the running manager here; other tests set it in the registry, which
  // has to happen before the start.
  Lq()->rsMgr.agg.autoAggregation = 0;
  Request manual = Addba(3);
  EXPECT_EQ(Run(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, manual), NDIS_STATUS_SUCCESS);
  // A successful set consumes the request without returning data, so both counts must go from 0xEE
  // to 0.
  EXPECT_EQ(manual.written, 0u);
  EXPECT_EQ(manual.needed, 0u);
  ASSERT_EQ(Recorded(MMAC_EV_HT_ADDBA).size(), 1u);
  const std::vector<UCHAR>& a = Recorded(MMAC_EV_HT_ADDBA)[0];
  ASSERT_EQ(a.size(), 12u);
  // The caller's word was 0x000C, with just the TID in it. The handler completes it to 0x1000 |
  // 0x0C = 0x100C.
  EXPECT_EQ(a[0] | a[1] << 8, 0x1000 | 3 << 2);
  // The timeout comes from the manager and not from the 0xCC bytes the caller left at this offset.
  EXPECT_EQ(a[2] | a[3] << 8, Lq()->rsMgr.agg.blockAckTimeout);
  EXPECT_TRUE(std::equal(kApAddress.begin(), kApAddress.end(), a.begin() + 6));
  EXPECT_EQ(StationOf(kApAddress)->tids[3].state, kAggTidRequested);
  // Requested already: nothing more.
  Request again = Addba(3);
  // The TID is in the requested state from the first call, and that state blocks a second request.
  EXPECT_EQ(Run(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, again), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Recorded(MMAC_EV_HT_ADDBA).size(), 1u);
}

TEST_F(DiagTest, InitiatorDelbaByHandCarriesTheInitiatorBitAndReason37) {
  // Set before the start, so that no TID asks for a session on its own and the OID is allowed.
  registry().SetInt("tlcAutoAggregation", 0);
  StartWithBusyTid5();
  Request delba = Delba(6);
  EXPECT_EQ(Run(mLinkQualOidDelba, MMAC_EV_OID_MMAC_INITIATOR_DELBA, delba), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Recorded(MMAC_EV_INITIATOR_DELBA).size(), 1u);
  const std::vector<UCHAR>& d = Recorded(MMAC_EV_INITIATOR_DELBA)[0];
  ASSERT_EQ(d.size(), 12u);
  // The caller sent 0x6000 for TID 6; with the initiator bit added the word is 0x6800.
  EXPECT_EQ(d[0] | d[1] << 8, 0x0800 | 6 << 12);
  // The reason replaces the 0xCC bytes of the caller's buffer.
  EXPECT_EQ(d[2] | d[3] << 8, 37);
  EXPECT_TRUE(std::equal(kApAddress.begin(), kApAddress.end(), d.begin() + 4));
  // The event is two bytes longer than the 10-byte request, and those two must be zero.
  EXPECT_EQ(d[10] | d[11] << 8, 0);
  // The TID goes to teardown even though no session was set up on it in this test.
  EXPECT_EQ(StationOf(kApAddress)->tids[6].state, kAggTidTeardown);
}

// Short buffers, other kinds, unknown stations and a spent arena: refused, nothing changed.
TEST_F(DiagTest, BlockAckOidsRefuseWhatTheyCannotDo) {
  registry().SetInt("tlcAutoAggregation", 0);
  StartWithBusyTid5();
  // Compared again at the end, to show that no refused request took a session.
  const ULONG sessions = Lq()->rsMgr.agg.sessionsRequested;
  // Each request is one byte below the length its handler needs.
  const struct {
    EventHandler handler;
    ULONG event;
    Request request;
    ULONG needed;
  } shortOnes[] = {
      {mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, Addba(2, kApAddress, 11), 12},
      {mLinkQualOidDelba, MMAC_EV_OID_MMAC_INITIATOR_DELBA, Delba(2, kApAddress, 9), 10},
      {mLinkQualOidRemoteBA, MMAC_EV_OID_MMAC_REMOTE_BA, Request(OID_ZWLAN_MMAC_REMOTE_BA, kOidKindPrivateSet, 7), 8},
  };
  for (auto c : shortOnes) {
    // c is a copy of the array's entry, so its pointers have to be moved from that entry to the
    // copy, or needed would be checked in the wrong object.
    c.request.request.buffer = c.request.buffer.data();
    c.request.request.bytesWritten = &c.request.written;
    c.request.request.bytesNeeded = &c.request.needed;
    EXPECT_EQ(Run(c.handler, c.event, c.request), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(c.request.needed, c.needed);
    // Without the request record, or with a query, nothing is read either.
    EXPECT_EQ(Handle(c.handler, c.event, nullptr, 0), NDIS_STATUS_INVALID_DATA);
    // The buffer is still one byte short, yet the status is no longer the length error: the kind
    // is checked before the length.
    c.request.request.kind = kOidKindPrivateQuery;
    EXPECT_EQ(Run(c.handler, c.event, c.request), STATUS_UNSUCCESSFUL);
    // The kind is still wrong as well, so this status shows that the missing count is found before
    // the kind is looked at.
    c.request.request.bytesNeeded = nullptr;
    EXPECT_EQ(Run(c.handler, c.event, c.request), WDRV_STATUS_BAD_ARGUMENT);
  }
  Request stranger = Addba(2, kStranger);
  EXPECT_EQ(Run(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, stranger), STATUS_UNSUCCESSFUL);
  Request strangerDelba = Delba(2, kStranger);
  EXPECT_EQ(Run(mLinkQualOidDelba, MMAC_EV_OID_MMAC_INITIATOR_DELBA, strangerDelba), STATUS_UNSUCCESSFUL);

  Request starvedAddba = Addba(2);
  // With no memory kept back, even the 12-byte record for the request cannot be taken.
  EXPECT_EQ(Starved(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, starvedAddba), NDIS_STATUS_RESOURCES);
  Request starvedDelba = Delba(2);
  EXPECT_EQ(Starved(mLinkQualOidDelba, MMAC_EV_OID_MMAC_INITIATOR_DELBA, starvedDelba), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(StationOf(kApAddress)->tids[2].state, kAggTidNone);
  EXPECT_EQ(Lq()->rsMgr.agg.sessionsRequested, sessions);
  EXPECT_TRUE(Recorded(MMAC_EV_HT_ADDBA).empty());
  EXPECT_TRUE(Recorded(MMAC_EV_INITIATOR_DELBA).empty());
}

// Room for the 12-byte request record but not for its event: refused before the manager
// moves the TID or takes a session.
TEST_F(DiagTest, BlockAckOidsWithoutRoomForTheirEventChangeNothing) {
  // The test below leaves room by keeping 16 bytes, enough for the 12-byte record. An event of 16
  // bytes or less would fit there too, and the test would no longer reach the failure it is about.
  static_assert(sizeof(MacEvent) > 16, "the event must not fit where the record does");
  registry().SetInt("tlcAutoAggregation", 0);
  StartWithBusyTid5();
  const ULONG sessions = Lq()->rsMgr.agg.sessionsRequested;
  // The request is taken by value, so its three pointers are aimed at the parameter before use.
  auto starve = [&](EventHandler handler, ULONG event, Request r) {
    r.request.buffer = r.buffer.data();
    r.request.bytesWritten = &r.written;
    r.request.bytesNeeded = &r.needed;
    EXPECT_EQ(Starved(handler, event, r, 16), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(StationOf(kApAddress)->tids[2].state, kAggTidNone);
    EXPECT_EQ(Lq()->rsMgr.agg.sessionsRequested, sessions);
  };
  starve(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, Addba(2));
  starve(mLinkQualOidDelba, MMAC_EV_OID_MMAC_INITIATOR_DELBA, Delba(2));
  EXPECT_TRUE(Recorded(MMAC_EV_HT_ADDBA).empty());
  EXPECT_TRUE(Recorded(MMAC_EV_INITIATOR_DELBA).empty());
}

// A record whose rate scaling never started would take a session nothing gives back.
TEST_F(DiagTest, BlockAckOidsRefuseAStationWhoseRateScalingNeverStarted) {
  registry().SetInt("tlcAutoAggregation", 0);
  StartWithBusyTid5();
  ASSERT_EQ(AddRecord(kStranger), NDIS_STATUS_SUCCESS);
  // Confirms the precondition: the address is now found in the table, so a refusal below is due to
  // the station's missing id and not to an unknown address.
  ASSERT_EQ(StationOf(kStranger)->stationId, kTlcStationFree);
  const ULONG sessions = Lq()->rsMgr.agg.sessionsRequested;
  Request addba = Addba(2, kStranger);
  EXPECT_EQ(Run(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, addba), STATUS_UNSUCCESSFUL);
  Request delba = Delba(2, kStranger);
  EXPECT_EQ(Run(mLinkQualOidDelba, MMAC_EV_OID_MMAC_INITIATOR_DELBA, delba), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Lq()->rsMgr.agg.sessionsRequested, sessions);
  EXPECT_EQ(StationOf(kStranger)->tids[2].state, kAggTidNone);
  EXPECT_TRUE(Recorded(MMAC_EV_HT_ADDBA).empty());
  EXPECT_TRUE(Recorded(MMAC_EV_INITIATOR_DELBA).empty());
}

TEST_F(DiagTest, RemoteBlockAcksCountForThePeerInTidZero) {
  StartWithBusyTid5();
  // Sends the 8-byte request, TID first and then the kind, and returns the status with the count
  // of bytes written.
  auto remote = [this](ULONG tid, ULONG kind) {
    Request r(OID_ZWLAN_MMAC_REMOTE_BA, kOidKindPrivateSet, 8);
    std::memcpy(r.buffer.data(), &tid, 4);
    std::memcpy(r.buffer.data() + 4, &kind, 4);
    const NDIS_STATUS status = Run(mLinkQualOidRemoteBA, MMAC_EV_OID_MMAC_REMOTE_BA, r);
    return std::make_pair(status, r.written);
  };
  // Kind 1 counts as a remote ADDBA and kind 2 as a remote DELBA. The answer reports the 8 bytes
  // as written, unlike the ADDBA set, which reports 0.
  EXPECT_EQ(remote(6, 1), std::make_pair(NDIS_STATUS_SUCCESS, 8u));
  EXPECT_EQ(remote(2, 2).first, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(remote(2, 2).first, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(remote(1, 9).first, NDIS_STATUS_SUCCESS);  // another kind counts nothing
  // TIDs run from 0 to 7, so 8 is refused and must not add to the ADDBA count of 1 checked below.
  EXPECT_EQ(remote(8, 1).first, STATUS_UNSUCCESSFUL);
  const TlcStationContext* ap = StationOf(kApAddress);
  EXPECT_EQ(ap->tids[0].remoteAddBaCount, 1);
  EXPECT_EQ(ap->tids[0].remoteDelBaCount, 2);
  // The request named TID 6, but the count went to TID 0, where the peer's totals are kept
  // together.
  EXPECT_EQ(ap->tids[6].remoteAddBaCount, 0);
}

TEST(BaStatusMap, CodesAboveTheTableAreInvalid) {
  // Pairs with codes by index. Codes 0 to 6 map to themselves and 8 maps to 1, while 7, 9 and the
  // largest value become 0, the invalid result.
  const ULONG expected[] = {0, 1, 2, 3, 4, 5, 6, 0, 1, 0, 0};
  const ULONG codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF};
  for (size_t i = 0; i < 11; i++) EXPECT_EQ(prvmLinkQualMapBaStatus(codes[i]), expected[i]) << codes[i];
}

TEST_F(DiagTest, SessionResultsMoveTheStationBetweenTables) {
  registry().SetInt("tlcAutoAggregation", 0);
  StartWithBusyTid5();
  // The registry's fixed MCS 7 would otherwise hold the station to one rate and hide the move
  // between tables.
  Lq()->rsMgr.peers[0].fixedRateFlag = 0;  // the calculator's own tables
  TlcStationContext* ap = StationOf(kApAddress);
  // The session has to be asked for first, so that the results below meet a TID in the requested
  // state.
  Request addba = Addba(5);
  ASSERT_EQ(Run(mLinkQualOidAddBa, MMAC_EV_OID_MMAC_ADDBA, addba), NDIS_STATUS_SUCCESS);
  // Code 7 is invalid: refused, nothing changes.
  EXPECT_EQ(BaStatus(kApAddress, 5, 7), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ap->tids[5].state, kAggTidRequested);
  // An address the table does not hold changes nothing, although an AP is set.
  EXPECT_EQ(BaStatus(kStranger, 5, kBaStatusEstablished), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ap->tids[5].state, kAggTidRequested);
  EXPECT_EQ(ap->activeTids, 0);

  const size_t taken = CommandsTaken();
  EXPECT_EQ(BaStatus(kApAddress, 5, kBaStatusEstablished), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ap->tids[5].state, kAggTidActive);
  // activeTids has one bit for each TID with a running session, so TID 5 alone gives 0x20.
  EXPECT_EQ(ap->activeTids, 1 << 5);
  EXPECT_NE(ap->calculator.params.flags2 & kPeer2AggMask, 0);
  EXPECT_GT(CommandsTaken(), taken);  // the aggregated table reached the microcode
  EXPECT_FALSE(Lq()->slots[ap->stationId].pending);

  // Code 8 counts as 1 (not started, an end): the station leaves its aggregated tables.
  EXPECT_EQ(BaStatus(kApAddress, 5, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ap->tids[5].state, kAggTidNone);
  EXPECT_EQ(ap->activeTids, 0);
  // With the last active TID gone, the calculator's aggregation bits must be cleared too.
  EXPECT_EQ(ap->calculator.params.flags2 & kPeer2AggMask, 0);
  // The session had been established, so its end is counted as a loss.
  EXPECT_EQ(ap->tids[5].sessionsLost, 1);
}

TEST_F(DiagTest, ARefusedSessionWaitsItsHoldOffWhileAggregationIsAutomatic) {
  StartWithBusyTid5();  // TID 5 requested by its load
  TlcStationContext* ap = StationOf(kApAddress);
  ASSERT_EQ(ap->tids[5].state, kAggTidRequested);
  EXPECT_EQ(BaStatus(kApAddress, 5, kBaStatusFailed), NDIS_STATUS_SUCCESS);
  // A failed request does not put the TID back to none: with automatic aggregation its load could
  // ask again at once, and the hold-off state delays that.
  EXPECT_EQ(ap->tids[5].state, kAggTidHoldOff);
  // The session taken by the automatic request is given back at once and not kept for the hold-off
  // time.
  EXPECT_EQ(Lq()->rsMgr.agg.sessionsRequested, 0);
}

}  // namespace
}  // namespace mmactest
