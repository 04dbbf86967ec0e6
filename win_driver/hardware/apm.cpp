/*
 * Sequences the adapter's power through three handler functions, with the current state held as a
 * function pointer in the object. apmHandleEvent calls that pointer; the handler works on the
 * device and then stores the next handler. Power-up leads from prvApmStateDevU to
 * prvApmStateDevHlt, run leads on to prvApmStateDevRun, a reset ends in the halted state, and
 * suspend returns to the start. The PCI word saved at power-up is used again by later resets.
 * Waits on the device are busy loops with a fixed number of reads.
 */
#include "win_driver/hardware/apm.h"

#include "win_driver/hardware/hw_internal.h"

namespace {
// 2502 reads with a 10 microsecond stall between them bound the wait at about 25 ms.
constexpr ULONG kClockReadyReads = 2502;

// Bit 1 of register 0x03C mirrors bit 1 of the saved PCI word.
void prvApmMirrorPciLink(ApmObject* apm) {
  // Works from the word prvApmStateDevU saved, not from a fresh PCI read: 0x0002 sets the bit,
  // 0x0001 clears it.
  if (apm->pciWordF0 & 0x2)
    nalSetRegBits(apm->nal, hwreg::kPciLinkMirror, 0x2);
  else
    nalClearRegBits(apm->nal, hwreg::kPciLinkMirror, 0x2);
}

NTSTATUS prvApmWaitClockReady(ApmObject* apm) {
  // Bit 2 is the request and bit 0 the device's answer; prvApmSuspendNic clears bit 2 again.
  nalSetRegBits(apm->nal, hwreg::kGpCtl, 0x4);
  for (ULONG i = 0; i < kClockReadyReads; i++) {
    if (nalReadRegDirect(apm->nal, hwreg::kGpCtl) & 0x1) return STATUS_SUCCESS;
    if (i + 1 < kClockReadyReads) KeStallExecutionProcessor(10);
  }
  BREADCRUMB();
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

bool prvApmConfigRead(ApmObject* apm, ULONG offset, PVOID buffer, ULONG length) {
  return NdisMGetBusData(apm->adapter, PCI_WHICHSPACE_CONFIG, offset, buffer, length) == length;
}
}  // namespace

// Only the state pointer is set. The adapter, hardwareFlags and nal fields stay zero and must be
// filled in before the power-up event, whose handler uses them.
NTSTATUS apmAlloc(ApmObject** out) {
  *out = static_cast<ApmObject*>(OsAllocateZeroedMemory(sizeof(ApmObject)));
  if (!*out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  (*out)->state = prvApmStateDevU;
  return STATUS_SUCCESS;
}

void apmFree(ApmObject* apm) {
  if (apm) OsFreeMemory(apm);
}

NTSTATUS apmHandleEvent(ApmObject* apm, ULONG event) {
  if (!apm) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NTSTATUS s = apm->state(apm, event);
  // A device time-out and a refused event reach the caller as the same status, so the handler's
  // own code is lost here.
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS prvApmInitNic(ApmObject* apm) {
  NalObject* nal = apm->nal;
  const ULONG f = apm->hardwareFlags;
  if (f & kHwFlagLayout1) {
    nalSetRegBits(nal, hwreg::kPowerInit20C, 1u << 24);
    nalSetRegBits(nal, hwreg::kPowerInit100, 1u << 23);
  }
  if (f & kHwFlagLayout2) {
    nalSetRegBits(nal, hwreg::kPowerInit100, 1u << 29);
    nalSetRegBits(nal, hwreg::kPowerInit100, 1u << 23);
    nalSetRegBits(nal, hwreg::kPowerInit240, 0xFFFF0000u);
    nalSetRegBits(nal, hwreg::kHwConfig, 1u << 19);
    prvApmMirrorPciLink(apm);
  }
  if (f & kHwFlagNewest) nalSetRegBits(nal, hwreg::kPowerInit20C, 0x00880300u);
  // The nalPrph accesses below run only once the clock is ready; a time-out returns before them.
  if (prvApmWaitClockReady(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  // 0xA00 is 0x200 plus bit 11, so the newest chips get the same value without bit 11.
  nalPrphWriteReg(nal, hwprph::kPowerInit3004, kPrphWidth4, (f & kHwFlagNewest) ? 0x200 : 0xA00);
  KeStallExecutionProcessor(1);
  nalPrphSetBits(nal, hwprph::kPowerInit3010, 0x800);
  return STATUS_SUCCESS;
}

// Sets bit 9 and polls bit 8: at most 12 reads with 11 stalls, about 110 microseconds.
NTSTATUS prvApmStopMaster(ApmObject* apm) {
  nalSetRegBits(apm->nal, hwreg::kResetCtl, 1u << 9);
  for (ULONG i = 0; i < 12; i++) {
    if (nalReadRegDirect(apm->nal, hwreg::kResetCtl) & (1u << 8)) return STATUS_SUCCESS;
    if (i + 1 < 12) KeStallExecutionProcessor(10);
  }
  BREADCRUMB();
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS prvApmResetNic(ApmObject* apm) {
  NalObject* nal = apm->nal;
  const ULONG f = apm->hardwareFlags;
  if (prvApmStopMaster(apm) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Bit 7 is set only after the master has stopped; a stop time-out has already returned.
  nalSetRegBits(nal, hwreg::kResetCtl, 1u << 7);
  KeStallExecutionProcessor(10);
  // Repeats the kHwConfig and power settings of prvApmInitNic after the reset, here with bit 22 as
  // well.
  if (f & kHwFlagLayout2) {
    nalSetRegBits(nal, hwreg::kPowerInit240, 0xFFFF0000u);
    nalSetRegBits(nal, hwreg::kHwConfig, (1u << 19) | (1u << 22));
    prvApmMirrorPciLink(apm);
  }
  if (f & kHwFlagNewest) nalSetRegBits(nal, hwreg::kPowerInit20C, 0x00880300u);
  if (prvApmWaitClockReady(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  nalPrphWriteReg(nal, hwprph::kPowerInit3004, kPrphWidth4, (f & kHwFlagNewest) ? 0x200 : 0xA00);
  KeStallExecutionProcessor(10);
  if (f & kHwFlagLayout2) {
    nalPrphSetBits(nal, hwprph::kPowerInit3010, 0x800);
  } else {
    nalPrphWriteReg(nal, hwprph::kPowerInit3020, kPrphWidth4, 0);
    nalPrphWriteReg(nal, hwprph::kPowerInit301C, kPrphWidth4, 0xFFFFFFFF);
    // Chips without kHwFlagLayout2 get a pulse on bit 26: set, held for 5 microseconds, then
    // cleared.
    nalPrphSetBits(nal, hwprph::kPowerSource, 1u << 26);
    KeStallExecutionProcessor(5);
    nalPrphClearBits(nal, hwprph::kPowerSource, 1u << 26);
  }
  return STATUS_SUCCESS;
}

NTSTATUS prvApmSuspendNic(ApmObject* apm) {
  // Stop and reset are both opt-in through DbgFlags, and a stop time-out is ignored. The clock
  // request is dropped in either case.
  if (DbgFlags & 0x40000) prvApmStopMaster(apm);
  if (DbgFlags & 0x40) {
    nalSetRegBits(apm->nal, hwreg::kResetCtl, 1u << 7);
    KeStallExecutionProcessor(10);
  }
  nalClearRegBits(apm->nal, hwreg::kGpCtl, 0x4);
  return STATUS_SUCCESS;
}

NTSTATUS prvApmStateDevU(ApmObject* apm, ULONG event) {
  switch (event) {
    case APM_EV_POWER_UP: {
      UCHAR zero = 0;
      if (NdisMSetBusData(apm->adapter, PCI_WHICHSPACE_CONFIG, 0x41, &zero, 1) != 1) {
        BREADCRUMB();
        return NDIS_STATUS_DEVICE_FAILED;
      }
      if (DbgFlags & 0x1) {
        UCHAR bist = 0;
        // The low four bits of the PCI BIST register are its completion code; non-zero means the
        // self-test failed.
        if (!prvApmConfigRead(apm, 0x0F, &bist, 1) || (bist & 0x0F)) {
          BREADCRUMB();
          return NDIS_STATUS_DEVICE_FAILED;
        }
      }
      USHORT word = 0;
      if (!prvApmConfigRead(apm, 0xF0, &word, 2)) {
        BREADCRUMB();
        return NDIS_STATUS_DEVICE_FAILED;
      }
      // Must be stored before prvApmInitNic, which may pass it on to prvApmMirrorPciLink.
      apm->pciWordF0 = word;
      if (prvApmInitNic(apm) != STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      // The state moves only after every step has succeeded, so after a failure another power-up
      // event is still accepted.
      apm->state = prvApmStateDevHlt;
      return STATUS_SUCCESS;
    }
    case APM_EV_SUSPEND:
      return STATUS_SUCCESS;
    default:
      BREADCRUMB();
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS prvApmStateDevHlt(ApmObject* apm, ULONG event) {
  switch (event) {
    case APM_EV_RESET:
      if (prvApmResetNic(apm) != STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      return STATUS_SUCCESS;
    case APM_EV_RUN:
      // Clears 0x301. Bit 9 is the stop request made by prvApmStopMaster and bit 8 the one it
      // polls.
      nalClearRegBits(apm->nal, hwreg::kResetCtl, (1u << 0) | (1u << 8) | (1u << 9));
      apm->state = prvApmStateDevRun;
      return STATUS_SUCCESS;
    case APM_EV_SUSPEND:
      prvApmSuspendNic(apm);
      apm->state = prvApmStateDevU;
      return STATUS_SUCCESS;
    default:
      BREADCRUMB();
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS prvApmStateDevRun(ApmObject* apm, ULONG event) {
  switch (event) {
    case APM_EV_RESET:
      if (prvApmResetNic(apm) != STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      // The device needs a new run event after a reset. A failed reset returns earlier and leaves
      // this state in place.
      apm->state = prvApmStateDevHlt;
      return STATUS_SUCCESS;
    case APM_EV_SUSPEND:
      prvApmSuspendNic(apm);
      apm->state = prvApmStateDevU;
      return STATUS_SUCCESS;
    default:
      BREADCRUMB();
      return STATUS_NOT_SUPPORTED;
  }
}
