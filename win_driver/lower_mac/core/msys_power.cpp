// Suspend (with or without wake-on-WLAN, with or without handing the adapter to the
// management engine), the device power states of OID_PNP_SET_POWER and the resume that
// ends in MMAC_STATUS_RESUME_DONE.
#include <cstring>

#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr UCHAR HOST_CMD_CARD_STATE = 0xA0;
constexpr ULONG kCardStateDisable = 2;

// Device registers of the power hand-over, as the adapter defines them: 0x058 tells it
// what the host leaves behind (0x20 a wake-on-WLAN microcode that keeps running, 0x10
// nothing), 0x05C that the host is back; 0x054 bit 6 reads 1 once the NIC has gone quiet.
constexpr ULONG kGpDriverReg = 0x058;
constexpr ULONG kGpDriverWow = 0x20;
constexpr ULONG kGpDriverStop = 0x10;
constexpr ULONG kHostBackReg = 0x05C;
constexpr ULONG kHostBack = 0x20;
constexpr ULONG kQuietBit = 0x40;
constexpr ULONG kQuietWaitUs = 15000;

// alonNicConfig requests of this file (image, flags).
constexpr USHORT kWowImage = 3;
constexpr USHORT kFlagsWowReload = 0x100;    // reload on auxiliary power, polled
constexpr USHORT kFlagsPowerDown = 0x40;     // stop
constexpr USHORT kFlagsAttach = 0x20;        // attach to a running microcode
constexpr USHORT kFlagsMainReload = 0x200;   // reload on main power, polled
constexpr USHORT kFlagsStandbyStart = 0x10;  // start from standby, polled

constexpr USHORT kReleaseTxQueue = 9;
// In 10 us steps this is 150 ms, the extra wait when the disable command could not be sent.
constexpr ULONG kSendFailedStalls = 15000;  // 10 us each
// 5000 steps of 10 us are 50 ms, waited on the radio-on path whether or not the disable command
// went out.
constexpr ULONG kSettleStalls = 5000;
// 1000 steps of 10 us are 10 ms, waited after the poll of the quiet bit.
constexpr ULONG kQuietSettleStalls = 1000;

constexpr ULONG kPnpSetPowerLength = 4;

// Busy waits in 10 us steps, at any IRQL.
void stall10us(ULONG count) {
  // KeStallExecutionProcessor is meant for short waits, so a long one is cut into 10 us pieces.
  // The processor stays busy throughout: a count of 5000 holds it for about 50 ms.
  for (ULONG i = 0; i < count; i++) KeStallExecutionProcessor(10);
}

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// The request of an OID event with its counters; none when anything is missing.
OidEventRequest* requestOf(MacEvent* event) {
  // The handlers write through the request's fields straight away, so a record that is absent or
  // too short must be turned down here.
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  auto* r = static_cast<OidEventRequest*>(event->data);
  // Both counters are required because the handlers clear them before they check anything else.
  if (!r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return nullptr;
  }
  return r;
}

// Command and payload both come from the flow's memory, and the command carries the flow along. An
// allocation failure is returned like a failed send, so msysHandleEvSuspendNic needs only one
// failure branch, the longer wait.
NDIS_STATUS sendCardStateDisable(MsysService* s, FlowContext* flow) {
  auto* command = static_cast<HostCommand*>(cfAllocate(flow, sizeof(HostCommand)));
  auto* value = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  if (!command || !value) return STATUS_UNSUCCESSFUL;
  *value = kCardStateDisable;
  command->commandId = HOST_CMD_CARD_STATE;
  command->length = sizeof(ULONG);
  command->payload = value;
  command->flowContext = flow;
  return mmacAlSendCommandEx(s->head.fp, command, nullptr, nullptr, nullptr);
}

// Gives 1 for MAC types 1 to 3 and 0 for the others. The start value 4 lies outside that range, so
// a lookup that leaves it untouched gives 0. msysHandleEvInit draws the same line for
// engineMayShare.
UCHAR engineByte(Mib* mib) {
  ULONG macType = 4;
  mhiffGetMacType(mib, &macType);
  return (macType >= 1 && macType <= 3) ? 1 : 0;
}

// Serves D0. Ownership of the adapter decides the path: without it the upper MAC is told at once
// and no resume starts; with it the NIC is restarted first and the handshake event follows behind.
NDIS_STATUS wakeUp(MsysService* s, FlowContext* flow) {
  UCHAR owned = 0;
  if (prvMsysWakeUpOwnership(s, flow, &owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = msysMib(s);
  if (!owned) {
    // The NIC stays down; the engine keeps the adapter and gets its interrupt back.
    prvMsysRestoreEngineInterrupt(msysAlon(s));
    // The second value is 0 here and 1 on the path below: it tells the receiver whether the host
    // got the adapter.
    HapStartInfo info{engineByte(mib), 0, 1};
    mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_HAP_START, &info, sizeof(info));
    return NDIS_STATUS_SUCCESS;
  }
  // Allocated before the resume starts, so that a lack of memory returns with neither the state
  // changed nor an event posted.
  auto* info = static_cast<HapStartInfo*>(cfAllocate(flow, sizeof(HapStartInfo)));
  if (!info) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *info = HapStartInfo{engineByte(mib), 1, 1};
  prvMsysResumeWithNic(s, flow);
  // After MMAC_EV_RESUME_NIC: the upper MAC hears of the resume once the restart ran.
  if (cfCreateAndPostEvent(flow, MMAC_EV_HANDSHAKE_AFTER_RESUME, 0, info, sizeof(HapStartInfo)) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Copies the request and spreads the suspend over events: first the services hear of it, then
// msysHandleEvSuspendNic stops the NIC, and last, if asked for, the release of ownership is
// confirmed. Failures after the copy leave only breadcrumbs; the OID itself succeeds.
NDIS_STATUS msysHandleEvOidSuspendRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* r = requestOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (!r->buffer || r->bufferLength < sizeof(MsysSuspendRequest)) {
    BREADCRUMB();
    *r->bytesNeeded = sizeof(MsysSuspendRequest);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  MsysService* s = msysOf(service);
  // The events posted below carry this copy in flow memory and not the buffer of the OID request.
  auto* request = static_cast<MsysSuspendRequest*>(cfAllocate(flow, sizeof(MsysSuspendRequest)));
  if (!request) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(request, r->buffer, sizeof(MsysSuspendRequest));
  *r->bytesWritten = sizeof(MsysSuspendRequest);
  if (request->wowActive == 1) {
    // Must be set before the load: the alive is handled inside alonNicConfig, and
    // continueAfterAlive expects an alive in the running state only while this is 1.
    s->suspended = 1;
    // The wake-on-WLAN microcode, loaded polled: its alive runs inside this call.
    if (alonNicConfig(msysAlon(s), kWowImage, kFlagsWowReload) != STATUS_SUCCESS) BREADCRUMB();
    // Each step is a flow of its own, started in this order. One that fails leaves a breadcrumb
    // and does not keep the next from starting.
    for (ULONG id : {MMAC_EV_WOW_CALIBRATE, MMAC_EV_WOW_CONFIG, MMAC_EV_WOW_CONFIG_COMPLETE})
      if (fpStartFlowWithEvent(s->head.fp, id, 1, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  // The order matters, since the services have to see the suspend while the NIC still runs. If the
  // first event cannot be posted, the second is not tried.
  if (cfCreateAndPostEvent(flow, MMAC_EV_SUSPEND, 0, request, sizeof(MsysSuspendRequest)) != NDIS_STATUS_SUCCESS ||
      cfCreateAndPostEvent(flow, MMAC_EV_SUSPEND_NIC, 0, request, sizeof(MsysSuspendRequest)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // Posted last, behind the event that stops the NIC.
  if (request->confirmRelease == 1 &&
      cfCreateAndPostEvent(flow, MMAC_EV_CONFIRM_OWNERSHIP_RELEASE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Winds the NIC down in one of three ways, then stops it with the same alonNicConfig call.
// Wake-on-WLAN announces a microcode that stays; otherwise a radio that is on gets the disable
// command, and one that is off gets a register write on MAC type 0 only. Failures of single steps
// leave breadcrumbs and the suspend goes on.
NDIS_STATUS msysHandleEvSuspendNic(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MsysSuspendRequest)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MsysSuspendRequest request;
  std::memcpy(&request, event->data, sizeof(request));
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  Alon* alon = msysAlon(s);
  if (!mib || !alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Read afresh from the table, because the choice between command and register write below hangs
  // on it.
  s->radioOff = mibOrdTblGet(mib->ordTable, MIB_RADIO_OFF);
  bool waitQuiet = false;
  // The adapter is told what stays behind before the stop further down, and the command queue is
  // flushed so that commands already queued are dealt with first.
  if (request.wowActive != 0) {
    alonExDirectWriteRegEx(alon, kGpDriverReg, kGpDriverWow);
    const ULONG queue = mibOrdTblGet(mib->ordTable, MIB_COMMAND_QUEUE);
    if (alonQueueFlush(alon, static_cast<USHORT>(queue)) != STATUS_SUCCESS) BREADCRUMB();
  } else {
    if (s->radioOff == 0) {
      if (sendCardStateDisable(s, flow) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        BREADCRUMB();
        // Without a command to act on, the NIC gets 150 ms here and the 50 ms below, 200 ms in
        // all.
        stall10us(kSendFailedStalls);
      }
      stall10us(kSettleStalls);
      // Only a suspend that also hands over the adapter flushes this queue.
      if (request.confirmRelease == 1) {
        BREADCRUMB();
        if (alonQueueFlush(alon, kReleaseTxQueue) != STATUS_SUCCESS) BREADCRUMB();
      }
    } else {
      // With the radio off no disable command is sent. MAC type 0 is told by register that nothing
      // stays behind; for the others, including the start value 4, there is neither the write nor
      // the wait.
      ULONG macType = 4;
      mhiffGetMacType(mib, &macType);
      if (macType == 0) {
        alonExDirectWriteRegEx(alon, kGpDriverReg, kGpDriverStop);
        waitQuiet = true;
      }
    }
    // Reached only without wake-on-WLAN; the other branch leaves the power source alone.
    if (alonSetPowerSrc(alon, 1) != STATUS_SUCCESS) BREADCRUMB();
  }
  if (alon->mib.PmControlEnabled) alonSetNicPmEnabled(alon, 1);
  if (alonNicConfig(alon, 0, kFlagsPowerDown) != STATUS_SUCCESS) BREADCRUMB();
  // The quiet bit is polled only after the stop, for at most 15000 us, that is 15 ms. A time-out
  // leaves a breadcrumb, and the 10 ms settling time follows either way.
  if (waitQuiet) {
    if (alonExWaitCsrRegBit(alon, hwreg::kSleepStatus, kQuietBit, kQuietBit, kQuietWaitUs) != STATUS_SUCCESS)
      BREADCRUMB();
    stall10us(kQuietSettleStalls);
  }
  return NDIS_STATUS_SUCCESS;
}

// Prepares the resume and leaves the restart itself to msysHandleEvResumeNic, through an event. It
// returns success in each case, which is why wakeUp does not look at the result.
NDIS_STATUS prvMsysResumeWithNic(MsysService* s, FlowContext* flow) {
  // A start-up still under way keeps its state, so that the set-up answers end it as a start-up.
  // In other cases MSYS_STATE_RESUMING makes the alive go on to calibration and the last set-up
  // answer end in prvMsysResumeDone.
  if (ReadLongAcquire(&s->state) != MSYS_STATE_STARTING) WriteLongRelease(&s->state, MSYS_STATE_RESUMING);
  s->suspended = 0;
  Alon* alon = msysAlon(s);
  UCHAR running = 0;
  // The conditions run from left to right: the attach is tried only when the NIC was asked
  // successfully and reported a running microcode.
  if (alon && alonExIsNicAlive(alon, &running) == STATUS_SUCCESS && running &&
      alonNicConfig(alon, kWowImage, kFlagsAttach) != STATUS_SUCCESS)
    BREADCRUMB();
  if (cfCreateAndPostEvent(flow, MMAC_EV_RESUME_NIC, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Restarts the NIC with its main image, by reload if a microcode still runs and by a start from
// standby if not. The handler reports success even when the bring-up fails; the error bit carries
// that news instead.
NDIS_STATUS msysHandleEvResumeNic(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Alon* alon = msysAlon(s);
  Mib* mib = msysMib(s);
  if (!alon || !mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Takes back the mode 1 that a D3 request sets in prvMsysSetPowerReq.
  alonSetMode(alon, 0, nullptr);
  UCHAR running = 0;
  alonExIsNicAlive(alon, &running);
  // The adapter learns that the host is back before either kind of bring-up begins.
  alonExDirectWriteRegEx(alon, kHostBackReg, kHostBack);
  // Both bring-ups are polled: the alive runs inside the call and carries the resume on.
  const NTSTATUS started =
      running ? alonNicConfig(alon, 0, kFlagsMainReload) : alonNicConfig(alon, 0, kFlagsStandbyStart);
  if (started != STATUS_SUCCESS) {
    BREADCRUMB();
    // The resume has no time-out of its own here, so the failure is left in the status word that
    // msysHandleEvCheckStatus reads for NDIS.
    mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorResumeFailed);
  }
  return NDIS_STATUS_SUCCESS;
}

// Last step of a resume, called by msysHandleEvSetupComplete. The state is set before the
// indication, so that whoever reacts to it finds the service running. If the allocation fails, the
// state stays as it was and the caller marks the NIC in error.
NDIS_STATUS prvMsysResumeDone(MsysService* s, FlowContext* flow) {
  auto* word = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  if (!word) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  WriteLongRelease(&s->state, MSYS_STATE_RUNNING);
  mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_RESUME_DONE, word, sizeof(ULONG));
  return NDIS_STATUS_SUCCESS;
}

// D0 starts the whole wake-up, while D3 at most changes the mode: the NIC itself is stopped by the
// suspend request, a separate OID. Other states are refused.
NDIS_STATUS prvMsysSetPowerReq(MsysService* s, FlowContext* flow, ULONG state, LONG switchMode) {
  if (!s || !flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  switch (state) {
    case kMsysPowerD0: return wakeUp(s, flow);
    case kMsysPowerD3:
      if (switchMode == 1) alonSetMode(msysAlon(s), 1, flow);
      return NDIS_STATUS_SUCCESS;
    default:
      BREADCRUMB();
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

// Accepts only a set of OID_PNP_SET_POWER. Both counters are cleared first, so a refusal reports 0
// bytes written, and only a wrong length reports a needed size.
NDIS_STATUS msysHandleEvOidPnP(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* r = requestOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (isQuery(r) || !isSet(r)) {
    BREADCRUMB();
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (r->oid != OID_PNP_SET_POWER) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_OID;
  }
  // The length must be exactly 4; a longer buffer is refused as well.
  if (!r->buffer || r->bufferLength != kPnpSetPowerLength) {
    BREADCRUMB();
    *r->bytesNeeded = kPnpSetPowerLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG state = 0;
  // Copied bytewise, so the buffer needs no ULONG alignment.
  std::memcpy(&state, r->buffer, sizeof(state));
  // D1 and D2 are not served, yet the request itself succeeds.
  prvMsysSetPowerReq(msysOf(service), flow, state, 1);
  *r->bytesWritten = kPnpSetPowerLength;
  return NDIS_STATUS_SUCCESS;
}
