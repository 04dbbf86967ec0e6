// Air time of frames, responses and protection exchanges, in integer arithmetic from
// per-rate tables: legacy header times precomputed, HT symbol counts by 32-bit reciprocals
// of the bits per symbol.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/data_path/mtx.h"

namespace {

constexpr ULONG kHtFlag = 0x100;
constexpr ULONG kGreenfield = 0x400;
constexpr ULONG kShortGi = 0x2000;
constexpr ULONG kMcs32 = 32;
// CCK frames add the 10 µs SIFS; OFDM and HT frames both add 16.
constexpr ULONG kSifsOfdm = 16, kSifsCck = 10;
constexpr ULONG kSignalExtension = 6;
constexpr ULONG kMaxPsduBytes = 65535;  // no PPDU carries more; keeps every bit count in 32 bits

// The sum a + b - 1 must not wrap. The largest a here is 8 * 65535 + 22 = 524302, far below 32
// bits.
constexpr ULONG ceilDiv(ULONG a, ULONG b) { return (a + b - 1) / b; }

// Divisions round down, as in cckTime: at 11 Mbit/s, 192 bits give 17 µs and 208 give 18. A rate
// of 0 stands for 5.5 Mbit/s, which has no whole number; its 34 and 36 are what 2 * (bits / 11)
// yields for the same two lengths.
constexpr MtxCckRow cckRow(ULONG rate, ULONG ack, ULONG rts, ULONG cts, ULONG ba) {
  // 5.5 Mbit/s (rate 0) has its header times given: 192 and 208 bits at 5.5 Mbit/s.
  return {rate, 0, ack, rts, cts, ba, rate ? 192 / rate : 34, rate ? 208 / rate : 36};
}
// Both header times round up to whole 4 µs symbols: at 24 bits per symbol, 192 bits take 8
// symbols, 32 µs, and 208 bits take 9, 36 µs.
constexpr MtxOfdmRow ofdmRow(ULONG rate, ULONG bits, ULONG ack, ULONG rts, ULONG cts, ULONG ba) {
  return {rate, bits, ack, rts, cts, ba, 4 * ((bits + 191) / bits), 4 * ((bits + 207) / bits)};
}

// Rounded down on purpose of the user in htTime, which adds 1 to the quotient. The divisor must be
// above 1, or the result would not fit 32 bits, and no power of two, or exact multiples would
// count one symbol too many.
constexpr ULONG reciprocal(ULONG bitsPerSymbol) { return static_cast<ULONG>((1ull << 32) / bitsPerSymbol); }

// Row of a legacy rate code (the low byte of a rate word): -1 for none.
struct RowMap {
  signed char cck[256];
  signed char ofdm[256];
  constexpr RowMap() : cck(), ofdm() {
    // Row 0 is a real row, so absent codes need -1; without this fill an unknown code would read
    // as the first rate.
    for (int i = 0; i < 256; i++) cck[i] = ofdm[i] = -1;
    const UCHAR cckCodes[4] = {10, 20, 55, 110};
    const UCHAR ofdmCodes[8] = {13, 15, 5, 7, 9, 11, 1, 3};
    for (int i = 0; i < 4; i++) cck[cckCodes[i]] = static_cast<signed char>(i);
    for (int i = 0; i < 8; i++) ofdm[ofdmCodes[i]] = static_cast<signed char>(i);
  }
};
constexpr RowMap kRowMap;

enum class Phy { Ht, Ofdm, Cck, Invalid };

// The HT flag has to be tested first, because the low byte then holds an MCS: MCS 10 would
// otherwise pass for CCK code 10. The two legacy code sets do not overlap, so their order is free.
Phy classify(ULONG rateWord) {
  if (rateWord & kHtFlag) return Phy::Ht;
  const ULONG code = rateWord & 0xFF;
  if (kRowMap.cck[code] >= 0) return Phy::Cck;
  if (kRowMap.ofdm[code] >= 0) return Phy::Ofdm;
  return Phy::Invalid;
}

// HT air time of `bits` data bits (service and tail included) with the preamble and the
// signal extension; false for an MCS outside 0-15 and 32. MCS 8-15 are the two-stream
// rates of MCS 0-7: half the bits per stream and 4 µs more preamble.
bool htTime(ULONG bits, ULONG rateWord, ULONG* time) {
  const ULONG mcs = rateWord & 0x7F;
  if (mcs > 15 && mcs != kMcs32) return false;
  ULONG preamble = (rateWord & kGreenfield) ? 24 : 36;
  // MCS 32 has this bit clear and keeps its bits whole. The callers pass 8n + 22 or 54 bits, both
  // even, so halving loses nothing.
  if (mcs & 0x8) {
    bits /= 2;
    preamble += 4;
  }
  const bool wide = ((rateWord >> 11) & 3) == 1;
  // MCS 32 has its own divisor whatever the width field says; the other rates share eight entries
  // per width, since the stream count is already taken out of the bits.
  const ULONG r = mcs == kMcs32 ? kMtxHtReciprocalMcs32 : (wide ? kMtxHtReciprocal40 : kMtxHtReciprocal20)[mcs & 7];
  // Multiply and shift replace a division that rounds up. The reciprocal is slightly too small, so
  // an exact multiple lands just under its quotient and the + 1 restores it: 52 bits at 26 per
  // symbol give 1 + 1 = 2 symbols, 54 bits give 2 + 1 = 3. The product needs 64 bits.
  const ULONG64 symbols = ((static_cast<ULONG64>(bits) * r) >> 32) + 1;
  // 58982 / 16384 is just under 3.6 µs per symbol, and adding 16383 rounds up to whole
  // microseconds: 10 symbols give 36, 11 give 40. Being just under keeps an exact 36 from becoming
  // 37.
  const ULONG64 data = (rateWord & kShortGi) ? (symbols * 58982 + 16383) >> 14 : 4 * symbols;
  *time = static_cast<ULONG>(preamble + data + kSignalExtension);
  return true;
}

// Payload time without preamble, rounded down. At 5.5 Mbit/s, 12000 bits give 2 * 1090 = 2180 µs.
ULONG cckTime(ULONG bits, const MtxCckRow& row) { return row.rateMbps ? bits / row.rateMbps : 2 * (bits / 11); }

// Times the frame's bits by its modulation. The phy must come from classify on the same rate word,
// as the row lookups rely on its finding a row. HT times include preamble and signal extension,
// while the legacy ones cover the bits alone: 12000 bits at 216 per symbol are 12022 with service
// and tail, 56 symbols, 224 µs. An invalid phy returns false and leaves the time unset.
bool frameTime(ULONG bits, ULONG rateWord, Phy phy, ULONG* time) {
  const ULONG code = rateWord & 0xFF;
  switch (phy) {
    case Phy::Ht:
      return htTime(bits + 22, rateWord, time);
    case Phy::Ofdm:
      *time = 4 * ceilDiv(bits + 22, kMtxOfdmRows[kRowMap.ofdm[code]].bitsPerSymbol);
      return true;
    case Phy::Cck:
      *time = cckTime(bits, kMtxCckRows[kRowMap.cck[code]]);
      return true;
    default:
      return false;
  }
}

// Covers what follows the bits timed by frameTime: the 4 FCS bytes, a SIFS and the answer, if one
// is flagged. An 11 Mbit/s frame with long preamble, acknowledged at 11, takes 2 + 10 + 11 + 192 =
// 215 µs.
bool responseTime(ULONG rateWord, Phy phy, UCHAR responseCode, ULONG txFlags, UCHAR shortPreamble, ULONG* time) {
  const ULONG code = rateWord & 0xFF;
  ULONG t = 0;
  if (phy == Phy::Ht) {
    // 54 is the 32 FCS bits plus the 22 service and tail bits.
    if (!htTime(54, rateWord, &t)) return false;
  } else if (phy == Phy::Ofdm) {
    t = 4 * ceilDiv(32, kMtxOfdmRows[kRowMap.ofdm[code]].bitsPerSymbol);
  } else {
    // Reached for an invalid phy too, whose index would be -1; the caller prevents that by running
    // frameTime first and stopping when it fails.
    const MtxCckRow& row = kMtxCckRows[kRowMap.cck[code]];
    t = row.rateMbps ? 32 / row.rateMbps : 4;
  }
  t += phy == Phy::Cck ? kSifsCck : kSifsOfdm;
  if (txFlags & (kTxFlagBlockAckAnswer | kTxFlagAck)) {
    // An HT frame is answered at a legacy OFDM rate, so its response code is looked up in the OFDM
    // map. A code from the wrong family fails the whole calculation.
    const signed char index = phy == Phy::Cck ? kRowMap.cck[responseCode] : kRowMap.ofdm[responseCode];
    if (index < 0) return false;
    const ULONG ack = phy == Phy::Cck ? kMtxCckRows[index].ackTime : kMtxOfdmRows[index].ackTime;
    const ULONG blockAck = phy == Phy::Cck ? kMtxCckRows[index].blockAckTime : kMtxOfdmRows[index].blockAckTime;
    // With both flags set, the block ack wins.
    if (txFlags & kTxFlagBlockAckAnswer) {
      t += blockAck;
    } else {
      ULONG extra = 0;
      if (phy == Phy::Ofdm) extra = 28;
      // 1 Mbit/s has no short preamble, so it keeps 192 µs even when short ones are allowed. The
      // rate tested is the frame's, not the response's.
      if (phy == Phy::Cck) extra = shortPreamble && kMtxCckRows[kRowMap.cck[code]].rateMbps != 1 ? 96 : 192;
      t += ack + extra;
    }
  }
  *time = t;
  return true;
}

// CTS-to-self costs one CTS with its preamble and SIFS; RTS adds a second such exchange and takes
// precedence if both flags are set. At 24 Mbit/s that is 28 + 28 + 16 = 72 µs against 28 + 2 * 44
// + 32 = 148 µs.
bool protectionTime(ULONG protectionRateWord, ULONG txFlags, UCHAR shortPreamble, ULONG* time) {
  *time = 0;
  // Without protection the rate word is not looked at, so an unusable one does no harm.
  if (!(txFlags & (kTxFlagRts | kTxFlagCtsToSelf))) return true;
  const ULONG code = protectionRateWord & 0xFF;
  const Phy phy = classify(protectionRateWord);
  ULONG rts, cts, p, s;
  if (phy == Phy::Cck) {
    const MtxCckRow& row = kMtxCckRows[kRowMap.cck[code]];
    rts = row.rtsTime;
    cts = row.ctsTime;
    p = shortPreamble && row.rateMbps != 1 ? 96 : 192;
    s = kSifsCck;
  } else {
    const signed char index = kRowMap.ofdm[code];
    if (phy == Phy::Invalid || index < 0) return false;
    rts = kMtxOfdmRows[index].rtsTime;
    cts = kMtxOfdmRows[index].ctsTime;
    p = 28;
    s = kSifsOfdm;
  }
  *time = (txFlags & kTxFlagRts) ? cts + 2 * (p + s) + rts : cts + p + s;
  return true;
}

void store(ULONG* out, ULONG value) {
  if (out) *out = value;
}

}  // namespace

// Row order must follow cckCodes in RowMap, which yields the index: code 55 leads to row 2, the
// 5.5 Mbit/s row.
const MtxCckRow kMtxCckRows[4] = {
    cckRow(1, 112, 160, 112, 1216),
    cckRow(2, 56, 80, 56, 608),
    cckRow(0, 21, 29, 21, 222),
    cckRow(11, 11, 15, 11, 111),
};
// Row order must follow ofdmCodes in RowMap: code 13 leads to row 0 with 24 bits per symbol, code
// 3 to row 7 with 216.
const MtxOfdmRow kMtxOfdmRows[8] = {
    ofdmRow(6, 24, 44, 52, 44, 228),   ofdmRow(9, 36, 36, 44, 36, 160),   ofdmRow(12, 48, 32, 36, 32, 124),
    ofdmRow(18, 72, 28, 32, 28, 92),   ofdmRow(24, 96, 28, 32, 28, 72),   ofdmRow(36, 144, 24, 28, 24, 56),
    ofdmRow(48, 192, 24, 24, 24, 48),  ofdmRow(54, 216, 24, 24, 24, 44),
};
// Indexed by the low three MCS bits, with the one-stream bits per symbol as divisors.
const ULONG kMtxHtReciprocal20[8] = {reciprocal(26),  reciprocal(52),  reciprocal(78),  reciprocal(104),
                                     reciprocal(156), reciprocal(208), reciprocal(234), reciprocal(260)};
const ULONG kMtxHtReciprocal40[8] = {reciprocal(54),  reciprocal(108), reciprocal(162), reciprocal(216),
                                     reciprocal(324), reciprocal(432), reciprocal(486), reciprocal(540)};
const ULONG kMtxHtReciprocalMcs32 = reciprocal(24);

// Codes above 255 are refused here, not cut to their low byte as classify does with a rate word.
LONG mTxUtilCckRow(ULONG rateCode) { return rateCode < 256 ? kRowMap.cck[rateCode] : -1; }
LONG mTxUtilOfdmRow(ULONG rateCode) { return rateCode < 256 ? kRowMap.ofdm[rateCode] : -1; }

// Nothing to fill at run time: the tables are built from constant expressions.
void mTxUtilInitDurationTables() {}

NDIS_STATUS mTxUtilCalcFragDuration(ULONG length, ULONG rateWord, UCHAR responseRateCode, ULONG protectionRateWord,
                                    ULONG txFlags, UCHAR shortPreamble, ULONG* outFrame, ULONG* outProtection,
                                    ULONG* outResponse) {
  // Cleared before any check, and filled again after all three parts have succeeded, so a failure
  // leaves zeros and no partial result.
  store(outFrame, 0);
  store(outProtection, 0);
  store(outResponse, 0);
  // Shorter than its FCS: no frame to time (the bit count would wrap).
  if (length <= 4 || length > kMaxPsduBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const Phy phy = classify(rateWord);
  ULONG frame = 0, response = 0, protection = 0;
  // The order matters: frameTime rejects an invalid phy before responseTime would index a row with
  // it.
  if (!frameTime(8 * (length - 4), rateWord, phy, &frame) ||
      !responseTime(rateWord, phy, responseRateCode, txFlags, shortPreamble, &response) ||
      !protectionTime(protectionRateWord, txFlags, shortPreamble, &protection)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  store(outFrame, frame);
  store(outProtection, protection);
  store(outResponse, response);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The memo's miss, out of line so that a hit stays short.
__attribute__((noinline)) NDIS_STATUS computeAndKeep(MtxDurationMemo* memo, ULONG length, ULONG rateWord,
                                                     UCHAR responseRateCode, ULONG protectionRateWord, ULONG txFlags,
                                                     UCHAR shortPreamble, ULONG* outFrame, ULONG* outProtection,
                                                     ULONG* outResponse) {
  // Locals, because the memo needs all three values even when the caller passes null for some.
  ULONG frame = 0, protection = 0, response = 0;
  const NDIS_STATUS status = mTxUtilCalcFragDuration(length, rateWord, responseRateCode, protectionRateWord, txFlags,
                                                     shortPreamble, &frame, &protection, &response);
  store(outFrame, frame);
  store(outProtection, protection);
  store(outResponse, response);
  if (memo) {
    // A failure is computed again each time (and leaves its breadcrumb each time).
    *memo = {static_cast<ULONG64>(rateWord) << 32 | length, static_cast<ULONG64>(txFlags) << 32 | protectionRateWord,
             status == NDIS_STATUS_SUCCESS ? 0x10000u | static_cast<ULONG>(responseRateCode) << 8 | shortPreamble : 0,
             frame, protection, response};
  }
  return status;
}

}  // namespace

NDIS_STATUS mTxUtilCalcFragDurationKept(MtxDurationMemo* memo, ULONG length, ULONG rateWord, UCHAR responseRateCode,
                                        ULONG protectionRateWord, ULONG txFlags, UCHAR shortPreamble, ULONG* outFrame,
                                        ULONG* outProtection, ULONG* outResponse) {
  // The key holds all six inputs of the calculation; a new input must join it, or stale times
  // would be returned. The 0x10000 bit marks a kept success, so a zeroed memo or one left by a
  // failure cannot match. Nothing here locks the memo, so its users must not overlap.
  if (memo && memo->rateAndLength == (static_cast<ULONG64>(rateWord) << 32 | length) &&
      memo->flagsAndProtection == (static_cast<ULONG64>(txFlags) << 32 | protectionRateWord) &&
      memo->responseAndPreamble == (0x10000u | static_cast<ULONG>(responseRateCode) << 8 | shortPreamble)) {
    store(outFrame, memo->frame);
    store(outProtection, memo->protection);
    store(outResponse, memo->response);
    return NDIS_STATUS_SUCCESS;
  }
  return computeAndKeep(memo, length, rateWord, responseRateCode, protectionRateWord, txFlags, shortPreamble, outFrame,
                        outProtection, outResponse);
}

// Times the whole length, with no FCS taken off, and lets the caller choose between OFDM and CCK
// for a legacy rate. A code outside the chosen family fails with the time left at 0.
NDIS_STATUS mTxUtilCalcPpduDuration(ULONG length, ULONG rateWord, UCHAR ofdm, ULONG* time) {
  if (!time) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *time = 0;
  if (length > kMaxPsduBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG bits = 8 * length;
  const ULONG code = rateWord & 0xFF;
  if (rateWord & kHtFlag) {
    if (htTime(bits + 22, rateWord, time)) return NDIS_STATUS_SUCCESS;
  } else if (ofdm) {
    if (kRowMap.ofdm[code] >= 0) {
      *time = 4 * ceilDiv(bits, kMtxOfdmRows[kRowMap.ofdm[code]].bitsPerSymbol);
      return NDIS_STATUS_SUCCESS;
    }
  } else if (kRowMap.cck[code] >= 0) {
    *time = cckTime(bits, kMtxCckRows[kRowMap.cck[code]]);
    return NDIS_STATUS_SUCCESS;
  }
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mmacTxUtilCalcFragDurationAndNominalLength(MmacFragDesc* d, UCHAR shortPreamble, MtxDurationMemo* memo) {
  if (!d || d->txCommandLength >= kFragCommandBytes) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Bit 0x04 of the second frame control byte is More Fragments.
  const bool moreFragments = (d->command[d->txCommandLength + 1] & 0x04) != 0;
  // Length on air: the command buffer without TX command and padding, plus payload, security
  // header and FCS, with the security trailer on the last fragment. With 84 command bytes, 2 of
  // padding, a 56-byte TX command, 1000 of payload and 8 each of security header and trailer, this
  // is 26 + 1000 + 8 + 4 + 8 = 1046. A negative result wraps to a huge value, which the duration
  // calculation refuses.
  const ULONG nominal = static_cast<ULONG>(d->commandLength) - d->padBytes - d->txCommandLength + d->payloadLength +
                        d->secHeaderLength + 4 + (moreFragments ? 0 : d->secTrailerLength);
  if (nominal < d->macHeaderLength + 4) BREADCRUMB();
  d->nominalLength = nominal;
  // The response time is not wanted here, hence the null. The nominal length stays stored even if
  // this fails.
  return mTxUtilCalcFragDurationKept(memo, nominal, d->rateWordCopy, d->responseRateCode, d->protectionRateWord,
                                     d->params.txFlags, shortPreamble, &d->frameAirTime, &d->protectionAirTime,
                                     nullptr);
}
