// Internals of the wake-on-WLAN service.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/flow.h"

constexpr ULONG kMmacRegWowEnable = 44;          // "WoWLanEnable"
constexpr ULONG kMmacRegWowEnableMaxDelay = 165;  // "WoWLanEnableMaxDelay", ms
constexpr ULONG kWowWakeOnMagic = 0x1;
constexpr ULONG kWowWakeOnPattern = 0x2;
constexpr ULONG kWowWakeOnLinkChange = 0x4;  // not served: cleared from the host's flags

struct WowlanService {
  MacService head;
  KSPIN_LOCK lock;  // guards wakeUpFlags and wakeUpSetTime
  ULONG wowEnabled;
  ULONG maxDelayMs;
  ULONG wakeUpFlags;        // the host's OID_PNP_ENABLE_WAKE_UP value
  ULONGLONG wakeUpSetTime;  // up-time of that set, 100 ns
};

NDIS_STATUS mWowlanInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mWowlanHandleEvSetup(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mWowlanHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mWowlanHandleEvEnableWakeUp(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mWowlanHandleEvActive(MacService* service, FlowContext* flow, MacEvent* event);
// Whether the main context is associated: the RXON last sent has the associated filter
// flag and station device mode, and the NIC is not busy.
bool prvmWowlanIsConnected(WowlanService* s);
