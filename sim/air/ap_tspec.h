// Traffic streams as the serving AP sees them, decoded and built here from the 802.11e
// layouts (802.11-2016 9.4.2.30-9.4.2.34, 9.6.3.2) and the WMM ones (vendor 00-50-F2,
// type 2), never by the driver's code. Three dialects:
//   802.11e: QoS action category 1; TSPEC (13), TCLAS (14), Schedule (15), TS Delay (43)
//            and TCLAS Processing (44) elements.
//   WMM:     category 17; {category, action, dialog token, status byte} then the WMM
//            TSPEC element (subtype 2).
//   WMM-SA:  category 1 with 802.11e fixed fields, the elements carried as WMM vendor
//            elements by subtype: 2 TSPEC, 6 TCLAS, 7 TCLAS processing, 8 TS delay,
//            9 schedule, 10 TS Info.
// Also the 00-40-96 traffic-stream-metrics element an AP adds to its ADDTS response
// (type 7) and the metrics report a station sends its AP as an IAPP data frame.
// Multi-byte fields are little-endian unless said otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/ap_qos.h"
#include "sim/air/medium.h"

namespace sim::air {

constexpr uint8_t kQosActionCategory = 1, kWmmActionCategory = 17;
constexpr uint8_t kAddtsRequestAction = 0, kAddtsResponseAction = 1, kDeltsAction = 2, kScheduleAction = 3;
constexpr uint8_t kIeTspec = 13, kIeTclas = 14, kIeSchedule = 15, kIeTsDelay = 43, kIeTclasProcessing = 44;
constexpr uint8_t kWmmSubtypeTclas = 6, kWmmSubtypeTclasProcessing = 7, kWmmSubtypeTsDelay = 8,
                  kWmmSubtypeSchedule = 9, kWmmSubtypeTsInfo = 10;
constexpr uint8_t kCcxMetricsType = 7;  // 00-40-96 traffic-stream-metrics element
constexpr size_t kTspecBodyBytes = 55, kTclasEntryBytes = 43, kScheduleBodyBytes = 12;
// ADDTS status codes (802.11 Table 9-46) and DELTS reason codes (Table 9-45).
constexpr uint16_t kStatusTsDeclined = 37, kStatusTsInvalidParameters = 38, kStatusTsSuggested = 39,
                   kStatusTsDelay = 47;
constexpr uint16_t kReasonQosUnspecified = 32, kReasonQosPeerLeaving = 36, kReasonQosEndTs = 37;
// kReasonQosTimeout (39) is ap_block_ack.h's.

// The 3-byte TS Info field: bit 0 traffic type, 1-4 TSID, 5-6 direction (0 uplink,
// 1 downlink, 2 direct link, 3 bidirectional), 7-8 access policy (1 EDCA, 2 HCCA, 3 both),
// 9 aggregation, 10 APSD, 11-13 user priority, 14-15 ack policy, 16 schedule. In the WMM
// dialects the TSID field of a request may carry the user priority.
struct TsInfo {
  uint8_t trafficType = 0;
  uint8_t tsid = 0;
  uint8_t direction = 0;
  uint8_t accessPolicy = 1;
  bool aggregation = false;
  bool apsd = false;
  uint8_t userPriority = 0;
  uint8_t ackPolicy = 0;
  bool schedule = false;
  uint32_t Word() const;              // the 24 bits
  static TsInfo Of(uint32_t word);
  bool operator==(const TsInfo&) const = default;
};

// The 55-byte TSPEC body (the element's body after id and length; in the WMM element the
// body after OUI, type, subtype and version).
struct Tspec {
  TsInfo info;
  uint16_t nominalMsduSize = 0;       // bit 15: fixed size
  uint16_t maximumMsduSize = 0;
  uint32_t minServiceInterval = 0;    // µs
  uint32_t maxServiceInterval = 0;
  uint32_t inactivityInterval = 0;
  uint32_t suspensionInterval = 0;
  uint32_t serviceStartTime = 0;
  uint32_t minDataRate = 0;           // bit/s
  uint32_t meanDataRate = 0;
  uint32_t peakDataRate = 0;
  uint32_t maxBurstSize = 0;
  uint32_t delayBound = 0;            // µs
  uint32_t minPhyRate = 0;            // bit/s
  uint16_t surplusBandwidth = 0;      // binary point after bit 13
  uint16_t mediumTime = 0;            // units of 32 µs per second
  std::array<uint8_t, kTspecBodyBytes> Body() const;
  // nullopt for fewer than 55 bytes (more are not read).
  static std::optional<Tspec> Of(const uint8_t* body, size_t length);
  bool operator==(const Tspec&) const = default;
};

// One TCLAS element's body: user priority, classifier type (0 Ethernet, 1 TCP/UDP over
// IP, 2 802.1Q), classifier mask, then the type's parameters as they came.
struct TclasElement {
  uint8_t userPriority = 0;
  uint8_t type = 0;
  uint8_t mask = 0;
  std::vector<uint8_t> parameters;
  std::vector<uint8_t> Body() const;
  // nullopt for fewer than 3 bytes.
  static std::optional<TclasElement> Of(const uint8_t* body, size_t length);
  // A TCP/UDP IPv4 classifier: version 4, addresses and ports as they stand in the packet
  // (network order), DSCP, protocol, reserved 0 (16 parameter bytes, body 19).
  static TclasElement Ipv4(uint8_t up, uint8_t mask, const std::array<uint8_t, 4>& src,
                           const std::array<uint8_t, 4>& dst, uint16_t srcPort, uint16_t dstPort, uint8_t dscp,
                           uint8_t protocol);
  bool operator==(const TclasElement&) const = default;
};

// The 12-byte Schedule body: Schedule Info (bit 0 aggregation, 1-4 TSID, 5-6 direction),
// service start time, service interval (µs), specification interval (TU).
struct TsSchedule {
  uint16_t info = 0;
  uint32_t serviceStartTime = 0;
  uint32_t serviceInterval = 0;
  uint16_t specificationInterval = 0;
  std::array<uint8_t, kScheduleBodyBytes> Body() const;
  static std::optional<TsSchedule> Of(const uint8_t* body, size_t length);  // nullopt below 12
  bool operator==(const TsSchedule&) const = default;
};

// The traffic-stream-metrics element {221, 8, 00-40-96, 7, tsid, state, interval u16}.
struct TsMetricsElement {
  uint8_t tsid = 0;
  uint8_t state = 1;                  // 1 reports on, 0 off
  uint16_t intervalTu = 0;
  std::vector<uint8_t> Whole() const;  // id and length first
  bool operator==(const TsMetricsElement&) const = default;
};

// An ADDTS request as the AP decoded it.
struct AddtsRequest {
  ApQosDialect dialect = ApQosDialect::kDot11e;
  uint8_t category = 0;
  uint8_t dialogToken = 0;
  uint8_t wmmStatus = 0;              // WMM: the status byte (0 in a request)
  Tspec tspec;
  std::vector<TclasElement> tclas;
  std::optional<uint8_t> tclasProcessing;
  std::optional<TsSchedule> schedule;
  std::optional<uint32_t> tsDelayTu;
  // Elements outside the dialect's set, whole elements in the order they came (a WMM
  // request's two 00-40-96 elements are here).
  std::vector<std::vector<uint8_t>> others;
  size_t length = 0;                  // body bytes, category included
};

// An ADDTS response (built by the AP; decoded for tests). In WMM `status` goes as a
// status byte (0 → 0, 38 → 1, any other → 3) unless `wmmStatusByte` says otherwise, and
// the TS delay, TCLAS, TCLAS processing and Schedule are not sent.
struct AddtsResponse {
  uint8_t dialogToken = 0;
  uint16_t status = 0;
  std::optional<uint8_t> wmmStatusByte;
  std::optional<Tspec> tspec;
  std::vector<TclasElement> tclas;
  std::optional<uint8_t> tclasProcessing;
  std::optional<TsSchedule> schedule;
  std::optional<uint32_t> tsDelayTu;
  std::optional<TsMetricsElement> metrics;
  std::vector<std::vector<uint8_t>> extra;  // whole elements appended after the rest, as they are
};

// A DELTS: the TS Info and the reason. WMM carries a TSPEC in place of the TS Info (its
// `info` is the TS Info) and no reason: the byte at body offset 3 (a status byte, 0 in
// the WMM layout) is `reason`'s low byte.
struct Delts {
  uint32_t tsInfo = 0;
  uint16_t reason = 0;
  std::optional<Tspec> tspec;          // WMM
};

// Decoders of action bodies (from the category byte on) in `dialect` (kNone reads as
// WMM); nullopt when the body is not the frame, is short, an element runs past the body,
// a TSPEC is shorter than 55 or a TCLAS shorter than 3 bytes, or (a request, a WMM
// DELTS) no TSPEC came; `why` gets a short reason.
std::optional<AddtsRequest> DecodeAddtsRequest(ApQosDialect dialect, const uint8_t* body, size_t length,
                                               std::string* why = nullptr);
std::optional<AddtsResponse> DecodeAddtsResponse(ApQosDialect dialect, const uint8_t* body, size_t length,
                                                 std::string* why = nullptr);
std::optional<Delts> DecodeDelts(ApQosDialect dialect, const uint8_t* body, size_t length,
                                 std::string* why = nullptr);

// Encoders of action bodies (from the category byte on), the AP's and a station's; these
// are the fuzz seeds of the driver's parsers. The request puts one TCLAS element per entry
// and the processing element when given.
std::vector<uint8_t> EncodeAddtsRequest(ApQosDialect dialect, const AddtsRequest& request);
std::vector<uint8_t> EncodeAddtsResponse(ApQosDialect dialect, const AddtsResponse& response);
// 802.11e: 7 bytes; WMM: 67 (the TSPEC `tspec`, or one carrying only the TS Info);
// WMM-SA: 15.
std::vector<uint8_t> EncodeDelts(ApQosDialect dialect, const Delts& delts);
// {1, 3, Schedule element} (802.11e) or {1, 3, WMM subtype-9 element} (WMM-SA); WMM has
// none and gets the 802.11e form.
std::vector<uint8_t> EncodeSchedule(ApQosDialect dialect, const TsSchedule& schedule);
// A whole action frame (header first) around `body`.
std::vector<uint8_t> EncodeQosAction(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                     const std::vector<uint8_t>& body);

// The medium time (32 µs per second) the AP charges for a TSPEC: its own medium time when
// non-zero, else surplus × mean data rate / minimum PHY rate of a second; nullopt when it
// cannot be computed (nominal MSDU size, mean data rate or minimum PHY rate 0). A surplus
// of 0 counts as 1.0; the result is rounded up.
std::optional<uint32_t> ChargedMediumTime(const Tspec& tspec);

// One stream a station carries to a new AP in its reassociation request (roam_air.h): a
// WMM TSPEC element (221, 61, 00-50-F2, type 2, subtype 2, version 1, the 55-byte body;
// its TSID field the user priority), then the 00-40-96 type-8 element (221, 6: priority,
// 0x18) and the type-0x0A element (221, 4), each recorded when it follows.
struct ReassocTspec {
  Tspec tspec;
  std::optional<std::array<uint8_t, 2>> priority;  // the type-8 element's two bytes
  bool marker = false;                             // the type-0x0A element followed
};

// ---- The station's metrics report ------------------------------------------------------

constexpr size_t kIappTsmReportBytes = 55;

// The report {LLC/SNAP AA AA 03 00-40-96 00 00, IAPP length (big-endian), type, subtype,
// destination, source, dialog token, measurement report element (id u16, length u16,
// token u16, mode, type), the metrics, roaming count, roaming delay}.
struct IappTsmReport {
  uint16_t iappLength = 0;
  uint8_t type = 0, subtype = 0;
  Mac destination{}, source{};
  uint16_t dialogToken = 0;
  uint16_t elementId = 0, elementLength = 0, measurementToken = 0;
  uint8_t measurementMode = 0, measurementType = 0;
  uint16_t avgQueueDelay = 0;
  std::array<uint16_t, 4> histogram{};
  uint32_t avgMediaDelay = 0;
  uint16_t lostPackets = 0, packetCount = 0;
  uint8_t roamingCount = 0;
  uint16_t roamingDelay = 0;
  size_t length = 0;                   // the MSDU body's bytes
};
// The report in a frame body (from its LLC header on); nullopt when the body is no
// 00-40-96 protocol-0 IAPP frame of type 0x32 or is shorter than 55 bytes.
std::optional<IappTsmReport> DecodeIappTsmReport(const uint8_t* body, size_t length);

// ---- The serving AP's side (ServingAp, serving_ap_tspec.cpp) ---------------------------

// The admission rule of one access category (ACI 0 BE, 1 BK, 2 VI, 3 VO). `acm` is the
// ACM bit the AP advertises for the category (ApConfig::qos; SetTsAdmission writes it).
// With it set a request is admitted while the category's charged medium time plus the
// request's stays within `capacity`, else declined with 37 (38 when the TSPEC cannot be
// charged); with it clear the request is admitted and charged nothing.
struct TsAdmissionRule {
  bool acm = false;
  uint32_t capacity = 31250;           // 32 µs per second: the whole second
};

// How the AP answers the next ADDTS requests (ServingAp::SetTsAnswer), in the AP's
// dialect. The answer's TSPEC is the request's (with the charged medium time on
// admission) or the suggested one; in WMM-SA its TSID field carries the user priority.
// WMM has no TS delay and no status 47: its status byte says refused (3).
struct TsAnswer {
  enum class Kind {
    kByRule,       // the category's TsAdmissionRule: 0 or 37
    kDecline,      // 37
    kDelay,        // 47 with a TS delay of `tsDelayTu`
    kSuggest,      // 39 with `suggested` and `suggestedTclas` (unset: the request's own)
    kWrongToken,   // the rule's answer with the dialog token + 1
    kSilent,       // no answer
    kStatus,       // `status` as given, nothing admitted unless it is 0
  } kind = Kind::kByRule;
  uint16_t status = 0;
  uint32_t tsDelayTu = 100;
  std::optional<Tspec> suggested;
  std::optional<std::vector<TclasElement>> suggestedTclas;
  std::optional<uint8_t> suggestedProcessing;
  // Added to answers with status 0 (Schedule: 802.11e and WMM-SA only) or to every answer
  // (metrics).
  std::optional<TsSchedule> schedule;
  std::optional<TsMetricsElement> metrics;
  std::vector<std::vector<uint8_t>> extra;  // whole elements appended to every answer
  // The answer is given for this many requests, then the AP goes back to a default
  // TsAnswer (kByRule, nothing added; 0: for every request until changed).
  uint32_t times = 0;
  uint32_t delayUs = 1000;             // after the request was taken (virtual time)
};

// A stream the AP admitted, kept until a DELTS (either side) or the station leaves.
struct ApTrafficStream {
  Mac station{};
  ApQosDialect dialect = ApQosDialect::kDot11e;
  uint8_t tsid = 0;                    // TS Info TSID field as the request had it
  uint8_t direction = 0;
  uint8_t userPriority = 0;
  uint8_t aci = 0;
  Tspec tspec;                         // as answered (medium time charged), the request's TSID
  std::vector<TclasElement> tclas;
  std::optional<uint8_t> tclasProcessing;
  std::optional<TsSchedule> schedule;  // the one sent
  uint32_t mediumTime = 0;             // charged against the category
};

// One QoS action frame (category 1 or 17) the AP took from an associated station, decoded
// in the AP's dialect, in arrival order.
struct ApTsHeard {
  int64_t time = 0;                    // virtual ticks
  Mac from{};
  uint8_t category = 0, action = 0;
  std::vector<uint8_t> body;           // from the category byte
  std::optional<AddtsRequest> addts;
  std::optional<Delts> delts;
  std::string error;                   // why a body did not decode
  // ADDTS: the answer the AP gave (unset: none, silent or undecodable).
  std::optional<AddtsResponse> answer;
};

}  // namespace sim::air
