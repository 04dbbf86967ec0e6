// The capability answers, the operational rate set, hidden networks and the adapter data
// rates, through the host (native 802.11 OIDs) and the private road.
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

using Bytes = std::vector<uint8_t>;
// The rate and capability identifiers go through adapter_->Query and Set as host OIDs.
// kAdapterRates goes through PrivateMethod instead, whose second argument is 1 to read and 2 to
// write.
constexpr ULONG kOpModeCap = 0x0D010307, kDataRates = 0x0D010341, kRateSet = 0x0D01031A;
constexpr ULONG kExtStaCap = 0x0E010196, kMapping = 0x0E010197, kHidden = 0x0E01019E;
constexpr ULONG kAdapterRates = 0xFF100007;

// Returns 0 when fewer than four bytes remain at the offset, so a short answer fails the
// comparison with a nonzero count instead of reading past the buffer.
ULONG At32(const Bytes& b, size_t at) {
  ULONG v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Packs the words in the machine's byte order with no padding, so the result compares byte for
// byte with the answer's ULONG fields.
Bytes Words(std::initializer_list<ULONG> words) {
  Bytes b;
  for (ULONG w : words) {
    b.resize(b.size() + 4);
    std::memcpy(b.data() + b.size() - 4, &w, 4);
  }
  return b;
}

class RateOidTest : public MachinesTest {};

TEST_F(RateOidTest, ConstantAnswers) {
  OidResult r = adapter_->Query(kOpModeCap, 24);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 24u);
  // The first four bytes are left out of the comparison; the five words after them fill the rest,
  // 4 + 5 * 4 = 24.
  EXPECT_EQ(Bytes(r.buffer.begin() + 4, r.buffer.begin() + 24), Words({2, 0, 128, 512, 0x80000004}));

  r = adapter_->Query(kExtStaCap, 44);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // NDIS object header: type 0x80, revision 1, then the size as a little-endian 16-bit value. Ten
  // words follow, so 4 + 10 * 4 = 44.
  Bytes ext = {0x80, 1, 44, 0};
  const Bytes sizes = Words({20, 1, 1, 16, 4, 32, 4, 13, 16, 32});
  ext.insert(ext.end(), sizes.begin(), sizes.end());
  EXPECT_EQ(r.buffer, ext);

  r = adapter_->Query(kDataRates, 510);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // Rates count in units of 500 kbit/s: 2 is 1 Mbit/s and 108 is 54 Mbit/s. The four CCK rates
  // come first, then the eight OFDM rates.
  const Bytes twelve = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
  Bytes half(255, 0);
  std::copy(twelve.begin(), twelve.end(), half.begin());
  // The answer holds two equal lists of 255 bytes, each padded with zeros, which makes up the 510
  // bytes asked for.
  Bytes rates = half;
  rates.insert(rates.end(), half.begin(), half.end());
  EXPECT_EQ(r.buffer, rates);

  r = adapter_->Query(kMapping, 512);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 512u);
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 8), (Bytes{0x80, 1, 0, 2, 17, 0, 0, 0}));
  const UCHAR values[17] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
  // Entry i starts at 8 + 4 * i and holds the rate index, a zero byte and the same rate as a
  // 16-bit value.
  for (size_t i = 0; i < 17; i++)
    EXPECT_EQ(Bytes(r.buffer.begin() + 8 + 4 * i, r.buffer.begin() + 12 + 4 * i),
              (Bytes{values[i], 0, values[i], 0}));
  // The 17 entries end at 8 + 17 * 4 = 76, and the remaining 436 bytes must be zero.
  EXPECT_EQ(Bytes(r.buffer.begin() + 8 + 68, r.buffer.end()), Bytes(512 - 76, 0));

  // The length rule and the kinds.
  r = adapter_->Query(kMapping, 511);
  EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.bytes_needed, 512u);
  EXPECT_EQ(adapter_->Set(kOpModeCap, Bytes(24)).status, NDIS_STATUS_FAILURE);
}

TEST_F(RateOidTest, OperationalRateSet) {
  // Query: the adapter's supported rates, CCK first.
  SetLower(kLowerSupportedRates, 0x0F000000);
  OidResult q = adapter_->Query(kRateSet, 132);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 132u);
  // 0x0F000000 sets bits 24 to 27, the four CCK rates. The zero checked at byte 8 shows that
  // nothing follows the counted rates.
  EXPECT_EQ(At32(q.buffer, 0), 4u);
  EXPECT_EQ(Bytes(q.buffer.begin() + 4, q.buffer.begin() + 8), (Bytes{2, 4, 11, 22}));
  EXPECT_EQ(q.buffer[8], 0);
  SetLower(kLowerSupportedRates, 0x0381FFFF);
  q = adapter_->Query(kRateSet, 132);
  // Bits 24 and 25 give 2 and 4, bit 16 gives 12 and bit 23 gives 108. The low 16 bits are all
  // set, yet they add no rate.
  EXPECT_EQ(At32(q.buffer, 0), 4u);
  EXPECT_EQ(Bytes(q.buffer.begin() + 4, q.buffer.begin() + 8), (Bytes{2, 4, 12, 108}));

  // Set {2, 4, 11, 22, 12, 108} and bytes outside the twelve: CCK all, OFDM 6 and 54 Mbit/s.
  Bytes set(132, 0);
  const Bytes list = {2, 4, 11, 22, 12, 108, 5, 44};
  // The count is a 32-bit field; writing its low byte is enough because the other three are
  // already zero.
  set[0] = static_cast<uint8_t>(list.size());
  std::copy(list.begin(), list.end(), set.begin() + 4);
  const OidResult s = adapter_->Set(kRateSet, set);
  ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s.bytes_read, 132u);
  // 5 and 44 are skipped without failing the request. CCK fills 0x0F, and 12 and 108 set bits 16
  // and 23, giving 0x81.
  EXPECT_EQ(p->capabilityRates & 0xFFFF0000, 0x0F810000u);
  EXPECT_EQ(adapter_->Set(kRateSet, Bytes(131)).status, NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(RateOidTest, HiddenNetworkSwitch) {
  SetOrd(MIB_POLICY_STATE, 0);
  OidResult s = adapter_->Set(kHidden, {0});
  ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s.bytes_read, 1u);
  EXPECT_EQ(Ord(MIB_HIDDEN_NETWORK_ENABLED), 0u);
  SetOrd(MIB_POLICY_STATE, 1);
  s = adapter_->Set(kHidden, {1});
  // With the policy state at 1 the request is refused, and the stored 0 from the earlier call must
  // survive the attempt to write 1.
  EXPECT_EQ(s.status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Ord(MIB_HIDDEN_NETWORK_ENABLED), 0u);
  EXPECT_EQ(adapter_->Query(kHidden, 1).status, NDIS_STATUS_FAILURE);
}

TEST_F(RateOidTest, AdapterDataRates) {
  SetLower(kLowerSupportedRates, 0x0301FFFF);  // 1, 2 Mbit/s; 6 Mbit/s
  SetLower(static_cast<USHORT>(MIB_SUPPORTED_HT_RATES), 0x0181);  // MCS 0, 7, 8
  OidResult q = adapter_->PrivateMethod(kAdapterRates, 1, {}, 34, true);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  std::vector<USHORT> flags(17);
  // The 17 two-byte flags start at offset 20 and take 34 bytes, so 33 is refused below. The 12
  // column is set although the legacy mask names just 1, 2 and 6, so that flag comes from the HT
  // mask.
  std::memcpy(flags.data(), q.buffer.data() + 20, 34);
  //                         1  2  5  6  9 11 12 18 24 36 48 54 65 78 104 117 130
  EXPECT_EQ(flags, (std::vector<USHORT>{1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(adapter_->PrivateMethod(kAdapterRates, 1, {}, 33, true).status, NDIS_STATUS_INVALID_LENGTH);

  // Set: CCK and OFDM bits; the lower MAC's mask and highest rate follow.
  SetOrd(MIB_BAND_TYPE, 2);
  SetOrd(MIB_MODULATION_TYPE, 2);
  size_t posted = Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED);
  // 0x13 has bits 0, 1 and 4 set: the first two land on CCK bits 24 and 25, the third on OFDM bit
  // 16, giving 0x0301 in the upper half.
  ASSERT_EQ(adapter_->PrivateMethod(kAdapterRates, 2, {0x13, 0x00, 0, 0}, 0, true).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->capabilityRates & 0xFFFF0000, 0x03010000u);
  EXPECT_EQ(Lower(kLowerSupportedRates) & 0xFFFF0000, 0x03010000u);
  EXPECT_EQ(Lower(kLowerMaxLegacyRate), 0x01u);  // 6 Mbit/s
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED), posted + 1);
  // The same rates again: nothing posted. 0 means every rate.
  ASSERT_EQ(adapter_->PrivateMethod(kAdapterRates, 2, {0x13, 0x00, 0, 0}, 0, true).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_ADAPTER_SETTINGS_UPDATED), posted + 1);
  ASSERT_EQ(adapter_->PrivateMethod(kAdapterRates, 2, {0, 0, 0, 0}, 0, true).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->capabilityRates & 0xFFFF0000, 0x0FFF0000u);
}

}  // namespace
}  // namespace hpolicy_test
