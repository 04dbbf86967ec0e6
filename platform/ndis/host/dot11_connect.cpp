/*
 * Builds the payloads for a connect, decodes the status indications that report its progress, and
 * drives an adapter through the whole sequence. RunOsConnect sets the desired network, scans,
 * waits for a new scan confirm, reads the BSS list and then requests the connect, stopping at the
 * first step that fails. The connect's outcome arrives separately as an indication, so the result
 * carries connectMark, the log position from which WaitForConnectionCompletion can search.
 * Indication decoders check the fixed part first and then follow offsets counted from the start of
 * the buffer.
 */
#include "platform/ndis/host/dot11_connect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/ndis/ndis_names.h"
#include "platform/sched/sched.h"

namespace platform::ndis::host::dot11 {
namespace {

constexpr uint8_t kObjectTypeDefault = 0x80;
constexpr size_t kListHead = 12;  // object header, uNumOfEntries, uTotalNumOfEntries
// A 32-bit length followed by room for 32 SSID bytes.
constexpr size_t kSsidRecord = 36;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutHeader(std::vector<uint8_t>& b, uint16_t size) {
  b[0] = kObjectTypeDefault;
  b[1] = 1;
  Put16(b, 2, size);
}
// The caller must provide 36 zeroed bytes at `at`: a name longer than 32 bytes is cut, and the
// unused tail of a shorter one is not written here.
void PutSsid(std::vector<uint8_t>& b, size_t at, const std::string& ssid) {
  const size_t n = std::min<size_t>(ssid.size(), 32);
  Put32(b, at, static_cast<uint32_t>(n));
  std::memcpy(b.data() + at + 4, ssid.data(), n);
}
// Builds a zeroed list with its head filled in, leaving the entries to the caller. `object_size`
// is the size declared in the header and does not grow with the count, while `minimum` sets the
// smallest buffer. Three 4-byte ids give 24 bytes with a declared size of 16; no ids still give 16
// bytes.
std::vector<uint8_t> List(uint16_t object_size, size_t entry_size, size_t count, size_t minimum) {
  std::vector<uint8_t> b(std::max(kListHead + entry_size * count, minimum), 0);
  PutHeader(b, object_size);
  Put32(b, 4, static_cast<uint32_t>(count));
  Put32(b, 8, static_cast<uint32_t>(count));
  return b;
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

// Callers that do not want the text may pass a null `error`.
bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// The fixed part and its object header {0x80, 1, size}.
bool Fixed(const std::vector<uint8_t>& b, uint16_t size, ObjectHeader* header, std::string* error) {
  // A longer buffer is accepted because variable parts may follow the fixed ones. This must run
  // before any other read, since the decoders index the fixed part without further checks.
  if (b.size() < size) return Fail(error, "shorter than its " + std::to_string(size) + " fixed bytes");
  header->type = b[0];
  header->revision = b[1];
  header->size = U16(&b[2]);
  if (header->type != kObjectTypeDefault || header->revision != 1 || header->size != size)
    return Fail(error, "object header");
  return true;
}

MacAddress Mac(const uint8_t* p) {
  MacAddress m;
  std::memcpy(m.data(), p, 6);
  return m;
}

// A DOT11_SSID at `p`: its length must be at most 32.
bool Ssid(const uint8_t* p, std::vector<uint8_t>* out, std::string* error) {
  // The caller guarantees 36 readable bytes at `p`; with the limit of 32, the copy then stays
  // inside them.
  const uint32_t n = U32(p);
  if (n > 32) return Fail(error, "SSID length above 32");
  out->assign(p + 4, p + 4 + n);
  return true;
}

// The part {offset, size} at `at`, which must lie inside the buffer.
bool Part(const std::vector<uint8_t>& b, size_t at, CompletionPart* part, const char* name, std::string* error) {
  part->offset = U32(&b[at]);
  part->size = U32(&b[at + 4]);
  // An empty part is valid whatever its offset says, and its bytes stay empty.
  if (part->size == 0) return true;
  // The offset is tested first so that the subtraction cannot wrap. In a 140-byte indication,
  // offset 100 with size 50 fails because only 40 bytes remain.
  if (part->offset > b.size() || part->size > b.size() - part->offset)
    return Fail(error, std::string(name) + " past the indication");
  part->bytes.assign(b.begin() + part->offset, b.begin() + part->offset + part->size);
  return true;
}

std::string MacText(const MacAddress& m) {
  char t[18];
  std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}
std::string SsidText(const std::vector<uint8_t>& s) {
  std::string out;
  // Non-printable bytes become dots, so an arbitrary SSID cannot break the one-line text.
  for (uint8_t c : s) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  return out;
}

}  // namespace

void SetOpenNetworkRegistry(ConfigStore& registry) {
  registry.SetInt("DesiredAuthenticationMode", 0);
  registry.SetInt("DesiredCipher", 1);
}

// ---- Encoders -------------------------------------------------------------------------------

std::vector<uint8_t> EncodeDesiredSsidList(const std::vector<std::string>& ssids) {
  // The declared size is 48, the head and one record, whatever the count. Two SSIDs make a buffer
  // of 84 bytes that still declares 48.
  std::vector<uint8_t> b = List(kListHead + kSsidRecord, kSsidRecord, ssids.size(), kListHead + kSsidRecord);
  for (size_t i = 0; i < ssids.size(); i++) PutSsid(b, kListHead + i * kSsidRecord, ssids[i]);
  return b;
}

std::vector<uint8_t> EncodeDesiredBssType(uint32_t type) {
  std::vector<uint8_t> b(4);
  Put32(b, 0, type);
  return b;
}

std::vector<uint8_t> EncodeAuthAlgorithmList(const std::vector<uint32_t>& algorithms) {
  // The declared size comes to 16, the same value DecodeAlgorithmList demands when it reads such a
  // list.
  std::vector<uint8_t> b = List(kListHead + 4, 4, algorithms.size(), kListHead + 4);
  for (size_t i = 0; i < algorithms.size(); i++) Put32(b, kListHead + 4 * i, algorithms[i]);
  return b;
}

std::vector<uint8_t> EncodeCipherAlgorithmList(const std::vector<uint32_t>& algorithms) {
  return EncodeAuthAlgorithmList(algorithms);  // the same layout
}

std::vector<uint8_t> EncodeMacAddressList(const std::vector<MacAddress>& addresses) {
  // The declared 20 is the head and one 6-byte address rounded up to a multiple of four. The
  // buffer is not rounded: two addresses take 24 bytes.
  std::vector<uint8_t> b = List(20, 6, addresses.size(), kListHead);
  for (size_t i = 0; i < addresses.size(); i++) std::memcpy(b.data() + kListHead + 6 * i, addresses[i].data(), 6);
  return b;
}

// The request is 124 bytes: 56 fixed, then a tail with one SSID record and one PHY entry. Offsets
// stored in the fixed part count from the start of that tail, not from the start of the buffer.
std::vector<uint8_t> EncodeScanRequest(const std::string& ssid, uint32_t bss_type) {
  constexpr size_t kFixed = 56, kPhy = 32;
  std::vector<uint8_t> b(kFixed + kSsidRecord + kPhy, 0);
  Put32(b, 0, bss_type);
  std::memset(b.data() + 4, 0xFF, 6);  // any BSSID
  Put32(b, 12, 3);                     // dot11_scan_type_auto
  Put32(b, 20, 0);                     // the SSID at offset 0 of the tail
  Put32(b, 24, 1);
  PutSsid(b, kFixed, ssid);
  // Tail offset 36, which is byte 92 of the buffer.
  Put32(b, 40, kSsidRecord);           // the PHY entry after it: type any, no parameters
  Put32(b, 44, 1);
  // Offset 68 is the end of the tail; the size after it stays zero, so nothing is read there.
  Put32(b, 48, kSsidRecord + kPhy);    // IEs: none
  return b;
}

// ---- Decoders -------------------------------------------------------------------------------

bool DecodeConnectionStart(const std::vector<uint8_t>& b, ConnectionStart* out, std::string* error) {
  *out = {};
  // The SSID record at 16 ends exactly at 52, so this check also covers the read made by Ssid.
  if (!Fixed(b, 52, &out->header, error)) return false;
  out->bssType = U32(&b[4]);
  out->adhocBssid = Mac(&b[8]);
  return Ssid(&b[16], &out->adhocSsid, error);
}

bool DecodeAssociationStart(const std::vector<uint8_t>& b, AssociationStart* out, std::string* error) {
  *out = {};
  if (!Fixed(b, 56, &out->header, error)) return false;
  out->mac = Mac(&b[4]);
  if (!Ssid(&b[12], &out->ssid, error)) return false;
  out->ihvOffset = U32(&b[48]);
  out->ihvSize = U32(&b[52]);
  // Only the range is checked and kept; the IHV bytes are not copied, so a reader needs the
  // original buffer. A size of zero skips the check.
  if (out->ihvSize && (out->ihvOffset > b.size() || out->ihvSize > b.size() - out->ihvOffset))
    return Fail(error, "IHV data past the indication");
  return true;
}

// Each variable part is an {offset, size} pair in the fixed 88 bytes, the last of them at 80 to
// 87. Part copies the bytes out, so the result does not depend on `b` afterwards. On failure the
// fields read so far stay in `out`.
bool DecodeAssociationCompletion(const std::vector<uint8_t>& b, AssociationCompletion* out, std::string* error) {
  *out = {};
  if (!Fixed(b, 88, &out->header, error)) return false;
  out->mac = Mac(&b[4]);
  out->status = U32(&b[12]);
  out->reassocRequest = b[16];
  out->reassocResponse = b[17];
  if (!Part(b, 20, &out->request, "request", error) || !Part(b, 28, &out->response, "response", error) ||
      !Part(b, 36, &out->beacon, "beacon", error) || !Part(b, 44, &out->ihv, "IHV data", error))
    return false;
  out->authAlgorithm = U32(&b[52]);
  out->unicastCipher = U32(&b[56]);
  out->multicastCipher = U32(&b[60]);
  if (!Part(b, 64, &out->phyList, "active PHY list", error)) return false;
  // Ids are 4 bytes each, so a remainder would make the last read below run past the copied bytes.
  // Eight bytes give two ids.
  if (out->phyList.size % 4) return Fail(error, "active PHY list not whole ids");
  for (size_t i = 0; i < out->phyList.size; i += 4) out->phyIds.push_back(U32(&out->phyList.bytes[i]));
  out->fourAddressSupported = b[72];
  out->portAuthorized = b[73];
  out->activeQosProtocol = b[74];
  out->dsInfo = U32(&b[76]);
  return Part(b, 80, &out->encapTable, "encapsulation table", error);
}

bool DecodeConnectionCompletion(const std::vector<uint8_t>& b, ConnectionCompletion* out, std::string* error) {
  *out = {};
  if (!Fixed(b, 8, &out->header, error)) return false;
  out->status = U32(&b[4]);
  return true;
}

bool DecodeRoamingStart(const std::vector<uint8_t>& b, RoamingStart* out, std::string* error) {
  *out = {};
  if (!Fixed(b, 52, &out->header, error)) return false;
  out->adhocBssid = Mac(&b[4]);
  if (!Ssid(&b[12], &out->adhocSsid, error)) return false;
  out->reason = U32(&b[48]);
  return true;
}

bool DecodeRoamingCompletion(const std::vector<uint8_t>& b, RoamingCompletion* out, std::string* error) {
  *out = {};
  if (!Fixed(b, 8, &out->header, error)) return false;
  out->status = U32(&b[4]);
  return true;
}

bool DecodeDisassociation(const std::vector<uint8_t>& b, Disassociation* out, std::string* error) {
  *out = {};
  if (!Fixed(b, 24, &out->header, error)) return false;
  out->mac = Mac(&b[4]);
  out->reason = U32(&b[12]);
  out->ihvOffset = U32(&b[16]);
  out->ihvSize = U32(&b[20]);
  if (out->ihvSize && (out->ihvOffset > b.size() || out->ihvSize > b.size() - out->ihvOffset))
    return Fail(error, "IHV data past the indication");
  return true;
}

bool DecodeLinkState(const std::vector<uint8_t>& b, LinkState* out, std::string* error) {
  *out = {};
  if (!Fixed(b, 40, &out->header, error)) return false;
  out->mediaConnectState = U32(&b[4]);
  out->mediaDuplexState = U32(&b[8]);
  // Bytes 12 to 15 are skipped, which puts the 64-bit speeds at multiples of eight.
  out->xmitLinkSpeed = U64(&b[16]);
  out->rcvLinkSpeed = U64(&b[24]);
  out->pauseFunctions = U32(&b[32]);
  out->autoNegotiationFlags = U32(&b[36]);
  return true;
}

bool DecodeAlgorithmList(const std::vector<uint8_t>& b, size_t length, AlgorithmList* out, std::string* error) {
  *out = {};
  // `error` must not be null here or in DecodeCapability, because both write to it directly and
  // not through Fail.
  if (length > b.size() || length < 12) {
    *error = "algorithm list: " + std::to_string(length) + " bytes, under its 12-byte head";
    return false;
  }
  out->header = {b[0], b[1], U16(&b[2])};
  if (out->header.type != 0x80 || out->header.revision != 1 || out->header.size != 16) {
    *error = "algorithm list: header is not {0x80, 1, 16}";
    return false;
  }
  out->numberOfEntries = U32(&b[4]);
  out->totalNumberOfEntries = U32(&b[8]);
  // Dividing the room left avoids multiplying an untested count, which could overflow. With 20
  // bytes written, at most (20 - 12) / 4 = 2 entries fit. The total count is stored but not
  // compared.
  if (out->numberOfEntries > (length - 12) / 4) {
    *error = "algorithm list: " + std::to_string(out->numberOfEntries) + " entries past its " +
             std::to_string(length) + " bytes";
    return false;
  }
  for (uint32_t i = 0; i < out->numberOfEntries; i++) out->ids.push_back(U32(&b[12 + 4 * i]));
  return true;
}

bool DecodeCapability(const std::vector<uint8_t>& b, size_t length, Capability* out, std::string* error) {
  *out = {};
  if (length > b.size() || length < 16) {
    *error = "capability: under its 16-byte head";
    return false;
  }
  out->length = U32(&b[0]);
  out->version = U32(&b[4]);
  out->pmkids = U32(&b[8]);
  const uint32_t pairs = U32(&b[12]);
  // The same division for 8-byte pairs: 32 bytes leave room for two.
  if (pairs > (length - 16) / 8) {
    *error = "capability: " + std::to_string(pairs) + " pairs past its " + std::to_string(length) + " bytes";
    return false;
  }
  // Pair i has its first value at 16 + 8i and its second 4 bytes later.
  for (uint32_t i = 0; i < pairs; i++) out->pairs.emplace_back(U32(&b[16 + 8 * i]), U32(&b[20 + 8 * i]));
  return true;
}

// The codes listed here must match the cases in ShortName and Describe. One added only here would
// come out of Describe as undecodable with no reason given.
bool IsConnectionIndication(const StatusRecord& s) {
  // A private record is refused whatever its general code holds.
  if (s.private_code) return false;
  switch (static_cast<uint32_t>(s.code)) {
    case 0x40030002:  // association start
    case 0x40030003:  // association completion
    case 0x40030004:  // connection start
    case 0x40030005:  // connection completion
    case 0x40030006:  // roaming start
    case 0x40030007:  // roaming completion
    case 0x40030008:  // disassociation
    case 0x40010017:  // link state
      return true;
    default:
      return false;
  }
}

// Returns copies in log order. A `from` at or past the end gives an empty list.
std::vector<StatusRecord> ConnectionIndications(const std::vector<StatusRecord>& log, size_t from) {
  std::vector<StatusRecord> out;
  for (size_t i = from; i < log.size(); i++)
    if (IsConnectionIndication(log[i])) out.push_back(log[i]);
  return out;
}

std::string ShortName(NDIS_STATUS code) {
  switch (static_cast<uint32_t>(code)) {
    case 0x40030002: return "association start";
    case 0x40030003: return "association completion";
    case 0x40030004: return "connection start";
    case 0x40030005: return "connection completion";
    case 0x40030006: return "roaming start";
    case 0x40030007: return "roaming completion";
    case 0x40030008: return "disassociation";
    case 0x40010017: return "link state";
    default: return StatusName(code);
  }
}

// An association status by its name (the peer ranges with their 802.11 code), else its number.
std::string AssocStatusText(ULONG status) {
  char t[96];
  const char* name = Dot11AssocStatusName(status);
  // A status without a name is printed in hex. For the peer range, the low bits selected by the
  // mask carry the 802.11 code and are printed beside the name.
  if (!name)
    std::snprintf(t, sizeof t, "0x%X", status);
  else if (status >= DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED && status < DOT11_ASSOC_STATUS_IHV_START)
    std::snprintf(t, sizeof t, "%s, 802.11 code %u", name, status & DOT11_ASSOC_STATUS_REASON_CODE_MASK);
  else
    std::snprintf(t, sizeof t, "%s", name);
  return t;
}

// Records that are not connection indications use their own text. For the others, each case
// returns its line when the decode succeeds; a failed decode breaks out of the switch to the last
// return, which reports `error`.
std::string Describe(const StatusRecord& s) {
  std::string error;
  char t[256];
  const std::string name = ShortName(s.code);
  if (!IsConnectionIndication(s)) return s.Text();
  switch (static_cast<uint32_t>(s.code)) {
    case 0x40030002: {
      AssociationStart a;
      if (!DecodeAssociationStart(s.buffer, &a, &error)) break;
      std::snprintf(t, sizeof t, "%s %s \"%s\"", name.c_str(), MacText(a.mac).c_str(), SsidText(a.ssid).c_str());
      return t;
    }
    case 0x40030003: {
      AssociationCompletion a;
      if (!DecodeAssociationCompletion(s.buffer, &a, &error)) break;
      std::snprintf(t, sizeof t, "%s %s, status %s, request %u bytes, response %u bytes, beacon %u bytes, %zu PHY ids",
                    name.c_str(), MacText(a.mac).c_str(), AssocStatusText(a.status).c_str(), a.request.size, a.response.size, a.beacon.size,
                    a.phyIds.size());
      return t;
    }
    case 0x40030004: {
      ConnectionStart c;
      if (!DecodeConnectionStart(s.buffer, &c, &error)) break;
      std::snprintf(t, sizeof t, "%s, BSS type %u", name.c_str(), c.bssType);
      return t;
    }
    case 0x40030005:
    case 0x40030007: {
      // Both completion codes share one 8-byte layout, header and then status, so one decoder
      // serves connection and roaming.
      ConnectionCompletion c;
      if (!DecodeConnectionCompletion(s.buffer, &c, &error)) break;
      std::snprintf(t, sizeof t, "%s, status %s", name.c_str(), AssocStatusText(c.status).c_str());
      return t;
    }
    case 0x40030006: {
      RoamingStart r;
      if (!DecodeRoamingStart(s.buffer, &r, &error)) break;
      std::snprintf(t, sizeof t, "%s, reason %s", name.c_str(), AssocStatusText(r.reason).c_str());
      return t;
    }
    case 0x40030008: {
      Disassociation d;
      if (!DecodeDisassociation(s.buffer, &d, &error)) break;
      std::snprintf(t, sizeof t, "%s %s, reason %s", name.c_str(), MacText(d.mac).c_str(),
                    AssocStatusText(d.reason).c_str());
      return t;
    }
    case 0x40010017: {
      LinkState l;
      if (!DecodeLinkState(s.buffer, &l, &error)) break;
      std::snprintf(t, sizeof t, "%s %s, %llu bit/s", name.c_str(),
                    l.mediaConnectState == kMediaConnected      ? "connected"
                    : l.mediaConnectState == kMediaDisconnected ? "disconnected"
                                                                : "unknown",
                    static_cast<unsigned long long>(l.xmitLinkSpeed));
      return t;
    }
  }
  // Reached only when the decode for the record's code failed, so a malformed indication still
  // gives a readable line.
  return name + " undecodable: " + error;
}

// ---- The OS's sequence ----------------------------------------------------------------------

uint64_t NowUs() { return static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs; }

namespace {

// An empty `wait` falls back to the adapter's own waiting; a caller can supply another way to let
// time pass.
bool Wait(const WaitFunction& wait, const std::function<bool()>& done, uint64_t timeout_ms) {
  return wait ? wait(done, timeout_ms) : HostAdapter::WaitFor(done, timeout_ms);
}

// Counts over the whole log, so a caller compares two counts to notice a new confirm.
size_t CountConfirms(HostAdapter& adapter) {
  size_t n = 0;
  for (const StatusRecord& s : adapter.status_log())
    if (s.code == NDIS_STATUS_DOT11_SCAN_CONFIRM) n++;
  return n;
}

}  // namespace

OsConnectResult RunOsConnect(HostAdapter& adapter, const OsConnectOptions& options) {
  OsConnectResult result;
  // Records an outcome before anyone judges it, so a failed step also appears in `steps` and
  // reaches onStep.
  auto step = [&](const std::string& what, NDIS_OID oid, const OidResult& r) {
    OsStep s{what, oid, r, NowUs()};
    result.steps.push_back(s);
    if (options.onStep) options.onStep(s);
    return r.status;
  };
  // Returns a copy of the result, including the steps recorded so far, so it must be called after
  // the failing step was recorded.
  auto fail = [&](const std::string& what, NDIS_STATUS status) {
    result.failedStep = what;
    result.status = status;
    return result;
  };
  // An optional setting that the driver does not support counts as done, though its step still
  // shows the real status. Any other failure stops the sequence.
  auto set = [&](const std::string& what, NDIS_OID oid, const std::vector<uint8_t>& data, bool optional) {
    const NDIS_STATUS st = step(what, oid, adapter.Set(oid, data));
    return st == NDIS_STATUS_SUCCESS || (optional && st == NDIS_STATUS_NOT_SUPPORTED);
  };

  // The desired network.
  if (!set("desired ssid list", kOidDesiredSsidList, EncodeDesiredSsidList({options.ssid}), false))
    return fail("desired ssid list", result.steps.back().result.status);
  if (!set("desired bss type", kOidDesiredBssType, EncodeDesiredBssType(options.bssType), false))
    return fail("desired bss type", result.steps.back().result.status);
  // Only the authentication and cipher settings are optional; a refusal of the SSID, BSS type or
  // BSSID settings ends the connect.
  if (!set("enabled authentication", kOidEnabledAuthenticationAlgorithm, EncodeAuthAlgorithmList({options.authAlgorithm}),
           true))
    return fail("enabled authentication", result.steps.back().result.status);
  if (!set("enabled unicast cipher", kOidEnabledUnicastCipherAlgorithm, EncodeCipherAlgorithmList({options.unicastCipher}),
           true))
    return fail("enabled unicast cipher", result.steps.back().result.status);
  if (!set("enabled multicast cipher", kOidEnabledMulticastCipherAlgorithm,
           EncodeCipherAlgorithmList({options.multicastCipher}), true))
    return fail("enabled multicast cipher", result.steps.back().result.status);
  // With no BSSID given, the broadcast address stands for any.
  const std::vector<MacAddress> bssids =
      options.bssids.empty() ? std::vector<MacAddress>{MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}} : options.bssids;
  if (!set("desired bssid list", kOidDesiredBssidList, EncodeMacAddressList(bssids), false))
    return fail("desired bssid list", result.steps.back().result.status);
  // An empty exclusion list is not sent at all, so no step is recorded for it.
  if (!options.excluded.empty() &&
      !set("excluded mac address list", kOidExcludedMacAddressList, EncodeMacAddressList(options.excluded), false))
    return fail("excluded mac address list", result.steps.back().result.status);

  // The scan: a refused request (a scan of the driver's own holding the radio) is asked
  // again 100 ms later.
  const size_t confirms = CountConfirms(adapter);
  OidResult scan = adapter.Set(kOidScanRequest, EncodeScanRequest(options.ssid, options.bssType));
  // Any failing status is retried, up to scanRetries times after the first request; with 3 that
  // makes at most four requests. Only the last answer is recorded as the step.
  for (unsigned again = 0; again < options.scanRetries && scan.status != NDIS_STATUS_SUCCESS; again++) {
    // The condition is never true, so this serves purely as a pause.
    Wait(options.wait, [] { return false; }, 100);
    scan = adapter.Set(kOidScanRequest, EncodeScanRequest(options.ssid, options.bssType));
  }
  if (step("scan", kOidScanRequest, scan) != NDIS_STATUS_SUCCESS) return fail("scan", scan.status);
  OidResult confirm;
  const bool confirmed = Wait(options.wait, [&] { return CountConfirms(adapter) > confirms; }, options.scanTimeoutMs);
  confirm.status = confirmed ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  if (confirmed) {
    // Finds the first confirm after the baseline. With two confirms logged earlier, `confirms` is
    // 2 and the third one matches. The counter advances only on confirms because the code is
    // tested first.
    size_t n = 0;
    for (const StatusRecord& s : adapter.status_log())
      if (s.code == NDIS_STATUS_DOT11_SCAN_CONFIRM && n++ == confirms) {
        uint32_t status = 0;
        // The confirm's first four bytes are the scan's status. A shorter buffer leaves it at 0,
        // which is NDIS_STATUS_SUCCESS.
        if (s.buffer.size() >= 4) std::memcpy(&status, s.buffer.data(), 4);
        confirm.status = static_cast<NDIS_STATUS>(status);
        confirm.buffer = s.buffer;
      }
  }
  // No request belongs to this step, so its OID is 0. A timeout appears here as
  // NDIS_STATUS_FAILURE.
  if (step("scan confirm", 0, confirm) != NDIS_STATUS_SUCCESS) return fail("scan confirm", confirm.status);

  // The list.
  const OidResult list = adapter.Method(kOidEnumBssList, {}, 64 * 1024);
  if (step("bss list", kOidEnumBssList, list) != NDIS_STATUS_SUCCESS) return fail("bss list", list.status);
  std::string error;
  // bytes_written, not the buffer's size, tells the decoder where the answer ends.
  if (!DecodeNativeBssList(list.buffer, list.bytes_written, &result.bssList, &error))
    return fail("bss list: " + error, NDIS_STATUS_INVALID_DATA);

  // The connect request.
  if (!options.connect) {
    // Without a connect request the run ends as a success after the list, and connectMark keeps
    // its initial value.
    result.status = NDIS_STATUS_SUCCESS;
    return result;
  }
  // The mark is taken before the request, so a completion indicated before Set returns still lies
  // after it.
  result.connectMark = adapter.status_log().size();
  result.connectStartUs = NowUs();
  // This status says only whether the driver accepted the request; whether the association
  // succeeded comes with the completion indication.
  result.status = step("connect", kOidConnectRequest, adapter.Set(kOidConnectRequest, {}));
  if (result.status != NDIS_STATUS_SUCCESS) result.failedStep = "connect";
  return result;
}

// Looks for the first connection completion at or after `from` in the log. An unset result means
// either that none came in time or that the one found could not be decoded.
std::optional<ConnectionCompletion> WaitForConnectionCompletion(HostAdapter& adapter, size_t from, uint64_t timeout_ms,
                                                                const WaitFunction& wait) {
  std::optional<ConnectionCompletion> out;
  // Each poll searches again from `from`, so a completion already logged is found at once. A log
  // shorter than `from` simply yields nothing yet.
  auto find = [&] {
    const auto log = adapter.status_log();
    for (size_t i = from; i < log.size(); i++) {
      if (log[i].private_code || log[i].code != NDIS_STATUS_DOT11_CONNECTION_COMPLETION) continue;
      ConnectionCompletion c;
      // A malformed completion also ends the wait, leaving `out` unset. The null error is fine
      // because this decoder reports only through Fail.
      if (DecodeConnectionCompletion(log[i].buffer, &c, nullptr)) out = c;
      return true;
    }
    return false;
  };
  if (!Wait(wait, find, timeout_ms)) return std::nullopt;
  return out;
}

// Returns the request's own result and does not wait for a disassociation indication.
OidResult Disconnect(HostAdapter& adapter) { return adapter.Set(kOidDisconnectRequest, {}); }

}  // namespace platform::ndis::host::dot11
