// The OrdinalDescriptor table by which the statistics and diagnostic OIDs name ordinals
// of both MAC halves with a 16-bit reference {group, row}.
//
// The rows are this driver's own assignment, filled from the two MIB layouts:
// - group 0: the upper counters the statistics set clears (row 0 reserved, 0xFAFAFAFA;
//   the rest: none);
// - group 1: upper scalar ordinals 0-30; group 2: upper variable-length slots 0-8;
// - groups 3, 4, 5 and 7: counters of upper services not built yet (none until then);
// - the other groups: the lower ordinals in order, 0 onwards.
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hsys_internal.h"

namespace {

constexpr ULONG kGroupSizes[kOrdinalDescriptorGroups] = {92, 31, 9, 4, 106, 11, 38, 4, 23,
                                                         142, 255, 6, 235, 102, 209, 14, 102, 102};
constexpr ULONG kRowCount = [] {
  ULONG n = 0;
  for (ULONG size : kGroupSizes) n += size;
  return n;
}();
static_assert(kRowCount == 1485);

constexpr ULONG kUpperMib = 1;
constexpr ULONG kLowerMib = 2;
constexpr OrdinalDescriptor kNone = {kUpperMib, 0, kOrdinalNone};
constexpr ULONG kGroup0Counters[] = {MIB_RX_OUTSTANDING_SUM, MIB_TX_NBLS_COMPLETED, MIB_RX_FRAMES_INDICATED,
                                     MIB_TX_NBLS_SENT, MIB_TX_NBLS_FAILED};

struct Table {
  OrdinalDescriptor rows[kRowCount];
  ULONG first[kOrdinalDescriptorGroups];
};

constexpr Table build() {
  Table t{};
  ULONG at = 0;
  ULONG lower = 0;
  for (ULONG g = 0; g < kOrdinalDescriptorGroups; g++) {
    t.first[g] = at;
    for (ULONG r = 0; r < kGroupSizes[g]; r++, at++) {
      OrdinalDescriptor d = kNone;
      switch (g) {
        case 0:
          if (r == 0) d = {kUpperMib, 0, kOrdinalNoneAlt};
          if (r >= 1 && r - 1 < sizeof(kGroup0Counters) / sizeof(ULONG)) d = {kUpperMib, 0, kGroup0Counters[r - 1]};
          break;
        case 1:
          d = {kUpperMib, 0, r};
          break;
        case 2:
          d = {kUpperMib, 1, r};
          break;
        case 3:
        case 4:
        case 5:
        case 7:
          break;
        default:
          d = {kLowerMib, 0, lower++};
          break;
      }
      t.rows[at] = d;
    }
  }
  return t;
}

constexpr Table kTable = build();

}  // namespace

ULONG hsysOrdinalGroupSize(ULONG group) { return group < kOrdinalDescriptorGroups ? kGroupSizes[group] : 0; }

const OrdinalDescriptor* hsysLookupOrdinal(ExtendedOrdinalRef reference) {
  ULONG group = reference >> 8;
  if (group >= 0xF0) group &= 0x0F;
  const ULONG row = reference & 0xFF;
  if (group >= kOrdinalDescriptorGroups || row >= kGroupSizes[group]) return nullptr;
  return &kTable.rows[kTable.first[group] + row];
}
