// Interrupts: registration (line or message), the enable mask, the three ISRs (line,
// message, interrupt cause table) and the two DPCs with their fixed order of causes.
#pragma once

#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/os_shared_memory.h"

struct IsrObject;
using IsrRoutine = void (*)(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc);
using IsrDpcRoutine = NTSTATUS (*)(IsrObject* isr, Alon* alon);

struct IsrObject {
  ULONG registered;
  ULONG enabled;
  ULONG maskWritesAllowed;
  ULONG messageBased;
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  ULONG inService;
  ULONG enableMask;
  ULONG allCauses;
  ULONG rxCause;
  ULONG latched;
  NalObject* nal;
  PVOID adapterContext;
  NDIS_HANDLE interruptHandle;
  IsrRoutine isrRoutine;
  IsrDpcRoutine dpcRoutine;
  ULONG interruptType;
  PIO_INTERRUPT_MESSAGE_INFO messageInfo;
  SharedMemoryBlock ictMemory;  // 8,192 bytes; the table is the 4,096 at the aligned address
  volatile ULONG* ictTable;
  ULONG ictReadIndex;
  ULONG* hardwareFlags;
};

constexpr ULONG kIctEntries = 1024;
constexpr ULONG kHandledCauses = 0xEA00000A;
constexpr ULONG kCauseHwError = 1u << 29;
constexpr ULONG kCauseFwError = 1u << 25;
constexpr ULONG kCauseLoadDone = 1u << 27;
constexpr ULONG kCauseWake = 1u << 1;
constexpr ULONG kCauseMe = 1u << 30;

// The NDIS binding's interrupt entry points, given to NdisMRegisterInterruptEx. The
// binding sets them once at driver load (each forwards to the routines chosen here).
struct IsrBindingEntries {
  MINIPORT_ISR_HANDLER isr;
  MINIPORT_INTERRUPT_DPC_HANDLER dpc;
  MINIPORT_DISABLE_INTERRUPT_HANDLER disable;
  MINIPORT_ENABLE_INTERRUPT_HANDLER enable;
  MINIPORT_MESSAGE_INTERRUPT_HANDLER messageIsr;
  MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER messageDpc;
  MINIPORT_DISABLE_MESSAGE_INTERRUPT_HANDLER messageDisable;
  MINIPORT_ENABLE_MESSAGE_INTERRUPT_HANDLER messageEnable;
};
void isrSetBindingEntries(const IsrBindingEntries* entries);

NTSTATUS isrAlloc(IsrObject** out, NDIS_HANDLE adapter, ULONG* hardwareFlags);
void isrFree(IsrObject* isr, NDIS_HANDLE adapter);
NTSTATUS isrRegister(IsrObject* isr, NDIS_HANDLE adapter);
void isrDeregister(IsrObject* isr);
void isrResetIct(IsrObject* isr);
void isrEnable(IsrObject* isr, ULONG causes);
void isrDisable(IsrObject* isr, ULONG causes);
NTSTATUS isrWaitInta(IsrObject* isr, ULONG causes, ULONG timeoutUs);
NTSTATUS isrEnableAtomicHandler(IsrObject* isr, ULONG causes);
NTSTATUS isrDisableAtomicHandler(IsrObject* isr);
// Bodies of the binding's disable-interrupt and enable-interrupt entries.
void isrDisableInterrupts(Alon* alon);
void isrEnableInterrupts(Alon* alon);
NTSTATUS isrHandlerRoutineInta(IsrObject* isr, Alon* alon);
NTSTATUS isrHandlerRoutineMsi(IsrObject* isr, Alon* alon);
// The ISR of the interrupt cause table: takes and zeroes the table's non-zero entries from
// the read index on, at most one lap of the table (a device that keeps refilling it
// leaves a breadcrumb and the rest for the next interrupt), latches their causes and
// masks them. Device IRQL, called by the binding's ISR entry; reads host memory only.
void isrRoutineIct(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc);
void isrRoutineInta(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc);
void isrRoutineMsi(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc);
