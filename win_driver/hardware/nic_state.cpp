/*
 * Brings the adapter's microcode up, reloads it and shuts it down through a set of state handlers,
 * the current one held in nicStateHandler. nicHandleEvent passes an event to that handler under
 * the NIC-state lock; inside, the handlers call themselves and each other directly, because the
 * lock is already held. A load goes through section 0, section 1 and the run request to the alive
 * packet, which nicHandleAliveResponse hands to the start state. With polled loading and a polled
 * alive this all happens inside one event; with interrupts the handlers return in between and
 * later events carry on.
 */
#include "win_driver/hardware/nic_state.h"

#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/dbm_dump.h"
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/img_images.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/txq_queue.h"

namespace {

constexpr ULONG kAliveWaitUs = 10000;
// Byte offsets into the alive packet, counted from its id byte. The status lies behind both log
// addresses, so one length check covers the three fields.
constexpr ULONG kAliveStatusOffset = 32;
constexpr ULONG kAliveEventLogOffset = 20;
constexpr ULONG kAliveErrorLogOffset = 24;

// A configuration word of 0x00020003, for example, gives image index 2 and flags 0x0003:
// interrupt-driven load and interrupt-driven alive.
ULONG Flags(Alon* a) { return a->nicConfig & 0xFFFF; }
ULONG ImageIndex(Alon* a) { return a->nicConfig >> 16; }
bool Brisel(Alon* a) { return (alonMibFlags(&a->mib) & kHwFlagLayout2) == 0; }
ULONG RxCause(Alon* a) { return Brisel(a) ? 0x00000008u : 0x80000000u; }

// A reset or suspend stops the MAC's clock: the receive ring stops handing the device its
// write index first.
NTSTATUS Power(Alon* a, ULONG event) {
  if ((event == APM_EV_RESET || event == APM_EV_SUSPEND) && a->rxQueue) rfdQueueDetach(a->rxQueue);
  return apmHandleEvent(a->apmObject, event);
}

void EnableCauses(Alon* a) {
  isrResetIct(a->isrObject);
  isrEnable(a->isrObject, a->mib.interruptMask);
}
void DisableCauses(Alon* a) { isrDisable(a->isrObject, a->mib.interruptMask); }

NTSTATUS LoadSection(Alon* a, ULONG section) {
  // With interrupt-driven loading the copy is only started here and NIC_EV_LOAD_DONE arrives
  // later; otherwise the call waits for the copy, and ChainLoadDone relies on that.
  const ULONG wait = (Flags(a) & kNicCfgInterruptLoad) ? 0 : 1;
  return Brisel(a) ? imgLoadSxlMemSec(a->imageModule, section, wait) : imgLoadTlzMemSec(a->imageModule, section, wait);
}

// Makes the requested image current. An index the module refuses, or an empty image,
// fails the bring-up: loading would start whatever the DMA buffers still hold.
NTSTATUS PrepareImage(Alon* a) {
  const ULONG index = ImageIndex(a);
  // An index out of range only leaves a breadcrumb here; it is the refusal by imgSetCurrentDesc
  // that ends the bring-up.
  if (index >= kImageCount) BREADCRUMB();
  if (imgSetCurrentDesc(a->imageModule, index) != STATUS_SUCCESS || a->imageModule->currentInstructionSize == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(alonMibFlags(&a->mib) & kHwFlagNewest) && imgLoadBsmSec(a->imageModule) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// The state becomes error; the lower MAC hears of it through a synthetic notification
// {id 2, flags 0x80}.
void ReportError(Alon* a, bool notify) {
  a->nicStateHandler = nicStateError;
  if (!notify || !a->upcalls.notification) return;
  // The header and one zeroed body word.
  UCHAR packet[8] = {2, 0x80, 0, 0};
  // Reached from nicHandleEvent, this upcall runs with the NIC-state lock held. Its receiver must
  // not call nicHandleEvent from inside it, as a spin lock cannot be taken twice.
  a->upcalls.notification(a->upcalls.context, packet, sizeof(packet));
}

// Stop of the loading and start states: causes off, permanent MAC access ended, DMA
// stopped when asked, suspend.
NTSTATUS StopSequence(Alon* a, bool stopDma, NicStateHandler self) {
  DisableCauses(a);
  nalReleaseConstMacAccess(a->nalObject);
  if (stopDma) prvNicStopConfig(a);
  // When the suspend fails, the state gets its own error event, so the Alon ends in error and not
  // in standby.
  if (Power(a, APM_EV_SUSPEND) != STATUS_SUCCESS) {
    BREADCRUMB();
    self(a, NIC_EV_ERROR);
    return NDIS_STATUS_DEVICE_FAILED;
  }
  a->nicStateHandler = nicStateStdby;
  return STATUS_SUCCESS;
}

// The new state is stored before its handler runs, because that handler may move the state on
// again. In polled mode the handlers nest: start calls instruction load, which calls data load,
// and the status of the innermost step travels back to the sender of the first event.
NTSTATUS ChainLoadDone(Alon* a, NicStateHandler next) {
  a->nicStateHandler = next;
  if (Flags(a) & kNicCfgInterruptLoad) return STATUS_SUCCESS;
  return next(a, NIC_EV_LOAD_DONE);
}

// For failures while standby is still the current state: its stop event masks the causes and
// suspends the device again, and the state remains standby. The stop's own result is dropped,
// since the caller gets a failure either way.
NTSTATUS StandbyFailure(Alon* a) {
  a->nicStateHandler(a, NIC_EV_STOP);
  return NDIS_STATUS_DEVICE_FAILED;
}

// An event refused here leaves the state as it was; nicHandleEvent turns the status into
// NDIS_STATUS_NOT_ACCEPTED.
NTSTATUS Refuse() {
  BREADCRUMB();
  return STATUS_NOT_SUPPORTED;
}

// The loading states' stop and error events: `self` is the state, `interruptFlag` the
// configuration bit that decides whether the error is notified.
NTSTATUS LoadingEvent(Alon* a, ULONG event, NicStateHandler self, ULONG interruptFlag) {
  switch (event) {
    case NIC_EV_STOP:
      return StopSequence(a, (Flags(a) & kNicCfgStopDma) != 0, self);
    case NIC_EV_HW_ERROR:
      nicDbgDumpCsr(a->debugModule);
      [[fallthrough]];
    case NIC_EV_ERROR:
      // A polled step's failure already reaches the sender of the event as a status. An
      // interrupt-driven step has no caller waiting, so only there is the error notified.
      ReportError(a, (Flags(a) & interruptFlag) != 0);
      return STATUS_SUCCESS;
    default:
      return Refuse();
  }
}

}  // namespace

NTSTATUS nicStateStdby(Alon* a, ULONG event) {
  switch (event) {
    case NIC_EV_START:
      EnableCauses(a);
      if (Power(a, APM_EV_POWER_UP) != STATUS_SUCCESS) {
        BREADCRUMB();
        return StandbyFailure(a);
      }
      if (!(nalReadRegDirect(a->nalObject, hwreg::kResetCtl) & 1)) {
        if (Power(a, APM_EV_RESET) != STATUS_SUCCESS) {
          BREADCRUMB();
          return StandbyFailure(a);
        }
        // The reset of a microcode still running clears the device's interrupt mask: an
        // interrupt-driven load would wait for a completion that is never raised.
        EnableCauses(a);
      }
      // A failure of the power source or of the configuration is only logged and the load goes on;
      // a missing image or a failed copy ends it.
      if (alonSetPowerSrc(a, 0) != STATUS_SUCCESS) BREADCRUMB();
      if (prvNicInitConfig(a) != STATUS_SUCCESS) BREADCRUMB();
      if (PrepareImage(a) != STATUS_SUCCESS) {
        BREADCRUMB();
        return StandbyFailure(a);
      }
      // This debug flag clears the first 80 KB (81920 bytes) of device memory in place of copying
      // section 0.
      if (DbgFlags & 0x10) {
        nalIndirectFillBuffer(a->nalObject, 0, 81920, 0);
      } else if (LoadSection(a, 0) != STATUS_SUCCESS) {
        BREADCRUMB();
        return StandbyFailure(a);
      }
      return ChainLoadDone(a, nicStateInstLoad);
    case NIC_EV_STOP:
      DisableCauses(a);
      nalReleaseConstMacAccess(a->nalObject);
      if (Power(a, APM_EV_SUSPEND) != STATUS_SUCCESS) {
        BREADCRUMB();
        return NDIS_STATUS_DEVICE_FAILED;
      }
      return STATUS_SUCCESS;
    // Attach goes straight to active: it powers the device up but loads no image and waits for no
    // alive.
    case NIC_EV_ATTACH: {
      EnableCauses(a);
      nalSetConstMacAccess(a->nalObject);
      const NTSTATUS s = Power(a, APM_EV_POWER_UP);
      // Released before the status is looked at, so that the failure path does not leave permanent
      // MAC access held.
      nalReleaseConstMacAccess(a->nalObject);
      if (s != STATUS_SUCCESS) {
        BREADCRUMB();
        return StandbyFailure(a);
      }
      a->nicStateHandler = nicStateActive;
      return STATUS_SUCCESS;
    }
    case NIC_EV_HW_ERROR:
      nicDbgDumpCsr(a->debugModule);
      [[fallthrough]];
    case NIC_EV_ERROR:
      ReportError(a, (Flags(a) & kNicCfgInterruptLoad) != 0);
      return STATUS_SUCCESS;
    default:
      return Refuse();
  }
}

NTSTATUS nicStateInstLoad(Alon* a, ULONG event) {
  switch (event) {
    // Section 0 is in place; section 1 follows, and its completion is handled by the data-load
    // state.
    case NIC_EV_LOAD_DONE:
      if (DbgFlags & 0x10) {
        nalIndirectFillBuffer(a->nalObject, kDeviceDataMemory, 32768, 0);
      } else if (LoadSection(a, 1) != STATUS_SUCCESS) {
        BREADCRUMB();
        // The error event makes error the current state; the return value then tells a polled
        // caller that the load failed.
        nicStateInstLoad(a, NIC_EV_ERROR);
        return NDIS_STATUS_DEVICE_FAILED;
      }
      return ChainLoadDone(a, nicStateDataLoad);
    default:
      return LoadingEvent(a, event, nicStateInstLoad, kNicCfgInterruptLoad);
  }
}

NTSTATUS nicStateDataLoad(Alon* a, ULONG event) {
  switch (event) {
    case NIC_EV_LOAD_DONE: {
      const bool interruptAlive = (Flags(a) & kNicCfgInterruptAlive) != 0;
      if ((DbgFlags & 0x4) && imgValidateMemSec(a->imageModule) != STATUS_SUCCESS) {
        BREADCRUMB();
        nicStateDataLoad(a, NIC_EV_ERROR);
        return STATUS_UNSUCCESSFUL;
      }
      // Must come before the run request. An interrupt-driven alive needs its receive cause
      // enabled by the time the microcode starts; a polled one has it masked, so that the packet
      // is left to the poll below.
      if (interruptAlive)
        isrEnable(a->isrObject, RxCause(a));
      else
        isrDisable(a->isrObject, RxCause(a));
      if (Power(a, APM_EV_RUN) != STATUS_SUCCESS) {
        BREADCRUMB();
        nicStateDataLoad(a, NIC_EV_ERROR);
        return NDIS_STATUS_DEVICE_FAILED;
      }
      // The reset detaches the receive ring, so its write index is held back until
      // prvNicInitConfig has programmed the ring again; only then does the second run request
      // follow.
      if (DbgFlags & 0x10) {
        Power(a, APM_EV_RESET);
        prvNicInitConfig(a);
        Power(a, APM_EV_RUN);
      }
      if (!interruptAlive && isrWaitInta(a->isrObject, 0x80000000u, kAliveWaitUs) != STATUS_SUCCESS) {
        BREADCRUMB();
        nicStateDataLoad(a, NIC_EV_ERROR);
        return NDIS_STATUS_DEVICE_FAILED;
      }
      // Start has to be current before packets are processed: the alive goes to whatever handler
      // is current, and data load refuses NIC_EV_ALIVE.
      a->nicStateHandler = nicStateStart;
      if (interruptAlive) return STATUS_SUCCESS;
      // Runs nicHandleAliveResponse, and through it nicStateStart, on this processor with the
      // NIC-state lock still held. That is why the alive path must not take the lock. No command
      // reply is awaited, hence the null found pointer.
      rfdQueueProcessFragments(a->rxQueue, a, 255, TRUE, nullptr);
      // The polled alive completes the bring-up inside this call; anything else (no
      // alive among the packets, a bad alive) is a failed bring-up, reported as one.
      if (a->nicStateHandler != nicStateActive) {
        BREADCRUMB();
        // A bad alive has already made the state error and been notified by nicStateStart; here
        // only the state is set, without a notification.
        if (a->nicStateHandler != nicStateError) ReportError(a, false);
        return NDIS_STATUS_DEVICE_FAILED;
      }
      return STATUS_SUCCESS;
    }
    default:
      return LoadingEvent(a, event, nicStateDataLoad, kNicCfgInterruptAlive);
  }
}

NTSTATUS nicStateStart(Alon* a, ULONG event) {
  switch (event) {
    case NIC_EV_ALIVE:
      a->nicStateHandler = nicStateActive;
      nalWriteRegDirect(a->nalObject, hwreg::kIntCause2, 0x40010000);
      // Turns the receive cause back on after a polled alive had it masked; in polled mode it
      // stays off.
      if (!(alonMibFlags(&a->mib) & kHwFlagPolled)) isrEnable(a->isrObject, RxCause(a));
      return STATUS_SUCCESS;
    case NIC_EV_STOP:
      return StopSequence(a, (Flags(a) & kNicCfgStopDma) != 0, nicStateStart);
    case NIC_EV_HW_ERROR:
      nicDbgDumpCsr(a->debugModule);
      [[fallthrough]];
    case NIC_EV_ERROR:
    case NIC_EV_FW_ERROR:  // an alive with bad status: the microcode did not come up
      // Taken here, so that the failure is reported upward and a reload recovers; left in
      // start, every later command would be refused with nothing to trigger a reset.
      ReportError(a, true);
      return STATUS_SUCCESS;
    default:
      return Refuse();
  }
}

NTSTATUS nicStateActive(Alon* a, ULONG event) {
  switch (event) {
    case NIC_EV_RELOAD: {
      // The atomic handler covers the reset and the configuration. Both ways out of that stretch
      // disable it, and on success this happens before the image load begins.
      isrEnableAtomicHandler(a->isrObject, a->mib.interruptMask);
      if (Power(a, APM_EV_RESET) != STATUS_SUCCESS) {
        BREADCRUMB();
        isrDisableAtomicHandler(a->isrObject);
        nicStateActive(a, NIC_EV_ERROR);
        return NDIS_STATUS_DEVICE_FAILED;
      }
      // The auxiliary flag wins when both are set: flags 0x0300 select source 1.
      if (Flags(a) & kNicCfgAuxPowerReload) {
        if (alonSetPowerSrc(a, 1) != STATUS_SUCCESS) BREADCRUMB();
      } else if (Flags(a) & kNicCfgMainPowerReload) {
        if (alonSetPowerSrc(a, 0) != STATUS_SUCCESS) BREADCRUMB();
      }
      EnableCauses(a);
      if (prvNicInitConfig(a) != STATUS_SUCCESS) BREADCRUMB();
      isrDisableAtomicHandler(a->isrObject);
      // The image must be current before its section is copied; the short circuit keeps the copy
      // from starting when PrepareImage fails.
      if (PrepareImage(a) != STATUS_SUCCESS || LoadSection(a, 0) != STATUS_SUCCESS) {
        BREADCRUMB();
        nicStateActive(a, NIC_EV_ERROR);
        return NDIS_STATUS_DEVICE_FAILED;
      }
      return ChainLoadDone(a, nicStateInstLoad);
    }
    case NIC_EV_STOP:
      DisableCauses(a);
      nalReleaseConstMacAccess(a->nalObject);
      if (Flags(a) & kNicCfgStopDma) prvNicStopConfig(a);
      // A failed reset is only logged; the suspend is still tried, and its result decides the next
      // state.
      if ((Flags(a) & kNicCfgResetBeforeSuspend) && Power(a, APM_EV_RESET) != STATUS_SUCCESS) BREADCRUMB();
      if (Power(a, APM_EV_SUSPEND) != STATUS_SUCCESS) {
        BREADCRUMB();
        nicStateActive(a, NIC_EV_ERROR);
        return NDIS_STATUS_DEVICE_FAILED;
      }
      a->nicStateHandler = nicStateStdby;
      return STATUS_SUCCESS;
    // The error events build on one another: a microcode error dumps its logs and then does what a
    // hardware error does, which in turn ends in the plain error's report.
    case NIC_EV_FW_ERROR:
      nicDbgDumpErrorLog(a->debugModule);
      nicDbgDumpEventLog(a->debugModule);
      [[fallthrough]];
    case NIC_EV_HW_ERROR:
      nicDbgDumpCsr(a->debugModule);
      if (DbgFlags & 0x400) nicDbgDumpMem(a->debugModule);
      [[fallthrough]];
    case NIC_EV_ERROR:
      ReportError(a, true);
      return STATUS_SUCCESS;
    default:
      return Refuse();
  }
}

// Leaves error only by a successful reload step or a stop. A failed attempt keeps the state, so
// either event can be sent again.
NTSTATUS nicStateError(Alon* a, ULONG event) {
  switch (event) {
    case NIC_EV_RELOAD:
      if (Power(a, APM_EV_RESET) != STATUS_SUCCESS) {
        BREADCRUMB();
        return NDIS_STATUS_DEVICE_FAILED;  // stays in error
      }
      EnableCauses(a);
      if (prvNicInitConfig(a) != STATUS_SUCCESS) BREADCRUMB();
      if (PrepareImage(a) != STATUS_SUCCESS || LoadSection(a, 0) != STATUS_SUCCESS) {
        BREADCRUMB();
        return NDIS_STATUS_DEVICE_FAILED;  // stays in error
      }
      return ChainLoadDone(a, nicStateInstLoad);
    case NIC_EV_STOP:
      DisableCauses(a);
      nalReleaseConstMacAccess(a->nalObject);
      // Here DMA is stopped whatever kNicCfgStopDma says.
      prvNicStopConfig(a);
      if (Power(a, APM_EV_SUSPEND) != STATUS_SUCCESS) {
        BREADCRUMB();
        return NDIS_STATUS_DEVICE_FAILED;
      }
      a->nicStateHandler = nicStateStdby;
      return STATUS_SUCCESS;
    case NIC_EV_HW_ERROR:
      nicDbgDumpCsr(a->debugModule);
      return STATUS_SUCCESS;
    // Further errors are absorbed, so one failure is not notified repeatedly.
    case NIC_EV_ERROR:
      return STATUS_SUCCESS;
    default:
      return Refuse();
  }
}

NTSTATUS nicHandleEvent(Alon* alon, ULONG event) {
  if (!alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  KIRQL irql;
  KeAcquireSpinLock(&alon->nicStateLock, &irql);
  alon->nicStateIrql = irql;
  // The handler pointer is read under the lock, so an event goes to the state the previous event
  // left behind.
  const NTSTATUS s = alon->nicStateHandler(alon, event);
  KeReleaseSpinLock(&alon->nicStateLock, irql);
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS nicHandleAliveResponse(Alon* alon, const UCHAR* packet, ULONG length) {
  if (!alon || !packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // An alive too short to hold its status cannot report good health.
  static_assert(kAliveEventLogOffset + 4 <= kAliveStatusOffset && kAliveErrorLogOffset + 4 <= kAliveStatusOffset);
  // Builds a little-endian word byte by byte, which needs no alignment: 10 20 80 00 gives
  // 0x00802010.
  auto word = [&](ULONG at) {
    return packet[at] | (packet[at + 1] << 8) | (packet[at + 2] << 16) | (static_cast<ULONG>(packet[at + 3]) << 24);
  };
  // At least 33 bytes are needed. With 32 the length test fails first and the status byte is never
  // read. The call still returns success, because the failure has been handed to the state
  // machine.
  if (length < kAliveStatusOffset + 1 || !(packet[kAliveStatusOffset] & 1)) {
    BREADCRUMB();
    alon->nicStateHandler(alon, NIC_EV_FW_ERROR);
    return STATUS_SUCCESS;
  }
  nicDbgUpdateLogsAddr(alon->debugModule, word(kAliveEventLogOffset), word(kAliveErrorLogOffset));
  // The transmit queues are reset before the alive event makes the state active.
  tfdQueueMgrReset(alon->txQueueManager);
  if (alon->nicStateHandler(alon, NIC_EV_ALIVE) != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS prvNicInitConfig(Alon* a) {
  NalObject* nal = a->nalObject;
  EepObject* eep = a->eepObject;
  nalSetRegBits(nal, hwreg::kHwConfig, a->mib.revision & 0x0C);
  nalSetRegBits(nal, hwreg::kHwConfig, a->mib.revision & 0x03);
  // With this debug flag the EEPROM image is patched in memory and marked valid, and the eepReset
  // below is left out.
  if ((DbgFlags & 0x4000) && eep && eep->image) {
    eep->imageValid = 1;
    eep->image[0x8A] = 0x73;
    if (DbgFlags & 0x800000) {
      eep->image[0x90] = 0x01;
      eep->image[0x91] = 0x73;
    }
  }
  if (Flags(a) & kNicCfgReadEeprom) {
    if (!(DbgFlags & 0x4000) && eep) eepReset(eep);
    const ULONG generation = HwGeneration(alonMibFlags(&a->mib));
    // Some generations, or a debug flag, read the whole image; the others read its first 1,024
    // bytes.
    const bool whole = (DbgFlags & 0x200000) || generation == 0x84 || generation == 0x94 || generation == 0xA4;
    if (!eep || eepReadEeprom(eep, 0, whole ? eep->imageSize : 1024) != STATUS_SUCCESS) {
      BREADCRUMB();
      return NDIS_STATUS_DEVICE_FAILED;
    }
  }
  USHORT board = 0;
  if (!eep || eepQueryEeprom(eep, 0x90, 2, &board) != STATUS_SUCCESS) {
    dbgLogBreadcrumb("eepQueryEeprom", __LINE__);
    board = 0;
  }
  const ULONG v = board & 0xFF;
  // Spreads three 2-bit fields of the board byte over the register; the upper two change places.
  // For v = 0x19 the fields are 1, 2 and 1, which set 0x400, 0x8000 and 0x1000.
  auto apply = [&] {
    nalSetRegBits(nal, hwreg::kHwConfig, (v & 3) << 10);
    nalSetRegBits(nal, hwreg::kHwConfig, ((v >> 2) & 3) << 14);
    nalSetRegBits(nal, hwreg::kHwConfig, ((v >> 4) & 3) << 12);
  };
  // The newest devices take a low field of 0 to 2, other layout-2 devices only 1; the rest skip
  // the board fields.
  if (alonMibFlags(&a->mib) & kHwFlagNewest) {
    if ((v & 3) > 2)
      BREADCRUMB();
    else
      apply();
  } else if (!Brisel(a) && (v & 3) == 1) {
    apply();
  }
  if (!(alonMibFlags(&a->mib) & kHwFlagChipStep))
    nalSetRegBits(nal, hwreg::kHwConfig, 0x300);
  else if (DbgFlags & 0x800000)
    nalSetRegBits(nal, hwreg::kHwConfig, 0x200);
  if (Brisel(a)) nalWriteRegDirect(nal, hwreg::kHwConfig, 0x1200);
  nicDbgUpdateDbmConfig(a->debugModule);
  // Programs the receive ring again, which also lifts the hold that Power put on its write index
  // before a reset or suspend.
  rfdQueueReset(a->rxQueue);
  // The mask is the complement of the bit (~0x00400000 is 0xFFBFFFFF), so the update concerns bit
  // 22 alone.
  if (alonMibFlags(&a->mib) & kHwFlagNewest) nalPrphUpdateReg(nal, hwprph::kPowerSource, 0x400000, 0xFFBFFFFF);
  return STATUS_SUCCESS;
}

// Stops transmit before receive. It reports success even when the receive ring does not go idle in
// time, so a stop always proceeds to the suspend.
NTSTATUS prvNicStopConfig(Alon* a) {
  tfdQueueMgrStop(a->txQueueManager);
  if (a->rxQueue)
    rfdQueueStop(a->rxQueue);
  else
    dbgLogBreadcrumb("rfdQueueStop", 376);
  nalPrphWriteReg(a->nalObject, hwprph::kPowerInit3008, kPrphWidth4, 0x200);
  KeStallExecutionProcessor(1);
  return STATUS_SUCCESS;
}
