// The calibration service: creation, initialisation, slot registration, the one-shot
// commands at the radio grant and the routing of transmit-power and diagnostic events.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/msys.h"

namespace {

constexpr char kName[] = "Calibration Service";

const TxPowerOps& kCalvexTxPowerOps = kCvxTxPowerOps;

// Rows are the MAC type and columns the PHY type, both checked to be below 4 before the lookup.
// MAC 2 with PHY 1 is Tolvar, with PHY 2 Calvex and with PHY 3 Ostrel.
constexpr UCHAR kFrameworkTable[4][4] = {
    {CALIB_FW_BRISEL, CALIB_FW_UNSUPPORTED, CALIB_FW_UNSUPPORTED, CALIB_FW_UNSUPPORTED},
    {CALIB_FW_UNSUPPORTED, CALIB_FW_TOLVAR, CALIB_FW_UNSUPPORTED, CALIB_FW_UNSUPPORTED},
    {CALIB_FW_UNSUPPORTED, CALIB_FW_TOLVAR, CALIB_FW_CALVEX, CALIB_FW_OSTREL},
    {CALIB_FW_UNSUPPORTED, CALIB_FW_UNSUPPORTED, CALIB_FW_UNSUPPORTED, CALIB_FW_OSTREL},
};

// The 31 calibration parameter ordinals, set to -1 at init in this order.
constexpr ULONG kCalibParamOrdinals[] = {1007, 1008, 1009, 1010, 1011, 1012, 1013, 1034, 1035, 1036, 1037,
                                         1038, 1039, 1040, 1041, 1042, 1043, 1044, 1045, 1143, 1144, 1145,
                                         1146, 1147, 1138, 1139, 1140, 1141, 1142, 1003, 1004};
static_assert(sizeof(kCalibParamOrdinals) / sizeof(kCalibParamOrdinals[0]) == 31);

// The saved result blocks that the calibration-data query hands out.
struct CalibDataBlock {
  ULONG framework;
  ULONG slot;
  // The number of bytes copied out of the slot's private area, so it must not reach past that
  // area.
  ULONG length;
};
constexpr CalibDataBlock kCalibDataBlocks[] = {
    {CALIB_FW_CALVEX, CALIB_SLOT_FILTER, 4},   {CALIB_FW_CALVEX, CALIB_SLOT_LO_LEAKAGE, 504},
    {CALIB_FW_CALVEX, CALIB_SLOT_TX_IQ, 84},   {CALIB_FW_OSTREL, CALIB_SLOT_DC, 560},
    {CALIB_FW_OSTREL, CALIB_SLOT_LO_LEAKAGE, 80}, {CALIB_FW_OSTREL, CALIB_SLOT_TX_IQ, 20},
};

constexpr ULONG kChannelPowerRequestLength = 28;
// Three words come ahead of the data: framework, slot and length. The 4-byte filter block thus
// needs a buffer of 16 bytes, and the 560-byte DC block one of 572.
constexpr ULONG kCalibDataHeaderLength = 12;

template <typename T>
T* allocZeroed(ULONG bytes) {
  return static_cast<T*>(OsAllocateZeroedMemory(bytes));  // the pool's own 7 tries
}

CalibService* asCalib(MacService* service) { return reinterpret_cast<CalibService*>(service); }

// Collects the table pointers first, because the registry and ordinal lookups that follow go
// through them. Then come the timers, the slots, the periodic events of those slots, and the
// calibration parameters. It may run more than once in the life of a service.
NDIS_STATUS mcalibEvInit(MacService* head, FlowContext* flow, MacEvent*) {
  CalibService* s = asCalib(head);
  if (!s || !flow) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->setupPending = 1;
  s->processState = CALIB_STATE_INIT;
  FlowProcessor* fp = s->head.fp;
  s->alon = fp ? fp->alon : nullptr;
  s->mib = fp ? fp->mib : nullptr;
  if (!s->alon || !s->mib || !s->mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->ordTable = s->mib->ordTable;
  s->varLenTable = s->mib->varLenTable;
  if (!s->varLenTable) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  mibOrdTblSet(s->ordTable, MIB_CHAIN_NOISE_RX_CHAINS, 0);
  s->chTable = s->mib->chTable;
  if (!s->chTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->regIntTable = s->mib->regIntTable;
  // Bit n of the mask registers slot n. Without a registry value the mask is 2, which registers
  // slot 1 alone.
  const ULONG mask = prvMcalibRegInt(s, kRegCalibrationActive, 2) & 0xFFFF;
  NDIS_STATUS status = emInitializeTimerForEvent(fp->eventManager, MMAC_EV_CALIB_WATCHDOG);
  if (status == NDIS_STATUS_SUCCESS) status = emInitializeTimerForEvent(fp->eventManager, MMAC_EV_CALIB_WAIT);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // Must come before mcalibInitializePeriodicEvents, which walks the registered slots and needs
  // their event numbers.
  status = mcalibRegisterCalibrations(s, mask);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  status = mcalibInitializePeriodicEvents(fp, s);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  for (ULONG ordinal : kCalibParamOrdinals) {
    status = mibOrdTblSet(s->ordTable, ordinal, 0xFFFFFFFF);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// Handles both setup completion and the arrival of calibration data. The work needs both
// calibDataSeen and eepromSeen, and an event that comes too early returns success, so the order of
// arrival does not matter.
NDIS_STATUS mcalibEvDataBufferAndEepromValid(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (!s) return WDRV_STATUS_BAD_ARGUMENT;
  // The mask drops bits 0 and 3: flags of 2, 3 and 10 all count as generation 2 and leave early.
  // Without alon the generation is 0 and the handler goes on.
  const ULONG generation = s->alon ? alonMibFlags(&s->alon->mib) & 0xF6 : 0;
  if (generation == 4 || generation == 2) return NDIS_STATUS_SUCCESS;
  if (!flow || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (event->id == MMAC_EV_CALIB_DATA_VALID) s->calibDataSeen = 1;
  if (!s->calibDataSeen || !s->eepromSeen || !s->registered[CALIB_SLOT_TX_POWER]) return NDIS_STATUS_SUCCESS;
  CalibSlot* tx = prvMcalibTxSlot(s);
  if (!tx) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // calibLayoutVersion is valid only after the area has been read, so the read must stay on the
  // left of the test. A failed read skips the mark and is not reported.
  if (prvMcalibCalibArea(s, flow) == NDIS_STATUS_SUCCESS && s->calibLayoutVersion < 4) {
    // Bit 0x80 of the generation data's flags marks the old layout.
    if (tx->txPowerData && s->txPowerOps.setChannels == kCvxTxPowerOps.setChannels) mcalibCvxTxPowerMarkOldLayout(tx);
  }
  return NDIS_STATUS_SUCCESS;
}

// Starts the receiver calibrations first, then lets the transmit-power operations see the same
// RXON. A failure in one part does not keep the others from running.
NDIS_STATUS mcalibEvRxonCmdSent(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event) || !event->data) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (mcalibGetFrameworkType(s) == CALIB_FW_UNSUPPORTED) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcalibRxonReceiverCalibrations(s, flow, event->data, event->length);
  CalibSlot* tx = prvMcalibTxSlot(s);
  if (!tx) return status;
  // Status codes are ORed together, so the result is zero only when every part succeeded. After
  // two failures it may match neither code; compare it with success only.
  if (s->txPowerOps.setUcodeTable) status |= s->txPowerOps.setUcodeTable(s, event->data, event->length, flow);
  if (s->txPowerOps.rxOnSent) status |= s->txPowerOps.rxOnSent(tx, event->data, event->length, flow);
  return status;
}

NDIS_STATUS mcalibOnChannelPowerChange(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event) || !event->data) return STATUS_UNSUCCESSFUL;
  CalibSlot* tx = prvMcalibTxSlot(s);
  // The transmit-power operations differ by framework and may lack an entry, so each one is tested
  // before its call. A missing one means nothing to do, which is success.
  if (!s->registered[CALIB_SLOT_TX_POWER] || !tx || !s->txPowerOps.onChannelPowerChange) return NDIS_STATUS_SUCCESS;
  return s->txPowerOps.onChannelPowerChange(tx, flow, event->data, event->length);
}

NDIS_STATUS mcalibNtfyChanSwtch(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event) || !event->data || event->length < sizeof(MmacNotificationRecord))
    return STATUS_UNSUCCESSFUL;
  const auto* note = static_cast<const MmacNotificationRecord*>(event->data);
  // Header (4), then the payload's first and second words; the second is the status.
  if (!note->packet || note->length < 12) return STATUS_UNSUCCESSFUL;
  ULONG statusWord = 0;
  RtlCopyMemory(&statusWord, note->packet + 8, sizeof(statusWord));
  CalibSlot* tx = prvMcalibTxSlot(s);
  // Only a status word of 0 reaches the operation, which gets the payload without the 4-byte
  // header. Its outcome does not change the returned status.
  if (statusWord == 0 && tx && s->txPowerOps.onChannelSwitch)
    s->txPowerOps.onChannelSwitch(tx, note->packet + 4, note->length - 4, event, s);
  return NDIS_STATUS_SUCCESS;
}

// The framework's operation judges the frame and its answer goes straight back. Without a slot or
// an operation, every frame with data is accepted.
NDIS_STATUS mcalibHandleMpduTxParams(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data) return STATUS_UNSUCCESSFUL;
  CalibSlot* tx = prvMcalibTxSlot(s);
  return tx && s->txPowerOps.checkTxFrame ? s->txPowerOps.checkTxFrame(tx, event->data, event->length)
                                          : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibHandleTxResponse(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibSlot* tx = prvMcalibTxSlot(s);
  return tx && s->txPowerOps.checkResponse ? s->txPowerOps.checkResponse(tx, event->data, event->length, flow)
                                           : NDIS_STATUS_SUCCESS;
}

// Three diagnostic events lead here, and two have an operation behind them. With a transmit-power
// slot present, the third, periodic control, ends in NDIS_STATUS_NOT_ACCEPTED; without the slot
// each of them returns success.
NDIS_STATUS mcalibHandleSvOidTxPwrCalib(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibSlot* tx = prvMcalibTxSlot(s);
  if (!tx) return NDIS_STATUS_SUCCESS;
  if (event->id == MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL)
    return s->txPowerOps.handleSvOidControl ? s->txPowerOps.handleSvOidControl(tx, event, flow) : NDIS_STATUS_SUCCESS;
  if (event->id == MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE)
    return s->txPowerOps.activateSvOid ? s->txPowerOps.activateSvOid(tx, event, flow) : NDIS_STATUS_SUCCESS;
  return NDIS_STATUS_NOT_ACCEPTED;
}

// Answers a query whose buffer must be exactly 28 bytes: a larger one is refused as well, and
// bytesNeeded then tells the caller the right size. Both counters are cleared first, so that early
// returns report nothing written.
NDIS_STATUS maclibGetChannelPowerCapability(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* request = static_cast<OidEventRequest*>(event->data);
  if (!request || event->length < sizeof(OidEventRequest) || !request->buffer || !request->bytesWritten ||
      !request->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *request->bytesWritten = 0;
  *request->bytesNeeded = 0;
  if (request->bufferLength != kChannelPowerRequestLength) {
    *request->bytesNeeded = kChannelPowerRequestLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  CalibSlot* tx = prvMcalibTxSlot(s);
  // Without a transmit-power generation nothing fills the buffer.
  if (!tx || !s->txPowerOps.getPower) return NDIS_STATUS_NOT_SUPPORTED;
  // getPower fills the buffer whose length was just checked. The written count is set to 28
  // whatever status it returns.
  const NDIS_STATUS status = s->txPowerOps.getPower(tx, static_cast<UCHAR*>(request->buffer));
  *request->bytesWritten = kChannelPowerRequestLength;
  return status;
}

NDIS_STATUS mcalibEvuCodeIndicationStatistics(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data) return WDRV_STATUS_BAD_ARGUMENT;
  return mcalibRouteStatistics(s, flow, event);
}

// Hands out a saved calibration result. The caller puts the framework and slot in the first two
// words of the buffer; the answer leaves them there and adds the length at offset 8 and the data
// from offset 12.
NDIS_STATUS mcalibEvQjdGetCalibData(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* request = static_cast<OidEventRequest*>(event->data);
  if (!request || event->length < sizeof(OidEventRequest) || !request->buffer || !request->bytesWritten ||
      !request->bytesNeeded) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The framework and slot words.
  if (request->bufferLength < 8) {
    *request->bytesWritten = 0;
    *request->bytesNeeded = 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* buffer = static_cast<UCHAR*>(request->buffer);
  ULONG framework = 0, slot = 0;
  RtlCopyMemory(&framework, buffer, 4);
  RtlCopyMemory(&slot, buffer + 4, 4);
  // The slot word comes from the caller: it indexes the slot table only below 14.
  const CalibDataBlock* block = nullptr;
  // Only pairs listed in kCalibDataBlocks can be read. The table also fixes the length, so the
  // caller has no say in how much is copied.
  for (const CalibDataBlock& b : kCalibDataBlocks)
    if (b.framework == framework && b.slot == slot) block = &b;
  CalibSlot* record = slot < kCalibSlotCount ? s->slots[slot] : nullptr;
  // A script's block sits where the script keeps it in the slot's private area.
  const CalibScriptSteps* script = block ? mcalibScriptFor(framework, slot) : nullptr;
  // The script's offset counts only when its result length matches the block's. Otherwise the
  // block is taken from the start of the private area.
  const ULONG offset = script && script->resultLength == block->length ? script->resultOffset : 0;
  if (!block || !record) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *request->bytesNeeded = block->length + kCalibDataHeaderLength;
  // bytesNeeded is already set here, so a caller with a short buffer learns the size for a second
  // try: 504 + 12 = 516 for the Calvex LO leakage block.
  if (request->bufferLength < block->length + kCalibDataHeaderLength) return NDIS_STATUS_INVALID_LENGTH;
  *request->bytesWritten = block->length + kCalibDataHeaderLength;
  RtlCopyMemory(buffer + 8, &block->length, 4);
  RtlCopyMemory(buffer + kCalibDataHeaderLength, record->privateArea + offset, block->length);
  return NDIS_STATUS_SUCCESS;
}

struct HandlerRow {
  ULONG eventId;
  EventHandler handler;
};

// Reads the handler pointer on each event, so a change of the pointer takes effect without a new
// registration. mcalibAlloc sets it to mcalibEvWowCalibrate.
NDIS_STATUS prvMcalibWowCalibrate(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (!s || !s->wowCalibrateHandler) return STATUS_UNSUCCESSFUL;
  return s->wowCalibrateHandler(head, flow, event);
}

// mcalibAddService registers these rows in order and gives up at the first failure. Rows may share
// a handler, which then tells the events apart by event->id where it matters. The temperature
// measurement event has no row, since mcalibRegisterRxSlot picks its handler by framework.
const HandlerRow kHandlers[] = {
    {MMAC_EV_INIT, mcalibEvInit},
    {MMAC_EV_NIC_CALIBRATION, mcalibEvNicCalibration},
    {MMAC_EV_CALIB_RF_ACTIVE, mcalibEvNicCalibrationRFActive},
    {MMAC_EV_CALIB_RF_RELEASE, mcalibEvNicCalibrationRFRelease},
    {MMAC_EV_SETUP, mcalibEvSetup},
    {MMAC_EV_EEPROM_READY, mcalibEvSetup},
    {MMAC_EV_SETUP_COMPLETE, mcalibEvDataBufferAndEepromValid},
    {MMAC_EV_CALIB_DATA_VALID, mcalibEvDataBufferAndEepromValid},
    {MMAC_EV_RESET_COMPLETE, mcalibEvResetComplete},
    {MMAC_EV_CALIB_HOST_CMD_CB, mcalibEvHostCmdCb},
    {MMAC_EV_RADIO_ON, mcalibEvRadioOn},
    {MMAC_EV_CALIB_ACTIVATE, mcalibActivateOid},
    {MMAC_EV_RESET_INIT, mcalibEvResetInit},
    {MMAC_EV_SUSPEND, mcalibEvSuspend},
    {MMAC_EV_RESUME, mcalibEvResume},
    {MMAC_EV_RADIO_OFF, mcalibEvRadioOff},
    {MMAC_EV_CALIB_WATCHDOG, mcalibEvWatchdog},
    // Dispatched through the service's own handler word, which a mode-6 diagnostic reset
    // switches for one event.
    {MMAC_EV_WOW_CALIBRATE, prvMcalibWowCalibrate},
    {MMAC_EV_RXON_CMD_SENT, mcalibEvRxonCmdSent},
    {MMAC_EV_CHANNEL_POWER_CHANGE, mcalibOnChannelPowerChange},
    {MMAC_EV_NTF_CHANNEL_SWITCH, mcalibNtfyChanSwtch},
    {MMAC_EV_TX_MPDU_PARAMS, mcalibHandleMpduTxParams},
    {MMAC_EV_TX_COMPLETE, mcalibHandleTxResponse},
    {MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL, mcalibHandleSvOidTxPwrCalib},
    {MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE, mcalibHandleSvOidTxPwrCalib},
    {MMAC_EV_OID_SV_CALIB_PERIODIC_CONTROL, mcalibHandleSvOidTxPwrCalib},
    {MMAC_EV_CHANNEL_POWER_CAPABILITY, maclibGetChannelPowerCapability},
    {MMAC_EV_WOW_CONFIG, mcalibEvWowConfig},
    {MMAC_EV_CALIB_WAIT, mcalibEvWait},
    {MMAC_EV_UCODE_STATISTICS, mcalibEvuCodeIndicationStatistics},
    {MMAC_EV_NTF_MISSED_BEACONS, mcalibEvuCodeMissedBeaconsNotification},
    {MMAC_EV_HD_PARAMS_CHANGED, mcalibEvHdParamsChanged},
    {MMAC_EV_OID_SV_QJD_GET_CALIB_DATA, mcalibEvQjdGetCalibData},
};

}  // namespace

// Returns the fallback whenever the lookup fails, even if the lookup had already written to value.
ULONG prvMcalibRegInt(CalibService* s, ULONG index, ULONG fallback) {
  ULONG value = fallback;
  if (!s || mibRegTblGet(s->regIntTable, index, &value) != NDIS_STATUS_SUCCESS) return fallback;
  return value;
}

// A failed lookup gives 0, which a caller cannot tell from a stored 0. Tests such as "== 1"
// therefore read a missing ordinal as off.
ULONG prvMcalibOrdinal(CalibService* s, ULONG ordinal) {
  ULONG value = 0;
  if (!s || mibOrdTblGet(s->ordTable, ordinal, &value) != NDIS_STATUS_SUCCESS) return 0;
  return value;
}

// Null when the slots were not allocated or transmit power was left out of the registration mask.
// The event handlers use it as their test for whether there is a transmit-power calibration at
// all.
CalibSlot* prvMcalibTxSlot(CalibService* s) {
  return s && s->slots ? s->slots[CALIB_SLOT_TX_POWER] : nullptr;
}

// Hands the object out through *out as soon as it exists, even if a later allocation fails, so
// that the caller can destroy the partly built service. Zeroed memory leaves the members not yet
// allocated null, which mcalibDestruct relies on.
NDIS_STATUS mcalibAlloc(CalibService** out, ULONG serviceId) {
  if (!out) return STATUS_UNSUCCESSFUL;
  CalibService* s = allocZeroed<CalibService>(sizeof(CalibService));
  *out = s;
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.serviceId = serviceId;
  // sizeof counts the terminating zero, so the copied name stays terminated.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->head.freeFn = mcalibDestruct;
  s->slotCount = kCalibSlotCount;
  // No slot is current or first until mcalibRegisterCalibrations finds a registered one.
  s->currentSlot = kCalibNoSlot;
  s->firstSlot = kCalibNoSlot;
  s->wowCalibrateHandler = mcalibEvWowCalibrate;
  s->registered = allocZeroed<UCHAR>(kCalibSlotCount);
  s->requested = allocZeroed<UCHAR>(kCalibSlotCount);
  s->setupCopy = allocZeroed<UCHAR>(kCalibSlotCount);
  s->slots = allocZeroed<CalibSlot*>(kCalibSlotCount * sizeof(CalibSlot*));
  s->engine = allocZeroed<CalibEngineState>(sizeof(CalibEngineState));
  if (!s->registered || !s->requested || !s->setupCopy || !s->slots || !s->engine) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Also takes a service whose allocation stopped halfway, so each member is tested before it is
// freed. The service itself goes last, because the other pointers are read from it.
NDIS_STATUS mcalibDestruct(MacService* head) {
  CalibService* s = asCalib(head);
  if (!s) return WDRV_STATUS_BAD_ARGUMENT;
  CalibSlot* tx = prvMcalibTxSlot(s);
  // The operation needs the slot record, so it must run before the loop that frees the slots.
  if (tx && s->txPowerOps.free) s->txPowerOps.free(tx);
  if (s->setupCopy) OsFreeMemory(s->setupCopy);
  if (s->slots) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) {
      if (s->slots[n]) OsFreeMemory(s->slots[n]);
      s->slots[n] = nullptr;
      // registered is written in this loop, so it may be freed only after it.
      if (s->registered) s->registered[n] = 0;
    }
    OsFreeMemory(s->slots);
  }
  if (s->engine) OsFreeMemory(s->engine);
  if (s->requested) OsFreeMemory(s->requested);
  if (s->registered) OsFreeMemory(s->registered);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

// Creates the service, gives it the flow processor and its tables, and registers the handlers.
// *out is written only on full success; on any failure the service is destroyed here and the
// caller owns nothing.
NDIS_STATUS mcalibAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CalibService* s = nullptr;
  NDIS_STATUS status = mcalibAlloc(&s, serviceId);
  if (status != NDIS_STATUS_SUCCESS) {
    // mcalibAlloc can fail before or after the object exists, and only in the second case is there
    // something to destroy.
    if (s) mcalibDestruct(&s->head);
    return status;
  }
  s->head.fp = fp;
  // Fills the table pointers of the common head. The service's own copies, which the lookups here
  // use, are set later by mcalibEvInit.
  if (Mib* mib = fp->mib) {
    s->head.mib = mib;
    s->head.ordTable = mib->ordTable;
    s->head.varLenTable = mib->varLenTable;
    s->head.regIntTable = mib->regIntTable;
    s->head.chTable = mib->chTable;
  }
  for (const HandlerRow& row : kHandlers) {
    status = emRegisterHandlerForEvent(fp->eventManager, row.eventId, serviceId, row.handler);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      mcalibDestruct(&s->head);
      return status;
    }
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

// Works out the framework from the MAC and PHY types and, along the way, records hardware flags in
// the service. A failed lookup or a type of 4 or more gives CALIB_FW_UNSUPPORTED and leaves the
// flags alone.
ULONG mcalibGetFrameworkType(CalibService* s) {
  ULONG macType = 4, phyType = 4;
  if (!s || mibOrdTblGet(s->ordTable, MIB_MAC_TYPE, &macType) != NDIS_STATUS_SUCCESS ||
      mibOrdTblGet(s->ordTable, MIB_PHY_TYPE, &phyType) != NDIS_STATUS_SUCCESS || macType >= 4 || phyType >= 4)
    return CALIB_FW_UNSUPPORTED;
  // Flows of several processors ask on every RXON: the flags are written once, when first
  // found, and only read after.
  ULONG bits = 0;
  // Flags are only added here, never taken away. MAC 2 with PHY 1 gets all three of them, although
  // the table calls it Tolvar.
  if (macType == 2 || macType == 3) bits |= CALIB_FLAG_CALVEX_MAC | CALIB_FLAG_WIDE_WORDS;
  if (macType == 2 && phyType == 1) bits |= CALIB_FLAG_TOLVAR_RADIO;
  if ((s->flags & bits) != bits) s->flags |= bits;
  return kFrameworkTable[macType][phyType];
}

// Rebuilds every slot the mask selects. A slot's run function may be set up to four times: by the
// switch, the host-side entry, mcalibRegisterRxSlot and the engine script. The last one set wins,
// so the order of these blocks matters.
NDIS_STATUS mcalibRegisterCalibrations(CalibService* s, ULONG mask) {
  if (!s) return STATUS_UNSUCCESSFUL;
  // Besides naming the framework, this call sets the flags that the Tolvar case reads, so it must
  // come before the switch.
  const ULONG framework = mcalibGetFrameworkType(s);
  switch (framework) {
    case CALIB_FW_BRISEL: s->txPowerOps = kBriselTxPowerOps; break;
    case CALIB_FW_TOLVAR:
      // A Tolvar radio behind a Calvex MAC takes the Calvex record, so the Calvex
      // operations with it.
      s->txPowerOps = (s->flags & CALIB_FLAG_CALVEX_MAC) ? kCalvexTxPowerOps : kTolvarTxPowerOps;
      break;
    case CALIB_FW_CALVEX:
    case CALIB_FW_OSTREL: s->txPowerOps = kCalvexTxPowerOps; break;
    default:
      // Empty operations make the null tests in the event handlers skip transmit power on hardware
      // without support.
      s->txPowerOps = TxPowerOps{};
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
  }
  s->currentSlot = kCalibNoSlot;
  s->firstSlot = kCalibNoSlot;
  s->engine->stepFunctions[0] = nullptr;
  for (ULONG n = 0; n < kCalibSlotCount; n++) {
    // A second MMAC_EV_INIT (re-initialisation after a power change) registers anew.
    if (s->slots[n] && s->slots[n]->txPowerData && s->txPowerOps.free) s->txPowerOps.free(s->slots[n]);
    // The transmit-power data hangs on this record, so it was released just before. The slot is
    // cleared ahead of the mask test, which leaves nothing behind for a calibration that is no
    // longer selected.
    if (s->slots[n]) OsFreeMemory(s->slots[n]);
    s->slots[n] = nullptr;
    s->registered[n] = 0;
    s->requested[n] = 0;
    if (!(mask & (1u << n))) continue;
    CalibSlot* slot = allocZeroed<CalibSlot>(sizeof(CalibSlot));
    if (!slot) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    s->registered[n] = 1;
    s->slots[n] = slot;
    slot->index = n;
    slot->service = s;
    slot->engine = s->engine;
    slot->completion = mcalibHcCbCreateFlow;
    // A slot whose calibration is not built keeps an empty record (no run function, so
    // the pass skips it); the table's unused slots of a framework are unregistered.
    switch (n) {
      case CALIB_SLOT_TX_POWER:
        // periodic and event together are what mcalibInitializePeriodicEvents looks for; this slot
        // gets its timer through them.
        slot->periodic = 1;
        slot->period = 60000;
        slot->event = MMAC_EV_CALIB_TX_POWER_PERIODIC;
        slot->run = s->txPowerOps.periodical;
        // The setChannels pointer tells which operations were chosen. The framework would not do:
        // a Tolvar radio behind a Calvex MAC uses the Calvex operations and so needs the Calvex
        // data.
        if (s->txPowerOps.setChannels == kCvxTxPowerOps.setChannels && mcalibCvxTxPowerInitData(slot) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        if (s->txPowerOps.setChannels == kTolvarTxPowerOps.setChannels && mcalibTlzTxPowerInitData(slot) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        if (framework == CALIB_FW_BRISEL && mcalibTxPowerInitData(slot) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        break;
      case CALIB_SLOT_FILTER:
        // Gives a period and an event but leaves periodic unset, and without that flag
        // mcalibInitializePeriodicEvents sets up no timer.
        if (framework == CALIB_FW_BRISEL || framework == CALIB_FW_TOLVAR) {
          slot->period = 5000;
          slot->event = MMAC_EV_CALIB_FILTER;
        }
        break;
      case CALIB_SLOT_VOLTAGE:
      case CALIB_SLOT_CROSSTALK:
      case CALIB_SLOT_CHAIN_NOISE:
      case CALIB_SLOT_TX_ATTEN:
      case CALIB_SLOT_SENSITIVITY:
        // On Brisel these slots keep their record but lose their registration. A slot pointer that
        // is not null is therefore no proof that the calibration is registered; test registered[n]
        // as well.
        if (framework == CALIB_FW_BRISEL) s->registered[n] = 0;
        if (n == CALIB_SLOT_CHAIN_NOISE) s->requested[n] = 0;
        break;
      case CALIB_SLOT_DC:
        if (framework == CALIB_FW_CALVEX) BREADCRUMB();  // not supported: the record stays empty
        break;
      default: break;
    }
    // The host-side calibration of the framework's slot, when it has one.
    if (const CalibHostSide* host = mcalibHostSideFor(framework, n)) {
      // Replaces the run function from the switch above. A failing init is traced, and the slot
      // stays registered.
      slot->run = host->run;
      RtlCopyMemory(slot->resumeSteps, host->resumeSteps, sizeof(slot->resumeSteps));
      if (host->init && host->init(slot) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    }
    // Runs after the host-side block, so for temperature, chain noise and sensitivity its choice
    // stands.
    if (s->registered[n] && mcalibRegisterRxSlot(s, slot, framework) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The engine scripts of the framework's slot, when it has them.
    if (const CalibScriptSteps* script = mcalibScriptFor(framework, n)) {
      // Script slots share one run function; what differs is the step function held in
      // currentStep, which SetCalibEngineCalibFunc loads into the engine.
      slot->engineSlot = 1;
      slot->run = mcalibRunEngineSlot;
      slot->mainStep = slot->currentStep = script->calibrate;
      // Kinds 0, 1, 3, 2: only kind 1 measures again.
      slot->resumeStepFns[0] = script->results;
      slot->resumeStepFns[1] = script->calibrate;
      slot->resumeStepFns[2] = script->results;
      slot->resumeStepFns[3] = script->results;
    }
  }
  // The pass starts at the lowest registered slot. If there is none, firstSlot and currentSlot
  // keep kCalibNoSlot.
  for (ULONG n = 0; n < kCalibSlotCount; n++) {
    if (s->registered[n]) {
      s->firstSlot = n;
      SetCalibEngineCalibFunc(s, n);
      break;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Makes a slot current and prepares the engine for it. An index of kCalibSlotCount or more only
// removes the first step function.
void SetCalibEngineCalibFunc(CalibService* s, ULONG slot) {
  if (!s) return;
  s->currentSlot = slot;
  if (slot >= kCalibSlotCount) {
    s->engine->stepFunctions[0] = nullptr;
    return;
  }
  CalibSlot* record = s->slots[slot];
  // A slot without a script leaves the engine state as it was.
  if (!record || !record->engineSlot) return;
  // The step function lies inside the engine state, so it must be set after the clearing, which
  // also wipes what the slot before left there.
  RtlZeroMemory(s->engine, sizeof(CalibEngineState));
  if (!record->currentStep) BREADCRUMB();
  s->engine->stepFunctions[0] = record->currentStep;
}

// Sets up a timer for each registered slot that is periodic and has an event. It depends on the
// slots being registered already; a registered slot without a record is a failure.
NDIS_STATUS mcalibInitializePeriodicEvents(FlowProcessor* fp, CalibService* s) {
  if (!fp || !s) return STATUS_UNSUCCESSFUL;
  for (ULONG n = 0; n < kCalibSlotCount; n++) {
    if (!s->registered[n]) continue;
    CalibSlot* slot = s->slots[n];
    if (!slot) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (!slot->periodic || !slot->event) continue;
    NDIS_STATUS status = emInitializeTimerForEvent(fp->eventManager, slot->event);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// Sends the analog overrides stored in the EEPROM to the microcode. The first byte is the number
// of entries, and none means there is nothing to send.
NDIS_STATUS mcalibOverrideAnalogMib(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  UCHAR block[kCalibEepromAnalogOverrideLength] = {};
  if (alonExQueryEeprom(s->alon, kCalibEepromAnalogOverride, sizeof(block), block) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG count = block[0];
  if (count == 0) return NDIS_STATUS_SUCCESS;
  // The count comes from the EEPROM and sets how many bytes of the local block are sent, so it is
  // bounded first.
  if (count > kCalibAnalogOverrideMaxEntries) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Each entry adds two bytes to a fixed two: a count of 3 gives a length of 8.
  HostCommand command{HOST_CMD_OVERRIDE_ANALOG_MIB, static_cast<USHORT>(2 * count + 2), block, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

NDIS_STATUS mcalibXtalCalib(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  // A busy NIC skips the command and reports success.
  if (prvMcalibOrdinal(s, MIB_NIC_BUSY) == 1) return NDIS_STATUS_SUCCESS;
  const NDIS_STATUS status = prvMcalibCalibArea(s, flow);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // The last two bytes are the crystal values, which prvMcalibCalibArea has stored in the service
  // by now.
  UCHAR payload[6] = {15, 0, 0, 0, s->xtalValues[0], s->xtalValues[1]};
  HostCommand command{HOST_CMD_CALIBRATION, sizeof(payload), payload, nullptr, flow};
  // status is success at this point, so the result is that of the send.
  return status | mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

// The later layout lies within the first one's length at the same address: one read of
// 1,372 bytes serves both.
static_assert(594 < kCalibAreaNewLength && kCalibAreaNewLength <= kCalibAreaLength);

// Reads the calibration area once and keeps the layout version and the two crystal values in the
// service; later calls return at once. The buffer belongs to the flow's arena and is not kept.
NDIS_STATUS prvMcalibCalibArea(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  if (s->calibAreaRead) return NDIS_STATUS_SUCCESS;
  auto* area = static_cast<UCHAR*>(cfAllocate(flow, kCalibAreaLength));
  if (!area) return STATUS_UNSUCCESSFUL;
  const NDIS_STATUS status = alonExQueryEeprom(s->alon, kCalibEepromCalibArea, kCalibAreaLength, area);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Version below 4: the 1,372-byte layout, crystal values at 1024 and 1026; later ones
  // the 938-byte layout at the same address, values at 592 and 594.
  const ULONG first = area[0] < 4 ? 1024 : 592;
  // The first byte of the area is the version, and it also decides where the crystal values are:
  // version 3 reads bytes 1024 and 1026, version 4 bytes 592 and 594.
  s->calibLayoutVersion = area[0];
  s->xtalValues[0] = area[first];
  s->xtalValues[1] = area[first + 2];
  // Set only after everything was stored, so a failed allocation or read is tried again on the
  // next call.
  s->calibAreaRead = 1;
  return NDIS_STATUS_SUCCESS;
}

// Writes a fixed list of address and value pairs, two for Brisel and five for Tolvar. Calvex and
// Ostrel have no list: the count is 0, the null list is never read, and the result is success.
NDIS_STATUS mcalibInitCcaThreshold(CalibService* s, CalibSlot* txSlot, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  struct Word {
    USHORT address;
    USHORT value;
  };
  static constexpr Word kBrisel[] = {{0xD220, 0xFF}, {0xD222, 0}};
  static constexpr Word kTolvar[] = {{0x106D, 0}, {0x106E, 0}, {0x1081, 0xFF}, {0x1018, 0}, {0x1019, 0}};
  const ULONG framework = mcalibGetFrameworkType(s);
  const Word* words = framework == CALIB_FW_BRISEL ? kBrisel : framework == CALIB_FW_TOLVAR ? kTolvar : nullptr;
  const ULONG count = framework == CALIB_FW_BRISEL ? 2 : framework == CALIB_FW_TOLVAR ? 5 : 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A failed write does not stop the rest. The statuses are ORed, so the result is zero only if
  // all of them succeeded.
  for (ULONG i = 0; i < count; i++)
    status |= mcalibWriteMibHc(txSlot, words[i].address, words[i].value, 0, FALSE, flow);
  return status;
}
