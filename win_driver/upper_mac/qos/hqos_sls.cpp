// Smart link selection: per direct link, whether frames to the peer go straight to it or
// through the AP, decided from the smart sniffer's air time per byte of the two paths, and
// applied to each outgoing data frame.
#include <cstring>

#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"

namespace {

// Measures the two paths to each registered peer in rounds and keeps the chosen one in a link
// record that the transmit handler reads. Registration has the sniffer watch three address pairs;
// reports refine the costs until a decision falls, which stops the watching, and the timer starts
// the next round. Forced links are left out of the measuring and counted apart, so the statistics
// and timer handlers are needed only while another link exists. The records change under the
// service's lock. Report numbers are read byte by byte, lowest byte first.
ULONG rd32(const UCHAR* p) { return static_cast<ULONG>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<ULONG>(p[3]) << 24; }

// Bytes are kept for both directions but air time only from a to b, so a pair must be asked for in
// sending order.
struct PairStats {
  ULONG bytesAb;
  ULONG bytesBa;
  ULONG airAb;
};

// The report's entry of pair (a, b); the report's entries were checked against its length.
bool findPair(const UCHAR* report, const UCHAR* a, const UCHAR* b, PairStats* out) {
  const ULONG count = report[kSnifferReportCountOffset];
  for (ULONG i = 0; i < count; i++) {
    const UCHAR* e = report + kSnifferReportHeaderBytes + i * kSnifferEntryBytes;
    // The order of the addresses counts: an entry stored as (b, a) does not match, so the lookup
    // must name a pair as it was registered with the sniffer.
    if (!dlsSame(e + kSnifferEntryAddressA, a) || !dlsSame(e + kSnifferEntryAddressB, b)) continue;
    *out = {rd32(e + kSnifferEntryBytesAb), rd32(e + kSnifferEntryBytesBa), rd32(e + kSnifferEntryAirAb)};
    return true;
  }
  return false;
}

// Air time per byte, times 100 to keep fractions in whole numbers; 0 means no usable figure. The
// pair must have carried at least half of the other path's bytes: against 1000 bytes, 500 bytes
// with 300 of air time cost 300 * 100 / 500 = 60, while 499 bytes give 0.
ULONG cost(const PairStats& p, ULONG otherBytes) {
  return p.bytesAb != 0 && 2 * p.bytesAb >= otherBytes ? p.airAb * 100 / p.bytesAb : 0;
}

// The peer, path and forced flag keep their old values, which do not count while inUse is 0 and
// are rewritten by the next registration.
void resetRecordLocked(SlsLinkRecord& r) {
  r.inUse = 0;
  r.state = kSlsInitial;
  r.apPathCost = 0;
  r.directPathCost = 0;
}

// The caller holds the lock. The interlocked write is for the transmit handler, which reads this
// count without it.
void publishCountLocked(QosService* s) { InterlockedExchange(&s->slsRecordsInUse, static_cast<LONG>(s->slsLinkCount)); }

}  // namespace

NDIS_STATUS prvQosSLSInit(QosService* s) {
  if (!s || !s->head.fp) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  {
    QosLock lock(s, true, false);
    s->slsLinkCount = 0;
    s->slsForcedLinkCount = 0;
    s->slsDecisionPeriod = mibRegTblGet(s->regIntTable, kRegSlsDecisionPeriod);
    for (SlsLinkRecord& r : s->slsLinks) {
      resetRecordLocked(r);
      r.probeDirectCountdown = kSlsProbeReports;
      r.probeIndirectCountdown = kSlsProbeReports;
    }
    publishCountLocked(s);
  }
  if (fpRegisterHandler(&s->head, HMAC_EV_TX_SLS_HEADER_CONFIG, hQosSLSTxPacketHeaderConfigurationHandler) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // The timer is only prepared here; prvQosSLSRegister posts it with the first link that is not
  // forced.
  const NDIS_STATUS status = emInitializeTimerForEvent(s->head.fp->eventManager, HMAC_EV_SLS_TIMER);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvSendCommandToStats(QosService* s, const UCHAR* peer, USHORT remove) {
  if (!s || !s->head.fp) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR own[6];
  UCHAR ap[6];
  {
    QosLock lock(s, true, false);
    std::memcpy(own, s->ownAddress, 6);
    std::memcpy(ap, s->apAddress, 6);
  }
  // The first pair is the direct path, the other two are the hops of the way through the AP.
  // prvQosSLSDecide looks them up in the same address order.
  const UCHAR* pairs[3][2] = {{own, peer}, {own, ap}, {ap, peer}};
  const ULONG oid = remove ? MMAC_CMD_SNIFFER_LINKS_REMOVE : MMAC_CMD_SNIFFER_LINKS_ADD;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (const auto& pair : pairs) {
    SnifferPairCommand command{kSlsSnifferClient, {}, {}};
    std::memcpy(command.a, pair[0], 6);
    std::memcpy(command.b, pair[1], 6);
    // One failed pair does not stop the others, but it makes the result a failure.
    if (hqosSendCommand(s, oid, &command, sizeof(command)) != NDIS_STATUS_SUCCESS) result |= STATUS_UNSUCCESSFUL;
  }
  return result;
}

NDIS_STATUS prvQosSLSRegister(QosService* s, FlowContext* flow, const UCHAR* peerIn, UCHAR forced) {
  if (!s || !flow || !peerIn) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  bool firstSmart = false;
  ULONG periodSec = 0;
  {
    QosLock lock(s, true, false);
    if (!lock.held()) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
    LONG found = -1;
    LONG lastFree = -1;
    // The whole table is searched before a free slot is used, or a known peer could end up with
    // two records.
    for (ULONG i = 0; i < kSlsLinkRecords; i++) {
      SlsLinkRecord& r = s->slsLinks[i];
      if (r.inUse && dlsSame(r.peer, peer)) found = static_cast<LONG>(i);
      if (!r.inUse) lastFree = static_cast<LONG>(i);
    }
    if (found >= 0) {
      // A known peer is already counted, so only its path changes.
      s->slsLinks[found].useDirect = forced ? 1 : 0;
    } else if (lastFree >= 0) {
      SlsLinkRecord& r = s->slsLinks[lastFree];
      r.inUse = 1;
      r.useDirect = forced ? 1 : 0;
      r.forced = forced ? 1 : 0;
      std::memcpy(r.peer, peer, 6);
      if (forced) s->slsForcedLinkCount++;
      s->slsLinkCount++;
      publishCountLocked(s);
    }
    // The difference is the number of links that are not forced: 3 links with 2 forced give 1, and
    // the handlers and the timer are started.
    firstSmart = !forced && s->slsLinkCount - s->slsForcedLinkCount == 1;
    periodSec = s->slsDecisionPeriod;
  }
  if (forced) {
    prvhVowIndicate(s, VOKRA_EVENT_DLS_DIRECT, peer, 1);
    return NDIS_STATUS_SUCCESS;
  }
  prvSendCommandToStats(s, peer, 0);
  if (firstSmart) {
    // Both handlers are registered before the timer is posted, so its first expiry finds them in
    // place.
    if (fpRegisterHandler(&s->head, HMAC_EV_SNIFFER_STATS_INDICATE, hQosSLSHandleLinkStatistics) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    if (fpRegisterHandler(&s->head, HMAC_EV_SLS_TIMER, hQosSLSHandleTimer) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_SLS_TIMER, nullptr, 0, periodSec * 1000, 1) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvQosSLSUnregister(QosService* s, FlowContext* flow, const UCHAR* peerIn) {
  if (!s || !flow || !peerIn) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  prvSendCommandToStats(s, peer, 1);
  bool noSmart = false;
  {
    QosLock lock(s, true, false);
    if (!lock.held()) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
    for (SlsLinkRecord& r : s->slsLinks) {
      if (!r.inUse || !dlsSame(r.peer, peer)) continue;
      if (r.forced) s->slsForcedLinkCount--;
      s->slsLinkCount--;
      resetRecordLocked(r);
    }
    publishCountLocked(s);
    // Equal counts mean that no measured link is left: 2 links, both forced, stop the timer and
    // the statistics.
    noSmart = s->slsLinkCount == s->slsForcedLinkCount;
  }
  prvhVowIndicate(s, VOKRA_EVENT_DLS_DIRECT, peer, 0);
  if (noSmart) {
    EventManager* em = s->head.fp->eventManager;
    // Disabled before the cancel, so an expiry in between no longer reaches the handler.
    emDisableHandlerForEvent(em, HMAC_EV_SLS_TIMER, s->head.serviceId);
    if (cfCancelDelayedEvent(flow, HMAC_EV_SLS_TIMER) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    emDisableHandlerForEvent(em, HMAC_EV_SNIFFER_STATS_INDICATE, s->head.serviceId);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hQosSLSHandleTimer(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  UCHAR peers[kSlsLinkRecords][6];
  ULONG count = 0;
  {
    QosLock lock(s, true, false);
    if (!lock.held() || s->slsLinkCount == s->slsForcedLinkCount) return NDIS_STATUS_SUCCESS;
    for (const SlsLinkRecord& r : s->slsLinks)
      if (r.inUse && !r.forced) std::memcpy(peers[count++], r.peer, 6);
  }
  // Starts a new round: a decision had the pairs of its link removed from the sniffer, and they
  // are added again here.
  for (ULONG i = 0; i < count; i++) prvSendCommandToStats(s, peers[i], 0);
  if (fpRegisterHandler(&s->head, HMAC_EV_SNIFFER_STATS_INDICATE, hQosSLSHandleLinkStatistics) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // The last smart link may have gone meanwhile, its unregistration disabling the
  // statistics before this subscription.
  bool noSmart = false;
  {
    QosLock lock(s, true, false);
    noSmart = !lock.held() || s->slsLinkCount == s->slsForcedLinkCount;
  }
  if (noSmart) emDisableHandlerForEvent(s->head.fp->eventManager, HMAC_EV_SNIFFER_STATS_INDICATE, s->head.serviceId);
  return NDIS_STATUS_SUCCESS;
}

// The caller holds the lock. Success means that useDirect is settled for this round, failure that
// another report is needed. If a path has no figure yet, traffic is moved onto it for a number of
// reports; if it still has none by then, the other path is chosen.
NDIS_STATUS prvQosSLSDecide(QosService* s, ULONG index, const UCHAR* report, ULONG) {
  SlsLinkRecord& r = s->slsLinks[index];
  PairStats d{}, u{}, relayPair{};
  if (!findPair(report, s->ownAddress, r.peer, &d) || !findPair(report, s->ownAddress, s->apAddress, &u) ||
      !findPair(report, s->apAddress, r.peer, &relayPair))
    return STATUS_UNSUCCESSFUL;
  const ULONG uplink = cost(u, d.bytesAb);
  const ULONG relay = cost(relayPair, d.bytesAb);
  const ULONG direct = cost(d, u.bytesAb);
  // A new link is not judged until more than kSlsMinApBytes have passed between this station and
  // the AP, both directions together.
  if (r.state == kSlsInitial) {
    if (u.bytesAb + u.bytesBa <= kSlsMinApBytes) return STATUS_UNSUCCESSFUL;
    r.state = kSlsWaitingStats;
  }
  // The first report after a decision only moves the state back; its figures are not used.
  if (r.state == kSlsWorking) {
    r.state = kSlsWaitingStats;
    return STATUS_UNSUCCESSFUL;
  }
  // Kept in the record, so a direct figure from this report can be compared with an AP figure that
  // arrives in a later one.
  if (direct != 0) r.directPathCost = direct;
  if (direct == 0 && r.directPathCost == 0) {
    if (r.useDirect == 0) {
      r.useDirect = 1;
      r.state = kSlsTmpDirect;
    }
    // With a countdown of 2, the first report leaves 1 and waits, and the second reaches 0 and
    // settles on the AP.
    if (r.probeDirectCountdown > 0) r.probeDirectCountdown--;
    if (r.probeDirectCountdown == 0) {
      r.useDirect = 0;
      return NDIS_STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
  }
  if ((uplink != 0 && relay != 0) || r.apPathCost != 0) {
    if (uplink + relay != 0) r.apPathCost = uplink + relay;
    // A tie goes through the AP: direct 60 against 40 + 20 is not smaller, so useDirect becomes 0.
    r.useDirect = r.directPathCost < r.apPathCost ? 1 : 0;
    return NDIS_STATUS_SUCCESS;
  }
  // The mirror case: the AP path lacks a figure, so traffic goes there for a while, and the direct
  // path wins when the countdown ends.
  if (r.useDirect == 1) {
    r.useDirect = 0;
    r.state = kSlsTmpIndirect;
  }
  if (r.probeIndirectCountdown > 0) r.probeIndirectCountdown--;
  if (r.probeIndirectCountdown == 0) {
    r.useDirect = 1;
    return NDIS_STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS prvQosSLSProcessLinkStatistics(QosService* s, FlowContext* flow, const UCHAR* report, ULONG length) {
  if (!s || !report || length < kSnifferReportHeaderBytes) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (rd32(report) != kSlsSnifferClient) return NDIS_STATUS_SUCCESS;
  // The count byte names the entries that follow: all of them must be there.
  const ULONG count = report[kSnifferReportCountOffset];
  if (length < kSnifferReportHeaderBytes + count * kSnifferEntryBytes) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR peers[kSlsLinkRecords][6];
  UCHAR direct[kSlsLinkRecords];
  ULONG decided = 0;
  {
    QosLock lock(s, true, false);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < kSlsLinkRecords; i++) {
      SlsLinkRecord& r = s->slsLinks[i];
      if (!r.inUse || r.forced) continue;
      if (prvQosSLSDecide(s, i, report, length) != NDIS_STATUS_SUCCESS) continue;
      // The decision closes the round: costs and countdowns start afresh, while useDirect stays
      // for the transmit handler.
      r.state = kSlsWorking;
      r.apPathCost = 0;
      r.directPathCost = 0;
      r.probeDirectCountdown = kSlsProbeReports;
      r.probeIndirectCountdown = kSlsProbeReports;
      std::memcpy(peers[decided], r.peer, 6);
      direct[decided++] = r.useDirect;
    }
  }
  // Done after the lock is released, because prvSendCommandToStats takes the same lock itself.
  for (ULONG i = 0; i < decided; i++) {
    prvSendCommandToStats(s, peers[i], 1);
    prvhVowIndicate(s, VOKRA_EVENT_DLS_DIRECT, peers[i], direct[i]);
  }
  (void)flow;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hQosSLSHandleLinkStatistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // The report is nested: the event carries a status record, whose data and length describe the
  // sniffer report.
  const auto* status = static_cast<const StatusEventRecord*>(event->data);
  if (!status->data) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  return prvQosSLSProcessLinkStatistics(qosOf(service), flow, static_cast<const UCHAR*>(status->data), status->length);
}

NDIS_STATUS hQosSLSTxPacketHeaderConfigurationHandler(MacService* service, FlowContext* flow, MacEvent* event) {
  if (__builtin_expect(!service || !flow || !event || !event->data || event->length < sizeof(TxHeaderRecord), 0))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  auto* h = static_cast<TxHeaderRecord*>(event->data);
  // The AP path is the default, so the early successful returns below leave the frame on it.
  h->directLink = 0;
  // No SLS record, no lock: the common case of every frame.
  if (ReadLongAcquire(&s->slsRecordsInUse) == 0) return NDIS_STATUS_SUCCESS;
  UCHAR destination[6];
  std::memcpy(destination, &h->destinationLow, 4);
  std::memcpy(destination + 4, &h->destinationHigh, 2);
  UCHAR direct = 0;
  {
    QosLock lock(s, true, false);
    if (!lock.held()) return NDIS_STATUS_SUCCESS;
    for (const SlsLinkRecord& r : s->slsLinks) {
      if (!r.inUse || !dlsSame(r.peer, destination)) continue;
      // A frame to a registered peer refreshes the link's countdown even when it travels through
      // the AP.
      prvhDlsRefreshCountdownLocked(s, destination);
      if (r.useDirect) {
        direct = 1;
        break;
      }
    }
  }
  h->directLink = direct;
  return NDIS_STATUS_SUCCESS;
}
