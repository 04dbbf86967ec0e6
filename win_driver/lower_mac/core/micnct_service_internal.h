// What the IBSS connection service's two files share: micnct_service.cpp (the service
// itself: start, termination, reset, radio gate, ATIM, who-is-awake, antenna diversity,
// beacon status) and micnct_rxon.cpp (the beacon template, the RXON, timing and beacon
// commands and their handlers).
#pragma once

#include "win_driver/lower_mac/core/micnct_internal.h"

// The join request's 32- and 16-bit fields at `offset`.
ULONG joinU32(const IbssConnectionManager* s, ULONG offset);
USHORT joinU16(const IbssConnectionManager* s, ULONG offset);

// The IBSS fields of the prepared RXON from the join (connection kind 2 only).
NDIS_STATUS prvmICnctRxOnCmdInit(IbssConnectionManager* s, RxOnParams* rxOn);
NDIS_STATUS checkRxOn(IbssConnectionManager* s, RxOnParams* rxOn);

// The RXON and beacon handlers that the subscriptions name.
NDIS_STATUS mICnctEvRxOnCmdUpdated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctEvUpdateBeacon(MacService* service, FlowContext* flow, MacEvent* event);

namespace {

constexpr UCHAR kReplyErrorBit = 0x40;

// Holds the service's spin lock for a scope.
class SpinHold {
 public:
  explicit SpinHold(IbssConnectionManager* s) : s_(s) { micnctAcquire(s_); }
  ~SpinHold() { Release(); }
  SpinHold(const SpinHold&) = delete;
  SpinHold& operator=(const SpinHold&) = delete;
  void Release() {
    if (held_) NdisReleaseSpinLock(&s_->lock);
    held_ = false;
  }

 private:
  IbssConnectionManager* s_;
  bool held_ = true;
};

}  // namespace
