// The fragmentation threshold that fits an MPDU into its TXOP or the coexistence window,
// on the access-category engine (Tolvar) and the EDCA engine (Calvex).
#include <gtest/gtest.h>

#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

using mmactest::Family;

class ThresholdTest : public mmactest::McnctTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    McnctTest::SetUp();
    Start(GetParam());
    s_ = reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
    ASSERT_NE(s_, nullptr);
    SetRxon(0x20);
  }
  void SetRxon(ULONG filterFlags) {
    RxOnParams rxon{};
    rxon.filterFlags = filterFlags;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
  }
  void SetTxop(USHORT txop) {
    if (GetParam() == Family::CalvexA)
      s_->edca[0].params.txopLimit = txop;
    else
      s_->acQueues[0].txopLimit = txop;
  }
  // A 1,500-byte best-effort data MSDU at `rate`; the threshold it is given.
  ULONG Threshold(ULONG rate, ULONG* flags = nullptr) {
    MmacFragDesc d{};
    d.txCommandLength = 56;
    d.commandLength = 56 + 24 + 8;
    d.command[56] = 0x08;
    d.macHeaderLength = 24;
    d.payloadLength = 1492;
    d.rateWordCopy = rate;
    d.params.rateWord = rate;
    d.responseRateCode = static_cast<UCHAR>(rate == 10 ? 10 : 13);
    d.protectionRateWord = d.responseRateCode;
    d.accessCategory = 0;
    d.hardwareQueue = 0;
    ULONG threshold = 0xFFFFFFFF;
    EXPECT_EQ(mmacAcCalcFragThreshold(s_, &d, &threshold), NDIS_STATUS_SUCCESS);
    if (flags) *flags = d.params.txFlags;
    return threshold;
  }
  MmacSchedulerContext* s_ = nullptr;
};

TEST_P(ThresholdTest, WithoutTxopOrCoexistenceTheThresholdStays) {
  SetTxop(0);
  EXPECT_EQ(Threshold(3), 0xFFFFFFFFu);
  SetTxop(5);  // below the header, overhead and protection time
  EXPECT_EQ(Threshold(3), 0xFFFFFFFFu);
}

TEST_P(ThresholdTest, TheTxopChoosesFragmentsAndProtection) {
  SetTxop(200);
  // An RTS threshold above the frame: protection would only add time (N0 wins).
  SetOrdinal(MIB_RTS_THRESHOLD, 2347);
  ULONG flags = 0;
  const ULONG plain = Threshold(3, &flags);
  EXPECT_LT(plain, 1532u);
  EXPECT_EQ(plain % 2, 0u);
  EXPECT_EQ(flags & kTxFlagRts, 0u);
  // An RTS threshold below every fragment: no unprotected fragment fits (N0 17), so the
  // fragments are protected and sized by the TXOP (N1).
  SetTxop(400);
  SetOrdinal(MIB_RTS_THRESHOLD, 20);
  const ULONG protectedSize = Threshold(3, &flags);
  EXPECT_NE(flags & kTxFlagRts, 0u);
  EXPECT_LT(protectedSize, 1532u);
}

TEST_P(ThresholdTest, CoexistenceActivityBoundsTheWindowWhileAssociated) {
  SetTxop(0);
  SetOrdinal(MIB_RTS_THRESHOLD, 2347);
  SetOrdinal(MIB_SV_STATISTICS_A, 5);  // above "BTOnThreshold" (4)
  const ULONG busy = Threshold(10);    // 1 Mbit/s: 1,500 bytes take 12 ms, the window 625 µs
  EXPECT_EQ(busy, 24u + 94 + 4) << "sixteen fragments at most";
  SetRxon(0);
  EXPECT_EQ(Threshold(10), 0xFFFFFFFFu) << "not associated";
  SetRxon(0x20);
  SetOrdinal(MIB_SV_STATISTICS_A, 0);
  SetOrdinal(MIB_SV_STATISTICS_B, 2);
  EXPECT_EQ(Threshold(10), 0xFFFFFFFFu) << "quiet for two periods";
  SetOrdinal(MIB_SV_STATISTICS_B, 1);
  EXPECT_EQ(Threshold(10), busy) << "quiet for one period only";
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ThresholdTest, ::testing::Values(Family::Tolvar, Family::CalvexA),
                         [](const auto& info) { return info.param == Family::Tolvar ? "AccessCategory" : "Edca"; });

}  // namespace
