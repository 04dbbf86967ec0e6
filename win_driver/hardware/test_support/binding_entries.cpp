/*
 * Connects NDIS-style interrupt callbacks to the hardware layer's ISR object of the adapter that a
 * context stands for. The resolver is one process-wide pointer, stored before the entry table is
 * registered, so a callback arriving through the table finds it set. Message forms drop the
 * message number and run the line forms.
 */
#include "win_driver/hardware/test_support/binding_entries.h"

#include <atomic>

#include "win_driver/hardware/isr.h"

namespace hwtest {
namespace {

std::atomic<AlonOfContext> g_alonOf{nullptr};

Alon* AlonOf(NDIS_HANDLE context) {
  AlonOfContext alonOf = g_alonOf.load(std::memory_order_acquire);
  return context && alonOf ? alonOf(context) : nullptr;
}

// Declines the interrupt, with `*targets` at 0, while the context has no Alon; otherwise the ISR
// routine decides both the result and `*queueDpc`.
BOOLEAN EntryIsr(NDIS_HANDLE context, BOOLEAN* queueDpc, ULONG* targets) {
  if (!queueDpc || !targets) return FALSE;
  *targets = 0;
  Alon* alon = AlonOf(context);
  if (!alon) return FALSE;
  BOOLEAN recognised = FALSE;
  alon->isrObject->isrRoutine(alon->isrObject, &recognised, queueDpc);
  return recognised;
}
BOOLEAN EntryMessageIsr(NDIS_HANDLE context, ULONG, BOOLEAN* queueDpc, ULONG* targets) {
  return EntryIsr(context, queueDpc, targets);
}
void EntryDpc(NDIS_HANDLE context, PVOID, PVOID, PVOID) {
  if (Alon* alon = AlonOf(context)) alon->isrObject->dpcRoutine(alon->isrObject, alon);
}
void EntryMessageDpc(NDIS_HANDLE context, ULONG, PVOID, PVOID, PVOID) { EntryDpc(context, nullptr, nullptr, nullptr); }
void EntryDisable(NDIS_HANDLE context) { isrDisableInterrupts(AlonOf(context)); }
void EntryEnable(NDIS_HANDLE context) { isrEnableInterrupts(AlonOf(context)); }
void EntryMessageDisable(NDIS_HANDLE context, ULONG) { EntryDisable(context); }
void EntryMessageEnable(NDIS_HANDLE context, ULONG) { EntryEnable(context); }

}  // namespace

void InstallBindingEntries(AlonOfContext alonOf) {
  g_alonOf.store(alonOf, std::memory_order_release);
  // Static because only its address is handed over, and interrupts use the table after this
  // function has returned.
  static const IsrBindingEntries entries = {EntryIsr,        EntryDpc,        EntryDisable,        EntryEnable,
                                            EntryMessageIsr, EntryMessageDpc, EntryMessageDisable, EntryMessageEnable};
  isrSetBindingEntries(&entries);
}

}  // namespace hwtest
