// Interrupt thunks: NDIS calls them with the adapter context; the hardware layer's
// interrupt object carries the routines.
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/miniport/ndis60/mp_internal.h"

namespace {

// Null for a null context as well as for an adapter that has no hardware object yet.
Alon* alonOf(NDIS_HANDLE context) {
  auto* adapter = static_cast<MiniportAdapterContext*>(context);
  return adapter ? adapter->alon : nullptr;
}

// FALSE tells NDIS that the interrupt is not this adapter's. The object chain is tested link by
// link because each link may be null; on those early returns queueDpc is left unwritten.
BOOLEAN MiniportInterrupt(NDIS_HANDLE context, BOOLEAN* queueDpc, ULONG* targets) {
  if (!context || !queueDpc || !targets) return FALSE;
  Alon* alon = alonOf(context);
  *targets = 0;
  if (!alon || !alon->isrObject || !alon->isrObject->isrRoutine) return FALSE;
  BOOLEAN recognised = FALSE;
  // The routine reports through both pointers: whether the interrupt was recognised and whether
  // NDIS should queue the DPC.
  alon->isrObject->isrRoutine(alon->isrObject, &recognised, queueDpc);
  return recognised;
}
// The message number is dropped, so all messages run the same routine as a line interrupt.
BOOLEAN MiniportMessageInterrupt(NDIS_HANDLE context, ULONG, BOOLEAN* queueDpc, ULONG* targets) {
  return MiniportInterrupt(context, queueDpc, targets);
}
void MiniportInterruptDpc(NDIS_HANDLE context, PVOID, PVOID, PVOID) {
  Alon* alon = alonOf(context);
  if (alon && alon->isrObject && alon->isrObject->dpcRoutine) alon->isrObject->dpcRoutine(alon->isrObject, alon);
}
void MiniportMessageInterruptDpc(NDIS_HANDLE context, ULONG, PVOID, PVOID, PVOID) {
  MiniportInterruptDpc(context, nullptr, nullptr, nullptr);
}
void MiniportDisableInterruptEx(NDIS_HANDLE context) { isrDisableInterrupts(alonOf(context)); }
void MiniportEnableInterruptEx(NDIS_HANDLE context) { isrEnableInterrupts(alonOf(context)); }
void MiniportDisableMessageInterrupt(NDIS_HANDLE context, ULONG) { MiniportDisableInterruptEx(context); }
void MiniportEnableMessageInterrupt(NDIS_HANDLE context, ULONG) { MiniportEnableInterruptEx(context); }

}  // namespace

void mpInstallInterruptEntries() {
  // Static, so the pointer passed on stays valid after the return. The entries are positional and
  // must keep the order of the fields in IsrBindingEntries.
  static const IsrBindingEntries entries = {
      MiniportInterrupt,        MiniportInterruptDpc,        MiniportDisableInterruptEx,
      MiniportEnableInterruptEx, MiniportMessageInterrupt,   MiniportMessageInterruptDpc,
      MiniportDisableMessageInterrupt, MiniportEnableMessageInterrupt};
  isrSetBindingEntries(&entries);
}
