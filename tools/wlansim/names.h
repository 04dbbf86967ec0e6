// The texts wlansim prints for codes: the name from the platform's or the driver's table,
// the number when neither names it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndis/host/host.h"

namespace wlansim {

std::string StatusText(uint32_t code);      // an NDIS, kernel or driver status
std::string ErrorLogText(uint32_t code);    // an error-log code
std::string ReasonText(uint16_t reason);    // an 802.11 reason code: "3 (station leaving)"
std::string AssocStatusText(uint32_t s);    // a DOT11 association status, with its 802.11 reason
std::string RateText(uint32_t halfMbps);    // a rate in 500 kb/s units: "6 Mb/s", "5.5 Mb/s"
std::string HexText(const std::vector<uint8_t>& bytes);  // two lower-case digits a byte, as tshark takes keys
// A status indication as the host records it, its code named by StatusText.
std::string IndicationText(const platform::ndis::host::StatusRecord& s);

}  // namespace wlansim
