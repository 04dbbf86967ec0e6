// The TKIP countermeasures' teardown on the air: two MIC failures reported by the lower MAC
// within 60 s end the link 150 ms later with a deauthentication carrying reason 14.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace e2e {
namespace {

constexpr ULONG kSecurityService = 13;
constexpr uint16_t kReasonMicFailure = 14;

// The lower MAC's record of a pairwise-key MIC failure from the serving AP.
void MicFailure(AssociatedStack& st) {
  UCHAR record[12] = {};
  std::memcpy(record, AssociatedStack::kBssid.data(), 6);
  record[6] = 1;
  hmacAlPtIndicateStatus(st.upper(), MMAC_STATUS_TKIP_MIC_FAILURE, record, sizeof(record));
}

std::vector<sim::air::ApHeard> Ending(AssociatedStack& st) {
  std::vector<sim::air::ApHeard> out;
  for (auto& h : st.ap().Heard())
    if (h.frameControl == sim::air::kFcDeauth || h.frameControl == sim::air::kFcDisassoc) out.push_back(h);
  return out;
}

TEST(SecCountermeasureAirTest, TheTeardownDeauthenticatesWithReason14) {
  AssociatedStack st;
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_EQ(st.Associate(), NDIS_STATUS_SUCCESS);
  auto* s = secContextOf(st.upper()->services->slots[kSecurityService - 1]);
  // As the RSNA handlers' initialisation subscribes it.
  ASSERT_EQ(fpRegisterHandler(&s->head, HMAC_EV_TKIP_MIC_FAILURE, hSecHandleEvtTkipMicFailure), NDIS_STATUS_SUCCESS);
  st.ap().ClearHeard();

  MicFailure(st);
  AssociatedStack::Run(1000);
  MicFailure(st);
  ASSERT_EQ(s->bBlockingActive, 1);
  AssociatedStack::Run(140);
  EXPECT_TRUE(Ending(st).empty()) << "not before 150 ms";
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !Ending(st).empty(); }, 500));
  AssociatedStack::Run(50);
  const auto ending = Ending(st);
  ASSERT_EQ(ending.size(), 1u);
  EXPECT_EQ(ending[0].frameControl, sim::air::kFcDeauth);
  ASSERT_TRUE(ending[0].deauth);
  EXPECT_FALSE(ending[0].deauth->disassociation);
  EXPECT_EQ(ending[0].deauth->reason, kReasonMicFailure);
  EXPECT_TRUE(AssociatedStack::RunUntil([&] { return !st.Associated(); }, 500));
}

}  // namespace
}  // namespace e2e
