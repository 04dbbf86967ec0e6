/*
 * Tests decoded commands field by field and appends one string per broken rule, so a single bad
 * command can yield several. The transmit check first reads the frame's own header into a small
 * record, compares the command's flags, TID, station and key with it, and then applies the rate
 * rules of the generation, which depend on the band and width flags of the RXON in force. No state
 * is kept between calls, so a result depends on the arguments alone.
 */
#include "sim/ucode/hcmd_rules.h"

#include <bit>

namespace sim::ucode {
namespace {

// n must stay within 0 to 31, since a wider shift of a 32-bit value is undefined.
bool Bit(uint32_t v, int n) { return ((v >> n) & 1) != 0; }
// The lowest bit of the first octet marks a group address, so an all-zero address passes as an
// individual one.
bool Group(const Mac& m) { return (m[0] & 1) != 0; }

// An 802.11a SIGNAL RATE code: high nibble 0, odd.
bool Ofdm(uint32_t code) { return code < 16 && (code % 2) == 1; }
// Codes count 100 kbit/s, so 55 is 5.5 Mbit/s. The only odd one lies above 15, so no code is both
// CCK and OFDM.
bool Cck(uint32_t code) { return code == 10 || code == 20 || code == 55 || code == 110; }

struct Frame {
  int type = 0, subtype = 0;
  bool toDs = false, fromDs = false, moreFrag = false, group = false, qosData = false;
  int tid = 0, ackPolicy = 0;
};

// Reads h[0] to h[4] unchecked; TxViolations calls it only once 24 bytes are assured. Without a
// readable QoS control field, TID and acknowledgement policy stay 0, and the later checks compare
// against that.
Frame ParseFrame(Bytes h) {
  Frame f;
  const uint16_t fc = static_cast<uint16_t>(h[0] | (h[1] << 8));
  f.type = (fc >> 2) & 3;
  f.subtype = (fc >> 4) & 15;
  f.toDs = Bit(fc, 8);
  f.fromDs = Bit(fc, 9);
  f.moreFrag = Bit(fc, 10);
  f.group = (h[4] & 1) != 0;
  // Bit 3 is the high type bit and bit 7 the high subtype bit. Data subtypes 8 to 15 match, while
  // a block-ack request (type 1, subtype 8) does not because its bit 3 is clear.
  f.qosData = Bit(fc, 3) && Bit(fc, 7);
  if (f.qosData && h.size() >= 26) {
    const uint16_t qc = static_cast<uint16_t>(h[24] | (h[25] << 8));
    f.tid = qc & 15;
    f.ackPolicy = (qc >> 5) & 3;
  }
  return f;
}

// Little-endian word i of the key. A word beyond the key's end reads as 0, so a 16-byte key gives
// 0 for words 4 and 5.
uint32_t KeyWord(const Tx& t, size_t i) {
  const size_t o = 4 * i;
  if (o + 4 > t.key.size()) return 0;
  return t.key[o] | (t.key[o + 1] << 8) | (t.key[o + 2] << 16) | (static_cast<uint32_t>(t.key[o + 3]) << 24);
}

// Bits 0-7 hold the rate code or MCS, bit 8 marks HT, bit 9 CCK, and bits 14 and 15 select the
// antennas. For example 0x400D is OFDM code 13 on one antenna and passes, as does 0xC108, MCS 8 on
// both.
void TolvarRate(uint32_t rate, uint32_t rxOnFlags, Violations& v) {
  const uint32_t code = rate & 0xFF;
  const bool ht = Bit(rate, 8), cck = Bit(rate, 9);
  const bool a = Bit(rate, 14), b = Bit(rate, 15);
  const bool w11 = Bit(rate, 11), w12 = Bit(rate, 12);
  if (!Bit(rxOnFlags, 0) && ((!ht && !Ofdm(code)) || cck)) v.push_back("rate: 5 GHz needs HT or OFDM");
  if (cck && (Ofdm(code) || !Cck(code) || ht || w11 || w12)) v.push_back("rate: bad CCK word");
  // Either of RXON flag bits 25 and 26 is enough to permit a width bit in the rate word.
  if (!cck && (w11 || w12) && (rxOnFlags & 0x06000000) == 0) v.push_back("rate: width not permitted");
  if (ht) {
    // Bit 3 tells MCS 8-15 from 0-7. MCS 32 has it clear and so falls under the one-stream rules.
    const bool dual = (code & 8) != 0;
    if (code >= 16 && code != 32) v.push_back("rate: MCS unsupported");
    if (w11 && w12) v.push_back("rate: width field 3");
    if (dual && !(a && b)) v.push_back("rate: two streams need A and B");
    if (!dual && a && b) v.push_back("rate: one stream on two antennas");
    if (!dual && Bit(rate, 10) && Bit(rate, 13)) v.push_back("rate: greenfield with short GI");
    if (!a && !b) v.push_back("rate: no antenna");
  }
  if (!ht && !cck && (!Ofdm(code) || w11)) v.push_back("rate: bad OFDM word");
  if (!ht && a == b) v.push_back("rate: legacy needs one of A, B");
}

void CalvexRate(uint32_t rate, uint32_t rxOnFlags, Violations& v) {
  const uint32_t code = rate & 0xFF;
  const bool ht = Bit(rate, 8), cck = Bit(rate, 9);
  // Calvex has a third antenna bit, so the rules count antennas instead of naming them: CCK takes
  // one or two, legacy OFDM exactly one.
  const int antennas = std::popcount((rate >> 14) & 7u);
  const bool w11 = Bit(rate, 11), w12 = Bit(rate, 12);
  if (!Bit(rxOnFlags, 0) && cck) v.push_back("rate: CCK on 5 GHz");
  if (cck && (Ofdm(code) || !Cck(code) || ht || w11 || w12 || antennas == 3)) v.push_back("rate: bad CCK word");
  if (!cck && (w11 || w12) && (rxOnFlags & 0x06000000) == 0) v.push_back("rate: width not permitted");
  if (ht) {
    const int nss = SpatialStreams(static_cast<int>(code));
    if (code > 52) v.push_back("rate: MCS unsupported");
    if (w11 && w12) v.push_back("rate: width field 3");
    if (nss == 1 && (antennas != 1 || (Bit(rate, 10) && Bit(rate, 13)))) v.push_back("rate: single stream");
    if (nss >= 2 && antennas < 2) v.push_back("rate: MIMO needs two antennas");
  }
  if (!ht && !cck && (!Ofdm(code) || w11 || antennas >= 2)) v.push_back("rate: bad OFDM word");
  if (antennas == 0) v.push_back("rate: no antenna");
}

}  // namespace

// Up to MCS 31 every eight indices add a stream, so 15 gives 15 / 8 + 1 = 2. MCS 32 is a
// single-stream special case, and the unequal-modulation indices above it need explicit ranges.
// Negative values also give 0.
int SpatialStreams(int mcs) {
  if (mcs < 0) return 0;
  if (mcs < 32) return mcs / 8 + 1;
  if (mcs == 32) return 1;
  if (mcs <= 38) return 2;
  if (mcs <= 52) return 3;
  if (mcs <= 76) return 4;
  return 0;
}

Violations RxOnViolations(Generation g, const RxOn& r) {
  Violations v;
  if (Group(r.node) || Group(r.bssid) || Group(r.second)) v.push_back("group address");
  const bool band24 = Bit(r.flags, 0);
  // Channels 7 to 14 are valid in both ranges, so the band flag alone decides which rule applies.
  const bool channelOk = band24 ? (r.channel >= 1 && r.channel <= 14) : (r.channel >= 7 && r.channel <= 252);
  if (!channelOk) v.push_back("channel");
  if (r.aid > 2007) v.push_back("association id");
  // Brisel has flag rules of its own and returns before the receive-chain word is looked at.
  if (g == Generation::Brisel) {
    const uint32_t f = r.flags;
    if (Bit(f, 1) && Bit(f, 2)) v.push_back("flags 1 and 2");
    if (Bit(f, 3) && !Bit(f, 2)) v.push_back("flag 3 without 2");
    if (!band24 && (Bit(f, 1) || !Bit(f, 4))) v.push_back("5 GHz flags");
    if (!Bit(r.ofdmBasic, 0) && !Bit(r.cckBasic, 0)) v.push_back("basic rates");
    if (Bit(f, 1) && Bit(f, 4)) v.push_back("flags 1 and 4");
    if (Bit(f, 7) && !Bit(f, 8) && !Bit(f, 9)) v.push_back("fixed antenna without antenna");
    return v;
  }
  // Brisel is content with either lowest basic rate; here 2.4 GHz needs both the OFDM and the CCK
  // one, and 5 GHz the OFDM one.
  if (band24 ? (!Bit(r.ofdmBasic, 0) || !Bit(r.cckBasic, 0)) : !Bit(r.ofdmBasic, 0)) v.push_back("basic rates");
  const uint32_t w = r.rxChain;
  const uint32_t valid = (w >> 1) & 7, single = (w >> 4) & 7, mimo = (w >> 7) & 7;
  if (valid == 0) v.push_back("no receive chain");
  // Bit 0 selects explicit chain masks, which must nest: single within mimo within valid. 0x0197
  // passes with valid 3, single 1 and mimo 3.
  if (Bit(w, 0)) {
    if (single == 0 || (single & ~mimo) != 0 || (mimo & ~valid) != 0) v.push_back("explicit chains");
  } else {
    // Without explicit masks the word carries two counts, the first at least 1 and no larger than
    // the second. 0x2406 passes with n = 1 and m = 2.
    const uint32_t n = (w >> 10) & 3, m = (w >> 12) & 3;
    if (n == 0 || n > m) v.push_back("chain counts");
  }
  return v;
}

Violations TxViolations(Generation g, const RxOn& inForce, const Tx& t, Bytes header) {
  Violations v;
  if (header.size() < 24) {
    v.push_back("no frame header");
    return v;
  }
  const Frame f = ParseFrame(header);
  if (f.qosData && header.size() < 26) v.push_back("no QoS control");
  const uint32_t fl = t.flags;
  // Common rules.
  if (Bit(fl, 1) && Bit(fl, 2)) v.push_back("RTS and CTS-to-self");
  // The acknowledgement flag must agree with the frame both ways: set only for an individual
  // address with policy 0, and clear only for a group address or another policy.
  if (Bit(fl, 3) ? (f.group || f.ackPolicy != 0) : (!f.group && f.ackPolicy == 0)) v.push_back("acknowledgement");
  if (Bit(fl, 6) && !(f.type == 1 && f.subtype == 8)) v.push_back("block-ack request flag");
  if (f.toDs && f.fromDs) v.push_back("ToDS and FromDS");
  if (f.toDs && !f.fromDs && t.station != 0) v.push_back("ToDS station");
  // A frame without QoS control parses as TID 0, so the low four bits must then be 0. The upper
  // four are ignored.
  if ((t.tid & 15) != f.tid) v.push_back("TID");
  const int cipher = t.security & 7;
  const bool longKey = Bit(t.security, 3);
  const uint32_t k0 = KeyWord(t, 0), k1 = KeyWord(t, 1), k2 = KeyWord(t, 2), k3 = KeyWord(t, 3);
  const bool anyKey = (k0 | k1 | k2 | k3) != 0;
  // Key bytes must be present exactly when a cipher is chosen; only the first 16 bytes count here.
  if (cipher == 0 ? anyKey : !anyKey) v.push_back("key material");
  // A cipher 1 key starts at byte 3, so the low three bytes of k0 must be 0. The short form ends
  // at byte 7, five key bytes in all, and so k2 and k3 must be 0 too.
  if (cipher == 1 && ((k0 & 0xFFFFFF) != 0 || (!longKey && (k2 != 0 || k3 != 0)))) v.push_back("cipher 1 key");
  if (cipher == 4 || cipher == 6 || cipher == 7) v.push_back("cipher kind");

  if (g == Generation::Brisel) {
    const uint32_t rate = t.rate & 0xFF;
    if (!Bit(inForce.flags, 0) && !Ofdm(rate)) v.push_back("rate: 5 GHz needs OFDM");
    if (Bit(inForce.flags, 0) && Bit(inForce.flags, 1) && Ofdm(rate)) v.push_back("rate: OFDM on CCK-only");
    if (!Ofdm(rate) && !Cck(rate)) v.push_back("rate code");
    if (f.ackPolicy != 3) {
      if (f.moreFrag && (t.nextFragmentLength == 0 || !Bit(fl, 14))) v.push_back("more fragments");
      if (!f.moreFrag && Bit(fl, 14)) v.push_back("more fragments");
    }
    // Bytes 16-23 of the longer Brisel key must be filled for cipher 3 on an unfragmented frame,
    // and must be 0 in every other case.
    const uint32_t k4 = KeyWord(t, 4), k5 = KeyWord(t, 5);
    if (cipher == 3 && !f.moreFrag ? (k4 == 0 && k5 == 0) : (k4 != 0 || k5 != 0)) v.push_back("key tail");
    return v;
  }

  if (Bit(fl, 20) != f.qosData) v.push_back("QoS flag");
  // Flag 19 is accepted only on a data frame with the acknowledgement flag and an even cipher
  // number, and with an HT rate word unless flag 4 is set.
  if (Bit(fl, 19) && ((!Bit(fl, 4) && !Bit(t.rate, 8)) || Bit(t.security, 0) || !Bit(fl, 3) || f.type != 2)) {
    v.push_back("HT-needed flag");
  }
  if (t.frameClass >= 7) v.push_back("frame class");
  // With flag 4 set, the command's own rate word is not checked.
  if (!Bit(fl, 4)) {
    if (g == Generation::Tolvar) {
      TolvarRate(t.rate, inForce.flags, v);
    } else {
      CalvexRate(t.rate, inForce.flags, v);
    }
  }
  if (IsCalvex(g) && f.moreFrag != Bit(fl, 14)) v.push_back("more fragments");
  return v;
}

Violations LinkQualityViolations(Generation g, const LinkQuality& q) {
  Violations v;
  if (!IsCalvex(g)) return v;
  for (size_t i = 0; i < q.rates.size(); ++i) {
    const uint32_t r = q.rates[i];
    // A legacy word needs exactly one antenna, so an all-zero entry is reported. An HT word needs
    // its streams plus the count in bits 17-18: 0x3C109 is MCS 9 with one extra, 2 + 1 = 3, and
    // has three antenna bits set.
    int needed = 1;
    if (Bit(r, 8)) {
      const int mcs = r & 0xFF;
      const int n = SpatialStreams(mcs);
      const int e = (r >> 17) & 3;
      if ((mcs == 32 && !Bit(r, 11)) || (n == 1 && Bit(r, 10) && Bit(r, 13)) || e > 2 || (e == 2 && n != 2) ||
          mcs > 76) {
        v.push_back("link quality: HT word " + std::to_string(i));
      }
      needed = n + e;
    }
    if (needed > 3 || std::popcount((r >> 14) & 7u) != needed) v.push_back("link quality: antennas " + std::to_string(i));
  }
  return v;
}

// An entry may name itself as its fall-back. Attempt counts and reserved bytes are not checked.
Violations RateScaleViolations(const RateScale& t) {
  Violations v;
  if (t.table > 1) v.push_back("rate scale: table " + std::to_string(t.table));
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (t.entries[i].rate != kLegacyRateCodes[i]) v.push_back("rate scale: rate of entry " + std::to_string(i));
    if (t.entries[i].next >= t.entries.size()) v.push_back("rate scale: next of entry " + std::to_string(i));
  }
  return v;
}

}  // namespace sim::ucode
