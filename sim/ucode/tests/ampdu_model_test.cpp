// The microcode's block-ack report of one A-MPDU on an aggregation queue.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/ucode/ampdu_model.h"

namespace {

using sim::device::RxPacket;
using sim::device::TxDma;
using sim::ucode::AmpduModel;

// A member of the A-MPDU: the command with the sequence control in its 802.11 header.
TxDma::Frame Member(uint16_t queue, uint16_t stationTid, uint8_t slot, uint16_t sequence, uint32_t headerOffset) {
  TxDma::Frame f;
  f.queue = queue;
  f.slot = slot;
  f.station_tid = stationTid;
  f.command.assign(headerOffset + 26, 0);
  const auto sc = static_cast<uint16_t>(sequence << 4);
  f.command[headerOffset + 22] = static_cast<uint8_t>(sc);
  f.command[headerOffset + 23] = static_cast<uint8_t>(sc >> 8);
  return f;
}

// The report names the station of the queue's station/TID entry and counts the members
// sent and acknowledged; the one lost to the retry limit is neither in the bitmap nor acknowledged.
TEST(AmpduModelReport, NamesTheQueuesStationAndCountsTheMembers) {
  AmpduModel::Config config;
  config.peer = {0x02, 0, 0, 0, 0, 0xAA};
  config.tid = 5;
  AmpduModel model(config);
  model.SetLoss([](uint16_t sequence, int) { return sequence == 102; });
  const uint16_t stationTid = 3 << 4 | 5;
  std::vector<TxDma::Frame> frames;
  for (uint8_t k = 0; k < 4; k++)
    frames.push_back(Member(11, stationTid, k, static_cast<uint16_t>(100 + k), config.headerOffset));
  const std::vector<RxPacket> packets = model.Answer(11, frames);
  ASSERT_EQ(packets.size(), 2u);
  const RxPacket& report = packets[1];
  ASSERT_EQ(report.id, 0xC5);
  ASSERT_EQ(report.body.size(), 26u);
  EXPECT_TRUE(std::equal(config.peer.begin(), config.peer.end(), report.body.begin()));
  EXPECT_EQ(report.body[8], 3);  // station id
  EXPECT_EQ(report.body[9], 5);  // TID
  EXPECT_EQ(report.body[10] | report.body[11] << 8, 100 << 4);
  EXPECT_EQ(report.body[12], 0x0B);  // members 0, 1 and 3
  EXPECT_EQ(report.body[22] | report.body[23] << 8, 104);
  EXPECT_EQ(report.body[24], 4);  // frames sent
  EXPECT_EQ(report.body[25], 3);  // frames acknowledged
}

}  // namespace
