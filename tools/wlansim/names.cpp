/*
 * Turns numeric codes into printable text by asking name tables first and falling back to the
 * number when a lookup gives null. AssocStatusText builds on ReasonText and IndicationText on
 * StatusText, so a change to either helper also shows in the text built on it.
 */
#include "tools/wlansim/names.h"

#include <cstdio>

#include "platform/ndis/ndis_names.h"
#include "sim/air/sim_ap.h"
#include "win_driver/framework/status.h"

namespace wlansim {

namespace {
std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}
}  // namespace

// The NDIS table is asked before the driver's, so a code known to both prints its NDIS name.
std::string StatusText(uint32_t code) {
  const char* name = NdisStatusName(static_cast<NDIS_STATUS>(code));
  if (!name) name = fwStatusName(code);
  return name ? name : Hex(code);
}

std::string ErrorLogText(uint32_t code) {
  const char* name = NdisErrorCodeName(code);
  return name ? Hex(code) + " " + name : Hex(code);
}

std::string ReasonText(uint16_t reason) {
  const char* name = sim::air::ReasonName(reason);
  return name ? std::to_string(reason) + " (" + name + ")" : std::to_string(reason);
}

std::string AssocStatusText(uint32_t s) {
  const char* name = Dot11AssocStatusName(s);
  if (!name) return Hex(s);
  // Statuses in this range carry an 802.11 reason in their masked bits; outside it those bits are
  // not read as a reason.
  if (s >= DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED && s < DOT11_ASSOC_STATUS_IHV_START)
    return std::string(name) + ", " + ReasonText(static_cast<uint16_t>(s & DOT11_ASSOC_STATUS_REASON_CODE_MASK));
  return name;
}

std::string IndicationText(const platform::ndis::host::StatusRecord& s) {
  platform::ndis::host::StatusRecord named = s;
  named.name = StatusText(static_cast<uint32_t>(s.code));
  return named.Text();
}

std::string RateText(uint32_t halfMbps) {
  char text[24];
  // The low bit is the half megabit: 13 gives 13 / 2 = 6 and prints "6.5 Mb/s".
  if (halfMbps & 1)
    std::snprintf(text, sizeof text, "%u.5 Mb/s", halfMbps / 2);
  else
    std::snprintf(text, sizeof text, "%u Mb/s", halfMbps / 2);
  return text;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string hex;
  for (const uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace wlansim
