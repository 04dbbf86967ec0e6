// CCX neighbour lists and the last-AP report: IAPP messages as the CCX service posts them,
// the SDK's list OIDs and report, the neighbour-list request and the roam codes.
#include "win_driver/upper_mac/policy/hpolicy_ccx.h"

#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

using Bytes = std::vector<UCHAR>;

// The recorder is a plain function with no access to the fixture, so the frames are kept in static
// storage. They outlive a single test, which is why CcxTest::SetUp clears them.
struct SentFrames {
  static inline std::vector<Bytes> frames;
};
// Takes the place of the transmit path and copies each payload, so a test can inspect the bytes
// after the flow that sent them has ended. Requests without a payload are not recorded.
NDIS_STATUS RecordIapp(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const TxDataFrameRequest*>(e->data);
  if (r && r->payload) SentFrames::frames.emplace_back(r->payload, r->payload + r->payloadLength);
  return NDIS_STATUS_SUCCESS;
}

// A neighbour element {40, length, BSSID, channel, band, PHY, sub-elements}.
Bytes Neighbor(UCHAR last, UCHAR channel, UCHAR band, const Bytes& subs = {}) {
  // The length byte counts what follows the first two bytes: six of BSSID, then channel, band and
  // PHY make 9, plus the sub-elements. With the eight-byte RF sub-element it is 17. It is a single
  // byte, so `subs` must stay within 246 bytes.
  Bytes e = {40, static_cast<UCHAR>(9 + subs.size()), 0x00, 0x11, 0x22, 0x33, 0x44, last, channel, band, 4};
  e.insert(e.end(), subs.begin(), subs.end());
  return e;
}

class CcxTest : public MachinesTest {
 public:
  // Every test starts associated: one AP is both candidate and active, and the policy is applied.
  // The trigger mask starts without the directed-roam bit, so that a test can see an accepted
  // message set it.
  void SetUp() override {
    MachinesTest::SetUp();
    SentFrames::frames.clear();
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_TX_DATA_FRAME, kDoubleService, RecordIapp);
    ap = Ap(1, -50, 6);
    MakeCandidate(ap);
    MakeActive(ap);
    p->state = POLICY_MANAGER_POLICY_APPLIED;
    p->settings.roamTriggerMask = 0x20;
    std::memcpy(apAddress, ap->key.bssid, 6);
  }
  // An IAPP message of `type`/`subtype` with `data`, from `from` to `to`; `declared` overrides
  // the IAPP length field.
  NDIS_STATUS Receive(UCHAR subtype, const Bytes& data, const UCHAR* from = nullptr, bool group = false,
                      int declared = -1, UCHAR type = 0x33) {
    frame.assign(24, 0);
    // Only the lowest bit of the first receiver-address byte matters here: 0x01 marks a group
    // address, 0x02 an individual one. The sender's address goes into both the transmitter field
    // at 10 and the third address at 16.
    frame[4] = group ? 0x01 : 0x02;
    std::memcpy(frame.data() + 10, from ? from : apAddress, 6);
    std::memcpy(frame.data() + 16, from ? from : apAddress, 6);
    body = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
    // The length leaves out the eight SNAP bytes but counts the other 16 header bytes and the
    // data. One plain neighbour element of 11 bytes gives 27 in a body of 35. `declared` changes
    // only this field, while the record below still carries the real body size, so the two can
    // disagree.
    const ULONG length = declared >= 0 ? static_cast<ULONG>(declared) : 16 + static_cast<ULONG>(data.size());
    body.push_back(static_cast<UCHAR>(length >> 8));
    body.push_back(static_cast<UCHAR>(length));
    body.push_back(type);
    body.push_back(subtype);
    body.resize(24, 0);
    body.insert(body.end(), data.begin(), data.end());
    CcxFrameDataRecord r{nullptr, frame.data(), body.data(), static_cast<ULONG>(body.size())};
    return Post(HMAC_EV_CCX_FRAME_DATA, &r, sizeof(r));
  }
  // Returns the entry's CCX field itself, so a write through it changes what the policy reads;
  // byte 0 is the AP's CCX version. The entry must be in the table, because callers index the
  // result without checking it.
  UCHAR* Ccx(BssDescription* e) {
    void* record = nullptr;
    void* field = nullptr;
    mibBssTblFindRecord(Table(), &e->key, &record);
    mibBssTblGetFld(Table(), kBssFieldCcx, record, &field);
    return static_cast<UCHAR*>(field);
  }
  // Looks up the policy's handler for the OID and calls it directly inside a flow, so the status
  // is the handler's own. If the policy has none registered, the result is a failure. The handler
  // works on a local copy of the buffer, and `kind` is 2 for a set and 1 for a query.
  NDIS_STATUS SdkOid(ULONG id, const Bytes& buffer, USHORT kind = 2) {
    Bytes b = buffer;
    ULONG written = 0, needed = 0;
    OidEventRequest r{};
    r.buffer = b.empty() ? nullptr : b.data();
    r.bufferLength = static_cast<ULONG>(b.size());
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = kind;
    EventHandler h = Handler(id, kPolicyServiceId);
    if (!h) return NDIS_STATUS_FAILURE;
    return InFlow([&](FlowContext* flow) {
      MacEvent e{id, 0, &r, sizeof(r), nullptr};
      return h(&p->head, flow, &e);
    });
  }
  BssDescription* ap = nullptr;
  UCHAR apAddress[6];
  Bytes frame, body;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(CcxTest, NeighbourListElements) {
  struct Case {
    const char* name;
    Bytes data;
    int declared;
    ULONG count;
  };
  // Sub-element 1 with six signed bytes: 0xB0 is -80 and 0xC4 is -60. The first three are the
  // minimum RSSI, the AP's power and the power limit, as NeighbourMinimumRssi uses them.
  const Bytes rf = {1, 6, 0xB0, 10, 20, 3, 0xC4, 9};
  // The cases share one list and run in order. The last expects 2 because its message is dropped
  // before parsing, which leaves the two entries of the case before it; move it and its count
  // changes. An overlong declared length is harmless, since parsing also stops at the bytes
  // received.
  const Case cases[] = {
      {"three then id 41", Concat({Neighbor(2, 1, 0), Neighbor(3, 6, 0), Neighbor(4, 36, 1), {41, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}}), -1, 3},
      {"a length-9 element then one with RF", Concat({Neighbor(2, 1, 0), Neighbor(3, 11, 0, rf)}), -1, 2},
      {"length beyond the frame", Concat({Neighbor(2, 1, 0), Neighbor(3, 6, 0)}), 16 + 4000, 2},
      {"element longer than what remains", Concat({Neighbor(2, 1, 0), {40, 60, 0, 0x11, 0x22, 0x33, 0x44, 5, 1, 0, 4}}), -1, 1},
      {"RF sub-element of the wrong length", Concat({Neighbor(2, 1, 0, {1, 4, 1, 2, 3, 4}), Neighbor(3, 6, 0)}), -1, 1},
      {"unknown sub-element skipped", Concat({Neighbor(2, 1, 0, {9, 2, 7, 7, 3, 5, 42, 0, 0, 0, 0}), Neighbor(3, 6, 0)}), -1, 2},
      {"declared length below 16 changes nothing", Neighbor(5, 1, 0), 10, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Receive(0x81, c.data, nullptr, false, c.declared), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(policyNeighborList(p)->count, c.count) << c.name;
  }
  // The last good case's entries: keys under the desired SSID, RF bytes, the type-3 byte.
  Receive(0x81, Concat({Neighbor(2, 1, 0), Neighbor(3, 11, 1, Concat({rf, {3, 5, 0x5A, 0, 0, 0, 0}}))}));
  const NeighborList* list = policyNeighborList(p);
  ASSERT_EQ(list->count, 2u);
  const NeighborEntry& e = list->entries[1];
  EXPECT_EQ(e.key.bssid[5], 3);
  EXPECT_EQ(e.key.band, 1u);
  // The message carries no SSID, so the three characters come from the network we want, which
  // makes the key usable for a lookup in the BSS table.
  EXPECT_EQ(e.key.ssidLength, 3u);
  EXPECT_EQ(std::memcmp(e.key.ssid, "net", 3), 0);
  EXPECT_EQ(e.channel, 11);
  EXPECT_EQ(e.phyType, 4u);
  EXPECT_EQ(e.rfPresent, 1);
  EXPECT_EQ(e.rf[0], static_cast<CHAR>(0xB0));
  EXPECT_EQ(e.rf[4], static_cast<CHAR>(0xC4));
  EXPECT_EQ(e.subElement3, 0x5A);
  // Neither address ends in 1 like our AP's, so no entry is marked as the active one.
  EXPECT_EQ(list->active, nullptr);
}

TEST_F(CcxTest, ActiveApEntrySetsTheTickThreshold) {
  Receive(0x81, Neighbor(1, 6, 0, {1, 6, 0, 0, 0, 0, static_cast<UCHAR>(-55), 0}));
  const NeighborList* list = policyNeighborList(p);
  ASSERT_EQ(list->count, 1u);
  // The active pointer refers to the entry inside the list, not to a copy, so it is meaningful
  // only as long as that entry stays in place.
  EXPECT_EQ(list->active, &list->entries[0]);
}

TEST_F(CcxTest, OnlyTheAssociatedApSteers) {
  const UCHAR stranger[6] = {0x02, 0, 0, 0, 0, 9};
  // An ignored message still returns success, so only the list counts and the trigger mask tell
  // whether it was taken. The refused messages come first, while the directed-roam list is empty,
  // and the accepted one then proves that the same data works from our AP.
  EXPECT_EQ(Receive(0x81, Neighbor(2, 1, 0), stranger), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(policyNeighborList(p)->count, 0u) << "a neighbour list from another station";
  Receive(0x82, Neighbor(2, 1, 0), stranger);
  EXPECT_EQ(policyDirectedRoamList(p)->count, 0u) << "a directed roam from another station";
  Receive(0x82, Neighbor(2, 1, 0), nullptr, true);
  EXPECT_EQ(policyDirectedRoamList(p)->count, 0u) << "a directed roam to a group";
  EXPECT_EQ(p->settings.roamTriggerMask & (1u << MATCHING_DIRECT_ROAM), 0u);
  Receive(0x82, Neighbor(2, 1, 0));
  EXPECT_EQ(policyDirectedRoamList(p)->count, 1u);
  EXPECT_NE(p->settings.roamTriggerMask & (1u << MATCHING_DIRECT_ROAM), 0u);
  Receive(0x80, Neighbor(3, 1, 0));
  EXPECT_EQ(policyDirectedRoamList(p)->count, 1u) << "another subtype is ignored";
}

TEST_F(CcxTest, ApplicationCcxModeAdmitsOneDirectedRoamOid) {
  SetOrd(MIB_CCX_MODE, 1);
  // The SDK layout is an eight-byte header with the entry count at offset 4, then entries that
  // begin with their own length and hold the BSSID at offset 4. Index 8 + 4 + 5 is therefore the
  // last BSSID byte.
  Bytes sdk(8 + 32, 0);
  sdk[4] = 1;
  sdk[8] = 32;
  sdk[8 + 4 + 5] = 7;
  // In this mode the policy has no handler for the OID until a directed roam from our AP arrives.
  // That message adds no entry itself; it only opens the way for the application's parsed list.
  EXPECT_EQ(Handler(HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM, kPolicyServiceId), nullptr);
  Receive(0x82, Neighbor(2, 1, 0));
  EXPECT_EQ(policyDirectedRoamList(p)->count, 0u) << "the application parses it";
  EXPECT_EQ(Handler(HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM, kPolicyServiceId), hccxHandleOidCcxSdkDirectedRoam);
  EXPECT_EQ(SdkOid(HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM, sdk), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(policyDirectedRoamList(p)->count, 1u);
  EXPECT_EQ(policyDirectedRoamList(p)->entries[0].key.bssid[5], 7);
}

TEST_F(CcxTest, SdkListsCountTheEntriesFilled) {
  // {total, count 3}, one good entry with RF data, then an entry whose length is too short.
  Bytes b(8 + 40 + 32, 0);
  // The header claims three entries, but reading ends at the second, whose length is invalid. The
  // count must be 1, the entries really filled, and not the claimed 3.
  b[4] = 3;
  UCHAR* e = b.data() + 8;
  e[0] = 40;
  e[4 + 5] = 0x21;
  e[10] = 44;
  e[11] = 1;
  // Offsets are relative to the entry: six RF bytes at 32 end at 38, inside its 40 bytes.
  e[16] = 32;  // RF data at 32
  for (int i = 0; i < 6; i++) e[32 + i] = static_cast<UCHAR>(0xB0 + i);
  b[8 + 40] = 8;  // below 32
  EXPECT_EQ(SdkOid(HMAC_EV_OID_CCX_SDK_NEIGHBOR_LIST, b), STATUS_UNSUCCESSFUL);
  const NeighborList* list = policyNeighborList(p);
  EXPECT_EQ(list->count, 1u);
  EXPECT_EQ(list->entries[0].key.bssid[5], 0x21);
  EXPECT_EQ(list->entries[0].channel, 44);
  EXPECT_EQ(list->entries[0].rfPresent, 1);
  EXPECT_EQ(list->entries[0].rf[5], static_cast<CHAR>(0xB5));
  // An item past its entry fails the answer but later entries are still read.
  Bytes c(8 + 32 * 2, 0);
  c[4] = 2;
  c[8] = 32;
  // Six bytes from 30 would end at 36, past the entry's 32. The entry is kept without RF data, and
  // because its length is valid the next one can still be found. A bad length, as above, leaves no
  // way to go on.
  c[8 + 16] = 30;  // RF data would end past the entry
  c[8 + 32] = 32;
  c[8 + 32 + 9] = 0x22;
  EXPECT_EQ(SdkOid(HMAC_EV_OID_CCX_SDK_NEIGHBOR_LIST, c), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(list->count, 2u);
  EXPECT_EQ(list->entries[0].rfPresent, 0);
  EXPECT_EQ(list->entries[1].key.bssid[5], 0x22);
  // A query changes nothing.
  EXPECT_EQ(SdkOid(HMAC_EV_OID_CCX_SDK_NEIGHBOR_LIST, Bytes(8, 0), 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list->count, 2u);
}

TEST_F(CcxTest, SdkListOidsReachThePolicyByTheirNumbers) {
  // One 32-byte entry, as an application sends it through the private method.
  Bytes b(8 + 32, 0);
  b[4] = 1;
  b[8] = 32;
  const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x31};
  std::memcpy(b.data() + 12, bssid, 6);
  b[18] = 11;
  EXPECT_EQ(adapter_->PrivateMethod(0xFF100143, 2, b, static_cast<ULONG>(b.size()), true).status,
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(policyNeighborList(p)->count, 1u);
  EXPECT_EQ(policyNeighborList(p)->entries[0].key.bssid[5], 0x31);
  EXPECT_EQ(policyNeighborList(p)->entries[0].channel, 11);
  // The directed-roam OID is taken once a directed roam to us admitted it.
  SetOrd(MIB_CCX_MODE, 1);
  Receive(0x82, Neighbor(7, 1, 0));
  // A different last BSSID byte from the received frame's 7 shows that the entry came from the
  // OID.
  b[17] = 0x32;
  EXPECT_EQ(adapter_->PrivateMethod(0xFF100144, 2, b, static_cast<ULONG>(b.size()), true).status,
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(policyDirectedRoamList(p)->count, 1u);
  EXPECT_EQ(policyDirectedRoamList(p)->entries[0].key.bssid[5], 0x32);
  // The numbers used before are no OIDs of the driver.
  EXPECT_NE(adapter_->PrivateMethod(0xFF100A0A, 2, b, static_cast<ULONG>(b.size()), true).status,
            NDIS_STATUS_SUCCESS);
}

TEST_F(CcxTest, NeighbourMinimumRssi) {
  struct Case {
    LONG power;
    CHAR minimum, apPower, limit;
    LONG expected;
  };
  // ours = min(power, 17, limit); below the AP's power, the minimum rises by the gap.
  for (const Case& c : {Case{20, -80, 20, 20, -77}, Case{10, -80, 20, 20, -70}, Case{20, -80, 15, 20, -80},
                        Case{20, -80, 20, 5, -65}}) {
    // In the first case ours is min(20, 17, 20) = 17, three below the AP's 20, so -80 becomes -77.
    // A power of 10 gives a gap of 10 and -70. An AP power of 15 is below our 17, so -80 stays. A
    // limit of 5 gives a gap of 15 and -65.
    SetLower(static_cast<USHORT>(MIB_CHANNEL_MAX_TX_POWER), static_cast<ULONG>(c.power));
    NeighborEntry e{};
    e.rf[0] = c.minimum;
    e.rf[1] = c.apPower;
    e.rf[2] = c.limit;
    EXPECT_EQ(prvhPolicyS51GetNeighborMinRssi(p, &e), c.expected) << c.power << " " << int(c.apPower);
  }
}

TEST_F(CcxTest, RoamCodes) {
  const std::pair<ULONG, ULONG> table[] = {{0, 0}, {1, 3}, {2, 3}, {6, 3}, {3, 1}, {4, 1},
                                           {5, 2}, {7, 2}, {9, 2}, {10, 2}};
  for (auto [status, code] : table) {
    // Starts at a value outside the table, so that a result of 0 must have been written by the
    // call.
    ULONG out = 99;
    EXPECT_EQ(hPolicyCcxTranslateNdisAssocResultToCcxRoam(status, &out), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(out, code) << status;
  }
  ULONG out = 99;
  // Status 8 is the gap in the table: it has no roam code and is refused.
  EXPECT_EQ(hPolicyCcxTranslateNdisAssocResultToCcxRoam(8, &out), STATUS_UNSUCCESSFUL);
}

class LastApTest : public CcxTest {
 public:
  void SetUp() override {
    CcxTest::SetUp();
    mibRegTblSetInt(c_->upperFp->mib->regIntTable, kRegCcxApAssistedRoaming, 1);
  }
  // Runs the encryption-ready step directly instead of posting its event, so the report can be
  // checked as soon as the call returns.
  NDIS_STATUS Ready() {
    return InFlow([&](FlowContext* flow) { return hPolicyS32EncryptionReadyActions(p, flow); });
  }
  // Makes the policy remember an earlier AP that was left `agoSeconds` ago. System time counts
  // units of 100 ns, hence the factor of ten million per second.
  void Previous(UCHAR last, const char* ssid, ULONG64 agoSeconds) {
    p->lastAp.valid = 1;
    const UCHAR b[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(p->lastAp.bssid, b, 6);
    p->lastAp.channel = 1;
    p->lastAp.ssidLength = static_cast<USHORT>(std::strlen(ssid));
    std::memcpy(p->lastAp.ssid, ssid, p->lastAp.ssidLength);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    p->lastAp.disassociationTime = static_cast<ULONG64>(now.QuadPart) - agoSeconds * 10000000ULL;
  }
};

TEST_F(LastApTest, ReportAfterARoamWithinTheSsid) {
  Ccx(ap)[0] = 4;
  p->m.connectionReason = 2;
  Previous(9, "net", 100000);
  ASSERT_EQ(Ready(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SentFrames::frames.size(), 1u);
  const Bytes& f = SentFrames::frames[0];
  // The size is 24 header bytes, 52 for the previous-AP element (four of id and length, 48 of
  // value) and 9 for the reason element. The length field reads 77 because it leaves out the eight
  // SNAP bytes.
  ASSERT_EQ(f.size(), 85u);
  const Bytes snap = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
  EXPECT_TRUE(std::equal(snap.begin(), snap.end(), f.begin()));
  EXPECT_EQ((f[8] << 8) | f[9], 77);
  EXPECT_EQ(f[10], 0x30);
  EXPECT_EQ(f[11], 0x00);
  EXPECT_EQ(std::memcmp(f.data() + 12, apAddress, 6), 0);
  EXPECT_EQ((f[24] << 8) | f[25], 0x9B);
  EXPECT_EQ((f[26] << 8) | f[27], 48);
  EXPECT_EQ(f[37], 9);
  EXPECT_EQ((f[40] << 8) | f[41], 3);
  EXPECT_EQ(std::memcmp(f.data() + 42, "net", 3), 0);
  // The 100000 seconds given to Previous do not fit the 16-bit field.
  EXPECT_EQ((f[74] << 8) | f[75], 65535) << "seconds are capped";
  EXPECT_EQ((f[76] << 8) | f[77], 0x9C);
  EXPECT_EQ(f[84], 2);
  // The record now names this AP, so a second encryption ready sends the reason only.
  EXPECT_EQ(p->lastAp.bssid[5], 1);
  SentFrames::frames.clear();
  Ready();
  ASSERT_EQ(SentFrames::frames.size(), 1u);
  EXPECT_EQ(SentFrames::frames[0].size(), 33u);
}

TEST_F(LastApTest, VersionDecidesTheElements) {
  struct Case {
    const char* name;
    UCHAR version;
    const char* previousSsid;
    size_t length;  // 0: nothing sent
  };
  // The previous-AP element appears for version 2 with the same SSID, without the 9 reason bytes,
  // so 76 in all. Another SSID drops it: version 3 then has nothing to send, while version 4 still
  // sends the reason, 24 + 9 = 33 bytes.
  const Case cases[] = {
      {"no version", 255, "net", 0},         {"version 1", 1, "net", 0},
      {"version 2, same SSID", 2, "net", 85 - 9}, {"version 3, other SSID", 3, "other", 0},
      {"version 4, other SSID", 4, "other", 33},
  };
  for (const Case& c : cases) {
    SentFrames::frames.clear();
    Ccx(ap)[0] = c.version;
    // Set again for each case, because a report makes the record name the current AP and the next
    // case would no longer see a previous one.
    Previous(9, c.previousSsid, 5);
    Ready();
    ASSERT_EQ(SentFrames::frames.size(), c.length ? 1u : 0u) << c.name;
    if (c.length) {
      EXPECT_EQ(SentFrames::frames[0].size(), c.length) << c.name;
    }
  }
}

TEST_F(LastApTest, ApplicationReportSuppressesOurs) {
  Ccx(ap)[0] = 4;
  Previous(9, "net", 5);
  SetOrd(MIB_CCX_MODE, 1);
  Post(HMAC_EV_ENCRYPTION_READY);
  // The application's report: a data frame with an IAPP last-AP message.
  Bytes packet(24, 0);
  packet[0] = 0x08;
  // Length 16, type 0x30 and subtype 0 are the header values of our own last-AP report, and they
  // identify the application's packet as one.
  const Bytes iapp = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x00, 0x10, 0x30, 0x00};
  packet.insert(packet.end(), iapp.begin(), iapp.end());
  Bytes buffer(12, 0);
  // The buffer has a 12-byte header with the packet length at offset 8, here 24 + 12 = 36.
  buffer[8] = static_cast<UCHAR>(packet.size());
  buffer.insert(buffer.end(), packet.begin(), packet.end());
  EXPECT_EQ(SdkOid(HMAC_EV_OID_CCX_SDK_SEND_PACKET, buffer), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->lastAp.bssid[5], 1) << "the record follows the application's report";
  // Leaves time for a delayed report of our own to appear, so an empty list means that it was
  // suppressed.
  Run(150);
  EXPECT_TRUE(SentFrames::frames.empty());
  // A packet longer than the buffer is refused.
  buffer[8] = 200;
  EXPECT_EQ(SdkOid(HMAC_EV_OID_CCX_SDK_SEND_PACKET, buffer), STATUS_UNSUCCESSFUL);
}

TEST_F(CcxTest, VersionFourApGetsTheRequestOnTheRoamScanTick) {
  Ccx(ap)[0] = 4;
  Ccx(ap)[1] = 0;
  p->m.roamState = RoamState::IDLE;
  Roam(RoamEvent::SCAN_TIMER);
  ASSERT_FALSE(SentFrames::frames.empty());
  const Bytes& f = SentFrames::frames.back();
  // The request has no data after its 24 header bytes, so its length field is 16.
  ASSERT_EQ(f.size(), 24u);
  EXPECT_EQ((f[8] << 8) | f[9], 16);
  EXPECT_EQ(f[10], 0x33);
  EXPECT_EQ(f[11], 0x01);
  EXPECT_EQ(std::memcmp(f.data() + 12, apAddress, 6), 0);
  SentFrames::frames.clear();
  Ccx(ap)[0] = 3;
  Roam(RoamEvent::SCAN_TIMER);
  EXPECT_TRUE(SentFrames::frames.empty());
}

TEST_F(CcxTest, TerminationKeepsTheNeighboursThirtySeconds) {
  Receive(0x81, Concat({Neighbor(1, 6, 0), Neighbor(2, 1, 0)}));
  Receive(0x82, Neighbor(2, 1, 0));
  ASSERT_EQ(policyNeighborList(p)->count, 2u);
  // Ending the connection empties the directed-roam list at once and clears the active pointer,
  // since there is no current AP any more. The neighbours stay until the 30-second timer, which
  // the run of 30010 ms just passes.
  InFlow([&](FlowContext* flow) {
    hPolicyS51ConnectionTerminated(p, flow);
    return NDIS_STATUS_SUCCESS;
  });
  EXPECT_EQ(policyDirectedRoamList(p)->count, 0u);
  EXPECT_EQ(policyNeighborList(p)->count, 2u);
  EXPECT_EQ(policyNeighborList(p)->active, nullptr);
  Run(30010);
  EXPECT_EQ(policyNeighborList(p)->count, 0u);
}

}  // namespace
}  // namespace hpolicy_test
