// The upper send road end to end: NBLs from the host through wlanmp6 to the simulated air
// and the access point, on both transmitter generations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "platform/ndis/contract.h"
#include "platform/ndis/sg_dma.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace e2e {
namespace {

using platform::ndis::SgDelivery;
using platform::ndis::host::SendSpec;

// Sends frames through the simulated host and judges the result from several sides: the completion
// statuses the host collected, the driver's own MIB counters, and what the access point or the
// medium recorded. Each test builds a fresh stack in an inner block and reads the contract
// violations after that block, so whatever the stack's teardown breaks is counted too. Sends are
// followed by a bounded wait on the host's completion count, and the checks on statuses and
// received MSDUs rely on that wait having succeeded.
ULONG Upper(AssociatedStack& s, ULONG ordinal) { return mibOrdTblGet(s.upper()->mib->ordTable, ordinal); }

std::vector<uint8_t> Frame(AssociatedStack& s, bool qos, uint8_t tid, size_t bytes, uint8_t fill) {
  DataFrameSpec spec;
  spec.sa = s.own();
  spec.qos = qos;
  spec.tid = tid;
  spec.payload = Ipv4Payload({10, 0, 0, 9}, bytes, fill);
  return DataFrame(spec);
}

// The count covers every completion since the stack was built, not one send, so a caller that
// sends repeatedly must pass a running total. More than n also passes; a surplus has to be caught
// by other checks.
bool AllCompleted(AssociatedStack& s, size_t n) { return s.host().completion_statuses().size() >= n; }

TEST(TxRoadTest, BeforeAssociationEveryListFailsAndIsCounted) {
  {
    AssociatedStack s;
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    // Both counters are read before the send because the checks below compare differences, which
    // keeps anything counted during start-up out of the result.
    const ULONG received = Upper(s, MIB_TX_NBLS_RECEIVED), completed = Upper(s, MIB_TX_NBLS_COMPLETED);
    SendSpec spec;
    spec.frame = Frame(s, false, 0, 100, 1);
    spec.lists = 8;
    s.host().Send(spec);
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return AllCompleted(s, 8); }, 100));
    for (NDIS_STATUS st : s.host().completion_statuses()) EXPECT_EQ(st, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Upper(s, MIB_TX_NBLS_RECEIVED) - received, 8u);
    EXPECT_EQ(Upper(s, MIB_TX_NBLS_COMPLETED) - completed, 8u);
    EXPECT_TRUE(s.medium().Capture().empty());
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// TIDs 8-15 name traffic streams, which have no access category to be sent on: each list
// fails at once and nothing of it reaches the air; the user priorities beside them go.
class TxTrafficStreamTidTest : public ::testing::TestWithParam<sim::device::Family> {};

TEST_P(TxTrafficStreamTidTest, ListsOfTids8To15FailAtOnceAndTheOthersGo) {
  {
    StackOptions o;
    o.family = GetParam();
    // Never copy: a list completes only when the lower MAC reports its packet.
    o.registry = NeverCopySends;
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    // Running total of lists sent, matching AllCompleted's cumulative count: the wait is for 3
    // after TID 0, 6 after TID 1 and 48 after TID 15.
    size_t sent = 0;
    for (uint8_t tid = 0; tid < 16; tid++) {
      SendSpec spec;
      spec.frame = Frame(s, true, tid, 100, tid);
      spec.lists = 3;
      s.host().Send(spec);
      sent += spec.lists;
      ASSERT_TRUE(AssociatedStack::RunUntil([&] { return AllCompleted(s, sent); }, 2000))
          << "TID " << int{tid} << ": " << s.host().completion_statuses().size() << " of " << sent << " completed";
      const auto statuses = s.host().completion_statuses();
      // Looks only at the statuses this TID added. For TID 8 the total is 27, so entries 24 to 26
      // must be failures; waiting for each TID before sending the next is what ties these
      // positions to it.
      for (size_t i = sent - spec.lists; i < sent; i++)
        EXPECT_EQ(statuses[i], tid < 8 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE) << "TID " << int{tid};
    }
    const auto msdus = s.ap().Msdus();
    std::string seen;
    for (const auto& m : msdus) seen += std::to_string(m.tid) + "/" + std::to_string(m.frame_control) + " ";
    ASSERT_EQ(msdus.size(), 8u * 3) << seen;
    // Only TIDs 0 to 7 arrive, three MSDUs each, so position divided by three gives the TID:
    // entries 0 to 2 are TID 0 and 21 to 23 are TID 7.
    for (size_t i = 0; i < msdus.size(); i++) EXPECT_EQ(msdus[i].tid, i / 3) << i;
    EXPECT_EQ(s.host().sends_outstanding(), 0u);
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(platform::ndis::Violations().empty()) << platform::ndis::Violations().front().what;
}

INSTANTIATE_TEST_SUITE_P(Transmitters, TxTrafficStreamTidTest,
                         ::testing::Values(sim::device::Family::CalvexA, sim::device::Family::Tolvar));

// Chains of 1, 8 and 64 lists, scatter-gather lists delivered at once, later in order and
// later reversed, on the EDCA and the access-category transmitters.
class TxChainTest : public ::testing::TestWithParam<std::tuple<sim::device::Family, unsigned, SgDelivery>> {};

TEST_P(TxChainTest, EveryMsduReachesTheApOnceInOrderAndCompletesOnce) {
  const auto [family, lists, delivery] = GetParam();
  {
    StackOptions o;
    o.family = family;
    // Never copy: every list is held until the lower MAC reports it.
    o.registry = NeverCopySends;
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    // Changed only once associated, so connecting runs under the mode the host already had and
    // only the chain under test meets the new one.
    platform::ndis::SetSgDeliveryMode(s.host().handle(), delivery);
    s.medium().ClearCapture();
    SendSpec spec;
    spec.frame = Frame(s, true, 5, 200, 0x11);
    spec.lists = lists;
    s.host().Send(spec);
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return AllCompleted(s, lists); }, 2000))
        << s.host().completion_statuses().size() << " rx " << Upper(s, MIB_TX_NBLS_RECEIVED) << " done "
        << Upper(s, MIB_TX_NBLS_COMPLETED) << " flight " << Upper(s, MIB_TX_DATA_IN_FLIGHT) << " state "
        << platform::ndis::host::AdapterStateName(s.host().state()) << " air " << s.medium().Capture().size()
        << " attempts " << s.ap().Attempts();
    for (NDIS_STATUS st : s.host().completion_statuses()) EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    const auto msdus = s.ap().Msdus();
    // An exact count, unlike the wait above: a lost MSDU and one delivered twice both fail here,
    // before the loop relies on the positions.
    ASSERT_EQ(msdus.size(), lists);
    for (size_t i = 0; i < msdus.size(); i++) {
      EXPECT_EQ(msdus[i].tid, 5);
      EXPECT_EQ(msdus[i].ethertype, 0x0800);
      EXPECT_TRUE(msdus[i].from_associated);
      EXPECT_EQ(msdus[i].sa, s.own());
      // The 200 bytes asked of Frame plus 20 for an IPv4 header without options.
      EXPECT_EQ(msdus[i].payload.size(), 220u);
      if (i) {
        // Sequence numbers are 12 bits wide, so 4095 is followed by 0. The first MSDU has no
        // predecessor, which leaves the starting number open.
        EXPECT_EQ(msdus[i].sequence, (msdus[i - 1].sequence + 1) & 0xFFF) << i;
      }
      EXPECT_FALSE(msdus[i].frame_control & 0x4000);  // protected bit
    }
    EXPECT_EQ(s.host().sends_outstanding(), 0u);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty()) << platform::ndis::Violations().front().what;
}

// Four families, three chain lengths and three delivery modes give 36 cases, each with a stack of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Chains, TxChainTest,
    ::testing::Combine(::testing::Values(sim::device::Family::CalvexA, sim::device::Family::CalvexB,
                                                         sim::device::Family::Brisel, sim::device::Family::Tolvar),
                       ::testing::Values(1u, 8u, 64u),
                       ::testing::Values(SgDelivery::AtOnce, SgDelivery::LaterInOrder, SgDelivery::LaterReversed)));

}  // namespace
}  // namespace e2e
