// The OIDs the lower MAC answers itself: the general and 802.3 OIDs, the addresses, the
// current operation mode and the private identity and monitor-mode OIDs.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr ULONG kRegTGeEnableBits = 61;
constexpr ULONG kVendorDriverVersion = 0x00020001;
constexpr ULONG kFrameBytes = 1500;
constexpr ULONG kTotalBytes = 1514;
constexpr ULONG kStatisticsLength = 152;
constexpr ULONG kOperationModeLength = 8;
constexpr ULONG kPciHeaderBytes = 64;
constexpr ULONG kModeDisabled = 3;  // MIB_CURRENT_OPERATION_MODE without the monitor mode

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// The request of an OID event, with its counters zeroed; none when anything is missing.
OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return nullptr;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  return r;
}

// The answer rule: a short buffer learns the length needed; otherwise the value is copied.
NDIS_STATUS answer(OidEventRequest* r, const void* value, ULONG length) {
  if (r->bufferLength < length) {
    BREADCRUMB();
    *r->bytesNeeded = length;
    return WDRV_STATUS_BUFFER_TOO_SHORT;
  }
  if (length) {
    if (!r->buffer) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(r->buffer, value, length);
    *r->bytesWritten = length;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS answerWord(OidEventRequest* r, ULONG value) { return answer(r, &value, sizeof(value)); }

// A set buffer must hold what is read from it.
bool setBufferHolds(OidEventRequest* r, ULONG length) {
  if (r->buffer && r->bufferLength >= length) return true;
  BREADCRUMB();
  *r->bytesNeeded = length;
  return false;
}

ULONG readU32(const void* p) {
  ULONG v;
  RtlCopyMemory(&v, p, sizeof(v));
  return v;
}

NDIS_STATUS answerAddress(MsysService* s, OidEventRequest* r, ULONG slot, bool fallBackToCurrent) {
  Mib* mib = msysMib(s);
  UCHAR address[6] = {};
  if (!mib || mibOrdVarLenTblGetLocked(mib, slot, sizeof(address), address) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  static const UCHAR kZero[6] = {};
  if (fallBackToCurrent && RtlCompareMemory(address, kZero, sizeof(kZero)) == sizeof(kZero) &&
      mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, sizeof(address), address) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return answer(r, address, sizeof(address));
}

NDIS_STATUS readPciHeader(MsysService* s, UCHAR* header) {
  Alon* alon = msysAlon(s);
  if (!alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (alonExReadPciConfig(alon, 0, kPciHeaderBytes, header) != STATUS_SUCCESS) {
    BREADCRUMB();
    return WDRV_STATUS_HW_ACCESS_FAILED;
  }
  return NDIS_STATUS_SUCCESS;
}

void put16(UCHAR* p, USHORT v) { RtlCopyMemory(p, &v, sizeof(v)); }
void put32(UCHAR* p, ULONG v) { RtlCopyMemory(p, &v, sizeof(v)); }

NDIS_STATUS setMonitorMode(MsysService* s, FlowContext* flow, ULONG mode) {
  Mib* mib = msysMib(s);
  const ULONG old = mibOrdTblGet(mib->ordTable, MIB_CURRENT_OPERATION_MODE);
  NDIS_STATUS status = mibOrdTblSet(mib->ordTable, MIB_CURRENT_OPERATION_MODE, mode);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* change = static_cast<ULONG*>(cfAllocate(flow, 2 * sizeof(ULONG)));
  if (change) {
    change[0] = old;
    change[1] = mode;
    cfCreateAndPostEvent(flow, MMAC_EV_ISV_PMODE_STATE_CHANGE, 0, change, 2 * sizeof(ULONG));
  }
  NDIS_STATUS posted = cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
  // The power-management service's requester bit 4 follows the monitor mode.
  auto* request = static_cast<OidEventRequest*>(cfAllocate(flow, kOidEventRequestLength));
  auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, 8));
  auto* counters = static_cast<ULONG*>(cfAllocate(flow, 2 * sizeof(ULONG)));
  if (!request || !buffer || !counters) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  buffer[0] = mode == kModeDisabled ? 1 : 0;
  buffer[1] = 1;
  put32(buffer + 4, 4);
  request->oid = MMAC_CMD_POWER_MGMT_STATE;
  request->buffer = buffer;
  request->bufferLength = 8;
  request->bytesWritten = &counters[0];
  request->bytesNeeded = &counters[1];
  request->kind = kOidKindPrivateSet;
  posted = cfCreateAndPostEvent(flow, MMAC_EV_POWER_MGMT_STATE, 0, request, kOidEventRequestLength);
  return status | posted;
}

}  // namespace

NDIS_STATUS msysHandleEvOidGen(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  if (isSet(r)) {
    if (r->oid == OID_GEN_CURRENT_LOOKAHEAD) {
      *r->bytesWritten = r->bufferLength;
      return NDIS_STATUS_SUCCESS;
    }
    BREADCRUMB();
    return WDRV_STATUS_NOT_SUPPORTED;
  }
  if (!isQuery(r)) return NDIS_STATUS_SUCCESS;
  Alon* alon = msysAlon(s);
  Mib* mib = msysMib(s);
  const ULONG tfd = alon ? alon->mib.TfdQueueSize : 0;
  const ULONG rfd = alon ? (alon->mib.RfdQueueSize & 0xFF) : 0;
  switch (r->oid) {
    case OID_GEN_HARDWARE_STATUS:
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
    case OID_GEN_RCV_ERROR:
    case OID_GEN_RCV_NO_BUFFER: return answerWord(r, 0);
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_CURRENT_LOOKAHEAD: return answerWord(r, kFrameBytes);
    case OID_GEN_TRANSMIT_BUFFER_SPACE: return answerWord(r, kTotalBytes << (tfd & 31));
    case OID_GEN_RECEIVE_BUFFER_SPACE: return answerWord(r, kTotalBytes << (rfd & 31));
    case OID_GEN_VENDOR_ID: {
      // The OUI is the address's first three bytes, in the three low bytes of the word.
      UCHAR address[6] = {};
      if (!mib || mibOrdVarLenTblGetLocked(mib, MIB_VL_PERMANENT_ADDRESS, sizeof(address), address) !=
                      NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      const UCHAR id[4] = {address[0], address[1], address[2], 0};
      return answer(r, id, sizeof(id));
    }
    case OID_GEN_VENDOR_DESCRIPTION: {
      const RegStrValue* text = mib ? mibRegStrTblGet(mib->regStrTable, kMmacRegStrDriverDesc) : nullptr;
      if (!text) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      const ULONG length = text->length < sizeof(text->text) ? text->length : sizeof(text->text) - 1;
      char copy[sizeof(text->text)];
      RtlCopyMemory(copy, text->text, length);
      copy[length] = 0;
      return answer(r, copy, length + 1);
    }
    case OID_GEN_DRIVER_VERSION: {
      const USHORT version = 0x0600;
      return answer(r, &version, sizeof(version));
    }
    case OID_GEN_MAXIMUM_TOTAL_SIZE: return answerWord(r, kTotalBytes);
    case OID_GEN_MAC_OPTIONS: {
      const bool plain = !s->registryValues || (mibRegTblGet(s->registryValues, kRegTGeEnableBits) & 0x20);
      return answerWord(r, plain ? 0x0D : 0x4D);
    }
    case OID_GEN_MAXIMUM_SEND_PACKETS: return answerWord(r, 1u << (tfd & 31));
    case OID_GEN_VENDOR_DRIVER_VERSION: return answerWord(r, kVendorDriverVersion);
    case OID_GEN_PHYSICAL_MEDIUM: return answerWord(r, 1);
    case OID_GEN_STATISTICS: {
      if (!r->buffer) {
        BREADCRUMB();
        return WDRV_STATUS_BAD_ARGUMENT;
      }
      if (r->bufferLength < kStatisticsLength) {
        BREADCRUMB();
        return WDRV_STATUS_BUFFER_TOO_SHORT;
      }
      auto* head = static_cast<UCHAR*>(r->buffer);
      head[0] = 0x80;
      head[1] = 1;
      put16(head + 2, kStatisticsLength);
      *r->bytesWritten = kStatisticsLength;
      return NDIS_STATUS_SUCCESS;
    }
    default:
      BREADCRUMB();
      return WDRV_STATUS_NOT_SUPPORTED;
  }
}

NDIS_STATUS msysHandleEvOid8023(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  if (!isQuery(r)) return NDIS_STATUS_NOT_SUPPORTED;
  const bool pan = r->port == 1;
  switch (r->oid) {
    case OID_802_3_MAXIMUM_LIST_SIZE: return answerWord(r, 32);
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS: return answerWord(r, 0);
    case OID_DOT11_CURRENT_ADDRESS: return answerAddress(s, r, pan ? MIB_VL_PAN_MAC_ADDRESS : MIB_VL_MAC_ADDRESS, false);
    case OID_DOT11_PERMANENT_ADDRESS:
      return answerAddress(s, r, pan ? MIB_VL_PAN_MAC_ADDRESS : MIB_VL_PERMANENT_ADDRESS, true);
    default:
      BREADCRUMB();
      return WDRV_STATUS_NOT_SUPPORTED;
  }
}

NDIS_STATUS msysHandleEvCurrentOperationalModeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (event->id != MMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE || !event->data ||
      event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    if (r->bytesNeeded && isQuery(r)) *r->bytesNeeded = kOperationModeLength;
    return WDRV_STATUS_MORE_ENTRIES;
  }
  if (r->bufferLength < kOperationModeLength) {
    BREADCRUMB();
    *r->bytesNeeded = kOperationModeLength;
    return isQuery(r) ? WDRV_STATUS_MORE_ENTRIES : WDRV_STATUS_BUFFER_TOO_SHORT;
  }
  if (!isQuery(r) && !isSet(r) && r->kind != kOidKindPrivateMethod && r->kind != kOidKindPublicMethod) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  }
  Mib* mib = msysMib(msysOf(service));
  if (!mib || (!isQuery(r) && !isSet(r))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* words = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r)) {
    ULONG mode = 0;
    if (mibOrdTblGet(mib->ordTable, MIB_NETWORK_MONITOR_MODE, &mode) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    put32(words + 4, mode);
  } else {
    mibOrdTblSet(mib->ordTable, MIB_NETWORK_MONITOR_MODE, readU32(words + 4));
  }
  *r->bytesWritten = kOperationModeLength;
  *r->bytesNeeded = kOperationModeLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvOidVokra(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (isSet(r)) {
    switch (r->oid) {
      case OID_VOKRA_ISV_PMODE_ENABLE:
        if (!setBufferHolds(r, sizeof(ULONG))) return WDRV_STATUS_BUFFER_TOO_SHORT;
        *r->bytesWritten = sizeof(ULONG);
        return setMonitorMode(s, flow, readU32(r->buffer));
      case OID_VOKRA_ISV_PMODE_DISABLE: return setMonitorMode(s, flow, kModeDisabled);
      default:
        // Statistics clearing and the monitor channel are not served yet.
        BREADCRUMB();
        return WDRV_STATUS_NOT_SUPPORTED;
    }
  }
  switch (r->oid) {
    case OID_VOKRA_FIRMWARE_VERSION: {
      UCHAR record[kMsysVersionRecordLength] = {};
      prvMsysGetVersionInfo(s, record, sizeof(record));
      return answer(r, record, sizeof(record));
    }
    case OID_VOKRA_ADAPTER_CONFIGURATION: {
      UCHAR header[kPciHeaderBytes];
      NDIS_STATUS status = readPciHeader(s, header);
      if (status != NDIS_STATUS_SUCCESS) return status;
      UCHAR record[40] = {};
      put32(record + 0, header[0x3C]);
      put32(record + 8, readU32(header + 0x10));
      put32(record + 16, readU32(header + 0x28));
      put16(record + 34, 4);
      return answer(r, record, sizeof(record));
    }
    case OID_VOKRA_DEVICE_INFORMATION: {
      UCHAR header[kPciHeaderBytes];
      NDIS_STATUS status = readPciHeader(s, header);
      if (status != NDIS_STATUS_SUCCESS) return status;
      UCHAR record[18] = {};
      RtlCopyMemory(record + 0, header + 0x00, 2);
      RtlCopyMemory(record + 2, header + 0x02, 2);
      RtlCopyMemory(record + 4, header + 0x2C, 2);
      RtlCopyMemory(record + 6, header + 0x2E, 2);
      record[8] = header[0x08];
      put16(record + 12, 4);
      return answer(r, record, sizeof(record));
    }
    case OID_VOKRA_ISV_SNIFFER_STATE: return answerWord(r, mibOrdTblGet(mib->ordTable, MIB_CURRENT_OPERATION_MODE));
    case OID_VOKRA_ISV_PMODE_BAND_CHANNEL: {
      const ULONG v[2] = {mibOrdTblGet(mib->ordTable, MIB_SNIFFER_BAND), mibOrdTblGet(mib->ordTable, MIB_SNIFFER_CHANNEL)};
      return answer(r, v, sizeof(v));
    }
    case OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX: {
      const ULONG v[3] = {mibOrdTblGet(mib->ordTable, MIB_SNIFFER_BAND), mibOrdTblGet(mib->ordTable, MIB_SNIFFER_CHANNEL),
                          mibOrdTblGet(mib->ordTable, MIB_SNIFFER_CHANNEL_OFFSET)};
      return answer(r, v, sizeof(v));
    }
    default:
      BREADCRUMB();
      return WDRV_STATUS_NOT_SUPPORTED;
  }
}
