// The native 802.11 key records of the cipher-key OIDs (default key id, default key,
// key-mapping key), with their sizes and offsets on this platform pinned. Each record ends
// in a one-byte key array; the bytes of the key follow from that offset.
#pragma once

#include <cstddef>

#include "platform/ndis/dot11.h"

constexpr NDIS_OID OID_DOT11_CIPHER_DEFAULT_KEY_ID = 0x0E01018A;
constexpr NDIS_OID OID_DOT11_CIPHER_DEFAULT_KEY = 0x0E01018B;
constexpr NDIS_OID OID_DOT11_CIPHER_KEY_MAPPING_KEY = 0x0E01018C;

constexpr UCHAR DOT11_CIPHER_DEFAULT_KEY_VALUE_REVISION_1 = 1;
constexpr UCHAR DOT11_CIPHER_KEY_MAPPING_KEY_VALUE_BYTE_ARRAY_REVISION_1 = 1;

// DOT11_DIRECTION.
constexpr ULONG DOT11_DIR_INBOUND = 1;
constexpr ULONG DOT11_DIR_OUTBOUND = 2;
constexpr ULONG DOT11_DIR_BOTH = 3;

// DOT11_CIPHER_ALGORITHM values of the key records.
constexpr ULONG DOT11_CIPHER_ALGO_NONE = 0x00;
constexpr ULONG DOT11_CIPHER_ALGO_WEP40 = 0x01;
constexpr ULONG DOT11_CIPHER_ALGO_TKIP = 0x02;
constexpr ULONG DOT11_CIPHER_ALGO_CCMP = 0x04;
constexpr ULONG DOT11_CIPHER_ALGO_WEP104 = 0x05;
constexpr ULONG DOT11_CIPHER_ALGO_WEP = 0x101;

// A counted byte array; the key-mapping OID carries its records in ucBuffer.
struct DOT11_BYTE_ARRAY {
  NDIS_OBJECT_HEADER Header;
  ULONG uNumOfBytes;
  ULONG uTotalNumOfBytes;
  UCHAR ucBuffer[1];
};
static_assert(offsetof(DOT11_BYTE_ARRAY, uNumOfBytes) == 4 && offsetof(DOT11_BYTE_ARRAY, ucBuffer) == 12 &&
              sizeof(DOT11_BYTE_ARRAY) == 16);

struct DOT11_CIPHER_DEFAULT_KEY_VALUE {
  NDIS_OBJECT_HEADER Header;
  ULONG uKeyIndex;
  ULONG AlgorithmId;
  DOT11_MAC_ADDRESS MacAddr;
  BOOLEAN bDelete;
  BOOLEAN bStatic;
  USHORT usKeyLength;
  UCHAR ucKey[1];
};
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, uKeyIndex) == 4 &&
              offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, AlgorithmId) == 8 &&
              offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, MacAddr) == 12 &&
              offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, bDelete) == 18 &&
              offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, bStatic) == 19 &&
              offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, usKeyLength) == 20 &&
              offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) == 22 && sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE) == 24);
constexpr ULONG kDot11DefaultKeyFixedLength = 22;

// One record of the key-mapping byte array: 20 bytes, then usKeyLength key bytes.
struct DOT11_CIPHER_KEY_MAPPING_KEY_VALUE {
  DOT11_MAC_ADDRESS PeerMacAddr;
  ULONG AlgorithmId;
  ULONG Direction;
  BOOLEAN bDelete;
  BOOLEAN bStatic;
  USHORT usKeyLength;
  UCHAR ucKey[1];
};
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, AlgorithmId) == 8 &&
              offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, Direction) == 12 &&
              offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, bDelete) == 16 &&
              offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, usKeyLength) == 18 &&
              offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey) == 20 &&
              sizeof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE) == 24);
constexpr ULONG kDot11KeyMappingKeyFixedLength = 20;

// The key field of a TKIP key: the temporal key, then the two Michael keys.
struct DOT11_KEY_ALGO_TKIP_MIC {
  UCHAR ucIV48Counter[6];
  ULONG ulTKIPKeyLength;
  ULONG ulMICKeyLength;
  UCHAR ucTKIPMICKeys[1];
};
static_assert(offsetof(DOT11_KEY_ALGO_TKIP_MIC, ulTKIPKeyLength) == 8 &&
              offsetof(DOT11_KEY_ALGO_TKIP_MIC, ulMICKeyLength) == 12 &&
              offsetof(DOT11_KEY_ALGO_TKIP_MIC, ucTKIPMICKeys) == 16 && sizeof(DOT11_KEY_ALGO_TKIP_MIC) == 20);
constexpr ULONG kDot11KeyAlgoTkipMicFixedLength = 16;

struct DOT11_KEY_ALGO_CCMP {
  UCHAR ucIV48Counter[6];
  ULONG ulCCMPKeyLength;
  UCHAR ucCCMPKey[1];
};
static_assert(offsetof(DOT11_KEY_ALGO_CCMP, ulCCMPKeyLength) == 8 && offsetof(DOT11_KEY_ALGO_CCMP, ucCCMPKey) == 12 &&
              sizeof(DOT11_KEY_ALGO_CCMP) == 16);
constexpr ULONG kDot11KeyAlgoCcmpFixedLength = 12;
