// The Calvex transmit-power operations as the calibration service calls them: each works
// on the slot's record under the record's lock, and the commands and the success report it
// makes go out once the lock is released.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/mmac.h"

namespace {

// One operation on the record: takes its lock (the channel-table and variable-length
// lockers come after it), and on release sends what the operation left, lock released.
class CvxOpScope {
 public:
  // `areas` (CVX_EE_*): the EEPROM areas the operation may read, read before the lock into
  // a copy in the flow's arena (which the flow's end reclaims), or from the pool when the
  // operation has no flow.
  explicit CvxOpScope(CalibSlot* slot, UCHAR areas = 0, FlowContext* flow = nullptr) : slot_(slot), d_(cvxData(slot)) {
    // A slot without a record makes the scope inert: no lock is taken, and Finish returns success
    // without sending.
    if (!d_) return;
    // The allocation and the reads come first because KeAcquireSpinLock raises the IRQL to
    // DISPATCH_LEVEL, where the operation may no longer block on the EEPROM.
    if (areas && slot->service) {
      if (flow) {
        copy_ = static_cast<CvxEepromCopy*>(cfAllocate(flow, sizeof(CvxEepromCopy)));
      } else {
        copy_ = static_cast<CvxEepromCopy*>(OsAllocateMemory(sizeof(CvxEepromCopy)));
        pooled_ = copy_ != nullptr;
      }
      // When the allocation fails the operation still runs, with the record's eeprom pointer null.
      if (copy_) ReadAreas(areas);
    }
    // A spin lock is not recursive, so an operation's body must not open a second scope on the
    // same record.
    KeAcquireSpinLock(&d_->lock, &d_->lockIrql);
    d_->eeprom = copy_;
    // From here until Finish, cvxSendOrDefer and cvxIndicateSuccessOrDefer queue into the record
    // instead of calling out. Both queues start empty for each operation.
    d_->deferring = 1;
    d_->deferredCount = 0;
    d_->successPending = 0;
  }
  // Covers the operations that never call Finish themselves. After an explicit call it does
  // nothing, since d_ is already null.
  ~CvxOpScope() { Finish(); }
  // Releases the lock and sends; the OR of the sends' statuses.
  NDIS_STATUS Finish() {
    if (!d_) return NDIS_STATUS_SUCCESS;
    CvxTxPowerData* d = d_;
    d_ = nullptr;
    d->deferring = 0;
    // The queue is read out while the lock is still held, because the next operation resets it as
    // soon as it gets the lock.
    const ULONG count = d->deferredCount;
    const UCHAR success = d->successPending, successCount = d->successCount;
    // Each command's copy goes to its flow's arena before the lock is released.
    struct Send {
      UCHAR id;
      USHORT length;
      FlowContext* flow;
      void* payload;
    } sends[4] = {};
    for (ULONG n = 0; n < count; n++) {
      sends[n] = {d->deferred[n].commandId, d->deferred[n].length, d->deferred[n].flow, nullptr};
      // The payload stays null when the command has no flow or the arena allocation fails, and the
      // send loop then reports a failure for that entry instead of sending it.
      sends[n].payload = sends[n].flow ? cfAllocate(sends[n].flow, sends[n].length) : nullptr;
      if (sends[n].payload) RtlCopyMemory(sends[n].payload, d->deferred[n].payload, sends[n].length);
    }
    d->deferredCount = 0;
    d->successPending = 0;
    d->eeprom = nullptr;
    // The saved IRQL lives in the record, so it is read before the release: the next holder
    // overwrites it.
    const KIRQL irql = d->lockIrql;
    KeReleaseSpinLock(&d->lock, irql);
    // The record's pointer to the copy was cleared under the lock, so no later operation can reach
    // the freed memory. An arena copy is left to its flow.
    if (pooled_) OsFreeMemory(copy_);
    copy_ = nullptr;
    pooled_ = false;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    for (ULONG n = 0; n < count; n++) {
      if (!sends[n].payload) {
        BREADCRUMB();
        // A failed entry does not stop the ones after it. The statuses are ORed, so the result is
        // good for a test against success but need not be one particular error code.
        status |= STATUS_UNSUCCESSFUL;
        continue;
      }
      HostCommand command = {};
      command.commandId = sends[n].id;
      command.length = sends[n].length;
      command.payload = sends[n].payload;
      command.flowContext = sends[n].flow;
      status |= mmacCalibSendCommand(slot_, &command, nullptr, nullptr);
    }
    // The report follows the commands, so its receiver is called without the lock and after the
    // sends were attempted.
    if (success && slot_->service) {
      UCHAR byte = successCount;
      mmacAlMpIndicateStatus(slot_->service->head.fp, ADL_SV_STATUS_TXPWR_CALIB_SUCSESS, &byte, sizeof(byte));
    }
    return status;
  }
  CvxOpScope(const CvxOpScope&) = delete;
  CvxOpScope& operator=(const CvxOpScope&) = delete;

 private:
  void ReadAreas(UCHAR areas) {
    Alon* alon = slot_->service->alon;
    copy_->present = areas;
    copy_->failed = 0;
    // Both flags read from the same offset into the same buffer, so the full read takes the place
    // of the two-byte head read. With both set, a failure is recorded under CVX_EE_CALIB alone.
    if (areas & CVX_EE_CALIB) {
      if (alonExQueryEeprom(alon, kCalibEepromCalibArea, kCalibAreaLength, copy_->calib) != NDIS_STATUS_SUCCESS)
        copy_->failed |= CVX_EE_CALIB;
    } else if (areas & CVX_EE_HEAD) {
      if (alonExQueryEeprom(alon, kCalibEepromCalibArea, 2, copy_->calib) != NDIS_STATUS_SUCCESS)
        copy_->failed |= CVX_EE_HEAD;
    }
    if ((areas & CVX_EE_LIMITS) &&
        alonExQueryEeprom(alon, kCvxEepromLimitArea, kCvxLimitAreaLength, copy_->limits) != NDIS_STATUS_SUCCESS)
      copy_->failed |= CVX_EE_LIMITS;
  }

  CalibSlot* slot_;
  CvxTxPowerData* d_;
  CvxEepromCopy* copy_ = nullptr;
  // True only for a copy from the pool, which Finish has to free.
  bool pooled_ = false;
};

// The areas a calibration load reads, and those the table computations and the loop read.
constexpr UCHAR kCvxTableAreas = CVX_EE_CALIB | CVX_EE_LIMITS;
// The loop needs just the first two bytes of the calibration area, which spares it the full read.
constexpr UCHAR kCvxLoopAreas = CVX_EE_HEAD | CVX_EE_LIMITS;

// The operations as the table gives them: each under the record's lock.
NDIS_STATUS OpSetChannels(CalibSlot* slot, FlowContext* flow, MacEvent* event) {
  CvxOpScope scope(slot, kCvxTableAreas, flow);
  const NDIS_STATUS status = mcalibCvxTxSetChannels(slot, flow, event);
  // Here the caller also learns of failed sends: their statuses are merged with the operation's
  // own.
  return status | scope.Finish();
}
void OpInvalidate(CalibSlot* slot) {
  CvxOpScope scope(slot);
  mcalibCvxTxPowerInvalidate(slot);
}
NDIS_STATUS OpSetUcodeTable(CalibService* service, PVOID rxon, ULONG length, FlowContext* flow) {
  CvxOpScope scope(prvMcalibTxSlot(service), kCvxLoopAreas, flow);
  const NDIS_STATUS status = mcalibCvxTxPowerSetUcodeTable(service, rxon, length, flow);
  return status | scope.Finish();
}
NDIS_STATUS OpRxOnSent(CalibSlot* slot, PVOID rxon, ULONG length, FlowContext* flow) {
  CvxOpScope scope(slot, kCvxLoopAreas, flow);
  const NDIS_STATUS status = txCvxPowerCalibRxOnSent(slot, rxon, length, flow);
  // The send statuses are dropped, so the caller sees only what the operation itself returned.
  scope.Finish();
  return status;
}
NDIS_STATUS OpPowerChange(CalibSlot* slot, FlowContext* flow, PVOID data, ULONG length) {
  CvxOpScope scope(slot, kCvxLoopAreas, flow);
  const NDIS_STATUS status = onChannelCvxPowerChange(slot, flow, data, length);
  scope.Finish();
  return status;
}
void OpChannelSwitch(CalibSlot* slot, const UCHAR* payload, ULONG length, MacEvent* event, CalibService* service) {
  // Without a flow the EEPROM copy comes from the pool, and the destructor's Finish frees it.
  CvxOpScope scope(slot, kCvxLoopAreas);
  cvxOnChannelSwitch(slot, payload, length, event, service);
}
NDIS_STATUS OpCheckResponse(CalibSlot* slot, PVOID data, ULONG length, FlowContext* flow) {
  CvxOpScope scope(slot, kCvxLoopAreas, flow);
  const NDIS_STATUS status = mcalibCvxTxCheckResponse(slot, data, length, flow);
  scope.Finish();
  return status;
}
NDIS_STATUS OpControl(CalibSlot* slot, MacEvent* event, FlowContext* flow) {
  CvxOpScope scope(slot, kCvxTableAreas, flow);
  const NDIS_STATUS status = mcalibCvxTxHandleSvOidTxPwrCalibControl(slot, event, flow);
  scope.Finish();
  return status;
}
NDIS_STATUS OpActivate(CalibSlot* slot, MacEvent* event, FlowContext* flow) {
  CvxOpScope scope(slot, kCvxLoopAreas, flow);
  const NDIS_STATUS status = mcalibCvxTxActivateSvOidTxPwrCalib(slot, event, flow);
  scope.Finish();
  return status;
}
void OpWow(CalibService* service, FlowContext* flow, MacEvent* event, CalibSlot* slot) {
  CvxOpScope scope(slot, kCvxLoopAreas, flow);
  mcalibCvxTxPowerWowConfig(service, flow, event, slot);
}
ULONG OpPeriodical(CalibSlot* slot, FlowContext* flow) {
  CvxOpScope scope(slot, kCvxLoopAreas, flow);
  // The result is computed first. The destructor then releases the lock and sends, and a failed
  // send does not change the result.
  return mcalibCvxTxPowerPeriodical(slot, flow);
}
NDIS_STATUS OpGetPower(CalibSlot* slot, UCHAR* request) {
  // No areas are asked for, so the record's eeprom pointer is null throughout this operation.
  CvxOpScope scope(slot);
  return mcalibCvxTxGetPower(slot, request);
}

}  // namespace

// The entries are positional and must follow the member order of TxPowerOps. mcalibCvxTxPowerFree
// is entered without a scope, whose Finish would still touch the record after the call.
const TxPowerOps kCvxTxPowerOps = {
    OpSetChannels,  OpInvalidate, OpSetUcodeTable, OpRxOnSent, mcalibCvxTxPowerFree, OpPowerChange,
    OpChannelSwitch, OpCheckResponse, OpControl, OpActivate, nullptr, OpWow, OpPeriodical, OpGetPower, nullptr,
};

// Inside a scope, success means only that the command was queued, and the outcome of the send
// shows up in Finish. The payload is copied into the record, so the caller may pass a local
// buffer.
NDIS_STATUS cvxSendOrDefer(CalibSlot* slot, FlowContext* flow, UCHAR commandId, const void* payload, USHORT length) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !payload || length > sizeof(d->deferred[0].payload)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (d->deferring) {
    // A full queue refuses the new command and keeps the ones already queued.
    if (d->deferredCount >= sizeof(d->deferred) / sizeof(d->deferred[0])) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    auto& e = d->deferred[d->deferredCount++];
    e.commandId = commandId;
    e.length = length;
    e.flow = flow;
    RtlCopyMemory(e.payload, payload, length);
    return NDIS_STATUS_SUCCESS;
  }
  void* copy = flow ? cfAllocate(flow, length) : nullptr;
  if (copy) RtlCopyMemory(copy, payload, length);
  HostCommand command = {};
  command.commandId = commandId;
  command.length = length;
  // Without a flow, or when the arena copy fails, the caller's own buffer is sent.
  command.payload = copy ? copy : const_cast<void*>(payload);
  command.flowContext = flow;
  return mmacCalibSendCommand(slot, &command, nullptr, nullptr);
}

void cvxIndicateSuccessOrDefer(CalibSlot* slot, FlowContext* flow, UCHAR count) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) return;
  if (d->deferring) {
    // One flag and one count are kept, so several successes within one operation go out as a
    // single report carrying the last count.
    d->successPending = 1;
    d->successCount = count;
    return;
  }
  mmacAlMpIndicateStatus(slot->service->head.fp, ADL_SV_STATUS_TXPWR_CALIB_SUCSESS, &count, sizeof(count));
}

