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
// Once at driver load, before any adapter registers its interrupt; PASSIVE_LEVEL. None
// forgets them.
void isrSetBindingEntries(const IsrBindingEntries* entries);

// Allocates the interrupt object and, on ICT chips, its cause table. PASSIVE_LEVEL.
// 0; 0xC000009A or 0xC0000001 when an allocation fails.
NTSTATUS isrAlloc(IsrObject** out, NDIS_HANDLE adapter, ULONG* hardwareFlags);
// Frees the cause table and the object (none: nothing). PASSIVE_LEVEL.
void isrFree(IsrObject* isr, NDIS_HANDLE adapter);
// Registers the binding's entries with NDIS and picks the ISR and DPC by the interrupt
// type granted (line, message, or the ICT table). PASSIVE_LEVEL. 0 (also when already
// registered); 0xC000009A without binding entries or when NDIS refuses.
NTSTATUS isrRegister(IsrObject* isr, NDIS_HANDLE adapter);
// Deregisters the interrupt (not registered: nothing). PASSIVE_LEVEL.
void isrDeregister(IsrObject* isr);
// Zeroes the cause table and hands its address to the device (ICT chips only). Up to
// DISPATCH_LEVEL; no lock.
void isrResetIct(IsrObject* isr);
// Add (isrEnable) or remove (isrDisable) causes of the enable mask; the mask is written
// synchronised with the ISR (NdisMSynchronizeWithInterruptEx), and a disable also
// acknowledges the causes. Up to DISPATCH_LEVEL; nothing while not registered.
void isrEnable(IsrObject* isr, ULONG causes);
void isrDisable(IsrObject* isr, ULONG causes);
// Busy-waits, every 10 us, for cause bit 31 and acknowledges it (polled bring-up). Up to
// DISPATCH_LEVEL. 0, or 0xC0010008 after the time-out.
NTSTATUS isrWaitInta(IsrObject* isr, ULONG causes, ULONG timeoutUs);
// Claims the in-service set for `causes`, so that no DPC handles a cause meanwhile;
// isrDisableAtomicHandler gives it back. Take the object's spin lock, so at most
// DISPATCH_LEVEL; the claim waits up to 10 ms for a running DPC (then claims anyway,
// with breadcrumbs). Both return 0.
NTSTATUS isrEnableAtomicHandler(IsrObject* isr, ULONG causes);
NTSTATUS isrDisableAtomicHandler(IsrObject* isr);
// Bodies of the binding's disable-interrupt and enable-interrupt entries.
// NDIS calls them at the interrupt's device IRQL with the interrupt lock held, so they
// may take no spin lock and make no long stall.
void isrDisableInterrupts(Alon* alon);
void isrEnableInterrupts(Alon* alon);
// The DPCs (line and ICT, message): handle the latched causes in their fixed order,
// raising NIC events under the NIC-state lock and running receive passes and upcalls;
// the object's lock is held only while the in-service set changes. DISPATCH_LEVEL. 0, or
// 0xC0000001 while interrupts are not enabled.
NTSTATUS isrHandlerRoutineInta(IsrObject* isr, Alon* alon);
NTSTATUS isrHandlerRoutineMsi(IsrObject* isr, Alon* alon);
// The ISR of the interrupt cause table: takes and zeroes the table's non-zero entries from
// the read index on, at most one lap of the table (a device that keeps refilling it
// leaves a breadcrumb and the rest for the next interrupt), latches their causes and
// masks them. Device IRQL, called by the binding's ISR entry; reads host memory only.
void isrRoutineIct(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc);
// The line and message ISRs: latch and mask the causes, say whether the interrupt was the
// adapter's and whether the DPC is to run. Device IRQL; they touch only the enable mask,
// the latched causes and registers 0x008/0x00C.
void isrRoutineInta(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc);
void isrRoutineMsi(IsrObject* isr, BOOLEAN* recognised, BOOLEAN* queueDpc);
