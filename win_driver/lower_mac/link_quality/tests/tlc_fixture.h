// A throughput calculator bound to the registry's default thresholds and a peer, for the
// calculator's unit tests and benchmark.
#pragma once

#include "platform/sched/sched.h"
#include "win_driver/lower_mac/link_quality/tlc.h"
#include "win_driver/lower_mac/link_quality/tlc_internal.h"

namespace tlctest {

inline TlcThresholds DefaultThresholds() {
  TlcThresholds t{};
  t.srMinFail = 3;
  t.srMinPass = 8;
  t.srForceDecrease = 15;
  t.srAllowIncrease = 70;
  t.htSrNoDecrease = 85;
  t.legacySrNoDecrease = 85;
  t.stayInColTimeOut = 5000;
  t.legacyFlushStatsMs = 500;
  t.htFlushStatsMs = 500;
  t.legacyFlushStatsPackets = 160;
  t.htFlushStatsPackets = 1500;
  t.legacyStayInColPassThresh = 480;
  t.legacyStayInColFailThresh = 160;
  t.htStayInColPassThresh = 4500;
  t.htStayInColFailThresh = 400;
  t.retryPerRate = 1;
  t.retryPerHtRate = 3;
  t.noBaCountedAsOne = 1;
  t.aggShortLim = 2000;
  t.aggLongLim = 4000;
  t.aggregationKind = 1;
  return t;
}

constexpr USHORT kAllLegacy = 0x0FFF;
constexpr USHORT kOfdmOnly = 0x00FF;

// A legacy peer (OFDM and CCK) on antenna A alone unless changed before Init().
struct CalcFixture {
  TlcThresholds thresholds = DefaultThresholds();
  TlcPeerSettings peer{kAntennaA, 0, 0};
  TlcFlushLimits limits{};
  UCHAR timeTrigger = 0;
  PeerControlParams params{kAllLegacy, 0, 0, 0, 0, 0};
  TptCalculator calc{};
  LqTable out{};

  void Init() { tptCalcInit(&calc, &thresholds, &peer, &limits, &timeTrigger, &params); }
  // An HT peer: SISO and MIMO2 MCS 0-7 on antennas A and B.
  void InitHt(UCHAR streams = kPeer2Siso | kPeer2Mimo2, UCHAR flags = 0) {
    peer.validAntennas = kAntennaA | kAntennaB;
    params = {kAllLegacy, 0xFF, 0xFF, 0, flags, streams};
    Init();
  }
  NDIS_STATUS Reset(TlcRate rate) { return tptCalcHandleEvent(&calc, kTptEvReset, rate, nullptr, &out); }
  NDIS_STATUS Search(const TxRateStatistics& statistics) {
    return tptCalcHandleEvent(&calc, kTptEvStatisticsReady, calc.currentRate, &statistics, &out);
  }
  TlcRate Entry(ULONG i) const { return tlcUtilRnfToTlcRate(out.rates[i]); }
};

inline TlcRate Legacy(UCHAR index, UCHAR antenna = kAntennaA) { return {antenna, index}; }
inline TlcRate Siso(UCHAR mcs, UCHAR antenna = kAntennaA) { return {static_cast<UCHAR>(kRateModeSiso | antenna), mcs}; }
inline TlcRate Mimo2(UCHAR mcs, UCHAR antennas = kAntennaA | kAntennaB) {
  return {static_cast<UCHAR>(kRateModeMimo2 | antennas), mcs};
}

}  // namespace tlctest
