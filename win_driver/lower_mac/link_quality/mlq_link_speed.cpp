// The link speeds the service answers: OID_GEN_LINK_SPEED and MMAC_CMD_LINK_SPEED (the
// reported speed with its hold), MMAC_CMD_MAX_LINK_SPEED and MMAC_CMD_PAN_LINK_SPEED (the
// access-point port's clients). Speeds are in 100 bit/s, except the maximum's answer.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

constexpr ULONG kRxOnAssociated = 0x20;  // RXON filter flags
constexpr UCHAR kRxOnDeviceIbss = 4;
constexpr ULONG kFirstFramesAtMaximum = 30;  // completions that report the peer's maximum
constexpr ULONG64 kHoldTime = 5000 * 10000ull;       // 100 ns units
constexpr ULONG64 kUnassocKeepTime = 10000 * 10000ull;
constexpr ULONG64 kNone = ~0ull;
constexpr ULONG kNicBusy = 1;

ULONG64 systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

ULONG ord(LinkQualityService* s, ULONG ordinal) { return mibOrdTblGet(s->head.ordTable, ordinal); }

bool groupAddressed(const UCHAR* address) { return (address[0] & 1) != 0; }

// The hold state's lock, held for one scope.
class SpeedLock {
 public:
  explicit SpeedLock(LqLinkSpeedState* state) : state_(state) { KeAcquireSpinLock(&state_->lock, &irql_); }
  ~SpeedLock() { KeReleaseSpinLock(&state_->lock, irql_); }
  SpeedLock(const SpeedLock&) = delete;
  SpeedLock& operator=(const SpeedLock&) = delete;

 private:
  LqLinkSpeedState* state_;
  KIRQL irql_;
};

// The request of a link-speed event, checked as each of them checks it: a missing record or
// pointer gives `missing` (with a breadcrumb), a public set 0xC0010017; both counts are
// cleared. Null with `status` set when refused.
OidEventRequest* requestOf(MacEvent* event, NDIS_STATUS missing, NDIS_STATUS* status) {
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                      : nullptr;
  if (!r || !r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    *status = missing;
    return nullptr;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (r->kind == kOidKindPublicSet) {
    *status = NDIS_STATUS_INVALID_OID;
    return nullptr;
  }
  return r;
}

// The answer into the request: a buffer (a method's output) shorter than `length` gets the
// length as bytes needed and 0xC0010014.
NDIS_STATUS answer(OidEventRequest* r, const void* data, ULONG length) {
  const ULONG room = mmacIsMethodKind(r->kind) ? r->outputLength : r->bufferLength;
  if (room < length) {
    *r->bytesNeeded = length;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  RtlCopyMemory(r->buffer, data, length);
  *r->bytesWritten = length;
  return NDIS_STATUS_SUCCESS;
}

// The station table's and the variable-length table's lockers, with the RXON last sent
// read under them (the fields up to its channel). Release ends them early.
class SpeedTables {
 public:
  explicit SpeedTables(LinkQualityService* s) : mib_(s->head.mib) {
    request_.staTable = s->head.staTable;
    request_.varLenTable = s->head.varLenTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
    if (!held_) {
      BREADCRUMB();
      return;
    }
    haveRxOn_ = mibOrdVarLenTblRead(s->head.varLenTable, MIB_VL_RXON_SENT, sizeof(rxOn_), rxOn_) ==
                NDIS_STATUS_SUCCESS;
    if (!haveRxOn_) BREADCRUMB();
  }
  ~SpeedTables() { Release(); }
  SpeedTables(const SpeedTables&) = delete;
  SpeedTables& operator=(const SpeedTables&) = delete;
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }
  bool held() const { return held_; }
  bool haveRxOn() const { return haveRxOn_; }
  ULONG filterFlags() const {
    ULONG v = 0;
    if (haveRxOn_) RtlCopyMemory(&v, rxOn_ + offsetof(RxOnParams, filterFlags), sizeof(v));
    return v;
  }
  UCHAR deviceType() const { return haveRxOn_ ? rxOn_[offsetof(RxOnParams, deviceType)] : 0; }

 private:
  Mib* mib_;
  MibLockRequest request_{};
  UCHAR rxOn_[offsetof(RxOnParams, channel)] = {};
  bool held_ = false;
  bool haveRxOn_ = false;
};

// The station's current or maximum speed. Station-table locker held.
ULONG stationSpeed(LinkQualityService* s, void* record, BOOLEAN useMaximum) {
  void* field = nullptr;
  if (mibStaTblGetFld(s->head.staTable, kMmacStaFieldRate, record, &field) != NDIS_STATUS_SUCCESS || !field) {
    BREADCRUMB();
    return 0;
  }
  const auto* station = static_cast<const TlcStationContext*>(field);
  return useMaximum ? rsMgrGetMaxLinkSpeed(&s->rsMgr, station) : rsMgrGetLinkSpeed(&s->rsMgr, station);
}

// The associated link's speed S of the scheme; `failed` when a part of it could not be had
// (S is what it got that far). `peerMaximum` asks the maximum link speed's question (MAC
// type 0 has a query of its own for it). Both lockers held.
ULONG associatedSpeed(LinkQualityService* s, FlowContext* flow, UCHAR deviceType, BOOLEAN useMaximum,
                      bool peerMaximum, bool* failed) {
  ULONG speed = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (s->macType == 0) {
    if (peerMaximum && deviceType != kRxOnDeviceIbss)
      status = mRateScaleGetMaxRate(&s->rateScale, flow, &speed);
    else
      status = mRateScaleGetLinkSpeed(&s->rateScale, flow, deviceType, useMaximum, &speed);
  } else if (deviceType == kRxOnDeviceIbss) {
    status = prvmLinkQualGetIbssLinkSpeed(s, useMaximum, &speed);
  } else {
    status = prvmLinkQualGetBssLinkSpeed(s, useMaximum, &speed);
  }
  *failed = status != NDIS_STATUS_SUCCESS;
  return speed;
}

// The unassociated maxima of the configuration: the registry's before the first NIC
// set-up, the MIB's afterwards.
UtilLinkSpeed unassociatedMaxima(LinkQualityService* s) {
  UtilLinkSpeedState state{0, 0, 0, 0, s->txAntennas};
  if (ord(s, MIB_NIC_SETUP_DONE) == 0) {
    MibRegIntTable* reg = s->head.regIntTable;
    if (mibRegTblGet(reg, kMlqRegIEEE11nMode, &state.ht) != NDIS_STATUS_SUCCESS ||
        mibRegTblGet(reg, kMlqRegModulationType, &state.enabled) != NDIS_STATUS_SUCCESS ||
        mibRegTblGet(reg, kMlqRegChannelWidth52, &state.fat40A) != NDIS_STATUS_SUCCESS ||
        mibRegTblGet(reg, kMlqRegChannelWidth24, &state.fat40B) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  } else {
    state.ht = ord(s, MIB_HT_MODE);
    state.fat40A = ord(s, MIB_CHANNEL_WIDTH_52);
    state.fat40B = ord(s, MIB_CHANNEL_WIDTH_24);
    const ULONG rates = ord(s, MIB_SUPPORTED_RATES);
    state.enabled = (rates & 0xFF) || ((rates >> 16) & 0xFF) ? 2 : 0;
  }
  UtilLinkSpeed speeds{};
  utilGetMaxLinkSpeedWhenUnAssoc(&state, &speeds);
  return speeds;
}

bool htSupported(LinkQualityService* s) { return (ord(s, MIB_HT_SUPPORTED) & 0xFFFF) != 0; }

}  // namespace

NDIS_STATUS prvmLinkQualGetBssLinkSpeed(LinkQualityService* s, BOOLEAN useMaximum, ULONG* outSpeed) {
  if (!s || !outSpeed) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *outSpeed = 0;
  UCHAR peer[6] = {};
  NDIS_STATUS status = prvmLinkQualGetPeerAddressLocked(s, peer);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  void* record = nullptr;
  if (mibStaTblGetExact(s->head.staTable, peer, kLqPeerKindMain, &record) != NDIS_STATUS_SUCCESS || !record) {
    BREADCRUMB();
    return WDRV_STATUS_NO_STATION;
  }
  *outSpeed = stationSpeed(s, record, useMaximum);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmLinkQualGetIbssLinkSpeed(LinkQualityService* s, BOOLEAN useMaximum, ULONG* outSpeed) {
  if (!s || !outSpeed) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG legacyMax = 0;
  {
    SpeedLock lock(&s->linkSpeed);
    legacyMax = s->linkSpeed.unassocLegacyMax;
  }
  ULONG largest = 0;
  MibStationTable* table = s->head.staTable;
  for (ULONG64 live = table ? table->liveSlots : 0; live; live &= live - 1) {
    const ULONG index = static_cast<ULONG>(__builtin_ctzll(live));
    if (index > table->maxRecords) break;
    const MibStationEntryHeader& header = table->headers[index];
    if (header.type != kLqPeerKindMain || groupAddressed(header.macAddress)) continue;
    const ULONG speed = stationSpeed(s, header.record, useMaximum);
    if (speed > largest) largest = speed;
    if (largest != 0 && largest == legacyMax) break;
  }
  *outSpeed = largest ? largest : legacyMax;
  return NDIS_STATUS_SUCCESS;
}

void prvmLinkQualReleaseSpeedHold(LinkQualityService* s) {
  SpeedLock lock(&s->linkSpeed);
  s->linkSpeed.lastChange = kNone;
}

ULONG prvmLinkQualReportedSpeed(LinkQualityService* s) {
  SpeedLock lock(&s->linkSpeed);
  return s->linkSpeed.reported;
}

NDIS_STATUS mLinkQualEvLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  OidEventRequest* r = requestOf(event, WDRV_STATUS_BAD_ARGUMENT, &status);
  if (!r) return status;
  const BOOLEAN firstFrames = __atomic_load_n(&s->txCompletions, __ATOMIC_RELAXED) < kFirstFramesAtMaximum;
  bool associated = false, failed = false;
  ULONG speed = 0;
  {
    SpeedTables tables(s);
    associated = (tables.filterFlags() & kRxOnAssociated) && ord(s, MIB_NIC_BUSY) != kNicBusy;
    if (associated && tables.held())
      speed = associatedSpeed(s, flow, tables.deviceType(), firstFrames, false, &failed);
  }
  if (failed) BREADCRUMB();
  const UtilLinkSpeed maxima = associated ? UtilLinkSpeed{} : unassociatedMaxima(s);
  const bool ht = htSupported(s);
  ULONG reported = 0;
  {
    SpeedLock lock(&s->linkSpeed);
    LqLinkSpeedState& h = s->linkSpeed;
    // Read under the lock: a query that read its time earlier but took the lock later
    // would otherwise see a stored time ahead of its own.
    const ULONG64 now = systemTime();
    if (associated) {
      h.notAssocSince = kNone;
    } else {
      if (h.notAssocSince == kNone) h.notAssocSince = now;
      if (h.reported == 0 || (now >= h.notAssocSince && now - h.notAssocSince > kUnassocKeepTime)) {
        h.unassocHtMax = maxima.transmit;
        h.unassocLegacyMax = maxima.receive;
        speed = ht ? maxima.transmit : maxima.receive;
      } else {
        speed = h.reported;
      }
    }
    if (speed < h.reported && h.lastChange != kNone) {
      if (now >= h.lastChange && now - h.lastChange > kHoldTime) {
        h.reported = h.highestSeen;
        h.highestSeen = speed;
        h.lastChange = now;
      }
    } else {
      h.reported = speed;
      h.highestSeen = speed;
      h.lastChange = now;
    }
    if (speed > h.highestSeen) h.highestSeen = speed;
    reported = h.reported;
  }
  if (speed == 0) BREADCRUMB();
  return answer(r, &reported, sizeof(reported));
}

NDIS_STATUS mLinkQualEvZwlanLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (mLinkQualEvLinkSpeed(service, flow, event) != NDIS_STATUS_SUCCESS ||
      prvmLinkQualOrdinalUpdate(lqOf(service), flow) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvGetMaxLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  OidEventRequest* r = requestOf(event, STATUS_UNSUCCESSFUL, &status);
  if (!r) return status;
  ULONG speed = 0;
  bool failed = false;
  {
    SpeedTables tables(s);
    if (!tables.held() || !tables.haveRxOn()) return STATUS_UNSUCCESSFUL;
    if (tables.filterFlags() & kRxOnAssociated) {
      speed = associatedSpeed(s, flow, tables.deviceType(), TRUE, true, &failed);
    } else {
      tables.Release();
      const bool ht = htSupported(s);
      SpeedLock lock(&s->linkSpeed);
      speed = ht ? s->linkSpeed.unassocHtMax : s->linkSpeed.unassocLegacyMax;
    }
  }
  if (failed) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG bitsPerSecond = speed * 100;
  return answer(r, &bitsPerSecond, sizeof(bitsPerSecond));
}

NDIS_STATUS mLinkQualGetZpanLinkSpeed(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  OidEventRequest* r = requestOf(event, STATUS_UNSUCCESSFUL, &status);
  if (!r) return status;
  PanLinkSpeedList list{};
  {
    LqStationTableLock lock(s);
    if (!lock.held()) {
      BREADCRUMB();
    } else {
      MibStationTable* table = s->head.staTable;
      for (ULONG64 live = table ? table->liveSlots : 0; live; live &= live - 1) {
        const ULONG index = static_cast<ULONG>(__builtin_ctzll(live));
        if (index > table->maxRecords) break;
        const MibStationEntryHeader& header = table->headers[index];
        if (header.type != kLqPeerKindPan || groupAddressed(header.macAddress)) continue;
        if (list.count == kPanLinkSpeedEntries) {
          BREADCRUMB();
          continue;
        }
        PanLinkSpeedEntry& e = list.entries[list.count++];
        RtlCopyMemory(e.address, header.macAddress, sizeof(e.address));
        e.linkSpeed = stationSpeed(s, header.record, FALSE);
        e.maxLinkSpeed = stationSpeed(s, header.record, TRUE);
      }
    }
  }
  return answer(r, &list, sizeof(list));
}
