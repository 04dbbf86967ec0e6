// The diagnostic ordinal map: group sizes, id decoding and the named rows.
#include <gtest/gtest.h>

#include "win_driver/lower_mac/aux/msv_ordinal_map.h"

namespace {

TEST(MsvOrdinalMapTest, GroupsHaveTheirSizes) {
  const ULONG sizes[kMsvOrdinalGroups] = {92, 31, 9, 4, 106, 11, 38, 4, 23, 142, 255, 6, 235, 102, 209, 14, 102, 102};
  const MsvOrdinalMap* map = msvOrdinalMap();
  for (ULONG g = 0; g < kMsvOrdinalGroups; g++) {
    EXPECT_EQ(map->groups[g].rowCount, sizes[g]) << g;
    // The last row is there, the one after it is not.
    EXPECT_NE(msvOrdinalMapLookup(map, (g << 8) | (sizes[g] - 1)), nullptr) << g;
    if (sizes[g] < 256) {
      EXPECT_EQ(msvOrdinalMapLookup(map, (g << 8) | sizes[g]), nullptr) << g;
    }
  }
}

struct IdCase {
  ULONG id;
  bool found;
  MsvOrdinalRow row;
};

TEST(MsvOrdinalMapTest, IdsSelectGroupAndRow) {
  const IdCase cases[] = {
      {0x0001, true, {kMsvLowerMac, 0, 0}},
      {0x0004, true, {kMsvUpperMac, 0, 21}},
      {0x0103, true, {kMsvLowerMac, 0, 963}},
      {0x0203, true, {kMsvLowerMac, 1, 0}},
      {0x0B00, true, {kMsvLowerMac, 1, 16}},
      {0xF001, true, {kMsvLowerMac, 0, 0}},     // high byte 0xF0 and above: its low nibble
      {0xFC00, true, {kMsvLowerMac, 0, 1211}},  // group 12
      {0xF303, true, {kMsvLowerMac, 0, kMsvOrdinalNoneAlt}},
      {0x0000, true, {kMsvLowerMac, 0, kMsvOrdinalNone}},
      {0x005C, false, {}},  // row 92 of a 92-row group
      {0x1200, false, {}},  // group 18
      {0x1F00, false, {}},
  };
  for (const IdCase& c : cases) {
    const MsvOrdinalRow* row = msvOrdinalMapLookup(msvOrdinalMap(), c.id);
    ASSERT_EQ(row != nullptr, c.found) << std::hex << c.id;
    if (!row) continue;
    EXPECT_EQ(row->macHalf, c.row.macHalf) << std::hex << c.id;
    EXPECT_EQ(row->varLength, c.row.varLength) << std::hex << c.id;
    EXPECT_EQ(row->ordinal, c.row.ordinal) << std::hex << c.id;
  }
  EXPECT_FALSE(msvOrdinalRowNamed(msvOrdinalMapLookup(msvOrdinalMap(), 0xF303)));
  EXPECT_EQ(msvOrdinalMapLookup(nullptr, 1), nullptr);
}

}  // namespace
