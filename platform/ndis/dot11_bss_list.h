// The records of the two BSS list queries: the native 802.11 DOT11_BYTE_ARRAY of
// DOT11_BSS_ENTRY records and the NDIS 5 NDIS_802_11_BSSID_LIST_EX of NDIS_WLAN_BSSID_EX
// records. Little-endian, platform alignment, offsets pinned.
#pragma once

#include <cstddef>

#include "platform/ndis/ndis.h"

struct DOT11_BYTE_ARRAY {
  NDIS_OBJECT_HEADER Header;  // type 0x80, revision 1, size 16
  ULONG uNumOfBytes;
  ULONG uTotalNumOfBytes;
  UCHAR ucBuffer[1];
};
// sizeof is 16 because the one-byte array pads the struct to ULONG alignment, but the payload
// starts at 12. Find the records by the offset: starting at sizeof would skip their first four
// bytes.
static_assert(offsetof(DOT11_BYTE_ARRAY, ucBuffer) == 12);

enum DOT11_BSS_TYPE : ULONG {
  dot11_BSS_type_infrastructure = 1,
  dot11_BSS_type_independent = 2,
  dot11_BSS_type_any = 3,
};

struct DOT11_BSS_ENTRY_PHY_SPECIFIC_INFO {
  // 2412 MHz is 2412 here but 2412000 in the DSConfig of the NDIS 5 record, so converting between
  // the lists takes a factor of 1000.
  ULONG uChCenterFrequency;  // MHz; the frequency-hopping form uses all three words
  ULONG reserved[2];
};

// Natural alignment leaves gaps after dot11BSSID (22 to 24), bInRegDomain (37) and
// usCapabilityInformation (58 to 60). Filling the record field by field leaves those bytes unset.
struct DOT11_BSS_ENTRY {
  ULONG uPhyId;
  DOT11_BSS_ENTRY_PHY_SPECIFIC_INFO PhySpecificInfo;
  UCHAR dot11BSSID[6];
  DOT11_BSS_TYPE dot11BSSType;
  LONG lRSSI;
  ULONG uLinkQuality;
  BOOLEAN bInRegDomain;
  USHORT usBeaconPeriod;
  ULONGLONG ullTimestamp;
  ULONGLONG ullHostTimestamp;
  USHORT usCapabilityInformation;
  ULONG uBufferLength;
  UCHAR ucBuffer[1];
};
static_assert(offsetof(DOT11_BSS_ENTRY, dot11BSSID) == 16 && offsetof(DOT11_BSS_ENTRY, dot11BSSType) == 24 &&
              offsetof(DOT11_BSS_ENTRY, lRSSI) == 28 && offsetof(DOT11_BSS_ENTRY, uLinkQuality) == 32 &&
              offsetof(DOT11_BSS_ENTRY, bInRegDomain) == 36 && offsetof(DOT11_BSS_ENTRY, usBeaconPeriod) == 38 &&
              offsetof(DOT11_BSS_ENTRY, ullTimestamp) == 40 && offsetof(DOT11_BSS_ENTRY, ullHostTimestamp) == 48 &&
              offsetof(DOT11_BSS_ENTRY, usCapabilityInformation) == 56 &&
              offsetof(DOT11_BSS_ENTRY, uBufferLength) == 60 && offsetof(DOT11_BSS_ENTRY, ucBuffer) == 64);
// ULONGLONG alignment rounds 65 bytes up to 72, so sizeof overstates the fixed part by eight: a
// record with 100 bytes of elements takes 64 + 100 = 164.
static_assert(sizeof(DOT11_BSS_ENTRY) == 72);
constexpr ULONG kDot11BssEntryHeader = offsetof(DOT11_BSS_ENTRY, ucBuffer);

#pragma pack(push, 1)
struct NDIS_802_11_SSID_RECORD {
  ULONG SsidLength;
  UCHAR Ssid[32];
};
struct NDIS_802_11_CONFIGURATION_FH {
  ULONG Length;
  ULONG HopPattern;
  ULONG HopSet;
  ULONG DwellTime;
};
struct NDIS_802_11_CONFIGURATION {
  ULONG Length;  // 32
  ULONG BeaconPeriod;
  ULONG ATIMWindow;
  ULONG DSConfig;  // kHz
  NDIS_802_11_CONFIGURATION_FH FHConfig;
};
// The fields follow without gaps: 4 + 6 + 2 puts Ssid at 12, its 36 bytes put Privacy at 48, and
// the 32-byte configuration runs from 60 to 92. Packing removes the tail padding, so sizeof is
// 117.
struct NDIS_WLAN_BSSID_EX {
  ULONG Length;
  UCHAR MacAddress[6];
  UCHAR Reserved[2];
  NDIS_802_11_SSID_RECORD Ssid;
  ULONG Privacy;
  LONG Rssi;
  ULONG NetworkTypeInUse;
  NDIS_802_11_CONFIGURATION Configuration;
  ULONG InfrastructureMode;
  UCHAR SupportedRates[16];
  ULONG IELength;
  UCHAR IEs[1];
};
#pragma pack(pop)
static_assert(sizeof(NDIS_802_11_CONFIGURATION) == 32);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, Ssid) == 12 && offsetof(NDIS_WLAN_BSSID_EX, Privacy) == 48 &&
              offsetof(NDIS_WLAN_BSSID_EX, NetworkTypeInUse) == 56 && offsetof(NDIS_WLAN_BSSID_EX, Configuration) == 60 &&
              offsetof(NDIS_WLAN_BSSID_EX, InfrastructureMode) == 92 &&
              offsetof(NDIS_WLAN_BSSID_EX, SupportedRates) == 96 && offsetof(NDIS_WLAN_BSSID_EX, IELength) == 112 &&
              offsetof(NDIS_WLAN_BSSID_EX, IEs) == 116);
constexpr ULONG kNdisWlanBssidExHeader = offsetof(NDIS_WLAN_BSSID_EX, IEs);
// Leaves 2407 - 116 = 2291 bytes for the elements.
constexpr ULONG kNdisWlanBssidExMaximum = 2407;  // header and elements of one record

// NDIS_802_11_NETWORK_TYPE and NDIS_802_11_NETWORK_INFRASTRUCTURE values.
constexpr ULONG Ndis802_11DS = 1;
constexpr ULONG Ndis802_11OFDM5 = 2;
constexpr ULONG Ndis802_11OFDM24 = 3;
constexpr ULONG Ndis802_11Automode = 4;
// Numbered differently from DOT11_BSS_TYPE: infrastructure is 1 in both, but an independent
// network is 0 here and 2 there, so the value must be mapped, not cast.
constexpr ULONG Ndis802_11IBSS = 0;
constexpr ULONG Ndis802_11Infrastructure = 1;

// NDIS_802_11_BSSID_LIST_EX: u32 NumberOfItems, then the records one after another.
constexpr ULONG kNdisBssidListHeader = 4;
