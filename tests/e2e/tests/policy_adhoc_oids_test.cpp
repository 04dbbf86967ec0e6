// The policy's OIDs on the OS's ad hoc road through the host: association information
// of a started network with a peer (the lower MAC's), the current channel, and ad hoc
// turned to 2 on the open ad hoc connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/e2e/tests/ibss_os_scene.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace e2e::ibss {
namespace {

constexpr ULONG kAdHocConnection = 0xFF100118;
constexpr ULONG kEnumAssociationInfo = 0x0E01018D, kCurrentChannel = 0x0D010335, kCurrentFrequency = 0x0D010342;

std::vector<uint8_t> Word(ULONG v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
ULONG At32(const std::vector<uint8_t>& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}
bool Holds(const std::vector<uint8_t>& buffer, const Mac& mac) {
  return std::search(buffer.begin(), buffer.end(), mac.begin(), mac.end()) != buffer.end();
}

TEST(PolicyAdhocOidsHost, AssociationInformationChannelAndAdHocTurnedOff) {
  IbssLink l;
  ASSERT_TRUE(l.ok()) << l.stack.error();
  // The ad hoc start channel set by the OS: stored, and the management software told 0x80.
  size_t mark = l.Mark();
  const auto start = l.stack.host().Set(kCurrentChannel, Word(kChannel));
  ASSERT_EQ(start.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(start.bytes_read, 4u);
  ULONG ibssChannel = 0;
  hmacAlPtGetOrdinal(l.stack.upper(), MIB_IBSS_CHANNEL, &ibssChannel);
  EXPECT_EQ(ibssChannel, static_cast<ULONG>(kChannel));
  EXPECT_EQ(l.Privates(mark), std::vector<uint16_t>{VOKRA_EVENT_NDIS_WLAN_OIDS_USED});
  // A channel outside 1-14 is refused and tells nothing.
  mark = l.Mark();
  EXPECT_NE(l.stack.host().Set(kCurrentChannel, Word(15)).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(l.Privates(mark).empty());

  const auto r = l.Adhoc();
  ASSERT_TRUE(l.completion && l.completion->status == 0) << l.All(r.connectMark);
  AssociatedStack::Run(300);
  mark = l.Mark();
  ASSERT_TRUE(l.JoinOurs(kPeerA));
  ASSERT_TRUE(os::OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, mark).has_value(); }, 2000))
      << l.All(mark);

  // The peer is in the association information the lower MAC keeps for the network.
  const auto info = l.stack.host().Query(kEnumAssociationInfo, 4096);
  ASSERT_EQ(info.status, NDIS_STATUS_SUCCESS);
  EXPECT_GE(At32(info.buffer, 4), 1u);
  EXPECT_EQ(info.bytes_written, 16 + 328 * At32(info.buffer, 8));
  EXPECT_TRUE(Holds(info.buffer, kPeerA));

  const auto channel = l.stack.host().Query(kCurrentChannel, 4);
  ASSERT_EQ(channel.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(channel.buffer, 0), static_cast<ULONG>(l.OurChannel()));
  EXPECT_EQ(At32(channel.buffer, 0), static_cast<ULONG>(kChannel));
  // In the extensible-station mode the frequency answers the tuned channel too.
  const auto frequency = l.stack.host().Query(kCurrentFrequency, 4);
  ASSERT_EQ(frequency.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(frequency.buffer, 0), static_cast<ULONG>(kChannel));

  // Ad hoc to 2 (not allowed): the open ad hoc connection's policy is no longer applied
  // and the management software is told 2.
  mark = l.Mark();
  const auto set = l.stack.host().PrivateMethod(kAdHocConnection, 2, Word(2), 0, true);
  ASSERT_EQ(set.status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(200);
  EXPECT_EQ(l.Ord(MIB_DISABLE_AD_HOC), 2u);
  auto* policy = policyOf(scGetService(l.stack.upper()->services, kPolicyServiceId));
  ASSERT_NE(policy, nullptr);
  EXPECT_NE(policy->state, POLICY_MANAGER_POLICY_APPLIED);
  bool told = false;
  const auto& log = l.stack.host().status_log();
  for (size_t i = mark; i < log.size(); i++)
    if (log[i].private_code && *log[i].private_code == VOKRA_EVENT_AD_HOC_STATUS && log[i].buffer.size() >= 4)
      told = At32(std::vector<uint8_t>(log[i].buffer.end() - 4, log[i].buffer.end()), 0) == 2;
  EXPECT_TRUE(told) << l.All(mark);
}

}  // namespace
}  // namespace e2e::ibss
