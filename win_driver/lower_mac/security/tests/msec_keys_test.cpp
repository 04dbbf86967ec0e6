// Keys from the upper MAC's double to the microcode's key table: the command bytes per
// cipher and family, tokens and acknowledgements, slots, replaced keys and the old-key
// timer, deletes, and the keys sent again after a reset and for a re-created station.
#include "win_driver/lower_mac/security/tests/msec_fixture.h"

namespace mmactest {
namespace {

constexpr ULONG kWep = kMsecRequestCipherWep;
constexpr ULONG kCkip = kMsecRequestCipherCkip;

std::vector<UCHAR> KeyBytes(UCHAR fill, size_t n) {
  std::vector<UCHAR> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<UCHAR>(fill + i);
  return v;
}

struct CipherCase {
  const char* name;
  ULONG cipher, length, extraFlags;
  uint8_t modelCipher;  // key flags bits 0-2
  bool wep104;
  size_t keyBytes;      // as the model decodes them
};

const CipherCase kCiphers[] = {
    {"Wep40", kWep, 5, 0, 1, false, 5},
    {"Wep104", kMsecCipherWep104, 13, 0, 1, true, 13},
    {"Tkip", kMsecCipherTkip, 32, 0, 3, false, 16},
    {"Ccmp", kMsecCipherCcmp, 16, 0, 2, false, 16},
    {"Ckip104", kCkip, 13, 0, 1, true, 13},
    {"CkipKp", kCkip, 16, KEY_FLAG_CKIP_KP, 5, false, 16},
};

struct FamilyCipher {
  Family family;
  CipherCase c;
};

class KeyBytesTest : public MsecTest, public ::testing::WithParamInterface<FamilyCipher> {};

// Pairwise and group keys of the AP reach the model's slots with the station command's layout; the
// tokens are odd, grow by 2, and the acknowledgements set each key's time and slot state.
TEST_P(KeyBytesTest, PairwiseAndGroupKeysReachTheirSlots) {
  const auto& [family, c] = GetParam();
  Start(family);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  const ULONG first = Sec()->keyCounter;
  ASSERT_EQ(first % 2, 1u);
  ASSERT_EQ(SetKey({c.cipher, c.length, 0, KEY_FLAG_TX | c.extraFlags, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({c.cipher, c.length, 1, KEY_FLAG_GROUP | c.extraFlags, kApAddress, 0x40}), NDIS_STATUS_SUCCESS);

  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "pairwise");
    const auto it = Keys().StationKeys().find({0, group});
    ASSERT_NE(it, Keys().StationKeys().end());
    const sim::ucode::StationKey& k = it->second;
    EXPECT_EQ(k.address, kApAddress);
    EXPECT_EQ(k.cipher, c.modelCipher);
    EXPECT_TRUE(k.keyMapping);
    EXPECT_FALSE(k.invalid);
    EXPECT_EQ(k.keyId, group ? 1 : 0);
    EXPECT_EQ(k.wep104, c.wep104);
    EXPECT_EQ(k.multicast, group);
    EXPECT_EQ(k.slot, group ? 1 : 0);
    EXPECT_EQ(k.key, KeyBytes(group ? 0x40 : 0x10, c.keyBytes));
    ASSERT_TRUE(Keys().Slots()[k.slot]);
    EXPECT_EQ(Keys().Slots()[k.slot]->station, 0);
    const SecurityKey& stored = group ? ApSecurity()->MulticastKey : ApSecurity()->UnicastKey;
    EXPECT_EQ(stored.keyCounter, first + (group ? 2 : 0));
    EXPECT_NE(stored.liTimeStamp, 0u);
    EXPECT_EQ(Sec()->slots[k.slot].state, kMsecSlotAcknowledged);
    if (c.cipher == kMsecCipherTkip) {
      // The receive phase-1 key A for IV32 0 and the TSC byte go with the key.
      EXPECT_EQ(std::memcmp(k.phase1.data(), &stored.tkip.rxPhase1A, 10), 0);
      EXPECT_NE(k.phase1, (std::array<uint16_t, 5>{}));
    }
  }
  EXPECT_EQ(Sec()->keyCounter, first + 4);
  EXPECT_EQ(Keys().UsedSlots(), 2u);
}

std::vector<FamilyCipher> AllCases() {
  std::vector<FamilyCipher> out;
  for (Family f : {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexC})
    for (const CipherCase& c : kCiphers) out.push_back({f, c});
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<FamilyCipher>& i) {
  static const char* kNames[] = {"Brisel", "Tolvar", "CalvexA", "CalvexB", "CalvexC"};
  return std::string(kNames[static_cast<int>(i.param.family)]) + i.param.c.name;
}

INSTANTIATE_TEST_SUITE_P(, KeyBytesTest, ::testing::ValuesIn(AllCases()), CaseName);

class KeyStoreTest : public MsecTest {
 protected:
  void Connected(bool ht = false) {
    Start(Family::CalvexA);
    ApRecord ap;
    ap.ht = ht;
    ap.wmm = ht;
    Connect(kConnectionKindInfrastructure, ap, ht);
  }
};

// Global WEP keys: one WEP-key command each, referred to by id in the AP's station entry;
// deleting the three valid ones sends one command of 76 bytes.
TEST_F(KeyStoreTest, GlobalKeysAndTheirDeleteAll) {
  Connected();
  for (ULONG id : {0u, 2u, 3u})
    ASSERT_EQ(SetKey({kWep, id == 2 ? 13u : 5u, id, KEY_FLAG_GROUP | (id == 2 ? KEY_FLAG_TX : 0), kBroadcastMac,
                      static_cast<UCHAR>(0x20 * (id + 1))}),
              NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().WepKeyLog().size(), 3u);
  const auto& second = Keys().WepKeyLog()[1];
  EXPECT_EQ(second.length, 28u);
  EXPECT_EQ(second.keyType, 1);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].keyId, 2);
  EXPECT_EQ(second.entries[0].offset, 1);
  EXPECT_EQ(second.entries[0].key, KeyBytes(0x60, 13));
  EXPECT_EQ(Sec()->defaultTxKeyIndex, 2);
  // The AP's entry refers to key 3 by id, as group and pairwise default key.
  const auto ref = Keys().StationKeys().find({0, true});
  ASSERT_NE(ref, Keys().StationKeys().end());
  EXPECT_FALSE(ref->second.keyMapping);
  EXPECT_EQ(ref->second.keyId, 3);
  EXPECT_EQ(ApSecurity()->TxUnicastKey, &Sec()->globalKeys[2]);
  for (ULONG id : {0u, 2u, 3u}) EXPECT_NE(Sec()->globalKeys[id].liTimeStamp, 0u);

  ASSERT_EQ(DeleteKey(0, kBroadcastMac, KEY_DEL_GROUP | KEY_DEL_ALL), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().WepKeyLog().size(), 4u);
  const auto& all = Keys().WepKeyLog().back();
  EXPECT_EQ(all.length, 76u);
  EXPECT_EQ(all.keyType, 0x80);
  ASSERT_EQ(all.entries.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(all.entries[i].keyId, (std::array<UCHAR, 3>{0, 2, 3})[i]);
    EXPECT_EQ(all.entries[i].offset, 255);
    EXPECT_EQ(all.entries[i].size, 0);
  }
  EXPECT_EQ(Sec()->defaultTxKeyIndex, -1);
  EXPECT_EQ(Keys().UsedSlots(), 0u);
  for (const UCodeKeySlot& slot : Sec()->slots) EXPECT_EQ(slot.state, kMsecSlotFree);
}

// All eight slots taken: a further key fails, sends nothing and changes no table.
TEST_F(KeyStoreTest, NinthKeyFailsAndSendsNothing) {
  Connected();
  for (ULONG id = 0; id < 4; id++)
    ASSERT_EQ(SetKey({kWep, 5, id, KEY_FLAG_GROUP, kBroadcastMac}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP}), NDIS_STATUS_SUCCESS);
  // Two slots held by keys of other stations.
  Sec()->slots[6].state = kMsecSlotAcknowledged;
  Sec()->slots[7].state = kMsecSlotReserved;
  const size_t stationCommands = Keys().StationKeyLog().size();
  const size_t wepCommands = Keys().WepKeyLog().size();
  const SecurityKey before = ApSecurity()->UnicastKey;
  EXPECT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x70}), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(SetKey({kWep, 5, 1, KEY_FLAG_GROUP, kBroadcastMac, 0x70}), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(Keys().StationKeyLog().size(), stationCommands);
  EXPECT_EQ(Keys().WepKeyLog().size(), wepCommands);
  EXPECT_EQ(std::memcmp(&ApSecurity()->UnicastKey, &before, sizeof(before)), 0);
  EXPECT_EQ(Sec()->oldKeyCount, 0u);
}

// An offloaded key for a peer the station table does not hold is not installed.
TEST_F(KeyStoreTest, KeyForAMissingStationFails) {
  Start(Family::Tolvar);
  EXPECT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX}), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SetKey({kWep, 5, 0, KEY_FLAG_TX}), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Keys().StationKeyLog().empty());
  for (const UCodeKeySlot& slot : Sec()->slots) EXPECT_EQ(slot.state, kMsecSlotFree);
}

// An HT peer: a TKIP pairwise key stays in software, a CCMP one goes to the microcode.
TEST_F(KeyStoreTest, HtPeerKeepsTkipPairwiseInSoftware) {
  Connected(true);
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Keys().StationKeyLog().empty());
  EXPECT_TRUE(ApSecurity()->UnicastKey.KeyFlags & KEY_FLAG_VALID);
  EXPECT_EQ(ApSecurity()->UnicastKey.UCodeKeyIndex, kMsecNoSlot);
  EXPECT_EQ(Sec()->slots[0].state, kMsecSlotFree);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().StationKeyLog().size(), 1u);
  EXPECT_EQ(Keys().StationKeyLog()[0].cipher, 2);
}

// A group key that is the only transmit key goes twice: with and without the multicast bit.
TEST_F(KeyStoreTest, GroupTransmitKeyAlsoServesUnicast) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP | KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().StationKeyLog().size(), 2u);
  EXPECT_TRUE(Keys().StationKeyLog()[0].multicast);
  EXPECT_FALSE(Keys().StationKeyLog()[1].multicast);
  EXPECT_EQ(ApSecurity()->TxUnicastKey, &ApSecurity()->MulticastKey);
  EXPECT_EQ(ApSecurity()->UnicastKeyById[1], &ApSecurity()->MulticastKey);
}

struct OldKeyCase {
  ULONG timeout;
  uint64_t liveUs;  // the replaced key is still valid this long after the replacement
};

class OldKeyTest : public KeyStoreTest, public ::testing::WithParamInterface<OldKeyCase> {};

// A replaced key lives on linked as previousKey until the old-key timer fires.
TEST_P(OldKeyTest, ReplacedKeyLivesUntilTheTimer) {
  registry().SetInt("TKIPOldKeyTimeout", GetParam().timeout);
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  const KeySetRequest second = MakeKeySet({kMsecCipherCcmp, 16, 1, KEY_FLAG_TX, kApAddress, 0x30});
  ULONG read = 0, need = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_KEY_SET, const_cast<KeySetRequest*>(&second), sizeof(second), &read,
                                   &need),
            NDIS_STATUS_SUCCESS);
  StationSecurity* sec = ApSecurity();
  ASSERT_EQ(sec->UnicastKey.previousKey, &sec->OldUnicastKey);
  EXPECT_TRUE(sec->OldUnicastKey.KeyFlags & KEY_FLAG_VALID);
  EXPECT_EQ(sec->UnicastKeyById[0], &sec->OldUnicastKey);
  EXPECT_EQ(Sec()->slots[0].state, kMsecSlotFree);  // the old key's slot goes at once
  if (GetParam().liveUs) {
    Run(GetParam().liveUs);
    EXPECT_TRUE(sec->OldUnicastKey.KeyFlags & KEY_FLAG_VALID);
  }
  Run(20000);
  EXPECT_FALSE(sec->OldUnicastKey.KeyFlags & KEY_FLAG_VALID);
  EXPECT_EQ(sec->UnicastKey.previousKey, nullptr);
  EXPECT_EQ(Sec()->oldKeyCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(, OldKeyTest, ::testing::Values(OldKeyCase{300, 280000}, OldKeyCase{0, 0}));

// A full old-key list: the eleventh replaced key is invalidated at once, the new one is
// still installed.
TEST_F(KeyStoreTest, FullOldKeyListInvalidatesTheReplacedKey) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  for (UCHAR i = 1; i <= 10; i++) {
    const KeySetRequest r = MakeKeySet({kMsecCipherCcmp, 16, i % 4u, KEY_FLAG_TX, kApAddress, static_cast<UCHAR>(i)});
    ULONG read = 0, need = 0;
    ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_KEY_SET, const_cast<KeySetRequest*>(&r), sizeof(r), &read, &need),
              NDIS_STATUS_SUCCESS);
  }
  StationSecurity* sec = ApSecurity();
  EXPECT_EQ(Sec()->oldKeyCount, 10u);
  const KeySetRequest r = MakeKeySet({kMsecCipherCcmp, 16, 3, KEY_FLAG_TX, kApAddress, 0x77});
  ULONG read = 0, need = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_KEY_SET, const_cast<KeySetRequest*>(&r), sizeof(r), &read, &need),
            NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(Sec()->oldKeyCount, 10u);
  EXPECT_FALSE(sec->OldUnicastKey.KeyFlags & KEY_FLAG_VALID);
  EXPECT_EQ(sec->UnicastKey.previousKey, nullptr);
  EXPECT_EQ(sec->UnicastKey.KeyMaterial[0], 0x77);
  EXPECT_EQ(Keys().StationKeyLog().back().key, KeyBytes(0x77, 16));
  Run(400000);
  EXPECT_EQ(Sec()->oldKeyCount, 0u);
}

// Deletes: a wrong index sends nothing; the right one invalidates on both sides.
TEST_F(KeyStoreTest, StationKeyDelete) {
  Connected();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 1, KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  const size_t sent = Keys().StationKeyLog().size();
  EXPECT_EQ(DeleteKey(0, kApAddress, 0), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Keys().StationKeyLog().size(), sent);
  ASSERT_EQ(DeleteKey(1, kApAddress, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().StationKeyLog().size(), sent + 1);
  const auto& del = Keys().StationKeyLog().back();
  EXPECT_TRUE(del.invalid);
  EXPECT_EQ(del.keyId, 1);
  EXPECT_EQ(del.slot, 255);
  EXPECT_EQ(Keys().UsedSlots(), 0u);
  EXPECT_FALSE(ApSecurity()->UnicastKey.KeyFlags & KEY_FLAG_VALID);
  EXPECT_EQ(ApSecurity()->TxUnicastKey, nullptr);
  EXPECT_EQ(Sec()->slots[0].state, kMsecSlotFree);
}

// An empty key removes the current one: its slot goes free and the microcode gets an
// invalidate for it, so removals never use up the slots.
class EmptyKeyTest : public KeyStoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EmptyKeyTest, RemovesTheKeyFromItsSlot) {
  const bool group = GetParam();
  const ULONG flags = group ? KEY_FLAG_GROUP : KEY_FLAG_TX;
  Connected();
  for (UCHAR round = 0; round < kMsecUCodeKeySlots + 1; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 1, flags, kApAddress, round}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Keys().UsedSlots(), 1u);
    const size_t sent = Keys().StationKeyLog().size();
    ASSERT_EQ(SetKey({kMsecCipherCcmp, 0, 1, flags}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Keys().StationKeyLog().size(), sent + 1);
    const auto& del = Keys().StationKeyLog().back();
    EXPECT_TRUE(del.invalid);
    EXPECT_EQ(del.multicast, group);
    EXPECT_EQ(del.keyId, 1);
    EXPECT_EQ(del.slot, 255);
    EXPECT_EQ(Keys().UsedSlots(), 0u);
    for (const UCodeKeySlot& slot : Sec()->slots) EXPECT_EQ(slot.state, kMsecSlotFree);
  }
  // An empty key with nothing to remove sends nothing.
  const size_t sent = Keys().StationKeyLog().size();
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 0, 1, flags}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Keys().StationKeyLog().size(), sent);
}

INSTANTIATE_TEST_SUITE_P(, EmptyKeyTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Group" : "Pairwise"; });

// Deleting one global key frees its slot whatever its cipher, and ends it as default key.
TEST_F(KeyStoreTest, GlobalKeyDeleteFreesItsSlot) {
  Connected();
  for (ULONG cipher : {kWep, kMsecCipherCcmp}) {
    SCOPED_TRACE(cipher);
    ASSERT_EQ(SetKey({cipher, cipher == kWep ? 13u : 16u, 2, KEY_FLAG_GROUP | KEY_FLAG_TX, kBroadcastMac}),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Sec()->defaultTxKeyIndex, 2);
    const UCHAR slot = Sec()->globalKeys[2].UCodeKeyIndex;
    ASSERT_LT(slot, kMsecUCodeKeySlots);
    ASSERT_NE(Sec()->slots[slot].state, kMsecSlotFree);
    ASSERT_EQ(DeleteKey(2, kBroadcastMac, KEY_DEL_GROUP), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(Sec()->globalKeys[2].KeyFlags & KEY_FLAG_VALID);
    EXPECT_EQ(Sec()->defaultTxKeyIndex, -1);
    for (const UCodeKeySlot& s : Sec()->slots) EXPECT_EQ(s.state, kMsecSlotFree);
  }
}

// A reset or a resume boots the microcode, which forgets its key table: the global keys
// and the AP's keys are sent again, the global ones with new tokens.
class KeysAgainTest : public KeyStoreTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(KeysAgainTest, AfterTheMicrocodeBoots) {
  Connected();
  ASSERT_EQ(SetKey({kWep, 13, 1, KEY_FLAG_GROUP | KEY_FLAG_TX, kBroadcastMac, 0x50}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().UsedSlots(), 2u);
  const ULONG globalToken = Sec()->globalKeys[1].keyCounter;
  nic().microcode.commands().Forget();
  ASSERT_EQ(Keys().UsedSlots(), 0u);
  // The connection service adds the AP again (a resume that keeps the stations), and
  // its new-station event brings the AP's key down with it.
  const ULONG keepStations = 1;
  ASSERT_EQ(Raise(GetParam(), &keepStations, sizeof(keepStations)), NDIS_STATUS_SUCCESS);
  Run(5000);
  EXPECT_EQ(Keys().UsedSlots(), 2u);
  ASSERT_TRUE(Keys().Slots()[0]);
  EXPECT_TRUE(Keys().Slots()[0]->global);
  EXPECT_EQ(Keys().Slots()[0]->key, KeyBytes(0x50, 13));
  ASSERT_TRUE(Keys().Slots()[1]);
  EXPECT_EQ(Keys().Slots()[1]->key, KeyBytes(0x10, 16));
  EXPECT_GT(Sec()->globalKeys[1].keyCounter, globalToken);
  EXPECT_NE(Sec()->globalKeys[1].liTimeStamp, 0u);
}

INSTANTIATE_TEST_SUITE_P(, KeysAgainTest, ::testing::Values(MMAC_EV_RESET_COMPLETE, MMAC_EV_RESUME));

// Wake-on-WLAN: with key material the configuration sends 228; a station added then
// gets its key data (226) and, with a TKIP key, the TKIP parameters (227).
TEST_F(KeyStoreTest, WakeOnWlanKeyData) {
  Connected();
  ASSERT_EQ(Raise(MMAC_EV_WOW_CONFIG), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Keys().Wow().empty());  // no key material yet
  UCHAR material[40] = {2};
  for (int i = 8; i < 40; i++) material[i] = static_cast<UCHAR>(i);
  ASSERT_EQ(Command(MH_OID_KEY_MATERIAL, material, sizeof(material)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_WOW_CONFIG), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().Wow().count(sim::ucode::cmd::kWowSecurityConfig), 1u);
  const auto& config = Keys().Wow().at(sim::ucode::cmd::kWowSecurityConfig);
  EXPECT_EQ(std::vector<UCHAR>(config.begin(), config.begin() + 16), KeyBytes(8, 16));
  EXPECT_EQ(config[64], 16);
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX | KEY_FLAG_RSC_VALID, kApAddress, 0x10, 0x0000000200000005}),
            NDIS_STATUS_SUCCESS);
  UCHAR added[kNewStationEventLength] = {};
  std::memcpy(added, kApAddress.data(), 6);
  ASSERT_EQ(Raise(MMAC_EV_NEW_STATION_ADDED, added, sizeof(added)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Keys().Wow().count(sim::ucode::cmd::kWowSecurityData), 1u);
  ASSERT_EQ(Keys().Wow().count(sim::ucode::cmd::kWowSecurityParams), 1u);
  const auto& data = Keys().Wow().at(sim::ucode::cmd::kWowSecurityData);
  // Receive counter of TID 0: IV16 5, IV32 0x20000 (bits 16-47 of the request's counter).
  EXPECT_EQ(data[0], 5);
  EXPECT_EQ(data[4] | data[5] << 8 | data[6] << 16, 0x20000);
  const auto& params = Keys().Wow().at(sim::ucode::cmd::kWowSecurityParams);
  EXPECT_EQ(std::vector<UCHAR>(params.begin(), params.begin() + 16), KeyBytes(0x20, 16));  // both Michael keys
}

}  // namespace
}  // namespace mmactest
