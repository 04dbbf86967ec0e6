// The association information, SSID and regulatory-domain OIDs.
#include <algorithm>

#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr ULONG kAssocInfo = 0x0E01018D, kRegDomain = 0x0D010327, kRegDomains = 0x0D01033D;

// Reads a little-endian word from a reply, as the driver's platform stores it. A reply shorter
// than `at` + 4 bytes yields 0 instead of a read past its end, so it fails a comparison with a
// non-zero value.
ULONG At32(const Bytes& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

class AssocOidTest : public MachinesTest {
 public:
  // Gives the policy both halves of an association: the entry marked active in the BSS table,
  // which is changed only between the lock and its release, and the applied state. The state alone
  // is not enough, since AssociationInformation shows the query failing when it is applied with no
  // active BSS.
  void Associate(BssDescription* e) {
    MibLockRequest request{};
    request.bssTable = Table();
    imibAquireTblLock(c_->upperFp->mib, &request);
    mibBssTblSetActive(request.bssTable, &e->key);
    imibReleaseTblLock(c_->upperFp->mib, &request);
    p->state = POLICY_MANAGER_POLICY_APPLIED;
  }
};

// The connection manager's double: one entry with the AP's address.
NDIS_STATUS FillOneEntry(MacService*, FlowContext*, MacEvent* e) {
  // The event's data begins with the address of the output buffer, not with the buffer, so the
  // pointer is copied out first and the reply is written through it.
  UCHAR* buffer = nullptr;
  std::memcpy(&buffer, e->data, sizeof(buffer));
  const ULONG one = 1;
  // Both counts, at offsets 4 and 8, become one. The entry follows at 16, and 16 + 328 gives the
  // 344 bytes that the test queries.
  std::memcpy(buffer + 4, &one, 4);
  std::memcpy(buffer + 8, &one, 4);
  // The whole 328-byte entry, as the connection manager copies it.
  std::memset(buffer + 16, 0, 328);
  buffer[16] = 0xA5;
  return NDIS_STATUS_SUCCESS;
}

TEST_F(AssocOidTest, AssociationInformation) {
  OidResult r = adapter_->Query(kAssocInfo, 344);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 344u);
  // The reply starts with the NDIS object header: type 0x80, revision 1 and size 0x0158, which is
  // 344. The two zero counts after it mean that no association is reported.
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 12), (Bytes{0x80, 1, 0x58, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(adapter_->Query(kAssocInfo, 343).status, NDIS_STATUS_BUFFER_OVERFLOW);
  // Applied without an active BSS: a failure.
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  EXPECT_EQ(adapter_->Query(kAssocInfo, 344).status, NDIS_STATUS_FAILURE);
  // Associated to an AP: the connection manager's entry.
  emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, kDoubleService, FillOneEntry);
  BssDescription* e = Entry(1, "net");
  ASSERT_NE(e, nullptr);
  Associate(e);
  r = adapter_->Query(kAssocInfo, 344);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(r.buffer, 4), 1u);
  // The marker that FillOneEntry wrote shows that its entry reached the caller's buffer.
  EXPECT_EQ(r.buffer[16], 0xA5);
  EXPECT_EQ(r.bytes_written, 344u);
}

TEST_F(AssocOidTest, SsidOfTheActiveBss) {
  // Posts the query straight to the event and returns the 36 bytes: a four-byte length and room
  // for a 32-byte SSID. The buffer is filled with 0xEE beforehand, so zeros in the result must
  // have been written by the handler.
  auto ssid = [&] {
    ULONG written = 0, needed = 0;
    Bytes b(36, 0xEE);
    OidEventRequest r{};
    r.oid = 0xFF000614;
    r.buffer = b.data();
    r.bufferLength = 36;
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = kOidKindPrivateQuery;
    const NDIS_STATUS s = Post(HMAC_EV_SSID_GET, &r, sizeof(r));
    EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 36u);
    return b;
  };
  p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
  EXPECT_EQ(ssid(), Bytes(36, 0));
  BssDescription* e = Entry(1, "home");
  ASSERT_NE(e, nullptr);
  Associate(e);
  Bytes expected(36, 0);
  expected[0] = 4;
  std::memcpy(expected.data() + 4, "home", 4);
  EXPECT_EQ(ssid(), expected);
}

TEST_F(AssocOidTest, RegulatoryDomains) {
  EXPECT_EQ(adapter_->Query(kRegDomain, 4).status, STATUS_INVALID_DEVICE_STATE);
  SetOrd(MIB_POLICY_STATE, 0);
  OidResult r = adapter_->Query(kRegDomain, 4);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.buffer, Bytes(4, 0));
  r = adapter_->Query(kRegDomains, 16);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 16u);
  // Four little-endian words: two counts of 1, then a single eight-byte entry of zeros.
  EXPECT_EQ(r.buffer, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(adapter_->Set(kRegDomains, Bytes(16)).status, NDIS_STATUS_FAILURE);
}

TEST_F(AssocOidTest, CurrentChannelAndFrequency) {
  constexpr ULONG kChannel = 0x0D010335, kFrequency = 0x0D010342;
  constexpr USHORT kNetmonChannel = 1450, kNetmonBand = 1452, kRxon = 7;
  auto word = [](ULONG v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // Extensible station: the op state refuses, the range is checked, a set indicates 0x80.
  EXPECT_EQ(adapter_->Set(kChannel, word(6)).status, STATUS_INVALID_DEVICE_STATE);
  SetOrd(MIB_POLICY_STATE, 0);
  p->phy.currentPhyId = 0xFFFFFFFF;
  p->phy.softwarePhys = 0x60;
  // Remembers the channel so that the refused set to 15 can be shown to leave it unchanged.
  const ULONG before = Lower(MIB_IBSS_CHANNEL);
  EXPECT_EQ(adapter_->Set(kChannel, word(15)).status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(Lower(MIB_IBSS_CHANNEL), before);
  // Taken before the set, so that the codes read from this point include what the set indicates.
  const size_t mark = Mark();
  const OidResult s = adapter_->Set(kChannel, word(6));
  ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s.bytes_read, 4u);
  EXPECT_EQ(Lower(MIB_IBSS_CHANNEL), 6u);
  const std::vector<ULONG> codes = Codes(mark);
  EXPECT_NE(std::find(codes.begin(), codes.end(), Private(VOKRA_EVENT_NDIS_WLAN_OIDS_USED)), codes.end());
  // The 5 GHz PHY's software radio off.
  EXPECT_EQ(adapter_->Set(kFrequency, word(36)).status, static_cast<NDIS_STATUS>(0xC0232002));
  // The RXON's channel; a record of another size: 11 and the failure.
  UCHAR rxon[52] = {};
  USHORT length = sizeof(rxon);
  ASSERT_EQ(mmacAlMpQueryOrdinal(c_->lowerFp, kRxon, 1, rxon, &length), NDIS_STATUS_SUCCESS);
  OidResult q = adapter_->Query(kChannel, 4);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  // The channel is the 16-bit little-endian value at bytes 40 and 41 of the 52-byte record.
  EXPECT_EQ(At32(q.buffer, 0), static_cast<ULONG>(rxon[40] | rxon[41] << 8));
  const UCHAR odd[10] = {};
  ASSERT_EQ(mmacAlMpSetOrdinal(c_->lowerFp, kRxon, 1, odd, sizeof(odd)), NDIS_STATUS_SUCCESS);
  q = adapter_->Query(kChannel, 4);
  EXPECT_EQ(q.status, NDIS_STATUS_FAILURE) << "a stored record of another size is no length failure of the buffer";
  EXPECT_EQ(At32(q.buffer, 0), 11u);
  // Puts the full record back, so the steps below do not run with the ten-byte one.
  mmacAlMpSetOrdinal(c_->lowerFp, kRxon, 1, rxon, sizeof(rxon));
  // Network monitor with any PHY current: the query answers the second PHY's channel.
  SetLower(kLowerNetworkMonitorMode, 0x80000000);
  // The two ordinals get different values so that the answer shows its source: the query returns
  // the 9 stored under 1452, not the 2 under 1450.
  SetLower(kNetmonChannel, 2);
  SetLower(kNetmonBand, 9);
  q = adapter_->Query(kChannel, 4);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(q.buffer, 0), 9u);
  EXPECT_EQ(adapter_->Query(kChannel, 3).status, static_cast<NDIS_STATUS>(0x80000005));
}

}  // namespace
}  // namespace hpolicy_test
