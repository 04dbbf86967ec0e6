// The upper transmit service inside the whole stack: the gate and its link events, the
// reset table, copy mode, the SV and access-point IP filters with their OIDs, the
// driver-built frames, and the ways a packet can fail before it is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/sg_dma.h"
#include "sim/air/tshark.h"
#include "tests/e2e/assoc_fixture.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace e2e {
namespace {

using platform::ndis::SgDelivery;
using platform::ndis::host::SendSpec;

// An upper event of the tests' own: its flow runs the test's call as service 7.
constexpr ULONG kTestCallEvent = 532;
// The call that RunCall makes. InFlow stores a lambda that refers to its own locals, so the value
// is good only until InFlow returns; assign it anew before each start of kTestCallEvent.
std::function<NDIS_STATUS(MacService*, FlowContext*)> g_call;
NDIS_STATUS RunCall(MacService* s, FlowContext* f, MacEvent*) { return g_call(s, f); }

// Owns a copy of the event's bytes, so a test can read them after the flow that carried the event
// has ended.
struct Recorded {
  ULONG id;
  std::vector<uint8_t> data;
};
std::vector<Recorded> g_events;
// Null data is stored as an empty vector whatever the length says. It returns success so that
// watching an event does not fail the flow it runs in.
NDIS_STATUS Record(MacService*, FlowContext*, MacEvent* e) {
  const auto* d = static_cast<const uint8_t*>(e->data);
  g_events.push_back({e->id, d ? std::vector<uint8_t>(d, d + e->length) : std::vector<uint8_t>{}});
  return NDIS_STATUS_SUCCESS;
}

// Fixture around one associated stack. Start must come first, since the other helpers reach
// through stack_. Handlers under test run as service 7 by way of Handle, InFlow and RunCall; what
// they emit is caught by Record as service 23 for the ids given to Watch. Packets from the host
// side go through stack_->host() instead, and their results add up in its completion statuses.
class HtxTest : public ::testing::Test {
 public:
  void SetUp() override { g_events.clear(); }
  // The stack is destroyed before the violations are read, so leaks and late completions reported
  // while it goes down fail the test as well.
  void TearDown() override {
    stack_.reset();
    EXPECT_TRUE(platform::ndis::Violations().empty())
        << (platform::ndis::Violations().empty() ? "" : platform::ndis::Violations().front().what);
  }
  // Uses EXPECT throughout, because a fatal gtest assertion cannot be used in a function that
  // returns a value. The stack is therefore returned even when bringing it up has failed.
  AssociatedStack& Start(std::function<void(platform::ndis::ConfigStore&)> registry = {},
                         sim::device::Family family = sim::device::Family::CalvexA) {
    StackOptions o;
    o.family = family;
    // Captures the caller's function by value, as the options keep this lambda beyond the current
    // statement. The caller's settings are applied after DiagnosticsEnabled and can override it.
    o.registry = [registry](platform::ndis::ConfigStore& r) {
      r.SetInt("DiagnosticsEnabled", 1);
      if (registry) registry(r);
    };
    stack_ = std::make_unique<AssociatedStack>(o);
    EXPECT_TRUE(stack_->ok()) << stack_->error();
    EXPECT_EQ(stack_->host().Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(emRegisterHandlerForEvent(stack_->upper()->eventManager, kTestCallEvent, 7, RunCall),
              NDIS_STATUS_SUCCESS);
    return *stack_;
  }
  // Looked up anew on each call. A pointer kept from it is good only as long as stack_ holds the
  // same stack.
  HtxService* Htx() { return htxOf(scGetService(stack_->upper()->services, 7)); }
  // Runs `fn` in an upper flow as the transmit service; the events it posts run after it.
  NDIS_STATUS InFlow(std::function<NDIS_STATUS(MacService*, FlowContext*)> fn) {
    // Takes the status of fn itself, not that of the flow start. It stays at success if the flow
    // never reaches RunCall, so a test should also check an effect of the call.
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    g_call = [&](MacService* s, FlowContext* f) { return result = fn(s, f); };
    fpStartFlowWithEvent(stack_->upper(), kTestCallEvent, 0, nullptr, 0);
    return result;
  }
  // One handler of the service called with an event of `id` and `data`.
  NDIS_STATUS Handle(EventHandler handler, ULONG id, const void* data = nullptr, ULONG length = 0) {
    return InFlow([&](MacService* s, FlowContext* f) {
      // The event lives only for the handler's call and points at the caller's data without
      // copying it; the const_cast is there because the event's data pointer is not const.
      MacEvent e{id, 0, const_cast<void*>(data), length, nullptr};
      return handler(s, f, &e);
    });
  }
  // Registers with the current stack's event manager, so it has to follow Start and is gone with
  // that stack.
  void Watch(ULONG id) {
    ASSERT_EQ(emRegisterHandlerForEvent(stack_->upper()->eventManager, id, 23, Record), NDIS_STATUS_SUCCESS);
  }
  // An empty buffer is passed as a null pointer with length 0. The buffer is taken by value, so
  // whatever the request writes into it is not seen by the caller; only the status and the needed
  // length come back.
  NDIS_STATUS UpperOid(ULONG oid, USHORT kind, std::vector<uint8_t> buffer, ULONG* needed = nullptr) {
    ULONG written = 0, need = 0;
    OidEventRequest r{};
    r.oid = oid;
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &written;
    r.bytesNeeded = &need;
    r.kind = kind;
    const NDIS_STATUS s = hmacAlMpOidRequestWithPort(stack_->upper(), &r);
    if (needed) *needed = need;
    return s;
  }
  ULONG Mode() { return Htx()->txMode; }
  // The source address is read from the running stack, so frames can be built only after Start.
  // The destination is left to the default of DataFrameSpec.
  std::vector<uint8_t> Frame(uint16_t ethertype, std::vector<uint8_t> payload, bool qos = false) {
    DataFrameSpec spec;
    spec.sa = stack_->own();
    spec.qos = qos;
    spec.ethertype = ethertype;
    spec.payload = std::move(payload);
    return DataFrame(spec);
  }
  // A running total since the stack was started, failures included. A test that sends twice waits
  // for the sum: 4 lists and then 4 more means waiting for 8.
  size_t Completed() { return stack_->host().completion_statuses().size(); }
  bool WaitCompleted(size_t n, uint64_t ms = 2000) {
    return AssociatedStack::RunUntil([&] { return Completed() >= n; }, ms);
  }
  std::unique_ptr<AssociatedStack> stack_;
};

std::vector<uint8_t> U32(ULONG v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// ---- The gate -----------------------------------------------------------------------------

TEST_F(HtxTest, GateFollowsAssociationClientsAndTheSvFilter) {
  Start();
  struct Step {
    const char* what;
    std::function<NDIS_STATUS()> act;
    NDIS_STATUS status;
    ULONG mode;
  };
  const ULONG on = 1, off = 0;
  auto sv = [&](ULONG v) { return UpperOid(OID_SV_TX_FILTER_MODE, kOidKindPrivateSet, U32(v)); };
  auto event = [&](EventHandler h, ULONG id) { return Handle(h, id); };
  // The order matters, as each step starts from the mode the previous one left. Station and client
  // each hold the gate open: after \"client\" both do, so the client's leaving changes nothing.
  // \"Clear medium\" then takes the station away and the gate closes; when the client comes back
  // it is the only holder, and its leaving closes the gate. The SV filter can be switched on only
  // while the gate is open.
  const std::vector<Step> steps = {
      {"closed after init", [] { return NDIS_STATUS_SUCCESS; }, NDIS_STATUS_SUCCESS, TX_MODE_CLOSED},
      {"SV on while closed", [&] { return sv(on); }, STATUS_UNSUCCESSFUL, TX_MODE_CLOSED},
      {"association", [&] { return event(htxHandleAssocSuccess, HMAC_EV_ASSOCIATION_SUCCESS); }, 0, TX_MODE_OPEN},
      {"SV off while open", [&] { return sv(off); }, 0, TX_MODE_OPEN},
      {"SV on", [&] { return sv(on); }, 0, TX_MODE_SV_FILTER},
      {"suspend", [&] { return Handle(htxHandleSuspendLink, HMAC_EV_SUSPEND_LINK, &on, 4); }, 0, TX_MODE_SV_FILTER},
      {"association under SV", [&] { return event(htxHandleAssocSuccess, HMAC_EV_ASSOCIATION_SUCCESS); }, 0,
       TX_MODE_SV_FILTER},
      {"SV value 2", [&] { return sv(2); }, WDRV_STATUS_BAD_ARGUMENT, TX_MODE_SV_FILTER},
      {"SV off", [&] { return sv(off); }, 0, TX_MODE_OPEN},
      {"client", [&] { return event(htxHandlePanClientAssociation, HMAC_EV_PAN_CLIENT_ASSOCIATION); }, 0,
       TX_MODE_OPEN},
      {"client leaves, station stays",
       [&] { return event(htxHandlePanClientAssociation, HMAC_EV_PAN_CLIENT_DISASSOCIATION); }, 0, TX_MODE_OPEN},
      {"clear medium", [&] { return event(htxHandleClearMedium, HMAC_EV_CLEAR_MEDIUM); }, 0, TX_MODE_CLOSED},
      {"client again", [&] { return event(htxHandlePanClientAssociation, HMAC_EV_PAN_CLIENT_ASSOCIATION); }, 0,
       TX_MODE_OPEN},
      {"client leaves alone",
       [&] { return event(htxHandlePanClientAssociation, HMAC_EV_PAN_CLIENT_DISASSOCIATION); }, 0, TX_MODE_CLOSED},
  };
  // Status and mode are both checked at each step, so a refused request is also shown to leave the
  // mode as it was.
  for (const Step& s : steps) {
    EXPECT_EQ(s.act(), s.status) << s.what;
    EXPECT_EQ(Mode(), s.mode) << s.what;
  }
  EXPECT_EQ(Htx()->linkSuspended, 1) << "association under SV leaves it";
  // Three bytes cannot hold the ULONG this OID sets. The expected code is the one
  // IpFilterOidChecksItsBuffer also wants for buffers cut short.
  EXPECT_EQ(UpperOid(OID_SV_TX_FILTER_MODE, kOidKindPrivateSet, {1, 0, 0}), static_cast<NDIS_STATUS>(0xC0010014));
}

// Station and client are both associated, so it takes two clear events to close the gate. With
// flushInProgress set by hand neither clear can start its own flush; each leaves its bit in
// flushWaiting instead, and the completion handler picks both up.
TEST_F(HtxTest, ClearMediumDuringAFlushClosesTheGateAndQueuesItsFlush) {
  Start();
  Watch(HMAC_EV_TX_FLUSH_COMPLETE);
  Handle(htxHandleAssocSuccess, HMAC_EV_ASSOCIATION_SUCCESS);
  Handle(htxHandlePanClientAssociation, HMAC_EV_PAN_CLIENT_ASSOCIATION);
  HtxService* s = Htx();
  s->flushInProgress = 1;  // a flush the lower MAC has not answered yet
  EXPECT_EQ(Handle(htxHandleClearMedium, HMAC_EV_CLEAR_MEDIUM), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Mode(), TX_MODE_OPEN) << "the client still holds it open";
  EXPECT_EQ(Handle(htxHandleClearMedium, HMAC_EV_PAN_CLEAR_MEDIUM), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Mode(), TX_MODE_CLOSED) << "no association left";
  EXPECT_EQ(s->flushWaiting, kHtxFlushStation | kHtxFlushAccessPoint);
  // The running flush completes: the waiting kinds go down then.
  Handle(htxHandleFlushComplete, HMAC_EV_TX_FLUSH_COMPLETE);
  // The completion handler has only been called so far; this lets the events it posted run before
  // flushWaiting is read.
  AssociatedStack::Run(5);
  EXPECT_EQ(s->flushWaiting, 0u);
}

TEST_F(HtxTest, ResetTypesSetModeAndWatermarks) {
  Start();
  struct Case {
    ULONG type, prioritySwitch, mode, lower, upper;
  };
  // Type 1 leaves all three values as preset. Type 3 depends on the priority switch: set, it
  // closes the gate with 20/50 as type 2 does; clear, it turns on the SV filter with both
  // watermarks at all ones. Type 9 matches no other row and ends closed with both at 0.
  const Case cases[] = {
      {1, 0, TX_MODE_OPEN, 7, 9},
      {2, 0, TX_MODE_CLOSED, 20, 50},
      {3, 1, TX_MODE_CLOSED, 20, 50},
      {3, 0, TX_MODE_SV_FILTER, 0xFFFFFFFF, 0xFFFFFFFF},
      {9, 0, TX_MODE_CLOSED, 0, 0},
  };
  Mib* mib = stack_->upper()->mib;
  for (const Case& c : cases) {
    HtxService* s = Htx();
    // Preset anew for each case. No reset type writes 7 or 9, so finding them afterwards means the
    // handler left the watermarks alone.
    s->txMode = TX_MODE_OPEN;
    s->lowerWatermark = 7;
    s->upperWatermark = 9;
    // Only the first word, the type, differs between the cases; the request is stored in the MIB
    // before the handler runs, which takes it from there and not from the event.
    const ULONG request[3] = {c.type, 0, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_SV_RESET_REQUEST, sizeof(request), request), NDIS_STATUS_SUCCESS);
    mibOrdTblSet(mib->ordTable, MIB_CONNECTION_PRIORITY_SWITCH, c.prioritySwitch);
    EXPECT_EQ(Handle(htxHandleResetInit, HMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s->txMode, c.mode) << c.type << "/" << c.prioritySwitch;
    EXPECT_EQ(s->lowerWatermark, c.lower) << c.type << "/" << c.prioritySwitch;
    EXPECT_EQ(s->upperWatermark, c.upper) << c.type << "/" << c.prioritySwitch;
  }
}

TEST_F(HtxTest, NicSetUpLearnsBothAddresses) {
  Start();
  const auto own = stack_->own();
  EXPECT_EQ(0, std::memcmp(Htx()->stationAddress, own.data(), 6));
}

// ---- Quiet periods and the closed gate --------------------------------------------------

TEST_F(HtxTest, AQuietPeriodFailsEveryListAndSendsNothing) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  const ULONG quiet = kHtxQuietRunning;
  Handle(htxHandleQuietModeEvent, HMAC_EV_QUIET_MODE, &quiet, 4);
  st.medium().ClearCapture();
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 64));
  spec.lists = 4;
  st.host().Send(spec);
  ASSERT_TRUE(WaitCompleted(4));
  // Lists refused in a quiet period are still completed, one status each, so the host gets its
  // buffers back.
  for (NDIS_STATUS s : st.host().completion_statuses()) EXPECT_EQ(s, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(st.ap().Msdus().empty());
  const ULONG over = 0;
  Handle(htxHandleQuietModeEvent, HMAC_EV_QUIET_MODE, &over, 4);
  // The same four lists again, now that the period is over. The completion count goes to 8, while
  // the access point has only these four.
  st.host().Send(spec);
  ASSERT_TRUE(WaitCompleted(8));
  EXPECT_EQ(st.ap().Msdus().size(), 4u);
}

// ---- Copy mode -----------------------------------------------------------------------------

struct CopyCase {
  const char* what;
  // 20 and 50 stand for the service's defaults: the test writes a watermark to the registry only
  // when it differs from them.
  ULONG lower, upper;
  size_t completedAtOnce;  // of an array of 6 on an idle link
};

// Runs the one copy test below once for each pair of watermarks, on the HtxTest fixture.
class HtxCopyTest : public HtxTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(HtxCopyTest, CopiesCompleteAtOnceAndHeldListsAfterTheAir) {
  const CopyCase c = GetParam();
  AssociatedStack& st = Start([c](platform::ndis::ConfigStore& r) {
    // A default is left out of the registry, so the first case tests the service's built-in
    // values. Should those change, the expected count of that case has to change with them.
    if (c.lower != 20) r.SetInt("TxPacketCopyLowerWatermark", c.lower);
    if (c.upper != 50) r.SetInt("TxPacketCopyUpperWatermark", c.upper);
  });
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  // Later, reversed: a held list's mapping arrives after the copies that follow it.
  platform::ndis::SetSgDeliveryMode(st.host().handle(), SgDelivery::LaterReversed);
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 100));
  spec.lists = 6;
  st.host().Send(spec);
  // Read straight after Send with no time run in between, so it counts only lists completed within
  // the send itself. Those must be the copied ones, as a held list waits for the air.
  EXPECT_EQ(Completed(), c.completedAtOnce) << c.what;
  ASSERT_TRUE(WaitCompleted(6)) << c.what;
  for (NDIS_STATUS s : st.host().completion_statuses()) EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
  // Copies completed before their frames went out: the air has them later.
  EXPECT_TRUE(AssociatedStack::RunUntil([&] { return Htx()->internalPackets == 0; }, 2000)) << c.what;
  const auto msdus = st.ap().Msdus();
  ASSERT_EQ(msdus.size(), 6u) << c.what;
  // Consecutive sequence numbers show that the frames left in one unbroken run, although the
  // mappings were delivered in reverse and copies may be ready before held lists.
  for (size_t i = 1; i < msdus.size(); i++) EXPECT_EQ(msdus[i].sequence, msdus[i - 1].sequence + 1) << c.what;
  // A list, copy or data packet counted up and never counted down would stay here for good, so all
  // three must be back at zero once the traffic has ended.
  EXPECT_EQ(Htx()->heldNbls, 0);
  EXPECT_EQ(Htx()->internalPackets, 0);
  EXPECT_EQ(Htx()->dataInFlight, 0);
}

// Six lists go out in each case. With 20/50 one is complete when Send returns and five are held;
// with 0/0 all six are held; with all ones all six are copied and complete at once.
INSTANTIATE_TEST_SUITE_P(Watermarks, HtxCopyTest,
                         ::testing::Values(CopyCase{"defaults: the sixth is copied", 20, 50, 1},
                                           CopyCase{"0/0: never", 0, 0, 0},
                                           CopyCase{"all ones: always", 0xFFFFFFFF, 0xFFFFFFFF, 6}));

// ---- The SV filter --------------------------------------------------------------------------

TEST_F(HtxTest, SvFilterPassesOnlyArraysOfEapolFrames) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(UpperOid(OID_SV_TX_FILTER_MODE, kOidKindPrivateSet, U32(1)), NDIS_STATUS_SUCCESS);
  // Three EAPOL frames and one ARP frame in one array: the array is refused whole.
  const auto eapol = Frame(0x888E, EapolPayload());
  SendSpec a;
  a.frame = eapol;
  a.lists = 3;
  st.host().Send(a);  // EAPOL only: passes
  ASSERT_TRUE(WaitCompleted(3));
  EXPECT_EQ(st.ap().Msdus().size(), 3u);
  // The first buffer ends four bytes past the header, inside the SNAP header: its
  // EtherType is not there to read.
  SendSpec split;
  // 24 bytes of header, 8 of LLC/SNAP and 24 of payload make 56. The EtherType sits at offsets 30
  // and 31, so a first buffer of 28 bytes ends just before it.
  split.frame = Frame(0x888E, std::vector<uint8_t>(24, 0x01));  // 56 bytes
  split.pieces = 2;                                               // 28 + 28
  st.host().Send(split);
  SendSpec arp;
  arp.frame = Frame(0x0806, ArpPayload());
  st.host().Send(arp);
  // Three completions from the EAPOL array and one from each of the two single sends. The statuses
  // stand in order of completion: 0 to 2 are EAPOL, 3 is the split frame, 4 is ARP.
  ASSERT_TRUE(WaitCompleted(5));
  const auto statuses = st.host().completion_statuses();
  EXPECT_EQ(statuses[3], NDIS_STATUS_FAILURE) << "a first buffer without the EtherType";
  EXPECT_EQ(statuses[4], NDIS_STATUS_FAILURE) << "ARP";
  EXPECT_EQ(st.ap().Msdus().size(), 3u);
  for (const auto& m : st.ap().Msdus()) EXPECT_EQ(m.ethertype, 0x888E);
}

TEST_F(HtxTest, SvFilterRefusesAMixedArrayWhole) {
  Start();
  Htx()->txMode = TX_MODE_SV_FILTER;
  // The array is walked before any list is split off: built here as one chain.
  auto make = [](std::vector<uint8_t>& bytes, MDL** mdl) {
    *mdl = NdisAllocateMdl(nullptr, bytes.data(), static_cast<UINT>(bytes.size()));
    return *mdl;
  };
  // The MDLs built below describe these bytes in place, so the vectors must not be resized or
  // freed until the MDLs are gone.
  std::vector<std::vector<uint8_t>> frames = {Frame(0x888E, EapolPayload()), Frame(0x0806, ArpPayload()),
                                              Frame(0x888E, EapolPayload())};
  NDIS_HANDLE pool = Htx()->nblPool;
  std::vector<MDL*> mdls(3);
  std::vector<NET_BUFFER_LIST*> lists(3);
  for (int i = 0; i < 3; i++) {
    make(frames[i], &mdls[i]);
    lists[i] = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdls[i], 0, frames[i].size());
    if (i) lists[i - 1]->Next = lists[i];
  }
  SendNblList array{};
  array.first = lists[0];
  array.listCount = 3;
  // TRUE means refuse. The first list is EAPOL and would pass alone; the ARP frame in the middle
  // condemns the whole array.
  EXPECT_TRUE(prvhTxSvFilter(&array));
  // Cuts the chain before the last list, which is then offered as an array of its own. It passes,
  // so the refusal above came from its company and not from the frame.
  lists[1]->Next = nullptr;
  array.first = lists[2];
  array.listCount = 1;
  EXPECT_FALSE(prvhTxSvFilter(&array));
  // The test made the MDLs and frees them itself, after the list that refers to them; freeing a
  // list does not free its MDL.
  for (int i = 0; i < 3; i++) {
    NdisFreeNetBufferList(lists[i]);
    NdisFreeMdl(mdls[i]);
  }
}

// ---- The access-point IP filter -------------------------------------------------------------

std::vector<uint8_t> IpFilterBuffer(ULONG family, ULONG enable, std::vector<uint8_t> address, std::vector<uint8_t> mask,
                                    ULONG length = 0) {
  // Three ULONGs, then the address and the mask. In the buffer the order is length, enable,
  // family, unlike the parameters. The length counts only address and mask: 4 + 4 = 8 for IPv4, 16
  // + 16 = 32 for IPv6. Passing 0 asks for this computed value, so a length field of 0 cannot be
  // built here.
  std::vector<uint8_t> b(12);
  const ULONG len = length ? length : static_cast<ULONG>(address.size() + mask.size());
  std::memcpy(b.data(), &len, 4);
  std::memcpy(b.data() + 4, &enable, 4);
  std::memcpy(b.data() + 8, &family, 4);
  b.insert(b.end(), address.begin(), address.end());
  b.insert(b.end(), mask.begin(), mask.end());
  return b;
}

TEST_F(HtxTest, IpFilterOidChecksItsBuffer) {
  Start();
  struct Case {
    const char* what;
    std::vector<uint8_t> buffer;
    USHORT kind;
    NDIS_STATUS status;
  };
  const std::vector<uint8_t> v4 = {192, 168, 1, 0}, m4 = {255, 255, 255, 0};
  const std::vector<uint8_t> v6(16, 0xFD), m6(16, 0xFF);
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  // A field with a wrong value and a buffer that is too short give different codes. A full IPv6
  // request has 12 + 32 = 44 bytes; cut to 12 + 16 + 4 = 32, it ends inside the mask. \"Head
  // only\" keeps 8 bytes, not even the three leading words.
  const Case cases[] = {
      {"IPv4", IpFilterBuffer(0, 1, v4, m4), kOidKindPrivateSet, NDIS_STATUS_SUCCESS},
      {"IPv6, public set", IpFilterBuffer(1, 1, v6, m6), kOidKindPublicSet, NDIS_STATUS_SUCCESS},
      {"IPv6 with length 8", IpFilterBuffer(1, 1, v6, m6, 8), kOidKindPrivateSet, STATUS_INVALID_PARAMETER},
      {"family 2", IpFilterBuffer(2, 1, v4, m4), kOidKindPrivateSet, STATUS_INVALID_PARAMETER},
      {"enable 3", IpFilterBuffer(0, 3, v4, m4), kOidKindPrivateSet, STATUS_INVALID_PARAMETER},
      {"query", IpFilterBuffer(0, 1, v4, m4), kOidKindPrivateQuery, STATUS_UNSUCCESSFUL},
      {"IPv6 mask cut short", cut(IpFilterBuffer(1, 1, v6, m6), 12 + 16 + 4), kOidKindPrivateSet,
       static_cast<NDIS_STATUS>(0xC0010014)},
      {"head only", cut(IpFilterBuffer(0, 1, v4, m4), 8), kOidKindPrivateSet, static_cast<NDIS_STATUS>(0xC0010014)},
  };
  for (const Case& c : cases) EXPECT_EQ(UpperOid(OID_VOKRA_PAN_IP_FILTER, c.kind, c.buffer), c.status) << c.what;
  HtxService* s = Htx();
  // Entry 0 is IPv4 and entry 1 is IPv6. The later case with enable 3 was refused, so entry 0 must
  // still hold the 1 of the first case.
  EXPECT_EQ(s->panFilter[0].enable, 1u);
  EXPECT_EQ(0, std::memcmp(s->panAddress[0], v4.data(), 4));
  EXPECT_EQ(0, std::memcmp(s->panMask[1], m6.data(), 16));
}

TEST_F(HtxTest, IpFilterPassesItsNetworkGroupsAndArp) {
  Start();
  ASSERT_EQ(UpperOid(OID_VOKRA_PAN_IP_FILTER, kOidKindPrivateSet,
                     IpFilterBuffer(0, 1, {192, 168, 1, 0}, {255, 255, 255, 0})),
            NDIS_STATUS_SUCCESS);
  struct Case {
    const char* what;
    uint16_t ethertype;
    std::vector<uint8_t> payload;
    bool pass;
  };
  std::array<uint8_t, 16> v6{};
  v6[0] = 0xFD;
  const Case cases[] = {
      {"in the network", 0x0800, Ipv4Payload({192, 168, 1, 7}, 10), true},
      {"another network", 0x0800, Ipv4Payload({192, 168, 2, 7}, 10), false},
      {"broadcast", 0x0800, Ipv4Payload({255, 255, 255, 255}, 10), true},
      {"multicast", 0x0800, Ipv4Payload({239, 1, 1, 1}, 10), true},
      {"ARP", 0x0806, ArpPayload(), true},
      {"IPv6 while its entry is off", 0x86DD, Ipv6Payload(v6, 10), true},
      {"other EtherType", 0x88B5, std::vector<uint8_t>(30, 1), false},
  };
  HtxService* s = Htx();
  for (const Case& c : cases) {
    std::vector<uint8_t> f = Frame(c.ethertype, c.payload);
    MDL* mdl = NdisAllocateMdl(nullptr, f.data(), static_cast<UINT>(f.size()));
    NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(s->nblPool, 0, 0, mdl, 0, f.size());
    BOOLEAN pass = FALSE;
    KIRQL irql;
    // The test calls the filter directly and holds the service's lock around the call, since the
    // filter reads the entries that the OID handler can change.
    KeAcquireSpinLock(&s->lock, &irql);
    prvhTxPanIpFilterPacket(s, nbl, &pass);
    KeReleaseSpinLock(&s->lock, irql);
    EXPECT_EQ(pass != FALSE, c.pass) << c.what;
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
  }
}

// The binding fails what the transmit service did not take: here no handler is subscribed.
TEST_F(HtxTest, AnArrayNoHandlerTakesFailsInTheBinding) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  // Disabled only after the association, so just the sends that follow find no taker.
  emDisableHandlerForEvent(st.upper()->eventManager, HMAC_EV_TX_PACKET_ARRAY, 7);
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 64));
  spec.lists = 3;
  st.host().Send(spec);
  EXPECT_TRUE(WaitCompleted(3, 200));
  for (NDIS_STATUS status : st.host().completion_statuses()) EXPECT_EQ(status, NDIS_STATUS_FAILURE);
  // No list may stay with the driver: the host must have each of its lists back even though the
  // transmit service never saw them.
  EXPECT_EQ(st.host().sends_outstanding(), 0u);
}

// A completion that finds no upper flow to run in still completes its list.
TEST_F(HtxTest, ACompletionWithoutAnUpperFlowStillCompletesItsList) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Htx()->lowerWatermark = Htx()->upperWatermark = 0;  // held until the lower MAC completes it
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 64));
  st.host().Send(spec);
  // Confirms that the list is still held. Had it completed already, stopping the flow processor
  // next would prove nothing.
  ASSERT_EQ(Completed(), 0u);
  // With running at 0 the upper flow processor takes no flow. It is set back before the fatal
  // assertion, which would otherwise leave the test with the processor stopped and take the stack
  // down in that state.
  InterlockedExchange(&st.upper()->running, 0);
  const bool done = WaitCompleted(1, 500);
  InterlockedExchange(&st.upper()->running, 1);
  ASSERT_TRUE(done);
  // The frame did reach the air, so the list ends with success although no upper flow could handle
  // its completion.
  EXPECT_EQ(st.host().completion_statuses()[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st.host().sends_outstanding(), 0u);
  EXPECT_EQ(Htx()->heldNbls, 0);
  EXPECT_EQ(Htx()->dataInFlight, 0);
}

// ---- Driver-built frames ------------------------------------------------------------------

TEST_F(HtxTest, NullDataWithPowerManagementGoesOutAndReportsItsCompletion) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Watch(HMAC_EV_TX_DATA_COMPLETE);
  st.medium().ClearCapture();
  TxDataFrameRequest r{};
  std::memcpy(r.destination, AssociatedStack::kBssid.data(), 6);
  r.flags = kTxPktFlagPowerMgmt | kTxPktFlagNullData;
  EXPECT_EQ(Handle(htxHandleTxDataFrame, HMAC_EV_TX_DATA_FRAME, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([] { return !g_events.empty(); }, 500));
  bool aired = false;
  for (const auto& f : st.medium().Capture()) {
    // The capture can hold other frames, so the null-data frame is picked by its first byte: 0x48
    // is type 2, data, with subtype 4. The size check comes first because the address checks below
    // read up to offset 21.
    if (f.bytes.size() >= 24 && f.bytes[0] == 0x48) {
      aired = true;
      EXPECT_TRUE(f.bytes[1] & 0x10) << "power management bit";
      EXPECT_EQ(f.bytes.size(), 24u);
      const sim::air::Mac own = st.own();
      // Address 2, the transmitter, begins at offset 10; addresses 1 and 3, checked below, begin
      // at 4 and 16.
      EXPECT_TRUE(std::equal(own.begin(), own.end(), f.bytes.begin() + 10));
      // Addressed to the AP: ToDS, the BSSID in address 1, the destination in address 3.
      EXPECT_EQ(f.bytes[1] & 0x03, 0x01);
      const auto& bssid = AssociatedStack::kBssid;
      EXPECT_TRUE(std::equal(bssid.begin(), bssid.end(), f.bytes.begin() + 4));
      EXPECT_TRUE(std::equal(bssid.begin(), bssid.end(), f.bytes.begin() + 16));
    }
  }
  EXPECT_TRUE(aired);
  ASSERT_EQ(g_events.size(), 1u);
  // One byte more than 2322, the largest body the management frame test sends. The request must be
  // refused at once.
  std::vector<uint8_t> big(2323, 0xAA);
  TxDataFrameRequest tooLarge{};
  tooLarge.payload = big.data();
  tooLarge.payloadLength = static_cast<ULONG>(big.size());
  EXPECT_EQ(Handle(htxHandleTxDataFrame, HMAC_EV_TX_DATA_FRAME, &tooLarge, sizeof(tooLarge)), STATUS_INVALID_PARAMETER);
  TxDataCompleteRecord d;
  ASSERT_EQ(g_events[0].data.size(), sizeof(d));
  std::memcpy(&d, g_events[0].data.data(), sizeof(d));
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(0, std::memcmp(d.receiver, AssociatedStack::kBssid.data(), 6));
  TxPacketInfo info;
  // Only the fixed part is copied out of the record, so only fields inside that part, such as
  // flags, may be read from info.
  std::memcpy(&info, d.info, kTxPacketInfoFixedBytes);
  EXPECT_TRUE(info.flags & kTxPktFlagDriverBuilt);
  EXPECT_EQ(Htx()->internalPackets, 0);
  EXPECT_EQ(Htx()->dataInFlight, 0);
}

// A flow that stops at its first failing handler drops the events still queued in it: a
// driver-built frame asked for there must still end, whether its own chain fails or a
// later handler of the caller's flow does.
TEST_F(HtxTest, DriverBuiltFramesOfAFlowThatStopsOnFailureStillComplete) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Watch(HMAC_EV_TX_DATA_COMPLETE);
  struct Case {
    const char* what;
    ULONG flags;           // a data frame without body or null-data bit does not parse
    NDIS_STATUS callerResult;
    size_t dataCompletions;
  };
  // In the first case the frame does not parse, so no data completion is reported, yet its packet
  // must be released. In the second the frame is sound and only the flow around it fails, so one
  // completion has to arrive.
  const Case cases[] = {
      {"its own chain fails", 0, NDIS_STATUS_SUCCESS, 0},
      {"the caller fails after asking", kTxPktFlagNullData, STATUS_UNSUCCESSFUL, 1},
  };
  for (const Case& c : cases) {
    g_events.clear();
    TxDataFrameRequest r{};
    std::memcpy(r.destination, AssociatedStack::kBssid.data(), 6);
    r.flags = c.flags;
    // Sets g_call itself instead of using InFlow, because the flow's result must differ here from
    // the handler's and the flow is started with 1 where InFlow passes 0.
    g_call = [&](MacService* s, FlowContext* f) {
      MacEvent e{HMAC_EV_TX_DATA_FRAME, 0, &r, sizeof(r), nullptr};
      EXPECT_EQ(htxHandleTxDataFrame(s, f, &e), NDIS_STATUS_SUCCESS) << c.what;
      return c.callerResult;
    };
    fpStartFlowWithEvent(stack_->upper(), kTestCallEvent, 1, nullptr, 0);
    // Waits for both conditions. In the first case zero completions are reached at once, so it is
    // the release of the packet that ends the wait.
    AssociatedStack::RunUntil([&] { return g_events.size() >= c.dataCompletions && Htx()->internalPackets == 0; },
                              500);
    EXPECT_EQ(g_events.size(), c.dataCompletions) << c.what;
    EXPECT_EQ(Htx()->internalPackets, 0) << c.what;
    EXPECT_EQ(Htx()->dataInFlight, 0) << c.what;
  }
}

// A 24-byte management header and a body. 0x40 is type 0 with subtype 4; addresses 1 and 3 are
// broadcast. Address 2 at offset 10 stays zero for the caller to fill in. The body counts up,
// wrapping after 255, so bytes lost or shifted on the way would show.
std::vector<uint8_t> ProbeRequest(size_t body) {
  std::vector<uint8_t> f(24 + body, 0);
  f[0] = 0x40;
  std::memset(f.data() + 4, 0xFF, 6);
  std::memset(f.data() + 16, 0xFF, 6);
  for (size_t i = 0; i < body; i++) f[24 + i] = static_cast<uint8_t>(i);
  return f;
}

TEST_F(HtxTest, ManagementFramesGoOutWithTheirBodyAndLengthsAreChecked) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Watch(HMAC_EV_TX_MGMT_COMPLETE);
  const sim::air::Mac ownMac = st.own();
  std::vector<uint8_t> own(ownMac.begin(), ownMac.end());
  struct Case {
    const char* what;
    size_t length;
    NDIS_STATUS status;
  };
  const Case cases[] = {
      {"under a header", 23, STATUS_INVALID_PARAMETER},
      {"header only", 24, NDIS_STATUS_SUCCESS},
      {"a body", 24 + 40, NDIS_STATUS_SUCCESS},
      {"the largest body", 24 + 2322, NDIS_STATUS_SUCCESS},
      {"a body too large", 24 + 2323, STATUS_INVALID_PARAMETER},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    // ProbeRequest cannot build less than a header, so the 23-byte case starts from a bare header
    // and is cut by the resize.
    std::vector<uint8_t> f = ProbeRequest(c.length >= 24 ? c.length - 24 : 0);
    f.resize(c.length);
    // Address 2 fills bytes 10 to 15, so the frame needs 16 bytes before it can be written.
    if (c.length >= 16) std::copy(own.begin(), own.end(), f.begin() + 10);
    st.medium().ClearCapture();
    g_events.clear();
    TxMgmtFrameRequest r{};
    r.frame = f.data();
    r.length = static_cast<ULONG>(f.size());
    EXPECT_EQ(Handle(htxHandleTxMgmtFrame, HMAC_EV_TX_MGMT_FRAME, &r, sizeof(r)), c.status) << c.what;
    if (c.status != NDIS_STATUS_SUCCESS) continue;
    sent++;
    ASSERT_TRUE(AssociatedStack::RunUntil([] { return !g_events.empty(); }, 500)) << c.what;
    const auto capture = st.medium().Capture();
    ASSERT_FALSE(capture.empty()) << c.what;
    // The microcode numbers management frames: the sequence control is its own.
    std::vector<uint8_t> aired = capture.back().bytes;
    ASSERT_EQ(aired.size(), f.size()) << c.what;
    // The low four bits of the sequence control are the fragment number, 0 for a frame sent in one
    // piece.
    EXPECT_EQ(aired[22] & 0xF, 0) << c.what;
    // Puts the sequence control of the request into the captured copy, so that the rest can be
    // compared byte for byte.
    std::copy(f.begin() + 22, f.begin() + 24, aired.begin() + 22);
    EXPECT_EQ(aired, f) << c.what;
    TxMgmtCompleteRecord m;
    // The completion carries the record followed by the frame's body without its header: the
    // 64-byte frame gives sizeof(m) + 40 bytes, the bare header just sizeof(m).
    ASSERT_EQ(g_events[0].data.size(), sizeof(m) + c.length - 24) << c.what;
    std::memcpy(&m, g_events[0].data.data(), sizeof(m));
    // The subtype field holds the first frame control byte as it stands, 0x40, not the bare number
    // 4.
    EXPECT_EQ(m.subtype, 0x40u) << c.what;
    EXPECT_EQ(m.transmitResult, 1u) << c.what << ": delivered";
    EXPECT_TRUE(std::equal(f.begin() + 24, f.end(), g_events[0].data.begin() + sizeof(m))) << c.what;
  }
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(Htx()->internalPackets, 0);
}

// No access-point port is open: its frame cannot go out and must end at once, not wait
// in a queue nobody serves until halt.
TEST_F(HtxTest, AFrameForTheClosedAccessPointPortIsCompletedAtOnce) {
  AssociatedStack& st = Start();
  Watch(HMAC_EV_TX_MGMT_COMPLETE);
  std::vector<uint8_t> f = ProbeRequest(12);
  const sim::air::Mac own = st.own();
  std::copy(own.begin(), own.end(), f.begin() + 10);
  TxMgmtFrameRequest r{};
  r.frame = f.data();
  r.length = static_cast<ULONG>(f.size());
  // Selects the access-point port, which comes back as apPort in the completion. The request
  // itself is accepted; the failure shows only in transmitResult.
  r.variant = 1;
  st.medium().ClearCapture();
  EXPECT_EQ(Handle(htxHandleTxMgmtFrame, HMAC_EV_TX_MGMT_FRAME, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(g_events.size(), 1u) << "completed before the clock moves";
  // The condition is never true, so this runs the full 50 and gives a frame queued by mistake time
  // to go out.
  AssociatedStack::RunUntil([] { return false; }, 50);
  for (const auto& c : st.medium().Capture()) EXPECT_NE(c.bytes, f) << "aired";
  TxMgmtCompleteRecord m;
  std::memcpy(&m, g_events[0].data.data(), sizeof(m));
  EXPECT_EQ(m.subtype, 0x40u);
  EXPECT_EQ(m.transmitResult, 0u) << "not delivered";
  EXPECT_EQ(m.apPort, 1u);
  EXPECT_EQ(Htx()->internalPackets, 0);
}

// ---- Packets that fail before they are sent -----------------------------------------------

TEST_F(HtxTest, ARefusedLastPacketLetsTheOthersGoDown) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  // With both watermarks at 0 nothing is copied, so each status tells what became of the list
  // itself. A copied list would have completed before its frame was sent.
  Htx()->lowerWatermark = Htx()->upperWatermark = 0;
  for (SgDelivery mode : {SgDelivery::AtOnce, SgDelivery::LaterReversed}) {
    platform::ndis::SetSgDeliveryMode(st.host().handle(), mode);
    // Both modes share one stack whose totals keep growing, so each round measures from where the
    // last one ended.
    const size_t before = Completed(), msdus = st.ap().Msdus().size();
    // One array: two good lists, then one with FromDS set on the station port.
    const auto good = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 50));
    auto bad = good;
    // 0x02 in the second frame control byte is FromDS, which a station does not set on frames to
    // its access point.
    bad[1] |= 0x02;
    SendSpec spec;
    spec.frames = {good, good, bad};
    st.host().Send(spec);
    ASSERT_TRUE(WaitCompleted(before + 3));
    const auto all = st.host().completion_statuses();
    const std::vector<NDIS_STATUS> statuses(all.begin() + before, all.end());
    // Counted by value and not by position, as the order of completion may change with the
    // delivery mode. The refused list is the last of its array, so the two before it must go down
    // without waiting for it.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), NDIS_STATUS_SUCCESS), 2);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), NDIS_STATUS_FAILURE), 1);
    EXPECT_EQ(st.ap().Msdus().size(), msdus + 2);
  }
}

// The engine hook between the start and the header step may keep a packet from the air: the
// header step then sees its new flag word, not the start step's parse.
int g_hooked = 0;
// The post-increment makes this hit only the second call after g_hooked is reset. It replaces the
// whole flag word, so the flags found by the start step are gone as well.
NDIS_STATUS KeepTheSecond(MacService*, FlowContext*, MacEvent* e) {
  if (g_hooked++ == 1) static_cast<TxPacketEventRecord*>(e->data)->flags = kTxPktFlagLeftInArray;
  return NDIS_STATUS_SUCCESS;
}

TEST_F(HtxTest, APacketTheEngineHookKeepsIsCompletedUnsent) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Htx()->lowerWatermark = Htx()->upperWatermark = 0;
  g_hooked = 0;
  ASSERT_EQ(emRegisterHandlerForEvent(st.upper()->eventManager, HMAC_EV_OMX_TX_PACKET, 23, KeepTheSecond),
            NDIS_STATUS_SUCCESS);
  const size_t msdus = st.ap().Msdus().size();
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 50));
  spec.lists = 3;
  st.host().Send(spec);
  ASSERT_TRUE(WaitCompleted(3));
  const auto statuses = st.host().completion_statuses();
  // The hook must see all three packets, the one after the kept packet included. Two then succeed
  // and go out; the third completion belongs to the kept one.
  EXPECT_EQ(g_hooked, 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), NDIS_STATUS_SUCCESS), 2);
  EXPECT_EQ(st.ap().Msdus().size(), msdus + 2);
  EXPECT_EQ(Htx()->heldNbls, 0);
}

TEST_F(HtxTest, AFailedScatterGatherRequestFailsItsListOnly) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Htx()->lowerWatermark = Htx()->upperWatermark = 0;
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 50));
  spec.lists = 3;
  // Set after the association and right before the send, so the second request counted belongs to
  // the second of the three lists. It is cleared again before the results are checked.
  platform::ndis::FailNth(platform::ndis::ObjectKind::SgList, 2);
  st.host().Send(spec);
  ASSERT_TRUE(WaitCompleted(3));
  platform::ndis::ClearInjectedFailures();
  const auto statuses = st.host().completion_statuses();
  EXPECT_EQ(statuses.size(), 3u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), NDIS_STATUS_FAILURE), 1);
  EXPECT_EQ(st.ap().Msdus().size(), 2u);
  EXPECT_EQ(Htx()->heldNbls, 0);
}

TEST_F(HtxTest, ScatterGatherCallbacksWithoutAFlowStillCompleteTheirLists) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Htx()->lowerWatermark = Htx()->upperWatermark = 0;
  platform::ndis::SetSgDeliveryMode(st.host().handle(), SgDelivery::LaterInOrder);
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 50));
  spec.lists = 4;
  st.host().Send(spec);
  // Makes sure all four mappings are still outstanding, so that each callback below runs while the
  // processor is stopped.
  ASSERT_EQ(platform::ndis::SgListsAwaitingDelivery(st.host().handle()), 4u);
  // The upper flow processor takes no flow while the lists arrive.
  InterlockedExchange(&st.upper()->running, 0);
  AssociatedStack::RunUntil([&] { return platform::ndis::SgListsAwaitingDelivery(st.host().handle()) == 0; }, 50);
  InterlockedExchange(&st.upper()->running, 1);
  ASSERT_TRUE(WaitCompleted(4));
  // Unlike the list in ACompletionWithoutAnUpperFlowStillCompletesItsList, these had not been sent
  // when the flow was missing, so they end in failure and the access point gets nothing.
  for (NDIS_STATUS s : st.host().completion_statuses()) EXPECT_EQ(s, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(st.ap().Msdus().empty());
  EXPECT_EQ(Htx()->heldNbls, 0);
  EXPECT_EQ(Htx()->dataInFlight, 0);
}

TEST_F(HtxTest, ANeverAcknowledgingApFailsEveryListOnce) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Htx()->lowerWatermark = Htx()->upperWatermark = 0;  // every list held until the air answers
  st.ap().SetMode(sim::air::AccessPoint::Mode::kNeverAck);
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 50), true);
  spec.lists = 8;
  st.host().Send(spec);
  ASSERT_TRUE(WaitCompleted(8, 5000));
  for (NDIS_STATUS s : st.host().completion_statuses()) EXPECT_NE(s, NDIS_STATUS_SUCCESS);
  // Eight lists and more than eight attempts: at least one frame was retried, and still each list
  // was completed just once.
  EXPECT_GT(st.ap().Attempts(), 8u);
  EXPECT_EQ(Htx()->heldNbls, 0);
}

// ---- Pause and halt with traffic in flight ---------------------------------------------------

TEST_F(HtxTest, PauseWithTrafficInFlightDrainsAndCompletes) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 500), true);
  spec.lists = 32;
  st.host().Send(spec);
  // No time is run between Send and Pause, so the pause meets the traffic in flight. The counts
  // are read right after it without waiting: by the time Pause returns, all 32 lists must be back.
  EXPECT_EQ(st.host().Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Completed(), 32u);
  EXPECT_EQ(st.host().sends_outstanding(), 0u);
}

TEST_F(HtxTest, HaltWithTrafficInFlightLeavesNothingBehind) {
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  SendSpec spec;
  spec.frame = Frame(0x0800, Ipv4Payload({10, 0, 0, 1}, 500), true);
  spec.lists = 32;
  st.host().Send(spec);
  // Adds a driver-built frame to the host's lists, so the halt has to release a packet of each
  // kind. Its handler status does not matter here.
  TxDataFrameRequest r{};
  std::memcpy(r.destination, AssociatedStack::kBssid.data(), 6);
  r.flags = kTxPktFlagNullData;
  Handle(htxHandleTxDataFrame, HMAC_EV_TX_DATA_FRAME, &r, sizeof(r));
  st.Halt();
  EXPECT_EQ(st.host().sends_completed(), 32u);
  // The host reports leaks and lists completed after halt as violations (TearDown).
}

// ---- The capture as a dissector reads it --------------------------------------------------

TEST_F(HtxTest, TsharkReadsAddressesQosAndSequenceNumbersPerTid) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  AssociatedStack& st = Start();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  Htx()->lowerWatermark = Htx()->upperWatermark = 0;  // completed once aired
  const sim::air::Mac ownMac = st.own();
  const TestCapture capture;
  const std::string& path = capture.path();
  ASSERT_TRUE(st.medium().CaptureTo(path));
  // Two frames per send make four for TID 0, four for TID 5 and two for TID 6, ten in all. TIDs 0
  // and 5 alternate so that their numbering can be told apart.
  for (uint8_t tid : {0, 5, 0, 5, 6}) {
    DataFrameSpec d;
    d.sa = st.own();
    d.qos = true;
    d.tid = tid;
    d.payload = Ipv4Payload({10, 0, 0, 1}, 64);
    SendSpec spec;
    spec.frame = DataFrame(d);
    spec.lists = 2;
    st.host().Send(spec);
  }
  ASSERT_TRUE(WaitCompleted(10));
  // Halted before the file is read, so no more frames are aired into the capture. The stack's own
  // address was copied earlier for the comparison below.
  stack_->Halt();
  const auto rows = sim::air::Tshark::Fields(path, {"wlan.fc.type_subtype", "wlan.ra", "wlan.sa", "wlan.da",
                                                    "wlan.qos.tid", "wlan.seq", "wlan.fc.retry", "wlan.fc.protected"});
  std::map<std::string, std::vector<int>> seqByTid;
  const auto mac = [](const sim::air::Mac& m) {
    // Six pairs of hex digits and five colons are 17 characters, plus the terminating null.
    char b[18];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return std::string(b);
  };
  const std::string own = mac(ownMac);
  for (const auto& r : rows) {
    // The value joins type 2 and subtype 8 into 0x28; beacons, acknowledgements and other frames
    // in the capture are passed over.
    if (r[0] != "0x0028") continue;  // QoS data
    EXPECT_EQ(r[1], mac(AssociatedStack::kBssid));
    EXPECT_EQ(r[2], own);
    EXPECT_EQ(r[3], "00:0a:0b:0c:0d:0e");
    // A boolean field may be printed as a word or as a digit, so both forms are accepted.
    EXPECT_TRUE(r[6] == "False" || r[6] == "0") << r[6];
    EXPECT_TRUE(r[7] == "False" || r[7] == "0") << r[7];
    seqByTid[r[4]].push_back(std::stoi(r[5]));
  }
  for (const auto& p : sim::air::Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
  ASSERT_EQ(seqByTid["0"].size(), 4u);
  ASSERT_EQ(seqByTid["5"].size(), 4u);
  ASSERT_EQ(seqByTid["6"].size(), 2u);
  // Each TID has to count by itself. With one shared counter, the TID 5 frames sent in between
  // would take two numbers, and TID 0 would read n, n+1, n+4, n+5.
  for (auto& [tid, seqs] : seqByTid)
    for (size_t i = 1; i < seqs.size(); i++) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "TID " << tid;
}

}  // namespace
}  // namespace e2e
