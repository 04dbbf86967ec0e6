// The association fixture on both transmitter generations: what a connection manager
// leaves behind once it is done.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ndis/contract.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace e2e {
namespace {

// Associates a whole stack once for each device family and checks the outcome in three places: the
// success event of the upper MAC, the simulated microcode's RXON slot, and the MIB's active BSS
// key and connection policy. The event handler counts into a plain global that the runs of all
// families use, so the test body sets it back to zero before it builds a stack.
int g_successFlows = 0;
NDIS_STATUS CountSuccess(MacService*, FlowContext*, MacEvent*) {
  g_successFlows++;
  return NDIS_STATUS_SUCCESS;
}

class AssocFixtureTest : public ::testing::TestWithParam<sim::device::Family> {};

TEST_P(AssocFixtureTest, LeavesTheStationAssociated) {
  g_successFlows = 0;
  {
    StackOptions options;
    options.family = GetParam();
    AssociatedStack stack(options);
    ASSERT_TRUE(stack.ok()) << stack.error();
    // Registered before Associate(), so that the event raised on the way is counted. The count
    // must be exactly 1, so a repeated success fails too.
    ASSERT_EQ(emRegisterHandlerForEvent(stack.upper()->eventManager, HMAC_EV_ASSOCIATION_SUCCESS, 23, CountSuccess),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(stack.Associate(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_successFlows, 1);

    const auto& conn = stack.microcode().commands().Conn();
    const auto& rxon = const_cast<sim::ucode::ConnModel&>(conn).RxOnSlot(0);
    ASSERT_TRUE(rxon);
    EXPECT_TRUE(rxon->filter & 0x20);
    EXPECT_EQ(rxon->bssid, AssociatedStack::kBssid);
    EXPECT_EQ(rxon->node, stack.own());

    Mib* mib = stack.upper()->mib;
    MibBssKey active{};
    EXPECT_EQ(mibBssTblGetActiveKey(mib->bssTable, &active), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(active.bssid, AssociatedStack::kBssid.data(), 6));
    FixturePolicyRecord policy{};
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib, MIB_VL_CONNECTION_POLICY, sizeof(policy), &policy), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(policy.infrastructureMode, 1u);
  }
  // The inner block has destroyed the stack by now, so contract violations during its teardown
  // count as well.
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Families, AssocFixtureTest,
                         ::testing::Values(sim::device::Family::CalvexA, sim::device::Family::Brisel,
                                           sim::device::Family::Tolvar, sim::device::Family::CalvexC));

}  // namespace
}  // namespace e2e
