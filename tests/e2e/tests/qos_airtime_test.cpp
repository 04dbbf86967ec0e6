// The air-time control on the associated stack (and the reassociation marks, the medium
// time): a voice stream admitted with the AP (set
// in the AP's station record as the admission leaves it), the lower MAC's per-TID air time
// written by the test, and the statistics status that the lower MAC's statistics polling
// will raise, raised here by the test (RaiseStatistics stands for that polling).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace e2e {
namespace {

using sim::air::ApConfig;
using sim::air::ApQos;
using sim::air::ApQosDialect;

constexpr ULONG kVoiceTid = 6;
constexpr USHORT kMediumTime = 312;  // 9,984 µs of air time per second

class QosAirTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<AssociatedStack>();
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    q_.dialect = ApQosDialect::kWmm;
    q_.ac[2] = {2, false, 3, 4, 94};
    q_.ac[3] = {2, true, 2, 3, 47};  // only voice requires admission
    stack_->ap().UpdateConfig([this](ApConfig& a) {
      a.wmm = false;
      a.qos = q_;
    });
    ASSERT_EQ(stack_->Associate(), NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(600);
    s_ = qosOf(scGetService(stack_->upper()->services, kQosServiceId));
    ASSERT_EQ(s_->qosState, kQosStateActive);
    // The admitted voice stream of TSID 14 (its record at index 14) with the AP.
    QosStationRecord* ap = nullptr;
    UCHAR created = 0;
    ASSERT_EQ(prvFindOrAddSta(s_, s_->staTable, s_->apAddress, &ap, &created), NDIS_STATUS_SUCCESS);
    TrafficStreamRecord& ts = ap->tids[14].uplinkTs;
    ts.state = TS_STATE_ACTIVE;
    ts.userPriority = kVoiceTid;
    ts.tspec[53] = static_cast<UCHAR>(kMediumTime);
    ts.tspec[54] = static_cast<UCHAR>(kMediumTime >> 8);
    s_->admittedTsCount = 1;
  }
  void TearDown() override {
    if (!s_) return;
    QosStationRecord* ap = nullptr;
    UCHAR created = 0;
    if (prvFindOrAddSta(s_, s_->staTable, s_->apAddress, &ap, &created) == NDIS_STATUS_SUCCESS)
      ap->tids[14].uplinkTs.state = TS_STATE_IDLE;
  }
  // After `ms`, the voice TID's air time so far and the statistics status.
  void Sample(ULONG voiceUs, uint64_t ms = 600) {
    AssociatedStack::Run(ms);
    ASSERT_EQ(hmacAlPtSetOrdinal(stack_->upper(), static_cast<USHORT>(MIB_TID_AIR_TIME + kVoiceTid), voiceUs),
              NDIS_STATUS_SUCCESS);
    RaiseStatistics();
    AssociatedStack::Run(5);  // the commands reach the microcode
  }
  void RaiseStatistics() {
    ULONG statistics[4] = {};
    mmacAlMpIndicateStatus(stack_->lower(), MMAC_STATUS_UCODE_STATISTICS, statistics, sizeof(statistics));
  }
  size_t Sets() { return stack_->microcode().commands().QosCommands(0).size(); }
  const sim::ucode::QosParams& Last() { return stack_->microcode().commands().QosCommands(0).back(); }

  std::unique_ptr<AssociatedStack> stack_;
  ApQos q_;
  QosService* s_ = nullptr;
};

TEST_F(QosAirTimeTest, AnOverUsedVoiceCategoryTakesVideosSetUntilItsUseFallsBack) {
  const size_t before = Sets();
  Sample(0);
  Sample(1000);
  EXPECT_EQ(s_->mediumTimeSampleCount, 2u);
  EXPECT_EQ(Sets(), before);  // the first two only collect
  Sample(7000);               // 6,000 µs in the last interval: more than half the admitted time
  ASSERT_EQ(Sets(), before + 1);
  EXPECT_EQ(s_->acParamsOverridden[kAcVoice], 1);
  // Voice keeps its ACI and its admission control: the next analyses still judge it (and
  // the classification still downgrades it).
  EXPECT_EQ(s_->acParams[kAcVoice].aciAifsn, 0x72);
  EXPECT_EQ(Last().ac[3].cwMin, 7);
  EXPECT_EQ(Last().ac[3].cwMax, 15);
  EXPECT_EQ(Last().ac[3].txop, 94 * 32);
  Sample(11000);  // 10,000 µs over the last two intervals: still above 9,984
  EXPECT_EQ(Sets(), before + 1);
  Sample(12000);  // 5,000 µs over the last two: the AP's voice set returns
  ASSERT_EQ(Sets(), before + 2);
  EXPECT_EQ(s_->acParamsOverridden[kAcVoice], 0);
  EXPECT_EQ(Last().ac[3].cwMin, 3);
  EXPECT_EQ(Last().ac[3].cwMax, 7);
  EXPECT_EQ(Last().ac[3].txop, 47 * 32);
  // 300 ms later the next statistics do nothing.
  const ULONG count = s_->mediumTimeSampleCount;
  Sample(50000, 300);
  EXPECT_EQ(s_->mediumTimeSampleCount, count);
  EXPECT_EQ(Sets(), before + 2);
}

// The medium time of a TSPEC from the lower MAC's air time of one frame (at the link's rate,
// whichever the lower MAC has).
TEST_F(QosAirTimeTest, TheMediumTimeTakesTheLowerMacsFrameAirTime) {
  ULONG duration[2] = {200, 0};
  ASSERT_EQ(hmacAlPtQueryInformation(stack_->upper(), OID_ZWLAN_CALC_FRAME_DURATION, duration, sizeof(duration)),
            NDIS_STATUS_SUCCESS);
  UCHAR tspec[kQosTspecBytes] = {};
  tspec[3] = 200;                  // nominal MSDU size
  tspec[31] = 0x00;                // mean data rate 96,000 bit/s
  tspec[32] = 0x77;
  tspec[33] = 0x01;
  ASSERT_EQ(prvHqosCalculateMediumTime(s_, kVoiceTid, tspec), NDIS_STATUS_SUCCESS);
  const USHORT want = prvhqosMediumTime(&s_->acParams[kAcVoice], duration[1], 200, 96000);
  EXPECT_EQ(tspec[53] | tspec[54] << 8, want);
  EXPECT_GT(want, 0);
}

// A reassociation response's WMM TSPECs mark the AP's streams of their access category and
// direction to be added again; a TSPEC whose TS Info lies past its length is not read.
TEST_F(QosAirTimeTest, ReassociationTspecsMarkTheStreamsOfTheirCategory) {
  QosStationRecord* ap = nullptr;
  UCHAR created = 0;
  ASSERT_EQ(prvFindOrAddSta(s_, s_->staTable, s_->apAddress, &ap, &created), NDIS_STATUS_SUCCESS);
  ap->tids[3].uplinkTs.state = TS_STATE_ADDTS_SENT;
  ap->tids[3].uplinkTs.userPriority = 7;   // voice
  ap->tids[4].uplinkTs.state = TS_STATE_ADDTS_SENT;
  ap->tids[4].uplinkTs.userPriority = 4;   // video
  ap->tids[5].downlinkTs.state = TS_STATE_ADDTS_SENT;
  ap->tids[5].downlinkTs.userPriority = 6; // voice, the other direction
  struct Case {
    const char* name;
    std::vector<UCHAR> bytes;  // the element, then what follows it in the frame
    bool marked;
  };
  // TS Info byte 0: TSID 6 (bits 1-4), direction uplink (bits 5-6 = 0).
  std::vector<UCHAR> whole = {221, 61, 0x00, 0x50, 0xF2, 0x02, kWmmSubtypeTspec, 0x01, 0x0C, 0x00, 0x00};
  whole.resize(63, 0);
  const Case cases[] = {
      {"whole", whole, true},
      {"cut before its TS Info", {221, 6, 0x00, 0x50, 0xF2, 0x02, kWmmSubtypeTspec, 0x01, 0x0C, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(s_->reAddtsPending, 0, sizeof(s_->reAddtsPending));
    std::vector<UCHAR> bytes = c.bytes;
    RxMgmtFrameElements r{};
    ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &r.ie.lists[kIeKindWmm], bytes.data()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(prvCheckTspecsOnReassoc(s_, nullptr, &r), NDIS_STATUS_SUCCESS);
    utilClearIeDesc(&r.ie);
    EXPECT_EQ(s_->reAddtsPending[3], c.marked ? 1 : 0);
    EXPECT_EQ(s_->reAddtsPending[4], 0);
    EXPECT_EQ(s_->reAddtsPending[5], 0);
  }
  ap->tids[3].uplinkTs.state = ap->tids[4].uplinkTs.state = ap->tids[5].downlinkTs.state = TS_STATE_IDLE;
}

TEST_F(QosAirTimeTest, WithoutAdmissionControlTheSampleHistoryIsThrownAway) {
  Sample(0);
  Sample(1000);
  ASSERT_EQ(s_->mediumTimeSampleCount, 2u);
  {
    QosLock lock(s_, true, false);
    s_->acParams[kAcVoice].aciAifsn &= static_cast<UCHAR>(~kAcParamAcm);
  }
  const size_t before = Sets();
  Sample(90000);
  EXPECT_EQ(s_->mediumTimeSampleCount, 0u);
  EXPECT_EQ(Sets(), before);
}

}  // namespace
}  // namespace e2e
