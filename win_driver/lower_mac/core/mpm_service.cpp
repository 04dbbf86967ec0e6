// The power service's record, subscriptions, the effective level, thermal hysteresis,
// grants, CAM state, and its OIDs and events.
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mpm_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace {

// Keeps one power-save record per lower MAC and turns each event into a change of that record
// followed by an update. An update settles the effective level from the requested mode, the PAN
// link and the thermal level, sends a vector unless power management is off, the NIC is busy or
// the record is frozen, and then refreshes the CAM state. Adding the service allocates the record
// and subscribes the handlers; the init event fills it from the registry, and set-up opens the
// gate for vectors. Handlers change the shared record under its spin lock and report throttling
// upward after releasing it.
constexpr char kName[] = "MMAC POWER SERVICE";
// When the connection priority in the registry has this value, set-up leaves power management off
// and updates send no vector.
constexpr ULONG kConnectionPriorityNoPm = 4;
// PCI configuration offset of the word whose bit 0 decides the PCI link flag in the table.
constexpr ULONG kPciLinkWordOffset = 0xF0;
constexpr LONG kKelvinOffset = 273;
// Exclusive upper bound in degrees Celsius: a reading of 110 or more is rejected as invalid, not
// treated as very hot.
constexpr LONG kTemperatureLimit = 110;
// RXON device types that do not end the wait for the wake-on-WLAN vector.
constexpr UCHAR kRxOnDeviceWowWait1 = 7;
constexpr UCHAR kRxOnDeviceWowWait2 = 8;
// The record is 68 bytes of text followed by eleven 32-bit words: 68 + 44 = 112.
constexpr ULONG kBssViewRecordLength = 112;
constexpr ULONG kBssViewTextLength = 68;

// The private and public forms of a request are handled alike; a kind that is neither query nor
// set fails both tests, and the handlers refuse it.
bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// Holds the service's spin lock for a scope, so the early returns inside the handlers release it
// too. The lock raises the IRQL to DISPATCH_LEVEL and is not recursive: code holding it must not
// call updateLocked, which takes it again.
class MpmLock {
 public:
  explicit MpmLock(MpmService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &irql_); }
  ~MpmLock() { Release(); }
  // Lets a handler drop the lock before the scope ends. Clearing held_ keeps the destructor from
  // releasing it a second time.
  void Release() {
    if (held_) KeReleaseSpinLock(&s_->lock, irql_);
    held_ = false;
  }
  MpmLock(const MpmLock&) = delete;
  MpmLock& operator=(const MpmLock&) = delete;

 private:
  MpmService* s_;
  KIRQL irql_ = PASSIVE_LEVEL;
  bool held_ = true;
};

// Checks that the event carries a whole request and zeroes its two counts, so a handler that fails
// later leaves no stale count behind. The count pointers and the buffer may still be null here;
// callers test those they need.
OidEventRequest* requestOf(MacEvent* event) {
  if (!event || !event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  return r;
}

// Copies byte by byte, so the source needs no alignment; the caller must have checked that four
// bytes are there.
ULONG read32(const void* p) {
  ULONG v;
  RtlCopyMemory(&v, p, sizeof(v));
  return v;
}
USHORT read16(const void* p) {
  USHORT v;
  RtlCopyMemory(&v, p, sizeof(v));
  return v;
}

bool nicBusy(MpmService* s) { return mibOrdTblGet(s->head.ordTable, MIB_NIC_BUSY) != 0; }

// Any source other than 1 counts as battery, not just 0.
ULONG autoIndex(MpmService* s) { return s->powerSource == 1 ? s->acAutoIndex : s->batteryAutoIndex; }

// Only requester bits 1-5 count, so the mask must contain 0x3E. With bit 5 cleared it is 0x1E and
// the vote fails; bit 0 or bits above 5 make no difference.
bool allGranted(ULONG mask) { return (mask & kMpmGrantAll) == kMpmGrantAll; }

// Maps the operating system's mode to a level. Mode 0, the unset mode -1 and unknown values all
// give level 0. Levels 2 and 4 are not reachable from here; level 2 can still come from the
// temperature.
ULONG levelOfMode(LONG mode) {
  switch (mode) {
    case 8: return 1;
    case 16: return 3;
    case 24: return 5;
    default: return 0;
  }
}

// Settles the level; the throttling change is reported by the caller once the service's
// lock is released.
bool settleLevel(MpmService* s) {
  // The order sets the priority: an active PAN link overrides the requested mode, and the
  // temperature overrides both. With mode 16 and the PAN link active the level drops from 3 to 0;
  // a thermal level of 2 then raises it to 2 and sets throttling.
  ULONG level = levelOfMode(s->requestedMode);
  if (s->panActive == 1) level = 0;
  UCHAR throttling = 0;
  // The comparison is strict: a thermal level equal to the requested one changes nothing and is
  // not throttling. Request 24 (level 5) with thermal level 5 leaves throttling at 0.
  if (s->thermalLevel > level) {
    level = s->thermalLevel;
    throttling = 1;
  }
  s->effectiveLevel = level;
  // Only a flip of the flag is reported. A move from thermal level 3 to 5 while already throttling
  // returns false.
  const bool changed = throttling != s->throttling;
  s->throttling = throttling;
  return changed;
}

// Call it without the service's lock: the indication goes to the upper flow processor, and a path
// from there back into this service would deadlock on a lock that is already held.
void reportThrottling(MpmService* s) {
  UCHAR data[kThermalThrottlingLength] = {};
  data[0] = s->throttling;
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(s->head.fp), VOKRA_EVENT_THERMAL_THROTTLING, data, sizeof(data));
}

// The level is settled and the vector sent; `*report` tells whether throttling changed.
NDIS_STATUS updateVector(MpmService* s, FlowContext* flow, bool reply, bool* report) {
  *report = settleLevel(s);
  // The level has been settled by now even when no vector goes out, so queries and the thermal
  // handler see the new value. A skipped vector counts as success.
  if (!s->pmEnabled || nicBusy(s) || s->frozen) return NDIS_STATUS_SUCCESS;
  PowerVector vector;
  prvMpmBuildVector(s, &vector);
  return prvMpmSendVector(s, flow, &vector, reply);
}

// Derives the CAM state and stores it, posting an event only when the stored value changes. The
// mode is a parameter because callers may pass one that differs from the record's current
// requestedMode. The service's lock is held by the callers.
NDIS_STATUS prvMpmPostRLCCamStateChange(MpmService* s, FlowContext* flow, LONG mode) {
  ULONG cam;
  if (mode == 0) {
    // The state is 1 when mode 0 is requested, or when no mode has been requested yet and the
    // user's index, or for automatic the index of the current power source, is 0.
    cam = 1;
  } else if (mode == kMpmModeNone &&
             (s->userPowerIndex == kMpmUserIndexAuto ? autoIndex(s) : s->userPowerIndex) == 0) {
    cam = 1;
  } else {
    // Otherwise one complete grant mask is enough for state 0. With mask A at 0x1E and mask B at
    // 0x3E the state is 0; it becomes 1 only when both are incomplete.
    cam = (!allGranted(s->grantMaskA) && !allGranted(s->grantMaskB)) ? 1 : 0;
  }
  // While power management is off or the NIC is busy the stored state stays as it was, so a later
  // call still sees the difference and posts the event.
  if (!s->pmEnabled || nicBusy(s)) return NDIS_STATUS_SUCCESS;
  const ULONG old = mibOrdTblGet(s->head.ordTable, MIB_RLC_CAM_STATE);
  mibOrdTblSet(s->head.ordTable, MIB_RLC_CAM_STATE, cam);
  if (old == cam || !flow) return NDIS_STATUS_SUCCESS;
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, MMAC_EV_CAM_POWER_STATE, 0, nullptr, 0);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// The update step: vector, then CAM state with the requested mode.
NDIS_STATUS update(MpmService* s, FlowContext* flow, bool reply, bool* report) {
  // The returned status is the vector's alone; a failure to post the CAM event leaves only a
  // breadcrumb.
  const NDIS_STATUS status = updateVector(s, flow, reply, report);
  prvMpmPostRLCCamStateChange(s, flow, s->requestedMode);
  return status;
}

// The usual last step of a handler: it takes the lock itself, so the caller must have released its
// own. The inner scope ends before the throttling report, which therefore runs unlocked.
NDIS_STATUS updateLocked(MpmService* s, FlowContext* flow) {
  bool report = false;
  NDIS_STATUS status;
  {
    MpmLock hold(s);
    status = update(s, flow, true, &report);
  }
  if (report) reportThrottling(s);
  return status;
}


// Applies one adapter-wide setting to levels 1-5 of all three rows: bit 0 of the configuration
// word set clears the flag, bit 0 clear sets it. If the read fails, the table keeps the flags it
// was filled with.
void applyPciLinkBit(MpmService* s) {
  USHORT word = 0;
  if (alonExReadPciConfig(s->alon, kPciLinkWordOffset, sizeof(word), &word) != STATUS_SUCCESS) {
    BREADCRUMB();
    return;
  }
  // Level 0 stays all zero: it is the always-awake vector.
  for (ULONG r = 0; r < kMpmRows; r++) {
    for (ULONG l = 1; l < kMpmLevels; l++) {
      USHORT& flags = s->table[r][l].vector.flags;
      if (word & 1) {
        flags &= static_cast<USHORT>(~kPowerFlagPciLink);
      } else {
        flags |= kPowerFlagPciLink;
      }
    }
  }
}

// ---- Handlers ----------------------------------------------------------------------------

NDIS_STATUS mpmHandleEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  Mib* mib = service->fp ? service->fp->mib : nullptr;
  if (!mib || !mib->ordTable || !mib->regIntTable || !mib->varLenTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  service->mib = mib;
  service->ordTable = mib->ordTable;
  service->regIntTable = mib->regIntTable;
  service->varLenTable = mib->varLenTable;
  service->staTable = mib->staTable;
  MpmLock hold(s);
  // Level 6 lies outside the table and means no level has been settled yet. Until then a power
  // mode query fails with NDIS_STATUS_INVALID_DATA, and a temperature change is stored without an
  // update.
  s->effectiveLevel = kMpmLevelUnset;
  s->requestedMode = kMpmModeNone;
  s->powerSource = 1;
  s->userPowerSource = kMpmUserSourceNone;
  s->dtimPeriod = kMpmDtimUnknown;
  s->row = 1;
  s->grantMaskA = s->grantMaskB = kMpmGrantAll;
  s->pmEnabled = 0;
  s->frozen = s->savedFrozen = 0;
  s->thermalLevel = 0;
  s->throttling = 0;
  s->panActive = 0;
  s->keepAlivePeriod = 0;
  s->userPowerIndex = mibRegTblGet(mib->regIntTable, kMpmRegPowerIndex);
  mibOrdTblSet(mib->ordTable, MIB_PM_USER_POWER_INDEX, s->userPowerIndex);
  s->batteryAutoIndex = mibRegTblGet(mib->regIntTable, kMpmRegBatteryAutoIndex);
  s->acAutoIndex = mibRegTblGet(mib->regIntTable, kMpmRegAcAutoIndex);
  // The order matters: filling the table comes first, because it would overwrite the PCI link bits
  // and the registry overrides written by the next two steps.
  prvMpmInitTable(s);
  applyPciLinkBit(s);
  // The automatic index 6 has no column in the six-level table, so the overrides apply only to a
  // fixed index 0-5. They go into row 1, the row selected above.
  if (s->userPowerIndex < kMpmLevels) prvMpmGetDebugRegistryParams(s, &s->table[1][s->userPowerIndex].vector);
  // Only a fixed index 1-5 passes 1; index 0 and the automatic index 6 both pass 0.
  alonSetNicPmEnabled(s->alon, s->userPowerIndex >= 1 && s->userPowerIndex <= 5 ? 1 : 0);
  return NDIS_STATUS_SUCCESS;
}

// Also serves reset completion and resume, so it turns power management back on after a suspend.
// Mask B is restored to all granted, while mask A and the frozen flag keep their values.
NDIS_STATUS mpmHandleEvSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  // The completion event is created before the record is touched: if it cannot be had, the handler
  // fails with nothing changed, and after this point the answer is ready to post whatever the
  // update returns.
  MacEvent* complete = cfCreateEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  if (!complete) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    MpmLock hold(s);
    s->grantMaskB = kMpmGrantAll;
    s->pmEnabled = mibRegTblGet(service->regIntTable, kMpmRegConnectionPriority) != kConnectionPriorityNoPm;
  }
  const NDIS_STATUS status = updateLocked(s, flow);
  // Set-up completes even when the first vector fails: the system service counts the
  // answers, and the next update sends a vector.
  cfPostEvent(flow, complete);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Requests mode 0 and updates without a reply callback. The level becomes 0 unless the thermal
// level is higher, and a failed vector does not fail the halt.
NDIS_STATUS mpmHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  MpmLock hold(s);
  s->requestedMode = 0;
  bool report = false;
  if (updateVector(s, flow, false, &report) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  prvMpmPostRLCCamStateChange(s, flow, 0);
  return NDIS_STATUS_SUCCESS;
}

// Suspend and radio off: no vector until set-up or radio on (the microcode keeps the last).
void disablePowerManagement(MpmService* s) {
  // Clearing panActive as well means that a PAN link still up afterwards must be announced again:
  // the next active event then differs from the stored value and is not dropped as a duplicate.
  MpmLock hold(s);
  s->pmEnabled = 0;
  s->panActive = 0;
}

NDIS_STATUS mpmHandleEvSuspend(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  disablePowerManagement(mpmOf(service));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mpmHandleEvRadioOff(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  disablePowerManagement(mpmOf(service));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mpmHandleEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  {
    MpmLock hold(s);
    s->pmEnabled = 1;
  }
  return updateLocked(s, flow);
}

// Reads or sets the user's power index, 0-5 for a fixed level or 6 for automatic. A set mirrors
// the index into the ordinal table and then runs an update.
NDIS_STATUS mpmHandleEvOidUsrPowerMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The length is tested only for queries and sets, so another kind of request gets
  // NDIS_STATUS_INVALID_OID whatever its length.
  if (r->bufferLength < sizeof(ULONG) && (isQuery(r->kind) || isSet(r->kind))) {
    *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (isQuery(r->kind)) {
    RtlCopyMemory(r->buffer, &s->userPowerIndex, sizeof(ULONG));
    *r->bytesWritten = sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  const ULONG index = read32(r->buffer);
  // The registry's range; the table is indexed with it.
  if (index > kMpmUserIndexAuto) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  {
    MpmLock hold(s);
    s->userPowerIndex = index;
    mibOrdTblSet(service->ordTable, MIB_PM_USER_POWER_INDEX, index);
  }
  *r->bytesWritten = sizeof(ULONG);
  return updateLocked(s, flow);
}

// Queries and sets differ in size: a query needs 12 bytes, a set reads only the first 4, holding
// the source and then the user source.
NDIS_STATUS mpmHandleEvOidUsrPowerSource(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (isQuery(r->kind)) {
    if (r->bufferLength < kPowerSourceQueryLength) {
      *r->bytesNeeded = kPowerSourceQueryLength;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    auto* out = static_cast<UCHAR*>(r->buffer);
    const USHORT source = static_cast<USHORT>(s->powerSource);
    const ULONG none = 0xFFFFFFFF;
    RtlCopyMemory(out, &source, 2);
    RtlCopyMemory(out + 2, &s->userPowerSource, 2);
    RtlCopyMemory(out + 4, &none, 4);
    RtlCopyMemory(out + 8, &none, 4);
    *r->bytesWritten = kPowerSourceQueryLength;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  if (r->bufferLength < sizeof(ULONG)) {
    *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  {
    MpmLock hold(s);
    // Two 16-bit values: the little-endian bytes 01 00 02 00 set the source to 1 and the user
    // source to 2.
    s->powerSource = read16(r->buffer);
    s->userPowerSource = read16(static_cast<UCHAR*>(r->buffer) + 2);
  }
  // The bytes read, not the query's size.
  *r->bytesWritten = sizeof(ULONG);
  return updateLocked(s, flow);
}

NDIS_STATUS mpmHandleEvWinPowerSource(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ULONG)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MpmService* s = mpmOf(service);
  {
    MpmLock hold(s);
    // Here the source is a full 32-bit value, and the user source is reset to 0xFFFF, replacing
    // whatever an earlier power source request had stored.
    s->powerSource = read32(event->data);
    s->userPowerSource = kMpmUserSourceNone;
  }
  return updateLocked(s, flow);
}

// A set stores the operating system's mode and updates; a query answers from the effective level,
// not from the stored request. After a set of 8, a thermal level of 5 makes the query return 24.
NDIS_STATUS mpmHandleEvOidWinPowerMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != MMAC_EV_OID_DOT11_POWER_MGMT_REQUEST) return STATUS_UNSUCCESSFUL;
  MpmService* s = mpmOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!r->buffer || !r->bytesWritten) {
    BREADCRUMB();
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);  // a set's length failure carries it too
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (isQuery(r->kind)) {
    if (r->bufferLength < sizeof(ULONG)) {
      if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ULONG mode;
    // The reverse of levelOfMode, with levels 2 and 4 folded into the mode just below them: a
    // thermal level of 2 reads back as 8. The unset level 6 falls to the default.
    switch (s->effectiveLevel) {
      case 0: mode = 0; break;
      case 1:
      case 2: mode = 8; break;
      case 3:
      case 4: mode = 16; break;
      case 5: mode = 24; break;
      default: return NDIS_STATUS_INVALID_DATA;
    }
    RtlCopyMemory(r->buffer, &mode, sizeof(mode));
  } else if (isSet(r->kind)) {
    if (r->bufferLength < sizeof(ULONG)) {
      if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    {
      MpmLock hold(s);
      // The value is stored unchecked; one that levelOfMode does not know settles at level 0.
      s->requestedMode = static_cast<LONG>(read32(r->buffer));
    }
    const NDIS_STATUS status = updateLocked(s, flow);
    if (status != NDIS_STATUS_SUCCESS) return status;
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  *r->bytesWritten = sizeof(ULONG);
  if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

// Lets other services vote on power saving. Each requester owns one bit in masks A and B, and work
// is done only when a mask becomes complete or stops being so. Losing grant A sends one vector for
// mode 0 and freezes the record; completing it thaws the record and sends the normal vector again.
NDIS_STATUS mpmHandleEvOidPowerMgmtState(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->bufferLength < kPowerMgmtStateLength) {
    *r->bytesNeeded = kPowerMgmtStateLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* b = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r->kind)) {
    RtlZeroMemory(b, kPowerMgmtStateLength);
    b[0] = static_cast<UCHAR>(s->effectiveLevel);
    RtlCopyMemory(b + 4, &s->grantMaskA, 4);
    *r->bytesWritten = kPowerMgmtStateLength;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  // The remainder keeps the shift below 32, since a larger shift count is undefined. Requester 5
  // gives the bit 0x20.
  const ULONG bit = 1u << (read32(b + 4) % 32);
  bool report = false;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool updateAfter = false;
  {
    MpmLock hold(s);
    const bool wasA = allGranted(s->grantMaskA), wasB = allGranted(s->grantMaskB);
    s->grantMaskA = b[0] ? (s->grantMaskA | bit) : (s->grantMaskA & ~bit);
    s->grantMaskB = b[1] ? (s->grantMaskB | bit) : (s->grantMaskB & ~bit);
    *r->bytesWritten = kPowerMgmtStateLength;
    // A second refusal while another requester already refuses ends here, so the same vector is
    // not sent twice; the masks have been stored all the same.
    if (wasA == allGranted(s->grantMaskA) && wasB == allGranted(s->grantMaskB)) return NDIS_STATUS_SUCCESS;
    // With mask A complete, mask B is reset to all granted too. The update is left until the lock
    // is released, because updateLocked takes it itself.
    if (allGranted(s->grantMaskA)) {
      s->grantMaskB = kMpmGrantAll;
      s->frozen = 0;
      updateAfter = true;
    } else {
      // Thawed for a moment, as updateVector sends nothing while the record is frozen.
      s->frozen = 0;
      if (s->requestedMode != 0) {
        const LONG mode = s->requestedMode;
        // Mode 0 is borrowed for this one vector and the real request is put back, so it is not
        // lost when the grants return. The CAM state is worked out from the real mode. If mode 0
        // was already requested, only the freeze is needed.
        s->requestedMode = 0;
        status = updateVector(s, flow, true, &report);
        s->requestedMode = mode;
        prvMpmPostRLCCamStateChange(s, flow, mode);
      }
      // Later updates still settle the level but send no vector until the record is thawed.
      s->frozen = 1;
    }
  }
  if (report) reportThrottling(s);
  if (updateAfter) status = updateLocked(s, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mpmHandleEvOidUapsdDeepSleepMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  // The connection service answers this request too: its counts are left alone.
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data) : nullptr;
  if (!r || !r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->bufferLength < sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const ULONG on = read32(r->buffer);
  bool report = false;
  {
    MpmLock hold(s);
    // Entering deep sleep sends a vector for mode 16 (level 3, if neither the PAN link nor the
    // temperature changes it), then freezes the record so other updates do not replace it. The
    // previous frozen flag is saved and the real request put back.
    if (on == 1) {
      s->savedFrozen = s->frozen;
      s->frozen = 0;
      const LONG mode = s->requestedMode;
      s->requestedMode = 16;
      if (updateVector(s, flow, true, &report) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      prvMpmPostRLCCamStateChange(s, flow, 16);
      s->requestedMode = mode;
      s->frozen = 1;
    } else {
      // Any value other than 1 leaves deep sleep: the record is thawed so that a vector for the
      // real request can go out, and only then does the saved flag return.
      s->frozen = 0;
      if (update(s, flow, true, &report) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      s->frozen = s->savedFrozen;
    }
  }
  if (report) reportThrottling(s);
  // A failed vector leaves only a breadcrumb; the request itself still succeeds.
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mpmHandleEvOidBssTableActiveEntryChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  bool haveEntry = false;
  // Read before the service's lock is taken, as the call takes the variable-length table's own
  // locker.
  const USHORT dtim = prvMpmReadDtim(s, &haveEntry);
  if (!haveEntry) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A period of 0 is stored as 0xFFFF, the same value init uses for unknown, so repeated unknown
  // readings compare equal and cause no update.
  const USHORT stored = dtim == 0 ? kMpmDtimUnknown : dtim;
  {
    MpmLock hold(s);
    if (stored == s->dtimPeriod) return NDIS_STATUS_SUCCESS;
    s->dtimPeriod = stored;
    // The period chooses the table row: 1-2 gives row 0, 3-10 row 1 and above 10 row 2. An unknown
    // period keeps the row chosen before.
    if (dtim != 0) s->row = dtim <= 2 ? 0 : (dtim <= 10 ? 1 : 2);
  }
  return updateLocked(s, flow);
}

// Turns the temperature into thermal level 0, 2, 3 or 5, with lower thresholds for leaving a level
// than for entering it, so a reading that hovers at a limit does not send a vector each time.
NDIS_STATUS mpmHandleEvTemperatureChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  if (mibRegTblGet(service->regIntTable, kMpmRegTmDisable) != 0) return NDIS_STATUS_SUCCESS;
  // The ordinal is in kelvin: 368 gives 95 degrees.
  const LONG t = static_cast<LONG>(mibOrdTblGet(service->ordTable, MIB_TEMPERATURE)) - kKelvinOffset;
  if (t < 0 || t >= kTemperatureLimit) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MpmLock hold(s);
  const ULONG old = s->thermalLevel;
  ULONG level;
  // Tested from hottest to coolest, with the old level widening each band. Rising to 95 gives
  // level 3; falling back, 91 keeps 3, 90 gives 2, 85 keeps 2 and 84 gives 0. Level 5 starts at
  // 100 and holds down to 96.
  if (t >= 100 || (old == 5 && t >= 96)) {
    level = 5;
  } else if (t >= 95 || (old >= 3 && t > 90)) {
    level = 3;
  } else if (t >= 90 || (old >= 2 && t >= 85)) {
    level = 2;
  } else {
    level = 0;
  }
  if (level == old) return NDIS_STATUS_SUCCESS;
  s->thermalLevel = level;
  const ULONG effective = s->effectiveLevel;
  // Released by hand because updateLocked takes the same lock.
  hold.Release();
  // An update is needed only if the temperature now exceeds the effective level or was what held
  // it up. With an effective level of 5 from the request, a thermal change from 0 to 3 is stored
  // and nothing is sent; a drop from 3 to 2 at effective level 3 does update.
  if (level > effective || old > effective || (level < old && old == effective)) return updateLocked(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mpmHandleEvKeepAliveUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer || r->bufferLength < sizeof(ULONG)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The vector of MAC type 0 has no keep-alive word, so the request succeeds without effect there.
  if (mibOrdTblGet(service->ordTable, MIB_MAC_TYPE) == 0) return NDIS_STATUS_SUCCESS;
  const ULONG seconds = read32(r->buffer);
  mibOrdTblSet(service->ordTable, MIB_KEEP_ALIVE_PERIOD, seconds);
  {
    MpmLock hold(s);
    if (seconds == s->keepAlivePeriod) return NDIS_STATUS_SUCCESS;
  }
  return updateLocked(s, flow);
}

// Stores the PAN link state, where 1 means active, and updates on a change; a repeat of the stored
// value does nothing.
NDIS_STATUS mpmHandleEvPanStatusChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length != sizeof(ULONG)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MpmService* s = mpmOf(service);
  const ULONG active = read32(event->data);
  bool report = false;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    MpmLock hold(s);
    if (active == s->panActive) return NDIS_STATUS_SUCCESS;
    s->panActive = active;
    const UCHAR frozen = s->frozen;
    // An active PAN link calls for level 0 at once, so the freeze is lifted for this update alone.
    // When the link ends the freeze stays in force, and a frozen record sends no vector.
    if (active == 1) s->frozen = 0;
    status = update(s, flow, true, &report);
    s->frozen = frozen;
  }
  if (report) reportThrottling(s);
  return status;
}

// Serves two events in turn. The end of the wake-on-WLAN configuration only subscribes this same
// handler to the RXON-sent event; the vector goes out when a suitable RXON has been sent, which is
// why that event is not in the subscription table.
NDIS_STATUS mpmHandleEvWoWConfigComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  EventManager* em = service->fp->eventManager;
  if (event->id == MMAC_EV_WOW_CONFIG_COMPLETE) {
    const NDIS_STATUS status =
        emRegisterHandlerForEvent(em, MMAC_EV_RXON_CMD_SENT, service->serviceId, mpmHandleEvWoWConfigComplete);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return status;
  }
  if (!event->data || event->length < sizeof(RxOnParams)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* rxon = static_cast<const RxOnParams*>(event->data);
  // PAN contexts: the wake-on-WLAN vector follows the station's own RXON.
  if (rxon->deviceType == kRxOnDeviceWowWait1 || rxon->deviceType == kRxOnDeviceWowWait2) return NDIS_STATUS_SUCCESS;
  // The subscription is for one use: without this, each later RXON would send the wake-on-WLAN
  // vector again.
  emDisableHandlerForEvent(em, MMAC_EV_RXON_CMD_SENT, service->serviceId);
  return prvMpmSendWowVector(s, flow);
}

NDIS_STATUS mpmHandleEvWoWPmDisable(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MpmService* s = mpmOf(service);
  // At level 0 there is no power saving to turn off, so no command is sent.
  if (s->effectiveLevel == 0) return NDIS_STATUS_SUCCESS;
  return prvMpmSendLevelZero(s, flow);
}

NDIS_STATUS mpmHandleEvDebugInfo(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}

// Writes upper-case hexadecimal without leading zeros: the digits are collected lowest first and
// written out in reverse, so 0x1A becomes "1A" and 0 becomes "0". It stops one short of room,
// leaving a place for the terminator, and writes none itself.
void appendHex(char* out, ULONG room, ULONG* at, ULONG value) {
  char digits[8];
  ULONG n = 0;
  do {
    const ULONG d = value & 0xF;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    value >>= 4;
  } while (value && n < sizeof(digits));
  while (n && *at + 1 < room) out[(*at)++] = digits[--n];
}

// Adds this service's record to a debug view. The event data holds a pointer to the view, not the
// view itself; the record's space is taken from the view's buffer, and its address is handed back
// through result.
NDIS_STATUS mpmHandleVornBssView(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(VornAllocBuffer*)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  VornAllocBuffer* view = *static_cast<VornAllocBuffer* const*>(event->data);
  PVOID area = nullptr;
  if (!view || !view->result || !view->base ||
      prvVORNallocFromBuffer(view, kBssViewRecordLength, &area) != NDIS_STATUS_SUCCESS || !area) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *view->result = area;
  MpmService* s = mpmOf(service);
  auto* out = static_cast<UCHAR*>(area);
  // Clearing the whole record also ends the text, since appendHex writes no terminator.
  RtlZeroMemory(out, kBssViewRecordLength);
  UCHAR version[4] = {};
  mibOrdVarLenTblGetLocked(service->mib, 0, sizeof(version), version);
  auto* text = reinterpret_cast<char*>(out);
  ULONG at = 0;
  // Byte 1, a dot, then byte 0, both in hexadecimal: bytes 03 12 at the start give "12.3". At most
  // five characters are used of the 68.
  appendHex(text, kBssViewTextLength, &at, version[1]);
  text[at++] = '.';
  appendHex(text, kBssViewTextLength, &at, version[0]);
  MibOrdinalTable* o = service->ordTable;
  // The order of the words is the record's layout; the constant 0 holds the place of the sixth
  // word.
  const ULONG words[] = {mibOrdTblGet(o, MIB_CHANNEL_MAX_TX_POWER), mibOrdTblGet(o, MIB_RTS_THRESHOLD),
                         mibOrdTblGet(o, MIB_FRAGMENTATION_THRESHOLD), mibOrdTblGet(o, MIB_REQUESTED_ANTENNA),
                         mibOrdTblGet(o, MIB_SUPPORTED_RATES), 0, mibOrdTblGet(o, MIB_PROTECTION_MODE),
                         mibOrdTblGet(o, MIB_LINK_TX_RATE), s->effectiveLevel, mibOrdTblGet(o, MIB_IBSS_CHANNEL),
                         mibOrdTblGet(o, MIB_IBSS_CHANNEL_52)};
  static_assert(kBssViewTextLength + sizeof(words) == kBssViewRecordLength);
  RtlCopyMemory(out + kBssViewTextLength, words, sizeof(words));
  return NDIS_STATUS_SUCCESS;
}

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// One row per event, registered in this order by mpmInit. Several events may share a handler, as
// set-up, reset completion and resume do.
const Subscription kSubscriptions[] = {
    {MMAC_EV_INIT, mpmHandleEvInit},
    {MMAC_EV_SETUP, mpmHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mpmHandleEvSetup},
    {MMAC_EV_RESUME, mpmHandleEvSetup},
    {MMAC_EV_SUSPEND, mpmHandleEvSuspend},
    {MMAC_EV_HALT, mpmHandleEvHalt},
    {MMAC_EV_RADIO_OFF, mpmHandleEvRadioOff},
    {MMAC_EV_RADIO_ON, mpmHandleEvRadioOn},
    {MMAC_EV_OID_POWER_MODE, mpmHandleEvOidUsrPowerMode},
    {MMAC_EV_OID_POWER_SOURCE, mpmHandleEvOidUsrPowerSource},
    {MMAC_EV_WIN_POWER_SOURCE, mpmHandleEvWinPowerSource},
    {MMAC_EV_OID_DOT11_POWER_MGMT_REQUEST, mpmHandleEvOidWinPowerMode},
    {MMAC_EV_POWER_MGMT_STATE, mpmHandleEvOidPowerMgmtState},
    {MMAC_EV_OID_QOS_UAPSD_DEEP_SLEEP_MODE, mpmHandleEvOidUapsdDeepSleepMode},
    {MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED, mpmHandleEvOidBssTableActiveEntryChanged},
    {MMAC_EV_TEMPERATURE_CHANGED, mpmHandleEvTemperatureChanged},
    {MMAC_EV_KEEP_ALIVE, mpmHandleEvKeepAliveUpdated},
    {MMAC_EV_PAN_STATUS_CHANGED, mpmHandleEvPanStatusChanged},
    {MMAC_EV_WOW_CONFIG_COMPLETE, mpmHandleEvWoWConfigComplete},
    {MMAC_EV_WOW_PM_DISABLE, mpmHandleEvWoWPmDisable},
    {MMAC_EV_NTF_PM_DEBUG_INFO, mpmHandleEvDebugInfo},
    {MMAC_EV_NTF_PM_DEBUG_INFO_2, mpmHandleEvDebugInfo},
    {MMAC_EV_VORN_BSS_VIEW, mpmHandleVornBssView},
};

NDIS_STATUS mpmFree(MacService* service) {
  if (!service) return STATUS_UNSUCCESSFUL;
  // The head is the first member of MpmService, so its address is the address of the whole
  // allocation.
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// Subscribes the service's handlers. 0; STATUS_UNSUCCESSFUL when a subscription fails.
NDIS_STATUS mpmInit(MpmService* s) {
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mpmAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Alon* alon = fpGetAlon(fp);
  if (!alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MpmService* s = nullptr;
  for (int attempt = 0; attempt < 7 && !s; attempt++)
    s = static_cast<MpmService*>(OsAllocateZeroedMemory(sizeof(MpmService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The record is made usable before mpmInit subscribes the handlers, since they need its flow
  // processor and lock.
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mpmFree;
  // The size of kName includes its terminating zero, so the copied name is always terminated.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->alon = alon;
  // Zeroed memory would read as a settled level 0 and a requested mode 0, so both get their unset
  // values even before the init event.
  s->effectiveLevel = kMpmLevelUnset;
  s->requestedMode = kMpmModeNone;
  KeInitializeSpinLock(&s->lock);
  if (mpmInit(s) != NDIS_STATUS_SUCCESS) {
    mpmFree(&s->head);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
