// The link-quality service's record, event table and life cycle; the per-frame walk over
// the BSS table and the missed-beacon statistics.
#include <cstddef>
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/upper_mac/aux/hlinkq_internal.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// Turns received frames and missed-beacon reports into signal figures for the BSS entries and for
// the current link. Creation subscribes the init event alone; its handler stores the table
// pointers and subscribes the others. An association opens two sample windows and adds the
// missed-beacon and termination handlers; termination closes the windows and drops those handlers.
// A management frame updates the entries of its BSSID under both locks, then posts priority events
// once the locks are released. Halt frees the windows' storage, removal the record.
constexpr char kName[] = "HMAC LINK QUALITY";
constexpr ULONG kMaxKeysPerFrame = 32;  // entries of one BSSID on one channel
constexpr LONG kRssiNotConnected = -95;

bool missing(MacService* service, FlowContext* flow, MacEvent* event) {
  return cfHandlerArgumentsMissing(service, flow, event);
}

// Counts units of 100 ns, so a difference of 10000000 is one second.
ULONG64 systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

// Does nothing until hLinkQualEvInitialize has set the ordinal table. Negative figures are stored
// as 32-bit two's complement: -95 becomes 0xFFFFFFA1, and a reader has to cast it back to LONG.
void setOrd(HLinkQualService* s, ULONG ordinal, LONG value) {
  if (s->ord) mibOrdTblSet(s->ord, ordinal, static_cast<ULONG>(value));
}

// The service lock, optionally with the BSS table's locker, through one request.
struct LinkQualLocks {
  // Before initialisation there is no Mib and held stays false. Callers must test held before they
  // touch shared fields, as the constructor has no other way to report a failure.
  LinkQualLocks(HLinkQualService* service, bool ownLock, bool bssTable) : s(service) {
    request.ownLock = ownLock ? &s->lock : nullptr;
    request.bssTable = bssTable ? s->bssTable : nullptr;
    held = s->mib && imibAquireTblLock(s->mib, &request, 1, kName) == NDIS_STATUS_SUCCESS;
  }
  ~LinkQualLocks() { release(); }
  // Clearing held makes a second call do nothing, so an early release and the destructor do not
  // release twice.
  void release() {
    if (held) imibReleaseTblLock(s->mib, &request, 1, kName);
    held = false;
  }
  HLinkQualService* s;
  MibLockRequest request{};
  bool held = false;
};

// The windows' storage is taken when the service is made and kept to its halt: an
// association only empties them. Storage that could not be had then is asked for again
// at each association (a window without it refuses every sample).
NDIS_STATUS openWindow(SampleStatistics* window, ULONG size) {
  // A reset is enough only when both buffers exist. If one is missing, the other is freed first,
  // so the new initialisation does not lose it.
  if (window->samples && window->ring) return utilSampleStatisticsReset(window);
  utilSampleStatisticsFree(window);
  return utilSampleStatisticsInit(window, size);
}

void openWindowsLocked(HLinkQualService* s) {
  const NDIS_STATUS a = openWindow(&s->missedBeacons, kLinkQualMissedWindow);
  const NDIS_STATUS b = openWindow(&s->rssi, kLinkQualRssiWindow);
  s->windowsCreated = 1;
  if (a != NDIS_STATUS_SUCCESS || b != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Clears just the flag, which stops new samples and the link figures; the storage stays for the
// next association.
void closeWindowsLocked(HLinkQualService* s) { s->windowsCreated = 0; }

// Can run twice on one record: halt frees the windows and hLinkQualRemoveService does so again
// later.
void freeWindowsLocked(HLinkQualService* s) {
  utilSampleStatisticsFree(&s->missedBeacons);
  utilSampleStatisticsFree(&s->rssi);
  s->windowsCreated = 0;
}

// Posts HMAC_EV_BSS_PRIORITY_UPDATED with a copy of the key; a failed allocation is
// logged and the event is not posted.
void postPriorityUpdated(FlowContext* flow, const MibBssKey* key) {
  auto* copy = static_cast<MibBssKey*>(cfAllocate(flow, sizeof(MibBssKey)));
  if (!copy) {
    BREADCRUMB();
    return;
  }
  *copy = *key;
  if (cfCreateAndPostEvent(flow, HMAC_EV_BSS_PRIORITY_UPDATED, 0, copy, sizeof(*copy)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

NDIS_STATUS hLinkQualEvMissedBeacon(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hLinkQualEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event);

void prvhLinkQualRegisterConnectedEvents(HLinkQualService* s) {
  if (fpRegisterHandler(&s->head, HMAC_EV_MISSED_BEACONS, hLinkQualEvMissedBeacon) != NDIS_STATUS_SUCCESS ||
      fpRegisterHandler(&s->head, HMAC_EV_CONNECTION_TERMINATED, hLinkQualEvTerminateConnection) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

// Called from hLinkQualEvTerminateConnection, which thereby disables its own subscription while it
// runs; the next association registers both again.
void prvhLinkQualUnregisterConnectedEvents(HLinkQualService* s) {
  EventManager* em = s->head.fp->eventManager;
  emDisableHandlerForEvent(em, HMAC_EV_MISSED_BEACONS, s->head.serviceId);
  emDisableHandlerForEvent(em, HMAC_EV_CONNECTION_TERMINATED, s->head.serviceId);
}

// ---- Life cycle -----------------------------------------------------------------------------

NDIS_STATUS hLinkQualEvNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return event->id == HMAC_EV_NIC_SETUP_COMPLETE ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS hLinkQualEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_RESET_COMPLETE) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The event table leads this event to hLinkQualEvSetupComplete, where the MAC type is read.
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hLinkQualEvSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_SETUP_COMPLETE) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  HLinkQualService* s = linkQualOf(service);
  ULONG macType = 0;
  const NDIS_STATUS status = linkQualLowerGet(s, kLqLowerMacType, &macType);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  // Picks the SNR method in hLinkQualityUpdateSnr: the frame's own noise figure for type 0, the
  // average silence RSSI for the others. After a failed read the flag keeps its former value, 0 in
  // a new record.
  s->perFrameNoise = macType == 0 ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hLinkQualityEvAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_ATTEMPT_TO_CONNECT) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HLinkQualService* s = linkQualOf(service);
  {
    LinkQualLocks locks(s, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // Samples of the previous BSS would otherwise weigh on the next average. A closed window needs
    // no reset here, since association empties it.
    if (s->windowsCreated) utilSampleStatisticsReset(&s->rssi);
  }
  // -95 dBm is what an RSSI index of 0 gives (0 - 95).
  setOrd(s, MIB_AVERAGE_RSSI, kRssiNotConnected);
  setOrd(s, MIB_AP_LAST_FRAME_RSSI, kRssiNotConnected);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hLinkQualEvAssociationSuccess(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_ASSOCIATION_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HLinkQualService* s = linkQualOf(service);
  // A timer unit of 0, or one that cannot be read, leaves the beacon counts unscaled.
  ULONG unit = 0;
  if (linkQualLowerGet(s, kLqLowerBeaconTimerUnit, &unit) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    unit = 0;
  }
  {
    LinkQualLocks locks(s, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    openWindowsLocked(s);
    // A time of 0 makes the elapsed time huge, so the first frame of the active BSS refreshes its
    // expected rate instead of waiting out the period.
    s->lastRateRefreshTime = 0;
    auto* active = static_cast<BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription));
    if (!active) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // One more than the whole number of units in the interval: an interval of 100 with a unit of
    // 30 gives 130 / 30 = 4. hLinkQualEvMissedBeacon divides the expected beacons by it.
    s->beaconDivisor = unit ? (active->beaconInterval + unit) / unit : 1;
    if (s->beaconDivisor == 0) s->beaconDivisor = 1;
  }
  // Comes last, so that a missed-beacon report finds the windows open and the divisor set.
  prvhLinkQualRegisterConnectedEvents(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hLinkQualEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_CONNECTION_TERMINATED) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HLinkQualService* s = linkQualOf(service);
  {
    LinkQualLocks locks(s, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // The flag and the resting values change under one hold of the service lock. Frame handlers
    // write the average RSSI and the link SNR under the same lock and only while the flag is set,
    // so a late frame cannot overwrite them.
    closeWindowsLocked(s);
    setOrd(s, MIB_AVERAGE_RSSI, kRssiNotConnected);
    setOrd(s, MIB_AP_LAST_FRAME_RSSI, kRssiNotConnected);
    setOrd(s, MIB_LINK_SNR, 0);
    setOrd(s, MIB_MISSED_BEACON_PERCENT, 0);
  }
  prvhLinkQualUnregisterConnectedEvents(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hLinkQualHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_HALT) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HLinkQualService* s = linkQualOf(service);
  // Held until the function returns, so no frame handler is using a window while it is freed. The
  // flag is cleared too, which keeps later frames away from the freed storage.
  LinkQualLocks locks(s, true, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  freeWindowsLocked(s);
  return NDIS_STATUS_SUCCESS;
}

// ---- Received frames ------------------------------------------------------------------------

// One record of the frame's BSSID: its numbers, then its expected rate.
NDIS_STATUS hLinkQualityUpdateLQparams(HLinkQualService* s, BssDescription* d, const LinkQualSample* sample,
                                       ULONG channel, bool active) {
  if (d->channel != channel) return STATUS_UNSUCCESSFUL;
  // The RSSI goes first: the SNR may come from the window's new average, and the rate update
  // further down reads d->rssi.
  prvhLinkQualUpdateRssi(s, d, sample, active);
  const NDIS_STATUS status = hLinkQualityUpdateSnr(s, d, sample, active);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (active) {
    const ULONG64 now = systemTime();
    const ULONG period = mibOrdTblGet(s->ord, MIB_RATE_REFRESH_PERIOD);
    // Whole seconds count: with a period of 5, 4.9 s gives 4 and waits, while 5.0 s refreshes. The
    // subtraction is unsigned, so a system clock set back gives a huge difference and an immediate
    // refresh.
    if ((now - s->lastRateRefreshTime) / 10000000ull >= period) {
      s->lastRateRefreshTime = now;
      prvhLinkUpdateTxrateThroughput(s, d, true);
    }
  } else {
    prvhLinkUpdateTxrateThroughput(s, d, false);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hLinkQualityEvRxMgmtFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_RX_MGMT_FRAME) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* record = static_cast<const RxMgmtFrameRecord*>(event->data);
  // Checked before the first frame byte is read; the header size covers the fixed offsets used
  // below, up to byte 21.
  if (!record || event->length < sizeof(*record) || !record->info || !record->frame ||
      record->frameLength < sizeof(Dot11MgmtHeader))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HLinkQualService* s = linkQualOf(service);
  const UCHAR* frame = record->frame;
  const HmfmRxInfo* info = record->info;
  // The upper four bits of the first byte are the subtype, bits 2-3 the type (0 for management). A
  // beacon starts with 0x80, giving subtype 8, a probe response with 0x50, giving 5. Only these
  // two update an entry's signal quality.
  const UCHAR subtype = static_cast<UCHAR>(frame[0] >> 4);
  LinkQualSample sample{info->signal, info->noiseIndex, info->qualityNumerator, info->qualityDenominator,
                        (frame[0] & 0x0C) == 0 && (subtype == 8 || subtype == 5)};
  MibBssPartialKey key{};
  // With either DS bit set the BSSID is read from the second address, at offset 10; otherwise from
  // the third, at offset 16.
  std::memcpy(key.bssid, frame + ((frame[1] & 0x03) ? 10 : 16), 6);
  key.band = (info->phyFlags & 1) ? 0 : 1;
  key.channel = info->channel;

  const MibBssKey* keys[kMaxKeysPerFrame];
  ULONG keyCount = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    // Held for the whole walk: the iterator lives in the shared service record and the entries
    // belong to the BSS table. The block closes before the events are posted, so posting runs
    // without these locks.
    LinkQualLocks locks(s, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    MibRecordIterator* it = &s->iterator;
    // An unknown BSSID is no failure.
    if (mibBssTblGetByPartialKeyExInto(s->bssTable, &key, it) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
    void* const activeRecord = mibBssTblGetActive(s->bssTable);
    void* recordPtr = nullptr;
    for (NDIS_STATUS more = mibRecordIteratorMoveFirst(it, &recordPtr); more == NDIS_STATUS_SUCCESS;
         more = mibRecordIteratorMoveNext(it, &recordPtr)) {
      void* field = nullptr;
      if (mibBssTblGetFld(s->bssTable, kBssFieldDescription, recordPtr, &field) != NDIS_STATUS_SUCCESS || !field)
        continue;
      auto* d = static_cast<BssDescription*>(field);
      status = hLinkQualityUpdateLQparams(s, d, &sample, info->channel, recordPtr == activeRecord);
      // Leaves the loop, not the function: entries already done still get their events, and the
      // failure is returned at the end.
      if (status != NDIS_STATUS_SUCCESS) break;
      // A full array costs only the event; the entry itself was already updated by the call above.
      if (keyCount == kMaxKeysPerFrame) {
        BREADCRUMB();
        continue;
      }
      // The key is copied under the locks, because the entry may change once they are dropped.
      auto* copy = static_cast<MibBssKey*>(cfAllocate(flow, sizeof(MibBssKey)));
      if (!copy) {
        BREADCRUMB();
        continue;
      }
      *copy = d->key;
      keys[keyCount++] = copy;
    }
  }
  for (ULONG i = 0; i < keyCount; i++)
    if (cfCreateAndPostEvent(flow, HMAC_EV_BSS_PRIORITY_UPDATED, 0, const_cast<MibBssKey*>(keys[i]),
                             sizeof(MibBssKey)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  return status;
}

NDIS_STATUS hLinkQualityEvRxDataFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_RX_DATA_FRAME) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* record = static_cast<const RxIndicateRecord*>(event->data);
  if (!record || event->length < sizeof(*record) || !record->info) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Only the RSSI byte of the PHY part is needed.
  static_assert(sizeof(RxPhyPart) <= sizeof(record->info->phyInfo));
  UCHAR rssi;
  std::memcpy(&rssi, record->info->phyInfo + offsetof(RxPhyPart, rssi), sizeof(rssi));
  // With no BSS entry and unknown noise, only the link SNR can change, and only for MAC types
  // without per-frame noise. The average RSSI is fed by management frames alone.
  const LinkQualSample sample{rssi, kNoiseUnknown, 0, 0, false};
  HLinkQualService* s = linkQualOf(service);
  if (!s->mib) return STATUS_UNSUCCESSFUL;
  // The service lock alone, taken directly: the request form costs two calls per frame.
#if !defined(NDEBUG)
  mibCheckOwnLockOrder(s->mib);  // as the request form checks: no table locker held here
#endif
  KIRQL irql;
  // Raises to DISPATCH_LEVEL until the release, so the lower ordinal read made inside must not
  // wait.
  KeAcquireSpinLock(&s->lock.lock, &irql);
  const NDIS_STATUS status = hLinkQualityUpdateSnr(s, nullptr, &sample, true);
  KeReleaseSpinLock(&s->lock.lock, irql);
  return status;
}

// ---- Missed beacons -------------------------------------------------------------------------

NDIS_STATUS hLinkQualEvMissedBeacon(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_MISSED_BEACONS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  if (!record || event->length < sizeof(*record) || !record->data || record->length < 20)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Copied out, so the alignment of the event data does not matter. Word 1 is the run of
  // consecutive misses, word 3 the expected beacons and word 4 the received ones.
  ULONG words[5];
  std::memcpy(words, record->data, sizeof(words));
  const ULONG consecutive = words[1];
  ULONG64 expected = words[3];
  ULONG64 received = words[4];
  HLinkQualService* s = linkQualOf(service);
  // Without expected beacons the percentage below would divide by 0, so only the run length is
  // published.
  if (expected == 0) {
    setOrd(s, MIB_MISSED_BEACONS_IN_A_ROW, static_cast<LONG>(consecutive));
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG divisor = s->beaconDivisor ? s->beaconDivisor : 1;
  // Rounds up, so a non-zero count never becomes 0: 10 expected with a divisor of 4 gives 13 / 4 =
  // 3.
  expected = (expected + divisor - 1) / divisor;
  // The cap keeps the unsigned difference expected - received from wrapping; it is then 0 at the
  // least.
  if (received > expected) received = expected;
  ULONG missedTotal = 0, expectedTotal = 0;
  const NDIS_STATUS a = mibOrdTblInterlockedIncrement(s->ord, MIB_MISSED_BEACONS_TOTAL,
                                                      static_cast<LONG>(expected - received), &missedTotal);
  const NDIS_STATUS b =
      mibOrdTblInterlockedIncrement(s->ord, MIB_EXPECTED_BEACONS_TOTAL, static_cast<LONG>(expected), &expectedTotal);
  if (a != NDIS_STATUS_SUCCESS || b != NDIS_STATUS_SUCCESS || expectedTotal == 0)
    BREADCRUMB();
  else
    mibOrdTblSet(s->ord, MIB_MISSED_BEACONS_PERCENT,
                 static_cast<ULONG>(static_cast<ULONG64>(missedTotal) * 100 / expectedTotal));
  // This report alone, 0 to 100: 3 expected and 2 received give 100 / 3 = 33.
  const LONG m = static_cast<LONG>((expected - received) * 100 / expected);
  MibBssKey key{};
  bool post = false;
  {
    LinkQualLocks locks(s, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    const auto* active = static_cast<BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription));
    if (active && active->infrastructureType == kBssInfraInfrastructure) {
      // Scaling by 128 keeps a fraction in the integer average: 33 goes in as 4224, and dividing
      // the mean by 128 gives per cent again.
      if (s->windowsCreated) utilSampleStatisticsCalcAverage(&s->missedBeacons, m * 128);
      setOrd(s, MIB_MISSED_BEACON_PERCENT, s->missedBeacons.average / 128);
      key = active->key;
      post = true;
      setOrd(s, MIB_MISSED_BEACONS_IN_A_ROW, static_cast<LONG>(consecutive));
    }
  }
  if (post) postPriorityUpdated(flow, &key);
  return NDIS_STATUS_SUCCESS;
}

// ---- Initialisation -------------------------------------------------------------------------

struct EventRow {
  ULONG id;
  EventHandler handler;
};

// The missed-beacon and termination events are absent because they are subscribed only for the
// length of an association.
constexpr EventRow kLinkQualEvents[] = {
    {HMAC_EV_NIC_SETUP_COMPLETE, hLinkQualEvNicSetupComplete},
    {HMAC_EV_RESET_COMPLETE, hLinkQualEvResetComplete},
    {HMAC_EV_SETUP_COMPLETE, hLinkQualEvSetupComplete},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hLinkQualityEvAttemptToConnect},
    {HMAC_EV_ASSOCIATION_SUCCESS, hLinkQualEvAssociationSuccess},
    {HMAC_EV_RX_MGMT_FRAME, hLinkQualityEvRxMgmtFrame},
    {HMAC_EV_RX_DATA_FRAME, hLinkQualityEvRxDataFrame},
    {HMAC_EV_HALT, hLinkQualHandleEvHalt},
};

NDIS_STATUS readRegistry(MibRegIntTable* table, ULONG index, ULONG* out) {
  const NDIS_STATUS status = mibRegTblGet(table, index, out);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS hLinkQualEvInitialize(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_INIT) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  HLinkQualService* s = linkQualOf(service);
  Mib* mib = s->head.fp->mib;
  // If a table is missing nothing is stored: s->mib stays null and LinkQualLocks refuses every
  // request.
  if (!mib || !mib->ordTable || !mib->bssTable || !mib->regIntTable) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // These pointers must be in place before the loop below registers the handlers that use them.
  s->mib = mib;
  s->ord = mib->ordTable;
  s->bssTable = mib->bssTable;
  s->lastReportTime = 0;
  s->beaconDivisor = 1;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (const EventRow& row : kLinkQualEvents)
    if (fpRegisterHandler(&s->head, row.id, row.handler) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // A failed read does not stop the others, and OR-ing keeps the result non-zero. Several failures
  // can mix their codes, so compare the result with success only.
  status |= readRegistry(mib->regIntTable, kRegHdEnabled, &s->hdEnabled);
  status |= readRegistry(mib->regIntTable, kRegHdLinkApproximationAlgo, &s->hdLinkApproximationAlgo);
  status |= readRegistry(mib->regIntTable, kRegHdSafetyMargin, &s->hdSafetyMargin);
  status |= readRegistry(mib->regIntTable, kRegRoamingChannelLoadRule, &s->channelLoadRule);
  // Above 100 is no percentage and switches the load reduction off. 100 itself is kept and brings
  // a BSS without a load element to a throughput of 0.
  if (s->channelLoadRule > 100) s->channelLoadRule = kChannelLoadRuleOff;
  return status;
}

NDIS_STATUS hLinkQualRemoveService(MacService* service) {
  if (!service) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  HLinkQualService* s = linkQualOf(service);
  freeWindowsLocked(s);
  // The service head is the first member of this allocation, so the caller's pointer is invalid
  // from here on.
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hLinkQualAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *out = nullptr;
  auto* s = static_cast<HLinkQualService*>(OsAllocateMemoryWithTag(sizeof(HLinkQualService), kLinkQualPoolTag));
  if (!s) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hLinkQualRemoveService;
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  std::memcpy(s->head.name, kName, sizeof(kName));
  s->beaconDivisor = 1;
  KeInitializeSpinLock(&s->lock.lock);
  if (utilSampleStatisticsInit(&s->missedBeacons, kLinkQualMissedWindow) != NDIS_STATUS_SUCCESS ||
      utilSampleStatisticsInit(&s->rssi, kLinkQualRssiWindow) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // The other handlers wait for the init event, since they need the pointers it sets. A failure
  // here undoes the creation and leaves *out null.
  if (fpRegisterHandler(&s->head, HMAC_EV_INIT, hLinkQualEvInitialize) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    freeWindowsLocked(s);
    OsFreeMemory(s);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
