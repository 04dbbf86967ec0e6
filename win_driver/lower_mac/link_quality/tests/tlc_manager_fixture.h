// A rate-scaling manager inside a zeroed link-quality service, with the ordinal and
// registry tables its command and commit read, and station contexts as the station table
// constructs them. Time is the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/ndis/ndis.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/mib_values.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/link_quality/tests/tlc_fixture.h"

namespace tlc_test {

constexpr RateNFlags kOfdm6 = 13;
constexpr RateNFlags kOfdm54 = 3;
constexpr RateNFlags kCck1 = 10 | kRnfCck;
constexpr RateNFlags kCck11 = 110 | kRnfCck;
constexpr RateNFlags kAntA = 1u << kRnfAntennaShift;
constexpr RateNFlags kAntB = 2u << kRnfAntennaShift;
constexpr RateNFlags kAntC = 4u << kRnfAntennaShift;
inline constexpr RateNFlags Mcs(ULONG mcs) { return mcs | kRnfHt; }

// The registry's defaults; "tlcAggSetLong" 1 gives aggregation kind 2.
inline TlcThresholds DefaultThresholds() {
  TlcThresholds t = tlctest::DefaultThresholds();
  t.aggregationKind = 2;
  return t;
}

inline AggMgrParams DefaultAgg(UCHAR sessionLimit) {
  AggMgrParams a{};
  a.autoAggregation = 1;
  for (UCHAR& threshold : a.loadThreshold) threshold = 10;
  a.sessionLimit = sessionLimit;
  a.holdOff = 3000;
  a.loadWindow = 1000;
  a.blockAckTimeout = 5000;
  return a;
}

// Legacy OFDM and CCK, SISO and MIMO2 MCS, 40 MHz with short GI.
inline PeerControlParams HtPeer() {
  PeerControlParams p{};
  p.legacyRates = 0x0FFF;
  p.sisoMcs = 0xFF;
  p.mimo2Mcs = 0xFF;
  p.flags = kPeerShortGi20 | kPeerShortGi40 | kPeer40MHz;
  p.flags2 = kPeer2Siso | kPeer2Mimo2;
  return p;
}

class TlcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(1); }
  void TearDown() override {
    mibOrdTblFree(service_->head.ordTable);
    mibRegTblFree(service_->head.regIntTable);
    NdisCloseConfiguration(config_handle_);
    config_handle_ = nullptr;
  }

  // A fresh service for `macType`: session limit 7 (type 1) or 10 (2 and 3), valid
  // antennas A and B for both peer kinds.
  void Build(ULONG macType) {
    if (service_) TearDown();
    sched::Reset();
    sched::AdvanceMs(100000);
    service_ = std::make_unique<LinkQualityService>();
    LinkQualityService* s = service_.get();
    s->macType = macType;
    s->head.ordTable = mibOrdTblConstruct();
    ASSERT_EQ(mibOrdTblInitialize(s->head.ordTable, 2000, "lq test"), NDIS_STATUS_SUCCESS);
    s->head.regIntTable = mibRegTblConstruct();
    config_handle_ = platform::ndis::OpenConfiguration(config_);
    ASSERT_EQ(mibRegTblInitialize(s->head.regIntTable, kMmacRegIntRowCount, config_handle_, "lq test", kMmacRegIntRows),
              NDIS_STATUS_SUCCESS);
    const TlcThresholds thresholds = DefaultThresholds();
    const AggMgrParams agg = DefaultAgg(macType == 1 ? 7 : 10);
    ASSERT_EQ(rsMgrInit(M(), s, &thresholds, &agg), NDIS_STATUS_SUCCESS);
    for (TlcPeerSettings& peer : M()->peers) peer = {kAntennaA | kAntennaB, 0, 0};
    for (TlcStationContext& station : stations_) mLinkQualFldConstructor(&station, nullptr);
  }

  RateScalingManager* M() { return &service_->rsMgr; }
  TlcStationContext* S(ULONG i) { return &stations_[i]; }
  const LqCommandSlot& Slot(ULONG id) { return service_->slots[id]; }

  TlcStationContext* Start(ULONG i, const PeerControlParams& params, UCHAR peerKind = 0) {
    EXPECT_EQ(rsMgrInitStation(M(), &params, peerKind, static_cast<UCHAR>(i), S(i)), kTlcChanged);
    return S(i);
  }

  // Puts a table into the station as if the calculator had built it.
  static void SetTable(TlcStationContext* station, RateNFlags entry0, RateNFlags rest) {
    station->table.rates[0] = entry0;
    for (ULONG i = 1; i < 16; i++) station->table.rates[i] = rest;
    station->table.changed = 1;
  }

  ULONG LinkTxRate() { return mibOrdTblGet(service_->head.ordTable, MIB_LINK_TX_RATE); }

  std::unique_ptr<LinkQualityService> service_;
  TlcStationContext stations_[8];
  platform::ndis::ConfigStore config_;
  NDIS_HANDLE config_handle_ = nullptr;
};

}  // namespace tlc_test
