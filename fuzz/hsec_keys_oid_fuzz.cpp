// The security service's key OIDs (default key id, default key, key-mapping key, reload
// defaults, the key-absent method, the KRK add and remove) and its configuration OIDs (the
// algorithm lists, use-group, safe mode, statistics, capability, CCKM) with any buffer,
// length and kind, on the upper OID road
// of a wlanmp6 associated once with the scenario helper's AP, its BSS entry in an
// association mode and state the input picks, so that keys also reach the install roads.
// Key-mapping arrays are built from records whose lengths and counts lie as the input says.
// Each buffer is its own exact allocation, so that a read or write past it is caught; the
// counts reported stay within it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

using fuzz::Input;

constexpr ULONG kSecurityService = 13;
// The key OIDs, then the algorithm lists, use-group, safe mode, statistics, capability,
// then the CCKM mode and the KRK add and remove.
const ULONG kOids[] = {0x0E01018A, 0x0E01018B, 0x0E01018C, 0x0D01011C, 0xFF000D01, 0x0E010185,
                       0x0E010187, 0x0E010189, 0x0E01018F, 0x0E01019D, 0x0E020183, 0x0D010122,
                       0xFF100A0D, 0xFFEDC1A2, 0xFFEDC1A3};
const USHORT kKinds[] = {1, 2, 4, 5, 6, 7, 3};

void putSecurity(HmacSecurityContext* s, ULONG mode, ULONG state, ULONG pairwise, ULONG group) {
  const MibBssKey key = e2e::AssociatedStack::Key();
  MibLockRequest lock{};
  BssSecurityRecord* r = nullptr;
  if (hSecLockGetBSSEntry(s, &key, 0, 1, &lock, &r, nullptr) != NDIS_STATUS_SUCCESS) return;
  r->saMode = mode;
  r->saState = state;
  r->pairwiseCipher = pairwise;
  r->groupCipher = group;
  imibReleaseTblLock(s->pMib, &lock);
}

// A key-mapping byte array: records of the input's lengths, a count that may lie.
std::vector<uint8_t> keyMappingArray(Input& in) {
  std::vector<uint8_t> b(12, 0);
  b[0] = 0x80;
  b[1] = 1;
  const int records = in.u8() % 4;
  for (int i = 0; i < records; i++) {
    std::vector<uint8_t> r(20, 0);
    std::memcpy(r.data(), e2e::AssociatedStack::kBssid.data(), 6);
    if (in.u8() & 1) std::memset(r.data(), 0, 6);
    const uint32_t ciphers[] = {0x01, 0x02, 0x04, 0x05, 0x101, 0x80010000, in.u32()};
    const uint32_t cipher = ciphers[in.u8() % 7];
    std::memcpy(r.data() + 8, &cipher, 4);
    const uint32_t direction = in.u8() % 4;
    std::memcpy(r.data() + 12, &direction, 4);
    r[16] = in.u8() & 1;
    r[17] = in.u8() & 1;
    const uint16_t declared = in.u16() % 80;
    std::memcpy(r.data() + 18, &declared, 2);
    const auto key = in.bytes(in.u8() % 80);
    r.insert(r.end(), key.begin(), key.end());
    b.insert(b.end(), r.begin(), r.end());
  }
  uint32_t count = static_cast<uint32_t>(b.size() - 12);
  if (in.u8() & 1) count = in.u16();
  std::memcpy(b.data() + 4, &count, 4);
  std::memcpy(b.data() + 8, &count, 4);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  e2e::AssociatedStack& st = fuzz::AssociatedStackOnce();
  st.host().ForgetStatusLog();  // the log would grow input by input
  if (size < 4) return 0;
  Input in{data, size};
  auto* s = secContextOf(st.upper()->services->slots[kSecurityService - 1]);
  // The KRK OIDs reach the service while an RSNA association's handlers are subscribed.
  static const bool krkSubscribed = fpRegisterHandler(&s->head, HMAC_EV_OID_CCX_ADD_KRK, hSecHandleEvtKrk) == 0 &&
                                    fpRegisterHandler(&s->head, HMAC_EV_OID_CCX_REMOVE_KRK, hSecHandleEvtKrk) == 0;
  if (!krkSubscribed) __builtin_trap();
  const ULONG ciphers[] = {0, 0x01, 0x02, 0x04, 0x05, 0x101, 0x80010000};
  putSecurity(s, in.u8() % kSaModeCount, in.u8() % kSaStateCount, ciphers[in.u8() % 7], ciphers[in.u8() % 7]);
  const ULONG oid = kOids[in.u8() % (sizeof(kOids) / sizeof(kOids[0]))];
  const USHORT kind = kKinds[in.u8() % (sizeof(kKinds) / sizeof(kKinds[0]))];
  std::vector<uint8_t> bytes = (oid == 0x0E01018C && (in.u8() & 1)) ? keyMappingArray(in) : in.rest();
  std::unique_ptr<uint8_t[]> buffer(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
  ULONG written = 0, read = 0, needed = 0;
  OidEventRequest r{};
  r.oid = oid;
  r.buffer = buffer.get();
  r.bufferLength = static_cast<ULONG>(bytes.size());
  r.outputLength = r.bufferLength;
  r.bytesWritten = &written;
  r.methodBytesRead = &read;
  r.bytesNeeded = &needed;
  r.kind = kind;
  UCHAR krkBefore[sizeof(s->cckmKrk.material)];
  std::memcpy(krkBefore, s->cckmKrk.material, sizeof(krkBefore));
  const UCHAR validBefore = s->cckmKrk.bValid;
  const NDIS_STATUS status = hmacAlMpOidRequestWithPort(st.upper(), &r);
  e2e::AssociatedStack::Run(2);
  if (*mmacOidFirstCount(&r) > r.bufferLength) __builtin_trap();
  // The key material the service keeps never exceeds its slots.
  for (const WepKeySlot& k : s->globalKey)
    if (k.length > sizeof(k.material)) __builtin_trap();
  if (s->ulDefaultKeyId > 3) __builtin_trap();
  // The KRK fills the first 16 bytes of its area only; none held, none kept; a refused add
  // leaves what was held.
  static const UCHAR kZero[sizeof(s->cckmKrk.material)] = {};
  const UCHAR* krk = s->cckmKrk.material;
  if (std::memcmp(krk + 16, kZero, sizeof(kZero) - 16) != 0) __builtin_trap();
  if (s->cckmKrk.bValid != 1 && (s->cckmKrk.bValid != 0 || std::memcmp(krk, kZero, sizeof(kZero)) != 0))
    __builtin_trap();
  if (oid == 0xFFEDC1A2 && status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING &&
      (s->cckmKrk.bValid != validBefore || std::memcmp(krk, krkBefore, sizeof(krkBefore)) != 0))
    __builtin_trap();
  return 0;
}
