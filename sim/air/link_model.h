// The radio link between the adapter and its peers: a peer's distance gives the level the
// two hear each other at (log-distance path loss from the transmit power) and the SNR over
// the medium's noise floor; each rate's delivery probability is a logistic curve of the
// SNR around the rate's requirement, and every attempt the adapter airs to a peer with a
// distance is drawn from a seeded generator (Medium::SetLoss). Frames a peer sends reach
// the adapter at the same level: the scene gives it to the receive model.
//
// Requirements: 802.11's minimum receiver sensitivities for 20 MHz (DSSS 1 and 2 Mbit/s
// -80 dBm, HR/DSSS 5.5 and 11 -76, OFDM 6-54 -82 -81 -79 -77 -74 -70 -66 -65, HT MCS 0-7 -82
// -79 -77 -74 -70 -66 -65 -64), +3 dB for each further spatial stream and for 40 MHz, less
// the noise floor.
//
// The model also keeps what it counted of the air: the time the adapter's transmissions
// held the medium (Count) and the attempts and deliveries per peer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace sim::air {

class Medium;

// Rate words as the microcode reads them (bit 8 HT with the MCS in bits 0-6, bits 11-12 01
// 40 MHz, bit 13 short guard interval; else the legacy rate code of the low byte).
// The data rate in Mbit/s (0 for a word that is no rate).
double RateMbps(uint32_t rate);
// The SNR (dB) at which half of the attempts at `rate` get through; 1000 for no rate.
double RequiredSnrDb(uint32_t rate);
// Short text of a rate word: "MCS 15 40 SGI", "OFDM 54", "CCK 5.5".
std::string RateText(uint32_t rate);

// The medium access of a transmission: slot time, AIFSN and contention window of its
// access category (the defaults: short slot, DIFS, best effort).
struct Contention {
  uint32_t slotUs = 9;
  uint32_t aifsn = 2;
  uint32_t cwMin = 15, cwMax = 1023;
};

class LinkModel {
 public:
  using Mac = std::array<uint8_t, 6>;
  struct Params {
    double txPowerDbm = 15;
    double lossAt1mDb = 40;   // free space at 1 m, 2.4 GHz
    double exponent = 3.0;    // indoor
    double noiseFloorDbm = -95;
    double slopeDb = 1.0;     // of the logistic curve
  };
  explicit LinkModel(uint64_t seed = 1);
  LinkModel(uint64_t seed, const Params& params);

  // The peer is `meters` away (at least 1 m counts).
  void SetDistance(const Mac& peer, double meters);
  bool Has(const Mac& peer);
  double Distance(const Mac& peer);
  // Level (dBm) and SNR (dB) of the link to the peer; rounded level as the receive model
  // takes it.
  double LevelDbm(const Mac& peer);
  double SnrDb(const Mac& peer);
  const Params& params() const { return params_; }

  // Delivery probability of one attempt at `rate` over `snrDb`.
  double DeliveryProbability(uint32_t rate, double snrDb) const;
  // One attempt to the peer at `rate`, drawn; true when it got through. Peers without a
  // distance, and words that are no rate, always get it. Counts the attempt (and the
  // delivery), also per rate; `retry`: a frame's later attempt (the first is counted as
  // the frame's start at the rate).
  bool Draw(const Mac& peer, uint32_t rate, bool retry = false);
  // The rate of highest expected goodput (rate x delivery probability) at `snrDb` among
  // `rates` (both sides' rates); 0 when the list is empty.
  static uint32_t BestRate(double snrDb, const std::vector<uint32_t>& rates, double slopeDb = 1.0);
  uint32_t BestRate(const Mac& peer, const std::vector<uint32_t>& rates);

  // Where the medium access of a frame (header and body) comes from; unset: the defaults.
  using ContentionSource = std::function<Contention(const std::vector<uint8_t>& frame)>;
  void SetContention(ContentionSource source);
  Contention ContentionOf(const std::vector<uint8_t>& frame);

  // Installs the loss on the medium: a frame to a peer with a distance is lost when its
  // draw fails (the medium's receivers do not take it, no acknowledgement comes); the
  // frame's retry bit tells its later attempts.
  void Attach(Medium& medium);

  // ---- What the model counted ----
  struct Counts {
    uint64_t attempts = 0;
    uint64_t delivered = 0;
    uint64_t firsts = 0;  // first attempts of frames
  };
  Counts CountsOf(const Mac& peer);
  // The same per rate word drawn.
  std::map<uint32_t, Counts> RateCountsOf(const Mac& peer);
  // Air time (µs) the adapter's transmissions kept the medium busy, as the transmit
  // models add it.
  void Count(uint64_t airUs);
  uint64_t AirTimeUs();

 private:
  struct Link {
    double meters = 1;
    Counts counts;
    std::map<uint32_t, Counts> byRate;
  };
  Params params_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::map<Mac, Link> links_;
  uint64_t airUs_ = 0;
  ContentionSource contention_;
};

// A frame whose command takes its rate from its station's link-quality table: the 16
// rates, the index of the first attempt and the table generation of the table. Attempt n
// goes at entry min(start + n, 15). A fall-back chain (Brisel's rate-scaling table) gives
// every attempt's rate instead: attempt n at chain[n], the last one repeating.
struct RateSeries {
  std::array<uint32_t, 16> rates{};
  uint8_t start = 0;
  uint8_t generation = 0;
  std::vector<uint32_t> chain;
  uint32_t RateOf(uint32_t attempt) const {
    if (!chain.empty()) return chain[std::min<size_t>(attempt, chain.size() - 1)];
    return rates[std::min<uint32_t>(start + attempt, 15)];
  }
};

// What one attempt of `bytes` (FCS not counted) at `rate` holds the medium: the frame, SIFS
// and the acknowledgement (µs).
uint32_t ExchangeUs(uint32_t rate, size_t bytes, uint16_t channel);
// The inter-frame space before a transmission (SIFS + AIFSN slots; SIFS 16 µs on OFDM and
// HT rates, 10 on CCK) and the mean backoff before attempt n (CW from CWmin doubling to
// CWmax, CW x slot / 2).
uint32_t InterFrameUs(uint32_t rate, const Contention& c = {});
uint32_t MeanBackoffUs(uint32_t attempt, const Contention& c = {});

// Every rate word of a peer of `streams` spatial streams (1-3): the four CCK and eight
// OFDM rates when `legacy`, then HT MCS 0..(8 x streams - 1) at 20 MHz, and at 40 MHz when
// `wide`, each with the short guard interval when `shortGi`.
std::vector<uint32_t> RatesOf(bool legacy, int streams, bool wide, bool shortGi);

}  // namespace sim::air
