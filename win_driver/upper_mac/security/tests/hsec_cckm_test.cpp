// CCKM: MD5 and HMAC-MD5 against the RFCs and OpenSSL; the CCKM and KRK OIDs through the
// host; the fast-reassociation transitions, the CCKM element and its MIC (checked by the
// simulated AP's own HMAC-MD5) on a running adapter.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <optional>
#include <random>

#include "platform/ndis/dot11_keys.h"
#include "sim/air/ap_authenticator.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/tests/hsec_fixture.h"

namespace hsec_test {
namespace {

std::string Hex(const UCHAR* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {d[b[i] >> 4], d[b[i] & 15]};
  return s;
}

std::string Md5(const Bytes& m) {
  SecMd5Context c;
  secMd5Init(&c);
  secMd5Update(&c, m.data(), static_cast<ULONG>(m.size()));
  UCHAR out[16];
  secMd5Final(&c, out);
  return Hex(out, 16);
}

std::string Hmac(const Bytes& key, const Bytes& m) {
  UCHAR out[16];
  secHmacMd5(key.data(), static_cast<ULONG>(key.size()), m.data(), static_cast<ULONG>(m.size()), out);
  return Hex(out, 16);
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(SecMd5, Rfc1321Suite) {
  const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5(Text(c.message)), c.digest) << c.message;
}

// RFC 2202's seven HMAC-MD5 cases; the first three are RFC 2104's samples.
TEST(SecMd5, HmacRfc2202Cases) {
  const struct {
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {Bytes(16, 0x0b), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {Text("Jefe"), Text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       Bytes(50, 0xcd),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {Bytes(16, 0x0c), Text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  int n = 1;
  for (const auto& c : cases) EXPECT_EQ(Hmac(c.key, c.data), c.mac) << "case " << n++;
}

// The KRK fills the first 16 bytes of its 32-byte key area: the MIC is the 16-byte key's.
TEST(SecMd5, KeyAreaWithZeroTailIsTheSixteenByteKey) {
  Bytes krk(16);
  for (size_t i = 0; i < krk.size(); i++) krk[i] = static_cast<UCHAR>(0xA0 + i);
  Bytes area = krk;
  area.resize(32, 0);
  const Bytes message = Text("station, BSSID, element, timestamp, request number");
  EXPECT_EQ(Hmac(area, message), Hmac(krk, message));
  area[31] = 1;
  EXPECT_NE(Hmac(area, message), Hmac(krk, message));
}

TEST(SecMd5, RandomInputsAgreeWithOpenSsl) {
  std::mt19937 rng(57);
  for (int round = 0; round < 300; round++) {
    Bytes m(rng() % 400), key(rng() % 100);
    for (auto& b : m) b = static_cast<UCHAR>(rng());
    for (auto& b : key) b = static_cast<UCHAR>(rng());
    // In pieces that cross the block boundaries at random places.
    SecMd5Context c;
    secMd5Init(&c);
    for (size_t at = 0; at < m.size();) {
      const size_t piece = std::min<size_t>(m.size() - at, rng() % 90);
      secMd5Update(&c, m.data() + at, static_cast<ULONG>(piece));
      at += piece;
    }
    UCHAR mine[16], theirs[16];
    secMd5Final(&c, mine);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), theirs, &n, EVP_md5(), nullptr);
    ASSERT_EQ(Hex(mine, 16), Hex(theirs, 16)) << m.size();
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), m.data(), m.size(), theirs, &n);
    ASSERT_EQ(Hmac(key, m), Hex(theirs, 16)) << m.size() << " " << key.size();
  }
}

constexpr NDIS_OID kOidCckm = 0xFF100A0D;
constexpr NDIS_OID kOidAddKrk = 0xFFEDC1A2;
constexpr NDIS_OID kOidRemoveKrk = 0xFFEDC1A3;
constexpr UCHAR kStation[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x57};
// A WPA2 CCKM station's RSN element: version 1, group CCMP, CCMP, AKM 00-40-96-00; no
// capabilities (20 bytes).
const Bytes kRsnCckm = {48, 18, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x40, 0x96, 0x00};
// Its WPA form.
const Bytes kWpaCckm = {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2,
                        1,   0,  0x00, 0x40, 0x96, 0x00};

Bytes KrkOid(const Bytes& krk, ULONG keyLength, size_t size = 48) {
  Bytes b(size, 0);
  if (size >= 12) {
    const ULONG head[3] = {static_cast<ULONG>(size), 0, keyLength};
    std::memcpy(b.data(), head, sizeof(head));
  }
  for (size_t i = 0; i < krk.size() && 32 + i < size; i++) b[32 + i] = krk[i];
  return b;
}

class CckmTest : public SecurityTest {
 public:
  void SetUp() override {
    SecurityTest::SetUp();
    krk_.resize(16);
    for (size_t i = 0; i < krk_.size(); i++) krk_[i] = static_cast<UCHAR>(0x5A ^ (i * 29));
    entry_ = Entry(0x61);
    ASSERT_NE(entry_, nullptr);
    entry_->timestamp = 0x0102030405060708ull;
    key_ = entry_->key;
    // The active BSS: the KRK OIDs raise their events on it.
    MibLockRequest request{};
    request.bssTable = c_->upperFp->mib->bssTable;
    imibAquireTblLock(c_->upperFp->mib, &request);
    mibBssTblSetActive(request.bssTable, &key_);
    imibReleaseTblLock(c_->upperFp->mib, &request);
    Record()->saMode = SA_MODE_NOT_DEFINED;
    Record()->saState = SA_STATE_ENCR_NOT_DEFINED;
    ActiveRecord()->authMode = kVokraAuthWpa2;
    ActiveRecord()->unicastCipher = 4;
  }
  // A management tool's set; the 0xFF10 family's OIDs come in the envelope.
  OidResult Private(NDIS_OID oid, const Bytes& data) {
    return adapter_->PrivateMethod(oid, kOidKindPrivateSet, data, 0, (oid >> 16) == 0xFF10);
  }
  BssSecurityRecord* Record() {
    void* r = nullptr;
    mibBssTblGetFld(c_->upperFp->mib->bssTable, kBssFieldSecurity, entry_, &r);
    return static_cast<BssSecurityRecord*>(r);
  }
  std::pair<ULONG, ULONG> State() { return {Record()->saMode, Record()->saState}; }
  NDIS_STATUS Raise(ULONG event) {
    return InFlow([&](FlowContext* flow) { return prvhSecRaiseSaEvent(S(), flow, &key_, 0, event); });
  }
  // A reassociation request carrying `own` (RSN or WPA element), through the CCKM fill
  // action with the BSS table held as the state machine holds it. The request's body.
  struct Request {
    NDIS_STATUS status;
    std::vector<Bytes> cckm;  // the CCKM elements added
  };
  Request Fill(const Bytes& own) {
    Request out{};
    out.status = InFlow([&](FlowContext* flow) {
      UCHAR body[512] = {};
      MgmtFrameDescriptor f{};
      f.header.frameControl = 0x20;
      std::memcpy(f.header.address2, kStation, 6);
      std::memcpy(f.header.address3, key_.bssid, 6);
      f.writePosition = body;
      f.bodyEnd = body + sizeof(body);
      if (!own.empty()) {
        const ULONG list = own[0] == 48 ? IeKindTable[48] : kIeKindWpa;
        EXPECT_EQ(utilAddIeBounded(flow, &f.writePosition, f.bodyEnd, own.data(), &f.ie.lists[list]), 0);
      }
      SaEventContext e{};
      e.flow = flow;
      e.securityContext = S();
      e.lockMode = 1;
      if (hSecLockGetBSSEntry(S(), &key_, 0, 1, &e.lockRequest, &e.securityRecord, &e.bssDescription) != 0)
        return NDIS_STATUS_FAILURE;
      std::memcpy(e.bssid, key_.bssid, 6);
      const NDIS_STATUS status = prvhSecCckmAssocReqFill(flow, &e, &f);
      if (!e.lockReleased) imibReleaseTblLock(S()->pMib, &e.lockRequest);
      for (const IeListNode* n = f.ie.lists[IeKindTable[156]].first; n; n = n->next)
        out.cckm.emplace_back(n->element, n->element + 2 + n->element[1]);
      return status;
    });
    return out;
  }
  // The AP's check of an element under the test's KRK.
  std::optional<sim::air::CckmCheck> Check(const Bytes& own, const Bytes& element) {
    sim::air::MacAddress sta, bssid;
    std::copy(kStation, kStation + 6, sta.begin());
    std::copy(key_.bssid, key_.bssid + 6, bssid.begin());
    return sim::air::CheckCckmElement(krk_.data(), sta, bssid, own.data(), own.size(), element.data(), element.size());
  }
  // The application's association elements, as the policy keeps them.
  void AppElements(const Bytes& elements, ULONG elementBytes) {
    Bytes info(20, 0);
    const ULONG total = static_cast<ULONG>(20 + elements.size());
    std::memcpy(info.data(), &total, 4);
    std::memcpy(info.data() + 16, &elementBytes, 4);
    info.insert(info.end(), elements.begin(), elements.end());
    ASSERT_EQ(mibOrdVarLenTblSetLocked(c_->upperFp->mib, MIB_APP_ASSOC_INFO, total, info.data()), 0);
  }
  // A CCKM attempt with the KRK set through its OID (the attempt's RSNA handlers take it).
  void FastAttempt() {
    ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);
    ASSERT_EQ(Private(kOidAddKrk, KrkOid(krk_, 16)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);
    ASSERT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC));
  }
  bool KrkHeld() {
    const Bytes zero(32, 0);
    return S()->cckmKrk.bValid == 1 && std::memcmp(S()->cckmKrk.material, krk_.data(), 16) == 0 &&
           std::memcmp(S()->cckmKrk.material + 16, zero.data(), 16) == 0;
  }
  bool KrkGone() {
    const Bytes zero(32, 0);
    return S()->cckmKrk.bValid == 0 && std::memcmp(S()->cckmKrk.material, zero.data(), 32) == 0;
  }

  Bytes krk_;
  BssDescription* entry_ = nullptr;
  MibBssKey key_{};
};

TEST_F(CckmTest, CckmOidSetsTheModeFromFourBytes) {
  const OidResult shortSet = Private(kOidCckm, {1, 0, 0});
  EXPECT_EQ(shortSet.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortSet.bytes_needed, 8u + 12u + 4u);  // behind the method's header and the envelope
  EXPECT_EQ(S()->bCckmEnabled, 0);
  EXPECT_EQ(Private(kOidCckm, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->bCckmEnabled, 1);
  EXPECT_EQ(adapter_->PrivateMethod(kOidCckm, kOidKindPrivateQuery, {}, 4, true).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->bCckmEnabled, 1);
  EXPECT_EQ(Private(kOidCckm, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->bCckmEnabled, 0);
}

// The KRK OIDs: refused when short or not a 16-byte key (its length checked before any key
// byte is read), kept in the first 16 bytes of the key area, removed; never in a view.
TEST_F(CckmTest, KrkOidsAddCheckAndRemove) {
  ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);  // the RSNA handlers take the KRK OIDs
  const struct {
    const char* name;
    Bytes data;
    NDIS_STATUS status;
    ULONG needed;
  } refused[] = {
      {"47 bytes", KrkOid(krk_, 16, 47), NDIS_STATUS_INVALID_LENGTH, 8 + 48},
      {"no bytes", {}, NDIS_STATUS_INVALID_LENGTH, 8 + 48},
      {"KeyLength 15", KrkOid(krk_, 15), NDIS_STATUS_INVALID_DATA, 8},
      {"KeyLength past the buffer", KrkOid(krk_, 0xFFFFFFF0), NDIS_STATUS_INVALID_DATA, 8},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const OidResult r = Private(kOidAddKrk, c.data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes_needed, c.needed);
    EXPECT_TRUE(KrkGone());
  }
  EXPECT_EQ(Private(kOidAddKrk, KrkOid(krk_, 16)).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(KrkHeld());
  // The context view shows that a KRK is held, not the KRK.
  std::vector<char> text(64 * 1024, 0);
  VornViewContext v{{text.data(), 0, static_cast<ULONG>(text.size() - 1)}, 4, nullptr};
  VornViewContext* p = &v;
  MacEvent e{};
  e.id = HMAC_EV_VORN_TEST_VIEW;
  e.data = &p;
  e.length = sizeof(p);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return hSecHandleEvtVornTestView(&S()->head, flow, &e); }),
            NDIS_STATUS_SUCCESS);
  const std::string view(text.data(), v.text.used);
  EXPECT_NE(view.find("ccx.cckmKrk.bValid 1"), std::string::npos);
  std::string upper = Hex(krk_.data(), 4);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(view.find(Hex(krk_.data(), 4)), std::string::npos);
  EXPECT_EQ(view.find(upper), std::string::npos);
  EXPECT_EQ(view.find(std::string(krk_.begin(), krk_.begin() + 4)), std::string::npos);
  EXPECT_EQ(Private(kOidRemoveKrk, {}).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(KrkGone());
}

// Without a KRK a CCKM attempt is a full association; with one, a fast reassociation.
TEST_F(CckmTest, AttemptChoosesFastReassociationByTheKrk) {
  ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY));
  EXPECT_EQ(Record()->cckmRequestNumber, 2);
  EXPECT_EQ(entry_->fastReassociation, 0);
  ASSERT_EQ(Private(kOidAddKrk, KrkOid(krk_, 16)).status, NDIS_STATUS_SUCCESS);
  Record()->cckmRequestNumber = 7;
  ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC));
  EXPECT_EQ(Record()->cckmRequestNumber, 2);
  EXPECT_EQ(entry_->fastReassociation, 1);
  // The KRK removed: the next attempt falls back to a full association.
  ASSERT_EQ(Private(kOidRemoveKrk, {}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY));
  Record()->saState = SA_STATE_BEFORE_REASSOC;
  ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY));
}

// Requests numbered 2, then 3, whose MIC the AP's HMAC-MD5 accepts; the WPA2 input covers
// the 20-byte RSN element, the WPA one the WPA element.
TEST_F(CckmTest, ElementsNumberTwoThenThreeAndVerify) {
  FastAttempt();
  for (UCHAR number : {2, 3}) {
    SCOPED_TRACE(number);
    const Request r = Fill(kRsnCckm);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(r.cckm.size(), 1u);
    ASSERT_EQ(r.cckm[0].size(), 26u);
    EXPECT_EQ(Bytes(r.cckm[0].begin(), r.cckm[0].begin() + 6), (Bytes{156, 24, 0x00, 0x40, 0x96, 0x00}));
    const auto check = Check(kRsnCckm, r.cckm[0]);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->mic_ok);
    EXPECT_EQ(check->request_number, number);
    EXPECT_EQ(check->timestamp, 0x0102030405060708ull);
    EXPECT_EQ(Record()->cckmRequestNumber, number + 1);
  }
  // A different element in the MIC input does not verify.
  const Request r = Fill(kRsnCckm);
  Bytes other = kRsnCckm;
  other[7] = 2;
  EXPECT_FALSE(Check(other, r.cckm.at(0))->mic_ok);
  // WPA: the vendor element is the one covered.
  ActiveRecord()->authMode = kVokraAuthWpa;
  const Request wpa = Fill(kWpaCckm);
  ASSERT_EQ(wpa.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(wpa.cckm.size(), 1u);
  EXPECT_TRUE(Check(kWpaCckm, wpa.cckm[0])->mic_ok);
  EXPECT_EQ(Check(kWpaCckm, wpa.cckm[0])->request_number, 5u);
  // No element of the station's own: nothing added, the number unused.
  const Request none = Fill({});
  EXPECT_EQ(none.status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(none.cckm.empty());
  EXPECT_EQ(Record()->cckmRequestNumber, 6);
}

// A KRK removed between the fast attempt and the fill: no element keyed with zeros, the
// request goes without one.
TEST_F(CckmTest, KrkRemovedBeforeTheFillAddsNoElement) {
  FastAttempt();
  ASSERT_EQ(Private(kOidRemoveKrk, {}).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(KrkGone());
  const Request r = Fill(kRsnCckm);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(r.cckm.empty());
  // Marked valid again, it is used again.
  ASSERT_EQ(Private(kOidAddKrk, KrkOid(krk_, 16)).status, NDIS_STATUS_SUCCESS);
  const Request again = Fill(kRsnCckm);
  ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(again.cckm.size(), 1u);
  EXPECT_TRUE(Check(kRsnCckm, again.cckm[0])->mic_ok);
}

// The application's own CCKM element (CCX mode on) means none is added and the number
// stays; one that runs past the element bytes, or CCX mode off, does not count.
TEST_F(CckmTest, ApplicationCckmElementTakesThePlaceOfTheDrivers) {
  FastAttempt();
  const Bytes app = {221, 3, 1, 2, 3, 156, 2, 0xAA, 0xBB};
  const struct {
    const char* name;
    ULONG ccxMode;
    ULONG elementBytes;
    bool added;
  } cases[] = {
      {"CCX mode on", 1, 9, false},
      {"CCX mode off", 0, 9, true},
      {"element ends past the element bytes", 1, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOrd(MIB_CCX_MODE, c.ccxMode);
    AppElements(app, c.elementBytes);
    const UCHAR before = Record()->cckmRequestNumber;
    const Request r = Fill(kRsnCckm);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.cckm.size(), c.added ? 1u : 0u);
    EXPECT_EQ(Record()->cckmRequestNumber, c.added ? before + 1 : before);
  }
  // A failure with the application's element keeps the KRK whatever the number.
  SetOrd(MIB_CCX_MODE, 1);
  AppElements(app, 9);
  Record()->cckmRequestNumber = 9;
  ASSERT_EQ(Raise(SA_EVENT_ASSOC_FAILURE), 0);
  EXPECT_TRUE(KrkHeld());
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC));
}

// A failed fast reassociation with 4 in the record tries again; with 5 the KRK goes and
// the record falls back to a full association.
TEST_F(CckmTest, FailureAtFiveDropsTheKrk) {
  FastAttempt();
  Fill(kRsnCckm);
  Fill(kRsnCckm);
  ASSERT_EQ(Record()->cckmRequestNumber, 4);
  ASSERT_EQ(Raise(SA_EVENT_ASSOC_FAILURE), 0);
  EXPECT_TRUE(KrkHeld());
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC));
  // The next attempt goes on numbering.
  ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);
  const Request fourth = Fill(kRsnCckm);
  ASSERT_EQ(fourth.cckm.size(), 1u);
  EXPECT_EQ(Check(kRsnCckm, fourth.cckm[0])->request_number, 4u);
  ASSERT_EQ(Record()->cckmRequestNumber, 5);
  ASSERT_EQ(Raise(SA_EVENT_ASSOC_FAILURE), 0);
  EXPECT_TRUE(KrkGone());
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY));
  // A full association now: no fast reassociation on the next attempt.
  ASSERT_EQ(Raise(SA_EVENT_CCKM), 0);
  EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY));
  EXPECT_EQ(Record()->cckmRequestNumber, 2);
}

// Through the SA machine: in BEFORE_REASSOC the request gets the station's RSN element of
// the CCKM match (20 bytes: no capabilities), then the CCKM element whose MIC covers it.
TEST_F(CckmTest, ReassociationFillCoversTheRequestsOwnRsnElement) {
  FastAttempt();
  BssSecurityRecord* r = Record();
  r->authType = kVokraAuthCckm;
  r->pairwiseCipher = r->groupCipher = DOT11_CIPHER_ALGO_CCMP;
  r->rsnPairwiseMask = r->rsnGroupMask = kSecSuiteCcmp;
  r->rsnAkmMask = kSecAkmCckm;
  r->rsnIeSeen = r->rsnIeValid = 1;
  r->useRsnIe = 1;
  r->matched = 1;
  for (UCHAR number : {2, 3}) {
    SCOPED_TRACE(number);
    Bytes own, cckm;
    const NDIS_STATUS status = InFlow([&](FlowContext* flow) {
      UCHAR body[512] = {};
      MgmtFrameDescriptor f{};
      f.header.frameControl = 0x20;
      std::memcpy(f.header.address2, kStation, 6);
      f.fixedFields = body;
      f.fixedFieldsLength = 10;
      f.writePosition = body + 10;
      f.bodyEnd = body + sizeof(body);
      SaEventContext e{};
      e.flow = flow;
      e.securityContext = S();
      e.lockMode = 1;
      if (hSecLockGetBSSEntry(S(), &key_, 0, 1, &e.lockRequest, &e.securityRecord, &e.bssDescription) != 0)
        return NDIS_STATUS_FAILURE;
      std::memcpy(e.bssid, key_.bssid, 6);
      const NDIS_STATUS st = hSecSaSetEvt(flow, SA_EVENT_ASSOC_REQ_FILL, &e, &f);
      if (!e.lockReleased) imibReleaseTblLock(S()->pMib, &e.lockRequest);
      if (const IeListNode* n = f.ie.lists[IeKindTable[48]].first) own.assign(n->element, n->element + 2 + n->element[1]);
      if (const IeListNode* n = f.ie.lists[IeKindTable[156]].first)
        cckm.assign(n->element, n->element + 2 + n->element[1]);
      return st;
    });
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(own, kRsnCckm);
    const auto check = Check(own, cckm);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->mic_ok);
    EXPECT_EQ(check->request_number, number);
    EXPECT_EQ(State(), std::make_pair(SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC));
  }
}

}  // namespace
}  // namespace hsec_test
