// The NDIS 6 and native 802.11 constants of the stand-in, in one place: status codes,
// object header types, revisions and record sizes, flags of the data path, and the
// enumerations the miniport entry points take.
// OIDs are not here: the driver numbers them itself.
// tests/constants_test.cpp compares the #define values with the cross-compiler's headers
// where those are installed.
#pragma once

#include "platform/kernel/types.h"

using NDIS_STATUS = int32_t;
// The cast keeps the bit pattern and only changes the sign: 0xC0010004 becomes -1073676284, while
// 0x4001000B stays positive. A sign test therefore separates warnings and errors (top bit set)
// from success and informational codes. Being constexpr, the result can serve as a case label.
constexpr NDIS_STATUS kNdisStatus(uint32_t v) { return static_cast<NDIS_STATUS>(v); }

// ---- Status codes ----------------------------------------------------------------------
// The codes NDIS shares with the kernel are the kernel's (platform/kernel/types.h).
#define NDIS_STATUS_SUCCESS STATUS_SUCCESS
// Pending is not negative, so a sign test takes it for success. Code that must wait for a
// completion has to compare with this code explicitly.
#define NDIS_STATUS_PENDING STATUS_PENDING
#define NDIS_STATUS_NOT_ACCEPTED kNdisStatus(0x00010003u)
// The codes that begin with 0x4 have informational severity. They describe events in status
// indications, and a sign test does not count them as failures.
#define NDIS_STATUS_MEDIA_CONNECT kNdisStatus(0x4001000Bu)
#define NDIS_STATUS_MEDIA_DISCONNECT kNdisStatus(0x4001000Cu)
#define NDIS_STATUS_MEDIA_SPECIFIC_INDICATION kNdisStatus(0x40010012u)
#define NDIS_STATUS_LINK_STATE kNdisStatus(0x40010017u)
// The native 802.11 indications run without a gap from 0x40030000 to 0x4003000C. Each start code
// is followed directly by its completion, such as 2 and 3 for association or 6 and 7 for roaming.
#define NDIS_STATUS_DOT11_SCAN_CONFIRM kNdisStatus(0x40030000u)
#define NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED kNdisStatus(0x40030001u)
#define NDIS_STATUS_DOT11_ASSOCIATION_START kNdisStatus(0x40030002u)
#define NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION kNdisStatus(0x40030003u)
#define NDIS_STATUS_DOT11_CONNECTION_START kNdisStatus(0x40030004u)
#define NDIS_STATUS_DOT11_CONNECTION_COMPLETION kNdisStatus(0x40030005u)
#define NDIS_STATUS_DOT11_ROAMING_START kNdisStatus(0x40030006u)
#define NDIS_STATUS_DOT11_ROAMING_COMPLETION kNdisStatus(0x40030007u)
#define NDIS_STATUS_DOT11_DISASSOCIATION kNdisStatus(0x40030008u)
#define NDIS_STATUS_DOT11_TKIPMIC_FAILURE kNdisStatus(0x40030009u)
#define NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST kNdisStatus(0x4003000Au)
#define NDIS_STATUS_DOT11_PHY_STATE_CHANGED kNdisStatus(0x4003000Bu)
#define NDIS_STATUS_DOT11_LINK_QUALITY kNdisStatus(0x4003000Cu)
// This has warning severity, so it is negative although some data may have been delivered. It
// differs from NDIS_STATUS_BUFFER_TOO_SHORT, which is an error.
#define NDIS_STATUS_BUFFER_OVERFLOW STATUS_BUFFER_OVERFLOW
#define NDIS_STATUS_FAILURE STATUS_UNSUCCESSFUL
#define NDIS_STATUS_INVALID_PARAMETER STATUS_INVALID_PARAMETER
#define NDIS_STATUS_RESOURCES STATUS_INSUFFICIENT_RESOURCES
#define NDIS_STATUS_NOT_SUPPORTED STATUS_NOT_SUPPORTED
#define NDIS_STATUS_CLOSING kNdisStatus(0xC0010002u)
// The top two bits are 10 here, a warning, between neighbours that have 11, an error. The list is
// not in numeric order either, so search it for a value before adding one.
#define NDIS_STATUS_HARD_ERRORS kNdisStatus(0x80010004u)
#define NDIS_STATUS_BAD_VERSION kNdisStatus(0xC0010004u)
#define NDIS_STATUS_OPEN_FAILED kNdisStatus(0xC0010007u)
#define NDIS_STATUS_DEVICE_FAILED kNdisStatus(0xC0010008u)
#define NDIS_STATUS_REQUEST_ABORTED kNdisStatus(0xC001000Cu)
#define NDIS_STATUS_MULTICAST_FULL kNdisStatus(0xC0010009u)
#define NDIS_STATUS_RESET_IN_PROGRESS kNdisStatus(0xC001000Du)
#define NDIS_STATUS_INVALID_PACKET kNdisStatus(0xC001000Fu)
#define NDIS_STATUS_ADAPTER_NOT_READY kNdisStatus(0xC0010011u)
#define NDIS_STATUS_INVALID_LENGTH kNdisStatus(0xC0010014u)
#define NDIS_STATUS_INVALID_DATA kNdisStatus(0xC0010015u)
#define NDIS_STATUS_BUFFER_TOO_SHORT kNdisStatus(0xC0010016u)
#define NDIS_STATUS_INVALID_ADDRESS kNdisStatus(0xC0010022u)
#define NDIS_STATUS_INVALID_OID kNdisStatus(0xC0010017u)
#define NDIS_STATUS_ADAPTER_REMOVED kNdisStatus(0xC0010018u)
#define NDIS_STATUS_UNSUPPORTED_MEDIA kNdisStatus(0xC0010019u)
#define NDIS_STATUS_FILE_NOT_FOUND kNdisStatus(0xC001001Bu)
#define NDIS_STATUS_ALREADY_MAPPED kNdisStatus(0xC001001Du)
// These last codes carry facility 0x23 where the errors above carry 0x01. Compare whole codes,
// because the low 16 bits are unique only within one facility.
#define NDIS_STATUS_DOT11_MEDIA_IN_USE kNdisStatus(0xC0232001u)
#define NDIS_STATUS_DOT11_POWER_STATE_INVALID kNdisStatus(0xC0232002u)
#define NDIS_STATUS_PAUSED kNdisStatus(0xC023002Au)

// ---- Object header types and revisions ------------------------------------------------
#define NDIS_OBJECT_TYPE_DEFAULT 0x80
// These values go into the Type byte of an object header. A receiver checks type, revision and
// size before it reads further, as NdisOidRequest does with 0x96.
#define NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS 0x81
#define NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION 0x83
#define NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT 0x84
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8a
#define NDIS_OBJECT_TYPE_OID_REQUEST 0x96
#define NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS 0x97
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS 0x9c
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x9e
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES 0x9f
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES 0xa1
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xa9

// The revisions down to the interrupt's are all 1, so using another structure's macro goes
// unnoticed at run time. Type and size are what tell the structures apart.
#define NDIS_OBJECT_REVISION_1 1
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 1
#define NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1 1
#define NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1 1
#define NDIS_OID_REQUEST_REVISION_1 1
#define NDIS_STATUS_INDICATION_REVISION_1 1
#define NDIS_PORT_CHARACTERISTICS_REVISION_1 1
#define NDIS_SG_DMA_DESCRIPTION_REVISION_1 1
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
#define NDIS_TIMER_CHARACTERISTICS_REVISION_1 1
#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
#define NET_PNP_EVENT_NOTIFICATION_REVISION_1 1
#define NET_DEVICE_PNP_EVENT_REVISION_1 1
#define DOT11_EXTSTA_ATTRIBUTES_REVISION_1 1
#define DOT11_EXTSTA_SEND_CONTEXT_REVISION_1 1
#define DOT11_EXTSTA_RECV_CONTEXT_REVISION_1 1
#define DOT11_PHY_STATE_PARAMETERS_REVISION_1 1
#define NDIS_STATISTICS_INFO_REVISION_1 1

#define NDIS_MINIPORT_INTERRUPT_REVISION_1 1

// This is the 64-bit layout: a 4-byte header, a 4-byte tag and two 8-byte pointers make 24.
#define NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 24
#define NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 96
#define NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 112

// ---- Miniport driver and adapter attributes ---------------------------------------------
// The NDIS version the miniports here are built for.
#define NDIS_MINIPORT_MAJOR_VERSION 6
#define NDIS_MINIPORT_MINOR_VERSION 0
// The attributes are single bits to be combined with OR: hardware device, surprise removal and bus
// master give 0x01 | 0x04 | 0x40 = 0x45.
#define NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE 0x00000001
#define NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM 0x00000002
#define NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK 0x00000004
#define NDIS_MINIPORT_ATTRIBUTES_NOT_CO_NDIS 0x00000008
#define NDIS_MINIPORT_ATTRIBUTES_DO_NOT_BIND_TO_ALL_CO 0x00000010
#define NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND 0x00000020
#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER 0x00000040
// The MAC options are a separate set of bits that overlaps the attributes above: 0x08 is
// no-loopback here but not-CoNDIS there. The two sets must not be mixed in one field.
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008
#define NDIS_MAC_OPTION_8021P_PRIORITY 0x00000040
// This is the capacity of an address array, not the length of an address. A 6-byte Ethernet
// address leaves 26 bytes unused, so a length field such as MacAddressLength has to go with it.
#define NDIS_MAX_PHYS_ADDRESS_LENGTH 32

// ---- Data-path flags --------------------------------------------------------------------
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
// The dispatch-level bit is 1 in all four flag sets. It tells the callee that the IRQL is already
// DISPATCH_LEVEL, so set it only when that is true.
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001
// With this flag the miniport takes the buffer lists back as soon as the indication returns. The
// receiver must copy what it needs and must not return the lists.
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_SG_DMA_64_BIT_ADDRESS 0x00000001
#define NDIS_DEFAULT_PORT_NUMBER 0
// A 4-byte header, a 4-byte mask and 18 counters of 8 bytes make 152.
#define NDIS_STATISTICS_INFO_SIZE 152

// ---- OID request types (NDIS_REQUEST_TYPE) -------------------------------------------
enum NDIS_REQUEST_TYPE {
  NdisRequestQueryInformation = 0,
  NdisRequestSetInformation = 1,
  NdisRequestQueryStatistics = 2,
  // The value is explicit because it does not follow on from 2; implicit numbering would give 3.
  NdisRequestMethod = 12,
};

// ---- Enumerations of the entry points ---------------------------------------------------
enum NDIS_HALT_ACTION {
  // Only the first value is written out and the rest count up from it, so the order is part of the
  // interface. An entry inserted in the middle would renumber those after it; the last one is 6.
  NdisHaltDeviceDisabled = 0,
  NdisHaltDeviceInstanceDeInstalled,
  NdisHaltDevicePoweredDown,
  // The hardware is already gone in this case, so a halt cannot count on the device answering.
  NdisHaltDeviceSurpriseRemoved,
  NdisHaltDeviceFailed,
  NdisHaltDeviceInitializationFailed,
  NdisHaltDeviceStopped,
};
// At a bug check the system is already crashing, so a shutdown handler must not wait for anything.
enum NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck = 1 };
enum NDIS_DEVICE_PNP_EVENT {
  NdisDevicePnPEventQueryRemoved = 0,
  NdisDevicePnPEventRemoved,
  NdisDevicePnPEventSurpriseRemoved,
  NdisDevicePnPEventQueryStopped,
  NdisDevicePnPEventStopped,
  NdisDevicePnPEventPowerProfileChanged,
};
enum NET_PNP_EVENT_CODE {
  NetEventSetPower = 0,
  NetEventQueryPower,
  NetEventQueryRemoveDevice,
  NetEventCancelRemoveDevice,
  NetEventReconfigure,
  NetEventBindList,
  // This event concerns no single binding, so the protocol's handler gets a null binding context
  // with it.
  NetEventBindsComplete,
  NetEventPnPCapabilities,
  // Pause is 8 and restart 9. Their buffers are the pause and restart parameter structures in
  // protocol.h.
  NetEventPause,
  NetEventRestart,
  NetEventPortActivation,
  NetEventPortDeactivation,
};
enum NDIS_INTERFACE_TYPE { NdisInterfaceInternal = 0, NdisInterfaceIsa = 1, NdisInterfacePci = 5 };
// Medium and physical medium number native 802.11 differently, 16 here and 9 in the next
// enumeration, so neither value can stand in for the other.
enum NDIS_MEDIUM { NdisMedium802_3 = 0, NdisMediumNative802_11 = 16 };
enum NDIS_PHYSICAL_MEDIUM { NdisPhysicalMediumUnspecified = 0, NdisPhysicalMediumNative802_11 = 9 };
enum NDIS_PORT_TYPE { NdisPortTypeUndefined = 0, NdisPortTypeBridge, NdisPortTypeRasConnection, NdisPortType8021xSupplicant };
// These are slot indexes into the information array of a NET_BUFFER_LIST, not flags, and must not
// be combined with OR.
enum NDIS_NET_BUFFER_LIST_INFO {
  TcpIpChecksumNetBufferListInfo = 0,
  IPsecOffloadV1NetBufferListInfo = 1,
  TcpLargeSendNetBufferListInfo = 2,
  ClassificationHandleNetBufferListInfo = 3,
  Ieee8021QNetBufferListInfo = 4,
  NetBufferListCancelId = 5,
  MediaSpecificInformation = 6,
  NetBufferListFrameType = 7,
  NetBufferListHashValue = 8,
  NetBufferListHashInfo = 9,
  WfpNetBufferListInfo = 10,
  // This is the number of slots, not a slot: valid indexes are 0 to 10. It must stay last and one
  // above the highest index.
  MaxNetBufferListInfo = 11,
};
