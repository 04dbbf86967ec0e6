// Readers of the constant registry parameter tables.
#include "win_driver/framework/registry.h"

#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"

namespace {

// Equal to the size of the keyword arrays in the rows, so a keyword that fills its array without a
// terminator is still read within bounds.
constexpr ULONG kKeywordChars = 32;
constexpr ULONG kStrValueBytes = 256;
constexpr USHORT kMaxStringParameterBytes = 510;  // 255 UTF-16 characters
constexpr ULONG kNetworkAddressBytes = 6;

// The row's keyword as the counted UTF-16 string the configuration reads take.
struct Keyword {
  // The string below points into this array, so a copied Keyword would still refer to the
  // original's text. It has to live until the configuration read returns.
  WCHAR text[kKeywordChars + 1];
  NDIS_STRING string;
  explicit Keyword(const char* keyword) {
    USHORT n = 0;
    // The cast to unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (; n < kKeywordChars && keyword[n]; n++) text[n] = static_cast<unsigned char>(keyword[n]);
    text[n] = 0;
    string.Buffer = text;
    // Counted in bytes, the terminator left out here and included in MaximumLength: "Abc" gives 6
    // and 8.
    string.Length = static_cast<USHORT>(n * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
  }
};

bool IsNetworkAddress(const char* keyword) {
  static const char kName[] = "NetworkAddress";
  // sizeof counts the terminator, so a longer keyword that merely begins with this name does not
  // match, and a shorter one fails at its own terminator. Case matters.
  for (ULONG i = 0; i < sizeof(kName); i++)
    if (keyword[i] != kName[i]) return false;
  return true;
}

}  // namespace

NDIS_STATUS regReadIntTable(NDIS_HANDLE configurationHandle, const RegIntRow* rows, ULONG* values, ULONG rowCount) {
  if (!values || (!rows && rowCount)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (ULONG i = 0; i < rowCount; i++) {
    const RegIntRow& row = rows[i];
    // The default goes in first, so every rejection below can just move on to the next row. It is
    // not itself checked against the range.
    values[row.index] = static_cast<ULONG>(row.defaultValue);
    Keyword keyword(row.keyword);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
    NdisReadConfiguration(&status, &parameter, configurationHandle, &keyword.string, NdisParameterInteger);
    if (status != NDIS_STATUS_SUCCESS || !parameter) continue;
    const ULONG value = parameter->ParameterData.IntegerData;
    // As unsigned numbers, a minimum of 0 with a maximum of -1 (0xFFFFFFFF) accepts every value.
    if (value >= static_cast<ULONG>(row.minimum) && value <= static_cast<ULONG>(row.maximum)) values[row.index] = value;
  }
  return NDIS_STATUS_SUCCESS;
}

// Unlike the integer form, this refuses null rows even when rowCount is 0. A failed conversion
// ends the read at once: earlier slots are filled, the current one holds its default and later
// ones are not written.
NDIS_STATUS regReadStrTable(NDIS_HANDLE configurationHandle, const RegStrRow* rows, RegStrValue* values,
                            ULONG rowCount) {
  if (!rows || !values) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (ULONG i = 0; i < rowCount; i++) {
    const RegStrRow& row = rows[i];
    RegStrValue& slot = values[row.index];
    // The address is six raw bytes, not text, and has an NDIS call of its own. The row's default
    // is ignored; without a six-byte address the slot holds zeros. The length is 6 either way, so
    // it does not tell whether an address was found.
    if (IsNetworkAddress(row.keyword)) {
      RtlZeroMemory(slot.text, kNetworkAddressBytes);
      NDIS_STATUS status = NDIS_STATUS_FAILURE;
      PVOID address = nullptr;
      UINT length = 0;
      NdisReadNetworkAddress(&status, &address, &length, configurationHandle);
      if (status == NDIS_STATUS_SUCCESS && address && length == kNetworkAddressBytes)
        RtlCopyMemory(slot.text, address, kNetworkAddressBytes);
      slot.length = kNetworkAddressBytes;
      continue;
    }

    ULONG defaultLength = row.defaultLength > kStrValueBytes ? kStrValueBytes : row.defaultLength;
    RtlCopyMemory(slot.text, row.defaultText, defaultLength);
    // The last byte copied is forced to zero whatever the row holds. "abc" with defaultLength 4
    // gives length 3; a defaultLength of 300 is cut to 256 and gives length 255.
    if (defaultLength) slot.text[defaultLength - 1] = 0;
    else slot.text[0] = 0;
    slot.length = defaultLength ? defaultLength - 1 : 0;

    Keyword keyword(row.keyword);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
    NdisReadConfiguration(&status, &parameter, configurationHandle, &keyword.string, NdisParameterString);
    if (status != NDIS_STATUS_SUCCESS || !parameter || parameter->ParameterType != NdisParameterString ||
        !parameter->ParameterData.StringData.Buffer ||
        parameter->ParameterData.StringData.Length > kMaxStringParameterBytes)
      continue;

    // Twice the slot's size, so that 255 characters of two bytes each (510) and a terminator fit,
    // and the result can be measured before the slot is touched.
    char converted[2 * kStrValueBytes];
    ANSI_STRING ansi;
    ansi.Buffer = converted;
    ansi.Length = 0;
    ansi.MaximumLength = sizeof(converted);
    // FALSE makes the call write into the buffer supplied above, so there is nothing to free
    // afterwards.
    NTSTATUS result = RtlUnicodeStringToAnsiString(&ansi, &parameter->ParameterData.StringData, FALSE);
    if (!NT_SUCCESS(result)) {
      BREADCRUMB();
      return result;
    }
    // 255 characters convert to as many bytes in a one-byte code page but to more in a
    // multi-byte one; a text that would not fit with its terminator keeps the default.
    if (ansi.Length >= kStrValueBytes) {
      BREADCRUMB();
      continue;
    }
    // Clearing the whole slot removes the rest of a longer default and supplies the terminator, as
    // at most 255 bytes are copied next.
    RtlZeroMemory(slot.text, sizeof(slot.text));
    RtlCopyMemory(slot.text, converted, ansi.Length);
    slot.length = ansi.Length;
  }
  return NDIS_STATUS_SUCCESS;
}
