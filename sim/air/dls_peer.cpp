/*
 * Acts as a station's direct-link side: it asks for, answers and tears down links through the AP
 * and exchanges data frames straight with a peer. The owner passes received frames to Take, which
 * records them, updates the link table and schedules any answer; Request and Teardown change the
 * same table from the local side. mu_ guards settings, links, records, sequence counters and
 * pending events, and it is released before anything goes to the medium.
 */
#include "sim/air/dls_peer.h"

#include <algorithm>
#include <memory>

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"

namespace sim::air {

namespace {
constexpr uint16_t kFcActionFrame = 0x00D0;
// The two masks pick type and subtype out of the low byte, so flags in the high byte, such as
// retry, do not hide an action frame.
constexpr uint16_t kFcTypeMaskDls = 0x000C;
constexpr uint16_t kFcSubtypeMaskDls = 0x00F0;
constexpr size_t kHeader = 24;
constexpr uint16_t kEtherType = 0x88B5;
}  // namespace

DlsPeer::DlsPeer(Medium& medium, const Mac& address, const Mac& bssid, uint16_t channel, uint32_t rate)
    : medium_(medium), address_(address), bssid_(bssid), channel_(channel), rate_(rate) {}

// Scheduled answers capture this, so those still pending are cancelled here. The ids are swapped
// out first because the callback locks mu_ too, and the cancelling should not hold it.
DlsPeer::~DlsPeer() {
  std::vector<uint64_t> pending;
  {
    std::lock_guard<std::mutex> hold(mu_);
    pending.swap(pending_);
  }
  for (uint64_t id : pending) ::sched::CancelDeviceEvent(id);
}

void DlsPeer::SetSettings(const DlsPeerSettings& settings) {
  std::lock_guard<std::mutex> hold(mu_);
  settings_ = settings;
}

DlsPeerSettings DlsPeer::Settings() {
  std::lock_guard<std::mutex> hold(mu_);
  return settings_;
}

void DlsPeer::SetAnswer(DlsAnswer answer) {
  std::lock_guard<std::mutex> hold(mu_);
  settings_.answer = answer;
}

// Called with mu_ held.
void DlsPeer::Record(bool sent, const Mac& transmitter, const std::vector<uint8_t>& body) {
  DlsPeerFrame f;
  f.time = ::sched::Now();
  f.sent = sent;
  f.transmitter = transmitter;
  f.body = body;
  f.request = DecodeDlsRequest(body.data(), body.size());
  f.response = DecodeDlsResponse(body.data(), body.size());
  f.teardown = DecodeDlsTeardown(body.data(), body.size());
  frames_.push_back(std::move(f));
}

// Called with mu_ held: a management action frame to the AP.
std::vector<uint8_t> DlsPeer::ActionFrame(const std::vector<uint8_t>& body) {
  Frame80211 f;
  f.frameControl = kFcActionFrame;
  f.addr1 = bssid_;
  f.addr2 = address_;
  f.addr3 = bssid_;
  f.sequence = sequence_;
  sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
  f.body = body;
  return Build(f);
}

// Called with mu_ held.
void DlsPeer::AirLater(std::vector<uint8_t> frame) {
  // The callback needs its own id, which exists only once scheduling has returned, hence the
  // shared cell. As the caller holds mu_, a callback starting early on another thread waits until
  // the id is stored and listed in pending_.
  auto id = std::make_shared<uint64_t>(0);
  *id = ::sched::ScheduleDeviceEvent(
      ::sched::Now() + static_cast<::sched::Ticks>(settings_.delayUs) * ::sched::kTicksPerUs,
      [this, id, frame = std::move(frame)] {
        {
          std::lock_guard<std::mutex> hold(mu_);
          pending_.erase(std::remove(pending_.begin(), pending_.end(), *id), pending_.end());
        }
        medium_.Send(channel_, rate_, frame, 0);
      });
  pending_.push_back(*id);
}

// Replaces any earlier link with this peer by an unestablished one marked as initiated here. The
// entry is made before sending, because Take drops a response that finds no such link.
std::vector<uint8_t> DlsPeer::Request(const Mac& peer, uint16_t timeoutSec) {
  std::vector<uint8_t> frame, body;
  {
    std::lock_guard<std::mutex> hold(mu_);
    DlsRequest r;
    r.destination = peer;
    r.source = address_;
    r.capability = settings_.capability;
    r.timeout = timeoutSec;
    r.elements = DlsRatesElements(settings_.rates);
    body = EncodeDlsRequest(r);
    links_.erase(std::remove_if(links_.begin(), links_.end(), [&](const DlsPeerLink& l) { return l.peer == peer; }),
                 links_.end());
    links_.push_back({peer, timeoutSec, true, false, std::nullopt});
    Record(true, address_, body);
    frame = ActionFrame(body);
  }
  medium_.Send(channel_, rate_, frame, 0);
  return body;
}

// The link goes at once, without waiting for the peer, and the frame is sent even if there was no
// link.
std::vector<uint8_t> DlsPeer::Teardown(const Mac& peer, uint16_t reason) {
  std::vector<uint8_t> frame, body;
  {
    std::lock_guard<std::mutex> hold(mu_);
    body = EncodeDlsTeardown({peer, address_, reason});
    links_.erase(std::remove_if(links_.begin(), links_.end(), [&](const DlsPeerLink& l) { return l.peer == peer; }),
                 links_.end());
    Record(true, address_, body);
    frame = ActionFrame(body);
  }
  medium_.Send(channel_, rate_, frame, 0);
  return body;
}

// Sends the bytes unchecked and leaves the link table alone, so a test can air malformed or
// unexpected bodies.
std::vector<uint8_t> DlsPeer::SendBody(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> hold(mu_);
    Record(true, address_, body);
    frame = ActionFrame(body);
  }
  medium_.Send(channel_, rate_, frame, 0);
  return body;
}

// No established link is required. Without a tid the frame is non-QoS and uses the shared counter;
// with one it uses that TID's own.
std::vector<uint8_t> DlsPeer::SendDirect(const Mac& peer, size_t payload, std::optional<uint8_t> tid) {
  Frame80211 f;
  f.frameControl = kFcData;  // both DS bits clear
  f.addr1 = peer;
  f.addr2 = address_;
  f.addr3 = bssid_;
  f.qos = tid.has_value();
  f.tid = tid.value_or(0);
  f.body = SnapBody(kEtherType, payload);
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> hold(mu_);
    uint16_t& next = f.qos ? qosSequence_[f.tid & 0xF] : sequence_;
    f.sequence = next;
    next = static_cast<uint16_t>((next + 1) & 0xFFF);
    frame = Build(f);
    // Frame control is read back from the built bytes, so the record shows what Build wrote.
    directSent_.push_back({::sched::Now(), static_cast<uint16_t>(frame[0] | (frame[1] << 8)), f.addr1, f.addr2,
                           f.addr3, frame});
  }
  medium_.Send(channel_, rate_, frame, 0);
  return frame;
}

// True means the frame was consumed here, false that it is left to the caller. Repeats are not
// filtered: a retried frame is recorded again.
bool DlsPeer::Take(const std::vector<uint8_t>& frame) {
  if (frame.size() < kHeader) return false;
  const uint16_t fc = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
  const uint16_t type = fc & kFcTypeMaskDls;
  std::lock_guard<std::mutex> hold(mu_);
  if (type == 0x8) {
    if (fc & (kFcToDs | kFcFromDs)) return false;
    directTaken_.push_back({::sched::Now(), fc, dls_detail::GetMac(frame.data() + 4), dls_detail::GetMac(frame.data() + 10), dls_detail::GetMac(frame.data() + 16), frame});
    return true;
  }
  // At least one byte must follow the header, since the category is read there.
  if (type != 0 || (fc & kFcSubtypeMaskDls) != kFcActionFrame || frame.size() <= kHeader ||
      frame[kHeader] != kDlsCategory)
    return false;
  const Mac transmitter = dls_detail::GetMac(frame.data() + 10);
  const std::vector<uint8_t> body(frame.begin() + kHeader, frame.end());
  Record(false, transmitter, body);
  // Only the AP relays DLS frames.
  if (transmitter != bssid_) return true;
  // Refers into frames_, so it and r must not be used after the later Record call, which may
  // reallocate the vector.
  const DlsPeerFrame& taken = frames_.back();
  auto find = [&](const Mac& peer) {
    return std::find_if(links_.begin(), links_.end(), [&](const DlsPeerLink& l) { return l.peer == peer; });
  };
  if (taken.request && taken.request->destination == address_) {
    const DlsRequest& r = *taken.request;
    if (settings_.answer == DlsAnswer::kSilent) return true;
    DlsResponse answer;
    answer.destination = address_;
    answer.source = r.source;
    if (settings_.answer == DlsAnswer::kAccept) {
      answer.status = kDlsStatusSuccess;
      answer.capability = settings_.capability;
      answer.elements = DlsRatesElements(settings_.rates);
      // An existing entry keeps its initiator mark. If both sides ask at once, the peer's request
      // establishes our pending link, and the response to our own is then ignored below.
      auto it = find(r.source);
      if (it == links_.end()) {
        links_.push_back({r.source, r.timeout, false, true, std::nullopt});
      } else {
        it->timeout = r.timeout;
        it->established = true;
      }
    } else {
      // Declining does not remove a link that already exists with this peer.
      answer.status = kDlsStatusDeclined;
    }
    const std::vector<uint8_t> out = EncodeDlsResponse(answer);
    Record(true, address_, out);
    // mu_ is held here, so the answer is sent from a device event after the configured delay.
    AirLater(ActionFrame(out));
    return true;
  }
  if (taken.response && taken.response->source == address_) {
    auto it = find(taken.response->destination);
    // Unasked responses and late ones for an established link change nothing.
    if (it == links_.end() || !it->initiator || it->established) return true;
    it->status = taken.response->status;
    // A refusal such as status 37 removes the link, so its status survives only in the recorded
    // frame.
    if (taken.response->status == kDlsStatusSuccess) it->established = true;
    else links_.erase(it);
    return true;
  }
  if (taken.teardown && taken.teardown->destination == address_) {
    auto it = find(taken.teardown->source);
    if (it != links_.end()) links_.erase(it);
  }
  // DLS frames for another station, or undecodable ones, are consumed as well.
  return true;
}

std::vector<DlsPeerFrame> DlsPeer::Frames() {
  std::lock_guard<std::mutex> hold(mu_);
  return frames_;
}

std::vector<DirectFrame> DlsPeer::DirectTaken() {
  std::lock_guard<std::mutex> hold(mu_);
  return directTaken_;
}

std::vector<DirectFrame> DlsPeer::DirectSent() {
  std::lock_guard<std::mutex> hold(mu_);
  return directSent_;
}

// Returns a copy. There is at most one entry per peer, as Request replaces and an accepted request
// reuses it.
std::optional<DlsPeerLink> DlsPeer::Link(const Mac& peer) {
  std::lock_guard<std::mutex> hold(mu_);
  for (const DlsPeerLink& l : links_)
    if (l.peer == peer) return l;
  return std::nullopt;
}

std::vector<DlsPeerLink> DlsPeer::Links() {
  std::lock_guard<std::mutex> hold(mu_);
  return links_;
}

// Links, settings, sequence counters and pending answers stay as they are.
void DlsPeer::ClearRecords() {
  std::lock_guard<std::mutex> hold(mu_);
  frames_.clear();
  directTaken_.clear();
  directSent_.clear();
}

}  // namespace sim::air
