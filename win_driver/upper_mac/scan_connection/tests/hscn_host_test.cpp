// The scan service through the host: OS scan requests, their confirms and the jobs the
// microcode runs.
#include "win_driver/upper_mac/scan_connection/tests/hscn_fixture.h"

namespace hscn_test {
namespace {

using namespace scanparams;

TEST_F(HscnHostTest, AnOsScanOfBothBandsEndsInOneConfirm) {
  Start();
  ASSERT_EQ(S()->state, HscnState::Idle);
  const OidResult r = Request({});
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 56u + 36 + 32);
  Run(3000);
  std::vector<ULONG> statuses;
  EXPECT_EQ(Confirms(&statuses), 1u);
  EXPECT_EQ(statuses, std::vector<ULONG>{0});
  EXPECT_EQ(Scanner().Started(), 2u) << Crumbs();
  EXPECT_EQ(S()->state, HscnState::Idle);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SCANS_COMPLETED), 1u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SCAN_IN_PROGRESS) & 2, 0u);
}

}  // namespace
}  // namespace hscn_test
