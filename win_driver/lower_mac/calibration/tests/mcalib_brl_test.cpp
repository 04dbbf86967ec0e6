// Brisel transmit power over the simulated adapter: the per-channel gains from the EEPROM
// groups, the power tables, temperature, power changes and queries, wake-on-WLAN, the
// receive gains and the detector closed loop.
#include "platform/sched/sched.h"
#include "sim/device/registers.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/calibration/tests/mcalib_brl_fixture.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace mmactest {
namespace {

using sim::device::BriselTxpCalib;
using sim::device::EepromFields;
using sim::ucode::LegacyTxPowerModel;

constexpr UCHAR kCodes[12] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

// The base index of a target of V half-dB from five samples {index, power}, as the
// interpolation is defined (exact sample, else the segment below V).
LONG ExpectedBase(const sim::device::BriselTxpGroup& g, LONG V) {
  for (const auto& s : g.samples)
    if (s.power == V) return s.index;
  int w = V > g.samples[1].power ? 0 : V > g.samples[2].power ? 1 : V > g.samples[3].power ? 2 : 3;
  const LONG i0 = g.samples[w].index, i1 = g.samples[w + 1].index;
  const LONG p0 = g.samples[w].power, p1 = g.samples[w + 1].power;
  return (i0 * (1 << 19) + ((i1 - i0) * (1 << 19) * (V - p0)) / (p1 - p0) + (1 << 18)) >> 19;
}
LONG Clamp(LONG v) { return v < 0 ? 0 : v > 77 ? 77 : v; }
LONG Ceiling(const sim::device::BriselTxpGroup& g, int group, int k) {
  const LONG m = g.max_power >> 1;
  if (group == 0) return k == 6 ? m - 7 : k == 7 ? m - 9 : m;
  return k == 5 ? m - 8 : k == 6 ? m - 10 : k == 7 ? m - 12 : m;
}

class BrlTablesTest : public BrlTest {
 protected:
  // Every rate entry of a channel against the computation from the calibration.
  void ExpectChannel(const BriselTxpCalib& c, LONG band, ULONG channel, int group, LONG temperature,
                     bool variant = false) {
    UCHAR* info = Info(band, channel);
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info[kChannelInfoFlags] & CHANNEL_FLAG_VALID) << channel;
    const auto& g = c.groups[group];
    const LONG maxPower = static_cast<CHAR>(info[kChannelInfoMaxPower]);
    const LONG R = (g.temperature - temperature) * 11 / 100;
    for (int k = 0; k < 8; k++) {
      const LONG t = std::min(maxPower, Ceiling(g, group, k));
      const LONG base = ExpectedBase(g, 2 * t);
      const ChannelTxPowerEntry* e = brlEntry(info, k);
      EXPECT_EQ(e->targetPower, t) << channel << " rate " << k;
      EXPECT_EQ(static_cast<CHAR>(e->baseIndex), base) << channel << " rate " << k;
      EXPECT_EQ(e->powerIndex, Clamp(base + R)) << channel << " rate " << k;
      const auto cell = LegacyTxPowerModel::BriselCell(band == 0, Clamp(base + R), variant);
      EXPECT_EQ(e->radioGain, cell.first) << channel << " rate " << k;
      EXPECT_EQ(e->dspGain, cell.second) << channel << " rate " << k;
    }
    const ChannelTxPowerEntry* r12 = brlEntry(info, 2);
    for (int k = 8; k < 12; k++) {
      const ChannelTxPowerEntry* e = brlEntry(info, k);
      EXPECT_EQ(e->powerIndex, Clamp(r12->powerIndex + 10));
      EXPECT_EQ(e->targetPower, r12->targetPower - 5);
    }
    const LONG s = std::min<LONG>(static_cast<CHAR>(info[kChannelInfoScanPowerLimit]), Ceiling(g, group, 0));
    const LONG scanOfdm = Clamp(2 * (brlEntry(info, 0)->targetPower - s) + brlEntry(info, 0)->powerIndex);
    const auto cell = LegacyTxPowerModel::BriselCell(band == 0, scanOfdm, variant);
    EXPECT_EQ(brlScanGains(info, 1)->radioGain, cell.first);
    EXPECT_EQ(brlScanGains(info, 1)->dspGain, cell.second);
  }
  void ExpectFixed(LONG band, ULONG channel) {
    UCHAR* info = Info(band, channel);
    ASSERT_NE(info, nullptr);
    for (int k = 0; k < 8; k++) {
      const UCHAR radio = band == 0 ? (k <= 5 ? 0x33 : 0xAB) : (k <= 4 ? 0x3B : k == 5 ? 0x1B : 0x53);
      EXPECT_EQ(brlEntry(info, k)->radioGain, radio) << channel << " rate " << k;
      EXPECT_EQ(brlEntry(info, k)->dspGain, 110);
    }
    for (int k = 8; k < 12; k++) EXPECT_EQ(brlEntry(info, k)->radioGain, 0x2B);
    EXPECT_EQ(brlScanGains(info, 0)->radioGain, 0x2B);
    EXPECT_EQ(brlScanGains(info, 1)->radioGain, band == 0 ? 0x33 : 0x3B);
  }
};

// Distinct groups: group g's sample indices are shifted by g, so that the group a channel
// took shows in its indices.
BriselTxpCalib ShiftedCalib(uint16_t version) {
  BriselTxpCalib c = LinearBriselCalib(version);
  for (int g = 0; g < 5; g++)
    for (int i = 0; i < 5; i++) c.groups[g].samples[i].index = static_cast<uint8_t>(10 + 10 * i + g);
  return c;
}

// 36 lies below reference 2 (channel 60), 64 between references 2 and 3 (120), 165 above
// reference 4 (157). Cases: layout version; samples below every target (extrapolation
// above sample 0).
class BrlChannelsTest : public BrlTablesTest, public ::testing::WithParamInterface<std::pair<uint16_t, bool>> {};

TEST_P(BrlChannelsTest, ChannelsOfBothBandsFromTheGroups) {
  BriselTxpCalib c = ShiftedCalib(GetParam().first);
  if (GetParam().second)
    for (auto& g : c.groups)
      for (int i = 0; i < 5; i++) g.samples[i].power = static_cast<int8_t>(28 - 4 * i);
  EepromFields f;
  f.brisel_txp = c;
  Start(f);
  EXPECT_EQ(data()->eepromCalValid, 1);
  ExpectChannel(c, 0, 1, 0, 20);
  ExpectChannel(c, 0, 11, 0, 20);
  ExpectChannel(c, 1, 36, 2, 20);
  ExpectChannel(c, 1, 64, 3, 20);
  ExpectChannel(c, 1, 165, 4, 20);
  EXPECT_EQ(data()->corr5[165].group, 4);
  // The RXON's table: the twelve entries as the channel holds them.
  SendRxon(Rxon(36, false));
  ASSERT_FALSE(model().BriselTables().empty());
  const auto& t = model().BriselTables().back();
  EXPECT_EQ(t.bytes.size(), 52u);
  EXPECT_EQ(t.band, 0);
  EXPECT_EQ(t.channel, 36);
  for (int r = 0; r < 12; r++) {
    EXPECT_EQ(t.entries[r][0], kCodes[r]);
    EXPECT_EQ(t.entries[r][1], Entry(1, 36, r)->radioGain);
    EXPECT_EQ(t.entries[r][2], Entry(1, 36, r)->dspGain);
  }
}
INSTANTIATE_TEST_SUITE_P(Images, BrlChannelsTest,
                         ::testing::Values(std::pair<uint16_t, bool>{4, false}, std::pair<uint16_t, bool>{5, false},
                                           std::pair<uint16_t, bool>{4, true}));

TEST_F(BrlTablesTest, ExactSampleAndExtrapolationBelowSampleFour) {
  StartCalibrated();
  // Channel maximum 15 dBm: 30 half-dB is sample 4 exactly (index 50); the 48 and 54 Mbit/s
  // ceilings of group 0 (13 and 11 dBm) lie below it: 54 and 58 from samples 3 and 4.
  ASSERT_EQ(static_cast<CHAR>(Info(0, 1)[kChannelInfoMaxPower]), 15);
  EXPECT_EQ(Entry(0, 1, 0)->powerIndex, 50);
  EXPECT_EQ(Entry(0, 1, 6)->powerIndex, 54);
  EXPECT_EQ(Entry(0, 1, 7)->powerIndex, 58);
  EXPECT_EQ(Entry(0, 1, 8)->powerIndex, 60);
}

class BrlVariantTest : public BrlTablesTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(BrlVariantTest, DeviceVariantCells) {
  const uint16_t id = GetParam();
  StartCalibrated(4, id);
  const bool variant = id == 0x4228;
  for (int i : {11, 12, 13, 16, 17, 29, 30, 32, 33}) {
    const auto cell = LegacyTxPowerModel::BriselCell(1, i, variant);
    EXPECT_EQ(data()->powerTable[0][i].radioGain, cell.first) << i;
    EXPECT_EQ(data()->powerTable[0][i].dspGain, cell.second) << i;
  }
  for (int i = 0; i < 78; i++) {
    const auto cell = LegacyTxPowerModel::BriselCell(0, i);
    EXPECT_EQ(data()->powerTable[1][i].radioGain, cell.first) << i;
    EXPECT_EQ(data()->powerTable[1][i].dspGain, cell.second) << i;
  }
}
INSTANTIATE_TEST_SUITE_P(Devices, BrlVariantTest, ::testing::Values(0x4220, 0x4228));

// An unusable calibration leaves every channel with the fixed gains, and the operation
// reports it; outside input that would index past a table or divide by zero is among them.
struct Spoil {
  const char* what;
  void (*spoil)(BriselTxpCalib&);
};
const Spoil kSpoils[] = {
    {"version3", [](BriselTxpCalib& c) { c.version = 3; }},
    {"notPresent", [](BriselTxpCalib& c) { c.present = 0; }},
    {"groupMaximum39", [](BriselTxpCalib& c) { c.groups[3].max_power = 39; }},
    {"sampleChannel15", [](BriselTxpCalib& c) { c.groups[0].sample_channel = 15; }},
    {"sampleChannelWithoutEntry", [](BriselTxpCalib& c) { c.groups[2].sample_channel = 37; }},
    {"equalSamplePowers", [](BriselTxpCalib& c) { c.groups[0].samples[4].power = c.groups[0].samples[3].power; }},
};
class BrlUnusableTest : public BrlTablesTest, public ::testing::WithParamInterface<Spoil> {};

TEST_P(BrlUnusableTest, KeepsTheFixedGains) {
  BriselTxpCalib c = LinearBriselCalib();
  GetParam().spoil(c);
  EepromFields f;
  f.brisel_txp = c;
  Start(f);
  EXPECT_EQ(data()->eepromCalValid, 0);
  EXPECT_EQ(data()->flags & BRISEL_TXP_ACTIVE, 0u);
  ExpectFixed(0, 1);
  ExpectFixed(1, 36);
  ExpectFixed(1, 165);
  NDIS_STATUS status = 0;
  data()->flags |= BRISEL_TXP_ACTIVE;
  InFlow([&](FlowContext* flow) { status = mcalibTxSetChannels(slot(), flow, nullptr); });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}
INSTANTIATE_TEST_SUITE_P(Images, BrlUnusableTest, ::testing::ValuesIn(kSpoils),
                         [](const ::testing::TestParamInfo<Spoil>& i) { return std::string(i.param.what); });

// Calibrated hardware is active from start: the control's disable ends only the diagnostic
// mode and keeps the calibrated tables; the query writes both words it claims.
TEST_F(BrlTablesTest, DiagnosticDisableKeepsCalibratedHardwareActive) {
  StartCalibrated();
  ASSERT_TRUE(data()->flags & BRISEL_TXP_ACTIVE);
  std::vector<UCHAR> on = {1, 0, 0, 0, 1, 0, 0, 0}, off(8, 0);
  EXPECT_EQ(Oid(mcalibTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, on), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> query(8, 0xAA);
  ULONG written = 0;
  EXPECT_EQ(Oid(mcalibTxHandleSvOidTxPwrCalibControl, kOidKindPrivateQuery, query, &written), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(query, (std::vector<UCHAR>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Oid(mcalibTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, off), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(data()->flags & (BRISEL_TXP_ACTIVE | BRISEL_TXP_SV_MODE | BRISEL_TXP_FIXED_MAX), BRISEL_TXP_ACTIVE);
  EXPECT_EQ(Entry(0, 1, 0)->powerIndex, 50);
  EXPECT_EQ(Entry(0, 1, 7)->powerIndex, 58);
  std::fill(query.begin(), query.end(), 0xAA);
  EXPECT_EQ(Oid(mcalibTxHandleSvOidTxPwrCalibControl, kOidKindPrivateQuery, query), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(query, std::vector<UCHAR>(8, 0));
}

TEST_F(BrlTablesTest, DiagnosticDisableGivesTheFixedGains) {
  StartCalibrated();
  // Inactive hardware (as after an invalidation) made active by the control.
  data()->flags &= ~BRISEL_TXP_ACTIVE;
  std::vector<UCHAR> on = {1, 0, 0, 0, 0, 0, 0, 0}, off(8, 0);
  EXPECT_EQ(Oid(mcalibTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, on), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(data()->flags & BRISEL_TXP_ACTIVE);
  EXPECT_EQ(Oid(mcalibTxHandleSvOidTxPwrCalibControl, kOidKindPrivateSet, off), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(data()->flags, 0u);
  ExpectFixed(0, 1);
  ExpectFixed(1, 64);
  const size_t before = Tables();
  UCHAR change[12] = {64};
  const ULONG band = 1;
  std::memcpy(change + 4, &band, 4);
  change[8] = 5;
  InFlow([&](FlowContext* flow) { EXPECT_EQ(onChannelPowerChange(slot(), flow, change, sizeof(change)), 0u); });
  EXPECT_EQ(Tables(), before);
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibTxPowerPeriodical(slot(), flow), kCalibRunDone); });
  EXPECT_EQ(Tables(), before);
}

class BrlEventsTest : public BrlTablesTest {};

TEST_F(BrlEventsTest, TemperatureChangesOfEightAndNine) {
  sim::device::EepromFields f;
  f.brisel_txp = LinearBriselCalib();
  Start(f, 0x4220, 0);
  // (20 - 0) * 11 / 100 = 2.
  EXPECT_EQ(Entry(0, 1, 0)->powerIndex, 52);
  SendRxon(Rxon(1, true));
  const size_t before = Tables();
  dev().SetTemperatureReading(-8);  // (28 * 11) / 100 = 3, but a change of 8 is ignored
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibCompensateForTemperatureDif(slot(), flow), 0u); });
  EXPECT_EQ(data()->temperature, 0);
  EXPECT_EQ(Entry(0, 1, 0)->powerIndex, 52);
  dev().SetTemperatureReading(-9);
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibCompensateForTemperatureDif(slot(), flow), 0u); });
  EXPECT_EQ(data()->temperature, -9);
  EXPECT_EQ(Entry(0, 1, 0)->powerIndex, 53);
  EXPECT_EQ(Entry(1, 36, 0)->powerIndex, 53);
  EXPECT_EQ(Entry(0, 1, 8)->powerIndex, 63);
  // Without the force flag no table goes out.
  EXPECT_EQ(Tables(), before);
  // A reading outside -260..25 keeps the last one.
  dev().SetTemperatureReading(26);
  InFlow([&](FlowContext* flow) { mcalibCompensateForTemperatureDif(slot(), flow); });
  EXPECT_EQ(data()->temperature, -9);
}

TEST_F(BrlEventsTest, EveryThreeMinutesThePeriodicWorkResendsTheTable) {
  StartCalibrated();
  SendRxon(Rxon(1, true));
  ASSERT_EQ(data()->channel, 1);
  const size_t before = Tables();
  data()->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibTxPowerPeriodical(slot(), flow), kCalibRunDone); });
  EXPECT_EQ(Tables(), before);
  EXPECT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);  // idle: armed anew
  data()->timeStamp -= 1800000000ll;
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibTxPowerPeriodical(slot(), flow), kCalibRunDone); });
  ASSERT_EQ(Tables(), before + 1);
  EXPECT_EQ(model().BriselTables().back().channel, 1);
  EXPECT_EQ(data()->flags & BRISEL_TXP_FORCE_TEMPERATURE, 0u);
}

// The forced compensation and a loop step build their table under the channel-table
// locker and send it after releasing it: no more spin locks are held at the doorbell than
// for an RXON's table.
TEST_F(BrlEventsTest, TablesAreSentWithTheChannelTableReleased) {
  StartCalibrated();
  struct Probe {
    uint32_t writes = 0, most = 0;
  };
  auto probe = std::make_shared<Probe>();
  auto previous = dev().GetRegHandler(sim::device::reg::kTxWritePointer);
  dev().SetRegHandler(sim::device::reg::kTxWritePointer,
                      {previous.read, [probe, previous](uint32_t old, uint32_t v) {
                         probe->writes++;
                         probe->most = std::max(probe->most, sched::HeldSpinLockCount());
                         return previous.write ? previous.write(old, v) : v;
                       }});
  SendRxon(Rxon(1, true));
  ASSERT_GT(probe->writes, 0u);
  const uint32_t baseline = probe->most;
  *probe = {};
  std::vector<UCHAR> command = {2, 0, 0, 0};
  EXPECT_EQ(Oid(mcalibTxActivateSvOidTxPwrCalib, kOidKindPrivateSet, command), NDIS_STATUS_SUCCESS);
  EXPECT_GT(probe->writes, 0u);
  EXPECT_LE(probe->most, baseline);
  // The activation reports its success with the value 1.
  ASSERT_FALSE(Upper().statuses.empty());
  EXPECT_EQ(Upper().statuses.back().code, ADL_SV_STATUS_TXPWR_CALIB_SUCSESS);
  EXPECT_EQ(Upper().statuses.back().bytes, (std::vector<UCHAR>{1, 0, 0, 0}));
  *probe = {};
  TxPowerMeasurement m = {};
  m.rateIndex = 0;
  data()->vpTemperature = kBrlNoTemperature;
  m.detector = 360;  // one level above the wanted 30
  m.band = data()->band;
  m.channel = data()->channel;
  m.group = data()->currentGroup;
  InFlow([&](FlowContext* flow) { EXPECT_EQ(maclibTxPowerCalibrate(slot(), &m, flow), 0u); });
  EXPECT_EQ(Entry(0, 1, 0)->powerIndex, 51);
  EXPECT_GT(probe->writes, 0u);
  EXPECT_LE(probe->most, baseline);
}

TEST_F(BrlEventsTest, RxonsOfTheCurrentAndAnAssociatedChannel) {
  StartCalibrated();
  SendRxon(Rxon(1, true));
  EXPECT_EQ(data()->channel, 1);
  EXPECT_EQ(data()->band, 0);
  EXPECT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);
  EXPECT_EQ(Ordinal(MIB_CHANNEL_MAX_TX_POWER), 15u);
  data()->lastCorrection = 3;
  auto same = Rxon(1, true);
  NDIS_STATUS status = 0;
  InFlow([&](FlowContext* flow) { status = txPowerCalibRxOnSent(slot(), same.data(), 52, flow); });
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(data()->lastCorrection, 3);  // nothing changed
  auto associated = Rxon(36, false, 1u << 5);
  InFlow([&](FlowContext* flow) { status = txPowerCalibRxOnSent(slot(), associated.data(), 52, flow); });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(data()->channel, 1);
  // Through the service the refusal is only logged: the RXON's own flow succeeds.
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RXON_CMD_SENT, 0, associated.data(), 52), NDIS_STATUS_SUCCESS);
  Run(1000);
  EXPECT_EQ(data()->channel, 1);
}

TEST_F(BrlEventsTest, PowerChanges) {
  StartCalibrated();
  SendRxon(Rxon(1, true));
  const size_t before = Tables();
  auto change = [&](UCHAR channel, ULONG band, UCHAR power) {
    UCHAR b[12] = {channel};
    std::memcpy(b + 4, &band, 4);
    b[8] = power;
    InFlow([&](FlowContext* flow) { EXPECT_EQ(onChannelPowerChange(slot(), flow, b, sizeof(b)), 0u); });
  };
  // Nothing moved: nothing sent, the CCK entries alone, the scan gains recomputed.
  Entry(0, 1, 8)->powerIndex = 33;
  brlScanGains(Info(0, 1), 1)->radioGain = 0;
  change(1, 0, 10);
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Entry(0, 1, 8)->powerIndex, 33);
  EXPECT_NE(brlScanGains(Info(0, 1), 1)->radioGain, 0);
  // The fixed maximum takes the requested power: 10 dBm moves the 6 Mbit/s index by 10.
  data()->flags |= BRISEL_TXP_FIXED_MAX;
  change(1, 0, 10);
  ASSERT_EQ(Tables(), before + 1);
  EXPECT_EQ(Entry(0, 1, 0)->powerIndex, 60);
  EXPECT_EQ(Entry(0, 1, 0)->targetPower, 10);
  EXPECT_EQ(Entry(0, 1, 8)->powerIndex, 70);
  EXPECT_EQ(Entry(0, 1, 8)->targetPower, 5);
  const auto& t = model().BriselTables().back();
  EXPECT_EQ(t.entries[0][0], 13);
  EXPECT_EQ(t.entries[0][1], Entry(0, 1, 0)->radioGain);
  EXPECT_EQ(t.entries[8][0], 10);
  // Another channel changes but sends nothing.
  change(36, 1, 10);
  EXPECT_EQ(Tables(), before + 1);
  EXPECT_EQ(Entry(1, 36, 0)->targetPower, 10);
}

TEST_F(BrlEventsTest, PowerQuery) {
  StartCalibrated();
  struct Case {
    ULONG mode;
    CHAR requested;
    ULONG rate;
    CHAR granted;  // -1: left alone
    LONG index;
  };
  // Channel 1: maximum 15 dBm, target 15 at index 50 for 6 Mbit/s; 48 Mbit/s ceiling 13,
  // target 13 at 54.
  const Case cases[] = {
      {0, 30, 0, -1, 40},  // above the ceiling of 20: the ceiling's gains
      {1, 30, 0, 15, 50},  // limited by the channel maximum
      {1, -4, 0, 0, 80},   // at least 0, the index limited to 77
      {0, 10, 6, -1, 60},
  };
  for (const Case& k : cases) {
    UCHAR q[28] = {};
    const ULONG band = 0;
    std::memcpy(q, &band, 4);
    q[4] = 1;
    q[6] = static_cast<UCHAR>(k.requested);
    q[7] = 0xEE;
    std::memcpy(q + 8, &k.rate, 4);
    std::memcpy(q + 20, &k.mode, 4);
    EXPECT_EQ(mTxCalibGetPower(slot(), q), 0u);
    EXPECT_EQ(q[7], k.granted == -1 ? 0xEE : static_cast<UCHAR>(k.granted));
    const auto cell = LegacyTxPowerModel::BriselCell(1, Clamp(k.index));
    EXPECT_EQ(q[12], cell.first) << k.requested;
    EXPECT_EQ(q[13], cell.second) << k.requested;
  }
  // A rate index past the twelve entries is refused, not read.
  UCHAR q[28] = {};
  q[4] = 1;
  q[8] = 12;
  EXPECT_EQ(mTxCalibGetPower(slot(), q), STATUS_UNSUCCESSFUL);
}

TEST_F(BrlEventsTest, WakeOnWlanPayload) {
  StartCalibrated();
  SendRxon(Rxon(1, true));
  InFlow([&](FlowContext* flow) { mcalibTxPowerWowConfig(calib(), flow, nullptr, slot()); });
  ASSERT_TRUE(model().Wow().has_value());
  const auto& w = *model().Wow();
  EXPECT_EQ(w.channelMax, 15);
  EXPECT_EQ(w.temperature, 20);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(w.levels[i], 2 + 2 * i);
    // Level 2i + 2 capped by the channel maximum of 15: 6 Mbit/s at 50 + 2 * (15 - cap).
    const auto cell = LegacyTxPowerModel::BriselCell(1, Clamp(50 + 2 * (15 - std::min(15, 2 + 2 * i))));
    EXPECT_EQ(w.gains[i][0][0], cell.first) << i;
    EXPECT_EQ(w.gains[i][0][1], cell.second) << i;
  }
}

class BrlRxGainsTest : public BrlTablesTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(BrlRxGainsTest, OnlyFromVersionFive) {
  const uint16_t version = GetParam();
  StartCalibrated(version);
  // The initial calibration may have sent them already; ask again.
  InFlow([&](FlowContext* flow) { EXPECT_EQ(calcRxGains(slot(), flow), 0u); });
  if (version == 4) {
    EXPECT_FALSE(model().RxGains().has_value());
    return;
  }
  ASSERT_TRUE(model().RxGains().has_value());
  const auto& g = *model().RxGains();
  // R = 82 - {40..44}, R0 - 2: 40, 41, 40, 39, 38.
  EXPECT_EQ(g[0], 20);  // group 0's temperature
  for (int c = 0; c < 14; c++) EXPECT_EQ(g[4 + c], 40);
  auto low = [](int f) { return static_cast<UCHAR>((39 * (f - 5240) - 40 * (f - 5580)) / 340); };
  auto high = [](int f) { return static_cast<UCHAR>((38 * (f - 5580) - 39 * (f - 5745)) / 165); };
  EXPECT_EQ(g[18], low(5035));      // channel 7
  EXPECT_EQ(g[18 + 6], low(5180));  // channel 36
  EXPECT_EQ(g[39], high(5580));     // channel 116
  EXPECT_EQ(g[51], high(5825));     // channel 165
  EXPECT_EQ(g[52], low(4915));      // channel 183
}
INSTANTIATE_TEST_SUITE_P(Versions, BrlRxGainsTest, ::testing::Values(4, 5));

// ---- The closed loop -------------------------------------------------------------------

class BrlLoopTest : public BrlTest {
 protected:
  void SetUp() override {
    BrlTest::SetUp();
    StartCalibrated();
    SendRxon(Rxon(1, true));
    ASSERT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);
  }
  MmacFragDesc* Frame(ULONG rateWord, USHORT length) {
    frames_.push_back(std::make_unique<MmacFragDesc>());
    MmacFragDesc* f = frames_.back().get();
    *f = {};
    f->params.rateWord = rateWord;
    f->params.frameLength = length;
    return f;
  }
  void Offer(std::vector<MmacFragDesc*> frames) {
    FragmentList list = {};
    for (size_t i = 0; i < frames.size(); i++) list.fragments[i] = frames[i];
    list.count = static_cast<ULONG>(frames.size());
    EXPECT_EQ(mcalibTxPowerCheckTxFrame(slot(), &list, sizeof(list)), 0u);
  }
  // The completion of a tagged 6 Mbit/s frame whose detector read `detector`.
  NDIS_STATUS Complete(MmacFragDesc* f, ULONG detector, USHORT retries = 0, ULONG rateWord = 13) {
    TxResult r = {};
    r.firstStatus = 1 | (detector << 23);
    r.rateWord = rateWord;
    r.retryWord = retries;
    MmacTxCompleteRecord record = {};
    record.descriptor = f;
    record.result = &r;
    NDIS_STATUS status = 0;
    InFlow([&](FlowContext* flow) { status = mcalibTxCheckResponse(slot(), &record, sizeof(record), flow); });
    return status;
  }
  // One measurement round: a 6 Mbit/s frame offered, tagged and completed.
  void Round(ULONG detector) {
    ASSERT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);
    MmacFragDesc* f = Frame(13, 200);
    Offer({f});
    ASSERT_TRUE(f->params.txFlags & kTxFlagMeasurePower);
    EXPECT_EQ(Complete(f, detector), 0u);
  }
  // VP(n) = 10n + 50: the wanted level 30 reads 350.
  static ULONG Vp(int level) { return static_cast<ULONG>(10 * level + 50); }
  LONG Index() { return Entry(0, 1, 0)->powerIndex; }
  std::vector<UCHAR> LastSuccess() {
    for (auto it = Upper().statuses.rbegin(); it != Upper().statuses.rend(); ++it)
      if (it->code == ADL_SV_STATUS_TXPWR_CALIB_SUCSESS) return it->bytes;
    return {};
  }
  std::vector<std::unique_ptr<MmacFragDesc>> frames_;
};

TEST_F(BrlLoopTest, FrameChoice) {
  MmacFragDesc* short6 = Frame(13, 75);
  Offer({short6});
  EXPECT_FALSE(short6->params.txFlags & kTxFlagMeasurePower);
  EXPECT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);
  // A CCK frame first stops the search.
  MmacFragDesc* cck = Frame(110, 1000);
  MmacFragDesc* ofdm = Frame(13, 500);
  Offer({cck, ofdm});
  EXPECT_FALSE(ofdm->params.txFlags & kTxFlagMeasurePower);
  // 54 Mbit/s must exceed 675 bytes; the 6 Mbit/s frame of 76 behind it is chosen.
  MmacFragDesc* fast = Frame(3, 675);
  MmacFragDesc* chosen = Frame(13, 76);
  const LONG tag = data()->tagCounter;
  Offer({fast, chosen});
  EXPECT_FALSE(fast->params.txFlags & kTxFlagMeasurePower);
  EXPECT_TRUE(chosen->params.txFlags & kTxFlagMeasurePower);
  EXPECT_EQ(chosen->measurementTag, static_cast<ULONG>(tag + 1));
  EXPECT_EQ(data()->flags & (BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING), BRISEL_TXP_MEAS_PENDING);
  // Pending: nothing else is tagged.
  MmacFragDesc* later = Frame(13, 500);
  Offer({later});
  EXPECT_FALSE(later->params.txFlags & kTxFlagMeasurePower);
}

TEST_F(BrlLoopTest, UnusableCompletionsReArmWithoutAStep) {
  struct Case {
    const char* what;
    USHORT retries;
    ULONG rateWord;
  };
  for (const Case& k : {Case{"one retry", 1, 13}, Case{"an HT rate", 0, 0x100 | 7}}) {
    SCOPED_TRACE(k.what);
    MmacFragDesc* f = Frame(13, 200);
    Offer({f});
    // Another frame's completion is not the measurement.
    MmacFragDesc* other = Frame(13, 200);
    EXPECT_EQ(Complete(other, Vp(39)), 0u);
    EXPECT_TRUE(data()->flags & BRISEL_TXP_MEAS_PENDING);
    EXPECT_EQ(Complete(f, Vp(39), k.retries, k.rateWord), 0u);
    EXPECT_EQ(Index(), 50);
    EXPECT_EQ(data()->flags & (BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING), BRISEL_TXP_MEASURE_ARMED);
  }
}

TEST_F(BrlLoopTest, BoundedStepsThenAReversalThatIsUndone) {
  const size_t tables = model().BriselTables().size();
  Round(Vp(39));  // +9 after a reset moves every index by 9
  EXPECT_EQ(Index(), 59);
  EXPECT_EQ(Entry(0, 1, 8)->powerIndex, 69);
  ASSERT_EQ(model().BriselTables().size(), tables + 1);
  EXPECT_EQ(model().BriselTables().back().entries[0][1], Entry(0, 1, 0)->radioGain);
  Run(10000);  // the table's answer re-arms
  Round(Vp(18));  // -12, bounded by |9| - 1
  EXPECT_EQ(Index(), 51);
  Run(10000);
  Round(Vp(31));  // +1
  EXPECT_EQ(Index(), 52);
  Run(10000);
  Round(Vp(29));  // -1, no closer than the +1 was: the +1 is undone and the loop ends
  EXPECT_EQ(Index(), 51);
  EXPECT_EQ(LastSuccess(), (std::vector<UCHAR>{4, 0, 0, 0}));
  EXPECT_EQ(data()->lastCorrection, kBrlNoCorrection);
  EXPECT_EQ(data()->flags & (BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING), 0u);
}

// A step whose table cannot be sent leaves the channel as the device has it and re-arms:
// the next measurement takes the same step again.
TEST_F(BrlLoopTest, AStepThatIsNotSentIsUndone) {
  const size_t tables = model().BriselTables().size();
  MmacFragDesc* f = Frame(13, 200);
  Offer({f});
  ASSERT_TRUE(f->params.txFlags & kTxFlagMeasurePower);
  const UCHAR radio = Entry(0, 1, 0)->radioGain, scan = Info(0, 1)[kChannelInfoScanGains];
  // The measurement that completion would give, handed on without a flow to send in.
  TxPowerMeasurement m = {};
  m.rateIndex = 0;
  m.detector = static_cast<USHORT>(Vp(39));
  m.expectedDetector = static_cast<LONG>(Vp(30));
  m.levelError = 9;
  m.band = 0;
  m.channel = 1;
  m.group = data()->currentGroup;
  EXPECT_NE(mcalibCorrectPower(slot(), data(), &m, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Index(), 50);
  EXPECT_EQ(Entry(0, 1, 8)->powerIndex, 60);
  EXPECT_EQ(Entry(0, 1, 0)->radioGain, radio);
  EXPECT_EQ(Info(0, 1)[kChannelInfoScanGains], scan);
  EXPECT_EQ(model().BriselTables().size(), tables);
  EXPECT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);
  Round(Vp(39));
  EXPECT_EQ(Index(), 59);
  // A forced temperature table that is not sent is a failure, and the loop stays armed.
  data()->flags |= BRISEL_TXP_FORCE_TEMPERATURE;
  data()->flags &= ~BRISEL_TXP_MEASURE_ARMED;
  EXPECT_EQ(mcalibCompensateForTemperatureDif(slot(), nullptr), STATUS_UNSUCCESSFUL);
  data()->flags &= ~BRISEL_TXP_FORCE_TEMPERATURE;
  EXPECT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);
}

// A measurement taken on channel 1 that reaches the correction after a switch to 36 moves
// neither channel: it belongs to 1, and 36 is the table the device has now.
TEST_F(BrlLoopTest, AMeasurementOfAnotherChannelMovesNothing) {
  const LONG at36 = Entry(1, 36, 0)->powerIndex;
  TxPowerMeasurement m = {};
  m.detector = static_cast<USHORT>(Vp(39));
  m.expectedDetector = static_cast<LONG>(Vp(30));
  m.levelError = 9;
  m.band = 0;
  m.channel = 1;
  m.group = data()->currentGroup;
  txCalibChangeChannel(slot(), 1, 36);
  const size_t tables = model().BriselTables().size();
  InFlow([&](FlowContext* flow) { EXPECT_EQ(mcalibCorrectPower(slot(), data(), &m, flow), NDIS_STATUS_SUCCESS); });
  EXPECT_EQ(Index(), 50);
  EXPECT_EQ(Entry(1, 36, 0)->powerIndex, at36);
  EXPECT_EQ(model().BriselTables().size(), tables);
  EXPECT_TRUE(data()->flags & BRISEL_TXP_MEASURE_ARMED);
}

TEST_F(BrlLoopTest, AReversalThatCameCloserSettles) {
  Round(Vp(31));
  EXPECT_EQ(Index(), 51);
  Run(10000);
  // 345 has no level: the nearest below (29) is taken; it lies closer than the +1 did.
  Round(345);
  EXPECT_EQ(Index(), 51);
  EXPECT_EQ(LastSuccess(), (std::vector<UCHAR>{1, 0, 0, 0}));
}

// The model's amplifier and detector against the loop: the offsets of the Part's case
// (+9, then -12 after the step) read through the model's VP curve.
TEST_F(BrlLoopTest, TheModelsDetectorDrivesTheSteps) {
  auto reading = [&]() {
    const auto level = model().BriselOutput(13);
    return level ? static_cast<ULONG>(model().BriselDetector(*level)) : 0u;
  };
  model().SetOffset(0, 0);
  EXPECT_EQ(reading(), Vp(30));
  model().SetOffset(0, 9);
  Round(reading());
  EXPECT_EQ(Index(), 59);
  Run(10000);
  model().SetOffset(0, -3);  // 9 below after the step, 3 more: -12
  Round(reading());
  EXPECT_EQ(Index(), 51);
}

TEST_F(BrlLoopTest, OnTargetReportsAtOnce) {
  Round(Vp(30));
  EXPECT_EQ(Index(), 50);
  EXPECT_EQ(LastSuccess(), (std::vector<UCHAR>{0, 0, 0, 0}));
}

TEST(BrlVpTest, ARisingCurveSetsTheLowestValidLevel) {
  BriselTxPowerData d = {};
  // v(n) = n^2 - 20n + 200 = (n - 10)^2 + 100 (k2 n^2/4 + k3 n/2 + k4): it falls to level 10
  // and rises again below it.
  const LONG64 k[5] = {0, 0, 4LL << 20, -40LL << 20, 200LL << 20};
  mcalibBuildVpTable(&d, k);
  EXPECT_EQ(d.lowestVpLevel, 10);
  EXPECT_EQ(d.vpTable[40], 511u);
  EXPECT_EQ(d.vpTable[10], 100u);
  for (int n = 1; n < 10; n++) EXPECT_EQ(d.vpTable[n], 100u);
  EXPECT_EQ(d.vpInverse[101], 11);  // (11 - 10)^2 + 100
  EXPECT_EQ(d.vpInverse[100], 10);
  // Inverse: only accepted values.
  LONG level = 0;
  findMeasuredPower(d.vpInverse, 104, &level);
  EXPECT_EQ(level, 12);
  // An empty inverse entry takes the nearest level, looking below first.
  UCHAR inverse[512] = {};
  inverse[100] = 7;
  inverse[104] = 9;
  level = 0;
  findMeasuredPower(inverse, 102, &level);
  EXPECT_EQ(level, 7);
  UCHAR empty[512] = {};
  level = 5;
  findMeasuredPower(empty, 300, &level);
  EXPECT_EQ(level, 5);
}

}  // namespace
}  // namespace mmactest
