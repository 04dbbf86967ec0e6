/*
 * Decodes the host's calibration commands, refuses malformed ones and builds the replies, with MIB
 * words and radio registers held in two maps that act as the adapter's memory. Apply sends each
 * command to its handler and then adds any failure, bad status or cut reply a test has armed. A
 * start word or a measurement configuration runs a simulated radio, which takes its settings from
 * those maps and its channel from the last tune, so the set-up has to come before the start.
 * Results go back into the map as MIB words, where a later read command finds them; queued feed
 * words can take the place of the simulated values.
 */
#include "sim/ucode/calib_model.h"

#include <cmath>

#include "platform/sched/sched.h"

namespace sim::ucode {
namespace {

uint64_t NowUs() { return static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs; }

// Little-endian and without a bounds check: callers compare the length before they read.
uint16_t U16(Bytes b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }
uint32_t U32(Bytes b, size_t o) { return U16(b, o) | (static_cast<uint32_t>(U16(b, o + 2)) << 16); }
// Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12.
size_t Round4(size_t n) { return (n + 3) & ~size_t{3}; }
// Low byte first; bytes of x above the requested count are dropped.
void Append(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int k = 0; k < bytes; k++) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}

// The 8-bit entry types of the radio behind the generation: {write, read, masked write}.
struct EntryTypes {
  uint8_t write, read, masked;
};
EntryTypes TypesOf(Generation g) {
  if (g == Generation::Brisel) return {0x0A, 0x0B, 0x0E};
  return {2, 3, 0};
}

constexpr uint8_t kStatusOk = 1;
constexpr uint16_t kTxStartWord = 0xD200;
constexpr uint16_t kResultI = 0xD220, kResultQ = 0xD221;
constexpr uint8_t kResultBank = 4;
bool ScriptKind(uint8_t kind) { return kind == 8 || kind == 9 || kind == 11 || kind == 12 || kind == 16 || kind == 17; }
bool HostSideKind(uint8_t kind) { return kind == 0 || kind == 1 || kind == 2 || kind == 3 || kind == 4; }
// The Brisel measurement block: start word values and result words.
constexpr uint32_t kBriselFilterStart = 25, kBriselDcStart = 1;
constexpr uint16_t kBriselIntegration = 0x9019;
constexpr uint16_t kBriselA = 0x9001, kBriselB = 0x9002, kBriselHigh = 0x9003;
constexpr uint16_t kBriselDcI = 0x9004, kBriselDcMixed = 0x9005, kBriselDcQ = 0x9006;

}  // namespace

// These ids match the ones Apply can dispatch. A new command needs an entry here and a handler,
// since Other refuses an id it does not know.
bool CalibModel::Takes(uint8_t id) {
  switch (id) {
    case cmd::kSysAssert:
    case cmd::kUcodeMibWrite:
    case cmd::kUcodeMibRead:
    case cmd::kRadioReg:
    case cmd::kOverrideAnalogMib:
    case cmd::kCalibStartOrEnd:
    case cmd::kTune:
    case cmd::kCalibConfig:
    case cmd::kCalibration:
      return true;
    default:
      return false;
  }
}

// Uses up one armed count for the id. An entry that has reached 0 stays in the map and reads as
// not armed.
bool CalibModel::Take(std::map<uint8_t, int>& m, uint8_t id) {
  auto it = m.find(id);
  if (it == m.end() || it->second <= 0) return false;
  it->second--;
  return true;
}

void CalibModel::Forget() {
  mibWords_.clear();
  radioRegs_.clear();
}

// Lookup order is sensor (bank 4 only), then words written since the boot, then presets, then 0. A
// value from the sensor therefore hides a word that a measurement stored at the same bank 4
// address.
uint32_t CalibModel::MibWord(uint8_t bank, uint16_t address) const {
  if (bank == 4 && sensor_) {
    const uint16_t channel = tunes_.empty() ? 0 : tunes_.back().channel;
    if (auto word = sensor_->SensorWord(address, RadioRegister(0x9F), channel)) return *word;
  }
  const uint32_t key = Key(bank, address);
  if (auto it = mibWords_.find(key); it != mibWords_.end()) return it->second;
  if (auto it = mibPreset_.find(key); it != mibPreset_.end()) return it->second;
  return 0;
}

// A written register hides its preset even when the value written is 0; Forget uncovers the preset
// again.
uint16_t CalibModel::RadioRegister(uint16_t reg) const {
  if (auto it = radioRegs_.find(reg); it != radioRegs_.end()) return it->second;
  if (auto it = radioPreset_.find(reg); it != radioPreset_.end()) return it->second;
  return 0;
}

CalibAnswer CalibModel::Apply(Generation g, uint8_t id, Bytes b) {
  CalibAnswer a;
  // Taken before decoding, so a command that is then refused for its form still uses up one armed
  // failure.
  const bool fail = Take(fail_, id);
  // A failed command is decoded and logged but changes nothing.
  const auto mib = mibWords_;
  // The handlers write both maps while they decode, so a failure is undone by putting these copies
  // back. A refused command needs no undo because the handlers finish their checks before the
  // first write.
  const auto radio = radioRegs_;
  if (id == cmd::kUcodeMibWrite || id == cmd::kUcodeMibRead)
    a.refused = MibCommand(g, id, b, &a.body);
  else if (id == cmd::kRadioReg)
    a.refused = RadioCommand(g, b, &a.body);
  else if (id == cmd::kCalibConfig) {
    // Measure reads byte 10, so the length has to be settled first. An armed failure skips the
    // measurement altogether: nothing is logged and no feed words are used.
    if (b.size() != 12) a.refused = "configuration length";
    else if (!fail) Measure(g, b);
  } else
    a.refused = Other(id, b);
  // A refused command leaves an armed bad status or cut in place for the next accepted one.
  if (!a.refused.empty()) return a;
  const bool bad = Take(badStatus_, id);
  if (fail) {
    mibWords_ = mib;
    radioRegs_ = radio;
    a.failed = true;
  }
  // The status is the last byte of a non-empty body, so it has to be cleared before the cut below
  // shortens the body.
  if ((fail || bad) && !a.body.empty()) a.body.back() = 0;
  if (auto it = cut_.find(id); it != cut_.end()) {
    if (it->second < a.body.size()) a.body.resize(it->second);
    cut_.erase(it);
  }
  // Commands whose handler produces no body, such as tune, are answered with four zero bytes.
  if (a.body.empty()) a.body.assign(4, 0);
  return a;
}

// Returns the reason for a refusal, or an empty string once the command has been carried out,
// logged and answered in body.
std::string CalibModel::MibCommand(Generation g, uint8_t id, Bytes b, std::vector<uint8_t>* body) {
  if (b.size() < 4) return "short command";
  const uint16_t n = U16(b, 0);
  if (n == 0) return "no words";
  if (!(b[2] & 0x08) || b[3] != 0) return "bad MIB header";
  MibAccess m;
  m.write = id == cmd::kUcodeMibWrite;
  // Flag byte 0x0C, for example, names bank 4.
  m.bank = static_cast<uint8_t>(b[2] & ~0x08);
  const bool calvex = IsCalvex(g);
  if (m.write) {
    // The length alone tells the two entry forms apart. One word takes 8 bytes narrow or 12 wide
    // (10 rounded up), and the wide form is longer for any n of at least 1, so the two cannot be
    // confused.
    if (b.size() == 4 + 4u * n) {
      m.wide = false;
    } else if (calvex && b.size() == Round4(4 + 6u * n)) {
      m.wide = true;
    } else {
      return "MIB write length";
    }
    // All words are stored before any measurement starts, so parameters that follow the start word
    // in the same command still count. If an address appears twice, the later value stays.
    for (size_t i = 0; i < n; i++) {
      const size_t at = 4 + (m.wide ? 6 : 4) * i;
      m.addresses.push_back(U16(b, at));
      m.values.push_back(m.wide ? U32(b, at + 2) : U16(b, at + 2));
      mibWords_[Key(m.bank, m.addresses.back())] = m.values.back();
    }
    // A start word begins a measurement of the generation's radio.
    for (size_t i = 0; i < n; i++) {
      if (m.bank != 0 || m.addresses[i] != kTxStartWord) continue;
      // Calvex C has a radio of its own, so it is picked out ahead of the general Calvex case.
      if (g == Generation::CalvexC)
        MeasureOstrel(m.values[i]);
      else if (calvex)
        MeasureTx(m.values[i]);
      else if (g == Generation::Brisel)
        MeasureBrisel(m.values[i]);
      else if (g == Generation::Tolvar)
        MeasureTolvar(m.values[i]);
    }
    // A write is answered with a word count of 0, then the status: three bytes in all.
    Append(*body, 0, 2);
  } else {
    // Three addresses make 4 + 6 = 10 bytes, sent as 12. The padding is not examined.
    if (b.size() != Round4(4 + 2u * n)) return "MIB read length";
    m.wide = calvex;
    Append(*body, n, 2);
    for (size_t i = 0; i < n; i++) {
      m.addresses.push_back(U16(b, 4 + 2 * i));
      // Outside Calvex only the low 16 bits of a stored word reach the reply.
      Append(*body, MibWord(m.bank, m.addresses.back()), calvex ? 4 : 2);
    }
  }
  body->push_back(kStatusOk);
  mib_.push_back(std::move(m));
  return {};
}

std::string CalibModel::RadioCommand(Generation g, Bytes b, std::vector<uint8_t>* body) {
  if (b.size() < 4) return "short command";
  RadioAccess r;
  r.operation = b[0];
  const uint8_t n = b[1];
  if (U16(b, 2) != 0) return "bad radio header";
  // Front-end control is only checked and logged; it changes no register. Its reply has a count of
  // 0 although the command's is 1.
  if (r.operation == kRadioFrontEnd) {
    if (n != 1 || b.size() != 12 || U32(b, 8) != 0) return "front-end control length";
    r.frontEnd = U32(b, 4);
    body->insert(body->end(), {r.operation, 0, kStatusOk});
    radio_.push_back(std::move(r));
    return {};
  }
  if (r.operation == kRadioSelect) {
    // Tolvar's operation 0: one entry {1, register, 0, 0} naming the register bank to use.
    if (g != Generation::Tolvar || n != 1 || b.size() != 8 || b[4] != 1 || U16(b, 6) != 0) return "operation 0";
    r.entries.push_back({b[4], b[5], 0, 0});
    body->insert(body->end(), {r.operation, 0, kStatusOk});
    radio_.push_back(std::move(r));
    return {};
  }
  if (n == 0) return "no registers";
  // The generation decides the entry width here; unlike a MIB write, the length does not choose
  // it.
  r.wide = IsCalvex(g);
  if (r.wide) {
    if (r.operation != kRadioWrite && r.operation != kRadioRead) return "operation on 16-bit registers";
    if (b.size() != 4 + 8u * n) return "radio length";
    for (size_t i = 0; i < n; i++) {
      const size_t at = 4 + 8 * i;
      RadioAccess::Entry e;
      e.reg = U16(b, at);
      e.value = U16(b, at + 2);
      if (U32(b, at + 4) != 0 || (r.operation == kRadioRead && e.value != 0)) return "stray entry bytes";
      r.entries.push_back(e);
    }
  } else {
    if (r.operation != kRadioWrite && r.operation != kRadioRead && r.operation != kRadioMaskedWrite)
      return "radio operation";
    if (b.size() != 4 + 4u * n) return "radio length";
    const EntryTypes types = TypesOf(g);
    // Each entry repeats the operation as a type byte in the radio's own coding, and the two have
    // to agree.
    const uint8_t want = r.operation == kRadioWrite  ? types.write
                         : r.operation == kRadioRead ? types.read
                                                     : types.masked;
    for (size_t i = 0; i < n; i++) {
      const size_t at = 4 + 4 * i;
      RadioAccess::Entry e;
      e.type = b[at];
      e.reg = b[at + 1];
      if (e.type != want) return "entry type";
      if (r.operation == kRadioWrite) {
        e.value = b[at + 2];
        if (b[at + 3] != 0) return "stray entry bytes";
      } else if (r.operation == kRadioRead) {
        // A read entry has to leave its two value bytes zero.
        if (b[at + 2] != 0 || b[at + 3] != 0) return "stray entry bytes";
      } else {
        // A masked entry has the mask where a plain write has its value, and the value in the last
        // byte.
        e.mask = b[at + 2];
        e.value = b[at + 3];
        // Brisel's masked entry carries no mask: its microcode writes the value whole.
        if (g == Generation::Brisel && e.mask != 0) return "mask on Brisel";
      }
      r.entries.push_back(e);
    }
  }
  body->push_back(r.operation);
  body->push_back(n);
  // Entries take effect in order, so a register named twice builds on its earlier result. The
  // reply gives each register's value after the operation. With 0xF0 held, mask 0x0F and value
  // 0x35 give 0xF0 | 0x05 = 0xF5.
  for (const RadioAccess::Entry& e : r.entries) {
    uint16_t v = RadioRegister(e.reg);
    if (r.operation == kRadioWrite) v = e.value;
    if (r.operation == kRadioMaskedWrite)
      v = g == Generation::Brisel ? e.value : static_cast<uint16_t>((v & ~e.mask) | (e.value & e.mask));
    // A read stores nothing, so a register that was never written keeps following its preset.
    if (r.operation != kRadioRead) radioRegs_[e.reg] = v;
    // The Ostrel radio is told of each plain write as it happens, in command order.
    if (r.operation == kRadioWrite && g == Generation::CalvexC) ostrel_.OnRadioWrite(e.reg, v);
    Append(*body, v, r.wide ? 2 : 1);
  }
  body->push_back(kStatusOk);
  radio_.push_back(std::move(r));
  return {};
}

// Handles the commands that have no reply body of their own; the returned string is the refusal
// reason, empty when accepted.
std::string CalibModel::Other(uint8_t id, Bytes b) {
  switch (id) {
    case cmd::kSysAssert:
      asserts_++;
      return {};
    case cmd::kTune: {
      if (b.size() != 8) return "tune length";
      // Only flag bits 0 and 3 may be set: 9 passes, 2 is refused.
      if (U32(b, 4) != 0 || (U16(b, 0) & ~0x9u) != 0) return "stray tune bits";
      tunes_.push_back({U16(b, 0), U16(b, 2)});
      return {};
    }
    case cmd::kCalibStartOrEnd: {
      if (b.size() != 92) return "start or end length";
      const uint32_t w24 = U32(b, 24), w48 = U32(b, 48);
      const bool start = w24 == 0 && w48 == 8, end = w24 == 0xFF && w48 == 0;
      if (U32(b, 20) != 0xFF || U32(b, 44) != 8 || (!start && !end)) return "neither start nor end";
      // Bytes 20-27 and 44-51 hold the four words already checked; a non-zero byte elsewhere is
      // refused.
      for (size_t i = 0; i < b.size(); i++)
        if (b[i] && !(i >= 20 && i < 28) && !(i >= 44 && i < 52)) return "stray bytes";
      startEnd_.push_back(start);
      return {};
    }
    case cmd::kOverrideAnalogMib: {
      if (b.size() < 2) return "short command";
      const uint8_t n = b[0];
      if (n > 24) return "too many override entries";
      // Three entries, for example, need exactly 8 bytes. The second byte is not checked.
      if (b.size() != 2u + 2u * n) return "override length";
      std::vector<uint16_t> entries;
      for (size_t i = 0; i < n; i++) entries.push_back(U16(b, 2 + 2 * i));
      overrides_.push_back({std::move(entries), NowUs()});
      return {};
    }
    case cmd::kCalibration: {
      // Only the crystal kind is modelled; any other kind is logged as it came.
      if (b.empty()) return "short command";
      // The three bytes after the kind have to match its family (0, 1, 1 here; 0, 0, 0 below)
      // before the data reaches the radio, stripped of this four-byte prefix. A mismatch is not
      // refused: the command is still logged by kind.
      if (ScriptKind(b[0]) && b.size() >= 4 && b[1] == 0 && b[2] == 1 && b[3] == 1)
        sim_.Apply(b[0], std::vector<uint8_t>(b.begin() + 4, b.end()));
      if (HostSideKind(b[0]) && b.size() >= 4 && b[1] == 0 && b[2] == 0 && b[3] == 0)
        sim_.Apply(b[0], std::vector<uint8_t>(b.begin() + 4, b.end()));
      if (b[0] != kCrystalCalibrationKind) {
        crystals_.push_back({b[0], 0, 0, NowUs()});
        return {};
      }
      if (b.size() != 6 || b[1] || b[2] || b[3]) return "crystal calibration length";
      crystals_.push_back({b[0], b[4], b[5], NowUs()});
      return {};
    }
    default:
      return "not a calibration command";
  }
}

// Emptying the tunes also forgets the current channel, so measurements that depend on it need a
// new tune afterwards. The feed and its read position are reset together, since one indexes the
// other.
void CalibModel::ClearLogs() {
  mib_.clear();
  radio_.clear();
  tunes_.clear();
  startEnd_.clear();
  configs_.clear();
  feed_.clear();
  fed_ = 0;
  measurements_ = 0;
  sim_.ClearResults();
}

int CalibModel::ChannelIndex() const { return tunes_.empty() ? -1 : CalibChannelIndex(tunes_.back().channel); }

// Stores a pair of results for the host to read. Feed words win whenever two are left and are
// stored unmasked; a single leftover waits until more are fed.
void CalibModel::SetResult(int32_t i, int32_t q) {
  if (fed_ + 1 < feed_.size()) {
    mibWords_[Key(kResultBank, kResultI)] = feed_[fed_++];
    mibWords_[Key(kResultBank, kResultQ)] = feed_[fed_++];
    return;
  }
  // Keeps 24-bit two's complement: −1 is stored as 0xFFFFFF.
  mibWords_[Key(kResultBank, kResultI)] = static_cast<uint32_t>(i) & 0xFFFFFF;
  mibWords_[Key(kResultBank, kResultQ)] = static_cast<uint32_t>(q) & 0xFFFFFF;
}

void CalibModel::Measure(Generation, Bytes b) {
  measurements_++;
  configs_.emplace_back(b.begin(), b.end());
  if (b[10] == 0xC9 && b[1] == 2) {
    const int chain = b[0] == 0x45 ? 0 : b[0] == 0x89 ? 1 : b[0] == 0x31 ? 2 : -1;
    // An unknown chain byte still goes through SetResult, so it uses up a feed pair like any other
    // measurement.
    if (chain < 0) return SetResult(0, 0);
    static constexpr uint16_t kGainRegister[3] = {6, 8, 9};
    // Each chain has its own MIB word, 0xD208 to 0xD20A, and its own gain register, of which the
    // low four bits count.
    const auto [i, q] = sim_.LoMeasure(chain, ChannelIndex(), MibWord(0, static_cast<uint16_t>(0xD208 + chain)),
                                         RadioRegister(kGainRegister[chain]) & 0xF);
    return SetResult(i, q);
  }
  if (b[10] == 200) {
    const auto [i, q] = sim_.FilterMeasure(b[1] == 1, RadioRegister(0x4B) & 0x1F);
    return SetResult(i, q);
  }
  SetResult(0, 0);
}

void CalibModel::MeasureTx(uint32_t start) {
  measurements_++;
  const uint32_t chainBit = MibWord(0, 0xD21B);
  // The word has one bit per chain; with none or several set there is no chain, and the result is
  // zero.
  const int chain = chainBit == 1 ? 0 : chainBit == 2 ? 1 : chainBit == 4 ? 2 : -1;
  static constexpr uint16_t kGainRegister[3] = {6, 8, 9};
  const bool band24 = !tunes_.empty() && tunes_.back().band24();
  // Start values 3, 5, 7 and 9 give kinds 1 to 4. An even start, including 0, where the
  // subtraction wraps, is turned away on the next line before kind is used.
  const int kind = static_cast<int>((start - 1) / 2);
  if (chain < 0 || (start & 1) == 0) return SetResult(0, 0);
  const auto [i, q] = sim_.TxMeasure(chain, ChannelIndex(), kind, MibWord(0, 0xD206), MibWord(0, 0xD207),
                                       RadioRegister(kGainRegister[chain]), band24);
  SetResult(i, q);
}

void CalibModel::MeasureOstrel(uint32_t start) {
  measurements_++;
  const int channel = tunes_.empty() ? -1 : tunes_.back().channel;
  // Position of the tuned channel in a given list, or −1 if it is not there. The LO and DC
  // measurements use different lists, so one channel can have two indices.
  auto indexIn = [channel](const auto& list) {
    for (size_t k = 0; k < list.size(); k++)
      if (list[k] == channel) return static_cast<int>(k);
    return -1;
  };
  const int step = RadioRegister(0x15) & 7;
  if (start == 1) {
    const auto [i, q] = ostrel_.LoMeasure(indexIn(kOstrelLoChannels), MibWord(0, 0xD208), step);
    return SetResult(i, q);
  }
  if (start == 0x19) {
    const int chain = MibWord(0, 0xD21C) & 1;
    const auto [mi, mq] = ostrel_.DcMean(chain, indexIn(kOstrelDcChannels), MibWord(0, 0x4002) & 0x7FF,
                                         RadioRegister(chain ? 0x11 : 0x0F), RadioRegister(chain ? 0x12 : 0x10));
    const uint32_t power = ostrel_.Truth().dcPower & 0xFFFFFF;
    uint32_t words[4] = {power, power, static_cast<uint32_t>(std::lround(160 * mi)) & 0xFFFFFF,
                         static_cast<uint32_t>(std::lround(160 * mq)) & 0xFFFFFF};
    // This measurement takes four feed words or none; with fewer left, the simulated values are
    // used and the feed stays as it is.
    if (fed_ + 3 < feed_.size())
      for (uint32_t& w : words) w = feed_[fed_++];
    static constexpr uint16_t kWords[4] = {kResultI, kResultQ, 0xD222, 0xD223};
    for (int k = 0; k < 4; k++) mibWords_[Key(kResultBank, kWords[k])] = words[k];
    return;
  }
  if (start >= 3 && start <= 9 && (start & 1)) {
    const auto [i, q] = ostrel_.TxMeasure(indexIn(kOstrelLoChannels), static_cast<int>((start - 1) / 2),
                                          MibWord(0, 0xD206), MibWord(0, 0xD207), MibWord(0, 0xD208), step);
    return SetResult(i, q);
  }
  SetResult(0, 0);
}

void CalibModel::MeasureBrisel(uint32_t start) {
  measurements_++;
  const uint32_t integration = MibWord(0, kBriselIntegration);
  std::pair<int32_t, int32_t> r{0, 0};
  // The start value alone chooses how the result is packed below, so fed values take the same
  // layout as simulated ones.
  const bool dc = start == kBriselDcStart;
  if (fed_ + 1 < feed_.size()) {
    r = {static_cast<int32_t>(feed_[fed_]), static_cast<int32_t>(feed_[fed_ + 1])};
    fed_ += 2;
  } else if (start == kBriselFilterStart) {
    r = brisel_.Filter(MibWord(0, 0xD203) == 1, RadioRegister(99) & 0x1F, integration);
  } else if (dc) {
    // Without a tune the band counts as 2.4 GHz.
    const int band = tunes_.empty() || tunes_.back().band24() ? 0 : 1;
    const int path = (RadioRegister(4) & 0x10) ? 1 : 0;
    // Register 51 is tested first, so stage 2 wins when both registers hold 8.
    const int stage = RadioRegister(51) == 8 ? 2 : RadioRegister(81) == 8 ? 1 : 0;
    // The digital term (stage 0) is passed the stage 1 DAC registers.
    const uint16_t regI = stage == 2 ? (path ? 53 : 52) : (path ? 83 : 82);
    const uint16_t regQ = stage == 2 ? (path ? 55 : 54) : (path ? 85 : 84);
    r = brisel_.Dc(band, path, stage, BriselRadio::GainEntry(RadioRegister(80), RadioRegister(77)),
                   RadioRegister(regI), RadioRegister(regQ), integration);
  } else if ((start & 1) && start >= 3 && start <= 9) {
    const int group = tunes_.empty() ? 0 : BriselRadio::Group(tunes_.back().channel);
    // The casts restore the sign of 16-bit words: 0xFFFE is taken as −2.
    r = brisel_.Tx(group, static_cast<int>((start - 1) / 2), static_cast<int16_t>(MibWord(0, 0xD206)),
                   static_cast<int16_t>(MibWord(0, 0x903E)), integration);
  }
  const uint32_t x = static_cast<uint32_t>(r.first) & 0xFFFFFF, y = static_cast<uint32_t>(r.second) & 0xFFFFFF;
  if (dc) {
    // I: 0x9004 and the low byte of 0x9005; Q: its high byte and 0x9006 above it.
    mibWords_[Key(kResultBank, kBriselDcI)] = x & 0xFFFF;
    // With I = 0x123456 and Q = 0xABCDEF, 0x9004 holds 0x3456, this word 0xEF12 and 0x9006 holds
    // 0xABCD.
    mibWords_[Key(0, kBriselDcMixed)] = (x >> 16) | (y & 0xFF) << 8;
    mibWords_[Key(0, kBriselDcQ)] = y >> 8;
    return;
  }
  mibWords_[Key(kResultBank, kBriselA)] = x & 0xFFFF;
  mibWords_[Key(0, kBriselB)] = y & 0xFFFF;
  mibWords_[Key(0, kBriselHigh)] = (x >> 16) | (y >> 16) << 8;
}

// Several measurements share a start value, so the set-up words and registers tell them apart and
// the order of the tests matters. Start 1 is DC only after voltage, crosstalk and LO have been
// ruled out; start 9 is tried as attenuation before it counts as a TX test.
void CalibModel::MeasureTolvar(uint32_t start) {
  measurements_++;
  std::array<uint16_t, 3> w{};
  uint16_t first = 0x9001;
  if (fed_ + 1 < feed_.size()) {
    w = TolvarRadio::LayoutA(static_cast<int32_t>(feed_[fed_]), static_cast<int32_t>(feed_[fed_ + 1]));
    fed_ += 2;
  } else if (start == 25) {
    w = tolvar_.Filter(MibWord(0, 0xD203) == 1, RadioRegister(0x77) & 0x0F);
  } else if (start == 1 && MibWord(0, 0x4304) == 0x3FF && MibWord(2, 2) == 4) {
    w = tolvar_.Voltage();
    first = 0x9004;
  } else if (start == 1 && MibWord(0, 0x9019) == 1000) {
    const int chain = RadioRegister(0x01) == 23 ? 1 : 0;
    w = tolvar_.Xtalk(chain, RadioRegister(0x07) == 57, static_cast<int16_t>(MibWord(0, chain ? 0xD245 : 0xD208)),
                      static_cast<int16_t>(MibWord(0, chain ? 0xD246 : 0xD209)));
  } else if (start == 9 && MibWord(0, 0xD203) == 2) {
    const int chain = MibWord(0, 0xD24C) == 1 ? 0 : 1;
    // One word holds a byte for each chain: 0x1234 gives 0x34 to chain 0 and 0x12 to chain 1.
    const uint32_t d20a = MibWord(0, 0xD20A);
    w = tolvar_.Atten(tunes_.empty() ? 0 : tunes_.back().channel, chain,
                      static_cast<int>(chain == 0 ? d20a & 0xFF : (d20a >> 8) & 0xFF), RadioRegister(0x01) == 22);
  } else if ((start == 1 || (start & 1 && start >= 3 && start <= 9)) &&
             (RadioRegister(0xAC) == 0x41 || RadioRegister(0xAC) == 0x42) &&
             (RadioRegister(0x01) == 6 || RadioRegister(0x01) == 10)) {
    // The transmit chain the set-up selected: 0xD24C 1 is chain 0.
    const int chain = MibWord(0, 0xD24C) == 1 ? 0 : 1;
    const int group = tunes_.empty() ? -1 : TolvarRadio::TxGroup(tunes_.back().channel);
    if (start == 1) {
      // Register 0xC3 at 0xFF means pass 2 whatever register 0x03 holds.
      const int pass = RadioRegister(0xC3) == 0xFF ? 2 : (RadioRegister(0x03) == 54 || RadioRegister(0x03) == 56) ? 1 : 0;
      w = tolvar_.Lo(group, chain, pass, static_cast<int16_t>(MibWord(0, chain ? 0xD245 : 0xD208)),
                     static_cast<int16_t>(MibWord(0, chain ? 0xD246 : 0xD209)));
    } else {
      w = tolvar_.TxTest(group, chain, static_cast<int>((start - 1) / 2), static_cast<int16_t>(MibWord(0, chain ? 0xD243 : 0xD206)),
                         static_cast<int16_t>(MibWord(0, chain ? 0xD244 : 0x903E)));
    }
  } else if (start == 1) {
    static constexpr uint16_t kPair[3][2] = {{0x44, 0x48}, {0x4D, 0x51}, {0x56, 0x5A}};
    // Here the word is the chain number itself, whereas the branches above read 1 as chain 0.
    const int chain = static_cast<int>(MibWord(0, 0xD24C));
    // Keeps the table index within its three rows: a chain outside 0-2 reads the registers of
    // chain 0, while Dc still receives the number as given.
    const int k = chain >= 0 && chain < 3 ? chain : 0;
    w = tolvar_.Dc(tunes_.empty() ? 0 : tunes_.back().channel, chain, RadioRegister(kPair[k][0]),
                   RadioRegister(kPair[k][1]), RadioRegister(static_cast<uint16_t>(0x08 + k)));
    first = 0x9004;
  } else {
    // An unknown start is counted but writes nothing, so the words of the previous measurement
    // remain readable.
    return;
  }
  // The three words go to both banks, so a host can read them from either one, except where the
  // sensor answers for bank 4.
  for (uint8_t bank : {uint8_t{0}, kResultBank})
    for (int k = 0; k < 3; k++) mibWords_[Key(bank, static_cast<uint16_t>(first + k))] = w[k];
}

}  // namespace sim::ucode
