// Calvex transmit power and the lower MAC's events: RXONs of both contexts, power changes,
// the diagnostic OIDs and report, the power query, wake-on-WLAN; and the closed loop
// against the simulated power amplifier.
#include "win_driver/lower_mac/calibration/tests/mcalib_cvx_fixture.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace mmactest {
namespace {

using sim::device::EepromFields;

EepromFields Fields4() {
  EepromFields f;
  f.calib_version = 4;
  f.calib_area = LinearArea4();
  return f;
}

std::vector<uint8_t> Ids(const sim::ucode::TxPowerModel& m) {
  std::vector<uint8_t> ids;
  for (const auto& t : m.Tables()) ids.push_back(t.id);
  return ids;
}

class CvxEventsTest : public CvxTest {
 protected:
  // A request of the given kind on `buffer`, run by an operation in a flow.
  NDIS_STATUS Oid(NDIS_STATUS (*op)(CalibSlot*, MacEvent*, FlowContext*), USHORT kind, std::vector<UCHAR>& buffer,
                  ULONG* written = nullptr, ULONG* needed = nullptr) {
    ULONG w = 0, n = 0;
    OidEventRequest r = {};
    r.buffer = buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &w;
    r.bytesNeeded = &n;
    r.kind = kind;
    MacEvent event{0, 0, &r, sizeof(r), nullptr};
    NDIS_STATUS status = 0;
    InFlow([&](FlowContext* flow) { status = op(slot(), &event, flow); });
    if (written) *written = w;
    if (needed) *needed = n;
    return status;
  }
  void PowerChange(UCHAR channel, ULONG band, CHAR power) {
    UCHAR change[12] = {channel};
    std::memcpy(change + 4, &band, 4);
    change[8] = static_cast<UCHAR>(power);
    InFlow([&](FlowContext* flow) { onChannelCvxPowerChange(slot(), flow, change, sizeof(change)); });
  }
  // One transmit response carrying what the simulated detector reads now (or `bytes10`).
  NDIS_STATUS Respond(const UCHAR* bytes10 = nullptr) {
    UCHAR b[10] = {};
    if (bytes10) std::memcpy(b, bytes10, 10);
    else model().Measure(b);
    TxResult r = {};
    r.calvexByte = b[0];
    r.firstValue24 = b[1] | b[2] << 8 | b[3] << 16;
    r.secondValue24 = b[4] | b[5] << 8 | b[6] << 16;
    r.thirdValue24 = b[7] | b[8] << 8 | b[9] << 16;
    MmacTxCompleteRecord record = {};
    record.result = &r;
    NDIS_STATUS status = 0;
    InFlow([&](FlowContext* flow) { status = mcalibCvxTxCheckResponse(slot(), &record, sizeof(record), flow); });
    return status;
  }
  size_t Successes() const { return StatusCount(ADL_SV_STATUS_TXPWR_CALIB_SUCSESS); }
};

// An RXON for the channel already current sends only the RXON's own table.
TEST_F(CvxEventsTest, RxonForTheCurrentChannelSendsOnlyItsTable) {
  Start(Family::CalvexB, Fields4());
  model().ClearLog();
  SendRxon(Rxon(36, false));
  EXPECT_EQ(Ids(model()), (std::vector<uint8_t>{151, 151}));
  model().ClearLog();
  data()->flags &= ~CVX_TXP_MEAS_PENDING;
  SendRxon(Rxon(36, false));
  EXPECT_EQ(Ids(model()), (std::vector<uint8_t>{151}));
  EXPECT_FALSE(data()->flags & CVX_TXP_MEAS_PENDING);
}

// The access-point context's RXON goes out as 181 only; with filter bit 5 (in diagnostic
// mode) later tables go to both contexts.
TEST_F(CvxEventsTest, SecondContextTables) {
  Start(Family::CalvexB, Fields4());
  model().ClearLog();
  SendRxon(Rxon(40, false, false, false, 8));
  EXPECT_EQ(Ids(model()), (std::vector<uint8_t>{181, 181}));
  std::vector<UCHAR> control(8, 0);
  control[0] = 1;
  ASSERT_EQ(Oid(mcalibCvxTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, control), NDIS_STATUS_SUCCESS);
  model().ClearLog();
  // The receive chains known already: the associated RXON brings no antenna-status RXON.
  mibOrdTblSet(mib()->ordTable, MIB_CHAIN_NOISE_RX_CHAINS, 7);
  SendRxon(Rxon(44, false, false, false, 7, 1u << 5));
  EXPECT_EQ(data()->alsoSecondContext, 1u);
  ASSERT_FALSE(model().Tables().empty());
  for (uint8_t id : Ids(model())) EXPECT_EQ(id, 181);
  model().ClearLog();
  mibChTlbGetChannelCurrentInfo(mib()->chTable, 1, 44)[kChannelInfoMaxPower] = 12;
  PowerChange(44, 1, 0);
  EXPECT_EQ(Ids(model()), (std::vector<uint8_t>{151, 181}));
}

// A power change of a channel that is not current changes its entries and sends nothing;
// one of the current channel sends its table with a measurement pending.
TEST_F(CvxEventsTest, PowerChangeSendsOnlyForTheCurrentChannel) {
  EepromFields f = Fields4();
  f.band52_low[1].max_power = 10;  // channel 36
  Start(Family::CalvexB, f);
  SendRxon(Rxon(44, false));
  model().ClearLog();
  // Channel 36 takes a 15 dBm maximum: entry 0's target rises from 20 to 30, ten steps.
  ASSERT_EQ(Entry(1, 36, 0, 0)->targetPower, 20);
  const LONG before = Entry(1, 36, 0, 0)->powerIndex;
  mibChTlbGetChannelCurrentInfo(mib()->chTable, 1, 36)[kChannelInfoMaxPower] = 15;
  PowerChange(36, 1, 0);
  EXPECT_TRUE(model().Tables().empty());
  EXPECT_EQ(Entry(1, 36, 0, 0)->targetPower, 30);
  EXPECT_EQ(Entry(1, 36, 0, 0)->powerIndex, before - 10);
  data()->flags &= ~CVX_TXP_MEAS_PENDING;
  mibChTlbGetChannelCurrentInfo(mib()->chTable, 1, 44)[kChannelInfoMaxPower] = 12;
  PowerChange(44, 1, 0);
  EXPECT_EQ(Ids(model()), (std::vector<uint8_t>{151}));
  EXPECT_TRUE(data()->flags & CVX_TXP_MEAS_PENDING);
  EXPECT_EQ(Ordinal(MIB_CHANNEL_MAX_TX_POWER), 12u);
}

// The diagnostic control and activation: lengths, kinds, mode, and the report kept in
// variable-length ordinal 44.
TEST_F(CvxEventsTest, DiagnosticControlActivationAndReport) {
  Start(Family::CalvexB, Fields4());
  SendRxon(Rxon(36, false));
  ULONG written = 0, needed = 0;
  std::vector<UCHAR> seven(7, 0);
  EXPECT_EQ(Oid(mcalibCvxTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, seven, &written, &needed),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 8u);
  std::vector<UCHAR> word(4, 0);
  word[0] = 1;
  model().ClearLog();
  EXPECT_EQ(Oid(mcalibCvxTxActivateSvOidTxPwrCalib, kOidKindPrivateSet, word), NDIS_STATUS_ADAPTER_NOT_READY);
  EXPECT_TRUE(model().Tables().empty());
  std::vector<UCHAR> three(3, 0);
  EXPECT_EQ(Oid(mcalibCvxTxActivateSvOidTxPwrCalib, kOidKindPrivateSet, three, &written, &needed),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(Oid(mcalibCvxTxActivateSvOidTxPwrCalib, kOidKindPrivateQuery, word), NDIS_STATUS_NOT_SUPPORTED);

  std::vector<UCHAR> control(8, 0);
  control[0] = 1;
  control[4] = 2;
  ASSERT_EQ(Oid(mcalibCvxTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, control), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(data()->flags, CVX_TXP_ACTIVE | CVX_TXP_SV_MODE | CVX_TXP_SV_MODE2);
  word[0] = 2;
  EXPECT_EQ(Oid(mcalibCvxTxActivateSvOidTxPwrCalib, kOidKindPrivateSet, word), NDIS_STATUS_INVALID_DATA);
  word[0] = 1;
  EXPECT_EQ(Oid(mcalibCvxTxActivateSvOidTxPwrCalib, kOidKindPrivateSet, word), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ids(model()), (std::vector<uint8_t>{151}));
  TxPowerCalibReport report = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_TX_POWER_CALIB_REPORT, sizeof(report), &report), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(report.mode, 2);
  EXPECT_EQ(report.channel, 36);
  EXPECT_EQ(report.band, 1);
  EXPECT_EQ(report.channelMaxPower, 15);
  EXPECT_EQ(report.eepromMaxPower, 60);
  EXPECT_EQ(report.entries[5].backoff, 13);
  EXPECT_EQ(report.entries[0].targetPower, 30);
  EXPECT_EQ(report.entries[0].chains[2].powerIndex, 24);

  // The query reports fixed-maximum mode; disabling clears every flag.
  control[4] = 1;
  ASSERT_EQ(Oid(mcalibCvxTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, control), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> query(8, 0xEE);
  EXPECT_EQ(Oid(mcalibCvxTxHandleSvOidTxPwrCalibControl, kOidKindPrivateQuery, query, &written), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(query[0], 1);
  std::vector<UCHAR> off(8, 0);
  Oid(mcalibCvxTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, off);
  EXPECT_EQ(data()->flags, 0u);
}

// The power query's usable word, the gains of chain 0 and the clamp of the granted power.
TEST_F(CvxEventsTest, PowerQueryClampsTheGrantedPower) {
  EepromFields f = Fields4();
  f.band24[0].max_power = 17;
  Start(Family::CalvexC, f);
  struct Case {
    CHAR requested, granted;
  };
  for (const Case& c : {Case{-3, 0}, Case{20, 17}, Case{9, 9}}) {
    UCHAR q[28] = {};
    q[4] = 1;  // band 0, channel 1
    q[6] = static_cast<UCHAR>(c.requested);
    q[8] = 8;  // rate entry
    q[20] = 1;
    ASSERT_EQ(mcalibCvxTxGetPower(slot(), q), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(static_cast<CHAR>(q[7]), c.granted) << static_cast<int>(c.requested);
    EXPECT_EQ(q[12], Entry(0, 1, 0, 8)->radioGain);
    EXPECT_EQ(q[13], Entry(0, 1, 0, 8)->dspGain);
    EXPECT_EQ(q[16], 1);
  }
  UCHAR missing[28] = {};
  missing[0] = 7;
  EXPECT_EQ(mcalibCvxTxGetPower(slot(), missing), STATUS_UNSUCCESSFUL);
}

// Only the 26 rate entries have gains: a larger entry is refused and the caller's bytes stay.
TEST_F(CvxEventsTest, PowerQueryRefusesAnEntryPastTheRateEntries) {
  Start(Family::CalvexC, Fields4());
  for (UCHAR entry : {UCHAR{26}, UCHAR{32}, UCHAR{33}, UCHAR{200}}) {
    UCHAR q[28] = {};
    q[4] = 1;
    q[8] = entry;
    q[12] = 0xA5;
    q[13] = 0x5A;
    EXPECT_EQ(mcalibCvxTxGetPower(slot(), q), NDIS_STATUS_INVALID_DATA) << static_cast<int>(entry);
    EXPECT_EQ(q[12], 0xA5);
    EXPECT_EQ(q[13], 0x5A);
  }
  UCHAR last[28] = {};
  last[4] = 1;
  last[8] = 25;
  ASSERT_EQ(mcalibCvxTxGetPower(slot(), last), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(last[12], Entry(0, 1, 0, 25)->radioGain);
  EXPECT_EQ(last[13], Entry(0, 1, 0, 25)->dspGain);
}

// Wake-on-WLAN: the payload from the main RXON's channel, level index and gains of
// index + target - level for chain 0.
TEST_F(CvxEventsTest, WowPayload) {
  Start(Family::CalvexB, Fields4());
  SendRxon(Rxon(36, false));
  mibOrdTblSet(mib()->ordTable, MIB_POWER_CONSTRAINT, 0x103);
  InFlow([&](FlowContext* flow) {
    EXPECT_EQ(mcalibCvxTxPowerWowConfigStatus(calib(), flow, slot()), NDIS_STATUS_SUCCESS);
  });
  ASSERT_TRUE(model().Wow().has_value());
  const sim::ucode::WowPower& w = *model().Wow();
  EXPECT_EQ(w.channelMax, 30);
  EXPECT_EQ(w.constraint, 3);
  EXPECT_EQ(w.levelIndex, 3);  // 16 dBm lies within 2 of 15
  EXPECT_EQ(w.levels[7], 32);
  // Level 8 (half-dB) of entry 0: index 24 + 30 - 8 = 46: radio gain G[11] = 9, DSP 98.
  EXPECT_EQ(w.gains[1][0][0], 9);
  EXPECT_EQ(w.gains[1][0][1], 98);
  struct Level {
    LONG dbm;
    USHORT k;
  };
  for (const Level& l : {Level{3, 0}, Level{4, 0}, Level{7, 1}, Level{9, 1}, Level{31, 7}, Level{40, 8}})
    EXPECT_EQ(cvxWowLevelIndex(l.dbm), l.k) << l.dbm;
}

// With the amplifier 3 dB strong on chain 0 and 2 dB weak on chain 1 the loop converges
// within its limits, reports the count and leaves every chain within a step of target.
TEST_F(CvxEventsTest, LoopConvergesOnEveryChain) {
  Start(Family::CalvexB, Fields4());
  model().SetOffset(0, 6);
  model().SetOffset(1, -4);
  SendRxon(Rxon(36, false));
  for (int n = 0; n < 10 && Successes() == 0; n++) Respond();
  ASSERT_EQ(Successes(), 1u);
  const UpperCalls::Status* s = nullptr;
  for (const auto& st : Upper().statuses)
    if (st.code == ADL_SV_STATUS_TXPWR_CALIB_SUCSESS) s = &st;
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->bytes.size(), 1u);
  EXPECT_GE(s->bytes[0], 1);
  EXPECT_LE(s->bytes[0], 5);
  for (int c = 0; c < 3; c++) {
    const auto out = model().TrueOutput(c);
    ASSERT_TRUE(out.has_value());
    EXPECT_LE(std::abs(*out - 60), 2) << c;  // target 30 half-dB, one step 2 quarter-dB
  }
  EXPECT_FALSE(data()->flags & CVX_TXP_MEAS_PENDING);
}

// Layouts 1-3: the detector polynomial (200 - 4 x level here) gives the measured level; the
// loop converges on it too.
TEST_F(CvxEventsTest, OrigLayoutLoopConverges) {
  EepromFields f;
  f.calib_version = 3;
  f.calib_area = LinearAreaOrig();
  for (auto& chain : f.calib_area->groups_orig)
    for (auto& g : chain) g.c = {0, 0, 0, -8 << 20, 200 << 20};
  Start(Family::CalvexB, f);
  model().SetOffset(0, 6);
  model().SetOffset(2, -4);
  SendRxon(Rxon(36, false));
  for (int n = 0; n < 10 && Successes() == 0; n++) Respond();
  ASSERT_EQ(Successes(), 1u);
  for (int c = 0; c < 3; c++) {
    const auto out = model().TrueOutput(c);
    ASSERT_TRUE(out.has_value());
    EXPECT_LE(std::abs(*out - 60), 2) << c;
  }
}

// A measurement of entry 24 or 25 is taken and ignored; one with no measurement keeps it
// pending.
TEST_F(CvxEventsTest, IgnoredAndMissingMeasurements) {
  Start(Family::CalvexB, Fields4());
  model().SetOffset(0, 6);
  SendRxon(Rxon(36, false));
  UCHAR none[10] = {};
  model().ClearLog();
  Respond(none);
  EXPECT_TRUE(data()->flags & CVX_TXP_MEAS_PENDING);
  const LONG before = Entry(1, 36, 0, 0)->powerIndex;
  model().SetRateEntry(24);
  Respond();
  EXPECT_FALSE(data()->flags & CVX_TXP_MEAS_PENDING);
  EXPECT_EQ(Entry(1, 36, 0, 0)->powerIndex, before);
  EXPECT_TRUE(model().Tables().empty());
  EXPECT_EQ(Successes(), 0u);
}

// A chain whose error never closes is given up after six steps on entry 0; the table is
// still sent, and the next response reports success with the count.
TEST_F(CvxEventsTest, GivesUpAfterSixSteps) {
  Start(Family::CalvexB, Fields4());
  SendRxon(Rxon(36, false));
  // Every chain reads detector 80 (power 74 quarter-dB, 37 half-dB): 7 over target.
  UCHAR fixed[10] = {1};
  const ULONG raw = static_cast<ULONG>((80 - 255) * 4096) & 0xFFFFFF;
  for (int r = 0; r < 3; r++) {
    fixed[1 + 3 * r] = static_cast<UCHAR>(raw);
    fixed[2 + 3 * r] = static_cast<UCHAR>(raw >> 8);
    fixed[3 + 3 * r] = static_cast<UCHAR>(raw >> 16);
  }
  model().ClearLog();
  for (int n = 0; n < 6; n++) Respond(fixed);
  EXPECT_EQ(model().Tables().size(), 6u);
  for (int c = 0; c < 3; c++) EXPECT_EQ(data()->chainState[c], CVX_CHAIN_GAVE_UP);
  EXPECT_EQ(Successes(), 0u);
  Respond(fixed);
  ASSERT_EQ(Successes(), 1u);
  EXPECT_EQ(Upper().statuses.back().bytes, (std::vector<UCHAR>{6}));
}

// Steps shrink strictly; two reversals at one step settle at the smaller detector error
// or take the last step back.
TEST(CvxLoopTest, StepLimitation) {
  CvxTxPowerData d = {};
  CvxPaMeasurement m = {};
  struct Step {
    LONG prev;
    CHAR error, step;
  };
  for (const Step& s : {Step{83, 30, 30}, Step{30, -10, -10}, Step{10, 20, 9}, Step{2, -5, -1}, Step{1, 4, 1}}) {
    d.lastStep[0] = s.prev;
    d.oscillationCount[0] = 0;
    m.correction[0] = s.error;
    cvxLimitCorrectionStep(&m, &d, 0);
    EXPECT_EQ(m.correction[0], s.step) << s.prev << "/" << static_cast<int>(s.error);
  }
  // +1 then -1: the second reversal compares the detector errors.
  for (bool better : {true, false}) {
    d.chainState[0] = CVX_CHAIN_CORRECTING;
    d.lastStep[0] = 1;
    d.oscillationCount[0] = 1;
    d.lastExpectedVdet[0] = 100;
    d.lastMeasuredVdet[0] = 104;
    m = {};
    m.correction[0] = -1;
    m.expectedDetector[0] = 100;
    m.detector[0] = better ? 102 : 107;
    cvxLimitCorrectionStep(&m, &d, 0);
    EXPECT_EQ(d.chainState[0], better ? CVX_CHAIN_SETTLED : CVX_CHAIN_CORRECTING);
    EXPECT_EQ(m.correction[0], better ? 0 : -1);
  }
}

// The VP table of a polynomial whose detector first falls with the level (levels 40 to
// 24) and then rises: the stretch is bridged, so the detector never falls as the level
// falls, and every level found for a detector value gives that value back.
TEST(CvxLoopTest, VpTableBridgesTheGap) {
  CvxTxPowerData d = {};
  d.firstChain = d.lastChain = 0;
  // v(a) = 200 - 12a + a^2 / 4, in the polynomial's fixed point.
  d.vpCoef[0][2] = 1ll << 20;
  d.vpCoef[0][3] = -24ll << 20;
  d.vpCoef[0][4] = 200ll << 20;
  mcalibCvxBuildVpTable(&d);
  const CvxVpTable& t = d.vpTable[0];
  EXPECT_EQ(d.vpBuilt[0], 1);
  for (int k = 0; k + 1 < kCvxVpLevels; k++) EXPECT_GE(t.vdetOfLevel[k], t.vdetOfLevel[k + 1]) << k;
  for (int v = 0; v < 256; v++)
    if (t.levelOfVdet[v]) EXPECT_EQ(t.vdetOfLevel[t.levelOfVdet[v] - 1], v) << v;
  // Below the turn the polynomial stands: level 10 reads 200 - 120 + 25.
  EXPECT_EQ(t.vdetOfLevel[9], 105);
  EXPECT_EQ(t.levelOfVdet[105], 10);
  // A detector value between two levels is measured as the nearer one found.
  LONG power = -1;
  origCvxFindMeasuredPower(&t, 104, &power);
  EXPECT_EQ(power, 10);
}

// Revision 0xA4 measures chain 1 from the first reading; revision 0x94's first reading is
// scaled by the band's selectors.
TEST_F(CvxEventsTest, ReadingsPerRevision) {
  {
    Start(Family::CalvexA, Fields4());
    CvxPaMeasurement m = {};
    TxResult r = {};
    r.calvexByte = 1 | (3 << 1);
    r.firstValue24 = static_cast<ULONG>((100 - 255) * 4096) & 0xFFFFFF;
    r.secondValue24 = 0x123456;
    UCHAR valid = 0;
    ASSERT_EQ(origCvxGetValidPaMeasurement(&r, 0, &m, data(), &valid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(m.rateIndex, 3);
    EXPECT_EQ(m.detector[0], kCvxNoReading);
    EXPECT_EQ(m.detector[1], 100);
    r.calvexByte = 1 | (25 << 1);
    ASSERT_EQ(origCvxGetValidPaMeasurement(&r, 0, &m, data(), &valid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(origCvxGetValidPaMeasurement(&r, 5, &m, data(), &valid), STATUS_UNSUCCESSFUL);
  }
  Destroy();
  NdisCloseConfiguration(context_.configHandle);
  context_.configHandle = nullptr;
  EepromFields f = Fields4();
  f.calib_area->detector_selectors = 0x5E;  // 5 GHz: gain 2, offset 8; 2.4 GHz: gain 4, offset 32
  Start(Family::CalvexC, f);
  struct Case {
    LONG band, x, value;
  };
  // 5 GHz: R = round(2x / 4096), + 8 x 2 + 255; 2.4 GHz: gain 4, offset 32.
  for (const Case& c : {Case{1, -40960, 251}, Case{1, 4096, 273}, Case{0, -4096, 379}}) {
    data()->band = c.band;
    LONG value = 0;
    ASSERT_EQ(prvmNormalizeVdetForOzt(slot(), data(), c.x, &value), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(value, c.value) << c.band << "/" << c.x;
  }
}

}  // namespace
}  // namespace mmactest
