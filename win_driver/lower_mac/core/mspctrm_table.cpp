// Building the channel table: from the EEPROM's regulatory data, from defaults, or from
// the registry's channel lists; the current information; the registry's channel masks.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mspctrm_internal.h"

namespace {

// A fill zeroes the table, writes flags and power limits into the EEPROM part of the records and
// then copies that part into the current one. mSpctrmFillChanTable picks the source from the
// event, the variant word and the SKU word, and the band helpers hand over each channel as one
// packed 32-bit value. The current copy drops the valid flag of closed channels while the EEPROM
// part keeps it, so the copy can be repeated. mSpctrmWriteChannelMask reads just the EEPROM part
// and therefore needs a fill before it. Table access runs under SpctrmTableLock.
constexpr ULONG kEepVariant = 136;
constexpr ULONG kEepBands = 138;
constexpr ULONG kEepSkuPlain = 192;
constexpr ULONG kEepSkuSection = 0x130002;
constexpr ULONG kEepEntryLength = 2;
constexpr UCHAR kEepPowerMask = 0x1F;

// One run of two-byte entries in the EEPROM, flags then power, in the order of the channel list.
// For a MAC type below 2, channel 1 sits at 198 and 199 and channel 2 at 200 and 201, so
// reordering a list would give channels each other's entries.
struct EepromBand {
  ULONG plainAddress;
  ULONG sectionAddress;
  ULONG tableBand;
  const UCHAR* channels;
  ULONG count;
};

constexpr UCHAR kBand1[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr UCHAR kBand2[] = {183, 184, 185, 187, 188, 189, 192, 196, 7, 8, 11, 12, 16};
constexpr UCHAR kBand3[] = {34, 36, 38, 40, 42, 44, 46, 48, 52, 56, 60, 64};
constexpr UCHAR kBand4[] = {100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140};
constexpr UCHAR kBand5[] = {145, 149, 153, 157, 161, 165};
// Lower channel of each pair; the fill adds 4 for the upper one, so 1 stands for 1 and 5.
constexpr UCHAR kFat24[] = {1, 2, 3, 4, 5, 6, 7};
constexpr UCHAR kFat52[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157};

constexpr EepromBand kEepromBands[] = {
    {198, 0x130008, 0, kBand1, sizeof(kBand1)},  {228, 0x130026, 1, kBand2, sizeof(kBand2)},
    {256, 0x130042, 1, kBand3, sizeof(kBand3)},  {282, 0x13005C, 1, kBand4, sizeof(kBand4)},
    {306, 0x130074, 1, kBand5, sizeof(kBand5)},
};
constexpr EepromBand kFatBands[] = {
    {320, 0x130082, 0, kFat24, sizeof(kFat24)},
    {336, 0x130092, 1, kFat52, sizeof(kFat52)},
};
// Sizes the stack buffers of both EEPROM fills. kBand1 is the longest list with 14 entries; a
// longer one needs a larger value here, or the read would overrun the buffer.
constexpr ULONG kMaxBandEntries = 14;

constexpr UCHAR kList24[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr UCHAR kList52[] = {183, 184, 185, 187, 188, 189, 192, 196, 7,   8,   11,  12,  16,  34,
                             36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                             112, 116, 120, 124, 128, 132, 136, 140, 145, 149, 153, 157, 161, 165};
static_assert(sizeof(kList52) == 42);
// The position in the list is the bit number in the mask: 34 is bit 0, 165 is bit 27 and 145,
// placed last, is bit 28. Sorting the list would change what the written masks mean.
constexpr UCHAR kMask52[] = {34,  36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                             112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165, 145};
static_assert(sizeof(kMask52) == 29);
constexpr UCHAR kMask52J[] = {183, 184, 185, 187, 188, 189, 192, 196, 7, 8, 11, 12, 16, 34, 38, 42, 46};
static_assert(sizeof(kMask52J) == 17);

constexpr UCHAR kDefaultFlags24 = 0x2B;  // valid, IBSS, active, listed
constexpr UCHAR kValidListed = CHANNEL_FLAG_VALID | CHANNEL_FLAG_LISTED;

bool inList(const UCHAR* list, ULONG count, ULONG channel) {
  for (ULONG i = 0; i < count; i++)
    if (list[i] == channel) return true;
  return false;
}

}  // namespace

// Whether a channel is in the fixed list of its table band.
bool prvmSpctrmInBandList(ULONG band, ULONG channel) {
  return band == 0 ? inList(kList24, sizeof(kList24), channel) : inList(kList52, sizeof(kList52), channel);
}

namespace {

// Packs from the low byte up: flags, power, floor, side. Flags 0x2B with power 15 and the rest 0
// give 0x00000F2B.
ULONG eepromValue(UCHAR flags, UCHAR power, UCHAR floor, UCHAR side) {
  return static_cast<ULONG>(flags) | (static_cast<ULONG>(power) << 8) | (static_cast<ULONG>(floor) << 16) |
         (static_cast<ULONG>(side) << 24);
}

ULONG macTypeOf(SpectrumService* s) {
  ULONG macType = kMhiffMacTypeInvalid;
  mhiffGetMacType(s->mib, &macType);
  return macType;
}

bool readEeprom(SpectrumService* s, ULONG address, ULONG length, void* out) {
  if (alonExQueryEeprom(s->alon, address, length, out) != STATUS_SUCCESS) {
    dbgLogBreadcrumb("alonExQueryEeprom", __LINE__);
    return false;
  }
  return true;
}

ULONG addressOf(const EepromBand& b, ULONG macType) { return macType >= 2 ? b.sectionAddress : b.plainAddress; }

// Sets the lower channel of each pair and the one 4 above it from the same entry. In band 0 the
// pairs overlap: entry 1 sets channel 5 as an upper half, and entry 5 later sets it again as
// usable on either side (with 1 below or 9 above), so the ascending order matters.
NDIS_STATUS prvmSpctrmFillFatChanFromEeprom(SpectrumService* s, ULONG macType) {
  for (const EepromBand& b : kFatBands) {
    UCHAR entries[kMaxBandEntries * kEepEntryLength];
    if (!readEeprom(s, addressOf(b, macType), b.count * kEepEntryLength, entries)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    SpctrmTableLock hold(s->mib, s->chTable);
    for (ULONG i = 0; i < b.count; i++) {
      const UCHAR c = b.channels[i];
      const UCHAR flags = entries[2 * i];
      const UCHAR power = entries[2 * i + 1] & kEepPowerMask;
      const bool either = b.tableBand == 0 && c >= 5 && c <= 7;
      mibChTlbSetChannelEepromInfoFat(s->chTable, b.tableBand, c,
                                      eepromValue(flags, power, 0, either ? kFatSideEither : kFatSideAbove));
      mibChTlbSetChannelEepromInfoFat(s->chTable, b.tableBand, static_cast<UCHAR>(c + 4),
                                      eepromValue(flags, power, 0, kFatSideBelow));
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmSpctrmFillChanTableFromEeprom(SpectrumService* s, ULONG band) {
  const ULONG macType = macTypeOf(s);
  const bool legacyJapan = mibRegTblGet(s->regIntTable, kMmacRegJpnLegacyChannels) != 0;
  for (const EepromBand& b : kEepromBands) {
    if (b.tableBand != band) continue;
    UCHAR entries[kMaxBandEntries * kEepEntryLength];
    if (!readEeprom(s, addressOf(b, macType), b.count * kEepEntryLength, entries)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    SpctrmTableLock hold(s->mib, s->chTable);
    for (ULONG i = 0; i < b.count; i++) {
      const UCHAR c = b.channels[i];
      // Without the registry value these four keep the zeroed flags left by the clear and so are
      // not valid.
      if (!legacyJapan && (c == 34 || c == 38 || c == 42 || c == 46)) continue;
      mibChTlbSetChannelEepromInfo(s->chTable, band, c, eepromValue(entries[2 * i], entries[2 * i + 1] & kEepPowerMask, 0, 0));
    }
  }
  // The FAT fill covers both table bands, so it runs once, with band 1, and only for MAC types 1
  // to 3.
  if (band == 1 && macType >= 1 && macType <= 3) return prvmSpctrmFillFatChanFromEeprom(s, macType);
  return NDIS_STATUS_SUCCESS;
}

// Serves a SKU word that is zero or unreadable. Band 0 gets channels 1 to 13, of which 12 and 13
// lack the IBSS and active flags; 14 stays zeroed. Band 1 gets 36 to 48, 100 to 140 and 145 to 165
// in steps of 4, so 52 to 64 stay zeroed.
void prvmSpctrmFillChanTableDefaults(SpectrumService* s, ULONG band) {
  SpctrmTableLock hold(s->mib, s->chTable);
  if (band == 0) {
    const UCHAR power = static_cast<UCHAR>(mibRegTblGet(s->regIntTable, kMmacRegBand24LimitTxPower));
    for (UCHAR c = 1; c <= 13; c++)
      mibChTlbSetChannelEepromInfo(s->chTable, 0, c, eepromValue(c <= 11 ? kDefaultFlags24 : kValidListed, power, 0, 0));
    return;
  }
  const UCHAR power = static_cast<UCHAR>(mibRegTblGet(s->regIntTable, kMmacRegBand52LimitTxPower));
  const UCHAR r = s->radarMode == 1 ? (kValidListed | CHANNEL_FLAG_RADAR) : kValidListed;
  for (UCHAR c = 36; c <= 48; c += 4) mibChTlbSetChannelEepromInfo(s->chTable, 1, c, eepromValue(r | CHANNEL_FLAG_IBSS, power, 0, 0));
  for (UCHAR c = 100; c <= 140; c += 4) mibChTlbSetChannelEepromInfo(s->chTable, 1, c, eepromValue(r, power, 0, 0));
  for (UCHAR c = 145; c <= 165; c += 4) mibChTlbSetChannelEepromInfo(s->chTable, 1, c, eepromValue(r, power, 0, 0));
}

// "36,40,44": tokens split at commas (the first also at blanks and tabs), empty tokens
// skipped; each read as a decimal number (leading blanks and a sign allowed, reading stops
// at the first other character). The first number whose low byte is 0 (a token that is
// not a number) ends the list.
bool isDelimiter(char ch, bool firstToken) { return ch == ',' || (firstToken && (ch == ' ' || ch == '\t')); }

// Digits wrap modulo 2^32 and a minus sign gives the two's complement: "-5" becomes 0xFFFFFFFB,
// whose low byte is not 0, so the caller skips it instead of ending the list.
ULONG readNumber(const char* text, ULONG at, ULONG end) {
  while (at < end && (text[at] == ' ' || text[at] == '\t')) at++;
  bool negative = false;
  if (at < end && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  ULONG number = 0;
  while (at < end && text[at] >= '0' && text[at] <= '9') number = number * 10 + static_cast<ULONG>(text[at++] - '0');
  return negative ? 0u - number : number;
}

void prvmSpctrmFillChanTableFromList(SpectrumService* s, ULONG band, const RegStrValue* value) {
  char text[256];
  const ULONG length = value->length < sizeof(text) - 1 ? value->length : sizeof(text) - 1;
  std::memcpy(text, value->text, length);
  text[length] = 0;
  const UCHAR power = static_cast<UCHAR>(
      mibRegTblGet(s->regIntTable, band == 0 ? kMmacRegBand24LimitTxPower : kMmacRegBand52LimitTxPower));
  SpctrmTableLock hold(s->mib, s->chTable);
  ULONG at = 0;
  // Only the first token ends at a blank. "36 40,44" gives 36, then " 40" read as 40, then 44. In
  // "36,40 44" the second token is "40 44", which is read as 40.
  for (bool first = true;; first = false) {
    while (at < length && isDelimiter(text[at], first)) at++;
    if (at >= length) break;
    ULONG end = at;
    while (end < length && !isDelimiter(text[end], first)) end++;
    const ULONG number = readNumber(text, at, end);
    at = end;
    if ((number & 0xFF) == 0) break;
    // Compares the full number: 292 passes the low-byte test above because that byte is 36, but is
    // skipped here. The cast to UCHAR below thus never changes a value.
    if (!prvmSpctrmInBandList(band, number)) continue;
    UCHAR flags;
    if (band == 0)
      flags = number <= 11 ? kDefaultFlags24 : kValidListed;
    else
      flags = static_cast<UCHAR>(kValidListed | (number >= 36 && number <= 48 ? CHANNEL_FLAG_IBSS : 0));
    if (s->radarMode == 1) flags |= CHANNEL_FLAG_RADAR;
    mibChTlbSetChannelEepromInfo(s->chTable, band, static_cast<UCHAR>(number), eepromValue(flags, power, 0, 0));
  }
}

void applyRegistryLists(SpectrumService* s) {
  // The table stores lengths without the terminating zero: "more than 1 with it".
  const RegStrValue* band52 = mibRegStrTblGet(s->regStrTable, kMmacRegStrBand52LimitChannels);
  if (band52 && band52->length > 0) prvmSpctrmFillChanTableFromList(s, 1, band52);
  const RegStrValue* band24 = mibRegStrTblGet(s->regStrTable, kMmacRegStrBand24LimitChannels);
  if (band24 && band24->length > 0) prvmSpctrmFillChanTableFromList(s, 0, band24);
}

NDIS_STATUS fillCurrent(SpectrumService* s) {
  prvmSpctrmFillCurrentChanInfo(s, 0);
  return prvmSpctrmFillCurrentChanInfo(s, 1);
}

// The limit restarts at the regulatory maximum on each copy. Closing masks the valid flag only in
// the current part, so a copy made after closeTime is back to 0 restores the channel.
void copyInfo(UCHAR* current, const UCHAR* eeprom, UCHAR channel, bool closed) {
  current[kChInfoChannel] = channel;
  current[kChInfoFlags] = eeprom[kChEepFlags];
  current[kChInfoLimit] = eeprom[kChEepMax];
  current[kChInfoRegulatoryMax] = eeprom[kChEepMax];
  current[kChInfoFloor] = eeprom[kChEepFloor];
  if (closed) current[kChInfoFlags] &= static_cast<UCHAR>(~CHANNEL_FLAG_VALID);
}

}  // namespace

void prvmSpctrmChanTblClear(SpectrumService* s) {
  SpctrmTableLock hold(s->mib, s->chTable);
  // Whole records are zeroed, closeTime included, so a new fill also forgets which channels were
  // closed.
  RtlZeroMemory(s->chTable->records, sizeof(s->chTable->records));
}

// Under the channel table's locker, which the callers hold.
NDIS_STATUS prvmSpctrmFillCurrentChanInfoLocked(SpectrumService* s, ULONG band) {
  if (band >= kMibChannelBands) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool fat = macTypeOf(s) != 0;
  for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
    MibChannelRecord& r = s->chTable->records[band][c];
    copyInfo(r.currentInfo, r.eepromInfo, static_cast<UCHAR>(c), r.closeTime != 0);
    if (fat) copyInfo(r.currentInfoFat, r.eepromInfoFat, static_cast<UCHAR>(c), r.closeTime != 0);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmSpctrmFillCurrentChanInfo(SpectrumService* s, ULONG band) {
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  return prvmSpctrmFillCurrentChanInfoLocked(s, band);
}

// After the clear, a failed read or ordinal write returns before fillCurrent, so the current
// information is not rebuilt until a later fill succeeds.
NDIS_STATUS mSpctrmFillChanTable(MacService* service, ULONG eventId) {
  SpectrumService* s = service ? mspctrmOf(service) : nullptr;
  if (!s || !s->chTable || !s->alon || !s->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  prvmSpctrmChanTblClear(s);
  // A SKU event with reset option 0 uses the registry lists alone; an event that is neither of
  // these two gets no source, and the current part is copied from zeroed records.
  const bool readImage =
      eventId == MMAC_EV_EEPROM_READY || (eventId == MMAC_EV_SKU && mibOrdTblGet(s->ordTable, MIB_RESET_OPTION) != 0);
  if (!readImage) {
    if (eventId == MMAC_EV_SKU) applyRegistryLists(s);
    return fillCurrent(s);
  }
  USHORT variant = 0;
  if (!readEeprom(s, kEepVariant, sizeof(variant), &variant)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (variant < mibOrdTblGet(s->ordTable, MIB_CHANNEL_TABLE_VARIANT)) {
    applyRegistryLists(s);
  } else {
    const ULONG macType = macTypeOf(s);
    ULONG sku = 0;
    // Queried directly, not through readEeprom, because a failure does not end the fill: it
    // selects the defaults, just as a word of 0 does.
    const bool skuRead = alonExQueryEeprom(s->alon, macType >= 2 ? kEepSkuSection : kEepSkuPlain, sizeof(sku), &sku) ==
                         STATUS_SUCCESS;
    for (ULONG band = 0; band < kMibChannelBands; band++) {
      if (!skuRead || sku == 0) {
        prvmSpctrmFillChanTableDefaults(s, band);
      } else if (prvmSpctrmFillChanTableFromEeprom(s, band) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
    }
  }
  UCHAR bands = 0;
  if (!readEeprom(s, kEepBands, sizeof(bands), &bands) ||
      mibOrdTblSet(s->ordTable, MIB_CHANNEL_TABLE_BANDS, bands) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return fillCurrent(s);
}

namespace {

bool writeMask(NDIS_HANDLE configuration, const WCHAR* keyword, ULONG value) {
  ULONG n = 0;
  while (keyword[n]) n++;
  NDIS_STRING name{static_cast<USHORT>(n * sizeof(WCHAR)), static_cast<USHORT>((n + 1) * sizeof(WCHAR)),
                   const_cast<WCHAR*>(keyword)};
  NDIS_CONFIGURATION_PARAMETER parameter{};
  parameter.ParameterType = NdisParameterInteger;
  parameter.ParameterData.IntegerData = value;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisWriteConfiguration(&status, configuration, &name, &parameter);
  return status == NDIS_STATUS_SUCCESS;
}

// Tests the EEPROM flags, so a channel closed for a time still counts. All three flags are needed:
// the default channels 12 and 13 lack IBSS and are left out.
bool countsForMask(const MibChannelRecord& r) {
  constexpr UCHAR kNeeded = CHANNEL_FLAG_VALID | CHANNEL_FLAG_LISTED | CHANNEL_FLAG_IBSS;
  return (r.eepromInfo[kChEepFlags] & kNeeded) == kNeeded;
}

}  // namespace

NDIS_STATUS mSpctrmWriteChannelMask(MacService* service) {
  SpectrumService* s = service ? mspctrmOf(service) : nullptr;
  if (!s || !s->chTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The NDIS configuration calls need PASSIVE_LEVEL; at a higher level nothing is written and the
  // caller still gets success.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG mask24 = 0, mask52 = 0, mask52J = 0;
  {
    SpctrmTableLock hold(s->mib, s->chTable);
    // Channel c maps to bit c - 1, so the default channels 1 to 11 give 0x7FF.
    for (ULONG c = 1; c <= 14; c++)
      if (countsForMask(s->chTable->records[0][c])) mask24 |= 1u << (c - 1);
    for (ULONG i = 0; i < sizeof(kMask52); i++)
      if (countsForMask(s->chTable->records[1][kMask52[i]])) mask52 |= 1u << i;
    // Shifted up by one to keep bit 0 free for the marker set below: 183 is bit 1 and 46 is bit
    // 17.
    for (ULONG i = 0; i < sizeof(kMask52J); i++)
      if (countsForMask(s->chTable->records[1][kMask52J[i]])) mask52J |= 1u << (i + 1);
  }
  // Bit 29, the first past the 29 channel bits, marks a mask with at least one channel. The
  // defaults 36, 40, 44 and 48 set bits 1, 3, 5 and 7, giving 0x200000AA.
  if (mask52) mask52 |= 0x20000000;
  if (mask52J) mask52J |= 1;
  NDIS_HANDLE configuration = nullptr;
  if (mpdlOpenConfiguration(fpGetMiniportAdapterHandle(service->fp), &configuration) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Stops at the first failed write without undoing earlier ones; the handle is closed in either
  // case.
  const bool written = writeMask(configuration, u"ChannelMaskBand52", mask52) &&
                       writeMask(configuration, u"ChannelMaskBand52J", mask52J) &&
                       writeMask(configuration, u"ChannelMaskBand24B", mask24) &&
                       writeMask(configuration, u"ChannelMaskBand24G", mask24);
  NdisCloseConfiguration(configuration);
  if (!written) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
