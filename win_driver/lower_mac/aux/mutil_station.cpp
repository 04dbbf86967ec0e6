// The broadcast station of an interface, the station a frame is sent to, and the
// remove-station command.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

constexpr ULONG kRemoveStaBodyBytes = 12;
constexpr UCHAR kFrameTypeMask = 0x0C;
constexpr UCHAR kFrameTypeManagement = 0x00;
constexpr UCHAR kFrameTypeControl = 0x04;
constexpr UCHAR kFrameTypeData = 0x08;
constexpr UCHAR kSubtypeProbeResponse = 0x50;
constexpr UCHAR kDsBits = 0x03;  // ToDS, FromDS in the second frame-control byte

bool isDirectToStation(const UCHAR* header) {
  return (header[1] & kDsBits) == 0 && RtlCompareMemory(header + 4, header + 16, 6) != 6;
}

}  // namespace

NDIS_STATUS mUtilRemoveStaCmd(MacService* service, UCHAR* body, FlowContext* flow, TxCompletionCallback completion,
                              const UCHAR* stationAddress) {
  if (!service || !body || !stationAddress) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  body[0] = 1;
  RtlCopyMemory(body + 4, stationAddress, 6);
  HostCommand command{HOST_CMD_REMOVE_STA, kRemoveStaBodyBytes, body, body + 4, flow};
  if (mmacAlSendCommandEx(service->fp, &command, nullptr, service, completion) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

void utilGetBCastByInterfaceChecked(ULONG interfaceNumber, ULONG slots, UCHAR* outIndex) {
  if (!outIndex) {
    dbgLogBreadcrumb("utilGetBCastByInterface", __LINE__);
    return;
  }
  if (interfaceNumber >= slots) dbgLogBreadcrumb("utilGetBCastByInterface", __LINE__);
  if (slots > 254) dbgLogBreadcrumb("utilGetBCastByInterface", __LINE__);
  *outIndex = static_cast<UCHAR>(slots - interfaceNumber - 1);
}

NDIS_STATUS mUtilGetStaEntryForFrame(MibStationTable* staTable, MibOrdinalTable* ordTable, const UCHAR* header,
                                     ULONG interfaceNumber, void** outRecord, UCHAR* outIndex,
                                     ULONG* outNormalLookup) {
  if (!staTable || !ordTable || !header || !outRecord || !outIndex || !outNormalLookup) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecord = nullptr;
  *outNormalLookup = 1;
  UCHAR broadcast = 0;
  utilGetBCastByInterface(interfaceNumber, ordTable, &broadcast);
  const UCHAR fc = header[0];
  const UCHAR type = fc & kFrameTypeMask;
  const UCHAR* receiver = header + 4;
  bool useBroadcast = (receiver[0] & 0x01) != 0 || (type == kFrameTypeManagement && (fc & 0xF0) == kSubtypeProbeResponse);
  if (!useBroadcast) {
    UCHAR index = 0;
    void* record = nullptr;
    // The access-point redirection serves the station port only: a client of the PAN port
    // is its own record, and so is a link station of the BSS for a frame sent straight to
    // it (both DS bits clear, receiver other than the BSSID in address 3).
    NDIS_STATUS status = STATUS_UNSUCCESSFUL;
    if (interfaceNumber == kMibTypePanPort) {
      status = mibStaTblGetExact(staTable, receiver, kMibTypePanPort, &record, &index);
    } else {
      if (isDirectToStation(header)) status = mibStaTblGetExact(staTable, receiver, kMibTypeStationPort, &record, &index);
      if (!record) status = mibStaTblGet(staTable, receiver, 0, &record, &index);
    }
    if (record) {
      *outRecord = record;
      *outIndex = index;
      return status;
    }
    if (type == kFrameTypeData || (type == kFrameTypeControl && (fc & 0xA0))) return STATUS_UNSUCCESSFUL;
    *outNormalLookup = 0;
    useBroadcast = true;
  }
  *outIndex = broadcast;
  if (broadcast > staTable->maxRecords) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A port whose broadcast station is not in the table (never added, or removed) has no
  // record to queue on: no scheduler pass or flush would ever reach a packet put there.
  if (!staTable->headers[broadcast].valid) return STATUS_UNSUCCESSFUL;
  *outRecord = mibStaTblGetByIdx(staTable, broadcast);
  return *outRecord ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
