// Stateless helpers of the lower MAC's services: QoS parameters and back-off times,
// highest-rate bookkeeping, the rates of the broadcast station, the remove-station
// command, the station a frame goes to, the power-save command sent with each RXON, and
// checks of receive-chain words, extension channels and antenna words.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

#pragma pack(push, 1)
struct MmacQosAcParams {
  USHORT cwMin;
  USHORT cwMax;
  UCHAR aifsn;
  UCHAR reserved;
  USHORT txopLimit;
};
// Variable-length slot 29, and the payload of HOST_CMD_QOS_PARAMS and HOST_CMD_PAN_QOS_PARAMS.
struct MmacQosParams {
  ULONG flags;
  MmacQosAcParams ac[4];
};
#pragma pack(pop)
static_assert(sizeof(MmacQosParams) == 36);

constexpr ULONG kMmacBackoffRows = 4;
constexpr ULONG kMmacBackoffSteps = 16;
constexpr ULONG kMmacApsdWords = 7;
constexpr ULONG kMmacApsdBytes = kMmacApsdWords * sizeof(ULONG);

// Rate record of utilCalcSupportedRates and mUtilUpdateMaxRateAddRemoveStaEx.
struct MmacRatePair {
  ULONG legacy;
  ULONG ht;
};

// The helpers run inside lower-MAC flows, up to DISPATCH_LEVEL, and take no lock: callers
// hold the lockers of the tables they pass (station, variable-length) whenever other
// processors may use them. Unless stated, each returns 0, or STATUS_UNSUCCESSFUL /
// 0xE0020001 (with a breadcrumb) for a missing argument or a value that cannot be read.
NDIS_STATUS mUtilSetQoSParams(MibVarLenOrdinalTable* varLenTable, const MmacQosParams* params);
// Queue 4 and 0 µs unless the back-off table and the queue map are both there.
NDIS_STATUS mUtilGetBackoffTime(MibVarLenOrdinalTable* varLenTable, ULONG retryCount, ULONG accessCategory,
                                ULONG* outBackoffUs, ULONG* outQueue);

// `walk`: an iterator the caller keeps (and serialises, under the station table's locker)
// for the station walk; none: one is allocated for the call.
NDIS_STATUS utilCalcSupportedRates(MibStationTable* staTable, MibOrdinalTable* ordTable, MmacRatePair* outRates,
                                   MibRecordIterator* walk = nullptr);
NDIS_STATUS mUtilUpdateMaxRateAddRemoveStaEx(Mib* mib, MibStationTable* staTable, MibOrdinalTable* ordTable,
                                             ULONG stationsEmpty, MmacRatePair* outChanged,
                                             MibRecordIterator* walk = nullptr);
NDIS_STATUS mUtilInitAndResetMaxRateEx(Mib* mib, MibOrdinalTable* ordTable);

// Fills the caller's 12-byte body (byte 0 := 1, bytes 4-9 := the address) and sends it as
// HOST_CMD_REMOVE_STA; the send status is not returned.
NDIS_STATUS mUtilRemoveStaCmd(MacService* service, UCHAR* body, FlowContext* flow, TxCompletionCallback completion,
                              const UCHAR* stationAddress);

// The port's broadcast station index: MIB_STATION_SLOTS - 1 - port. Inline while the
// slot count holds the port; otherwise the checked form (given the slot count read)
// leaves its breadcrumbs.
void utilGetBCastByInterfaceChecked(ULONG interfaceNumber, ULONG slots, UCHAR* outIndex);
inline void utilGetBCastByInterface(ULONG interfaceNumber, MibOrdinalTable* ordTable, UCHAR* outIndex) {
  if (outIndex == nullptr) [[unlikely]] {
    utilGetBCastByInterfaceChecked(interfaceNumber, 0, outIndex);
    return;
  }
  const ULONG slots = mibOrdTblGet(ordTable, MIB_STATION_SLOTS);
  if (interfaceNumber < slots && slots <= 254) [[likely]] {
    *outIndex = static_cast<UCHAR>(slots - interfaceNumber - 1);
    return;
  }
  utilGetBCastByInterfaceChecked(interfaceNumber, slots, outIndex);
}
// The station record a frame is queued on, from its 802.11 header (at least 24 bytes):
// the port's broadcast record for group frames and probe responses; on the station port
// the AP's record for any other receiver while an AP is set, except a frame sent straight
// to a link station (DS bits clear, address 1 not the BSSID), which gets that station's;
// on the PAN port the client's own. Caller holds the station table's locker. 0;
// STATUS_UNSUCCESSFUL for a data frame (or a control frame of the power-save kinds) to an
// unknown receiver or when the port's broadcast record is missing.
NDIS_STATUS mUtilGetStaEntryForFrame(MibStationTable* staTable, MibOrdinalTable* ordTable, const UCHAR* header,
                                     ULONG interfaceNumber, void** outRecord, UCHAR* outIndex, ULONG* outNormalLookup);

// Prepares HOST_CMD_APSD for the RXON being sent into `outCommand`; leaves it untouched
// when nothing is to be sent.
NDIS_STATUS mUtilGetApsdCmdEx(MacService* service, FlowContext* flow, const RxOnParams* rxOn, ULONG permission,
                              HostCommand* outCommand);

NDIS_STATUS mUtilRLCTestSetting(const ULONG* receiveChainWord);
NDIS_STATUS mUtilIsValidExtensionChannel(MibChannelTable* chTable, UCHAR channel, ULONG band, ULONG side,
                                         UCHAR* outValid);
bool mUtilIsValidAntennaMask(const AlonMib* hardware, USHORT antennaWord);
