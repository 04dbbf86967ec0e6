// NIC resets with their alive time-out and retries, and the check for hang that turns
// NIC errors and stalls into an NDIS reset.
#include "platform/ndis/miniport.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr UCHAR HOST_CMD_SV_NIC_DISABLE = 6;
constexpr ULONG kResetFlags = 0x03;         // reload, alive by interrupt
constexpr ULONG kResetFlagNoNic = 0x10;     // start a NIC that was not running
constexpr ULONG kResetFlagOption = 0x04;    // option word 1
constexpr ULONG kResetFlagStop = 0x40;      // type 1: stop the NIC
constexpr ULONG kDbgHangMaskToErrors = 0x10000;
constexpr ULONG kDbgIgnoreMicrocodeHang = 0x20000;
constexpr ULONG kAssociatedFilter = 0x20;
constexpr ULONG kRxFilterOffset = 36;  // filter flags of the RXON record
// System time counts in units of 100 ns, which makes 10,000,000 to the second.
constexpr ULONGLONG kTicksPerSecond = 10000000;

// What each reset type selects: the alive time-out and the microcode image.
struct ResetRow {
  ULONG type;
  // Time for the alive to arrive before prvMsysAliveTimeout decides on a retry or gives up.
  ULONG delayMs;
  USHORT image;
};
// Columns are type, time-out and image: type 2 waits 3000 ms for image 1. Type 1 stops the NIC, so
// no alive is due and 10 ms are enough.
const ResetRow kResetRows[] = {
    {1, 10, 0}, {2, 3000, 1}, {3, 3000, 2}, {5, 3000, 1}, {6, 3000, 3},
};
// Taken for the types without a row, among them 0 and 7, the two that may retry.
const ResetRow kResetDefault = {0, 3000, 0};

const ResetRow& resetRowOf(ULONG type) {
  for (const ResetRow& row : kResetRows)
    if (row.type == type) return row;
  return kResetDefault;
}

// Only these requests get another attempt from prvMsysAliveTimeout; the others give up at the
// first time-out.
bool retries(const MsysResetRequest& r) { return (r.resetType == 0 || r.resetType == 7) && r.kind == 1; }

// The start value is the same cleared record that prvMsysClearStatus stores. The stored request
// stays in place during a reset, so each retry reads the same one again.
MsysResetRequest readResetRequest(Mib* mib) {
  MsysResetRequest r{1, 0, 0};
  if (mibOrdVarLenTblGetLocked(mib, MIB_VL_RESET_REQUEST, sizeof(r), &r) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return r;
}

// Sends a command of which only the id and the flow are filled in. The caller ignores the result,
// because the stop goes ahead regardless.
NDIS_STATUS prvMsysNicDisableSv(MsysService* s, FlowContext* flow) {
  auto* command = static_cast<HostCommand*>(cfAllocate(flow, sizeof(HostCommand)));
  if (!command) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  command->commandId = HOST_CMD_SV_NIC_DISABLE;
  command->flowContext = flow;
  if (mmacAlSendCommandEx(s->head.fp, command, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

ULONGLONG nowTicks() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONGLONG>(now.QuadPart);
}

// A receive stall while associated: device register 0x048 counts received packets.
void checkReceiveProgress(MsysService* s, Mib* mib, ULONG received, ULONGLONG now) {
  bool associated = false;
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  // The record is looked up and read inside the table, so the lock is held until the filter word
  // has been copied out.
  imibAquireTblLock(mib, &lock);
  void* rxon = mibOrdVarLenTblGet(mib->varLenTable, MIB_VL_RXON_SENT);
  // The filter word takes bytes 36 to 39, so a record shorter than 40 bytes counts as not
  // associated.
  if (rxon && mibRecordGetLength(rxon) >= kRxFilterOffset + 4) {
    ULONG filter = 0;
    RtlCopyMemory(&filter, static_cast<const UCHAR*>(rxon) + kRxFilterOffset, sizeof(filter));
    associated = (filter & kAssociatedFilter) != 0;
  }
  imibReleaseTblLock(mib, &lock);
  if (!associated) return;
  // With a beacon interval below 1000 each call compares. Otherwise the whole seconds since the
  // last comparison must exceed 10: 10.9 s divides down to 10 and waits on, 11 s is due.
  const bool due = mibOrdTblGet(mib->ordTable, MIB_BEACON_INTERVAL) < 1000 ||
                   (now - s->lastRxProgressTime) / kTicksPerSecond > 10;
  // Time and count keep their old values here, so the window goes on growing until it is due.
  if (!due) return;
  // No packet more than at the last comparison, although associated, is taken as a stall.
  if (received == s->lastRxProgress) mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorRxStall);
  s->lastRxProgressTime = now;
  s->lastRxProgress = received;
}

// The reset gives up: no NIC, and NDIS hears that it failed.
NDIS_STATUS giveUp(MsysService* s) {
  // The state is set before NDIS hears of the end. Success is returned because the reset has been
  // answered, even though it failed.
  WriteLongRelease(&s->state, MSYS_STATE_NO_NIC);
  prvMsysClearStatus(s);
  mmacAlMpIndicateResetComplete(s->head.fp, NDIS_STATUS_ADAPTER_REMOVED);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Runs one attempt: it picks flags and image, arms the time-out and starts the bring-up. The
// attempt ends later, through msysHandleEvSetupComplete or through the time-out. It is called for
// the first attempt and again by prvMsysAliveTimeout for each retry.
NDIS_STATUS prvMsysResetRequest(MsysService* s, FlowContext* flow) {
  Mib* mib = msysMib(s);
  Alon* alon = msysAlon(s);
  if (!mib || !alon) {
    BREADCRUMB();
    // NDIS waits for an answer, so even this early exit completes the reset.
    return giveUp(s);
  }
  if (alon->mib.PmControlEnabled) alonSetNicPmEnabled(alon, 1);
  const MsysResetRequest request = readResetRequest(mib);
  // Read before the state is overwritten below, since it selects the flags: from MSYS_STATE_NO_NIC
  // they become 0x03 | 0x10 = 0x13, with option 1 0x17. A retry finds MSYS_STATE_RESETTING and
  // starts from 0x03.
  const LONG state = ReadLongAcquire(&s->state);
  ULONG flags = kResetFlags;
  if (state == MSYS_STATE_NO_NIC) flags |= kResetFlagNoNic;
  if (request.option == 1) flags |= kResetFlagOption;
  // Puts the registry's choice back, as a start without the adapter or an earlier stop may have
  // switched the watchdog off.
  mibOrdTblSet(mib->ordTable, MIB_WATCHDOG_ENABLED, mibRegTblGet(s->registryValues, kMmacRegWatchDogEnabled));
  mibOrdTblSet(mib->ordTable, MIB_RESET_OPTION, request.option);
  const ResetRow& row = resetRowOf(request.resetType);
  if (request.resetType == 1) {
    // The NIC is stopped: the time-out always gives up.
    flags |= kResetFlagStop;
    // A NIC stopped on purpose must not be watched, or the hang check would report it.
    mibOrdTblSet(mib->ordTable, MIB_WATCHDOG_ENABLED, 0);
    // Without a NIC in operation there is nothing to take the command.
    if (state != MSYS_STATE_NO_NIC) prvMsysNicDisableSv(s, flow);
  }
  // Has to precede the time-out and the bring-up: the alive handler and prvMsysAliveTimeout both
  // go by this state.
  WriteLongRelease(&s->state, MSYS_STATE_RESETTING);
  // An alive event without data is how msysHandleEvNicAlive recognises the time-out. It is armed
  // before the bring-up, so that a quick alive finds it there to cancel.
  MacEvent* timeout = cfCreateEvent(flow, MMAC_EV_NIC_ALIVE, 0, nullptr, 0);
  if (!timeout || cfPostDelayedEvent(flow, timeout, row.delayMs, 0) != NDIS_STATUS_SUCCESS) {
    // Without its time-out nothing would end an attempt whose alive never comes.
    BREADCRUMB();
    return giveUp(s);
  }
  if (alonNicConfig(alon, row.image, static_cast<USHORT>(flags)) != STATUS_SUCCESS) {
    BREADCRUMB();
    // Only a running NIC (or one in error) takes a reload, only a stopped one a start: a
    // retry, or a reset after one that gave up, finds the NIC still waiting for the last
    // attempt's alive. Stop it and start it from standby.
    if (!(flags & kResetFlagStop) &&
        alonNicConfig(alon, row.image, static_cast<USHORT>(kResetFlagStop)) == STATUS_SUCCESS &&
        alonNicConfig(alon, row.image, static_cast<USHORT>(flags | kResetFlagNoNic)) != STATUS_SUCCESS)
      BREADCRUMB();
  }
  // A bring-up that failed is reported as success too, because the time-out armed above ends the
  // attempt.
  return NDIS_STATUS_SUCCESS;
}

// Called by msysHandleEvNicAlive when the event carries no notification. In another state than
// MSYS_STATE_RESETTING the reset is already over and the late time-out is dropped.
NDIS_STATUS prvMsysAliveTimeout(MsysService* s, FlowContext* flow) {
  if (ReadLongAcquire(&s->state) != MSYS_STATE_RESETTING) return NDIS_STATUS_SUCCESS;
  Mib* mib = msysMib(s);
  const MsysResetRequest request = mib ? readResetRequest(mib) : MsysResetRequest{};
  // Types 0 and 7 try again, but not forever while NDIS waits for the reset's end.
  if (retries(request) && s->resetAttempts < kMsysResetAttempts) {
    BREADCRUMB();
    // The first attempt was counted as 1 by msysHandleEvResetRequest, so kMsysResetAttempts is the
    // total and not the number of retries.
    s->resetAttempts++;
    return prvMsysResetRequest(s, flow);
  }
  return giveUp(s);
}

// Last step of a reset that worked, called when the set-up answers are in. With the radio off the
// state is not moved to running, yet the status is cleared and NDIS gets its answer.
NDIS_STATUS prvMsysResetDone(MsysService* s) {
  Mib* mib = msysMib(s);
  s->radioOff = mib ? mibOrdTblGet(mib->ordTable, MIB_RADIO_OFF) : 0;
  if (s->radioOff == 0) WriteLongRelease(&s->state, MSYS_STATE_RUNNING);
  prvMsysClearStatus(s);
  mmacAlMpIndicateResetComplete(s->head.fp, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvResetRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  // Set only here; retries enter prvMsysResetRequest directly and so keep their count.
  s->resetAttempts = 1;
  return prvMsysResetRequest(s, flow);
}

// Looks for trouble and merely sets bits in MIB_NIC_ERROR_STATUS; msysHandleEvCheckStatus is what
// turns them into a report to NDIS.
NDIS_STATUS msysHandleEvCheckForHang(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONGLONG now = nowTicks();
  const LONG state = ReadLongAcquire(&s->state);
  // Watching needs the watchdog enabled and the radio on. On top of that the state must fit the
  // engine: running while the engine is not alive, or without a NIC while it is.
  const bool watched = mibOrdTblGet(mib->ordTable, MIB_WATCHDOG_ENABLED) == 1 &&
                       mibOrdTblGet(mib->ordTable, MIB_RADIO_OFF) == 0 &&
                       ((s->engineAlive == 0 && state == MSYS_STATE_RUNNING) ||
                        (s->engineAlive == 1 && state == MSYS_STATE_NO_NIC));
  Alon* alon = msysAlon(s);
  if (watched) {
    AlonNicStatus status{};
    // A NIC whose status cannot be read is treated like one with a microcode error.
    if (!alon || alonNicStatus(alon, &status) != STATUS_SUCCESS) {
      BREADCRUMB();
      mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorMicrocode);
    } else if (status.errorIndication != 0) {
      mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorMicrocode);
    } else {
      checkReceiveProgress(s, mib, status.register048, now);
    }
  }
  // The queue check has a registry switch of its own and runs even when the NIC is not watched.
  if (alon && mibRegTblGet(s->registryValues, kMmacRegQueueWatchDogEnabled) != 0 &&
      tfdQueueMgrCheckForHang(alon->txQueueManager) == 1)
    mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorTxQueueStall);
  // 100 ns units divided by 10000 are milliseconds; only the low 32 bits are kept, which wrap
  // after about 49.7 days.
  s->lastCheckMs = static_cast<ULONG>(now / 10000);
  return NDIS_STATUS_SUCCESS;
}

// Gives the verdict through the pointer in the record: 0 is written first, then 1 if error bits
// remain after the debug filters. The bits are not cleared here; prvMsysClearStatus does that when
// the reset ends.
NDIS_STATUS msysHandleEvCheckStatus(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MmacCheckStatusRecord)) return NDIS_STATUS_INVALID_DATA;
  const auto* record = static_cast<const MmacCheckStatusRecord*>(event->data);
  if (!record->hung) return NDIS_STATUS_INVALID_DATA;
  *record->hung = 0;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG bits = mibOrdTblGet(mib->ordTable, MIB_NIC_ERROR_STATUS);
  // Under this debug flag only bits 3 and 5 count, so a status of 0x09 becomes 0x08.
  if (DbgFlags & kDbgHangMaskToErrors) bits &= 0x28;
  // With the second debug flag a microcode error silences the whole report, including other bits
  // set beside it.
  if (bits == 0 || ((DbgFlags & kDbgIgnoreMicrocodeHang) && (bits & kNicErrorMicrocode))) return NDIS_STATUS_SUCCESS;
  *record->hung = 1;
  s->hangReports++;
  // The error bits go into the log entry, so the cause can still be read after the reset has
  // cleared them.
  NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(s->head.fp), kMsysHangLogCode, 3, kMsysHangLogTag,
                         kMsysHangLogLine, bits);
  return NDIS_STATUS_SUCCESS;
}
