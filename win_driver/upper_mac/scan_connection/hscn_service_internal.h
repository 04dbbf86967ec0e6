// What the scan service's two files share: hscn_service.cpp (life cycle, radio, the
// medium handshake, issuing, ending and aborting jobs) and hscn_states.cpp (the
// dispatcher and the states).
#pragma once

#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

namespace {

constexpr USHORT MIB_MEASUREMENT_ACTIVE = 1331;

}  // namespace

bool canScan(HmacScanService* s);
bool slowPlatform(HmacScanService* s);
// The timer `eventId` (re)armed for `ms` milliseconds, unless the flow processor allows
// no timers now.
NDIS_STATUS armTimer(HmacScanService* s, FlowContext* flow, ULONG eventId, ULONG ms, PVOID data = nullptr,
                     ULONG length = 0);
NDIS_STATUS prvHscnNotifyResetRequest(FlowContext* flow);
NDIS_STATUS prvHscnCoexPostScanTrigger(FlowContext* flow);
NDIS_STATUS prvHscnConfig(HmacScanService* s);
void prvHscnIndicateMediaDisconnect(HmacScanService* s);
NDIS_STATUS phyStateEvent(HmacScanService* s, FlowContext* flow, MacEvent* event);
NDIS_STATUS resume(HmacScanService* s, FlowContext* flow);
NDIS_STATUS pendComplete(HmacScanService* s, FlowContext* flow, MacEvent* event);
NDIS_STATUS abortComplete(HmacScanService* s, FlowContext* flow, MacEvent* event);
// Both answers in: issue when both granted, else give up with the later answer's cause.
NDIS_STATUS prvHscnCheckIfMediumIsClearForScan(HmacScanService* s, FlowContext* flow, ULONG cause);
NDIS_STATUS triggerRule(HmacScanService* s, FlowContext* flow, MacEvent* event);

// The service's one handler of its subscribed events: runs the current state.
NDIS_STATUS hscnDispatchEvent(MacService* service, FlowContext* flow, MacEvent* event);
