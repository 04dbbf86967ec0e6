// The rogue-AP report decoder against hand-built reports.
#include "sim/air/rogue_report.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> Report(uint16_t reason) {
  // The length byte, 40, leaves out the 8 SNAP bytes, so the whole report is 48.
  std::vector<uint8_t> b = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x00, 40, 0x40, 0x8E};
  const uint8_t ap[6] = {0x02, 0, 0, 0, 0, 0xA1}, sta[6] = {0x02, 0, 0, 0, 0, 0x51};
  b.insert(b.end(), ap, ap + 6);
  b.insert(b.end(), sta, sta + 6);
  b.push_back(static_cast<uint8_t>(reason >> 8));
  b.push_back(static_cast<uint8_t>(reason));
  const uint8_t rogue[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x07};
  b.insert(b.end(), rogue, rogue + 6);
  // The fields so far end at byte 32; the rest is the 16-byte name, left as zeros.
  b.resize(48, 0);
  return b;
}

TEST(RogueReport, DecodesTheFields) {
  const std::vector<uint8_t> b = Report(3);
  const auto r = sim::air::DecodeRogueReport(b.data(), b.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, 3);
  EXPECT_EQ(r->destination[5], 0xA1);
  EXPECT_EQ(r->source[5], 0x51);
  EXPECT_EQ(r->rogue, (std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x07}));
  EXPECT_EQ(r->name, (std::array<uint8_t, 16>{}));
}

TEST(RogueReport, RefusesOtherFrames) {
  struct Case {
    size_t at;
    uint8_t value;
  } cases[] = {{0, 0xAB}, {5, 0x97}, {9, 41}, {10, 0x41}, {11, 0x8D}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = Report(1);
    b[c.at] = c.value;
    EXPECT_FALSE(sim::air::DecodeRogueReport(b.data(), b.size())) << c.at;
  }
  const std::vector<uint8_t> b = Report(1);
  // One byte short of a full report, although the bytes present are valid.
  EXPECT_FALSE(sim::air::DecodeRogueReport(b.data(), 47));
  EXPECT_FALSE(sim::air::DecodeRogueReport(nullptr, 48));
}

}  // namespace
