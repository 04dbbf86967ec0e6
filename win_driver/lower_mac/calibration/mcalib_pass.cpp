// The calibration service's scheduler: the process states, the start-up sequence from the
// radio grant to calibration complete, the pass over the registered slots, replies, the
// command watchdog, the wait timer, periodic slots, and reset, suspend, resume, radio off
// and on, wake-on-WLAN and diagnostic activation.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"

namespace {

constexpr UCHAR kCoexCalibrationRequest[2] = {5, 0};
constexpr UCHAR kCoexCalibrationRelease[2] = {6, 0};
// These kinds index a slot's resumeSteps directly. The matching step functions are stored in a
// different order, so mcalibSetResumeSteps maps the kind before it reads resumeStepFns.
constexpr ULONG kResumeKindReset = 0;
constexpr ULONG kResumeKindDiagReset = 1;
constexpr ULONG kResumeKindSuspend = 2;
constexpr ULONG kResumeKindAbandoned = 3;
constexpr ULONG kDbgFlagsCalibrateDetected = 0x800000;

// The cast relies on head being the first member of CalibService; moving it would break the
// handlers here that receive a MacService pointer.
CalibService* asCalib(MacService* service) { return reinterpret_cast<CalibService*>(service); }

// While this holds, mcalibProcess refuses to run, and replies, wait expiries and watchdog expiries
// are turned away. The functions that start a pass after a reset or suspend must therefore change
// the state before they call mcalibProcess.
bool refusedState(const CalibService* s) {
  return s->processState == CALIB_STATE_SUSPENDED || s->processState == CALIB_STATE_RESET;
}

// After the watchdog gave up the radio went back: a late reply or wait must not continue
// the pass (a reset, resume or radio-on starts the next one).
bool gaveUp(const CalibService* s) { return s->processState == CALIB_STATE_ERROR; }

// The hardware layer's detection flag: no adapter of this build sets it.
bool hwDetectionFlag() { return false; }

// The two bytes are copied into memory allocated from the flow, so the event carries that copy and
// not the shared constant. Without memory nothing is posted and NDIS_STATUS_RESOURCES is returned.
NDIS_STATUS postWithBytes(FlowContext* flow, ULONG eventId, const UCHAR (&bytes)[2]) {
  auto* data = static_cast<UCHAR*>(cfAllocate(flow, sizeof(bytes)));
  if (!data) return NDIS_STATUS_RESOURCES;
  RtlCopyMemory(data, bytes, sizeof(bytes));
  return cfCreateAndPostEvent(flow, eventId, 0, data, sizeof(bytes));
}

// Hands back the radio grant. mcalibEvNicCalibrationRFRelease acts on this event and reports
// calibration complete, so a path that ends a granted pass early has to come through here as well.
NDIS_STATUS postRelease(FlowContext* flow) {
  return cfCreateAndPostEvent(flow, MMAC_EV_CALIB_RF_RELEASE, 0, nullptr, 0);
}

// The slot an event of the watchdog, the wait timer or a periodic slot names: its data
// starts with the slot index.
bool eventSlotIndex(const MacEvent* event, ULONG* index) {
  // On false the index is left untouched, which is why callers preset it to kCalibNoSlot. The
  // value is not range-checked here; each caller compares it with kCalibSlotCount before using it
  // as an index.
  if (!event || !event->data || event->length < sizeof(ULONG)) return false;
  RtlCopyMemory(index, event->data, sizeof(ULONG));
  return true;
}

void cancelPeriodicEvents(CalibService* s, FlowContext* flow) {
  const UCHAR none[kCalibSlotCount] = {};
  mcalibControlDelayedEvents(s, flow, none);
}

// The reset request's kind and mode, read under the MIB table lock.
void readResetRequest(CalibService* s, ULONG* kind, ULONG* mode) {
  *kind = 0;
  *mode = 0;
  // Kind and mode are already zero at this point, so a failed lock or an absent request reads as
  // kind 0, mode 0, and mcalibResetComplete then takes its ordinary reset path.
  MibLockRequest lock{};
  lock.varLenTable = s->varLenTable;
  if (imibAquireTblLock(s->mib, &lock, 1, __func__) != NDIS_STATUS_SUCCESS) return;
  void* value = nullptr;
  if (mibOrdVarLenTblGet(s->varLenTable, kCalibResetRequestVarLen, &value) == NDIS_STATUS_SUCCESS && value) {
    const auto* request = static_cast<const MsysResetRequest*>(value);
    *kind = request->kind;
    *mode = request->resetType;
  }
  imibReleaseTblLock(s->mib, &lock, 1, __func__);
}

// A failed subscription does not stop the loop, so the remaining periodic slots still get their
// handler; if several fail, the last failure is the one returned. A slot whose event number is 0
// is passed over.
NDIS_STATUS subscribePeriodic(CalibService* s) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG n = 0; n < kCalibSlotCount; n++) {
    CalibSlot* slot = s->slots[n];
    if (!s->registered[n] || !slot || !slot->periodic || !slot->event) continue;
    NDIS_STATUS r = emRegisterHandlerForEvent(s->head.fp->eventManager, slot->event, s->head.serviceId,
                                              mcalibEvPeriodicFunc);
    if (r != NDIS_STATUS_SUCCESS) status = r;
  }
  return status;
}

// One round of the pass from the current slot up. kCalibRunWaiting / kCalibRunFailed
// mean the pass stops where it is; kCalibRunDone that the round reached the end.
ULONG passRound(CalibService* s, FlowContext* flow, NDIS_STATUS* status) {
  s->processState = CALIB_STATE_RUNNING;
  // The round starts at the current slot, not at slot 0, because a reply or wait expiry re-enters
  // here to continue the slot that was waiting. Requests below the current slot are not seen until
  // mcalibProcess starts another round from the first slot.
  for (ULONG n = s->currentSlot; n < kCalibSlotCount; n++) {
    if (!s->registered[n] || !s->requested[n]) {
      // A request for an unregistered slot is dropped as the round passes it; otherwise the scan
      // in mcalibProcess would find it still set and ask for another round.
      s->requested[n] = 0;
      continue;
    }
    CalibSlot* slot = s->slots[n];
    if (!slot) {
      BREADCRUMB();
      *status = STATUS_UNSUCCESSFUL;
      return kCalibRunFailed;
    }
    // Making a slot current clears the engine and loads the slot's step function, so it must not
    // happen to the slot already current. If slot 3 waits, its reply re-enters with n equal to 3
    // and the script continues where it stopped; once it is done, slot 4, if requested, is loaded
    // afresh.
    if (n != s->currentSlot) SetCalibEngineCalibFunc(s, n);
    if (!slot->run) {
      s->requested[n] = 0;
      continue;
    }
    const ULONG r = slot->run(slot, flow);
    if (r == kCalibRunWaiting) {
      // The slot stays requested and current. That is how mcalibEvHostCmdCb and mcalibEvWait
      // recognise the event that belongs to it, and the next call of mcalibProcess runs the same
      // slot again.
      s->processState = CALIB_STATE_WAITING;
      return kCalibRunWaiting;
    }
    if (r == kCalibRunDone) {
      s->requested[n] = 0;
    } else if (r == kCalibRunFailed) {
      *status = STATUS_UNSUCCESSFUL;
      return kCalibRunFailed;
    }
    // Any other result leaves the slot requested for the next round.
  }
  return kCalibRunDone;
}

}  // namespace

NDIS_STATUS mcalibProcess(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  if (refusedState(s)) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  // A slot still requested after a round (a run that asked to go again, or a request that
  // arrived meanwhile) gets another round from the first slot; after a bounded number of
  // rounds it stays requested for the next trigger.
  for (ULONG round = 0;; round++) {
    // The current slot is kCalibNoSlot (14) when no calibration is registered. There is nothing to
    // run, but the radio still has to go back so that calibration complete follows.
    if (s->currentSlot >= kCalibSlotCount) {
      postRelease(flow);
      s->processState = CALIB_STATE_INIT;
      return NDIS_STATUS_SUCCESS;
    }
    CalibSlot* current = s->slots[s->currentSlot];
    if (!current) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // A full pass is given up when the NIC is busy or the last command was reported failed.
    // Finished slots get their abandoned resume step, unfinished ones restart, and the INIT state
    // sends the next grant to mcalibSetup. A pass without the full-pass flag, such as one from a
    // periodic event, is not stopped by this test.
    if ((prvMcalibOrdinal(s, MIB_NIC_BUSY) == 1 || current->replyFailed) && (s->flags & CALIB_FLAG_FULL_PASS)) {
      current->replyFailed = 0;
      mcalibSetResumeSteps(s, kResumeKindAbandoned);
      postRelease(flow);
      s->processState = CALIB_STATE_INIT;
      return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    const ULONG r = passRound(s, flow, &status);
    if (r != kCalibRunDone) return status;
    s->processState = CALIB_STATE_IDLE;
    // Back to the first slot, so that the next round or the next trigger covers the whole table.
    // This also clears the engine state left by the last script.
    SetCalibEngineCalibFunc(s, s->firstSlot);
    result = NDIS_STATUS_SUCCESS;
    // Only a full pass arms the periodic timers and releases the radio. The flag is cleared
    // straight afterwards, because the loop may run more rounds and each would otherwise post
    // another release.
    if (s->flags & CALIB_FLAG_FULL_PASS) {
      if (mcalibPostDelayedEvents(s, flow, s->registered) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      result = postRelease(flow);
      s->flags &= ~CALIB_FLAG_FULL_PASS;
    }
    // The flags survive calls that end in waiting, so the success indication goes up from
    // whichever call completes the round, often one started by a reply and not by the request
    // itself.
    if (s->flags & (CALIB_FLAG_OID_ACTIVATED | CALIB_FLAG_DIAG_RESET)) {
      s->flags &= ~(CALIB_FLAG_OID_ACTIVATED | CALIB_FLAG_DIAG_RESET);
      hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(s->head.fp), ADL_SV_STATUS_CALIB_SUCCESS, nullptr, 0);
    }
    bool anyRequested = false;
    for (ULONG n = 0; n < kCalibSlotCount; n++) anyRequested = anyRequested || s->requested[n];
    if (!anyRequested) return result;
    // The count starts at 0, so with a limit of 8 the rounds 0 to 7 run and the check stops the
    // loop after the eighth. Without the bound, a slot whose run keeps asking to go again would
    // hold the processor in this loop.
    if (round + 1 >= kCalibMaxPassRounds) {
      BREADCRUMB();  // left requested for the next reply, wait, periodic event or grant
      return result;
    }
  }
}

NDIS_STATUS mcalibSetResumeSteps(CalibService* s, ULONG kind) {
  if (!s || kind > 3) return STATUS_UNSUCCESSFUL;
  const ULONG alive = prvMcalibOrdinal(s, MIB_NIC_ALIVE_INFO);
  if (hwDetectionFlag() && !(DbgFlags & kDbgFlagsCalibrateDetected) && (alive & 3) != 1) return NDIS_STATUS_SUCCESS;
  // The resume step functions are kept as kind 0, kind 1, kind 3, kind 2.
  static constexpr ULONG kFnIndex[4] = {0, 1, 3, 2};
  for (ULONG n = 0; n < kCalibSlotCount; n++) {
    if (!s->registered[n]) continue;
    CalibSlot* slot = s->slots[n];
    if (!slot) {
      BREADCRUMB();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // A slot still requested has not finished, so it has no result to resume from and starts over
    // at step 0 with its main step. Because the other branch sets the request, a second call with
    // no pass in between restarts every registered slot this way, whatever its kind.
    if (s->requested[n]) {
      slot->step = 0;
      slot->currentStep = slot->mainStep;
    } else {
      s->requested[n] = 1;
      slot->step = slot->resumeSteps[kind];
      // For kind 2 the step number comes from resumeSteps[2] but the function from
      // resumeStepFns[3]; for kind 3 it is resumeSteps[3] and resumeStepFns[2].
      slot->currentStep = slot->resumeStepFns[kFnIndex[kind]];
    }
  }
  // This has to follow the loop: it loads the first slot's currentStep into the engine, and the
  // loop has just changed that pointer. It also rewinds the current slot, so a pass that was under
  // way does not continue from where it stood.
  SetCalibEngineCalibFunc(s, s->firstSlot);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibSetCmdWatchDog(CalibSlot* slot, FlowContext* flow, ULONG, ULONG retry) {
  if (!slot || !slot->service || !flow) return STATUS_UNSUCCESSFUL;
  // Retry 0 marks a newly sent command and refills the count. mcalibEvWatchdog re-arms with 1 so
  // that the count keeps running down.
  if (retry == 0) slot->service->watchdogRetries = kCalibWatchdogRetries;
  const ULONG index = slot->index;
  NDIS_STATUS status =
      cfCreateAndPostDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG, const_cast<ULONG*>(&index), sizeof(index),
                                  kCalibWatchdogMs, 0);
  return status == NDIS_STATUS_SUCCESS ? status : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mcalibSetCalibWait(CalibSlot* slot, FlowContext* flow, ULONG ms) {
  if (!slot || !flow) return STATUS_UNSUCCESSFUL;
  const ULONG index = slot->index;
  return cfCreateAndPostDelayedEvent(flow, MMAC_EV_CALIB_WAIT, const_cast<ULONG*>(&index), sizeof(index),
                                     ms == 0 ? 1 : ms, 0);
}

// Runs in the hardware layer's completion, so it leaves the slot's fields alone and only passes on
// the index and the packet pointer. mcalibEvHostCmdCb, in the new flow, advances the step and
// copies the packet.
NDIS_STATUS mcalibHcCbCreateFlow(PVOID context, const TxReply* reply, PVOID*) {
  auto* slot = static_cast<CalibSlot*>(context);
  if (!slot || !slot->service || !reply || !reply->packet) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The reply runs the pass in a flow of its own; the packet stays valid while it runs.
  CalibReplyEventData data{slot->index, 0, reply->packet, reply->length};
  NDIS_STATUS status = fpStartFlowWithEvent(slot->service->head.fp, MMAC_EV_CALIB_HOST_CMD_CB, 0, &data, sizeof(data));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mcalibRegisterDelayedEvents(CalibService* s, FlowContext*) {
  if (!s) return STATUS_UNSUCCESSFUL;
  return subscribePeriodic(s);
}

NDIS_STATUS mcalibPostDelayedEvents(CalibService* s, FlowContext* flow, const UCHAR* mask) {
  if (!s || !flow || !mask) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG n = 0; n < kCalibSlotCount; n++) {
    CalibSlot* slot = s->slots[n];
    // A zero mask byte leaves that slot's timer as it is, whereas mcalibControlDelayedEvents
    // cancels it. Passing the registered array as the mask therefore arms every registered
    // periodic slot.
    if (!s->registered[n] || !slot || !slot->periodic || !mask[n]) continue;
    ULONG index = n;
    NDIS_STATUS r = cfCreateAndPostDelayedEvent(flow, slot->event, &index, sizeof(index), slot->period, 1);
    if (r != NDIS_STATUS_SUCCESS) status = r;
  }
  return status;
}

NDIS_STATUS mcalibControlDelayedEvents(CalibService* s, FlowContext* flow, const UCHAR* mask) {
  if (!s || !flow || !mask) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG n = 0; n < kCalibSlotCount; n++) {
    CalibSlot* slot = s->slots[n];
    if (!s->registered[n] || !slot || !slot->periodic) continue;
    NDIS_STATUS r = NDIS_STATUS_SUCCESS;
    if (mask[n] == 0) {
      r = cfCancelDelayedEvent(flow, slot->event);
    } else {
      ULONG index = n;
      r = cfCreateAndPostDelayedEvent(flow, slot->event, &index, sizeof(index), slot->period, 1);
    }
    if (r != NDIS_STATUS_SUCCESS) status = r;
  }
  return status;
}

NDIS_STATUS mcalibEvNicCalibration(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  // With the radio off or killed, or the NIC busy, the coexistence request is skipped and the
  // active event is posted directly, so the start-up sequence goes on without waiting for a grant.
  if (s->processState == CALIB_STATE_RADIO_OFF || prvMcalibOrdinal(s, MIB_RF_KILL_STATE) != 0 ||
      prvMcalibOrdinal(s, MIB_NIC_BUSY) != 0)
    return cfCreateAndPostEvent(flow, MMAC_EV_CALIB_RF_ACTIVE, 0, nullptr, 0);
  return postWithBytes(flow, MMAC_EV_COEX_REQUEST_RF_LOCAL, kCoexCalibrationRequest);
}

NDIS_STATUS mcalibEvNicCalibrationRFActive(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  CalibSlot* tx = prvMcalibTxSlot(s);
  if (prvMcalibOrdinal(s, MIB_NIC_BUSY) == 0 && tx) {
    if (mcalibOverrideAnalogMib(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (s->txPowerOps.calcRxGains) result |= s->txPowerOps.calcRxGains(tx, flow);
  }
  ULONG phyType = 0;
  // phyType is preset to 0, so a failed read means no crystal calibration. The failure still
  // reaches the caller through the ORed result.
  result |= mibOrdTblGet(s->ordTable, MIB_PHY_TYPE, &phyType);
  const bool xtal = phyType == 2;
  // The process state tells which sequence asked for the radio: a first or abandoned pass, a
  // resume, or a reset. In each case the crystal calibration, where the PHY type is 2, is sent
  // before the pass starts. What the pass returns is not part of this handler's status.
  switch (s->processState) {
    case CALIB_STATE_INIT:
    case CALIB_STATE_WAITING:
      if (alonExSetHostInterruptTimeout(s->alon, prvMcalibRegInt(s, kRegHostIntTimeoutCalib, 16)) !=
          NDIS_STATUS_SUCCESS)
        BREADCRUMB();
      if (xtal && mcalibXtalCalib(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      mcalibSetup(s, flow);
      break;
    case CALIB_STATE_IDLE:
    case CALIB_STATE_SUSPENDED:
      if (xtal && mcalibXtalCalib(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      mcalibResume(s, flow);
      break;
    case CALIB_STATE_RESET:
      if (xtal && mcalibXtalCalib(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      mcalibResetComplete(s, flow);
      break;
    default: BREADCRUMB(); break;
  }
  return result;
}

NDIS_STATUS mcalibSetup(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  RtlCopyMemory(s->requested, s->registered, kCalibSlotCount);
  RtlCopyMemory(s->setupCopy, s->registered, kCalibSlotCount);
  const ULONG alive = prvMcalibOrdinal(s, MIB_NIC_ALIVE_INFO);
  if (hwDetectionFlag() && (alive & 0xFF00) == 0 && (alive & 3) != 1) {
    RtlZeroMemory(s->requested, kCalibSlotCount);
    RtlZeroMemory(s->registered, kCalibSlotCount);
    s->processState = CALIB_STATE_IDLE;
    return postRelease(flow);
  }
  // The flag must be set before mcalibProcess, because a pass with no waiting slot completes
  // inside that call and needs the flag to arm the timers and release the radio. A pass that waits
  // also returns success, so the subscription below may be made long before the pass ends.
  s->flags |= CALIB_FLAG_FULL_PASS;
  s->processState = CALIB_STATE_RUNNING;
  if (mcalibProcess(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return mcalibRegisterDelayedEvents(s, flow);
}

NDIS_STATUS mcalibEvNicCalibrationRFRelease(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  // While the NIC is busy no coexistence release is sent and completion is posted without data.
  // Otherwise the release goes first, and if it cannot be posted, completion is not reported
  // either.
  if (prvMcalibOrdinal(s, MIB_NIC_BUSY) != 0)
    return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_COMPLETE, 0, nullptr, 0);
  NDIS_STATUS status = postWithBytes(flow, MMAC_EV_COEX_RELEASE_RF_LOCAL, kCoexCalibrationRelease);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return postWithBytes(flow, MMAC_EV_NIC_CALIBRATION_COMPLETE, kCoexCalibrationRelease);
}

NDIS_STATUS mcalibEvSetup(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  if (event->id == MMAC_EV_EEPROM_READY) {
    s->eepromSeen = 1;
    s->calibAreaRead = 0;  // read again from the image just read
  } else {
    s->setupPending = 0;
    if (s->processState == CALIB_STATE_ERROR)
      mibOrdTblInterlockedBitSet(s->ordTable, MIB_NIC_ERROR_STATUS, kCalibNicErrorBit);
  }
  // Two events have to meet here, in either order: the EEPROM image and the end of set-up. If the
  // EEPROM comes first, eepromSeen is set but setupPending still returns early; the other event
  // then clears setupPending and goes on to post MMAC_EV_SETUP_COMPLETE.
  if (s->setupPending || !s->eepromSeen) return NDIS_STATUS_SUCCESS;
  if (s->registered[CALIB_SLOT_TX_POWER]) {
    CalibSlot* tx = prvMcalibTxSlot(s);
    if (!tx) {
      BREADCRUMB();
      return WDRV_STATUS_BAD_ARGUMENT;
    }
    if (s->txPowerOps.setChannels && s->txPowerOps.setChannels(tx, flow, event) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NDIS_STATUS mcalibEvHostCmdCb(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  // The watchdog is stopped before the state checks, since their early returns would otherwise
  // leave it armed after a reply has arrived.
  cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG);
  if (refusedState(s) || gaveUp(s)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(CalibReplyEventData)) return STATUS_UNSUCCESSFUL;
  CalibReplyEventData data{};
  RtlCopyMemory(&data, event->data, sizeof(data));
  if (data.slotIndex != s->currentSlot || data.slotIndex >= kCalibSlotCount || !s->slots[data.slotIndex]) {
    BREADCRUMB();  // a late reply of an earlier slot
    return STATUS_UNSUCCESSFUL;
  }
  CalibSlot* slot = s->slots[data.slotIndex];
  // Host-side calibrations choose their next action by this counter, so it has to advance before
  // mcalibProcess runs the slot again.
  slot->step++;
  // A 600-byte reply is cut to 512 bytes and a 40-byte one keeps its 40. The copy is zeroed first
  // so that a short reply is not followed by bytes of the previous one. A null reply yields length
  // 0, which the readers treat as too short.
  const ULONG length = data.reply && data.replyLength < kCalibReplyCopyBytes ? data.replyLength : kCalibReplyCopyBytes;
  RtlZeroMemory(slot->replyCopy, sizeof(slot->replyCopy));
  if (data.reply) RtlCopyMemory(slot->replyCopy, data.reply, length);
  slot->reply = slot->replyCopy;
  slot->replyLength = data.reply ? length : 0;
  // The flag is in the second byte, so a reply of fewer than 2 bytes counts as not failed. When it
  // is set, the mcalibProcess call below abandons a full pass instead of running the slot.
  slot->replyFailed = slot->replyLength >= 2 && (slot->replyCopy[1] & kCalibReplyFailedBit) ? 1 : 0;
  NDIS_STATUS status = mcalibProcess(s, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (cfCreateAndPostEvent(flow, MMAC_EV_CALIB_DATA_VALID, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mcalibEvWatchdog(MacService* head, FlowContext* flow, MacEvent* event) {
  BREADCRUMB();
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  ULONG index = kCalibNoSlot;
  // The expiry counts only for the slot that is current now; a timer left over from an earlier
  // slot must not use up this slot's retries.
  if (refusedState(s) || !eventSlotIndex(event, &index) || index != s->currentSlot || index >= kCalibSlotCount ||
      !s->slots[index]) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CalibSlot* slot = s->slots[index];
  // A reply that came without an interrupt is handled by its own completion, inside the
  // poll: the poll clears the preset flag when it dispatched one (whatever its status).
  UCHAR found = 1;
  alonExRxPoll(s->alon, &found);
  if (!found) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The count starts at 5 and each expiry without a reply takes one: 4, 3, 2 and 1 re-arm the
  // timer, 0 gives up. At 500 ms each, an unanswered command is abandoned after about 2.5 seconds.
  // A failed re-arm gives up at once, since no further expiry would come.
  if (s->watchdogRetries > 0) s->watchdogRetries--;
  if (s->watchdogRetries > 0 && mcalibSetCmdWatchDog(slot, flow, kCalibWatchdogMs, 1) == NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  return mcalibHandleCmdWatchDogError(slot, flow);
}

NDIS_STATUS mcalibHandleCmdWatchDogError(CalibSlot* slot, FlowContext* flow) {
  BREADCRUMB();
  if (!slot || !slot->service) return STATUS_UNSUCCESSFUL;
  CalibService* s = slot->service;
  // From here on mcalibEvHostCmdCb and mcalibEvWait refuse to continue the pass. The slot's
  // request stays set, so the next mcalibSetResumeSteps restarts it from its main step.
  s->processState = CALIB_STATE_ERROR;
  // The pass ends here: its release below stands for the end of a full pass.
  s->flags &= ~CALIB_FLAG_FULL_PASS;
  // Nothing waits for the slot's command any more: its late reply, or the refusal the
  // hardware layer gives once a later reply shows the device passed it, reaches nobody.
  if (s->alon && alonForgetCommands(s->alon, slot) != STATUS_SUCCESS) BREADCRUMB();
  if (s->setupPending) {
    mibOrdTblInterlockedBitSet(s->ordTable, MIB_NIC_ERROR_STATUS, kCalibNicErrorBit);
    // Bit 17 is for the hang check; the radio still goes back so that calibration
    // complete follows and start-up does not wait for it forever.
  }
  return postRelease(flow);
}

NDIS_STATUS mcalibEvWait(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return STATUS_UNSUCCESSFUL;
  CalibService* s = asCalib(head);
  ULONG index = kCalibNoSlot;
  if (!eventSlotIndex(event, &index)) return STATUS_UNSUCCESSFUL;
  if (refusedState(s) || gaveUp(s) || index != s->currentSlot || index >= kCalibSlotCount || !s->slots[index]) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A wait expiry advances the step just as a reply does, so a host-side calibration moves on in
  // the same way after either.
  s->slots[index]->step++;
  return mcalibProcess(s, flow);
}

NDIS_STATUS mcalibEvPeriodicFunc(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return STATUS_UNSUCCESSFUL;
  CalibService* s = asCalib(head);
  ULONG index = kCalibNoSlot;
  if (!eventSlotIndex(event, &index) || index >= kCalibSlotCount) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  switch (s->processState) {
    case CALIB_STATE_RUNNING:
    // A pass is already under way and owns the engine, so the slot is only marked. If the round
    // has gone past it, the scan at the end of mcalibProcess finds the mark and starts another
    // round.
    case CALIB_STATE_WAITING: s->requested[index] = 1; return NDIS_STATUS_SUCCESS;
    case CALIB_STATE_IDLE: {
      s->requested[index] = 1;
      // This pass runs without the full-pass flag being set here, so it neither asks for the radio
      // grant nor releases it.
      NDIS_STATUS status = mcalibProcess(s, flow);
      if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
      return status;
    }
    default: BREADCRUMB(); return STATUS_UNSUCCESSFUL;
  }
}

NDIS_STATUS mcalibEvResetInit(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return STATUS_UNSUCCESSFUL;
  CalibService* s = asCalib(head);
  auto* none = static_cast<UCHAR*>(cfAllocate(flow, kCalibSlotCount));
  if (!none) return STATUS_UNSUCCESSFUL;
  mcalibControlDelayedEvents(s, flow, none);
  cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WAIT);
  cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG);
  // Set after the periodic, wait and watchdog timers are cancelled. From here replies are refused
  // until the radio grant reaches mcalibResetComplete.
  s->processState = CALIB_STATE_RESET;
  s->setupPending = 1;
  const ULONG ordinal52 = prvMcalibOrdinal(s, kCalibResetOrdinal);
  ULONG kind = 0, mode = 0;
  readResetRequest(s, &kind, &mode);
  CalibSlot* tx = prvMcalibTxSlot(s);
  // The transmit-power data survives only a kind 3 reset with ordinal 52 non-zero. Kind 3 with the
  // ordinal at 0, any other kind, and a request that could not be read (kind 0) all invalidate it.
  if (!(kind == 3 && ordinal52 != 0) && tx && s->txPowerOps.invalidate) s->txPowerOps.invalidate(tx);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibEvResetComplete(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  // No calibration starts here and the state stays CALIB_STATE_RESET. That state is what later
  // makes mcalibEvNicCalibrationRFActive choose mcalibResetComplete.
  s->flags |= CALIB_FLAG_RESET_DONE;
  s->setupPending = 0;
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_RESOURCES;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibResetComplete(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  // Leaving the reset state comes first, because mcalibProcess refuses to run in it.
  s->processState = CALIB_STATE_RUNNING;
  ULONG kind = 0, mode = 0;
  readResetRequest(s, &kind, &mode);
  CalibSlot* tx = prvMcalibTxSlot(s);
  const ULONG framework = mcalibGetFrameworkType(s);
  if (kind == 3 && tx && s->txPowerOps.setChannels) {
    const NDIS_STATUS r = s->txPowerOps.setChannels(tx, nullptr, nullptr);
    if (r != NDIS_STATUS_SUCCESS && framework == CALIB_FW_BRISEL) {
      BREADCRUMB();
      return r;
    }
    // On Tolvar a diagnostic reset whose channel set-up fails still ends in an orderly way: the
    // CCA thresholds are written, the service goes idle and the radio is released without a pass.
    if (r != NDIS_STATUS_SUCCESS && framework == CALIB_FW_TOLVAR) {
      mcalibInitCcaThreshold(s, tx, flow);
      s->processState = CALIB_STATE_IDLE;
      NDIS_STATUS status = postRelease(flow);
      if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
      return status;
    }
  }
  mcalibSetResumeSteps(s, kResumeKindReset);
  if (kind == 3) {
    mcalibSetResumeSteps(s, kResumeKindDiagReset);
    // Only modes 4, 5 and 6 calibrate after a kind 3 reset. Any other mode, 0 for example, sets
    // the receiver hold, writes the CCA thresholds and gives the radio back without running a
    // slot.
    if (mode != 4 && mode != 5 && mode != 6) {
      mibOrdTblSet(s->ordTable, MIB_CALIB_RX_HOLD, 1);
      if (tx) mcalibInitCcaThreshold(s, tx, flow);
      s->processState = CALIB_STATE_IDLE;
      postRelease(flow);
      return NDIS_STATUS_SUCCESS;
    }
    mibOrdTblSet(s->ordTable, MIB_CALIB_RX_HOLD, 0);
    s->flags |= CALIB_FLAG_FULL_PASS | CALIB_FLAG_DIAG_RESET;
    // The handler is replaced for one MMAC_EV_WOW_CALIBRATE event; mcalibEvWowConfig puts the
    // usual one back when that event arrives.
    if (mode == 6) s->wowCalibrateHandler = mcalibEvWowConfig;
    if (mcalibProcess(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  s->flags |= CALIB_FLAG_FULL_PASS;
  NDIS_STATUS status = mcalibProcess(s, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mcalibEvSuspend(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  s->setupPending = 1;
  // If set-up never finished there are no results to keep, so only setupPending is set and the
  // process state is left as it was.
  if (prvMcalibOrdinal(s, MIB_NIC_SETUP_DONE) == 0) return NDIS_STATUS_SUCCESS;
  auto* none = static_cast<UCHAR*>(OsAllocateZeroedMemory(kCalibSlotCount));  // the pool's own 7 tries
  if (!none) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mcalibControlDelayedEvents(s, flow, none);
  OsFreeMemory(none);
  // Finished slots will resume at their suspend step, while a slot caught in mid-calibration
  // starts over. The requests set here are what mcalibResume later runs.
  mcalibSetResumeSteps(s, kResumeKindSuspend);
  s->processState = CALIB_STATE_SUSPENDED;
  CalibSlot* tx = prvMcalibTxSlot(s);
  if (tx && s->txPowerOps.invalidate) s->txPowerOps.invalidate(tx);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibEvResume(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  s->setupPending = 0;
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibResume(CalibService* s, FlowContext* flow) {
  if (!s) return STATUS_UNSUCCESSFUL;
  if (!flow) return STATUS_UNSUCCESSFUL;
  // The suspended state must go before mcalibProcess is called. No requests are added here: after
  // a suspend they are already set, and from idle with nothing requested the pass skips every slot
  // but still arms the timers and releases the radio.
  s->processState = CALIB_STATE_RUNNING;
  s->flags |= CALIB_FLAG_FULL_PASS;
  if (mcalibProcess(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  subscribePeriodic(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibEvRadioOff(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG);
  s->processState = CALIB_STATE_RADIO_OFF;
  CalibSlot* tx = prvMcalibTxSlot(s);
  if (tx && s->txPowerOps.invalidate) s->txPowerOps.invalidate(tx);
  cancelPeriodicEvents(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibEvRadioOn(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  CalibService* s = asCalib(head);
  s->processState = CALIB_STATE_RUNNING;
  CalibSlot* tx = prvMcalibTxSlot(s);
  // The transmit-power function is called directly, outside a pass, so it runs once now and not
  // only after its first timer period.
  if (tx && s->txPowerOps.periodical) s->txPowerOps.periodical(tx, flow);
  NDIS_STATUS status = mcalibPostDelayedEvents(s, flow, s->registered);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mcalibEvWowCalibrate(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (!s || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG phyType = 0;
  if (mibOrdTblGet(s->ordTable, MIB_PHY_TYPE, &phyType) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (mcalibOverrideAnalogMib(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Besides marking the wake-up case, this replaces a suspended or reset state in which
  // mcalibProcess would refuse. The full-pass flag is not set here, so this handler does not
  // itself ask for a radio release at the end.
  s->processState = CALIB_STATE_WOW;
  if (phyType == 2 && mcalibXtalCalib(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  mcalibSetResumeSteps(s, kResumeKindReset);
  if (mcalibProcess(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibEvWowConfig(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (!s) return STATUS_UNSUCCESSFUL;
  // The replacement after a mode-6 diagnostic reset serves one event 400.
  if (event && event->id == MMAC_EV_WOW_CALIBRATE) s->wowCalibrateHandler = mcalibEvWowCalibrate;
  CalibSlot* tx = prvMcalibTxSlot(s);
  if (tx && s->txPowerOps.wowConfig) s->txPowerOps.wowConfig(s, flow, event, tx);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibActivateOid(MacService* head, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(head, flow, event)) return STATUS_UNSUCCESSFUL;
  CalibService* s = asCalib(head);
  auto* request = static_cast<OidEventRequest*>(event->data);
  if (!request || event->length < sizeof(OidEventRequest)) return STATUS_UNSUCCESSFUL;
  ULONG slots = 0;
  // The request carries one byte per slot: slots 0 to 4 on Brisel, 0 to 9 on Tolvar. A Tolvar
  // caller with a 6-byte buffer gets NDIS_STATUS_INVALID_LENGTH and 10 as the size needed.
  switch (mcalibGetFrameworkType(s)) {
    case CALIB_FW_BRISEL: slots = 5; break;
    case CALIB_FW_TOLVAR: slots = 10; break;
    default: return NDIS_STATUS_INVALID_DATA;
  }
  if (request->bufferLength < slots) {
    if (request->bytesNeeded) *request->bytesNeeded = slots;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Only an idle service accepts the request, because the copy below overwrites the request bytes
  // that a running or waiting pass depends on.
  if (s->processState != CALIB_STATE_IDLE || !request->buffer) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A non-zero byte requests its slot, so 0, 0, 1, 0, 0 on Brisel asks for slot 2 alone. Slots
  // above the copied range keep their request bytes.
  RtlCopyMemory(s->requested, request->buffer, slots);
  s->flags |= CALIB_FLAG_OID_ACTIVATED;
  mcalibProcess(s, flow);
  // Success means only that the request was accepted. The end of the calibration is reported by
  // the status indication in mcalibProcess, possibly from the flow of a later reply.
  return NDIS_STATUS_SUCCESS;
}
