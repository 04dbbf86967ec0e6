// The policy's view of the link, printed.
#include "tools/wlansim/policy_view.h"
#include "tools/wlansim/names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/host/host.h"

namespace wlansim {
namespace {

using platform::ndis::host::HostAdapter;
using platform::ndis::host::OidResult;

constexpr NDIS_OID kAssociationStatus = 0xFF100009, kCurrentProfile = 0xFF100019;
constexpr NDIS_OID kSupportedPhyTypes = 0x0D010326, kActivePhyList = 0x0E010195, kDesiredPhyList = 0x0E010191;
// The payload of a private method's answer starts at byte 20, so a complete profile answer is 20 +
// 304 = 324 bytes.
constexpr size_t kPrivateData = 8 + 12;  // the private method's header and envelope
constexpr ULONG kProfileSize = 304;

// Gives 0 when the word does not lie wholly inside the buffer, so a list whose count is missing
// reads as empty.
uint32_t At32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string Mac(const uint8_t* m) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

// "{a, b}" of the `count` words at `at` (count from the word at `countAt`).
std::string Words(const OidResult& r, size_t countAt, size_t at) {
  if (r.status != NDIS_STATUS_SUCCESS) {
    std::string text = "(";
    text += wlansim::StatusText(r.status);
    return text + ")";
  }
  const uint32_t count = At32(r.buffer, countAt);
  std::string out = "{";
  // Bounded by the count and by the buffer, so a count larger than the answer prints only the
  // words that are there. With words at 12 and a 20-byte buffer, i = 1 ends exactly at 20 and i =
  // 2 stops the loop.
  for (uint32_t i = 0; i < count && at + 4 * (i + 1) <= r.buffer.size(); i++) {
    const uint32_t v = At32(r.buffer, at + 4 * i);
    char text[16];
    // The all-ones word prints as 0xFFFFFFFF instead of a ten-digit decimal. The longest text,
    // separator included, is 12 characters and fits.
    std::snprintf(text, sizeof(text), v == 0xFFFFFFFF ? "%s0x%X" : "%s%u", i ? ", " : "", static_cast<unsigned>(v));
    out += text;
  }
  return out + "}";
}

}  // namespace

void PrintPolicyView(HostAdapter& adapter) {
  const OidResult status = adapter.PrivateMethod(kAssociationStatus, 1, {}, 4, true);
  if (status.status == NDIS_STATUS_SUCCESS) {
    // The status word is as wide as the answer: only the bytes written are read.
    uint32_t word = 0;
    if (status.bytes_written > kPrivateData && status.buffer.size() >= status.bytes_written)
      std::memcpy(&word, status.buffer.data() + kPrivateData, std::min<size_t>(4, status.bytes_written - kPrivateData));
    std::printf("assoc      status word 0x%08X\n", static_cast<unsigned>(word));
  } else {
    std::printf("assoc      status query %s\n", wlansim::StatusText(status.status).c_str());
  }

  const OidResult profile = adapter.PrivateMethod(kCurrentProfile, 1, {}, kProfileSize, true);
  // A short answer takes the else branch too, since the fields below are read up to the last byte
  // of the 304.
  if (profile.status == NDIS_STATUS_SUCCESS && profile.buffer.size() >= kPrivateData + kProfileSize) {
    // Layout used here: SSID at 256 (32 bytes), fixed BSSID at 288, BSSID at 294, mode at 300,
    // channel word at 302.
    const uint8_t* p = profile.buffer.data() + kPrivateData;
    const uint8_t* ssid = p + 256;
    // An SSID of 32 bytes has no terminating zero, hence the bound here and the explicit length in
    // the print.
    size_t length = 0;
    while (length < 32 && ssid[length]) length++;
    uint16_t mode, channel;
    std::memcpy(&mode, p + 300, 2);
    std::memcpy(&channel, p + 302, 2);
    // The channel word holds the number in its low byte and the band in bit 0x100: 0x0124 prints
    // as channel 36 (5 GHz).
    std::printf("profile    ssid \"%.*s\" bssid %s (fixed %s) mode %u channel %u%s\n", static_cast<int>(length),
                reinterpret_cast<const char*>(ssid), Mac(p + 294).c_str(), Mac(p + 288).c_str(),
                static_cast<unsigned>(mode), static_cast<unsigned>(channel & 0xFF),
                (channel & 0x100) ? " (5 GHz)" : "");
  } else {
    std::printf("profile    query %s\n", wlansim::StatusText(profile.status).c_str());
  }

  const OidResult supported = adapter.Query(kSupportedPhyTypes, 64);
  const OidResult active = adapter.Query(kActivePhyList, 64);
  const OidResult desired = adapter.Query(kDesiredPhyList, 64);
  // The two id lists begin with a 4-byte NDIS object header that the supported types list lacks,
  // so their count and entries lie 4 bytes further on.
  std::printf("phy lists  supported types %s, active ids %s, desired ids %s\n", Words(supported, 0, 8).c_str(),
              Words(active, 4, 12).c_str(), Words(desired, 4, 12).c_str());
}

}  // namespace wlansim
