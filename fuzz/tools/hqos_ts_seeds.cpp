// The seeds of hqos_ts_fuzz: the serving AP's ADDTS responses (accepted with a Schedule
// and the metrics element, TS delay, a suggestion with classifiers, refusal), DELTS and
// Schedule bodies in the 802.11e, WMM and WMM-SA layouts, built by the AP's encoders
// (sim/air/ap_tspec.h), reassociation responses answering carried streams with their WMM
// TSPEC (sim/air/roam_air.h), and the two OIDs, laid out as the target reads its input (style,
// token, then op, 16-bit length, bytes, run).
//   hqos_ts_seeds <directory>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/air/ap_qos.h"
#include "sim/air/ap_tspec.h"
#include "sim/air/roam_air.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

constexpr uint8_t kToken = 7;

using sim::air::ApQosDialect;

// A voice TSPEC (TSID field `tsidField`: the user priority in the WMM dialects).
sim::air::Tspec Tspec(uint8_t tsidField, uint8_t direction, uint8_t up) {
  sim::air::Tspec t;
  t.info.tsid = tsidField;
  t.info.direction = direction;
  t.info.userPriority = up;
  t.nominalMsduSize = 200;
  t.maximumMsduSize = 200;
  t.minServiceInterval = 20000;
  t.maxServiceInterval = 40000;
  t.minDataRate = t.meanDataRate = t.peakDataRate = 64000;
  t.delayBound = 30000;
  t.minPhyRate = 6144000;
  t.surplusBandwidth = 0x2631;
  t.mediumTime = 163;
  return t;
}
sim::air::TclasElement Tclas(uint8_t up) {
  return sim::air::TclasElement::Ipv4(up, 0x44, {192, 168, 1, 2}, {10, 0, 0, 2}, 1, 2, 0, 17);
}
const sim::air::TsSchedule kSchedule{0x12, 0, 20000, 10000};

// An encoded action body without its category and action bytes (the target adds them).
Bytes Tail(const Bytes& body) { return Bytes(body.begin() + 2, body.end()); }
Bytes Response(ApQosDialect d, const sim::air::AddtsResponse& r) { return Tail(sim::air::EncodeAddtsResponse(d, r)); }
Bytes DeltsOf(ApQosDialect d, const sim::air::Delts& r) { return Tail(sim::air::EncodeDelts(d, r)); }
Bytes ScheduleOf(ApQosDialect d) { return Tail(sim::air::EncodeSchedule(d, kSchedule)); }

// A step of the target: op, 16-bit length, bytes (without the category and action bytes
// the target adds for ops 0-2), then the run byte.
Bytes Step(uint8_t op, const Bytes& bytes) { return Bytes{op} + Le16(uint16_t(bytes.size())) + bytes + Bytes{1}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hqos_ts_seeds <directory>\n");
    return 2;
  }
  std::vector<std::pair<std::string, Bytes>> seeds;
  using sim::air::AddtsResponse;
  using sim::air::Delts;
  constexpr auto kE = ApQosDialect::kDot11e, kW = ApQosDialect::kWmm, kSa = ApQosDialect::kWmmSa;
  AddtsResponse accepted;
  accepted.dialogToken = kToken;
  accepted.tspec = Tspec(9, 0, 6);
  accepted.schedule = kSchedule;
  seeds.emplace_back("dot11e_accepted", Bytes{1, kToken} + Step(0, Response(kE, accepted)));
  AddtsResponse delay;
  delay.dialogToken = kToken;
  delay.status = sim::air::kStatusTsDelay;
  delay.tsDelayTu = 100;
  delay.tspec = Tspec(9, 0, 6);
  seeds.emplace_back("dot11e_ts_delay", Bytes{1, kToken} + Step(0, Response(kE, delay)) + Step(7, {}) + Step(7, {}));
  AddtsResponse suggestion;
  suggestion.dialogToken = kToken;
  suggestion.status = sim::air::kStatusTsSuggested;
  suggestion.tspec = Tspec(10, 1, 5);
  suggestion.tclas = {Tclas(5), Tclas(5), Tclas(5)};
  suggestion.tclasProcessing = 1;
  seeds.emplace_back("dot11e_suggestion", Bytes{1, kToken} + Step(0, Response(kE, suggestion)));
  Delts delts;
  delts.tsInfo = Tspec(9, 0, 6).info.Word();
  delts.reason = sim::air::kReasonQosUnspecified;
  seeds.emplace_back("dot11e_delts", Bytes{1, kToken} + Step(1, DeltsOf(kE, delts)));
  seeds.emplace_back("dot11e_schedule", Bytes{1, kToken} + Step(2, ScheduleOf(kE)));
  // WMM: the user priority in the TSID field.
  AddtsResponse wmm;
  wmm.dialogToken = kToken;
  wmm.tspec = Tspec(6, 0, 6);
  wmm.metrics = sim::air::TsMetricsElement{6, 1, 1000};
  seeds.emplace_back("wmm_accepted_metrics", Bytes{2, kToken} + Step(0, Response(kW, wmm)));
  AddtsResponse refused = wmm;
  refused.status = sim::air::kStatusTsDeclined;
  refused.metrics.reset();
  seeds.emplace_back("wmm_refused", Bytes{2, kToken} + Step(0, Response(kW, refused)));
  Delts wmmDelts;
  wmmDelts.tspec = Tspec(6, 0, 6);
  wmmDelts.tsInfo = wmmDelts.tspec->info.Word();
  seeds.emplace_back("wmm_delts", Bytes{2, kToken} + Step(1, DeltsOf(kW, wmmDelts)));
  // WMM-SA.
  AddtsResponse sa = suggestion;
  sa.tspec = Tspec(5, 1, 5);
  sa.tclas = {Tclas(5), Tclas(5)};
  seeds.emplace_back("wmm_sa_suggestion", Bytes{3, kToken} + Step(0, Response(kSa, sa)));
  AddtsResponse saAccepted = accepted;
  saAccepted.tspec = Tspec(6, 0, 6);
  saAccepted.tsDelayTu = 0;
  seeds.emplace_back("wmm_sa_accepted", Bytes{3, kToken} + Step(0, Response(kSa, saAccepted)));
  Delts saDelts;
  saDelts.tsInfo = 0x12;
  saDelts.reason = sim::air::kReasonQosEndTs;
  seeds.emplace_back("wmm_sa_delts", Bytes{3, kToken} + Step(1, DeltsOf(kSa, saDelts)));
  seeds.emplace_back("wmm_sa_schedule", Bytes{3, kToken} + Step(2, ScheduleOf(kSa)));
  // A WMM admission, then the AP's DELTS naming the stream by its priority.
  Delts byPriority;
  byPriority.tspec = Tspec(6, 0, 6);
  byPriority.tsInfo = byPriority.tspec->info.Word();
  byPriority.reason = sim::air::kReasonQosEndTs;
  seeds.emplace_back("wmm_admitted_then_delts",
                     Bytes{2, kToken} + Step(0, Response(kW, wmm)) + Step(1, DeltsOf(kW, byPriority)));
  // Reassociation responses: the WMM parameter element, then the TSPEC of a carried stream
  // (voice, and a video one that no waiting stream matches).
  {
    sim::air::ApQos q;
    q.dialect = ApQosDialect::kWmm;
    q.ac[3].acm = true;
    const Bytes params = sim::air::QosElements(q, true);
    for (const auto& [name, t] : {std::pair{"reassoc_voice", Tspec(6, 0, 6)}, std::pair{"reassoc_video", Tspec(5, 1, 5)}}) {
      const Bytes body = sim::air::ReassocTspecBody(t);
      const Bytes elements = params + Bytes{221, uint8_t(body.size())} + body;
      seeds.emplace_back(name, Bytes{2, kToken} + Step(0x10, elements) + Step(7, {}));
    }
  }
  // The OIDs: an ADDTS request (one uplink classifier) and a DELTS.
  const auto oidTspec = Tspec(9, 0, 6).Body();
  const Bytes oid = Bytes{9} + Bytes(oidTspec.begin(), oidTspec.end()) + Bytes{1} + Le32(0) + Bytes{0} + Le32(0) +
                    Tclas(0).Body() + Bytes(24, 0);
  seeds.emplace_back("oids", Bytes{2, kToken} + Step(4, oid) + Step(5, Bytes{0x12, 0, 0, 1}));
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return 0;
}
