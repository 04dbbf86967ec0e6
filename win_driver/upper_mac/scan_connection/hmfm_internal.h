// Internals of the management-frame service shared by its files.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"

// Registry rows of the upper MIB the service reads.
constexpr ULONG kHmfmRegRssiAgeTime = 95;
constexpr ULONG kHmfmRegCcxV4FeatureSet = 108;
constexpr ULONG kHmfmRegFakeOpenNoneEnabled = 135;
constexpr ULONG kHmfmRegMaxRssiFluctuation = 145;
constexpr ULONG kHmfmRegStrFakeOpenNoneSsid = 4;

// Upper ordinals.
constexpr ULONG MIB_BEACON_RX_COUNT = 2;
constexpr ULONG kHmfmOrdBandType = 28;
constexpr ULONG kHmfmOrdModulationType = 29;
constexpr ULONG kHmfmOrdConnectionPriority = 30;
constexpr ULONG kHmfmOrdDisableAdHoc = 31;
constexpr ULONG kHmfmVarActivePolicy = 2;
constexpr ULONG kHmfmVarOsScanRequest = 7;
constexpr ULONG kHmfmVarChannelMap = 11;
constexpr ULONG kHmfmOrdIbssConfig = 58;  // MIB_IBSS_CONFIG: the IBSS elements' length

constexpr ULONG kIeStoreKinds = 3;  // 0 beacon, 1 probe request, 2 probe response

struct HmfmIeSlot {
  UCHAR* element;  // null: free
  UCHAR mask;      // bit 0 beacon, bit 1 probe request, bit 2 probe response
};

struct IeUpdateStore {
  LONG count;
  LONG size;
  LONG bytes[kIeStoreKinds];
  UCHAR* buffer;  // count slots, then the elements
  KSPIN_LOCK lock;
};

struct HmfmLockBlock {
  KSPIN_LOCK lock;
  KIRQL irql;
};

struct HmfmService {
  MacService head;
  HmfmLockBlock* lock;
  MibBssTable* legacyTable;  // "BssIdListTable"
  UCHAR s53Enabled;
  UCHAR zeroConfigMastering;
  UCHAR capabilityQueried;
  ULONG rssiAgeTime;  // 100 ns
  IeUpdateStore store;
  ULONG fakeOpenNone;
  UCHAR fakeOpenNoneSsid[32];
  LONG fluctuationThreshold;
  UCHAR lastChannel[16];
  // The update's scratch: the probe-response-only elements and the list counts before
  // the update; used only under the BSS table's locker.
  IeDescriptor scratchProbeOnly;
  ULONG countsBefore[kIeKindCount];
};

inline HmfmService* hmfmOf(MacService* s) { return reinterpret_cast<HmfmService*>(s); }

// The element kinds of non-vendor ids are the framework's constant id map (IeKindTable);
// the probe-response-only prefixes are one constant row (kind 40, 00-03-47).
// Kind of an element with a whole header in `length` bytes; false when it has none.
bool prvHmfmKind(const UCHAR* element, ULONG length, ULONG* kind);
// The body of a standard or 00-17-35-wrapped element of kind 56 or 57, within the element;
// false when the wrapper does not hold a whole element.
bool prvHmfmHtBody(const UCHAR* element, const UCHAR** body, ULONG* length);

// Lower-MAC channel checks.
NDIS_STATUS prvHmfmIsChannelValid(FlowContext* flow, ULONG band, ULONG channel);
NDIS_STATUS hmfmIsAllowedIBSSChan(HmfmService* s, FlowContext* flow, ULONG channel, ULONG band, UCHAR* allowed);

// Handlers of the other files.
NDIS_STATUS hmfmEvRxMgmtFrame(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvMgmtFrameCreate(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvMgmtFrameFillComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS prvHmfmEvBeaconProbeFillEx(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS prvHmfmEvUpdateIe(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvOidDot11EnumBssList(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvOidBssidList(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvtWzcMasteringStatus(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvt_802_11_Capability(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvResetInit(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvResumeInit(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvAttemptToConnect(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvNicChannelResult(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvNicScanComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmEvPhyStateChanged(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hmfmDot11FlushBssListEvent(MacService*, FlowContext*, MacEvent*);

void prvHmfmFreeStore(HmfmService* s);
// The elements of an S53 legacy record (the CCX service's builder): `room` bytes at
// `elements`, `entry` the S53 SSID entry inside the BSS's element.
NDIS_STATUS prvhCcxCopyIe(const BssDescription* d, UCHAR* elements, ULONG room, const UCHAR* entry, ULONG* outLength,
                          ULONG* privacy);
NDIS_STATUS pHmfmFlushBssTable(HmfmService* s);

// The description of a record, or none.
inline BssDescription* prvHmfmDescription(MibBssTable* table, void* record) {
  void* field = nullptr;
  if (mibBssTblGetFld(table, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<BssDescription*>(field);
}

// The BSS table's locker with the variable-length table's, held for a scope.
class HmfmTableLock {
 public:
  HmfmTableLock(Mib* mib, bool withVarLen) : mib_(mib) {
    if (!mib_ || !mib_->bssTable) return;
    request_.bssTable = mib_->bssTable;
    if (withVarLen) request_.varLenTable = mib_->varLenTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~HmfmTableLock() { release(); }
  void release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }
  bool held() const { return held_; }
  HmfmTableLock(const HmfmTableLock&) = delete;
  HmfmTableLock& operator=(const HmfmTableLock&) = delete;

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

inline ULONG64 prvHmfmNow() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

inline USHORT rd16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline ULONG rd32(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }
inline ULONG64 rd64(const UCHAR* p) { return rd32(p) | (static_cast<ULONG64>(rd32(p + 4)) << 32); }
// RtlEqualMemory: a plain compare of two byte ranges.
inline bool hmfmEqual(const void* a, const void* b, SIZE_T n) { return __builtin_memcmp(a, b, n) == 0; }
