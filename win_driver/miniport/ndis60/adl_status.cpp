// Status indications to NDIS.
#include "win_driver/upper_mac/core/hmac_adl.h"

#include <cstddef>

#include "platform/kernel/kernel.h"
#include "platform/ndis/driver.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

namespace {

struct StatusMapRow {
  ULONG indicated;
  ULONG code;
  char name[64];
};

#define PUBLIC_ROW(name) {name, name, #name}
const StatusMapRow kPublicStatusMap[] = {
    PUBLIC_ROW(NDIS_STATUS_DOT11_PHY_STATE_CHANGED),
    PUBLIC_ROW(NDIS_STATUS_DOT11_LINK_QUALITY),
    PUBLIC_ROW(NDIS_STATUS_DOT11_ASSOCIATION_START),
    PUBLIC_ROW(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION),
    PUBLIC_ROW(NDIS_STATUS_DOT11_CONNECTION_START),
    PUBLIC_ROW(NDIS_STATUS_DOT11_CONNECTION_COMPLETION),
    PUBLIC_ROW(NDIS_STATUS_DOT11_ROAMING_START),
    PUBLIC_ROW(NDIS_STATUS_DOT11_ROAMING_COMPLETION),
    PUBLIC_ROW(NDIS_STATUS_DOT11_DISASSOCIATION),
    PUBLIC_ROW(NDIS_STATUS_DOT11_SCAN_CONFIRM),
    PUBLIC_ROW(NDIS_STATUS_DOT11_TKIPMIC_FAILURE),
    PUBLIC_ROW(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST),
    PUBLIC_ROW(NDIS_STATUS_LINK_STATE),
    {0, 0, ""},
};
#undef PUBLIC_ROW
constexpr USHORT kPmkidPrivateCode = 0x000A;

// The base of the QoS interface's private events.
constexpr ULONG OID_VOKRA_QOS_API_IND = 0xFA00;

#define ROW(name, code) {code, code, #name}
const StatusMapRow kPrivateStatusMap[] = {
    ROW(VOKRA_EVENT_RBS_STATE_IDLE, 0x1),
    ROW(VOKRA_EVENT_HARDWARE_RADIO_SWITCH, 0x8),
    ROW(VOKRA_EVENT_SOFTWARE_RADIO_SWITCH, 0x9),
    ROW(VOKRA_EVENT_EXCLUDE_LIST_CHANGED, 0x10),
    ROW(VOKRA_EVENT_IBSS_NETWORK_CREATED, 0x11),
    ROW(VOKRA_EVENT_SCANNING_COMPLETE, 0x12),
    ROW(VOKRA_EVENT_TGH_RADAR_CHECK, 0x13),
    ROW(VOKRA_EVENT_TGH_RADAR_DETECTED, 0x14),
    ROW(VOKRA_EVENT_TGH_RADAR_CHANNEL_SWITCH, 0x15),
    ROW(VOKRA_EVENT_TGK_REPORT_NOTIFICATION, 0x16),
    ROW(VOKRA_EVENT_AD_HOC_STATUS, 0x17),
    ROW(VOKRA_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU, 0x18),
    ROW(VOKRA_EVENT_NMPR_STATISTICS, 0x19),
    ROW(VOKRA_EVENT_NMPR_CLOCK_SYNC, 0x20),
    ROW(VOKRA_EVENT_SNIFFER_STATS_STATS, 0x21),
    ROW(VOKRA_EVENT_DLS_CONFIRM, 0x22),
    ROW(VOKRA_EVENT_DLS_TEARDOWN_CONFIRM, 0x23),
    ROW(VOKRA_EVENT_DLS_DIRECT, 0x24),
    ROW(VOKRA_EVENT_ROAMING, 0x25),
    ROW(VOKRA_EVENT_NDIS_WLAN_OIDS_USED, 0x80),
    ROW(OID_VOKRA_QOS_API_IND_3, OID_VOKRA_QOS_API_IND + 3),
    ROW(OID_VOKRA_QOS_API_IND_4, OID_VOKRA_QOS_API_IND + 4),
    ROW(OID_VOKRA_QOS_API_IND_5, OID_VOKRA_QOS_API_IND + 5),
    ROW(VOKRA_EVENT_CCX_SDK_SEND_PACKET_COMPLETE, 0x29),
    ROW(VOKRA_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED, 0x30),
    ROW(VOKRA_EVENT_CCX_SDK_RM_REPORT, 0x33),
    ROW(VOKRA_EVENT_APP_ASSOCIATION_START, 0x27),
    ROW(ADL_STATUS_APP_ASSOCIATION_COMPLETE, 0x28),
    ROW(VOKRA_EVENT_THERMAL_THROTTLING, 0x26),
    ROW(VOKRA_EVENT_APP_ROAM_START, 0x31),
    ROW(VOKRA_EVENT_APP_ROAM_COMPLETE, 0x32),
    ROW(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE, 0x50),
    ROW(VOKRA_EVENT_PAN_PROBE_REQ_RECEIVED, 0x60),
    ROW(VOKRA_EVENT_PAN_CLIENT_JOINED, 0x61),
    ROW(VOKRA_EVENT_PAN_CLIENT_LEFT, 0x62),
    ROW(VOKRA_EVENT_PAN_IBSS_REJECTION_BY_PAN, 0x65),
    ROW(VOKRA_EVENT_PAN_PAN_REJECTION_BY_IBSS, 0x66),
    ROW(ADL_SV_STATUS_AUTH_FAILURE, 0x60050001),
    ROW(ADL_SV_STATUS_ASSOC_FAILURE, 0x60050002),
    ROW(ADL_SV_STATUS_AUTH_TIMER_EXPIRED, 0x60050003),
    ROW(ADL_SV_STATUS_ASSOC_TIMER_EXPIRED, 0x60050004),
    ROW(ADL_SV_STATUS_ASSOCIATED, 0x60050005),
    ROW(ADL_SV_STATUS_QOS_PARAMS_UPDATED, 0x60050010),
    ROW(ADL_SV_STATUS_QOS_CONFIG_UPDATED, 0x60050011),
    ROW(ADL_SV_STATUS_SCAN_REQ, 0x60050020),
    ROW(ADL_SV_STATUS_SCAN_COMPLETE, 0x60050021),
    ROW(ADL_SV_STATUS_SET_STA_SUCCESS, 0x60050030),
    ROW(ADL_SV_STATUS_CALIB_SUCCESS, 0x60050031),
    ROW(ADL_SV_STATUS_SV_RXON_SUCCESS, 0x60050032),
    ROW(ADL_SV_STATUS_SV_TX_SUCCESS, 0x60050033),
    ROW(ADL_SV_STATUS_SV_TX_FAILURE, 0x60050034),
    ROW(ADL_SV_STATUS_SET_LED_BLINK, 0x60050040),
    ROW(ADL_SV_STATUS_SET_LED_OFF, 0x60050041),
    ROW(ADL_SV_STATUS_TXPWR_CALIB_SUCSESS, 0x60050042),
    ROW(ADL_SV_STATUS_TXPWR_CALIB_FAILURE, 0x60050043),
    {0, 0, ""},
};
#undef ROW
static_assert(sizeof(kPublicStatusMap) / sizeof(kPublicStatusMap[0]) == 13 + 1);
static_assert(sizeof(kPrivateStatusMap) / sizeof(kPrivateStatusMap[0]) == 55 + 1);

constexpr ULONG kDiagnosticBits = 0x50000;
constexpr ULONG kLocalWrapBytes = 64;

const StatusMapRow* find(const StatusMapRow* map, ULONG code) {
  for (const StatusMapRow* row = map; row->code; row++)
    if (row->code == code) return row;
  return nullptr;
}

// Tried 7 times by the allocator.
UCHAR* allocate(ULONG bytes) {
  auto* p = static_cast<UCHAR*>(OsAllocateZeroedMemory(bytes));
  if (!p) dbgLogBreadcrumb("adlIndicateStatusWithPort", __LINE__);
  return p;
}

void indicate(NDIS_HANDLE adapterHandle, ULONG code, const void* buffer, ULONG length, ULONG port) {
  NDIS_STATUS_INDICATION indication;
  RtlZeroMemory(&indication, sizeof(indication));
  indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                       NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  indication.SourceHandle = adapterHandle;
  indication.PortNumber = port;
  indication.StatusCode = static_cast<NDIS_STATUS>(code);
  indication.StatusBuffer = const_cast<void*>(buffer);
  indication.StatusBufferSize = length;
  NdisMIndicateStatusEx(adapterHandle, &indication);
}

// A wrapped copy of `length` data bytes, indicated as a media-specific indication.
NDIS_STATUS indicateWrapped(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length, ULONG port) {
  if (length > kAdlMaxPrivateDataBytes) {
    dbgLogBreadcrumb("adlIndicateStatusWithPort", __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG bytes = length + kAdlPrivateWrapHeaderBytes;
  // Short records (the private events of the connection roads) are wrapped on the stack:
  // the indication is done with the buffer when it returns.
  UCHAR local[kLocalWrapBytes];
  UCHAR* buffer = bytes <= sizeof(local) ? local : allocate(bytes);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  adlWrapProprietaryIndication(code, data, length, buffer, bytes);
  indicate(adapterHandle, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, buffer, bytes, port);
  if (buffer != local) OsFreeMemory(buffer);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

void adlWrapProprietaryIndication(ULONG code, const void* data, ULONG length, UCHAR* out, ULONG outLength) {
  if (!out || length > kAdlMaxPrivateDataBytes || outLength < length + kAdlPrivateWrapHeaderBytes) {
    BREADCRUMB();
    return;
  }
  UCHAR* const codeField = out + offsetof(ProprietaryIndication, code);
  UCHAR* const lengthField = out + offsetof(ProprietaryIndication, length);
  codeField[0] = static_cast<UCHAR>(code);
  codeField[1] = static_cast<UCHAR>(code >> 8);
  lengthField[0] = static_cast<UCHAR>(length);
  lengthField[1] = static_cast<UCHAR>(length >> 8);
  if (length && data) RtlCopyMemory(out + kAdlPrivateWrapHeaderBytes, data, length);
}

void adlIndicateStatusUnmapped(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length, ULONG port) {
  indicate(adapterHandle, code, data, length, port);
}

NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length,
                                      const char*, ULONG, ULONG port) {
  if (!data) length = 0;
  if (find(kPublicStatusMap, code)) {
    if (code == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) {
      const NDIS_STATUS s = indicateWrapped(adapterHandle, kPmkidPrivateCode, data, length, port);
      if (s != NDIS_STATUS_SUCCESS) return s;
    }
    indicate(adapterHandle, code, data, length, port);
    return NDIS_STATUS_SUCCESS;
  }
  if (!find(kPrivateStatusMap, code)) return NDIS_STATUS_SUCCESS;
  if (code & kDiagnosticBits) {
    UCHAR* buffer = allocate(length ? length : 4);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    if (length) RtlCopyMemory(buffer, data, length);
    indicate(adapterHandle, code, buffer, length ? length : 4, port);
    OsFreeMemory(buffer);
    return NDIS_STATUS_SUCCESS;
  }
  return indicateWrapped(adapterHandle, code, data, length, port);
}
