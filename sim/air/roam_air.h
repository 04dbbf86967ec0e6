// The air of a roam: an AP's level at the station over virtual time (steps and ramps), an
// AP that vanishes and comes back, and the IAPP messages of a link (the AP's neighbour
// lists and directed roams from named fields; the station's neighbour-list requests and
// last-AP reports decoded). IAPP messages ride in data frames behind the SNAP header
// AA AA 03 00 40 96 00 00; their multi-byte fields are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/ap_qos.h"
#include "sim/air/ap_tspec.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"

namespace sim::air {

class ServingAp;

// ---- Levels --------------------------------------------------------------------------------

// An AP's level at the station (dBm) as a function of virtual time (µs since 0): a start
// level, then changes in time order. A step sets the level from its time on; a ramp
// moves it from its time on by `dbPerSecond` until it reaches `untilDbm`, where it stays.
// Changes given out of order are sorted by time (a later one ends an earlier ramp).
class LevelPlan {
 public:
  explicit LevelPlan(int startDbm = -50) : start_(startDbm) {}
  LevelPlan& Step(int64_t atUs, int dbm);
  LevelPlan& Ramp(int64_t fromUs, double dbPerSecond, int untilDbm);
  // The level at `us`, rounded to the nearest dBm.
  int At(int64_t us) const;
  // The first time at or after `fromUs` at which the level is `dbm` or weaker (nullopt
  // when it never gets there), to the µs.
  std::optional<int64_t> ReachesAtOrBelow(int dbm, int64_t fromUs = 0) const;
  // The same plan with every change `byUs` later.
  LevelPlan Shifted(int64_t byUs) const;

 private:
  struct Change {
    int64_t atUs = 0;
    bool ramp = false;
    double dbPerSecond = 0;
    int dbm = 0;  // the step's level, the ramp's end
  };
  double Exact(int64_t us) const;
  int start_;
  std::vector<Change> changes_;
};

// Applies a plan on the virtual clock: at construction and every `periodUs` after it (a
// device event), `apply` gets the plan's level when it differs from the last one given.
// Cancelled at destruction. Thread-safe.
class LevelTrack {
 public:
  LevelTrack(LevelPlan plan, std::function<void(int dbm)> apply, uint32_t periodUs = 100000);
  ~LevelTrack();
  LevelTrack(const LevelTrack&) = delete;
  LevelTrack& operator=(const LevelTrack&) = delete;
  int Current();
  const LevelPlan& plan() const { return plan_; }

 private:
  struct State;
  void Tick();
  LevelPlan plan_;
  std::shared_ptr<State> s_;
  uint32_t periodUs_;
};

// An AP that vanishes: no beacons, no answers, no acknowledgements (AccessPoint kGone),
// until it returns (beacons again, acknowledges and answers).
void Vanish(ServingAp& ap);
void Return(ServingAp& ap);
bool Vanished(ServingAp& ap);

// ---- IAPP --------------------------------------------------------------------------------

constexpr uint8_t kIappSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
constexpr uint8_t kIappNeighborType = 0x33, kIappNeighborRequest = 0x01, kIappNeighborList = 0x81,
                  kIappDirectedRoam = 0x82, kIappReportType = 0x30, kIappReportSubtype = 0x00;
constexpr uint8_t kIappNeighborElement = 40;
constexpr uint16_t kCcxLastApElement = 0x009B, kCcxReasonElement = 0x009C;

// One neighbour of a list: element 40 {BSSID, channel, band (0 2.4 GHz, 1 5 GHz), PHY type},
// then its sub-elements: RF data (type 1, six signed bytes: minimum level, AP power,
// station power limit, hysteresis, roam threshold, one more), TSF data (type 2, four
// bytes), the type-3 item (five bytes), and any others as {type, body}.
struct IappNeighbor {
  Mac bssid{};
  uint8_t channel = 1;
  uint8_t band = 0;
  uint8_t phy = 4;
  std::optional<std::array<int8_t, 6>> rf;
  std::optional<std::array<uint8_t, 4>> tsf;
  std::optional<std::array<uint8_t, 5>> item3;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> other;
};

// A whole IAPP message, SNAP header first: the length field is 16 plus the data's length
// unless `declaredLength` gives it.
std::vector<uint8_t> EncodeIapp(uint8_t type, uint8_t subtype, const Mac& destination, const Mac& source,
                                const std::vector<uint8_t>& data, std::optional<uint16_t> declaredLength = {});
// The elements of a neighbour list (or directed roam) in order.
std::vector<uint8_t> EncodeNeighborElements(const std::vector<IappNeighbor>& neighbors);
// A neighbour list (subtype 0x81) or directed roam (0x82) from the AP `source` to `destination`.
std::vector<uint8_t> EncodeNeighborMessage(bool directedRoam, const Mac& destination, const Mac& source,
                                           const std::vector<IappNeighbor>& neighbors);
// The data frame that carries `iapp` from the AP (FromDS: a1 `to`, a2 and a3 the BSSID).
// `transmitter` and `bssid`, when given, forge addresses 2 and 3.
std::vector<uint8_t> IappDataFrame(const Mac& to, const Mac& apBssid, const std::vector<uint8_t>& iapp,
                                   uint16_t sequence = 0, std::optional<Mac> transmitter = {},
                                   std::optional<Mac> bssid = {});
// Airs `iapp` from `ap` to `to` on the AP's channel (1 Mbit/s CCK, 6 Mbit/s on 5 GHz);
// returns the frame.
std::vector<uint8_t> SendIapp(Medium& medium, ServingAp& ap, const Mac& to, const std::vector<uint8_t>& iapp,
                              std::optional<Mac> transmitter = {}, std::optional<Mac> bssid = {});

// An IAPP message decoded from an LLC payload (SNAP first). The data is what the length
// field counts beyond the 16 header bytes, cut to what the payload holds (`truncated` set).
struct IappMessage {
  uint16_t length = 0;  // the low 12 bits of the field
  uint8_t type = 0, subtype = 0;
  Mac destination{}, source{};
  std::vector<uint8_t> data;
  bool truncated = false;
};
std::optional<IappMessage> DecodeIapp(const std::vector<uint8_t>& llc);
// Neighbour elements of a list (0x81 or 0x82) decoded; nullopt when an element runs past
// the data or is not element 40 of 9 bytes or more.
std::optional<std::vector<IappNeighbor>> DecodeNeighborElements(const std::vector<uint8_t>& data);

// The station's last-AP report (type 0x30, subtype 0): the previous AP (element 155) and
// the connection reason (element 156), each when present.
struct LastApReport {
  struct Previous {
    Mac bssid{};
    uint16_t channel = 0;
    std::string ssid;
    uint16_t seconds = 0;
  };
  std::optional<Previous> previous;
  std::optional<uint8_t> reason;
  size_t messageBytes = 0;  // SNAP header to the end of the last element
};
// Nullopt when the message is of another type or an element is malformed (a length that
// runs past the data, a wrong OUI, element 155 not 48 bytes or 156 not 5).
std::optional<LastApReport> DecodeLastApReport(const IappMessage& m);

// The IAPP messages among the MSDUs an AP took (LLC/SNAP with the 00-40-96 OUI).
std::vector<IappMessage> IappMessagesOf(const std::vector<AccessPoint::Msdu>& msdus);

// ---- Traffic streams carried in a reassociation ---------------------------------------------

// The carried streams among the request's elements in order; nullopt when a WMM TSPEC
// element is not 61 bytes long or a 00-40-96 type-8 element not 6 (`why` says which).
std::optional<std::vector<ReassocTspec>> DecodeReassocTspecs(const std::vector<Element>& elements,
                                                             std::string* why = nullptr);
// The WMM TSPEC element (body only, id 221) an AP answers in its reassociation response.
std::vector<uint8_t> ReassocTspecBody(const Tspec& tspec);

// An AP of the roam in a QoS dialect, with ACM per access category (ACI 0 BE, 1 BK, 2 VI,
// 3 VO): its elements and its admission rules. What its reassociation responses admit of
// the carried streams is ServingAp::SetReassocAdmission's.
void SetRoamQos(ServingAp& ap, ApQosDialect dialect, const std::array<bool, 4>& acm);

}  // namespace sim::air
