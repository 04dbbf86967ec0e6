// Rate forms (500 kbit/s element units, firmware rate codes, RateMask), their
// conversions, the rate queries and the expected-throughput tables.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

// Element units (500 kbit/s) of the mask bits.
constexpr UCHAR kCckUnits[4] = {2, 4, 11, 22};
constexpr UCHAR kOfdmUnits[8] = {12, 18, 24, 36, 48, 72, 96, 108};
// Firmware codes of the mask bits.
constexpr ULONG kOfdmCodes[8] = {13, 15, 5, 7, 9, 11, 1, 3};
// The position in this table and in kOfdmCodes is the mask bit, and rates rise with it, which lets
// utilGetHighestUCodeRate take the top bit as the fastest rate of the group.
constexpr ULONG kCckCodes[4] = {10, 20, 55, 110};
// Legacy codes in rate-index order 0-11 and their rates (5.5 Mbit/s reads as 5).
constexpr ULONG kLegacyCodes[12] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};
constexpr ULONG kLegacyMbps[12] = {6, 9, 12, 18, 24, 36, 48, 54, 1, 2, 5, 11};
// HT rates per MCS, one to three streams; MCS 0 counts as 6 Mbit/s.
constexpr ULONG kHtMbps[24] = {6,  12, 18, 24, 36,  48,  54,  60,  12,  24,  36,  48,
                               72, 96, 108, 120, 18, 36, 54, 72, 108, 144, 162, 180};

// Marks a firmware code whose low byte is an MCS instead of a legacy code. It must be tested
// first, since the same low byte can mean either: 0x105 is MCS 5, while 5 is the legacy 12 Mbit/s.
constexpr ULONG kHtCodeFlag = 0x100;

struct RateBitTable {
  ULONG v[128];
  constexpr RateBitTable() : v() {
    // The 0x200 marker tells CCK entries from OFDM ones, because both groups number their bits
    // from 0. Units 22 give 0x208 (CCK bit 3) and units 108 give 0x80 (OFDM bit 7); a zero entry
    // is an unknown rate.
    for (ULONG i = 0; i < 4; ++i) v[kCckUnits[i]] = 0x200 | (1u << i);
    for (ULONG i = 0; i < 8; ++i) v[kOfdmUnits[i]] = 1u << i;
  }
};
constexpr RateBitTable kRateBits;

// A RateMask holds one group per byte: 0 is basic OFDM, 1 basic CCK, 2 optional OFDM, 3 optional
// CCK, and the HT MCS bits start at byte 4.
inline UCHAR maskByte(RateMask m, ULONG i) { return static_cast<UCHAR>(m >> (8 * i)); }
inline RateMask clearBit(RateMask m, ULONG byte, ULONG bit) { return m & ~(RateMask{1} << (8 * byte + bit)); }
inline bool testBit(RateMask m, ULONG byte, ULONG bit) { return (m >> (8 * byte + bit)) & 1; }

// The mask bit of a rate (element units, basic flag clear) in its group, or -1.
LONG ofdmBitOfUnits(UCHAR units) {
  const ULONG bits = kRateBits.v[units & 0x7F];
  return bits != 0 && !(bits & 0x200) ? __builtin_ctz(bits) : -1;
}
LONG cckBitOfUnits(UCHAR units) {
  const ULONG bits = kRateBits.v[units & 0x7F];
  return (bits & 0x200) ? __builtin_ctz(bits & 0xFF) : -1;
}

// Sets the rates of one element body into the mask.
void addRatesOfElement(const UCHAR* element, RateMask* mask, ULONG* foreignBasic) {
  // The length byte alone bounds the loop, so the element must really hold that many bytes after
  // its two-byte header.
  ULONG length = element[1];
  for (ULONG i = 0; i < length; ++i) {
    UCHAR r = element[2 + i];
    // The basic flag selects the group and is not part of the rate. 0x82 has units 2 and sets bit
    // 8 (0x100), while 0x6C has units 108 and sets bit 16 + 7 = 23.
    bool basic = (r & kRateBasicFlag) != 0;
    UCHAR units = r & 0x7F;
    LONG bit = ofdmBitOfUnits(units);
    if (bit >= 0) {
      *mask |= RateMask{1} << ((basic ? 0 : 16) + bit);
      continue;
    }
    bit = cckBitOfUnits(units);
    if (bit >= 0) {
      *mask |= RateMask{1} << ((basic ? 8 : 24) + bit);
      continue;
    }
    // An unknown rate matters only if it is basic: 0x8A (units 10) raises the flag, 0x0A is
    // dropped silently.
    if (basic) *foreignBasic = 1;
  }
}

// The zero test is required, because __builtin_clz has no defined result for 0.
LONG highestBit(ULONG bits) { return bits != 0 ? 31 - __builtin_clz(bits) : -1; }

// ---- Expected throughput ----------------------------------------------------------------
// Columns 3-10: non-HT 3 plain, 4 and 5 by selector and protection; HT 6-10 by aggregation,
// selector A and selector E.
constexpr ExpectedTptEntry kTptCck[4] = {
    {-86, 11, 11, {6000, 0, 0, 0, 0, 0, 0, 0}},
    {-88, 5, 10, {3000, 0, 0, 0, 0, 0, 0, 0}},
    {-90, 2, 9, {1200, 0, 0, 0, 0, 0, 0, 0}},
    {-92, 1, 8, {600, 0, 0, 0, 0, 0, 0, 0}},
};
// Rows in these tables run from the strongest RSSI threshold down, which the first-match search by
// RSSI relies on. The third number is the rate index: 54 has 7 as in kLegacyCodes, and HT rows add
// 12 to the MCS. At -88 the row for 6 precedes the one for 5, so an RSSI search returns 6 and the
// row for 5 is reached only by rate.
constexpr ExpectedTptEntry kTptMixed[12] = {
    {-60, 54, 7, {23000, 12000, 14000, 0, 0, 0, 0, 0}}, {-64, 48, 6, {21000, 11000, 12500, 0, 0, 0, 0, 0}},
    {-68, 36, 5, {17000, 9000, 10000, 0, 0, 0, 0, 0}},  {-80, 24, 4, {12500, 7000, 7500, 0, 0, 0, 0, 0}},
    {-84, 18, 3, {10000, 5500, 6000, 0, 0, 0, 0, 0}},   {-85, 12, 2, {7000, 4000, 4500, 0, 0, 0, 0, 0}},
    {-86, 11, 11, {6000, 3500, 4000, 0, 0, 0, 0, 0}},   {-87, 9, 1, {5000, 3000, 3200, 0, 0, 0, 0, 0}},
    {-88, 6, 0, {3500, 2000, 2200, 0, 0, 0, 0, 0}},     {-88, 5, 10, {3000, 1800, 2000, 0, 0, 0, 0, 0}},
    {-90, 2, 9, {1200, 800, 900, 0, 0, 0, 0, 0}},       {-92, 1, 8, {600, 400, 450, 0, 0, 0, 0, 0}},
};
constexpr ExpectedTptEntry kTptOfdm[8] = {
    {-60, 54, 7, {23000, 12000, 0, 0, 0, 0, 0, 0}}, {-64, 48, 6, {21000, 11000, 0, 0, 0, 0, 0, 0}},
    {-72, 36, 5, {17000, 9000, 0, 0, 0, 0, 0, 0}},  {-80, 24, 4, {12500, 7000, 0, 0, 0, 0, 0, 0}},
    {-84, 18, 3, {10000, 5500, 0, 0, 0, 0, 0, 0}},  {-85, 12, 2, {7000, 4000, 0, 0, 0, 0, 0, 0}},
    {-87, 9, 1, {5000, 3000, 0, 0, 0, 0, 0, 0}},    {-89, 6, 0, {3500, 2000, 0, 0, 0, 0, 0, 0}},
};
constexpr ExpectedTptEntry kTptHt1[8] = {
    {-60, 60, 19, {25000, 15000, 0, 26000, 26000, 0, 16000, 16000}},
    {-64, 54, 18, {23000, 13500, 0, 24000, 24000, 0, 14500, 14500}},
    {-72, 48, 17, {21000, 12000, 0, 22000, 22000, 0, 13000, 13000}},
    {-80, 24, 15, {12500, 7000, 0, 13000, 13000, 0, 7500, 7500}},
    {-84, 18, 14, {10000, 5500, 0, 10500, 10500, 0, 6000, 6000}},
    {-85, 12, 13, {7000, 4000, 0, 7500, 7500, 0, 4500, 4500}},
    {-87, 9, 1, {5000, 3000, 0, 5500, 5500, 0, 3200, 3200}},
    {-89, 6, 12, {1000, 1000, 0, 1000, 1000, 0, 1000, 1000}},
};
constexpr ExpectedTptEntry kTptHt3[8] = {
    {-60, 120, 27, {36000, 15000, 0, 36000, 38000, 38000, 15000, 15000}},
    {-64, 108, 26, {33000, 14000, 0, 33000, 35000, 35000, 14000, 14000}},
    {-72, 96, 25, {30000, 13000, 0, 30000, 32000, 32000, 13000, 13000}},
    {-80, 24, 15, {12500, 7000, 0, 12500, 13000, 13000, 7000, 7000}},
    {-84, 18, 14, {10000, 5500, 0, 10000, 10500, 10500, 5500, 5500}},
    {-85, 12, 13, {7000, 4000, 0, 7000, 7500, 7500, 4000, 4000}},
    {-87, 9, 1, {5000, 3000, 0, 5000, 5500, 5500, 3000, 3000}},
    {-89, 6, 12, {1000, 1000, 0, 1000, 1000, 1000, 1000, 1000}},
};
// At 40 MHz the tables keep the rows of 20 MHz: HT 2 is HT 1, HT 4 is HT 3.
constexpr const ExpectedTptEntry (&kTptHt2)[8] = kTptHt1;
constexpr const ExpectedTptEntry (&kTptHt4)[8] = kTptHt3;

struct TptTable {
  const ExpectedTptEntry* rows;
  ULONG count;
};

// The first row that match(row) accepts, else the last row.
template <typename Match>
const ExpectedTptEntry* firstTptRow(const TptTable& table, Match match) {
  for (ULONG i = 0; i < table.count; ++i)
    if (match(table.rows[i])) return &table.rows[i];
  // Falling back to the last row means a lookup cannot come back empty, but the table must have at
  // least one row.
  return &table.rows[table.count - 1];
}

}  // namespace

// Spells out the 128 constants of kRateBits one by one, since a built-in array cannot be
// initialized from another array. The macros expand to indices 0 to 127 in order, so the size and
// the expansion must change together.
const ULONG utilRateBitTable[128] = {
#define R(i) kRateBits.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64)
#undef R64
#undef R8
#undef R
};

// Chooses the expected-throughput table; fails for a non-HT band other than 0 or 1.
static NDIS_STATUS prvUtilGetExpectedTptTable(ULONG phyMode, ULONG band, ULONG ht, ULONG twoStreams, ULONG fat40,
                                              TptTable* out) {
  // HT is decided before the band, so with ht set neither band nor phyMode is looked at. phyMode
  // matters only in band 0, where modes 1 and 2 get the mixed table.
  if (ht) {
    if (twoStreams)
      *out = fat40 ? TptTable{kTptHt4, 8} : TptTable{kTptHt3, 8};
    else
      *out = fat40 ? TptTable{kTptHt2, 8} : TptTable{kTptHt1, 8};
    return NDIS_STATUS_SUCCESS;
  }
  if (band == 1) {
    *out = {kTptOfdm, 8};
    return NDIS_STATUS_SUCCESS;
  }
  if (band == 0) {
    *out = (phyMode == 1 || phyMode == 2) ? TptTable{kTptMixed, 12} : TptTable{kTptCck, 4};
    return NDIS_STATUS_SUCCESS;
  }
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

void utilRateTablesInit() {
  // The conversion tables are constant; nothing is built at run time.
}

void utilInitialize() {
  utilRateTablesInit();
  constexpr ULONG kPacketQueueBlock = 32;
  // Creates the list only if no list serves this size yet, so a repeated call does not add a
  // second one. The lookup afterwards is how a failed creation is noticed; it leaves a trace and
  // is not reported to the caller.
  if (OsLookasideForSize(kPacketQueueBlock) == nullptr) {
    OsInitLookasideList(kPacketQueueBlock, PoolTag("VokH"), 32);
    if (OsLookasideForSize(kPacketQueueBlock) == nullptr) BREADCRUMB();
  }
}

// Indices 0 to 11 are legacy rates and 12 upwards are MCS 0 onwards: index 15 gives 0x103. An
// index out of range gives 0, which is not a code in the legacy table.
ULONG utilRateIndexToUCode(ULONG index) {
  if (index < 12) return kLegacyCodes[index];
  if (index < kRateIndexCount) return kHtCodeFlag + (index - 12);
  return 0;
}

// The inverse of utilRateIndexToUCode: 0x103 gives 12 + 3 = 15. Only the HT flag and the low byte
// count, so other flag bits do not disturb the result, and an unknown code gives 0xFF.
ULONG utilUCodeToRateIndex(ULONG code) {
  if (code & kHtCodeFlag) {
    ULONG mcs = code & 0xFF;
    return mcs < 24 ? 12 + mcs : 0xFF;
  }
  ULONG c = code & 0xFF;
  for (ULONG i = 0; i < 12; ++i)
    if (kLegacyCodes[i] == c) return i;
  return 0xFF;
}

// Writes the length and at most eight rates, so element needs room for ten bytes; the caller sets
// the element id. Whatever was not written stays in remaining, including any HT bits, so that a
// second call can continue from there.
void utilSupportedRatesToIe(UCHAR* element, RateMask mask, ULONG mixed, RateMask* remaining) {
  RateMask rest = mask;
  ULONG count = 0;
  ULONG cckWritten = 0;
  for (ULONG i = 0; i < 4 && count < 8; ++i) {
    if (testBit(mask, 1, i)) {
      element[2 + count++] = kCckUnits[i] | kRateBasicFlag;
      // A rate marked both basic and optional is written once, as basic. Both bits are cleared, or
      // the optional copy would turn up again in the extended element.
      rest = clearBit(clearBit(rest, 1, i), 3, i);
      ++cckWritten;
    } else if (testBit(mask, 3, i)) {
      element[2 + count++] = kCckUnits[i];
      rest = clearBit(rest, 3, i);
      ++cckWritten;
    }
  }
  // Without mixed, OFDM rates are left out once a CCK rate has been written. They stay in rest,
  // and a second call on rest finds no CCK bits and writes them.
  if (mixed || cckWritten == 0) {
    for (ULONG i = 0; i < 8 && count < 8; ++i) {
      if (testBit(mask, 0, i)) {
        element[2 + count++] = kOfdmUnits[i] | kRateBasicFlag;
        rest = clearBit(clearBit(rest, 0, i), 2, i);
      } else if (testBit(mask, 2, i)) {
        element[2 + count++] = kOfdmUnits[i];
        rest = clearBit(rest, 2, i);
      }
    }
  }
  element[1] = static_cast<UCHAR>(count);
  if (remaining != nullptr) *remaining = rest;
}

// Replaces the supported-rates element of the frame and puts what did not fit into an extended
// one. With all twelve legacy rates and mixed set, the first takes the four CCK rates and 6 to 18
// Mbit/s, the second 24 to 54. If the second step fails, the first element has already been added.
NDIS_STATUS utilAddRatesIe(FlowContext* flow, MgmtFrameDescriptor* frame, RateMask mask, ULONG mixed) {
  if (flow == nullptr || frame == nullptr) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  UCHAR* element = static_cast<UCHAR*>(cfAllocate(flow, kIeMaxLength));
  if (element == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RateMask rest = mask;
  utilRemoveAnIePtrFromIeDescList(&frame->ie.lists[kIeListSupportedRates]);
  element[0] = kIeIdSupportedRates;
  utilSupportedRatesToIe(element, mask, mixed, &rest);
  NDIS_STATUS status = utilAddIe(flow, &frame->writePosition, element, &frame->ie.lists[kIeListSupportedRates]);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Only the low 32 bits are legacy rates. HT bits always survive in rest, and without this mask
  // they would produce an empty extended element.
  if ((rest & 0xFFFFFFFFull) != 0) {
    utilRemoveAnIePtrFromIeDescList(&frame->ie.lists[kIeListExtendedRates]);
    element[0] = kIeIdExtendedRates;
    utilSupportedRatesToIe(element, rest, mixed, &rest);
    status = utilAddIe(flow, &frame->writePosition, element, &frame->ie.lists[kIeListExtendedRates]);
  }
  return status;
}

// Builds the mask from the first supported-rates element, all extended-rates elements and the
// first HT capabilities element. Missing elements add nothing, so an empty descriptor gives mask 0
// and success. A basic rate outside the tables is reported in outForeignBasic and does not fail
// the call.
NDIS_STATUS utilGetRatesFromIeDesc(const IeDescriptor* descriptor, ULONG band, RateMask* outMask,
                                   ULONG* outForeignBasic) {
  if (descriptor == nullptr || outMask == nullptr || outForeignBasic == nullptr) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  RateMask mask = 0;
  ULONG foreign = 0;
  const IeList& supported = descriptor->lists[kIeListSupportedRates];
  if (supported.first != nullptr && supported.first->element != nullptr)
    addRatesOfElement(supported.first->element, &mask, &foreign);
  for (const IeListNode* n = descriptor->lists[kIeListExtendedRates].first; n != nullptr; n = n->next)
    if (n->element != nullptr) addRatesOfElement(n->element, &mask, &foreign);
  // Band 1 has no CCK, so bytes 1 and 3 of the mask are dropped; the OFDM groups stay.
  if (band == 1) mask &= ~RateMask{0xFF00FF00};
  const IeListNode* ht = descriptor->lists[kIeListHtCapabilities].first;
  if (ht != nullptr && ht->element != nullptr) {
    // The MCS set starts 3 bytes into the body (after capability info and A-MPDU
    // parameters); a vendor-form element carries its OUI and type first.
    ULONG bodyOffset = ht->element[0] == kIeIdVendor ? kIeVendorHtBodyOffset : 0;
    ULONG mcsOffset = bodyOffset + 3;
    // Three MCS bytes are read, so the body must reach past them: without a vendor prefix
    // mcsOffset is 3 and the length must be at least 6. A shorter element only loses its HT rates,
    // and the legacy ones still count.
    if (ht->element[1] >= mcsOffset + 3) {
      const UCHAR* mcs = ht->element + 2 + mcsOffset;
      // MCS 0 becomes mask bit 32. MCS bytes of 0xFF, 0xFF and 0 therefore fill bits 32 to 47.
      mask |= (RateMask{mcs[0]} << 32) | (RateMask{mcs[1]} << 40) | (RateMask{mcs[2]} << 48);
    } else {
      BREADCRUMB();
    }
  }
  *outMask = mask;
  *outForeignBasic = foreign;
  return NDIS_STATUS_SUCCESS;
}

ULONG utilUCodeRateToMbps(ULONG code) {
  if (code & kHtCodeFlag) {
    ULONG mcs = code & 0xFF;
    return mcs < 24 ? kHtMbps[mcs] : 0;
  }
  ULONG c = code & 0xFF;
  for (ULONG i = 0; i < 12; ++i)
    if (kLegacyCodes[i] == c) return kLegacyMbps[i];
  return 0;
}

// Takes the top set bit of one group and returns its rate in Mbit/s, or 0 for an empty group. OFDM
// bits 0x15 have top bit 4, which is code 9 and so 24 Mbit/s. HT takes precedence over ofdm and
// looks at MCS 0 to 15 only.
ULONG utilGetHighestUCodeRate(ULONG bits, BOOLEAN ofdm, BOOLEAN ht) {
  if (ht) {
    LONG top = highestBit(bits & 0xFFFF);
    return top < 0 ? 0 : kHtMbps[top];
  }
  if (ofdm) {
    LONG top = highestBit(bits & 0xFF);
    return top < 0 ? 0 : utilUCodeRateToMbps(kOfdmCodes[top]);
  }
  LONG top = highestBit(bits & 0x0F);
  return top < 0 ? 0 : utilUCodeRateToMbps(kCckCodes[top]);
}

namespace {
ULONG highestOfGroups(ULONG cck, ULONG ofdm, ULONG ht) {
  ULONG best = utilGetHighestUCodeRate(cck, FALSE, FALSE);
  ULONG o = utilGetHighestUCodeRate(ofdm, TRUE, FALSE);
  ULONG h = utilGetHighestUCodeRate(ht, FALSE, TRUE);
  if (o > best) best = o;
  if (h > best) best = h;
  return best;
}
// Merges the basic and optional copies of a group, so that a rate basic on one side and optional
// on the other still counts as common.
ULONG cckGroup(RateMask m) { return maskByte(m, 1) | maskByte(m, 3); }
ULONG ofdmGroup(RateMask m) { return maskByte(m, 0) | maskByte(m, 2); }
ULONG htGroup(RateMask m) { return static_cast<ULONG>(m >> 32); }
}  // namespace

// Each group is intersected separately before the best rate is taken. With no rate in common the
// result is 0 and the status is still success, so callers must check the value.
NDIS_STATUS utilGetHighestCommonRate(RateMask a, RateMask b, ULONG* outMbps) {
  if (outMbps == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outMbps = highestOfGroups(cckGroup(a) & cckGroup(b), ofdmGroup(a) & ofdmGroup(b), htGroup(a) & htGroup(b));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS utilGetMaxRate(RateMask mask, ULONG* outMbps) {
  if (outMbps == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outMbps = mask == 0 ? 54 : highestOfGroups(cckGroup(mask), ofdmGroup(mask), htGroup(mask));
  return NDIS_STATUS_SUCCESS;
}

// Answers through outFound; the status only tells whether the arguments were usable. Basic and
// optional entries count alike, and the basic flag of rate is ignored.
NDIS_STATUS utilIsRateInMask(RateMask mask, ULONG bandKind, ULONG ofdmAllowed, UCHAR rate, ULONG* outFound) {
  if (outFound == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outFound = 0;
  UCHAR units = rate & 0x7F;
  // The HT selector is not a real rate, so any MCS bit in the mask satisfies it. This happens
  // before bandKind is examined, so even an unknown bandKind succeeds here.
  if (units == kRateHtSelector && htGroup(mask) != 0) {
    *outFound = 1;
    return NDIS_STATUS_SUCCESS;
  }
  bool ofdmTests;
  if (bandKind == 0 || bandKind == 2) {
    LONG bit = cckBitOfUnits(units);
    if (bit >= 0 && (testBit(mask, 1, bit) || testBit(mask, 3, bit))) {
      *outFound = 1;
      return NDIS_STATUS_SUCCESS;
    }
    ofdmTests = ofdmAllowed != 0;
  } else if (bandKind == 1) {
    // Band kind 1 tests OFDM whatever ofdmAllowed says; for kinds 0 and 2 that argument decides.
    ofdmTests = true;
  } else {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (ofdmTests) {
    LONG bit = ofdmBitOfUnits(units);
    if (bit >= 0 && (testBit(mask, 0, bit) || testBit(mask, 2, bit))) *outFound = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

// Requires every basic rate of the element to be in the mask. Optional rates are skipped, so an
// element without basic rates, or with length 0, is compatible. An error from the rate test also
// leaves outCompatible at 0.
NDIS_STATUS utilAreRatesCompatible(RateMask mask, ULONG bandKind, ULONG ofdmAllowed, const UCHAR* ratesElement,
                                   ULONG* outCompatible) {
  if (ratesElement == nullptr || outCompatible == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outCompatible = 1;
  ULONG length = ratesElement[1];
  for (ULONG i = 0; i < length; ++i) {
    UCHAR r = ratesElement[2 + i];
    if (!(r & kRateBasicFlag)) continue;
    ULONG found = 0;
    NDIS_STATUS status = utilIsRateInMask(mask, bandKind, ofdmAllowed, r, &found);
    if (status != NDIS_STATUS_SUCCESS) {
      *outCompatible = 0;
      return status;
    }
    if (!found) {
      *outCompatible = 0;
      break;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS utilFromIntToRate(ULONG legacyOnly, ULONG mbps, UtilRateBits* out) {
  if (out == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The legacy bits follow the two lowest mask bytes: OFDM from 0x01, CCK from 0x100.
  out->legacy = 0;
  out->ht = 0;
  switch (mbps) {
    case 1: out->legacy = 0x100; break;
    case 2: out->legacy = 0x200; break;
    case 5: out->legacy = 0x400; break;
    case 11: out->legacy = 0x800; break;
    case 6: out->legacy = 0x01; break;
    case 9: out->legacy = 0x02; break;
    case 12: out->legacy = 0x04; break;
    case 18: out->legacy = 0x08; break;
    case 24: out->legacy = 0x10; break;
    case 36: out->legacy = 0x20; break;
    case 48: out->legacy = 0x40; break;
    case 54: out->legacy = 0x80; break;
    default: break;
  }
  if (legacyOnly) {
    // Legacy-only callers get an error for a rate such as 60. Otherwise an unknown rate returns
    // success with both fields 0.
    if (out->legacy == 0) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
  }
  switch (mbps) {
    case 6: out->ht = 0x1; break;
    // Rates reachable with one or two streams set two MCS bits: 12 Mbit/s is MCS 1 and MCS 8 in
    // kHtMbps, hence 0x102.
    case 12: out->ht = 0x102; break;
    case 18: out->ht = 0x4; break;
    case 24: out->ht = 0x208; break;
    case 36: out->ht = 0x410; break;
    case 48: out->ht = 0x820; break;
    case 54: out->ht = 0x40; break;
    case 60: out->ht = 0x80; break;
    case 72: out->ht = 0x1000; break;
    case 96: out->ht = 0x2000; break;
    case 108: out->ht = 0x4000; break;
    case 120: out->ht = 0x8000; break;
    default: break;
  }
  return NDIS_STATUS_SUCCESS;
}

// Only checks that the rate is in the list: the value stored is the rate itself, not its position,
// so 22 gives 22. An unlisted rate leaves outIndex untouched.
NDIS_STATUS utilGetIdByRate(ULONG rate, ULONG* outIndex) {
  static constexpr UCHAR kRates[17] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
  if (outIndex == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (UCHAR r : kRates) {
    if (r == rate) {
      *outIndex = rate;
      return NDIS_STATUS_SUCCESS;
    }
  }
  BREADCRUMB();
  return STATUS_NOT_SUPPORTED;
}

// The caller must set band and preamble in the record beforehand, as both are read here and only
// the ordinals are overwritten. For an unknown legacy code, words 1 and 5, and outside band 1 also
// 8 and 10, are already filled and the others stay 0.
void utilGetRateStatOrdinals(ULONG code, ULONG alternate, RateStatOrdinals* record) {
  if (record == nullptr) {
    BREADCRUMB();
    return;
  }
  auto w = [record](int word) -> ULONG& { return record->ordinal[word - 1]; };  // words 1 to 12
  for (ULONG i = 0; i < 12; ++i) record->ordinal[i] = 0;
  bool g = record->band != 1;
  ULONG p = record->preamble;
  w(1) = (g ? 8 : 5) + p;
  w(5) = g ? 178 : 7;
  if (g) {
    w(8) = 150;
    w(10) = 153;
  }
  if (code & kHtCodeFlag) {
    ULONG mcs = code & 0xFF;
    ULONG d;
    // The combined test must come first, since a code with both bits would also satisfy either
    // single test. In the g case each block lies 102 above the previous one, in the order no bit,
    // 0x2000, 0x400, both.
    if ((code & 0x2400) == 0x2400) {
      if (g) { w(6) = 896; w(9) = 869; w(11) = 871; d = 844; } else { w(6) = 486; d = 461; }
    } else if (code & 0x400) {
      if (g) { w(6) = 794; w(9) = 767; w(11) = 769; d = 742; } else { w(6) = 409; d = 384; }
    } else if (code & 0x2000) {
      if (g) { w(6) = 692; w(9) = 665; w(11) = 667; d = 640; } else { w(6) = 332; d = 307; }
    } else {
      if (g) { w(6) = 590; w(9) = 563; w(11) = 565; d = 538; } else { w(6) = 253; d = 228; }
    }
    // Code 0x103 in band 0 with preamble 0 has d = 538, so word 2 is 513. With m = 4, word 3
    // becomes 517, word 7 is 594 and word 12 is 569.
    w(2) = p == 0 ? d - 25 : d;
    ULONG m = mcs + 1;
    w(3) = m + w(2);
    w(7) = m + w(6);
    if (record->band == 0) w(12) = m + w(11);
    return;
  }
  ULONG index = utilUCodeToRateIndex(code);
  if (index == 0xFF) {
    BREADCRUMB();
    return;
  }
  // Code 110 has index 11, so with alternate 0 d is 16. In band 0 with preamble 1, word 2 is 123,
  // word 3 is 139, word 7 is 194 and word 12 is 169.
  ULONG d = index + 8 * (alternate & 1) + 5;
  if (g) {
    w(6) = 178;
    w(2) = p ? 123 : 98;
    w(12) = d + 153;
  } else {
    w(6) = 60;
    w(2) = p ? 35 : 10;
    w(4) = 86 + p;
  }
  w(3) = d + w(2);
  w(7) = d + w(6);
}

ULONG utilGetMaxLinkSpeedWhenUnAssoc(const UtilLinkSpeedState* state, UtilLinkSpeed* out) {
  if (state == nullptr || out == nullptr) {
    BREADCRUMB();
    return 0;
  }
  if (state->enabled == 0) {
    out->transmit = out->receive = 110000;
  } else if (state->ht != 1) {
    out->transmit = out->receive = 540000;
  } else {
    // In the HT case receive stays at this value whatever the streams and width; only transmit
    // depends on them, and transmit is also the return value.
    out->receive = 540000;
    bool wide = state->fat40A != 0 || state->fat40B != 0;
    switch (state->streams) {
      case 0:
        BREADCRUMB();
        out->transmit = 540000;
        break;
      case 1: out->transmit = wide ? 1500000 : 720000; break;
      case 2: out->transmit = wide ? 3000000 : 1440000; break;
      // Three streams and anything above share these values.
      default: out->transmit = wide ? 4500000 : 2170000; break;
    }
  }
  return out->transmit;
}

NDIS_STATUS utilGetExpectTptEntryByRssi(LONG rssi, ULONG phyMode, ULONG band, ULONG ht, ULONG twoStreams,
                                        ULONG fat40, const ExpectedTptEntry** out) {
  TptTable table;
  if (out == nullptr || prvUtilGetExpectedTptTable(phyMode, band, ht, twoStreams, fat40, &table) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // An RSSI outside -100 to 0 is treated as the weakest signal. As -100 lies below every
  // threshold, the search then ends on the last row. A valid -70 in the mixed table passes over
  // -60, -64 and -68 and stops at -80, the row for 24.
  if (rssi < -100 || rssi > 0) rssi = -100;
  *out = firstTptRow(table, [rssi](const ExpectedTptEntry& row) { return row.rssiThreshold <= rssi; });
  return NDIS_STATUS_SUCCESS;
}

// The rate must match exactly. One the table lacks, such as 11 in the OFDM table, silently yields
// the last row, here 6, so callers should compare the returned rate if that matters.
NDIS_STATUS utilGetExpectTptEntryByRate(LONG rate, ULONG phyMode, ULONG band, ULONG ht, ULONG twoStreams,
                                        ULONG fat40, const ExpectedTptEntry** out) {
  TptTable table;
  if (out == nullptr || prvUtilGetExpectedTptTable(phyMode, band, ht, twoStreams, fat40, &table) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = firstTptRow(table, [rate](const ExpectedTptEntry& row) { return row.rate == rate; });
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS utilGetTptFromEntry(const ExpectedTptEntry* entry, ULONG selectorA, ULONG protection, ULONG ht,
                                ULONG aggregation, ULONG selectorE, ULONG* outValue) {
  if (entry == nullptr || outValue == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG column;
  if (!ht) {
    // Without HT, protection counts only when selectorA is set. For the 54 row of the mixed table
    // the three results are 23000, 12000 and, with protection, 14000.
    column = selectorA == 0 ? 3 : (protection ? 5 : 4);
  } else if (aggregation) {
    // With aggregation selectorE outranks selectorA, so column 10 needs selectorA without
    // selectorE.
    column = selectorE ? 8 : (selectorA ? 10 : 7);
  } else if (selectorE) {
    column = selectorA ? 9 : 6;
  } else {
    BREADCRUMB();  // no column for HT without aggregation and selector E
    return STATUS_UNSUCCESSFUL;
  }
  *outValue = static_cast<ULONG>(entry->throughput[column - 3]);
  return NDIS_STATUS_SUCCESS;
}
