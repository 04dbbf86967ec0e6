/*
 * Turns a transmit command into an 802.11 frame, airs it attempt by attempt on a simulated channel
 * and reports how it ended. TransmitModel::Answer cuts the frame out, numbers and encrypts it,
 * then calls Medium::Send per attempt; Send draws the loss, books air time, captures the frame and
 * asks the addressed peer for an acknowledgement. AccessPoint is such a peer and rebuilds MSDUs
 * from what it acknowledges. Medium, AccessPoint and TransmitModel each guard their state with
 * their own mutex, and Send calls out with its mutex released. The microcode's clock offset and
 * sequence counter are process-wide, shared by every TransmitModel.
 */
#include "sim/air/medium.h"

#include "sim/air/amsdu_split.h"

#include <algorithm>
#include <atomic>

#include "platform/sched/sched.h"

namespace sim::air {

namespace {

constexpr size_t kTxCommandLength = 56;
constexpr size_t kSecurityControlAt = 17, kKeyFieldAt = 20, kKeyFieldBytes = 16;
constexpr uint32_t kTxFlagRts = 0x2, kTxFlagAck = 0x8;
constexpr uint32_t kTxFlagPadded = 0x100000;
constexpr uint16_t kRetryBit = 0x0800;
constexpr uint16_t kMoreFragments = 0x0400;
constexpr uint16_t kProtectedBit = 0x4000;

// Little-endian read; a field that runs past the end reads as 0, so callers may ask for fields of
// a short command or frame.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24) : 0;
}

// MAC header length of a data or management frame (what the AP decodes).
size_t HeaderLength(uint16_t fc) {
  const uint16_t type = (fc >> 2) & 3;
  // Of the control frames, CTS and ACK have only one address (10 bytes); the others are taken as
  // having two (16).
  if (type == 1) return (fc & 0xF0) == 0xC0 || (fc & 0xF0) == 0xD0 ? 10 : 16;
  size_t n = 24;
  // The optional parts add up in header order: QoS control, fourth address when both DS bits are
  // set, HT control. For fc 0x8188 (QoS data, ToDS, order bit) that is 24 + 2 + 4 = 30.
  if (type == 2 && (fc & 0x80)) n += 2;
  if ((fc & 0x0300) == 0x0300) n += 6;
  if ((fc & 0x8000) && (type == 0 || (fc & 0x80))) n += 4;
  return n;
}

Mac Address1(const std::vector<uint8_t>& frame) {
  Mac a{};
  if (frame.size() >= 10) std::copy(frame.begin() + 4, frame.begin() + 10, a.begin());
  return a;
}

}  // namespace

std::vector<uint8_t> AiredFrame(const device::TxDma::Frame& frame) {
  std::vector<uint8_t> out;
  // Without at least the two frame control bytes behind the command there is no header to measure;
  // the empty result makes Answer return without airing anything.
  if (frame.command.size() < kTxCommandLength + 2) return out;
  const uint16_t length = Get16(frame.command, 0);
  const uint32_t flags = Get32(frame.command, 4);
  const uint16_t fc = Get16(frame.command, kTxCommandLength);
  const size_t header = std::min(HeaderLength(fc), frame.command.size() - kTxCommandLength);
  out.assign(frame.command.begin() + kTxCommandLength, frame.command.begin() + kTxCommandLength + header);
  // With the padded flag, two filler bytes follow the header in the command and must not be aired:
  // a 26-byte QoS header then has its next bytes at 56 + 26 + 2 = 84.
  size_t rest = kTxCommandLength + header + ((flags & kTxFlagPadded) ? 2 : 0);
  if (rest < frame.command.size()) out.insert(out.end(), frame.command.begin() + rest, frame.command.end());
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  // The command's length only shortens the frame; 0 or a length beyond the bytes at hand leaves it
  // as gathered.
  if (length && length < out.size()) out.resize(length);
  return out;
}

void Medium::Add(uint16_t channel, Peer* peer) {
  std::lock_guard<std::mutex> g(mu_);
  // The medium keeps the bare pointer and does not own the peer. Send picks its target under the
  // lock but calls it after releasing it, so a peer has to outlive any Send under way, even once
  // Remove has returned. The same holds for listeners.
  peers_.emplace(channel, peer);
}

void Medium::Remove(Peer* peer) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) it = it->second == peer ? peers_.erase(it) : std::next(it);
}

void Medium::Listen(Listener* listener) {
  std::lock_guard<std::mutex> g(mu_);
  listeners_.push_back(listener);
}

void Medium::Unlisten(Listener* listener) {
  std::lock_guard<std::mutex> g(mu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

namespace {

constexpr uint32_t kRateHt = 0x100, kRateGreenfield = 0x400, kRateShortGi = 0x2000;

bool IsCck(uint8_t code) { return code == 10 || code == 20 || code == 55 || code == 110; }

// Mbit/s of an OFDM rate code (6 for a code the table lacks).
uint32_t OfdmMbps(uint8_t code) {
  switch (code) {
    case 15: return 9;
    case 5: return 12;
    case 7: return 18;
    case 9: return 24;
    case 11: return 36;
    case 1: return 48;
    case 3: return 54;
    // Code 13, the one AckRate gives for OFDM and HT frames, takes this branch and so means 6
    // Mbit/s.
    default: return 6;
  }
}

bool Wide(uint32_t rate) { return ((rate >> 11) & 3) == 1; }

uint32_t DivUp(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Frames answered with an ACK: unicast data and management frames, except QoS data
// whose acknowledgement policy is not normal.
bool AckExpected(const std::vector<uint8_t>& frame) {
  if (frame.size() < 24 || (frame[4] & 1)) return false;
  const uint16_t fc = Get16(frame, 0);
  const uint16_t type = (fc >> 2) & 3;
  if (type == 0) return true;
  if (type != 2) return false;
  if (!(fc & 0x80)) return true;
  // QoS control is the last header field except for HT control, which follows it when the order
  // bit is set. With fc 0x8188 the header is 30 bytes and QoS control is at 30 - 2 - 4 = 24; bits
  // 5-6 of its first byte are the acknowledgement policy, 0 being normal.
  const size_t qos = HeaderLength(fc) - 2 - ((fc & 0x8000) ? 4 : 0);
  return qos < frame.size() && (frame[qos] & 0x60) == 0;
}

}  // namespace

Radiotap RadiotapOf(uint16_t channel, uint32_t rate) {
  Radiotap r;
  const bool band24 = channel <= 14;
  // Channel 14 lies off the 5 MHz raster and needs its own value; otherwise channel 6 gives 2407 +
  // 30 = 2437 MHz and channel 36 gives 5180 MHz.
  r.frequency = static_cast<uint16_t>(channel == 14 ? 2484 : band24 ? 2407 + 5 * channel : 5000 + 5 * channel);
  const uint8_t code = static_cast<uint8_t>(rate & 0xFF);
  const bool cck = !(rate & kRateHt) && IsCck(code);
  r.channelFlags = static_cast<uint16_t>((band24 ? 0x80 : 0x100) | (cck ? 0x20 : 0x40));
  if (rate & kRateHt) {
    r.ht = true;
    r.mcs = static_cast<uint8_t>(rate & 0x7F);
    r.bandwidth40 = Wide(rate);
    r.shortGi = (rate & kRateShortGi) != 0;
    r.greenfield = (rate & kRateGreenfield) != 0;
  } else {
    // Units of 500 kbit/s: CCK codes are in 100 kbit/s, so 55 / 5 = 11 stands for 5.5 Mbit/s, and
    // OFDM 54 Mbit/s becomes 108.
    r.rate500k = static_cast<uint8_t>(cck ? code / 5 : OfdmMbps(code) * 2);
  }
  return r;
}

uint32_t FrameAirTimeUs(uint32_t rate, size_t bytes) {
  // The 4 bytes added are the FCS, which the callers' frames do not hold. Worked case: 1500 bytes
  // at MCS 7, 20 MHz give 12032 bits; with 16 service and 6 tail bits, 12054 / 260 rounds up to 47
  // symbols, so 188 µs plus the 36 µs preamble is 224 µs. With the short guard interval the 47
  // symbols take 169.2 µs, rounded up to 172, for 208 µs.
  const uint64_t bits = (static_cast<uint64_t>(bytes) + 4) * 8;
  const uint8_t code = static_cast<uint8_t>(rate & 0xFF);
  if (rate & kRateHt) {
    static const uint32_t kBits20[8] = {26, 52, 78, 104, 156, 208, 234, 260};
    const uint32_t mcs = rate & 0x7F;
    const uint32_t streams = mcs < 32 ? mcs / 8 + 1 : 1;
    uint32_t perSymbol = mcs == 32 ? 24 : kBits20[mcs % 8] * streams;
    // 40 MHz carries 108 data subcarriers instead of 52, a ratio of 27/13. Every table entry is a
    // multiple of 13, so the division is exact: 260 becomes 540.
    if (mcs != 32 && Wide(rate)) perSymbol = perSymbol * 27 / 13;
    const uint32_t symbols = DivUp(16 + bits + 6, perSymbol);
    // Short guard interval: 3.6 µs symbols, the total rounded up to the 4-µs symbol.
    const uint32_t data = (rate & kRateShortGi) ? 4 * DivUp(symbols * 36ull, 40) : symbols * 4;
    const uint32_t preamble = ((rate & kRateGreenfield) ? 24 : 36) + 4 * (streams - 1);
    return preamble + data;
  }
  // The code is the rate in 100 kbit/s, so bits x 10 / code is microseconds; 192 µs is the long
  // preamble and PLCP header, used at every CCK rate.
  if (IsCck(code)) return 192 + DivUp(bits * 10, code);
  return 20 + 4 * DivUp(16 + bits + 6, 4 * OfdmMbps(code));
}

namespace {
// The HT bit has to be tested first: the low byte of an HT word holds the MCS, and MCS 10 or 20
// would otherwise pass for a CCK code.
uint32_t AckRate(uint32_t rate) { return !(rate & kRateHt) && IsCck(static_cast<uint8_t>(rate & 0xFF)) ? 10 : 13; }
}  // namespace

// An ACK is 10 bytes before its FCS, which comes to 304 µs on CCK and 44 µs after OFDM and HT
// frames.
uint32_t AckAirTimeUs(uint32_t rate) { return FrameAirTimeUs(AckRate(rate), 10); }

uint32_t SifsUs(uint16_t channel) { return channel <= 14 ? 10 : 16; }

void Medium::SetLoss(Loss loss) {
  std::lock_guard<std::mutex> g(mu_);
  loss_ = std::move(loss);
}

bool Medium::Send(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame, uint8_t retries) {
  Peer* target = nullptr;
  std::vector<Listener*> listeners;
  Loss loss;
  {
    // The listeners and the loss function are copied so they can be called without the lock. They,
    // and the peer below, may call back into the medium, and mu_ is not recursive.
    std::lock_guard<std::mutex> g(mu_);
    listeners = listeners_;
    loss = loss_;
  }
  // Called exactly once per frame aired, also when no peer has the address, because a loss
  // function that draws from a generator advances it with each call.
  const bool lost = loss && loss(channel, rate, frame);
  // The levels the receivers hear the transmitter (and the receiver, for its ACK) at.
  const Mac a1 = Address1(frame);
  std::optional<int> level, ackLevel;
  if (frame.size() >= 16) {
    Mac a2{};
    std::copy(frame.begin() + 10, frame.begin() + 16, a2.begin());
    for (Listener* l : listeners)
      if (!level) level = l->LevelDbm(channel, a2);
  }
  for (Listener* l : listeners)
    if (!ackLevel) ackLevel = l->LevelDbm(channel, a1);
  const bool ackable = AckExpected(frame);
  uint64_t ackRecord = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    const int64_t now = ::sched::Now();
    // Times are ticks of 100 ns, hence the factors of 10. Send only books the air and does not
    // wait, so frames sent at the same instant queue up behind airFree_. A 1500-byte unicast frame
    // at MCS 7 on channel 36 holds the air for 224 + 16 + 44 = 284 µs, or 2840 ticks.
    const int64_t start = std::max(now, airFree_);
    const int64_t end = start + 10 * static_cast<int64_t>(FrameAirTimeUs(rate, frame.size()));
    const int64_t ackAt = end + 10 * static_cast<int64_t>(SifsUs(channel));
    // An unacknowledged frame waits the same time for its ACK before the air is free.
    airFree_ = ackable ? ackAt + 10 * static_cast<int64_t>(AckAirTimeUs(rate)) : end;
    // Every attempt is kept here as a full copy, retries and lost frames included, until
    // ClearCapture empties the list.
    capture_.push_back({now, channel, rate, frame, start});
    if (pcap_.IsOpen()) {
      Record r;
      r.id = ++nextRecord_;
      r.at = start;
      r.radio = RadiotapOf(channel, rate);
      // The radiotap field is a signed byte: a level above 0 dBm is written as 0, one below -128
      // as -128.
      if (level) r.radio.signalDbm = static_cast<int8_t>(std::clamp(*level, -128, 0));
      r.radio.noiseDbm = static_cast<int8_t>(kNoiseFloorDbm);
      r.radio.dataRetries = retries;
      r.bytes = frame;
      records_.push_back(std::move(r));
      if (ackable) {
        Record ack;
        // Ids start at 1, so an ackRecord of 0 means that no slot was reserved and nothing has to
        // be settled after the peer's answer.
        ack.id = ackRecord = ++nextRecord_;
        ack.at = ackAt;
        ack.radio = RadiotapOf(channel, AckRate(rate));
        if (ackLevel) ack.radio.signalDbm = static_cast<int8_t>(std::clamp(*ackLevel, -128, 0));
        ack.radio.noiseDbm = static_cast<int8_t>(kNoiseFloorDbm);
        // ACK: frame control 0xD4, duration 0, the receiver address = the frame's transmitter.
        ack.bytes = {0xD4, 0x00, 0x00, 0x00};
        // AckExpected has already required 24 bytes, so the transmitter address at 10-15 is
        // present.
        ack.bytes.insert(ack.bytes.end(), frame.begin() + 10, frame.begin() + 16);
        // Whether the ACK exists is known only after Receive has run. Until then this record holds
        // back itself and everything queued behind it, which keeps the file in air-time order.
        ack.ready = false;
        records_.push_back(std::move(ack));
      }
      FlushRecords();
    }
    auto range = peers_.equal_range(channel);
    // The loop runs to the end, so of several peers with the same address on this channel the one
    // added last gets the frame.
    for (auto it = range.first; it != range.second; ++it)
      if (it->second->Address() == a1) target = it->second;
  }
  if (lost) target = nullptr;
  for (Listener* l : listeners) l->Heard(channel, rate, frame);
  bool acked = target && target->Receive(frame);
  // Listeners may acknowledge only when no peer has the address. The separate test of lost is
  // needed because a lost frame also has no target. All listeners are asked, even after one has
  // said yes.
  if (!target && !lost && !(a1[0] & 1))
    for (Listener* l : listeners)
      if (l->Acknowledges(channel, frame)) acked = true;
  if (ackRecord) {
    std::lock_guard<std::mutex> g(mu_);
    // The slot is found by id, since frames sent from within the callbacks may have changed the
    // queue meanwhile. If a capture was started anew in between, the record is gone and nothing
    // matches, as ids go on counting across captures.
    for (Record& r : records_)
      if (r.id == ackRecord) {
        r.ready = true;
        r.keep = acked;
      }
    FlushRecords();
  }
  return acked;
}

// The caller holds mu_. Writes from the front and stops at the first record still waiting for its
// answer; records with keep false are removed without being written.
void Medium::FlushRecords() {
  while (!records_.empty() && records_.front().ready) {
    const Record& r = records_.front();
    if (r.keep && pcap_.IsOpen())
      pcap_.Write(r.bytes.data(), r.bytes.size(), stampOffsetUs_ + static_cast<uint64_t>(r.at / 10), &r.radio);
    records_.pop_front();
  }
}

std::vector<CapturedFrame> Medium::Capture() {
  std::lock_guard<std::mutex> g(mu_);
  return capture_;
}

bool Medium::CaptureTo(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  // Records still queued belong to the capture before and are dropped, so they cannot turn up in
  // the new file.
  records_.clear();
  stampOffsetUs_ = 0;
  return pcap_.Open(path, kLinkTypeIeee80211Radiotap);
}

bool Medium::CaptureAfter(const std::string& path, uint64_t fromUs) {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
  stampOffsetUs_ = fromUs;
  return pcap_.Append(path, kLinkTypeIeee80211Radiotap);
}

uint64_t Medium::CaptureEndUs() {
  std::lock_guard<std::mutex> g(mu_);
  // Rounds up to whole microseconds, so an end at tick 12341 gives 1235. A capture continued from
  // this stamp then does not start before the last frame has ended.
  return stampOffsetUs_ + static_cast<uint64_t>(std::max<int64_t>({airFree_, ::sched::Now(), 0}) + 9) / 10;
}

void Medium::ClearCapture() {
  std::lock_guard<std::mutex> g(mu_);
  capture_.clear();
}

void AccessPoint::SetMode(Mode mode, uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = mode;
  // The count replaces what was left of an earlier one and matters only for kLoseAttempts.
  lose_ = n;
}

std::vector<AccessPoint::Msdu> AccessPoint::Msdus() {
  std::lock_guard<std::mutex> g(mu_);
  return msdus_;
}

std::vector<AccessPoint::Msdu> AccessPoint::MsdusFrom(size_t first) {
  std::lock_guard<std::mutex> g(mu_);
  if (first >= msdus_.size()) return {};
  return std::vector<Msdu>(msdus_.begin() + static_cast<std::ptrdiff_t>(first), msdus_.end());
}

size_t AccessPoint::ForgetMsdus() {
  std::lock_guard<std::mutex> g(mu_);
  const size_t n = msdus_.size();
  msdus_.clear();
  msdus_.shrink_to_fit();
  return n;
}

uint32_t AccessPoint::MalformedAmsdus() {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_amsdus_;
}

void AccessPoint::Associate(const Mac& station) {
  std::lock_guard<std::mutex> g(mu_);
  if (std::find(associated_.begin(), associated_.end(), station) == associated_.end()) associated_.push_back(station);
}

void AccessPoint::Disassociate(const Mac& station) {
  std::lock_guard<std::mutex> g(mu_);
  associated_.erase(std::remove(associated_.begin(), associated_.end(), station), associated_.end());
}

// m->body must be filled beforehand, as the payload is derived from it. On false, m is left
// unchanged.
bool DecodeDataMsdu(const std::vector<uint8_t>& header, AccessPoint::Msdu* m) {
  if (header.size() < 24) return false;
  const uint16_t fc = Get16(header, 0);
  const bool toDs = fc & 0x0100, fromDs = fc & 0x0200;
  // Destination and source by the DS bits: ToDS a1 BSSID, a2 SA, a3 DA; FromDS a1 DA,
  // a2 BSSID, a3 SA; neither a1 DA, a2 SA; both a3 DA, a4 SA.
  const size_t daAt = toDs ? 16 : 4;
  // With both DS bits set the source is the fourth address at 24, so the size check below asks for
  // a 30-byte header; in the other cases 24 bytes are enough.
  const size_t saAt = toDs && fromDs ? 24 : fromDs ? 16 : 10;
  if (saAt + 6 > header.size()) return false;
  std::copy(header.begin() + daAt, header.begin() + daAt + 6, m->da.begin());
  std::copy(header.begin() + saAt, header.begin() + saAt + 6, m->sa.begin());
  const std::vector<uint8_t>& b = m->body;
  m->snap = b.size() >= 8 && b[0] == 0xAA && b[1] == 0xAA && b[2] == 0x03;
  if (m->snap) {
    // The EtherType is big-endian, unlike the 802.11 fields: bytes 08 00 give 0x0800. The three
    // bytes before it are not checked.
    m->ethertype = static_cast<uint16_t>(b[6] << 8 | b[7]);
    m->payload.assign(b.begin() + 8, b.end());
  } else {
    m->payload = b;
  }
  return true;
}

uint32_t AccessPoint::Attempts() {
  std::lock_guard<std::mutex> g(mu_);
  return attempts_;
}

bool AccessPoint::Receive(const std::vector<uint8_t>& frame) {
  // The result speaks only of the acknowledgement: a frame that TakeData then drops, as a
  // duplicate or for failed decryption, is still acknowledged. Both calls lock mu_ themselves, so
  // it must not be held here.
  if (!AckAttempt()) return false;
  TakeData(frame);
  return true;
}

bool AccessPoint::AckAttempt() {
  std::lock_guard<std::mutex> g(mu_);
  // An access point that is gone does not even count the attempt, while kNeverAck counts it. With
  // kLoseAttempts and n = 2, two calls return false and the third returns true, the mode itself
  // staying as set.
  if (mode_ == Mode::kGone) return false;
  attempts_++;
  if (mode_ == Mode::kNeverAck) return false;
  if (mode_ == Mode::kLoseAttempts && lose_ > 0) {
    lose_--;
    return false;
  }
  return true;
}

void AccessPoint::TakeData(const std::vector<uint8_t>& aired) {
  std::lock_guard<std::mutex> g(mu_);
  const uint16_t fc = Get16(aired, 0);
  if (((fc >> 2) & 3) == 1 || aired.size() < 24) return;  // control frames: acknowledged only
  if (aired.size() < HeaderLength(fc)) return;
  const uint16_t sc = Get16(aired, 22);
  // A retried frame already taken (its ACK was the one lost) is acknowledged again only.
  if ((fc & kRetryBit) && static_cast<int32_t>(sc) == last_sequence_control_) return;
  // The field starts at -1, which no 16-bit value equals, so the first frame is not mistaken for a
  // duplicate. The fragment number is part of the comparison: fragment 1 of sequence 5 is 0x0051,
  // distinct from fragment 0 at 0x0050.
  last_sequence_control_ = sc;
  // A protected data frame is taken as its plaintext, or not at all, once the AP holds a
  // key (without keys it is recorded as it came).
  const bool protectedFrame = ((fc >> 2) & 3) == 2 && (fc & kProtectedBit) && security_.Protecting();
  std::optional<std::vector<uint8_t>> plain;
  if (protectedFrame) {
    plain = security_.Unprotect(aired);
    if (!plain) {
      // One fragment that cannot be decrypted loses the whole MSDU; its later fragments are then
      // refused below.
      building_ = false;
      return;
    }
  }
  // The header length comes from the aired frame control but is applied to the plaintext, so
  // Unprotect has to return the frame with its MAC header in front.
  const std::vector<uint8_t>& frame = plain ? *plain : aired;
  const size_t header = HeaderLength(fc);
  const uint8_t fragment = sc & 0xF;
  // A first fragment always starts afresh and discards an unfinished MSDU.
  if (fragment == 0) {
    building_ = true;
    partial_ = Msdu{};
    partial_.sequence = sc >> 4;
    partial_.frame_control = fc;
    if ((fc & 0x0C) == 0x08 && (fc & 0x80)) partial_.tid = frame[header - 2] & 0xF;
    next_fragment_ = 0;
  }
  // If fragment 2 arrives when 1 is expected, building_ is cleared and the rest of that MSDU is
  // ignored until the next fragment 0.
  if (!building_ || fragment != next_fragment_ || (sc >> 4) != partial_.sequence) {
    building_ = false;  // a fragment out of order: the MSDU is lost
    return;
  }
  partial_.body.insert(partial_.body.end(), frame.begin() + header, frame.end());
  partial_.fragments++;
  next_fragment_++;
  if (fragment == 0) partial_.was_protected = protectedFrame;
  if (!(fc & kMoreFragments)) {
    building_ = false;
    // The check needs the joined body, so it can run only after the last fragment, and it comes
    // before the A-MSDU split so that no subframe of a failed MSDU is recorded.
    if (partial_.was_protected &&
        !security_.CheckMsdu(std::vector<uint8_t>(frame.begin(), frame.begin() + header), &partial_.body))
      return;
    // A-MSDU present (QoS control bit 7): each subframe is an MSDU.
    if ((fc & 0x0C) == 0x08 && (fc & 0x80) && (frame[header - 2] & 0x80)) {
      bool malformed = false;
      // Each subframe starts as a copy of partial_ and so shares its sequence number, TID and
      // fragment count. Subframes that were returned are recorded even when the A-MSDU counts as
      // malformed.
      for (const AmsduSubframe& sub : SplitAmsdu(partial_.body, &malformed)) {
        Msdu m = partial_;
        m.from_amsdu = true;
        m.da = sub.da;
        m.sa = sub.sa;
        m.body = sub.msdu;
        msdus_.push_back(std::move(m));
      }
      if (malformed) malformed_amsdus_++;
    } else {
      // Management frames skip the decoding but are recorded as well, with their addresses left at
      // zero.
      if ((fc & 0x0C) == 0x08) {
        DecodeDataMsdu(std::vector<uint8_t>(frame.begin(), frame.begin() + header), &partial_);
        partial_.from_associated =
            std::find(associated_.begin(), associated_.end(), partial_.sa) != associated_.end();
      }
      msdus_.push_back(partial_);
    }
  }
}

namespace {
std::atomic<uint32_t> g_clockOffsetUs{0};
std::atomic<uint16_t> g_sequence{0};
std::atomic<uint16_t> g_lastSequence{0};
constexpr uint32_t kTxFlagMicrocodeSequence = 0x2000;
}  // namespace

// The 16-bit counter wraps at 65536, a multiple of 4096, so the masked number runs from 4095 to 0
// without a jump.
uint16_t TransmitModel::NextSequence() { return static_cast<uint16_t>(g_sequence.fetch_add(1) & 0xFFF); }

void NumberByMicrocode(uint32_t flags, std::vector<uint8_t>& frame) {
  if (!(flags & kTxFlagMicrocodeSequence) || frame.size() < 24 || ((frame[0] >> 2) & 3) == 1) return;
  // A later fragment keeps the number its first fragment got.
  const uint8_t fragment = frame[22] & 0xF;
  // The fragments of a frame must follow each other with no other numbered frame between, since
  // only the last number is remembered. Number 0x123 with fragment 2 gives 0x1232, stored as bytes
  // 32 12.
  const uint16_t number = fragment ? g_lastSequence.load() : TransmitModel::NextSequence();
  g_lastSequence.store(number);
  const uint16_t sc = static_cast<uint16_t>(number << 4 | fragment);
  frame[22] = static_cast<uint8_t>(sc);
  frame[23] = static_cast<uint8_t>(sc >> 8);
}

uint32_t TransmitModel::ClockUs() {
  // Truncated to 32 bits, the clock wraps after about 71.6 minutes, so times on it have to be
  // compared by signed difference.
  return static_cast<uint32_t>(::sched::Now() / 10) - g_clockOffsetUs.load(std::memory_order_relaxed);
}

void TransmitModel::SetClockOffsetUs(uint32_t behind) { g_clockOffsetUs.store(behind, std::memory_order_relaxed); }

device::RxPacket TransmitModel::StatisticsNotification() {
  device::RxPacket p;
  p.id = kStatisticsNotificationId;
  p.body.assign(kStatisticsBytes, 0);
  const uint32_t clock = ClockUs();
  for (int i = 0; i < 4; i++) p.body[kStatisticsClockOffset + i] = static_cast<uint8_t>(clock >> (8 * i));
  return p;
}

void TransmitModel::SetCipher(TxCipher cipher) {
  std::lock_guard<std::mutex> g(mu_);
  cipher_ = std::move(cipher);
}

void TransmitModel::SetDozing(const Mac& receiver, bool dozing) {
  std::lock_guard<std::mutex> g(mu_);
  // Removing first keeps at most one entry per receiver, however often it is reported dozing.
  dozing_.erase(std::remove(dozing_.begin(), dozing_.end(), receiver), dozing_.end());
  if (dozing) dozing_.push_back(receiver);
}

void TransmitModel::SetRateTable(RateTable table) {
  std::lock_guard<std::mutex> g(mu_);
  table_ = std::move(table);
}

void TransmitModel::SetLink(LinkModel* link) {
  std::lock_guard<std::mutex> g(mu_);
  link_ = link;
}

device::TxDma::FrameAnswer SendFromTable(Medium& medium, uint16_t channel, const RateSeries& series, uint8_t retryLimit,
                                         uint32_t flags, uint32_t timeLimit, std::vector<uint8_t>& frame, bool ackExpected,
                                         LinkModel* link) {
  device::TxDma::FrameAnswer a;
  a.lq_index = series.start;
  a.generation = series.generation;
  // This status stands if the loop runs out of attempts; delivery and expiry overwrite it.
  a.status = (flags & kTxFlagRts) ? kStatusRtsExhausted : kStatusRetriesExhausted;
  const bool data = frame.size() >= 2 && ((frame[0] >> 2) & 3) == 2;
  uint64_t media = 0, counted = 0;
  const Contention access = link ? link->ContentionOf(frame) : Contention{};
  const uint32_t attempts = 1u + retryLimit;
  for (uint32_t n = 0; n < attempts; n++) {
    // The signed difference keeps the test right across the clock's wrap: clock 0x10 against limit
    // 0xFFFFFFF0 is 32 µs late. A clock equal to the limit is still in time, and 0xFFFFFFFF means
    // no limit.
    if (timeLimit != 0xFFFFFFFF && static_cast<int32_t>(TransmitModel::ClockUs() - timeLimit) > 0) {
      if (n == 0) a.rate = series.RateOf(0);
      a.status = kStatusExpired;
      break;
    }
    const uint32_t rate = series.RateOf(n);
    // The retry bit sits in the second frame control byte. It is set in the caller's buffer and
    // stays set for the following attempts.
    if (n > 0 && frame.size() > 1) frame[1] |= kRetryBit >> 8;
    a.rate = rate;
    a.retries = static_cast<uint16_t>(n);
    const uint32_t exchange = ExchangeUs(rate, frame.size(), channel);
    media += exchange;
    // media sums the exchanges alone, while counted adds one inter-frame space for the first
    // attempt and a mean backoff for each.
    counted += (n == 0 ? InterFrameUs(rate, access) : 0) + MeanBackoffUs(n, access) + exchange;
    const bool acked = medium.Send(channel, rate, frame, static_cast<uint8_t>(std::min<uint32_t>(n, 0xFF)));
    // A frame that expects no acknowledgement ends as delivered after one attempt, even if the
    // medium lost it.
    if (!ackExpected || acked) {
      a.status = kStatusDelivered;
      break;
    }
  }
  a.air_time_us = static_cast<uint16_t>(std::min<uint64_t>(media, 0xFFFF));
  if (link) {
    if (data) link->Count(counted);
    a.busy_us = static_cast<uint32_t>(counted);
  }
  return a;
}

device::TxDma::FrameAnswer TransmitModel::Answer(const device::TxDma::Frame& f) {
  device::TxDma::FrameAnswer a;
  std::vector<uint8_t> frame = AiredFrame(f);
  if (frame.size() < 10) return a;
  const uint32_t flags = Get32(f.command, 4);
  a.rate = Get32(f.command, 12);
  const uint32_t time_limit = Get32(f.command, 40);
  const uint8_t limit = f.command.size() > 49 ? f.command[49] : 0;
  const Mac a1 = Address1(frame);
  TxCipher cipher;
  RateTable table;
  LinkModel* link = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Tested before numbering, so a frame held back for a dozing receiver uses up no sequence
    // number.
    if (f.queue >= 4 && f.queue <= 8 && std::find(dozing_.begin(), dozing_.end(), a1) != dozing_.end()) {
      a.status = kStatusReceiverDozes;
      return a;
    }
    cipher = cipher_;
    table = table_;
    link = link_;
  }
  // Has to come before the cipher, which is handed the header along with the body and must see the
  // final sequence number.
  NumberByMicrocode(flags, frame);
  if (cipher && f.command.size() >= kTxCommandLength) cipher(f.command[kSecurityControlAt], f.command.data() + kKeyFieldAt, kKeyFieldBytes, frame);
  const bool ack_expected = (flags & kTxFlagAck) && !(a1[0] & 1);
  if (const std::optional<RateSeries> series = table ? table(f) : std::nullopt) {
    // With byte 49 at 7 and byte 50 at 0 the limit is 7 retries, so up to 8 attempts.
    const uint8_t second = f.command.size() > 50 ? f.command[50] : 0;
    return SendFromTable(medium_, channel_(), *series, second ? second : limit, flags, time_limit, frame, ack_expected, link);
  }
  if (link) {
    // Over a link every attempt is drawn and paces the queue, at the command's rate.
    RateSeries own;
    // Sixteen equal entries make RateOf give the command's rate for every attempt.
    own.rates.fill(a.rate);
    a = SendFromTable(medium_, channel_(), own, limit, flags, time_limit, frame, ack_expected, link);
    // Replaces the start index 0 from SendFromTable with a value past the table's last index, 15.
    a.lq_index = 16;
    return a;
  }
  const uint32_t attempts = 1u + limit;
  // An estimate from the length alone, at 6 bits per µs whatever the rate word: 1500 bytes give 44
  // + 2000 = 2044 µs. It is multiplied by the attempts made, so the third reports 6132.
  const uint16_t airtime = static_cast<uint16_t>(std::min<size_t>(44 + frame.size() * 8 / 6, 0xFFFF));
  for (uint32_t n = 0; n < attempts; n++) {
    if (time_limit != 0xFFFFFFFF && static_cast<int32_t>(ClockUs() - time_limit) > 0) {
      a.status = kStatusExpired;
      // The attempt that expired was not aired, so the count goes back to the last one that was:
      // expiry before n = 3 reports 2 retries.
      a.retries = static_cast<uint16_t>(n ? n - 1 : 0);
      return a;
    }
    if (n > 0) frame[1] |= kRetryBit >> 8;
    a.retries = static_cast<uint16_t>(n);
    a.air_time_us = static_cast<uint16_t>(std::min<uint32_t>(airtime * (n + 1u), 0xFFFF));
    const bool acked = medium_.Send(channel_(), a.rate, frame, static_cast<uint8_t>(std::min<uint32_t>(n, 0xFF)));
    if (!ack_expected || acked) {
      a.status = kStatusDelivered;
      return a;
    }
  }
  a.status = kStatusRetriesExhausted;
  return a;
}

}  // namespace sim::air
