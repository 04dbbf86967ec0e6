// Internals of the IBSS connection manager shared by its files.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/scan_connection/hibss.h"

constexpr ULONG kIcnctMediumTxFlush = 1;
constexpr ULONG kIcnctMediumScan = 2;
constexpr ULONG kIcnctMediumPan = 4;
constexpr ULONG kIcnctMediumAll = 7;
constexpr ULONG kIcnctHsysClearMediumLost = 0x400;

constexpr ULONG kIcnctRegForceWiFiCompatibility = 27;
constexpr ULONG kIcnctRegConnectionPriority = 28;
constexpr ULONG kIcnctVarActivePolicy = 2;

constexpr ULONG kIcnctAtimMax = 255;
constexpr USHORT kCapIbss = 0x0002;
constexpr USHORT kCapShortPreamble = 0x0020;
constexpr USHORT kCapShortSlot = 0x0400;
constexpr USHORT kCapNeverMatches = 0x20CC;
constexpr ULONG kRxonShortPreamble = 0x20;
constexpr ULONG kRxonProtection = 0x08;

constexpr UCHAR kIeIdDs = 3;
constexpr UCHAR kIeIdIbssParams = 6;
constexpr UCHAR kIeIdErp = 42;
inline IeList* icnctList(IeDescriptor* ie, UCHAR id) { return &ie->lists[IeKindTable[id]]; }
inline const IeList* icnctList(const IeDescriptor* ie, UCHAR id) { return &ie->lists[IeKindTable[id]]; }

struct HicnctService {
  MacService head;
  ULONG state;  // HicnctState
  UCHAR reattemptPending;
  ULONG mediumClear;
  ULONG mediumAnswered;
  UCHAR lastBeaconSender;
  ULONG stateAfterMediumCleared;  // 4 associate, 3 terminate
  UCHAR joinRequest[kJoinRequestLength];
  UCHAR ibssHandlersEnabled;
  UCHAR forceWiFiCompatibility;
  MibBssKey key;
  ULONG modulation;  // 0 CCK only, 1 OFDM, 2 mixed
  KSPIN_LOCK lock;
  KIRQL irql;
  UCHAR ownAddress[6];
  TerminationRequest termination;
};

// The outputs of a rate computation.
struct IcnctRates {
  RateMask mask;
  bool changed;
  bool noOfdmPeer;
};

inline HicnctService* hicnctOf(MacService* service) { return reinterpret_cast<HicnctService*>(service); }

// The service spin lock held for a scope (DISPATCH_LEVEL while held).
class IcnctLock {
 public:
  explicit IcnctLock(HicnctService* s) : s_(s) {
    mibCheckOwnLockOrder(s_->head.mib);
    KIRQL irql;
    KeAcquireSpinLock(&s_->lock, &irql);
    s_->irql = irql;
  }
  ~IcnctLock() { KeReleaseSpinLock(&s_->lock, s_->irql); }
  IcnctLock(const IcnctLock&) = delete;
  IcnctLock& operator=(const IcnctLock&) = delete;

 private:
  HicnctService* s_;
};

// The BSS table's locker (and the variable-length table's) held for a scope.
class IcnctTableLock {
 public:
  IcnctTableLock(Mib* mib, bool withVarLen) : mib_(mib) {
    if (!mib_ || !mib_->bssTable) return;
    request_.bssTable = mib_->bssTable;
    if (withVarLen) request_.varLenTable = mib_->varLenTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~IcnctTableLock() { release(); }
  void release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }
  bool held() const { return held_; }
  IcnctTableLock(const IcnctTableLock&) = delete;
  IcnctTableLock& operator=(const IcnctTableLock&) = delete;

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

inline BssDescription* icnctDescription(MibBssTable* table, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(table, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<BssDescription*>(field);
}
inline BssDescription* icnctFind(HicnctService* s, const MibBssKey* key) {
  void* record = nullptr;
  if (mibBssTblFindRecord(s->head.bssTable, key, &record) != NDIS_STATUS_SUCCESS) return nullptr;
  return icnctDescription(s->head.bssTable, record);
}
inline BssDescription* icnctActive(HicnctService* s) {
  return icnctDescription(s->head.bssTable, mibBssTblGetActive(s->head.bssTable));
}

// ---- Shared by the files (hibss_service.cpp, hibss_frames.cpp) -------------------------
FlowProcessor* icnctLower(HicnctService* s);
ULONG icnctLowerOrd(HicnctService* s, USHORT ordinal);
NDIS_STATUS icnctLowerSetOrd(HicnctService* s, USHORT ordinal, ULONG value);
NDIS_STATUS icnctLowerCommand(HicnctService* s, ULONG oid, void* buffer, ULONG length);
// Posts a copy of the data from the flow's arena.
NDIS_STATUS icnctTryPost(FlowContext* flow, ULONG eventId, const void* data, ULONG length);
void icnctPost(FlowContext* flow, ULONG eventId, const void* data, ULONG length);
void icnctPostFailure(FlowContext* flow, ULONG reason);
void icnctPostPriority(FlowContext* flow, const MibBssKey* key);
void icnctIndicate(HicnctService* s, ULONG code);
// The RXON record last sent: flags and channel; false when it cannot be read.
bool icnctRxon(HicnctService* s, ULONG* flags, USHORT* channel);
// The media word by compare-and-swap: true when this call moved it from `from` to `to`.
bool icnctSwapMedia(HicnctService* s, ULONG from, ULONG to);
// The ATIM window of a record's IBSS Parameter Set (low byte); 0 without a whole element.
ULONG icnctHeardAtim(const BssDescription* d);
// The ERP value of a record's ERP element; false without a non-empty element.
bool icnctErp(const BssDescription* d, UCHAR* out);

// Rates and matching (hibss_frames.cpp). The caller holds the BSS table's locker.
void prvhICnctSetDefaultBasicRates(ULONG band, ULONG modulation, RateMask* mask);
NDIS_STATUS prvhICnctGetSupportedRates(HicnctService* s, ULONG band, ULONG modulation, const BssDescription* d,
                                       IcnctRates* out);
// Rates one independent record; priority-changed out.
NDIS_STATUS prvhICnctUpdateMatchingPriority(HicnctService* s, BssDescription* d, IcnctRates* rates,
                                            bool* priorityChanged);
NDIS_STATUS prvhICnctUpdateMatchingPriorityForAll(HicnctService* s, FlowContext* flow);

// Handlers of hibss_frames.cpp.
NDIS_STATUS hICnctEvBeaconProbeFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvAddressFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvBeaconFillComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvBeaconStatusNotification(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvTxPacketHeader(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvProbeRequestReceived(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvOidPreambleMode(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvAttemptMerge(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvBssEntryChanged(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hICnctEvPolicyUpdated(MacService* service, FlowContext* flow, MacEvent* event);
