// The management frames of a link, decoded and encoded from the 802.11 layouts.
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace sim::air {
namespace {

// Converts 802.11 management frames between byte vectors and structs. A decoder checks type,
// subtype and minimum size, then reads the 24-byte header, the fixed fields and the elements; a
// failed check gives nullopt instead of a partly filled struct. The encoders start from one shared
// header helper and append fixed fields and elements in the order the decoders expect. The lookup
// helpers work on element lists that are already decoded. No mutable state is kept between calls.
constexpr size_t kMgmtHeader = 24;
// Both masks select bits in place, without shifting. A protected authentication frame with frame
// control 0x40B0 gives type 0 and subtype 0xB0, because the flag byte lies outside both masks.
constexpr uint16_t kFcTypeMask = 0x000C, kFcSubtypeMask = 0x00F0;

// Little-endian: bytes 34 12 read as 0x1234. Callers must have checked that at + 1 lies inside the
// vector.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void Put16At(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

Mac MacAt(const std::vector<uint8_t>& b, size_t at) {
  Mac m{};
  for (size_t i = 0; i < 6; i++) m[i] = b[at + i];
  return m;
}

// Duration is written as 0. The sequence number takes the upper 12 bits of its field and the
// fragment number stays 0, so 0x123 becomes 0x1230, stored as 30 12; higher bits of the argument
// are masked off.
std::vector<uint8_t> Header(uint16_t fc, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence) {
  std::vector<uint8_t> f;
  f.reserve(64);
  Put16At(f, fc);
  Put16At(f, 0);
  for (uint8_t x : a1) f.push_back(x);
  for (uint8_t x : a2) f.push_back(x);
  for (uint8_t x : a3) f.push_back(x);
  Put16At(f, static_cast<uint16_t>((sequence & 0xFFF) << 4));
  return f;
}

// True also guarantees a full 24-byte header, which is why the decoders below dereference
// DecodeMgmtHeader without testing it. The subtype is compared as frame-control bits, not as a
// shifted number.
bool IsMgmt(const std::vector<uint8_t>& frame, uint16_t subtype) {
  if (frame.size() < kMgmtHeader) return false;
  const uint16_t fc = Get16(frame, 0);
  return (fc & kFcTypeMask) == 0 && (fc & kFcSubtypeMask) == subtype;
}

}  // namespace

// Takes all elements or none: a list that ends inside an element gives nullopt. With bytes 00 02
// 61 62 and at 0, it yields id 0 with a two-byte body and stops at 4. Starting exactly at the end
// gives an empty list, so a frame without elements is valid.
std::optional<std::vector<Element>> ParseElements(const std::vector<uint8_t>& bytes, size_t at) {
  std::vector<Element> out;
  while (at < bytes.size()) {
    // A single leftover byte cannot hold both id and length; this must come before bytes[at + 1]
    // is read.
    if (at + 2 > bytes.size()) return std::nullopt;
    const size_t length = bytes[at + 1];
    if (at + 2 + length > bytes.size()) return std::nullopt;
    Element e;
    e.id = bytes[at];
    e.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    out.push_back(std::move(e));
    at += 2 + length;
  }
  return out;
}

// The length field is one byte, so bodies of up to 255 bytes come back unchanged from
// ParseElements.
std::vector<uint8_t> EncodeElements(const std::vector<Element>& elements) {
  std::vector<uint8_t> out;
  for (const Element& e : elements) {
    out.push_back(e.id);
    out.push_back(static_cast<uint8_t>(e.body.size()));
    for (uint8_t b : e.body) out.push_back(b);
  }
  return out;
}

// Returns a copy of the first challenge body. For a protected frame DecodeAuth parses no elements,
// so there is none to find.
std::optional<std::vector<uint8_t>> AuthFrame::Challenge() const {
  for (const Element& e : elements)
    if (e.id == kIeChallenge) return e.body;
  return std::nullopt;
}

// Keeps frame order and duplicates, so the result also shows how the sender arranged its elements.
std::vector<uint8_t> AssocRequest::ElementIds() const {
  std::vector<uint8_t> ids;
  for (const Element& e : elements) ids.push_back(e.id);
  return ids;
}

// The pointer refers into this request's own list and is valid only while that list is neither
// changed nor destroyed.
const Element* AssocRequest::Find(uint8_t id) const {
  for (const Element& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

const Element* AssocRequest::FindVendor(const uint8_t oui[3], uint8_t type) const {
  for (const Element& e : elements)
    if (e.id == kIeVendor && e.body.size() >= 4 && e.body[0] == oui[0] && e.body[1] == oui[1] &&
        e.body[2] == oui[2] && e.body[3] == type)
      return &e;
  return nullptr;
}

// Matches OUI 00-50-F2, type 2, the given subtype and version 1. A match guarantees six body bytes
// and no more, so callers must check the size before reading further.
const Element* FindWmm(const std::vector<Element>& elements, uint8_t subtype) {
  for (const Element& e : elements)
    if (e.id == kIeVendor && e.body.size() >= 6 && e.body[0] == 0x00 && e.body[1] == 0x50 && e.body[2] == 0xF2 &&
        e.body[3] == 0x02 && e.body[4] == subtype && e.body[5] == 0x01)
      return &e;
  return nullptr;
}

ApQosRequest DecodeQosRequest(const AssocRequest& request) {
  ApQosRequest q;
  q.capability = request.capability;
  for (const Element& e : request.elements) {
    if (e.id == kIeQosCapability) {
      q.qosElements++;
      // A later element still raises the count but does not replace a value already held.
      if (!q.qosCapability && !e.body.empty()) q.qosCapability = e.body[0];
    }
    // Counts by OUI and type alone, which is wider than FindWmm: subtype and version do not
    // matter. A request with a QoS capability, a WMM information element and a WMM TSPEC adds
    // three.
    if (e.id == kIeVendor && e.body.size() >= 6 && e.body[0] == 0x00 && e.body[1] == 0x50 && e.body[2] == 0xF2 &&
        e.body[3] == 0x02)
      q.qosElements++;
  }
  // An information element of 7 body bytes: OUI, type, subtype, version, QoS info.
  if (const Element* w = FindWmm(request.elements, kWmmSubtypeInformation); w && w->body.size() >= 7)
    q.wmmInfo = w->body[6];
  q.wmmSa = FindWmm(request.elements, kWmmSubtypeSa) != nullptr;
  return q;
}

// Accepts any management subtype but refuses control and data frames. The sequence control is kept
// raw, with the fragment number in its low four bits.
std::optional<MgmtHeader> DecodeMgmtHeader(const std::vector<uint8_t>& frame) {
  if (frame.size() < kMgmtHeader) return std::nullopt;
  MgmtHeader h;
  h.frameControl = Get16(frame, 0);
  if ((h.frameControl & kFcTypeMask) != 0) return std::nullopt;
  h.duration = Get16(frame, 2);
  h.addr1 = MacAt(frame, 4);
  h.addr2 = MacAt(frame, 10);
  h.addr3 = MacAt(frame, 16);
  h.sequenceControl = Get16(frame, 22);
  return h;
}

std::optional<AuthFrame> DecodeAuth(const std::vector<uint8_t>& frame) {
  if (!IsMgmt(frame, kFcAuthentication)) return std::nullopt;
  AuthFrame a;
  a.header = *DecodeMgmtHeader(frame);
  a.body.assign(frame.begin() + kMgmtHeader, frame.end());
  // The bytes after the header of a protected frame are encrypted, so reading them as algorithm,
  // sequence and status would give nonsense. The caller gets the header and the raw body.
  if (a.header.frameControl & kFcProtected) {
    a.protectedFrame = true;
    return a;
  }
  if (frame.size() < kMgmtHeader + 6) return std::nullopt;
  a.algorithm = Get16(frame, kMgmtHeader);
  a.sequence = Get16(frame, kMgmtHeader + 2);
  a.status = Get16(frame, kMgmtHeader + 4);
  auto elements = ParseElements(frame, kMgmtHeader + 6);
  if (!elements) return std::nullopt;
  a.elements = std::move(*elements);
  return a;
}

std::optional<AssocRequest> DecodeAssocRequest(const std::vector<uint8_t>& frame) {
  const bool reassociation = IsMgmt(frame, kFcReassocRequest);
  if (!reassociation && !IsMgmt(frame, kFcAssocRequest)) return std::nullopt;
  // Capability and listen interval take 4 bytes; a reassociation adds the 6-byte current AP
  // address. Elements therefore start at offset 34 or 28.
  const size_t fixed = reassociation ? 10 : 4;
  if (frame.size() < kMgmtHeader + fixed) return std::nullopt;
  AssocRequest r;
  r.header = *DecodeMgmtHeader(frame);
  r.reassociation = reassociation;
  r.capability = Get16(frame, kMgmtHeader);
  r.listenInterval = Get16(frame, kMgmtHeader + 2);
  if (reassociation) r.currentAp = MacAt(frame, kMgmtHeader + 4);
  auto elements = ParseElements(frame, kMgmtHeader + fixed);
  if (!elements) return std::nullopt;
  r.elements = std::move(*elements);
  return r;
}

std::optional<AssocResponse> DecodeAssocResponse(const std::vector<uint8_t>& frame) {
  const bool reassociation = IsMgmt(frame, kFcReassocResponse);
  if (!reassociation && !IsMgmt(frame, kFcAssocResponse)) return std::nullopt;
  if (frame.size() < kMgmtHeader + 6) return std::nullopt;
  AssocResponse r;
  r.header = *DecodeMgmtHeader(frame);
  r.reassociation = reassociation;
  r.capability = Get16(frame, kMgmtHeader);
  r.status = Get16(frame, kMgmtHeader + 2);
  // The AID is kept as sent, including the two top bits that 802.11 sets: AID 1 normally reads
  // 0xC001.
  r.aid = Get16(frame, kMgmtHeader + 4);
  auto elements = ParseElements(frame, kMgmtHeader + 6);
  if (!elements) return std::nullopt;
  r.elements = std::move(*elements);
  return r;
}

// Deauthentication and disassociation share one layout, so only the subtype tells them apart.
// Bytes after the reason code are ignored.
std::optional<DeauthFrame> DecodeDeauth(const std::vector<uint8_t>& frame) {
  const bool disassociation = IsMgmt(frame, kFcDisassoc);
  if (!disassociation && !IsMgmt(frame, kFcDeauth)) return std::nullopt;
  if (frame.size() < kMgmtHeader + 2) return std::nullopt;
  DeauthFrame d;
  d.header = *DecodeMgmtHeader(frame);
  d.disassociation = disassociation;
  d.reason = Get16(frame, kMgmtHeader);
  return d;
}

// `sequence` is the header's sequence number, while `transaction` is the field that DecodeAuth
// returns as AuthFrame::sequence.
std::vector<uint8_t> EncodeAuth(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence, uint16_t algorithm,
                                uint16_t transaction, uint16_t status, const std::vector<Element>& elements) {
  std::vector<uint8_t> f = Header(kFcAuthentication, a1, a2, a3, sequence);
  Put16At(f, algorithm);
  Put16At(f, transaction);
  Put16At(f, status);
  for (uint8_t b : EncodeElements(elements)) f.push_back(b);
  return f;
}

// Addresses and sequence number come from the arguments; request.header is not used, so a decoded
// request can be sent again under other addresses.
std::vector<uint8_t> EncodeAssocRequest(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                        const AssocRequest& request) {
  std::vector<uint8_t> f =
      Header(request.reassociation ? kFcReassocRequest : kFcAssocRequest, a1, a2, a3, sequence);
  Put16At(f, request.capability);
  Put16At(f, request.listenInterval);
  // The address must precede the elements, because the decoder counts it among the fixed fields of
  // a reassociation.
  if (request.reassociation)
    for (uint8_t b : request.currentAp) f.push_back(b);
  for (uint8_t b : EncodeElements(request.elements)) f.push_back(b);
  return f;
}

std::vector<uint8_t> EncodeAssocResponse(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                         bool reassociation, uint16_t capability, uint16_t status, uint16_t aid,
                                         const std::vector<Element>& elements) {
  std::vector<uint8_t> f = Header(reassociation ? kFcReassocResponse : kFcAssocResponse, a1, a2, a3, sequence);
  Put16At(f, capability);
  Put16At(f, status);
  Put16At(f, aid);
  for (uint8_t b : EncodeElements(elements)) f.push_back(b);
  return f;
}

std::vector<uint8_t> EncodeDeauth(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence, bool disassociation,
                                  uint16_t reason) {
  std::vector<uint8_t> f = Header(disassociation ? kFcDisassoc : kFcDeauth, a1, a2, a3, sequence);
  Put16At(f, reason);
  return f;
}

// Gives nullptr for a code without an entry, such as 0 or 12, so callers must test the result
// before printing it.
const char* ReasonName(uint16_t reason) {
  static const struct {
    uint16_t code;
    const char* name;
  } kNames[] = {
      {1, "unspecified"},
      {2, "previous authentication no longer valid"},
      {3, "station leaving"},
      {4, "inactivity"},
      {5, "AP cannot handle all associated stations"},
      {6, "class 2 frame from an unauthenticated station"},
      {7, "class 3 frame from an unassociated station"},
      {8, "station leaving the BSS"},
      {9, "station not authenticated"},
      {10, "power capability unacceptable"},
      {11, "supported channels unacceptable"},
      {13, "invalid element"},
      {14, "MIC failure"},
      {15, "4-way handshake timeout"},
      {16, "group key handshake timeout"},
      {17, "handshake element differs"},
      {18, "invalid group cipher"},
      {19, "invalid pairwise cipher"},
      {20, "invalid AKMP"},
      {21, "unsupported RSN version"},
      {22, "invalid RSN capabilities"},
      {23, "802.1X authentication failed"},
      {24, "cipher suite rejected"},
      {32, "unspecified QoS reason"},
      {33, "QoS AP lacks bandwidth"},
      {34, "too many frames unacknowledged"},
      {35, "transmitting outside TXOP limits"},
      {36, "peer leaving or resetting"},
      {37, "peer does not want the mechanism"},
      {38, "peer requires set-up"},
      {39, "timeout"},
      {45, "cipher suite not supported"},
  };
  for (const auto& n : kNames)
    if (n.code == reason) return n.name;
  return nullptr;
}

}  // namespace sim::air
