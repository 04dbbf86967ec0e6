// The exclude-list, ad hoc, ATIM window, association-status and roam-aggressiveness OIDs
// on the binding's private road (the 8-byte header and the 12-byte envelope before the answer).
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

using Bytes = std::vector<uint8_t>;
// OIDs these tests send by number. Q and S wrap them in the adapter's private method call, with
// kQuery or kSet as the verb.
constexpr ULONG kGetList = 0xFF100111, kAdd = 0xFF100112, kRemove = 0xFF100113, kClear = 0xFF100114;
constexpr ULONG kEnable = 0xFF100115, kAdHoc = 0xFF100118, kAtim = 0xFF100031, kAssocStatus = 0xFF100009;
constexpr ULONG kRoamAggressiveness = 0xFF100049;
constexpr USHORT kQuery = 1, kSet = 2;
// 8 + 12 = 20: an answer's first byte is buffer[20], so a 4-byte answer needs at least 24 bytes in
// the buffer before At32 can read it.
constexpr size_t kHeader = 20;

Bytes Word(ULONG v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// Reads a word at a byte offset. A buffer too short for it gives 0 instead of an overread, so the
// tests assert the status before they trust a value.
ULONG At32(const Bytes& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}
// The 48-byte entry of the exclude OIDs.
Bytes Entry48(UCHAR last, const char* ssid, UCHAR band, ULONG reasons, bool anyBssid = false) {
  // Zeroed first, so the SSID bytes past ssidLength and the fields not set below go out as 0.
  ExcludeEntry e{};
  const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
  // The all-FF address stands for any BSSID, and `last` is then ignored.
  if (anyBssid)
    std::memset(e.bssid, 0xFF, 6);
  else
    std::memcpy(e.bssid, bssid, 6);
  e.band = band;
  // The length leaves out the terminator. The copy below has no bound of its own, so a test's SSID
  // must fit the entry's ssid field.
  e.ssidLength = static_cast<ULONG>(std::strlen(ssid));
  std::memcpy(e.ssid, ssid, e.ssidLength);
  e.flags = reasons;
  Bytes b(sizeof(e));
  std::memcpy(b.data(), &e, sizeof(e));
  return b;
}

// Fixture with two roads into the exclude table: Q and S go through the adapter as a real request
// would, while Exclude and SetActive write the policy's state directly. Tests prepare with the
// direct road, act through the OIDs and read the result back with Listed.
class ExcludeOidTest : public MachinesTest {
 public:
  // `length` is the room offered for the answer, which lets a test ask with one byte too few; a
  // set offers none.
  OidResult Q(ULONG oid, ULONG length) { return adapter_->PrivateMethod(oid, kQuery, {}, length, true); }
  OidResult S(ULONG oid, const Bytes& data) { return adapter_->PrivateMethod(oid, kSet, data, 0, true); }
  // Makes `e` the associated AP, or ends the association when it is null. Both changes go through
  // the table pointer in the lock request and stay between acquire and release.
  void SetActive(BssDescription* e) {
    MibLockRequest request{};
    request.bssTable = Table();
    imibAquireTblLock(c_->upperFp->mib, &request);
    if (e)
      mibBssTblSetActive(request.bssTable, &e->key);
    else
      mibBssTblUnSetActive(request.bssTable);
    imibReleaseTblLock(c_->upperFp->mib, &request);
  }
  // The exclude table's entries as the list OID answers them: {last BSSID byte, reasons}.
  std::vector<std::pair<UCHAR, ULONG>> Listed() {
    const OidResult r = Q(kGetList, sizeof(ExcludeList));
    std::vector<std::pair<UCHAR, ULONG>> out;
    // A failed or short answer gives the same empty vector as an empty table.
    if (r.status != NDIS_STATUS_SUCCESS || r.buffer.size() < kHeader + sizeof(ExcludeList)) return out;
    ExcludeList list;
    std::memcpy(&list, r.buffer.data() + kHeader, sizeof(list));
    // Bounded by the ring size as well as by the count, so a wrong count in the answer cannot run
    // the loop past the entries array.
    for (USHORT i = 0; i < list.count && i < kExcludeRingSize; i++)
      out.push_back({list.entries[i].bssid[5], list.entries[i].flags});
    return out;
  }
  // Puts an entry in the table directly (the reasons given), with its BSS.
  void Exclude(UCHAR last, const char* ssid, ULONG reasons) {
    const Bytes b = Entry48(last, ssid, 0, reasons);
    ExcludeEntry e;
    std::memcpy(&e, b.data(), sizeof(e));
    // The BSS has to exist besides the table entry. Going round kAdd matters because that OID
    // accepts just the associated AP, and the tests need several excluded ones.
    Entry(last, ssid);
    InFlow([&](FlowContext* flow) {
      // Held until the lambda returns, so the whole add runs under the locks.
      PolicyLocks locks(p, true, true, false);
      return excludeTblAddToExcludeList(p, flow, &e);
    });
  }
};

// The steps share one exclude table, and every count builds on what the step before left behind;
// moving a step changes the numbers after it.
TEST_F(ExcludeOidTest, ExcludeListOids) {
  BssDescription* active = Entry(1, "net");
  BssDescription* other = Entry(2, "net");
  ASSERT_TRUE(active && other);
  SetActive(active);
  UsePolicy("net");

  // Exclusion off: add, remove and clear refuse and change nothing; get and enable work.
  ASSERT_EQ(S(kEnable, {0}).status, NDIS_STATUS_SUCCESS);
  for (auto [oid, data] : {std::pair{kAdd, Entry48(1, "net", 0, 0x10)}, std::pair{kRemove, Entry48(1, "net", 0, 0x10)},
                           std::pair{kClear, Word(0xFFFFFFFF)}})
    EXPECT_EQ(S(oid, data).status, NDIS_STATUS_INVALID_OID) << std::hex << oid;
  EXPECT_TRUE(Listed().empty());

  ASSERT_EQ(S(kEnable, {1}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->settings.excludeEnable, 1u);
  EXPECT_EQ(p->settings.excludeEnable2, 1u);
  // Only the associated AP can be added, by BSSID, band and SSID.
  struct Refused {
    // The first three rows differ from the accepted entry {1, "net", band 0} in one field: the
    // BSSID, the band, the SSID. The last is one byte short of the 48.
    Bytes entry;
    NDIS_STATUS status;
  } refused[] = {{Entry48(2, "net", 0, 0x10), STATUS_UNSUCCESSFUL},
                 {Entry48(1, "net", 1, 0x10), STATUS_UNSUCCESSFUL},
                 {Entry48(1, "nex", 0, 0x10), STATUS_UNSUCCESSFUL},
                 {Bytes(47, 0), WDRV_STATUS_BAD_ARGUMENT}};
  for (const Refused& c : refused) EXPECT_EQ(S(kAdd, c.entry).status, c.status);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(S(kAdd, Entry48(1, "net", 0, 0x10)).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Listed().size(), 1u);
  EXPECT_EQ(Listed()[0].first, 1);
  // The exclusion is also written into the BSS record: its exclude bit is set, the priority drops
  // to -1 and the criterion to 0.
  EXPECT_TRUE(active->noMatch & (1u << MATCHING_EXCLUDE));
  EXPECT_EQ(active->priority, -1);
  EXPECT_EQ(active->criterion[MATCHING_EXCLUDE], 0);

  // Removal by SSID (any BSSID) reaches every entry of that SSID; by BSSID only its own.
  Exclude(2, "net", 0x10);
  Exclude(3, "other", 0x10);
  ASSERT_EQ(Listed().size(), 3u);
  // Entries 1 and 2 share "net" and go together, so 3 - 2 = 1 remains: the one for "other".
  EXPECT_EQ(S(kRemove, Entry48(0, "net", 0, 0x10, true)).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Listed().size(), 1u);
  EXPECT_EQ(Listed()[0].first, 3);
  EXPECT_EQ(S(kRemove, Entry48(3, "other", 0, 0x10)).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Listed().empty());

  // Clearing by mask 0x100 leaves what the other reasons hold.
  Exclude(4, "a", 0x100);
  // Holds both reasons: 0x110 without 0x100 leaves 0x10, so this entry survives the clear. Entry 4
  // is left with no reason and goes; entry 6 never had the bit.
  Exclude(5, "b", 0x110);
  Exclude(6, "c", 0x10);
  // Three bytes do not make a mask, so the clear is refused before the table changes.
  EXPECT_EQ(S(kClear, {0, 1, 0}).status, WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(S(kClear, Word(0x100)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Listed(), (std::vector<std::pair<UCHAR, ULONG>>{{5, 0x10}, {6, 0x10}}));

  // The list: 2,308 bytes exactly; query only.
  EXPECT_EQ(Q(kGetList, sizeof(ExcludeList) - 1).status, NDIS_STATUS_INVALID_LENGTH);
  const OidResult full = Q(kGetList, sizeof(ExcludeList));
  // 20 + 2,308 = 2,328 bytes written.
  EXPECT_EQ(full.bytes_written, kHeader + sizeof(ExcludeList));
  EXPECT_EQ(full.buffer[kHeader], 2);
  EXPECT_EQ(S(kGetList, Bytes(sizeof(ExcludeList))).status, NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(Q(kEnable, 4).status, NDIS_STATUS_INVALID_OID);
}

// Covers the stored permission first, then its effect on a live connection.
TEST_F(ExcludeOidTest, AdHocPermission) {
  const OidResult q = Q(kAdHoc, 4);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(q.buffer, kHeader), Ord(MIB_DISABLE_AD_HOC));
  const OidResult shortSet = S(kAdHoc, {1, 0});
  EXPECT_EQ(shortSet.status, NDIS_STATUS_INVALID_LENGTH);
  ASSERT_EQ(S(kAdHoc, Word(1)).status, NDIS_STATUS_SUCCESS);
  // A refused value changes nothing.
  EXPECT_EQ(S(kAdHoc, Word(3)).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Ord(MIB_DISABLE_AD_HOC), 1u);

  // On an open ad hoc connection: 1 and 2 end it, 0 does not.
  UsePolicy("adhoc");
  ActivePolicy* a = ActiveRecord();
  ASSERT_NE(a, nullptr);
  // Mode 0 is ad hoc and cipher 0 is open, the kind of connection the permission acts on.
  a->infrastructureMode = 0;
  a->unicastCipher = 0;
  size_t mark = Mark();
  ASSERT_EQ(S(kAdHoc, Word(0)).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Codes(mark).empty());
  // Marked applied again so that leaving this state shows the connection was ended.
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  mark = Mark();
  ASSERT_EQ(S(kAdHoc, Word(2)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_DISABLE_AD_HOC), 2u);
  const std::vector<ULONG> codes = Codes(mark);
  EXPECT_NE(std::find(codes.begin(), codes.end(), Private(VOKRA_EVENT_AD_HOC_STATUS)), codes.end());
  EXPECT_NE(p->state, POLICY_MANAGER_POLICY_APPLIED);
  bool carried = false;
  // The new permission, 2, travels in the last four bytes of the private status record. If several
  // match, the latest one decides.
  for (const StatusRecord& s : adapter_->status_log())
    if (s.private_code && *s.private_code == VOKRA_EVENT_AD_HOC_STATUS && s.buffer.size() >= 4)
      carried = At32(Bytes(s.buffer.end() - 4, s.buffer.end()), 0) == 2;
  EXPECT_TRUE(carried);
}

// The query and the set touch different places: the query answers the lower MAC's ordinal (9
// here), the set writes the policy's desired window.
TEST_F(ExcludeOidTest, AtimWindow) {
  SetLower(kLowerAtimWindow, 9);
  OidResult q = Q(kAtim, 4);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(q.buffer, kHeader), 9u);
  q = Q(kAtim, 3);
  EXPECT_EQ(q.status, NDIS_STATUS_INVALID_LENGTH);
  ASSERT_EQ(S(kAtim, Word(40)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.atimWindow, 40u);
  // Short buffers and windows that the beacon's byte cannot carry are refused.
  struct Case {
    // 256 is the first value past a byte. 0x10000005 has 5 as its low byte, so it would slip
    // through if the value were cut to a byte before the check.
    Bytes data;
    NDIS_STATUS status;
  } cases[] = {{{1, 0, 0}, NDIS_STATUS_INVALID_LENGTH}, {Word(256), NDIS_STATUS_INVALID_DATA}, {Word(0x10000005), NDIS_STATUS_INVALID_DATA}};
  for (const Case& c : cases) {
    EXPECT_EQ(S(kAtim, c.data).status, c.status);
    EXPECT_EQ(p->desired.atimWindow, 40u);
  }
  ASSERT_EQ(S(kAtim, Word(255)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.atimWindow, 255u);
}

// The rows show how the word is built: 0x80 when associated, 0x40 when not, 0x20 more when the
// media is disconnected and 0x100 more while waiting for radar. The last row is 0x40 + 0x20 +
// 0x100 = 0x160.
TEST_F(ExcludeOidTest, AssociationStatusWord) {
  BssDescription* e = Entry(1, "net");
  ASSERT_NE(e, nullptr);
  auto word = [&] {
    const OidResult r = Q(kAssocStatus, 2);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // Low byte first; a short answer becomes -1, which matches no row.
    return r.buffer.size() >= kHeader + 2 ? r.buffer[kHeader] | (r.buffer[kHeader + 1] << 8) : -1;
  };
  struct Case {
    bool associated;
    ULONG mediaStatus;  // 0 connected
    LONG state;
    int word;
  } cases[] = {{true, 0, POLICY_MANAGER_POLICY_APPLIED, 0x80},
               {false, 1, POLICY_MANAGER_POLICY_NOT_DEFINED, 0x60},
               {false, 0, POLICY_MANAGER_POLICY_NOT_DEFINED, 0x40},
               {false, 1, POLICY_MANAGER_IDLE_WAIT_RADAR, 0x160}};
  for (const Case& c : cases) {
    SetActive(c.associated ? e : nullptr);
    SetOrd(MIB_MEDIA_CONNECT_STATUS, c.mediaStatus);
    p->state = c.state;
    EXPECT_EQ(word(), c.word) << c.associated << " " << c.mediaStatus << " " << c.state;
  }
  p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
  const OidResult shortQ = Q(kAssocStatus, 1);
  EXPECT_EQ(shortQ.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(S(kAssocStatus, Word(0)).status, NDIS_STATUS_INVALID_DATA);
}

TEST_F(ExcludeOidTest, RoamAggressiveness) {
  // The lower link-quality service takes the threshold.
  EXPECT_EQ(S(kRoamAggressiveness, Word(1)).status, NDIS_STATUS_SUCCESS);
  // The link-quality double takes the beacon-loss count.
  emRegisterHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_BEACON_NOTIFICATION_THRESHOLD, kLowerRecorder,
                            RecordLower);
  // Read after level 1 was set, so the check below compares level 4's threshold with level 1's.
  const LONG before = p->settings.roamingRssiThreshold;
  ASSERT_EQ(S(kRoamAggressiveness, Word(4)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->settings.aggressivenessLevel, 4u);
  EXPECT_NE(p->settings.roamingRssiThreshold, before);
  const Posted* sent = Seen::Last(Seen::lower, MMAC_EV_BEACON_NOTIFICATION_THRESHOLD);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->Word(0), p->settings.consecutiveMissedBeacons);
  // A level out of range: its own failure, the threshold still sent.
  const size_t sends = Seen::Count(Seen::lower, MMAC_EV_BEACON_NOTIFICATION_THRESHOLD);
  // 5 is one above the level just accepted. The stored level stays 4, yet the beacon-loss event
  // goes out once more.
  EXPECT_EQ(S(kRoamAggressiveness, Word(5)).status, static_cast<NDIS_STATUS>(STATUS_NOT_SUPPORTED));
  EXPECT_EQ(Seen::Count(Seen::lower, MMAC_EV_BEACON_NOTIFICATION_THRESHOLD), sends + 1);
  EXPECT_EQ(p->settings.aggressivenessLevel, 4u);
  // A query succeeds and writes nothing; a short buffer needs 4.
  EXPECT_EQ(Q(kRoamAggressiveness, 4).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S(kRoamAggressiveness, {1, 0}).status, NDIS_STATUS_INVALID_LENGTH);
}

}  // namespace
}  // namespace hpolicy_test
