// The serving AP's traffic streams: a station's ADDTS requests answered by the rule and
// answer a test set, admitted streams kept and charged per access category, DELTS of
// either side, and the station's metrics reports.
#include <memory>
#include <utility>

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"

namespace sim::air {
namespace {

constexpr size_t kMgmtHeader = 24;

// 802.1D user priority to access category (ACI 0 BE, 1 BK, 2 VI, 3 VO).
constexpr uint8_t kUpToAci[8] = {0, 1, 1, 0, 2, 2, 3, 3};

// Address 2 starts at byte 10, after frame control (2), duration (2) and address 1 (6).
Mac Addr2(const std::vector<uint8_t>& frame) {
  Mac m{};
  for (size_t i = 0; i < 6; i++) m[i] = frame[10 + i];
  return m;
}

}  // namespace

// Never returns kNone, so an AP without a dialect still decodes and builds traffic-stream frames
// as WMM.
ApQosDialect ServingAp::TsDialect() const {
  const ApQosDialect d = ap_.config().qos.dialect;
  return d == ApQosDialect::kNone ? ApQosDialect::kWmm : d;
}

// The ACM bit is also written to the beacon configuration because TakeTsAction decides by the bit
// there, not by rule.acm. The index is masked, so aci 5 addresses category 1.
void ServingAp::SetTsAdmission(uint8_t aci, const TsAdmissionRule& rule) {
  std::lock_guard<std::mutex> g(m_);
  tsRules_[aci & 3] = rule;
  ap_.config().qos.ac[aci & 3].acm = rule.acm;
}

TsAdmissionRule ServingAp::TsAdmission(uint8_t aci) {
  std::lock_guard<std::mutex> g(m_);
  TsAdmissionRule rule = tsRules_[aci & 3];
  // The configuration is the authority for ACM, so a change made through UpdateConfig shows here
  // even though the stored rule still has the old bit.
  rule.acm = ap_.config().qos.ac[aci & 3].acm;
  return rule;
}

void ServingAp::SetTsAnswer(const TsAnswer& answer) {
  std::lock_guard<std::mutex> g(m_);
  tsAnswer_ = answer;
}

TsAnswer ServingAp::CurrentTsAnswer() {
  std::lock_guard<std::mutex> g(m_);
  return tsAnswer_;
}

std::vector<ApTrafficStream> ServingAp::TrafficStreams() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<ApTrafficStream> out;
  for (const auto& [key, s] : streams_) out.push_back(s);
  return out;
}

// Masks the arguments to the widths used in the map key, 4 bits of TSID and 2 of direction, so
// tsid 0x13 finds stream 3.
std::optional<ApTrafficStream> ServingAp::TrafficStream(const Mac& station, uint8_t tsid, uint8_t direction) {
  std::lock_guard<std::mutex> g(m_);
  auto it = streams_.find({station, static_cast<uint8_t>(tsid & 0xF), static_cast<uint8_t>(direction & 3)});
  if (it == streams_.end()) return std::nullopt;
  return it->second;
}

// Streams admitted while their category had no ACM bit were stored with a charge of 0 and add
// nothing here.
uint32_t ServingAp::ChargedMediumTimeOf(uint8_t aci) {
  std::lock_guard<std::mutex> g(m_);
  uint32_t sum = 0;
  for (const auto& [key, s] : streams_)
    if (s.aci == (aci & 3)) sum += s.mediumTime;
  return sum;
}

std::vector<ApTsHeard> ServingAp::TsHeard() {
  std::lock_guard<std::mutex> g(m_);
  return tsHeard_;
}

std::vector<IappTsmReport> ServingAp::IappReports() {
  std::vector<IappTsmReport> out;
  for (const Msdu& m : Msdus()) {
    // Reports from senders that were not associated are skipped, as are bodies that do not decode.
    if (!m.from_associated) continue;
    if (auto r = DecodeIappTsmReport(m.body.data(), m.body.size())) out.push_back(*r);
  }
  return out;
}

// The frame is built under m_, which guards the stream and the sequence counter, but aired after
// the lock is released, because the AP sends with no lock held.
std::vector<uint8_t> ServingAp::SendDelts(const Mac& to, uint8_t tsid, uint8_t direction, uint16_t reason,
                                          std::optional<ApQosDialect> dialect, std::optional<Mac> transmitter,
                                          std::optional<uint32_t> tsInfo) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    const std::tuple<Mac, uint8_t, uint8_t> key{to, static_cast<uint8_t>(tsid & 0xF),
                                                static_cast<uint8_t>(direction & 3)};
    Delts d;
    d.reason = reason;
    auto it = streams_.find(key);
    if (it != streams_.end()) {
      d.tspec = it->second.tspec;
      d.tsInfo = it->second.tspec.info.Word();
    } else {
      // With no such stream there is no TSPEC to quote, so the TS Info carries just the TSID and
      // direction.
      TsInfo info;
      info.tsid = tsid & 0xF;
      info.direction = direction & 3;
      d.tsInfo = info.Word();
    }
    if (tsInfo) {
      // TS Info is three bytes, hence the mask. The quoted TSPEC gets the same value so that the
      // two copies in the frame agree.
      d.tsInfo = *tsInfo & 0xFFFFFF;
      if (d.tspec) d.tspec->info = TsInfo::Of(d.tsInfo);
    }
    frame = EncodeQosAction(to, transmitter.value_or(Address()), Address(), NextSequence(),
                            EncodeDelts(dialect.value_or(TsDialect()), d));
    // The stream erased is the one named by the arguments, even if tsInfo put another in the
    // frame. A forged transmitter leaves it in place.
    if (!transmitter) streams_.erase(key);
  }
  Air(frame);
  return frame;
}

// Leaves streams_ alone, so a success status sent this way admits nothing. A forged transmitter
// changes address 2 only, and the number still comes from the AP's own counter.
std::vector<uint8_t> ServingAp::SendAddtsResponse(const Mac& to, const AddtsResponse& response,
                                                  std::optional<ApQosDialect> dialect,
                                                  std::optional<Mac> transmitter) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeQosAction(to, transmitter.value_or(Address()), Address(), NextSequence(),
                            EncodeAddtsResponse(dialect.value_or(TsDialect()), response));
  }
  Air(frame);
  return frame;
}

std::vector<uint8_t> ServingAp::SendSchedule(const Mac& to, const TsSchedule& schedule,
                                             std::optional<ApQosDialect> dialect, std::optional<Mac> transmitter) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeQosAction(to, transmitter.value_or(Address()), Address(), NextSequence(),
                            EncodeSchedule(dialect.value_or(TsDialect()), schedule));
  }
  Air(frame);
  return frame;
}

// The body goes out as given, without dialect encoding, which allows malformed or unknown actions.
std::vector<uint8_t> ServingAp::SendQosAction(const Mac& to, const std::vector<uint8_t>& body,
                                              std::optional<Mac> transmitter) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeQosAction(to, transmitter.value_or(Address()), Address(), NextSequence(), body);
  }
  Air(frame);
  return frame;
}

// Called with m_ held.
void ServingAp::EndStreams(const Mac& station) {
  // Removing a stream also frees its medium time, because the charge is summed from this map each
  // time and kept nowhere else.
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (std::get<0>(it->first) == station)
      it = streams_.erase(it);
    else
      ++it;
  }
}

// Called with m_ held.
void ServingAp::TakeTsAction(const std::vector<uint8_t>& frame) {
  ApTsHeard t;
  t.time = ::sched::Now();
  t.from = Addr2(frame);
  t.body.assign(frame.begin() + kMgmtHeader, frame.end());
  t.category = t.body[0];
  t.action = t.body.size() > 1 ? t.body[1] : 0;
  const ApQosDialect dialect = TsDialect();
  const Mac station = t.from;
  if (t.action == kDeltsAction) {
    // A DELTS that fails to decode ends nothing but is still recorded, with the reason in t.error.
    t.delts = DecodeDelts(dialect, t.body.data(), t.body.size(), &t.error);
    if (t.delts) {
      const TsInfo info = TsInfo::Of(t.delts->tsInfo);
      streams_.erase({station, info.tsid, info.direction});
    }
    tsHeard_.push_back(std::move(t));
    return;
  }
  if (t.action != kAddtsRequestAction) {
    tsHeard_.push_back(std::move(t));
    return;
  }
  t.addts = DecodeAddtsRequest(dialect, t.body.data(), t.body.size(), &t.error);
  if (!t.addts) {
    tsHeard_.push_back(std::move(t));
    return;
  }
  const AddtsRequest& r = *t.addts;
  // The answer is copied before the counter runs, since the last counted use resets tsAnswer_ to
  // its default. With times 2, the first request leaves 1 and the second resets it yet still gets
  // the copied answer. A count of 0 means no limit, and requests that did not decode use none up.
  TsAnswer a = tsAnswer_;
  if (tsAnswer_.times && --tsAnswer_.times == 0) tsAnswer_ = TsAnswer{};

  const TsInfo info = r.tspec.info;
  const uint8_t aci = kUpToAci[info.userPriority & 7];
  const std::tuple<Mac, uint8_t, uint8_t> key{station, info.tsid, info.direction};
  // The rule: with the category's advertised ACM bit, its charge (the stream's own, when
  // it is asked for again, left out) plus the request's must fit the capacity.
  const TsAdmissionRule& rule = tsRules_[aci];
  const std::optional<uint32_t> charge = ChargedMediumTime(r.tspec);
  uint16_t byRule = kStatusSuccess;
  uint32_t charged = 0;
  // Without the ACM bit the request succeeds with a charge of 0, whatever the capacity.
  if (ap_.config().qos.ac[aci].acm) {
    // The sum is 64-bit so that large charges cannot wrap past the limit. With capacity 1000 and
    // 700 in use, a request for 300 fits exactly and one for 301 is declined.
    uint64_t used = 0;
    for (const auto& [k, s] : streams_)
      if (s.aci == aci && k != key) used += s.mediumTime;
    if (!charge) {
      byRule = kStatusTsInvalidParameters;
    } else if (used + *charge > rule.capacity) {
      byRule = kStatusTsDeclined;
    } else {
      charged = *charge;
    }
  }

  AddtsResponse response;
  response.dialogToken = r.dialogToken;
  response.tspec = r.tspec;
  using Kind = TsAnswer::Kind;
  switch (a.kind) {
    case Kind::kByRule: response.status = byRule; break;
    case Kind::kDecline: response.status = kStatusTsDeclined; break;
    case Kind::kDelay:
      response.status = kStatusTsDelay;
      response.tsDelayTu = a.tsDelayTu;
      break;
    // Whatever the test left unset in the suggestion falls back to the station's own request.
    case Kind::kSuggest:
      response.status = kStatusTsSuggested;
      response.tspec = a.suggested.value_or(r.tspec);
      response.tclas = a.suggestedTclas.value_or(r.tclas);
      response.tclasProcessing = a.suggestedProcessing ? a.suggestedProcessing : r.tclasProcessing;
      break;
    // Only the token is wrong: the status still follows the rule, so the stream can be admitted.
    // Token 255 becomes 0.
    case Kind::kWrongToken:
      response.status = byRule;
      response.dialogToken = static_cast<uint8_t>(r.dialogToken + 1);
      break;
    case Kind::kSilent: break;
    case Kind::kStatus: response.status = a.status; break;
  }
  // WMM-SA answers name the stream by its user priority in the TSID field.
  if (dialect == ApQosDialect::kWmmSa) response.tspec->info.tsid = response.tspec->info.userPriority;
  // Admission follows the status being sent, not the rule. A kStatus answer of success therefore
  // admits a stream the rule declined, and its charge stays 0.
  const bool admit = a.kind != Kind::kSilent && response.status == kStatusSuccess;
  if (admit) {
    // The field is 16 bits wide, so a charge of 70000 is sent as 65535. With no charge the
    // station's requested time is echoed. The stream's own accounting uses charged, not this
    // field.
    response.tspec->mediumTime = static_cast<uint16_t>(std::min<uint32_t>(charged ? charged : r.tspec.mediumTime, 0xFFFF));
    if (dialect != ApQosDialect::kWmm) response.schedule = a.schedule;
  }
  response.metrics = a.metrics;
  response.extra = a.extra;
  // Returning before the encoding means a silent answer uses no sequence number and leaves
  // t.answer unset, though it has already counted against times.
  if (a.kind == Kind::kSilent) {
    tsHeard_.push_back(std::move(t));
    return;
  }
  t.answer = response;

  // The sequence number is taken now, not when the delay ends, so a long delay can air it after
  // higher numbers.
  std::vector<uint8_t> out =
      EncodeQosAction(station, Address(), Address(), NextSequence(), EncodeAddtsResponse(dialect, response));
  ApTrafficStream stream;
  if (admit) {
    stream.station = station;
    stream.dialect = dialect;
    stream.tsid = info.tsid;
    stream.direction = info.direction;
    stream.userPriority = info.userPriority;
    stream.aci = aci;
    stream.tspec = *response.tspec;
    // Undoes the WMM-SA rewrite for the stored copy. For TSID 9 with user priority 6 the response
    // says 6, while the stream and its key keep 9.
    stream.tspec.info.tsid = info.tsid;
    stream.tclas = r.tclas;
    stream.tclasProcessing = r.tclasProcessing;
    stream.schedule = response.schedule;
    stream.mediumTime = charged;
  }
  // The stream belongs to this association: one that ended before the answer went out
  // takes none.
  const auto st = stations_.find(station);
  // The association count identifies this association: if the station leaves and associates again
  // during the delay, the count moves on and the comparison in the callback fails.
  const uint32_t association =
      st != stations_.end() && st->second.state == StationState::kAssociated ? st->second.associations : 0;
  // r refers into t, so nothing may use r after this move.
  tsHeard_.push_back(std::move(t));
  // The stream enters streams_ only when the answer airs, so requests judged during the delay do
  // not see its charge. A renewed stream replaces the entry under the same key.
  Later(AnswerTiming{a.delayUs, false}, std::move(out),
        [this, admit, key, association, stream = std::move(stream)] {
          if (!admit) return;
          const auto now = stations_.find(std::get<0>(key));
          if (now == stations_.end() || now->second.state != StationState::kAssociated ||
              now->second.associations != association)
            return;
          streams_[key] = stream;
        });
}

}  // namespace sim::air

namespace sim::air {

// Replaces the whole list instead of adding to it, so an empty vector goes back to admitting none.
void ServingAp::SetReassocAdmission(std::vector<uint8_t> priorities) {
  std::lock_guard<std::mutex> g(m_);
  reassocAdmits_ = std::move(priorities);
}

std::vector<std::vector<ReassocTspec>> ServingAp::ReassocTspecsHeard() {
  std::lock_guard<std::mutex> g(m_);
  return reassocHeard_;
}

}  // namespace sim::air
