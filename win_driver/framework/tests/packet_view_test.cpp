/*
 * Checks the accessors through which the framework handles a NET_BUFFER_LIST as an OsPacket.
 * Values are mostly written through one side, an accessor or the raw NDIS structure, and read back
 * through the other, so both must agree on where a field lives.
 */
#include <gtest/gtest.h>

#include "platform/ndis/nbl.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/packet_view.h"

namespace {

using platform::ndis::TestNbl;

TEST(PacketView, The8021QWriteKeepsTheTagsOtherBits) {
  NET_BUFFER_LIST nbl{};
  NDIS_NET_BUFFER_LIST_8021Q_INFO before{};
  // The nonzero format bit and reserved bits would expose a write that rebuilt the tag from zero.
  before.TagHeader.CanonicalFormatId = 1;
  before.TagHeader.VlanId = 7;
  before.TagHeader.Reserved = 0xA5A5;
  NET_BUFFER_LIST_INFO(&nbl, Ieee8021QNetBufferListInfo) = before.Value;
  OsPacketSet8021Q(&nbl, 5, 2);
  NDIS_NET_BUFFER_LIST_8021Q_INFO after{};
  after.Value = NET_BUFFER_LIST_INFO(&nbl, Ieee8021QNetBufferListInfo);
  EXPECT_EQ(after.TagHeader.UserPriority, 5u);
  EXPECT_EQ(after.TagHeader.VlanId, 2u);
  EXPECT_EQ(after.TagHeader.CanonicalFormatId, 1u);
  EXPECT_EQ(after.TagHeader.Reserved, 0xA5A5u);
  EXPECT_EQ(OsPacketVlanId(&nbl), 2u);
  // The other information slots are not touched.
  for (int slot = 0; slot < MaxNetBufferListInfo; slot++) {
    if (slot == Ieee8021QNetBufferListInfo) continue;
    EXPECT_EQ(nbl.NetBufferListInfo[slot], nullptr) << slot;
  }
}

TEST(PacketView, ChainAppendedThroughTheNextLinkKeepsItsOrder) {
  NET_BUFFER_LIST lists[3]{};
  OsPacket* head = nullptr;
  // tail holds the address of the link to fill next: first head itself, then the Next field of the
  // list just added. An empty chain therefore needs no special case.
  OsPacket** tail = &head;
  for (auto& l : lists) {
    *tail = &l;
    tail = OsPacketNextLink(&l);
  }
  ASSERT_EQ(head, &lists[0]);
  EXPECT_EQ(OsPacketNext(&lists[0]), &lists[1]);
  EXPECT_EQ(OsPacketNext(&lists[1]), &lists[2]);
  EXPECT_EQ(OsPacketNext(&lists[2]), nullptr);
  OsPacketSetNext(&lists[0], nullptr);
  EXPECT_EQ(OsPacketNext(&lists[0]), nullptr);
  EXPECT_EQ(OsPacketNext(&lists[1]), &lists[2]);
}

TEST(PacketView, BuffersAndFieldsReadTheListsFirstNetBuffer) {
  // The data starts 2 bytes into the 6-byte MDL and is 6 bytes long, so it covers 4 bytes there
  // and 2 of the second MDL.
  TestNbl t({{1, 2, 3, 4, 5, 6}, {7, 8, 9}}, {.firstOffset = 2, .mapped = true, .dataLength = 6});
  OsPacket* p = t.nbl();
  OsPacketBuffer* b = OsPacketFirstBuffer(p);
  ASSERT_EQ(b, t.nb());
  EXPECT_EQ(OsPacketBufferNext(b), nullptr);
  EXPECT_EQ(OsPacketBufferFirstMdl(b), t.mdl(0));
  EXPECT_EQ(OsPacketBufferCurrentMdl(b), t.mdl(0));
  EXPECT_EQ(OsPacketBufferCurrentMdlOffset(b), 2u);
  EXPECT_EQ(OsPacketBufferDataLength(b), 6u);
  EXPECT_EQ(OsPacketBufferDataOffset(b), t.nb()->DataOffset);
  EXPECT_EQ(OsPacketFirstMdl(p), t.mdl(0));
  MacPacket packet{};
  OsPacketSetMacPacket(p, &packet);
  EXPECT_EQ(OsPacketGetMacPacket(p), &packet);
  // The pointer occupies the first miniport-reserved slot, so storing anything else there would
  // lose it.
  EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(p)[0], &packet);
  OsPacketSetStatus(p, NDIS_STATUS_FAILURE);
  EXPECT_EQ(NET_BUFFER_LIST_STATUS(p), NDIS_STATUS_FAILURE);
  EXPECT_EQ(OsPacketStatus(p), NDIS_STATUS_FAILURE);
  // No packet, or a packet without buffer: no MDL.
  NET_BUFFER_LIST bare{};
  EXPECT_EQ(OsPacketFirstMdl(nullptr), nullptr);
  EXPECT_EQ(OsPacketFirstMdl(&bare), nullptr);
}

}  // namespace
