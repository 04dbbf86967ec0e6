// The rows of the diagnostic ordinal map. Group sizes are fixed (1,485 rows in all); which
// rows name an ordinal is chosen here:
//
// | Group | Rows | Named rows |
// |---|---|---|
// | 0 | 92 | row 4: upper ordinal 21 (NBLs received); rows 1-91 otherwise: lower ordinal row - 1 (frame, retry and per-rate counters) |
// | 1 | 31 | row 3: lower ordinal 963 |
// | 2 | 9 | row 3: lower variable-length ordinal 0 |
// | 3 | 4 | rows 0-2: lower ordinals 953, 998, 999 (data bytes, transmit and receive air time) |
// | 4 | 106 | rows 0-105: lower ordinals 91-196 (receive and duplicate counters) |
// | 5 | 11 | rows 0-1: lower ordinals 1203, 1206 (defragmented and received frames) |
// | 11 | 6 | row 0: lower variable-length ordinal 16 |
// | 12 | 235 | rows 0-101: lower ordinals 1211-1312 (per transmit context counters) |
//
// Every other row is "none": 0xFAFAFAFA for row 3 of group 3, 0xFFFFFFFF elsewhere.
#include "win_driver/lower_mac/aux/msv_ordinal_map.h"

namespace {

constexpr ULONG kRowCounts[kMsvOrdinalGroups] = {92, 31, 9, 4, 106, 11, 38, 4, 23, 142, 255, 6, 235, 102, 209, 14, 102, 102};

template <ULONG N>
struct Rows {
  MsvOrdinalRow rows[N];
};

constexpr MsvOrdinalRow kNone = {kMsvLowerMac, 0, kMsvOrdinalNone};
constexpr MsvOrdinalRow lower(ULONG ordinal) { return {kMsvLowerMac, 0, ordinal}; }

template <ULONG N, typename F>
constexpr Rows<N> build(F rowOf) {
  Rows<N> r{};
  for (ULONG i = 0; i < N; i++) r.rows[i] = rowOf(i);
  return r;
}

constexpr auto kGroup0 = build<92>([](ULONG i) {
  if (i == 0) return kNone;
  if (i == 4) return MsvOrdinalRow{kMsvUpperMac, 0, 21};
  return lower(i - 1);
});
constexpr auto kGroup1 = build<31>([](ULONG i) { return i == 3 ? lower(963) : kNone; });
constexpr auto kGroup2 = build<9>([](ULONG i) { return i == 3 ? MsvOrdinalRow{kMsvLowerMac, 1, 0} : kNone; });
constexpr auto kGroup3 = build<4>([](ULONG i) {
  constexpr ULONG named[3] = {953, 998, 999};
  return i < 3 ? lower(named[i]) : MsvOrdinalRow{kMsvLowerMac, 0, kMsvOrdinalNoneAlt};
});
constexpr auto kGroup4 = build<106>([](ULONG i) { return lower(91 + i); });
constexpr auto kGroup5 = build<11>([](ULONG i) { return i == 0 ? lower(1203) : i == 1 ? lower(1206) : kNone; });
constexpr auto kGroup11 = build<6>([](ULONG i) { return i == 0 ? MsvOrdinalRow{kMsvLowerMac, 1, 16} : kNone; });
constexpr auto kGroup12 = build<235>([](ULONG i) { return i < 102 ? lower(1211 + i) : kNone; });

constexpr auto kGroup6 = build<38>([](ULONG) { return kNone; });
constexpr auto kGroup7 = build<4>([](ULONG) { return kNone; });
constexpr auto kGroup8 = build<23>([](ULONG) { return kNone; });
constexpr auto kGroup9 = build<142>([](ULONG) { return kNone; });
constexpr auto kGroup10 = build<255>([](ULONG) { return kNone; });
constexpr auto kGroup13 = build<102>([](ULONG) { return kNone; });
constexpr auto kGroup14 = build<209>([](ULONG) { return kNone; });
constexpr auto kGroup15 = build<14>([](ULONG) { return kNone; });
constexpr auto kGroup16 = build<102>([](ULONG) { return kNone; });
constexpr auto kGroup17 = build<102>([](ULONG) { return kNone; });

template <ULONG N>
constexpr MsvOrdinalGroup group(const Rows<N>& r) {
  return {r.rows, N};
}

constexpr MsvOrdinalMap kMap = {{
    group(kGroup0), group(kGroup1), group(kGroup2), group(kGroup3), group(kGroup4), group(kGroup5),
    group(kGroup6), group(kGroup7), group(kGroup8), group(kGroup9), group(kGroup10), group(kGroup11),
    group(kGroup12), group(kGroup13), group(kGroup14), group(kGroup15), group(kGroup16), group(kGroup17),
}};

constexpr bool sizesMatch() {
  ULONG total = 0;
  for (ULONG g = 0; g < kMsvOrdinalGroups; g++) {
    if (kMap.groups[g].rowCount != kRowCounts[g]) return false;
    total += kMap.groups[g].rowCount;
  }
  return total == 1485;
}
static_assert(sizesMatch());

}  // namespace

const MsvOrdinalMap* msvOrdinalMap() { return &kMap; }

const MsvOrdinalRow* msvOrdinalMapLookup(const MsvOrdinalMap* map, ULONG id) {
  if (!map) return nullptr;
  ULONG g = (id >> 8) & 0xFF;
  if (g >= 0xF0) g &= 0x0F;
  const ULONG row = id & 0xFF;
  if (g >= kMsvOrdinalGroups || row >= map->groups[g].rowCount || !map->groups[g].rows) return nullptr;
  return &map->groups[g].rows[row];
}
