// Loop-back through the simulated adapter: every command gets its reply and every fragment
// its transmit response, on every family and queue kind, reclaimed in order; flush; and
// the queue's defences against what the device sends back.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/tests/nic_fixture.h"
#include "win_driver/hardware/txq_internal.h"

namespace nictest {
namespace {

constexpr UCHAR kFifosCalvex[9] = {0, 1, 2, 3, 0, 4, 2, 5, 4};
constexpr USHORT kAggQueue = 10;

struct SharedBuffer {
  SharedBuffer(NDIS_HANDLE adapter, ULONG length) : adapter_(adapter), length_(length) {
    NdisMAllocateSharedMemory(adapter, length, FALSE, &va, &pa);
  }
  ~SharedBuffer() { NdisMFreeSharedMemory(adapter_, length_, FALSE, va, pa); }
  NDIS_HANDLE adapter_;
  ULONG length_;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
};

// A fragment with its packet, kept alive until the test ends.
struct Fragment {
  MmacFragDesc f{};
  MacPacket packet{};
  MacPacketSgRecord sg{};
  std::vector<UCHAR> payload;
  std::vector<uint8_t> sg_storage;
  std::unique_ptr<platform::ndis::TestNbl> nbl;
};

class LoopbackTest : public NicTest {
 protected:
  void Up(Family family) {
    ASSERT_EQ(Create(family), STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  }

  // The data queues as the transmit service sets them up after a bring-up.
  void ConfigureDataQueues(Family family) {
    if (sim::device::IsBrisel(family)) return;
    const bool calvex = sim::device::IsCalvex(family);
    const int n = calvex ? 9 : 4;
    const int order_tolvar[4] = {1, 0, 2, 3};
    for (int i = 0; i < n; i++) {
      const USHORT q = static_cast<USHORT>(calvex ? i : order_tolvar[i]);
      TxQueueConfig c{};
      c.startPosition = 0;
      c.window = 64;
      c.frameLimit = 64;
      c.fifo = calvex ? kFifosCalvex[q] : static_cast<UCHAR>(q);
      c.schedulerMode = calvex ? 1 : 0;
      c.active = 1;
      ASSERT_EQ(alonQueueConfig(alon_, q, &c), STATUS_SUCCESS);
    }
  }

  void ConfigureAggregationQueue() {
    TxQueueConfig c{};
    c.startPosition = 0;
    c.window = 64;
    c.frameLimit = 64;
    c.stationTid = (1 << 4) | 5;
    c.fifo = 1;
    c.schedulerMode = 1;
    c.active = 1;
    c.aggregation = 1;
    ASSERT_EQ(alonQueueConfig(alon_, kAggQueue, &c), STATUS_SUCCESS);
  }

  // A copied fragment from one internal buffer.
  Fragment* NewFragment(USHORT payload_len, bool update_now) {
    auto fr = std::make_unique<Fragment>();
    fr->f.commandLength = 56 + 24;
    for (int i = 0; i < fr->f.commandLength; i++) fr->f.command[i] = static_cast<UCHAR>(i);
    fr->payload.assign(payload_len, 0xA5);
    fr->packet.kind = kMacPacketKindControlFrame;
    fr->packet.frameCarrier = fr->payload.data();
    fr->packet.carrierLength = payload_len;
    fr->f.packet = &fr->packet;
    fr->f.payloadLength = payload_len;
    fr->f.byteCount = static_cast<USHORT>(payload_len + 24);
    fr->f.mode = 1;
    fr->f.sessionMark = update_now ? 1 : 0;
    fragments_.push_back(std::move(fr));
    return fragments_.back().get();
  }

  // A NET_BUFFER_LIST of `elements` pieces of `each` bytes (piece i holds the byte i + 1)
  // with its scatter-gather list over one shared block of the same bytes.
  Fragment* NewMappedFragment(ULONG elements, ULONG each, USHORT trailer) {
    auto& block = blocks_.emplace_back(std::make_unique<SharedBuffer>(adapter_.handle(), elements * each));
    Fragment* fr = NewFragment(0, true);
    fr->f.mode = 0;
    std::vector<std::vector<uint8_t>> pieces;
    for (ULONG i = 0; i < elements; i++) pieces.emplace_back(each, static_cast<uint8_t>(i + 1));
    fr->nbl = std::make_unique<platform::ndis::TestNbl>(pieces);
    fr->packet.kind = kMacPacketKindNdis;
    fr->packet.frameCarrier = fr->nbl->nbl();
    fr->packet.carrierLength = 0;
    fr->sg_storage.assign(sizeof(SCATTER_GATHER_LIST) + elements * sizeof(SCATTER_GATHER_ELEMENT), 0);
    auto* sg = reinterpret_cast<SCATTER_GATHER_LIST*>(fr->sg_storage.data());
    sg->NumberOfElements = elements;
    for (ULONG i = 0; i < elements; i++) {
      sg->Elements[i].Address.QuadPart = block->pa.QuadPart + i * each;
      sg->Elements[i].Length = each;
      std::memset(static_cast<UCHAR*>(block->va) + i * each, static_cast<int>(i + 1), each);
    }
    fr->sg.list = sg;
    fr->packet.sgRecord = &fr->sg;
    fr->f.payloadLength = static_cast<USHORT>(elements * each);
    fr->f.swTrailerLength = trailer;
    return fr;
  }

  NTSTATUS Send(USHORT q, Fragment* fr, PVOID context) {
    return alonSendFragment(alon_, q, &fr->f, context, RecordCompletion);
  }

  void TearDown() override {
    Destroy();
    fragments_.clear();
    blocks_.clear();
    NicTest::TearDown();
  }

  std::vector<std::unique_ptr<Fragment>> fragments_;
  std::vector<std::unique_ptr<SharedBuffer>> blocks_;
};

class LoopbackFamilyTest : public LoopbackTest {};

TEST_P(LoopbackFamilyTest, CommandsAreAnsweredAndReclaimedInOrder) {
  Up(GetParam());
  const ULONG q = CommandQueue();
  std::vector<HostCommand> cmds(70);
  std::vector<UCHAR> payload(16, 0x11);
  int sent = 0;
  for (size_t i = 0; i < cmds.size(); i++) {
    cmds[i] = {static_cast<UCHAR>(0x9C + (i % 3)), 16, payload.data(), reinterpret_cast<PVOID>(i + 1), nullptr};
    NTSTATUS s = alonSendCommand(alon_, &cmds[i], reinterpret_cast<PVOID>(i), RecordCompletion);
    if (s != STATUS_SUCCESS) {
      EXPECT_GE(i, 62u);  // at most 62 outstanding
      Run(1000);
      s = alonSendCommand(alon_, &cmds[i], reinterpret_cast<PVOID>(i), RecordCompletion);
    }
    ASSERT_EQ(s, STATUS_SUCCESS) << i;
    sent++;
  }
  Run(2000);
  ASSERT_EQ(Completions().size(), cmds.size());
  for (size_t i = 0; i < cmds.size(); i++) {
    EXPECT_EQ(Completions()[i].context, reinterpret_cast<PVOID>(i));
    EXPECT_EQ(Completions()[i].id, cmds[i].commandId);
    EXPECT_EQ(Completions()[i].first, reinterpret_cast<PVOID>(i + 1));
    EXPECT_EQ(Completions()[i].queue, q);
  }
  EXPECT_EQ(Queue(q)->ring->count, 0u);
  EXPECT_EQ(nic().dma.violations(), 0u);
  EXPECT_EQ(nic().dma.Commands().size(), cmds.size());
}

TEST_P(LoopbackFamilyTest, FragmentsOnEveryDataQueueGetTheirResponses) {
  const Family family = GetParam();
  Up(family);
  ConfigureDataQueues(family);
  const int queues = sim::device::IsBrisel(family) ? 4 : sim::device::IsCalvex(family) ? 9 : 4;
  int expected = 0;
  for (int q = 0; q < queues; q++) {
    if (static_cast<ULONG>(q) == CommandQueue()) continue;
    for (int i = 0; i < 5; i++) {
      Fragment* fr = NewFragment(static_cast<USHORT>(100 + i), i == 4);
      ASSERT_EQ(Send(static_cast<USHORT>(q), fr, reinterpret_cast<PVOID>(fragments_.size())), STATUS_SUCCESS);
      expected++;
    }
  }
  Run(2000);
  ASSERT_EQ(Completions().size(), static_cast<size_t>(expected));
  // Per queue, completions come in the order of sending.
  for (int q = 0; q < queues; q++) {
    std::vector<PVOID> seen;
    for (auto& c : Completions())
      if (c.queue == q) seen.push_back(c.context);
    for (size_t i = 1; i < seen.size(); i++) EXPECT_LT(seen[i - 1], seen[i]) << "queue " << q;
    if (static_cast<ULONG>(q) != CommandQueue()) {
      EXPECT_EQ(Queue(q)->ring->count, 0u);
    }
  }
  for (auto& c : Completions()) {
    EXPECT_EQ(c.id, kTxCommandIdFragment);
    // The fragment comes back as the record's first pointer.
    EXPECT_EQ(c.first, &fragments_[reinterpret_cast<uintptr_t>(c.context) - 1]->f);
  }
  // The device saw each frame whole: the command and the payload.
  for (auto& f : nic().dma.Frames()) {
    ASSERT_GE(f.command.size(), 80u);
    EXPECT_EQ(f.command[10], 10);
    const size_t payload = f.payload.size() + (f.command.size() - 80);
    EXPECT_GE(payload, 100u);
  }
  EXPECT_EQ(nic().dma.violations(), 0u);
}

TEST_P(LoopbackFamilyTest, FlushCompletesEverythingAsRefused) {
  Up(GetParam());
  nic().dma.Hold(true);
  const USHORT q = 1;
  for (int i = 0; i < 3; i++) ASSERT_EQ(Send(q, NewFragment(60, true), reinterpret_cast<PVOID>(i + 1)), STATUS_SUCCESS);
  HostCommand cmd{0x9C, 4, fragments_[0]->payload.data(), nullptr, nullptr};
  ASSERT_EQ(alonSendCommand(alon_, &cmd, reinterpret_cast<PVOID>(9), RecordCompletion), STATUS_SUCCESS);
  ASSERT_EQ(alonQueueFlush(alon_, q), STATUS_SUCCESS);
  ASSERT_EQ(alonQueueFlush(alon_, static_cast<USHORT>(CommandQueue())), STATUS_SUCCESS);
  ASSERT_EQ(Completions().size(), 4u);
  for (auto& c : Completions()) EXPECT_EQ(c.flags & kReplyFlagRefused, kReplyFlagRefused);
  EXPECT_EQ(Queue(q)->ring->count, 0u);
  EXPECT_EQ(Queue(q)->ring->readIndex, Queue(q)->ring->writeIndex);
  UCHAR status[2];
  ASSERT_EQ(alonQueueStatus(alon_, q, status), STATUS_SUCCESS);
  EXPECT_EQ(status[1], 0);
  EXPECT_EQ(status[0], (1u << alon_->mib.TfdQueueSize) - 2);
}

// Entries flushed before the device read them are never read: the buffers their senders
// give back after the flush stay untouched, and what is sent afterwards is served.
TEST_P(LoopbackFamilyTest, FlushedEntriesAreNeverReadByTheDevice) {
  const Family family = GetParam();
  if (sim::device::IsBrisel(family)) GTEST_SKIP() << "no device read position on Brisel";
  Up(family);
  ConfigureDataQueues(family);
  const USHORT q = 1;
  nic().dma.HoldData(true);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(Send(q, NewMappedFragment(2, 64, 0), reinterpret_cast<PVOID>(i + 1)), STATUS_SUCCESS);
  ASSERT_EQ(alonQueueFlush(alon_, q), STATUS_SUCCESS);
  ASSERT_EQ(Completions().size(), 3u);
  blocks_.clear();
  EXPECT_EQ(nic().dma.ReadPosition(q), Queue(q)->ring->writeIndex);
  nic().dma.HoldData(false);
  ASSERT_EQ(Send(q, NewFragment(100, true), reinterpret_cast<PVOID>(4)), STATUS_SUCCESS);
  Run(2000);
  for (const auto& b : dev().breaches()) EXPECT_NE(b.rule, sim::device::SimAdapter::Rule::kDma) << b.where;
  const auto frames = nic().dma.Frames();
  ASSERT_EQ(frames.size(), 1u) << "only the frame sent after the flush";
  EXPECT_EQ(frames[0].position, 3u);
  ASSERT_EQ(Completions().size(), 4u);
  EXPECT_EQ(Completions()[3].context, reinterpret_cast<PVOID>(4));
  EXPECT_EQ(Completions()[3].flags & kReplyFlagRefused, 0);
  EXPECT_EQ(Queue(q)->ring->count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackFamilyTest, ::testing::ValuesIn(kAllFamilies),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

// The largest command a family takes reaches the device whole: 4,092 bytes behind the
// header on Brisel's 32-bit entry lengths, 4,091 where the entry length has 12 bits.
TEST_P(LoopbackFamilyTest, TheLargestCommandArrivesWhole) {
  const Family family = GetParam();
  Up(family);
  const ULONG largest = family == Family::Brisel ? 4092 : 4091;
  std::vector<UCHAR> big(largest + 1);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<UCHAR>(i * 7);
  HostCommand cmd{0x9C, static_cast<USHORT>(largest + 1), big.data(), nullptr, nullptr};
  EXPECT_EQ(alonSendCommand(alon_, &cmd, nullptr, nullptr), NDIS_STATUS_INVALID_DATA);
  cmd.length = static_cast<USHORT>(largest);
  ASSERT_EQ(alonSendCommand(alon_, &cmd, nullptr, nullptr), STATUS_SUCCESS);
  Run(2000);
  const auto commands = nic().dma.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].payload, std::vector<uint8_t>(big.begin(), big.begin() + largest));
}

TEST_P(LoopbackFamilyTest, BlockAckQueueIsAnsweredBySlotAndStartSequence) {
  const Family family = GetParam();
  if (sim::device::IsBrisel(family)) GTEST_SKIP() << "no block-ack queues on Brisel";
  Up(family);
  ConfigureAggregationQueue();
  TxQueue* q = Queue(kAggQueue);
  EXPECT_TRUE(q->flags & kTxqFlagAggregation);
  for (int i = 0; i < 6; i++) ASSERT_EQ(Send(kAggQueue, NewFragment(200, i == 5), nullptr), STATUS_SUCCESS);
  Run(2000);
  ASSERT_EQ(Completions().size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    auto* f = static_cast<MmacFragDesc*>(Completions()[i].first);
    EXPECT_EQ(f, &fragments_[i]->f);
    EXPECT_EQ(f->indexInAggregate, i);
    EXPECT_EQ(f->aggregateTag >> 8, kAggQueue);
  }
  EXPECT_EQ(q->ring->count, 0u);
  EXPECT_EQ(q->ring->readIndex, 6u);
  // Byte-count entries were written for the scheduler and reset on reclaim (Calvex).
  if (sim::device::IsCalvex(family)) {
    EXPECT_EQ(q->byteCountTable[2] & 0xFFF, 1u);
  }
}

// ---- Defences against what the device sends back ----

class QueueDefenceTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    adapter_.config().SetInt("TfdQueueSize", 5);  // 32 slots
    Up(Family::CalvexA);
    ConfigureAggregationQueue();
    nic().dma.Hold(true);
    for (int i = 0; i < 4; i++) ASSERT_EQ(Send(kAggQueue, NewFragment(64, true), nullptr), STATUS_SUCCESS);
    q_ = Queue(kAggQueue);
    ASSERT_EQ(q_->ring->count, 4u);
  }
  // A transmit response on the block-ack queue as the device would write it.
  void Respond(UCHAR count, std::vector<std::pair<UCHAR, UCHAR>> status, UCHAR ssn, UCHAR slot = 0) {
    sim::device::RxPacket p;
    p.id = kTxCommandIdFragment;
    p.sequence = static_cast<uint16_t>((kAggQueue << 8) | slot);
    p.body.assign(32 + 4 * status.size() + 4, 0);
    p.body[0] = count;
    for (size_t j = 0; j < status.size(); j++) {
      p.body[32 + 4 * j] = status[j].first;
      p.body[32 + 4 * j + 2] = status[j].second;
    }
    p.body[32 + 4 * status.size()] = ssn;
    nic().dma.InjectPacket(p);
    Run(500);
  }
  TxQueue* q_ = nullptr;
};

TEST_F(QueueDefenceTest, FrameCountBeyondTheWindowOrTheResponseIsRefused) {
  Respond(200, {{1, 0}}, 1);  // claims 200 frames, carries one
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(q_->ring->count, 4u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvTfdQueueSendCompleteEx"));
}

TEST_F(QueueDefenceTest, SlotOutsideTheWindowIsSkipped) {
  Respond(2, {{1, 0}, {1, 40}}, 1);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].first, &fragments_[0]->f);
}

TEST_F(QueueDefenceTest, StartSequenceOutsideTheOutstandingEntriesReclaimsNothing) {
  Respond(1, {{1, 0}}, 200, 0);  // 200 is not within read 0 .. read + 4
  EXPECT_EQ(Completions().size(), 1u);
  EXPECT_EQ(q_->ring->count, 4u);
  Respond(2, {{1, 1}, {0x04, 2}}, 3);  // the second frame's status has bit 0x04: skipped
  EXPECT_EQ(Completions().size(), 2u);
  EXPECT_EQ(q_->ring->count, 1u);
  EXPECT_EQ(q_->ring->readIndex, 3u);
}

TEST_F(QueueDefenceTest, SkippedStatusKeepsTheIndexesOfTheOthers) {
  Respond(3, {{1, 0}, {0x04, 1}, {1, 2}}, 3);
  ASSERT_EQ(Completions().size(), 2u);
  EXPECT_EQ(Completions()[0].first, &fragments_[0]->f);
  EXPECT_EQ(Completions()[1].first, &fragments_[2]->f);
  EXPECT_EQ(fragments_[0]->f.indexInAggregate, 0);
  EXPECT_EQ(fragments_[2]->f.indexInAggregate, 2);
  EXPECT_EQ(fragments_[2]->f.aggregateTag, (kAggQueue << 8) | 1);
  EXPECT_EQ(q_->ring->count, 1u);
}

TEST_F(QueueDefenceTest, StatusNamingAnotherCommandDropsTheWholeResponse) {
  Respond(2, {{1, 0}, {1, 20}}, 2);  // slot 20 never held a transmit command
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(q_->ring->count, 4u);
  EXPECT_EQ(q_->ring->readIndex, 0u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvTfdQueueSendCompleteEx"));
}

TEST_F(QueueDefenceTest, StartSequenceReportReclaimsOnlyOutstandingEntries) {
  auto report = [&](UCHAR ssn) {
    sim::device::RxPacket p;
    p.id = 0xC5;
    p.sequence = 0x8000;
    p.body.assign(24, 0);
    p.body[20] = kAggQueue;  // header-relative byte 24: the queue
    p.body[22] = ssn;        // header-relative byte 26: the start sequence
    nic().dma.InjectPacket(p);
    Run(500);
  };
  report(9);  // beyond the four outstanding entries
  EXPECT_EQ(q_->ring->count, 4u);
  report(2);
  EXPECT_EQ(q_->ring->count, 2u);
  EXPECT_EQ(q_->ring->readIndex, 2u);
  EXPECT_TRUE(Completions().empty());  // reclaimed without callbacks
}

TEST_F(QueueDefenceTest, LateOrDuplicateResponsesCompleteNothingTwice) {
  Respond(2, {{1, 0}, {1, 1}}, 200);  // the start sequence is refused: the ring keeps all four
  ASSERT_EQ(Completions().size(), 2u);
  Respond(2, {{1, 0}, {1, 1}}, 200);  // the same block-ack again
  EXPECT_EQ(Completions().size(), 2u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvTfdQueueSendCompleteEx"));
  ASSERT_EQ(alonQueueFlush(alon_, kAggQueue), STATUS_SUCCESS);
  ASSERT_EQ(Completions().size(), 4u) << "the flush completes only the two never answered";
  for (size_t i = 2; i < 4; i++) {
    EXPECT_EQ(Completions()[i].first, &fragments_[i]->f);
    EXPECT_EQ(Completions()[i].flags, kReplyFlagRefused);
  }
  ASSERT_EQ(Send(kAggQueue, NewFragment(64, true), nullptr), STATUS_SUCCESS);  // slot 4
  Respond(3, {{1, 1}, {1, 2}, {1, 3}}, 200);  // late: names only flushed or answered slots
  EXPECT_EQ(Completions().size(), 4u);
  EXPECT_EQ(q_->ring->count, 1u);
  EXPECT_NE(q_->records[4].callback, nullptr);
}

// ---- Completions with the pool exhausted ----

TEST_F(LoopbackTest, AggregatedAndFlushCompletionsNeedNoMemory) {
  Up(Family::CalvexA);
  ConfigureAggregationQueue();
  for (int i = 0; i < 9; i++) NewFragment(200, i == 5 || i == 8);
  platform::PoolFailAllocations(UINT64_MAX);
  for (int i = 0; i < 6; i++) ASSERT_EQ(Send(kAggQueue, fragments_[i].get(), nullptr), STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(Completions().size(), 6u) << "every transmit response delivered";
  nic().dma.Hold(true);
  for (int i = 6; i < 9; i++) ASSERT_EQ(Send(kAggQueue, fragments_[i].get(), nullptr), STATUS_SUCCESS);
  ASSERT_EQ(alonQueueFlush(alon_, kAggQueue), STATUS_SUCCESS);
  platform::PoolClearFaults();
  ASSERT_EQ(Completions().size(), 9u) << "every flushed entry delivered";
  for (size_t i = 6; i < 9; i++) {
    EXPECT_EQ(Completions()[i].flags & kReplyFlagRefused, kReplyFlagRefused);
    EXPECT_EQ(Completions()[i].length, 4u) << "a flushed entry's reply is its header alone";
    EXPECT_EQ(Completions()[i].first, &fragments_[i]->f);
  }
  EXPECT_EQ(Queue(kAggQueue)->ring->count, 0u);
}

namespace {
TxQueue* g_flushFrom = nullptr;
// A callback that flushes its own queue the first time it runs (a sender that gives up on
// the rest when one frame is answered): the flush runs while the aggregated completion
// still delivers from the queue's scratch array.
NDIS_STATUS FlushOnFirst(PVOID context, const TxReply* reply, PVOID* pair) {
  NicTest::RecordCompletion(context, reply, pair);
  if (TxQueue* q = g_flushFrom) {
    g_flushFrom = nullptr;
    EXPECT_EQ(tfdQueueFlush(q), STATUS_SUCCESS);
  }
  return NDIS_STATUS_SUCCESS;
}
}  // namespace

TEST_F(QueueDefenceTest, FlushFromACompletionCallbackDeliversEveryEntryWithoutMemory) {
  // Four outstanding from the fixture and 16 more: the flush needs several batches.
  for (int i = 0; i < 16; i++) ASSERT_EQ(Send(kAggQueue, NewFragment(64, true), nullptr), STATUS_SUCCESS);
  q_->records[0].callback = FlushOnFirst;
  g_flushFrom = q_;
  platform::PoolFailAllocations(UINT64_MAX);
  Respond(1, {{1, 0}}, 1, 0);
  platform::PoolClearFaults();
  ASSERT_EQ(Completions().size(), 20u);
  EXPECT_EQ(Completions()[0].first, &fragments_[0]->f);
  EXPECT_EQ(Completions()[0].flags & kReplyFlagRefused, 0);
  for (size_t i = 1; i < 20; i++) {
    EXPECT_EQ(Completions()[i].first, &fragments_[i]->f) << i;
    EXPECT_EQ(Completions()[i].flags & kReplyFlagRefused, kReplyFlagRefused) << i;
  }
  EXPECT_EQ(q_->ring->count, 0u);
  EXPECT_EQ(q_->scratchBusy, 0);
}

namespace {
// A transmit response on queue kAggQueue of a CalvexA as the receive ring holds it: its
// header, the frame count, a status per slot and the start sequence after them.
std::vector<UCHAR> BlockAck(const std::vector<UCHAR>& slots, UCHAR ssn) {
  std::vector<UCHAR> reply(4 + 32 + 4 * slots.size() + 4, 0);
  reply[0] = kTxCommandIdFragment;
  reply[3] = kAggQueue;
  reply[4] = static_cast<UCHAR>(slots.size());
  for (size_t j = 0; j < slots.size(); j++) {
    reply[0x24 + 4 * j] = 1;
    reply[0x24 + 4 * j + 2] = slots[j];
  }
  reply[0x24 + 4 * slots.size()] = ssn;
  return reply;
}

TxQueue* g_respondFrom = nullptr;
std::vector<UCHAR> g_nested;
// A callback that completes a second response on its own queue (receive processing
// entered again from a completion): that one finds the queue's scratch array in use.
NDIS_STATUS RespondOnFirst(PVOID context, const TxReply* reply, PVOID* pair) {
  NicTest::RecordCompletion(context, reply, pair);
  if (TxQueue* q = g_respondFrom) {
    g_respondFrom = nullptr;
    EXPECT_EQ(tfdQueueSendComplete(q, g_nested.data(), static_cast<ULONG>(g_nested.size()), nullptr), STATUS_SUCCESS);
  }
  return NDIS_STATUS_SUCCESS;
}

TxQueue* g_resubmitTo = nullptr;
int g_resubmits = 0;
// Sends a refused frame again (at most g_resubmits times).
NDIS_STATUS ResubmitRefused(PVOID context, const TxReply* reply, PVOID* pair) {
  NicTest::RecordCompletion(context, reply, pair);
  if (reply->refused && g_resubmits > 0 && g_resubmitTo) {
    g_resubmits--;
    EXPECT_EQ(tfdQueueSendFragment(g_resubmitTo, static_cast<MmacFragDesc*>(pair[0]), context, ResubmitRefused),
              STATUS_SUCCESS);
  }
  return NDIS_STATUS_SUCCESS;
}
}  // namespace

TEST_F(QueueDefenceTest, AggregatedResponseWithTheScratchArrayBusyIsDeliveredWithoutMemory) {
  // Twenty outstanding; the nested response names slots 1-19: three batches.
  for (int i = 0; i < 16; i++) ASSERT_EQ(Send(kAggQueue, NewFragment(64, true), nullptr), STATUS_SUCCESS);
  std::vector<UCHAR> slots;
  for (UCHAR s = 1; s < 20; s++) slots.push_back(s);
  g_nested = BlockAck(slots, 20);
  q_->records[0].callback = RespondOnFirst;
  g_respondFrom = q_;
  platform::PoolFailAllocations(UINT64_MAX);
  Respond(1, {{1, 0}}, 1, 0);
  platform::PoolClearFaults();
  ASSERT_EQ(Completions().size(), 20u);
  for (size_t i = 0; i < 20; i++) {
    EXPECT_EQ(Completions()[i].first, &fragments_[i]->f) << i;
    EXPECT_EQ(Completions()[i].flags, 0) << i;
  }
  EXPECT_EQ(fragments_[19]->f.indexInAggregate, 18);
  EXPECT_EQ(q_->ring->count, 0u);
  EXPECT_EQ(q_->ring->readIndex, 20u);
  EXPECT_EQ(q_->scratchBusy, 0);
  for (ULONG s = 0; s < 20; s++) EXPECT_EQ(q_->records[s].header & kTxRecordTaken, 0u) << s;
}

TEST_F(QueueDefenceTest, FlushEndsAtTheWritePositionItFound) {
  // The flush runs from a completion callback (the scratch array in use: batches), and
  // every refused frame is sent again from its callback.
  for (int i = 0; i < 16; i++) ASSERT_EQ(Send(kAggQueue, NewFragment(64, true), nullptr), STATUS_SUCCESS);
  for (ULONG s = 1; s < 20; s++) q_->records[s].callback = ResubmitRefused;
  q_->records[0].callback = FlushOnFirst;
  g_flushFrom = q_;
  g_resubmitTo = q_;
  g_resubmits = 100;
  Respond(1, {{1, 0}}, 1, 0);
  g_resubmitTo = nullptr;
  ASSERT_EQ(Completions().size(), 20u) << "the entries outstanding when the flush began, once each";
  for (size_t i = 1; i < 20; i++) EXPECT_EQ(Completions()[i].first, &fragments_[i]->f) << i;
  EXPECT_EQ(g_resubmits, 100 - 19);
  EXPECT_EQ(q_->ring->count, 19u) << "the frames sent again stay queued";
}

TEST_F(LoopbackTest, PayloadBeyondItsBufferIsRefusedBeforeItIsRead) {
  Up(Family::Tolvar);
  TxQueue* q = Queue(1);
  // An internal buffer shorter than offset + length.
  Fragment* fr = NewFragment(64, true);
  fr->f.payloadOffset = 8;
  EXPECT_EQ(Send(1, fr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(q->ring->count, 0u);
  // A NET_BUFFER whose current offset lies beyond its first MDL.
  Fragment* mapped = NewMappedFragment(2, 16, 0);
  mapped->f.mode = 1;
  NET_BUFFER_LIST_FIRST_NB(static_cast<PNET_BUFFER_LIST>(mapped->packet.frameCarrier))->CurrentMdlOffset = 40;
  EXPECT_EQ(Send(1, mapped, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(q->ring->count, 0u);
  // Within it, the copy starts at the offset.
  NET_BUFFER_LIST_FIRST_NB(static_cast<PNET_BUFFER_LIST>(mapped->packet.frameCarrier))->CurrentMdlOffset = 8;
  mapped->f.payloadLength = 24;
  EXPECT_EQ(Send(1, mapped, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(q->ring->count, 1u);
  // A payload past the NET_BUFFER's data, or data that the MDLs end before, would go out
  // short of its command's length.
  Fragment* past = NewMappedFragment(2, 16, 0);
  past->f.mode = 1;
  past->f.payloadOffset = 20;
  past->f.payloadLength = 16;
  EXPECT_EQ(Send(1, past, nullptr), STATUS_UNSUCCESSFUL);
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(static_cast<PNET_BUFFER_LIST>(past->packet.frameCarrier));
  nb->DataLength = 64;
  EXPECT_EQ(Send(1, past, nullptr), STATUS_UNSUCCESSFUL);
  // The same for a mapped payload that its scatter-gather list ends before.
  Fragment* longer = NewMappedFragment(2, 16, 0);
  longer->f.payloadLength = 40;
  EXPECT_EQ(Send(1, longer, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(q->ring->count, 1u);
}

TEST_F(LoopbackTest, PolledFragmentWithoutResponseWaitsNoLongerThanItsLimit) {
  Up(Family::Tolvar);
  ASSERT_EQ(alonSetMode(alon_, 1, nullptr), STATUS_SUCCESS);
  nic().dma.Hold(true);
  Fragment* fr = NewFragment(60, true);
  sched::SetCurrentIrql(DISPATCH_LEVEL);
  const sched::Ticks start = sched::Now();
  EXPECT_EQ(Send(1, fr, reinterpret_cast<PVOID>(7)), STATUS_SUCCESS);
  const sched::Ticks waited = sched::Now() - start;
  sched::SetCurrentIrql(PASSIVE_LEVEL);
  // 20 ms and the last poll's 10 us, where one uncut wait alone was 5 s.
  EXPECT_GT(waited, 20 * sched::kTicksPerMs);
  EXPECT_LT(waited, 20 * sched::kTicksPerMs + sched::kTicksPerMs / 10);
  ASSERT_EQ(Completions().size(), 1u) << "the fragment was flushed";
  EXPECT_EQ(Completions()[0].context, reinterpret_cast<PVOID>(7));
  EXPECT_EQ(Completions()[0].flags & kReplyFlagRefused, kReplyFlagRefused);
  EXPECT_EQ(Queue(1)->ring->count, 0u);
  nic().dma.Hold(false);
  ASSERT_EQ(alonSetMode(alon_, 0, nullptr), STATUS_SUCCESS);
}

TEST_F(LoopbackTest, OversizedCommandOrFragmentIsRefused) {
  Up(Family::Tolvar);
  std::vector<UCHAR> big(4093, 1);
  HostCommand cmd{0x9C, 4093, big.data(), nullptr, nullptr};
  EXPECT_EQ(alonSendCommand(alon_, &cmd, nullptr, nullptr), NDIS_STATUS_INVALID_DATA);
  // With its 4-byte header a 4,092-byte payload is 4,096, which the 12-bit entry length
  // would carry as 0.
  cmd.length = 4092;
  EXPECT_EQ(alonSendCommand(alon_, &cmd, nullptr, nullptr), NDIS_STATUS_INVALID_DATA);
  cmd.length = 4091;
  EXPECT_EQ(alonSendCommand(alon_, &cmd, nullptr, nullptr), STATUS_SUCCESS);
  Fragment* fr = NewFragment(4096 - 4 - 80 + 1, true);
  EXPECT_EQ(Send(1, fr, nullptr), NDIS_STATUS_INVALID_DATA);
  fr->f.payloadLength = 4096 - 4 - 80;
  EXPECT_EQ(Send(1, fr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Queue(1)->ring->count + Queue(1)->ring->readIndex, 1u);
}

// A lost reply: the next reply names its own slot, the entry before it completes as
// refused and the queue moves on; a reply naming no outstanding entry of its id is dropped.
TEST_F(LoopbackTest, LostCommandReplyIsRefusedByTheNextReply) {
  Up(Family::CalvexB);
  const USHORT q = static_cast<USHORT>(CommandQueue());
  nic().dma.DropReplies(q, 1);
  UCHAR four[4] = {};
  HostCommand a{0x98, 4, four, nullptr, nullptr}, b{0x9C, 4, four, nullptr, nullptr};
  ASSERT_EQ(alonSendCommand(alon_, &a, reinterpret_cast<PVOID>(1), RecordCompletion), STATUS_SUCCESS);
  ASSERT_EQ(alonSendCommand(alon_, &b, reinterpret_cast<PVOID>(2), RecordCompletion), STATUS_SUCCESS);
  Run(1000);
  ASSERT_EQ(Completions().size(), 2u);
  EXPECT_EQ(Completions()[0].context, reinterpret_cast<PVOID>(1));
  EXPECT_EQ(Completions()[0].flags, kReplyFlagRefused);
  EXPECT_EQ(Completions()[0].length, 4u);
  EXPECT_EQ(Completions()[1].context, reinterpret_cast<PVOID>(2));
  EXPECT_EQ(Completions()[1].flags, 0);
  EXPECT_EQ(Queue(q)->ring->count, 0u);

  // Held by the device: two outstanding, replies made up here.
  nic().dma.Hold(true);
  ASSERT_EQ(alonSendCommand(alon_, &a, reinterpret_cast<PVOID>(3), RecordCompletion), STATUS_SUCCESS);
  ASSERT_EQ(alonSendCommand(alon_, &b, reinterpret_cast<PVOID>(4), RecordCompletion), STATUS_SUCCESS);
  const ULONG window = Queue(q)->window;
  const ULONG first = Queue(q)->ring->readIndex % window;
  auto reply = [&](UCHAR id, ULONG slot) {
    sim::device::RxPacket p;
    p.id = id;
    p.sequence = static_cast<uint16_t>((q << 8) | (slot % window));
    p.body = {1, 0, 0, 0};
    nic().dma.InjectPacket(p);
    Run(500);
  };
  reply(0x9C, first);      // the oldest's slot, another id
  reply(0x98, first + 1);  // the second's slot, the first's id
  reply(0x9C, first + 2);  // a slot with nothing outstanding
  EXPECT_EQ(Completions().size(), 2u);
  EXPECT_EQ(Queue(q)->ring->count, 2u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvTfdQueueSendComplete"));
  reply(0x98, first);
  reply(0x9C, first + 1);
  ASSERT_EQ(Completions().size(), 4u);
  EXPECT_EQ(Completions()[3].context, reinterpret_cast<PVOID>(4));
  EXPECT_EQ(Completions()[3].flags, 0);
}

namespace {
struct Answer {
  PVOID context;
  UCHAR flags;
  std::vector<UCHAR> body;
};
std::vector<Answer> g_answers;
TxQueue* g_pollFrom = nullptr;
std::vector<UCHAR> g_polled;
// Records each reply with its body. The first refusal feeds g_polled to its queue before
// it returns, as a callback that sends the next command and polls the receive ring does.
NDIS_STATUS PollOnRefusal(PVOID context, const TxReply* reply, PVOID* pair) {
  NicTest::RecordCompletion(context, reply, pair);
  g_answers.push_back({context, reply->packet[1], std::vector<UCHAR>(reply->packet + 4, reply->packet + reply->length)});
  if (TxQueue* q = reply->refused ? g_pollFrom : nullptr) {
    g_pollFrom = nullptr;
    EXPECT_EQ(tfdQueueSendComplete(q, g_polled.data(), static_cast<ULONG>(g_polled.size()), nullptr), STATUS_SUCCESS);
  }
  return NDIS_STATUS_SUCCESS;
}
}  // namespace

// The reply of the second command refuses the first; that refusal's callback polls and
// hands over the reply of a later command. The second still gets its own reply, and the
// later one its own: the commands between them are refused. With the later command two
// behind, the nested completion finds the queue's scratch array in use.
TEST_F(LoopbackTest, RefusalThatPollsALaterReplyKeepsTheNamedReply) {
  Up(Family::CalvexB);
  const USHORT q = static_cast<USHORT>(CommandQueue());
  TxQueue* tq = Queue(q);
  nic().dma.Hold(true);
  UCHAR four[4] = {};
  for (ULONG later : {2u, 3u}) {
    SCOPED_TRACE(later);
    g_answers.clear();
    const ULONG first = tq->ring->readIndex;
    for (ULONG k = 0; k <= later; k++) {
      HostCommand c{static_cast<UCHAR>(0x90 + k), 4, four, nullptr, nullptr};
      ASSERT_EQ(alonSendCommand(alon_, &c, reinterpret_cast<PVOID>(k + 1), PollOnRefusal), STATUS_SUCCESS);
    }
    auto slot = [&](ULONG k) { return static_cast<UCHAR>((first + k) % tq->window); };
    g_polled = {static_cast<UCHAR>(0x90 + later), 0, slot(later), static_cast<UCHAR>(q), 0xC0, 0xC1, 0xC2};
    g_pollFrom = tq;
    sim::device::RxPacket p;
    p.id = 0x91;
    p.sequence = static_cast<uint16_t>((q << 8) | slot(1));
    p.body = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
    nic().dma.InjectPacket(p);
    Run(500);
    EXPECT_EQ(g_pollFrom, nullptr);
    ASSERT_EQ(g_answers.size(), later + 1);
    for (ULONG k = 0; k <= later; k++) {
      SCOPED_TRACE(k);
      const Answer* a = nullptr;
      for (const Answer& x : g_answers)
        if (x.context == reinterpret_cast<PVOID>(k + 1)) a = &x;
      ASSERT_NE(a, nullptr);
      if (k == 1) {
        EXPECT_EQ(a->flags, 0);
        EXPECT_EQ(a->body, (std::vector<UCHAR>{0xB0, 0xB1, 0xB2, 0xB3, 0xB4}));
      } else if (k == later) {
        EXPECT_EQ(a->flags, 0);
        EXPECT_EQ(a->body, (std::vector<UCHAR>{0xC0, 0xC1, 0xC2}));
      } else {
        EXPECT_EQ(a->flags, kReplyFlagRefused);
        EXPECT_TRUE(a->body.empty());
      }
    }
    EXPECT_EQ(tq->ring->count, 0u);
    EXPECT_EQ(tq->ring->readIndex, (first + later + 1) % kTfdRingEntries);
    EXPECT_EQ(tq->scratchBusy, 0);
  }
}

// A sender that stopped waiting has its commands forgotten: the refusal that the next reply
// brings reaches nobody, and other senders' commands are untouched.
TEST_F(LoopbackTest, ForgottenCommandIsAnsweredToNobody) {
  Up(Family::Tolvar);
  const USHORT q = static_cast<USHORT>(CommandQueue());
  nic().dma.DropReplies(q, 1);
  UCHAR four[4] = {};
  HostCommand a{0x98, 4, four, nullptr, nullptr}, b{0x9C, 4, four, nullptr, nullptr};
  int waiter = 0, other = 0;
  ASSERT_EQ(alonSendCommand(alon_, &a, &waiter, RecordCompletion), STATUS_SUCCESS);
  Run(1000);
  EXPECT_TRUE(Completions().empty());
  ASSERT_EQ(alonForgetCommands(alon_, &waiter), STATUS_SUCCESS);
  ASSERT_EQ(alonSendCommand(alon_, &b, &other, RecordCompletion), STATUS_SUCCESS);
  Run(1000);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].context, &other);
  EXPECT_EQ(Queue(q)->ring->count, 0u);
  EXPECT_EQ(alonForgetCommands(nullptr, &waiter), STATUS_UNSUCCESSFUL);
}

// A command whose reply never comes, with nothing sent after it, stops the command queue:
// the hang check reports it on its fourth check.
TEST_F(LoopbackTest, MissingLastReplyStopsTheCommandQueueAndTheHangCheckCatchesIt) {
  Up(Family::CalvexB);
  const ULONG q = CommandQueue();
  nic().dma.DropReplies(static_cast<USHORT>(q), 1);
  UCHAR four[4] = {};
  HostCommand a{0x98, 4, four, nullptr, nullptr};
  ASSERT_EQ(alonSendCommand(alon_, &a, nullptr, RecordCompletion), STATUS_SUCCESS);
  Run(1000);
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(Queue(q)->ring->count, 1u);
  int checks = 0;
  while (!tfdQueueMgrCheckForHang(alon_->txQueueManager) && checks < 10) checks++;
  EXPECT_EQ(checks, 3);  // reported on the fourth check
}

TEST_F(LoopbackTest, HangCheckCountsFromTheLastCompletionAndWakesASleepingDevice) {
  Up(Family::Tolvar);
  // The check that first reports the stalled queue, counted from a completion.
  auto first_report = [&](bool asleep) {
    int checks = 0;
    while (checks < 10) {
      checks++;
      if (checks == 4 && asleep) dev().SetAsleep(true);
      if (tfdQueueMgrCheckForHang(alon_->txQueueManager)) break;
    }
    return checks;
  };
  nic().dma.Hold(true);
  ASSERT_EQ(Send(1, NewFragment(10, true), nullptr), STATUS_SUCCESS);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(tfdQueueMgrCheckForHang(alon_->txQueueManager));
  nic().dma.Hold(false);
  Run(500);
  ASSERT_EQ(Completions().size(), 1u);
  nic().dma.Hold(true);
  ASSERT_EQ(Send(1, NewFragment(10, true), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(first_report(false), 4);
  nic().dma.Hold(false);
  Run(500);
  ASSERT_EQ(Completions().size(), 2u);
  nic().dma.Hold(true);
  ASSERT_EQ(Send(1, NewFragment(10, true), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(first_report(true), 5);  // the first strike only wakes the device
  EXPECT_FALSE(dev().Asleep());
  EXPECT_EQ(Queue(1)->stallCount, 3u);
}

TEST_F(LoopbackTest, SmallWindowAcceptsSixEntries) {
  adapter_.config().SetInt("TfdQueueSize", 3);
  Up(Family::Tolvar);
  nic().dma.Hold(true);
  for (int i = 0; i < 6; i++) ASSERT_EQ(Send(2, NewFragment(10, true), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Send(2, NewFragment(10, true), nullptr), STATUS_UNSUCCESSFUL);
  nic().dma.Hold(false);
  Run(1000);
  EXPECT_EQ(Completions().size(), 6u);
}

TEST_F(LoopbackTest, LongScatterGatherListsAreCopiedShortOnesMapped) {
  Up(Family::CalvexC);
  ConfigureDataQueues(Family::CalvexC);
  ASSERT_EQ(Send(0, NewMappedFragment(20, 16, 8), nullptr), STATUS_SUCCESS);   // 20 > 18: copied
  ASSERT_EQ(Send(0, NewMappedFragment(19, 16, 0), nullptr), STATUS_SUCCESS);   // 19 mapped
  ASSERT_EQ(Send(0, NewMappedFragment(3, 100, 8), nullptr), STATUS_SUCCESS);   // mapped, with trailer
  Run(1000);
  auto frames = nic().dma.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].buffers, 3u);   // command, copied payload, trailer
  EXPECT_EQ(frames[1].buffers, 20u);  // command and 19 elements
  EXPECT_EQ(frames[2].buffers, 5u);
  for (auto& f : frames) EXPECT_EQ(f.byte_count, 24);  // the scheduler's entry, as the device reads it
  // Copied or mapped, the device reads the same payload bytes.
  ASSERT_EQ(frames[0].payload.size(), 20u * 16 + 8);
  EXPECT_EQ(frames[0].payload[16 * 7], 8);
  EXPECT_EQ(frames[1].payload[16 * 18], 19);
  // Scheduler-managed queue: the scratch address and the byte-count entries.
  TxQueue* q = Queue(0);
  EXPECT_EQ(q->byteCountTable[256] & 0xFFF, 1u);  // reclaimed again
  EXPECT_EQ(q->sgHistogram[15] + q->sgHistogram[3], 3u);
}

}  // namespace
}  // namespace nictest
