/*
 * Keeps what the simulated microcode remembers about its connections and renders it as text. Apply
 * takes a raw payload, decodes it, checks RXON contents against the generation's rules and stores
 * the result; a false return means the command was refused. An associated update builds on the
 * RXON in force, so it needs an accepted full RXON of the same context first. Stations of both
 * contexts share one table and are told apart by a flag bit. Forget drops the connection state.
 */
#include "sim/ucode/conn_model.h"

#include <cstdio>
#include <iterator>

#include "sim/ucode/command_model.h"

namespace sim::ucode {
namespace {

constexpr uint32_t kFilterAssociated = 0x20;
constexpr uint32_t kStationSecondContext = 0x2000;

// Neither reader checks bounds, so callers must test the payload size first.
uint16_t U16(Bytes b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }
uint32_t U32(Bytes b, size_t o) { return U16(b, o) | (static_cast<uint32_t>(U16(b, o + 2)) << 16); }

std::string MacText(const Mac& m) {
  // Seventeen characters of text plus the terminating NUL.
  char t[18];
  std::snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

}  // namespace

// Returns nothing below 20 bytes; a longer payload is taken and its tail ignored. Bytes 10-11 and
// 18-19 are passed over.
std::optional<RxOnTiming> DecodeRxOnTiming(Bytes b) {
  if (b.size() < 20) return std::nullopt;
  RxOnTiming t;
  t.tsf = U32(b, 0) | (static_cast<uint64_t>(U32(b, 4)) << 32);
  t.beaconInterval = U16(b, 8);
  t.nextBeaconUs = U32(b, 12);
  t.listenInterval = U16(b, 16);
  return t;
}

std::optional<NoisyPlatform> DecodeNoisyPlatform(Bytes b) {
  if (b.size() < 20) return std::nullopt;
  NoisyPlatform n;
  for (size_t i = 0; i < n.values.size(); ++i) n.values[i] = U16(b, 2 * i);
  return n;
}

// The ids listed here must match the cases of Apply, whose default refuses anything else.
bool ConnModel::Keeps(uint8_t id) {
  switch (id) {
    case cmd::kRxOn:
    case cmd::kPanRxOn:
    case cmd::kRxOnAssoc:
    case cmd::kPanRxOnAssoc:
    case cmd::kRxOnTiming:
    case cmd::kNoisyPlatform:
    case cmd::kApsd:
    case cmd::kAddSta:
    case cmd::kRemoveSta:
    case cmd::kBeaconNtfThreshold:
      return true;
    default:
      return false;
  }
}

// Uses up one unit of the count for the id: a count of 2 gives true twice, then false. An absent
// id or a count of zero or less gives false and changes nothing.
bool ConnModel::Take(std::map<uint8_t, int>& m, uint8_t id) {
  auto it = m.find(id);
  if (it == m.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void ConnModel::Forget() {
  // The add-station and remove-station logs, pending refusals, refused addresses and the
  // add-station status are left alone, so they outlast this call.
  for (Context& c : contexts_) c = Context{};
  stations_.clear();
  apsd_.reset();
  noisy_.reset();
  beaconThreshold_.reset();
  log_.clear();
}

bool ConnModel::Apply(Generation g, uint8_t id, Bytes bytes, Violations* why, uint8_t* status) {
  // Logged before decoding, so refused commands appear too.
  log_.push_back(id);
  switch (id) {
    case cmd::kRxOn:
    case cmd::kPanRxOn: {
      auto r = DecodeRxOn(g, bytes);
      if (!r) return false;
      *why = RxOnViolations(g, *r);
      // Nothing has been stored yet, so a refused RXON leaves the previous one and the station
      // table as they were.
      if (!why->empty()) return false;
      const int context = id == cmd::kPanRxOn ? 1 : 0;
      contexts_[context].rxOn = *r;
      ++contexts_[context].rxOns;
      // An RXON that is not associated starts the context afresh: its stations are gone
      // until the driver adds them again.
      if (!(r->filter & kFilterAssociated)) {
        for (auto it = stations_.begin(); it != stations_.end();) {
          const int of = (it->second.flags & kStationSecondContext) ? 1 : 0;
          // Erasing invalidates the iterator, so the loop continues from the one erase returns.
          // Stations of the other context stay.
          it = of == context ? stations_.erase(it) : std::next(it);
        }
      }
      return true;
    }
    case cmd::kRxOnAssoc:
    case cmd::kPanRxOnAssoc: {
      Context& c = contexts_[id == cmd::kPanRxOnAssoc ? 1 : 0];
      if (!c.rxOn) {
        why->push_back("no RXON in force");
        return false;
      }
      auto a = DecodeRxOnAssoc(g, bytes);
      if (!a) return false;
      // The update is merged into a copy and the whole result is checked, so a refusal leaves the
      // RXON in force untouched.
      RxOn next = *c.rxOn;
      next.flags = a->flags;
      next.filter = a->filter;
      next.ofdmBasic = a->ofdmBasic;
      next.cckBasic = a->cckBasic;
      // The decoder does not fill these fields for Brisel, nor the next two outside Calvex;
      // copying them would overwrite values from the full RXON with defaults.
      if (g != Generation::Brisel) {
        next.ht1 = a->ht1;
        next.ht2 = a->ht2;
        next.rxChain = a->rxChain;
      }
      if (IsCalvex(g)) {
        next.ht3 = a->ht3;
        next.acquisition = a->acquisition;
      }
      *why = RxOnViolations(g, next);
      if (!why->empty()) return false;
      c.rxOn = next;
      ++c.associatedUpdates;
      return true;
    }
    case cmd::kRxOnTiming:
      // Timing is kept for context 0 only. A short payload stores an empty value, so the earlier
      // timing goes; the noisy-platform and power-save records behave the same way.
      contexts_[0].timing = DecodeRxOnTiming(bytes);
      return contexts_[0].timing.has_value();
    case cmd::kNoisyPlatform:
      noisy_ = DecodeNoisyPlatform(bytes);
      return noisy_.has_value();
    case cmd::kApsd:
      apsd_ = DecodeApsd(bytes);
      return apsd_.has_value();
    case cmd::kBeaconNtfThreshold:
      if (bytes.size() < 4) {
        why->push_back("short beacon-notification threshold");
        return false;
      }
      beaconThreshold_ = U32(bytes, 0);
      return true;
    case cmd::kAddSta: {
      auto s = DecodeAddSta(g, bytes);
      if (!s) return false;
      // A refused address fails the whole command, whereas a bad station number below still
      // returns true and reports the refusal through the status.
      for (const Mac& refused : refusedAddresses_)
        if (refused == s->address) {
          why->push_back("station refused by the test");
          return false;
        }
      *status = addStaStatus_;
      if (s->station >= StationSlots(g)) *status = kAddStaRefused;
      if (*status == kAddStaAdded) {
        // A station number already in use has its whole record replaced.
        stations_[s->station] = *s;
        addStaLog_.push_back(*s);
      }
      return true;
    }
    case cmd::kRemoveSta: {
      auto mac = DecodeRemoveSta(bytes);
      if (!mac) return false;
      // Logged before the search, because an address that matches no station is still accepted.
      removeStaLog_.push_back(*mac);
      for (auto it = stations_.begin(); it != stations_.end(); ++it) {
        if (it->second.address == *mac) {
          stations_.erase(it);
          // At most one station goes, the lowest-numbered match; the loop must stop here because
          // its iterator is no longer valid.
          break;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

std::string DescribeConnection(const ConnModel& m) {
  std::string out;
  char line[256];
  for (int c = 0; c < 2; ++c) {
    const auto& ctx = m.ContextOf(c);
    // A context without an RXON prints nothing, not even its timing.
    if (!ctx.rxOn) continue;
    const RxOn& r = *ctx.rxOn;
    std::snprintf(line, sizeof(line),
                  "  rxon[%d] bssid %s type %u channel %u flags 0x%08x filter 0x%02x basic %02x/%02x aid %u "
                  "chains 0x%04x updates %zu\n",
                  c, MacText(r.bssid).c_str(), r.deviceType, r.channel, r.flags, r.filter, r.ofdmBasic, r.cckBasic,
                  r.aid, r.rxChain, ctx.associatedUpdates);
    out += line;
    if (ctx.timing) {
      std::snprintf(line, sizeof(line), "  timing interval %u next %u us listen %u\n", ctx.timing->beaconInterval,
                    ctx.timing->nextBeaconUs, ctx.timing->listenInterval);
      out += line;
    }
  }
  for (const auto& [number, s] : m.Stations()) {
    std::snprintf(line, sizeof(line), "  station %u %s flags 0x%08x rate 0x%04x\n", number, MacText(s.address).c_str(),
                  s.flags, s.rate);
    out += line;
  }
  if (m.ApsdRecord()) {
    const auto& w = m.ApsdRecord()->words;
    std::snprintf(line, sizeof(line), "  apsd %u %u %u %u %u %u %u\n", w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
    out += line;
  }
  return out;
}

}  // namespace sim::ucode
