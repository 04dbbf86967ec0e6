/*
 * Decodes a raw transmit command in either of two layouts and plays out the sending of its frame.
 * Answer rebuilds the frame from command and payload, numbers and encrypts it, then sends it
 * through SendFromTable when a rate series or a link exists, or through its own retry loop at one
 * fixed rate. Both routes append a Record and return the status, retries and rate. mu_ guards the
 * settings and the records, but is not held while a frame is sent.
 */
#include "sim/air/ac_tx_model.h"

#include <algorithm>

#include "platform/sched/sched.h"

namespace sim::air {

namespace {

constexpr uint32_t kFlagAck = 0x8;
constexpr uint32_t kFlagPadded = 0x100000;
constexpr uint8_t kRetryBit = 0x08;  // in frame-control byte 1

// Little-endian, without a bounds check: the caller must know that at + 1 is inside the buffer.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened to unsigned before the shift, so it cannot run into an int's sign bit.
  // Bytes 78 56 34 12 give 0x12345678.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

// Follows the 802.11 frame-control bits. Control frames take 10 bytes for CTS and ACK, otherwise
// 16. Other types start at 24, plus 2 for QoS data and 6 for a fourth address when both DS bits
// are set: 0x0388 gives 24 + 2 + 6 = 32.
size_t MacHeaderLength(uint16_t fc) {
  const uint16_t type = (fc >> 2) & 3;
  if (type == 1) return (fc & 0xF0) == 0xC0 || (fc & 0xF0) == 0xD0 ? 10 : 16;
  size_t n = 24;
  if (type == 2 && (fc & 0x80)) n += 2;
  if ((fc & 0x0300) == 0x0300) n += 6;
  return n;
}

}  // namespace

bool DecodeAcTxCommand(bool brisel, const std::vector<uint8_t>& c, AcTxFields* out) {
  const size_t length = brisel ? 52 : 56;
  // This check covers the fixed offsets read below. On failure the output is left untouched.
  if (c.size() < length || !out) return false;
  AcTxFields f;
  f.frame_length = U16(c, 0);
  f.next_length = U16(c, 2);
  f.flags = U32(c, 4);
  f.time_limit = U32(c, 40);
  f.header_at = length;
  if (brisel) {
    f.rate = c[8];
    f.station = c[9];
    f.security = c[11];
    // One packed word, lowest byte first: 0x03140588 gives flags 0x88, station 5, rate 0x14 and
    // security 3.
    const uint32_t next = U32(c, 36);
    f.next_flags = static_cast<uint8_t>(next);
    f.next_station = static_cast<uint8_t>(next >> 8);
    f.next_rate = static_cast<uint8_t>(next >> 16);
    f.next_security = static_cast<uint8_t>((next >> 24) & 7);
    f.retry_limit = c[46];
    f.burst = U16(c, 50);
  } else {
    f.rate = U32(c, 12);
    f.station = c[16];
    f.security = c[17];
    // Flags and security share the low byte: 0x0583 gives flags 0x80, security 3 and station 5.
    const uint16_t next = U16(c, 36);
    f.next_flags = static_cast<uint8_t>(next & 0xF8);
    f.next_security = static_cast<uint8_t>(next & 7);
    f.next_station = static_cast<uint8_t>(next >> 8);
    f.retry_limit = c[49];
    f.burst = U16(c, 54);
  }
  *out = f;
  return true;
}

device::TxDma::FrameAnswer AcTransmitModel::Answer(const device::TxDma::Frame& frame) {
  device::TxDma::FrameAnswer a;
  Record r;
  r.queue = frame.queue;
  r.position = frame.position;
  // Two bytes beyond the fixed part are needed to read frame control. A shorter command is
  // answered as a failure and leaves no record.
  if (!DecodeAcTxCommand(brisel_, frame.command, &r.fields) || frame.command.size() < r.fields.header_at + 2) {
    a.status = kStatusRetriesExhausted;
    return a;
  }
  const size_t at = r.fields.header_at;
  // Limited to the bytes present, so a cut-off header is not read past the command's end.
  const size_t header = std::min(MacHeaderLength(U16(frame.command, at)), frame.command.size() - at);
  std::vector<uint8_t> air(frame.command.begin() + at, frame.command.begin() + at + header);
  // Two padding bytes may follow the header in the command; they are skipped and do not go on the
  // air. A 26-byte QoS header is then followed by data at offset 28.
  const size_t rest = at + header + ((r.fields.flags & kFlagPadded) ? 2 : 0);
  if (rest < frame.command.size()) air.insert(air.end(), frame.command.begin() + rest, frame.command.end());
  air.insert(air.end(), frame.payload.begin(), frame.payload.end());
  // Can shorten the frame but not lengthen it; a length of 0 means no cut.
  if (r.fields.frame_length && r.fields.frame_length < air.size()) air.resize(r.fields.frame_length);
  a.rate = r.fields.rate;
  NumberByMicrocode(r.fields.flags, air);
  TxCipher cipher;
  TransmitModel::RateTable table;
  LinkModel* link = nullptr;
  {
    // Copies are taken so the callbacks and the sending run unlocked; a setter called meanwhile
    // affects the next frame.
    std::lock_guard<std::mutex> g(mu_);
    cipher = cipher_;
    table = table_;
    link = link_;
  }
  if (cipher) cipher(r.fields.security, frame.command.data() + (brisel_ ? 12 : 20), brisel_ ? 24 : 16, air);
  // The low bit of the first address byte marks a group address. No single receiver acknowledges
  // such a frame, so no ACK is awaited even if the flag asks for one.
  const bool group = air.size() >= 10 && (air[4] & 1);
  const bool ack_expected = (r.fields.flags & kFlagAck) && !group;
  std::optional<RateSeries> series = table ? table(frame) : std::nullopt;
  uint8_t limit = r.fields.retry_limit;
  // Applies when the table supplied the series; one made up below for a link keeps the command's
  // own limit.
  if (series && !brisel_ && frame.command[50]) limit = frame.command[50];
  if (!series && link) {
    // Over a link every attempt is drawn and paces the queue, at the command's rate.
    series.emplace();
    series->rates.fill(r.fields.rate);
  }
  if (series) {
    a = SendFromTable(medium_, channel_(), *series, limit, r.fields.flags, r.fields.time_limit, air, ack_expected, link);
    // Saved before a.rate is overwritten below with the rate where the attempts began.
    r.final_rate = a.rate;
    // Expiry with no retries means nothing was sent, hence 0 attempts; otherwise 2 retries make 3
    // attempts.
    r.attempts = a.status == kStatusExpired && a.retries == 0 ? 0 : a.retries + 1u;
    // The response has no table index: its rate names where the attempts began (Tolvar:
    // the first attempt's entry, the table's entry 0 for data; Brisel: the command's own
    // rate, from which the chain fell back), and the driver counts the attempts on from it.
    a.rate = brisel_ ? r.fields.rate : series->RateOf(0);
    a.lq_index = 16;
    r.frame = air;
    r.status = a.status;
    std::lock_guard<std::mutex> g(mu_);
    records_.push_back(std::move(r));
    return a;
  }
  // The first transmission is not a retry, so a limit of 0 still sends once.
  const uint32_t attempts = 1u + r.fields.retry_limit;
  // An estimate that ignores the rate: 1500 bytes give 44 + 12000 / 6 = 2044. It is capped to fit
  // 16 bits.
  const uint16_t airtime = static_cast<uint16_t>(std::min<size_t>(44 + air.size() * 8 / 6, 0xFFFF));
  a.status = kStatusRetriesExhausted;
  // Copied before the loop, so the record shows the frame without the retry bit added for later
  // attempts.
  r.frame = air;
  for (uint32_t n = 0; n < attempts; n++) {
    // 0xFFFFFFFF means no limit. The signed difference survives a wrap of the 32-bit clock: at
    // time 5 a limit of 0xFFFFFFFB is 10 past, not far ahead. Checking before each attempt lets a
    // frame expire unsent.
    if (r.fields.time_limit != 0xFFFFFFFF && static_cast<int32_t>(TransmitModel::ClockUs() - r.fields.time_limit) > 0) {
      a.status = kStatusExpired;
      break;
    }
    if (n > 0 && air.size() > 1) air[1] |= kRetryBit;
    a.retries = static_cast<uint16_t>(n);
    // Total over the attempts so far: the third at 2044 each reports 6132.
    a.air_time_us = static_cast<uint16_t>(std::min<uint32_t>(airtime * (n + 1u), 0xFFFF));
    // Without an expected ACK the first send counts as delivered, whatever the medium returns.
    if (medium_.Send(channel_(), a.rate, air, static_cast<uint8_t>(std::min<uint32_t>(n, 0xFF))) || !ack_expected) {
      a.status = kStatusDelivered;
      break;
    }
  }
  r.status = a.status;
  std::lock_guard<std::mutex> g(mu_);
  records_.push_back(std::move(r));
  return a;
}

void AcTransmitModel::SetRateTable(TransmitModel::RateTable table) {
  std::lock_guard<std::mutex> g(mu_);
  table_ = std::move(table);
}

void AcTransmitModel::SetLink(LinkModel* link) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the pointer is kept, so the link must outlive its use here; null removes it.
  link_ = link;
}

void AcTransmitModel::SetCipher(TxCipher cipher) {
  std::lock_guard<std::mutex> g(mu_);
  cipher_ = std::move(cipher);
}

std::vector<AcTransmitModel::Record> AcTransmitModel::Records() {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy made under the lock, so the caller can read it while frames are still being
  // sent.
  return records_;
}

void AcTransmitModel::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  // Drops the records alone; the cipher, rate table and link stay set.
  records_.clear();
}

}  // namespace sim::air
