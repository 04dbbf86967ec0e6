// The legacy 802.11 handlers over a recording stand-in for the upper MAC's OID road (the
// services that answer the native OIDs are not built): what each NDIS 5.x request becomes,
// and how the answers come back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/ndis/dot11.h"
#include "platform/ndis/ndis5_80211.h"
#include "platform/sched/sched.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/miniport/ndis60/mp_internal.h"
#include "win_driver/miniport/ndis60/mp_legacy_oid.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

namespace {

// The data is a copy, because a handler may release its buffer before the test looks. It is taken
// before the answer is produced, so for a query it holds what the handler passed in, not what came
// back.
struct Call {
  ULONG oid;
  USHORT kind;
  std::vector<UCHAR> data;
};
// Both recorders append here in call order. SetUp empties it, and a test that counts calls per
// step must clear it again between steps.
std::vector<Call> g_calls;
// Answers a native request; the default succeeds and writes nothing.
std::function<NDIS_STATUS(const OidEventRequest&)> g_answer;

}  // namespace

// It has external linkage, so calls by this name from the handlers bind to it at link time.
// Recording comes before g_answer, so a request is logged even when the answer is a failure. A
// null buffer is logged as empty data.
NDIS_STATUS hmacAlMpOidRequestWithPort(FlowProcessor*, const OidEventRequest* r) {
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  g_calls.push_back({r->oid, r->kind, b ? std::vector<UCHAR>(b, b + r->bufferLength) : std::vector<UCHAR>{}});
  return g_answer ? g_answer(*r) : NDIS_STATUS_SUCCESS;
}
// A set passed down this way for 0x0E01017C is logged as 0x0E01017D, which keeps it apart from the
// same OID sent through hmacAlMpOidRequestWithPort. The mark only tells the two roads apart for
// even OIDs.
NDIS_STATUS hmacAlPtSetInformation(FlowProcessor*, ULONG oid, PVOID buffer, ULONG length, ULONG*, ULONG*) {
  const auto* b = static_cast<const UCHAR*>(buffer);
  g_calls.push_back({oid | 0x1, 0, std::vector<UCHAR>(b, b + length)});  // marked: the lower MAC's own road
  return NDIS_STATUS_SUCCESS;
}

namespace {

constexpr ULONG kDefaultKey = 0x0E01018B, kDefaultKeyId = 0x0E01018A, kMappingKey = 0x0E01018C;
constexpr ULONG kPowerMgmt = 0x0E01017B, kUnicastCipher = 0x0E010187, kAuthAlgorithm = 0x0E010185;
constexpr ULONG kSsidList = 0x0E01017C, kConnect = 0x0E010181, kScan = 0x0D01030B, kSecurityDefined = 0xFF000D04,
                kKeyAbsent = 0xFF000D01;

// The copy avoids an unaligned read and uses the host's byte order. Nothing checks the range: at +
// 4 must not exceed the vector's size.
ULONG Rd32(const std::vector<UCHAR>& b, size_t at) {
  ULONG v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Overwrites in place and never grows the vector, so the caller must have sized it first.
void Put32(std::vector<UCHAR>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }

// Plays the adapter for the handlers: Run sends one request, the recorders fill g_calls, and
// CallsTo picks out what was sent. googletest builds a fresh object for each test, so pending_
// starts zeroed but keeps its state between Run calls inside one test.
class LegacyOidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With virtual time the scan test can step over 64 seconds without waiting.
    sched::Reset(sched::Mode::Virtual);
    g_calls.clear();
    // Several tests install lambdas that capture their locals by reference. Dropping the old one
    // here keeps the next test from calling into a dead stack frame.
    g_answer = nullptr;
    // Only an address is needed, since both recorders ignore their FlowProcessor argument. It must
    // not be dereferenced as a real one.
    adapter_.upperFp = reinterpret_cast<FlowProcessor*>(&fp_);
    adapter_.pendingOid = &pending_;
  }
  // Query answers land in the caller's vector itself. An empty vector becomes a null pointer with
  // length 0. The counters are zeroed each time, so count_ and needed_ describe the latest request
  // alone.
  NDIS_STATUS Run(AdlOidHandler h, USHORT kind, std::vector<UCHAR>& buffer, ULONG oid = 0x0D010000) {
    OidEventRequest r{};
    r.oid = oid;
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &count_;
    r.bytesNeeded = &needed_;
    r.kind = kind;
    count_ = needed_ = 0;
    return h(&adapter_, &r);
  }
  // The pointers lead into g_calls, so they are good only until the next Run or clear, either of
  // which may move or destroy the entries.
  std::vector<const Call*> CallsTo(ULONG oid) const {
    std::vector<const Call*> v;
    for (const Call& c : g_calls)
      if (c.oid == oid) v.push_back(&c);
    return v;
  }
  // An NDIS_802_11_KEY for `bssid` with `length` key bytes 0x10, 0x11, ...
  static std::vector<UCHAR> Key(ULONG index, ULONG length, UCHAR bssidByte) {
    // The header takes 32 bytes: total length at 0, index at 4, key length at 8, BSSID at 12 to
    // 17, key bytes from 32. A 13-byte key thus makes a 45-byte record.
    std::vector<UCHAR> k(32 + length, 0);
    Put32(k, 0, 32 + length);
    Put32(k, 4, index);
    Put32(k, 8, length);
    std::memset(k.data() + 12, bssidByte, 6);
    // Each byte tells its own position (byte 24 is 0x28), so a reordering of the key shows up in
    // the result.
    for (ULONG i = 0; i < length; i++) k[32 + i] = static_cast<UCHAR>(0x10 + i);
    return k;
  }
  int fp_ = 0;
  MiniportPendingOidRequest pending_{};
  MiniportAdapterContext adapter_{};
  ULONG count_ = 0, needed_ = 0;
};

TEST_F(LegacyOidTest, AddKeyOfAGroupKey) {
  struct Case {
    ULONG length;
    bool keyIdSet;
  };
  // The index 0x80000001 is a flag in the top bit plus key number 1. Of the two lengths, only the
  // 13-byte key must also select the default key ID.
  for (const Case c : {Case{13, true}, Case{16, false}}) {
    g_calls.clear();
    auto key = Key(0x80000001, c.length, 0xFF);
    ASSERT_EQ(Run(adlOidHandler_80211AddKey, kOidKindPublicSet, key), NDIS_STATUS_SUCCESS) << c.length;
    const auto set = CallsTo(kDefaultKey);
    ASSERT_EQ(set.size(), 1u);
    const auto& rec = set[0]->data;
    EXPECT_EQ(rec[0], 0x80);
    EXPECT_EQ(Rd32(rec, 4), 1u) << "key index";
    EXPECT_EQ(rec[12], 0xFF) << "the broadcast BSSID";
    EXPECT_EQ(rec[19], 1) << "static: security is not defined";
    // The length is little-endian at offsets 20 and 21 and the body starts at 22. For 13 bytes the
    // record is 35 long; for 16 the body grows by 12 to 28 and the record is 50.
    const USHORT bodyLength = static_cast<USHORT>(rec[20] | rec[21] << 8);
    EXPECT_EQ(bodyLength, c.length == 16 ? 28u : c.length) << "a 16-byte key gets its CCMP body";
    EXPECT_EQ(rec.size(), bodyLength + 22u);
    EXPECT_EQ(CallsTo(kDefaultKeyId).size(), c.keyIdSet ? 1u : 0u) << c.length;
    // The handler reports the whole legacy record as consumed, 45 bytes for the 13-byte key, not
    // the size of the native one.
    EXPECT_EQ(count_, c.length + 32);
  }
}

TEST_F(LegacyOidTest, AddKeyConvertsKeyMaterial) {
  // An authenticator's 32-byte pairwise key: the TKIP body with its MIC halves swapped.
  auto tkip = Key(0x40000000 | NDIS_802_11_KEY_FROM_AUTHENTICATOR, 32, 0x22);
  ASSERT_EQ(Run(adlOidHandler_80211AddKey, kOidKindPublicSet, tkip), NDIS_STATUS_SUCCESS);
  auto mapping = CallsTo(kMappingKey);
  ASSERT_EQ(mapping.size(), 1u);
  const auto& m = mapping[0]->data;
  // A 32-byte front part, then a 48-byte body made of a 16-byte header and the 32 key bytes.
  ASSERT_EQ(m.size(), 32u + 48u);
  EXPECT_EQ(Rd32(m, 4), 48u + 20u);
  EXPECT_EQ(m[12], 0x22) << "peer = the BSSID";
  EXPECT_EQ(Rd32(m, 24), 3u) << "both directions";
  const UCHAR* body = m.data() + 32;
  EXPECT_EQ(Rd32(std::vector<UCHAR>(body, body + 16), 8), 16u);
  EXPECT_EQ(body[16], 0x10);              // the key's first 16 bytes unchanged
  // Key bytes 24 to 31 (0x28 on) move to body offset 32, and bytes 16 to 23 (0x20 on) to offset
  // 40.
  EXPECT_EQ(body[16 + 16], 0x10 + 24);    // then the second MIC key first
  EXPECT_EQ(body[16 + 24], 0x10 + 16);

  // After an encryption-status set of 8 (the vendor cipher) a 16-byte key is passed as is.
  std::vector<UCHAR> status(4, 0);
  Put32(status, 0, 8);
  ASSERT_EQ(Run(adlOidHandler_80211EncryptionStatus, kOidKindPublicSet, status), NDIS_STATUS_SUCCESS);
  // The choice is kept in pending_ and outlives its request. It changes how the following AddKey
  // on the same adapter treats a key of the same length.
  EXPECT_EQ(pending_.legacyCipher, 0x80010000u);
  g_calls.clear();
  auto ccmp = Key(0x80000002, 16, 0xFF);
  ASSERT_EQ(Run(adlOidHandler_80211AddKey, kOidKindPublicSet, ccmp), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(CallsTo(kDefaultKey).size(), 1u);
  // The low byte of the body length: 16 here, where AddKeyOfAGroupKey gets 28 with no cipher set.
  EXPECT_EQ(CallsTo(kDefaultKey)[0]->data[20], 16);
}

TEST_F(LegacyOidTest, AddKeyRefusals) {
  struct Case {
    const char* what;
    std::vector<UCHAR> key;
    size_t trim;
    NDIS_STATUS status;
  };
  std::vector<Case> cases = {
      {"key length 4", Key(0x80000001, 4, 0xFF), 0, NDIS_STATUS_INVALID_DATA},
      {"key length 33", Key(0x80000001, 33, 0xFF), 0, NDIS_STATUS_INVALID_DATA},
      {"pairwise with an index", Key(0x40000001, 16, 0x22), 0, NDIS_STATUS_INVALID_DATA},
      {"pairwise broadcast", Key(0x40000000, 16, 0xFF), 0, NDIS_STATUS_INVALID_DATA},
      {"buffer one short of the key", Key(0x80000001, 13, 0xFF), 1, NDIS_STATUS_INVALID_LENGTH},
  };
  // A key length near 4 GiB must not wrap the length check.
  Case huge{"key length 0xFFFFFFF0", Key(0x80000001, 13, 0xFF), 0, NDIS_STATUS_INVALID_LENGTH};
  // In 32 bits 32 + 0xFFFFFFF0 wraps to 16, which would seem to fit the 45-byte buffer. The
  // expected status also fixes the order: the fit is checked before the key length's range, which
  // would give INVALID_DATA.
  Put32(huge.key, 8, 0xFFFFFFF0);
  cases.push_back(huge);
  for (Case& c : cases) {
    g_calls.clear();
    // The cut leaves the length fields alone, so the record still claims 13 key bytes in a 44-byte
    // buffer.
    c.key.resize(c.key.size() - c.trim);
    EXPECT_EQ(Run(adlOidHandler_80211AddKey, kOidKindPublicSet, c.key), c.status) << c.what;
    // A refused key must leave nothing behind below, so validation has to finish before the first
    // key is sent.
    EXPECT_TRUE(CallsTo(kDefaultKey).empty() && CallsTo(kMappingKey).empty()) << c.what;
  }
  std::vector<UCHAR> query(64, 0);
  EXPECT_EQ(Run(adlOidHandler_80211AddKey, kOidKindPublicQuery, query), static_cast<NDIS_STATUS>(0xC0010017));
}

TEST_F(LegacyOidTest, RemoveKeyReportsTheResult) {
  g_answer = [](const OidEventRequest& r) { return r.oid == kMappingKey ? STATUS_UNSUCCESSFUL : NDIS_STATUS_SUCCESS; };
  std::vector<UCHAR> remove(16, 0);
  // This record is only 16 bytes: length at 0, index at 4, BSSID at 8.
  Put32(remove, 0, 16);
  Put32(remove, 4, 0x40000000);
  std::memset(remove.data() + 8, 0x22, 6);
  EXPECT_EQ(Run(adlOidHandler_80211RemoveKey, kOidKindPublicSet, remove), STATUS_UNSUCCESSFUL);
  // The stub never answers INVALID_DATA, so this status has to come from the handler's own check
  // of the index against a BSSID that is not broadcast.
  Put32(remove, 4, 0x80000000);
  EXPECT_EQ(Run(adlOidHandler_80211RemoveKey, kOidKindPublicSet, remove), NDIS_STATUS_INVALID_DATA);
}

TEST_F(LegacyOidTest, PowerAndAuthenticationModes) {
  std::vector<UCHAR> b(4, 0);
  Put32(b, 0, 1);
  ASSERT_EQ(Run(adlOidHandler_80211PowerMode, kOidKindPublicSet, b), NDIS_STATUS_SUCCESS);
  // The mapping is not symmetric: legacy mode 1 goes down as 24, while an answer of 16 is read
  // back as mode 1 below.
  EXPECT_EQ(Rd32(CallsTo(kPowerMgmt).back()->data, 0), 24u);
  g_answer = [](const OidEventRequest& r) {
    if (r.oid == kPowerMgmt) std::memcpy(r.buffer, "\x10\0\0\0", 4);
    return NDIS_STATUS_SUCCESS;
  };
  ASSERT_EQ(Run(adlOidHandler_80211PowerMode, kOidKindPublicQuery, b), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rd32(b, 0), 1u);
  EXPECT_EQ(count_, 4u);

  Put32(b, 0, 2);  // auto switch
  EXPECT_EQ(Run(adlOidHandler_80211AuthenticationMode, kOidKindPublicSet, b), NDIS_STATUS_INVALID_DATA);
  EXPECT_TRUE(CallsTo(kAuthAlgorithm).empty());
  Put32(b, 0, 8);
  ASSERT_EQ(Run(adlOidHandler_80211AuthenticationMode, kOidKindPublicSet, b), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rd32(CallsTo(kAuthAlgorithm).back()->data, 12), 0x80000000u);
}

TEST_F(LegacyOidTest, EncryptionStatusOfTkipWithoutAKey) {
  g_answer = [](const OidEventRequest& r) {
    auto* b = static_cast<UCHAR*>(r.buffer);
    if (r.oid == kUnicastCipher) {
      // A list with a 12-byte header (size 16, one entry, one in total) followed by cipher 2,
      // which is TKIP. Together with the key-absent flag it must yield legacy status 5.
      const UCHAR list[16] = {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
      std::memcpy(b, list, 16);
    }
    if (r.oid == kKeyAbsent) b[0] = 1;
    return NDIS_STATUS_SUCCESS;
  };
  std::vector<UCHAR> b(4, 0);
  ASSERT_EQ(Run(adlOidHandler_80211EncryptionStatus, kOidKindPublicQuery, b), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rd32(b, 0), 5u);
}

TEST_F(LegacyOidTest, SsidSetDecidesWhetherToConnect) {
  static const char kNone[] = "<No current ssid>";
  // The record is a 4-byte length and a fixed 32-byte text field. A length above 32 would overrun
  // it in the copy.
  auto ssidRecord = [](const void* text, ULONG length) {
    std::vector<UCHAR> r(36, 0);
    Put32(r, 0, length);
    std::memcpy(r.data() + 4, text, length);
    return r;
  };
  // The current desired SSID is the no-network text as well: no connect request.
  g_answer = [&](const OidEventRequest& r) {
    // Only the query is filled in: entry count at 4, SSID length at 12, text from 16. A set of the
    // same OID just succeeds.
    if (r.oid == kSsidList && r.kind == kOidKindPublicQuery) {
      auto* b = static_cast<UCHAR*>(r.buffer);
      b[4] = 1;
      b[12] = 17;
      std::memcpy(b + 16, kNone, 17);
    }
    return NDIS_STATUS_SUCCESS;
  };
  auto none = ssidRecord(kNone, 17);
  ASSERT_EQ(Run(adlOidHandler_80211Ssid, kOidKindPublicSet, none), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CallsTo(kSsidList | 1).size(), 1u) << "the lower MAC told first";
  EXPECT_TRUE(CallsTo(kConnect).empty());

  // A 32-byte SSID of bytes 1..31 while connected to a named network: connect follows.
  g_calls.clear();
  g_answer = [](const OidEventRequest& r) {
    if (r.oid == kSsidList && r.kind == kOidKindPublicQuery) {
      auto* b = static_cast<UCHAR*>(r.buffer);
      b[4] = 1;
      b[12] = 4;
      std::memcpy(b + 16, "home", 4);
    }
    return NDIS_STATUS_SUCCESS;
  };
  UCHAR bytes[32];
  // The last value repeats 31, so all 32 bytes are non-zero and the text has no terminator; its
  // end is known from the length field alone.
  for (int i = 0; i < 32; i++) bytes[i] = static_cast<UCHAR>(i < 31 ? i + 1 : 31);
  auto odd = ssidRecord(bytes, 32);
  ASSERT_EQ(Run(adlOidHandler_80211Ssid, kOidKindPublicSet, odd), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CallsTo(kConnect).size(), 1u);
  auto tooLong = ssidRecord(bytes, 32);
  // The length is patched afterwards because ssidRecord cannot build 33 bytes. The buffer keeps
  // its 36 bytes, so it is the claimed length that is refused.
  Put32(tooLong, 0, 33);
  EXPECT_EQ(Run(adlOidHandler_80211Ssid, kOidKindPublicSet, tooLong), static_cast<NDIS_STATUS>(0xE0020001));
}

TEST_F(LegacyOidTest, ScansSixtyFourSecondsApartAreAutoTenApartForced) {
  std::vector<UCHAR> none;
  // Looks up the newest scan request on each call, so it must be evaluated right after the Run it
  // checks. The top bit marks a forced scan: 0x80000003 against 3.
  auto scanType = [&] { return Rd32(CallsTo(kScan).back()->data, 12); };
  ASSERT_EQ(Run(adlOidHandler_80211BssidListScan, kOidKindPublicSet, none), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scanType(), 0x80000003u) << "the first scan is forced";
  EXPECT_EQ(CallsTo(kScan).back()->data.size(), 124u);
  EXPECT_EQ(Rd32(CallsTo(kScan).back()->data, kDot11ScanRequestV2FixedLength), 0u) << "a wildcard SSID has length 0";
  sched::AdvanceUs(64ull * 1000 * 1000);
  ASSERT_EQ(Run(adlOidHandler_80211BssidListScan, kOidKindPublicSet, none), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scanType(), 3u);
  // This is 74 seconds after the first scan but 10 after the second, so the interval must be
  // measured from the latest scan, automatic ones included.
  sched::AdvanceUs(10ull * 1000 * 1000);
  ASSERT_EQ(Run(adlOidHandler_80211BssidListScan, kOidKindPublicSet, none), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scanType(), 0x80000003u);
}

TEST_F(LegacyOidTest, AScanAlreadyRunningBelowCountsAsSuccess) {
  std::vector<UCHAR> none;
  struct Case {
    NDIS_STATUS below, expected;
  } cases[] = {
      {NDIS_STATUS_DOT11_MEDIA_IN_USE, NDIS_STATUS_SUCCESS},
      {kNdisStatus(0x80000014u), kNdisStatus(0x80000014u)},
      {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
  };
  // Only the media-in-use status is turned into success; the other warning and the plain failure
  // must come back unchanged.
  for (const auto& c : cases) {
    g_answer = [&](const OidEventRequest& r) { return r.oid == kScan ? c.below : NDIS_STATUS_SUCCESS; };
    EXPECT_EQ(Run(adlOidHandler_80211BssidListScan, kOidKindPublicSet, none), c.expected) << std::hex << c.below;
  }
}

TEST_F(LegacyOidTest, PmkidCountsAndTheCommonFrame) {
  // An 8-byte header with the count at 4, then 22 bytes per entry. All 17 entries fit in the 382
  // bytes, so the refusal is due to the count.
  std::vector<UCHAR> list(8 + 17 * 22, 0);
  Put32(list, 4, 17);
  EXPECT_EQ(Run(adlOidHandler_80211PMKId, kOidKindPublicSet, list), NDIS_STATUS_INVALID_DATA);
  list.resize(8 + 2 * 22);
  Put32(list, 4, 2);
  list[8] = 0xAB;
  ASSERT_EQ(Run(adlOidHandler_80211PMKId, kOidKindPublicSet, list), NDIS_STATUS_SUCCESS);
  const auto& pmkids = CallsTo(0x0E010280).back()->data;
  // Entries grow from 22 to 28 bytes behind a 12-byte header, 68 in all, and the first entry's
  // first byte moves from offset 8 to 12.
  EXPECT_EQ(pmkids.size(), 2u * 28 + 12);
  EXPECT_EQ(pmkids[12], 0xAB);
  // A count whose entries do not fit the buffer (count x 22 + 8 in 64 bits).
  Put32(list, 4, 0xFFFFFFFF);
  // The count is far above 17 too, yet the length status is expected, so the fit is checked before
  // the limit on entries.
  EXPECT_EQ(Run(adlOidHandler_80211PMKId, kOidKindPublicSet, list), NDIS_STATUS_INVALID_LENGTH);

  std::vector<UCHAR> shortQuery(3, 0);
  EXPECT_EQ(Run(adlOidHandler_80211PowerMode, kOidKindPublicQuery, shortQuery), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed_, 4u);
  std::vector<UCHAR> four(4, 0);
  EXPECT_EQ(Run(adlOidHandler_80211PowerMode, 3, four), NDIS_STATUS_INVALID_DATA) << "an unknown kind";
  // A handler that only sets refuses a query with its own status: this one gives
  // STATUS_UNSUCCESSFUL, AddKey 0xC0010017.
  EXPECT_EQ(Run(adlOidHandler_80211RemoveWep, kOidKindPublicQuery, four), STATUS_UNSUCCESSFUL);
}

TEST_F(LegacyOidTest, BssidQueryAnswersTheFirstAssociationEntrysBssid) {
  const UCHAR bssid[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  g_answer = [&](const OidEventRequest& r) {
    if (r.oid != 0x0E01018D) return NDIS_STATUS_SUCCESS;
    // A buffer that is too small gets the needed size back, and the handler has to ask again with
    // a larger one.
    if (r.bufferLength < sizeof(DOT11_ASSOCIATION_INFO_LIST)) {
      *r.bytesNeeded = sizeof(DOT11_ASSOCIATION_INFO_LIST);
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* list = static_cast<DOT11_ASSOCIATION_INFO_LIST*>(r.buffer);
    list->uNumOfEntries = list->uTotalNumOfEntries = 1;
    // The peer address differs from the BSSID, so copying the wrong field of the entry would fail
    // the comparison.
    std::memset(list->dot11AssocInfo[0].PeerMacAddress, 0xAA, 6);
    std::memcpy(list->dot11AssocInfo[0].BSSID, bssid, 6);
    *r.bytesWritten = sizeof(DOT11_ASSOCIATION_INFO_LIST);
    return NDIS_STATUS_SUCCESS;
  };
  std::vector<UCHAR> b(6, 0);
  ASSERT_EQ(Run(adlOidHandler_80211Bssid, kOidKindPublicQuery, b), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(b.data(), bssid, 6), 0);
  EXPECT_EQ(count_, 6u);
}

TEST_F(LegacyOidTest, BssidQueryGrowsItsBufferOnlyBoundedly) {
  int tries = 0;
  g_answer = [&](const OidEventRequest& r) {
    if (r.oid != 0x0E01018D) return NDIS_STATUS_SUCCESS;
    ++tries;
    *r.bytesNeeded = r.bufferLength + 100;  // always a little more
    return NDIS_STATUS_BUFFER_OVERFLOW;
  };
  std::vector<UCHAR> b(6, 0);
  // Since the needed size keeps moving, the handler must give up after at most four tries, and
  // with its own status instead of the overflow from below.
  EXPECT_EQ(Run(adlOidHandler_80211Bssid, kOidKindPublicQuery, b), static_cast<NDIS_STATUS>(0xC0010011));
  EXPECT_LE(tries, 4);
}

}  // namespace
