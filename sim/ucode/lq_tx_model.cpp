/*
 * Works out which rate each transmit attempt of a frame goes at, and plays a block-ack session
 * over the simulated link. One walk goes through a station's link-quality table, the other down
 * Brisel's fall-back chain, and TableOf wraps the fitting one for the transmit models.
 * LinkAmpduModel takes the table walk of an aggregate's first member, feeds link draws to the
 * A-MPDU model while it answers, then writes rate, media time and block-ack counts into the
 * packets that come back. The last two functions build statistics records in the long and the
 * short layout.
 */
#include "sim/ucode/lq_tx_model.h"

#include <algorithm>
#include <bit>


namespace sim::ucode {
namespace {

constexpr uint32_t kFlagRateFromStation = 0x10;
constexpr uint32_t kRxOnShortSlot = 0x10;
constexpr uint32_t kRateFromTable = 0xFFFFFFFF;
constexpr size_t kCommandFixed = 56;
constexpr size_t kSequenceControlAt = kCommandFixed + 22;
// Brisel's TxCommand: the rate code and the data retry limit.
constexpr size_t kBriselCommand = 52;
constexpr size_t kBriselRateAt = 8;
constexpr size_t kBriselRetryLimitAt = 46;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened before its shift, since 0x80 or more shifted by 24 would overflow int.
  // The caller must have checked the range.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The MPDU's bytes on the air: the header behind the command and the payload buffers.
size_t MpduBytes(const device::TxDma::Frame& f) {
  // A length word of zero, or a command too short to have one, falls back to what lies past the 56
  // fixed bytes plus the payload.
  const size_t length = f.command.size() >= 2 ? static_cast<size_t>(f.command[0] | f.command[1] << 8) : 0;
  return length ? length : f.command.size() > kCommandFixed ? f.command.size() - kCommandFixed + f.payload.size() : 0;
}

}  // namespace

std::optional<air::RateSeries> TableWalkOf(Generation g, const std::map<uint8_t, LinkQuality>& tables,
                                           const std::vector<uint8_t>& command) {
  if (g == Generation::Brisel || command.size() < kCommandFixed) return std::nullopt;
  const uint32_t flags = U32(command, 4);
  const uint32_t rate = U32(command, 12);
  if (!(flags & kFlagRateFromStation) && rate != kRateFromTable) return std::nullopt;
  const auto it = tables.find(command[16]);
  if (it == tables.end()) return std::nullopt;
  air::RateSeries s;
  s.rates = it->second.rates;
  // An index of 200 starts at entry 15, so the walk begins inside the table.
  s.start = std::min<uint8_t>(command[18], 15);
  s.generation = IsCalvex(g) ? static_cast<uint8_t>((it->second.parameters[0] >> 1) & 7) : 0;
  return s;
}

std::optional<air::RateSeries> RateScaleWalkOf(const RateScale* table, const std::vector<uint8_t>& command) {
  if (!table || command.size() < kBriselCommand) return std::nullopt;
  const uint8_t code = command[kBriselRateAt];
  const auto& entries = table->entries;
  size_t at = entries.size();
  // The search runs to the end, so of several entries with the same code the last one is the
  // start.
  for (size_t i = 0; i < entries.size(); i++)
    if (entries[i].rate == code) at = i;
  if (at == entries.size()) return std::nullopt;
  air::RateSeries s;
  const size_t attempts = 1u + command[kBriselRetryLimitAt];
  uint32_t last = code;
  uint8_t triedHere = 0;
  // Steps without an attempt: past 12 the chain holds no entry with tries.
  size_t idle = 0;
  while (s.chain.size() < attempts) {
    // With a retry limit of 3, a start entry of 2 tries and a next entry of 5, the chain becomes
    // two attempts at the first rate and two at the second.
    if (triedHere < entries[at].tries) {
      last = entries[at].rate;
      s.chain.push_back(last);
      triedHere++;
      idle = 0;
      continue;
    }
    // An attempt resets idle, so more moves in a row than there are entries means the chain
    // circles among entries without tries; stopping here keeps the loop finite.
    if (++idle > entries.size()) {
      s.chain.resize(attempts, last);
      break;
    }
    // A next index outside the table stays on the same entry, whose tries then start over.
    at = entries[at].next < entries.size() ? entries[at].next : at;
    triedHere = 0;
  }
  return s;
}

air::TransmitModel::RateTable TableOf(CommandModel& commands, Generation g) {
  // The callbacks look the table up at each frame, so a newer table command takes effect at once;
  // commands is held by reference and must outlive them.
  if (g == Generation::Brisel)
    return [&commands](const device::TxDma::Frame& f) { return RateScaleWalkOf(commands.LastRateScale(), f.command); };
  return [&commands, g](const device::TxDma::Frame& f) {
    return TableWalkOf(g, commands.LinkQualityTables(), f.command);
  };
}

air::LinkModel::ContentionSource ContentionOf(const CommandModel& commands) {
  return [&commands](const std::vector<uint8_t>& frame) {
    air::Contention c;
    const auto& rxon = commands.RxOnOf(0);
    c.slotUs = rxon && !(rxon->flags & kRxOnShortSlot) ? 20 : 9;
    const auto& qos = commands.QosCommands(0);
    if (qos.empty()) return c;
    // The frame's access category: its TID's (QoS data), else best effort.
    const bool qosData = frame.size() >= 26 && (frame[0] & 0x8C) == 0x88;
    static constexpr uint8_t kAcOfTid[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    // TID 6 maps to category 3 and TID 1 to category 1. A zero parameter below leaves the default
    // in place.
    const QosAc& ac = qos.back().ac[qosData ? kAcOfTid[frame[24] & 7] : 0];
    if (ac.cwMin) c.cwMin = ac.cwMin;
    if (ac.cwMax) c.cwMax = ac.cwMax;
    if (ac.aifsn) c.aifsn = ac.aifsn;
    return c;
  };
}

LinkAmpduModel::LinkAmpduModel(CommandModel& commands, Generation g, air::LinkModel& link,
                               const AmpduModel::Config& config)
    : commands_(commands), generation_(g), link_(link), ampdu_(config), config_(config) {}

uint32_t LinkAmpduModel::Aggregates() {
  std::lock_guard<std::mutex> lock(mu_);
  return ampdu_.Aggregates();
}

std::vector<device::RxPacket> LinkAmpduModel::Answer(uint16_t queue, const std::vector<device::TxDma::Frame>& frames) {
  std::lock_guard<std::mutex> lock(mu_);
  if (frames.empty()) return {};
  std::optional<air::RateSeries> series = TableWalkOf(generation_, commands_.LinkQualityTables(),
                                                      frames.front().command);
  if (!series) {
    // No table: every attempt at the command's own rate.
    air::RateSeries own;
    own.rates.fill(frames.front().command.size() >= 16 ? U32(frames.front().command, 12) : 0);
    series = own;
  }
  std::map<uint16_t, size_t> bytes;
  for (const auto& f : frames) {
    const size_t at = kSequenceControlAt;
    // The low four bits are the fragment number, so 0x1230 is stored under sequence 0x123.
    const uint16_t sc = f.command.size() > at + 1 ? static_cast<uint16_t>(f.command[at] | f.command[at + 1] << 8) : 0;
    bytes[static_cast<uint16_t>(sc >> 4)] = MpduBytes(f);
  }
  // Bytes of each round (attempt n of the members still pending), for its PPDU.
  std::vector<size_t> rounds;
  ampdu_.SetLoss([&](uint16_t sequence, int attempt) {
    // Each call adds its MPDU to the round of its attempt number; a 100-byte MPDU adds 108 bytes.
    if (rounds.size() <= static_cast<size_t>(attempt)) rounds.resize(attempt + 1, 0);
    // Each MPDU of an A-MPDU: a 4-byte delimiter, its FCS, padded to 4 bytes.
    rounds[attempt] += (bytes[sequence] + 4 + 4 + 3) & ~size_t{3};
    return !link_.Draw(config_.peer, series->RateOf(static_cast<uint32_t>(attempt)), attempt > 0);
  });
  std::vector<device::RxPacket> out = ampdu_.Answer(queue, frames);
  // The hook refers to locals of this call, so it must be gone before they are.
  ampdu_.SetLoss(nullptr);
  const uint16_t channel = commands_.Channel();
  const air::Contention access = ContentionOf(commands_)(air::AiredFrame(frames.front()));
  uint64_t media = 0, counted = 0;
  for (size_t n = 0; n < rounds.size(); n++) {
    const uint32_t rate = series->RateOf(static_cast<uint32_t>(n));
    // The block ack answers at 24 Mbit/s OFDM (32 bytes), SIFS after the PPDU.
    const uint64_t exchange = air::FrameAirTimeUs(rate, rounds[n] > 4 ? rounds[n] - 4 : 0) + air::SifsUs(channel) +
                              air::FrameAirTimeUs(9, 28);
    media += exchange;
    // The inter-frame space is counted once, in the first round, while backoff is added in each;
    // the media time holds the exchanges alone.
    counted += (n == 0 ? air::InterFrameUs(rate, access) : 0) + air::MeanBackoffUs(static_cast<uint32_t>(n), access) +
               exchange;
  }
  link_.Count(counted);
  if (!out.empty() && out.front().body.size() >= config_.statusArray) {
    device::RxPacket& r = out.front();
    Put32(r.body, 4, series->RateOf(rounds.empty() ? 0 : static_cast<uint32_t>(rounds.size() - 1)));
    // The field has 16 bits, so 70,000 µs is reported as 65,535.
    r.body[8] = static_cast<uint8_t>(std::min<uint64_t>(media, 0xFFFF));
    r.body[9] = static_cast<uint8_t>(std::min<uint64_t>(media, 0xFFFF) >> 8);
    if (IsCalvex(generation_) && r.body.size() > 28) r.body[28] = static_cast<uint8_t>((series->generation & 7) << 4);
  }
  if (out.size() > 1 && out[1].body.size() >= 24) {
    // The block-ack report names the station (byte 8); Calvex adds the MPDUs of the
    // A-MPDU and how many the block ack acknowledged (bytes 24 and 25).
    device::RxPacket& report = out[1];
    report.body[8] = frames.front().command.size() > 16 ? frames.front().command[16] : 0;
    if (IsCalvex(generation_)) {
      uint64_t bitmap = 0;
      for (int k = 0; k < 8; k++) bitmap |= static_cast<uint64_t>(report.body[12 + k]) << (8 * k);
      // The report is set to 26 bytes before the two counts go in at its end; the size check above
      // guarantees the bitmap at bytes 12-19.
      report.body.resize(26, 0);
      report.body[24] = static_cast<uint8_t>(std::min<size_t>(frames.size(), 0xFF));
      report.body[25] = static_cast<uint8_t>(std::popcount(bitmap));
    }
  }
  return out;
}

std::vector<uint8_t> LinkStatistics(int levelDbm, int noiseDbm, uint16_t channel, uint32_t clockUs) {
  std::vector<uint8_t> b(stats::kLength, 0);
  // Channel 36 gives 0x00240000 and channel 6 gives 0x00060002.
  Put32(b, stats::kFlags, static_cast<uint32_t>(channel) << 16 | (channel <= 14 ? 0x2u : 0u));
  for (int c = 0; c < 3; c++) {
    const int level = levelDbm - 3 * c;
    // Signal and silence on the receiver's scale: dBm + 107, a byte.
    const auto signal = static_cast<uint32_t>(std::clamp(level + 107, 0, 255));
    const auto silence = static_cast<uint32_t>(std::clamp(noiseDbm + 107, 0, 255));
    const auto snr = static_cast<uint32_t>(std::clamp(level - noiseDbm, 0, 255));
    // At -50 dBm over -95 dBm chain A gets signal 57, silence 12 and SNR 45; chain B gets 54, 12
    // and 42. The silence goes into two fields.
    Put32(b, stats::kChainNoise + 4 * c, silence);
    Put32(b, stats::kChainSignal + 4 * c, signal);
    Put32(b, stats::kChainSilence + 4 * c, silence);
    Put32(b, stats::kChainSnr + 4 * c, snr);
  }
  Put32(b, stats::kClock, clockUs);
  return b;
}

std::vector<uint8_t> BriselStatistics(const std::vector<uint8_t>& record) {
  struct Span {
    size_t wire, from, length;
  };
  // The spans join without a gap up to byte 240, so the clock at record offset 436 lands at wire
  // offset 220.
  static constexpr Span kSpans[] = {{0, 0, 64}, {64, 84, 60}, {124, 164, 20}, {144, 288, 36}, {180, 392, 4},
                                    {184, 400, 56}};
  std::vector<uint8_t> b(240, 0);
  for (const Span& s : kSpans)
    for (size_t i = 0; i < s.length && s.from + i < record.size(); i++) b[s.wire + i] = record[s.from + i];
  return b;
}

}  // namespace sim::ucode
