// The packet layer's frame access over lists and MDLs from the NDIS stand-in: the 802.11
// header parse, scatter-gather trimming and private copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/driver.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/sg_dma.h"
#include "platform/sched/sched.h"
#include "platform/ndis/miniport.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/hardware/os_shared_memory.h"
#include "win_driver/upper_mac/core/hmac_adl.h"

namespace {

using namespace platform::ndis;

class MpdlPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset(sched::Mode::Virtual);
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
    // NdisAllocateNetBufferAndNetBufferList in List() needs a pool that carries a NET_BUFFER with
    // each list. The data size stays zero from the initializer, so the data comes from the MDL
    // chain passed in.
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = 0x74736554;
    pool_ = NdisAllocateNetBufferListPool(adapter_.handle(), &p);
    ASSERT_TRUE(pool_);
  }
  // Teardown runs from user to owner: the lists refer to the MDLs and come from the pool, and all
  // of them were made with the adapter's handle, so the adapter goes last.
  void TearDown() override {
    for (NET_BUFFER_LIST* l : lists_) NdisFreeNetBufferList(l);
    for (MDL* m : mdls_) NdisFreeMdl(m);
    NdisFreeNetBufferListPool(pool_);
    ForgetAdapter(adapter_.handle());
  }
  // A list over `frame` split into MDLs of the given sizes, its data `offset` bytes in.
  NET_BUFFER_LIST* List(std::vector<UCHAR>& frame, std::vector<ULONG> splits, ULONG offset = 0) {
    MDL* head = nullptr;
    // tail is the address of the link to fill next: first head, then the Next of each new MDL. The
    // chain thus keeps the order of splits with no special case for the first one.
    MDL** tail = &head;
    ULONG at = 0;
    for (ULONG size : splits) {
      MDL* m = NdisAllocateMdl(adapter_.handle(), frame.data() + at, size);
      mdls_.push_back(m);
      *tail = m;
      tail = &m->Next;
      at += size;
    }
    // The data length comes from the vector and not from the splits, so splits that add up to less
    // give a list that claims more data than its MDLs hold. The copy test relies on this. An
    // offset equal to the frame size gives an empty frame.
    NET_BUFFER_LIST* l = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, head, offset, frame.size() - offset);
    lists_.push_back(l);
    return l;
  }
  Adapter adapter_;
  NDIS_HANDLE pool_ = nullptr;
  std::vector<NET_BUFFER_LIST*> lists_;
  std::vector<MDL*> mdls_;
};

TEST_F(MpdlPacketTest, HeaderLengthsAndLlc) {
  struct Case {
    const char* what;
    USHORT fc;
    ULONG headerLength;
    std::vector<UCHAR> body;
    ULONG llc;
  };
  // Each length follows from the frame control. 0x8388 has low byte 0x88 (QoS data) and high byte
  // 0x83 (order and both DS bits): 24 + 6 for the fourth address + 2 for QoS + 4 for HT control =
  // 36. Management with order is 24 + 4 = 28. The LLC length depends on the first body bytes, and
  // is 0 when they are not recognised or the frame type has no body.
  const Case cases[] = {
      {"QoS data, order, both DS bits", 0x8388, 36, {0xAA, 0xAA, 0x03}, 8},
      {"data, LLC/SNAP", 0x0108, 24, {0xAA, 0xAA, 0x03}, 8},
      {"data, FF FF", 0x0108, 24, {0xFF, 0xFF, 0x00}, 2},
      {"data, 12 34", 0x0108, 24, {0x12, 0x34, 0x00}, 0},
      {"null data (no body)", 0x0148, 24, {0xAA, 0xAA, 0x03}, 0},
      {"management with order", 0x8000, 28, {0xAA, 0xAA, 0x03}, 8},
      {"PS-Poll", 0x00A4, 16, {0xE0, 0xE0, 0x03}, 3},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> f(100, 0);
    // Frame control is little-endian on the air, so the low byte, with type and subtype, comes
    // first.
    f[0] = static_cast<UCHAR>(c.fc);
    f[1] = static_cast<UCHAR>(c.fc >> 8);
    std::memcpy(f.data() + c.headerLength, c.body.data(), c.body.size());
    NET_BUFFER_LIST* l = List(f, {100});
    MDL* mdl = nullptr;
    MpdlMacHeader h{};
    const ULONG flags = 0;
    ASSERT_EQ(mpdlParseMacHeader(l, &mdl, &h, &flags), NDIS_STATUS_SUCCESS) << c.what;
    EXPECT_EQ(h.headerLength, c.headerLength) << c.what;
    EXPECT_EQ(h.llcLength, c.llc) << c.what;
    EXPECT_EQ(h.payload, f.data() + c.headerLength) << c.what;
    // dataLength counts the whole frame from the first header byte, not just the payload after it.
    EXPECT_EQ(h.dataLength, 100u);
  }
}

TEST_F(MpdlPacketTest, ParseRefusesWhatTheFirstBufferDoesNotHold) {
  struct Case {
    const char* what;
    size_t length;
    std::vector<ULONG> splits;
    ULONG offset;
    NDIS_STATUS status;
  };
  // The frame is plain data with a 24-byte header, so 23 bytes is one short, and 2,346 is the
  // longest length accepted. With an 8-byte LLC the first buffer must hold 24 + 8 = 32 bytes: a
  // split at 24 or 26 is refused though the rest follows in the next MDL.
  const Case cases[] = {
      {"2,346 bytes", 2346, {2346}, 0, NDIS_STATUS_SUCCESS},
      {"2,347 bytes", 2347, {2347}, 0, STATUS_UNSUCCESSFUL},
      {"23 bytes", 23, {23}, 0, STATUS_UNSUCCESSFUL},
      {"a header-only first buffer", 200, {24, 176}, 0, STATUS_UNSUCCESSFUL},
      {"header and two LLC bytes in the first buffer", 200, {26, 174}, 0, STATUS_UNSUCCESSFUL},
      {"header and the whole LLC in the first buffer", 200, {32, 168}, 0, NDIS_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> f(c.length, 0);
    f[0] = 0x08;
    // The guard keeps the LLC writes inside the vector: the 23-byte case has no index 24.
    if (c.length > 27) f[24] = f[25] = 0xAA, f[26] = 0x03;
    NET_BUFFER_LIST* l = List(f, c.splits, c.offset);
    MDL* mdl = nullptr;
    MpdlMacHeader h{};
    const ULONG flags = 0;
    EXPECT_EQ(mpdlParseMacHeader(l, &mdl, &h, &flags), c.status) << c.what;
  }
  // A current MDL offset at or past the MDL's byte count leaves no data in it.
  std::vector<UCHAR> f(200, 0);
  NET_BUFFER_LIST* l = List(f, {200});
  // Only the current offset moves. DataLength still says 200, so the refusal has to come from
  // comparing the offset with the MDL's byte count.
  NET_BUFFER_LIST_FIRST_NB(l)->CurrentMdlOffset = 200;
  MDL* mdl = nullptr;
  UCHAR* data = nullptr;
  // usable starts at a nonzero value, so the zero expected below must have been written by the
  // call.
  ULONG usable = 7, length = 0;
  mpdlGetFirstBufferFromNetBufferSafe(l, &mdl, &data, &usable, &length);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(usable, 0u);
  MpdlMacHeader h{};
  const ULONG flags = 0;
  EXPECT_EQ(mpdlParseMacHeader(l, &mdl, &h, &flags), STATUS_UNSUCCESSFUL);
  // A missing output header is a caller error with its own status, distinct from a frame that
  // cannot be parsed.
  EXPECT_EQ(mpdlParseMacHeader(l, &mdl, nullptr, &flags), WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(MpdlPacketTest, AKeptParseHoldsOnlyWhileWhatItReadIsUnchanged) {
  // A QoS data frame with LLC/SNAP, 10 bytes into its only MDL.
  std::vector<UCHAR> f(140, 0);
  // The frame starts at index 10. 0x88 makes it QoS data with a 26-byte header, so the LLC lies at
  // 10 + 26 = 36.
  f[10] = 0x88, f[11] = 0x01;
  f[36] = f[37] = 0xAA, f[38] = 0x03;
  struct Case {
    const char* what;
    void (*change)(NET_BUFFER_LIST*, ULONG* flags, UCHAR* frame);
    bool kept;
  };
  using L = NET_BUFFER_LIST*;
  // Each change touches one thing the parse depended on, and any one of them must make the kept
  // result unusable. Even a flag bit unrelated to the LLC counts, because the whole flag word is
  // compared with the one at parse time.
  const Case cases[] = {
      {"nothing changed", [](L, ULONG*, UCHAR*) {}, true},
      {"the flag word (the engine keeps the packet)", [](L, ULONG* fl, UCHAR*) { *fl = 0x400; }, false},
      {"the flag word (no LLC)", [](L, ULONG* fl, UCHAR*) { *fl |= kMpdlPacketFlagNoLlc; }, false},
      {"the data offset",
       [](L l, ULONG*, UCHAR*) {
         // Offset and length move together, so the frame still ends at the same byte and only its
         // start differs.
         NET_BUFFER_LIST_FIRST_NB(l)->CurrentMdlOffset += 2;
         NET_BUFFER_LIST_FIRST_NB(l)->DataLength -= 2;
       },
       false},
      {"the data length", [](L l, ULONG*, UCHAR*) { NET_BUFFER_LIST_FIRST_NB(l)->DataLength -= 1; }, false},
      {"the frame control", [](L, ULONG*, UCHAR* fr) { fr[10] = 0x08; }, false},
      {"the current MDL", [](L l, ULONG*, UCHAR*) { NET_BUFFER_LIST_FIRST_NB(l)->CurrentMdl = nullptr; }, false},
  };
  for (const Case& c : cases) {
    // Each case works on a fresh copy, so an edited frame control does not carry over into the
    // next one.
    std::vector<UCHAR> frame = f;
    NET_BUFFER_LIST* l = List(frame, {140}, 10);
    // Saved because one case clears CurrentMdl. It is put back after the check, so TearDown frees
    // a list in its original state.
    MDL* const first = NET_BUFFER_LIST_FIRST_NB(l)->CurrentMdl;
    ULONG flags = 0;
    MDL* mdl = nullptr;
    MpdlMacHeader parsed{};
    ASSERT_EQ(mpdlParseMacHeader(l, &mdl, &parsed, &flags), NDIS_STATUS_SUCCESS) << c.what;
    MacTxHeaderParse keep{};
    mpdlKeepMacHeader(l, mdl, parsed, flags, &keep);
    ASSERT_EQ(keep.valid, 1) << c.what;
    c.change(l, &flags, frame.data());
    MDL* keptMdl = nullptr;
    MpdlMacHeader kept{};
    EXPECT_EQ(mpdlKeptMacHeader(l, flags, keep, &keptMdl, &kept), c.kept) << c.what;
    NET_BUFFER_LIST_FIRST_NB(l)->CurrentMdl = first;
    // When the parse is refused, only the return value matters; the outputs are compared only for
    // a kept one.
    if (!c.kept) continue;
    EXPECT_EQ(keptMdl, mdl);
    EXPECT_EQ(kept.frame, parsed.frame);
    EXPECT_EQ(kept.payload, parsed.payload);
    EXPECT_EQ(kept.dataLength, parsed.dataLength);
    EXPECT_EQ(kept.headerLength, 26u);
    EXPECT_EQ(kept.llcLength, 8u);
  }
  // Another list, or a parse that left a breadcrumb (an LLC it did not know), is not kept.
  std::vector<UCHAR> other = f;
  // Both lists cover the same bytes at the same offset, so neither content nor lengths can tell
  // them apart: the refusal for b has to come from the list or its MDL.
  NET_BUFFER_LIST* a = List(other, {140}, 10);
  NET_BUFFER_LIST* b = List(other, {140}, 10);
  ULONG flags = 0;
  MDL* mdl = nullptr;
  MpdlMacHeader parsed{};
  ASSERT_EQ(mpdlParseMacHeader(a, &mdl, &parsed, &flags), NDIS_STATUS_SUCCESS);
  MacTxHeaderParse keep{};
  mpdlKeepMacHeader(a, mdl, parsed, flags, &keep);
  MpdlMacHeader kept{};
  EXPECT_FALSE(mpdlKeptMacHeader(b, flags, keep, &mdl, &kept));
  // The first LLC byte becomes 0x12, which matches no known pattern, so the parse succeeds with an
  // LLC length of 0.
  other[36] = 0x12;
  ASSERT_EQ(mpdlParseMacHeader(a, &mdl, &parsed, &flags), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(parsed.llcLength, 0u);
  // keep is still valid from the first parse, so the 0 expected next shows that this call clears
  // an old record instead of leaving it in place.
  mpdlKeepMacHeader(a, mdl, parsed, flags, &keep);
  EXPECT_EQ(keep.valid, 0);
}

TEST_F(MpdlPacketTest, ScatterGatherListsStartAtTheFrameData) {
  struct Case {
    ULONG offset;
    ULONG elements;
    LONGLONG firstAddress;
    ULONG firstLength;
  };
  // The elements hold 100, 200 and 100 bytes at 0x1000, 0x2000 and 0x3000. Offset 150 drops the
  // first and takes the other 50 from the second: address 0x2000 + 50 = 0x2032, length 200 - 50 =
  // 150. Offset 100 falls exactly on a boundary, so the first element goes and the second stays
  // whole. Offset 400 uses up all three.
  const Case cases[] = {{0, 3, 0x1000, 100}, {30, 3, 0x101E, 70}, {100, 2, 0x2000, 200}, {150, 2, 0x2032, 150},
                        {350, 1, 0x3032, 50}, {400, 0, 0, 0}};
  for (const Case& c : cases) {
    std::vector<UCHAR> f(400, 0);
    NET_BUFFER_LIST* l = List(f, {400});
    NET_BUFFER_LIST_FIRST_NB(l)->CurrentMdlOffset = c.offset;
    // SCATTER_GATHER_LIST ends in an open array, so the storage adds room for three elements,
    // aligned for their 64-bit addresses.
    alignas(8) UCHAR storage[sizeof(SCATTER_GATHER_LIST) + 3 * sizeof(SCATTER_GATHER_ELEMENT)] = {};
    auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(storage);
    list->NumberOfElements = 3;
    const ULONG lengths[] = {100, 200, 100};
    for (ULONG i = 0; i < 3; i++) {
      list->Elements[i].Address.QuadPart = 0x1000 * (i + 1);
      list->Elements[i].Length = lengths[i];
    }
    MacPacketSgRecord record{};
    record.netBufferList = l;
    mpdlModifySGList(&record, list);
    EXPECT_EQ(record.list, list);
    ASSERT_EQ(list->NumberOfElements, c.elements) << c.offset;
    // With no elements left there is no first element to check.
    if (c.elements) {
      EXPECT_EQ(list->Elements[0].Address.QuadPart, c.firstAddress) << c.offset;
      EXPECT_EQ(list->Elements[0].Length, c.firstLength) << c.offset;
    }
  }
}

TEST_F(MpdlPacketTest, PrivateCopiesCarryTheFrameAndItsRecords) {
  std::vector<UCHAR> f(300);
  for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<UCHAR>(i);
  // Two MDLs make the copy gather its bytes; the counting pattern would expose a wrong order or a
  // gap at byte 100.
  NET_BUFFER_LIST* source = List(f, {100, 200});
  source->Flags = 0x55;
  NET_BUFFER_LIST_INFO(source, Ieee8021QNetBufferListInfo) = reinterpret_cast<PVOID>(0x2000);
  UCHAR extra[16];
  std::memset(extra, 0x7E, sizeof(extra));
  NET_BUFFER_LIST_INFO(source, kMpdlExtraRecordSlot) = extra;

  NET_BUFFER_LIST* copy = nullptr;
  ASSERT_EQ(mpdlCopyWlanPacketToTxInternal(adapter_.handle(), pool_, source, &copy), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(copy);
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(copy);
  EXPECT_EQ(nb->DataLength, 300u);
  // One comparison over 300 bytes from a single address: the copy must be contiguous although the
  // source was split.
  EXPECT_EQ(std::memcmp(MmGetMdlVirtualAddress(nb->CurrentMdl), f.data(), 300), 0);
  EXPECT_EQ(copy->Flags, 0x55u);
  EXPECT_EQ(NET_BUFFER_LIST_INFO(copy, Ieee8021QNetBufferListInfo), reinterpret_cast<PVOID>(0x2000));
  ASSERT_NE(NET_BUFFER_LIST_INFO(copy, kMpdlExtraRecordSlot), nullptr);
  // The extra record must be duplicated, with equal bytes at another address, so the copy does not
  // depend on the source's record. The 802.1Q entry above is compared as a plain value.
  EXPECT_NE(NET_BUFFER_LIST_INFO(copy, kMpdlExtraRecordSlot), static_cast<PVOID>(extra));
  EXPECT_EQ(std::memcmp(NET_BUFFER_LIST_INFO(copy, kMpdlExtraRecordSlot), extra, 16), 0);
  // The copy was never added to lists_, so the test has to release it itself.
  mpdlFreeTxInternalPacket(copy);

  // A source whose buffers hold less than its data length gives a short copy: no copy.
  std::vector<UCHAR> shortFrame(300, 0x11);
  NET_BUFFER_LIST* truncated = List(shortFrame, {100, 100});
  NET_BUFFER_LIST_FIRST_NB(truncated)->DataLength = 300;
  // The two MDLs hold 200 of the 300 bytes claimed. copy goes in with its earlier value, so the
  // null expected next shows that failure resets the output pointer.
  EXPECT_EQ(mpdlCopyWlanPacketToTxInternal(adapter_.handle(), pool_, truncated, &copy), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(copy, nullptr);

  // An empty frame is not copied.
  std::vector<UCHAR> one(1, 0);
  NET_BUFFER_LIST* empty = List(one, {1}, 1);
  EXPECT_EQ(mpdlCopyWlanPacketToTxInternal(adapter_.handle(), pool_, empty, &copy), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(MpdlPacketTest, SharedMemoryListsAndAlignment) {
  SharedMemoryList list{};
  // A count of zero and a null output list are both refused before the real allocation of three
  // blocks below.
  EXPECT_EQ(OsAllocateSharedMemoryList(adapter_.handle(), 64, 0, 16, FALSE, &list), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(OsAllocateSharedMemoryList(adapter_.handle(), 64, 1, 16, FALSE, nullptr), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(OsAllocateSharedMemoryList(adapter_.handle(), 100, 3, 4096, TRUE, &list), STATUS_SUCCESS);
  ASSERT_EQ(list.count, 3u);
  for (ULONG i = 0; i < 3; i++) {
    const SharedMemoryBlock& b = list.blocks[i];
    ASSERT_NE(b.virtualAddress, nullptr);
    // The alignment is added in full to the 100 bytes, giving 4,196. The start moves by at most
    // 4,095, so the aligned 100 bytes still fit inside the block.
    EXPECT_EQ(b.allocatedLength, 100u + 4096u);
    EXPECT_EQ(b.aligned.physicalAddress % 4096, 0u);
    const ULONGLONG moved = b.aligned.physicalAddress - b.physicalAddress;
    EXPECT_LT(moved, 4096u);
    // Host and device addresses must shift by the same amount, or the two sides would see
    // different bytes at the same offset.
    EXPECT_EQ(static_cast<UCHAR*>(b.aligned.virtualAddress) - static_cast<UCHAR*>(b.virtualAddress),
              static_cast<ptrdiff_t>(moved));
    EXPECT_EQ(b.aligned.length, 100u);
  }
  OsFreeSharedMemoryList(adapter_.handle(), &list);
}

TEST_F(MpdlPacketTest, FirstAndNextBuffersOfAPacketToSend) {
  std::vector<UCHAR> f(300);
  for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<UCHAR>(i);
  struct Case {
    ULONG offset;  // current MDL offset
    ULONG dataLength;
    NDIS_STATUS status;
    ULONG firstLength;
  };
  const Case cases[] = {
      {0, 300, NDIS_STATUS_SUCCESS, 100},  // the first MDL whole
      {40, 260, NDIS_STATUS_SUCCESS, 60},  // the rest of it past the offset
      {40, 20, NDIS_STATUS_SUCCESS, 20},   // never past the packet's data
      {100, 200, STATUS_UNSUCCESSFUL, 0},  // an offset at the MDL's end leaves nothing
  };
  for (const Case& c : cases) {
    NET_BUFFER_LIST* l = List(f, {100, 150, 50});
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(l);
    nb->CurrentMdlOffset = c.offset;
    nb->DataLength = c.dataLength;
    // The outputs start with junk values, so the null and zeros expected on failure must come from
    // the call.
    UCHAR* data = reinterpret_cast<UCHAR*>(1);
    ULONG first = 7, total = 7;
    ASSERT_EQ(mpdlGetFirstBufferFromPacket(l, &data, &first, &total), c.status) << c.offset;
    EXPECT_EQ(first, c.firstLength) << c.offset;
    if (c.status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(data, f.data() + c.offset);
      EXPECT_EQ(total, c.dataLength);
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(total, 0u);
    }
  }
  UCHAR* data = nullptr;
  ULONG first = 0, total = 0;
  NET_BUFFER_LIST* l = List(f, {100, 150, 50});
  EXPECT_EQ(mpdlGetFirstBufferFromPacket(l, &data, nullptr, &total), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(mpdlGetFirstBufferFromPacket(nullptr, &data, &first, &total), WDRV_STATUS_BAD_ARGUMENT);
  // This list is created without an MDL chain or data. It is a valid argument with nothing to
  // read, so it gives STATUS_UNSUCCESSFUL and not the bad-argument status of a null list.
  NET_BUFFER_LIST* bare = NdisAllocateNetBufferList(pool_, 0, 0);
  ASSERT_TRUE(bare);
  lists_.push_back(bare);
  EXPECT_EQ(mpdlGetFirstBufferFromPacket(bare, &data, &first, &total), STATUS_UNSUCCESSFUL);

  // The walk visits each MDL once, in order, and ends.
  ULONG bytes = 0, buffers = 0;
  // bytes is both the running total and the expected start of the next buffer: 0, 100, 250, and
  // 300 at the end.
  for (MDL* m = NET_BUFFER_LIST_FIRST_NB(l)->MdlChain; m; m = mpdlGetNextBuffer(m)) {
    PVOID address = nullptr;
    ULONG length = 0;
    ASSERT_TRUE(mpdlQueryBuffer(m, &address, &length));
    EXPECT_EQ(static_cast<UCHAR*>(address), f.data() + bytes);
    bytes += length;
    buffers++;
  }
  EXPECT_EQ(buffers, 3u);
  EXPECT_EQ(bytes, 300u);
  EXPECT_EQ(mpdlGetNextBuffer(nullptr), nullptr);
}

TEST_F(MpdlPacketTest, InternalDataPacketsGiveTheirBlockBack) {
  // Without a list of 4,096-byte blocks the block is pool memory; with one it returns to
  // the list. Either way nothing is left once the lists are gone.
  // Blocks served by the pool or by a list carry the driver's tag.
  const auto held = [] {
    return platform::PoolOutstanding(PoolTag("Vok2")).bytes + platform::PoolOutstanding(PoolTag("Blk4")).bytes;
  };
  const uint64_t start = held();
  for (bool withList : {false, true}) {
    if (withList) OsInitLookasideList(kMpdlInternalDataBlockBytes, PoolTag("Blk4"), 0);
    const uint64_t before = held();
    PVOID block = OsAllocateFixedBlock(kMpdlInternalDataBlockBytes);
    ASSERT_TRUE(block);
    MDL* mdl = NdisAllocateMdl(adapter_.handle(), block, kMpdlInternalDataBlockBytes);
    ASSERT_TRUE(mdl);
    NET_BUFFER_LIST* packet = nullptr;
    // Neither the packet nor its MDL is recorded in the fixture, so TearDown frees neither; the
    // packet goes back through mpdlFreeInternalDataPacket.
    ASSERT_EQ(mpdlAllocatePacket(&packet, pool_, mdl, 26), NDIS_STATUS_SUCCESS);
    mpdlFreeInternalDataPacket(packet);
    if (!withList) {
      EXPECT_EQ(held(), before);
    } else {
      LookasideEntry* entry = OsLookasideForSize(kMpdlInternalDataBlockBytes);
      ASSERT_TRUE(entry);
      // Getting the same address again shows that the block was parked in the list and not
      // returned to the pool.
      EXPECT_EQ(OsAllocateFixedBlock(kMpdlInternalDataBlockBytes), block) << "the same block back from the list";
      // The block goes back before the lists are deleted, so deleting them can release it and the
      // final total can match start.
      OsFreeFixedBlock(block);
      OsDeleteAllLookasideLists();
    }
  }
  EXPECT_EQ(held(), start);
}

TEST_F(MpdlPacketTest, SharedMemoryAlignsAnAddressPastAPageBoundary) {
  // The platform hands out a block 16 bytes past a page boundary: aligned to 4,096 the
  // device's address moves to the next page, and the host's address by the same 4,080.
  SharedMemoryPageOffset(16);
  SharedMemoryBlock b{};
  OsAllocateSharedMemory(adapter_.handle(), 100, 4096, FALSE, &b);
  SharedMemoryPageOffset(0);
  ASSERT_NE(b.virtualAddress, nullptr);
  EXPECT_EQ(b.physicalAddress % 4096, 16u);
  EXPECT_EQ(b.aligned.physicalAddress, b.physicalAddress + 4080);
  EXPECT_EQ(static_cast<UCHAR*>(b.aligned.virtualAddress), static_cast<UCHAR*>(b.virtualAddress) + 4080);
  EXPECT_EQ(b.allocatedLength, 4196u);
  const auto* bytes = static_cast<const UCHAR*>(b.virtualAddress);
  // The entire allocation must read as zero, including the alignment slack and not only the 100
  // bytes asked for.
  EXPECT_EQ(std::count(bytes, bytes + b.allocatedLength, 0), static_cast<ptrdiff_t>(b.allocatedLength));
  // Looking up the aligned device address must lead to the aligned host address, which ties the
  // two views to the same memory.
  EXPECT_EQ(ResolveBusAddress(b.aligned.physicalAddress, 100), b.aligned.virtualAddress);
  OsFreeSharedMemory(adapter_.handle(), &b);
  EXPECT_EQ(SharedMemoryOutstanding().blocks, 0u);
}

// The list the host builds for a NET_BUFFER starts at its current MDL's first byte;
// trimmed, it starts at the frame data, whether the offset lies inside the first element
// or past it (elements of at most 64 bytes).
struct SgDelivered {
  // The handler's context argument already carries the packet, so what the callback saw is passed
  // to the test through this global.
  int calls = 0;
  SCATTER_GATHER_LIST* list = nullptr;
} g_sg;

// Trims the list inside the callback, before anything reads it, and notes the call so the test can
// check that it came exactly once.
void ProcessSgList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST list, PVOID context) {
  auto* packet = static_cast<MacPacket*>(context);
  mpdlModifySGList(packet->sgRecord, list);
  g_sg.calls++;
  g_sg.list = list;
}

TEST_F(MpdlPacketTest, HostScatterGatherListsAreTrimmedToTheFrameData) {
  NDIS_SG_DMA_DESCRIPTION d{};
  d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof(d)};
  d.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
  // Small elements force a 200-byte MDL into several. With full 64-byte elements, offset 30 cuts
  // into the first, while offset 100 drops it and cuts 100 - 64 = 36 bytes from the second.
  d.MaximumPhysicalMapping = 64;
  d.ProcessSGListHandler = ProcessSgList;
  NDIS_HANDLE dma = nullptr;
  ASSERT_EQ(NdisMRegisterScatterGatherDma(adapter_.handle(), &d, &dma), NDIS_STATUS_SUCCESS);
  for (ULONG offset : {0u, 30u, 100u, 190u}) {
    std::vector<UCHAR> f(200);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<UCHAR>(i);
    NET_BUFFER_LIST* l = List(f, {200});
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(l);
    nb->CurrentMdlOffset = offset;
    // The list has a single MDL, so the offset in the data and the offset in the current MDL are
    // the same number. The length shrinks with it to keep the frame's end at byte 200.
    nb->DataOffset = offset;
    nb->DataLength = 200 - offset;
    alignas(8) UCHAR buffer[kMacPacketSgBufferBytes];
    MacPacketSgRecord record{};
    record.buffer = buffer;
    MacPacket packet{};
    packet.sgRecord = &record;
    packet.frameCarrier = l;
    // Cleared for each offset, so the expected count of one covers this pass alone.
    g_sg = {};
    ASSERT_EQ(mpdlAllocateNetBufferSGList(dma, &packet, FALSE), NDIS_STATUS_SUCCESS) << offset;
    ASSERT_EQ(g_sg.calls, 1) << offset;
    ASSERT_EQ(record.list, g_sg.list);
    ASSERT_GE(record.list->NumberOfElements, 1u);
    // The device reads the frame from its first byte, all of it and nothing more.
    ULONG total = 0;
    for (ULONG i = 0; i < record.list->NumberOfElements; i++) {
      const SCATTER_GATHER_ELEMENT& e = record.list->Elements[i];
      // Turns the device address back into a host pointer, so the bytes the device would read can
      // be compared with the frame at the running position.
      auto* host = static_cast<const UCHAR*>(ResolveBusAddress(e.Address.QuadPart, e.Length));
      ASSERT_TRUE(host) << offset;
      EXPECT_EQ(std::memcmp(host, f.data() + offset + total, e.Length), 0) << offset << " element " << i;
      total += e.Length;
    }
    EXPECT_EQ(total, 200u - offset) << offset;
    // The list is released while the record and its stack buffer are still in scope, and before
    // the DMA handle is deregistered after the loop.
    EXPECT_EQ(mpdlFreeSGList(&record), NDIS_STATUS_SUCCESS);
  }
  NdisMDeregisterScatterGatherDma(dma);
}

}  // namespace
