// Roam triggers and link monitoring: the 200 ms trigger tick, the missed-beacon drop, trigger
// bits from other services, the roam-scan tick, roaming prevent, the beacon-period and
// unreachable-detection OIDs, the beacon-notification threshold and the policy's view of the
// BSS table.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"

namespace {

// Turns link measurements and requests from other services into roam triggers, and answers the
// OIDs about them. Each tick reads the lower MAC's counters, then under the locks recomputes its
// own bits of roamTriggerFlags for the active BSS, masks them and reports to the roam logic
// through hPolicySetRoamEvent. Other services set or clear single bits in the same word, so the
// tick may only clear the bits it owns before the final mask. A long run of missed beacons
// bypasses the triggers and posts a disconnect event. The OID handlers share one request check and
// one way of filling in the result counts.
constexpr ULONG kTicksPerSecond = 10000000;
// Seconds between two error-rate samples, which is 100 ticks of 200 ms.
constexpr ULONG kPerSamplePeriodSec = 20;
constexpr USHORT kLowerUnicastSent = 5;

// Null when no BSS is active or its description can't be read. The pointer leads into the table's
// own record, as hPolicyConsecMissedBcons changes the entry through it, so callers take the locks
// first and drop the pointer before releasing them.
BssDescription* activeDescription(HmacPolicyService* p) {
  void* record = mibBssTblGetActive(p->bssTable);
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

// System time counts in 100 ns units, hence the division by 10,000,000 wherever seconds are
// needed.
ULONG64 now100ns() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

// Null unless the event carries at least a whole OidEventRequest, so a handler may read all its
// fields once this returns a pointer. The pointers inside the request are not checked here.
OidEventRequest* oidOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

// For result pointers that may themselves be the missing argument being reported.
void put(ULONG* where, ULONG value) {
  if (where) *where = value;
}

// The lower MAC's unicast-sent and transmit-error counters, read before the tick takes its
// locks; `status` is the first failed read's, else 0.
struct PerCounters {
  ULONG frames = 0;
  ULONG errors = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
};

PerCounters readPerCounters(HmacPolicyService* p) {
  PerCounters c;
  const NDIS_STATUS a = policyLowerGet(p, kLowerUnicastSent, &c.frames);
  const NDIS_STATUS b = policyLowerGet(p, static_cast<USHORT>(MIB_TX_ERROR_COUNT), &c.errors);
  // Both reads are made even when the first fails; the first failure wins, so a later success
  // can't hide it.
  c.status = a != NDIS_STATUS_SUCCESS ? a : b;
  return c;
}

// Packet-error-rate step of the tick from the counters read before it; the caller holds the
// policy lock. The reads' status when a baseline or a sample needed them.
NDIS_STATUS samplePacketErrorRate(HmacPolicyService* p, const PerCounters& c) {
  PolicyTriggerState& t = p->triggers;
  const ULONG64 now = now100ns();
  // The first tick only sets the starting point: without it the first sample would compare the
  // counters with stale baselines and give a meaningless rate.
  if (p->m.perFirstTick) {
    p->roamTriggerFlags &= ~0x2000u;
    p->m.perFirstTick = 0;
    t.perSampleTime = now;
    // The baselines come from the same counters the later samples read.
    if (c.status == NDIS_STATUS_SUCCESS) {
      t.perFrameBaseline = c.frames;
      t.perErrorBaseline = c.errors;
    }
    return c.status;
  }
  // Whole seconds are compared, so 19.9 s counts as 19 and still waits. Until a sample is due, bit
  // 0x2000 keeps the verdict of the previous one.
  if (static_cast<ULONG>((now - t.perSampleTime) / kTicksPerSecond) < kPerSamplePeriodSec) return NDIS_STATUS_SUCCESS;
  // The time moves on before the status is looked at, so a failed read is tried again after a full
  // period and not on the next tick.
  t.perSampleTime = now;
  if (c.status != NDIS_STATUS_SUCCESS) return c.status;
  p->roamTriggerFlags &= ~0x2000u;
  // The counters only grow between samples as far as this step cares; unsigned subtraction still
  // gives the right difference when one wraps past 32 bits.
  const ULONG sent = c.frames - t.perFrameBaseline;
  const ULONG failed = c.errors - t.perErrorBaseline;
  // Nothing sent means no rate and avoids a division by zero. The flag is already cleared, while
  // the baselines and lastPacketErrorRate stay as they were.
  if (sent == 0) return NDIS_STATUS_SUCCESS;
  t.perFrameBaseline = c.frames;
  t.perErrorBaseline = c.errors;
  const ULONG rate = failed * 100 / sent;
  t.lastPacketErrorRate = rate;
  // With 200 frames sent and 30 errors the rate is 15, so a threshold of 15 raises the bit. Under
  // 10 frames the rate is still stored for the view, but one or two errors are too small a sample
  // to trigger a roam.
  if (rate >= p->settings.packetErrorRateThreshold && sent >= 10) p->roamTriggerFlags |= 0x2000;
  return NDIS_STATUS_SUCCESS;
}

// A 4-byte Dot11 value's request checks. 0 when the request may read or write the value.
NDIS_STATUS checkValueRequest(OidEventRequest* r, bool* isSet) {
  constexpr ULONG kSize = 4;
  switch (r->kind) {
    case 1:
    case 4:
      *isSet = false;
      // bytesNeeded may be the pointer that is missing, so the size goes through put.
      if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
        put(r->bytesNeeded, kSize);
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      if (r->bufferLength < kSize) {
        *r->bytesWritten = 0;
        *r->bytesNeeded = kSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      return NDIS_STATUS_SUCCESS;
    case 2:
    case 5:
      *isSet = true;
      if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
        put(r->bytesNeeded, kSize);
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      if (r->bufferLength < kSize) {
        *r->bytesWritten = 0;
        *r->bytesNeeded = kSize;
        // A short write is reported as a bad length, while a short read above is an overflow that
        // tells the caller to come back with 4 bytes.
        return NDIS_STATUS_INVALID_LENGTH;
      }
      return NDIS_STATUS_SUCCESS;
    case 6:
    case 7:
      // Method requests are never served: even a well-formed one ends in STATUS_UNSUCCESSFUL, and
      // isSet is left untouched.
      put(r->bytesNeeded, kSize);
      if (!r->buffer || !r->methodBytesRead || !r->bytesNeeded) return NDIS_STATUS_BUFFER_OVERFLOW;
      if (r->bufferLength < kSize) return NDIS_STATUS_BUFFER_OVERFLOW;
      if (r->outputLength < kSize) return NDIS_STATUS_INVALID_LENGTH;
      return STATUS_UNSUCCESSFUL;
    default:
      return NDIS_STATUS_INVALID_DATA;
  }
}

// Call only after checkValueRequest succeeded, since both pointers are used unchecked.
void finishValue(OidEventRequest* r) {
  *r->bytesWritten = 4;
  *r->bytesNeeded = 4;
}

}  // namespace

// The rate at or below which the tick raises the TX-rate trigger, in tenths of a Mbps. The band's
// configured minimum is capped by the highest rate both sides support: a setting of 240 against a
// best common rate of 11 gives 110. Without the cap, a slow AP would trigger even at its top
// speed. The roaming view calls this too, so it shows the limit the tick applies.
ULONG prvhPolicyGetTxRateRoamThreshold(HmacPolicyService* p, const BssDescription* e) {
  RateMask mask = 0;
  ULONG foreign = 0;
  utilGetRatesFromIeDesc(&e->ie, e->key.band, &mask, &foreign);
  // When the low 16 bits of the advertised mask are empty, default rates for the band stand in, so
  // the common-rate search has something to work on.
  if ((mask & 0xFFFF) == 0) mask |= e->key.band == 1 ? 0x15 : 0x300;
  ULONG highest = 0;
  utilGetHighestCommonRate(mask, p->capabilityRates, &highest);
  ULONG threshold;
  if (e->key.band == 1)
    threshold = p->settings.minTxRateA;
  else if (e->key.band == 0)
    threshold = (e->ofdmClass == kBssOfdmBasic || e->ofdmClass == kBssOfdmSupported) ? p->settings.minTxRateG
                                                                                     : p->settings.minTxRateB;
  else
    return 0;
  // A band other than 0 or 1 has returned 0 above, which only an estimated rate of 0 can meet.
  return threshold < highest * 10 ? threshold : highest * 10;
}

// Passes the consecutive-missed-beacon setting down to the lower MAC and returns its status. A
// rejected argument also leaves a breadcrumb. It reads the setting without taking a lock itself.
NDIS_STATUS prvhPolicySetBeaconNotificationThreshold(HmacPolicyService* p) {
  ULONG count = p->settings.consecutiveMissedBeacons;
  const NDIS_STATUS status = policyLowerCommand(p, kCmdBeaconNotificationThreshold, &count, sizeof(count), false);
  if (status == WDRV_STATUS_BAD_ARGUMENT) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return status;
}

// Works in three stages: read counters unlocked, update the flags under the locks, then send the
// roam event once the inner block has released them. With no active BSS, or when the locks can't
// be had, the tick ends quietly and sends no event. A failed counter read doesn't stop the other
// triggers; its status is only returned at the end.
NDIS_STATUS hPolicyRoamTriggerTimerEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG flags;
  // The lower MAC is asked with no lock held.
  const PerCounters counters = readPerCounters(p);
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return NDIS_STATUS_SUCCESS;
    const BssDescription* e = activeDescription(p);
    if (!e) return NDIS_STATUS_SUCCESS;
    ULONG& f = p->roamTriggerFlags;
    // Bits 9 and 17 are cleared together, but only bit 9 is recomputed here. A bit 17 set through
    // hPolicySetRoamingTriggerEv therefore lasts until the next tick that finds an active BSS.
    f &= ~(0x200u | 0x20000u);
    if (static_cast<LONG>(policyOrd(p, MIB_CONSECUTIVE_MISSED_BEACONS)) >=
        static_cast<LONG>(p->settings.missedBeaconsPercent))
      f |= 0x200;
    f &= ~0x20u;
    const NeighborList* neighbors = policyNeighborList(p);
    // An active entry in the neighbor list brings its own RSSI threshold, which replaces the
    // configured one.
    const LONG threshold = neighbors->active ? static_cast<LONG>(neighbors->active->rf[4])
                                             : p->settings.roamingRssiThreshold;
    // Equality counts: with a threshold of -75, an RSSI of -75 triggers and -74 does not.
    if (e->rssi <= threshold) f |= 0x20;
    f &= ~0x400u;
    // The estimate is scaled by 10 to match the threshold's tenths: an estimate of 11 becomes 110
    // and meets a threshold of 110.
    if (static_cast<ULONG>(e->criterion[MATCHING_ESTIMATED_TX_RATE]) * 10 <= prvhPolicyGetTxRateRoamThreshold(p, e))
      f |= 0x400;
    status = samplePacketErrorRate(p, counters);
    // f refers to the stored flags, so bits that the settings disable are dropped from them as
    // well, including those set by other services.
    f &= p->settings.roamTriggerMask;
    // Copied while locked, because the event below is sent after the release.
    flags = f;
  }
  hPolicySetRoamEvent(p, flow, flags ? RoamEvent::ROAM_TRIGGER : RoamEvent::REMOVE_ROAM_TRIGGER, nullptr);
  return status;
}

// Compares the reported run of missed beacons with the smaller of two limits. Once it is reached,
// the active BSS is made unfit for selection and a disconnect event is posted.
NDIS_STATUS hPolicyConsecMissedBcons(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  // {u32 status; u32 consecutive; u32 expected; u32 received}: the count must lie inside it.
  if (!record->data || record->length < 2 * sizeof(ULONG)) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG missed;
  std::memcpy(&missed, static_cast<const UCHAR*>(record->data) + 4, sizeof(missed));
  // Read without the policy lock; the acquire pairs with the release write in
  // hPolicyDetectionThreshold.
  const ULONG threshold = ReadULongAcquire(&p->unreachableThresholdMs);
  const ULONG interval = p->triggers.beaconInterval;
  // An unread interval (0) gives no limit A, as a threshold of 0 does.
  const ULONG limitA = (threshold == 0 || interval == 0) ? 0xFFFFFFFFu : threshold / interval + 1;
  // For example, a detection threshold of 1000 with an interval of 100 gives limit A 11, and 2
  // beacon units with a setting of 5 give limit B 10, so the tenth missed beacon disconnects.
  // Limit B never exceeds 19, which bounds the wait even when limit A is off.
  ULONG limitB = static_cast<ULONG>(p->m.beaconUnits) * p->settings.consecutiveMissedBeacons;
  if (limitB > 19) limitB = 19;
  if (missed < (limitA < limitB ? limitA : limitB)) return NDIS_STATUS_SUCCESS;
  {
    PolicyLocks locks(p, true, true, true);
    if (!locks.held || !prvhPolicyActivePolicyLocked(p)) return STATUS_UNSUCCESSFUL;
    BssDescription* e = activeDescription(p);
    if (!e) return STATUS_UNSUCCESSFUL;
    // The entry is marked before the disconnect is posted. The no-match bit records the reason,
    // and priority -1 keeps the entry out of the roaming view's candidate list once it is no
    // longer active.
    e->criterion[MATCHING_MISSED_BEACONS] = 0;
    e->noMatch |= 1u << MATCHING_MISSED_BEACONS;
    e->priority = -1;
  }
  return cfCreateAndPostEvent(flow, HMAC_EV_DISCONNECT_MISSED_BEACONS, 0, nullptr, 0);
}

// One handler for two events: HMAC_EV_SET_ROAMING_TRIGGER sets a bit, the ADDTS variant clears it.
// The payload is a bit number and not a mask, so 5 means 0x20. Without an active BSS nothing
// changes and the call fails.
NDIS_STATUS hPolicySetRoamingTriggerEv(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!event || (event->id != HMAC_EV_SET_ROAMING_TRIGGER && event->id != HMAC_EV_SET_ROAMING_TRIGGER_ADDTS)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ULONG)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  ULONG bit;
  std::memcpy(&bit, event->data, sizeof(bit));
  const bool set = event->id == HMAC_EV_SET_ROAMING_TRIGGER;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held || !activeDescription(p)) return STATUS_UNSUCCESSFUL;
    // Masking with 31 keeps the shift defined, so 33 addresses bit 1.
    if (set)
      p->roamTriggerFlags |= 1u << (bit & 31);
    else
      p->roamTriggerFlags &= ~(1u << (bit & 31));
  }
  hPolicySetRoamEvent(p, flow, set ? RoamEvent::ROAM_TRIGGER : RoamEvent::REMOVE_ROAM_TRIGGER, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// Changes no trigger bits; the roam logic decides what a scan tick means in its current state.
NDIS_STATUS hPolicyRoamScanTimerEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  hPolicySetRoamEvent(policyOf(service), flow, RoamEvent::SCAN_TIMER, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// Prevent requests are counted, so they nest: after two blocks and one release the count is still
// 1. A release at 0 is ignored, which keeps the unsigned count from wrapping.
NDIS_STATUS hPolicyRoamingPreventEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < 1) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const UCHAR block = *static_cast<const UCHAR*>(event->data);
  PolicyLocks locks(p, true, false, false);
  if (!locks.held) return NDIS_STATUS_SUCCESS;
  if (block)
    p->roamingPreventCount++;
  else if (p->roamingPreventCount)
    p->roamingPreventCount--;
  return NDIS_STATUS_SUCCESS;
}

// Reads or writes triggers.beaconPeriod, a separate field from the beaconInterval that the
// missed-beacon limit uses.
NDIS_STATUS hPolicyBeaconPeriodEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* r = oidOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  bool isSet = false;
  const NDIS_STATUS check = checkValueRequest(r, &isSet);
  if (check != NDIS_STATUS_SUCCESS) return check;
  if (!isSet) {
    const ULONG value = p->triggers.beaconPeriod;
    std::memcpy(r->buffer, &value, sizeof(value));
    finishValue(r);
    return NDIS_STATUS_SUCCESS;
  }
  PolicyLocks locks(p, true, false, true);
  // A write is refused while the policy state is 1, with zero bytes reported as taken.
  if (policyOrd(p, MIB_POLICY_STATE) == 1) {
    *r->bytesWritten = 0;
    return STATUS_INVALID_DEVICE_STATE;
  }
  ULONG value;
  std::memcpy(&value, r->buffer, sizeof(value));
  if (locks.held) {
    prvhPolicyActivePolicyLocked(p);
    p->triggers.beaconPeriod = static_cast<USHORT>(value);
  }
  finishValue(r);
  return NDIS_STATUS_SUCCESS;
}

// The value is one ULONG that is read and written atomically, so neither direction needs the
// policy lock. A threshold of 0 turns limit A off in hPolicyConsecMissedBcons.
NDIS_STATUS hPolicyDetectionThreshold(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* r = oidOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  bool isSet = false;
  const NDIS_STATUS check = checkValueRequest(r, &isSet);
  if (check != NDIS_STATUS_SUCCESS) return check;
  ULONG value;
  if (isSet) {
    std::memcpy(&value, r->buffer, sizeof(value));
    WriteULongRelease(&p->unreachableThresholdMs, value);
  } else {
    value = ReadULongAcquire(&p->unreachableThresholdMs);
    std::memcpy(r->buffer, &value, sizeof(value));
  }
  finishValue(r);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyOidSvBssTblEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* r = oidOf(event);
  // Every kind is answered as a query, in the request's first count.
  ULONG* const first = r ? mmacOidFirstCount(r) : nullptr;
  if (!first || !r->bytesNeeded) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  // The smallest reply is the 1974-byte header plus one 243-byte row slot, 2217 bytes in all.
  if (!r->buffer || r->bufferLength < kSvPolicyBssTableMinimum) {
    *r->bytesNeeded = kSvPolicyBssTableMinimum;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* out = static_cast<UCHAR*>(r->buffer);
  auto* header = reinterpret_cast<SvPolicyBssTableHeader*>(out);
  // The count always covers one row slot past the rows filled: every byte it covers is
  // written, the parts no record fills as zeros.
  std::memset(out, 0, kSvPolicyBssTableMinimum);
  header->version = kSvPolicyBssTableVersion;
  PolicyLocks locks(p, false, true, false);
  MibRecordIterator* it = nullptr;
  const NDIS_STATUS found =
      locks.held ? mibBssTblGetAllRecords(p->bssTable, kMibTypeStationPort, &it) : STATUS_UNSUCCESSFUL;
  if (found != NDIS_STATUS_SUCCESS || !it) {
    // The iterator is freed on each way out, also when the call failed but still handed one back.
    if (it) mibRecordIteratorFree(it);
    header->rowCount = 0;
    *first = kSvPolicyBssTableMinimum;
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(header->neighborList, p->ccxNeighborList, sizeof(header->neighborList));
  std::memcpy(header->directedRoamList, p->ccxDirectedRoamList, sizeof(header->directedRoamList));
  void* active = mibBssTblGetActive(p->bssTable);
  // Read once, as it belongs to the connection and not to a BSS; every row repeats the same value,
  // as it does the trigger flags.
  const ULONG missed = policyOrd(p, MIB_CONSECUTIVE_MISSED_BEACONS);
  ULONG rows = 0;
  void* record = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
       s = mibRecordIteratorMoveNext(it, &record)) {
    void* field = nullptr;
    // A record without a description is skipped without advancing rows, so the reply has no gaps.
    if (mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS || !field) continue;
    const auto* e = static_cast<const BssDescription*>(field);
    // Each row needs its own space plus the spare slot. With 2460 bytes the first row fits (243
    // left), the second does not (0 left), and bytesNeeded becomes 2703. That covers just the next
    // record, so a caller may have to grow its buffer more than once. Earlier rows passed this
    // same check, so the subtraction can't go below zero.
    if (r->bufferLength - kSvPolicyBssTableMinimum - kSvPolicyBssRowSize * rows < kSvPolicyBssRowSize) {
      mibRecordIteratorFree(it);
      *r->bytesNeeded = kSvPolicyBssTableMinimum + kSvPolicyBssRowSize * (rows + 1);
      // What is already written is counted: the header and the rows filled, at least the
      // zeroed first slot.
      *first = kSvPolicyBssTableHeader + kSvPolicyBssRowSize * (rows ? rows : 1);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    auto* row = reinterpret_cast<SvPolicyBssTableRow*>(out + kSvPolicyBssTableHeader + kSvPolicyBssRowSize * rows);
    std::memset(row, 0, kSvPolicyBssRowSize);
    row->active = record == active ? 1 : 0;
    std::memcpy(row->bssid, e->key.bssid, 6);
    // Other lengths leave length and text zero from the memset.
    if (e->key.ssidLength >= 1 && e->key.ssidLength <= 32) {
      row->ssidLength = e->key.ssidLength;
      std::memcpy(row->ssid, e->key.ssid, e->key.ssidLength);
    }
    row->rssi = e->rssi;
    row->estimatedTxRate = e->criterion[MATCHING_ESTIMATED_TX_RATE];
    row->estimatedThroughput = e->criterion[MATCHING_ESTIMATED_THROUGHPUT];
    row->consecutiveMissedBeacons = missed;
    row->noMatch = e->noMatch;
    row->roamTriggerFlags = p->roamTriggerFlags;
    row->priority = e->priority;
    for (ULONG i = 0; i < kMatchingCriteria; i++) {
      row->criteria[i].value = e->criterion[i];
      row->criteria[i].weight = p->settings.weights[i];
    }
    row->phy = e->key.band == 1 ? 0 : (e->key.band == 0 && e->ofdmClass == kBssOfdmNone) ? 1 : 2;
    row->channel = e->channel;
    rows++;
  }
  mibRecordIteratorFree(it);
  // Clears the spare slot behind the last row, so no old buffer contents are counted. With two
  // rows it covers bytes 2460 to 2702, inside the 2703 reported.
  std::memset(out + kSvPolicyBssTableHeader + kSvPolicyBssRowSize * rows, 0, kSvPolicyBssRowSize);
  header->rowCount = rows;
  *first = kSvPolicyBssTableMinimum + kSvPolicyBssRowSize * rows;
  return NDIS_STATUS_SUCCESS;
}

// The event manager must already be reachable through p->head.fp. The tick, missed-beacon,
// trigger-bit and scan-tick handlers are not registered here.
void prvhPolicyRegisterTriggerEvents(HmacPolicyService* p) {
  EventManager* em = p->head.fp->eventManager;
  emRegisterHandlerForEvent(em, HMAC_EV_ROAMING_PREVENT, kPolicyServiceId, hPolicyRoamingPreventEvent);
  emRegisterHandlerForEvent(em, HMAC_EV_OID_DOT11_BEACON_PERIOD, kPolicyServiceId, hPolicyBeaconPeriodEvent);
  emRegisterHandlerForEvent(em, HMAC_EV_OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, kPolicyServiceId,
                            hPolicyDetectionThreshold);
  emRegisterHandlerForEvent(em, HMAC_EV_OID_SV_BSS_TBL_FLD_POLICY, kPolicyServiceId, hPolicyOidSvBssTblEvent);
}
