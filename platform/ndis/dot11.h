// The native 802.11 and NDIS records a native 802.11 miniport fills or reads, with their
// sizes on this 64-bit platform pinned.
#pragma once

#include <cstddef>

#include "platform/ndis/ndis.h"

using DOT11_MAC_ADDRESS = UCHAR[6];

// Defined by the driver's framework (its PHY attribute builder); NDIS only carries it.
struct DOT11_PHY_ATTRIBUTES;

// The native 802.11 send context (media-specific information of a sent list).
struct DOT11_EXTSTA_SEND_CONTEXT {
  NDIS_OBJECT_HEADER Header;
  // Ends at 6, so two bytes of padding precede uPhyId at 8.
  USHORT usExemptionActionType;
  ULONG uPhyId;
  ULONG uDelayedSleepValue;
  PVOID pvMediaSpecificInfo;
  ULONG uSendFlags;
};
// The flags end at 28; the pointer member's 8-byte alignment rounds the size up to 32.
static_assert(sizeof(DOT11_EXTSTA_SEND_CONTEXT) == 32);

// The native 802.11 receive context (media-specific information of an indicated list).
struct DOT11_EXTSTA_RECV_CONTEXT {
  NDIS_OBJECT_HEADER Header;
  ULONG uReceiveFlags;
  ULONG uPhyId;
  ULONG uChCenterFrequency;
  USHORT usNumberOfMPDUsReceived;
  // Signed, unlike its neighbours. It sits at 20, after two bytes of padding that follow the
  // 16-bit count.
  LONG lRSSI;
  UCHAR ucDataRate;
  ULONG uSizeMediaSpecificInfo;
  PVOID pvMediaSpecificInfo;
  ULONGLONG ullTimestamp;
};
// The single data rate byte at 24 is followed by three bytes of padding, which puts the size at
// 28, the pointer at 32 and the timestamp at 40.
static_assert(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == 48);

// The values combine as bits: 3 is phy (1) plus mac (2), so testing the mac bit matches both 2 and
// 3.
enum DOT11_RESET_TYPE { dot11_reset_type_phy = 1, dot11_reset_type_mac = 2, dot11_reset_type_phy_and_mac = 3 };
struct DOT11_RESET_REQUEST {
  DOT11_RESET_TYPE dot11ResetType;
  DOT11_MAC_ADDRESS dot11MacAddress;
  BOOLEAN bSetDefaultMIB;
};
// 4 + 6 + 1 = 11 bytes, rounded up to the enum's 4-byte alignment.
static_assert(sizeof(DOT11_RESET_REQUEST) == 12);

struct DOT11_PHY_STATE_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG uPhyId;
  BOOLEAN bHardwarePhyState;
  BOOLEAN bSoftwarePhyState;
};
static_assert(sizeof(DOT11_PHY_STATE_PARAMETERS) == 12);

// OID_GEN_STATISTICS.
struct NDIS_STATISTICS_INFO {
  NDIS_OBJECT_HEADER Header;
  ULONG SupportedStatistics;
  ULONG64 ifInDiscards;
  ULONG64 ifInErrors;
  ULONG64 ifHCInOctets;
  ULONG64 ifHCInUcastPkts;
  ULONG64 ifHCInMulticastPkts;
  ULONG64 ifHCInBroadcastPkts;
  ULONG64 ifHCOutOctets;
  ULONG64 ifHCOutUcastPkts;
  ULONG64 ifHCOutMulticastPkts;
  ULONG64 ifHCOutBroadcastPkts;
  ULONG64 ifOutErrors;
  ULONG64 ifOutDiscards;
  ULONG64 ifHCInUcastOctets;
  ULONG64 ifHCInMulticastOctets;
  ULONG64 ifHCInBroadcastOctets;
  ULONG64 ifHCOutUcastOctets;
  ULONG64 ifHCOutMulticastOctets;
  ULONG64 ifHCOutBroadcastOctets;
};
// Header and mask fill the first 8 bytes, and 18 counters of 8 bytes follow: 152 in all. The
// constant comes from ndis.h, so a counter added here has to be matched there.
static_assert(sizeof(NDIS_STATISTICS_INFO) == NDIS_STATISTICS_INFO_SIZE);

// Ports.
struct NDIS_PORT_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  NDIS_PORT_NUMBER PortNumber;
  ULONG Flags;
  NDIS_PORT_TYPE Type;
  ULONG MediaConnectState;
  // The fields before it end at 20, so four bytes of padding put this one at 24.
  ULONG64 XmitLinkSpeed;
  ULONG64 RcvLinkSpeed;
  ULONG Direction;
  ULONG SendControlState;
  ULONG RcvControlState;
  ULONG SendAuthorizationState;
  ULONG RcvAuthorizationState;
};
// The last field ends at 60, and the 64-bit link speeds round the size up to 64.
static_assert(sizeof(NDIS_PORT_CHARACTERISTICS) == 64);

struct NDIS_PORT {
  // Ports form a singly linked list through this pointer.
  NDIS_PORT* Next;
  PVOID NdisReserved;
  PVOID MiniportReserved;
  PVOID ProtocolReserved;
  NDIS_PORT_CHARACTERISTICS PortCharacteristics;
};
// Four pointers, 32 bytes, then the 64 bytes of characteristics.
static_assert(sizeof(NDIS_PORT) == 96);

// The extensible-station attributes of the native 802.11 attributes.
struct DOT11_AUTH_CIPHER_PAIR {
  ULONG AuthAlgoId;
  ULONG CipherAlgoId;
};
struct DOT11_EXTSTA_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  ULONG uScanSSIDListSize;
  ULONG uDesiredBSSIDListSize;
  ULONG uDesiredSSIDListSize;
  ULONG uExcludedMacAddressListSize;
  ULONG uPrivacyExemptionListSize;
  ULONG uKeyMappingTableSize;
  ULONG uDefaultKeyTableSize;
  ULONG uWEPKeyValueMaxLength;
  ULONG uPMKIDCacheSize;
  ULONG uMaxNumPerSTADefaultKeyTables;
  // The three single-byte fields occupy 44 to 46; one byte of padding brings the next count to 48.
  BOOLEAN bStrictlyOrderedServiceClassImplementation;
  UCHAR ucSupportedQoSProtocolFlags;
  BOOLEAN bSafeModeImplemented;
  ULONG uNumSupportedCountryOrRegionStrings;
  PVOID pSupportedCountryOrRegionStrings;
  // From here on, four pairs of a count and a pointer run from 64 to 128, each 16 bytes because
  // the pointer's alignment leaves four bytes after the count. The record holds addresses only, so
  // the arrays have to stay alive for as long as it is read.
  ULONG uInfraNumSupportedUcastAlgoPairs;
  DOT11_AUTH_CIPHER_PAIR* pInfraSupportedUcastAlgoPairs;
  ULONG uInfraNumSupportedMcastAlgoPairs;
  DOT11_AUTH_CIPHER_PAIR* pInfraSupportedMcastAlgoPairs;
  ULONG uAdhocNumSupportedUcastAlgoPairs;
  DOT11_AUTH_CIPHER_PAIR* pAdhocSupportedUcastAlgoPairs;
  ULONG uAdhocNumSupportedMcastAlgoPairs;
  DOT11_AUTH_CIPHER_PAIR* pAdhocSupportedMcastAlgoPairs;
};
static_assert(sizeof(DOT11_EXTSTA_ATTRIBUTES) == 128);

// OID_DOT11_STATISTICS: the MAC counters of unicast and of group frames, then one PHY
// block per PHY of the adapter (the record declares the first; more follow it).
struct DOT11_MAC_FRAME_STATISTICS {
  ULONGLONG ullTransmittedFrameCount;
  ULONGLONG ullReceivedFrameCount;
  ULONGLONG ullTransmittedFailureFrameCount;
  ULONGLONG ullReceivedFailureFrameCount;
  ULONGLONG ullWEPExcludedCount;
  ULONGLONG ullTKIPLocalMICFailures;
  ULONGLONG ullTKIPReplays;
  ULONGLONG ullTKIPICVErrorCount;
  ULONGLONG ullCCMPReplays;
  ULONGLONG ullCCMPDecryptErrors;
  ULONGLONG ullWEPUndecryptableCount;
  ULONGLONG ullWEPICVErrorCount;
  ULONGLONG ullDecryptSuccessCount;
  ULONGLONG ullDecryptFailureCount;
};
// 14 counters of 8 bytes, with no header of its own.
static_assert(sizeof(DOT11_MAC_FRAME_STATISTICS) == 112);

struct DOT11_PHY_FRAME_STATISTICS {
  ULONGLONG ullTransmittedFrameCount;
  ULONGLONG ullMulticastTransmittedFrameCount;
  ULONGLONG ullFailedCount;
  ULONGLONG ullRetryCount;
  ULONGLONG ullMultipleRetryCount;
  ULONGLONG ullMaxTXLifetimeExceededCount;
  ULONGLONG ullTransmittedFragmentCount;
  ULONGLONG ullRTSSuccessCount;
  ULONGLONG ullRTSFailureCount;
  ULONGLONG ullACKFailureCount;
  ULONGLONG ullReceivedFrameCount;
  ULONGLONG ullMulticastReceivedFrameCount;
  ULONGLONG ullPromiscuousReceivedFrameCount;
  ULONGLONG ullMaxRXLifetimeExceededCount;
  ULONGLONG ullFrameDuplicateCount;
  ULONGLONG ullReceivedFragmentCount;
  ULONGLONG ullPromiscuousReceivedFragmentCount;
  ULONGLONG ullFCSErrorCount;
};
static_assert(sizeof(DOT11_PHY_FRAME_STATISTICS) == 144);

struct DOT11_STATISTICS {
  NDIS_OBJECT_HEADER Header;
  // Starts at 8, not 4: the 64-bit counters leave four bytes of padding after the header.
  ULONGLONG ullFourWayHandshakeFailures;
  ULONGLONG ullTKIPCounterMeasuresInvoked;
  ULONGLONG ullReserved;
  DOT11_MAC_FRAME_STATISTICS MacUcastCounters;
  DOT11_MAC_FRAME_STATISTICS MacMcastCounters;
  // Declared with one element but used as the start of a run: n PHYs take 256 + 144 * n bytes, so
  // two need 544.
  DOT11_PHY_FRAME_STATISTICS PhyCounters[1];
};
static_assert(sizeof(DOT11_STATISTICS) == 400);
// 8 for the padded header, 24 for three counters and 2 * 112 for the MAC blocks make 256, where
// the PHY blocks begin.
static_assert(offsetof(DOT11_STATISTICS, PhyCounters) == 256);

// OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM and the enabled cipher OIDs: object header
// {0x80, 1, 16}, then the ids (12 + 4n bytes; the record declares the first).
struct DOT11_AUTH_ALGORITHM_LIST {
  NDIS_OBJECT_HEADER Header;
  ULONG uNumOfEntries;
  ULONG uTotalNumOfEntries;
  ULONG AlgorithmIds[1];
};
// sizeof already includes one id, so lengths are counted from the offset 12: an empty list takes
// 12 bytes and three ids take 24.
static_assert(sizeof(DOT11_AUTH_ALGORITHM_LIST) == 16 && offsetof(DOT11_AUTH_ALGORITHM_LIST, AlgorithmIds) == 12);
using DOT11_CIPHER_ALGORITHM_LIST = DOT11_AUTH_ALGORITHM_LIST;

// The ULONG base fixes the size at 4 bytes, which the layout of the association entry below
// depends on.
enum DOT11_ASSOCIATION_STATE : ULONG {
  dot11_assoc_state_zero = 0,
  dot11_assoc_state_unauth_unassoc = 1,
  dot11_assoc_state_auth_unassoc = 2,
  dot11_assoc_state_auth_assoc = 3,
};
enum DOT11_POWER_MODE : ULONG { dot11_power_mode_unknown = 0, dot11_power_mode_active = 1, dot11_power_mode_powersave = 2 };

// One entry of OID_DOT11_ENUM_ASSOCIATION_INFO.
struct DOT11_ASSOCIATION_INFO_EX {
  DOT11_MAC_ADDRESS PeerMacAddress;
  DOT11_MAC_ADDRESS BSSID;
  USHORT usCapabilityInformation;
  USHORT usListenInterval;
  // An odd length: the rates run from 16 to 270, and one byte of padding puts the association id
  // at 272.
  UCHAR ucPeerSupportedRates[255];
  USHORT usAssociationID;
  DOT11_ASSOCIATION_STATE dot11AssociationState;
  DOT11_POWER_MODE dot11PowerMode;
  LARGE_INTEGER liAssociationUpTime;
  ULONGLONG ullNumOfTxPacketSuccesses;
  ULONGLONG ullNumOfTxPacketFailures;
  ULONGLONG ullNumOfRxPacketSuccesses;
  ULONGLONG ullNumOfRxPacketFailures;
};
static_assert(sizeof(DOT11_ASSOCIATION_INFO_EX) == 328);
// The id, the two enums and padding lead up to the time at 288, which needs 8-byte alignment; the
// four packet counters follow from 296 and end at 328.
static_assert(offsetof(DOT11_ASSOCIATION_INFO_EX, ullNumOfTxPacketSuccesses) == 296);

// The answer of OID_DOT11_ENUM_ASSOCIATION_INFO: the entries follow the counts at their
// 8-byte alignment, so the first one starts at 16, not right after the counts.
struct DOT11_ASSOCIATION_INFO_LIST {
  NDIS_OBJECT_HEADER Header;
  ULONG uNumOfEntries;
  ULONG uTotalNumOfEntries;
  DOT11_ASSOCIATION_INFO_EX dot11AssocInfo[1];
};
static_assert(offsetof(DOT11_ASSOCIATION_INFO_LIST, uNumOfEntries) == 4 &&
              offsetof(DOT11_ASSOCIATION_INFO_LIST, uTotalNumOfEntries) == 8 &&
              offsetof(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo) == 16);
// 16 + 328 for the one declared entry. An answer with n entries takes 16 + 328 * n bytes, so three
// need 1000.
static_assert(sizeof(DOT11_ASSOCIATION_INFO_LIST) == 344);

// ---- Scan request (OID_DOT11_SCAN_REQUEST) ------------------------------------------
struct DOT11_SSID {
  // Gives the number of valid bytes in ucSSID. A 32-byte name fills the array with no terminator,
  // so the bytes cannot be read as a C string.
  ULONG uSSIDLength;
  UCHAR ucSSID[32];
};
static_assert(sizeof(DOT11_SSID) == 36);

// The fixed part is 56 bytes; the offsets count from its end (ucBuffer).
struct DOT11_SCAN_REQUEST_V2 {
  // The record starts directly with this field; unlike most records here, it has no object header.
  ULONG dot11BSSType;
  DOT11_MAC_ADDRESS dot11BSSID;
  ULONG dot11ScanType;
  BOOLEAN bRestrictedScan;
  // Offset 0 means byte 56 of the record. Two SSIDs placed there take 2 * 36 = 72 bytes, so data
  // right behind them has offset 72, which is byte 128 of the record.
  ULONG udot11SSIDsOffset;
  ULONG uNumOfdot11SSIDs;
  BOOLEAN bUseRequestIE;
  ULONG uRequestIDsOffset;
  ULONG uNumOfRequestIDs;
  ULONG uPhyTypeInfosOffset;
  ULONG uNumOfPhyTypeInfos;
  ULONG uIEsOffset;
  // A length in bytes, whereas the other sections give a number of entries.
  ULONG uIEsLength;
  UCHAR ucBuffer[1];
};
// Differs from sizeof, which is 60: the one declared buffer byte ends at 57 and is rounded up to
// the 4-byte alignment.
constexpr ULONG kDot11ScanRequestV2FixedLength = 56;
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, dot11ScanType) == 12 &&
              offsetof(DOT11_SCAN_REQUEST_V2, udot11SSIDsOffset) == 20 &&
              offsetof(DOT11_SCAN_REQUEST_V2, uPhyTypeInfosOffset) == 40 &&
              offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer) == kDot11ScanRequestV2FixedLength);

// One PHY entry: 28 bytes then uChannelListSize bytes of channel list.
struct DOT11_PHY_TYPE_INFO {
  ULONG dot11PhyType;
  BOOLEAN bUseParameters;
  ULONG uProbeDelay;
  ULONG uMinChannelTime;
  ULONG uMaxChannelTime;
  ULONG ChDescriptionType;
  // Sets the length of the entry: 11 bytes of channels make 28 + 11 = 39. Entries therefore have
  // to be walked by their computed length and cannot be indexed as an array.
  ULONG uChannelListSize;
  UCHAR ucChannelListBuffer[1];
};
// An entry with an empty channel list is 28 bytes, shorter than the 32 of sizeof, so a minimum
// length check has to use this constant.
constexpr ULONG kDot11PhyTypeInfoFixedLength = 28;
static_assert(sizeof(DOT11_PHY_TYPE_INFO) == 32 &&
              offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer) == kDot11PhyTypeInfoFixedLength);
