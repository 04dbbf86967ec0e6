// The power service's record and the pieces its two files share.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mpm.h"

constexpr ULONG kMpmRows = 3;
constexpr ULONG kMpmLevels = 6;
constexpr ULONG kMpmLevelUnset = 6;
constexpr ULONG kMpmUserIndexAuto = 6;
constexpr USHORT kMpmDtimUnknown = 0xFFFF;
constexpr USHORT kMpmUserSourceNone = 0xFFFF;
constexpr ULONG kMpmGrantAll = 0x3E;  // requester bits 1-5
constexpr LONG kMpmModeNone = -1;

struct PowerTableEntry {
  PowerVector vector;
  UCHAR dtimSkip;
};

// Registry value indices.
constexpr ULONG kMpmRegConnectionPriority = 0;
constexpr ULONG kMpmRegPowerIndex = 4;
constexpr ULONG kMpmRegBatteryAutoIndex = 5;
constexpr ULONG kMpmRegAcAutoIndex = 6;
constexpr ULONG kMpmRegTxDataTimeout = 7;
constexpr ULONG kMpmRegRxDataTimeout = 8;
constexpr ULONG kMpmRegSleepVector = 9;
constexpr ULONG kMpmRegSleepModes = 10;
constexpr ULONG kMpmRegFastPdEnabled = 156;
constexpr ULONG kMpmRegKeepAlivePeriod = 157;
constexpr ULONG kMpmRegTmDisable = 158;

struct MpmService {
  MacService head;
  UCHAR pmEnabled;
  UCHAR frozen;
  UCHAR savedFrozen;  // deep sleep
  ULONG powerSource;  // 1 AC, 0 battery
  USHORT userPowerSource;
  ULONG effectiveLevel;
  ULONG userPowerIndex;
  LONG requestedMode;  // -1, 0, 8, 16 or 24
  ULONG thermalLevel;
  UCHAR throttling;
  ULONG panActive;
  USHORT dtimPeriod;
  ULONG keepAlivePeriod;
  ULONG row;
  ULONG batteryAutoIndex;
  ULONG acAutoIndex;
  ULONG grantMaskA;
  ULONG grantMaskB;
  // The power table of this adapter: the PCI link bit is settled at initialisation.
  PowerTableEntry table[kMpmRows][kMpmLevels];
  KSPIN_LOCK lock;
  Alon* alon;
};

inline MpmService* mpmOf(MacService* service) { return reinterpret_cast<MpmService*>(service); }

// Fills the service's table from the constant one.
void prvMpmInitTable(MpmService* s);
// The DTIM period of the active BSS from its TIM element (0 for none, or an element too
// short to hold it), and whether an active BSS entry exists. Takes the variable-length
// table's locker.
USHORT prvMpmReadDtim(MpmService* s, bool* haveEntry);
// Settles the effective level and, when allowed, builds and sends the vector. `reply`
// false: no reply callback (halt). The vector's status, or 0 when none is sent.
NDIS_STATUS prvMpmUpdatePowerVector(MpmService* s, FlowContext* flow, bool reply);
// The vector of the current row and level, adjusted, with keep-alive and overrides.
void prvMpmBuildVector(MpmService* s, PowerVector* out);
void prvMpmAdjustSleepVector(MpmService* s, PowerVector* out);
void prvMpmAddKeepAliveToVector(MpmService* s, PowerVector* vector);
void prvMpmGetDebugRegistryParams(MpmService* s, PowerVector* vector);
NDIS_STATUS prvMpmSendVector(MpmService* s, FlowContext* flow, const PowerVector* vector, bool reply);
// Wake-on-WLAN vectors.
NDIS_STATUS prvMpmSendWowVector(MpmService* s, FlowContext* flow);
NDIS_STATUS prvMpmSendLevelZero(MpmService* s, FlowContext* flow);
