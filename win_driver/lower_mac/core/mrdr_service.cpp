// The radar service: the IBSS RXON for radar detection, trace marks when an RXON runs on a
// channel that needs detection, and the driver-wide radar thresholds.
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mspctrm_internal.h"

namespace {

// Runs a per-adapter radar service on lower MAC events, next to one threshold table shared by the
// whole driver. mrdrAddService allocates the service and subscribes its handlers; the init event
// then supplies the MIB pointers. Until it has done so, the RXON and IBSS handlers pass their
// argument checks and return success without doing anything. The RXON handler only reads the
// pending RXON and leaves a trace mark, while the IBSS handler rewrites that RXON and posts an
// update event. Threshold requests use the global table alone.
constexpr char kName[] = "MmacRadar";
// Tested against featureFlags, read from the registry at init; without this bit an IBSS RXON is
// ignored by the fill handler.
constexpr ULONG kFeatureIbssRadar = 0x4000;
// Bit 4 of the RXON flags is what an RXON outside 2.4 GHz carries.
constexpr ULONG kRxOnFlag5GHzSetting = kRxOnFlagShortSlot;

// The head has to stay the first member: radarOf casts the MacService pointer straight to this
// type, and mrdrRemoveService frees the record through it.
struct RadarService {
  MacService head;
  ULONG radarMode;
  ULONG featureFlags;
  Mib* mib;
  MibChannelTable* chTable;
  MibRegIntTable* regIntTable;
};

RadarService* radarOf(MacService* service) { return reinterpret_cast<RadarService*>(service); }

// One table for every adapter of the driver, under one lock of its own.
KSPIN_LOCK g_thresholdLock;
SHORT g_thresholds[kRadarThresholdRows] = {kRadarThresholdInitial, kRadarThresholdInitial, kRadarThresholdInitial,
                                           kRadarThresholdInitial, kRadarThresholdInitial, kRadarThresholdInitial};

// Trace marks: breadcrumbs under names of their own, so that they read apart from failures.
void markRadarRxon() { dbgLogBreadcrumb("mRdrRxOnOnRadarChannel", __LINE__); }
void markIbssRadar() { dbgLogBreadcrumb("mRdrIbssRadarDetection", __LINE__); }

NDIS_STATUS mrdrRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mRdrHandleEvtInitialize(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RadarService* r = radarOf(service);
  // Cleared before the MIB is checked, so that an init that finds no usable MIB leaves the service
  // idle instead of holding pointers from an earlier init.
  r->mib = nullptr;
  r->chTable = nullptr;
  r->regIntTable = nullptr;
  Mib* mib = service->fp ? service->fp->mib : nullptr;
  if (!mib || !mib->chTable || !mib->regIntTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  r->mib = mib;
  r->chTable = mib->chTable;
  r->regIntTable = mib->regIntTable;
  if (mibRegTblGet(r->regIntTable, kMmacRegRadarMode, &r->radarMode) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(r->regIntTable, kMmacRegTGhFtrFlags, &r->featureFlags) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mRdrHandleEvtFillRxOnCmd(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RadarService* r = radarOf(service);
  if (!r->mib || !r->mib->varLenTable) return NDIS_STATUS_SUCCESS;
  // The RXON and the channel's EEPROM data are read in place, so both tables stay locked until the
  // function returns.
  SpctrmTableLock hold(r->mib, r->chTable, r->mib->varLenTable);
  const RxOnParams* rxon = hold.held() ? prvmSpctrmRxonOf(r->mib->varLenTable, MIB_VL_RXON) : nullptr;
  if (!rxon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR deviceType = rxon->deviceType;
  // Leaves out device kind 4, any RXON flagged for 2.4 GHz, and IBSS unless the feature bit allows
  // it.
  const bool considered = deviceType != kRxOnDeviceKind4 &&
                          (deviceType != kRxOnDeviceIbss || (r->featureFlags & kFeatureIbssRadar)) &&
                          !(rxon->flags & kRxOnFlagBand24);
  if (!considered) return NDIS_STATUS_SUCCESS;
  const bool associated = (rxon->filterFlags & kRxOnFilterAssociated) != 0;
  // Mode 1 marks every associated RXON that got this far without looking at the channel. Mode 2
  // also needs the radar flag in the channel's EEPROM data. Other modes mark nothing.
  if (r->radarMode == 1 && associated) {
    markRadarRxon();
  } else if (r->radarMode == 2 && associated) {
    const USHORT channel = rxon->channel;
    // The range is checked before the channel is narrowed to a byte, since the cast alone would
    // turn 292 into 36. Band index 1 fits because 2.4 GHz RXONs have already been left out.
    const UCHAR* eeprom =
        channel < kMibChannelsPerBand ? mibChTlbGetChannelEepromInfo(r->chTable, 1, static_cast<UCHAR>(channel)) : nullptr;
    if (eeprom && (eeprom[kChEepFlags] & CHANNEL_FLAG_RADAR)) markRadarRxon();
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mRdrHandleEvtOidIbssRdDetection(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* request = prvmSpctrmRequestOf(event);
  if (!service || !flow || !request || !request->buffer) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A short buffer is answered with the length needed, if the caller gave a place for it; the
  // channel is read at offset 4 only after this check.
  if (request->bufferLength < kIbssRadarRequestLength) {
    if (request->bytesNeeded) *request->bytesNeeded = kIbssRadarRequestLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const USHORT channel = spRead16(static_cast<const UCHAR*>(request->buffer) + 4);
  if (channel >= kMibChannelsPerBand) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RadarService* r = radarOf(service);
  if (!r->mib || !r->mib->varLenTable) return NDIS_STATUS_SUCCESS;
  {
    // The lock lives only in this block, so the event below is posted after the RXON has been
    // changed and the table let go.
    SpctrmTableLock hold(r->mib, nullptr, r->mib->varLenTable);
    RxOnParams* rxon = hold.held() ? prvmSpctrmRxonOf(r->mib->varLenTable, MIB_VL_RXON) : nullptr;
    if (!rxon) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rxon->channel = channel;
    markIbssRadar();
    // Channel, flags and device type change under one lock, so another holder of the lock never
    // sees the new channel with the old band flags.
    rxon->flags = (rxon->flags & ~(kRxOnFlagBand24 | kRxOnFlagCckOnly)) | kRxOnFlag5GHzSetting;
    rxon->deviceType = kRxOnDeviceIbss;
  }
  if (cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mRdrHandleEvtOidSvRdThresh(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = prvmSpctrmRequestOf(event);
  if (!service || !flow || !r || !r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  // The length must match exactly, for a set as well as a query. Both counts were zeroed just
  // before, so a rejected request reports nothing written.
  if (r->bufferLength != kRadarThresholdLength) {
    *r->bytesNeeded = kRadarThresholdLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  const bool query = r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery;
  const bool set = r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet;
  // The kind is checked before the lock is taken, so inside the loop anything that is not a query
  // is a set.
  if (!query && !set) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  KIRQL irql;
  // The whole table is copied under one hold, so a query cannot return a half-finished set. The
  // spin lock raises the IRQL to DISPATCH_LEVEL, so the request buffer has to be resident. Row i
  // sits at byte 2 * i, row 3 at offset 6.
  KeAcquireSpinLock(&g_thresholdLock, &irql);
  for (ULONG i = 0; i < kRadarThresholdRows; i++) {
    if (query)
      spWrite16(buffer + 2 * i, static_cast<USHORT>(g_thresholds[i]));
    else
      g_thresholds[i] = static_cast<SHORT>(spRead16(buffer + 2 * i));
  }
  KeReleaseSpinLock(&g_thresholdLock, irql);
  *r->bytesWritten = kRadarThresholdLength;
  return NDIS_STATUS_SUCCESS;
}

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

const Subscription kSubscriptions[] = {
    {MMAC_EV_INIT, mRdrHandleEvtInitialize},
    {MMAC_EV_SETUP, mUtilHandleEvPostSetupComplete},
    {MMAC_EV_SUSPEND, mmacHandleEvIgnore},
    {MMAC_EV_HALT, mmacHandleEvIgnore},
    {MMAC_EV_RESUME, mmacHandleEvPostSetupComplete},
    {MMAC_EV_RESET_COMPLETE, utilHandleEvPostSetupComplete},
    {MMAC_EV_RXON_CMD_FILL, mRdrHandleEvtFillRxOnCmd},
    {MMAC_EV_IBSS_RADAR_DETECTION, mRdrHandleEvtOidIbssRdDetection},
    {MMAC_EV_OID_SV_RADAR_THRESHOLD, mRdrHandleEvtOidSvRdThresh},
};

}  // namespace

NDIS_STATUS mrdrAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Zeroed memory matters here: a null mib is what makes handlers idle if an event arrives before
  // init.
  auto* r = static_cast<RadarService*>(OsAllocateZeroedMemory(sizeof(RadarService)));
  if (!r) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  r->head.serviceId = serviceId;
  r->head.fp = fp;
  r->head.freeFn = mrdrRemoveService;
  // The size includes the terminating zero, so the copied name is a complete string.
  static_assert(sizeof(kName) <= sizeof(r->head.name));
  RtlCopyMemory(r->head.name, kName, sizeof(kName));
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(fp->eventManager, row.eventId, serviceId, row.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      mrdrRemoveService(&r->head);
      return STATUS_UNSUCCESSFUL;
    }
  }
  *out = &r->head;
  return NDIS_STATUS_SUCCESS;
}
