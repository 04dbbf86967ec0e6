// Extraction from the TID contexts into the access-category queues, pass by pass, on a
// Tolvar lower MAC: stations added to the table, packets queued in their contexts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

using mmactest::Family;

// Copy of the two fields the tests check, taken while the event is delivered, so nothing here
// points into event memory afterwards.
struct Posted {
  ULONG queueId;
  UCHAR last;
};
// A function-local static, because the event handler is a plain function with no fixture pointer.
// It outlives each test, so SetUp has to empty it.
std::vector<Posted>& PostedRecords() {
  static std::vector<Posted> records;
  return records;
}

// Records each posted packet in order of arrival. The length check comes before the fields are
// read, so an event with no data or a shorter record is passed over and still answered with
// success.
NDIS_STATUS RecordTxPacket(MacService*, FlowContext*, MacEvent* event) {
  auto* r = static_cast<TidTxPacketRecord*>(event->data);
  if (r && event->length >= sizeof(*r)) PostedRecords().push_back({r->queueId, r->endOfBatch});
  return NDIS_STATUS_SUCCESS;
}

class ExtractTest : public mmactest::McnctTest {
 protected:
  void Subscriptions() override {
    McnctTest::Subscriptions();
    Subscribe(MMAC_EV_TX_PACKET, 9, RecordTxPacket);
  }
  void SetUp() override {
    McnctTest::SetUp();
    PostedRecords().clear();
    Start(Family::Tolvar);
    // Looked up after Start; Pass hands this context to the extraction, and the flush test uses it
    // to reset the walk.
    s_ = reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
    ASSERT_NE(s_, nullptr);
    // What the passes hand on is dropped unsent: no queue asks for more meanwhile.
    s_->enabled = 0;
  }
  void TearDown() override {
    // The base teardown runs first: contexts may still link packets a test left queued, and those
    // live in blocks_, so the blocks are freed last.
    McnctTest::TearDown();
    blocks_.clear();
  }

  // A station of the main port; its station index.
  UCHAR AddStation(UCHAR last) {
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0x10, last};
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    // The table lock is held around the add, and the same request object must be handed back to
    // release it.
    imibAquireTblLock(mib(), &request);
    UCHAR isNew = 0;
    void* record = nullptr;
    UCHAR index = 0;
    EXPECT_EQ(mibStaTblAdd(mib()->staTable, mac, 0, 0, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &request);
    // Kept by station index for the frame headers Queue builds and for deletion by address. A
    // station that gets a reused slot overwrites the earlier address.
    macs_[index] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
    return index;
  }

  // Null when the slot has no record or the record has no transmit field; otherwise a pointer into
  // the station's own array, with tid as the index.
  TidContext* Context(UCHAR index, ULONG tid) {
    void* record = mibStaTblGetByIdx(mib()->staTable, index);
    void* field = nullptr;
    if (!record || mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS)
      return nullptr;
    return &static_cast<StationTxField*>(field)->tid[tid];
  }

  // `n` packets queued in the context (data frames, or management frames for queue id 16).
  void Queue(UCHAR index, ULONG tid, int n) {
    TidContext* c = Context(index, tid);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(InFlow([&](FlowContext* flow) {
                for (int i = 0; i < n; i++) {
                  // blocks_ owns the packet and the context only links its head. Each block is
                  // allocated separately, so growth of the vector does not move packets already
                  // queued.
                  blocks_.push_back(std::make_unique<MacTxPacketBlock>());
                  MacTxPacketBlock& b = *blocks_.back();
                  b.head.info = &b.info;
                  b.info.size = kTxPacketInfoSize;
                  // The longest lifetime the field can hold, so that packets do not expire unless
                  // a test shortens it.
                  b.info.lifetime = 0xFFFFFFFF;
                  LARGE_INTEGER now;
                  KeQuerySystemTime(&now);
                  b.info.arrivalTime = static_cast<ULONG64>(now.QuadPart);
                  b.info.headerCopyLength = 24;
                  // First byte of the 802.11 frame control: 0xD0 is a management frame, 0x08 a
                  // data frame. The receiver address follows at offset 4.
                  b.info.headerCopy[0] = tid == kTidQueueManagement ? 0xD0 : 0x08;
                  std::memcpy(b.info.headerCopy + 4, macs_[index].data(), 6);
                  if (mmacTidContextPacketInsert(c, flow, &b.head) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
                }
                return NDIS_STATUS_SUCCESS;
              }),
              NDIS_STATUS_SUCCESS);
  }

  // One pass for the queue index; its status and the request's count.
  NDIS_STATUS Pass(ULONG queue, ULONG* count = nullptr, ULONG amsdu = 0) {
    // A fresh request for each pass, so count covers that pass alone and the place to resume
    // cannot come from here.
    TidExtractRequest request{};
    request.amsduAllowed = amsdu;
    NDIS_STATUS status = 0;
    EXPECT_EQ(InFlow([&](FlowContext* flow) {
                // The extraction's status goes out through the capture while the lambda returns
                // success, so a pass that finds nothing can be checked by the caller without
                // failing the expectation on InFlow.
                status = mmacTidExtractPackets(s_, flow, queue, &request);
                return NDIS_STATUS_SUCCESS;
              }),
              NDIS_STATUS_SUCCESS);
    if (count) *count = request.count;
    return status;
  }

  ULONG Left(UCHAR index, ULONG tid) { return mmacTidContextGetQueuedPacketCount(Context(index, tid)); }

  MmacSchedulerContext* s_ = nullptr;
  std::vector<std::unique_ptr<MacTxPacketBlock>> blocks_;
  std::map<UCHAR, std::array<UCHAR, 6>> macs_;
};

TEST_F(ExtractTest, AVisitGivesSeventeenAPassSixtyFourAndTheNextPassResumesAtItsCursor) {
  std::vector<UCHAR> st;
  for (UCHAR i = 0; i < 4; i++) st.push_back(AddStation(i));
  for (UCHAR index : st) Queue(index, 0, 70);
  ULONG count = 0;
  // Three full visits take 3 x 17 = 51 packets, which leaves 13 of the 64 for the fourth station:
  // 70 - 13 = 57. Only the 64th record carries the end-of-batch mark.
  ASSERT_EQ(Pass(0, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(Left(st[0], 0), 53u);
  EXPECT_EQ(Left(st[1], 0), 53u);
  EXPECT_EQ(Left(st[2], 0), 53u);
  EXPECT_EQ(Left(st[3], 0), 57u) << "the pass stopped on the spot at 64";
  ASSERT_EQ(PostedRecords().size(), 64u);
  for (size_t i = 0; i < PostedRecords().size(); i++) EXPECT_EQ(PostedRecords()[i].last, i == 63 ? 1 : 0);
  // Starts at the fourth station with a new allowance of 17, so 57 becomes 40. The walk does not
  // wrap round to the first station, hence a count of 17 rather than 64.
  ASSERT_EQ(Pass(0, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Left(st[3], 0), 40u) << "the next pass began where the last stopped";
  EXPECT_EQ(Left(st[0], 0), 53u) << "and ended with the table";
  EXPECT_EQ(count, 17u);
  // After the walk ended the next pass starts at the first station.
  ASSERT_EQ(Pass(0, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Left(st[0], 0), 36u);
}

// The walk passes over free slots: one freed by a deletion, and the station built after it
// (in whichever slot it gets) is reached again.
TEST_F(ExtractTest, AStationAddedAfterADeletionIsWalked) {
  const UCHAR a = AddStation(1);
  const UCHAR b = AddStation(2);
  const UCHAR c = AddStation(3);
  MibLockRequest request{};
  request.staTable = mib()->staTable;
  imibAquireTblLock(mib(), &request);
  // Deletion is by address and must come before the next AddStation, which may take the same slot
  // and replace macs_[b].
  ASSERT_EQ(mibStaTblDelete(mib()->staTable, macs_[b].data(), nullptr), NDIS_STATUS_SUCCESS);
  imibReleaseTblLock(mib(), &request);
  const UCHAR d = AddStation(4);
  for (UCHAR index : {a, c, d}) Queue(index, 0, 2);
  ULONG count = 0;
  ASSERT_EQ(Pass(0, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(count, 6u);
  for (UCHAR index : {a, c, d}) EXPECT_EQ(Left(index, 0), 0u) << int(index);
}

// Without the flush the second pass would start at the fourth station. With it the first three
// give 17 again (53 to 36) and the fourth gives the remaining 13 (57 to 44).
TEST_F(ExtractTest, AFlushOfTheIteratorsRestartsAtTheFirstStation) {
  std::vector<UCHAR> st;
  for (UCHAR i = 0; i < 4; i++) st.push_back(AddStation(i));
  for (UCHAR index : st) Queue(index, 0, 70);
  ASSERT_EQ(Pass(0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mmacTidFlushIterators(s_, flow); }), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Pass(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Left(st[0], 0), 36u);
  EXPECT_EQ(Left(st[3], 0), 44u) << "the fourth station's turn came last again";
}

TEST_F(ExtractTest, TheAtimMaskGatesStations) {
  const UCHAR a = AddStation(1);
  const UCHAR b = AddStation(2);
  Queue(a, 0, 3);
  Queue(b, 0, 3);
  // The bit number is the station index: index 3, for example, would be mask 8. With a mask of 0
  // no station qualifies, and a pass that takes nothing returns STATUS_UNSUCCESSFUL with count 0.
  SetOrdinal(MIB_IBSS_AWAKE_MASK, 1u << b);
  ULONG count = 0;
  ASSERT_EQ(Pass(0, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Left(a, 0), 3u) << "not announced";
  EXPECT_EQ(Left(b, 0), 0u);
  SetOrdinal(MIB_IBSS_AWAKE_MASK, 0);
  EXPECT_EQ(Pass(0, &count), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count, 0u);
  SetOrdinal(MIB_IBSS_AWAKE_MASK, 0xFFFFFFFF);
  ASSERT_EQ(Pass(0, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Left(a, 0), 0u);
}

// All four queue indexes are tried, and the packets must stay in their contexts with no record
// posted.
TEST_F(ExtractTest, QueueIdsEightToFifteenNeverLeave) {
  const UCHAR a = AddStation(1);
  for (ULONG tid = 8; tid < 16; tid++) Queue(a, tid, 1);
  for (ULONG q = 0; q < 4; q++) EXPECT_EQ(Pass(q), STATUS_UNSUCCESSFUL);
  for (ULONG tid = 8; tid < 16; tid++) EXPECT_EQ(Left(a, tid), 1u);
  EXPECT_TRUE(PostedRecords().empty());
}

TEST_F(ExtractTest, ManagementFramesGoFirstOnTheVoiceQueueWithQueueIdSeventeen) {
  const UCHAR a = AddStation(1);
  // The data packets are queued first on purpose: management frames coming out ahead of them shows
  // that the order is set by the extraction, not by arrival.
  Queue(a, 6, 2);
  Queue(a, kTidQueueManagement, 3);
  ULONG count = 0;
  ASSERT_EQ(Pass(3, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(PostedRecords().size(), 5u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(PostedRecords()[i].queueId, 17u);
  EXPECT_EQ(PostedRecords()[3].queueId, 6u);
  EXPECT_EQ(PostedRecords()[4].last, 1);
  // The earlier pass emptied the management context, so a new frame is needed for queue 0 to have
  // something to refuse.
  Queue(a, kTidQueueManagement, 1);
  EXPECT_EQ(Pass(0), STATUS_UNSUCCESSFUL) << "only the voice queue takes management frames";
}

TEST_F(ExtractTest, AnExpiredPacketIsDroppedAndNotCounted) {
  const UCHAR a = AddStation(1);
  Queue(a, 0, 3);
  // The queue links the head inside each block, and the cast back to the block relies on head
  // being at its start. Only the first of the three packets is changed; it leaves the context too,
  // so none remain although count is 2.
  reinterpret_cast<MacTxPacketBlock*>(Context(a, 0)->queue.first)->info.lifetime = 0;
  Run(10);
  ULONG count = 0;
  ASSERT_EQ(Pass(0, &count), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(PostedRecords().size(), 2u);
  EXPECT_EQ(Left(a, 0), 0u);
}

}  // namespace
