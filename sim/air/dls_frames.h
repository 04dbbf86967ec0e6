// The three DLS action bodies of 802.11 (category 2: request, response, teardown) as the
// simulated stations and access point encode and decode them, written from the standard's
// body layouts. Header-only and free of the medium, so that fuzz seeds can be made from
// the same encoder. Bodies start at the category byte; multi-byte fields little-endian.
//
//   Request   {2, 0, destination[6], source[6], capability u16, timeout u16, rates...}
//   Response  {2, 1, status u16, destination[6], source[6], [capability u16, rates...]}
//             (destination: the responder, source: the initiator; capability and rates
//             only with status 0)
//   Teardown  {2, 2, destination[6], source[6], reason u16}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::air {

constexpr uint8_t kDlsCategory = 2;
constexpr uint8_t kDlsActionRequest = 0, kDlsActionResponse = 1, kDlsActionTeardown = 2;

// Status codes of a DLS Response.
constexpr uint16_t kDlsStatusSuccess = 0;
constexpr uint16_t kDlsStatusDeclined = 37;
constexpr uint16_t kDlsStatusInvalidParameters = 38;
constexpr uint16_t kDlsStatusNotAllowed = 48;    // direct links not allowed in the BSS
constexpr uint16_t kDlsStatusNotPresent = 49;    // destination not in the BSS
constexpr uint16_t kDlsStatusNotQos = 50;        // destination not a QoS station
// Reason codes of a DLS Teardown.
constexpr uint16_t kDlsReasonLeaving = 36, kDlsReasonDeclined = 37, kDlsReasonInvalid = 38, kDlsReasonTimeout = 39,
                   kDlsReasonPeerUnreachable = 45;

constexpr size_t kDlsRequestFixed = 18;   // up to the rates elements
constexpr size_t kDlsResponseFixed = 16;  // up to the capability field
constexpr size_t kDlsTeardownLength = 16;

constexpr uint8_t kDlsIeRates = 1, kDlsIeExtendedRates = 50;

using DlsMac = std::array<uint8_t, 6>;

struct DlsRequest {
  DlsMac destination{};
  DlsMac source{};
  uint16_t capability = 0;
  uint16_t timeout = 0;  // seconds
  std::vector<uint8_t> elements;  // the rates elements as they stand
};

struct DlsResponse {
  uint16_t status = 0;
  DlsMac destination{};  // the responder
  DlsMac source{};       // the initiator
  uint16_t capability = 0;
  std::vector<uint8_t> elements;
};

struct DlsTeardown {
  DlsMac destination{};
  DlsMac source{};
  uint16_t reason = 0;
};

namespace dls_detail {
inline void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void PutMac(std::vector<uint8_t>& v, const DlsMac& m) {
  for (uint8_t b : m) v.push_back(b);
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline DlsMac GetMac(const uint8_t* p) {
  DlsMac m{};
  for (size_t i = 0; i < 6; i++) m[i] = p[i];
  return m;
}
}  // namespace dls_detail

// Supported Rates (the first eight) and, when more remain, Extended Supported Rates, of a
// list of rates in 500 kbit/s units with bit 7 marking a basic rate.
inline std::vector<uint8_t> DlsRatesElements(const std::vector<uint8_t>& rates) {
  std::vector<uint8_t> v;
  const size_t first = rates.size() < 8 ? rates.size() : 8;
  v.push_back(kDlsIeRates);
  v.push_back(static_cast<uint8_t>(first));
  for (size_t i = 0; i < first; i++) v.push_back(rates[i]);
  if (rates.size() > 8) {
    v.push_back(kDlsIeExtendedRates);
    v.push_back(static_cast<uint8_t>(rates.size() - 8));
    for (size_t i = 8; i < rates.size(); i++) v.push_back(rates[i]);
  }
  return v;
}

// The rates of the Supported and Extended Supported Rates elements among `elements`, in
// order; nullopt when an element runs past the end.
inline std::optional<std::vector<uint8_t>> DlsRatesOf(const std::vector<uint8_t>& elements) {
  std::vector<uint8_t> rates;
  size_t at = 0;
  while (at + 2 <= elements.size()) {
    const size_t length = elements[at + 1];
    if (at + 2 + length > elements.size()) return std::nullopt;
    if (elements[at] == kDlsIeRates || elements[at] == kDlsIeExtendedRates)
      for (size_t i = 0; i < length; i++) rates.push_back(elements[at + 2 + i]);
    at += 2 + length;
  }
  if (at != elements.size()) return std::nullopt;
  return rates;
}

inline std::vector<uint8_t> EncodeDlsRequest(const DlsRequest& r) {
  std::vector<uint8_t> v = {kDlsCategory, kDlsActionRequest};
  dls_detail::PutMac(v, r.destination);
  dls_detail::PutMac(v, r.source);
  dls_detail::Put16(v, r.capability);
  dls_detail::Put16(v, r.timeout);
  for (uint8_t b : r.elements) v.push_back(b);
  return v;
}

// Capability and elements follow only a response of status 0.
inline std::vector<uint8_t> EncodeDlsResponse(const DlsResponse& r) {
  std::vector<uint8_t> v = {kDlsCategory, kDlsActionResponse};
  dls_detail::Put16(v, r.status);
  dls_detail::PutMac(v, r.destination);
  dls_detail::PutMac(v, r.source);
  if (r.status == kDlsStatusSuccess) {
    dls_detail::Put16(v, r.capability);
    for (uint8_t b : r.elements) v.push_back(b);
  }
  return v;
}

inline std::vector<uint8_t> EncodeDlsTeardown(const DlsTeardown& t) {
  std::vector<uint8_t> v = {kDlsCategory, kDlsActionTeardown};
  dls_detail::PutMac(v, t.destination);
  dls_detail::PutMac(v, t.source);
  dls_detail::Put16(v, t.reason);
  return v;
}

// Decoders of a body (category first); nullopt for another category or action, or a body
// too short for its fixed fields (a successful response needs its capability field).
inline std::optional<DlsRequest> DecodeDlsRequest(const uint8_t* body, size_t length) {
  if (!body || length < kDlsRequestFixed || body[0] != kDlsCategory || body[1] != kDlsActionRequest)
    return std::nullopt;
  DlsRequest r;
  r.destination = dls_detail::GetMac(body + 2);
  r.source = dls_detail::GetMac(body + 8);
  r.capability = dls_detail::Get16(body + 14);
  r.timeout = dls_detail::Get16(body + 16);
  r.elements.assign(body + kDlsRequestFixed, body + length);
  return r;
}

inline std::optional<DlsResponse> DecodeDlsResponse(const uint8_t* body, size_t length) {
  if (!body || length < kDlsResponseFixed || body[0] != kDlsCategory || body[1] != kDlsActionResponse)
    return std::nullopt;
  DlsResponse r;
  r.status = dls_detail::Get16(body + 2);
  r.destination = dls_detail::GetMac(body + 4);
  r.source = dls_detail::GetMac(body + 10);
  if (r.status == kDlsStatusSuccess) {
    if (length < kDlsResponseFixed + 2) return std::nullopt;
    r.capability = dls_detail::Get16(body + 16);
    r.elements.assign(body + kDlsResponseFixed + 2, body + length);
  }
  return r;
}

inline std::optional<DlsTeardown> DecodeDlsTeardown(const uint8_t* body, size_t length) {
  if (!body || length < kDlsTeardownLength || body[0] != kDlsCategory || body[1] != kDlsActionTeardown)
    return std::nullopt;
  DlsTeardown t;
  t.destination = dls_detail::GetMac(body + 2);
  t.source = dls_detail::GetMac(body + 8);
  t.reason = dls_detail::Get16(body + 14);
  return t;
}

}  // namespace sim::air
