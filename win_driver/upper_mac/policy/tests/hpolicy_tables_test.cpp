// The exclude ring, the PHY manager and the bands against the EEPROM.
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"
#include "win_driver/framework/status.h"

namespace hpolicy_test {
namespace {

// Exercises the policy service of an adapter started by the fixture, by setting its fields
// directly, calling its functions or OIDs, and reading back state, indications and posted events.
// Exclude tests build entries that share the SSID "net" and differ in the last BSSID byte, so a
// list can be checked as a row of small numbers. PHY tests force a state, feed one event and
// compare the next state and the indications added. Band tests restart the adapter for each EEPROM
// value and configuration. Start has to run before P(), and Halt before another Start.
ExcludeEntry Key(UCHAR n, ULONG flags) {
  ExcludeEntry e{};
  e.bssid[0] = 0x02;
  e.bssid[5] = n;
  e.ssidLength = 3;
  std::memcpy(e.ssid, "net", 3);
  e.flags = flags;
  return e;
}

// Gives the exclude tests a started service and two ways to look at its table: the order of the
// entries, and the verdict for one BSSID. Both go through the table's own functions, so the tests
// do not depend on which slot an entry sits in.
class ExcludeTest : public PolicyTest {
 public:
  void SetUp() override {
    PolicyTest::SetUp();
    Start();
    // Taken after Start, since the service belongs to the running adapter. A test that restarts
    // the adapter has to call P() again instead of using this pointer.
    p = P();
  }
  // Returns the entry numbers from oldest to newest. The mask has all bits set so that an entry is
  // listed whatever flags it holds, and byte 5 of the BSSID is the number that Key put there.
  std::vector<UCHAR> Order() {
    ExcludeList list;
    excludeTblGetExcludeList(p, 0xFFFFFFFF, &list);
    std::vector<UCHAR> out;
    for (USHORT i = 0; i < list.count; i++) out.push_back(list.entries[i].bssid[5]);
    return out;
  }
  // Looks the entry up by identity alone: the key is built with flags 0, so the answer comes from
  // the flags stored in the table. The listed result is dropped here; LookUpRules checks it,
  // because an entry can be listed without being excluded.
  bool Excluded(UCHAR n, ULONG mask = 0) {
    MibBssKey key;
    const ExcludeEntry e = Key(n, 0);
    bssKeyFromExcludeKey(&e, &key);
    UCHAR listed = 0, excluded = 0;
    ULONG counter = 0;
    excludeTblIsDetectedAsExcludeAp(p, mask, &key, &listed, &excluded, &counter);
    return excluded;
  }
  HmacPolicyService* p = nullptr;
};

// Checks that an entry becomes excluded after a number of adds that depends on its flag: five for
// bit 18, two for kExcludeFlag1x. Adds below the threshold still store the entry and count the
// detection.
TEST_F(ExcludeTest, FailuresCountUntilTheThreshold) {
  const ExcludeEntry failure = Key(1, 1u << 18);
  for (int i = 1; i <= 5; i++) {
    excludeTblAddToExcludeList(p, nullptr, &failure);
    EXPECT_EQ(Excluded(1), i == 5) << i;
    // The detection count is held per slot, parallel to the entries, and tail is the slot of the
    // newest entry. With a single key in the table, repeated adds keep landing in that slot, so
    // the count follows i.
    EXPECT_EQ(p->exclude.detectionCount[p->exclude.tail], i);
  }
  // Five adds of one key leave one entry: a repeat updates the stored entry and takes no further
  // slot in the ring.
  EXPECT_EQ(p->exclude.count, 1);
  EXPECT_EQ(p->exclusionAdded, 1);
  const ExcludeEntry oneX = Key(2, kExcludeFlag1x);
  excludeTblAddToExcludeList(p, nullptr, &oneX);
  EXPECT_FALSE(Excluded(2));
  excludeTblAddToExcludeList(p, nullptr, &oneX);
  EXPECT_TRUE(Excluded(2));
  // Flags OR together.
  const ExcludeEntry rogue = Key(2, 0x4);
  excludeTblAddToExcludeList(p, nullptr, &rogue);
  // kExcludeFlagExcluded was not in either entry passed in. The table set it itself when the
  // second 1x add reached the threshold, and the later add of 0x4 must not wipe it.
  EXPECT_EQ(p->exclude.entries[p->exclude.tail].flags, kExcludeFlag1x | kExcludeFlagExcluded | 0x4u);
}

// Checks which flags make a lookup report an entry, one entry at a time. The verdict depends on
// the stored flags, the caller's mask and the excludeEnable setting together.
TEST_F(ExcludeTest, LookUpRules) {
  struct Case {
    ULONG flags, mask, enable;
    bool listed, excluded;
  };
  // Flag 0x4 counts once the mask is 2, although the two values share no bit, so the mask is not a
  // plain AND with the stored flags. Flag 0x20 depends on excludeEnable instead, and bit 17 gives
  // an entry that is listed but not excluded.
  const Case cases[] = {
      {kExcludeFlagHeld, 0, 0, true, true},       {0x4, 0, 0, false, false}, {0x4, 2, 0, true, true},
      {0x20, 0, 0, false, false},                 {0x20, 0, 1, true, true},  {1u << 17, 0, 0, true, false},
      {kExcludeFlagExcluded, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    // The rows use the same key, and flags of repeated adds are ORed together. Without the reset a
    // row would also be judged by the flags of the rows before it.
    excludeTblReset(p);
    p->settings.excludeEnable = c.enable;
    const ExcludeEntry e = Key(3, c.flags);
    excludeTblAddToExcludeList(p, nullptr, &e);
    MibBssKey key;
    bssKeyFromExcludeKey(&e, &key);
    // Starting at 9 makes the rows that expect false meaningful: a lookup that left its outputs
    // unwritten would read as true and fail them.
    UCHAR listed = 9, excluded = 9;
    ULONG counter = 0;
    excludeTblIsDetectedAsExcludeAp(p, c.mask, &key, &listed, &excluded, &counter);
    EXPECT_EQ(listed != 0, c.listed) << std::hex << c.flags;
    EXPECT_EQ(excluded != 0, c.excluded) << std::hex << c.flags;
  }
}

// Covers what happens when the ring's 48 slots are full. A new entry pushes out the oldest one
// that is not held, and held entries have a limit of their own so that they cannot fill the ring.
TEST_F(ExcludeTest, RingOverwritesTheOldestAndKeepsHeldEntries) {
  for (UCHAR i = 0; i < 48; i++) {
    const ExcludeEntry e = Key(i, 0x20);
    ASSERT_EQ(excludeTblAddToExcludeList(p, nullptr, &e), NDIS_STATUS_SUCCESS);
  }
  EXPECT_EQ(p->exclude.count, 48);
  const ExcludeEntry extra = Key(100, 0x20);
  // The ring holds 0 to 47 here. Adding 100 drops entry 0, so the order becomes 1, 2, ... 47, 100
  // and the count stays at 48.
  excludeTblAddToExcludeList(p, nullptr, &extra);
  EXPECT_EQ(p->exclude.count, 48);
  std::vector<UCHAR> order = Order();
  EXPECT_EQ(order.front(), 1);
  EXPECT_EQ(order.back(), 100);
  // With the oldest held, the oldest entry not held goes.
  excludeTblReset(p);
  const ExcludeEntry held = Key(0, kExcludeFlagHeld);
  excludeTblAddToExcludeList(p, nullptr, &held);
  for (UCHAR i = 1; i < 48; i++) {
    const ExcludeEntry e = Key(i, 0x20);
    excludeTblAddToExcludeList(p, nullptr, &e);
  }
  // Entry 0 is held, so the victim is entry 1 although it is not the oldest. The order becomes 0,
  // 2, 3, ... 47, 100, still 48 entries, with the held one keeping its place at the front.
  excludeTblAddToExcludeList(p, nullptr, &extra);
  order = Order();
  ASSERT_EQ(order.size(), 48u);
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[1], 2);
  EXPECT_EQ(order.back(), 100);
  EXPECT_EQ(p->exclude.heldCount, 1);
  // At most 16 held entries.
  excludeTblReset(p);
  for (UCHAR i = 0; i < 16; i++) {
    const ExcludeEntry e = Key(i, kExcludeFlagHeld);
    ASSERT_EQ(excludeTblAddToExcludeList(p, nullptr, &e), NDIS_STATUS_SUCCESS);
  }
  const ExcludeEntry seventeenth = Key(16, kExcludeFlagHeld);
  // The refusal comes from the limit on held entries, not from lack of room: 32 of the 48 slots
  // are still free. The held count must not move on a refused add.
  EXPECT_EQ(excludeTblAddToExcludeList(p, nullptr, &seventeenth), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p->exclude.heldCount, 16);
}

// Removal clears the flags named by the mask argument, and the entry goes when none are left. The
// key's own flags are 0 here because the key serves just to find the entry.
TEST_F(ExcludeTest, RemovalKeepsTheOrder) {
  for (UCHAR i = 1; i <= 3; i++) {
    const ExcludeEntry e = Key(i, 0x20);
    excludeTblAddToExcludeList(p, nullptr, &e);
  }
  const ExcludeEntry middle = Key(2, 0);
  // Taking out the middle entry has to close the gap: the neighbours stay in age order, since the
  // oldest-first replacement relies on it.
  excludeTblRemoveFromExcludeList(p, nullptr, &middle, 0xFFFFFFFF);
  EXPECT_EQ(Order(), (std::vector<UCHAR>{1, 3}));
  for (UCHAR i : {1, 3}) {
    const ExcludeEntry e = Key(i, 0);
    excludeTblRemoveFromExcludeList(p, nullptr, &e, 0x20);
  }
  EXPECT_EQ(p->exclude.count, 0);
  // An empty ring is marked by tail -1, so that the next add lands in slot 0 with head and tail
  // equal. A tail left at its old slot would start the ring elsewhere.
  EXPECT_EQ(p->exclude.tail, -1);
  const ExcludeEntry next = Key(9, 0x20);
  excludeTblAddToExcludeList(p, nullptr, &next);
  EXPECT_EQ(p->exclude.tail, 0);
  EXPECT_EQ(p->exclude.head, 0);
  // Clearing by SSID touches only that SSID.
  ExcludeEntry other = Key(10, 0x20);
  // "Net" and "net" have the same length and differ in case alone, so the comparison has to be
  // byte by byte. Clearing "net" removes entry 9 and leaves entry 10.
  other.ssid[0] = 'N';
  excludeTblAddToExcludeList(p, nullptr, &other);
  UtilSsid ssid{3, {'n', 'e', 't'}};
  excludeTblClearFlagsBySsid(p, nullptr, 0x20, &ssid);
  EXPECT_EQ(Order(), (std::vector<UCHAR>{10}));
}

// An entry that ages loses its excluded bit, and an entry left without a reason to be listed
// disappears. It runs with excludeEnable on and off, because the setting decides whether the list
// change is indicated.
TEST_F(ExcludeTest, AgeingUnexcludesAndNotifies) {
  BssDescription* bss = Entry(0);
  ExcludeEntry aged;
  // This key comes from a record of the BSS table, unlike the made-up key of entry 7.
  excludeKeyFromBssKey(&bss->key, &aged);
  aged.flags = kExcludeFlagExcluded | (1u << 18);
  ExcludeEntry rogue = Key(7, kExcludeFlagExcluded | 0x2);
  for (ULONG enable : {1u, 0u}) {
    excludeTblReset(p);
    p->settings.excludeEnable = enable;
    excludeTblAddToExcludeList(p, nullptr, &aged);
    excludeTblAddToExcludeList(p, nullptr, &rogue);
    Run(119000);
    // The baseline is taken after the first 119 s so that indications and events caused by the two
    // adds are not counted as results of the ageing.
    const size_t before = adapter_->status_log().size();
    Seen::upper.clear();
    Run(2000);  // the clean timer runs every 120 s from set-up
    InFlow([&](FlowContext* flow) { return excludeTblClearExcludeListOldEntries(p, flow, kExcludeFlagExcluded); });
    EXPECT_EQ(Order(), (std::vector<UCHAR>{7})) << enable;
    // Entry 7 loses the excluded bit but stays for its 0x2. The other entry's bit 18 goes together
    // with its exclusion, which leaves it no flags and removes it.
    EXPECT_EQ(p->exclude.entries[p->exclude.head].flags, 0x2u);
    size_t changed = 0;
    const auto log = adapter_->status_log();
    for (size_t i = before; i < log.size(); i++)
      changed += log[i].private_code && *log[i].private_code == VOKRA_EVENT_EXCLUDE_LIST_CHANGED;
    EXPECT_EQ(changed, enable ? 1u : 0u);
    // The BSS-entry event is expected once whatever excludeEnable says; the setting silences just
    // the list-changed indication.
    EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_BSS_ENTRY_CHANGED), 1u);
  }
}

// Global because the event handler is a plain function without a context argument. A test has to
// clear it before it provokes a report.
std::vector<std::vector<uint8_t>> gReports;
// Copies a transmit request while the event is being handled. Bytes 0 to 7 hold the payload
// pointer, 8 to 11 its length, and bytes 12 to 31 are appended to the payload copy, so record
// offset 24 of a 48-byte payload ends up at 48 + 12 = 60.
NDIS_STATUS RecordReport(MacService*, FlowContext*, MacEvent* e) {
  if (!e->data || e->length < 32) return NDIS_STATUS_SUCCESS;
  UCHAR* payload;
  ULONG length;
  std::memcpy(&payload, e->data, sizeof(payload));
  std::memcpy(&length, static_cast<UCHAR*>(e->data) + 8, 4);
  std::vector<uint8_t> r(payload, payload + length);
  r.insert(r.end(), static_cast<UCHAR*>(e->data) + 12, static_cast<UCHAR*>(e->data) + 32);  // the rest of the record
  gReports.push_back(r);
  return NDIS_STATUS_SUCCESS;
}

// Three entries go in: the active AP itself with a rogue bit, a rogue and one without rogue bits.
// The report must name the second alone, and the flush must touch the active AP's entry alone.
TEST_F(ExcludeTest, RogueReportSkipsTheActiveApAndClearsItsBits) {
  BssDescription* activeBss = Entry(40);
  {
    MibLockRequest lock{};
    lock.bssTable = c_->upperFp->mib->bssTable;
    // The active AP is changed while the table lock is held, and the same request structure is
    // used for the release.
    imibAquireTblLock(c_->upperFp->mib, &lock);
    ASSERT_EQ(mibBssTblSetActive(lock.bssTable, &activeBss->key), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(c_->upperFp->mib, &lock);
  }
  ExcludeEntry self;
  excludeKeyFromBssKey(&activeBss->key, &self);
  self.flags = 0x2;
  const ExcludeEntry rogue = Key(41, 0x2 | 0x8);
  const ExcludeEntry notRogue = Key(42, 0x20);
  // The cast gives the three pointers one type. The address of the non-const self would otherwise
  // differ from the others, and the list's type could not be deduced.
  for (const ExcludeEntry* e : {static_cast<const ExcludeEntry*>(&self), &rogue, &notRogue})
    excludeTblAddToExcludeList(p, nullptr, e);
  gReports.clear();
  emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_TX_DATA_FRAME, kDoubleService, RecordReport);
  EXPECT_EQ(InFlow([this](FlowContext* flow) { return prvTxRogueListAndFlush(p, flow); }), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(gReports.size(), 1u);
  const std::vector<uint8_t>& r = gReports[0];
  // The payload is an 8-byte SNAP header plus 40 bytes of body, which is the value in the length
  // field at bytes 8 and 9. The other 20 bytes are the tail of the request that RecordReport
  // appended.
  ASSERT_EQ(r.size(), 48u + 20);
  const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(r.data(), llc, 8), 0);
  EXPECT_EQ(r[8], 0);
  EXPECT_EQ(r[9], 40);  // IAPP length, big-endian
  EXPECT_EQ(r[10], 0x40);
  EXPECT_EQ(r[11], 0x8E);
  EXPECT_EQ(std::memcmp(r.data() + 12, activeBss->key.bssid, 6), 0);
  EXPECT_EQ(r[24], 0);
  // The rogue's flags 0x2 | 0x8 are bits 1 and 3, and the reported reason is the number of the
  // higher bit.
  EXPECT_EQ(r[25], 3);  // the highest rogue reason
  // The reported BSSID starts at byte 26, so its last byte is at 31. It is 41, neither the active
  // AP's 40 nor the 42 that has no rogue bit.
  EXPECT_EQ(r[26 + 5], 41);
  EXPECT_EQ(std::memcmp(r.data() + 48, activeBss->key.bssid, 6), 0);  // the request's destination
  ULONG flags;
  std::memcpy(&flags, r.data() + 48 + 12, 4);
  EXPECT_EQ(flags, 0x0Cu);
  // The active AP's rogue bits are gone (with them its entry); the others stay.
  EXPECT_EQ(Order(), (std::vector<UCHAR>{41, 42}));
}

// ---- PHY manager -------------------------------------------------------------------------------

class PhyTest : public PolicyTest {
 public:
  void SetUp() override {
    PolicyTest::SetUp();
    Start();
    p = P();
  }
  HmacPolicyService* p = nullptr;
};

TEST_F(PhyTest, EveryRow) {
  struct Row {
    ULONG state, event, next;
    size_t indications;  // with all three PHYs changed before and by the event
  };
  // States 5 to 8 wait for the radio: a single-PHY change there indicates nothing, and
  // RADIO_STATE_ON or OFF leads back to 1 to 4 with three indications. For example, two switches
  // and a confirmation go 1, 7, 5, 1 and indicate at the last step. Switching off by software from
  // 1 is different: it enters waiting state 6 but indicates at once.
  const Row rows[] = {
      {0, PolicyPhyEvent::SW_RADIO_SET_OFF, 0, 0},  {0, PolicyPhyEvent::RESET_ON, 1, 3},
      {1, PolicyPhyEvent::SW_RADIO_SET_OFF, 6, 3},  {1, PolicyPhyEvent::RADIO_SWITCH, 7, 0},
      {1, PolicyPhyEvent::SINGLE_PHY_CHANGED, 1, 3}, {1, PolicyPhyEvent::RADIO_STATE_ON, 1, 0},
      {2, PolicyPhyEvent::SW_RADIO_SET_ON, 5, 0},   {2, PolicyPhyEvent::RADIO_SWITCH, 4, 3},
      {2, PolicyPhyEvent::SINGLE_PHY_CHANGED, 2, 3}, {3, PolicyPhyEvent::SW_RADIO_SET_OFF, 4, 3},
      {3, PolicyPhyEvent::RADIO_SWITCH, 5, 0},      {3, PolicyPhyEvent::SINGLE_PHY_CHANGED, 3, 3},
      {4, PolicyPhyEvent::SW_RADIO_SET_ON, 3, 3},   {4, PolicyPhyEvent::RADIO_SWITCH, 2, 3},
      {4, PolicyPhyEvent::SINGLE_PHY_CHANGED, 4, 3}, {5, PolicyPhyEvent::SW_RADIO_SET_OFF, 6, 0},
      {5, PolicyPhyEvent::RADIO_SWITCH, 7, 0},      {5, PolicyPhyEvent::RADIO_STATE_ON, 1, 3},
      {5, PolicyPhyEvent::SINGLE_PHY_CHANGED, 5, 0}, {6, PolicyPhyEvent::SW_RADIO_SET_ON, 5, 0},
      {6, PolicyPhyEvent::RADIO_SWITCH, 8, 0},      {6, PolicyPhyEvent::RADIO_STATE_OFF, 2, 3},
      {6, PolicyPhyEvent::SINGLE_PHY_CHANGED, 6, 0}, {7, PolicyPhyEvent::SW_RADIO_SET_OFF, 8, 0},
      {7, PolicyPhyEvent::RADIO_SWITCH, 5, 0},      {7, PolicyPhyEvent::RADIO_STATE_OFF, 3, 3},
      {7, PolicyPhyEvent::SINGLE_PHY_CHANGED, 7, 0}, {8, PolicyPhyEvent::SW_RADIO_SET_ON, 7, 0},
      {8, PolicyPhyEvent::RADIO_SWITCH, 6, 0},      {8, PolicyPhyEvent::RADIO_STATE_OFF, 4, 3},
      {8, PolicyPhyEvent::SINGLE_PHY_CHANGED, 8, 0},
  };
  for (const Row& r : rows) {
    p->phy.state = r.state;
    p->phy.changedPhys = 0x70;  // as earlier events of a waiting state leave them
    const size_t before = PhyIndications().size();
    // Bits 4, 5 and 6 stand for the three PHYs. The set is passed by address; the reset events
    // below pass null instead.
    const ULONG all = 0x70;
    EXPECT_EQ(hPolicySetPolicyPhyEventEx(r.event, p, nullptr, &all, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->phy.state, r.next) << r.state << "/" << r.event;
    const auto ind = PhyIndications(0);
    EXPECT_EQ(ind.size() - before, r.indications) << r.state << "/" << r.event;
    // The size is tested again before indexing because a failed EXPECT does not stop the test.
    if (r.indications == 3 && ind.size() == before + 3) {
      for (ULONG i = 0; i < 3; i++) EXPECT_EQ(ind[before + i][0], i) << "PHY order";
    }
  }
  // The reset events from every state.
  const std::pair<ULONG, ULONG> resets[] = {{PolicyPhyEvent::RESET_ON, 1}, {PolicyPhyEvent::RESET_OFF, 4},
                                            {PolicyPhyEvent::RESET_HW_OFF_SW_ON, 3},
                                            {PolicyPhyEvent::RESET_HW_ON_SW_OFF, 2}};
  for (ULONG state = 0; state < POLICY_PHY_STATE_MAX; state++) {
    for (const auto& [event, next] : resets) {
      p->phy.state = state;
      const size_t before = PhyIndications().size();
      hPolicySetPolicyPhyEventEx(event, p, nullptr, nullptr, 0);
      EXPECT_EQ(p->phy.state, next);
      // No PHY set is passed, yet three indications are expected from whichever state the reset
      // starts in. The start state has no influence on the next one either.
      EXPECT_EQ(PhyIndications().size() - before, 3u);
    }
  }
  // POLICY_PHY_EVENT_MAX is the first number past the valid events and must be refused.
  EXPECT_EQ(hPolicySetPolicyPhyEventEx(POLICY_PHY_EVENT_MAX, p, nullptr, nullptr, 0), STATUS_UNSUCCESSFUL);
}

// The switch event moves the machine to a waiting state in silence. The indications follow when
// the lower MAC reports its PHY state, so the system is not told that the radio is off before it
// is.
TEST_F(PhyTest, HardwareSwitchOffIsIndicatedWhenTheLowerMacConfirms) {
  p->phy.state = PolicyPhyState::RADIO_ON;
  const size_t before = PhyIndications().size();
  Post(HMAC_EV_RADIO_SWITCH);
  EXPECT_EQ(p->phy.state, PolicyPhyState::HW_OFF_SW_ON_WAIT_RADIO_OFF);
  EXPECT_EQ(PhyIndications().size(), before);
  SetLower(kLowerRfKillState, 1);
  UCHAR record[12] = {0x80, 1, 12, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  mmacAlMpIndicateStatus(c_->lowerFp, MMAC_STATUS_PHY_STATE_CHANGED, record, sizeof(record));
  EXPECT_EQ(p->phy.state, PolicyPhyState::HW_OFF_SW_ON);
  const auto ind = PhyIndications(before);
  ASSERT_EQ(ind.size(), 3u);
  // The triple is the PHY id, then 0 and 1, in line with the state's hardware off and software on.
  for (ULONG i = 0; i < 3; i++) EXPECT_EQ(ind[i], (std::array<ULONG, 3>{i, 0, 1}));
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 3u);  // radio off
  EXPECT_EQ(p->state, POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED);
  SetLower(kLowerRfKillState, 0);
}

TEST_F(PhyTest, SoftwareRadio) {
  ASSERT_EQ(p->phy.allPhys, 0x70u);
  EXPECT_EQ(p->phy.softwarePhys, 0x70u);  // "RadioEnable" 1
  p->phy.state = PolicyPhyState::RADIO_ON;
  // Two of three PHYs already off: switching off sends the command.
  p->phy.softwarePhys = 0x40;
  Seen::lower.clear();
  // Without an answer from the lower-MAC double the machine stays in its waiting state, where the
  // test can see it.
  Seen::answerPowerState = false;
  EXPECT_EQ(adapter_->Set(0x0D010311, {0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->phy.softwarePhys, 0u);
  EXPECT_EQ(Ord(MIB_PHY_SW_POWER_STATE), 0u);
  EXPECT_EQ(p->phy.state, PolicyPhyState::HW_ON_SW_OFF_WAIT_RADIO_OFF);
  const Posted* command = Seen::Last(Seen::lower, MMAC_EV_SW_POWER_STATE);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->data, (std::vector<uint8_t>{0, 0}));
  // Some on, some off: only the single-PHY event, no command; the new PHYs are indicated.
  p->phy.state = PolicyPhyState::RADIO_ON;
  p->phy.softwarePhys = 0x40;
  Seen::lower.clear();
  const size_t before = PhyIndications().size();
  EXPECT_EQ(adapter_->Set(0x0D010311, {1}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::lower, MMAC_EV_SW_POWER_STATE), 0u);
  // Of 0x70, the bit 0x40 was already on. The two bits that are new, 0x10 and 0x20, give two
  // indications.
  EXPECT_EQ(PhyIndications().size() - before, 2u);
  EXPECT_EQ(p->phy.state, PolicyPhyState::RADIO_ON);
  // The query: any PHY, or the current PHY's own bit.
  p->phy.softwarePhys = 0x40;
  p->phy.currentPhyId = 0xFFFFFFFF;
  EXPECT_EQ(adapter_->Query(0x0D010311, 1).buffer.at(0), 1);
  p->phy.currentPhyId = 0;
  // The PHY's bit is 1 shifted by its type, so type 4 is 0x10. That bit is not in 0x40 and the
  // query answers 0, although another PHY is on.
  p->phy.currentPhyType = 4;
  EXPECT_EQ(adapter_->Query(0x0D010311, 1).buffer.at(0), 0);
  // In the op state the set is refused.
  SetOrd(MIB_POLICY_STATE, 1);
  EXPECT_EQ(adapter_->Set(0x0D010311, {1}).status, static_cast<NDIS_STATUS>(0xC0000184));
  SetOrd(MIB_POLICY_STATE, 0);
  // With the RF-kill double answering, switching off ends confirmed.
  p->phy.state = PolicyPhyState::RADIO_ON;
  p->phy.softwarePhys = 0x70;
  Seen::answerPowerState = true;
  EXPECT_EQ(adapter_->Set(0x0D010311, {0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->phy.state, PolicyPhyState::HW_ON_SW_OFF);
}

// Ties together the ways a PHY is named: ids 0 to 2, types 4 to 6, bits 0x10 to 0x40, and pairs of
// modulation and band. With three PHYs the id 3 is refused, while 0xFFFFFFFF selects no particular
// PHY and stores type 0.
TEST_F(PhyTest, CurrentPhyIdAndConversions) {
  ASSERT_EQ(p->phy.phyCount, 3u);
  EXPECT_EQ(adapter_->Set(0x0E010192, {3, 0, 0, 0}).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(adapter_->Set(0x0E010192, {2, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lower(MIB_CONNECTED_PHY_TYPE), 6u);
  EXPECT_EQ(adapter_->Set(0x0E010192, {0xFF, 0xFF, 0xFF, 0xFF}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lower(MIB_CONNECTED_PHY_TYPE), 0u);
  EXPECT_EQ(adapter_->Query(0x0E010192, 2).status, NDIS_STATUS_BUFFER_OVERFLOW);
  // PHY bits of modulation and band.
  const ULONG masks[3][3] = {{0x20, 0, 0}, {0x40, 0x10, 0x50}, {0x60, 0, 0x70}};
  for (ULONG m = 0; m < 3; m++)
    for (ULONG b = 0; b < 3; b++) {
      // Preset to a value that is in no row, so that the zeros show that a combination without a
      // PHY still writes its output.
      ULONG bits = 9;
      const NDIS_STATUS s = prvhPolicyModulationAndBandToPhyBitMask(m, b, &bits);
      EXPECT_EQ(bits, masks[m][b]);
      EXPECT_EQ(s == NDIS_STATUS_SUCCESS, masks[m][b] != 0);
    }
  // Desired PHY lists.
  struct ListCase {
    std::vector<ULONG> ids;
    NDIS_STATUS status;
    ULONG band, modulation;
  };
  SetOrd(MIB_BAND_TYPE, 2);
  SetOrd(MIB_MODULATION_TYPE, 1);
  // The id 0xFFFFFFFF takes over the current band 2 and modulation 1. Ids 1 and 2 are bits 0x20
  // and 0x40, which is 0x60 or band 0 with modulation 2. Ids 0 and 1 give 0x30, which no pair
  // describes exactly, so the result widens to band 2 with modulation 2.
  const ListCase lists[] = {{{0xFFFFFFFF}, NDIS_STATUS_SUCCESS, 2, 1}, {{1, 2}, NDIS_STATUS_SUCCESS, 0, 2},
                            {{0}, NDIS_STATUS_SUCCESS, 1, 1},          {{0, 1}, NDIS_STATUS_SUCCESS, 2, 2},
                            {{}, NDIS_STATUS_UNSUPPORTED_MEDIA, 0, 0}, {{3}, NDIS_STATUS_UNSUPPORTED_MEDIA, 0, 0}};
  for (const ListCase& c : lists) {
    p->phy.desiredBand = p->phy.desiredModulation = 7;
    EXPECT_EQ(prvhPolicyDesiredPhyIdListToBandModulation(p, c.ids.data(), static_cast<ULONG>(c.ids.size())),
              c.status);
    if (c.status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(p->phy.desiredBand, c.band);
      EXPECT_EQ(p->phy.desiredModulation, c.modulation);
    }
  }
  // Supported PHY types, and a combination that names no PHY lists none.
  struct TypeCase {
    ULONG modulation, band, size;
    NDIS_STATUS status;
    std::vector<ULONG> types;
  };
  // The size of 20 is two leading words plus room for three types, 8 + 12. That size is asked for
  // even when fewer types are listed, and a 16-byte buffer overflows but still gets a count of 0.
  const TypeCase types[] = {{2, 2, 20, NDIS_STATUS_SUCCESS, {4, 5, 6}},
                            {2, 2, 16, NDIS_STATUS_BUFFER_OVERFLOW, {}},
                            {0, 0, 20, NDIS_STATUS_SUCCESS, {5}},
                            {1, 0, 20, NDIS_STATUS_SUCCESS, {6}},
                            {1, 1, 20, NDIS_STATUS_SUCCESS, {4}},
                            {1, 2, 20, NDIS_STATUS_SUCCESS, {4, 6}},
                            {2, 0, 20, NDIS_STATUS_SUCCESS, {5, 6}},
                            {0, 1, 20, NDIS_STATUS_SUCCESS, {}},
                            {3, 0, 20, STATUS_UNSUCCESSFUL, {}}};
  for (const TypeCase& c : types) {
    SetOrd(MIB_MODULATION_TYPE, c.modulation);
    SetOrd(MIB_BAND_TYPE, c.band);
    ULONG buffer[5] = {9, 9, 9, 9, 9};
    ULONG needed = 0;
    EXPECT_EQ(prvhPolicyGetSupportedPhyTypeList(p, reinterpret_cast<UCHAR*>(buffer), c.size, &needed), c.status);
    if (c.status == STATUS_UNSUCCESSFUL) continue;
    EXPECT_EQ(needed, 20u);
    EXPECT_EQ(buffer[0], c.types.size()) << c.modulation << "/" << c.band;
    EXPECT_EQ(buffer[1], 7u);
    for (size_t i = 0; i < c.types.size(); i++) EXPECT_EQ(buffer[2 + i], c.types[i]);
  }
}

TEST_F(PhyTest, RadioEnableZeroStartsEveryPhyOff) {
  adapter_->Halt();
  adapter_.reset();
  // The base set-up already started an adapter with the default setting, so it is halted and
  // destroyed first. The checks then ask for the new service through P().
  Start([](ConfigStore& r) { r.SetInt("RadioEnable", 0); });
  EXPECT_EQ(P()->phy.softwarePhys, 0u);
  EXPECT_EQ(Ord(MIB_PHY_SW_POWER_STATE), 0u);
}

// ---- Bands against the EEPROM ---------------------------------------------------------------------

TEST_F(PolicyTest, ThreeEepromsAndTheBandSettings) {
  struct Case {
    int bands;
    ULONG bandType, modulation;
    ULONG wantBand, wantModulation, phys;
  };
  // The wanted PHYs are cut down to those of the EEPROM. For 0x53, band 2 with modulation 2 is
  // 0x70, and 0x70 & 0x60 is band 0 with modulation 2. Band 1 with modulation 1 is 0x10, which
  // shares nothing with 0x60, so both values become 3 while the supported PHYs stay 0x60.
  const Case cases[] = {
      {0x73, 2, 2, 2, 2, 0x70}, {0x73, 0, 0, 0, 0, 0x70}, {0x53, 2, 2, 0, 2, 0x60}, {0x53, 1, 1, 3, 3, 0x60},
      // 5 GHz only: the OFDM PHY, not "none" for every value.
      {0x63, 2, 2, 1, 1, 0x10}, {0x63, 1, 1, 1, 1, 0x10}, {0x63, 0, 2, 3, 3, 0x10}, {0x63, 2, 0, 3, 3, 0x10},
  };
  for (const Case& c : cases) {
    Start(
        [c](ConfigStore& r) {
          r.SetInt("BandType", c.bandType);
          r.SetInt("ModulationType", c.modulation);
        },
        c.bands);
    EXPECT_EQ(Ord(MIB_BAND_TYPE), c.wantBand) << std::hex << c.bands << " " << c.bandType << c.modulation;
    EXPECT_EQ(Ord(MIB_MODULATION_TYPE), c.wantModulation) << std::hex << c.bands << " " << c.bandType;
    EXPECT_EQ(Ord(MIB_SUPPORTED_PHYS), c.phys) << std::hex << c.bands;
    // The settings event follows changes only.
    Seen::upper.clear();
    HmacPolicyService* p = P();
    InFlow([&](FlowContext* flow) {
      // Passing the present band and modulation back in is a change to nothing, so no settings
      // event may follow.
      return prvhPolicySetProtocolAccordingToEEPROM(p, flow, Ord(MIB_BAND_TYPE), Ord(MIB_MODULATION_TYPE), nullptr,
                                                    nullptr);
    });
    EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED), 0u);
    adapter_->Halt();
    adapter_.reset();
  }
  Start(nullptr, 0x73);
  Seen::upper.clear();
  HmacPolicyService* p = P();
  InFlow([&](FlowContext* flow) { return prvhPolicySetProtocolAccordingToEEPROM(p, flow, 0, 2, nullptr, nullptr); });
  // A call that does change the settings posts one event, not one per value.
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED), 1u);
}

TEST_F(PolicyTest, HtSetPushedDownStaysWithinTheAdaptersOwn) {
  Start();
  HmacPolicyService* p = P();
  // With this mask wider than the adapter values below, each expected result is the adapter's own
  // set: 0xFF & 0xFFFFFF is 0xFF, and an adapter without rates stays at 0.
  ASSERT_EQ(p->settings.htRateMask, 0xFFFFFFu);
  for (const auto& [adapter, written] : {std::pair{0xFFu, 0xFFu}, {0xFFFFu, 0xFFFFu}, {0u, 0u}}) {
    SetLower(MIB_HT_SUPPORTED, adapter);
    InFlow([&](FlowContext* flow) {
      return prvhPolicySetProtocolAccordingToEEPROM(p, flow, Ord(MIB_BAND_TYPE), Ord(MIB_MODULATION_TYPE), nullptr,
                                                    nullptr);
    });
    EXPECT_EQ(Lower(MIB_HT_SUPPORTED), written) << std::hex << adapter;
  }
}

}  // namespace
}  // namespace hpolicy_test
