// The hardware layer's operations on its transmit and command queues.
#include "win_driver/hardware/isr.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/txq_queue.h"

namespace {

// A polled command gets at most 7 waits of 5000 us, so about 35 ms of waiting in all. A polled
// fragment is limited by elapsed time (20 ms) instead of by a number of waits.
constexpr ULONG kPolledCommandWaits = 7;
constexpr ULONG kPolledCommandWaitUs = 5000;
constexpr ULONG kPolledFragmentWaitUs = 5000000;
constexpr LONGLONG kPolledFragmentLimitMs = 20;

// The object pointer is tested before its enabled field is read. The answer is a snapshot taken
// without a lock, so the state can change before the send that follows. Only the send functions
// ask; flush, forget, status and configuration also work while the NIC is not active.
bool NicAccepts(Alon* alon) {
  return alon->nicStateHandler == nicStateActive && alon->isrObject && ReadULongNoFence(&alon->isrObject->enabled) &&
         !nalDeviceRemoved(alon->nalObject);
}

bool Polled(Alon* alon) { return (alonMibFlags(&alon->mib) & kHwFlagPolled) != 0; }

// The queue `queue` of the manager, or null (without the manager's breadcrumb: the
// caller leaves its own) when there is no such queue.
TxQueue* QueueOf(Alon* alon, ULONG queue) {
  return queue < tfdQueueMgrQueueCount(alon->txQueueManager) ? tfdQueueMgrGetQueue(alon->txQueueManager, queue)
                                                             : nullptr;
}

}  // namespace

// What success means depends on the mode: polled, a reply with this command id was found;
// otherwise the command was only queued and its outcome comes through the callback.
NTSTATUS alonSendCommand(Alon* alon, HostCommand* command, PVOID context, TxCompletionCallback callback) {
  if (!alon || !command) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!NicAccepts(alon)) {
    BREADCRUMB();
    return NDIS_STATUS_ADAPTER_NOT_READY;
  }
  const ULONG queue = tfdCommandQueueIndex(alonMibFlags(&alon->mib));
  if (queue >= tfdQueueMgrQueueCount(alon->txQueueManager)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool polled = Polled(alon);
  // The caller's flowContext survives only in polled mode.
  if (!polled) command->flowContext = nullptr;
  NTSTATUS s = tfdQueueSendCommand(tfdQueueMgrGetQueue(alon->txQueueManager, queue), command, context, callback);
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    // Invalid data is the one send failure passed on as it is; every other becomes
    // STATUS_UNSUCCESSFUL.
    return s == NDIS_STATUS_INVALID_DATA ? s : STATUS_UNSUCCESSFUL;
  }
  if (!polled) return STATUS_SUCCESS;
  UCHAR found = 0;
  for (ULONG i = 0; i < kPolledCommandWaits && !found; i++) {
    // Each round costs one wait, whether it fails or wakes for other traffic, so seven unrelated
    // wakeups end the polling well before 35 ms.
    if (isrWaitInta(alon->isrObject, 0, kPolledCommandWaitUs) == STATUS_SUCCESS)
      rfdQueueProcessFragments(alon->rxQueue, alon, command->commandId, TRUE, &found);
  }
  // The command is not taken back on timeout: its record stays in the queue and the callback may
  // still run, so the context must outlive this return or be dropped with alonForgetCommands.
  if (!found) {
    BREADCRUMB();
    return WDRV_STATUS_HW_TIMEOUT;
  }
  return STATUS_SUCCESS;
}

// Never waits for the reply, even in polled mode, and leaves flowContext as given. All send
// failures, invalid data included, return STATUS_UNSUCCESSFUL.
NTSTATUS alonExSendCommand(Alon* alon, USHORT queue, HostCommand* command, PVOID context,
                           TxCompletionCallback callback) {
  if (!alon || !command) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!NicAccepts(alon)) {
    BREADCRUMB();
    return NDIS_STATUS_ADAPTER_NOT_READY;
  }
  TxQueue* q = QueueOf(alon, queue);
  if (!q || tfdQueueSendCommand(q, command, context, callback) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// In polled mode success does not mean the fragment was sent: after the time limit the queue is
// flushed and the status is still success. The callback's reply tells the two apart.
NTSTATUS alonSendFragment(Alon* alon, USHORT queue, MmacFragDesc* fragment, PVOID context,
                          TxCompletionCallback callback) {
  if (!alon || !fragment) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!NicAccepts(alon)) {
    BREADCRUMB();
    return NDIS_STATUS_ADAPTER_NOT_READY;
  }
  TxQueue* q = QueueOf(alon, queue);
  if (!q) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool polled = Polled(alon);
  if (!polled) fragment->flow = nullptr;
  NTSTATUS s = tfdQueueSendFragment(q, fragment, context, callback);
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    return s == NDIS_STATUS_INVALID_DATA ? s : STATUS_UNSUCCESSFUL;
  }
  if (!polled) return STATUS_SUCCESS;
  // Each wait is cut to what is left of the limit: no wait at dispatch level outlasts it.
  // Timed by the performance counter: system time moves only once per clock tick.
  LARGE_INTEGER frequency;
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  // In counter ticks: at 10,000,000 ticks per second this is 10,000 * 20 = 200,000.
  const LONGLONG limit = frequency.QuadPart / 1000 * kPolledFragmentLimitMs;
  for (;;) {
    const LONGLONG elapsed = KeQueryPerformanceCounter(nullptr).QuadPart - start;
    if (elapsed > limit) {
      // Completes every entry outstanding in the queue as refused, not just this fragment, and
      // runs their callbacks before returning.
      tfdQueueFlush(q);
      break;
    }
    // The added 1 keeps the wait above zero when elapsed equals limit. At 10,000,000 ticks per
    // second with 50,000 elapsed, 150,000 remain, giving 15,001 us.
    const LONGLONG leftUs = (limit - elapsed) * 1000000 / frequency.QuadPart + 1;
    const ULONG waitUs = leftUs < kPolledFragmentWaitUs ? static_cast<ULONG>(leftUs) : kPolledFragmentWaitUs;
    if (isrWaitInta(alon->isrObject, 0, waitUs) != STATUS_SUCCESS) continue;
    UCHAR found = 0;
    rfdQueueProcessFragments(alon->rxQueue, alon, kTxCommandIdFragment, TRUE, &found);
    if (found) break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS alonQueueFlush(Alon* alon, USHORT queue) {
  if (!alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TxQueue* q = QueueOf(alon, queue);
  if (!q || tfdQueueFlush(q) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Detaches the callback but leaves the ring entry in place until it is completed or reclaimed. A
// record already marked as taken for delivery is skipped, so its callback can still run. Success
// is returned even when nothing matched.
NTSTATUS alonQueueForgetFragment(Alon* alon, USHORT queue, const MmacFragDesc* fragment) {
  TxQueue* q = alon ? QueueOf(alon, queue) : nullptr;
  if (!q || !fragment) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  tfdQueueForgetRecords(q, fragment);
  return STATUS_SUCCESS;
}

// Searches the command queue only; commands put on another queue by alonExSendCommand keep their
// callbacks.
NTSTATUS alonForgetCommands(Alon* alon, const void* context) {
  TxQueue* q = alon ? QueueOf(alon, tfdCommandQueueIndex(alonMibFlags(&alon->mib))) : nullptr;
  if (!q) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  tfdQueueForgetContext(q, context);
  return STATUS_SUCCESS;
}

// Needs room for two bytes: free entries below the high mark, then used ones. With a high mark of
// 50 and 12 in use they are 38 and 12; a queue without a ring gives 0 and 0.
NTSTATUS alonQueueStatus(Alon* alon, USHORT queue, UCHAR* freeAndUsed) {
  if (!alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TxQueue* q = QueueOf(alon, queue);
  if (!q || !freeAndUsed || tfdQueueStatus(q, &freeAndUsed[0], &freeAndUsed[1]) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS alonQueueConfig(Alon* alon, USHORT queue, const TxQueueConfig* config) {
  if (!alon || !config) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The queue number goes on without a range check here, and the manager's status is returned
  // unchanged.
  return tfdQueueMgrConfig(alon->txQueueManager, queue, config);
}
