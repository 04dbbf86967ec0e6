// Pieces shared by the spectrum and radar services' own files.
#pragma once

#include <cstring>

#include "win_driver/framework/registry.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mspctrm.h"

struct SpectrumService {
  MacService head;
  Mib* mib;
  MibVarLenOrdinalTable* varLenTable;
  MibChannelTable* chTable;
  MibRegIntTable* regIntTable;
  MibRegStrTable* regStrTable;
  Alon* alon;
  MibOrdinalTable* ordTable;
  // Guarded by `lock`: the two records, control word and percentage, the quiet payload
  // and the switch state.
  PowerConstraintRecord powerConstraint;
  USHORT txPowerControl;
  SHORT txPowerPercentage;
  ULONG mode11d;
  ULONG radarMode;
  QuietPeriodPayload quiet;
  PowerConstraintRecord cellPower;
  ULONG switchInProgress;
  USHORT beaconInterval;  // TU
  ULONG hdActive;
  UCHAR hdLimit;
  UCHAR currentChannel;
  KSPIN_LOCK lock;
  KIRQL lockIrql;
};

inline SpectrumService* mspctrmOf(MacService* service) { return reinterpret_cast<SpectrumService*>(service); }

class SpctrmLock {
 public:
  explicit SpctrmLock(SpectrumService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->lockIrql); }
  ~SpctrmLock() { KeReleaseSpinLock(&s_->lock, s_->lockIrql); }
  SpctrmLock(const SpctrmLock&) = delete;
  SpctrmLock& operator=(const SpctrmLock&) = delete;

 private:
  SpectrumService* s_;
};

// The channel-table (and optionally the variable-length table) lockers for one scope.
class SpctrmTableLock {
 public:
  SpctrmTableLock(Mib* mib, MibChannelTable* chTable, MibVarLenOrdinalTable* varLen = nullptr) : mib_(mib) {
    request_.chTable = chTable;
    request_.varLenTable = varLen;
    held_ = imibAquireTblLock(mib_, &request_, 0, "mSpctrm") == NDIS_STATUS_SUCCESS;
  }
  ~SpctrmTableLock() { Release(); }
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_, 0, "mSpctrm");
    held_ = false;
  }
  bool held() const { return held_; }
  SpctrmTableLock(const SpctrmTableLock&) = delete;
  SpctrmTableLock& operator=(const SpctrmTableLock&) = delete;

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

// Little-endian field access over bytes whose length the caller has checked.
inline ULONG spRead32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}
inline USHORT spRead16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline void spWrite32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
inline void spWrite16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// The connection service's RXON record of a slot (MIB_VL_RXON, MIB_VL_RXON_SENT), or none
// when the slot holds less. Under the variable-length table's locker.
RxOnParams* prvmSpctrmRxonOf(MibVarLenOrdinalTable* table, ULONG slot);
// The connection's beacon (MIB_VL_ACTIVE_BEACON), or none. Under the same locker.
const ParsedBeacon* prvmSpctrmActiveBeacon(MibVarLenOrdinalTable* table);

// The request of an OID-raised event, when the event carries one; none otherwise.
OidEventRequest* prvmSpctrmRequestOf(MacEvent* event);
// Whether a band/channel pair names a record of the table (bands 0 and 1, channels 0-254).
inline bool spValidBandChannel(ULONG band, ULONG channel) {
  return band < kMibChannelBands && channel < kMibChannelsPerBand;
}

// Table building (mspctrm_table.cpp), each under the channel table's locker.
void prvmSpctrmChanTblClear(SpectrumService* s);
NDIS_STATUS prvmSpctrmFillCurrentChanInfo(SpectrumService* s, ULONG band);
// The same with the locker already held.
NDIS_STATUS prvmSpctrmFillCurrentChanInfoLocked(SpectrumService* s, ULONG band);
// Whether a channel is in the fixed channel list of table band 0 (1-14) or 1 (42 channels).
bool prvmSpctrmInBandList(ULONG band, ULONG channel);

// Power (mspctrm_power.cpp). The inputs are copied under the service lock before the
// table locker is taken.
struct SpctrmPowerInputs {
  PowerConstraintRecord powerConstraint;
  PowerConstraintRecord cellPower;
  SHORT percentage;
  ULONG hdActive;
  UCHAR hdLimit;
  UCHAR currentChannel;
};
SpctrmPowerInputs prvmSpctrmPowerInputs(SpectrumService* s);
// Recomputes one channel's limits and posts MMAC_EV_CHANNEL_POWER_CHANGE. Under the
// channel table's locker. 0, or STATUS_UNSUCCESSFUL when the record or the post failed.
NDIS_STATUS prvmSpctrmCalculateNewTxPwr(SpectrumService* s, FlowContext* flow, const SpctrmPowerInputs& in,
                                        ULONG band, UCHAR channel);
// Clears the quiet payload and the switch state (under the service lock).
void mSpctrmClearQuietState(SpectrumService* s);

// Handlers, in the flow processor's handler form. Each runs inside a lower-MAC flow (up to
// DISPATCH_LEVEL; the mask write only at PASSIVE_LEVEL), takes the service lock and the
// table lockers itself and never holds the service lock while waiting for a locker. A
// missing service, flow or event gives STATUS_UNSUCCESSFUL, a missing request buffer
// 0xE0020001 (0xC0010015 for the diagnostic OIDs), a buffer shorter than its layout
// 0xC0010014 with the length needed, and a band above 1 or a channel above 254 where a
// record is indexed STATUS_UNSUCCESSFUL, before anything changes.
NDIS_STATUS mSpctrmHandleEvtInitialize(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtSetup(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtResetComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleSKU(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtOidSupportedChannels(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtOidDfsChannel(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtCloseChanTimeout(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtSvChannelTbl(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmSvReloadChannels(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtOidPowerConstraints(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvOidVokra(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtCountryIe(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtSpectrumReset(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtOidChanSwitchNotify(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtSvPowerTargetControl(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleVorn11d(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtTxPowerHdConstraintChanged(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtQuietIe(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtChannelSwitch(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtNtfyChanSwtch(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtNtfyQuiet(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtRxOnCmdFill(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS mSpctrmHandleEvtRxOnCmdSent(MacService*, FlowContext*, MacEvent*);
