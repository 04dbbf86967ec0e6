// Transmit block-ack sessions with the access point: negotiated through the internal
// commands the QoS service sends (the tests play it and the link-quality service), the
// firmware's station entry and the aggregation queue as the simulated adapter keeps them,
// teardown from either side, time-outs on the virtual clock, limits and the reset.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"
#include "sim/air/ba_originator.h"
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "sim/ucode/command_model.h"
#include <unistd.h>

namespace mmactest {
namespace {

// TID 6 is the default of the helpers below. It shows up shifted in the expected values: 6 << 2 =
// 0x18 in an ADDBA parameter set, 6 << 12 = 0x6000 in a DELBA one.
constexpr UCHAR kTid = 6;
constexpr ULONG kRecorderService = 9;

// The event handlers are plain functions and get no pointer to the fixture, so what they record
// lives in globals. Begin empties them, or one test would count the records of another.
std::vector<BaStatusRecord> g_baStatus;
std::vector<MmacSendBarRecord> g_bars;
// The block-ack state and the completionSeen flag are copied while the event runs, so a later
// change to the packet's info does not alter what a test checks.
struct Completion {
  MacPacket* packet;
  ULONG state;
  ULONG completionSeen;
};
std::vector<Completion> g_completions;

// The record is copied by value. The checks run long after the handler returned and must not
// depend on the event's data still being there.
NDIS_STATUS RecordBaStatus(MacService*, FlowContext*, MacEvent* event) {
  BaStatusRecord r{};
  std::memcpy(&r, event->data, sizeof(r));
  g_baStatus.push_back(r);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS RecordCompletion(MacService*, FlowContext*, MacEvent* event) {
  const auto* r = static_cast<const SchedAckTxCompleteRecord*>(event->data);
  g_completions.push_back({r->packet, r->blockAckState, macPacketTxInfo(r->packet)->completionSeen});
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS RecordBar(MacService*, FlowContext*, MacEvent* event) {
  MmacSendBarRecord r{};
  // A record of another size is refused before the copy. It then never reaches g_bars, and a test
  // that counts the requests fails there.
  if (event->length != sizeof(r)) return STATUS_UNSUCCESSFUL;
  std::memcpy(&r, event->data, sizeof(r));
  g_bars.push_back(r);
  return NDIS_STATUS_SUCCESS;
}

class TidBaTest : public McnctTest {
 protected:
  // The recorders are added to the base fixture's subscriptions under a service number of their
  // own, so they observe these events next to the subscribers the base sets up.
  void Subscriptions() override {
    McnctTest::Subscriptions();
    Subscribe(MMAC_EV_BA_STATUS, kRecorderService, RecordBaStatus);
    Subscribe(MMAC_EV_SEND_BAR, kRecorderService, RecordBar);
    Subscribe(MMAC_EV_SCHED_ACK_TX_COMPLETE, kRecorderService, RecordCompletion);
  }
  // Connecting produces upper-layer statuses of its own. They are dropped last, after the
  // association is confirmed, so that AddbaSends and Delbas see just what the test itself causes.
  void Begin(Family family) {
    g_baStatus.clear();
    g_bars.clear();
    g_completions.clear();
    Start(family);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    ASSERT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
    Upper().statuses.clear();
  }
  MmacSchedulerContext* Sched() {
    return reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  }
  // Looks the station up by address and then takes the transmit field of its record. The pointer
  // leads into that record, so it has to be fetched again once the record is removed and made
  // anew. Null means the station or its field was not found. The TID is used as an index
  // unchecked.
  TidContext* Context(ULONG tid = kTid, const Mac& peer = kApAddress) {
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, peer.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS)
      return nullptr;
    return &static_cast<StationTxField*>(field)->tid[tid];
  }

  // The request is 12 bytes long, with the TID from bit 2 of byte 0 and the peer's address from
  // byte 6. For TID 6, byte 0 is 0x18.
  NDIS_STATUS HtAddba(ULONG tid = kTid, const Mac& peer = kApAddress) {
    std::vector<UCHAR> d(12, 0);
    d[0] = static_cast<UCHAR>(tid << 2);
    std::memcpy(d.data() + 6, peer.data(), 6);
    return Raise(MMAC_EV_HT_ADDBA, d.data(), static_cast<ULONG>(d.size()));
  }
  // Plays the access point's answer: status, parameter set, timeout, dialog token and peer at
  // offsets 0, 2, 4, 6 and 7. The parameter set has the buffer size from bit 6, the TID from bit 2
  // and the immediate policy in bit 1, so size 32 and TID 6 give 0x800 | 0x18 | 0x2 = 0x81A. The
  // largest 10-bit size, 1023, still fits the 16 bits.
  NDIS_STATUS Response(USHORT status, UCHAR token, USHORT timeout = 0, ULONG size = 32, ULONG tid = kTid) {
    UCHAR b[kAddbaResponseBytes] = {};
    const USHORT ps = static_cast<USHORT>(size << 6 | tid << 2 | 2);
    std::memcpy(b, &status, 2);
    std::memcpy(b + 2, &ps, 2);
    std::memcpy(b + 4, &timeout, 2);
    b[6] = token;
    std::memcpy(b + 7, kApAddress.data(), 6);
    return Command(MMAC_CMD_ADDBA_RESPONSE, b, sizeof(b));
  }
  // This side's teardown: the TID sits in the top four bits and 0x0800 is the initiator bit, so
  // the default parameter set is 0x6800. Passing 0 for the bits builds a record that claims to
  // come from the recipient.
  NDIS_STATUS InitiatorDelba(ULONG tid = kTid, USHORT parameterBits = 0x0800) {
    UCHAR d[kDelbaRecordBytes] = {};
    const USHORT ps = static_cast<USHORT>(tid << 12 | parameterBits);
    const USHORT reason = 37;
    std::memcpy(d, &ps, 2);
    std::memcpy(d + 2, &reason, 2);
    std::memcpy(d + 4, kApAddress.data(), 6);
    return Raise(MMAC_EV_INITIATOR_DELBA, d, sizeof(d));
  }
  // The peer's teardown arrives as a command, not as a raised event. Its initiator bit is clear by
  // default, because the peer is the recipient of this session, and the reason bytes stay zero.
  NDIS_STATUS PeerDelba(ULONG tid = kTid, USHORT parameterBits = 0) {
    UCHAR d[kDelbaRecordBytes] = {};
    const USHORT ps = static_cast<USHORT>(tid << 12 | parameterBits);
    std::memcpy(d, &ps, 2);
    std::memcpy(d + 4, kApAddress.data(), 6);
    return Command(MMAC_CMD_RECIPIENT_DELBA_RECEIVED, d, sizeof(d));
  }
  // Releases a packet of the context as the transmit service does after its completion.
  void Release(TidContext* c) {
    // An empty packet is enough here: the context is handed over directly, so nothing in the
    // packet has to identify the station or the TID.
    TxPacketInfo info{};
    MacPacket packet{};
    packet.info = &info;
    ASSERT_EQ(InFlow([&](FlowContext* flow) { return mmacTidContextPacketReleased(c, flow, &packet); }),
              NDIS_STATUS_SUCCESS);
  }
  // A session in HT_BACK on the TID.
  void Established(USHORT timeout = 0) {
    // The token is read from the context after the request, so this works however many
    // negotiations went before. With the statuses and block-ack records cleared at the end, a test
    // that follows counts only what happens to the running session.
    ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Response(0, Context()->dialogToken, timeout), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Context()->state, TID_STATE_HT_BACK);
    Upper().statuses.clear();
    g_baStatus.clear();
  }

  // Picks the ADDBA indications out of the upper layer's statuses in the order they came. The
  // statuses pile up until a test or helper clears them, so a second call returns the earlier ones
  // too.
  std::vector<HtAddbaSendIndication> AddbaSends() const {
    std::vector<HtAddbaSendIndication> v;
    for (const auto& s : Upper().statuses) {
      if (s.code != MMAC_STATUS_HT_ADDBA_SEND) continue;
      HtAddbaSendIndication d{};
      EXPECT_EQ(s.bytes.size(), sizeof(d));
      std::memcpy(&d, s.bytes.data(), sizeof(d));
      v.push_back(d);
    }
    return v;
  }
  // Like AddbaSends, for the DELBA indications. Comparing the size of this list before and after a
  // wait shows whether another teardown was indicated.
  std::vector<TxDelbaIndication> Delbas() const {
    std::vector<TxDelbaIndication> v;
    for (const auto& s : Upper().statuses) {
      if (s.code != MMAC_STATUS_DELBA) continue;
      TxDelbaIndication d{};
      EXPECT_EQ(s.bytes.size(), sizeof(d));
      std::memcpy(&d, s.bytes.data(), sizeof(d));
      v.push_back(d);
    }
    return v;
  }
  // The codes keep their order, so comparing the result with a one-element vector checks the code
  // and also that no other status was recorded.
  std::vector<ULONG> BaCodes() const {
    std::vector<ULONG> v;
    for (const auto& r : g_baStatus) v.push_back(r.code);
    return v;
  }
  // The last configuration of a hardware queue as the adapter holds it.
  sim::device::TxDma::QueueConfig LastConfig(uint16_t queue) {
    // A queue can be configured several times in a test, and the latest entry wins. For a queue
    // without an entry the value-initialized configuration comes back.
    sim::device::TxDma::QueueConfig last{};
    for (const auto& c : nic().dma.QueueConfigs())
      if (c.queue == queue) last = c;
    return last;
  }
};

// The peer's 10-bit buffer size becomes the session queue's window and frame limit
// within the 64 MPDUs a compressed block ack covers.
TEST_F(TidBaTest, ResponseBufferSizeIsBoundedTo64) {
  Begin(Family::Tolvar);
  // The sizes 256 and 320 have low bytes of 0 and 64, so they would expose a size cut to eight
  // bits before it is bounded. A size of 0 sets no limit of its own and gets the full 64.
  const struct {
    ULONG size;
    ULONG window;
  } cases[] = {{8, 8}, {64, 64}, {65, 64}, {256, 64}, {320, 64}, {1023, 64}, {0, 64}};
  UCHAR token = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
    // Each negotiation takes the next dialog token, and a response with another one would be
    // ignored. Counting along from 1 therefore also checks that the tokens advance by one per
    // session.
    ASSERT_EQ(Response(0, ++token, 0, c.size), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Context()->state, TID_STATE_HT_BACK);
    const auto queue = static_cast<HTBackResourceContext*>(Context()->baResource)->scheduler.hardwareQueue;
    const auto q = LastConfig(static_cast<uint16_t>(queue));
    EXPECT_EQ(q.window, c.window);
    EXPECT_EQ(q.frame_limit, c.window);
    // No packets are out, so the teardown finishes at once. The next pass needs the context back
    // in LEGACY to start a negotiation of its own.
    ASSERT_EQ(InitiatorDelba(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Context()->state, TID_STATE_LEGACY);
  }
}

// The negotiation on both engines: Calvex's sessions take queues 10-19, Tolvar's 7-13.
class TidBaEngineTest : public TidBaTest, public ::testing::WithParamInterface<Family> {};

TEST_P(TidBaEngineTest, NegotiationIndicatesTheRequestAndTheResponseStartsTheSession) {
  Begin(GetParam());
  // A sequence control holds the fragment number in its low four bits, so 0x0120 is sequence
  // number 0x12. The request carries the whole value, the queue's start position the bare sequence
  // number.
  Context()->sequenceControl = 0x0120;
  ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Context()->state, TID_STATE_ADDBA_REQUESTED);
  const auto sends = AddbaSends();
  ASSERT_EQ(sends.size(), 1u);
  // 0x2 | 6 << 2 = 0x1A: immediate policy and the TID, with the buffer size bits left at zero.
  EXPECT_EQ(sends[0].parameterSet, 0x2 | kTid << 2);
  EXPECT_EQ(sends[0].sequenceControl, 0x0120);
  EXPECT_EQ(std::memcmp(sends[0].peer, kApAddress.data(), 6), 0);
  EXPECT_EQ(sends[0].dialogToken, 1);
  EXPECT_EQ(Sched()->ba->inUse, 1u);
  // A response with another dialog token changes nothing.
  EXPECT_EQ(Response(0, 2), WDRV_STATUS_IGNORED);
  EXPECT_EQ(Context()->state, TID_STATE_ADDBA_REQUESTED);
  // The log is emptied before the response, so the last station command read below is one that the
  // response caused.
  Model().ClearLog();
  ASSERT_EQ(Response(0, 1, 0, 32), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusEstablished});
  // The station entry lets the TID go (modify mask 2) ...
  const auto& addSta = Model().AddStaLog().back();
  // Mode 1 together with the modify mask shows a change to the existing station entry. The byte
  // array starts at offset 4 of the command, hence index 13 - 4 = 9 for byte 13, and TID 6 is bit
  // 0x40 of the word at offset 80.
  EXPECT_EQ(addSta.mode, 1);
  EXPECT_EQ(addSta.bytes4[13 - 4], 2);
  EXPECT_EQ(addSta.word80 & (1u << kTid), 0u);
  // ... and the session's aggregation queue holds its SSN, window and frame limit.
  const bool tolvar = GetParam() == Family::Tolvar;
  ASSERT_NE(Context()->baResource, nullptr);
  const auto queue = static_cast<HTBackResourceContext*>(Context()->baResource)->scheduler.hardwareQueue;
  // With no other session running, the first queue of the generation's block-ack range is taken.
  EXPECT_EQ(queue, tolvar ? 7u : 10u);
  const auto q = LastConfig(static_cast<uint16_t>(queue));
  EXPECT_EQ(q.active, 1);
  EXPECT_EQ(q.window, 32);
  if (tolvar) {
    EXPECT_EQ(q.scheduler_mode, 1);  // the block-ack mode of this generation
    EXPECT_EQ(q.frame_limit, 32);
  } else {
    EXPECT_EQ(q.aggregation, 1);  // (the hardware layer keeps the frame limit at 64 on this generation)
  }
  // The station index is multiplied by 16 and the TID added: station 0 with TID 6 gives 6.
  EXPECT_EQ(q.station_tid, 0 * 16 + kTid);
  EXPECT_EQ(q.start_position & 0xFF, 0x12);
  // Packets now wait for the block-ack scheduler: the EDCA road takes none.
  EXPECT_EQ(mmacTidContextPacketExtract(Context()), nullptr);
  // Timeout value 0: no inactivity timer.
  Run(3000000);
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
  EXPECT_TRUE(Delbas().empty());
}

TEST_P(TidBaEngineTest, HtAddbaWaitsWhilePacketsAreOut) {
  Begin(GetParam());
  TidContext* c = Context();
  // The count is set by hand, with no real packets behind it. Each Release below takes one off, 2
  // to 1 to 0, and only the drop to 0 lets the request go out.
  c->totalPackets = 2;  // two packets out at the EDCA object
  ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c->state, TID_STATE_ADDBA_WFP);
  Release(c);
  EXPECT_TRUE(AddbaSends().empty());
  EXPECT_EQ(c->state, TID_STATE_ADDBA_WFP);
  Release(c);
  // The request is looked for after the clock has run a little, which lets work posted by the last
  // release be carried out.
  Run(2000);
  ASSERT_EQ(AddbaSends().size(), 1u);
  EXPECT_EQ(AddbaSends()[0].dialogToken, 1);
  EXPECT_EQ(c->state, TID_STATE_ADDBA_REQUESTED);
  // A second request while negotiating is refused, with block-ack status 1.
  g_baStatus.clear();
  // The return value is left unchecked on purpose: the refusal is judged by the status record and
  // by the state, which must still be that of the first negotiation.
  HtAddba();
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusNotStarted});
  // The record names the TID and the peer when its event runs, after the handler returned.
  ASSERT_EQ(g_baStatus.size(), 1u);
  EXPECT_EQ(g_baStatus[0].tid, kTid);
  EXPECT_TRUE(std::equal(kApAddress.begin(), kApAddress.end(), g_baStatus[0].peer));
  EXPECT_EQ(c->state, TID_STATE_ADDBA_REQUESTED);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, TidBaEngineTest, ::testing::Values(Family::CalvexA, Family::Tolvar),
                         [](const auto& info) { return info.param == Family::Tolvar ? "Tolvar" : "Calvex"; });

TEST_F(TidBaTest, PerformDelbaWhileWaitingForPacketsIndicatesNothing) {
  Begin(Family::CalvexA);
  TidContext* c = Context();
  // One packet out keeps the negotiation in ADDBA_WFP, before any request was indicated. The
  // teardown does not wait for that packet: the context goes to LEGACY with the count still at 1.
  // The peer never heard of a session, so no DELBA is indicated, though the block-ack status is.
  c->totalPackets = 1;
  ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(InitiatorDelba(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c->state, TID_STATE_LEGACY);
  EXPECT_TRUE(Delbas().empty());
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusEndedHere});
  EXPECT_EQ(Sched()->ba->inUse, 0u);
  EXPECT_EQ(c->baResource, nullptr);
}

struct TeardownCase {
  const char* name;
  bool peer;           // DELBA from the recipient, else this side's
  ULONG packetsOut;    // in flight when the DELBA comes
  // From here on the fields are expectations: the reason and the send flag of the indication, then
  // the block-ack status code.
  USHORT reason;
  ULONG sendDelba;
  ULONG code;
};
// A DELBA frame is asked for only when this side ends the session. For the recipient's teardown
// the status depends on the drain: EndedByPeer with nothing in flight, Failed when a packet had to
// come back first.
const TeardownCase kTeardowns[] = {
    {"Initiator", false, 0, 37, 1, kBaStatusEndedHere},
    {"InitiatorAfterDrain", false, 2, 37, 1, kBaStatusEndedHere},
    {"Recipient", true, 0, 0, 0, kBaStatusEndedByPeer},
    {"RecipientAfterDrain", true, 1, 0, 0, kBaStatusFailed},
};

class TeardownTest : public TidBaTest, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownTest, SessionEndsWithItsIndicationAndTheQueueGoesBack) {
  const TeardownCase& t = GetParam();
  Begin(Family::CalvexC);
  // The timeout must not be zero, or no inactivity timer would run. 500 time units of 1024
  // microseconds are 512,000, well inside the last wait of 1,000,000, so a timer that outlived its
  // session would add a second DELBA there.
  Established(500);
  TidContext* c = Context();
  c->totalPackets = t.packetsOut;
  ASSERT_EQ(t.peer ? PeerDelba() : InitiatorDelba(), NDIS_STATUS_SUCCESS);
  // Before each release the context must still be draining, with nothing indicated. In the rows
  // with no packets out the body is skipped, and the teardown is complete when the command
  // returns.
  for (ULONG i = 0; i < t.packetsOut; i++) {
    EXPECT_EQ(c->state, t.peer ? TID_STATE_RECIPIENT_DELBA_WFP : TID_STATE_INITIATOR_DELBA_WFP);
    EXPECT_TRUE(Delbas().empty());
    Release(c);
  }
  Run(2000);
  EXPECT_EQ(c->state, TID_STATE_LEGACY);
  const auto delbas = Delbas();
  ASSERT_EQ(delbas.size(), 1u);
  // The indication names this side as initiator in both directions of teardown: 0x0800 | 0x6000 =
  // 0x6800.
  EXPECT_EQ(delbas[0].parameterSet, 0x0800 | kTid << 12);
  EXPECT_EQ(delbas[0].reason, t.reason);
  EXPECT_EQ(delbas[0].sessionEstablished, 1u);
  EXPECT_EQ(delbas[0].sendDelba, t.sendDelba);
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{t.code});
  EXPECT_EQ(Sched()->ba->inUse, 0u);
  // The only session of the test took the first context of the pool.
  EXPECT_EQ(Sched()->ba->contexts[0].scheduler.active, 0u);
  // The inactivity timer went with the session.
  Run(1000000);
  EXPECT_EQ(Delbas().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, TeardownTest, ::testing::ValuesIn(kTeardowns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TidBaTest, PeerDelbaDuringInitiatorDrainBecomesRecipientTeardown) {
  Begin(Family::CalvexA);
  Established();
  TidContext* c = Context();
  c->totalPackets = 1;
  ASSERT_EQ(InitiatorDelba(), NDIS_STATUS_SUCCESS);
  // The peer's DELBA overtakes this side's while one packet is still out. The drain goes on, but
  // it now ends as the recipient's teardown does: reason 0, no DELBA frame to send, and the same
  // status as in the RecipientAfterDrain row.
  ASSERT_EQ(PeerDelba(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c->state, TID_STATE_RECIPIENT_DELBA_WFP);
  Release(c);
  Run(2000);
  ASSERT_EQ(Delbas().size(), 1u);
  EXPECT_EQ(Delbas()[0].reason, 0);
  EXPECT_EQ(Delbas()[0].sendDelba, 0u);
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusFailed});
}

TEST_F(TidBaTest, DelbaWithTheWrongInitiatorBitIsIgnored) {
  Begin(Family::CalvexA);
  Established();
  // Both calls return success although they change nothing, so the state and the missing
  // indication are what prove that the records were ignored. An initiator's record needs the bit
  // set, a recipient's needs it clear.
  EXPECT_EQ(InitiatorDelba(kTid, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PeerDelba(kTid, 0x0800), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
  EXPECT_TRUE(Delbas().empty());
}

TEST_F(TidBaTest, AddbaRequestTimesOut) {
  Begin(Family::CalvexA);
  ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
  // The two waits bracket the default time-out: still negotiating after 1,000,000, given up by
  // 1,030,000. Reason 39 is the 802.11 code for a time-out.
  Run(1000000);
  EXPECT_EQ(Context()->state, TID_STATE_ADDBA_REQUESTED);
  Run(30000);
  EXPECT_EQ(Context()->state, TID_STATE_LEGACY);
  ASSERT_EQ(Delbas().size(), 1u);
  EXPECT_EQ(Delbas()[0].reason, 39);
  EXPECT_EQ(Delbas()[0].sessionEstablished, 0u);
  EXPECT_EQ(Delbas()[0].sendDelba, 1u);
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusFailed});
  EXPECT_EQ(Sched()->ba->inUse, 0u);
}

TEST_F(TidBaTest, NoAddbaRequestTimerWhenTheTimeoutIsZero) {
  // The setting is written before Begin, since that is where the adapter starts.
  registry().SetInt("dot11ADDBAFailureTimeout", 0);
  Begin(Family::CalvexA);
  ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
  // Several times the default time-out, so a timer started in spite of the zero would have fired
  // by now.
  Run(5000000);
  EXPECT_EQ(Context()->state, TID_STATE_ADDBA_REQUESTED);
  // The response still finds it.
  ASSERT_EQ(Response(0, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
}

TEST_F(TidBaTest, InactivityEndsTheSession) {
  Begin(Family::CalvexA);
  // The timeout counts 802.11 time units of 1024 microseconds: 100 of them are 102,400, between
  // the 90,000 after which the session must still run and the 110,000 by which it must have ended.
  Established(100);
  Run(90000);
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
  Run(20000);
  EXPECT_EQ(Context()->state, TID_STATE_LEGACY);
  ASSERT_EQ(Delbas().size(), 1u);
  EXPECT_EQ(Delbas()[0].reason, 39);
  EXPECT_EQ(Delbas()[0].sessionEstablished, 1u);
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusFailed});
}

// Every report of the session restarts the inactivity timer with its timeout.
TEST_F(TidBaTest, AFirmwareReportRestartsTheInactivityTimer) {
  Begin(Family::CalvexA);
  Established(100);
  Run(60000);
  // A four-byte header is followed by the 24-byte report, which has the peer at its start and the
  // TID at byte 9. Bitmap and new start stay zero and nothing is outstanding, so the timer is what
  // this report affects.
  std::vector<UCHAR> report(4 + 24, 0);
  report[0] = 0xC5;
  std::memcpy(report.data() + 4, kApAddress.data(), 6);
  report[4 + 9] = kTid;
  ASSERT_EQ(mmacAlCbSequenceReport(fp(), report.data(), static_cast<ULONG>(report.size())), NDIS_STATUS_SUCCESS);
  // Now 120,000 have passed since the session began, beyond its 102,400, but only 60,000 since the
  // report. The next 50,000 bring that to 110,000, and the session ends.
  Run(60000);
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
  Run(50000);
  EXPECT_EQ(Context()->state, TID_STATE_LEGACY);
  ASSERT_EQ(Delbas().size(), 1u);
  EXPECT_EQ(Delbas()[0].reason, 39);
}

TEST_F(TidBaTest, RefusedResponseEndsTheNegotiation) {
  Begin(Family::CalvexA);
  ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
  // This 37 is the status code in the response's first field, not the reason of a DELBA record.
  // The peer refused and holds no session, so no DELBA is indicated.
  ASSERT_EQ(Response(37, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Context()->state, TID_STATE_LEGACY);
  EXPECT_TRUE(Delbas().empty());
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusFailed});
  EXPECT_EQ(Sched()->ba->inUse, 0u);
  // A response for a context without a negotiation is refused.
  EXPECT_NE(Response(0, 1), NDIS_STATUS_SUCCESS);
}

// Ten sessions on MAC types 2/3 (seven on 0/1): one more is refused without a status.
class SessionLimitTest : public TidBaTest, public ::testing::WithParamInterface<std::pair<Family, ULONG>> {};

TEST_P(SessionLimitTest, OneSessionBeyondThePoolIsRefusedWithoutStatus) {
  const auto [family, pool] = GetParam();
  Begin(family);
  // Every TID of the one station takes a session, which uses up the pool without a second station.
  // The requests stay unanswered: a negotiation already counts as in use.
  for (ULONG tid = 0; tid < pool; tid++) ASSERT_EQ(HtAddba(tid), NDIS_STATUS_SUCCESS) << tid;
  g_baStatus.clear();
  // The TID equal to the pool size is the first one left over. Its call fails, leaves the context
  // in LEGACY and does not raise the count.
  EXPECT_NE(HtAddba(pool), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(g_baStatus.empty());
  EXPECT_EQ(Context(pool)->state, TID_STATE_LEGACY);
  EXPECT_EQ(Sched()->ba->inUse, pool);
}

INSTANTIATE_TEST_SUITE_P(, SessionLimitTest,
                         ::testing::Values(std::pair{Family::CalvexA, 10ul}, std::pair{Family::Tolvar, 7ul}),
                         [](const auto& info) { return info.param.first == Family::Tolvar ? "Tolvar" : "Calvex"; });

// A resource context released while the NIC is busy stays out of the pool while its
// scheduler holds MPDUs: a negotiation that finds none stays in LEGACY with status 1.
TEST_F(TidBaTest, NoFreeResourceContextStaysLegacyWithStatus1) {
  Begin(Family::CalvexA);
  const Mac second = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x71};
  // The station table is changed within a flow and under its lock. A second station is needed
  // because removing it takes its session along while the access point's record stays.
  ASSERT_EQ(InFlow([&](FlowContext*) {
              MibLockRequest request{};
              request.staTable = mib()->staTable;
              imibAquireTblLock(mib(), &request, 1, "test");
              UCHAR isNew = 0, index = 0;
              void* record = nullptr;
              const NDIS_STATUS s = mibStaTblAdd(mib()->staTable, second.data(), 0, 0, &isNew, &record, &index);
              imibReleaseTblLock(mib(), &request, 1, "test");
              return s;
            }),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(HtAddba(kTid, second), NDIS_STATUS_SUCCESS);
  // The pointer is kept from here on, since the station record that leads to it is deleted below.
  auto* held = static_cast<HTBackResourceContext*>(Context(kTid, second)->baResource);
  ASSERT_NE(held, nullptr);
  // The busy mark has to stand while the record is deleted: it makes the release of the resource
  // context a pending one. It is cleared right after, so that the later negotiations run normally.
  mibOrdTblSet(mib()->ordTable, MIB_NIC_BUSY, 1);
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              MibLockRequest request{};
              request.staTable = mib()->staTable;
              imibAquireTblLock(mib(), &request, 1, "test");
              const NDIS_STATUS s = mibStaTblDelete(mib()->staTable, second.data(), flow);
              imibReleaseTblLock(mib(), &request, 1, "test");
              return s;
            }),
            NDIS_STATUS_SUCCESS);
  mibOrdTblSet(mib()->ordTable, MIB_NIC_BUSY, 0);
  // The removal told the QoS service (reason 37, no DELBA frame) and uncounted the session.
  ASSERT_EQ(Delbas().size(), 1u);
  EXPECT_EQ(Delbas()[0].reason, 37);
  EXPECT_EQ(Delbas()[0].sendDelba, 0u);
  EXPECT_EQ(Delbas()[0].sessionEstablished, 0u);  // still negotiating
  EXPECT_EQ(Sched()->ba->inUse, 0u);
  EXPECT_EQ(held->releasePending, 1u);
  held->scheduler.outstanding.count = 1;  // stands for an MPDU still in the hardware
  // Nine sessions are in use, one below the limit of ten, so the count alone would allow another.
  // The tenth context is the held one, though, and it cannot be handed out while its scheduler
  // counts an MPDU. This is the refusal that reports a status, unlike the one at the limit.
  for (ULONG tid = 0; tid < 9; tid++) ASSERT_EQ(HtAddba(tid), NDIS_STATUS_SUCCESS) << tid;
  g_baStatus.clear();
  HtAddba(9);
  EXPECT_EQ(Context(9)->state, TID_STATE_LEGACY);
  EXPECT_EQ(Context(9)->baResource, nullptr);
  EXPECT_EQ(BaCodes(), std::vector<ULONG>{kBaStatusNotStarted});
  EXPECT_EQ(AddbaSends().size(), 10u);  // the removed station's and nine
  // Once the scheduler is empty the next allocation gets the context back.
  held->scheduler.outstanding.count = 0;
  // With the count back at 0 the allocation takes the pending context back, shown by the same
  // pointer turning up under TID 9.
  EXPECT_EQ(HtAddba(9), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Context(9)->baResource, held);
}

// A packet queued under the access point's record, released after the record was removed
// and made again (records start zeroed), reaches no context: the new record's count is its
// own. A packet queued under the new record does reach it.
TEST_F(TidBaTest, ReleaseFromAReplacedStationRecordReachesNoContext) {
  Begin(Family::CalvexA);
  // Fetched anew at each call, because the record is replaced halfway through the test.
  auto txField = [&]() -> StationTxField* {
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, kApAddress.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS)
      return nullptr;
    return static_cast<StationTxField*>(field);
  };
  // Builds what a release is matched by: a QoS data header (0x88) with the peer at byte 4 and the
  // TID at byte 24, and the generation of the station record in place at this moment. Called
  // before and after the replacement, it gives two packets that differ in the generation alone.
  auto packetOf = [&](TxPacketInfo& info, MacPacket& packet) {
    info.headerCopy[0] = 0x88;
    std::memcpy(info.headerCopy + 4, kApAddress.data(), 6);
    info.headerCopy[24] = kTid;
    info.headerCopyLength = 26;
    info.stationGeneration = txField() ? txField()->generation : 0;
    packet.info = &info;
  };
  TxPacketInfo oldInfo{};
  MacPacket oldPacket{};
  packetOf(oldInfo, oldPacket);
  // Deletion and re-creation happen in one hold of the table's lock, so nothing that takes the
  // lock sees the table without the access point.
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              MibLockRequest request{};
              request.staTable = mib()->staTable;
              imibAquireTblLock(mib(), &request, 1, "test");
              NDIS_STATUS s = mibStaTblDelete(mib()->staTable, kApAddress.data(), flow);
              UCHAR isNew = 0, index = 0;
              void* record = nullptr;
              if (s == NDIS_STATUS_SUCCESS)
                s = mibStaTblAddAP(mib()->staTable, kApAddress.data(), 1, 0, &isNew, &record, &index);
              imibReleaseTblLock(mib(), &request, 1, "test");
              return s;
            }),
            NDIS_STATUS_SUCCESS);
  ASSERT_NE(txField(), nullptr);
  // Taken after the replacement, so it points into the new record.
  TidContext* c = &txField()->tid[kTid];
  c->totalPackets = 1;  // the new record's own packet, still out
  MmacPacketReleaseRecord release{&oldPacket};
  // The address and the TID match, but the generation is the old record's, so the count stays at
  // 1. The second packet carries the new generation and brings it to 0.
  ASSERT_EQ(Raise(MMAC_EV_PACKET_RELEASE, &release, sizeof(release)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c->totalPackets, 1u);
  TxPacketInfo newInfo{};
  MacPacket newPacket{};
  packetOf(newInfo, newPacket);
  release.packet = &newPacket;
  ASSERT_EQ(Raise(MMAC_EV_PACKET_RELEASE, &release, sizeof(release)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c->totalPackets, 0u);
}

TEST_F(TidBaTest, ResetReprogramsTheQueueAndSendsABar) {
  Begin(Family::CalvexA);
  // Set before the negotiation, so the session starts at sequence number 0x45. After the reset the
  // block-ack request carries it as the sequence control 0x0450 and the queue's start position as
  // 0x45.
  Context()->sequenceControl = 0x0450;
  Established();
  const MsysResetRequest request{1, 4, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_SUCCESS);
  Run(100000);
  ASSERT_EQ(Upper().resetCompletes, (std::vector<ULONG>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
  ASSERT_EQ(g_bars.size(), 1u);
  EXPECT_EQ(g_bars[0].startSequence, 0x0450);
  EXPECT_EQ(g_bars[0].tid, kTid);
  // The record splits the peer's address into its first four bytes and its last two, so the two
  // parts are compared separately.
  EXPECT_EQ(std::memcmp(&g_bars[0].peerLow, kApAddress.data(), 4), 0);
  EXPECT_EQ(std::memcmp(&g_bars[0].peerHigh, kApAddress.data() + 4, 2), 0);
  // Queue 10 is the first block-ack queue of this generation, and it belongs to the single
  // session. Its last entry must be active again after the reset.
  const auto q = LastConfig(10);
  EXPECT_EQ(q.active, 1);
  EXPECT_EQ(q.start_position & 0xFF, 0x45);
}

// The QoS service puts the indicated parameter sets into its action frames: they dissect as
// 802.11 defines them, and so do the peer's block-ack requests.
TEST_F(TidBaTest, IndicatedParameterSetsDissectAsTheStandardDefinesThem) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "no tshark";
  Begin(Family::CalvexA);
  Context()->sequenceControl = 0x0120;
  ASSERT_EQ(HtAddba(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(AddbaSends().size(), 1u);
  const HtAddbaSendIndication addba = AddbaSends()[0];
  ASSERT_EQ(Response(0, addba.dialogToken), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(InitiatorDelba(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Delbas().size(), 1u);
  const TxDelbaIndication delba = Delbas()[0];
  const Mac own = OwnAddress();
  // Wraps a body in a 24-byte management header: 0xD0 marks an action frame, followed by receiver,
  // sender and BSSID at bytes 4, 10 and 16. The access point is both receiver and BSSID.
  auto action = [&](std::vector<uint8_t> body) {
    std::vector<uint8_t> f(24, 0);
    f[0] = 0xD0;
    std::memcpy(f.data() + 4, addba.peer, 6);
    std::memcpy(f.data() + 10, own.data(), 6);
    std::memcpy(f.data() + 16, addba.peer, 6);
    sim::air::Append(f, body);
    return f;
  };
  // Multi-byte fields go over the air low byte first.
  auto le16 = [](std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  };
  // Category 3 is block ack; action 0 is the ADDBA request and action 2 below the DELBA. The zero
  // between the parameter set and the sequence control is the timeout.
  std::vector<uint8_t> request = {3, 0, addba.dialogToken};
  le16(request, addba.parameterSet);
  le16(request, 0);
  le16(request, addba.sequenceControl);
  std::vector<uint8_t> teardown = {3, 2};
  le16(teardown, delba.parameterSet);
  le16(teardown, delba.reason);
  sim::air::Mac peer, me;
  std::memcpy(peer.data(), kApAddress.data(), 6);
  std::memcpy(me.data(), own.data(), 6);
  const sim::air::BaOriginator originator(peer, me, kTid);
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's capture.
  const std::string path = ::testing::TempDir() + "ba_parameter_sets_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, {action(request), action(teardown), originator.Bar(0x45)}));
  EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
  const auto rows = sim::air::Tshark::Fields(
      path, {"wlan.fixed.dialog_token", "wlan.fixed.baparams.policy", "wlan.fixed.baparams.tid", "wlan.fixed.ssc.sequence",
             "wlan.fixed.delba.param.initiator", "wlan.fixed.delba.param.tid", "wlan.fixed.reason_code",
             "wlan.ba.control.ba_type", "wlan.ba.basic.tidinfo"});
  ASSERT_EQ(rows.size(), 3u);
  // The rows follow the order of the frames written: request, teardown, block-ack request. The
  // dissector prints the sequence numbers in decimal, so 0x0120 >> 4 = 0x12 appears as 18 and 0x45
  // as 69; reason 37 appears as 0x0025.
  EXPECT_EQ(rows[0][0], "0x01");
  EXPECT_EQ(rows[0][1], "1");
  EXPECT_EQ(rows[0][2], "0x0006");
  EXPECT_EQ(rows[0][3], "18");
  EXPECT_EQ(rows[1][4], "1");
  EXPECT_EQ(rows[1][5], "0x0006");
  EXPECT_EQ(rows[1][6], "0x0025");
  EXPECT_EQ(rows[2][3], "69");
  EXPECT_EQ(rows[2][7], "0x0002");  // compressed bitmap
  EXPECT_EQ(rows[2][8], "0x0006");
}

// MPDUs on the session's outstanding list, as the commit leaves them (a fixture: the
// transmit road of block-ack MPDUs is not built yet).
class OutstandingTest : public TidBaTest {
 protected:
  // Takes pairs of sequence control and block-ack state and queues one packet for each, in order.
  // The sequence control goes into bytes 22 and 23 of the header copy, low byte first. A session
  // must exist, since the list belongs to its scheduler.
  void Commit(const std::vector<std::pair<USHORT, ULONG>>& mpdus) {
    SchedAckScheduler& a = Scheduler();
    for (const auto& [sequenceControl, state] : mpdus) {
      auto info = std::make_unique<TxPacketInfo>();
      info->headerCopyLength = 24;
      info->headerCopy[22] = static_cast<UCHAR>(sequenceControl);
      info->headerCopy[23] = static_cast<UCHAR>(sequenceControl >> 8);
      info->blockAckState = state;
      auto packet = std::make_unique<MacPacket>();
      packet->info = info.get();
      ASSERT_EQ(packetQueuePushBack(&a.outstanding, packet.get()), NDIS_STATUS_SUCCESS);
      packet->owningQueue = &a.outstanding;
      // The objects live on the heap, so the queue's pointers stay valid when the vectors grow,
      // and index i keeps naming the i-th pair of the call.
      infos_.push_back(std::move(info));
      packets_.push_back(std::move(packet));
    }
  }
  SchedAckScheduler& Scheduler() { return static_cast<HTBackResourceContext*>(Context()->baResource)->scheduler; }
  ULONG StateOf(size_t i) const { return infos_[i]->blockAckState; }
  void TearDown() override {
    // The packets belong to the test. The list is emptied before the base teardown, so that the
    // driver does not come across them while it shuts down.
    if (Context() && Context()->baResource) Scheduler().outstanding = PacketQueue{};
    TidBaTest::TearDown();
  }
  std::vector<std::unique_ptr<TxPacketInfo>> infos_;
  std::vector<std::unique_ptr<MacPacket>> packets_;
};

TEST_F(OutstandingTest, FirmwareReportMarksAndCompletesInOrderUpToItsNewStart) {
  Begin(Family::CalvexA);
  Established();
  Commit({{0x0100, 1}, {0x0110, 1}, {0x0120, 0}, {0x0130, 1}, {0x0140, 1}, {0x0150, 1}});
  // 0xC5: peer, TID, starting sequence control 0x0100, bitmap bits 0 and 3, new SSN 0x014.
  std::vector<UCHAR> packet(4 + 24, 0);
  // The start is a sequence control (0x0100, sequence number 0x10), while the new start at byte 22
  // is a plain sequence number. Bitmap 0x09 acknowledges 0x10 and 0x13. The new start 0x14
  // completes the four MPDUs before it and leaves 0x14 and 0x15 outstanding.
  packet[0] = 0xC5;
  std::memcpy(packet.data() + 4, kApAddress.data(), 6);
  packet[4 + 9] = kTid;
  packet[4 + 10] = 0x00;
  packet[4 + 11] = 0x01;
  packet[4 + 12] = 0x09;
  packet[4 + 22] = 0x14;
  ASSERT_EQ(mmacAlCbSequenceReport(fp(), packet.data(), static_cast<ULONG>(packet.size())), NDIS_STATUS_SUCCESS);
  Run(2000);
  ASSERT_EQ(g_completions.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(g_completions[i].packet, packets_[i].get()) << i;
    // The flag is set on the last packet of the completed run alone, here index 3.
    EXPECT_EQ(g_completions[i].completionSeen, i == 3 ? 1u : 0u) << i;
  }
  EXPECT_EQ(g_completions[3].state, kBaStateAcknowledged);  // bit 3
  EXPECT_EQ(g_completions[0].state, kBaStateAcknowledged);  // bit 0: the report's start itself
  EXPECT_EQ(g_completions[2].state, kBaStateCommitted);     // no report yet: not acknowledged
  EXPECT_EQ(Scheduler().outstanding.count, 2);
  EXPECT_EQ(Scheduler().windowStart, 0x0140);
}

// A completion that cannot be posted (the flow's memory ran out) is not lost: its MPDU
// stays outstanding, in order, and the next report completes it.
TEST_F(OutstandingTest, CompletionThatCannotBePostedStaysOutstanding) {
  Begin(Family::CalvexA);
  Established();
  Commit({{0x0100, 1}, {0x0110, 1}, {0x0120, 1}});
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              // New pool allocations are made to fail first, then the loop uses up what the flow
              // still holds. After that no completion event can be allocated. The failure is
              // switched off again before the flow ends.
              platform::PoolFailAllocations(UINT64_MAX);
              while (cfAllocate(flow, 64)) {
              }
              SchedAckSsnRecord r{};
              r.scheduler = &Scheduler();
              // A new start of 0x12 would complete 0x10 and 0x11. With no memory for the events
              // all three MPDUs stay, the first still at the head, and the call returns success
              // nonetheless.
              r.ssn = 0x012;
              r.kind = 1;
              const NDIS_STATUS status = mmacSchedAckSchedulerHandleSsn(&Scheduler(), flow, &r);
              platform::PoolFailAllocations(0);
              return status;
            }),
            NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(g_completions.empty());
  ASSERT_EQ(Scheduler().outstanding.count, 3);
  EXPECT_EQ(reinterpret_cast<MacPacket*>(Scheduler().outstanding.first), packets_[0].get());
  std::vector<UCHAR> packet(4 + 24, 0);
  packet[0] = 0xC5;
  std::memcpy(packet.data() + 4, kApAddress.data(), 6);
  packet[4 + 9] = kTid;
  // The same new start once more, now with memory: two completions in the original order, and 0x12
  // itself stays outstanding.
  packet[4 + 22] = 0x12;
  ASSERT_EQ(mmacAlCbSequenceReport(fp(), packet.data(), static_cast<ULONG>(packet.size())), NDIS_STATUS_SUCCESS);
  Run(2000);
  ASSERT_EQ(g_completions.size(), 2u);
  EXPECT_EQ(g_completions[0].packet, packets_[0].get());
  EXPECT_EQ(g_completions[1].packet, packets_[1].get());
  EXPECT_EQ(g_completions[1].completionSeen, 1u);
  EXPECT_EQ(Scheduler().outstanding.count, 1);
}

TEST_F(OutstandingTest, ReportWhileSchedulingIsStoppedIsIgnored) {
  Begin(Family::CalvexA);
  Established();
  Commit({{0x0000, 1}, {0x0010, 1}});
  std::vector<UCHAR> packet(4 + 24, 0);
  packet[0] = 0xC5;
  std::memcpy(packet.data() + 4, kApAddress.data(), 6);
  packet[4 + 9] = kTid;
  // Both MPDUs, 0 and 1, lie before the new start of 2. The same bytes are sent again after
  // scheduling is enabled and then complete both, so the ignored report left nothing behind.
  packet[4 + 22] = 0x02;
  Sched()->enabled = 0;  // as between a reset's start and its completion
  ASSERT_EQ(mmacAlCbSequenceReport(fp(), packet.data(), static_cast<ULONG>(packet.size())), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_TRUE(g_completions.empty());
  EXPECT_EQ(Scheduler().outstanding.count, 2);
  Sched()->enabled = 1;
  ASSERT_EQ(mmacAlCbSequenceReport(fp(), packet.data(), static_cast<ULONG>(packet.size())), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(g_completions.size(), 2u);
}

TEST_F(OutstandingTest, BlockAckFrameMarksOnlyInsideItsBitmapAndCompletesNothing) {
  Begin(Family::CalvexA);
  Established();
  // With the bitmap starting at 0x10, the offsets are -1, 0, 2, 3 and 64. The outer two lie just
  // outside the 64 bits. If offsets wrapped at 64 they would hit bits 63 and 0, which are both set
  // in the frame, so a missing range check would show.
  Commit({{0x00F0, 1}, {0x0100, 1}, {0x0120, 1}, {0x0130, 0}, {0x0500, 1}});
  std::vector<UCHAR> frame(28, 0);
  frame[0] = 0x94;
  std::memcpy(frame.data() + 10, kApAddress.data(), 6);
  // In the control field 0x04 announces a compressed bitmap, and the TID takes the top four bits
  // of the second byte: 6 << 4 = 0x60.
  frame[16] = 0x04;
  frame[17] = static_cast<UCHAR>(kTid << 4);
  frame[19] = 0x01;  // starting sequence control 0x0100
  frame[20] = 0x0D;  // offsets 0, 2 and 3
  frame[27] = 0xFF;  // the last eight of the window
  ASSERT_EQ(Raise(MMAC_EV_BACK_RESPONSE, frame.data(), static_cast<ULONG>(frame.size())), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StateOf(0), 1u);                    // before the bitmap
  EXPECT_EQ(StateOf(1), kBaStateAcknowledged);
  EXPECT_EQ(StateOf(2), kBaStateAcknowledged);
  EXPECT_EQ(StateOf(3), kBaStateCommitted);     // never reported: not marked
  EXPECT_EQ(StateOf(4), 1u);                    // 64 and more after its start
  // Unlike the firmware's report, the frame only marks MPDUs. They stay on the outstanding list
  // until a report moves the start past them.
  EXPECT_TRUE(g_completions.empty());
}

// A block-ack frame whose bitmap is not one compressed bitmap (basic: 16 bits per MPDU;
// multi-TID: per-TID records) marks nothing.
TEST_F(OutstandingTest, BlockAckFrameWithoutACompressedBitmapMarksNothing) {
  Begin(Family::CalvexA);
  Established();
  Commit({{0x0100, 1}, {0x0110, 1}, {0x0200, 1}});
  // 0x00 is the basic variant and 0x06 the multi-TID one, which has the compressed bit 0x04 set as
  // well. Testing that bit alone would therefore let the second frame through.
  for (const UCHAR control : {UCHAR{0x00}, UCHAR{0x06}}) {
    SCOPED_TRACE(static_cast<int>(control));
    std::vector<UCHAR> frame(28, 0);
    frame[0] = 0x94;
    std::memcpy(frame.data() + 10, kApAddress.data(), 6);
    frame[16] = control;
    frame[17] = static_cast<UCHAR>(kTid << 4);
    frame[19] = 0x01;  // starting sequence control 0x0100
    // Read as a compressed bitmap, these bytes would acknowledge offsets 0 and 16, the MPDUs 0x10
    // and 0x20 committed above. Their states staying at 1 shows that the bitmap was not applied.
    frame[20] = 0x01;  // basic: MPDU 0x010, fragment 0
    frame[22] = 0x01;  // basic: MPDU 0x011, fragment 0; compressed: offset 16
    ASSERT_EQ(Raise(MMAC_EV_BACK_RESPONSE, frame.data(), static_cast<ULONG>(frame.size())), NDIS_STATUS_SUCCESS);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(StateOf(i), 1u) << i;
  }
}

}  // namespace
}  // namespace mmactest
