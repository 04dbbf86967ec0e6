// The service's side of the temperature and receiver calibrations: their slots at
// registration, their start at an RXON and the statistics notification routed to them.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"

namespace {

// Brisel and unsupported hardware fail this test, so registration, the RXON start and the
// chain-noise and sensitivity steps of a notification pass them by. Code behind the test mostly
// asks only whether the framework is Tolvar: Ostrel then runs the Calvex branch, except for
// temperature, where it has its own functions.
bool receiverFramework(ULONG framework) {
  return framework == CALIB_FW_TOLVAR || framework == CALIB_FW_CALVEX || framework == CALIB_FW_OSTREL;
}

// A copy of the record for one step, in the flow's arena.
const StatisticsParams* copyOf(FlowContext* flow, const StatisticsParams* stats) {
  // The arena can run out: the copy is then null, and mcalibRouteStatistics checks for that before
  // it uses the pointer.
  auto* copy = static_cast<StatisticsParams*>(cfAllocate(flow, sizeof(StatisticsParams)));
  if (copy) RtlCopyMemory(copy, stats, sizeof(*copy));
  return copy;
}

}  // namespace

// Called from mcalibRegisterCalibrations after the host-side functions were set, so a run function
// chosen here replaces theirs, and an engine script applied later replaces this one. Null
// arguments and other frameworks count as success, because the slot loop ends at the first
// failure.
NDIS_STATUS mcalibRegisterRxSlot(CalibService* s, CalibSlot* slot, ULONG framework) {
  if (!s || !slot || !receiverFramework(framework)) return NDIS_STATUS_SUCCESS;
  const bool tolvar = framework == CALIB_FW_TOLVAR;
  switch (slot->index) {
    case CALIB_SLOT_TEMPERATURE: {
      EventHandler handler = tolvar                         ? mcalibHandleTlzTemperatureEv
                             : framework == CALIB_FW_CALVEX ? mcalibCvxHandleTemperatureEv
                                                            : mcalibOztHandleTemperatureEv;
      slot->run = tolvar                         ? mcalibTlzTemperatureCalibrate
                  : framework == CALIB_FW_CALVEX ? mcalibCvxTemperatureCalibrate
                                                 : mcalibOztTemperatureCalibrate;
      if (tolvar) slot->resumeSteps[0] = 42;
      // This handler is registered here and not through the service's handler table because the
      // function depends on the framework.
      return emRegisterHandlerForEvent(s->head.fp->eventManager, MMAC_EV_TEMPERATURE_MEASUREMENT, s->head.serviceId,
                                       handler);
    }
    case CALIB_SLOT_CHAIN_NOISE: {
      slot->run = tolvar ? mcalibChainNoiseCalibrate : mcalibCvxChainNoiseCalibrate;
      for (ULONG& step : slot->resumeSteps) step = tolvar ? 4 : 6;
      s->requested[CALIB_SLOT_CHAIN_NOISE] = 0;
      mcalibChainNoiseInitState(s, slot, framework);
      return NDIS_STATUS_SUCCESS;
    }
    case CALIB_SLOT_SENSITIVITY:
      slot->run = tolvar ? mcalibSensitivityCalibrate : mcalibCvxSensitivityCalibrate;
      return NDIS_STATUS_SUCCESS;
    default: return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS mcalibRxonReceiverCalibrations(CalibService* s, FlowContext* flow, const void* rxon, ULONG length) {
  if (!s || !flow || !rxon) return STATUS_UNSUCCESSFUL;
  const ULONG framework = mcalibGetFrameworkType(s);
  // A hold value of 1 skips both starts and is no failure. An ordinal that cannot be read comes
  // back as 0, which means no hold.
  if (!receiverFramework(framework) || prvMcalibOrdinal(s, MIB_CALIB_RX_HOLD) == 1) return NDIS_STATUS_SUCCESS;
  if (length < kRxonFieldsLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG filter = 0;
  RtlCopyMemory(&filter, static_cast<const UCHAR*>(rxon) + kRxonFilterFlagsOffset, 4);
  const bool tolvar = framework == CALIB_FW_TOLVAR;
  // An associated RXON starts chain noise and hands back its status. Any other RXON puts the
  // sensitivity thresholds back to their starting values; a failure there is traced but still
  // reported as success.
  if (filter & kRxonAssociated)
    return tolvar ? mcalibEvRxonCmdSentChainNoise(s, flow) : mcalibCvxEvRxonCmdSentChainNoise(s, flow);
  const NDIS_STATUS status = tolvar ? mcalibInitSensitivity(s, flow) : mcalibCvxInitSensitivity(s, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Translates the notification once, then feeds it in order to the saved sensitivity record, the
// temperature measurement, chain noise and sensitivity. The temperature status is returned unless
// the sensitivity step runs and replaces it.
NDIS_STATUS mcalibRouteStatistics(CalibService* s, FlowContext* flow, MacEvent* event) {
  if (!s || !flow || !event) return STATUS_UNSUCCESSFUL;
  const auto* note = static_cast<const MmacNotificationRecord*>(event->data);
  // The minimum of 4 covers the header, so that note->length - 4 below cannot go under zero.
  if (!note || event->length < sizeof(*note) || !note->packet || note->length < 4) return WDRV_STATUS_BAD_ARGUMENT;
  auto* stats = static_cast<StatisticsParams*>(cfAllocate(flow, sizeof(StatisticsParams)));
  if (!stats) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The record comes from the device: one shorter than the generation's changes nothing.
  if (mhiffTranslateCmd(s->mib, StatisticsNotification, kMhiffRowReceived, note->packet + 4, stats,
                        note->length - 4) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Saved ahead of the framework tests so that mcalibEvHdParamsChanged can run a step on the
  // latest record. Clearing hdActive keeps the step for this notification from applying the HD
  // thresholds again.
  if (CalibSlot* sens = s->slots[CALIB_SLOT_SENSITIVITY]) {
    SensitivityState* t = mcalibSensitivityState(sens);
    RtlCopyMemory(&t->savedStatistics, stats, sizeof(*stats));
    t->statsSaved = 1;
    t->hdActive = 0;
  }
  NDIS_STATUS result = prvmTemperatureCalibrationMeasurement(s, flow, stats);
  if (result != NDIS_STATUS_SUCCESS) BREADCRUMB();
  const ULONG framework = mcalibGetFrameworkType(s);
  if (framework == CALIB_FW_UNSUPPORTED) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!receiverFramework(framework)) return result;
  const bool tolvar = framework == CALIB_FW_TOLVAR;
  // Tolvar goes on here even under a hold; Calvex and Ostrel stop with the temperature result.
  if (!tolvar && prvMcalibOrdinal(s, MIB_CALIB_RX_HOLD) == 1) return result;
  // A failed chain-noise step is only traced, and sensitivity still runs on its own fresh copy.
  if (s->registered[CALIB_SLOT_CHAIN_NOISE]) {
    const StatisticsParams* copy = copyOf(flow, stats);
    const NDIS_STATUS status = !copy   ? STATUS_INSUFFICIENT_RESOURCES
                               : tolvar ? chainNoiseHandleStatCommand(s, flow, copy)
                                        : cvxChainNoiseHandleStatCommand(s, flow, copy);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  if (s->registered[CALIB_SLOT_SENSITIVITY]) {
    const StatisticsParams* copy = copyOf(flow, stats);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    result = tolvar ? mcalibSensitivityHandleStatCommand(s, flow, copy)
                    : mcalibCvxSensitivityHandleStatCommand(s, flow, copy);
  }
  return result;
}
