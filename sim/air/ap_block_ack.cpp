// Block-ack action frames (category 3) from the 802.11 layouts, the recipient's reorder
// window, and the serving AP's block-ack side: answering a station's ADDBA requests as
// the test set, its own ADDBA requests and DELBAs, and the sessions they make.
#include <algorithm>

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"

namespace sim::air {
namespace {

// Length of the management header: frame control, duration, addresses 1-3 at bytes 4, 10 and 16,
// and sequence control at 22. The block-ack body starts right behind it.
constexpr size_t kHeader = 24;
constexpr uint16_t kFcQosSubtype = 0x0080;
// Subtype bit of data frames without a payload; Reorder lets those past the window.
constexpr uint16_t kFcNoData = 0x0040;
constexpr uint16_t kFcBar = 0x0084;  // control, subtype 8

// Little-endian and without a length check: the caller has to know that two bytes are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Set16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// Steps forward from `from` to `to` in the 12-bit sequence space, wrap included: from 4090 to 5 is
// 11. The window takes 2048 or more to mean that `to` lies behind.
uint16_t Distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>((to - from) & 0xFFF); }

}  // namespace

// TID and buffer size are masked to their 4 and 10 bits, so an oversized value cannot spill into
// its neighbour. Immediate policy, TID 5 and 64 buffers without A-MSDU give 2 | 0x14 | 0x1000 =
// 0x1016.
uint16_t BaParameters::Word() const {
  return static_cast<uint16_t>((amsdu ? 1 : 0) | (immediate ? 2 : 0) | (tid & 0xF) << 2 | (bufferSize & 0x3FF) << 6);
}

BaParameters BaParameters::Of(uint16_t word) {
  BaParameters p;
  p.amsdu = word & 1;
  p.immediate = (word >> 1) & 1;
  p.tid = static_cast<uint8_t>((word >> 2) & 0xF);
  p.bufferSize = static_cast<uint16_t>(word >> 6);
  return p;
}

// A DELBA has the TID in the top four bits of its own word, so the shift alone isolates it; an
// ADDBA has it inside the parameter set.
uint8_t BlockAckAction::Tid() const {
  return action == kDelbaAction ? static_cast<uint8_t>(delbaParameterSet >> 12) : Parameters().tid;
}

BlockAckAction BlockAckAction::Request(uint8_t dialogToken, const BaParameters& p, uint16_t timeout, uint16_t ssn) {
  BlockAckAction a;
  a.action = kAddbaRequestAction;
  a.dialogToken = dialogToken;
  a.parameterSet = p.Word();
  a.timeout = timeout;
  // The low four bits are the fragment number and stay 0: sequence number 100 goes out as 0x0640.
  a.startingSequenceControl = static_cast<uint16_t>((ssn & 0xFFF) << 4);
  return a;
}

BlockAckAction BlockAckAction::Response(uint8_t dialogToken, uint16_t status, const BaParameters& p,
                                        uint16_t timeout) {
  BlockAckAction a;
  a.action = kAddbaResponseAction;
  a.dialogToken = dialogToken;
  a.status = status;
  a.parameterSet = p.Word();
  a.timeout = timeout;
  return a;
}

BlockAckAction BlockAckAction::Delba(uint8_t tid, bool initiator, uint16_t reason) {
  BlockAckAction a;
  a.action = kDelbaAction;
  // TID 5 with the initiator bit gives 0x5800.
  a.delbaParameterSet = static_cast<uint16_t>((initiator ? 1u : 0u) << 11 | (tid & 0xFu) << 12);
  a.reason = reason;
  return a;
}

// Each layout's length is tested before its fields are read. A longer body still decodes, its
// extra bytes ignored.
std::optional<BlockAckAction> DecodeBlockAckBody(const uint8_t* b, size_t length) {
  if (length < 2 || b[0] != kBlockAckCategory) return std::nullopt;
  BlockAckAction a;
  a.action = b[1];
  switch (a.action) {
    case kAddbaRequestAction:
      if (length < kAddbaRequestBytes) return std::nullopt;
      a.dialogToken = b[2];
      a.parameterSet = Get16(b + 3);
      a.timeout = Get16(b + 5);
      a.startingSequenceControl = Get16(b + 7);
      return a;
    case kAddbaResponseAction:
      if (length < kAddbaResponseBytes) return std::nullopt;
      a.dialogToken = b[2];
      a.status = Get16(b + 3);
      a.parameterSet = Get16(b + 5);
      a.timeout = Get16(b + 7);
      return a;
    case kDelbaAction:
      if (length < kDelbaBytes) return std::nullopt;
      a.delbaParameterSet = Get16(b + 2);
      a.reason = Get16(b + 4);
      return a;
    default:
      return std::nullopt;
  }
}

std::optional<BlockAckAction> DecodeBlockAck(const std::vector<uint8_t>& frame) {
  // The size test comes first because Get16 reads unchecked. The mask keeps type and subtype, so
  // the flags in the second byte, such as Retry, do not matter.
  if (frame.size() <= kHeader || (Get16(frame.data()) & 0x00FC) != kFcAction) return std::nullopt;
  return DecodeBlockAckBody(frame.data() + kHeader, frame.size() - kHeader);
}

std::vector<uint8_t> EncodeBlockAckBody(const BlockAckAction& a, size_t length) {
  std::vector<uint8_t> b;
  switch (a.action) {
    case kAddbaRequestAction:
      b.assign(kAddbaRequestBytes, 0);
      b[2] = a.dialogToken;
      Set16(b, 3, a.parameterSet);
      Set16(b, 5, a.timeout);
      Set16(b, 7, a.startingSequenceControl);
      break;
    case kAddbaResponseAction:
      b.assign(kAddbaResponseBytes, 0);
      b[2] = a.dialogToken;
      Set16(b, 3, a.status);
      Set16(b, 5, a.parameterSet);
      Set16(b, 7, a.timeout);
      break;
    case kDelbaAction:
      b.assign(kDelbaBytes, 0);
      Set16(b, 2, a.delbaParameterSet);
      Set16(b, 4, a.reason);
      break;
    default:
      b.assign(2, 0);  // an unknown action: category and action alone
      break;
  }
  b[0] = kBlockAckCategory;
  b[1] = a.action;
  // The cut comes after the writes above, which need two bytes to exist. A length of 1 leaves the
  // category alone, 0 an empty body, and a larger length adds no padding.
  if (length < b.size()) b.resize(length);
  return b;
}

std::vector<uint8_t> EncodeBlockAck(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                    const BlockAckAction& a, size_t length) {
  const std::vector<uint8_t> body = EncodeBlockAckBody(a, length);
  // Zero-filled, so the duration, the flags byte and the fragment number go out as 0.
  std::vector<uint8_t> f(kHeader + body.size(), 0);
  f[0] = static_cast<uint8_t>(kFcAction);
  std::copy(a1.begin(), a1.end(), f.begin() + 4);
  std::copy(a2.begin(), a2.end(), f.begin() + 10);
  std::copy(a3.begin(), a3.end(), f.begin() + 16);
  Set16(f, 22, static_cast<uint16_t>((sequence & 0xFFF) << 4));
  std::copy(body.begin(), body.end(), f.begin() + kHeader);
  return f;
}

// ---- The recipient's window -------------------------------------------------------------

void BaReorderWindow::ReleaseInOrder(std::vector<std::vector<uint8_t>>& out) {
  // Each pass looks up the advanced start_, so the loop stops at the first hole. Afterwards start_
  // is a number that is not held, the state in which Take and Bar leave the window.
  for (auto it = held_.find(start_); it != held_.end(); it = held_.find(start_)) {
    out.push_back(std::move(it->second));
    released_.push_back(start_);
    held_.erase(it);
    start_ = static_cast<uint16_t>((start_ + 1) & 0xFFF);
  }
}

// The window's start moves forward to `start`: the frames held before it go in order.
void BaReorderWindow::MoveTo(uint16_t start, std::vector<std::vector<uint8_t>>& out) {
  const uint16_t span = Distance(start_, start);
  // Walking by distance instead of map order keeps the sequence order across the wrap: from 4094
  // to 2 it visits 4094, 4095, 0 and 1.
  for (uint16_t d = 0; d < span; d++) {
    const uint16_t q = static_cast<uint16_t>((start_ + d) & 0xFFF);
    auto it = held_.find(q);
    // A hole is given up here: once start_ has moved past it, a late arrival counts as old.
    if (it == held_.end()) continue;
    out.push_back(std::move(it->second));
    released_.push_back(q);
    held_.erase(it);
  }
  start_ = start & 0xFFF;
}

std::vector<std::vector<uint8_t>> BaReorderWindow::Take(uint16_t sequence, std::vector<uint8_t> frame) {
  std::vector<std::vector<uint8_t>> out;
  sequence &= 0xFFF;
  const uint16_t d = Distance(start_, sequence);
  if (d >= 2048) return out;  // before the window: old
  // The window slides just far enough to make this number its last. With start 100 and size 64,
  // number 170 lies 70 ahead, so the start becomes 107 and frames held from 100 to 106 are
  // released.
  if (d >= size_) MoveTo(static_cast<uint16_t>((sequence - size_ + 1) & 0xFFF), out);
  // The first copy of a number still held wins; a repeat of one already released was dropped above
  // as old.
  if (!held_.count(sequence)) held_.emplace(sequence, std::move(frame));
  ReleaseInOrder(out);
  return out;
}

std::vector<std::vector<uint8_t>> BaReorderWindow::Bar(uint16_t start) {
  std::vector<std::vector<uint8_t>> out;
  start &= 0xFFF;
  // A start behind the window must not pull it back, so it is ignored. After a move, frames held
  // from the new start on may be in order, hence the release that follows.
  if (Distance(start_, start) < 2048) MoveTo(start, out);
  ReleaseInOrder(out);
  return out;
}

// ---- The serving AP's block-ack side ------------------------------------------------------

std::vector<uint8_t> ServingAp::SendAddbaRequest(const Mac& to, const ApAddbaRequest& r,
                                                 std::optional<Mac> transmitter) {
  std::vector<uint8_t> frame;
  {
    // The session is stored under the lock before the frame goes on air, because TakeBlockAck
    // accepts a response only if it finds the session waiting.
    std::lock_guard<std::mutex> g(m_);
    BaParameters p;
    p.amsdu = r.amsdu;
    p.immediate = r.immediate;
    p.tid = r.tid;
    p.bufferSize = r.bufferSize;
    const uint16_t ssn = r.startingSequence.value_or(qosSequence_[r.tid & 0xF]);
    // The argument of value_or is evaluated in either case, so the counter advances even when the
    // request brings its own token.
    const uint8_t token = r.dialogToken.value_or(++dialogToken_);
    const BlockAckAction a = BlockAckAction::Request(token, p, r.timeout, ssn);
    frame = EncodeBlockAck(to, transmitter.value_or(Address()), Address(), NextSequence(), a);
    // A frame sent under a given transmitter address leaves the AP's own sessions as they were.
    if (!transmitter) {
      ApBaSession s;
      s.originator = true;
      s.tid = r.tid & 0xF;
      s.dialogToken = token;
      s.bufferSize = r.bufferSize;
      s.timeout = r.timeout;
      s.amsdu = r.amsdu;
      s.startingSequence = ssn & 0xFFF;
      // Replaces an earlier originator session of this station and TID. The new one counts as
      // established once TakeBlockAck has seen a matching success response.
      sessions_[{to, s.tid, true}] = s;
    }
  }
  Air(frame);
  return frame;
}

std::vector<uint8_t> ServingAp::SendDelba(const Mac& to, uint8_t tid, bool initiator, uint16_t reason,
                                          std::optional<Mac> transmitter) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeBlockAck(to, transmitter.value_or(Address()), Address(), NextSequence(),
                           BlockAckAction::Delba(tid, initiator, reason));
    // `initiator` is the AP's own role, so it serves directly as the originator part of the key.
    // For a received DELBA the role is reversed.
    if (!transmitter) sessions_.erase({to, static_cast<uint8_t>(tid & 0xF), initiator});
  }
  Air(frame);
  return frame;
}

// Sends the action just as given, including an unknown or shortened one, and changes no session.
std::vector<uint8_t> ServingAp::SendBlockAck(const Mac& to, const BlockAckAction& action, size_t length,
                                             std::optional<Mac> transmitter) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeBlockAck(to, transmitter.value_or(Address()), Address(), NextSequence(), action, length);
  }
  Air(frame);
  return frame;
}

// Returns a copy taken under the lock, so later frames do not alter what the caller holds.
std::optional<ApBaSession> ServingAp::Session(const Mac& station, uint8_t tid, bool originator) {
  std::lock_guard<std::mutex> g(m_);
  auto it = sessions_.find({station, static_cast<uint8_t>(tid & 0xF), originator});
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<BlockAckAction> ServingAp::BlockAcksHeard() {
  std::lock_guard<std::mutex> g(m_);
  return blockAcks_;
}

// Called with m_ held.
void ServingAp::EndSessions(const Mac& station) {
  // Drops the station's sessions of both roles and of every TID.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (std::get<0>(it->first) == station)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

// Called with m_ held.
void ServingAp::TakeBlockAck(const std::vector<uint8_t>& frame, ApHeard& h) {
  h.blockAck = DecodeBlockAck(frame);
  if (!h.blockAck) return;
  const BlockAckAction& a = *h.blockAck;
  // Recorded before any decision, so requests left unanswered and responses that match nothing are
  // listed too.
  blockAcks_.push_back(a);
  const Mac station = h.from;
  const uint8_t tid = a.Tid();
  if (a.action == kAddbaRequestAction) {
    const ApAnswers::AddbaAnswer& answer = answers_.addba;
    if (answer.kind == ApAnswers::AddbaAnswer::Kind::kNever) return;
    const bool accept = answer.kind == ApAnswers::AddbaAnswer::Kind::kAccept;
    // TID and policy are echoed from the request; on acceptance the configured answer replaces
    // buffer size, A-MSDU and timeout.
    BaParameters p = a.Parameters();
    uint16_t timeout = a.timeout;
    if (accept) {
      p.bufferSize = answer.bufferSize;
      p.amsdu = answer.amsdu;
      timeout = answer.timeout;
    }
    const BlockAckAction response =
        BlockAckAction::Response(a.dialogToken, accept ? kStatusSuccess : kStatusRequestDeclined,
                                 accept ? p : a.Parameters(), timeout);
    std::vector<uint8_t> out = EncodeBlockAck(station, Address(), Address(), NextSequence(), response);
    const uint16_t ssn = a.StartingSequence();
    // The session belongs to this association: one that ended (or was made anew) before the
    // answer went out takes none.
    const auto st = stations_.find(station);
    const bool associated = st != stations_.end() && st->second.state == StationState::kAssociated;
    // The association count tells a renewed association from the one that asked, which the state
    // alone could not.
    const uint32_t association = associated ? st->second.associations : 0;
    Later(answer.timing, std::move(out),
          [this, station, tid, p, timeout, ssn, accept, associated, association, token = a.dialogToken] {
      // A declined request, or one from a station not associated when it asked, still gets its
      // response but no session.
      if (!accept || !associated) return;
      const auto now = stations_.find(station);
      if (now == stations_.end() || now->second.state != StationState::kAssociated ||
          now->second.associations != association)
        return;
      ApBaSession s;
      s.tid = tid;
      s.dialogToken = token;
      s.bufferSize = p.bufferSize;
      s.timeout = timeout;
      s.amsdu = p.amsdu;
      s.startingSequence = ssn;
      s.established = true;
      s.status = kStatusSuccess;
      s.window.emplace(ssn, p.bufferSize);
      sessions_[{station, tid, false}] = std::move(s);
    });
    return;
  }
  if (a.action == kAddbaResponseAction) {
    auto it = sessions_.find({station, tid, true});
    // Only an outstanding request with the same dialog token is settled; a repeated response finds
    // the session established and changes nothing.
    if (it == sessions_.end() || it->second.established || it->second.dialogToken != a.dialogToken) return;
    if (a.status != kStatusSuccess) {
      sessions_.erase(it);
      return;
    }
    ApBaSession& s = it->second;
    s.status = a.status;
    s.established = true;
    s.bufferSize = a.Parameters().bufferSize;
    // A-MSDU holds only if both the request and the response allow it.
    s.amsdu = s.amsdu && a.Parameters().amsdu;
    s.timeout = a.timeout;
    return;
  }
  // A DELBA of the originator ends the AP's recipient session, one of the recipient its
  // originator session.
  sessions_.erase({station, tid, !a.Initiator()});
}

// Called with m_ held.
bool ServingAp::Reorder(const Mac& station, const std::vector<uint8_t>& frame,
                        std::vector<std::vector<uint8_t>>& out) {
  // The caller must pass at least the two frame-control bytes. A false result means no window
  // applies and `out` is untouched; true with an empty `out` means the frame was held back or
  // dropped, or that a block-ack request released nothing.
  const uint16_t fc = Get16(frame.data());
  if ((fc & 0x00FC) == kFcBar) {
    // A block-ack request has its control word at 16, with the TID in the top four bits, and the
    // starting sequence control at 18.
    if (frame.size() < 20) return false;
    const uint8_t tid = static_cast<uint8_t>(frame[17] >> 4);
    auto it = sessions_.find({station, tid, false});
    if (it == sessions_.end() || !it->second.window) return false;
    out = it->second.window->Bar(static_cast<uint16_t>(Get16(frame.data() + 18) >> 4));
    return true;
  }
  if ((fc & 0x000C) != 0x8 || !(fc & kFcQosSubtype) || (fc & kFcNoData)) return false;
  // With both DS bits set a fourth address of 6 bytes precedes the QoS control.
  const size_t qosAt = (fc & 0x0300) == 0x0300 ? 30 : 24;
  if (frame.size() < qosAt + 2) return false;
  const uint8_t tid = frame[qosAt] & 0xF;
  auto it = sessions_.find({station, tid, false});
  if (it == sessions_.end() || !it->second.window) return false;
  // The shift drops the fragment number and leaves the 12-bit sequence number.
  out = it->second.window->Take(static_cast<uint16_t>(Get16(frame.data() + 22) >> 4), frame);
  return true;
}

}  // namespace sim::air
