// The lower MAC's entry points: OID routing, packets, ordinals, hang check, halt, reset.
#include <map>
#include <string>
#include <vector>

#include "win_driver/hardware/rx_queue.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

// One handler call as it was observed. `request` stays zero for events that carry no OID request,
// and the packet handlers below use `serviceId` to hold the send record's count.
struct Seen {
  ULONG eventId;
  LONG flag;
  ULONG length;
  OidEventRequest request;
  ULONG serviceId;
};
// Shared by the handlers, which are plain functions without access to the test object.
// RequestsTest::SetUp empties it.
std::vector<Seen>& Calls() {
  static std::vector<Seen> calls;
  return calls;
}
NDIS_STATUS g_answer = NDIS_STATUS_SUCCESS;

NDIS_STATUS Record(MacService* service, FlowContext*, MacEvent* event) {
  Seen s{event->id, event->flag, event->length, {}, service ? service->serviceId : 0};
  // Events carry different records, so the data is read as an OID request only when it is long
  // enough to be one.
  if (event->data && event->length >= sizeof(OidEventRequest)) s.request = *static_cast<OidEventRequest*>(event->data);
  Calls().push_back(s);
  return g_answer;
}

// Each test starts with a CalvexC lower MAC already built and an empty call list, so events raised
// during construction are not in it.
class RequestsTest : public MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    Calls().clear();
    g_answer = NDIS_STATUS_SUCCESS;
    ASSERT_EQ(Build(Family::CalvexC), NDIS_STATUS_SUCCESS);
  }
  // Flips the running word directly, which makes the entry points refuse to start a flow without
  // halting anything. Tests set it back to 1 before they end, because the teardown's own flows
  // need it.
  void SetRunning(LONG on) { WriteLongRelease(&fp()->running, on); }
};

// ---- OID routing ----------------------------------------------------------------------

enum class Entry { Query, Set, QueryPort, SetPort, MethodPort };

// One OID request and the event it must raise. `port` is what the caller passes and `storedPort`
// what the handler must find in the request; they differ for set and method calls.
struct RouteCase {
  const char* name;
  ULONG oid;
  Entry entry;
  ULONG port;
  ULONG event;
  USHORT kind;
  ULONG storedPort;
  bool answered = false;  // a built service answers the event too (its status and counts are its own)
};

// Picks the entry point under test. The forms without a port ignore c.port, and only the method
// form passes an output length, 16, and a bytes-read pointer.
NDIS_STATUS Call(FlowProcessor* fp, const RouteCase& c, UCHAR* buffer, ULONG* written, ULONG* needed, ULONG* read) {
  switch (c.entry) {
    case Entry::Query: return mmacAlMpQueryInformation(fp, c.oid, buffer, 8, written, needed);
    case Entry::Set: return mmacAlMpSetInformation(fp, c.oid, buffer, 8, written, needed);
    case Entry::QueryPort: return mmacAlMpQueryInformationWithPort(fp, c.oid, buffer, 8, written, needed, c.port);
    case Entry::SetPort: return mmacAlMpSetInformationWithPort(fp, c.oid, buffer, 8, written, needed, c.port);
    case Entry::MethodPort:
      return mmacAlMpMethodInformationWithPort(fp, c.oid, buffer, 8, written, needed, 16, read, c.port);
  }
  return NDIS_STATUS_FAILURE;
}

class OidRouteTest : public RequestsTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(OidRouteTest, RaisesTheMappedEventWithTheRequest) {
  const RouteCase& c = GetParam();
  // In the system service's place, which answers some of these events itself; the
  // receive service (id 10) answers the statistics requests and stands aside here.
  Subscribe(c.event, 1, Record);
  // Without this, service 10 would also handle the statistics events and could change the status
  // and the counts checked below.
  emDisableHandlerForEvent(fp()->eventManager, c.event, 10);
  UCHAR buffer[16] = {};
  // Three different starting values, so a count that was written to or mixed up with another one
  // is noticed.
  ULONG written = 7, needed = 9, read = 11;
  const NDIS_STATUS status = Call(fp(), c, buffer, &written, &needed, &read);
  if (!c.answered) {
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  }
  // One request must raise one event, even for an OID that has two rows in the map.
  ASSERT_EQ(Calls().size(), 1u);
  const Seen& s = Calls()[0];
  EXPECT_EQ(s.eventId, c.event);
  EXPECT_EQ(s.flag, 1);
  EXPECT_EQ(s.length, kOidEventRequestLength);
  EXPECT_EQ(s.request.oid, c.oid);
  // Addresses are compared, not contents: the request must carry the caller's own buffer and count
  // pointers, since handlers answer by writing through them.
  EXPECT_EQ(s.request.buffer, buffer);
  EXPECT_EQ(s.request.bufferLength, 8u);
  EXPECT_EQ(s.request.kind, c.kind);
  EXPECT_EQ(s.request.port, c.storedPort);
  EXPECT_EQ(s.request.bytesWritten, &written);
  EXPECT_EQ(s.request.bytesNeeded, &needed);
  EXPECT_EQ(s.request.wrappedInMethod, 0u);
  if (c.entry == Entry::MethodPort) {
    EXPECT_EQ(s.request.outputLength, 16u);
    EXPECT_EQ(s.request.methodBytesRead, &read);
  } else {
    // Query and set have no separate count of bytes read, so the request has to say so with null.
    EXPECT_EQ(s.request.methodBytesRead, nullptr);
  }
  if (c.answered) return;
  // Nobody answered the counts: they stay as the caller left them.
  EXPECT_EQ(written, 7u);
  EXPECT_EQ(needed, 9u);
}

// Only port 1 takes the second event column: the current address gives 489 for port 1 but 53 for
// ports 0 and 2. Of the port forms, the query stores its port in the request, while set and method
// leave 0 there even when called with port 1, as PermanentAddressPort1 shows: event 490, stored
// port 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, OidRouteTest,
    ::testing::Values(
        RouteCase{"CurrentAddressPort1", OID_DOT11_CURRENT_ADDRESS, Entry::QueryPort, 1, 489, kOidKindPublicQuery, 1},
        RouteCase{"CurrentAddressPort0", OID_DOT11_CURRENT_ADDRESS, Entry::QueryPort, 0, 53, kOidKindPublicQuery, 0},
        RouteCase{"CurrentAddressPort2", OID_DOT11_CURRENT_ADDRESS, Entry::QueryPort, 2, 53, kOidKindPublicQuery, 2},
        RouteCase{"PermanentAddressPort1", OID_DOT11_PERMANENT_ADDRESS, Entry::SetPort, 1, 490, kOidKindPublicSet, 0},
        RouteCase{"PermanentAddressNoPort", OID_DOT11_PERMANENT_ADDRESS, Entry::Query, 0, 52, kOidKindPublicQuery, 0},
        RouteCase{"CurrentChannel", OID_DOT11_CURRENT_CHANNEL, Entry::Set, 0, 144, kOidKindPublicSet, 0},
        RouteCase{"CurrentFrequency", OID_DOT11_CURRENT_FREQUENCY, Entry::Set, 0, 144, kOidKindPublicSet, 0},
        RouteCase{"DesiredPhyList", OID_DOT11_DESIRED_PHY_LIST, Entry::SetPort, 1, 144, kOidKindPublicSet, 0},
        // The IBSS service refuses a beacon template this short; the PAN template has no service yet.
        RouteCase{"PanBeaconTemplate", MMAC_CMD_PAN_BEACON_TEMPLATE, Entry::Set, 0, 166, kOidKindPrivateSet, 0},
        RouteCase{"RadioStateQuery", OID_VOKRA_RADIO_STATE, Entry::Query, 0, 73, kOidKindPrivateQuery, 0},
        RouteCase{"SwPowerStateShares73", MMAC_CMD_SW_POWER_STATE, Entry::Set, 0, 73, kOidKindPrivateSet, 0},
        RouteCase{"OwnRadioShares75", OID_VOKRA_OMX_OWN_RADIO, Entry::Query, 0, 75, kOidKindPrivateQuery, 0},
        RouteCase{"RadioMeasurementFirstRowWins", MMAC_CMD_RADIO_MEASUREMENT, Entry::Set, 0, 105, kOidKindPrivateSet, 0},
        // The spectrum service answers its own commands; the measurement command is not answered yet.
        RouteCase{"TghMeasurement", MMAC_CMD_TGH_MEASUREMENT, Entry::Set, 0, 97, kOidKindPrivateSet, 0},
        RouteCase{"PacketBurst", OID_VOKRA_VOKRA_PACKET_BURST, Entry::Query, 0, 245, kOidKindPrivateQuery, 0, true},
        RouteCase{"VornView", MMAC_CMD_VORN_VIEW, Entry::Query, 0, 313, kOidKindPrivateQuery, 0},
        RouteCase{"PapdMethod", 0xFF400031, Entry::MethodPort, 0, 466, kOidKindPrivateMethod, 0},
        RouteCase{"Dot11StatisticsMethod", 0x0D030001, Entry::MethodPort, 1, 431, kOidKindPublicMethod, 0, true},
        RouteCase{"GenStatistics", OID_GEN_STATISTICS, Entry::Query, 0, 434, kOidKindPublicQuery, 0, true},
        RouteCase{"CoexRelease", MMAC_CMD_COEX_RELEASE_RF, Entry::Set, 0, 372, kOidKindPrivateSet, 0},
        RouteCase{"ChangeOwnership", MMAC_CMD_CHANGE_OWNERSHIP, Entry::Set, 0, 68, kOidKindPrivateSet, 0},
        RouteCase{"HapWakeMe", MMAC_CMD_HAP_WAKE_ME, Entry::Set, 0, 426, kOidKindPrivateSet, 0},
        RouteCase{"WowActive", MMAC_CMD_WOW_ACTIVE, Entry::Set, 0, 399, kOidKindPrivateSet, 0, true},
        RouteCase{"ResetDriver", OID_SV_RESET_DRIVER, Entry::Set, 0, 282, kOidKindPrivateSet, 0},
        // The statistics-polling service's two OIDs, as the upper MAC sends them.
        RouteCase{"NmprStatsStatus", 0xFF100123, Entry::Query, 0, 410, kOidKindPrivateQuery, 0},
        RouteCase{"NmprClockSyncStatus", 0xFF100124, Entry::Set, 0, 411, kOidKindPrivateSet, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestsTest, UnmappedOidsAreRefusedWithoutAFlow) {
  // Listening on the whole range of event ids means that a flow started by mistake, whichever
  // event it raised, would appear in Calls().
  for (ULONG e = 1; e < kMmacEventIdCount; e++) Subscribe(e, 4, Record);
  ULONG written = 0, needed = 0;
  UCHAR buffer[8] = {};
  // 0xFF400108 is a diagnostic OID the upper MAC answers itself.
  for (ULONG oid : {0xFF000704u, 0xFF000705u, 0xFF000706u, 0xFF400108u, 0x00010101u, 0xFFFFFFFFu})
    EXPECT_EQ(mmacAlMpSetInformation(fp(), oid, buffer, 8, &written, &needed), NDIS_STATUS_NOT_SUPPORTED) << oid;
  EXPECT_TRUE(Calls().empty());
  // The two refusals are distinct: a null flow processor is a bad argument, while a stopped one
  // reports that it is not running. Neither reaches a handler.
  EXPECT_EQ(mmacAlMpQueryInformation(nullptr, MMAC_CMD_JOIN, buffer, 8, &written, &needed), WDRV_STATUS_BAD_ARGUMENT);
  SetRunning(0);
  EXPECT_EQ(mmacAlMpQueryInformation(fp(), MMAC_CMD_JOIN, buffer, 8, &written, &needed), FLOW_PROCESSOR_NOT_RUNNING);
  SetRunning(1);
  EXPECT_TRUE(Calls().empty());
}

// Answers the way a service does for a short buffer: it writes the needed size through the
// request's pointer, which is the caller's variable, and then fails.
NDIS_STATUS AnswerInvalidLength(MacService*, FlowContext*, MacEvent* event) {
  auto* request = static_cast<OidEventRequest*>(event->data);
  *request->bytesNeeded = 24;
  Calls().push_back({event->id, event->flag, event->length, *request, 0});
  return NDIS_STATUS_INVALID_LENGTH;
}

// The request flow stops at the first failure, so the handler under service 8 is not called and
// cannot replace the status. The size written before the failure still reaches the caller.
TEST_F(RequestsTest, TheFirstFailingSubscriberAnswersTheRequest) {
  Subscribe(MMAC_EV_JOIN, 3, AnswerInvalidLength);
  Subscribe(MMAC_EV_JOIN, 8, Record);
  ULONG read = 0, needed = 0;
  UCHAR buffer[8] = {};
  EXPECT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_JOIN, buffer, 8, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 24u);
  EXPECT_EQ(Calls().size(), 1u);
}

// Walks the map up to its end marker and checks that each event id is in range. A map without the
// marker would be read past its end.
TEST(OidEventMapTable, RowsAreWellFormed) {
  std::map<ULONG, int> seen;
  ULONG rows = 0;
  for (const OidEventMapEntry* row = kMmacOidEventMap; row->oid != kEventMapEnd; row++, rows++) {
    EXPECT_GT(row->eventPort0, 0u) << std::hex << row->oid;
    EXPECT_LT(row->eventPort0, kMmacEventIdCount) << std::hex << row->oid;
    EXPECT_LT(row->eventPort1, kMmacEventIdCount) << std::hex << row->oid;
    seen[row->oid]++;
    // The two address OIDs are the ones allowed to name different events for the two ports; the
    // others must give the same event whichever port is used.
    if (row->oid != OID_DOT11_PERMANENT_ADDRESS && row->oid != OID_DOT11_CURRENT_ADDRESS) {
      EXPECT_EQ(row->eventPort0, row->eventPort1) << std::hex << row->oid;
    }
  }
  // The stated row count has to follow each change to the table, since the walk itself goes by the
  // marker.
  EXPECT_EQ(rows, kMmacOidEventMapRows);
  // Only two OIDs have two rows each.
  for (const auto& [oid, count] : seen)
    if (oid != MMAC_CMD_RADIO_MEASUREMENT && oid != OID_VOKRA_VOKRA_PACKET_BURST) {
      EXPECT_EQ(count, 1) << std::hex << oid;
    }
  EXPECT_EQ(seen[MMAC_CMD_RADIO_MEASUREMENT], 2);
  EXPECT_EQ(seen[OID_VOKRA_VOKRA_PACKET_BURST], 2);
}

// ---- Packets --------------------------------------------------------------------------

struct TestPacket {
  // The packet sits at the start of the struct, so a pointer to a TestPacket can be used as a
  // MacPacket pointer and back.
  MacPacket head;
};

// The queue links the vector's elements by address, so the vector must not grow or be destroyed
// while they are queued.
void Queue(PacketQueue* queue, std::vector<TestPacket>& packets) {
  for (TestPacket& p : packets) {
    ASSERT_EQ(packetQueuePushBack(queue, &p), NDIS_STATUS_SUCCESS);
    p.head.owningQueue = queue;
  }
}

// Leaves the queue partly used: with three packets queued it takes one and fails, and two remain
// for the entry point to deal with. A packet removed from the queue belongs to the handler from
// then on.
NDIS_STATUS TakeFirstThenFail(MacService*, FlowContext*, MacEvent* event) {
  auto* record = static_cast<MmacSendRecord*>(event->data);
  packetQueueRemove(record->queue, record->queue->first);
  Calls().push_back({event->id, event->flag, event->length, {}, record->count});
  return NDIS_STATUS_RESOURCES;
}
// Empties the queue, which is how a transmit service accepts the packets.
NDIS_STATUS TakeAll(MacService*, FlowContext*, MacEvent* event) {
  auto* record = static_cast<MmacSendRecord*>(event->data);
  while (record->queue->first) packetQueueRemove(record->queue, record->queue->first);
  Calls().push_back({event->id, event->flag, event->length, {}, record->count});
  return NDIS_STATUS_SUCCESS;
}

// With the flow processor stopped no handler sees the packets, so the entry point has to complete
// all three itself. They must come back in queue order and fully unlinked, because the upper MAC
// may queue them again.
TEST_F(RequestsTest, PacketsThatCannotBeSentAreCompletedUpInOrder) {
  PacketQueue queue{};
  std::vector<TestPacket> packets(3);
  Queue(&queue, packets);
  SetRunning(0);
  mmacAlMpSendPackets(fp(), &queue, 3);
  SetRunning(1);
  ASSERT_EQ(Upper().sendCompletes.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(Upper().sendCompletes[i].fp, UpperFp());
    EXPECT_EQ(Upper().sendCompletes[i].packet, reinterpret_cast<MacPacket*>(&packets[i]));
    EXPECT_EQ(Upper().sendCompletes[i].status, static_cast<ULONG>(NDIS_STATUS_FAILURE));
    EXPECT_EQ(packets[i].head.owningQueue, nullptr);
    EXPECT_EQ(packets[i].head.links.next, nullptr);
    EXPECT_EQ(packets[i].head.links.prev, nullptr);
  }
  EXPECT_EQ(queue.first, nullptr);
  EXPECT_EQ(queue.last, nullptr);
  EXPECT_EQ(queue.count, 0);
}

TEST_F(RequestsTest, PacketsLeftByAFailingTransmitHandlerAreCompletedUp) {
  Subscribe(MMAC_EV_TX_PACKET_ARRAY, 4, TakeFirstThenFail);
  PacketQueue queue{};
  std::vector<TestPacket> packets(3);
  Queue(&queue, packets);
  mmacAlMpSendPackets(fp(), &queue, 3);
  ASSERT_EQ(Calls().size(), 1u);
  // The record still says 3 because it was copied after the removal but holds the count of the
  // original call.
  EXPECT_EQ(Calls()[0].serviceId, 3u);  // the count of the send record
  // Packet 0 was taken by the handler and must not be completed here as well; only packets 1 and 2
  // go up.
  ASSERT_EQ(Upper().sendCompletes.size(), 2u);
  EXPECT_EQ(Upper().sendCompletes[0].packet, reinterpret_cast<MacPacket*>(&packets[1]));
  EXPECT_EQ(Upper().sendCompletes[1].packet, reinterpret_cast<MacPacket*>(&packets[2]));
  for (const auto& c : Upper().sendCompletes) EXPECT_EQ(c.status, static_cast<ULONG>(NDIS_STATUS_FAILURE));
  EXPECT_EQ(queue.first, nullptr);
}

TEST_F(RequestsTest, SentPacketsBelongToTheTransmitService) {
  Subscribe(MMAC_EV_TX_PACKET_ARRAY, 4, TakeAll);
  PacketQueue queue{};
  std::vector<TestPacket> packets(2);
  Queue(&queue, packets);
  mmacAlMpSendPackets(fp(), &queue, 2);
  EXPECT_EQ(Calls().size(), 1u);
  // A completion at this point would be a second owner's answer: the handler took both packets and
  // is the one to complete them later.
  EXPECT_TRUE(Upper().sendCompletes.empty());
}

// Packets in the order the handler received them. The list outlives a test, so the tests clear it
// before use.
std::vector<MacPacket*>& Returned() {
  static std::vector<MacPacket*> returned;
  return returned;
}
NDIS_STATUS TakeBack(MacService*, FlowContext*, MacEvent* event) {
  Returned().push_back(static_cast<MmacReturnRecord*>(event->data)->packet);
  return NDIS_STATUS_SUCCESS;
}

// A packet whose return flow cannot start is kept and handed back by the next return
// flow, so its receive buffers find their way back to the ring.
TEST_F(RequestsTest, AReturnThatCannotStartIsHandedBackByTheNextReturn) {
  Returned().clear();
  Subscribe(MMAC_EV_RX_RETURN_PACKET, 10, TakeBack);
  TestPacket a{}, b{}, c{};
  auto* pa = reinterpret_cast<MacPacket*>(&a);
  auto* pb = reinterpret_cast<MacPacket*>(&b);
  auto* pc = reinterpret_cast<MacPacket*>(&c);
  // The return call has no status to report, so a packet that cannot be passed on has to be kept
  // inside the lower MAC. The count below shows both waiting.
  SetRunning(0);
  mmacAlMpReturnPacket(fp(), pa);
  mmacAlMpReturnPacket(fp(), pb);
  SetRunning(1);
  EXPECT_TRUE(Returned().empty());
  EXPECT_EQ(mmacAlKeptReturnCount(fp()), 2u);
  mmacAlMpReturnPacket(fp(), pc);
  // The packet of the current call goes first, then the kept ones in the order they came.
  EXPECT_EQ(Returned(), (std::vector<MacPacket*>{pc, pa, pb}));
  EXPECT_EQ(mmacAlKeptReturnCount(fp()), 0u);
  // A received frame's flow also hands kept packets back.
  Returned().clear();
  // Keeps one packet again to show that the receive path, not just another return, empties the
  // list.
  SetRunning(0);
  mmacAlMpReturnPacket(fp(), pa);
  SetRunning(1);
  UCHAR frame[8] = {0xC3};
  AlonRxIndication indication{0, nullptr, frame, sizeof(frame), 0};
  mmacAlCbReceiveComplete(fp(), &indication);
  EXPECT_EQ(Returned(), (std::vector<MacPacket*>{pa}));
}

// The ninth adapter's returns are kept like the first's: eight other adapters' flow
// processors have their places before this one is built.
class NinthAdapterReturnsTest : public MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    // Kept returns are tracked per flow processor. The eight others register before Build, so the
    // one under test is the ninth.
    for (FlowProcessor& other : others_) ASSERT_TRUE(mmacAlTrackReturns(&other));
    ASSERT_EQ(Build(Family::CalvexC), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    // The entries refer to members of this fixture and must be gone before those members are
    // destroyed.
    for (FlowProcessor& other : others_) mmacAlForgetReturns(&other);
    MmacTest::TearDown();
  }
  // Zeroed and not constructed as lower MACs; here they just occupy places in the tracking.
  FlowProcessor others_[8] = {};
};

TEST_F(NinthAdapterReturnsTest, AReturnThatCannotStartIsKeptAndHandedBack) {
  Returned().clear();
  Subscribe(MMAC_EV_RX_RETURN_PACKET, 10, TakeBack);
  TestPacket a{}, b{};
  auto* pa = reinterpret_cast<MacPacket*>(&a);
  auto* pb = reinterpret_cast<MacPacket*>(&b);
  WriteLongRelease(&fp()->running, 0);
  mmacAlMpReturnPacket(fp(), pa);
  WriteLongRelease(&fp()->running, 1);
  EXPECT_EQ(mmacAlKeptReturnCount(fp()), 1u);
  // A kept packet must be filed under its own adapter; handing it back through another one would
  // return its buffers to the wrong ring.
  for (FlowProcessor& other : others_) EXPECT_EQ(mmacAlKeptReturnCount(&other), 0u);
  mmacAlMpReturnPacket(fp(), pb);
  EXPECT_EQ(Returned(), (std::vector<MacPacket*>{pb, pa}));
  EXPECT_EQ(mmacAlKeptReturnCount(fp()), 0u);
}

// ---- Ordinals -------------------------------------------------------------------------

TEST_F(RequestsTest, PlainOrdinalsReadAndWriteOneWord) {
  // Ordinal 1526 is accepted and 1527 refused, which pins the upper end of the table. The third
  // argument, 0, selects the plain ordinals; the variable-length test passes 1.
  ULONG value = 0x12345678;
  EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 1526, 0, &value, 4), NDIS_STATUS_SUCCESS);
  ULONG out = 0;
  USHORT length = 4;
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 1526, 0, &out, &length), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out, value);
  EXPECT_EQ(length, 4);
  // The length is both input and output, so it is set again before the next query.
  length = 4;
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 1527, 0, &out, &length), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 1527, 0, &value, 4), NDIS_STATUS_INVALID_DATA);
  // Ordinal 10 is valid, so these failures come from the missing pointers alone.
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 10, 0, nullptr, &length), NDIS_STATUS_FAILURE);
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 10, 0, &out, nullptr), NDIS_STATUS_FAILURE);
  EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 10, 0, nullptr, 4), NDIS_STATUS_FAILURE);
}

// The inline form answers as the query does, reads the word as it is now, and leaves the
// value alone when it refuses.
TEST_F(RequestsTest, InlineOrdinalReadAnswersAsTheQuery) {
  ULONG value = 0x0BADF00D;
  ASSERT_EQ(mmacAlMpSetOrdinal(fp(), 1526, 0, &value, 4), NDIS_STATUS_SUCCESS);
  struct Case {
    FlowProcessor* fp;
    USHORT ordinal;
  };
  // Covers two readable ordinals, one past the end and a null flow processor, and takes the
  // expected status from the query itself and not from a constant.
  for (const Case& c : {Case{fp(), 1526}, Case{fp(), 10}, Case{fp(), 1527}, Case{nullptr, 10}}) {
    // Both outputs start with the same pattern. After a refusal they are equal only if neither
    // call has written to its output.
    ULONG queried = 0x5A5A5A5A, read = 0x5A5A5A5A;
    USHORT length = 4;
    const NDIS_STATUS expected = mmacAlMpQueryOrdinal(c.fp, c.ordinal, 0, &queried, &length);
    EXPECT_EQ(mmacAlMpGetOrdinal(c.fp, c.ordinal, &read), expected) << c.ordinal;
    EXPECT_EQ(read, queried) << c.ordinal;
  }
  EXPECT_EQ(mmacAlMpGetOrdinal(fp(), 10, nullptr), NDIS_STATUS_FAILURE);
  // The word is changed and read again to show that the inline form does not return a remembered
  // value.
  value = 7;
  ASSERT_EQ(mmacAlMpSetOrdinal(fp(), 1526, 0, &value, 4), NDIS_STATUS_SUCCESS);
  ULONG now = 0;
  EXPECT_EQ(mmacAlMpGetOrdinal(fp(), 1526, &now), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(now, 7u);
}

// A plain ordinal is four bytes: a shorter buffer is neither written nor read past.
TEST_F(RequestsTest, PlainOrdinalsRefuseBuffersShorterThanAWord) {
  UCHAR small[2] = {0xAA, 0xBB};
  USHORT length = 2;
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 10, 0, small, &length), NDIS_STATUS_INVALID_LENGTH);
  // The refusal still reports the size needed, so a caller can retry with four bytes.
  EXPECT_EQ(length, 4);
  EXPECT_EQ(small[0], 0xAA);
  // A set has no length to hand back, and it refuses with a different status from the query.
  EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 10, 0, small, 2), NDIS_STATUS_INVALID_DATA);
}

// Slot 50 is the last one and 51 is refused. The stored value decides the length: 6 bytes were
// set, so a query must ask for 6.
TEST_F(RequestsTest, VariableLengthOrdinalsNeedTheExactLength) {
  const UCHAR value[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 50, 1, value, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mmacAlMpSetOrdinal(fp(), 51, 1, value, 6), NDIS_STATUS_INVALID_DATA);
  UCHAR out[8] = {};
  // A larger buffer is refused like a smaller one: asked with 7 or 5, the query corrects the
  // length to 6 and copies nothing, as out[0] shows afterwards.
  for (USHORT asked : {7, 5}) {
    USHORT length = asked;
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 50, 1, out, &length), NDIS_STATUS_INVALID_LENGTH) << asked;
    EXPECT_EQ(length, 6);
  }
  EXPECT_EQ(out[0], 0);
  USHORT length = 6;
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 50, 1, out, &length), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(out, value, 6), 0);
  length = 6;
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 51, 1, out, &length), NDIS_STATUS_INVALID_DATA);
  // An unset slot holds an empty value: length 0 is the exact length.
  length = 0;
  EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 49, 1, out, &length), NDIS_STATUS_SUCCESS);
  // The table's locker is free again on every path.
  EXPECT_EQ(mibOrdVarLenTblSetLocked(mib(), 50, 2, value), NDIS_STATUS_SUCCESS);
}

// ---- Hang check, halt, reset ------------------------------------------------------------

NDIS_STATUS Healthy(MacService*, FlowContext*, MacEvent* event) {
  *static_cast<MmacCheckStatusRecord*>(event->data)->hung = 0;
  return NDIS_STATUS_SUCCESS;
}
// Clears the byte like Healthy but fails the flow, to see which of the two answers counts.
NDIS_STATUS HealthyButFailing(MacService* s, FlowContext* f, MacEvent* e) {
  Healthy(s, f, e);
  return NDIS_STATUS_FAILURE;
}

NDIS_STATUS Silent(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

// Each Subscribe under service 1 takes the place of the handler before it. The answer is "not
// hung" only when a handler clears the byte and the flow succeeds; silence, a failing flow and a
// stopped flow processor all count as hung.
TEST_F(RequestsTest, HangCheckIsHungUnlessTheStatusCheckClearsTheByte) {
  Subscribe(MMAC_EV_CHECK_STATUS, 1, Silent);
  EXPECT_TRUE(mmacAlMpCheckForHang(fp()));  // nobody writes the byte
  Subscribe(MMAC_EV_CHECK_STATUS, 1, Healthy);
  EXPECT_FALSE(mmacAlMpCheckForHang(fp()));
  Subscribe(MMAC_EV_CHECK_STATUS, 1, HealthyButFailing);
  EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
  SetRunning(0);
  EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
  SetRunning(1);
}

NDIS_STATUS FailReset(MacService*, FlowContext*, MacEvent* event) {
  Calls().push_back({event->id, event->flag, event->length, {}, 0});
  return NDIS_STATUS_HARD_ERRORS;
}

// The two flows differ in their flag. RESET_INIT runs with 0, RESET_REQUEST with 1, the mode that
// stops at the first failure, and the status of the second is what the caller gets.
TEST_F(RequestsTest, ResetRunsInitThenTheRequestWhoseResultItReturns) {
  Subscribe(MMAC_EV_RESET_INIT, 1, Record);
  Subscribe(MMAC_EV_RESET_REQUEST, 1, FailReset);
  EXPECT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_HARD_ERRORS);
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[0].eventId, MMAC_EV_RESET_INIT);
  EXPECT_EQ(Calls()[0].flag, 0);
  EXPECT_EQ(Calls()[1].eventId, MMAC_EV_RESET_REQUEST);
  EXPECT_EQ(Calls()[1].flag, 1);
  SetRunning(0);
  EXPECT_EQ(mmacAlMpReset(fp()), FLOW_PROCESSOR_NOT_RUNNING);
  SetRunning(1);
}

// The handler sits under service 2 for all four events, so Calls() gives their order across three
// separate entry points. built_ stays true, so TearDown halts and cleans up a second time, and
// both must tolerate that.
TEST_F(RequestsTest, HaltStopsTimersBetweenHaltAndHaltNic) {
  for (ULONG e : {MMAC_EV_HALT, MMAC_EV_HALT_NIC, MMAC_EV_CLEANUP, MMAC_EV_SHUTDOWN}) Subscribe(e, 2, Record);
  mmacAlMpShutdown(fp());
  mmacAlMpHalt(fp());
  // Timers are barred by the halt, so none can start work on hardware that is being stopped, while
  // flows remain possible.
  EXPECT_EQ(ReadLongAcquire(&fp()->timersAllowed), 0);
  EXPECT_EQ(ReadLongAcquire(&fp()->running), 1);  // the cleanup flow still runs
  mmacAlMpCleanup(fp());
  std::vector<ULONG> events;
  for (const Seen& s : Calls()) events.push_back(s.eventId);
  EXPECT_EQ(events, (std::vector<ULONG>{MMAC_EV_SHUTDOWN, MMAC_EV_HALT, MMAC_EV_HALT_NIC, MMAC_EV_CLEANUP}));
}

TEST_F(RequestsTest, StatusAndResetCompletionGoToTheUpperMac) {
  // Build has already run, so its reports are dropped and the counts below cover this test alone.
  Upper() = UpperCalls{};
  UCHAR data[3] = {1, 0, 0};
  mmacAlMpIndicateStatus(fp(), MMAC_STATUS_HAP_START, data, 3);
  mmacAlMpIndicateResetComplete(fp(), 0xC0010018);
  ASSERT_EQ(Upper().statuses.size(), 1u);
  // The upper MAC must be given its own flow processor, the one in the adapter context, and not
  // the lower one the call was made with.
  EXPECT_EQ(Upper().statuses[0].fp, UpperFp());
  EXPECT_EQ(Upper().statuses[0].code, MMAC_STATUS_HAP_START);
  EXPECT_EQ(Upper().statuses[0].data, data);
  EXPECT_EQ(Upper().statuses[0].length, 3u);
  EXPECT_EQ(Upper().resetCompletes, (std::vector<ULONG>{0xC0010018}));
}

}  // namespace
}  // namespace mmactest
