// The connection manager's OIDs on a link the OS connected through the host: the association
// entry through OID_DOT11_ENUM_ASSOCIATION_INFO, and the 40 MHz settings of each band on a
// 5 GHz link.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ndis/dot11.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace e2e {
namespace {

using hcnct::g_mu;
using hcnct::g_posted;
using hcnct::kRecorder;
using hcnct::PostedOf;
using hcnct::Record;
using os::OsLink;
using platform::ndis::host::OidResult;

// Works the connection manager from the OS side: `Scene` connects a link through the host, and the
// tests then send OIDs and look at the answers and at the events recorded meanwhile. Its
// constructor empties the shared event list and registers the recorder before `Connect`, so events
// of connecting itself are in the list too. The first test reads the association entry and varies
// the AP's rates; the second flips both bands' width settings and looks only at the termination
// reasons added since the connection.
constexpr NDIS_OID kEnumAssociationInfo = 0x0E01018D;
constexpr NDIS_OID kChannelMode52 = 0xFF10013B;
constexpr NDIS_OID kChannelMode24 = 0xFF100153;
constexpr ULONG kListHead = 16;
constexpr ULONG kEntry = sizeof(DOT11_ASSOCIATION_INFO_EX);
constexpr uint16_t k5GhzChannel = 36;

// A read past the end gives 0, so a short answer fails a comparison with 1 without touching memory
// outside the buffer.
ULONG At32(const std::vector<uint8_t>& b, size_t at) {
  ULONG v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// An OS connection with the recorder on the events the policy and the manager post.
struct Scene {
  explicit Scene(StackOptions o = {}) : l(o) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      // The list is shared by all scenes, so events of an earlier test would be counted here if
      // they stayed.
      g_posted.clear();
    }
    // Without a running stack nothing can be registered; the test's own check of `l.ok()` reports
    // the error.
    if (!l.ok()) return;
    for (ULONG id : {HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, HMAC_EV_TERMINATE_CONNECTION})
      emRegisterHandlerForEvent(l.stack.upper()->eventManager, id, kRecorder, Record);
  }
  ::testing::AssertionResult Connect() {
    const auto r = l.Connect();
    if (r.status != NDIS_STATUS_SUCCESS)
      return ::testing::AssertionFailure() << r.failedStep << " " << std::hex << r.status << " list "
                                           << r.bssList.entries.size();
    // An accepted request may still end without a connection, so the completion is checked
    // separately; 999 in the message means that none arrived.
    if (!l.Connected())
      return ::testing::AssertionFailure() << "completion " << (l.completion ? l.completion->status : 999)
                                           << " list " << r.bssList.entries.size() << l.Text(r.connectMark);
    return ::testing::AssertionSuccess();
  }
  OidResult Entries(ULONG length) { return l.stack.host().Query(kEnumAssociationInfo, length); }
  NDIS_STATUS PrivateSet(NDIS_OID oid, ULONG value) { return hcnct::PrivateSet(l.stack, oid, value); }
  // Runs `change` on the active BSS's description with the table locked, and skips it when there
  // is no active BSS or no such field.
  void Description(const std::function<void(BssDescription&)>& change) {
    Mib* mib = l.stack.upper()->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    void* active = mibBssTblGetActive(mib->bssTable);
    void* field = nullptr;
    if (active && mibBssTblGetFld(mib->bssTable, ULONG{kBssFieldDescription}, active, &field) == NDIS_STATUS_SUCCESS &&
        field)
      change(*static_cast<BssDescription*>(field));
    imibReleaseTblLock(mib, &lock);
  }
  BssDescription Active() {
    // Without an active BSS the copy stays zeroed, so its band reads 0 and the test's check for
    // band 1 fails.
    BssDescription d{};
    Description([&](BssDescription& e) { d = e; });
    return d;
  }
  OsLink l;
};

StackOptions On5Ghz() {
  StackOptions o;
  o.ap_channel = k5GhzChannel;
  return o;
}

TEST(HcnctOidsOs, AssociationEntryThroughTheOsQuery) {
  Scene s;
  ASSERT_TRUE(s.l.ok()) << s.l.stack.error();
  // Rates the driver does not know (63.5, 0.5 and 1.5 Mbit/s) among the AP's.
  s.l.stack.ap().UpdateConfig([](sim::air::ApConfig& c) {
    // Rates count in units of 500 kbit/s, with the top bit as a flag: 0x82 is 1 Mbit/s and 0x7F is
    // 127 units, or 63.5 Mbit/s.
    c.rates = {0x82, 0x84, 0x7F, 0x8B, 0x96, 0x01, 0x0C};
    c.extendedRates = {0x30, 0x03, 0x6C};
  });
  ASSERT_TRUE(s.Connect());
  AssociatedStack::Run(300);  // a beacon with the rates, traffic counted

  // Room for the head and exactly one entry, the smallest buffer that can succeed.
  const OidResult r = s.Entries(kListHead + kEntry);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // The policy's handler asked the manager for the infrastructure entry.
  ASSERT_EQ(PostedOf(HMAC_EV_ENUM_ASSOCIATION_INFO_BSS).size(), 1u);
  EXPECT_EQ(r.bytes_written, kListHead + kEntry);
  ASSERT_GE(r.buffer.size(), kListHead + kEntry);
  EXPECT_EQ(r.buffer[0], 0x80);
  EXPECT_EQ(At32(r.buffer, 4), 1u);  // entries returned
  EXPECT_EQ(At32(r.buffer, 8), 1u);  // entries in all
  DOT11_ASSOCIATION_INFO_EX info;
  std::memcpy(&info, r.buffer.data() + kListHead, sizeof(info));
  EXPECT_EQ(0, std::memcmp(info.PeerMacAddress, AssociatedStack::kBssid.data(), 6));
  EXPECT_EQ(0, std::memcmp(info.BSSID, AssociatedStack::kBssid.data(), 6));
  EXPECT_EQ(info.usAssociationID, 1);
  EXPECT_EQ(info.dot11AssociationState, dot11_assoc_state_auth_assoc);
  EXPECT_EQ(info.dot11PowerMode, dot11_power_mode_active);
  EXPECT_GT(info.liAssociationUpTime.QuadPart, 0);
  const std::vector<uint8_t> rates(info.ucPeerSupportedRates, info.ucPeerSupportedRates + 8);
  // The flag bit is masked off (0x8B becomes 11), the unknown 127, 1 and 3 are dropped, and the
  // rest keep the AP's order, basic list first. The closing 0 shows that nothing follows.
  EXPECT_EQ(rates, (std::vector<uint8_t>{2, 4, 11, 22, 12, 48, 108, 0}));
  EXPECT_GT(info.ullNumOfRxPacketSuccesses + info.ullNumOfTxPacketSuccesses, 0u);

  // Room for the head alone: the bytes one entry needs.
  const OidResult head = s.Entries(kListHead);
  // A buffer that holds the head but no entry is refused, and the needed size counts both.
  EXPECT_EQ(head.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(head.bytes_needed, kListHead + kEntry);

  // More than 255 known rates: the manager refuses the entry and the OS query fails.
  s.l.stack.ap().UpdateConfig([](sim::air::ApConfig& c) {
    // 200 and 100 make 300 rates, all of them known, so dropping unknown ones cannot bring the
    // list under 255.
    c.rates = std::vector<uint8_t>(200, 0x0C);
    c.extendedRates = std::vector<uint8_t>(100, 0x18);
  });
  // The entry's rates come from what the AP airs, so the new configuration needs time to be heard.
  AssociatedStack::Run(300);
  EXPECT_NE(s.Entries(kListHead + kEntry).status, NDIS_STATUS_SUCCESS);
}

TEST(HcnctOidsOs, OnFiveGigahertzOnlyTheFiveGigahertzSettingEndsTheLink) {
  Scene s(On5Ghz());
  ASSERT_TRUE(s.l.ok()) << s.l.stack.error();
  ASSERT_TRUE(s.Connect());
  // The two checks make sure that the link really is on the 5 GHz band; otherwise the width tests
  // below would prove the wrong thing.
  ASSERT_EQ(s.Active().key.band, 1u);
  ASSERT_EQ(s.l.stack.microcode().commands().Conn().RxOnSlot(0)->channel, k5GhzChannel);
  const size_t before = hcnct::TerminationReasons().size();  // the connect request's own
  // Copies only the reasons past the baseline, so calling it again always gives the current
  // additions.
  auto since = [&] {
    const auto all = hcnct::TerminationReasons();
    return std::vector<ULONG>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };

  ULONG width24 = 0;
  hmacAlPtGetOrdinal(s.l.stack.upper(), MIB_CHANNEL_WIDTH_24, &width24);
  // Sets the opposite of the current value, because setting the same one would do nothing on any
  // band.
  ASSERT_EQ(s.PrivateSet(kChannelMode24, width24 ? 0 : 1), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(50);
  EXPECT_TRUE(since().empty());
  EXPECT_TRUE(s.l.stack.Associated());

  ULONG width52 = 0;
  hmacAlPtGetOrdinal(s.l.stack.upper(), MIB_CHANNEL_WIDTH_52, &width52);
  ASSERT_EQ(s.PrivateSet(kChannelMode52, width52 ? 0 : 1), NDIS_STATUS_SUCCESS);
  // Polls until a reason turns up; the termination need not be finished when the set returns.
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !since().empty(); }, 500));
  EXPECT_EQ(since(), std::vector<ULONG>{kHcnctTermNoPenalty});
}

}  // namespace
}  // namespace e2e
