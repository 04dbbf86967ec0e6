// CCKM on the air, through the OS's road: the AP offers the CCKM AKM; the first
// association is a full one; with a KRK set through the host, each association the AP
// sends the station back to carries the CCKM element, numbered from 2, whose MIC the AP
// checks with its own HMAC-MD5; request 2 refused leaves 3 in the record and the KRK; request
// 4 refused leaves 5, the KRK goes and the station associates in full.
#include <gtest/gtest.h>

#include "sim/air/ap_authenticator.h"
#include "tests/e2e/tests/policy_air_scene.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace e2e {
namespace {

using namespace policy_air;
using Bytes = std::vector<uint8_t>;

constexpr char kSsid[] = "office";
constexpr NDIS_OID kOidCckm = 0xFF100A0D;
constexpr NDIS_OID kOidAddKrk = 0xFFEDC1A2;
constexpr ULONG kSecurityService = 13;
// The association settles before the AP sends the station away again.
constexpr uint64_t kSettleMs = 2000;

// The (re)association requests the AP took from `from` on: each one's CCKM element checked
// under `krk` against the request's own RSN element (none: no CCKM element).
std::vector<std::optional<sim::air::CckmCheck>> Requests(sim::air::ServingAp& ap, const Mac& own,
                                                         const std::array<uint8_t, 16>& krk, size_t from) {
  std::vector<std::optional<sim::air::CckmCheck>> out;
  const auto heard = ap.Heard();
  for (size_t i = from; i < heard.size(); i++) {
    if (!heard[i].assoc) continue;
    const auto* rsn = heard[i].assoc->Find(48);
    const auto* cckm = heard[i].assoc->Find(156);
    if (!cckm || !rsn) {
      out.emplace_back();
      continue;
    }
    Bytes r = {48, static_cast<uint8_t>(rsn->body.size())}, c = {156, static_cast<uint8_t>(cckm->body.size())};
    r.insert(r.end(), rsn->body.begin(), rsn->body.end());
    c.insert(c.end(), cckm->body.begin(), cckm->body.end());
    out.push_back(sim::air::CheckCckmElement(krk.data(), own, ap.Bssid(), r.data(), r.size(), c.data(), c.size()));
  }
  return out;
}

TEST(CckmOnTheAir, RequestsProveTheKrkAndItGoesAtFive) {
  AirScene s;
  ASSERT_TRUE(s.ok()) << s.link.stack.error();
  ApConfig c = sim::air::NamedAp(kSsid, MacOf(3), 1);
  sim::air::ApSecurityElement rsn = sim::air::ApSecurityElement::Rsn(4, 1);
  rsn.akm = std::vector<sim::air::ApSuite>{sim::air::CcxSuite(0)};
  c.rsnElement = rsn;
  sim::air::ServingAp& ap = s.Add(c);
  auto& host = s.link.stack.host();
  const Mac own = s.link.stack.own();
  ASSERT_EQ(host.PrivateMethod(kOidCckm, kOidKindPrivateSet, {1, 0, 0, 0}, 0, true).status, NDIS_STATUS_SUCCESS);
  dot11::OsConnectOptions o = s.Options(kSsid);
  o.security.authAlgorithms = {6};    // RSNA
  o.security.unicastCiphers = {4};    // CCMP
  o.security.multicastCiphers = {4};
  s.Connect(o, 1000);
  ASSERT_TRUE(OsLink::Wait([&] { return ap.StateOf(own) == sim::air::StationState::kAssociated; }, 2000));
  const std::array<uint8_t, 16> krk = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                       0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  auto first = Requests(ap, own, krk, 0);
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(first.back()) << "a full association first";
  Bytes key(48, 0);
  key[0] = 48;
  key[8] = 16;
  std::copy(krk.begin(), krk.end(), key.begin() + 32);
  ASSERT_EQ(host.PrivateMethod(kOidAddKrk, kOidKindPrivateSet, key, 0, false).status, NDIS_STATUS_SUCCESS);
  ap.SetKrk(own, krk);
  OsLink::Wait([] { return false; }, kSettleMs);
  const HmacSecurityContext* sec = secContextOf(scGetService(s.link.stack.upper()->services, kSecurityService));
  ASSERT_EQ(sec->cckmKrk.bValid, 1);
  // The AP sends the station away and refuses the request it comes back with once; the
  // requests it heard since `mark` once the station is associated again.
  sim::air::ApAnswers answers = ap.Answers();
  auto refusedOnce = [&](size_t mark) {
    answers.assocStatus = 17;
    ap.SetAnswers(answers);
    ap.SendDeauthentication(own, 1);
    bool restored = false;
    EXPECT_TRUE(OsLink::Wait(
        [&] {
          const auto requests = Requests(ap, own, krk, mark);
          if (!restored && !requests.empty()) {
            answers.assocStatus = 0;
            ap.SetAnswers(answers);
            restored = true;
          }
          return requests.size() >= 2 && ap.StateOf(own) == sim::air::StationState::kAssociated;
        },
        60000));
    return Requests(ap, own, krk, mark);
  };
  // Request 2 refused leaves 3 in the record: the KRK stays and request 3 follows, whose
  // MIC the AP accepts.
  {
    const auto requests = refusedOnce(ap.Heard().size());
    ASSERT_EQ(requests.size(), 2u);
    for (uint32_t i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(requests[i]);
      EXPECT_TRUE(requests[i]->mic_ok);
      EXPECT_EQ(requests[i]->request_number, 2 + i);
    }
    const auto station = ap.Station(own);
    ASSERT_TRUE(station && station->cckm);
    EXPECT_TRUE(station->cckm->mic_ok) << "the AP's own check";
    EXPECT_EQ(sec->cckmKrk.bValid, 1);
    OsLink::Wait([] { return false; }, kSettleMs);
  }
  // Request 4 refused leaves 5: the KRK goes and the station asks for a full association,
  // which the AP takes.
  const size_t mark = ap.Heard().size();
  const auto requests = refusedOnce(mark);
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[0]);
  EXPECT_TRUE(requests[0]->mic_ok);
  EXPECT_EQ(requests[0]->request_number, 4u);
  EXPECT_FALSE(requests[1]) << "a full association";
  EXPECT_EQ(sec->cckmKrk.bValid, 0);
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();
}

}  // namespace
}  // namespace e2e
