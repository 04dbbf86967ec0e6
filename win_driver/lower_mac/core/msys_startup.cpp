// The start-up chain of the system service: INIT -> INIT_NIC (polled bring-up, alive) ->
// EEPROM ready -> calibration-pre (delayed) -> the radio from coexistence -> calibration
// complete -> SETUP -> one set-up answer per service -> NIC set-up complete upward; and
// microcode errors.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/msys_led.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr ULONG kDbgFillAddressesEarly = 0x8;
constexpr ULONG kDbgStartWithoutNic = 0x2000;
constexpr ULONG kDbgShortCalibrationDelay = 0x800000;
constexpr ULONG kCalibrationDelayMs = 10;
constexpr ULONG kChipStepCalibrationDelayMs = 50;

constexpr UCHAR HOST_CMD_STATISTICS = 0x9C;
constexpr UCHAR HOST_CMD_UCODE_DBG_BREAKPOINTS = 0xF5;

// Alive notification, offsets from the id byte.
constexpr ULONG kAliveVersion = 0x04;
constexpr ULONG kAliveSubtype = 0x10;
constexpr ULONG kAliveByte = 0x13;
constexpr ULONG kAliveWord = 0x1C;
constexpr ULONG kAliveStatus = 0x20;
constexpr ULONG kAliveResponseLength = 32;
// 4 + 32 = 36 bytes. The status word at 0x20 takes bytes 32 to 35 and is the last thing read, so a
// notification of this length covers each offset above.
constexpr ULONG kAliveLength = kAliveVersion + kAliveResponseLength;  // what the handler reads
constexpr ULONG kAliveSubtypeNoCoex = 3;

constexpr ULONG kErrorHeader = 4;
constexpr UCHAR kErrorMadeUp = 0x80;  // byte 1 of an error the bring-up made up

constexpr UCHAR kCoexReqRfOn = 9;
constexpr UCHAR kRfOnInitFlow = 0;

constexpr ULONG kEepromAliveInfo = 0x90;
constexpr ULONG kEngineReleaseReg = 0x088;  // 0x10: asks the engine to let the adapter go

// Puts the word together byte by byte, lowest first, so the packet needs no alignment: 01 02 00 00
// gives 0x201.
ULONG readU32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

// Flows on several processors read and write the state without a lock; the acquire here pairs with
// the release in setState.
LONG stateOf(MsysService* s) { return ReadLongAcquire(&s->state); }
void setState(MsysService* s, LONG state) { WriteLongRelease(&s->state, state); }

// Without a MIB each ordinal reads as 0, which the callers take as radio on and no RF kill.
ULONG ordinal(Mib* mib, ULONG which) { return mib ? mibOrdTblGet(mib->ordTable, which) : 0; }

// A failure after the first flow has reported success would leave the adapter stalled
// with nobody told: mark the NIC in error so that the next hang check resets it.
NDIS_STATUS chainFailure(MsysService* s, NDIS_STATUS status) {
  // The status is passed through unchanged, so a handler can mark the error and return in one
  // statement. Success touches nothing.
  if (status != NDIS_STATUS_SUCCESS) {
    Mib* mib = msysMib(s);
    if (mib) mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorMicrocode);
  }
  return status;
}

// Copies the payload into flow memory, which lets the callers pass local variables. A failure to
// allocate either part means that nothing is sent.
NDIS_STATUS sendCommand(MsysService* s, FlowContext* flow, UCHAR id, const void* payload, USHORT length) {
  auto* command = static_cast<HostCommand*>(cfAllocate(flow, sizeof(HostCommand)));
  auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
  if (!command || !copy) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(copy, payload, length);
  command->commandId = id;
  command->length = length;
  command->payload = copy;
  command->flowContext = flow;
  return mmacAlSendCommandEx(s->head.fp, command, nullptr, nullptr, nullptr);
}

NDIS_STATUS setVarLen(Mib* mib, ULONG slot, ULONG length, const void* value) {
  return mibOrdVarLenTblSetLocked(mib, slot, length, value);
}

// The microcode's report of the start-up; what follows it depends on the state.
NDIS_STATUS storeAlive(MsysService* s, FlowContext* flow, const UCHAR* p) {
  Mib* mib = msysMib(s);
  // The receive-stall check starts over with the newly started microcode.
  s->lastRxProgress = 0;
  // Read as three plain words. Word 1 is compared with 7, and only that value sets the power hold.
  ULONG resetRequest[3] = {};
  mibOrdVarLenTblGetLocked(mib, MIB_VL_RESET_REQUEST, sizeof(resetRequest), resetRequest);
  if (resetRequest[1] == 7) mibOrdTblSet(mib->ordTable, MIB_TX_POWER_HOLD, 1);
  if (cfCreateAndPostEvent(flow, MMAC_EV_UCODE_OK, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Kept because later steps ask for it: sendDebugAndStatistics in this same flow and
  // msysHandleEvNicCalibrationPre afterwards.
  s->aliveSubtype = p[kAliveSubtype];
  if (s->aliveSubtype == kAliveSubtypeNoCoex &&
      cfCreateAndPostEvent(flow, MMAC_EV_COEX_DISABLE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The first write that fails ends the chain. The version word is stored twice, in a slot of its
  // own and as the first 4 bytes of the whole response.
  if (setVarLen(mib, MIB_VL_UCODE_VERSION, 4, p + kAliveVersion) != NDIS_STATUS_SUCCESS ||
      setVarLen(mib, MIB_VL_ALIVE_BYTE, 1, p + kAliveByte) != NDIS_STATUS_SUCCESS ||
      setVarLen(mib, MIB_VL_ALIVE_WORD, 4, p + kAliveWord) != NDIS_STATUS_SUCCESS ||
      setVarLen(mib, MIB_VL_ALIVE_RESPONSE, kAliveResponseLength, p + kAliveVersion) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Only the three lowest bits are passed on: 0x0B becomes 0x03. A failed send leaves a breadcrumb
  // here and does not fail the alive.
  const ULONG antennas = ordinal(mib, MIB_VALID_ANTENNAS) & 7;
  if (sendCommand(s, flow, HOST_CMD_TX_ANTENNAS, &antennas, sizeof(antennas)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  USHORT info = 0;
  if (alonExQueryEeprom(msysAlon(s), kEepromAliveInfo, sizeof(info), &info) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibOrdTblSet(mib->ordTable, MIB_NIC_ALIVE_INFO, info);
  // An alive microcode counts as radio on; the calibration steps that follow read this value.
  mibOrdTblSet(mib->ordTable, MIB_RADIO_OFF, 0);
  // Set before the services are asked to set up. With 12 services the count starts at 12, and the
  // 11 answers of the others bring it to 1, where msysHandleEvSetupComplete finishes.
  WriteLongRelease(&s->setupCountdown, static_cast<LONG>(fpGetNumOfRegisteredServices(s->head.fp)));
  return NDIS_STATUS_SUCCESS;
}

// Decides by state who carries the chain on. During start-up msysHandleEvInitNic is still waiting
// in its polled bring-up and posts the next events itself, so only the addresses are filled in.
// Reset and resume have nobody waiting, so the calibration step is posted from here.
NDIS_STATUS continueAfterAlive(MsysService* s, FlowContext* flow) {
  switch (stateOf(s)) {
    case MSYS_STATE_STARTING:
      if (prvMsysInitMacAddr(s) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      return NDIS_STATUS_SUCCESS;
    case MSYS_STATE_RUNNING:
      // An alive in the running state is expected only from the wake-on-WLAN microcode, for which
      // suspended is 1. Otherwise a breadcrumb is left, and calibration follows in both cases.
      if (s->suspended != 1) BREADCRUMB();
      [[fallthrough]];
    case MSYS_STATE_RESETTING:
    case MSYS_STATE_RESUMING:
      if (cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_PRE, 1, nullptr, 0) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      return NDIS_STATUS_SUCCESS;
    default:
      // In the remaining states, such as without a NIC, the alive is accepted and nothing follows.
      if (s->suspended != 1) BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
  }
}

// Last commands after an alive. Debug settings are optional and their failures leave breadcrumbs;
// only a failed statistics command fails the alive. Subtype 3 gets neither break points nor
// statistics.
NDIS_STATUS sendDebugAndStatistics(MsysService* s, FlowContext* flow) {
  Alon* alon = msysAlon(s);
  Mib* mib = msysMib(s);
  // The DBM settings go out only when memory power is reported for them.
  if (alon && alon->mib.DbmMemPower != 0) {
    const ULONG dbm[4] = {mibRegTblGet(s->registryValues, kMmacRegDbmEnableMask),
                          mibRegTblGet(s->registryValues, kMmacRegDbmPeriphEnableMask), 0, 0};
    if (sendCommand(s, flow, HOST_CMD_DBM_CONFIG, dbm, sizeof(dbm)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (s->aliveSubtype == kAliveSubtypeNoCoex) return NDIS_STATUS_SUCCESS;
    ULONG macType = 4;
    mhiffGetMacType(mib, &macType);
    // Break points are sent to MAC types 2 and 3 alone; the start value 4 keeps them back when the
    // type is not filled in.
    if (macType == 2 || macType == 3) {
      const ULONG points[2] = {mibRegTblGet(s->registryValues, kMmacRegBreakPoint0),
                               mibRegTblGet(s->registryValues, kMmacRegBreakPoint1)};
      if (sendCommand(s, flow, HOST_CMD_UCODE_DBG_BREAKPOINTS, points, sizeof(points)) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
  }
  if (s->aliveSubtype == kAliveSubtypeNoCoex) return NDIS_STATUS_SUCCESS;
  const ULONG zero = 0;
  if (sendCommand(s, flow, HOST_CMD_STATISTICS, &zero, sizeof(zero)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Clears the error bits and puts the reset request back to its idle value. It runs at the start
// and at the end of each reset, good or bad; bits left behind would make the next status check
// report a hang again.
void prvMsysClearStatus(MsysService* s) {
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return;
  }
  mibOrdTblSet(mib->ordTable, MIB_NIC_ERROR_STATUS, 0);
  const MsysResetRequest cleared{1, 0, 0};
  if (mibOrdVarLenTblSetLocked(mib, MIB_VL_RESET_REQUEST, sizeof(cleared), &cleared) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

// Prepares everything that needs no running microcode, settles who owns the adapter and passes the
// result to msysHandleEvInitNic in a HapStartInfo. Failing to get the adapter is not an error: the
// start goes on without a NIC.
NDIS_STATUS msysHandleEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  Alon* alon = msysAlon(s);
  if (!mib || !alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const struct {
    ULONG ordinal;
    ULONG value;
  } monitor[] = {
      {MIB_SNIFFER_BAND, 2},  {MIB_SNIFFER_CHANNEL, 0},  {MIB_CURRENT_OPERATION_MODE, 3},
      {MIB_SNIFFER_CHANNEL_OFFSET, 3}, {MIB_NETMON_BAND, 6}, {MIB_NETMON_CHANNEL, 6},
      {MIB_NETMON_FREQUENCY, 64}, {MIB_NETWORK_MONITOR_MODE, 4},
  };
  // A default that cannot be stored ends the start here, before any contact with the engine.
  for (const auto& row : monitor) {
    if (mibOrdTblSet(mib->ordTable, row.ordinal, row.value) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  ULONG macType = 4;
  NDIS_STATUS status = mhiffGetMacType(mib, &macType);
  if (status != NDIS_STATUS_SUCCESS) return status;

  // The maker's LED customisation.
  if (prvMsysOemSpecificInitialization(s->head.fp) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }

  // Allocated from the flow because it travels on as the data of MMAC_EV_INIT_NIC.
  auto* info = static_cast<HapStartInfo*>(cfAllocate(flow, sizeof(HapStartInfo)));
  if (!info) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // These types share the adapter with the engine, so access to the EEPROM has to go through the
  // semaphore from here on.
  if (macType >= 1 && macType <= 3) {
    info->engineMayShare = 1;
    alonExSetEepSemNeeded(alon);
  } else if (macType == 0) {
    info->engineMayShare = 0;
  } else {
    // Types other than 0 to 3 end the start, and so does the start value 4 when nothing replaced
    // it.
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Set before the ownership steps, which may still change it to MSYS_STATE_NO_NIC.
  setState(s, (DbgFlags & kDbgStartWithoutNic) ? MSYS_STATE_NO_NIC : MSYS_STATE_STARTING);
  if (DbgFlags & kDbgFillAddressesEarly) prvMsysInitMacAddr(s);
  prvMsysClearStatus(s);

  // Ownership is tried in stages: a plain request, then waking the engine, then asking it by
  // register to let go, followed by a second request. Each stage runs only if the one before did
  // not bring the adapter.
  UCHAR owned = 0;
  if (prvMsysAcquireOwnership(s, &owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!owned) {
    prvMsysWakeME(s, alon, &owned);
    if (owned) {
      BREADCRUMB();
    } else {
      alonExDirectWriteRegEx(alon, kEngineReleaseReg, 0x10);
      if (prvMsysAcquireOwnership(s, &owned) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      if (!owned) {
        // There will be no bring-up to read the EEPROM image, so it is read now. The watchdog goes
        // off because no NIC is left to watch.
        alonExRefreshEeprom(alon);
        mibOrdTblSet(mib->ordTable, MIB_WATCHDOG_ENABLED, 0);
        setState(s, MSYS_STATE_NO_NIC);
      }
    }
  }
  // Tells msysHandleEvInitNic whether the adapter belongs to the host.
  info->hostOwns = owned;
  if (cfCreateAndPostEvent(flow, MMAC_EV_INIT_NIC, 1, info, sizeof(HapStartInfo)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Brings the NIC up, or carries the start on without one. In the normal case the alive has already
// been handled when alonNicConfig returns, so what the microcode reported can be used at once.
NDIS_STATUS msysHandleEvInitNic(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  Alon* alon = msysAlon(s);
  if (!mib || !alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR zeros[4] = {};
  {
    // Both values of the former microcode are erased under one lock, so that nobody who takes the
    // lock sees one cleared and the other not. The table is written directly, as the lock is
    // already held.
    MibLockRequest lock{};
    lock.varLenTable = mib->varLenTable;
    imibAquireTblLock(mib, &lock);
    const bool written = mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_UCODE_VERSION, 4, zeros) == NDIS_STATUS_SUCCESS &&
                         mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_ALIVE_BYTE, 1, zeros) == NDIS_STATUS_SUCCESS;
    imibReleaseTblLock(mib, &lock);
    if (!written) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  // Data that is absent or too short gives null, and the indications below are then left out.
  const HapStartInfo* info =
      (event->data && event->length >= sizeof(HapStartInfo)) ? static_cast<HapStartInfo*>(event->data) : nullptr;

  if (stateOf(s) == MSYS_STATE_NO_NIC) {
    // Without a bring-up nothing has read the EEPROM image yet (the engine case re-read
    // it at MMAC_EV_INIT).
    if ((DbgFlags & kDbgStartWithoutNic) && alonExRefreshEeprom(alon) != STATUS_SUCCESS) BREADCRUMB();
    if (prvMsysInitMacAddr(s) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // When the engine kept the adapter the chain goes to the EEPROM step, without its completion
    // event, so no calibration is scheduled. A start without a NIC for other reasons goes to
    // MMAC_EV_SKU.
    const ULONG next = (info && info->hostOwns == 0) ? MMAC_EV_EEPROM_READY : MMAC_EV_SKU;
    if (cfCreateAndPostEvent(flow, next, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (info) {
      prvMsysRestoreEngineInterrupt(alon);
      HapStartInfo copy = *info;
      mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_HAP_START, &copy, sizeof(copy));
    }
    prvMsysGetNicInfo(s);
    return NDIS_STATUS_SUCCESS;
  }

  // The polled bring-up handles the alive notification in a nested flow before it returns.
  if (alonNicConfig(alon, 0, 0x14) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Indicated only after a successful bring-up, from a copy, so the event's data stays as it is.
  if (info) {
    HapStartInfo copy = *info;
    mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_HAP_START, &copy, sizeof(copy));
  }
  if (DbgFlags & kDbgFillAddressesEarly) prvMsysInitMacAddr(s);
  prvMsysGetNicInfo(s);
  // MMAC_EV_EEPROM_READY goes first so that its subscribers are served before the completion event
  // schedules the calibration.
  if (cfCreateAndPostEvent(flow, MMAC_EV_EEPROM_READY, 0, nullptr, 0) != NDIS_STATUS_SUCCESS ||
      cfCreateAndPostEvent(flow, MMAC_EV_EEPROM_READY_COMPLETED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Schedules the calibration step and returns, so the NIC gets its pause without a thread being
// held up.
NDIS_STATUS msysHandleEvEEPROMReadyCompleted(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  ULONG delayMs = kCalibrationDelayMs;
  if (AlonChipStep) {
    BREADCRUMB();
    // On the chip step the pause is 50 ms, or the usual 10 ms if the debug flag asks for the short
    // one.
    delayMs = (DbgFlags & kDbgShortCalibrationDelay) ? kCalibrationDelayMs : kChipStepCalibrationDelayMs;
  }
  // Delayed events depend on timers; when these are not allowed the start ends here with an error.
  if (ReadLongAcquire(&s->head.fp->timersAllowed) != 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MacEvent* pre = cfCreateEvent(flow, MMAC_EV_NIC_CALIBRATION_PRE, 0, nullptr, 0);
  if (!pre || cfPostDelayedEvent(flow, pre, delayMs, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Serves two events under one id: with a notification it is the microcode's alive, without data it
// is the time-out armed by prvMsysResetRequest. A valid alive is stored first, then the chain is
// carried on for the current state, then the debug commands go out.
NDIS_STATUS msysHandleEvNicAlive(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  if (!msysMib(s) || !msysAlon(s)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!event->data || event->length < sizeof(MmacNotificationRecord)) return prvMsysAliveTimeout(s, flow);
  // The microcode has answered, so the time-out must not end the attempt any more. This holds for
  // a bad notification too, which is marked as a NIC error instead.
  cfCancelDelayedEvent(flow, MMAC_EV_NIC_ALIVE);
  const auto* record = static_cast<const MmacNotificationRecord*>(event->data);
  // The length is tested before the status word is read; bit 0 of that word must be set for the
  // start to count.
  if (!record->packet || record->length < kAliveLength || !(readU32(record->packet + kAliveStatus) & 1)) {
    BREADCRUMB();
    chainFailure(s, STATUS_UNSUCCESSFUL);
    return NDIS_STATUS_OPEN_FAILED;
  }
  // Each step runs only if the one before succeeded, and the final status passes through
  // chainFailure once.
  NDIS_STATUS status = storeAlive(s, flow, record->packet);
  if (status == NDIS_STATUS_SUCCESS) status = continueAfterAlive(s, flow);
  if (status == NDIS_STATUS_SUCCESS) status = sendDebugAndStatistics(s, flow);
  return chainFailure(s, status);
}

// Asks coexistence for the radio; once granted, calibration runs and ends in
// msysHandleEvNicCalibrationComplete. Start-up arrives here after a delay, reset and resume
// straight from the alive.
NDIS_STATUS msysHandleEvNicCalibrationPre(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  const ULONG rfKill = ordinal(mib, MIB_RF_KILL_STATE);
  const ULONG radioOff = ordinal(mib, MIB_RADIO_OFF);
  // The table is needed only if the radio is usable and the microcode has coexistence at all,
  // which subtype 3 does not.
  if (rfKill == 0 && radioOff == 0 && s->aliveSubtype != kAliveSubtypeNoCoex &&
      cfCreateAndPostEvent(flow, MMAC_EV_COEX_TABLE_SETUP, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return chainFailure(s, STATUS_UNSUCCESSFUL);
  }
  // Only a resume clears envelopes, and it does so before the radio is requested.
  if (stateOf(s) == MSYS_STATE_RESUMING &&
      cfCreateAndPostEvent(flow, MMAC_EV_COEX_CLEAN_ENVELOPES, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return chainFailure(s, STATUS_UNSUCCESSFUL);
  }
  auto* request = static_cast<UCHAR*>(cfAllocate(flow, 2));
  if (!request) {
    BREADCRUMB();
    return chainFailure(s, STATUS_UNSUCCESSFUL);
  }
  request[0] = kCoexReqRfOn;
  request[1] = kRfOnInitFlow;
  // With the radio off, calibration waits until it is back.
  if (rfKill != 0 || radioOff != 0) return NDIS_STATUS_SUCCESS;
  if (cfCreateAndPostEvent(flow, MMAC_EV_COEX_REQUEST_RF_LOCAL, 0, request, 2) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return chainFailure(s, STATUS_UNSUCCESSFUL);
  }
  return NDIS_STATUS_SUCCESS;
}

// The point where the three chains part again: start-up asks the services to set up, a reset tells
// them it is complete, a resume tells them to resume. Their answers meet in
// msysHandleEvSetupComplete.
NDIS_STATUS msysHandleEvNicCalibrationComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  Alon* alon = msysAlon(s);
  if (alon && (alonMibFlags(&alon->mib) & kHwFlagLayout2)) {
    const ULONG timeout = mibRegTblGet(s->registryValues, kMmacRegHostIntTimeout);
    // Values above 255 are not clipped but ignored: 256 leaves the adapter's current setting in
    // place.
    if (timeout > 255)
      BREADCRUMB();
    else
      alonExSetHostInterruptTimeout(alon, timeout);
  }
  s->radioOff = ordinal(mib, MIB_RADIO_OFF);
  NDIS_STATUS posted = NDIS_STATUS_SUCCESS;
  switch (stateOf(s)) {
    case MSYS_STATE_STARTING:
      // With the radio off the start-up pauses here without an error, and the state stays as it
      // is.
      if (s->radioOff) return NDIS_STATUS_SUCCESS;
      posted = cfCreateAndPostEvent(flow, MMAC_EV_SETUP, 0, nullptr, 0);
      break;
    case MSYS_STATE_RESETTING:
      // Unlike the other two, a reset goes on even with the radio off, because NDIS is waiting for
      // its end.
      posted = cfCreateAndPostEvent(flow, MMAC_EV_RESET_COMPLETE, 1, nullptr, 0);
      break;
    case MSYS_STATE_RESUMING: {
      if (s->radioOff) return NDIS_STATUS_SUCCESS;
      auto* word = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
      if (!word) {
        BREADCRUMB();
        return chainFailure(s, WDRV_STATUS_BAD_ARGUMENT);
      }
      posted = cfCreateAndPostEvent(flow, MMAC_EV_RESUME, 1, word, sizeof(ULONG));
      break;
    }
    default:
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
  }
  if (posted != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return chainFailure(s, STATUS_UNSUCCESSFUL);
  }
  return NDIS_STATUS_SUCCESS;
}

// Counts the services' answers and ends whichever chain is running. The interlocked decrement
// returns the new value, so exactly one caller sees the 1.
NDIS_STATUS msysHandleEvSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  // Answers arrive in several flows at once; only the one that brings the count to 1 (the
  // system service never answers itself) finishes the set-up. Later answers find it lower.
  if (InterlockedDecrement(&s->setupCountdown) != 1) return NDIS_STATUS_SUCCESS;
  Mib* mib = msysMib(s);
  switch (stateOf(s)) {
    case MSYS_STATE_STARTING:
      mibOrdTblSet(mib->ordTable, MIB_NIC_SETUP_DONE, 1);
      // The state changes before the upper MAC is told, so a request that follows the indication
      // finds the service running.
      setState(s, MSYS_STATE_RUNNING);
      if (cfCreateAndPostEvent(flow, MMAC_EV_GET_MAC_ADDRESS, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return chainFailure(s, STATUS_UNSUCCESSFUL);
      }
      mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_NIC_SETUP_COMPLETE, nullptr, 0);
      return NDIS_STATUS_SUCCESS;
    case MSYS_STATE_RESETTING:
      return prvMsysResetDone(s);
    case MSYS_STATE_RESUMING:
      // A resume that cannot be finished is marked as a NIC error, so that the hang check picks it
      // up.
      return chainFailure(s, prvMsysResumeDone(s, flow));
    default:
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
  }
}

// Marks the NIC in error for the next status check and keeps the notification's words for later
// inspection. It starts no reset itself.
NDIS_STATUS msysHandleEvNicError(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Set before the notification is examined, so an error without usable data counts as well.
  mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorMicrocode);
  const MmacNotificationRecord* record = (event->data && event->length >= sizeof(MmacNotificationRecord))
                                             ? static_cast<const MmacNotificationRecord*>(event->data)
                                             : nullptr;
  if (!record || !record->packet) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // An error made up by the bring-up holds no words from the microcode, so it takes up no slot.
  if (record->length >= 2 && (record->packet[1] & kErrorMadeUp)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  BREADCRUMB();
  BREADCRUMB();
  BREADCRUMB();
  BREADCRUMB();
  // The first error stays in slot 0 for good, as later ones are often only its consequences; slot
  // 1 is overwritten each time and holds the latest.
  MsysNicErrorRecord& slot = s->nicErrors[s->nicErrorCount == 0 ? 0 : 1];
  // A short notification fills only the words it holds.
  for (ULONG i = 0; i < 5; i++) {
    // The words lie at offsets 4, 8, 12, 16 and 20, so all five need 24 bytes. A notification of
    // 14 bytes fills words 0 and 1, and the rest become 0.
    const ULONG offset = kErrorHeader + 4 * i;
    slot.words[i] = record->length >= offset + 4 ? readU32(record->packet + offset) : 0;
  }
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // Milliseconds cut to 32 bits, good for comparing two errors but not as a calendar time.
  slot.timeMs = static_cast<ULONG>(now.QuadPart / 10000);
  // Raised only after the slot has been chosen, since the old count decides between first and
  // later errors.
  s->nicErrorCount++;
  return NDIS_STATUS_SUCCESS;
}
