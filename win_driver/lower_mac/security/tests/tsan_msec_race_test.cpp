// Key sets and deletes from two processors while acknowledgements arrive on a third: the
// key store changes only under the station-table lock, which every send gives up, and
// each microcode slot ends free or held by exactly one key (ThreadSanitizer reports a
// race otherwise). Stations that go on another processor while a key command is on its
// way get nothing more, and their records, taken by others, keep nothing of them.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "win_driver/lower_mac/security/tests/msec_fixture.h"

namespace mmactest {
namespace {

class MsecRaceTest : public MsecTest {};

constexpr ULONG kCommandDoorbell = 0x460;  // the transmit DMA's write pointer
constexpr Mac kPeer2Address = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x71};
constexpr Mac kNewcomerAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Key material set on one processor while the wake-on-WLAN configuration is sent on
// another: the configuration the microcode gets is one of the materials whole.
TEST_F(MsecRaceTest, KeyMaterialAgainstTheWakeOnWlanConfiguration) {
  Start(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  std::vector<UCHAR> type1(80, 0), type2(40, 0);
  type1[0] = 1;
  type2[0] = 2;
  for (int i = 8; i < 80; i++) type1[i] = static_cast<UCHAR>(0x40 + i);
  type1[40] = type1[76] = 32;
  type1[41] = type1[42] = type1[43] = type1[77] = type1[78] = type1[79] = 0;
  for (int i = 8; i < 40; i++) type2[i] = static_cast<UCHAR>(0xA0 + i);
  std::vector<UCHAR> config1(68, 0), config2(68, 0);
  std::memcpy(&config1[0], &type1[44], 32);  // key A
  std::memcpy(&config1[32], &type1[8], 32);  // key B
  config1[64] = config1[66] = 32;
  std::memcpy(&config2[0], &type2[8], 16);
  std::memcpy(&config2[32], &type2[24], 16);
  config2[64] = config2[66] = 16;
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (ULONG i = 0; i < 200; i++) {
      std::vector<UCHAR>& m = (i & 1) ? type2 : type1;
      ULONG read = 0, needed = 0;
      mmacAlMpSetInformation(lower, MH_OID_KEY_MATERIAL, m.data(), static_cast<ULONG>(m.size()), &read, &needed);
    }
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 200; i++) fpStartFlowWithEvent(lower, MMAC_EV_WOW_CONFIG, 0, nullptr, 0);
  });
  for (auto& t : threads) t.join();
  // The configuration flows may all have run before any material was set: one more, after
  // the commands of the racing flows have drained (a full command queue refuses it).
  Run(400000);
  fpStartFlowWithEvent(lower, MMAC_EV_WOW_CONFIG, 0, nullptr, 0);
  Run(400000);
  ASSERT_EQ(Keys().Wow().count(sim::ucode::cmd::kWowSecurityConfig), 1u);
  const auto& config = Keys().Wow().at(sim::ucode::cmd::kWowSecurityConfig);
  EXPECT_TRUE(config == config1 || config == config2);
}

class StationChurnTest;

// One key operation whose host command is on its way when a station goes.
struct ChurnRow {
  const char* name;
  std::function<void(StationChurnTest*)> setUp;
  int doorbell;  // the command in flight when the station goes, counted from Arm()
  Mac victim;
  bool newcomer;  // another address takes the victim's record
  std::function<void(StationChurnTest*)> trigger;
  size_t victimCommands;  // commands naming the victim since Arm(): those sent before it went
  std::vector<Mac> live;  // when given, every command since Arm() names one of these
};

void PrintTo(const ChurnRow& row, std::ostream* os) { *os << row.name; }

// A station removed (and, with a newcomer, its record taken by another address) on a
// second processor while a key command is on its way: the n-th doorbell after Arm()
// hands the station table to another thread, and the sender goes on once that thread is
// done, before it takes the station-table lock again.
class StationChurnTest : public MsecTest, public ::testing::WithParamInterface<ChurnRow> {
 public:
  using MsecTest::DeleteKey;
  using MsecTest::Raise;
  using MsecTest::SetKey;
  void AddPeer(const Mac& address) {
    UCHAR link[kLinkRequestLength] = {};
    std::memcpy(link, address.data(), 6);
    ASSERT_EQ(Command(MMAC_CMD_ADD_LINK, link, sizeof(link)), NDIS_STATUS_SUCCESS);
    Run(5000);
  }
  void Arm(int doorbell, const Mac& victim, std::optional<Mac> newcomer) {
    UCHAR index = 0;
    {
      MsecLock lock(Sec());
      ASSERT_TRUE(lock.Acquire());
      void* record = nullptr;
      ASSERT_EQ(mibStaTblGet(mib()->staTable, victim.data(), 1, &record, &index), NDIS_STATUS_SUCCESS);
    }
    logFrom_ = Keys().StationKeyLog().size();
    prior_ = dev().GetRegHandler(kCommandDoorbell);
    auto seen = std::make_shared<std::atomic<int>>(0);
    FlowProcessor* lower = fp();
    Mib* m = mib();
    const auto prior = prior_;
    dev().SetRegHandler(kCommandDoorbell, {prior.read, [=](uint32_t old, uint32_t v) {
                          const uint32_t stored = prior.write ? prior.write(old, v) : v;
                          if (++*seen == doorbell)
                            std::thread([=] { Churn(lower, m, victim, index, newcomer); }).join();
                          return stored;
                        }});
    armed_ = true;
  }
  void Disarm() {
    if (armed_) dev().SetRegHandler(kCommandDoorbell, prior_);
    armed_ = false;
  }
  void TearDown() override {
    Disarm();
    MsecTest::TearDown();
  }
  bool Holds(const Mac& address) {
    MsecLock lock(Sec());
    void* record = nullptr;
    return lock.Acquire() && mibStaTblGet(mib()->staTable, address.data(), 1, &record) == NDIS_STATUS_SUCCESS;
  }
  // Station key commands naming the address since Arm().
  size_t CommandsNaming(const Mac& address) {
    size_t n = 0;
    const auto& log = Keys().StationKeyLog();
    for (size_t i = logFrom_; i < log.size(); i++)
      if (std::memcmp(log[i].address.data(), address.data(), 6) == 0) n++;
    return n;
  }
  std::vector<Mac> AddressesNamed() {
    std::vector<Mac> named;
    const auto& log = Keys().StationKeyLog();
    for (size_t i = logFrom_; i < log.size(); i++) {
      Mac a;
      std::memcpy(a.data(), log[i].address.data(), 6);
      named.push_back(a);
    }
    return named;
  }
  // The newcomer's record holds nothing of the station it replaced: its key part and its
  // security part are as the table made them.
  void ExpectUntouched(const Mac& newcomer) {
    MsecLock lock(Sec());
    ASSERT_TRUE(lock.Acquire());
    void* record = nullptr;
    ASSERT_EQ(mibStaTblGet(mib()->staTable, newcomer.data(), 1, &record), NDIS_STATUS_SUCCESS);
    const auto* body = reinterpret_cast<const UCHAR*>(&static_cast<MmacStationInfo*>(record)->body);
    EXPECT_EQ(std::vector<UCHAR>(body + kStaCmdKeyPartOffset, body + kStaCmdKeyPartOffset + kStaCmdKeyPartBytes),
              std::vector<UCHAR>(kStaCmdKeyPartBytes, 0));
    void* field = nullptr;
    ASSERT_EQ(mibStaTblGetFld(mib()->staTable, kMmacStaFieldSecurity, record, &field), NDIS_STATUS_SUCCESS);
    const auto* sec = static_cast<const UCHAR*>(field);
    EXPECT_EQ(std::vector<UCHAR>(sec, sec + sizeof(StationSecurity)), std::vector<UCHAR>(sizeof(StationSecurity), 0));
  }

 private:
  // The connection service's delete of the victim; the newcomer then takes the victim's
  // record as the connection service adds a station.
  static void Churn(FlowProcessor* lower, Mib* m, Mac victim, UCHAR index, std::optional<Mac> newcomer) {
    fpStartFlowWithEvent(lower, MMAC_EV_DELETE_STATION, 0, victim.data(), 6);
    if (!newcomer) return;
    MibLockRequest request{};
    request.staTable = m->staTable;
    ASSERT_EQ(imibAquireTblLock(m, &request), NDIS_STATUS_SUCCESS);
    UCHAR isNew = 0, number = 0xFF;
    void* record = nullptr;
    const NDIS_STATUS added =
        index == 0 ? mibStaTblAddAP(m->staTable, newcomer->data(), 1, 0, &isNew, &record, &number)
                   : mibStaTblAddByIdx(m->staTable, newcomer->data(), 0, 0, index, &isNew, &record, &number);
    if (added == NDIS_STATUS_SUCCESS && record) {
      auto* info = static_cast<MmacStationInfo*>(record);
      std::memcpy(info->body.stationAddress, newcomer->data(), 6);
      info->body.stationNumber = number;
    }
    imibReleaseTblLock(m, &request);
    EXPECT_EQ(added, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(number, index);
  }

  size_t logFrom_ = 0;
  sim::device::SimAdapter::RegHandler prior_;
  bool armed_ = false;
};

// The sender looks the station up again each time it has the lock back: nothing more is
// sent for a station that went, and nothing is written into the record another took.
TEST_P(StationChurnTest, KeyCommandsInFlightWhileAStationGoes) {
  const ChurnRow& row = GetParam();
  Start(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  row.setUp(this);
  Arm(row.doorbell, row.victim, row.newcomer ? std::optional<Mac>(kNewcomerAddress) : std::nullopt);
  row.trigger(this);
  Run(20000);
  Disarm();
  ASSERT_FALSE(Holds(row.victim));  // the station did go
  EXPECT_EQ(CommandsNaming(row.victim), row.victimCommands);
  if (!row.live.empty()) {
    for (const Mac& a : AddressesNamed())
      EXPECT_TRUE(std::find(row.live.begin(), row.live.end(), a) != row.live.end());
  }
  if (row.newcomer) ExpectUntouched(kNewcomerAddress);
}

void TwoGlobalWepKeys(StationChurnTest* t) {
  ASSERT_EQ(t->SetKey({kMsecRequestCipherWep, 13, 0, KEY_FLAG_GROUP | KEY_FLAG_TX, kBroadcastMac, 0x50}),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(t->SetKey({kMsecRequestCipherWep, 5, 1, KEY_FLAG_GROUP, kBroadcastMac, 0x60}), NDIS_STATUS_SUCCESS);
}
void TwoPeers(StationChurnTest* t) {
  t->AddPeer(kPeerAddress);
  t->AddPeer(kPeer2Address);
}
void ApPairwiseAndGroupKeys(StationChurnTest* t) {
  ASSERT_EQ(t->SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(t->SetKey({kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP, kApAddress, 0x30}), NDIS_STATUS_SUCCESS);
}
void ApGroupKeyServingUnicast(StationChurnTest* t) {
  ASSERT_EQ(t->SetKey({kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP | KEY_FLAG_TX, kApAddress, 0x30}), NDIS_STATUS_SUCCESS);
}
void Nothing(StationChurnTest*) {}
void NewStationEvent(StationChurnTest* t) {
  UCHAR added[kNewStationEventLength] = {};
  std::memcpy(added, kApAddress.data(), 6);
  t->Raise(MMAC_EV_NEW_STATION_ADDED, added, sizeof(added));
}
void GlobalWepKey(StationChurnTest* t) {
  t->SetKey({kMsecRequestCipherWep, 13, 2, KEY_FLAG_GROUP, kBroadcastMac, 0x70});
}
void DeleteEveryStationsKeys(StationChurnTest* t) { t->DeleteKey(0, kApAddress, KEY_DEL_ALL_STATIONS); }
void DeleteApGroupKey(StationChurnTest* t) { t->DeleteKey(1, kApAddress, KEY_DEL_GROUP); }

// Doorbells: the new-station event sends two commands per global key; a global WEP key
// sends its WEP-key command, then two per station in index order (AP, first peer, second
// peer); each station key delete or set sends one per key.
INSTANTIATE_TEST_SUITE_P(
    , StationChurnTest,
    ::testing::Values(
        ChurnRow{"NewStationRemoved", TwoGlobalWepKeys, 1, kApAddress, false, NewStationEvent, 1, {}},
        ChurnRow{"NewStationRecordTaken", TwoGlobalWepKeys, 1, kApAddress, true, NewStationEvent, 1, {}},
        ChurnRow{"GlobalKeyLaterStationRemoved", TwoPeers, 2, kPeer2Address, false, GlobalWepKey, 0,
                 {kApAddress, kPeerAddress}},
        ChurnRow{"GlobalKeyStationRecordTaken", TwoPeers, 4, kPeerAddress, true, GlobalWepKey, 1, {}},
        ChurnRow{"DeleteAllStationsRecordTaken", ApPairwiseAndGroupKeys, 1, kApAddress, true,
                 DeleteEveryStationsKeys, 1, {}},
        ChurnRow{"DeleteGroupKeyServingUnicastRemoved", ApGroupKeyServingUnicast, 1, kApAddress, false,
                 DeleteApGroupKey, 1, {}},
        ChurnRow{"GroupKeyServingUnicastRemoved", Nothing, 1, kApAddress, false, ApGroupKeyServingUnicast, 1, {}}),
    [](const ::testing::TestParamInfo<ChurnRow>& info) { return std::string(info.param.name); });

void SetKeyIn(FlowProcessor* lower, const KeySpec& k) {
  KeySetRequest r = MakeKeySet(k);
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(lower, MMAC_CMD_KEY_SET, &r, sizeof(r), &read, &needed);
}

void DeleteKeyIn(FlowProcessor* lower, ULONG keyIndex, const Mac& address, ULONG flags) {
  KeyDeleteRequest r{};
  r.keyIndex = keyIndex;
  std::memcpy(r.address, address.data(), 6);
  r.flags = flags;
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(lower, MMAC_CMD_KEY_DELETE, &r, sizeof(r), &read, &needed);
}

// Each slot ends free or held by exactly one valid key.
void ExpectEachSlotOwnedOnce(MmacSecurityContext* s, StationSecurity* sec) {
  ASSERT_NE(sec, nullptr);
  std::vector<const SecurityKey*> holders = {&sec->UnicastKey, &sec->MulticastKey, &sec->OldUnicastKey,
                                             &sec->OldMulticastKey};
  for (const SecurityKey& g : s->globalKeys) holders.push_back(&g);
  for (const SecurityKey& g : s->previousGlobalKeys) holders.push_back(&g);
  for (ULONG slot = 0; slot < kMsecUCodeKeySlots; slot++) {
    int owners = 0;
    for (const SecurityKey* k : holders)
      if ((k->KeyFlags & KEY_FLAG_VALID) && k->UCodeKeyIndex == slot) owners++;
    SCOPED_TRACE(slot);
    EXPECT_EQ(owners, s->slots[slot].state == kMsecSlotFree ? 0 : 1);
  }
}

// A key request as the OID routing hands it to the service, in a flow of its own: what a
// request from another processor does while the first one's request is still in the lower
// MAC (requests through the OID entry wait for each other).
void KeyEventIn(FlowProcessor* lower, ULONG oid, ULONG eventId, void* request, ULONG length) {
  OidEventRequest r{};
  ULONG written = 0, needed = 0, read = 0;
  r.oid = oid;
  r.buffer = request;
  r.bufferLength = length;
  r.outputLength = length;
  r.kind = kOidKindPrivateSet;
  r.bytesWritten = &written;
  r.bytesNeeded = &needed;
  r.methodBytesRead = &read;
  fpStartFlowWithEvent(lower, eventId, 1, &r, kOidEventRequestLength);
}
void SetKeyEvent(FlowProcessor* lower, const KeySpec& k) {
  KeySetRequest r = MakeKeySet(k);
  KeyEventIn(lower, MMAC_CMD_KEY_SET, MMAC_EV_KEY_SET, &r, sizeof(r));
}

// Driver and microcode agree on every key: a key the driver holds in a slot is there in
// the microcode with its bytes (the AP's keys as the last command of their kind left
// them, the global keys by slot); a key the driver holds in none is in none there.
bool SameBytes(const std::vector<uint8_t>& model, const SecurityKey& k) {
  return model.size() <= sizeof(k.KeyMaterial) && std::memcmp(model.data(), k.KeyMaterial, model.size()) == 0;
}
bool InSlot(const SecurityKey& k) {
  return (k.KeyFlags & KEY_FLAG_VALID) && k.KeyLength != 0 && k.UCodeKeyIndex < kMsecUCodeKeySlots;
}
void ExpectMicrocodeAsDriver(MmacSecurityContext* s, StationSecurity* sec, const sim::ucode::KeyModel& model) {
  ASSERT_NE(sec, nullptr);
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "AP group key" : "AP pairwise key");
    const auto it = model.StationKeys().find({0, group});
    // An entry that refers to a global key holds none of its own.
    const sim::ucode::StationKey* there =
        it == model.StationKeys().end() || it->second.invalid || !it->second.keyMapping ? nullptr : &it->second;
    const SecurityKey* k = group ? &sec->MulticastKey : &sec->UnicastKey;
    // The group key's unicast entry while it also serves unicast.
    if (!group && !InSlot(*k) && sec->TxUnicastKey == &sec->MulticastKey) {
      k = &sec->MulticastKey;
      if (!there) continue;  // the unicast entry is sent only with a new group key
    }
    if (!InSlot(*k)) {
      EXPECT_EQ(there, nullptr);
      continue;
    }
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(there->slot, k->UCodeKeyIndex);
    EXPECT_TRUE(SameBytes(there->key, *k));
  }
  for (ULONG id = 0; id < kMsecGlobalKeys; id++) {
    SCOPED_TRACE(id);
    const SecurityKey& g = s->globalKeys[id];
    const bool held = InSlot(g) && g.Cipher != kMsecCipherCcmp;
    for (ULONG slot = 0; slot < kMsecUCodeKeySlots; slot++) {
      const auto& there = model.Slots()[slot];
      if (!there || !there->global || there->keyId != id) continue;
      // A replaced key stays in its old slot until that slot is taken again.
      EXPECT_TRUE(held) << "slot " << slot;
    }
    if (held) {
      const auto& there = model.Slots()[g.UCodeKeyIndex];
      ASSERT_TRUE(there && there->global && there->keyId == id);
      EXPECT_TRUE(SameBytes(there->key, g));
    }
  }
}

// A change made on a second processor while a key operation's command is on its way: the
// n-th doorbell after Arm() starts the change on another thread and holds the sender
// until the change has taken its token under the station-table lock and let the lock go
// for its own command (which waits for the command queue the doorbell holds). The
// sender's later commands and the change's then race for the queue.
struct OvertakeRow {
  const char* name;
  std::vector<KeySpec> setUp;
  int doorbell;
  std::function<void(FlowProcessor*)> change;
  std::function<void(MsecTest*)> trigger;
  ULONG keptFlags;  // the AP's key the change set: KEY_FLAG_GROUP for the group key; ~0u for none
};

void PrintTo(const OvertakeRow& row, std::ostream* os) { *os << row.name; }

class OvertakeTest : public MsecTest, public ::testing::WithParamInterface<OvertakeRow> {
 public:
  using MsecTest::DeleteKey;
  using MsecTest::SetKey;
  void Arm(int doorbell, std::function<void(FlowProcessor*)> change) {
    prior_ = dev().GetRegHandler(kCommandDoorbell);
    auto seen = std::make_shared<std::atomic<int>>(0);
    FlowProcessor* lower = fp();
    MmacSecurityContext* s = Sec();
    const auto prior = prior_;
    dev().SetRegHandler(kCommandDoorbell, {prior.read, [=](uint32_t old, uint32_t v) {
                          const uint32_t stored = prior.write ? prior.write(old, v) : v;
                          if (++*seen != doorbell) return stored;
                          const ULONG token = TokenNow(s);
                          changer_ = std::thread([=] { change(lower); });
                          for (int i = 0; i < 1000000 && TokenNow(s) == token; i++) std::this_thread::yield();
                          return stored;
                        }});
    armed_ = true;
  }
  void Settle() {
    if (changer_.joinable()) changer_.join();
  }
  void Disarm() {
    if (armed_) dev().SetRegHandler(kCommandDoorbell, prior_);
    armed_ = false;
  }
  void TearDown() override {
    Settle();
    Disarm();
    MsecTest::TearDown();
  }

 private:
  static ULONG TokenNow(MmacSecurityContext* s) {
    MsecLock lock(s);
    return lock.Acquire() ? s->keyCounter : 0;
  }
  sim::device::SimAdapter::RegHandler prior_;
  std::thread changer_;
  bool armed_ = false;
};

TEST_P(OvertakeTest, TheLaterChangeStandsOnBothSides) {
  const OvertakeRow& row = GetParam();
  Start(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  for (const KeySpec& k : row.setUp) ASSERT_EQ(SetKey(k), NDIS_STATUS_SUCCESS);
  Run(5000);
  Arm(row.doorbell, row.change);
  row.trigger(this);
  Settle();
  Run(20000);
  Disarm();
  ExpectEachSlotOwnedOnce(Sec(), ApSecurity());
  ExpectMicrocodeAsDriver(Sec(), ApSecurity(), Keys());
  if (row.keptFlags != ~0u) {
    const SecurityKey& kept = (row.keptFlags & KEY_FLAG_GROUP) ? ApSecurity()->MulticastKey : ApSecurity()->UnicastKey;
    EXPECT_TRUE(kept.KeyFlags & KEY_FLAG_VALID);
    EXPECT_EQ(kept.KeyMaterial[0], 0x77);
    // A group key that serves unicast decrypts unicast frames of its id too.
    if (ApSecurity()->TxUnicastKey == &kept) EXPECT_EQ(ApSecurity()->UnicastKeyById[kept.KeyIndex & 3], &kept);
  }
}

const KeySpec kApPairwise = {kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x10};
const KeySpec kApGroup = {kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP, kApAddress, 0x30};
const KeySpec kApGroupServingUnicast = {kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP | KEY_FLAG_TX, kApAddress, 0x30};

// Doorbells as in the churn rows; a group key that also serves unicast sends its
// multicast command, then its unicast one.
INSTANTIATE_TEST_SUITE_P(
    , OvertakeTest,
    ::testing::Values(
        OvertakeRow{"PairwiseKeySetWhileEveryStationsKeysGo", {kApPairwise, kApGroup}, 1,
                    [](FlowProcessor* f) { SetKeyEvent(f, {kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x77}); },
                    [](MsecTest* t) { static_cast<OvertakeTest*>(t)->DeleteKey(0, kApAddress, KEY_DEL_ALL_STATIONS); },
                    0},
        OvertakeRow{"GroupKeySetWhileEveryStationsKeysGo", {kApPairwise, kApGroup}, 1,
                    [](FlowProcessor* f) { SetKeyEvent(f, {kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP, kApAddress, 0x77}); },
                    [](MsecTest* t) { static_cast<OvertakeTest*>(t)->DeleteKey(0, kApAddress, KEY_DEL_ALL_STATIONS); },
                    KEY_FLAG_GROUP},
        OvertakeRow{"GroupKeyServingUnicastReplacedBeforeItsUnicastCommand", {}, 1,
                    [](FlowProcessor* f) {
                      SetKeyEvent(f, {kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP | KEY_FLAG_TX, kApAddress, 0x77});
                    },
                    [](MsecTest* t) { static_cast<OvertakeTest*>(t)->SetKey(kApGroupServingUnicast); },
                    KEY_FLAG_GROUP},
        OvertakeRow{"GroupKeyServingUnicastSetAgainWhileItsDeleteIsOut", {kApGroupServingUnicast}, 1,
                    [](FlowProcessor* f) {
                      SetKeyEvent(f, {kMsecCipherCcmp, 16, 1, KEY_FLAG_GROUP | KEY_FLAG_TX, kApAddress, 0x77});
                    },
                    [](MsecTest* t) { static_cast<OvertakeTest*>(t)->DeleteKey(1, kApAddress, KEY_DEL_GROUP); },
                    KEY_FLAG_GROUP}),
    [](const ::testing::TestParamInfo<OvertakeRow>& info) { return std::string(info.param.name); });

// A global key set and deleted by id on two processors, and pairwise keys set and
// removed by an empty key on a third: no slot is freed under a key that holds it, and
// the default key index names a valid key.
TEST_F(MsecRaceTest, GlobalSetAgainstDeleteOfTheSameIdAndEmptyKeys) {
  Start(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 200; i++)
      SetKeyIn(lower, {kMsecRequestCipherWep, 13, 1, KEY_FLAG_GROUP | KEY_FLAG_TX, kBroadcastMac,
                       static_cast<UCHAR>(i)});
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 200; i++) DeleteKeyIn(lower, 1, kBroadcastMac, KEY_DEL_GROUP);
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 200; i++)
      SetKeyIn(lower, {kMsecCipherCcmp, (i & 1) ? 0u : 16u, 0, KEY_FLAG_TX, kApAddress, static_cast<UCHAR>(i)});
  });
  for (auto& t : threads) t.join();
  Run(400000);
  MmacSecurityContext* s = Sec();
  ExpectEachSlotOwnedOnce(s, ApSecurity());
  if (s->defaultTxKeyIndex >= 0) {
    EXPECT_TRUE(s->globalKeys[s->defaultTxKeyIndex].KeyFlags & KEY_FLAG_VALID);
  }
}

TEST_F(MsecRaceTest, SetsDeletesAndAcknowledgementsKeepEachSlotOwnedOnce) {
  Start(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 150; i++) {
      SetKeyIn(lower, {kMsecCipherCcmp, 16, i % 4, KEY_FLAG_TX | ((i & 1) ? KEY_FLAG_GROUP : 0), kApAddress,
                       static_cast<UCHAR>(i)});
      if (i % 5 == 4) DeleteKeyIn(lower, 0, kApAddress, KEY_DEL_ALL);
    }
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 150; i++) {
      SetKeyIn(lower, {kMsecRequestCipherWep, 5, i % 4, KEY_FLAG_GROUP, kBroadcastMac, static_cast<UCHAR>(i)});
      if (i % 7 == 6) DeleteKeyIn(lower, i % 4, kBroadcastMac, KEY_DEL_GROUP);
    }
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 300; i++) {
      KeyAckRecord ack{};
      ack.token = 2 * i + 1;
      ack.time = 1000 + i;
      ack.slot = static_cast<UCHAR>(i % 8);
      fpStartFlowWithEvent(lower, (i & 1) ? MMAC_EV_WEP_KEY_ACK : MMAC_EV_KEY_ACK, 0, &ack, sizeof(ack));
    }
  });
  for (auto& t : threads) t.join();
  Run(400000);

  ExpectEachSlotOwnedOnce(Sec(), ApSecurity());
}

}  // namespace
}  // namespace mmactest
