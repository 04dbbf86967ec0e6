// The rate scene's air and its observer: a peer (the serving AP) that moves from 5 m to
// 60 m and back over 60 virtual seconds, and what each second of it showed: the link's
// distance, level and SNR, entry 0 of the station's last command 78, the attempts the
// link model drew and how many got through (also per rate, with the rate most frames
// started at), the MSDUs the AP took, and the model's best
// rate with the MSDUs per second it would give.
//
// The plan (seconds): 0-12 at 5 m; 12-24 away to 60 m; 24-36 at 60 m; 36-48 back to 5 m;
// 48-60 at 5 m. The three steady stretches are 0-12, 24-36 and 48-60.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/air/link_model.h"
#include "sim/air/medium.h"
#include "sim/ucode/command_model.h"

namespace sim::ucode {

struct DistancePlan {
  static constexpr double kNear = 5, kFar = 60, kSeconds = 60;
  // Distance (m) at `seconds` into the scene.
  static double At(double seconds);
  // The steady stretches' bounds (start, end) in seconds.
  static std::vector<std::pair<double, double>> Steady();
};

// Expected MSDUs per second of saturated traffic at `rate` over `snrDb`: each attempt its
// mean backoff and exchange, attempts until one gets through, the inter-frame space once.
double ExpectedMsdusPerSecond(const air::LinkModel& link, uint32_t rate, double snrDb, size_t mpduBytes,
                              uint16_t channel, const air::Contention& access = {});

class RateWatch {
 public:
  struct Second {
    double t = 0;  // end of the second (s)
    double distance = 0, level = 0, snr = 0;
    bool hasTable = false;
    uint32_t entry0 = 0;
    uint64_t attempts = 0, delivered = 0;  // drawn in this second
    uint64_t msdus = 0;                    // the AP took in this second
    uint64_t airUs = 0;                    // the model counted in this second
    uint32_t best = 0;                     // the model's best rate
    double bestMsdus = 0;                  // what it would give per second
    // Per rate drawn in this second: its attempts, deliveries and the frames that started
    // at it; `chosen` is the rate most frames started at (on Brisel the driver's choice,
    // from which the microcode's chain falls back).
    std::map<uint32_t, air::LinkModel::Counts> rates;
    uint32_t chosen = 0;
  };
  // `mpduBytes`: the MPDU length of the scene's traffic (for the expected rate).
  RateWatch(air::LinkModel& link, const CommandModel& commands, air::AccessPoint& ap, size_t mpduBytes);
  // The scene's clock is at `seconds`: places the peer (SetDistance) and returns its level
  // (dBm, rounded) for the receive model.
  int Place(double seconds);
  // Ends the current second at `seconds`.
  Second Take(double seconds);
  // The rates both sides support: the AP's (legacy, MCS 0-15, 40 MHz, short guard
  // interval) as far as the station's tables have shown them (HT at all, its streams,
  // 40 MHz, short GI).
  std::vector<uint32_t> Candidates() const;

 private:
  air::LinkModel& link_;
  const CommandModel& commands_;
  air::AccessPoint& ap_;
  air::Mac peer_;
  size_t mpduBytes_;
  air::LinkModel::Counts last_{};
  std::map<uint32_t, air::LinkModel::Counts> lastRates_;
  uint64_t lastAir_ = 0;
  int streams_ = 1;
  bool ht_ = false, wide_ = false, shortGi_ = false;
};

// The delivered share of each rate drawn in a second, fastest first, at most `most`
// rates (those with the most attempts): "54 12%  48 61%  36 98%".
std::string RatiosText(const std::map<uint32_t, air::LinkModel::Counts>& rates, size_t most = 4);

}  // namespace sim::ucode
