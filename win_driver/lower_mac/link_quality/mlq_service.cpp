// The link-quality service: creation, the choice of scheme, the event table, timers and
// the handlers of the service as a whole (set-up, reset, suspend, radio, halt, daemon,
// power-save vote, statistics notification, link-quality percentage, beacon threshold).
#include "win_driver/framework/driver_build.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/mpm.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// mLinkQualAddService copies this with its terminator into the service head; a static_assert there
// stops the build if a longer name no longer fits.
constexpr char kName[] = "MMAC LINK QUALITY MGR";
constexpr UCHAR kHostCmdBeaconNtfThreshold = 163;
constexpr ULONG kRxOnAssociated = 0x20;  // RXON filter flags
constexpr ULONG kRxOnBand24 = 0x01;      // RXON flags
constexpr ULONG kRxOnShortSlot = 0x10;
constexpr ULONG kLinkTxRateStart = 3;  // 54 Mbit/s OFDM as a RateNFlags word
// Value of MIB_SV_FIXED_RATE when no rate is pinned. The reset handler compares against it and
// writes it back.
constexpr ULONG kNoFixedRate = 0xFFFFFFFF;

ULONG ord(LinkQualityService* s, ULONG ordinal) { return mibOrdTblGet(s->head.ordTable, ordinal); }
// The status of the write is dropped. mLinkQualEvInit calls mibOrdTblSet directly for the starting
// rate, because there a failure has to fail the initialisation.
void setOrd(LinkQualityService* s, ULONG ordinal, ULONG value) { mibOrdTblSet(s->head.ordTable, ordinal, value); }

// MAC types 1 to 3 use rsMgr and type 0 uses rateScale. Any other type gets neither: it subscribes
// just the rows marked All, and peerMaxMbps answers 0 for it.
bool tlcScheme(const LinkQualityService* s) { return s->macType >= 1 && s->macType <= 3; }

void setSuspended(LinkQualityService* s, LONG value) { InterlockedExchange(&s->txRxStats.suspended, value); }

// The count is in units of 100 ns, so a difference divided by 10000 is in milliseconds.
ULONG64 systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

// The daemon's one-shot timer; a failure is traced, the caller goes on.
NDIS_STATUS armDaemon(LinkQualityService* s, FlowContext* flow) {
  // The last argument is 0 here, while the two timers started in mLinkQualEvInit pass 1. The
  // daemon therefore runs again only if its own handler, set-up, resume or radio on arms it anew.
  const NDIS_STATUS status =
      cfCreateAndPostDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON, nullptr, 0, s->daemonPeriod, 0);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Takes the value from the service rather than from a parameter, so a newly set threshold and the
// repeat at radio on go through the same path. The payload is allocated from the flow and not
// placed on this stack frame.
NDIS_STATUS sendBeaconThreshold(LinkQualityService* s, FlowContext* flow) {
  auto* payload = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  if (!payload) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *payload = s->beaconThreshold;
  HostCommand command{kHostCmdBeaconNtfThreshold, sizeof(ULONG), payload, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

// Null stands for both a missing and a too short record, so callers must test the result before
// they touch any field of the request.
const OidEventRequest* requestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

ULONG bitCount(ULONG v) { return static_cast<ULONG>(__builtin_popcount(v)); }

// Rows of the event table: every MAC type, only MAC type 0's, or only the rate-scaling
// manager's (1-3).
enum class Rows { All, Brisel, Tlc };
// One event id may stand in two rows with different handlers, as MMAC_EV_TX_COMPLETE does. The
// rows field then decides which of them a given MAC type registers, and a MAC type never gets
// both.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
  Rows rows;
};

constexpr Subscription kSubscriptions[] = {
    {MMAC_EV_TX_COMPLETE, mLinkQualBriselEvTxComplete, Rows::Brisel},
    {MMAC_EV_TX_RATE_SELECTION, mLinkQualBriselEvTxRateSelection, Rows::Brisel},
    {MMAC_EV_RXON_CMD_SENT, mLinkQualBriselEvRxOnCommandSent, Rows::Brisel},
    {MMAC_EV_OID_PNP_SET_POWER, mLinkQualBriselEvOidPnpSetPower, Rows::Brisel},
    {MMAC_EV_WOW_CONFIG, mLinkQualBriselEvWowConfig, Rows::Brisel},
    {MMAC_EV_NEW_STATION_ADDED, mLinkQualBriselEvNewStationAdded, Rows::Brisel},
    {MMAC_EV_TX_COMPLETE, mLinkQualEvTxComplete, Rows::Tlc},
    {MMAC_EV_AGGREGATED_TX_RESPONSE, mLinkQualEvAggregatedTxResponse, Rows::Tlc},
    {MMAC_EV_BA_RESPONSE, mLinkQualEvBaResponse, Rows::Tlc},
    {MMAC_EV_INIT_TEST_STA, mLinkQualInitQjdSta, Rows::Tlc},
    {MMAC_EV_TEST_FIXED_RATE, mLinkQualQjdFixedRate, Rows::Tlc},
    {MMAC_EV_OID_ALLOWED_TX_ANTENNAS, mLinkQualEvOidSetTxAntennas, Rows::Tlc},
    {MMAC_EV_ANTENNA_STATUS, mLinkQualAntenaStatus, Rows::Tlc},  // only while "tlcValidAntenna" is 0
    {MMAC_EV_RXON_CMD_SENT, mLinkQualEvRxOnCommandSent, Rows::Tlc},
    {MMAC_EV_OID_PNP_SET_POWER, mLinkQualEvOidPnpSetPower, Rows::Tlc},
    {MMAC_EV_WOW_CONFIG, mLinkQualEvWowConfig, Rows::Tlc},
    {MMAC_EV_NEW_STATION_ADDED, mLinkQualNewStationAdded, Rows::Tlc},
    {MMAC_EV_STATION_UPDATED, mLinkQualStationUpdated, Rows::Tlc},
    {MMAC_EV_OID_SV_TLC_THRESHOLDS, mLinkQualSvSettings, Rows::Tlc},
    {MMAC_EV_OID_SV_TLC_PARAMETERS, mLinkQualSvSettings, Rows::Tlc},
    {MMAC_EV_OID_SV_OID_BA_HISTORY, mLinkQualSvSettings, Rows::Tlc},
    {MMAC_EV_OID_SV_LINK_QUAL_CMD, mLinkQualSvSettings, Rows::Tlc},
    {MMAC_EV_OID_MMAC_ADDBA, mLinkQualOidAddBa, Rows::Tlc},
    {MMAC_EV_OID_MMAC_INITIATOR_DELBA, mLinkQualOidDelba, Rows::Tlc},
    {MMAC_EV_OID_MMAC_REMOTE_BA, mLinkQualOidRemoteBA, Rows::Tlc},
    {MMAC_EV_BA_STATUS, mLinkQualEvBAStatus, Rows::Tlc},
    {MMAC_EV_OID_GEN_LINK_SPEED, mLinkQualEvLinkSpeed, Rows::All},
    {MMAC_EV_PAN_LINK_SPEED, mLinkQualGetZpanLinkSpeed, Rows::All},
    {MMAC_EV_LINK_SPEED, mLinkQualEvZwlanLinkSpeed, Rows::All},
    {MMAC_EV_SETUP, mLinkQualEvSetupResume, Rows::All},
    {MMAC_EV_RESET_COMPLETE, mLinkQualEvResetComplete, Rows::All},
    {MMAC_EV_TPT_MGR_DAEMON, mLinkQualEvTptMgrDaemon, Rows::All},
    {MMAC_EV_HALT, mLinkQualEvHalt, Rows::All},
    {MMAC_EV_RX_CRC_OK, mLinkQualEvRxFrame, Rows::All},
    {MMAC_EV_RX_CRC_BAD, mLinkQualEvRxFrame, Rows::All},
    {MMAC_EV_CALC_TRAFFIC, mLinkQualEvCalcTraffic, Rows::All},
    {MMAC_EV_CONSIDER_PM_DISABLED, mLinkQualEvConsiderPMDisabled, Rows::All},
    {MMAC_EV_UCODE_STATISTICS, mLinkQualEvuCodeIndicationStatistics, Rows::All},
    {MMAC_EV_SUSPEND, mLinkQualEvSuspendRfKill, Rows::All},
    {MMAC_EV_RADIO_OFF, mLinkQualEvSuspendRfKill, Rows::All},
    {MMAC_EV_RADIO_ON, mLinkQualEvRfOn, Rows::All},
    {MMAC_EV_RESUME, mLinkQualEvSetupResume, Rows::All},
    {MMAC_EV_BEACON_NOTIFICATION_THRESHOLD, mLinkQualEvSetBeaconNotificationThreshold, Rows::All},
    {MMAC_EV_RXON_CMD_UPDATED, mLinkQualEvRxOnUpdated, Rows::All},
    {MMAC_EV_JOIN, mLinkQualEvStartJoinReq, Rows::All},
    {MMAC_EV_OID_SNIFFER_STATS_BAND_CHANNEL, mLinkQualEvOidSSnifferBandChannel, Rows::All},
    {MMAC_EV_SNIFFER_LINKS_ADD, mLinkQualEvOidSSnifferManageLinks, Rows::All},
    {MMAC_EV_SNIFFER_LINKS_REMOVE, mLinkQualEvOidSSnifferManageLinks, Rows::All},
    {MMAC_EV_SNIFFER_LINKS_CLEAR, mLinkQualEvOidSSnifferManageLinks, Rows::All},
    {MMAC_EV_SNIFFER_INDICATE, mLinkQualEvSSnifferIndicate, Rows::All},
    {MMAC_EV_SNIFFER_RX_FILTER, mLinkQualEvSnifferRxFilter, Rows::All},
    {MMAC_EV_VORN_STATISTICS_VIEW, mLinkQualEvHandleVornStatisticsView, Rows::All},
    {MMAC_EV_MAX_LINK_SPEED, mLinkQualEvGetMaxLinkSpeed, Rows::All},
#if WLAN_NDIS6
    {MMAC_EV_LINK_STATISTICS, mLinkQualityEvDot11Statistics, Rows::All},
#endif
};

// Needs macType to be set already, since it selects the rows. The first registration that fails
// ends the loop, and mLinkQualEvInit passes that status on.
NDIS_STATUS subscribe(LinkQualityService* s) {
  EventManager* em = s->head.fp->eventManager;
  ULONG validAntennaRegistry = 0;
  // The antenna-status row needs a registry value that can be read and is 0. An unreadable value
  // leaves the row out, just as a non-zero one does, without failing the subscription.
  const bool antennaStatus = mibRegTblGet(s->head.regIntTable, kMlqRegTlcValidAntenna, &validAntennaRegistry) ==
                                 NDIS_STATUS_SUCCESS &&
                             validAntennaRegistry == 0;
  for (const Subscription& row : kSubscriptions) {
    if (row.rows == Rows::Tlc && !tlcScheme(s)) continue;
    if (row.rows == Rows::Brisel && s->macType != 0) continue;
    if (row.eventId == MMAC_EV_ANTENNA_STATUS && !antennaStatus) continue;
    const NDIS_STATUS status = emRegisterHandlerForEvent(em, row.eventId, s->head.serviceId, row.handler);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Steps 7 and 8 of the initialisation: the power-save load window and the unassociated
// link speeds. A registry row that cannot be read fails it.
NDIS_STATUS readRegistry(LinkQualityService* s) {
  // Relies on txAntennas, which mLinkQualEvInit counts beforehand, and sets load.samplingPeriod,
  // which the power-save timer is then armed with. Nothing in the service is changed until all
  // seven values have been read.
  MibRegIntTable* reg = s->head.regIntTable;
  ULONG window = 0, upper = 0, lower = 0, modulation = 0, ht = 0, width52 = 0, width24 = 0;
  if (mibRegTblGet(reg, kMlqRegCpuTptEstimationWindow, &window) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(reg, kMlqRegCpuTptUpperTH, &upper) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(reg, kMlqRegCpuTptLowerTH, &lower) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(reg, kMlqRegModulationType, &modulation) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(reg, kMlqRegIEEE11nMode, &ht) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(reg, kMlqRegChannelWidth52, &width52) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(reg, kMlqRegChannelWidth24, &width24) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->load.highLoad = 0;
  s->load.samplingPeriod = window;
  s->load.upperThreshold = upper;
  // The lower threshold has to lie below the upper one to leave a band in which the load state
  // holds. A configured pair that breaks this gets three quarters of the upper value: upper 40
  // with lower 50 gives 30.
  s->load.lowerThreshold = lower < upper ? lower : upper * 3 / 4;
  const UtilLinkSpeedState state{modulation, ht, width52, width24, s->txAntennas};
  UtilLinkSpeed speeds{};
  utilGetMaxLinkSpeedWhenUnAssoc(&state, &speeds);
  s->linkSpeed.unassocHtMax = speeds.transmit;
  s->linkSpeed.unassocLegacyMax = speeds.receive;
  // MAC type 0 has no HT rate: its speeds without a calculator or a station are the
  // legacy maximum.
  s->rateScale.defaultLinkSpeed = speeds.receive;
  s->rateScale.noStationLinkSpeed = speeds.receive;
  s->linkSpeed.lastChange = ~0ull;
  s->linkSpeed.notAssocSince = ~0ull;
  return NDIS_STATUS_SUCCESS;
}

// The maximum link speed of the associated peer in Mbit/s (the rate-scaling manager's);
// 0 without one.
ULONG peerMaxMbps(LinkQualityService* s, FlowContext* flow) {
  // Type 0 keeps its rates in rateScale, guarded by the scoped station-table lock, which is
  // released on either return.
  if (s->macType == 0) {
    LqStationTableLock lock(s);
    ULONG speed = 0;
    if (!lock.held() || mRateScaleGetMaxRate(&s->rateScale, flow, &speed) != NDIS_STATUS_SUCCESS) return 0;
    // Speeds are held in units of 100 bit/s, so 540000 becomes 54 Mbit/s.
    return speed / 10000;
  }
  if (!tlcScheme(s)) return 0;
  UCHAR peer[6] = {};
  // The address is fetched before the station table is locked, through the variant that does its
  // own locking. It also fails when the NIC is not associated, which gives the answer 0.
  if (prvmLinkQualGetPeerAddress(s, peer) != NDIS_STATUS_SUCCESS) return 0;
  MibLockRequest lock{};
  lock.staTable = s->head.staTable;
  Mib* mib = s->head.mib;
  if (imibAquireTblLock(mib, &lock, 0, __func__) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return 0;
  }
  ULONG speed = 0;
  void* record = nullptr;
  void* field = nullptr;
  // The record and its rate field are pointers into the station table, so both lookups and the
  // speed query stay under the lock. If a lookup fails, speed remains 0 and the lock is still
  // released below.
  if (mibStaTblGet(s->head.staTable, peer, 0, &record) == NDIS_STATUS_SUCCESS && record &&
      mibStaTblGetFld(s->head.staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
    speed = rsMgrGetMaxLinkSpeed(&s->rsMgr, static_cast<const TlcStationContext*>(field));
  imibReleaseTblLock(mib, &lock, 0, __func__);
  return speed / 10000;
}

}  // namespace

// Between its two limits the period is inversely proportional to the packet rate: twice the
// packets halve it. The test for 0 keeps the division valid, and a rate above the budget, whose
// quotient is 0, is raised to the shortest period.
ULONG prvmLinkQualDaemonPeriod(ULONG packetsPerSecond) {
  if (packetsPerSecond == 0) return kMlqDaemonIdlePeriod;
  const ULONG period = kMlqDaemonPacketBudget / packetsPerSecond;
  if (period < kMlqDaemonShortestPeriod) return kMlqDaemonShortestPeriod;
  return period > kMlqDaemonIdlePeriod ? kMlqDaemonIdlePeriod : period;
}

// The steps are tested from weak to strong, so each test relies on the ones before it. The
// boundaries are not all alike: -88 gives 20, -84 gives 40, -79 and -74 both give 60, -73 gives 80
// and -65 gives 99. Readings above 10 are treated as implausible and share the lowest class.
ULONG prvmLinkQualRssiClass(LONG rssi) {
  if (rssi < -88 || rssi > 10) return 10;
  if (rssi < -84) return 20;
  if (rssi < -79) return 40;
  if (rssi <= -74) return 60;
  if (rssi < -65) return 80;
  return 99;
}

// Runs on MMAC_EV_INIT, the one event mLinkQualAddService registers. The order matters: table
// pointers first, then the MAC type read through them, then the rate scheme, whose antennas are
// counted, then the subscriptions that depend on the type, and last the registry values that need
// the antenna count.
NDIS_STATUS mLinkQualEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  Mib* mib = service->fp->mib;
  if (!mib || !mib->ordTable || !mib->regIntTable || !mib->varLenTable) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // These pointers may already have been set at creation, but the MIB can be absent then. Here its
  // ordinal, registry-integer and variable-length tables are required, and the pointers are taken
  // again.
  service->mib = mib;
  service->ordTable = mib->ordTable;
  service->staTable = mib->staTable;
  service->varLenTable = mib->varLenTable;
  service->regIntTable = mib->regIntTable;
  service->regStrTable = mib->regStrTable;
  s->alon = service->fp->alon;
  s->macType = ord(s, MIB_MAC_TYPE);
  // Only prvmLinkQualInitRSMgr can change this mask, so MAC types outside 1 to 3 count as having
  // one transmit antenna.
  UCHAR antennas = kAntennaA;
  if (tlcScheme(s)) {
    const NDIS_STATUS status = prvmLinkQualInitRSMgr(s, &antennas);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  } else if (s->macType == 0) {
    const NDIS_STATUS status = mTptMgrInit(&s->rateScale, s, flow);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  // Bits outside the three antennas are masked off before counting: A and C together give 2.
  s->txAntennas = bitCount(antennas & (kAntennaA | kAntennaB | kAntennaC));
  NDIS_STATUS status = mibOrdTblSet(service->ordTable, MIB_LINK_TX_RATE, kLinkTxRateStart);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  status = emInitializeTimerForEvent(service->fp->eventManager, MMAC_EV_SNIFFER_INDICATE);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  status = subscribe(s);
  if (status != NDIS_STATUS_SUCCESS) return status;
  s->airTime.trafficWindowSeconds = kMlqTrafficWindowSeconds;
  s->airTime.rxFramesSinceDelta = kMlqRxDeltaFrames;
  // The window is in seconds and the timer in milliseconds. Failing to arm either of the two
  // timers here is traced but does not fail the initialisation.
  if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_CALC_TRAFFIC, nullptr, 0, kMlqTrafficWindowSeconds * 1000, 1) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  status = readRegistry(s);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Has to come after readRegistry, which fills in samplingPeriod.
  if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_CONSIDER_PM_DISABLED, nullptr, 0, s->load.samplingPeriod, 1) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Set-up and resume answer whatever became of the daemon's timer: a timer that cannot be
// armed must not hold up the NIC's set-up.
NDIS_STATUS mLinkQualEvSetupResume(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // Each set-up or resume starts again from the registry period and discards the one the daemon
  // had derived from traffic.
  s->daemonPeriod = mibRegTblGet(service->regIntTable, kMlqRegTptDaemonTimeout);
  // The flag is cleared before the timer is armed. A daemon run that still saw it set would cancel
  // its own next timer.
  setSuspended(s, 0);
  armDaemon(s, flow);
  return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// A reset drops a pinned rate, for MAC types 1 to 3 only. The completion event is posted whether
// or not the stations could be updated.
NDIS_STATUS mLinkQualEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  if (tlcScheme(s) && ord(s, MIB_SV_FIXED_RATE) != kNoFixedRate) {
    setOrd(s, MIB_SV_FIXED_RATE, kNoFixedRate);
    MibLockRequest lock{};
    lock.staTable = service->staTable;
    NDIS_STATUS changed = NDIS_STATUS_SUCCESS;
    if (imibAquireTblLock(service->mib, &lock, 0, __func__) == NDIS_STATUS_SUCCESS) {
      // The fixed rate is removed under the station-table lock, but the stations are reset only
      // after its release. If the lock cannot be taken, changed keeps its initial value and no
      // station is reset.
      changed = rsMgrUnsetFixedRate(&s->rsMgr, 0);
      imibReleaseTblLock(service->mib, &lock, 0, __func__);
    } else {
      BREADCRUMB();
    }
    if (changed == kTlcChanged && prvmLinkQualResetStations(s, 0, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// One run measures the transmit rate over the period that has just passed, derives the next period
// from it and re-arms the timer. Heavy traffic thus brings the next run sooner.
NDIS_STATUS mLinkQualEvTptMgrDaemon(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // Done before the measurement, so that it happens even when the average cannot be computed and
  // the handler returns early.
  prvmLinkQualReleaseSpeedHold(s);
  ULONG average = 0;
  // Must use the old daemonPeriod, the interval being averaged, so the new period is stored only
  // afterwards.
  NDIS_STATUS status = mTxRxStatAvgTxPacketPerSec(&s->txRxStats, flow, s->daemonPeriod, &average);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  s->daemonPeriod = prvmLinkQualDaemonPeriod(average);
  status = armDaemon(s, flow);
  // Suspend or radio off may have cancelled while this copy ran: it sets the flag first.
  if (prvmLinkQualSuspended(s)) cfCancelDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Only MAC type 0 keeps samples in rateScale. A failed flush is traced and does not count
  // against the daemon, whose timer is already armed.
  if (s->macType == 0 && mTptMgrFlushOldSamples(&s->rateScale) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (lqOf(service)->macType == 0) cfCancelDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvSuspendRfKill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The flag goes up before the cancel, as the daemon's check relies on. In the other order, a
  // daemon that armed its timer between the two steps could still read 0 and leave it running.
  setSuspended(lqOf(service), 1);
  cfCancelDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON);
  return NDIS_STATUS_SUCCESS;
}

// Unlike set-up, radio on keeps the last daemonPeriod instead of reading the registry again.
NDIS_STATUS mLinkQualEvRfOn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // A threshold of 0 counts as none set and is not sent. A failed send is traced only, so that the
  // daemon still starts.
  if (s->beaconThreshold != 0 && sendBeaconThreshold(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  setSuspended(s, 0);
  armDaemon(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvSetBeaconNotificationThreshold(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const OidEventRequest* r = requestOf(event);
  // Exactly four bytes are accepted, not merely at least four. When there is a request to answer,
  // bytesNeeded tells the sender the right size.
  if (!r || !r->buffer || r->bufferLength != sizeof(ULONG)) {
    BREADCRUMB();
    if (r && r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(&s->beaconThreshold, r->buffer, sizeof(ULONG));
  if (r->bytesWritten) *r->bytesWritten = sizeof(ULONG);
  // While this ordinal is non-zero the value is just stored and success reported. mLinkQualEvRfOn
  // sends a non-zero stored value later.
  if (ord(s, MIB_NIC_BUSY) != 0) return NDIS_STATUS_SUCCESS;
  return sendBeaconThreshold(s, flow);
}

NDIS_STATUS mLinkQualEvRxOnUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // Only the part of the RXON parameters before the channel field is read, which covers both flag
  // words. They are copied out because a byte array has no guaranteed ULONG alignment.
  UCHAR rxOn[offsetof(RxOnParams, channel)];
  if (mibOrdVarLenTblGetLocked(service->mib, MIB_VL_RXON, sizeof(rxOn), rxOn) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG flags = 0, filterFlags = 0;
  RtlCopyMemory(&flags, rxOn + offsetof(RxOnParams, flags), sizeof(flags));
  RtlCopyMemory(&filterFlags, rxOn + offsetof(RxOnParams, filterFlags), sizeof(filterFlags));
  // Without an association the last signal reading belongs to no current peer, so it is dropped.
  if (!(filterFlags & kRxOnAssociated)) WriteLongRelease(&s->lastRssi, 0);
  // The slot is 20 microseconds only on 2.4 GHz without short slots, and 9 otherwise. Each
  // allowance is an 802.11 DIFS, two slots plus the SIFS of 16 for OFDM or 10 for CCK: 56 and 50
  // with the long slot, 34 and 28 with the short one.
  const ULONG slot = (flags & kRxOnBand24) && !(flags & kRxOnShortSlot) ? 20 : 9;
  // Each store is atomic by itself, but the two are not made as a pair: a concurrent reader may
  // see one new value and one old.
  __atomic_store_n(&s->airTime.ofdmAllowance, 2 * slot + 16, __ATOMIC_RELAXED);
  __atomic_store_n(&s->airTime.cckAllowance, 2 * slot + 10, __ATOMIC_RELAXED);
  return NDIS_STATUS_SUCCESS;
}

// Samples the throughput since the last run, turns it into a load state with hysteresis and posts
// a power-save vote from that state and the interrupt load. A vote is posted on every successful
// run, not just when the state changes.
NDIS_STATUS mLinkQualEvConsiderPMDisabled(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  LqLoadState& load = s->load;
  bool highLoad = false, receiving = false;
  {
    KIRQL irql;
    KeAcquireSpinLock(&load.lock, &irql);
    const ULONG tx = ord(s, MIB_TX_RETRY_TOTAL);  // bytes of completed MSDUs
    const ULONG rx = ord(s, MIB_RX_DEFRAG_COUNT);  // bytes of assembled MSDUs
    const ULONG64 now = systemTime();
    const ULONG elapsed = static_cast<ULONG>((now - load.lastSampleTime) / 10000);
    // Bytes times 8 over milliseconds gives kbit/s: 250000 bytes in 1000 ms are 2000. The unsigned
    // differences stay right when a byte counter wraps once: from 0xFFFFFFF0 to 0x10 is 32 bytes.
    // An elapsed time of 0 gives throughput 0 instead of a division by zero.
    const ULONG throughput = elapsed ? ((tx - load.lastTxBytes) + (rx - load.lastRxBytes)) * 8 / elapsed : 0;
    load.lastTxBytes = tx;
    load.lastRxBytes = rx;
    load.lastSampleTime = now;
    // Between the thresholds the previous state holds. With 30 and 40, a rise to 35 from low stays
    // low, a rise to 41 turns high, a fall back to 35 stays high, and 29 turns low again.
    if (throughput < load.lowerThreshold) {
      load.highLoad = 0;
    } else if (throughput > load.upperThreshold || load.highLoad) {
      load.highLoad = 1;
      highLoad = true;
      receiving = ord(s, MIB_RX_MPDU_COUNT) != 0;
    }
    KeReleaseSpinLock(&load.lock, irql);
  }
  // Cleared on every run, whatever the load, so that the next sample sees just the frames counted
  // since this one.
  setOrd(s, MIB_RX_MPDU_COUNT, 0);
  UCHAR dense = 0;
  // An interrupt load that cannot be read counts as not dense, and so does a missing alon.
  if (s->alon && alonGetInterruptLoad(s->alon, &dense) != NDIS_STATUS_SUCCESS) dense = 0;
  // The request carries pointers to the vote and the two counts, and the event is posted rather
  // than handled in this function. All three therefore come from the flow's allocator and not from
  // the stack.
  auto* request = static_cast<OidEventRequest*>(cfAllocate(flow, kOidEventRequestLength));
  auto* vote = static_cast<UCHAR*>(cfAllocate(flow, kPowerMgmtStateLength));
  auto* counts = static_cast<ULONG*>(cfAllocate(flow, 2 * sizeof(ULONG)));
  if (!request || !vote || !counts) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(request, kOidEventRequestLength);
  RtlZeroMemory(vote, kPowerMgmtStateLength);
  // Low load without dense interrupts votes 1,1 and low load with them 0,1. High load votes 0,1
  // when nothing was received and 0,0 when something was. The second byte thus drops only for high
  // load with reception.
  vote[0] = !highLoad && !dense ? 1 : 0;
  vote[1] = !(highLoad && receiving) ? 1 : 0;
  const ULONG voter = kMlqPowerSaveVoter;
  // The voter is a ULONG at byte offset 4 of a byte buffer, so it is copied in rather than
  // assigned through a cast.
  RtlCopyMemory(vote + 4, &voter, sizeof(voter));
  request->oid = MMAC_CMD_POWER_MGMT_STATE;
  request->buffer = vote;
  request->bufferLength = kPowerMgmtStateLength;
  request->bytesWritten = &counts[0];
  request->bytesNeeded = &counts[1];
  request->kind = kOidKindPrivateSet;
  return cfCreateAndPostEvent(flow, MMAC_EV_POWER_MGMT_STATE, 0, request, kOidEventRequestLength);
}

// The notification is translated first: one the generation cannot read (short, or
// without data) changes no counter and no ordinal.
NDIS_STATUS mLinkQualEvuCodeIndicationStatistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const auto* r = static_cast<const MmacNotificationRecord*>(event->data);
  // The minimum of 4 covers the header that is skipped below, and it keeps r->length - 4 from
  // wrapping to a huge length.
  if (!r || event->length < sizeof(*r) || !r->packet || r->length < 4) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* stats = static_cast<StatisticsParams*>(cfAllocate(flow, sizeof(StatisticsParams)));
  if (!stats) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (mhiffTranslateCmd(service->mib, StatisticsNotification, kMhiffRowReceived, r->packet + 4, stats,
                        r->length - 4) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Reading and clearing in one interlocked step loses no air time that is added concurrently.
  // Each ordinal thus holds the air time since the previous notification that could be translated.
  setOrd(s, MIB_TX_AIRTIME, static_cast<ULONG>(InterlockedExchange(&s->airTime.txAirTime, 0)));
  setOrd(s, MIB_RX_AIRTIME, static_cast<ULONG>(InterlockedExchange(&s->airTime.rxAirTime, 0)));
  prvmLinkQualOrdinalUpdate(s, flow);
  ULONG snr[3], silence[3];
  RtlCopyMemory(snr, stats->bytes + StatisticsOffset::kChainSnr, sizeof(snr));
  RtlCopyMemory(silence, stats->bytes + StatisticsOffset::kChainSilence, sizeof(silence));
  ULONG snrSum = 0, snrCount = 0, silenceSum = 0, silenceCount = 0;
  for (ULONG chain = 0; chain < 3; chain++) {
    // A chain reporting 0 is left out of the average instead of pulling it down: 30, 0 and 20
    // average to 25, not 16.
    if (snr[chain]) {
      snrSum += snr[chain];
      snrCount++;
    }
    if (silence[chain]) {
      silenceSum += silence[chain];
      silenceCount++;
    }
  }
  // When all chains report 0 the earlier values stay in place. Otherwise the three chain ordinals
  // are written as they are, zeros included.
  if (snrCount) {
    setOrd(s, MIB_AVERAGE_SNR, (snrSum / snrCount) & 0xFF);
    setOrd(s, MIB_SNR_CHAIN_A, snr[0]);
    setOrd(s, MIB_SNR_CHAIN_B, snr[1]);
    setOrd(s, MIB_SNR_CHAIN_C, snr[2]);
  }
  if (silenceCount) setOrd(s, MIB_AVERAGE_SILENCE_RSSI, silenceSum / silenceCount);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The address is taken from the registry for connection priority 4 and from the last sent RXON
// otherwise. The second source counts only while associated, whereas the first succeeds without
// any association check.
NDIS_STATUS peerAddress(LinkQualityService* service, UCHAR* outAddress, bool tableLocked) {
  if (!service || !outAddress) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (mibRegTblGet(service->head.regIntTable, kMlqRegConnectionPriority) == 4) {
    const RegStrValue* text = mibRegStrTblGet(service->head.regStrTable, kMlqRegStrPibssPeerMacAddress);
    // The text must be exactly 12 hexadecimal digits, which become the 6 address bytes.
    if (!text || text->length != 12 || !utilHexStringToBytes(text->text, outAddress, 12)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
  }
  UCHAR rxOn[offsetof(RxOnParams, channel)];
  const NDIS_STATUS read =
      tableLocked ? mibOrdVarLenTblRead(service->head.varLenTable, MIB_VL_RXON_SENT, sizeof(rxOn), rxOn)
                  : mibOrdVarLenTblGetLocked(service->head.mib, MIB_VL_RXON_SENT, sizeof(rxOn), rxOn);
  if (read != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The BSSID is written out even when the association test below fails, so callers must go by the
  // status and not by the buffer.
  RtlCopyMemory(outAddress, rxOn + offsetof(RxOnParams, bssid), 6);
  ULONG filterFlags = 0;
  RtlCopyMemory(&filterFlags, rxOn + offsetof(RxOnParams, filterFlags), sizeof(filterFlags));
  return (filterFlags & kRxOnAssociated) ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

NDIS_STATUS prvmLinkQualGetPeerAddress(LinkQualityService* service, UCHAR* outAddress) {
  return peerAddress(service, outAddress, false);
}

// For callers that already hold the table lock: the RXON is read without taking it again. Other
// callers need prvmLinkQualGetPeerAddress.
NDIS_STATUS prvmLinkQualGetPeerAddressLocked(LinkQualityService* service, UCHAR* outAddress) {
  return peerAddress(service, outAddress, true);
}

// Computes the link-quality percentage from the reported speed relative to the maximum and from
// the signal class. It runs on each statistics notification that could be translated.
NDIS_STATUS prvmLinkQualOrdinalUpdate(LinkQualityService* s, FlowContext* flow) {
  if (!s || !flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG rates = ord(s, MIB_OPERATIONAL_RATES);
  // Bytes 0 and 2 of the ordinal hold OFDM rates, bytes 1 and 3 CCK rates. 0x0F000150 gives 0x50
  // for OFDM and 0x0F for CCK. The CCK rates are consulted only if the OFDM ones yield no maximum.
  const ULONG ofdm = (rates & 0xFF) | ((rates >> 16) & 0xFF);
  const ULONG cck = ((rates >> 8) & 0xFF) | ((rates >> 24) & 0xFF);
  ULONG maximum = utilGetHighestUCodeRate(ofdm, TRUE, FALSE);
  if (maximum == 0) maximum = utilGetHighestUCodeRate(cck, FALSE, FALSE);
  if (ord(s, MIB_SUPPORTED_HT_RATES) & 0xFFFF) {
    // With HT rates the peer's maximum can only raise the legacy one. A lookup that fails returns
    // 0 and changes nothing.
    const ULONG peer = peerMaxMbps(s, flow);
    if (peer > maximum) maximum = peer;
  }
  const ULONG rssiClass = prvmLinkQualRssiClass(ReadLongAcquire(&s->lastRssi));
  // Below 10 packets per second the transmit rate says little about the link, so the signal class
  // alone decides.
  const bool idle = ord(s, MIB_AVG_TX_PACKETS_PER_SEC) < 10;
  const ULONG rateWeight = idle ? 0 : 40, rssiWeight = idle ? 100 : 60;
  ULONG percentage = 0;
  // Without received frames, or without a maximum to divide by, the quality is 0. For example, 27
  // of 54 Mbit/s and class 80 give 40 * 27 / 54 = 20 plus 60 * 80 / 100 = 48, so 68. An idle link
  // of the same class gives 80.
  if ((ord(s, MIB_RX_CRC_BAD_DELTA) != 0 || ord(s, MIB_RX_CRC_OK_DELTA) != 0) && maximum != 0)
    percentage = rateWeight * (prvmLinkQualReportedSpeed(s) / 10000) / maximum + rssiWeight * rssiClass / 100;
  setOrd(s, MIB_LINK_QUALITY_PERCENTAGE, percentage);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The pointer is the service head, yet the whole allocation is freed through it. This holds only
  // while head is the first member of LinkQualityService.
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// Creates the service and registers for MMAC_EV_INIT alone; the other events follow in
// mLinkQualEvInit. The caller's pointer is written only on success.
NDIS_STATUS mLinkQualAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LinkQualityService* s = nullptr;
  for (ULONG attempt = 0; attempt < kPoolTries && !s; attempt++)
    s = static_cast<LinkQualityService*>(OsAllocateZeroedMemory(sizeof(LinkQualityService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->head.serviceId = serviceId;
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->head.freeFn = mLinkQualRemoveService;
  s->head.fp = fp;
  // A missing MIB is accepted at this stage. mLinkQualEvInit takes the tables again and fails if
  // it is still absent.
  if (Mib* mib = fp->mib) {
    s->head.mib = mib;
    s->head.staTable = mib->staTable;
    s->head.ordTable = mib->ordTable;
    s->head.varLenTable = mib->varLenTable;
    s->head.regIntTable = mib->regIntTable;
    s->head.regStrTable = mib->regStrTable;
  }
  s->alon = fp->alon;
  // The locks are set up before any handler is registered, because an event handler may take them.
  KeInitializeSpinLock(&s->txRxStats.collector.lock);
  KeInitializeSpinLock(&s->load.lock);
  KeInitializeSpinLock(&s->linkSpeed.lock);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The timers are prepared here, ahead of the handlers that arm them. The sniffer's timer is
  // prepared in mLinkQualEvInit instead.
  const ULONG timers[] = {MMAC_EV_TPT_MGR_DAEMON, MMAC_EV_CALC_TRAFFIC, MMAC_EV_CONSIDER_PM_DISABLED};
  for (ULONG eventId : timers) {
    status = emInitializeTimerForEvent(fp->eventManager, eventId);
    if (status != NDIS_STATUS_SUCCESS) break;
  }
  s->txRxStats.suspended = 0;
  if (status == NDIS_STATUS_SUCCESS)
    status = emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mLinkQualEvInit);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The service is not yet handed to the caller at this point, so it has to be freed here.
    mLinkQualRemoveService(&s->head);
    return status;
  }
  // Clears the collector only up to its lock, which is already initialised and must not be
  // overwritten.
  RtlZeroMemory(&s->txRxStats.collector, offsetof(LinkStatisticsCollector, lock));
  mSmartSnifferInitContext(&s->sniffer);
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
