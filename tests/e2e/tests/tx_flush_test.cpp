// The lower MAC's transmit flush through the whole stack: what the queues and the air hold
// comes back once, and the lists sent after it reach the access point.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "platform/ndis/contract.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace e2e {
namespace {

using platform::ndis::host::SendSpec;

ULONG Lower(AssociatedStack& s, ULONG ordinal) { return mibOrdTblGet(s.lower()->mib->ordTable, ordinal); }

std::vector<uint8_t> Frame(AssociatedStack& s, uint8_t tid) {
  DataFrameSpec spec;
  spec.sa = s.own();
  spec.qos = true;
  spec.tid = tid;
  spec.payload = Ipv4Payload({10, 0, 0, 9}, 300, tid);
  return DataFrame(spec);
}

size_t MsdusOfTid(AssociatedStack& s, uint8_t tid) {
  size_t n = 0;
  for (const auto& m : s.ap().Msdus()) n += m.tid == tid;
  return n;
}

// The flush arrives with lists queued behind attempts the AP never acknowledges (the
// first ones held in the hardware queue, the rest in their TID context), or with the
// queues empty; either way the 16 lists sent afterwards reach the access point, with
// lists held until the air answers or copied and completed at once.
class TxFlushTest : public ::testing::TestWithParam<std::tuple<sim::device::Family, unsigned, bool>> {};

// Sends 16 lists of TID 5: each reaches the AP and completes with success, counted (waiting up
// to `waitMs` for the AP to hold them all).
void SixteenReachTheAp(AssociatedStack& s, uint64_t waitMs) {
  const size_t completed = s.host().completion_statuses().size();
  const ULONG succeeded = Lower(s, MIB_TX_SUCCESS_COUNT);
  SendSpec spec;
  spec.frame = Frame(s, 5);
  spec.lists = 16;
  s.host().Send(spec);
  EXPECT_TRUE(AssociatedStack::RunUntil([&] { return MsdusOfTid(s, 5) >= 16; }, waitMs))
      << MsdusOfTid(s, 5) << " of 16 at the AP";
  AssociatedStack::RunUntil([&] { return s.host().sends_outstanding() == 0; }, 2000);
  const auto statuses = s.host().completion_statuses();
  ASSERT_EQ(statuses.size() - completed, 16u);
  for (size_t i = completed; i < statuses.size(); i++) EXPECT_EQ(statuses[i], NDIS_STATUS_SUCCESS) << i;
  EXPECT_EQ(Lower(s, MIB_TX_SUCCESS_COUNT) - succeeded, 16u);
}

TEST_P(TxFlushTest, ListsSentAfterAFlushReachTheAir) {
  const auto [family, queued, copy] = GetParam();
  {
    StackOptions o;
    o.family = family;
    if (!copy) o.registry = NeverCopySends;
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    const size_t completedBefore = s.host().completion_statuses().size();
    if (queued) {
      s.ap().SetMode(sim::air::AccessPoint::Mode::kNeverAck);
      SendSpec spec;
      spec.frame = Frame(s, 0);
      spec.lists = queued;
      s.host().Send(spec);
    }
    ULONG read = 0, needed = 0;
    ASSERT_EQ(mmacAlMpSetInformation(s.lower(), MMAC_CMD_TX_FLUSH, nullptr, 0, &read, &needed), NDIS_STATUS_SUCCESS);
    // What the flush found comes back, once.
    AssociatedStack::RunUntil([] { return false; }, 200);
    s.ap().SetMode(sim::air::AccessPoint::Mode::kAck);
    EXPECT_EQ(s.host().completion_statuses().size() - completedBefore, queued);
    EXPECT_EQ(s.host().sends_outstanding(), 0u);

    SixteenReachTheAp(s, 2000);
    EXPECT_EQ(MsdusOfTid(s, 5), 16u);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty()) << platform::ndis::Violations().front().what;
}

// An explicit QoS parameter set while the flush's reply is still unread, with commands
// polled (D3): the set's command waits for its own reply and meets the flush's first, so
// the flush's completion runs inside the set. The set goes to the device, and what the
// flush found comes back once.
TEST(TxFlushTest, QosParametersWhileTheFlushReplyIsPending) {
  {
    AssociatedStack s;
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    const size_t completedBefore = s.host().completion_statuses().size();
    s.ap().SetMode(sim::air::AccessPoint::Mode::kNeverAck);
    SendSpec queued;
    queued.frame = Frame(s, 0);
    queued.lists = 4;
    s.host().Send(queued);
    ULONG read = 0, needed = 0;
    ASSERT_EQ(mmacAlMpSetInformation(s.lower(), MMAC_CMD_TX_FLUSH, nullptr, 0, &read, &needed), NDIS_STATUS_SUCCESS);
    ULONG state = 4;  // D3
    ASSERT_EQ(mmacAlMpSetInformation(s.lower(), OID_PNP_SET_POWER, &state, sizeof(state), &read, &needed),
              NDIS_STATUS_SUCCESS);
    // Context 0; background, best effort, video, voice (cwMin, cwMax, AIFSN, 0, TXOP); the
    // QoS-info byte; HT.
    uint8_t request[38] = {};
    const uint16_t sets[4][4] = {{15, 1023, 7, 0}, {15, 1023, 3, 0}, {7, 15, 2, 3008}, {3, 7, 2, 1504}};
    for (int i = 0; i < 4; i++) {
      uint8_t* e = request + 4 + 8 * i;
      std::memcpy(e, &sets[i][0], 2);
      std::memcpy(e + 2, &sets[i][1], 2);
      e[4] = static_cast<uint8_t>(sets[i][2]);
      std::memcpy(e + 6, &sets[i][3], 2);
    }
    const size_t qosBefore = s.microcode().commands().QosCommands(0).size();
    ASSERT_EQ(mmacAlMpSetInformation(s.lower(), MMAC_CMD_QOS_PARAMETERS, request, sizeof(request), &read, &needed),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.microcode().commands().QosCommands(0).size(), qosBefore + 1);
    EXPECT_EQ(s.microcode().commands().QosCommands(0).back().ac[2].txop, 3008u);
    AssociatedStack::RunUntil([&] { return s.host().sends_outstanding() == 0; }, 2000);
    EXPECT_EQ(s.host().completion_statuses().size() - completedBefore, 4u);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty()) << platform::ndis::Violations().front().what;
}

// The microcode never answers the flush: once the wait for its reply is over the flush
// is complete, and 16 lists sent afterwards, held until the air answers, reach the AP.
TEST(TxFlushTest, ListsReachTheAirAfterAFlushWhoseReplyIsLost) {
  {
    StackOptions o;
    o.registry = NeverCopySends;
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    s.microcode().commands().DropReplies(sim::ucode::kTxQueueFlushCommand, 1);
    ULONG read = 0, needed = 0;
    const size_t flushesBefore = s.microcode().commands().QueueFlushes().size();
    ASSERT_EQ(mmacAlMpSetInformation(s.lower(), MMAC_CMD_TX_FLUSH, nullptr, 0, &read, &needed), NDIS_STATUS_SUCCESS);
    SixteenReachTheAp(s, 5000);
    EXPECT_EQ(s.microcode().commands().QueueFlushes().size(), flushesBefore + 1) << "the command reached the microcode";
  }
  EXPECT_TRUE(platform::ndis::Violations().empty()) << platform::ndis::Violations().front().what;
}

INSTANTIATE_TEST_SUITE_P(Transmitters, TxFlushTest,
                         ::testing::Combine(::testing::Values(sim::device::Family::CalvexA, sim::device::Family::Brisel,
                                                              sim::device::Family::Tolvar),
                                            ::testing::Values(0u, 1u, 64u), ::testing::Bool()));

}  // namespace
}  // namespace e2e
