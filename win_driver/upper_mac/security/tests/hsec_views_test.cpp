// The security views on a running adapter: the SV dumps of the BSS security records and
// of the key records (their lengths, counts and short buffers), the key-table and context
// text views; key material is zeros in the dumps and absent from both views.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/miniport/ndis60/test_support/hosted_wlanmp6.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// The id SetUp passes to scGetService to reach the security service, whose context the handlers
// are then called with.
constexpr ULONG kSecurityServiceId = 13;
constexpr NDIS_STATUS kTooShort = NDIS_STATUS_INVALID_LENGTH;
// AddKey and the text view test plant this one value in each key they fill, so a single search
// covers them all. None of its bytes is zero, so a cleared field cannot match it.
constexpr UCHAR kKey[16] = {0xC3, 0x5E, 0x91, 0x27, 0xDA, 0x4B, 0x86, 0x1F, 0x70, 0xE9, 0x3C, 0xA2, 0x58, 0x0D, 0xB7, 0x64};
const UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// The outcome of one Dump call. The buffer has exactly the requested length, whatever the handler
// wrote, so compare with written before reading records from it.
struct Answer {
  NDIS_STATUS status;
  ULONG written = 0, needed = 0;
  std::vector<UCHAR> buffer;
  // Assembles the first four bytes, lowest first: 05 00 00 00 gives 5. A buffer under four bytes
  // gives 0, which looks the same as an empty table.
  ULONG Count() const { return buffer.size() >= 4 ? buffer[0] | buffer[1] << 8 | buffer[2] << 16 | buffer[3] << 24 : 0; }
  // Has no size check of its own, so call it only on a buffer of at least 6 bytes.
  USHORT Kind() const { return static_cast<USHORT>(buffer[4] | buffer[5] << 8); }
};

// True when the n bytes appear anywhere in a row. Passing only the first few bytes of a key makes
// the check stricter, since a partial copy is then found too.
bool Holds(const std::vector<UCHAR>& bytes, const UCHAR* what, size_t n) {
  return std::search(bytes.begin(), bytes.end(), what, what + n) != bytes.end();
}

// The key as the views would print it: "C3 5E ..." or "C35E...".
bool TextShows(const std::string& text, const UCHAR* key, size_t n) {
  std::string spaced, joined;
  char hex[4];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(hex, sizeof(hex), "%02X", key[i]);
    spaced += std::string(hex) + " ";
    joined += hex;
  }
  // The search strings are built with upper-case digits, so the text is raised to upper case to
  // match lower-case output as well.
  auto upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four bytes are enough to count as shown: 12 characters when spaced ("C3 5E 91 27 ") or 8 when
  // joined ("C35E9127"). A key of zero length would leave empty search strings, which are found in
  // every text.
  return upper.find(spaced.substr(0, 12)) != std::string::npos || upper.find(joined.substr(0, 8)) != std::string::npos;
}

// Each test gets a freshly started adapter, fills its tables directly through AddBss and AddKey,
// then calls the security handlers itself with a hand-built event. The requests skip the OID
// dispatch, so the results are the handlers' own.
class SecurityViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.Start(hosted::QuietOptions()));
    mib_ = stack_.upper()->mib;
    security_ = secContextOf(scGetService(stack_.upper()->services, kSecurityServiceId));
    ASSERT_NE(security_, nullptr);
    // Stands for the key table's field table until the key installation gives it one:
    // field 0 the record's head with the peer's address, field 1 the two key slots.
    if (!mib_->keyTable->fieldAccessor) {
      // AddKey depends on this order, asking for field 0 to write the address and field 1 to write
      // the slots. Being static, the table stays in place after SetUp returns.
      static const MibFieldEntry kKeyFields[] = {{0, nullptr, nullptr}, {8, nullptr, nullptr}, {kMibFieldTableEnd, nullptr, nullptr}};
      MibFieldAccessor* accessor = nullptr;
      ASSERT_EQ(mibFldAccessorConstruct(&accessor), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(mibFldAccessorInitialize(accessor, kKeyFields), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(mibKeyTblSetFldAccesor(mib_->keyTable, accessor), NDIS_STATUS_SUCCESS);
    }
  }
  void TearDown() override { stack_.Stop(); }

  // Picks the handler by event: the BSS event goes to the BSS dump, and every other value to the
  // key dump.
  Answer Dump(ULONG event, ULONG length) {
    Answer a;
    // The 0xEE fill makes untouched bytes visible; the tests use it to tell a byte left alone from
    // one written as zero.
    a.buffer.assign(length, 0xEE);
    OidEventRequest r{};
    r.buffer = length ? a.buffer.data() : nullptr;
    r.bufferLength = length;
    r.bytesWritten = &a.written;
    r.bytesNeeded = &a.needed;
    r.kind = 1;
    MacEvent e{};
    e.id = event;
    e.data = &r;
    e.length = sizeof(r);
    a.status = event == HMAC_EV_OID_SV_BSS_TBL_FLD_SECURITY ? hSecHandleEvtSvBssTbl(&security_->head, Flow(), &e)
                                                           : hSecHandleEvtSvKeyTbl(&security_->head, Flow(), &e);
    return a;
  }
  std::string View(ULONG number, NDIS_STATUS* status = nullptr) {
    std::vector<char> text(64 * 1024, 0);
    // The view is offered one byte less than the array holds, so the last zero stays outside its
    // reach.
    VornViewContext v{{text.data(), 0, static_cast<ULONG>(text.size() - 1)}, number, nullptr};
    // The event carries the address of a pointer to the view context, not the context itself,
    // hence the extra variable and the pointer-sized length.
    VornViewContext* p = &v;
    MacEvent e{};
    e.id = HMAC_EV_VORN_TEST_VIEW;
    e.data = &p;
    e.length = sizeof(p);
    const NDIS_STATUS s = hSecHandleEvtVornTestView(&security_->head, Flow(), &e);
    if (status) *status = s;
    // The text is cut at the used count, which starts at 0, so a view that writes nothing comes
    // back as an empty string.
    return std::string(text.data(), v.text.used);
  }
  FlowContext* Flow() { return &flow_; }
  // n becomes the last BSSID byte, so calls with different n add separate records under the same
  // SSID.
  void AddBss(UCHAR n) {
    MibBssKey key{};
    key.bssid[0] = 0x02;
    key.bssid[5] = n;
    key.ssidLength = 3;
    std::memcpy(key.ssid, "sec", 3);
    MibLockRequest lock{};
    lock.bssTable = mib_->bssTable;
    imibAquireTblLock(mib_, &lock);
    UCHAR isNew = 0;
    void* record = nullptr;
    ASSERT_EQ(mibBssTblAdd(mib_->bssTable, &key, 6, kMibTypeStationPort, &isNew, &record), NDIS_STATUS_SUCCESS);
    static_cast<BssDescription*>(record)->key = key;
    void* s = nullptr;
    mibBssTblGetFld(mib_->bssTable, kBssFieldSecurity, record, &s);
    auto* r = static_cast<BssSecurityRecord*>(s);
    // The dump test looks for these values at fixed record offsets: the mask 0x20 at 44 + 12,
    // authType 7 at 64, a cipher 4 at 68. Change them together with its expectations.
    r->rsnIeSeen = r->rsnIeValid = 1;
    r->rsnPairwiseMask = 0x20;
    r->authType = 7;
    r->pairwiseCipher = r->groupCipher = 4;
    r->matched = 1;
    r->useRsnIe = 1;
    r->saMode = SA_MODE_RSNA;
    r->saState = SA_STATE_ENCR_READY;
    imibReleaseTblLock(mib_, &lock);
  }
  // Adds one peer whose slot 0 is reported as the unicast key and slot 1 as the group key. The
  // lock is held until both slots are filled, because the field pointers lead into the table's own
  // record.
  void AddKey() {
    MibLockRequest lock{};
    lock.keyTable = mib_->keyTable;
    ASSERT_EQ(imibAquireTblLock(mib_, &lock), NDIS_STATUS_SUCCESS);
    UCHAR isNew = 0;
    void* record = nullptr;
    void* header = nullptr;
    void* slots = nullptr;
    ASSERT_EQ(mibKeyTblAdd(mib_->keyTable, kPeer, &isNew, &record), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibKeyTblGetFld(mib_->keyTable, 0, record, &header), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibKeyTblGetFld(mib_->keyTable, 1, record, &slots), NDIS_STATUS_SUCCESS);
    std::memcpy(header, kPeer, sizeof(kPeer));
    auto* keys = static_cast<TemporalKeySlot*>(slots);
    keys[0].cipher = 4;
    keys[0].length = 16;
    keys[0].id = 0;
    keys[0].flags = kSecKeyValid;
    // Its lowest byte, 0x9A, is the first one the dump test expects at the counter's offset.
    keys[0].initialRSC = 0x123456789AULL;
    std::memcpy(keys[0].material, kKey, sizeof(kKey));
    keys[1].cipher = 4;
    keys[1].length = 16;
    keys[1].id = 1;
    std::memcpy(keys[1].material, kKey, sizeof(kKey));
    imibReleaseTblLock(mib_, &lock);
  }

  hosted::Wlanmp6 stack_;
  FlowContext flow_{};
  Mib* mib_ = nullptr;
  HmacSecurityContext* security_ = nullptr;
};

TEST_F(SecurityViews, BssDumpOfTwoRecordsOnATableOfFive) {
  for (UCHAR n = 1; n <= 5; n++) AddBss(n);
  // One byte short of a third record: 295 - 8 leaves 287 bytes, which hold two whole records of
  // 96. The BSS dump writes what fits and counts only that, even though it reports a failure.
  Answer a = Dump(HMAC_EV_OID_SV_BSS_TBL_FLD_SECURITY, 8 + 2 * 96 + 95);
  EXPECT_EQ(a.status, kTooShort);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(a.Kind(), 2);
  EXPECT_EQ(a.written, 8u + 192u);  // the head and two records
  // Each record: BSSID, SSID, parse bytes, match, SA mode and state at their offsets.
  const UCHAR* r = a.buffer.data() + 8;
  EXPECT_EQ(r[0], 0x02);
  EXPECT_EQ(r[8], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 12), 3), "sec");
  EXPECT_EQ(r[44 + 2], 1);
  EXPECT_EQ(r[44 + 12], 0x20);
  EXPECT_EQ(r[64], 7);
  EXPECT_EQ(r[68], 4);
  EXPECT_EQ(r[76], 1);
  EXPECT_EQ(r[77], 1);
  EXPECT_EQ(r[80], SA_MODE_RSNA);
  EXPECT_EQ(r[84], SA_STATE_ENCR_READY);
  // The BSSID ends at byte 5 and the SSID length starts at 8; the fill must show through the gap.
  EXPECT_EQ(r[6], 0xEE) << "bytes 6-7 not written";

  a = Dump(HMAC_EV_OID_SV_BSS_TBL_FLD_SECURITY, 8 + 5 * 96);
  EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Count(), 5u);
  EXPECT_EQ(a.written, 8u + 480u);

  // Too small even for the head. The size asked for is the head's 8 bytes, not the 488 that all
  // five records would take.
  a = Dump(HMAC_EV_OID_SV_BSS_TBL_FLD_SECURITY, 7);
  EXPECT_EQ(a.status, kTooShort);
  EXPECT_EQ(a.needed, 8u);  // a length failure says what it needs
}

TEST_F(SecurityViews, KeyDumpWritesZerosForTheMaterial) {
  Answer a = Dump(HMAC_EV_OID_SV_KEY_TBL, 8);
  EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_EQ(a.Kind(), 1);
  EXPECT_EQ(a.written, 8u);

  AddKey();
  // One byte short of the single record. Unlike the BSS dump, this one is all or nothing: it
  // writes no count, yet still reports the 8 bytes of the head.
  a = Dump(HMAC_EV_OID_SV_KEY_TBL, 8 + 135);
  EXPECT_EQ(a.status, kTooShort);
  EXPECT_EQ(a.buffer[0], 0xEE) << "the count is left alone when the table does not fit";
  EXPECT_EQ(a.written, 8u);

  a = Dump(HMAC_EV_OID_SV_KEY_TBL, 8 + 136);
  ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.written, 8u + 136u);
  // A record is 136 bytes: 8 for the head with the peer's address, then two slots of 64, at 8 and
  // 72.
  const UCHAR* r = a.buffer.data() + 8;
  EXPECT_EQ(std::memcmp(r, kPeer, 6), 0);
  EXPECT_EQ(r[8 + 4], 4) << "unicast cipher";
  EXPECT_EQ(r[8 + 44], 16) << "unicast length";
  EXPECT_EQ(r[8 + 56], 0x9A) << "unicast initial RSC";
  EXPECT_EQ(r[72 + 40], 1) << "group key id";
  EXPECT_FALSE(Holds(a.buffer, kKey, 4));
  // Covers the 32 bytes from slot offset 8 up to the key id at 40, twice the length of the planted
  // key, in both slots.
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(r[8 + 8 + i], 0);
    EXPECT_EQ(r[72 + 8 + i], 0);
  }
}

TEST_F(SecurityViews, TextViewsShowTheStateAndNoKeyOrAddress) {
  AddKey();
  {
    // A default WEP key and the KRK with material.
    std::memcpy(security_->globalKey[1].material, kKey, sizeof(kKey));
    security_->globalKey[1].length = 13;
    // The two flags together make the 129 expected in the context text below.
    security_->globalKey[1].flags = kSecKeyValid | kSecKeyTransmit;
    // Planted without setting a length or flag here, so the material must stay hidden whatever
    // those say.
    std::memcpy(security_->perClientKey.material, kKey, sizeof(kKey));
    std::memcpy(security_->cckmKrk.material, kKey, sizeof(kKey));
    security_->cckmKrk.bValid = 1;
  }
  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  const std::string keys = View(5, &status);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_NE(keys.find("===== numOfRecords=1 ==========\n"), std::string::npos) << keys;
  // The peer's MAC address is meant to appear; the addresses kept out of the views are the tables'
  // memory addresses.
  EXPECT_NE(keys.find("BSSID= 02:00:00:00:00:42\n"), std::string::npos) << keys;
  EXPECT_NE(keys.find("key.unicast.cipher 4\n"), std::string::npos) << keys;
  EXPECT_NE(keys.find("key.groupcast.id 1\n"), std::string::npos) << keys;
  EXPECT_FALSE(TextShows(keys, kKey, sizeof(kKey))) << keys;

  const std::string context = View(4, &status);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  // Searching backwards from position 0 can only match at the start, so this requires the version
  // to be the first line.
  EXPECT_EQ(context.rfind("version (Maj.Min) 1.0\n", 0), 0u) << context;
  EXPECT_NE(context.find("globalKey 1 flags 129\n"), std::string::npos) << context;
  EXPECT_NE(context.find("globalKey 1 length 13\n"), std::string::npos) << context;
  EXPECT_NE(context.find("ccx.cckmKrk.bValid 1\n"), std::string::npos) << context;
  EXPECT_NE(context.find("\n" + std::string(73, '=') + "\n"), std::string::npos) << context;
  EXPECT_NE(context.find("[15] 00:00:00:00:00:00 -"), std::string::npos) << context;
  // For each table pointer the view prints 1 in place of its value.
  for (const char* table : {"pBssTbl", "pFixedOrdTbl", "pKeyTbl", "pMib", "pOrdVarTbl", "pRegTbl"})
    EXPECT_NE(context.find(std::string("\n") + table + " 1\n"), std::string::npos) << table << "\n" << context;
  EXPECT_FALSE(TextShows(context, kKey, sizeof(kKey))) << context;
  // No table's address appears, in any form.
  char address[32];
  // The cast keeps the low 32 bits, which would also be found inside a longer print of the whole
  // pointer in upper-case hex.
  std::snprintf(address, sizeof(address), "%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(security_->pBssTbl)));
  EXPECT_EQ(context.find(address), std::string::npos) << context;
  EXPECT_TRUE(context.size() > 2 && context.substr(context.size() - 1) == "\n");

  EXPECT_EQ(View(6), "") << "another view number gives no text";
}

}  // namespace
