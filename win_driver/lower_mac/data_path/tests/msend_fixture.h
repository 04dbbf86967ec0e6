// The send road's fixture: a Calvex lower MAC connected through the connection service
// to the simulated access point; packets built as the upper transmit service builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/nbl.h"
#include "sim/air/medium.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/data_path/tests/send_packet.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/test_support/station_rates.h"

namespace sendtest {

using mmactest::ApRecord;
using mmactest::Upper;
using sim::device::TxDma;

class SendRoadTest : public mmactest::McnctTest {
 protected:
  void Up(bool connect = true) { Up(connect, family_); }
  void Up(bool connect, mmactest::Family family) {
    Start(family);
    nic().dma.SetFrameResponder([this](const TxDma::Frame& f) {
      if (respond_) return respond_(f);
      return model_.Answer(f);
    });
    if (connect) {
      Connect(kConnectionKindInfrastructure, ap_, false);
      medium_.Add(ap_.channel, &peer_);
      if (rateScaling_) {
        // The AP announced as the connection service does on its add-station reply.
        MibStationInit added{};
        std::memcpy(added.macAddress, ap_.bssid.data(), 6);
        ASSERT_EQ(Raise(MMAC_EV_NEW_STATION_ADDED, &added, sizeof(added)), NDIS_STATUS_SUCCESS);
      }
      // The fixture's rates for the AP.
      MibLockRequest request{};
      request.staTable = mib()->staTable;
      imibAquireTblLock(mib(), &request);
      void* record = nullptr;
      StationRateRecord* field = nullptr;
      if (mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record) == NDIS_STATUS_SUCCESS)
        field = lmtest::SetStationRates(mib()->staTable, record);
      imibReleaseTblLock(mib(), &request);
      ASSERT_NE(field, nullptr);
    }
    Upper().sendCompletes.clear();
    Upper().statuses.clear();
  }

  // With `rateScaling_`, link quality keeps its new-station handler (the recorder takes
  // it otherwise), so the rate scaling runs for the AP as in the whole stack.
  void Subscriptions() override {
    McnctTest::Subscriptions();
    if (rateScaling_)
      Subscribe(MMAC_EV_NEW_STATION_ADDED, kLinkQualityServiceId, mLinkQualNewStationAdded);
  }

  // The halt completes what is still queued; the packets' memory goes after it.
  void TearDown() override {
    Destroy();
    packets_.clear();
    McnctTest::TearDown();
  }

  // A QoS-less data frame to the AP carrying `body` bytes of `fill` after an 8-byte LLC.
  TestPacket* Packet(ULONG body, UCHAR fill) {
    std::vector<uint8_t> frame(24 + 8 + body, fill);
    frame[0] = 0x08;
    frame[1] = 0x01;  // to DS
    std::memcpy(&frame[4], ap_.bssid.data(), 6);
    const auto own = OwnAddress();
    std::memcpy(&frame[10], own.data(), 6);
    std::memcpy(&frame[16], ap_.bssid.data(), 6);
    frame[22] = frame[23] = 0;
    const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(&frame[24], llc, 8);
    packets_.push_back(MakeTestPacket(adapter_.handle(), frame, 32, body));
    return packets_.back().get();
  }

  void Send(const std::vector<TestPacket*>& batch) {
    PacketQueue queue{};
    for (TestPacket* p : batch) {
      ASSERT_EQ(packetQueuePushBack(&queue, &p->block.head), NDIS_STATUS_SUCCESS);
      Upper().HandDown(&p->block.head);
    }
    mmacAlMpSendPackets(fp(), &queue, static_cast<ULONG>(batch.size()));
    Run(20000);
    EXPECT_EQ(queue.count, 0);
  }

  // The completions of a packet: each packet must complete once.
  std::vector<ULONG> Completions(const TestPacket* p) {
    std::vector<ULONG> out;
    for (const auto& c : Upper().sendCompletes)
      if (c.packet == &p->block.head) out.push_back(c.status);
    return out;
  }

  MmacSchedulerContext* Sched() {
    return reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  }

  std::vector<TxDma::Frame> DataFrames() {
    std::vector<TxDma::Frame> out;
    for (const auto& f : nic().dma.Frames())
      if (f.command.size() > 56 && (f.command[56] & 0x0C) == 0x08) out.push_back(f);
    return out;
  }

  mmactest::Family family_ = mmactest::Family::CalvexA;  // MAC type 2
  static constexpr ULONG kLinkQualityServiceId = 9;
  bool rateScaling_ = false;  // set before Up()
  ApRecord ap_;
  sim::air::Medium medium_;
  sim::air::AccessPoint peer_{ap_.bssid};
  sim::air::TransmitModel model_{medium_, [this] { return static_cast<uint16_t>(ap_.channel); }};
  std::function<TxDma::FrameAnswer(const TxDma::Frame&)> respond_;
  std::vector<std::unique_ptr<TestPacket>> packets_;
};

// The roads that must hold on MAC type 2 (CalvexA) and type 3 (CalvexC).
class SendRoadTypesTest : public SendRoadTest, public ::testing::WithParamInterface<mmactest::Family> {
 protected:
  void SetUp() override {
    SendRoadTest::SetUp();
    family_ = GetParam();
  }
};

inline std::string MacTypeName(const ::testing::TestParamInfo<mmactest::Family>& info) {
  switch (info.param) {
    case mmactest::Family::Brisel: return "Type0";
    case mmactest::Family::Tolvar: return "Type1";
    case mmactest::Family::CalvexC: return "Type3";
    default: return "Type2";
  }
}

#define SEND_ROAD_ON_MAC_TYPES(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(MacTypes, suite,                                                             \
                           ::testing::Values(mmactest::Family::CalvexA, mmactest::Family::CalvexC), \
                           sendtest::MacTypeName)

}  // namespace sendtest
