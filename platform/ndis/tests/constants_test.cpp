// The constants table against the cross-compiler's headers, where they are installed:
// every #define of ours that they define too must have their value.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "platform/ndis/driver.h"

namespace {

// Pairs the spelling of a constant with our value for it, so the same name can be looked up in the
// other headers.
struct Entry {
  const char* name;
  uint64_t value;
};
// The # operator takes the name before macro expansion, while the cast sees the value. Going
// through uint32_t first stops sign extension: a signed status 0xC0000001 would otherwise widen to
// 0xFFFFFFFFC0000001 and not equal the 32-bit number that Evaluate yields.
#define E(n) Entry{#n, static_cast<uint64_t>(static_cast<uint32_t>(n))}
// NDIS_MINIPORT_MAJOR/MINOR_VERSION are left out: there they follow the build's chosen version.
const Entry kOurs[] = {
    E(STATUS_SUCCESS),
    E(STATUS_PENDING),
    E(STATUS_TIMEOUT),
    E(STATUS_BUFFER_OVERFLOW),
    E(STATUS_UNSUCCESSFUL),
    E(STATUS_NOT_IMPLEMENTED),
    E(STATUS_INVALID_PARAMETER),
    E(STATUS_INVALID_DEVICE_REQUEST),
    E(STATUS_BUFFER_TOO_SMALL),
    E(STATUS_INSUFFICIENT_RESOURCES),
    E(STATUS_NOT_SUPPORTED),
    E(STATUS_INVALID_DEVICE_STATE),
    E(STATUS_NETWORK_UNREACHABLE),
    E(NDIS_STATUS_SUCCESS),
    E(NDIS_STATUS_PENDING),
    E(NDIS_STATUS_NOT_ACCEPTED),
    E(NDIS_STATUS_MEDIA_CONNECT),
    E(NDIS_STATUS_MEDIA_DISCONNECT),
    E(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION),
    E(NDIS_STATUS_LINK_STATE),
    E(NDIS_STATUS_DOT11_SCAN_CONFIRM),
    E(NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED),
    E(NDIS_STATUS_DOT11_ASSOCIATION_START),
    E(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION),
    E(NDIS_STATUS_DOT11_CONNECTION_START),
    E(NDIS_STATUS_DOT11_CONNECTION_COMPLETION),
    E(NDIS_STATUS_DOT11_ROAMING_START),
    E(NDIS_STATUS_DOT11_ROAMING_COMPLETION),
    E(NDIS_STATUS_DOT11_DISASSOCIATION),
    E(NDIS_STATUS_DOT11_TKIPMIC_FAILURE),
    E(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST),
    E(NDIS_STATUS_DOT11_PHY_STATE_CHANGED),
    E(NDIS_STATUS_DOT11_LINK_QUALITY),
    E(NDIS_STATUS_BUFFER_OVERFLOW),
    E(NDIS_STATUS_FAILURE),
    E(NDIS_STATUS_INVALID_PARAMETER),
    E(NDIS_STATUS_RESOURCES),
    E(NDIS_STATUS_NOT_SUPPORTED),
    E(NDIS_STATUS_CLOSING),
    E(NDIS_STATUS_HARD_ERRORS),
    E(NDIS_STATUS_BAD_VERSION),
    E(NDIS_STATUS_OPEN_FAILED),
    E(NDIS_STATUS_DEVICE_FAILED),
    E(NDIS_STATUS_REQUEST_ABORTED),
    E(NDIS_STATUS_RESET_IN_PROGRESS),
    E(NDIS_STATUS_INVALID_PACKET),
    E(NDIS_STATUS_ADAPTER_NOT_READY),
    E(NDIS_STATUS_INVALID_LENGTH),
    E(NDIS_STATUS_INVALID_DATA),
    E(NDIS_STATUS_BUFFER_TOO_SHORT),
    E(NDIS_STATUS_INVALID_OID),
    E(NDIS_STATUS_ADAPTER_REMOVED),
    E(NDIS_STATUS_UNSUPPORTED_MEDIA),
    E(NDIS_STATUS_FILE_NOT_FOUND),
    E(NDIS_STATUS_ALREADY_MAPPED),
    E(NDIS_STATUS_DOT11_MEDIA_IN_USE),
    E(NDIS_STATUS_DOT11_POWER_STATE_INVALID),
    E(NDIS_STATUS_PAUSED),
    E(NDIS_OBJECT_TYPE_DEFAULT),
    E(NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS),
    E(NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION),
    E(NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT),
    E(NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS),
    E(NDIS_OBJECT_TYPE_OID_REQUEST),
    E(NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS),
    E(NDIS_OBJECT_TYPE_STATUS_INDICATION),
    E(NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS),
    E(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES),
    E(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES),
    E(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES),
    E(NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT),
    E(NDIS_OBJECT_REVISION_1),
    E(NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1),
    E(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1),
    E(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1),
    E(NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1),
    E(NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1),
    E(NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1),
    E(NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1),
    E(NDIS_OID_REQUEST_REVISION_1),
    E(NDIS_STATUS_INDICATION_REVISION_1),
    E(NDIS_PORT_CHARACTERISTICS_REVISION_1),
    E(NDIS_SG_DMA_DESCRIPTION_REVISION_1),
    E(NDIS_CONFIGURATION_OBJECT_REVISION_1),
    E(NDIS_TIMER_CHARACTERISTICS_REVISION_1),
    E(NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1),
    E(NET_PNP_EVENT_NOTIFICATION_REVISION_1),
    E(NET_DEVICE_PNP_EVENT_REVISION_1),
    E(DOT11_EXTSTA_ATTRIBUTES_REVISION_1),
    E(DOT11_EXTSTA_SEND_CONTEXT_REVISION_1),
    E(DOT11_EXTSTA_RECV_CONTEXT_REVISION_1),
    E(DOT11_PHY_STATE_PARAMETERS_REVISION_1),
    E(NDIS_STATISTICS_INFO_REVISION_1),
    E(NDIS_MINIPORT_INTERRUPT_REVISION_1),
    E(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1),
    E(NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1),
    E(NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE),
    E(NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM),
    E(NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK),
    E(NDIS_MINIPORT_ATTRIBUTES_NOT_CO_NDIS),
    E(NDIS_MINIPORT_ATTRIBUTES_DO_NOT_BIND_TO_ALL_CO),
    E(NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND),
    E(NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER),
    E(NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA),
    E(NDIS_MAC_OPTION_TRANSFERS_NOT_PEND),
    E(NDIS_MAC_OPTION_NO_LOOPBACK),
    E(NDIS_MAC_OPTION_8021P_PRIORITY),
    E(NDIS_MAX_PHYS_ADDRESS_LENGTH),
    E(NDIS_SEND_FLAGS_DISPATCH_LEVEL),
    E(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL),
    E(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL),
    E(NDIS_RECEIVE_FLAGS_RESOURCES),
    E(NDIS_RETURN_FLAGS_DISPATCH_LEVEL),
    E(NDIS_SG_DMA_64_BIT_ADDRESS),
    E(NDIS_DEFAULT_PORT_NUMBER),
    E(NDIS_STATISTICS_INFO_SIZE)};
#undef E

// The test is skipped when ntddndis.h is not found under this directory.
constexpr char kHeaders[] = "/usr/share/mingw-w64/include";

// name -> value text of every object-like #define in the given headers.
std::map<std::string, std::string> ReadDefines() {
  std::map<std::string, std::string> d;
  const std::regex line(R"(^\s*#\s*define\s+([A-Za-z0-9_]+)\s+(.+?)\s*(/[/*].*)?$)");
  // The order matters when two headers define the same name: emplace keeps the first value seen
  // and ignores later ones.
  for (const char* file : {"ntstatus.h", "ntddndis.h", "windot11.h", "ddk/ndis.h", "ddk/ntddndis.h"}) {
    // A header that cannot be opened gives a stream whose first getline fails, so it adds no names
    // and raises no error.
    std::ifstream f(std::string(kHeaders) + "/" + file);
    std::string text;
    std::smatch m;
    while (std::getline(f, text))
      if (std::regex_match(text, m, line)) d.emplace(m[1], m[2]);
  }
  return d;
}

// The number in a value text: 0x1234L, ((NDIS_STATUS)0xC0010016L), or another name.
bool Evaluate(const std::map<std::string, std::string>& d, std::string text, uint64_t* out, int depth = 0) {
  // Accepts one literal with optional parentheses, cast and suffix; group 2 is the bare number. An
  // expression such as (A | B) or a negative number matches neither this pattern nor the alias
  // one, so Evaluate returns false for it.
  const std::regex number(R"(^[(\s]*(\([A-Za-z_ ]+\))?\s*(0[xX][0-9A-Fa-f]+|[0-9]+)[uUlL]*[)\s]*$)");
  std::smatch m;
  // Base 0 lets strtoull tell hex, octal and decimal apart by prefix as C does, and the mask keeps
  // the low 32 bits, the same width that E stores.
  if (std::regex_match(text, m, number)) {
    *out = std::strtoull(m[2].str().c_str(), nullptr, 0) & 0xFFFFFFFFu;
    return true;
  }
  const std::regex alias(R"(^[(\s]*(\([A-Za-z_ ]+\))?\s*([A-Za-z_][A-Za-z0-9_]*)[)\s]*$)");
  // The depth limit ends a cycle such as A defined as B and B as A. Since the number pattern is
  // tried first, a chain of four aliases still resolves when the fifth text is a number.
  if (depth < 4 && std::regex_match(text, m, alias)) {
    auto it = d.find(m[2]);
    // An alias that these headers do not define makes the whole value unreadable, which the caller
    // treats as nothing to compare.
    return it != d.end() && Evaluate(d, it->second, out, depth + 1);
  }
  return false;
}

// A name fails only when the headers give it a readable value that differs from ours. Names they
// lack, or define by an expression Evaluate cannot read, are passed over.
TEST(NdisConstants, MatchTheCrossCompilerHeaders) {
  if (!std::filesystem::exists(std::string(kHeaders) + "/ntddndis.h")) GTEST_SKIP() << "mingw-w64 headers not installed";
  const auto defines = ReadDefines();
  // Counts real comparisons, because the loop alone would also pass if every name were skipped.
  int compared = 0;
  for (const Entry& e : kOurs) {
    auto it = defines.find(e.name);
    uint64_t theirs;
    // The order of the two tests matters: the iterator is dereferenced only after the end check,
    // and theirs has a value only when Evaluate returned true.
    if (it == defines.end() || !Evaluate(defines, it->second, &theirs)) continue;
    EXPECT_EQ(e.value, theirs) << e.name << " is " << it->second << " there";
    compared++;
  }
  // At least 41 names must have been compared, so a pattern that stopped matching the headers
  // shows up as a failure here.
  EXPECT_GT(compared, 40);
}

}  // namespace
