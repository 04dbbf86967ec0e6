#include "win_driver/hardware/isr.h"

#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/txq_queue.h"

namespace {

IsrBindingEntries g_entries;
bool g_entriesSet = false;

constexpr ULONG kAck2Rx = 0x40010000;
constexpr ULONG kAck2LoadDone = 0x41;

struct SyncArgs {
  IsrObject* isr;
  ULONG causes;
  ULONG mask = 0;  // the enable mask as the step found (disable) or left (enable) it
};

// The enable step of isrEnable.
BOOLEAN isrSyncEnable(NDIS_HANDLE context) {
  auto* a = static_cast<SyncArgs*>(context);
  IsrObject* isr = a->isr;
  isr->enableMask |= a->causes;
  a->mask = isr->enableMask;
  if (isr->maskWritesAllowed) {
    nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask);
    WriteULongNoFence(&isr->enabled, a->causes != 0);
  }
  return TRUE;
}

// The enable mask as it stands.
BOOLEAN isrSyncReadMask(NDIS_HANDLE context) {
  auto* a = static_cast<SyncArgs*>(context);
  a->mask = a->isr->enableMask;
  return TRUE;
}

// The disable step of isrDisable.
BOOLEAN isrSyncDisable(NDIS_HANDLE context) {
  auto* a = static_cast<SyncArgs*>(context);
  IsrObject* isr = a->isr;
  isr->enableMask &= ~a->causes;
  if (isr->maskWritesAllowed) {
    nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask);
    if (!(nalReadRegDirect(isr->nal, hwreg::kIntMask) & isr->allCauses)) {
      WriteULongNoFence(&isr->enabled, 0);
      isr->latched = 0;
    }
  }
  return TRUE;
}

// Returns the latched causes and clears them.
BOOLEAN isrSyncTakePending(NDIS_HANDLE context) {
  auto* a = static_cast<SyncArgs*>(context);
  a->causes = a->isr->latched;
  a->isr->latched = 0;
  return TRUE;
}

// The message DPC's restore of the mask register.
BOOLEAN prvIsrSyncMsiRestore(NDIS_HANDLE context) {
  auto* a = static_cast<SyncArgs*>(context);
  IsrObject* isr = a->isr;
  isr->enableMask &= ~a->causes;
  if (isr->maskWritesAllowed) {
    nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask);
    WriteULongNoFence(&isr->enabled, isr->enableMask != 0);
  }
  return TRUE;
}

void prvIsrSync(IsrObject* isr, MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER fn, SyncArgs* args) {
  NdisMSynchronizeWithInterruptEx(isr->interruptHandle, 0, fn, args);
}

void prvIsrHandled(IsrObject* isr, ULONG bits) {
  KeAcquireSpinLock(&isr->lock, &isr->lockIrql);
  isr->inService &= ~bits;
  KeReleaseSpinLock(&isr->lock, isr->lockIrql);
}

// A handled cause leaves service before it is enabled again: once enabled, the ISR may
// latch it at once and a DPC on another processor take it, and that DPC skips causes
// still in service, so a cause re-enabled first would be taken, masked and never handled.
// Both steps are done in one hold of the lock every DPC takes the latched causes under.
void prvIsrDone(IsrObject* isr, ULONG bit) {
  SyncArgs a{isr, bit};
  KeAcquireSpinLock(&isr->lock, &isr->lockIrql);
  isr->inService &= ~bit;
  prvIsrSync(isr, isrSyncEnable, &a);
  KeReleaseSpinLock(&isr->lock, isr->lockIrql);
}

void prvIsrNicEvent(Alon* alon, ULONG event) {
  if (nicHandleEvent(alon, event) != STATUS_SUCCESS) BREADCRUMB();
}

void prvIsrReceive(IsrObject* isr, Alon* alon, BOOLEAN receiveOnly) {
  nalWriteRegDirect(isr->nal, hwreg::kIntCause2, kAck2Rx);
  if (rfdQueueProcessFragments(alon->rxQueue, alon, 255, receiveOnly, nullptr) != STATUS_SUCCESS) BREADCRUMB();
}

void prvIsrLoadDone(IsrObject* isr, Alon* alon) {
  nalWriteRegDirect(isr->nal, hwreg::kIntCause2, kAck2LoadDone);
  if (ReadULongNoFence(isr->hardwareFlags) & kHwFlagLayout1) nalDirectWriteReg(isr->nal, hwreg::kLoadDoneBrisel, 0);
  prvIsrNicEvent(alon, NIC_EV_LOAD_DONE);
}

// The NIC is awake: the pending ring pointers go to the device, every transmit queue's
// from the command queue on, wrapping at the queue count.
void prvIsrWake(Alon* alon) {
  if (rfdQueueUpdateNicPtrs(alon->rxQueue) != STATUS_SUCCESS) BREADCRUMB();
  ULONG gen = HwGeneration(alonMibFlags(&alon->mib));
  ULONG start = (gen == 0x02 || gen == 0x04) ? 4 : 9;
  ULONG count = alon->mib.queueCount & 0xFF;
  if (count == 0) return;
  ULONG q = start;
  do {
    if (q >= tfdQueueMgrQueueCount(alon->txQueueManager)) {
      BREADCRUMB();
      break;
    }
    TxQueue* queue = tfdQueueMgrGetQueue(alon->txQueueManager, q);
    if (!queue || tfdQueueUpdateNicPtrs(queue) != STATUS_SUCCESS) {
      BREADCRUMB();
      break;
    }
    q = (q + 1) % count;
  } while (q != start);
}

}  // namespace

void isrSetBindingEntries(const IsrBindingEntries* entries) {
  if (entries) {
    g_entries = *entries;
    g_entriesSet = true;
  } else {
    g_entriesSet = false;
  }
}

NTSTATUS isrAlloc(IsrObject** out, NDIS_HANDLE adapter, ULONG* hardwareFlags) {
  auto* isr = static_cast<IsrObject*>(OsAllocateZeroedMemory(sizeof(IsrObject)));
  if (!isr) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeSpinLock(&isr->lock);
  isr->maskWritesAllowed = 1;
  isr->hardwareFlags = hardwareFlags;
  if (ReadULongNoFence(hardwareFlags) & kHwFlagNewest) {
    OsAllocateSharedMemory(adapter, 4096, 4096, FALSE, &isr->ictMemory);
    if (!isr->ictMemory.virtualAddress) {
      BREADCRUMB();
      OsFreeMemory(isr);
      return STATUS_UNSUCCESSFUL;
    }
    isr->ictTable = static_cast<volatile ULONG*>(isr->ictMemory.aligned.virtualAddress);
  }
  *out = isr;
  return STATUS_SUCCESS;
}

void isrFree(IsrObject* isr, NDIS_HANDLE adapter) {
  if (!isr) return;
  OsFreeSharedMemory(adapter, &isr->ictMemory);
  OsFreeMemory(isr);
}

NTSTATUS isrRegister(IsrObject* isr, NDIS_HANDLE adapter) {
  if (isr->registered) return STATUS_SUCCESS;
  if (!g_entriesSet) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c;
  RtlZeroMemory(&c, sizeof(c));
  c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
  c.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
  c.Header.Size = NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1;
  c.InterruptHandler = g_entries.isr;
  c.InterruptDpcHandler = g_entries.dpc;
  c.DisableInterruptHandler = g_entries.disable;
  c.EnableInterruptHandler = g_entries.enable;
  c.MsiSupported = TRUE;
  c.MsiSyncWithAllMessages = FALSE;
  c.MessageInterruptHandler = g_entries.messageIsr;
  c.MessageInterruptDpcHandler = g_entries.messageDpc;
  c.DisableMessageInterruptHandler = g_entries.messageDisable;
  c.EnableMessageInterruptHandler = g_entries.messageEnable;
  if (NdisMRegisterInterruptEx(adapter, isr->adapterContext, &c, &isr->interruptHandle) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  isr->interruptType = c.InterruptType;
  if (c.InterruptType == NDIS_CONNECT_MESSAGE_BASED) {
    isr->messageBased = 1;
    isr->messageInfo = c.MessageInfoTable;
    isr->latched = 0;
    isr->isrRoutine = isrRoutineMsi;
    isr->dpcRoutine = isrHandlerRoutineMsi;
  } else {
    isr->messageBased = 0;
    isr->isrRoutine = isrRoutineInta;
    isr->dpcRoutine = isrHandlerRoutineInta;
    UCHAR command = 0;
    if (NdisMGetBusData(adapter, PCI_WHICHSPACE_CONFIG, 5, &command, 1) == 1 && (command & 0x04)) {
      command &= ~0x04;
      if (NdisMSetBusData(adapter, PCI_WHICHSPACE_CONFIG, 5, &command, 1) != 1) BREADCRUMB();
    }
  }
  if (ReadULongNoFence(isr->hardwareFlags) & kHwFlagNewest) {
    isr->isrRoutine = isrRoutineIct;
    isr->dpcRoutine = isrHandlerRoutineInta;
  }
  isr->registered = 1;
  isr->maskWritesAllowed = 1;
  return STATUS_SUCCESS;
}

void isrDeregister(IsrObject* isr) {
  if (!isr || !isr->registered) return;
  NdisMDeregisterInterruptEx(isr->interruptHandle);
  isr->interruptHandle = nullptr;
  isr->registered = 0;
}

void isrResetIct(IsrObject* isr) {
  if (!isr || !isr->ictTable || !(ReadULongNoFence(isr->hardwareFlags) & kHwFlagNewest)) return;
  RtlZeroMemory(const_cast<ULONG*>(isr->ictTable), 4096);
  isr->ictReadIndex = 0;
  ULONGLONG pa = isr->ictMemory.aligned.physicalAddress;
  if (pa >= (1ull << 36)) BREADCRUMB();
  nalWriteRegDirect(isr->nal, hwreg::kIctAddress, static_cast<ULONG>(pa >> 12) | 0x88000000u);
}

void isrEnable(IsrObject* isr, ULONG causes) {
  if (!isr->registered) return;
  // The mask is read inside the synchronised step: a DPC re-enables causes under it.
  SyncArgs a{isr, causes};
  prvIsrSync(isr, isrSyncEnable, &a);
  if (a.mask & kCauseMe) nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 7);
}

void isrDisable(IsrObject* isr, ULONG causes) {
  if (!isr->registered) return;
  // The mask is read inside a synchronised step: a DPC re-enables causes under it.
  SyncArgs a{isr, causes};
  prvIsrSync(isr, isrSyncReadMask, &a);
  if (a.mask & kCauseMe) nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 0);
  prvIsrSync(isr, isrSyncDisable, &a);
  nalWriteRegDirect(isr->nal, hwreg::kIntCause, causes);
  if (causes & kCauseLoadDone) nalWriteRegDirect(isr->nal, hwreg::kIntCause2, kAck2LoadDone);
  if (causes & isr->rxCause) nalWriteRegDirect(isr->nal, hwreg::kIntCause2, kAck2Rx);
}

NTSTATUS isrWaitInta(IsrObject* isr, ULONG, ULONG timeoutUs) {
  ULONG reads = timeoutUs / 10 + 2;
  for (ULONG i = 0; i < reads; i++) {
    if (nalReadRegDirect(isr->nal, hwreg::kIntCause) & 0x80000000u) {
      nalWriteRegDirect(isr->nal, hwreg::kIntCause, 0x80000000u);
      if (isr->rxCause == 0x80000000u) nalWriteRegDirect(isr->nal, hwreg::kIntCause2, kAck2Rx);
      return STATUS_SUCCESS;
    }
    if (i + 1 < reads) KeStallExecutionProcessor(10);
  }
  return NDIS_STATUS_DEVICE_FAILED;
}

NTSTATUS isrEnableAtomicHandler(IsrObject* isr, ULONG causes) {
  for (ULONG i = 0; i < 1000; i++) {
    KeAcquireSpinLock(&isr->lock, &isr->lockIrql);
    if (isr->inService == 0) {
      isr->inService = causes;
      KeReleaseSpinLock(&isr->lock, isr->lockIrql);
      return STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&isr->lock, isr->lockIrql);
    KeStallExecutionProcessor(10);
  }
  BREADCRUMB();
  BREADCRUMB();
  BREADCRUMB();
  return STATUS_SUCCESS;
}

NTSTATUS isrDisableAtomicHandler(IsrObject* isr) {
  KeAcquireSpinLock(&isr->lock, &isr->lockIrql);
  isr->inService = 0;
  KeReleaseSpinLock(&isr->lock, isr->lockIrql);
  return STATUS_SUCCESS;
}

// NDIS calls both entries at the interrupt's IRQL with the interrupt lock held: no spin
// lock and no wait here. That lock already keeps out the ISR and every synchronised
// step, the only writers of the mask register, and none of them writes it while mask
// writes are forbidden, so a DPC's in-service causes stay its own: the DPC goes on and
// its re-enables reach the register with the enable entry.
void isrDisableInterrupts(Alon* alon) {
  if (!alon || !alon->isrObject) return;
  IsrObject* isr = alon->isrObject;
  if (!ReadULongNoFence(&isr->enabled) || !isr->registered) return;
  nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask & ~isr->allCauses);
  nalWriteRegDirect(isr->nal, hwreg::kIntCause, isr->allCauses);
  nalWriteRegDirect(isr->nal, hwreg::kIntCause2, 0x40010041u);
  if (isr->enableMask & kCauseMe) nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 0);
  isr->maskWritesAllowed = 0;
}

void isrEnableInterrupts(Alon* alon) {
  if (!alon || !alon->isrObject) return;
  IsrObject* isr = alon->isrObject;
  if (!isr->registered || !ReadULongNoFence(&isr->enabled)) return;
  nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask);
  if (isr->enableMask & kCauseMe) nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 7);
  isr->maskWritesAllowed = 1;
}

// ---- ISRs (device IRQL: the mask, the latched causes, the ICT index, 0x008/0x00C) -----

namespace {
// Recognised interrupts are counted for alonGetInterruptLoad; the flags pointer is the
// first field of the AlonMib. Interlocked: the ISRs of several processors count at once.
void prvIsrCount(IsrObject* isr) {
  static_assert(sizeof(AlonMib::interruptCount) == sizeof(LONG));
  auto* mib = reinterpret_cast<AlonMib*>(isr->hardwareFlags);
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&mib->interruptCount));
}
}  // namespace

void isrRoutineIct(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc) {
  *recognised = FALSE;
  *queueDpc = FALSE;
  // While NDIS has the interrupt disabled the mask register is not ours to write: the
  // entries stay in the table for the walk after the enable entry.
  if (!isr->maskWritesAllowed) return;
  // The device writes the table while the ISR walks it: entries are shared words.
  if (!isr->ictTable || ReadULongAcquire(&isr->ictTable[isr->ictReadIndex]) == 0) return;
  // At most one lap of the table: a device that keeps refilling it (or never stops
  // writing) cannot hold the ISR; what is left raises the next interrupt's walk.
  ULONG acc = 0;
  ULONG taken = 0;
  for (;;) {
    const ULONG entry = ReadULongAcquire(&isr->ictTable[isr->ictReadIndex]);
    if (entry == 0) break;
    if (taken == kIctEntries) {
      BREADCRUMB();
      break;
    }
    acc |= entry;
    WriteULongNoFence(&isr->ictTable[isr->ictReadIndex], 0);
    isr->ictReadIndex = (isr->ictReadIndex + 1) % kIctEntries;
    taken++;
  }
  ULONG causes = ((acc & 0xFF) | ((acc & 0xFF00) << 16)) & isr->enableMask;
  isr->latched |= causes;
  isr->enableMask &= ~causes;
  nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask);
  *recognised = TRUE;
  *queueDpc = TRUE;
  prvIsrCount(isr);
}

void isrRoutineInta(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc) {
  *recognised = FALSE;
  *queueDpc = FALSE;
  if (!ReadULongNoFence(&isr->enabled)) return;
  // Disabled by NDIS (another device's interrupt on a shared line): leave the mask closed;
  // the causes stay pending in the device until the enable entry.
  if (!isr->maskWritesAllowed) return;
  nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask & ~isr->rxCause);
  ULONG causes = nalReadRegDirect(isr->nal, hwreg::kIntCause) & isr->enableMask & kHandledCauses;
  if (!causes) {
    if (isr->enableMask & isr->rxCause) nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask);
    return;
  }
  *recognised = TRUE;
  *queueDpc = TRUE;
  prvIsrCount(isr);
  isr->latched |= causes;
  isr->enableMask &= ~causes;
  if (causes != isr->rxCause) nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask);
}

void isrRoutineMsi(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc) {
  *recognised = FALSE;
  *queueDpc = FALSE;
  if (!ReadULongNoFence(&isr->enabled)) return;
  nalWriteRegDirect(isr->nal, hwreg::kIntMask, isr->enableMask & ~isr->allCauses);
  *recognised = TRUE;
  *queueDpc = TRUE;
  prvIsrCount(isr);
}

// ---- DPCs ------------------------------------------------------------------------------

NTSTATUS isrHandlerRoutineInta(IsrObject* isr, Alon* alon) {
  if (!ReadULongNoFence(&isr->enabled)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SyncArgs take{isr, 0};
  KeAcquireSpinLock(&isr->lock, &isr->lockIrql);
  prvIsrSync(isr, isrSyncTakePending, &take);
  const ULONG latched = take.causes;
  const BOOLEAN receiveOnly = latched == 0x80000000u;
  const ULONG fresh = latched & ~isr->inService;
  isr->inService |= latched;
  if (!((ReadULongNoFence(isr->hardwareFlags) & kHwFlagNewest) && isr->messageBased))
    nalWriteRegDirect(isr->nal, hwreg::kIntCause, fresh);
  KeReleaseSpinLock(&isr->lock, isr->lockIrql);

  if (fresh & kCauseHwError) {
    prvIsrNicEvent(alon, NIC_EV_HW_ERROR);
    prvIsrHandled(isr, kCauseHwError);
  }
  if (fresh & kCauseFwError) {
    prvIsrNicEvent(alon, NIC_EV_FW_ERROR);
    prvIsrDone(isr, kCauseFwError);
  }
  if (fresh & isr->rxCause) {
    prvIsrReceive(isr, alon, receiveOnly);
    prvIsrDone(isr, isr->rxCause);
  }
  if (fresh & kCauseLoadDone) {
    prvIsrLoadDone(isr, alon);
    prvIsrDone(isr, kCauseLoadDone);
  }
  if (fresh & kCauseWake) {
    prvIsrWake(alon);
    prvIsrDone(isr, kCauseWake);
  }
  if (fresh & kCauseMe) {
    nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 0);
    prvIsrDone(isr, kCauseMe);
    if (alon->upcalls.meInterrupt) alon->upcalls.meInterrupt(alon->upcalls.context);
    nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 7);
  }
  return STATUS_SUCCESS;
}

NTSTATUS isrHandlerRoutineMsi(IsrObject* isr, Alon* alon) {
  if (!ReadULongNoFence(&isr->enabled)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  KeAcquireSpinLock(&isr->lock, &isr->lockIrql);
  const ULONG causes = nalReadRegDirect(isr->nal, hwreg::kIntCause) & isr->enableMask;
  const BOOLEAN receiveOnly = causes == 0x80000000u;
  const ULONG fresh = causes & ~isr->inService;
  isr->inService |= fresh;
  if (!(ReadULongNoFence(isr->hardwareFlags) & kHwFlagNewest)) nalWriteRegDirect(isr->nal, hwreg::kIntCause, fresh);
  KeReleaseSpinLock(&isr->lock, isr->lockIrql);

  ULONG dropFromMask = 0;
  if (fresh & kCauseHwError) {
    prvIsrNicEvent(alon, NIC_EV_HW_ERROR);
    dropFromMask |= kCauseHwError;
    prvIsrHandled(isr, kCauseHwError);
  }
  if (fresh & kCauseFwError) {
    prvIsrNicEvent(alon, NIC_EV_FW_ERROR);
    prvIsrHandled(isr, kCauseFwError);
  }
  if (fresh & isr->rxCause) {
    prvIsrReceive(isr, alon, receiveOnly);
    prvIsrHandled(isr, isr->rxCause);
  }
  if (fresh & kCauseLoadDone) {
    prvIsrLoadDone(isr, alon);
    prvIsrHandled(isr, kCauseLoadDone);
  }
  if (fresh & kCauseWake) {
    prvIsrWake(alon);
    prvIsrHandled(isr, kCauseWake);
  }
  if (fresh & kCauseMe) {
    nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 0);
    prvIsrHandled(isr, kCauseMe);
  }
  prvIsrHandled(isr, fresh & 0xC0);
  SyncArgs restore{isr, dropFromMask};
  prvIsrSync(isr, prvIsrSyncMsiRestore, &restore);
  if (fresh & kCauseMe) {
    if (alon->upcalls.meInterrupt) alon->upcalls.meInterrupt(alon->upcalls.context);
    nalWriteRegDirect(isr->nal, hwreg::kMeIntCtl, 7);
  }
  return STATUS_SUCCESS;
}
