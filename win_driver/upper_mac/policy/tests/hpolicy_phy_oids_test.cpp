// The PHY list, current band and IBSS parameter OIDs through the host.
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr ULONG kDesiredPhy = 0x0E010191, kActivePhy = 0x0E010195, kSupportedPhy = 0x0D010326;
constexpr ULONG kIbssParams = 0x0E01019B, kCurrentBand = 0xFF100032;

// Grows the buffer with zero bytes when the field lies past its end, so the same call appends a
// field or overwrites one.
void Put32(Bytes& b, size_t at, ULONG v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}
// A buffer too short for the field reads as 0, so a comparison with a nonzero value also catches a
// truncated answer.
ULONG At32(const Bytes& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}
// A DOT11_PHY_ID_LIST; `declared` entries, the ids given.
Bytes PhyList(std::initializer_list<ULONG> ids, ULONG declared = ~0u) {
  Bytes b = {0x80, 1, 16, 0};
  // `declared` changes only this first count. The second count and the ids stay true to `ids`,
  // which lets a test claim more or fewer entries than the buffer holds.
  Put32(b, 4, declared == ~0u ? static_cast<ULONG>(ids.size()) : declared);
  Put32(b, 8, static_cast<ULONG>(ids.size()));
  size_t at = 12;
  for (ULONG id : ids) Put32(b, at, id), at += 4;
  return b;
}
// Offset and length are written exactly as given, while the elements always start at byte 16, so
// the two can be made to disagree.
Bytes IbssParams(UCHAR joinOnly, ULONG offset, ULONG length, const Bytes& elements) {
  Bytes b = {0x80, 1, 16, 0, joinOnly, 0, 0, 0};
  Put32(b, 8, offset);
  Put32(b, 12, length);
  b.insert(b.end(), elements.begin(), elements.end());
  return b;
}

class PhyOidTest : public MachinesTest {};

TEST_F(PhyOidTest, DesiredPhyList) {
  // The default list after PHY ready.
  OidResult q = adapter_->Query(kDesiredPhy, 16);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.buffer, (Bytes{0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The list is well formed; it is refused for the policy state alone, and sets get through once
  // that ordinal is 0.
  EXPECT_EQ(adapter_->Set(kDesiredPhy, PhyList({0})).status, STATUS_INVALID_DEVICE_STATE);
  SetOrd(MIB_POLICY_STATE, 0);
  const ULONG supported = p->phy.phyCount;
  // The list accepted at the end names ids 0 and 1, so two PHYs must exist.
  ASSERT_GE(supported, 2u);
  // Counts that the buffer contradicts: none at all, then 2, which needs 12 + 2 × 4 = 20 bytes
  // where 16 are present.
  struct Refusal {
    Bytes list;
    NDIS_STATUS status;
  } refusals[] = {
      {PhyList({0}, 0), NDIS_STATUS_INVALID_DATA},
      {PhyList({0}, 2), NDIS_STATUS_INVALID_DATA},
      // 12 + 4 × 0x40000001 is 16 in 32 bits: the list does not fit its buffer.
      {PhyList({0}, 0x40000001), NDIS_STATUS_INVALID_DATA},
      {PhyList({0, 1, 2, 0}), NDIS_STATUS_UNSUPPORTED_MEDIA},
  };
  for (const Refusal& c : refusals) {
    EXPECT_EQ(adapter_->Set(kDesiredPhy, c.list).status, c.status);
    // Byte 12 begins the first id. It still reads 0xFF, so the refused list did not replace the
    // default.
    EXPECT_EQ(adapter_->Query(kDesiredPhy, 16).buffer[12], 0xFF);
  }
  const OidResult s = adapter_->Set(kDesiredPhy, PhyList({0, 1}));
  ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s.bytes_read, 20u);
  q = adapter_->Query(kDesiredPhy, 16);
  // Two ids take 12 + 2 × 4 = 20 bytes, so the 16 that held the default list no longer suffice.
  EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(q.bytes_needed, 20u);
  q = adapter_->Query(kDesiredPhy, 20);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 20u);
  EXPECT_EQ(q.buffer, PhyList({0, 1}));
}

TEST_F(PhyOidTest, ActiveAndSupportedLists) {
  // The active list names the PHYs of the connection.
  EXPECT_EQ(adapter_->Query(kActivePhy, 64).status, static_cast<NDIS_STATUS>(0xC0000184));
  BssDescription* e = Entry(1, "net");
  ASSERT_NE(e, nullptr);
  MibLockRequest request{};
  request.bssTable = Table();
  // Entry has already released the table lock when it returns, so it is taken again around the
  // change of the active entry.
  imibAquireTblLock(c_->upperFp->mib, &request);
  mibBssTblSetActive(request.bssTable, &e->key);
  imibReleaseTblLock(c_->upperFp->mib, &request);
  // Set by hand in place of running a connection; before this the active list was refused.
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  for (ULONG oid : {kActivePhy, kSupportedPhy}) {
    const OidResult full = adapter_->Query(oid, 64);
    ASSERT_EQ(full.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
    EXPECT_GT(full.bytes_written, 12u);
    EXPECT_EQ(full.bytes_needed, full.bytes_written);
    // One byte short must fail and still report the full size, so that a caller can retry.
    const OidResult small = adapter_->Query(oid, full.bytes_written - 1);
    EXPECT_NE(small.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(small.bytes_needed, full.bytes_written);
    EXPECT_EQ(adapter_->Set(oid, Bytes(full.bytes_written)).status, NDIS_STATUS_FAILURE);
  }
}

TEST_F(PhyOidTest, IbssParams) {
  EXPECT_EQ(adapter_->Set(kIbssParams, IbssParams(1, 16, 4, {0xDD, 2, 1, 2})).status, STATUS_INVALID_DEVICE_STATE);
  SetOrd(MIB_POLICY_STATE, 0);
  const Bytes element = {0xDD, 2, 0xAB, 0xCD};
  OidResult s = adapter_->Set(kIbssParams, IbssParams(1, 16, 4, element));
  ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s.bytes_read, 20u);
  // The ordinal holds the length of the stored elements: 4 here, 0 once they are cleared.
  EXPECT_EQ(Ord(MIB_IBSS_CONFIG), 4u);
  EXPECT_EQ(p->adhocJoinOnly, 1);
  OidResult q = adapter_->Query(kIbssParams, 19);
  EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(q.bytes_needed, 20u);
  q = adapter_->Query(kIbssParams, 20);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.buffer, IbssParams(1, 16, 4, element));

  // Elements beyond the buffer, also where offset + length wraps in 32 bits.
  struct Refusal {
    // 16 + 8 asks for 24 bytes of the 20 sent. 0xFFFFFFF0 + 0x20 wraps to 16, which would seem to
    // fit; the size reported is then 0xFFFFFFFF.
    ULONG offset, length;
    ULONG needed;
  } refusals[] = {{16, 8, 24}, {0xFFFFFFF0, 0x20, 0xFFFFFFFF}};
  for (const Refusal& c : refusals) {
    const OidResult r = adapter_->Set(kIbssParams, IbssParams(0, c.offset, c.length, element));
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.bytes_needed, c.needed);
    // A refused set leaves the earlier elements stored.
    EXPECT_EQ(Ord(MIB_IBSS_CONFIG), 4u);
  }
  Bytes bad = IbssParams(0, 16, 4, element);
  // Byte 2 is the low byte of the header's size field, now one below the 16 bytes of the fixed
  // part.
  bad[2] = 15;
  EXPECT_EQ(adapter_->Set(kIbssParams, bad).status, NDIS_STATUS_INVALID_DATA);

  // No elements: cleared, and the query answers 16 bytes with offset 0.
  ASSERT_EQ(adapter_->Set(kIbssParams, IbssParams(0, 0, 0, {})).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_IBSS_CONFIG), 0u);
  q = adapter_->Query(kIbssParams, 16);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 16u);
  EXPECT_EQ(q.buffer, IbssParams(0, 0, 0, {}));
}

TEST_F(PhyOidTest, CurrentBand) {
  auto set = [&](const Bytes& b) { return adapter_->PrivateMethod(kCurrentBand, 2, b, 0, true).status; };
  // The length must be exactly four bytes; a fifth is refused even though the band itself is
  // valid.
  EXPECT_EQ(set({1, 0, 0, 0, 0}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(set({3, 0, 0, 0}), static_cast<NDIS_STATUS>(0xC00000BB));
  ASSERT_EQ(set({1, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->desired.desiredBand, 1u);
  const OidResult q = adapter_->PrivateMethod(kCurrentBand, 1, {}, 4, true);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(q.buffer, 20), 1u);
}

}  // namespace
}  // namespace hpolicy_test
