// The NDIS 5.x 802.11 records that management tools still send inside private requests.
// Little-endian, byte offsets pinned; the driver reads them through bounds-checked
// accessors, never by casting a caller's buffer.
#pragma once

#include <cstddef>

#include "platform/ndis/ndis.h"

#pragma pack(push, 1)
struct NDIS_802_11_KEY {
  ULONG Length;
  ULONG KeyIndex;
  ULONG KeyLength;
  UCHAR BSSID[6];
  UCHAR Reserved[6];
  ULONGLONG KeyRSC;
  UCHAR KeyMaterial[1];
};
struct NDIS_802_11_WEP {
  ULONG Length;
  ULONG KeyIndex;
  ULONG KeyLength;
  UCHAR KeyMaterial[1];
};
struct NDIS_802_11_REMOVE_KEY {
  ULONG Length;
  ULONG KeyIndex;
  UCHAR BSSID[6];
  UCHAR Reserved[2];
};
struct BSSID_INFO {
  UCHAR BSSID[6];
  UCHAR PMKID[16];
};
struct NDIS_802_11_PMKID {
  ULONG Length;
  ULONG BSSIDInfoCount;
  BSSID_INFO BSSIDInfo[1];
};
struct NDIS_802_11_SSID {
  ULONG SsidLength;
  UCHAR Ssid[32];
};
#pragma pack(pop)

static_assert(offsetof(NDIS_802_11_KEY, BSSID) == 12 && offsetof(NDIS_802_11_KEY, KeyRSC) == 24 &&
              offsetof(NDIS_802_11_KEY, KeyMaterial) == 32);
static_assert(offsetof(NDIS_802_11_WEP, KeyMaterial) == 12);
static_assert(sizeof(NDIS_802_11_REMOVE_KEY) == 16);
static_assert(sizeof(BSSID_INFO) == 22 && offsetof(NDIS_802_11_PMKID, BSSIDInfo) == 8);
static_assert(sizeof(NDIS_802_11_SSID) == 36);

// Key index bits of the key records.
constexpr ULONG NDIS_802_11_KEY_TRANSMIT = 0x80000000;
constexpr ULONG NDIS_802_11_KEY_PAIRWISE = 0x40000000;
constexpr ULONG NDIS_802_11_KEY_RSC_VALID = 0x20000000;
constexpr ULONG NDIS_802_11_KEY_FROM_AUTHENTICATOR = 0x10000000;

// OID_802_11_CAPABILITY: the PMKID cache size and the (authentication mode, encryption
// status) pairs supported, in the NDIS 802.11 numbering.
struct NDIS_802_11_AUTHENTICATION_ENCRYPTION {
  ULONG AuthModeSupported;
  ULONG EncryptStatusSupported;
};
struct NDIS_802_11_CAPABILITY {
  ULONG Length;
  ULONG Version;
  ULONG NoOfPMKIDs;
  ULONG NoOfAuthEncryptPairsSupported;
  NDIS_802_11_AUTHENTICATION_ENCRYPTION AuthenticationEncryptionSupported[1];
};
static_assert(sizeof(NDIS_802_11_AUTHENTICATION_ENCRYPTION) == 8 &&
              offsetof(NDIS_802_11_CAPABILITY, AuthenticationEncryptionSupported) == 16);

// NDIS_802_11_AUTHENTICATION_MODE and NDIS_802_11_ENCRYPTION_STATUS values.
constexpr ULONG Ndis802_11AuthModeOpen = 0;
constexpr ULONG Ndis802_11AuthModeShared = 1;
constexpr ULONG Ndis802_11AuthModeWPA = 3;
constexpr ULONG Ndis802_11AuthModeWPAPSK = 4;
constexpr ULONG Ndis802_11AuthModeWPA2 = 6;
constexpr ULONG Ndis802_11AuthModeWPA2PSK = 7;
constexpr ULONG Ndis802_11Encryption1Enabled = 0;  // WEP
constexpr ULONG Ndis802_11EncryptionDisabled = 1;
constexpr ULONG Ndis802_11Encryption2Enabled = 4;  // TKIP
constexpr ULONG Ndis802_11Encryption3Enabled = 6;  // AES
