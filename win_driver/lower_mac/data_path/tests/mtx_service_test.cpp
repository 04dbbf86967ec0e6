// The transmit service on the lower MAC: the transmit filter, the state and gate changes,
// flushes, the queue configuration the model records per family, the station dump and
// the OIDs through the lower MAC's entries.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/data_path/tests/mtx_fixture.h"

namespace mtxtest {
namespace {

// ---- The transmit filter ---------------------------------------------------------------

struct FilterCase {
  // The first four fields are inputs to the filter and the last is its expected answer, where true
  // means that the packet is refused.
  ULONG state;
  UCHAR panGate, mainGate;
  USHORT frameControl;
  bool panPort;
  bool dropped;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, FollowsStateAndGates) {
  const FilterCase& c = GetParam();
  // The filter needs nothing but the state, the two gates and the lock, so a zeroed service on the
  // stack is enough and no lower MAC is started.
  MtxService s{};
  KeInitializeSpinLock(&s.lock);
  {
    MtxLock lock(&s);  // the filter sees what the lock's holder left
    s.txState = c.state;
    s.panGate = c.panGate;
    s.mainGate = c.mainGate;
  }
  EXPECT_EQ(prvmTxFilterPackets(&s, c.frameControl, c.panPort), c.dropped);
}

// The first header byte is the low byte of the frame control, and bits 2 and 3 give the type: 0x50
// is type 0, 0x08 is type 2 and 0xB4 is type 1.
constexpr USHORT kMgmt = 0x0050, kData = 0x0008, kCtrl = 0x00B4;
// While associated, management passes with both gates closed, whereas data and control need the
// gate of their own port. In the management-only state open gates do not help other frames, and a
// state the filter does not know drops even management.
INSTANTIATE_TEST_SUITE_P(Table, FilterTest,
                         ::testing::Values(FilterCase{0, 1, 1, kMgmt, false, true},  // stopped drops all
                                           FilterCase{0, 1, 1, kData, false, true},
                                           FilterCase{1, 0, 0, kMgmt, false, false},  // associated
                                           FilterCase{1, 0, 1, kData, false, false},
                                           FilterCase{1, 0, 1, kData, true, true},  // port 1 needs the PAN gate
                                           FilterCase{1, 1, 0, kCtrl, true, false},
                                           FilterCase{1, 1, 0, kData, false, true},
                                           FilterCase{2, 1, 1, kMgmt, true, false},  // management only
                                           FilterCase{2, 1, 1, kData, false, true},
                                           FilterCase{2, 1, 1, kCtrl, false, true},
                                           FilterCase{7, 1, 1, kMgmt, false, true}));  // unknown state

// ---- State and gates --------------------------------------------------------------------

class MtxStateTest : public MtxTest {
 protected:
  void Expect(ULONG state, UCHAR pan, UCHAR main) {
    EXPECT_EQ(tx()->txState, state);
    EXPECT_EQ(tx()->panGate, pan);
    EXPECT_EQ(tx()->mainGate, main);
  }
  // A packet queued in TID context 0 of a station.
  MacPacket* Queue(const std::vector<UCHAR>& mac, ULONG port) {
    // The packet is pushed straight into the station's queue and never meets the transmit filter,
    // so tests can queue in a state that would refuse it.
    StationTxField* field = TxField(mac, port);
    EXPECT_NE(field, nullptr);
    // Allocated one by one on the heap, because the queue keeps the packet's address and growth of
    // the vector must not move it.
    auto& p = packets_.emplace_back(std::make_unique<QueuedPacket>());
    // As the packet array leaves a packet it queued: one MSDU outstanding, queued.
    p->info.size = kTxPacketInfoSize;
    // With a single MSDU outstanding, failing that one finishes the packet, which is what makes
    // the completion visible to the upper layer.
    p->info.outstandingFragments = 1;
    p->info.queued = 1;
    p->head.info = &p->info;
    EXPECT_EQ(packetQueuePushBack(&field->tid[0].queue, &p->head), NDIS_STATUS_SUCCESS);
    p->head.owningQueue = &field->tid[0].queue;
    return &p->head;
  }
  // Looks for the packet by address among the completions the upper layer received and judges the
  // first match. False also covers a packet that has not completed at all, which is how the tests
  // show that a packet is still queued.
  bool CompletedFailed(const MacPacket* p) {
    for (const auto& c : mmactest::Upper().sendCompletes)
      if (c.packet == p) return c.status == static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    return false;
  }
  // Head and info share one allocation because the head points at the info. They have to live
  // equally long.
  struct QueuedPacket {
    MacPacket head{};
    TxPacketInfo info{};
  };
  // Keeps the packets alive until the fixture object is destroyed, since the station queues and
  // the recorded completions refer to them by raw address.
  std::vector<std::unique_ptr<QueuedPacket>> packets_;
};

// Walks the state machine through set-up, association, loss of PAN, loss of the main interface and
// a reset. The order matters, as each step starts from the gates and queues the previous one left.
TEST_F(MtxStateTest, SetupAssociationPanAndReset) {
  Start();
  Expect(TX_STATE_MGMT_ONLY, 0, 0);  // set-up
  const std::vector<UCHAR> pan = {0x02, 0, 0, 0, 0, 9};
  AddStation(kPeer, 0);
  AddStation(pan, 1);

  SetRxonSent(0x20);  // associated, main interface
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_SENT), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_ASSOCIATED, 0, 1);

  // The PAN interface loses its association: only its gate closes, its queues empty.
  {
    MtxLock lock(tx());
    // Opened by hand, since no PAN association has taken place in this test. Without it the gate
    // would already be closed and its closing could not be observed.
    tx()->panGate = 1;
  }
  MacPacket* panPacket = Queue(pan, 1);
  MacPacket* mainPacket = Queue(kPeer, 0);
  // The second argument tells which interface the RXON speaks for: 7 is the PAN one here and 3,
  // used further down, the main one. Clearing the association for 7 must leave the main gate and
  // its packet alone.
  SetRxonSent(0, 7);
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_SENT), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_ASSOCIATED, 0, 1);
  EXPECT_TRUE(CompletedFailed(panPacket));
  EXPECT_FALSE(CompletedFailed(mainPacket));
  EXPECT_EQ(mTxUtilGetTotalPacketCount(TxField(kPeer)), 1u);

  // The main interface loses it too: management only, main queues emptied.
  SetRxonSent(0, 3);
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_SENT), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_MGMT_ONLY, 0, 0);
  EXPECT_TRUE(CompletedFailed(mainPacket));

  ASSERT_EQ(Raise(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_STOPPED, 0, 0);
  SetRxonSent(0x20);  // no effect while stopped
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_SENT), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_STOPPED, 0, 0);
  ASSERT_EQ(Raise(MMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  // The RXON sent while stopped still says associated, but the end of the reset does not pick it
  // up. The gates stay closed until another RXON event arrives.
  Expect(TX_STATE_MGMT_ONLY, 0, 0);
}

// Radio off must fail the packets of both interfaces. A reset decides by the type in its stored
// request, so both types are tried on the same queued packet.
TEST_F(MtxStateTest, RadioAndResetFlushAllStations) {
  Start();
  const std::vector<UCHAR> pan = {0x02, 0, 0, 0, 0, 9};
  AddStation(kPeer, 0);
  AddStation(pan, 1);
  SetRxonSent(0x20);
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_SENT), NDIS_STATUS_SUCCESS);
  MacPacket* a = Queue(kPeer, 0);
  MacPacket* b = Queue(pan, 1);
  ASSERT_EQ(Raise(MMAC_EV_RADIO_OFF), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_STOPPED, 0, 0);
  EXPECT_TRUE(CompletedFailed(a));
  EXPECT_TRUE(CompletedFailed(b));
  ASSERT_EQ(Raise(MMAC_EV_RADIO_ON), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_MGMT_ONLY, 0, 0);

  // Radio off deleted the station records (the connection service's part); the next
  // connection adds the peer again. A reset of type 2 drops everything queued; type 1 keeps it.
  AddStation(kPeer, 0);
  MacPacket* kept = Queue(kPeer, 0);
  const MsysResetRequest normal{1, 1, 0};
  // The event itself carries no type. The request has to be in the MIB before the event is raised,
  // and its second field is the type that decides about the queues.
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(normal), &normal), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(CompletedFailed(kept));
  const MsysResetRequest full{1, 2, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(full), &full), NDIS_STATUS_SUCCESS);
  // Raised again without a completed reset in between. The packet that survived type 1 is still
  // queued, so its failure now can be put down to type 2.
  ASSERT_EQ(Raise(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(CompletedFailed(kept));
}

// Each flush command empties the queues of its own interface and must end with the state and both
// gates as they were before it.
TEST_F(MtxStateTest, FlushRestoresTheSavedState) {
  Start();
  const std::vector<UCHAR> pan = {0x02, 0, 0, 0, 0, 9};
  AddStation(kPeer, 0);
  AddStation(pan, 1);
  {
    MtxLock lock(tx());
    // Set directly, with both gates open, so that a flush which left the service stopped or closed
    // a gate would be noticed. The two flushes run one after the other from the same starting
    // point.
    tx()->txState = TX_STATE_ASSOCIATED;
    tx()->panGate = 1;
    tx()->mainGate = 1;
  }
  MacPacket* a = Queue(kPeer, 0);
  MacPacket* b = Queue(pan, 1);
  ULONG written = 0, needed = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_TX_FLUSH, nullptr, 0, &written, &needed), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_ASSOCIATED, 1, 1);
  EXPECT_TRUE(CompletedFailed(a));
  EXPECT_FALSE(CompletedFailed(b));
  ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_PAN_TX_FLUSH, nullptr, 0, &written, &needed), NDIS_STATUS_SUCCESS);
  Expect(TX_STATE_ASSOCIATED, 1, 1);
  EXPECT_TRUE(CompletedFailed(b));
}

// Checks the contexts a new station gets and what its removal does: queued packets are failed
// back, and the generation goes up by exactly one.
TEST_F(MtxStateTest, StationRemovalFreesContextsAndAdvancesGeneration) {
  Start();
  AddStation(kPeer, 0);
  StationTxField* field = TxField(kPeer);
  ASSERT_NE(field, nullptr);
  for (ULONG tid = 0; tid < kTidQueueCount; tid++) {
    EXPECT_EQ(field->tid[tid].state, kTidStateLegacy);
    EXPECT_EQ(field->tid[tid].tid, tid);
    EXPECT_EQ(std::memcmp(field->tid[tid].peer, kPeer.data(), 6), 0);
  }
  MacPacket* p = Queue(kPeer, 0);
  const ULONG generation = field->generation;
  // The removal takes the flow context, so it has to run inside a flow, and the station table is
  // locked around it.
  ASSERT_EQ(RunInFlow([&](MtxService* s, FlowContext* flow) {
              MibLockRequest request{};
              request.staTable = s->staTable;
              imibAquireTblLock(s->mib, &request, 1, "test");
              EXPECT_EQ(mibStaTblDelete(s->staTable, kPeer.data(), flow), NDIS_STATUS_SUCCESS);
              imibReleaseTblLock(s->mib, &request, 1, "test");
            }),
            NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(CompletedFailed(p));
  // Read through the pointer obtained before the removal, so this relies on the slot's memory
  // staying in place after its record is gone.
  EXPECT_EQ(field->generation, generation + 1);
}

// ---- Queue configuration recorded by the model ---------------------------------------

struct QueueCase {
  // The two vectors run in parallel: entry i of the second is the FIFO expected for queue i of the
  // first. Their order is the order of configuration, not just a set of queues.
  Family family;
  std::vector<uint16_t> queues;
  std::vector<uint8_t> fifos;
  uint8_t mode;
};

class MtxQueueTest : public MtxTest, public ::testing::WithParamInterface<QueueCase> {};

// Returns the model's records without the command queue, which is number 9 on the Calvex families
// and 4 on the others. The order of recording is preserved, and the tests depend on that.
std::vector<sim::device::TxDma::QueueConfig> DataQueues(sim::ucode::SimNic& nic, Family family) {
  const uint16_t command = sim::device::IsCalvex(family) ? 9 : 4;
  std::vector<sim::device::TxDma::QueueConfig> out;
  for (const auto& c : nic.dma.QueueConfigs())
    if (c.queue != command) out.push_back(c);
  return out;
}

TEST_P(MtxQueueTest, ModelRecordsEachQueueAtAlive) {
  const QueueCase& c = GetParam();
  Start(c.family);
  const auto configs = DataQueues(nic(), c.family);
  // Ends the test on a mismatch, because the loop indexes the expected vectors by the number of
  // recorded queues.
  ASSERT_EQ(configs.size(), c.queues.size());
  for (size_t i = 0; i < configs.size(); i++) {
    EXPECT_EQ(configs[i].queue, c.queues[i]) << i;
    EXPECT_EQ(configs[i].fifo, c.fifos[i]) << i;
    EXPECT_EQ(configs[i].scheduler_mode, c.mode) << i;
    EXPECT_EQ(configs[i].active, 1) << i;
    EXPECT_EQ(configs[i].start_position, 0) << i;
    EXPECT_EQ(configs[i].station_tid, 0) << i;
    EXPECT_EQ(configs[i].aggregation, 0) << i;
  }
}

// Brisel is expected to record no data queue at all. On Tolvar a queue's FIFO has its own number,
// with queue 1 configured first. Calvex has nine data queues sharing six FIFOs: queues 0 and 4 use
// FIFO 0, 2 and 6 use FIFO 2, and 5 and 8 use FIFO 4.
INSTANTIATE_TEST_SUITE_P(
    Families, MtxQueueTest,
    ::testing::Values(QueueCase{Family::Brisel, {}, {}, 0}, QueueCase{Family::Tolvar, {1, 0, 2, 3}, {1, 0, 2, 3}, 0},
                      QueueCase{Family::CalvexA, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 0, 4, 2, 5, 4}, 1},
                      QueueCase{Family::CalvexB, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 0, 4, 2, 5, 4}, 1},
                      QueueCase{Family::CalvexC, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 0, 4, 2, 5, 4}, 1}));

class MtxRefusedQueueTest : public MtxTest, public ::testing::WithParamInterface<Family> {};

// Makes one queue fail in the middle of the sequence and counts the records added by a second run.
// The run must stop at the failure and leave its breadcrumbs, though the event still reports
// success.
TEST_P(MtxRefusedQueueTest, StopsTheRest) {
  const Family family = GetParam();
  Start(family);
  // Start has already configured every data queue once, so the result is measured as an increase:
  // from 4 to 6 on Tolvar and from 9 to 11 on CalvexA.
  const size_t before = DataQueues(nic(), family).size();
  TxQueueManager* m = context_.alon->txQueueManager;
  TxQueue* saved = m->queues[2];
  m->queues[2] = nullptr;  // its context cannot be set
  // An expectation and not an assertion, so the test carries on after a failure and the saved
  // queue is put back into the manager.
  EXPECT_EQ(Raise(MMAC_EV_UCODE_OK), NDIS_STATUS_SUCCESS);
  m->queues[2] = saved;
  // Tolvar configures 1 and 0 before 2, Calvex 0 and 1; nothing after it.
  EXPECT_EQ(DataQueues(nic(), family).size(), before + 2);
  EXPECT_TRUE(dbgLogHasBreadcrumb("alonQueueConfig"));
  EXPECT_TRUE(dbgLogHasBreadcrumb(family == Family::Tolvar ? "mtxQueuesConfigTlz" : "mtxQueuesConfigCvx"));
}

INSTANTIATE_TEST_SUITE_P(Families, MtxRefusedQueueTest, ::testing::Values(Family::Tolvar, Family::CalvexA));

// ---- Station dump ------------------------------------------------------------------------

TEST_F(MtxStateTest, StationDumpNeedsRoomForEveryField) {
  Start();
  // Start can leave other records in the table, and the dump has one entry per station. Emptying
  // the table first makes the size and the count predictable.
  DeleteAllStations();  // the peer alone
  AddStation(kPeer, 0);
  // The answer is a 4-byte station count followed by one field per station.
  const ULONG needed = 4 + sizeof(StationTxField);
  std::vector<UCHAR> buffer(needed, 0xCC);
  ULONG written = 0, need = 0;
  // Four bytes would hold the count but no field. The query is refused as a whole, and the size
  // needed is reported for a second attempt.
  EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_STA_TBL_FLD_TX, buffer.data(), 4, &written, &need),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(need, needed);
  ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_STA_TBL_FLD_TX, buffer.data(), needed, &written, &need),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, needed);
  ULONG count = 0;
  std::memcpy(&count, buffer.data(), 4);
  EXPECT_EQ(count, 1u);
}

// Fills one station with known counters and live pointers, dumps it, and checks two things: that
// no pointer value can be found in the bytes, and that everything else arrives unchanged.
TEST_F(MtxStateTest, StationDumpCarriesCountersAndNoAddress) {
  Start();
  DeleteAllStations();  // the peer alone
  AddStation(kPeer, 0);
  Queue(kPeer, 0);  // TID 0's queue links point at a packet
  // With a second packet the queue's first and last links hold different addresses, so both are
  // covered by the search.
  Queue(kPeer, 0);
  StationTxField* field = TxField(kPeer);
  ASSERT_NE(field, nullptr);
  ULONG resource = 0;
  field->tid[3].baResource = &resource;  // taken back before the station goes
  // Clears the borrowed pointer on any way out, including a failed assertion. It is declared after
  // the local it protects, so it runs before that local goes away and before the fixture removes
  // the station.
  struct Restore {
    TidContext* context;
    ~Restore() { context->baResource = nullptr; }
  } restore{&field->tid[3]};
  field->tid[3].totalPackets = 7;
  field->tid[3].totalBytes = 1500;
  field->tid[3].sequenceControl = 0x1230;
  field->tid[3].dialogToken = 5;
  field->tid[3].delbaReason = 39;
  field->tid[3].bufferSize = 64;
  field->edcaIdle = 0x5;

  const ULONG needed = 4 + sizeof(StationTxField);
  std::vector<UCHAR> buffer(needed, 0xCC);
  ULONG written = 0, need = 0;
  ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_STA_TBL_FLD_TX, buffer.data(), needed, &written, &need),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, needed);

  // No pointer the contexts hold appears anywhere in the answer.
  std::vector<ULONG_PTR> addresses;
  for (const TidContext& context : field->tid)
    for (const void* a : {static_cast<const void*>(context.baResource), static_cast<const void*>(context.queue.first),
                          static_cast<const void*>(context.queue.last)})
      if (a) addresses.push_back(reinterpret_cast<ULONG_PTR>(a));
  // Guards against an empty search: with no address collected, the loop below would pass whatever
  // the answer contained.
  ASSERT_FALSE(addresses.empty());
  // Moves one byte at a time, so an address is found at any alignment. This matters because the
  // fields start 4 bytes into the buffer. The copy avoids an unaligned read.
  for (size_t at = 0; at + sizeof(ULONG_PTR) <= buffer.size(); at++) {
    ULONG_PTR word = 0;
    std::memcpy(&word, buffer.data() + at, sizeof(word));
    for (ULONG_PTR a : addresses) ASSERT_NE(word, a) << "address at byte " << at;
  }

  // The same layout, every counter and value kept, the address fields zero.
  StationTxField answer;
  // Copied out and not cast, because offset 4 need not be suitably aligned for a structure that
  // holds pointers.
  std::memcpy(&answer, buffer.data() + 4, sizeof(answer));
  for (ULONG tid = 0; tid < kTidQueueCount; tid++) {
    const TidContext& got = answer.tid[tid];
    const TidContext& real = field->tid[tid];
    EXPECT_EQ(got.baResource, nullptr);
    EXPECT_EQ(got.queue.first, nullptr);
    EXPECT_EQ(got.queue.last, nullptr);
    EXPECT_EQ(got.queue.count, real.queue.count);
    EXPECT_EQ(got.queue.spare, real.queue.spare);
    EXPECT_EQ(got.state, real.state);
    EXPECT_EQ(got.tid, real.tid);
    EXPECT_EQ(got.totalPackets, real.totalPackets);
    EXPECT_EQ(got.totalBytes, real.totalBytes);
    EXPECT_EQ(got.sequenceControl, real.sequenceControl);
    EXPECT_EQ(std::memcmp(got.peer, real.peer, 6), 0);
    EXPECT_EQ(got.stationIndex, real.stationIndex);
    EXPECT_EQ(got.interfaceNumber, real.interfaceNumber);
    EXPECT_EQ(got.dialogToken, real.dialogToken);
    EXPECT_EQ(got.delbaReason, real.delbaReason);
    EXPECT_EQ(got.bufferSize, real.bufferSize);
  }
  // The count stays at 2 although both links are cleared, so a reader of the dump must not take a
  // null first link for an empty queue.
  EXPECT_EQ(answer.tid[0].queue.count, 2);
  EXPECT_EQ(answer.tid[3].totalBytes, 1500u);
  EXPECT_EQ(answer.generation, field->generation);
  EXPECT_EQ(answer.edcaIdle, 0x5u);
}

// ---- OIDs ---------------------------------------------------------------------------------

enum class Kind { Query, Set, Method };
// One OID request and its expected outcome. The value has two roles, as the input of a set and as
// the expected answer of a query. An ordinal of 0 means that no MIB entry is checked.
struct OidCase {
  const char* name;
  ULONG oid;
  Kind kind;
  ULONG length;  // bytes offered; 0 = no buffer
  ULONG value;   // set: the value written; query: the value expected
  NDIS_STATUS status;
  ULONG needed;  // 0xFFFF = not written
  ULONG ordinal = 0;  // checked after a successful set
  ULONG stored = 0;
};

class MtxOidTest : public MtxTest, public ::testing::WithParamInterface<OidCase> {};

TEST_P(MtxOidTest, FollowsTheFourByteRule) {
  const OidCase& c = GetParam();
  Start();
  std::vector<UCHAR> buffer(8, 0);
  std::memcpy(buffer.data(), &c.value, 4);
  // The markers show whether a call wrote its output at all. A needed size still at 0xFFFF means
  // that the refusal was not about length.
  ULONG written = 0xFFFF, needed = 0xFFFF, read = 0xFFFF;
  PVOID b = c.length ? buffer.data() : nullptr;
  NDIS_STATUS status;
  if (c.kind == Kind::Query) {
    status = mmacAlMpQueryInformation(fp(), c.oid, b, c.length, &written, &needed);
  } else if (c.kind == Kind::Set) {
    status = mmacAlMpSetInformation(fp(), c.oid, b, c.length, &written, &needed);
  } else {
    status = mmacAlMpMethodInformationWithPort(fp(), c.oid, b, c.length, &written, &needed, c.length, &read, 0);
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(needed, c.needed);
  // The byte count, the returned value and the stored ordinal have a meaning only after success,
  // so refused rows end here.
  if (status != NDIS_STATUS_SUCCESS) return;
  EXPECT_EQ(written, 4u);
  if (c.kind == Kind::Query) {
    ULONG v = 0;
    std::memcpy(&v, buffer.data(), 4);
    EXPECT_EQ(v, c.value);
  } else if (c.ordinal) {
    EXPECT_EQ(Ordinal(c.ordinal), c.stored);
  }
}

constexpr NDIS_STATUS kMore = NDIS_STATUS_BUFFER_OVERFLOW;
constexpr NDIS_STATUS kShort = NDIS_STATUS_INVALID_LENGTH;
constexpr NDIS_STATUS kBad = NDIS_STATUS_INVALID_DATA;
constexpr ULONG kFrag = OID_DOT11_FRAGMENTATION_THRESHOLD;

// Short buffers report 4 bytes needed, but a query or method returns an overflow and a set an
// invalid length. The length is checked first: a 2-byte method asks for more, a 4-byte one is
// refused. Fragmentation accepts 256 to 2346 and stores 42 less, so 2346 becomes 2304 and 256
// becomes 214. The RTS threshold is stored as given.
INSTANTIATE_TEST_SUITE_P(
    Table, MtxOidTest,
    ::testing::Values(
        OidCase{"FragDefault", kFrag, Kind::Query, 4, 2346, 0, 4},
        OidCase{"FragNoBuffer", kFrag, Kind::Query, 0, 0, kMore, 4},
        OidCase{"FragShortQuery", kFrag, Kind::Query, 3, 0, kMore, 4},
        OidCase{"FragShortSet", kFrag, Kind::Set, 3, 500, kShort, 4},
        OidCase{"Frag255", kFrag, Kind::Set, 4, 255, kBad, 0xFFFF},
        OidCase{"Frag2347", kFrag, Kind::Set, 4, 2347, kBad, 0xFFFF},
        OidCase{"Frag2346", kFrag, Kind::Set, 4, 2346, 0, 4, MIB_FRAGMENTATION_THRESHOLD, 2304},
        OidCase{"Frag256", kFrag, Kind::Set, 4, 256, 0, 4, MIB_FRAGMENTATION_THRESHOLD, 214},
        OidCase{"FragMethod", kFrag, Kind::Method, 4, 0, STATUS_UNSUCCESSFUL, 0xFFFF},
        OidCase{"FragShortMethod", kFrag, Kind::Method, 2, 0, kMore, 4},
        OidCase{"RtsDefault", OID_DOT11_RTS_THRESHOLD, Kind::Query, 4, 1600, 0, 4},
        OidCase{"RtsSet", OID_DOT11_RTS_THRESHOLD, Kind::Set, 4, 2347, 0, 4, MIB_RTS_THRESHOLD, 2347},
        OidCase{"MpduMax", OID_DOT11_MPDU_MAX_LENGTH, Kind::Query, 4, 2346, 0, 4},
        OidCase{"MpduMaxSet", OID_DOT11_MPDU_MAX_LENGTH, Kind::Set, 4, 100, STATUS_UNSUCCESSFUL, 0xFFFF},
        OidCase{"AutoConfigSet", OID_DOT11_AUTO_CONFIG_ENABLED, Kind::Set, 4, 3, 0, 4, MIB_AUTO_CONFIG_ENABLED, 3},
        OidCase{"AutoConfigMethod", OID_DOT11_AUTO_CONFIG_ENABLED, Kind::Method, 4, 0, STATUS_UNSUCCESSFUL,
                0xFFFF}),
    [](const ::testing::TestParamInfo<OidCase>& info) { return info.param.name; });

TEST_F(MtxStateTest, PnpSetPowerSetsTheLowPowerFlag) {
  Start();
  ULONG written = 0, needed = 0;
  // NDIS numbers its power states from 1 for D0, so 4 is D3. Entering D3 sets the flag and D0
  // clears it, while D1 leaves it as it was.
  ULONG state = 4;
  EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &state, 3, &written, &needed), kShort);
  EXPECT_EQ(needed, 4u);
  // A set that is too short must be refused before it has any effect, so the flag is checked as
  // well as the status.
  EXPECT_EQ(tx()->lowPower, 0u);
  ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &state, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tx()->lowPower, 1u);
  state = 2;  // D1: no change
  ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &state, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tx()->lowPower, 1u);
  state = 1;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &state, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tx()->lowPower, 0u);
}

TEST_F(MtxStateTest, SecondMaxLengthEventIsRefused) {
  Start();
  ULONG value = 0, written = 0, needed = 0;
  // The request is well formed, with the full 4 bytes, so the refusal cannot come from the length.
  // The same OID is answered when it goes through the normal query entry, as the table above
  // shows.
  OidEventRequest r{OID_DOT11_MPDU_MAX_LENGTH, &value, 4, 0, &written, nullptr, &needed, kOidKindPublicQuery, 0, 0};
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_MPDU_MAX_LENGTH_2, 1, &r, sizeof(r)), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace mtxtest
