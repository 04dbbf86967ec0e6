// The diagnostic ordinal map shared by the two MAC halves' diagnostic services and the
// statistics clearing: 18 groups of rows, each row naming one MIB ordinal of either half.
// A diagnostic ordinal id selects its group by its high byte (the high byte's low nibble
// when the high byte is 0xF0 or above) and its row by its low byte.
#pragma once

#include "platform/kernel/types.h"

constexpr ULONG kMsvOrdinalGroups = 18;
constexpr ULONG kMsvOrdinalNone = 0xFFFFFFFF;
constexpr ULONG kMsvOrdinalNoneAlt = 0xFAFAFAFA;  // the second spelling of "none"

constexpr ULONG kMsvLowerMac = 0;
constexpr ULONG kMsvUpperMac = 1;

struct MsvOrdinalRow {
  ULONG macHalf;    // kMsvLowerMac or kMsvUpperMac
  ULONG varLength;  // 1 for a variable-length ordinal, 0 for a plain one
  ULONG ordinal;    // kMsvOrdinalNone or kMsvOrdinalNoneAlt for none
};
static_assert(sizeof(MsvOrdinalRow) == 12);

struct MsvOrdinalGroup {
  const MsvOrdinalRow* rows;
  ULONG rowCount;
};

struct MsvOrdinalMap {
  MsvOrdinalGroup groups[kMsvOrdinalGroups];
};

// The driver's map (constant data; any IRQL).
const MsvOrdinalMap* msvOrdinalMap();

// The row of a diagnostic ordinal id in `map`; none for a group of 18 or more or a row
// beyond its group. Any IRQL.
const MsvOrdinalRow* msvOrdinalMapLookup(const MsvOrdinalMap* map, ULONG id);

// Whether a row names an ordinal at all.
inline bool msvOrdinalRowNamed(const MsvOrdinalRow* row) {
  return row && row->ordinal != kMsvOrdinalNone && row->ordinal != kMsvOrdinalNoneAlt;
}
