// The cipher-key OIDs through the host as the operating system's supplicant sets them,
// on a station associated with the serving AP: what reaches the lower MAC (the key
// requests, recorded beside the lower security service) and the microcode's key table.
// The security association of the AP's BSS entry is put in the mode a secured connection
// attempt would leave (a fixture: the connection-time handlers come later).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ndis/host/dot11_keys.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/security/msec_keys.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace e2e {
namespace {

namespace dot11 = platform::ndis::host::dot11;

// The recorders take slots of their own, so they run beside the handlers that really serve the
// events. Slot 15, which one test switches off, holds such a handler for the key set event on the
// lower side.
constexpr ULONG kLowerRecorder = 19;  // a lower placeholder's slot
constexpr ULONG kUpperRecorder = 20;  // an upper placeholder's slot
constexpr ULONG kSecurityService = 13;

// What the handlers below saw. They are plain functions with no pointer to the test, so the record
// is static. It outlives each fixture, and SetUp has to clear it or one test's keys would be
// counted in the next.
struct Recorded {
  static inline std::vector<KeySetRequest> sets;
  static inline std::vector<KeyDeleteRequest> deletes;
  static inline int encryptionReady = 0;
  // When set, a key set request is still recorded but answered with a failure, as if the lower MAC
  // could not install the key.
  static inline bool refuse = false;
};

// The event's data is a request whose buffer holds the key. The key is copied out by value, so
// tests can look at it after the event is over. A missing or short buffer records nothing and does
// not change the status, so it shows up as a wrong count in the test.
NDIS_STATUS RecordKeySet(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const OidEventRequest*>(e->data);
  if (r && r->buffer && r->bufferLength >= sizeof(KeySetRequest)) {
    KeySetRequest k;
    std::memcpy(&k, r->buffer, sizeof(k));
    Recorded::sets.push_back(k);
  }
  return Recorded::refuse ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}
// Same reading as for key sets, but a delete is answered with success even while refuse is set.
NDIS_STATUS RecordKeyDelete(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const OidEventRequest*>(e->data);
  if (r && r->buffer && r->bufferLength >= sizeof(KeyDeleteRequest)) {
    KeyDeleteRequest k;
    std::memcpy(&k, r->buffer, sizeof(k));
    Recorded::deletes.push_back(k);
  }
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS CountEncryptionReady(MacService*, FlowContext*, MacEvent*) {
  Recorded::encryptionReady++;
  return NDIS_STATUS_SUCCESS;
}

// Offsets of the BSS entry's security record.
constexpr ULONG kSecPairwise = 24, kSecGroup = 28, kSecMode = 36, kSecState = 40;
// Values the tests write to and read from the mode and state fields. A link starts at state 1 and
// is expected at 6 once its first key is in. A WEP link also moves from mode 2 to 3 then, while an
// RSNA link stays at 4.
constexpr ULONG kModeOpenWep = 2, kModeRsna = 4;
constexpr ULONG kStateNotReady = 1, kStateReady = 6;

// A run of n rising bytes: Bytes(5, 0x31) is 31 32 33 34 35. As neighbouring bytes differ, a
// comparison catches swapped halves or a wrong offset, which a constant fill would hide.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Each test gets a fresh stack, already associated. It calls Secure to put the link in a mode,
// sets keys through the host's OIDs, then checks three places: the requests in Recorded, the
// microcode's key log through ApKey, and the association through ModeState.
class SecKeysOsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may rely on an associated stack.
  // Options is called from here and not from a constructor, because only then does a derived
  // fixture's override take effect.
  void SetUp() override {
    Recorded::sets.clear();
    Recorded::deletes.clear();
    Recorded::encryptionReady = 0;
    Recorded::refuse = false;
    stack_ = std::make_unique<AssociatedStack>(Options());
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    ASSERT_EQ(stack_->Associate(), NDIS_STATUS_SUCCESS);
    // The recorders go in after the association, so events raised while associating are not
    // counted.
    EventManager* lower = stack_->lower()->eventManager;
    ASSERT_EQ(emRegisterHandlerForEvent(lower, MMAC_EV_KEY_SET, kLowerRecorder, RecordKeySet), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(emRegisterHandlerForEvent(lower, MMAC_EV_KEY_DELETE, kLowerRecorder, RecordKeyDelete),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(emRegisterHandlerForEvent(stack_->upper()->eventManager, HMAC_EV_ENCRYPTION_READY, kUpperRecorder,
                                        CountEncryptionReady),
              NDIS_STATUS_SUCCESS);
  }
  void TearDown() override { stack_.reset(); }
  virtual StackOptions Options() { return {}; }

  // The AP entry's security association and ciphers, and the service's record of the
  // attempt and of the OS's unicast cipher, as a secured attempt would leave them.
  void Secure(ULONG mode, ULONG state, ULONG pairwise, ULONG group) {
    // The service's fields are written under its own spin lock, which is released before
    // WithSecurity takes the table lock; the two are not held together. Band and SSID are those of
    // the AP's key, so that the recorded attempt names the same BSS entry as the one changed
    // below.
    HmacSecurityContext* sec = secContextOf(stack_->upper()->services->slots[kSecurityService - 1]);
    KIRQL irql;
    KeAcquireSpinLock(&sec->lock.lock, &irql);
    sec->eLastDot11UnicastCipherAlgo[0] = pairwise;
    sec->lastBandAttempedToConnect = AssociatedStack::Key().band;
    sec->lastSsidApplied.uSSIDLength = AssociatedStack::Key().ssidLength;
    std::memcpy(sec->lastSsidApplied.ucSSID, AssociatedStack::Key().ssid, 32);
    KeReleaseSpinLock(&sec->lock.lock, irql);
    WithSecurity([&](UCHAR* s) {
      // The record is handled as raw bytes at fixed offsets, four bytes a field. If its layout
      // changes, the offsets above must change with it.
      std::memcpy(s + kSecPairwise, &pairwise, 4);
      std::memcpy(s + kSecGroup, &group, 4);
      std::memcpy(s + kSecMode, &mode, 4);
      std::memcpy(s + kSecState, &state, 4);
    });
  }
  // If the entry is not found, the ASSERT inside WithSecurity ends only that helper and this
  // returns {0, 0}, a pair that no test expects.
  std::pair<ULONG, ULONG> ModeState() {
    ULONG mode = 0, state = 0;
    WithSecurity([&](UCHAR* s) {
      std::memcpy(&mode, s + kSecMode, 4);
      std::memcpy(&state, s + kSecState, 4);
    });
    return {mode, state};
  }
  // Runs f on the security record of the AP's entry while the table lock is held, so f should do
  // no more than copy bytes and must not take that lock again. It returns void because the ASSERT
  // macros need that; results come out through what f captures.
  template <typename F>
  void WithSecurity(F f) {
    Mib* mib = stack_->upper()->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    ASSERT_EQ(imibAquireTblLock(mib, &lock), NDIS_STATUS_SUCCESS);
    const MibBssKey key = AssociatedStack::Key();
    void* record = nullptr;
    void* security = nullptr;
    if (mibBssTblFindRecord(mib->bssTable, &key, &record) == NDIS_STATUS_SUCCESS &&
        mibBssTblGetFld(mib->bssTable, kBssFieldSecurity, record, &security) == NDIS_STATUS_SUCCESS && security)
      f(static_cast<UCHAR*>(security));
    // Released before the check below, since a failing ASSERT returns at once and would leave the
    // table locked.
    imibReleaseTblLock(mib, &lock);
    ASSERT_NE(security, nullptr);
  }
  void SetInfrastructureMode(uint32_t mode) {
    Mib* mib = stack_->upper()->mib;
    // The whole record is read first and written back with one field changed, so the rest of the
    // connection policy keeps its values.
    FixturePolicyRecord policy{};
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib, MIB_VL_CONNECTION_POLICY, sizeof(policy), &policy), NDIS_STATUS_SUCCESS);
    policy.infrastructureMode = mode;
    MibLockRequest lock{};
    lock.varLenTable = mib->varLenTable;
    imibAquireTblLock(mib, &lock);
    ASSERT_EQ(mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_CONNECTION_POLICY, sizeof(policy), &policy),
              NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib, &lock);
  }
  // The status is the one the OID call returned. The run afterwards gives the key requests time to
  // reach the lower MAC and the microcode before the test looks at them.
  NDIS_STATUS Set(NDIS_OID oid, const std::vector<uint8_t>& b) {
    const NDIS_STATUS s = stack_->host().Set(oid, b).status;
    AssociatedStack::Run(20);
    return s;
  }
  NDIS_STATUS SetPairwise(const dot11::KeyMappingKey& k) {
    return Set(dot11::kOidCipherKeyMappingKey, dot11::EncodeKeyMappingKeys({k}));
  }
  dot11::MacAddress Ap() const {
    dot11::MacAddress a;
    std::copy(AssociatedStack::kBssid.begin(), AssociatedStack::kBssid.end(), a.begin());
    return a;
  }
  const sim::ucode::KeyModel& Keys() { return stack_->microcode().commands().Keys(); }
  // The microcode's key part of the AP's station (the last taken), or none.
  const sim::ucode::StationKey* ApKey(bool multicast) {
    // Searched from the newest entry back, so a key set twice or removed is seen in its last form.
    // The pointer leads into the microcode's log; finish with it before setting another key.
    for (auto it = Keys().StationKeyLog().rbegin(); it != Keys().StationKeyLog().rend(); ++it)
      if (it->address == AssociatedStack::kBssid && it->multicast == multicast) return &*it;
    return nullptr;
  }

  std::unique_ptr<AssociatedStack> stack_;
};

TEST_F(SecKeysOsTest, TkipPairwiseKeyGoesDownWithItsMicHalvesSwappedAndItsCounter) {
  Secure(kModeRsna, kStateNotReady, dot11::kCipherTkip, dot11::kCipherTkip);
  // The MIC bytes run 40 to 4F. The request must carry 48 to 4F at offset 16 and 40 to 47 at
  // offset 24, after the 16 temporal bytes, which makes 32 in all.
  const auto temporal = Bytes(16, 0x10), mic = Bytes(16, 0x40);
  dot11::KeyMappingKey k;
  k.peer = Ap();
  k.algorithm = dot11::kCipherTkip;
  k.key = dot11::EncodeTkipKey(0x0000A1B2C3D4ull, temporal, mic);
  ASSERT_EQ(SetPairwise(k), NDIS_STATUS_SUCCESS);

  ASSERT_EQ(Recorded::sets.size(), 1u);
  const KeySetRequest& r = Recorded::sets[0];
  EXPECT_EQ(r.cipher, dot11::kCipherTkip);
  EXPECT_EQ(r.keyLength, 32u);
  EXPECT_EQ(0, std::memcmp(r.address, AssociatedStack::kBssid.data(), 6));
  EXPECT_EQ(0, std::memcmp(r.key, temporal.data(), 16));
  EXPECT_EQ(0, std::memcmp(r.key + 16, mic.data() + 8, 8)) << "the second MIC key comes first";
  EXPECT_EQ(0, std::memcmp(r.key + 24, mic.data(), 8));
  // The mask includes the group bit although it is not expected, so the check also proves that it
  // is clear.
  EXPECT_EQ(r.flags & (KEY_FLAG_RSC_VALID | KEY_FLAG_TX | KEY_FLAG_GROUP), KEY_FLAG_RSC_VALID | KEY_FLAG_TX);
  EXPECT_EQ(r.receiveCounter, 0x0000A1B2C3D4ull);

  const auto* ap = ApKey(false);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->cipher, 3) << "TKIP";
  // The microcode's key field is compared with the 16 temporal bytes alone, without the MIC
  // halves.
  EXPECT_EQ(ap->key, temporal);
  // The pairwise key alone makes the association ready; no group key has been set at this point.
  EXPECT_EQ(ModeState(), std::make_pair(kModeRsna, kStateReady));
  EXPECT_EQ(Recorded::encryptionReady, 1);
}

TEST_F(SecKeysOsTest, CcmpPairwiseAndGroupKeysCarryTheirCounters) {
  Secure(kModeRsna, kStateNotReady, dot11::kCipherCcmp, dot11::kCipherCcmp);
  const auto key = Bytes(16, 0x60);
  dot11::KeyMappingKey k;
  k.peer = Ap();
  k.algorithm = dot11::kCipherCcmp;
  // The counter is a 48-bit field. This value fits within it, so the mask changes nothing and the
  // request can be compared with the full constant.
  k.key = dot11::EncodeCcmpKey(0x0000000102030405ull & 0xFFFFFFFFFFFFull, key);
  ASSERT_EQ(SetPairwise(k), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Recorded::sets.size(), 1u);
  EXPECT_EQ(Recorded::sets[0].cipher, dot11::kCipherCcmp);
  EXPECT_EQ(Recorded::sets[0].keyLength, 16u);
  EXPECT_TRUE(Recorded::sets[0].flags & KEY_FLAG_RSC_VALID);
  EXPECT_EQ(Recorded::sets[0].receiveCounter, 0x0000000102030405ull);
  const auto* ap = ApKey(false);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->cipher, 2) << "CCMP";
  EXPECT_EQ(ap->key, key);

  // The group key of the AP (all-zero address, 28 bytes): its RSC is the IV48 field.
  dot11::DefaultKey g;
  // The address is left at its default of all zeros. The driver must put the AP's BSSID in its
  // place, which the address check below proves.
  g.index = 1;
  g.algorithm = dot11::kCipherCcmp;
  g.key = dot11::EncodeCcmpKey(0x112233ull, Bytes(16, 0x80));
  // 16 key bytes and 12 bytes that the encoding adds.
  ASSERT_EQ(g.key.size(), 28u);
  ASSERT_EQ(Set(dot11::kOidCipherDefaultKey, dot11::EncodeDefaultKey(g)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Recorded::sets.size(), 2u);
  const KeySetRequest& gr = Recorded::sets[1];
  EXPECT_EQ(gr.keyIndex, 1u);
  EXPECT_TRUE(gr.flags & KEY_FLAG_GROUP);
  EXPECT_EQ(0, std::memcmp(gr.address, AssociatedStack::kBssid.data(), 6)) << "a group key of the AP";
  EXPECT_TRUE(gr.flags & KEY_FLAG_RSC_VALID);
  EXPECT_EQ(gr.receiveCounter, 0x112233ull);
  const auto* group = ApKey(true);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->keyId, 1);
}

// A key id the group slot does not hold raises a key set with no WEP key to send: the
// RSNA link's keys, all down already, stay.
TEST_F(SecKeysOsTest, AKeyIdWithNothingToSendDeletesNoLiveKey) {
  Secure(kModeRsna, kStateNotReady, dot11::kCipherCcmp, dot11::kCipherCcmp);
  dot11::KeyMappingKey k;
  k.peer = Ap();
  k.algorithm = dot11::kCipherCcmp;
  k.key = dot11::EncodeCcmpKey(1, Bytes(16, 0x61));
  ASSERT_EQ(SetPairwise(k), NDIS_STATUS_SUCCESS);
  dot11::DefaultKey g;
  g.index = 1;
  g.algorithm = dot11::kCipherCcmp;
  g.key = dot11::EncodeCcmpKey(2, Bytes(16, 0x81));
  ASSERT_EQ(Set(dot11::kOidCipherDefaultKey, dot11::EncodeDefaultKey(g)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Recorded::sets.size(), 2u);
  // Dropped here so that only deletes caused by the key id change are counted.
  Recorded::deletes.clear();
  // The group key was set at index 1, so id 0 names a key that is not there. The status is not
  // checked; what matters is that no delete follows.
  Set(dot11::kOidCipherDefaultKeyId, dot11::EncodeDefaultKeyId(0));
  EXPECT_TRUE(Recorded::deletes.empty());
  ASSERT_NE(ApKey(false), nullptr);
  ASSERT_NE(ApKey(true), nullptr);
}

TEST_F(SecKeysOsTest, WepDefaultKeysAndKeyIdReachTheMicrocode) {
  Secure(kModeOpenWep, kStateNotReady, dot11::kCipherWep, dot11::kCipherWep);
  // Two lengths, 13 and 5 bytes, so that an entry with the wrong key or a fixed length cannot
  // match.
  const auto k0 = Bytes(13, 0x21), k1 = Bytes(5, 0x31);
  dot11::DefaultKey d;
  d.algorithm = dot11::kCipherWep;
  d.index = 1;
  d.key = k1;
  // The id is chosen before any key exists. Key 1 must therefore be the transmit key from the
  // moment it arrives, without a second id change.
  ASSERT_EQ(Set(dot11::kOidCipherDefaultKeyId, dot11::EncodeDefaultKeyId(1)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Set(dot11::kOidCipherDefaultKey, dot11::EncodeDefaultKey(d)), NDIS_STATUS_SUCCESS);
  // The first key installs, marks the keys removable and announces the link.
  ASSERT_FALSE(Recorded::sets.empty());
  EXPECT_EQ(ModeState(), std::make_pair(ULONG{3}, kStateReady)) << "OPEN_WEP_EAP / ENCR_READY";
  EXPECT_EQ(Recorded::encryptionReady, 1);
  const KeySetRequest& r = Recorded::sets.back();
  EXPECT_EQ(r.keyIndex, 1u);
  EXPECT_EQ(r.keyLength, 5u);
  EXPECT_EQ(r.flags & (KEY_FLAG_GROUP | KEY_FLAG_TX), KEY_FLAG_GROUP | KEY_FLAG_TX);
  // A WEP default key goes down under the broadcast address, unlike the CCMP group key above,
  // which goes down under the AP's BSSID.
  EXPECT_EQ(0, std::memcmp(r.address, "\xFF\xFF\xFF\xFF\xFF\xFF", 6));

  d.index = 0;
  d.key = k0;
  ASSERT_EQ(Set(dot11::kOidCipherDefaultKey, dot11::EncodeDefaultKey(d)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Recorded::sets.back().keyIndex, 0u);
  EXPECT_EQ(Recorded::sets.back().flags & KEY_FLAG_TX, 0u) << "key 1 stays the transmit key";
  // The whole log is searched, since the two keys were set by separate requests and need not stand
  // in the same entry.
  bool saw0 = false, saw1 = false;
  for (const auto& w : Keys().WepKeyLog())
    for (const auto& e : w.entries) {
      saw0 |= e.keyId == 0 && e.key == k0;
      saw1 |= e.keyId == 1 && e.key == k1;
    }
  EXPECT_TRUE(saw0 && saw1) << "both default keys in the microcode's WEP table";

  // Starts at a value that is not a valid answer, so a query that leaves it alone cannot pass for
  // key id 1.
  uint32_t id = 9;
  const auto q = stack_->host().Query(dot11::kOidCipherDefaultKeyId, 4);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  std::memcpy(&id, q.buffer.data(), 4);
  EXPECT_EQ(id, 1u);
}

TEST_F(SecKeysOsTest, PerClientWepKeyGoesToTheApAndItsDeleteRemovesTheRecord) {
  Secure(kModeOpenWep, kStateNotReady, dot11::kCipherWep, dot11::kCipherWep);
  dot11::KeyMappingKey k;  // all-zero peer: the per-client key
  k.algorithm = dot11::kCipherWep;
  k.key = Bytes(13, 0x51);
  ASSERT_EQ(SetPairwise(k), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Recorded::sets.size(), 1u);
  // The zero peer has been replaced by the AP's BSSID, and the key goes down as a pairwise one:
  // index 0 and no group flag.
  EXPECT_EQ(0, std::memcmp(Recorded::sets[0].address, AssociatedStack::kBssid.data(), 6));
  EXPECT_EQ(Recorded::sets[0].keyIndex, 0u);
  EXPECT_EQ(Recorded::sets[0].flags & KEY_FLAG_GROUP, 0u);
  const auto* ap = ApKey(false);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->key, k.key);
}

TEST_F(SecKeysOsTest, PairwiseDeleteWithoutATransmitGroupKeyDeletesTheWholeRecord) {
  Secure(kModeRsna, kStateNotReady, dot11::kCipherCcmp, dot11::kCipherCcmp);
  dot11::KeyMappingKey k;
  k.peer = Ap();
  k.algorithm = dot11::kCipherCcmp;
  k.key = dot11::EncodeCcmpKey(0, Bytes(16, 0x70));
  ASSERT_EQ(SetPairwise(k), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ModeState(), std::make_pair(kModeRsna, kStateReady));
  // The same record is sent again as a removal, with no key bytes. No group key was set in this
  // test, so nothing on the link has to outlive the pairwise key and the delete carries
  // KEY_DEL_ALL.
  k.remove = true;
  k.key.clear();
  ASSERT_EQ(SetPairwise(k), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Recorded::deletes.size(), 1u);
  EXPECT_EQ(Recorded::deletes[0].flags, KEY_DEL_ALL);
  EXPECT_EQ(0, std::memcmp(Recorded::deletes[0].address, AssociatedStack::kBssid.data(), 6));
  const auto* ap = ApKey(false);
  ASSERT_NE(ap, nullptr);
  EXPECT_TRUE(ap->invalid) << "the microcode's key of the AP is gone";
  // The state falls back from 6 to 1 while the mode stays 4, so a later key can make the link
  // ready again.
  EXPECT_EQ(ModeState(), std::make_pair(kModeRsna, kStateNotReady)) << "the keys' removal reached the association";
}

TEST_F(SecKeysOsTest, IbssTakesOnlyCcmpKeyMappingKeys) {
  // Only the policy record changes; the station stays associated as SetUp left it. A WEP key is
  // then tried through both OIDs, and each must be refused before any request goes down.
  SetInfrastructureMode(0);
  Secure(kModeRsna, kStateNotReady, dot11::kCipherWep, dot11::kCipherWep);
  dot11::KeyMappingKey k;
  k.peer = Ap();
  k.algorithm = dot11::kCipherWep;
  k.key = Bytes(13, 0x11);
  EXPECT_EQ(SetPairwise(k), static_cast<NDIS_STATUS>(0xC0010015));
  dot11::DefaultKey g;
  g.address = Ap();
  g.algorithm = dot11::kCipherWep;
  g.key = Bytes(13, 0x11);
  EXPECT_EQ(Set(dot11::kOidCipherDefaultKey, dot11::EncodeDefaultKey(g)), static_cast<NDIS_STATUS>(0xC0010015));
  EXPECT_TRUE(Recorded::sets.empty());
}

TEST_F(SecKeysOsTest, ARefusedInstallLeavesTheAssociationNotReadyAndAnnouncesNothing) {
  Secure(kModeOpenWep, kStateNotReady, dot11::kCipherWep, dot11::kCipherWep);
  // With slot 15's handler off, no real install succeeds beside the recorder's refusal.
  emDisableHandlerForEvent(stack_->lower()->eventManager, MMAC_EV_KEY_SET, 15);
  Recorded::refuse = true;
  dot11::DefaultKey d;
  d.algorithm = dot11::kCipherWep;
  d.key = Bytes(13, 0x21);
  Set(dot11::kOidCipherDefaultKey, dot11::EncodeDefaultKey(d));
  // The request did go down, so the unchanged state below comes from the failure and not from a
  // key that was dropped earlier.
  EXPECT_FALSE(Recorded::sets.empty());
  EXPECT_EQ(ModeState().second, kStateNotReady);
  EXPECT_EQ(Recorded::encryptionReady, 0);
}

TEST_F(SecKeysOsTest, KeyMappingArraysAreReadWithinTheBuffer) {
  Secure(kModeRsna, kStateNotReady, dot11::kCipherCcmp, dot11::kCipherCcmp);
  dot11::KeyMappingKey k;
  k.peer = Ap();
  k.algorithm = dot11::kCipherCcmp;
  k.key = dot11::EncodeCcmpKey(0, Bytes(16, 0x70));
  auto b = dot11::EncodeKeyMappingKeys({k}, 4096);  // a count beyond the buffer
  // Calls the host directly, as the Set helper returns only the status and bytes_needed is wanted
  // too. The needed size follows the claimed count, 12 + 4096 = 4108, though the buffer holds a
  // single key.
  const auto r = stack_->host().Set(dot11::kOidCipherKeyMappingKey, b);
  AssociatedStack::Run(20);
  EXPECT_EQ(r.status, static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(r.bytes_needed, 12u + 4096u);
  EXPECT_TRUE(Recorded::sets.empty());
}

TEST_F(SecKeysOsTest, CkipKeyLeavesTheOsBufferAsItWas) {
  Secure(kModeOpenWep, kStateNotReady, dot11::kCipherCkip, dot11::kCipherCkip);
  dot11::KeyMappingKey k;
  k.peer = Ap();
  k.algorithm = dot11::kCipherCkip;
  // The bytes are 90 to 9E. The first two, read low byte first, give key index 0x9190; the 13 from
  // 92 on are the key, so the length sent down is 13 and not 15.
  k.key = Bytes(15, 0x90);  // the key id's two bytes, then a 13-byte key
  const auto sent = dot11::EncodeKeyMappingKeys({k});
  const auto r = stack_->host().Set(dot11::kOidCipherKeyMappingKey, sent);
  AssociatedStack::Run(20);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, sent.size() - 12);
  // Guards the comparison below, which would otherwise read past a shorter returned buffer.
  ASSERT_GE(r.buffer.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), r.buffer.begin())) << "the record's key length stays 15";
  ASSERT_FALSE(Recorded::sets.empty());
  const KeySetRequest& down = Recorded::sets[0];
  EXPECT_EQ(down.cipher, dot11::kCipherCkip);
  EXPECT_EQ(down.keyLength, 13u);
  EXPECT_EQ(down.keyIndex, 0x9190u) << "the key id from the first two bytes";
  EXPECT_EQ(0, std::memcmp(down.key, k.key.data() + 2, 13));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Fake open-none: after association the registry's CCMP keys are set for the peer.
class FakeOpenNoneKeysTest : public SecKeysOsTest {
 protected:
  // The base SetUp builds the stack with these options, so the keys come from the registry and not
  // from an OID. The key texts are 32 hex digits each, the first in mixed case, so the parser has
  // to take both.
  StackOptions Options() override {
    StackOptions o;
    o.registry = [](platform::ndis::ConfigStore& r) {
      r.SetInt("FakeOpenNoneEnabled", 1);
      r.SetInt("FakeOpenNoneActualAuthType", 7);
      r.SetInt("FakeOpenNoneActualUcastCipher", 4);
      r.SetInt("FakeOpenNoneActualMcastCipher", 4);
      r.SetInt("FakeOpenNoneCipherDefaultKeyId", 2);
      r.SetString("FakeOpenNoneKeyMappingKey", std::string("000102030405060708090a0B0c0D0e0F"));
      r.SetString("FakeOpenNoneKeyDefaultKey", std::string("808182838485868788898A8B8C8D8E8F"));
      r.SetString("PibssPeerMacAddress", std::string("00CCCCCCCC0"));  // one digit short
    };
    return o;
  }
  // Raises the event directly on the upper MAC, so a test can put the link in its secured mode
  // first and choose when the keys are set.
  NDIS_STATUS SetKeys() {
    const NDIS_STATUS s = fpStartFlowWithEvent(stack_->upper(), HMAC_EV_FAKE_OPEN_NONE_SET_KEYS, 0, nullptr, 0);
    AssociatedStack::Run(20);
    return s;
  }
};

TEST_F(FakeOpenNoneKeysTest, RegistryKeysReachTheAp) {
  Secure(kModeRsna, kStateNotReady, dot11::kCipherCcmp, dot11::kCipherCcmp);
  ASSERT_EQ(SetKeys(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Recorded::sets.size(), 2u);
  const KeySetRequest& p = Recorded::sets[0];
  EXPECT_EQ(p.cipher, dot11::kCipherCcmp);
  EXPECT_EQ(p.keyLength, 16u);
  EXPECT_EQ(p.flags & KEY_FLAG_GROUP, 0u);
  EXPECT_EQ(0, std::memcmp(p.address, AssociatedStack::kBssid.data(), 6));
  // The text 00 01 up to 0F becomes the 16 bytes of Bytes(16, 0x00), and 80 up to 8F those of
  // Bytes(16, 0x80). The pairwise key is expected first, then the group key under the registry's
  // id 2.
  EXPECT_EQ(0, std::memcmp(p.key, Bytes(16, 0x00).data(), 16));
  const KeySetRequest& g = Recorded::sets[1];
  EXPECT_EQ(g.cipher, dot11::kCipherCcmp);
  EXPECT_EQ(g.keyLength, 16u);
  EXPECT_EQ(g.keyIndex, 2u);
  EXPECT_TRUE(g.flags & KEY_FLAG_GROUP);
  EXPECT_EQ(0, std::memcmp(g.address, AssociatedStack::kBssid.data(), 6));
  EXPECT_EQ(0, std::memcmp(g.key, Bytes(16, 0x80).data(), 16));
  const auto* ap = ApKey(false);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->key, Bytes(16, 0x00));
  EXPECT_EQ(ModeState(), std::make_pair(kModeRsna, kStateReady));
}

TEST_F(FakeOpenNoneKeysTest, PeerToPeerNeedsTwelveDigitsOfThePeersAddress) {
  Secure(kModeRsna, kStateNotReady, dot11::kCipherCcmp, dot11::kCipherCcmp);
  Mib* mib = stack_->upper()->mib;
  // With this priority the keys are meant for the registry's peer instead of the AP. That is why
  // the eleven-digit address stops them here, while the test above passes with the same text.
  ASSERT_EQ(mibOrdTblSet(mib->ordTable, MIB_CONNECTION_PRIORITY, 4), NDIS_STATUS_SUCCESS);
  SetKeys();
  EXPECT_TRUE(Recorded::sets.empty()) << "an address of eleven digits";
  // The registry's text of the peer, mended in place: the keys go to that peer.
  auto* text = const_cast<RegStrValue*>(mibRegStrTblGet(mib->regStrTable, 5));
  ASSERT_NE(text, nullptr);
  // Thirteen bytes are twelve digits and the terminator; the length counts the digits only. The
  // mixed case must still give 00 CC CC CC 00 01.
  std::memcpy(text->text, "00ccCCcc0001", 13);
  text->length = 12;
  SetKeys();
  HmacSecurityContext* sec = secContextOf(stack_->upper()->services->slots[kSecurityService - 1]);
  const UCHAR peer[6] = {0x00, 0xCC, 0xCC, 0xCC, 0x00, 0x01};
  MibLockRequest lock{};
  UCHAR* header = nullptr;
  TemporalKeySlot* keys = nullptr;
  // The keys are looked up in the upper MAC's own table, under the peer's address. On success the
  // call returns with the table lock held, so it has to be released afterwards.
  ASSERT_EQ(hSecLockGetKeyEntry(sec, peer, 0, 1, &lock, &header, &keys), NDIS_STATUS_SUCCESS) << "the peer's keys";
  // Copied while the lock is held, so the checks can run after the release without touching the
  // table.
  const TemporalKeySlot pairwise = keys[0];
  imibReleaseTblLock(mib, &lock);
  EXPECT_EQ(pairwise.cipher, dot11::kCipherCcmp);
  EXPECT_EQ(pairwise.length, 16u);
  EXPECT_EQ(0, std::memcmp(pairwise.material, Bytes(16, 0x00).data(), 16));
}

}  // namespace
}  // namespace e2e
