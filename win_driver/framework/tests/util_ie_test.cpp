/*
 * Tests how information elements are listed, built into frame bodies and laid out as whole
 * management frames, from single list operations up to frames read back by tshark. A list node
 * only points at element bytes kept elsewhere. The builders write an element at the frame's write
 * position and list it, and utilOrderMgmtFrame then copies header, fixed fields and listed
 * elements to an output buffer and moves the pointers there. Tests without a flow must clear their
 * lists, as the nodes come from the pool; tests in a flow run through InFlow and need no clearing.
 * The last group stores dummy BSS frames in a MIB and checks them byte by byte and by dissection.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/tests/flow_fixture.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Takes the left side by value, so the caller's vector stays as it was while the copy grows.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Walks the links from the first node and uses neither count nor last, so a test can check those
// against it. It returns addresses: comparing two results tests that the same element bytes are
// listed, not equal ones.
std::vector<UCHAR*> Elements(const IeList& list) {
  std::vector<UCHAR*> v;
  for (IeListNode* n = list.first; n != nullptr; n = n->next) v.push_back(n->element);
  return v;
}

// With no flow the list nodes are pool memory, so the check in TearDown also fails a test that
// leaves a list filled. The elements in e_ are id, length 1 and one byte; lists point straight at
// them, so they belong to the fixture and outlive every list of a test.
class IeListTest : public ::testing::Test {
 protected:
  void SetUp() override { dbgLogConstruct(); }
  void TearDown() override {
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
  UCHAR e_[4][3] = {{0, 1, 'a'}, {1, 1, 0x82}, {3, 1, 6}, {7, 1, 'x'}};
};

TEST_F(IeListTest, AppendRemoveAndCopyKeepCountAndLinks) {
  IeList list{};
  for (auto& e : e_) ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &list, e), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list.count, 4u);
  // A null flow has no arena to give the node, so the flag stays 0 and the node must go back to
  // the pool.
  EXPECT_EQ(list.first->arenaFlag, 0);

  // n equal to the count is refused and changes nothing.
  EXPECT_EQ(utilRemoveAnIePtrAtIeDescOffset(&list, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(list.count, 4u);
  // Removing the last node moves the last-node pointer back.
  ASSERT_EQ(utilRemoveAnIePtrAtIeDescOffset(&list, 3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list.last->element, e_[2]);
  ASSERT_EQ(utilRemoveAnIePtrAtIeDescOffset(&list, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Elements(list), (std::vector<UCHAR*>{e_[1], e_[2]}));
  // Appending after both ends were removed shows that the last-node pointer is still usable:
  // e_[1], e_[2] and then e_[3].
  ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &list, e_[3]), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Elements(list), (std::vector<UCHAR*>{e_[1], e_[2], e_[3]}));

  IeList copy{};
  // Puts a different element in the target first. If the copy only appended, it would hold four
  // elements, with e_[0] in front.
  ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &copy, e_[0]), NDIS_STATUS_SUCCESS);
  utilCopyIeDescList(nullptr, &list, &copy);  // the target is emptied first
  EXPECT_EQ(Elements(copy), Elements(list));
  EXPECT_EQ(copy.count, 3u);

  utilRemoveAnIePtrFromIeDescList(&list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  IeDescriptor d{};
  // A plain struct copy: d now shares the nodes of copy and takes over their release. Clearing
  // copy as well would free them twice.
  d.lists[5] = copy;
  utilClearIeDesc(&d);
  EXPECT_EQ(d.lists[5].count, 0u);
}

TEST_F(IeListTest, FailuresAreReportedAndLeaveListsConsistent) {
  IeList list{};
  // Makes every allocation fail, however often the helper tries again. The faults are cleared
  // before the checks so that later allocations work.
  platform::PoolFailAllocations(UINT64_MAX);
  EXPECT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &list, e_[0]), STATUS_UNSUCCESSFUL);
  platform::PoolClearFaults();
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.first, nullptr);

  IeList broken{};
  // The removal must end on the missing node rather than run the count down through null links. It
  // leaves a breadcrumb and sets the count back to 0.
  broken.count = 2;  // a count without nodes
  utilRemoveAnIePtrFromIeDescList(&broken);
  EXPECT_TRUE(dbgLogHasBreadcrumb("utilRemoveAnIePtrFromIeDescList"));
  EXPECT_EQ(broken.count, 0u);
}

// Without a flow the Aironet copy is still made, its list node coming from the pool.
TEST_F(IeListTest, AironetElementWithoutAFlow) {
  // Eleven bytes in all: id, length 9 and nine data bytes. This is the shortest element the helper
  // accepts, since it sets the byte at index 10.
  UCHAR element[11] = {133, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  IeDescriptor bss{};
  ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &bss.lists[kIeListAironet], element), NDIS_STATUS_SUCCESS);
  UCHAR build[64] = {};
  MgmtFrameDescriptor frame{};
  frame.writePosition = build;
  // Not past the body's end: one byte short, nothing is written.
  frame.bodyEnd = build + 10;
  EXPECT_EQ(utilAddAiroNetIe(nullptr, &bss, &frame), nullptr);
  EXPECT_EQ(frame.writePosition, build);
  EXPECT_EQ(Bytes(build, build + 11), Bytes(11, 0));
  EXPECT_EQ(frame.ie.lists[kIeListAironet].count, 0u);
  frame.bodyEnd = build + 11;
  const UCHAR* got = utilAddAiroNetIe(nullptr, &bss, &frame);
  ASSERT_EQ(got, build);
  EXPECT_EQ(frame.writePosition, build + 11);
  // Bytes 3, 4 and 10 of the copy are set to 1, 0x66 and 0; the others come from the source, so
  // index 2 keeps its 1.
  EXPECT_EQ(Bytes(build, build + 11), (Bytes{133, 9, 1, 1, 0x66, 4, 5, 6, 7, 8, 0}));
  EXPECT_EQ(frame.ie.lists[kIeListAironet].first->arenaFlag, 0);
  // Both descriptors own a node from the pool, the frame's one made by utilAddAiroNetIe, so both
  // have to be cleared before TearDown.
  utilClearIeDesc(&frame.ie);
  utilClearIeDesc(&bss);
}

TEST(UtilBuildIAPPHeader, Layout) {
  const UCHAR src[6] = {2, 0, 0, 0, 0, 1}, dst[6] = {0, 0x40, 0x96, 1, 2, 3};
  UCHAR h[kIappHeaderLength];
  // The length is stored high byte first and has 16 added: 0x123 + 0x10 = 0x133, so 01 33. Those
  // 16 bytes run from the length field to the end of the header. The destination is laid out
  // before the source, the reverse of the argument order.
  utilBuildIAPPHeader(src, 0x123, 0x32, 0x01, dst, h);
  EXPECT_EQ(Bytes(h, h + 24), (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x01, 0x33, 0x32, 0x01, 0,
                                     0x40, 0x96, 1, 2, 3, 2, 0, 0, 0, 0, 1}));
  // Null addresses are written as zeros rather than skipped, so the header keeps its size.
  utilBuildIAPPHeader(nullptr, 0, 1, 2, nullptr, h);
  EXPECT_EQ(Bytes(h + 8, h + 24), (Bytes{0, 16, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UtilFormatIeIdList, ListsIdsAndStopsAtTheEdges) {
  dbgLogConstruct();
  char text[kIeIdListTextLength];
  // Ids come out as upper-case hex without a leading zero. The element 0x20 has no data and must
  // still be listed.
  Bytes ies = {0, 3, 'a', 'b', 'c', 1, 1, 0x82, 0x20, 0, 0xDD, 2, 0, 0x50};
  EXPECT_EQ(utilFormatIeIdList(ies.data(), ULONG(ies.size()), text), NDIS_STATUS_SUCCESS);
  EXPECT_STREQ(text, "0, 1, 20, DD");

  // An element whose length runs past the buffer ends the walk.
  Bytes lying = {0, 1, 'a', 48, 200, 1, 2};
  EXPECT_EQ(utilFormatIeIdList(lying.data(), ULONG(lying.size()), text), STATUS_UNSUCCESSFUL);
  EXPECT_STREQ(text, "0");
  // One byte is left after the empty element: an id without its length byte. That counts as an
  // error, not as the end of the list.
  Bytes dangling = {0, 0, 7};
  EXPECT_EQ(utilFormatIeIdList(dangling.data(), ULONG(dangling.size()), text), STATUS_UNSUCCESSFUL);

  // 80 empty elements of id 0xAB need 80 × 4 - 2 characters: the text is cut at 160.
  Bytes many;
  for (int i = 0; i < 80; ++i) many.insert(many.end(), {0xAB, 0});
  // Fills the buffer with a non-zero letter, so the zero at index 160 can only come from the
  // function.
  memset(text, 'z', sizeof(text));
  EXPECT_EQ(utilFormatIeIdList(many.data(), ULONG(many.size()), text), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(text[160], 0);
  EXPECT_EQ(std::string(text).substr(0, 8), "AB, AB, ");
  EXPECT_LE(strlen(text), 160u);
  dbgLogRelease();
}

// ---- Frames built in a flow ---------------------------------------------------------------

constexpr ULONG kFrameEvent = 1;
// Sent after the action frame in the same flow. The handler of this event fails, and the next
// event shows whether the flow went on.
constexpr ULONG kOtherEvent = 2;
constexpr ULONG kLastEvent = 3;

// Service 1 is subscribed to kFrameEvent, the event that InFlow uses to get a FlowContext.
class UtilFrameTest : public flowtest::FlowFixture {
 protected:
  void SetUp() override {
    FlowFixture::SetUp();
    ASSERT_EQ(Build(2, 256), NDIS_STATUS_SUCCESS);
    Subscribe(kFrameEvent, 1);
  }
  // Runs `body` inside a flow of the test flow processor.
  void InFlow(std::function<void(FlowContext*)> body) {
    // Replaces the handler set before, so a test can call InFlow several times with different
    // bodies. The entry stays in place afterwards with its captured references. An ASSERT in a
    // body leaves only that body: the handler still returns success, and the test goes on after
    // InFlow.
    world_.behaviour[{1, kFrameEvent}] = [body](MacService*, FlowContext* f, MacEvent*) {
      body(f);
      return NDIS_STATUS_SUCCESS;
    };
    ASSERT_EQ(Start(kFrameEvent), NDIS_STATUS_SUCCESS);
  }

  // Clears the whole descriptor, so it must not be used on one whose lists hold pool nodes.
  // Addresses 1 and 3 start equal, which lets a test see both change for a broadcast. The caller
  // still has to set the length of the fixed fields and, for utilAddAiroNetIe, the end of the
  // body.
  static void InitFrame(MgmtFrameDescriptor* frame, UCHAR* build, USHORT fc) {
    memset(frame, 0, sizeof(*frame));
    frame->header.frameControl = fc;
    const UCHAR a1[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, a2[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(frame->header.address1, a1, 6);
    memcpy(frame->header.address2, a2, 6);
    memcpy(frame->header.address3, a1, 6);
    frame->fixedFields = build;
    frame->writePosition = build;
  }
  // Lists the elements of a body in a descriptor as the management-frame service does.
  static void ListElements(FlowContext* f, MgmtFrameDescriptor* frame, UCHAR* elements, ULONG length) {
    for (ULONG at = 0; at + 2 <= length && at + 2 + elements[at + 1] <= length; at += 2 + elements[at + 1])
      ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(f, &frame->ie.lists[IeKindTable[elements[at]]], elements + at),
                NDIS_STATUS_SUCCESS);
  }
  // The process id keeps test processes that run at the same time from writing the same capture.
  std::string Path(const std::string& name) {
    return testing::TempDir() + "/util_ie_" + std::to_string(::getpid()) + "_" + name + ".pcap";
  }
};

TEST_F(UtilFrameTest, LaysOutFixedFieldsAndElementsInListOrder) {
  InFlow([&](FlowContext* f) {
    UCHAR build[256];
    MgmtFrameDescriptor frame;
    InitFrame(&frame, build, 0x0000);  // association request
    const UCHAR fixed[4] = {0x01, 0x04, 0x0A, 0x00};
    memcpy(frame.writePosition, fixed, 4);
    frame.writePosition += 4;
    frame.fixedFieldsLength = 4;
    // Rates first, SSID second: the layout puts the SSID first.
    ASSERT_EQ(utilAddRatesIe(f, &frame, kDummyBssRateMask, 1), NDIS_STATUS_SUCCESS);
    const UCHAR ssid[] = {0, 4, 't', 'e', 's', 't'};
    ASSERT_EQ(utilAddIe(f, &frame.writePosition, ssid, &frame.ie.lists[kIeListSsid]), NDIS_STATUS_SUCCESS);
    // Inside a flow the node comes from the arena, which the flag records; no clearing is needed.
    EXPECT_EQ(frame.ie.lists[kIeListSsid].first->arenaFlag, 1);
    // Twelve rates are split at eight, the most a supported-rates element takes in this layout;
    // the other four go to the extended element.
    EXPECT_EQ(frame.ie.lists[kIeListSupportedRates].first->element[1], 8);
    EXPECT_EQ(frame.ie.lists[kIeListExtendedRates].first->element[1], 4);

    UCHAR out[512];
    ASSERT_EQ(utilOrderMgmtFrame(&frame, out, sizeof(out), 1), NDIS_STATUS_SUCCESS);
    ULONG length = ULONG(frame.writePosition - out);
    // The first 24 bytes are the header: frame control, duration, three addresses and sequence
    // control. Then come 4 bytes of fixed fields, 6 of SSID, 10 of rates and 6 of extended rates,
    // 50 in all.
    Bytes expect = {0x00, 0x00, 0, 0, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x1A, 0x2B,
                    0x3C, 0x4D, 0x5E, 0, 0, 0x01, 0x04, 0x0A, 0x00, 0, 4, 't', 'e', 's', 't', 1, 8, 2, 4, 11, 22,
                    12, 18, 24, 36, 50, 4, 48, 72, 96, 108};
    EXPECT_EQ(Bytes(out, out + length), expect);  // not a probe request: addresses kept
    // Every list entry and the fixed fields now point into the output.
    EXPECT_EQ(frame.fixedFields, out + 24);
    // 24 of header and 4 of fixed fields put the SSID at 28. It takes 6 bytes and the rates 10, so
    // the extended rates start at 28 + 6 + 10 = 44.
    EXPECT_EQ(frame.ie.lists[kIeListSsid].first->element, out + 28);
    EXPECT_EQ(frame.ie.lists[kIeListExtendedRates].first->element, out + 44);
  });
}

TEST_F(UtilFrameTest, ProbeRequestBroadcastAndNoFixedFields) {
  InFlow([&](FlowContext* f) {
    // The flag decides only about addresses 1 and 3; address 2, the sender, is kept either way.
    for (ULONG broadcast : {0u, 1u}) {
      UCHAR build[64];
      MgmtFrameDescriptor frame;
      InitFrame(&frame, build, 0x0040);
      frame.fixedFields = nullptr;
      const UCHAR ssid[] = {0, 0};
      ASSERT_EQ(utilAddIe(f, &frame.writePosition, ssid, &frame.ie.lists[kIeListSsid]), NDIS_STATUS_SUCCESS);
      UCHAR out[64];
      ASSERT_EQ(utilOrderMgmtFrame(&frame, out, sizeof(out), broadcast), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(frame.writePosition, out + 26);  // header and one empty element
      EXPECT_EQ(frame.fixedFields, nullptr);
      Bytes a1(out + 4, out + 10), a3(out + 16, out + 22);
      Bytes bcast(6, 0xFF), orig = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
      EXPECT_EQ(a1, broadcast ? bcast : orig);
      EXPECT_EQ(a3, broadcast ? bcast : orig);
      EXPECT_EQ(Bytes(out + 10, out + 16), (Bytes{0x02, 0, 0, 0, 0, 0x01}));
    }
  });
}

// The needed length comes from every listed element, also those listed from elsewhere,
// and is computed in 32 bits: a frame that does not fit is refused and not touched.
TEST_F(UtilFrameTest, CapacityCountsEveryListedElement) {
  InFlow([&](FlowContext* f) {
    UCHAR build[64];
    MgmtFrameDescriptor frame;
    InitFrame(&frame, build, 0x0050);
    frame.fixedFields = nullptr;
    // One element listed 300 times is enough, since the lists hold pointers. It is 2 + 255 = 257
    // bytes long.
    static UCHAR big[257];
    big[0] = 221;
    big[1] = 255;
    // Listed from another descriptor: nothing was written at the write position.
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(f, &frame.ie.lists[40], big), NDIS_STATUS_SUCCESS);
    const ULONG needed = 24 + 300 * 257;  // 77,124: more than 16 bits hold
    // Sixteen bytes beyond the needed length stay 0xCC and reveal a write past the capacity.
    std::vector<UCHAR> out(needed + 16, 0xCC);
    // A length taken from the bytes written at the write position would be just the header and
    // would fit in 2000.
    EXPECT_EQ(utilOrderMgmtFrame(&frame, out.data(), 2000, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out[0], 0xCC);
    EXPECT_EQ(frame.writePosition, build);
    // Cut to 16 bits the length would be 77124 - 65536 = 11588 and would pass here. One byte short
    // must be refused, and the exact size on the next line accepted.
    EXPECT_EQ(utilOrderMgmtFrame(&frame, out.data(), needed - 1, 0), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(utilOrderMgmtFrame(&frame, out.data(), needed, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(frame.writePosition, out.data() + needed);
    EXPECT_EQ(out[needed], 0xCC);
  });
}

// Aironet element of a BSS entry: copied whole (never through a fixed 32-byte area) and
// only when it is long enough for the bytes that are set.
TEST_F(UtilFrameTest, AironetElementFromBssEntry) {
  InFlow([&](FlowContext* f) {
    // The helper writes up to index 10, so 2 + 9 bytes just suffice and 2 + 8 do not. The third
    // row is 42 bytes long, more than 32, and must arrive whole.
    struct Row {
      Bytes element;
      bool added;
    } rows[] = {
        {{133, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
        {{133, 8, 1, 2, 3, 4, 5, 6, 7, 8}, false},
        {Bytes{133, 40} + Bytes(40, 0x77), true},
    };
    for (Row& r : rows) {
      // Kept to show that the three changed bytes are written to the frame's copy and not through
      // the pointer in the BSS list.
      const Bytes original = r.element;
      IeDescriptor bss{};
      ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(f, &bss.lists[kIeListAironet], r.element.data()), NDIS_STATUS_SUCCESS);
      std::vector<UCHAR> build(512, 0xEE);
      MgmtFrameDescriptor frame;
      InitFrame(&frame, build.data(), 0x0000);
      frame.bodyEnd = build.data() + build.size();
      const UCHAR* got = utilAddAiroNetIe(f, &bss, &frame);
      if (!r.added) {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(frame.writePosition, build.data());
        continue;
      }
      ASSERT_EQ(got, build.data());
      Bytes want = r.element;
      want[3] = 1;
      want[4] = 0x66;
      want[10] = 0;
      EXPECT_EQ(Bytes(got, got + want.size()), want);
      EXPECT_EQ(frame.writePosition, build.data() + want.size());
      EXPECT_EQ(r.element, original);  // the BSS entry's element is left alone
      // A frame that has one already keeps it.
      EXPECT_EQ(utilAddAiroNetIe(f, &bss, &frame), got);
      EXPECT_EQ(frame.ie.lists[kIeListAironet].count, 1u);
    }
    EXPECT_EQ(utilAddAiroNetIe(f, nullptr, nullptr), nullptr);
  });
}

TEST_F(UtilFrameTest, ActionFramePostedWithTheStopFlag) {
  Subscribe(kUtilMgmtFrameCreateEvent, 2);
  Subscribe(kOtherEvent, 1);
  Subscribe(kLastEvent, 1);
  std::vector<ActionFrameRequest> seen;
  // Copies each request, so it can be checked after the flow has ended. The third creation fails,
  // which the second half of the test uses.
  world_.behaviour[{2, kUtilMgmtFrameCreateEvent}] = [&](MacService*, FlowContext*, MacEvent* e) {
    seen.push_back(*static_cast<ActionFrameRequest*>(e->data));
    EXPECT_EQ(e->length, sizeof(ActionFrameRequest));
    return seen.size() == 3 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
  };
  world_.behaviour[{1, kOtherEvent}] = [](MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_FAILURE; };
  static UCHAR body[2353];
  const UCHAR peer[6] = {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  world_.behaviour[{1, kFrameEvent}] = [&](MacService*, FlowContext* f, MacEvent*) {
    // With 0 as last argument the creation is posted in the running flow. The next three calls are
    // refused and must post nothing: a body over 2352 bytes, a null body with a length, and a null
    // flow.
    EXPECT_EQ(utilPostActionFrame(f, 3, peer, body, 2352, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(utilPostActionFrame(f, 3, peer, body, 2353, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilPostActionFrame(f, 3, peer, nullptr, 1, 0), WDRV_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(utilPostActionFrame(nullptr, 3, peer, body, 1, 0), WDRV_STATUS_BAD_ARGUMENT);
    // The posted creation carries the stop flag, so a later failing handler ends the flow.
    cfCreateAndPostEvent(f, kOtherEvent, 0, nullptr, 0);
    cfCreateAndPostEvent(f, kLastEvent, 0, nullptr, 0);
    return NDIS_STATUS_SUCCESS;
  };
  // The failing kOtherEvent gives the flow its status, and kLastEvent is not delivered.
  EXPECT_EQ(Start(kFrameEvent), NDIS_STATUS_FAILURE);
  ASSERT_EQ(seen.size(), 1u);
  // The first argument goes above the low byte, which holds 0xD0: 3 * 256 + 208 = 976. The body is
  // passed as a pointer, not copied, so it has to stay valid until the creation has run; here it
  // is static.
  EXPECT_EQ(seen[0].kind, 3u * 256 + 0xD0);
  EXPECT_EQ(Bytes(seen[0].peer, seen[0].peer + 6), Bytes(peer, peer + 6));
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].bodyLength, 2352u);
  EXPECT_EQ(EventsCalled(), (std::vector<ULONG>{kFrameEvent, kUtilMgmtFrameCreateEvent, kOtherEvent}));

  // In a new flow the creation runs at once and its status comes back.
  NDIS_STATUS inner[2] = {};
  // Replaces the kFrameEvent handler above. One request has been seen, so these two calls make the
  // second, which succeeds, and the third, which fails.
  InFlow([&](FlowContext* f) {
    inner[0] = utilPostActionFrame(f, 4, peer, body, 10, 1);
    inner[1] = utilPostActionFrame(f, 4, peer, body, 10, 1);
  });
  EXPECT_EQ(inner[0], NDIS_STATUS_SUCCESS);
  EXPECT_NE(inner[1], NDIS_STATUS_SUCCESS);  // the third creation fails
  EXPECT_EQ(seen.size(), 3u);
}

// ---- Dummy BSS frames of the access-point port, dissected by tshark ------------------------

// The probe-response body of a BSS record's description.
NDIS_STATUS TestProbeArea(void* description, UCHAR** body, ULONG** length) {
  // Both results point into the record itself. A test may fetch them before the update and read
  // the new length through them afterwards.
  auto* d = static_cast<BssDescription*>(description);
  *length = &d->probeResponse.length;
  *body = d->probeResponse.body;
  return NDIS_STATUS_SUCCESS;
}

// Adds a MIB with a BSS table to the flow fixture. TearDown frees it before the base class takes
// the rest down, and tests for null because SetUp may have stopped early.
class UtilDummyBssTest : public UtilFrameTest {
 protected:
  void SetUp() override {
    UtilFrameTest::SetUp();
    MibDescriptor d{};
    strcpy(d.name, "HMAC MIB");
    d.ordinals = 75;
    d.varLenOrdinals = 14;
    d.bssRecordSize = kBssEntrySize;
    d.bssFields = kBssEntryFieldTable;
    mib_ = mibConstruct();
    ASSERT_NE(mib_, nullptr);
    ASSERT_EQ(mibInitialize(mib_, &d), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    if (mib_) mibFree(mib_);
    UtilFrameTest::TearDown();
  }
  // Adds a record and copies the key to the start of its description. Uses EXPECT because the
  // ASSERT macros need a function that returns void.
  void* AddBss(const MibBssKey& key) {
    UCHAR isNew = 0;
    void* record = nullptr;
    EXPECT_EQ(mibBssTblAdd(mib_->bssTable, &key, 6, 0, 1, &isNew, &record), NDIS_STATUS_SUCCESS);
    void* description = nullptr;
    EXPECT_EQ(mibBssTblGetFld(mib_->bssTable, 0, record, &description), NDIS_STATUS_SUCCESS);
    memcpy(description, &key, sizeof(key));
    return description;
  }
  // The frame that utilOrderMgmtFrame lays out from a body: `fixed` bytes of fixed
  // fields, then the body's elements listed in reverse order.
  Bytes LayOut(USHORT fc, const UCHAR* body, ULONG length, ULONG fixed) {
    Bytes result;
    InFlow([&](FlowContext* f) {
      // A copy, so the laid-out frame never points into the stored body, and the 24 bytes added to
      // the output below are room for the header.
      std::vector<UCHAR> build(body, body + length);
      MgmtFrameDescriptor frame;
      InitFrame(&frame, build.data(), fc);
      frame.fixedFieldsLength = fixed;
      frame.writePosition = build.data() + length;
      // List the elements last to first, so that the layout has to restore their order.
      std::vector<ULONG> offsets;
      for (ULONG at = fixed; at + 2 <= length; at += 2 + build[at + 1]) offsets.push_back(at);
      for (auto it = offsets.rbegin(); it != offsets.rend(); ++it)
        ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(f, &frame.ie.lists[IeKindTable[build[*it]]], build.data() + *it),
                  NDIS_STATUS_SUCCESS);
      UCHAR out[kDummyBssBufferLength + 24];
      ASSERT_EQ(utilOrderMgmtFrame(&frame, out, sizeof(out), 1), NDIS_STATUS_SUCCESS);
      // After a successful layout the write position is the end of the output, which gives the
      // frame's length. If an ASSERT stops the body earlier, the result stays empty.
      result.assign(out, frame.writePosition);
    });
    return result;
  }
  Mib* mib_ = nullptr;
};

TEST_F(UtilDummyBssTest, BeaconBodyAndElementRules) {
  UtilSsid ssid{4, {'p', 'a', 'n', '0'}};
  UCHAR body[kDummyBssProbeResponseArea];
  ULONG length = 0;
  // Moves the clock on before the call; the time read after it must be the same, so the check
  // relies on the clock standing still in between.
  sched::AdvanceMs(1500);
  ASSERT_EQ(utilDummyBssCreateBeaconOrProbeRes(&ssid, body, &length), NDIS_STATUS_SUCCESS);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  ULONG64 stamp;
  memcpy(&stamp, body, 8);
  // The timestamp is the raw system time, not converted to microseconds.
  EXPECT_EQ(stamp, ULONG64(now.QuadPart));
  EXPECT_EQ(Bytes(body + 8, body + length), (Bytes{100, 0, 0x01, 0x04, 0, 4, 'p', 'a', 'n', '0', 1, 8, 2, 4, 11, 22,
                                                   12, 18, 24, 36, 50, 4, 48, 72, 96, 108}));
  // One byte over the 32 that an SSID can have.
  UtilSsid tooLong{33, {}};
  EXPECT_EQ(utilDummyBssCreateBeaconOrProbeRes(&tooLong, body, &length), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(utilDummyBssCreateBeaconOrProbeRes(nullptr, body, &length), STATUS_UNSUCCESSFUL);
  // An empty SSID writes no SSID element.
  UtilSsid empty{};
  length = 0;
  ASSERT_EQ(utilDummyBssAddIEs(&empty, body, &length), NDIS_STATUS_SUCCESS);
  // Rates take 2 + 8 bytes and extended rates 2 + 4, so 16 in all, and the first byte is the id of
  // the rates element.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(body[0], 1);
}

// A store that fails is reported, and the steps after it still run.
TEST_F(UtilDummyBssTest, FailedStoreIsReportedAfterTheOtherSteps) {
  MibBssKey key{};
  key.bssid[0] = 0x02;
  key.ssidLength = 3;
  memcpy(key.ssid, "Pan", 3);
  void* description = AddBss(key);
  UCHAR* beacon = nullptr;
  ULONG* beaconLength = nullptr;
  TestProbeArea(description, &beacon, &beaconLength);
  // The failures last for just the tries of one store, so the association response after it can be
  // stored again.
  platform::PoolFailAfter(1, kPoolTries);  // the buffer is had; the association request's store fails
  uint64_t before = dbgLogTotalBreadcrumbs();
  EXPECT_EQ(utilUpdateDummyBssInfo(nullptr, mib_, mib_->bssTable, mib_->varLenTable, &key), STATUS_UNSUCCESSFUL);
  platform::PoolClearFaults();
  EXPECT_GT(dbgLogTotalBreadcrumbs(), before);
  // The failed request leaves no value behind, while the response and the beacon body are there:
  // the error is kept and returned at the end.
  EXPECT_EQ(mibOrdVarLenTblGet(mib_->varLenTable, kUtilVarLenDummyAssocRequest), nullptr);
  EXPECT_NE(mibOrdVarLenTblGet(mib_->varLenTable, kUtilVarLenDummyAssocResponse), nullptr);
  EXPECT_EQ(*beaconLength, 12u + 5 + 10 + 6);  // fixed fields, SSID, rates, extended rates

  // Now the very first allocation, the working buffer, fails on all its tries. That ends the call
  // with a status of its own.
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(utilUpdateDummyBssInfo(nullptr, mib_, mib_->bssTable, mib_->varLenTable, &key),
            STATUS_INSUFFICIENT_RESOURCES);
  platform::PoolClearFaults();
}

TEST_F(UtilDummyBssTest, AssociationFramesAndBeaconDissectCleanly) {
  MibBssKey key{};
  const UCHAR bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(key.bssid, bssid, 6);
  key.ssidLength = 7;
  memcpy(key.ssid, "PanCell", 7);
  void* description = AddBss(key);
  InFlow([&](FlowContext* f) {
    EXPECT_EQ(utilUpdateDummyBssInfo(f, mib_, mib_->bssTable, mib_->varLenTable, &key), NDIS_STATUS_SUCCESS);
  });
  auto* request = static_cast<UCHAR*>(mibOrdVarLenTblGet(mib_->varLenTable, kUtilVarLenDummyAssocRequest));
  auto* response = static_cast<UCHAR*>(mibOrdVarLenTblGet(mib_->varLenTable, kUtilVarLenDummyAssocResponse));
  ASSERT_NE(request, nullptr);
  ASSERT_NE(response, nullptr);
  ULONG requestLength, responseLength, beaconLength;
  // A stored value starts with its 4-byte length; the frame body follows at offset 4.
  memcpy(&requestLength, request, 4);
  memcpy(&responseLength, response, 4);
  UCHAR* beacon = nullptr;
  ULONG* beaconLengthField = nullptr;
  TestProbeArea(description, &beacon, &beaconLengthField);
  beaconLength = *beaconLengthField;
  EXPECT_EQ(Bytes(request + 4, request + 4 + requestLength),
            (Bytes{0x01, 0x04, 10, 0, 0, 7, 'P', 'a', 'n', 'C', 'e', 'l', 'l', 1, 8, 2, 4, 11, 22, 12, 18, 24, 36, 50,
                   4, 48, 72, 96, 108}));
  // Capabilities 0x0401, status 0 and an association id field of 0xC0E8, each low byte first. The
  // low 14 bits of that field are the id, 0xE8 = 232.
  EXPECT_EQ(Bytes(response + 4, response + 4 + responseLength),
            (Bytes{0x01, 0x04, 0, 0, 0xE8, 0xC0, 1, 8, 2, 4, 11, 22, 12, 18, 24, 36, 50, 4, 48, 72, 96, 108}));

  // A key without a record: refused, nothing stored over.
  MibBssKey other = key;
  // Differs in the last address byte only. The request and response pointers are used again below,
  // so the refused update must leave the stored values in place.
  other.bssid[5] = 0x99;
  InFlow([&](FlowContext* f) {
    EXPECT_EQ(utilUpdateDummyBssInfo(f, mib_, mib_->bssTable, mib_->varLenTable, &other), STATUS_UNSUCCESSFUL);
  });

  // The order here fixes the row numbers used below. The last argument is the length of the fixed
  // fields: 4 for capabilities and listen interval, 6 with status and id instead of the interval,
  // 12 for timestamp, beacon interval and capabilities.
  std::vector<Bytes> frames = {
      LayOut(0x0000, request + 4, requestLength, 4),    // association request
      LayOut(0x0010, response + 4, responseLength, 6),  // association response
      LayOut(0x0080, beacon, beaconLength, 12),         // beacon
  };
  // A probe request from a plain descriptor.
  InFlow([&](FlowContext* f) {
    UCHAR build[64];
    MgmtFrameDescriptor probe;
    InitFrame(&probe, build, 0x0040);
    probe.fixedFields = nullptr;
    // This call gives 4 rates and 8 extended ones, where the dummy BSS frames have 8 and 4. A
    // basic rate has its top bit set, so 2 becomes 0x82.
    ASSERT_EQ(utilAddRatesIe(f, &probe, 0x00FF0F00, 0), NDIS_STATUS_SUCCESS);  // CCK basic, OFDM supported
    const UCHAR ssid[] = {0, 0};
    ASSERT_EQ(utilAddIe(f, &probe.writePosition, ssid, &probe.ie.lists[kIeListSsid]), NDIS_STATUS_SUCCESS);
    UCHAR out[128];
    ASSERT_EQ(utilOrderMgmtFrame(&probe, out, sizeof(out), 1), NDIS_STATUS_SUCCESS);
    frames.emplace_back(out, probe.writePosition);
  });
  // Skips only the dissection: the byte comparisons above have run by now, so they count on
  // machines without tshark too.
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  std::string path = Path("dummy_bss");
  ASSERT_TRUE(sim::air::WritePcap(path, frames));
  EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
  // The position of a name in this list is the column index used below, so a new field belongs at
  // the end.
  auto rows = sim::air::Tshark::Fields(
      path, {"wlan.fc.type_subtype", "wlan.tag.number", "wlan.supported_rates", "wlan.extended_supported_rates",
             "wlan.fixed.capabilities", "wlan.fixed.listen_ival", "wlan.fixed.aid", "wlan.fixed.beacon", "wlan.ssid",
             "wlan.fixed.status_code", "wlan.da", "wlan.bssid"});
  ASSERT_EQ(rows.size(), 4u);
  // Rates are in units of 500 kbit/s: 0x02 is 1 Mbit/s and 0x6c, or 108, is 54 Mbit/s.
  const std::string rates = "0x02,0x04,0x0b,0x16,0x0c,0x12,0x18,0x24";
  const std::string extended = "0x30,0x48,0x60,0x6c";
  // Association request.
  EXPECT_EQ(rows[0][0], "0x0000");
  EXPECT_EQ(rows[0][1], "0,1,50");
  EXPECT_EQ(rows[0][2], rates);
  EXPECT_EQ(rows[0][3], extended);
  EXPECT_EQ(rows[0][4], "0x0401");
  EXPECT_EQ(rows[0][5], "0x000a");
  EXPECT_EQ(rows[0][8], "50616e43656c6c");  // "PanCell"
  // Association response: status 0, AID field 0xC0E8 (association id 232).
  EXPECT_EQ(rows[1][0], "0x0001");
  EXPECT_EQ(rows[1][1], "1,50");
  EXPECT_EQ(rows[1][4], "0x0401");
  EXPECT_EQ(rows[1][6], "0x00e8");  // the two top bits are not part of the id
  EXPECT_EQ(rows[1][9], "0x0000");
  // Beacon.
  EXPECT_EQ(rows[2][0], "0x0008");
  EXPECT_EQ(rows[2][1], "0,1,50");
  EXPECT_EQ(rows[2][7], "100");
  EXPECT_EQ(rows[2][4], "0x0401");
  EXPECT_EQ(rows[2][8], "50616e43656c6c");
  // Probe request: broadcast, SSID first although added last, basic rates marked.
  EXPECT_EQ(rows[3][0], "0x0004");
  EXPECT_EQ(rows[3][1], "0,1,50");
  EXPECT_EQ(rows[3][2], "0x82,0x84,0x8b,0x96");
  EXPECT_EQ(rows[3][3], "0x0c,0x12,0x18,0x24,0x30,0x48,0x60,0x6c");
  EXPECT_EQ(rows[3][10], "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(rows[3][11], "ff:ff:ff:ff:ff:ff");
}

}  // namespace
