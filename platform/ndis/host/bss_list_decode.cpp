/*
 * Decodes two little-endian BSS list layouts into structs and prints the native one as text. Both
 * list decoders walk the records with each record's own length, check that length against the
 * bytes left before reading, and pass the element bytes to DecodeElements. A decode stops at the
 * first record that does not fit and returns false, and entries finished before that point stay in
 * the output.
 */
#include "platform/ndis/host/bss_list_decode.h"

#include <cstdio>
#include <cstring>

namespace platform::ndis::host {
namespace {

// A 4-byte object header, then two 32-bit byte counts; the entries start right after.
constexpr size_t kByteArrayHeader = 12;
constexpr size_t kNativeEntryHeader = 64;
constexpr size_t kLegacyListHeader = 4;
constexpr size_t kLegacyEntryHeader = 116;
constexpr size_t kFixedFields = 12;  // time stamp, beacon interval, capability

// Values are built byte by byte, so the source may be unaligned and the host's byte order does not
// matter.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

}  // namespace

bool DecodeElements(const uint8_t* bytes, size_t length, std::vector<InformationElement>* out) {
  out->clear();
  size_t at = 0;
  while (at < length) {
    // The first test makes sure the length byte exists before the second reads it. With 00 03 41
    // 42, two bytes are left after the element head but three are claimed, so the decode fails.
    if (length - at < 2 || length - at - 2 < bytes[at + 1]) return false;
    InformationElement e;
    e.id = bytes[at];
    e.body.assign(bytes + at + 2, bytes + at + 2 + bytes[at + 1]);
    out->push_back(std::move(e));
    at += 2 + static_cast<size_t>(bytes[at + 1]);
  }
  return true;
}

bool DecodeNativeBssList(const std::vector<uint8_t>& answer, size_t length, NativeBssList* out, std::string* error) {
  *out = {};
  // The buffer may be larger than the answer, so from here on `length` is the bound, not the
  // vector's size.
  if (length > answer.size()) return Fail(error, "written length past the buffer");
  if (length < kByteArrayHeader) return Fail(error, "no byte-array header");
  const uint8_t* a = answer.data();
  if (a[0] != 0x80 || a[1] != 1 || U16(a + 2) != 16) return Fail(error, "byte-array object header");
  out->bytes = U32(a + 4);
  out->totalBytes = U32(a + 8);
  if (out->bytes > length - kByteArrayHeader) return Fail(error, "uNumOfBytes past the written bytes");
  const uint8_t* p = a + kByteArrayHeader;
  // Only the declared bytes are walked; written bytes after them are ignored. Zero gives an empty
  // list and success.
  size_t left = out->bytes;
  while (left) {
    if (left < kNativeEntryHeader) return Fail(error, "short entry header");
    NativeBssEntry e;
    e.phyId = U32(p);
    e.centerFrequency = U32(p + 4);
    std::memcpy(e.bssid, p + 16, 6);
    e.bssType = U32(p + 24);
    // The raw bits are signed: 0xFFFFFFC4 becomes -60.
    e.rssi = static_cast<int32_t>(U32(p + 28));
    e.linkQuality = U32(p + 32);
    e.inRegDomain = p[36];
    e.beaconPeriod = U16(p + 38);
    e.timestamp = U64(p + 40);
    e.hostTimestamp = U64(p + 48);
    e.capability = U16(p + 56);
    const uint32_t buffer = U32(p + 60);
    // Subtracting from `left`, already known to hold a header, cannot wrap, whereas adding the
    // header size to a huge `buffer` could.
    if (buffer > left - kNativeEntryHeader) return Fail(error, "entry buffer past the list");
    e.buffer.assign(p + kNativeEntryHeader, p + kNativeEntryHeader + buffer);
    if (!DecodeElements(e.buffer.data(), e.buffer.size(), &e.elements)) return Fail(error, "entry elements");
    out->entries.push_back(std::move(e));
    // Entries follow each other without padding: one with 20 element bytes advances 84.
    p += kNativeEntryHeader + buffer;
    left -= kNativeEntryHeader + buffer;
  }
  return true;
}

bool DecodeLegacyBssList(const std::vector<uint8_t>& answer, size_t length, std::vector<LegacyBssEntry>* out,
                         std::string* error) {
  out->clear();
  if (length > answer.size()) return Fail(error, "written length past the buffer");
  if (length < kLegacyListHeader) return Fail(error, "no list header");
  const uint8_t* p = answer.data();
  const uint32_t items = U32(p);
  size_t at = kLegacyListHeader;
  for (uint32_t i = 0; i < items; i++) {
    if (length - at < kLegacyEntryHeader) return Fail(error, "short record header");
    const uint8_t* r = p + at;
    const uint32_t recordLength = U32(r);
    // The lower bound keeps the fixed-offset reads below inside the record and makes every step
    // move forward; the upper bound keeps `length - at` from wrapping on the next round.
    if (recordLength < kLegacyEntryHeader || recordLength > length - at) return Fail(error, "record length");
    LegacyBssEntry e;
    std::memcpy(e.mac, r + 4, 6);
    const uint32_t ssidLength = U32(r + 12);
    // The SSID field spans bytes 16 to 47, so a longer value would run into the privacy field at
    // 48.
    if (ssidLength > 32) return Fail(error, "SSID length");
    e.ssid.assign(r + 16, r + 16 + ssidLength);
    e.privacy = U32(r + 48);
    e.rssi = static_cast<int32_t>(U32(r + 52));
    e.networkType = U32(r + 56);
    if (U32(r + 60) != 32) return Fail(error, "configuration length");
    e.beaconPeriod = U32(r + 64);
    e.atimWindow = U32(r + 68);
    e.dsConfig = U32(r + 72);
    e.infrastructureMode = U32(r + 92);
    // At most 16 rates, bytes 96 to 111; a full array has no closing zero.
    for (size_t k = 0; k < 16 && r[96 + k]; k++) e.rates.push_back(r[96 + k]);
    const uint32_t ieLength = U32(r + 112);
    if (ieLength > recordLength - kLegacyEntryHeader) return Fail(error, "IELength past the record");
    e.ies.assign(r + kLegacyEntryHeader, r + kLegacyEntryHeader + ieLength);
    // Without this the subtraction below would wrap. Exactly 12 bytes is valid and gives no
    // elements.
    if (ieLength < kFixedFields) return Fail(error, "no fixed fields");
    if (!DecodeElements(e.ies.data() + kFixedFields, ieLength - kFixedFields, &e.elements))
      return Fail(error, "record elements");
    out->push_back(std::move(e));
    // The step is the record's own length, so padding after its elements is skipped.
    at += recordLength;
  }
  return true;
}

std::string FormatBssList(const NativeBssList& list) {
  std::string text;
  char line[160];
  for (const NativeBssEntry& e : list.entries) {
    std::string ssid = "(none)";
    for (const InformationElement& ie : e.elements)
      if (ie.id == 0) {
        ssid = "\"";
        // Bytes outside printable ASCII become dots, which keeps each entry on one line. An empty
        // SSID element prints as "" and a missing one as (none).
        for (uint8_t c : ie.body) ssid += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        ssid += "\"";
        break;
      }
    std::snprintf(line, sizeof(line), "%02x:%02x:%02x:%02x:%02x:%02x %s %u MHz beacon %u cap 0x%04x ssid %s ids",
                  e.bssid[0], e.bssid[1], e.bssid[2], e.bssid[3], e.bssid[4], e.bssid[5],
                  e.bssType == 2 ? "ibss" : "infra", e.centerFrequency, e.beaconPeriod, e.capability, ssid.c_str());
    text += line;
    for (const InformationElement& ie : e.elements) {
      std::snprintf(line, sizeof(line), " %u", ie.id);
      text += line;
    }
    text += '\n';
  }
  return text;
}

}  // namespace platform::ndis::host
