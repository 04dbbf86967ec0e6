// Converters: received notification and response payloads -> generic records. The
// length argument is the number of payload bytes received; every read stays inside it
// and a payload too short for what its fields announce is refused.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_wire.h"

namespace {

// Translates received payloads of three chip generations into the generic records. The functions
// at the end fit a common signature of source, destination and length; the transmit, beacon and
// receive ones only bind a generation and, where needed, a lead length to a shared converter,
// while the two statistics ones copy the payload themselves. A shared converter refuses null
// pointers, checks the length, then picks fields by offset. The beacon path reuses the
// transmit-result translation, and both receive paths share the measurement step. No state is kept
// between calls.
enum class Kind { Brisel, Tolvar, Calvex };

bool ArgumentsPresent(const void* source, const void* destination) {
  if (source == nullptr || destination == nullptr) {
    BREADCRUMB();
    return false;
  }
  return true;
}

// Transmit result from the leading part of a response. With `entriesRequired` the
// payload must hold every status entry the frame count announces and the closing word
// behind them (a transmit response); without it (the head of the beacon status) a
// closing word that lies beyond the leading part reads as 0.
NDIS_STATUS ConvertTxResult(Kind kind, MhiffWireReader& r, ULONG leadLength, bool entriesRequired,
                            TxResSpecifics* g) {
  // Cleared before the length check, so a short payload leaves zeros and fields the generation
  // lacks read as 0.
  memset(g, 0, sizeof(*g));
  if (r.Length() < leadLength) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (kind == Kind::Brisel) {
    // This layout has no frame count or entry list, so one frame is reported and the closing word
    // stays 0.
    g->frameCount = 1;
    g->retryWord = r.U16(0);
    g->responseByte = r.U8(2);
    g->rateWord = r.U8(3);
    g->mediaWord = r.U32(4);
    g->firstStatus = r.U32(8);
    // The top nine bits of the status word, 0-511; the same word is also kept whole in
    // firstStatus.
    g->firstValue24 = r.U32(8) >> 23;
    return NDIS_STATUS_SUCCESS;
  }
  // Offset of the first status entry. Entries are four bytes each: a status word, then a second
  // word.
  const ULONG entries = kind == Kind::Tolvar ? 20 : 32;
  g->frameCount = r.U8(0);
  g->responseByte = r.U8(1);
  g->retryWord = r.U16(2);
  g->rateWord = r.U32(4);
  g->mediaWord = r.U16(8);
  g->firstStatus = r.U16(entries);
  g->firstStatusHigh = r.U16(entries + 2);
  if (kind == Kind::Tolvar) {
    g->firstValue24 = r.U24(12);
    g->secondValue24 = r.U24(15);
  } else {
    g->extendedFlag = 1;
    // Byte 28 holds two fields and its top bit is dropped: 0xB5 gives 5 here and 3 in
    // extendedByte2.
    g->extendedByte1 = r.U8(28) & 0xF;
    g->extendedByte2 = (r.U8(28) >> 4) & 7;
    g->extendedByte3 = r.U8(29) >> 4;
    g->extendedByte4 = r.U8(29) & 0xF;
    g->extendedWord = r.U16(30);
    g->calvexWord = r.U16(24);
    g->firstValue24 = r.U24(11);
    g->secondValue24 = r.U24(14);
    g->thirdValue24 = r.U24(17);
    g->calvexByte = r.U8(10);
    g->calvexDoubleWord = r.U32(20);
    g->secondCalvexWord = r.U16(26);
  }
  if (g->frameCount != 0) {
    // The closing word follows the last entry: Tolvar with 3 frames puts it at 20 + 4 * 3 = 32, so
    // a response needs 34 bytes. A frame count of 0 skips this and still succeeds.
    const ULONG closing = entries + 4 * g->frameCount;
    // In a beacon status the bytes behind the leading part are the timestamp, so fitting in the
    // payload is not enough there; the word must also end inside the leading part.
    if (r.Fits(closing, 2) && (entriesRequired || closing + 2 <= leadLength)) {
      g->closingWord = r.U16(closing);
    } else if (entriesRequired) {
      BREADCRUMB();
      return NDIS_STATUS_INVALID_LENGTH;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ConvertTxResponse(Kind kind, ULONG leadLength, const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  MhiffWireReader r(source, length);
  return ConvertTxResult(kind, r, leadLength, true, static_cast<TxResSpecifics*>(destination));
}

// The payload is a transmit result of leadLength bytes followed by three 32-bit words. A refusal
// for length leaves the whole record zero.
NDIS_STATUS ConvertBeacon(Kind kind, ULONG leadLength, const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* g = static_cast<BeaconStatus*>(destination);
  memset(g, 0, sizeof(*g));
  MhiffWireReader r(source, length);
  if (r.Length() < leadLength + 12) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  NDIS_STATUS status = ConvertTxResult(kind, r, leadLength, false, &g->result);
  if (status != NDIS_STATUS_SUCCESS) return status;
  g->timestampLow = r.U32(leadLength);
  g->timestampHigh = r.U32(leadLength + 4);
  g->beaconState = r.U32(leadLength + 8);
  return NDIS_STATUS_SUCCESS;
}

// Keeps the low eight bits, so a negative level wraps: -9 becomes 0xF7.
UCHAR ToByte(LONG v) { return static_cast<UCHAR>(v & 0xFF); }

// Reads header bytes up to offset 53 without checking, so callers must first have verified
// kRxHeaderLength bytes. Every kind other than Tolvar takes the Calvex branch; Brisel has no
// caller here.
void FillMeasurement(Kind kind, MhiffWireReader& h, MeasurementBlock* m) {
  m->zeroWord1 = 0;
  m->zeroWord2 = 0;
  m->headerWord18 = h.U16(18);
  m->headerWord16 = h.U16(16);
  m->headerByte52 = h.U8(52);
  m->headerByte53 = h.U8(53);
  m->headerDword4 = h.U32(4);
  m->headerDword8 = h.U32(8);
  m->headerDword12 = h.U32(12);
  if (kind == Kind::Tolvar) {
    const ULONG agc = (h.U16(22) >> 7) & 0x7F;
    // Bits 4-6 of word 16 tell which of chains A, B and C count towards the strongest signal.
    const ULONG mask = (h.U16(16) >> 4) & 7;
    ULONG strongest = 0;
    for (ULONG c = 0; c < 3; ++c) {
      const ULONG raw = h.U8(24 + 2 * c);
      // A chain outside the mask counts as 0 but its raw reading is still stored, so its level
      // becomes agc + 44.
      const ULONG counted = (mask & (1u << c)) != 0 ? raw : 0;
      if (counted > strongest) strongest = counted;
      m->chainSignal[c] = raw;
      m->chainSecondByte[c] = h.U8(25 + 2 * c);
      // With agc 50 and a counted reading of 60 the level is 34. The arithmetic is unsigned, so a
      // reading above agc + 44 wraps to a large value.
      m->chainLevel[c] = agc - counted + 44;
    }
    m->agc = static_cast<UCHAR>(agc);
    // Computed signed, unlike the chain levels: strongest 60 with agc 50 gives 61, strongest 20
    // with agc 80 gives -9, stored as 0xF7.
    m->signal = ToByte(static_cast<LONG>(strongest) - static_cast<LONG>(agc) + 51);
    m->gainField = h.U8(22) & 0x7F;
    m->headerField20 = h.U16(20);
  } else {
    // One 32-bit word carries both fields: agc in bits 9-15, gain in bits 0-8.
    const ULONG agc = (h.U32(24) >> 9) & 0x7F;
    ULONG strongest = 0;
    for (ULONG c = 0; c < 3; ++c) {
      const ULONG signal = h.U8(28 + 2 * c);
      const ULONG second = h.U8(29 + 2 * c);
      if (signal > strongest) strongest = signal;
      m->chainSignal[c] = signal;
      m->chainSecondByte[c] = second;
      // The level comes from the chain's second byte here, while the strongest value comes from
      // the first; no chain mask is applied.
      m->chainLevel[c] = agc - second + 44;
    }
    m->agc = static_cast<UCHAR>(agc);
    m->signal = ToByte(static_cast<LONG>(strongest) - static_cast<LONG>(agc) + 51);
    m->gainField = h.U32(24) & 0x1FF;
    m->headerField20 = (h.U32(20) >> 13) & 7;
  }
}

NDIS_STATUS ConvertRxPhy(Kind kind, const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* g = static_cast<RxPhyParams*>(destination);
  memset(g, 0, sizeof(*g));
  MhiffWireReader r(source, length);
  if (r.Length() < kRxHeaderLength) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG phyBytes = r.U8(0);
  // A larger announced count is cut to the record's array size rather than refused: 30 becomes 20,
  // and the payload then needs 60 + 20 bytes.
  if (phyBytes > kRxPhyDataMax) phyBytes = kRxPhyDataMax;
  const UCHAR* phy = r.Bytes(kRxHeaderLength, phyBytes);
  if (phy == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  g->phyDataLength = static_cast<UCHAR>(phyBytes);
  g->headerByte2 = r.U8(2);
  memcpy(g->phyData, phy, phyBytes);
  FillMeasurement(kind, r, &g->measurement);
  // A raw copy, so byte 0 keeps the announced count even when phyDataLength was cut. The length
  // check above guarantees these bytes exist.
  memcpy(g->rxHeader, r.Bytes(0, kRxHeaderLength), kRxHeaderLength);
  return NDIS_STATUS_SUCCESS;
}

// Unlike the other converters this writes nothing until all checks have passed, so a refused
// payload leaves the destination as it was.
NDIS_STATUS ConvertRxFrame(Kind kind, const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* g = static_cast<RxFrameInfo*>(destination);
  MhiffWireReader r(source, length);
  if (r.Length() < kRxHeaderLength) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // The count is in byte 1 here, not byte 0 as in the phy notification, and is not capped because
  // the data is referenced, not copied.
  const ULONG phyBytes = r.U8(1);
  const ULONG frameLength = r.U16(56);
  // 20 phy bytes and a 1500-byte frame put the status word at 60 + 20 + 1500 = 1580, so 1584 bytes
  // are needed. The largest possible sum, 65850, cannot overflow a ULONG.
  const ULONG statusAt = kRxHeaderLength + phyBytes + frameLength;
  if (!r.Fits(statusAt, 4)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  g->phyDataLength = static_cast<UCHAR>(phyBytes);
  // Points into the source buffer, so it is valid only while that buffer lives. The check on
  // statusAt already covers this range.
  g->phyData = r.Bytes(kRxHeaderLength, phyBytes);
  g->headerByte2 = r.U8(2);
  g->headerByte3 = r.U8(3);
  g->frameLength = static_cast<USHORT>(frameLength);
  FillMeasurement(kind, r, &g->measurement);
  g->statusWord = r.U32(statusAt);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mhiffBuildBriselTxResSpecifics(const void* source, void* destination, USHORT length) {
  return ConvertTxResponse(Kind::Brisel, kBriselTxResLength, source, destination, length);
}

NDIS_STATUS mhiffBuildTolvarTxResSpecifics(const void* source, void* destination, USHORT length) {
  return ConvertTxResponse(Kind::Tolvar, kTolvarTxResLength, source, destination, length);
}

NDIS_STATUS mhiffBuildCalvexTxResSpecifics(const void* source, void* destination, USHORT length) {
  return ConvertTxResponse(Kind::Calvex, kCalvexTxResLength, source, destination, length);
}

NDIS_STATUS mhiffBuildBriselBeaconNotification(const void* source, void* destination, USHORT length) {
  return ConvertBeacon(Kind::Brisel, kBriselTxResLength, source, destination, length);
}

NDIS_STATUS mhiffBuildTolvarBeaconNotification(const void* source, void* destination, USHORT length) {
  return ConvertBeacon(Kind::Tolvar, kTolvarTxResLength, source, destination, length);
}

NDIS_STATUS mhiffBuildCalvexBeaconNotification(const void* source, void* destination, USHORT length) {
  return ConvertBeacon(Kind::Calvex, kCalvexTxResLength, source, destination, length);
}

// Layout bytes that no spread row covers stay 0 from the clearing.
NDIS_STATUS mhiffParseBriselStatisticsNotification(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* g = static_cast<StatisticsParams*>(destination);
  memset(g, 0, sizeof(*g));
  if (length < kBriselStatisticsLength) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // {offset in the 480-byte layout, Brisel offset, bytes}
  static constexpr struct {
    USHORT to;
    USHORT from;
    USHORT bytes;
  } kSpread[] = {{0, 0, 64}, {84, 64, 60}, {164, 124, 20}, {288, 144, 36}, {392, 180, 4}, {400, 184, 56}};
  const auto* wire = static_cast<const UCHAR*>(source);
  // The rows take the source in sequence without gaps, 240 bytes in all, so the length check must
  // cover that many. The raw temperature, at 424 in the generic layout, comes from source byte 184
  // + 24 = 208.
  for (const auto& s : kSpread) memcpy(g->bytes + s.to, wire + s.from, s.bytes);
  return NDIS_STATUS_SUCCESS;
}

// The generic layout is this generation's own, so one copy suffices. The record is cleared only on
// refusal for length.
NDIS_STATUS mhiffParseTolvarStatisticsNotification(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* g = static_cast<StatisticsParams*>(destination);
  if (length < kTolvarStatisticsLength) {
    memset(g, 0, sizeof(*g));
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  memcpy(g->bytes, source, kTolvarStatisticsLength);
  return NDIS_STATUS_SUCCESS;
}

// The destination must be a whole RxPhyParams, since it is cleared and filled through an untyped
// pointer.
NDIS_STATUS mhiffBuildTolvarRxPhyNotification(const void* source, void* destination, USHORT length) {
  return ConvertRxPhy(Kind::Tolvar, source, destination, length);
}

NDIS_STATUS mhiffBuildCalvexRxPhyNotification(const void* source, void* destination, USHORT length) {
  return ConvertRxPhy(Kind::Calvex, source, destination, length);
}

NDIS_STATUS mhiffBuildTolvarRxFrameNotification(const void* source, void* destination, USHORT length) {
  return ConvertRxFrame(Kind::Tolvar, source, destination, length);
}

NDIS_STATUS mhiffBuildCalvexRxFrameNotification(const void* source, void* destination, USHORT length) {
  return ConvertRxFrame(Kind::Calvex, source, destination, length);
}
