// The halt of the NIC (the card-state exchange, the stop and the hand-back to the
// management engine) and the radio on and off events.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr UCHAR HOST_CMD_CARD_STATE = 0xA0;
constexpr ULONG kCardStateDisable = 2;
// Twenty polls of 20000 us make 400 ms, and the 50000 us settle after them brings the longest wait
// to 450 ms.
constexpr ULONG kCardStatePolls = 20;
constexpr ULONG kCardStatePollUs = 20000;
constexpr ULONG kCardStateSettleUs = 50000;
constexpr ULONG kGpDriverReg = 0x058;
constexpr ULONG kNicErrorStopped = 0x4;  // written only through the diagnostic ordinals
constexpr ULONG kHaltFlags = 0x40;
constexpr ULONG kHaltFlagsDisableFailed = 0x48;
constexpr USHORT kHaltImage = 3;

// NdisMSleep gives up the processor and is allowed at PASSIVE_LEVEL only, so a higher IRQL falls
// back to a busy wait of the same length.
void waitUs(ULONG us) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL)
    NdisMSleep(us);
  else
    KeStallExecutionProcessor(us);
}

// Read under the lock because the completion sets the flag from a DPC while prvMsysNicDisable
// polls it.
UCHAR cardState(MsysService* s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  const UCHAR flag = s->cardState;
  KeReleaseSpinLock(&s->lock, irql);
  return flag;
}

void setCardState(MsysService* s, UCHAR value) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->cardState = value;
  KeReleaseSpinLock(&s->lock, irql);
}

// The completion of the card-state command (interrupt DPC).
NDIS_STATUS prvMsysCardStateCb(PVOID context, const TxReply*, PVOID*) {
  // The reply's content is not looked at: its arrival alone sets the flag that ends the polling.
  if (context) setCardState(static_cast<MsysService*>(context), 1);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS prvMsysNicDisable(MsysService* s, FlowContext* flow) {
  auto* command = static_cast<HostCommand*>(cfAllocate(flow, sizeof(HostCommand)));
  auto* value = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  if (!command || !value) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *value = kCardStateDisable;
  command->commandId = HOST_CMD_CARD_STATE;
  command->length = sizeof(ULONG);
  command->payload = value;
  command->flowContext = flow;
  // Every disable waits for its own reply: the flag is cleared before the command goes.
  setCardState(s, 0);
  if (mmacAlSendCommandEx(s->head.fp, command, nullptr, s, prvMsysCardStateCb) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Ends at the first check that sees the flag, or after the last poll without it. Both ways lead
  // on to the settle time, and the return value does not tell them apart.
  for (ULONG i = 0; i < kCardStatePolls && !cardState(s); i++) waitUs(kCardStatePollUs);
  waitUs(kCardStateSettleUs);
  // A failing switch of the power source leaves only a breadcrumb, so the halt goes on.
  if (alonSetPowerSrc(msysAlon(s), 1) != STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvHaltNic(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Alon* alon = msysAlon(s);
  Mib* mib = msysMib(s);
  if (ReadLongAcquire(&s->state) == MSYS_STATE_NO_NIC) return NDIS_STATUS_SUCCESS;
  if (!alon || !mib) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  alonExDirectWriteRegEx(alon, kGpDriverReg, 0x10);
  const NDIS_STATUS disabled = prvMsysNicDisable(s, flow);
  // The disable has already run when this is decided, so the error bit changes only the flags of
  // the stop: 0x48 instead of 0x40. A disable that could not be sent has the same effect and does
  // not end the halt.
  const bool forced = (mibOrdTblGet(mib->ordTable, MIB_NIC_ERROR_STATUS) & kNicErrorStopped) || disabled != 0;
  const NTSTATUS stopped =
      alonNicConfig(alon, kHaltImage, static_cast<USHORT>(forced ? kHaltFlagsDisableFailed : kHaltFlags));
  // The stopped NIC takes nothing more (the NIC-busy ordinal): what the cleanup releases,
  // block-ack sessions among it, does not reach the device.
  mibOrdTblSet(mib->ordTable, MIB_RADIO_OFF, 1);
  // The stop's result is looked at only after the ordinal is set, so the ordinal is set for a
  // failed stop too.
  if (stopped != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  // Ownership is given back only once the stop has succeeded; a failed stop returns before this.
  if (prvMsysReleaseOwnership(s) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvRadioOff(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Only the service's own flag changes here; the MIB_RADIO_OFF ordinal, which the NIC halt sets,
  // is left as it is.
  msysOf(service)->radioOff = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  msysOf(service)->radioOff = 0;
  return NDIS_STATUS_SUCCESS;
}
