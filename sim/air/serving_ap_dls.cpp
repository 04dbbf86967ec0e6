// The serving AP's direct-link side: DLS action frames relayed between its stations by
// the addresses in their bodies, and requests it answers itself.
#include <algorithm>

#include "platform/sched/sched.h"
#include "sim/air/dls_frames.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace sim::air {

namespace {
constexpr size_t kHeader = 24;
constexpr uint16_t kFcActionFrame = 0x00D0;
}  // namespace

void ServingAp::SetDlsSettings(const ApDlsSettings& settings) {
  std::lock_guard<std::mutex> g(m_);
  dlsSettings_ = settings;
}

ApDlsSettings ServingAp::DlsSettings() {
  std::lock_guard<std::mutex> g(m_);
  return dlsSettings_;
}

std::vector<ApDlsHeard> ServingAp::DlsHeard() {
  std::lock_guard<std::mutex> g(m_);
  return dlsHeard_;
}

// Takes no lock itself although it reads stations_ and dlsSettings_ and appends to dlsHeard_, so
// the caller must hold m_. The mutex is not recursive, so calling DlsHeard() or DlsSettings() from
// here would deadlock.
void ServingAp::TakeDls(const std::vector<uint8_t>& frame) {
  ApDlsHeard h;
  h.time = ::sched::Now();
  h.from = dls_detail::GetMac(frame.data() + 10);
  h.body.assign(frame.begin() + kHeader, frame.end());
  h.action = h.body.size() > 1 ? h.body[1] : 0xFF;
  // The sender never counts as a valid peer: a request naming its own sender is treated like one
  // for an absent station.
  auto associated = [&](const Mac& m) {
    auto it = stations_.find(m);
    return m != h.from && it != stations_.end() && it->second.state == StationState::kAssociated;
  };
  // The body is relayed unchanged under a new header whose addresses 2 and 3 are the AP's, so a
  // receiver learns the peer only from the body.
  auto send = [&](const Mac& to, const std::vector<uint8_t>& body) {
    Frame80211 f;
    f.frameControl = kFcActionFrame;
    f.addr1 = to;
    f.addr2 = Address();
    f.addr3 = Address();
    f.sequence = NextSequence();
    f.body = body;
    Later(AnswerTiming{dlsSettings_.delayUs, false}, Build(f), nullptr);
  };
  std::optional<Mac> target;
  if (auto r = DecodeDlsRequest(h.body.data(), h.body.size())) {
    // The AP answers for a destination it does not serve, or when told to.
    std::optional<uint16_t> status = dlsSettings_.answer;
    // A configured answer wins even when the destination is associated.
    if (!status && !associated(r->destination)) status = kDlsStatusNotPresent;
    if (status) {
      DlsResponse answer;
      answer.status = *status;
      answer.destination = r->destination;
      answer.source = r->source;
      send(h.from, EncodeDlsResponse(answer));
      h.answered = *status;
    } else {
      target = r->destination;
    }
  } else if (auto p = DecodeDlsResponse(h.body.data(), h.body.size())) {
    // A response travels back to the requester, which its body names as the source.
    target = p->source;
  } else if (auto t = DecodeDlsTeardown(h.body.data(), h.body.size())) {
    target = t->destination;
  }
  // For responses and teardowns this is the only association check; failing it, the frame is just
  // recorded.
  if (target && associated(*target)) {
    send(*target, h.body);
    h.relayedTo = *target;
  }
  dlsHeard_.push_back(std::move(h));
}

}  // namespace sim::air
