// The coexistence service's record and the operations its two files share.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/aux/coex.h"

// Every field but the counters is guarded by `lock`; the counters are changed with
// interlocked operations (a notification reads them without the lock). The lock is never
// held across a host command, an event post, a timer call or an indication: handlers
// decide under it and act after releasing it.
struct CoexServiceContext {
  MacService head;
  KSPIN_LOCK lock;
  ULONG registryMode;
  ULONG currentMode;
  volatile LONG counters[kCoexKinds];
  ULONG scanErrorCode;
  ULONG enabled;
  ULONG tableDisabled;
  ULONG switchPending;
  ULONG pendingMode;
  ULONG ownership;
  ULONG forcedVectorPresent;
  UCHAR rfOnState;
  UCHAR scanState;
  UCHAR connectState;
  UCHAR panState;
  UCHAR debugState;
  UCHAR rfOnFlow;
  UCHAR forcedVector[kCoexForcedVectorLength];
  CoexPriorityTable table;
};

inline CoexServiceContext* prvCoexContextOf(MacService* service) {
  return reinterpret_cast<CoexServiceContext*>(service);
}

// Holds the record's lock for a scope (raises to DISPATCH_LEVEL).
class CoexLock {
 public:
  explicit CoexLock(CoexServiceContext* c) : c_(c) { KeAcquireSpinLock(&c_->lock, &irql_); }
  ~CoexLock() { KeReleaseSpinLock(&c_->lock, irql_); }
  CoexLock(const CoexLock&) = delete;
  CoexLock& operator=(const CoexLock&) = delete;

 private:
  CoexServiceContext* c_;
  KIRQL irql_;
};

// A little-endian u32 of outside input; the caller has checked that 4 bytes are there.
inline ULONG prvCoexReadU32(const void* p) {
  const auto* b = static_cast<const UCHAR*>(p);
  return ULONG(b[0]) | (ULONG(b[1]) << 8) | (ULONG(b[2]) << 16) | (ULONG(b[3]) << 24);
}

inline ULONG prvCoexCounter(CoexServiceContext* c, ULONG kind) {
  return static_cast<ULONG>(__atomic_load_n(&c->counters[kind], __ATOMIC_SEQ_CST));
}

// Under the lock. The priority table rebuilt from the current mode's defaults and the
// forced vector (all zero when coexistence is disabled).
void prvCoexBuildDefaultTable(CoexServiceContext* c);
// The forced vector from the registry string (at most 64 characters are decoded) laid
// over the table's entries. Under the lock.
void prvGetCoexistenceForcedPriorities(CoexServiceContext* c);

// Sends the table (68 bytes) as HOST_CMD_COEX_PRIORITY_TABLE from a copy in the flow's
// arena. Without the lock.
NDIS_STATUS prvCoexSendTable(CoexServiceContext* c, FlowContext* flow, const CoexPriorityTable& table);
// prvSendPrioritiesTableCommand: disable, or a 54-byte diagnostic buffer (none: the
// defaults). Takes and releases the lock, then sends.
NDIS_STATUS prvSendPrioritiesTableCommand(CoexServiceContext* c, FlowContext* flow, ULONG disable,
                                          const UCHAR* diagnostic, ULONG diagnosticLength);
// Stores and writes MIB_COEX_WIFI_OWNERSHIP (1 whenever coexistence is disabled).
void prvUpdateRadioOwnership(CoexServiceContext* c, ULONG value);
// Posts MMAC_EV_COEX_RELEASE_RF_LOCAL {COEX_REL_RF_ON} into the flow.
NDIS_STATUS prvCoexCloseXOREnvelope(FlowContext* flow);
// Switches the system mode now: table, then the RF_ON request of the switch flow.
NDIS_STATUS prvCoexSwitchSystemMode(CoexServiceContext* c, FlowContext* flow, ULONG mode);
// VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE with the current mode.
void prvCoexIndicateSwitchSystemMode(CoexServiceContext* c, FlowContext* flow);

// The table's event handlers (coex_table.cpp).
NDIS_STATUS mmacCoexHandleTableSetupEv(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacCoexHandleDisableEv(MacService* service, FlowContext* flow, MacEvent* event);

// Handlers of the control side (coex_mode.cpp).
NDIS_STATUS mmacCoexHandleEvVokraOIDSystemMode(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacCoexHandleEvVokraOIDScanErrorCode(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacCoexHandleEvSvOidPriorities(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacCoexHandleEvSvOidRequestDebugState(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacCoexHandleEvSvOidReleaseDebugState(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacCoexHandleEvVornCoex(MacService* service, FlowContext* flow, MacEvent* event);
