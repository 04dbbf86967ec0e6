// Status indications to NDIS.
#include "win_driver/upper_mac/core/hmac_adl.h"

#include <cstddef>

#include "platform/kernel/kernel.h"
#include "platform/ndis/driver.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"

namespace {

// A row of a status map. A row with code 0 ends a map, so 0 can't be used as a real code.
struct StatusMapRow {
  ULONG indicated;
  ULONG code;
  char name[64];
};

// The plain uses of the argument expand to its numeric value, while the # form keeps the symbolic
// name as text.
#define PUBLIC_ROW(name) {name, name, #name}
// Codes that reach NDIS under their own number with the caller's buffer unwrapped. The zero row at
// the end stops find().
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
// The code written into the wrap when a PMKID candidate list is also indicated as a private event.
constexpr USHORT kPmkidPrivateCode = 0x000A;

#define ROW(name) {name, name, #name}
// QOS_ROW(3) gives the code OID_VOKRA_QOS_API_IND + 3 and the name "OID_VOKRA_QOS_API_IND_3".
#define QOS_ROW(n) {OID_VOKRA_QOS_API_IND + n, OID_VOKRA_QOS_API_IND + n, "OID_VOKRA_QOS_API_IND_" #n}
// The driver's own codes. A new private event needs a row here: without one
// adlIndicateStatusWithPort drops it and still returns success. The order of the rows doesn't
// matter, as find() walks them one by one.
const StatusMapRow kPrivateStatusMap[] = {
    ROW(VOKRA_EVENT_RBS_STATE_IDLE),
    ROW(VOKRA_EVENT_HARDWARE_RADIO_SWITCH),
    ROW(VOKRA_EVENT_SOFTWARE_RADIO_SWITCH),
    ROW(VOKRA_EVENT_EXCLUDE_LIST_CHANGED),
    ROW(VOKRA_EVENT_IBSS_NETWORK_CREATED),
    ROW(VOKRA_EVENT_SCANNING_COMPLETE),
    ROW(VOKRA_EVENT_TGH_RADAR_CHECK),
    ROW(VOKRA_EVENT_TGH_RADAR_DETECTED),
    ROW(VOKRA_EVENT_TGH_RADAR_CHANNEL_SWITCH),
    ROW(VOKRA_EVENT_TGK_REPORT_NOTIFICATION),
    ROW(VOKRA_EVENT_AD_HOC_STATUS),
    ROW(VOKRA_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU),
    ROW(VOKRA_EVENT_NMPR_STATISTICS),
    ROW(VOKRA_EVENT_NMPR_CLOCK_SYNC),
    ROW(VOKRA_EVENT_SNIFFER_STATS_STATS),
    ROW(VOKRA_EVENT_DLS_CONFIRM),
    ROW(VOKRA_EVENT_DLS_TEARDOWN_CONFIRM),
    ROW(VOKRA_EVENT_DLS_DIRECT),
    ROW(VOKRA_EVENT_ROAMING),
    ROW(VOKRA_EVENT_NDIS_WLAN_OIDS_USED),
    QOS_ROW(3),
    QOS_ROW(4),
    QOS_ROW(5),
    ROW(VOKRA_EVENT_CCX_SDK_SEND_PACKET_COMPLETE),
    ROW(VOKRA_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED),
    ROW(VOKRA_EVENT_CCX_SDK_RM_REPORT),
    ROW(VOKRA_EVENT_APP_ASSOCIATION_START),
    ROW(ADL_STATUS_APP_ASSOCIATION_COMPLETE),
    ROW(VOKRA_EVENT_THERMAL_THROTTLING),
    ROW(VOKRA_EVENT_APP_ROAM_START),
    ROW(VOKRA_EVENT_APP_ROAM_COMPLETE),
    ROW(VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE),
    ROW(VOKRA_EVENT_PAN_PROBE_REQ_RECEIVED),
    ROW(VOKRA_EVENT_PAN_CLIENT_JOINED),
    ROW(VOKRA_EVENT_PAN_CLIENT_LEFT),
    ROW(VOKRA_EVENT_PAN_IBSS_REJECTION_BY_PAN),
    ROW(VOKRA_EVENT_PAN_PAN_REJECTION_BY_IBSS),
    ROW(ADL_SV_STATUS_AUTH_FAILURE),
    ROW(ADL_SV_STATUS_ASSOC_FAILURE),
    ROW(ADL_SV_STATUS_AUTH_TIMER_EXPIRED),
    ROW(ADL_SV_STATUS_ASSOC_TIMER_EXPIRED),
    ROW(ADL_SV_STATUS_ASSOCIATED),
    ROW(ADL_SV_STATUS_QOS_PARAMS_UPDATED),
    ROW(ADL_SV_STATUS_QOS_CONFIG_UPDATED),
    ROW(ADL_SV_STATUS_SCAN_REQ),
    ROW(ADL_SV_STATUS_SCAN_COMPLETE),
    ROW(ADL_SV_STATUS_SET_STA_SUCCESS),
    ROW(ADL_SV_STATUS_CALIB_SUCCESS),
    ROW(ADL_SV_STATUS_SV_RXON_SUCCESS),
    ROW(ADL_SV_STATUS_SV_TX_SUCCESS),
    ROW(ADL_SV_STATUS_SV_TX_FAILURE),
    ROW(ADL_SV_STATUS_SET_LED_BLINK),
    ROW(ADL_SV_STATUS_SET_LED_OFF),
    ROW(ADL_SV_STATUS_TXPWR_CALIB_SUCSESS),
    ROW(ADL_SV_STATUS_TXPWR_CALIB_FAILURE),
    {0, 0, ""},
};
#undef ROW
#undef QOS_ROW
// The + 1 is the terminating row. Adding or removing a row means changing the count here as well.
static_assert(sizeof(kPublicStatusMap) / sizeof(kPublicStatusMap[0]) == 13 + 1);
static_assert(sizeof(kPrivateStatusMap) / sizeof(kPrivateStatusMap[0]) == 55 + 1);

// One of the two bits, 0x10000 or 0x40000, is enough to send a private code out raw instead of
// wrapped.
constexpr ULONG kDiagnosticBits = 0x50000;
constexpr ULONG kLocalWrapBytes = 64;

// Null for an unknown code, and for 0, because the walk stops at the terminating row before
// comparing.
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

// Builds the indication on the stack and hands it to NDIS. The buffer is passed by pointer, not
// copied here, so it must stay valid until the call returns.
void indicate(NDIS_HANDLE adapterHandle, ULONG code, const void* buffer, ULONG length, ULONG port) {
  NDIS_STATUS_INDICATION indication;
  RtlZeroMemory(&indication, sizeof(indication));
  indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                       NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  indication.SourceHandle = adapterHandle;
  indication.PortNumber = port;
  indication.StatusCode = static_cast<NDIS_STATUS>(code);
  // The NDIS field is not const, hence the cast.
  indication.StatusBuffer = const_cast<void*>(buffer);
  indication.StatusBufferSize = length;
  NdisMIndicateStatusEx(adapterHandle, &indication);
}

// A wrapped copy of `length` data bytes, indicated as a media-specific indication.
NDIS_STATUS indicateWrapped(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length, ULONG port) {
  // Tested before the header is added: a longer length would not fit the wrap's 16-bit field, and
  // one near 4 GiB would wrap the sum below to a small buffer size.
  if (length > kAdlMaxPrivateDataBytes) {
    dbgLogBreadcrumb("adlIndicateStatusWithPort", __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG bytes = length + kAdlPrivateWrapHeaderBytes;
  // Short records (the private events of the connection roads) are wrapped on the stack:
  // the indication is done with the buffer when it returns.
  UCHAR local[kLocalWrapBytes];
  // With the 4-byte header, up to 60 data bytes fit the local buffer; 61 bytes make 65 and are
  // allocated.
  UCHAR* buffer = bytes <= sizeof(local) ? local : allocate(bytes);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  // The length limit and the buffer size were settled above, so the wrap's own size check passes
  // here.
  adlWrapProprietaryIndication(code, data, length, buffer, bytes);
  indicate(adapterHandle, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, buffer, bytes, port);
  // Only an allocated buffer is freed; the local one belongs to this stack frame.
  if (buffer != local) OsFreeMemory(buffer);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Writes the header byte by byte, which fixes the little-endian order and needs no alignment of
// `out`. Code 0x000A with 22 data bytes begins 0A 00 16 00, with the data from offset 4.
void adlWrapProprietaryIndication(ULONG code, const void* data, ULONG length, UCHAR* out, ULONG outLength) {
  // The length limit comes before the sum, so length + 4 can't overflow in the last test.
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
  // With null data the header still carries the given length, and the bytes after it are left as
  // the caller had them.
  if (length && data) RtlCopyMemory(out + kAdlPrivateWrapHeaderBytes, data, length);
}

// Skips both maps: the code goes to NDIS whatever it is, with the caller's own buffer.
void adlIndicateStatusUnmapped(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length, ULONG port) {
  indicate(adapterHandle, code, data, length, port);
}

// Looks in the public map first, then in the private one. Public codes go out as they are, private
// codes with a diagnostic bit as a raw copy, the other private codes wrapped. The unnamed
// parameters, the caller's name and line, are not used.
NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length,
                                      const char*, ULONG, ULONG port) {
  // Keeps the copies below from reading a null pointer when a caller passes a length without data.
  if (!data) length = 0;
  if (find(kPublicStatusMap, code)) {
    if (code == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) {
      // A candidate list is indicated twice, first wrapped under the private code and then as the
      // public status. If the wrapped one fails, the public one is not sent.
      const NDIS_STATUS s = indicateWrapped(adapterHandle, kPmkidPrivateCode, data, length, port);
      if (s != NDIS_STATUS_SUCCESS) return s;
    }
    indicate(adapterHandle, code, data, length, port);
    return NDIS_STATUS_SUCCESS;
  }
  if (!find(kPrivateStatusMap, code)) return NDIS_STATUS_SUCCESS;
  if (code & kDiagnosticBits) {
    // A diagnostic code without data still gets a buffer: four zero bytes, reported with length 4.
    UCHAR* buffer = allocate(length ? length : 4);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    if (length) RtlCopyMemory(buffer, data, length);
    indicate(adapterHandle, code, buffer, length ? length : 4, port);
    OsFreeMemory(buffer);
    return NDIS_STATUS_SUCCESS;
  }
  return indicateWrapped(adapterHandle, code, data, length, port);
}
