// What the receive service's two files share: mrx_service.cpp (descriptors, the frame
// road, the indication and return of MSDUs, the subscriptions) and mrx_shell.cpp (the
// service's life cycle, set-up, addresses, reset and clean-up).
#pragma once

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"

// Frees what a descriptor cache holds: the spare, then the list.
void drainDescriptors(SLIST_HEADER* cache, PVOID volatile* spare);

// Subscribes the handlers of the shell and the frame road (at initialisation).
NDIS_STATUS prvmRxRegisterToEvents(MrxService* s);

// The shell's handlers that the subscriptions name.
NDIS_STATUS mrxHandleGetMacAddress(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mrxHandleSetupEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mrxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS handleRxOnFill(MacService* service, FlowContext* flow, MacEvent* event);

namespace {

class ServiceLock {
 public:
  explicit ServiceLock(MrxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &irql_); }
  ~ServiceLock() { KeReleaseSpinLock(&s_->lock, irql_); }

 private:
  MrxService* s_;
  KIRQL irql_;
};

}  // namespace
