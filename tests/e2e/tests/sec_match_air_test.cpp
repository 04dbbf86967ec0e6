// Security matching on the air: an open, a WEP and a WPA2-PSK AP of one SSID, the two
// secured ones stronger. For each of the OS's lists (open with no cipher, open with WEP,
// WPA2-PSK with CCMP) every connection attempt names the AP the lists allow, the others
// are no candidate (priority -1, the security mismatch bit), and the security records
// hold what the beacons carry.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/e2e/tests/policy_air_scene.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec.h"

namespace e2e {
namespace {

using namespace policy_air;

constexpr char kSsid[] = "office";
constexpr ULONG kRecorderSlot = 12;  // the QoS service's row, not built: free for a recorder

std::mutex gAttemptsLock;
std::vector<Mac> gAttempts;

NDIS_STATUS RecordAttempt(MacService*, FlowContext*, MacEvent* ev) {
  if (!ev->data || ev->length < sizeof(MibBssKey)) return NDIS_STATUS_SUCCESS;
  Mac m{};
  std::memcpy(m.data(), static_cast<const MibBssKey*>(ev->data)->bssid, 6);
  std::lock_guard<std::mutex> g(gAttemptsLock);
  gAttempts.push_back(m);
  return NDIS_STATUS_SUCCESS;
}

ApConfig Ap(uint8_t n, uint8_t channel, int dbm) {
  ApConfig c = sim::air::NamedAp(kSsid, MacOf(n), channel);
  c.levelDbm = dbm;
  return c;
}

BssSecurityRecord SecurityOf(AirScene& s, const Mac& bssid) {
  BssSecurityRecord out{};
  Mib* mib = s.link.stack.upper()->mib;
  MibBssKey key{};
  std::memcpy(key.bssid, bssid.data(), 6);
  key.ssidLength = sizeof(kSsid) - 1;
  std::memcpy(key.ssid, kSsid, key.ssidLength);
  key.band = 0;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  void* record = nullptr;
  void* security = nullptr;
  if (mibBssTblFindRecord(mib->bssTable, &key, &record) == NDIS_STATUS_SUCCESS &&
      mibBssTblGetFld(mib->bssTable, kBssFieldSecurity, record, &security) == NDIS_STATUS_SUCCESS && security)
    std::memcpy(&out, security, sizeof(out));
  imibReleaseTblLock(mib, &lock);
  return out;
}

// One scene per list of the OS's: every attempt names the AP the lists allow.
TEST(SecurityMatchOnTheAir, TheOsListsPickTheApTheyAllow) {
  const struct {
    const char* what;
    uint32_t auth, unicast, multicast;
    uint8_t allowed;
  } cases[] = {
      {"open system, no cipher", dot11::kAuthOpenSystem, dot11::kCipherNone, dot11::kCipherNone, 1},
      {"open system, WEP", dot11::kAuthOpenSystem, 0x101, 0x101, 2},
      {"WPA2-PSK, CCMP", 7, 4, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      gAttempts.clear();
      AirScene s;
      ASSERT_TRUE(s.ok()) << s.link.stack.error();
      s.Add(Ap(1, 11, -60));
      ApConfig wep = Ap(2, 6, -40);
      wep.privacy = true;
      s.Add(wep);
      ApConfig wpa2 = Ap(3, 1, -42);
      wpa2.rsnElement = sim::air::ApSecurityElement::Rsn(4, 2);
      s.Add(wpa2);
      ASSERT_EQ(emRegisterHandlerForEvent(s.link.stack.upper()->eventManager, HMAC_EV_ATTEMPT_TO_CONNECT,
                                          kRecorderSlot, RecordAttempt),
                NDIS_STATUS_SUCCESS);

      dot11::OsConnectOptions o = s.Options(kSsid);
      o.security.authAlgorithms = {c.auth};
      o.security.unicastCiphers = {c.unicast};
      o.security.multicastCiphers = {c.multicast};
      // A secured connection need not complete: only its attempts are looked at.
      const auto r = s.Connect(o, c.allowed == 1 ? 5000 : 1000);
      ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
      if (c.allowed == 1) {
        ASSERT_TRUE(s.link.completion) << s.link.Text(r.connectMark);
        EXPECT_EQ(s.link.completion->status, 0u) << s.link.Text(r.connectMark);
        ASSERT_TRUE(OsLink::Wait([&] { return s.AssociatedAp() != nullptr; }, 200));
        EXPECT_EQ(s.AssociatedAp()->Bssid(), MacOf(1));
      }
      {
        std::lock_guard<std::mutex> g(gAttemptsLock);
        ASSERT_FALSE(gAttempts.empty());
        for (const Mac& m : gAttempts) EXPECT_EQ(m, MacOf(c.allowed));
      }

      const auto entries = s.Entries();
      for (uint8_t n : {1, 2, 3}) {
        const auto it = entries.find({MacOf(n), kSsid});
        ASSERT_NE(it, entries.end()) << int(n);
        if (n == c.allowed) {
          EXPECT_GE(it->second.priority, 0) << int(n);
          EXPECT_EQ(it->second.noMatch & 1u, 0u) << int(n);
        } else {
          EXPECT_EQ(it->second.priority, -1) << int(n);
          EXPECT_EQ(it->second.noMatch & 1u, 1u) << int(n);
        }
      }
      if (c.allowed == 1) {
        const BssSecurityRecord open = SecurityOf(s, MacOf(1)), w = SecurityOf(s, MacOf(2)),
                                rsn = SecurityOf(s, MacOf(3));
        EXPECT_EQ(open.privacy, 0);
        EXPECT_EQ(open.matched, 1);
        EXPECT_EQ(w.privacy, 1);
        EXPECT_EQ(w.rsnIeSeen, 0);
        EXPECT_EQ(rsn.privacy, 1);
        EXPECT_EQ(rsn.rsnIeSeen, 1);
        EXPECT_EQ(rsn.rsnIeValid, 1);
        EXPECT_EQ(rsn.rsnPairwiseMask, 0x20);
        EXPECT_EQ(rsn.rsnAkmMask, 0x02);
      }
    }
    for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
    platform::ndis::ClearViolations();
  }
}

}  // namespace
}  // namespace e2e
