// The rate scene of the whole-stack rate tests: the host keeps the link to the serving AP
// busy (QoS data of 1,454-byte MPDUs, the lists topped up every millisecond) while the AP
// moves from 5 m to 60 m and back over 60 virtual seconds (sim/ucode/rate_watch.h); the
// microcode sends from the station's command-78 table (Brisel: down the chain of the last
// command 71), every attempt drawn by the link model, and sends its statistics every
// 100 ms.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/air/link_model.h"
#include "sim/air/medium.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/lq_tx_model.h"
#include "sim/ucode/rate_watch.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace e2e {
namespace rates {

using platform::ndis::host::SendSpec;
using sim::device::Family;
using sim::ucode::RateWatch;

inline constexpr size_t kPayload = 1400;                   // IPv4 data behind its header
inline constexpr size_t kMpdu = 26 + 8 + 20 + kPayload;    // QoS header, LLC/SNAP, IPv4
inline constexpr uint8_t kStatisticsNotification = 0x9D;
inline constexpr uint64_t kOutstanding = 24;  // lists the host keeps sent

inline sim::ucode::Generation GenerationOf(Family f) {
  switch (f) {
    case Family::Tolvar: return sim::ucode::Generation::Tolvar;
    case Family::CalvexB: return sim::ucode::Generation::CalvexB;
    case Family::CalvexC: return sim::ucode::Generation::CalvexC;
    case Family::Brisel: return sim::ucode::Generation::Brisel;
    default: return sim::ucode::Generation::CalvexA;
  }
}

struct Scene {
  std::vector<RateWatch::Second> seconds;
  // {model's air time in the window (µs), MIB_TRAFFIC_LOAD} of each 5-s window the driver
  // closed, with the second at which it changed.
  struct Load {
    double t = 0;
    ULONG load = 0;
  };
  std::vector<Load> loads;
};

inline void Print(const char* family, const Scene& scene) {
  std::printf("%s:    t  distance  level    SNR  entry 0          delivered/attempted  MSDU/s  best (MSDU/s)\n", family);
  for (const auto& s : scene.seconds)
    std::printf("%s: %4.0f  %6.1f m  %5.1f  %5.1f  %-16s %7llu/%-7llu  %6llu  %s (%.0f)\n", family, s.t, s.distance,
                s.level, s.snr, s.hasTable ? sim::air::RateText(s.entry0).c_str() : "-",
                static_cast<unsigned long long>(s.delivered), static_cast<unsigned long long>(s.attempts),
                static_cast<unsigned long long>(s.msdus), sim::air::RateText(s.best).c_str(), s.bestMsdus);
}

// `eachSecond` runs at the end of every second, after its RateWatch::Second was taken.
inline Scene RunScene(AssociatedStack& s, Family family, const std::function<void()>& eachSecond = nullptr) {
  Scene scene;
  sim::air::LinkModel link(58);
  link.SetDistance(AssociatedStack::kBssid, sim::ucode::DistancePlan::kNear);
  link.SetContention(sim::ucode::ContentionOf(s.microcode().commands()));
  link.Attach(s.medium());
  s.SetRateTable(sim::ucode::TableOf(s.microcode().commands(), GenerationOf(family)));
  s.SetLink(&link);
  RateWatch watch(link, s.microcode().commands(), s.ap(), kMpdu);
  watch.Take(0);

  DataFrameSpec frame;
  frame.sa = s.own();
  frame.qos = true;
  frame.payload = Ipv4Payload({10, 0, 0, 9}, kPayload);
  // Saturated: every millisecond the lists outstanding are topped up to 24.
  SendSpec spec;
  spec.frame = DataFrame(frame);
  auto busy = [&](uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) {
      const uint64_t outstanding = s.host().sends_outstanding();
      if (outstanding < kOutstanding) {
        spec.lists = static_cast<unsigned>(kOutstanding - outstanding);
        s.host().Send(spec);
      }
      AssociatedStack::Run(1);
    }
  };

  ULONG lastLoad = mibOrdTblGet(s.lower()->mib->ordTable, MIB_TRAFFIC_LOAD);
  for (int tenth = 0; tenth < 600; tenth++) {
    const int level = watch.Place(tenth / 10.0);
    s.receiver().SetLevel(AssociatedStack::kBssid, level);
    std::vector<uint8_t> statistics = sim::ucode::LinkStatistics(level, sim::air::Medium::kNoiseFloorDbm, s.channel(),
                                                                 sim::air::TransmitModel::ClockUs());
    if (family == Family::Brisel) statistics = sim::ucode::BriselStatistics(statistics);
    s.microcode().SendNotification(kStatisticsNotification, statistics);
    busy(100);
    if (tenth % 10 == 9) {
      scene.seconds.push_back(watch.Take((tenth + 1) / 10.0));
      if (eachSecond) eachSecond();
      s.medium().ClearCapture();
      const ULONG load = mibOrdTblGet(s.lower()->mib->ordTable, MIB_TRAFFIC_LOAD);
      if (load != lastLoad) scene.loads.push_back({(tenth + 1) / 10.0, load});
      lastLoad = load;
    }
  }
  s.SetLink(nullptr);
  s.SetRateTable(nullptr);
  s.medium().SetLoss(nullptr);
  return scene;
}

}  // namespace rates
}  // namespace e2e
