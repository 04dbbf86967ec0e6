// Tolvar transmit power over the simulated adapter: one channel's computation from the
// EEPROM measurements of layouts 2-4 and 5, the table and report, temperature, the
// diagnostic modes and the one-step correction from the PA detectors.
#include <cstring>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "sim/ucode/txpower_legacy.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace mmactest {
namespace {

using sim::device::TlzTxpCalib;
using sim::device::TlzTxpMeasurement;
using sim::ucode::LegacyTxPowerModel;

// Measurements of both chains: {temperature, gain index, power, PA}.
constexpr TlzTxpMeasurement kM[3] = {{25, 20, 20, 10}, {25, 40, 30, 40}, {25, 60, 40, 70}};

// Layout 5: bands 1-14, 34-64, 100-140 and 145-165, each measured at its first and last
// channel with the same records, so that every channel interpolates to them; saturation
// 36 half-dB on both bands.
TlzTxpCalib Calib5() {
  TlzTxpCalib c;
  c.version = 5;
  c.saturation = {36, 36};
  const UCHAR bands[4][2] = {{1, 14}, {34, 64}, {100, 140}, {145, 165}};
  for (int b = 0; b < 4; b++) {
    c.bands[b].first = bands[b][0];
    c.bands[b].last = bands[b][1];
    for (int n = 0; n < 2; n++) {
      c.bands[b].channels[n].channel = bands[b][n];
      // The six records are kM[0..2] twice, so records i and i + 3 are equal. ExpectChannel
      // depends on this, because it checks both chains against one set of expected values.
      for (int i = 0; i < 6; i++) c.bands[b].channels[n].m[i] = kM[i % 3];
    }
  }
  return c;
}
// Layouts 2-4: every index holds measurement 1 on both chains.
TlzTxpCalib Calib4() {
  TlzTxpCalib c;
  c.version = 4;
  c.saturation = {36, 36};
  for (auto& e : c.indexed) e = {kM[1], kM[1]};
  return c;
}

// Rounds to the nearest integer, halves away from zero, by dividing magnitudes and putting the
// sign back: RoundDiv(5, 2) is (2 + 10) / 4 = 3 and RoundDiv(-5, 2) is -3. y must not be zero.
// Expected values use this and not the driver's tlzRoundDiv, so a rounding error there cannot hide
// itself.
LONG RoundDiv(LONG x, LONG y) {
  const LONG q = (std::abs(y) + 2 * std::abs(x)) / (2 * std::abs(y));
  return (x < 0) != (y < 0) ? -q : q;
}

// Each test builds an adapter with Start, then either calls the computation directly through
// Execute or takes the RXON path with SendRxon. Results are read in two places: the driver's
// channel table through Entry, and the tables that reached the simulated microcode through
// model().
class TlzTest : public MmacTest {
 protected:
  // The EEPROM image has to be in the device before the driver is built, so it is set in the
  // beforeBuild_ hook. The hook runs later, inside Build, and therefore holds its own copy of the
  // fields.
  void Start(const TlzTxpCalib& c) {
    sim::device::EepromFields f;
    f.tolvar_txp = c;
    beforeBuild_ = [f](sim::ucode::SimNic& nic) {
      nic.device.SetEeprom(sim::device::BuildEepromImage(Family::Tolvar, f));
    };
    ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_NE(data(), nullptr);
    // 25 degrees is the temperature of all kM records, so the temperature compensation starts at
    // 0.
    SetCelsius(25);
  }
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  CalibSlot* slot() { return prvMcalibTxSlot(calib()); }
  TlzTxPowerData* data() { return tlzData(slot()); }
  LegacyTxPowerModel& model() { return nic().microcode.commands().LegacyTxPower(); }
  // The ordinal holds kelvins: 25 degrees are stored as 298.
  void SetCelsius(LONG c) { mibOrdTblSet(mib()->ordTable, MIB_TEMPERATURE, static_cast<ULONG>(c + 273)); }
  // Runs f with a fresh flow context, then pumps the queue and lets the simulation run, so that
  // commands f queued have reached the model on return. f is finished by then, which is why
  // callers may capture locals by reference.
  template <typename F>
  void InFlow(F f) {
    FlowContext* flow = cfConstruct(fp());
    ASSERT_NE(flow, nullptr);
    f(flow);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    Run(1000);
  }
  // Returns the status of the computation itself, taken before the queue is pumped. With send
  // false the channel table is filled in but no table goes to the microcode.
  NDIS_STATUS Execute(LONG bandFlag, LONG channel, LONG ht40, LONG upper, LONG requested, bool send) {
    NDIS_STATUS status = 0;
    InFlow([&](FlowContext* flow) {
      status = mcalibTlzTxPowerExecute(slot(), flow, bandFlag, channel, ht40, upper, requested, send);
    });
    return status;
  }
  void SendRxon(ULONG channel, bool band24, bool ht40 = false, bool upper = false) {
    std::vector<UCHAR> r(52, 0);
    // Bit 0 marks 2.4 GHz, bit 25 a 40 MHz channel and bit 22 the upper position. A 40 MHz upper
    // channel on 2.4 GHz gives 0x02400001.
    const ULONG flags = (band24 ? 1u : 0u) | (ht40 ? 1u << 25 : 0u) | (upper ? 1u << 22 : 0u);
    std::memcpy(&r[kCvxRxonFlags], &flags, 4);
    r[kCvxRxonChannel] = static_cast<UCHAR>(channel);
    // Both RXON ordinals are written before the event starts, so that whatever a handler reads
    // agrees with the bytes the event carries.
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, 52, r.data()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON, 52, r.data()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RXON_CMD_SENT, 0, r.data(), 52), NDIS_STATUS_SUCCESS);
    Run(1000);
  }
  // The channel table counts bands the other way round: bandFlag 1 (2.4 GHz) is band 0. A 40 MHz
  // pair is filed under its lower channel, so channel 5 with upper set is looked up as 1, and 40
  // as 36.
  UCHAR* Info(LONG bandFlag, LONG channel, bool ht40 = false, bool upper = false) {
    const LONG band = 1 - bandFlag;
    const UCHAR c = static_cast<UCHAR>(ht40 && upper ? channel - 4 : channel);
    return ht40 ? mibChTlbGetChannelCurrentInfoFat(mib()->chTable, band, c)
                : mibChTlbGetChannelCurrentInfo(mib()->chTable, band, c);
  }
  // Null when the channel table does not know the channel. The pointer leads into the driver's own
  // table, so a test can also plant a value through it, as EntriesAtTheirFloorStay does.
  ChannelTxPowerEntry* Entry(LONG bandFlag, LONG channel, ULONG chain, ULONG position, bool ht40 = false,
                             bool upper = false) {
    UCHAR* info = Info(bandFlag, channel, ht40, upper);
    return info ? cvxEntry(info, chain, position) : nullptr;
  }
  // Every position of a computed channel against the computation from the measurements
  // (reference measurement 1; temperature and voltage compensation 0 at 25 degrees).
  void ExpectChannel(LONG bandFlag, LONG channel, bool ht40 = false, bool upper = false) {
    UCHAR* info = Info(bandFlag, channel, ht40, upper);
    ASSERT_NE(info, nullptr);
    // The channel maximum is a signed byte in dBm and L is in half-dB. Results outside 0..34
    // become 34: 15 dBm gives 30, while 20 dBm (40) and -1 dBm (-2) both give 34.
    LONG L = 2 * static_cast<CHAR>(info[kChannelInfoMaxPower]);
    if (L < 0 || L > 34) L = 34;
    for (ULONG r = 0; r < 33; r++) {
      // Positions 8-15 and 24-31 transmit on both chains, so each chain gets 6 half-dB (3 dB, half
      // the power) less of the channel limit.
      const bool two = (r >= 8 && r < 16) || (r >= 24 && r < 32);
      const LONG backoff = r == 32 ? 10 : r % 8 == 5 ? 15 : r % 8 == 6 ? 17 : r % 8 == 7 ? 20 : 10;
      // The lower of saturation minus back-off and the channel limit wins. With L = 34, position 0
      // gets min(26, 34) = 26 and position 7 gets min(16, 34) = 16.
      const LONG v = std::min<LONG>(36 - backoff, two ? L - 6 : L);
      // The index may go down to -9 only on 5 GHz and only for the positions with the smallest
      // back-off; elsewhere it stops at 0.
      const LONG floor = bandFlag == 1 || r % 8 >= 5 ? 0 : -9;
      // Power and index move against each other: measurement 1 reached 30 half-dB at index 40, so
      // target 26 needs 30 + 40 - 26 = 44. The offset of position 32 is added after the floor has
      // been applied.
      LONG N = std::max<LONG>(static_cast<CHAR>(kM[1].power + kM[1].gain_index - v), floor);
      if (r == 32) N += data()->cckOffset;
      LONG pa = -100000;
      // Outside 18..34 half-dB, and at position 32, no PA value is expected. Inside, the value
      // lies on the line between two measurements: target 26 gives 40 + round(4 * (10 - 40) / 10)
      // = 28. Saturation 36 keeps v at 26 or below, so measurements 0 and 1 are the pair in use
      // here.
      if (v >= 18 && v <= 34 && r < 32) {
        const int u = kM[1].power >= v ? 1 : 2;
        pa = kM[u].pa + RoundDiv((kM[u].power - v) * (kM[u - 1].pa - kM[u].pa), kM[u].power - kM[u - 1].power);
      }
      // The gains come from the model's table, so the driver's table is checked against a second
      // copy.
      const auto gains = LegacyTxPowerModel::TolvarGains(N, bandFlag == 1);
      for (ULONG c = 0; c < 2; c++) {
        const ChannelTxPowerEntry* e = cvxEntry(info, c, r);
        EXPECT_EQ(e->powerIndex, N) << channel << " position " << r;
        EXPECT_EQ(e->targetPower, v) << channel << " position " << r;
        EXPECT_EQ(e->expectedPa, pa) << channel << " position " << r;
        EXPECT_EQ(e->radioGain, gains.first) << channel << " position " << r;
        EXPECT_EQ(e->dspGain, gains.second) << channel << " position " << r;
      }
    }
  }
  // Hands the driver a made-up transmit completion. Readings sit above 13 fraction bits in a
  // 24-bit field, so 34 is stored as 34 * 8192 = 0x44000. A reading of 0 stands for a chain that
  // did not measure. The record lives on this stack frame, which outlasts the flow.
  NDIS_STATUS Respond(USHORT retries, ULONG rateWord, LONG readingA, LONG readingB) {
    TxResult r = {};
    r.retryWord = retries;
    r.rateWord = rateWord;
    r.firstValue24 = static_cast<ULONG>(readingA * 8192) & 0xFFFFFF;
    r.secondValue24 = static_cast<ULONG>(readingB * 8192) & 0xFFFFFF;
    MmacTxCompleteRecord record = {};
    record.result = &r;
    NDIS_STATUS status = 0;
    InFlow([&](FlowContext* flow) { status = mcalibTlzTxCheckResponse(slot(), &record, sizeof(record), flow); });
    return status;
  }
  // Tests compare this count before and after a step to see whether a table was sent.
  size_t Tables() { return model().TolvarTables().size(); }
};

TEST_F(TlzTest, ChannelsAtTwentyAndFortyMegahertz) {
  Start(Calib5());
  struct Case {
    LONG bandFlag, channel;
    bool ht40, upper;
  };
  // On each band one 20 MHz channel, one 40 MHz upper and one 40 MHz lower channel are computed,
  // so both lookups in Info and both index floors are covered.
  for (const Case& k : {Case{1, 6, false, false}, Case{1, 5, true, true}, Case{1, 9, true, false}, Case{0, 36, false, false},
                        Case{0, 40, true, true}, Case{0, 149, true, false}}) {
    SCOPED_TRACE(k.channel);
    EXPECT_EQ(Execute(k.bandFlag, k.channel, k.ht40, k.upper, kTlzNoRequest, false), 0u);
    ExpectChannel(k.bandFlag, k.channel, k.ht40, k.upper);
  }
  // On 5 GHz the low rates may reach the -9 floor and the 123/117 rows.
  EXPECT_EQ(LegacyTxPowerModel::TolvarGains(-9, false), (std::pair<uint8_t, uint8_t>{63, 123}));
  // -20 lies below the lowest row, so the lookup must stop at that row: 123 on 5 GHz, the same as
  // for -9, and 63 with 110 on 2.4 GHz.
  UCHAR radio = 0, dsp = 0;
  tlzGetGainsForPowerIndex(-20, 0, &radio, &dsp);
  EXPECT_EQ(dsp, 123);
  tlzGetGainsForPowerIndex(-20, 1, &radio, &dsp);
  EXPECT_EQ(radio, 63);
  EXPECT_EQ(dsp, 110);
}

TEST_F(TlzTest, RxonSendsTheTableWithItsReportAndMeasurementRequest) {
  Start(Calib5());
  SendRxon(6, true);
  ASSERT_FALSE(model().TolvarTables().empty());
  const auto& t = model().TolvarTables().back();
  // 33 positions with four gain bytes each take 132 of the 136 bytes.
  EXPECT_EQ(t.bytes.size(), 136u);
  EXPECT_EQ(t.band, 1);
  EXPECT_EQ(t.measure, 1);
  EXPECT_EQ(t.channel, 6);
  // Each position carries the radio gains of both chains first and then their DSP gains, not one
  // pair per chain.
  for (ULONG r = 0; r < 33; r++) {
    EXPECT_EQ(t.positions[r][0], Entry(1, 6, 0, r)->radioGain);
    EXPECT_EQ(t.positions[r][1], Entry(1, 6, 1, r)->radioGain);
    EXPECT_EQ(t.positions[r][2], Entry(1, 6, 0, r)->dspGain);
    EXPECT_EQ(t.positions[r][3], Entry(1, 6, 1, r)->dspGain);
  }
  // The pending flag is the driver's side of the measure field checked above: only while it is set
  // does a completion lead to a correction.
  EXPECT_TRUE(data()->flags & TLZ_TXP_MEAS_PENDING);
  EXPECT_TRUE(data()->flags & TLZ_TXP_TABLE_VALID);
  TlzTxPowerReport report = {};
  ASSERT_EQ(mibOrdVarLenTblRead(mib()->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(report), &report),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(report.state, 1);
  EXPECT_EQ(report.channel, 6);
  EXPECT_EQ(report.bandFlag, 1);
  EXPECT_EQ(report.saturation, 36);
  // The report is in half-dB while the channel table and the ordinal checked below are in dBm,
  // hence the factor 2.
  EXPECT_EQ(report.regulatoryLimit, 2 * static_cast<CHAR>(Info(1, 6)[kChannelInfoMaxPower]));
  EXPECT_EQ(report.temperature, 25);
  EXPECT_EQ(report.chains[0].gainIndex, 40);
  EXPECT_EQ(report.positions[0].target, Entry(1, 6, 0, 0)->targetPower);
  EXPECT_EQ(report.positions[0].chains[1].powerIndex, Entry(1, 6, 1, 0)->powerIndex);
  EXPECT_EQ(report.positions[7].backoff, 20);
  EXPECT_EQ(Ordinal(MIB_CHANNEL_MAX_TX_POWER), static_cast<ULONG>(static_cast<CHAR>(Info(1, 6)[kChannelInfoMaxPower])));
  // The header of the block is kept.
  UCHAR header[8] = {};
  ASSERT_EQ(mibOrdVarLenTblRead(mib()->varLenTable, MIB_VL_TLZ_CALIB_HEADER, 8, header), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(header[0], 36);
}

TEST_F(TlzTest, VersionFourNeverAsksForAMeasurement) {
  Start(Calib4());
  SendRxon(6, true);
  ASSERT_FALSE(model().TolvarTables().empty());
  EXPECT_EQ(model().TolvarTables().back().measure, 0);
  EXPECT_TRUE(data()->flags & TLZ_TXP_NO_CLOSED_LOOP);
  EXPECT_FALSE(data()->flags & TLZ_TXP_MEAS_PENDING);
  // Measurement 1 stands for all three: the same index, and two equal powers give PA_B.
  EXPECT_EQ(Entry(1, 6, 0, 0)->powerIndex, 30 + 40 - 26);
  EXPECT_EQ(Entry(1, 6, 1, 0)->expectedPa, 40);
  // The same completion leads to a correction in OneCorrectionFromTheNextCleanReading. Here no
  // measurement was requested, so it must be accepted without a new table.
  const size_t before = Tables();
  EXPECT_EQ(Respond(0, 0x4000 | 13, 34, 0), 0u);
  EXPECT_EQ(Tables(), before);
}

// Without a usable calibration the RXON's table cannot be computed: the operation fails,
// the RXON's flow (and the join behind it) does not.
TEST_F(TlzTest, AnUncomputableTableDoesNotFailTheRxon) {
  // Version 1 belongs neither to layouts 2-4 nor to layout 5, so no measurements can be taken from
  // the block.
  TlzTxpCalib c = Calib5();
  c.version = 1;
  Start(c);
  NDIS_STATUS status = 0;
  // The direct call shows that the operation itself reports the failure; the RXON event further
  // down must still succeed under the same conditions.
  InFlow([&](FlowContext* flow) { status = mcalibTlzTxPowerSetUcodeTable(calib(), nullptr, 0, flow); });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  std::vector<UCHAR> r(52, 0);
  r[kCvxRxonFlags] = 1;
  r[kCvxRxonChannel] = 6;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, 52, r.data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RXON_CMD_SENT, 0, r.data(), 52), NDIS_STATUS_SUCCESS);
  Run(1000);
  EXPECT_TRUE(model().TolvarTables().empty());
}

// A report that cannot be stored fails the computation with an error status, not a success
// code, and no table goes out. The service runs on a variable-length table without the slot.
TEST_F(TlzTest, AFailedReportStoreIsAFailure) {
  Start(Calib5());
  MibVarLenOrdinalTable* small = mibOrdVarLenTblConstruct();
  ASSERT_NE(small, nullptr);
  // The highest ordinal of this table is one below the report's, so storing the report has to
  // fail.
  ASSERT_EQ(mibOrdVarLenTblInitialize(small, MIB_VL_TX_POWER_CALIB_REPORT - 1, "small"), NDIS_STATUS_SUCCESS);
  MibVarLenOrdinalTable* kept = calib()->varLenTable;
  // Only the service's pointer is exchanged. It has to be put back before the small table is
  // freed, or the service would be left with a dangling pointer at teardown.
  calib()->varLenTable = small;
  const size_t before = Tables();
  NDIS_STATUS status = 0;
  InFlow([&](FlowContext* flow) { status = mcalibTlzTxPowerExecute(slot(), flow, 1, 6, 0, 0, kTlzNoRequest, true); });
  calib()->varLenTable = kept;
  mibOrdVarLenTblFree(small);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Tables(), before);
}

TEST_F(TlzTest, TargetsAndGroups) {
  Start(Calib5());
  // A target of 17 half-dB has no expected PA value; 18 and 34 have.
  for (LONG target : {17, 18, 34}) {
    EXPECT_EQ(Execute(1, 6, 0, 0, target, false), 0u);
    EXPECT_EQ(Entry(1, 6, 0, 0)->expectedPa != kTlzNoPa, target != 17) << target;
  }
  EXPECT_EQ(tlzSubBandGroup(14), 4);
  EXPECT_EQ(tlzSubBandGroup(43), 0);
  EXPECT_EQ(tlzSubBandGroup(44), 1);
  // Channels 0 and 201 are turned away as arguments. Channel 171 below passes that check and fails
  // later with a different status, because the last band ends at 165.
  EXPECT_EQ(Execute(1, 0, 0, 0, kTlzNoRequest, false), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Execute(0, 201, 0, 0, kTlzNoRequest, false), WDRV_STATUS_BAD_ARGUMENT);
  // A centre in no band of the block is refused.
  EXPECT_EQ(Execute(0, 171, 0, 0, kTlzNoRequest, false), STATUS_UNSUCCESSFUL);
  // The version 2-4 index table.
  EXPECT_EQ(tlzGetChannelCalibIndex(1, 0), 0u);
  // The second argument selects between two index ranges for one channel number: channel 5 is
  // index 4 with 0 and 44 with 1.
  EXPECT_EQ(tlzGetChannelCalibIndex(5, 0), 4u);
  EXPECT_EQ(tlzGetChannelCalibIndex(5, 1), 44u);
  EXPECT_EQ(tlzGetChannelCalibIndex(38, 1), 49u);
  EXPECT_EQ(tlzGetChannelCalibIndex(159, 0), 59u);
}

TEST_F(TlzTest, RoundingAndVoltageCompensation) {
  EXPECT_EQ(tlzRoundDiv(5, 2), 3);
  EXPECT_EQ(tlzRoundDiv(-5, 2), -3);
  EXPECT_EQ(tlzRoundDiv(4, -3), -1);
  EXPECT_EQ(tlzRoundDiv(7, 0), 0);  // a zero divisor gives nothing
  EXPECT_EQ(prvmGetVoltageCompensation(-10000, 5), 0);
  EXPECT_EQ(prvmGetVoltageCompensation(100, 107), 2);   // (14 + 7) / 14 = 1, doubled
  // The same 7 counts in the other direction give -1, since only the positive side is doubled.
  EXPECT_EQ(prvmGetVoltageCompensation(100, 93), -1);
  EXPECT_EQ(prvmGetVoltageCompensation(100, 140), 0);   // 40 counts: outside -2..2
}

TEST_F(TlzTest, TemperatureChangesOfTwoAndThree) {
  Start(Calib5());
  SendRxon(6, true);
  const size_t before = Tables();
  // Two degrees are below the threshold, so no table is sent; three degrees send one.
  SetCelsius(27);
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibTlzTxCompensateForTemperatureDif(slot(), flow), 0u); });
  EXPECT_EQ(Tables(), before);
  const LONG index = Entry(1, 6, 0, 0)->powerIndex;
  SetCelsius(28);
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibTlzTxCompensateForTemperatureDif(slot(), flow), 0u); });
  ASSERT_EQ(Tables(), before + 1);
  EXPECT_EQ(data()->lastTemperature, 28);
  // Group 4 (channel 6): round((28 - 25) / 3) = 1 lowers the index by one.
  EXPECT_EQ(Entry(1, 6, 0, 0)->powerIndex, index - 1);
  // Channel 36 is not the tuned channel, so this shows that other channels are recomputed too. Its
  // group uses 4.5 degrees per step: round(6 / 9) = 1, which gives 70 - 26 - 1 = 43.
  EXPECT_EQ(Entry(0, 36, 0, 0)->powerIndex, 70 - 26 - RoundDiv(3 * 2, 9));
}

TEST_F(TlzTest, DiagnosticModes) {
  Start(Calib5());
  // Sends one request with an 8-byte buffer whose mode is at offset 4. A query answers in the same
  // place, so out is copied from the buffer after the call.
  auto oid = [&](USHORT kind, ULONG mode, ULONG* out = nullptr) {
    std::vector<UCHAR> b(8, 0);
    std::memcpy(b.data() + 4, &mode, 4);
    ULONG w = 0, n = 0;
    OidEventRequest r = {};
    r.buffer = b.data();
    r.bufferLength = 8;
    r.bytesWritten = &w;
    r.bytesNeeded = &n;
    r.kind = kind;
    MacEvent event{0, 0, &r, sizeof(r), nullptr};
    NDIS_STATUS status = mcalibTlzTxHandleSvOidTxPwrCalibControl(slot(), &event, nullptr);
    if (out) std::memcpy(out, b.data() + 4, 4);
    return status;
  };
  struct Case {
    ULONG mode, flags;
  };
  // The modes run on one adapter in this order, so each one must also clear what the previous one
  // set: 4 after 3 drops the fixed power, 2 after 4 drops the rest.
  for (const Case& k : {Case{1, TLZ_TXP_FIXED_POWER}, Case{3, TLZ_TXP_FIXED_POWER | TLZ_TXP_NO_CLOSED_LOOP},
                        Case{4, TLZ_TXP_NO_CLOSED_LOOP}, Case{2, 0}}) {
    EXPECT_EQ(oid(kOidKindPrivateSet, k.mode), 0u);
    EXPECT_EQ(data()->flags & (TLZ_TXP_FIXED_POWER | TLZ_TXP_NO_CLOSED_LOOP), k.flags);
    ULONG mode = 0;
    EXPECT_EQ(oid(kOidKindPrivateQuery, 0, &mode), 0u);
    // A query tells only fixed power (1) from normal (2), so mode 3 reads back as 1 and mode 4 as
    // 2.
    EXPECT_EQ(mode, (k.flags & TLZ_TXP_FIXED_POWER) ? 1u : 2u);
  }
  EXPECT_EQ(oid(7, 1), STATUS_UNSUCCESSFUL);
}

TEST_F(TlzTest, WakeOnWlanTable) {
  Start(Calib5());
  SendRxon(6, true);
  InFlow([&](FlowContext* flow) { mcalibTlzTxPowerWowConfig(calib(), flow, nullptr, slot()); });
  ASSERT_TRUE(model().Wow().has_value());
  const auto& w = *model().Wow();
  const LONG maxDbm = static_cast<CHAR>(Info(1, 6)[kChannelInfoMaxPower]);
  EXPECT_EQ(w.channelMax, 2 * maxDbm);
  EXPECT_EQ(w.temperature, 25);
  EXPECT_EQ(w.levelIndex, cvxWowLevelIndex(maxDbm));
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(w.levels[i], 4 * (i + 1));
    const ChannelTxPowerEntry* e = Entry(1, 6, 0, 0);
    // A level above the channel maximum is capped by it. The index then rises by the distance from
    // the target to the cap: target 26 at index 44 becomes 26 - 4 + 44 = 66 at level 4.
    const LONG cap = std::min<LONG>(2 * maxDbm, 4 * (i + 1));
    const auto gains = LegacyTxPowerModel::TolvarGains(static_cast<CHAR>(e->targetPower - cap + e->powerIndex), true);
    EXPECT_EQ(w.gains[i][0][0], gains.first) << i;
    EXPECT_EQ(w.gains[i][0][1], gains.second) << i;
  }
  // A maximum below 4 dBm takes level 0.
  EXPECT_EQ(cvxWowLevelIndex(3), 0);
  EXPECT_EQ(cvxWowLevelIndex(4), 0);
}

// ---- The correction -----------------------------------------------------------------------

class TlzLoopTest : public TlzTest {
 protected:
  // Every test of this class starts on channel 6 with a table sent and its measurement still
  // outstanding.
  void SetUp() override {
    TlzTest::SetUp();
    Start(Calib5());
    SendRxon(6, true);
    ASSERT_TRUE(data()->flags & TLZ_TXP_MEAS_PENDING);
  }
};

TEST_F(TlzLoopTest, OneCorrectionFromTheNextCleanReading) {
  const size_t before = Tables();
  std::vector<LONG> a, b;
  for (ULONG r = 0; r < 33; r++) {
    a.push_back(Entry(1, 6, 0, r)->powerIndex);
    b.push_back(Entry(1, 6, 1, r)->powerIndex);
  }
  // 6 Mbit/s on chain A only, target 26: a retried frame keeps the measurement pending.
  EXPECT_EQ(Respond(1, 0x4000 | 13, 34, 0), 0u);
  EXPECT_TRUE(data()->flags & TLZ_TXP_MEAS_PENDING);
  EXPECT_EQ(Tables(), before);
  // The reading 34 lies on 30 + round(-10 * (40 - 34) / 30) = 28 half-dB: two too strong.
  EXPECT_EQ(*model().TolvarPaWord(0, 0) >> 13, 28u);  // the model's own reading on target
  EXPECT_EQ(Respond(0, 0x4000 | 13, 34, 0), 0u);
  EXPECT_FALSE(data()->flags & TLZ_TXP_MEAS_PENDING);
  ASSERT_EQ(Tables(), before + 1);
  // The corrected table asks for no new measurement, so one request leads to one correction and
  // the loop cannot run on by itself.
  EXPECT_EQ(model().TolvarTables().back().measure, 0);
  // One reading at position 0 shifts all 33 positions of its chain. A higher index means less
  // power, so two half-dB too strong adds 2.
  for (ULONG r = 0; r < 33; r++) {
    EXPECT_EQ(Entry(1, 6, 0, r)->powerIndex, a[r] + 2) << r;
    EXPECT_EQ(Entry(1, 6, 1, r)->powerIndex, b[r]) << r;  // chain B had no reading
  }
  EXPECT_EQ(data()->correctionCount, 1u);
  TlzTxPowerReport report = {};
  ASSERT_EQ(mibOrdVarLenTblRead(mib()->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(report), &report),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(report.state, 2);
  EXPECT_EQ(report.chains[0].measuredPa, 34);
  EXPECT_EQ(report.chains[0].correction, 2);
  EXPECT_EQ(report.chains[1].measuredPa, kTlzNoPa);
  // Further completions are ignored until the next table with a measurement request.
  EXPECT_EQ(Respond(0, 0x4000 | 13, 10, 0), 0u);
  EXPECT_EQ(Tables(), before + 1);
}

TEST_F(TlzLoopTest, EntriesAtTheirFloorStay) {
  SendRxon(36, false);
  ASSERT_TRUE(data()->flags & TLZ_TXP_MEAS_PENDING);
  // This has to follow the RXON, whose computation fills in these entries. -9 is the floor of
  // position 8 on 5 GHz.
  for (ULONG c = 0; c < 2; c++) Entry(0, 36, c, 8)->powerIndex = -9;
  const size_t before = Tables();
  // 6 Mbit/s on both chains (position 8, target 24): readings 4 half-dB too weak.
  const LONG weak = 10;
  // A reading of 10 is the PA of measurement 0 and stands for 20 half-dB, 4 below the target of
  // 24. The index would have to fall, but it is already at the floor, so nothing changes and
  // nothing is sent.
  EXPECT_EQ(Respond(0, 0xC000 | 13, weak, weak), 0u);
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Entry(0, 36, 0, 8)->powerIndex, -9);
  EXPECT_EQ(Entry(0, 36, 1, 8)->powerIndex, -9);
}

TEST_F(TlzLoopTest, RatePositions) {
  EXPECT_EQ(tlzPositionOfRate(0x200 | 10), 32);
  EXPECT_EQ(tlzPositionOfRate(13), 0);
  EXPECT_EQ(tlzPositionOfRate(5), 1);
  EXPECT_EQ(tlzPositionOfRate(3), 6);
  // Position 31 is 7 from the low bits, 8 for both chains (0xC000) and 16 for 0x800.
  EXPECT_EQ(tlzPositionOfRate(0x100 | 7 | 0x800 | 0xC000), 31);
  // A rate word past the positions is unusable, the measurement stays pending.
  EXPECT_EQ(tlzPositionOfRate(0x100 | 20 | 0x800 | 0xC000), -1);
  EXPECT_EQ(Respond(0, 0x100 | 20 | 0x800 | 0xC000, 34, 34), 0u);
  EXPECT_TRUE(data()->flags & TLZ_TXP_MEAS_PENDING);
}

}  // namespace
}  // namespace mmactest
