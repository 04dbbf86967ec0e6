// MAC type 0's sliding windows, the walk of a result through the rate-scaling table, the
// neighbours of a rate, the decision and the control rates, on a manager with the
// registry's default thresholds inside a zeroed service.
#include <gtest/gtest.h>

#include <memory>

#include "platform/sched/sched.h"
#include "win_driver/framework/mib_values.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Indices into the windows and rate tables: OFDM from 6 to 54 Mbit/s first, then CCK 1, 2, 5.5 and
// 11. Index order is therefore not speed order; 11 Mbit/s has the highest index.
constexpr UCHAR k6 = 0, k9 = 1, k12 = 2, k18 = 3, k24 = 4, k36 = 5, k48 = 6, k54 = 7, k1 = 8, k2 = 9, k55 = 10, k11 = 11;

class MrsCalcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    // Samples are aged by this simulated clock, which moves when a test advances it, so their ages
    // are exact.
    sched::AdvanceMs(1000);
    service_ = std::make_unique<LinkQualityService>();
    service_->head.ordTable = mibOrdTblConstruct();
    ASSERT_EQ(mibOrdTblInitialize(service_->head.ordTable, 2000, "mrs test"), NDIS_STATUS_SUCCESS);
    TptManager& m = service_->rateScale;
    m.owner = service_.get();
    m.ordTable = service_->head.ordTable;
    // Three failures or eight successes are enough for a window to have data. The three limits
    // below are percentages times 128, the scale of a window's ratio, where 12,800 is 100 percent.
    m.minFail = 3;
    m.minPass = 8;
    m.noDecrease = 85 * 128;
    m.forceDecrease = 15 * 128;
    m.allowIncrease = 70 * 128;
    m.validAntennas = 3;
    m.windowSize = 50;
    m.supportedTxRates = 0xFFFF;
    KeInitializeSpinLock(&m.lock);
    UseNeighbours(kTptNeighboursMixed);
    // The calculator is a raw allocation that TearDown hands to mTptCalcDestruct. Zeroed memory
    // alone is not enough for the windows; each needs its own initialisation before a sample is
    // pushed.
    calc_ = static_cast<PeerTptCalculator*>(OsAllocateZeroedMemory(sizeof(PeerTptCalculator)));
    for (SlidingWindow& w : calc_->windows) ASSERT_EQ(slidingWindowInit(&w, 50), NDIS_STATUS_SUCCESS);
    calc_->antennaMode = 0;
    calc_->rateIndex = k54;
    // Static storage is needed because the calculator keeps the pointer after SetUp returns. The
    // entries follow the rate indices, so 54 Mbit/s has 186 and 1 Mbit/s has 7.
    static constexpr USHORT kIdeal[12] = {40, 57, 72, 98, 121, 154, 177, 186, 7, 13, 35, 58};
    calc_->idealThroughput = kIdeal;
  }
  void TearDown() override {
    mTptCalcDestruct(calc_);
    mibOrdTblFree(service_->head.ordTable);
  }
  TptManager* M() { return &service_->rateScale; }
  // The kind and both tables change together, so that the kind names the tables the neighbour
  // search really uses.
  void UseNeighbours(ULONG kind) {
    M()->neighbourKind = kind;
    M()->lowerNeighbours = kTptLowerNeighbours[kind];
    M()->higherNeighbours = kTptHigherNeighbours[kind];
  }
  // Successes go in first and failures last, so a full window loses its successes first. The last
  // argument of the push is 0 for a delivered frame and 1 for a failed one.
  void Push(UCHAR index, int successes, int failures) {
    for (int i = 0; i < successes; i++) prvSlidingWindowPushFront(M(), W(index), calc_->idealThroughput[index], 0);
    for (int i = 0; i < failures; i++) prvSlidingWindowPushFront(M(), W(index), calc_->idealThroughput[index], 1);
  }
  SlidingWindow* W(UCHAR index) { return &calc_->windows[index]; }
  ULONG Samples(UCHAR index) { return W(index)->header->samples; }

  std::unique_ptr<LinkQualityService> service_;
  PeerTptCalculator* calc_ = nullptr;
};

// The four bytes are basic OFDM, basic CCK, other OFDM and other CCK rates, with bit 0 the slowest
// of its group. 0x15 is 6, 12 and 24, 0xEA the remaining OFDM rates, 0x03 is 1 and 2, and 0x0C is
// 5.5 and 11.
constexpr TptRateMasks kAllRates{{0x15, 0x03, 0xEA, 0x0C}};
constexpr TptRateMasks kCckOnly{{0x00, 0x03, 0x00, 0x0C}};
constexpr TptRateMasks kOfdmOnly{{0x15, 0x00, 0xEA, 0x00}};

TEST_F(MrsCalcTest, WindowsKeepTheirLastSamplesAndHaveDataByThresholds) {
  // Three failures and no success: enough data, throughput 0.
  Push(k54, 0, 3);
  EXPECT_TRUE(slidingWindowHasData(M(), W(k54)));
  EXPECT_EQ(W(k54)->ratio, 0);
  // Zero is a measured result here. A window without enough data has -1 instead, and the two must
  // not be confused when rates are compared.
  EXPECT_EQ(W(k54)->throughput, 0);
  // Two failures and seven successes: not yet.
  Push(k48, 7, 2);
  EXPECT_FALSE(slidingWindowHasData(M(), W(k48)));
  // 7 * 12800 / 9 is cut to 9,955, about 77.8 percent. The ratio is kept up to date even while the
  // throughput is still unknown.
  EXPECT_EQ(W(k48)->ratio, 7 * 12800 / 9);
  EXPECT_EQ(W(k48)->throughput, -1);
  // A full ring drops its oldest: 50 successes, then 10 failures leave 40 and 10.
  Push(k36, 50, 10);
  EXPECT_EQ(Samples(k36), 50u);
  EXPECT_EQ(W(k36)->successes, 40);
  EXPECT_EQ(W(k36)->ratio, 40 * 12800 / 50);
  // The ratio is 10,240, or 80 percent, and 80 * 154 gives 12,320. Adding 64 before dividing by
  // 128 rounds to the nearest whole value.
  EXPECT_EQ(W(k36)->throughput, (40 * 12800 / 50 * 154 + 64) / 128);
  slidingWindowClear(W(k36));
  EXPECT_EQ(Samples(k36), 0u);
  EXPECT_EQ(W(k36)->ratio, -1);
  EXPECT_EQ(W(k36)->throughput, -1);
}

TEST_F(MrsCalcTest, StaleWindowsAreFlushedByTheAgeOfTheirNewestSample) {
  Push(k54, 5, 0);
  sched::AdvanceMs(400);
  Push(k48, 5, 0);
  sched::AdvanceMs(200);
  // The limit is in microseconds, 500 ms here. The samples at 54 Mbit/s are 400 + 200 = 600 ms old
  // by now, those at 48 only 200 ms.
  mTptCalcFlushStaleWindows(calc_, 500 * 1000);
  EXPECT_EQ(Samples(k54), 0u) << "600 ms old";
  EXPECT_EQ(Samples(k48), 5u) << "200 ms old";
}

// Gives all twelve entries the same number of tries, so a walk depends on that number and the
// chain of next indices alone.
MacType0RateScalingTable Table(UCHAR tries, const UCHAR* next) {
  MacType0RateScalingTable t{};
  for (UCHAR i = 0; i < 12; i++) t.entries[i] = {0, tries, next[i]};
  return t;
}
// Each element is the index tried next. 54 steps down through the OFDM rates to 6, which goes on
// to 2 and then 1 Mbit/s; 1 points at itself and so ends the chain.
constexpr UCHAR kMixedNext[12] = {9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10};

TEST_F(MrsCalcTest, ResultsWalkTheChainOneFailurePerTryAndTheLastAttemptTakesTheResult) {
  const MacType0RateScalingTable table = Table(1, kMixedNext);
  ULONG air = 0;
  // Four attempts with one try each are failures at 54, 48 and 36 and the delivered frame at 24.
  // Status 0 means delivered, so only the last window gets a success.
  ASSERT_EQ(mTptCalcTxComplete(M(), calc_, &table, k54, 4, 0, 1500, &air), NDIS_STATUS_SUCCESS);
  for (UCHAR i : {k54, k48, k36}) {
    EXPECT_EQ(Samples(i), 1u);
    EXPECT_EQ(W(i)->successes, 0);
  }
  EXPECT_EQ(Samples(k24), 1u);
  EXPECT_EQ(W(k24)->successes, 1);
  EXPECT_EQ(Samples(k18), 0u);
  ULONG expected = 0;
  // 9 is the rate code of 24 Mbit/s, where the walk ended, and not that of 54, where the frame
  // began.
  ASSERT_EQ(mTxUtilCalcPpduDuration(1500, 9, 1, &expected), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(air, expected) << "the air time of the rate that took the last attempt";

  // Two tries per rate: 5 attempts are two failures at 54, two at 48, the result at 36.
  const MacType0RateScalingTable two = Table(2, kMixedNext);
  ASSERT_EQ(mTptCalcTxComplete(M(), calc_, &two, k54, 5, 1, 1500, &air), NDIS_STATUS_SUCCESS);
  // These counts include the first walk's samples: 1 + 2 at both 54 and 48, and 1 + 1 at 36, where
  // the second result was itself a failure.
  EXPECT_EQ(Samples(k54), 3u);
  EXPECT_EQ(Samples(k48), 3u);
  EXPECT_EQ(Samples(k36), 2u);
  EXPECT_EQ(W(k36)->failedAttempts, 2u) << "one walked past it, one ended there";
}

TEST_F(MrsCalcTest, ResultsOfUnknownRatesChangeNothingAndWalksWithoutTriesEnd) {
  const MacType0RateScalingTable table = Table(1, kMixedNext);
  ULONG air = 0;
  // Valid indices end at 11. Index 12 and 0xFF are refused before a window receives a sample, so a
  // bad index cannot leave half a walk behind.
  EXPECT_EQ(mTptCalcTxComplete(M(), calc_, &table, 12, 4, 0, 1500, &air), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mTptCalcTxComplete(M(), calc_, &table, 0xFF, 4, 0, 1500, &air), STATUS_UNSUCCESSFUL);
  for (UCHAR i = 0; i < 12; i++) EXPECT_EQ(Samples(i), 0u);
  // Without a table nothing is done.
  EXPECT_EQ(mTptCalcTxComplete(M(), calc_, nullptr, k54, 4, 0, 1500, &air), NDIS_STATUS_SUCCESS);
  for (UCHAR i = 0; i < 12; i++) EXPECT_EQ(Samples(i), 0u);
  // Entries without tries going round in a circle: the walk ends once round the table, back
  // at the frame's own rate, which takes the result alone.
  constexpr UCHAR kCircle[12] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10};
  // 54 and 48 point at each other here, and entries with zero tries use up none of the 200
  // attempts. Counting attempts alone would never end this walk.
  const MacType0RateScalingTable none = Table(0, kCircle);
  EXPECT_EQ(mTptCalcTxComplete(M(), calc_, &none, k54, 200, 0, 1500, &air), NDIS_STATUS_SUCCESS);
  for (UCHAR i = 0; i < 12; i++) EXPECT_EQ(Samples(i), i == k54 ? 1u : 0u) << int(i);
  EXPECT_EQ(W(k54)->successes, 1);
  EXPECT_EQ(W(k54)->failedAttempts, 0u);
  for (SlidingWindow& w : calc_->windows) slidingWindowClear(&w);
  MacType0RateScalingTable broken = Table(1, kMixedNext);
  // Index 40 lies outside the twelve entries. The walk records one failure at 54, cannot move on,
  // and puts the final result there too, which makes two samples.
  broken.entries[k54].nextIndex = 40;
  EXPECT_EQ(mTptCalcTxComplete(M(), calc_, &broken, k54, 4, 0, 1500, &air), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Samples(k54), 2u) << "the result stays on the last rate with a valid successor";
  EXPECT_EQ(Samples(k48), 0u);
}

TEST_F(MrsCalcTest, NeighboursFollowTheTablesInUseAndTheBand) {
  // A case pairs a kind of table with the mode bits and the allowed rates, since all three shape
  // the answer. In the case without 9 Mbit/s, 0xEA has lost bit 1 and become 0xE8.
  struct Case {
    const char* name;
    ULONG kind;
    UCHAR mode;
    TptRateMasks masks;
    UCHAR rate, lower, higher;
  } cases[] = {
      {"mixed: 6 falls to 5.5", kTptNeighboursMixed, 0, kAllRates, k6, k55, k9},
      {"mixed: 1 has no lower", kTptNeighboursMixed, 0, kAllRates, k1, kTptNoRate, k2},
      {"mixed: 11 falls to 9 and climbs to 12", kTptNeighboursMixed, 0, kAllRates, k11, k9, k12},
      {"mixed, 9 not allowed: 12 falls past it", kTptNeighboursMixed, 0, {{0x15, 0x03, 0xE8, 0x0C}}, k12, k11, k18},
      {"CCK only: 11 is the top", kTptNeighboursCck, 0, kCckOnly, k11, k55, kTptNoRate},
      {"CCK only: an OFDM rate falls to 11", kTptNeighboursCck, 0, kCckOnly, k54, k11, k1},
      {"5 GHz: OFDM bits only", kTptNeighboursOfdm, kTptMode5GHz, kAllRates, k6, kTptNoRate, k9},
      {"5 GHz: 54 falls to 48", kTptNeighboursOfdm, kTptMode5GHz | kTptModeAntennaB, kOfdmOnly, k54, k48,
       kTptNoRate},
      {"5 GHz: a CCK rate gets an OFDM one", kTptNeighboursOfdm, kTptMode5GHz, kAllRates, k11, k54, kTptNoRate},
  };
  for (const Case& c : cases) {
    UseNeighbours(c.kind);
    // Both outputs start at 0, the index of 6 Mbit/s, which no case expects as a neighbour. An
    // output the call left unwritten would therefore fail the comparison.
    UCHAR lower = 0, higher = 0;
    mTptCalcGetAdjacentRates(c.mode, c.rate, M(), &c.masks, &lower, &higher);
    EXPECT_EQ(lower, c.lower) << c.name;
    EXPECT_EQ(higher, c.higher) << c.name;
  }
}

TEST_F(MrsCalcTest, DecisionsByTheWindowAndItsNeighbours) {
  // At 24 Mbit/s, 14 of 20 delivered gives 70 * 121 = 8,470, less than the 9,800 of a perfect 18,
  // so the rate goes down. At 6 Mbit/s, 43 of 50 is 86 percent and gives 3,440; a perfect 5.5 has
  // 3,500, but above 85 percent the rate does not fall.
  struct Case {
    const char* name;
    UCHAR rate;
    int successes, failures;             // the current window
    int lowerSuccesses, lowerFailures;   // its lower neighbour's
    int higherSuccesses, higherFailures; // its higher neighbour's
    UCHAR decision, after;
  } cases[] = {
      {"without data nothing changes", k24, 5, 2, 0, 0, 0, 0, kTptDecideStay, k24},
      {"all delivered, neighbours unknown: up", k24, 20, 0, 0, 0, 0, 0, kTptDecideUp, k36},
      {"between force-decrease and allow-increase: up stays", k24, 12, 8, 0, 0, 0, 0, kTptDecideStay, k24},
      {"at or below force-decrease: down", k24, 1, 9, 0, 0, 0, 0, kTptDecideDown, k18},
      {"the lower rate does better: down", k24, 14, 6, 20, 0, 0, 0, kTptDecideDown, k18},
      {"a worse lower rate and an unknown higher one: up", k24, 18, 2, 20, 0, 0, 0, kTptDecideUp, k36},
      {"above no-decrease a better lower rate does not pull down", k6, 43, 7, 20, 0, 0, 0, kTptDecideStay, k6},
      {"both neighbours worse: stay", k24, 18, 2, 0, 20, 0, 20, kTptDecideStay, k24},
      {"the higher rate does better: up", k24, 18, 2, 0, 20, 20, 0, kTptDecideUp, k36},
      {"nothing below 1 Mbit/s: a dead rate stays", k1, 0, 10, 0, 0, 0, 0, kTptDecideStay, k1},
      {"the top rate has nowhere to climb", k54, 20, 0, 0, 0, 0, 0, kTptDecideStay, k54},
  };
  for (const Case& c : cases) {
    // A neighbour with no samples counts as unknown, which is different from a bad one. Samples
    // left from the case before would turn one into the other.
    for (SlidingWindow& w : calc_->windows) slidingWindowClear(&w);
    calc_->rateIndex = c.rate;
    UCHAR lower = kTptNoRate, higher = kTptNoRate;
    // The lookup uses the same masks as the decision below, so the samples go into the very
    // windows it compares.
    mTptCalcGetAdjacentRates(0, c.rate, M(), &kAllRates, &lower, &higher);
    Push(c.rate, c.successes, c.failures);
    if (lower != kTptNoRate) Push(lower, c.lowerSuccesses, c.lowerFailures);
    if (higher != kTptNoRate) Push(higher, c.higherSuccesses, c.higherFailures);
    EXPECT_EQ(mTptCalcDecideRate(calc_, M(), &kAllRates), c.decision) << c.name;
    EXPECT_EQ(calc_->rateIndex, c.after) << c.name;
  }
}

TEST_F(MrsCalcTest, AvailabilityMovesToAUsableAntennaAndRate) {
  // Starts as TRUE so that the FALSE below must come from the call. The second call then has to
  // turn it back to TRUE.
  BOOLEAN recompute = TRUE;
  calc_->antennaMode = kTptModeAntennaB;
  M()->validAntennas = kAntennaA;
  calc_->rateIndex = k54;
  ASSERT_EQ(checkAvailableRate(calc_, M(), &kCckOnly, &recompute), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(recompute);
  EXPECT_EQ(calc_->antennaMode, 0) << "antenna A";
  EXPECT_EQ(calc_->rateIndex, k11) << "54 has no higher neighbour: the lower usable one";
  // With no antenna left the call still succeeds and asks for a recompute, whereas an empty set of
  // rates is an error.
  M()->validAntennas = 0;
  ASSERT_EQ(checkAvailableRate(calc_, M(), &kCckOnly, &recompute), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(recompute);
  M()->validAntennas = 3;
  constexpr TptRateMasks kNothing{};
  EXPECT_EQ(checkAvailableRate(calc_, M(), &kNothing, &recompute), STATUS_UNSUCCESSFUL);
}

TEST_F(MrsCalcTest, RateWordsCarryTheCodeTheCckBitAndOneAntenna) {
  RateNFlags rate = 0;
  ASSERT_EQ(mTptCalcBuildRateFlags(M(), &rate, 0, k54), NDIS_STATUS_SUCCESS);
  // The low bits hold the rate code, 3 for 54 Mbit/s, and bit 14 selects antenna A. Bit 15 stands
  // for antenna B in the words below; the 5 GHz mode adds no bit of its own.
  EXPECT_EQ(rate, 3u | 1u << 14);
  ASSERT_EQ(mTptCalcBuildRateFlags(M(), &rate, kTptMode5GHz | kTptModeAntennaB, k6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rate, 13u | 1u << 15);
  ASSERT_EQ(mTptCalcBuildRateFlags(M(), &rate, kTptModeAntennaB, k11), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rate, 110u | kRnfCck | 1u << 15);
  EXPECT_EQ(mTptCalcBuildRateFlags(M(), &rate, 0, 12), STATUS_UNSUCCESSFUL);
}

TEST_F(MrsCalcTest, ControlRatesAreTheHighestBasicRatesAtOrBelowTheData) {
  constexpr RateNFlags kA = 1u << 14;
  // The low byte of the basic rates is OFDM and the high byte CCK, so 0x0315 is 6, 12, 24, 1 and
  // 2. CCK codes count in 100 kbit/s, 20 being 2 Mbit/s. With only 12 basic, data at 9 cannot be
  // answered at 12 and falls to 6.
  struct Case {
    const char* name;
    ULONG rxOnFlags;
    USHORT basic;
    RateNFlags data, control, protection;
  } cases[] = {
      {"54 with 6, 12, 24 basic", 0, 0x0015, 3 | kA, 9 | kA, 9 | kA},
      {"no basic OFDM: 6, 12 and 24", 0, 0x0300, 11 | kA, 9 | kA, 9 | kA},
      {"9: 6 is always basic", 0, 0x0004, 15 | kA, 13 | kA, 13 | kA},
      {"protected OFDM answers at the top basic CCK", 0x08, 0x0315, 3 | kA, 9 | kA, 20 | kRnfCck | kA},
      {"protection without basic CCK: 2 Mbit/s", 0x08, 0x0015, 3 | kA, 9 | kA, 20 | kRnfCck | kA},
      {"11 with 1 and 2 basic", 0, 0x0315, 110 | kRnfCck | kA, 20 | kRnfCck | kA, 20 | kRnfCck | kA},
      {"5.5 with 1, 2, 5.5, 11 basic", 0x08, 0x0F00, 55 | kRnfCck | kA, 55 | kRnfCck | kA, 55 | kRnfCck | kA},
  };
  for (const Case& c : cases) {
    RateNFlags control = 0, protection = 0;
    ASSERT_EQ(prvmRateScaleGetCtrlRate(M(), c.rxOnFlags, c.basic, c.data, &control, &protection),
              NDIS_STATUS_SUCCESS);
    // Without the 0x08 flag both words are the same. With it, OFDM data keeps an OFDM control rate
    // while protection moves to CCK.
    EXPECT_EQ(control, c.control) << c.name;
    EXPECT_EQ(protection, c.protection) << c.name;
  }
}

TEST_F(MrsCalcTest, MasksKeepTheAllowedRatesAndChooseTheNeighbourTables) {
  // Starting without tables makes the first peer's rates choose them, and that change is what
  // raises commandPending.
  UseNeighbours(kTptNeighboursNone);
  M()->lowerNeighbours = M()->higherNeighbours = nullptr;
  MmacStationInfo peer{};
  const UCHAR address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const UCHAR group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  // From the lowest byte up, this word has the order of the four masks: 0x00, 0x03, 0x00 and 0x0C.
  peer.legacyRates = 0x0C000300;  // basic 1, 2; others 5.5, 11
  TptRateMasks masks{};
  TptPeerRates rates{};
  ASSERT_EQ(mTtptMgtGetTxSupportedRates(M(), &peer, address, &masks, &rates, TRUE, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(masks.mask[1], 0x03);
  EXPECT_EQ(masks.mask[3], 0x0C);
  EXPECT_EQ(M()->neighbourKind, kTptNeighboursCck);
  EXPECT_EQ(ReadLongAcquire(&M()->commandPending), 1);
  // Cleared by hand so that the next call shows whether it raises the flag again. It must not,
  // since the peer still leads to the CCK tables.
  M()->commandPending = 0;
  // "tlcSupportedTxRates" without 11 Mbit/s.
  M()->supportedTxRates = 0x07FF;
  // The high byte 0x07 leaves out bit 3, which is 11 Mbit/s, so 0x0C & 0x07 leaves 0x04, 5.5
  // Mbit/s alone.
  mTtptMgtGetTxSupportedRates(M(), &peer, address, &masks, &rates, TRUE, TRUE);
  EXPECT_EQ(masks.mask[3], 0x04);
  EXPECT_EQ(M()->commandPending, 0) << "the same tables";
  M()->supportedTxRates = 0xFFFF;
  // Group frames: the BSS's basic rates only, and they choose no table.
  mibOrdTblSet(M()->ordTable, MIB_OPERATIONAL_RATES, 0x0CEA0115);
  // The peer's own rates play no part for a group address. Of the ordinal 0x0CEA0115 only the low
  // half counts, 0x15 for 6, 12 and 24 and 0x01 for 1 Mbit/s; the other two masks become empty.
  mTtptMgtGetTxSupportedRates(M(), &peer, group, &masks, &rates, TRUE, TRUE);
  EXPECT_EQ(masks.mask[0], 0x15);
  EXPECT_EQ(masks.mask[1], 0x01);
  EXPECT_EQ(masks.mask[2], 0);
  EXPECT_EQ(masks.mask[3], 0);
  EXPECT_EQ(M()->neighbourKind, kTptNeighboursCck);
  // On 5 GHz the tables are OFDM only.
  M()->band = 1;
  // This peer offers both CCK and OFDM rates, so it is the band that leads to the OFDM tables.
  peer.legacyRates = 0x0CEA0315;
  mTtptMgtGetTxSupportedRates(M(), &peer, address, &masks, &rates, TRUE, TRUE);
  EXPECT_EQ(M()->neighbourKind, kTptNeighboursOfdm);
}

// A link-speed query reads the peer's rates but leaves the tables of the link, and command
// 71, to the frames.
TEST_F(MrsCalcTest, ALinkSpeedQueryOfAnotherKindsPeerLeavesTheNeighbourTables) {
  UseNeighbours(kTptNeighboursMixed);
  // The pointers are kept as well as the kind, because a change of tables alone would also
  // misdirect the neighbour search.
  const UCHAR* lower = M()->lowerNeighbours;
  const UCHAR* higher = M()->higherNeighbours;
  M()->commandPending = 0;
  MmacStationInfo peer{};
  const UCHAR address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  peer.legacyRates = 0x0C000300;  // CCK only
  ULONG speed = 0;
  ASSERT_EQ(mTptCalcGetPeerMaxRate(M(), nullptr, &peer, address, &speed), NDIS_STATUS_SUCCESS);
  // The speed is in units of 100 bit/s, so 110,000 is 11 Mbit/s, the fastest of this peer's rates.
  EXPECT_EQ(speed, 110000u) << "11 Mbit/s";
  // The same rates moved the manager to the CCK tables in the test before, when a frame asked for
  // them. A query must have no such side effect, or traffic to the real peer would step through
  // the wrong rates.
  EXPECT_EQ(M()->neighbourKind, kTptNeighboursMixed);
  EXPECT_EQ(M()->lowerNeighbours, lower);
  EXPECT_EQ(M()->higherNeighbours, higher);
  EXPECT_EQ(ReadLongAcquire(&M()->commandPending), 0);
}

}  // namespace
