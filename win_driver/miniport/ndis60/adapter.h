// The NDIS 6 binding's adapter context and adapter states: one context per adapter,
// zero-filled at allocation, owned by the binding from initialise to halt. Every other
// module reaches it through its flow processors.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/util.h"

struct MiniportPendingOidRequest;

constexpr ULONG MINIPORT_STATE_SHUT_DOWN = 1;
constexpr ULONG MINIPORT_STATE_INITIALIZING = 2;
constexpr ULONG MINIPORT_STATE_PAUSED = 3;
constexpr ULONG MINIPORT_STATE_RESTARTING = 4;
constexpr ULONG MINIPORT_STATE_RUNNING = 5;
constexpr ULONG MINIPORT_STATE_PAUSING = 6;

constexpr ULONG kMpVendorDriverVersion = 0x00020001;
constexpr ULONG kMpSecondVersionWord = 0x000C0001;
constexpr ULONG kMpContextPoolTag = PoolTag("Vok2");

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle;
  NDIS_HANDLE configurationHandle;  // open only during initialise
  FlowProcessor* upperFp;
  FlowProcessor* lowerFp;
  MiniportPendingOidRequest* pendingOid;
  Alon* alon;
  ULONG vendorDriverVersion;
  ULONG secondVersionWord;
  ULONG panPortNumber;  // 0: none allocated
  UCHAR panPortActive;
  volatile ULONG state;
  KSPIN_LOCK lock;
  KIRQL savedIrql;
  // Pause left pending until counters 59 and 60 reach 0 (the completion side calls
  // NdisMPauseComplete).
  volatile LONG pausePending;
  // Registry "DiagnosticsEnabled" (default 0): restricted diagnostic OIDs answer only when 1.
  UCHAR diagnosticsEnabled;
  // The native 802.11 PHY attribute list handed to NDIS; the statistics walk it.
  UtilPhyAttributeTable phyTable;
};

// Moves the adapter to `next` when the current state allows it (under the adapter lock,
// which the caller must not hold); a forbidden change writes a breadcrumb. Any IRQL up to
// DISPATCH_LEVEL. TRUE when the state was changed.
BOOLEAN MiniportChangeState(MiniportAdapterContext* adapter, ULONG next);
// The same with the adapter lock already held.
BOOLEAN MiniportChangeStateLocked(MiniportAdapterContext* adapter, ULONG next);
