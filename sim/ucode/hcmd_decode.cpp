/*
 * Translates between command or notification bytes and plain structs for each adapter generation.
 * WireLength gives the fixed size of a command; most decoders compare the payload with it, return
 * nothing when it is too short, and then read at fixed offsets. The transmit block is shared:
 * ReadTx also serves the beacon, measurement and scan commands, at a different base in each. The
 * encoders go the other way and build the transmit, beacon and receive notifications. No state is
 * kept between calls.
 */
#include "sim/ucode/hcmd_decode.h"

#include <algorithm>

namespace sim::ucode {
namespace {

// Little-endian field reads at fixed offsets; the callers check the length first.
struct In {
  Bytes b;
  uint8_t u8(size_t o) const { return b[o]; }
  uint16_t u16(size_t o) const { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }
  uint32_t u32(size_t o) const { return u16(o) | (static_cast<uint32_t>(u16(o + 2)) << 16); }
  Mac mac(size_t o) const {
    Mac m;
    // Copies six bytes, so the payload must reach offset o + 6.
    std::copy_n(b.begin() + o, 6, m.begin());
    return m;
  }
  template <size_t N>
  std::array<uint8_t, N> arr(size_t o) const {
    std::array<uint8_t, N> a;
    std::copy_n(b.begin() + o, N, a.begin());
    return a;
  }
};

// The Put helpers overwrite bytes in place and never grow the vector, so it must already be large
// enough.
void Put16(std::vector<uint8_t>& v, size_t o, uint16_t x) {
  v[o] = x & 0xFF;
  v[o + 1] = x >> 8;
}
// Stores the low 24 bits; the top byte of the value is dropped.
void Put24(std::vector<uint8_t>& v, size_t o, uint32_t x) {
  v[o] = x & 0xFF;
  v[o + 1] = (x >> 8) & 0xFF;
  v[o + 2] = (x >> 16) & 0xFF;
}
void Put32(std::vector<uint8_t>& v, size_t o, uint32_t x) {
  Put16(v, o, x & 0xFFFF);
  Put16(v, o + 2, x >> 16);
}

bool Brisel(Generation g) { return g == Generation::Brisel; }
// Besides being the size of a lone transmit command, this places whatever follows an embedded
// transmit block.
uint16_t TxLength(Generation g) { return Brisel(g) ? 52 : 56; }

// Reads a transmit block starting at base; the caller must have checked that TxLength(g) bytes
// follow it. Fields that exist in only one layout, such as the two rate masks or rateIndex, keep
// their defaults in the other.
Tx ReadTx(Generation g, const In& in, size_t base) {
  Tx t;
  t.frameLength = in.u16(base + 0);
  t.nextFragmentLength = in.u16(base + 2);
  t.flags = in.u32(base + 4);
  if (Brisel(g)) {
    t.rate = in.u8(base + 8);
    t.station = in.u8(base + 9);
    t.tid = in.u8(base + 10);
    t.security = in.u8(base + 11);
    // Brisel carries 24 key bytes here, the later generations 16, and both end at offset 36.
    t.key.assign(in.b.begin() + base + 12, in.b.begin() + base + 36);
    t.nextFragment = in.u32(base + 36);
    t.timeLimit = in.u32(base + 40);
    t.ofdmMask = in.u8(base + 44);
    t.cckMask = in.u8(base + 45);
    t.retry1 = in.u8(base + 46);
    t.retry2 = in.u8(base + 47);
    t.frameClass = in.u16(base + 48);
    t.furtherWord = in.u16(base + 50);
  } else {
    // Bytes 8-11 of this layout are skipped, as are 19, 38-39 and 44-48.
    t.rate = in.u32(base + 12);
    t.station = in.u8(base + 16);
    t.security = in.u8(base + 17);
    t.rateIndex = in.u8(base + 18);
    t.key.assign(in.b.begin() + base + 20, in.b.begin() + base + 36);
    // Only 16 bits wide here, against 32 on Brisel.
    t.nextFragment = in.u16(base + 36);
    t.timeLimit = in.u32(base + 40);
    t.retry1 = in.u8(base + 49);
    t.retry2 = in.u8(base + 50);
    t.tid = in.u8(base + 51);
    t.frameClass = in.u16(base + 52);
    t.furtherWord = in.u16(base + 54);
  }
  return t;
}

}  // namespace

const char* GenerationName(Generation g) {
  switch (g) {
    case Generation::Brisel: return "Brisel";
    case Generation::Tolvar: return "Tolvar";
    case Generation::CalvexA: return "CalvexA";
    case Generation::CalvexB: return "CalvexB";
    case Generation::CalvexC: return "CalvexC";
  }
  return "?";
}

// Lists just the ids that depend on the generation. Any other id is accepted, including ones this
// code does not know, so a true result does not mean that a decoder exists.
bool Accepts(Generation g, uint8_t id) {
  switch (id) {
    case cmd::kLinkQuality:
      return !Brisel(g);
    case cmd::kReserved137:
    case cmd::kReserved138:
    case cmd::kPanRxOn:
    case cmd::kPanRxOnAssoc:
      return IsCalvex(g);
    case cmd::kCoexPriorityTable:
    case cmd::kTxAntennas:
      return IsCalvex(g);
    case cmd::kDbmConfig:
      return !Brisel(g);
    case cmd::kRateScale:
    case cmd::kRxGains:
    case cmd::kReserved255:
      return Brisel(g);
    default:
      return true;
  }
}

// Fixed payload size in bytes, without any variable tail. Zero means that no size is listed for
// this id and generation. A nonzero size does not imply acceptance: kDbmConfig gives 8 for Brisel
// too, although Accepts turns it down there.
uint16_t WireLength(Generation g, uint8_t id) {
  const bool b = Brisel(g), c = IsCalvex(g);
  switch (id) {
    case cmd::kRxOn: return c ? 52 : 44;
    case cmd::kPanRxOn: return c ? 52 : 0;
    case cmd::kRxOnAssoc: return b ? 12 : c ? 24 : 16;
    case cmd::kPanRxOnAssoc: return c ? 24 : 0;
    case cmd::kAddSta: return b ? 64 : c ? 92 : 68;
    case cmd::kTx: return TxLength(g);
    case cmd::kLinkQuality: return b ? 0 : 88;
    case cmd::kRateScale: return b ? 52 : 0;
    case cmd::kChanSwitch: return b ? 64 : c ? 224 : 148;
    case cmd::kMeasure: return b ? 408 : 412;
    case cmd::kPowerVector: return b ? 32 : 36;
    // Made up of 28 leading bytes, the transmit block and 680 channel bytes: 28 + 52 + 680 = 760
    // on Brisel, 28 + 56 + 680 = 764 otherwise.
    case cmd::kScan: return b ? 760 : 764;
    case cmd::kReserved137: return c ? 32 : 0;
    case cmd::kReserved138: return c ? 6160 : 0;
    case cmd::kTxBeacon: return b ? 56 : 60;
    case cmd::kQuietPeriod: return 52;
    case cmd::kApsd: return 28;
    case cmd::kRemoveSta: return 12;
    case cmd::kRxOnTiming: return 20;
    case cmd::kTxAntennas: return 4;
    case cmd::kCardState: return 4;
    case cmd::kStatistics: return 4;
    case cmd::kDbmConfig: return 8;
    case cmd::kBreakpoints: return 8;
    default: return 0;
  }
}

// Also decodes the second context's RXON, which has the same 52-byte size on Calvex. The first 44
// bytes are laid out alike in all generations.
std::optional<RxOn> DecodeRxOn(Generation g, Bytes b) {
  if (b.size() < WireLength(g, cmd::kRxOn)) return std::nullopt;
  In in{b};
  RxOn r;
  r.node = in.mac(0);
  r.bssid = in.mac(8);
  r.second = in.mac(16);
  r.deviceType = in.u8(24);
  r.rxChain = in.u16(26);
  r.ofdmBasic = in.u8(28);
  r.cckBasic = in.u8(29);
  r.aid = in.u16(30);
  r.flags = in.u32(32);
  r.filter = in.u32(36);
  r.channel = in.u16(40);
  r.ht1 = in.u8(42);
  r.ht2 = in.u8(43);
  // The shorter form ends at byte 44, so reading these fields for Brisel or Tolvar could run past
  // the payload.
  if (IsCalvex(g)) {
    r.ht3 = in.u8(44);
    r.acquisition = in.u16(46);
  }
  return r;
}

std::optional<RxOnAssoc> DecodeRxOnAssoc(Generation g, Bytes b) {
  if (b.size() < WireLength(g, cmd::kRxOnAssoc)) return std::nullopt;
  In in{b};
  RxOnAssoc r;
  r.flags = in.u32(0);
  r.filter = in.u32(4);
  r.ofdmBasic = in.u8(8);
  r.cckBasic = in.u8(9);
  // The 12-byte Brisel form has no further fields to read; the rest of the struct keeps its
  // defaults.
  if (Brisel(g)) return r;
  if (g == Generation::Tolvar) {
    r.ht1 = in.u8(10);
    r.ht2 = in.u8(11);
    r.rxChain = in.u16(12);
  } else {
    // Calvex places these two bytes later than Tolvar does, so the offsets cannot be shared.
    r.ht1 = in.u8(12);
    r.ht2 = in.u8(13);
    r.ht3 = in.u8(14);
    r.rxChain = in.u16(16);
    r.acquisition = in.u16(18);
  }
  return r;
}

std::optional<AddSta> DecodeAddSta(Generation g, Bytes b) {
  if (b.size() < WireLength(g, cmd::kAddSta)) return std::nullopt;
  In in{b};
  AddSta s;
  s.mode = in.u8(0);
  s.address = in.mac(4);
  s.station = in.u8(12);
  // Raw copy of bytes 4-47, which overlaps the address and station number decoded above.
  s.bytes4 = in.arr<44>(4);
  if (IsCalvex(g)) {
    // Calvex inserts 24 bytes here, so the later fields sit 24 higher than in the other layout:
    // flags at 72 instead of 48, rate at 82 instead of 58. The names word80 to word86 follow the
    // Calvex offsets.
    s.bytes48 = in.arr<24>(48);
    s.flags = in.u32(72);
    s.flagsMask = in.u32(76);
    s.word80 = in.u16(80);
    s.rate = in.u16(82);
    s.byte84 = in.u8(84);
    s.byte85 = in.u8(85);
    s.word86 = in.u16(86);
    s.bytes88 = in.arr<4>(88);
  } else {
    s.flags = in.u32(48);
    s.flagsMask = in.u32(52);
    s.word80 = in.u16(56);
    s.rate = in.u16(58);
    s.byte84 = in.u8(60);
    s.byte85 = in.u8(61);
    s.word86 = in.u16(62);
  }
  return s;
}

// Bytes beyond the fixed block are ignored.
std::optional<Tx> DecodeTx(Generation g, Bytes b) {
  if (b.size() < TxLength(g)) return std::nullopt;
  return ReadTx(g, In{b}, 0);
}

std::optional<TxBeacon> DecodeTxBeacon(Generation g, Bytes b) {
  const size_t fixed = WireLength(g, cmd::kTxBeacon);
  if (b.size() < fixed) return std::nullopt;
  In in{b};
  TxBeacon t;
  t.tx = ReadTx(g, in, 0);
  const size_t at = TxLength(g);
  t.beaconWord = in.u16(at);
  t.beaconByte = in.u8(at + 2);
  // Everything after the fixed part is the beacon frame; it is empty when the payload has exactly
  // the fixed length.
  t.frame.assign(b.begin() + fixed, b.end());
  return t;
}

std::optional<LinkQuality> DecodeLinkQuality(Generation g, Bytes b) {
  if (Brisel(g) || b.size() < 88) return std::nullopt;
  In in{b};
  LinkQuality q;
  q.station = in.u8(0);
  q.byte1 = in.u8(1);
  q.word2 = in.u16(2);
  q.parameters = in.arr<16>(4);
  // Sixteen words fill bytes 20-83, which leaves the last four bytes for the tail.
  for (size_t i = 0; i < 16; ++i) q.rates[i] = in.u32(20 + 4 * i);
  q.tail = in.arr<4>(84);
  return q;
}

std::optional<RateScale> DecodeRateScale(Generation g, Bytes b) {
  if (!Brisel(g) || b.size() < 52) return std::nullopt;
  In in{b};
  RateScale t;
  t.table = in.u8(0);
  t.reserved = in.arr<3>(1);
  for (size_t i = 0; i < t.entries.size(); ++i) {
    // Entries are four bytes each after a four-byte head, so entry 2 starts at 12.
    const size_t o = 4 + 4 * i;
    t.entries[i] = {in.u16(o), in.u8(o + 2), in.u8(o + 3)};
  }
  return t;
}

std::optional<ChanSwitch> DecodeChanSwitch(Generation g, Bytes b) {
  const size_t fixed = WireLength(g, cmd::kChanSwitch);
  if (b.size() < fixed) return std::nullopt;
  In in{b};
  ChanSwitch c;
  c.band24 = in.u8(0);
  c.radar = in.u8(1);
  c.channel = in.u16(2);
  c.flags = in.u32(4);
  c.filter = in.u32(8);
  c.switchTime = in.u32(12);
  // The table fills the rest of the fixed size: 48 bytes on Brisel, 132 on Tolvar, 208 on Calvex.
  // Anything beyond that is ignored.
  c.powerTable.assign(b.begin() + 16, b.begin() + fixed);
  return c;
}

std::optional<Measure> DecodeMeasure(Generation g, Bytes b) {
  if (b.size() < WireLength(g, cmd::kMeasure)) return std::nullopt;
  In in{b};
  Measure m;
  m.word0 = in.u16(0);
  m.bytes2 = in.arr<4>(2);
  m.word6 = in.u16(6);
  for (size_t i = 0; i < 4; ++i) m.dwords[i] = in.u32(8 + 4 * i);
  m.word24 = in.u16(24);
  m.block28 = in.arr<128>(28);
  // The block before ends at 28 + 128 = 156. The one after moves with the transmit length, to 208
  // on Brisel and 212 otherwise, and ends exactly at the fixed size.
  m.tx = ReadTx(g, in, 156);
  m.block200 = in.arr<200>(156 + TxLength(g));
  return m;
}

std::optional<Scan> DecodeScan(Generation g, Bytes b) {
  const size_t fixed = WireLength(g, cmd::kScan);
  if (b.size() < fixed) return std::nullopt;
  In in{b};
  Scan s;
  s.firstWord = in.u16(0);
  s.scanByte = in.u8(3);
  for (size_t i = 0; i < 3; ++i) s.words[i] = in.u16(4 + 2 * i);
  s.rxChain = in.u16(10);
  s.dwords[0] = in.u32(12);
  s.dwords[1] = in.u32(16);
  s.parameters = in.arr<8>(20);
  s.probe = ReadTx(g, in, 28);
  s.channels = in.arr<680>(28 + TxLength(g));
  // Keeps whatever follows the fixed part, possibly nothing.
  s.appended.assign(b.begin() + fixed, b.end());
  return s;
}

std::optional<QuietPeriods> DecodeQuietPeriods(Bytes b) {
  if (b.size() < 52) return std::nullopt;
  In in{b};
  QuietPeriods q;
  q.count = in.u32(0);
  // All three periods are read whatever count says, and count itself is not limited to 3, so
  // callers must bound it before using it as an index limit.
  for (size_t i = 0; i < 3; ++i) {
    const size_t o = 4 + 16 * i;
    q.periods[i] = {in.u32(o), in.u32(o + 4), in.u32(o + 8), in.u32(o + 12)};
  }
  return q;
}

std::optional<Apsd> DecodeApsd(Bytes b) {
  if (b.size() < 28) return std::nullopt;
  In in{b};
  Apsd a;
  for (size_t i = 0; i < 7; ++i) a.words[i] = in.u32(4 * i);
  return a;
}

std::optional<Mac> DecodeRemoveSta(Bytes b) {
  if (b.size() < 12) return std::nullopt;
  // The address takes bytes 4-9, within the 12 just checked.
  return In{b}.mac(4);
}

// ---- Encoders ------------------------------------------------------------------------------

namespace {

// Leading part of a transmit result; `entries` status entries are written from the
// entry offset, followed by the closing word when `closing` is set.
std::vector<uint8_t> TxResult(Generation g, const TxResponse& r, size_t entries, bool closing) {
  // Brisel has a fixed 12-byte result with a single status, so entries and closing have no effect.
  // Only the low byte of the rate is sent, but media goes out in full.
  if (Brisel(g)) {
    std::vector<uint8_t> v(12, 0);
    Put16(v, 0, r.retryWord);
    v[2] = r.responseByte;
    v[3] = static_cast<uint8_t>(r.rate);
    Put32(v, 4, r.media);
    Put32(v, 8, r.statuses.empty() ? 0 : r.statuses[0]);
    return v;
  }
  const bool c = IsCalvex(g);
  const size_t lead = c ? 32 : 20;
  // Zero-filled, so bytes not written below go out as zero. For Calvex with three entries and a
  // closing word this gives 32 + 12 + 2 = 46 bytes.
  std::vector<uint8_t> v(lead + 4 * entries + (closing ? 2 : 0), 0);
  v[0] = r.frameCount;
  v[1] = r.responseByte;
  Put16(v, 2, r.retryWord);
  Put32(v, 4, r.rate);
  // Only the low 16 bits of media fit in this layout.
  Put16(v, 8, static_cast<uint16_t>(r.media));
  if (c) {
    v[10] = r.calvexByte;
    Put24(v, 11, r.value24[0]);
    Put24(v, 14, r.value24[1]);
    Put24(v, 17, r.value24[2]);
    Put32(v, 20, r.calvexDword);
    Put16(v, 24, r.calvexWord);
    Put16(v, 26, r.secondCalvexWord);
    v[28] = r.byte28;
    v[29] = r.byte29;
    Put16(v, 30, r.extendedWord);
  } else {
    Put24(v, 12, r.value24[0]);
    Put24(v, 15, r.value24[1]);
  }
  // Missing statuses are sent as zero and surplus ones are left out, so the length depends on
  // entries alone.
  for (size_t i = 0; i < entries; ++i) Put32(v, lead + 4 * i, i < r.statuses.size() ? r.statuses[i] : 0);
  if (closing) Put16(v, lead + 4 * entries, r.closingWord);
  return v;
}

}  // namespace

std::vector<uint8_t> EncodeTxResponse(Generation g, const TxResponse& r) {
  // A frame count of zero still yields one status entry but no closing word.
  return TxResult(g, r, std::max<size_t>(r.frameCount, 1), r.frameCount != 0);
}

std::vector<uint8_t> EncodeBeaconStatus(Generation g, const BeaconStatusNtf& n) {
  std::vector<uint8_t> v = TxResult(g, n.result, 1, false);
  // The beacon fields follow directly after the one-entry result, so their offset varies: 12 on
  // Brisel, 24 on Tolvar, 36 on Calvex.
  const size_t at = v.size();
  v.resize(at + 12, 0);
  Put32(v, at, static_cast<uint32_t>(n.timestamp));
  Put32(v, at + 4, static_cast<uint32_t>(n.timestamp >> 32));
  Put32(v, at + 8, n.state);
  return v;
}

std::vector<uint8_t> EncodeRxFrame(const RxHeader& header, Bytes phy, Bytes frame, uint32_t status) {
  std::vector<uint8_t> v(header.bytes.begin(), header.bytes.end());
  // The two lengths are patched into the copied header, overriding what the caller had there. They
  // are one and two bytes wide, so phy must stay below 256 bytes and frame below 65536.
  v[1] = static_cast<uint8_t>(phy.size());
  Put16(v, 56, static_cast<uint16_t>(frame.size()));
  v.insert(v.end(), phy.begin(), phy.end());
  v.insert(v.end(), frame.begin(), frame.end());
  const size_t at = v.size();
  v.resize(at + 4);
  // The status follows the frame directly, with no alignment padding, so a reader finds it from
  // the two lengths.
  Put32(v, at, status);
  return v;
}

std::vector<uint8_t> EncodeRxPhy(const RxHeader& header, Bytes phy) {
  std::vector<uint8_t> v(header.bytes.begin(), header.bytes.end());
  // The length goes into byte 0 here, not byte 1 as in EncodeRxFrame.
  v[0] = static_cast<uint8_t>(phy.size());
  v.insert(v.end(), phy.begin(), phy.end());
  return v;
}

}  // namespace sim::ucode
