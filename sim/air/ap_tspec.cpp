// Traffic-stream codecs of the simulated peers: ADDTS, DELTS and Schedule bodies in the
// 802.11e, WMM and WMM-SA dialects, the metrics element and the station's IAPP report.
#include "sim/air/ap_tspec.h"

#include <algorithm>

namespace sim::air {
namespace {

// Turns traffic-stream action bodies into structs and back, in three dialects. A decoder checks
// the category and action bytes, has Walk split the rest into elements, and has Collect sort those
// by kind, with the WMM header stripped so that the same body parsers serve both element forms.
// Encoders go the other way: a struct's Body() gives the bytes, and AppendElement or AppendWmm
// wraps them. Some layouts, such as the 802.11e DELTS and the IAPP report, are read at fixed
// offsets instead. No state is kept between calls.
constexpr uint8_t kWmmOui[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kCcxOui[3] = {0x00, 0x40, 0x96};
constexpr uint8_t kWmmOuiType = 2, kWmmVersion = 1;
constexpr size_t kWmmHeader = 6;  // OUI, type, subtype, version
constexpr uint8_t kElementVendor = 221;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }
// The top byte is widened to uint32_t before its shift: as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | uint32_t{p[3]} << 24; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Append16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
void Append24(std::vector<uint8_t>& out, uint32_t v) {
  out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)});
}

// Writes id, length, body. The length field is one byte, so `length` must not exceed 255.
void AppendElement(std::vector<uint8_t>& out, uint8_t id, const uint8_t* body, size_t length) {
  out.push_back(id);
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), body, body + length);
}
// The length byte counts the six header bytes too: a 55-byte TSPEC body goes out with length 61.
// That leaves at most 249 bytes for `length`.
void AppendWmm(std::vector<uint8_t>& out, uint8_t subtype, const uint8_t* body, size_t length) {
  out.push_back(kElementVendor);
  out.push_back(static_cast<uint8_t>(kWmmHeader + length));
  out.insert(out.end(), kWmmOui, kWmmOui + 3);
  out.insert(out.end(), {kWmmOuiType, subtype, kWmmVersion});
  out.insert(out.end(), body, body + length);
}

// One element of a walk: id, its body and the whole element.
struct RawElement {
  uint8_t id;
  // Points into the buffer given to Walk, as `whole` does; the buffer must outlive the element.
  const uint8_t* body;
  // Body bytes only; the whole element is two bytes longer.
  size_t length;
  const uint8_t* whole;
};

// Splits body[at, length) into elements; false (with `why`) when one does not fit.
bool Walk(const uint8_t* body, size_t length, size_t at, std::vector<RawElement>& out, std::string* why) {
  while (at < length) {
    // The first test keeps body[at + 1] from being read past the end when a lone id byte is left
    // over; the second checks the length that byte claims.
    if (at + 2 > length || at + 2 + body[at + 1] > length) {
      if (why) *why = "element past the body";
      return false;
    }
    out.push_back({body[at], body + at + 2, body[at + 1], body + at});
    // Moves on by at least 2 even for an element of length 0, so the loop ends.
    at += 2 + size_t{body[at + 1]};
  }
  return true;
}

// The subtype of a WMM element (00-50-F2, type 2, version 1), or -1 for another element.
int WmmSubtype(const RawElement& e) {
  if (e.id != kElementVendor || e.length < kWmmHeader || !std::equal(kWmmOui, kWmmOui + 3, e.body) ||
      e.body[3] != kWmmOuiType || e.body[5] != kWmmVersion)
    return -1;
  return e.body[4];
}

// Eight bytes cover the OUI, type, tsid, state and the two interval bytes that Collect reads; a
// longer element is taken too, its tail unread.
bool IsMetricsElement(const RawElement& e) {
  return e.id == kElementVendor && e.length >= 8 && std::equal(kCcxOui, kCcxOui + 3, e.body) &&
         e.body[3] == kCcxMetricsType;
}

std::vector<uint8_t> WholeOf(const RawElement& e) { return {e.whole, e.whole + 2 + e.length}; }

bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}
// Lets a decoder returning an optional set `why` and return in one statement; `text` is dropped
// when `why` is null.
std::nullopt_t Refuse(std::string* why, const char* text) {
  Fail(why, text);
  return std::nullopt;
}

// The fields the request and response share, read from the elements in `dialect`'s
// form: TSPEC, TCLAS, TCLAS processing, Schedule, TS delay, and with `metrics` the
// metrics element; anything else goes to `others` in order. False for a short element of
// a known kind.
struct Collected {
  std::optional<Tspec> tspec;
  std::vector<TclasElement> tclas;
  std::optional<uint8_t> processing;
  std::optional<TsSchedule> schedule;
  std::optional<uint32_t> tsDelay;
  std::optional<TsMetricsElement> metrics;
  // Copies of whole elements, id and length included, so they do not depend on the input buffer
  // and can be appended to a frame as they are.
  std::vector<std::vector<uint8_t>> others;
};

enum class Kind { kTspec, kTclas, kProcessing, kSchedule, kTsDelay, kOther };

// First names the element's kind by the dialect's own marking, then parses it in one shared
// switch. Repeats differ by kind: the first TSPEC is kept and later ones go to `others`, TCLAS
// elements add up, and for processing, Schedule, TS delay and metrics the last one wins. On
// failure `c` holds what was read so far.
bool Collect(ApQosDialect dialect, const std::vector<RawElement>& elements, bool metrics, Collected& c,
             std::string* why) {
  for (const RawElement& e : elements) {
    Kind kind = Kind::kOther;
    const uint8_t* b = e.body;
    size_t n = e.length;
    if (dialect == ApQosDialect::kDot11e) {
      switch (e.id) {
        case kIeTspec: kind = Kind::kTspec; break;
        case kIeTclas: kind = Kind::kTclas; break;
        case kIeTclasProcessing: kind = Kind::kProcessing; break;
        case kIeSchedule: kind = Kind::kSchedule; break;
        case kIeTsDelay: kind = Kind::kTsDelay; break;
        default: break;
      }
    } else {
      // Plain WMM knows only the TSPEC here; the other subtypes count as known in WMM-SA alone,
      // and in plain WMM such elements end up in `others`.
      const int subtype = WmmSubtype(e);
      const bool sa = dialect == ApQosDialect::kWmmSa;
      if (subtype == kWmmSubtypeTspec) kind = Kind::kTspec;
      if (sa && subtype == kWmmSubtypeTclas) kind = Kind::kTclas;
      if (sa && subtype == kWmmSubtypeTclasProcessing) kind = Kind::kProcessing;
      if (sa && subtype == kWmmSubtypeSchedule) kind = Kind::kSchedule;
      if (sa && subtype == kWmmSubtypeTsDelay) kind = Kind::kTsDelay;
      if (kind != Kind::kOther) {
        // From here `b` and `n` describe the same bytes as an 802.11e element body. The
        // subtraction cannot wrap, since WmmSubtype accepted the element only with a full header.
        b += kWmmHeader;
        n -= kWmmHeader;
      }
    }
    switch (kind) {
      case Kind::kTspec:
        // Checked before the test for a repeat, so a short second TSPEC also fails the whole
        // frame.
        if (n < kTspecBodyBytes) return Fail(why, "short TSPEC");
        if (!c.tspec) {
          c.tspec = Tspec::Of(b, n);
        } else {
          c.others.push_back(WholeOf(e));
        }
        break;
      case Kind::kTclas: {
        auto t = TclasElement::Of(b, n);
        if (!t) return Fail(why, "short TCLAS");
        c.tclas.push_back(std::move(*t));
        break;
      }
      case Kind::kProcessing:
        if (n < 1) return Fail(why, "short TCLAS processing");
        c.processing = b[0];
        break;
      case Kind::kSchedule:
        if (n < kScheduleBodyBytes) return Fail(why, "short Schedule");
        c.schedule = TsSchedule::Of(b, n);
        break;
      case Kind::kTsDelay:
        if (n < 4) return Fail(why, "short TS delay");
        c.tsDelay = Le32(b);
        break;
      case Kind::kOther:
        // With `metrics` false, as for requests, a metrics element is kept raw in `others` instead
        // of being parsed.
        if (metrics && IsMetricsElement(e)) {
          c.metrics = TsMetricsElement{e.body[4], e.body[5], Le16(e.body + 6)};
        } else {
          c.others.push_back(WholeOf(e));
        }
        break;
    }
  }
  return true;
}

// Public functions that take kNone apply this first, so later comparisons with kWmm also hold for
// a peer without a dialect.
ApQosDialect Spoken(ApQosDialect d) { return d == ApQosDialect::kNone ? ApQosDialect::kWmm : d; }
// WMM-SA shares category 1 with 802.11e; only plain WMM uses 17.
uint8_t CategoryOf(ApQosDialect d) { return Spoken(d) == ApQosDialect::kWmm ? kWmmActionCategory : kQosActionCategory; }

void AppendTspec(std::vector<uint8_t>& out, ApQosDialect d, const Tspec& t) {
  const auto body = t.Body();
  if (d == ApQosDialect::kDot11e)
    AppendElement(out, kIeTspec, body.data(), body.size());
  else
    AppendWmm(out, kWmmSubtypeTspec, body.data(), body.size());
}

// TCLAS, processing, Schedule and TS delay in the 802.11e or WMM-SA form.
void AppendParts(std::vector<uint8_t>& out, ApQosDialect d, const std::vector<TclasElement>& tclas,
                 const std::optional<uint8_t>& processing, const std::optional<TsSchedule>& schedule,
                 const std::optional<uint32_t>& tsDelay) {
  const bool e = d == ApQosDialect::kDot11e;
  for (const TclasElement& t : tclas) {
    const auto b = t.Body();
    e ? AppendElement(out, kIeTclas, b.data(), b.size()) : AppendWmm(out, kWmmSubtypeTclas, b.data(), b.size());
  }
  if (processing) {
    const uint8_t p = *processing;
    e ? AppendElement(out, kIeTclasProcessing, &p, 1) : AppendWmm(out, kWmmSubtypeTclasProcessing, &p, 1);
  }
  if (schedule) {
    const auto b = schedule->Body();
    e ? AppendElement(out, kIeSchedule, b.data(), b.size()) : AppendWmm(out, kWmmSubtypeSchedule, b.data(), b.size());
  }
  if (tsDelay) {
    uint8_t b[4];
    Put32(b, *tsDelay);
    e ? AppendElement(out, kIeTsDelay, b, 4) : AppendWmm(out, kWmmSubtypeTsDelay, b, 4);
  }
}

}  // namespace

// Each multi-bit field is masked to its width, so an oversized value cannot spill into its
// neighbour. For example tsid 5, direction 3, access policy 1 and user priority 5 give 0x0A + 0x60
// + 0x80 + 0x2800 = 0x28EA, sent as EA 28 00.
uint32_t TsInfo::Word() const {
  return (trafficType & 1u) | (tsid & 0xFu) << 1 | (direction & 3u) << 5 | (accessPolicy & 3u) << 7 |
         uint32_t{aggregation} << 9 | uint32_t{apsd} << 10 | (userPriority & 7u) << 11 | (ackPolicy & 3u) << 14 |
         uint32_t{schedule} << 16;
}

// Inverse of Word() for bits 0 to 16. Higher bits are dropped, so a word that has them set does
// not come back unchanged.
TsInfo TsInfo::Of(uint32_t w) {
  TsInfo t;
  t.trafficType = w & 1;
  t.tsid = (w >> 1) & 0xF;
  t.direction = (w >> 5) & 3;
  t.accessPolicy = (w >> 7) & 3;
  t.aggregation = (w >> 9) & 1;
  t.apsd = (w >> 10) & 1;
  t.userPriority = (w >> 11) & 7;
  t.ackPolicy = (w >> 14) & 3;
  t.schedule = (w >> 16) & 1;
  return t;
}

// The layout is 3 bytes of TS Info, two 16-bit sizes, eleven 32-bit words at offsets 7 to 50, and
// two 16-bit fields, 55 in all.
std::array<uint8_t, kTspecBodyBytes> Tspec::Body() const {
  std::array<uint8_t, kTspecBodyBytes> b{};
  const uint32_t w = info.Word();
  b[0] = static_cast<uint8_t>(w);
  b[1] = static_cast<uint8_t>(w >> 8);
  b[2] = static_cast<uint8_t>(w >> 16);
  Put16(&b[3], nominalMsduSize);
  Put16(&b[5], maximumMsduSize);
  // The order of this list is the wire order, and Tspec::Of has to list the same fields in the
  // same order; a swap in one of them would exchange two values without any error.
  const uint32_t words[] = {minServiceInterval, maxServiceInterval, inactivityInterval, suspensionInterval,
                            serviceStartTime,   minDataRate,        meanDataRate,       peakDataRate,
                            maxBurstSize,       delayBound,         minPhyRate};
  for (size_t i = 0; i < std::size(words); i++) Put32(&b[7 + 4 * i], words[i]);
  Put16(&b[51], surplusBandwidth);
  Put16(&b[53], mediumTime);
  return b;
}

std::optional<Tspec> Tspec::Of(const uint8_t* b, size_t length) {
  if (!b || length < kTspecBodyBytes) return std::nullopt;
  Tspec t;
  t.info = TsInfo::Of(Le24(b));
  t.nominalMsduSize = Le16(b + 3);
  t.maximumMsduSize = Le16(b + 5);
  // Pointers to the fields in the wire order of Body(), so one loop can fill them all.
  uint32_t* words[] = {&t.minServiceInterval, &t.maxServiceInterval, &t.inactivityInterval, &t.suspensionInterval,
                       &t.serviceStartTime,   &t.minDataRate,        &t.meanDataRate,       &t.peakDataRate,
                       &t.maxBurstSize,       &t.delayBound,         &t.minPhyRate};
  for (size_t i = 0; i < std::size(words); i++) *words[i] = Le32(b + 7 + 4 * i);
  t.surplusBandwidth = Le16(b + 51);
  t.mediumTime = Le16(b + 53);
  return t;
}

std::vector<uint8_t> TclasElement::Body() const {
  std::vector<uint8_t> b = {userPriority, type, mask};
  b.insert(b.end(), parameters.begin(), parameters.end());
  return b;
}

// Whatever follows the three fixed bytes becomes `parameters`, unchecked against the classifier
// type; with exactly 3 bytes it is empty. Body() therefore gives back the same bytes.
std::optional<TclasElement> TclasElement::Of(const uint8_t* b, size_t length) {
  if (!b || length < 3) return std::nullopt;
  TclasElement t;
  t.userPriority = b[0];
  t.type = b[1];
  t.mask = b[2];
  t.parameters.assign(b + 3, b + length);
  return t;
}

TclasElement TclasElement::Ipv4(uint8_t up, uint8_t mask, const std::array<uint8_t, 4>& src,
                                const std::array<uint8_t, 4>& dst, uint16_t srcPort, uint16_t dstPort, uint8_t dscp,
                                uint8_t protocol) {
  TclasElement t;
  t.userPriority = up;
  t.type = 1;
  t.mask = mask;
  // The IP version is the first classifier parameter.
  t.parameters = {4};
  t.parameters.insert(t.parameters.end(), src.begin(), src.end());
  t.parameters.insert(t.parameters.end(), dst.begin(), dst.end());
  // Ports go high byte first, unlike the little-endian fields elsewhere: port 5060 (0x13C4) is
  // written 13 C4, as it stands in a packet.
  t.parameters.insert(t.parameters.end(), {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort),
                                           static_cast<uint8_t>(dstPort >> 8), static_cast<uint8_t>(dstPort), dscp,
                                           protocol, 0});
  return t;
}

std::array<uint8_t, kScheduleBodyBytes> TsSchedule::Body() const {
  std::array<uint8_t, kScheduleBodyBytes> b{};
  Put16(&b[0], info);
  Put32(&b[2], serviceStartTime);
  Put32(&b[6], serviceInterval);
  Put16(&b[10], specificationInterval);
  return b;
}

// Offsets 0, 2, 6 and 10 mirror Body(); bytes past the twelfth are ignored.
std::optional<TsSchedule> TsSchedule::Of(const uint8_t* b, size_t length) {
  if (!b || length < kScheduleBodyBytes) return std::nullopt;
  return TsSchedule{Le16(b), Le32(b + 2), Le32(b + 6), Le16(b + 10)};
}

// Ten bytes in all: the length byte 8 leaves out itself and the id.
std::vector<uint8_t> TsMetricsElement::Whole() const {
  return {kElementVendor, 8, kCcxOui[0], kCcxOui[1], kCcxOui[2], kCcxMetricsType, tsid, state,
          static_cast<uint8_t>(intervalTu), static_cast<uint8_t>(intervalTu >> 8)};
}

// Succeeds only with a TSPEC, while the other parts are optional. `why` is written on failure
// only, so a caller reusing a string has to clear it.
std::optional<AddtsRequest> DecodeAddtsRequest(ApQosDialect dialect, const uint8_t* body, size_t length,
                                               std::string* why) {
  dialect = Spoken(dialect);
  const bool wmm = dialect == ApQosDialect::kWmm;
  const size_t fixed = wmm ? 4 : 3;  // category, action, dialog token (WMM: status byte)
  if (!body || length < fixed) return Refuse(why, "short body");
  // The category separates WMM from the other two but not 802.11e from WMM-SA. A body in the wrong
  // one of those passes here and normally fails later for want of a TSPEC.
  if (body[0] != CategoryOf(dialect) || body[1] != kAddtsRequestAction) return Refuse(why, "not an ADDTS request");
  std::vector<RawElement> elements;
  if (!Walk(body, length, fixed, elements, why)) return std::nullopt;
  Collected c;
  if (!Collect(dialect, elements, false, c, why)) return std::nullopt;
  if (!c.tspec) return Refuse(why, "no TSPEC");
  AddtsRequest r;
  r.dialect = dialect;
  r.category = body[0];
  r.dialogToken = body[2];
  r.wmmStatus = wmm ? body[3] : 0;
  r.tspec = *c.tspec;
  r.tclas = std::move(c.tclas);
  r.tclasProcessing = c.processing;
  r.schedule = c.schedule;
  r.tsDelayTu = c.tsDelay;
  r.others = std::move(c.others);
  r.length = length;
  return r;
}

// Unlike a request, a response without a TSPEC is accepted and leaves `tspec` unset.
std::optional<AddtsResponse> DecodeAddtsResponse(ApQosDialect dialect, const uint8_t* body, size_t length,
                                                 std::string* why) {
  dialect = Spoken(dialect);
  const bool wmm = dialect == ApQosDialect::kWmm;
  // Category, action and dialog token, then one status byte in WMM or a 16-bit status code
  // otherwise.
  const size_t fixed = wmm ? 4 : 5;
  if (!body || length < fixed) return Refuse(why, "short body");
  if (body[0] != CategoryOf(dialect) || body[1] != kAddtsResponseAction)
    return Refuse(why, "not an ADDTS response");
  std::vector<RawElement> elements;
  if (!Walk(body, length, fixed, elements, why)) return std::nullopt;
  Collected c;
  if (!Collect(dialect, elements, true, c, why)) return std::nullopt;
  AddtsResponse r;
  r.dialogToken = body[2];
  if (wmm) {
    // The raw byte is kept because the mapping below loses detail: byte 2 becomes status 37, which
    // alone would be encoded as 3. With the raw byte present, EncodeAddtsResponse writes 2 again.
    r.wmmStatusByte = body[3];
    r.status = body[3] == 0 ? 0 : body[3] == 1 ? kStatusTsInvalidParameters : kStatusTsDeclined;
  } else {
    r.status = Le16(body + 3);
  }
  r.tspec = c.tspec;
  r.tclas = std::move(c.tclas);
  r.tclasProcessing = c.processing;
  r.schedule = c.schedule;
  r.tsDelayTu = c.tsDelay;
  r.metrics = c.metrics;
  r.extra = std::move(c.others);
  return r;
}

// The three dialects share only the category and action bytes, so each case checks its own length
// before reading on.
std::optional<Delts> DecodeDelts(ApQosDialect dialect, const uint8_t* body, size_t length, std::string* why) {
  dialect = Spoken(dialect);
  if (!body || length < 2) return Refuse(why, "short body");
  if (body[0] != CategoryOf(dialect) || body[1] != kDeltsAction) return Refuse(why, "not a DELTS");
  Delts d;
  switch (dialect) {
    case ApQosDialect::kDot11e:
      // Two header bytes, three of TS Info and two of reason; anything after them is ignored.
      if (length < 7) return Refuse(why, "short body");
      d.tsInfo = Le24(body + 2);
      d.reason = Le16(body + 5);
      return d;
    case ApQosDialect::kWmm: {
      if (length < 4) return Refuse(why, "short body");
      std::vector<RawElement> elements;
      if (!Walk(body, length, 4, elements, why)) return std::nullopt;
      Collected c;
      if (!Collect(dialect, elements, true, c, why)) return std::nullopt;
      if (!c.tspec) return Refuse(why, "no TSPEC");
      d.tspec = c.tspec;
      // Rebuilt from the parsed fields, so TS Info bits 17 to 23 read as 0 here, while the other
      // two dialects pass all 24 bits through.
      d.tsInfo = c.tspec->info.Word();
      d.reason = body[3];
      return d;
    }
    default: {
      // The TS Info element, then the reason after it.
      if (length < 4 || 4 + size_t{body[3]} > length) return Refuse(why, "element past the body");
      const RawElement e{body[2], body + 4, body[3], body + 2};
      if (WmmSubtype(e) != kWmmSubtypeTsInfo || e.length < kWmmHeader + 3) return Refuse(why, "no TS Info");
      // The reason follows the element's actual end, not a fixed offset. The usual 9-byte body
      // puts it at 13, for 15 bytes in all; a longer element moves it back accordingly.
      const size_t reasonAt = 4 + e.length;
      if (reasonAt + 2 > length) return Refuse(why, "short body");
      d.tsInfo = Le24(e.body + kWmmHeader);
      d.reason = Le16(body + reasonAt);
      return d;
    }
  }
}

// The `dialect` argument decides the form and the category; the request's own `dialect`,
// `category` and `length` are not read. In plain WMM the TCLAS, processing, Schedule and TS delay
// are left out silently.
std::vector<uint8_t> EncodeAddtsRequest(ApQosDialect dialect, const AddtsRequest& r) {
  dialect = Spoken(dialect);
  std::vector<uint8_t> out = {CategoryOf(dialect), kAddtsRequestAction, r.dialogToken};
  if (dialect == ApQosDialect::kWmm) out.push_back(r.wmmStatus);
  AppendTspec(out, dialect, r.tspec);
  if (dialect != ApQosDialect::kWmm) AppendParts(out, dialect, r.tclas, r.tclasProcessing, r.schedule, r.tsDelayTu);
  // Copied without a check, so each entry must already be a complete element with its id and
  // length.
  for (const auto& e : r.others) out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::vector<uint8_t> EncodeAddtsResponse(ApQosDialect dialect, const AddtsResponse& r) {
  dialect = Spoken(dialect);
  std::vector<uint8_t> out = {CategoryOf(dialect), kAddtsResponseAction, r.dialogToken};
  if (dialect == ApQosDialect::kWmm) {
    // The WMM byte has only three outcomes here, so status 39 and 47 both become 3 and decode as
    // 37. An explicit `wmmStatusByte` overrides this.
    const uint8_t byte = r.status == 0 ? 0 : r.status == kStatusTsInvalidParameters ? 1 : 3;
    out.push_back(r.wmmStatusByte.value_or(byte));
  } else {
    Append16(out, r.status);
  }
  // The TS Delay goes ahead of the TSPEC (802.11-2016 9.6.3.2.3).
  if (dialect != ApQosDialect::kWmm) AppendParts(out, dialect, {}, std::nullopt, std::nullopt, r.tsDelayTu);
  if (r.tspec) AppendTspec(out, dialect, *r.tspec);
  // The TS delay already went out ahead of the TSPEC; passing nullopt keeps it from being sent
  // twice.
  if (dialect != ApQosDialect::kWmm) AppendParts(out, dialect, r.tclas, r.tclasProcessing, r.schedule, std::nullopt);
  if (r.metrics) {
    const auto m = r.metrics->Whole();
    out.insert(out.end(), m.begin(), m.end());
  }
  for (const auto& e : r.extra) out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::vector<uint8_t> EncodeDelts(ApQosDialect dialect, const Delts& d) {
  dialect = Spoken(dialect);
  std::vector<uint8_t> out = {CategoryOf(dialect), kDeltsAction};
  switch (dialect) {
    case ApQosDialect::kDot11e:
      Append24(out, d.tsInfo);
      Append16(out, d.reason);
      break;
    case ApQosDialect::kWmm: {
      // A given TSPEC is sent with its own `info`, and `d.tsInfo` is then ignored. Only a TSPEC
      // made up here takes its TS Info from `d.tsInfo`.
      Tspec t = d.tspec.value_or(Tspec{});
      if (!d.tspec) t.info = TsInfo::Of(d.tsInfo);
      // Dialog token 0, then the low byte of the reason: 37 survives a round trip, 0x0125 would
      // come back as 0x25.
      out.insert(out.end(), {0, static_cast<uint8_t>(d.reason)});
      AppendTspec(out, dialect, t);
      break;
    }
    default: {
      uint8_t info[3] = {static_cast<uint8_t>(d.tsInfo), static_cast<uint8_t>(d.tsInfo >> 8),
                         static_cast<uint8_t>(d.tsInfo >> 16)};
      AppendWmm(out, kWmmSubtypeTsInfo, info, 3);
      Append16(out, d.reason);
      break;
    }
  }
  return out;
}

// `dialect` is not passed through Spoken, since everything but WMM-SA takes the 802.11e element.
// The category stays 1 in both forms, which are 16 and 22 bytes long.
std::vector<uint8_t> EncodeSchedule(ApQosDialect dialect, const TsSchedule& s) {
  std::vector<uint8_t> out = {kQosActionCategory, kScheduleAction};
  const auto b = s.Body();
  if (dialect == ApQosDialect::kWmmSa)
    AppendWmm(out, kWmmSubtypeSchedule, b.data(), b.size());
  else
    AppendElement(out, kIeSchedule, b.data(), b.size());
  return out;
}

std::vector<uint8_t> EncodeQosAction(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                     const std::vector<uint8_t>& body) {
  // Frame control of a management frame of subtype Action, then a zero duration. With three
  // addresses and the sequence control the header is 24 bytes.
  std::vector<uint8_t> f = {0xD0, 0x00, 0x00, 0x00};
  f.insert(f.end(), a1.begin(), a1.end());
  f.insert(f.end(), a2.begin(), a2.end());
  f.insert(f.end(), a3.begin(), a3.end());
  // The low four bits are the fragment number, left 0. Only 12 bits of `sequence` fit: 4095 gives
  // 0xFFF0 and 4096 wraps to 0.
  Append16(f, static_cast<uint16_t>(sequence << 4));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::optional<uint32_t> ChargedMediumTime(const Tspec& t) {
  // A medium time in the TSPEC wins before the other fields are looked at, so it is charged even
  // when the rates are 0.
  if (t.mediumTime) return t.mediumTime;
  // The mask removes the fixed-size flag, so 0x8000 still counts as a nominal size of 0. The test
  // on the PHY rate also keeps the division below from dividing by zero.
  if ((t.nominalMsduSize & 0x7FFF) == 0 || t.meanDataRate == 0 || t.minPhyRate == 0) return std::nullopt;
  // Surplus (1/8192 units, 0 read as 1.0) times the share of a second the mean rate takes
  // at the minimum PHY rate, in 32 µs units (31,250 per second), rounded up.
  const uint64_t surplus = t.surplusBandwidth ? t.surplusBandwidth : 8192;
  // The product stays under 2^63 (16-bit surplus, 32-bit rate, 31250 below 2^15), so 64 bits
  // suffice, also with the rounding term added.
  const uint64_t num = surplus * t.meanDataRate * 31250;
  const uint64_t den = uint64_t{8192} * t.minPhyRate;
  // With surplus 8192, mean rate 83,200 and PHY rate 6,000,000 the quotient is 433.3, charged as
  // 434. The cap keeps a huge result from wrapping to a small charge in the cast.
  return static_cast<uint32_t>(std::min<uint64_t>((num + den - 1) / den, UINT32_MAX));
}

std::optional<IappTsmReport> DecodeIappTsmReport(const uint8_t* b, size_t length) {
  static constexpr uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
  // The length test comes first and covers the fixed offsets below, whose last read ends at byte
  // 55. The subtype and element fields are not checked, just recorded.
  if (!b || length < kIappTsmReportBytes || !std::equal(kSnap, kSnap + 8, b) || b[10] != 0x32) return std::nullopt;
  IappTsmReport r;
  // The IAPP length is big-endian, unlike the fields after it, so Le16 would swap its bytes. It is
  // not compared with `length`.
  r.iappLength = static_cast<uint16_t>(b[8] << 8 | b[9]);
  r.type = b[10];
  r.subtype = b[11];
  std::copy(b + 12, b + 18, r.destination.begin());
  std::copy(b + 18, b + 24, r.source.begin());
  r.dialogToken = Le16(b + 24);
  r.elementId = Le16(b + 26);
  r.elementLength = Le16(b + 28);
  r.measurementToken = Le16(b + 30);
  r.measurementMode = b[32];
  r.measurementType = b[33];
  r.avgQueueDelay = Le16(b + 34);
  for (size_t i = 0; i < 4; i++) r.histogram[i] = Le16(b + 36 + 2 * i);
  r.avgMediaDelay = Le32(b + 44);
  r.lostPackets = Le16(b + 48);
  r.packetCount = Le16(b + 50);
  r.roamingCount = b[52];
  r.roamingDelay = Le16(b + 53);
  r.length = length;
  return r;
}

}  // namespace sim::air
