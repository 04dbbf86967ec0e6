// Promiscuous mode 1: what the station sends comes back to the upper MAC as received.
#include <cstring>

#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/data_path/mrx_special.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace {

using namespace sendtest;

class LoopBackTest : public SendRoadTest {
 protected:
  void Switch(ULONG previous, ULONG next) {
    const MrxPmodeChange change{previous, next};
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_ISV_PMODE_STATE_CHANGE, 1, &change, sizeof(change)),
              NDIS_STATUS_SUCCESS);
  }
  MrxService* Rx() { return mrxOf(fp()->services->slots[kMrxServiceId - 1]); }
  std::vector<mmactest::UpperCalls::Receive> LoopedBack() {
    std::vector<mmactest::UpperCalls::Receive> out;
    for (const auto& r : Upper().receives)
      if (r.info.flags & kRxPktFlagKeep) out.push_back(r);
    return out;
  }
  // The frame as the upper MAC handed it down: the header copy, then the payload.
  static std::vector<UCHAR> Sent(const TestPacket* p) {
    const TxPacketInfo& i = p->block.info;
    std::vector<UCHAR> frame(i.headerCopy, i.headerCopy + i.headerCopyLength);
    const auto* va = static_cast<const UCHAR*>(p->va);
    frame.insert(frame.end(), va + i.payloadOffset, va + i.payloadOffset + i.payloadLength);
    return frame;
  }
};

TEST_F(LoopBackTest, EachSentMsduComesBackOnceWithTheChannelAndTheRate) {
  Up();
  Switch(kMrxPmodeOff, kMrxPmodeLoopBack);
  Upper().receives.clear();
  TestPacket* a = Packet(100, 0x5A);
  TestPacket* b = Packet(300, 0x6B);
  Send({a, b});
  ASSERT_EQ(Completions(a), std::vector<ULONG>{0});
  const auto looped = LoopedBack();
  ASSERT_EQ(looped.size(), 2u);
  const auto data = DataFrames();
  ASSERT_EQ(data.size(), 2u);
  for (size_t k = 0; k < 2; k++) {
    const auto& r = looped[k];
    EXPECT_EQ(r.info.flags, kRxPktFlagKeep | kRxPktFlagImmediate | kRxPktFlagPromiscuous);
    EXPECT_EQ(r.info.mpduStatus, 3u);
    EXPECT_EQ(r.frame, Sent(k == 0 ? a : b));
    RxPhyPart phy{};
    std::memcpy(&phy, r.info.phyInfo, sizeof(phy));
    EXPECT_EQ(phy.channel, ap_.channel);
    EXPECT_EQ(phy.rateCode, data[k].command[12]) << "the rate of the transmit result";
  }
  // Kept copies are the service's own: never on its list of lent packets.
  EXPECT_EQ(Rx()->lent, nullptr);
  // Leaving mode 1 ends the copies.
  Switch(kMrxPmodeLoopBack, kMrxPmodePromiscuous);
  Upper().receives.clear();
  Send({Packet(50, 0x11)});
  EXPECT_TRUE(LoopedBack().empty());
}

TEST_F(LoopBackTest, AFrameLargerThanTheLoopBackBlockIsNotCopied) {
  Up();
  Switch(kMrxPmodeOff, kMrxPmodeLoopBack);
  Upper().receives.clear();
  // 32 header bytes and 4,021 payload bytes: one more than the block holds behind its
  // 20-byte offset.
  TestPacket* big = Packet(4021, 0x22);
  Send({big});
  EXPECT_TRUE(LoopedBack().empty());
  TestPacket* fits = Packet(4020, 0x23);
  Send({fits});
  const auto looped = LoopedBack();
  ASSERT_EQ(looped.size(), 1u);
  EXPECT_EQ(looped[0].frame, Sent(fits));
}

// A completion on another processor may find the kept descriptor still held by a copy
// being indicated: its frame goes up in a block of its own and the held one is untouched.
TEST_F(LoopBackTest, ACompletionThatFindsTheKeptDescriptorHeldGoesUpInItsOwnBlock) {
  Up();
  Switch(kMrxPmodeOff, kMrxPmodeLoopBack);
  Upper().receives.clear();
  MrxService* rx = Rx();
  constexpr ULONG kHeld = kMrxBlockBytes - kMrxBlockHeader - kMrxSnifferDataOffset;
  UCHAR* held = rx->loopBackBlock + kMrxBlockHeader + kMrxSnifferDataOffset;
  std::memset(held, 0xEE, kHeld);
  rx->loopBackTaken = 1;
  TestPacket* p = Packet(200, 0x3C);
  Send({p});
  std::vector<mmactest::UpperCalls::Receive> looped;
  for (const auto& r : Upper().receives)
    if (r.info.flags & kRxPktFlagImmediate) looped.push_back(r);
  ASSERT_EQ(looped.size(), 1u);
  EXPECT_EQ(looped[0].info.flags, kRxPktFlagImmediate | kRxPktFlagPromiscuous | kRxPktFlagCopied);
  EXPECT_EQ(looped[0].frame, Sent(p));
  for (ULONG i = 0; i < kHeld; i++) ASSERT_EQ(held[i], 0xEE) << "the held block was written at " << i;
  EXPECT_EQ(rx->loopBackTaken, 1);
  // Once the holder's indication returned the kept descriptor serves again.
  rx->loopBackTaken = 0;
  Upper().receives.clear();
  Send({Packet(80, 0x4D)});
  ASSERT_EQ(LoopedBack().size(), 1u);
  EXPECT_EQ(rx->loopBackTaken, 0);
}

}  // namespace
