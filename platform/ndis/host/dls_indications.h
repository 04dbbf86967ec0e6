// The management software's reading of the driver's direct-link indications (private codes
// 0x22 DLS confirm, 0x23 DLS teardown confirm, 0x24 DLS direct path), from their published
// layout: {peer (6 bytes); 2 reserved; u32 value}, little-endian, the record head removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ndis/host/host.h"

namespace platform::ndis::host {

constexpr uint16_t kDlsIndConfirm = 0x22;
constexpr uint16_t kDlsIndTeardownConfirm = 0x23;
constexpr uint16_t kDlsIndDirect = 0x24;

struct DlsNotice {
  uint16_t code = 0;
  std::array<uint8_t, 6> peer{};
  uint32_t value = 0;
};

// Unset for another code or a record that is not 12 data bytes.
std::optional<DlsNotice> DecodeDlsIndication(const StatusRecord& r);
// One line for a person ("DLS confirm 02:00:00:00:00:07: established", ...); empty for
// other records.
std::string DescribeDlsIndication(const StatusRecord& r);

}  // namespace platform::ndis::host
