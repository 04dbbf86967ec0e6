// The power service: effective level, thermal hysteresis, grants, PAN, CAM state, its
// OIDs, and the vectors the microcode receives.
#include <array>
#include <cstring>
#include <vector>

#include "sim/ucode/stats_model.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mpm_internal.h"
#include "win_driver/lower_mac/core/tests/mspctrm_fixture.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace mmactest {
namespace {

// A vector as the microcode took it (32 or 36 bytes).
struct Taken {
  // The reserved byte at offset 2 has no member here, so no test can check it.
  USHORT flags;
  UCHAR mode;
  ULONG rx, tx;
  std::array<ULONG, 5> sleep;
  ULONG keepAlive;  // 0 when the generation has no room for it
  size_t length;
};

// Reads fixed offsets without a bounds check, so the vector must hold at least 32 bytes: the five
// intervals sit at 12, 16, 20, 24 and 28, and the last one ends at byte 31.
Taken Decode(const std::vector<UCHAR>& b) {
  Taken t{};
  t.length = b.size();
  t.flags = Get16(b, 0);
  t.mode = b[3];
  t.rx = Get32(b, 4);
  t.tx = Get32(b, 8);
  for (int i = 0; i < 5; i++) t.sleep[i] = Get32(b, 12 + 4 * i);
  // The keep-alive word lies at 32 to 35. A 32-byte vector ends just before it, so the length is
  // tested before the read.
  t.keepAlive = b.size() >= 36 ? Get32(b, 32) : 0;
  return t;
}

// The level a vector stands for, read back from its receive timeout and first interval.
bool IsLevelZero(const Taken& t) { return t.flags == 0 && t.rx == 0 && t.sleep[4] == 0; }

// Tests drive the service through OIDs and events, then look at what reached the simulated
// microcode. The model's list of vectors keeps growing, so `seen_` marks how far a test has read.
// A bare NewVectors() call throws away what the preparation sent, which lets the next count cover
// one step only.
class PmTest : public SpectrumTest {
 protected:
  // The base class's subscriptions are kept and the CAM event is added, because PostedCount can
  // count it only once RecordPosted listens for it.
  void Subscriptions() override {
    SpectrumTest::Subscriptions();
    Subscribe(MMAC_EV_CAM_POWER_STATE, 9, RecordPosted);
  }
  // Starting the adapter posts events and may send vectors of its own. Both are dropped here, so a
  // test's counts begin at zero after this call.
  void StartPm(Family family = Family::CalvexA) {
    Start(family);
    PostedEvents().clear();
    seen_ = Vectors().size();
  }
  // Service ids start at 1 and the slots at 0, hence the subtraction. The cast is unchecked, and
  // the result is the live service, so writing through it changes what the service does next.
  MpmService* Pm() { return reinterpret_cast<MpmService*>(fp()->services->slots[kMpmServiceId - 1]); }
  const std::vector<std::vector<UCHAR>>& Vectors() { return nic().microcode.commands().PowerVectors(); }
  // Vectors taken since the last call.
  std::vector<Taken> NewVectors() {
    // Decoding copies the fields out, so the result stays valid while the model's list grows.
    // Moving `seen_` to the end makes a second call return nothing until another vector arrives.
    std::vector<Taken> out;
    for (size_t i = seen_; i < Vectors().size(); i++) out.push_back(Decode(Vectors()[i]));
    seen_ = Vectors().size();
    return out;
  }
  // Asks for a mode as the operating system does. Modes 8, 16 and 24 come out as levels 1, 3 and
  // 5, and 0 as level zero. The status is that of the set itself; the run after it gives the
  // vector time to reach the model, so callers can read NewVectors() at once.
  NDIS_STATUS Mode(ULONG mode) {
    std::vector<UCHAR> b(4);
    Put32(b, 0, mode);
    const NDIS_STATUS status = Set(OID_DOT11_POWER_MGMT_REQUEST, b);
    Run(2000);
    return status;
  }
  // A failed query is recorded as a failure but doesn't end the test, so the value returned then
  // is whatever `buffer_` holds.
  ULONG QueryMode() {
    EXPECT_EQ(Query(OID_DOT11_POWER_MGMT_REQUEST, std::vector<UCHAR>(4)), NDIS_STATUS_SUCCESS);
    return Get32(buffer_, 0);
  }
  // The adapter at `k` kelvin: the model's statistics notification, whose Calvex reading
  // (degrees Celsius) the temperature calibration measures and announces.
  void Kelvin(ULONG k) {
    // The reading alone changes nothing. It has to travel in a statistics notification, and the
    // run afterwards lets the calibration and the power service act on it. The notification has
    // the CalvexA form, so this helper suits the default family of StartPm.
    auto& stats = nic().microcode.commands().Stats();
    stats.SetKelvin(static_cast<int>(k));
    nic().microcode.SendNotification(sim::ucode::kStatisticsNotificationId,
                                     stats.Notification(sim::ucode::Generation::CalvexA, 6, true));
    Run(3000);
  }
  // Builds the eight-byte state command: two bytes, two bytes of padding, then the requester's bit
  // at offset 4. With `a` at 0 the requester withholds power save, with 1 it gives it back.
  NDIS_STATUS Grant(UCHAR a, UCHAR b, ULONG bit) {
    std::vector<UCHAR> v(8, 0);
    v[0] = a;
    v[1] = b;
    Put32(v, 4, bit);
    const NDIS_STATUS status = Set(MMAC_CMD_POWER_MGMT_STATE, v);
    Run(2000);
    return status;
  }
  // An active BSS whose TIM element has the given body (none: no TIM element).
  void ActiveBss(std::vector<UCHAR> timBody, bool present = true) {
    ApRecord ap;
    if (present) {
      // An element is its id (5 for TIM), its body length and the body. The length is taken from
      // the body given, so a short body makes a well-formed but short element.
      std::vector<UCHAR> tim = {5, static_cast<UCHAR>(timBody.size())};
      tim.insert(tim.end(), timBody.begin(), timBody.end());
      ap.extra = {tim};
    }
    ASSERT_EQ(Beacon(MIB_VL_ACTIVE_BEACON, ap), NDIS_STATUS_SUCCESS);
  }
  // A TIM body starts with the DTIM count, and the period is its second byte. That is why a body
  // of one byte has no period to read.
  void Dtim(UCHAR period) { ActiveBss({0, period, 0, 0}); }
  std::vector<std::vector<UCHAR>> Throttling() { return StatusData(VOKRA_EVENT_THERMAL_THROTTLING); }

  // Index of the first vector NewVectors() has not returned yet.
  size_t seen_ = 0;
};

// ---- The table and its adjustment ---------------------------------------------------------

struct AdjustCase {
  const char* name;
  int dtim;  // -1: no TIM element; -2: one too short for its period
  // Written straight into the service, so a case can pair a row and a level without the events
  // that would lead there.
  ULONG row, level;
  std::array<ULONG, 5> sleep;
  bool skipFlag;
};

class PmAdjustTest : public PmTest, public ::testing::WithParamInterface<AdjustCase> {};

// Calls the adjustment directly, with no vector sent. The period comes from the stored beacon,
// while row and level are set by hand, so the event that normally updates them isn't raised.
TEST_P(PmAdjustTest, SleepIntervalsFollowTheDtimPeriod) {
  const AdjustCase& c = GetParam();
  StartPm();
  if (c.dtim == -1) {
    ActiveBss({}, false);
  } else if (c.dtim == -2) {
    ActiveBss({0});
  } else {
    Dtim(static_cast<UCHAR>(c.dtim));
  }
  MpmService* s = Pm();
  s->row = c.row;
  s->effectiveLevel = c.level;
  // Zeroed first, so a skip flag found afterwards was set by the adjustment.
  PowerVector v{};
  prvMpmAdjustSleepVector(s, &v);
  EXPECT_EQ((std::array<ULONG, 5>{v.sleepIntervals[0], v.sleepIntervals[1], v.sleepIntervals[2], v.sleepIntervals[3],
                                  v.sleepIntervals[4]}),
            c.sleep);
  EXPECT_EQ((v.flags & kPowerFlagDtimSkip) != 0, c.skipFlag);
}

// With a period, the longest interval expected is a multiple of it: 9 is 3 x 3 for DTIM 3, and 2
// is 2 x 1 for DTIM 1. Without a usable period all five intervals drop to 1 and the skip flag
// stays clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, PmAdjustTest,
    ::testing::Values(AdjustCase{"Dtim3Level5", 3, 1, 5, {2, 4, 6, 9, 9}, true},
                      AdjustCase{"Dtim1Level4", 1, 0, 4, {1, 1, 2, 2, 2}, true},
                      AdjustCase{"NoTim", -1, 1, 3, {1, 1, 1, 1, 1}, false},
                      // A TIM element too short to hold the period counts as none.
                      AdjustCase{"ShortTim", -2, 1, 3, {1, 1, 1, 1, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same short element taken through the event path: the service stores the unknown marker and
// settles on row 1, the middle one, instead of keeping a stale period.
TEST_F(PmTest, ATimTooShortForItsPeriodIsNoDtim) {
  StartPm();
  ActiveBss({0});
  ASSERT_EQ(Raise(MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Pm()->dtimPeriod, kMpmDtimUnknown);
  EXPECT_EQ(Pm()->row, 1u);
}

TEST_F(PmTest, TheRowFollowsTheDtimPeriodAndEachChangeSendsAVector) {
  StartPm();
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  // Drops the vector that the mode request sent, so the loop counts only those caused by a changed
  // period.
  NewVectors();
  // Neighbouring entries differ in row as well as in period (0, 1, 2, then 0 again), so each step
  // has a reason to send exactly one vector.
  for (auto [dtim, row] : {std::pair<UCHAR, ULONG>{1, 0}, {7, 1}, {20, 2}, {2, 0}}) {
    Dtim(dtim);
    ASSERT_EQ(Raise(MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Pm()->row, row) << int{dtim};
    EXPECT_EQ(NewVectors().size(), 1u) << int{dtim};
  }
  // The same period again changes nothing.
  ASSERT_EQ(Raise(MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(NewVectors().empty());
  // Row 0, level 3 at DTIM 2: 2, 2, 2, 2 and a fifth of 255 -> 2, all capped at 2.
  Dtim(2);
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  const std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].sleep, (std::array<ULONG, 5>{2, 2, 2, 2, 2}));
  // The receive timeout tells the levels apart in these tests: 204800 at level 1, 51200 at level 3
  // and 25600 at level 5.
  EXPECT_EQ(v[0].rx, 51200u);
  EXPECT_EQ(v[0].tx, 102400u);
}

TEST_F(PmTest, KeepAliveFillsTheLastWordExceptOnBrisel) {
  // Set before the start, so that the service comes up with it. The command further down then has
  // a different value to replace.
  registry().SetInt("KeepAlivePeriod", 3);
  StartPm();
  SetOrdinal(MIB_APSD_ENABLED, 1);
  // The keep-alive word counts beacons, not seconds. An interval of 200 gives 1000 / 200 = 5
  // beacons a second, so 3 seconds become 15 and 7 seconds become 35.
  SetOrdinal(MIB_BEACON_INTERVAL, 200);
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].length, 36u);
  EXPECT_EQ(v[0].keepAlive, 3u * 5);
  // A keep-alive period from the upper MAC replaces the registry's and sends again.
  std::vector<UCHAR> seconds(4);
  Put32(seconds, 0, 7);
  ASSERT_EQ(Command(MMAC_CMD_KEEP_ALIVE, seconds.data(), 4), NDIS_STATUS_SUCCESS);
  v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].keepAlive, 7u * 5);
  // The command also updates the ordinal, so the stored period and the one in the vector agree.
  EXPECT_EQ(Ordinal(MIB_KEEP_ALIVE_PERIOD), 7u);
}

TEST_F(PmTest, BriselTakesThirtyTwoBytesAndNoKeepAlive) {
  StartPm(Family::Brisel);
  // A nonzero period is put in place on purpose: the service must still hold 0 at the end, which
  // shows that this family ignores the ordinal.
  SetOrdinal(MIB_KEEP_ALIVE_PERIOD, 5);
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  const std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].length, 32u);
  EXPECT_EQ(Pm()->keepAlivePeriod, 0u);
}

// The overrides act on the outgoing vector after the table has been worked out. Values without an
// override, such as the receive timeout, still come from level 5.
TEST_F(PmTest, DebugOverridesReplaceTheIntervalsButNotTheLastSleepOrdinal) {
  registry().SetInt("PowerIndex", 2);
  registry().SetInt("SleepVector", 0x05040321);  // 1, 2, 3, 4, 5 with a 0 in no place
  registry().SetInt("SleepModes", 2);
  registry().SetInt("TxDataTimeout", 777);
  StartPm();
  // DTIM 3 at level 5 gives a table result ending in 9, which differs from every override value,
  // so the two sources can't be confused below.
  Dtim(3);
  ASSERT_EQ(Raise(MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED), NDIS_STATUS_SUCCESS);
  NewVectors();
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  const std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].sleep, (std::array<ULONG, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(v[0].mode, 0x80);
  EXPECT_EQ(v[0].tx, 777u);
  EXPECT_EQ(v[0].rx, 25600u);
  // The ordinal keeps the 9 computed from the table, although the vector itself carried 5 in that
  // place.
  EXPECT_EQ(Ordinal(MIB_PM_LAST_SLEEP_INTERVAL), 9u);
  // Level 5 with FastPDEnabled (default 1): fast power-down.
  EXPECT_TRUE(v[0].flags & kPowerFlagFastPowerDown);
}

TEST_F(PmTest, ThePciLinkWordSetsFlagBitThreeOfEveryLevelAboveZero) {
  // The hook has to be set before StartPm, because it prepares the simulated device before the
  // adapter is built on it.
  beforeBuild_ = [](sim::ucode::SimNic& n) { n.device.SetPciLinkWord(0x0000); };
  StartPm();
  ASSERT_EQ(Mode(8), NDIS_STATUS_SUCCESS);
  std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  // Compared as a whole, so this also shows that level 1 sets neither the fast power-down nor the
  // DTIM skip flag here.
  EXPECT_EQ(v[0].flags, kPowerFlagSaving | kPowerFlagPciLink);
  ASSERT_EQ(Mode(0), NDIS_STATUS_SUCCESS);
  v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  // IsLevelZero wants all flags clear, so the link word must not leak into level zero.
  EXPECT_TRUE(IsLevelZero(v[0]));
}

// The connection service answers the configuration with the station's RXON, after which
// the wake-on-WLAN vector goes down once.
TEST_F(PmTest, TheWakeOnWlanVectorFollowsTheNextRxon) {
  StartPm();
  Dtim(4);
  ASSERT_EQ(Raise(MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED), NDIS_STATUS_SUCCESS);
  NewVectors();
  ASSERT_EQ(Raise(MMAC_EV_WOW_CONFIG_COMPLETE), NDIS_STATUS_SUCCESS);
  std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  // With a DTIM period of 4, all five intervals equal one period; the steps of the ordinary levels
  // are not used.
  EXPECT_EQ(v[0].sleep, (std::array<ULONG, 5>{4, 4, 4, 4, 4}));
  EXPECT_EQ(v[0].mode & kPowerModeWow, kPowerModeWow);
  EXPECT_EQ(v[0].flags & kPowerFlagSaving, kPowerFlagSaving);
  EXPECT_EQ(v[0].keepAlive, 10u * 10);  // KeepAlivePeriod 10, 1000 / 100 beacons
  // A second RXON, raised by hand, finds no wake-on-WLAN vector waiting. If the pending state were
  // not cleared after the first, each later RXON would send another.
  RxOnParams rxon{};
  rxon.deviceType = 3;
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_SENT, &rxon, sizeof(rxon)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(NewVectors().empty());
}

TEST_F(PmTest, HaltSendsLevelZero) {
  StartPm();
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  NewVectors();
  Destroy();
  const std::vector<Taken> v = NewVectors();
  // Halting may send more than one vector. What matters is the last, since that is the state the
  // microcode is left in.
  ASSERT_FALSE(v.empty());
  EXPECT_TRUE(IsLevelZero(v.back()));
}

TEST_F(PmTest, TheBssViewRecordCarriesTheVersionAndTheLevel) {
  StartPm();
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  SetOrdinal(MIB_CHANNEL_MAX_TX_POWER, 15);
  // Read as a little-endian number this is 0x0B2A. The record shows the high byte first, in hex
  // without a leading zero, which gives "B.2A".
  const UCHAR version[4] = {0x2A, 0x0B, 0, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), 0, sizeof(version), version), NDIS_STATUS_SUCCESS);
  // The fill is nonzero, so the terminator that ends the version string below must have been
  // written by the service.
  std::vector<char> area(200, 0x5A);
  PVOID result = nullptr;
  VornAllocBuffer view{};
  view.result = &result;
  view.base = area.data();
  view.capacity = static_cast<ULONG>(area.size());
  KeInitializeSpinLock(&view.lock);
  // The event's data is a pointer to the view, not the view itself, so the service reserves room
  // in the caller's own object and `used` moves on.
  VornAllocBuffer* pointer = &view;
  ASSERT_EQ(Post(MMAC_EV_VORN_BSS_VIEW, &pointer, sizeof(pointer)), NDIS_STATUS_SUCCESS);
  ASSERT_NE(result, nullptr);
  std::vector<UCHAR> record(static_cast<UCHAR*>(result), static_cast<UCHAR*>(result) + 112);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "B.2A");
  EXPECT_EQ(Get32(record, 68), 15u);
  EXPECT_EQ(Get32(record, 68 + 4 * 8), 3u);  // the effective level
  // Too little room: nothing reserved.
  view.capacity = view.used + 100;
  // Cleared first; otherwise the pointer from the successful call would still be there and hide a
  // refusal.
  result = nullptr;
  Post(MMAC_EV_VORN_BSS_VIEW, &pointer, sizeof(pointer));
  EXPECT_EQ(result, nullptr);
}

// ---- Levels ----------------------------------------------------------------------------

TEST_F(PmTest, HeatThrottlesAndCoolingWithHysteresisReleases) {
  registry().SetInt("CalibrationActive", 0x82);  // the temperature slot measures
  StartPm();
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  NewVectors();
  Kelvin(373);  // 100 C
  ASSERT_EQ(Ordinal(MIB_TEMPERATURE), 373u);
  EXPECT_EQ(Pm()->effectiveLevel, 5u);
  EXPECT_EQ(NewVectors().size(), 1u);
  ASSERT_EQ(Throttling().size(), 1u);
  EXPECT_EQ(Throttling()[0], (std::vector<UCHAR>{1, 0, 0, 0, 0, 0, 0, 0}));
  // 97 C stays at 5 (hysteresis down to 96).
  Kelvin(370);
  // No vectors are read at this step. The single one counted after the next reading therefore also
  // shows that 97 C sent nothing.
  EXPECT_EQ(Pm()->thermalLevel, 5u);
  Kelvin(357);  // 84 C
  // With the thermal level gone, the effective level falls back to 3, the one that mode 16 asked
  // for.
  EXPECT_EQ(Pm()->effectiveLevel, 3u);
  EXPECT_EQ(NewVectors().size(), 1u);
  ASSERT_EQ(Throttling().size(), 2u);
  EXPECT_EQ(Throttling()[1][0], 0);
  // Readings outside 0-109 C are refused: the level stays.
  Kelvin(383);  // 110 C
  // 110 C lies well above the point that throttled before, so an accepted reading would have
  // raised the level to 5 again.
  EXPECT_EQ(Pm()->thermalLevel, 0u);
  Kelvin(200);  // below 0 C
  EXPECT_EQ(Pm()->thermalLevel, 0u);
  EXPECT_EQ(NewVectors().size(), 0u);
}

TEST_F(PmTest, AWithheldGrantSendsOneLevelZeroVectorAndFreezes) {
  StartPm();
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  NewVectors();
  ASSERT_EQ(Grant(0, 1, 3), NDIS_STATUS_SUCCESS);
  std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(IsLevelZero(v[0]));
  // The request is kept while the grant is withheld; only the effective level is forced to zero.
  EXPECT_EQ(Pm()->requestedMode, 16);
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  // Requests made in the meantime are stored without being sent. The last one wins, which is why
  // level 1 goes out once the grant is back.
  ASSERT_EQ(Mode(8), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(NewVectors().empty());
  // The same grant again changes nothing; giving it back sends the requested level.
  ASSERT_EQ(Grant(0, 1, 3), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(NewVectors().empty());
  ASSERT_EQ(Grant(1, 1, 35), NDIS_STATUS_SUCCESS);  // bit 35 is bit 3
  v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rx, 204800u);  // level 1
  EXPECT_EQ(Pm()->grantMaskA, kMpmGrantAll);
}

// The direct links' vote (requester 5) holds power save off beside another requester's:
// power save comes back only when every requester of bits 1-5 has given it back.
TEST_F(PmTest, TheDirectLinksVoteCountsWithTheOtherRequesters) {
  StartPm();
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  const std::vector<Taken> before = NewVectors();
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(IsLevelZero(before.back()));
  // The same command built from its structure instead of Grant()'s bytes, so the two layouts are
  // checked against each other.
  PowerMgmtStateCommand vote{0, 1, 0, kPowerVoterDirectLink};
  std::vector<UCHAR> b(sizeof(vote));
  std::memcpy(b.data(), &vote, sizeof(vote));
  ASSERT_EQ(Set(MMAC_CMD_POWER_MGMT_STATE, b), NDIS_STATUS_SUCCESS);
  Run(2000);
  std::vector<Taken> v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(IsLevelZero(v[0]));
  EXPECT_EQ(Pm()->grantMaskA, kMpmGrantAll & ~(1u << 5));
  // Power save is already off, so a second requester withholding it sends nothing. Requester 5
  // giving back sends nothing either, because bit 2 is still missing.
  ASSERT_EQ(Grant(0, 1, 2), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Grant(1, 1, kPowerVoterDirectLink), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(NewVectors().empty());
  // Bits outside 1-5 take no part.
  ASSERT_EQ(Grant(0, 1, 6), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Grant(1, 1, 2), NDIS_STATUS_SUCCESS);
  v = NewVectors();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rx, before.back().rx);  // the requested level again
  EXPECT_EQ(v[0].sleep, before.back().sleep);
}

TEST_F(PmTest, ThePanForcesLevelZero) {
  StartPm();
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  NewVectors();
  const ULONG on = 1;
  ASSERT_EQ(Raise(MMAC_EV_PAN_STATUS_CHANGED, &on, sizeof(on)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  const std::vector<Taken> v = NewVectors();
  // One vector for the PAN coming up and one for the mode request. Unlike a withheld grant, an
  // active PAN doesn't stop the sending; it only holds the level at zero.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(IsLevelZero(v[0]));
  EXPECT_TRUE(IsLevelZero(v[1]));
}

TEST_F(PmTest, TheCamStateFollowsTheRequestedMode) {
  StartPm();
  // After set-up: mode none with the AC automatic index 0 is continuously awake.
  EXPECT_EQ(Ordinal(MIB_RLC_CAM_STATE), 1u);
  ASSERT_EQ(Mode(16), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_RLC_CAM_STATE), 0u);
  EXPECT_EQ(PostedCount(MMAC_EV_CAM_POWER_STATE), 1u);
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  // Modes 16 and 24 both save power, so the CAM state is unchanged and no second event is posted.
  // Only a change of state posts one.
  EXPECT_EQ(PostedCount(MMAC_EV_CAM_POWER_STATE), 1u);
  ASSERT_EQ(Mode(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_RLC_CAM_STATE), 1u);
  EXPECT_EQ(PostedCount(MMAC_EV_CAM_POWER_STATE), 2u);
}

TEST_F(PmTest, SetUpCompletesEvenWhenTheFirstVectorFails) {
  StartPm();
  Subscribe(MMAC_EV_SETUP_COMPLETE, 9, RecordPosted);
  // The connection service answers only once its RXON went down; it is left out here.
  emDisableHandlerForEvent(fp()->eventManager, MMAC_EV_SETUP, kMcnctServiceId);
  ASSERT_EQ(Post(MMAC_EV_SETUP), NDIS_STATUS_SUCCESS);
  Run(2000);
  // Taken from a normal set-up as the measure for the failing one. The events are cleared right
  // after, so both counts start from zero.
  const size_t answers = PostedCount(MMAC_EV_SETUP_COMPLETE);
  PostedEvents().clear();
  NewVectors();
  // With the interrupts off the hardware layer refuses every command.
  IsrObject* isr = context_.alon->isrObject;
  const ULONG enabled = isr->enabled;
  isr->enabled = 0;
  Post(MMAC_EV_SETUP);
  Run(2000);
  // Restored before the checks, because the last step needs a working command path to show that
  // one failure doesn't block later updates.
  isr->enabled = enabled;
  EXPECT_EQ(PostedCount(MMAC_EV_SETUP_COMPLETE), answers);
  EXPECT_TRUE(NewVectors().empty());
  // The next update sends one.
  ASSERT_EQ(Mode(8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NewVectors().size(), 1u);
}

// ---- OIDs ------------------------------------------------------------------------------

TEST_F(PmTest, TheModelKeepsTheNicPmFlagAndSendsItsDebugNotifications) {
  StartPm();
  // Vectors sent during start-up have already produced notifications, so the checks count from
  // here.
  const size_t first = StatusCount(MMAC_STATUS_FW_NOTIFICATION + 0x7A);
  ASSERT_EQ(Mode(24), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(nic().microcode.commands().NicPmEnabled());
  // Each vector is followed by both notifications, which reach the upper MAC.
  EXPECT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + 0x7A), first + 1);
  EXPECT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + 0x7B), first + 1);
  ASSERT_EQ(Mode(0), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(nic().microcode.commands().NicPmEnabled());
  // The vector for level zero is followed by the notifications as well, not just those that turn
  // power save on.
  EXPECT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + 0x7A), first + 2);
}

TEST_F(PmTest, TheOperatingSystemsRequestRoundTrips) {
  StartPm();
  for (ULONG mode : {8u, 24u, 16u, 0u}) {
    ASSERT_EQ(Mode(mode), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(QueryMode(), mode);
    EXPECT_EQ(written_, 4u);
  }
  // Short buffers get different answers here: a set is an invalid length, a query a buffer
  // overflow. The driver's own OIDs below answer invalid length to both. In each case the needed
  // length is reported.
  EXPECT_EQ(Set(OID_DOT11_POWER_MGMT_REQUEST, std::vector<UCHAR>(3)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 4u);
  EXPECT_EQ(Query(OID_DOT11_POWER_MGMT_REQUEST, std::vector<UCHAR>(3)), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed_, 4u);
}

// One OID with a buffer that is too small. Query and set can need different sizes: the power
// source takes 4 bytes to set but 12 to query.
struct ShortCase {
  const char* name;
  ULONG oid;
  bool query;
  ULONG given, needed;
};

class PmShortTest : public PmTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(PmShortTest, IsRefusedWithTheLengthNeeded) {
  const ShortCase& c = GetParam();
  StartPm();
  // Remembered so the test can show that a refused buffer leaves the service's state alone; the
  // grant mask is checked in the same way.
  const ULONG index = Pm()->userPowerIndex;
  const NDIS_STATUS status = c.query ? Query(c.oid, std::vector<UCHAR>(c.given)) : Set(c.oid, std::vector<UCHAR>(c.given));
  EXPECT_EQ(status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, c.needed);
  EXPECT_EQ(Pm()->userPowerIndex, index);
  EXPECT_EQ(Pm()->grantMaskA, kMpmGrantAll);
}

INSTANTIATE_TEST_SUITE_P(
    Oids, PmShortTest,
    ::testing::Values(ShortCase{"PowerSourceQuery", OID_VOKRA_POWER_SOURCE, true, 10, 12},
                      ShortCase{"PowerSourceSet", OID_VOKRA_POWER_SOURCE, false, 3, 4},
                      ShortCase{"UserPowerModeSet", OID_VOKRA_POWER_MODE, false, 2, 4},
                      ShortCase{"UserPowerModeQuery", OID_VOKRA_POWER_MODE, true, 3, 4},
                      ShortCase{"PowerMgmtStateSet", MMAC_CMD_POWER_MGMT_STATE, false, 4, 8},
                      ShortCase{"PowerMgmtStateQuery", MMAC_CMD_POWER_MGMT_STATE, true, 7, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmTest, UserPowerIndexAndPowerSourceRoundTrip) {
  StartPm();
  std::vector<UCHAR> b(4);
  // The length is right but the index is out of range, so the answer is invalid data, not invalid
  // length.
  Put32(b, 0, 7);
  EXPECT_EQ(Set(OID_VOKRA_POWER_MODE, b), NDIS_STATUS_INVALID_DATA);
  Put32(b, 0, 3);
  ASSERT_EQ(Set(OID_VOKRA_POWER_MODE, b), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_PM_USER_POWER_INDEX), 3u);
  ASSERT_EQ(Query(OID_VOKRA_POWER_MODE, std::vector<UCHAR>(4)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get32(buffer_, 0), 3u);

  ASSERT_EQ(Query(OID_VOKRA_POWER_SOURCE, std::vector<UCHAR>(12)), NDIS_STATUS_SUCCESS);
  // These are the values before anything was set; the set below replaces the first two words.
  EXPECT_EQ(Get16(buffer_, 0), 1u);
  EXPECT_EQ(Get16(buffer_, 2), 0xFFFFu);
  EXPECT_EQ(Get32(buffer_, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(buffer_, 8), 0xFFFFFFFFu);
  std::vector<UCHAR> source(4);
  Put16(source, 0, 0);
  Put16(source, 2, 1);
  ASSERT_EQ(Set(OID_VOKRA_POWER_SOURCE, source), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 4u);
  ASSERT_EQ(Query(OID_VOKRA_POWER_SOURCE, std::vector<UCHAR>(12)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get16(buffer_, 0), 0u);
  EXPECT_EQ(Get16(buffer_, 2), 1u);

  ASSERT_EQ(Query(MMAC_CMD_POWER_MGMT_STATE, std::vector<UCHAR>(8)), NDIS_STATUS_SUCCESS);
  // The reply has the layout of the set command's buffer, with the mask of grants in the word at
  // offset 4.
  EXPECT_EQ(Get32(buffer_, 4), kMpmGrantAll);
}

}  // namespace
}  // namespace mmactest
