// Checkers: the combinations that the microcode would mishandle. Every rule is evaluated
// (so that each broken one leaves its trace); any broken rule refuses the command with
// 0xC0010015. A checker never repairs a command.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_wire.h"

namespace {

// Judges finished wire commands by reading fields at fixed byte offsets and testing them against
// rules for each generation. The table checkers at the end adapt the public checkers to the
// command table's signature; transmit checks additionally need the current RXON and the frame's
// 802.11 header, which arrive through the check argument. Readers first bring the differing
// layouts into common field structures, so that rules can be shared. Rules set a flag and carry
// on, and the flag becomes the status at the end. The mode word here is the only state kept
// between calls, and it affects the Calvex link-quality check alone.
ULONG g_QJDModeEnabled = 0;

// The wider readers assemble little-endian values from single bytes, so a field may sit at any
// alignment: bytes 0x34, 0x12 read as 0x1234.
ULONG Rd8(const void* p, ULONG offset) { return static_cast<const UCHAR*>(p)[offset]; }
ULONG Rd16(const void* p, ULONG offset) { return Rd8(p, offset) | (Rd8(p, offset + 1) << 8); }
ULONG Rd32(const void* p, ULONG offset) { return Rd16(p, offset) | (Rd16(p, offset + 2) << 16); }

// OFDM codes are odd and fit in the low nibble: 13 qualifies, while 55 (0x37) is odd but has a
// high nibble and does not.
bool IsOfdmCode(ULONG code) { return (code & 0xF0) == 0 && (code & 1) != 0; }
// The four CCK rates in units of 100 kbit/s, from 1 to 11 Mbit/s.
bool IsCckCode(ULONG code) { return code == 10 || code == 20 || code == 55 || code == 110; }
ULONG BitCount(ULONG v) { return static_cast<ULONG>(__builtin_popcount(v)); }

// ---- RXON ------------------------------------------------------------------------------------
struct RxOnFields {
  // With bit 0 set the word holds chain masks, otherwise it holds chain counts;
  // CheckRxOnTolvarCalvex takes both forms apart.
  ULONG chainWord;
  ULONG ofdmBasic;
  ULONG cckBasic;
  ULONG associationId;
  ULONG flags;
  ULONG channel;
  // True if at least one of the three addresses is a group address, which all RXON checkers
  // refuse.
  bool groupAddress;
};

// Reads up to byte 41, so the command must be at least 42 bytes long. All three generations have
// these fields at the same offsets.
RxOnFields ReadRxOn(const void* rxOn) {
  RxOnFields f;
  // The lowest bit of an address's first octet marks a group address. The three addresses start at
  // bytes 0, 8 and 16.
  f.groupAddress = (Rd8(rxOn, 0) & 1) != 0 || (Rd8(rxOn, 8) & 1) != 0 || (Rd8(rxOn, 16) & 1) != 0;
  f.chainWord = Rd16(rxOn, 26);
  f.ofdmBasic = Rd8(rxOn, 28);
  f.cckBasic = Rd8(rxOn, 29);
  f.associationId = Rd16(rxOn, 30);
  f.flags = Rd32(rxOn, 32);
  f.channel = Rd16(rxOn, 40);
  return f;
}

// Highest association id that 802.11 allows. The checkers compare only against this upper end, so
// 0 passes.
constexpr ULONG kMaxAssociationId = 2007;

// Tolvar and Calvex share these rules.
NDIS_STATUS CheckRxOnTolvarCalvex(const void* rxOn, const char* checker) {
  if (rxOn == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const RxOnFields f = ReadRxOn(rxOn);
  bool bad = false;
  if (f.groupAddress) bad = true;
  if ((f.flags & kRxOnFlagBand24) != 0) {
    if (f.channel < 1 || f.channel > 14) {
      // The name is passed in so that the trace tells which public checker called this shared
      // function.
      dbgLogBreadcrumb(checker, __LINE__);
      bad = true;
    }
    // In the 2.4 GHz band the lowest bit of both basic-rate sets is required; on other channels
    // only the OFDM one is.
    if ((f.ofdmBasic & 1) == 0 || (f.cckBasic & 1) == 0) bad = true;
  } else {
    if (f.channel < 7 || f.channel > 252) {
      dbgLogBreadcrumb(checker, __LINE__);
      bad = true;
    }
    if ((f.ofdmBasic & 1) == 0) bad = true;
  }
  if (f.associationId > kMaxAssociationId) bad = true;
  const ULONG w = f.chainWord;
  // Bits 1 to 3 are the chains that may receive; at least one is needed in either form of the
  // word.
  const ULONG mayReceive = (w >> 1) & 7;
  if (mayReceive == 0) bad = true;
  if ((w & 1) != 0) {
    // The masks must nest: single-stream chains within the MIMO chains, and those within the
    // receiving ones. 0x197 gives receive 3, single 1, MIMO 3 and passes; with receive 1 it would
    // fail.
    const ULONG single = (w >> 4) & 7;
    const ULONG mimo = (w >> 7) & 7;
    if (single == 0 || (single & ~mimo) != 0 || (mimo & ~mayReceive) != 0) bad = true;
  } else {
    // Without explicit masks, bits 10 to 11 and 12 to 13 hold chain counts. 0x2406 means receive
    // mask 3, count 1 and MIMO count 2, which passes.
    const ULONG count = (w >> 10) & 3;
    const ULONG mimoCount = (w >> 12) & 3;
    if (count == 0 || count > mimoCount) bad = true;
  }
  return bad ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
}

// ---- Transmit ----------------------------------------------------------------------------------
struct HeaderFields {
  bool dataFrame;
  bool qosData;
  bool blockAckRequest;
  bool toDs;
  bool fromDs;
  bool moreFragments;
  bool groupAddress;
  ULONG tid;
  ULONG ackPolicy;
};

// Needs the first five header bytes, and 26 bytes when the QoS bits are set.
HeaderFields ReadHeader(const UCHAR* h) {
  HeaderFields f;
  const ULONG fc = h[0] | (static_cast<ULONG>(h[1]) << 8);
  const ULONG type = (fc >> 2) & 3;
  const ULONG subtype = (fc >> 4) & 0xF;
  f.dataFrame = type == 2;
  // Frame control 0x0088 is QoS data: type 2, subtype 8. A block-ack request, 0x0084, has the same
  // subtype but lacks bit 3 and so is not taken for one.
  f.qosData = (fc & 0x88) == 0x88;
  f.blockAckRequest = type == 1 && subtype == 8;
  f.toDs = (fc & 0x100) != 0;
  f.fromDs = (fc & 0x200) != 0;
  f.moreFragments = (fc & 0x400) != 0;
  f.groupAddress = (h[4] & 1) != 0;
  if (f.qosData) {
    // Offset 24 is where the QoS control follows a three-address header. Frames with both DS bits
    // carry a fourth address before it, and the common rules refuse those. A value of 0x0065 means
    // TID 5 and ack policy 3.
    const ULONG qos = h[24] | (static_cast<ULONG>(h[25]) << 8);
    f.tid = qos & 0xF;
    f.ackPolicy = (qos >> 5) & 3;
  } else {
    // Frames without QoS count as TID 0 with normal acknowledgement, so the later rules need no
    // special case for them.
    f.tid = 0;
    f.ackPolicy = 0;
  }
  return f;
}

// The common form of both transmit layouts, which lets one set of rules serve all generations.
struct TxFields {
  ULONG flags;
  ULONG station;
  ULONG tid;
  ULONG security;
  ULONG key[4];
};

// The initialiser follows the member order of TxFields, not the byte order of the command; keep
// the two in step when a member is added.
TxFields ReadBriselTx(const void* tx) {
  return {Rd32(tx, 4), Rd8(tx, 9), Rd8(tx, 10), Rd8(tx, 11),
          {Rd32(tx, 12), Rd32(tx, 16), Rd32(tx, 20), Rd32(tx, 24)}};
}

TxFields ReadTolvarTx(const void* tx) {
  return {Rd32(tx, 4), Rd8(tx, 16), Rd8(tx, 51), Rd8(tx, 17),
          {Rd32(tx, 20), Rd32(tx, 24), Rd32(tx, 28), Rd32(tx, 32)}};
}

// Rules that hold for all generations. They depend on the transmit fields and the header only, not
// on the RXON or the rate.
bool BreaksCommonTxRules(const TxFields& t, const HeaderFields& h) {
  bool bad = false;
  if ((t.flags & kTxFlagRtsCts) != 0 && (t.flags & kTxFlagCtsToSelf) != 0) bad = true;
  // The ack flag must match what the header asks for: set for a single receiver with policy 0,
  // clear for a group address or another policy.
  if ((t.flags & kTxFlagAck) != 0) {
    if (h.groupAddress || h.ackPolicy != 0) bad = true;
  } else if (!h.groupAddress && h.ackPolicy == 0) {
    bad = true;
  }
  if ((t.flags & kTxFlagBlockAckRequest) != 0 && !h.blockAckRequest) bad = true;
  if (h.toDs && h.fromDs) bad = true;
  // A frame to the distribution system goes to the access point, whose station slot is 0.
  if (h.toDs && !h.fromDs && t.station != 0) bad = true;
  // A block-ack request names its TID in its control field, which the header does not hold.
  if (!h.blockAckRequest && (t.tid & 0xF) != h.tid) bad = true;
  // The low three bits select the cipher and bit 3 marks a long key. Key material has to be
  // present exactly when a cipher is selected.
  const ULONG cipher = t.security & 7;
  const bool longKey = (t.security & 8) != 0;
  const bool anyKey = (t.key[0] | t.key[1] | t.key[2] | t.key[3]) != 0;
  if (cipher == 0 && anyKey) bad = true;
  if (cipher != 0 && !anyKey) bad = true;
  if (cipher == 1) {
    // For this cipher the first three key bytes stay zero and the key starts at byte 3. A short
    // key may then use bytes 3 to 7; only a long one may reach into the last two words.
    if ((t.key[0] & 0xFFFFFF) != 0) bad = true;
    if (!longKey && (t.key[2] != 0 || t.key[3] != 0)) bad = true;
  }
  // Leaves 0, 1, 2, 3 and 5 as accepted values.
  if (cipher == 4 || cipher == 6 || cipher == 7) bad = true;
  return bad;
}

// Rules that need the Tolvar layout, which Calvex shares. The QoS flag must equal the header's QoS
// state in both directions.
bool BreaksTolvarCalvexTxRules(const void* tx, const TxFields& t, const HeaderFields& h) {
  bool bad = false;
  const bool qosFlag = (t.flags & kTxFlagQos) != 0;
  if (qosFlag != h.qosData) bad = true;
  if ((t.flags & kTxFlagHtNeeded) != 0) {
    const ULONG rate = Rd32(tx, 12);
    // The HT rate bit is demanded only if rate checking is on. Bit 0 of the security byte excludes
    // ciphers 1, 3 and 5; the frame must also be acknowledged data.
    if (((t.flags & kTxFlagRateUnchecked) == 0 && (rate & kRateHt) == 0) || (t.security & 1) != 0 ||
        (t.flags & kTxFlagAck) == 0 || !h.dataFrame) {
      bad = true;
    }
  }
  if (Rd16(tx, 52) >= 7) bad = true;
  return bad;
}

// Takes the rate word after packing, when the CCK bit is already in place. Code 10 with the CCK
// bit and antenna A alone passes in the 2.4 GHz band.
bool BreaksTolvarRateRules(ULONG rate, ULONG rxOnFlags) {
  const ULONG code = rate & kRateCodeMask;
  const bool ht = (rate & kRateHt) != 0;
  const bool cck = (rate & kRateCck) != 0;
  const bool a = (rate & kRateAntennaA) != 0;
  const bool b = (rate & kRateAntennaB) != 0;
  const bool width = (rate & (kRateWidthLow | kRateWidthHigh)) != 0;
  bool bad = false;
  // Outside the 2.4 GHz band only HT and OFDM codes are allowed.
  if ((rxOnFlags & kRxOnFlagBand24) == 0 && ((!ht && !IsOfdmCode(code)) || cck)) bad = true;
  if (cck && (IsOfdmCode(code) || !IsCckCode(code) || (rate & (kRateHt | kRateWidthLow | kRateWidthHigh)) != 0)) {
    bad = true;
  }
  if (!cck && width && (rxOnFlags & kRxOnFlagWidthMask) == 0) bad = true;
  if (ht) {
    // Bit 3 of the code separates MCS 8 to 15, with two streams, from 0 to 7. MCS 32 has this bit
    // clear and counts as one stream.
    const bool twoStreams = (code & 8) != 0;
    if (code >= 16 && code != 32) bad = true;
    if ((rate & kRateWidthLow) != 0 && (rate & kRateWidthHigh) != 0) bad = true;
    // Two streams need both antennas; one stream needs exactly one, which this rule and the ones
    // below enforce together.
    if (twoStreams && !(a && b)) bad = true;
    if (!twoStreams && a && b) bad = true;
    if (!twoStreams && (rate & kRateGreenfield) != 0 && (rate & kRateShortGi) != 0) bad = true;
    if (!a && !b) bad = true;
  }
  if (!ht && !cck && (!IsOfdmCode(code) || (rate & kRateWidthLow) != 0)) bad = true;
  // Equal values mean none or both; a rate without HT must name exactly one antenna.
  if (!ht && a == b) bad = true;
  return bad;
}

// Differs from the Tolvar rules mainly in counting antennas: this generation has three antenna
// bits, so comparing two of them is not enough.
bool BreaksCalvexRateRules(ULONG rate, ULONG rxOnFlags) {
  const ULONG code = rate & kRateCodeMask;
  const bool ht = (rate & kRateHt) != 0;
  const bool cck = (rate & kRateCck) != 0;
  const ULONG antennas = BitCount((rate >> kRateAntennaShift) & 7);
  const bool width = (rate & (kRateWidthLow | kRateWidthHigh)) != 0;
  bool bad = false;
  if ((rxOnFlags & kRxOnFlagBand24) == 0 && cck) bad = true;
  // CCK may use one or two antennas here, but not three.
  if (cck && (IsOfdmCode(code) || !IsCckCode(code) || (rate & (kRateHt | kRateWidthLow | kRateWidthHigh)) != 0 ||
              antennas == 3)) {
    bad = true;
  }
  if (!cck && width && (rxOnFlags & kRxOnFlagWidthMask) == 0) bad = true;
  if (ht) {
    const ULONG nss = mhiffNss(code);
    if (code > 52) bad = true;
    if ((rate & kRateWidthLow) != 0 && (rate & kRateWidthHigh) != 0) bad = true;
    // A single HT stream takes exactly one antenna and may not combine greenfield with the short
    // guard interval.
    if (nss == 1 && (antennas != 1 || ((rate & kRateGreenfield) != 0 && (rate & kRateShortGi) != 0))) bad = true;
    if (nss >= 2 && antennas < 2) bad = true;
  }
  if (!ht && !cck && (!IsOfdmCode(code) || (rate & kRateWidthLow) != 0 || antennas >= 2)) bad = true;
  if (antennas == 0) bad = true;
  return bad;
}

// The Brisel command has a plain rate byte, so the modulation follows from the code, without HT or
// CCK bits.
bool BreaksBriselRules(const void* tx, const TxFields& t, const HeaderFields& h, ULONG rxOnFlags) {
  const ULONG rate = Rd8(tx, 8);
  bool bad = false;
  if ((rxOnFlags & kRxOnFlagBand24) == 0 && !IsOfdmCode(rate)) bad = true;
  // In the 2.4 GHz band, bit 1 of the RXON flags rules out OFDM codes.
  if ((rxOnFlags & kRxOnFlagBand24) != 0 && (rxOnFlags & 2) != 0 && IsOfdmCode(rate)) bad = true;
  if (!IsOfdmCode(rate) && !IsCckCode(rate)) bad = true;
  const bool moreFlag = (t.flags & kTxFlagMoreFragments) != 0;
  if (h.ackPolicy != 3) {
    // Header and command must agree about further fragments, and an announced one needs a length
    // other than 0 at byte 2. Ack policy 3 skips these rules.
    if (h.moreFragments && (Rd16(tx, 2) == 0 || !moreFlag)) bad = true;
    if (!h.moreFragments && moreFlag) bad = true;
  }
  const ULONG tail0 = Rd32(tx, 28);
  const ULONG tail1 = Rd32(tx, 32);
  // With cipher 3 the two words at bytes 28 and 32 must not both be zero when no fragment follows;
  // in all other cases both must be zero.
  if ((t.security & 7) == 3 && !h.moreFragments) {
    if (tail0 == 0 && tail1 == 0) bad = true;
  } else if (tail0 != 0 || tail1 != 0) {
    bad = true;
  }
  return bad;
}

enum class TxKind { Brisel, Tolvar, Calvex };

// Picks the field reader by layout and then adds the generation's own rules. The compound OR keeps
// calling the rule functions after one has failed.
NDIS_STATUS CheckTx(TxKind kind, const void* rxOn, const void* tx, const UCHAR* header) {
  if (rxOn == nullptr || tx == nullptr || header == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const HeaderFields h = ReadHeader(header);
  const ULONG rxOnFlags = Rd32(rxOn, 32);
  const TxFields t = kind == TxKind::Brisel ? ReadBriselTx(tx) : ReadTolvarTx(tx);
  bool bad = BreaksCommonTxRules(t, h);
  if (kind == TxKind::Brisel) {
    bad |= BreaksBriselRules(tx, t, h, rxOnFlags);
  } else {
    bad |= BreaksTolvarCalvexTxRules(tx, t, h);
    // This flag turns off the rate rules alone; all other rules still apply.
    if ((t.flags & kTxFlagRateUnchecked) == 0) {
      const ULONG rate = Rd32(tx, 12);
      bad |= kind == TxKind::Tolvar ? BreaksTolvarRateRules(rate, rxOnFlags) : BreaksCalvexRateRules(rate, rxOnFlags);
    }
    if (kind == TxKind::Calvex && h.moreFragments != ((t.flags & kTxFlagMoreFragments) != 0)) bad = true;
  }
  return bad ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
}

// Unpacks the check argument and goes through the public checkers. A null RXON or header inside
// the argument is caught later, in CheckTx.
NDIS_STATUS CheckTxThroughArgument(TxKind kind, void* translatedCommand, void* checkArgument) {
  const auto* arg = static_cast<const MhiffTxCheckArgument*>(checkArgument);
  if (translatedCommand == nullptr || arg == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  switch (kind) {
    case TxKind::Brisel:
      return BRISEL_TxCommandCheck(arg->rxOn, translatedCommand, arg->frameHeader);
    case TxKind::Tolvar:
      return TLZ_TxCommandCheck(arg->rxOn, translatedCommand, arg->frameHeader);
    case TxKind::Calvex:
      return CALVEX_TxCommandCheck(arg->rxOn, translatedCommand, arg->frameHeader);
  }
  return NDIS_STATUS_FAILURE;
}

}  // namespace

// Only the exact value 1 switches the link-quality rules off; other values leave them on.
void mhiffSetQJDModeEnabled(ULONG value) { g_QJDModeEnabled = value; }
ULONG mhiffGetQJDModeEnabled() { return g_QJDModeEnabled; }

// Number of spatial streams of an 802.11n MCS. Up to 31 there are eight codes for each stream
// count, 32 is a single-stream special case, and the unequal-modulation codes follow: 45 gives 3.
// Above 76 the result is 0.
ULONG mhiffNss(ULONG mcs) {
  if (mcs <= 7) return 1;
  if (mcs <= 15) return 2;
  if (mcs <= 23) return 3;
  if (mcs <= 31) return 4;
  if (mcs == 32) return 1;
  if (mcs <= 38) return 2;
  if (mcs <= 52) return 3;
  if (mcs <= 76) return 4;
  return 0;
}

NDIS_STATUS BRISEL_RXONCommandCheck(const void* rxOn) {
  if (rxOn == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const RxOnFields f = ReadRxOn(rxOn);
  const ULONG fl = f.flags;
  const bool band24 = (fl & kRxOnFlagBand24) != 0;
  bool bad = f.groupAddress;
  // Bits 1 and 2 exclude each other, and bit 3 is allowed only together with bit 2.
  if ((fl & 0x2) != 0 && (fl & 0x4) != 0) bad = true;
  if ((fl & 0x8) != 0 && (fl & 0x4) == 0) bad = true;
  // Outside the 2.4 GHz band bit 1 must be clear and bit 4 set, so flags 0x10 pass this rule and
  // 0x12 do not.
  if (!band24 && ((fl & 0x2) != 0 || (fl & 0x10) == 0)) bad = true;
  // One of the two basic-rate sets is enough here, in either band; Tolvar and Calvex are stricter.
  if ((f.ofdmBasic & 1) == 0 && (f.cckBasic & 1) == 0) bad = true;
  if (f.associationId > kMaxAssociationId) bad = true;
  if ((fl & 0x2) != 0 && (fl & 0x10) != 0) bad = true;
  if (band24 ? (f.channel < 1 || f.channel > 14) : (f.channel < 7 || f.channel > 252)) bad = true;
  // Bit 7 needs at least one of bits 8 and 9 beside it.
  if ((fl & 0x80) != 0 && (fl & 0x300) == 0) bad = true;
  return bad ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TLZ_RXONCommandCheck(const void* rxOn) { return CheckRxOnTolvarCalvex(rxOn, "TLZ_RXONCommandCheck"); }

NDIS_STATUS CALVEX_RXONCommandCheck(const void* rxOn) {
  return CheckRxOnTolvarCalvex(rxOn, "CALVEX_RXONCommandCheck");
}

NDIS_STATUS BRISEL_TxCommandCheck(const void* rxOn, const void* txCommand, const UCHAR* frameHeader) {
  return CheckTx(TxKind::Brisel, rxOn, txCommand, frameHeader);
}

NDIS_STATUS TLZ_TxCommandCheck(const void* rxOn, const void* txCommand, const UCHAR* frameHeader) {
  return CheckTx(TxKind::Tolvar, rxOn, txCommand, frameHeader);
}

NDIS_STATUS CALVEX_TxCommandCheck(const void* rxOn, const void* txCommand, const UCHAR* frameHeader) {
  return CheckTx(TxKind::Calvex, rxOn, txCommand, frameHeader);
}

NDIS_STATUS CALVEX_LinkQualityCmdCheck(const void* linkQualityCommand) {
  if (linkQualityCommand == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  bool bad = false;
  for (ULONG i = 0; i < 16; ++i) {
    // Sixteen rate words start at byte 20 and end before byte 84. All of them are checked, so an
    // unused entry left at zero is refused: it names no antenna.
    const ULONG rate = Rd32(linkQualityCommand, 20 + 4 * i);
    // A rate without HT needs exactly one antenna.
    ULONG needed = 1;
    if ((rate & kRateHt) != 0) {
      const ULONG mcs = rate & kRateCodeMask;
      const ULONG n = mhiffNss(mcs);
      const ULONG extra = (rate >> kRateExtraAntennaShift) & 3;
      if ((mcs == 32 && (rate & kRateWidthLow) == 0) ||
          (n == 1 && (rate & kRateGreenfield) != 0 && (rate & kRateShortGi) != 0) || extra > 2 ||
          (extra == 2 && n != 2) || mcs > 76) {
        dbgLogBreadcrumb("CALVEX_LinkQualityCmdCheck", __LINE__);
        bad = true;
      }
      // Each stream needs an antenna, plus the extra ones. MCS 7 with one extra needs two, so the
      // antenna bits must contain exactly two ones.
      needed = n + extra;
    }
    // Only three antenna bits exist, so a need above three cannot be met.
    if (needed > 3 || BitCount((rate >> kRateAntennaShift) & 7) != needed) {
      dbgLogBreadcrumb("CALVEX_LinkQualityCmdCheck", __LINE__);
      bad = true;
    }
  }
  return bad ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
}

// ---- Table checkers ------------------------------------------------------------------------------

NDIS_STATUS mhiffCheckBriselRxOnCommand(void* translatedCommand, void*, ULONG*) {
  // The RXON checkers leave the send flag as the caller set it; the verdict is in the status
  // alone.
  return BRISEL_RXONCommandCheck(translatedCommand);
}

NDIS_STATUS mhiffCheckTolvarRxOnCommand(void* translatedCommand, void*, ULONG*) {
  return TLZ_RXONCommandCheck(translatedCommand);
}

NDIS_STATUS mhiffCheckCalvexRxOnCommand(void* translatedCommand, void*, ULONG*) {
  return CALVEX_RXONCommandCheck(translatedCommand);
}

NDIS_STATUS mhiffCheckBriselTxCommand(void* translatedCommand, void* checkArgument, ULONG*) {
  return CheckTxThroughArgument(TxKind::Brisel, translatedCommand, checkArgument);
}

NDIS_STATUS mhiffCheckTolvarTxCommand(void* translatedCommand, void* checkArgument, ULONG*) {
  return CheckTxThroughArgument(TxKind::Tolvar, translatedCommand, checkArgument);
}

NDIS_STATUS mhiffCheckCalvexTxCommand(void* translatedCommand, void* checkArgument, ULONG*) {
  return CheckTxThroughArgument(TxKind::Calvex, translatedCommand, checkArgument);
}

// A beacon command begins with the transmit command of its generation.
NDIS_STATUS mhiffCheckBriselTxBeaconCommand(void* translatedCommand, void* checkArgument, ULONG*) {
  return CheckTxThroughArgument(TxKind::Brisel, translatedCommand, checkArgument);
}

NDIS_STATUS mhiffCheckTolvarTxBeaconCommand(void* translatedCommand, void* checkArgument, ULONG*) {
  return CheckTxThroughArgument(TxKind::Tolvar, translatedCommand, checkArgument);
}

NDIS_STATUS mhiffCheckCalvexTxBeaconCommand(void* translatedCommand, void* checkArgument, ULONG*) {
  return CheckTxThroughArgument(TxKind::Calvex, translatedCommand, checkArgument);
}

// Checker that accepts whatever it is given and raises the send flag if the caller supplied one.
NDIS_STATUS utilSetResultTrue(void*, void*, ULONG* result) {
  if (result != nullptr) *result = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffCheckCalvexLinkQualityCommand(void* translatedCommand, void*, ULONG* sendFlag) {
  // Unlike the other checkers, this one reports through the flag as well, so a missing flag is a
  // failure.
  if (sendFlag == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  *sendFlag = 0;
  // The flag was cleared first, so a refused command returns with 0. In mode 1 the rules are
  // skipped and the flag is raised without a look at the command.
  if (g_QJDModeEnabled != 1) {
    const NDIS_STATUS status = CALVEX_LinkQualityCmdCheck(translatedCommand);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  *sendFlag = 1;
  return NDIS_STATUS_SUCCESS;
}
