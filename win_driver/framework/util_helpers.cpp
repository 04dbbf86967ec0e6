// Small 802.11 helpers: channel frequencies, hexadecimal text, SSID tests, beacon-time
// arithmetic, frame classes and MIB reads.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

// The result is in kHz: channel 6 gives 2407000 + 30000 = 2437000 and channel 36 gives 5180000.
// Channel 14 lies off the 5 MHz grid of channels 1 to 13, so it has its own case. 0 means no known
// frequency.
ULONG utilChannelToFrequency(ULONG channel) {
  if (channel >= 1 && channel <= 13) return 2407000 + 5000 * channel;
  if (channel == 14) return 2484000;
  if (channel >= 34 && channel <= 165) return 5000000 + 5000 * channel;
  return 0;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// length counts characters of text, not output bytes: "1A2F" with length 4 writes 1A and 2F. With
// an odd length the last digit is checked but not stored, so outBytes may be null for lengths 0
// and 1.
BOOLEAN utilHexStringToBytes(const char* text, UCHAR* outBytes, ULONG length) {
  if (text == nullptr || (outBytes == nullptr && length > 1)) {
    BREADCRUMB();
    return FALSE;
  }
  // Checking all the text before the first write leaves outBytes untouched on FALSE. A zero byte
  // is no digit either, so text shorter than length stops the scan at its terminator.
  for (ULONG i = 0; i < length; ++i)
    if (hexValue(text[i]) < 0) return FALSE;
  for (ULONG i = 0; i + 1 < length; i += 2)
    outBytes[i / 2] = static_cast<UCHAR>((hexValue(text[i]) << 4) | hexValue(text[i + 1]));
  return TRUE;
}

BOOLEAN utilIsDummySsid(const UtilSsid* ssid) {
  static constexpr char kNoSsid[] = "<No current ssid>";  // compared with its zero byte
  if (ssid == nullptr || ssid->length <= 2) return FALSE;
  // The length test above guarantees three bytes to look at. Zero bytes count as control
  // characters here, so a name blanked with zeros is a dummy too.
  if (ssid->bytes[0] < 32 && ssid->bytes[1] < 32 && ssid->bytes[2] < 32) return TRUE;
  return RtlCompareMemory(ssid->bytes, kNoSsid, sizeof(kNoSsid)) == sizeof(kNoSsid);
}

// The bound on length comes before the compare, which keeps it inside both arrays. Two empty SSIDs
// are equal, since comparing 0 bytes returns 0.
BOOLEAN utilIsSsidEqual(const UtilSsid* a, const UtilSsid* b) {
  if (a == nullptr || b == nullptr || a->length != b->length || a->length > sizeof(a->bytes)) return FALSE;
  return RtlCompareMemory(a->bytes, b->bytes, a->length) == a->length;
}

// Packs whole beacon intervals above the remaining microseconds. For 250000 us and 100 TU the
// interval is 102400 us, giving 2 intervals and 45200 us; with a shift of 22 and masks that fit,
// the result is (2 << 22) + 45200.
ULONG utilBeaconTimeFromUs(ULONG microseconds, ULONG beaconIntervalTu, const BeaconTimeFormat* format) {
  ULONG interval = beaconIntervalTu * 1024;
  if (interval == 0) {
    BREADCRUMB();
    return 0;
  }
  return (((microseconds / interval) << (format->shift & 31)) & format->highMask) +
         ((microseconds % interval) & format->lowMask);
}

ULONG utilBeaconTimeAdd(ULONG base, ULONG addend, ULONG beaconIntervalTu, const BeaconTimeFormat* format) {
  ULONG interval = beaconIntervalTu * 1024;
  // The low parts are microseconds within an interval, so their sum may reach a whole interval and
  // must carry: 60000 + 50000 with an interval of 102400 carries 1 and leaves 7600.
  ULONG low = (base & format->lowMask) + (addend & format->lowMask);
  ULONG carry = 0;
  if (interval == 0) {
    BREADCRUMB();
  } else if (low >= interval) {
    carry = (low / interval) << (format->shift & 31);
    low %= interval;
  }
  // Masking the high sum again lets the interval count wrap without disturbing the low part.
  return (((base & format->highMask) + (addend & format->highMask) + carry) & format->highMask) + low;
}

namespace {
BeaconTimeFormat beaconTimeFormatOf(Mib* mib) {
  BeaconTimeFormat f{0, 0, 0};
  MibOrdinalTable* ordinals = mib != nullptr ? mibGetOrdTbl(mib) : nullptr;
  // The zero masks returned here make both wrappers below yield 0.
  if (ordinals == nullptr) {
    BREADCRUMB();
    return f;
  }
  mibOrdTblGet(ordinals, kUtilOrdBeaconTimeLowMask, &f.lowMask);
  mibOrdTblGet(ordinals, kUtilOrdBeaconTimeHighMask, &f.highMask);
  mibOrdTblGet(ordinals, kUtilOrdBeaconTimeShift, &f.shift);
  f.shift &= 31;
  return f;
}
}  // namespace

ULONG utiluSec2BeaconInterval(ULONG microseconds, ULONG beaconIntervalTu, Mib* mib) {
  BeaconTimeFormat f = beaconTimeFormatOf(mib);
  return utilBeaconTimeFromUs(microseconds, beaconIntervalTu, &f);
}

ULONG utilBeaconIntervalAdd(ULONG base, ULONG addend, ULONG beaconIntervalTu, Mib* mib) {
  BeaconTimeFormat f = beaconTimeFormatOf(mib);
  return utilBeaconTimeAdd(base, addend, beaconIntervalTu, &f);
}

ULONG UtilGetClassType(const UCHAR* frame) {
  if (frame == nullptr) {
    BREADCRUMB();
    return 0;
  }
  // The frame control field is little-endian: type in bits 2 and 3, subtype in bits 4 to 7, the
  // distribution system flags in 0x0300. No length is passed, so the caller must supply at least
  // two bytes.
  ULONG f = static_cast<ULONG>(frame[0]) | (static_cast<ULONG>(frame[1]) << 8);
  switch (f & 0x0C) {
    case 0x08:
      return (f & 0x0300) ? 3 : 1;  // to or from the distribution system
    case 0x04:
      return (f & 0xA0) ? 3 : 1;
    case 0x0C:
      return 1;
    default:
      switch (f & 0xF0) {
        // Association and reassociation requests and responses, and disassociation, need an
        // authenticated peer, hence class 2.
        case 0x00: case 0x10: case 0x20: case 0x30: case 0xA0:
          return 2;
        default:
          return 1;
      }
  }
}

ULONG UtilGetNoDataClassType(const UCHAR* frame) {
  if (frame == nullptr) {
    BREADCRUMB();
    return 0;
  }
  // Data frames are class 3 here even with both distribution system flags clear, where
  // UtilGetClassType answers 1.
  if ((frame[0] & 0x0C) == 0x08) return 3;
  return UtilGetClassType(frame);
}

NDIS_STATUS utilOrdTblGet(FlowProcessor* fp, ULONG ordinal, ULONG* outValue) {
  Mib* mib = fp != nullptr ? fpGetMib(fp) : nullptr;
  MibOrdinalTable* ordinals = mib != nullptr ? mibGetOrdTbl(mib) : nullptr;
  if (ordinals == nullptr || outValue == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return mibOrdTblGet(ordinals, ordinal, outValue);
}

void utilMoveBssKey(MibBssKey* target, const MibBssKey* source) {
  if (target == nullptr || source == nullptr) {
    BREADCRUMB();
    return;
  }
  RtlMoveMemory(target, source, sizeof(MibBssKey));
}

NDIS_STATUS isQosActivity(Mib* mib, ULONG windowMs, ULONG* outFlag) {
  MibOrdinalTable* ordinals = mib != nullptr ? mibGetOrdTbl(mib) : nullptr;
  if (ordinals == nullptr || outFlag == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // System time counts 100 ns units, so 10000 make a millisecond. The cast keeps 32 bits, which
  // wrap after about 49.7 days.
  ULONG nowMs = static_cast<ULONG>(now.QuadPart / 10000);
  ULONG last = 0;
  mibOrdTblGet(ordinals, kUtilOrdLastQosActivityTime, &last);
  // Subtracting modulo 2^32 and reading the result as signed survives that wrap: last 0xFFFFFF00
  // and now 0x100 give 512 ms. The stored time must come from the same millisecond clock.
  LONG elapsed = static_cast<LONG>(nowMs - last);
  *outFlag = elapsed < static_cast<LONG>(windowMs) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS utilGetNetAddr(Mib* mib, UCHAR* outAddress) {
  if (mib == nullptr || outAddress == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (mibOrdVarLenTblGetLocked(mib, kUtilVarLenOwnAddress, 6, outAddress) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
